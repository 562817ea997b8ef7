// Subscriptions: SUBSCRIBE dialogs and the implicit subscription of a
// REFER, their refreshes, retries and the NOTIFYs routed to them.
#include "sipevent_priv.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>

#include <cstdarg>

namespace {

// Runs the subscribing side. alloc builds a subscription and sends its first request;
// response_handler sorts the answers into success, which arms the refresh timer, and failure,
// which retries or ends. NOTIFYs come in through sipsub_notify_recv and may arrive before the 2xx,
// so either one can establish the dialog. One timer serves refresh, retry and the wait for the
// final NOTIFY, and the awaiting flag tells the last apart. An ended subscription keeps a
// reference to itself until its last request or that wait is over.
constexpr uint32_t kMaxFailures = 6;
constexpr uint64_t kRetryWait = 60000;
constexpr uint64_t kFinalNotifyWait = 10000;

// Takes the owner's place after the end, so that late NOTIFYs still get an answer;
// sipsub_notify_recv leaves the success reply to the handler.
void default_notify(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	(void)arg;
	(void)sip_treply(nullptr, sip, msg, 200, "OK");
}

void default_close(int err, const struct sip_msg *msg, const struct sipevent_substate *substate, void *arg)
{
	(void)err;
	(void)msg;
	(void)substate;
	(void)arg;
}

// At most one self reference is held, however often this is called.
void keep(struct sipsub *sub)
{
	if (sub->keep)
		return;
	sub->keep = true;
	mem_ref(sub);
}

// Drops the reference the subscription holds to itself (it may be freed).
void unkeep(struct sipsub *sub)
{
	if (!sub->keep)
		return;
	sub->keep = false;
	mem_deref(sub);
}

void response_handler(int err, const struct sip_msg *msg, void *arg);
void refresh_handler(void *arg);

int send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	(void)dst;
	(void)contp;
	auto *sub = static_cast<struct sipsub *>(arg);
	struct sip_contact contact;
	return mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, sub->cuser, src, tp));
}

int print_event(struct base_print_target *pt, const void *arg)
{
	auto *sub = static_cast<const struct sipsub *>(arg);
	if (sub->id)
		return base_hprintf(pt, "%s;id=%s", sub->event, sub->id);
	return base_hprintf(pt, "%s", sub->event);
}

int request(struct sipsub *sub, bool reset_ls)
{
	// A fresh request starts counting anew; a resend after 401, 407 or 423 keeps the state, so
	// endless challenges are cut off by sip_request_loops.
	if (reset_ls)
		sip_loopstate_reset(&sub->ls);

	if (sub->refer_pending) {
		// Read before sending, so that it is the number this REFER will carry. A resend records
		// its new number.
		sub->refer_cseq = static_cast<int32_t>(sip_dialog_lseq(sub->dlg));
		return sip_drequestf(&sub->req, sub->sip, true, "REFER", sub->dlg, 0, sub->auth, send_handler,
			response_handler, sub, "%sContent-Length: 0\r\n\r\n", sub->refer_hdrs);
	}

	// After the end the only request left to send is an unsubscribe. The 0 also stops callers that
	// test expires from sending a second one.
	if (sub->terminated)
		sub->expires = 0;

	return sip_drequestf(&sub->req, sub->sip, true, "SUBSCRIBE", sub->dlg, 0, sub->auth, send_handler,
		response_handler, sub, "Event: %H\r\nExpires: %u\r\n%sContent-Length: 0\r\n\r\n", print_event, sub,
		sub->expires, sub->hdrs);
}

void wait_handler(void *arg)
{
	auto *sub = static_cast<struct sipsub *>(arg);

	sub->awaiting = false;
	// The owner is already gone or informed; only the self reference was left, and the
	// subscription may be freed here.
	if (sub->terminated) {
		unkeep(sub);
		return;
	}
	// A subscription asked with expires 0 whose final NOTIFY never came.
	sipsub_terminate(sub, RV_ETIMEDOUT, nullptr, nullptr);
}

void refresh_handler(void *arg)
{
	auto *sub = static_cast<struct sipsub *>(arg);

	// A request in progress will decide about the next step through its own answer.
	if (sub->req || sub->terminated)
		return;

	const int err = request(sub, true);
	if (!err)
		return;

	// The count is shared with failure. Six failures in a row each set a new wait of 60 seconds;
	// the seventh ends the subscription.
	if (++sub->failc > kMaxFailures) {
		sipsub_terminate(sub, err, nullptr, nullptr);
		return;
	}
	tmr_start(&sub->tmr, kRetryWait, refresh_handler, sub);
}

// Event rule: exact package; ids equal, or a REFER matched by its CSeq. A
// NOTIFY without id also matches a REFER's subscription that has no id yet:
// the first REFER of a dialog may be notified without one (RFC 3515 2.4.6).
bool event_match(const struct sipsub *sub, const struct sipevent_event *evt)
{
	if (!evt)
		return true;
	if (pl_strcmp(&evt->event, sub->event))
		return false;
	// Once a REFER's subscription has taken over an id, a NOTIFY without one no longer matches it.
	if (!pl_isset(&evt->id))
		return !sub->id;
	if (sub->id)
		return !pl_strcmp(&evt->id, sub->id);
	if (sub->refer_cseq < 0)
		return false;
	// The largest 32-bit number, 4294967295, has ten digits, so longer ids are refused without
	// being converted.
	if (evt->id.l > 10)
		return false;
	for (size_t i = 0; i < evt->id.l; ++i)
		if (evt->id.p[i] < '0' || evt->id.p[i] > '9')
			return false;
	// With a REFER sent as CSeq 93, the id "93" matches; "93a" was already turned away by the
	// digit check.
	return pl_u32(&evt->id) == static_cast<uint32_t>(sub->refer_cseq);
}

struct Match {
	const struct sip_msg *msg;
	const struct sipevent_event *evt;
	bool full;
};

bool match_handler(struct le *le, void *arg)
{
	auto *sub = static_cast<struct sipsub *>(le->data);
	auto *m = static_cast<const Match *>(arg);

	// A full match compares the whole dialog. The half match is for a NOTIFY that overtakes the
	// 2xx, and so it leaves out subscriptions whose dialog is already established.
	if (m->full) {
		if (!sip_dialog_cmp(sub->dlg, m->msg))
			return false;
	} else if (sip_dialog_established(sub->dlg) || !sip_dialog_cmp_half(sub->dlg, m->msg))
		return false;
	return event_match(sub, m->evt);
}

void failure(struct sipsub *sub, int err, const struct sip_msg *msg)
{
	// A REFER is not repeated by the retry timer; what follows is an ordinary SUBSCRIBE.
	sub->refer_pending = false;

	if (!sub->terminated) {
		// A subscription that was never accepted, or is known to be lost, ends at once. A live one
		// is retried after a minute until too many attempts fail in a row.
		if (!sub->subscribed || ++sub->failc > kMaxFailures) {
			sipsub_terminate(sub, err, msg, nullptr);
			return;
		}
		tmr_start(&sub->tmr, kRetryWait, refresh_handler, sub);
		return;
	}

	// The answer to a request that was in progress at termination.
	if (sub->expires && sub->subscribed && !request(sub, true))
		return;
	unkeep(sub);
}

// A 2xx that is not taken still ends the request: a terminated
// subscription kept alive for it goes on as after any other answer.
void ignored(struct sipsub *sub, const struct sip_msg *msg)
{
	if (sub->terminated && !sub->awaiting)
		failure(sub, 0, msg);
}

void success(struct sipsub *sub, const struct sip_msg *msg)
{
	struct sipsub *s = sub;

	// With a fork handler the 2xx is booked on a subscription for its own dialog: an existing one
	// is updated, otherwise the handler has to supply one. The rest of the method works on that
	// one, not on the original.
	if (sub->forkh) {
		struct sipsub *fsub = sipsub_find(sub->sock, msg, nullptr, true);
		if (fsub)
			(void)sip_dialog_update(fsub->dlg, msg);
		else if (sub->forkh(&fsub, sub, msg, sub->arg) || !fsub)
			return;
		s = fsub;
	} else if (sip_dialog_established(sub->dlg)) {
		// A 2xx from a different dialog than the established one is not taken.
		if (!sip_dialog_cmp(sub->dlg, msg)) {
			ignored(sub, msg);
			return;
		}
		(void)sip_dialog_update(sub->dlg, msg);
	} else {
		const int err = sip_dialog_create(sub->dlg, msg);
		if (err) {
			// Makes failure end the subscription instead of retrying it without a usable dialog.
			sub->subscribed = false;
			failure(sub, err, msg);
			return;
		}
	}

	s->failc = 0;
	// When the terminated NOTIFY came before this 2xx, the subscription must not be marked as live
	// again.
	if (!s->termconf) {
		s->subscribed = true;
		// The request was an unsubscribe or a one-time fetch. The peer still owes a final NOTIFY,
		// so wait up to 10 seconds for it; a self reference held by an ended subscription stays in
		// place meanwhile.
		if (!s->expires) {
			s->awaiting = true;
			tmr_start(&s->tmr, kFinalNotifyWait, wait_handler, s);
			return;
		}
	}

	// Ended while this request was in progress. If the 2xx has just made it live, failure sends
	// the unsubscribe; if a terminated NOTIFY came first, failure drops the self reference.
	if (s->terminated) {
		failure(s, 0, msg);
		return;
	}

	// The answer to a REFER sets no refresh; the time comes with the NOTIFYs.
	if (!pl_strcmp(&msg->cseq.met, "REFER")) {
		s->refer_pending = false;
		return;
	}

	// Times 900 turns seconds into milliseconds and takes 90 percent of them: 3600 seconds granted
	// means a refresh after 3240000 ms, or 54 minutes, before the peer lets it lapse.
	const uint32_t granted = pl_isset(&msg->expires) ? pl_u32(&msg->expires) : s->expires;
	sipsub_reschedule(s, static_cast<uint64_t>(granted) * 900);
}

void response_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *sub = static_cast<struct sipsub *>(arg);

	if (!err && msg->scode < 200)
		return;

	if (!err && sip_request_loops(&sub->ls, msg->scode)) {
		failure(sub, 0, msg);
		return;
	}

	if (err) {
		failure(sub, err, nullptr);
		return;
	}

	if (msg->scode < 300) {
		success(sub, msg);
		return;
	}

	// An ended subscription that was never live has nothing to undo, so its request is not
	// repeated.
	if (!sub->terminated || sub->subscribed) {
		switch (msg->scode) {
		case 401:
		case 407:
			// RV_EAUTH becomes 0, so that the close handler is given the refusing response and no
			// error code.
			err = sip_auth_authenticate(sub->auth, msg);
			if (!err) {
				err = request(sub, false);
				if (!err)
					return;
			} else if (err == RV_EAUTH)
				err = 0;
			break;

		case 403:
			// Drops the stored authentication state, so a later retry does not repeat what was
			// refused.
			sip_auth_reset(sub->auth);
			break;

		case 423: {
			const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
			const uint32_t min = hdr ? pl_u32(&hdr->val) : 0;
			// Takes over the peer's minimum and asks again: 60 refused with Min-Expires 300
			// becomes 300. A 0 must stay 0, or an unsubscribe would turn into a new subscription.
			if (min && sub->expires) {
				sub->expires = min;
				err = request(sub, false);
				if (!err)
					return;
			}
			break;
		}

		case 481:
			// The peer does not know the subscription, so failure ends it rather than waiting for
			// a retry.
			sub->subscribed = false;
			break;

		default:
			break;
		}
	}

	failure(sub, err, msg);
}

void destructor(void *data)
{
	auto *sub = static_cast<struct sipsub *>(data);

	// The owner let go of a live subscription. Its handlers are replaced first, because its
	// argument may no longer be valid when late messages arrive.
	if (!sub->terminated && sub->sip) {
		sub->terminated = true;
		sub->forkh = nullptr;
		sub->notifyh = default_notify;
		sub->closeh = default_close;
		if (!sub->awaiting)
			tmr_cancel(&sub->tmr);
		// Something is still expected from the peer: the final NOTIFY, an answer, or the answer to
		// the unsubscribe sent here. The new reference stops the release, and the destructor runs
		// again when unkeep drops it, this time down to the cleanup.
		if (sub->awaiting || sub->req || (sub->subscribed && sub->expires && !request(sub, true))) {
			mem_ref(sub);
			sub->keep = true;
			return;
		}
	}

	tmr_cancel(&sub->tmr);
	hash_unlink(&sub->he);
	mem_deref(sub->req);
	mem_deref(sub->dlg);
	mem_deref(sub->auth);
	mem_deref(sub->event);
	mem_deref(sub->id);
	mem_deref(sub->cuser);
	mem_deref(sub->hdrs);
	mem_deref(sub->refer_hdrs);
	mem_deref(sub->sock);
	mem_deref(sub->sip);
}

int alloc(struct sipsub **subp, struct sipevent_sock *sock, bool refer, const char *uri, const char *from_name,
	const char *from_uri, const char *event, const char *id, uint32_t expires, const char *cuser,
	const char *const *routes, uint32_t routec, sip_auth_h *authh, void *aarg, bool aref, sipsub_fork_h *forkh,
	sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg, struct sip_dialog *dlg, const char *fmt,
	va_list ap)
{
	if (!subp || !sock || !event || !cuser)
		return RV_EINVAL;
	// Without a dialog to share, both addresses are needed to make one.
	if (!dlg && (!uri || !from_uri))
		return RV_EINVAL;

	auto *sub = static_cast<struct sipsub *>(mem_zalloc(sizeof(struct sipsub), destructor));
	if (!sub)
		return RV_ENOMEM;

	tmr_init(&sub->tmr);
	sub->refer_cseq = -1;
	sub->notifyh = notifyh ? notifyh : default_notify;
	sub->closeh = closeh ? closeh : default_close;
	sub->arg = arg;

	int err = 0;
	if (dlg)
		sub->dlg = static_cast<struct sip_dialog *>(mem_ref(dlg));
	else
		err = sip_dialog_alloc(&sub->dlg, uri, uri, from_name, from_uri, routes, routec);
	if (err)
		goto out;

	// The Call-ID that picks the bucket comes from the dialog, so this cannot move further up.
	hash_append(sock->ht_sub, sipevent_callid_hash(sip_dialog_callid(sub->dlg)), &sub->he, sub);

	err = sip_auth_alloc(&sub->auth, authh, aarg, aref);
	if (err)
		goto out;

	err = str_dup(&sub->event, event);
	if (id)
		err |= str_dup(&sub->id, id);
	err |= str_dup(&sub->cuser, cuser);
	if (err)
		goto out;

	if (fmt) {
		va_list aq;
		// Formats from a copy; the caller's list stays its own to end.
		va_copy(aq, ap);
		err = base_vsdprintf_s(refer ? &sub->refer_hdrs : &sub->hdrs, fmt, aq);
		va_end(aq);
		if (err)
			goto out;
	}

	sub->refer_pending = refer;
	sub->sock = static_cast<struct sipevent_sock *>(mem_ref(sock));
	// From here on the destructor would treat the subscription as live, which is why the error
	// path below marks it terminated before releasing it.
	sub->sip = static_cast<struct sip *>(mem_ref(sock->sip));
	sub->expires = expires;
	sub->forkh = forkh;

	err = request(sub, true);

out:
	if (err) {
		// Released without any exchange with the peer.
		sub->terminated = true;
		mem_deref(sub);
	} else
		*subp = sub;
	return err;
}

} // namespace

int _sipevent_subscribe_s(struct sipsub **subp, struct sipevent_sock *sock, const char *uri, const char *from_name,
	const char *from_uri, const char *event, const char *id, uint32_t expires, const char *cuser,
	const char *const *routes, uint32_t routec, sip_auth_h *authh, void *aarg, bool aref, sipsub_fork_h *forkh,
	sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = alloc(subp, sock, false, uri, from_name, from_uri, event, id, expires, cuser, routes, routec,
		authh, aarg, aref, forkh, notifyh, closeh, arg, nullptr, fmt, ap);
	va_end(ap);
	return err;
}

int _sipevent_drefer_s(struct sipsub **subp, struct sipevent_sock *sock, struct sip_dialog *dlg, const char *cuser,
	sip_auth_h *authh, void *aarg, bool aref, sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg,
	const char *fmt, ...)
{
	if (!dlg)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, fmt);
	// The 3600 is not sent with the REFER; later refreshes use it. It must not be 0, or the 2xx
	// would be taken as the answer to an unsubscribe.
	const int err = alloc(subp, sock, true, nullptr, nullptr, nullptr, "refer", nullptr, 3600, cuser, nullptr, 0,
		authh, aarg, aref, nullptr, notifyh, closeh, arg, dlg, fmt, ap);
	va_end(ap);
	return err;
}

// Cuts short the wait for final NOTIFYs. Each waiting subscription holds a reference to the
// socket, which otherwise could not go away until the 10 seconds are over.
void sipevent_close_lingering(struct sipevent_sock *sock)
{
	if (!sock)
		return;

	// Releasing one unlinks it from the table: look again each time.
	const auto lingering = [](struct le *le, void *) {
		auto *sub = static_cast<struct sipsub *>(le->data);
		return sub->terminated && sub->awaiting && sub->keep;
	};
	while (struct le *le = hash_apply(sock->ht_sub, lingering, nullptr)) {
		auto *sub = static_cast<struct sipsub *>(le->data);
		tmr_cancel(&sub->tmr);
		// Takes the entry out of the search condition, so the loop ends even if someone else still
		// holds a reference and it stays in the table.
		sub->awaiting = false;
		unkeep(sub);
	}
}

struct sipsub *sipsub_find(
	struct sipevent_sock *sock, const struct sip_msg *msg, const struct sipevent_event *evt, bool full)
{
	if (!sock || !msg)
		return nullptr;

	Match m{msg, evt, full};
	// A null event matches every package, leaving the dialog alone to decide.
	struct le *le = hash_lookup(sock->ht_sub, hash_joaat_pl(&msg->callid), match_handler, &m);
	return le ? static_cast<struct sipsub *>(le->data) : nullptr;
}

void sipsub_reschedule(struct sipsub *sub, uint64_t wait)
{
	// An ended subscription refreshes nothing; its timer may be the wait
	// for the final NOTIFY, which must stay.
	if (!sub || sub->terminated)
		return;
	// A refresh replaces the wait of a live one.
	sub->awaiting = false;
	tmr_start(&sub->tmr, wait, refresh_handler, sub);
}

void sipsub_terminate(struct sipsub *sub, int err, const struct sip_msg *msg, const struct sipevent_substate *substate)
{
	if (!sub)
		return;

	// Saved because the fields are overwritten next; this also keeps the owner from being told
	// twice.
	sipsub_close_h *closeh = sub->closeh;
	void *arg = sub->arg;

	sub->terminated = true;
	sub->forkh = nullptr;
	sub->notifyh = default_notify;
	sub->closeh = default_close;

	// While awaiting, the timer is the wait for the final NOTIFY, and wait_handler must still fire
	// to release the subscription.
	if (!sub->awaiting)
		tmr_cancel(&sub->tmr);

	// request sends an unsubscribe here because terminated is already set. With another request in
	// progress, failure does it after the answer.
	if (sub->awaiting || sub->req || (sub->subscribed && sub->expires && !request(sub, true)))
		keep(sub);

	// Must be last: the handler may drop the owner's reference, and without a self reference that
	// frees the subscription.
	closeh(err, msg, substate, arg);
}

bool sipsub_subscribed(const struct sipsub *sub)
{
	return sub && sub->subscribed;
}

bool sipsub_terminated(const struct sipsub *sub)
{
	return sub && sub->terminated;
}

uint32_t sipsub_expires(const struct sipsub *sub)
{
	return sub ? sub->expires : 0;
}

// In milliseconds, and for whichever purpose the timer is running: refresh, retry or final wait.
uint64_t sipsub_timer_left(const struct sipsub *sub)
{
	return sub ? tmr_get_expire(&sub->tmr) : 0;
}

struct sip_dialog *sipsub_dialog(const struct sipsub *sub)
{
	return sub ? sub->dlg : nullptr;
}

void sipsub_notify_recv(struct sipevent_sock *sock, const struct sip_msg *msg)
{
	struct sip *sip = sock->sip;

	struct sipevent_event evt;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_EVENT);
	if (!hdr || sipevent_event_decode(&evt, &hdr->val)) {
		(void)sip_treply(nullptr, sip, msg, 489, "Bad Event");
		return;
	}

	struct sipevent_substate ss;
	hdr = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
	if (!hdr || sipevent_substate_decode(&ss, &hdr->val)) {
		(void)sip_treply(nullptr, sip, msg, 400, "Bad Subscription-State Header");
		return;
	}

	// The usual case is an established dialog, where the sequence number is checked before
	// anything is changed.
	struct sipsub *sub = sipsub_find(sock, msg, &evt, true);
	if (sub) {
		if (!sip_dialog_rseq_valid(sub->dlg, msg)) {
			(void)sip_treply(nullptr, sip, msg, 500, "Bad Sequence");
			return;
		}
		(void)sip_dialog_update(sub->dlg, msg);
	} else {
		// No such dialog yet: the NOTIFY may have come before the 2xx, so look for a subscription
		// that still waits for its peer.
		sub = sipsub_find(sock, msg, &evt, false);
		if (!sub) {
			(void)sip_treply(nullptr, sip, msg, 481, "Subscription Does Not Exist");
			return;
		}

		int err;
		// The handler must supply a subscription for this peer; success without one counts as an
		// error. The original stays as it is for further peers.
		if (sub->forkh) {
			struct sipsub *fsub = nullptr;
			err = sub->forkh(&fsub, sub, msg, sub->arg);
			if (!err && !fsub)
				err = RV_ENOENT;
			if (!err)
				sub = fsub;
		} else {
			// Fixes the dialog from the NOTIFY. The sequence check that follows is called for its
			// effect on the dialog, so its result is dropped.
			err = sip_dialog_create(sub->dlg, msg);
			if (!err)
				(void)sip_dialog_rseq_valid(sub->dlg, msg);
		}
		if (err) {
			char reason[64];
			(void)sip_treply(nullptr, sip, msg, 500, str_error(err, reason, sizeof(reason)));
			return;
		}
	}

	// The first NOTIFY that names the REFER's id settles it. From then on the id is compared as
	// text and sent along in refreshes.
	if (!sub->id && sub->refer_cseq >= 0 && pl_isset(&evt.id)) {
		const int err = pl_strdup(&sub->id, &evt.id);
		if (err) {
			char reason[64];
			(void)sip_treply(nullptr, sip, msg, 500, str_error(err, reason, sizeof(reason)));
			return;
		}
	}

	switch (ss.state) {
	case SIPEVENT_ACTIVE:
	case SIPEVENT_PENDING:
		// A late active or pending NOTIFY must not revive a subscription already reported as
		// terminated.
		if (!sub->termconf)
			sub->subscribed = true;
		// Refreshes at 90 percent, so expires=600 gives 540000 ms. During the final wait the timer
		// is left alone.
		if (!sub->terminated && !sub->awaiting && pl_isset(&ss.expires))
			sipsub_reschedule(sub, static_cast<uint64_t>(pl_u32(&ss.expires)) * 900);
		break;

	case SIPEVENT_TERMINATED:
		// Set before the handler runs, so that ending the subscription from inside it sends no
		// needless unsubscribe.
		sub->subscribed = false;
		sub->termconf = true;
		break;

	// An unknown state changes nothing here, but the handler below still gets the message and has
	// to answer it.
	default:
		break;
	}

	// The handler may release the owner's reference; this one keeps the subscription valid until
	// the end of the method.
	mem_ref(sub);
	sub->notifyh(sip, msg, sub->arg);

	if (ss.state == SIPEVENT_TERMINATED) {
		if (!sub->terminated) {
			// An owner that let go inside its handler is not called back.
			if (mem_nrefs(sub) <= 1u + sub->keep)
				sub->closeh = default_close;
			// The awaited NOTIFY is here, so sipsub_terminate should cancel the timer and not keep
			// the subscription alive for it.
			sub->awaiting = false;
			sipsub_terminate(sub, 0, msg, &ss);
		} else if (sub->awaiting) {
			// The owner was informed earlier and only the wait was left. When a request is still
			// in progress instead, its answer drops the self reference.
			tmr_cancel(&sub->tmr);
			sub->awaiting = false;
			unkeep(sub);
		}
	}

	// May be the last reference. If the owner let go in its handler while the subscription was
	// live, the destructor runs here and sends the unsubscribe.
	mem_deref(sub);
}
