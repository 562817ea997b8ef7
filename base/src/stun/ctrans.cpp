// STUN client transactions: retransmission over UDP and DTLS, one send and
// a time-out over TCP, matching of responses and completion.
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <cstring>

#include "stun_int.h"

// Keeps each open request as a transaction in the instance's ctl list until something ends it.
// stun_ctrans_request fills the transaction in and hands it to the starter for its protocol, which
// arms the timer and sends or connects. After that timeout_handler sends again or gives up, while
// stun_ctrans_recv matches responses by method and transaction ID. Endings after a successful
// start go through completed, which releases the transaction before it calls the handler. An owner
// that releases its handle instead drops the transaction without a handler call.
struct stun_ctrans {
	struct le le;
	struct tmr tmr;
	struct sa dst;
	uint8_t tid[STUN_TID_SIZE];
	struct stun_ctrans **ctp;
	uint8_t *key;
	size_t keylen;
	void *sock; // udp_sock, tcp_conn or dtls_conn by proto
	struct mbuf *mb;
	size_t pos;
	struct stun *stun;
	stun_resp_h *resph;
	void *arg;
	int proto;
	uint32_t txc;
	uint32_t ival;
	uint16_t met;
};

namespace {

void ctrans_destructor(void *data)
{
	auto *ct = static_cast<struct stun_ctrans *>(data);
	// Unlinking and stopping the timer here too lets an owner cancel by releasing the transaction;
	// otherwise the list and the timer would keep a pointer to freed memory.
	list_unlink(&ct->le);
	tmr_cancel(&ct->tmr);
	if (ct->key)
		mem_secclean(ct->key, ct->keylen);
	mem_deref(ct->key);
	mem_deref(ct->sock);
	mem_deref(ct->mb);
}

void dummy_resp(int, uint16_t, const char *, const struct stun_msg *, void *) {}

// Ends the transaction: out of the list, timer stopped, the caller's
// handle cleared, released; then the handler runs.
void completed(struct stun_ctrans *ct, int err, uint16_t scode, const char *reason, const struct stun_msg *msg)
{
	// Copied first because the release below can free ct, and the handler is called after it.
	stun_resp_h *resph = ct->resph;
	void *arg = ct->arg;

	list_unlink(&ct->le);
	tmr_cancel(&ct->tmr);
	if (ct->ctp) {
		*ct->ctp = nullptr;
		ct->ctp = nullptr;
	}
	mem_deref(ct);
	resph(err, scode, reason, msg, arg);
}

void timeout_handler(void *arg)
{
	auto *ct = static_cast<struct stun_ctrans *>(arg);
	const struct stun_conf *conf = &ct->stun->conf;

	// n is the number of sends so far. With rto 500, rc 7 and rm 16, UDP sends fall at 0, 500,
	// 1500, 3500, 7500, 15500 and 31500 ms, and the call that finds n at 7 gives up at 39500 ms.
	const uint32_t n = ct->txc++;
	if (n >= conf->rc) {
		completed(ct, RV_ETIMEDOUT, 0, nullptr, nullptr);
		return;
	}

	ct->mb->pos = ct->pos;
	const int err = stun_send(ct->proto, ct->sock, &ct->dst, ct->mb);
	if (err) {
		completed(ct, err, 0, nullptr, nullptr);
		return;
	}
	// The wait doubles up to the last send, which is followed by rto * rm instead, 8000 ms for 500
	// and 16.
	ct->ival = ct->txc < conf->rc ? ct->ival * 2 : conf->rto * conf->rm;
	tmr_start(&ct->tmr, ct->ival, timeout_handler, ct);
}

void udp_recv_handler(const struct sa *, struct mbuf *mb, void *arg)
{
	(void)stun_recv(static_cast<struct stun *>(arg), mb); // stray datagram: dropped
}

// Sends the request that start_tcp had to hold back until its new connection was up.
void tcp_estab_handler(void *arg)
{
	auto *ct = static_cast<struct stun_ctrans *>(arg);
	ct->mb->pos = ct->pos;
	const int err = tcp_send(static_cast<struct tcp_conn *>(ct->sock), ct->mb);
	if (err)
		completed(ct, err, 0, nullptr, nullptr);
}

void tcp_recv_handler(struct mbuf *mb, void *arg)
{
	auto *ct = static_cast<struct stun_ctrans *>(arg);
	(void)stun_recv(ct->stun, mb); // stray message: dropped
}

void tcp_close_handler(int err, void *arg)
{
	// An orderly close before the response is a failure too.
	completed(static_cast<struct stun_ctrans *>(arg), err ? err : RV_ECONNRESET, 0, nullptr, nullptr);
}

int start_udp(struct stun_ctrans *ct, const struct sa *dst)
{
	if (!dst)
		return RV_EINVAL;
	ct->dst = *dst;
	ct->ival = ct->stun->conf.rto;
	// The error returns below leave this timer running; stun_ctrans_request then releases ct, and
	// the destructor stops it.
	tmr_start(&ct->tmr, ct->ival, timeout_handler, ct);

	// Without a caller's socket the transaction opens its own, in the address family of dst, and
	// the destructor releases it.
	if (!ct->sock) {
		struct sa local;
		sa_init(&local, sa_af(dst));
		struct udp_sock *us = nullptr;
		const int err = udp_listen(&us, &local, udp_recv_handler, ct->stun);
		if (err)
			return err;
		ct->sock = us;
	}
	ct->txc = 1;
	return udp_send(static_cast<struct udp_sock *>(ct->sock), dst, ct->mb);
}

int start_dtls(struct stun_ctrans *ct, const struct sa *dst)
{
	// No DTLS connection is opened here, so the caller has to bring one; dst may be null.
	if (!ct->sock)
		return RV_EINVAL;
	if (dst)
		ct->dst = *dst;
	ct->ival = ct->stun->conf.rto;
	tmr_start(&ct->tmr, ct->ival, timeout_handler, ct);
	ct->txc = 1;
	return dtls_send(static_cast<struct dtls_conn *>(ct->sock), ct->mb);
}

int start_tcp(struct stun_ctrans *ct, const struct sa *dst)
{
	// Starting the count at rc makes the first time-out final: timeout_handler finds n equal to rc
	// and fails with RV_ETIMEDOUT after ti, without a second send.
	ct->txc = ct->stun->conf.rc;
	tmr_start(&ct->tmr, ct->stun->conf.ti, timeout_handler, ct);
	if (ct->sock)
		return tcp_send(static_cast<struct tcp_conn *>(ct->sock), ct->mb);
	if (!dst)
		return RV_EINVAL;
	ct->dst = *dst;
	struct tcp_conn *tc = nullptr;
	const int err = tcp_connect(&tc, dst, tcp_estab_handler, tcp_recv_handler, tcp_close_handler, ct);
	if (err)
		return err;
	ct->sock = tc;
	return 0;
}

} // namespace

int stun_ctrans_request(struct stun_ctrans **ctp, struct stun *stun, int proto, void *sock, const struct sa *dst,
	struct mbuf *mb, const uint8_t tid[STUN_TID_SIZE], uint16_t met, const uint8_t *key, size_t keylen,
	stun_resp_h *resph, void *arg)
{
	if (!stun || !mb || !tid)
		return RV_EINVAL;

	auto *ct = static_cast<struct stun_ctrans *>(mem_zalloc(sizeof(struct stun_ctrans), ctrans_destructor));
	if (!ct)
		return RV_ENOMEM;
	list_append(&stun->ctl, &ct->le, ct);
	std::memcpy(ct->tid, tid, STUN_TID_SIZE);
	ct->met = met;
	ct->proto = proto;
	ct->sock = mem_ref(sock);
	ct->mb = static_cast<struct mbuf *>(mem_ref(mb));
	ct->pos = mb->pos;
	ct->stun = stun;
	ct->resph = resph ? resph : dummy_resp;
	ct->arg = arg;
	if (key) {
		// A key of length zero still gets a buffer, because a non-null ct->key is what makes
		// stun_ctrans_recv check the integrity.
		ct->key = static_cast<uint8_t *>(mem_alloc(keylen ? keylen : 1, nullptr));
		if (!ct->key) {
			mem_deref(ct);
			return RV_ENOMEM;
		}
		std::memcpy(ct->key, key, keylen);
		ct->keylen = keylen;
	}

	// Known to the caller before the request goes: the response may come
	// in on another thread watching the socket and end the transaction.
	if (ctp) {
		*ctp = ct;
		ct->ctp = ctp;
	}

	int err;
	switch (proto) {
	case STUN_PROTO_UDP:
		err = start_udp(ct, dst);
		break;
	case STUN_PROTO_DTLS:
		err = start_dtls(ct, dst);
		break;
	case STUN_PROTO_TCP:
		err = start_tcp(ct, dst);
		break;
	default:
		err = RV_EPROTONOSUPPORT;
		break;
	}
	// A failed start is reported by the return value alone: ct is released directly, so resph is
	// not called.
	if (err) {
		if (ct->ctp)
			*ct->ctp = nullptr;
		mem_deref(ct);
		return err;
	}
	return 0;
}

int stun_ctrans_recv(struct stun *stun, const struct stun_msg *msg, const struct stun_unknown_attr *ua)
{
	if (!stun || !msg)
		return RV_EINVAL;

	const uint16_t cls = stun_msg_class(msg);
	if (cls != STUN_CLASS_SUCCESS_RESP && cls != STUN_CLASS_ERROR_RESP)
		return 0;

	int err = 0;
	uint16_t scode = 0;
	const char *reason = "OK";
	if (cls == STUN_CLASS_ERROR_RESP) {
		const struct stun_attr *ec = stun_msg_attr(msg, STUN_ATTR_ERR_CODE);
		if (ec) {
			scode = ec->v.err_code.code;
			reason = ec->v.err_code.reason;
		} else {
			err = RV_EPROTO;
		}
	}

	const uint16_t met = stun_msg_method(msg);
	const uint8_t *tid = stun_msg_tid(msg);
	struct stun_ctrans *ct = nullptr;
	for (struct le *le = stun->ctl.head; le; le = le->next) {
		auto *c = static_cast<struct stun_ctrans *>(le->data);
		if (c->met == met && !std::memcmp(c->tid, tid, STUN_TID_SIZE)) {
			ct = c;
			break;
		}
	}
	// The keep-alive's receive handler depends on this code to tell a response that belongs to
	// someone else.
	if (!ct)
		return RV_ENOENT;

	// A 401 or 438 means the server did not accept the credentials, so no integrity is demanded of
	// it. For other responses a failed check returns with the transaction still open, and a later
	// response can still complete it.
	if (scode != 401 && scode != 438 && ct->key) {
		const int merr = stun_msg_chk_mi(msg, ct->key, ct->keylen);
		if (merr)
			return merr;
	}

	if (!err && ua && ua->typec)
		err = RV_EPROTO;

	completed(ct, err, scode, reason, msg);
	return 0;
}

void stun_ctrans_close(struct stun *stun)
{
	if (!stun)
		return;
	// Reads the head anew each round, since completed unlinks it and the handler may change the
	// list.
	while (stun->ctl.head)
		completed(
			static_cast<struct stun_ctrans *>(stun->ctl.head->data), RV_ECONNABORTED, 0, nullptr, nullptr);
}

int stun_ctrans_debug(struct base_print_target *pt, const void *arg)
{
	const auto *stun = static_cast<const struct stun *>(arg);
	if (!stun)
		return 0;
	int err = base_hprintf(pt, "STUN client transactions: (%u)\n", list_count(&stun->ctl));
	for (struct le *le = stun->ctl.head; le && !err; le = le->next) {
		const auto *ct = static_cast<const struct stun_ctrans *>(le->data);
		err |= base_hprintf(pt, " method=%s", stun_method_name(ct->met));
		err |= base_hprintf(pt, " tid=%w", ct->tid, static_cast<size_t>(STUN_TID_SIZE));
		err |= base_hprintf(pt, " rto=%ums", stun->conf.rto);
		err |= base_hprintf(pt, " tmr=%llu", tmr_get_expire(&ct->tmr));
		err |= base_hprintf(pt, " n=%u", ct->txc);
		err |= base_hprintf(pt, " interval=%u", ct->ival);
		err |= base_hprintf(pt, "\n");
	}
	return err;
}
