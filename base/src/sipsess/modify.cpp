// Changing an established session: the outgoing re-INVITE with its glare
// and retry timers, incoming re-INVITE and UPDATE, incoming INFO and REFER.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>

namespace {

// Adds just the Contact, which needs the source address chosen at send time. The rest of the
// headers and the body were already formatted by sipsess_reinvite, so contp is left alone.
int reinvite_send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	(void)dst;
	(void)contp;
	struct sip_contact contact;
	return mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, sess->cuser, src, tp));
}

// Called through "%H" while the request is formatted. Without a socket or a registered callback it
// adds nothing and reports success.
int reinvite_hdr_print(struct base_print_target *pt, const void *arg)
{
	const auto *sess = static_cast<const struct sipsess *>(arg);
	if (!sess->sock || !sess->sock->reinvite_hdrh)
		return 0;
	return sess->sock->reinvite_hdrh(pt, sess->dlg, sess->sock->reinvite_hdr_arg);
}

// The 2xx of a re-INVITE: its offer or answer, then the ACK.
int reinvite_success(struct sipsess *sess, const struct sip_msg *msg)
{
	(void)sip_dialog_update(sess->dlg, msg);

	struct mbuf *desc = nullptr;
	// A terminating session has no one to hand bodies to; its 2xx is
	// still acknowledged.
	if (sipsess_msg_has_body(msg) && !sess->terminated) {
		int err = 0;
		// DONE means our re-INVITE carried no offer, so a body here is the peer's offer and desc
		// becomes the answer sent in the ACK. LOCAL_OFFER means the body answers ours.
		if (sess->neg == SIPSESS_NEG_DONE) {
			sess->neg = SIPSESS_NEG_REMOTE_OFFER;
			err = sess->offerh(&desc, msg, sess->arg);
		} else if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
			sess->neg = SIPSESS_NEG_DONE;
			err = sess->answerh(msg, sess->arg);
		}
		if (err) {
			mem_deref(desc);
			return err;
		}
	}

	const int err = sipsess_ack(sess->sock, sess->dlg, msg->cseq.num, sess->auth, sess->ctype, desc);
	if (sess->neg == SIPSESS_NEG_REMOTE_OFFER && sipsess_has_body(desc))
		sess->neg = SIPSESS_NEG_DONE;
	mem_deref(desc);
	return err;
}

// There are two ways out. "end" settles the attempt and starts any waiting change, while "out"
// leaves the description in place because a response, a repeated request or a timer is still to
// come.
void reinvite_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	bool never_sent = false;
	int x = err;

	mem_ref(sess);

	if (err && !msg) {
		// The request never left, so the peer knows of no offer. The state returns to DONE, and
		// the description is dropped further down instead of being sent again.
		if (sip_resp_never_sent(sess->sip)) {
			if (sess->neg == SIPSESS_NEG_LOCAL_OFFER)
				sess->neg = SIPSESS_NEG_DONE;
			never_sent = true;
		}
		if (err == RV_ENETRESET && sess->neg == SIPSESS_NEG_LOCAL_OFFER)
			sess->neg = SIPSESS_NEG_DONE;
		goto end;
	}
	if (!msg)
		goto end;

	// A response did arrive, so it decides the outcome from here on and err is no longer used.
	x = 0;
	if (sip_request_loops(&sess->ls, msg->scode))
		goto end;
	if (msg->scode < 200)
		goto out;

	if (msg->scode < 300) {
		x = reinvite_success(sess, msg);
		goto end;
	}

	// A refused re-INVITE leaves the session running on what was agreed before. Closing the
	// exchange here lets a later offer be made or accepted.
	sess->neg = SIPSESS_NEG_DONE;
	if (sess->terminated)
		goto end;

	switch (msg->scode) {
	case 401:
	case 407: {
		// The retry passes false so that the loop state isn't reset, which makes repeated
		// challenges add up until sip_request_loops stops them. It sends sess->desc again and puts
		// the state back to LOCAL_OFFER.
		int aerr = sip_auth_authenticate(sess->auth, msg);
		if (!aerr)
			aerr = sipsess_reinvite(sess, false);
		if (!aerr)
			goto out;
		x = aerr == RV_EAUTH ? 0 : aerr;
		goto end;
	}
	// Both codes mean the peer no longer answers for this dialog, so the whole session ends and
	// not just the change.
	case 408:
	case 481:
		sipsess_terminate(sess, 0, msg);
		goto end;
	case 491:
		// Both sides sent a re-INVITE at once. The two sides take different delays so that the
		// retries don't collide again, and leaving through "out" keeps sess->desc for the timer.
		tmr_start(&sess->tmr, sess->owner ? SIPSESS_GLARE_OWNER : SIPSESS_GLARE_OTHER, sipsess_reinvite_retry,
			sess);
		goto out;
	case 500:
		// A 500 is retried only if the peer named a waiting time. Otherwise the change is given up
		// and the session goes on.
		if (sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER)) {
			tmr_start(&sess->tmr, sipsess_retry_after_ms(msg), sipsess_reinvite_retry, sess);
			goto out;
		}
		goto end;
	default:
		goto end;
	}

end:
	// Nothing more is sent for an ended session. Its hold for the outstanding request is released,
	// which may let it go once our own reference is dropped.
	if (sess->terminated) {
		sipsess_unkeep(sess, &sess->keep_req);
		goto out;
	}
	if (never_sent) {
		sess->modify_pending = false;
		sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));
	}
	// No answer at all means the peer is unreachable, so the session ends too.
	if (x == RV_ETIMEDOUT) {
		sipsess_terminate(sess, RV_ETIMEDOUT, nullptr);
		goto out;
	}
	// A change requested while this re-INVITE was running has already replaced sess->desc, so it
	// goes out now with a fresh loop count.
	if (sess->modify_pending && !sess->req)
		(void)sipsess_reinvite(sess, true);
	else if (!sess->modify_pending)
		sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));

out:
	mem_deref(sess);
}

// Whether a 2xx sent for the INVITE still waits for its ACK.
bool awaiting_ack(const struct sipsess *sess)
{
	// Reliable provisionals share this list but wait for a PRACK, so they are skipped.
	for (struct le *le = list_head(&sess->replyl); le; le = le->next) {
		const auto *rep = static_cast<const struct sipsess_reply *>(le->data);
		if (!rep->rel && rep->scode >= 200)
			return true;
	}
	return false;
}

} // namespace

void sipsess_reinvite_retry(void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	// Another INVITE is already under way, and its response handler takes care of whatever is
	// pending.
	if (sess->req)
		return;
	(void)sipsess_reinvite(sess, true);
}

int sipsess_modify(struct sipsess *sess, struct mbuf *desc)
{
	if (!sess || sess->terminated || !sip_dialog_established(sess->dlg))
		return RV_EINVAL;
	// A new offer may not start while another is unanswered. A call without a body passes this
	// check.
	if (sipsess_has_body(desc) && sess->neg != SIPSESS_NEG_NONE && sess->neg != SIPSESS_NEG_DONE)
		return RV_EPROTO;

	mem_deref(sess->desc);
	// The session holds its own reference, so the caller still has to release its own.
	sess->desc = static_cast<struct mbuf *>(mem_ref(desc));

	// Before the final response to the first INVITE no second INVITE can be sent, so the change
	// travels in an UPDATE.
	if (!sess->established)
		return sipsess_update(sess);

	// The change has to wait for a running request, a retry timer or an ACK. Whichever finishes
	// later sends sess->desc, so a second call in the meantime simply replaces the first one's
	// description.
	if (sess->req || tmr_isrunning(&sess->tmr) || awaiting_ack(sess)) {
		sess->modify_pending = true;
		return 0;
	}
	return sipsess_reinvite(sess, true);
}

int sipsess_reinvite(struct sipsess *sess, bool reset_ls)
{
	// An ended session's dialog takes no new INVITE: nothing would keep
	// the session for it, nor end it.
	if (!sess || sess->terminated)
		return RV_EINVAL;
	// One client INVITE at a time: sess->req holds just one request.
	if (sess->req)
		return RV_EPROTO;
	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	const bool body = sipsess_has_body(sess->desc);
	const size_t len = body ? mbuf_get_left(sess->desc) : 0;
	const int err = sip_drequestf(&sess->req, sess->sip, true, "INVITE", sess->dlg, 0, sess->auth,
		reinvite_send_handler, reinvite_resp_handler, sess, "%H%s%s%sContent-Length: %zu\r\n\r\n%b",
		reinvite_hdr_print, sess, body ? "Content-Type: " : "", body ? sess->ctype : "", body ? "\r\n" : "",
		len, body ? mbuf_buf(sess->desc) : nullptr, len);
	if (err)
		return err;

	// Changed only after the request was accepted for sending, so a failure leaves both the
	// pending flag and the negotiation state as they were.
	sess->modify_pending = false;
	if (body)
		sess->neg = SIPSESS_NEG_LOCAL_OFFER;
	return 0;
}

void sipsess_reinvite_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sip *sip = sock->sip;
	struct sipsess *sess = sipsess_find(sock, msg);
	if (!sess || sess->terminated) {
		(void)sip_treply(nullptr, sip, msg, 481, "Call Does Not Exist");
		return;
	}
	if (!sip_dialog_rseq_valid(sess->dlg, msg)) {
		(void)sip_treply(nullptr, sip, msg, 500, "Server Internal Error");
		return;
	}

	const bool update = !pl_strcmp(&msg->met, "UPDATE");
	const bool body = sipsess_msg_has_body(msg);
	struct mbuf *desc = nullptr;

	mem_ref(sess);

	// An UPDATE without a body changes no media. It skips the negotiation and is simply answered
	// with 200 after refreshing the dialog.
	if (!update || body) {
		// Offers collide when an UPDATE or a re-INVITE with a body meets our own open offer. A
		// re-INVITE also collides while an earlier INVITE from the peer still has its server
		// transaction in sess->st.
		const bool glare = (update && sess->neg == SIPSESS_NEG_LOCAL_OFFER) || (!update && sess->st) ||
				   (!update && body && sess->neg == SIPSESS_NEG_LOCAL_OFFER);
		if (glare) {
			if (sess->established) {
				(void)sip_treply(nullptr, sip, msg, 491, "Request Pending");
			} else {
				// The modulo gives a wait of 0 to 10 seconds, for example 8 for 65535. If no
				// random number is available, r stays 0 and the peer may retry at once.
				uint16_t r = 0;
				(void)rand_u16(&r);
				(void)sip_treplyf(nullptr, nullptr, sip, msg, false, 500, "Server Internal Error",
					"Retry-After: %u\r\nContent-Length: 0\r\n\r\n", (unsigned)(r % 11));
			}
			goto out;
		}

		// Our own INVITE is in progress even if it carried no offer, so the check above wouldn't
		// catch it.
		if (!update && sess->req) {
			(void)sip_treply(nullptr, sip, msg, 491, "Request Pending");
			goto out;
		}

		int err;
		// The peer asks us to make the offer. It goes out in the 200, and sipsess_ack_recv then
		// expects the answer in the ACK.
		if (!body) {
			sess->neg = SIPSESS_NEG_LOCAL_OFFER;
			err = sess->offerh(&desc, msg, sess->arg);
		} else {
			// Checked before the state is touched, so a refusal leaves the negotiation as it was.
			if (!sipsess_refresh_allowed(sess)) {
				(void)sip_reply(sip, msg, 488, "Not Acceptable Here");
				goto out;
			}
			sess->neg = SIPSESS_NEG_REMOTE_OFFER;
			err = sess->offerh(&desc, msg, sess->arg);
		}
		// The error text becomes the reason phrase of the 488. Going back to DONE keeps the
		// session usable for the next offer.
		if (err) {
			char buf[64];
			(void)sip_reply(sip, msg, 488, str_error(err, buf, sizeof(buf)));
			sess->neg = SIPSESS_NEG_DONE;
			mem_deref(desc);
			goto out;
		}
		if (sess->terminated) {
			mem_deref(desc);
			goto out;
		}
	}

	(void)sip_dialog_update(sess->dlg, msg);
	(void)sipsess_reply_2xx(sess, msg, 200, "OK", desc, nullptr, nullptr);
	// A local change still waiting is dropped along with its description. The timer has to stop
	// too, or it would later send a re-INVITE without a body.
	sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));
	sess->modify_pending = false;
	tmr_cancel(&sess->tmr);
	mem_deref(desc);

out:
	mem_deref(sess);
}

void sipsess_info_recv(struct sipsess_sock *sock, const struct sip_msg *msg, bool refer)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	if (!sess || sess->terminated) {
		(void)sip_reply(sock->sip, msg, 481, "Call Does Not Exist");
		return;
	}
	if (!sip_dialog_rseq_valid(sess->dlg, msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	// The handler gets the request unanswered and has to send the response itself. Only when there
	// is no handler is a reply sent here.
	if (refer) {
		if (sess->referh)
			sess->referh(sock->sip, msg, sess->arg);
		else
			(void)sip_reply(sock->sip, msg, 501, "Not Implemented");
		return;
	}
	if (sess->infoh)
		sess->infoh(sock->sip, msg, sess->arg);
	else
		(void)sip_reply(sock->sip, msg, 501, "Not Implemented");
}
