/*
 * Translates RTCP packets between their wire form in an mbuf and C structures. Decoding reads the
 * common header, works out where the packet ends and fills a message by packet type, with helpers
 * for report blocks, SDES chunks and feedback. Encoding reserves the header, writes a body from
 * variadic arguments or a caller's handler, and fills in the header once the length is known. A
 * failed rtcp_decode restores the read position, and a failed rtcp_vencode takes back what it
 * wrote. Each part is attached to the message as soon as it is allocated, so the message
 * destructor can clean up after a decode that stops halfway.
 */
#include "rtp_int.h"

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

namespace {

// Six 32-bit words, as written by rtcp_rr_encode.
constexpr size_t RR_SIZE = 24;
// The five words that follow the sender's SSRC in a sender report.
constexpr size_t SR_INFO_SIZE = 20;

void sdes_release(struct rtcp_sdes *sdes);

// Chooses what to release from the header's type and count, so both must be set before any part is
// attached. It also runs on half-decoded messages, whose remaining fields are still zero.
void msg_destructor(void *arg)
{
	auto *msg = static_cast<struct rtcp_msg *>(arg);
	switch (msg->hdr.pt) {
	case RTCP_SR:
		mem_deref(msg->r.sr.rrv);
		break;
	case RTCP_RR:
		mem_deref(msg->r.rr.rrv);
		break;
	case RTCP_SDES:
		if (msg->r.sdesv.sdesv) {
			// Chunks that the decoder never reached are zeroed, so their item count is 0 and
			// sdes_release touches no item.
			for (uint32_t i = 0; i < msg->hdr.count; ++i)
				sdes_release(&msg->r.sdesv.sdesv[i]);
		}
		mem_deref(msg->r.sdesv.sdesv);
		break;
	case RTCP_BYE:
		mem_deref(msg->r.bye.srcv);
		mem_deref(msg->r.bye.reason);
		break;
	case RTCP_APP:
		mem_deref(msg->r.app.data);
		break;
	case RTCP_RTPFB:
		// The chunk and delta buffers hang off the twcc structure, so they go before the structure
		// itself is released through fci.p.
		if (msg->hdr.count == RTCP_RTPFB_TWCC && msg->r.fb.fci.twccv) {
			mem_deref(msg->r.fb.fci.twccv->chunks);
			mem_deref(msg->r.fb.fci.twccv->deltas);
		}
		mem_deref(msg->r.fb.fci.p);
		break;
	case RTCP_PSFB:
		mem_deref(msg->r.fb.fci.p);
		break;
	default:
		break;
	}
}

// With count 0 the output is left as it was, which is null in a new message.
int rr_list_decode(struct mbuf *mb, struct rtcp_rr **rrvp, uint8_t count)
{
	if (!count)
		return 0;
	if (mbuf_get_left(mb) < count * RR_SIZE)
		return RV_EBADMSG;
	auto *rrv = static_cast<struct rtcp_rr *>(mem_zalloc(count * sizeof(struct rtcp_rr), nullptr));
	if (!rrv)
		return RV_ENOMEM;
	// No result to check: the test above made sure that all count blocks of 24 bytes are there.
	for (uint8_t i = 0; i < count; ++i)
		(void)rtcp_rr_decode(mb, &rrv[i]);
	*rrvp = rrv;
	return 0;
}

// Reads one chunk: a source, then items of type, length and text up to an END item or end. After
// an error the items read so far stay in sdes, and the caller has to release them. pos must not be
// beyond end, as the differences are unsigned.
int sdes_decode(struct mbuf *mb, struct rtcp_sdes *sdes, size_t end)
{
	if (end - mb->pos < 4)
		return RV_EBADMSG;
	sdes->src = ntohl(mbuf_read_u32(mb));
	while (mb->pos < end) {
		const auto type = (enum rtcp_sdes_type)mbuf_read_u8(mb);
		if (type == RTCP_SDES_END)
			break;
		if (end - mb->pos < 1)
			return RV_EBADMSG;
		const uint8_t len = mbuf_read_u8(mb);
		if (end - mb->pos < len)
			return RV_EBADMSG;
		const size_t isz = (sdes->n + 1) * sizeof(struct rtcp_sdes_item);
		auto *itemv = static_cast<struct rtcp_sdes_item *>(
			sdes->itemv ? mem_realloc(sdes->itemv, isz) : mem_zalloc(isz, nullptr));
		if (!itemv) {
			return RV_ENOMEM;
		}
		// Stored only after the null check, so a failed growth does not lose the earlier array.
		sdes->itemv = itemv;
		struct rtcp_sdes_item *item = &itemv[sdes->n];
		std::memset(item, 0, sizeof(*item));
		item->type = type;
		item->length = len;
		// Counted before the text is copied. If the copy fails, sdes_release still visits this
		// item and finds data cleared by the memset.
		++sdes->n;
		const int err = mbuf_strdup(mb, &item->data, len);
		if (err)
			return err;
	}
	// Chunks end on a 32-bit boundary.
	while ((mb->pos & 3) && mb->pos < end)
		++mb->pos;
	return 0;
}

void sdes_release(struct rtcp_sdes *sdes)
{
	for (uint32_t j = 0; j < sdes->n; ++j)
		mem_deref(sdes->itemv[j].data);
	sdes->itemv = static_cast<struct rtcp_sdes_item *>(mem_deref(sdes->itemv));
	// A second release then finds no items to visit.
	sdes->n = 0;
}

// Decodes what follows the two SSRCs of a feedback packet. For these packets the header's count
// field is the format number, not a number of entries. Unknown formats are accepted with their
// body skipped.
int fb_decode(struct mbuf *mb, struct rtcp_msg *msg, size_t end)
{
	const size_t left = end - mb->pos;
	if (msg->hdr.pt == RTCP_RTPFB) {
		switch (msg->hdr.count) {
		case RTCP_RTPFB_GNACK: {
			const uint32_t n = (uint32_t)(left / 4);
			msg->r.fb.n = n;
			// Room for at least one entry is requested, so an empty list does not ask for zero
			// bytes.
			auto *v = static_cast<struct gnack *>(mem_zalloc((n ? n : 1) * sizeof(struct gnack), nullptr));
			if (!v)
				return RV_ENOMEM;
			msg->r.fb.fci.gnackv = v;
			for (uint32_t i = 0; i < n; ++i) {
				v[i].pid = ntohs(mbuf_read_u16(mb));
				v[i].blp = ntohs(mbuf_read_u16(mb));
			}
			return 0;
		}
		case RTCP_RTPFB_TWCC: {
			if (left < 8)
				return RV_EBADMSG;
			auto *t = static_cast<struct twcc *>(mem_zalloc(sizeof(struct twcc), nullptr));
			if (!t)
				return RV_ENOMEM;
			msg->r.fb.fci.twccv = t;
			msg->r.fb.n = 1;
			t->seq = ntohs(mbuf_read_u16(mb));
			t->count = ntohs(mbuf_read_u16(mb));
			// A 24-bit reference time and an 8-bit feedback counter share this word: 0x00001203
			// gives 0x12 and 3.
			const uint32_t w = ntohl(mbuf_read_u32(mb));
			t->reftime = w >> 8;
			t->fbcount = (uint8_t)(w & 0xff);
			if (t->count < 1 || t->count > 32768)
				return RV_EBADMSG;
			// Packet chunks until every status is covered, then deltas.
			const size_t chunks_start = mb->pos;
			uint32_t covered = 0;
			// Each 2-byte chunk covers some packets. With count 20, a run of 15 and then a two-bit
			// chunk reach 22, which is enough; the last chunk may overshoot. A run of 0 covers
			// nothing but still uses up input, so the loop ends.
			while (covered < t->count) {
				if (end - mb->pos < 2)
					return RV_EBADMSG;
				const uint16_t c = ntohs(mbuf_read_u16(mb));
				if (!(c & 0x8000))
					covered += c & 0x1fff; // run length
				else if (c & 0x4000)
					covered += 7; // two-bit symbols
				else
					covered += 14; // one-bit symbols
			}
			t->chunks = mbuf_alloc_ref(mb);
			t->deltas = mbuf_alloc_ref(mb);
			if (!t->chunks || !t->deltas)
				return RV_ENOMEM;
			// Two windows with positions taken from mb: chunks covers the chunk words just walked,
			// deltas the rest up to end. The deltas are not checked here.
			t->chunks->pos = chunks_start;
			t->chunks->end = mb->pos;
			t->deltas->pos = mb->pos;
			t->deltas->end = end;
			mb->pos = end;
			return 0;
		}
		default:
			dbg_printf(DBG_DEBUG, "rtcp_pb: unknown RTPFB fmt %d\n", (int)msg->hdr.count);
			mb->pos = end;
			return 0;
		}
	}
	switch (msg->hdr.count) {
	case RTCP_PSFB_PLI:
		mb->pos = end;
		return 0;
	case RTCP_PSFB_SLI: {
		const uint32_t n = (uint32_t)(left / 4);
		auto *v = static_cast<struct sli *>(mem_zalloc((n ? n : 1) * sizeof(struct sli), nullptr));
		if (!v)
			return RV_ENOMEM;
		msg->r.fb.fci.sliv = v;
		msg->r.fb.n = n;
		for (uint32_t i = 0; i < n; ++i) {
			const uint32_t w = ntohl(mbuf_read_u32(mb));
			// The word holds 13, 13 and 6 bits: 0x00080083 gives first 1, number 2 and picid 3.
			v[i].first = (uint16_t)(w >> 19);
			v[i].number = (uint16_t)((w >> 6) & 0x1fff);
			v[i].picid = (uint8_t)(w & 0x3f);
		}
		return 0;
	}
	case RTCP_PSFB_FIR: {
		const uint32_t n = (uint32_t)(left / 8);
		auto *v = static_cast<struct fir_entry *>(mem_zalloc((n ? n : 1) * sizeof(struct fir_entry), nullptr));
		if (!v)
			return RV_ENOMEM;
		msg->r.fb.fci.firv = v;
		msg->r.fb.n = n;
		for (uint32_t i = 0; i < n; ++i) {
			v[i].ssrc = ntohl(mbuf_read_u32(mb));
			// The sequence number is the top byte; the other 24 bits are dropped.
			v[i].seq_n = (uint8_t)(ntohl(mbuf_read_u32(mb)) >> 24);
		}
		return 0;
	}
	case RTCP_PSFB_AFB: {
		struct mbuf *afb = mbuf_alloc_ref(mb);
		if (!afb)
			return RV_ENOMEM;
		// Ends the window at this packet, without its padding or any packet that follows.
		afb->end = end;
		msg->r.fb.fci.afb = afb;
		msg->r.fb.n = 1;
		mb->pos = end;
		return 0;
	}
	default:
		dbg_printf(DBG_DEBUG, "rtcp_pb: unknown PSFB fmt %d\n", (int)msg->hdr.count);
		mb->pos = end;
		return 0;
	}
}

int write_hdr(struct mbuf *mb, size_t start, uint8_t count, uint8_t pt)
{
	// Pads to 32 bits and fills in the header written at start.
	while ((mb->pos - start) & 3) {
		if (mbuf_write_u8(mb, 0))
			return RV_ENOMEM;
	}
	// The length field counts 32-bit words less one. A receiver report with one block has 4 + 4 +
	// 24 = 32 bytes, so it holds 7.
	const size_t words = (mb->pos - start) / 4 - 1;
	if (words > 0xffff)
		return RV_EOVERFLOW;
	const size_t end = mb->pos;
	// Steps back to overwrite the placeholder word, then returns to the end of the packet so that
	// the next write appends.
	mb->pos = start;
	int err = mbuf_write_u8(mb, (uint8_t)(RTCP_VERSION << 6 | (count & 0x1f)));
	err |= mbuf_write_u8(mb, pt);
	err |= mbuf_write_u16(mb, htons((uint16_t)words));
	mb->pos = end;
	return err ? RV_ENOMEM : 0;
}

} // namespace

int rtcp_rr_encode(struct mbuf *mb, const struct rtcp_rr *rr)
{
	if (!mb || !rr)
		return RV_EINVAL;
	int err = mbuf_write_u32(mb, htonl(rr->ssrc));
	// The loss fraction takes the top byte and the signed loss count the low 24 bits, so -1 is
	// sent as 0xffffff.
	err |= mbuf_write_u32(mb, htonl((rr->fraction & 0xff) << 24 | ((uint32_t)rr->lost & 0xffffff)));
	err |= mbuf_write_u32(mb, htonl(rr->last_seq));
	err |= mbuf_write_u32(mb, htonl(rr->jitter));
	err |= mbuf_write_u32(mb, htonl(rr->lsr));
	err |= mbuf_write_u32(mb, htonl(rr->dlsr));
	return err ? RV_ENOMEM : 0;
}

int rtcp_rr_decode(struct mbuf *mb, struct rtcp_rr *rr)
{
	if (!mb || !rr)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < RR_SIZE)
		return RV_EBADMSG;
	rr->ssrc = ntohl(mbuf_read_u32(mb));
	// Carries both loss values. For a low part of 0xffffff, the xor gives 0x7fffff and the
	// subtraction then gives -1.
	const uint32_t w = ntohl(mbuf_read_u32(mb));
	rr->fraction = w >> 24;
	// Sign-extend the 24-bit cumulative count.
	rr->lost = (int32_t)((w & 0xffffff) ^ 0x800000) - 0x800000;
	rr->last_seq = ntohl(mbuf_read_u32(mb));
	rr->jitter = ntohl(mbuf_read_u32(mb));
	rr->lsr = ntohl(mbuf_read_u32(mb));
	rr->dlsr = ntohl(mbuf_read_u32(mb));
	return 0;
}

// Writes one 4-byte entry in the layout that the GNACK branch of fb_decode reads.
int rtcp_rtpfb_gnack_encode(struct mbuf *mb, uint16_t pid, uint16_t blp)
{
	if (!mb)
		return RV_EINVAL;
	int err = mbuf_write_u16(mb, htons(pid));
	err |= mbuf_write_u16(mb, htons(blp));
	return err ? RV_ENOMEM : 0;
}

// Writes one chunk. The variadic part is itemc pairs of an int type and a string; a null string
// becomes an item of length 0. Bytes written before an error stay in mb, and rtcp_vencode removes
// them when this runs inside its handler.
int rtcp_sdes_encode(struct mbuf *mb, uint32_t src, uint32_t itemc, ...)
{
	if (!mb)
		return RV_EINVAL;
	const size_t start = mb->pos;
	int err = mbuf_write_u32(mb, htonl(src));
	va_list ap;
	va_start(ap, itemc);
	for (uint32_t i = 0; i < itemc && !err; ++i) {
		const int type = va_arg(ap, int);
		const char *v = va_arg(ap, const char *);
		const size_t len = v ? std::strlen(v) : 0;
		// The length field is a single byte.
		if (len > 255) {
			err = RV_EINVAL;
			break;
		}
		err |= mbuf_write_u8(mb, (uint8_t)type);
		err |= mbuf_write_u8(mb, (uint8_t)len);
		if (len)
			err |= mbuf_write_mem(mb, v, len);
	}
	va_end(ap);
	if (err)
		return err;
	// At least one terminating zero, then up to the next 32-bit boundary.
	err = mbuf_write_u8(mb, RTCP_SDES_END);
	// A single item with 3 characters makes 4 + 5 + 1 = 10 bytes so far, and two more zeros
	// complete 12.
	while (!err && ((mb->pos - start) & 3))
		err = mbuf_write_u8(mb, RTCP_SDES_END);
	return err;
}

// The variadic arguments must match the type exactly in number, order and width, as each case
// reads its own list. count goes into a 5-bit header field, hence the limit of 31.
int rtcp_vencode(struct mbuf *mb, enum rtcp_type type, uint32_t count, va_list ap)
{
	if (!mb || count > 31)
		return RV_EINVAL;
	const size_t start = mb->pos;
	int err = mbuf_write_u32(mb, 0); // header, filled in last
	if (err)
		return err;
	switch (type) {
	case RTCP_SR: {
		// In order: SSRC, NTP seconds, NTP fraction, RTP timestamp, packet count and octet count,
		// as rtcp_decode reads them.
		uint32_t v[6];
		for (auto &x : v)
			x = va_arg(ap, uint32_t);
		auto *h = va_arg(ap, rtcp_encode_h *);
		void *arg = va_arg(ap, void *);
		for (auto x : v)
			err |= mbuf_write_u32(mb, htonl(x));
		// The handler is called once for the whole list and has to write all count blocks itself.
		if (!err && h && count)
			err = h(mb, arg);
		break;
	}
	case RTCP_RR: {
		const uint32_t ssrc = va_arg(ap, uint32_t);
		auto *h = va_arg(ap, rtcp_encode_h *);
		void *arg = va_arg(ap, void *);
		err = mbuf_write_u32(mb, htonl(ssrc));
		if (!err && h && count)
			err = h(mb, arg);
		break;
	}
	case RTCP_SDES: {
		auto *h = va_arg(ap, rtcp_encode_h *);
		void *arg = va_arg(ap, void *);
		// The handler writes the chunks, for instance with rtcp_sdes_encode, and their number has
		// to agree with count.
		if (h)
			err = h(mb, arg);
		break;
	}
	case RTCP_BYE: {
		const auto *srcv = va_arg(ap, const uint32_t *);
		const char *reason = va_arg(ap, const char *);
		for (uint32_t i = 0; i < count && !err; ++i)
			err = mbuf_write_u32(mb, htonl(srcv[i]));
		// The reason is optional and is sent as a length byte plus text; write_hdr pads the packet
		// afterwards.
		if (!err && reason) {
			const size_t len = std::strlen(reason);
			if (len > 255)
				err = RV_EINVAL;
			else {
				err = mbuf_write_u8(mb, (uint8_t)len);
				err |= mbuf_write_mem(mb, reason, len);
			}
		}
		break;
	}
	case RTCP_APP: {
		const uint32_t src = va_arg(ap, uint32_t);
		const char *name = va_arg(ap, const char *);
		const auto *data = va_arg(ap, const uint8_t *);
		const size_t len = va_arg(ap, size_t);
		// Four bytes are always read from name. Data must be whole 32-bit words, because padding
		// added by write_hdr would look like data to the receiver.
		if (!name || (len & 3)) {
			err = RV_EINVAL;
			break;
		}
		err = mbuf_write_u32(mb, htonl(src));
		err |= mbuf_write_mem(mb, name, 4);
		if (data && len)
			err |= mbuf_write_mem(mb, data, len);
		break;
	}
	case RTCP_FIR: {
		err = mbuf_write_u32(mb, htonl(va_arg(ap, uint32_t)));
		break;
	}
	case RTCP_NACK: {
		const uint32_t ssrc = va_arg(ap, uint32_t);
		// Variadic arguments are never narrower than int, so the 16-bit fields are read as
		// unsigned and cut down when written.
		const unsigned fsn = va_arg(ap, unsigned);
		const unsigned blp = va_arg(ap, unsigned);
		err = mbuf_write_u32(mb, htonl(ssrc));
		err |= mbuf_write_u16(mb, htons((uint16_t)fsn));
		err |= mbuf_write_u16(mb, htons((uint16_t)blp));
		break;
	}
	case RTCP_RTPFB:
	case RTCP_PSFB: {
		const uint32_t ssrc_packet = va_arg(ap, uint32_t);
		const uint32_t ssrc_media = va_arg(ap, uint32_t);
		auto *h = va_arg(ap, rtcp_encode_h *);
		void *arg = va_arg(ap, void *);
		err = mbuf_write_u32(mb, htonl(ssrc_packet));
		err |= mbuf_write_u32(mb, htonl(ssrc_media));
		// count is the feedback format here, so the handler also runs when it is 0.
		if (!err && h)
			err = h(mb, arg);
		break;
	}
	default:
		err = RV_EINVAL;
		break;
	}
	if (!err)
		err = write_hdr(mb, start, (uint8_t)count, (uint8_t)type);
	// Both pos and end return to start, so a failed packet leaves nothing behind in a compound
	// being built. Anything that lay beyond start before the call is dropped too.
	if (err) {
		mb->pos = start;
		mb->end = start;
	}
	return err;
}

// Decodes a single chunk that may run up to the end of mb. The structure is cleared first without
// a release, so it must not own items from an earlier call; on success the caller frees it with
// rtcp_sdes_free.
int rtcp_sdes_decode(struct mbuf *mb, struct rtcp_sdes *sdes)
{
	if (!mb || !sdes)
		return RV_EINVAL;
	*sdes = {};
	const size_t start = mb->pos;
	const int err = sdes_decode(mb, sdes, mb->end);
	if (err) {
		sdes_release(sdes);
		mb->pos = start;
	}
	return err;
}

void rtcp_sdes_free(struct rtcp_sdes *sdes)
{
	if (sdes)
		sdes_release(sdes);
}

int rtcp_encode(struct mbuf *mb, enum rtcp_type type, uint32_t count, ...)
{
	va_list ap;
	va_start(ap, count);
	const int err = rtcp_vencode(mb, type, count, ap);
	va_end(ap);
	return err;
}

// Decodes one packet and leaves pos at the next, so a compound is read by calling this repeatedly.
// msgp is written only on success, and the caller then owns the message.
int rtcp_decode(struct rtcp_msg **msgp, struct mbuf *mb)
{
	if (!msgp || !mb)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < RTCP_HDR_SIZE)
		return RV_EBADMSG;
	const size_t start = mb->pos;
	auto *msg = static_cast<struct rtcp_msg *>(mem_zalloc(sizeof(struct rtcp_msg), msg_destructor));
	if (!msg)
		return RV_ENOMEM;
	const uint8_t b0 = mbuf_read_u8(mb);
	// A first byte of 0x81 gives version 2, no padding and count 1.
	msg->hdr.version = b0 >> 6;
	msg->hdr.p = (b0 >> 5) & 1;
	msg->hdr.count = b0 & 0x1f;
	msg->hdr.pt = mbuf_read_u8(mb);
	msg->hdr.length = ntohs(mbuf_read_u16(mb));

	int err = 0;
	// A length field of 7 means 8 words, so the packet ends 32 bytes after start.
	size_t end = start + ((size_t)msg->hdr.length + 1) * 4;
	if (msg->hdr.version != RTCP_VERSION || end > mb->end) {
		err = RV_EBADMSG;
		goto out;
	}
	if (msg->hdr.p) {
		// The last byte counts the padding, itself included.
		const uint8_t padc = mb->buf[end - 1];
		// Padding may not reach back into the header. This keeps end at or above pos, which the
		// unsigned differences below depend on.
		if (!padc || padc > end - mb->pos) {
			err = RV_EBADMSG;
			goto out;
		}
		end -= padc;
	}

	switch (msg->hdr.pt) {
	case RTCP_SR:
		if (end - mb->pos < 4 + SR_INFO_SIZE) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.sr.ssrc = ntohl(mbuf_read_u32(mb));
		msg->r.sr.ntp_sec = ntohl(mbuf_read_u32(mb));
		msg->r.sr.ntp_frac = ntohl(mbuf_read_u32(mb));
		msg->r.sr.rtp_ts = ntohl(mbuf_read_u32(mb));
		msg->r.sr.psent = ntohl(mbuf_read_u32(mb));
		msg->r.sr.osent = ntohl(mbuf_read_u32(mb));
		// Checked against end here because rr_list_decode looks only at what is left in mb, which
		// can include the next packet.
		if (end - mb->pos < msg->hdr.count * RR_SIZE)
			err = RV_EBADMSG;
		else
			err = rr_list_decode(mb, &msg->r.sr.rrv, msg->hdr.count);
		break;
	case RTCP_RR:
		if (end - mb->pos < 4 + msg->hdr.count * RR_SIZE) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.rr.ssrc = ntohl(mbuf_read_u32(mb));
		err = rr_list_decode(mb, &msg->r.rr.rrv, msg->hdr.count);
		break;
	case RTCP_SDES: {
		if (!msg->hdr.count)
			break;
		auto *v =
			static_cast<struct rtcp_sdes *>(mem_zalloc(msg->hdr.count * sizeof(struct rtcp_sdes), nullptr));
		if (!v) {
			err = RV_ENOMEM;
			break;
		}
		// Attached before the chunks are decoded, so the destructor frees them if one is
		// malformed.
		msg->r.sdesv.sdesv = v;
		for (uint32_t i = 0; i < msg->hdr.count && !err; ++i)
			err = sdes_decode(mb, &v[i], end);
		break;
	}
	case RTCP_BYE: {
		if (end - mb->pos < (size_t)msg->hdr.count * 4) {
			err = RV_EBADMSG;
			break;
		}
		// The extra element keeps the allocation above zero bytes when count is 0.
		auto *v = static_cast<uint32_t *>(mem_zalloc((msg->hdr.count + 1) * sizeof(uint32_t), nullptr));
		if (!v) {
			err = RV_ENOMEM;
			break;
		}
		msg->r.bye.srcv = v;
		for (uint32_t i = 0; i < msg->hdr.count; ++i)
			v[i] = ntohl(mbuf_read_u32(mb));
		// Bytes left after the sources hold the optional reason, led by its length.
		if (mb->pos < end) {
			const uint8_t len = mbuf_read_u8(mb);
			if (end - mb->pos < len)
				err = RV_EBADMSG;
			else
				err = mbuf_strdup(mb, &msg->r.bye.reason, len);
		}
		break;
	}
	case RTCP_APP:
		if (end - mb->pos < 8) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.app.src = ntohl(mbuf_read_u32(mb));
		(void)mbuf_read_mem(mb, msg->r.app.name, 4);
		// Whatever follows the source and the 4-byte name is data; with none, the data pointer
		// stays null.
		msg->r.app.data_len = end - mb->pos;
		if (msg->r.app.data_len) {
			msg->r.app.data = static_cast<uint8_t *>(mem_alloc(msg->r.app.data_len, nullptr));
			if (!msg->r.app.data)
				err = RV_ENOMEM;
			else
				err = mbuf_read_mem(mb, msg->r.app.data, msg->r.app.data_len);
		}
		break;
	case RTCP_FIR:
		if (end - mb->pos < 4) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.fir.ssrc = ntohl(mbuf_read_u32(mb));
		break;
	case RTCP_NACK:
		if (end - mb->pos < 8) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.nack.ssrc = ntohl(mbuf_read_u32(mb));
		msg->r.nack.fsn = ntohs(mbuf_read_u16(mb));
		msg->r.nack.blp = ntohs(mbuf_read_u16(mb));
		break;
	case RTCP_RTPFB:
	case RTCP_PSFB:
		if (end - mb->pos < 8) {
			err = RV_EBADMSG;
			break;
		}
		msg->r.fb.ssrc_packet = ntohl(mbuf_read_u32(mb));
		msg->r.fb.ssrc_media = ntohl(mbuf_read_u32(mb));
		err = fb_decode(mb, msg, end);
		break;
	default:
		// Unknown types are passed on with their header only.
		break;
	}

out:
	if (err) {
		// Runs msg_destructor, which releases the parts attached so far.
		mem_deref(msg);
		mb->pos = start;
		return err;
	}
	// Computed from the header and not from where the body decoder stopped, so padding and unread
	// bytes are skipped.
	mb->pos = start + ((size_t)msg->hdr.length + 1) * 4;
	*msgp = msg;
	return 0;
}

const char *rtcp_type_name(enum rtcp_type type)
{
	switch (type) {
	case RTCP_FIR:
		return "FIR";
	case RTCP_NACK:
		return "NACK";
	case RTCP_SR:
		return "SR";
	case RTCP_RR:
		return "RR";
	case RTCP_SDES:
		return "SDES";
	case RTCP_BYE:
		return "BYE";
	case RTCP_APP:
		return "APP";
	case RTCP_RTPFB:
		return "RTPFB";
	case RTCP_PSFB:
		return "PSFB";
	case RTCP_XR:
		return "XR";
	case RTCP_AVB:
		return "AVB";
	}
	return "?";
}

const char *rtcp_sdes_name(enum rtcp_sdes_type sdes)
{
	static const char *const names[] = {"END", "CNAME", "NAME", "EMAIL", "PHONE", "LOC", "TOOL", "NOTE", "PRIV"};
	// The cast turns negative values into large ones, so one test covers both ends. The table
	// order has to follow the enum values, and 9 is its length.
	return (unsigned)sdes < 9 ? names[sdes] : "?";
}
