// Test signals and their comparison: a logarithmic sine sweep, a
// speech-like pulse train through two formants, and the delay-aligned
// normalised correlation of a decoded signal against its source.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace signals {
constexpr double PI = 3.14159265358979323846;
}

// Logarithmic sweep 100 Hz .. 0.4 x rate over the given seconds.
inline std::vector<int16_t> sweep(uint32_t rate, double seconds)
{
	const size_t n = (size_t)(rate * seconds);
	std::vector<int16_t> v(n);
	const double f0 = 100, f1 = 0.4 * rate;
	double phase = 0;
	for (size_t i = 0; i < n; ++i) {
		const double f = f0 * std::pow(f1 / f0, (double)i / (double)n);
		phase += 2 * signals::PI * f / rate;
		v[i] = (int16_t)(12000 * std::sin(phase));
	}
	return v;
}

// Speech-like: a 120 Hz glottal pulse train through two formant
// resonators, with syllable-rate amplitude modulation.
inline std::vector<int16_t> speechlike(uint32_t rate, double seconds)
{
	const size_t n = (size_t)(rate * seconds);
	std::vector<int16_t> v(n);
	auto reson = [rate](double f, double bw) {
		const double r = std::exp(-signals::PI * bw / rate);
		return std::pair<double, double>{2 * r * std::cos(2 * signals::PI * f / rate), -r * r};
	};
	const auto [a1, b1] = reson(700, 90);
	const auto [a2, b2] = reson(1200, 110);
	double y1 = 0, y1p = 0, y2 = 0, y2p = 0;
	const size_t period = rate / 120;
	for (size_t i = 0; i < n; ++i) {
		const double x = (i % period == 0) ? 1.0 : 0.0;
		const double o1 = x + a1 * y1 + b1 * y1p;
		y1p = y1;
		y1 = o1;
		const double o2 = o1 + a2 * y2 + b2 * y2p;
		y2p = y2;
		y2 = o2;
		const double env = 0.55 + 0.45 * std::sin(2 * signals::PI * 4.0 * (double)i / rate);
		v[i] = (int16_t)std::clamp(o2 * 900 * env, -30000.0, 30000.0);
	}
	return v;
}

// Best normalised correlation of out against ref over delays 0..maxd.
inline double aligned_correlation(
	const std::vector<int16_t> &ref, const std::vector<int16_t> &out, size_t maxd, size_t *delay = nullptr)
{
	double best = -1;
	const size_t skip = ref.size() / 10; // codec start-up
	for (size_t d = 0; d <= maxd; ++d) {
		double xy = 0, xx = 0, yy = 0;
		for (size_t i = skip; i + d < out.size() && i < ref.size(); ++i) {
			xy += (double)ref[i] * out[i + d];
			xx += (double)ref[i] * ref[i];
			yy += (double)out[i + d] * out[i + d];
		}
		const double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
		if (c > best) {
			best = c;
			if (delay)
				*delay = d;
		}
	}
	return best;
}
