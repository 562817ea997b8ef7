#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

// Running timers in a binary min-heap ordered by expiry, then by start
// order, so that timers due at the same time fire in the order they were
// started. Each slot keeps its key, so that sifting reads no timer.
struct tmrl_slot {
	uint64_t jfs;
	uint64_t seq;
	struct tmr *tmr;
};

struct tmrl {
	struct tmrl_slot *heap;
	size_t n;
	size_t cap;
	uint64_t seq; // start counter
	mtx_t *lock;
};

namespace {

std::atomic_ref<mtx_t *> llock_of(struct tmr *tmr)
{
	return std::atomic_ref<mtx_t *>(tmr->llock);
}

inline bool before(const struct tmrl_slot &a, const struct tmrl_slot &b)
{
	return a.jfs != b.jfs ? a.jfs < b.jfs : a.seq < b.seq;
}

inline void place(struct tmrl *tl, size_t i, const struct tmrl_slot &s)
{
	tl->heap[i] = s;
	s.tmr->hidx = i + 1;
}

void sift_up(struct tmrl *tl, size_t i, struct tmrl_slot s)
{
	while (i > 0) {
		const size_t parent = (i - 1) / 2;
		if (!before(s, tl->heap[parent]))
			break;
		place(tl, i, tl->heap[parent]);
		i = parent;
	}
	place(tl, i, s);
}

void sift_down(struct tmrl *tl, size_t i, struct tmrl_slot s)
{
	const size_t n = tl->n;
	for (;;) {
		size_t c = 2 * i + 1;
		if (c >= n)
			break;
		if (c + 1 < n && before(tl->heap[c + 1], tl->heap[c]))
			++c;
		if (!before(tl->heap[c], s))
			break;
		place(tl, i, tl->heap[c]);
		i = c;
	}
	place(tl, i, s);
}

// Takes a queued timer off the heap. Called with the list locked.
void unqueue(struct tmrl *tl, struct tmr *tmr)
{
	const size_t i = tmr->hidx - 1;
	tmr->hidx = 0;
	tmr->tl = nullptr;
	const struct tmrl_slot last = tl->heap[--tl->n];
	if (i == tl->n)
		return;
	if (i > 0 && before(last, tl->heap[(i - 1) / 2]))
		sift_up(tl, i, last);
	else
		sift_down(tl, i, last);
}

// Queues a timer (fields set). Called with the list locked; false when
// the heap cannot grow.
bool enqueue(struct tmrl *tl, struct tmr *tmr)
{
	if (tl->n == tl->cap) {
		const size_t cap = tl->cap ? tl->cap * 2 : 64;
		auto *heap = static_cast<struct tmrl_slot *>(std::realloc(tl->heap, cap * sizeof(struct tmrl_slot)));
		if (!heap)
			return false;
		tl->heap = heap;
		tl->cap = cap;
	}
	tmr->tl = tl;
	sift_up(tl, tl->n++, {tmr->jfs, tl->seq++, tmr});
	return true;
}

// Locks the list the timer is linked to and returns its lock, or null
// when it is on none. A timer moved to another list meanwhile
// (tmrl_move) is followed there.
mtx_t *lock_linked(struct tmr *tmr)
{
	for (;;) {
		mtx_t *lock = llock_of(tmr).load(std::memory_order_acquire);
		if (!lock)
			return nullptr;
		mtx_lock(lock);
		if (llock_of(tmr).load(std::memory_order_acquire) == lock)
			return lock;
		mtx_unlock(lock);
	}
}

void tmrl_destructor(void *data)
{
	auto *tl = static_cast<struct tmrl *>(data);

	if (!tl->lock)
		return;

	mtx_lock(tl->lock);
	for (size_t i = 0; i < tl->n; ++i) {
		struct tmr *tmr = tl->heap[i].tmr;
		tmr->hidx = 0;
		tmr->tl = nullptr;
		llock_of(tmr).store(nullptr, std::memory_order_release);
	}
	tl->n = 0;
	std::free(tl->heap);
	tl->heap = nullptr;
	mtx_unlock(tl->lock);
	mem_deref(tl->lock);
}

uint64_t clock_usec(clockid_t id, const char *errfmt)
{
	struct timespec ts;
	if (clock_gettime(id, &ts) != 0) {
		dbg_printf(DBG_WARNING, errfmt, base_errno());
		return 0;
	}
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

constexpr const char *jiffies_err = "tmr: jiffies: clock_gettime() failed (%m)\n";
constexpr const char *jiffies_rt_err = "tmr: jiffies_rt: clock_gettime() failed (%m)\n";

} // namespace

uint64_t tmr_jiffies_usec(void)
{
	return clock_usec(CLOCK_MONOTONIC_RAW, jiffies_err);
}

uint64_t tmr_jiffies(void)
{
	return tmr_jiffies_usec() / 1000u;
}

uint64_t tmr_jiffies_rt_usec(void)
{
	return clock_usec(CLOCK_REALTIME, jiffies_rt_err);
}

int tmr_timespec_get(struct timespec *tp, uint64_t offset)
{
	if (!tp)
		return RV_EINVAL;

	struct timespec now;
	if (clock_gettime(CLOCK_REALTIME, &now) != 0)
		return base_errno();

	uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) + (offset % 1000u) * 1000000u;
	tp->tv_sec = now.tv_sec + static_cast<time_t>(offset / 1000u) + static_cast<time_t>(nsec / 1000000000u);
	tp->tv_nsec = static_cast<long>(nsec % 1000000000u);
	return 0;
}

int tmrl_alloc(struct tmrl **tmrl)
{
	if (!tmrl)
		return RV_EINVAL;

	auto *tl = static_cast<struct tmrl *>(mem_zalloc(sizeof(struct tmrl), tmrl_destructor));
	if (!tl)
		return RV_ENOMEM;

	int err = mutex_alloc(&tl->lock);
	if (err) {
		mem_deref(tl);
		return err;
	}
	*tmrl = tl;
	return 0;
}

void tmr_init(struct tmr *tmr)
{
	if (!tmr)
		return;
	std::memset(static_cast<void *>(tmr), 0, sizeof(*tmr));
}

void tmr_cancel(struct tmr *tmr)
{
	if (!tmr)
		return;

	// A timer that is linked records the lock of its list; without one it
	// is on no list and only its fields need clearing.
	mtx_t *lock = lock_linked(tmr);
	if (lock) {
		if (tmr->hidx)
			unqueue(tmr->tl, tmr);
		tmr->th = nullptr;
		tmr->arg = nullptr;
		mtx_unlock(lock);
		llock_of(tmr).store(nullptr, std::memory_order_release);
		return;
	}
	tmr->th = nullptr;
	tmr->arg = nullptr;
}

void tmr_start_dbg(struct tmr *tmr, uint64_t delay, tmr_h *th, void *arg, const char *file, int line)
{
	if (!tmr)
		return;
	if (!th) {
		tmr_cancel(tmr);
		return;
	}

	struct tmrl *tl = base_tmrl_get();
	if (!tl)
		return;

	if (llock_of(tmr).load(std::memory_order_acquire) != tl->lock) {
		mtx_t *lock = lock_linked(tmr);
		if (lock) {
			if (tmr->hidx)
				unqueue(tmr->tl, tmr);
			mtx_unlock(lock);
		}
	}

	llock_of(tmr).store(tl->lock, std::memory_order_release);
	mtx_lock(tl->lock);
	if (tmr->hidx)
		unqueue(tl, tmr);
	tmr->th = th;
	tmr->arg = arg;
	tmr->file = file;
	tmr->line = line;
	tmr->jfs = tmr_jiffies() + delay;
	if (!enqueue(tl, tmr)) {
		tmr->th = nullptr;
		tmr->arg = nullptr;
		llock_of(tmr).store(nullptr, std::memory_order_release);
		mtx_unlock(tl->lock);
		dbg_printf(DBG_WARNING, "tmr: no memory for timer from %s:%d\n", file, line);
		return;
	}
	mtx_unlock(tl->lock);
}

uint64_t tmr_get_expire(const struct tmr *tmr)
{
	if (!tmr || !tmr->th)
		return 0;
	uint64_t now = tmr_jiffies();
	return tmr->jfs > now ? tmr->jfs - now : 0;
}

uint64_t tmr_next_timeout(struct tmrl *tmrl)
{
	if (!tmrl)
		return 0;

	uint64_t to = 0;
	mtx_lock(tmrl->lock);
	if (tmrl->n) {
		const uint64_t now = tmr_jiffies();
		const uint64_t jfs = tmrl->heap[0].jfs;
		to = jfs > now ? jfs - now : 1;
	}
	mtx_unlock(tmrl->lock);
	return to;
}

void tmr_poll(struct tmrl *tmrl)
{
	if (!tmrl)
		return;

	const uint64_t now = tmr_jiffies();
	for (;;) {
		mtx_lock(tmrl->lock);
		if (!tmrl->n || tmrl->heap[0].jfs > now) {
			mtx_unlock(tmrl->lock);
			return;
		}
		struct tmr *tmr = tmrl->heap[0].tmr;
		tmr_h *th = tmr->th;
		void *arg = tmr->arg;
		tmr->th = nullptr;
		unqueue(tmrl, tmr);
		llock_of(tmr).store(nullptr, std::memory_order_release);
		mtx_unlock(tmrl->lock);

		if (th)
			th(arg);
	}
}

uint32_t tmrl_count(struct tmrl *tmrl)
{
	if (!tmrl)
		return 0;
	mtx_lock(tmrl->lock);
	const auto n = static_cast<uint32_t>(tmrl->n);
	mtx_unlock(tmrl->lock);
	return n;
}

int tmrl_move(struct tmrl *dst, struct tmrl *src)
{
	if (!dst || !src)
		return RV_EINVAL;
	if (dst == src)
		return 0;

	// Both lists locked, in address order.
	mtx_t *first = std::less<mtx_t *>()(src->lock, dst->lock) ? src->lock : dst->lock;
	mtx_t *second = first == src->lock ? dst->lock : src->lock;
	mtx_lock(first);
	mtx_lock(second);

	int err = 0;
	const size_t need = dst->n + src->n;
	if (need > dst->cap) {
		auto *heap = static_cast<struct tmrl_slot *>(std::realloc(dst->heap, need * sizeof(struct tmrl_slot)));
		if (heap) {
			dst->heap = heap;
			dst->cap = need;
		} else {
			err = RV_ENOMEM;
		}
	}
	// Taken off in firing order, so that timers due at the same time keep
	// their order on the new list.
	while (!err && src->n) {
		struct tmr *tmr = src->heap[0].tmr;
		unqueue(src, tmr);
		(void)enqueue(dst, tmr);
		llock_of(tmr).store(dst->lock, std::memory_order_release);
	}

	mtx_unlock(second);
	mtx_unlock(first);
	return err;
}
