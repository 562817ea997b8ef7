/*
 * Models the renewal of a binding authorization as a request and a signed receipt that answers it.
 * One field table per type drives JSON reading, JSON writing and the key list for strict parsing,
 * so the three stay in step. A request is validated in its constructor, which decodeStrict also
 * goes through. A receipt is accepted by its own decodeStrict, which needs the request it answers,
 * the deployment's public key and the current time. The signature covers values from both objects,
 * so a receipt is bound to one set of request values.
 */
#include <rovuzo/common/relay_authorization.h>

#include "relay_fields.h"

#include <rovuzo/common/pilot_identity.h>

namespace rovuzo {

// ---- Request ---------------------------------------------------------------

namespace {

// Pairs each JSON name with its member. A field added here is read, written and added to the key
// list together, but validation and signatureInput must be extended by hand.
constexpr std::tuple kAuthorizationRenewalRequestFields{
	relay::field("v", &Stage2AuthorizationRenewalRequest::schemaVersion),
	relay::field("installation_id", &Stage2AuthorizationRenewalRequest::installationID),
	relay::field("account_id", &Stage2AuthorizationRenewalRequest::accountID),
	relay::field("current_binding_authorization_generation",
		&Stage2AuthorizationRenewalRequest::currentBindingAuthorizationGeneration),
	relay::field("expected_binding_authorization_expires_unix",
		&Stage2AuthorizationRenewalRequest::expectedBindingAuthorizationExpiresUnix),
};
constexpr auto kAuthorizationRenewalRequestKeys = relay::keysOf(kAuthorizationRenewalRequestFields);

} // namespace

// The checks read the members, because the string parameters have already been moved from. Both
// identifiers, the generation and the expiry must pass, or no object is created.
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

// Fills a default-built object from the table and applies none of the constructor's rules. Use
// decodeStrict where those rules must hold.
Stage2AuthorizationRenewalRequest Stage2AuthorizationRenewalRequest::fromJson(const Json &object)
{
	Stage2AuthorizationRenewalRequest r;
	relay::readFields(object, r, kAuthorizationRenewalRequestFields);
	return r;
}

Stage2AuthorizationRenewalRequest Stage2AuthorizationRenewalRequest::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kAuthorizationRenewalRequestKeys);
	// Only a carrier for the raw values; the object handed to the caller is the one built by the
	// constructor below.
	const auto decoded = fromJson(doc);
	// Rebuilt through the validating initializer, which sets schema version 1.
	return Stage2AuthorizationRenewalRequest(decoded.installationID, decoded.accountID,
		decoded.currentBindingAuthorizationGeneration, decoded.expectedBindingAuthorizationExpiresUnix);
}

Json Stage2AuthorizationRenewalRequest::toJson() const
{
	return relay::writeFields(*this, kAuthorizationRenewalRequestFields);
}

// ---- Receipt ---------------------------------------------------------------

namespace {

// The signature is an ordinary field here, so it travels in the JSON, but signatureInput leaves it
// out because a signature cannot cover itself.
constexpr std::tuple kAuthorizationRenewalReceiptFields{
	relay::field("v", &Stage2AuthorizationRenewalReceipt::schemaVersion),
	relay::field("installation_id", &Stage2AuthorizationRenewalReceipt::installationID),
	relay::field("account_profile_id", &Stage2AuthorizationRenewalReceipt::accountProfileID),
	relay::field("account_profile_revision", &Stage2AuthorizationRenewalReceipt::accountProfileRevision),
	relay::field("deployment_id", &Stage2AuthorizationRenewalReceipt::deploymentID),
	relay::field("binding_id", &Stage2AuthorizationRenewalReceipt::bindingID),
	relay::field("endpoint_generation", &Stage2AuthorizationRenewalReceipt::endpointGeneration),
	relay::field(
		"binding_authorization_generation", &Stage2AuthorizationRenewalReceipt::bindingAuthorizationGeneration),
	relay::field("binding_authorization_expires_unix",
		&Stage2AuthorizationRenewalReceipt::bindingAuthorizationExpiresUnix),
	relay::field("wake_eligibility_generation", &Stage2AuthorizationRenewalReceipt::wakeEligibilityGeneration),
	relay::field("wake_eligibility_expires_unix", &Stage2AuthorizationRenewalReceipt::wakeEligibilityExpiresUnix),
	relay::field("edge_sip_route", &Stage2AuthorizationRenewalReceipt::edgeSIPRoute),
	relay::field("edge_tls_identity", &Stage2AuthorizationRenewalReceipt::edgeTLSIdentity),
	relay::field("downstream_authorization_id", &Stage2AuthorizationRenewalReceipt::downstreamAuthorizationID),
	relay::field("downstream_authorization_generation",
		&Stage2AuthorizationRenewalReceipt::downstreamAuthorizationGeneration),
	relay::field("downstream_authorization_expires_unix",
		&Stage2AuthorizationRenewalReceipt::downstreamAuthorizationExpiresUnix),
	relay::field("signature", &Stage2AuthorizationRenewalReceipt::signature),
};
constexpr auto kAuthorizationRenewalReceiptKeys = relay::keysOf(kAuthorizationRenewalReceiptFields);

} // namespace

// Applies no rules and does not look at the signature; decodeStrict does both after calling this.
Stage2AuthorizationRenewalReceipt Stage2AuthorizationRenewalReceipt::fromJson(const Json &object)
{
	Stage2AuthorizationRenewalReceipt r;
	relay::readFields(object, r, kAuthorizationRenewalReceiptFields);
	return r;
}

Json Stage2AuthorizationRenewalReceipt::toJson() const
{
	return relay::writeFields(*this, kAuthorizationRenewalReceiptFields);
}

// Builds the bytes the signature is checked against: the label, four request values, then the
// receipt's values. Order and integer kind are part of the format, so moving, adding or retyping
// an entry makes existing signatures fail. The receipt's own schemaVersion and installationID are
// not included; decodeStrict compares them with 1 and with the request instead.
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
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kAuthorizationRenewalReceiptKeys);
	Stage2AuthorizationRenewalReceipt r = fromJson(doc);

	// Latest expiry accepted, taken from now and maximumLifetime. It can be empty, which is why
	// has_value() is tested before the value is read below.
	const auto limit = relay::unixSeconds(now, maximumLifetime);
	const auto expires = r.bindingAuthorizationExpiresUnix;
	// All conditions must hold, and && stops at the first failure, so the costly signature check
	// comes last. The new expiry may not fall below the one the request expected nor exceed the
	// limit: with 4000 expected and a limit of 5000, both 4000 and 5000 pass while 3999 and 5001
	// fail. The wake and downstream expiries must equal the binding expiry exactly, and the
	// binding generation must be the one the request named.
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
	// One exception type covers every failed condition, so the caller cannot tell which one it
	// was.
	if (!valid)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
