// Message queue from any thread into one event loop: a non-blocking pipe
// whose read end is watched by the loop of the thread that made the queue.
#pragma once

// Called on the queue's loop for each message.
typedef void(mqueue_h)(int id, void *data, void *arg);

struct mqueue;

// EINVAL for a missing out pointer or handler; ENOMEM; the pipe or fd_listen
// error. Release with mem_deref() (messages still in the pipe are lost).
[[nodiscard]] int mqueue_alloc(struct mqueue **mqp, mqueue_h *h, void *arg);

// Writes one message (from any thread, never waits). 0; EINVAL for a missing
// queue; EAGAIN when the pipe is full; EPIPE for a partial write; or the
// write error.
[[nodiscard]] int mqueue_push(struct mqueue *mq, int id, void *data);
