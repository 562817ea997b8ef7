// Per-thread event loop: library start and stop, descriptor watching with
// epoll (or select), the loop itself, and the thread event contexts.
//
// Every call works on the calling thread's event context and, when the
// thread has none, on the main context (the first one created in the
// process). Handlers and timers run on the loop's thread with its loop mutex
// held; the mutex is free only while the loop waits in the kernel.
#pragma once

#include <stdint.h>

#include <base/async.h>

// Event flags, wanted and delivered.
enum : int {
	FD_READ = 1 << 0,
	FD_WRITE = 1 << 1,
	FD_EXCEPT = 1 << 2, // end of file or error condition
};

// Polling methods.
enum poll_method : int {
	METHOD_NULL = 0,
	METHOD_SELECT = 1,
	METHOD_EPOLL = 2,
	METHOD_KQUEUE = 3, // not available on this platform
};

// Descriptor handler: called with the delivered event flags.
typedef void(fd_h)(int flags, void *arg);

// Signal handler of base_main (SIGINT, SIGALRM, SIGTERM).
typedef void(base_signal_h)(int sig);

struct fd_handle;

// Starts the library: OpenSSL, the socket layer and the calling thread's
// event context. 0 or the first error.
[[nodiscard]] int base_init(void);

// Tears down the calling thread's polling state, closes the socket layer and
// releases the thread's event context.
void base_close(void);

// Starts or changes watching fd. *fhp is the owner's handle (null the first
// time; set on success). flags: FD_READ | FD_WRITE | FD_EXCEPT.
// EINVAL for a missing fhp or handler, flags 0 or no context; EBADF for fd -1
// or a handle of another descriptor; EMFILE when the maximum number of
// descriptors is registered; or the polling error.
[[nodiscard]] int fd_listen(struct fd_handle **fhp, int fd, int flags, fd_h *fh, void *arg);

// Stops watching (the descriptor stays open). Always returns null:
//     fhs = fd_close(fhs);
struct fd_handle *fd_close(struct fd_handle *fhs);

// 0 tears down the polling state; a negative n sets the maximum number of
// descriptors from the open-file soft limit; a positive n sets it when none
// is set yet. EINVAL without context, or the rlimit error.
[[nodiscard]] int fd_setsize(int n);

// The calling thread's loop: descriptors watched and the maximum (the
// default when none is set yet). Both 0 without context.
void fd_stats(int *count, int *max);

// Runs the loop until base_cancel(). With a signal handler, SIGINT, SIGALRM
// and SIGTERM are caught and handed to it on the loop thread. 0 after
// base_cancel(); EINVAL without context or method; EALREADY when the
// context's loop is already running; or the polling error.
[[nodiscard]] int base_main(base_signal_h *signalh);

// Clears the running flag of the calling thread's (or the main) context; the
// loop returns after its current iteration. Callable from any thread.
void base_cancel(void);

// Chooses the polling method of the context, once. EINVAL when one is set,
// for an unsupported method or without context.
[[nodiscard]] int poll_method_set(enum poll_method method);
enum poll_method poll_method_best(void);
// "select", "epoll", "kqueue"; "???" otherwise.
const char *poll_method_name(enum poll_method method);

// Number of descriptors registered on the calling thread's (or the main)
// context; 0 without context.
int fd_count(void);

// Thread event contexts.

// Creates the calling thread's context (the first one becomes the main
// context). 0 when it already exists; ENOMEM or the mutex or timer-list error.
[[nodiscard]] int base_thread_init(void);

// Releases the calling thread's context; when it is the main context there is
// no main context afterwards.
void base_thread_close(void);

// Creates the async pool of the calling thread's (or the main) context.
// EALREADY when it exists; EINVAL without context; or the pool error.
[[nodiscard]] int base_thread_async_init(uint16_t workers);

// Releases that pool (its workers are joined).
void base_thread_async_close(void);

// Queues a job on the pool of the calling thread's (or the main) context,
// creating a pool of 4 workers when there is none; the completion runs on
// that context's loop. EAGAIN without any context.
[[nodiscard]] int base_thread_async(base_async_work_h *work, base_async_h *cb, void *arg);

// The same on the main context's pool, whatever the calling thread.
[[nodiscard]] int base_thread_async_main(base_async_work_h *work, base_async_h *cb, void *arg);

// As base_thread_async_main(), tagging the job with id.
[[nodiscard]] int base_thread_async_main_id(const void *id, base_async_work_h *work, base_async_h *cb, void *arg);

// Cancels every job of the main pool tagged with id.
void base_thread_async_main_cancel(const void *id);
