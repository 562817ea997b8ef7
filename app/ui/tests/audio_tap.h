// Sound in and out of a program on its own PulseAudio server, for the
// end-to-end tests: a tone played into a sink with pacat (whose monitor a
// remapped source turns into a microphone), and a source recorded with
// pacat into a raw file that is searched with a Goertzel filter.
#pragma once

#include "engine_harness.h"
#include "tone_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace rovuzo::ui {

inline constexpr int kTapRate = 16000;

inline std::vector<std::string> pacatArgs(const char *direction, const std::string &device, const std::string &file)
{
	return {"/usr/bin/pacat", direction, "--raw", "--format=s16le", "--rate=" + std::to_string(kTapRate),
		"--channels=1", "--latency-msec=20", "--device=" + device, file};
}

// Plays a sine into a sink for `seconds` (or until destroyed).
class ToneSource {
public:
	ToneSource(const std::string &dir, const std::string &sink, double frequency, int seconds,
		const std::vector<std::string> &env)
	{
		const std::string file = dir + "/tone-" + sink + ".raw";
		{
			std::ofstream out(file, std::ios::binary);
			const int n = kTapRate * seconds;
			for (int i = 0; i < n; ++i) {
				const std::int16_t s =
					tonecheck::sine(frequency, kTapRate, static_cast<std::size_t>(i));
				out.write(reinterpret_cast<const char *>(&s), sizeof s);
			}
		}
		proc_ = std::make_unique<engine_test::Process>(
			pacatArgs("--playback", sink, file), dir + "/tone-" + sink + ".log", env);
	}

private:
	std::unique_ptr<engine_test::Process> proc_;
};

// Records a source (a sink's ".monitor") until destroyed.
class SourceTap {
public:
	SourceTap(const std::string &dir, const std::string &source, const std::vector<std::string> &env)
	    : file_(dir + "/tap-" + source + ".raw")
	{
		proc_ = std::make_unique<engine_test::Process>(
			pacatArgs("--record", source, file_), dir + "/tap-" + source + ".log", env);
	}
	// Samples recorded so far.
	std::size_t position() const
	{
		struct stat st {};
		return ::stat(file_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) / 2 : 0;
	}
	// How many 100 ms windows from sample `from` to `to` (the end when 0)
	// carry the frequency.
	int toneWindows(double frequency, std::size_t from, std::size_t to = 0) const
	{
		std::ifstream in(file_, std::ios::binary);
		std::vector<std::int16_t> s;
		std::int16_t v;
		while (in.read(reinterpret_cast<char *>(&v), sizeof v))
			s.push_back(v);
		return tonecheck::toneWindows(s, kTapRate, frequency, from, to);
	}

private:
	std::string file_;
	std::unique_ptr<engine_test::Process> proc_;
};

} // namespace rovuzo::ui
