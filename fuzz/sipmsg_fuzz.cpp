// Fuzzes SIP message decoding and, on every decoded message, the header
// access functions, the address/CSeq/RAck/Via decoders on every entry and
// the Content-Length reader. Every view must lie inside the input, the
// header list and table must agree, and decoding stops where it said.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sip/msg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

const char *g_begin;
const char *g_end;

void inside(const struct pl &pl)
{
	if (!pl.l)
		return;
	if (!pl.p || pl.p < g_begin || pl.p + pl.l > g_end)
		std::abort();
}

void inside_addr(const struct sip_addr &a)
{
	inside(a.dname);
	inside(a.auri);
	inside(a.params);
	inside(a.uri.scheme);
	inside(a.uri.host);
	inside(a.uri.user);
}

// True for success, false for an expected error; anything else aborts.
bool ok(int err, std::initializer_list<int> allowed)
{
	if (!err)
		return true;
	for (int e : allowed) {
		if (e == err)
			return false;
	}
	std::abort();
}

void check_entry(const struct sip_msg *msg, const struct sip_hdr *h)
{
	inside(h->name);
	inside(h->val);
	if (!h->name.l)
		std::abort();
	if (h->id != sip_hdr_id(&h->name))
		std::abort();

	// The decoders the layers above run on single values.
	struct sip_addr a;
	if (ok(sip_addr_decode(&a, &h->val), {RV_EBADMSG, RV_ENOENT}))
		inside_addr(a);
	struct sip_cseq cs;
	if (ok(sip_cseq_decode(&cs, &h->val), {RV_ENOENT}))
		inside(cs.met);
	struct sip_rack rk;
	if (ok(sip_rack_decode(&rk, &h->val), {RV_ENOENT}))
		inside(rk.met);
	struct sip_via via;
	if (ok(sip_via_decode(&via, &h->val), {RV_ENOENT})) {
		inside(via.sentby);
		inside(via.branch);
		inside(via.params);
	}

	// Every entry can be found again by its id.
	if (!sip_msg_hdr(msg, h->id))
		std::abort();
}

void check(const struct sip_msg *msg, const struct mbuf *mb)
{
	if (msg->mb != mb || mb->pos > mb->end)
		std::abort();

	inside(msg->ver);
	if (msg->req) {
		inside(msg->met);
		inside(msg->ruri);
		// Another SIP version decodes too, to be answered 505.
		if (!msg->met.l || !msg->ruri.l || msg->ver.l < 7 || std::memcmp(msg->ver.p, "SIP/", 4) != 0)
			std::abort();
	} else {
		inside(msg->reason);
		if (!msg->scode)
			std::abort();
	}
	inside(msg->via.branch);
	inside(msg->via.val);
	inside_addr(msg->to.addr);
	inside_addr(msg->from.addr);
	inside(msg->to.tag);
	inside(msg->from.tag);
	inside(msg->cseq.met);
	inside(msg->callid);
	inside(msg->clen);

	// Table entries are the elements; list entries the lines (Via and
	// Route per element). Both are walked and checked.
	uint32_t tbl = 0;
	for (uint32_t b = 0; b < hash_bsize(msg->hdrht); ++b) {
		const struct list *l = hash_list(msg->hdrht, b);
		for (const struct le *le = list_head(l); le; le = le->next) {
			const auto *h = static_cast<const struct sip_hdr *>(le->data);
			if ((static_cast<uint32_t>(h->id) & (hash_bsize(msg->hdrht) - 1)) != b)
				std::abort();
			check_entry(msg, h);
			++tbl;
		}
	}
	uint32_t lines = 0;
	for (const struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *h = static_cast<const struct sip_hdr *>(le->data);
		inside(h->name);
		inside(h->val);
		++lines;
	}
	if (!tbl || !lines)
		std::abort();

	const enum sip_hdrid ids[] = {SIP_HDR_VIA, SIP_HDR_CONTACT, SIP_HDR_SUPPORTED, SIP_HDR_NONE, SIP_HDR_ROUTE};
	for (enum sip_hdrid id : ids) {
		const uint32_t n = sip_msg_hdr_count(msg, id);
		if ((n == 0) != (sip_msg_hdr(msg, id) == nullptr))
			std::abort();
		const struct sip_hdr *last = sip_msg_hdr_apply(msg, false, id, nullptr, nullptr);
		if ((n == 0) != (last == nullptr))
			std::abort();
		(void)sip_msg_hdr_has_value(msg, id, "outbound");
	}
	(void)sip_msg_xhdr(msg, "X-Fuzz");

	size_t clen;
	if (ok(sip_msg_clen(msg, &clen), {RV_ENOENT, RV_EBADMSG}) && clen > UINT32_MAX)
		std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The bytes in storage of exactly their length, so that reading past
	// them is caught.
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;
	if (size)
		fuzz_check(mbuf_write_mem(mb, data, size));
	mb->pos = 0;
	g_begin = reinterpret_cast<const char *>(mb->buf);
	g_end = g_begin + size;

	// Pipelined messages: decode one after the other from the body
	// position, as a stream transport would after framing.
	for (int round = 0; round < 4; ++round) {
		const size_t before = mb->pos;
		struct sip_msg *msg = nullptr;
		const int err = sip_msg_decode(&msg, mb);
		if (err) {
			ok(err, {RV_ENODATA, RV_EBADMSG, RV_ENOENT});
			if (msg || mb->pos != before)
				std::abort();
			break;
		}
		if (!msg || mb->pos <= before)
			std::abort();
		check(msg, mb);
		mem_deref(msg);
	}

	mem_deref(mb);
	return 0;
}
