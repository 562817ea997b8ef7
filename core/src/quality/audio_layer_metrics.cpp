/*
 * Gives each per-layer audio metrics record its JSON conversion from a single list of field names.
 * A constrained overload of fields visits the members of one record type, passing name and
 * reference to a callback. toJson and fromJson hand fieldList to the shared encode and decode
 * helpers, so both directions follow the same list. Leaving a member out of its list drops it from
 * both without a compile error.
 */
#include <rovuzo/core/quality/audio_layer_metrics.h>

#include "quality/audio_quality_fields.h"

namespace rovuzo {
namespace {

// Field lists in declaration order; `Self` is the record, const or not.
#define ROVUZO_FIELD(name) f(#name, r.name)

// Self is deduced as the record or its const form, so one list serves both the const toJson and
// the decoding that writes. The constraint picks the overload: without it these templates would
// share one signature and redefine each other.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioLocalReceiveFromRemoteMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(rtpPackets);
	ROVUZO_FIELD(rtpBytes);
	ROVUZO_FIELD(locallyObservedLostPackets);
	ROVUZO_FIELD(duplicatePackets);
	ROVUZO_FIELD(outOfSequencePackets);
	ROVUZO_FIELD(latePackets);
	// Not in AudioLocalReceiveCounterSnapshot, unlike the six above, so it has no part in snapshot
	// comparison.
	ROVUZO_FIELD(interarrivalJitterMicroseconds);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioRemoteReportOfLocalTransmitMetrics>
void fields(Self &r, F &&f)
{
	// Only this field has a namesake in AudioRemoteReportCounterSnapshot; the other five aren't
	// differenced there.
	ROVUZO_FIELD(reportsReceived);
	ROVUZO_FIELD(reportedPacketsReceived);
	ROVUZO_FIELD(reportedCumulativePacketsLost);
	ROVUZO_FIELD(reportedFractionLostQ8);
	ROVUZO_FIELD(reportedInterarrivalJitterMicroseconds);
	ROVUZO_FIELD(roundTripTimeMicroseconds);
}

// Names match the four of AudioLocalTransmitCounterSnapshot, but the lists are kept separately, so
// a counter wanted in both has to be entered twice.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioLocalTransmitToRemoteMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(rtpPackets);
	ROVUZO_FIELD(rtpBytes);
	ROVUZO_FIELD(pcmBufferOverrunEvents);
	ROVUZO_FIELD(pcmBufferUnderrunEvents);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioLocalPlayoutMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(decodedFrames);
	ROVUZO_FIELD(pcmBufferOverrunEvents);
	ROVUZO_FIELD(pcmBufferUnderrunEvents);
	ROVUZO_FIELD(silenceInsertionCallbacks);
	ROVUZO_FIELD(silenceInsertedFrames);
	// Extra to the playout counter table, which holds only the five counts above.
	ROVUZO_FIELD(silenceInsertedMilliseconds);
}

// The same eight names as the lenient bridge table of the counter snapshot; how an absent key is
// read here is up to audio_fields::decode, not that flag.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioBridgeBufferMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(captureOverrunEvents);
	ROVUZO_FIELD(captureUnderrunEvents);
	ROVUZO_FIELD(renderOverrunEvents);
	ROVUZO_FIELD(renderUnderrunEvents);
	ROVUZO_FIELD(renderReferenceOverrunEvents);
	ROVUZO_FIELD(renderReferenceUnderrunEvents);
	ROVUZO_FIELD(renderSilenceInsertionCallbacks);
	ROVUZO_FIELD(renderSilenceInsertedFrames);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioRenderLimiterMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(activationEvents);
	ROVUZO_FIELD(attenuatedFrames);
	ROVUZO_FIELD(postLimiterClippedSamples);
	// Has no entry in the limiter's counter table, which stops at the three above.
	ROVUZO_FIELD(preLimiterPeakMagnitude);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioReceiverBufferMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(transmitOverrunEvents);
	ROVUZO_FIELD(transmitUnderrunEvents);
	ROVUZO_FIELD(playoutOverrunEvents);
	ROVUZO_FIELD(playoutUnderrunEvents);
	ROVUZO_FIELD(playoutEmptyReadEvents);
	ROVUZO_FIELD(playoutFillingReadEvents);
	ROVUZO_FIELD(playoutNotReadyReadEvents);
	ROVUZO_FIELD(renderLockMissEvents);
	ROVUZO_FIELD(renderNoBufferEvents);
	ROVUZO_FIELD(playoutSilenceFrames);
	// From here on the fields are sizes in bytes rather than event or frame counts, and the
	// receiver counter table leaves them out.
	ROVUZO_FIELD(transmitDepthBytes);
	ROVUZO_FIELD(playoutDepthBytes);
	ROVUZO_FIELD(playoutMaximumBytes);
}

// Seven names, the same as in the concealment counter table.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioConcealmentMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(missingFrames);
	ROVUZO_FIELD(codecPLCFrames);
	ROVUZO_FIELD(codecFECAttempts);
	ROVUZO_FIELD(codecFECSuccesses);
	ROVUZO_FIELD(g711RepeatedFrames);
	ROVUZO_FIELD(silenceFrames);
	ROVUZO_FIELD(errorEvents);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioJitterBufferMetrics>
void fields(Self &r, F &&f)
{
	// The three configured limits come first, then the eleven counters shared with
	// AudioJitterBufferCounterSnapshot; the last three again have no counter entry.
	ROVUZO_FIELD(configuredMinimumDelayMilliseconds);
	ROVUZO_FIELD(configuredMaximumDelayMilliseconds);
	ROVUZO_FIELD(configuredMaximumPackets);
	ROVUZO_FIELD(framesPut);
	ROVUZO_FIELD(framesGot);
	ROVUZO_FIELD(outOfSequenceFrames);
	ROVUZO_FIELD(duplicateFrames);
	ROVUZO_FIELD(lateFrames);
	ROVUZO_FIELD(lateAndLostFrames);
	ROVUZO_FIELD(lostFrames);
	ROVUZO_FIELD(overflowEvents);
	ROVUZO_FIELD(flushEvents);
	ROVUZO_FIELD(emptyReadEvents);
	ROVUZO_FIELD(notYetDueReadEvents);
	ROVUZO_FIELD(occupancyPackets);
	ROVUZO_FIELD(delayMilliseconds);
	ROVUZO_FIELD(estimatedJitterMilliseconds);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioHALStreamMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(callbackCount);
	ROVUZO_FIELD(framesProcessed);
	// This and the gap below sit among the counters but have no entry in the HAL counter table.
	ROVUZO_FIELD(callbackFrames);
	ROVUZO_FIELD(callbackGapNanoseconds);
	ROVUZO_FIELD(deadlineMissEvents);
	ROVUZO_FIELD(statusErrorEvents);
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioConverterMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(invocationCount);
	ROVUZO_FIELD(inputFrames);
	ROVUZO_FIELD(outputFrames);
	ROVUZO_FIELD(errorEvents);
	ROVUZO_FIELD(skippedInputFrames);
	// Reported beside the totals above; this and the next field have no entry in the converter
	// counter table.
	ROVUZO_FIELD(inputFramesPerInvocation);
	ROVUZO_FIELD(outputFramesPerInvocation);
}

// The counter snapshot's fourteen groups include none for echo cancellation, so these values don't
// reach a counter delta.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioEchoCancellationMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(statisticsSamples);
	ROVUZO_FIELD(delayMilliseconds);
	// Scaled to thousandths of a decibel: 1.5 dB is 1500 in this unit.
	ROVUZO_FIELD(echoReturnLossMilliDecibels);
	ROVUZO_FIELD(echoReturnLossEnhancementMilliDecibels);
	ROVUZO_FIELD(residualEchoLikelihoodMillionths);
}

// hasSamples repeats these seven names by hand, so a new timing field belongs in both places.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, AudioPipelineTimingMetrics>
void fields(Self &r, F &&f)
{
	ROVUZO_FIELD(renderCallbackExecutionNanoseconds);
	ROVUZO_FIELD(captureCallbackExecutionNanoseconds);
	ROVUZO_FIELD(routeOpenNanoseconds);
	ROVUZO_FIELD(routeStartNanoseconds);
	ROVUZO_FIELD(firstCaptureCallbackNanoseconds);
	ROVUZO_FIELD(firstRenderCallbackNanoseconds);
	ROVUZO_FIELD(routeHandoffNanoseconds);
}

#undef ROVUZO_FIELD

// An overload set can't be passed as an argument, so this generic lambda stands in for it, and
// each call picks the overload from r's type. It has to come after the last fields overload,
// because ordinary lookup in a template sees only what is declared before it and
// argument-dependent lookup doesn't search the unnamed namespace.
constexpr auto fieldList = [](auto &r, auto &&f) { fields(r, f); };

} // namespace

// The record is const here, so fields is instantiated with a const Self and its references can't
// alter the record.
Json AudioLocalReceiveFromRemoteMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

// The record type is named explicitly because nothing in the arguments tells decode what to build.
AudioLocalReceiveFromRemoteMetrics AudioLocalReceiveFromRemoteMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioLocalReceiveFromRemoteMetrics>(j, fieldList);
}

Json AudioRemoteReportOfLocalTransmitMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioRemoteReportOfLocalTransmitMetrics AudioRemoteReportOfLocalTransmitMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioRemoteReportOfLocalTransmitMetrics>(j, fieldList);
}

Json AudioLocalTransmitToRemoteMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioLocalTransmitToRemoteMetrics AudioLocalTransmitToRemoteMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioLocalTransmitToRemoteMetrics>(j, fieldList);
}

Json AudioLocalPlayoutMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioLocalPlayoutMetrics AudioLocalPlayoutMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioLocalPlayoutMetrics>(j, fieldList);
}

Json AudioBridgeBufferMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioBridgeBufferMetrics AudioBridgeBufferMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioBridgeBufferMetrics>(j, fieldList);
}

Json AudioRenderLimiterMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioRenderLimiterMetrics AudioRenderLimiterMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioRenderLimiterMetrics>(j, fieldList);
}

Json AudioReceiverBufferMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioReceiverBufferMetrics AudioReceiverBufferMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioReceiverBufferMetrics>(j, fieldList);
}

Json AudioConcealmentMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioConcealmentMetrics AudioConcealmentMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioConcealmentMetrics>(j, fieldList);
}

Json AudioJitterBufferMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioJitterBufferMetrics AudioJitterBufferMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioJitterBufferMetrics>(j, fieldList);
}

Json AudioHALStreamMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioHALStreamMetrics AudioHALStreamMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioHALStreamMetrics>(j, fieldList);
}

Json AudioConverterMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioConverterMetrics AudioConverterMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioConverterMetrics>(j, fieldList);
}

Json AudioEchoCancellationMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioEchoCancellationMetrics AudioEchoCancellationMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioEchoCancellationMetrics>(j, fieldList);
}

Json AudioPipelineTimingMetrics::toJson() const
{
	return audio_fields::encode(*this, fieldList);
}

AudioPipelineTimingMetrics AudioPipelineTimingMetrics::fromJson(const Json &j)
{
	return audio_fields::decode<AudioPipelineTimingMetrics>(j, fieldList);
}

// One field that tests true is enough, so a record with only routeOpenNanoseconds filled in counts
// as having samples.
bool AudioPipelineTimingMetrics::hasSamples() const
{
	return renderCallbackExecutionNanoseconds || captureCallbackExecutionNanoseconds || routeOpenNanoseconds ||
	       routeStartNanoseconds || firstCaptureCallbackNanoseconds || firstRenderCallbackNanoseconds ||
	       routeHandoffNanoseconds;
}

} // namespace rovuzo
