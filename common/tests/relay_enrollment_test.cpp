/*
 * Checks the messages an installation uses to obtain a challenge and to enroll its push token,
 * together with the receipts that answer them. Tests start from one valid message and change a
 * single aspect, mostly through tables whose rows name the expected outcome. A ValidationError
 * stands for a wrong set of members or a value that breaks a rule, a RelayJsonTypeError for a
 * member that cannot be read as its type. The enrollment receipt is also compared with the request
 * it answers.
 */
#include <rovuzo/common/pilot_identity.h>
#include <rovuzo/common/relay_challenge.h>
#include <rovuzo/common/relay_enrollment.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace rovuzo;

namespace {

// An owning string, so that tests can append to it or cut it to form near misses.
const std::string kTopic(Stage2PilotIdentity::voIPTopic);

// Returns a fresh valid document on each call. The expiry of 1 is the smallest value accepted;
// zero and below are refused.
Json challengeReceipt()
{
	Json j = Json::object();
	j["v"] = 1;
	j["challenge_id"] = "challenge-0001";
	relay::putBytes(j, "nonce", RelayBytes(32, 0x5a));
	j["expires_unix"] = 1;
	return j;
}

} // namespace

// Matching is exact: other case, a leading space or an unlisted name gives no value, which the
// decoders then report as a type error.
TEST(APNsEnvironment, exactWireTexts)
{
	EXPECT_EQ(kStage2APNsEnvironments.fromRaw("development"), Stage2APNsEnvironment::development);
	EXPECT_EQ(kStage2APNsEnvironments.fromRaw("production"), Stage2APNsEnvironment::production);
	EXPECT_EQ(kStage2APNsEnvironments.raw(Stage2APNsEnvironment::production), "production");
	for (const char *other : {"Production", "DEVELOPMENT", "sandbox", " production", ""})
		EXPECT_EQ(kStage2APNsEnvironments.fromRaw(other), std::nullopt) << other;
}

// Identifiers are 8 to 128 bytes of ASCII letters, digits, hyphen and underscore. Length is
// counted in bytes: the row ending in \xC3\xA9 has 9, so it is refused for its characters and not
// for its length.
TEST(InstallationChallenge, requestIdentifierRule)
{
	struct Case {
		std::string id;
		bool ok;
	};
	const std::vector<Case> cases = {
		{std::string(7, 'a'), false},
		{std::string(8, 'a'), true},
		{std::string(128, 'a'), true},
		{std::string(129, 'a'), false},
		{"abcd.efgh", false},
		{"abcd:efgh", false},
		{"abcd efgh", false},
		{"abcdefg\xC3\xA9", false},
		{"AZaz09-_", true},
	};
	for (const auto &c : cases) {
		if (c.ok) {
			const Stage2InstallationChallengeRequest r(c.id);
			EXPECT_EQ(r.toJson(), (Json{{"v", 1}, {"installation_id", c.id}}));
			EXPECT_EQ(Stage2InstallationChallengeRequest::fromJson(r.toJson()), r);
		} else {
			EXPECT_THROW(Stage2InstallationChallengeRequest{c.id},
				Stage2InstallationChallengeRequest::ValidationError)
				<< c.id;
		}
	}
}

// decodeStrict takes no current time, so it cannot tell an expired challenge from a live one; a
// caller that cares has to compare expiresUnix itself.
TEST(InstallationChallenge, receiptStrictDecoding)
{
	const auto r = Stage2InstallationChallengeReceipt::decodeStrict(challengeReceipt().dump());
	EXPECT_EQ(r.challengeID, "challenge-0001");
	EXPECT_EQ(r.nonce, RelayBytes(32, 0x5a));
	EXPECT_EQ(r.expiresUnix, 1); // in the past, still accepted
	EXPECT_EQ(r.toJson(), challengeReceipt());
	// 32 bytes fill ten groups of three with two bytes left over, which makes eleven groups of
	// four characters: 44, padding included.
	EXPECT_EQ(relay::readText(r.toJson(), "nonce").size(), 44u);

	// Tells apart a member that was read but breaks a rule from one that could not be read. A
	// nonce of 31 bytes is valid base64 of the wrong length and so invalid, while text that is not
	// base64 is typed.
	enum Outcome { ok, invalid, typed };
	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		Outcome outcome;
	};
	const std::vector<Case> cases = {
		{"31-byte nonce", [](Json &j) { relay::putBytes(j, "nonce", RelayBytes(31, 1)); }, invalid},
		{"33-byte nonce", [](Json &j) { relay::putBytes(j, "nonce", RelayBytes(33, 1)); }, invalid},
		{"nonce not base64", [](Json &j) { j["nonce"] = "not base64!"; }, typed},
		{"expiry 0", [](Json &j) { j["expires_unix"] = 0; }, invalid},
		{"negative expiry", [](Json &j) { j["expires_unix"] = -1; }, invalid},
		{"v 2", [](Json &j) { j["v"] = 2; }, invalid},
		{"short challenge id", [](Json &j) { j["challenge_id"] = "short"; }, invalid},
		{"fifth member", [](Json &j) { j["extra"] = 1; }, invalid},
		{"fifth member null", [](Json &j) { j["extra"] = nullptr; }, invalid},
		{"no nonce", [](Json &j) { j.erase("nonce"); }, invalid},
		{"null challenge id", [](Json &j) { j["challenge_id"] = nullptr; }, typed},
		{"expiry as text", [](Json &j) { j["expires_unix"] = "5"; }, typed},
		{"expiry with fraction", [](Json &j) { j["expires_unix"] = 5.5; }, typed},
		{"array", [](Json &j) { j = Json::array({j}); }, invalid},
	};
	for (const auto &c : cases) {
		// Built anew for each row, since the changes remove members or wrap the whole document in
		// an array.
		Json j = challengeReceipt();
		c.change(j);
		const auto text = j.dump();
		switch (c.outcome) {
		case ok:
			EXPECT_NO_THROW(Stage2InstallationChallengeReceipt::decodeStrict(text)) << c.what;
			break;
		case invalid:
			EXPECT_THROW(Stage2InstallationChallengeReceipt::decodeStrict(text),
				Stage2InstallationChallengeReceipt::ValidationError)
				<< c.what;
			break;
		case typed:
			EXPECT_THROW(Stage2InstallationChallengeReceipt::decodeStrict(text), RelayJsonTypeError)
				<< c.what;
			break;
		}
	}
	// A bare string at the top level counts as a syntax error, unlike the array above, which fails
	// validation.
	EXPECT_THROW(Stage2InstallationChallengeReceipt::decodeStrict("\"x\""), RelayJsonSyntaxError);
}

// Gives the same values to the constructor and to decodeStrict, which must agree on what is
// allowed: a nonzero generation, a token of 16 to 128 bytes, the exact topic, and identifiers
// under the 8 to 128 byte rule.
TEST(EnrollmentRequest, constructionRules)
{
	using Request = Stage2EnrollmentRequest;
	// The defaults form a valid request, so a row names only what differs from it. Designated
	// initialisers must follow the order of these members; reordering them breaks the rows that
	// set several.
	struct Case {
		const char *what;
		std::string installation = "install-0001";
		std::string account = "account-0001";
		std::uint64_t generation = 1;
		std::string topic = kTopic;
		std::size_t tokenSize = 32;
		bool ok = true;
	};
	const std::vector<Case> cases = {
		{.what = "valid"},
		{.what = "largest generation", .generation = UINT64_MAX},
		{.what = "generation 0", .generation = 0, .ok = false},
		{.what = "15-byte token", .tokenSize = 15, .ok = false},
		{.what = "16-byte token", .tokenSize = 16},
		{.what = "128-byte token", .tokenSize = 128},
		{.what = "129-byte token", .tokenSize = 129, .ok = false},
		{.what = "topic in upper case", .topic = "COM" + kTopic.substr(3), .ok = false},
		{.what = "topic with trailing space", .topic = kTopic + " ", .ok = false},
		{.what = "7-byte installation", .installation = "install", .ok = false},
		{.what = "129-byte account", .account = std::string(129, 'a'), .ok = false},
		{.what = "account with full stop", .account = "account.0001", .ok = false},
		{.what = "installation with colon", .installation = "install:0001", .ok = false},
		{.what = "non-ASCII account", .account = "accountt\xC3\xA9", .ok = false},
		{.what = "128-byte identifiers",
			.installation = std::string(128, 'I'),
			.account = std::string(128, '_')},
	};
	for (const auto &c : cases) {
		// Only the token's size matters to the rules, so its content is a repeated byte.
		const RelayBytes token(c.tokenSize, 0x33);
		// Assembled by hand so that refused values can be put in front of the decoder, and so that
		// toJson() is compared with something it did not produce.
		Json j = {{"v", 1}, {"installation_id", c.installation}, {"account_id", c.account},
			{"token_generation", c.generation}, {"environment", "production"}, {"topic", c.topic}};
		relay::putBytes(j, "voip_token", token);
		if (c.ok) {
			const Request r(c.installation, c.account, c.generation, Stage2APNsEnvironment::production,
				c.topic, token);
			EXPECT_EQ(r.schemaVersion, 1);
			EXPECT_EQ(r.toJson(), j) << c.what;
			EXPECT_EQ(Request::decodeStrict(j.dump()), r) << c.what;
		} else {
			EXPECT_THROW(Request(c.installation, c.account, c.generation, Stage2APNsEnvironment::production,
					     c.topic, token),
				Request::ValidationError)
				<< c.what;
			EXPECT_THROW(Request::decodeStrict(j.dump()), Request::ValidationError) << c.what;
		}
	}
}

// Covers failures that only JSON input can produce, such as missing members, unknown environment
// texts and numbers that do not fit.
TEST(EnrollmentRequest, strictDecodingFailures)
{
	using Request = Stage2EnrollmentRequest;
	const Request r(
		"install-0001", "account-0001", 4, Stage2APNsEnvironment::development, kTopic, RelayBytes(20, 0x10));
	const Json good = r.toJson();
	// The token travels as standard padded base64. The URL-safe row below uses bytes of 0xfb
	// because they encode to "-" and "_", which the standard alphabet lacks.
	EXPECT_EQ(relay::readText(good, "voip_token"), relay::encodeBase64(RelayBytes(20, 0x10)));

	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		bool typed;
	};
	// A generation must fit an unsigned 64-bit integer. -1 and 18446744073709551616, one above the
	// largest, are type errors, whereas 0 fits and fails validation instead. The large number is
	// parsed from text because no built-in 64-bit type can hold it.
	const std::vector<Case> cases = {
		{"v 2", [](Json &j) { j["v"] = 2; }, false},
		{"extra null member", [](Json &j) { j["x"] = nullptr; }, false},
		{"missing topic", [](Json &j) { j.erase("topic"); }, false},
		{"environment sandbox", [](Json &j) { j["environment"] = "sandbox"; }, true},
		{"environment in other case", [](Json &j) { j["environment"] = "Development"; }, true},
		{"token URL-safe unpadded",
			[](Json &j) { j["voip_token"] = relay::encodeBase64URL(RelayBytes(20, 0xfb)); }, true},
		{"negative generation", [](Json &j) { j["token_generation"] = -1; }, true},
		{"generation beyond 64 bits",
			[](Json &j) { j["token_generation"] = Json::parse("18446744073709551616"); }, true},
		{"null account", [](Json &j) { j["account_id"] = nullptr; }, true},
	};
	for (const auto &c : cases) {
		Json j = good;
		c.change(j);
		if (c.typed)
			EXPECT_THROW(Request::decodeStrict(j.dump()), RelayJsonTypeError) << c.what;
		else
			EXPECT_THROW(Request::decodeStrict(j.dump()), Request::ValidationError) << c.what;
	}
}

// The receipt must repeat the request's token generation, environment and topic exactly. The
// binding values are chosen by the other side, so they are only required to be non-empty and
// nonzero.
TEST(EnrollmentReceipt, matchesItsRequest)
{
	using Receipt = Stage2EnrollmentReceipt;
	// Generation 9 and the development environment differ from the receipt's own binding
	// generation of 2 and from "production", so a mixed-up comparison would show.
	const Stage2EnrollmentRequest request(
		"install-0001", "account-0001", 9, Stage2APNsEnvironment::development, kTopic, RelayBytes(32, 0x01));
	const Json good = {{"v", 1}, {"binding_id", "b"}, {"binding_generation", 2}, {"accepted_token_generation", 9},
		{"environment", "development"}, {"topic", kTopic}};
	const auto r = Receipt::decodeStrict(good.dump(), request);
	EXPECT_EQ(r.bindingID, "b"); // one character, outside any identifier rule, is fine
	EXPECT_EQ(r.bindingGeneration, 2u);
	EXPECT_EQ(r.toJson(), good);

	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		// An unscoped enum inside the struct, hence the Case:: prefix in the rows and the switch.
		enum { ok, invalid, typed } outcome;
	};
	// "production" is a known environment that does not match the request, so it is invalid;
	// "sandbox" is unknown and already fails while being read. A token generation of 8 against 9
	// shows that an older one is not accepted either.
	const std::vector<Case> cases = {
		{"binding id with odd characters", [](Json &j) { j["binding_id"] = "bind ing/é"; }, Case::ok},
		{"empty binding id", [](Json &j) { j["binding_id"] = ""; }, Case::invalid},
		{"binding generation 0", [](Json &j) { j["binding_generation"] = 0; }, Case::invalid},
		{"token generation one less", [](Json &j) { j["accepted_token_generation"] = 8; }, Case::invalid},
		{"production for development", [](Json &j) { j["environment"] = "production"; }, Case::invalid},
		{"other topic", [](Json &j) { j["topic"] = kTopic + "x"; }, Case::invalid},
		{"v 0", [](Json &j) { j["v"] = 0; }, Case::invalid},
		{"extra member", [](Json &j) { j["installation_id"] = "install-0001"; }, Case::invalid},
		{"missing member", [](Json &j) { j.erase("binding_generation"); }, Case::invalid},
		{"unknown environment", [](Json &j) { j["environment"] = "sandbox"; }, Case::typed},
		{"generation as boolean", [](Json &j) { j["binding_generation"] = true; }, Case::typed},
	};
	for (const auto &c : cases) {
		// Copies the valid receipt, so changes do not accumulate from row to row.
		Json j = good;
		c.change(j);
		switch (c.outcome) {
		case Case::ok:
			EXPECT_NO_THROW(Receipt::decodeStrict(j.dump(), request)) << c.what;
			break;
		case Case::invalid:
			EXPECT_THROW(Receipt::decodeStrict(j.dump(), request), Receipt::ValidationError) << c.what;
			break;
		case Case::typed:
			EXPECT_THROW(Receipt::decodeStrict(j.dump(), request), RelayJsonTypeError) << c.what;
			break;
		}
	}
}
