/*
 * Checks the vocabulary, idempotency key and JSON form of AudioQualityEvent. Most tests start from
 * the small valid event that event() builds, or from kMinimal, its JSON twin, and change one thing
 * at a time, so a failure points at a single key. Reading is tested in both directions: JSON to
 * event to JSON, and event to JSON to event, the second also through dumped text. Malformed input
 * has to throw JsonDecodeError for the whole object; no partly filled event comes back. The
 * fixtures are constants and each test copies the JSON before editing it, so the tests can run in
 * any order.
 */
#include <rovuzo/core/quality/audio_quality_event.h>

#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

using Kind = AudioQualityEventKind;
// Largest unsigned 64-bit value, used to show that generations, sequences and counters keep full
// precision in key text and in JSON.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Parsed from upper-case text on purpose: the JSON tests expect this case back, while the key
// tests expect lower case. The parse result is dereferenced unchecked, so the literal has to stay
// a valid UUID.
const Uuid kCall = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid kId = *Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");

// Builds an event with every optional group empty. The id, timestamp and monotonic time are fixed
// and match the text in kMinimal, which is what lets MinimalObject compare the parsed event with
// this one by plain equality. Change both together.
AudioQualityEvent event(Kind kind, std::uint64_t generation, std::uint64_t sequence)
{
	return {
		.schemaVersion = AudioQualityEvent::currentSchemaVersion,
		.id = kId,
		.timestamp = *parseIso8601("2026-03-01T10:20:30Z"),
		.monotonicNanoseconds = 123'456'789,
		.kind = kind,
		.detailLevel = AudioQualityDetailLevel::summary,
		.callUUID = kCall,
		.engineCallId = std::nullopt,
		.audioSessionGeneration = generation,
		.sequence = sequence,
		.backend = std::nullopt,
		.routeReady = std::nullopt,
		.duplex = std::nullopt,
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

// Collects the raw strings in the order in which cases() yields the values, so one vector
// comparison checks spelling, order and number of entries at once.
template <typename E>
std::vector<std::string> raws(const EnumTable<E> &table)
{
	std::vector<std::string> out;
	for (E e : table.cases())
		out.emplace_back(table.raw(e));
	return out;
}

TEST(AudioQualityEventVocabulary, RawValuesInDeclarationOrder)
{
	// These strings are part of stored keys and JSON, so renaming or reordering an enumerator
	// shows up here. A new enumerator fails the test until its raw text is added.
	EXPECT_EQ(raws(kAudioQualityEventKinds),
		(std::vector<std::string>{"session.started", "route.configured", "route.lifecycle.changed",
			"format.configured", "counter.delta", "anomaly", "diagnostic.trace", "session.summary"}));
	EXPECT_EQ(raws(kAudioQualityDetailLevels), (std::vector<std::string>{"summary", "diagnostic"}));
	// Matching is exact: a Swift-style name, a different case, a trailing space and a bare prefix
	// all have to give no value.
	for (const char *other : {"sessionStarted", "Anomaly", "counter.delta ", "session", ""})
		EXPECT_FALSE(kAudioQualityEventKinds.fromRaw(other).has_value()) << other;
	for (const char *other : {"Summary", "debug", "diagnostics"})
		EXPECT_FALSE(kAudioQualityDetailLevels.fromRaw(other).has_value()) << other;
}

TEST(AudioQualityEventIdempotency, KeyText)
{
	// Lower-case form of kCall, written out rather than derived, so that the case conversion
	// inside idempotencyKey() is really tested.
	const std::string call = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
	struct Case {
		Kind kind;
		std::uint64_t generation;
		std::uint64_t sequence;
		std::string expected;
	};
	// The key reads call, generation, kind, sequence, joined by colons, for example generation 3
	// and sequence 17 give ":3:counter.delta:17" after the UUID. A session summary leaves the
	// sequence out and ends with its kind. The rows with kMaxU64 show that both numbers are
	// printed as unsigned decimals.
	const Case cases[] = {
		{Kind::counterDelta, 3, 17, call + ":3:counter.delta:17"},
		{Kind::sessionSummary, 3, 17, call + ":3:session.summary"},
		{Kind::sessionStarted, 0, 0, call + ":0:session.started:0"},
		{Kind::routeConfigured, 1, 2, call + ":1:route.configured:2"},
		{Kind::routeLifecycleChanged, 10, 100, call + ":10:route.lifecycle.changed:100"},
		{Kind::formatConfigured, 2, 5, call + ":2:format.configured:5"},
		{Kind::anomaly, 7, 9, call + ":7:anomaly:9"},
		{Kind::diagnosticTrace, kMaxU64, kMaxU64,
			call + ":18446744073709551615:diagnostic.trace:18446744073709551615"},
		{Kind::sessionSummary, kMaxU64, 0, call + ":18446744073709551615:session.summary"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(event(c.kind, c.generation, c.sequence).idempotencyKey(), c.expected);

	// Summaries of one session share a key whatever their sequence; other kinds do not.
	EXPECT_EQ(event(Kind::sessionSummary, 4, 1).idempotencyKey(),
		event(Kind::sessionSummary, 4, 99).idempotencyKey());
	// The generation still tells summaries apart, so two audio sessions of the same call do not
	// collapse into one.
	EXPECT_NE(
		event(Kind::sessionSummary, 4, 1).idempotencyKey(), event(Kind::sessionSummary, 5, 1).idempotencyKey());
	EXPECT_NE(event(Kind::counterDelta, 4, 4).idempotencyKey(), event(Kind::counterDelta, 4, 5).idempotencyKey());

	// Only the key is lower case; the JSON keeps the upper-case UUID text.
	const AudioQualityEvent e = event(Kind::anomaly, 1, 1);
	EXPECT_EQ(e.toJson()["callUUID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
	// A UUID in text form has 36 characters, so this cuts off exactly the call part of the key.
	EXPECT_EQ(e.idempotencyKey().substr(0, 36), call);
}

// Holds the nine required keys and nothing else. The values mirror event(Kind::sessionStarted, 1,
// 0).
const char *kMinimal = R"({
	"schemaVersion": 8,
	"id": "0F0E0D0C-0B0A-4908-8706-050403020100",
	"timestamp": "2026-03-01T10:20:30Z",
	"monotonicNanoseconds": 123456789,
	"kind": "session.started",
	"detailLevel": "summary",
	"callUUID": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
	"audioSessionGeneration": 1,
	"sequence": 0
})";

// Every key that may be missing or null. Together with the nine required ones they make the 21
// keys counted in FullEventRoundTrips, so a new optional field needs an entry here and a new count
// there.
const char *kOptionalKeys[] = {"engineCallId", "backend", "routeReady", "duplex", "routeLifecycle", "routeFailure",
	"route", "format", "counterDelta", "anomaly", "diagnosticTrace", "summary"};

TEST(AudioQualityEventJson, MinimalObject)
{
	const Json j = json::parse(kMinimal);
	const AudioQualityEvent e = AudioQualityEvent::fromJson(j);
	EXPECT_EQ(e, event(Kind::sessionStarted, 1, 0));
	// Comparing the whole object also proves that empty optionals are left out when writing
	// instead of appearing as null.
	EXPECT_EQ(e.toJson(), j);

	// Null optionals read as absent and are not written back.
	Json nulls = j;
	for (const char *key : kOptionalKeys)
		nulls[key] = nullptr;
	EXPECT_EQ(AudioQualityEvent::fromJson(nulls), e);
	EXPECT_EQ(AudioQualityEvent::fromJson(nulls).toJson(), j);

	// Unknown keys are ignored; any integer schema version is accepted as is.
	Json extra = j;
	extra["writtenByALaterVersion"] = Json{{"a", 1}};
	EXPECT_EQ(AudioQualityEvent::fromJson(extra), e);
	// One below, one above and far below the version used by the fixture. The number is kept as
	// read and not replaced with the current version.
	for (std::int64_t version : {7, 9, 0}) {
		Json other = j;
		other["schemaVersion"] = version;
		EXPECT_EQ(AudioQualityEvent::fromJson(other).schemaVersion, version);
	}

	// Upper- or lower-case UUID text reads the same.
	Json lower = j;
	lower["callUUID"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
	EXPECT_EQ(AudioQualityEvent::fromJson(lower), e);
}

TEST(AudioQualityEventJson, RequiredKeys)
{
	const Json j = json::parse(kMinimal);
	for (const char *key : {"schemaVersion", "id", "timestamp", "monotonicNanoseconds", "kind", "detailLevel",
		     "callUUID", "audioSessionGeneration", "sequence"}) {
		// Names the key in the failure message, since the checks below are the same for each pass
		// of the loop.
		SCOPED_TRACE(key);
		Json missing = j;
		missing.erase(key);
		EXPECT_THROW(AudioQualityEvent::fromJson(missing), JsonDecodeError);
		// Null is accepted for optional keys but counts as missing for required ones, so both
		// forms have to throw.
		Json null = j;
		null[key] = nullptr;
		EXPECT_THROW(AudioQualityEvent::fromJson(null), JsonDecodeError);
	}
}

TEST(AudioQualityEventJson, FullEventRoundTrips)
{
	AudioQualitySummarySample sample;
	sample.monotonicNanoseconds = 9;
	sample.backend = AudioBackend::legacyAudioUnit;
	const AudioRouteIdentity route{kId, AudioDeviceClass::builtIn, AudioDeviceClass::virtual_};
	AudioFormatConfiguration format{AudioEncodedFormat::g711ALaw};
	format.encodedClockRateHz = 8000;
	AudioQualityCounterDelta delta;
	delta.didReset = true;
	// A maximum value deep inside a nested group shows that the nested counters are not squeezed
	// through a double or a signed type.
	delta.counters.halRender.deadlineMissEvents = kMaxU64;
	AudioDiagnosticTraceEntry entry;
	entry.monotonicNanoseconds = 77;
	entry.stage = AudioDiagnosticTraceStage::jitterBuffer;
	entry.decision = AudioDiagnosticTraceDecision::lateDropped;
	entry.sampleKind = AudioDiagnosticTraceSampleKind::anomaly;
	const AudioDiagnosticTraceBatch batch(
		2, 4, 3, true, AudioDiagnosticTraceMode::anomalyOnly, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, {entry}, 256);

	AudioQualityEvent e = event(Kind::counterDelta, kMaxU64, kMaxU64);
	e.monotonicNanoseconds = kMaxU64;
	e.detailLevel = AudioQualityDetailLevel::diagnostic;
	// The call id is signed, unlike the generation and sequence, so its lower limit is the value
	// to test.
	e.engineCallId = std::numeric_limits<std::int64_t>::min();
	e.backend = AudioBackend::rovuzoBridge;
	e.routeReady = false;
	e.duplex = true;
	e.routeLifecycle = AudioRouteLifecycle::switching;
	e.routeFailure = AudioRouteFailure::exclusiveHandoff;
	e.route = route;
	e.format = format;
	e.counterDelta = delta;
	// Readers accept every group together, though producers fill one.
	e.anomaly = AudioQualityAnomaly{AudioQualityAnomalyKind::peerReportedTransmitLoss, 2, 5, 3};
	e.diagnosticTrace = batch;
	e.summary = AudioQualitySummary::build(sample, route, {}, 1);

	const Json j = e.toJson();
	// Nine required keys plus twelve optional ones. If a group were dropped while writing, the
	// count would fall below 21.
	EXPECT_EQ(j.size(), 21u);
	EXPECT_EQ(j["monotonicNanoseconds"], kMaxU64);
	EXPECT_EQ(j["sequence"], kMaxU64);
	EXPECT_EQ(j["engineCallId"], std::numeric_limits<std::int64_t>::min());
	EXPECT_EQ(j["timestamp"], "2026-03-01T10:20:30Z");
	EXPECT_EQ(j["kind"], "counter.delta");
	EXPECT_EQ(j["detailLevel"], "diagnostic");
	EXPECT_EQ(j["routeLifecycle"], "switching");
	EXPECT_EQ(j["counterDelta"], delta.toJson());
	EXPECT_EQ(j["diagnosticTrace"], batch.toJson());
	EXPECT_EQ(j["summary"], e.summary->toJson());
	EXPECT_EQ(AudioQualityEvent::fromJson(j), e);
	// Going through text as well catches number formatting and parsing losses that an in-memory
	// Json value would hide, such as kMaxU64 turning into a floating-point number.
	EXPECT_EQ(AudioQualityEvent::fromJson(json::parse(json::dump(j))), e);

	// Each optional key may be left out on its own.
	for (const char *key : kOptionalKeys) {
		SCOPED_TRACE(key);
		Json missing = j;
		missing.erase(key);
		const AudioQualityEvent read = AudioQualityEvent::fromJson(missing);
		// The first check proves that the key was really read into the event, the second that
		// nothing but this key was lost.
		EXPECT_NE(read, e);
		EXPECT_EQ(read.toJson(), missing);
	}
}

TEST(AudioQualityEventJson, MalformedObjectsFailWhole)
{
	const Json base = json::parse(kMinimal);
	struct Case {
		const char *name;
		const char *key;
		Json value;
	};
	Json summaryWithoutHalRender =
		AudioQualitySummary::build({}, {kId, AudioDeviceClass::usb, AudioDeviceClass::usb}, {}, std::nullopt)
			.toJson();
	// The summary is valid until this key goes, so the failure in its row can come from the
	// missing group alone.
	summaryWithoutHalRender.erase("halRender");
	// Each row replaces or adds one key in an otherwise valid object. The generation row holds 2
	// to the power of 64, one more than fits, and the engine call id row holds a value that fits
	// unsigned but not signed 64 bits. Optional groups follow the same rule: present but malformed
	// is an error, not absence.
	const Case cases[] = {
		{"kind outside the table", "kind", "session.ended"},
		{"kind in other case", "kind", "Session.Started"},
		{"kind as number", "kind", 0},
		{"detail level outside the table", "detailLevel", "debug"},
		{"schema version as text", "schemaVersion", "8"},
		{"schema version fractional", "schemaVersion", 8.5},
		{"id not a UUID", "id", "0F0E0D0C0B0A49088706050403020100"},
		{"call UUID number", "callUUID", 5},
		{"timestamp not a date", "timestamp", "yesterday"},
		{"timestamp as number", "timestamp", 1700000000},
		{"negative monotonic time", "monotonicNanoseconds", -1},
		{"generation beyond 64 bits", "audioSessionGeneration", 1.8446744073709552e19},
		{"negative sequence", "sequence", -5},
		{"engine call id beyond signed 64 bits", "engineCallId", kMaxU64},
		{"backend in other case", "backend", "Unknown"},
		{"route ready as text", "routeReady", "yes"},
		{"lifecycle unmatched", "routeLifecycle", "closed"},
		{"failure unmatched", "routeFailure", "timeout"},
		{"route without id", "route", Json{{"captureDeviceClass", "usb"}, {"renderDeviceClass", "usb"}}},
		{"format unknown encoding", "format", Json{{"encodedFormat", "aac"}}},
		{"counter delta without didReset", "counterDelta", Json{{"counters", Json::object()}}},
		{"anomaly with unknown kind", "anomaly", Json{{"kind", "noise"}, {"occurrenceCount", 1}}},
		{"trace batch without drain sequence", "diagnosticTrace", Json{{"audioSessionGeneration", 1}}},
		{"summary without halRender", "summary", summaryWithoutHalRender},
		{"summary not an object", "summary", Json::array()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh copy for each row keeps one row's bad value out of the next.
		Json j = base;
		j[c.key] = c.value;
		EXPECT_THROW(AudioQualityEvent::fromJson(j), JsonDecodeError);
	}
	EXPECT_THROW(AudioQualityEvent::fromJson(Json::array()), JsonDecodeError);
	EXPECT_THROW(AudioQualityEvent::fromJson(Json("event")), JsonDecodeError);

	// The trace batch's own enumerations are lenient: an unknown mode reads.
	Json lenient = base;
	lenient["kind"] = "diagnostic.trace";
	lenient["diagnosticTrace"] = Json{{"drainSequence", 1}, {"audioSessionGeneration", 1}, {"mode", "turbo"}};
	const AudioQualityEvent e = AudioQualityEvent::fromJson(lenient);
	// Stops the test here if the batch is missing, because the next line dereferences it.
	ASSERT_TRUE(e.diagnosticTrace.has_value());
	EXPECT_EQ(e.diagnosticTrace->mode(), AudioDiagnosticTraceMode::unrecognized);
}

TEST(AudioQualityEventJson, TimestampAcceptsOffsetsAndFractions)
{
	Json j = json::parse(kMinimal);
	// 11:20:30 at one hour ahead of UTC is 10:20:30Z, so the offset has to be subtracted, not
	// ignored.
	j["timestamp"] = "2026-03-01T11:20:30+01:00";
	EXPECT_EQ(AudioQualityEvent::fromJson(j).timestamp, *parseIso8601("2026-03-01T10:20:30Z"));
	j["timestamp"] = "2026-03-01T10:20:30.250Z";
	EXPECT_EQ(AudioQualityEvent::fromJson(j).timestamp, *parseIso8601("2026-03-01T10:20:30.250Z"));
}

} // namespace
} // namespace rovuzo
