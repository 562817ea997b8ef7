// The session socket: listeners on the stack, the session and ACK tables,
// and the operations over every session of the socket.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>

#include <vector>

namespace {

// The listeners go first, so no message arrives while the tables are taken down. The stack is not
// released because sipsess_listen took no reference to it. Sessions hold the socket and leave the
// table before giving it back.
void sock_destructor(void *data)
{
	auto *sock = static_cast<struct sipsess_sock *>(data);

	mem_deref(sock->lsnr_resp);
	mem_deref(sock->lsnr_req);
	hash_flush(sock->ht_sess);
	mem_deref(sock->ht_sess);
	hash_flush(sock->ht_ack);
	mem_deref(sock->ht_ack);
}

// Expects the socket as its argument, unlike an owner's handler; request_handler makes that
// switch.
void conn_default(const struct sip_msg *msg, void *arg)
{
	auto *sock = static_cast<struct sipsess_sock *>(arg);
	(void)sip_treply(nullptr, sock->sip, msg, 486, "Busy Here");
}

// A Session-Expires of 1 or more seconds below the socket's minimum.
bool interval_too_small(const struct sipsess_sock *sock, const struct sip_msg *msg)
{
	if (!sock->min_se)
		return false;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES);
	if (!hdr)
		return false;
	const char *p = hdr->val.p, *end = hdr->val.p + hdr->val.l;
	while (p < end && (*p < '0' || *p > '9'))
		++p;
	uint64_t n = 0;
	// Stops once n reaches the minimum, so long digit strings cannot overflow. With a minimum of
	// 90, "1800" is read as 1, 18, 180 and passes, while "60" ends at 60 and is too small.
	for (; p < end && *p >= '0' && *p <= '9' && n < sock->min_se; ++p)
		n = n * 10 + static_cast<uint64_t>(*p - '0');
	// A value of 0, or one without digits, is not judged too small.
	return n > 0 && n < sock->min_se;
}

// True means that the request was taken, even if it was refused; false leaves it to others on the
// stack.
bool request_handler(const struct sip_msg *msg, void *arg)
{
	auto *sock = static_cast<struct sipsess_sock *>(arg);

	// Checked before the dispatch, so it covers new calls as well as changes within a dialog. The
	// 422 carries the minimum in Min-SE for the peer's next try.
	if ((!pl_strcmp(&msg->met, "INVITE") || !pl_strcmp(&msg->met, "UPDATE")) && interval_too_small(sock, msg)) {
		(void)sip_treplyf(nullptr, nullptr, sock->sip, msg, false, 422, "Session Interval Too Small",
			"Min-SE: %u\r\nContent-Length: 0\r\n\r\n", sock->min_se);
		return true;
	}

	if (!pl_strcmp(&msg->met, "INVITE")) {
		// No tag in To means that no dialog exists yet, so this is a new call for the connection
		// handler; with a tag it is a re-INVITE.
		if (!pl_isset(&msg->to.tag)) {
			sock->connh(msg, sock->connh == conn_default ? sock : sock->arg);
			return true;
		}
		sipsess_reinvite_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "UPDATE")) {
		// UPDATE shares the re-INVITE path, with or without a To tag.
		sipsess_reinvite_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "ACK")) {
		sipsess_ack_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "PRACK")) {
		sipsess_prack_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "BYE")) {
		sipsess_bye_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "INFO")) {
		sipsess_info_recv(sock, msg, false);
		return true;
	}
	// A REFER outside a dialog falls through to false.
	if (!pl_strcmp(&msg->met, "REFER") && pl_isset(&msg->to.tag)) {
		sipsess_info_recv(sock, msg, true);
		return true;
	}
	return false;
}

// A 2xx to one of our INVITEs from a fork other than the one the session
// took: that dialog is acknowledged and ended at once.
void fork_answered(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct le *le = hash_lookup(
		sock->ht_sess, hash_joaat_pl(&msg->callid),
		[](struct le *le, void *arg) {
			auto *sess = static_cast<struct sipsess *>(le->data);
			const auto *m = static_cast<const struct sip_msg *>(arg);
			// The half comparison must match and the full one must not: the same call on our side,
			// but another peer. The CSeq number ties the response to our latest INVITE.
			return sess->owner && sess->established && sip_dialog_cmp_half(sess->dlg, m) &&
			       !sip_dialog_cmp(sess->dlg, m) && m->cseq.num == sip_dialog_lseqinv(sess->dlg);
		},
		const_cast<struct sip_msg *>(msg));
	if (!le)
		return;
	// The session only lends its dialog, credentials and content type here; its own state stays as
	// it is.
	auto *sess = static_cast<struct sipsess *>(le->data);
	struct sip_dialog *fork = nullptr;
	if (sip_dialog_fork(&fork, sess->dlg, msg))
		return;
	// The 2xx has to be acknowledged before the BYE, so a failed ACK sends no BYE. The BYE has no
	// response handler because nothing waits for its outcome.
	if (!sipsess_ack(sock, fork, msg->cseq.num, sess->auth, sess->ctype, nullptr))
		(void)sip_drequestf(nullptr, sock->sip, true, "BYE", fork, 0, sess->auth, nullptr, nullptr, nullptr,
			"Content-Length: 0\r\n\r\n");
	mem_deref(fork);
}

bool response_handler(const struct sip_msg *msg, void *arg)
{
	auto *sock = static_cast<struct sipsess_sock *>(arg);

	if (msg->scode < 200 || msg->scode > 299 || pl_strcmp(&msg->cseq.met, "INVITE"))
		return false;

	// RV_ENOENT means that no earlier ACK matches this 2xx, which leaves a fork as the case to
	// try; a repeated 2xx is dealt with by the first call.
	if (sipsess_ack_again(sock, msg) == RV_ENOENT)
		fork_answered(sock, msg);
	return true;
}

// The sessions of the socket, in table order.
std::vector<struct sipsess *> sessions(const struct sipsess_sock *sock)
{
	// Callers may free sessions as they go, which would upset a walk of the table itself, so they
	// walk this copy. It holds plain pointers without references: an entry must not be used after
	// a call that may have freed it.
	std::vector<struct sipsess *> v;
	(void)hash_apply(
		sock->ht_sess,
		[](struct le *le, void *arg) {
			static_cast<std::vector<struct sipsess *> *>(arg)->push_back(
				static_cast<struct sipsess *>(le->data));
			// False lets the walk go on to the next entry.
			return false;
		},
		&v);
	return v;
}

// Sessions that the retry handler of one session cannot free: a retry
// only ever ends its own session.
void fire_retries(const std::vector<struct sipsess *> &v)
{
	for (struct sipsess *sess : v) {
		if (!sess->bye_retry)
			continue;
		// The timer is cancelled because the handler runs right now in its place. The handler may
		// free the session, so nothing touches it afterwards.
		tmr_cancel(&sess->tmr);
		sipsess_bye_retry_handler(sess);
	}
}

} // namespace

int sipsess_listen(struct sipsess_sock **sockp, struct sip *sip, uint32_t htsize, sipsess_conn_h *connh, void *arg)
{
	if (!sockp || !sip || !htsize)
		return RV_EINVAL;

	auto *sock = static_cast<struct sipsess_sock *>(mem_zalloc(sizeof(struct sipsess_sock), sock_destructor));
	if (!sock)
		return RV_ENOMEM;

	// A plain pointer: the stack must outlive the socket.
	sock->sip = sip;
	sock->connh = connh ? connh : conn_default;
	sock->arg = arg;

	// The first failure skips the remaining steps, and releasing the socket undoes what was set
	// up. bye_window starts at 0, so unsent BYEs are not retried until sipsess_bye_wait sets a
	// window.
	int err = sip_listen(&sock->lsnr_resp, sip, false, response_handler, sock);
	if (!err)
		err = sip_listen(&sock->lsnr_req, sip, true, request_handler, sock);
	if (!err)
		err = hash_alloc(&sock->ht_sess, htsize);
	if (!err)
		err = hash_alloc(&sock->ht_ack, htsize);
	if (err) {
		mem_deref(sock);
		return err;
	}

	*sockp = sock;
	return 0;
}

uint32_t sipsess_t1(const struct sipsess_sock *sock)
{
	return sock && sock->t1 ? sock->t1 : SIP_T1;
}

void sipsess_sock_set_t1(struct sipsess_sock *sock, uint32_t t1)
{
	if (sock)
		sock->t1 = t1;
}

void sipsess_set_reinvite_hdr_handler(struct sipsess_sock *sock, sipsess_reinvite_hdr_h *hdrh, void *arg)
{
	if (!sock)
		return;
	sock->reinvite_hdrh = hdrh;
	sock->reinvite_hdr_arg = arg;
}

void sipsess_set_min_se(struct sipsess_sock *sock, uint32_t seconds)
{
	if (sock)
		sock->min_se = seconds;
}

int sipsess_bye_wait(struct sipsess_sock *sock, uint32_t window)
{
	if (!sock)
		return RV_EINVAL;
	// Stored before the retries fire: with a window of 0, sipsess_bye_keeps says no, so each
	// waiting session gives up its BYE and its reference instead of sending again.
	sock->bye_window = window;
	if (!window)
		fire_retries(sessions(sock));
	return 0;
}

// Tries at once instead of waiting for the interval, for instance when a path has become usable.
// It covers BYEs waiting on their timer and BYEs handed to the stack but not yet transmitted.
void sipsess_bye_retry(struct sipsess_sock *sock)
{
	if (!sock)
		return;

	const std::vector<struct sipsess *> v = sessions(sock);
	for (struct sipsess *sess : v) {
		if (sess->bye_retry) {
			tmr_cancel(&sess->tmr);
			sipsess_bye_retry_handler(sess);
			// The handler may have freed the session, so the test below must not run on it.
			continue;
		}
		if (sess->terminated == 2 && sess->keep_bye && sess->req && !sip_request_transmitted(sess->req) &&
			sipsess_bye_keeps(sess)) {
			// sipsess_bye refuses to start while a request is set, so the untransmitted one is
			// dropped first.
			sess->req = static_cast<struct sip_request *>(mem_deref(sess->req));
			sipsess_bye_retry_handler(sess);
		}
	}
}

void sipsess_abandon_reinvites(struct sipsess_sock *sock)
{
	if (!sock)
		return;

	for (struct sipsess *sess : sessions(sock)) {
		if (sess->terminated || !sess->established)
			continue;

		// This timer drives a delayed re-INVITE, which must not go out after the abandoning.
		tmr_cancel(&sess->tmr);

		if (sess->req) {
			// Dropping the request means that its response no longer reaches the session. If it
			// carried an open offer, the state is closed and an ACK without a body is made for the
			// dialog's last INVITE number.
			sess->req = static_cast<struct sip_request *>(mem_deref(sess->req));
			if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
				sess->neg = SIPSESS_NEG_DONE;
				(void)sipsess_ack(
					sock, sess->dlg, sip_dialog_lseqinv(sess->dlg), sess->auth, nullptr, nullptr);
			}
		}

		sipsess_replies_release(sess);
		// Catches an offer that did not travel in sess->req, such as one sent by UPDATE, which
		// sits in the request list.
		if (sess->neg == SIPSESS_NEG_LOCAL_OFFER)
			sess->neg = SIPSESS_NEG_DONE;
	}
}

uint32_t sipsess_sock_terminating(const struct sipsess_sock *sock)
{
	if (!sock)
		return 0;
	uint32_t n = 0;
	// Counts sessions still waiting on pending work (1) as well as those at or past their BYE (2).
	for (const struct sipsess *sess : sessions(sock))
		n += sess->terminated != 0;
	return n;
}

void sipsess_close_all(struct sipsess_sock *sock)
{
	if (!sock)
		return;

	// Only the owner's reference goes: one beyond the session's own.
	for (struct sipsess *sess : sessions(sock)) {
		// Each set flag is one reference. With keep_req and keep_bye set, own is 2: a count of 3
		// means that the owner still holds the session, while 2 means it has already let go.
		const uint32_t own =
			(uint32_t)sess->keep_req + sess->keep_replies + sess->keep_requests + sess->keep_bye;
		if (mem_nrefs(sess) > own)
			mem_deref(sess);
	}

	// A response awaiting its ACK or PRACK, or a queued request, would keep
	// a terminating session, and through it the stack, after the socket's
	// end: they go now, and the session goes on to its BYE.
	for (struct sipsess *sess : sessions(sock)) {
		if (sess->terminated != 1 || (list_isempty(&sess->replyl) && list_isempty(&sess->requestl)))
			continue;
		// Both steps below can drop a reference that the session holds on itself. This one keeps
		// it alive until they are done; releasing it then lets the destructor move on to the BYE
		// if nothing else is pending.
		mem_ref(sess);
		sipsess_replies_release(sess);
		list_flush(&sess->requestl);
		mem_deref(sess);
	}
}
