/*
 * Turns counter deltas into a list of anomalies and codes single anomalies as JSON. fromDelta puts
 * the watched counters into a table of kind and count, then keeps the rows whose count is not
 * zero. It works from the delta alone and holds no state between calls.
 */
#include <rovuzo/core/quality/audio_quality_anomaly.h>

#include <limits>

namespace rovuzo {

Json AudioQualityAnomaly::toJson() const
{
	Json j = Json::object();
	json::putEnum(j, "kind", kind, kAudioQualityAnomalyKinds);
	j["occurrenceCount"] = occurrenceCount;
	json::putOptional(j, "observedValue", observedValue);
	json::putOptional(j, "threshold", threshold);
	return j;
}

// The braces fill the members by position, so the reads must follow the declaration order of the
// struct.
AudioQualityAnomaly AudioQualityAnomaly::fromJson(const Json &j)
{
	return {json::requireEnum(j, "kind", kAudioQualityAnomalyKinds),
		json::require<std::uint64_t>(j, "occurrenceCount"), json::optional<std::int64_t>(j, "observedValue"),
		json::optional<std::int64_t>(j, "threshold")};
}

std::vector<AudioQualityAnomaly> AudioQualityAnomaly::fromDelta(const AudioQualityCounterDelta &delta)
{
	using K = AudioQualityAnomalyKind;
	// After a counter reset these are totals rather than differences; didReset is not consulted,
	// so they are counted the same way.
	const AudioQualityCounterSnapshot &c = delta.counters;

	// The two converters' errors make one anomaly; their sum must not wrap
	// into a small (or zero) count.
	const std::uint64_t converterErrors =
		c.captureConverter.errorEvents >
				std::numeric_limits<std::uint64_t>::max() - c.renderConverter.errorEvents
			? std::numeric_limits<std::uint64_t>::max()
			: c.captureConverter.errorEvents + c.renderConverter.errorEvents;

	// Row order decides the order of the result. playoutBufferUnderrun has two sources, local
	// playout and bridge buffers, so one delta can yield two entries of that kind, each with its
	// own count.
	const std::pair<K, std::uint64_t> rows[] = {
		{K::localReceiveLoss, c.localReceiveFromRemote.locallyObservedLostPackets},
		{K::jitterBufferOverflow, c.jitterBuffer.overflowEvents},
		{K::transmitBufferUnderrun, c.localTransmitToRemote.pcmBufferUnderrunEvents},
		{K::playoutBufferUnderrun, c.localPlayout.pcmBufferUnderrunEvents},
		{K::captureBufferUnderrun, c.bridgeBuffers.captureUnderrunEvents},
		{K::playoutBufferUnderrun, c.bridgeBuffers.renderUnderrunEvents},
		{K::captureCallbackGap, c.halCapture.deadlineMissEvents},
		{K::renderCallbackGap, c.halRender.deadlineMissEvents},
		{K::converterError, converterErrors},
		{K::concealmentError, c.concealment.errorEvents},
		{K::traceEventsDropped, c.droppedDiagnosticTraceEvents},
	};
	// Observed value and threshold stay empty because a counter tells only how often something
	// happened. Capture converter errors of 2 and render converter errors of 3, for instance, give
	// one converterError entry with count 5.
	std::vector<AudioQualityAnomaly> out;
	for (const auto &[kind, count] : rows)
		if (count != 0)
			out.push_back({kind, count, std::nullopt, std::nullopt});
	return out;
}

} // namespace rovuzo
