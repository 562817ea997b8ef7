// Telling the relay which VoIP push token reaches an installation. Neither
// message is signed; the receipt is matched to its request only by the echoed
// token generation, environment and topic.
#pragma once

#include <rovuzo/common/relay_challenge.h>
#include <rovuzo/common/relay_message.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rovuzo {

struct Stage2EnrollmentRequest {
	using ValidationError = RelayInvalidFields<Stage2EnrollmentRequest>;

	std::int64_t schemaVersion = 0;
	std::string installationID;
	std::string accountID;
	std::uint64_t tokenGeneration = 0;
	Stage2APNsEnvironment environment = Stage2APNsEnvironment::development;
	std::string topic;
	RelayBytes voipToken;

	// Throws ValidationError unless both identifiers are relay identifiers, the
	// generation is not 0, the topic is the pilot's VoIP topic and the token is
	// 16 to 128 bytes.
	Stage2EnrollmentRequest(std::string installationID, std::string accountID, std::uint64_t tokenGeneration,
		Stage2APNsEnvironment environment, std::string topic, RelayBytes voipToken);

	static Stage2EnrollmentRequest decodeStrict(std::string_view data);
	// Plain typed decoding, no rules.
	static Stage2EnrollmentRequest fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(const Stage2EnrollmentRequest &, const Stage2EnrollmentRequest &) = default;

private:
	Stage2EnrollmentRequest() = default;
	bool fieldsValid() const;
};

struct Stage2EnrollmentReceipt {
	using ValidationError = RelayInvalidFields<Stage2EnrollmentReceipt>;

	std::int64_t schemaVersion = 0;
	std::string bindingID;
	std::uint64_t bindingGeneration = 0;
	std::uint64_t acceptedTokenGeneration = 0;
	Stage2APNsEnvironment environment = Stage2APNsEnvironment::development;
	std::string topic;

	static Stage2EnrollmentReceipt decodeStrict(std::string_view data, const Stage2EnrollmentRequest &expected);
	// Plain typed decoding, no rules.
	static Stage2EnrollmentReceipt fromJson(const Json &object);
	Json toJson() const;

	friend bool operator==(const Stage2EnrollmentReceipt &, const Stage2EnrollmentReceipt &) = default;

private:
	Stage2EnrollmentReceipt() = default;
};

} // namespace rovuzo
