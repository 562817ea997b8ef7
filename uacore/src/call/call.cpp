// The call object: creation for an outgoing dial or an incoming INVITE, its
// media streams and the handlers that turn stream, media-NAT and
// media-encryption reports into call and stack events.
#include "call_int.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/pl.h>
#include <base/rtp.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sipevent.h>
#include <base/sipsess.h>
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/bevent.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/mediasec.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <cstring>
#include <ctime>

namespace {

// Also runs for a call that call_alloc gave up halfway, so each step has to cope with fields that
// are still zero.
void call_destructor(void *data)
{
	auto *call = static_cast<struct call *>(data);

	if (call->state == CALL_STATE_ESTABLISHED || call->time_conn) {
		const uint32_t dur = call_duration(call);
		if (call->time_conn && dur) {
			uint32_t secs = dur;
			log_info("%s: Call with %s terminated (duration: %H)\n", call->local_uri, call->peer_uri,
				fmt_human_time, &secs);
		}
	}

	// Audio stops while the audio object, the streams and the sessions below still exist.
	call_stop_media(call);
	list_unlink(&call->le);
	tmr_cancel(&call->tmr_inv);
	tmr_cancel(&call->tmr_dtmf);
	tmr_cancel(&call->tmr_sync);
	tmr_cancel(&call->tmr_modify);

	// The two calls point at each other without references. The partner's link is cleared only if
	// it still points here, as it may have been paired with another call since.
	if (call->xcall && call->xcall->xcall == call)
		call->xcall->xcall = nullptr;
	call->xcall = nullptr;

	mem_deref(call->sess);
	mem_deref(call->local_uri);
	mem_deref(call->local_name);
	mem_deref(call->peer_uri);
	mem_deref(call->peer_name);
	mem_deref(call->id);
	mem_deref(call->replaces);
	mem_deref(call->refer_to);
	mem_deref(call->audio);
	mem_deref(call->video);
	// The streams were set up with the SDP, media-NAT and encryption sessions, so they are
	// released before those.
	list_flush(&call->streaml);
	mem_deref(call->sdp);
	mem_deref(call->mnats);
	mem_deref(call->mencs);
	mem_deref(call->sub);
	mem_deref(call->not_);
	call_not_link_drop(call);
	mem_deref(call->acc);
	mem_deref(call->last_local_sdp);
	mem_deref(call->cached_answer);
	mem_deref(call->last_remote_sdp);
	list_flush(&call->custom_hdrs);
}

// Auto-answer information in Call-Info or Alert-Info.
bool autoanswer_info(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
	struct pl v;
	// The value does not matter: "answer-after=0" and "answer-after=5" both count as a wish for
	// auto-answer.
	if (msg_param_decode(&hdr->val, "answer-after", &v) == 0)
		return true;
	if (msg_param_decode(&hdr->val, "info", &v) == 0 && pl_strcasecmp(&v, "alert-autoanswer") == 0)
		return true;
	return false;
}

// An Answer-Mode style header demanding auto-answer: "Auto" with "require".
bool answermode_requires_auto(const struct sip_msg *msg, enum sip_hdrid id)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, id);
	if (!hdr)
		return false;
	struct pl val = hdr->val;
	// Splits the value at the first semicolon: "Auto;require" gives the word "Auto" and the
	// parameters ";require". With no semicolon the parameters are empty, so a bare "Auto" demands
	// nothing and yields false.
	const char *semi = pl_strchr(&val, ';');
	struct pl word = val;
	if (semi)
		word.l = static_cast<size_t>(semi - val.p);
	(void)pl_trim(&word);
	if (pl_strcasecmp(&word, "Auto") != 0)
		return false;
	struct pl params = {semi ? semi : val.p + val.l, semi ? val.l - static_cast<size_t>(semi - val.p) : 0};
	struct pl v;
	return msg_param_exists(&params, "require", &v) == 0;
}

void mnat_handler(int err, uint16_t scode, const char *reason, void *arg);
void menc_event_handler(int event, const char *prm, struct stream *strm, void *arg);
void menc_error_handler(int err, void *arg);

void stream_mnatconn_handler(struct stream *strm, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	// With an encryption session, connectivity only starts the key exchange; audio then starts
	// from menc_event_handler once the stream is reported secure. Without one, RTCP and audio
	// start right here, provided the stream is ready.
	if (call->mencs) {
		const int err = stream_start_mediaenc(strm);
		if (err)
			call_event(call, CALL_EVENT_CLOSED, "mediaenc failed %m", err);
		return;
	}
	if (!stream_is_ready(strm))
		return;
	(void)stream_start_rtcp(strm);
	if (stream_type(strm) == MEDIA_AUDIO) {
		const int err = audio_update(call->audio);
		if (err)
			log_warning("call: mnatconn: could not start audio: %m\n", err);
	}
}

void stream_rtpestab_handler(struct stream *strm, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)bevent_call_emit(UA_EVENT_CALL_RTPESTAB, call, "%s", stream_name(strm));
}

void stream_rtcp_handler(struct stream *strm, struct rtcp_msg *msg, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	// Only sender reports and application packets raise an event; other RTCP types pass without
	// one.
	if (msg->hdr.pt == RTCP_SR) {
		if (call->cfg_avt.rtp_stats)
			call_set_rtpstat_hdr(call);
		(void)bevent_call_emit(UA_EVENT_CALL_RTCP, call, "%s", stream_name(strm));
	} else if (msg->hdr.pt == RTCP_APP) {
		(void)bevent_call_emit(UA_EVENT_CALL_RTCP, call, "%s", stream_name(strm));
	}
}

void stream_error_handler(struct stream *strm, int err, void *arg)
{
	auto *call = static_cast<struct call *>(arg);

	log_info("call: error in \"%s\" rtp stream (%m)\n", stream_name(strm), err);
	call->scode = 701;
	// State and media are settled before the event goes out, so its handler finds a terminated
	// call with stopped audio.
	call->state = CALL_STATE_TERMINATED;
	call_stop_media(call);
	call_event(call, CALL_EVENT_CLOSED, "rtp stream error");
}

void audio_event_handler(int key, bool end, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	log_info("received in-band DTMF event: '%c' (end=%d)\n", key, end);
	// The end of a key is passed on as the value 4 in place of the key, so the receiver has to
	// remember which key was down.
	if (call->dtmfh)
		call->dtmfh(call, end ? 4 : static_cast<char>(key), call->arg);
}

void audio_level_handler(bool tx, double lvl, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)bevent_call_emit(tx ? UA_EVENT_VU_TX : UA_EVENT_VU_RX, call, "%.2f", lvl);
}

void audio_error_handler(int err, const char *str, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)str;

	// An error of zero means that the source reached its end of file: this is announced, but the
	// call goes on. Any other value stops the media and closes the call.
	if (!err) {
		(void)bevent_call_emit(UA_EVENT_END_OF_FILE, call, "");
		return;
	}
	log_warning("call: audio device error: %m\n", err);
	(void)bevent_call_emit(UA_EVENT_AUDIO_ERROR, call, "%d,%s", err, "audio-device-error");
	call_stop_media(call);
	call_event(call, CALL_EVENT_CLOSED, "audio-device-error");
}

void mnat_handler(int err, uint16_t scode, const char *reason, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	const struct mnat *mnat = call->mnat;
	const char *id = mnat ? mnat->id : "";

	if (err) {
		log_warning("call: medianat '%s' failed: %m\n", id, err);
		call_event(call, CALL_EVENT_CLOSED, "%m", err);
		return;
	}
	if (scode) {
		log_warning("call: medianat failed: %u %s\n", scode, reason);
		call_event(call, CALL_EVENT_CLOSED, "%u %s", scode, reason);
		return;
	}
	log_info("call: media-nat '%s' established/gathered\n", id);

	// The first successful report finds mnat_wait set and continues the held-back setup below. A
	// later one means the media addresses changed in a running call, so the peer is told by a
	// re-INVITE.
	if (!call->mnat_wait) {
		log_info("call: medianat established -- sending Re-INVITE\n");
		(void)call_modify(call);
		return;
	}
	// Cleared before going on, so that the next report takes the re-INVITE path above.
	call->mnat_wait = false;

	// An incoming call is announced only now, after gathering, and an outgoing one sends its
	// INVITE only now. In other states nothing more happens than clearing the flag.
	if (call->state == CALL_STATE_INCOMING)
		call_event(call, CALL_EVENT_INCOMING, "%s", call->peer_uri);
	else if (call->state == CALL_STATE_OUTGOING) {
		const int e = call_send_invite(call);
		if (e)
			call_event(call, CALL_EVENT_CLOSED, "%m", e);
	}
}

void menc_event_handler(int event, const char *prm, struct stream *strm, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	(void)strm;

	log_info("call: mediaenc event '%s' (%s)\n", menc_event_name(event), prm ? prm : "");

	// Event 0 is handled as "stream secured". The stream is found by searching the parameter text
	// for "audio" or "video", and "RTCP" in the same text starts RTCP as well. Other events skip
	// this block and are only forwarded below.
	if (event == 0) {
		const bool audio = prm && std::strstr(prm, "audio");
		const bool video = prm && std::strstr(prm, "video");
		if (audio) {
			struct stream *s = audio_strm(call->audio);
			stream_set_secure(s, true);
			if (std::strstr(prm, "RTCP"))
				(void)stream_start_rtcp(s);
			const int err = audio_update(call->audio);
			if (err)
				log_warning("call: secure: could not start audio: %m\n", err);
		} else if (video) {
			// No video object exists.
			log_warning("call: secure: could not start video: %m\n", RV_EINVAL);
		} else {
			log_info("call: mediaenc: no match for stream (%s)\n", prm ? prm : "");
		}
	}

	// The event number leads the text: event 0 with parameter "audio" arrives as "0,audio",
	// without a parameter as "0".
	if (prm && *prm)
		call_event(call, CALL_EVENT_MENC, "%u,%s", static_cast<unsigned>(event), prm);
	else
		call_event(call, CALL_EVENT_MENC, "%u", static_cast<unsigned>(event));
}

void menc_error_handler(int err, void *arg)
{
	auto *call = static_cast<struct call *>(arg);
	log_warning("call: mediaenc '%s' error: %m\n", call->menc ? call->menc->id : "", err);
	call_stop_media(call);
	call_event(call, CALL_EVENT_CLOSED, "mediaenc failed");
}

// Returns the lowest number from 1 to 255 that no call in the list has, or 0 if all are taken.
// With 1, 2 and 4 in use the result is 3, so the number of an ended call is given out again.
uint32_t free_linenum(const struct list *lst)
{
	for (uint32_t n = 1; n <= 255; ++n) {
		bool used = false;
		for (struct le *le = list_head(lst); le; le = le->next) {
			if (static_cast<const struct call *>(le->data)->linenum == n) {
				used = true;
				break;
			}
		}
		if (!used)
			return n;
	}
	return 0;
}

int copy_custom_hdrs(struct list *dst, const struct list *src)
{
	// The old headers go first, so src must not be the same list as dst. If a copy fails, dst
	// keeps the headers added up to then.
	list_flush(dst);
	for (struct le *le = list_head(src); le; le = le->next) {
		const auto *h = static_cast<const struct custom_hdr *>(le->data);
		// The stored name is a pointer and length without a terminator, while custom_hdrs_add is
		// given a C string, hence the temporary copy.
		char *name = nullptr;
		int err = pl_strdup(&name, &h->name);
		if (err)
			return err;
		err = custom_hdrs_add(dst, name, "%r", &h->val);
		mem_deref(name);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

uint64_t call_now(void)
{
	return static_cast<uint64_t>(std::time(nullptr));
}

void call_event_raise(struct call *call, enum call_event ev, const char *fmt, ...)
{
	if (!call || !call->eh)
		return;
	// The text sits on this stack frame, so an event handler has to copy whatever it wants to
	// keep.
	char buf[256] = "";
	va_list ap;
	va_start(ap, fmt);
	(void)base_vsnprintf_s(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	call->eh(call, ev, buf, call->arg);
}

// Prepares everything of a call except its media streams, which call_streams_alloc adds
// afterwards. A non-null msg makes it an incoming call, and a non-null xcall links it to the call
// it stems from. On failure nothing is stored in callp and the half-built call is released.
int call_alloc(struct call **callp, const struct config *cfg, struct list *lst, const char *local_name,
	const char *local_uri, struct account *acc, struct ua *ua, const struct call_prm *prm,
	const struct sip_msg *msg, struct call *xcall, struct dnsc *dnsc, call_event_h *eh, void *arg)
{
	if (!callp || !cfg || !local_uri || !acc || !ua || !prm)
		return RV_EINVAL;

	log_debug("call: alloc with params laddr=%j, af=%s, use_rtp=%d\n", &prm->laddr, net_af2name(prm->af),
		prm->use_rtp);

	auto *call = static_cast<struct call *>(mem_zalloc(sizeof(struct call), call_destructor));
	if (!call)
		return RV_ENOMEM;

	// The avt and call settings are copied, but cfg itself is also kept as a bare pointer and read
	// again by call_streams_alloc, so it has to outlive the call.
	call->cfg_avt = cfg->avt;
	call->cfg_call = cfg->call;
	tmr_init(&call->tmr_inv);
	tmr_init(&call->tmr_dtmf);
	tmr_init(&call->tmr_sync);
	tmr_init(&call->tmr_modify);
	call->cfg = cfg;
	call->ua = ua;
	// The account is held by reference and released in the destructor; the UA above is a plain
	// pointer without one.
	call->acc = static_cast<struct account *>(mem_ref(acc));
	call->eh = eh;
	call->arg = arg;
	call->af = prm->af;
	call->use_rtp = prm->use_rtp;
	call->adir = SDP_SENDRECV;
	call->vdir = SDP_SENDRECV;
	call->state = CALL_STATE_IDLE;
	call->dnsc = dnsc;

	int err = 0;
	if (msg) {
		const bool info = sip_msg_hdr_apply(msg, true, SIP_HDR_CALL_INFO, autoanswer_info, nullptr) ||
				  sip_msg_hdr_apply(msg, true, SIP_HDR_ALERT_INFO, autoanswer_info, nullptr);
		// Only a header that insists on auto-answer leads to a refusal, and only if the account
		// does not allow it. A Call-Info or Alert-Info wish skips this check altogether.
		if (!info && !account_sip_autoanswer(acc)) {
			const char *name = nullptr;
			if (answermode_requires_auto(msg, SIP_HDR_ANSWER_MODE))
				name = "Answer-Mode";
			else if (answermode_requires_auto(msg, SIP_HDR_PRIV_ANSWER_MODE))
				name = "Priv-Answer-Mode";
			if (name) {
				log_info("call: rejected, since %s is not allowed\n", name);
				// No session exists yet: refuse the INVITE as a hang-up of
				// an unanswered call would, with the default busy status.
				(void)sip_reply(uag_sip(), msg, 486, "Busy Here");
				// The INVITE has its final 486 answer at this point; this code tells the caller
				// that the call was turned down here.
				err = RV_ECANCELED;
				goto out;
			}
		}
	}

	err = str_dup(&call->local_uri, local_uri);
	if (!err && local_name)
		err = str_dup(&call->local_name, local_name);
	if (!err && msg)
		err = pl_strdup(&call->peer_uri, &msg->from.addr.auri);
	if (err)
		goto out;
	if (msg && sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "replaces"))
		call->supported |= CALL_SUPPORTED_REPLACES;

	err = sdp_session_alloc(&call->sdp, &prm->laddr);
	if (err)
		goto out;
	// A body in the INVITE is taken as the peer's offer. Its negation is what the media-NAT,
	// encryption and audio setup receive to learn whether this side makes the offer, so an INVITE
	// without a body makes this side the offerer.
	if (msg && mbuf_get_left(msg->mb))
		call->got_offer = true;

	call->mnat = account_mnat(acc);
	// ICE is exempt because it can work with the host's own addresses, without any server.
	if (call->mnat && !account_stun_uri(acc) && str_casecmp(call->mnat->id, "ice")) {
		// STUN and TURN need a server: without one the call runs without.
		log_info("call: medianat '%s' has no server on this account; media NAT is off\n", call->mnat->id);
		call->mnat = nullptr;
	}
	if (const struct mnat *mnat = call->mnat) {
		err = mnat->sessh(&call->mnats, mnat, dnsc, prm->af, account_stun_uri(acc), account_stun_user(acc),
			account_stun_pass(acc), call->sdp, !call->got_offer, mnat_handler, call);
		if (err) {
			log_warning("call: medianat session: %m\n", err);
			goto out;
		}
		// Tells mnat_handler that its first success has to continue the setup by raising the
		// incoming event or sending the INVITE.
		call->mnat_wait = true;
	}

	// No video source or display module is ever registered.
	call->use_video = false;
	log_debug("call: use_video=%d\n", call->use_video);
	call->vdir = SDP_INACTIVE;

	if (xcall) {
		// Links stay pairs: a call made earlier for the same referrer
		// drops its link, or it would keep it past the referrer's end.
		if (xcall->xcall && xcall->xcall->xcall == xcall)
			xcall->xcall->xcall = nullptr;
		// The new call takes its own references to the subscription state, so that state lasts
		// even if xcall ends first. The xcall links below hold no reference; each side's
		// destructor clears the other's.
		call->not_ = static_cast<struct sipnot *>(mem_ref(xcall->not_));
		call->not_link = static_cast<struct call_not_link *>(mem_ref(xcall->not_link));
		call->xcall = xcall;
		xcall->xcall = call;
	}

	// Configured in seconds, kept in milliseconds: 30 becomes 30000. With zero the field stays
	// zero.
	if (call->cfg_avt.rtp_timeout)
		call->rtp_timeout_ms = call->cfg_avt.rtp_timeout * 1000;

	call->linenum = free_linenum(lst);
	if (!call->linenum) {
		log_warning("call: could not assign linenumber\n");
		err = RV_ENOENT;
		goto out;
	}
	// Joining the list is the last step, after everything that can fail, so the list never holds a
	// call that is about to be given up.
	list_append(lst, &call->le, call);

// Success passes through here as well, with err at zero. On failure the partner is unlinked first,
// then mem_deref runs call_destructor, which frees whatever had been set up.
out:
	if (err) {
		if (call->xcall && call->xcall->xcall == call)
			call->xcall->xcall = nullptr;
		call->xcall = nullptr;
		mem_deref(call);
		return err;
	}
	*callp = call;
	return 0;
}

// Keys in SDP travel in clear over a plain hop: the "srtp" variants run
// only over TLS. Otherwise a mandatory variant uses DTLS-SRTP when it is
// loaded or refuses the call; an optional one stays plain.
static int call_menc_select(struct call *call, const struct menc **mencp)
{
	const struct menc *menc = account_menc(call->acc);
	*mencp = menc;
	// Reads sig_tls, which call_alloc leaves at zero: it must be set before call_streams_alloc
	// runs, or the call is treated as having a plain signalling hop.
	if (!menc || call->sig_tls || !srtp_menc_is_sdes(menc->id))
		return 0;
	const bool mandatory = !str_casecmp(menc->id, "srtp-mand") || !str_casecmp(menc->id, "srtp-mandf");
	if (!mandatory) {
		log_warning(
			"call: mediaenc '%s': no SDES keys over a plain signalling hop; media stays plain\n", menc->id);
		*mencp = nullptr;
		return 0;
	}
	if (const struct menc *dtls = menc_find(uacore_mencl(), "dtls_srtp")) {
		log_warning(
			"call: mediaenc '%s': no SDES keys over a plain signalling hop; using dtls_srtp\n", menc->id);
		*mencp = dtls;
		return 0;
	}
	log_warning("call: mediaenc '%s': no SDES keys over a plain signalling hop; call refused\n", menc->id);
	return RV_EPROTO;
}

// Second stage after call_alloc: selects encryption, creates the audio stream and hooks up the
// stream handlers. An error return frees nothing itself; what was created stays in the call for
// its destructor.
int call_streams_alloc(struct call *call)
{
	if (!call)
		return RV_EINVAL;

	// An encryption session that already exists is kept, together with the variant chosen for it.
	if (!call->mencs) {
		const struct menc *menc = nullptr;
		int err = call_menc_select(call, &menc);
		if (err)
			return err;
		// May be null when no encryption applies; mencs then stays null too, and
		// stream_mnatconn_handler starts the media directly.
		call->menc = menc;
		if (menc && menc->sessh) {
			err = menc->sessh(&call->mencs, call->sdp, !call->got_offer, menc_event_handler,
				menc_error_handler, call);
			if (err) {
				log_warning("call: mediaenc session: %m\n", err);
				return err;
			}
		}
	}

	struct stream_param sprm = {};
	sprm.use_rtp = call->use_rtp;
	sprm.rtcp_mux = account_rtcp_mux(call->acc);
	sprm.af = call->af;
	sprm.cname = call->local_uri;
	sprm.peer = call->peer_uri;
	sprm.laddr = sdp_session_laddr(call->sdp);

	int err = audio_alloc(&call->audio, &call->streaml, &sprm, call->cfg, call->acc, call->sdp, call->mnat,
		call->mnats, call->menc, call->mencs, account_ptime(call->acc), account_aucodecl(call->acc),
		!call->got_offer, audio_event_handler, audio_level_handler, audio_error_handler, call);
	if (err)
		return err;

	// The handlers all get the call as their argument, which is how stream reports find their way
	// back to it.
	for (struct le *le = list_head(&call->streaml); le; le = le->next) {
		auto *strm = static_cast<struct stream *>(le->data);
		stream_set_session_handlers(strm, stream_mnatconn_handler, stream_rtpestab_handler, stream_rtcp_handler,
			stream_error_handler, call);
		stream_enable_natpinhole(strm, account_natpinhole(call->acc));
	}
	if (call->cfg_avt.bundle) {
		for (struct le *le = list_head(&call->streaml); le; le = le->next) {
			err = stream_bundle_init(static_cast<struct stream *>(le->data), !call->got_offer);
			if (err)
				return err;
		}
		// Encoded only after each stream has its bundle state, since this step covers the whole
		// list at once.
		err = bundle_sdp_encode(call->sdp, &call->streaml);
		if (err)
			return err;
	}

	// Audio level is enabled here only when this side makes the offer.
	if (call->cfg->audio.level && !call->got_offer) {
		err = audio_enable_level(call->audio);
		if (err)
			return err;
	}
	return 0;
}

void call_set_handlers(struct call *call, call_event_h *eh, call_dtmf_h *dtmfh, void *arg)
{
	if (!call)
		return;
	// Null arguments leave the present value alone, so this function can replace a handler or
	// argument but not clear it.
	if (eh)
		call->eh = eh;
	if (dtmfh)
		call->dtmfh = dtmfh;
	if (arg)
		call->arg = arg;
}

int call_set_custom_hdrs(struct call *call, const struct list *hdrs)
{
	if (!call)
		return RV_EINVAL;
	return copy_custom_hdrs(&call->custom_hdrs, hdrs);
}

// Changes the audio stream's direction only. call_set_media_direction also records the direction
// in the call before applying it.
void call_set_mdir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir)
{
	if (!call)
		return;
	(void)vdir; // no video stream exists
	stream_set_ldir(audio_strm(call->audio), adir);
}

void call_set_media_direction(struct call *call, enum sdp_dir adir, enum sdp_dir vdir)
{
	if (!call)
		return;
	call->adir = adir;
	// use_video is set to false in call_alloc, so a requested video direction turns into inactive
	// unless that flag changes.
	call->vdir = call->use_video ? vdir : SDP_INACTIVE;
	call_set_mdir(call, call->adir, call->vdir);
}

void call_stop_media(struct call *call)
{
	if (!call)
		return;
	// Set anew on every call, including the one from the destructor, so it holds the time of the
	// latest stop.
	call->time_stop = call_now();
	audio_stop(call->audio);
	tmr_cancel(&call->tmr_inv);
}

int call_stream_update(struct call *call)
{
	// Errors are combined with OR, so one failing stream does not keep the others or the media NAT
	// from being updated. The result therefore only tells success (zero) from failure; after
	// several errors it need not be a single valid code.
	int err = audio_sdp_attr_decode(call->audio);
	for (struct le *le = list_head(&call->streaml); le; le = le->next) {
		auto *strm = static_cast<struct stream *>(le->data);
		err |= stream_update(strm);
		if (stream_is_ready(strm))
			(void)stream_start_rtcp(strm);
	}
	const struct mnat *mnat = call->mnat;
	if (mnat && mnat->updateh && call->mnats)
		err |= mnat->updateh(call->mnats);
	return err;
}

int call_mnat_move(struct call *call, mnat_estab_h *doneh, void *arg, bool *pending)
{
	if (!call || !doneh || !pending)
		return RV_EINVAL;
	*pending = false;
	const struct mnat *mnat = call->mnat;
	// RV_ENOENT means that this call has no media NAT able to move; pending is already false by
	// then, so the caller can read it either way.
	if (!mnat || !mnat->moveh || !call->mnats)
		return RV_ENOENT;
	return mnat->moveh(call->mnats, doneh, arg, pending);
}

const char *call_mnat_id(const struct call *call)
{
	return call && call->mnat ? call->mnat->id : nullptr;
}

int call_media_update(struct call *call)
{
	struct stream *s = audio_strm(call->audio);
	// Audio runs only while its stream is ready: this either brings it up to date or stops it, and
	// stopping counts as success.
	if (s && stream_is_ready(s))
		return audio_update(call->audio);
	audio_stop(call->audio);
	return 0;
}

struct stream *call_audio_strm(const struct call *call)
{
	return call ? audio_strm(call->audio) : nullptr;
}

bool call_alive(const struct call *call)
{
	if (!call || !call->ua)
		return false;
	const struct list *calls = ua_calls(call->ua);
	// A call counts as alive while it is linked in its UA's list; call_destructor takes it out.
	return calls && list_contains(calls, &call->le);
}

// Accessors.

struct audio *call_audio(const struct call *call)
{
	return call ? call->audio : nullptr;
}

struct video *call_video(const struct call *call)
{
	return call ? call->video : nullptr;
}

// Like the other accessors here that return pointers, this lends the call's own data without
// taking a reference, so the result must not be released by the caller or used after the call
// ends.
const char *call_id(const struct call *call)
{
	return call ? call->id : nullptr;
}

const char *call_peeruri(const struct call *call)
{
	return call ? call->peer_uri : nullptr;
}

const char *call_localuri(const struct call *call)
{
	return call ? call->local_uri : nullptr;
}

const char *call_peername(const struct call *call)
{
	return call ? call->peer_name : nullptr;
}

struct ua *call_get_ua(const struct call *call)
{
	return call ? call->ua : nullptr;
}

struct account *call_account(const struct call *call)
{
	return call ? call->acc : nullptr;
}

enum call_state call_state(const struct call *call)
{
	// A null call reports the unknown state, which keeps it apart from a new call's idle.
	return call ? call->state : CALL_STATE_UNKNOWN;
}

bool call_is_onhold(const struct call *call)
{
	return call && call->on_hold;
}

bool call_has_audio(const struct call *call)
{
	return call && sdp_media_has_media(stream_sdpmedia(audio_strm(call->audio)));
}

bool call_supported(const struct call *call, uint16_t bits)
{
	// Each requested bit has to be set, not just one of them; asking for no bits is true for any
	// existing call.
	return call && (call->supported & bits) == bits;
}

bool call_early_video_available(const struct call *call)
{
	if (!call)
		return false;
	for (struct le *le = list_head(sdp_session_medial(call->sdp, false)); le; le = le->next) {
		auto *m = static_cast<const struct sdp_media *>(le->data);
		// A bit test, so a direction of sendrecv matches as well as recvonly.
		if (str_cmp(sdp_media_name(m), "video") == 0 && (sdp_media_rdir(m) & SDP_RECVONLY))
			return true;
	}
	return false;
}

bool call_is_outgoing(const struct call *call)
{
	return call && call->outgoing;
}

uint32_t call_linenum(const struct call *call)
{
	return call ? call->linenum : 0;
}

struct call *call_related(const struct call *call)
{
	// Becomes null when the linked call ends or is paired with a newer one, so it has to be
	// fetched afresh each time.
	return call ? call->xcall : nullptr;
}

const char *call_refer_target(const struct call *call)
{
	return call ? call->refer_to : nullptr;
}

struct sipsess *call_sess(const struct call *call)
{
	// Null until a SIP session has been created, as call_alloc does not make one.
	return call ? call->sess : nullptr;
}
