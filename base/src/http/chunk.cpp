// Chunked transfer coding: size lines, extensions and the trailer.
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/text.h>

// Progress is kept in chunk, so a size line may be split over several calls; RV_ENODATA asks for
// more input. On success mb stands just past the LF, and a *size of 0 marks the end of the body.
int http_chunk_decode(struct http_chunk *chunk, struct mbuf *mb, size_t *size)
{
	if (!chunk || !mb || !size)
		return RV_EINVAL;

	while (mbuf_get_left(mb)) {
		const uint8_t c = mb->buf[mb->pos++];

		if (chunk->trailer) {
			if (c == '\r')
				continue;
			if (c != '\n') {
				chunk->lc = 0;
				continue;
			}
			// The second LF with at most CRs in between is the blank line that ends the trailer.
			if (chunk->lc++ >= 1) {
				chunk->trailer = false;
				chunk->lc = 0;
				chunk->size = 0;
				*size = 0;
				return 0;
			}
			continue;
		}

		if (chunk->param) {
			if (c != '\n')
				continue;
		} else if (c == ' ' || c == '\t' || c == '\r') {
			continue;
		} else if (c == ';') {
			if (!chunk->digit)
				return RV_EPROTO;
			chunk->param = true;
			continue;
		} else if (c != '\n') {
			const int v = ch_hexval(static_cast<char>(c));
			if (v < 0)
				return RV_EPROTO;
			// A size that no longer fits is refused rather than wrapped.
			if (chunk->size >> 60)
				return RV_EPROTO;
			// The digits "1a" give 1, then 1 << 4 | 10 = 26.
			chunk->size = (chunk->size << 4) | static_cast<uint64_t>(v);
			chunk->digit = true;
			continue;
		}

		// LF: end of a size line.
		if (!chunk->digit)
			continue;
		chunk->digit = false;
		chunk->param = false;

		if (chunk->size) {
			if (chunk->size > SIZE_MAX)
				return RV_EPROTO;
			*size = static_cast<size_t>(chunk->size);
			chunk->size = 0;
			return 0;
		}
		chunk->trailer = true;
		// The zero-size line's own LF counts as the first, so "0\r\n\r\n" ends at once.
		chunk->lc = 1;
	}
	return RV_ENODATA;
}
