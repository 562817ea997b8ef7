/*
 * Implements the C11 thread, mutex, condition and thread-storage calls on top of POSIX threads,
 * mostly by translating arguments and return codes. Both ways of creating a thread go through
 * start(), which passes function, argument and optional name to thread_main() in a heap record.
 * The allocated mutexes at the end reuse mtx_init() and attach a destructor, so dropping the last
 * reference also destroys the mutex.
 */
#include <base/errnum.h>
#include <base/mem.h>
#include <base/thread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Carries the start data to the new thread. start() owns it until pthread_create() succeeds; from
// then on thread_main() frees it.
struct StartRecord {
	thrd_start_t func;
	void *arg;
	char name[16]; // empty for an unnamed thread
};

// Linux limits thread names to 15 characters. A longer name is cut at the
// last word boundary that fits ("async worker thread" -> "async worker"),
// or at 15 characters when there is none.
void short_name(char out[16], const char *name)
{
	size_t len = std::strlen(name);
	if (len <= 15) {
		std::memcpy(out, name, len + 1);
		return;
	}

	size_t cut = 15;
	// If the 16th character is a space, the first 15 already end on a word. Otherwise the scan
	// moves back to just after the last space: for "async worker thread" cut becomes 13, and
	// trimming the space leaves 12.
	if (name[15] != ' ') {
		size_t sp = cut;
		while (sp > 0 && name[sp - 1] != ' ')
			--sp;
		if (sp > 0)
			cut = sp;
	}
	while (cut > 0 && name[cut - 1] == ' ')
		--cut;
	// Only spaces stood before the cut, so the plain 15-character cut is used rather than an empty
	// name.
	if (cut == 0)
		cut = 15;
	std::memcpy(out, name, cut);
	out[cut] = '\0';
}

void *thread_main(void *p)
{
	auto *rec = static_cast<StartRecord *>(p);
	thrd_start_t func = rec->func;
	void *arg = rec->arg;
	if (rec->name[0])
		pthread_setname_np(pthread_self(), rec->name);
	// Function and argument are already copied out, so the record can go before func runs and does
	// not leak if func ends the thread itself.
	mem_deref(rec);

	int res = func(arg);
	// The int result travels inside the pointer value; thrd_join() undoes the cast.
	return reinterpret_cast<void *>(static_cast<intptr_t>(res));
}

// Starts a thread on a new start record; returns a thrd_ code.
int start(thrd_t *thr, const char *name, thrd_start_t func, void *arg)
{
	auto *rec = static_cast<StartRecord *>(mem_zalloc(sizeof(StartRecord), nullptr));
	if (!rec)
		return thrd_nomem;

	rec->func = func;
	rec->arg = arg;
	if (name)
		short_name(rec->name, name);

	if (pthread_create(thr, nullptr, thread_main, rec) != 0) {
		// No thread was started, so the record still belongs to this function.
		mem_deref(rec);
		return thrd_error;
	}
	return thrd_success;
}

void mutex_destructor(void *data)
{
	pthread_mutex_destroy(static_cast<mtx_t *>(data));
}

} // namespace

int thrd_create(thrd_t *thr, thrd_start_t func, void *arg)
{
	if (!thr || !func)
		return thrd_error;
	return start(thr, nullptr, func, arg);
}

thrd_t thrd_current(void)
{
	return pthread_self();
}

// Failures come back as a converted errno value, not as a thrd_ code. A null res discards the
// thread's result.
int thrd_join(thrd_t thr, int *res)
{
	void *ret = nullptr;
	int err = pthread_join(thr, &ret);
	if (err)
		return base_errno_from_host(err);
	if (res)
		*res = static_cast<int>(reinterpret_cast<intptr_t>(ret));
	return 0;
}

void call_once(once_flag *flag, void (*func)(void))
{
	if (!flag || !func)
		return;
	pthread_once(flag, func);
}

int mtx_init(mtx_t *mtx, int type)
{
	if (!mtx)
		return thrd_error;

	pthread_mutexattr_t attr;
	if (pthread_mutexattr_init(&attr) != 0)
		return thrd_error;
	// A plain mutex is of the normal type, so locking it twice from one thread deadlocks;
	// mtx_recursive allows nesting.
	pthread_mutexattr_settype(&attr, (type & mtx_recursive) ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
	int err = pthread_mutex_init(mtx, &attr);
	pthread_mutexattr_destroy(&attr);
	return err ? thrd_error : thrd_success;
}

int mtx_lock(mtx_t *mtx)
{
	if (!mtx)
		return thrd_error;
	return pthread_mutex_lock(mtx) ? thrd_error : thrd_success;
}

int mtx_trylock(mtx_t *mtx)
{
	if (!mtx)
		return thrd_error;
	int err = pthread_mutex_trylock(mtx);
	if (err == 0)
		return thrd_success;
	return err == EBUSY ? thrd_busy : thrd_error;
}

int mtx_unlock(mtx_t *mtx)
{
	if (!mtx)
		return thrd_error;
	return pthread_mutex_unlock(mtx) ? thrd_error : thrd_success;
}

void mtx_destroy(mtx_t *mtx)
{
	if (mtx)
		pthread_mutex_destroy(mtx);
}

int cnd_init(cnd_t *cnd)
{
	if (!cnd)
		return thrd_error;
	return pthread_cond_init(cnd, nullptr) ? thrd_error : thrd_success;
}

int cnd_signal(cnd_t *cnd)
{
	if (!cnd)
		return thrd_error;
	return pthread_cond_signal(cnd) ? thrd_error : thrd_success;
}

int cnd_broadcast(cnd_t *cnd)
{
	if (!cnd)
		return thrd_error;
	return pthread_cond_broadcast(cnd) ? thrd_error : thrd_success;
}

// The caller must hold the mutex and test its condition in a loop, since POSIX allows wakeups
// without a signal. errno keeps the cause that thrd_error cannot express.
int cnd_wait(cnd_t *cnd, mtx_t *mtx)
{
	if (!cnd || !mtx) {
		errno = EINVAL;
		return thrd_error;
	}
	int err = pthread_cond_wait(cnd, mtx);
	if (err) {
		errno = err;
		return thrd_error;
	}
	return thrd_success;
}

// abstime is a point in time, not a span. It is read on the realtime clock, because cnd_init()
// passes no attributes.
int cnd_timedwait(cnd_t *cnd, mtx_t *mtx, const struct timespec *abstime)
{
	if (!cnd || !mtx || !abstime) {
		errno = EINVAL;
		return thrd_error;
	}
	int err = pthread_cond_timedwait(cnd, mtx, abstime);
	if (err == 0)
		return thrd_success;
	if (err == ETIMEDOUT)
		return thrd_timedout;
	errno = err;
	return thrd_error;
}

void cnd_destroy(cnd_t *cnd)
{
	if (cnd)
		pthread_cond_destroy(cnd);
}

int tss_create(tss_t *key, tss_dtor_t destructor)
{
	if (!key)
		return thrd_error;
	return pthread_key_create(key, destructor) ? thrd_error : thrd_success;
}

void *tss_get(tss_t key)
{
	return pthread_getspecific(key);
}

int tss_set(tss_t key, void *val)
{
	return pthread_setspecific(key, val) ? thrd_error : thrd_success;
}

// Same start path as thrd_create(), but with thrd_ codes mapped to RV_ codes.
int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func, void *arg)
{
	if (!thr || !func)
		return RV_EINVAL;

	switch (start(thr, name ? name : "", func, arg)) {
	case thrd_success:
		return 0;
	case thrd_nomem:
		return RV_ENOMEM;
	default:
		return RV_EAGAIN;
	}
}

int mutex_alloc_tp(mtx_t **mtx, int type)
{
	if (!mtx)
		return RV_EINVAL;

	auto *m = static_cast<mtx_t *>(mem_alloc(sizeof(mtx_t), nullptr));
	if (!m)
		return RV_ENOMEM;

	if (mtx_init(m, type) != thrd_success) {
		mem_deref(m);
		return RV_ENOMEM;
	}
	// Attached only after mtx_init() succeeded, so the failure path above never destroys an
	// uninitialised mutex.
	mem_destructor(m, mutex_destructor);
	*mtx = m;
	return 0;
}

int mutex_alloc(mtx_t **mtx)
{
	return mutex_alloc_tp(mtx, mtx_plain);
}
