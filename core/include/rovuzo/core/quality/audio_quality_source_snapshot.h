// One immutable audio-quality sample of one call, as the engine adapter builds
// it from the native engine's record. Consumers: the per-call session tracker,
// the periodic delay log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/quality/audio_metrics_accumulator.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>

namespace rovuzo {

struct AudioQualitySourceSnapshot {
	int engineCallId = 0;
	std::uint64_t monotonicNanoseconds = 0; // carried by every event made from the sample
	bool isFinal = false;                   // last sample of the audio session
	std::uint64_t audioSessionGeneration = 0;
	std::uint64_t routeGeneration = 0;
	AudioBackend backend = AudioBackend::unknown;
	AudioDeviceClass captureDeviceClass = AudioDeviceClass::unknown;
	AudioDeviceClass renderDeviceClass = AudioDeviceClass::unknown;
	std::optional<bool> routeReady;
	std::optional<bool> duplex;
	std::optional<AudioRouteLifecycle> routeLifecycle;
	std::optional<AudioRouteFailure> routeFailure;
	std::optional<AudioFormatConfiguration> format;
	// Cumulative since the audio session began.
	AudioQualityCounterSnapshot counters;
	// One value per metric present in the sample.
	std::map<AudioAggregateMetric, std::int64_t> aggregateSamples;
	// A metric's batch takes the place of its single value.
	std::map<AudioAggregateMetric, AudioWeightedIntegerSample> weightedAggregateSamples;
	// True when the engine reported that group of figures in this sample.
	bool hasBridgeBufferStatistics = false;
	bool hasRenderLimiterStatistics = false;
	bool hasReceiverBufferStatistics = false;
	bool hasConcealmentStatistics = false;
	bool hasCodecFECSuccessStatistics = false;
	bool hasSeparatedSilenceStatistics = false;
	// The jitter buffer's configuration.
	std::optional<std::uint32_t> jitterBufferMinimumDelayMilliseconds;
	std::optional<std::uint32_t> jitterBufferMaximumDelayMilliseconds;
	std::optional<std::uint32_t> jitterBufferMaximumPackets;
	std::optional<std::uint64_t> remoteReportedPacketsReceived;
	// As last reported by the far end; absent until a report arrived.
	std::optional<std::int64_t> remoteReportedCumulativePacketsLost;
	// Statistics samples delivered by the echo canceller.
	std::uint64_t apmStatisticsSamples = 0;

	bool operator==(const AudioQualitySourceSnapshot &) const = default;
};

} // namespace rovuzo
