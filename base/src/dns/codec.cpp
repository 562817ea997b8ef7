// DNS wire format: header, character strings and domain names with
// compression.
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <arpa/inet.h>

#include <cstring>
#include <strings.h>

namespace {

// The top two bits of a length byte tell its kind: both set is a compression pointer, both clear a
// plain label length.
constexpr uint8_t COMP_MASK = 0xc0;
constexpr uint16_t COMP_PTR = 0xc000;
// First offset that no longer fits the 14 bits a pointer has for it. rel_pos also returns it to
// mean "no usable offset".
constexpr size_t COMP_LIMIT = 0x4000;
// Ends decoding of names whose pointers form a loop: the 257th jump is refused.
constexpr uint32_t MAX_JUMPS = 256;
// Counted on the dotted text without its trailing dot, both when encoding and when decoding.
constexpr size_t MAX_NAME = 255;
constexpr size_t MAX_LABEL = 63;

// One entry of the compression table: a name suffix and where its first
// label starts, relative to the message.
struct dname_entry {
	struct le le;
	char *name;
	size_t len;
	size_t offset;
};

void dname_entry_destructor(void *data)
{
	auto *de = static_cast<dname_entry *>(data);
	hash_unlink(&de->le);
	mem_deref(de->name);
}

struct lookup_arg {
	const char *name;
	size_t len;
};

// The length is compared first because the searched name need not be terminated at len:
// "example.org." is looked up with its dot cut off by length alone.
bool dname_cmp_handler(struct le *le, void *arg)
{
	const auto *de = static_cast<const dname_entry *>(le->data);
	const auto *la = static_cast<const lookup_arg *>(arg);
	return de->len == la->len && strncasecmp(de->name, la->name, la->len) == 0;
}

// Lookup and dname_add must use the same case-insensitive hash, or names differing only in case
// would land in different buckets and never be compared.
const dname_entry *dname_lookup(struct hash *ht, const char *name, size_t len)
{
	lookup_arg la{name, len};
	return static_cast<const dname_entry *>(
		list_ledata(hash_lookup(ht, hash_joaat_ci(name, len), dname_cmp_handler, &la)));
}

// Adds name (len bytes) at the current position unless it is known already
// or the position does not fit a pointer.
int dname_add(struct hash *ht, const char *name, size_t len, size_t offset)
{
	if (!ht || !len || offset >= COMP_LIMIT || dname_lookup(ht, name, len))
		return 0;

	// Zeroed memory lets the destructor run on an entry that is not yet in the table.
	auto *de = static_cast<dname_entry *>(mem_zalloc(sizeof(dname_entry), dname_entry_destructor));
	if (!de)
		return RV_ENOMEM;
	de->name = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!de->name) {
		mem_deref(de);
		return RV_ENOMEM;
	}
	std::memcpy(de->name, name, len);
	de->name[len] = '\0';
	de->len = len;
	de->offset = offset;
	// The reference is not dropped here, so the entry stays alive in the table after this call.
	hash_append(ht, hash_joaat_ci(name, len), &de->le, de);
	return 0;
}

int write_u16(struct mbuf *mb, uint16_t v)
{
	return mbuf_write_u16(mb, htons(v));
}

// The offset must be below COMP_LIMIT, otherwise its high bits would mix with the pointer mark.
// Offset 12 gives 0xc00c.
int write_ptr(struct mbuf *mb, size_t offset)
{
	return write_u16(mb, static_cast<uint16_t>(COMP_PTR | offset));
}

// A position before start yields COMP_LIMIT, which dname_add declines to register, so no pointer
// can ever refer to it.
size_t rel_pos(const struct mbuf *mb, size_t start)
{
	return mb->pos >= start ? mb->pos - start : COMP_LIMIT;
}

// Checks the label structure of a name before anything is written.
int dname_check(const char *name, size_t len)
{
	if (len > MAX_NAME)
		return RV_EINVAL;
	size_t label = 0;
	for (size_t i = 0; i < len; i++) {
		if (name[i] != '.') {
			if (++label > MAX_LABEL)
				return RV_EINVAL;
			continue;
		}
		if (!label)
			return RV_EINVAL;
		label = 0;
	}
	return label ? 0 : RV_EINVAL;
}

} // namespace

int dns_hdr_encode(struct mbuf *mb, const struct dns_hdr *hdr)
{
	if (!mb || !hdr)
		return RV_EINVAL;

	// A response with recursion desired and opcode 0 gives 0x80 | 0x01 = 0x81. The masks keep a
	// too large opcode, z or rcode from spilling into neighbouring flags.
	const uint8_t b2 = static_cast<uint8_t>((hdr->qr ? 0x80 : 0) | ((hdr->opcode & 0x0f) << 3) |
						(hdr->aa ? 0x04 : 0) | (hdr->tc ? 0x02 : 0) | (hdr->rd ? 0x01 : 0));
	const uint8_t b3 = static_cast<uint8_t>((hdr->ra ? 0x80 : 0) | ((hdr->z & 0x07) << 4) | (hdr->rcode & 0x0f));

	int err = 0;
	err |= write_u16(mb, hdr->id);
	err |= mbuf_write_u8(mb, b2);
	err |= mbuf_write_u8(mb, b3);
	err |= write_u16(mb, hdr->nq);
	err |= write_u16(mb, hdr->nans);
	err |= write_u16(mb, hdr->nauth);
	err |= write_u16(mb, hdr->nadd);
	return err;
}

int dns_hdr_decode(struct mbuf *mb, struct dns_hdr *hdr)
{
	if (!mb || !hdr || mbuf_get_left(mb) < DNS_HEADER_SIZE)
		return RV_EINVAL;

	// Fields are put together byte by byte, so neither host byte order nor alignment of the buffer
	// matters.
	const uint8_t *p = mbuf_buf(mb);
	hdr->id = static_cast<uint16_t>(p[0] << 8 | p[1]);
	hdr->qr = p[2] & 0x80;
	hdr->opcode = (p[2] >> 3) & 0x0f;
	hdr->aa = p[2] & 0x04;
	hdr->tc = p[2] & 0x02;
	hdr->rd = p[2] & 0x01;
	hdr->ra = p[3] & 0x80;
	hdr->z = (p[3] >> 4) & 0x07;
	hdr->rcode = p[3] & 0x0f;
	hdr->nq = static_cast<uint16_t>(p[4] << 8 | p[5]);
	hdr->nans = static_cast<uint16_t>(p[6] << 8 | p[7]);
	hdr->nauth = static_cast<uint16_t>(p[8] << 8 | p[9]);
	hdr->nadd = static_cast<uint16_t>(p[10] << 8 | p[11]);
	mbuf_advance(mb, DNS_HEADER_SIZE);
	return 0;
}

int dns_cstr_encode(struct mbuf *mb, const char *str)
{
	if (!mb || !str)
		return RV_EINVAL;

	const uint8_t len = static_cast<uint8_t>(std::strlen(str) & 0xff);
	int err = mbuf_write_u8(mb, len);
	if (len)
		err |= mbuf_write_mem(mb, str, len);
	return err;
}

int dns_cstr_decode(struct mbuf *mb, char **str)
{
	if (!mb || !str || mbuf_get_left(mb) < 1)
		return RV_EINVAL;

	const size_t len = mbuf_read_u8(mb);
	// On this error the length byte has already been consumed, so the position is not where it was
	// on entry.
	if (mbuf_get_left(mb) < len)
		return RV_EBADMSG;

	return mbuf_strdup(mb, str, len);
}

int dns_dname_encode(struct mbuf *mb, const char *name, struct hash *ht_dname, size_t start, bool comp)
{
	if (!mb || !name)
		return RV_EINVAL;

	size_t nlen = std::strlen(name);

	// The root (and the empty name) is a single zero byte.
	if (nlen == 0 || (nlen == 1 && name[0] == '.'))
		return mbuf_write_u8(mb, 0);

	// A trailing dot means the same name.
	if (name[nlen - 1] == '.')
		--nlen;
	// Done before the table or the buffer is touched, so an invalid name leaves both as they were.
	if (dname_check(name, nlen))
		return RV_EINVAL;

	if (ht_dname) {
		const dname_entry *de = dname_lookup(ht_dname, name, nlen);
		if (de && comp)
			return write_ptr(mb, de->offset);
	}

	int err = 0;
	if (ht_dname)
		err |= dname_add(ht_dname, name, nlen, rel_pos(mb, start));

	if (err)
		return err;

	// Kept as an index, not an address, because later writes may move the buffer.
	size_t ph = mb->pos; // length placeholder of the current label
	if ((err = mbuf_write_u8(mb, 0)))
		return err;
	uint8_t label = 0;

	for (size_t i = 0; i < nlen; i++) {
		if (name[i] != '.') {
			if ((err = mbuf_write_u8(mb, static_cast<uint8_t>(name[i]))))
				return err;
			++label;
			continue;
		}

		// The label's length is known only at its dot, so the placeholder is filled in now.
		mb->buf[ph] = label;
		label = 0;

		const char *suffix = name + i + 1;
		const size_t slen = nlen - i - 1;

		if (ht_dname) {
			const dname_entry *de = dname_lookup(ht_dname, suffix, slen);
			if (de && comp)
				return write_ptr(mb, de->offset);
			if ((err = dname_add(ht_dname, suffix, slen, rel_pos(mb, start))))
				return err;
		}

		ph = mb->pos;
		if ((err = mbuf_write_u8(mb, 0)))
			return err;
	}

	mb->buf[ph] = label;
	return mbuf_write_u8(mb, 0);
}

// Produces dotted text without a trailing dot; the root becomes an empty string. The position of
// mb moves only on success, and the new string belongs to the caller.
int dns_dname_decode(struct mbuf *mb, char **name, size_t start)
{
	if (!mb || !name || mbuf_get_left(mb) < 1)
		return RV_EINVAL;

	char buf[MAX_NAME + 1];
	size_t len = 0;
	size_t pos = mb->pos;
	const size_t end = mb->end < mb->size ? mb->end : mb->size;
	size_t resume = 0;
	uint32_t jumps = 0;

	for (;;) {
		if (pos >= end)
			return RV_EINVAL;
		const uint8_t c = mb->buf[pos++];

		if (c == 0)
			break;

		if ((c & COMP_MASK) == COMP_MASK) {
			if (pos >= end)
				return RV_EINVAL;
			// The low six bits of the first byte and the whole second byte form the offset: c0 0c
			// gives 12.
			const size_t offset = static_cast<size_t>((c & ~COMP_MASK) << 8 | mb->buf[pos++]);
			// Only the first pointer sets where reading resumes, since the bytes after it belong
			// to the enclosing record. Later jumps happen elsewhere in the message.
			if (!jumps)
				resume = pos;
			if (++jumps > MAX_JUMPS)
				return RV_EINVAL;
			// The target is not checked here; the top of the loop compares it with end before
			// reading.
			pos = start + offset;
			continue;
		}

		// 0x40 and 0x80 prefixes are not plain label lengths.
		if (c & COMP_MASK)
			return RV_EINVAL;

		// pos cannot exceed end here, so the subtraction does not wrap.
		if (end - pos < c)
			return RV_EINVAL;
		// Counts the separating dot for all labels but the first, which keeps buf within its
		// bounds.
		const size_t need = (len ? 1 : 0) + c;
		if (len + need > MAX_NAME)
			return RV_EINVAL;
		if (len)
			buf[len++] = '.';
		std::memcpy(buf + len, mb->buf + pos, c);
		len += c;
		pos += c;
	}

	auto *s = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	std::memcpy(s, buf, len);
	s[len] = '\0';

	mb->pos = jumps ? resume : pos;
	*name = s;
	return 0;
}
