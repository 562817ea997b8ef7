// The incoming-call push: the cleartext envelope with its encryption block,
// and the capsule that the block carries once decrypted.
#pragma once

#include <rovuzo/common/relay_message.h>
#include <rovuzo/core/support/uuid.h>

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace rovuzo {

struct Stage2IncomingCallEnvelope {
	// Shared by the envelope reader, the capsule reader and the decryption.
	class ValidationError : public std::exception {
	public:
		enum class Case {
			invalidFields,    // not an object with exactly the expected keys
			invalidOrExpired, // a value rule failed, or the push has expired
		};
		explicit ValidationError(Case value) noexcept : value_(value) {}
		Case value() const noexcept { return value_; }
		const char *what() const noexcept override
		{
			return value_ == Case::invalidFields ? "invalid fields" : "invalid or expired";
		}
		friend bool operator==(const ValidationError &a, const ValidationError &b) noexcept
		{
			return a.value_ == b.value_;
		}

	private:
		Case value_;
	};

	struct Encryption {
		static constexpr std::string_view kSuite = "P256-HKDFSHA256-AESGCM256";

		std::string suite;
		std::string keyID;           // lower-case hex SHA-256 of the recipient's X9.63 public key
		std::string encapsulatedKey; // canonical unpadded base64url, 65 bytes
		std::string ciphertext;      // canonical unpadded base64url, ciphertext and 16-byte tag

		static Encryption fromJson(const Json &object);
		Json toJson() const;
		friend bool operator==(const Encryption &, const Encryption &) = default;
	};

	static constexpr std::string_view kKeys[] = {"aps", "v", "event", "call_uuid", "call_handle", "exp", "enc"};
	static constexpr std::string_view kEvent = "incoming_call";
	// The furthest ahead an expiry may lie, in seconds.
	static constexpr std::int64_t kMaximumLifetime = 45;

	std::map<std::string, std::string> aps;
	std::int64_t schemaVersion = 0;
	std::string event;
	std::string callUUID;
	std::string callHandle;
	std::int64_t expiresUnix = 0;
	Encryption encryption;

	// Reads and checks a push payload at `now`. Throws RelayJsonSyntaxError,
	// RelayJsonTypeError or ValidationError.
	static Stage2IncomingCallEnvelope decodeStrict(std::string_view data, WallTime now);

	// The UUID of callUUID (nil when it does not parse, which decodeStrict
	// never returns).
	Uuid stableCallID() const;
	WallTime expiresAt() const;

	// Plain typed decoding, no rules.
	static Stage2IncomingCallEnvelope fromJson(const Json &object);
	Json toJson() const;
	friend bool operator==(const Stage2IncomingCallEnvelope &, const Stage2IncomingCallEnvelope &) = default;
};

struct Stage2IncomingCallCapsule {
	// How far ahead of now the issue time may lie, in seconds.
	static constexpr std::int64_t kIssueSkew = 5;

	std::int64_t schemaVersion = 0;
	std::string attemptID;
	std::string callCorrelation;
	std::string accountID;
	std::string resumeTarget;
	std::int64_t issuedUnix = 0;
	std::int64_t expiresUnix = 0;
	std::uint64_t bindingGeneration = 0;
	std::uint64_t wakeEligibilityGeneration = 0;
	std::uint64_t endpointGeneration = 0;

	// Reads and checks decrypted plaintext against the envelope it came in.
	// Throws RelayJsonSyntaxError, RelayJsonTypeError or
	// Stage2IncomingCallEnvelope::ValidationError.
	static Stage2IncomingCallCapsule decodeStrict(
		std::string_view plaintext, const Stage2IncomingCallEnvelope &envelope, WallTime now);

	// Plain typed decoding, no rules.
	static Stage2IncomingCallCapsule fromJson(const Json &object);
	Json toJson() const;
	friend bool operator==(const Stage2IncomingCallCapsule &, const Stage2IncomingCallCapsule &) = default;
};

} // namespace rovuzo
