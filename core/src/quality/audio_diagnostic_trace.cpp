/*
 * Converts diagnostic trace entries and the batches that carry them to and from JSON, and keeps
 * each batch within a fixed entry cap. The batch constructor trims the list and adds what it cut
 * to the truncation counter, so the loss stays visible. Decoding does the same trimming while it
 * reads, then hands the total to that constructor. A batch written out and read again therefore
 * keeps its count, because its list already fits the cap.
 */
#include <rovuzo/core/quality/audio_diagnostic_trace.h>

#include <algorithm>

namespace rovuzo {
namespace {

// Clamps at UINT64_MAX. The test subtracts instead of adding, since a + b could already have
// wrapped by the time it was compared.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b)
{
	return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// For fields with a default: the fallback replaces a result that json::optional leaves empty.
template <typename T>
T optionalOr(const Json &j, std::string_view key, T fallback)
{
	return json::optional<T>(j, key).value_or(fallback);
}

} // namespace

// Signed distance from the expected to the received sequence number, in -32768 to 32767; positive
// means ahead of the expected one. Empty unless both numbers are known.
std::optional<int> AudioDiagnosticTraceEntry::signedRTPSequenceDelta() const
{
	if (!rtpSequenceNumber || !expectedRTPSequenceNumber)
		return std::nullopt;
	// The cast brings the int difference back to 16 bits, so the distance survives wraparound:
	// received 2 with expected 65534 gives 4.
	const auto diff = static_cast<std::uint16_t>(*rtpSequenceNumber - *expectedRTPSequenceNumber);
	// The upper half of the range means behind: received 65534 with expected 2 gives 65532, then
	// 65532 - 65536 = -4.
	return diff >= 0x8000 ? static_cast<int>(diff) - 0x10000 : static_cast<int>(diff);
}

Json AudioDiagnosticTraceEntry::toJson() const
{
	Json j = Json::object();
	j["schemaVersion"] = schemaVersion;
	j["monotonicNanoseconds"] = monotonicNanoseconds;
	j["traceSequence"] = traceSequence;
	json::putEnum(j, "sampleKind", sampleKind, kAudioDiagnosticTraceSampleKinds);
	json::putEnum(j, "stage", stage, kAudioDiagnosticTraceStages);
	json::putEnum(j, "decision", decision, kAudioDiagnosticTraceDecisions);
	j["sourceEpoch"] = sourceEpoch;
	json::putOptional(j, "sourceFingerprint", sourceFingerprint);
	json::putOptional(j, "rtpSequenceNumber", rtpSequenceNumber);
	json::putOptional(j, "expectedRTPSequenceNumber", expectedRTPSequenceNumber);
	json::putOptional(j, "rtpTimestampDelta", rtpTimestampDelta);
	json::putOptional(j, "payloadType", payloadType);
	json::putOptional(j, "lostPacketCount", lostPacketCount);
	json::putOptional(j, "jitterBufferOccupancyPackets", jitterBufferOccupancyPackets);
	json::putOptional(j, "requestedFrames", requestedFrames);
	json::putOptional(j, "suppliedFrames", suppliedFrames);
	return j;
}

AudioDiagnosticTraceEntry AudioDiagnosticTraceEntry::fromJson(const Json &j)
{
	AudioDiagnosticTraceEntry e;
	e.schemaVersion = json::require<std::int64_t>(j, "schemaVersion");
	e.monotonicNanoseconds = json::require<std::uint64_t>(j, "monotonicNanoseconds");
	e.traceSequence = json::require<std::uint64_t>(j, "traceSequence");
	// For the three enums unrecognized is handed in as the fallback, while the keys themselves
	// stay required.
	e.sampleKind = json::requireEnumOr(
		j, "sampleKind", kAudioDiagnosticTraceSampleKinds, AudioDiagnosticTraceSampleKind::unrecognized);
	e.stage = json::requireEnumOr(j, "stage", kAudioDiagnosticTraceStages, AudioDiagnosticTraceStage::unrecognized);
	e.decision = json::requireEnumOr(
		j, "decision", kAudioDiagnosticTraceDecisions, AudioDiagnosticTraceDecision::unrecognized);
	e.sourceEpoch = json::require<std::uint64_t>(j, "sourceEpoch");
	e.sourceFingerprint = json::optional<std::uint64_t>(j, "sourceFingerprint");
	// Read as 16 bits, the width signedRTPSequenceDelta relies on for its wraparound.
	e.rtpSequenceNumber = json::optional<std::uint16_t>(j, "rtpSequenceNumber");
	e.expectedRTPSequenceNumber = json::optional<std::uint16_t>(j, "expectedRTPSequenceNumber");
	e.rtpTimestampDelta = json::optional<std::int64_t>(j, "rtpTimestampDelta");
	e.payloadType = json::optional<std::uint8_t>(j, "payloadType");
	e.lostPacketCount = json::optional<std::uint32_t>(j, "lostPacketCount");
	e.jitterBufferOccupancyPackets = json::optional<std::uint32_t>(j, "jitterBufferOccupancyPackets");
	e.requestedFrames = json::optional<std::uint32_t>(j, "requestedFrames");
	e.suppliedFrames = json::optional<std::uint32_t>(j, "suppliedFrames");
	return e;
}

// Keeps the first entries up to the smaller of consumerEntryLimit and maximumEntryCount, and adds
// the rest to the truncation count passed in. Many neighbouring parameters share the type
// std::uint64_t, so two swapped arguments compile without complaint.
AudioDiagnosticTraceBatch::AudioDiagnosticTraceBatch(std::int64_t schemaVersion, std::uint64_t drainSequence,
	std::uint64_t audioSessionGeneration, bool isTerminal, AudioDiagnosticTraceMode mode,
	std::uint64_t cumulativeNativeDropCount, std::uint64_t cumulativeDetailExpirationCount,
	std::uint32_t detailSampleBudgetRemaining, std::uint64_t consumerTruncatedEntryCount,
	std::uint64_t consumerMissingDrainCount, std::uint64_t consumerMissingTraceEntryCount,
	std::uint64_t consumerReplayedTraceEntryCount, std::uint64_t consumerDuplicateTraceEntryCount,
	std::uint64_t consumerOutOfOrderTraceEntryCount, std::uint64_t consumerPersistenceTruncatedEntryCount,
	std::uint64_t consumerPersistenceSuppressedBatchCount, std::vector<AudioDiagnosticTraceEntry> entries,
	std::int64_t consumerEntryLimit)
    : schemaVersion_(schemaVersion), drainSequence_(drainSequence), audioSessionGeneration_(audioSessionGeneration),
      isTerminal_(isTerminal), mode_(mode), cumulativeNativeDropCount_(cumulativeNativeDropCount),
      cumulativeDetailExpirationCount_(cumulativeDetailExpirationCount),
      detailSampleBudgetRemaining_(detailSampleBudgetRemaining),
      consumerTruncatedEntryCount_(consumerTruncatedEntryCount), consumerMissingDrainCount_(consumerMissingDrainCount),
      consumerMissingTraceEntryCount_(consumerMissingTraceEntryCount),
      consumerReplayedTraceEntryCount_(consumerReplayedTraceEntryCount),
      consumerDuplicateTraceEntryCount_(consumerDuplicateTraceEntryCount),
      consumerOutOfOrderTraceEntryCount_(consumerOutOfOrderTraceEntryCount),
      consumerPersistenceTruncatedEntryCount_(consumerPersistenceTruncatedEntryCount),
      consumerPersistenceSuppressedBatchCount_(consumerPersistenceSuppressedBatchCount), entries_(std::move(entries))
{
	// The entries parameter was moved from in the initialiser list, so the body works on entries_.
	std::size_t kept = 0;
	// A limit of zero or below keeps nothing; the test also stops a negative limit from becoming a
	// huge unsigned value in the cast below.
	if (consumerEntryLimit >= 1)
		kept = std::min({static_cast<std::uint64_t>(consumerEntryLimit),
			static_cast<std::uint64_t>(entries_.size()), static_cast<std::uint64_t>(maximumEntryCount)});
	// Computed before the resize, which changes the size it reads. With 300 entries and a limit of
	// 1000, 256 stay and 44 are counted.
	const std::size_t dropped = entries_.size() - kept;
	entries_.resize(kept);
	consumerTruncatedEntryCount_ = addSaturating(consumerTruncatedEntryCount_, dropped);
}

// consumerEntryLimit isn't stored, so the output shows its effect only through the shortened list
// and the truncation count.
Json AudioDiagnosticTraceBatch::toJson() const
{
	Json j = Json::object();
	j["schemaVersion"] = schemaVersion_;
	j["drainSequence"] = drainSequence_;
	j["audioSessionGeneration"] = audioSessionGeneration_;
	j["isTerminal"] = isTerminal_;
	json::putEnum(j, "mode", mode_, kAudioDiagnosticTraceModes);
	j["cumulativeNativeDropCount"] = cumulativeNativeDropCount_;
	j["cumulativeDetailExpirationCount"] = cumulativeDetailExpirationCount_;
	j["detailSampleBudgetRemaining"] = detailSampleBudgetRemaining_;
	j["consumerTruncatedEntryCount"] = consumerTruncatedEntryCount_;
	j["consumerMissingDrainCount"] = consumerMissingDrainCount_;
	j["consumerMissingTraceEntryCount"] = consumerMissingTraceEntryCount_;
	j["consumerReplayedTraceEntryCount"] = consumerReplayedTraceEntryCount_;
	j["consumerDuplicateTraceEntryCount"] = consumerDuplicateTraceEntryCount_;
	j["consumerOutOfOrderTraceEntryCount"] = consumerOutOfOrderTraceEntryCount_;
	j["consumerPersistenceTruncatedEntryCount"] = consumerPersistenceTruncatedEntryCount_;
	j["consumerPersistenceSuppressedBatchCount"] = consumerPersistenceSuppressedBatchCount_;
	Json entries = Json::array();
	for (const auto &e : entries_)
		entries.push_back(e.toJson());
	j["entries"] = std::move(entries);
	return j;
}

// Rebuilds a batch from JSON. drainSequence and audioSessionGeneration are the required keys; the
// others fall back to a default when absent.
AudioDiagnosticTraceBatch AudioDiagnosticTraceBatch::fromJson(const Json &j)
{
	// Entries first: every element must decode, only the first 256 are kept.
	std::vector<AudioDiagnosticTraceEntry> entries;
	std::uint64_t overflow = 0;
	// A missing or null list counts as no entries.
	if (const Json *list = json::find(j, "entries"); list && !list->is_null()) {
		if (!list->is_array())
			json::detail::failType("entries", *list, "an array");
		// Reserves for at most the cap, however long the list.
		entries.reserve(std::min(list->size(), maximumEntryCount));
		for (const Json &element : *list) {
			auto entry = AudioDiagnosticTraceEntry::fromJson(element);
			if (entries.size() < maximumEntryCount)
				entries.push_back(std::move(entry));
			else
				overflow = addSaturating(overflow, 1);
		}
	}
	std::uint64_t truncated = overflow;
	// Entries cut now join those the JSON already reports: 300 elements and a given count of 5
	// make 44 + 5 = 49.
	if (auto given = json::optional<std::uint64_t>(j, "consumerTruncatedEntryCount"))
		truncated = addSaturating(*given, overflow);

	const auto schemaVersion = optionalOr<std::int64_t>(j, "schemaVersion", currentSchemaVersion);
	const auto drainSequence = json::require<std::uint64_t>(j, "drainSequence");
	const auto generation = json::require<std::uint64_t>(j, "audioSessionGeneration");
	const auto isTerminal = optionalOr<bool>(j, "isTerminal", false);
	// Absent and unknown modes end up alike as unrecognized.
	const auto mode =
		json::optionalEnumOr(j, "mode", kAudioDiagnosticTraceModes, AudioDiagnosticTraceMode::unrecognized)
			.value_or(AudioDiagnosticTraceMode::unrecognized);
	const auto nativeDrops = optionalOr<std::uint64_t>(j, "cumulativeNativeDropCount", 0);
	const auto expirations = optionalOr<std::uint64_t>(j, "cumulativeDetailExpirationCount", 0);
	const auto budget = optionalOr<std::uint32_t>(j, "detailSampleBudgetRemaining", 0);

	// Each value gets a named local because the constructor takes them by position; their order in
	// the call below must match its parameter list.
	const auto missingDrains = optionalOr<std::uint64_t>(j, "consumerMissingDrainCount", 0);
	const auto missingEntries = optionalOr<std::uint64_t>(j, "consumerMissingTraceEntryCount", 0);
	const auto replayed = optionalOr<std::uint64_t>(j, "consumerReplayedTraceEntryCount", 0);
	const auto duplicates = optionalOr<std::uint64_t>(j, "consumerDuplicateTraceEntryCount", 0);
	const auto outOfOrder = optionalOr<std::uint64_t>(j, "consumerOutOfOrderTraceEntryCount", 0);
	const auto persistenceTruncated = optionalOr<std::uint64_t>(j, "consumerPersistenceTruncatedEntryCount", 0);
	const auto persistenceSuppressed = optionalOr<std::uint64_t>(j, "consumerPersistenceSuppressedBatchCount", 0);

	// The constructor's cut to 256 adds nothing after the loop above.
	return AudioDiagnosticTraceBatch(schemaVersion, drainSequence, generation, isTerminal, mode, nativeDrops,
		expirations, budget, truncated, missingDrains, missingEntries, replayed, duplicates, outOfOrder,
		persistenceTruncated, persistenceSuppressed, std::move(entries),
		static_cast<std::int64_t>(maximumEntryCount));
}

} // namespace rovuzo
