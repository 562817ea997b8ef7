#pragma once

// The SIP side of a stateful fuzz target: a UDP transport on loopback whose
// peer is a discard socket, what the stack sends read back as messages, and
// the peer's messages handed to the stack as if they came over the wire.
// Include this in the target's one source file.
#include "../base/src/sip/sip_priv.h"
#include "fuzz_check.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/sip/transp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {
// Internal and always inlined: the target is instrumented as if these were
// written out in its own functions, so its coverage counts stay the same.
namespace {

// The stack and where its messages go.
struct SipPeer {
	struct sip *sip = nullptr;
	struct sip_transport *tr = nullptr;
	struct sa laddr; // our UDP address
	struct sa peer;  // the peer's: the discard socket
};

// The target's way to end the run; it does not return.
using Fail = void(const char *what);

// Opens a UDP socket on loopback that takes what the stack sends and keeps
// little of it; it stays open for the process.
[[gnu::always_inline]] inline void open_discard(struct sa *addr, Fail &fail)
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		fail("no discard socket");
	int small = 1024;
	(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) ||
		getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len))
		fail("discard socket");
	fuzz_check(sa_set_str(addr, "127.0.0.1", ntohs(sin.sin_port)));
}

// A stack of our own with transactions, the trace handler and a UDP
// transport on loopback.
[[gnu::always_inline]] inline void alloc_stack(SipPeer &r, sip_trace_handler *trace_h)
{
	fuzz_check(sip_alloc(&r.sip, nullptr, 16, 16, 16, "fuzz", nullptr, nullptr));
	fuzz_check(sip_ctrans_init(r.sip, 16));
	fuzz_check(sip_strans_init(r.sip, 16));
	sip_set_trace_handler(r.sip, trace_h);
	struct sa local;
	fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
	fuzz_check(sip_transp_add(r.sip, SIP_TRANSP_UDP, &local));
}

// Finds the UDP transport towards the discard socket, which plays the peer.
[[gnu::always_inline]] inline void find_transport(SipPeer &r, const struct sa &discard, Fail &fail)
{
	fuzz_check(sip_transp_laddr(r.sip, &r.laddr, SIP_TRANSP_UDP, nullptr));
	r.tr = sip_transp_find(r.sip, SIP_TRANSP_UDP, sa_af(&r.laddr), &discard);
	if (!r.tr)
		fail("no transport");
	r.peer = discard;
}

std::string pl_str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

std::string hdr_text(const struct sip_msg *msg, enum sip_hdrid id)
{
	const struct sip_hdr *h = sip_msg_hdr(msg, id);
	return h ? pl_str(h->val) : std::string();
}

bool collect_via(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
	*static_cast<std::string *>(arg) += "Via: " + pl_str(hdr->val) + "\r\n";
	return false;
}

// A buffer that holds s, read from its start.
[[maybe_unused]] struct mbuf *text_mbuf(const char *s)
{
	struct mbuf *mb = mbuf_alloc(64);
	if (mb) {
		(void)mbuf_write_str(mb, s);
		mb->pos = 0;
	}
	return mb;
}

// A request the stack sent, kept for the peer's response.
struct Sent {
	std::string method, vias, from, to, callid, cseq;
	bool has_to_tag = false;
};

[[gnu::always_inline]] inline Sent sent_request(const struct sip_msg *msg)
{
	Sent r;
	r.method = pl_str(msg->met);
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_VIA, collect_via, &r.vias);
	r.from = hdr_text(msg, SIP_HDR_FROM);
	r.to = hdr_text(msg, SIP_HDR_TO);
	r.has_to_tag = msg->to.tag.l > 0;
	r.callid = pl_str(msg->callid);
	r.cseq = hdr_text(msg, SIP_HDR_CSEQ);
	return r;
}

// Keeps the last eight requests sent.
[[gnu::always_inline]] inline void keep_sent(std::vector<Sent> &sent, Sent &&r)
{
	if (sent.size() >= 8)
		sent.erase(sent.begin());
	sent.push_back(std::move(r));
}

// The first line of a datagram on stderr, with its direction.
[[gnu::always_inline]] inline void show_first_line(bool sent, const uint8_t *pkt, size_t len)
{
	const uint8_t *eol = static_cast<const uint8_t *>(memchr(pkt, '\r', len));
	std::fprintf(stderr, "%s %.*s\n", sent ? "->" : "<-", static_cast<int>(eol ? eol - pkt : len),
		reinterpret_cast<const char *>(pkt));
}

// Decodes a datagram from the trace handler into *msgp.
[[gnu::always_inline]] inline int decode_datagram(struct sip_msg **msgp, const uint8_t *pkt, size_t len)
{
	struct mbuf *mb = mbuf_alloc(len + 1);
	if (!mb)
		return ENOMEM;
	(void)mbuf_write_mem(mb, pkt, len);
	mb->pos = 0;
	const int err = sip_msg_decode(msgp, mb);
	mem_deref(mb);
	return err;
}

// What we learn from a response we sent in a dialog the peer keeps: our tag
// where the peer called, and the RSeq of a reliable provisional response.
template <class Slot>
[[gnu::always_inline]] inline void learn_response(Slot &s, const struct sip_msg *msg)
{
	if (s.incoming && msg->to.tag.l)
		s.our_tag = pl_str(msg->to.tag);
	const struct sip_hdr *rseq = sip_msg_hdr(msg, SIP_HDR_RSEQ);
	if (rseq) {
		s.our_rseq = pl_u32(&rseq->val);
		s.our_rseq_cs = msg->cseq.num;
	}
}

// The start of a request from the peer: the request line to us, the
// peer's Via with branch, Max-Forwards, From, To (with to_tag where
// with_to_tag), Call-ID and CSeq. The branch is a string or a C string.
template <class Text>
[[gnu::always_inline]] inline std::string request_head(const SipPeer &p, const char *met, const Text &branch,
	const std::string &from_tag, bool with_to_tag, const std::string &to_tag, const std::string &callid,
	uint32_t cseq)
{
	char addr[80];
	(void)base_snprintf(addr, sizeof(addr), "%J", &p.peer);
	char us[80];
	(void)base_snprintf(us, sizeof(us), "%J", &p.laddr);
	std::string m = std::string(met) + " sip:fuzz@" + us + " SIP/2.0\r\n";
	m += std::string("Via: SIP/2.0/UDP ") + addr + ";branch=" + branch + "\r\n";
	m += "Max-Forwards: 70\r\n";
	m += std::string("From: <sip:peer@") + addr + ">;tag=" + from_tag + "\r\n";
	m += std::string("To: <sip:fuzz@") + us + ">" + (with_to_tag ? ";tag=" + to_tag : std::string()) + "\r\n";
	m += "Call-ID: " + callid + "\r\n";
	char buf[64];
	(void)base_snprintf(buf, sizeof(buf), "CSeq: %u %s\r\n", cseq, met);
	m += buf;
	return m;
}

// A response status the peer may send.
struct Status {
	uint16_t code;
	const char *reason;
};

// The start of the peer's response to a request we sent: the status line,
// our Vias, From, To with the peer's tag (kept as it was on a 100 or where
// the request had one), Call-ID, CSeq and, with contact, the peer's Contact.
[[gnu::always_inline]] inline std::string response_head(
	const SipPeer &p, const Sent &r, const Status &st, const std::string &tag, bool contact)
{
	char addr[80];
	(void)base_snprintf(addr, sizeof(addr), "%J", &p.peer);
	char buf[160];
	(void)base_snprintf(buf, sizeof(buf), "SIP/2.0 %u %s\r\n", st.code, st.reason);
	std::string m = buf;
	m += r.vias;
	m += "From: " + r.from + "\r\n";
	if (r.has_to_tag || st.code == 100)
		m += "To: " + r.to + "\r\n";
	else
		m += "To: " + r.to + ";tag=" + tag + "\r\n";
	m += "Call-ID: " + r.callid + "\r\n";
	m += "CSeq: " + r.cseq + "\r\n";
	if (contact)
		m += std::string("Contact: <sip:peer@") + addr + ">\r\n";
	return m;
}

// The peer's digest challenge in a 401 or 407.
[[gnu::always_inline]] inline void add_challenge(std::string &m, uint16_t code)
{
	if (code == 401)
		m += "WWW-Authenticate: Digest realm=\"fuzz\", nonce=\"n0\", qop=\"auth\"\r\n";
	if (code == 407)
		m += "Proxy-Authenticate: Digest realm=\"fuzz\", nonce=\"n1\"\r\n";
}

// Hands a message to the stack as a datagram from the peer. Text shorter
// than min_len is dropped.
[[gnu::always_inline]] inline void deliver(const SipPeer &r, const std::string &text, size_t min_len = 0)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	if (!mb)
		return;
	(void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	if (mbuf_get_left(mb) >= min_len && !sip_msg_decode(&msg, mb)) {
		msg->sock = mem_ref(r.tr->sock);
		msg->src = r.peer;
		msg->dst = r.tr->laddr;
		msg->tp = SIP_TRANSP_UDP;
		if (sip_datagram_body(msg))
			sip_recv_reject(r.sip, msg, 0, 400, "Bad Request");
		else
			sip_recv(r.sip, msg, 0);
		mem_deref(msg);
	}
	mem_deref(mb);
}

} // namespace
} // namespace fuzz
