// Per-session accumulation of the integer audio metrics and of the pipeline's
// cumulative counters. Counts and sums saturate instead of wrapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// The thirty aggregated metrics; the raw value is the case name.
enum class AudioAggregateMetric : std::uint8_t {
	// No enumerator has an explicit value, so they run from 0 here to 29 for
	// routeHandoffNanoseconds, matching the thirty slots of AudioMetricsAccumulator::metrics_.
	// Inserting or reordering cases shifts the numbers of those after them, while the raw texts
	// come from the table below and stay as they are.
	localReceiveInterarrivalJitterMicroseconds,
	remoteReportedInterarrivalJitterMicroseconds,
	remoteReportRoundTripTimeMicroseconds,
	remoteReportedFractionLostQ8,
	jitterBufferOccupancyPackets,
	jitterBufferDelayMilliseconds,
	jitterBufferEstimatedJitterMilliseconds,
	transmitPCMBufferDepthBytes,
	playoutPCMBufferDepthBytes,
	playoutPCMBufferMaximumBytes,
	captureCallbackFrames,
	captureCallbackGapNanoseconds,
	renderCallbackFrames,
	renderCallbackGapNanoseconds,
	captureConverterInputFrames,
	captureConverterOutputFrames,
	renderConverterInputFrames,
	renderConverterOutputFrames,
	echoCancellationDelayMilliseconds,
	echoReturnLossMilliDecibels,
	echoReturnLossEnhancementMilliDecibels,
	residualEchoLikelihoodMillionths,
	renderPreLimiterPeakMagnitude,
	renderCallbackExecutionNanoseconds,
	captureCallbackExecutionNanoseconds,
	routeOpenNanoseconds,
	routeStartNanoseconds,
	firstCaptureCallbackNanoseconds,
	firstRenderCallbackNanoseconds,
	routeHandoffNanoseconds,
};

// Sizes the accumulator's array, so it must be raised together with the enumeration; the number is
// written out because C++ offers no direct way to count enumerators.
inline constexpr std::size_t kAudioAggregateMetricCount = 30;

// Builds the enumerator and its text from one token, so the two cannot drift apart:
// routeOpenNanoseconds becomes the pair of AudioAggregateMetric::routeOpenNanoseconds and
// "routeOpenNanoseconds". Renaming an enumerator therefore changes its raw text too, and with it
// the name under which its aggregate is written to JSON.
#define ROVUZO_METRIC_CASE(name)                                                                                       \
	{                                                                                                              \
		AudioAggregateMetric::name, #name                                                                      \
	}
inline constexpr EnumCase<AudioAggregateMetric> kAudioAggregateMetricCases[] = {
	ROVUZO_METRIC_CASE(localReceiveInterarrivalJitterMicroseconds),
	ROVUZO_METRIC_CASE(remoteReportedInterarrivalJitterMicroseconds),
	ROVUZO_METRIC_CASE(remoteReportRoundTripTimeMicroseconds),
	ROVUZO_METRIC_CASE(remoteReportedFractionLostQ8),
	ROVUZO_METRIC_CASE(jitterBufferOccupancyPackets),
	ROVUZO_METRIC_CASE(jitterBufferDelayMilliseconds),
	ROVUZO_METRIC_CASE(jitterBufferEstimatedJitterMilliseconds),
	ROVUZO_METRIC_CASE(transmitPCMBufferDepthBytes),
	ROVUZO_METRIC_CASE(playoutPCMBufferDepthBytes),
	ROVUZO_METRIC_CASE(playoutPCMBufferMaximumBytes),
	ROVUZO_METRIC_CASE(captureCallbackFrames),
	ROVUZO_METRIC_CASE(captureCallbackGapNanoseconds),
	ROVUZO_METRIC_CASE(renderCallbackFrames),
	ROVUZO_METRIC_CASE(renderCallbackGapNanoseconds),
	ROVUZO_METRIC_CASE(captureConverterInputFrames),
	ROVUZO_METRIC_CASE(captureConverterOutputFrames),
	ROVUZO_METRIC_CASE(renderConverterInputFrames),
	ROVUZO_METRIC_CASE(renderConverterOutputFrames),
	ROVUZO_METRIC_CASE(echoCancellationDelayMilliseconds),
	ROVUZO_METRIC_CASE(echoReturnLossMilliDecibels),
	ROVUZO_METRIC_CASE(echoReturnLossEnhancementMilliDecibels),
	ROVUZO_METRIC_CASE(residualEchoLikelihoodMillionths),
	ROVUZO_METRIC_CASE(renderPreLimiterPeakMagnitude),
	ROVUZO_METRIC_CASE(renderCallbackExecutionNanoseconds),
	ROVUZO_METRIC_CASE(captureCallbackExecutionNanoseconds),
	ROVUZO_METRIC_CASE(routeOpenNanoseconds),
	ROVUZO_METRIC_CASE(routeStartNanoseconds),
	ROVUZO_METRIC_CASE(firstCaptureCallbackNanoseconds),
	ROVUZO_METRIC_CASE(firstRenderCallbackNanoseconds),
	ROVUZO_METRIC_CASE(routeHandoffNanoseconds),
};
#undef ROVUZO_METRIC_CASE
inline constexpr EnumTable<AudioAggregateMetric> kAudioAggregateMetrics{kAudioAggregateMetricCases};
// Ties only the table's length to the constant. The enumeration and the fields of
// AudioMetricsAggregateSnapshot are not checked here, so a new metric has to be added to each of
// them by hand.
static_assert(std::size(kAudioAggregateMetricCases) == kAudioAggregateMetricCount);

// A producer's batch of values of one metric.
struct AudioWeightedIntegerSample {
	// Number of values folded into the batch. For the values 20, 40 and 30 a producer would give
	// count 3, sum 90, minimum 20, maximum 40 and last 30.
	std::uint64_t sampleCount;
	std::int64_t sum;
	std::optional<std::int64_t> minimum; // when the producer knows it
	std::optional<std::int64_t> maximum;
	std::optional<std::int64_t> last;
	bool isExact; // false when the producer's figures are saturated or estimated

	bool operator==(const AudioWeightedIntegerSample &) const = default;
};

// Running state of one metric.
class AudioIntegerMetricAccumulator {
public:
	// The largest value of std::int64_t, half the range of the unsigned field that holds the
	// count; a count within this limit converts to a signed integer unchanged.
	static constexpr std::uint64_t maxSampleCount = 9223372036854775807ull; // 2^63 - 1

	void record(std::int64_t value);
	void record(const AudioWeightedIntegerSample &batch);

	// Absent until a batch with a non-zero count was recorded.
	std::optional<AudioIntegerAggregate> aggregate() const;
	std::optional<AudioIntegerAggregate> takeAggregate();
	// Assigning a fresh object restores every member's initialiser, including isExact_ to true and
	// the three optionals to absent, and covers members added later.
	void reset() { *this = AudioIntegerMetricAccumulator(); }

	std::uint64_t sampleCount() const { return sampleCount_; }
	std::int64_t sum() const { return sum_; }
	// Optional so that an unknown minimum stays distinct from a real minimum of 0; the same holds
	// for maximum and last.
	std::optional<std::int64_t> minimum() const { return minimum_; }
	std::optional<std::int64_t> maximum() const { return maximum_; }
	std::optional<std::int64_t> last() const { return last_; }
	bool isExact() const { return isExact_; }

	// Compares all six members, so two states with count 2, sum 8, minimum 3 and maximum 5 still
	// differ when one ended on 3 and the other on 5.
	bool operator==(const AudioIntegerMetricAccumulator &) const = default;

private:
	std::uint64_t sampleCount_ = 0;
	// Signed overflow is undefined behaviour in C++, so saturation has to be decided before an
	// addition is made, not detected from its result.
	std::int64_t sum_ = 0;
	std::optional<std::int64_t> minimum_;
	std::optional<std::int64_t> maximum_;
	std::optional<std::int64_t> last_;
	// Starts true because an empty state has no estimated or saturated figure in it yet.
	bool isExact_ = true;
};

// One optional aggregate per metric, named by the metric's raw value.
struct AudioMetricsAggregateSnapshot {
	// The fields follow the order of the enumeration. An empty optional means there is no
	// aggregate for that metric, which is not the same as an aggregate of zeros.
	std::optional<AudioIntegerAggregate> localReceiveInterarrivalJitterMicroseconds;
	std::optional<AudioIntegerAggregate> remoteReportedInterarrivalJitterMicroseconds;
	std::optional<AudioIntegerAggregate> remoteReportRoundTripTimeMicroseconds;
	std::optional<AudioIntegerAggregate> remoteReportedFractionLostQ8;
	std::optional<AudioIntegerAggregate> jitterBufferOccupancyPackets;
	std::optional<AudioIntegerAggregate> jitterBufferDelayMilliseconds;
	std::optional<AudioIntegerAggregate> jitterBufferEstimatedJitterMilliseconds;
	std::optional<AudioIntegerAggregate> transmitPCMBufferDepthBytes;
	std::optional<AudioIntegerAggregate> playoutPCMBufferDepthBytes;
	std::optional<AudioIntegerAggregate> playoutPCMBufferMaximumBytes;
	std::optional<AudioIntegerAggregate> captureCallbackFrames;
	std::optional<AudioIntegerAggregate> captureCallbackGapNanoseconds;
	std::optional<AudioIntegerAggregate> renderCallbackFrames;
	std::optional<AudioIntegerAggregate> renderCallbackGapNanoseconds;
	std::optional<AudioIntegerAggregate> captureConverterInputFrames;
	std::optional<AudioIntegerAggregate> captureConverterOutputFrames;
	std::optional<AudioIntegerAggregate> renderConverterInputFrames;
	std::optional<AudioIntegerAggregate> renderConverterOutputFrames;
	std::optional<AudioIntegerAggregate> echoCancellationDelayMilliseconds;
	std::optional<AudioIntegerAggregate> echoReturnLossMilliDecibels;
	std::optional<AudioIntegerAggregate> echoReturnLossEnhancementMilliDecibels;
	std::optional<AudioIntegerAggregate> residualEchoLikelihoodMillionths;
	std::optional<AudioIntegerAggregate> renderPreLimiterPeakMagnitude;
	std::optional<AudioIntegerAggregate> renderCallbackExecutionNanoseconds;
	std::optional<AudioIntegerAggregate> captureCallbackExecutionNanoseconds;
	std::optional<AudioIntegerAggregate> routeOpenNanoseconds;
	std::optional<AudioIntegerAggregate> routeStartNanoseconds;
	std::optional<AudioIntegerAggregate> firstCaptureCallbackNanoseconds;
	std::optional<AudioIntegerAggregate> firstRenderCallbackNanoseconds;
	std::optional<AudioIntegerAggregate> routeHandoffNanoseconds;

	bool operator==(const AudioMetricsAggregateSnapshot &) const = default;

	// Returns a reference into this snapshot, so a caller can fill or clear a field by metric; the
	// reference must not outlive the snapshot.
	std::optional<AudioIntegerAggregate> &operator[](AudioAggregateMetric metric);
	// Looking up a metric without data yields an empty optional; unlike a map's operator[], it
	// adds nothing.
	const std::optional<AudioIntegerAggregate> &operator[](AudioAggregateMetric metric) const;

	// One key per present aggregate. On reading every key is optional, unknown
	// keys are ignored and a present value must be a valid aggregate.
	Json toJson() const;
	static AudioMetricsAggregateSnapshot fromJson(const Json &j);
};

// The per-session accumulator: fixed size, no allocation, no failure paths.
class AudioMetricsAccumulator {
public:
	// The value comes first. A scoped enumeration does not convert implicitly to an integer, so
	// swapped arguments fail to compile.
	void record(std::int64_t value, AudioAggregateMetric metric);
	void record(const AudioWeightedIntegerSample &batch, AudioAggregateMetric metric);

	// Being const, this and aggregateSnapshot() cannot clear the changed flag, so reading through
	// them does not use up the next takeAggregateSnapshotIfChanged().
	std::optional<AudioIntegerAggregate> aggregate(AudioAggregateMetric metric) const;
	AudioMetricsAggregateSnapshot aggregateSnapshot() const;
	// The snapshot when anything was recorded since the last call, else nothing.
	std::optional<AudioMetricsAggregateSnapshot> takeAggregateSnapshotIfChanged();

	// Turns successive cumulative counter snapshots into deltas; a counter that
	// went backwards gives one delta with didReset and the full current values.
	std::optional<AudioQualityCounterDelta> coalesceCounters(const AudioQualityCounterSnapshot &current);

	// Also drops the changed flag and the counter baseline: aggregates not yet taken are lost, and
	// the next counter snapshot has no predecessor to be compared with.
	void reset() { *this = AudioMetricsAccumulator(); }

	// Covers the changed flag and the counter baseline as well, so equal metrics alone do not make
	// two accumulators equal.
	bool operator==(const AudioMetricsAccumulator &) const = default;

private:
	// One slot per metric, held inside the object, which is what keeps recording free of
	// allocation.
	std::array<AudioIntegerMetricAccumulator, kAudioAggregateMetricCount> metrics_{};
	// One flag for all metrics: it tells that something was recorded, not which metric changed.
	bool aggregateSnapshotIsDirty_ = false;
	// Baseline for the next delta, empty until a first snapshot arrives. If a counter goes from
	// 100 to 130 the delta is 30; if it then reads 12 it went backwards, and the delta carries
	// didReset and the full 12.
	std::optional<AudioQualityCounterSnapshot> lastCounterSnapshot_;
};

} // namespace rovuzo
