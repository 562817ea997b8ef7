// The installation challenge exchange, and the push service environment that
// installation and enrollment messages carry. Neither message is signed.
#pragma once

#include <rovuzo/common/relay_message.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rovuzo {

// The push service environment in which a VoIP push token is valid.
enum class Stage2APNsEnvironment { development, production };

inline constexpr EnumCase<Stage2APNsEnvironment> kStage2APNsEnvironmentCases[] = {
	{Stage2APNsEnvironment::development, "development"},
	{Stage2APNsEnvironment::production, "production"},
};
inline constexpr EnumTable<Stage2APNsEnvironment> kStage2APNsEnvironments{kStage2APNsEnvironmentCases};

struct Stage2InstallationChallengeRequest {
	using ValidationError = RelayInvalidFields<Stage2InstallationChallengeRequest>;

	std::int64_t schemaVersion = 1;
	std::string installationID;

	// Throws ValidationError unless `installationID` is a relay identifier.
	explicit Stage2InstallationChallengeRequest(std::string installationID);

	// Plain typed decoding, no rules.
	static Stage2InstallationChallengeRequest fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(
		const Stage2InstallationChallengeRequest &, const Stage2InstallationChallengeRequest &) = default;

private:
	Stage2InstallationChallengeRequest() = default;
};

struct Stage2InstallationChallengeReceipt {
	using ValidationError = RelayInvalidFields<Stage2InstallationChallengeReceipt>;

	static constexpr std::size_t kNonceSize = 32;

	std::int64_t schemaVersion = 0;
	std::string challengeID;
	RelayBytes nonce;
	// Never compared with the client's clock.
	std::int64_t expiresUnix = 0;

	static Stage2InstallationChallengeReceipt decodeStrict(std::string_view data);
	// Plain typed decoding, no rules.
	static Stage2InstallationChallengeReceipt fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(
		const Stage2InstallationChallengeReceipt &, const Stage2InstallationChallengeReceipt &) = default;

private:
	Stage2InstallationChallengeReceipt() = default;
};

} // namespace rovuzo
