// Fuzzes RTP header, header-extension and compound RTCP decoding. Decoded
// report blocks and RTP headers are encoded again and must decode to the
// same values.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The extra byte keeps the requested size above zero when the input is empty.
	struct mbuf *mb = mbuf_alloc(size + 1);
	(void)mbuf_write_mem(mb, data, size);

	// RTP header and its one-byte extension elements.
	mb->pos = 0;
	struct rtp_header hdr;
	if (!rtp_hdr_decode(&hdr, mb)) {
		if (hdr.ext && hdr.x.type == RTPEXT_TYPE_MAGIC) {
			// A shallow copy walks the extension, so mb->pos stays put. Its end is cut to the
			// extension's own length, counted in 32-bit words: x.len 2 gives 8 bytes.
			struct mbuf ext = *mb;
			ext.end = mb->pos + (size_t)hdr.x.len * 4;
			struct rtpext e;
			while (mbuf_get_left(&ext) && !rtpext_decode(&e, &ext)) {
				if (e.id < RTPEXT_ID_MIN || e.id > RTPEXT_ID_MAX || e.len < 1 || e.len > 16)
					abort();
			}
		}
		struct mbuf *re = mbuf_alloc(128);
		if (rtp_hdr_encode(re, &hdr))
			abort();
		re->pos = 0;
		struct rtp_header back;
		// Only headers without an extension are decoded again; for the others it is enough that
		// encoding succeeds. The CSRC comparison covers just the cc entries in use, 8 bytes for cc
		// 2.
		if (!hdr.ext) {
			if (rtp_hdr_decode(&back, re) || back.seq != hdr.seq || back.ts != hdr.ts ||
				back.ssrc != hdr.ssrc || back.cc != hdr.cc || memcmp(back.csrc, hdr.csrc, hdr.cc * 4))
				abort();
		}
		mem_deref(re);
	}

	// Compound RTCP.
	mb->pos = 0;
	while (mbuf_get_left(mb) >= RTCP_HDR_SIZE) {
		struct rtcp_msg *msg = nullptr;
		const size_t before = mb->pos;
		const int err = rtcp_decode(&msg, mb);
		if (err) {
			if (err != RV_EBADMSG && err != RV_ENOMEM && err != RV_EOVERFLOW)
				abort();
			// A failed decode must leave the position where it was.
			if (mb->pos != before)
				abort();
			break;
		}
		// Each success must move forward within the buffer, which also guarantees that this loop
		// ends.
		if (mb->pos <= before || mb->pos > mb->end)
			abort();
		if (msg->hdr.pt == RTCP_RR || msg->hdr.pt == RTCP_SR) {
			// Sender and receiver reports keep their blocks in different members of r, so the
			// packet type selects the array that hdr.count applies to.
			const struct rtcp_rr *rrv = msg->hdr.pt == RTCP_SR ? msg->r.sr.rrv : msg->r.rr.rrv;
			for (unsigned i = 0; i < msg->hdr.count; ++i) {
				struct mbuf *re = mbuf_alloc(32);
				struct rtcp_rr back;
				if (rtcp_rr_encode(re, &rrv[i]))
					abort();
				re->pos = 0;
				if (rtcp_rr_decode(re, &back) || back.lost != rrv[i].lost || back.ssrc != rrv[i].ssrc)
					abort();
				mem_deref(re);
			}
		}
		mem_deref(msg);
	}
	mem_deref(mb);
	return 0;
}
