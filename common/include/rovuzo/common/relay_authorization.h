// Renewal of an installation's binding authorization: the unsigned request and
// the deployment-signed receipt that moves all three expiries to one moment.
#pragma once

#include <rovuzo/common/relay_message.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rovuzo {

struct Stage2AuthorizationRenewalRequest {
	using ValidationError = RelayInvalidFields<Stage2AuthorizationRenewalRequest>;

	std::int64_t schemaVersion = 1;
	std::string installationID;
	std::string accountID;
	std::uint64_t currentBindingAuthorizationGeneration = 0;
	std::int64_t expectedBindingAuthorizationExpiresUnix = 0;

	// Throws ValidationError unless both identifiers are relay identifiers, the
	// generation is positive and the expected expiry is at least 1.
	Stage2AuthorizationRenewalRequest(std::string installationID, std::string accountID,
		std::uint64_t currentBindingAuthorizationGeneration,
		std::int64_t expectedBindingAuthorizationExpiresUnix);

	// "v" must be an integer but is not compared; the result has schema version 1.
	static Stage2AuthorizationRenewalRequest decodeStrict(std::string_view data);
	// Plain typed decoding, no rules.
	static Stage2AuthorizationRenewalRequest fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(
		const Stage2AuthorizationRenewalRequest &, const Stage2AuthorizationRenewalRequest &) = default;

private:
	Stage2AuthorizationRenewalRequest() = default;
};

struct Stage2AuthorizationRenewalReceipt {
	using ValidationError = RelayInvalidFields<Stage2AuthorizationRenewalReceipt>;

	// Domain-separation label of the receipt's signing input (47 bytes).
	static constexpr std::string_view kSignatureLabel = "rovuzo-binding-authorization-renewal-receipt-v1";

	std::int64_t schemaVersion = 0;
	std::string installationID;
	std::string accountProfileID;
	std::uint64_t accountProfileRevision = 0;
	std::string deploymentID;
	std::string bindingID;
	std::uint64_t endpointGeneration = 0;
	std::uint64_t bindingAuthorizationGeneration = 0;
	std::int64_t bindingAuthorizationExpiresUnix = 0;
	std::uint64_t wakeEligibilityGeneration = 0;
	std::int64_t wakeEligibilityExpiresUnix = 0;
	std::string edgeSIPRoute;
	std::string edgeTLSIdentity;
	std::string downstreamAuthorizationID;
	std::uint64_t downstreamAuthorizationGeneration = 0;
	std::int64_t downstreamAuthorizationExpiresUnix = 0;
	RelayBytes signature;

	// Checks the receipt against the request it answers, the pilot deployment,
	// the lifetime bound (now + maximumLifetime seconds) and the deployment's
	// signature. Every failure but the pass-through JSON errors is ValidationError.
	static Stage2AuthorizationRenewalReceipt decodeStrict(std::string_view data,
		const Stage2AuthorizationRenewalRequest &expected, RelayByteView deploymentSigningPublicKey,
		WallTime now, double maximumLifetime);
	static RelayBytes signatureInput(
		const Stage2AuthorizationRenewalRequest &request, const Stage2AuthorizationRenewalReceipt &receipt);
	// Plain typed decoding, no rules.
	static Stage2AuthorizationRenewalReceipt fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(
		const Stage2AuthorizationRenewalReceipt &, const Stage2AuthorizationRenewalReceipt &) = default;

private:
	Stage2AuthorizationRenewalReceipt() = default;
};

} // namespace rovuzo
