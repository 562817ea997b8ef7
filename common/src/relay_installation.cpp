/*
 * Builds, signs and checks the installation request, and checks the signed receipt that answers
 * it. The request constructor validates its arguments, fills the members and signs last;
 * decodeStrict repeats the field rules on received JSON and verifies the signature with the key
 * the request carries. A receipt is judged against the caller's own request, whose fields are part
 * of the bytes the deployment signs. Field tables drive the JSON side, while each signatureInput
 * fixes its own order of fields. Failed checks end in ValidationError without saying which rule
 * was broken.
 */
#include <rovuzo/common/relay_installation.h>

#include "relay_fields.h"

#include <rovuzo/common/pilot_identity.h>

#include <algorithm>

namespace rovuzo {

namespace {

namespace {

// readFields walks this table from top to bottom, so its order decides which bad member is
// reported first when several have the wrong type. The signed bytes do not depend on it.
constexpr std::tuple kInstallationRequestFields{
	relay::field("v", &Stage2InstallationRequest::schemaVersion),
	relay::field("installation_id", &Stage2InstallationRequest::installationID),
	relay::field("account_id", &Stage2InstallationRequest::accountID),
	relay::field("account_profile_id", &Stage2InstallationRequest::accountProfileID),
	relay::field("account_profile_revision", &Stage2InstallationRequest::accountProfileRevision),
	relay::field("normalized_aor", &Stage2InstallationRequest::normalizedAoR),
	relay::field("effective_strategy_generation", &Stage2InstallationRequest::effectiveStrategyGeneration),
	relay::field("deployment_id", &Stage2InstallationRequest::deploymentID),
	relay::field("deployment_key_fingerprint", &Stage2InstallationRequest::deploymentKeyFingerprint),
	relay::field("signing_public_key", &Stage2InstallationRequest::signingPublicKey),
	relay::field("key_agreement_public_key", &Stage2InstallationRequest::keyAgreementPublicKey),
	relay::field("challenge_id", &Stage2InstallationRequest::challengeID),
	relay::field("challenge_nonce", &Stage2InstallationRequest::challengeNonce),
	relay::field("requested_unix", &Stage2InstallationRequest::requestedUnix),
	relay::field("environment", &Stage2InstallationRequest::environment, kStage2APNsEnvironments),
	relay::field("topic", &Stage2InstallationRequest::topic),
	relay::field("capabilities", &Stage2InstallationRequest::capabilities),
	relay::field("ticket_digest", &Stage2InstallationRequest::ticketDigest),
	relay::field("voip_token", &Stage2InstallationRequest::voIPToken),
	relay::field("installation_signature", &Stage2InstallationRequest::installationSignature),
};
constexpr auto kInstallationRequestKeys = relay::keysOf(kInstallationRequestFields);

} // namespace

// The list must match kCapabilities in length, content and order. The same entries in another
// order are refused, which also keeps the signed bytes the same for each accepted list.
bool isOfferedCapabilities(const std::vector<std::string> &list)
{
	return std::ranges::equal(list, Stage2InstallationRequest::kCapabilities);
}

// Both ends count: 16 and 128 bytes pass, 15 and 129 do not. The constructor and fieldsValid share
// this test.
bool isTokenSize(const RelayBytes &token)
{
	return token.size() >= 16 && token.size() <= 128;
}

} // namespace

// ---- Request ---------------------------------------------------------------

std::vector<std::string> Stage2InstallationRequest::capabilityList()
{
	return {kCapabilities.begin(), kCapabilities.end()};
}

// Works in three stages: derive the public key, time and digest, check the arguments, then fill
// the members and sign. Nothing is assigned before the checks have passed. Besides
// ValidationError, a RelaySigningError from the key can leave this constructor.
Stage2InstallationRequest::Stage2InstallationRequest(const Stage2InstallationChallengeReceipt &challenge,
	WallTime requestedAt, std::string_view bootstrapGrant, Stage2APNsEnvironment environment_,
	std::string installationID_, std::string accountID_, std::string accountProfileID_,
	std::uint64_t accountProfileRevision_, std::string deploymentID_, std::string deploymentKeyFingerprint_,
	const P256SigningPrivateKey &signingPrivateKey, RelayBytes keyAgreementPublicKey_, RelayBytes voIPToken_)
{
	RelayBytes publicKey = signingPrivateKey.publicKeyX963();
	const auto requested = relay::unixSeconds(requestedAt);
	// Only the hex SHA-256 of the grant is kept, as ticketDigest. The grant itself is neither
	// stored in the request nor sent.
	std::string digest = relay::sha256Hex(relay::textBytes(bootstrapGrant));

	// The empty time is tested first because *requested is read further along the same chain, and
	// || stops at the first true term. The two public keys are tested for form here, 65 bytes
	// starting with 0x04, not for lying on the curve. These conditions mirror fieldsValid, so a
	// rule changed in one place has to change in the other, or requests built here would be
	// refused on decoding.
	if (!requested || !relay::isRelayIdentifier(installationID_) || !relay::isRelayIdentifier(accountID_) ||
		accountProfileID_ != relay::pilot::accountProfileID ||
		accountProfileRevision_ != relay::pilot::accountProfileRevision ||
		deploymentID_ != relay::pilot::deploymentID || !relay::isLowerHexDigest(deploymentKeyFingerprint_) ||
		!relay::hasUncompressedP256Form(publicKey) || !relay::hasUncompressedP256Form(keyAgreementPublicKey_) ||
		!relay::isRelayIdentifier(challenge.challengeID) ||
		challenge.nonce.size() != Stage2InstallationChallengeReceipt::kNonceSize ||
		!relay::isPositiveUnixTime(challenge.expiresUnix) || !relay::isPositiveUnixTime(*requested) ||
		!isTokenSize(voIPToken_))
		throw ValidationError();

	schemaVersion = 1;
	installationID = std::move(installationID_);
	accountID = std::move(accountID_);
	accountProfileID = std::move(accountProfileID_);
	accountProfileRevision = relay::pilot::accountProfileRevision;
	// The normalized AoR and the strategy generation are not arguments: they are fixed values that
	// fieldsValid expects unchanged on the receiving side.
	normalizedAoR = relay::pilot::normalizedAoR;
	effectiveStrategyGeneration = 1;
	deploymentID = std::move(deploymentID_);
	deploymentKeyFingerprint = std::move(deploymentKeyFingerprint_);
	signingPublicKey = std::move(publicKey);
	keyAgreementPublicKey = std::move(keyAgreementPublicKey_);
	challengeID = challenge.challengeID;
	challengeNonce = challenge.nonce;
	requestedUnix = *requested;
	environment = environment_;
	topic = Stage2PilotIdentity::voIPTopic;
	capabilities = capabilityList();
	ticketDigest = std::move(digest);
	voIPToken = std::move(voIPToken_);
	// This has to stay the last step, because signatureInput reads the members set above. A member
	// assigned after it would be sent with a value that the signature does not cover, and
	// verification would fail.
	installationSignature = signingPrivateKey.signDER(signatureInput());
}

// The order and type of these calls are a contract between signer and verifier: swapping two
// fields or changing one from text to bytes of other content breaks verification. The base URL and
// the bundle ID are not in the JSON, so both sides must hold the same constants. The VoIP token
// enters as its 32-byte SHA-256 digest, not as the token itself.
RelayBytes Stage2InstallationRequest::signatureInput() const
{
	return relay::SigningInput(kSignatureLabel)
		.text(challengeID)
		.bytes(challengeNonce)
		.signedInteger(requestedUnix)
		.text(relay::pilot::relayBaseURL)
		.text(deploymentID)
		.text(deploymentKeyFingerprint)
		.text(ticketDigest)
		.bytes(relay::sha256(voIPToken))
		.text(Stage2PilotIdentity::bundleID)
		.text(topic)
		.text(installationID)
		.text(accountID)
		.text(accountProfileID)
		.unsignedInteger(accountProfileRevision)
		.text(normalizedAoR)
		.unsignedInteger(effectiveStrategyGeneration)
		.bytes(signingPublicKey)
		.bytes(keyAgreementPublicKey)
		.text(kStage2APNsEnvironments.raw(environment))
		.texts(capabilities)
		.data();
}

Stage2InstallationRequest Stage2InstallationRequest::fromJson(const Json &object)
{
	// The result is only typed, not checked: neither the field rules nor the signature have been
	// looked at. Callers that take outside data go through decodeStrict.
	Stage2InstallationRequest r;
	relay::readFields(object, r, kInstallationRequestFields);
	return r;
}

Json Stage2InstallationRequest::toJson() const
{
	return relay::writeFields(*this, kInstallationRequestFields);
}

// Checks each field by itself and leaves the signature to decodeStrict. The profile, deployment,
// AoR, topic and capabilities must equal fixed pilot values, so a new deployment or profile needs
// these constants changed on both sides.
bool Stage2InstallationRequest::fieldsValid() const
{
	return schemaVersion == 1 && relay::isRelayIdentifier(installationID) && relay::isRelayIdentifier(accountID) &&
	       accountProfileID == relay::pilot::accountProfileID &&
	       accountProfileRevision == relay::pilot::accountProfileRevision &&
	       normalizedAoR == relay::pilot::normalizedAoR && effectiveStrategyGeneration == 1 &&
	       deploymentID == relay::pilot::deploymentID && relay::isLowerHexDigest(deploymentKeyFingerprint) &&
	       relay::hasUncompressedP256Form(signingPublicKey) &&
	       relay::hasUncompressedP256Form(keyAgreementPublicKey) && relay::isRelayIdentifier(challengeID) &&
	       challengeNonce.size() == Stage2InstallationChallengeReceipt::kNonceSize &&
	       relay::isPositiveUnixTime(requestedUnix) && topic == Stage2PilotIdentity::voIPTopic &&
	       isOfferedCapabilities(capabilities) && relay::isLowerHexDigest(ticketDigest) && isTokenSize(voIPToken);
}

Stage2InstallationRequest Stage2InstallationRequest::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kInstallationRequestKeys);
	Stage2InstallationRequest r = fromJson(doc);
	// The field rules run first, so the signature is verified only for a request of the right
	// form. The verifying key comes from the request itself: a pass shows that the sender signed
	// with the private half of signingPublicKey.
	if (!r.fieldsValid() ||
		!relay::verifyP256Signature(r.signingPublicKey, r.installationSignature, r.signatureInput()))
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

namespace {

// The receipt does not repeat every request field: account_id, normalized_aor and the client's
// public keys are missing from this table. They still count, because signatureInput takes them
// from the request.
constexpr std::tuple kInstallationReceiptFields{
	relay::field("v", &Stage2InstallationReceipt::schemaVersion),
	relay::field("installation_id", &Stage2InstallationReceipt::installationID),
	relay::field("account_profile_id", &Stage2InstallationReceipt::accountProfileID),
	relay::field("account_profile_revision", &Stage2InstallationReceipt::accountProfileRevision),
	relay::field("deployment_id", &Stage2InstallationReceipt::deploymentID),
	relay::field("installation_credential", &Stage2InstallationReceipt::installationCredential),
	relay::field("deployment_signing_public_key", &Stage2InstallationReceipt::deploymentSigningPublicKey),
	relay::field("deployment_hpke_auth_public_key", &Stage2InstallationReceipt::deploymentHPKEAuthPublicKey),
	relay::field("binding_id", &Stage2InstallationReceipt::bindingID),
	relay::field("effective_strategy_id", &Stage2InstallationReceipt::effectiveStrategyID),
	relay::field("effective_strategy_revision", &Stage2InstallationReceipt::effectiveStrategyRevision),
	relay::field("binding_authorization_generation", &Stage2InstallationReceipt::bindingAuthorizationGeneration),
	relay::field("binding_authorization_expires_unix", &Stage2InstallationReceipt::bindingAuthorizationExpiresUnix),
	relay::field("wake_eligibility_generation", &Stage2InstallationReceipt::wakeEligibilityGeneration),
	relay::field("wake_eligibility_expires_unix", &Stage2InstallationReceipt::wakeEligibilityExpiresUnix),
	relay::field("endpoint_generation", &Stage2InstallationReceipt::endpointGeneration),
	relay::field("edge_sip_route", &Stage2InstallationReceipt::edgeSIPRoute),
	relay::field("edge_tls_identity", &Stage2InstallationReceipt::edgeTLSIdentity),
	relay::field("downstream_authorization_id", &Stage2InstallationReceipt::downstreamAuthorizationID),
	relay::field("downstream_credential", &Stage2InstallationReceipt::downstreamCredential),
	relay::field("capabilities", &Stage2InstallationReceipt::capabilities),
	relay::field("signature", &Stage2InstallationReceipt::signature),
};
constexpr auto kInstallationReceiptKeys = relay::keysOf(kInstallationReceiptFields);

} // namespace

Stage2InstallationReceipt Stage2InstallationReceipt::fromJson(const Json &object)
{
	Stage2InstallationReceipt r;
	relay::readFields(object, r, kInstallationReceiptFields);
	return r;
}

Json Stage2InstallationReceipt::toJson() const
{
	return relay::writeFields(*this, kInstallationReceiptFields);
}

// Joins the request's fields with the receipt's, request first. A receipt issued for another
// account or another client key therefore fails verification here, even if its own fields look
// right. As with the request, order and field types are fixed for both sides.
RelayBytes Stage2InstallationReceipt::signatureInput(
	const Stage2InstallationRequest &request, const Stage2InstallationReceipt &receipt)
{
	return relay::SigningInput(kSignatureLabel)
		.text(request.installationID)
		.text(request.accountID)
		.text(request.accountProfileID)
		.unsignedInteger(request.accountProfileRevision)
		.text(request.normalizedAoR)
		.unsignedInteger(request.effectiveStrategyGeneration)
		.text(request.deploymentID)
		.text(request.deploymentKeyFingerprint)
		.bytes(request.signingPublicKey)
		.bytes(request.keyAgreementPublicKey)
		.bytes(receipt.installationCredential)
		.bytes(receipt.deploymentSigningPublicKey)
		.bytes(receipt.deploymentHPKEAuthPublicKey)
		.text(receipt.bindingID)
		.text(receipt.effectiveStrategyID)
		.unsignedInteger(receipt.effectiveStrategyRevision)
		.unsignedInteger(receipt.bindingAuthorizationGeneration)
		.signedInteger(receipt.bindingAuthorizationExpiresUnix)
		.unsignedInteger(receipt.wakeEligibilityGeneration)
		.signedInteger(receipt.wakeEligibilityExpiresUnix)
		.unsignedInteger(receipt.endpointGeneration)
		.text(receipt.edgeSIPRoute)
		.text(receipt.edgeTLSIdentity)
		.text(receipt.downstreamAuthorizationID)
		.bytes(receipt.downstreamCredential)
		.texts(receipt.capabilities)
		.data();
}

// The caller must pass the same request it sent. Changed values in expected, such as a new client
// key, alter the bytes to verify and make a genuine receipt fail.
Stage2InstallationReceipt Stage2InstallationReceipt::decodeStrict(
	std::string_view data, const Stage2InstallationRequest &expected)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kInstallationReceiptKeys);
	Stage2InstallationReceipt r = fromJson(doc);
	// && stops at the first failure, so the order matters. The SHA-256 of the receipt's signing
	// key must equal the fingerprint named in the request before that key is used to verify
	// anything; otherwise a receipt could bring a key of its own choice. The signing key and the
	// HPKE key must differ, both credentials are exactly 32 bytes, and the three generations must
	// be 1. The signature comes last, being the costliest test.
	const bool valid =
		r.schemaVersion == 1 && r.installationID == expected.installationID &&
		r.accountProfileID == expected.accountProfileID &&
		r.accountProfileRevision == expected.accountProfileRevision &&
		r.deploymentID == expected.deploymentID && r.installationCredential.size() == 32 &&
		relay::hasUncompressedP256Form(r.deploymentSigningPublicKey) &&
		relay::hasUncompressedP256Form(r.deploymentHPKEAuthPublicKey) &&
		relay::sha256Hex(r.deploymentSigningPublicKey) == expected.deploymentKeyFingerprint &&
		r.deploymentSigningPublicKey != r.deploymentHPKEAuthPublicKey &&
		relay::isRelayIdentifier(r.bindingID) && r.effectiveStrategyID == kEffectiveStrategyID &&
		r.effectiveStrategyRevision == kEffectiveStrategyRevision && r.bindingAuthorizationGeneration == 1 &&
		relay::isPositiveUnixTime(r.bindingAuthorizationExpiresUnix) && r.wakeEligibilityGeneration == 1 &&
		relay::isPositiveUnixTime(r.wakeEligibilityExpiresUnix) && r.endpointGeneration == 1 &&
		r.edgeSIPRoute == relay::pilot::edgeSIPRoute && r.edgeTLSIdentity == relay::pilot::edgeTLSIdentity &&
		relay::isRelayIdentifier(r.downstreamAuthorizationID) && r.downstreamCredential.size() == 32 &&
		isOfferedCapabilities(r.capabilities) &&
		relay::verifyP256Signature(r.deploymentSigningPublicKey, r.signature, signatureInput(expected, r));
	if (!valid)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
