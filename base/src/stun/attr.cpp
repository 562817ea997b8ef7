// STUN header, address and attribute coding.
#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/stun.h>

#include <cstring>

#include <arpa/inet.h>

namespace {

// Converts STUN headers, addresses and attributes between structs and network byte order.
// stun_attr_encode reserves an attribute header, lets encode_value write the value, then goes back
// to fill in type and length and adds the padding. stun_attr_decode does the reverse: it hands
// decode_value a view limited to the value and returns an attribute object whose destructor
// releases what the value owns. The switches over the attribute type in encode_value, known_type
// and decode_value cover the same set, so a new type has to be added to all three, and to
// attr_destructor if it owns memory.
constexpr uint16_t kCookieHigh = STUN_MAGIC_COOKIE >> 16;

// Readers over a value view; every caller checks the length first.
uint16_t get_u16(struct mbuf *mb)
{
	return ntohs(mbuf_read_u16(mb));
}

uint32_t get_u32(struct mbuf *mb)
{
	return ntohl(mbuf_read_u32(mb));
}

uint64_t get_u64(struct mbuf *mb)
{
	// Read in its own statement so that the high half takes the first four bytes.
	const uint64_t hi = get_u32(mb);
	return hi << 32 | get_u32(mb);
}

int put_u16(struct mbuf *mb, uint16_t v)
{
	return mbuf_write_u16(mb, htons(v));
}

int put_u32(struct mbuf *mb, uint32_t v)
{
	return mbuf_write_u32(mb, htonl(v));
}

int put_u64(struct mbuf *mb, uint64_t v)
{
	return put_u32(mb, static_cast<uint32_t>(v >> 32)) | put_u32(mb, static_cast<uint32_t>(v));
}

// The 16 bytes an IPv6 address is XORed with: the cookie, then the tid.
void xor_v6(uint8_t *addr, const uint8_t *tid)
{
	// XOR is its own inverse, so the same function masks an address when encoding and unmasks it
	// when decoding.
	const uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
	for (size_t i = 0; i < 4; i++)
		addr[i] ^= cookie[i];
	for (size_t i = 0; i < STUN_TID_SIZE; i++)
		addr[4 + i] ^= tid[i];
}

int put_str(struct mbuf *mb, const char *str)
{
	const size_t len = std::strlen(str);
	// An attribute's length field has 16 bits. An empty string is valid and writes nothing.
	if (len > 0xffff)
		return RV_EOVERFLOW;
	return len ? mbuf_write_mem(mb, str, len) : 0;
}

// Writes only the value at the current position; the header and padding belong to
// stun_attr_encode. The type decides what v must point to, and nothing checks that the two match.
int encode_value(struct mbuf *mb, uint16_t type, const void *v, const uint8_t *tid)
{
	switch (type) {
	case STUN_ATTR_MAPPED_ADDR:
	case STUN_ATTR_ALT_SERVER:
	case STUN_ATTR_RESP_ORIGIN:
	case STUN_ATTR_OTHER_ADDR:
		return stun_addr_encode(mb, static_cast<const struct sa *>(v), nullptr);

	case STUN_ATTR_XOR_PEER_ADDR:
	case STUN_ATTR_XOR_RELAY_ADDR:
	case STUN_ATTR_XOR_MAPPED_ADDR:
		// Without this check a missing tid would make stun_addr_encode write the address unmasked.
		if (!tid)
			return RV_EINVAL;
		return stun_addr_encode(mb, static_cast<const struct sa *>(v), tid);

	case STUN_ATTR_CHANGE_REQ: {
		const auto *cr = static_cast<const struct stun_change_req *>(v);
		// Asking for both changes gives 0x6.
		return put_u32(mb, (cr->ip ? 0x4u : 0u) | (cr->port ? 0x2u : 0u));
	}

	case STUN_ATTR_USERNAME:
	case STUN_ATTR_REALM:
	case STUN_ATTR_NONCE:
	case STUN_ATTR_SOFTWARE:
		return put_str(mb, static_cast<const char *>(v));

	case STUN_ATTR_MSG_INTEGRITY:
		// The caller supplies the finished digest, which must be STUN_MI_SIZE bytes long.
		return mbuf_write_mem(mb, v, STUN_MI_SIZE);

	case STUN_ATTR_ERR_CODE: {
		const auto *ec = static_cast<const struct stun_errcode *>(v);
		// Two zero bytes, then the hundreds digit and the remainder: code 438 is written as 4 and
		// 38. The error codes are ORed together, so a nonzero result means that some write failed
		// but need not equal a single RV_ code.
		int err = put_u16(mb, 0);
		err |= mbuf_write_u8(mb, static_cast<uint8_t>(ec->code / 100));
		err |= mbuf_write_u8(mb, static_cast<uint8_t>(ec->code % 100));
		if (ec->reason)
			err |= put_str(mb, ec->reason);
		return err;
	}

	case STUN_ATTR_UNKNOWN_ATTR: {
		const auto *ua = static_cast<const struct stun_unknown_attr *>(v);
		int err = 0;
		// Bounded by the array size as well, in case typec claims more entries than typev can
		// hold.
		for (uint32_t i = 0; i < ua->typec && i < STUN_UNKNOWN_MAX; i++)
			err |= put_u16(mb, ua->typev[i]);
		return err;
	}

	case STUN_ATTR_CHANNEL_NUMBER:
	case STUN_ATTR_RESP_PORT:
		return put_u16(mb, *static_cast<const uint16_t *>(v)) | put_u16(mb, 0);

	case STUN_ATTR_LIFETIME:
	case STUN_ATTR_PRIORITY:
	case STUN_ATTR_FINGERPRINT:
		return put_u32(mb, *static_cast<const uint32_t *>(v));

	case STUN_ATTR_DATA: {
		const auto *data = static_cast<const struct mbuf *>(v);
		// With start 32 and a payload at 36 to 136, the header fill leaves pos at 36. Moving it to
		// 136 makes stun_attr_encode compute a length of 100 without copying anything.
		if (data == mb) {
			// The payload was placed behind the attribute header already.
			mb->pos = mb->end;
			return 0;
		}
		const size_t len = mbuf_get_left(data);
		if (len > 0xffff)
			return RV_EOVERFLOW;
		return len ? mbuf_write_mem(mb, mbuf_buf(data), len) : 0;
	}

	case STUN_ATTR_REQ_ADDR_FAMILY:
	case STUN_ATTR_REQ_TRANSPORT:
		return mbuf_write_u8(mb, *static_cast<const uint8_t *>(v)) | mbuf_write_u8(mb, 0) | put_u16(mb, 0);

	case STUN_ATTR_EVEN_PORT:
		return mbuf_write_u8(mb, static_cast<const struct stun_even_port *>(v)->r ? 0x80 : 0);

	// The presence of the attribute is the whole message, so the value is empty. stun_attr_encode
	// still wants a non-null v.
	case STUN_ATTR_DONT_FRAGMENT:
	case STUN_ATTR_USE_CAND:
		return 0;

	case STUN_ATTR_RSV_TOKEN:
	case STUN_ATTR_CONTROLLED:
	case STUN_ATTR_CONTROLLING:
		return put_u64(mb, *static_cast<const uint64_t *>(v));

	default:
		return RV_EINVAL;
	}
}

bool known_type(uint16_t type)
{
	switch (type) {
	case STUN_ATTR_MAPPED_ADDR:
	case STUN_ATTR_CHANGE_REQ:
	case STUN_ATTR_USERNAME:
	case STUN_ATTR_MSG_INTEGRITY:
	case STUN_ATTR_ERR_CODE:
	case STUN_ATTR_UNKNOWN_ATTR:
	case STUN_ATTR_CHANNEL_NUMBER:
	case STUN_ATTR_LIFETIME:
	case STUN_ATTR_XOR_PEER_ADDR:
	case STUN_ATTR_DATA:
	case STUN_ATTR_REALM:
	case STUN_ATTR_NONCE:
	case STUN_ATTR_XOR_RELAY_ADDR:
	case STUN_ATTR_REQ_ADDR_FAMILY:
	case STUN_ATTR_EVEN_PORT:
	case STUN_ATTR_REQ_TRANSPORT:
	case STUN_ATTR_DONT_FRAGMENT:
	case STUN_ATTR_XOR_MAPPED_ADDR:
	case STUN_ATTR_RSV_TOKEN:
	case STUN_ATTR_PRIORITY:
	case STUN_ATTR_USE_CAND:
	case STUN_ATTR_RESP_PORT:
	case STUN_ATTR_SOFTWARE:
	case STUN_ATTR_ALT_SERVER:
	case STUN_ATTR_FINGERPRINT:
	case STUN_ATTR_CONTROLLED:
	case STUN_ATTR_CONTROLLING:
	case STUN_ATTR_RESP_ORIGIN:
	case STUN_ATTR_OTHER_ADDR:
		return true;
	default:
		return false;
	}
}

// Also runs on an attribute whose decoding failed, so the type has to be set before decode_value
// is called.
void attr_destructor(void *data)
{
	auto *a = static_cast<struct stun_attr *>(data);
	list_unlink(&a->le);
	switch (a->type) {
	case STUN_ATTR_USERNAME:
	case STUN_ATTR_REALM:
	case STUN_ATTR_NONCE:
	case STUN_ATTR_SOFTWARE:
		mem_deref(a->v.str);
		break;
	case STUN_ATTR_ERR_CODE:
		mem_deref(a->v.err_code.reason);
		break;
	case STUN_ATTR_DATA:
		mem_deref(a->v.data.buf);
		break;
	default:
		break;
	}
}

// Leaves xor_coded untouched for other types, so the caller has to initialise it.
bool is_addr_type(uint16_t type, bool *xor_coded)
{
	switch (type) {
	case STUN_ATTR_MAPPED_ADDR:
	case STUN_ATTR_ALT_SERVER:
	case STUN_ATTR_RESP_ORIGIN:
	case STUN_ATTR_OTHER_ADDR:
		*xor_coded = false;
		return true;
	case STUN_ATTR_XOR_PEER_ADDR:
	case STUN_ATTR_XOR_RELAY_ADDR:
	case STUN_ATTR_XOR_MAPPED_ADDR:
		*xor_coded = true;
		return true;
	default:
		return false;
	}
}

// Decodes the value of a known type from the view v (exactly the value
// bytes). ENOENT for a type the decoder does not know.
int decode_value(struct stun_attr *a, struct mbuf *v, struct mbuf *msgbuf, const uint8_t *tid)
{
	const size_t len = mbuf_get_left(v);
	bool xor_coded = false;

	if (is_addr_type(a->type, &xor_coded))
		return stun_addr_decode(v, &a->v.sa, xor_coded ? tid : nullptr);

	switch (a->type) {
	case STUN_ATTR_CHANGE_REQ: {
		if (len != 4)
			return RV_EBADMSG;
		const uint32_t flags = get_u32(v);
		a->v.change_req.ip = (flags & 0x4) != 0;
		a->v.change_req.port = (flags & 0x2) != 0;
		return 0;
	}

	case STUN_ATTR_USERNAME:
	case STUN_ATTR_REALM:
	case STUN_ATTR_NONCE:
	case STUN_ATTR_SOFTWARE:
		// The wire string carries no terminator, so its length comes from the attribute.
		return mbuf_strdup(v, &a->v.str, len);

	case STUN_ATTR_MSG_INTEGRITY:
		if (len != STUN_MI_SIZE)
			return RV_EBADMSG;
		return mbuf_read_mem(v, a->v.msg_integrity, STUN_MI_SIZE);

	case STUN_ATTR_ERR_CODE: {
		if (len < 4)
			return RV_EBADMSG;
		// Skips the reserved bytes. Only three bits of the class byte count, so 4 and 38 become
		// 438; the rest of the value is the reason, which may be empty.
		mbuf_advance(v, 2);
		const uint8_t cls = mbuf_read_u8(v) & 0x07;
		const uint8_t num = mbuf_read_u8(v);
		a->v.err_code.code = static_cast<uint16_t>(cls * 100 + num);
		return mbuf_strdup(v, &a->v.err_code.reason, len - 4);
	}

	case STUN_ATTR_UNKNOWN_ATTR: {
		struct stun_unknown_attr *ua = &a->v.unknown_attr;
		// Entries beyond STUN_UNKNOWN_MAX are read but dropped, and an odd trailing byte is
		// ignored.
		while (mbuf_get_left(v) >= 2) {
			const uint16_t type = get_u16(v);
			if (ua->typec < STUN_UNKNOWN_MAX)
				ua->typev[ua->typec++] = type;
		}
		return 0;
	}

	case STUN_ATTR_CHANNEL_NUMBER:
	case STUN_ATTR_RESP_PORT:
		if (len < 2)
			return RV_EBADMSG;
		if (a->type == STUN_ATTR_CHANNEL_NUMBER)
			a->v.channel_number = get_u16(v);
		else
			a->v.resp_port = get_u16(v);
		return 0;

	case STUN_ATTR_LIFETIME:
	case STUN_ATTR_PRIORITY:
	case STUN_ATTR_FINGERPRINT: {
		if (len != 4)
			return RV_EBADMSG;
		const uint32_t val = get_u32(v);
		if (a->type == STUN_ATTR_LIFETIME)
			a->v.lifetime = val;
		else if (a->type == STUN_ATTR_PRIORITY)
			a->v.priority = val;
		else
			a->v.fingerprint = val;
		return 0;
	}

	case STUN_ATTR_DATA:
		// No copy is made: the attribute takes a reference on the message's buffer and marks the
		// payload by pos and end. The buffer thus outlives the message's mbuf, and later writes to
		// it show through here.
		a->v.data.buf = static_cast<uint8_t *>(mem_ref(msgbuf->buf));
		a->v.data.size = msgbuf->size;
		a->v.data.pos = v->pos;
		a->v.data.end = v->end;
		return 0;

	case STUN_ATTR_REQ_ADDR_FAMILY:
	case STUN_ATTR_REQ_TRANSPORT:
	case STUN_ATTR_EVEN_PORT: {
		if (len < 1)
			return RV_EBADMSG;
		const uint8_t b = mbuf_read_u8(v);
		if (a->type == STUN_ATTR_REQ_ADDR_FAMILY)
			a->v.req_addr_family = b;
		else if (a->type == STUN_ATTR_REQ_TRANSPORT)
			a->v.req_transport = b;
		else
			a->v.even_port.r = (b & 0x80) != 0;
		return 0;
	}

	// Flag attributes carry no value, so any content makes them malformed.
	case STUN_ATTR_DONT_FRAGMENT:
	case STUN_ATTR_USE_CAND:
		return len == 0 ? 0 : RV_EBADMSG;

	case STUN_ATTR_RSV_TOKEN:
	case STUN_ATTR_CONTROLLED:
	case STUN_ATTR_CONTROLLING:
		if (len != 8)
			return RV_EBADMSG;
		if (a->type == STUN_ATTR_RSV_TOKEN)
			a->v.rsv_token = get_u64(v);
		else
			a->v.tiebreaker = get_u64(v);
		return 0;

	default:
		return RV_ENOENT;
	}
}

} // namespace

// The class bits sit inside the method: class bit 0 goes to bit 4 and class bit 1 to bit 8. Method
// bits 4 to 6 therefore move up by one and bits 7 to 11 by two. Method 1 with class 3 gives
// 0x0111.
uint16_t stun_type(uint16_t method, uint16_t cls)
{
	return static_cast<uint16_t>(((method & 0x0f80) << 2) | ((method & 0x0070) << 1) | (method & 0x000f) |
				     ((cls & 0x2) << 7) | ((cls & 0x1) << 4));
}

// Closes the gaps left by the class bits: 0x0111 gives method 1.
uint16_t stun_type_method(uint16_t type)
{
	return static_cast<uint16_t>(((type >> 2) & 0x0f80) | ((type >> 1) & 0x0070) | (type & 0x000f));
}

// Gathers bits 8 and 4: 0x0111 gives 2 | 1 = 3.
uint16_t stun_type_class(uint16_t type)
{
	return static_cast<uint16_t>(((type >> 7) & 0x2) | ((type >> 4) & 0x1));
}

int stun_hdr_encode(struct mbuf *mb, const struct stun_hdr *hdr)
{
	if (!mb || !hdr)
		return RV_EINVAL;
	// The top two bits of a STUN message are zero, and stun_hdr_decode rejects a header where they
	// are not.
	int err = put_u16(mb, hdr->type & 0x3fff);
	err |= put_u16(mb, hdr->len);
	err |= put_u32(mb, hdr->cookie);
	err |= mbuf_write_mem(mb, hdr->tid, STUN_TID_SIZE);
	return err;
}

// On success pos is behind the header. On failure it is back at the start, but hdr may already be
// partly filled. The cookie is returned without being compared, so that check is left to the
// caller.
int stun_hdr_decode(struct mbuf *mb, struct stun_hdr *hdr)
{
	if (!mb || !hdr)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < STUN_HEADER_SIZE)
		return RV_EBADMSG;
	const size_t start = mb->pos;
	hdr->type = get_u16(mb);
	if (hdr->type & 0xc000)
		goto bad;
	hdr->len = get_u16(mb);
	// Attributes are padded to 4 bytes, so a valid body length is a multiple of 4.
	if (hdr->len & 0x3)
		goto bad;
	hdr->cookie = get_u32(mb);
	(void)mbuf_read_mem(mb, hdr->tid, STUN_TID_SIZE); // length checked above
	// The whole body must be present already; extra bytes behind it are accepted.
	if (mbuf_get_left(mb) < hdr->len)
		goto bad;
	return 0;

bad:
	mb->pos = start;
	return RV_EBADMSG;
}

int stun_addr_encode(struct mbuf *mb, const struct sa *addr, const uint8_t *tid)
{
	if (!mb || !addr)
		return RV_EINVAL;
	// A non-null tid selects the XOR form. Port 3478 is 0x0d96, and XORed with 0x2112 it becomes
	// 0x2c84.
	const uint16_t port = tid ? static_cast<uint16_t>(sa_port(addr) ^ kCookieHigh) : sa_port(addr);

	switch (sa_af(addr)) {
	case AF_INET: {
		// IPv4 is masked with the cookie alone; the bytes of tid matter only for IPv6.
		const uint32_t a = tid ? sa_in(addr) ^ STUN_MAGIC_COOKIE : sa_in(addr);
		int err = mbuf_write_u8(mb, 0);
		err |= mbuf_write_u8(mb, 1);
		err |= put_u16(mb, port);
		err |= put_u32(mb, a);
		return err;
	}
	case AF_INET6: {
		uint8_t a[16];
		// Works on a local copy, so masking does not change the caller's address.
		sa_in6(addr, a);
		if (tid)
			xor_v6(a, tid);
		int err = mbuf_write_u8(mb, 0);
		err |= mbuf_write_u8(mb, 2);
		err |= put_u16(mb, port);
		err |= mbuf_write_mem(mb, a, sizeof(a));
		return err;
	}
	default:
		return RV_EAFNOSUPPORT;
	}
}

// Restores pos on a malformed or unsupported address. Bytes behind the address are not treated as
// an error.
int stun_addr_decode(struct mbuf *mb, struct sa *addr, const uint8_t *tid)
{
	if (!mb || !addr)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < 4)
		return RV_EBADMSG;
	const size_t start = mb->pos;
	mbuf_advance(mb, 1);
	const uint8_t family = mbuf_read_u8(mb);
	uint16_t port = get_u16(mb);
	if (tid)
		port ^= kCookieHigh;

	switch (family) {
	case 1: {
		// Leaves the switch for the shared exit, which restores pos and reports a malformed
		// message.
		if (mbuf_get_left(mb) < 4)
			break;
		uint32_t a = get_u32(mb);
		if (tid)
			a ^= STUN_MAGIC_COOKIE;
		sa_init(addr, AF_INET);
		sa_set_in(addr, a, port);
		return 0;
	}
	case 2: {
		if (mbuf_get_left(mb) < 16)
			break;
		uint8_t a[16];
		(void)mbuf_read_mem(mb, a, sizeof(a)); // length checked above
		if (tid)
			xor_v6(a, tid);
		sa_init(addr, AF_INET6);
		sa_set_in6(addr, a, port);
		return 0;
	}
	default:
		mb->pos = start;
		return RV_EAFNOSUPPORT;
	}
	mb->pos = start;
	return RV_EBADMSG;
}

int stun_attr_encode(struct mbuf *mb, uint16_t type, const void *v, const uint8_t *tid, uint8_t padding)
{
	if (!mb || !v)
		return RV_EINVAL;

	// Saved so that a failed value can be rolled back to the message as it was delimited before.
	const size_t start = mb->pos;
	const size_t old_end = mb->end;
	// Reserves the header with zeros, because the length is known only after the value has been
	// written.
	int err = mbuf_fill(mb, 0, STUN_ATTR_HEADER_SIZE);
	if (err)
		return err;

	if (!known_type(type)) {
		// An unknown type leaves an empty attribute behind.
		const size_t end = mb->pos;
		// Only the type is filled in; the length keeps the zero from the fill. Unlike the failures
		// below, this one leaves pos behind the new header.
		mb->pos = start;
		put_u16(mb, type);
		mb->pos = end;
		return RV_EINVAL;
	}

	err = encode_value(mb, type, v, tid);
	if (err) {
		mb->pos = start;
		mb->end = old_end > start ? old_end : start;
		return err;
	}

	const size_t len = mb->pos - start - STUN_ATTR_HEADER_SIZE;
	// Needed besides the checks in encode_value: an error code adds 4 bytes to a reason that may
	// itself be 65535 long, and in-place data is not measured there.
	if (len > 0xffff) {
		mb->pos = start;
		mb->end = old_end > start ? old_end : start;
		return RV_EOVERFLOW;
	}
	const size_t end = mb->pos;
	mb->pos = start;
	err = put_u16(mb, type) | put_u16(mb, static_cast<uint16_t>(len));
	mb->pos = end;

	// The length field excludes the padding. A 5-byte value gets 3 bytes, an 8-byte value none.
	const size_t pad = (4 - (len & 3)) & 3;
	if (pad)
		err |= mbuf_fill(mb, padding, pad);
	return err;
}

// A result of 0 does not promise an attribute: a skipped type leaves *attrp null while pos still
// moves past it. On error pos returns to the attribute's start.
int stun_attr_decode(struct stun_attr **attrp, struct mbuf *mb, const uint8_t *tid, struct stun_unknown_attr *ua)
{
	if (!attrp || !mb)
		return RV_EINVAL;
	*attrp = nullptr;
	if (mbuf_get_left(mb) < STUN_ATTR_HEADER_SIZE)
		return RV_EBADMSG;

	const size_t start = mb->pos;
	const uint16_t type = get_u16(mb);
	const uint16_t len = get_u16(mb);
	if (mbuf_get_left(mb) < len) {
		mb->pos = start;
		return RV_EBADMSG;
	}

	auto *a = static_cast<struct stun_attr *>(mem_zalloc(sizeof(struct stun_attr), attr_destructor));
	if (!a) {
		mb->pos = start;
		return RV_ENOMEM;
	}
	a->type = type;

	// The value alone, so that no decoder reads past it.
	struct mbuf v = *mb;
	// The view shares the buffer but has its own pos and end, so decoding does not move mb.
	v.end = mb->pos + len;
	int err = decode_value(a, &v, mb, tid);
	if (err == RV_ENOENT) {
		// Skipped; comprehension-required types are recorded.
		a = static_cast<struct stun_attr *>(mem_deref(a));
		// Types from 0x8000 up may be ignored by a receiver and are not recorded. A full list
		// drops further entries silently.
		if (type < 0x8000 && ua && ua->typec < STUN_UNKNOWN_MAX)
			ua->typev[ua->typec++] = type;
		err = 0;
	} else if (err) {
		mem_deref(a);
		mb->pos = start;
		return err;
	}

	// Padding up to the next multiple of 4, never past the buffer's end.
	mb->pos += len;
	const size_t pad = (4 - (len & 3)) & 3;
	// A last attribute that lacks its padding still decodes: with 3 bytes due and 2 left, pos
	// moves by 2.
	mb->pos += pad < mbuf_get_left(mb) ? pad : mbuf_get_left(mb);

	*attrp = a;
	return 0;
}

// The result must be checked, since the random source can report an error.
int stun_generate_tid(uint8_t tid[STUN_TID_SIZE])
{
	if (!tid)
		return RV_EINVAL;
	return rand_bytes(tid, STUN_TID_SIZE);
}

// Unlisted methods get a placeholder instead of null, so the result can be printed directly.
const char *stun_method_name(uint16_t method)
{
	switch (method) {
	case STUN_METHOD_BINDING:
		return "Binding";
	case STUN_METHOD_ALLOCATE:
		return "Allocate";
	case STUN_METHOD_REFRESH:
		return "Refresh";
	case STUN_METHOD_SEND:
		return "Send";
	case STUN_METHOD_DATA:
		return "Data";
	case STUN_METHOD_CREATEPERM:
		return "CreatePermission";
	case STUN_METHOD_CHANBIND:
		return "ChannelBind";
	default:
		return "???";
	}
}
