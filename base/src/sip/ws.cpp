// Websocket transports (WS, WSS): the HTTP(S) listener that accepts
// websocket connections with the "sip" subprotocol, outgoing websocket
// connections opened through the transport's HTTP client, and SIP messages
// carried one per binary message.
#include "sip_priv.h"

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/http.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/websock.h>

#include <cstring>

namespace {

void idle_timeout(void *arg)
{
	sip_conn_close(static_cast<struct sip_conn *>(arg), RV_ETIMEDOUT);
}

void ws_recv(const struct websock_hdr *hdr, struct mbuf *mb, void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);

	// Control frames and other opcodes are ignored. Text frames are accepted beside binary ones,
	// although this side sends binary.
	if (conn->closed || (hdr->opcode != WEBSOCK_BIN && hdr->opcode != WEBSOCK_TEXT))
		return;
	if (mbuf_get_left(mb) < 5)
		return;

	// Restarted before decoding, so a frame that turns out not to be SIP also counts as activity.
	tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_timeout, conn);

	const size_t start = mb->pos;
	struct sip_msg *msg = nullptr;
	const int err = sip_msg_decode(&msg, mb);
	if (err) {
		dbg_printf(DBG_WARNING, "sip: msg decode err: %m\n", err);
		return;
	}

	// The handlers may close the connection and drop the table's reference; this one lasts until
	// the message has been released.
	mem_ref(conn);
	msg->sock = mem_ref(conn);
	msg->src = conn->paddr;
	msg->dst = conn->laddr;
	msg->tp = conn->tp;
	if (sip_datagram_body(msg))
		sip_recv_reject(conn->sip, msg, start, 400, "Bad Request");
	else
		sip_recv(conn->sip, msg, start);
	mem_deref(msg);
	mem_deref(conn);
}

void ws_close(int err, void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);
	dbg_printf(DBG_INFO, "sip: websock connection closed (%m)\n", err);
	// A close without an error still has to fail the queued sends, so 0 is turned into an error
	// code.
	sip_conn_close(conn, err ? err : RV_ECONNRESET);
}

// Runs when an outgoing websocket is up, and sends what sip_ws_send() queued meanwhile. Accepted
// websockets do not come through here: http_req_handler() marks them established itself.
void ws_estab(void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);
	if (conn->closed)
		return;

	dbg_printf(
		DBG_INFO, "<%p> %s websock established to %J\n", (void *)conn, sip_transp_name(conn->tp), &conn->paddr);
	conn->established = true;
	if (!conn->tcp_connected) {
		conn->tcp_connected = true;
		conn->tcp_connected_at = tmr_jiffies();
	}
	(void)tcp_conn_local_get(websock_tcp(conn->websock_conn), &conn->laddr);

	mem_ref(conn);
	struct le *le = list_head(&conn->ql);
	while (le && !conn->closed) {
		auto *qent = static_cast<struct sip_queued_send *>(le->data);
		le = le->next;
		if (qent->sent)
			continue;

		qent->sent = true;
		sip_conn_trace(conn, qent->mb);
		dbg_printf(DBG_DEBUG, "--> send\n");
		const int err = sip_conn_ws_write(conn, qent->mb);

		// A handler is called for a failed write only. An entry with a handle stays queued after
		// success, so that sip_conn_close() can still report a later loss.
		sip_conn_h *connh = err ? qent->connh : nullptr;
		void *harg = qent->arg;
		if (err || !qent->qentp) {
			// Unlinked and, without a handle, freed before its handler runs; connh and harg were
			// copied for that reason.
			list_unlink(&qent->le);
			if (!qent->qentp)
				mem_deref(qent);
		}
		if (connh)
			connh(err, harg);
	}
	mem_deref(conn);
}

// Turns an HTTP request into a SIP connection. The subprotocol is checked before anything is
// allocated, and each refusal is answered with a 500.
void http_req_handler(struct http_conn *htconn, const struct http_msg *msg, void *arg)
{
	auto *tr = static_cast<struct sip_transport *>(arg);
	struct sip *sip = tr->sip;
	const struct sa *peer = http_conn_peer(htconn);

	dbg_printf(DBG_INFO, "http request from %J\n", peer);

	const struct http_hdr *hdr = http_msg_hdr(msg, HTTP_HDR_SEC_WEBSOCKET_PROTOCOL);
	if (!hdr) {
		dbg_printf(DBG_WARNING, "sip: missing Sec-WebSocket-Protocol header\n");
		(void)http_reply(htconn, 500, "Server Error", nullptr);
		return;
	}
	if (pl_strcasecmp(&hdr->val, "sip")) {
		dbg_printf(DBG_WARNING, "sip: unknown Sec-WebSocket-Protocol '%r'\n", &hdr->val);
		(void)http_reply(htconn, 500, "Server Error", nullptr);
		return;
	}

	struct sip_conn *conn = nullptr;
	int err = sip_conn_alloc(&conn, sip, peer, tr->tp);
	if (err) {
		(void)http_reply(htconn, 500, "Server Error", nullptr);
		return;
	}

	err = websock_accept_proto(
		&conn->websock_conn, "sip", sip->websock, htconn, msg, SIP_WS_PING_INTERVAL, ws_recv, ws_close, conn);
	if (err) {
		(void)http_reply(htconn, 500, "Server Error", nullptr);
		// The table's reference is the only one, so this frees the connection that was just
		// allocated.
		sip_conn_leave_table(conn);
		return;
	}

	(void)tcp_conn_local_get(websock_tcp(conn->websock_conn), &conn->laddr);
	// The handshake ended with the accept, so the connection can be written to at once and needs
	// no queue run.
	conn->tcp_connected = true;
	conn->tcp_connected_at = tmr_jiffies();
	conn->established = true;
	tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_timeout, conn);
}

void ws_shutdown(void *arg)
{
	auto *sip = static_cast<struct sip *>(arg);
	if (sip->exith)
		sip->exith(sip->arg);
}

} // namespace

int sip_ws_alloc(struct sip *sip)
{
	return websock_alloc(&sip->websock, ws_shutdown, sip);
}

void sip_ws_shutdown(struct sip *sip)
{
	// The instance stays referenced by the stack: the shutdown handler
	// finds it alive and the final teardown releases it.
	websock_shutdown(sip->websock);
}

// Adds a websocket transport. As a server it listens through HTTP or HTTPS; otherwise it merely
// stands for the local address of outgoing connections. tr->sock stays null in both cases, so
// sip_settos() records the value without touching a socket.
int sip_transp_add_websock(
	struct sip *sip, enum sip_transp tp, const struct sa *laddr, bool server, const char *cert, struct tls *tls)
{
	if (!sip || !laddr || !sa_isset(laddr, SA_ADDR))
		return RV_EINVAL;
	if (tp != SIP_TRANSP_WS && tp != SIP_TRANSP_WSS)
		return RV_EPROTONOSUPPORT;

	auto *tr =
		static_cast<struct sip_transport *>(mem_zalloc(sizeof(struct sip_transport), sip_transport_destructor));
	if (!tr)
		return RV_ENOMEM;

	tr->sip = sip;
	tr->tp = tp;
	tr->tos = sip->tos;
	tr->tls = static_cast<struct tls *>(mem_ref(tls));
	list_append(&sip->transpl, &tr->le, tr);

	int err = 0;
	if (server) {
		if (tp == SIP_TRANSP_WSS) {
			err = https_listen(&tr->http_sock, laddr, cert, http_req_handler, tr);
			if (err)
				dbg_printf(DBG_WARNING, "websock: https_listen error (%m)\n", err);
		} else {
			err = http_listen(&tr->http_sock, laddr, http_req_handler, tr);
			if (err)
				dbg_printf(DBG_WARNING, "websock: http_listen error (%m)\n", err);
		}
		// The real address is read back, since the caller may have left the choice of port to the
		// system.
		if (!err)
			err = tcp_sock_local_get(http_sock_tcp(tr->http_sock), &tr->laddr);
	} else {
		tr->laddr = *laddr;
		sa_set_port(&tr->laddr, 9);
	}

	if (err)
		mem_deref(tr);
	return err;
}

int sip_conn_ws_write(struct sip_conn *conn, struct mbuf *mb)
{
	if (!conn || !conn->websock_conn)
		return RV_ENOTCONN;
	// The message is passed as pointer and length, so its bytes are not read as a format string
	// and need no terminator.
	return websock_send(conn->websock_conn, WEBSOCK_BIN, "%b", mbuf_buf(mb), mbuf_get_left(mb));
}

namespace {

// The pinned certificates of a secure websocket being opened: those its
// connection was opened with.
size_t ws_tls_pins(const char *, const struct sa *, uint8_t (*pins)[32], size_t max, void *arg)
{
	const auto *conn = static_cast<const struct sip_conn *>(arg);
	// Copies no more than the caller has room for: with 3 pins and room for 2, the first 2 are
	// copied and 2 is returned.
	const size_t n = conn->trust.n < max ? conn->trust.n : max;
	for (size_t i = 0; i < n; ++i)
		std::memcpy(pins[i], conn->trust.pins[i], 32);
	return n;
}

// A secure websocket's own HTTP client, so that its handshake checks its
// own pins.
int ws_own_client(struct sip_conn *conn, struct sip *sip, struct sip_transport *tr)
{
	int err = http_client_alloc(&conn->http_cli, sip->dnsc);
	if (!err && tr->tls)
		err = http_client_set_tls(conn->http_cli, tr->tls);
	if (!err)
		http_client_set_tls_pin_handler(conn->http_cli, ws_tls_pins, conn);
	return err;
}

} // namespace

// Sends over a websocket to dst, reusing an open one if possible. On an established connection the
// message goes out at once and the result is returned directly, with no queue entry made;
// otherwise it is queued and connh hears of a later failure.
int sip_ws_send(struct sip *sip, struct sip_transport *tr, const struct sa *dst, const char *host, uint64_t sender,
	uint64_t policy, struct mbuf *mb, uint64_t reqid, struct sip_queued_send **qentp, sip_conn_h *connh, void *arg)
{
	if (!sip->ht_conn)
		return RV_ENOTCONN;

	const bool secure = tr->tp == SIP_TRANSP_WSS;
	struct sip_tls_trust trust {};
	if (secure)
		sip_tls_trust_get(&trust, sip, host, dst, sender, policy, false);
	for (struct le *le = list_head(hash_list(sip->ht_conn, sa_hash(dst, SA_ALL))); le; le = le->next) {
		auto *conn = static_cast<struct sip_conn *>(le->data);
		// A secure connection is reused only if it was opened under the same trust settings. Two
		// senders with different pins for one peer thus get separate connections.
		if (!conn->websock_conn || conn->closed || !sa_cmp(&conn->paddr, dst, SA_ALL) || conn->tp != tr->tp ||
			(secure && !sip_tls_trust_eq(&conn->trust, &trust)))
			continue;

		if (conn->established) {
			sip_conn_trace(conn, mb);
			const int err = sip_conn_ws_write(conn, mb);
			if (!err)
				sip->last_connid = conn->id;
			return err;
		}
		// The handshake is still running, so the message joins the queue that ws_estab() sends.
		return sip_conn_enqueue(qentp, conn, mb, reqid, connh, arg);
	}

	struct sip_conn *conn = nullptr;
	int err = sip_conn_alloc(&conn, sip, dst, tr->tp);
	if (err)
		return err;
	if (host && str_dup(&conn->pin_host, host)) {
		sip_conn_leave_table(conn);
		return RV_ENOMEM;
	}
	if (secure) {
		// Kept in the connection: ws_tls_pins() reads it during the handshake, and the search
		// above compares later sends with it.
		sip_tls_trust_get(&conn->trust, sip, host, dst, sender, policy, true);
		err = ws_own_client(conn, sip, tr);
		if (err) {
			dbg_printf(DBG_WARNING, "transp: could not create http client (%m)\n", err);
			sip_conn_leave_table(conn);
			return err;
		}
	}

	char url[128];
	const char *scheme = tr->tp == SIP_TRANSP_WSS ? "wss" : "ws";
	// With port 0 the port is left out of the URL, so the default of the scheme applies.
	if (sa_port(dst))
		(void)base_snprintf(url, sizeof(url), "%s://%J/", scheme, dst);
	else
		(void)base_snprintf(url, sizeof(url), "%s://%j/", scheme, dst);

	// Plain websockets share one client per transport, created at the first send.
	if (!secure && !tr->http_cli) {
		err = http_client_alloc(&tr->http_cli, sip->dnsc);
		if (!err && tr->tls)
			err = http_client_set_tls(tr->http_cli, tr->tls);
		if (err) {
			// Reset to null so that the next send creates a new client and does not use one that
			// was only partly set up.
			tr->http_cli = static_cast<struct http_cli *>(mem_deref(tr->http_cli));
			dbg_printf(DBG_WARNING, "transp: could not create http client (%m)\n", err);
			sip_conn_leave_table(conn);
			return err;
		}
	}

	dbg_printf(DBG_INFO, "websock: connecting to '%s'\n", url);
	err = websock_connect(&conn->websock_conn, sip->websock, secure ? conn->http_cli : tr->http_cli, url,
		SIP_WS_PING_INTERVAL, ws_estab, ws_recv, ws_close, conn, "Sec-WebSocket-Protocol: sip\r\n");
	if (err) {
		dbg_printf(DBG_WARNING, "websock_connect: %m\n", err);
		sip_conn_leave_table(conn);
		return err;
	}

	tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_timeout, conn);
	// Queued after the connect has started; ws_estab() sends it once the handshake is done.
	return sip_conn_enqueue(qentp, conn, mb, reqid, connh, arg);
}

// hash_apply() stops at the first element for which the function returns true and returns it, so a
// non-null result means the table holds at least one websocket connection.
bool sip_ws_busy(const struct sip *sip)
{
	if (!sip->ht_conn)
		return false;
	return hash_apply(
		       sip->ht_conn,
		       [](struct le *le, void *) {
			       return static_cast<const struct sip_conn *>(le->data)->websock_conn != nullptr;
		       },
		       nullptr) != nullptr;
}

// The TCP connection under a websocket belongs to the websocket layer and is not in conn->tc, so
// it is asked for there.
struct tcp_conn *sip_conn_tcp(const struct sip_conn *conn)
{
	if (!conn)
		return nullptr;
	if (conn->websock_conn)
		return websock_tcp(conn->websock_conn);
	return conn->tc;
}
