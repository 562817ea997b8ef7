/*
 * Defines the request for an installation challenge and the receipt that answers it with an ID, a
 * nonce and an expiry. Both convert to and from JSON through a field table. The request is
 * validated when constructed, the receipt when it passes through decodeStrict.
 */
#include <rovuzo/common/relay_challenge.h>

#include "relay_fields.h"

namespace rovuzo {

namespace {

constexpr std::tuple kInstallationChallengeRequestFields{
	relay::field("v", &Stage2InstallationChallengeRequest::schemaVersion),
	relay::field("installation_id", &Stage2InstallationChallengeRequest::installationID),
};
constexpr auto kInstallationChallengeRequestKeys = relay::keysOf(kInstallationChallengeRequestFields);

} // namespace

// Validates the member after the move, as the parameter no longer holds the text.
Stage2InstallationChallengeRequest::Stage2InstallationChallengeRequest(std::string installationID_)
    : schemaVersion(1), installationID(std::move(installationID_))
{
	if (!relay::isRelayIdentifier(installationID))
		throw ValidationError();
}

// Skips the identifier check that the public constructor makes.
Stage2InstallationChallengeRequest Stage2InstallationChallengeRequest::fromJson(const Json &object)
{
	Stage2InstallationChallengeRequest r;
	relay::readFields(object, r, kInstallationChallengeRequestFields);
	return r;
}

Json Stage2InstallationChallengeRequest::toJson() const
{
	return relay::writeFields(*this, kInstallationChallengeRequestFields);
}

namespace {

// The key list for strict parsing is derived from this table, so a new field is expected there as
// soon as it is added.
constexpr std::tuple kInstallationChallengeReceiptFields{
	relay::field("v", &Stage2InstallationChallengeReceipt::schemaVersion),
	relay::field("challenge_id", &Stage2InstallationChallengeReceipt::challengeID),
	relay::field("nonce", &Stage2InstallationChallengeReceipt::nonce),
	relay::field("expires_unix", &Stage2InstallationChallengeReceipt::expiresUnix),
};
constexpr auto kInstallationChallengeReceiptKeys = relay::keysOf(kInstallationChallengeReceiptFields);

} // namespace

Stage2InstallationChallengeReceipt Stage2InstallationChallengeReceipt::fromJson(const Json &object)
{
	Stage2InstallationChallengeReceipt r;
	relay::readFields(object, r, kInstallationChallengeReceiptFields);
	return r;
}

Json Stage2InstallationChallengeReceipt::toJson() const
{
	return relay::writeFields(*this, kInstallationChallengeReceiptFields);
}

Stage2InstallationChallengeReceipt Stage2InstallationChallengeReceipt::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseObjectWithKeys<ValidationError>(data, kInstallationChallengeReceiptKeys);
	Stage2InstallationChallengeReceipt r = fromJson(doc);
	// The nonce must have exactly kNonceSize elements; shorter and longer ones are refused. The
	// expiry only has to be a positive time: no clock is passed in, so comparing it with now is
	// left to the caller.
	if (r.schemaVersion != 1 || !relay::isRelayIdentifier(r.challengeID) || r.nonce.size() != kNonceSize ||
		!relay::isPositiveUnixTime(r.expiresUnix))
		throw ValidationError();
	return r;
}

} // namespace rovuzo
