/*
 * Checks the two signed messages of an installation: the request, built and signed by its
 * constructor, and the receipt that answers it. The fixture holds the keys of both sides; args()
 * gives valid constructor arguments, make() turns them into a request, and receiptFields()
 * followed by signReceipt() plays the deployment's part. The request pins the deployment's signing
 * key by fingerprint, and the receipt's signature also covers the request, so a receipt has to be
 * decoded against the very request it answers. Cases that test a rule usually sign again after the
 * change, so that the signature is not what fails.
 */
#include <rovuzo/common/pilot_identity.h>
#include <rovuzo/common/relay_authorization.h>
#include <rovuzo/common/relay_installation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace rovuzo;

namespace {

using Request = Stage2InstallationRequest;
using Receipt = Stage2InstallationReceipt;

// Takes seconds since the clock's epoch. The cast truncates to the clock's tick, and a fraction
// such as .25 is exact in a double, so the tests get the time they name.
WallTime at(double seconds)
{
	return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// Has the outward form of an uncompressed P-256 point, 65 bytes starting with 0x04, but its
// coordinates do not satisfy the curve equation. It separates fields that are checked for form
// from those that need a real point.
RelayBytes offCurveKey()
{
	RelayBytes k(65, 0x01);
	k[0] = 0x04;
	return k;
}

// Arguments of the request constructor, changed one at a time by the tests.
struct RequestArgs {
	// Kept as JSON and decoded in make(), so a test can spoil a challenge field first.
	Json challenge;
	// The quarter second shows that the request keeps whole seconds.
	WallTime requestedAt = at(1700000000.25);
	std::string grant = "bootstrap-grant";
	Stage2APNsEnvironment environment = Stage2APNsEnvironment::production;
	std::string installationID = "install-0001";
	std::string accountID = "account-0001";
	std::string accountProfileID{relay::pilot::accountProfileID};
	std::uint64_t accountProfileRevision = 1;
	std::string deploymentID{relay::pilot::deploymentID};
	// Left empty, like keyAgreement, because it depends on keys that the fixture generates; args()
	// fills both.
	std::string fingerprint;
	RelayBytes keyAgreement;
	RelayBytes token = RelayBytes(32, 0x77);
};

// GoogleTest constructs the fixture anew for each test, so keys are shared within a test but not
// between tests.
struct InstallationFixture : ::testing::Test {
	P256SigningPrivateKey installationKey = P256SigningPrivateKey::generate();
	P256SigningPrivateKey deploymentKey = P256SigningPrivateKey::generate();
	// Must be declared after deploymentKey, since members are initialised in declaration order.
	RelayBytes deploymentPublic = deploymentKey.publicKeyX963();
	// The private half is dropped at once, as nothing here signs with this key.
	RelayBytes hpkePublic = P256SigningPrivateKey::generate().publicKeyX963();

	RequestArgs args() const
	{
		RequestArgs a;
		a.challenge = Json::object();
		a.challenge["v"] = 1;
		a.challenge["challenge_id"] = "challenge-0001";
		relay::putBytes(a.challenge, "nonce", RelayBytes(32, 0xc1));
		a.challenge["expires_unix"] = 1; // long past: not compared
		// Pins the deployment's signing key: a receipt is accepted only if the key it carries
		// hashes to this value.
		a.fingerprint = relay::sha256Hex(deploymentPublic);
		// A new key on every call, so requests made from two calls of args() differ even when no
		// test changed anything.
		a.keyAgreement = P256SigningPrivateKey::generate().publicKeyX963();
		return a;
	}

	// The signing key is the one argument not taken from RequestArgs; a test that needs another
	// one has to call the constructor itself.
	Request make(const RequestArgs &a) const
	{
		return Request(Stage2InstallationChallengeReceipt::fromJson(a.challenge), a.requestedAt, a.grant,
			a.environment, a.installationID, a.accountID, a.accountProfileID, a.accountProfileRevision,
			a.deploymentID, a.fingerprint, installationKey, a.keyAgreement, a.token);
	}

	// Signs a request's JSON as it stands with the installation key.
	void resignRequest(Json &j) const
	{
		// The signature is not part of the signed bytes, so this placeholder does not affect the
		// new signature.
		j["installation_signature"] = "";
		// Uses the plain decoder, which does not apply the rules. That is what allows a request
		// that breaks one to be given a valid signature.
		relay::putBytes(
			j, "installation_signature", installationKey.signDER(Request::fromJson(j).signatureInput()));
	}

	// Builds an acceptable receipt that repeats the request's identifiers. It is unsigned, so it
	// has to go through signReceipt() after a test has made its changes.
	Json receiptFields(const Request &request) const
	{
		Json j = Json::object();
		j["v"] = 1;
		j["installation_id"] = request.installationID;
		j["account_profile_id"] = request.accountProfileID;
		j["account_profile_revision"] = request.accountProfileRevision;
		j["deployment_id"] = request.deploymentID;
		relay::putBytes(j, "installation_credential", RelayBytes(32, 0xa1));
		relay::putBytes(j, "deployment_signing_public_key", deploymentPublic);
		relay::putBytes(j, "deployment_hpke_auth_public_key", hpkePublic);
		j["binding_id"] = "binding-0001";
		j["effective_strategy_id"] = "server_registration_anchor_v2";
		j["effective_strategy_revision"] = 2;
		j["binding_authorization_generation"] = 1;
		// 1700000000 + 86400, one day after the request time in args().
		j["binding_authorization_expires_unix"] = 1700086400;
		j["wake_eligibility_generation"] = 1;
		j["wake_eligibility_expires_unix"] = 1700086400;
		j["endpoint_generation"] = 1;
		j["edge_sip_route"] = std::string(relay::pilot::edgeSIPRoute);
		j["edge_tls_identity"] = std::string(relay::pilot::edgeTLSIdentity);
		j["downstream_authorization_id"] = "downstream-0001";
		relay::putBytes(j, "downstream_credential", RelayBytes(32, 0xd1));
		j["capabilities"] = Request::capabilityList();
		j["signature"] = "";
		return j;
	}

	// Signs the receipt together with the request it answers and returns the JSON text. The
	// deployment key is used unless another is passed, and the receipt is taken by value, so the
	// caller's copy stays unsigned. Plain decoding lets receipts that break a rule be signed too.
	std::string signReceipt(
		Json j, const Request &forRequest, std::optional<P256SigningPrivateKey> key = std::nullopt) const
	{
		j["signature"] = "";
		const auto sig =
			key.value_or(deploymentKey).signDER(Receipt::signatureInput(forRequest, Receipt::fromJson(j)));
		relay::putBytes(j, "signature", sig);
		return j.dump();
	}
};

} // namespace

TEST_F(InstallationFixture, constructorFillsAndSigns)
{
	const auto a = args();
	const Request r = make(a);
	EXPECT_EQ(r.schemaVersion, 1);
	// The time 1700000000.25 loses its fraction.
	EXPECT_EQ(r.requestedUnix, 1700000000);
	EXPECT_EQ(r.signingPublicKey, installationKey.publicKeyX963());
	EXPECT_EQ(r.normalizedAoR, relay::pilot::normalizedAoR);
	EXPECT_EQ(r.effectiveStrategyGeneration, 1u);
	EXPECT_EQ(r.topic, Stage2PilotIdentity::voIPTopic);
	EXPECT_EQ(r.capabilities, (std::vector<std::string>{"callkit_first_v1", "hpke_auth_v1", "pushkit_legacy_v1",
					  "pushkit_metadata_v1"}));
	// The request carries a hash of the grant, which binds it to the grant without revealing it.
	EXPECT_EQ(r.ticketDigest, relay::sha256Hex(relay::textBytes("bootstrap-grant")));
	EXPECT_EQ(r.challengeID, "challenge-0001");
	EXPECT_EQ(r.challengeNonce, RelayBytes(32, 0xc1));
	EXPECT_TRUE(relay::verifyP256Signature(r.signingPublicKey, r.installationSignature, r.signatureInput()));

	// The encoding carries the twenty keys and decodes strictly to the same request.
	const Json j = r.toJson();
	EXPECT_EQ(j.size(), 20u);
	EXPECT_EQ(j["environment"], "production");
	EXPECT_EQ(Request::decodeStrict(j.dump()), r);

	// The grant itself is nowhere in the request.
	EXPECT_EQ(j.dump().find("bootstrap-grant"), std::string::npos);

	auto empty = a;
	empty.grant = "";
	EXPECT_EQ(make(empty).ticketDigest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(InstallationFixture, constructorRules)
{
	struct Case {
		const char *what;
		// Edits fresh arguments before the request is built, so changes do not carry over from
		// case to case.
		std::function<void(RequestArgs &)> change;
		bool ok;
	};
	// Lengths are tested at both ends: identifiers take 8 to 128 bytes, tokens 16 to 128, and the
	// nonce exactly 32. The time is checked after truncation, so 0.5 becomes 0 and is refused,
	// while 1.9 becomes 1 and passes. The non-ASCII account is 10 bytes long, so its length is not
	// what fails it, and the upper-case fingerprint still has 64 characters.
	const std::vector<Case> cases = {
		{"7-byte installation", [](RequestArgs &a) { a.installationID = "install"; }, false},
		{"8-byte installation", [](RequestArgs &a) { a.installationID = "install1"; }, true},
		{"128-byte installation", [](RequestArgs &a) { a.installationID = std::string(128, 'i'); }, true},
		{"129-byte installation", [](RequestArgs &a) { a.installationID = std::string(129, 'i'); }, false},
		{"installation with full stop", [](RequestArgs &a) { a.installationID = "install.001"; }, false},
		{"account with colon", [](RequestArgs &a) { a.accountID = "account:001"; }, false},
		{"non-ASCII account", [](RequestArgs &a) { a.accountID = "accountt\xC3\xA9"; }, false},
		{"requested half a second after 1970", [](RequestArgs &a) { a.requestedAt = at(0.5); }, false},
		{"requested 1.9 seconds after 1970", [](RequestArgs &a) { a.requestedAt = at(1.9); }, true},
		{"31-byte nonce", [](RequestArgs &a) { relay::putBytes(a.challenge, "nonce", RelayBytes(31, 1)); },
			false},
		{"33-byte nonce", [](RequestArgs &a) { relay::putBytes(a.challenge, "nonce", RelayBytes(33, 1)); },
			false},
		{"challenge expiry 0", [](RequestArgs &a) { a.challenge["expires_unix"] = 0; }, false},
		{"challenge id too short", [](RequestArgs &a) { a.challenge["challenge_id"] = "c1"; }, false},
		{"challenge schema not looked at", [](RequestArgs &a) { a.challenge["v"] = 9; }, true},
		{"15-byte token", [](RequestArgs &a) { a.token = RelayBytes(15, 1); }, false},
		{"16-byte token", [](RequestArgs &a) { a.token = RelayBytes(16, 1); }, true},
		{"128-byte token", [](RequestArgs &a) { a.token = RelayBytes(128, 1); }, true},
		{"129-byte token", [](RequestArgs &a) { a.token = RelayBytes(129, 1); }, false},
		{"upper-case fingerprint", [](RequestArgs &a) { a.fingerprint[0] = 'A'; }, false},
		{"63-character fingerprint", [](RequestArgs &a) { a.fingerprint.pop_back(); }, false},
		{"65-character fingerprint", [](RequestArgs &a) { a.fingerprint += "0"; }, false},
		{"key agreement key off the curve", [](RequestArgs &a) { a.keyAgreement = offCurveKey(); }, true},
		{"64-byte key agreement key", [](RequestArgs &a) { a.keyAgreement.pop_back(); }, false},
		{"compressed key agreement prefix", [](RequestArgs &a) { a.keyAgreement[0] = 0x02; }, false},
		{"profile revision 2", [](RequestArgs &a) { a.accountProfileRevision = 2; }, false},
		{"other profile", [](RequestArgs &a) { a.accountProfileID = "pilot9"; }, false},
		{"other deployment", [](RequestArgs &a) { a.deploymentID += "x"; }, false},
	};
	for (const auto &c : cases) {
		auto a = args();
		c.change(a);
		if (c.ok) {
			// An accepted request must also survive strict decoding unchanged, which keeps the
			// constructor's rules no looser than the decoder's.
			EXPECT_NO_THROW({
				const auto r = make(a);
				EXPECT_EQ(Request::decodeStrict(r.toJson().dump()), r);
			}) << c.what;
		} else {
			EXPECT_THROW(make(a), Request::ValidationError) << c.what;
		}
	}
	auto far = args();
	// If the clock counts int64 nanoseconds, this is 9223372036 whole seconds.
	far.requestedAt = WallTime::max();
	EXPECT_NO_THROW(make(far)); // within int64 nanoseconds, so within int64 seconds
}

TEST_F(InstallationFixture, requestStrictDecoding)
{
	const Json good = make(args()).toJson();
	// A typed failure means that a value could not be converted to its field's type; an invalid
	// one means that the keys, a rule or the signature were refused.
	enum Outcome { invalid, typed };
	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		// Set where the changed field is covered by the signature, so that the rule itself must
		// refuse the request. It is off where the signature is the subject, where the failure
		// comes earlier, and for "v", which is not signed. Typed cases must leave it off, because
		// signing again has to decode the whole request first.
		bool resign;
		Outcome outcome;
	};
	const std::vector<Case> cases = {
		{"v 2 with a valid signature", [](Json &j) { j["v"] = 2; }, false, invalid},
		{"capabilities reordered",
			[](Json &j) {
				// The same four names in another order are refused: the list is compared as a
				// sequence, not as a set.
				auto caps = Request::capabilityList();
				std::swap(caps[0], caps[1]);
				j["capabilities"] = caps;
			},
			true, invalid},
		{"capability missing", [](Json &j) { j["capabilities"].erase(3); }, true, invalid},
		{"capability added", [](Json &j) { j["capabilities"].push_back("extra_v1"); }, true, invalid},
		{"other topic", [](Json &j) { j["topic"] = "com.example.voip"; }, true, invalid},
		{"other AoR", [](Json &j) { j["normalized_aor"] = "sip:pilot1@example.com"; }, true, invalid},
		{"strategy generation 2", [](Json &j) { j["effective_strategy_generation"] = 2; }, true, invalid},
		{"upper-case ticket digest", [](Json &j) { j["ticket_digest"] = std::string(64, 'A'); }, true, invalid},
		{"requested at 0", [](Json &j) { j["requested_unix"] = 0; }, true, invalid},
		{"nonce of 31 bytes", [](Json &j) { relay::putBytes(j, "challenge_nonce", RelayBytes(31, 2)); }, true,
			invalid},
		{"token of 129 bytes", [](Json &j) { relay::putBytes(j, "voip_token", RelayBytes(129, 2)); }, true,
			invalid},
		{"signing key off the curve", [](Json &j) { relay::putBytes(j, "signing_public_key", offCurveKey()); },
			false, invalid},
		{"field changed after signing", [](Json &j) { j["account_id"] = "account-0002"; }, false, invalid},
		{"signature cleared", [](Json &j) { j["installation_signature"] = ""; }, false, invalid},
		{"extra member", [](Json &j) { j["extra"] = nullptr; }, false, invalid},
		{"missing member", [](Json &j) { j.erase("ticket_digest"); }, false, invalid},
		{"environment sandbox", [](Json &j) { j["environment"] = "sandbox"; }, false, typed},
		{"capabilities not a list", [](Json &j) { j["capabilities"] = "callkit_first_v1"; }, false, typed},
		{"nonce not base64", [](Json &j) { j["challenge_nonce"] = "%%%%"; }, false, typed},
		{"revision as text", [](Json &j) { j["account_profile_revision"] = "1"; }, false, typed},
	};
	for (const auto &c : cases) {
		// Works on a copy, so the signed original stays intact for the next case.
		Json j = good;
		c.change(j);
		if (c.resign)
			resignRequest(j);
		if (c.outcome == typed)
			EXPECT_THROW(Request::decodeStrict(j.dump()), RelayJsonTypeError) << c.what;
		else
			EXPECT_THROW(Request::decodeStrict(j.dump()), Request::ValidationError) << c.what;
	}

	// A key-agreement key need only have the right form.
	Json offCurve = good;
	// Unlike the signing key, which is refused in the table above when it is off the curve, this
	// key is not tested against the curve equation.
	relay::putBytes(offCurve, "key_agreement_public_key", offCurveKey());
	resignRequest(offCurve);
	EXPECT_NO_THROW(Request::decodeStrict(offCurve.dump()));

	// The request's own key must have signed it.
	Json otherSigner = good;
	otherSigner["installation_signature"] = "";
	// The signature is correct for these bytes but was made with the deployment key, while
	// signing_public_key still names the installation key.
	relay::putBytes(otherSigner, "installation_signature",
		deploymentKey.signDER(Request::fromJson(otherSigner).signatureInput()));
	EXPECT_THROW(Request::decodeStrict(otherSigner.dump()), Request::ValidationError);
}

// Rebuilds the signed bytes field by field. Order and field type are part of the format, so moving
// a field or changing its encoding would make both sides disagree on signatures.
TEST_F(InstallationFixture, requestSigningInputLayout)
{
	const Request r = make(args());
	const auto input = r.signatureInput();
	ASSERT_EQ(Request::kSignatureLabel.size(), 38u);
	ASSERT_EQ(Receipt::kSignatureLabel.size(), 38u);
	// Different labels keep the signed bytes of one message kind from being taken for those of
	// another, even if the fields after them happened to match.
	EXPECT_NE(Request::kSignatureLabel, Receipt::kSignatureLabel);
	EXPECT_NE(Receipt::kSignatureLabel, Stage2AuthorizationRenewalReceipt::kSignatureLabel);

	// The push token enters as its SHA-256 hash, and neither the schema version nor the signature
	// appears. This is why changing "v" alone leaves a signature valid.
	auto expected = relay::SigningInput(Request::kSignatureLabel)
				.text("challenge-0001")
				.bytes(RelayBytes(32, 0xc1))
				.signedInteger(1700000000)
				.text(relay::pilot::relayBaseURL)
				.text(relay::pilot::deploymentID)
				.text(r.deploymentKeyFingerprint)
				.text(r.ticketDigest)
				.bytes(relay::sha256(RelayBytes(32, 0x77)))
				.text(Stage2PilotIdentity::bundleID)
				.text(Stage2PilotIdentity::voIPTopic)
				.text("install-0001")
				.text("account-0001")
				.text(relay::pilot::accountProfileID)
				.unsignedInteger(1)
				.text(relay::pilot::normalizedAoR)
				.unsignedInteger(1)
				.bytes(r.signingPublicKey)
				.bytes(r.keyAgreementPublicKey)
				.text("production")
				.texts(Request::capabilityList())
				.data();
	EXPECT_EQ(input, expected);
}

TEST_F(InstallationFixture, receiptAccepted)
{
	const Request request = make(args());
	const auto text = signReceipt(receiptFields(request), request);
	const auto r = Receipt::decodeStrict(text, request);
	EXPECT_EQ(r.deploymentSigningPublicKey, deploymentPublic);
	EXPECT_EQ(r.installationCredential, RelayBytes(32, 0xa1));
	// Encoding gives back the same JSON that was received, signature included, so a stored receipt
	// can be decoded strictly again later against the same request.
	EXPECT_EQ(r.toJson(), Json::parse(text));
	EXPECT_EQ(Receipt::decodeStrict(r.toJson().dump(), request), r);

	// Its signing key verifies later receipts, such as a renewal's.
	EXPECT_TRUE(relay::isP256PublicKey(r.deploymentSigningPublicKey));
}

// Each receipt is signed by the right key after its change, so a refusal comes from the rule and
// not from a stale signature.
TEST_F(InstallationFixture, receiptRules)
{
	const Request request = make(args());
	struct Case {
		const char *what;
		std::function<void(Json &)> change;
		bool ok;
	};
	const RelayBytes deploymentCopy = deploymentPublic;
	// Expiry times need only be positive: 1 passes although it lies in 1970, so comparing them
	// with the clock is left to the caller. The binding and wake generations must be 1 in this
	// first receipt. The HPKE key must differ from the signing key, but it is checked for form
	// only, as the off-curve case shows.
	const std::vector<Case> cases = {
		{"binding expiry 1", [](Json &j) { j["binding_authorization_expires_unix"] = 1; }, true},
		{"binding expiry 0", [](Json &j) { j["binding_authorization_expires_unix"] = 0; }, false},
		{"wake expiry 0", [](Json &j) { j["wake_eligibility_expires_unix"] = 0; }, false},
		{"v 2", [](Json &j) { j["v"] = 2; }, false},
		{"other installation", [](Json &j) { j["installation_id"] = "install-0002"; }, false},
		{"other profile", [](Json &j) { j["account_profile_id"] = "pilot2"; }, false},
		{"profile revision 2", [](Json &j) { j["account_profile_revision"] = 2; }, false},
		{"other deployment", [](Json &j) { j["deployment_id"] = "other"; }, false},
		{"31-byte credential",
			[](Json &j) { relay::putBytes(j, "installation_credential", RelayBytes(31, 1)); }, false},
		{"same key twice",
			[&](Json &j) { relay::putBytes(j, "deployment_hpke_auth_public_key", deploymentCopy); }, false},
		{"64-byte HPKE key",
			[&](Json &j) {
				// Drops the last byte, leaving 64 of the 65 that the form requires.
				relay::putBytes(j, "deployment_hpke_auth_public_key",
					RelayBytes(deploymentCopy.begin(), deploymentCopy.end() - 1));
			},
			false},
		{"HPKE key off the curve is form-checked only",
			[](Json &j) { relay::putBytes(j, "deployment_hpke_auth_public_key", offCurveKey()); }, true},
		{"binding id too short", [](Json &j) { j["binding_id"] = "b1"; }, false},
		{"other strategy", [](Json &j) { j["effective_strategy_id"] = "server_registration_anchor_v1"; },
			false},
		{"strategy revision 1", [](Json &j) { j["effective_strategy_revision"] = 1; }, false},
		{"binding generation 2", [](Json &j) { j["binding_authorization_generation"] = 2; }, false},
		{"wake generation 2", [](Json &j) { j["wake_eligibility_generation"] = 2; }, false},
		{"endpoint generation 0", [](Json &j) { j["endpoint_generation"] = 0; }, false},
		{"other edge route", [](Json &j) { j["edge_sip_route"] = "sips:edge.example;transport=tls"; }, false},
		{"other edge identity", [](Json &j) { j["edge_tls_identity"] = "EDGE.rovuzo.net"; }, false},
		{"downstream id with full stop", [](Json &j) { j["downstream_authorization_id"] = "down.stream01"; },
			false},
		{"33-byte downstream credential",
			[](Json &j) { relay::putBytes(j, "downstream_credential", RelayBytes(33, 1)); }, false},
		{"capabilities reordered",
			[](Json &j) {
				auto caps = Request::capabilityList();
				std::reverse(caps.begin(), caps.end());
				j["capabilities"] = caps;
			},
			false},
		{"fifth capability", [](Json &j) { j["capabilities"].push_back("more_v1"); }, false},
	};
	for (const auto &c : cases) {
		Json j = receiptFields(request);
		c.change(j);
		const auto text = signReceipt(j, request);
		if (c.ok)
			EXPECT_NO_THROW(Receipt::decodeStrict(text, request)) << c.what;
		else
			EXPECT_THROW(Receipt::decodeStrict(text, request), Receipt::ValidationError) << c.what;
	}
}

// Covers what ties a receipt to its request: the pinned key, the signature over both messages, and
// the exact set of keys.
TEST_F(InstallationFixture, receiptKeyAndSignature)
{
	const Request request = make(args());
	const std::string good = signReceipt(receiptFields(request), request);
	// Fatal, because the refusals below prove nothing unless the unchanged receipt is accepted.
	ASSERT_NO_THROW(Receipt::decodeStrict(good, request));

	// A key that does not hash to the pinned fingerprint, though it signed correctly.
	const auto impostor = P256SigningPrivateKey::generate();
	Json impostorFields = receiptFields(request);
	// The receipt carries the very key that signs it, so its signature verifies and the
	// fingerprint is the only thing that gives it away.
	relay::putBytes(impostorFields, "deployment_signing_public_key", impostor.publicKeyX963());
	EXPECT_THROW(Receipt::decodeStrict(signReceipt(impostorFields, request, impostor), request),
		Receipt::ValidationError);

	// A receipt made for a request that differed only in fields the receipt does not carry.
	for (auto change : std::vector<std::function<void(RequestArgs &)>>{
		     [](RequestArgs &a) { a.accountID = "account-0002"; },
		     [](RequestArgs &a) { a.keyAgreement = P256SigningPrivateKey::generate().publicKeyX963(); },
	     }) {
		auto a = args();
		change(a);
		const Request other = make(a);
		// The receipt's own fields look right for either request. It is refused because the
		// signature is checked against bytes that include the request being decoded for.
		EXPECT_THROW(Receipt::decodeStrict(signReceipt(receiptFields(other), other), request),
			Receipt::ValidationError);
	}
	// ...or in the installation's signing key.
	const auto a = args();
	// Calls the constructor directly because make() signs with the fixture's key. The
	// key-agreement key is taken from the first request, since args() has just generated another;
	// this leaves the signing key as the field that differs.
	const Request otherKeyRequest(Stage2InstallationChallengeReceipt::fromJson(a.challenge), a.requestedAt, a.grant,
		a.environment, a.installationID, a.accountID, a.accountProfileID, a.accountProfileRevision,
		a.deploymentID, a.fingerprint, P256SigningPrivateKey::generate(), request.keyAgreementPublicKey,
		a.token);
	EXPECT_THROW(Receipt::decodeStrict(signReceipt(receiptFields(request), otherKeyRequest), request),
		Receipt::ValidationError);

	// The schema version is not signed: only the strict rule refuses it.
	Json v2 = Json::parse(good);
	v2["v"] = 2;
	EXPECT_THROW(Receipt::decodeStrict(v2.dump(), request), Receipt::ValidationError);

	Json tampered = Json::parse(good);
	// Still 32 bytes, so the length rule is met and the old signature is what fails.
	relay::putBytes(tampered, "downstream_credential", RelayBytes(32, 0xd2));
	EXPECT_THROW(Receipt::decodeStrict(tampered.dump(), request), Receipt::ValidationError);

	Json extra = Json::parse(good);
	// The value does not matter; an extra key is refused even when it is null.
	extra["note"] = nullptr;
	EXPECT_THROW(Receipt::decodeStrict(extra.dump(), request), Receipt::ValidationError);
	Json missing = Json::parse(good);
	missing.erase("capabilities");
	EXPECT_THROW(Receipt::decodeStrict(missing.dump(), request), Receipt::ValidationError);
	Json badCredential = Json::parse(good);
	// Unpadded text is not accepted as base64, so this fails while the field is converted, with a
	// type error, before the length rule or the signature is considered.
	badCredential["installation_credential"] = "AQ";
	EXPECT_THROW(Receipt::decodeStrict(badCredential.dump(), request), RelayJsonTypeError);
}
