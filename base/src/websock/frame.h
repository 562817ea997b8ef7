// Frame header decoding, shared by the connection code and the fuzz target.
#pragma once

#include <base/errnum.h>
#include <base/websock.h>

#include <cstring>

namespace websock_detail {

// Decodes the header at p (n bytes available): flags, opcode, length and
// masking key. 0 with *hdrlen; RV_ENODATA while the header is incomplete.
[[nodiscard]] inline int frame_hdr(struct websock_hdr *hdr, size_t *hdrlen, const uint8_t *p, size_t n)
{
	if (n < 2)
		return RV_ENODATA;
	*hdr = {};
	hdr->fin = (p[0] >> 7) & 1;
	hdr->rsv1 = (p[0] >> 6) & 1;
	hdr->rsv2 = (p[0] >> 5) & 1;
	hdr->rsv3 = (p[0] >> 4) & 1;
	hdr->opcode = p[0] & 0x0f;
	hdr->mask = (p[1] >> 7) & 1;
	size_t hl = 2;
	uint64_t len = p[1] & 0x7f;
	if (len == 126) {
		if (n < 4)
			return RV_ENODATA;
		len = static_cast<uint64_t>(p[2]) << 8 | p[3];
		hl = 4;
	} else if (len == 127) {
		if (n < 10)
			return RV_ENODATA;
		len = 0;
		for (int i = 0; i < 8; ++i)
			len = len << 8 | p[2 + i];
		hl = 10;
	}
	if (hdr->mask) {
		if (n < hl + 4)
			return RV_ENODATA;
		std::memcpy(hdr->mkey, p + hl, 4);
		hl += 4;
	}
	hdr->len = len;
	*hdrlen = hl;
	return 0;
}

} // namespace websock_detail
