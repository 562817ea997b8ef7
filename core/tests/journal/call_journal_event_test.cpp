/*
 * Checks CallJournalEvent, the record of the call journal, and the single line of JSON it becomes
 * in the file. An event joins an envelope of identity, time, kind and call with a set of optional
 * details; encodeLine writes it with a closing newline, and decodeLine reads it back or throws
 * JsonDecodeError. Two privacy steps are covered as well: constructing an event drops a keypad
 * digit, which decoding does not, and privacyTokenized replaces device, profile and endpoint texts
 * with prefixed tokens. makeEvent supplies a bare envelope and fullEvent a record with all
 * details, and most checks compare whole events or whole lines.
 */
#include <rovuzo/core/journal/call_journal.h>
#include <rovuzo/core/journal/call_journal_event.h>

#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

const Uuid kId = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
const std::string kCall = "6B1C1E7A-2D3F-4A5B-9C8D-7E6F5A4B3C2D";
// Whole seconds on purpose: the file keeps no fraction, so with one the round trips below would
// not compare equal.
const WallTime kWhen = *parseIso8601("2026-03-04T05:06:07Z");

// Goes through the public constructor, so its keypad rule applies to the details given here.
// idempotencyKey, sequence and operationId stay unset and must therefore be missing from the JSON.
CallJournalEvent makeEvent(CallJournalEventKind kind, CallJournalEventDetails details = {})
{
	return CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion,
					.id = kId,
					.timestamp = kWhen,
					.monotonicNanoseconds = 42,
					.kind = kind,
					.callUUID = kCall},
		std::move(details));
}

// The nested record for fullEvent. Its callUUID is a Uuid where the journal's is text, hence the
// parse of kCall.
AudioQualityEvent summaryQualityEvent()
{
	return AudioQualityEvent{
		.schemaVersion = AudioQualityEvent::currentSchemaVersion,
		.id = *Uuid::parse("11111111-2222-4333-8444-555555555555"),
		.timestamp = kWhen,
		.monotonicNanoseconds = 99,
		.kind = AudioQualityEventKind::sessionSummary,
		.detailLevel = AudioQualityDetailLevel::summary,
		.callUUID = *Uuid::parse(kCall),
		.engineCallId = 3,
		.audioSessionGeneration = 2,
		.sequence = 17,
		.backend = AudioBackend::rovuzoBridge,
		.routeReady = true,
		.duplex = true,
		.routeLifecycle = std::nullopt,
		.routeFailure = std::nullopt,
		.route = std::nullopt,
		.format = std::nullopt,
		.counterDelta = std::nullopt,
		.anomaly = std::nullopt,
		.diagnosticTrace = std::nullopt,
		.summary = std::nullopt,
	};
}

// Every field filled, with the limits of the 64-bit types where they matter.
CallJournalEvent fullEvent()
{
	// Built once and used twice, so the envelope's idempotencyKey belongs to the very record
	// stored in audioQuality.
	const auto quality = summaryQualityEvent();
	return CallJournalEvent({.schemaVersion = 7,
					.id = kId,
					.timestamp = kWhen,
					.monotonicNanoseconds = std::numeric_limits<std::uint64_t>::max(),
					.idempotencyKey = quality.idempotencyKey(),
					.sequence = std::numeric_limits<std::uint64_t>::max(),
					.kind = CallJournalEventKind::audioQuality,
					.callUUID = kCall,
					.operationId = "OP-1"},
		{.callId = std::numeric_limits<std::int64_t>::min(),
			.accountId = "acc",
			.accountName = "Office",
			.direction = "outgoing",
			.remoteURI = "sip:bob@example.org",
			.contactId = "c1",
			.contactName = "Bob Ünal",
			.state = "disconnected",
			.reason = "Normal \"call\" clearing\n",
			.endInitiator = "remote",
			.endMethod = "BYE",
			.endQ850Cause = 16,
			.endQ850Text = "Normal",
			.endReasonHeader = "Q.850;cause=16",
			.endAsteriskHangupCause = "Normal Clearing",
			.endAsteriskHangupCauseCode = 16,
			.hasAudio = true,
			.mediaStatus = 1,
			.action = "summary",
			.value = "with=4",
			.statusCode = 200,
			.statusText = "OK",
			.final = true,
			.selectedTarget = "sip.example.org:5061",
			.signalingTransport = "tls",
			.signalingRouteSource = "srv-then-bound-flow",
			.authenticationContinuationUsed = false,
			.candidateCount = 3,
			.skippedCandidateCount = 1,
			.fallbackCount = 1,
			.dnsElapsedMilliseconds = 12,
			.connectElapsedMilliseconds = 34,
			.tlsElapsedMilliseconds = 56,
			.inviteTransmitted = true,
			.failurePhase = "",
			.profileName = "Headset",
			.captureDeviceName = "Mic",
			.playbackDeviceName = "Speaker",
			.codec = "opus/48000/2",
			.localRtp = "10.0.0.1:4000",
			.remoteRtp = "10.0.0.2:5000",
			.localSip = "sip:me@10.0.0.1",
			.remoteSip = "sip:bob@10.0.0.2",
			.sipListenPort = 5060,
			.hasSRTP = false,
			.txPackets = 1,
			.txBytes = std::numeric_limits<std::int64_t>::max(),
			.rxPackets = 3,
			.rxBytes = 4,
			.rxLoss = 5,
			.rxDiscard = 6,
			.rxReorder = 7,
			.rxDup = 8,
			.rttMeanUsec = 9,
			.rttLastUsec = 10,
			.jitterMeanUsec = 11,
			.jitterLastUsec = 12,
			.jbPrefetch = 13,
			.jbSize = 14,
			.jbAvgDelayMs = 15,
			.jbMaxDelayMs = 16,
			.jbLost = 17,
			.jbDiscard = 18,
			.jbEmpty = 19,
			.statsSummary = CallStatsSummary{.samples = 4,
				.rttMeanUsec = CallStatsSummaryMetric{1, 2, 3},
				.jitterMeanUsec = std::nullopt,
				.jbAvgDelayMs = CallStatsSummaryMetric{-1, 0, 1}},
			.audioQuality = quality});
}

// Returns the keys in the object's own order, so comparing with a list checks order, gaps and
// surplus keys in one go.
std::vector<std::string> keysOf(const Json &j)
{
	std::vector<std::string> keys;
	for (const auto &item : j.items())
		keys.push_back(item.key());
	return keys;
}

// Kinds and names are paired by position, so the list must follow the order of cases(). A new kind
// fails the size check until its name is added here.
TEST(CallJournalEventKind, TextRoundTripsAndIsExact)
{
	const std::vector<std::string> names = {"callCreated", "callState", "callMedia", "callStats", "userAction",
		"transferStatus", "signalingRoute", "audioQuality"};
	const auto kinds = kCallJournalEventKinds.cases();
	// Has to stop the test on a mismatch, because the loop indexes both lists by the length of
	// one.
	ASSERT_EQ(kinds.size(), names.size());
	for (std::size_t i = 0; i < names.size(); ++i) {
		EXPECT_EQ(text(kinds[i]), names[i]);
		EXPECT_EQ(callJournalEventKind(names[i]), kinds[i]);
	}
	EXPECT_EQ(callJournalEventKind("CallState"), std::nullopt);
	EXPECT_EQ(callJournalEventKind("callstate"), std::nullopt);
	EXPECT_EQ(callJournalEventKind(""), std::nullopt);
}

// The digit goes only if the kind is userAction and the action is exactly "dtmf". "DTMF", "dtmf "
// with a space, and a callState event with the action "dtmf" all keep their value.
TEST(CallJournalEventKeypad, DigitNeverStoredForDtmfUserActions)
{
	const struct {
		CallJournalEventKind kind;
		std::optional<std::string> action;
		bool keepsValue;
	} cases[] = {
		{CallJournalEventKind::userAction, "dtmf", false},
		{CallJournalEventKind::userAction, "DTMF", true},
		{CallJournalEventKind::userAction, "dtmf ", true},
		{CallJournalEventKind::userAction, "hold", true},
		{CallJournalEventKind::userAction, std::nullopt, true},
		{CallJournalEventKind::callState, "dtmf", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.action.value_or("<none>"));
		const auto event = makeEvent(c.kind, {.action = c.action, .value = "5"});
		EXPECT_EQ(event.value.has_value(), c.keepsValue);
		// A dropped value leaves no key at all, not a null.
		EXPECT_EQ(event.toJson().contains("value"), c.keepsValue);
		// A line of the file read back keeps the digit until withoutKeypadDigit.
		const auto decoded = CallJournalEvent::fromJson(Json::parse(
			R"({"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","timestamp":"2026-03-04T05:06:07Z","kind":")" +
			std::string(text(c.kind)) + R"(","callUUID":"X",)" +
			(c.action ? "\"action\":\"" + *c.action + "\"," : std::string()) + R"("value":"5"})"));
		// Decoding reports what the line holds, so code that reads older lines has to call
		// withoutKeypadDigit itself.
		ASSERT_EQ(decoded.value, "5");
		auto cleaned = decoded.withoutKeypadDigit();
		EXPECT_EQ(cleaned.value.has_value(), c.keepsValue);
		// Puts the digit back so that the whole events can be compared; a difference that remains
		// would be a field changed by mistake.
		cleaned.value = decoded.value;
		EXPECT_EQ(cleaned, decoded) << "nothing else changes";
	}
}

// Unset fields are left out, not written as null, and the newline belongs to the encoded line.
TEST(CallJournalEventJson, MinimalRecordWritesOnlyTheEnvelopeItHas)
{
	const auto line = call_journal::encodeLine(makeEvent(CallJournalEventKind::callMedia));
	EXPECT_EQ(line,
		"{\"callUUID\":\"" + kCall +
			"\",\"id\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\",\"kind\":\"callMedia\","
			"\"monotonicNanoseconds\":42,\"schemaVersion\":7,\"timestamp\":\"2026-03-04T05:06:07Z\"}\n");
}

// The keys come out sorted, nested ones too. A new field needs its key at the sorted place in this
// list and a higher count below.
TEST(CallJournalEventJson, FullRecordHasEverySeventyFiveKeysInOrderAndRoundTrips)
{
	const auto event = fullEvent();
	const Json j = event.toJson();
	const std::vector<std::string> expected = {"accountId", "accountName", "action", "audioQuality",
		"authenticationContinuationUsed", "callId", "callUUID", "candidateCount", "captureDeviceName", "codec",
		"connectElapsedMilliseconds", "contactId", "contactName", "direction", "dnsElapsedMilliseconds",
		"endAsteriskHangupCause", "endAsteriskHangupCauseCode", "endInitiator", "endMethod", "endQ850Cause",
		"endQ850Text", "endReasonHeader", "failurePhase", "fallbackCount", "final", "hasAudio", "hasSRTP", "id",
		"idempotencyKey", "inviteTransmitted", "jbAvgDelayMs", "jbDiscard", "jbEmpty", "jbLost", "jbMaxDelayMs",
		"jbPrefetch", "jbSize", "jitterLastUsec", "jitterMeanUsec", "kind", "localRtp", "localSip",
		"mediaStatus", "monotonicNanoseconds", "operationId", "playbackDeviceName", "profileName", "reason",
		"remoteRtp", "remoteSip", "remoteURI", "rttLastUsec", "rttMeanUsec", "rxBytes", "rxDiscard", "rxDup",
		"rxLoss", "rxPackets", "rxReorder", "schemaVersion", "selectedTarget", "sequence",
		"signalingRouteSource", "signalingTransport", "sipListenPort", "skippedCandidateCount", "state",
		"statsSummary", "statusCode", "statusText", "timestamp", "tlsElapsedMilliseconds", "txBytes",
		"txPackets", "value"};
	ASSERT_EQ(expected.size(), 75u);
	EXPECT_EQ(keysOf(j), expected);
	// jitterMeanUsec is unset in the summary, so it has no key here either.
	EXPECT_EQ(keysOf(j["statsSummary"]), (std::vector<std::string>{"jbAvgDelayMs", "rttMeanUsec", "samples"}));
	EXPECT_EQ(keysOf(j["statsSummary"]["rttMeanUsec"]), (std::vector<std::string>{"avg", "max", "min"}));
	EXPECT_EQ(j["failurePhase"], "") << "an empty text is written, not left out";

	const std::string line = call_journal::encodeLine(event);
	// A number that passed through a double would come out as 18446744073709551616, so this shows
	// that 64-bit integers stay integers.
	EXPECT_NE(line.find("\"monotonicNanoseconds\":18446744073709551615"), std::string::npos);
	EXPECT_NE(line.find("\"callId\":-9223372036854775808"), std::string::npos);
	EXPECT_NE(line.find("\"txBytes\":9223372036854775807"), std::string::npos);
	EXPECT_NE(line.find("\"remoteURI\":\"sip:bob@example.org\""), std::string::npos);
	EXPECT_NE(line.find("\"codec\":\"opus\\/48000\\/2\""), std::string::npos) << "slashes escaped";
	EXPECT_NE(line.find("Bob Ünal"), std::string::npos) << "non-ASCII written as UTF-8";
	EXPECT_NE(line.find("Normal \\\"call\\\" clearing\\n"), std::string::npos);
	// The reason text ends in a line break. It has to be escaped, or the record would fall apart
	// into two lines; the first raw newline is therefore the last character.
	EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";

	// The closing newline is cut off, as it would be by a reader that splits the file into lines.
	const auto back = call_journal::decodeLine(std::string_view(line).substr(0, line.size() - 1));
	EXPECT_EQ(back, event);
	// Encoding the decoded event gives the same bytes, so rewriting a record does not alter it.
	EXPECT_EQ(call_journal::encodeLine(back), line);
}

// Shows what the reader tolerates: a lower-case UUID, a time with an offset, null for an absent
// value, escaped slashes and unknown keys. 07:06:07+02:00 is 05:06:07Z, which equals kWhen.
TEST(CallJournalEventJson, FixtureReadsWithItsValues)
{
	const std::string fixture =
		R"({"callUUID":"abc","id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","kind":"callStats",)"
		R"("timestamp":"2026-03-04T07:06:07+02:00","sequence":18446744073709551615,"callId":null,)"
		R"("rxLoss":-3,"codec":"PCMU\/8000","hasSRTP":true,"unknownKey":{"x":1},)"
		R"("statsSummary":{"samples":2}})";
	const auto e = call_journal::decodeLine(fixture);
	EXPECT_EQ(e.id(), kId);
	EXPECT_EQ(e.timestamp(), kWhen);
	EXPECT_EQ(e.kind(), CallJournalEventKind::callStats);
	EXPECT_EQ(e.callUUID(), "abc");
	EXPECT_EQ(e.sequence(), std::numeric_limits<std::uint64_t>::max());
	// A missing version stays missing, so toJson does not invent one; effectiveSchemaVersion reads
	// it as 1.
	EXPECT_EQ(e.schemaVersion(), std::nullopt);
	EXPECT_EQ(e.effectiveSchemaVersion(), 1);
	EXPECT_EQ(e.callId, std::nullopt);
	// This counter is signed and takes -3, while sequence and monotonicNanoseconds refuse negative
	// numbers.
	EXPECT_EQ(e.rxLoss, -3);
	EXPECT_EQ(e.codec, "PCMU/8000");
	EXPECT_EQ(e.hasSRTP, true);
	EXPECT_EQ(e.operationId(), std::nullopt);
	EXPECT_EQ(e.statsSummary, (CallStatsSummary{.samples = 2}));
	// dump() leaves the slash plain and writes the UUID in upper case and the time in UTC.
	// Escaping slashes is done by encodeLine.
	EXPECT_EQ(e.toJson().dump(),
		R"({"callUUID":"abc","codec":"PCMU/8000","hasSRTP":true,"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",)"
		R"("kind":"callStats","rxLoss":-3,"sequence":18446744073709551615,"statsSummary":{"samples":2},)"
		R"("timestamp":"2026-03-04T05:06:07Z"})")
		<< "unknown keys are dropped, the summary keeps only its samples";

	// A version above the current 7 still decodes and keeps its number.
	const auto v12 = call_journal::decodeLine(
		R"({"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","timestamp":"2026-03-04T05:06:07Z","kind":"callState","callUUID":"x","schemaVersion":12})");
	EXPECT_EQ(v12.schemaVersion(), 12);
	EXPECT_EQ(v12.effectiveSchemaVersion(), 12);
}

// One bad field rejects the whole record, even an optional one such as callId; it is not read with
// that field left out.
TEST(CallJournalEventJson, MalformedRecordsAreRejectedWhole)
{
	const std::string id = R"("id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")";
	const std::string ts = R"("timestamp":"2026-03-04T05:06:07Z")";
	const std::string base = id + "," + ts + R"(,"kind":"callState","callUUID":"x")";
	// The overflow rows are one past the limit: 9223372036854775808 for a signed and
	// 18446744073709551616 for an unsigned 64-bit field. Neither is rounded or wrapped to fit.
	const struct {
		const char *what;
		std::string line;
	} cases[] = {
		{"missing id", "{" + ts + R"(,"kind":"callState","callUUID":"x"})"},
		{"null id", R"({"id":null,)" + ts + R"(,"kind":"callState","callUUID":"x"})"},
		{"id not a UUID",
			R"({"id":"0F1E2D3C4B5A49788695A4B3C2D1E0F9",)" + ts + R"(,"kind":"callState","callUUID":"x"})"},
		{"missing callUUID", "{" + id + "," + ts + R"(,"kind":"callState"})"},
		{"callUUID not text", "{" + id + "," + ts + R"(,"kind":"callState","callUUID":5})"},
		{"missing timestamp", "{" + id + R"(,"kind":"callState","callUUID":"x"})"},
		{"fractional timestamp",
			"{" + id + R"(,"timestamp":"2026-03-04T05:06:07.5Z","kind":"callState","callUUID":"x"})"},
		{"date without time", "{" + id + R"(,"timestamp":"2026-03-04","kind":"callState","callUUID":"x"})"},
		{"kind in other case", "{" + id + "," + ts + R"(,"kind":"CallState","callUUID":"x"})"},
		{"missing kind", "{" + id + "," + ts + R"(,"callUUID":"x"})"},
		{"callId as text", "{" + base + R"(,"callId":"3"})"},
		{"callId fractional", "{" + base + R"(,"callId":3.5})"},
		{"callId as bool", "{" + base + R"(,"callId":true})"},
		{"int64 overflow", "{" + base + R"(,"txBytes":9223372036854775808})"},
		{"negative monotonic", "{" + base + R"(,"monotonicNanoseconds":-1})"},
		{"negative sequence", "{" + base + R"(,"sequence":-5})"},
		{"uint64 overflow", "{" + base + R"(,"sequence":18446744073709551616})"},
		{"bool as number", "{" + base + R"(,"hasAudio":1})"},
		{"text as number", "{" + base + R"(,"reason":7})"},
		{"schemaVersion as text", "{" + base + R"(,"schemaVersion":"7"})"},
		{"summary without samples",
			"{" + base + R"(,"statsSummary":{"rttMeanUsec":{"min":1,"avg":1,"max":1}}})"},
		{"metric without avg",
			"{" + base + R"(,"statsSummary":{"samples":1,"rttMeanUsec":{"min":1,"max":1}}})"},
		{"audioQuality not an object", "{" + base + R"(,"audioQuality":3})"},
		{"audioQuality missing kind", "{" + base + R"(,"audioQuality":{"schemaVersion":8}})"},
		{"not an object", R"(["x"])"},
		{"trailing bytes", "{" + base + "} x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Text that is not valid JSON, such as the row with trailing bytes, gives the same
		// exception type as a wrong field, so a reader has one type to catch.
		EXPECT_THROW(call_journal::decodeLine(c.line), JsonDecodeError);
	}
	// The unchanged base decodes, which proves that the rows built on it fail because of what they
	// add.
	EXPECT_NO_THROW(call_journal::decodeLine("{" + base + "}"));
}

// The bad kind is set in the JSON because the enumeration has no value for it. The nested failure
// must reach the caller; otherwise the record would silently lose its audio part.
TEST(CallJournalEventJson, AudioQualityFailureRejectsTheRecord)
{
	Json j = fullEvent().toJson();
	j["audioQuality"]["kind"] = "session.bogus";
	EXPECT_THROW(CallJournalEvent::fromJson(j), JsonDecodeError);
}

// 05:06:07.250 is written as 05:06:07Z. The reader refuses fractional times, so the writer has to
// drop the fraction.
TEST(CallJournalEventJson, FractionOfASecondIsLostOnTheWayThroughTheFile)
{
	auto withFraction = CallJournalEvent({.schemaVersion = 7,
						     .id = kId,
						     .timestamp = kWhen + std::chrono::milliseconds(250),
						     .kind = CallJournalEventKind::callState,
						     .callUUID = kCall},
		{.state = "ringing"});
	const std::string line = call_journal::encodeLine(withFraction);
	const auto back = call_journal::decodeLine(std::string_view(line).substr(0, line.size() - 1));
	// The events differ by the 250 ms alone; the lines below check the remaining parts one by one.
	EXPECT_NE(back, withFraction);
	EXPECT_EQ(back.timestamp(), kWhen);
	EXPECT_EQ(back.details(), withFraction.details());
	EXPECT_EQ(back.id(), withFraction.id());
	EXPECT_EQ(back.callUUID(), withFraction.callUUID());
}

// The reason and the status code are not used to make up end information: the end fields stay out
// of the JSON unless they were set.
TEST(CallJournalEventJson, EndedCallWithoutEndInformationCarriesNoEndFields)
{
	const auto e = makeEvent(CallJournalEventKind::callState,
		{.callId = 1, .state = "disconnected", .reason = "Normal call clearing", .statusCode = 200});
	for (const char *key : {"endInitiator", "endMethod", "endQ850Cause", "endQ850Text", "endReasonHeader",
		     "endAsteriskHangupCause", "endAsteriskHangupCauseCode"})
		EXPECT_FALSE(e.toJson().contains(key)) << key;
}

TEST(CallJournalEventPrivacy, RouteAudioAndAddressTextsBecomeFingerprints)
{
	auto event = fullEvent();
	// One text is emptied and one removed, because neither may turn into a token: a token for an
	// empty text would look like a real endpoint.
	event.selectedTarget = "";
	event.profileName.reset();
	const auto written = call_journal::privacyTokenized(event);
	EXPECT_EQ(written.selectedTarget, "") << "an empty text stays empty";
	EXPECT_EQ(written.profileName, std::nullopt) << "an absent text stays absent";
	const struct {
		// A pointer to member lets one row read the same field from the original and the result,
		// and copy it back at the end.
		std::optional<std::string> CallJournalEventDetails::*field;
		const char *prefix;
	} tokenized[] = {
		{&CallJournalEventDetails::captureDeviceName, "device."},
		{&CallJournalEventDetails::playbackDeviceName, "device."},
		{&CallJournalEventDetails::localRtp, "endpoint."},
		{&CallJournalEventDetails::remoteRtp, "endpoint."},
		{&CallJournalEventDetails::localSip, "endpoint."},
		{&CallJournalEventDetails::remoteSip, "endpoint."},
	};
	for (const auto &t : tokenized) {
		const auto &value = written.*t.field;
		ASSERT_TRUE(value.has_value());
		// rfind with position 0 tries a match at the start alone, so this is a test for the
		// prefix.
		EXPECT_EQ(value->rfind(t.prefix, 0), 0u) << *value;
		EXPECT_NE(*value, *(event.*t.field));
		// Tokenizing again gives the same token, so entries that name the same device can still be
		// matched with each other.
		EXPECT_EQ(value, call_journal::privacyTokenized(event).*t.field) << "stable within a run";
	}
	// event has these two fields absent and empty, so their prefixes need a copy with real texts.
	auto withProfile = event;
	withProfile.profileName = "Headset";
	withProfile.selectedTarget = "sip.example.org";
	EXPECT_EQ(call_journal::privacyTokenized(withProfile).profileName->rfind("profile.", 0), 0u);
	EXPECT_EQ(call_journal::privacyTokenized(withProfile).selectedTarget->rfind("endpoint.", 0), 0u);

	// Everything else is written as it is.
	auto untouched = written;
	// Puts the six original texts back; profileName and selectedTarget need no restoring, being
	// absent and empty on both sides. A difference left after that would be a field tokenized by
	// mistake, such as remoteURI or contactName, which are kept readable.
	for (const auto &t : tokenized)
		untouched.*t.field = event.*t.field;
	EXPECT_EQ(untouched, event);
}

} // namespace
} // namespace rovuzo
