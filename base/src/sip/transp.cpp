// SIP transports: listening sockets, the connection table with its
// time-outs, receiving (datagrams, streams), closing, flushing and
// retiring connections.
#include "sip_priv.h"

#include <base/afam.h>
#include <base/dbg.h>
#include <base/decnum.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/sip/msg.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

struct TranspInfo {
	const char *name;
	const char *srvid;
	const char *param;
	uint16_t port;
	const char *token;
};

// Indexed by enum sip_transp, and sip_transp_decode() turns a row number back into that enum, so
// the rows must stay in enum order. Each lookup checks the value with valid_tp() first, since
// SIP_TRANSP_NONE has no row here.
const TranspInfo kTransp[SIP_TRANSPC] = {
	{"UDP", "_sip._udp", "", 5060, "udp"},
	{"TCP", "_sip._tcp", ";transport=tcp", 5060, "tcp"},
	{"TLS", "_sips._tcp", ";transport=tls", 5061, "tls"},
	{"WS", "_sip._ws", ";transport=ws", 80, "ws"},
	{"WSS", "_sips._ws", ";transport=wss", 443, "wss"},
};

bool valid_tp(enum sip_transp tp)
{
	return tp >= SIP_TRANSP_UDP && tp < SIP_TRANSPC;
}

} // namespace

// Also runs for a half-built transport: transport_add() and sip_transp_add_websock() link the
// object into the list first and on an error just drop it, so the members may still be null here.
void sip_transport_destructor(void *data)
{
	auto *tr = static_cast<struct sip_transport *>(data);

	list_unlink(&tr->le);
	// Received messages may still hold the socket; its address and port
	// must be free for the transports rebuilt after a network change.
	if (tr->tp == SIP_TRANSP_UDP && tr->sock) {
		// The handler argument is this transport, which is about to be freed, while a message that
		// refers to the socket can keep the socket itself alive. The handler has to go before
		// that.
		udp_handler_set(static_cast<struct udp_sock *>(tr->sock), nullptr, nullptr);
		udp_close(static_cast<struct udp_sock *>(tr->sock));
	}

	// The certificates are held by their table entries, so they are flushed out one by one before
	// the table itself is released.
	hash_flush(tr->ht_ccert);
	mem_deref(tr->ht_ccert);
	mem_deref(tr->sock);
	mem_deref(tr->tls);
	mem_deref(tr->http_cli);
	mem_deref(tr->http_sock);
}

namespace {

void ccert_destructor(void *data)
{
	auto *cc = static_cast<struct sip_client_cert *>(data);
	hash_unlink(&cc->he);
	mem_deref(cc->file);
}

void tls_peer_destructor(void *data)
{
	auto *tp = static_cast<struct sip_tls_peer *>(data);
	list_unlink(&tp->le);
	mem_deref(tp->host);
}

// Releases the queue entries on a connection that goes away without
// telling anybody: entries held by a handle are only unlinked.
void queue_release(struct list *ql)
{
	struct le *le = list_head(ql);
	while (le) {
		auto *qent = static_cast<struct sip_queued_send *>(le->data);
		le = le->next;
		list_unlink(&qent->le);
		if (!qent->qentp)
			mem_deref(qent);
	}
}

// Frees a connection whether or not sip_conn_close() ran before. After a close most members are
// already null; without one, the queued sends are dropped here and their handlers are not called.
void conn_destructor(void *data)
{
	auto *conn = static_cast<struct sip_conn *>(data);

	conn->closed = true;
	if (conn->flow) {
		sip_route_flow_detach(conn->flow);
		conn->flow = static_cast<struct sip_route_flow *>(mem_deref(conn->flow));
	}
	tmr_cancel(&conn->tmr);
	tmr_cancel(&conn->tmr_ka);
	list_flush(&conn->kal);
	queue_release(&conn->ql);
	hash_unlink(&conn->he);
	list_unlink(&conn->dle);
	list_unlink(&conn->cle);

	// The upper layers go first: the websocket before its HTTP client, and TLS and the helper
	// before the TCP connection they sit on. sip_conn_close() keeps the same order.
	mem_deref(conn->websock_conn);
	mem_deref(conn->http_cli);
	mem_deref(conn->sc);
	mem_deref(conn->th);
	mem_deref(conn->tc);
	mem_deref(conn->tls);
	mem_deref(conn->mb);
	mem_deref(conn->host);
	mem_deref(conn->pin_host);
}

void idle_handler(void *arg)
{
	sip_conn_close(static_cast<struct sip_conn *>(arg), RV_ETIMEDOUT);
}

// Content-Length of a framed message: decimal digits only, within 32 bits.
int content_length(const struct pl *clen, size_t *len)
{
	uint32_t v = 0;
	const int err = pl_dec_u32(clen, &v);
	if (!err)
		*len = v;
	return err;
}

// One pass over the receive buffer. Returns false when the connection
// closed.
bool stream_process(struct sip_conn *conn)
{
	struct mbuf *mb = conn->mb;

	// Two bytes are the least that can be told apart as a keep-alive. A single leftover byte stays
	// in the buffer until more data is appended to it.
	while (mbuf_get_left(mb) >= 2) {
		const uint8_t *p = mbuf_buf(mb);

		if (p[0] == '\r' && p[1] == '\n') {
			// keep-alives do not hold an accepted connection that never
			// sent a message
			if (conn->heard || !conn->accepted)
				tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_handler, conn);
			mb->pos += 2;
			// p still points at the start of the first CRLF, so p[2] and p[3] are the next two
			// bytes, and the length test after the step covers them. A double CRLF is a ping and
			// is answered with one CRLF; a single one is just skipped.
			if (mbuf_get_left(mb) >= 2 && p[2] == '\r' && p[3] == '\n') {
				mb->pos += 2;
				struct mbuf pong;
				uint8_t crlf[2] = {'\r', '\n'};
				pong.buf = crlf;
				pong.size = pong.end = 2;
				pong.pos = 0;
				const int err = conn->tc ? tcp_send(conn->tc, &pong) : RV_ENOTCONN;
				if (err) {
					sip_conn_close(conn, err);
					return false;
				}
			}
			continue;
		}

		const size_t start = mb->pos;
		struct sip_msg *msg = nullptr;
		int err = sip_msg_decode(&msg, mb);
		// The header section is not complete yet. The connection stays open and
		// sip_conn_stream_recv() appends the next bytes to this buffer.
		if (err == RV_ENODATA)
			return true;
		if (err) {
			sip_conn_close(conn, err);
			return false;
		}

		size_t clen = 0;
		err = content_length(&msg->clen, &clen);
		if (err) {
			mem_deref(msg);
			sip_conn_close(conn, err);
			return false;
		}

		// The headers are complete but the body is not. With Content-Length 100 and 60 bytes here,
		// the position returns to the start of the message, and the whole message is decoded again
		// when more data has come.
		if (mbuf_get_left(mb) < clen) {
			mb->pos = start;
			mem_deref(msg);
			return true;
		}

		// Set only once a whole message is in. From here on an accepted connection leaves its
		// short accept timer for the idle timer, and later keep-alives extend it too.
		conn->heard = true;
		tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_handler, conn);

		// The buffer is cut to this one message while the handlers see it. With the body starting
		// at 400, a length of 150 and data up to 900, the message ends at 550 and the 350 bytes
		// after it wait for the next round.
		const size_t body_end = mb->pos + clen;
		const size_t end = mb->end;
		mb->end = body_end;

		// The message holds a reference to the connection, so a reply can still reach it after
		// this function has returned.
		msg->sock = mem_ref(conn);
		msg->src = conn->paddr;
		msg->dst = conn->laddr;
		msg->tp = conn->sc ? SIP_TRANSP_TLS : SIP_TRANSP_TCP;

		sip_recv(conn->sip, msg, start);
		mem_deref(msg);

		// A handler may have closed the connection. The caller's own reference keeps conn readable
		// for this test, but nothing more may be parsed.
		if (conn->closed)
			return false;

		// What follows the message goes to a buffer of its own: a
		// handler may still hold the message and its buffer.
		if (end > body_end) {
			struct mbuf *rest = mbuf_alloc(end - body_end);
			if (!rest || mbuf_write_mem(rest, mb->buf + body_end, end - body_end)) {
				mem_deref(rest);
				sip_conn_close(conn, RV_ENOMEM);
				return false;
			}
			rest->pos = 0;
			mem_deref(conn->mb);
			conn->mb = mb = rest;
		} else {
			conn->mb = static_cast<struct mbuf *>(mem_deref(conn->mb));
			return true;
		}
	}
	return true;
}

} // namespace

// Fits the body to Content-Length for transports where one packet carries one message; the UDP and
// websocket receivers both use it. With 200 bytes left and a length of 150 the last 50 are cut
// off; with a length of 300 the result is RV_EBADMSG and the callers answer 400.
int sip_datagram_body(struct sip_msg *msg)
{
	size_t clen = 0;
	const int err = sip_msg_clen(msg, &clen);
	if (err == RV_ENOENT)
		return 0; // the datagram ends the body
	if (err)
		return err;
	struct mbuf *mb = msg->mb;
	if (mbuf_get_left(mb) < clen) {
		dbg_printf(DBG_WARNING, "sip: body shorter than Content-Length %zu\n", clen);
		return RV_EBADMSG;
	}
	mb->end = mb->pos + clen; // bytes beyond it are not part of the message
	return 0;
}

void sip_conn_tcp_close(int err, void *arg)
{
	// An orderly close by the peer arrives as 0. It becomes an error here because the handlers of
	// queued sends are told of a failure through this code.
	sip_conn_close(static_cast<struct sip_conn *>(arg), err ? err : RV_ECONNRESET);
}

void sip_conn_stream_recv(struct mbuf *mb, void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);
	if (conn->closed)
		return;

	// Handlers run from stream_process() may close the connection and so drop the table's
	// reference. This one keeps conn valid until the end of the function.
	mem_ref(conn);

	if (conn->mb) {
		const size_t pos = conn->mb->pos;
		// Writing happens at the current position, so it moves to the end for the append and then
		// back to the first unread byte.
		conn->mb->pos = conn->mb->end;
		int err = mbuf_write_mem(conn->mb, mbuf_buf(mb), mbuf_get_left(mb));
		conn->mb->pos = pos;
		// Bounds what an unfinished message can pile up: a peer that keeps sending without
		// completing one is cut off once the unread bytes pass the limit.
		if (!err && mbuf_get_left(conn->mb) > SIP_STREAM_MAX)
			err = RV_EOVERFLOW;
		if (err) {
			sip_conn_close(conn, err);
			mem_deref(conn);
			return;
		}
	} else {
		// With nothing left over, the received buffer is shared instead of copied.
		// stream_process() moves its position and end directly.
		conn->mb = static_cast<struct mbuf *>(mem_ref(mb));
	}

	// stream_process() has already released the buffer when a message ended exactly at its end.
	// What is freed here is a buffer that held nothing but keep-alives after the last message.
	if (stream_process(conn) && conn->mb && !mbuf_get_left(conn->mb))
		conn->mb = static_cast<struct mbuf *>(mem_deref(conn->mb));

	mem_deref(conn);
}

namespace {

void udp_recv_handler(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *tr = static_cast<struct sip_transport *>(arg);
	struct sip *sip = tr->sip;

	// Packets this short, such as CRLF keep-alives, are dropped without a decode attempt or a log
	// line.
	if (mbuf_get_left(mb) < 5)
		return;

	const size_t start = mb->pos;

	struct stun_unknown_attr ua;
	struct stun_msg *smsg = nullptr;
	// STUN shares the port with SIP and is tried first. A binding request is answered with the
	// address it came from; other binding messages go to the client transactions waiting for them.
	// Either way the packet ends here.
	if (!stun_msg_decode(&smsg, mb, &ua)) {
		if (stun_msg_method(smsg) == STUN_METHOD_BINDING) {
			if (stun_msg_class(smsg) == STUN_CLASS_REQUEST)
				(void)stun_reply(STUN_PROTO_UDP, tr->sock, src, 0, smsg, nullptr, 0, false, 2,
					STUN_ATTR_XOR_MAPPED_ADDR, src, STUN_ATTR_SOFTWARE, sip->software);
			else
				(void)stun_ctrans_recv(sip->stun, smsg, &ua);
		}
		mem_deref(smsg);
		return;
	}
	// The failed STUN attempt may have moved the position, and SIP decoding must begin at the
	// first byte.
	mb->pos = start;

	struct sip_msg *msg = nullptr;
	const int err = sip_msg_decode(&msg, mb);
	if (err) {
		dbg_printf(DBG_WARNING, "sip: msg decode err: %m\n", err);
		return;
	}

	// For UDP the message refers to the socket, whereas on stream and websocket transports it
	// refers to a struct sip_conn. Readers of msg->sock must look at msg->tp before casting it.
	msg->sock = mem_ref(tr->sock);
	msg->src = *src;
	msg->dst = tr->laddr;
	msg->tp = SIP_TRANSP_UDP;

	if (sip_datagram_body(msg))
		sip_recv_reject(sip, msg, start, 400, "Bad Request");
	else
		sip_recv(sip, msg, start);
	mem_deref(msg);
}

// Whether one more accepted connection from peer fits the limits. Refusals
// are logged at most every 10 s, with their count.
bool inbound_admit(struct sip *sip, const struct sa *peer)
{
	int nfds = 0, maxfds = 0;
	fd_stats(&nfds, &maxfds);

	// Accepted connections may take at most half of the descriptors: with 256 available the limit
	// is 128, unless SIP_INBOUND_MAX is lower still.
	const uint32_t total_max = std::min<uint32_t>(SIP_INBOUND_MAX, static_cast<uint32_t>(maxfds) / 2);
	const uint32_t peer_max = SIP_INBOUND_PEER_MAX;

	uint32_t total = 0, from_peer = 0;
	for (struct le *le = list_head(&sip->connl); le; le = le->next) {
		const auto *c = static_cast<const struct sip_conn *>(le->data);
		// Outgoing connections and closed ones that are still referenced stay on this list, but do
		// not count against the limits.
		if (!c->accepted || c->closed)
			continue;
		++total;
		// Compares the address without the port, so that one host opening many source ports is
		// counted as one peer. sa_cmp() returns true on a match.
		if (sa_cmp(&c->paddr, peer, SA_ADDR))
			++from_peer;
	}

	const char *why = nullptr;
	uint32_t n = 0, limit = 0;
	// The descriptor reserve is tested before the counts, because it depends on everything the
	// process has open and not just on SIP connections.
	if (maxfds - nfds <= static_cast<int>(SIP_FD_RESERVE)) {
		why = "descriptors in use";
		n = static_cast<uint32_t>(nfds);
		limit = static_cast<uint32_t>(maxfds);
	} else if (total >= total_max) {
		why = "accepted connections";
		n = total;
		limit = total_max;
	} else if (from_peer >= peer_max) {
		why = "connections from this address";
		n = from_peer;
		limit = peer_max;
	} else {
		return true;
	}

	++sip->inbound_refused;
	const uint64_t now = tmr_jiffies();
	// The first refusal is logged at once. With refusals at 0, 3 and 12 seconds, those at 0 and 12
	// are logged, and the second line gives a total of 3.
	if (sip->inbound_refused == 1 || now - sip->refusal_logged >= 10000) {
		sip->refusal_logged = now;
		dbg_printf(DBG_WARNING, "sip: connection from %J refused: %u %s (limit %u), %llu refused in all\n",
			peer, n, why, limit, static_cast<unsigned long long>(sip->inbound_refused));
	}
	return false;
}

// Takes in a new TCP or TLS connection. Until tcp_accept() succeeds, a failure has to refuse the
// pending connection with tcp_reject(); after that, releasing conn also releases the accepted TCP
// connection.
void tcp_conn_handler(const struct sa *peer, void *arg)
{
	auto *tr = static_cast<struct sip_transport *>(arg);
	auto *ts = static_cast<struct tcp_sock *>(tr->sock);

	if (!inbound_admit(tr->sip, peer)) {
		tcp_reject(ts);
		return;
	}

	struct sip_conn *conn = nullptr;
	int err = sip_conn_alloc(&conn, tr->sip, peer, tr->tls ? SIP_TRANSP_TLS : SIP_TRANSP_TCP);
	if (err) {
		tcp_reject(ts);
		return;
	}
	// Must be set before data can arrive: it is what keeps the short accept timer running and what
	// inbound_admit() counts.
	conn->accepted = true;

	err = tcp_accept(&conn->tc, ts, sip_conn_tcp_estab, sip_conn_stream_recv, sip_conn_tcp_close, conn);
	if (err) {
		tcp_reject(ts);
		goto fail;
	}

	(void)tcp_conn_local_get(conn->tc, &conn->laddr);
	if (tr->tos)
		(void)tcp_conn_settos(conn->tc, tr->tos);

	if (tr->tls) {
		conn->tls = static_cast<struct tls *>(mem_ref(tr->tls));
		err = tls_start_tcp(&conn->sc, tr->tls, conn->tc, 0);
		if (!err)
			err = tls_verify_client(conn->sc);
		if (err)
			goto fail;
	}

	// Covers the TLS handshake and the first message together. Neither the established handler nor
	// a keep-alive extends it while no whole message has come.
	tmr_start(&conn->tmr, SIP_ACCEPT_TIMEOUT, idle_handler, conn);
	return;

fail:
	// The table holds the only reference at this point, so leaving it frees conn with whatever was
	// set up so far.
	sip_conn_leave_table(conn);
}

// Common part of the public add functions. UDP opens its socket whatever listen says; a TCP or TLS
// transport without listen has no socket and serves as the local address for outgoing connections.
int transport_add(struct sip *sip, enum sip_transp tp, bool listen, const struct sa *laddr, struct tls *tls)
{
	if (!sip || !laddr || !sa_isset(laddr, SA_ADDR))
		return RV_EINVAL;
	if (tp != SIP_TRANSP_UDP && tp != SIP_TRANSP_TCP && tp != SIP_TRANSP_TLS)
		return RV_EPROTONOSUPPORT;
	if (tp == SIP_TRANSP_TLS && !tls)
		return RV_EINVAL;

	auto *tr =
		static_cast<struct sip_transport *>(mem_zalloc(sizeof(struct sip_transport), sip_transport_destructor));
	if (!tr)
		return RV_ENOMEM;

	tr->sip = sip;
	tr->tp = tp;
	tr->tos = sip->tos;
	list_append(&sip->transpl, &tr->le, tr);

	int err = 0;
	switch (tp) {
	case SIP_TRANSP_UDP: {
		struct udp_sock *us = nullptr;
		err = udp_listen(&us, laddr, udp_recv_handler, tr);
		// Stored before the error is looked at, so that the destructor releases the socket if a
		// later step fails.
		tr->sock = us;
		// a request may fill a whole datagram
		if (!err)
			udp_rxsz_set(us, SIP_UDP_RXSZ);
		if (!err)
			err = udp_local_get(us, &tr->laddr);
		if (!err && tr->tos)
			err = udp_settos(us, tr->tos);
		break;
	}

	default:
		if (tp == SIP_TRANSP_TLS) {
			err = hash_alloc(&tr->ht_ccert, 32);
			tr->tls = static_cast<struct tls *>(mem_ref(tls));
		}
		if (err)
			break;
		if (listen) {
			// a backlog deep enough that a burst of connections does
			// not drop a caller's handshake
			struct tcp_sock *ts = nullptr;
			err = tcp_sock_alloc(&ts, laddr, tcp_conn_handler, tr);
			tr->sock = ts;
			if (!err)
				err = tcp_sock_bind(ts, laddr);
			if (!err)
				err = tcp_sock_listen(ts, SIP_TCP_BACKLOG);
			if (!err)
				err = tcp_sock_local_get(ts, &tr->laddr);
			if (!err && tr->tos)
				err = tcp_settos(ts, tr->tos);
		} else {
			tr->laddr = *laddr;
			// There is no listening port to announce, so the port is cleared and just the address
			// is kept.
			sa_set_port(&tr->laddr, 0);
		}
		break;
	}

	// Dropping the object also unlinks it, so a failed add leaves no trace in the transport list.
	if (err)
		mem_deref(tr);
	return err;
}

int host_af(int af)
{
	return af == RV_AF_INET6 ? AF_INET6 : af;
}

} // namespace

const char *sip_transp_name(enum sip_transp tp)
{
	return valid_tp(tp) ? kTransp[tp].name : "???";
}

const char *sip_transp_srvid(enum sip_transp tp)
{
	return valid_tp(tp) ? kTransp[tp].srvid : "???";
}

const char *sip_transp_param(enum sip_transp tp)
{
	return valid_tp(tp) ? kTransp[tp].param : "";
}

uint16_t sip_transp_port(enum sip_transp tp, uint16_t port)
{
	if (port)
		return port;
	return valid_tp(tp) ? kTransp[tp].port : 0;
}

enum sip_transp sip_transp_decode(const struct pl *pl)
{
	for (int i = 0; i < SIP_TRANSPC; ++i) {
		if (!pl_strcasecmp(pl, kTransp[i].token))
			return (enum sip_transp)i;
	}
	return SIP_TRANSP_NONE;
}

bool sip_transp_reliable(enum sip_transp tp)
{
	// A range test: it needs TCP, TLS, WS and WSS to be neighbours in the enum, with UDP outside
	// the range.
	return tp >= SIP_TRANSP_TCP && tp <= SIP_TRANSP_WSS;
}

// Picks the transport to send from. Family 0 matches both families. Without a destination the
// first match wins; with one, link-local transports are paired only with link-local destinations,
// and among several candidates the system's route decides.
struct sip_transport *sip_transp_find(struct sip *sip, enum sip_transp tp, int af, const struct sa *dst)
{
	if (!sip)
		return nullptr;

	const bool any = !dst || !sa_isset(dst, SA_ADDR);
	struct sip_transport *first = nullptr;
	uint32_t candidates = 0;

	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		auto *tr = static_cast<struct sip_transport *>(le->data);
		if (tr->tp != tp || (af && sa_af(&tr->laddr) != af))
			continue;
		if (any)
			return tr;
		if (sa_is_linklocal(&tr->laddr) != sa_is_linklocal(dst))
			continue;
		if (!first)
			first = tr;
		++candidates;
	}

	// With one candidate the source-address choice cannot change the
	// answer.
	if (candidates < 2)
		return first;

	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		auto *tr = static_cast<struct sip_transport *>(le->data);
		if (tr->tp != tp || (af && sa_af(&tr->laddr) != af) ||
			sa_is_linklocal(&tr->laddr) != sa_is_linklocal(dst))
			continue;

		struct sa d = *dst;
		// A link-local IPv6 address means nothing without its interface, so each candidate is
		// tried with its own scope.
		if (sa_af(&d) == AF_INET6)
			sa_set_scopeid(&d, sa_scopeid(&tr->laddr));
		struct sa src;
		// With transports on networks A and B and a destination in B, the system names the B
		// address as source, and that transport is taken. If no candidate matches, the first one
		// serves as fallback.
		if (!net_dst_source_addr_get(&d, &src) && sa_cmp(&src, &tr->laddr, SA_ADDR))
			return tr;
	}
	return first;
}

int sip_transp_add(struct sip *sip, enum sip_transp tp, const struct sa *laddr, ...)
{
	struct tls *tls = nullptr;
	// The extra argument is read for TLS alone, where the caller must pass a struct tls pointer;
	// reading an argument that was not passed would be undefined.
	if (tp == SIP_TRANSP_TLS) {
		va_list ap;
		va_start(ap, laddr);
		tls = va_arg(ap, struct tls *);
		va_end(ap);
	}
	return transport_add(sip, tp, true, laddr, tls);
}

int sip_transp_add_sock(struct sip *sip, enum sip_transp tp, bool listen, const struct sa *laddr, ...)
{
	struct tls *tls = nullptr;
	if (tp == SIP_TRANSP_TLS) {
		va_list ap;
		va_start(ap, laddr);
		tls = va_arg(ap, struct tls *);
		va_end(ap);
	}
	return transport_add(sip, tp, listen, laddr, tls);
}

// Files the certificate under the sender identity of the URI in each TLS transport present at the
// time of the call. Transports added later do not get it, and with no TLS transport at all the
// call stores nothing and returns 0. The copies made by one call share a serial.
int sip_transp_add_ccert(struct sip *sip, const struct uri *uri, const char *ccertfile, const void *owner)
{
	if (!sip || !uri || !ccertfile)
		return RV_EINVAL;

	uint64_t id = 0;
	int err = sip_sender_identity(&id, uri);
	if (err)
		return err;

	const uint64_t serial = ++sip->next_ccert;
	const int families[2] = {AF_INET, AF_INET6};
	for (int af : families) {
		for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
			auto *tr = static_cast<struct sip_transport *>(le->data);
			if (tr->tp != SIP_TRANSP_TLS || !tr->ht_ccert || sa_af(&tr->laddr) != af)
				continue;

			auto *cc = static_cast<struct sip_client_cert *>(
				mem_zalloc(sizeof(struct sip_client_cert), ccert_destructor));
			if (!cc)
				return RV_ENOMEM;
			if (str_dup(&cc->file, ccertfile)) {
				mem_deref(cc);
				return RV_ENOMEM;
			}
			cc->id = (uint32_t)id;
			cc->owner = owner;
			cc->serial = serial;
			hash_append(tr->ht_ccert, (uint32_t)id, &cc->he, cc);
		}
	}
	return 0;
}

void sip_transp_rm_ccert(struct sip *sip, const struct uri *uri, const void *owner)
{
	uint64_t id = 0;
	if (!sip || !uri || sip_sender_identity(&id, uri))
		return;

	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		auto *tr = static_cast<struct sip_transport *>(le->data);
		if (tr->tp != SIP_TRANSP_TLS || !tr->ht_ccert)
			continue;
		struct le *ce = list_head(hash_list(tr->ht_ccert, (uint32_t)id));
		while (ce) {
			auto *cc = static_cast<struct sip_client_cert *>(ce->data);
			// Releasing an entry unlinks it, so the next element is read first.
			ce = ce->next;
			// The owner must match as well, so that one owner cannot remove a certificate another
			// has set for the same identity.
			if (cc->id == (uint32_t)id && cc->owner == owner)
				mem_deref(cc);
		}
	}
}

const struct sip_client_cert *sip_ccert_find(const struct sip_transport *tr, uint64_t id)
{
	if (!tr || !tr->ht_ccert)
		return nullptr;
	// The bucket holds other identities' certificates too.
	for (struct le *le = list_head(hash_list(tr->ht_ccert, (uint32_t)id)); le; le = le->next) {
		const auto *cc = static_cast<const struct sip_client_cert *>(le->data);
		// Entries are appended, so when an identity has several certificates the one added first
		// is returned.
		if (cc->id == (uint32_t)id)
			return cc;
	}
	return nullptr;
}

int sip_transp_laddr(struct sip *sip, struct sa *laddr, enum sip_transp tp, const struct sa *dst)
{
	if (!sip || !laddr)
		return RV_EINVAL;

	struct sip_transport *tr = sip_transp_find(sip, tp, dst ? sa_af(dst) : 0, dst);
	if (!tr)
		return RV_EPROTONOSUPPORT;

	*laddr = tr->laddr;
	// A port configured for this peer replaces the transport's own, since a stream connection can
	// leave from a port other than the listening one.
	if (tp != SIP_TRANSP_UDP && dst) {
		const struct sip_conncfg *cfg = sip_conncfg_find(sip, dst);
		if (cfg && cfg->srcport)
			sa_set_port(laddr, cfg->srcport);
	}
	return 0;
}

bool sip_transp_supported(struct sip *sip, enum sip_transp tp, int af)
{
	if (!sip)
		return false;
	af = host_af(af);
	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		auto *tr = static_cast<struct sip_transport *>(le->data);
		if (tr->tp == tp && (!af || sa_af(&tr->laddr) == af))
			return true;
	}
	return false;
}

int sip_transp_set_default(struct sip *sip, enum sip_transp tp)
{
	if (!sip)
		return RV_EINVAL;
	sip->tp_def = tp;
	return 0;
}

enum sip_transp sip_transp_default(const struct sip *sip)
{
	return sip ? sip->tp_def : SIP_TRANSP_NONE;
}

// Existing transport sockets are changed at once, and transports added later take the value from
// sip->tos. An error on one socket does not stop the others; the first error is returned.
int sip_settos(struct sip *sip, uint8_t tos)
{
	if (!sip)
		return RV_EINVAL;

	sip->tos = tos;
	int first = 0;
	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		auto *tr = static_cast<struct sip_transport *>(le->data);
		tr->tos = tos;
		if (!tr->sock)
			continue;

		int err = 0;
		if (tr->tp == SIP_TRANSP_UDP)
			err = udp_settos(static_cast<struct udp_sock *>(tr->sock), tos);
		else if (tr->tp == SIP_TRANSP_TCP || tr->tp == SIP_TRANSP_TLS)
			err = tcp_settos(static_cast<struct tcp_sock *>(tr->sock), tos);
		if (err && !first)
			first = err;
	}
	return first;
}

struct tcp_conn *sip_msg_tcpconn(const struct sip_msg *msg)
{
	if (!msg || !msg->sock)
		return nullptr;

	switch (msg->tp) {
	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		return static_cast<const struct sip_conn *>(msg->sock)->tc;
	case SIP_TRANSP_WS:
	case SIP_TRANSP_WSS:
		return sip_conn_tcp(static_cast<const struct sip_conn *>(msg->sock));
	default:
		return nullptr;
	}
}

bool sip_msg_flow_retired(const struct sip_msg *msg)
{
	if (!msg || !msg->sock || !sip_transp_reliable(msg->tp))
		return false;
	return static_cast<const struct sip_conn *>(msg->sock)->flow_retired;
}

// The returned pointer is borrowed: the sole reference belongs to the table. A caller that gives
// up must call sip_conn_leave_table(), and one that runs handlers must take its own reference
// first.
int sip_conn_alloc(struct sip_conn **connp, struct sip *sip, const struct sa *paddr, enum sip_transp tp)
{
	if (!connp || !sip || !paddr || !sip->ht_conn)
		return RV_EINVAL;

	auto *conn = static_cast<struct sip_conn *>(mem_zalloc(sizeof(struct sip_conn), conn_destructor));
	if (!conn)
		return RV_ENOMEM;

	conn->sip = sip;
	conn->paddr = *paddr;
	conn->tp = tp;
	conn->tgen = sip->tgen;
	conn->id = sip_route_connection_id(sip);
	conn->created = tmr_jiffies();

	// The table holds the reference made here.
	hash_append(sip->ht_conn, sa_hash(paddr, SA_ALL), &conn->he, conn);
	conn->in_table = true;
	list_append(&sip->connl, &conn->cle, conn);

	*connp = conn;
	return 0;
}

void sip_conn_leave_table(struct sip_conn *conn)
{
	if (!conn)
		return;
	hash_unlink(&conn->he);
	// in_table tells whether the table's reference is still owed. The hash link cannot tell,
	// because sip_conn_close() and sip_transp_retire_laddr() unlink it earlier. A second call
	// therefore drops nothing.
	if (conn->in_table) {
		conn->in_table = false;
		mem_deref(conn);
	}
}

// Ends a connection and reports err to all that wait on it. The closed flag makes a repeated or
// nested call return at once, and the local reference keeps conn alive through the handlers.
void sip_conn_close(struct sip_conn *conn, int err)
{
	if (!conn || conn->closed)
		return;

	mem_ref(conn);

	conn->closed = true;
	list_unlink(&conn->dle);
	if (conn->flow)
		sip_route_flow_detach(conn->flow);

	// The certificate a refused TLS server presented goes to the requests.
	uint8_t refused_sha256[32];
	// The refusal data belongs to the TLS connection, so the digest is copied out before that is
	// released below.
	const struct tls_conn_d *td = conn->sc ? tls_conn_data(conn->sc) : nullptr;
	const bool refused = td && td->refused;
	if (refused)
		std::memcpy(refused_sha256, td->refused_sha256, sizeof(refused_sha256));

	conn->websock_conn = static_cast<struct websock_conn *>(mem_deref(conn->websock_conn));
	conn->sc = static_cast<struct tls_conn *>(mem_deref(conn->sc));
	conn->th = static_cast<struct tcp_helper *>(mem_deref(conn->th));
	conn->tc = static_cast<struct tcp_conn *>(mem_deref(conn->tc));
	tmr_cancel(&conn->tmr);
	tmr_cancel(&conn->tmr_ka);
	// From here a handler that sends again cannot find this connection in the table and has to
	// open a new one. The table's reference is dropped at the end, in sip_conn_leave_table().
	hash_unlink(&conn->he);

	const uint32_t depth = list_count(&conn->ql);
	struct le *le;
	// Starts from the head each time, because a handler may change the queue. The entry is
	// unlinked before anything is reported, so it cannot be reported twice.
	while ((le = list_head(&conn->ql))) {
		auto *qent = static_cast<struct sip_queued_send *>(le->data);
		list_unlink(&qent->le);

		if (conn->sip)
			sip_conn_emit(conn, SIP_ROUTE_CONN_FAILED, qent->reqid, err, depth, qent->mb);
		if (refused && conn->sip && conn->sip->hooks.request_note_refused_certificate)
			conn->sip->hooks.request_note_refused_certificate(conn->sip, qent->reqid, refused_sha256);

		// Copied out first, since an entry without a handle is freed before its handler runs.
		sip_conn_h *connh = qent->connh;
		void *arg = qent->arg;
		if (!qent->qentp)
			mem_deref(qent);
		if (connh)
			connh(err, arg);
	}

	if (!list_isempty(&conn->kal)) {
		if (conn->sip && conn->sip->hooks.keepalive_signal)
			conn->sip->hooks.keepalive_signal(&conn->kal, err);
		else
			list_flush(&conn->kal);
	}

	sip_conn_leave_table(conn);
	mem_deref(conn);
}

// Every connection of the table, taken out first so that the caller may
// unlink them while walking.
static std::vector<struct sip_conn *> table_conns(struct sip *sip)
{
	std::vector<struct sip_conn *> conns;
	if (!sip->ht_conn)
		return conns;
	hash_apply(
		sip->ht_conn,
		[](struct le *le, void *arg) {
			static_cast<std::vector<struct sip_conn *> *>(arg)->push_back(
				static_cast<struct sip_conn *>(le->data));
			return false;
		},
		&conns);
	return conns;
}

// Used when the network has changed: connections leave the table so that new sends open fresh
// ones, while those still in use drain on their old path. Peer settings and transports go as well
// and must be added again.
void sip_transp_flush(struct sip *sip)
{
	if (!sip)
		return;

	// New connections are stamped with this number in sip_conn_alloc(). The wrap goes to 1, so 0
	// does not come up as a generation here.
	sip->tgen = (sip->tgen == UINT64_MAX) ? 1 : sip->tgen + 1;
	sip_route_bindings_invalidate(sip);
	sip_route_health_flush(sip);

	for (struct sip_conn *conn : table_conns(sip)) {
		// A count above 1 means someone besides the table holds the connection. It goes on the
		// drain list, where sip_transp_retire_laddr() can still find it; the others are freed by
		// the next call.
		if (conn->in_table && !conn->closed && mem_nrefs(conn) > 1)
			list_append(&sip->drainl, &conn->dle, conn);
		sip_conn_leave_table(conn);
	}

	hash_flush(sip->ht_conncfg);
	list_flush(&sip->transpl);
}

void sip_transp_conn_release_all(struct sip *sip)
{
	if (!sip)
		return;

	for (struct sip_conn *conn : table_conns(sip))
		sip_conn_leave_table(conn);

	struct le *le;
	// The drain list holds no references, so its members are unlinked and not released. Their
	// holders free them.
	while ((le = list_head(&sip->drainl)))
		list_unlink(le);
}

void sip_tls_peers_flush(struct sip *sip)
{
	if (sip)
		list_flush(&sip->tls_peerl);
}

// Closes the connections bound to a local address that is gone, both those in the table and those
// draining, and returns how many it closed. The port is ignored in the comparison.
uint32_t sip_transp_retire_laddr(struct sip *sip, const struct sa *laddr)
{
	if (!sip || !laddr || !sa_isset(laddr, SA_ADDR))
		return 0;

	std::vector<struct sip_conn *> conns;
	auto collect = [&](struct sip_conn *conn) {
		if (conn->closed || !sa_isset(&conn->laddr, SA_ADDR) || !sa_cmp(&conn->laddr, laddr, SA_ADDR))
			return;
		// Closing one connection runs handlers that may release others, so each gets a reference
		// before the first is closed.
		conns.push_back(static_cast<struct sip_conn *>(mem_ref(conn)));
	};

	for (struct sip_conn *conn : table_conns(sip))
		collect(conn);
	for (struct le *le = list_head(&sip->drainl); le; le = le->next)
		collect(static_cast<struct sip_conn *>(le->data));

	// All of them are unhooked before any is closed. Otherwise a handler that resends during the
	// first close could pick another connection on the same dead address. in_table stays set, so
	// the table's reference is still dropped later.
	for (struct sip_conn *conn : conns)
		hash_unlink(&conn->he);

	uint32_t n = 0;
	for (struct sip_conn *conn : conns) {
		const enum sip_transp tp = conn->tp;
		const uint64_t id = conn->id;

		conn->flow_retired = true;
		// A handler of an earlier close may have closed this one too. It is then not counted, but
		// its transactions are still retired below.
		if (!conn->closed) {
			if (sip->hooks.ctrans_flow_mark)
				sip->hooks.ctrans_flow_mark(sip, tp, id);
			sip_conn_close(conn, RV_ENETRESET);
			++n;
		}
		// Runs after the close, with the values saved above, so that the connection's queued sends
		// have been reported before its transactions are retired.
		if (sip->hooks.ctrans_flow_retire)
			sip->hooks.ctrans_flow_retire(sip, tp, id, RV_ENETRESET);
		mem_deref(conn);
	}
	return n;
}

void sip_conn_emit(struct sip_conn *conn, int32_t kind, uint64_t reqid, int err, uint32_t depth, const struct mbuf *mb)
{
	if (!conn || !conn->sip)
		return;

	struct sip_route_event ev;
	sip_route_event_init(&ev, kind);

	const uint64_t now = ev.time;
	ev.request_id = reqid;
	ev.conn_id = conn->id;
	ev.transport = conn->tp;
	ev.af = base_af_from_host(sa_af(&conn->paddr));
	ev.port = sa_port(&conn->paddr);
	(void)base_snprintf(ev.addr, sizeof(ev.addr), "%J", &conn->paddr);
	ev.err = err;
	ev.queue_depth = depth;
	ev.elapsed_ms = (uint32_t)(now - conn->created);
	// With creation at 1000, TCP up at 1080 and now at 1230 ms, a TLS connection reports 230
	// elapsed, 80 for the connect and 150 for TLS.
	if (conn->tcp_connected) {
		ev.connect_ms = (uint32_t)(conn->tcp_connected_at - conn->created);
		if (conn->tp == SIP_TRANSP_TLS || conn->tp == SIP_TRANSP_WSS)
			ev.tls_ms = (uint32_t)(now - conn->tcp_connected_at);
	}

	// Takes the first word of the message, so a request starting "INVITE sip:" gives "INVITE".
	// Longer words are cut to leave one byte of the field for the terminator.
	if (mb) {
		const uint8_t *p = mbuf_buf(mb);
		const size_t left = mbuf_get_left(mb);
		size_t i = 0;
		for (; p && i < left && i < sizeof(ev.method) - 1; ++i) {
			if (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')
				break;
			ev.method[i] = (char)p[i];
		}
	}

	if (kind == SIP_ROUTE_CONN_FAILED) {
		// The phase follows from how far the connection got: before TCP was up it is the connect,
		// and after that it is TLS on a secure transport. RV_EACCES changes the class below but
		// not the phase.
		if (!conn->tcp_connected) {
			ev.phase = SIP_ROUTE_PHASE_CONNECT;
			ev.failure_class = SIP_ROUTE_CLASS_TRANSPORT;
			ev.connect_ms = ev.elapsed_ms;
		} else if (conn->tp == SIP_TRANSP_TLS || conn->tp == SIP_TRANSP_WSS) {
			ev.phase = SIP_ROUTE_PHASE_TLS;
			ev.failure_class = SIP_ROUTE_CLASS_TLS_IO;
		} else {
			ev.phase = SIP_ROUTE_PHASE_CONNECT;
			ev.failure_class = SIP_ROUTE_CLASS_TRANSPORT;
		}
		if (err == RV_EACCES)
			ev.failure_class = SIP_ROUTE_CLASS_TLS_SECURITY_POLICY;
	}

	sip_route_emit(conn->sip, &ev);
}

void sip_trace_send(
	struct sip *sip, enum sip_transp tp, const struct sa *src, const struct sa *dst, const struct mbuf *mb)
{
	if (!sip || !sip->traceh || !mb)
		return;
	sip->traceh(true, tp, src, dst, mbuf_buf(mb), mbuf_get_left(mb), sip->arg);
}

void sip_conn_trace(struct sip_conn *conn, struct mbuf *mb)
{
	sip_trace_send(conn->sip, conn->tp, &conn->laddr, &conn->paddr, mb);
}

int sip_conn_write(struct sip_conn *conn, struct mbuf *mb)
{
	if (!conn || conn->closed)
		return RV_ENOTCONN;
	if (conn->websock_conn)
		return sip_conn_ws_write(conn, mb);
	if (!conn->tc)
		return RV_ENOTCONN;
	return tcp_send(conn->tc, mb);
}

uint64_t sip_conn_id(const struct sip_conn *conn)
{
	return conn ? conn->id : 0;
}

enum sip_transp sip_conn_transp(const struct sip_conn *conn)
{
	return conn ? conn->tp : SIP_TRANSP_NONE;
}

const struct sa *sip_conn_peer(const struct sip_conn *conn)
{
	return conn ? &conn->paddr : nullptr;
}

const struct sa *sip_conn_laddr(const struct sip_conn *conn)
{
	return conn ? &conn->laddr : nullptr;
}

bool sip_conn_established(const struct sip_conn *conn)
{
	return conn && conn->established && !conn->closed;
}

bool sip_conn_closed(const struct sip_conn *conn)
{
	return !conn || conn->closed;
}

void sip_conn_tcp_estab(void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);
	if (conn->closed)
		return;

	mem_ref(conn);
	const uint64_t now = tmr_jiffies();

	// A connect time already recorded is kept, so that the handshake time is not counted as
	// connect time.
	if (!conn->tcp_connected) {
		conn->tcp_connected = true;
		conn->tcp_connected_at = now;
	}
	conn->established = true;

	if (conn->sc && str_len(conn->host)) {
		struct sa numeric;
		// Remembers a name for this peer only if conn->host is not a numeric address, which is
		// what the failed parse shows, and the certificate was verified for that name.
		if (sa_set_str(&numeric, conn->host, 0) && tls_peer_verified_host(conn->sc, conn->host))
			sip_tls_peer_remember(conn->sip, &conn->paddr, conn->host);
	}

	// an accepted connection keeps its short timer until a message comes
	if (conn->heard || !conn->accepted)
		tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_handler, conn);
	sip_conn_drain_queue(conn);

	mem_deref(conn);
}

// Sends what was queued while the connection was being set up, oldest first. The queue handlers
// are called on failure only; success is reported through the route events.
void sip_conn_drain_queue(struct sip_conn *conn)
{
	struct le *le = list_head(&conn->ql);
	while (le && !conn->closed) {
		auto *qent = static_cast<struct sip_queued_send *>(le->data);
		le = le->next;
		if (qent->sent)
			continue;

		// Marked before the events and the write, so that a nested run of this function skips the
		// entry.
		qent->sent = true;
		sip_conn_emit(conn, SIP_ROUTE_CONN_ESTABLISHED, qent->reqid, 0, list_count(&conn->ql), qent->mb);
		sip_conn_trace(conn, qent->mb);
		const int err = sip_conn_write(conn, qent->mb);
		if (err) {
			sip_conn_emit(conn, SIP_ROUTE_CONN_FAILED, qent->reqid, err, list_count(&conn->ql), qent->mb);
			list_unlink(&qent->le);
			sip_conn_h *connh = qent->connh;
			void *arg = qent->arg;
			if (!qent->qentp)
				mem_deref(qent);
			if (connh)
				connh(err, arg);
			continue;
		}

		sip_conn_emit(conn, SIP_ROUTE_REQUEST_TRANSMITTED, qent->reqid, 0, 0, qent->mb);
		// An entry held by a handle stays queued after it was sent, so that a later close still
		// reports the failure to its handler. The others are finished and freed.
		if (!qent->qentp) {
			list_unlink(&qent->le);
			mem_deref(qent);
		}
	}
}

void sip_tls_peer_remember(struct sip *sip, const struct sa *peer, const char *host)
{
	if (!sip || !peer || !host)
		return;

	for (struct le *le = list_head(&sip->tls_peerl); le; le = le->next) {
		auto *tp = static_cast<struct sip_tls_peer *>(le->data);
		if (!sa_cmp(&tp->addr, peer, SA_ALL))
			continue;
		// A known peer keeps its place in the list and gets the new name. If the copy fails, the
		// old name stays.
		if (!sip_route_name_eq(tp->host, host)) {
			char *h = nullptr;
			if (!str_dup(&h, host)) {
				mem_deref(tp->host);
				tp->host = h;
			}
		}
		return;
	}

	// Entries are appended, so the head is the oldest. Releasing it unlinks it too, which is what
	// makes the count fall.
	while (list_count(&sip->tls_peerl) >= SIP_TLS_PEERS_MAX)
		mem_deref(list_ledata(list_head(&sip->tls_peerl)));

	auto *tp = static_cast<struct sip_tls_peer *>(mem_zalloc(sizeof(struct sip_tls_peer), tls_peer_destructor));
	if (!tp)
		return;
	tp->addr = *peer;
	if (str_dup(&tp->host, host)) {
		mem_deref(tp);
		return;
	}
	list_append(&sip->tls_peerl, &tp->le, tp);
}

// The returned string belongs to the entry and is valid until that entry is renamed, pushed out or
// flushed.
const char *sip_tls_peer_host(struct sip *sip, const struct sa *peer)
{
	if (!sip || !peer)
		return nullptr;
	for (struct le *le = list_head(&sip->tls_peerl); le; le = le->next) {
		const auto *tp = static_cast<const struct sip_tls_peer *>(le->data);
		if (sa_cmp(&tp->addr, peer, SA_ALL))
			return tp->host;
	}
	return nullptr;
}
