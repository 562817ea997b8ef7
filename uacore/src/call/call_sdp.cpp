// SDP offer/answer of a call: applying offers and answers to the media,
// hold by the peer, re-INVITEs, and the session refresh that keeps an
// agreed media transport (ports and connection lines) stable.
#include "call_int.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sip/msg.h>
#include <base/sipsess.h>
#include <uacore/audio.h>
#include <uacore/bevent.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>

namespace {

// Copies from the current position to the end and leaves the message's own position alone. Null
// stands for a missing or empty body as well as for no memory.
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

// Unlike body_copy, this takes the buffer from its start whatever its position: with position 40
// and end 200 it copies 200 bytes. The minimum size of 1 gives an empty source an empty copy
// rather than a zero-size allocation.
struct mbuf *copy_of(const struct mbuf *src)
{
	if (!src)
		return nullptr;
	struct mbuf *mb = mbuf_alloc(src->end ? src->end : 1);
	if (!mb)
		return nullptr;
	(void)mbuf_write_mem(mb, src->buf, src->end);
	mb->pos = 0;
	return mb;
}

} // namespace

void call_sdp_remember_local(struct call *call, struct mbuf *mb, bool offer)
{
	// Copied before the old buffer is released, so mb may even be the remembered one. If the copy
	// fails, nothing is remembered and the next refresh builds a full offer.
	struct mbuf *copy = copy_of(mb);
	mem_deref(call->last_local_sdp);
	call->last_local_sdp = copy;
	call->last_local_offer = offer;
	// The cached answer was a comparison base for the previous SDP and would mislead call_refresh
	// from here on. A waiting modification counts as carried by the new SDP.
	call->cached_answer = static_cast<struct mbuf *>(mem_deref(call->cached_answer));
	call->modify_pending = false;
}

void call_sdp_remember_remote(struct call *call, struct mbuf *mb)
{
	struct mbuf *copy = copy_of(mb);
	mem_deref(call->last_remote_sdp);
	call->last_remote_sdp = copy;
}

// Sends desc as an offer and then brings the media in line. If sending fails, the remembered SDP
// and the flags stay as they were. desc remains the caller's to release.
int call_send_modify(struct call *call, struct mbuf *desc, bool remember)
{
	int err = sipsess_modify(call->sess, desc);
	if (err)
		return err;
	if (remember)
		call_sdp_remember_local(call, desc, true);
	call->modify_pending = false;
	// The peer's reply now belongs to a new offer, so the answer handler must not take its
	// shortcut for unchanged refreshes.
	call->refresh_unchanged = false;
	err = call_stream_update(call);
	err |= call_media_update(call);
	return err;
}

namespace {

enum sdp_dir audio_rdir(const struct call *call)
{
	return sdp_media_rdir(stream_sdpmedia(call_audio_strm(call)));
}

void modify_pending_handler(void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	// Both conditions are tested again because, between arming the timer and this call, another
	// exchange may have started or already covered the change.
	if (call->modify_pending && call_sdp_change_allowed(call))
		(void)call_modify(call);
}

bool dir_sends(enum sdp_dir d)
{
	return d == SDP_SENDONLY || d == SDP_SENDRECV;
}

} // namespace

// Serves both kinds of request: with a body, the offer is applied and an answer returned; without
// one, our own offer is returned. *descp is set just on success, and the caller then holds the
// reference.
int call_sdp_offer_handler(struct mbuf **descp, const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	const bool got_offer = msg && msg->mb && mbuf_get_left(msg->mb);
	bool unchanged = false;
	int err = 0;

	if (got_offer) {
		// Read before decoding, which overwrites the remote direction, so that the change can be
		// detected further down.
		const enum sdp_dir before = audio_rdir(call);
		call->got_offer = true;

		struct mbuf *body = body_copy(msg);
		if (!body)
			return RV_ENOMEM;
		// Has to run before the new body replaces last_remote_sdp. Without a remembered local SDP
		// there is no answer to repeat, so the offer counts as changed.
		if (call->last_local_sdp)
			unchanged = call_sdp_equal(body, call->last_remote_sdp, false);

		const bool had_media = sdp_media_has_media(stream_sdpmedia(call_audio_strm(call)));
		struct mbuf *dec = copy_of(body);
		err = dec ? sdp_decode(call->sdp, dec, true) : RV_ENOMEM;
		mem_deref(dec);
		if (err) {
			log_warning("call: reinvite: could not decode SDP offer: %m\n", err);
			mem_deref(body);
			return err;
		}
		// An offer that keeps the audio but leaves it without a common
		// format is refused (488): the call keeps the media agreed before,
		// so the remote side goes back to the last SDP it sent. An audio
		// line with port 0 removes the stream and is taken.
		const struct sdp_media *offered = stream_sdpmedia(call_audio_strm(call));
		if (had_media && call->last_remote_sdp && sdp_media_rport(offered) != 0 &&
			!sdp_media_rformat(offered, nullptr)) {
			log_info("call: reinvite: no common audio codecs in the offer - refused\n");
			mem_deref(body);
			struct mbuf *prev = copy_of(call->last_remote_sdp);
			// The earlier SDP is decoded again in its original role: if our last SDP was an offer,
			// the peer's was an answer, and the reverse. This works because the refused body has
			// not been remembered yet.
			if (prev)
				(void)sdp_decode(call->sdp, prev, !call->last_local_offer);
			mem_deref(prev);
			return RV_ENOTSUP;
		}
		call_sdp_remember_remote(call, body);
		mem_deref(body);
		if (call->cfg_avt.bundle)
			(void)bundle_sdp_decode(call->sdp, &call->streaml);

		if (call->state == CALL_STATE_ESTABLISHED) {
			const enum sdp_dir after = audio_rdir(call);
			// Hold follows the change, not the value: sendrecv to recvonly starts a hold, while
			// recvonly to inactive raises no further event.
			if (dir_sends(before) && !dir_sends(after)) {
				call->remote_hold = true;
				(void)bevent_call_emit(UA_EVENT_CALL_HOLD, call, "");
			} else if (!dir_sends(before) && dir_sends(after)) {
				call->remote_hold = false;
				(void)bevent_call_emit(UA_EVENT_CALL_RESUME, call, "");
			}
		}

		// A repeated offer is reported but leaves the running streams untouched.
		if (unchanged) {
			(void)bevent_call_emit(UA_EVENT_CALL_REMOTE_SDP, call, "offer");
		} else {
			log_debug("call: update media\n");
			(void)bevent_call_emit(UA_EVENT_CALL_REMOTE_SDP, call, "offer");
			err = call_stream_update(call);
			err |= call_media_update(call);
			if (err) {
				log_warning("call: reinvite - update media failed/rejected (%m)\n", err);
				return err;
			}
		}
	}

	struct sdp_media *am = stream_sdpmedia(call_audio_strm(call));
	log_info("call: got %r%s audio-video: %s-%s\n", &msg->met, got_offer ? " (SDP Offer)" : "",
		sdp_dir_name(sdp_media_rdir(am)), sdp_dir_name(SDP_INACTIVE));

	struct mbuf *n = nullptr;
	// Encoded as an answer when an offer came in, otherwise as an offer.
	err = sdp_encode(&n, call->sdp, !got_offer);
	if (err)
		return err;

	struct mbuf *result = n;
	// For a repeated offer the answer keeps the transport agreed before. If a fresh encoding says
	// port 40012 but 40000 was agreed, the pinned answer still carries 40000. When pinning does
	// not apply, the fresh SDP goes out.
	if (got_offer && unchanged && call->last_local_sdp) {
		struct mbuf *pinned = call_sdp_pin(n, call->last_local_sdp);
		if (pinned) {
			// If the pinned text matches our last answer, that answer is repeated from the stored
			// copy. Should the copy fail, pinned becomes null and the fresh encoding is used.
			if (!call->last_local_offer && call_sdp_equal(pinned, call->last_local_sdp, false)) {
				mem_deref(pinned);
				pinned = copy_of(call->last_local_sdp);
			}
		}
		if (pinned) {
			const uint16_t pport = call_sdp_first_port(pinned);
			const uint16_t nport = call_sdp_first_port(n);
			if (pport != nport)
				log_info("call: answer: the agreed audio port %u stays (the STUN view says %u)\n",
					pport, nport);
			mem_deref(n);
			result = pinned;
		}
	}

	// Done after pinning, which still needs the previous local SDP, and it stores what is really
	// sent rather than the fresh encoding.
	call_sdp_remember_local(call, result, !got_offer);
	call->refresh_unchanged = false;
	(void)bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "%s", got_offer ? "answer" : "offer");
	result->pos = 0;
	*descp = result;
	return 0;
}

int call_sdp_answer_handler(const struct sip_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	log_debug("call: got SDP answer (%zu bytes)\n", msg->mb ? mbuf_get_left(msg->mb) : size_t{0});
	if (sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "replaces"))
		call->supported |= CALL_SUPPORTED_REPLACES;
	call->got_offer = false;

	// Raised for the 2xx that answers the first INVITE. A 183 with SDP, a 200 to another method or
	// a 200 to a re-INVITE in an established call does not raise it.
	if (!msg->req && msg->scode >= 200 && msg->scode < 300 && !pl_strcmp(&msg->cseq.met, "INVITE") &&
		call->state != CALL_STATE_ESTABLISHED)
		call_event(call, CALL_EVENT_ANSWERED, "%s", call->peer_uri);

	struct mbuf *body = body_copy(msg);
	if (!body)
		return RV_ENOMEM;
	if (msg_ctype_cmp(&msg->ctyp, "multipart", "mixed"))
		(void)sdp_decode_multipart(&msg->ctyp.params, body);

	// This answers a refresh that resent the agreed SDP. If the peer repeats its own SDP as well,
	// decoding and the media update are skipped, so the streams run on undisturbed.
	if (call->refresh_unchanged) {
		struct mbuf *win = mbuf_alloc(mbuf_get_left(body) + 1);
		if (win) {
			(void)mbuf_write_mem(win, mbuf_buf(body), mbuf_get_left(body));
			win->pos = 0;
		}
		if (win && call_sdp_equal(win, call->last_remote_sdp, false)) {
			call->refresh_unchanged = false;
			call_sdp_remember_remote(call, win);
			mem_deref(win);
			mem_deref(body);
			log_debug("call: refresh answered unchanged\n");
			(void)bevent_call_emit(UA_EVENT_CALL_REMOTE_SDP, call, "answer");
			return 0;
		}
		mem_deref(win);
	}
	call->refresh_unchanged = false;

	// Holds just what is left of the body after the multipart step, starting at 0. That matters
	// because call_sdp_remember_remote copies a buffer from its start and would otherwise take in
	// the bytes before the SDP part.
	struct mbuf *win = mbuf_alloc(mbuf_get_left(body) + 1);
	if (!win) {
		mem_deref(body);
		return RV_ENOMEM;
	}
	(void)mbuf_write_mem(win, mbuf_buf(body), mbuf_get_left(body));
	win->pos = 0;
	mem_deref(body);

	int err = sdp_decode(call->sdp, win, false);
	if (err) {
		log_warning("call: could not decode SDP answer: %m\n", err);
		mem_deref(win);
		return err;
	}
	win->pos = 0;
	call_sdp_remember_remote(call, win);
	mem_deref(win);

	// Here an answer can lift a hold but not start one; the start is detected in the offer
	// handler.
	if (call->state == CALL_STATE_ESTABLISHED && call->remote_hold && dir_sends(audio_rdir(call))) {
		call->remote_hold = false;
		(void)bevent_call_emit(UA_EVENT_CALL_RESUME, call, "");
	}
	if (call->cfg_avt.bundle)
		(void)bundle_sdp_decode(call->sdp, &call->streaml);

	log_debug("call: update media\n");
	(void)bevent_call_emit(UA_EVENT_CALL_REMOTE_SDP, call, "answer");
	err = call_stream_update(call);
	err |= call_media_update(call);
	if (err)
		return err;

	// A modification asked while this exchange was open goes out now.
	if (call->modify_pending) {
		// A timer with no delay lets this handler return first, so the new offer is not sent from
		// within the handling of the answer.
		tmr_start(&call->tmr_modify, 0, modify_pending_handler, call);
		return 0;
	}
	// Reached with our last SDP still an answer when a resent one drew a changed reply. What we
	// would encode now is kept, so that the next refresh compares against the current state and
	// not the older answer.
	if (call->last_local_sdp && !call->last_local_offer) {
		struct mbuf *ans = nullptr;
		if (!sdp_encode(&ans, call->sdp, false)) {
			mem_deref(call->cached_answer);
			call->cached_answer = ans;
		}
	}
	return 0;
}

// Offers the present local state to the peer. When an offer may not go out now, the change is
// marked as pending and the media is updated locally at once; the answer handler sends the offer
// later.
int call_modify(struct call *call)
{
	if (!call)
		return RV_EINVAL;

	log_debug("call: modify\n");

	if (!call_sdp_change_allowed(call) || !call->sess) {
		call->modify_pending = true;
		int err = call_stream_update(call);
		err |= call_media_update(call);
		return err;
	}

	// Emitted before encoding, so an error from the event stops the modification before anything
	// is sent.
	int err = bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "offer");
	if (err)
		return err;

	struct mbuf *desc = nullptr;
	err = sdp_encode(&desc, call->sdp, true);
	if (err)
		return err;
	err = call_send_modify(call, desc, true);
	mem_deref(desc);
	return err;
}

// Repeats the agreed SDP if nothing but ports and transport lines differ; otherwise it sends a new
// offer through call_send_modify. RV_EAGAIN means the call or its session does not permit a
// refresh at present.
int call_refresh(struct call *call)
{
	if (!call)
		return RV_EINVAL;
	if (call->state != CALL_STATE_ESTABLISHED || !sipsess_refresh_allowed(call->sess))
		return RV_EAGAIN;

	int err = bevent_call_emit(UA_EVENT_CALL_LOCAL_SDP, call, "offer");
	if (err)
		return err;

	struct mbuf *desc = nullptr;
	if (!call->last_local_sdp) {
		err = sdp_encode(&desc, call->sdp, true);
		if (err)
			return err;
		err = call_send_modify(call, desc, true);
		mem_deref(desc);
		return err;
	}

	// Encoded in the role of our last SDP so that like is compared with like, even though an
	// answer is never what goes out from this encoding as a new offer.
	err = sdp_encode(&desc, call->sdp, call->last_local_offer);
	if (err)
		return err;

	const struct mbuf *base = call->cached_answer ? call->cached_answer : call->last_local_sdp;
	// The blind comparison lets a moved port pass as equal: with 40000 agreed and 40012 encoded
	// now, the stored SDP with 40000 is sent again.
	if (call_sdp_equal(desc, base, true)) {
		const uint16_t agreed = call_sdp_first_port(call->last_local_sdp);
		const uint16_t now = call_sdp_first_port(desc);
		if (agreed != now)
			log_info(
				"call: refresh: the agreed audio port %u stays (the STUN view says %u)\n", agreed, now);
		mem_deref(desc);
		struct mbuf *copy = copy_of(call->last_local_sdp);
		if (!copy)
			return RV_ENOMEM;
		// Sent directly, not through call_send_modify, so the remembered SDP, its role and the
		// cached answer survive and no media update runs.
		err = sipsess_modify(call->sess, copy);
		mem_deref(copy);
		if (err)
			return err;
		// Set after the send succeeded; it tells call_sdp_answer_handler to compare the reply with
		// the peer's last SDP.
		call->refresh_unchanged = true;
		return 0;
	}

	// The encoding above was an answer, made for the comparison alone. What is sent has to be an
	// offer, so it is encoded again.
	if (!call->last_local_offer) {
		mem_deref(desc);
		desc = nullptr;
		err = sdp_encode(&desc, call->sdp, true);
		if (err)
			return err;
	}
	err = call_send_modify(call, desc, true);
	mem_deref(desc);
	return err;
}

bool call_refresh_allowed(const struct call *call)
{
	return call && sipsess_refresh_allowed(call->sess);
}

// Encodes the current state into a new buffer that the caller releases; nothing is remembered or
// sent.
int call_sdp_get(const struct call *call, struct mbuf **mbp, bool offer)
{
	if (!call || !mbp)
		return RV_EINVAL;
	return sdp_encode(mbp, call->sdp, offer);
}

bool call_sdp_change_allowed(const struct call *call)
{
	if (!call)
		return false;
	const int st = sipsess_sdp_neg_state(call->sess);
	// A finished negotiation permits a change just in an established call. If SDP was agreed
	// during ringing, call_modify marks the change as pending instead.
	return st == SIPSESS_NEG_NONE || st == SIPSESS_NEG_REMOTE_OFFER ||
	       (call->state == CALL_STATE_ESTABLISHED && st == SIPSESS_NEG_DONE);
}
