// How a call ends (locally or by the peer) with its statistics header and
// the reason reported upwards; status, time and lookup queries; and the
// route checks (Service-Route against a registration binding, retired
// connection flow).
#include "call_int.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>
#include <base/uri.h>
#include <uacore/audio.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>

#include <cstring>

// Does nothing once the session is gone, as after call_hangupv has released it, because the header
// belongs to the session's closing message.
void call_set_rtpstat_hdr(struct call *call)
{
	if (!call || !call->sess)
		return;
	(void)sipsess_set_close_headers(call->sess, "X-RTP-Stat: %H\r\n", rtpstat_print, call);
}

int rtpstat_print(struct base_print_target *pt, const void *arg)
{
	const auto *call = static_cast<const struct call *>(arg);
	if (!pt || !call)
		return 0;
	// The call times are whole seconds, so the setup time is scaled to milliseconds (3 s becomes
	// 3000), while the call duration stays in seconds.
	return rtpstat_print_audio(pt, call->audio, call_setup_duration(call) * 1000, call_duration(call));
}

// Picks the way out by state: an incoming call already answered is aborted, one not yet answered
// is rejected with a status, and a call in another state drops its session. It raises no CLOSED
// event itself. scode, reason and the extra headers matter just for the reject.
void call_hangupv(struct call *call, uint16_t scode, const char *reason, const char *fmt, va_list *ap)
{
	if (!call)
		return;

	// Must come before the branches below, since the last of them releases the session that
	// carries the header.
	if (call->cfg_avt.rtp_stats && call->sess)
		(void)sipsess_set_close_headers(call->sess, "X-RTP-Stat: %H\r\n", rtpstat_print, call);

	if (call->state == CALL_STATE_INCOMING) {
		if (call->answered) {
			log_info("call: abort call '%s' with %s\n", sip_dialog_callid(sipsess_dialog(call->sess)),
				call->peer_uri);
			(void)sipsess_abort(call->sess);
		} else {
			// Status and reason default separately: scode 0 with no reason gives "486 Busy Here",
			// but 603 with no reason gives "603 Busy Here".
			if (!scode)
				scode = 486;
			if (!reason || !*reason)
				reason = "Busy Here";
			log_info("call: rejecting incoming call from %s (%u %s)\n", call->peer_uri,
				static_cast<unsigned>(scode), reason);
			char *hdrs = nullptr;
			if (fmt && ap) {
				// Formatting uses up a va_list, so a copy is read and the caller's list stays
				// valid for its own va_end.
				va_list aq;
				va_copy(aq, *ap);
				(void)base_vsdprintf_s(&hdrs, fmt, aq);
				va_end(aq);
			}
			// Content-Length is appended straight after the caller's headers, so each of them must
			// end with its own CRLF.
			if (hdrs && *hdrs)
				(void)sipsess_reject(call->sess, scode, reason, "%sContent-Length: 0\r\n\r\n", hdrs);
			else
				(void)_sipsess_reject_s(call->sess, scode, reason, nullptr, (uint64_t)0);
			mem_deref(hdrs);
		}
	} else {
		log_info("call: terminate call '%s' with %s\n",
			call->sess ? sip_dialog_callid(sipsess_dialog(call->sess)) : "", call->peer_uri);
		if (call->not_)
			(void)call_notify_sipfrag(call, 487, "Request Terminated");
		// Clearing the pointer lets a later hangup pass the session checks above instead of using
		// a released session.
		call->sess = static_cast<struct sipsess *>(mem_deref(call->sess));
	}

	// With the state no longer INCOMING, a repeated hangup cannot reject or abort the session a
	// second time.
	call->state = CALL_STATE_TERMINATED;
	call_stop_media(call);
}

void _call_hangupf_s(struct call *call, uint16_t scode, const char *reason, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	call_hangupv(call, scode, reason, fmt, &ap);
	va_end(ap);
}

void call_hangup(struct call *call, uint16_t scode, const char *reason)
{
	call_hangupv(call, scode, reason, nullptr, nullptr);
}

// Turns the session's end into a text for the CLOSED event. An error takes precedence over msg and
// leaves scode as it was; a BYE gives an empty text; a final response gives status and reason,
// such as "486 Busy Here".
void call_close_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	char text[128] = "";

	if (err) {
		log_info("%s: session closed: %m\n", call->peer_uri, err);
		(void)base_snprintf(text, sizeof(text), "%m", err);
		if (call->not_)
			(void)call_notify_sipfrag(call, 500, "%m", err);
	} else if (msg) {
		call->scode = msg->scode;
		if (msg->req) {
			// A BYE from the peer.
			text[0] = '\0';
			log_info("%s: session closed\n", call->peer_uri);
		} else {
			(void)base_snprintf(
				text, sizeof(text), "%u %r", static_cast<unsigned>(msg->scode), &msg->reason);
			log_info("%s: session closed: %u %r\n", call->peer_uri, static_cast<unsigned>(msg->scode),
				&msg->reason);
			if (call->not_)
				(void)call_notify_sipfrag(call, msg->scode, "%r", &msg->reason);
		}
	} else {
		log_info("%s: session closed\n", call->peer_uri);
	}

	// This call was the transfer attempt of xcall, so its end puts that call back to ESTABLISHED,
	// drops the target and reports the text as the cause.
	if (call->xcall && call->xcall->state == CALL_STATE_TRANSFER) {
		struct call *x = call->xcall;
		x->state = CALL_STATE_ESTABLISHED;
		x->refer_to = static_cast<char *>(mem_deref(x->refer_to));
		call_event(x, CALL_EVENT_TRANSFER_FAILED, "%s", text);
	}
	// The links are not owning, so both directions are cut before this call can go away. The other
	// side is cleared just when it still points here, as it may be linked to another call.
	if (call->xcall && call->xcall->xcall == call)
		call->xcall->xcall = nullptr;
	call->xcall = nullptr;

	call_stop_media(call);

	const struct sip_hdr *reason = msg ? sip_msg_hdr(msg, SIP_HDR_REASON) : nullptr;
	if (reason) {
		log_info("Cancel reason: %r\n", &reason->val);
		// The text may be empty before the comma: a BYE with a Reason header yields
		// ",Q.850;cause=16". The event comes last, and nothing here touches the call after it.
		call_event(call, CALL_EVENT_CLOSED, "%s,%r", text, &reason->val);
	} else {
		call_event(call, CALL_EVENT_CLOSED, "%s", text);
	}
}

uint16_t call_scode(const struct call *call)
{
	return call ? call->scode : 0;
}

uint32_t call_duration(const struct call *call)
{
	if (!call || !call->time_conn)
		return 0;
	// A terminated call with a stop time has a fixed duration: connected at 1000 and stopped at
	// 1065 gives 65 however late it is asked. If the clock was set back, the result is 0 rather
	// than a wrapped number.
	const uint64_t end = call->state == CALL_STATE_TERMINATED && call->time_stop ? call->time_stop : call_now();
	return end > call->time_conn ? static_cast<uint32_t>(end - call->time_conn) : 0;
}

uint32_t call_setup_duration(const struct call *call)
{
	if (!call || !call->time_start || !call->time_conn)
		return 0;
	return call->time_conn > call->time_start ? static_cast<uint32_t>(call->time_conn - call->time_start) : 0;
}

// Returns the first match as a borrowed pointer; calls without an id are skipped and case matters.
struct call *call_find_id(const struct list *calls, const char *id)
{
	if (!calls || !id)
		return nullptr;
	for (struct le *le = list_head(calls); le; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		if (c->id && std::strcmp(c->id, id) == 0)
			return c;
	}
	return nullptr;
}

// Compares the message pointers, not their contents, so a copy of the same message does not match.
bool call_sess_cmp(const struct call *call, const struct sip_msg *msg)
{
	return call && msg && call->sess && sipsess_msg(call->sess) == msg;
}

const struct sa *call_laddr(const struct call *call)
{
	return call ? sdp_session_laddr(call->sdp) : nullptr;
}

int call_reset_transp(struct call *call, const struct sa *laddr)
{
	if (!call)
		return RV_EINVAL;
	// The address is set first so that the offer built by call_modify carries it. If no offer may
	// go out now, it stays in the session for the postponed one.
	sdp_session_set_laddr(call->sdp, laddr);
	return call_modify(call);
}

bool call_flow_retired(const struct call *call)
{
	return call && sipsess_flow_retired(call->sess);
}
