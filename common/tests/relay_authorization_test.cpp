/*
 * Checks strict decoding and validation of authorization renewal requests and of the signed
 * receipts that answer them. The request tests stand alone. The receipt tests share a fixture that
 * plays the relay: it builds valid JSON fields, lets a test change them, signs the result and
 * decodes it against the fixture's request, public key, clock and lifetime. Most changes are made
 * before signing, so that a field rule has to reject them; changes made after signing exercise the
 * signature. The expected exception type separates broken syntax, wrongly typed members and values
 * that break a rule.
 */
#include <rovuzo/common/pilot_identity.h>
#include <rovuzo/common/relay_authorization.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace rovuzo;

namespace {

using Request = Stage2AuthorizationRenewalRequest;
using Receipt = Stage2AuthorizationRenewalReceipt;

// Keeps the fraction as far as the clock's tick allows, so a test can place the time between two
// whole seconds.
WallTime at(double seconds)
{
	return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// Plays the relay: signs receipts with a fresh deployment key.
struct RenewalFixture : ::testing::Test {
	// Must stay declared before deploymentPublic, because members are initialised in declaration
	// order and the public key is derived from this one.
	P256SigningPrivateKey deploymentKey = P256SigningPrivateKey::generate();
	RelayBytes deploymentPublic = deploymentKey.publicKeyX963();
	// Generation 3 and expiry 2000 are the values a receipt is measured against: its binding
	// generation must equal 3 and its expiry may not be below 2000.
	Request request{"install-0001", "account-0001", 3, 2000};
	WallTime now = at(1000.7);
	// Not const, because expiryBounds replaces it before calling decode().
	double lifetime = 3600;

	// Returns fields that pass every check once signed. One argument fills all three expiries
	// because they must be equal; the default 4000 lies between the request's 2000 and the upper
	// limit of 4600.
	Json receiptFields(std::int64_t expires = 4000) const
	{
		Json j = Json::object();
		j["v"] = 1;
		j["installation_id"] = request.installationID;
		j["account_profile_id"] = std::string(relay::pilot::accountProfileID);
		j["account_profile_revision"] = 1;
		j["deployment_id"] = std::string(relay::pilot::deploymentID);
		j["binding_id"] = "binding-0001";
		j["endpoint_generation"] = 1;
		j["binding_authorization_generation"] = 3;
		j["binding_authorization_expires_unix"] = expires;
		j["wake_eligibility_generation"] = 2;
		j["wake_eligibility_expires_unix"] = expires;
		j["edge_sip_route"] = std::string(relay::pilot::edgeSIPRoute);
		j["edge_tls_identity"] = std::string(relay::pilot::edgeTLSIdentity);
		j["downstream_authorization_id"] = "downstream-0001";
		j["downstream_authorization_generation"] = 5;
		j["downstream_authorization_expires_unix"] = expires;
		j["signature"] = "";
		return j;
	}

	// Signs the receipt fields as they stand, for `forRequest`.
	std::string signedText(Json j, const Request &forRequest) const
	{
		j["signature"] = "";
		// fromJson only reads the members and applies no value rules, which is what allows
		// receipts with a wrong version or a zero generation to be signed here and then refused by
		// decode().
		const auto receipt = Receipt::fromJson(j);
		// The signing input takes in the request as well as the receipt, so the signature holds
		// only for the request it was made for.
		relay::putBytes(j, "signature", deploymentKey.signDER(Receipt::signatureInput(forRequest, receipt)));
		return j.dump();
	}
	std::string signedText(const Json &j) const { return signedText(j, request); }

	Receipt decode(const std::string &text) const
	{
		return Receipt::decodeStrict(text, request, deploymentPublic, now, lifetime);
	}
};

} // namespace

// Runs each row through both ways of obtaining a request, the constructor and decodeStrict, since
// neither may accept values that the other refuses.
TEST(AuthorizationRenewalRequest, initializerRules)
{
	struct Case {
		const char *what;
		std::string installation;
		std::string account;
		std::uint64_t generation;
		std::int64_t expires;
		bool ok;
	};
	const std::vector<Case> cases = {
		{"valid", "install-0001", "account-0001", 1, 1, true},
		{"7-byte installation", "install", "account-0001", 1, 1, false},
		{"account with full stop", "install-0001", "account.0001", 1, 1, false},
		{"zero generation", "install-0001", "account-0001", 0, 1, false},
		{"zero expiry", "install-0001", "account-0001", 1, 0, false},
		{"negative expiry", "install-0001", "account-0001", 1, -1, false},
	};
	for (const auto &c : cases) {
		if (c.ok) {
			Request r(c.installation, c.account, c.generation, c.expires);
			EXPECT_EQ(r.schemaVersion, 1);
			EXPECT_EQ(Request::decodeStrict(r.toJson().dump()), r) << c.what;
		} else {
			EXPECT_THROW(
				Request(c.installation, c.account, c.generation, c.expires), Request::ValidationError)
				<< c.what;
			// Written out by hand because toJson() needs a request object, and the constructor
			// throws for these values.
			Json j = {{"v", 1}, {"installation_id", c.installation}, {"account_id", c.account},
				{"current_binding_authorization_generation", c.generation},
				{"expected_binding_authorization_expires_unix", c.expires}};
			EXPECT_THROW(Request::decodeStrict(j.dump()), Request::ValidationError) << c.what;
		}
	}
}

// Separates three kinds of failure: text that is not acceptable JSON, a member of the wrong type,
// and a wrong set of members.
TEST(AuthorizationRenewalRequest, strictDecoding)
{
	const Request r("install-0001", "account-0001", 3, 2000);
	const Json fixture = Json::parse(R"({"v":7,"installation_id":"install-0001","account_id":"account-0001",
		"current_binding_authorization_generation":3,"expected_binding_authorization_expires_unix":2000})");
	const auto decoded = Request::decodeStrict(fixture.dump());
	EXPECT_EQ(decoded.schemaVersion, 1); // "v" is not compared
	EXPECT_EQ(decoded, r);

	// The member must still be a number although its value is ignored: 7 passes, the text "1" does
	// not.
	Json textV = fixture;
	textV["v"] = "1";
	EXPECT_THROW(Request::decodeStrict(textV.dump()), RelayJsonTypeError);
	Json extra = fixture;
	// A null member still counts as present, so it makes the object one member too large.
	extra["x"] = nullptr;
	EXPECT_THROW(Request::decodeStrict(extra.dump()), Request::ValidationError);
	Json missing = fixture;
	missing.erase("account_id");
	EXPECT_THROW(Request::decodeStrict(missing.dump()), Request::ValidationError);
	Json nullValue = fixture;
	nullValue["account_id"] = nullptr;
	EXPECT_THROW(Request::decodeStrict(nullValue.dump()), RelayJsonTypeError);
	Json negativeGeneration = fixture;
	// The generation is unsigned, so -3 fails while the member is being read. Zero can be read and
	// is refused later, as a ValidationError.
	negativeGeneration["current_binding_authorization_generation"] = -3;
	EXPECT_THROW(Request::decodeStrict(negativeGeneration.dump()), RelayJsonTypeError);
	EXPECT_THROW(Request::decodeStrict("[]"), Request::ValidationError);
	// A bare number at the top level is reported as a syntax error, whereas an array gets past
	// parsing and fails validation.
	EXPECT_THROW(Request::decodeStrict("7"), RelayJsonSyntaxError);

	Json encoded = fixture;
	// Encoding writes version 1 whatever was received, so the 7 in the fixture does not survive a
	// round trip.
	encoded["v"] = 1;
	EXPECT_EQ(r.toJson(), encoded);
}

TEST_F(RenewalFixture, validReceiptDecodesAndEncodes)
{
	const auto text = signedText(receiptFields());
	const auto r = decode(text);
	EXPECT_EQ(r.bindingAuthorizationExpiresUnix, 4000);
	EXPECT_EQ(r.downstreamAuthorizationGeneration, 5u);
	EXPECT_EQ(r.toJson(), Json::parse(text));
	EXPECT_EQ(decode(r.toJson().dump()), r);
}

// Changes one aspect of a valid receipt per row and signs afterwards. The signature therefore
// matches the changed fields, and a rejection comes from the rule named in the row.
TEST_F(RenewalFixture, receiptRules)
{
	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		bool ok;
	};
	const std::vector<Case> cases = {
		{"expiry equal to the expected one",
			[](Json &j) {
				// All three expiries move together, as they must stay equal. The value 2000 is the
				// lowest allowed, the one the request expects.
				for (const char *key : {"binding_authorization_expires_unix",
					     "wake_eligibility_expires_unix", "downstream_authorization_expires_unix"})
					j[key] = 2000;
			},
			true},
		{"v 2", [](Json &j) { j["v"] = 2; }, false},
		{"other installation", [](Json &j) { j["installation_id"] = "install-0002"; }, false},
		{"other profile", [](Json &j) { j["account_profile_id"] = "pilot2"; }, false},
		{"profile revision 2", [](Json &j) { j["account_profile_revision"] = 2; }, false},
		{"other deployment", [](Json &j) { j["deployment_id"] = "other-deployment1"; }, false},
		{"binding identifier of 7 bytes", [](Json &j) { j["binding_id"] = "binding"; }, false},
		{"endpoint generation 0", [](Json &j) { j["endpoint_generation"] = 0; }, false},
		{"generation moved on", [](Json &j) { j["binding_authorization_generation"] = 4; }, false},
		{"wake generation 0", [](Json &j) { j["wake_eligibility_generation"] = 0; }, false},
		{"wake expiry one later", [](Json &j) { j["wake_eligibility_expires_unix"] = 4001; }, false},
		{"downstream expiry one earlier", [](Json &j) { j["downstream_authorization_expires_unix"] = 3999; },
			false},
		{"edge identity in upper case",
			[](Json &j) {
				// Raising only the first letter shows that the comparison is case-sensitive. The
				// cast matters because std::toupper is undefined for negative char values.
				std::string s(relay::pilot::edgeTLSIdentity);
				s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
				j["edge_tls_identity"] = s;
			},
			false},
		{"other edge route", [](Json &j) { j["edge_sip_route"] = "sips:other.example;transport=tls"; }, false},
		{"downstream identifier with colon", [](Json &j) { j["downstream_authorization_id"] = "down:stream1"; },
			false},
		{"downstream generation 0", [](Json &j) { j["downstream_authorization_generation"] = 0; }, false},
	};
	for (const auto &c : cases) {
		// Fresh fields for each row keep one row's change from reaching the next.
		Json j = receiptFields();
		c.change(j);
		const auto text = signedText(j);
		if (c.ok)
			EXPECT_NO_THROW(decode(text)) << c.what;
		else
			EXPECT_THROW(decode(text), Receipt::ValidationError) << c.what;
	}
}

// The expiry must lie from the request's 2000 up to the current time plus the lifetime, both ends
// included. Time is counted in whole seconds, so 4600 passes and 4601 fails. A lifetime of 1e300
// is refused even though 2000 would be far below such a limit, so the lifetime itself is checked
// too.
TEST_F(RenewalFixture, expiryBounds)
{
	struct Case {
		std::int64_t expires;
		double lifetime;
		bool ok;
	};
	// now is 1000.7: the limit for 3600 seconds is 4600.
	const std::vector<Case> cases = {
		{2000, 3600, true},
		{1999, 3600, false},
		{4600, 3600, true},
		{4601, 3600, false},
		{2000, 0, false},
		{2000, -10, false},
		{2000, 1e300, false},
	};
	for (const auto &c : cases) {
		// decode() reads the lifetime from the fixture, so it has to be set before the call.
		lifetime = c.lifetime;
		const auto text = signedText(receiptFields(c.expires));
		if (c.ok)
			EXPECT_NO_THROW(decode(text)) << c.expires << " " << c.lifetime;
		else
			EXPECT_THROW(decode(text), Receipt::ValidationError) << c.expires << " " << c.lifetime;
	}
}

TEST_F(RenewalFixture, signatureAndKey)
{
	const auto text = signedText(receiptFields());
	// Establishes that the unchanged text passes; otherwise the failures below would prove
	// nothing.
	ASSERT_NO_THROW(decode(text));

	// A receipt signed for a request with another account identifier.
	Request otherAccount("install-0001", "account-0002", 3, 2000);
	// The receipt has no member for the request's account identifier, so only the signature can
	// reveal this mismatch.
	EXPECT_THROW(decode(signedText(receiptFields(), otherAccount)), Receipt::ValidationError);

	// Tampering with a signed field.
	Json tampered = Json::parse(text);
	// The new value is a well-formed identifier, which leaves the signature as the only reason to
	// refuse it.
	tampered["binding_id"] = "binding-0002";
	EXPECT_THROW(decode(tampered.dump()), Receipt::ValidationError);

	// The schema version is outside the signing input, but still checked.
	Json v2 = Json::parse(text);
	v2["v"] = 2;
	EXPECT_THROW(decode(v2.dump()), Receipt::ValidationError);

	Json badSignature = Json::parse(text);
	auto sig = relay::readBytes(badSignature, "signature");
	// Flips one bit in the last byte, which belongs to the number s, so the DER structure stays
	// intact and verification itself has to fail.
	sig.back() ^= 1;
	relay::putBytes(badSignature, "signature", sig);
	EXPECT_THROW(decode(badSignature.dump()), Receipt::ValidationError);

	Json urlSignature = Json::parse(text);
	// URL-safe alphabet, unpadded: "-_8" is 0xfb 0xff.
	urlSignature["signature"] = relay::encodeBase64URL(RelayBytes{0x30, 0xfb, 0xff, 0x02});
	// The text is "MPv_Ag". Bad base64 is found while the member is being read, so it is a type
	// error, not a failed signature.
	EXPECT_THROW(decode(urlSignature.dump()), RelayJsonTypeError);

	// Has the right length and the uncompressed-point prefix 0x04, but its coordinates do not form
	// a point on the curve.
	RelayBytes offCurve(65, 0x01);
	offCurve[0] = 0x04;
	RelayBytes compressed(deploymentPublic.begin(), deploymentPublic.begin() + 33);
	// Builds the correct compressed form of the right key: the prefix is 0x02 for an even Y and
	// 0x03 for an odd one, taken from the last byte. It is refused because the key must come in
	// the 65-byte form.
	compressed[0] = 0x02 | (deploymentPublic[64] & 1);
	const auto otherKey = P256SigningPrivateKey::generate().publicKeyX963();
	for (const auto &key : {offCurve, compressed, otherKey})
		EXPECT_THROW(Receipt::decodeStrict(text, request, key, now, lifetime), Receipt::ValidationError);
}

// Fixes the byte layout that signer and verifier must share; a change here invalidates existing
// signatures.
TEST_F(RenewalFixture, signatureInputLayout)
{
	const auto receipt = Receipt::fromJson(receiptFields());
	const auto input = Receipt::signatureInput(request, receipt);
	ASSERT_EQ(Receipt::kSignatureLabel.size(), 47u);
	// The label takes the first 47 bytes. The next field has 4 length bytes and 12 text bytes, so
	// it ends at offset 63.
	ASSERT_GE(input.size(), 47u);
	EXPECT_EQ(std::string(input.begin(), input.begin() + 47), Receipt::kSignatureLabel);
	// Then the request's installation identifier, length first.
	EXPECT_EQ((RelayBytes(input.begin() + 47, input.begin() + 47 + 4 + 12)),
		relay::SigningInput("").text("install-0001").data());
	// The receipt's own installation identifier is not signed: changing it alone
	// leaves the input unchanged.
	Json other = receiptFields();
	other["installation_id"] = "someone-else";
	EXPECT_EQ(Receipt::signatureInput(request, Receipt::fromJson(other)), input);
}

// A member that is missing or unexpected breaks the structure and gives a ValidationError; a
// member that is present with null or the wrong type gives a RelayJsonTypeError.
TEST_F(RenewalFixture, structuralFailures)
{
	const Json j = Json::parse(signedText(receiptFields()));
	Json extra = j;
	extra["note"] = nullptr;
	EXPECT_THROW(decode(extra.dump()), Receipt::ValidationError);
	Json missing = j;
	missing.erase("edge_sip_route");
	EXPECT_THROW(decode(missing.dump()), Receipt::ValidationError);
	Json nullValue = j;
	nullValue["edge_sip_route"] = nullptr;
	EXPECT_THROW(decode(nullValue.dump()), RelayJsonTypeError);
	Json textNumber = j;
	textNumber["endpoint_generation"] = "1";
	EXPECT_THROW(decode(textNumber.dump()), RelayJsonTypeError);
	EXPECT_THROW(decode("{]"), RelayJsonSyntaxError);
}
