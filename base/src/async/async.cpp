#include <base/async.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/mqueue.h>
#include <base/thread.h>
#include <base/tmr.h>

#include "../main/ctx.h"

#include <vector>

// Jobs move queue -> current (work running) -> done (completion owed) ->
// free. A worker that finishes a job appends it to the done list and, when
// that list was empty, pushes one wake-up message; the owner's loop then
// completes every done job. The pipe thus never holds more than a wake-up or
// two, and a completion can never be lost to a full pipe; should a push fail
// anyway, the watchdog completes the done jobs. The watchdog runs only while
// jobs are queued, running or owed a completion: an idle pool never wakes
// its owner.

namespace {

struct job {
	struct le le;
	mtx_t *mtx;
	base_async_work_h *work;
	base_async_h *cb;
	void *arg;
	int err;
	const void *id;
};

constexpr uint64_t watchdog_ms = 100;
// Message ids: a worker's wake-up, a submitter's request to arm the watchdog.
constexpr int msg_done = 0;
constexpr int msg_watch = 1;
constexpr unsigned drain_batch_min = 64;

} // namespace

struct base_async {
	thrd_t *thrd;
	uint16_t workers; // started
	bool run;
	cnd_t wait;
	mtx_t mtx;
	struct list freel;
	struct list queuel;
	struct list curl;
	struct list donel;
	struct tmr tmr;
	bool watching; // under mtx: the watchdog is armed or its arming is on the way
	thrd_t owner;  // the thread whose loop runs completions and the watchdog
	struct mqueue *mqueue;
	bool sync_init; // mtx and wait initialised
};

namespace {

void job_destructor(void *data)
{
	auto *j = static_cast<job *>(data);
	mem_deref(j->mtx);
}

int job_alloc(job **jp)
{
	auto *j = static_cast<job *>(mem_zalloc(sizeof(job), job_destructor));
	if (!j)
		return RV_ENOMEM;
	int err = mutex_alloc(&j->mtx);
	if (err) {
		mem_deref(j);
		return err;
	}
	*jp = j;
	return 0;
}

int worker(void *arg)
{
	auto *a = static_cast<struct base_async *>(arg);

	mtx_lock(&a->mtx);
	while (a->run) {
		if (list_isempty(&a->queuel)) {
			cnd_wait(&a->wait, &a->mtx);
			continue;
		}

		auto *j = static_cast<job *>(list_ledata(list_head(&a->queuel)));
		list_unlink(&j->le);
		list_append(&a->curl, &j->le, j);
		mtx_unlock(&a->mtx);

		mtx_lock(j->mtx);
		if (j->work) {
			j->err = j->work(j->arg);
			j->work = nullptr;
		}
		mtx_unlock(j->mtx);

		mtx_lock(&a->mtx);
		list_unlink(&j->le);
		const bool wake = list_isempty(&a->donel);
		list_append(&a->donel, &j->le, j);
		if (wake)
			(void)mqueue_push(a->mqueue, msg_done, nullptr); // a full pipe already holds a wake-up

		// let submitters and the loop in
		mtx_unlock(&a->mtx);
		mtx_lock(&a->mtx);
	}
	mtx_unlock(&a->mtx);

	return 0;
}

// Completes the done jobs, on the owner's loop. A job stays on the done
// list while its completion runs so that a cancel finds it; its completion
// is taken (and its id cleared) first, so it runs at most once.
void drain(struct base_async *a)
{
	mem_ref(a); // a completion may release the pool

	mtx_lock(&a->mtx);
	unsigned left = list_count(&a->donel);
	if (left < drain_batch_min)
		left = drain_batch_min;

	while (left-- && !list_isempty(&a->donel)) {
		auto *j = static_cast<job *>(list_ledata(list_head(&a->donel)));
		mtx_unlock(&a->mtx);

		mtx_lock(j->mtx);
		base_async_h *cb = j->cb;
		void *arg = j->arg;
		int err = j->err;
		j->cb = nullptr;
		j->arg = nullptr;
		j->id = nullptr;
		mtx_unlock(j->mtx);

		if (cb)
			cb(err, arg);

		mtx_lock(&a->mtx);
		list_unlink(&j->le);
		list_append(&a->freel, &j->le, j);
	}

	// More arrived meanwhile (their workers saw a non-empty list and sent
	// no wake-up): come back after the loop had its turn.
	if (!list_isempty(&a->donel))
		(void)mqueue_push(a->mqueue, msg_done, nullptr); // a full pipe already holds a wake-up
	mtx_unlock(&a->mtx);

	mem_deref(a);
}

void watchdog(void *arg);

bool has_jobs(const struct base_async *a)
{
	return !list_isempty(&a->queuel) || !list_isempty(&a->curl) || !list_isempty(&a->donel);
}

void mqueue_handler(int id, void *data, void *arg)
{
	(void)id;
	(void)data;
	auto *a = static_cast<struct base_async *>(arg);
	// Any message arms a watchdog that a submitter on another thread asked
	// for (its own message may not have fitted in the pipe).
	if (!tmr_isrunning(&a->tmr)) {
		mtx_lock(&a->mtx);
		const bool arm = a->watching;
		mtx_unlock(&a->mtx);
		if (arm)
			tmr_start(&a->tmr, watchdog_ms, watchdog, a);
	}
	drain(a);
}

void watchdog(void *arg)
{
	auto *a = static_cast<struct base_async *>(arg);

	mtx_lock(&a->mtx);
	a->watching = has_jobs(a);
	const bool again = a->watching;
	if (!list_isempty(&a->queuel)) {
		if (list_count(&a->curl) == a->workers)
			dbg_printf(DBG_WARNING, "async: all async workers are busy (%u)\n",
				static_cast<unsigned>(a->workers));
		else
			cnd_broadcast(&a->wait);
	}
	const bool owed = !list_isempty(&a->donel);
	mtx_unlock(&a->mtx);

	if (again)
		tmr_start(&a->tmr, watchdog_ms, watchdog, a);
	if (owed)
		drain(a);
}

void cancel_all(struct list *l)
{
	for (struct le *le = list_head(l); le; le = le->next) {
		auto *j = static_cast<job *>(le->data);

		mtx_lock(j->mtx);
		base_async_h *cb = j->cb;
		void *arg = j->arg;
		j->cb = nullptr;
		j->work = nullptr;
		mtx_unlock(j->mtx);

		if (cb)
			cb(RV_ECANCELED, arg);
	}
}

void destructor(void *data)
{
	auto *a = static_cast<struct base_async *>(data);

	tmr_cancel(&a->tmr);

	if (a->sync_init) {
		mtx_lock(&a->mtx);
		a->run = false;
		cnd_broadcast(&a->wait);
		mtx_unlock(&a->mtx);

		for (uint16_t i = 0; i < a->workers; ++i)
			(void)thrd_join(a->thrd[i], nullptr); // our own joinable threads

		cancel_all(&a->queuel);
		cancel_all(&a->curl);
		cancel_all(&a->donel);
	}

	list_flush(&a->queuel);
	list_flush(&a->curl);
	list_flush(&a->donel);
	list_flush(&a->freel);

	if (a->sync_init) {
		cnd_destroy(&a->wait);
		mtx_destroy(&a->mtx);
	}
	mem_deref(a->mqueue);
	mem_deref(a->thrd);
}

} // namespace

int base_async_alloc(struct base_async **asyncp, uint16_t workers)
{
	if (!asyncp || !workers)
		return RV_EINVAL;

	auto *a = static_cast<struct base_async *>(mem_zalloc(sizeof(struct base_async), nullptr));
	if (!a)
		return RV_ENOMEM;

	int err = mqueue_alloc(&a->mqueue, mqueue_handler, a);
	if (err) {
		mem_deref(a);
		return err;
	}

	a->thrd = static_cast<thrd_t *>(mem_zalloc(sizeof(thrd_t) * workers, nullptr));
	if (!a->thrd) {
		mem_deref(a);
		return RV_ENOMEM;
	}

	if (mtx_init(&a->mtx, mtx_plain) != thrd_success) {
		mem_deref(a);
		return RV_ENOMEM;
	}
	if (cnd_init(&a->wait) != thrd_success) {
		mtx_destroy(&a->mtx);
		mem_deref(a);
		return RV_ENOMEM;
	}
	a->sync_init = true;
	tmr_init(&a->tmr);
	// The thread of the loop the queue joins: for a pool made for another
	// thread's loop, that thread, not the calling one.
	const base_ctx *ctx = base_ctx_get();
	a->owner = ctx ? ctx->tid : thrd_current();
	list_init(&a->freel);
	list_init(&a->queuel);
	list_init(&a->curl);
	list_init(&a->donel);
	mem_destructor(a, destructor);

	a->run = true;
	for (uint16_t i = 0; i < workers; ++i) {
		err = thread_create_name(&a->thrd[i], "async worker thread", worker, a);
		if (err)
			break;
		++a->workers;

		job *j = nullptr;
		err = job_alloc(&j);
		if (err)
			break;
		mtx_lock(&a->mtx);
		list_append(&a->freel, &j->le, j);
		mtx_unlock(&a->mtx);
	}
	if (err) {
		mem_deref(a);
		return err;
	}

	// The watchdog waits for the first job.
	*asyncp = a;
	return 0;
}

int base_async(struct base_async *a, const void *id, base_async_work_h *work, base_async_h *cb, void *arg)
{
	if (!a)
		return RV_EINVAL;

	mtx_lock(&a->mtx);
	job *j = static_cast<job *>(list_ledata(list_head(&a->freel)));
	if (j) {
		list_unlink(&j->le);
	} else {
		int err = job_alloc(&j);
		if (err) {
			mtx_unlock(&a->mtx);
			return err;
		}
	}
	j->work = work;
	j->cb = cb;
	j->arg = arg;
	j->id = id;
	j->err = 0;
	list_append(&a->queuel, &j->le, j);
	cnd_signal(&a->wait);
	const bool arm = !a->watching;
	a->watching = true;
	mtx_unlock(&a->mtx);

	// The watchdog runs on the owner's loop: another thread asks it there.
	if (arm) {
		if (pthread_equal(thrd_current(), a->owner))
			tmr_start(&a->tmr, watchdog_ms, watchdog, a);
		else
			(void)mqueue_push(a->mqueue, msg_watch, nullptr);
	}
	return 0;
}

void base_async_cancel(struct base_async *a, const void *id)
{
	if (!a || !id)
		return;

	std::vector<void *> release;

	auto clear = [&](job *j) {
		mtx_lock(j->mtx); // waits for a running work step
		if (j->arg)
			release.push_back(j->arg);
		j->id = nullptr;
		j->work = nullptr;
		j->cb = nullptr;
		j->arg = nullptr;
		mtx_unlock(j->mtx);
	};

	mtx_lock(&a->mtx);
	struct le *le = list_head(&a->queuel);
	while (le) {
		struct le *next = le->next;
		auto *j = static_cast<job *>(le->data);
		if (j->id == id) {
			clear(j);
			list_unlink(&j->le);
			list_append(&a->freel, &j->le, j);
		}
		le = next;
	}
	for (struct list *l : {&a->curl, &a->donel}) {
		for (le = list_head(l); le; le = le->next) {
			auto *j = static_cast<job *>(le->data);
			if (j->id == id)
				clear(j);
		}
	}
	mtx_unlock(&a->mtx);

	// released outside the locks: an argument's destructor may queue work
	for (void *arg : release)
		mem_deref(arg);
}
