// Records a PulseAudio sink's monitor source and answers what was heard on
// it: the Goertzel power of a frequency lately, its on and off runs since a
// position (48 samples a ms), and when the chunk holding a sample arrived.
// Moments are taken from arrivals: a position in the recording is no clock,
// since the server may hand over a stretch again after a rewind.
#pragma once

#include "sound_fakes.h"

#include <rovuzo/platform/audio_stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo::test {

class MonitorRecorder {
public:
	static constexpr double kHeard = 1e-4;
	static constexpr std::size_t kPerMs = 48;

	MonitorRecorder(platform::AudioStreamBackend &backend, const std::string &sink)
	{
		platform::StreamCallbacks cb;
		cb.capture = [this](const std::int16_t *in, std::uint32_t n) {
			std::lock_guard lock(mutex_);
			arrivals_.push_back({samples_.size(), std::chrono::steady_clock::now()});
			samples_.insert(samples_.end(), in, in + n);
		};
		rc = backend.open(platform::StreamDirection::record, sink + ".monitor", {48000, 1}, 480, cb, &stream_);
	}
	// Samples recorded so far.
	std::size_t position()
	{
		std::lock_guard lock(mutex_);
		return samples_.size();
	}
	// Goertzel power of the frequency over the last `window` of audio.
	double recent(double frequency, std::chrono::milliseconds window = std::chrono::milliseconds(200))
	{
		std::lock_guard lock(mutex_);
		const std::size_t n = static_cast<std::size_t>(window.count()) * kPerMs;
		if (samples_.size() < n)
			return 0;
		return goertzel(samples_.data() + samples_.size() - n, n, frequency);
	}
	// Waits until the frequency is (or is no longer) heard; false on time-out.
	bool waitFor(double frequency, bool heard, std::chrono::milliseconds timeout,
		std::chrono::milliseconds window = std::chrono::milliseconds(200))
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < deadline) {
			if ((recent(frequency, window) > kHeard) == heard)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
	// Whether the frequency was heard in each `hop` of audio from `from` on
	// (whole hops only). Each hop is weighed with a Hann window, so a tone
	// a few hundred hertz away does not leak into a short hop.
	std::vector<bool> activity(double frequency, std::size_t from, std::chrono::milliseconds hop)
	{
		std::lock_guard lock(mutex_);
		const std::size_t n = static_cast<std::size_t>(hop.count()) * kPerMs;
		std::vector<bool> out;
		std::vector<std::int16_t> weighed(n);
		for (std::size_t at = from; n && at + n <= samples_.size(); at += n) {
			for (std::size_t i = 0; i < n; ++i)
				weighed[i] = static_cast<std::int16_t>(
					samples_[at + i] * 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (n - 1))));
			// The window halves a steady tone's amplitude.
			out.push_back(goertzel(weighed.data(), n, frequency) * 4 > kHeard);
		}
		return out;
	}
	// When the chunk holding sample `index` arrived (the sound server hands
	// the monitor over in chunks; a chunk arrives after it was played).
	std::optional<std::chrono::steady_clock::time_point> arrivalOf(std::size_t index)
	{
		std::lock_guard lock(mutex_);
		auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), index,
			[](std::size_t i, const Arrival &a) { return i < a.first; });
		if (it == arrivals_.begin() || index >= samples_.size())
			return std::nullopt;
		return std::prev(it)->second;
	}

	int rc = -1;

private:
	std::mutex mutex_;
	std::vector<std::int16_t> samples_;
	// The first sample of each chunk, and when the chunk arrived.
	using Arrival = std::pair<std::size_t, std::chrono::steady_clock::time_point>;
	std::vector<Arrival> arrivals_;
	std::unique_ptr<platform::AudioStream> stream_;
};

// One stretch of equal values in an activity list: where it starts (in
// hops), how many hops it lasts and how many of them were heard (fewer
// than its length where dropouts were joined into it).
struct Run {
	bool heard = false;
	std::size_t start = 0;
	std::size_t length = 0;
	std::size_t sound = 0;
};

// A silence of fewer than `bridge` hops between two heard stretches is
// taken as a dropout of the sound server on a loaded machine, not as a
// pause: the three make one heard stretch. A dropout delays the rest of the
// tone, so the tone's own length is the stretch's heard hops.
inline std::vector<Run> runsOf(const std::vector<bool> &activity, std::size_t bridge = 0)
{
	std::vector<Run> runs;
	for (std::size_t i = 0; i < activity.size(); ++i) {
		if (runs.empty() || runs.back().heard != activity[i]) {
			if (activity[i] && runs.size() >= 2 && !runs.back().heard && runs.back().length < bridge) {
				// Heard again after a short dropout.
				const std::size_t gap = runs.back().length;
				runs.pop_back();
				runs.back().length += gap;
			} else {
				runs.push_back({activity[i], i, 0});
			}
		}
		++runs.back().length;
		if (activity[i])
			++runs.back().sound;
	}
	return runs;
}

} // namespace rovuzo::test
