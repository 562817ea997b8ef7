// Named kinds of trouble in a call's audio pipeline, with how often they
// happened, and their derivation from counter deltas.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// Raw value = case name, matched exactly.
enum class AudioQualityAnomalyKind {
	localReceiveLoss,
	peerReportedTransmitLoss,
	jitterBufferOverflow,
	captureBufferUnderrun,
	transmitBufferUnderrun,
	playoutBufferUnderrun,
	captureCallbackGap,
	renderCallbackGap,
	converterError,
	concealmentError,
	traceEventsDropped,
};

#define ROVUZO_ANOMALY_CASE(name)                                                                                      \
	{                                                                                                              \
		AudioQualityAnomalyKind::name, #name                                                                   \
	}
inline constexpr EnumCase<AudioQualityAnomalyKind> kAudioQualityAnomalyKindCases[] = {
	ROVUZO_ANOMALY_CASE(localReceiveLoss),
	ROVUZO_ANOMALY_CASE(peerReportedTransmitLoss),
	ROVUZO_ANOMALY_CASE(jitterBufferOverflow),
	ROVUZO_ANOMALY_CASE(captureBufferUnderrun),
	ROVUZO_ANOMALY_CASE(transmitBufferUnderrun),
	ROVUZO_ANOMALY_CASE(playoutBufferUnderrun),
	ROVUZO_ANOMALY_CASE(captureCallbackGap),
	ROVUZO_ANOMALY_CASE(renderCallbackGap),
	ROVUZO_ANOMALY_CASE(converterError),
	ROVUZO_ANOMALY_CASE(concealmentError),
	ROVUZO_ANOMALY_CASE(traceEventsDropped),
};
#undef ROVUZO_ANOMALY_CASE
inline constexpr EnumTable<AudioQualityAnomalyKind> kAudioQualityAnomalyKinds{kAudioQualityAnomalyKindCases};

struct AudioQualityAnomaly {
	AudioQualityAnomalyKind kind;
	std::uint64_t occurrenceCount;
	std::optional<std::int64_t> observedValue; // a measurement compared with `threshold`
	std::optional<std::int64_t> threshold;

	bool operator==(const AudioQualityAnomaly &) const = default;

	// "kind" and "occurrenceCount" always written and required; the other two
	// written when present, missing or null read as absent. Unknown keys are
	// ignored; anything else malformed throws JsonDecodeError.
	Json toJson() const;
	static AudioQualityAnomaly fromJson(const Json &j);

	// One anomaly per non-zero trouble counter of `delta`, in a fixed order:
	// receive loss, jitter-buffer overflow, transmit underrun, playout underrun,
	// bridge capture underrun, bridge render underrun (a second playout
	// underrun), capture and render deadline misses, converter errors (capture
	// and render summed, saturating), concealment errors, dropped trace events.
	// After a reset the counts are the full current values the delta holds.
	static std::vector<AudioQualityAnomaly> fromDelta(const AudioQualityCounterDelta &delta);
};

} // namespace rovuzo
