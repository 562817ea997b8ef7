// Per-call, per-audio-session tracking of the engine's audio-quality samples:
// turns the stream of cumulative samples into numbered audio-quality events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/quality/audio_metrics_accumulator.h>
#include <rovuzo/core/quality/audio_quality_anomaly.h>
#include <rovuzo/core/quality/audio_quality_event.h>
#include <rovuzo/core/quality/audio_quality_source_snapshot.h>
#include <rovuzo/core/quality/audio_quality_summary.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/uuid.h>

namespace rovuzo {

// The part of an engine sample that a session summary reads.
AudioQualitySummarySample audioQualitySummarySample(const AudioQualitySourceSnapshot &snapshot);

// A plain value owned by one caller and changed only through `ingest` on that
// caller's thread. It accepts the samples of one engine call id and one audio
// session generation until it has ingested a final sample; then it is closed
// and every later sample gives no event. A sample of another session is
// refused too: the caller starts a new tracker for it.
//
// Route instance ids: on the audio bridge backend one process-wide registry
// (locked) gives every tracker of every call the same id for the same route
// generation; on other backends each tracker keeps its own.
class AudioQualitySessionTracker {
public:
	static constexpr std::uint64_t maxSequence = 18446744073709551615ull;

	AudioQualitySessionTracker(Uuid callUUID, int engineCallId, std::uint64_t audioSessionGeneration);

	// The events of `snapshot` in emission order, possibly none; `timestamp`
	// (the wall-clock arrival time) becomes every event's timestamp.
	std::vector<AudioQualityEvent> ingest(const AudioQualitySourceSnapshot &snapshot, WallTime timestamp);

	const Uuid &callUUID() const { return callUUID_; }
	int engineCallId() const { return engineCallId_; }
	std::uint64_t audioSessionGeneration() const { return audioSessionGeneration_; }

	bool operator==(const AudioQualitySessionTracker &) const = default;

private:
	friend struct AudioQualitySessionTrackerInspector; // tests

	// Once at the largest value every further event keeps it.
	std::uint64_t takeSequence();
	AudioRouteIdentity routeIdentity(const AudioQualitySourceSnapshot &snapshot);
	std::vector<AudioQualityAnomaly> anomalies(const AudioQualityCounterDelta &delta) const;
	AudioQualitySummary summary(
		const AudioQualitySourceSnapshot &finalSnapshot, const AudioRouteIdentity &route) const;

	Uuid callUUID_;
	int engineCallId_;
	std::uint64_t audioSessionGeneration_;
	AudioMetricsAccumulator accumulator_;
	// Route instance ids of backends other than the audio bridge.
	std::map<std::uint64_t, Uuid> routeIdentityByGeneration_;
	std::uint64_t nextSequence_ = 0;
	std::optional<std::uint64_t> startedAtNanoseconds_;
	std::optional<std::uint64_t> lastRouteGeneration_;
	std::optional<AudioBackend> lastBackend_;
	std::optional<bool> lastRouteReady_;
	std::optional<bool> lastDuplex_;
	std::optional<AudioRouteLifecycle> lastRouteLifecycle_;
	std::optional<AudioRouteFailure> lastRouteFailure_;
	std::optional<AudioFormatConfiguration> lastFormat_;
	std::optional<AudioQualitySourceSnapshot> latestSnapshot_;
	bool emittedFinal_ = false;
};

} // namespace rovuzo
