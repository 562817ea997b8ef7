// Replies to received requests: stateful (through a server transaction)
// and stateless.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/msg.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/strans.h>
#include <base/sip/text.h>

#include <cstdarg>

namespace {

// Writes the Via entry; the topmost one gets rport and received.
int write_via(struct mbuf *mb, const struct sip_msg *msg, const struct sip_hdr *hdr, bool top, bool *rport)
{
	// The name and value are copied as received. Only the topmost entry, the one the sender of
	// this request added, goes on to be changed.
	int err = mbuf_printf(mb, "%r: ", &hdr->name);
	if (!top)
		return err | mbuf_printf(mb, "%r\r\n", &hdr->val);

	struct pl rp;
	// msg_param_exists returns 0 when the parameter is present. The value is then written without
	// its rport and a new one is appended: a request that came from source port 40000 gets
	// ";rport=40000". The flag also tells sip_reply_addr to keep the source port.
	if (!msg_param_exists(&msg->via.params, "rport", &rp)) {
		err |= mbuf_write_pl_skip(mb, &hdr->val, &rp);
		err |= mbuf_printf(mb, ";rport=%u", (unsigned)sa_port(&msg->src));
		*rport = true;
	} else {
		err |= mbuf_write_pl(mb, &hdr->val);
	}

	// received is added whenever rport was asked for, even if the Via address already equals the
	// source address.
	if (*rport || !sa_cmp(&msg->src, &msg->via.addr, SA_ADDR))
		err |= mbuf_printf(mb, ";received=%j", &msg->src);

	return err | mbuf_write_str(mb, "\r\n");
}

// How a reply leaves: stateless, or through the transaction in *stp.
struct Mode {
	// Picks sip_strans_reply over sip_send. The transaction pointer is used only when this is set.
	bool stateful;
	struct sip_strans **stp;
	struct mbuf **mbp;
	bool rec_route;
};

// Copies the headers a reply must echo in the order they arrived, adds Server and the caller's
// formatted tail, then sends. The message is built in full first, so an encoding error means
// nothing is sent.
int build_and_send(const Mode &mode, struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason,
	const char *fmt, va_list *ap)
{
	if (!sip || !msg || !sip_text_safe(reason))
		return RV_EINVAL;

	// An ACK is never answered. Returning 0 leaves the caller's transaction pointer and buffer
	// pointer untouched.
	if (!pl_strcmp(&msg->met, "ACK"))
		return 0;

	struct mbuf *mb = mbuf_alloc(1024);
	if (!mb)
		return RV_ENOMEM;

	bool rport = false;
	bool top = true;
	int err = mbuf_printf(mb, "SIP/2.0 %u %s\r\n", (unsigned)scode, reason);

	for (struct le *le = list_head(&msg->hdrl); le && !err; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);

		switch (hdr->id) {
		case SIP_HDR_VIA:
			err = write_via(mb, msg, hdr, top, &rport);
			top = false;
			break;

		case SIP_HDR_TO:
			err = mbuf_printf(mb, "%r: %r", &hdr->name, &hdr->val);
			// A To without a tag gets one from msg->tag, so replies to the same message carry the
			// same tag. A 100 reply goes out without an added tag.
			if (scode > 100 && !pl_isset(&msg->to.tag))
				err |= mbuf_printf(mb, ";tag=%016llx", (unsigned long long)msg->tag);
			err |= mbuf_write_str(mb, "\r\n");
			break;

		case SIP_HDR_RECORD_ROUTE:
			if (mode.rec_route)
				err = mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
			break;

		case SIP_HDR_CSEQ:
		case SIP_HDR_FROM:
		case SIP_HDR_CALL_ID:
			err = mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
			break;

		default:
			break;
		}
	}

	if (!err && sip->software)
		err = mbuf_printf(mb, "Server: %s\r\n", sip->software);

	if (!err) {
		// A caller's format has to supply the rest of the message, including the blank line that
		// ends the headers. Without one the reply is closed here with an empty body.
		if (fmt) {
			va_list aq;
			// Formatting works on a copy, so the caller's argument list is not consumed.
			va_copy(aq, *ap);
			err = mbuf_vprintf_s(mb, fmt, aq);
			va_end(aq);
		} else {
			err = mbuf_write_str(mb, "Content-Length: 0\r\n\r\n");
		}
	}

	if (!err) {
		struct sa dst;
		// Rewinds to the start of the finished message before it is sent.
		mb->pos = 0;
		sip_reply_addr(&dst, msg, rport);
		if (mode.stateful)
			err = sip_strans_reply(mode.stp, sip, msg, &dst, scode, mb);
		else
			err = sip_send(sip, msg->sock, msg->tp, &dst, mb);
	}

	// The caller gets its own reference, and only after a successful send. The reference held here
	// is dropped in either case.
	if (!err && mode.mbp)
		*mode.mbp = static_cast<struct mbuf *>(mem_ref(mb));
	mem_deref(mb);
	return err;
}

int vreply(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason, const char *fmt, va_list *ap)
{
	return build_and_send(Mode{false, nullptr, nullptr, false}, sip, msg, scode, reason, fmt, ap);
}

int vtreply(struct sip_strans **stp, struct mbuf **mbp, struct sip *sip, const struct sip_msg *msg, bool rec_route,
	uint16_t scode, const char *reason, const char *fmt, va_list *ap)
{
	const int err = build_and_send(Mode{true, stp, mbp, rec_route}, sip, msg, scode, reason, fmt, ap);
	// Any failure, including rejected arguments, also drops the transaction the caller passed in.
	if (err && stp)
		*stp = static_cast<struct sip_strans *>(mem_deref(*stp));
	return err;
}

} // namespace

int _sip_replyf_s(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = vreply(sip, msg, scode, reason, fmt, &ap);
	va_end(ap);
	return err;
}

int sip_reply(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason)
{
	// With a null format the trailing argument is never read.
	return _sip_replyf_s(sip, msg, scode, reason, nullptr, (uint64_t)0);
}

int _sip_treplyf_s(struct sip_strans **stp, struct mbuf **mbp, struct sip *sip, const struct sip_msg *msg,
	bool rec_route, uint16_t scode, const char *reason, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = vtreply(stp, mbp, sip, msg, rec_route, scode, reason, fmt, &ap);
	va_end(ap);
	return err;
}

int sip_treply(struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason)
{
	return _sip_treplyf_s(stp, nullptr, sip, msg, false, scode, reason, nullptr, (uint64_t)0);
}

void sip_reply_addr(struct sa *addr, const struct sip_msg *msg, bool rport)
{
	if (!addr || !msg)
		return;

	*addr = msg->src;
	const uint16_t port = sip_transp_port(msg->tp, sa_port(&msg->via.addr));

	// For UDP a usable maddr wins over the source address. Failing that, a request from port 40000
	// is answered at port 40000 if rport was given, otherwise at the port derived from the Via.
	// TCP and TLS use the derived port regardless of rport, and other transports keep the source
	// address and port unchanged.
	switch (msg->tp) {
	case SIP_TRANSP_UDP: {
		struct pl maddr;
		struct sa ma;
		if (!msg_param_decode(&msg->via.params, "maddr", &maddr) && !sa_set(&ma, &maddr, port))
			*addr = ma;
		else if (!rport)
			sa_set_port(addr, port);
		break;
	}

	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		sa_set_port(addr, port);
		break;

	default:
		break;
	}
}
