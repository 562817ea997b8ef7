// Ending sessions: the clean-up, termination by the owner or the peer, the
// BYE with its retries while it cannot leave, and incoming BYE and CANCEL.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/strans.h>

namespace {

// In milliseconds; an interval of 0 on the socket means the default of 1000.
uint32_t bye_interval(const struct sipsess *sess)
{
	return sess->sock && sess->sock->bye_interval ? sess->sock->bye_interval : SIPSESS_BYE_INTERVAL_DEFAULT;
}

void schedule_retry(struct sipsess *sess)
{
	// Tells others, such as sipsess_bye_retry, that the shared timer now waits for a BYE and not
	// for a session change.
	sess->bye_retry = true;
	tmr_start(&sess->tmr, bye_interval(sess), sipsess_bye_retry_handler, sess);
}

void bye_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	(void)err;

	if (msg) {
		if (!sip_request_loops(&sess->ls, msg->scode)) {
			if (msg->scode < 200)
				return;
			if ((msg->scode == 401 || msg->scode == 407) && !sess->peerterm) {
				// The BYE is sent again without a reset, so the loop count and the start of the
				// retry window carry over.
				int aerr = sip_auth_authenticate(sess->auth, msg);
				if (!aerr)
					aerr = sipsess_bye(sess, false);
				if (!aerr)
					return;
			}
		}
	} else if (sip_resp_never_sent(sess->sip) && !sess->peerterm && sipsess_bye_keeps(sess)) {
		// Retries are for a BYE that did not leave at all. One that went out and got no response
		// falls through and ends the wait.
		schedule_retry(sess);
		return;
	}

	// Comes last because it may free the session.
	sipsess_unkeep(sess, &sess->keep_bye);
}

} // namespace

// Sends the BYE (start reset) and keeps the session alive while it runs or
// while a retry is scheduled. True when kept.
bool sipsess_bye_send_keep(struct sipsess *sess)
{
	if (sipsess_bye(sess, true))
		(void)sipsess_bye_keep_refused(sess);
	// What counts is the state left behind, not a return code: either a BYE is running or a retry
	// is scheduled; otherwise there is nothing to stay alive for.
	if (!sess->req && !sess->bye_retry)
		return false;
	sipsess_keep(sess, &sess->keep_bye);
	return true;
}

// First step of every termination. True when something is still pending
// (the session then holds itself for it).
bool sipsess_cleanup(struct sipsess *sess)
{
	sess->terminated = 1;
	// From here the owner's handlers are gone, so a caller that wants to report the end must save
	// closeh and arg first.
	sipsess_set_default_handlers(sess);
	tmr_cancel(&sess->tmr);

	if (sess->st)
		(void)sip_treply(&sess->st, sess->sip, sess->msg, 486, "Busy Here");

	if (sess->req) {
		(void)sip_request_cancel(sess->req);
		// Tested again because cancelling may clear sess->req; the session holds itself only if
		// the request still has to finish.
		if (sess->req)
			sipsess_keep(sess, &sess->keep_req);
	}
	if (!list_isempty(&sess->replyl))
		sipsess_keep(sess, &sess->keep_replies);
	if (!list_isempty(&sess->requestl))
		sipsess_keep(sess, &sess->keep_requests);

	return sess->keep_req || sess->keep_replies || sess->keep_requests;
}

void sipsess_terminate(struct sipsess *sess, int err, const struct sip_msg *msg)
{
	if (!sess || sess->terminated)
		return;

	// Saved before the clean-up puts the defaults in their place.
	sipsess_close_h *closeh = sess->closeh;
	void *arg = sess->arg;

	// With work still pending, terminated stays 1 and the destructor sends the BYE when the last
	// reference goes. Otherwise the BYE goes out now.
	if (!sipsess_cleanup(sess)) {
		sess->terminated = 2;
		if (sess->established && !sess->peerterm)
			(void)sipsess_bye_send_keep(sess);
	}

	// Called last: the owner may release the session inside it, so sess is not used afterwards.
	closeh(err, msg, arg);
}

// Goes straight to the BYE, without the clean-up and without calling the close handler. With
// terminated at 2, the destructor later just releases the fields.
int sipsess_abort(struct sipsess *sess)
{
	if (!sess)
		return 0;
	const int err = sipsess_bye(sess, true);
	sess->terminated = 2;
	if (!err && sess->req)
		sipsess_keep(sess, &sess->keep_bye);
	return err;
}

int _sipsess_set_close_headers_s(struct sipsess *sess, const char *fmt, ...)
{
	if (!sess)
		return RV_EINVAL;

	char *hdrs = nullptr;
	if (fmt) {
		va_list ap;
		va_start(ap, fmt);
		const int err = base_vsdprintf_s(&hdrs, fmt, ap);
		va_end(ap);
		if (err)
			return err;
	}
	// The old text goes only once the new one is ready, so a failed format keeps it. A null format
	// clears it.
	mem_deref(sess->close_hdrs);
	sess->close_hdrs = hdrs;
	return 0;
}

int sipsess_bye(struct sipsess *sess, bool reset)
{
	if (!sess)
		return RV_EINVAL;
	// One request at a time: a BYE cannot start while another request occupies sess->req.
	if (sess->req)
		return RV_EPROTO;

	// A first attempt starts the window; retries pass false, so time is counted from that first
	// attempt.
	if (reset) {
		sip_loopstate_reset(&sess->ls);
		sess->bye_start = tmr_jiffies();
	}

	return sip_drequestf(&sess->req, sess->sip, true, "BYE", sess->dlg, 0, sess->auth, nullptr, bye_resp_handler,
		sess, "%sContent-Length: 0\r\n\r\n", sess->close_hdrs);
}

bool sipsess_bye_keeps(const struct sipsess *sess)
{
	if (!sess || sess->peerterm || !sess->sock || !sess->sock->bye_window)
		return false;
	// With a window of 5000 and a start at 10000, a retry is allowed at 14999 but not at 15000.
	// The difference is unsigned, so bye_start must not lie ahead of the clock.
	return tmr_jiffies() - sess->bye_start < sess->sock->bye_window;
}

bool sipsess_bye_keep_refused(struct sipsess *sess)
{
	if (!sess)
		return false;
	if (!sip_route_hold_refusal_ms(sess->sip) || sess->peerterm || !sipsess_bye_keeps(sess))
		return false;
	schedule_retry(sess);
	return true;
}

void sipsess_bye_retry_handler(void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	// Cleared first because the timer is no longer waiting; schedule_retry sets it again if
	// needed.
	sess->bye_retry = false;

	if (!sipsess_bye_keeps(sess)) {
		sipsess_unkeep(sess, &sess->keep_bye);
		return;
	}

	// A BYE that starts leaves the rest to bye_resp_handler. If a request is still running or the
	// send fails, another try is scheduled, until the window closes.
	if (!sess->req && !sipsess_bye(sess, false))
		return;

	(void)sip_route_hold_refusal_ms(sess->sip);
	schedule_retry(sess);
}

void sipsess_bye_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	if (!sess) {
		(void)sip_reply(sock->sip, msg, 481, "Call Does Not Exist");
		return;
	}
	if (!sip_dialog_rseq_valid(sess->dlg, msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	(void)sip_treplyf(
		nullptr, nullptr, sock->sip, msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n", sess->close_hdrs);
	// Set even on a session that is already terminating: it stops our own BYE and the retries of
	// one.
	sess->peerterm = true;

	if (sess->terminated)
		return;

	// Answered before the termination, whose clean-up would otherwise refuse the pending INVITE
	// with 486.
	if (sess->st)
		(void)sip_treply(&sess->st, sess->sip, sess->msg, 487, "Request Terminated");
	sipsess_terminate(sess, RV_ECONNRESET, nullptr);
}

void sipsess_cancel_h(void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);

	// The CANCEL belongs to the transaction that the 487 completes, so it is referenced first to
	// stay valid for the close handler.
	auto *cancel =
		static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(sip_strans_cancel_msg(sess->st))));
	(void)sip_treply(&sess->st, sess->sip, sess->msg, 487, "Request Terminated");
	sess->peerterm = true;

	// The close handler may release the session, so it is held until the termination has returned.
	mem_ref(sess);
	if (!sess->terminated)
		sipsess_terminate(sess, RV_ECONNRESET, cancel);
	mem_deref(sess);
	mem_deref(cancel);
}
