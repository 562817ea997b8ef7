#include <rovuzo/common/relay_challenge.h>

namespace rovuzo {

Stage2InstallationChallengeRequest::Stage2InstallationChallengeRequest(std::string installationID_)
    : schemaVersion(1), installationID(std::move(installationID_))
{
	if (!relay::isRelayIdentifier(installationID))
		throw ValidationError();
}

Stage2InstallationChallengeRequest Stage2InstallationChallengeRequest::fromJson(const Json &object)
{
	Stage2InstallationChallengeRequest r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	return r;
}

Json Stage2InstallationChallengeRequest::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["installation_id"] = installationID;
	return out;
}

Stage2InstallationChallengeReceipt Stage2InstallationChallengeReceipt::fromJson(const Json &object)
{
	Stage2InstallationChallengeReceipt r;
	r.schemaVersion = relay::readSigned(object, "v");
	r.challengeID = relay::readText(object, "challenge_id");
	r.nonce = relay::readBytes(object, "nonce");
	r.expiresUnix = relay::readSigned(object, "expires_unix");
	return r;
}

Json Stage2InstallationChallengeReceipt::toJson() const
{
	Json out = Json::object();
	out["v"] = schemaVersion;
	out["challenge_id"] = challengeID;
	relay::putBytes(out, "nonce", nonce);
	out["expires_unix"] = expiresUnix;
	return out;
}

Stage2InstallationChallengeReceipt Stage2InstallationChallengeReceipt::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kKeys);
	Stage2InstallationChallengeReceipt r = fromJson(doc);
	if (r.schemaVersion != 1 || !relay::isRelayIdentifier(r.challengeID) || r.nonce.size() != kNonceSize ||
		!relay::isPositiveUnixTime(r.expiresUnix))
		throw ValidationError();
	return r;
}

} // namespace rovuzo
