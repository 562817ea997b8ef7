// Async worker pool: blocking work on a fixed set of worker threads, each
// job's completion delivered on the event loop of the thread that created
// the pool. The cross-thread calls of <base/main.h> (base_thread_async*) are
// the usual way in.
#pragma once

#include <stdint.h>

// Work step of a job (on a worker thread; must not touch loop objects) and
// its completion (on the owner's loop, with the work result or an error).
typedef int(base_async_work_h)(void *arg);
typedef void(base_async_h)(int err, void *arg);

struct base_async;

// Starts a pool of workers threads named "async worker thread"; completions
// run on the calling thread's loop. EINVAL for a missing out pointer or 0
// workers; ENOMEM; the thread-creation error. Release with mem_deref(): that
// joins the workers and completes every job still owed with ECANCELED.
[[nodiscard]] int base_async_alloc(struct base_async **asyncp, uint16_t workers);

// Queues a job tagged with id (null for none). The pool does not own arg.
// EINVAL for a missing pool; ENOMEM.
[[nodiscard]] int base_async(
	struct base_async *a, const void *id, base_async_work_h *work, base_async_h *cb, void *arg);

// Cancels every queued or running job tagged with id: its work is dropped
// (a running work step is waited for), its completion never runs and its
// argument (a reference-counted block) is released once.
void base_async_cancel(struct base_async *a, const void *id);
