// The capsule is sealed here the way the relay seals it (HPKE Auth mode,
// DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-256-GCM), with fresh keys and
// OpenSSL's own HKDF, so the opening side is checked against an independent
// key schedule.
#include <rovuzo/common/incoming_call_decryption.h>

#include <rovuzo/common/pilot_identity.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rovuzo {
namespace {

using VCase = Stage2IncomingCallEnvelope::ValidationError::Case;
using Kind = Stage2CryptoError::Kind;

const WallTime kNow = WallTime(std::chrono::milliseconds(1'000'900));

struct PkeyFree {
	void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key in two forms: the OpenSSL object does the ECDH while sealing, and the raw bytes are what
// decrypt takes.
struct KeyPair {
	Pkey key;
	RelayBytes privateRaw; // 32-byte scalar
	RelayBytes publicX963;
};

KeyPair generateKeyPair()
{
	KeyPair kp;
	kp.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
	EXPECT_TRUE(kp.key);
	// Because d starts as null, OpenSSL allocates the BIGNUM and the caller owns it, so it is
	// freed below.
	BIGNUM *d = nullptr;
	EXPECT_EQ(EVP_PKEY_get_bn_param(kp.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
	kp.privateRaw.resize(32);
	// Padding keeps the scalar at exactly 32 bytes. A plain conversion drops leading zero bytes,
	// so about one key in 256 would come out too short.
	EXPECT_EQ(BN_bn2binpad(d, kp.privateRaw.data(), 32), 32);
	BN_clear_free(d);
	// An uncompressed P-256 point is the byte 0x04 followed by 32 bytes of X and 32 bytes of Y, 65
	// in total.
	kp.publicX963.resize(65);
	std::size_t len = 0;
	EXPECT_EQ(
		EVP_PKEY_get_octet_string_param(kp.key.get(), OSSL_PKEY_PARAM_PUB_KEY, kp.publicX963.data(), 65, &len),
		1);
	EXPECT_EQ(len, 65u);
	return kp;
}

// Plain ECDH: the result is the X coordinate of the shared point, 32 bytes for P-256. No KDF is
// applied here because HPKE runs its own extract step over it.
RelayBytes derive(EVP_PKEY *own, EVP_PKEY *peer)
{
	std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
		EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
	std::size_t len = 32;
	RelayBytes out(32);
	EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
	EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer), 1);
	EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 1);
	return out;
}

// HKDF through OpenSSL's KDF: extract-only (`info` unused) or expand-only.
RelayBytes hkdf(int mode, const RelayBytes &keyOrIkm, const RelayBytes &saltOrInfo, std::size_t length)
{
	std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
	std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
	char digest[] = "SHA256";
	std::uint8_t empty = 0;
	// OSSL_PARAM takes non-const pointers and stores only addresses, so these copies must stay
	// alive until the derive call has finished.
	RelayBytes ikm = keyOrIkm;
	RelayBytes extra = saltOrInfo;
	// Room for the mode, digest, key, one salt or info entry, and the end marker.
	OSSL_PARAM params[5];
	int n = 0;
	params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
	params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
	params[n++] =
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : ikm.data(), ikm.size());
	if (!extra.empty())
		params[n++] = OSSL_PARAM_construct_octet_string(
			mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
			extra.data(), extra.size());
	params[n] = OSSL_PARAM_construct_end();
	RelayBytes out(length);
	EXPECT_EQ(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), 1);
	return out;
}

// The views may point at temporaries built inside the caller's braces, which die once the calling
// expression ends. The bytes are therefore copied and no view may be kept.
RelayBytes cat(std::initializer_list<RelayByteView> parts)
{
	RelayBytes out;
	for (auto p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

RelayBytes bytesOf(std::string_view s)
{
	return RelayBytes(s.begin(), s.end());
}

// HPKE's LabeledExtract. The version, suite id and label go in front of the key material, so the
// same input gives unrelated output in another suite or step. The salt is passed without a label.
RelayBytes extract(const RelayBytes &suite, const RelayBytes &salt, std::string_view label, const RelayBytes &ikm)
{
	return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, cat({bytesOf("HPKE-v1"), suite, bytesOf(label), ikm}), salt, 32);
}

// HPKE's LabeledExpand. The output length leads the info as two big-endian bytes, 00 20 for 32 or
// 00 0c for 12, so a shorter output is not a prefix of a longer one.
RelayBytes expand(const RelayBytes &suite, const RelayBytes &prk, std::string_view label, const RelayBytes &info,
	std::size_t length)
{
	RelayBytes lengthBytes{std::uint8_t(length >> 8), std::uint8_t(length)};
	return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk,
		cat({lengthBytes, bytesOf("HPKE-v1"), suite, bytesOf(label), info}), length);
}

RelayBytes u32(std::uint32_t v)
{
	return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The length prefix keeps field borders unambiguous: "{}" becomes 00 00 00 02 7b 7d. Without it,
// bytes could move between neighbouring fields and leave the AAD unchanged.
RelayBytes textField(std::string_view s)
{
	return cat({u32(std::uint32_t(s.size())), bytesOf(s)});
}

// Eight bytes, highest first: 1030 becomes 00 00 00 00 00 00 04 06.
RelayBytes i64(std::int64_t v)
{
	RelayBytes out;
	for (int shift = 56; shift >= 0; shift -= 8)
		out.push_back(std::uint8_t(static_cast<std::uint64_t>(v) >> shift));
	return out;
}

// What the sealing side may be told differently from the opening side.
struct Seal {
	// The fingerprint, deployment ID and capsule label enter the HPKE info and so change the key
	// and nonce, while the AAD label changes only the authenticated data. Tests fill this struct
	// with designated initialisers, which must follow the declaration order.
	std::string fingerprint = std::string(64, 'f');
	std::string deploymentID = std::string(relay::pilot::deploymentID);
	std::string capsuleLabel = std::string(Stage2IncomingCallCrypto::kCapsuleLabel);
	std::string aadLabel = std::string(Stage2IncomingCallCrypto::kAADLabel);
	std::string plaintext;
};

// The AAD and info are returned beside the envelope so that a test can compare them byte for byte
// with what the opening side builds.
struct Sealed {
	Json envelope;
	RelayBytes aad;
	RelayBytes info;
};

// Builds the envelope without its ct, derives key and nonce from it and the key pairs, encrypts,
// and adds ct last. The ephemeral key is new on each call, so sealing one plaintext twice gives
// different envelopes.
Sealed seal(const KeyPair &recipient, const KeyPair &sender, const Seal &s)
{
	const KeyPair ephemeral = generateKeyPair();
	Sealed out;
	out.envelope = Json{{"aps", Json::object()}, {"v", 1}, {"event", "incoming_call"},
		{"call_uuid", "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6"}, {"call_handle", "call_AAAAAAAAAAAAAAAA"},
		{"exp", 1030},
		{"enc", {{"suite", "P256-HKDFSHA256-AESGCM256"}, {"kid", relay::sha256Hex(recipient.publicX963)},
				{"enc", relay::encodeBase64URL(ephemeral.publicX963)}}}};

	// AuthEncap.
	const RelayBytes dh =
		cat({derive(ephemeral.key.get(), recipient.key.get()), derive(sender.key.get(), recipient.key.get())});
	// HPKE fixes both orders: the ephemeral DH result comes before the sender's, and the context
	// lists ephemeral, recipient, sender. The sender's DH result is what ties the capsule to one
	// sender key.
	const RelayBytes kemContext = cat({ephemeral.publicX963, recipient.publicX963, sender.publicX963});
	const RelayBytes kemSuite = cat({bytesOf("KEM"), RelayBytes{0x00, 0x10}});
	const RelayBytes eaePrk = extract(kemSuite, {}, "eae_prk", dh);
	const RelayBytes shared = expand(kemSuite, eaePrk, "shared_secret", kemContext, 32);

	// Key schedule, mode_auth.
	const RelayBytes suite = cat({bytesOf("HPKE"), RelayBytes{0x00, 0x10, 0x00, 0x01, 0x00, 0x02}});
	// Zero bytes separate the three texts, so the end of the label cannot be read as the start of
	// the deployment ID.
	out.info = cat({bytesOf(s.capsuleLabel), RelayBytes{0}, bytesOf(s.deploymentID), RelayBytes{0},
		bytesOf(s.fingerprint)});
	// The context is 65 bytes: 0x02 for Auth mode, then two 32-byte hashes. Auth mode has no
	// pre-shared key, so its id is hashed as empty.
	const RelayBytes context = cat(
		{RelayBytes{0x02}, extract(suite, {}, "psk_id_hash", {}), extract(suite, {}, "info_hash", out.info)});
	// The shared secret is the salt here, and the key material is the absent pre-shared key.
	const RelayBytes secret = extract(suite, shared, "secret", {});
	const RelayBytes key = expand(suite, secret, "key", context, 32);
	// HPKE XORs the base nonce with the message number. One message is sealed per context, number
	// 0, so the base nonce is used unchanged.
	const RelayBytes nonce = expand(suite, secret, "base_nonce", context, 12);

	// The AAD covers the envelope's fields except ct, which does not exist yet and is protected by
	// the GCM tag. The "{}" is the serialised aps object. Order and widths must match envelopeAAD.
	const Json &e = out.envelope;
	out.aad = cat({bytesOf(s.aadLabel), textField("{}"), u32(1), textField("incoming_call"),
		textField(e["call_uuid"].get<std::string>()), textField(e["call_handle"].get<std::string>()), i64(1030),
		textField("P256-HKDFSHA256-AESGCM256"), textField(e["enc"]["kid"].get<std::string>()),
		textField(e["enc"]["enc"].get<std::string>())});

	std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
	// GCM ciphertext is as long as the plaintext, and the 16-byte tag is appended to it.
	RelayBytes ct(s.plaintext.size() + 16);
	int len = 0, total = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
	// A null output pointer marks this input as AAD, which has to be supplied before the
	// plaintext.
	EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.aad.data(), int(out.aad.size())), 1);
	EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), ct.data(), &len,
			  reinterpret_cast<const unsigned char *>(s.plaintext.data()), int(s.plaintext.size())),
		1);
	total = len;
	// For GCM this writes no bytes but completes the tag, which can only be fetched afterwards.
	EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), ct.data() + total, &len), 1);
	total += len;
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, ct.data() + total), 1);
	out.envelope["enc"]["ct"] = relay::encodeBase64URL(ct);
	return out;
}

// The exp of 1030 equals the one that seal puts in the envelope; a test that changes it here makes
// the two disagree.
Json capsuleJson()
{
	return Json{{"v", 1}, {"attempt_id", "att-1"}, {"call_correlation", std::string(64, 'c')},
		{"account_id", "acct-1"}, {"resume_target", std::string(relay::pilot::edgeSIPRoute)}, {"iat", 1000},
		{"exp", 1030}, {"binding_generation", 7}, {"wake_eligibility_generation", 7},
		{"endpoint_generation", 7}};
}

enum class Failure { none, syntax, invalidFields, invalidOrExpired, privateKey, publicKey, authentication };

// Turns the exception types of decoding and decryption into one comparable value, with none for
// success. Other exceptions pass through and fail the test.
template <typename F>
Failure failureOf(F &&fn)
{
	try {
		fn();
	} catch (const RelayJsonSyntaxError &) {
		return Failure::syntax;
	} catch (const Stage2IncomingCallEnvelope::ValidationError &e) {
		return e.value() == VCase::invalidFields ? Failure::invalidFields : Failure::invalidOrExpired;
	} catch (const Stage2CryptoError &e) {
		switch (e.kind()) {
		case Kind::invalidPrivateKey:
			return Failure::privateKey;
		case Kind::invalidPublicKey:
			return Failure::publicKey;
		case Kind::authenticationFailed:
			return Failure::authentication;
		default:
			// An unexpected kind is recorded as a test failure, so the none returned next cannot
			// pass for success.
			ADD_FAILURE() << e.what();
			return Failure::none;
		}
	}
	return Failure::none;
}

class CapsuleDecryption : public ::testing::Test {
protected:
	KeyPair recipient = generateKeyPair();
	KeyPair sender = generateKeyPair();
	std::string fingerprint = std::string(64, 'f');

	// Decoding runs outside failureOf, so an envelope that decodeStrict refuses throws out of the
	// test. Edited documents must therefore still be valid envelopes.
	Stage2IncomingCallEnvelope read(const Json &doc)
	{
		return Stage2IncomingCallEnvelope::decodeStrict(doc.dump(), kNow);
	}
	// Uses the fixture's keys unless a test passes a replacement, and reports only how decryption
	// ended, not the capsule.
	Failure open(const Stage2IncomingCallEnvelope &envelope, std::optional<RelayBytes> senderKey = std::nullopt,
		std::optional<RelayBytes> recipientKey = std::nullopt)
	{
		return failureOf([&] {
			Stage2IncomingCallCrypto::decrypt(envelope, recipientKey.value_or(recipient.privateRaw),
				senderKey.value_or(sender.publicX963), fingerprint, kNow);
		});
	}
};

TEST_F(CapsuleDecryption, OpensASealedCapsule)
{
	const Sealed sealed = seal(recipient, sender, Seal{.plaintext = capsuleJson().dump()});
	const auto envelope = read(sealed.envelope);
	const auto capsule =
		Stage2IncomingCallCrypto::decrypt(envelope, recipient.privateRaw, sender.publicX963, fingerprint, kNow);
	EXPECT_EQ(capsule, Stage2IncomingCallCapsule::fromJson(capsuleJson()));

	// After the label the fields take 6 + 4 + 17 + 40 + 25 + 8 + 29 + 68 + 91 = 288 bytes, which
	// leaves 35 for the label. The fixed size also catches a layout change made on both sides at
	// once.
	EXPECT_EQ(sealed.aad.size(), 323u);
	EXPECT_EQ(relay::hpke::envelopeAAD(envelope), sealed.aad);
	EXPECT_EQ(sealed.info.size(), 113u);
	EXPECT_EQ(relay::hpke::capsuleInfo(fingerprint), sealed.info);
}

TEST_F(CapsuleDecryption, InputChecksFailBeforeOpening)
{
	const Sealed sealed = seal(recipient, sender, Seal{.plaintext = capsuleJson().dump()});
	const auto envelope = read(sealed.envelope);

	fingerprint = std::string(64, 'F');
	EXPECT_EQ(open(envelope), Failure::invalidFields) << "upper-case fingerprint";
	fingerprint = std::string(63, 'f');
	EXPECT_EQ(open(envelope), Failure::invalidFields) << "63 characters";
	fingerprint = std::string(64, 'f');

	// A valid private key whose public hash is not the envelope's kid is expected to be refused as
	// a field error, not as a failed authentication.
	const KeyPair other = generateKeyPair();
	EXPECT_EQ(open(envelope, std::nullopt, other.privateRaw), Failure::invalidFields) << "kid of another key";

	// These keys do not belong to the kid either, so expecting privateKey pins the order: the key
	// itself is checked before the kid is compared.
	EXPECT_EQ(open(envelope, std::nullopt, RelayBytes(32, 0)), Failure::privateKey);
	EXPECT_EQ(open(envelope, std::nullopt, RelayBytes(31, 1)), Failure::privateKey);
	EXPECT_EQ(open(envelope, std::nullopt, RelayBytes(32, 0xff)), Failure::privateKey) << "above the order";

	// Flipping the lowest bit of Y moves the point off the curve while its length and 0x04 prefix
	// stay right.
	RelayBytes offCurve = sender.publicX963;
	offCurve[64] ^= 1;
	EXPECT_EQ(open(envelope, offCurve), Failure::publicKey);

	// Editing the decoded copy goes around decodeStrict, so this and the next two cases exercise
	// the checks inside decrypt.
	Stage2IncomingCallEnvelope notAPoint = envelope;
	RelayBytes enc(65, 0x11);
	enc[0] = 0x04;
	notAPoint.encryption.encapsulatedKey = relay::encodeBase64URL(enc);
	EXPECT_EQ(open(notAPoint), Failure::publicKey);

	Stage2IncomingCallEnvelope padded = envelope;
	padded.encryption.ciphertext += "=";
	EXPECT_EQ(open(padded), Failure::invalidFields);

	// Sixteen bytes hold a tag and no ciphertext at all.
	Stage2IncomingCallEnvelope shortCiphertext = envelope;
	shortCiphertext.encryption.ciphertext = relay::encodeBase64URL(RelayBytes(16, 1));
	EXPECT_EQ(open(shortCiphertext), Failure::invalidFields);
}

TEST_F(CapsuleDecryption, MismatchedSealingFailsAuthentication)
{
	struct Case {
		const char *name;
		Seal seal;
	};
	const std::string plaintext = capsuleJson().dump();
	// Each row changes one sealing input and leaves the others at their defaults, so a failure
	// points to that input alone.
	const Case cases[] = {
		{"fingerprint", {.fingerprint = std::string(64, 'e'), .plaintext = plaintext}},
		{"deployment", {.deploymentID = "rovuzo-other-euw1", .plaintext = plaintext}},
		{"capsule label", {.capsuleLabel = "rovuzo-stage2-incoming-call-v2", .plaintext = plaintext}},
		{"aad label", {.aadLabel = "rovuzo-stage2-call-push-envelope-v2", .plaintext = plaintext}},
	};
	for (const auto &c : cases) {
		const Sealed sealed = seal(recipient, sender, c.seal);
		EXPECT_EQ(open(read(sealed.envelope)), Failure::authentication) << c.name;
	}
	const Sealed sealed = seal(recipient, sender, Seal{.plaintext = plaintext});
	EXPECT_EQ(open(read(sealed.envelope), generateKeyPair().publicX963), Failure::authentication)
		<< "another sender key";
}

TEST_F(CapsuleDecryption, ChangesAfterSealingFailAuthentication)
{
	const Sealed sealed = seal(recipient, sender, Seal{.plaintext = capsuleJson().dump()});
	// Each edit keeps the envelope well formed, so decoding accepts it and only the tag can reveal
	// the change. An exp of 1031, for example, is still in the future at kNow.
	const std::function<void(Json &)> changes[] = {
		[](Json &j) { j["call_handle"] = "call_BAAAAAAAAAAAAAAA"; },
		[](Json &j) { j["exp"] = 1031; },
		[](Json &j) { j["call_uuid"] = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c7"; },
		[](Json &j) {
			auto ct = *relay::decodeCanonicalBase64URL(j["enc"]["ct"].get<std::string>());
			// The last byte belongs to the tag, while the next edit changes the first ciphertext
			// byte. Both re-encode the result so that it stays canonical base64url.
			ct.back() ^= 0x01;
			j["enc"]["ct"] = relay::encodeBase64URL(ct);
		},
		[](Json &j) {
			auto ct = *relay::decodeCanonicalBase64URL(j["enc"]["ct"].get<std::string>());
			ct.front() ^= 0x80;
			j["enc"]["ct"] = relay::encodeBase64URL(ct);
		},
	};
	int i = 0;
	for (const auto &change : changes) {
		Json doc = sealed.envelope;
		change(doc);
		EXPECT_EQ(open(read(doc)), Failure::authentication) << "change " << i++;
	}
	// The untouched envelope still opens, so the failures above come from the edits.
	EXPECT_EQ(open(read(sealed.envelope)), Failure::none);
}

TEST_F(CapsuleDecryption, SealedPlaintextIsStillReadStrictly)
{
	// The plaintext is sealed correctly here, so authentication succeeds and the refusal comes
	// from reading the capsule. Its 1031 is not yet past but differs from the envelope's 1030.
	Json wrongExpiry = capsuleJson();
	wrongExpiry["exp"] = 1031;
	EXPECT_EQ(open(read(seal(recipient, sender, Seal{.plaintext = wrongExpiry.dump()}).envelope)),
		Failure::invalidOrExpired);
	EXPECT_EQ(open(read(seal(recipient, sender, Seal{.plaintext = "not json at all"}).envelope)), Failure::syntax);
	Json extra = capsuleJson();
	extra["note"] = "x";
	EXPECT_EQ(
		open(read(seal(recipient, sender, Seal{.plaintext = extra.dump()}).envelope)), Failure::invalidFields);
}

} // namespace
} // namespace rovuzo
