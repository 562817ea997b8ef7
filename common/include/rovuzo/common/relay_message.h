// What every push relay message shares: the error forms, the field rules,
// strict-decoding steps, byte-string encodings, signing inputs and P-256
// ECDSA signatures.
//
// Strict decoding of a message, in order:
//   1. relay::parseDocument: not JSON, or a bare scalar at the top level,
//      throws RelayJsonSyntaxError;
//   2. a top level that is not an object throws the message's ValidationError;
//   3. relay::hasExactKeys: any difference from the schema's key set throws
//      the message's ValidationError (a null value counts as present);
//   4. the typed readers below throw RelayJsonTypeError (wrong JSON type, null,
//      integer out of range, bad base64, unknown enumeration text);
//   5. the message's field rules throw its ValidationError.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

using RelayBytes = std::vector<std::uint8_t>;
using RelayByteView = std::span<const std::uint8_t>;

// The JSON reader's error: not JSON, or a top level that is neither an object
// nor an array.
struct RelayJsonSyntaxError : JsonDecodeError {
	using JsonDecodeError::JsonDecodeError;
};

// The typed decoder's error.
struct RelayJsonTypeError : JsonDecodeError {
	using JsonDecodeError::JsonDecodeError;
};

// Common base of the messages' own validation errors.
class RelayValidationError : public std::exception {
public:
	const char *what() const noexcept override { return "invalid relay message"; }
};

// A message's validation error: one case, no detail. Each message type names
// its own (`using ValidationError = RelayInvalidFields<Message>;`), so errors
// of different types are different types; all values of one type are equal.
template <typename Message>
class RelayInvalidFields : public RelayValidationError {
public:
	enum class Case { invalidFields };

	Case value() const noexcept { return Case::invalidFields; }
	const char *what() const noexcept override { return "invalid fields"; }
	friend bool operator==(const RelayInvalidFields &, const RelayInvalidFields &) noexcept { return true; }
};

// The private key could not sign.
struct RelaySigningError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// A P-256 ECDSA signing private key. Holds the key only; it has no text form.
class P256SigningPrivateKey {
public:
	// A fresh random key.
	static P256SigningPrivateKey generate();
	// The 32-byte big-endian scalar; nullopt when it is not a valid scalar.
	static std::optional<P256SigningPrivateKey> fromRawRepresentation(RelayByteView raw);

	// The public key in its 65-byte uncompressed X9.63 form.
	RelayBytes publicKeyX963() const;
	// ECDSA P-256 over SHA-256 of `message`; the signature in DER form.
	// Throws RelaySigningError.
	RelayBytes signDER(RelayByteView message) const;

private:
	struct Key;
	explicit P256SigningPrivateKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
	std::shared_ptr<const Key> key_;
};

namespace relay {

// ---- Field rules -----------------------------------------------------------

// 8 to 128 bytes of A-Z, a-z, 0-9, "-", "_".
bool isRelayIdentifier(std::string_view text);
// 1 to 128 bytes of A-Z, a-z, 0-9, "-", ".", ":", "_".
bool isCallAttemptIdentifier(std::string_view text);
constexpr bool isPositiveGeneration(std::uint64_t value)
{
	return value != 0;
}
constexpr bool isPositiveUnixTime(std::int64_t value)
{
	return value >= 1;
}
// Exactly 64 characters of 0-9 and a-f.
bool isLowerHexDigest(std::string_view text);
// 65 bytes beginning with 0x04 (form only).
bool hasUncompressedP256Form(RelayByteView key);
// The form above, and the bytes decode as a point of P-256.
bool isP256PublicKey(RelayByteView key);

// ---- Byte strings ----------------------------------------------------------

// Standard padded base64.
std::string encodeBase64(RelayByteView bytes);
// Standard padded base64 only: length a multiple of 4, "=" only at the end,
// no white space. nullopt otherwise.
std::optional<RelayBytes> decodeBase64(std::string_view text);
// Unpadded base64url.
std::string encodeBase64URL(RelayByteView bytes);
// Canonical unpadded base64url: non-empty, alphabet A-Z a-z 0-9 - _, and
// encoding the result again gives back exactly `text`.
std::optional<RelayBytes> decodeCanonicalBase64URL(std::string_view text);

RelayBytes sha256(RelayByteView bytes);
std::string lowerHex(RelayByteView bytes);
// Lower-case hex SHA-256 (64 characters).
std::string sha256Hex(RelayByteView bytes);

inline RelayByteView textBytes(std::string_view text)
{
	return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// ---- Times -----------------------------------------------------------------

// Seconds since 1970 of `t`, as a double, plus `offsetSeconds`, truncated
// toward zero. nullopt when the sum is not finite or not within int64.
std::optional<std::int64_t> unixSeconds(WallTime t, double offsetSeconds = 0.0);

// ---- Signing input ---------------------------------------------------------

// Builds a signing input: the label's bytes first, then fields without separators.
// Texts and byte strings longer than 2^32 - 1 bytes throw std::length_error.
class SigningInput {
public:
	explicit SigningInput(std::string_view label);

	SigningInput &text(std::string_view value);
	SigningInput &bytes(RelayByteView value);
	SigningInput &unsignedInteger(std::uint64_t value);
	SigningInput &signedInteger(std::int64_t value);
	SigningInput &boolean(bool value);
	// Each element as a text, in order, no count.
	SigningInput &texts(std::span<const std::string> values);

	const RelayBytes &data() const & { return data_; }
	RelayBytes data() && { return std::move(data_); }

private:
	void length(std::size_t n);
	RelayBytes data_;
};

// ---- Signatures ------------------------------------------------------------

// True when `derSignature` is a DER ECDSA signature that verifies over SHA-256
// of `message` under `publicKeyX963` (65-byte uncompressed P-256 key). A key
// that does not decode, a signature that is not DER and one that does not
// verify all give false.
bool verifyP256Signature(RelayByteView publicKeyX963, RelayByteView derSignature, RelayByteView message);

// ---- Strict decoding -------------------------------------------------------

// Step 1: parses the bytes; throws RelayJsonSyntaxError when they are not
// JSON or the top level is a bare string, number, boolean or null.
Json parseDocument(std::string_view data);

// Step 3: whether the object's key set is exactly `keys`.
bool hasExactKeys(const Json &object, std::span<const std::string_view> keys);

// Steps 1 to 3 for a message with the error type `Error`: returns the object.
template <typename Error>
Json parseObjectWithKeys(std::string_view data, std::span<const std::string_view> keys)
{
	Json doc = parseDocument(data);
	if (!doc.is_object() || !hasExactKeys(doc, keys))
		throw Error();
	return doc;
}

// Step 4 readers. Each throws RelayJsonTypeError when the key is missing, the
// value is null, of the wrong JSON type or out of range.
std::int64_t readSigned(const Json &object, std::string_view key);
std::uint64_t readUnsigned(const Json &object, std::string_view key);
bool readBoolean(const Json &object, std::string_view key);
std::string readText(const Json &object, std::string_view key);
// Missing or null gives nullopt.
std::optional<std::string> readOptionalText(const Json &object, std::string_view key);
// Standard padded base64 text.
RelayBytes readBytes(const Json &object, std::string_view key);
std::vector<std::string> readTexts(const Json &object, std::string_view key);

template <typename E>
E readEnum(const Json &object, std::string_view key, const EnumTable<E> &table)
{
	try {
		return json::requireEnum(object, key, table);
	} catch (const RelayJsonTypeError &) {
		throw;
	} catch (const JsonDecodeError &e) {
		throw RelayJsonTypeError(e.what());
	}
}

// Writes a byte string as standard padded base64.
void putBytes(Json &object, std::string_view key, RelayByteView bytes);

} // namespace relay
} // namespace rovuzo
