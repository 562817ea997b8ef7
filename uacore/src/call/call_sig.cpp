// A call's signalling up to the established state: the outgoing INVITE on
// the line's route, accepting an incoming INVITE (also one that replaces a
// call), provisional responses and early media, answering, hold and
// resume, and DTMF as RTP telephone events or SIP INFO.
#include "call_int.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/regex.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sipsess.h>
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/bevent.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>

#include <cctype>
#include <cstring>

namespace {

int desc_handler(struct mbuf **descp, const struct sa *src, const struct sa *dst, void *arg);
void progress_handler(const struct sip_msg *msg, void *arg);
void redirect_handler(const struct sip_msg *msg, const char *uri, void *arg);

// Copies the unread part of the message body, so that decoding can move positions in the copy
// while the message keeps its own. Null means no body or no memory; the caller releases the copy.
struct mbuf *body_copy(const struct sip_msg *msg)
{
	if (!msg || !msg->mb || !mbuf_get_left(msg->mb))
		return nullptr;
	struct mbuf *mb = mbuf_alloc(mbuf_get_left(msg->mb));
	if (!mb)
		return nullptr;
	(void)mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
	mb->pos = 0;
	return mb;
}

// Armed in call_accept for an incoming call nobody has taken; call_progress_dir and
// call_estab_handler cancel it.
void invite_timeout(void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	log_info("%s: Local timeout after %u seconds\n", call->peer_uri, call->cfg_call.local_timeout);
	call_event(call, CALL_EVENT_CLOSED, "Local timeout");
}

// Runs from a zero-delay timer set in call_estab_handler, outside the session's own callback,
// because it releases that session.
void no_audio_end(void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	call->sess = static_cast<struct sipsess *>(mem_deref(call->sess)); // sends the BYE
	call->state = CALL_STATE_TERMINATED;
	call_event(call, CALL_EVENT_CLOSED, "No common audio or video codecs");
}

// The value 4 reports the end of a key press, once the duration named in the peer's INFO has
// passed. call_send_digit takes the same value as a release.
void dtmf_end(void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	if (call->dtmfh)
		call->dtmfh(call, 4, call->arg);
}

// Runs shortly after the call is established and sends a new offer only if the audio stream's
// local direction is no longer the one the call wants.
void sync_handler(void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	struct stream *s = call_audio_strm(call);
	if (s && stream_ldir(s) != call->adir) {
		call_set_mdir(call, call->adir, call->vdir);
		(void)call_modify(call);
	}
}

// A null handler is passed to the session when the account does not allow call transfer.
sipsess_refer_h *refer_h(const struct call *call)
{
	return account_call_transfer(call->acc) ? call_refer_handler : nullptr;
}

// The session calls this for the body of the outgoing INVITE, when the local address towards the
// next hop is known. That address sets the call's family and, without NAT traversal, the address
// written into the SDP.
int desc_handler(struct mbuf **descp, const struct sa *src, const struct sa *dst, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)dst;

	call->af = sa_af(src);
	if (!call->mnat)
		sdp_session_set_laddr(call->sdp, src);

	// An empty list means call_connect left the streams to this point. Where they already exist,
	// call_send_invite has emitted the local SDP event, so it is not repeated here.
	if (list_isempty(&call->streaml)) {
		int err = call_streams_alloc(call);
		if (err)
			return err;
		call_set_mdir(call, call->adir, call->vdir);
		err = bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "offer");
		if (err)
			return err;
		// An event listener may have ended the call; encoding an offer for it would go on with an
		// INVITE nobody wants.
		if (!call_alive(call))
			return RV_ECANCELED;
	}

	int err = sdp_encode(descp, call->sdp, true);
	if (err)
		return err;
	call_sdp_remember_local(call, *descp, true);
	return 0;
}

void progress_handler(const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	log_info("call: SIP Progress: %u %r (%r/%r)\n", msg->scode, &msg->reason, &msg->ctyp.type, &msg->ctyp.subtype);
	// A 100 only says that the request arrived, so it changes neither state nor media.
	if (msg->scode <= 100)
		return;

	bool sdp = false;
	if (msg->mb && mbuf_get_left(msg->mb)) {
		if (msg_ctype_cmp(&msg->ctyp, "application", "sdp"))
			sdp = true;
		else if (msg_ctype_cmp(&msg->ctyp, "multipart", "mixed")) {
			// Multipart decoding works on a copy, and the response counts as carrying SDP only if
			// a non-empty part is found.
			struct mbuf *mb = body_copy(msg);
			if (mb && !sdp_decode_multipart(&msg->ctyp.params, mb) && mbuf_get_left(mb))
				sdp = true;
			mem_deref(mb);
		}
	}

	// Other codes, such as 181 or 182, leave the state as it is but still raise one of the events
	// below.
	if (msg->scode == 180)
		call->state = CALL_STATE_RINGING;
	else if (msg->scode == 183)
		call->state = CALL_STATE_EARLY;

	// The body decides the event, not the code: a 180 with SDP reports progress, while a 183
	// without it stops media and reports ringing.
	if (sdp) {
		call_event(call, CALL_EVENT_PROGRESS, "%s", call->peer_uri);
	} else {
		call_stop_media(call);
		call_event(call, CALL_EVENT_RINGING, "%s", call->peer_uri);
	}
}

void redirect_handler(const struct sip_msg *msg, const char *uri, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	log_info("call: redirect to %s\n", uri);
	(void)bevent_call_emit(UA_EVENT_CALL_REDIRECT, call, "%d,%s", static_cast<int>(msg->scode), uri);
}

// Replaces header of an incoming INVITE: 0 when handled (or none), 1 when
// refused (answered and the call closed).
int handle_replaces(struct call *call, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_REPLACES);
	if (!hdr || !pl_isset(&hdr->val) || !hdr->val.l)
		return 0;

	// For "abc@h;to-tag=1;from-tag=2" the semicolon is at offset 5, so cid becomes "abc@h", totag
	// "1" and fromtag "2". A tag that is absent stays unset, and the regex results can be ignored
	// for that reason.
	struct pl cid = hdr->val;
	if (const char *semi = pl_strchr(&hdr->val, ';'))
		cid.l = static_cast<size_t>(semi - hdr->val.p);
	struct pl totag = PL_INIT, fromtag = PL_INIT;
	(void)base_regex(hdr->val.p, hdr->val.l, ";to-tag=[^; ]+", &totag);
	(void)base_regex(hdr->val.p, hdr->val.l, ";from-tag=[^; ]+", &fromtag);

	struct call *match = nullptr;
	for (struct le *le = list_head(ua_calls(call->ua)); le && !match; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		if (c == call)
			continue;
		// A call without a dialog has no Call-ID or tags to compare in this pass.
		const struct sip_dialog *dlg = sipsess_dialog(c->sess);
		if (!dlg)
			continue;
		// Our dialog's local tag is the peer's to-tag.
		const bool idok = pl_strcmp(&cid, sip_dialog_callid(dlg)) == 0;
		if (!idok)
			continue;
		if (pl_isset(&totag) && totag.l && pl_isset(&fromtag) && fromtag.l) {
			// Both tags have to fit. A dialog without a remote tag is compared as "", which a
			// non-empty from-tag cannot equal.
			if (pl_strcmp(&totag, sip_dialog_ltag(dlg)) == 0 &&
				pl_strcmp(&fromtag, sip_dialog_rtag(dlg) ? sip_dialog_rtag(dlg) : "") == 0)
				match = c;
		} else if (pl_isset(&totag) && totag.l) {
			if (pl_strcmp(&totag, sip_dialog_ltag(dlg)) == 0)
				match = c;
		} else {
			match = c;
		}
	}
	if (!match) {
		// Fall back to the Call-ID alone.
		for (struct le *le = list_head(ua_calls(call->ua)); le && !match; le = le->next) {
			auto *c = static_cast<struct call *>(le->data);
			if (c != call && c->id && pl_strcmp(&cid, c->id) == 0)
				match = c;
		}
	}

	// No session exists for this INVITE yet, so the refusal is sent directly as a
	// stateless-looking transaction reply and the new call is closed; the return value 1 stops
	// call_accept.
	if (!match) {
		log_info("call: Replaces header present, but could not find matching call %r\n", &hdr->val);
		(void)sip_treply(nullptr, uag_sip(), msg, 481, "Call/Transaction Does Not Exist");
		call_event(call, CALL_EVENT_CLOSED, "Replaces header without matching dialog.");
		return 1;
	}

	// The replaced call gives up its media and is closed before the new one is accepted. Returning
	// 0 lets call_accept carry on with the new call.
	call_stop_media(match);
	call_event(match, CALL_EVENT_CLOSED, "%r replaced", &hdr->val);
	return 0;
}

bool key_ok(char key)
{
	return (key >= '0' && key <= '9') || (key >= 'a' && key <= 'd') || (key >= 'A' && key <= 'D') || key == '*' ||
	       key == '#';
}

// Failures are only logged; the digit is not sent again and the call goes on.
void info_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	(void)arg;
	if (err)
		log_warning("call: sending DTMF INFO failed (%m)", err);
	else if (msg && msg->scode != 200)
		log_warning("call: sending DTMF INFO failed (scode: %d)", static_cast<int>(msg->scode));
}

} // namespace

// Prepares the outgoing call and, without NAT traversal, sends the INVITE at once. With NAT
// traversal it returns 0 after allocating the streams, with no INVITE sent; call_send_invite has
// to follow separately.
int call_connect(struct call *call, const char *target)
{
	if (!call || !target)
		return RV_EINVAL;
	// The target ends up in SIP header text, so line breaks and unbalanced angle brackets are
	// refused before anything in the call changes.
	if (!ua_target_is_safe(target))
		return RV_EINVAL;

	struct pl pl;
	pl_set_str(&pl, target);
	log_info("call: connecting to '%r'..\n", &pl);

	call->outgoing = true;
	uint64_t r = 0;
	int err = rand_u64(&r);
	if (err)
		return err;
	// mem_deref returns null, so the field does not point at released memory if the next
	// allocation fails. The same pattern is used for the other strings here.
	call->id = static_cast<char *>(mem_deref(call->id));
	err = str_x64dup(&call->id, r);
	if (err)
		return err;

	struct sip_addr addr;
	call->peer_uri = static_cast<char *>(mem_deref(call->peer_uri));
	if (sip_addr_decode(&addr, &pl)) {
		// Text that does not parse as a SIP address is kept as it was given.
		err = str_dup(&call->peer_uri, target);
	} else {
		struct pl rval;
		static const struct pl rname = {"Replaces", 8};
		if (pl_isset(&addr.uri.headers) && addr.uri.headers.l > 1) {
			// The header part may begin with "?", so the lookup is tried without its first
			// character and then on the whole. For "?Replaces=abc" the first try sees
			// "Replaces=abc". The length check above keeps hl from being empty.
			struct pl hl = {addr.uri.headers.p + 1, addr.uri.headers.l - 1};
			if (!uri_header_get(&hl, &rname, &rval) || !uri_header_get(&addr.uri.headers, &rname, &rval)) {
				call->replaces = static_cast<char *>(mem_deref(call->replaces));
				// The value is unescaped because it leaves as a header line of its own: "%3B" in
				// the URI has to become ";" again.
				err = base_sdprintf(&call->replaces, "%H", call_hvalue_unescape_print, &rval);
				if (err)
					return err;
			}
		}
		struct uri u = addr.uri;
		// Embedded headers are cut from the peer URI; the Replaces value has been taken out
		// already and would otherwise appear in the URI too.
		u.headers = PL_INIT;
		err = base_sdprintf(
			&call->peer_uri, "%H%r", call_uri_print, &u, pl_isset(&addr.params) ? &addr.params : nullptr);
		if (!err && pl_isset(&addr.dname) && addr.dname.l) {
			call->peer_name = static_cast<char *>(mem_deref(call->peer_name));
			err = pl_strdup(&call->peer_name, &addr.dname);
		}
	}
	if (err)
		return err;

	{
		const char *outbound = account_outbound(call->acc, 0);
		// The first hop decides whether signalling counts as TLS: the outbound proxy if one is
		// set, else the peer's own URI.
		call->sig_tls = call_hop_is_tls(outbound && *outbound ? outbound : call->peer_uri);
	}
	call->state = CALL_STATE_OUTGOING;
	call_event(call, CALL_EVENT_OUTGOING, "%s", call->peer_uri);

	if (!call->mnat)
		return call_send_invite(call);

	err = call_streams_alloc(call);
	if (err)
		return err;
	call_set_mdir(call, call->adir, call->vdir);
	return 0;
}

int call_send_invite(struct call *call)
{
	// Listeners and session callbacks may drop their references while this runs, so the call and
	// its user agent are held until the out label, which every later exit passes through.
	mem_ref(call);
	struct ua *ua = static_cast<struct ua *>(mem_ref(call->ua));
	int err = 0;

	const char *outbound = account_outbound(call->acc, 0);
	const char *routes[8] = {};
	uint32_t routec = 0;
	struct sipsess_route_req rreq = {};
	rreq.size = 24;

	// Streams exist already only when they were allocated before the INVITE, as call_connect does
	// for NAT traversal. desc_handler then skips the event, so it is emitted here.
	if (!list_isempty(&call->streaml)) {
		err = bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "offer");
		if (err)
			goto out;
		// The reference above keeps the memory valid but does not keep the call open, so this has
		// to be asked after the event.
		if (!call_alive(call)) {
			err = RV_ECANCELED;
			goto out;
		}
	}

	// Service routes learned for this outbound take precedence, and the outbound proxy is then not
	// added as a route. Up to 8 entries fit the array.
	routec = ua_originating_service_routes(ua, outbound, routes, 8);
	if (routec) {
		struct sip_route_binding *b = ua_originating_route_binding(ua, outbound);
		if (b && !call_service_route_binding_compatible(b, routes[0])) {
			log_info("call: route.affinity.rejected source=service-route reason=flow-policy-mismatch\n");
			// Only the binding is given up; the INVITE still follows the service routes, without
			// being tied to that flow.
			b = nullptr;
		}
		rreq.binding = b;
		rreq.source = 2;
	} else {
		// Without service routes the outbound proxy is the single route. With neither, routec
		// stays 0 and source keeps its initial 0.
		if (outbound && *outbound) {
			routes[0] = outbound;
			routec = 1;
			rreq.source = 1;
		}
		rreq.binding = ua_originating_route_binding(ua, outbound);
	}

	// The three %s arguments form one optional Replaces line and are all empty when there is
	// nothing to replace, so no bare header name is sent. The ID made in call_connect is passed
	// along for the session.
	err = sipsess_connect_ex(&call->sess, uag_sipsess_sock(), call->peer_uri, call->local_name, call->local_uri,
		ua_cuser(ua), routes, routec, "application/sdp", ua_auth, ua, true, call->id, desc_handler,
		call_sdp_offer_handler, call_sdp_answer_handler, progress_handler, call_estab_handler,
		call_info_handler, refer_h(call), call_close_handler, call, &rreq, "Allow: %H\r\n%H%H%s%s%s%H",
		ua_print_allowed, ua, ua_print_supported, ua, ua_print_require, ua, call->replaces ? "Replaces: " : "",
		call->replaces ? call->replaces : "", call->replaces ? "\r\n" : "", call_custom_hdrs_print,
		&call->custom_hdrs);
	if (err) {
		log_warning("call: sipsess_connect: %m\n", err);
		goto out;
	}
	(void)sipsess_set_redirect_handler(call->sess, redirect_handler);
	(void)sipsess_set_prack_handler(call->sess, call_prack_handler);
	call->time_start = call_now();

out:
	mem_deref(ua);
	mem_deref(call);
	return err;
}

// Takes an INVITE in a fixed order: streams, offer, Replaces, then the session. A refused offer is
// answered here, raises a closed event and returns 0, so 0 does not mean that the call is alive. A
// non-zero result comes back without a refusal sent from here.
int call_accept(struct call *call, struct sipsess_sock *sess_sock, const struct sip_msg *msg)
{
	if (!call || !msg)
		return RV_EINVAL;

	call->outgoing = false;
	call->sig_tls = msg->tp == SIP_TRANSP_TLS || msg->tp == SIP_TRANSP_WSS;
	if (pl_isset(&msg->from.addr.dname) && msg->from.addr.dname.l) {
		call->peer_name = static_cast<char *>(mem_deref(call->peer_name));
		int err = pl_strdup(&call->peer_name, &msg->from.addr.dname);
		if (err)
			return err;
	}

	// The streams come first so that the offer is decoded against local media and common formats
	// can be found.
	int err = call_streams_alloc(call);
	if (err)
		return err;

	if (msg->mb && mbuf_get_left(msg->mb)) {
		// A body we cannot read is answered 415, an offer we cannot use 488.
		const bool multipart = msg_ctype_cmp(&msg->ctyp, "multipart", "mixed");
		// A body with no content type passes this check and is tried as SDP.
		if (pl_isset(&msg->ctyp.type) && !multipart && !msg_ctype_cmp(&msg->ctyp, "application", "sdp")) {
			log_info("call: unsupported body type %r/%r - rejected\n", &msg->ctyp.type, &msg->ctyp.subtype);
			(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 415, "Unsupported Media Type",
				"Accept: application/sdp\r\nContent-Length: 0\r\n\r\n");
			call->scode = 415;
			call_event(call, CALL_EVENT_CLOSED, "Unsupported media type");
			return 0;
		}
		struct mbuf *body = body_copy(msg);
		if (!body)
			return RV_ENOMEM;
		err = multipart ? sdp_decode_multipart(&msg->ctyp.params, body) : 0;
		if (!err)
			err = sdp_decode(call->sdp, body, true);
		if (err) {
			mem_deref(body);
			// Lack of memory says nothing about the offer, so it goes to the caller instead of
			// being answered 488.
			if (err == RV_ENOMEM)
				return err;
			log_info("call: unusable offer (%m) - rejected\n", err);
			(void)sip_treply(nullptr, uag_sip(), msg, 488, "Not Acceptable Here");
			call->scode = 488;
			call_event(call, CALL_EVENT_CLOSED, "Unusable session description");
			return 0;
		}
		body->pos = 0;
		call_sdp_remember_remote(call, body);
		mem_deref(body);

		struct sdp_media *am = stream_sdpmedia(call_audio_strm(call));
		const struct sa *ra = sdp_media_raddr(am);
		// Compared only when the offer names an audio address; a call set up for IPv4 cannot send
		// to an IPv6 one, or the reverse.
		if (ra && sa_isset(ra, SA_ADDR) && sa_af(ra) != call->af) {
			log_info("call: incompatible address-family for %s (local=%s, remote=%s)\n", "audio",
				net_af2name(call->af), net_af2name(sa_af(ra)));
			(void)sip_treply(nullptr, uag_sip(), msg, 488, "Not Acceptable Here");
			call->scode = 488;
			call_event(call, CALL_EVENT_CLOSED, "Wrong address family");
			return 0;
		}
		// The check looks at audio alone, so an offer whose only common format is video is refused
		// as well.
		if (!sdp_media_has_media(am)) {
			log_info("call: no common audio or video codecs - rejected\n");
			(void)sip_treply(nullptr, uag_sip(), msg, 488, "Not Acceptable Here");
			call->scode = 488;
			call_event(call, CALL_EVENT_CLOSED, "No common audio or video codecs");
			return 0;
		}
		if (call->cfg_avt.bundle)
			(void)bundle_sdp_decode(call->sdp, &call->streaml);
		(void)bevent_call_emit(UA_EVENT_CALL_REMOTE_SDP, call, "offer");
	}

	// Done after the offer has passed, so an INVITE refused with 415 or 488 does not cost the user
	// the call it meant to replace.
	if (handle_replaces(call, msg))
		return 0;

	struct ua *ua = call->ua;
	// Answers 180 without SDP; early media comes later through call_progress.
	err = sipsess_accept(&call->sess, sess_sock, msg, 180, "Ringing",
		static_cast<int>(account_rel100_mode(call->acc)), ua_cuser(ua), "application/sdp", nullptr, ua_auth, ua,
		true, call_sdp_offer_handler, call_sdp_answer_handler, call_estab_handler, call_info_handler,
		refer_h(call), call_close_handler, call, "Allow: %H\r\n%H", ua_print_allowed, ua, ua_print_require, ua);
	if (err) {
		log_warning("call: sipsess_accept: %m\n", err);
		return err;
	}

	// From here on the ID is the dialog's Call-ID, in place of whatever was set before.
	call->id = static_cast<char *>(mem_deref(call->id));
	err = str_dup(&call->id, sip_dialog_callid(sipsess_dialog(call->sess)));
	if (err)
		return err;
	call->state = CALL_STATE_INCOMING;
	(void)sipsess_set_prack_handler(call->sess, call_prack_handler);
	// Configured in seconds, armed in milliseconds: 120 becomes 120000. Widening before the
	// product avoids 32-bit overflow, and 0 means no timeout.
	if (call->cfg_call.local_timeout)
		tmr_start(&call->tmr_inv, static_cast<uint64_t>(call->cfg_call.local_timeout) * 1000, invite_timeout,
			call);
	struct stream *s = call_audio_strm(call);
	// Remembers the direction reached after the offer, which sync_handler later compares with the
	// stream.
	if (s)
		call->adir = stream_ldir(s);

	// With NAT traversal the incoming event is not raised here, though the session is already
	// ringing.
	if (!call->mnat)
		call_event(call, CALL_EVENT_INCOMING, "%s", call->peer_uri);
	return 0;
}

// Chooses early media directions from the account's answer mode; a mode without early media gives
// inactive both ways.
int call_progress(struct call *call)
{
	if (!call)
		return RV_EINVAL;
	enum sdp_dir adir, vdir;
	switch (account_answermode(call->acc)) {
	case ANSWERMODE_EARLY:
		adir = SDP_SENDRECV;
		vdir = SDP_SENDRECV;
		break;
	case ANSWERMODE_EARLY_AUDIO:
		adir = SDP_RECVONLY;
		vdir = SDP_INACTIVE;
		break;
	case ANSWERMODE_EARLY_VIDEO:
		adir = SDP_INACTIVE;
		vdir = SDP_RECVONLY;
		break;
	default:
		adir = SDP_INACTIVE;
		vdir = SDP_INACTIVE;
		break;
	}
	struct stream *s = call_audio_strm(call);
	// Directions combine as bit masks, so the mode can narrow what the stream allows but not widen
	// it: recvonly on a sendonly stream leaves inactive.
	adir = static_cast<enum sdp_dir>(adir & (s ? stream_ldir(s) : SDP_SENDRECV));
	vdir = static_cast<enum sdp_dir>(vdir & SDP_SENDRECV);
	return call_progress_dir(call, adir, vdir);
}

// Sends a 183 with our SDP and, if the peer made an offer, starts media on it. The call state is
// not changed here, so call_answer still finds it incoming.
int call_progress_dir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir)
{
	if (!call || !call->sess)
		return RV_EINVAL;

	// From here the local timeout no longer ends the call, even if sending the 183 fails below.
	tmr_cancel(&call->tmr_inv);
	struct stream *s = call_audio_strm(call);
	if (s && stream_ldir(s) != adir)
		call_set_mdir(call, adir, vdir);

	struct mbuf *desc = nullptr;
	int err = sdp_encode(&desc, call->sdp, false);
	if (err)
		return err;

	struct ua *ua = call->ua;
	err = sipsess_progress(call->sess, 183, "Session Progress", static_cast<int>(account_rel100_mode(call->acc)),
		desc, "Allow: %H\r\n%H", ua_print_allowed, ua, ua_print_require, ua);
	// The session cannot take another reliable response yet. The flag makes call_prack_handler try
	// again, while this caller still gets RV_EAGAIN.
	if (err == RV_EAGAIN)
		call->early_confirmed = true;
	// The SDP is remembered only once it was handed over, so a failed attempt does not pass for
	// the last local description.
	if (!err) {
		call_sdp_remember_local(call, desc, false);
		if (call->got_offer) {
			(void)bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "answer");
			err = call_stream_update(call);
			err |= call_media_update(call);
		}
	}
	mem_deref(desc);
	return err;
}

void call_prack_handler(const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)msg;
	if (!call->answered && call->early_confirmed) {
		// Cleared before the retry, because call_progress may set it again; an answered call needs
		// no more early media.
		call->early_confirmed = false;
		(void)call_progress(call);
	}
}

// Works only in the incoming state. RV_EAGAIN means that a provisional response with SDP still
// waits for its PRACK, and the caller may try again later.
int call_answer(struct call *call, uint16_t scode, enum vidmode vmode)
{
	if (!call || !call->sess)
		return RV_EINVAL;
	if (call->state != CALL_STATE_INCOMING) {
		log_info("call: answer: call is not in incoming state (%s)\n", call_statename(call->state));
		return RV_EINVAL;
	}
	if (sipsess_awaiting_prack(call->sess)) {
		log_info("call: answer: can not answer because we are awaiting a PRACK to a 1xx response with SDP\n");
		return RV_EAGAIN;
	}
	if (vmode == VIDMODE_OFF)
		call->video = static_cast<struct video *>(mem_deref(call->video));

	log_info("call: answering call on line %u from %s with %u\n", call->linenum, call->peer_uri, scode);

	int err = 0;
	if (call->got_offer) {
		err = call_stream_update(call);
		if (err)
			return err;
	}

	err = bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "%s", call->got_offer ? "answer" : "offer");
	if (err)
		return err;

	struct mbuf *desc = nullptr;
	// If the INVITE had no offer, the last argument is true and our response carries the offer;
	// the peer's answer then comes in the ACK.
	err = sdp_encode(&desc, call->sdp, !call->got_offer);
	if (err)
		return err;

	struct ua *ua = call->ua;
	if (scode >= 200 && scode < 300)
		err = sipsess_answer(call->sess, scode, "Answering", desc, "Allow: %H\r\n%H", ua_print_allowed, ua,
			ua_print_supported, ua);
	else
		err = sipsess_answer(call->sess, scode, "Answering", desc, "Allow: %H\r\n", ua_print_allowed, ua);
	if (!err) {
		call_sdp_remember_local(call, desc, !call->got_offer);
		// The state stays incoming until call_estab_handler runs; this flag already stops a
		// postponed 183.
		call->answered = true;
	}
	mem_deref(desc);
	return err;
}

void call_estab_handler(const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)msg;

	// A repeated report must not restart the timers or raise the established event twice.
	if (call->state == CALL_STATE_ESTABLISHED)
		return;

	// An answer to our offer (the INVITE's, or our 200's in the ACK) that
	// leaves our audio without a port or a common format (a media protocol
	// the line does not allow is refused with port 0) can never carry
	// sound: end the call with a BYE rather than show it as connected.
	const struct sdp_media *am = stream_sdpmedia(call_audio_strm(call));
	if (!call->got_offer && am && !sdp_media_has_media(am)) {
		log_info("call: answer has no common audio or video codecs (audio %s) - ending the call\n",
			sdp_media_rport(am) ? "formats" : "refused");
		call->scode = 488;
		if (call->not_)
			(void)call_notify_sipfrag(call, 488, "Not Acceptable Here");
		call_stop_media(call);
		// The answer's handler still holds the session: end the call once
		// it returns, so the BYE leaves while the call is still known.
		tmr_start(&call->tmr_inv, 0, no_audio_end, call);
		return;
	}
	call->state = CALL_STATE_ESTABLISHED;
	if (call->got_offer)
		(void)call_media_update(call);

	log_info("call: timer started\n");
	// The timer is shared: it may hold the unanswered-call timeout, which must not close a
	// connected call.
	tmr_cancel(&call->tmr_inv);
	call->time_conn = call_now();
	if (call->rtp_timeout_ms) {
		for (struct le *le = list_head(&call->streaml); le; le = le->next)
			stream_enable_rtp_timeout(static_cast<struct stream *>(le->data), call->rtp_timeout_ms);
	}
	if (call->not_)
		(void)call_notify_sipfrag(call, 200, "OK");

	uint16_t r = 0;
	(void)rand_u16(&r);
	// The delay is 50 to 149 ms for an incoming call and 200 to 299 ms for an outgoing one; r =
	// 230 gives 80 or 230. The ranges do not overlap, so two ends running this code are unlikely
	// to send new offers at the same moment. If no random number is had, r stays 0.
	uint64_t delay = 50 + r % 100;
	if (call->outgoing)
		delay += 150;
	tmr_start(&call->tmr_sync, delay, sync_handler, call);

	call_event(call, CALL_EVENT_ESTABLISHED, "%s", call->peer_uri);
}

int call_hold(struct call *call, bool hold)
{
	if (!call || !call->sess)
		return RV_EINVAL;
	// Asking for the state the call is already in sends no new offer.
	if (call->on_hold == hold)
		return 0;

	log_info("call: %s %s\n", hold ? "hold" : "resume", call->peer_uri);
	call->on_hold = hold;
	for (struct le *le = list_head(&call->streaml); le; le = le->next)
		stream_hold(static_cast<struct stream *>(le->data), hold);
	return call_modify(call);
}

// Sends a key as an RTP event or as SIP INFO. In automatic mode RTP is used only if the peer's
// audio lists telephone-event; otherwise INFO is.
int call_send_digit(struct call *call, char key)
{
	if (!call)
		return RV_EINVAL;

	const enum dtmfmode mode = account_dtmfmode(call->acc);
	bool rtp = mode == DTMFMODE_RTP_EVENT;
	if (mode == DTMFMODE_AUTO) {
		struct sdp_media *m = stream_sdpmedia(call_audio_strm(call));
		rtp = m && sdp_media_rformat(m, "telephone-event");
	}
	if (rtp)
		return audio_send_digit(call->audio, key);

	// A release needs no INFO, since the one for the press already carries a fixed duration.
	if (key == 4)
		return 0;
	if (!key_ok(key))
		return RV_EINVAL;

	struct mbuf *body = mbuf_alloc(64);
	if (!body)
		return RV_ENOMEM;
	int err = mbuf_printf(body, "Signal=%c\r\nDuration=250\r\n", key);
	if (!err) {
		// Writing left the position at the end; sending starts from it, so it goes back to the
		// start.
		body->pos = 0;
		err = sipsess_info(call->sess, "application/dtmf-relay", body, info_resp_handler, call);
		if (err)
			log_warning("call: sipsess_info for DTMF failed (%m)\n", err);
	}
	mem_deref(body);
	return err;
}

void call_info_handler(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	const bool body = msg->mb && mbuf_get_left(msg->mb);

	// Other INFO types are refused only when they carry a body; an empty INFO is answered 200, as
	// some peers use it as a keep-alive.
	if (!msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay")) {
		if (body)
			(void)sip_treply(nullptr, sip, msg, 488, "Not Acceptable Here");
		else
			(void)sip_treply(nullptr, sip, msg, 200, "OK");
		return;
	}

	struct pl sig = PL_INIT, dur = PL_INIT;
	const char *p = body ? reinterpret_cast<const char *>(mbuf_buf(msg->mb)) : "";
	const size_t n = body ? mbuf_get_left(msg->mb) : 0;
	// The null argument skips the optional blanks. "Signal=5\r\nDuration=160" gives sig "5" and
	// dur "160"; without either field, or without a body, the answer is 400.
	if (base_regex(p, n, "Signal=[ ]*[0-9*#a-d]+", nullptr, &sig) ||
		base_regex(p, n, "Duration=[ ]*[0-9]+", nullptr, &dur) || !sig.l) {
		(void)sip_treply(nullptr, sip, msg, 400, "Bad Request");
		return;
	}

	// Only the first character counts, raised to upper case so that "a" is reported as "A".
	const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(sig.p[0])));
	log_info("call: received SIP INFO DTMF: '%c' (duration=%r)\n", key, &dur);
	(void)sip_treply(nullptr, sip, msg, 200, "OK");
	if (call->dtmfh) {
		// The release timer is armed before the handler is told, so nothing touches the call after
		// the handler returns.
		tmr_start(&call->tmr_dtmf, pl_u32(&dur), dtmf_end, call);
		call->dtmfh(call, key, call->arg);
	}
}
