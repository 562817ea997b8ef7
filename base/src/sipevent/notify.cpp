// Notifiers: accepting a SUBSCRIBE or REFER, sending NOTIFYs with the
// current state and body, refreshes and removals, expiry and the final
// NOTIFY.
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

#include <algorithm>
#include <cstdarg>

namespace {

// Runs the notifying side of a subscription. _sipevent_accept_s builds a notifier and answers the
// request, sipevent_notify then stores state and body and sends them, and sipnot_subscribe_recv
// handles later requests in the dialog. One NOTIFY is in progress at a time; response_handler
// sends the one that was held back or the final one. A timer holds the granted time and ends the
// notifier when it runs out. Ending swaps in this empty close handler, so the owner's handler is
// called at most once.
void default_close(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

// The flag makes this safe to repeat: the notifier holds at most one reference to itself, which
// unkeep gives back and which may be the last.
void keep(struct sipnot *notif)
{
	if (notif->keep)
		return;
	notif->keep = true;
	mem_ref(notif);
}

void unkeep(struct sipnot *notif)
{
	if (!notif->keep)
		return;
	notif->keep = false;
	mem_deref(notif);
}

// The timer counts milliseconds and the division rounds down, so 59999 ms left is reported as 59
// seconds.
uint32_t seconds_left(const struct sipnot *notif)
{
	return static_cast<uint32_t>(tmr_get_expire(&notif->tmr) / 1000);
}

int send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	(void)dst;
	(void)contp;
	auto *notif = static_cast<struct sipnot *>(arg);
	// The Contact is written at send time because the local address and transport are known only
	// then.
	struct sip_contact contact;
	return mbuf_printf(mb, "%H", sip_contact_print, sip_contact_set(&contact, notif->cuser, src, tp));
}

int print_event(struct base_print_target *pt, const void *arg)
{
	auto *notif = static_cast<const struct sipnot *>(arg);
	if (notif->id)
		return base_hprintf(pt, "%s;id=%s", notif->event, notif->id);
	return base_hprintf(pt, "%s", notif->event);
}

int print_substate(struct base_print_target *pt, const void *arg)
{
	auto *notif = static_cast<const struct sipnot *>(arg);
	// A terminated notifier shows its reason instead of a remaining time, and retry-after appears
	// only when it is not 0.
	if (notif->terminated) {
		int err = base_hprintf(pt, "terminated;reason=%s", sipevent_reason_name(notif->reason));
		if (notif->retry_after)
			err |= base_hprintf(pt, ";retry-after=%u", notif->retry_after);
		return err;
	}
	return base_hprintf(pt, "%s;expires=%u", sipevent_substate_name(notif->substate), seconds_left(notif));
}

void response_handler(int err, const struct sip_msg *msg, void *arg);

int notify_request(struct sipnot *notif)
{
	const char *hdrs = notif->hdrs ? notif->hdrs : "";
	if (notif->mb) {
		// Takes what lies between the buffer's position and its end. The position is not moved, so
		// the same body can go out again after a challenge or with a later NOTIFY.
		const size_t len = mbuf_get_left(notif->mb);
		return sip_drequestf(&notif->req, notif->sip, true, "NOTIFY", notif->dlg, 0, notif->auth, send_handler,
			response_handler, notif,
			"Event: %H\r\nSubscription-State: %H\r\n%sContent-Type: %s\r\nContent-Length: %zu\r\n\r\n%b",
			print_event, notif, print_substate, notif, hdrs, notif->ctype, len, mbuf_buf(notif->mb), len);
	}
	return sip_drequestf(&notif->req, notif->sip, true, "NOTIFY", notif->dlg, 0, notif->auth, send_handler,
		response_handler, notif, "Event: %H\r\nSubscription-State: %H\r\n%sContent-Length: 0\r\n\r\n",
		print_event, notif, print_substate, notif, hdrs);
}

// Ends the notifier: the final NOTIFY goes out when subscribed, and the
// notifier keeps itself alive until its last request ends.
void terminate(struct sipnot *notif, int err, const struct sip_msg *msg, int32_t reason, bool report)
{
	// Saved first, because the field is overwritten below and the notifier may be released by its
	// owner during the callback.
	sipnot_close_h *closeh = notif->closeh;
	void *arg = notif->arg;

	tmr_cancel(&notif->tmr);
	// Must be set before sipnot_notify, which then lets an expired notifier send and marks the
	// NOTIFY as the final one.
	notif->terminated = true;
	notif->reason = reason;
	notif->closeh = default_close;

	// With a request in progress nothing is sent now; response_handler sends the final NOTIFY once
	// the answer is in. In both cases the notifier must outlive its owner's reference until then.
	if (notif->req || (notif->subscribed && !sipnot_notify(notif)))
		keep(notif);

	// Comes last, after the self reference is taken, since the handler may drop the owner's
	// reference. Nothing touches the notifier afterwards.
	if (report)
		closeh(err, msg, arg);
}

void expiry_handler(void *arg)
{
	auto *notif = static_cast<struct sipnot *>(arg);
	if (notif->terminated)
		return;
	terminate(notif, RV_ETIMEDOUT, nullptr, SIPEVENT_TIMEOUT, true);
}

void response_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *notif = static_cast<struct sipnot *>(arg);
	bool failed = false;

	// Provisional answers change nothing; the request is still in progress.
	if (!err && msg->scode < 200)
		return;

	if (!err && sip_request_loops(&notif->ls, msg->scode)) {
		failed = true;
	} else if (!err && msg->scode < 300) {
		(void)sip_dialog_update(notif->dlg, msg);
	} else if (!err && (msg->scode == 401 || msg->scode == 407)) {
		// The resend goes straight to notify_request, so the loop state is not reset and repeated
		// challenges still count towards the limit. RV_EAUTH is turned into 0 so that the close
		// handler receives the refusing response rather than an error code.
		err = sip_auth_authenticate(notif->auth, msg);
		if (!err) {
			err = notify_request(notif);
			if (!err)
				return;
		} else if (err == RV_EAUTH)
			err = 0;
		failed = true;
	} else if (!err) {
		failed = true;
	}

	// A refusal or a timeout means the peer no longer follows this subscription. Other transport
	// errors leave it standing, and a later NOTIFY may still get through.
	if (failed || err == RV_ETIMEDOUT)
		notif->subscribed = false;

	const struct sip_msg *resp = err ? nullptr : msg;

	// The answer to the final NOTIFY, whatever it was, ends the self reference; the notifier may
	// be gone after this.
	if (notif->termsent) {
		unkeep(notif);
	} else if (notif->terminated) {
		// Ended while an earlier NOTIFY was in progress: the final one goes out now, and the self
		// reference stays until its answer. If there is no subscriber left or sending fails, it is
		// dropped at once.
		if (!notif->subscribed || sipnot_notify(notif))
			unkeep(notif);
	} else if (notif->subscribed) {
		// Changes made during the last request were only flagged; one NOTIFY now carries the
		// latest state and body.
		if (notif->notify_pending)
			(void)sipnot_notify(notif);
	} else {
		terminate(notif, err, resp, SIPEVENT_REASON_NONE, true);
	}
}

void destructor(void *data)
{
	auto *notif = static_cast<struct sipnot *>(data);

	// Reached with a live notifier when its owner simply lets go. The stack reference is missing
	// while _sipevent_accept_s is still building, and then there is nothing to announce.
	if (!notif->terminated && notif->sip) {
		tmr_cancel(&notif->tmr);
		notif->terminated = true;
		notif->reason = SIPEVENT_DEACTIVATED;
		notif->closeh = default_close;
		// A reference taken inside the destructor keeps the memory alive. The destructor runs a
		// second time when unkeep drops that reference, finds terminated set and goes on to
		// release the members.
		if (notif->req || (notif->subscribed && !sipnot_notify(notif))) {
			mem_ref(notif);
			notif->keep = true;
			return;
		}
	}

	tmr_cancel(&notif->tmr);
	hash_unlink(&notif->he);
	mem_deref(notif->req);
	mem_deref(notif->dlg);
	mem_deref(notif->auth);
	mem_deref(notif->mb);
	mem_deref(notif->event);
	mem_deref(notif->id);
	mem_deref(notif->cuser);
	mem_deref(notif->hdrs);
	mem_deref(notif->ctype);
	mem_deref(notif->sock);
	mem_deref(notif->sip);
}

// The granted time a request asks for.
uint32_t requested(const struct sip_msg *msg, uint32_t dfl)
{
	// A missing Expires header gives the default, while an explicit 0 stays 0 and means
	// unsubscribe.
	return pl_isset(&msg->expires) ? pl_u32(&msg->expires) : dfl;
}

struct Match {
	const struct sip_msg *msg;
	const struct sipevent_event *evt;
};

bool match_handler(struct le *le, void *arg)
{
	auto *notif = static_cast<struct sipnot *>(le->data);
	auto *m = static_cast<const Match *>(arg);

	if (!sip_dialog_cmp(notif->dlg, m->msg))
		return false;
	if (pl_strcmp(&m->evt->event, notif->event))
		return false;
	// No id in the request matches only a notifier without one. A notifier made from a REFER
	// always has an id, so a refresh must name it.
	if (!pl_isset(&m->evt->id))
		return !notif->id;
	return notif->id && !pl_strcmp(&m->evt->id, notif->id);
}

} // namespace

int _sipevent_accept_s(struct sipnot **notp, struct sipevent_sock *sock, const struct sip_msg *msg,
	struct sip_dialog *dlg, const struct sipevent_event *evt, uint16_t scode, const char *reason,
	uint32_t expires_min, uint32_t expires_dfl, uint32_t expires_max, const char *cuser, const char *ctype,
	sip_auth_h *authh, void *aarg, bool aref, sipnot_close_h *closeh, void *arg, const char *fmt, ...)
{
	// The default may not lie below the minimum, or a request without Expires would be granted
	// less than the 423 check allows.
	if (!notp || !sock || !msg || !scode || !reason || !expires_dfl || !expires_max || !cuser || !ctype ||
		expires_dfl < expires_min)
		return RV_EINVAL;

	const bool refer = !pl_strcmp(&msg->met, "REFER");
	if (!refer && !evt)
		return RV_EINVAL;

	auto *notif = static_cast<struct sipnot *>(mem_zalloc(sizeof(struct sipnot), destructor));
	if (!notif)
		return RV_ENOMEM;

	tmr_init(&notif->tmr);
	notif->reason = SIPEVENT_REASON_NONE;

	int err = 0;
	// A REFER carries no event of its own: the package is fixed, and its CSeq number becomes the
	// id, so CSeq 93 gives "refer;id=93".
	if (refer) {
		err = str_dup(&notif->event, "refer");
		if (!err)
			err = base_sdprintf(&notif->id, "%u", msg->cseq.num);
	} else {
		err = pl_strdup(&notif->event, &evt->event);
		if (!err && pl_isset(&evt->id))
			err = pl_strdup(&notif->id, &evt->id);
	}
	if (err)
		goto out;

	// A dialog given by the caller is shared by reference; otherwise one is created from the
	// request.
	if (dlg)
		notif->dlg = static_cast<struct sip_dialog *>(mem_ref(dlg));
	else
		err = sip_dialog_accept(&notif->dlg, msg);
	if (err)
		goto out;

	// Needs the dialog, whose Call-ID picks the bucket.
	hash_append(sock->ht_not, sipevent_callid_hash(sip_dialog_callid(notif->dlg)), &notif->he, notif);

	err = sip_auth_alloc(&notif->auth, authh, aarg, aref);
	if (!err)
		err = str_dup(&notif->cuser, cuser);
	if (!err)
		err = str_dup(&notif->ctype, ctype);
	if (!err && fmt) {
		va_list ap;
		va_start(ap, fmt);
		err = base_vsdprintf_s(&notif->hdrs, fmt, ap);
		va_end(ap);
	}
	if (err)
		goto out;

	notif->expires_min = expires_min;
	notif->expires_dfl = expires_dfl;
	notif->expires_max = expires_max;
	notif->substate = SIPEVENT_PENDING;
	notif->sock = static_cast<struct sipevent_sock *>(mem_ref(sock));
	notif->sip = static_cast<struct sip *>(mem_ref(sock->sip));
	notif->closeh = closeh ? closeh : default_close;
	notif->arg = arg;

	// The timer must run before the reply, because sipnot_reply takes its Expires value from it.
	sipnot_refresh(notif, requested(msg, expires_dfl));

	err = sipnot_reply(notif, msg, scode, reason);
	if (err)
		goto out;

	// Set only once the reply is out. No NOTIFY is sent here; the first one comes from the owner's
	// call to sipevent_notify.
	notif->subscribed = true;

out:
	if (err) {
		// Keeps the destructor from sending a NOTIFY for a subscription that was never granted.
		notif->terminated = true;
		mem_deref(notif);
	} else
		*notp = notif;
	return err;
}

int sipevent_notify(struct sipnot *notif, struct mbuf *mb, int32_t state, int32_t reason, uint32_t retry_after)
{
	if (!notif || notif->terminated)
		return RV_EINVAL;
	if (state != SIPEVENT_ACTIVE && state != SIPEVENT_PENDING && state != SIPEVENT_TERMINATED)
		return RV_EINVAL;

	// Ending without a new body keeps the last one, which then goes out with the final NOTIFY. For
	// the other states a null body clears it.
	if (mb || state != SIPEVENT_TERMINATED) {
		mem_deref(notif->mb);
		notif->mb = static_cast<struct mbuf *>(mem_ref(mb));
	}

	if (state != SIPEVENT_TERMINATED) {
		notif->substate = state;
		return sipnot_notify(notif);
	}

	notif->retry_after = retry_after;
	// The close handler is not called, since the owner itself asked for the end.
	terminate(notif, 0, nullptr, reason, false);
	return 0;
}

int sipnot_notify(struct sipnot *notif)
{
	if (!notif)
		return RV_EINVAL;

	// After an unsubscribe the granted time is 0 and the timer is about to run out; expiry_handler
	// then sends the single, final NOTIFY.
	if (!notif->terminated && !notif->expires)
		return 0;

	if (notif->req) {
		notif->notify_pending = true;
		return 0;
	}

	sip_loopstate_reset(&notif->ls);
	if (notif->terminated)
		notif->termsent = true;
	notif->notify_pending = false;

	return notify_request(notif);
}

int sipnot_reply(struct sipnot *notif, const struct sip_msg *msg, uint16_t scode, const char *reason)
{
	if (!notif || !msg || !reason)
		return RV_EINVAL;

	struct sip_contact contact;
	return sip_treplyf(nullptr, nullptr, notif->sip, msg, true, scode, reason,
		"%HExpires: %u\r\nContent-Length: 0\r\n\r\n", sip_contact_print,
		sip_contact_set(&contact, notif->cuser, &msg->dst, msg->tp), seconds_left(notif));
}

void sipnot_refresh(struct sipnot *notif, uint32_t expires)
{
	if (!notif)
		return;
	// Only the upper limit is applied here. With a maximum of 3600, a request for 7200 is granted
	// 3600 and the timer is set to 3600000 ms; 0 makes it run out at once.
	notif->expires = std::min(expires, notif->expires_max);
	tmr_start(&notif->tmr, static_cast<uint64_t>(notif->expires) * 1000, expiry_handler, notif);
}

bool sipnot_terminated(const struct sipnot *notif)
{
	return notif && notif->terminated;
}

bool sipnot_subscribed(const struct sipnot *notif)
{
	return notif && notif->subscribed;
}

int32_t sipnot_state(const struct sipnot *notif)
{
	return notif ? notif->substate : -1;
}

// Gives the time granted at the last refresh, not what is left of it.
uint32_t sipnot_expires(const struct sipnot *notif)
{
	return notif ? notif->expires : 0;
}

struct sip_dialog *sipnot_dialog(const struct sipnot *notif)
{
	return notif ? notif->dlg : nullptr;
}

void sipnot_subscribe_recv(struct sipevent_sock *sock, const struct sip_msg *msg)
{
	struct sip *sip = sock->sip;

	struct sipevent_event evt;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_EVENT);
	if (!hdr || sipevent_event_decode(&evt, &hdr->val)) {
		(void)sip_treply(nullptr, sip, msg, 400, "Bad Event Header");
		return;
	}

	Match m{msg, &evt};
	struct le *le = hash_lookup(sock->ht_not, hash_joaat_pl(&msg->callid), match_handler, &m);
	auto *notif = le ? static_cast<struct sipnot *>(le->data) : nullptr;
	// A notifier that lives on only for its final NOTIFY counts as gone, so a late refresh cannot
	// revive it.
	if (!notif || notif->terminated) {
		(void)sip_treply(nullptr, sip, msg, 481, "Subscription Does Not Exist");
		return;
	}

	const uint32_t expires = requested(msg, notif->expires_dfl);
	// With a minimum of 60, a request for 30 is refused and told 60, while 0 passes because it is
	// an unsubscribe.
	if (expires && expires < notif->expires_min) {
		(void)sip_treplyf(nullptr, nullptr, sip, msg, false, 423, "Interval Too Brief",
			"Min-Expires: %u\r\nContent-Length: 0\r\n\r\n", notif->expires_min);
		return;
	}

	if (!sip_dialog_rseq_valid(notif->dlg, msg)) {
		(void)sip_treply(nullptr, sip, msg, 500, "Bad Sequence");
		return;
	}

	(void)sip_dialog_update(notif->dlg, msg);
	// The reply after this reads the new time from the timer. With 0 the NOTIFY call below sends
	// nothing and the timer brings the final one.
	sipnot_refresh(notif, expires);
	(void)sipnot_reply(notif, msg, 200, "OK");
	(void)sipnot_notify(notif);
}
