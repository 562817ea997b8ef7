/*
 * Checks that the queue runs work on the GUI thread through Qt's event loop, in order, after a
 * delay or repeatedly, and drops it once cancelled or once the queue is gone. Work runs only while
 * the loop turns, so each test spins it with spinUntil(). A spin whose condition stays false is a
 * plain wait, used to show that something does not happen.
 */
#include <rovuzo/ui/shell/qt_main_queue.h>

#include "ui_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace rovuzo::ui {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

TEST(QtMainQueue, PostedWorkRunsOnTheGuiThreadInPostingOrder)
{
	QtMainQueue queue;
	EXPECT_TRUE(queue.isCurrent());
	std::vector<int> order;
	// Starts as true, so the check below passes only if the worker really stored false.
	std::atomic<bool> offThreadSawCurrent{true};
	std::atomic<bool> allOnGui{true};
	std::thread worker([&] {
		offThreadSawCurrent = queue.isCurrent();
		for (int i = 0; i < 100; ++i)
			queue.post([&, i] {
				allOnGui = allOnGui && queue.isCurrent();
				order.push_back(i);
			});
	});
	// The posts are all made before the loop turns; order needs no lock, since only the GUI thread
	// touches it.
	worker.join();
	ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
	EXPECT_FALSE(offThreadSawCurrent);
	EXPECT_TRUE(allOnGui);
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(order[i], i);
}

TEST(QtMainQueue, DelayedWorkWaitsAndCanBeCancelled)
{
	QtMainQueue queue;
	auto start = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point ranAt;
	bool ran = false, cancelledRan = false;
	// The token has to be held: dropping it would cancel the work.
	auto keep = queue.postAfter(50ms, [&] {
		ran = true;
		ranAt = std::chrono::steady_clock::now();
	});
	auto cancelled = queue.postAfter(10ms, [&] { cancelledRan = true; });
	cancelled.cancel();
	ASSERT_TRUE(spinUntil([&] { return ran; }));
	EXPECT_GE(ranAt - start, 50ms);
	spinUntil([] { return false; }, 30ms);
	EXPECT_FALSE(cancelledRan);
}

TEST(QtMainQueue, RepeatingTimerRunsUntilCancelledAndDroppingTheTokenCancels)
{
	QtMainQueue queue;
	int ticks = 0;
	Cancellable timer = queue.every(0ms, 10ms, [&] { ++ticks; });
	ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
	timer.cancel();
	int atCancel = ticks;
	spinUntil([] { return false; }, 50ms);
	EXPECT_EQ(ticks, atCancel);

	int other = 0;
	{
		// The token goes at the end of this block, before the first tick is due.
		auto dropped = queue.every(10ms, 10ms, [&] { ++other; });
	}
	spinUntil([] { return false; }, 50ms);
	EXPECT_EQ(other, 0);
}

TEST(QtMainQueue, WorkPendingWhenTheQueueGoesAwayNeverRuns)
{
	bool ran = false;
	{
		QtMainQueue queue;
		queue.post([&] { ran = true; });
		// Detached, so that the queue's end, not a dropped token, is what stops this work.
		queue.postAfter(0ms, [&] { ran = true; }).detach();
	}
	spinUntil([] { return false; }, 30ms);
	EXPECT_FALSE(ran);
}

} // namespace
} // namespace rovuzo::ui
