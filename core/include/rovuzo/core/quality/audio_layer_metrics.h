// The figures of each layer of a call's audio path at the end of an audio
// session: cumulative counters as the engine last reported them and summaries
// of the metrics gathered over the session.
#pragma once

#include <cstdint>
#include <optional>

#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// Common rules. Construction is memberwise, in declaration order. JSON keys are
// the field names: plain counters are always written and required on reading;
// optional fields are written only when present, and a missing or null key
// reads as absent. Unknown keys are ignored. A negative or non-integral counter,
// a value beyond a field's width, a wrong JSON type or a malformed aggregate
// throws JsonDecodeError. No field has a default on reading.

// RTP received from the remote party, as observed locally.
struct AudioLocalReceiveFromRemoteMetrics {
	std::uint64_t rtpPackets;
	std::uint64_t rtpBytes;
	std::uint64_t locallyObservedLostPackets;
	std::uint64_t duplicatePackets;
	std::uint64_t outOfSequencePackets;
	std::uint64_t latePackets;
	std::optional<AudioIntegerAggregate> interarrivalJitterMicroseconds;

	bool operator==(const AudioLocalReceiveFromRemoteMetrics &) const = default;
	Json toJson() const;
	static AudioLocalReceiveFromRemoteMetrics fromJson(const Json &j);
};

// What the remote party reports about the local transmission.
struct AudioRemoteReportOfLocalTransmitMetrics {
	std::uint64_t reportsReceived;
	std::optional<std::uint64_t> reportedPacketsReceived;
	std::optional<std::int64_t> reportedCumulativePacketsLost; // may be negative
	std::optional<AudioIntegerAggregate> reportedFractionLostQ8;
	std::optional<AudioIntegerAggregate> reportedInterarrivalJitterMicroseconds;
	std::optional<AudioIntegerAggregate> roundTripTimeMicroseconds;

	bool operator==(const AudioRemoteReportOfLocalTransmitMetrics &) const = default;
	Json toJson() const;
	static AudioRemoteReportOfLocalTransmitMetrics fromJson(const Json &j);
};

// RTP sent to the remote party and the transmit PCM buffer.
struct AudioLocalTransmitToRemoteMetrics {
	std::uint64_t rtpPackets;
	std::uint64_t rtpBytes;
	std::uint64_t pcmBufferOverrunEvents;
	std::uint64_t pcmBufferUnderrunEvents;

	bool operator==(const AudioLocalTransmitToRemoteMetrics &) const = default;
	Json toJson() const;
	static AudioLocalTransmitToRemoteMetrics fromJson(const Json &j);
};

// Decoding and the playout PCM buffer.
struct AudioLocalPlayoutMetrics {
	std::uint64_t decodedFrames;
	std::uint64_t pcmBufferOverrunEvents;
	std::uint64_t pcmBufferUnderrunEvents;
	std::uint64_t silenceInsertionCallbacks;
	std::uint64_t silenceInsertedFrames;
	std::uint64_t silenceInsertedMilliseconds; // at the render rate; 0 when unknown

	bool operator==(const AudioLocalPlayoutMetrics &) const = default;
	Json toJson() const;
	static AudioLocalPlayoutMetrics fromJson(const Json &j);
};

// The audio bridge's capture, render and render-reference ring buffers.
struct AudioBridgeBufferMetrics {
	std::uint64_t captureOverrunEvents;
	std::uint64_t captureUnderrunEvents;
	std::uint64_t renderOverrunEvents;
	std::uint64_t renderUnderrunEvents;
	std::uint64_t renderReferenceOverrunEvents;
	std::uint64_t renderReferenceUnderrunEvents;
	std::optional<std::uint64_t> renderSilenceInsertionCallbacks;
	std::optional<std::uint64_t> renderSilenceInsertedFrames;

	bool operator==(const AudioBridgeBufferMetrics &) const = default;
	Json toJson() const;
	static AudioBridgeBufferMetrics fromJson(const Json &j);
};

// The limiter on the render path.
struct AudioRenderLimiterMetrics {
	std::uint64_t activationEvents;
	std::uint64_t attenuatedFrames;
	std::uint64_t postLimiterClippedSamples;
	std::optional<std::uint64_t> preLimiterPeakMagnitude;

	bool operator==(const AudioRenderLimiterMetrics &) const = default;
	Json toJson() const;
	static AudioRenderLimiterMetrics fromJson(const Json &j);
};

// The stack's transmit and playout PCM buffers and the render side's access.
struct AudioReceiverBufferMetrics {
	std::uint64_t transmitOverrunEvents;
	std::uint64_t transmitUnderrunEvents;
	std::uint64_t playoutOverrunEvents;
	std::uint64_t playoutUnderrunEvents;
	std::uint64_t playoutEmptyReadEvents;
	std::uint64_t playoutFillingReadEvents;
	std::uint64_t playoutNotReadyReadEvents;
	std::uint64_t renderLockMissEvents;
	std::uint64_t renderNoBufferEvents;
	std::optional<std::uint64_t> playoutSilenceFrames;
	std::optional<AudioIntegerAggregate> transmitDepthBytes;
	std::optional<AudioIntegerAggregate> playoutDepthBytes;
	std::optional<AudioIntegerAggregate> playoutMaximumBytes;

	bool operator==(const AudioReceiverBufferMetrics &) const = default;
	Json toJson() const;
	static AudioReceiverBufferMetrics fromJson(const Json &j);
};

// Concealment of missing received audio.
struct AudioConcealmentMetrics {
	std::uint64_t missingFrames;
	std::uint64_t codecPLCFrames;
	std::uint64_t codecFECAttempts;
	std::optional<std::uint64_t> codecFECSuccesses;
	std::uint64_t g711RepeatedFrames;
	std::uint64_t silenceFrames;
	std::uint64_t errorEvents;

	bool operator==(const AudioConcealmentMetrics &) const = default;
	Json toJson() const;
	static AudioConcealmentMetrics fromJson(const Json &j);
};

// The receive jitter buffer.
struct AudioJitterBufferMetrics {
	std::optional<std::uint32_t> configuredMinimumDelayMilliseconds;
	std::optional<std::uint32_t> configuredMaximumDelayMilliseconds;
	std::optional<std::uint32_t> configuredMaximumPackets;
	std::uint64_t framesPut;
	std::uint64_t framesGot;
	std::uint64_t outOfSequenceFrames;
	std::uint64_t duplicateFrames;
	std::uint64_t lateFrames;
	std::uint64_t lateAndLostFrames;
	std::uint64_t lostFrames;
	std::uint64_t overflowEvents;
	std::uint64_t flushEvents;
	std::uint64_t emptyReadEvents;
	std::uint64_t notYetDueReadEvents;
	std::optional<AudioIntegerAggregate> occupancyPackets;
	std::optional<AudioIntegerAggregate> delayMilliseconds;
	std::optional<AudioIntegerAggregate> estimatedJitterMilliseconds;

	bool operator==(const AudioJitterBufferMetrics &) const = default;
	Json toJson() const;
	static AudioJitterBufferMetrics fromJson(const Json &j);
};

// One device stream (capture or render) of the audio hardware.
struct AudioHALStreamMetrics {
	std::uint64_t callbackCount;
	std::uint64_t framesProcessed;
	std::optional<AudioIntegerAggregate> callbackFrames;
	std::optional<AudioIntegerAggregate> callbackGapNanoseconds;
	std::uint64_t deadlineMissEvents;
	std::uint64_t statusErrorEvents;

	bool operator==(const AudioHALStreamMetrics &) const = default;
	Json toJson() const;
	static AudioHALStreamMetrics fromJson(const Json &j);
};

// One audio converter (capture or render).
struct AudioConverterMetrics {
	std::uint64_t invocationCount;
	std::uint64_t inputFrames;
	std::uint64_t outputFrames;
	std::uint64_t errorEvents;
	std::uint64_t skippedInputFrames;
	std::optional<AudioIntegerAggregate> inputFramesPerInvocation;
	std::optional<AudioIntegerAggregate> outputFramesPerInvocation;

	bool operator==(const AudioConverterMetrics &) const = default;
	Json toJson() const;
	static AudioConverterMetrics fromJson(const Json &j);
};

// The echo canceller.
struct AudioEchoCancellationMetrics {
	std::uint64_t statisticsSamples;
	std::optional<AudioIntegerAggregate> delayMilliseconds;
	std::optional<AudioIntegerAggregate> echoReturnLossMilliDecibels;
	std::optional<AudioIntegerAggregate> echoReturnLossEnhancementMilliDecibels;
	std::optional<AudioIntegerAggregate> residualEchoLikelihoodMillionths;

	bool operator==(const AudioEchoCancellationMetrics &) const = default;
	Json toJson() const;
	static AudioEchoCancellationMetrics fromJson(const Json &j);
};

// Timing of the device callbacks and of opening, starting and handing off the
// audio route, in nanoseconds.
struct AudioPipelineTimingMetrics {
	std::optional<AudioIntegerAggregate> renderCallbackExecutionNanoseconds;
	std::optional<AudioIntegerAggregate> captureCallbackExecutionNanoseconds;
	std::optional<AudioIntegerAggregate> routeOpenNanoseconds;
	std::optional<AudioIntegerAggregate> routeStartNanoseconds;
	std::optional<AudioIntegerAggregate> firstCaptureCallbackNanoseconds;
	std::optional<AudioIntegerAggregate> firstRenderCallbackNanoseconds;
	std::optional<AudioIntegerAggregate> routeHandoffNanoseconds;

	// True when any of the seven aggregates is present, whatever its count.
	bool hasSamples() const;

	bool operator==(const AudioPipelineTimingMetrics &) const = default;
	Json toJson() const;
	static AudioPipelineTimingMetrics fromJson(const Json &j);
};

} // namespace rovuzo
