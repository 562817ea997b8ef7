/*
 * Keeps running integer statistics per audio metric and turns cumulative counter snapshots into
 * deltas. Samples go through AudioMetricsAccumulator::record to the accumulator chosen by the
 * metric's index, which keeps count, sum, extremes, last value and an exactness flag. Snapshots
 * gather those aggregates through kSnapshotFields, whose order ties enumerator, array slot and
 * snapshot member together. Counters take a separate path: coalesceCounters compares each snapshot
 * with the one before and does not touch the dirty flag set by record.
 */
#include <rovuzo/core/quality/audio_metrics_accumulator.h>

#include <algorithm>
#include <limits>

namespace rovuzo {
namespace {

// Saturation bounds for sum_: a sum that would overflow sticks at the bound on its side instead of
// wrapping to the other sign.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The enumerator value is used unchecked as a subscript into both kSnapshotFields and metrics_, so
// it must stay below kAudioAggregateMetricCount.
constexpr std::size_t index(AudioAggregateMetric metric)
{
	return static_cast<std::size_t>(metric);
}

using SnapshotField = std::optional<AudioIntegerAggregate> AudioMetricsAggregateSnapshot::*;

// The table below is positional: a field placed out of enumerator order would still compile but
// deliver one metric under another's name.
#define ROVUZO_SNAPSHOT_FIELD(name) &AudioMetricsAggregateSnapshot::name
// Snapshot fields in metric order.
constexpr std::array<SnapshotField, kAudioAggregateMetricCount> kSnapshotFields{
	ROVUZO_SNAPSHOT_FIELD(localReceiveInterarrivalJitterMicroseconds),
	ROVUZO_SNAPSHOT_FIELD(remoteReportedInterarrivalJitterMicroseconds),
	ROVUZO_SNAPSHOT_FIELD(remoteReportRoundTripTimeMicroseconds),
	ROVUZO_SNAPSHOT_FIELD(remoteReportedFractionLostQ8),
	ROVUZO_SNAPSHOT_FIELD(jitterBufferOccupancyPackets),
	ROVUZO_SNAPSHOT_FIELD(jitterBufferDelayMilliseconds),
	ROVUZO_SNAPSHOT_FIELD(jitterBufferEstimatedJitterMilliseconds),
	ROVUZO_SNAPSHOT_FIELD(transmitPCMBufferDepthBytes),
	ROVUZO_SNAPSHOT_FIELD(playoutPCMBufferDepthBytes),
	ROVUZO_SNAPSHOT_FIELD(playoutPCMBufferMaximumBytes),
	ROVUZO_SNAPSHOT_FIELD(captureCallbackFrames),
	ROVUZO_SNAPSHOT_FIELD(captureCallbackGapNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(renderCallbackFrames),
	ROVUZO_SNAPSHOT_FIELD(renderCallbackGapNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(captureConverterInputFrames),
	ROVUZO_SNAPSHOT_FIELD(captureConverterOutputFrames),
	ROVUZO_SNAPSHOT_FIELD(renderConverterInputFrames),
	ROVUZO_SNAPSHOT_FIELD(renderConverterOutputFrames),
	ROVUZO_SNAPSHOT_FIELD(echoCancellationDelayMilliseconds),
	ROVUZO_SNAPSHOT_FIELD(echoReturnLossMilliDecibels),
	ROVUZO_SNAPSHOT_FIELD(echoReturnLossEnhancementMilliDecibels),
	ROVUZO_SNAPSHOT_FIELD(residualEchoLikelihoodMillionths),
	ROVUZO_SNAPSHOT_FIELD(renderPreLimiterPeakMagnitude),
	ROVUZO_SNAPSHOT_FIELD(renderCallbackExecutionNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(captureCallbackExecutionNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(routeOpenNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(routeStartNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(firstCaptureCallbackNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(firstRenderCallbackNanoseconds),
	ROVUZO_SNAPSHOT_FIELD(routeHandoffNanoseconds),
};
#undef ROVUZO_SNAPSHOT_FIELD

} // namespace

// AudioIntegerMetricAccumulator

void AudioIntegerMetricAccumulator::record(std::int64_t value)
{
	// The batch rule for {1, value, value, value, value, exact}.
	if (sampleCount_ == maxSampleCount)
		isExact_ = false;
	else
		++sampleCount_;
	// The builtin stores the wrapped result in sum_ even on overflow, so the next line must
	// replace it. Only the sign of value is needed, since an addition can overflow only in the
	// direction of the added value.
	if (__builtin_add_overflow(sum_, value, &sum_)) {
		sum_ = value >= 0 ? kMax : kMin;
		isExact_ = false;
	}
	minimum_ = minimum_ ? std::min(*minimum_, value) : value;
	maximum_ = maximum_ ? std::max(*maximum_, value) : value;
	last_ = value;
}

// Merges a pre-summed batch as if its samples had been recorded together; whatever the batch
// leaves out is estimated from its mean and, for the extremes, marked as inexact.
void AudioIntegerMetricAccumulator::record(const AudioWeightedIntegerSample &batch)
{
	const std::uint64_t n = batch.sampleCount;
	// An empty batch changes nothing, not even isExact_ or last_, and returning here keeps zero
	// out of the division below.
	if (n == 0)
		return;

	// Comparing with the remaining room avoids overflow in the test itself; the subtraction cannot
	// wrap because sampleCount_ stays at or below maxSampleCount.
	if (n > maxSampleCount - sampleCount_) {
		sampleCount_ = maxSampleCount;
		isExact_ = false;
	} else {
		sampleCount_ += n;
	}

	std::int64_t sum;
	if (__builtin_add_overflow(sum_, batch.sum, &sum)) {
		sum_ = batch.sum >= 0 ? kMax : kMin;
		isExact_ = false;
	} else {
		sum_ = sum;
	}

	if (!batch.isExact)
		isExact_ = false;

	// Capping the divisor keeps a huge unsigned count from turning negative in the signed cast.
	const auto divisor = static_cast<std::int64_t>(std::min<std::uint64_t>(n, maxSampleCount));
	// For example, a sum of 10 over 4 samples gives 2, and -7 over 2 gives -3.
	const std::int64_t mean = batch.sum / divisor; // truncates toward zero

	// Extremes replaced by the mean are only estimates, so exactness is lost. A missing last value
	// also falls back to the mean but leaves the flag alone.
	if (!batch.minimum || !batch.maximum)
		isExact_ = false;
	const std::int64_t candidateMin = batch.minimum.value_or(mean);
	const std::int64_t candidateMax = batch.maximum.value_or(mean);
	minimum_ = minimum_ ? std::min(*minimum_, candidateMin) : candidateMin;
	maximum_ = maximum_ ? std::max(*maximum_, candidateMax) : candidateMax;
	last_ = batch.last.value_or(mean);
}

// Gives nothing until a sample has arrived, which also rules out division by zero. The mean
// truncates: samples 3 and 4 give sum 7 and mean 3.
std::optional<AudioIntegerAggregate> AudioIntegerMetricAccumulator::aggregate() const
{
	if (sampleCount_ == 0 || !minimum_ || !maximum_ || !last_)
		return std::nullopt;
	// sampleCount_ never exceeds 2^63 - 1, so it fits the signed division.
	const std::int64_t mean = sum_ / static_cast<std::int64_t>(sampleCount_);
	return AudioIntegerAggregate{sampleCount_, *minimum_, *maximum_, sum_, mean, *last_, isExact_};
}

// The aggregate must be read before reset() clears the state it is computed from.
std::optional<AudioIntegerAggregate> AudioIntegerMetricAccumulator::takeAggregate()
{
	auto result = aggregate();
	reset();
	return result;
}

// AudioMetricsAggregateSnapshot

std::optional<AudioIntegerAggregate> &AudioMetricsAggregateSnapshot::operator[](AudioAggregateMetric metric)
{
	return this->*kSnapshotFields[index(metric)];
}

const std::optional<AudioIntegerAggregate> &AudioMetricsAggregateSnapshot::operator[](AudioAggregateMetric metric) const
{
	return this->*kSnapshotFields[index(metric)];
}

Json AudioMetricsAggregateSnapshot::toJson() const
{
	Json j = Json::object();
	// Only metrics with samples get a key, so an absent key means no data rather than zero.
	for (const auto &c : kAudioAggregateMetrics.entries()) {
		if (const auto &aggregate = (*this)[c.value])
			j[std::string(c.raw)] = aggregate->toJson();
	}
	return j;
}

AudioMetricsAggregateSnapshot AudioMetricsAggregateSnapshot::fromJson(const Json &j)
{
	AudioMetricsAggregateSnapshot snapshot;
	for (const auto &c : kAudioAggregateMetrics.entries()) {
		const Json *v = json::find(j, c.raw);
		// Missing and null entries both leave the metric empty, which matches what toJson omits.
		if (v && !v->is_null())
			snapshot[c.value] = AudioIntegerAggregate::fromJson(*v);
	}
	return snapshot;
}

// AudioMetricsAccumulator

void AudioMetricsAccumulator::record(std::int64_t value, AudioAggregateMetric metric)
{
	metrics_[index(metric)].record(value);
	aggregateSnapshotIsDirty_ = true;
}

void AudioMetricsAccumulator::record(const AudioWeightedIntegerSample &batch, AudioAggregateMetric metric)
{
	metrics_[index(metric)].record(batch);
	aggregateSnapshotIsDirty_ = true;
}

std::optional<AudioIntegerAggregate> AudioMetricsAccumulator::aggregate(AudioAggregateMetric metric) const
{
	return metrics_[index(metric)].aggregate();
}

AudioMetricsAggregateSnapshot AudioMetricsAccumulator::aggregateSnapshot() const
{
	AudioMetricsAggregateSnapshot snapshot;
	// Here the loop position serves as both accumulator slot and field position, without going
	// through the enumerator.
	for (std::size_t i = 0; i < kAudioAggregateMetricCount; ++i)
		snapshot.*kSnapshotFields[i] = metrics_[i].aggregate();
	return snapshot;
}

// Returns the full running aggregates, not just the samples since the last take: the flag is
// cleared but the accumulators are not reset.
std::optional<AudioMetricsAggregateSnapshot> AudioMetricsAccumulator::takeAggregateSnapshotIfChanged()
{
	if (!aggregateSnapshotIsDirty_)
		return std::nullopt;
	aggregateSnapshotIsDirty_ = false;
	return aggregateSnapshot();
}

// Returns what to report since the previous call, or nothing. The first snapshot is reported whole
// unless it is all zero.
std::optional<AudioQualityCounterDelta> AudioMetricsAccumulator::coalesceCounters(
	const AudioQualityCounterSnapshot &current)
{
	std::optional<AudioQualityCounterDelta> delta;
	if (!lastCounterSnapshot_) {
		if (!current.isZero())
			delta = AudioQualityCounterDelta{false, current};
	} else {
		delta.emplace();
		const auto comparison = audio_counters::compare(*lastCounterSnapshot_, current, delta->counters);
		// After a decrease a difference would be meaningless, so the current totals are reported
		// as they stand. If a counter went from 10 to 3, the delta carries 3 with didReset set.
		if (comparison.decreased) {
			delta->didReset = true;
			delta->counters = current;
		} else if (!comparison.changed) {
			delta.reset();
		}
	}
	// The baseline moves forward even when nothing is reported, so the next call compares with
	// this snapshot.
	lastCounterSnapshot_ = current;
	return delta;
}

} // namespace rovuzo
