// Thread event context, shared by the loop, timers and async calls.
#pragma once

#include <base/main.h>
#include <base/thread.h>

#include <stdint.h>

struct fd_handle;
struct tmrl;
struct base_async;
struct epoll_event;

struct base_ctx {
	int maxfds;  // maximum descriptors, 0 until set
	int nfds;    // registered descriptors
	int method;  // enum poll_method
	int polling; // 1 while base_main runs (atomic access)
	int sig;     // last caught signal, 0 for none (atomic access)
	struct tmrl *tmrl;
	fd_handle *closed;          // closed handles awaiting release
	fd_handle **fhsv;           // select table, maxfds slots
	struct epoll_event *events; // epoll event array, maxfds entries
	int epfd;                   // -1 when not open
	mtx_t *mutex;               // recursive loop mutex
	mtx_t *mutexp;              // the mutex the loop takes
	thrd_t tid;
	struct base_async *async; // null until needed
	uint64_t pollgen;         // bumped whenever the tables are replaced
};

// The calling thread's context, or the main context; null when neither.
base_ctx *base_ctx_get(void);
