// Cumulative counters of a call's audio pipeline, and the difference of two
// successive snapshots.
#pragma once

#include <cstdint>

#include <rovuzo/core/support/json.h>

namespace rovuzo {

// Every counter is an unsigned 64-bit count that only grows while the pipeline
// runs; a smaller value than before means the engine reset its counters.
// Writing emits every key. Reading: the records marked "strict" need every key;
// the others read a missing or null key as 0. Counters must be whole numbers
// from 0 to 2^64-1; anything else throws JsonDecodeError.

// RTP received from the remote party, counted locally. Strict.
struct AudioLocalReceiveCounterSnapshot {
	std::uint64_t rtpPackets = 0;
	std::uint64_t rtpBytes = 0;
	std::uint64_t locallyObservedLostPackets = 0;
	std::uint64_t duplicatePackets = 0;
	std::uint64_t outOfSequencePackets = 0;
	std::uint64_t latePackets = 0;

	bool operator==(const AudioLocalReceiveCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioLocalReceiveCounterSnapshot fromJson(const Json &j);
};

// Reports from the remote party about the local transmission. Strict.
struct AudioRemoteReportCounterSnapshot {
	std::uint64_t reportsReceived = 0;

	bool operator==(const AudioRemoteReportCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioRemoteReportCounterSnapshot fromJson(const Json &j);
};

// Audio sent to the remote party. Strict.
struct AudioLocalTransmitCounterSnapshot {
	std::uint64_t rtpPackets = 0;
	std::uint64_t rtpBytes = 0;
	std::uint64_t pcmBufferOverrunEvents = 0;
	std::uint64_t pcmBufferUnderrunEvents = 0;

	bool operator==(const AudioLocalTransmitCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioLocalTransmitCounterSnapshot fromJson(const Json &j);
};

// Decoding and playout of received audio. Strict.
struct AudioLocalPlayoutCounterSnapshot {
	std::uint64_t decodedFrames = 0;
	std::uint64_t pcmBufferOverrunEvents = 0;
	std::uint64_t pcmBufferUnderrunEvents = 0;
	std::uint64_t silenceInsertionCallbacks = 0;
	std::uint64_t silenceInsertedFrames = 0;

	bool operator==(const AudioLocalPlayoutCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioLocalPlayoutCounterSnapshot fromJson(const Json &j);
};

// The receive jitter buffer. Strict.
struct AudioJitterBufferCounterSnapshot {
	std::uint64_t framesPut = 0;
	std::uint64_t framesGot = 0;
	std::uint64_t outOfSequenceFrames = 0;
	std::uint64_t duplicateFrames = 0;
	std::uint64_t lateFrames = 0;
	std::uint64_t lateAndLostFrames = 0;
	std::uint64_t lostFrames = 0;
	std::uint64_t overflowEvents = 0;
	std::uint64_t flushEvents = 0;
	std::uint64_t emptyReadEvents = 0;
	std::uint64_t notYetDueReadEvents = 0;

	bool operator==(const AudioJitterBufferCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioJitterBufferCounterSnapshot fromJson(const Json &j);
};

// Hardware I/O callbacks of one direction. Strict.
struct AudioHALCounterSnapshot {
	std::uint64_t callbackCount = 0;
	std::uint64_t framesProcessed = 0;
	std::uint64_t deadlineMissEvents = 0;
	std::uint64_t statusErrorEvents = 0;

	bool operator==(const AudioHALCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioHALCounterSnapshot fromJson(const Json &j);
};

// One format converter. Strict.
struct AudioConverterCounterSnapshot {
	std::uint64_t invocationCount = 0;
	std::uint64_t inputFrames = 0;
	std::uint64_t outputFrames = 0;
	std::uint64_t errorEvents = 0;
	std::uint64_t skippedInputFrames = 0;

	bool operator==(const AudioConverterCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioConverterCounterSnapshot fromJson(const Json &j);
};

// The audio bridge's ring buffers. Missing keys read as 0.
struct AudioBridgeBufferCounterSnapshot {
	std::uint64_t captureOverrunEvents = 0;
	std::uint64_t captureUnderrunEvents = 0;
	std::uint64_t renderOverrunEvents = 0;
	std::uint64_t renderUnderrunEvents = 0;
	std::uint64_t renderReferenceOverrunEvents = 0;
	std::uint64_t renderReferenceUnderrunEvents = 0;
	std::uint64_t renderSilenceInsertionCallbacks = 0;
	std::uint64_t renderSilenceInsertedFrames = 0;

	bool operator==(const AudioBridgeBufferCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioBridgeBufferCounterSnapshot fromJson(const Json &j);
};

// The limiter on rendered audio. Strict.
struct AudioRenderLimiterCounterSnapshot {
	std::uint64_t activationEvents = 0;
	std::uint64_t attenuatedFrames = 0;
	std::uint64_t postLimiterClippedSamples = 0;

	bool operator==(const AudioRenderLimiterCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioRenderLimiterCounterSnapshot fromJson(const Json &j);
};

// The audio route's lifecycle. Strict.
struct AudioRouteLifecycleCounterSnapshot {
	std::uint64_t openRetryAttempts = 0;
	std::uint64_t openRetryExhaustions = 0;
	std::uint64_t explicitCaptureDeviceRemovals = 0;
	std::uint64_t explicitRenderDeviceRemovals = 0;
	std::uint64_t sourceErrorNotifications = 0;
	std::uint64_t sourceErrorDispatchFailures = 0;
	std::uint64_t exclusiveHandoffAttempts = 0;
	std::uint64_t exclusiveHandoffSuccesses = 0;
	std::uint64_t exclusiveHandoffFailures = 0;

	bool operator==(const AudioRouteLifecycleCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioRouteLifecycleCounterSnapshot fromJson(const Json &j);
};

// The stack's transmit and playout buffers. Missing keys read as 0.
struct AudioReceiverBufferCounterSnapshot {
	std::uint64_t transmitOverrunEvents = 0;
	std::uint64_t transmitUnderrunEvents = 0;
	std::uint64_t playoutOverrunEvents = 0;
	std::uint64_t playoutUnderrunEvents = 0;
	std::uint64_t playoutEmptyReadEvents = 0;
	std::uint64_t playoutFillingReadEvents = 0;
	std::uint64_t playoutNotReadyReadEvents = 0;
	std::uint64_t renderLockMissEvents = 0;
	std::uint64_t renderNoBufferEvents = 0;
	std::uint64_t playoutSilenceFrames = 0;

	bool operator==(const AudioReceiverBufferCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioReceiverBufferCounterSnapshot fromJson(const Json &j);
};

// Concealment of missing audio. Missing keys read as 0.
struct AudioConcealmentCounterSnapshot {
	std::uint64_t missingFrames = 0;
	std::uint64_t codecPLCFrames = 0;
	std::uint64_t codecFECAttempts = 0;
	std::uint64_t codecFECSuccesses = 0;
	std::uint64_t g711RepeatedFrames = 0;
	std::uint64_t silenceFrames = 0;
	std::uint64_t errorEvents = 0;

	bool operator==(const AudioConcealmentCounterSnapshot &) const = default;
	Json toJson() const;
	static AudioConcealmentCounterSnapshot fromJson(const Json &j);
};

// All 83 counters of one sample. On reading, a missing or null group is all
// zeros and a missing "droppedDiagnosticTraceEvents" is 0; a present group is
// read by its own record's rule.
struct AudioQualityCounterSnapshot {
	static constexpr std::size_t counterCount = 83;

	AudioLocalReceiveCounterSnapshot localReceiveFromRemote;
	AudioRemoteReportCounterSnapshot remoteReportOfLocalTransmit;
	AudioLocalTransmitCounterSnapshot localTransmitToRemote;
	AudioLocalPlayoutCounterSnapshot localPlayout;
	AudioJitterBufferCounterSnapshot jitterBuffer;
	AudioHALCounterSnapshot halCapture;
	AudioHALCounterSnapshot halRender;
	AudioConverterCounterSnapshot captureConverter;
	AudioConverterCounterSnapshot renderConverter;
	AudioBridgeBufferCounterSnapshot bridgeBuffers;
	AudioRenderLimiterCounterSnapshot renderLimiter;
	AudioRouteLifecycleCounterSnapshot routeLifecycle;
	AudioReceiverBufferCounterSnapshot receiverBuffers;
	AudioConcealmentCounterSnapshot concealment;
	std::uint64_t droppedDiagnosticTraceEvents = 0;

	bool operator==(const AudioQualityCounterSnapshot &) const = default;

	// True when every counter is 0.
	bool isZero() const;

	Json toJson() const;
	static AudioQualityCounterSnapshot fromJson(const Json &j);
};

// The difference of two successive snapshots: per-counter increases, or, when
// some counter went backwards (didReset), the full current values.
struct AudioQualityCounterDelta {
	bool didReset = false;
	AudioQualityCounterSnapshot counters;

	bool operator==(const AudioQualityCounterDelta &) const = default;

	// Both keys required.
	Json toJson() const;
	static AudioQualityCounterDelta fromJson(const Json &j);
};

// Counter arithmetic over whole snapshots (constant time, no allocation).
namespace audio_counters {
struct Comparison {
	bool changed;   // some counter differs
	bool decreased; // some counter of `current` is smaller than in `previous`
};
// One pass over all 83 counters; writes current - previous, counter by counter,
// into `difference` (wrapping where a counter decreased).
Comparison compare(const AudioQualityCounterSnapshot &previous, const AudioQualityCounterSnapshot &current,
	AudioQualityCounterSnapshot &difference);
} // namespace audio_counters

} // namespace rovuzo
