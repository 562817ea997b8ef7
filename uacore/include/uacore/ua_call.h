// A user agent's calls and the requests the group hands it: the checks and
// replies for a new INVITE, accepting it as a call, out-of-dialog OPTIONS
// and REFER with server-side digest authentication, placing and hanging
// up calls, and the translation of call events into event-bus events.
//
// Incoming REFERs never dial: their target must be a sip, sips or tel URI
// without embedded headers (Replaces excepted) and is only announced; the
// application decides.
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stdint.h>

#include <base/fmt.h>
#include <base/sdp.h>
#include <uacore/call.h>

struct call;
struct sip_msg;
struct ua;

// ua_connect_dir() with both directions send-and-receive.
[[nodiscard]] int ua_connect(
	struct ua *ua, struct call **callp, const char *from_uri, const char *req_uri, enum vidmode vmode);
// Places a call to req_uri (parameters of the account URI that the target
// lacks are appended). from_uri: the local URI, null for the AOR. EINVAL for
// a null agent, an empty target or one with CR, LF, NUL or an unescaped
// '<' '>' in it; ENOMEM; the error of creating or connecting the call
// (which is then released).
[[nodiscard]] int ua_connect_dir(struct ua *ua, struct call **callp, const char *from_uri, const char *req_uri,
	enum vidmode vmode, enum sdp_dir adir, enum sdp_dir vdir);
// Places the call that a peer's REFER on xcall asked for (its checked
// Refer-To), linked to xcall so the referrer hears how it goes. EINVAL when
// xcall holds no transfer; else as ua_connect().
[[nodiscard]] int ua_connect_transfer(struct ua *ua, struct call **callp, struct call *xcall);
// Creates the call for an incoming INVITE and accepts it. EINVAL for null
// arguments or when a call already holds this INVITE; EAFNOSUPPORT (already
// answered); any other error is answered 500 "Call Error".
[[nodiscard]] int ua_accept(struct ua *ua, const struct sip_msg *msg);
// Ends call (the newest one when null; nothing without calls), emits event
// 16 with reason (or "Rejected by user") and releases the call.
void ua_hangup(struct ua *ua, struct call *call, uint16_t scode, const char *reason);
void _ua_hangupf_s(struct ua *ua, struct call *call, uint16_t scode, const char *reason, const char *fmt, ...);
#define ua_hangupf(ua, call, scode, reason, fmt, ...)                                                                  \
	_ua_hangupf_s((ua), (call), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))
// True when the request may come from where it came (registrar-only
// origins, see the account's check_origin).
bool ua_req_check_origin(const struct ua *ua, const struct sip_msg *msg);
// The newest call whose session holds this very message, or null.
struct call *ua_find_call_msg(struct ua *ua, const struct sip_msg *msg);
// Server-side digest check of an out-of-dialog request (HMAC nonces, replay
// tracking, digest URI equal to the Request-URI). 0 passes; otherwise the
// request has been answered: EAUTH with 401 and a challenge, any other
// error with 403 (also for a server-side user without password).
[[nodiscard]] int uas_req_auth(struct ua *ua, const struct sip_msg *msg);
// Out-of-dialog OPTIONS: 200 with the capabilities and, when asked, an SDP
// offer. Always handled (true).
bool ua_handle_options(struct ua *ua, const struct sip_msg *msg);
// Out-of-dialog REFER with "Refer-Sub: false": checked, authenticated,
// answered 202 and announced as event 32. False when not handled here.
bool ua_handle_refer(struct ua *ua, const struct sip_msg *msg);
// The session socket's handler for a new INVITE (arg unused).
void sipsess_conn_handler(const struct sip_msg *msg, void *arg);
// Whether a call target text is safe to put into a header: no CR, LF, NUL,
// and no '<' or '>' outside a single enclosing pair.
bool ua_target_is_safe(const char *target);
