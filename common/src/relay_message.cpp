/*
 * Supplies the building blocks shared by the relay messages: P-256 keys and signatures through
 * OpenSSL, identifier rules, base64 and hex, signing input and strict JSON reading. On the way
 * out, a message is laid out as bytes by SigningInput and signed by P256SigningPrivateKey, which
 * hashes it itself. On the way in, parseDocument and hasExactKeys check the shape of the JSON, the
 * typed readers fetch the members, and verifyP256Signature checks the rebuilt bytes. Readers
 * report failure as RelayJsonTypeError, signing as RelaySigningError, while verification simply
 * returns false.
 */
#include <rovuzo/common/relay_message.h>

#include "openssl_handles.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace rovuzo {

// ---- OpenSSL handles -------------------------------------------------------

namespace {

using namespace openssl;

// OpenSSL's name for the curve P-256.
constexpr const char *kCurveName = "prime256v1";
// One marker byte 0x04 plus 32 bytes each for X and Y: 1 + 32 + 32 = 65.
constexpr std::size_t kX963Size = 65;

// Makes a new group on each call, owned by the returned pointer, which is null if OpenSSL fails.
GroupPtr p256Group()
{
	return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// Builds an EC key from parameters; `selection` is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
PkeyPtr keyFromParams(OSSL_PARAM_BLD *bld, int selection)
{
	// The builder keeps references to pushed numbers and strings until this call copies them.
	// Callers must therefore keep those buffers alive until keyFromParams has been entered and
	// this line has run.
	ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
	if (!params)
		return nullptr;
	PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
	if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
		return nullptr;
	EVP_PKEY *raw = nullptr;
	if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
		return nullptr;
	// EVP_PKEY_fromdata hands over ownership of raw, so PkeyPtr has to take it.
	return PkeyPtr(raw);
}

// A public key from its uncompressed X9.63 form, or null when it is not a point of P-256.
PkeyPtr publicKeyFromX963(RelayByteView key)
{
	if (!relay::hasUncompressedP256Form(key))
		return nullptr;
	GroupPtr group = p256Group();
	// If the group could not be made, point stays null as well, so the test below covers both.
	PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
	BnCtxPtr bnctx(BN_CTX_new());
	if (!point || !bnctx)
		return nullptr;
	// The form check above looks only at length and marker. Here the coordinates are decoded and
	// must give a finite point on the curve.
	if (EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), bnctx.get()) != 1 ||
		EC_POINT_is_on_curve(group.get(), point.get(), bnctx.get()) != 1 ||
		EC_POINT_is_at_infinity(group.get(), point.get()))
		return nullptr;
	ParamBldPtr bld(OSSL_PARAM_BLD_new());
	if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
		OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()) != 1)
		return nullptr;
	return keyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

} // namespace

// ---- Signing key -----------------------------------------------------------

struct P256SigningPrivateKey::Key {
	// Signing keys hold this struct through a shared pointer to const, so the OpenSSL key is freed
	// with the last holder.
	PkeyPtr pkey;
};

P256SigningPrivateKey P256SigningPrivateKey::generate()
{
	PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
	if (!pkey)
		throw RelaySigningError("P-256 key generation failed");
	return P256SigningPrivateKey(std::make_shared<const Key>(Key{std::move(pkey)}));
}

// Takes the private scalar as 32 big-endian bytes. A wrong length, a scalar out of range and an
// OpenSSL failure all give nullopt, so the caller cannot tell them apart.
std::optional<P256SigningPrivateKey> P256SigningPrivateKey::fromRawRepresentation(RelayByteView raw)
{
	if (raw.size() != 32)
		return std::nullopt;
	GroupPtr group = p256Group();
	BnCtxPtr bnctx(BN_CTX_new());
	BnPtr d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
	if (!group || !bnctx || !d)
		return std::nullopt;
	// The order belongs to the group, so it is not freed here and group must outlive its use.
	const BIGNUM *order = EC_GROUP_get0_order(group.get());
	// A valid scalar lies between 1 and order - 1. Zero would give the point at infinity, and
	// larger values would merely repeat smaller ones.
	if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0)
		return std::nullopt;
	PointPtr pub(EC_POINT_new(group.get()));
	std::array<std::uint8_t, kX963Size> pubBytes{};
	// Computes the public point as the scalar times the curve's generator, because the key pair is
	// built from both halves.
	if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
		EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(),
			pubBytes.size(), bnctx.get()) != kX963Size)
		return std::nullopt;
	ParamBldPtr bld(OSSL_PARAM_BLD_new());
	if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
		OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
		OSSL_PARAM_BLD_push_octet_string(
			bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) != 1)
		return std::nullopt;
	PkeyPtr pkey = keyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
	if (!pkey)
		return std::nullopt;
	return P256SigningPrivateKey(std::make_shared<const Key>(Key{std::move(pkey)}));
}

RelayBytes P256SigningPrivateKey::publicKeyX963() const
{
	RelayBytes out(kX963Size);
	std::size_t len = 0;
	// Anything but the 65-byte uncompressed form is refused, since hasUncompressedP256Form demands
	// just that form from public keys in the messages.
	if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) !=
			1 ||
		len != kX963Size || out[0] != 0x04)
		throw RelaySigningError("P-256 public key unavailable");
	return out;
}

// Signs the SHA-256 of message, so callers pass the message itself and not a digest. The result is
// a DER signature, the form verifyP256Signature expects.
RelayBytes P256SigningPrivateKey::signDER(RelayByteView message) const
{
	MdCtxPtr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1)
		throw RelaySigningError("ECDSA signing could not start");
	std::size_t len = 0;
	// With a null buffer this call signs nothing and only puts the largest possible size into len.
	if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
		throw RelaySigningError("ECDSA signing failed");
	RelayBytes sig(len);
	if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
		throw RelaySigningError("ECDSA signing failed");
	// DER signatures vary in length, and the second call has set len to the real one. Without the
	// cut, unused bytes would trail the signature and verifyP256Signature would refuse it.
	sig.resize(len);
	return sig;
}

namespace relay {

// ---- Field rules -----------------------------------------------------------

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 0x7F fail.
bool isAsciiAlnum(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

bool isRelayIdentifier(std::string_view text)
{
	if (text.size() < 8 || text.size() > 128)
		return false;
	for (unsigned char c : text)
		if (!isAsciiAlnum(c) && c != '-' && c != '_')
			return false;
	return true;
}

// Wider than isRelayIdentifier: a single character is enough, and '.' and ':' are allowed too.
// Empty text still fails.
bool isCallAttemptIdentifier(std::string_view text)
{
	if (text.empty() || text.size() > 128)
		return false;
	for (unsigned char c : text)
		if (!isAsciiAlnum(c) && c != '-' && c != '.' && c != ':' && c != '_')
			return false;
	return true;
}

// 64 digits stand for 32 bytes. Uppercase is refused, so a digest can be compared as plain text
// with the output of sha256Hex.
bool isLowerHexDigest(std::string_view text)
{
	if (text.size() != 64)
		return false;
	for (unsigned char c : text)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	return true;
}

bool hasUncompressedP256Form(RelayByteView key)
{
	// The size is tested first, which keeps key[0] from being read on an empty view.
	return key.size() == kX963Size && key[0] == 0x04;
}

bool isP256PublicKey(RelayByteView key)
{
	return publicKeyFromX963(key) != nullptr;
}

// ---- Byte strings ----------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

std::string encodeBase64(RelayByteView bytes)
{
	std::string out;
	// Three bytes become four characters, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
	out.reserve((bytes.size() + 2) / 3 * 4);
	std::size_t i = 0;
	for (; i + 3 <= bytes.size(); i += 3) {
		std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
		out += kBase64Alphabet[(v >> 18) & 63];
		out += kBase64Alphabet[(v >> 12) & 63];
		out += kBase64Alphabet[(v >> 6) & 63];
		out += kBase64Alphabet[v & 63];
	}
	std::size_t rest = bytes.size() - i;
	if (rest == 1) {
		std::uint32_t v = std::uint32_t(bytes[i]) << 16;
		out += kBase64Alphabet[(v >> 18) & 63];
		out += kBase64Alphabet[(v >> 12) & 63];
		out += "==";
	} else if (rest == 2) {
		std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
		out += kBase64Alphabet[(v >> 18) & 63];
		out += kBase64Alphabet[(v >> 12) & 63];
		out += kBase64Alphabet[(v >> 6) & 63];
		out += '=';
	}
	return out;
}

// Takes the standard alphabet with full padding; empty text gives empty bytes. "QUI=" has pad 1:
// the four 6-bit values 16, 20, 8 and 0 form 0x414200, of which the bytes 0x41 and 0x42 are kept.
std::optional<RelayBytes> decodeBase64(std::string_view text)
{
	if (text.size() % 4 != 0)
		return std::nullopt;
	std::size_t pad = 0;
	if (!text.empty() && text.back() == '=')
		pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
	RelayBytes out;
	out.reserve(text.size() / 4 * 3);
	for (std::size_t i = 0; i < text.size(); i += 4) {
		const bool last = i + 4 == text.size();
		std::uint32_t v = 0;
		for (std::size_t j = 0; j < 4; ++j) {
			const unsigned char c = static_cast<unsigned char>(text[i + j]);
			int d = 0;
			// Only the final pad places of the last group count as padding. An '=' anywhere else
			// reaches base64Value and is refused.
			if (last && j >= 4 - pad) {
				d = 0; // padding
			} else {
				d = base64Value(c);
				if (d < 0)
					return std::nullopt;
			}
			v = (v << 6) | std::uint32_t(d);
		}
		out.push_back(std::uint8_t(v >> 16));
		if (!last || pad < 2)
			out.push_back(std::uint8_t(v >> 8));
		if (!last || pad < 1)
			out.push_back(std::uint8_t(v));
	}
	return out;
}

std::string encodeBase64URL(RelayByteView bytes)
{
	std::string s = encodeBase64(bytes);
	while (!s.empty() && s.back() == '=')
		s.pop_back();
	for (char &c : s) {
		if (c == '+')
			c = '-';
		else if (c == '/')
			c = '_';
	}
	return s;
}

// Accepts unpadded base64url in exactly one spelling per byte string. "QQ" and "QR" both decode to
// the byte 0x41, but that byte encodes back to "QQ", so "QR" is refused. Empty text is refused
// too, and '=' is not an allowed character.
std::optional<RelayBytes> decodeCanonicalBase64URL(std::string_view text)
{
	if (text.empty())
		return std::nullopt;
	std::string standard;
	standard.reserve(text.size() + 3);
	for (unsigned char c : text) {
		if (isAsciiAlnum(c))
			standard += char(c);
		else if (c == '-')
			standard += '+';
		else if (c == '_')
			standard += '/';
		else
			return std::nullopt;
	}
	while (standard.size() % 4 != 0)
		standard += '=';
	auto bytes = decodeBase64(standard);
	if (!bytes || encodeBase64URL(*bytes) != text)
		return std::nullopt;
	return bytes;
}

RelayBytes sha256(RelayByteView bytes)
{
	RelayBytes out(SHA256_DIGEST_LENGTH);
	SHA256(bytes.data(), bytes.size(), out.data());
	return out;
}

std::string lowerHex(RelayByteView bytes)
{
	static constexpr char kDigits[] = "0123456789abcdef";
	std::string out;
	out.reserve(bytes.size() * 2);
	for (std::uint8_t b : bytes) {
		out += kDigits[b >> 4];
		out += kDigits[b & 15];
	}
	return out;
}

std::string sha256Hex(RelayByteView bytes)
{
	return lowerHex(sha256(bytes));
}

// ---- Times -----------------------------------------------------------------

std::optional<std::int64_t> unixSeconds(WallTime t, double offsetSeconds)
{
	// The offset is added before the fraction is dropped: 10.6 seconds with an offset of 0.5 give
	// 11.1 and thus 11. Truncation goes towards zero, so -1.5 becomes -1.
	const double seconds = std::chrono::duration<double>(t.time_since_epoch()).count() + offsetSeconds;
	if (!std::isfinite(seconds))
		return std::nullopt;
	const double whole = std::trunc(seconds);
	// int64 covers [-2^63, 2^63).
	const double limit = std::ldexp(1.0, 63);
	// Casting a double outside the int64 range is undefined behaviour, hence the test. The upper
	// bound uses >= because 2^63 itself no longer fits.
	if (whole < -limit || whole >= limit)
		return std::nullopt;
	return static_cast<std::int64_t>(whole);
}

// ---- Signing input ---------------------------------------------------------

SigningInput::SigningInput(std::string_view label)
{
	// The label goes in raw, without the length prefix that later texts get.
	data_.assign(label.begin(), label.end());
}

// Writes four bytes, high byte first: 300 becomes 00 00 01 2C. The prefix keeps neighbouring
// fields apart, so "ab" then "c" differs from "a" then "bc". A refused length throws before
// anything is appended.
void SigningInput::length(std::size_t n)
{
	if (n > std::numeric_limits<std::uint32_t>::max())
		throw std::length_error("field too long for a signing input");
	for (int shift = 24; shift >= 0; shift -= 8)
		data_.push_back(std::uint8_t(n >> shift));
}

SigningInput &SigningInput::text(std::string_view value)
{
	length(value.size());
	data_.insert(data_.end(), value.begin(), value.end());
	return *this;
}

SigningInput &SigningInput::bytes(RelayByteView value)
{
	length(value.size());
	data_.insert(data_.end(), value.begin(), value.end());
	return *this;
}

// Integers take a fixed eight bytes, high byte first, and so need no length prefix.
SigningInput &SigningInput::unsignedInteger(std::uint64_t value)
{
	for (int shift = 56; shift >= 0; shift -= 8)
		data_.push_back(std::uint8_t(value >> shift));
	return *this;
}

SigningInput &SigningInput::signedInteger(std::int64_t value)
{
	// Negative values keep their two's complement bits: -1 becomes eight bytes of FF.
	return unsignedInteger(static_cast<std::uint64_t>(value));
}

SigningInput &SigningInput::boolean(bool value)
{
	data_.push_back(value ? 0x01 : 0x00);
	return *this;
}

// Each entry gets its own length prefix, but no count goes before the list, and an empty list adds
// nothing.
SigningInput &SigningInput::texts(std::span<const std::string> values)
{
	for (const auto &v : values)
		text(v);
	return *this;
}

// ---- Signatures ------------------------------------------------------------

bool verifyP256Signature(RelayByteView publicKeyX963, RelayByteView derSignature, RelayByteView message)
{
	// A key that is malformed or off the curve gives false here, not an exception.
	PkeyPtr key = publicKeyFromX963(publicKeyX963);
	if (!key || derSignature.empty())
		return false;
	// The whole field must be one DER signature value.
	const unsigned char *p = derSignature.data();
	EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSignature.size())));
	// d2i_ECDSA_SIG moves p past what it has read. With one extra byte after a 70-byte signature,
	// p stops at 70 while the end is at 71, and the field is refused.
	if (!parsed || p != derSignature.data() + derSignature.size())
		return false;
	MdCtxPtr ctx(EVP_MD_CTX_new());
	if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
		return false;
	// The result is compared with 1 because OpenSSL may also return negative values for errors,
	// which would count as true in a plain test.
	return EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), message.data(), message.size()) ==
	       1;
}

// ---- Strict decoding -------------------------------------------------------

Json parseDocument(std::string_view data)
{
	// The keys seen so far in each object being parsed: a key that comes
	// twice is refused rather than letting the last value win.
	std::vector<std::set<std::string>> open;
	// Keeps one key set per open object, so only repeats within the same object count:
	// {"a":{"a":1}} passes, while {"a":1,"a":2} throws at the second key. Keys arrive here already
	// unescaped, so two spellings of one key also collide.
	auto refuseDuplicates = [&open](int, Json::parse_event_t event, Json &parsed) {
		switch (event) {
		case Json::parse_event_t::object_start:
			open.emplace_back();
			break;
		case Json::parse_event_t::object_end:
			if (!open.empty())
				open.pop_back();
			break;
		case Json::parse_event_t::key:
			if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
				throw RelayJsonSyntaxError("duplicate key in a JSON object");
			break;
		default:
			break;
		}
		// Returning true tells the parser to keep the value; false would drop it from the
		// document.
		return true;
	};
	Json doc;
	try {
		doc = Json::parse(data.begin(), data.end(), refuseDuplicates);
	} catch (const Json::exception &e) {
		throw RelayJsonSyntaxError(e.what());
	}
	if (!doc.is_object() && !doc.is_array())
		throw RelayJsonSyntaxError("JSON text must hold an object or an array at the top level");
	return doc;
}

// Equal sizes plus every key being expected make the two sets equal. For the expected keys a and
// b, an object with a and c has the right size but fails on c.
bool hasExactKeys(const Json &object, std::span<const std::string_view> keys)
{
	if (!object.is_object())
		return false;
	std::set<std::string_view> expected(keys.begin(), keys.end());
	if (object.size() != expected.size())
		return false;
	for (const auto &item : object.items())
		if (!expected.contains(item.key()))
			return false;
	return true;
}

namespace {

// Runs a reader and turns JsonDecodeError into RelayJsonTypeError, so callers have one type to
// handle. The first handler passes an error that already has that type on unchanged.
template <typename F>
auto typed(F &&read) -> decltype(read())
{
	try {
		return read();
	} catch (const RelayJsonTypeError &) {
		throw;
	} catch (const JsonDecodeError &e) {
		throw RelayJsonTypeError(e.what());
	}
}

} // namespace

std::int64_t readSigned(const Json &object, std::string_view key)
{
	return typed([&] { return json::require<std::int64_t>(object, key); });
}

std::uint64_t readUnsigned(const Json &object, std::string_view key)
{
	return typed([&] { return json::require<std::uint64_t>(object, key); });
}

bool readBoolean(const Json &object, std::string_view key)
{
	return typed([&] { return json::require<bool>(object, key); });
}

std::string readText(const Json &object, std::string_view key)
{
	return typed([&] { return json::require<std::string>(object, key); });
}

std::optional<std::string> readOptionalText(const Json &object, std::string_view key)
{
	return typed([&] { return json::optional<std::string>(object, key); });
}

RelayBytes readBytes(const Json &object, std::string_view key)
{
	std::string text = readText(object, key);
	// Bad base64 is reported as RelayJsonTypeError, just like a member of the wrong JSON type.
	// Empty text is accepted and gives empty bytes; limits on size are left to each message's
	// checks.
	auto bytes = decodeBase64(text);
	if (!bytes)
		throw RelayJsonTypeError("\"" + std::string(key) + "\": not valid base64");
	return std::move(*bytes);
}

std::vector<std::string> readTexts(const Json &object, std::string_view key)
{
	return typed([&] {
		return json::requireArray(object, key,
			[](const Json &v, std::string_view ctx) { return json::value<std::string>(v, ctx); });
	});
}

// The counterpart of readBytes: standard base64 with padding, not the URL form.
void putBytes(Json &object, std::string_view key, RelayByteView bytes)
{
	object[std::string(key)] = encodeBase64(bytes);
}

} // namespace relay
} // namespace rovuzo
