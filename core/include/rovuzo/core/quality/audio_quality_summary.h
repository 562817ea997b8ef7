// The end-of-session account of a call's audio: route state, formats and,
// layer by layer, every counter and aggregate of the audio path.
#pragma once

#include <cstdint>
#include <optional>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/quality/audio_layer_metrics.h>
#include <rovuzo/core/quality/audio_metrics_accumulator.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// What a summary reads from the final engine sample of an audio session; the
// names are those of the sample.
struct AudioQualitySummarySample {
	std::uint64_t monotonicNanoseconds = 0;
	AudioBackend backend = AudioBackend::unknown;
	std::optional<bool> routeReady;
	std::optional<bool> duplex;
	std::optional<AudioRouteLifecycle> routeLifecycle;
	std::optional<AudioRouteFailure> routeFailure;
	std::optional<AudioFormatConfiguration> format;
	AudioQualityCounterSnapshot counters;
	bool hasBridgeBufferStatistics = false;
	bool hasRenderLimiterStatistics = false;
	bool hasReceiverBufferStatistics = false;
	bool hasConcealmentStatistics = false;
	bool hasCodecFECSuccessStatistics = false;
	bool hasSeparatedSilenceStatistics = false;
	std::optional<std::uint32_t> jitterBufferMinimumDelayMilliseconds;
	std::optional<std::uint32_t> jitterBufferMaximumDelayMilliseconds;
	std::optional<std::uint32_t> jitterBufferMaximumPackets;
	std::optional<std::uint64_t> remoteReportedPacketsReceived;
	std::optional<std::int64_t> remoteReportedCumulativePacketsLost;
	std::uint64_t apmStatisticsSamples = 0;

	bool operator==(const AudioQualitySummarySample &) const = default;
};

struct AudioQualitySummary {
	static constexpr std::int64_t currentSchemaVersion = 8;

	std::int64_t schemaVersion;
	std::optional<std::uint64_t> durationNanoseconds;
	std::optional<AudioBackend> backend;
	std::optional<bool> routeReady;
	std::optional<bool> duplex;
	std::optional<AudioRouteLifecycle> routeLifecycle;
	std::optional<AudioRouteFailure> routeFailure;
	std::optional<AudioRouteLifecycleCounterSnapshot> routeLifecycleCounters;
	std::optional<AudioRouteIdentity> route;
	std::optional<AudioFormatConfiguration> format;
	AudioLocalReceiveFromRemoteMetrics localReceiveFromRemote;
	AudioRemoteReportOfLocalTransmitMetrics remoteReportOfLocalTransmit;
	AudioLocalTransmitToRemoteMetrics localTransmitToRemote;
	AudioLocalPlayoutMetrics localPlayout;
	std::optional<AudioBridgeBufferMetrics> bridgeBuffers;
	std::optional<AudioRenderLimiterMetrics> renderLimiter;
	std::optional<AudioReceiverBufferMetrics> receiverBuffers;
	std::optional<AudioConcealmentMetrics> concealment;
	AudioJitterBufferMetrics jitterBuffer;
	AudioHALStreamMetrics halCapture;
	AudioHALStreamMetrics halRender;
	AudioConverterMetrics captureConverter;
	AudioConverterMetrics renderConverter;
	std::optional<AudioEchoCancellationMetrics> echoCancellation;
	std::optional<AudioPipelineTimingMetrics> pipelineTiming;
	std::uint64_t droppedDiagnosticTraceEvents;

	bool operator==(const AudioQualitySummary &) const = default;

	// The summary of a session from its final sample, the route in use at that
	// sample, the session's aggregates and the monotonic time of its first
	// accepted sample. Never fails.
	static AudioQualitySummary build(const AudioQualitySummarySample &finalSample, const AudioRouteIdentity &route,
		const AudioMetricsAggregateSnapshot &aggregates, std::optional<std::uint64_t> startedAtNanoseconds);

	// Keys are the field names; absent optionals are left out. Reading needs
	// every required key, reads a missing or null optional as absent, ignores
	// unknown keys and accepts any integer "schemaVersion". Enumerations must
	// match a raw value exactly. Failures throw JsonDecodeError.
	Json toJson() const;
	static AudioQualitySummary fromJson(const Json &j);
};

} // namespace rovuzo
