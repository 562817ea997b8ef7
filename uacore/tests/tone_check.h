// Tones in 16-bit mono audio for the tests that check a call's sound: a sine
// to play, and a Goertzel filter that says in how many 100 ms windows of a
// recording a frequency is heard.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace tonecheck {

// The power (see power()) above which a window carries a frequency: a sine
// of about -34 dBFS.
inline constexpr double kHeard = 1e-4;

// Sample `i` of a sine of `frequency` Hz at `rate` samples a second.
inline std::int16_t sine(double frequency, int rate, std::size_t i, double amplitude = 9000)
{
	return static_cast<std::int16_t>(
		amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
}

// Goertzel power of `frequency` in `n` samples at `rate`: about 0.25 for a
// full-scale sine of that frequency, near 0 for silence or other tones.
inline double power(const std::int16_t *x, std::size_t n, double frequency, int rate)
{
	if (n == 0)
		return 0;
	const double coeff = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
	double s1 = 0, s2 = 0;
	for (std::size_t i = 0; i < n; ++i) {
		const double s = x[i] / 32768.0 + coeff * s1 - s2;
		s2 = s1;
		s1 = s;
	}
	return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(n) * static_cast<double>(n));
}

// How many whole 100 ms windows from sample `from` to `to` (the end when 0)
// carry the frequency.
inline int toneWindows(
	const std::vector<std::int16_t> &s, int rate, double frequency, std::size_t from = 0, std::size_t to = 0)
{
	if (to == 0 || to > s.size())
		to = s.size();
	const std::size_t n = static_cast<std::size_t>(rate) / 10;
	int windows = 0;
	for (std::size_t at = from; n > 0 && at + n <= to; at += n)
		windows += power(s.data() + at, n, frequency, rate) > kHeard;
	return windows;
}

// Whether a second of recording carries `expected` in at least 8 of its 10
// windows and `other` in none: the far side's tone, not silence and not the
// near side's own tone looped back.
inline bool hearsOnly(const std::vector<std::int16_t> &second, int rate, double expected, double other)
{
	return second.size() >= static_cast<std::size_t>(rate) && toneWindows(second, rate, expected) >= 8 &&
	       toneWindows(second, rate, other) == 0;
}

// What hearsOnly() saw, for failure messages.
inline std::string describe(const std::vector<std::int16_t> &second, int rate, double expected, double other)
{
	if (second.size() < static_cast<std::size_t>(rate))
		return "less than a second recorded";
	int peak = 0;
	for (std::int16_t v : second)
		peak = std::max(peak, std::abs(static_cast<int>(v)));
	return "peak " + std::to_string(peak) + ", " + std::to_string(static_cast<int>(expected)) + " Hz in " +
	       std::to_string(toneWindows(second, rate, expected)) + " and " + std::to_string(static_cast<int>(other)) +
	       " Hz in " + std::to_string(toneWindows(second, rate, other)) + " of the last second's 10 windows";
}

} // namespace tonecheck
