// Rate limit for journalling counter-delta events of a call's audio sessions.
#pragma once

#include <cstdint>
#include <optional>

#include <rovuzo/core/quality/audio_quality_event.h>

namespace rovuzo {

// Never, or at most once per interval.
class AudioQualityCounterDeltaJournalPolicy {
public:
	static AudioQualityCounterDeltaJournalPolicy periodic(std::int64_t intervalSeconds)
	{
		return AudioQualityCounterDeltaJournalPolicy(false, intervalSeconds);
	}
	static AudioQualityCounterDeltaJournalPolicy suppressed()
	{
		return AudioQualityCounterDeltaJournalPolicy(true, 0);
	}

	// `periodic` with the interval raised to at least 1 s when sampling is on
	// and periodic entries are wanted, else `suppressed`.
	static AudioQualityCounterDeltaJournalPolicy configured(
		bool samplingEnabled, bool includesPeriodicEntries, std::int64_t intervalSeconds);

	bool isSuppressed() const { return suppressed_; }
	// The interval as given; absent for `suppressed`.
	std::optional<std::int64_t> intervalSeconds() const
	{
		return suppressed_ ? std::nullopt : std::optional(intervalSeconds_);
	}

	friend bool operator==(
		const AudioQualityCounterDeltaJournalPolicy &a, const AudioQualityCounterDeltaJournalPolicy &b)
	{
		return a.suppressed_ == b.suppressed_ && (a.suppressed_ || a.intervalSeconds_ == b.intervalSeconds_);
	}

private:
	AudioQualityCounterDeltaJournalPolicy(bool suppressed, std::int64_t interval)
	    : suppressed_(suppressed), intervalSeconds_(interval)
	{
	}

	bool suppressed_;
	std::int64_t intervalSeconds_;
};

// One per call. Lets every event but counter deltas through; of those, under
// `periodic`, the first of each audio session, the one of the session's final
// sample and then at most one per interval of the caller's monotonic time.
class AudioQualityCounterDeltaJournalGate {
public:
	AudioQualityCounterDeltaJournalGate() = default;

	// True when the event is to be journalled; updates the gate.
	bool shouldPersist(AudioQualityEventKind eventKind, std::uint64_t audioSessionGeneration,
		std::uint64_t monotonicNanoseconds, bool isFinalSnapshot,
		const AudioQualityCounterDeltaJournalPolicy &policy);

	bool operator==(const AudioQualityCounterDeltaJournalGate &) const = default;

private:
	std::optional<std::uint64_t> audioSessionGeneration_;
	std::optional<std::uint64_t> lastPersistedMonotonicNanoseconds_;
};

} // namespace rovuzo
