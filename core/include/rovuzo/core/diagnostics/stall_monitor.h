// Detects periods in which the main queue runs no work for more than 250 ms.
//
// The monitor checks only while the main thread has work: the event loop
// calls mainBusy() when it starts running work and mainIdle() when it is
// about to wait. Once the main thread has been busy for `busyGrace` without
// waiting, an alarm wakes the monitor, which then keeps one ping outstanding
// on the main queue and ticks every 100 ms; when a ping is answered late
// (more than 250 ms) and at least two ticks fell while it was outstanding,
// the stall's length in whole milliseconds is reported on the main queue.
// One stall, however long, gives one report. The first tick that finds no
// ping outstanding and the main thread idle stops the ticks, so an idle
// program has no timer armed and the monitor never wakes.
#pragma once

#include <rovuzo/core/support/alarm.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rovuzo {

class MainThreadStallMonitor {
public:
	using Report = std::function<void(std::int64_t stallMilliseconds)>;
	// Makes the alarm that wakes the monitor; `fire` may run on any thread.
	using AlarmFactory = std::function<std::unique_ptr<Alarm>(Work fire)>;

	static constexpr std::chrono::milliseconds tickInterval{100};
	static constexpr std::chrono::milliseconds tickLeeway{20};
	static constexpr std::chrono::nanoseconds stallThreshold{250'000'000}; // exceeded, not reached
	static constexpr std::int64_t minimumTicks = 2;
	// Busy this long without waiting before the checks start.
	static constexpr std::chrono::milliseconds busyGrace{50};

	// `main` must outlive the monitor. The queue defaults to a serial queue of
	// its own and the alarm to a QuietAlarm; tests pass a manual queue sharing
	// the main queue's clock, and without an alarm factory the alarm is then a
	// QueueAlarm on that queue.
	explicit MainThreadStallMonitor(MainQueue &main, const Clock &clock = Clock::system(),
		std::shared_ptr<SerialQueue> queue = nullptr, AlarmFactory alarm = nullptr);
	// Stops the checks; a ping still outstanding is then ignored.
	~MainThreadStallMonitor();
	MainThreadStallMonitor(const MainThreadStallMonitor &) = delete;
	MainThreadStallMonitor &operator=(const MainThreadStallMonitor &) = delete;

	// Returns at once; from then on busy periods are checked. A second start
	// keeps the first callback.
	void start(Report report);
	// Waits on the monitor's queue while the checks end. A ping already sent
	// is still judged, so one more report may follow. Not to be called from
	// the monitor's queue.
	void stop();

	// Main thread only. Cheap when nothing changes: mainBusy() while busy and
	// mainIdle() while idle only read a flag.
	void mainBusy();
	void mainIdle();

private:
	struct State;
	struct Gate {
		std::atomic<bool> enabled{false};
		std::atomic<bool> busy{false};
	};

	MainQueue &main_;
	const Clock &clock_;
	std::shared_ptr<Gate> gate_;
	std::shared_ptr<State> state_;
	// Last, so that their threads end before the state goes away.
	std::shared_ptr<SerialQueue> queue_;
	std::unique_ptr<Alarm> alarm_;
};

} // namespace rovuzo
