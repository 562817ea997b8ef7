// Injectable clocks. Intervals, windows and time-outs are measured on the
// monotonic clock; wall time is only for timestamps people read and records on disk.
#pragma once

#include <chrono>
#include <mutex>

namespace rovuzo {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
	virtual ~Clock() = default;
	virtual WallTime wallNow() const = 0;
	virtual MonoTime monotonicNow() const = 0;

	// The process clock (never destroyed).
	static Clock &system();
};

class SystemClock final : public Clock {
public:
	WallTime wallNow() const override { return std::chrono::system_clock::now(); }
	MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told; wall and monotonic time move independently,
// so tests can step the wall clock without touching intervals.
class ManualClock final : public Clock {
public:
	ManualClock();
	WallTime wallNow() const override;
	MonoTime monotonicNow() const override;

	void advance(std::chrono::nanoseconds d); // moves both clocks
	void setWall(WallTime t);                 // steps the wall clock only

private:
	mutable std::mutex mutex_;
	WallTime wall_;
	MonoTime mono_;
};

} // namespace rovuzo
