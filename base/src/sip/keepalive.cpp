// Flow keepalives: double-CRLF pings with a pong deadline on TCP and TLS
// connections, periodic STUN Binding requests on UDP flows that also watch
// the mapped address.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/keepalive.h>
#include <base/sip/msg.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/udp.h>

#include <sys/socket.h>

namespace {

// Leaving the flow's list comes first and rmh last, so tcp_remove sees the list without this
// keepalive and can tell whether another one remains.
void keepalive_destructor(void *data)
{
	auto *ka = static_cast<struct sip_keepalive *>(data);

	list_unlink(&ka->le);
	// The owner's pointer is cleared through kap, so it does not dangle when a failing flow drops
	// the keepalive in sip_keepalive_signal.
	if (ka->kap) {
		*ka->kap = nullptr;
		ka->kap = nullptr;
	}
	if (ka->rmh)
		ka->rmh(ka->rmarg);
}

// TCP and TLS.

void pong_timeout(void *arg)
{
	sip_conn_close(static_cast<struct sip_conn *>(arg), RV_ETIMEDOUT);
}

void idle_timeout(void *arg)
{
	sip_conn_close(static_cast<struct sip_conn *>(arg), RV_ETIMEDOUT);
}

// Stops the pings only. conn->tmr, which may hold a pong or idle deadline, is left to the caller.
void ping_stop(struct sip_conn *conn)
{
	tmr_cancel(&conn->tmr_ka);
	conn->ka_interval = 0;
}

void ping_handler(void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);

	if (list_isempty(&conn->kal) || conn->closed || !conn->tc) {
		ping_stop(conn);
		return;
	}

	uint8_t crlf2[4] = {'\r', '\n', '\r', '\n'};
	struct mbuf ping;
	ping.buf = crlf2;
	ping.size = ping.end = sizeof(crlf2);
	ping.pos = 0;

	const int err = tcp_send(conn->tc, &ping);
	if (err) {
		sip_conn_close(conn, err);
		return;
	}

	// conn->tmr carries either the pong deadline or the idle timeout, and starting one replaces
	// the other. If nothing stops or restarts it within SIP_KA_PONG_TIMEOUT, the connection is
	// closed with RV_ETIMEDOUT.
	tmr_start(&conn->tmr, SIP_KA_PONG_TIMEOUT, pong_timeout, conn);
	tmr_start(&conn->tmr_ka, sip_keepalive_wait(conn->ka_interval), ping_handler, conn);
}

// A keepalive left the connection.
void tcp_remove(void *arg)
{
	auto *conn = static_cast<struct sip_conn *>(arg);

	// Only the departure of the last keepalive matters: pinging ends, and an established
	// connection goes back to its idle timeout.
	if (conn->closed || !list_isempty(&conn->kal))
		return;

	ping_stop(conn);
	if (conn->established)
		tmr_start(&conn->tmr, SIP_IDLE_TIMEOUT, idle_timeout, conn);
}

// Zero selects the default; any other value is raised to at least SIP_KA_TCP_MIN.
uint32_t tcp_interval(uint32_t asked)
{
	if (!asked)
		return SIP_KA_TCP_DEFAULT;
	return asked < SIP_KA_TCP_MIN ? SIP_KA_TCP_MIN : asked;
}

// UDP.

void udpconn_destructor(void *data)
{
	auto *uc = static_cast<struct sip_udpconn *>(data);

	hash_unlink(&uc->he);
	tmr_cancel(&uc->tmr);
	uc->ct = static_cast<struct stun_ctrans *>(mem_deref(uc->ct));
	list_flush(&uc->kal);
	mem_deref(uc->us);
	mem_deref(uc->stun);
}

// Ends the flow's probing: out of the table, every keepalive told once,
// then released.
void udpconn_fail(struct sip_udpconn *uc, int err)
{
	// Unlinking before the handlers are told means that a keepalive started from one of them finds
	// no entry here and opens a new flow, rather than joining the one being torn down. The closing
	// mem_deref drops the creation reference, so callers must return without using uc.
	hash_unlink(&uc->he);
	tmr_cancel(&uc->tmr);
	uc->ct = static_cast<struct stun_ctrans *>(mem_deref(uc->ct));
	sip_keepalive_signal(&uc->kal, err);
	mem_deref(uc);
}

void udp_timer(void *arg);

void udp_resp_handler(int err, uint16_t scode, const char *, const struct stun_msg *msg, void *arg)
{
	auto *uc = static_cast<struct sip_udpconn *>(arg);

	if (err) {
		udpconn_fail(uc, err);
		return;
	}
	if (scode || !msg) {
		udpconn_fail(uc, RV_EPROTO);
		return;
	}

	const struct stun_attr *attr = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (!attr)
		attr = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR);
	if (!attr) {
		udpconn_fail(uc, RV_EPROTO);
		return;
	}

	// The first answer sets the address that later ones are compared with. If the mapped port was
	// 40000 and is now 40001, peers can no longer rely on the old address, and the flow ends with
	// RV_ENOTCONN.
	if (!sa_isset(&uc->maddr, SA_ALL))
		uc->maddr = attr->v.sa;
	else if (!sa_cmp(&uc->maddr, &attr->v.sa, SA_ALL)) {
		udpconn_fail(uc, RV_ENOTCONN);
		return;
	}

	// The next probe is scheduled only after a good answer, so a flow has one request outstanding
	// at most.
	tmr_start(&uc->tmr, sip_keepalive_wait(uc->ka_interval), udp_timer, uc);
}

void udp_timer(void *arg)
{
	auto *uc = static_cast<struct sip_udpconn *>(arg);

	// UDP keepalives have no rmh, so a flow whose last keepalive was released goes on until this
	// tick. The list is empty, so the error 0 reaches no handler.
	if (list_isempty(&uc->kal)) {
		udpconn_fail(uc, 0);
		return;
	}

	uc->ct = static_cast<struct stun_ctrans *>(mem_deref(uc->ct));
	const int err = stun_request(&uc->ct, uc->stun, STUN_PROTO_UDP, uc->us, &uc->paddr, 0, STUN_METHOD_BINDING,
		nullptr, 0, false, udp_resp_handler, uc, 1, STUN_ATTR_SOFTWARE, stun_software);
	if (err)
		udpconn_fail(uc, err);
}

struct UdpKey {
	const struct sa *peer;
	const struct udp_sock *us;
};

bool udpconn_match(struct le *le, void *arg)
{
	const auto *uc = static_cast<const struct sip_udpconn *>(le->data);
	const auto *key = static_cast<const UdpKey *>(arg);
	return uc->us == key->us && sa_cmp(&uc->paddr, key->peer, SA_ALL);
}

} // namespace

// Spreads the wait over 80 to 100 percent of the interval, times 1000. With interval 30 and a draw
// of 300, 300 % 201 is 99 and the result is 30 * 899 = 26970.
uint64_t sip_keepalive_wait(uint32_t interval)
{
	uint16_t r = 0;
	// Without a random draw the whole interval is waited.
	if (rand_u16(&r))
		r = 200;
	return (uint64_t)interval * (800u + r % 201u);
}

// The handler and its argument are copied out first, because mem_deref may free the keepalive.
// Taking the list head afresh each round keeps the loop valid if a handler changes the list.
void sip_keepalive_signal(struct list *kal, int err)
{
	struct le *le;
	while ((le = list_head(kal))) {
		auto *ka = static_cast<struct sip_keepalive *>(le->data);
		sip_keepalive_h *kah = ka->kah;
		void *arg = ka->arg;

		list_unlink(&ka->le);
		mem_deref(ka);
		if (kah)
			kah(err, arg);
	}
}

int sip_keepalive_tcp(struct sip_keepalive *ka, struct sip_conn *conn, uint32_t interval)
{
	if (!ka || !conn)
		return RV_EINVAL;
	if (!conn->tc || !conn->established || conn->closed)
		return RV_ENOTCONN;

	if (conn->sip)
		conn->sip->hooks.keepalive_signal = sip_keepalive_signal;

	ka->rmh = tcp_remove;
	ka->rmarg = conn;
	list_append(&conn->kal, &ka->le, ka);

	// The first keepalive fixes the ping interval. Later ones join the running timer, and the
	// interval they ask for is ignored.
	if (!tmr_isrunning(&conn->tmr_ka)) {
		conn->ka_interval = tcp_interval(interval);
		tmr_start(&conn->tmr_ka, sip_keepalive_wait(conn->ka_interval), ping_handler, conn);
	}
	return 0;
}

int sip_keepalive_udp(
	struct sip_keepalive *ka, struct sip *sip, struct udp_sock *us, const struct sa *peer, uint32_t interval)
{
	if (!ka || !sip || !us || !peer || !sip->ht_udpconn || !sip->stun)
		return RV_EINVAL;

	// A flow is one socket and one peer address together. A keepalive for a known flow shares its
	// probes and its interval.
	UdpKey key{peer, us};
	const uint32_t hkey = sa_hash(peer, SA_ALL);
	struct le *le = hash_lookup(sip->ht_udpconn, hkey, udpconn_match, &key);
	struct sip_udpconn *uc = le ? static_cast<struct sip_udpconn *>(le->data) : nullptr;

	if (!uc) {
		uc = static_cast<struct sip_udpconn *>(mem_zalloc(sizeof(*uc), udpconn_destructor));
		if (!uc)
			return RV_ENOMEM;
		tmr_init(&uc->tmr);
		sa_init(&uc->maddr, AF_UNSPEC);
		uc->paddr = *peer;
		uc->us = static_cast<struct udp_sock *>(mem_ref(us));
		uc->stun = static_cast<struct stun *>(mem_ref(sip->stun));
		uc->ka_interval = interval ? interval : SIP_KA_UDP_DEFAULT;
		hash_append(sip->ht_udpconn, hkey, &uc->he, uc);
		// The zero delay sends the first probe from the timer handler, not from within this call.
		tmr_start(&uc->tmr, 0, udp_timer, uc);
	}

	list_append(&uc->kal, &ka->le, ka);
	return 0;
}

int sip_keepalive_start(struct sip_keepalive **kap, struct sip *sip, const struct sip_msg *msg, uint32_t interval,
	sip_keepalive_h *kah, void *arg)
{
	if (!kap || !sip || !msg || !kah)
		return RV_EINVAL;

	auto *ka = static_cast<struct sip_keepalive *>(mem_zalloc(sizeof(struct sip_keepalive), keepalive_destructor));
	if (!ka)
		return RV_ENOMEM;
	ka->kah = kah;
	ka->arg = arg;

	sip->hooks.keepalive_signal = sip_keepalive_signal;

	int err;
	// The transport decides what msg->sock points to: a connection for TCP and TLS, a UDP socket
	// for UDP.
	switch (msg->tp) {
	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		err = sip_keepalive_tcp(ka, static_cast<struct sip_conn *>(msg->sock), interval);
		break;
	case SIP_TRANSP_UDP:
		err = sip_keepalive_udp(ka, sip, static_cast<struct udp_sock *>(msg->sock), &msg->src, interval);
		break;
	default:
		err = RV_EPROTONOSUPPORT;
		break;
	}

	if (err) {
		mem_deref(ka);
		return err;
	}

	*kap = ka;
	// Set only on success, so a failed start never writes to the caller's pointer. From here on
	// the destructor writes through kap, which must therefore outlive the keepalive.
	ka->kap = kap;
	return 0;
}
