#include <rovuzo/common/relay_enrollment.h>

#include <rovuzo/common/pilot_identity.h>

namespace rovuzo {

// ---- Request ---------------------------------------------------------------

Stage2EnrollmentRequest::Stage2EnrollmentRequest(std::string installationID_, std::string accountID_,
	std::uint64_t tokenGeneration_, Stage2APNsEnvironment environment_, std::string topic_, RelayBytes voipToken_)
    : schemaVersion(1), installationID(std::move(installationID_)), accountID(std::move(accountID_)),
      tokenGeneration(tokenGeneration_), environment(environment_), topic(std::move(topic_)),
      voipToken(std::move(voipToken_))
{
	if (!fieldsValid())
		throw ValidationError();
}

bool Stage2EnrollmentRequest::fieldsValid() const
{
	return schemaVersion == 1 && relay::isRelayIdentifier(installationID) && relay::isRelayIdentifier(accountID) &&
	       relay::isPositiveGeneration(tokenGeneration) && topic == Stage2PilotIdentity::voIPTopic &&
	       voipToken.size() >= 16 && voipToken.size() <= 128;
}

Stage2EnrollmentRequest Stage2EnrollmentRequest::fromJson(const Json &object)
{
	Stage2EnrollmentRequest r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.accountID = relay::readText(object, "account_id");
	r.tokenGeneration = relay::readUnsigned(object, "token_generation");
	r.environment = relay::readEnum(object, "environment", kStage2APNsEnvironments);
	r.topic = relay::readText(object, "topic");
	r.voipToken = relay::readBytes(object, "voip_token");
	return r;
}

Json Stage2EnrollmentRequest::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	out["account_id"] = accountID;
	out["token_generation"] = tokenGeneration;
	json::putEnum(out, "environment", environment, kStage2APNsEnvironments);
	out["topic"] = topic;
	relay::putBytes(out, "voip_token", voipToken);
	return out;
}

Stage2EnrollmentRequest Stage2EnrollmentRequest::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2EnrollmentRequest r = fromJson(doc);
	if (!r.fieldsValid())
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

Stage2EnrollmentReceipt Stage2EnrollmentReceipt::fromJson(const Json &object)
{
	Stage2EnrollmentReceipt r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.bindingID = relay::readText(object, "binding_id");
	r.bindingGeneration = relay::readUnsigned(object, "binding_generation");
	r.acceptedTokenGeneration = relay::readUnsigned(object, "accepted_token_generation");
	r.environment = relay::readEnum(object, "environment", kStage2APNsEnvironments);
	r.topic = relay::readText(object, "topic");
	return r;
}

Json Stage2EnrollmentReceipt::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["binding_id"] = bindingID;
	out["binding_generation"] = bindingGeneration;
	out["accepted_token_generation"] = acceptedTokenGeneration;
	json::putEnum(out, "environment", environment, kStage2APNsEnvironments);
	out["topic"] = topic;
	return out;
}

Stage2EnrollmentReceipt Stage2EnrollmentReceipt::decodeStrict(
	std::string_view data, const Stage2EnrollmentRequest &expected)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2EnrollmentReceipt r = fromJson(doc);
	if (r.schemaVersion != 1 || r.bindingID.empty() || !relay::isPositiveGeneration(r.bindingGeneration) ||
		r.acceptedTokenGeneration != expected.tokenGeneration || r.environment != expected.environment ||
		r.topic != expected.topic)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
