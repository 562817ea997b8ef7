/*
 * Builds the end-of-session summary from a final sample, the route and the metric aggregates, and
 * codes it as JSON. build fills the sections that are always present in one initializer, then adds
 * optional ones only where the sample says their statistics exist. Writing and reading share a
 * single field list, so both directions use the same keys.
 */
#include <rovuzo/core/quality/audio_quality_summary.h>

#include "quality/audio_quality_fields.h"

#include <limits>

namespace rovuzo {
namespace {

// Self may be const or not, which lets one list serve encode, which reads the members, and decode,
// which assigns them. The constraint keeps the template from taking other types.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioQualitySummary>
void fields(Self &r, F &&f)
{
// The member's name becomes the JSON key, so renaming a member also changes the stored format. A
// member not listed here is neither written nor read.
#define ROVUZO_FIELD(name) f(#name, r.name)
	ROVUZO_FIELD(schemaVersion);
	ROVUZO_FIELD(durationNanoseconds);
	ROVUZO_FIELD(backend);
	ROVUZO_FIELD(routeReady);
	ROVUZO_FIELD(duplex);
	ROVUZO_FIELD(routeLifecycle);
	ROVUZO_FIELD(routeFailure);
	ROVUZO_FIELD(routeLifecycleCounters);
	ROVUZO_FIELD(route);
	ROVUZO_FIELD(format);
	ROVUZO_FIELD(localReceiveFromRemote);
	ROVUZO_FIELD(remoteReportOfLocalTransmit);
	ROVUZO_FIELD(localTransmitToRemote);
	ROVUZO_FIELD(localPlayout);
	ROVUZO_FIELD(bridgeBuffers);
	ROVUZO_FIELD(renderLimiter);
	ROVUZO_FIELD(receiverBuffers);
	ROVUZO_FIELD(concealment);
	ROVUZO_FIELD(jitterBuffer);
	ROVUZO_FIELD(halCapture);
	ROVUZO_FIELD(halRender);
	ROVUZO_FIELD(captureConverter);
	ROVUZO_FIELD(renderConverter);
	ROVUZO_FIELD(echoCancellation);
	ROVUZO_FIELD(pipelineTiming);
	ROVUZO_FIELD(droppedDiagnosticTraceEvents);
#undef ROVUZO_FIELD
}

// A function template cannot be passed as an argument by itself; this generic lambda wraps it so
// that encode and decode can take it.
constexpr auto fieldList = [](auto &r, auto &&f) { fields(r, f); };

// Inserted silence at the render rate: frames x 1000 / rate, rounded down; the
// largest value when the product overflows; 0 without a render rate.
std::uint64_t silenceMilliseconds(std::uint64_t frames, const std::optional<AudioFormatConfiguration> &format)
{
	// A zero rate is handled with the missing ones because it would otherwise be the divisor
	// below.
	if (!format || !format->renderFormat || format->renderFormat->sampleRateHz == 0)
		return 0;
	constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
	// Tested by division, since the product could already have wrapped by the time it was
	// compared.
	if (frames > max / 1000)
		return max;
	// Multiplying first keeps the precision: 1000 frames at 48000 Hz give 1000000 / 48000 = 20 ms,
	// whereas dividing first would give 0.
	return frames * 1000 / format->renderFormat->sampleRateHz;
}

// Joins counter totals with the aggregates of callback size and gap. Both aggregates have the same
// type, so swapped arguments would still compile.
AudioHALStreamMetrics halStream(const AudioHALCounterSnapshot &c, const std::optional<AudioIntegerAggregate> &frames,
	const std::optional<AudioIntegerAggregate> &gaps)
{
	return {c.callbackCount, c.framesProcessed, frames, gaps, c.deadlineMissEvents, c.statusErrorEvents};
}

// Counter totals come first and the two aggregates last, input before output; callers must keep
// that order too.
AudioConverterMetrics converter(const AudioConverterCounterSnapshot &c,
	const std::optional<AudioIntegerAggregate> &input, const std::optional<AudioIntegerAggregate> &output)
{
	return {c.invocationCount, c.inputFrames, c.outputFrames, c.errorEvents, c.skippedInputFrames, input, output};
}

} // namespace

// Counters are taken as the totals in the sample, not as deltas, while the aggregates cover the
// samples recorded during the session.
AudioQualitySummary AudioQualitySummary::build(const AudioQualitySummarySample &s, const AudioRouteIdentity &route,
	const AudioMetricsAggregateSnapshot &a, std::optional<std::uint64_t> startedAtNanoseconds)
{
	const AudioQualityCounterSnapshot &c = s.counters;
	// Decides whether the silence counts of the bridge and receiver sections are reported or left
	// empty.
	const bool separatedSilence = s.hasSeparatedSilenceStatistics;

	// The nested lists are positional and must follow the member order of each metrics type;
	// swapped neighbours of the same type would compile. Sections set to nullopt here are filled
	// below when their data exists.
	AudioQualitySummary out{
		.schemaVersion = currentSchemaVersion,
		.durationNanoseconds = std::nullopt,
		.backend = s.backend,
		.routeReady = s.routeReady,
		.duplex = s.duplex,
		.routeLifecycle = s.routeLifecycle,
		.routeFailure = s.routeFailure,
		.routeLifecycleCounters = std::nullopt,
		.route = route,
		.format = s.format,
		.localReceiveFromRemote = {c.localReceiveFromRemote.rtpPackets, c.localReceiveFromRemote.rtpBytes,
			c.localReceiveFromRemote.locallyObservedLostPackets, c.localReceiveFromRemote.duplicatePackets,
			c.localReceiveFromRemote.outOfSequencePackets, c.localReceiveFromRemote.latePackets,
			a.localReceiveInterarrivalJitterMicroseconds},
		.remoteReportOfLocalTransmit = {c.remoteReportOfLocalTransmit.reportsReceived,
			s.remoteReportedPacketsReceived, s.remoteReportedCumulativePacketsLost,
			a.remoteReportedFractionLostQ8, a.remoteReportedInterarrivalJitterMicroseconds,
			a.remoteReportRoundTripTimeMicroseconds},
		.localTransmitToRemote = {c.localTransmitToRemote.rtpPackets, c.localTransmitToRemote.rtpBytes,
			c.localTransmitToRemote.pcmBufferOverrunEvents,
			c.localTransmitToRemote.pcmBufferUnderrunEvents},
		.localPlayout = {c.localPlayout.decodedFrames, c.localPlayout.pcmBufferOverrunEvents,
			c.localPlayout.pcmBufferUnderrunEvents, c.localPlayout.silenceInsertionCallbacks,
			c.localPlayout.silenceInsertedFrames,
			silenceMilliseconds(c.localPlayout.silenceInsertedFrames, s.format)},
		.bridgeBuffers = std::nullopt,
		.renderLimiter = std::nullopt,
		.receiverBuffers = std::nullopt,
		.concealment = std::nullopt,
		.jitterBuffer = {s.jitterBufferMinimumDelayMilliseconds, s.jitterBufferMaximumDelayMilliseconds,
			s.jitterBufferMaximumPackets, c.jitterBuffer.framesPut, c.jitterBuffer.framesGot,
			c.jitterBuffer.outOfSequenceFrames, c.jitterBuffer.duplicateFrames, c.jitterBuffer.lateFrames,
			c.jitterBuffer.lateAndLostFrames, c.jitterBuffer.lostFrames, c.jitterBuffer.overflowEvents,
			c.jitterBuffer.flushEvents, c.jitterBuffer.emptyReadEvents, c.jitterBuffer.notYetDueReadEvents,
			a.jitterBufferOccupancyPackets, a.jitterBufferDelayMilliseconds,
			a.jitterBufferEstimatedJitterMilliseconds},
		.halCapture = halStream(c.halCapture, a.captureCallbackFrames, a.captureCallbackGapNanoseconds),
		.halRender = halStream(c.halRender, a.renderCallbackFrames, a.renderCallbackGapNanoseconds),
		.captureConverter =
			converter(c.captureConverter, a.captureConverterInputFrames, a.captureConverterOutputFrames),
		.renderConverter =
			converter(c.renderConverter, a.renderConverterInputFrames, a.renderConverterOutputFrames),
		.echoCancellation = std::nullopt,
		.pipelineTiming = std::nullopt,
		.droppedDiagnosticTraceEvents = c.droppedDiagnosticTraceEvents,
	};

	// The order is tested before the unsigned subtraction, which would wrap if the end preceded
	// the start. A start of 5000 and an end of 8000 give 3000, equal times give 0, and without a
	// usable start the duration stays empty.
	if (startedAtNanoseconds && s.monotonicNanoseconds >= *startedAtNanoseconds)
		out.durationNanoseconds = s.monotonicNanoseconds - *startedAtNanoseconds;
	// Lifecycle counts are meaningful only with a known lifecycle state, so without one they are
	// left out rather than shown as zeros.
	if (s.routeLifecycle)
		out.routeLifecycleCounters = c.routeLifecycle;

	// An absent section means the source had no such statistics, while a present one with zeros
	// means they were gathered and nothing happened.
	if (s.hasBridgeBufferStatistics) {
		const auto &b = c.bridgeBuffers;
		out.bridgeBuffers =
			AudioBridgeBufferMetrics{b.captureOverrunEvents, b.captureUnderrunEvents, b.renderOverrunEvents,
				b.renderUnderrunEvents, b.renderReferenceOverrunEvents, b.renderReferenceUnderrunEvents,
				separatedSilence ? std::optional(b.renderSilenceInsertionCallbacks) : std::nullopt,
				separatedSilence ? std::optional(b.renderSilenceInsertedFrames) : std::nullopt};
	}
	if (s.hasRenderLimiterStatistics) {
		const auto &l = c.renderLimiter;
		// The aggregate is signed and the reported peak unsigned: a negative maximum would turn
		// into a huge number, so it leaves the peak empty.
		std::optional<std::uint64_t> peak;
		if (a.renderPreLimiterPeakMagnitude && a.renderPreLimiterPeakMagnitude->maximum >= 0)
			peak = static_cast<std::uint64_t>(a.renderPreLimiterPeakMagnitude->maximum);
		out.renderLimiter = AudioRenderLimiterMetrics{
			l.activationEvents, l.attenuatedFrames, l.postLimiterClippedSamples, peak};
	}
	// The buffer depth aggregates appear only inside this section, so samples of them do not reach
	// the summary when the flag is off.
	if (s.hasReceiverBufferStatistics) {
		const auto &r = c.receiverBuffers;
		out.receiverBuffers = AudioReceiverBufferMetrics{r.transmitOverrunEvents, r.transmitUnderrunEvents,
			r.playoutOverrunEvents, r.playoutUnderrunEvents, r.playoutEmptyReadEvents,
			r.playoutFillingReadEvents, r.playoutNotReadyReadEvents, r.renderLockMissEvents,
			r.renderNoBufferEvents, separatedSilence ? std::optional(r.playoutSilenceFrames) : std::nullopt,
			a.transmitPCMBufferDepthBytes, a.playoutPCMBufferDepthBytes, a.playoutPCMBufferMaximumBytes};
	}
	if (s.hasConcealmentStatistics) {
		const auto &k = c.concealment;
		// The success count has its own flag, so attempts can be reported while successes stay
		// unknown instead of reading as zero.
		out.concealment = AudioConcealmentMetrics{k.missingFrames, k.codecPLCFrames, k.codecFECAttempts,
			s.hasCodecFECSuccessStatistics ? std::optional(k.codecFECSuccesses) : std::nullopt,
			k.g711RepeatedFrames, k.silenceFrames, k.errorEvents};
	}
	// The sample count doubles as the presence flag: at zero the section is left out along with
	// its aggregates.
	if (s.apmStatisticsSamples != 0) {
		out.echoCancellation = AudioEchoCancellationMetrics{s.apmStatisticsSamples,
			a.echoCancellationDelayMilliseconds, a.echoReturnLossMilliDecibels,
			a.echoReturnLossEnhancementMilliDecibels, a.residualEchoLikelihoodMillionths};
	}
	// Assembled first and attached only if hasSamples() agrees, since no flag in the sample
	// announces timing data.
	const AudioPipelineTimingMetrics timing{a.renderCallbackExecutionNanoseconds,
		a.captureCallbackExecutionNanoseconds, a.routeOpenNanoseconds, a.routeStartNanoseconds,
		a.firstCaptureCallbackNanoseconds, a.firstRenderCallbackNanoseconds, a.routeHandoffNanoseconds};
	if (timing.hasSamples())
		out.pipelineTiming = timing;
	return out;
}

Json AudioQualitySummary::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

// Reads through the same list as toJson. Whether a key may be missing follows from the member's
// type: optional members become empty, while others make decoding fail.
AudioQualitySummary AudioQualitySummary::fromJson(const Json &j)
{
	return audio_fields::decode<AudioQualitySummary>(j, fieldList);
}

} // namespace rovuzo
