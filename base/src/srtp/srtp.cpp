// SRTP and SRTCP transforms: key derivation, AES counter mode with
// HMAC-SHA1 and AES-GCM, roll-over counters and replay windows.
#include <base/aes.h>
#include <base/errnum.h>
#include <base/hmac.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/srtp.h>

#include <cstring>

#include <arpa/inet.h>

namespace {

// Protects and unprotects RTP and RTCP packets in place inside an mbuf. srtp_alloc turns the
// master key into session keys for two halves, one for RTP and one for RTCP; the packet calls then
// find or create a record per SSRC that holds the roll-over counter, the SRTCP send index and the
// replay windows. Receiving keeps a fixed order: work out the index, authenticate, check for
// replay, write the clear payload, then commit the stream state. Encrypt and decrypt share stream
// records and cipher contexts, so each packet sets its own IV before ciphering.
struct suite_info {
	const char *name;
	size_t key;  // master key
	size_t salt; // master salt
	size_t tag;
	bool gcm;
};

// A suite number is an index into this table, so the order of the rows decides which algorithms a
// number selects.
const suite_info suites[] = {
	{"AES_CM_128_HMAC_SHA1_32", 16, 14, 4, false},
	{"AES_CM_128_HMAC_SHA1_80", 16, 14, 10, false},
	{"AES_256_CM_HMAC_SHA1_32", 32, 14, 4, false},
	{"AES_256_CM_HMAC_SHA1_80", 32, 14, 10, false},
	{"AEAD_AES_128_GCM", 16, 12, 16, true},
	{"AEAD_AES_256_GCM", 32, 12, 16, true},
};

const suite_info *suite_of(int suite)
{
	if (suite < 0 || suite >= static_cast<int>(sizeof(suites) / sizeof(suites[0])))
		return nullptr;
	return &suites[suite];
}

// Serves both as the HMAC key length and as the size of a full SHA-1 digest.
constexpr size_t kAuthKeyLen = 20;
// These leading bytes stay readable in SRTCP; the sender's SSRC is at offset 4.
constexpr size_t kRtcpHdr = 8;
constexpr uint32_t kRtcpIndexMask = 0x7fffffff;
constexpr uint32_t kEFlag = 0x80000000;

// Window of 64 indices below the highest accepted.
struct replay {
	// Bit n stands for index top - n, so bit 0 is top itself.
	uint64_t mask;
	uint64_t top;
	// Tells an empty window from one whose top is index 0.
	bool set;
};

// Only tests; the window changes in replay_commit. With top 103 and mask binary 1001, index 100 is
// 3 behind and its bit is set, so it is refused, while 101 is still accepted.
bool replay_check(const struct replay *r, uint64_t ix)
{
	if (!r->set || ix > r->top)
		return true;
	const uint64_t behind = r->top - ix;
	// Too old for the window to tell whether it was seen, so it is refused. The test also keeps
	// the shift below under 64.
	if (behind >= 64)
		return false;
	return !(r->mask & (uint64_t{1} << behind));
}

void replay_commit(struct replay *r, uint64_t ix)
{
	if (!r->set) {
		r->set = true;
		r->top = ix;
		r->mask = 1;
		return;
	}
	if (ix > r->top) {
		const uint64_t jump = ix - r->top;
		// Shifting by 64 or more is undefined, and after such a jump no old bit would be left in
		// the window. From top 100 with mask 1, index 103 gives mask binary 1001.
		r->mask = jump >= 64 ? 1 : (r->mask << jump) | 1;
		r->top = ix;
		return;
	}
	r->mask |= uint64_t{1} << (r->top - ix);
}

// State of one SSRC, held in the srtp object's list. RTP and RTCP have separate windows because
// their indices count independently.
struct stream {
	struct le le;
	uint32_t ssrc;
	struct replay rtp;
	struct replay rtcp;
	// Upper 32 bits of the 48-bit RTP index; a packet carries only the lower 16.
	uint32_t roc;
	// Highest sequence number committed under the current roc, and the reference point for
	// estimate_index. Meaningful only when s_l_set is true.
	uint16_t s_l;
	bool s_l_set;
	// Index of the last SRTCP packet sent. Receiving does not use it, since an incoming packet
	// carries its own index.
	uint32_t rtcp_index;
};

// One direction-independent half (RTP or RTCP) of a context.
struct half {
	// Not created for a counter-mode half that was set up without encryption.
	struct aes *aes;
	// Not created for GCM, where the cipher makes the tag itself.
	struct hmac *hmac;
	size_t tag_len;
	uint8_t k_s[14];
	size_t salt_len;
	bool gcm;
	bool encrypt;
};

} // namespace

struct srtp {
	struct half rtp;
	struct half rtcp;
	struct list streams;
};

namespace {

void half_clear(struct half *h)
{
	h->aes = static_cast<struct aes *>(mem_deref(h->aes));
	h->hmac = static_cast<struct hmac *>(mem_deref(h->hmac));
	mem_secclean(h->k_s, sizeof(h->k_s));
}

void srtp_destructor(void *data)
{
	auto *s = static_cast<struct srtp *>(data);
	half_clear(&s->rtp);
	half_clear(&s->rtcp);
	list_flush(&s->streams);
}

// RFC 3711 key derivation (rate 0): AES-CM keystream keyed by the master
// key, IV = master salt with the label in byte 7.
int derive(uint8_t *out, size_t len, const uint8_t *mkey, size_t mkey_len, const uint8_t *msalt, size_t msalt_len,
	uint8_t label)
{
	uint8_t iv[16] = {};
	// The salt is at most 14 bytes, so bytes 14 and 15 stay zero as the block counter.
	std::memcpy(iv, msalt, msalt_len);
	iv[7] ^= label;
	struct aes *aes = nullptr;
	int err = aes_alloc(&aes, AES_MODE_CTR, mkey, mkey_len * 8, iv);
	if (err)
		return err;
	// Encrypting zeros yields the bare keystream, which is the derived key. The array limits len
	// to 32, the longest session key.
	uint8_t zero[32] = {};
	err = aes_encr(aes, out, zero, len);
	mem_deref(aes);
	return err;
}

// Draws three keys from consecutive labels: base_label for the cipher, +1 for the HMAC and +2 for
// the salt. RTP starts at 0 and RTCP at 3, so no label is used twice.
int half_init(struct half *h, const suite_info *si, const uint8_t *mkey, const uint8_t *msalt, uint8_t base_label,
	bool encrypt)
{
	uint8_t k_e[32];
	int err = derive(k_e, si->key, mkey, si->key, msalt, si->salt, base_label);
	if (!err)
		err = derive(h->k_s, si->salt, mkey, si->key, msalt, si->salt, base_label + 2);
	// GCM needs the cipher even when the payload stays in clear, because the cipher also produces
	// the tag.
	if (!err && (encrypt || si->gcm)) {
		uint8_t iv[16] = {};
		err = aes_alloc(&h->aes, si->gcm ? AES_MODE_GCM : AES_MODE_CTR, k_e, si->key * 8, iv);
	}
	if (!err && !si->gcm) {
		uint8_t k_a[kAuthKeyLen];
		err = derive(k_a, sizeof(k_a), mkey, si->key, msalt, si->salt, base_label + 1);
		if (!err)
			err = hmac_create(&h->hmac, HMAC_HASH_SHA1, k_a, sizeof(k_a));
		mem_secclean(k_a, sizeof(k_a));
	}
	// Errors fall through to here instead of returning early, so the temporary key is wiped on
	// failure too.
	mem_secclean(k_e, sizeof(k_e));
	h->tag_len = si->tag;
	h->salt_len = si->salt;
	h->gcm = si->gcm;
	h->encrypt = encrypt;
	return err;
}

struct stream *stream_find(const struct srtp *s, uint32_t ssrc)
{
	for (struct le *le = list_head(&s->streams); le; le = le->next) {
		auto *st = static_cast<struct stream *>(le->data);
		if (st->ssrc == ssrc)
			return st;
	}
	return nullptr;
}

int stream_add(struct srtp *s, const struct stream *tmpl, struct stream **stp)
{
	if (list_count(&s->streams) >= SRTP_MAX_STREAMS)
		return RV_ENOSR;
	auto *st = static_cast<struct stream *>(
		mem_zalloc(sizeof(struct stream), [](void *d) { list_unlink(&static_cast<struct stream *>(d)->le); }));
	if (!st)
		return RV_ENOMEM;
	// Copied field by field so that the template's list element does not end up in the new record.
	st->ssrc = tmpl->ssrc;
	st->rtp = tmpl->rtp;
	st->rtcp = tmpl->rtcp;
	st->roc = tmpl->roc;
	st->s_l = tmpl->s_l;
	st->s_l_set = tmpl->s_l_set;
	st->rtcp_index = tmpl->rtcp_index;
	list_append(&s->streams, &st->le, st);
	*stp = st;
	return 0;
}

// Space for n more bytes after the packet.
int room(struct mbuf *mb, size_t n)
{
	return mb->size >= mb->end + n ? 0 : mbuf_resize(mb, mb->end + n);
}

// Header length of the RTP packet in p[0..len); 0 when malformed.
size_t rtp_hdr_len(const uint8_t *p, size_t len)
{
	if (len < 12 || (p[0] >> 6) != 2)
		return 0;
	// The low four bits count CSRC entries of 4 bytes. A first byte of 0x92 means version 2, an
	// extension and two CSRCs: 12 + 8 = 20, and a one-word extension makes it 20 + 4 + 4 = 28.
	size_t n = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0f)};
	if (len < n)
		return 0;
	if (p[0] & 0x10) {
		// The extension's own 4-byte header must be present before its length field can be read.
		if (len < n + 4)
			return 0;
		const size_t words = size_t{p[n + 2]} << 8 | p[n + 3];
		n += 4 + 4 * words;
		if (len < n)
			return 0;
	}
	return n;
}

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return ntohl(v);
}

void put32(uint8_t *p, uint32_t v)
{
	v = htonl(v);
	std::memcpy(p, &v, 4);
}

// RFC 3711 counter-mode IV: salt XOR SSRC XOR index.
void cm_iv(uint8_t iv[16], const struct half *h, uint32_t ssrc, uint64_t index)
{
	std::memset(iv, 0, 16);
	// The SSRC goes into bytes 4 to 7 and the 48-bit index into bytes 8 to 13. Bytes 14 and 15
	// stay zero for the block counter.
	std::memcpy(iv, h->k_s, 14);
	for (int i = 0; i < 4; i++)
		iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
	for (int i = 0; i < 6; i++)
		iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
}

// RFC 7714 GCM IV: 00 00 | SSRC | ROC or 00 00 | SEQ or index, XOR salt.
void gcm_iv(uint8_t iv[12], const struct half *h, uint32_t ssrc, uint32_t mid, uint16_t low)
{
	// RTCP passes its index split at bit 16: index 0x00012345 gives mid 1 and low 0x2345.
	uint8_t b[12] = {};
	put32(b + 2, ssrc);
	put32(b + 6, mid);
	b[10] = static_cast<uint8_t>(low >> 8);
	b[11] = static_cast<uint8_t>(low);
	for (int i = 0; i < 12; i++)
		iv[i] = b[i] ^ h->k_s[i];
}

// Writes the 20-byte HMAC of data; the tag is its first bytes.
int auth_tag(const struct half *h, const uint8_t *data, size_t len, uint8_t md[kAuthKeyLen])
{
	return hmac_digest(h->hmac, md, kAuthKeyLen, data, len);
}

// RFC 3711 appendix A: the index of a received sequence number.
uint64_t estimate_index(const struct stream *st, uint16_t seq, uint32_t *v)
{
	uint32_t roc = st->roc;
	// A distance of more than half the 16-bit range is read as a wrap. With s_l 65530 and roc 0,
	// sequence 5 gives v 1 and index 65541. With s_l 5 and roc 1, a late 65530 gives v 0 and index
	// 65530.
	if (st->s_l_set) {
		if (st->s_l < 32768) {
			if (static_cast<int32_t>(seq) - st->s_l > 32768 && roc > 0)
				roc -= 1;
		} else if (static_cast<int32_t>(st->s_l) - 32768 > seq) {
			roc += 1;
		}
	}
	*v = roc;
	return (uint64_t{roc} << 16) | seq;
}

// Called once the packet has been processed, so one that fails authentication cannot move the
// counter. A late packet leaves roc and s_l alone and is only recorded in the window.
void commit_rtp(struct stream *st, uint32_t v, uint16_t seq, uint64_t index)
{
	if (!st->s_l_set) {
		st->s_l_set = true;
		st->roc = v;
		st->s_l = seq;
	} else if (v == st->roc + 1) {
		st->roc = v;
		st->s_l = seq;
	} else if (v == st->roc && seq > st->s_l) {
		st->s_l = seq;
	}
	replay_commit(&st->rtp, index);
}

} // namespace

// Checked entry to derive, whose fixed buffers depend on these limits for salt and output length.
int srtp_derive(uint8_t *out, size_t len, const uint8_t *mkey, size_t mkey_len, const uint8_t *msalt, size_t msalt_len,
	uint8_t label)
{
	if (!out || !mkey || !msalt || msalt_len > 14 || len > 32 || (mkey_len != 16 && mkey_len != 32))
		return RV_EINVAL;
	return derive(out, len, mkey, mkey_len, msalt, msalt_len, label);
}

const char *srtp_suite_name(int suite)
{
	const suite_info *si = suite_of(suite);
	return si ? si->name : "?";
}

size_t srtp_suite_keylen(int suite)
{
	const suite_info *si = suite_of(suite);
	return si ? si->key + si->salt : 0;
}

// The key argument is the master key directly followed by the master salt, 30 bytes for the first
// suite. The flag affects only the RTCP half; RTP is set up with encryption regardless.
int srtp_alloc(struct srtp **srtpp, int suite, const uint8_t *key, size_t len, int flags)
{
	if (!srtpp || !key)
		return RV_EINVAL;
	const suite_info *si = suite_of(suite);
	if (!si)
		return RV_ENOTSUP;
	if (len != si->key + si->salt)
		return RV_EINVAL;

	auto *s = static_cast<struct srtp *>(mem_zalloc(sizeof(struct srtp), srtp_destructor));
	if (!s)
		return RV_ENOMEM;
	// Must come before anything that can fail, because the destructor flushes this list.
	list_init(&s->streams);
	int err = half_init(&s->rtp, si, key, key + si->key, 0, true);
	if (!err)
		err = half_init(&s->rtcp, si, key, key + si->key, 3, !(flags & SRTP_UNENCRYPTED_SRTCP));
	if (err) {
		mem_deref(s);
		return err;
	}
	*srtpp = s;
	return 0;
}

int srtp_encrypt(struct srtp *srtp, struct mbuf *mb)
{
	if (!srtp || !mb)
		return RV_EINVAL;
	const size_t start = mb->pos;
	uint8_t *p = mbuf_buf(mb);
	const size_t len = mbuf_get_left(mb);
	const size_t hlen = rtp_hdr_len(p, len);
	if (!hlen)
		return RV_EBADMSG;
	const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
	const uint32_t ssrc = get32(p + 8);

	struct stream *st = stream_find(srtp, ssrc);
	if (!st) {
		struct stream tmpl = {};
		tmpl.ssrc = ssrc;
		int err = stream_add(srtp, &tmpl, &st);
		if (err)
			return err;
	}
	uint32_t v;
	const uint64_t index = estimate_index(st, seq, &v);
	const struct half *h = &srtp->rtp;

	// Room for the tag (and the roll-over counter while authenticating).
	int err = room(mb, 20);
	if (err)
		return err;
	// Fetched again because the resize may have moved the buffer.
	p = mbuf_buf(mb);
	uint8_t *payload = p + hlen;
	const size_t plen = len - hlen;

	if (h->gcm) {
		uint8_t iv[12];
		gcm_iv(iv, h, ssrc, v, seq);
		aes_set_iv(h->aes, iv);
		// A null output marks the header as associated data: authenticated but left readable. It
		// has to precede the payload, and the tag is taken last.
		err = aes_encr(h->aes, nullptr, p, hlen);
		if (!err && plen)
			err = aes_encr(h->aes, payload, payload, plen);
		if (!err)
			err = aes_get_authtag(h->aes, payload + plen, h->tag_len);
		if (err)
			return err;
		mb->end = start + len + h->tag_len;
	} else {
		uint8_t iv[16];
		cm_iv(iv, h, ssrc, index);
		aes_set_iv(h->aes, iv);
		if (plen) {
			err = aes_encr(h->aes, payload, payload, plen);
			if (err)
				return err;
		}
		// The MAC also covers the roll-over counter, which is not sent. It is placed behind the
		// payload for the digest, and the tag then overwrites it.
		put32(payload + plen, v);
		uint8_t md[kAuthKeyLen];
		err = auth_tag(h, p, len + 4, md);
		if (err)
			return err;
		std::memcpy(payload + plen, md, h->tag_len);
		mb->end = start + len + h->tag_len;
	}

	commit_rtp(st, v, seq, index);
	mb->pos = start;
	return 0;
}

int srtp_decrypt(struct srtp *srtp, struct mbuf *mb)
{
	if (!srtp || !mb)
		return RV_EINVAL;
	const size_t start = mb->pos;
	uint8_t *p = mbuf_buf(mb);
	const size_t len = mbuf_get_left(mb);
	const size_t hlen = rtp_hdr_len(p, len);
	if (!hlen)
		return RV_EBADMSG;
	const struct half *h = &srtp->rtp;
	// Keeps the subtraction that yields plen from wrapping around.
	if (len < hlen + h->tag_len)
		return RV_EBADMSG;
	const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
	const uint32_t ssrc = get32(p + 8);

	// A stream record is only created once the packet authenticates.
	struct stream *st = stream_find(srtp, ssrc);
	struct stream fresh = {};
	fresh.ssrc = ssrc;
	// An unknown SSRC is judged against an empty record, so it starts at roc 0 and passes the
	// replay check.
	const struct stream *cur = st ? st : &fresh;
	uint32_t v;
	const uint64_t index = estimate_index(cur, seq, &v);

	const size_t plen = len - hlen - h->tag_len;
	uint8_t *payload = p + hlen;
	uint8_t *tag = payload + plen;
	int err;

	if (h->gcm) {
		uint8_t iv[12];
		gcm_iv(iv, h, ssrc, v, seq);
		aes_set_iv(h->aes, iv);
		err = aes_decr(h->aes, nullptr, p, hlen);
		// Decrypted into a copy: a failed tag must leave the packet as it was.
		uint8_t stackbuf[1500];
		uint8_t *clear = plen <= sizeof(stackbuf) ? stackbuf : static_cast<uint8_t *>(mem_alloc(plen, nullptr));
		if (!clear)
			return RV_ENOMEM;
		if (!err && plen)
			err = aes_decr(h->aes, clear, payload, plen);
		if (!err)
			err = aes_authenticate(h->aes, tag, h->tag_len);
		// A replayed packet stops here, before the copy, so its payload stays encrypted.
		if (!err && !replay_check(&cur->rtp, index))
			err = RV_EALREADY;
		if (!err && plen)
			std::memcpy(payload, clear, plen);
		if (clear != stackbuf)
			mem_deref(clear);
		if (err)
			return err;
	} else {
		uint8_t saved[4];
		uint8_t rx[20];
		std::memcpy(rx, tag, h->tag_len);
		// The counter temporarily replaces the first four tag bytes so that the MAC runs over one
		// contiguous range. The received tag is kept in rx, and the packet is restored before any
		// return.
		std::memcpy(saved, tag, 4);
		put32(tag, v);
		uint8_t md[kAuthKeyLen];
		err = auth_tag(h, p, hlen + plen + 4, md);
		std::memcpy(tag, saved, 4);
		if (err)
			return err;
		if (mem_seccmp(md, rx, h->tag_len))
			return RV_EAUTH;
		if (!replay_check(&cur->rtp, index))
			return RV_EALREADY;
		uint8_t iv[16];
		cm_iv(iv, h, ssrc, index);
		aes_set_iv(h->aes, iv);
		if (plen) {
			err = aes_decr(h->aes, payload, payload, plen);
			if (err)
				return err;
		}
	}

	if (!st) {
		err = stream_add(srtp, &fresh, &st);
		if (err)
			return err;
	}
	commit_rtp(st, v, seq, index);
	mb->end = start + hlen + plen;
	mb->pos = start;
	return 0;
}

int srtcp_encrypt(struct srtp *srtp, struct mbuf *mb)
{
	if (!srtp || !mb)
		return RV_EINVAL;
	const size_t start = mb->pos;
	const size_t len = mbuf_get_left(mb);
	if (len < kRtcpHdr)
		return RV_EBADMSG;
	const struct half *h = &srtp->rtcp;
	const uint32_t ssrc = get32(mbuf_buf(mb) + 4);

	struct stream *st = stream_find(srtp, ssrc);
	if (!st) {
		struct stream tmpl = {};
		tmpl.ssrc = ssrc;
		const int err = stream_add(srtp, &tmpl, &st);
		if (err)
			return err;
	}
	// The first packet of a stream gets index 1, because the stored value starts at zero.
	const uint32_t ix = (st->rtcp_index + 1) & kRtcpIndexMask;

	// Room for the flag and index word plus a full digest.
	int err = room(mb, 4 + 20);
	if (err)
		return err;
	uint8_t *p = mbuf_buf(mb);
	uint8_t *payload = p + kRtcpHdr;
	const size_t plen = len - kRtcpHdr;
	const uint32_t eword = (h->encrypt ? kEFlag : 0) | ix;

	if (h->gcm) {
		uint8_t iv[12];
		gcm_iv(iv, h, ssrc, ix >> 16, static_cast<uint16_t>(ix));
		uint8_t ew[4];
		put32(ew, eword);
		aes_set_iv(h->aes, iv);
		if (h->encrypt) {
			err = aes_encr(h->aes, nullptr, p, kRtcpHdr);
			if (!err)
				err = aes_encr(h->aes, nullptr, ew, 4);
			if (!err && plen)
				err = aes_encr(h->aes, payload, payload, plen);
		} else {
			// Without encryption the whole packet becomes associated data, and the cipher only
			// supplies the tag.
			err = aes_encr(h->aes, nullptr, p, len);
			if (!err)
				err = aes_encr(h->aes, nullptr, ew, 4);
		}
		if (!err)
			err = aes_get_authtag(h->aes, payload + plen, h->tag_len);
		if (err)
			return err;
		put32(payload + plen + h->tag_len, eword);
		mb->end = start + len + h->tag_len + 4;
	} else {
		if (h->encrypt && plen) {
			uint8_t iv[16];
			cm_iv(iv, h, ssrc, ix);
			aes_set_iv(h->aes, iv);
			err = aes_encr(h->aes, payload, payload, plen);
			if (err)
				return err;
		}
		// Here the word goes before the tag, so the MAC covers it in the same range; the GCM
		// layout puts it after the tag.
		put32(payload + plen, eword);
		uint8_t md[kAuthKeyLen];
		err = auth_tag(h, p, len + 4, md);
		if (err)
			return err;
		std::memcpy(payload + plen + 4, md, h->tag_len);
		mb->end = start + len + 4 + h->tag_len;
	}

	// Stored only when the packet is complete, so a failed call leaves the index unchanged.
	st->rtcp_index = ix;
	mb->pos = start;
	return 0;
}

int srtcp_decrypt(struct srtp *srtp, struct mbuf *mb)
{
	if (!srtp || !mb)
		return RV_EINVAL;
	const size_t start = mb->pos;
	const size_t len = mbuf_get_left(mb);
	const struct half *h = &srtp->rtcp;
	if (len <= 7 || len < kRtcpHdr + 4 + h->tag_len)
		return RV_EBADMSG;
	if (h->tag_len > 20)
		return RV_ERANGE;
	uint8_t *p = mbuf_buf(mb);
	const uint32_t ssrc = get32(p + 4);
	uint32_t eword;
	uint8_t *tag;
	size_t plen;
	if (h->gcm) {
		// GCM: the tag precedes the trailing E/index word.
		eword = get32(p + len - 4);
		tag = p + len - 4 - h->tag_len;
		plen = len - kRtcpHdr - 4 - h->tag_len;
	} else {
		// With a 10-byte tag and len 50, the tag starts at 40, the index word at 36, and plen is
		// 28.
		tag = p + len - h->tag_len;
		eword = get32(tag - 4);
		plen = len - kRtcpHdr - 4 - h->tag_len;
	}
	// The packet's own flag, not h->encrypt, decides whether the payload is deciphered.
	const bool encrypted = eword & kEFlag;
	const uint32_t ix = eword & kRtcpIndexMask;

	struct stream *st = stream_find(srtp, ssrc);
	struct stream fresh = {};
	fresh.ssrc = ssrc;
	const struct stream *cur = st ? st : &fresh;
	uint8_t *payload = p + kRtcpHdr;
	int err;

	if (h->gcm) {
		if (!h->aes)
			return RV_ENOTSUP;
		uint8_t iv[12];
		gcm_iv(iv, h, ssrc, ix >> 16, static_cast<uint16_t>(ix));
		uint8_t ew[4];
		put32(ew, eword);
		aes_set_iv(h->aes, iv);
		uint8_t stackbuf[1500];
		uint8_t *clear = nullptr;
		if (encrypted) {
			err = aes_decr(h->aes, nullptr, p, kRtcpHdr);
			if (!err)
				err = aes_decr(h->aes, nullptr, ew, 4);
			// Stays null for an unencrypted packet, whose payload needs no copy.
			clear = plen <= sizeof(stackbuf) ? stackbuf : static_cast<uint8_t *>(mem_alloc(plen, nullptr));
			if (!clear)
				return RV_ENOMEM;
			if (!err && plen)
				err = aes_decr(h->aes, clear, payload, plen);
		} else {
			err = aes_decr(h->aes, nullptr, p, kRtcpHdr + plen);
			if (!err)
				err = aes_decr(h->aes, nullptr, ew, 4);
		}
		if (!err)
			err = aes_authenticate(h->aes, tag, h->tag_len);
		if (!err && !replay_check(&cur->rtcp, ix))
			err = RV_EALREADY;
		if (!err && encrypted && plen)
			std::memcpy(payload, clear, plen);
		if (clear && clear != stackbuf)
			mem_deref(clear);
		if (err)
			return err;
	} else {
		uint8_t md[kAuthKeyLen];
		err = auth_tag(h, p, kRtcpHdr + plen + 4, md);
		if (err)
			return err;
		if (mem_seccmp(md, tag, h->tag_len))
			return RV_EAUTH;
		if (!replay_check(&cur->rtcp, ix))
			return RV_EALREADY;
		if (encrypted && plen) {
			// An encrypted packet reached a half that was set up without a cipher.
			if (!h->aes)
				return RV_ENOTSUP;
			uint8_t iv[16];
			cm_iv(iv, h, ssrc, ix);
			aes_set_iv(h->aes, iv);
			err = aes_decr(h->aes, payload, payload, plen);
			if (err)
				return err;
		}
	}

	if (!st) {
		err = stream_add(srtp, &fresh, &st);
		if (err)
			return err;
	}
	replay_commit(&st->rtcp, ix);
	// Cuts off the tag and the index word, leaving the plain RTCP packet.
	mb->end = start + kRtcpHdr + plen;
	mb->pos = start;
	return 0;
}
