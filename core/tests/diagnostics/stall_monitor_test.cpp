#include <rovuzo/core/diagnostics/stall_monitor.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace rovuzo;
using namespace std::chrono_literals;

namespace {

// The monitor's queue (and its alarm) and the main queue on one manual
// clock. Time moves only through the monitor's queue or the clock itself;
// the main queue runs its work only when the test lets it. The test says
// when the main thread starts running work (mainBusy) and waits again
// (mainIdle), as the event loop does; a busy main queue whose work the test
// does not run is how a blocked main thread looks.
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

	// The main thread starts work and keeps at it past the grace period: the
	// alarm starts the checks, whose first tick sends a ping.
	void blockMain()
	{
		monitor->mainBusy();
		queue->advance(MainThreadStallMonitor::busyGrace);
	}

	// Nothing armed on the monitor's side and nothing waiting on the main
	// queue: an idle program's monitor costs no wake-up.
	void expectNothingArmed()
	{
		EXPECT_EQ(queue->pendingTimers(), 0u);
		EXPECT_EQ(queue->pendingWork(), 0u);
		EXPECT_EQ(main.pendingWork(), 0u);
	}

	ManualClock clock;
	ManualMainQueue main{clock};
	std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>("stall", clock);
	std::vector<std::int64_t> reports;
	std::optional<MainThreadStallMonitor> monitor{std::in_place, main, clock, queue};
};

TEST_F(StallMonitorTest, IdleMainThreadArmsNothing)
{
	startRecording();
	expectNothingArmed();
	runFreely(3000ms);
	expectNothingArmed();
	EXPECT_TRUE(reports.empty());
}

TEST_F(StallMonitorTest, BusyPeriodsShorterThanTheGraceArmNothing)
{
	startRecording();
	for (int i = 0; i < 20; ++i) {
		monitor->mainBusy();
		queue->advance(MainThreadStallMonitor::busyGrace - 1ms);
		monitor->mainIdle();
		expectNothingArmed();
		runFreely(100ms);
	}
	EXPECT_TRUE(reports.empty());
}

TEST_F(StallMonitorTest, BeforeStartABusyMainThreadArmsNothing)
{
	monitor->mainBusy();
	queue->advance(1000ms);
	expectNothingArmed();
	monitor->mainIdle();
}

TEST_F(StallMonitorTest, LongBlockGivesOneReportAndTheChecksEndWhenIdle)
{
	startRecording();
	runFreely(1000ms);
	blockMain();
	EXPECT_EQ(main.pendingWork(), 1u); // the ping
	queue->advance(2000ms);            // 20 ticks find it outstanding
	EXPECT_TRUE(reports.empty());
	settle();
	EXPECT_EQ(reports, std::vector<std::int64_t>{2000});
	monitor->mainIdle();
	runFreely(1000ms);
	EXPECT_EQ(reports.size(), 1u);
	expectNothingArmed();
}

TEST_F(StallMonitorTest, BusyMainThreadThatKeepsUpIsCheckedWithoutReports)
{
	startRecording();
	blockMain();
	// Busy but running its work: a ping per tick, each answered at once.
	for (int i = 0; i < 10; ++i) {
		settle();
		EXPECT_EQ(queue->pendingTimers(), 1u);
		queue->advance(MainThreadStallMonitor::tickInterval);
		EXPECT_EQ(main.pendingWork(), 1u) << "tick " << i;
	}
	settle();
	monitor->mainIdle();
	queue->advance(MainThreadStallMonitor::tickInterval);
	expectNothingArmed();
	EXPECT_TRUE(reports.empty());

	// The next busy period starts the checks again.
	blockMain();
	queue->advance(400ms);
	settle();
	EXPECT_EQ(reports, std::vector<std::int64_t>{400});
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
	blockMain();
	const MonoTime sent = clock.monotonicNow();
	for (int i = 0; i < c.ticksWhileOutstanding; ++i)
		queue->advance(MainThreadStallMonitor::tickInterval);
	// The rest of the delay passes without further ticks (a late timer).
	clock.advance(c.delay - (clock.monotonicNow() - sent));
	settle();
	if (c.report)
		EXPECT_EQ(reports, std::vector<std::int64_t>{*c.report}) << c.name;
	else
		EXPECT_TRUE(reports.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, StallThresholds,
	::testing::Values(DelayCase{"OneTickIsNotEnough", 1, 300ms, std::nullopt},
		DelayCase{"NoTickIsNotEnough", 0, 900ms, std::nullopt},
		DelayCase{"Exactly250IsNoStall", 2, 250ms, std::nullopt}, DelayCase{"JustOver250", 2, 250ms + 1ns, 250},
		DelayCase{"RoundedDown", 2, 260900us, 260}, DelayCase{"ManyTicks", 9, 999999us, 999}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(StallMonitorTest, SecondStartKeepsTheFirstCallback)
{
	startRecording();
	int second = 0;
	monitor->start([&](std::int64_t) { ++second; });
	queue->drain();

	blockMain();
	EXPECT_EQ(queue->pendingTimers(), 1u);
	queue->advance(500ms);
	settle();
	EXPECT_EQ(reports.size(), 1u);
	EXPECT_EQ(second, 0);
}

TEST_F(StallMonitorTest, StopLeavesTheOutstandingPingToBeJudged)
{
	startRecording();
	blockMain();
	queue->advance(400ms);
	monitor->stop();
	EXPECT_EQ(queue->pendingTimers(), 0u);
	settle();
	EXPECT_EQ(reports, std::vector<std::int64_t>{400});
	runFreely(1000ms);
	EXPECT_EQ(reports.size(), 1u);
	expectNothingArmed(); // no more pings, though the main thread is busy
	monitor->mainIdle();
}

TEST_F(StallMonitorTest, DestroyedMonitorReportsNothingMore)
{
	startRecording();
	blockMain();
	queue->advance(1000ms);
	monitor.reset();
	settle();
	EXPECT_TRUE(reports.empty());
	EXPECT_EQ(queue->pendingTimers(), 0u);
}

// The monitor's own thread and its timerfd alarm against a main thread that
// blocks: the report comes once the block ends.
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
	mainThread.sync([] {});
	mainThread.async([&] {
		monitor.mainBusy();
		std::this_thread::sleep_for(700ms);
		monitor.mainIdle();
	});
	std::unique_lock lock(m);
	ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !reports.empty(); }));
	EXPECT_GT(reports[0], 250);
}

} // namespace
