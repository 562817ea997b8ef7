// Audio pipeline trace entries as drained from the engine, per call and audio
// session, in batches of at most 256, and their JSON form in the call journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <rovuzo/core/support/json.h>

namespace rovuzo {

// The four trace enumerations read any text outside their table as
// `unrecognized` (a non-string is still a decoding error); `fromRaw` itself is
// exact and gives no value for an unknown text. `unrecognized` is written back
// as "unrecognized"; the text read is not kept.

enum class AudioDiagnosticTraceMode { disabled, anomalyOnly, detailed, unrecognized };
inline constexpr EnumCase<AudioDiagnosticTraceMode> kAudioDiagnosticTraceModeCases[] = {
	{AudioDiagnosticTraceMode::disabled, "disabled"},
	{AudioDiagnosticTraceMode::anomalyOnly, "anomaly"},
	{AudioDiagnosticTraceMode::detailed, "detailed"},
	{AudioDiagnosticTraceMode::unrecognized, "unrecognized"},
};
inline constexpr EnumTable<AudioDiagnosticTraceMode> kAudioDiagnosticTraceModes{kAudioDiagnosticTraceModeCases};

enum class AudioDiagnosticTraceSampleKind { anomaly, detailed, unrecognized };
inline constexpr EnumCase<AudioDiagnosticTraceSampleKind> kAudioDiagnosticTraceSampleKindCases[] = {
	{AudioDiagnosticTraceSampleKind::anomaly, "anomaly"},
	{AudioDiagnosticTraceSampleKind::detailed, "detailed"},
	{AudioDiagnosticTraceSampleKind::unrecognized, "unrecognized"},
};
inline constexpr EnumTable<AudioDiagnosticTraceSampleKind> kAudioDiagnosticTraceSampleKinds{
	kAudioDiagnosticTraceSampleKindCases};

enum class AudioDiagnosticTraceStage {
	rtpIngress,
	jitterBuffer,
	decoder,
	concealment,
	receiverBuffer,
	bridgeCapture,
	bridgeRender,
	hardwareCallback,
	routeLifecycle,
	unrecognized
};
inline constexpr EnumCase<AudioDiagnosticTraceStage> kAudioDiagnosticTraceStageCases[] = {
	{AudioDiagnosticTraceStage::rtpIngress, "rtp.ingress"},
	{AudioDiagnosticTraceStage::jitterBuffer, "jitter.buffer"},
	{AudioDiagnosticTraceStage::decoder, "decoder"},
	{AudioDiagnosticTraceStage::concealment, "concealment"},
	{AudioDiagnosticTraceStage::receiverBuffer, "receiver.buffer"},
	{AudioDiagnosticTraceStage::bridgeCapture, "bridge.capture"},
	{AudioDiagnosticTraceStage::bridgeRender, "bridge.render"},
	{AudioDiagnosticTraceStage::hardwareCallback, "hardware.callback"},
	{AudioDiagnosticTraceStage::routeLifecycle, "route.lifecycle"},
	{AudioDiagnosticTraceStage::unrecognized, "unrecognized"},
};
inline constexpr EnumTable<AudioDiagnosticTraceStage> kAudioDiagnosticTraceStages{kAudioDiagnosticTraceStageCases};

enum class AudioDiagnosticTraceDecision {
	packetReceived,
	packetAccepted,
	duplicateDropped,
	outOfOrderAccepted,
	lateDropped,
	sequenceGap,
	buffered,
	notYetDue,
	decodeSucceeded,
	codecPLC,
	codecFEC,
	g711Repeated,
	silenceInserted,
	framesRequested,
	framesSupplied,
	bufferUnderrun,
	operationStarted,
	operationSucceeded,
	operationFailed,
	unrecognized
};
inline constexpr EnumCase<AudioDiagnosticTraceDecision> kAudioDiagnosticTraceDecisionCases[] = {
	{AudioDiagnosticTraceDecision::packetReceived, "packet.received"},
	{AudioDiagnosticTraceDecision::packetAccepted, "packet.accepted"},
	{AudioDiagnosticTraceDecision::duplicateDropped, "packet.duplicate-dropped"},
	{AudioDiagnosticTraceDecision::outOfOrderAccepted, "packet.out-of-order-accepted"},
	{AudioDiagnosticTraceDecision::lateDropped, "packet.late-dropped"},
	{AudioDiagnosticTraceDecision::sequenceGap, "packet.sequence-gap"},
	{AudioDiagnosticTraceDecision::buffered, "buffered"},
	{AudioDiagnosticTraceDecision::notYetDue, "buffer.not-yet-due"},
	{AudioDiagnosticTraceDecision::decodeSucceeded, "decode.succeeded"},
	{AudioDiagnosticTraceDecision::codecPLC, "concealment.codec-plc"},
	{AudioDiagnosticTraceDecision::codecFEC, "concealment.codec-fec"},
	{AudioDiagnosticTraceDecision::g711Repeated, "concealment.g711-repeated"},
	{AudioDiagnosticTraceDecision::silenceInserted, "silence.inserted"},
	{AudioDiagnosticTraceDecision::framesRequested, "frames.requested"},
	{AudioDiagnosticTraceDecision::framesSupplied, "frames.supplied"},
	{AudioDiagnosticTraceDecision::bufferUnderrun, "buffer.underrun"},
	{AudioDiagnosticTraceDecision::operationStarted, "operation.started"},
	{AudioDiagnosticTraceDecision::operationSucceeded, "operation.succeeded"},
	{AudioDiagnosticTraceDecision::operationFailed, "operation.failed"},
	{AudioDiagnosticTraceDecision::unrecognized, "unrecognized"},
};
inline constexpr EnumTable<AudioDiagnosticTraceDecision> kAudioDiagnosticTraceDecisions{
	kAudioDiagnosticTraceDecisionCases};

// One trace entry. JSON keys are the field names; the seven required fields
// are always written, the optional ones only when present.
struct AudioDiagnosticTraceEntry {
	static constexpr std::int64_t currentSchemaVersion = 2;

	std::int64_t schemaVersion = currentSchemaVersion;
	std::uint64_t monotonicNanoseconds = 0;
	std::uint64_t traceSequence = 0;
	AudioDiagnosticTraceSampleKind sampleKind = AudioDiagnosticTraceSampleKind::unrecognized;
	AudioDiagnosticTraceStage stage = AudioDiagnosticTraceStage::unrecognized;
	AudioDiagnosticTraceDecision decision = AudioDiagnosticTraceDecision::unrecognized;
	std::uint64_t sourceEpoch = 0;
	std::optional<std::uint64_t> sourceFingerprint = std::nullopt;
	std::optional<std::uint16_t> rtpSequenceNumber = std::nullopt;
	std::optional<std::uint16_t> expectedRTPSequenceNumber = std::nullopt;
	std::optional<std::int64_t> rtpTimestampDelta = std::nullopt;
	std::optional<std::uint8_t> payloadType = std::nullopt;
	std::optional<std::uint32_t> lostPacketCount = std::nullopt;
	std::optional<std::uint32_t> jitterBufferOccupancyPackets = std::nullopt;
	std::optional<std::uint32_t> requestedFrames = std::nullopt;
	std::optional<std::uint32_t> suppliedFrames = std::nullopt;

	// rtpSequenceNumber - expectedRTPSequenceNumber modulo 2^16, read as a
	// signed 16-bit value (so a wrap of the counter gives a small difference);
	// absent unless both are present.
	std::optional<int> signedRTPSequenceDelta() const;

	bool operator==(const AudioDiagnosticTraceEntry &) const = default;
	Json toJson() const;
	// Throws JsonDecodeError for a missing required key or a wrong type/range.
	static AudioDiagnosticTraceEntry fromJson(const Json &j);
};

// One drained batch. Immutable: construction keeps at most
// min(consumerEntryLimit, maximumEntryCount) entries from the front and counts
// the rest in consumerTruncatedEntryCount (saturating).
struct AudioDiagnosticTraceBatch {
	static constexpr std::int64_t currentSchemaVersion = 2;
	static constexpr std::size_t maximumEntryCount = 256;

	AudioDiagnosticTraceBatch(std::int64_t schemaVersion, std::uint64_t drainSequence,
		std::uint64_t audioSessionGeneration, bool isTerminal, AudioDiagnosticTraceMode mode,
		std::uint64_t cumulativeNativeDropCount, std::uint64_t cumulativeDetailExpirationCount,
		std::uint32_t detailSampleBudgetRemaining, std::uint64_t consumerTruncatedEntryCount,
		std::uint64_t consumerMissingDrainCount, std::uint64_t consumerMissingTraceEntryCount,
		std::uint64_t consumerReplayedTraceEntryCount, std::uint64_t consumerDuplicateTraceEntryCount,
		std::uint64_t consumerOutOfOrderTraceEntryCount, std::uint64_t consumerPersistenceTruncatedEntryCount,
		std::uint64_t consumerPersistenceSuppressedBatchCount, std::vector<AudioDiagnosticTraceEntry> entries,
		std::int64_t consumerEntryLimit);

	std::int64_t schemaVersion() const { return schemaVersion_; }
	std::uint64_t drainSequence() const { return drainSequence_; }
	std::uint64_t audioSessionGeneration() const { return audioSessionGeneration_; }
	bool isTerminal() const { return isTerminal_; }
	AudioDiagnosticTraceMode mode() const { return mode_; }
	std::uint64_t cumulativeNativeDropCount() const { return cumulativeNativeDropCount_; }
	std::uint64_t cumulativeDetailExpirationCount() const { return cumulativeDetailExpirationCount_; }
	std::uint32_t detailSampleBudgetRemaining() const { return detailSampleBudgetRemaining_; }
	std::uint64_t consumerTruncatedEntryCount() const { return consumerTruncatedEntryCount_; }
	std::uint64_t consumerMissingDrainCount() const { return consumerMissingDrainCount_; }
	std::uint64_t consumerMissingTraceEntryCount() const { return consumerMissingTraceEntryCount_; }
	std::uint64_t consumerReplayedTraceEntryCount() const { return consumerReplayedTraceEntryCount_; }
	std::uint64_t consumerDuplicateTraceEntryCount() const { return consumerDuplicateTraceEntryCount_; }
	std::uint64_t consumerOutOfOrderTraceEntryCount() const { return consumerOutOfOrderTraceEntryCount_; }
	std::uint64_t consumerPersistenceTruncatedEntryCount() const { return consumerPersistenceTruncatedEntryCount_; }
	std::uint64_t consumerPersistenceSuppressedBatchCount() const
	{
		return consumerPersistenceSuppressedBatchCount_;
	}
	const std::vector<AudioDiagnosticTraceEntry> &entries() const { return entries_; }

	bool operator==(const AudioDiagnosticTraceBatch &) const = default;

	// All seventeen keys are always written.
	Json toJson() const;
	// Lenient where the layout allows (defaults for the optional keys, unknown
	// enumeration texts as `unrecognized`, entries beyond 256 dropped and
	// counted); throws JsonDecodeError when drainSequence or
	// audioSessionGeneration is missing, a value has the wrong type or range,
	// or an entry fails to decode.
	static AudioDiagnosticTraceBatch fromJson(const Json &j);

private:
	std::int64_t schemaVersion_;
	std::uint64_t drainSequence_;
	std::uint64_t audioSessionGeneration_;
	bool isTerminal_;
	AudioDiagnosticTraceMode mode_;
	std::uint64_t cumulativeNativeDropCount_;
	std::uint64_t cumulativeDetailExpirationCount_;
	std::uint32_t detailSampleBudgetRemaining_;
	std::uint64_t consumerTruncatedEntryCount_;
	std::uint64_t consumerMissingDrainCount_;
	std::uint64_t consumerMissingTraceEntryCount_;
	std::uint64_t consumerReplayedTraceEntryCount_;
	std::uint64_t consumerDuplicateTraceEntryCount_;
	std::uint64_t consumerOutOfOrderTraceEntryCount_;
	std::uint64_t consumerPersistenceTruncatedEntryCount_;
	std::uint64_t consumerPersistenceSuppressedBatchCount_;
	std::vector<AudioDiagnosticTraceEntry> entries_;
};

} // namespace rovuzo
