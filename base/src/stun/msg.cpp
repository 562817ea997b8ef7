// STUN messages: encoding with MESSAGE-INTEGRITY and FINGERPRINT, decoding,
// accessors and the integrity and fingerprint checks.
#include <base/crc32.h>
#include <base/errnum.h>
#include <base/hmac.h>
#include <base/mem.h>
#include <base/stun.h>

#include <cstring>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#if defined(__x86_64__)
// Builds messages into a caller's buffer and parses them back into a header and a list of
// attributes. The encoder writes the header first and rewrites its length as the closing
// attributes are added, because both checksums cover that length field. A decoded message keeps a
// reference to the buffer and its start offset, and the two check functions go back to those raw
// bytes. The buffer contents must therefore stay unchanged while a message is still to be checked.
#define STUN_ARCH "x86_64"
#elif defined(__aarch64__)
#define STUN_ARCH "arm64"
#elif defined(__i386__)
#define STUN_ARCH "i386"
#else
#define STUN_ARCH "unknown"
#endif

const char *stun_software = "base v1.0.0 (" STUN_ARCH "/Linux)";

struct stun_msg {
	struct stun_hdr hdr;
	struct list attrl;
	struct mbuf *mb;
	// Offset of the header in mb, which need not be 0 when other data comes first.
	size_t start;
};

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kMiAttrSize = STUN_ATTR_HEADER_SIZE + STUN_MI_SIZE;
constexpr size_t kFpAttrSize = STUN_ATTR_HEADER_SIZE + 4;

void msg_destructor(void *data)
{
	auto *msg = static_cast<struct stun_msg *>(data);
	list_flush(&msg->attrl);
	mem_deref(msg->mb);
}

// Rewrites the header at start with the given length, leaving pos alone.
int rewrite_hdr(struct mbuf *mb, size_t start, struct stun_hdr *hdr, size_t len)
{
	// The length field has 16 bits, so a larger value is refused and not cut off.
	if (len > 0xffff)
		return RV_EOVERFLOW;
	hdr->len = static_cast<uint16_t>(len);
	const size_t pos = mb->pos;
	mb->pos = start;
	const int err = stun_hdr_encode(mb, hdr);
	mb->pos = pos;
	return err;
}

void put_len(uint8_t *hdr, uint16_t len)
{
	// Bytes 2 and 3 of the header hold the length, high byte first: 0x0108 is stored as 01 08.
	hdr[2] = static_cast<uint8_t>(len >> 8);
	hdr[3] = static_cast<uint8_t>(len);
}

} // namespace

int stun_msg_vencode(struct mbuf *mb, uint16_t method, uint8_t cls, const uint8_t *tid, const struct stun_errcode *ec,
	const uint8_t *key, size_t keylen, bool fp, uint8_t padding, uint32_t attrc, va_list ap)
{
	if (!mb || !tid)
		return RV_EINVAL;

	struct stun_hdr hdr = {};
	hdr.type = stun_type(method, cls);
	hdr.cookie = STUN_MAGIC_COOKIE;
	std::memcpy(hdr.tid, tid, STUN_TID_SIZE);

	const size_t start = mb->pos;
	// This first header has length 0 and only reserves the space; rewrite_hdr fills in the length
	// once it is known.
	int err = stun_hdr_encode(mb, &hdr);
	if (err)
		return err;

	if (ec)
		err |= stun_attr_encode(mb, STUN_ATTR_ERR_CODE, ec, tid, padding);

	for (uint32_t i = 0; i < attrc; i++) {
		// Attributes come as pairs of type and value pointer. The type is read as int because a
		// uint16_t is promoted when passed through the ellipsis.
		const auto type = static_cast<uint16_t>(va_arg(ap, int));
		const void *v = va_arg(ap, const void *);
		// A null value leaves the attribute out, so callers can pass optional ones, but the pair
		// still counts in attrc.
		if (!v)
			continue;
		err |= stun_attr_encode(mb, type, v, tid, padding);
	}

	size_t len = mb->pos - start - STUN_HEADER_SIZE;
	// The length must already include MESSAGE-INTEGRITY when the digest is made. With 40 bytes of
	// attributes the header says 64, while the digest covers the 60 bytes written so far.
	err |= rewrite_hdr(mb, start, &hdr, len + (key ? kMiAttrSize : 0));
	if (err)
		return err;

	if (key) {
		uint8_t mi[STUN_MI_SIZE];
		err = hmac_sha1(key, keylen, mb->buf + start, mb->pos - start, mi, sizeof(mi));
		if (err)
			return err;
		err = stun_attr_encode(mb, STUN_ATTR_MSG_INTEGRITY, mi, tid, padding);
		if (err)
			return err;
	}

	if (fp) {
		len = mb->pos - start - STUN_HEADER_SIZE;
		// FINGERPRINT follows the same rule and comes last: 64 bytes become 72 in the header
		// before the CRC is taken over the 84 bytes in front of it.
		err = rewrite_hdr(mb, start, &hdr, len + kFpAttrSize);
		if (err)
			return err;
		const uint32_t crc = base_crc32(0, mb->buf + start, mb->pos - start) ^ kFingerprintXor;
		err = stun_attr_encode(mb, STUN_ATTR_FINGERPRINT, &crc, tid, padding);
	}

	return err;
}

int stun_msg_encode(struct mbuf *mb, uint16_t method, uint8_t cls, const uint8_t *tid, const struct stun_errcode *ec,
	const uint8_t *key, size_t keylen, bool fp, uint8_t padding, uint32_t attrc, ...)
{
	va_list ap;
	va_start(ap, attrc);
	const int err = stun_msg_vencode(mb, method, cls, tid, ec, key, keylen, fp, padding, attrc, ap);
	va_end(ap);
	return err;
}

int stun_msg_decode(struct stun_msg **msgpp, struct mbuf *mb, struct stun_unknown_attr *ua)
{
	if (!msgpp || !mb)
		return RV_EINVAL;
	if (ua)
		ua->typec = 0;

	const size_t start = mb->pos;
	struct stun_hdr hdr;
	int err = stun_hdr_decode(mb, &hdr);
	if (err)
		return err;

	auto *msg = static_cast<struct stun_msg *>(mem_zalloc(sizeof(struct stun_msg), msg_destructor));
	if (!msg) {
		mb->pos = start;
		return RV_ENOMEM;
	}
	msg->hdr = hdr;
	msg->mb = static_cast<struct mbuf *>(mem_ref(mb));
	msg->start = start;

	// The loop runs while more than 3 announced bytes remain; a last
	// attribute may reach past them into the buffer (missing padding).
	const size_t attr_end = start + STUN_HEADER_SIZE + hdr.len;
	// With start 0 and a length of 11 the end is 31; after an 8-byte attribute pos is 28, and the
	// 3 bytes left are too few for another header.
	while (mb->pos + 3 < attr_end) {
		struct stun_attr *attr = nullptr;
		err = stun_attr_decode(&attr, mb, hdr.tid, ua);
		if (err)
			break;
		// Decoding can succeed without yielding an attribute; then there is nothing to list.
		if (attr)
			list_append(&msg->attrl, &attr->le, attr);
	}

	// Going back to the start lets the same buffer be decoded again or passed on to another
	// receiver.
	mb->pos = start;
	if (err) {
		mem_deref(msg);
		return err;
	}
	*msgpp = msg;
	return 0;
}

uint16_t stun_msg_class(const struct stun_msg *msg)
{
	return msg ? stun_type_class(msg->hdr.type) : 0;
}

uint16_t stun_msg_method(const struct stun_msg *msg)
{
	return msg ? stun_type_method(msg->hdr.type) : 0;
}

const uint8_t *stun_msg_tid(const struct stun_msg *msg)
{
	return msg ? msg->hdr.tid : nullptr;
}

const struct stun_hdr *stun_msg_hdr(const struct stun_msg *msg)
{
	return msg ? &msg->hdr : nullptr;
}

// Returns the first attribute of the type, so later duplicates are not seen. It belongs to the
// message and must not be used after the message is released.
struct stun_attr *stun_msg_attr(const struct stun_msg *msg, uint16_t type)
{
	if (!msg)
		return nullptr;
	for (struct le *le = msg->attrl.head; le; le = le->next) {
		auto *attr = static_cast<struct stun_attr *>(le->data);
		if (attr->type == type)
			return attr;
	}
	return nullptr;
}

// Stops at the first attribute for which h returns true and returns it; null means that h accepted
// none.
struct stun_attr *stun_msg_attr_apply(const struct stun_msg *msg, stun_attr_h *h, void *arg)
{
	if (!msg || !h)
		return nullptr;
	for (struct le *le = msg->attrl.head; le; le = le->next) {
		auto *attr = static_cast<struct stun_attr *>(le->data);
		if (h(attr, arg))
			return attr;
	}
	return nullptr;
}

int stun_msg_chk_mi(const struct stun_msg *msg, const uint8_t *key, size_t keylen)
{
	if (!msg || !key)
		return RV_EINVAL;
	const struct stun_attr *mi = stun_msg_attr(msg, STUN_ATTR_MSG_INTEGRITY);
	if (!mi)
		return RV_EPROTO;

	// The integrity covers the header and every attribute before
	// MESSAGE-INTEGRITY, with a length that ends at MESSAGE-INTEGRITY.
	const bool has_fp = stun_msg_attr(msg, STUN_ATTR_FINGERPRINT) != nullptr;
	const size_t len = msg->hdr.len;
	// This can wrap for a very short message, but the value is used only after the size check that
	// follows.
	const size_t mi_len = has_fp ? len - kFpAttrSize : len;
	if (len < (has_fp ? kFpAttrSize : 0) + kMiAttrSize)
		return RV_EBADMSG;

	uint8_t *hdr = msg->mb->buf + msg->start;
	if (has_fp)
		put_len(hdr, static_cast<uint16_t>(mi_len));
	uint8_t digest[STUN_MI_SIZE];
	// The digest covers the 20-byte header plus mi_len less the 24 bytes of MESSAGE-INTEGRITY,
	// hence mi_len - 4. A length of 72 with FINGERPRINT gives mi_len 64 and 60 bytes, as in the
	// encoder.
	const int err = hmac_sha1(key, keylen, hdr, mi_len - 4, digest, sizeof(digest));
	// The received length is put back before any return, since the fingerprint check reads the
	// same bytes.
	if (has_fp)
		put_len(hdr, static_cast<uint16_t>(len));
	if (err)
		return err;

	// CRYPTO_memcmp takes the same time wherever the digests differ.
	return CRYPTO_memcmp(digest, mi->v.msg_integrity, STUN_MI_SIZE) ? RV_EBADMSG : 0;
}

int stun_msg_chk_fingerprint(const struct stun_msg *msg)
{
	if (!msg)
		return RV_EINVAL;
	const struct stun_attr *fp = stun_msg_attr(msg, STUN_ATTR_FINGERPRINT);
	if (!fp)
		return RV_EPROTO;
	if (msg->hdr.len < kFpAttrSize)
		return RV_EBADMSG;
	// The CRC covers the 20-byte header plus the length less the 8 bytes of FINGERPRINT, hence +
	// 12; a length of 72 gives 84 bytes.
	const uint32_t crc = base_crc32(0, msg->mb->buf + msg->start, msg->hdr.len + 12) ^ kFingerprintXor;
	return crc == fp->v.fingerprint ? 0 : RV_EBADMSG;
}
