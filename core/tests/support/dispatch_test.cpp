#include <rovuzo/core/support/dispatch.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace rovuzo;
using namespace std::chrono_literals;

namespace {

// Records each run with the monotonic time it saw, relative to the start.
struct Recorder {
	explicit Recorder(ManualClock &c) : clock(c), start(c.monotonicNow()) {}

	ManualClock &clock;
	MonoTime start;
	std::vector<std::string> log;

	Work note(std::string name)
	{
		return [this, name] {
			auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start);
			log.push_back(name + "@" + std::to_string(ms.count()));
		};
	}
};

template <typename T>
bool ready(std::future<T> &f)
{
	return f.wait_for(10s) == std::future_status::ready;
}

} // namespace

TEST(ManualMainQueue, DrainRunsPostedWorkInOrder)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	std::vector<int> order;
	main.post([&] {
		order.push_back(1);
		main.post([&] { order.push_back(3); }); // posted during the drain: runs in it
	});
	main.post([&] { order.push_back(2); });
	EXPECT_TRUE(order.empty());
	EXPECT_EQ(main.pendingWork(), 2u);
	EXPECT_EQ(main.drain(), 3u);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(main.drain(), 0u);
}

TEST(ManualMainQueue, AdvanceRunsTimersAtTheirDeadlines)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	Recorder r(clock);
	auto c = main.postAfter(300ms, r.note("c"));
	auto a1 = main.postAfter(100ms, r.note("a1"));
	auto a2 = main.postAfter(100ms, r.note("a2")); // same instant: scheduling order
	auto z = main.postAfter(0ms, r.note("zero"));
	auto late = main.postAfter(2s, r.note("late"));
	auto b = main.postAfter(200ms, [&] {
		r.note("b")();
		// Scheduled by a timer inside the window: still runs within this advance.
		main.postAfter(50ms, r.note("b+50")).detach();
		main.post(r.note("b-post"));
	});

	main.drain();
	EXPECT_EQ(r.log, (std::vector<std::string>{"zero@0"}));
	main.advance(1s);
	EXPECT_EQ(r.log,
		(std::vector<std::string>{"zero@0", "a1@100", "a2@100", "b@200", "b-post@200", "b+50@250", "c@300"}));
	EXPECT_EQ(clock.monotonicNow() - r.start, 1s);
	EXPECT_EQ(main.pendingTimers(), 1u);
	EXPECT_EQ(main.nextDeadline(), r.start + 2s);
	EXPECT_TRUE(main.advanceToNextTimer());
	EXPECT_EQ(r.log.back(), "late@2000");
	EXPECT_FALSE(main.advanceToNextTimer());
}

TEST(ManualMainQueue, CancelledTimersDoNotRun)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	int runs = 0;
	auto keep = main.postAfter(100ms, [&] { ++runs; });
	auto cancelled = main.postAfter(100ms, [&] { runs += 100; });
	(void)main.postAfter(100ms, [&] { runs += 1000; }); // handle dropped at once: cancelled
	auto token = std::make_shared<int>(0);
	auto holder = main.postAfter(100ms, [token] {});
	EXPECT_EQ(main.pendingTimers(), 3u);

	cancelled.cancel();
	holder.cancel();
	EXPECT_EQ(token.use_count(), 1); // a cancelled item lets go of what it holds
	EXPECT_EQ(main.pendingTimers(), 1u);
	main.advance(1s);
	EXPECT_EQ(runs, 1);
}

TEST(ManualMainQueue, CancelAfterDueButBeforeRun)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	int runs = 0;
	Cancellable second;
	auto first = main.postAfter(100ms, [&] { second.cancel(); });
	second = main.postAfter(100ms, [&] { ++runs; });
	main.advance(100ms);
	EXPECT_EQ(runs, 0);
}

TEST(ManualMainQueue, RepeatingTimers)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	Recorder r(clock);
	auto tick = main.every(100ms, 250ms, r.note("tick"));
	int selfRuns = 0;
	Cancellable self;
	self = main.every(0ms, 100ms, [&] {
		if (++selfRuns == 3)
			self.cancel(); // from inside its own run
	});

	main.advance(700ms);
	EXPECT_EQ(r.log, (std::vector<std::string>{"tick@100", "tick@350", "tick@600"}));
	EXPECT_EQ(selfRuns, 3);
	tick.cancel();
	main.advance(1s);
	EXPECT_EQ(r.log.size(), 3u);
	EXPECT_EQ(main.pendingTimers(), 0u);
	EXPECT_THROW(main.every(0ms, 0ms, [] {}), std::invalid_argument);
}

TEST(ManualMainQueue, IsCurrentOnItsOwnThreadOnly)
{
	ManualClock clock;
	ManualMainQueue main(clock);
	EXPECT_TRUE(main.isCurrent());
	bool elsewhere = true;
	std::thread([&] {
		elsewhere = main.isCurrent();
		main.post([] {}); // posting from another thread is allowed
	}).join();
	EXPECT_FALSE(elsewhere);
	EXPECT_EQ(main.drain(), 1u);
}

TEST(ManualSerialQueue, RunsOnlyWhenDrivenAndKnowsWhenCurrent)
{
	ManualClock clock;
	ManualSerialQueue q("engine", clock);
	EXPECT_EQ(q.name(), "engine");
	std::vector<std::string> log;
	q.async([&] {
		log.push_back(q.isCurrent() ? "async:current" : "async:elsewhere");
		// sync on its own queue runs in place
		log.push_back("nested=" + std::to_string(q.sync([] { return 7; })));
	});
	auto t = q.after(1s, [&] { log.push_back("after"); });
	EXPECT_FALSE(q.isCurrent());

	// sync from outside runs the queued work first, then the block
	const int v = q.sync([&] {
		log.push_back(q.isCurrent() ? "sync:current" : "sync:elsewhere");
		return 42;
	});
	EXPECT_EQ(v, 42);
	EXPECT_EQ(log, (std::vector<std::string>{"async:current", "nested=7", "sync:current"}));
	EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);

	q.advance(1s);
	EXPECT_EQ(log.back(), "after");
}

TEST(DispatchQueue, RunsWorkInOrderOnItsOwnThread)
{
	DispatchQueue q("rovuzo.journal.queue.long");
	EXPECT_EQ(q.name(), "rovuzo.journal.queue.long");
	EXPECT_FALSE(q.isCurrent());
	std::vector<int> order;
	for (int i = 0; i < 100; ++i)
		q.async([&order, i] { order.push_back(i); });
	auto [current, threadName] = q.sync([&] {
		char name[32] = {};
		pthread_getname_np(pthread_self(), name, sizeof name);
		return std::make_pair(q.isCurrent(), std::string(name));
	});
	EXPECT_TRUE(current);
	EXPECT_EQ(threadName, "rovuzo.journal."); // Linux keeps 15 characters
	ASSERT_EQ(order.size(), 100u);
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(order[i], i);
}

// Threads of this process with the given name.
static int threadsNamed(const std::string &name)
{
	int n = 0;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
		std::ifstream comm(task.path() / "comm");
		std::string line;
		n += std::getline(comm, line) && line == name;
	}
	return n;
}

// A queue never used costs no thread; many threads giving a new queue its
// first work at once start one.
TEST(DispatchQueue, StartsItsThreadWithItsFirstWork)
{
	{
		DispatchQueue idle("idle.queue");
		EXPECT_EQ(threadsNamed("idle.queue"), 0);
	}
	DispatchQueue q("first.work");
	EXPECT_EQ(threadsNamed("first.work"), 0);
	std::atomic<int> ran{0};
	std::vector<std::thread> givers;
	for (int i = 0; i < 8; ++i)
		givers.emplace_back([&] { q.async([&] { ++ran; }); });
	for (auto &t : givers)
		t.join();
	q.sync([] {});
	EXPECT_EQ(ran, 8);
	EXPECT_EQ(threadsNamed("first.work"), 1);

	// A timer or a sync() call starts it as well.
	DispatchQueue timed("first.timer");
	std::promise<void> fired;
	auto timer = timed.after(1ms, [&] { fired.set_value(); });
	auto f = fired.get_future();
	ASSERT_TRUE(ready(f));
	DispatchQueue synced("first.sync");
	EXPECT_TRUE(synced.sync([&] { return synced.isCurrent(); }));
}

TEST(DispatchQueue, SyncReturnsValuesAndErrorsAndRunsInPlaceOnItsQueue)
{
	DispatchQueue q("sync");
	EXPECT_EQ(q.sync([] { return std::string("x"); }), "x");
	EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
	int value = 0;
	int &ref = q.sync([&]() -> int & { return value; });
	EXPECT_EQ(&ref, &value);
	// sync from inside the queue's own work would deadlock if it waited
	EXPECT_EQ(q.sync([&] { return q.sync([&] { return q.isCurrent() ? 1 : 0; }); }), 1);
}

TEST(DispatchQueue, ManyThreadsSubmitting)
{
	DispatchQueue q("counter");
	long counter = 0; // touched only on the queue: needs no lock
	std::vector<std::vector<int>> seen(8);
	std::vector<std::thread> producers;
	for (int p = 0; p < 8; ++p)
		producers.emplace_back([&, p] {
			for (int i = 0; i < 2000; ++i) {
				if (i % 100 == 0)
					q.sync([&] { ++counter; });
				else
					q.async([&, p, i] {
						++counter;
						seen[p].push_back(i);
					});
			}
		});
	for (auto &t : producers)
		t.join();
	EXPECT_EQ(q.sync([&] { return counter; }), 8 * 2000);
	q.sync([&] {
		for (const auto &s : seen) {
			ASSERT_EQ(s.size(), 1980u);
			for (std::size_t i = 1; i < s.size(); ++i)
				EXPECT_LT(s[i - 1], s[i]); // each producer's work kept its order
		}
	});
}

TEST(DispatchQueue, DelayedWork)
{
	DispatchQueue q("timers");
	std::vector<std::string> log; // touched on the queue only
	std::promise<void> done;
	auto late = q.after(60ms, [&] {
		log.push_back("60");
		done.set_value();
	});
	auto early = q.after(20ms, [&] { log.push_back("20"); });
	auto cancelled = q.after(40ms, [&] { log.push_back("40"); });
	cancelled.cancel();
	(void)q.after(30ms, [&] { log.push_back("dropped"); }); // handle discarded: cancelled at once
	auto f = done.get_future();
	ASSERT_TRUE(ready(f));
	EXPECT_EQ(q.sync([&] { return log; }), (std::vector<std::string>{"20", "60"}));
}

TEST(DispatchQueue, RepeatingWorkStopsWhenCancelled)
{
	DispatchQueue q("every");
	int runs = 0;
	std::promise<void> third;
	Cancellable tick;
	q.sync([&] {
		tick = q.every(1ms, 2ms, [&] {
			if (++runs == 3) {
				tick.cancel();
				third.set_value();
			}
		});
	});
	auto f = third.get_future();
	ASSERT_TRUE(ready(f));
	std::promise<void> later;
	auto probe = q.after(30ms, [&] { later.set_value(); });
	auto g = later.get_future();
	ASSERT_TRUE(ready(g));
	EXPECT_EQ(q.sync([&] { return runs; }), 3);
}

TEST(DispatchQueue, DestructionFinishesQueuedWorkAndDropsPendingTimers)
{
	int done = 0;
	auto token = std::make_shared<int>(0);
	Cancellable pending;
	{
		DispatchQueue q("shutdown");
		q.async([] { std::this_thread::sleep_for(20ms); });
		for (int i = 0; i < 50; ++i)
			q.async([&] { ++done; });
		pending = q.after(1h, [token] {});
	}
	EXPECT_EQ(done, 50);
	EXPECT_EQ(token.use_count(), 1);
	pending.cancel(); // the queue is gone: harmless
}

// The queue's thread waits for the earliest timer; cancelling that timer
// frees its entry while the thread still waits, and other work then wakes it.
// Several rounds so the thread is seen waiting on the timer at least once
// (AddressSanitizer flags a wait that reads the freed entry).
TEST(DispatchQueue, CancellingTheTimerItWaitsForThenWakingIt)
{
	DispatchQueue q("cancel-wait");
	int ran = 0;
	for (int round = 0; round < 10; ++round) {
		auto timer = q.after(1h, [&] { ++ran; });
		std::this_thread::sleep_for(5ms); // the thread goes back to waiting, now on the timer
		timer.cancel();
		EXPECT_EQ(q.sync([round] { return round; }), round);
	}
	EXPECT_EQ(q.sync([&] { return ran; }), 0);
}

TEST(DispatchQueue, DestroyedFromItsOwnWork)
{
	auto q = std::make_unique<DispatchQueue>("self");
	std::promise<void> after;
	auto f = after.get_future();
	q->async([&] {
		q.reset(); // must not join itself
		after.set_value();
	});
	ASSERT_TRUE(ready(f));
	EXPECT_EQ(q, nullptr);
}

TEST(SerialMainQueue, ServesAsTheMainQueue)
{
	DispatchQueue q("main");
	SerialMainQueue main(q);
	std::promise<bool> current;
	main.post([&] { current.set_value(main.isCurrent()); });
	auto f = current.get_future();
	ASSERT_TRUE(ready(f));
	EXPECT_TRUE(f.get());
	EXPECT_FALSE(main.isCurrent());
}
