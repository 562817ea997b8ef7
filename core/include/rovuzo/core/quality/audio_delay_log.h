// One compact text-log line about a call's audio delay and loss at most once a
// minute of sample time, and a final line when the audio session ends.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <rovuzo/core/quality/audio_metrics_accumulator.h>
#include <rovuzo/core/quality/audio_quality_source_snapshot.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>

namespace rovuzo {

// Folds the audio-quality samples of one audio session of one call; a value
// without side effects. The owner keeps one per engine call id, starts a new
// one when the session generation changes and drops it after the final sample.
class AudioDelayLogAccumulator {
public:
	static constexpr std::uint64_t intervalNanoseconds = 60'000'000'000ull;

	// Running figures of one metric; the sum wraps instead of failing.
	struct Stat {
		std::int64_t count = 0;
		std::int64_t sum = 0;
		std::int64_t maximum = std::numeric_limits<std::int64_t>::min();

		void record(std::int64_t value);
		bool operator==(const Stat &) const = default;
	};

	AudioDelayLogAccumulator(int engineCallId, std::uint64_t audioSessionGeneration)
	    : engineCallId_(engineCallId), audioSessionGeneration_(audioSessionGeneration)
	{
	}

	// Takes one sample in; returns the line for the text log, if one is due.
	std::optional<std::string> ingest(const AudioQualitySourceSnapshot &sample);

	int engineCallId() const { return engineCallId_; }
	std::uint64_t audioSessionGeneration() const { return audioSessionGeneration_; }

private:
	using Stats = std::map<AudioAggregateMetric, Stat>;

	std::string line(
		const Stats &stats, std::uint64_t now, bool final, const AudioQualityCounterSnapshot &counters) const;

	int engineCallId_;
	std::uint64_t audioSessionGeneration_;
	std::optional<std::uint64_t> startNanoseconds_;
	std::uint64_t intervalStartNanoseconds_ = 0;
	Stats interval_;
	Stats call_;
	std::int64_t mediaSnapshots_ = 0;
	std::optional<AudioFormatConfiguration> format_;
	std::optional<std::int64_t> farLost_;
};

} // namespace rovuzo
