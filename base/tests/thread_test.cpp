/*
 * Checks the C11-style threading layer: threads, mutexes, condition variables, thread-specific
 * storage and one-time calls, plus the helpers for named threads and reference-counted mutexes.
 * Most tests start a thread on an object in the test's own stack frame and read its outcome
 * through the join. That join must come before the object goes out of scope or is destroyed, and
 * it also orders the thread's writes before the checks that follow.
 */
#include <base/errnum.h>
#include <base/mem.h>
#include <base/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

namespace {

TEST(ThreadTest, CreateAndJoinPassTheResult)
{
	thrd_t thr;
	// The thread reads this through a pointer, so it has to live until the join; 41 + 1 comes back
	// as 42.
	int value = 41;
	ASSERT_EQ(thrd_create(
			  &thr, [](void *arg) { return *static_cast<int *>(arg) + 1; }, &value),
		thrd_success);
	int res = 0;
	EXPECT_EQ(thrd_join(thr, &res), 0);
	EXPECT_EQ(res, 42);

	EXPECT_EQ(thrd_create(
			  nullptr, [](void *) { return 0; }, nullptr),
		thrd_error);
	EXPECT_EQ(thrd_create(&thr, nullptr, nullptr), thrd_error);
}

struct NameProbe {
	char name[32];
};

int read_name(void *arg)
{
	auto *probe = static_cast<NameProbe *>(arg);
	// The name is read by the running thread itself, so the name must already be set when the
	// thread function starts.
	pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
	return 7;
}

TEST(ThreadTest, NamedThreadShortensLongNames)
{
	struct Case {
		const char *given;
		const char *expected;
	};
	// At most 15 characters survive. A cut inside a word drops that partial word: "async worker
	// th" becomes "async worker". A cut right before a space keeps all 15, as with "audio tx
	// thread 2", while a name without spaces is simply truncated.
	const Case cases[] = {
		{"async worker thread", "async worker"},
		{"sip", "sip"},
		{"exactly15chars_", "exactly15chars_"},
		{"averyveryverylongname", "averyveryverylo"},
		{"audio tx thread!", "audio tx"},
		{"audio tx thread 2", "audio tx thread"},
	};
	for (const auto &c : cases) {
		NameProbe probe{};
		thrd_t thr;
		ASSERT_EQ(thread_create_name(&thr, c.given, read_name, &probe), 0) << c.given;
		int res = 0;
		ASSERT_EQ(thrd_join(thr, &res), 0);
		EXPECT_EQ(res, 7);
		EXPECT_STREQ(probe.name, c.expected) << c.given;
	}
}

TEST(ThreadTest, NamedThreadRefusesMissingArguments)
{
	thrd_t thr;
	EXPECT_EQ(thread_create_name(&thr, "x", nullptr, nullptr), RV_EINVAL);
	EXPECT_EQ(thread_create_name(nullptr, "x", read_name, nullptr), RV_EINVAL);
}

TEST(MutexTest, MissingMutexGivesError)
{
	EXPECT_EQ(mtx_lock(nullptr), thrd_error);
	EXPECT_EQ(mtx_unlock(nullptr), thrd_error);
	EXPECT_EQ(mtx_trylock(nullptr), thrd_error);
	EXPECT_EQ(mtx_init(nullptr, mtx_plain), thrd_error);
	mtx_destroy(nullptr);
	EXPECT_EQ(cnd_init(nullptr), thrd_error);
	EXPECT_EQ(cnd_signal(nullptr), thrd_error);
	EXPECT_EQ(cnd_broadcast(nullptr), thrd_error);
	cnd_destroy(nullptr);
	EXPECT_EQ(mutex_alloc(nullptr), RV_EINVAL);
	EXPECT_EQ(mutex_alloc_tp(nullptr, mtx_recursive), RV_EINVAL);
}

TEST(MutexTest, TrylockOnMutexHeldElsewhereIsBusy)
{
	mtx_t *mtx = nullptr;
	ASSERT_EQ(mutex_alloc(&mtx), 0);
	ASSERT_EQ(mtx_lock(mtx), thrd_success);

	thrd_t thr;
	// The attempt comes from a second thread, since trylock by the owner of a plain mutex is
	// undefined.
	ASSERT_EQ(thrd_create(
			  &thr, [](void *arg) { return mtx_trylock(static_cast<mtx_t *>(arg)); }, mtx),
		thrd_success);
	int res = -1;
	EXPECT_EQ(0, thrd_join(thr, &res));
	EXPECT_EQ(res, thrd_busy);

	mtx_unlock(mtx);
	mem_deref(mtx);
}

TEST(MutexTest, RecursiveMutexNeedsTwoUnlocks)
{
	mtx_t *mtx = nullptr;
	ASSERT_EQ(mutex_alloc_tp(&mtx, mtx_recursive), 0);
	EXPECT_EQ(mtx_lock(mtx), thrd_success);
	EXPECT_EQ(mtx_lock(mtx), thrd_success);
	EXPECT_EQ(mtx_unlock(mtx), thrd_success);

	auto other_try = [](void *arg) {
		auto *m = static_cast<mtx_t *>(arg);
		int r = mtx_trylock(m);
		// A successful attempt is undone in the same thread, because only the owner may unlock and
		// the mutex is released after the join.
		if (r == thrd_success)
			mtx_unlock(m);
		return r;
	};
	thrd_t thr;
	int res = -1;
	// One of two locks is still held here, so the other thread must see busy; after the second
	// unlock the same probe succeeds.
	ASSERT_EQ(thrd_create(&thr, other_try, mtx), thrd_success);
	EXPECT_EQ(0, thrd_join(thr, &res));
	EXPECT_EQ(res, thrd_busy);

	EXPECT_EQ(mtx_unlock(mtx), thrd_success);
	ASSERT_EQ(thrd_create(&thr, other_try, mtx), thrd_success);
	EXPECT_EQ(0, thrd_join(thr, &res));
	EXPECT_EQ(res, thrd_success);

	mem_deref(mtx);
}

TEST(CondTest, TimedWaitWithPastDeadlineTimesOut)
{
	mtx_t mtx;
	cnd_t cnd;
	ASSERT_EQ(mtx_init(&mtx, mtx_plain), thrd_success);
	ASSERT_EQ(cnd_init(&cnd), thrd_success);

	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	// The deadline is absolute, so one second before now has already passed and the wait ends
	// without any signal.
	ts.tv_sec -= 1;

	mtx_lock(&mtx);
	EXPECT_EQ(cnd_timedwait(&cnd, &mtx, &ts), thrd_timedout);
	mtx_unlock(&mtx);

	// Cleared first so that EINVAL can only come from the call below.
	errno = 0;
	EXPECT_EQ(cnd_wait(nullptr, &mtx), thrd_error);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(cnd_timedwait(&cnd, &mtx, nullptr), thrd_error);

	cnd_destroy(&cnd);
	mtx_destroy(&mtx);
}

TEST(CondTest, SignalWakesTheWaiter)
{
	struct Shared {
		mtx_t mtx;
		cnd_t cnd;
		bool ready = false;
	} s;
	ASSERT_EQ(mtx_init(&s.mtx, mtx_plain), thrd_success);
	ASSERT_EQ(cnd_init(&s.cnd), thrd_success);

	thrd_t thr;
	ASSERT_EQ(thrd_create(
			  &thr,
			  [](void *arg) {
				  auto *sh = static_cast<Shared *>(arg);
				  mtx_lock(&sh->mtx);
				  sh->ready = true;
				  cnd_signal(&sh->cnd);
				  mtx_unlock(&sh->mtx);
				  return 0;
			  },
			  &s),
		thrd_success);

	mtx_lock(&s.mtx);
	// The flag covers a signal sent before this thread waits, which would otherwise be lost, and
	// the loop covers spurious wakeups.
	while (!s.ready)
		ASSERT_EQ(cnd_wait(&s.cnd, &s.mtx), thrd_success);
	mtx_unlock(&s.mtx);
	EXPECT_EQ(0, thrd_join(thr, nullptr));

	cnd_destroy(&s.cnd);
	mtx_destroy(&s.mtx);
}

std::atomic<int> g_tss_freed{0};

TEST(TssTest, ValueIsReleasedWhenItsThreadEnds)
{
	tss_t key;
	ASSERT_EQ(tss_create(&key,
			  [](void *v) {
				  // Runs in the ending thread and adds the stored 5, so the total shows both that
				  // it ran and which value it got.
				  g_tss_freed += *static_cast<int *>(v);
				  mem_deref(v);
			  }),
		thrd_success);

	thrd_t thr;
	ASSERT_EQ(thrd_create(
			  &thr,
			  [](void *arg) {
				  auto k = *static_cast<tss_t *>(arg);
				  auto *v = static_cast<int *>(mem_alloc(sizeof(int), nullptr));
				  *v = 5;
				  // Distinct results tell a failed store (1) from a wrong value read back (2).
				  if (tss_set(k, v) != thrd_success)
					  return 1;
				  return tss_get(k) == v ? 0 : 2;
			  },
			  &key),
		thrd_success);
	int res = -1;
	EXPECT_EQ(0, thrd_join(thr, &res));
	EXPECT_EQ(res, 0);
	EXPECT_EQ(g_tss_freed, 5);
	// Values are per thread, and this one never stored any.
	EXPECT_EQ(tss_get(key), nullptr);
	pthread_key_delete(key);
}

int g_once_calls = 0;

TEST(OnceTest, RunsOnce)
{
	// The flag, not the function, decides: the second lambda is a different one and is still
	// skipped.
	static once_flag flag = ONCE_FLAG_INIT;
	call_once(&flag, [] { g_once_calls++; });
	call_once(&flag, [] { g_once_calls++; });
	EXPECT_EQ(g_once_calls, 1);
}

} // namespace
