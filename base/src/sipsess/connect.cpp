// Outgoing sessions: the INVITE with its offer and Contact, and what its
// responses do (early dialogs, reliable provisionals with PRACK, the 2xx and
// its ACK, redirects and challenges).
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>

namespace {

// Runs when the INVITE is about to go out, since the source address and transport in Contact are
// known only then. Contact is printed straight into mb, while the body headers and body go into a
// separate buffer handed back through contp.
int invite_send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);

	// With desch set, the description is made afresh for this source and destination and replaces
	// the stored one. If desch fails, the stored one stays and the send fails with its error.
	if (sess->desch) {
		struct mbuf *desc = nullptr;
		const int err = sess->desch(&desc, src, dst, sess->arg);
		if (err) {
			mem_deref(desc);
			return err;
		}
		mem_deref(sess->desc);
		sess->desc = desc;
	}

	struct sip_contact contact;
	int err = mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, sess->cuser, src, tp));
	if (err)
		return err;

	// Content-Length is written in both cases, so an INVITE without a body carries
	// "Content-Length: 0" and then the blank line.
	const bool body = sipsess_has_body(sess->desc);
	const size_t len = body ? mbuf_get_left(sess->desc) : 0;
	struct mbuf *cont = mbuf_alloc(256 + len);
	if (!cont)
		return RV_ENOMEM;
	err = mbuf_printf(cont, "%s%s%sContent-Length: %zu\r\n\r\n%b", body ? "Content-Type: " : "",
		body ? sess->ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(sess->desc) : nullptr, len);
	if (err) {
		mem_deref(cont);
		return err;
	}
	// Printing left the position at the end, so it is rewound to let the reader see the whole
	// content. The buffer then belongs to the caller.
	cont->pos = 0;
	*contp = cont;

	// Without a body the state stays as it was. For a first INVITE that is SIPSESS_NEG_NONE, which
	// makes take_body treat the first body received as the peer's offer.
	if (body)
		sess->neg = SIPSESS_NEG_LOCAL_OFFER;
	return 0;
}

struct ContactFind {
	struct sip_addr addr;
};

// Returning true stops the header walk, so the first Contact that decodes wins and broken ones
// before it are skipped.
bool contact_handler(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	return !sip_addr_decode(&static_cast<ContactFind *>(arg)->addr, &hdr->val);
}

void invite_resp_handler(int err, const struct sip_msg *msg, void *arg);

// The answer or offer a response with a body asks for; sets the state.
int take_body(struct sipsess *sess, const struct sip_msg *msg, struct mbuf **descp)
{
	// The state moves before the handler runs, so the handler already sees the new one. In any
	// state other than these two the body is ignored and 0 is returned.
	if (sess->neg == SIPSESS_NEG_NONE) {
		sess->neg = SIPSESS_NEG_REMOTE_OFFER;
		return sess->offerh(descp, msg, sess->arg);
	}
	if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
		sess->neg = SIPSESS_NEG_DONE;
		return sess->answerh(msg, sess->arg);
	}
	return 0;
}

// 1xx: 0 to go on waiting, otherwise ends with *xp.
bool provisional(struct sipsess *sess, const struct sip_msg *msg, int *xp)
{
	// A 100 comes from the next hop and says nothing about the called side, so it neither creates
	// a dialog nor reaches progrh.
	if (msg->scode == 100)
		return false;

	// A To tag together with a Contact is enough for an early dialog. The first such response
	// creates it and later ones update it.
	if (pl_isset(&msg->to.tag) && sip_msg_hdr(msg, SIP_HDR_CONTACT)) {
		const int err = sip_dialog_established(sess->dlg) ? sip_dialog_update(sess->dlg, msg)
								  : sip_dialog_create(sess->dlg, msg);
		if (err) {
			*xp = err;
			return true;
		}
	}

	const bool body = sipsess_msg_has_body(msg);

	// Without reliability there is no PRACK, and a body is only an early look at the answer. The
	// state stays at LOCAL_OFFER, so a 183 with a body followed by a 200 with a body calls answerh
	// twice, and the second call settles the exchange.
	if (!sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel") || !sess->rel100) {
		sess->progrh(msg, sess->arg);
		if (sess->terminated)
			return false;
		if (body && sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
			const int err = sess->answerh(msg, sess->arg);
			if (err) {
				*xp = err;
				return true;
			}
		}
		return false;
	}

	// Once a first RSeq is known, only its direct successor is accepted. After 7, a repeated 7 or
	// an early 9 is dropped without a PRACK, and 8 goes on. Zero in sess->rseq means none has been
	// seen yet.
	if (sess->rseq && msg->rel_seq != sess->rseq + 1)
		return false;
	sess->rseq = msg->rel_seq;

	// Our INVITE held no offer, so the first reliable response has to bring one. Without it there
	// is nothing to answer in the PRACK and the session ends.
	if (sess->neg == SIPSESS_NEG_NONE && !body) {
		*xp = 0;
		return true;
	}

	sess->progrh(msg, sess->arg);
	if (sess->terminated)
		return false;

	struct mbuf *desc = nullptr;
	int err = body ? take_body(sess, msg, &desc) : 0;
	if (!err)
		err = sipsess_prack(sess, msg->cseq.num, msg->rel_seq, &msg->cseq.met, desc);
	if (err) {
		mem_deref(desc);
		*xp = err;
		return true;
	}
	// The PRACK carried our answer, which completes the exchange. If offerh gave no body, the
	// state stays at REMOTE_OFFER.
	if (sess->neg == SIPSESS_NEG_REMOTE_OFFER && sipsess_has_body(desc))
		sess->neg = SIPSESS_NEG_DONE;
	mem_deref(desc);
	sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));
	return false;
}

// 2xx: true to end with *xp.
bool success(struct sipsess *sess, const struct sip_msg *msg, int *xp)
{
	sess->established = true;
	// These headers belong to the initial INVITE and its repeats after a redirect or challenge.
	// After a 2xx none of those follow, and re-INVITEs don't use them.
	sess->hdrs = static_cast<char *>(mem_deref(sess->hdrs));

	// An early dialog takes its route set from the 2xx.
	int err = sip_dialog_established(sess->dlg) ? sip_dialog_confirm(sess->dlg, msg)
						    : sip_dialog_create(sess->dlg, msg);
	const bool body = sipsess_msg_has_body(msg);
	struct mbuf *desc = nullptr;
	if (!err && body)
		err = take_body(sess, msg, &desc);

	// The ACK goes out even when the dialog or body step failed, because the peer repeats its 2xx
	// until it gets one. An earlier error takes precedence over a failed ACK in *xp.
	const int aerr = sipsess_ack(sess->sock, sess->dlg, msg->cseq.num, sess->auth, sess->ctype, desc);
	if (err || aerr) {
		mem_deref(desc);
		*xp = err ? err : aerr;
		return true;
	}

	// Neither side made an offer, so there is no media to run. The 2xx has been acknowledged by
	// now, and the session can end.
	if (sess->neg == SIPSESS_NEG_NONE && !body) {
		mem_deref(desc);
		*xp = 0;
		return true;
	}

	if (sess->neg == SIPSESS_NEG_REMOTE_OFFER && sipsess_has_body(desc))
		sess->neg = SIPSESS_NEG_DONE;
	mem_deref(desc);

	// The session may have been ended before this 2xx arrived or by a handler above. Returning
	// true lets end() release the request and its hold on the session.
	if (sess->terminated) {
		*xp = 0;
		return true;
	}

	// A waiting sipsess_modify left its description in sess->desc, so it is sent now and must not
	// be freed as in the other branch.
	if (sess->modify_pending)
		(void)sipsess_reinvite(sess, true);
	else
		sess->desc = static_cast<struct mbuf *>(mem_deref(sess->desc));

	sess->estabh(msg, sess->arg);
	return false;
}

// 3xx on a live session: true to end with *xp.
bool redirect(struct sipsess *sess, const struct sip_msg *msg, int *xp)
{
	// When the application handles redirects itself, it gets the new URI and this session ends. No
	// further INVITE is sent from here.
	if (sess->redirecth) {
		ContactFind cf;
		if (!sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contact_handler, &cf)) {
			*xp = RV_EBADMSG;
			return true;
		}
		char *uri = nullptr;
		if (pl_strdup(&uri, &cf.addr.auri)) {
			*xp = RV_ENOMEM;
			return true;
		}
		sess->redirecth(msg, uri, sess->arg);
		// The string is released right after the callback, so a handler that needs it later has to
		// keep its own copy or reference.
		mem_deref(uri);
		*xp = 0;
		return true;
	}

	// A new initial INVITE to the Contact: a fresh dialog of the same call
	// (the 3xx's To tag must not enter it).
	ContactFind cf;
	int err = sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contact_handler, &cf) ? 0 : RV_EBADMSG;
	char *target = nullptr;
	struct sip_dialog *dlg = nullptr;
	if (!err)
		err = pl_strdup(&target, &cf.addr.auri);
	if (!err)
		err = sip_dialog_alloc(
			&dlg, target, sess->to_uri, sess->from_name, sess->from_uri, sess->routes, sess->routec);
	// Keeping the Call-ID also keeps the session in the right bucket of ht_sess, which was chosen
	// from that Call-ID and isn't recomputed here.
	if (!err)
		err = sip_dialog_set_callid(dlg, sip_dialog_callid(sess->dlg));
	if (!err) {
		sip_dialog_set_route_source(dlg, sip_dialog_route_source(sess->dlg));
		// Ownership of the new dialog moves to the session, and clearing dlg keeps the cleanup
		// below from releasing it. If an earlier step failed, the old dialog is still in place.
		mem_deref(sess->dlg);
		sess->dlg = dlg;
		dlg = nullptr;
		err = sipsess_invite(sess);
	}
	mem_deref(dlg);
	mem_deref(target);
	if (err) {
		*xp = err;
		return true;
	}
	return false;
}

void end(struct sipsess *sess, int x, const struct sip_msg *msg)
{
	if (sess->terminated) {
		// A provisional response's handler may end the exchange early.
		sess->req = static_cast<struct sip_request *>(mem_deref(sess->req));
		sipsess_unkeep(sess, &sess->keep_req);
		return;
	}
	sipsess_terminate(sess, x, msg);
}

void invite_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *sess = static_cast<struct sipsess *>(arg);
	int x = err;

	// The handlers and end() may drop the last other reference, so one is held until the function
	// is done.
	mem_ref(sess);

	if (err || !msg) {
		end(sess, x, msg);
		goto out;
	}

	// Too many retries, a response that doesn't fit our half of the dialog, or one for another
	// INVITE CSeq all stop the exchange before anything in the message is used.
	if (sip_request_loops(&sess->ls, msg->scode) || !sip_dialog_cmp_half(sess->dlg, msg) ||
		msg->cseq.num != sip_dialog_lseqinv(sess->dlg)) {
		end(sess, 0, msg);
		goto out;
	}

	if (msg->scode < 200) {
		if (provisional(sess, msg, &x))
			end(sess, x, msg);
		goto out;
	}

	if (msg->scode < 300) {
		if (success(sess, msg, &x))
			end(sess, x, msg);
		goto out;
	}

	// A session that is already ending follows neither redirects nor challenges. It falls through
	// to end(), which only cleans up.
	if (!sess->terminated && msg->scode < 400) {
		if (redirect(sess, msg, &x))
			end(sess, x, msg);
		goto out;
	}

	if (!sess->terminated && (msg->scode == 401 || msg->scode == 407)) {
		// RV_EAUTH is turned into 0 below, so the session closes with the 401 or 407 itself as the
		// reason and not with a local error.
		int aerr = sip_auth_authenticate(sess->auth, msg);
		if (!aerr)
			aerr = sipsess_invite(sess);
		if (aerr)
			end(sess, aerr == RV_EAUTH ? 0 : aerr, msg);
		goto out;
	}

	end(sess, 0, msg);

out:
	mem_deref(sess);
}

} // namespace

// Used for the first INVITE and for repeats after a redirect or challenge, so sess->dlg,
// sess->auth and sess->hdrs must be current. The caller's headers go through "%b", so a percent
// sign in them isn't read as a format.
int sipsess_invite(struct sipsess *sess)
{
	sess->modify_pending = false;
	return sip_drequestf(&sess->req, sess->sip, true, "INVITE", sess->dlg, 0, sess->auth, invite_send_handler,
		invite_resp_handler, sess, "%b", sess->hdrs, str_len(sess->hdrs));
}

int _sipsess_connect_ex_s(struct sipsess **sessp, struct sipsess_sock *sock, const char *to_uri, const char *from_name,
	const char *from_uri, const char *cuser, const char *const *routes, uint32_t routec, const char *ctype,
	sip_auth_h *authh, void *aarg, bool aref, const char *callid, sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh, sipsess_estab_h *estabh, sipsess_info_h *infoh,
	sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg, const struct sipsess_route_req *rreq,
	const char *fmt, ...)
{
	if (!sessp || !sock || !to_uri || !from_uri || !cuser || !ctype)
		return RV_EINVAL;
	// The caller's size tells which fields exist: 16 leaves source unread, while 20 or more
	// requires it to be 0 to 5. It is later reduced modulo 3, so 4 selects 1.
	if (rreq && (rreq->size < 16 || (rreq->size >= 20 && rreq->source > 5)))
		return RV_EINVAL;

	struct sipsess *sess = nullptr;
	int err = sipsess_alloc(&sess, sock, cuser, ctype, nullptr, authh, aarg, aref, desch, offerh, answerh, progrh,
		estabh, infoh, referh, closeh, arg);
	if (err)
		return err;

	// The owner flag later selects the delay before retrying a re-INVITE refused with 491.
	sess->owner = true;

	// Reliable provisionals are honoured only if the caller's own headers mention 100rel, since
	// provisional() tests this flag.
	if (fmt) {
		va_list ap;
		va_start(ap, fmt);
		err = base_vsdprintf_s(&sess->hdrs, fmt, ap);
		va_end(ap);
		if (!err)
			sess->rel100 = str_str(sess->hdrs, "100rel") != nullptr;
	}

	// The addresses and routes are copied because a redirect builds a second dialog from them long
	// after the caller's strings may be gone.
	if (!err)
		err = str_dup(&sess->to_uri, to_uri);
	if (!err && from_name)
		err = str_dup(&sess->from_name, from_name);
	if (!err)
		err = str_dup(&sess->from_uri, from_uri);
	if (!err && routes && routec) {
		sess->routes = static_cast<char **>(mem_zalloc(routec * sizeof(char *), nullptr));
		if (!sess->routes)
			err = RV_ENOMEM;
		else
			sess->routec = routec;
		for (uint32_t i = 0; !err && i < routec; ++i)
			err = str_dup(&sess->routes[i], routes[i]);
	}
	if (!err)
		err = sip_dialog_alloc(&sess->dlg, to_uri, to_uri, from_name, from_uri, routes, routec);
	if (!err && rreq) {
		if (rreq->size >= 20)
			sip_dialog_set_route_source(sess->dlg, rreq->source % 3);
		if (rreq->binding)
			err = sip_dialog_set_route_binding(sess->dlg, rreq->binding);
	}
	// The Call-ID has to be final before the session is hashed below, as the bucket is computed
	// from it.
	if (!err && callid && *callid)
		err = sip_dialog_set_callid(sess->dlg, callid);

	if (!err) {
		hash_append(sock->ht_sess, hash_joaat_str(sip_dialog_callid(sess->dlg)), &sess->he, sess);
		err = sipsess_invite(sess);
	}

	if (err) {
		// Nothing went out: no handler, no BYE.
		sess->terminated = 2;
		mem_deref(sess);
		return err;
	}

	*sessp = sess;
	return 0;
}
