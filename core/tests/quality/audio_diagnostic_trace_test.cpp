/*
 * Checks the audio diagnostic trace: the texts of its enumerations, single entries and the batches
 * that carry them. Small builders make entries numbered by position, which the tests pass to the
 * batch constructor or write to JSON and read back. Reading is tolerant of unknown enumeration
 * texts and extra keys but strict about types, ranges and required keys. A batch keeps at most 256
 * entries, whether it is constructed or read, and adds the dropped ones to its truncation counter.
 * Changes to key names, defaults or enumeration texts show up here because whole JSON texts are
 * compared.
 */
#include <rovuzo/core/quality/audio_diagnostic_trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {
namespace {

// Fills the seven required fields and leaves the optional ones unset. The sequence number is the
// only input, so entries differ in a predictable way and a test can recognise one by its position.
AudioDiagnosticTraceEntry entry(std::uint64_t sequence)
{
	AudioDiagnosticTraceEntry e;
	e.monotonicNanoseconds = 1000 + sequence;
	e.traceSequence = sequence;
	e.sampleKind = AudioDiagnosticTraceSampleKind::anomaly;
	e.stage = AudioDiagnosticTraceStage::jitterBuffer;
	e.decision = AudioDiagnosticTraceDecision::lateDropped;
	e.sourceEpoch = 1;
	return e;
}

// Entry i carries traceSequence i, on which the order checks of the batch tests rely.
std::vector<AudioDiagnosticTraceEntry> entries(std::size_t count)
{
	std::vector<AudioDiagnosticTraceEntry> out;
	for (std::size_t i = 0; i < count; ++i)
		out.push_back(entry(i));
	return out;
}

// Varies only what the capping tests need: the entries, the limit and the number already counted
// as truncated. The other counters stay 0.
AudioDiagnosticTraceBatch batch(
	std::vector<AudioDiagnosticTraceEntry> list, std::int64_t limit, std::uint64_t truncated = 0)
{
	return AudioDiagnosticTraceBatch(2, 1, 1, false, AudioDiagnosticTraceMode::detailed, 0, 0, 0, truncated, 0, 0,
		0, 0, 0, 0, 0, std::move(list), limit);
}

// Holds exactly the keys an entry cannot do without, so removing any one of them must make reading
// fail.
const char *kMinimalEntry =
	R"({"schemaVersion":2,"monotonicNanoseconds":5,"traceSequence":9,"sampleKind":"detailed","stage":"decoder","decision":"decode.succeeded","sourceEpoch":3})";

// Builds the list as plain JSON rather than through a batch, because the batch constructor would
// already cut it down to 256.
Json entriesJson(std::size_t count)
{
	Json list = Json::array();
	for (std::size_t i = 0; i < count; ++i)
		list.push_back(entry(i).toJson());
	return list;
}

// Collects the texts in the order the table lists its cases, so the test below pins both spelling
// and order.
template <typename E>
std::vector<std::string> raws(const EnumTable<E> &table)
{
	std::vector<std::string> out;
	for (E e : table.cases())
		out.emplace_back(table.raw(e));
	return out;
}

TEST(AudioDiagnosticTraceVocabulary, RawValuesInDeclarationOrder)
{
	EXPECT_EQ(raws(kAudioDiagnosticTraceModes),
		(std::vector<std::string>{"disabled", "anomaly", "detailed", "unrecognized"}));
	EXPECT_EQ(raws(kAudioDiagnosticTraceSampleKinds),
		(std::vector<std::string>{"anomaly", "detailed", "unrecognized"}));
	EXPECT_EQ(raws(kAudioDiagnosticTraceStages),
		(std::vector<std::string>{"rtp.ingress", "jitter.buffer", "decoder", "concealment", "receiver.buffer",
			"bridge.capture", "bridge.render", "hardware.callback", "route.lifecycle", "unrecognized"}));
	EXPECT_EQ(raws(kAudioDiagnosticTraceDecisions),
		(std::vector<std::string>{"packet.received", "packet.accepted", "packet.duplicate-dropped",
			"packet.out-of-order-accepted", "packet.late-dropped", "packet.sequence-gap", "buffered",
			"buffer.not-yet-due", "decode.succeeded", "concealment.codec-plc", "concealment.codec-fec",
			"concealment.g711-repeated", "silence.inserted", "frames.requested", "frames.supplied",
			"buffer.underrun", "operation.started", "operation.succeeded", "operation.failed",
			"unrecognized"}));
}

// Lookup in the table is strict: enumerator names such as anomalyOnly and other letter case give
// no value at all. Mapping unknown text to unrecognized happens only when JSON is read.
TEST(AudioDiagnosticTraceVocabulary, ConstructionFromRawIsExact)
{
	EXPECT_EQ(kAudioDiagnosticTraceModes.fromRaw("anomaly"), AudioDiagnosticTraceMode::anomalyOnly);
	EXPECT_EQ(kAudioDiagnosticTraceModes.fromRaw("anomalyOnly"), std::nullopt);
	EXPECT_EQ(kAudioDiagnosticTraceModes.fromRaw("Detailed"), std::nullopt);
	EXPECT_EQ(kAudioDiagnosticTraceModes.fromRaw("unrecognized"), AudioDiagnosticTraceMode::unrecognized);
	EXPECT_EQ(kAudioDiagnosticTraceStages.fromRaw("rtpIngress"), std::nullopt);
	EXPECT_EQ(kAudioDiagnosticTraceDecisions.fromRaw("packet.duplicate-dropped"),
		AudioDiagnosticTraceDecision::duplicateDropped);
}

TEST(AudioDiagnosticTraceEntry, SignedSequenceDelta)
{
	struct Case {
		std::optional<std::uint16_t> actual, expected;
		std::optional<int> delta;
	};
	// The delta is actual minus expected modulo 2^16, read as a signed 16-bit number, so it stays
	// small across the wrap: 2 - 65534 is -65532, and adding 65536 gives 4. At a distance of
	// exactly 32768 the direction is ambiguous, and both orders give -32768. If either number is
	// absent there is no delta.
	const Case cases[] = {
		{100, 100, 0},
		{2, 65534, 4},
		{65534, 2, -4},
		{101, 100, 1},
		{0, 32768, -32768},
		{32767, 0, 32767},
		{32768, 0, -32768},
		{100, std::nullopt, std::nullopt},
		{std::nullopt, 100, std::nullopt},
		{std::nullopt, std::nullopt, std::nullopt},
	};
	for (const auto &c : cases) {
		auto e = entry(1);
		e.rtpSequenceNumber = c.actual;
		e.expectedRTPSequenceNumber = c.expected;
		EXPECT_EQ(e.signedRTPSequenceDelta(), c.delta)
			<< (c.actual ? *c.actual : -1) << " vs " << (c.expected ? *c.expected : -1);
	}
}

TEST(AudioDiagnosticTraceEntry, JsonRoundTripAndOptionalKeys)
{
	// Puts most optional fields at the edge of their range, where a too narrow or wrongly signed
	// type would lose the value. The unusual schema version must be kept as it is.
	auto full = entry(7);
	full.schemaVersion = 99;
	full.monotonicNanoseconds = UINT64_MAX;
	full.sourceFingerprint = UINT64_MAX;
	full.rtpSequenceNumber = 65535;
	full.expectedRTPSequenceNumber = 0;
	full.rtpTimestampDelta = INT64_MIN;
	full.payloadType = 255;
	full.lostPacketCount = UINT32_MAX;
	full.jitterBufferOccupancyPackets = 4;
	full.requestedFrames = 480;
	full.suppliedFrames = 240;
	const Json written = full.toJson();
	// Seven required keys plus the nine optional ones set above.
	EXPECT_EQ(written.size(), 16u);
	EXPECT_EQ(written["stage"], "jitter.buffer");
	EXPECT_EQ(written["decision"], "packet.late-dropped");
	EXPECT_EQ(written["monotonicNanoseconds"].get<std::uint64_t>(), UINT64_MAX);
	// Goes through text and not just the JSON object, so printing and parsing of the extreme
	// numbers is covered too.
	EXPECT_EQ(AudioDiagnosticTraceEntry::fromJson(json::parse(json::dump(written))), full);

	// Optional keys missing or null read as absent and are not written back.
	for (const char *text : {kMinimalEntry,
		     R"({"schemaVersion":2,"monotonicNanoseconds":5,"traceSequence":9,"sampleKind":"detailed","stage":"decoder","decision":"decode.succeeded","sourceEpoch":3,"sourceFingerprint":null,"payloadType":null,"extra":"x"})"}) {
		const auto e = AudioDiagnosticTraceEntry::fromJson(json::parse(text));
		EXPECT_FALSE(e.sourceFingerprint);
		EXPECT_FALSE(e.payloadType);
		EXPECT_FALSE(e.rtpSequenceNumber);
		// Parsing and dumping the minimal text puts both sides in the same key order. The
		// comparison also shows that the unknown key extra is ignored and not written back.
		EXPECT_EQ(json::dump(e.toJson()), json::dump(json::parse(kMinimalEntry)));
	}
}

TEST(AudioDiagnosticTraceEntry, UnknownEnumerationTextsReadAsUnrecognized)
{
	// A text that the enumeration does not know is accepted but not preserved: after reading, it
	// is written back as unrecognized.
	struct Case {
		const char *key;
		const char *text;
	};
	const Case cases[] = {
		{"stage", "rtp.egress"},
		{"stage", "RTP.INGRESS"},
		{"decision", "packet.exploded"},
		{"decision", ""},
		{"sampleKind", "debug"},
	};
	for (const auto &c : cases) {
		Json j = json::parse(kMinimalEntry);
		j[c.key] = c.text;
		const auto e = AudioDiagnosticTraceEntry::fromJson(j);
		EXPECT_EQ(e.toJson()[c.key], "unrecognized") << c.key << "=" << c.text;
	}
}

TEST(AudioDiagnosticTraceEntry, MalformedEntriesFail)
{
	struct Case {
		const char *key;
		Json value; // null value means: remove the key
	};
	// After the removals come wrong types and values just outside the range: 65536 for 16 bits,
	// 256 for 8 bits, 2^32 for 32 bits and 2^63 for a signed 64-bit number. Optional fields may be
	// absent, but a bad value in one still fails the entry. Enumeration fields forgive unknown
	// text, not a number or a bool.
	const Case cases[] = {
		{"schemaVersion", nullptr},
		{"monotonicNanoseconds", nullptr},
		{"traceSequence", nullptr},
		{"sampleKind", nullptr},
		{"stage", nullptr},
		{"decision", nullptr},
		{"sourceEpoch", nullptr},
		{"stage", 3},
		{"decision", true},
		{"traceSequence", -1},
		{"traceSequence", "9"},
		{"monotonicNanoseconds", 1.5},
		{"rtpSequenceNumber", 65536},
		{"expectedRTPSequenceNumber", -1},
		{"payloadType", 256},
		{"lostPacketCount", 4294967296ull},
		{"sourceFingerprint", -1},
		{"rtpTimestampDelta", 9223372036854775808ull},
		{"requestedFrames", "480"},
		{"suppliedFrames", Json::array()},
	};
	for (const auto &c : cases) {
		Json j = json::parse(kMinimalEntry);
		// Null in the table means removal, so an explicit null in the document cannot be expressed
		// there and is tested separately after the loop.
		if (c.value.is_null())
			j.erase(c.key);
		else
			j[c.key] = c.value;
		EXPECT_THROW(AudioDiagnosticTraceEntry::fromJson(j), JsonDecodeError) << json::dump(j);
	}
	// A required key with null counts as missing.
	Json j = json::parse(kMinimalEntry);
	j["sourceEpoch"] = nullptr;
	EXPECT_THROW(AudioDiagnosticTraceEntry::fromJson(j), JsonDecodeError);
}

TEST(AudioDiagnosticTraceBatch, ConstructionCapsEntries)
{
	struct Case {
		std::size_t given;
		std::int64_t limit;
		std::uint64_t truncatedBefore;
		std::size_t kept;
		std::uint64_t truncatedAfter;
	};
	// The limit is clamped to 0 to 256, and the entries cut off are added to the count passed in:
	// 300 entries at limit 256 drop 44, and 44 + 5 gives 49. A negative limit keeps nothing, so 10
	// + 2 gives 12. The sum stops at UINT64_MAX instead of wrapping, as with UINT64_MAX - 3 plus
	// 6.
	const Case cases[] = {
		{300, 256, 5, 256, 49},
		{10, 4, 0, 4, 6},
		{10, 0, 0, 0, 10},
		{10, -3, 2, 0, 12},
		{300, 1000, 0, 256, 44},
		{10, 256, 7, 10, 7},
		{0, 256, 0, 0, 0},
		{10, 4, UINT64_MAX, 4, UINT64_MAX},
		{10, 4, UINT64_MAX - 3, 4, UINT64_MAX},
		{10, INT64_MIN, 0, 0, 10},
	};
	for (const auto &c : cases) {
		const auto b = batch(entries(c.given), c.limit, c.truncatedBefore);
		// Has to stop the test on a mismatch, because the loop below indexes up to the expected
		// count.
		ASSERT_EQ(b.entries().size(), c.kept) << c.given << " limit " << c.limit;
		// The entries kept are the first ones in their original order; the tail is what gets
		// dropped.
		for (std::size_t i = 0; i < c.kept; ++i)
			EXPECT_EQ(b.entries()[i].traceSequence, i);
		EXPECT_EQ(b.consumerTruncatedEntryCount(), c.truncatedAfter) << c.given << " limit " << c.limit;
	}
}

TEST(AudioDiagnosticTraceBatch, ConstructionStoresEveryOtherField)
{
	// The neighbouring integer arguments are easy to mix up, so each gets its own value from 11 to
	// 23 and a swap shows in the accessors below.
	const AudioDiagnosticTraceBatch b(-4, 11, 12, true, AudioDiagnosticTraceMode::anomalyOnly, 13, 14, 15, 16, 17,
		18, 19, 20, 21, 22, 23, entries(2), 256);
	EXPECT_EQ(b.schemaVersion(), -4);
	EXPECT_EQ(b.drainSequence(), 11u);
	EXPECT_EQ(b.audioSessionGeneration(), 12u);
	EXPECT_TRUE(b.isTerminal());
	EXPECT_EQ(b.mode(), AudioDiagnosticTraceMode::anomalyOnly);
	EXPECT_EQ(b.cumulativeNativeDropCount(), 13u);
	EXPECT_EQ(b.cumulativeDetailExpirationCount(), 14u);
	EXPECT_EQ(b.detailSampleBudgetRemaining(), 15u);
	EXPECT_EQ(b.consumerTruncatedEntryCount(), 16u);
	EXPECT_EQ(b.consumerMissingDrainCount(), 17u);
	EXPECT_EQ(b.consumerMissingTraceEntryCount(), 18u);
	EXPECT_EQ(b.consumerReplayedTraceEntryCount(), 19u);
	EXPECT_EQ(b.consumerDuplicateTraceEntryCount(), 20u);
	EXPECT_EQ(b.consumerOutOfOrderTraceEntryCount(), 21u);
	EXPECT_EQ(b.consumerPersistenceTruncatedEntryCount(), 22u);
	EXPECT_EQ(b.consumerPersistenceSuppressedBatchCount(), 23u);

	// The dump lists keys alphabetically, not in constructor order, and the mode appears as its
	// text anomaly. The expected string has to follow the same order when a field is added.
	EXPECT_EQ(json::dump(b.toJson()),
		std::string(
			R"({"audioSessionGeneration":12,"consumerDuplicateTraceEntryCount":20,)"
			R"("consumerMissingDrainCount":17,"consumerMissingTraceEntryCount":18,)"
			R"("consumerOutOfOrderTraceEntryCount":21,"consumerPersistenceSuppressedBatchCount":23,)"
			R"("consumerPersistenceTruncatedEntryCount":22,"consumerReplayedTraceEntryCount":19,)"
			R"("consumerTruncatedEntryCount":16,"cumulativeDetailExpirationCount":14,)"
			R"("cumulativeNativeDropCount":13,"detailSampleBudgetRemaining":15,"drainSequence":11,"entries":[)") +
			json::dump(entry(0).toJson()) + "," + json::dump(entry(1).toJson()) +
			R"(],"isTerminal":true,"mode":"anomaly","schemaVersion":-4})");
	EXPECT_EQ(AudioDiagnosticTraceBatch::fromJson(json::parse(json::dump(b.toJson()))), b);

	// Equality looks at the entries element by element.
	auto other = entries(2);
	// Zero is not the same as unset: the original entry has no payload type, so this one must make
	// the batches differ.
	other[1].payloadType = 0;
	EXPECT_NE(AudioDiagnosticTraceBatch(-4, 11, 12, true, AudioDiagnosticTraceMode::anomalyOnly, 13, 14, 15, 16, 17,
			  18, 19, 20, 21, 22, 23, other, 256),
		b);
}

TEST(AudioDiagnosticTraceBatch, MinimalJsonTakesDefaults)
{
	// Only drainSequence and audioSessionGeneration are required. Leaving another key out and
	// giving it as null must lead to the same batch.
	for (const char *text : {
		     R"({"drainSequence":4,"audioSessionGeneration":2})",
		     R"({"drainSequence":4,"audioSessionGeneration":2,"entries":null,"mode":null,"isTerminal":null,"schemaVersion":null,"consumerMissingDrainCount":null,"detailSampleBudgetRemaining":null})",
	     }) {
		const auto b = AudioDiagnosticTraceBatch::fromJson(json::parse(text));
		EXPECT_EQ(b.schemaVersion(), 2);
		EXPECT_EQ(b.drainSequence(), 4u);
		EXPECT_EQ(b.audioSessionGeneration(), 2u);
		EXPECT_FALSE(b.isTerminal());
		// An absent mode is not taken as disabled, so a reader can tell that the mode was never
		// stated.
		EXPECT_EQ(b.mode(), AudioDiagnosticTraceMode::unrecognized);
		EXPECT_TRUE(b.entries().empty());
		// Defaults are written out in full here, in contrast to the optional keys of an entry,
		// which are left out when unset.
		EXPECT_EQ(json::dump(b.toJson()),
			R"({"audioSessionGeneration":2,"consumerDuplicateTraceEntryCount":0,"consumerMissingDrainCount":0,)"
			R"("consumerMissingTraceEntryCount":0,"consumerOutOfOrderTraceEntryCount":0,)"
			R"("consumerPersistenceSuppressedBatchCount":0,"consumerPersistenceTruncatedEntryCount":0,)"
			R"("consumerReplayedTraceEntryCount":0,"consumerTruncatedEntryCount":0,)"
			R"("cumulativeDetailExpirationCount":0,"cumulativeNativeDropCount":0,)"
			R"("detailSampleBudgetRemaining":0,"drainSequence":4,"entries":[],"isTerminal":false,)"
			R"("mode":"unrecognized","schemaVersion":2})");
	}
}

TEST(AudioDiagnosticTraceBatch, JsonModes)
{
	struct Case {
		Json mode;
		AudioDiagnosticTraceMode read;
		const char *written;
	};
	// The JSON text decides, not the enumerator name: anomaly is read as anomalyOnly, whereas the
	// text anomalyOnly is as unknown as verbose. Unknown text is replaced by unrecognized when
	// written.
	const Case cases[] = {
		{"anomaly", AudioDiagnosticTraceMode::anomalyOnly, "anomaly"},
		{"disabled", AudioDiagnosticTraceMode::disabled, "disabled"},
		{"detailed", AudioDiagnosticTraceMode::detailed, "detailed"},
		{"anomalyOnly", AudioDiagnosticTraceMode::unrecognized, "unrecognized"},
		{"verbose", AudioDiagnosticTraceMode::unrecognized, "unrecognized"},
		{"unrecognized", AudioDiagnosticTraceMode::unrecognized, "unrecognized"},
	};
	for (const auto &c : cases) {
		Json j = {{"drainSequence", 1}, {"audioSessionGeneration", 1}, {"mode", c.mode}};
		const auto b = AudioDiagnosticTraceBatch::fromJson(j);
		EXPECT_EQ(b.mode(), c.read) << c.mode;
		EXPECT_EQ(b.toJson()["mode"], c.written);
	}
}

TEST(AudioDiagnosticTraceBatch, JsonEntryOverflowIsCounted)
{
	struct Case {
		std::size_t count;
		Json truncated; // null: key left out
		std::size_t kept;
		std::uint64_t truncatedAfter;
	};
	// Reading applies the same cap as construction. 260 entries drop 4, which are added to a count
	// from the document, so 10 becomes 14. With that count already at UINT64_MAX, one more dropped
	// entry leaves it there.
	const Case cases[] = {
		{260, nullptr, 256, 4},
		{260, 10, 256, 14},
		{256, nullptr, 256, 0},
		{257, UINT64_MAX - 0ull, 256, UINT64_MAX},
		{3, 5, 3, 5},
	};
	for (const auto &c : cases) {
		Json j = {{"drainSequence", 1}, {"audioSessionGeneration", 1}, {"entries", entriesJson(c.count)}};
		if (!c.truncated.is_null())
			j["consumerTruncatedEntryCount"] = c.truncated;
		const auto b = AudioDiagnosticTraceBatch::fromJson(j);
		// Must stop the test on a mismatch, since front() and back() below need a non-empty list.
		ASSERT_EQ(b.entries().size(), c.kept);
		EXPECT_EQ(b.entries().front().traceSequence, 0u);
		// Together with the size and the first entry this shows that the tail was cut, not the
		// head.
		EXPECT_EQ(b.entries().back().traceSequence, c.kept - 1);
		EXPECT_EQ(b.consumerTruncatedEntryCount(), c.truncatedAfter) << c.count;
	}
}

TEST(AudioDiagnosticTraceBatch, MalformedJsonFailsWhole)
{
	const Json base = {{"drainSequence", 1}, {"audioSessionGeneration", 1}, {"entries", entriesJson(2)}};
	struct Case {
		const char *what;
		Json patch; // merged over base; a null value removes the key
	};
	// One bad field rejects the batch as a whole, with no partial result. Keys that could have
	// been left out are checked just as strictly once they are present.
	const Case cases[] = {
		{"no drain sequence", {{"drainSequence", nullptr}}},
		{"no generation", {{"audioSessionGeneration", nullptr}}},
		{"negative drain", {{"drainSequence", -1}}},
		{"string generation", {{"audioSessionGeneration", "1"}}},
		{"terminal as number", {{"isTerminal", 1}}},
		{"mode as number", {{"mode", 2}}},
		{"budget over 32 bits", {{"detailSampleBudgetRemaining", 4294967296ull}}},
		{"negative native drops", {{"cumulativeNativeDropCount", -1}}},
		{"fractional counter", {{"consumerReplayedTraceEntryCount", 0.5}}},
		{"schema as string", {{"schemaVersion", "2"}}},
		{"entries as object", {{"entries", Json::object()}}},
		{"bad entry", {{"entries", Json::array({entry(0).toJson(), Json{{"traceSequence", 1}}})}}},
	};
	for (const auto &c : cases) {
		Json j = base;
		// A merge patch deletes keys whose patch value is null and replaces arrays as a whole, so
		// the entries in a patch do not mix with the two in base.
		j.merge_patch(c.patch);
		EXPECT_THROW(AudioDiagnosticTraceBatch::fromJson(j), JsonDecodeError) << c.what;
	}
	// A bad element beyond the 256th still fails the batch.
	Json j = base;
	j["entries"] = entriesJson(300);
	// Index 299 lies in the part that the cap would drop, so entries are validated before or
	// regardless of the cut.
	j["entries"][299].erase("stage");
	EXPECT_THROW(AudioDiagnosticTraceBatch::fromJson(j), JsonDecodeError);
	// A root that is not an object fails with the same error type instead of reading as a batch of
	// defaults.
	EXPECT_THROW(AudioDiagnosticTraceBatch::fromJson(Json::array()), JsonDecodeError);
}

} // namespace
} // namespace rovuzo
