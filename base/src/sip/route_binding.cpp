// Route bindings: the network path of an exchange (transport, peer and, on
// connection kinds, the very connection), anchored on a route flow that the
// connection cuts when it dies.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/msg.h>

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "records are written in host order");

namespace {

// Relies on the order of the enum: a value added between SIP_TRANSP_TCP and SIP_TRANSP_WSS is
// treated as a connection kind.
bool conn_kind(enum sip_transp tp)
{
	return tp >= SIP_TRANSP_TCP && tp <= SIP_TRANSP_WSS;
}

void flow_destructor(void *data)
{
	auto *flow = static_cast<struct sip_route_flow *>(data);
	list_unlink(&flow->le);
	mem_deref(flow->us);
}

void binding_destructor(void *data)
{
	auto *b = static_cast<struct sip_route_binding *>(data);
	mem_deref(b->flow);
	mem_deref(b->host);
	mem_deref(b->target);
}

} // namespace

// The caller gets the one reference; the list in sip holds none. conn is stored without a
// reference as well, so the flow has to be detached before the connection goes away, while the
// socket is held until the flow is freed.
int sip_route_flow_alloc(struct sip_route_flow **flowp, struct sip *sip, struct sip_conn *conn, struct udp_sock *us)
{
	if (!flowp || !sip)
		return RV_EINVAL;

	auto *flow = static_cast<struct sip_route_flow *>(mem_zalloc(sizeof(struct sip_route_flow), flow_destructor));
	if (!flow)
		return RV_ENOMEM;

	flow->conn = conn;
	flow->us = static_cast<struct udp_sock *>(mem_ref(us));
	flow->sip = sip;
	flow->tgen = sip->tgen;
	list_append(&sip->flowl, &flow->le, flow);

	*flowp = flow;
	return 0;
}

// Cuts the flow without freeing it, since bindings may still hold it; the cleared conn and sip are
// how they notice. The socket reference stays.
void sip_route_flow_detach(struct sip_route_flow *flow)
{
	if (!flow)
		return;
	flow->conn = nullptr;
	flow->sip = nullptr;
	list_unlink(&flow->le);
}

int sip_conn_flow(struct sip_conn *conn)
{
	if (!conn || !conn->sip)
		return RV_EINVAL;

	// A flow cut by sip_route_bindings_invalidate() while the connection
	// lives on is replaced, so that the connection can be bound again.
	if (conn->flow && conn->flow->conn == conn)
		return 0;

	// Bindings made on the old flow keep their own reference to it and so remain unusable; only
	// those made from now on get the new one.
	conn->flow = static_cast<struct sip_route_flow *>(mem_deref(conn->flow));
	return sip_route_flow_alloc(&conn->flow, conn->sip, conn, nullptr);
}

// Builds a binding from the source and transport of a received message. *bp is replaced on success
// alone and its old value released, so it must be null or a valid binding on entry.
int sip_route_binding_from_msg(struct sip_route_binding **bp, struct sip *sip, const struct sip_msg *msg,
	const char *host, const char *target, uint16_t srv_priority, uint16_t best_srv_priority, uint16_t srv_weight,
	bool srv, uint64_t revalidate_at, bool ttl_derived, enum sip_route_role role, uint64_t policy_id,
	enum sip_route_source source)
{
	if (!bp || !sip || !msg || (uint32_t)source > SIP_ROUTE_SOURCE_FLOW_SERVICE_ROUTE)
		return RV_EINVAL;

	auto *b = static_cast<struct sip_route_binding *>(
		mem_zalloc(sizeof(struct sip_route_binding), binding_destructor));
	if (!b)
		return RV_ENOMEM;

	b->tgen = sip->tgen;
	sa_cpy(&b->peer, &msg->src);
	b->tp = msg->tp;
	b->srv_priority = srv_priority;
	b->best_srv_priority = best_srv_priority;
	b->srv_weight = srv_weight;
	b->srv = srv;
	b->revalidate_at = revalidate_at;
	b->ttl_derived = ttl_derived;
	b->role = role;
	b->source = source;
	b->policy_id = policy_id;

	int err = 0;
	if (host)
		err |= str_dup(&b->host, host);
	if (target)
		err |= str_dup(&b->target, target);
	if (err) {
		mem_deref(b);
		return RV_ENOMEM;
	}

	if (!conn_kind(msg->tp)) {
		if (!msg->sock) {
			mem_deref(b);
			return RV_ENOTCONN;
		}
		// A datagram binding gets a flow of its own, tied to the socket, whereas bindings on one
		// connection share that connection's flow.
		err = sip_route_flow_alloc(&b->flow, sip, nullptr, static_cast<struct udp_sock *>(msg->sock));
		if (err) {
			mem_deref(b);
			return err;
		}
	} else {
		auto *conn = static_cast<struct sip_conn *>(msg->sock);
		// The connection must be up, of the current generation and the one the message came from.
		// Roles other than an established dialog also need a matching host name, so a null host is
		// refused for them.
		const bool live =
			conn && conn->sip == sip && conn->established && !conn->closed && conn->id &&
			conn->tgen == sip->tgen && conn->tp == msg->tp && sa_cmp(&conn->paddr, &msg->src, SA_ALL) &&
			(role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG || (host && sip_route_name_eq(host, conn->host)));
		if (!live) {
			mem_deref(b);
			return RV_ENOTCONN;
		}
		err = sip_conn_flow(conn);
		if (err) {
			mem_deref(b);
			return err;
		}
		b->flow = static_cast<struct sip_route_flow *>(mem_ref(conn->flow));
		b->conn_id = conn->id;
		b->tls_id = conn->tls_id;
	}

	mem_deref(*bp);
	*bp = b;
	return 0;
}

// Tells whether the stored path can still be used. A detached flow fails early because its sip is
// null. A given host must match unless the binding is account-preferred; passing null skips that
// test.
bool sip_route_binding_usable(const struct sip_route_binding *b, const struct sip *sip, const char *host)
{
	if (!b || !sip || !b->flow)
		return false;

	const struct sip_route_flow *flow = b->flow;
	if (flow->sip != sip || b->tgen != sip->tgen)
		return false;

	if (host && !sip_route_name_eq(b->host, host) && b->role != SIP_ROUTE_ROLE_ACCOUNT_PREFERRED)
		return false;

	if (!conn_kind(b->tp))
		return flow->us != nullptr;

	const struct sip_conn *conn = flow->conn;
	// The ids are compared so that another connection or TLS session to the same peer does not
	// pass for the one that was bound.
	if (flow->tgen != sip->tgen || !conn || !conn->established || conn->closed || conn->id != b->conn_id ||
		conn->tp != b->tp || conn->tls_id != b->tls_id || !sa_cmp(&conn->paddr, &b->peer, SA_ALL))
		return false;

	if (b->role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG)
		return true;

	return str_len(conn->host) && sip_route_name_eq(conn->host, b->host);
}

bool sip_route_binding_dialog_usable(const struct sip_route_binding *b, const struct sip *sip)
{
	if (!b || b->role != SIP_ROUTE_ROLE_ESTABLISHED_DIALOG)
		return false;
	return sip_route_binding_usable(b, sip, b->host);
}

// info->size says how much room the caller's structure has, and later fields are written just when
// it is large enough for them. With a size of 200 the caller gets the priorities and usable_now,
// but not host, which needs 403.
int sip_route_binding_get_info(const struct sip_route_binding *b, struct sip_route_binding_info *info)
{
	if (!b || !info)
		return RV_EINVAL;

	// Read before the clearing below, which covers the size field too. Afterwards size holds the
	// full size known here, not the number of bytes filled in.
	const uint32_t len = info->size;
	if (len < SIP_ROUTE_BINDING_INFO_MIN)
		return RV_EINVAL;

	std::memset(info, 0, len < SIP_ROUTE_BINDING_INFO_SIZE ? len : SIP_ROUTE_BINDING_INFO_SIZE);
	info->size = SIP_ROUTE_BINDING_INFO_SIZE;

	info->conn_id = b->conn_id;
	info->tgen = b->tgen;
	info->transport = b->tp;
	info->peer = b->peer;

	if (len >= 147) {
		const struct sip_route_flow *flow = b->flow;
		bool usable = flow && flow->sip && b->tgen == flow->tgen;
		if (usable && (conn_kind(b->tp) || !flow->us)) {
			const struct sip_conn *conn = flow->conn;
			usable = conn && conn->established && !conn->closed && conn->tls_id == b->tls_id;
		}

		info->srv_priority = b->srv_priority;
		info->best_srv_priority = b->best_srv_priority;
		info->srv_weight = b->srv_weight;
		info->usable_now = usable ? 1 : 0;
	}
	if (len >= 403)
		copy_cut(info->host, b->host, sizeof(info->host));
	if (len >= 659)
		copy_cut(info->target, b->target, sizeof(info->target));
	if (len >= 673) {
		info->revalidate_at = b->revalidate_at;
		info->ttl_derived = b->ttl_derived ? 1 : 0;
	}
	if (len >= 680)
		info->role = b->role;
	if (len >= 688)
		info->policy_id = b->policy_id;
	if (len >= 689)
		info->srv = b->srv ? 1 : 0;
	if (len >= 700)
		info->source = b->source;

	return 0;
}

void sip_route_bindings_invalidate(struct sip *sip)
{
	if (!sip)
		return;

	struct le *le = list_head(&sip->flowl);
	while (le) {
		auto *flow = static_cast<struct sip_route_flow *>(le->data);
		// The next entry is fetched first, because detaching takes the current one off the list.
		le = le->next;
		sip_route_flow_detach(flow);
	}
}

enum sip_transp sip_route_binding_transp(const struct sip_route_binding *b)
{
	return b ? b->tp : SIP_TRANSP_NONE;
}

const struct sa *sip_route_binding_peer(const struct sip_route_binding *b)
{
	return b ? &b->peer : nullptr;
}

uint64_t sip_route_binding_conn_id(const struct sip_route_binding *b)
{
	return b ? b->conn_id : 0;
}

// Without a binding the answer is SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, so the role alone does not
// show that a binding is missing.
enum sip_route_role sip_route_binding_role(const struct sip_route_binding *b)
{
	return b ? (enum sip_route_role)b->role : SIP_ROUTE_ROLE_ACCOUNT_PREFERRED;
}

uint64_t sip_route_binding_policy_id(const struct sip_route_binding *b)
{
	return b ? b->policy_id : 0;
}

const char *sip_route_binding_host(const struct sip_route_binding *b)
{
	return b ? b->host : nullptr;
}

const char *sip_route_binding_target(const struct sip_route_binding *b)
{
	return b ? b->target : nullptr;
}

struct sip_conn *sip_route_binding_conn(const struct sip_route_binding *b)
{
	return (b && b->flow) ? b->flow->conn : nullptr;
}

// A detached flow still holds its socket, so sip is tested as well and a cut binding yields null.
struct udp_sock *sip_route_binding_sock(const struct sip_route_binding *b)
{
	return (b && b->flow && b->flow->sip) ? b->flow->us : nullptr;
}
