// One-shot timers on the calling thread's timer list, fired by that thread's
// event loop, and the monotonic millisecond clock (jiffies).
//
// A timer is embedded in the object it serves; zero it with tmr_init() (or
// allocate the object with mem_zalloc()) and cancel it before that memory
// goes away. A timer fires on the loop of the thread that started it last.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <base/list.h>
#include <base/thread.h>

typedef void(tmr_h)(void *arg);

struct tmrl;

struct tmr {
	struct le le; // unused; kept for the layout of older callers
	mtx_t *llock; // mutex of the list last started on (atomic access)
	tmr_h *th;    // null when stopped
	void *arg;
	uint64_t jfs;     // expiry, jiffies
	const char *file; // who started it
	int line;
	struct tmrl *tl; // list it is queued on (with llock held)
	size_t hidx;     // position in that list's heap plus one; 0 when on none
};

struct tmrl;

void tmr_init(struct tmr *tmr);

// (Re)starts the timer delay milliseconds from now on the calling thread's
// (or the main) timer list; a null handler stops it.
void tmr_start_dbg(struct tmr *tmr, uint64_t delay, tmr_h *th, void *arg, const char *file, int line);

// The source path of a call site from "base/src/" or "uacore/src/" on.
consteval const char *tmr_src_path_(const char *f)
{
	const char *best = f;
	for (const char *p = f; *p; ++p) {
		const char *a = "base/src/";
		const char *b = "uacore/src/";
		const char *q = p;
		while (*a && *q == *a) {
			++q;
			++a;
		}
		if (!*a && (p == f || p[-1] == '/'))
			best = p;
		q = p;
		while (*b && *q == *b) {
			++q;
			++b;
		}
		if (!*b && (p == f || p[-1] == '/'))
			best = p;
	}
	return best;
}

#define tmr_start(tmr, delay, th, arg) tmr_start_dbg((tmr), (delay), (th), (arg), tmr_src_path_(__FILE__), __LINE__)

// Stops the timer.
void tmr_cancel(struct tmr *tmr);

// Milliseconds until the timer fires; 0 when stopped or overdue.
uint64_t tmr_get_expire(const struct tmr *tmr);

static inline bool tmr_isrunning(const struct tmr *tmr)
{
	return tmr && tmr->th != nullptr;
}

// Milliseconds until the first timer is due: at least 1 when one is due or
// overdue, 0 for an empty or missing list.
uint64_t tmr_next_timeout(struct tmrl *tmrl);

// Runs every due timer of the list.
void tmr_poll(struct tmrl *tmrl);

// Number of running timers of the list.
uint32_t tmrl_count(struct tmrl *tmrl);

// The calling thread's (or the main) timer list; null when no loop exists.
struct tmrl *base_tmrl_get(void);

// Creates a timer list (release with mem_deref). EINVAL, ENOMEM, or the mutex
// error.
[[nodiscard]] int tmrl_alloc(struct tmrl **tmrl);

// Moves every running timer of src to dst, each with its expiry, so that
// they fire on dst's loop: for timers of a thread that ends whose work goes
// on elsewhere. EINVAL for a missing list, ENOMEM (nothing moved).
int tmrl_move(struct tmrl *dst, struct tmrl *src);

// Monotonic time (raw monotonic clock) in milliseconds and microseconds.
uint64_t tmr_jiffies(void);
uint64_t tmr_jiffies_usec(void);

// Wall-clock microseconds since 1970.
uint64_t tmr_jiffies_rt_usec(void);

// Wall-clock now plus offset milliseconds, for timed condition waits.
// EINVAL for a missing argument, or the clock error.
[[nodiscard]] int tmr_timespec_get(struct timespec *tp, uint64_t offset);
