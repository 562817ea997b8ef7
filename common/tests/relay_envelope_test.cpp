/*
 * Checks how a protocol envelope moves from JSON text to a typed value and back. The envelope
 * tests mostly take one valid envelope, change chosen keys, serialise it and hand the text to
 * decodeStrict(), which must refuse bad syntax, a wrong set of keys, values of the wrong type and
 * broken rules, with an error type or message that tells the stages apart. Decoding through
 * fromJson() skips the rules, so validate() has to be called separately there. The last test
 * fixes, byte for byte, the text that a signature covers.
 */
#include <rovuzo/common/relay_envelope.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rovuzo;

namespace {

// Satisfies the strict rules, so a test that changes one key sees the effect of that key alone.
// The expiry is one hour after the issue time, the identifiers are 13 to 15 bytes long and the
// digest has 64 lower-case hex digits. The payload mixes an integer, a boolean, a null, nested
// containers and a slash.
Json validEnvelope()
{
	return Json::parse(R"({
		"schema_version": 1,
		"kind": "push",
		"message_id": "msg_0001_abcd",
		"issued_at": "2026-03-01T10:00:00Z",
		"expires_at": "2026-03-01T11:00:00Z",
		"logical_service_generation": 7,
		"fencing_token": "fence_token_01",
		"replay_id": "replay_id_0001",
		"predecessor_id": "prev_message_01",
		"payload_digest": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
		"payload": {"a": 1, "b": true, "c": null, "d": [1, [2, {"x": "y"}]], "url": "a/b"},
		"signature": "c2lnbmF0dXJl"
	})");
}

std::string text(const Json &j)
{
	return j.dump();
}

// Returns the message of a ValidationError, or an empty string when strict decoding succeeds. No
// other exception type is handled, so one reaches the calling test and fails it instead of passing
// for a success.
std::string failureOf(const Json &j)
{
	try {
		Stage2ProtocolEnvelope::decodeStrict(text(j));
	} catch (const Stage2ProtocolEnvelope::ValidationError &e) {
		return e.message();
	}
	return "";
}

} // namespace

TEST(ProtocolKind, rawValuesInOrder)
{
	// Spelling and position both count: entry i must be the raw value of case i, so a kind added
	// or moved in the table needs the same change here.
	const std::vector<std::string_view> raws = {"enrollment", "push", "registration", "receipt", "observation",
		"preparation", "attestation", "ownership", "replacement", "coexistence", "cooldown", "transition"};
	const auto cases = kStage2ProtocolKinds.cases();
	// Fatal, because the loop indexes cases with positions taken from raws and would read past the
	// end if there were fewer cases.
	ASSERT_EQ(cases.size(), raws.size());
	for (std::size_t i = 0; i < raws.size(); ++i) {
		EXPECT_EQ(kStage2ProtocolKinds.raw(cases[i]), raws[i]);
		EXPECT_EQ(kStage2ProtocolKinds.fromRaw(raws[i]), cases[i]);
	}
	// Lookup is case-sensitive and answers an unknown name with nullopt.
	EXPECT_EQ(kStage2ProtocolKinds.fromRaw("Push"), std::nullopt);
}

TEST(ProtocolEnvelope, decodesAndRoundTrips)
{
	const auto e = Stage2ProtocolEnvelope::decodeStrict(text(validEnvelope()));
	EXPECT_EQ(e.kind, Stage2ProtocolKind::push);
	EXPECT_EQ(e.predecessorID, "prev_message_01");
	EXPECT_EQ(e.logicalServiceGeneration, 7u);
	EXPECT_EQ(e.payload.at("a"), Stage2JSONValue::integer(1));
	EXPECT_EQ(e.payload.at("b"), Stage2JSONValue::boolean(true));
	// Integer 1 and boolean true must stay distinct, since the signed text writes them
	// differently, as 1 and true.
	EXPECT_NE(e.payload.at("a"), Stage2JSONValue::boolean(true));
	EXPECT_EQ(e.payload.at("c"), Stage2JSONValue::null());
	// Element 1 of "d" is [2, {"x": "y"}], and element 1 of that is the object holding "x".
	EXPECT_EQ(e.payload.at("d").arrayValue().at(1).arrayValue().at(1).objectValue().at("x"),
		Stage2JSONValue::string("y"));

	// The encoding carries every key and decodes strictly to the same value.
	EXPECT_EQ(Stage2ProtocolEnvelope::decodeStrict(text(e.toJson())), e);

	Json noPredecessor = validEnvelope();
	// Strict decoding needs the key to be present but lets it be null. The round trip below
	// therefore also shows that toJson() writes the null instead of dropping the key.
	noPredecessor["predecessor_id"] = nullptr;
	const auto n = Stage2ProtocolEnvelope::decodeStrict(text(noPredecessor));
	EXPECT_EQ(n.predecessorID, std::nullopt);
	EXPECT_EQ(Stage2ProtocolEnvelope::decodeStrict(text(n.toJson())), n);

	// Plain decoding accepts an absent predecessor and checks no rules.
	Json plain = validEnvelope();
	plain.erase("predecessor_id");
	// Version 5 gets through fromJson() and is refused only by validate().
	plain["schema_version"] = 5;
	const auto p = Stage2ProtocolEnvelope::fromJson(plain);
	EXPECT_EQ(p.predecessorID, std::nullopt);
	EXPECT_THROW(p.validate(), Stage2ProtocolEnvelope::ValidationError);
}

TEST(ProtocolEnvelope, structuralAndTypedFailures)
{
	// A bare number is well-formed JSON, yet at the top level it counts as a syntax error, while
	// the empty array below gets as far as the object check.
	EXPECT_THROW(Stage2ProtocolEnvelope::decodeStrict("1"), RelayJsonSyntaxError);
	EXPECT_THROW(Stage2ProtocolEnvelope::decodeStrict("{"), RelayJsonSyntaxError);
	EXPECT_EQ(failureOf(Json::array()), "protocol envelope must be an object");

	Json missing = validEnvelope();
	missing.erase("predecessor_id");
	EXPECT_EQ(failureOf(missing), "protocol envelope fields do not exactly match schema v1");
	Json extra = validEnvelope();
	// An unknown key is refused even when its value is null.
	extra["extra"] = nullptr;
	EXPECT_EQ(failureOf(extra), "protocol envelope fields do not exactly match schema v1");

	struct Case {
		const char *what;
		const char *key;
		Json value;
	};
	// The set of keys stays correct in these cases, so the failure comes from converting a value
	// to its field's type, which is reported as RelayJsonTypeError and not as a ValidationError.
	// The int64 case uses 2^63, one more than the largest value that fits.
	const std::vector<Case> typed = {
		{"unknown kind", "kind", "wake"},
		{"kind case", "kind", "Push"},
		{"fraction in payload", "payload", Json::parse(R"({"a": 1.5})")},
		{"nested fraction", "payload", Json::parse(R"({"a": [{"b": 0.25}]})")},
		{"payload beyond int64", "payload", Json::parse(R"({"a": 9223372036854775808})")},
		{"payload not an object", "payload", Json::array()},
		{"null signature", "signature", nullptr},
		{"generation as text", "logical_service_generation", "7"},
		{"negative generation", "logical_service_generation", -1},
		{"schema version as text", "schema_version", "1"},
	};
	for (const auto &c : typed) {
		Json j = validEnvelope();
		j[c.key] = c.value;
		EXPECT_THROW(Stage2ProtocolEnvelope::decodeStrict(text(j)), RelayJsonTypeError) << c.what;
	}
}

TEST(ProtocolEnvelope, validationRulesInOrder)
{
	struct Case {
		const char *what;
		// Applied together to one envelope, which lets the first case break three rules at once
		// and show that the schema version is checked before the identifier and the signature.
		std::vector<std::pair<const char *, Json>> changes;
		const char *message; // empty: decodes
	};
	// Replacing the first character by "A" keeps the length at 64, so that case fails on letter
	// case alone; dropping it gives the 63-character case.
	const std::string digest(64, 'a');
	// The limits are tested on both sides: identifiers of 12 and 96 bytes pass, 11 and 97 do not;
	// a lifetime of 86400 seconds passes, 0 and 86401 do not. The non-ASCII digit is a two-byte
	// UTF-8 sequence, and its literal is split because a hex escape would otherwise swallow the
	// digits that follow it.
	const std::vector<Case> cases = {
		{"schema version 2 wins over later faults",
			{{"schema_version", 2}, {"message_id", "X"}, {"signature", ""}}, "unsupported schema version"},
		{"identifier of 11 bytes", {{"message_id", "abcdefghijk"}}, "invalid opaque identifier"},
		{"identifier of 12 bytes", {{"message_id", "abcdefghijkl"}}, ""},
		{"identifier of 96 bytes", {{"message_id", std::string(96, 'a')}}, ""},
		{"identifier of 97 bytes", {{"message_id", std::string(97, 'a')}}, "invalid opaque identifier"},
		{"upper-case letter", {{"fencing_token", "fenceToken_01"}}, "invalid opaque identifier"},
		{"leading digit", {{"replay_id", "1replay_id_01"}}, "invalid opaque identifier"},
		{"double underscore", {{"replay_id", "replay__id_01"}}, "invalid opaque identifier"},
		{"trailing underscore", {{"predecessor_id", "predecessor_"}}, "invalid opaque identifier"},
		{"leading underscore", {{"message_id", "_message_0001"}}, "invalid opaque identifier"},
		{"hyphen", {{"message_id", "message-00001"}}, "invalid opaque identifier"},
		{"fractional second", {{"issued_at", "2026-03-01T10:00:00.5Z"}},
			"timestamps must be canonical RFC3339 UTC seconds"},
		{"numeric offset", {{"expires_at", "2026-03-01T11:00:00+00:00"}},
			"timestamps must be canonical RFC3339 UTC seconds"},
		{"lower-case t", {{"issued_at", "2026-03-01t10:00:00Z"}},
			"timestamps must be canonical RFC3339 UTC seconds"},
		{"non-ASCII digits match the pattern but do not parse",
			{{"issued_at", "\xD9\xA2"
				       "026-03-01T10:00:00Z"}},
			"invalid expiry interval"},
		{"impossible date", {{"issued_at", "2026-02-30T10:00:00Z"}}, "invalid expiry interval"},
		{"equal times", {{"expires_at", "2026-03-01T10:00:00Z"}}, "invalid expiry interval"},
		{"expiry before issue", {{"expires_at", "2026-03-01T09:59:59Z"}}, "invalid expiry interval"},
		{"exactly one day", {{"expires_at", "2026-03-02T10:00:00Z"}}, ""},
		{"one day and a second", {{"expires_at", "2026-03-02T10:00:01Z"}}, "invalid expiry interval"},
		{"zero generation", {{"logical_service_generation", 0}}, "generation must be positive"},
		{"largest generation", {{"logical_service_generation", UINT64_MAX}}, ""},
		{"upper-case digest", {{"payload_digest", "A" + digest.substr(1)}},
			"payload digest must be lowercase SHA-256"},
		{"63-character digest", {{"payload_digest", digest.substr(1)}},
			"payload digest must be lowercase SHA-256"},
		{"empty signature", {{"signature", ""}}, "signature must be non-empty"},
	};
	for (const auto &c : cases) {
		Json j = validEnvelope();
		for (const auto &[key, value] : c.changes)
			j[key] = value;
		EXPECT_EQ(failureOf(j), c.message) << c.what;
	}
}

TEST(ProtocolEnvelope, signatureInputIsCanonical)
{
	Json j = validEnvelope();
	j["predecessor_id"] = nullptr;
	// Keys are out of order at two levels here, and the expected text has them sorted at both,
	// without spaces and with the slash unescaped.
	j["payload"] = Json::parse(R"({"zeta": {"b": 2, "a": "x/y"}, "alpha": -3, "t": true})");
	const auto e = Stage2ProtocolEnvelope::decodeStrict(text(j));
	const auto input = e.signatureInput();
	const std::string got(input.begin(), input.end());
	EXPECT_EQ(got, R"({"expires_at":"2026-03-01T11:00:00Z","fencing_token":"fence_token_01",)"
		       R"("issued_at":"2026-03-01T10:00:00Z","kind":"push","logical_service_generation":7,)"
		       R"("message_id":"msg_0001_abcd","payload":{"alpha":-3,"t":true,"zeta":{"a":"x/y","b":2}},)"
		       R"("payload_digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
		       R"("predecessor_id":null,"replay_id":"replay_id_0001","schema_version":1})");

	// The payload's key order in the received text does not matter; the signature never counts.
	Json reordered = j;
	reordered["payload"] = Json::parse(R"({"t": true, "alpha": -3, "zeta": {"a": "x/y", "b": 2}})");
	reordered["signature"] = "b3RoZXI=";
	auto r = Stage2ProtocolEnvelope::fromJson(reordered);
	EXPECT_EQ(r.signatureInput(), input);
	EXPECT_NE(r, e); // the signature still takes part in equality

	// Built from whatever the envelope holds, without validating.
	Stage2ProtocolEnvelope raw;
	raw.schemaVersion = 9;
	// The quotes and the newline must come out as escapes, so that a value cannot end its own
	// string early in the signed text.
	raw.messageID = "\"quoted\"\n";
	const auto rawInput = raw.signatureInput();
	const std::string rawText(rawInput.begin(), rawInput.end());
	EXPECT_NE(rawText.find(R"("message_id":"\"quoted\"\n")"), std::string::npos);
	EXPECT_NE(rawText.find(R"("schema_version":9)"), std::string::npos);

	// A lone 0xff byte is not valid UTF-8, and the writer must throw rather than sign a
	// substituted character.
	raw.messageID = "\xff";
	EXPECT_THROW(raw.signatureInput(), RelayJsonWriteError);
}
