/*
 * Opens the capsule sealed in a push envelope with HPKE in its Auth mode, on P-256, HKDF-SHA256
 * and AES-256-GCM. decrypt() has authDecap turn two Diffie-Hellman results into a shared secret,
 * keyScheduleAuth turn that into a key and nonce, and openAESGCM check and open the ciphertext;
 * the plaintext then goes through the strict capsule decoder. The second Diffie-Hellman result
 * involves the sender's key, which is how the sender is authenticated without a signature. Labels,
 * field order and integer widths must match the sealing side byte for byte, because a difference
 * shows up only as a failed authentication.
 */
#include <rovuzo/common/incoming_call_decryption.h>

#include <rovuzo/common/pilot_identity.h>

#include "openssl_handles.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>

namespace rovuzo {

namespace {

using namespace openssl;

using ValidationError = Stage2IncomingCallEnvelope::ValidationError;
using Kind = Stage2CryptoError::Kind;

constexpr std::size_t kX963Size = 65;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// HPKE's number for Auth mode, the first byte of the key schedule context.
constexpr std::uint8_t kModeAuth = 0x02;
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Secret bytes, wiped when released.
class SecretBytes {
public:
	explicit SecretBytes(RelayBytes bytes) : bytes_(std::move(bytes)) {}
	SecretBytes(const SecretBytes &) = delete;
	SecretBytes &operator=(const SecretBytes &) = delete;
	// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
	// freed.
	~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
	RelayByteView view() const { return bytes_; }
	RelayBytes &bytes() { return bytes_; }

private:
	RelayBytes bytes_;
};

void append(RelayBytes &out, RelayByteView bytes)
{
	out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(RelayBytes &out, std::string_view text)
{
	out.insert(out.end(), text.begin(), text.end());
}

// Gives null on any failure, including a null params object, and leaves the choice of error kind
// to the caller. The selection decides whether OpenSSL takes the parameters as a public key or as
// a key pair.
PkeyPtr keyFromParams(OSSL_PARAM_BLD *bld, int selection)
{
	ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
	PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
	if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
		return nullptr;
	EVP_PKEY *raw = nullptr;
	if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
		return nullptr;
	return PkeyPtr(raw);
}

PkeyPtr publicKey(RelayByteView x963)
{
	// The size is tested first, so the prefix byte is not read from an empty view.
	if (x963.size() != kX963Size || x963[0] != 0x04)
		throw Stage2CryptoError(Kind::invalidPublicKey, "not an uncompressed P-256 public key");
	GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
	PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
	BnCtxPtr bnctx(BN_CTX_new());
	if (!point || !bnctx)
		throw Stage2CryptoError(Kind::internal, "out of memory");
	// A point off the curve would carry the key agreement into a different group, and the point at
	// infinity would give no usable secret, so both are refused before a key object is built.
	if (EC_POINT_oct2point(group.get(), point.get(), x963.data(), x963.size(), bnctx.get()) != 1 ||
		EC_POINT_is_on_curve(group.get(), point.get(), bnctx.get()) != 1 ||
		EC_POINT_is_at_infinity(group.get(), point.get()))
		throw Stage2CryptoError(Kind::invalidPublicKey, "not a point of P-256");
	ParamBldPtr bld(OSSL_PARAM_BLD_new());
	PkeyPtr key;
	if (bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
		OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) == 1)
		key = keyFromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
	if (!key)
		throw Stage2CryptoError(Kind::invalidPublicKey, "P-256 public key refused");
	return key;
}

struct PrivateKey {
	PkeyPtr key;
	RelayBytes publicX963;
};

// Computes the public point from the scalar instead of asking for it, because the key ID check and
// the KEM context both need the 65 bytes that belong to this very scalar.
PrivateKey privateKey(RelayByteView raw)
{
	if (raw.size() != kSecretSize)
		throw Stage2CryptoError(Kind::invalidPrivateKey, "P-256 private key must be 32 bytes");
	GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
	BnCtxPtr bnctx(BN_CTX_new());
	BnPtr d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
	if (!group || !bnctx || !d)
		throw Stage2CryptoError(Kind::internal, "out of memory");
	// Valid scalars run from 1 to the group order minus 1.
	if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
		throw Stage2CryptoError(Kind::invalidPrivateKey, "not a P-256 private key");
	PointPtr pub(EC_POINT_new(group.get()));
	RelayBytes pubBytes(kX963Size);
	if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
		EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(),
			pubBytes.size(), bnctx.get()) != kX963Size)
		throw Stage2CryptoError(Kind::invalidPrivateKey, "P-256 public key could not be derived");
	ParamBldPtr bld(OSSL_PARAM_BLD_new());
	PkeyPtr key;
	if (bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
		OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1 &&
		OSSL_PARAM_BLD_push_octet_string(
			bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) == 1)
		key = keyFromParams(bld.get(), EVP_PKEY_KEYPAIR);
	if (!key)
		throw Stage2CryptoError(Kind::invalidPrivateKey, "P-256 private key refused");
	return {std::move(key), std::move(pubBytes)};
}

// The raw shared secret (x-coordinate) of P-256 Diffie-Hellman.
RelayBytes sharedSecret(EVP_PKEY *own, EVP_PKEY *peer)
{
	PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
	std::size_t len = 0;
	// The first derive call has no buffer and only asks for the length, which for P-256 has to be
	// 32.
	if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
		EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != kSecretSize)
		throw Stage2CryptoError(Kind::keyAgreementFailed, "P-256 key agreement failed");
	RelayBytes out(len);
	if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kSecretSize)
		throw Stage2CryptoError(Kind::keyAgreementFailed, "P-256 key agreement failed");
	return out;
}

RelayBytes hmacSHA256(RelayByteView key, RelayByteView data)
{
	RelayBytes out(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	// The extract steps pass empty salts, and an empty view may hold a null pointer, which OpenSSL
	// can take as no key given. A dummy byte with length 0 avoids that. HMAC pads short keys with
	// zeros, so an empty salt counts the same as 32 zero bytes.
	static const std::uint8_t kEmpty = 0;
	if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
		    data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len))
		throw Stage2CryptoError(Kind::internal, "HMAC-SHA256 failed");
	out.resize(len);
	return out;
}

// Splits the sealed bytes into body and trailing tag, so 100 bytes are 84 of body and 16 of tag.
// The input must be at least kTagSize long or the subtraction wraps; decrypt() tests this before
// the call.
RelayBytes openAESGCM(RelayByteView key, RelayByteView nonce, RelayByteView sealed, RelayByteView aad)
{
	const std::size_t bodySize = sealed.size() - kTagSize;
	CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
	if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
		EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
		EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
		throw Stage2CryptoError(Kind::internal, "AES-GCM could not start");
	int len = 0;
	// A null output pointer tells OpenSSL that these bytes are associated data: authenticated, not
	// decrypted.
	if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
		throw Stage2CryptoError(Kind::internal, "AES-GCM failed");
	RelayBytes plaintext(bodySize + kTagSize);
	int written = 0;
	if (bodySize > 0 && EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, sealed.data(),
				    static_cast<int>(bodySize)) != 1)
		throw Stage2CryptoError(Kind::internal, "AES-GCM failed");
	// Copied because the control call takes a pointer to non-const bytes.
	RelayBytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(bodySize), sealed.end());
	if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
		throw Stage2CryptoError(Kind::internal, "AES-GCM failed");
	int finalLen = 0;
	// The body has been decrypted by now, but the tag is compared only here, so on a mismatch the
	// buffer is wiped and nothing of it is returned.
	if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &finalLen) != 1) {
		OPENSSL_cleanse(plaintext.data(), plaintext.size());
		throw Stage2CryptoError(Kind::authenticationFailed, "AES-GCM authentication failed");
	}
	plaintext.resize(static_cast<std::size_t>(written + finalLen));
	return plaintext;
}

} // namespace

namespace relay::hpke {

RelayBytes kemSuiteID()
{
	return {'K', 'E', 'M', 0x00, 0x10};
}

RelayBytes hpkeSuiteID()
{
	// After the prefix come two-byte big-endian identifiers for the KEM, the KDF and the AEAD, in
	// that order. They have to agree with the algorithms the functions above use.
	return {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x02};
}

// The salt is the HMAC key, and the version, suite and label stand before the input. The same
// input under another label or suite therefore gives an unrelated result.
RelayBytes labeledExtract(RelayByteView suiteID, RelayByteView salt, std::string_view label, RelayByteView ikm)
{
	SecretBytes labeled{{}};
	append(labeled.bytes(), kVersionLabel);
	append(labeled.bytes(), suiteID);
	append(labeled.bytes(), label);
	append(labeled.bytes(), ikm);
	return hmacSHA256(salt, labeled.view());
}

RelayBytes labeledExpand(
	RelayByteView suiteID, RelayByteView prk, std::string_view label, RelayByteView info, std::size_t length)
{
	// The block counter is a single byte, so 255 blocks of 32 bytes, 8160 in all, are the most it
	// can number.
	if (length > 255 * 32)
		throw Stage2CryptoError(Kind::internal, "HKDF-Expand length too large");
	// The length is part of the hashed input as two big-endian bytes (32 is 00 20), so a shorter
	// request does not give a prefix of a longer one.
	RelayBytes labeledInfo{std::uint8_t(length >> 8), std::uint8_t(length)};
	append(labeledInfo, kVersionLabel);
	append(labeledInfo, suiteID);
	append(labeledInfo, label);
	append(labeledInfo, info);

	// HKDF-Expand (RFC 5869): T(i) = HMAC(prk, T(i-1) || info || i).
	RelayBytes out;
	RelayBytes block;
	for (std::uint8_t counter = 1; out.size() < length; ++counter) {
		// Moving the previous block in empties it and gets its bytes wiped at the end of the
		// round. In the first round it is empty, as T(0) must be. A 12-byte nonce needs one round,
		// a 33-byte output two.
		SecretBytes input{std::move(block)};
		append(input.bytes(), labeledInfo);
		input.bytes().push_back(counter);
		block = hmacSHA256(prk, input.view());
		append(out, block);
	}
	OPENSSL_cleanse(block.data(), block.size());
	out.resize(length);
	return out;
}

// Binds the derived keys to one deployment. A zero byte ends the label and the deployment ID; the
// fingerprint comes last and decrypt() has fixed its form at 64 characters, so it needs none.
RelayBytes capsuleInfo(std::string_view deploymentKeyFingerprint)
{
	RelayBytes info;
	append(info, Stage2IncomingCallCrypto::kCapsuleLabel);
	info.push_back(0);
	append(info, relay::pilot::deploymentID);
	info.push_back(0);
	append(info, deploymentKeyFingerprint);
	return info;
}

RelayBytes envelopeAAD(const Stage2IncomingCallEnvelope &envelope)
{
	// The reader admits only an empty "aps", so it is always the text "{}".
	SigningInput aad(Stage2IncomingCallCrypto::kAADLabel);
	aad.text("{}");
	RelayBytes out = std::move(aad).data();
	// Written as four big-endian bytes, so version 1 is 00 00 00 01. The cast loses nothing for an
	// envelope from decodeStrict, which admits only 1.
	const auto version = static_cast<std::uint32_t>(envelope.schemaVersion);
	for (int shift = 24; shift >= 0; shift -= 8)
		out.push_back(std::uint8_t(version >> shift));
	// Putting the outer fields in the associated data ties them to the ciphertext: a changed
	// handle or expiry makes the tag fail. The encapsulated key goes in as its base64url text, not
	// as decoded bytes.
	SigningInput rest("");
	rest.text(envelope.event)
		.text(envelope.callUUID)
		.text(envelope.callHandle)
		.signedInteger(envelope.expiresUnix)
		.text(envelope.encryption.suite)
		.text(envelope.encryption.keyID)
		.text(envelope.encryption.encapsulatedKey);
	append(out, rest.data());
	return out;
}

// Recovers the KEM secret from the recipient's private key and two public keys, the sender's
// ephemeral one in enc and the sender's long-term one. Throws when one of them is not a valid
// P-256 key.
RelayBytes authDecap(RelayByteView enc, RelayByteView recipientPrivateKey, RelayByteView senderAuthPublicKey)
{
	PrivateKey skR = privateKey(recipientPrivateKey);
	PkeyPtr pkE = publicKey(enc);
	SecretBytes dh(sharedSecret(skR.key.get(), pkE.get()));
	PkeyPtr pkS = publicKey(senderAuthPublicKey);
	{
		// The ephemeral result must come first and this one second; the 64 bytes together are the
		// input to the extract step.
		SecretBytes dh2(sharedSecret(skR.key.get(), pkS.get()));
		append(dh.bytes(), dh2.view());
	}
	// Three 65-byte keys in fixed order, 195 bytes, bind the secret to this exact set of parties.
	RelayBytes kemContext(enc.begin(), enc.end());
	append(kemContext, skR.publicX963);
	append(kemContext, senderAuthPublicKey);

	const RelayBytes kemSuite = kemSuiteID();
	SecretBytes eaePrk(labeledExtract(kemSuite, {}, "eae_prk", dh.view()));
	return labeledExpand(kemSuite, eaePrk.view(), "shared_secret", kemContext, kSecretSize);
}

// Auth mode has no pre-shared key, yet the hash of its empty ID still belongs in the context,
// which comes to 1 + 32 + 32 = 65 bytes. The KEM secret serves as the salt of the extract step,
// and each output has its own label.
KeySchedule keyScheduleAuth(RelayByteView suiteID, RelayByteView sharedSecret, RelayByteView info, std::size_t keySize)
{
	const RelayBytes pskIDHash = labeledExtract(suiteID, {}, "psk_id_hash", {});
	const RelayBytes infoHash = labeledExtract(suiteID, {}, "info_hash", info);
	RelayBytes context{kModeAuth};
	append(context, pskIDHash);
	append(context, infoHash);
	SecretBytes secret(labeledExtract(suiteID, sharedSecret, "secret", {}));
	KeySchedule out;
	out.keyScheduleContext = context;
	out.key = labeledExpand(suiteID, secret.view(), "key", context, keySize);
	out.baseNonce = labeledExpand(suiteID, secret.view(), "base_nonce", context, kNonceSize);
	out.exporterSecret = labeledExpand(suiteID, secret.view(), "exp", context, kSecretSize);
	return out;
}

} // namespace relay::hpke

Stage2IncomingCallCapsule Stage2IncomingCallCrypto::decrypt(const Stage2IncomingCallEnvelope &envelope,
	RelayByteView recipientPrivateKey, RelayByteView senderAuthPublicKey, std::string_view deploymentKeyFingerprint,
	WallTime now)
{
	using namespace relay::hpke;

	// Must precede capsuleInfo, which takes the fingerprint without checking it.
	if (!relay::isLowerHexDigest(deploymentKeyFingerprint))
		throw ValidationError(ValidationError::Case::invalidFields);
	auto enc = relay::decodeCanonicalBase64URL(envelope.encryption.encapsulatedKey);
	auto ct = relay::decodeCanonicalBase64URL(envelope.encryption.ciphertext);
	if (!enc || !ct)
		throw ValidationError(ValidationError::Case::invalidFields);

	PrivateKey skR = privateKey(recipientPrivateKey);
	// The key ID is the hash of the recipient's public key, so a push sealed for another key is
	// refused before any key agreement, as a validation error and not as a failed authentication.
	if (relay::sha256Hex(skR.publicX963) != envelope.encryption.keyID)
		throw ValidationError(ValidationError::Case::invalidFields);

	SecretBytes shared(authDecap(*enc, recipientPrivateKey, senderAuthPublicKey));
	KeySchedule schedule =
		keyScheduleAuth(hpkeSuiteID(), shared.view(), capsuleInfo(deploymentKeyFingerprint), kKeySize);
	SecretBytes key(std::move(schedule.key));
	// Taken over only so that it is wiped on the way out.
	SecretBytes exporterSecret(std::move(schedule.exporterSecret));
	// HPKE combines the base nonce with a message number by XOR. A single message is opened here,
	// number 0, so the base nonce is used unchanged.
	const RelayBytes nonce = std::move(schedule.baseNonce);

	// At least 17 bytes, a tag and one byte of body; this also keeps the subtraction in openAESGCM
	// from wrapping.
	if (ct->size() < kTagSize + 1)
		throw ValidationError(ValidationError::Case::invalidFields);
	SecretBytes plaintext(openAESGCM(key.view(), nonce, *ct, envelopeAAD(envelope)));
	const auto &bytes = plaintext.bytes();
	// A valid tag proves origin, not content, so the plaintext still has to pass the strict
	// decoder, which compares its expiry with the envelope's and with the clock.
	return Stage2IncomingCallCapsule::decodeStrict(
		std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), envelope, now);
}

} // namespace rovuzo
