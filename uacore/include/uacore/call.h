// Calls: one SIP call of a user agent with its INVITE session, its SDP
// session and media streams (audio; video only where a video module
// exists, which is never the case here), the REFER subscription or
// notifier of a transfer, and the timers and flags around them.
//
// Invariants: a call sits in its user agent's call list from a successful
// call_alloc() until it is released; its line number (1..255) is unique in
// that list. A call reports its life through the event handler set by its
// user agent; the handler may release the call (the user agent does so for
// the closed event), so nothing touches a call after raising event 6.
//
// SDP memory: the last body sent (and whether it was an offer), the cached
// local answer, the last body received; a session refresh that would only
// change ports or connection lines sends the agreed body again, so an
// agreed media transport stays put across re-INVITEs.
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/sa.h>
#include <base/sdp.h>

struct account;
struct audio;
struct call;
struct config;
struct dnsc;
struct list;
struct mbuf;
struct sip_msg;
struct sip_route_binding;
struct sipsess_sock;
struct ua;
struct video;

enum call_state : uint32_t {
	CALL_STATE_IDLE = 0,
	CALL_STATE_INCOMING = 1,
	CALL_STATE_OUTGOING = 2,
	CALL_STATE_RINGING = 3,
	CALL_STATE_EARLY = 4,
	CALL_STATE_ESTABLISHED = 5,
	CALL_STATE_TERMINATED = 6,
	CALL_STATE_TRANSFER = 7,
	CALL_STATE_UNKNOWN = 8,
};

enum call_event : int {
	CALL_EVENT_INCOMING = 0,
	CALL_EVENT_OUTGOING = 1,
	CALL_EVENT_RINGING = 2,
	CALL_EVENT_PROGRESS = 3,
	CALL_EVENT_ANSWERED = 4,
	CALL_EVENT_ESTABLISHED = 5,
	CALL_EVENT_CLOSED = 6,
	CALL_EVENT_TRANSFER = 7,
	CALL_EVENT_TRANSFER_FAILED = 8,
	CALL_EVENT_MENC = 9,
};

// Supported-extension bits of the peer.
enum {
	CALL_SUPPORTED_REPLACES = 1u << 0,
};

enum vidmode : int {
	VIDMODE_OFF = 0,
	VIDMODE_ON = 1,
};

// Media parameters of a new call.
struct call_prm {
	struct sa laddr; // local media address
	int af;          // its family: 2 IPv4, 30 IPv6
	bool use_rtp;
	bool use_video;
};

// text: formatted into 256 bytes. The handler may release the call.
typedef void(call_event_h)(struct call *call, enum call_event ev, const char *text, void *arg);
// key: a DTMF character, or 4 when the key is released.
typedef void(call_dtmf_h)(struct call *call, char key, void *arg);

// ---- object, creation and media (call.cpp)

// Creates a call and appends it to lst. msg: the incoming INVITE, or null
// for an outgoing call; xcall: the call whose REFER asked for this one, or
// null. An INVITE demanding auto-answer ("Answer-Mode: Auto;require") on an
// account that does not allow it is rejected at once (the call is still
// handed out, in state TERMINATED).
// EINVAL without out pointer, configuration, local URI, account, user
// agent or parameters; ENOMEM; ENOENT when no line number is free; the
// error of the media NAT or encryption session.
[[nodiscard]] int call_alloc(struct call **callp, const struct config *cfg, struct list *lst, const char *local_name,
	const char *local_uri, struct account *acc, struct ua *ua, const struct call_prm *prm,
	const struct sip_msg *msg, struct call *xcall, struct dnsc *dnsc, call_event_h *eh, void *arg);
// Allocates the audio stream (and video, never here). EINVAL; the error of
// the audio object or of level measurement.
[[nodiscard]] int call_streams_alloc(struct call *call);
// Sets each handler that is not null.
void call_set_handlers(struct call *call, call_event_h *eh, call_dtmf_h *dtmfh, void *arg);
// Replaces the custom headers (sent with the INVITE) with copies of hdrs
// (elements struct custom_hdr). EINVAL without call; ENOMEM.
[[nodiscard]] int call_set_custom_hdrs(struct call *call, const struct list *hdrs);
// Sets the streams' local directions (video keeps only its send bit
// without a display module).
void call_set_mdir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir);
// Stores the directions (video inactive when video is off) and applies them.
void call_set_media_direction(struct call *call, enum sdp_dir adir, enum sdp_dir vdir);

// After a network move rebound the call's media sockets: the call's media
// NAT makes again what it made from the old address (see mnat_move_h).
// *pending true: doneh(err, scode, reason, arg) follows once the media's
// local addresses are set. ENOENT when the call has no media NAT or its
// module keeps nothing tied to the address; EINVAL for missing arguments.
[[nodiscard]] int call_mnat_move(struct call *call,
	void (*doneh)(int err, uint16_t scode, const char *reason, void *arg), void *arg, bool *pending);
// The id of the call's media NAT ("stun", "turn", "ice"), or null.
const char *call_mnat_id(const struct call *call);

// Accessors: null, 0 or false for a null call (state: UNKNOWN).
struct audio *call_audio(const struct call *call);
struct video *call_video(const struct call *call);
const char *call_id(const struct call *call);
const char *call_peeruri(const struct call *call);
const char *call_localuri(const struct call *call);
const char *call_peername(const struct call *call);
struct ua *call_get_ua(const struct call *call);
struct account *call_account(const struct call *call);
enum call_state call_state(const struct call *call);
// "IDLE" .. "UNKNOWN"; "???" above 8.
const char *call_statename(enum call_state st);
bool call_is_onhold(const struct call *call);
bool call_has_audio(const struct call *call);
bool call_supported(const struct call *call, uint16_t bits);
bool call_early_video_available(const struct call *call);
bool call_is_outgoing(const struct call *call);
uint32_t call_linenum(const struct call *call);
// The related call (transfer), or null.
struct call *call_related(const struct call *call);
// The checked Refer-To target of the last REFER the peer sent on this call
// (held in "TRANSFER" for the application to decide on), or null.
const char *call_refer_target(const struct call *call);
// The session (null before connect or accept).
struct sipsess *call_sess(const struct call *call);

// ---- connect, accept, answer, progress, hold, DTMF (call_sig.cpp)

// Starts an outgoing call to target (a SIP address; CR, LF, NUL or an
// unescaped '<' or '>' inside the URI give EINVAL before anything is
// built). EINVAL; the first error of the steps.
[[nodiscard]] int call_connect(struct call *call, const char *target);
// Accepts an incoming INVITE on the session socket (answers 180 Ringing).
// A refused offer (address family, codecs) or an unmatched Replaces is
// answered with a final status, ends the call through event 6 and gives 0.
// EINVAL without call or INVITE.
[[nodiscard]] int call_accept(struct call *call, struct sipsess_sock *sess_sock, const struct sip_msg *msg);
// EINVAL without call or session or when not INCOMING; EAGAIN while a
// PRACK to a reliable 1xx with SDP is awaited.
[[nodiscard]] int call_answer(struct call *call, uint16_t scode, enum vidmode vmode);
// Early media by the account's answer mode.
[[nodiscard]] int call_progress(struct call *call);
// 183 "Session Progress" with an SDP answer for the given directions.
[[nodiscard]] int call_progress_dir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir);
// EINVAL without call or session; 0 and nothing when already so.
[[nodiscard]] int call_hold(struct call *call, bool hold);
// One DTMF key as RTP telephone event or SIP INFO (by the account's DTMF
// mode). INFO: key 4 sends nothing; keys other than 0-9, a-d, A-D, * and #
// give EINVAL.
[[nodiscard]] int call_send_digit(struct call *call, char key);

// ---- transfer (call_xfer.cpp)

// Blind transfer: REFER to target (a URI, else a user part on the
// account's host). EINVAL; the REFER's error.
[[nodiscard]] int call_transfer(struct call *call, const char *target);
// Attended transfer of call's peer to other's peer (Replaces
// percent-encoded in the Refer-To). EINVAL; the REFER's error.
[[nodiscard]] int call_replace_transfer(struct call *call, struct call *other);
// NOTIFY "SIP/2.0 <status> <reason>" (message/sipfrag) on the call's REFER
// notifier; a status of 200 or above ends the subscription. EINVAL without
// call or notifier; ENOMEM.
[[nodiscard]] int _call_notify_sipfrag_s(struct call *call, uint16_t scode, const char *reason, ...);
#define call_notify_sipfrag(call, scode, reason, ...)                                                                  \
	_call_notify_sipfrag_s((call), (scode), (reason), BASE_ARGS(__VA_ARGS__))
// The application declines the transfer held in "TRANSFER": the referrer
// gets sipfrag 603 "Declined" and the call returns to "ESTABLISHED".
// EINVAL when the call is not in "TRANSFER".
[[nodiscard]] int call_refer_decline(struct call *call);

// ---- termination, status, route checks (call_end.cpp)

// Ends the call: rejects an unanswered incoming call (486 "Busy Here" by
// default; fmt gives extra headers), aborts an answered one, otherwise
// sends BYE or CANCEL. Nothing for a null call.
void _call_hangupf_s(struct call *call, uint16_t scode, const char *reason, const char *fmt, ...);
void call_hangupv(struct call *call, uint16_t scode, const char *reason, const char *fmt, va_list *ap);
#define call_hangupf(call, scode, reason, fmt, ...)                                                                    \
	_call_hangupf_s((call), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))
void call_hangup(struct call *call, uint16_t scode, const char *reason);
uint16_t call_scode(const struct call *call);
uint32_t call_duration(const struct call *call);
uint32_t call_setup_duration(const struct call *call);
struct call *call_find_id(const struct list *calls, const char *id);
bool call_sess_cmp(const struct call *call, const struct sip_msg *msg);
const struct sa *call_laddr(const struct call *call);
// Moves the SDP session to laddr and modifies the session. EINVAL.
[[nodiscard]] int call_reset_transp(struct call *call, const struct sa *laddr);
bool call_flow_retired(const struct call *call);
// Whether a registration binding may carry a call whose first route is the
// Service-Route entry route.
bool call_service_route_binding_compatible(const struct sip_route_binding *binding, const char *route);
// True when a request sent to uri (plain or in angle brackets) leaves over
// TLS: a "sips" URI, or "transport=tls" or "transport=wss".
bool call_hop_is_tls(const char *uri);
// "X-RTP-Stat" value for a call; nothing without audio or RTCP statistics.
[[nodiscard]] int rtpstat_print(struct base_print_target *pt, const void *call);
// The same value from the call's audio object, its set-up time in ms and
// its duration in s: 0 and nothing printed without an audio stream, 1 and
// nothing printed while the RTCP statistics show no RTP sent, else the
// print result. Receive and transmit jitter are printed in ms x the
// decoder's and the encoder's sample rate in kHz (8 without a codec).
[[nodiscard]] int rtpstat_print_audio(
	struct base_print_target *pt, const struct audio *a, uint32_t setup_ms, uint32_t duration_s);

// ---- SDP offer/answer and refresh (call_sdp.cpp)

// Re-INVITE with a new offer (or, while the session does not allow it,
// only the local media update). EINVAL.
[[nodiscard]] int call_modify(struct call *call);
// Session refresh keeping the agreed transport. EINVAL; EAGAIN unless
// ESTABLISHED and the session allows it; ENOMEM.
[[nodiscard]] int call_refresh(struct call *call);
bool call_refresh_allowed(const struct call *call);
// The current SDP as offer or answer in a new buffer. EINVAL.
[[nodiscard]] int call_sdp_get(const struct call *call, struct mbuf **mbp, bool offer);
bool call_sdp_change_allowed(const struct call *call);
