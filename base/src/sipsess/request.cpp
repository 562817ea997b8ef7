// Session requests: PRACK, UPDATE and INFO, each with its own retry rules.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/text.h>

namespace {

// Unlinking comes first so that the emptiness test below no longer counts this request. The last
// request to leave a terminated session gives back the reference that keep_requests stands for.
// That can run the session's destructor, which then goes on to the BYE.
void request_destructor(void *data)
{
	auto *r = static_cast<struct sipsess_request *>(data);
	struct sipsess *sess = r->sess;

	list_unlink(&r->le);
	tmr_cancel(&r->tmr);
	mem_deref(r->req);
	mem_deref(r->ctype);
	mem_deref(r->body);
	mem_deref(r->rack);

	if (sess && sess->terminated && list_isempty(&sess->requestl))
		sipsess_unkeep(sess, &sess->keep_requests);
}

// Stands in for a null handler, so that request_end can call resph without a test.
void resp_noop(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

// In milliseconds: 3000 for the owner side, 1000 for the other, so that two sides whose requests
// collided do not try again at the same moment.
uint32_t glare_delay(const struct sipsess *sess)
{
	return sess->owner ? SIPSESS_GLARE_OWNER : SIPSESS_GLARE_OTHER;
}

// Ends a session request: ETIMEDOUT ends a live session, other outcomes go
// to the request's handler; then the request goes.
void request_end(struct sipsess_request *r, int err, const struct sip_msg *msg)
{
	// The handler or the termination may drop the last outside reference to the session, yet the
	// request's destructor still reads it. This reference lasts until the request is gone.
	struct sipsess *sess = r->sess;
	mem_ref(sess);
	// Once the session has terminated, the outcome is dropped and resph is not called.
	if (!sess->terminated) {
		if (err == RV_ETIMEDOUT)
			sipsess_terminate(sess, RV_ETIMEDOUT, nullptr);
		else
			r->resph(err, msg, r->arg);
	}
	mem_deref(r);
	mem_deref(sess);
}

// A 401 or 407: authenticate and send again. True when the request went out
// again (its handler waits on); otherwise *x is the error to end with (a
// challenge that cannot be answered ends quietly).
bool resend_authenticated(
	struct sipsess_request *r, const struct sip_msg *msg, int (*send)(struct sipsess_request *), int *x)
{
	// A send that fails after the challenge was accepted lands in the same aerr, so *x then
	// carries the send's error.
	int aerr = sip_auth_authenticate(r->sess->auth, msg);
	if (!aerr)
		aerr = send(r);
	if (!aerr)
		return true;
	*x = aerr == RV_EAUTH ? 0 : aerr;
	// RV_EAUTH becomes 0: the handler then gets the 401 or 407 itself, with no error beside it.
	return false;
}

// A 500 with Retry-After: true when the retry was scheduled.
bool retry_after_500(struct sipsess_request *r, const struct sip_msg *msg, tmr_h *retry)
{
	// The header is tested apart from its value because sipsess_retry_after_ms gives 0 both for a
	// missing header and for "Retry-After: 0". The latter does retry, with a delay of 0.
	if (!sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER))
		return false;
	tmr_start(&r->tmr, sipsess_retry_after_ms(msg), retry, r);
	return true;
}

// Declared ahead because the rule tables name the senders, while the senders name response
// handlers that use those tables.
int prack_send(struct sipsess_request *r);
int update_send(struct sipsess_request *r);
int info_send(struct sipsess_request *r);

// What sets the three session requests apart when a response comes.
struct RequestRules {
	// Sends the same record again with credentials after a 401 or 407.
	int (*send)(struct sipsess_request *r);
	// Sends again after glare (491) or a 500 with Retry-After; none: such a
	// response ends the request.
	tmr_h *retry;
	// A 2xx, after the dialog took its target and route.
	void (*accepted)(struct sipsess *sess, const struct sip_msg *msg);
	// Any other final response, before its own rule.
	void (*refused)(struct sipsess *sess);
	// 408 and 481 end the session; otherwise 408 is taken as glare and 481
	// just ends the request.
	bool lost_dialog_ends_session;
	// Takes the request over and releases it; the caller must not touch r afterwards.
	void (*end)(struct sipsess_request *r, int err, const struct sip_msg *msg);
};

// Handles a response to a session request by the request's rules.
void on_response(const RequestRules &rules, int err, const struct sip_msg *msg, struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	int x = err;

	// rules.end releases r and may terminate the session, so the session is held until the label
	// out.
	mem_ref(sess);
	if (msg) {
		// With a response in hand the outcome is the message, not an error code; without one, x
		// keeps err and the request ends with it.
		x = 0;
		// The loop guard comes before the rules that send again, so a request that keeps being
		// challenged or refused ends here.
		if (sip_request_loops(&r->ls, msg->scode))
			goto end;
		// A provisional response changes nothing: r stays in place for the final one.
		if (msg->scode < 200)
			goto out;
		if (msg->scode < 300) {
			if (rules.accepted) {
				(void)sip_dialog_update(sess->dlg, msg);
				rules.accepted(sess, msg);
			}
			goto end;
		}
		// A terminated session neither authenticates nor retries. The 2xx case stands above this
		// test, so a late 2xx still updates the dialog; sess->answerh is answer_default by then.
		if (sess->terminated)
			goto end;
		// For UPDATE this closes the offer before the status is looked at; update_retry opens it
		// again if the request goes out once more.
		if (rules.refused)
			rules.refused(sess);
		switch (msg->scode) {
		case 401:
		case 407:
			if (resend_authenticated(r, msg, rules.send, &x))
				goto out;
			goto end;
		case 408:
		case 481:
			if (rules.lost_dialog_ends_session) {
				// The session is terminated before the request ends, so request_end finds it
				// terminated and skips resph; the close handler reports the loss instead.
				sipsess_terminate(sess, 0, msg);
				goto end;
			}
			// Reached by PRACK only: 481 ends the request, while 408 falls through and is sent
			// again after the glare delay.
			if (msg->scode == 481)
				goto end;
			[[fallthrough]];
		case 491:
			if (!rules.retry)
				goto end;
			// The request now lives on its timer. If it is released first, request_destructor
			// cancels the timer, so the retry cannot run on freed memory.
			tmr_start(&r->tmr, glare_delay(sess), rules.retry, r);
			goto out;
		case 500:
			if (rules.retry && retry_after_500(r, msg, rules.retry))
				goto out;
			goto end;
		default:
			goto end;
		}
	}

end:
	// r is gone after this call, which is why the code below uses sess alone.
	rules.end(r, x, msg);
out:
	mem_deref(sess);
}

// PRACK.

void prack_retry(void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	// After a failed send no response will come to release the request, so it goes here.
	if (prack_send(r))
		mem_deref(r);
}

void prack_accepted(struct sipsess *sess, const struct sip_msg *msg)
{
	if (!sipsess_msg_has_body(msg))
		return;
	// The state is read before it is overwritten: the body is an answer only if our own offer was
	// open.
	const bool answer = sess->neg == SIPSESS_NEG_LOCAL_OFFER;
	sess->neg = SIPSESS_NEG_DONE;
	if (answer)
		(void)sess->answerh(msg, sess->arg);
	// The description has served its purpose; storing the result of mem_deref also clears the
	// field.
	sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));
}

// A PRACK has no handler of its own: a timeout ends a live session.
void prack_end(struct sipsess_request *r, int err, const struct sip_msg *msg)
{
	(void)msg;
	// The session is read out before r goes and stays valid because on_response holds it. With r
	// already unlinked, the clean-up in sipsess_terminate does not count this PRACK as pending
	// work.
	struct sipsess *sess = r->sess;
	mem_deref(r);
	if (err == RV_ETIMEDOUT && !sess->terminated)
		sipsess_terminate(sess, RV_ETIMEDOUT, nullptr);
}

// With lost_dialog_ends_session false, a 408 is retried after 1 or 3 seconds and a 481 ends just
// the PRACK, leaving the session up.
constexpr RequestRules kPrack = {prack_send, prack_retry, prack_accepted, nullptr, false, prack_end};

void prack_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	on_response(kPrack, err, msg, static_cast<struct sipsess_request *>(arg));
}

// UPDATE and re-INVITE: one Contact line.
int contact_send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	// The Contact is built from the source address and transport handed in for this send, so a
	// retry over another path gets a matching line.
	auto *r = static_cast<struct sipsess_request *>(arg);
	(void)dst;
	(void)contp;
	struct sip_contact contact;
	return mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, r->sess->cuser, src, tp));
}

void update_retry(void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	if (update_send(r)) {
		mem_deref(r);
		return;
	}
	// update_refused had set the state to done. Without going back to an open offer,
	// update_accepted would not pass the answer in the 2xx to answerh.
	if (sipsess_has_body(r->sess->desc))
		r->sess->neg = SIPSESS_NEG_LOCAL_OFFER;
}

void update_accepted(struct sipsess *sess, const struct sip_msg *msg)
{
	// The handler runs while the state still says that the offer is open. Writing neg afterwards
	// relies on the reference that on_response holds, since the handler may release the session.
	if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
		(void)sess->answerh(msg, sess->arg);
		sess->neg = SIPSESS_NEG_DONE;
	}
}

void update_refused(struct sipsess *sess)
{
	// A refused offer must not stay open: sipsess_refresh_allowed holds refreshes back until the
	// state is done.
	sess->neg = SIPSESS_NEG_DONE;
}

// sipsess_update passes no handler, so request_end reports to resp_noop; just a timeout, a 408 or
// a 481 becomes visible, by ending the session.
constexpr RequestRules kUpdate = {update_send, update_retry, update_accepted, update_refused, true, request_end};

void update_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	on_response(kUpdate, err, msg, static_cast<struct sipsess_request *>(arg));
}

// INFO: a 2xx leaves the dialog as it is.
constexpr RequestRules kInfo = {info_send, nullptr, nullptr, nullptr, true, request_end};

void info_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	on_response(kInfo, err, msg, static_cast<struct sipsess_request *>(arg));
}

// An empty body leaves the first three strings after RAck blank, so just "Content-Length: 0"
// follows. With 120 bytes the type line is written, then "Content-Length: 120" and the bytes.
int prack_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	const bool body = sipsess_has_body(r->body);
	const size_t len = body ? mbuf_get_left(r->body) : 0;
	return sip_drequestf(&r->req, sess->sip, true, "PRACK", sess->dlg, 0, sess->auth, nullptr, prack_resp_handler,
		r, "RAck: %s\r\n%s%s%sContent-Length: %zu\r\n\r\n%b", r->rack, body ? "Content-Type: " : "",
		body && r->ctype ? r->ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(r->body) : nullptr, len);
}

// The body is the buffer referenced when the request was made. Sending does not move its read
// position here, so a retry sends the same bytes, even if sess->desc has since been replaced.
int update_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	const bool body = sipsess_has_body(r->body);
	const size_t len = body ? mbuf_get_left(r->body) : 0;
	return sip_drequestf(&r->req, sess->sip, true, "UPDATE", sess->dlg, 0, sess->auth, contact_send_handler,
		update_resp_handler, r, "%s%s%sContent-Length: %zu\r\n\r\n%b", body ? "Content-Type: " : "",
		body && r->ctype ? r->ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(r->body) : nullptr, len);
}

// The body is used without a null test because sipsess_info refuses a null one.
int info_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	return sip_drequestf(&r->req, sess->sip, true, "INFO", sess->dlg, 0, sess->auth, nullptr, info_resp_handler, r,
		"Content-Type: %s\r\nContent-Length: %zu\r\n\r\n%b", r->ctype, mbuf_get_left(r->body),
		mbuf_buf(r->body), mbuf_get_left(r->body));
}

} // namespace

// The caller gets the one reference; the list entry is just a link. The request points to its
// session without holding it, and keep_requests does that once the session terminates.
int sipsess_request_alloc(struct sipsess_request **reqp, struct sipsess *sess, const char *ctype, struct mbuf *body,
	sip_resp_h *resph, void *arg)
{
	// The content type is written into a header line as it stands, so text that sip_text_safe
	// rejects is refused here.
	if (!reqp || !sess || sess->terminated || (ctype && !sip_text_safe(ctype)))
		return RV_EINVAL;

	auto *r = static_cast<struct sipsess_request *>(mem_zalloc(sizeof(struct sipsess_request), request_destructor));
	if (!r)
		return RV_ENOMEM;

	// Set up before anything can fail, because the destructor cancels this timer.
	tmr_init(&r->tmr);
	if (ctype && str_dup(&r->ctype, ctype)) {
		mem_deref(r);
		return RV_ENOMEM;
	}
	r->body = static_cast<struct mbuf *>(mem_ref(body));
	r->resph = resph ? resph : resp_noop;
	r->arg = arg;
	// Set after the last step that can fail: until then the destructor finds a null session and
	// leaves its references alone.
	r->sess = sess;
	list_append(&sess->requestl, &r->le, r);

	*reqp = r;
	return 0;
}

int sipsess_prack(struct sipsess *sess, uint32_t cseq, uint32_t rel_seq, const struct pl *met, struct mbuf *desc)
{
	if (!sess || sess->terminated || !met)
		return RV_EINVAL;

	struct sipsess_request *r = nullptr;
	int err = sipsess_request_alloc(&r, sess, sess->ctype, desc, nullptr, nullptr);
	if (err)
		return err;
	// Response number first, then the number and method of the request it answered: rel_seq 1,
	// cseq 314 and INVITE give "1 314 INVITE".
	err = base_sdprintf(&r->rack, "%u %u %r", rel_seq, cseq, met);
	if (err) {
		mem_deref(r);
		return err;
	}

	err = prack_send(r);
	if (err)
		mem_deref(r);
	return err;
}

int sipsess_update(struct sipsess *sess)
{
	if (!sess || sess->terminated || !sess->ctype || !sess->desc)
		return RV_EINVAL;

	struct sipsess_request *r = nullptr;
	int err = sipsess_request_alloc(&r, sess, sess->ctype, sess->desc, nullptr, nullptr);
	if (err)
		return err;

	err = update_send(r);
	if (err) {
		mem_deref(r);
		return err;
	}
	// The state changes only after the UPDATE went out; a failed send leaves neg and
	// modify_pending as they were, so the change is still marked as wanted.
	sess->neg = SIPSESS_NEG_LOCAL_OFFER;
	sess->modify_pending = false;
	return 0;
}

int sipsess_info(struct sipsess *sess, const char *ctype, struct mbuf *body, sip_resp_h *resph, void *arg)
{
	if (!sess || !body || !sip_text_safe(ctype) || sess->terminated)
		return RV_EINVAL;
	// An INFO belongs to an existing dialog, so before establishment the caller gets RV_ENOTCONN
	// and no request is made.
	if (!sip_dialog_established(sess->dlg))
		return RV_ENOTCONN;

	struct sipsess_request *r = nullptr;
	int err = sipsess_request_alloc(&r, sess, ctype, body, resph, arg);
	if (err)
		return err;

	err = info_send(r);
	if (err)
		mem_deref(r);
	return err;
}

// Reads the leading digits and ignores the rest: "120;duration=60" gives 120000. A value that does
// not start with a digit gives 0, the same as a missing header.
uint64_t sipsess_retry_after_ms(const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
	if (!hdr)
		return 0;
	uint64_t secs = 0;
	for (size_t i = 0; i < hdr->val.l && hdr->val.p[i] >= '0' && hdr->val.p[i] <= '9'; ++i) {
		secs = secs * 10 + (uint64_t)(hdr->val.p[i] - '0');
		// Stops after passing one year, 31536000 seconds, without clamping to it: "99999999999"
		// ends at 99999999. This keeps both the sum and the product with 1000 far inside 64 bits.
		if (secs > 86400 * 365)
			break;
	}
	return secs * 1000;
}
