#include <rovuzo/common/relay_installation.h>

#include <rovuzo/common/pilot_identity.h>

#include <algorithm>

namespace rovuzo {

namespace {

bool isOfferedCapabilities(const std::vector<std::string> &list)
{
	return std::ranges::equal(list, Stage2InstallationRequest::kCapabilities);
}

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

Stage2InstallationRequest::Stage2InstallationRequest(const Stage2InstallationChallengeReceipt &challenge,
	WallTime requestedAt, std::string_view bootstrapGrant, Stage2APNsEnvironment environment_,
	std::string installationID_, std::string accountID_, std::string accountProfileID_,
	std::uint64_t accountProfileRevision_, std::string deploymentID_, std::string deploymentKeyFingerprint_,
	const P256SigningPrivateKey &signingPrivateKey, RelayBytes keyAgreementPublicKey_, RelayBytes voIPToken_)
{
	RelayBytes publicKey = signingPrivateKey.publicKeyX963();
	const auto requested = relay::unixSeconds(requestedAt);
	std::string digest = relay::sha256Hex(relay::textBytes(bootstrapGrant));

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
	installationSignature = signingPrivateKey.signDER(signatureInput());
}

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
	Stage2InstallationRequest r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.accountID = relay::readText(object, "account_id");
	r.accountProfileID = relay::readText(object, "account_profile_id");
	r.accountProfileRevision = relay::readUnsigned(object, "account_profile_revision");
	r.normalizedAoR = relay::readText(object, "normalized_aor");
	r.effectiveStrategyGeneration = relay::readUnsigned(object, "effective_strategy_generation");
	r.deploymentID = relay::readText(object, "deployment_id");
	r.deploymentKeyFingerprint = relay::readText(object, "deployment_key_fingerprint");
	r.signingPublicKey = relay::readBytes(object, "signing_public_key");
	r.keyAgreementPublicKey = relay::readBytes(object, "key_agreement_public_key");
	r.challengeID = relay::readText(object, "challenge_id");
	r.challengeNonce = relay::readBytes(object, "challenge_nonce");
	r.requestedUnix = relay::readSigned(object, "requested_unix");
	r.environment = relay::readEnum(object, "environment", kStage2APNsEnvironments);
	r.topic = relay::readText(object, "topic");
	r.capabilities = relay::readTexts(object, "capabilities");
	r.ticketDigest = relay::readText(object, "ticket_digest");
	r.voIPToken = relay::readBytes(object, "voip_token");
	r.installationSignature = relay::readBytes(object, "installation_signature");
	return r;
}

Json Stage2InstallationRequest::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	out["account_id"] = accountID;
	out["account_profile_id"] = accountProfileID;
	out["account_profile_revision"] = accountProfileRevision;
	out["normalized_aor"] = normalizedAoR;
	out["effective_strategy_generation"] = effectiveStrategyGeneration;
	out["deployment_id"] = deploymentID;
	out["deployment_key_fingerprint"] = deploymentKeyFingerprint;
	relay::putBytes(out, "signing_public_key", signingPublicKey);
	relay::putBytes(out, "key_agreement_public_key", keyAgreementPublicKey);
	out["challenge_id"] = challengeID;
	relay::putBytes(out, "challenge_nonce", challengeNonce);
	out["requested_unix"] = requestedUnix;
	json::putEnum(out, "environment", environment, kStage2APNsEnvironments);
	out["topic"] = topic;
	out["capabilities"] = capabilities;
	out["ticket_digest"] = ticketDigest;
	relay::putBytes(out, "voip_token", voIPToken);
	relay::putBytes(out, "installation_signature", installationSignature);
	return out;
}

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
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2InstallationRequest r = fromJson(doc);
	if (!r.fieldsValid() ||
		!relay::verifyP256Signature(r.signingPublicKey, r.installationSignature, r.signatureInput()))
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

Stage2InstallationReceipt Stage2InstallationReceipt::fromJson(const Json &object)
{
	Stage2InstallationReceipt r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.accountProfileID = relay::readText(object, "account_profile_id");
	r.accountProfileRevision = relay::readUnsigned(object, "account_profile_revision");
	r.deploymentID = relay::readText(object, "deployment_id");
	r.installationCredential = relay::readBytes(object, "installation_credential");
	r.deploymentSigningPublicKey = relay::readBytes(object, "deployment_signing_public_key");
	r.deploymentHPKEAuthPublicKey = relay::readBytes(object, "deployment_hpke_auth_public_key");
	r.bindingID = relay::readText(object, "binding_id");
	r.effectiveStrategyID = relay::readText(object, "effective_strategy_id");
	r.effectiveStrategyRevision = relay::readUnsigned(object, "effective_strategy_revision");
	r.bindingAuthorizationGeneration = relay::readUnsigned(object, "binding_authorization_generation");
	r.bindingAuthorizationExpiresUnix = relay::readSigned(object, "binding_authorization_expires_unix");
	r.wakeEligibilityGeneration = relay::readUnsigned(object, "wake_eligibility_generation");
	r.wakeEligibilityExpiresUnix = relay::readSigned(object, "wake_eligibility_expires_unix");
	r.endpointGeneration = relay::readUnsigned(object, "endpoint_generation");
	r.edgeSIPRoute = relay::readText(object, "edge_sip_route");
	r.edgeTLSIdentity = relay::readText(object, "edge_tls_identity");
	r.downstreamAuthorizationID = relay::readText(object, "downstream_authorization_id");
	r.downstreamCredential = relay::readBytes(object, "downstream_credential");
	r.capabilities = relay::readTexts(object, "capabilities");
	r.signature = relay::readBytes(object, "signature");
	return r;
}

Json Stage2InstallationReceipt::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	out["account_profile_id"] = accountProfileID;
	out["account_profile_revision"] = accountProfileRevision;
	out["deployment_id"] = deploymentID;
	relay::putBytes(out, "installation_credential", installationCredential);
	relay::putBytes(out, "deployment_signing_public_key", deploymentSigningPublicKey);
	relay::putBytes(out, "deployment_hpke_auth_public_key", deploymentHPKEAuthPublicKey);
	out["binding_id"] = bindingID;
	out["effective_strategy_id"] = effectiveStrategyID;
	out["effective_strategy_revision"] = effectiveStrategyRevision;
	out["binding_authorization_generation"] = bindingAuthorizationGeneration;
	out["binding_authorization_expires_unix"] = bindingAuthorizationExpiresUnix;
	out["wake_eligibility_generation"] = wakeEligibilityGeneration;
	out["wake_eligibility_expires_unix"] = wakeEligibilityExpiresUnix;
	out["endpoint_generation"] = endpointGeneration;
	out["edge_sip_route"] = edgeSIPRoute;
	out["edge_tls_identity"] = edgeTLSIdentity;
	out["downstream_authorization_id"] = downstreamAuthorizationID;
	relay::putBytes(out, "downstream_credential", downstreamCredential);
	out["capabilities"] = capabilities;
	relay::putBytes(out, "signature", signature);
	return out;
}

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

Stage2InstallationReceipt Stage2InstallationReceipt::decodeStrict(
	std::string_view data, const Stage2InstallationRequest &expected)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2InstallationReceipt r = fromJson(doc);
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
