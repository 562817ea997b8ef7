/*
 * Converts signed protocol envelopes between JSON text and typed values and checks them against
 * the rules of schema v1. decodeStrict parses the text, compares the key set, reads the members
 * through fromJson and finishes with validate; fromJson alone checks types, not values. The
 * payload becomes a tree of Stage2JSONValue nodes, each holding one kind of value. toJson and
 * signatureInput share one writer, which leaves out the signature when the bytes to be signed are
 * wanted.
 */
#include <rovuzo/common/relay_envelope.h>

#include <rovuzo/core/support/iso8601.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

namespace rovuzo {

// ---- Payload values --------------------------------------------------------

Stage2JSONValue Stage2JSONValue::boolean(bool v)
{
	// Each factory sets kind_ together with the one member that belongs to it. toJson picks the
	// member by kind_, so the two must change together.
	Stage2JSONValue out;
	out.kind_ = Kind::boolean;
	out.boolean_ = v;
	return out;
}

Stage2JSONValue Stage2JSONValue::integer(std::int64_t v)
{
	Stage2JSONValue out;
	out.kind_ = Kind::integer;
	out.integer_ = v;
	return out;
}

Stage2JSONValue Stage2JSONValue::string(std::string v)
{
	Stage2JSONValue out;
	out.kind_ = Kind::string;
	out.string_ = std::move(v);
	return out;
}

Stage2JSONValue Stage2JSONValue::array(Array v)
{
	Stage2JSONValue out;
	out.kind_ = Kind::array;
	out.array_ = std::move(v);
	return out;
}

Stage2JSONValue Stage2JSONValue::object(Object v)
{
	Stage2JSONValue out;
	out.kind_ = Kind::object;
	out.object_ = std::move(v);
	return out;
}

// Converts depth first, calling itself for array items and object members. A single value that
// cannot be represented, however deep, makes the whole conversion throw RelayJsonTypeError.
Stage2JSONValue Stage2JSONValue::fromJson(const Json &v)
{
	switch (v.type()) {
	case Json::value_t::null:
		return null();
	case Json::value_t::boolean:
		return boolean(v.get<bool>());
	case Json::value_t::number_integer:
	case Json::value_t::number_unsigned:
	case Json::value_t::number_float:
		// All three number types go through one reader that has to yield an int64. Its
		// JsonDecodeError is turned into the error type that the relay readers use.
		try {
			return integer(json::value<std::int64_t>(v, "payload value"));
		} catch (const JsonDecodeError &e) {
			throw RelayJsonTypeError(e.what());
		}
	case Json::value_t::string:
		return string(v.get<std::string>());
	case Json::value_t::array: {
		Array items;
		items.reserve(v.size());
		for (const auto &item : v)
			items.push_back(fromJson(item));
		return array(std::move(items));
	}
	case Json::value_t::object: {
		Object members;
		for (const auto &item : v.items())
			members.emplace(item.key(), fromJson(item.value()));
		return object(std::move(members));
	}
	// Binary and discarded values of the JSON library end up here.
	default:
		throw RelayJsonTypeError("payload value cannot be represented");
	}
}

Json Stage2JSONValue::toJson() const
{
	switch (kind_) {
	case Kind::boolean:
		return boolean_;
	case Kind::integer:
		return integer_;
	case Kind::string:
		return string_;
	case Kind::array: {
		// Starting from an explicit array keeps an empty list as [] in the output; a default Json
		// would come out as null. The object case below does the same for {}.
		Json out = Json::array();
		for (const auto &item : array_)
			out.push_back(item.toJson());
		return out;
	}
	case Kind::object: {
		Json out = Json::object();
		for (const auto &[key, value] : object_)
			out[key] = value.toJson();
		return out;
	}
	case Kind::null:
		break;
	}
	return nullptr;
}

// ---- Rules -----------------------------------------------------------------

namespace relay {

// Accepts 12 to 96 characters: a lowercase letter first, then lowercase letters, digits and single
// underscores. "call_attempt" has exactly 12 and passes; "call__attempt" fails at the second
// underscore, and "call_attempt_" fails at the end because afterUnderscore is still set.
bool isEnvelopeIdentifier(std::string_view text)
{
	if (text.size() < 12 || text.size() > 96)
		return false;
	if (!(text[0] >= 'a' && text[0] <= 'z'))
		return false;
	bool afterUnderscore = false;
	for (std::size_t i = 1; i < text.size(); ++i) {
		const char c = text[i];
		if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
			afterUnderscore = false;
		} else if (c == '_') {
			if (afterUnderscore)
				return false;
			afterUnderscore = true;
		} else {
			return false;
		}
	}
	return !afterUnderscore;
}

bool isCanonicalUtcTimestampForm(std::string_view text)
{
	// 'd' stands for any decimal digit, as a regular expression's \d does.
	static constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
	// p counts places in the pattern while i counts bytes, because a decimal digit outside ASCII
	// takes several bytes but fills one place.
	std::size_t p = 0;
	std::int32_t i = 0;
	const auto length = static_cast<std::int32_t>(text.size());
	const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
	while (i < length) {
		if (p == pattern.size())
			return false;
		UChar32 c = 0;
		// U8_NEXT moves i past one whole code point and yields a negative value for ill-formed
		// UTF-8.
		U8_NEXT(s, i, length, c);
		if (c < 0)
			return false;
		if (pattern[p] == 'd') {
			if (!u_isdigit(c))
				return false;
		} else if (c != static_cast<unsigned char>(pattern[p])) {
			return false;
		}
		++p;
	}
	// Text that stops early fails here: "2024-01-01T00:00:00" without its Z leaves p at 19 of 20.
	return p == pattern.size();
}

} // namespace relay

// ---- Envelope --------------------------------------------------------------

namespace {

using Error = Stage2ProtocolEnvelope::ValidationError;

Stage2JSONValue::Object readPayload(const Json &object)
{
	const Json *v = nullptr;
	try {
		v = json::find(object, "payload");
	} catch (const JsonDecodeError &e) {
		throw RelayJsonTypeError(e.what());
	}
	if (!v)
		throw RelayJsonTypeError("\"payload\": missing");
	if (!v->is_object())
		throw RelayJsonTypeError("\"payload\": expected an object");
	return Stage2JSONValue::fromJson(*v).objectValue();
}

Json envelopeJson(const Stage2ProtocolEnvelope &e, bool withSignature)
{
	Json out = Json::object();
	out["schema_version"] = e.schemaVersion;
	out["kind"] = std::string(kStage2ProtocolKinds.raw(e.kind));
	out["message_id"] = e.messageID;
	out["issued_at"] = e.issuedAt;
	out["expires_at"] = e.expiresAt;
	out["logical_service_generation"] = e.logicalServiceGeneration;
	out["fencing_token"] = e.fencingToken;
	out["replay_id"] = e.replayID;
	// An absent predecessor is written as null instead of being dropped, so the key is part of the
	// output and of the signed bytes either way.
	out["predecessor_id"] = e.predecessorID ? Json(*e.predecessorID) : Json(nullptr);
	out["payload_digest"] = e.payloadDigest;
	out["payload"] = Stage2JSONValue::object(e.payload).toJson();
	// A signature cannot cover itself, so signatureInput asks for the object without it.
	if (withSignature)
		out["signature"] = e.signature;
	return out;
}

} // namespace

Stage2ProtocolEnvelope Stage2ProtocolEnvelope::fromJson(const Json &object)
{
	if (!object.is_object())
		throw RelayJsonTypeError("protocol envelope: expected an object");
	Stage2ProtocolEnvelope e;
	e.schemaVersion = relay::readSigned(object, "schema_version");
	e.kind = relay::readEnum(object, "kind", kStage2ProtocolKinds);
	e.messageID = relay::readText(object, "message_id");
	e.issuedAt = relay::readText(object, "issued_at");
	e.expiresAt = relay::readText(object, "expires_at");
	e.logicalServiceGeneration = relay::readUnsigned(object, "logical_service_generation");
	e.fencingToken = relay::readText(object, "fencing_token");
	e.replayID = relay::readText(object, "replay_id");
	e.predecessorID = relay::readOptionalText(object, "predecessor_id");
	e.payloadDigest = relay::readText(object, "payload_digest");
	e.payload = readPayload(object);
	e.signature = relay::readText(object, "signature");
	return e;
}

Stage2ProtocolEnvelope Stage2ProtocolEnvelope::decodeStrict(std::string_view data)
{
	const Json doc = relay::parseDocument(data);
	if (!doc.is_object())
		throw Error("protocol envelope must be an object");
	// The key set is compared before any member is read, so a missing or extra key is reported as
	// Error and not as a type error from a reader.
	if (!relay::hasExactKeys(doc, kKeys))
		throw Error("protocol envelope fields do not exactly match schema v1");
	Stage2ProtocolEnvelope e = fromJson(doc);
	e.validate();
	return e;
}

Json Stage2ProtocolEnvelope::toJson() const
{
	return envelopeJson(*this, true);
}

void Stage2ProtocolEnvelope::validate() const
{
	if (schemaVersion != 1)
		throw Error("unsupported schema version");
	for (const std::string *id : {&messageID, &fencingToken, &replayID})
		if (!relay::isEnvelopeIdentifier(*id))
			throw Error("invalid opaque identifier");
	if (predecessorID && !relay::isEnvelopeIdentifier(*predecessorID))
		throw Error("invalid opaque identifier");
	if (!relay::isCanonicalUtcTimestampForm(issuedAt) || !relay::isCanonicalUtcTimestampForm(expiresAt))
		throw Error("timestamps must be canonical RFC3339 UTC seconds");
	const auto issued = parseIso8601(issuedAt);
	const auto expires = parseIso8601(expiresAt);
	// The lifetime must be above zero and at most one day. Issued at 2024-01-01T00:00:00Z, an
	// envelope may expire at 2024-01-02T00:00:00Z, exactly 86400 seconds later, but not one second
	// after that. The empty results are tested first because the comparisons dereference both.
	if (!issued || !expires || *expires <= *issued || *expires - *issued > std::chrono::seconds(86400))
		throw Error("invalid expiry interval");
	if (logicalServiceGeneration == 0)
		throw Error("generation must be positive");
	if (!relay::isLowerHexDigest(payloadDigest))
		throw Error("payload digest must be lowercase SHA-256");
	if (signature.empty())
		throw Error("signature must be non-empty");
}

RelayBytes Stage2ProtocolEnvelope::signatureInput() const
{
	// Signer and verifier must arrive at the same bytes, so the output is compact and leaves
	// non-ASCII characters unescaped. The strict handler throws on invalid UTF-8, which leaves
	// here as RelayJsonWriteError. Any change of key, spacing or escaping invalidates existing
	// signatures.
	std::string text;
	try {
		// Object keys come out sorted; nlohmann never escapes "/".
		text = envelopeJson(*this, false).dump(-1, ' ', false, Json::error_handler_t::strict);
	} catch (const Json::exception &e) {
		throw RelayJsonWriteError(e.what());
	}
	return RelayBytes(text.begin(), text.end());
}

} // namespace rovuzo
