// Registering an installation with the relay: the request, signed by the
// installation's own key and bound to a challenge, and the receipt, signed by
// the deployment key that the client already knows by its fingerprint.
#pragma once

#include <rovuzo/common/relay_challenge.h>
#include <rovuzo/common/relay_message.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

struct Stage2InstallationRequest {
	using ValidationError = RelayInvalidFields<Stage2InstallationRequest>;

	// Domain-separation label of the request's signing input (38 bytes).
	static constexpr std::string_view kSignatureLabel = "rovuzo-stage2-pilot-install-request-v1";

	// The protocol capabilities the client offers, in this order.
	static constexpr std::array<std::string_view, 4> kCapabilities = {
		"callkit_first_v1",
		"hpke_auth_v1",
		"pushkit_legacy_v1",
		"pushkit_metadata_v1",
	};
	static std::vector<std::string> capabilityList();

	std::int64_t schemaVersion = 0;
	std::string installationID;
	std::string accountID;
	std::string accountProfileID;
	std::uint64_t accountProfileRevision = 0;
	std::string normalizedAoR;
	std::uint64_t effectiveStrategyGeneration = 0;
	std::string deploymentID;
	std::string deploymentKeyFingerprint;
	RelayBytes signingPublicKey;
	RelayBytes keyAgreementPublicKey;
	std::string challengeID;
	RelayBytes challengeNonce;
	std::int64_t requestedUnix = 0;
	Stage2APNsEnvironment environment = Stage2APNsEnvironment::development;
	std::string topic;
	std::vector<std::string> capabilities;
	std::string ticketDigest;
	RelayBytes voIPToken;
	RelayBytes installationSignature;

	// Builds and signs a request. `bootstrapGrant` is hashed into the ticket
	// digest and never stored. Throws ValidationError when a rule fails (nothing
	// is signed then), or the signing key's RelaySigningError.
	Stage2InstallationRequest(const Stage2InstallationChallengeReceipt &challenge, WallTime requestedAt,
		std::string_view bootstrapGrant, Stage2APNsEnvironment environment, std::string installationID,
		std::string accountID, std::string accountProfileID, std::uint64_t accountProfileRevision,
		std::string deploymentID, std::string deploymentKeyFingerprint,
		const P256SigningPrivateKey &signingPrivateKey, RelayBytes keyAgreementPublicKey, RelayBytes voIPToken);

	// Every rule, and the signature under the request's own signing key.
	static Stage2InstallationRequest decodeStrict(std::string_view data);
	// The signing input, from the stored fields.
	RelayBytes signatureInput() const;
	// Plain typed decoding, no rules.
	static Stage2InstallationRequest fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(const Stage2InstallationRequest &, const Stage2InstallationRequest &) = default;

private:
	Stage2InstallationRequest() = default;
	bool fieldsValid() const;
};

struct Stage2InstallationReceipt {
	using ValidationError = RelayInvalidFields<Stage2InstallationReceipt>;

	// Domain-separation label of the receipt's signing input (38 bytes).
	static constexpr std::string_view kSignatureLabel = "rovuzo-stage2-pilot-install-receipt-v1";
	static constexpr std::string_view kEffectiveStrategyID = "server_registration_anchor_v2";
	static constexpr std::uint64_t kEffectiveStrategyRevision = 2;

	std::int64_t schemaVersion = 0;
	std::string installationID;
	std::string accountProfileID;
	std::uint64_t accountProfileRevision = 0;
	std::string deploymentID;
	RelayBytes installationCredential;
	RelayBytes deploymentSigningPublicKey;
	RelayBytes deploymentHPKEAuthPublicKey;
	std::string bindingID;
	std::string effectiveStrategyID;
	std::uint64_t effectiveStrategyRevision = 0;
	std::uint64_t bindingAuthorizationGeneration = 0;
	std::int64_t bindingAuthorizationExpiresUnix = 0;
	std::uint64_t wakeEligibilityGeneration = 0;
	std::int64_t wakeEligibilityExpiresUnix = 0;
	std::uint64_t endpointGeneration = 0;
	std::string edgeSIPRoute;
	std::string edgeTLSIdentity;
	std::string downstreamAuthorizationID;
	RelayBytes downstreamCredential;
	std::vector<std::string> capabilities;
	RelayBytes signature;

	// Checks the receipt against the request it answers; its signing key must
	// hash to the request's deployment key fingerprint and sign the receipt.
	static Stage2InstallationReceipt decodeStrict(std::string_view data, const Stage2InstallationRequest &expected);
	static RelayBytes signatureInput(
		const Stage2InstallationRequest &request, const Stage2InstallationReceipt &receipt);
	// Plain typed decoding, no rules.
	static Stage2InstallationReceipt fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(const Stage2InstallationReceipt &, const Stage2InstallationReceipt &) = default;

private:
	Stage2InstallationReceipt() = default;
};

} // namespace rovuzo
