/*
 * Computes MD5, SHA-1, SHA-256 and HMAC digests through OpenSSL. Plain digests share one checked
 * EVP wrapper. HMAC-SHA1 keeps the hash states that follow the padded key, so a repeated key costs
 * only the message: hmac_sha1 finds them in a per-thread cache, while an hmac object carries its
 * own. SHA-256 and long one-off SHA-1 keys take OpenSSL's one-shot HMAC instead.
 */
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hmac.h>
#include <base/mbuf.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/sha.h>

// HMAC-SHA1 runs on the SHA-1 block interface so that a key's inner and
// outer states are computed once and copied per message.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdarg>
#include <cstring>

namespace {

// A key's HMAC-SHA1 states after the padded key block.
struct Sha1Keyed {
	SHA_CTX inner;
	SHA_CTX outer;
};

constexpr size_t kSha1Block = 64;
constexpr size_t kSha1Len = 20;

// Keys over 64 bytes are first hashed to 20; shorter ones are used as they are. Both are
// zero-filled to the block size.
void sha1_keyed_init(Sha1Keyed &kd, const uint8_t *k, size_t kl)
{
	uint8_t k0[kSha1Block] = {};
	if (kl > kSha1Block)
		SHA1(k, kl, k0);
	else if (kl)
		std::memcpy(k0, k, kl);

	uint8_t pad[kSha1Block];
	for (size_t i = 0; i < kSha1Block; ++i)
		pad[i] = k0[i] ^ 0x36;
	SHA1_Init(&kd.inner);
	SHA1_Update(&kd.inner, pad, sizeof(pad));
	for (size_t i = 0; i < kSha1Block; ++i)
		pad[i] = k0[i] ^ 0x5c;
	SHA1_Init(&kd.outer);
	SHA1_Update(&kd.outer, pad, sizeof(pad));
	OPENSSL_cleanse(k0, sizeof(k0));
	OPENSSL_cleanse(pad, sizeof(pad));
}

// Works on a copy of each state, so kd stays usable for the next message. Output is the leading
// part of the digest: outlen 10 gives the first 10 bytes, outlen 32 still writes only 20.
void sha1_keyed_mac(const Sha1Keyed &kd, const uint8_t *d, size_t dl, uint8_t *out, size_t outlen)
{
	uint8_t ih[kSha1Len], full[kSha1Len];
	SHA_CTX c = kd.inner;
	SHA1_Update(&c, d, dl);
	SHA1_Final(ih, &c);
	c = kd.outer;
	SHA1_Update(&c, ih, sizeof(ih));
	SHA1_Final(full, &c);
	std::memcpy(out, full, outlen < kSha1Len ? outlen : kSha1Len);
	OPENSSL_cleanse(ih, sizeof(ih));
	OPENSSL_cleanse(full, sizeof(full));
	OPENSSL_cleanse(&c, sizeof(c));
}

// The states of the last few keys used on this thread (STUN checks every
// message of a session with the same credential). Keys longer than a block
// are not kept.
class Sha1KeyCache {
public:
	~Sha1KeyCache() { OPENSSL_cleanse(slots_, sizeof(slots_)); }

	// Keys must not exceed kSha1Block, the size of a slot's key. The reference holds until the
	// slot is reused, so use it before further lookups.
	const Sha1Keyed &get(const uint8_t *k, size_t kl)
	{
		for (Slot &s : slots_) {
			if (s.used && s.kl == kl && (!kl || std::memcmp(s.key, k, kl) == 0))
				return s.kd;
		}
		Slot &s = slots_[next_];
		// Slots are replaced in turn: a fifth distinct key overwrites the first.
		next_ = (next_ + 1) % kSlots;
		OPENSSL_cleanse(&s, sizeof(s));
		if (kl)
			std::memcpy(s.key, k, kl);
		s.kl = kl;
		sha1_keyed_init(s.kd, k, kl);
		// Set last, once key and states match. It also tells a stored empty key from an unused
		// slot.
		s.used = true;
		return s.kd;
	}

private:
	static constexpr size_t kSlots = 4;
	struct Slot {
		uint8_t key[kSha1Block];
		size_t kl;
		Sha1Keyed kd;
		bool used;
	};
	Slot slots_[kSlots] = {};
	size_t next_ = 0;
};

// One cache per thread, so lookups need no lock.
thread_local Sha1KeyCache t_sha1_keys;

} // namespace

struct hmac {
	int hash;
	uint8_t *key;
	size_t key_len;
	Sha1Keyed sha1; // SHA-1 only
};

namespace {

int digest(const EVP_MD *type, const uint8_t *d, size_t n, uint8_t *md)
{
	if ((!d && n) || !md)
		return RV_EINVAL;
	// Gives OpenSSL a real pointer when the input is null with length 0.
	static const uint8_t empty = 0;
	if (EVP_Digest(d ? d : &empty, n, md, nullptr, type, nullptr) != 1) {
		ERR_clear_error();
		return RV_EPROTO;
	}
	return 0;
}

// HMAC into out, at most outlen bytes of the full digest.
int mac(const EVP_MD *type, const uint8_t *k, size_t kl, const uint8_t *d, size_t dl, uint8_t *out, size_t outlen)
{
	uint8_t full[EVP_MAX_MD_SIZE];
	unsigned int len = 0;

	// HMAC() takes the key length as int, so longer keys are refused before the cast.
	if (kl > INT_MAX || !HMAC(type, k, static_cast<int>(kl), d, dl, full, &len)) {
		ERR_clear_error();
		return RV_EPROTO;
	}
	std::memcpy(out, full, outlen < len ? outlen : len);
	OPENSSL_cleanse(full, sizeof(full));
	return 0;
}

void hmac_destructor(void *data)
{
	auto *h = static_cast<struct hmac *>(data);
	// The key is null when hmac_create failed to allocate it.
	if (h->key)
		mem_secclean(h->key, h->key_len);
	mem_deref(h->key);
	OPENSSL_cleanse(&h->sha1, sizeof(h->sha1));
}

} // namespace

int md5(const uint8_t *d, size_t n, uint8_t *md)
{
	return digest(EVP_md5(), d, n, md);
}

int md5_printf(uint8_t *md, const char *fmt, ...)
{
	if (!md || !fmt)
		return RV_EINVAL;

	struct mbuf mb;
	mbuf_init(&mb);

	va_list ap;
	va_start(ap, fmt);
	int err = mbuf_vprintf(&mb, fmt, ap);
	va_end(ap);

	// An empty result may come with a null buffer, which digest() accepts for length 0.
	if (!err)
		err = md5(mb.buf, mb.end, md);
	mbuf_reset(&mb);
	return err;
}

int sha1(const uint8_t *d, size_t n, uint8_t *md)
{
	return digest(EVP_sha1(), d, n, md);
}

int sha256(const uint8_t *d, size_t n, uint8_t *md)
{
	return digest(EVP_sha256(), d, n, md);
}

int hmac_sha1(const uint8_t *k, size_t kl, const uint8_t *d, size_t dl, uint8_t *out, size_t outlen)
{
	if (!k || (!d && dl) || !out)
		return RV_EINVAL;
	static const uint8_t empty = 0;
	// Longer keys do not fit a cache slot.
	if (kl > kSha1Block)
		return mac(EVP_sha1(), k, kl, d ? d : &empty, dl, out, outlen);
	sha1_keyed_mac(t_sha1_keys.get(k, kl), d ? d : &empty, dl, out, outlen);
	return 0;
}

int hmac_create(struct hmac **hmacp, int hash, const uint8_t *key, size_t key_len)
{
	if (!hmacp || !key || !key_len)
		return RV_EINVAL;
	if (hash != HMAC_HASH_SHA1 && hash != HMAC_HASH_SHA256)
		return RV_ENOTSUP;

	auto *h = static_cast<struct hmac *>(mem_zalloc(sizeof(struct hmac), hmac_destructor));
	if (!h)
		return RV_ENOMEM;

	h->key = static_cast<uint8_t *>(mem_alloc(key_len, nullptr));
	if (!h->key) {
		mem_deref(h);
		return RV_ENOMEM;
	}
	// The key is copied, so the caller's buffer may go. SHA-256 needs this copy for each digest;
	// SHA-1 uses only the states.
	std::memcpy(h->key, key, key_len);
	h->key_len = key_len;
	h->hash = hash;
	if (hash == HMAC_HASH_SHA1)
		sha1_keyed_init(h->sha1, key, key_len);

	*hmacp = h;
	return 0;
}

int hmac_digest(struct hmac *hmac, uint8_t *md, size_t md_len, const uint8_t *data, size_t data_len)
{
	// Unlike hmac_sha1, empty data is refused here.
	if (!hmac || !md || !md_len || !data || !data_len)
		return RV_EINVAL;
	if (hmac->hash == HMAC_HASH_SHA1) {
		sha1_keyed_mac(hmac->sha1, data, data_len, md, md_len);
		return 0;
	}
	return mac(EVP_sha256(), hmac->key, hmac->key_len, data, data_len, md, md_len);
}
