/*
 * Writes and reads RTP header extensions in which a single byte carries both the element's ID and
 * its length. The block header goes first, then the elements. Decoding takes one element per call
 * and moves the buffer to the next, so a caller can loop until the data runs out.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/rtp.h>

#include <arpa/inet.h>

#include <cstring>

int rtpext_hdr_encode(struct mbuf *mb, size_t num_bytes)
{
	if (!mb || !num_bytes)
		return RV_EINVAL;
	if (num_bytes & 3) {
		dbg_printf(DBG_WARNING, "rtpext: hdr_encode: num_bytes (%zu) must be multiple of 4\n", num_bytes);
		return RV_EINVAL;
	}
	if (num_bytes / 4 > 0xffff)
		return RV_EINVAL;
	// The length field counts 32-bit words, so 8 bytes of elements are written as 2.
	int err = mbuf_write_u16(mb, htons(RTPEXT_TYPE_MAGIC));
	err |= mbuf_write_u16(mb, htons((uint16_t)(num_bytes / 4)));
	return err ? RV_ENOMEM : 0;
}

int rtpext_encode(struct mbuf *mb, uint8_t id, size_t len, const uint8_t *data)
{
	if (!mb || !data)
		return RV_EINVAL;
	if (id < RTPEXT_ID_MIN || id > RTPEXT_ID_MAX || len < RTPEXT_LEN_MIN || len > RTPEXT_LEN_MAX)
		return RV_EINVAL;
	const size_t start = mb->pos;
	// The low nibble holds the length minus one: ID 3 with 5 data bytes gives 0x34.
	int err = mbuf_write_u8(mb, (uint8_t)(id << 4 | (len - 1)));
	err |= mbuf_write_mem(mb, data, len);
	// Padding counts from this element's start: 1 + 5 bytes gets two zeros.
	while (!err && ((mb->pos - start) & 3))
		err = mbuf_write_u8(mb, 0);
	return err ? RV_ENOMEM : 0;
}

int rtpext_decode(struct rtpext *ext, struct mbuf *mb)
{
	if (!ext || !mb)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < 1)
		return RV_EBADMSG;
	std::memset(ext, 0, sizeof(*ext));
	const uint8_t v = mbuf_read_u8(mb);
	ext->id = v >> 4;
	ext->len = (uint8_t)((v & 0xf) + 1);
	if (ext->id < RTPEXT_ID_MIN || ext->id > RTPEXT_ID_MAX) {
		dbg_printf(DBG_DEBUG, "rtpext: decode: invalid ID %u\n", (unsigned)ext->id);
		return RV_EBADMSG;
	}
	if (mbuf_get_left(mb) < ext->len) {
		dbg_printf(DBG_DEBUG, "rtpext: decode: short read\n");
		return RV_ENODATA;
	}
	(void)mbuf_read_mem(mb, ext->data, ext->len);
	// Skips padding, so that the next call starts on an ID byte.
	while (mbuf_get_left(mb) && mbuf_buf(mb)[0] == 0)
		++mb->pos;
	return 0;
}

const struct rtpext *rtpext_find(const struct rtpext *extv, size_t extc, uint8_t id)
{
	for (size_t i = 0; extv && i < extc; ++i) {
		if (extv[i].id == id)
			return &extv[i];
	}
	return nullptr;
}
