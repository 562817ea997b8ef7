#pragma once

// The stack's clock in a stateful fuzz target: the raw monotonic clock the
// timers read belongs to the target (its binary links with
// --wrap=clock_gettime) and moves only when a step says so. Other clocks
// stay real; libFuzzer's own time-outs use them. Include this in the
// target's one source file.
#include <base/tmr.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace fuzz {

// Microseconds on the faked clock.
inline uint64_t fake_usec = 1000000000ull;

// Moves the clock by ms. The timers due on the way run one expiry at a
// time: poll() runs after each step to the next expiry and once at the end.
template <class Poll>
void advance_clock(uint64_t ms, Poll poll)
{
	struct tmrl *tl = base_tmrl_get();
	uint64_t left = ms;
	for (int i = 0; i < 4000; ++i) {
		const uint64_t next = tmr_next_timeout(tl);
		if (!next || next > left)
			break;
		fake_usec += next * 1000u;
		left -= next;
		poll();
	}
	fake_usec += left * 1000u;
	poll();
}

// The input, a byte at a time; 0 once it is used up.
struct Reader {
	const uint8_t *p;
	size_t n;
	bool more() const { return n > 0; }
	uint8_t u8()
	{
		if (!n)
			return 0;
		--n;
		return *p++;
	}
	// The next n bytes, or as many as are left.
	[[gnu::always_inline]] std::string bytes(size_t n)
	{
		std::string s;
		for (size_t i = 0; i < n && more(); ++i)
			s.push_back(static_cast<char>(u8()));
		return s;
	}
};

} // namespace fuzz

extern "C" int __real_clock_gettime(clockid_t id, struct timespec *ts);
extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec *ts)
{
	if (id != CLOCK_MONOTONIC_RAW)
		return __real_clock_gettime(id, ts);
	ts->tv_sec = static_cast<time_t>(fuzz::fake_usec / 1000000u);
	ts->tv_nsec = static_cast<long>(fuzz::fake_usec % 1000000u) * 1000;
	return 0;
}
