// Async worker pool.
#include <base/async.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace {

// Exercises the worker pool: jobs have a work step run on a worker thread and a completion run on
// the thread that owns the pool's loop. Tests submit jobs with base_async, then call run(), which
// turns the main loop until a completion calls base_cancel or the guard timer fires. Gates and
// atomics hold workers at known points, so that cancelling, releasing the pool and the watchdog
// can be checked in a defined state. Captureless callbacks reach test data through their argument
// or a static pointer.
size_t count_of(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
		++n;
	return n;
}

class Async : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		// The pool goes before base_close, as its release joins the workers and may still run
		// completions.
		pool_ = static_cast<struct base_async *>(mem_deref(pool_));
		tmr_cancel(&guard_);
		base_close();
	}

	// Turns the loop until something calls base_cancel, at most limit_ms. The guard also ends the
	// loop that way, so base_main's result does not tell the two apart; expired_ does.
	int run(uint64_t limit_ms = 5000)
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
		tmr_cancel(&guard_);
		return err;
	}

	struct base_async *pool_ = nullptr;
	struct tmr guard_ = {};
	bool expired_ = false;
};

// A gate that blocking work steps wait on.
struct Gate {
	std::atomic<bool> open{false};
	std::atomic<int> entered{0};
	void wait()
	{
		// Counted before waiting, so a test that sees entered rise knows that a worker is now
		// held.
		++entered;
		while (!open)
			usleep(500);
	}
};

// Argument blocks whose release is counted.
std::atomic<int> released{0};

// A one-byte block whose destructor counts, which shows exactly when the pool drops an argument.
void *counted_arg()
{
	return mem_zalloc(1, [](void *) { ++released; });
}

TEST(AsyncAlloc, RefusesBadArguments)
{
	ASSERT_EQ(0, base_init());
	struct base_async *a = nullptr;
	EXPECT_EQ(RV_EINVAL, base_async_alloc(nullptr, 4));
	EXPECT_EQ(RV_EINVAL, base_async_alloc(&a, 0));
	EXPECT_EQ(nullptr, a);
	EXPECT_EQ(RV_EINVAL, base_async(nullptr, nullptr, nullptr, nullptr, nullptr));
	base_async_cancel(nullptr, &a);
	base_close();
}

TEST_F(Async, CompletionsRunOnTheOwnerThreadWithTheWorkResult)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 4));

	struct Job {
		int n = 0;
		std::thread::id worked_on;
		std::thread::id completed_on;
		// Stays at -1 until the completion runs; real results are 0 or more, so the sign tells
		// whether the job is in.
		int result = -1;
	};
	struct State {
		// Sized up front and never grown, since the jobs hold pointers to its elements.
		std::vector<Job> jobs = std::vector<Job>(8);
		int done = 0;
	} st;
	for (int i = 0; i < 8; ++i) {
		st.jobs[i].n = i;
		ASSERT_EQ(0, base_async(
				     pool_, nullptr,
				     [](void *arg) {
					     auto *j = static_cast<Job *>(arg);
					     j->worked_on = std::this_thread::get_id();
					     // The work step's return value reaches the completion as err: job 3
					     // returns 30 and completes with 30.
					     return j->n * 10;
				     },
				     [](int err, void *arg) {
					     auto *j = static_cast<Job *>(arg);
					     j->completed_on = std::this_thread::get_id();
					     j->result = err;
				     },
				     &st.jobs[i]));
	}
	// A job without a work step; its completion serves to stop the loop.
	ASSERT_EQ(0, base_async(
			     pool_, nullptr, nullptr, [](int, void *) { base_cancel(); }, nullptr));
	// the last job may complete before others: run until all are in (a loaded
	// machine may hold a worker off its CPU for long)
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (std::chrono::steady_clock::now() < deadline) {
		EXPECT_EQ(0, run());
		bool all = true;
		for (const Job &j : st.jobs)
			all = all && j.result >= 0;
		if (all)
			break;
		// The stop job overtook others on another worker, so a new one is queued for the next turn
		// of the loop.
		ASSERT_EQ(0, base_async(
				     pool_, nullptr, nullptr, [](int, void *) { base_cancel(); }, nullptr));
	}
	for (const Job &j : st.jobs) {
		EXPECT_EQ(j.n * 10, j.result);
		EXPECT_EQ(std::this_thread::get_id(), j.completed_on);
		EXPECT_NE(std::this_thread::get_id(), j.worked_on);
	}
}

TEST_F(Async, AllWorkersBusyIsReportedByTheWatchdog)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 4));
	Gate gate;
	std::atomic<int> completed{0};
	DbgCapture cap;
	// One job more than there are workers: four block at the gate and the fifth stays queued.
	for (int i = 0; i < 5; ++i) {
		ASSERT_EQ(0, base_async(
				     pool_, nullptr,
				     [](void *arg) {
					     static_cast<Gate *>(arg)->wait();
					     return 0;
				     },
				     [](int, void *) {}, &gate));
	}
	struct tmr open = {};
	tmr_start(
		&open, 350, [](void *arg) { static_cast<Gate *>(arg)->open = true; }, &gate);
	// The gate opens at 350 ms and nothing cancels the loop, so here the guard ends it at 600 ms
	// and leaves time for the jobs to finish.
	EXPECT_EQ(0, run(600));
	tmr_cancel(&open);

	// The fifth job got its turn after the gate opened.
	EXPECT_EQ(5, gate.entered.load());
	const std::string out = cap.text();
	const size_t busy = count_of(out, "async: all async workers are busy (4)\n");
	// Four is the worker count in the message. A report every 100 ms would give three while the
	// gate is shut; two to four are accepted.
	EXPECT_GE(busy, 2u) << out;
	EXPECT_LE(busy, 4u) << out;
	(void)completed;
}

// The watchdog wakes the owner's loop only while jobs exist: none after
// the pool is made, one with a job (from the owner's thread or another),
// none again once the watchdog has found the pool idle.
TEST_F(Async, WatchdogRunsOnlyWhileJobsExist)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 2));
	struct tmrl *timers = base_tmrl_get();
	EXPECT_EQ(0u, tmrl_count(timers)) << "an idle pool arms nothing";

	for (bool fromOwner : {true, false}) {
		SCOPED_TRACE(fromOwner ? "submitted on the owner's thread" : "submitted on another thread");
		struct State {
			std::atomic<bool> completed{false};
			struct tmrl *timers;
			struct tmr check = {};
			bool sawWatchdog = false;
		} st;
		st.timers = timers;
		auto submit = [&] {
			EXPECT_EQ(0, base_async(
					     pool_, nullptr, [](void *) { return 0; },
					     [](int, void *arg) { static_cast<State *>(arg)->completed = true; }, &st));
		};
		if (fromOwner) {
			submit();
			EXPECT_EQ(1u, tmrl_count(timers)) << "the job arms the watchdog";
		} else {
			// Joined before the loop starts, so the job is already submitted when the first check
			// runs.
			std::thread(submit).join();
		}
		// Every few milliseconds: the guard and this check are two timers,
		// the watchdog a third. Ends once the job is complete and the
		// watchdog has stopped.
		static tmr_h *const check = [](void *arg) {
			auto *s = static_cast<State *>(arg);
			const uint32_t others = tmrl_count(s->timers); // the guard (and the watchdog)
			// The check's own timer has fired and is not counted while it runs. Two timers
			// therefore mean guard and watchdog, and one means the guard alone.
			s->sawWatchdog = s->sawWatchdog || others == 2;
			if (s->completed && s->sawWatchdog && others == 1)
				base_cancel();
			else
				tmr_start(&s->check, 5, check, s);
		};
		tmr_start(&st.check, 0, check, &st);
		EXPECT_EQ(0, run(5000));
		tmr_cancel(&st.check);
		EXPECT_FALSE(expired_);
		EXPECT_TRUE(st.completed);
		EXPECT_TRUE(st.sawWatchdog);
		// run() has cancelled the guard and the check is cancelled too, so a remaining timer could
		// only be the watchdog.
		EXPECT_EQ(0u, tmrl_count(timers));
	}
}

TEST_F(Async, JobCancelledWhileQueuedNeverRunsNorCompletes)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 1));
	Gate gate;
	ASSERT_EQ(0, base_async(
			     pool_, nullptr,
			     [](void *arg) {
				     static_cast<Gate *>(arg)->wait();
				     return 0;
			     },
			     nullptr, &gate));
	// Wait until the only worker is held; the jobs submitted next are then certain to stay queued.
	while (gate.entered == 0)
		usleep(100);

	static std::atomic<int> ran, completed;
	ran = 0;
	completed = 0;
	released = 0;
	int id = 0;
	ASSERT_EQ(
		0, base_async(
			   pool_, &id, [](void *) { return ++ran; }, [](int, void *) { ++completed; }, counted_arg()));
	ASSERT_EQ(
		0, base_async(
			   pool_, &id, [](void *) { return ++ran; }, [](int, void *) { ++completed; }, counted_arg()));
	// Both jobs carry the address of id, so one call removes both. Their arguments are released
	// inside the call, before the loop has run at all.
	base_async_cancel(pool_, &id);
	EXPECT_EQ(2, released.load());

	gate.open = true;
	ASSERT_EQ(0, base_async(
			     pool_, nullptr, nullptr, [](int, void *) { base_cancel(); }, nullptr));
	EXPECT_EQ(0, run());
	// The worker was freed and the loop has run since, so a job left in the queue would have had
	// its chance to show up here.
	EXPECT_EQ(0, ran.load());
	EXPECT_EQ(0, completed.load());
	EXPECT_EQ(2, released.load());
}

TEST_F(Async, CancelWaitsForRunningWorkAndSuppressesCompletion)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 2));
	struct State {
		std::atomic<bool> started{false};
		std::atomic<bool> finished{false};
		std::atomic<int> completed{0};
	};
	auto *st = new State;
	released = 0;
	int id = 0;
	void *arg = counted_arg();
	// The job's argument is the counted block, so the callbacks need another way to the state.
	static State *cur;
	cur = st;
	ASSERT_EQ(0, base_async(
			     pool_, &id,
			     [](void *) {
				     cur->started = true;
				     usleep(100000);
				     cur->finished = true;
				     return 0;
			     },
			     [](int, void *) { ++cur->completed; }, arg));
	// Cancelling earlier could catch the job still queued, which is the case of the previous test.
	while (!st->started)
		usleep(100);

	base_async_cancel(pool_, &id);
	// The work step sleeps 100 ms after started is set, so finished can be true here only if the
	// cancel waited for it.
	EXPECT_TRUE(st->finished);
	EXPECT_EQ(1, released.load());

	// Keeps the loop turning for another 20 ms, during which a completion that was wrongly kept
	// would arrive.
	ASSERT_EQ(0, base_async(
			     pool_, nullptr,
			     [](void *) {
				     usleep(20000);
				     return 0;
			     },
			     [](int, void *) { base_cancel(); }, nullptr));
	EXPECT_EQ(0, run());
	EXPECT_EQ(0, st->completed.load());
	delete st;
}

// A completion that cancels its own id must not release the argument it is
// still using: the id is no longer matched once the completion is taken.
TEST_F(Async, CancelFromOwnCompletionDoesNotReleaseItsArgument)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 1));
	released = 0;
	struct State {
		struct base_async *pool;
		void *arg;
		int id = 0;
		bool completed = false;
	};
	static State st;
	st = State{pool_, counted_arg()};
	ASSERT_EQ(0, base_async(
			     pool_, &st.id, nullptr,
			     [](int, void *arg) {
				     // Runs while the pool is inside this very completion; the argument must
				     // survive because the callback still uses it.
				     base_async_cancel(st.pool, &st.id);
				     EXPECT_EQ(0, released.load());
				     EXPECT_EQ(st.arg, arg);
				     st.completed = true;
				     base_cancel();
			     },
			     st.arg));
	EXPECT_EQ(0, run());
	EXPECT_TRUE(st.completed);
	// After a normal completion the argument still belongs to the caller, unlike after a cancel,
	// so the test releases it.
	mem_deref(st.arg);
	EXPECT_EQ(1, released.load());
}

TEST_F(Async, ReleasingThePoolCancelsOwedCompletions)
{
	ASSERT_EQ(0, base_async_alloc(&pool_, 1));
	Gate gate;
	struct State {
		std::vector<int> errs;
		int ran = 0;
	} st;
	static State *cur;
	cur = &st;
	auto cb = [](int err, void *) { cur->errs.push_back(err); };
	ASSERT_EQ(0, base_async(
			     pool_, nullptr,
			     [](void *arg) {
				     static_cast<Gate *>(arg)->wait();
				     ++cur->ran;
				     return 5;
			     },
			     cb, &gate));
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(0, base_async(
				     pool_, nullptr, [](void *) { return ++cur->ran; }, cb, nullptr));
	// The release below must find one job running and three queued.
	while (gate.entered == 0)
		usleep(100);

	// The release blocks until the worker is done, so another thread has to open the gate.
	std::thread opener([&] {
		usleep(50000);
		gate.open = true;
	});
	pool_ = static_cast<struct base_async *>(mem_deref(pool_)); // joins the worker
	opener.join();

	// Only the held job ran. The three queued ones are dropped without their work step.
	EXPECT_EQ(1, st.ran);
	// Each of the four completions still arrives once, and the finished job reports RV_ECANCELED
	// instead of its 5. No loop runs in this test, so they come from the release itself.
	EXPECT_EQ((std::vector<int>{RV_ECANCELED, RV_ECANCELED, RV_ECANCELED, RV_ECANCELED}), st.errs);
}

// Thousands of jobs finish while the owner's loop is held up: the pipe of a
// message per job would overflow, yet every completion arrives exactly once.
TEST_F(Async, BurstWhileLoopIsBusyLosesNoCompletion)
{
	constexpr int jobs = 20000;
	ASSERT_EQ(0, base_async_alloc(&pool_, 4));

	struct State {
		struct base_async *pool;
		std::atomic<int> worked{0};
		std::vector<int> completions = std::vector<int>(jobs, 0);
		int total = 0;
	};
	auto *st = new State;
	st->pool = pool_;
	static State *cur;
	cur = st;

	struct tmr burst = {};
	// Submitting from a timer puts the whole burst inside one loop callback, so no completion can
	// be delivered until that callback returns.
	tmr_start(
		&burst, 0,
		[](void *) {
			for (intptr_t i = 0; i < jobs; ++i) {
				ASSERT_EQ(0, base_async(
						     cur->pool, nullptr, [](void *) { return ++cur->worked; },
						     [](int, void *arg) {
							     // The argument is the job's index carried in the pointer itself,
							     // not an address, so it must not be dereferenced.
							     ++cur->completions[static_cast<size_t>(
								     reinterpret_cast<intptr_t>(arg))];
							     if (++cur->total == jobs)
								     base_cancel();
						     },
						     reinterpret_cast<void *>(i)));
			}
			// hold the loop until every work step is done
			while (cur->worked < jobs)
				usleep(1000);
		},
		nullptr);

	EXPECT_EQ(0, run(20000));
	EXPECT_FALSE(expired_);
	EXPECT_EQ(jobs, st->total);
	int wrong = 0;
	// Counts lost completions (0) and repeated ones (2 or more) alike; the total alone could hide
	// one of each.
	for (int c : st->completions)
		wrong += c != 1;
	EXPECT_EQ(0, wrong);
	delete st;
}

TEST_F(Async, SubmittersOnManyThreads)
{
	constexpr int threads = 4;
	constexpr int per_thread = 1000;
	ASSERT_EQ(0, base_async_alloc(&pool_, 4));
	static std::atomic<int> completed;
	completed = 0;

	std::vector<std::thread> th;
	for (int t = 0; t < threads; ++t) {
		// Submitting starts at once, partly before and partly while the loop turns, so jobs are
		// queued from four threads as completions are delivered.
		th.emplace_back([this] {
			for (int i = 0; i < per_thread; ++i)
				ASSERT_EQ(0, base_async(
						     pool_, nullptr, [](void *) { return 0; },
						     [](int, void *) {
							     // The increment yields a distinct value each time, so exactly one
							     // completion sees 4 * 1000 = 4000 and stops the loop.
							     if (++completed == threads * per_thread)
								     base_cancel();
						     },
						     nullptr));
		});
	}
	EXPECT_EQ(0, run(20000));
	// Joined after the loop, because a thread may still be returning from its last submission when
	// the final completion arrives.
	for (auto &t : th)
		t.join();
	EXPECT_FALSE(expired_);
	EXPECT_EQ(threads * per_thread, completed.load());
}

} // namespace
