#include <rovuzo/core/diagnostics/stall_monitor.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace rovuzo;
using namespace std::chrono_literals;

namespace {

// The monitor's queue and the main queue on one manual clock. Time moves only
// through the monitor's queue (its timer ticks) or the clock itself; the main
// queue runs its work only when the test lets it, which is how a blocked main
// thread looks.
class StallMonitorTest : public ::testing::Test {
protected:
	void startRecording()
	{
		monitor->start([this](std::int64_t ms) {
			EXPECT_TRUE(main.isCurrent());
			reports.push_back(ms);
		});
		queue->drain();
	}

	// Both queues run freely for `d`.
	void runFreely(std::chrono::milliseconds d)
	{
		for (auto t = 0ms; t < d; t += 1ms) {
			queue->advance(1ms);
			settle();
		}
	}

	// Lets the main queue run what is waiting, and the answers come back.
	void settle()
	{
		main.drain();
		queue->drain();
		main.drain();
	}

	// Runs the monitor's queue up to the next tick, which sends a ping while
	// the main queue is blocked.
	void tickSendingPing() { queue->advance(MainThreadStallMonitor::tickInterval); }

	ManualClock clock;
	ManualMainQueue main{clock};
	std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>("stall", clock);
	std::vector<std::int64_t> reports;
	std::optional<MainThreadStallMonitor> monitor{std::in_place, main, clock, queue};
};

TEST_F(StallMonitorTest, QuietMainQueueReportsNothing)
{
	startRecording();
	runFreely(3000ms);
	EXPECT_TRUE(reports.empty());
	EXPECT_EQ(queue->pendingTimers(), 1u);
}

TEST_F(StallMonitorTest, LongBlockGivesOneReport)
{
	startRecording();
	runFreely(1000ms);
	tickSendingPing();      // main blocked from here
	queue->advance(2000ms); // 20 ticks find the ping outstanding
	EXPECT_TRUE(reports.empty());
	settle();
	EXPECT_EQ(reports, std::vector<std::int64_t>{2000});
	runFreely(1000ms);
	EXPECT_EQ(reports.size(), 1u);
}

struct DelayCase {
	const char *name;
	int ticksWhileOutstanding;
	std::chrono::nanoseconds delay;
	std::optional<std::int64_t> report;
};

class StallThresholds : public StallMonitorTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(StallThresholds, JudgesTheDelay)
{
	const auto &c = GetParam();
	startRecording();
	tickSendingPing();
	const MonoTime sent = clock.monotonicNow();
	for (int i = 0; i < c.ticksWhileOutstanding; ++i)
		queue->advance(MainThreadStallMonitor::tickInterval);
	// The rest of the delay passes without further ticks (a late timer).
	clock.advance(c.delay - (clock.monotonicNow() - sent));
	settle();
	if (c.report)
		EXPECT_EQ(reports, std::vector<std::int64_t>{*c.report});
	else
		EXPECT_TRUE(reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StallThresholds,
	::testing::Values(DelayCase{"OneTickIsNotEnough", 1, 300ms, std::nullopt},
		DelayCase{"NoTickIsNotEnough", 0, 900ms, std::nullopt},
		DelayCase{"Exactly250IsNoStall", 2, 250ms, std::nullopt}, DelayCase{"JustOver250", 2, 250ms + 1ns, 250},
		DelayCase{"RoundedDown", 2, 260900us, 260}, DelayCase{"ManyTicks", 9, 999999us, 999}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(StallMonitorTest, SecondStartKeepsTheFirstTimerAndCallback)
{
	startRecording();
	int second = 0;
	monitor->start([&](std::int64_t) { ++second; });
	queue->drain();
	EXPECT_EQ(queue->pendingTimers(), 1u);

	tickSendingPing();
	queue->advance(500ms);
	settle();
	EXPECT_EQ(reports.size(), 1u);
	EXPECT_EQ(second, 0);
}

TEST_F(StallMonitorTest, StopLeavesTheOutstandingPingToBeJudged)
{
	startRecording();
	tickSendingPing();
	queue->advance(400ms);
	monitor->stop();
	EXPECT_EQ(queue->pendingTimers(), 0u);
	settle();
	EXPECT_EQ(reports, std::vector<std::int64_t>{400});
	runFreely(1000ms);
	EXPECT_EQ(reports.size(), 1u);
	EXPECT_EQ(main.pendingWork(), 0u); // no more pings
}

TEST_F(StallMonitorTest, DestroyedMonitorReportsNothingMore)
{
	startRecording();
	tickSendingPing();
	queue->advance(1000ms);
	monitor.reset();
	settle();
	EXPECT_TRUE(reports.empty());
	EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST(StallMonitor, RealQueuesReportABlockedMainThread)
{
	DispatchQueue mainThread("test main");
	SerialMainQueue main(mainThread);
	std::mutex m;
	std::condition_variable cv;
	std::vector<std::int64_t> reports;
	MainThreadStallMonitor monitor(main);
	monitor.start([&](std::int64_t ms) {
		std::lock_guard lock(m);
		reports.push_back(ms);
		cv.notify_all();
	});
	std::this_thread::sleep_for(150ms);
	mainThread.async([] { std::this_thread::sleep_for(600ms); });
	std::unique_lock lock(m);
	ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !reports.empty(); }));
	EXPECT_GT(reports[0], 250);
}

} // namespace
