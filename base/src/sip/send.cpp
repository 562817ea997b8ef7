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

bool conn_match(const struct sip *sip, const struct sip_conn *conn, enum sip_transp tp, const struct sa *dst,
	const char *host, uint64_t tls_id)
{
	if (conn->tp != tp || conn->closed || conn->tgen != sip->tgen || !sa_cmp(&conn->paddr, dst, SA_ALL))
		return false;
	if (tp == SIP_TRANSP_TLS)
		return conn->sc && sip_route_name_eq(conn->host, host) && conn->tls_id == tls_id;
	return !conn->sc;
}

struct sip_conn *conn_lookup(
	struct sip *sip, enum sip_transp tp, const struct sa *dst, const char *host, uint64_t tls_id)
{
	if (!sip->ht_conn)
		return nullptr;
	for (struct le *le = list_head(hash_list(sip->ht_conn, sa_hash(dst, SA_ALL))); le; le = le->next) {
		auto *conn = static_cast<struct sip_conn *>(le->data);
		if (conn_match(sip, conn, tp, dst, host, tls_id))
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

// Steps 10 to 12: a new connection for the message.
int open_conn(struct sip_conn **connp, struct sip *sip, enum sip_transp tp, const struct sa *dst, const char *host,
	uint64_t tls_id, struct mbuf *mb, uint64_t reqid, sip_transp_h *transph, void *arg)
{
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

		if (tr->ht_ccert) {
			struct le *le = list_head(hash_list(tr->ht_ccert, (uint32_t)tls_id));
			for (; le; le = le->next) {
				const auto *cc = static_cast<const struct sip_client_cert *>(le->data);
				char *file = nullptr;
				if (pl_strdup(&file, &cc->file))
					continue;
				err = tls_conn_change_cert(conn->sc, file);
				mem_deref(file);
				break;
			}
			if (err)
				goto fail;
		}

		err = tls_set_verify_server(conn->sc, host);
		if (!err && is_numeric(host))
			err = tls_set_verify_ip(conn->sc, host);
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

int sip_transp_send(struct sip_queued_send **qentp, struct sip *sip, void *sock, enum sip_transp tp,
	const struct sa *dst, const char *host, struct mbuf *mb, uint64_t reqid, uint64_t policy_id,
	struct sip_route_binding *binding, bool bound_flow, sip_transp_h *transph, sip_conn_h *connh, void *arg)
{
	if (!sip || !dst || !mb)
		return RV_EINVAL;

	sip->last_connid = 0;

	// A route binding that qualifies gives the path.
	if (!sock && binding && binding->tp == tp) {
		const bool ok =
			bound_flow ? (binding->role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG &&
					     sip_route_binding_usable(binding, sip, binding->host))
				   : (sip_route_binding_usable(binding, sip, host) && binding->policy_id == policy_id);
		if (ok) {
			dst = &binding->peer;
			sock = sip_transp_reliable(tp) ? static_cast<void *>(binding->flow->conn)
						       : static_cast<void *>(binding->flow->us);
		}
	}

	struct sa d = *dst;
	if (sa_af(&d) == AF_INET6 && sa_is_linklocal(&d)) {
		const struct sip_transport *tr = sip_transp_find(sip, tp, AF_INET6, &d);
		if (!tr)
			return RV_EPROTONOSUPPORT;
		sa_set_scopeid(&d, sa_scopeid(&tr->laddr));
	}

	switch (tp) {
	case SIP_TRANSP_UDP: {
		struct sip_transport *tr = sip_transp_find(sip, tp, sa_af(&d), &d);
		if (!tr)
			return RV_EPROTONOSUPPORT;
		if (transph) {
			const int err = transph(&tr->laddr, &d, mb, arg);
			if (err)
				return err;
		}

		auto *us = static_cast<struct udp_sock *>(sock ? sock : tr->sock);
		struct sa src;
		if (udp_local_get(us, &src))
			sa_init(&src, sa_af(&d));
		sip_trace_send(sip, tp, &src, &d, mb);

		const int err = udp_send(us, &d, mb);
		if (err)
			return err;

		emit_plain(sip, SIP_ROUTE_REQUEST_TRANSMITTED, reqid, tp, &d, mb);
		return 0;
	}

	case SIP_TRANSP_WS:
	case SIP_TRANSP_WSS: {
		struct sip_transport *tr = sip_transp_find(sip, tp, sa_af(&d), &d);
		if (!tr)
			return RV_EPROTONOSUPPORT;

		struct sa laddr = tr->laddr;
		const struct sip_conncfg *cfg = sip_conncfg_find(sip, &d);
		if (cfg && cfg->srcport)
			sa_set_port(&laddr, cfg->srcport);
		if (transph) {
			const int err = transph(&laddr, &d, mb, arg);
			if (err)
				return err;
		}

		if (sock) {
			auto *conn = static_cast<struct sip_conn *>(sock);
			sip_conn_trace(conn, mb);
			const int err = sip_conn_write(conn, mb);
			if (err) {
				dbg_printf(DBG_WARNING, "websock_send failed (%m)\n", err);
				return err;
			}
			sip->last_connid = conn->id;
			return 0;
		}

		const int err = sip_ws_send(sip, tr, &d, mb, reqid, qentp, connh, arg);
		if (err)
			dbg_printf(DBG_WARNING, "ws_conn_send failed (%m)\n", err);
		return err;
	}

	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		break;

	default:
		return RV_EPROTONOSUPPORT;
	}

	auto *given = static_cast<struct sip_conn *>(sock);
	if (given && given->tc) {
		if (transph) {
			const int err = transph(&given->laddr, &d, mb, arg);
			if (err)
				return err;
		}
		mem_ref(given);
		const int err = write_established(given, mb, reqid);
		mem_deref(given);
		return err;
	}

	const char *h = host;
	if (!h && given && sa_cmp(&given->paddr, &d, SA_ALL))
		h = given->host;

	// Without a name, a TLS connection is verified for the address.
	char addrtext[64] = "";
	if (tp == SIP_TRANSP_TLS && !str_len(h)) {
		if (sa_ntop(&d, addrtext, sizeof(addrtext)))
			return RV_EINVAL;
		h = addrtext;
	}

	uint64_t tls_id = 0;
	if (tp == SIP_TRANSP_TLS) {
		tls_id = message_identity(mb);
		if (is_numeric(h)) {
			const char *verified = sip_tls_peer_host(sip, &d);
			if (verified)
				h = verified;
		}
	}

	for (int attempt = 0; attempt < 2; ++attempt) {
		struct sip_conn *conn = conn_lookup(sip, tp, &d, h, tls_id);
		if (!conn)
			break;

		mem_ref(conn);
		if (transph) {
			const int err = transph(&conn->laddr, &d, mb, arg);
			if (err) {
				mem_deref(conn);
				return err;
			}
		}

		if (!conn->established) {
			int err = sip_conn_enqueue(qentp, conn, mb, reqid, connh, arg);
			if (!err)
				sip_conn_emit(conn, SIP_ROUTE_CONN_PENDING_JOINED, reqid, 0, list_count(&conn->ql), mb);
			mem_deref(conn);
			return err;
		}

		const int err = write_established(conn, mb, reqid);
		mem_deref(conn);
		if (!err)
			return 0;
		if (err != RV_EPROTO || attempt > 0)
			return err;
	}

	struct sip_conn *conn = nullptr;
	int err = open_conn(&conn, sip, tp, &d, h, tls_id, mb, reqid, transph, arg);
	if (err)
		return err;

	err = sip_conn_enqueue(qentp, conn, mb, reqid, connh, arg);
	if (err) {
		sip_conn_emit(conn, SIP_ROUTE_CONN_FAILED, reqid, err, list_count(&conn->ql), mb);
		sip_conn_close(conn, err);
	}
	return err;
}

bool sip_queued_send_sent(const struct sip_queued_send *qent)
{
	return qent && qent->sent;
}
