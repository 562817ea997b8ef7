// The generic signed wrapper of relay messages: kind, identifiers, a validity
// interval of at most a day, a generation, the payload with its digest, and a
// signature over a canonical JSON text.
#pragma once

#include <rovuzo/common/relay_message.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

enum class Stage2ProtocolKind {
	enrollment,
	push,
	registration,
	receipt,
	observation,
	preparation,
	attestation,
	ownership,
	replacement,
	coexistence,
	cooldown,
	transition,
};

inline constexpr EnumCase<Stage2ProtocolKind> kStage2ProtocolKindCases[] = {
	{Stage2ProtocolKind::enrollment, "enrollment"},
	{Stage2ProtocolKind::push, "push"},
	{Stage2ProtocolKind::registration, "registration"},
	{Stage2ProtocolKind::receipt, "receipt"},
	{Stage2ProtocolKind::observation, "observation"},
	{Stage2ProtocolKind::preparation, "preparation"},
	{Stage2ProtocolKind::attestation, "attestation"},
	{Stage2ProtocolKind::ownership, "ownership"},
	{Stage2ProtocolKind::replacement, "replacement"},
	{Stage2ProtocolKind::coexistence, "coexistence"},
	{Stage2ProtocolKind::cooldown, "cooldown"},
	{Stage2ProtocolKind::transition, "transition"},
};
inline constexpr EnumTable<Stage2ProtocolKind> kStage2ProtocolKinds{kStage2ProtocolKindCases};

// A JSON value of an envelope payload: no fractions, integers within int64.
class Stage2JSONValue {
public:
	enum class Kind { boolean, integer, string, array, object, null };
	using Array = std::vector<Stage2JSONValue>;
	using Object = std::map<std::string, Stage2JSONValue>;

	Stage2JSONValue() = default; // null
	static Stage2JSONValue null() { return {}; }
	static Stage2JSONValue boolean(bool v);
	static Stage2JSONValue integer(std::int64_t v);
	static Stage2JSONValue string(std::string v);
	static Stage2JSONValue array(Array v);
	static Stage2JSONValue object(Object v);

	Kind kind() const { return kind_; }
	bool booleanValue() const { return boolean_; }
	std::int64_t integerValue() const { return integer_; }
	const std::string &stringValue() const { return string_; }
	const Array &arrayValue() const { return array_; }
	const Object &objectValue() const { return object_; }

	// Throws RelayJsonTypeError for a number with a fraction or an integer
	// outside int64, anywhere inside.
	static Stage2JSONValue fromJson(const Json &v);
	Json toJson() const;

	friend bool operator==(const Stage2JSONValue &, const Stage2JSONValue &) = default;

private:
	Kind kind_ = Kind::null;
	bool boolean_ = false;
	std::int64_t integer_ = 0;
	std::string string_;
	Array array_;
	Object object_;
};

// The JSON writer failed (a text that is not UTF-8).
struct RelayJsonWriteError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct Stage2ProtocolEnvelope {
	// Carries the text of the first rule that failed.
	class ValidationError : public RelayValidationError {
	public:
		explicit ValidationError(std::string message) : message_(std::move(message)) {}
		const std::string &message() const { return message_; }
		const std::string &errorDescription() const { return message_; }
		const char *what() const noexcept override { return message_.c_str(); }
		friend bool operator==(const ValidationError &a, const ValidationError &b)
		{
			return a.message_ == b.message_;
		}

	private:
		std::string message_;
	};

	static constexpr std::string_view kKeys[] = {
		"schema_version",
		"kind",
		"message_id",
		"issued_at",
		"expires_at",
		"logical_service_generation",
		"fencing_token",
		"replay_id",
		"predecessor_id",
		"payload_digest",
		"payload",
		"signature",
	};

	std::int64_t schemaVersion = 1;
	Stage2ProtocolKind kind = Stage2ProtocolKind::enrollment;
	std::string messageID;
	std::string issuedAt;
	std::string expiresAt;
	std::uint64_t logicalServiceGeneration = 0;
	std::string fencingToken;
	std::string replayID;
	std::optional<std::string> predecessorID;
	std::string payloadDigest;
	Stage2JSONValue::Object payload;
	std::string signature;

	// Parse, exact key set, typed decoding, then validate().
	static Stage2ProtocolEnvelope decodeStrict(std::string_view data);
	// Plain typed decoding, no rules; "predecessor_id" may be absent or null.
	static Stage2ProtocolEnvelope fromJson(const Json &object);
	// Every key in table order; "predecessor_id" is written as null when there
	// is no predecessor, so the result passes decodeStrict.
	Json toJson() const;

	// Throws ValidationError with the first failing rule's text.
	void validate() const;

	// Compact JSON with sorted keys and unescaped slashes over every field but
	// the signature. Throws RelayJsonWriteError.
	RelayBytes signatureInput() const;

	friend bool operator==(const Stage2ProtocolEnvelope &, const Stage2ProtocolEnvelope &) = default;
};

namespace relay {
// 12 to 96 bytes: a lower-case letter, then lower-case letters and digits with
// single underscores between runs.
bool isEnvelopeIdentifier(std::string_view text);
// "YYYY-MM-DDThh:mm:ssZ" by pattern only.
bool isCanonicalUtcTimestampForm(std::string_view text);
} // namespace relay

} // namespace rovuzo
