// AES counter mode and GCM over OpenSSL's cipher interface.
#include <base/aes.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>

// Wraps one OpenSSL cipher context, fixed at allocation to a mode and a key, for encryption and
// decryption in place of two separate objects. Both data calls go through crypt(), which first
// turns a GCM context to the wanted direction; encr remembers the current one. For GCM the order
// is IV, associated data, payload, then the tag is read or checked.
struct aes {
	EVP_CIPHER_CTX *ctx;
	enum aes_mode mode;
	bool encr;
};

namespace {

void aes_destructor(void *data)
{
	auto *st = static_cast<struct aes *>(data);
	EVP_CIPHER_CTX_free(st->ctx);
}

const EVP_CIPHER *cipher_of(enum aes_mode mode, size_t key_bits)
{
	switch (mode) {
	case AES_MODE_CTR:
		// Other sizes give null: 192 bits ends as ENOTSUP in aes_alloc().
		return key_bits == 128 ? EVP_aes_128_ctr() : key_bits == 256 ? EVP_aes_256_ctr() : nullptr;
	case AES_MODE_GCM:
		return key_bits == 128 ? EVP_aes_128_gcm() : key_bits == 256 ? EVP_aes_256_gcm() : nullptr;
	default:
		return nullptr;
	}
}

int fail_proto()
{
	// OpenSSL's error queue belongs to the thread, so entries left here could be blamed on a
	// later, unrelated call.
	ERR_clear_error();
	return RV_EPROTO;
}

// Switches a GCM context to the wanted direction, keeping key and IV. In
// counter mode both directions are one transformation and the key stream
// position must survive, so nothing is re-initialised.
int set_direction(struct aes *st, bool encr)
{
	if (st->encr == encr || st->mode != AES_MODE_GCM)
		return 0;
	if (!EVP_CipherInit_ex(st->ctx, nullptr, nullptr, nullptr, nullptr, encr ? 1 : 0))
		return fail_proto();
	// Recorded only after success, so a failed switch is tried again on the next call.
	st->encr = encr;
	return 0;
}

int crypt(struct aes *st, bool encr, uint8_t *out, const uint8_t *in, size_t len)
{
	// OpenSSL takes the length as int; a larger value would not survive the cast below.
	if (!st || !in || len > INT_MAX)
		return RV_EINVAL;
	// A null out makes GCM take the input as associated data: authenticated, with no output.
	if (!out && st->mode != AES_MODE_GCM)
		return RV_EINVAL;
	int err = set_direction(st, encr);
	if (err)
		return err;
	int outl = 0;
	if (!EVP_CipherUpdate(st->ctx, out, &outl, in, static_cast<int>(len)))
		return fail_proto();
	return 0;
}

} // namespace

int aes_alloc(struct aes **aesp, enum aes_mode mode, const uint8_t *key, size_t key_bits, const uint8_t *iv)
{
	if (!aesp || !key)
		return RV_EINVAL;
	const EVP_CIPHER *cipher = cipher_of(mode, key_bits);
	if (!cipher)
		return RV_ENOTSUP;

	auto *st = static_cast<struct aes *>(mem_zalloc(sizeof(struct aes), aes_destructor));
	if (!st)
		return RV_ENOMEM;
	st->mode = mode;
	// Matches the EVP_EncryptInit_ex() below; a first GCM aes_decr() therefore switches direction.
	st->encr = true;
	st->ctx = EVP_CIPHER_CTX_new();
	if (!st->ctx) {
		ERR_clear_error();
		mem_deref(st);
		return RV_ENOMEM;
	}
	if (!EVP_EncryptInit_ex(st->ctx, cipher, nullptr, key, iv)) {
		mem_deref(st);
		return fail_proto();
	}
	*aesp = st;
	return 0;
}

void aes_set_iv(struct aes *aes, const uint8_t *iv)
{
	if (!aes || !iv)
		return;
	// The null key keeps the key, and -1 keeps the direction, so encr stays true to the context.
	if (!EVP_CipherInit_ex(aes->ctx, nullptr, nullptr, nullptr, iv, -1))
		ERR_clear_error();
}

int aes_encr(struct aes *aes, uint8_t *out, const uint8_t *in, size_t len)
{
	return crypt(aes, true, out, in, len);
}

int aes_decr(struct aes *aes, uint8_t *out, const uint8_t *in, size_t len)
{
	return crypt(aes, false, out, in, len);
}

int aes_get_authtag(struct aes *aes, uint8_t *tag, size_t taglen)
{
	if (!aes || !tag || !taglen || taglen > INT_MAX)
		return RV_EINVAL;
	if (aes->mode != AES_MODE_GCM)
		return RV_ENOTSUP;
	uint8_t rest[EVP_MAX_BLOCK_LENGTH];
	int len = 0;
	// Finishing computes the tag, which can be fetched only afterwards; GCM writes no bytes to
	// rest.
	if (!EVP_EncryptFinal_ex(aes->ctx, rest, &len))
		return fail_proto();
	if (!EVP_CIPHER_CTX_ctrl(aes->ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(taglen), tag))
		return fail_proto();
	return 0;
}

int aes_authenticate(struct aes *aes, const uint8_t *tag, size_t taglen)
{
	if (!aes || !tag || !taglen || taglen > INT_MAX)
		return RV_EINVAL;
	if (aes->mode != AES_MODE_GCM)
		return RV_ENOTSUP;
	// The expected tag must be set before the final step, which does the comparison.
	if (!EVP_CIPHER_CTX_ctrl(aes->ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(taglen), const_cast<uint8_t *>(tag)))
		return fail_proto();
	uint8_t rest[EVP_MAX_BLOCK_LENGTH];
	int len = 0;
	// aes_decr() has already handed out the plaintext, so only a 0 from here vouches for it.
	if (EVP_DecryptFinal_ex(aes->ctx, rest, &len) <= 0) {
		ERR_clear_error();
		return RV_EAUTH;
	}
	return 0;
}
