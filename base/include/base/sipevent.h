// SIP event notification: the event socket that routes incoming SUBSCRIBE
// and NOTIFY requests, subscriptions (a SUBSCRIBE dialog for an event
// package, or the implicit subscription of a REFER), notifiers (the server
// end of one subscription), and the Event and Subscription-State headers.
//
// Invariants: every subscription and notifier sits in its socket's table by
// the Call-ID of its dialog from creation until it is freed. Every end of a
// live subscription or notifier is reported once through its close handler,
// unless the owner ended or released it itself. An object that still owes
// the peer an exchange when its owner releases it (a removal SUBSCRIBE, a
// final NOTIFY, a request in progress) keeps itself alive until that
// exchange ends.
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stdint.h>

#include <base/fmt.h>
#include <base/pl.h>
#include <base/sip/auth.h>

struct mbuf;
struct sip;
struct sip_msg;
struct sip_dialog;
struct sipevent_sock;
struct sipsub;
struct sipnot;

// A decoded Event header (views into the header value).
struct sipevent_event {
	struct pl event;  // package name
	struct pl params; // the text after the package
	struct pl id;     // "id" parameter; empty when absent
};

enum sipevent_state : int32_t {
	SIPEVENT_STATE_UNKNOWN = -1,
	SIPEVENT_ACTIVE = 0,
	SIPEVENT_PENDING = 1,
	SIPEVENT_TERMINATED = 2,
};

enum sipevent_reason : int32_t {
	SIPEVENT_REASON_NONE = -1,
	SIPEVENT_DEACTIVATED = 0,
	SIPEVENT_PROBATION = 1,
	SIPEVENT_REJECTED = 2,
	SIPEVENT_TIMEOUT = 3,
	SIPEVENT_GIVEUP = 4,
	SIPEVENT_NORESOURCE = 5,
};

// A decoded Subscription-State header (views into the header value).
struct sipevent_substate {
	int32_t state;         // enum sipevent_state
	int32_t reason;        // enum sipevent_reason
	struct pl expires;     // empty when absent
	struct pl retry_after; // empty when absent
	struct pl params;
};

// A new SUBSCRIBE without To tag; true when the handler took the request
// (it must then answer it).
typedef bool(sipevent_subscribe_h)(const struct sip_msg *msg, void *arg);
// A NOTIFY for the subscription; the handler must answer it.
typedef void(sipsub_notify_h)(struct sip *sip, const struct sip_msg *msg, void *arg);
// The end of a live subscription: error 0 with the terminating NOTIFY and
// its state or with a failure response; otherwise a transport,
// authentication, send or time-out error without message.
typedef void(sipsub_close_h)(int err, const struct sip_msg *msg, const struct sipevent_substate *substate, void *arg);
// A 2xx or first NOTIFY from another fork: *subp gets the subscription for
// that dialog. Non-zero ignores the message.
typedef int(sipsub_fork_h)(struct sipsub **subp, struct sipsub *osub, const struct sip_msg *msg, void *arg);
// The end of a notifier that its owner did not end: error 0 with a failure
// response, ETIMEDOUT on expiry, or a transport error.
typedef void(sipnot_close_h)(int err, const struct sip_msg *msg, void *arg);

// Headers.

// EINVAL for a missing argument; EBADMSG for an empty package.
int sipevent_event_decode(struct sipevent_event *se, const struct pl *pl);
// The state and reason words are compared without case; unknown words give
// -1. EINVAL for a missing argument; EBADMSG when no state word leads.
int sipevent_substate_decode(struct sipevent_substate *ss, const struct pl *pl);
// "active", "pending", "terminated"; "unknown" otherwise.
const char *sipevent_substate_name(int32_t state);
// "deactivated", "probation", "rejected", "timeout", "giveup", "noresource";
// "unknown" otherwise.
const char *sipevent_reason_name(int32_t reason);

// Socket.

// Listens for SUBSCRIBE and NOTIFY on the stack; new SUBSCRIBEs go to subh
// (none: not taken, other listeners see them). htsize_not / htsize_sub:
// bucket counts of the two tables (powers of two). EINVAL; ENOMEM; the
// listener's error.
int sipevent_listen(struct sipevent_sock **sockp, struct sip *sip, uint32_t htsize_not, uint32_t htsize_sub,
	sipevent_subscribe_h *subh, void *arg);

// For a stack that stops: ends at once every subscription whose owner let
// go and that only lingers for the final NOTIFY of its removal (up to 10 s
// otherwise), so that nothing it holds (its credentials' owner, the stack)
// outlives the stop. Requests still pending are not touched (a forced close
// of the stack ends them). Null ignored.
void sipevent_close_lingering(struct sipevent_sock *sock);

// Subscriber side.

// A subscription in a new dialog; sends the first SUBSCRIBE ("Event",
// "Expires", then fmt's header lines). EINVAL without out, socket, URIs,
// event or contact user; ENOMEM; the dialog's, formatter's or send error
// (nothing is kept then).
int _sipevent_subscribe_s(struct sipsub **subp, struct sipevent_sock *sock, const char *uri, const char *from_name,
	const char *from_uri, const char *event, const char *id, uint32_t expires, const char *cuser,
	const char *const *routes, uint32_t routec, sip_auth_h *authh, void *aarg, bool aref, sipsub_fork_h *forkh,
	sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg, const char *fmt, ...);
#define sipevent_subscribe(subp, sock, uri, from_name, from_uri, event, id, expires, cuser, routes, routec, authh,     \
	aarg, aref, forkh, notifyh, closeh, arg, fmt, ...)                                                             \
	_sipevent_subscribe_s((subp), (sock), (uri), (from_name), (from_uri), (event), (id), (expires), (cuser),       \
		(routes), (routec), (authh), (aarg), (aref), (forkh), (notifyh), (closeh), (arg), (fmt),               \
		BASE_ARGS(__VA_ARGS__))

// Sends a REFER inside the dialog (held) and follows its implicit
// subscription (package "refer"). fmt gives the Refer-To and any other
// header lines. Errors as for sipevent_subscribe.
int _sipevent_drefer_s(struct sipsub **subp, struct sipevent_sock *sock, struct sip_dialog *dlg, const char *cuser,
	sip_auth_h *authh, void *aarg, bool aref, sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg,
	const char *fmt, ...);
#define sipevent_drefer(subp, sock, dlg, cuser, authh, aarg, aref, notifyh, closeh, arg, fmt, ...)                     \
	_sipevent_drefer_s((subp), (sock), (dlg), (cuser), (authh), (aarg), (aref), (notifyh), (closeh), (arg), (fmt), \
		BASE_ARGS(__VA_ARGS__))

// The subscription the message belongs to: full (Call-ID and both tags) or
// half (Call-ID and local tag, dialog not yet established) match, with the
// event rule; a null event matches any. Null when none.
struct sipsub *sipsub_find(
	struct sipevent_sock *sock, const struct sip_msg *msg, const struct sipevent_event *evt, bool full);
// Restarts the timer as the refresh timer, wait ms from now (ending a wait
// for the final NOTIFY). Nothing for a terminated subscription.
void sipsub_reschedule(struct sipsub *sub, uint64_t wait);
// Ends the subscription: the close handler gets (err, msg, substate); a
// removal is sent when subscribed.
void sipsub_terminate(struct sipsub *sub, int err, const struct sip_msg *msg, const struct sipevent_substate *substate);
// Read-outs (0, false or null without a subscription).
bool sipsub_subscribed(const struct sipsub *sub);
bool sipsub_terminated(const struct sipsub *sub);
uint32_t sipsub_expires(const struct sipsub *sub);
// Milliseconds left on the refresh, retry or wait timer (0: none).
uint64_t sipsub_timer_left(const struct sipsub *sub);
struct sip_dialog *sipsub_dialog(const struct sipsub *sub);

// Notifier side.

// Accepts a SUBSCRIBE (evt required) or a REFER (package "refer", id the
// CSeq number) and sends the response scode/reason with Contact and
// Expires. The granted time is min(Expires or expires_dfl, expires_max).
// EINVAL for a missing argument, a 0 scode, expires_dfl or expires_max, or
// expires_dfl below expires_min; ENOMEM; the dialog's, formatter's or
// reply's error (nothing is kept then).
int _sipevent_accept_s(struct sipnot **notp, struct sipevent_sock *sock, const struct sip_msg *msg,
	struct sip_dialog *dlg, const struct sipevent_event *evt, uint16_t scode, const char *reason,
	uint32_t expires_min, uint32_t expires_dfl, uint32_t expires_max, const char *cuser, const char *ctype,
	sip_auth_h *authh, void *aarg, bool aref, sipnot_close_h *closeh, void *arg, const char *fmt, ...);
#define sipevent_accept(notp, sock, msg, dlg, evt, scode, reason, expires_min, expires_dfl, expires_max, cuser, ctype, \
	authh, aarg, aref, closeh, arg, fmt, ...)                                                                      \
	_sipevent_accept_s((notp), (sock), (msg), (dlg), (evt), (scode), (reason), (expires_min), (expires_dfl),       \
		(expires_max), (cuser), (ctype), (authh), (aarg), (aref), (closeh), (arg), (fmt),                      \
		BASE_ARGS(__VA_ARGS__))

// Sets the body (mb referenced; none clears, except that none with state
// terminated keeps the body) and the state. Active or pending: sends a
// NOTIFY and returns its result. Terminated: ends the subscription with the
// reason and retry_after (seconds, 0 none) in a final NOTIFY, without a
// close-handler call; 0. EINVAL without a notifier, for a terminated one
// or another state.
int sipevent_notify(struct sipnot *notif, struct mbuf *mb, int32_t state, int32_t reason, uint32_t retry_after);
// Sends a NOTIFY with the current state and body; while one is in progress
// it follows that one's response. Nothing while the granted time is 0.
int sipnot_notify(struct sipnot *notif);
// Answers a SUBSCRIBE or REFER statefully with Contact and "Expires" (the
// seconds left). EINVAL; the reply's error.
int sipnot_reply(struct sipnot *notif, const struct sip_msg *msg, uint16_t scode, const char *reason);
// Grants min(expires, expires_max) seconds from now.
void sipnot_refresh(struct sipnot *notif, uint32_t expires);
// Read-outs (0, false or -1 without a notifier).
bool sipnot_terminated(const struct sipnot *notif);
bool sipnot_subscribed(const struct sipnot *notif);
int32_t sipnot_state(const struct sipnot *notif);
uint32_t sipnot_expires(const struct sipnot *notif);
struct sip_dialog *sipnot_dialog(const struct sipnot *notif);
