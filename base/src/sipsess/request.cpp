// Session requests: PRACK, UPDATE and INFO, each with its own retry rules.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/text.h>

namespace {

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

void resp_noop(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

uint32_t glare_delay(const struct sipsess *sess)
{
	return sess->owner ? SIPSESS_GLARE_OWNER : SIPSESS_GLARE_OTHER;
}

// Ends a session request: ETIMEDOUT ends a live session, other outcomes go
// to the request's handler; then the request goes.
void request_end(struct sipsess_request *r, int err, const struct sip_msg *msg)
{
	struct sipsess *sess = r->sess;
	mem_ref(sess);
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
	int aerr = sip_auth_authenticate(r->sess->auth, msg);
	if (!aerr)
		aerr = send(r);
	if (!aerr)
		return true;
	*x = aerr == RV_EAUTH ? 0 : aerr;
	return false;
}

// A 500 with Retry-After: true when the retry was scheduled.
bool retry_after_500(struct sipsess_request *r, const struct sip_msg *msg, tmr_h *retry)
{
	if (!sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER))
		return false;
	tmr_start(&r->tmr, sipsess_retry_after_ms(msg), retry, r);
	return true;
}

// PRACK.

int prack_send(struct sipsess_request *r);

void prack_retry(void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	if (prack_send(r))
		mem_deref(r);
}

void prack_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	struct sipsess *sess = r->sess;
	int x = err;

	mem_ref(sess);
	if (msg) {
		x = 0;
		if (sip_request_loops(&r->ls, msg->scode))
			goto end;
		if (msg->scode < 200)
			goto out;
		if (msg->scode < 300) {
			(void)sip_dialog_update(sess->dlg, msg);
			if (sipsess_msg_has_body(msg)) {
				const bool answer = sess->neg == SIPSESS_NEG_LOCAL_OFFER;
				sess->neg = SIPSESS_NEG_DONE;
				if (answer)
					(void)sess->answerh(msg, sess->arg);
				sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));
			}
			goto end;
		}
		if (sess->terminated)
			goto end;
		switch (msg->scode) {
		case 401:
		case 407:
			if (resend_authenticated(r, msg, prack_send, &x))
				goto out;
			goto end;
		case 408:
		case 491:
			tmr_start(&r->tmr, glare_delay(sess), prack_retry, r);
			goto out;
		case 500:
			if (retry_after_500(r, msg, prack_retry))
				goto out;
			goto end;
		default:
			goto end;
		}
	}

end:
	if (x == RV_ETIMEDOUT && !sess->terminated) {
		mem_deref(r);
		sipsess_terminate(sess, RV_ETIMEDOUT, nullptr);
	} else {
		mem_deref(r);
	}
out:
	mem_deref(sess);
}

// UPDATE and re-INVITE: one Contact line.
int contact_send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	(void)dst;
	(void)contp;
	struct sip_contact contact;
	return mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, r->sess->cuser, src, tp));
}

int update_send(struct sipsess_request *r);

void update_retry(void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	if (update_send(r)) {
		mem_deref(r);
		return;
	}
	if (sipsess_has_body(r->sess->desc))
		r->sess->neg = SIPSESS_NEG_LOCAL_OFFER;
}

void update_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	struct sipsess *sess = r->sess;
	int x = err;

	mem_ref(sess);
	if (msg) {
		x = 0;
		if (sip_request_loops(&r->ls, msg->scode))
			goto end;
		if (msg->scode < 200)
			goto out;
		if (msg->scode < 300) {
			(void)sip_dialog_update(sess->dlg, msg);
			if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
				(void)sess->answerh(msg, sess->arg);
				sess->neg = SIPSESS_NEG_DONE;
			}
			goto end;
		}
		if (sess->terminated)
			goto end;
		sess->neg = SIPSESS_NEG_DONE;
		switch (msg->scode) {
		case 401:
		case 407:
			if (resend_authenticated(r, msg, update_send, &x))
				goto out;
			goto end;
		case 408:
		case 481:
			sipsess_terminate(sess, 0, msg);
			goto end;
		case 491:
			tmr_start(&r->tmr, glare_delay(sess), update_retry, r);
			goto out;
		case 500:
			if (retry_after_500(r, msg, update_retry))
				goto out;
			goto end;
		default:
			goto end;
		}
	}

end:
	request_end(r, x, msg);
out:
	mem_deref(sess);
}

int info_send(struct sipsess_request *r);

void info_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *r = static_cast<struct sipsess_request *>(arg);
	struct sipsess *sess = r->sess;
	int x = err;

	mem_ref(sess);
	if (msg) {
		x = 0;
		if (sip_request_loops(&r->ls, msg->scode))
			goto end;
		if (msg->scode < 200)
			goto out;
		if (msg->scode < 300 || sess->terminated)
			goto end;
		switch (msg->scode) {
		case 401:
		case 407:
			if (resend_authenticated(r, msg, info_send, &x))
				goto out;
			goto end;
		case 408:
		case 481:
			sipsess_terminate(sess, 0, msg);
			goto end;
		default:
			goto end;
		}
	}

end:
	request_end(r, x, msg);
out:
	mem_deref(sess);
}

int prack_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	const bool body = sipsess_has_body(r->body);
	const size_t len = body ? mbuf_get_left(r->body) : 0;
	return sip_drequestf(&r->req, sess->sip, true, "PRACK", sess->dlg, 0, sess->auth, nullptr, prack_resp_handler,
		r, "RAck: %s\r\n%s%s%sContent-Length: %zu\r\n\r\n%b", r->rack, body ? "Content-Type: " : "",
		body && r->ctype ? r->ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(r->body) : nullptr, len);
}

int update_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	const bool body = sipsess_has_body(r->body);
	const size_t len = body ? mbuf_get_left(r->body) : 0;
	return sip_drequestf(&r->req, sess->sip, true, "UPDATE", sess->dlg, 0, sess->auth, contact_send_handler,
		update_resp_handler, r, "%s%s%sContent-Length: %zu\r\n\r\n%b", body ? "Content-Type: " : "",
		body && r->ctype ? r->ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(r->body) : nullptr, len);
}

int info_send(struct sipsess_request *r)
{
	struct sipsess *sess = r->sess;
	return sip_drequestf(&r->req, sess->sip, true, "INFO", sess->dlg, 0, sess->auth, nullptr, info_resp_handler, r,
		"Content-Type: %s\r\nContent-Length: %zu\r\n\r\n%b", r->ctype, mbuf_get_left(r->body),
		mbuf_buf(r->body), mbuf_get_left(r->body));
}

} // namespace

int sipsess_request_alloc(struct sipsess_request **reqp, struct sipsess *sess, const char *ctype, struct mbuf *body,
	sip_resp_h *resph, void *arg)
{
	if (!reqp || !sess || sess->terminated || (ctype && !sip_text_safe(ctype)))
		return RV_EINVAL;

	auto *r = static_cast<struct sipsess_request *>(mem_zalloc(sizeof(struct sipsess_request), request_destructor));
	if (!r)
		return RV_ENOMEM;

	tmr_init(&r->tmr);
	if (ctype && str_dup(&r->ctype, ctype)) {
		mem_deref(r);
		return RV_ENOMEM;
	}
	r->body = static_cast<struct mbuf *>(mem_ref(body));
	r->resph = resph ? resph : resp_noop;
	r->arg = arg;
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
	sess->neg = SIPSESS_NEG_LOCAL_OFFER;
	sess->modify_pending = false;
	return 0;
}

int sipsess_info(struct sipsess *sess, const char *ctype, struct mbuf *body, sip_resp_h *resph, void *arg)
{
	if (!sess || !body || !sip_text_safe(ctype) || sess->terminated)
		return RV_EINVAL;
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

uint64_t sipsess_retry_after_ms(const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
	if (!hdr)
		return 0;
	uint64_t secs = 0;
	for (size_t i = 0; i < hdr->val.l && hdr->val.p[i] >= '0' && hdr->val.p[i] <= '9'; ++i) {
		secs = secs * 10 + (uint64_t)(hdr->val.p[i] - '0');
		if (secs > 86400 * 365)
			break;
	}
	return secs * 1000;
}
