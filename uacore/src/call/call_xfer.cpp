// Call transfer: REFER out (blind and attended) with the implicit
// subscription's sipfrag NOTIFYs, and REFER in, held for the application
// to decide on, with progress reported back to the referrer.
#include "call_int.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/regex.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sipevent.h>
#include <base/sipsess.h>
#include <base/uri.h>
#include <uacore/account.h>
#include <uacore/log.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Handles a NOTIFY for the subscription opened by send_refer; its sipfrag body is the status line
// of the call the peer is placing. "SIP/2.0 180 Ringing" raises no event, 200 closes this call,
// and 486 reports the transfer as failed.
void sub_notify_handler(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	struct pl scode, reason;
	const char *p = msg->mb ? reinterpret_cast<const char *>(mbuf_buf(msg->mb)) : "";
	const size_t n = msg->mb ? mbuf_get_left(msg->mb) : 0;

	// base_regex returns 0 on a match, so this branch takes bodies without a status line; an
	// absent body became an empty range above and ends here too.
	if (base_regex(p, n, "SIP/2.0 [0-9]+ [^\r\n]+", &scode, &reason)) {
		(void)sip_treply(nullptr, sip, msg, 400, "Bad sipfrag");
		return;
	}
	(void)sip_treply(nullptr, sip, msg, 200, "OK");

	const uint32_t st = pl_u32(&scode);
	if (st >= 200)
		call->xfer_final = true;
	if (st >= 300) {
		log_info("call: transfer failed: %u %r\n", st, &reason);
		call_event(call, CALL_EVENT_TRANSFER_FAILED, "%u %r", st, &reason);
	} else if (st >= 200) {
		// The agent's event handler drops its reference to the call on CLOSED, so nothing may
		// touch call after this.
		call_event(call, CALL_EVENT_CLOSED, "Call transfered");
	}
}

void sub_close_handler(int err, const struct sip_msg *msg, const struct sipevent_substate *substate, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)substate;

	call->sub = static_cast<struct sipsub *>(mem_deref(call->sub));
	// The old value is saved before the flag is set: known tells whether a NOTIFY already
	// delivered the result, and the flag itself now marks the transfer as over.
	const bool known = call->xfer_final;
	call->xfer_final = true;
	if (err) {
		log_info("call: subscription closed: %m\n", err);
		// Expired or lost before a final sipfrag: the transfer did not complete.
		if (!known)
			call_event(call, CALL_EVENT_TRANSFER_FAILED, "%u Transfer ended without a final status (%m)",
				err == RV_ETIMEDOUT ? 408u : 500u, err);
	} else if (msg && !msg->req && msg->scode >= 300) {
		log_info("call: transfer failed: %u %r\n", msg->scode, &msg->reason);
		call_event(call, CALL_EVENT_TRANSFER_FAILED, "%u %r", msg->scode, &msg->reason);
	} else if (!known) {
		log_info("call: transfer subscription ended without a final status\n");
		call_event(call, CALL_EVENT_TRANSFER_FAILED, "500 Transfer ended without a final status");
	}
}

// Runs when the subscription created by a peer's REFER ends. It is given the link instead of the
// call, because the notifier can outlast the call's interest in it; a link cleared by
// call_not_link_drop is ignored.
void not_close_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *link = static_cast<struct call_not_link *>(arg);
	struct call *call = link->call;
	if (!call)
		return;

	if (call->not_link == link)
		call->not_ = static_cast<struct sipnot *>(mem_deref(call->not_));
	if (err)
		call_event(call, CALL_EVENT_TRANSFER_FAILED, "%m", err);
	else if (msg && msg->scode >= 300)
		call_event(call, CALL_EVENT_TRANSFER_FAILED, "%u %r", msg->scode, &msg->reason);
}

int send_refer(
	struct call *call, const char *fmt, const char *a, const char *b, const char *c, const char *d, const char *e)
{
	// The previous subscription and its final flag go first, so an older transfer's result is not
	// mixed with this one. Callers whose format needs fewer than five arguments pass nullptr for
	// the rest.
	call->sub = static_cast<struct sipsub *>(mem_deref(call->sub));
	call->xfer_final = false;
	struct ua *ua = call->ua;
	const int err = sipevent_drefer(&call->sub, uag_sipevent_sock(), sipsess_dialog(call->sess), ua_cuser(ua),
		ua_auth, ua, true, sub_notify_handler, sub_close_handler, call, fmt, a, b, c, d, e);
	if (err)
		log_warning("call: sipevent_drefer: %m\n", err);
	return err;
}

} // namespace

// Blind transfer. A target that parses as a URI is sent as given; otherwise it replaces the user
// part of the account's own URI. With the account sip:100@pbx;transport=tcp, the target 1234
// becomes sip:1234@pbx.
int call_transfer(struct call *call, const char *target)
{
	if (!call || !target || !ua_target_is_safe(target))
		return RV_EINVAL;

	struct pl pl;
	pl_set_str(&pl, target);
	struct uri u;
	char *nuri = nullptr;
	int err = 0;
	if (uri_decode(&u, &pl)) {
		const struct uri *luri = account_luri(call->acc);
		if (!luri)
			return RV_EINVAL;
		// The copy borrows its text from target and the account's URI, so it must be printed
		// before either goes away.
		struct uri t = *luri;
		t.user = pl;
		t.params = PL_INIT;
		t.headers = PL_INIT;
		err = base_sdprintf(&nuri, "%H", call_uri_print, &t);
		if (err)
			return err;
	} else {
		err = str_dup(&nuri, target);
		if (err)
			return err;
	}

	log_info("transferring call to %s\n", nuri);
	err = send_refer(
		call, "Refer-To: %s\r\nReferred-by: %s\r\n", nuri, account_aor(call->acc), nullptr, nullptr, nullptr);
	mem_deref(nuri);
	return err;
}

// Attended transfer: asks this call's peer to call the other call's peer and take over that dialog
// through a Replaces header in the Refer-To URI.
int call_replace_transfer(struct call *call, struct call *other)
{
	if (!call || !other)
		return RV_EINVAL;

	const struct sip_dialog *dlg = sipsess_dialog(other->sess);
	if (!dlg || !other->peer_uri)
		return RV_EINVAL;

	log_info("transferring call to %s\n", other->peer_uri);
	const std::string id = call_hvalue_escape(other->id ? other->id : sip_dialog_callid(dlg));
	// The tags are named as the receiver of Replaces sees them: its local tag is our remote one,
	// hence rtag as to-tag and ltag as from-tag.
	const std::string totag = call_hvalue_escape(sip_dialog_rtag(dlg));
	const std::string fromtag = call_hvalue_escape(sip_dialog_ltag(dlg));
	// %%3B and %%3D print as %3B and %3D, the escaped ';' and '='. Id a1 with tags r2 and l3 gives
	// Replaces=a1%3Bto-tag%3Dr2%3Bfrom-tag%3Dl3.
	return send_refer(call, "Refer-To: <%s?Replaces=%s%%3Bto-tag%%3D%s%%3Bfrom-tag%%3D%s>\r\nReferred-By: %s\r\n",
		other->peer_uri, id.c_str(), totag.c_str(), fromtag.c_str(), account_aor(call->acc));
}

// Reports progress to the referrer as a one-line sipfrag such as "SIP/2.0 603 Declined". A status
// of 200 or above ends the subscription and releases the notifier, so a later report gets
// RV_EINVAL.
int _call_notify_sipfrag_s(struct call *call, uint16_t scode, const char *reason, ...)
{
	if (!call || !call->not_)
		return RV_EINVAL;

	char rtext[256] = "";
	if (reason) {
		va_list ap;
		va_start(ap, reason);
		(void)base_vsnprintf_s(rtext, sizeof(rtext), reason, ap);
		va_end(ap);
	}

	struct mbuf *mb = mbuf_alloc(512);
	if (!mb)
		return RV_ENOMEM;
	int err = mbuf_printf(mb, "SIP/2.0 %u %s\r\n", static_cast<unsigned>(scode), rtext);
	if (err) {
		mem_deref(mb);
		return err;
	}
	// Printing left the position at the end; it is rewound so that the NOTIFY carries the text.
	mb->pos = 0;

	if (scode >= 200) {
		err = sipevent_notify(call->not_, mb, SIPEVENT_TERMINATED, SIPEVENT_NORESOURCE, 0);
		call->not_ = static_cast<struct sipnot *>(mem_deref(call->not_));
	} else {
		err = sipevent_notify(call->not_, mb, SIPEVENT_ACTIVE, SIPEVENT_REASON_NONE, 0);
	}
	mem_deref(mb);
	return err;
}

// Turns down a held REFER and returns the call to established. Without a notifier there is nobody
// to tell, which counts as success.
int call_refer_decline(struct call *call)
{
	if (!call || call->state != CALL_STATE_TRANSFER)
		return RV_EINVAL;
	call->refer_to = static_cast<char *>(mem_deref(call->refer_to));
	call->state = CALL_STATE_ESTABLISHED;
	return call->not_ ? call_notify_sipfrag(call, 603, "Declined") : 0;
}

void call_not_link_drop(struct call *call)
{
	// The back pointer is cleared before the reference is dropped: another holder may keep the
	// link alive, and not_close_handler would then still reach this call.
	if (call->not_link && call->not_link->call == call)
		call->not_link->call = nullptr;
	call->not_link = static_cast<struct call_not_link *>(mem_deref(call->not_link));
}

void call_refer_handler(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	if (!hdr) {
		log_warning("call: bad REFER request from %r\n", &msg->from.addr.auri);
		(void)sip_treply(nullptr, sip, msg, 400, "Missing Refer-To header");
		return;
	}
	if (!call_refer_target_ok(&hdr->val)) {
		log_warning("call: refused REFER target from %r\n", &msg->from.addr.auri);
		(void)sip_treply(nullptr, sip, msg, 400, "Bad Refer-To header");
		return;
	}

	auto *link = static_cast<struct call_not_link *>(mem_zalloc(sizeof(struct call_not_link), nullptr));
	if (!link) {
		(void)sip_treply(nullptr, sip, msg, 500, "Out of memory");
		return;
	}
	link->call = call;
	// The earlier REFER's notifier, still shared with a call placed for it,
	// no longer reports here.
	call_not_link_drop(call);
	call->not_ = static_cast<struct sipnot *>(mem_deref(call->not_));
	struct ua *ua = call->ua;
	const int err = sipevent_accept(&call->not_, uag_sipevent_sock(), msg, sipsess_dialog(call->sess), nullptr, 202,
		"Accepted", 60, 60, 60, ua_cuser(ua), "message/sipfrag", ua_auth, ua, true, not_close_handler, link,
		"Allow: %H\r\n", ua_print_allowed, ua);
	if (err) {
		mem_deref(link);
		log_warning("call: refer: sipevent_accept failed: %m\n", err);
		return;
	}
	// From here the call holds the link; until the subscription was accepted, it was this
	// function's to free.
	call->not_link = link;

	call->refer_to = static_cast<char *>(mem_deref(call->refer_to));
	(void)pl_strdup(&call->refer_to, &hdr->val);
	(void)call_notify_sipfrag(call, 100, "Trying");
	// The state changes before the event is raised, because call_refer_decline and
	// ua_connect_transfer refuse a call that is not in the transfer state.
	call->state = CALL_STATE_TRANSFER;
	call_event(call, CALL_EVENT_TRANSFER, "%r", &hdr->val);
}
