// Timers, timer lists and the jiffies clock.
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

// Starts timers, runs the real event loop until a handler cancels it, then checks which handlers
// fired, in what order, and what the timer lists still hold. The fixture brings the library up and
// down around its tests, and run() arms a guard timer so that a loop nobody stops ends with
// expired_ set instead of hanging. Firing order is checked through a log shared by several timers,
// with a stop timer started after them so that it cannot overtake them. The tests outside the
// fixture check path cutting, list arguments and clocks without running a loop.
class Timers : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&guard_);
		base_close();
	}

	// Returns what base_main returned. A guard expiry also ends the loop through base_cancel, so
	// the result alone does not show a timeout; a test that cares checks expired_ as well.
	int run(uint64_t limit_ms = 3000)
	{
		expired_ = false;
		tmr_start(
			&guard_, limit_ms,
			[](void *arg) {
				*static_cast<bool *>(arg) = true;
				base_cancel();
			},
			&expired_);
		int err = base_main(nullptr);
		// Taken off the list so that counts made after run() see only the test's own timers.
		tmr_cancel(&guard_);
		return err;
	}

	struct tmr guard_ = {};
	bool expired_ = false;
};

// A timer that records its firing into a shared log.
struct Logged {
	struct tmr tmr = {};
	int id = 0;
	// Must be set before the timer can fire, since log_fire follows it unchecked.
	std::vector<int> *log = nullptr;
};

void log_fire(void *arg)
{
	auto *l = static_cast<Logged *>(arg);
	l->log->push_back(l->id);
}

void cancel_loop(void *)
{
	base_cancel();
}

TEST_F(Timers, SameInstantFiresInStartOrderAndZeroDelayFirst)
{
	std::vector<int> log;
	Logged t[3];
	for (int i = 0; i < 3; ++i) {
		t[i].id = i;
		t[i].log = &log;
	}
	tmr_start(&t[0].tmr, 20, log_fire, &t[0]);
	tmr_start(&t[1].tmr, 20, log_fire, &t[1]);
	tmr_start(&t[2].tmr, 0, log_fire, &t[2]);
	// Started within one millisecond this is {2, 0, 1}; a thread put off
	// for 20 ms between the starts gives the zero delay a later expiry.
	std::vector<int> want = {0, 1, 2};
	// Built from the expiries set at start, before the loop runs. The stable sort keeps equal
	// expiries in start order: expiries 120, 120, 100 give {2, 0, 1}, while 120, 120, 125 give {0,
	// 1, 2}.
	std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return t[a].tmr.jfs < t[b].tmr.jfs; });

	struct tmr stop = {};
	// Same delay as the longest above but started last, so it expires no earlier than the others
	// and loses a tie to them.
	tmr_start(&stop, 20, cancel_loop, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_EQ(want, log) << "expiries " << t[0].tmr.jfs << " " << t[1].tmr.jfs << " " << t[2].tmr.jfs;
}

// Fire order of a mix of delays equals the start order sorted by expiry,
// ties kept in start order.
TEST_F(Timers, MixedDelaysFireSortedByExpiryStably)
{
	// Repeated delays make the ties. If all starts fall within one millisecond, the order is 1, 4,
	// 9 (delay 0), 5, 12 (1), 10 (2), 2, 6 (3), 0, 3, 8 (5), 7, 11 (7).
	const uint64_t delays[] = {5, 0, 3, 5, 0, 1, 3, 7, 5, 0, 2, 7, 1};
	const int n = sizeof(delays) / sizeof(delays[0]);
	std::vector<int> log;
	// Sized up front because the elements must not move once their timers are started.
	std::vector<Logged> t(n);
	for (int i = 0; i < n; ++i) {
		t[i].id = i;
		t[i].log = &log;
		tmr_start(&t[i].tmr, delays[i], log_fire, &t[i]);
	}
	std::vector<int> want(n);
	std::iota(want.begin(), want.end(), 0);
	std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return t[a].tmr.jfs < t[b].tmr.jfs; });

	struct tmr stop = {};
	tmr_start(&stop, 10, cancel_loop, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_EQ(want, log);
}

TEST_F(Timers, RestartWhileRunningMovesIt)
{
	std::vector<int> log;
	Logged t;
	t.id = 1;
	t.log = &log;
	tmr_start(&t.tmr, 1000, log_fire, &t);
	// The second start replaces the first: one list entry, not two, and at most 2 ms left instead
	// of about 1000.
	tmr_start(&t.tmr, 2, log_fire, &t);
	EXPECT_EQ(1u, tmrl_count(base_tmrl_get()));
	EXPECT_LE(tmr_get_expire(&t.tmr), 2u);

	struct tmr stop = {};
	tmr_start(&stop, 30, cancel_loop, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_EQ((std::vector<int>{1}), log);
	EXPECT_FALSE(tmr_isrunning(&t.tmr));
}

TEST_F(Timers, HandlerRestartsItsOwnTimer)
{
	struct State {
		struct tmr tmr = {};
		int fired = 0;
		uint64_t expire_after_restart = 0;
	} st;
	tmr_start(
		&st.tmr, 0,
		[](void *arg) {
			auto *s = static_cast<State *>(arg);
			if (++s->fired == 1) {
				// Restarting inside the handler must survive the handler's return. The new handler
				// would raise fired to 2, but at 500 ms it lies far beyond the stop at 20 ms, so
				// fired stays 1 and the timer is still running afterwards.
				tmr_start(
					&s->tmr, 500, [](void *a) { ++static_cast<State *>(a)->fired; }, s);
				s->expire_after_restart = tmr_get_expire(&s->tmr);
			}
		},
		&st);

	struct tmr stop = {};
	tmr_start(&stop, 20, cancel_loop, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_EQ(1, st.fired);
	EXPECT_TRUE(tmr_isrunning(&st.tmr));
	EXPECT_GT(st.expire_after_restart, 400u);
	EXPECT_LE(st.expire_after_restart, 500u);
	// The timer lives on this stack frame, so it has to leave the list before the test returns.
	tmr_cancel(&st.tmr);
}

TEST_F(Timers, HandlerStartsAndCancelsOthers)
{
	struct State {
		struct tmr a = {}, b = {}, c = {};
		std::vector<char> log;
	} st;
	// a and b are due together; a cancels b and starts c
	tmr_start(
		&st.a, 5,
		[](void *arg) {
			auto *s = static_cast<State *>(arg);
			s->log.push_back('a');
			// b may already be due in the same pass, yet cancelling it here must still keep its
			// handler from running.
			tmr_cancel(&s->b);
			tmr_start(
				&s->c, 0,
				[](void *x) {
					static_cast<State *>(x)->log.push_back('c');
					base_cancel();
				},
				s);
		},
		&st);
	tmr_start(
		&st.b, 5, [](void *arg) { static_cast<State *>(arg)->log.push_back('b'); }, &st);

	EXPECT_EQ(0, run());
	// Shows that c stopped the loop and not the guard, which would also have given 0.
	EXPECT_FALSE(expired_);
	EXPECT_EQ((std::vector<char>{'a', 'c'}), st.log);
}

TEST_F(Timers, StartWithNullHandlerStops)
{
	struct tmr t = {};
	int dummy = 0;
	tmr_start(
		&t, 100, [](void *) {}, &dummy);
	EXPECT_TRUE(tmr_isrunning(&t));
	// A null handler turns the start into a stop and clears the argument too, although one is
	// passed.
	tmr_start(&t, 100, nullptr, &dummy);
	EXPECT_FALSE(tmr_isrunning(&t));
	EXPECT_EQ(nullptr, t.arg);
	EXPECT_EQ(0u, tmrl_count(base_tmrl_get()));
}

TEST_F(Timers, NeverStartedTimer)
{
	// Left uninitialised on purpose, unlike the other timers here: tmr_init alone has to make it
	// fit for cancelling and querying.
	struct tmr t;
	tmr_init(&t);
	tmr_cancel(&t);
	EXPECT_EQ(0u, tmr_get_expire(&t));
	EXPECT_FALSE(tmr_isrunning(&t));
	tmr_cancel(nullptr);
	EXPECT_EQ(0u, tmr_get_expire(nullptr));
}

TEST_F(Timers, NextTimeout)
{
	struct tmrl *tl = base_tmrl_get();
	// Zero means there is nothing to wait for, with an empty list as with a null one. That is why
	// a timer already due reports 1 further down.
	EXPECT_EQ(0u, tmr_next_timeout(tl));
	EXPECT_EQ(0u, tmr_next_timeout(nullptr));

	struct tmr t = {};
	tmr_start(
		&t, 1000, [](void *) {}, nullptr);
	uint64_t to = tmr_next_timeout(tl);
	EXPECT_GT(to, 900u);
	EXPECT_LE(to, 1000u);

	// due now: at least 1
	struct tmr now = {};
	tmr_start(
		&now, 0, [](void *) {}, nullptr);
	EXPECT_EQ(1u, tmr_next_timeout(tl));
	tmr_cancel(&now);
	tmr_cancel(&t);
	EXPECT_EQ(0u, tmr_next_timeout(tl));
}

TEST_F(Timers, PollRunsOnlyDueTimers)
{
	struct tmrl *tl = base_tmrl_get();
	std::vector<int> log;
	Logged due, later;
	due.id = 1;
	due.log = &log;
	later.id = 2;
	later.log = &log;
	// The later timer is started first, so polling has to go by expiry and not by start order.
	tmr_start(&later.tmr, 10000, log_fire, &later);
	tmr_start(&due.tmr, 0, log_fire, &due);
	tmr_poll(tl);
	EXPECT_EQ((std::vector<int>{1}), log);
	EXPECT_TRUE(tmr_isrunning(&later.tmr));
	EXPECT_EQ(1u, tmrl_count(tl));
	tmr_cancel(&later.tmr);
}

TEST_F(Timers, RecordsCallSite)
{
	struct tmr t = {};
	auto noop = [](void *) {};
	// The call must stay on the very next line, and on one line, or the expected number no longer
	// matches.
	const int line = __LINE__ + 1;
	tmr_start(&t, 100, noop, nullptr);
	EXPECT_EQ(line, t.line);
	EXPECT_NE(std::string::npos, std::string(t.file).find("tmr_test.cpp"));
	tmr_cancel(&t);
}

TEST(TimerSourcePath, CutsToTheSourceTree)
{
	EXPECT_STREQ("base/src/udp/udp.cpp", tmr_src_path_("/work/main/base/src/udp/udp.cpp"));
	EXPECT_STREQ("uacore/src/call.cpp", tmr_src_path_("/x/uacore/src/call.cpp"));
	EXPECT_STREQ("base/src/tmr/tmr.cpp", tmr_src_path_("base/src/tmr/tmr.cpp"));
	// "base/src" appears here only inside "mybase/src", not at the start of a path component, so
	// nothing is cut.
	EXPECT_STREQ("/x/mybase/src/a.cpp", tmr_src_path_("/x/mybase/src/a.cpp"));
	EXPECT_STREQ("other/file.cpp", tmr_src_path_("other/file.cpp"));
}

// Started on a thread without a context of its own, a timer goes to the main
// list and fires on the main loop.
TEST_F(Timers, StartFromThreadWithoutContextFiresOnMainLoop)
{
	struct State {
		struct tmr tmr = {};
		std::thread::id fired_on;
	} st;
	std::thread th([&] {
		tmr_start(
			&st.tmr, 1,
			[](void *arg) {
				static_cast<State *>(arg)->fired_on = std::this_thread::get_id();
				base_cancel();
			},
			&st);
	});
	// Joined before the loop runs, so the timer is already listed and the starting thread is gone
	// when it fires.
	th.join();
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);
	EXPECT_EQ(std::this_thread::get_id(), st.fired_on);
}

// Restarted from a thread with its own loop, a timer leaves the main list
// and fires there.
TEST_F(Timers, RestartFromAnotherLoopMovesTheTimer)
{
	struct State {
		struct tmr tmr = {};
		std::atomic<int> fired{0};
		std::thread::id fired_on;
	} st;
	// The main loop is not run in this test. What proves the move is the empty main list at the
	// end and the single firing on the other thread.
	tmr_start(
		&st.tmr, 50, [](void *arg) { ++static_cast<State *>(arg)->fired; }, &st);

	std::thread th([&] {
		ASSERT_EQ(0, base_thread_init());
		tmr_start(
			&st.tmr, 1,
			[](void *arg) {
				auto *s = static_cast<State *>(arg);
				++s->fired;
				s->fired_on = std::this_thread::get_id();
				base_cancel();
			},
			&st);
		EXPECT_EQ(0, base_main(nullptr));
		base_thread_close();
	});
	// Read before the join, because a joined std::thread no longer reports its id.
	const std::thread::id other = th.get_id();
	th.join();
	EXPECT_EQ(0u, tmrl_count(base_tmrl_get()));
	EXPECT_EQ(1, st.fired.load());
	EXPECT_EQ(other, st.fired_on);
}

// A timer whose list went away with its thread can still be cancelled and
// restarted (the sanitizer build checks the lock is not touched).
TEST_F(Timers, TimerOutlivesItsList)
{
	struct tmr t = {};
	std::thread th([&] {
		ASSERT_EQ(0, base_thread_init());
		tmr_start(
			&t, 10000, [](void *) {}, nullptr);
		// Closes the thread's context with the timer still running. The timer must then hold no
		// pointer to the list or its lock, as the checks after the join show.
		base_thread_close();
	});
	th.join();
	EXPECT_EQ(nullptr, t.llock);
	EXPECT_EQ(nullptr, t.le.list);
	tmr_cancel(&t);
	EXPECT_FALSE(tmr_isrunning(&t));
	tmr_start(&t, 1, cancel_loop, nullptr);
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_);
}

// A thread that ends hands its running timers to another list first: they
// fire on that list's loop in their order (same expiry: start order), and
// can be cancelled there.
TEST_F(Timers, MovedTimersOutliveTheirThread)
{
	std::vector<int> log;
	Logged first, second, third, dropped;
	first.id = 1;
	second.id = 2;
	third.id = 3;
	dropped.id = 9;
	for (Logged *l : {&first, &second, &third, &dropped})
		l->log = &log;
	struct tmr stop = {};
	struct tmrl *main_list = base_tmrl_get();
	ASSERT_NE(nullptr, main_list);
	std::thread th([&] {
		ASSERT_EQ(0, base_thread_init());
		// Started out of firing order: by delay it is dropped (5), first (10), second and third
		// (20 each), then stop (40). With dropped cancelled, the log reads 1, 2, 3.
		tmr_start(&dropped.tmr, 5, log_fire, &dropped);
		tmr_start(&second.tmr, 20, log_fire, &second);
		tmr_start(&third.tmr, 20, log_fire, &third);
		tmr_start(&first.tmr, 10, log_fire, &first);
		tmr_start(&stop, 40, cancel_loop, nullptr);
		// Destination first, source second. It has to come before base_thread_close, which would
		// otherwise leave the timers on no list, as in the test above.
		EXPECT_EQ(0, tmrl_move(main_list, base_tmrl_get()));
		EXPECT_EQ(0u, tmrl_count(base_tmrl_get()));
		base_thread_close();
	});
	th.join();
	// The four logged timers and stop. None fires before run(), even if already due, as no loop is
	// serving this list yet.
	EXPECT_EQ(5u, tmrl_count(main_list));
	tmr_cancel(&dropped.tmr);
	EXPECT_EQ(4u, tmrl_count(main_list));
	EXPECT_EQ(0, run());
	EXPECT_FALSE(expired_) << "the moved timers did not fire";
	EXPECT_EQ((std::vector<int>{1, 2, 3}), log);
	EXPECT_EQ(0u, tmrl_count(main_list));
}

TEST(Tmrl, MoveRefusesMissingLists)
{
	struct tmrl *tl = nullptr;
	ASSERT_EQ(0, tmrl_alloc(&tl));
	EXPECT_EQ(RV_EINVAL, tmrl_move(nullptr, tl));
	EXPECT_EQ(RV_EINVAL, tmrl_move(tl, nullptr));
	EXPECT_EQ(0, tmrl_move(tl, tl));
	// tmrl_alloc hands the list to the caller, who releases it with mem_deref.
	mem_deref(tl);
}

TEST(Tmrl, AllocRefusesMissingOut)
{
	EXPECT_EQ(RV_EINVAL, tmrl_alloc(nullptr));
	struct tmrl *tl = nullptr;
	ASSERT_EQ(0, tmrl_alloc(&tl));
	EXPECT_EQ(0u, tmrl_count(tl));
	mem_deref(tl);
}

TEST(Jiffies, ClocksAgree)
{
	struct timespec raw;
	ASSERT_EQ(0, clock_gettime(CLOCK_MONOTONIC_RAW, &raw));
	// Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. Each clock is read after
	// the one it is compared with, so it may not be behind, and 50 ms is allowed for delays
	// between the reads.
	const uint64_t raw_ms = static_cast<uint64_t>(raw.tv_sec) * 1000 + static_cast<uint64_t>(raw.tv_nsec) / 1000000;
	const uint64_t j = tmr_jiffies();
	const uint64_t ju = tmr_jiffies_usec();
	EXPECT_GE(j, raw_ms);
	EXPECT_LE(j, raw_ms + 50);
	EXPECT_GE(ju / 1000, j);
	EXPECT_LE(ju / 1000, j + 50);

	struct timespec rt;
	ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME, &rt));
	const uint64_t rt_us = static_cast<uint64_t>(rt.tv_sec) * 1000000 + static_cast<uint64_t>(rt.tv_nsec) / 1000;
	const uint64_t jr = tmr_jiffies_rt_usec();
	EXPECT_GE(jr, rt_us);
	EXPECT_LE(jr, rt_us + 50000);
}

TEST(Jiffies, TimespecAddsOffsetWithCarry)
{
	EXPECT_EQ(RV_EINVAL, tmr_timespec_get(nullptr, 10));

	// Offsets are in milliseconds and chosen around the carry into seconds. At 10.7 s, an offset
	// of 1500 must give 12 s and 200000000 ns, not 11 s and 1200000000 ns.
	for (uint64_t offset : {0ull, 1ull, 999ull, 1000ull, 1500ull, 86400001ull}) {
		struct timespec before, ts, after;
		clock_gettime(CLOCK_REALTIME, &before);
		ASSERT_EQ(0, tmr_timespec_get(&ts, offset));
		clock_gettime(CLOCK_REALTIME, &after);

		EXPECT_GE(ts.tv_nsec, 0) << offset;
		EXPECT_LT(ts.tv_nsec, 1000000000) << offset;
		auto ns = [](const struct timespec &t) {
			return static_cast<long double>(t.tv_sec) * 1e9L + static_cast<long double>(t.tv_nsec);
		};
		const long double off = static_cast<long double>(offset) * 1e6L;
		// The call read the clock somewhere between before and after, so its result must lie
		// between those two readings, each moved by the offset.
		EXPECT_GE(ns(ts), ns(before) + off) << offset;
		EXPECT_LE(ns(ts), ns(after) + off) << offset;
	}
}

} // namespace
