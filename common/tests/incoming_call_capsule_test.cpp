/*
 * Checks how strictly a pushed envelope and its capsule are read: which documents are accepted,
 * and which kind of failure the others give. The table tests start from a valid document, apply a
 * small change, dump it to text and pass it to decodeStrict with a fixed time; failureOf turns the
 * outcome into a value that a table row can hold. The capsule tests also need an envelope, because
 * the two expiry times must agree. Nothing is decrypted here, and the capsule is handed over as
 * plain JSON.
 */
#include <rovuzo/common/incoming_call_capsule.h>

#include <rovuzo/common/pilot_identity.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace rovuzo {
namespace {

using VCase = Stage2IncomingCallEnvelope::ValidationError::Case;
using namespace std::chrono_literals;

// 1000.9 seconds after 1970.
const WallTime kNow = WallTime(std::chrono::milliseconds(1'000'900));

enum class Failure { none, syntax, type, invalidFields, invalidOrExpired };

// Runs fn and names the way it failed. An exception outside the three caught types passes through
// and fails the test, so it cannot be mistaken for an expected outcome.
template <typename F>
Failure failureOf(F &&fn)
{
	try {
		fn();
	} catch (const RelayJsonSyntaxError &) {
		return Failure::syntax;
	} catch (const RelayJsonTypeError &) {
		return Failure::type;
	} catch (const Stage2IncomingCallEnvelope::ValidationError &e) {
		// Validation cases other than invalidFields are folded into one, so a table row cannot
		// tell a bad value from an expired one.
		return e.value() == VCase::invalidFields ? Failure::invalidFields : Failure::invalidOrExpired;
	}
	return Failure::none;
}

// Encodes n equal bytes, so that a test sets the decoded length exactly: b64url(17) is accepted as
// ct and b64url(16) is not.
std::string b64url(std::size_t n, std::uint8_t fill = 0x5a)
{
	return relay::encodeBase64URL(RelayBytes(n, fill));
}

// The base that the tables alter. Its exp of 1030 is 29.1 seconds after kNow, and its 65-byte enc
// and 40-byte ct meet the length rules, so a failure in a row comes from that row's change.
Json validEnvelope()
{
	return Json{{"aps", Json::object()}, {"v", 1}, {"event", "incoming_call"},
		{"call_uuid", "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6"}, {"call_handle", "call_AAAAAAAAAAAAAAAA"},
		{"exp", 1030},
		{"enc", {{"suite", "P256-HKDFSHA256-AESGCM256"}, {"kid", std::string(64, 'a')}, {"enc", b64url(65)},
				{"ct", b64url(40)}}}};
}

// Goes through dump() so that the text parser is tested too, not just the reading of a Json
// object.
Failure readEnvelope(const Json &doc)
{
	return failureOf([&] { Stage2IncomingCallEnvelope::decodeStrict(doc.dump(), kNow); });
}

TEST(IncomingCallEnvelope, ReadsAValidPushFieldForField)
{
	const auto e = Stage2IncomingCallEnvelope::decodeStrict(validEnvelope().dump(), kNow);
	EXPECT_TRUE(e.aps.empty());
	EXPECT_EQ(e.schemaVersion, 1);
	EXPECT_EQ(e.event, "incoming_call");
	EXPECT_EQ(e.callUUID, "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6");
	EXPECT_EQ(e.callHandle, "call_AAAAAAAAAAAAAAAA");
	EXPECT_EQ(e.expiresUnix, 1030);
	EXPECT_EQ(e.encryption.suite, "P256-HKDFSHA256-AESGCM256");
	EXPECT_EQ(e.encryption.keyID, std::string(64, 'a'));
	EXPECT_EQ(e.encryption.encapsulatedKey, b64url(65));
	EXPECT_EQ(e.encryption.ciphertext, b64url(40));
	// The push has this UUID in lower case and the expected value is parsed from upper case, so
	// identifiers are compared and not their spelling.
	EXPECT_EQ(e.stableCallID(), *Uuid::parse("6F1C2A8E-3B4D-4C5E-9F60-718293A4B5C6"));
	EXPECT_EQ(e.expiresAt(), WallTime(std::chrono::seconds(1030)));
	EXPECT_EQ(e.toJson(), validEnvelope());
	EXPECT_EQ(Stage2IncomingCallEnvelope::fromJson(e.toJson()), e);
}

// A wrong set of keys, or a non-object at the top level or under enc, gives invalidFields; a right
// key with a value of the wrong JSON type gives type.
TEST(IncomingCallEnvelope, ShapeAndTypeFailures)
{
	struct Case {
		const char *name;
		std::function<void(Json &)> change;
		Failure expected;
	};
	// A null still counts as an extra key, since presence matters and not the value. Text in place
	// of aps is a type failure, unlike text in place of enc. A bare 5 is legal JSON but fails as
	// syntax, while an array gets as far as the field check.
	const Case cases[] = {
		{"extra top-level key", [](Json &j) { j["x"] = 1; }, Failure::invalidFields},
		{"extra null key", [](Json &j) { j["x"] = nullptr; }, Failure::invalidFields},
		{"missing key", [](Json &j) { j.erase("call_handle"); }, Failure::invalidFields},
		{"extra key in enc", [](Json &j) { j["enc"]["x"] = "y"; }, Failure::invalidFields},
		{"missing key in enc", [](Json &j) { j["enc"].erase("ct"); }, Failure::invalidFields},
		{"enc as text", [](Json &j) { j["enc"] = "abc"; }, Failure::invalidFields},
		{"top-level array", [](Json &j) { j = Json::array({1}); }, Failure::invalidFields},
		{"v as text", [](Json &j) { j["v"] = "1"; }, Failure::type},
		{"aps with a number", [](Json &j) { j["aps"]["alert"] = 1; }, Failure::type},
		{"aps as text", [](Json &j) { j["aps"] = "{}"; }, Failure::type},
		{"exp null", [](Json &j) { j["exp"] = nullptr; }, Failure::type},
		{"kid as number", [](Json &j) { j["enc"]["kid"] = 5; }, Failure::type},
		{"bare number", [](Json &j) { j = 5; }, Failure::syntax},
	};
	for (const auto &c : cases) {
		Json doc = validEnvelope();
		c.change(doc);
		EXPECT_EQ(readEnvelope(doc), c.expected) << c.name;
	}
	EXPECT_EQ(failureOf([] { Stage2IncomingCallEnvelope::decodeStrict("{not json", kNow); }), Failure::syntax);
}

TEST(IncomingCallEnvelope, ValueRules)
{
	struct Case {
		const char *name;
		std::function<void(Json &)> change;
		Failure expected;
	};
	// With now at 1000.9, exp 1001 is 0.1 seconds ahead and passes while 1000 is past; 1045 is
	// 44.1 seconds ahead and passes, while 1046 is 45.1 ahead and fails. A handle is call_ plus 16
	// characters, 21 bytes in all, so 20 and 22 fail. Bytes of 0xfb encode as +/v7 in standard
	// base64, which puts characters outside the URL alphabet into ct.
	const Case cases[] = {
		{"aps with an entry", [](Json &j) { j["aps"]["alert"] = "hi"; }, Failure::invalidOrExpired},
		{"v 2", [](Json &j) { j["v"] = 2; }, Failure::invalidOrExpired},
		{"other event", [](Json &j) { j["event"] = "incoming_cal"; }, Failure::invalidOrExpired},
		{"upper-case uuid", [](Json &j) { j["call_uuid"] = "6F1C2A8E-3B4D-4C5E-9F60-718293A4B5C6"; },
			Failure::invalidOrExpired},
		{"uuid without dashes", [](Json &j) { j["call_uuid"] = "6f1c2a8e3b4d4c5e9f60718293a4b5c6"; },
			Failure::invalidOrExpired},
		{"handle with any alphabet", [](Json &j) { j["call_handle"] = "call_-_09azAZ-_09azAZ"; },
			Failure::none},
		{"handle with +", [](Json &j) { j["call_handle"] = "call_AAAAAAAAAAAAAAA+"; },
			Failure::invalidOrExpired},
		{"handle with /", [](Json &j) { j["call_handle"] = "call_AAAAAAAAAAAAAAA/"; },
			Failure::invalidOrExpired},
		{"handle with =", [](Json &j) { j["call_handle"] = "call_AAAAAAAAAAAAAAA="; },
			Failure::invalidOrExpired},
		{"handle of 20 bytes", [](Json &j) { j["call_handle"] = "call_AAAAAAAAAAAAAAA"; },
			Failure::invalidOrExpired},
		{"handle of 22 bytes", [](Json &j) { j["call_handle"] = "call_AAAAAAAAAAAAAAAAA"; },
			Failure::invalidOrExpired},
		{"handle prefix", [](Json &j) { j["call_handle"] = "Call_AAAAAAAAAAAAAAAA"; },
			Failure::invalidOrExpired},
		{"exp 1000", [](Json &j) { j["exp"] = 1000; }, Failure::invalidOrExpired},
		{"exp 1001", [](Json &j) { j["exp"] = 1001; }, Failure::none},
		{"exp 1045", [](Json &j) { j["exp"] = 1045; }, Failure::none},
		{"exp 1046", [](Json &j) { j["exp"] = 1046; }, Failure::invalidOrExpired},
		{"other suite", [](Json &j) { j["enc"]["suite"] = "P256-HKDFSHA256-AESGCM128"; },
			Failure::invalidOrExpired},
		{"upper-case kid", [](Json &j) { j["enc"]["kid"] = "A" + std::string(63, 'a'); },
			Failure::invalidOrExpired},
		{"kid of 63", [](Json &j) { j["enc"]["kid"] = std::string(63, 'a'); }, Failure::invalidOrExpired},
		{"enc of 64 bytes", [](Json &j) { j["enc"]["enc"] = b64url(64); }, Failure::invalidOrExpired},
		{"enc of 66 bytes", [](Json &j) { j["enc"]["enc"] = b64url(66); }, Failure::invalidOrExpired},
		{"enc padded", [](Json &j) { j["enc"]["enc"] = b64url(65) + "=="; }, Failure::invalidOrExpired},
		{"ct of 16 bytes", [](Json &j) { j["enc"]["ct"] = b64url(16); }, Failure::invalidOrExpired},
		{"ct of 17 bytes", [](Json &j) { j["enc"]["ct"] = b64url(17); }, Failure::none},
		{"ct standard base64", [](Json &j) { j["enc"]["ct"] = relay::encodeBase64(RelayBytes(40, 0xfb)); },
			Failure::invalidOrExpired},
	};
	for (const auto &c : cases) {
		Json doc = validEnvelope();
		c.change(doc);
		EXPECT_EQ(readEnvelope(doc), c.expected) << c.name;
	}
}

// ---- Capsule -----------------------------------------------------------------

Json validCapsule()
{
	// Agrees with validEnvelope on the expiry of 1030. It lives 30 seconds from its iat, below the
	// limit of 45, and its three generations are equal and above zero.
	return Json{{"v", 1}, {"attempt_id", "att-1.2:x_y"}, {"call_correlation", std::string(64, 'c')},
		{"account_id", "acct-1"}, {"resume_target", std::string(relay::pilot::edgeSIPRoute)}, {"iat", 1000},
		{"exp", 1030}, {"binding_generation", 5}, {"wake_eligibility_generation", 5},
		{"endpoint_generation", 5}};
}

TEST(IncomingCallCapsule, ReadsAValidCapsule)
{
	const auto envelope = Stage2IncomingCallEnvelope::decodeStrict(validEnvelope().dump(), kNow);
	const auto c = Stage2IncomingCallCapsule::decodeStrict(validCapsule().dump(), envelope, kNow);
	EXPECT_EQ(c.attemptID, "att-1.2:x_y");
	EXPECT_EQ(c.accountID, "acct-1");
	EXPECT_EQ(c.issuedUnix, 1000);
	EXPECT_EQ(c.expiresUnix, 1030);
	EXPECT_EQ(c.bindingGeneration, 5u);
	EXPECT_EQ(c.toJson(), validCapsule());
	EXPECT_EQ(Stage2IncomingCallCapsule::fromJson(c.toJson()), c);
}

TEST(IncomingCallCapsule, Rules)
{
	struct Case {
		const char *name;
		std::function<void(Json &)> change;
		Failure expected;
		// Expiry given to the envelope. Rows that leave it out get 1030, the exp of the unchanged
		// capsule.
		std::int64_t envelopeExp = 1030;
	};
	// Around exp 1030 and now 1000.9, iat 985 gives a life of 45 seconds and passes, while 984
	// gives 46 and fails; iat 1005 is 4.1 seconds ahead of now and passes, while 1006 is 5.1 ahead
	// and fails.
	const Case cases[] = {
		{"extra key", [](Json &j) { j["x"] = nullptr; }, Failure::invalidFields},
		{"missing key", [](Json &j) { j.erase("iat"); }, Failure::invalidFields},
		{"array", [](Json &j) { j = Json::array(); }, Failure::invalidFields},
		{"negative generation", [](Json &j) { j["binding_generation"] = -5; }, Failure::type},
		{"iat as text", [](Json &j) { j["iat"] = "1000"; }, Failure::type},
		{"v 0", [](Json &j) { j["v"] = 0; }, Failure::invalidOrExpired},
		{"attempt of 128", [](Json &j) { j["attempt_id"] = std::string(128, 'a'); }, Failure::none},
		{"attempt of 129", [](Json &j) { j["attempt_id"] = std::string(129, 'a'); }, Failure::invalidOrExpired},
		{"attempt with /", [](Json &j) { j["attempt_id"] = "a/b"; }, Failure::invalidOrExpired},
		{"empty attempt", [](Json &j) { j["attempt_id"] = ""; }, Failure::invalidOrExpired},
		{"correlation upper", [](Json &j) { j["call_correlation"] = std::string(64, 'C'); },
			Failure::invalidOrExpired},
		{"account with space", [](Json &j) { j["account_id"] = "a b"; }, Failure::invalidOrExpired},
		{"other route", [](Json &j) { j["resume_target"] = "sips:edge.rovuzo.net;transport=TLS"; },
			Failure::invalidOrExpired},
		{"iat 0 exp 30", [](Json &j) { j["iat"] = 0; }, Failure::invalidOrExpired, 1030},
		{"iat equal exp", [](Json &j) { j["iat"] = 1030; }, Failure::invalidOrExpired},
		{"exp 45 after iat", [](Json &j) { j["iat"] = 985; }, Failure::none},
		{"exp 46 after iat", [](Json &j) { j["iat"] = 984; }, Failure::invalidOrExpired},
		{"iat 5 ahead", [](Json &j) { j["iat"] = 1005; }, Failure::none},
		{"iat 6 ahead", [](Json &j) { j["iat"] = 1006; }, Failure::invalidOrExpired},
		{"exp differs", [](Json &j) { j["exp"] = 1031; }, Failure::invalidOrExpired},
		{"expired",
			[](Json &j) {
				// Ten seconds of life that ended 0.9 seconds before now. The row gives the
				// envelope 1000 as well, so the capsule fails for its age and not for a mismatch.
				j["iat"] = 990;
				j["exp"] = 1000;
			},
			Failure::invalidOrExpired, 1000},
		{"generations 5 5 6", [](Json &j) { j["endpoint_generation"] = 6; }, Failure::invalidOrExpired},
		{"generations 5 6 5", [](Json &j) { j["wake_eligibility_generation"] = 6; }, Failure::invalidOrExpired},
		{"generations 0 0 0",
			[](Json &j) {
				// Three equal generations satisfy the comparison, so this row shows that zero is
				// refused in its own right.
				j["binding_generation"] = 0;
				j["wake_eligibility_generation"] = 0;
				j["endpoint_generation"] = 0;
			},
			Failure::invalidOrExpired},
	};
	for (const auto &c : cases) {
		Json doc = validCapsule();
		c.change(doc);
		// Built with fromJson and then changed, because decodeStrict would refuse an envelope that
		// expires at 1000 and the expired row would not reach the capsule check.
		Stage2IncomingCallEnvelope envelope = Stage2IncomingCallEnvelope::fromJson(validEnvelope());
		envelope.expiresUnix = c.envelopeExp;
		EXPECT_EQ(failureOf([&] { Stage2IncomingCallCapsule::decodeStrict(doc.dump(), envelope, kNow); }),
			c.expected)
			<< c.name;
	}
	const auto envelope = Stage2IncomingCallEnvelope::fromJson(validEnvelope());
	EXPECT_EQ(failureOf([&] { Stage2IncomingCallCapsule::decodeStrict("nope", envelope, kNow); }), Failure::syntax);
}

} // namespace
} // namespace rovuzo
