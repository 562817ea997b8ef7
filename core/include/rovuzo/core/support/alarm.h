// One-shot alarms: `fire` runs once the armed delay has passed, unless the
// alarm is disarmed or re-armed first. Re-arming moves the deadline; an
// expiry already under way when disarm() is called may still run `fire`.
//
// QuietAlarm is for code that arms and disarms very often and rarely lets
// the alarm expire (the main thread marking itself busy and idle): arming
// and disarming are one system call each and wake no thread; only an expiry
// wakes the alarm's own thread, which runs `fire` there.
//
// QueueAlarm runs `fire` as delayed work on a serial queue; every arm and
// disarm goes through the queue's timers (and so may wake its thread). It
// is the form for tests on manual queues.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rovuzo {

class Alarm {
public:
	virtual ~Alarm() = default;
	// Any thread: `fire` runs once `delay` from now (at once for 0 or less).
	virtual void arm(std::chrono::nanoseconds delay) = 0;
	// Any thread: no expiry is pending afterwards.
	virtual void disarm() = 0;
};

// A timerfd on the monotonic clock, read by a thread named `threadName`
// (shortened to 15 characters). Throws std::system_error when the timer,
// its stop signal or the thread cannot be made. Destruction stops and joins
// the thread; `fire` does not run after it.
class QuietAlarm final : public Alarm {
public:
	QuietAlarm(std::string threadName, Work fire);
	~QuietAlarm() override;
	QuietAlarm(const QuietAlarm &) = delete;
	QuietAlarm &operator=(const QuietAlarm &) = delete;

	void arm(std::chrono::nanoseconds delay) override;
	void disarm() override;

private:
	void run(const std::string &threadName);

	int timer_ = -1;
	int stop_ = -1;
	Work fire_;
	std::thread thread_;
};

// Delayed work on `queue`; `fire` runs there.
class QueueAlarm final : public Alarm {
public:
	QueueAlarm(std::shared_ptr<SerialQueue> queue, Work fire);

	void arm(std::chrono::nanoseconds delay) override;
	void disarm() override;

private:
	std::shared_ptr<SerialQueue> queue_;
	std::shared_ptr<Work> fire_;
	std::mutex mutex_;
	Cancellable pending_; // under mutex_
};

} // namespace rovuzo
