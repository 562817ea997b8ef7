/*
 * Checks how diagnostic events, their correlation ids and call contexts turn into JSON and back.
 * One fixed time and a minimal event serve as the baseline, and expected texts are written out
 * literally, so a changed key, key order or number format fails a comparison. A parameterised
 * table feeds good and bad JSON to the event decoder and asks only whether it throws
 * JsonDecodeError. The remaining tests cover the names of severities and detail levels, the ids
 * taken over from a call context, and the making and hashing of such contexts.
 */
#include <rovuzo/core/diagnostics/diagnostic_event.h>

#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace rovuzo;

namespace {

// The JSON texts below spell out this same instant, so a change here has to be made there as well.
const WallTime kTime = *parseIso8601("2026-12-13T07:23:49Z");

// Sets the seven header values and no correlation id or detail. A field added here would change
// the exact text expected in the next test.
SipDiagnosticEvent minimalEvent()
{
	return SipDiagnosticEvent(SipDiagnosticEvent::currentSchemaVersion, kTime, 1234, SipDiagnosticSeverity::notice,
		SipDiagnosticDetailLevel::operational, "sip.dns", "dns.started");
}

// Gathers the keys into a set, so a comparison shows exactly which keys exist without depending on
// their order in the object.
std::set<std::string> keysOf(const Json &j)
{
	std::set<std::string> keys;
	for (auto it = j.begin(); it != j.end(); ++it)
		keys.insert(it.key());
	return keys;
}

// Comparing the whole text shows three things at once: keys come out alphabetically, absent
// optional fields leave no key behind (not even a null), and no spaces are written.
TEST(DiagnosticEvent, MinimalEventHasSevenKeysInSortedOrder)
{
	EXPECT_EQ(json::dump(minimalEvent().toJson()),
		R"({"category":"sip.dns","detailLevel":"operational","monotonicNanoseconds":1234,)"
		R"("name":"dns.started","schemaVersion":1,"severity":"notice","timestamp":"2026-12-13T07:23:49Z"})");
}

TEST(DiagnosticEvent, EveryFieldRoundTrips)
{
	// All eleven ids are filled, each with a different text, so two ids swapped on the way through
	// JSON would not compare equal.
	SipDiagnosticCorrelation ids{"app", "eng", "op", "reg", "call", "acct", "7", "cid@h", "req", "dns", "conn"};
	// The values sit at the edges on purpose. Zero and false must stay distinct from an absent
	// field, queueDepth is negative, and cacheGeneration is the largest unsigned 64-bit number.
	// errorCode is the smallest signed one, written as a subtraction because 9223372036854775808
	// does not fit a signed literal. Designated initializers have to follow the declaration order
	// of the struct.
	SipDiagnosticDetails d{.requestMethod = "INVITE",
		.transport = "tls",
		.addressFamily = 30,
		.resolvedAddress = "2001:db8::1",
		.dnsQueryType = "SRV",
		.dnsResponseCode = 3,
		.cacheDisposition = "hit",
		.cacheGeneration = 18446744073709551615ull,
		.srvPriority = 10,
		.srvWeight = 60,
		.candidateIndex = 0,
		.candidateCount = 2,
		.queueDepth = -1,
		.resultCount = 4,
		.ttlSeconds = 300,
		.target = "sip.example.com",
		.port = 0,
		.elapsedMilliseconds = 12,
		.dnsElapsedMilliseconds = 5,
		.connectElapsedMilliseconds = 6,
		.tlsElapsedMilliseconds = 7,
		.failurePhase = "tls",
		.errorDomain = "posix",
		.errorCode = -9223372036854775807 - 1,
		.sipStatusCode = 503,
		.inviteTransmitted = false,
		.connectionReused = true,
		.retryAfterMilliseconds = 30000,
		.routeFailureClass = "transport",
		.bindingRole = "transaction",
		.routePolicyId = "9",
		.routeSource = "service-route",
		.droppedEventCount = 2,
		.message = "a/b \"quoted\"",
		.terminalReason = "start"};
	const SipDiagnosticEvent event(1, kTime, 18446744073709551615ull, SipDiagnosticSeverity::critical,
		SipDiagnosticDetailLevel::debug, "call", "call.requested", ids, d);
	const Json j = event.toJson();
	// Seven header keys, eleven ids and 35 details make 53. A new field that is set above raises
	// this number.
	EXPECT_EQ(j.size(), 53u);
	const std::string text = json::dump(j);
	// The largest unsigned 64-bit number must keep all its digits; a detour through a signed
	// integer or a double would change them.
	EXPECT_NE(text.find(R"("monotonicNanoseconds":18446744073709551615)"), std::string::npos);
	EXPECT_NE(text.find(R"("message":"a/b \"quoted\"")"), std::string::npos) << "slashes are not escaped";
	EXPECT_NE(text.find(R"("port":0)"), std::string::npos);
	EXPECT_NE(text.find(R"("inviteTransmitted":false)"), std::string::npos);
	// Decoding starts from the text, not from j, so number formatting and string escapes are part
	// of the round trip.
	const SipDiagnosticEvent back = SipDiagnosticEvent::fromJson(json::parse(text));
	EXPECT_EQ(back, event);
	EXPECT_EQ(back.correlation(), ids);
	EXPECT_EQ(back.details(), d);
}

TEST(DiagnosticEvent, EqualityCoversTheTimestamp)
{
	const SipDiagnosticEvent a = minimalEvent();
	// Differs from the minimal event by one millisecond and nothing else, so only the timestamp
	// can make the two unequal.
	const SipDiagnosticEvent b(1, kTime + std::chrono::milliseconds(1), 1234, SipDiagnosticSeverity::notice,
		SipDiagnosticDetailLevel::operational, "sip.dns", "dns.started");
	EXPECT_NE(a, b);
	SipDiagnosticEvent c = a;
	// A weight of zero is a value, not an absence, so it breaks equality until reset() empties the
	// field again.
	c.srvWeight = 0;
	EXPECT_NE(a, c);
	c.srvWeight.reset();
	EXPECT_EQ(a, c);
}

// One row of the decoder table: the text to decode and whether decoding should succeed.
struct DecodeCase {
	const char *name;
	const char *json;
	bool ok;
};

// GoogleTest finds this overload through the namespace of the argument type and uses it to show
// the row's name instead of its raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodeEvent : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEvent, AcceptsOrRejects)
{
	const DecodeCase &c = GetParam();
	bool decoded = false;
	// Only JsonDecodeError counts as a rejection. An exception of another type leaves the test
	// body and fails the test, so a row marked false also fixes the type that is thrown.
	try {
		SipDiagnosticEvent::fromJson(json::parse(c.json));
		decoded = true;
	} catch (const JsonDecodeError &) {
	}
	EXPECT_EQ(decoded, c.ok) << c.json;
}

// Left without its closing brace so that with() can add further members. It holds the seven header
// keys and is valid once closed.
constexpr const char *kValid = R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			       R"("severity":"info","detailLevel":"debug","category":"call","name":"x")";

// The tail must be empty or start with a comma, as it is pasted right behind the last header
// member.
std::string with(const char *tail)
{
	return std::string(kValid) + tail + "}";
}

// The table below refers to these texts by position, so an entry put in the middle would shift the
// others onto the wrong rows. They live as long as the program, which keeps the c_str() pointers
// in the table valid. The cacheGeneration entry is 2^64, one more than an unsigned 64-bit integer
// can hold.
const std::string kCases[] = {
	with(""),
	with(R"(,"extra":{"nested":[1,2]})"),
	with(R"(,"message":null,"port":null)"),
	with(R"(,"port":"5060")"),
	with(R"(,"inviteTransmitted":1)"),
	with(R"(,"retryAfterMilliseconds":-1)"),
	with(R"(,"cacheGeneration":18446744073709551616)"),
	with(R"(,"addressFamily":2.5)"),
	with(R"(,"accountId":7)"),
};

// Carries another schema version and a time with an offset: 09:23:49 at +02:00 is 07:23:49 UTC,
// the same instant as kTime.
constexpr const char *kVersionTwo =
	R"({"schemaVersion":2,"timestamp":"2026-12-13T09:23:49+02:00",)"
	R"("monotonicNanoseconds":5,"severity":"info","detailLevel":"debug","category":"call","name":"x"})";

// Unknown keys and null optional fields are accepted, while a value of the wrong JSON type is
// refused rather than converted. Null is refused for the required category. Names of severities
// must match in case, so "Warning" fails where "warning" would pass.
INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeEvent,
	::testing::Values(DecodeCase{"valid", kCases[0].c_str(), true},
		DecodeCase{"unknown_key_ignored", kCases[1].c_str(), true},
		DecodeCase{"null_is_absent", kCases[2].c_str(), true},
		DecodeCase{"port_as_text", kCases[3].c_str(), false},
		DecodeCase{"boolean_as_number", kCases[4].c_str(), false},
		DecodeCase{"negative_unsigned", kCases[5].c_str(), false},
		DecodeCase{"unsigned_too_large", kCases[6].c_str(), false},
		DecodeCase{"fractional_integer", kCases[7].c_str(), false},
		DecodeCase{"id_as_number", kCases[8].c_str(), false},
		DecodeCase{"missing_severity",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			R"("detailLevel":"debug","category":"call","name":"x"})",
			false},
		DecodeCase{"severity_fatal",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			R"("severity":"fatal","detailLevel":"debug","category":"call","name":"x"})",
			false},
		DecodeCase{"severity_wrong_case",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			R"("severity":"Warning","detailLevel":"debug","category":"call","name":"x"})",
			false},
		DecodeCase{"detail_level_unknown",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			R"("severity":"info","detailLevel":"verbose","category":"call","name":"x"})",
			false},
		DecodeCase{"timestamp_not_a_date",
			R"({"schemaVersion":1,"timestamp":"yesterday","monotonicNanoseconds":5,)"
			R"("severity":"info","detailLevel":"debug","category":"call","name":"x"})",
			false},
		DecodeCase{"category_null",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":5,)"
			R"("severity":"info","detailLevel":"debug","category":null,"name":"x"})",
			false},
		DecodeCase{"monotonic_negative",
			R"({"schemaVersion":1,"timestamp":"2026-12-13T07:23:49Z","monotonicNanoseconds":-5,)"
			R"("severity":"info","detailLevel":"debug","category":"call","name":"x"})",
			false},
		DecodeCase{"not_an_object", R"(["schemaVersion",1])", false}));

TEST(DiagnosticEvent, DecodingKeepsWhatIsWritten)
{
	const SipDiagnosticEvent e = SipDiagnosticEvent::fromJson(json::parse(kVersionTwo));
	// The decoder keeps the version it reads and neither refuses 2 nor replaces it with the
	// current one.
	EXPECT_EQ(e.schemaVersion(), 2);
	EXPECT_EQ(e.timestamp(), kTime);
	// Entry 2 holds explicit nulls, which must come out as empty optionals and not as an empty
	// text or port 0.
	const SipDiagnosticEvent n = SipDiagnosticEvent::fromJson(json::parse(kCases[2]));
	EXPECT_FALSE(n.message.has_value());
	EXPECT_FALSE(n.port.has_value());
	EXPECT_EQ(n.severity(), SipDiagnosticSeverity::info);
	EXPECT_EQ(n.detailLevel(), SipDiagnosticDetailLevel::debug);
	EXPECT_EQ(n.timestamp(), kTime);
	EXPECT_EQ(n.monotonicNanoseconds(), 5u);
}

TEST(DiagnosticSeverity, RawValuesOrderAndFlush)
{
	const auto all = kSipDiagnosticSeverities.cases();
	const char *raws[] = {"trace", "debug", "info", "notice", "warning", "error", "critical"};
	ASSERT_EQ(all.size(), 7u);
	for (std::size_t i = 0; i < all.size(); ++i) {
		EXPECT_EQ(kSipDiagnosticSeverities.raw(all[i]), raws[i]);
		EXPECT_EQ(kSipDiagnosticSeverities.fromRaw(raws[i]), all[i]);
		// Flushing starts at index 4, so warning, error and critical need it and the four below do
		// not. A severity inserted into the list moves this boundary.
		EXPECT_EQ(requiresDurableFlush(all[i]), i >= 4) << raws[i];
		if (i > 0) {
			// Code that compares severities relies on the enum order matching the order of this
			// list.
			EXPECT_LT(all[i - 1], all[i]);
		}
	}
	EXPECT_FALSE(kSipDiagnosticSeverities.fromRaw("Warning").has_value());
	EXPECT_EQ(kSipDiagnosticDetailLevels.fromRaw("operational"), SipDiagnosticDetailLevel::operational);
	EXPECT_FALSE(kSipDiagnosticDetailLevels.fromRaw("Debug").has_value());
}

TEST(DiagnosticCorrelation, FromCallContext)
{
	const SipCallOperationContext ctx{"OP-1", "CALL-1"};
	const SipDiagnosticCorrelation c = SipDiagnosticCorrelation::forCall(ctx, "acct", "12");
	EXPECT_EQ(keysOf(c.toJson()), (std::set<std::string>{"accountId", "callUUID", "engineCallId", "operationId"}));
	EXPECT_EQ(c.operationId, "OP-1");
	EXPECT_EQ(c.callUUID, "CALL-1");
	// Each optional counts as true when it holds a value, so the single check proves that the
	// other seven of the eleven ids stayed empty.
	EXPECT_FALSE(c.appSessionId || c.engineSessionId || c.registrationAttemptId || c.sipCallId || c.sipRequestId ||
		     c.dnsQueryId || c.connectionId);

	const SipDiagnosticEvent e(1, kTime, 0, SipDiagnosticSeverity::info, SipDiagnosticDetailLevel::operational,
		"call", "call.requested", c);
	EXPECT_EQ(e.correlation(), c);
	EXPECT_EQ(SipDiagnosticCorrelation::fromJson(c.toJson()), c);
	EXPECT_EQ(json::dump(SipDiagnosticCorrelation{}.toJson()), "{}");
	EXPECT_THROW(SipDiagnosticCorrelation::fromJson(json::parse(R"({"sipCallId":false})")), JsonDecodeError);
}

TEST(CallOperationContext, MakeJsonAndHash)
{
	const SipCallOperationContext a = SipCallOperationContext::make();
	const SipCallOperationContext b = SipCallOperationContext::make();
	EXPECT_NE(a, b);
	EXPECT_NE(a.operationId, a.callUUID);
	for (const std::string &id : {a.operationId, a.callUUID}) {
		// Eight, four, four, four and twelve digits with four dashes make 36 characters. Index 14
		// opens the third group, where a random UUID carries its version digit 4.
		ASSERT_EQ(id.size(), 36u);
		EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
		EXPECT_EQ(id[8], '-');
		EXPECT_EQ(id[14], '4');
	}
	EXPECT_EQ(keysOf(a.toJson()), (std::set<std::string>{"callUUID", "operationId"}));
	EXPECT_EQ(SipCallOperationContext::fromJson(a.toJson()), a);
	EXPECT_EQ(std::hash<SipCallOperationContext>{}(a),
		std::hash<SipCallOperationContext>{}(SipCallOperationContext(a)));
	// Swapping the fields gives a different context (and, in practice, hash).
	const SipCallOperationContext swapped{a.callUUID, a.operationId};
	EXPECT_NE(swapped, a);
	// Guards against combining the two field hashes symmetrically, for example with a plain XOR,
	// which would give both contexts the same hash.
	EXPECT_NE(std::hash<SipCallOperationContext>{}(swapped), std::hash<SipCallOperationContext>{}(a));

	// Both ids are required, unlike those of a correlation: a missing one, one of the wrong type
	// and a value that is no object are all refused.
	EXPECT_THROW(SipCallOperationContext::fromJson(json::parse(R"({"operationId":"x"})")), JsonDecodeError);
	EXPECT_THROW(
		SipCallOperationContext::fromJson(json::parse(R"({"operationId":"x","callUUID":3})")), JsonDecodeError);
	EXPECT_THROW(SipCallOperationContext::fromJson(json::parse(R"("x")")), JsonDecodeError);
}

} // namespace
