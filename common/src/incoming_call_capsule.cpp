/*
 * Turns an incoming-call push and the plaintext sealed inside it into checked structs, and writes
 * both back to JSON. Each strict decoder checks the exact key set first, then the JSON types, then
 * the field values. The envelope has to be decoded first, because the capsule's decoder takes it
 * and requires the same expiry. A wrong shape gives invalidFields and a refused value
 * invalidOrExpired, while parse and type errors leave as the JSON reader threw them.
 */
#include <rovuzo/common/incoming_call_capsule.h>

#include "relay_fields.h"

#include <rovuzo/common/pilot_identity.h>

namespace rovuzo {

namespace {

using ValidationError = Stage2IncomingCallEnvelope::ValidationError;
using Encryption = Stage2IncomingCallEnvelope::Encryption;

// The key check, reader and writer of the nested object all work from this one table, so a change
// here alters what is accepted and what is written together.
constexpr std::tuple kEncryptionFields{
	relay::field("suite", &Encryption::suite),
	relay::field("kid", &Encryption::keyID),
	relay::field("enc", &Encryption::encapsulatedKey),
	relay::field("ct", &Encryption::ciphertext),
};
constexpr auto kEncryptionKeys = relay::keysOf(kEncryptionFields);

constexpr std::tuple kCapsuleFields{
	relay::field("v", &Stage2IncomingCallCapsule::schemaVersion),
	relay::field("attempt_id", &Stage2IncomingCallCapsule::attemptID),
	relay::field("call_correlation", &Stage2IncomingCallCapsule::callCorrelation),
	relay::field("account_id", &Stage2IncomingCallCapsule::accountID),
	relay::field("resume_target", &Stage2IncomingCallCapsule::resumeTarget),
	relay::field("iat", &Stage2IncomingCallCapsule::issuedUnix),
	relay::field("exp", &Stage2IncomingCallCapsule::expiresUnix),
	relay::field("binding_generation", &Stage2IncomingCallCapsule::bindingGeneration),
	relay::field("wake_eligibility_generation", &Stage2IncomingCallCapsule::wakeEligibilityGeneration),
	relay::field("endpoint_generation", &Stage2IncomingCallCapsule::endpointGeneration),
};
constexpr auto kCapsuleKeys = relay::keysOf(kCapsuleFields);

[[noreturn]] void invalidFields()
{
	throw ValidationError(ValidationError::Case::invalidFields);
}

// Covers refused values as well as a bad expiry, so a caller cannot tell which check failed.
[[noreturn]] void invalidOrExpired()
{
	throw ValidationError(ValidationError::Case::invalidOrExpired);
}

// Parses and checks the key set; JSON that does not parse keeps the reader's error.
Json parseWithKeys(std::string_view data, std::span<const std::string_view> keys)
{
	Json doc = relay::parseDocument(data);
	// A top-level array gets through parseDocument, so it is refused here.
	if (!doc.is_object() || !relay::hasExactKeys(doc, keys))
		invalidFields();
	return doc;
}

// One value that is not a string fails the whole read, as does a missing key or a null.
std::map<std::string, std::string> readTextMap(const Json &object, std::string_view key)
{
	const Json *value = json::find(object, key);
	if (!value || !value->is_object())
		throw RelayJsonTypeError("\"" + std::string(key) + "\": expected an object of strings");
	std::map<std::string, std::string> out;
	for (const auto &[k, v] : value->items()) {
		if (!v.is_string())
			throw RelayJsonTypeError("\"" + std::string(key) + "\": expected an object of strings");
		out.emplace(k, v.get<std::string>());
	}
	return out;
}

// Comparing with the parsed UUID's own lower-case form refuses any other spelling the parser may
// take. The text later serves as the ledger key, so one call must have one spelling.
bool isCanonicalLowerUuid(std::string_view text)
{
	auto uuid = Uuid::parse(text);
	return uuid && uuid->lowerString() == text;
}

// The 21 characters are the 5 of the prefix and 16 of base64url; 16 characters of 6 bits make 96
// bits, the 12 bytes tested at the end.
bool isCallHandle(std::string_view text)
{
	constexpr std::string_view prefix = "call_";
	if (text.size() != 21 || !text.starts_with(prefix))
		return false;
	auto bytes = relay::decodeCanonicalBase64URL(text.substr(prefix.size()));
	return bytes && bytes->size() == 12;
}

} // namespace

// ---- Envelope --------------------------------------------------------------

Stage2IncomingCallEnvelope::Encryption Stage2IncomingCallEnvelope::Encryption::fromJson(const Json &object)
{
	Encryption e;
	relay::readFields(object, e, kEncryptionFields);
	return e;
}

Json Stage2IncomingCallEnvelope::Encryption::toJson() const
{
	return relay::writeFields(*this, kEncryptionFields);
}

Stage2IncomingCallEnvelope Stage2IncomingCallEnvelope::fromJson(const Json &object)
{
	Stage2IncomingCallEnvelope e;
	e.aps = readTextMap(object, "aps");
	e.schemaVersion = relay::readSigned(object, "v");
	e.event = relay::readText(object, "event");
	e.callUUID = relay::readText(object, "call_uuid");
	e.callHandle = relay::readText(object, "call_handle");
	e.expiresUnix = relay::readSigned(object, "exp");
	const Json *enc = json::find(object, "enc");
	if (!enc || !enc->is_object())
		throw RelayJsonTypeError("\"enc\": expected an object");
	e.encryption = Encryption::fromJson(*enc);
	return e;
}

Json Stage2IncomingCallEnvelope::toJson() const
{
	// Starting from an explicit object keeps an empty map as {}; a null would be refused by
	// readTextMap.
	Json apsObject = Json::object();
	for (const auto &[k, v] : aps)
		apsObject[k] = v;
	return Json{{"aps", std::move(apsObject)}, {"v", schemaVersion}, {"event", event}, {"call_uuid", callUUID},
		{"call_handle", callHandle}, {"exp", expiresUnix}, {"enc", encryption.toJson()}};
}

Stage2IncomingCallEnvelope Stage2IncomingCallEnvelope::decodeStrict(std::string_view data, WallTime now)
{
	Json doc = parseWithKeys(data, kKeys);
	const Json &enc = doc["enc"];
	// The key check above looks at the outer level only, so the nested object needs its own.
	if (!enc.is_object() || !relay::hasExactKeys(enc, kEncryptionKeys))
		invalidFields();
	Stage2IncomingCallEnvelope e = fromJson(doc);

	// envelopeAAD relies on two of these checks: it writes the fixed text {} for aps, and it
	// narrows the version to 32 bits.
	if (!e.aps.empty() || e.schemaVersion != 1 || e.event != kEvent || !isCanonicalLowerUuid(e.callUUID) ||
		!isCallHandle(e.callHandle))
		invalidOrExpired();
	const auto earliest = relay::unixSeconds(now);
	const auto latest = relay::unixSeconds(now, double(kMaximumLifetime));
	// The window excludes the current second and includes the last one. At 1000.9 the earliest
	// bound truncates to 1000, so an expiry of 1000 is refused and 1001 accepted. A clock that
	// does not fit in int64 fails too.
	if (!earliest || !latest || !(*earliest < e.expiresUnix && e.expiresUnix <= *latest))
		invalidOrExpired();
	if (e.encryption.suite != Encryption::kSuite || !relay::isLowerHexDigest(e.encryption.keyID))
		invalidOrExpired();
	// Only the size is tested and the decoded bytes are dropped; the struct keeps the text, which
	// the associated data is built from. Whether the 65 bytes are a curve point is settled on
	// decryption.
	auto encapsulated = relay::decodeCanonicalBase64URL(e.encryption.encapsulatedKey);
	if (!encapsulated || encapsulated->size() != 65)
		invalidOrExpired();
	auto ciphertext = relay::decodeCanonicalBase64URL(e.encryption.ciphertext);
	// The last 16 bytes are the GCM tag, so a longer value holds at least one byte of plaintext.
	if (!ciphertext || ciphertext->size() <= 16)
		invalidOrExpired();
	return e;
}

Uuid Stage2IncomingCallEnvelope::stableCallID() const
{
	// The nil UUID cannot come from an envelope that passed decodeStrict, only from one filled in
	// another way.
	return Uuid::parse(callUUID).value_or(Uuid::nil());
}

WallTime Stage2IncomingCallEnvelope::expiresAt() const
{
	return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(expiresUnix)));
}

// ---- Capsule ---------------------------------------------------------------

Stage2IncomingCallCapsule Stage2IncomingCallCapsule::fromJson(const Json &object)
{
	Stage2IncomingCallCapsule c;
	relay::readFields(object, c, kCapsuleFields);
	return c;
}

Json Stage2IncomingCallCapsule::toJson() const
{
	return relay::writeFields(*this, kCapsuleFields);
}

Stage2IncomingCallCapsule Stage2IncomingCallCapsule::decodeStrict(
	std::string_view plaintext, const Stage2IncomingCallEnvelope &envelope, WallTime now)
{
	Stage2IncomingCallCapsule c = fromJson(parseWithKeys(plaintext, kCapsuleKeys));
	const auto nowSeconds = relay::unixSeconds(now);
	// Allows the issuer's clock to run ahead of this one by kIssueSkew seconds. The expiry gets no
	// such allowance.
	const auto issueLimit = relay::unixSeconds(now, double(kIssueSkew));
	if (!nowSeconds || !issueLimit)
		invalidOrExpired();
	// The order matters: the issue time is known to be positive and below the expiry before the
	// two are subtracted, so the difference cannot overflow. The three generations must be one
	// non-zero number: 7, 7, 7 passes and 7, 7, 6 does not.
	const bool valid = c.schemaVersion == 1 && relay::isCallAttemptIdentifier(c.attemptID) &&
			   relay::isLowerHexDigest(c.callCorrelation) && relay::isCallAttemptIdentifier(c.accountID) &&
			   c.resumeTarget == relay::pilot::edgeSIPRoute && c.issuedUnix >= 1 &&
			   c.expiresUnix == envelope.expiresUnix && c.expiresUnix > c.issuedUnix &&
			   c.expiresUnix - c.issuedUnix <= Stage2IncomingCallEnvelope::kMaximumLifetime &&
			   c.issuedUnix <= *issueLimit && c.expiresUnix > *nowSeconds && c.bindingGeneration != 0 &&
			   c.wakeEligibilityGeneration == c.bindingGeneration &&
			   c.endpointGeneration == c.bindingGeneration;
	if (!valid)
		invalidOrExpired();
	return c;
}

} // namespace rovuzo
