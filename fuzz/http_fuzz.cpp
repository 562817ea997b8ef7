// Fuzzes HTTP message decoding (as request and as response), header
// look-ups and the chunked decoder on the bytes after the headers. Every
// view must lie inside the input, and the decoder must either consume what
// it reports or keep the buffer untouched.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const uint8_t *g_begin;
const uint8_t *g_end;

void inside(const struct pl &pl)
{
	if (!pl.l)
		return;
	const auto *p = reinterpret_cast<const uint8_t *>(pl.p);
	if (!p || p < g_begin || p + pl.l > g_end)
		std::abort();
}

void check_msg(const struct http_msg *msg, bool req)
{
	inside(msg->ver);
	if (!msg->ver.l)
		std::abort();
	if (req) {
		inside(msg->met);
		inside(msg->path);
		inside(msg->prm);
		if (!msg->met.l || !msg->path.l)
			std::abort();
	} else {
		inside(msg->reason);
	}
	inside(msg->ctyp.type);
	inside(msg->ctyp.subtype);
	inside(msg->ctyp.params);
	for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *h = static_cast<const struct http_hdr *>(le->data);
		inside(h->name);
		inside(h->val);
		if (!h->name.l || http_hdr_id(&h->name) != h->id)
			std::abort();
		if (http_msg_hdr(msg, h->id) == nullptr)
			std::abort();
	}
	http_msg_hdr_has_value(msg, HTTP_HDR_CONNECTION, "close");
	http_msg_hdr_has_value(msg, HTTP_HDR_TRANSFER_ENCODING, "chunked");
}

void decode(struct mbuf *mb, bool req)
{
	mb->pos = 0;
	struct http_msg *msg = nullptr;
	const int err = http_msg_decode(&msg, mb, req);
	if (err) {
		if (msg || mb->pos != 0)
			std::abort();
		if (err != RV_ENODATA && err != RV_EBADMSG)
			std::abort();
		return;
	}
	if (!msg || mb->pos > mb->end)
		std::abort();
	check_msg(msg, req);

	// The rest as chunked body.
	struct http_chunk st = {};
	while (mbuf_get_left(mb)) {
		size_t sz = 0;
		const size_t before = mb->pos;
		const int cerr = http_chunk_decode(&st, mb, &sz);
		if (cerr == RV_ENODATA) {
			if (mbuf_get_left(mb))
				std::abort();
			break;
		}
		if (cerr) {
			if (cerr != RV_EPROTO)
				std::abort();
			break;
		}
		if (mb->pos <= before)
			std::abort();
		if (!sz)
			break;
		mb->pos += sz < mbuf_get_left(mb) ? sz : mbuf_get_left(mb);
	}
	mem_deref(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;
	if (size)
		fuzz_check(mbuf_write_mem(mb, data, size));
	mbuf_trim(mb); // storage of exactly the input, so over-reads are caught
	g_begin = mb->buf;
	g_end = mb->buf + size;

	decode(mb, true);
	decode(mb, false);
	mem_deref(mb);
	return 0;
}
