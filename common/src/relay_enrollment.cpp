/*
 * Builds, reads and writes the enrollment request and the receipt that answers it, both as JSON.
 * One field table per message drives fromJson and toJson and yields the key list that decodeStrict
 * hands to the parser. fromJson fills the members without judging their values; the request
 * constructor and both decodeStrict methods add that check and throw ValidationError. A receipt is
 * decoded against the request it answers, so the caller has to keep that request until the receipt
 * arrives.
 */
#include <rovuzo/common/relay_enrollment.h>

#include "relay_fields.h"

#include <rovuzo/common/pilot_identity.h>

namespace rovuzo {

// ---- Request ---------------------------------------------------------------

namespace {

// Only environment needs a third argument, the table that maps its enum values to text. The other
// readers follow from the member type, so voip_token, being RelayBytes, travels as base64.
constexpr std::tuple kEnrollmentRequestFields{
	relay::field("v", &Stage2EnrollmentRequest::schemaVersion),
	relay::field("installation_id", &Stage2EnrollmentRequest::installationID),
	relay::field("account_id", &Stage2EnrollmentRequest::accountID),
	relay::field("token_generation", &Stage2EnrollmentRequest::tokenGeneration),
	relay::field("environment", &Stage2EnrollmentRequest::environment, kStage2APNsEnvironments),
	relay::field("topic", &Stage2EnrollmentRequest::topic),
	relay::field("voip_token", &Stage2EnrollmentRequest::voipToken),
};
constexpr auto kEnrollmentRequestKeys = relay::keysOf(kEnrollmentRequestFields);

} // namespace

Stage2EnrollmentRequest::Stage2EnrollmentRequest(std::string installationID_, std::string accountID_,
	std::uint64_t tokenGeneration_, Stage2APNsEnvironment environment_, std::string topic_, RelayBytes voipToken_)
    : schemaVersion(1), installationID(std::move(installationID_)), accountID(std::move(accountID_)),
      tokenGeneration(tokenGeneration_), environment(environment_), topic(std::move(topic_)),
      voipToken(std::move(voipToken_))
{
	// The arguments are already moved into the members, so the check has to run on those. A throw
	// here means the caller never gets hold of a request that failed it.
	if (!fieldsValid())
		throw ValidationError();
}

// Shared by the constructor and decodeStrict, so built and received requests meet the same rules.
// A token passes from 16 to 128 bytes, both ends included: 15 or 129 bytes fail.
bool Stage2EnrollmentRequest::fieldsValid() const
{
	return schemaVersion == 1 && relay::isRelayIdentifier(installationID) && relay::isRelayIdentifier(accountID) &&
	       relay::isPositiveGeneration(tokenGeneration) && topic == Stage2PilotIdentity::voIPTopic &&
	       voipToken.size() >= 16 && voipToken.size() <= 128;
}

Stage2EnrollmentRequest Stage2EnrollmentRequest::fromJson(const Json &object)
{
	Stage2EnrollmentRequest r;
	relay::readFields(object, r, kEnrollmentRequestFields);
	return r;
}

Json Stage2EnrollmentRequest::toJson() const
{
	return relay::writeFields(*this, kEnrollmentRequestFields);
}

Stage2EnrollmentRequest Stage2EnrollmentRequest::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kEnrollmentRequestKeys);
	Stage2EnrollmentRequest r = fromJson(doc);
	if (!r.fieldsValid())
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

namespace {

constexpr std::tuple kEnrollmentReceiptFields{
	relay::field("v", &Stage2EnrollmentReceipt::schemaVersion),
	relay::field("binding_id", &Stage2EnrollmentReceipt::bindingID),
	relay::field("binding_generation", &Stage2EnrollmentReceipt::bindingGeneration),
	relay::field("accepted_token_generation", &Stage2EnrollmentReceipt::acceptedTokenGeneration),
	relay::field("environment", &Stage2EnrollmentReceipt::environment, kStage2APNsEnvironments),
	relay::field("topic", &Stage2EnrollmentReceipt::topic),
};
constexpr auto kEnrollmentReceiptKeys = relay::keysOf(kEnrollmentReceiptFields);

} // namespace

Stage2EnrollmentReceipt Stage2EnrollmentReceipt::fromJson(const Json &object)
{
	Stage2EnrollmentReceipt r;
	relay::readFields(object, r, kEnrollmentReceiptFields);
	return r;
}

Json Stage2EnrollmentReceipt::toJson() const
{
	return relay::writeFields(*this, kEnrollmentReceiptFields);
}

// Ties the receipt to the request: if expected holds tokenGeneration 3, a receipt that accepts
// generation 2 is refused, as is one that names another environment or topic.
Stage2EnrollmentReceipt Stage2EnrollmentReceipt::decodeStrict(
	std::string_view data, const Stage2EnrollmentRequest &expected)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kEnrollmentReceiptKeys);
	Stage2EnrollmentReceipt r = fromJson(doc);
	if (r.schemaVersion != 1 || r.bindingID.empty() || !relay::isPositiveGeneration(r.bindingGeneration) ||
		r.acceptedTokenGeneration != expected.tokenGeneration || r.environment != expected.environment ||
		r.topic != expected.topic)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
