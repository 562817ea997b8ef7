// Fuzzes the Event and Subscription-State decoders, on the raw input and on
// every Event, Subscription-State and Allow-Events entry of the input
// decoded as a SIP message. Every view must lie inside the decoded text.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sipevent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Bounds that views are checked against: first the raw copy, then the message buffer.
const char *g_begin;
const char *g_end;

// An empty view passes whatever its pointer; a non-empty one may end exactly at g_end, one past
// the last byte.
void inside(const struct pl &pl)
{
	if (!pl.l)
		return;
	if (!pl.p || pl.p < g_begin || pl.p + pl.l > g_end)
		std::abort();
}

// Both decoders get the same text, and each must succeed or return RV_EBADMSG; another error
// aborts.
void decode(const struct pl *pl)
{
	struct sipevent_event evt;
	int err = sipevent_event_decode(&evt, pl);
	if (err == 0) {
		if (!evt.event.l)
			std::abort();
		inside(evt.event);
		inside(evt.params);
		inside(evt.id);
	} else if (err != RV_EBADMSG)
		std::abort();

	struct sipevent_substate ss;
	err = sipevent_substate_decode(&ss, pl);
	if (err == 0) {
		if (ss.state < -1 || ss.state > 2 || ss.reason < -1 || ss.reason > 5)
			std::abort();
		inside(ss.expires);
		inside(ss.retry_after);
		inside(ss.params);
		(void)sipevent_substate_name(ss.state);
		(void)sipevent_reason_name(ss.reason);
	} else if (err != RV_EBADMSG)
		std::abort();
}

// Returning false lets sip_msg_hdr_apply go on to the next matching header.
bool each_hdr(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
	decode(&hdr->val);
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Sized exactly to a non-empty input, so a memory checker can catch a read past its end.
	std::unique_ptr<char[]> text(new char[size ? size : 1]);
	if (size)
		std::memcpy(text.get(), data, size);
	g_begin = text.get();
	g_end = text.get() + size;
	const struct pl pl = {text.get(), size};
	decode(&pl);

	struct mbuf *mb = mbuf_alloc(size + 1);
	if (!mb)
		return 0;
	(void)mbuf_write_mem(mb, data, size);
	// Decoding starts at pos, which the write left at the end.
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	if (!sip_msg_decode(&msg, mb)) {
		// Header values point into mb's buffer, not into text, so the bounds must move before
		// each_hdr runs.
		g_begin = reinterpret_cast<const char *>(mb->buf);
		g_end = g_begin + mb->end;
		for (enum sip_hdrid id : {SIP_HDR_EVENT, SIP_HDR_SUBSCRIPTION_STATE, SIP_HDR_ALLOW_EVENTS})
			(void)sip_msg_hdr_apply(msg, true, id, each_hdr, nullptr);
		mem_deref(msg);
	}
	mem_deref(mb);
	return 0;
}
