#include <rovuzo/common/relay_authorization.h>

#include <rovuzo/common/pilot_identity.h>

namespace rovuzo {

// ---- Request ---------------------------------------------------------------

Stage2AuthorizationRenewalRequest::Stage2AuthorizationRenewalRequest(std::string installationID_,
	std::string accountID_, std::uint64_t currentBindingAuthorizationGeneration_,
	std::int64_t expectedBindingAuthorizationExpiresUnix_)
    : schemaVersion(1), installationID(std::move(installationID_)), accountID(std::move(accountID_)),
      currentBindingAuthorizationGeneration(currentBindingAuthorizationGeneration_),
      expectedBindingAuthorizationExpiresUnix(expectedBindingAuthorizationExpiresUnix_)
{
	if (!relay::isRelayIdentifier(installationID) || !relay::isRelayIdentifier(accountID) ||
		!relay::isPositiveGeneration(currentBindingAuthorizationGeneration) ||
		!relay::isPositiveUnixTime(expectedBindingAuthorizationExpiresUnix))
		throw ValidationError();
}

Stage2AuthorizationRenewalRequest Stage2AuthorizationRenewalRequest::fromJson(const Json &object)
{
	Stage2AuthorizationRenewalRequest r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.accountID = relay::readText(object, "account_id");
	r.currentBindingAuthorizationGeneration =
		relay::readUnsigned(object, "current_binding_authorization_generation");
	r.expectedBindingAuthorizationExpiresUnix =
		relay::readSigned(object, "expected_binding_authorization_expires_unix");
	return r;
}

Stage2AuthorizationRenewalRequest Stage2AuthorizationRenewalRequest::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	const auto decoded = fromJson(doc);
	// Rebuilt through the validating initializer, which sets schema version 1.
	return Stage2AuthorizationRenewalRequest(decoded.installationID, decoded.accountID,
		decoded.currentBindingAuthorizationGeneration, decoded.expectedBindingAuthorizationExpiresUnix);
}

Json Stage2AuthorizationRenewalRequest::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	out["account_id"] = accountID;
	out["current_binding_authorization_generation"] = currentBindingAuthorizationGeneration;
	out["expected_binding_authorization_expires_unix"] = expectedBindingAuthorizationExpiresUnix;
	return out;
}

// ---- Receipt ---------------------------------------------------------------

Stage2AuthorizationRenewalReceipt Stage2AuthorizationRenewalReceipt::fromJson(const Json &object)
{
	Stage2AuthorizationRenewalReceipt r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.accountProfileID = relay::readText(object, "account_profile_id");
	r.accountProfileRevision = relay::readUnsigned(object, "account_profile_revision");
	r.deploymentID = relay::readText(object, "deployment_id");
	r.bindingID = relay::readText(object, "binding_id");
	r.endpointGeneration = relay::readUnsigned(object, "endpoint_generation");
	r.bindingAuthorizationGeneration = relay::readUnsigned(object, "binding_authorization_generation");
	r.bindingAuthorizationExpiresUnix = relay::readSigned(object, "binding_authorization_expires_unix");
	r.wakeEligibilityGeneration = relay::readUnsigned(object, "wake_eligibility_generation");
	r.wakeEligibilityExpiresUnix = relay::readSigned(object, "wake_eligibility_expires_unix");
	r.edgeSIPRoute = relay::readText(object, "edge_sip_route");
	r.edgeTLSIdentity = relay::readText(object, "edge_tls_identity");
	r.downstreamAuthorizationID = relay::readText(object, "downstream_authorization_id");
	r.downstreamAuthorizationGeneration = relay::readUnsigned(object, "downstream_authorization_generation");
	r.downstreamAuthorizationExpiresUnix = relay::readSigned(object, "downstream_authorization_expires_unix");
	r.signature = relay::readBytes(object, "signature");
	return r;
}

Json Stage2AuthorizationRenewalReceipt::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	out["account_profile_id"] = accountProfileID;
	out["account_profile_revision"] = accountProfileRevision;
	out["deployment_id"] = deploymentID;
	out["binding_id"] = bindingID;
	out["endpoint_generation"] = endpointGeneration;
	out["binding_authorization_generation"] = bindingAuthorizationGeneration;
	out["binding_authorization_expires_unix"] = bindingAuthorizationExpiresUnix;
	out["wake_eligibility_generation"] = wakeEligibilityGeneration;
	out["wake_eligibility_expires_unix"] = wakeEligibilityExpiresUnix;
	out["edge_sip_route"] = edgeSIPRoute;
	out["edge_tls_identity"] = edgeTLSIdentity;
	out["downstream_authorization_id"] = downstreamAuthorizationID;
	out["downstream_authorization_generation"] = downstreamAuthorizationGeneration;
	out["downstream_authorization_expires_unix"] = downstreamAuthorizationExpiresUnix;
	relay::putBytes(out, "signature", signature);
	return out;
}

RelayBytes Stage2AuthorizationRenewalReceipt::signatureInput(
	const Stage2AuthorizationRenewalRequest &request, const Stage2AuthorizationRenewalReceipt &receipt)
{
	return relay::SigningInput(kSignatureLabel)
		.text(request.installationID)
		.text(request.accountID)
		.unsignedInteger(request.currentBindingAuthorizationGeneration)
		.signedInteger(request.expectedBindingAuthorizationExpiresUnix)
		.text(receipt.accountProfileID)
		.unsignedInteger(receipt.accountProfileRevision)
		.text(receipt.deploymentID)
		.text(receipt.bindingID)
		.unsignedInteger(receipt.endpointGeneration)
		.unsignedInteger(receipt.bindingAuthorizationGeneration)
		.signedInteger(receipt.bindingAuthorizationExpiresUnix)
		.unsignedInteger(receipt.wakeEligibilityGeneration)
		.signedInteger(receipt.wakeEligibilityExpiresUnix)
		.text(receipt.edgeSIPRoute)
		.text(receipt.edgeTLSIdentity)
		.text(receipt.downstreamAuthorizationID)
		.unsignedInteger(receipt.downstreamAuthorizationGeneration)
		.signedInteger(receipt.downstreamAuthorizationExpiresUnix)
		.data();
}

Stage2AuthorizationRenewalReceipt Stage2AuthorizationRenewalReceipt::decodeStrict(std::string_view data,
	const Stage2AuthorizationRenewalRequest &expected, RelayByteView deploymentSigningPublicKey, WallTime now,
	double maximumLifetime)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2AuthorizationRenewalReceipt r = fromJson(doc);

	const auto limit = relay::unixSeconds(now, maximumLifetime);
	const auto expires = r.bindingAuthorizationExpiresUnix;
	const bool valid =
		maximumLifetime > 0 && r.schemaVersion == 1 && r.installationID == expected.installationID &&
		r.accountProfileID == relay::pilot::accountProfileID &&
		r.accountProfileRevision == relay::pilot::accountProfileRevision &&
		r.deploymentID == relay::pilot::deploymentID && relay::isRelayIdentifier(r.bindingID) &&
		relay::isPositiveGeneration(r.endpointGeneration) &&
		r.bindingAuthorizationGeneration == expected.currentBindingAuthorizationGeneration &&
		limit.has_value() && expires >= 1 && expires >= expected.expectedBindingAuthorizationExpiresUnix &&
		expires <= *limit && relay::isPositiveGeneration(r.wakeEligibilityGeneration) &&
		r.wakeEligibilityExpiresUnix == expires && r.edgeSIPRoute == relay::pilot::edgeSIPRoute &&
		r.edgeTLSIdentity == relay::pilot::edgeTLSIdentity &&
		relay::isRelayIdentifier(r.downstreamAuthorizationID) &&
		relay::isPositiveGeneration(r.downstreamAuthorizationGeneration) &&
		r.downstreamAuthorizationExpiresUnix == expires &&
		relay::verifyP256Signature(deploymentSigningPublicKey, r.signature, signatureInput(expected, r));
	if (!valid)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
