#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <atomic>
#include <cstring>
#include <ctime>

struct tmrl {
	struct list list; // running timers, expiry ascending
	mtx_t *lock;
};

namespace {

std::atomic_ref<mtx_t *> llock_of(struct tmr *tmr)
{
	return std::atomic_ref<mtx_t *>(tmr->llock);
}

void tmrl_destructor(void *data)
{
	auto *tl = static_cast<struct tmrl *>(data);

	if (!tl->lock)
		return;

	mtx_lock(tl->lock);
	struct le *le = tl->list.head;
	while (le) {
		struct le *next = le->next;
		auto *tmr = static_cast<struct tmr *>(le->data);
		llock_of(tmr).store(nullptr);
		list_unlink(le);
		le = next;
	}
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

// Links a timer (fields set) into the list, behind every timer due at the
// same time or earlier. Called with the list locked.
void insert(struct tmrl *tl, struct tmr *tmr, uint64_t delay)
{
	if (delay > 0) {
		for (struct le *le = tl->list.tail; le; le = le->prev) {
			auto *t = static_cast<const struct tmr *>(le->data);
			if (t->jfs <= tmr->jfs) {
				list_insert_after(&tl->list, le, &tmr->le, tmr);
				return;
			}
		}
		list_prepend(&tl->list, &tmr->le, tmr);
	} else {
		for (struct le *le = tl->list.head; le; le = le->next) {
			auto *t = static_cast<const struct tmr *>(le->data);
			if (t->jfs > tmr->jfs) {
				list_insert_before(&tl->list, le, &tmr->le, tmr);
				return;
			}
		}
		list_append(&tl->list, &tmr->le, tmr);
	}
}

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

	list_init(&tl->list);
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
	mtx_t *lock = llock_of(tmr).load();
	if (lock) {
		mtx_lock(lock);
		if (tmr->le.list)
			list_unlink(&tmr->le);
		tmr->th = nullptr;
		tmr->arg = nullptr;
		mtx_unlock(lock);
		llock_of(tmr).store(nullptr);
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

	mtx_t *lock = llock_of(tmr).load();
	if (!lock)
		lock = tl->lock;
	mtx_lock(lock);
	if (tmr->le.list)
		list_unlink(&tmr->le);
	mtx_unlock(lock);

	llock_of(tmr).store(tl->lock);
	mtx_lock(tl->lock);
	tmr->th = th;
	tmr->arg = arg;
	tmr->file = file;
	tmr->line = line;
	tmr->jfs = tmr_jiffies() + delay;
	insert(tl, tmr, delay);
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
	struct le *le = tmrl->list.head;
	if (le) {
		uint64_t now = tmr_jiffies();
		auto *t = static_cast<const struct tmr *>(le->data);
		to = t->jfs > now ? t->jfs - now : 1;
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
		struct le *le = tmrl->list.head;
		if (!le) {
			mtx_unlock(tmrl->lock);
			return;
		}
		auto *tmr = static_cast<struct tmr *>(le->data);
		if (tmr->jfs > now) {
			mtx_unlock(tmrl->lock);
			return;
		}
		tmr_h *th = tmr->th;
		void *arg = tmr->arg;
		tmr->th = nullptr;
		list_unlink(le);
		llock_of(tmr).store(nullptr);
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
	uint32_t n = list_count(&tmrl->list);
	mtx_unlock(tmrl->lock);
	return n;
}
