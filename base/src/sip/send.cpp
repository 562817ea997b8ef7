// Sending: the path of a message (route binding, UDP socket, existing or
// new connection), TLS verification per host name, queueing on connections
// that are not ready, and the connection route events.
#include "sip_priv.h"

#include <base/afam.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <cstring>

namespace {

bool is_numeric(const char *host)
{
	struct sa tmp;
	return host && !sa_set_str(&tmp, host, 0);
}

void qent_destructor(void *data)
{
	auto *qent = static_cast<struct sip_queued_send *>(data);
	list_unlink(&qent->le);
	mem_deref(qent->mb);
	if (qent->qentp)
		*qent->qentp = nullptr;
}

void idle_timeout(void *arg)
{
	sip_conn_close(static_cast<struct sip_conn *>(arg), RV_ETIMEDOUT);
}

// Route event of a send that has no connection (UDP).
void emit_plain(
	struct sip *sip, int32_t kind, uint64_t reqid, enum sip_transp tp, const struct sa *dst, const struct mbuf *mb)
{
	struct sip_route_event ev;
	sip_route_event_init(&ev, kind);
	ev.request_id = reqid;
	ev.transport = tp;
	ev.af = base_af_from_host(sa_af(dst));
	ev.port = sa_port(dst);
	(void)base_snprintf(ev.addr, sizeof(ev.addr), "%J", dst);

	const uint8_t *p = mbuf_buf(mb);
	const size_t left = mbuf_get_left(mb);
	for (size_t i = 0; p && i < left && i < sizeof(ev.method) - 1; ++i) {
		if (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')
			break;
		ev.method[i] = (char)p[i];
	}

	sip_route_emit(sip, &ev);
}

// Sender identity of an outgoing message: its From URI; 0 when the message
// does not decode.
uint64_t message_identity(struct mbuf *mb)
{
	struct sip_msg *msg = nullptr;
	uint64_t id = 0;

	mb->pos = 0;
	if (!sip_msg_decode(&msg, mb))
		(void)sip_sender_identity(&id, &msg->from.addr.uri);
	mem_deref(msg);
	mb->pos = 0;
	return id;
}

// Sender identity of the message of a send: the one given for a message the
// transport handler is still to write, else its From URI's.
uint64_t sender_of(const struct sip_transp_req *req)
{
	return req->sender ? req->sender : message_identity(req->mb);
}

// The path chosen for one message.
struct send_path {
	void *sock;                 // socket or connection to use, or null
	struct sa dst;              // destination, link-local scope filled in
	const char *host;           // name a stream connection is matched and verified by
	uint64_t tls_id;            // sender identity a TLS connection belongs to
	uint64_t ccert;             // client certificate it must have been opened with (serial, 0: none)
	struct sip_tls_trust trust; // pins a TLS connection must be verified against
	char addrtext[64];          // host of a TLS peer that has no name
};

bool conn_match(const struct sip *sip, const struct sip_conn *conn, enum sip_transp tp, const struct send_path *path)
{
	const struct sa *dst = &path->dst;
	if (conn->tp != tp || conn->closed || conn->tgen != sip->tgen || !sa_cmp(&conn->paddr, dst, SA_ALL))
		return false;
	if (tp == SIP_TRANSP_TLS)
		return conn->sc && sip_route_name_eq(conn->host, path->host) && conn->tls_id == path->tls_id &&
		       conn->ccert == path->ccert && sip_tls_trust_eq(&conn->trust, &path->trust);
	return !conn->sc;
}

struct sip_conn *conn_lookup(struct sip *sip, enum sip_transp tp, const struct send_path *path)
{
	if (!sip->ht_conn)
		return nullptr;
	for (struct le *le = list_head(hash_list(sip->ht_conn, sa_hash(&path->dst, SA_ALL))); le; le = le->next) {
		auto *conn = static_cast<struct sip_conn *>(le->data);
		if (conn_match(sip, conn, tp, path))
			return conn;
	}
	return nullptr;
}

} // namespace

int sip_conn_enqueue(struct sip_queued_send **qentp, struct sip_conn *conn, struct mbuf *mb, uint64_t reqid,
	sip_conn_h *connh, void *arg)
{
	auto *qent = static_cast<struct sip_queued_send *>(mem_zalloc(sizeof(struct sip_queued_send), qent_destructor));
	if (!qent)
		return RV_ENOMEM;

	qent->mb = static_cast<struct mbuf *>(mem_ref(mb));
	qent->connh = connh;
	qent->arg = arg;
	qent->reqid = reqid;
	list_append(&conn->ql, &qent->le, qent);

	if (qentp) {
		qent->qentp = qentp;
		*qentp = qent;
	}
	conn->sip->last_connid = conn->id;
	return 0;
}

namespace {

// Writes on an established connection: reused, traced, written,
// transmitted. A failed write closes the connection.
int write_established(struct sip_conn *conn, struct mbuf *mb, uint64_t reqid)
{
	struct sip *sip = conn->sip;

	sip_conn_emit(conn, SIP_ROUTE_CONN_REUSED, reqid, 0, list_count(&conn->ql), mb);
	sip_conn_trace(conn, mb);

	const int err = sip_conn_write(conn, mb);
	if (err) {
		sip_conn_close(conn, err);
		return err;
	}

	sip_conn_emit(conn, SIP_ROUTE_REQUEST_TRANSMITTED, reqid, 0, 0, mb);
	sip->last_connid = conn->id;
	return 0;
}

// Records when TCP connected under TLS (once).
bool tcp_time_estab(int *err, bool active, void *arg)
{
	(void)err;
	(void)active;
	auto *conn = static_cast<struct sip_conn *>(arg);
	if (!conn->tcp_connected) {
		conn->tcp_connected = true;
		conn->tcp_connected_at = tmr_jiffies();
	}
	return false;
}

// A new connection for the message.
int open_conn(struct sip_conn **connp, struct sip *sip, const struct sip_transp_req *req, const struct send_path *path)
{
	const enum sip_transp tp = req->tp;
	const struct sa *dst = &path->dst;
	const char *host = path->host;
	const uint64_t tls_id = path->tls_id;
	struct mbuf *mb = req->mb;
	const uint64_t reqid = req->reqid;
	sip_transp_h *transph = req->transph;
	void *arg = req->arg;

	struct sip_conn *conn = nullptr;
	int err = sip_conn_alloc(&conn, sip, dst, tp);
	if (err)
		return err;

	conn->tls_id = tls_id;
	if (host)
		err = str_dup(&conn->host, host);
	if (!err)
		err = sip_conn_flow(conn);
	if (err) {
		sip_conn_leave_table(conn);
		return err;
	}

	sip_conn_emit(conn, SIP_ROUTE_CONN_CREATED, reqid, 0, 0, mb);

	const struct sip_conncfg *cfg = sip_conncfg_find(sip, dst);
	if (cfg && cfg->srcport) {
		struct sa local;
		sa_init(&local, sa_af(dst));
		sa_set_port(&local, cfg->srcport);
		err = tcp_connect_bind(
			&conn->tc, dst, sip_conn_tcp_estab, sip_conn_stream_recv, sip_conn_tcp_close, &local, conn);
	} else {
		err = tcp_connect(&conn->tc, dst, sip_conn_tcp_estab, sip_conn_stream_recv, sip_conn_tcp_close, conn);
	}
	if (err)
		goto fail;

	if (tcp_conn_local_get(conn->tc, &conn->laddr) || !sa_isset(&conn->laddr, SA_ALL)) {
		const struct sip_transport *tr = sip_transp_find(sip, tp, sa_af(dst), dst);
		if (tr) {
			const uint16_t port = sa_port(&conn->laddr);
			if (!sa_isset(&conn->laddr, SA_ADDR) || sa_af(&conn->laddr) != sa_af(&tr->laddr))
				conn->laddr = tr->laddr;
			if (port)
				sa_set_port(&conn->laddr, port);
		}
	}

	if (transph) {
		err = transph(&conn->laddr, dst, mb, arg);
		if (err)
			goto fail;
	}
	if (sip->tos)
		(void)tcp_conn_settos(conn->tc, sip->tos);

	if (tp == SIP_TRANSP_TLS) {
		const struct sip_transport *tr = sip_transp_find(sip, SIP_TRANSP_TLS, sa_af(dst), dst);
		if (!tr || !tr->tls) {
			err = RV_EPROTONOSUPPORT;
			goto fail;
		}
		conn->tls = static_cast<struct tls *>(mem_ref(tr->tls));

		err = tcp_register_helper(&conn->th, conn->tc, -1, tcp_time_estab, nullptr, nullptr, conn);
		if (!err)
			err = tls_start_tcp(&conn->sc, tr->tls, conn->tc, 0);
		if (err)
			goto fail;

		if (const struct sip_client_cert *cc = sip_ccert_find(tr, tls_id)) {
			err = tls_conn_change_cert(conn->sc, cc->file);
			if (err)
				goto fail;
			conn->ccert = cc->serial;
		}

		err = tls_set_verify_server(conn->sc, host);
		if (!err && is_numeric(host))
			err = tls_set_verify_ip(conn->sc, host);
		sip_tls_trust_get(&conn->trust, sip, host, dst, tls_id, req->policy_id, true);
		if (!err && conn->trust.n)
			err = tls_set_pinned_sha256(tls_conn_data(conn->sc), conn->trust.pins[0], conn->trust.n);
		if (err)
			goto fail;
	}

	tmr_start(&conn->tmr, sip->connect_timeout, idle_timeout, conn);
	*connp = conn;
	return 0;

fail:
	sip_conn_emit(conn, SIP_ROUTE_CONN_FAILED, reqid, err, list_count(&conn->ql), mb);
	// The half-made connection goes without telling anybody.
	conn->closed = true;
	sip_conn_leave_table(conn);
	return err;
}

} // namespace

static_assert(sizeof(sip_tls_trust::pins) / sizeof(sip_tls_trust::pins[0]) == TLS_PIN_MAX, "pins per connection");

void sip_tls_trust_get(struct sip_tls_trust *trust, struct sip *sip, const char *host, const struct sa *dst,
	uint64_t sender, uint64_t policy, bool opening)
{
	trust->n = 0;
	if (!sip->pinh)
		return;
	const size_t n = sip->pinh(host, dst, sender, policy, opening, trust->pins, TLS_PIN_MAX, sip->pin_arg);
	trust->n = n < TLS_PIN_MAX ? n : TLS_PIN_MAX;
}

bool sip_tls_trust_eq(const struct sip_tls_trust *a, const struct sip_tls_trust *b)
{
	if (a->n != b->n)
		return false;
	const auto in = [](const struct sip_tls_trust *t, const uint8_t *pin) {
		for (size_t i = 0; i < t->n; ++i)
			if (std::memcmp(t->pins[i], pin, 32) == 0)
				return true;
		return false;
	};
	for (size_t i = 0; i < a->n; ++i)
		if (!in(b, a->pins[i]) || !in(a, b->pins[i]))
			return false;
	return true;
}

int sip_sender_identity(uint64_t *id, const struct uri *uri)
{
	if (!id || !uri)
		return RV_EINVAL;

	char *text = nullptr;
	const int err = base_sdprintf(
		&text, "\"%r\" <%r:%r@%r:%d>", &uri->user, &uri->scheme, &uri->user, &uri->host, (int)uri->port);
	if (err)
		return err;

	*id = hash_joaat(reinterpret_cast<const uint8_t *>(text), str_len(text));
	mem_deref(text);
	return 0;
}

namespace {

// Whether the message may ride a bound TLS connection: the pins it is to
// be checked against are those the connection was verified against.
bool bound_trust_holds(struct sip *sip, const struct sip_transp_req *req)
{
	const struct sip_conn *conn = req->binding->flow ? req->binding->flow->conn : nullptr;
	if ((req->tp != SIP_TRANSP_TLS && req->tp != SIP_TRANSP_WSS) || !conn)
		return true;
	const char *host = req->tp == SIP_TRANSP_TLS ? conn->host : conn->pin_host;
	struct sip_tls_trust trust;
	sip_tls_trust_get(&trust, sip, host, &conn->paddr, sender_of(req), req->policy_id, false);
	return sip_tls_trust_eq(&conn->trust, &trust);
}

// Whether a route binding gives the path of the message.
bool binding_qualifies(struct sip *sip, const struct sip_transp_req *req)
{
	const struct sip_route_binding *b = req->binding;
	if (req->sock || !b || b->tp != req->tp)
		return false;
	if (req->bound_flow)
		return b->role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG && sip_route_binding_usable(b, sip, b->host) &&
		       bound_trust_holds(sip, req);
	return sip_route_binding_usable(b, sip, req->host) && b->policy_id == req->policy_id &&
	       bound_trust_holds(sip, req);
}

// Chooses socket and destination: a qualifying binding's flow and peer, or
// the request's own. A link-local IPv6 destination takes the scope of the
// local transport.
int choose_path(struct send_path *path, struct sip *sip, const struct sip_transp_req *req)
{
	path->sock = req->sock;
	path->dst = *req->dst;
	path->host = req->host;
	path->tls_id = 0;
	path->ccert = 0;
	path->trust.n = 0;

	if (binding_qualifies(sip, req)) {
		const struct sip_route_binding *b = req->binding;
		path->dst = b->peer;
		path->sock = sip_transp_reliable(req->tp) ? static_cast<void *>(b->flow->conn)
							  : static_cast<void *>(b->flow->us);
	}

	struct sa *d = &path->dst;
	if (sa_af(d) == AF_INET6 && sa_is_linklocal(d)) {
		const struct sip_transport *tr = sip_transp_find(sip, req->tp, AF_INET6, d);
		if (!tr)
			return RV_EPROTONOSUPPORT;
		sa_set_scopeid(d, sa_scopeid(&tr->laddr));
	}
	return 0;
}

int send_udp(struct sip *sip, const struct sip_transp_req *req, const struct send_path *path)
{
	const struct sa *d = &path->dst;
	struct sip_transport *tr = sip_transp_find(sip, req->tp, sa_af(d), d);
	if (!tr)
		return RV_EPROTONOSUPPORT;
	if (req->transph) {
		const int err = req->transph(&tr->laddr, d, req->mb, req->arg);
		if (err)
			return err;
	}

	auto *us = static_cast<struct udp_sock *>(path->sock ? path->sock : tr->sock);
	// A reply on the socket a request came in on, closed since by a
	// transport rebuild, leaves from the transport that took its place.
	if (udp_sock_fd(us) < 0)
		us = static_cast<struct udp_sock *>(tr->sock);
	struct sa src;
	if (udp_local_get(us, &src))
		sa_init(&src, sa_af(d));
	sip_trace_send(sip, req->tp, &src, d, req->mb);

	const int err = udp_send(us, d, req->mb);
	if (err)
		return err;

	emit_plain(sip, SIP_ROUTE_REQUEST_TRANSMITTED, req->reqid, req->tp, d, req->mb);
	return 0;
}

int send_ws(
	struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req, const struct send_path *path)
{
	const struct sa *d = &path->dst;
	struct sip_transport *tr = sip_transp_find(sip, req->tp, sa_af(d), d);
	if (!tr)
		return RV_EPROTONOSUPPORT;

	struct sa laddr = tr->laddr;
	const struct sip_conncfg *cfg = sip_conncfg_find(sip, d);
	if (cfg && cfg->srcport)
		sa_set_port(&laddr, cfg->srcport);
	if (req->transph) {
		const int err = req->transph(&laddr, d, req->mb, req->arg);
		if (err)
			return err;
	}

	if (path->sock) {
		auto *conn = static_cast<struct sip_conn *>(path->sock);
		sip_conn_trace(conn, req->mb);
		const int err = sip_conn_write(conn, req->mb);
		if (err) {
			dbg_printf(DBG_WARNING, "websock_send failed (%m)\n", err);
			return err;
		}
		sip->last_connid = conn->id;
		return 0;
	}

	// Only a secure websocket's pins depend on the sender.
	const uint64_t sender = tr->tp == SIP_TRANSP_WSS ? sender_of(req) : 0;
	const int err = sip_ws_send(
		sip, tr, d, path->host, sender, req->policy_id, req->mb, req->reqid, qentp, req->connh, req->arg);
	if (err)
		dbg_printf(DBG_WARNING, "ws_conn_send failed (%m)\n", err);
	return err;
}

// Writes on the given, established stream connection.
int send_given(struct sip_conn *given, const struct sip_transp_req *req, const struct send_path *path)
{
	if (req->transph) {
		const int err = req->transph(&given->laddr, &path->dst, req->mb, req->arg);
		if (err)
			return err;
	}
	mem_ref(given);
	const int err = write_established(given, req->mb, req->reqid);
	mem_deref(given);
	return err;
}

// The name and sender identity a stream connection is matched by. Without
// a name, a TLS connection is verified for the address.
int name_stream_peer(struct send_path *path, struct sip *sip, const struct sip_transp_req *req)
{
	const auto *given = static_cast<const struct sip_conn *>(path->sock);
	if (!path->host && given && sa_cmp(&given->paddr, &path->dst, SA_ALL))
		path->host = given->host;

	if (req->tp != SIP_TRANSP_TLS)
		return 0;

	if (!str_len(path->host)) {
		if (sa_ntop(&path->dst, path->addrtext, sizeof(path->addrtext)))
			return RV_EINVAL;
		path->host = path->addrtext;
	}

	path->tls_id = sender_of(req);
	// Only a connection opened with the certificate now in force for the
	// identity is reused; others are left to their running transactions.
	path->ccert = 0;
	if (const struct sip_client_cert *cc = sip_ccert_find(
		    sip_transp_find(sip, SIP_TRANSP_TLS, sa_af(&path->dst), &path->dst), path->tls_id))
		path->ccert = cc->serial;
	if (is_numeric(path->host)) {
		const char *verified = sip_tls_peer_host(sip, &path->dst);
		if (verified)
			path->host = verified;
	}
	sip_tls_trust_get(&path->trust, sip, path->host, &path->dst, path->tls_id, req->policy_id, false);
	return 0;
}

// Sends on a connection already open to the peer: joins its queue while it
// connects, else writes on it; a write refused as stale (EPROTO) tries the
// next match once. *done is false when no connection took the message.
int send_existing(bool *done, struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req,
	const struct send_path *path)
{
	*done = true;
	for (int attempt = 0; attempt < 2; ++attempt) {
		struct sip_conn *conn = conn_lookup(sip, req->tp, path);
		if (!conn)
			break;

		mem_ref(conn);
		if (req->transph) {
			const int err = req->transph(&conn->laddr, &path->dst, req->mb, req->arg);
			if (err) {
				mem_deref(conn);
				return err;
			}
		}

		if (!conn->established) {
			const int err = sip_conn_enqueue(qentp, conn, req->mb, req->reqid, req->connh, req->arg);
			if (!err)
				sip_conn_emit(conn, SIP_ROUTE_CONN_PENDING_JOINED, req->reqid, 0, list_count(&conn->ql),
					req->mb);
			mem_deref(conn);
			return err;
		}

		const int err = write_established(conn, req->mb, req->reqid);
		mem_deref(conn);
		if (!err)
			return 0;
		if (err != RV_EPROTO || attempt > 0)
			return err;
	}
	*done = false;
	return 0;
}

// Opens a connection and queues the message on it until it is ready.
int send_new(
	struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req, const struct send_path *path)
{
	struct sip_conn *conn = nullptr;
	int err = open_conn(&conn, sip, req, path);
	if (err)
		return err;

	err = sip_conn_enqueue(qentp, conn, req->mb, req->reqid, req->connh, req->arg);
	if (err) {
		sip_conn_emit(conn, SIP_ROUTE_CONN_FAILED, req->reqid, err, list_count(&conn->ql), req->mb);
		sip_conn_close(conn, err);
	}
	return err;
}

int send_stream(
	struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req, struct send_path *path)
{
	auto *given = static_cast<struct sip_conn *>(path->sock);
	if (given && given->tc)
		return send_given(given, req, path);

	int err = name_stream_peer(path, sip, req);
	if (err)
		return err;

	bool done = false;
	err = send_existing(&done, qentp, sip, req, path);
	if (err || done)
		return err;

	return send_new(qentp, sip, req, path);
}

} // namespace

int sip_transp_send(struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req)
{
	if (!sip || !req || !req->dst || !req->mb)
		return RV_EINVAL;

	sip->last_connid = 0;

	struct send_path path;
	const int err = choose_path(&path, sip, req);
	if (err)
		return err;

	switch (req->tp) {
	case SIP_TRANSP_UDP:
		return send_udp(sip, req, &path);
	case SIP_TRANSP_WS:
	case SIP_TRANSP_WSS:
		return send_ws(qentp, sip, req, &path);
	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		return send_stream(qentp, sip, req, &path);
	default:
		return RV_EPROTONOSUPPORT;
	}
}

bool sip_queued_send_sent(const struct sip_queued_send *qent)
{
	return qent && qent->sent;
}
