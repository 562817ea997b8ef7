// Threads, mutexes, condition variables and thread-specific storage over
// POSIX threads, plus named thread start and allocated mutexes.
//
// The thrd_/mtx_/cnd_/tss_ functions return the codes below, not error
// numbers. thread_create_name() and mutex_alloc*() return error numbers.
#pragma once

#include <pthread.h>
#include <time.h>

typedef pthread_t thrd_t;
typedef pthread_mutex_t mtx_t;
typedef pthread_cond_t cnd_t;
typedef pthread_key_t tss_t;
typedef pthread_once_t once_flag;

#define ONCE_FLAG_INIT PTHREAD_ONCE_INIT

typedef int (*thrd_start_t)(void *arg);
typedef void (*tss_dtor_t)(void *val);

enum {
	thrd_success = 0,
	thrd_busy = 1,
	thrd_error = 2,
	thrd_nomem = 3,
	thrd_timedout = 4,
};

// Mutex types: the recursive flag lets the owning thread lock again.
enum {
	mtx_plain = 0,
	mtx_recursive = 4,
};

[[nodiscard]] int thrd_create(thrd_t *thr, thrd_start_t func, void *arg);
thrd_t thrd_current(void);
// Waits for the thread; stores its result when res is set. Returns 0 or the
// POSIX error number of the join.
[[nodiscard]] int thrd_join(thrd_t thr, int *res);

void call_once(once_flag *flag, void (*func)(void));

// Lock, unlock, signal and wait on an initialised object do not fail, so
// their codes may be dropped; the other calls' codes must be read.
[[nodiscard]] int mtx_init(mtx_t *mtx, int type);
int mtx_lock(mtx_t *mtx);
[[nodiscard]] int mtx_trylock(mtx_t *mtx);
int mtx_unlock(mtx_t *mtx);
void mtx_destroy(mtx_t *mtx);

[[nodiscard]] int cnd_init(cnd_t *cnd);
int cnd_signal(cnd_t *cnd);
int cnd_broadcast(cnd_t *cnd);
int cnd_wait(cnd_t *cnd, mtx_t *mtx);
// abstime is a wall-clock (CLOCK_REALTIME) deadline.
[[nodiscard]] int cnd_timedwait(cnd_t *cnd, mtx_t *mtx, const struct timespec *abstime);
void cnd_destroy(cnd_t *cnd);

[[nodiscard]] int tss_create(tss_t *key, tss_dtor_t destructor);
void *tss_get(tss_t key);
int tss_set(tss_t key, void *val);

// Starts a thread that names itself (shortened to 15 characters) and then
// runs func. EINVAL for a missing thr or func, ENOMEM, EAGAIN.
[[nodiscard]] int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func, void *arg);

// Reference-counted mutexes; release with mem_deref(). EINVAL, ENOMEM.
[[nodiscard]] int mutex_alloc(mtx_t **mtx);
[[nodiscard]] int mutex_alloc_tp(mtx_t **mtx, int type);
