/*
 * Spaces out counter-delta journal entries by the policy's interval within an audio session, while
 * events of other kinds pass; the gate carries the session generation and the last accepted time
 * between calls.
 */
#include <rovuzo/core/quality/audio_counter_delta_gate.h>

#include <algorithm>
#include <limits>

namespace rovuzo {

AudioQualityCounterDeltaJournalPolicy AudioQualityCounterDeltaJournalPolicy::configured(
	bool samplingEnabled, bool includesPeriodicEntries, std::int64_t intervalSeconds)
{
	if (samplingEnabled && includesPeriodicEntries)
		return periodic(std::max<std::int64_t>(intervalSeconds, 1));
	return suppressed();
}

bool AudioQualityCounterDeltaJournalGate::shouldPersist(AudioQualityEventKind eventKind,
	std::uint64_t audioSessionGeneration, std::uint64_t monotonicNanoseconds, bool isFinalSnapshot,
	const AudioQualityCounterDeltaJournalPolicy &policy)
{
	// Runs before the kind check, so an event of any kind from a new session clears the old
	// spacing.
	if (audioSessionGeneration_ != audioSessionGeneration) {
		audioSessionGeneration_ = audioSessionGeneration;
		lastPersistedMonotonicNanoseconds_.reset();
	}
	if (eventKind != AudioQualityEventKind::counterDelta)
		return true;

	const std::optional<std::int64_t> interval = policy.intervalSeconds();
	if (!interval) {
		lastPersistedMonotonicNanoseconds_.reset();
		return false;
	}

	// A final snapshot bypasses both the clock check and the spacing, but not a suppressed policy.
	if (lastPersistedMonotonicNanoseconds_ && !isFinalSnapshot) {
		const std::uint64_t last = *lastPersistedMonotonicNanoseconds_;
		if (monotonicNanoseconds < last)
			return false; // the clock went back
		constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
		constexpr std::uint64_t second = 1'000'000'000;
		const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(*interval, 1));
		// Saturates because above 18446744073 seconds the product would wrap.
		const std::uint64_t threshold = seconds > max / second ? max : seconds * second;
		if (monotonicNanoseconds - last < threshold)
			return false;
	}
	lastPersistedMonotonicNanoseconds_ = monotonicNanoseconds;
	return true;
}

} // namespace rovuzo
