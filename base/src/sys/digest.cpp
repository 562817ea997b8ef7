#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hmac.h>
#include <base/mbuf.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/sha.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdarg>
#include <cstring>

struct hmac {
	int hash;
	uint8_t *key;
	size_t key_len;
};

namespace {

int digest(const EVP_MD *type, const uint8_t *d, size_t n, uint8_t *md)
{
	if ((!d && n) || !md)
		return RV_EINVAL;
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
	if (h->key)
		mem_secclean(h->key, h->key_len);
	mem_deref(h->key);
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
	return mac(EVP_sha1(), k, kl, d ? d : &empty, dl, out, outlen);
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
	std::memcpy(h->key, key, key_len);
	h->key_len = key_len;
	h->hash = hash;

	*hmacp = h;
	return 0;
}

int hmac_digest(struct hmac *hmac, uint8_t *md, size_t md_len, const uint8_t *data, size_t data_len)
{
	if (!hmac || !md || !md_len || !data || !data_len)
		return RV_EINVAL;
	const EVP_MD *type = hmac->hash == HMAC_HASH_SHA256 ? EVP_sha256() : EVP_sha1();
	return mac(type, hmac->key, hmac->key_len, data, data_len, md, md_len);
}
