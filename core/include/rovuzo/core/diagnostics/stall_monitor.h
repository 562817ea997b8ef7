// Detects periods in which the main queue runs no work for more than 250 ms.
//
// A timer on the monitor's own queue fires every 100 ms and keeps one ping
// outstanding on the main queue; when the ping is answered late (more than
// 250 ms) and at least two ticks fell while it was outstanding, the stall's
// length in whole milliseconds is reported on the main queue. One stall,
// however long, gives one report.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rovuzo {

class MainThreadStallMonitor {
public:
	using Report = std::function<void(std::int64_t stallMilliseconds)>;

	static constexpr std::chrono::milliseconds tickInterval{100};
	static constexpr std::chrono::milliseconds tickLeeway{20};
	static constexpr std::chrono::nanoseconds stallThreshold{250'000'000}; // exceeded, not reached
	static constexpr std::int64_t minimumTicks = 2;

	// `main` must outlive the monitor. The queue defaults to a serial queue of
	// its own; tests pass a manual one sharing the main queue's clock.
	explicit MainThreadStallMonitor(
		MainQueue &main, const Clock &clock = Clock::system(), std::shared_ptr<SerialQueue> queue = nullptr);
	// Stops the timer; a ping still outstanding is then ignored.
	~MainThreadStallMonitor();
	MainThreadStallMonitor(const MainThreadStallMonitor &) = delete;
	MainThreadStallMonitor &operator=(const MainThreadStallMonitor &) = delete;

	// Returns at once; installs the timer on the monitor's queue unless one is
	// installed already (a second start keeps the first callback).
	void start(Report report);
	// Waits on the monitor's queue while the timer is cancelled. A ping already
	// sent is still judged, so one more report may follow. Not to be called
	// from the monitor's queue.
	void stop();

private:
	struct State;

	MainQueue &main_;
	const Clock &clock_;
	std::shared_ptr<State> state_;
	// Last, so that its thread ends before the state goes away.
	std::shared_ptr<SerialQueue> queue_;
};

} // namespace rovuzo
