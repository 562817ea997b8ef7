#include <rovuzo/core/support/alarm.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace rovuzo;
using namespace std::chrono_literals;

namespace {

// The delayed-work form on a manual queue: re-arming moves the deadline,
// disarming drops it, and an expiry runs `fire` once.
TEST(QueueAlarm, FiresOnceAtTheLatestDeadline)
{
	ManualClock clock;
	auto queue = std::make_shared<ManualSerialQueue>("alarm", clock);
	int fired = 0;
	QueueAlarm alarm(queue, [&] { ++fired; });

	alarm.arm(100ms);
	queue->advance(60ms);
	alarm.arm(100ms); // moved: due 160 ms from the start
	queue->advance(60ms);
	EXPECT_EQ(fired, 0);
	queue->advance(40ms);
	EXPECT_EQ(fired, 1);
	queue->advance(1000ms);
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(queue->pendingTimers(), 0u);

	alarm.arm(50ms);
	alarm.disarm();
	EXPECT_EQ(queue->pendingTimers(), 0u);
	queue->advance(1000ms);
	EXPECT_EQ(fired, 1);
}

// The timerfd form: arming from another thread wakes the alarm's thread only
// at expiry; a disarmed alarm stays quiet and a later arm fires once.
TEST(QuietAlarm, FiresOnItsOwnThreadOnlyWhenArmed)
{
	std::mutex m;
	std::condition_variable cv;
	int fired = 0;
	std::thread::id firedOn;
	QuietAlarm alarm("test alarm", [&] {
		std::lock_guard lock(m);
		++fired;
		firedOn = std::this_thread::get_id();
		cv.notify_all();
	});

	alarm.arm(10min);
	alarm.disarm();
	alarm.arm(1ms);
	std::unique_lock lock(m);
	ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired > 0; }));
	EXPECT_EQ(fired, 1);
	EXPECT_NE(firedOn, std::this_thread::get_id());

	// Re-armed at once from the handler's point of view: fires again.
	lock.unlock();
	alarm.arm(0ms);
	lock.lock();
	ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired > 1; }));
	EXPECT_EQ(fired, 2);
}

TEST(QuietAlarm, DestroyedWhileArmedNeverFires)
{
	int fired = 0;
	{
		QuietAlarm alarm("test alarm", [&] { ++fired; });
		alarm.arm(10min);
	}
	EXPECT_EQ(fired, 0);
}

} // namespace
