/*
 * Supplies the shared system clock and a manual clock that moves only when told to, with a mutex
 * guarding its two times.
 */
#include <rovuzo/core/support/clock.h>

namespace rovuzo {

Clock &Clock::system()
{
	// Never deleted, so code running during program exit can still use it.
	static SystemClock *clock = new SystemClock();
	return *clock;
}

ManualClock::ManualClock() : wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}), mono_(std::chrono::hours{1})
{
}

WallTime ManualClock::wallNow() const
{
	std::lock_guard lock(mutex_);
	return wall_;
}

MonoTime ManualClock::monotonicNow() const
{
	std::lock_guard lock(mutex_);
	return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds d)
{
	std::lock_guard lock(mutex_);
	wall_ += std::chrono::duration_cast<WallTime::duration>(d);
	mono_ += d;
}

// Leaves monotonic time alone, as when a user resets the clock.
void ManualClock::setWall(WallTime t)
{
	std::lock_guard lock(mutex_);
	wall_ = t;
}

} // namespace rovuzo
