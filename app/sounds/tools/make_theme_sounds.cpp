// Writes the program's theme sounds into a folder as 48000 Hz mono 16-bit WAV
// files. Every sound is synthesised here: sine tones with short ramps, and
// decaying partials for the chimes.
//
//   make_theme_sounds <folder>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000;

struct Tone {
	double start;    // s
	double duration; // s
	std::vector<double> frequencies;
	double level; // peak, full scale 1
	double decay; // 1/s; 0: steady with 10 ms ramps
};

std::vector<double> render(double seconds, const std::vector<Tone> &tones)
{
	std::vector<double> out(static_cast<std::size_t>(seconds * kRate), 0.0);
	const double twoPi = 2 * std::numbers::pi;
	for (const auto &tone : tones) {
		const auto first = static_cast<std::size_t>(tone.start * kRate);
		const auto count = static_cast<std::size_t>(tone.duration * kRate);
		const double ramp = 0.01 * kRate;
		for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
			const double t = i / kRate;
			double envelope = std::min({1.0, i / ramp, static_cast<double>(count - i) / ramp});
			if (tone.decay > 0)
				envelope *= std::exp(-tone.decay * t);
			double v = 0;
			for (double f : tone.frequencies)
				v += std::sin(twoPi * f * t);
			out[first + i] += v / tone.frequencies.size() * tone.level * envelope;
		}
	}
	return out;
}

bool write(const std::filesystem::path &file, const std::vector<double> &samples)
{
	SF_INFO info{};
	info.samplerate = static_cast<int>(kRate);
	info.channels = 1;
	info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
	SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
	if (!f) {
		std::fprintf(stderr, "make_theme_sounds: %s: %s\n", file.c_str(), sf_strerror(nullptr));
		return false;
	}
	const bool ok = sf_write_double(f, samples.data(), static_cast<sf_count_t>(samples.size())) ==
			static_cast<sf_count_t>(samples.size());
	sf_close(f);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: make_theme_sounds <folder>\n");
		return 2;
	}
	const std::filesystem::path dir = argv[1];
	std::error_code ec;
	std::filesystem::create_directories(dir, ec);
	// A three-note chime twice, then a pause: 4 s.
	std::vector<Tone> ring;
	for (double at : {0.0, 0.6})
		for (int n = 0; n < 3; ++n)
			ring.push_back(
				{at + n * 0.15, 1.2, {std::vector<double>{1046.5, 1318.5, 1568.0}[n]}, 0.4, 3.0});
	const struct {
		const char *stem;
		double seconds;
		std::vector<Tone> tones;
	} sounds[] = {
		{"outgoing_start", 0.3, {{0.0, 0.12, {660}, 0.3, 0}, {0.15, 0.12, {880}, 0.3, 0}}},
		// 440 Hz with 480 Hz, 2 s on and 4 s off.
		{"ringback", 6.0, {{0.0, 2.0, {440, 480}, 0.3, 0}}},
		{"call_connected", 0.3, {{0.0, 0.1, {880}, 0.3, 0}, {0.13, 0.12, {1320}, 0.3, 0}}},
		{"call_ended", 0.3, {{0.0, 0.1, {660}, 0.3, 0}, {0.13, 0.12, {440}, 0.3, 0}}},
		{"incoming_ringtone", 4.0, ring},
		{"call_waiting", 0.4, {{0.0, 0.3, {440}, 0.3, 0}}},
		{"dtmf", 0.08, {{0.0, 0.06, {1000}, 0.2, 0}}},
	};
	for (const auto &s : sounds)
		if (!write(dir / (std::string(s.stem) + ".wav"), render(s.seconds, s.tones)))
			return 1;
	return 0;
}
