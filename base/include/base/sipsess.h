// SIP INVITE sessions: the session socket that receives the requests and
// responses of every session on a stack, and one session per call with its
// dialog, offer/answer bookkeeping, reliable provisional responses, the 2xx
// retransmission until the ACK, re-INVITE/UPDATE/INFO, and its end through
// BYE (retried for a bounded window while it cannot leave).
//
// Bodies are opaque buffers passed to and from the owner's handlers.
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/pl.h>
#include <base/sip/auth.h>
#include <base/sip/ctrans.h>

struct sa;
struct mbuf;
struct sip;
struct sip_msg;
struct sip_dialog;
struct sip_route_binding;
struct sipsess;
struct sipsess_sock;
struct sipsess_request;

// Offer/answer state of a session.
enum sipsess_neg : int {
	SIPSESS_NEG_NONE = 0,
	SIPSESS_NEG_LOCAL_OFFER = 1,
	SIPSESS_NEG_REMOTE_OFFER = 2,
	SIPSESS_NEG_PREVIEW_ANSWER = 3,
	SIPSESS_NEG_DONE = 4,
};

// Reliable provisional responses (accept and progress).
enum sipsess_rel100 : int {
	SIPSESS_REL100_DISABLED = 0,
	SIPSESS_REL100_ENABLED = 1,
	SIPSESS_REL100_REQUIRED = 2,
};

// A new INVITE without To tag (the socket's connection handler).
typedef void(sipsess_conn_h)(const struct sip_msg *msg, void *arg);
// The offer of an outgoing INVITE for the local address it leaves from.
typedef int(sipsess_desc_h)(struct mbuf **descp, const struct sa *src, const struct sa *dst, void *arg);
// The peer's offer (or an offerless request): *descp gets the answer (or
// an offer).
typedef int(sipsess_offer_h)(struct mbuf **descp, const struct sip_msg *msg, void *arg);
typedef int(sipsess_answer_h)(const struct sip_msg *msg, void *arg);
typedef void(sipsess_progr_h)(const struct sip_msg *msg, void *arg);
typedef void(sipsess_estab_h)(const struct sip_msg *msg, void *arg);
// In-dialog INFO and REFER; the handler answers the request itself.
typedef void(sipsess_info_h)(struct sip *sip, const struct sip_msg *msg, void *arg);
typedef void(sipsess_refer_h)(struct sip *sip, const struct sip_msg *msg, void *arg);
typedef void(sipsess_close_h)(int err, const struct sip_msg *msg, void *arg);
// A 3xx response and the URI text of its first Contact.
typedef void(sipsess_redirect_h)(const struct sip_msg *msg, const char *uri, void *arg);
typedef void(sipsess_prack_h)(const struct sip_msg *msg, void *arg);
// Prints extra headers into every outgoing re-INVITE of the socket.
typedef int(sipsess_reinvite_hdr_h)(struct base_print_target *pt, const struct sip_dialog *dlg, void *arg);

// The path an outgoing session should use. size: the caller's record size
// (24); below 16 is refused; source (0..5) is read from size 20 on.
struct sipsess_route_req {
	uint32_t size;
	struct sip_route_binding *binding;
	uint32_t source;
};

// Socket.

// Listens for session requests and responses on the stack. htsize: the
// bucket count of the session and ACK tables (a power of two). connh null:
// new INVITEs are answered 486. EINVAL; ENOMEM.
[[nodiscard]] int sipsess_listen(
	struct sipsess_sock **sockp, struct sip *sip, uint32_t htsize, sipsess_conn_h *connh, void *arg);
void sipsess_set_reinvite_hdr_handler(struct sipsess_sock *sock, sipsess_reinvite_hdr_h *hdrh, void *arg);
// Smallest session interval (RFC 4028 Min-SE, seconds) the socket takes: an
// INVITE, re-INVITE or UPDATE whose Session-Expires names fewer seconds
// (but not 0) is answered 422 "Session Interval Too Small" with this Min-SE
// and goes no further. 0 (the default) takes any.
void sipsess_set_min_se(struct sipsess_sock *sock, uint32_t seconds);
// BYE retry window in ms (0: no retries); 0 also fires every scheduled
// retry at once. EINVAL without a socket.
[[nodiscard]] int sipsess_bye_wait(struct sipsess_sock *sock, uint32_t window);
// Every scheduled BYE retry fires now; a BYE not yet transmitted is sent
// again now.
void sipsess_bye_retry(struct sipsess_sock *sock);
// Drops pending re-INVITEs and unacknowledged responses of every live,
// established session.
void sipsess_abandon_reinvites(struct sipsess_sock *sock);
// Sessions in the table that are terminating or terminated.
uint32_t sipsess_sock_terminating(const struct sipsess_sock *sock);
// Releases every session still held by its owner (each one ends through
// its clean-up and BYE) and drops the responses awaiting ACK or PRACK and
// the queued requests of terminating sessions, which then send their BYE;
// the owners' pointers are then invalid.
void sipsess_close_all(struct sipsess_sock *sock);
// The session whose dialog fully matches the message, or null.
struct sipsess *sipsess_find(struct sipsess_sock *sock, const struct sip_msg *msg);

// Sessions.

[[nodiscard]] int sipsess_alloc(struct sipsess **sessp, struct sipsess_sock *sock, const char *cuser, const char *ctype,
	struct mbuf *desc, sip_auth_h *authh, void *aarg, bool aref, sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh, sipsess_estab_h *estabh, sipsess_info_h *infoh,
	sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg);

// Outgoing session: sends the INVITE. fmt (optional, size-checked
// arguments) gives extra headers ending in "\r\n". EINVAL; ENOMEM; the
// request engine's error.
[[nodiscard]] int _sipsess_connect_ex_s(struct sipsess **sessp, struct sipsess_sock *sock, const char *to_uri,
	const char *from_name, const char *from_uri, const char *cuser, const char *const *routes, uint32_t routec,
	const char *ctype, sip_auth_h *authh, void *aarg, bool aref, const char *callid, sipsess_desc_h *desch,
	sipsess_offer_h *offerh, sipsess_answer_h *answerh, sipsess_progr_h *progrh, sipsess_estab_h *estabh,
	sipsess_info_h *infoh, sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg,
	const struct sipsess_route_req *rreq, const char *fmt, ...);
#define sipsess_connect_ex(sessp, sock, to_uri, from_name, from_uri, cuser, routes, routec, ctype, authh, aarg, aref,  \
	callid, desch, offerh, answerh, progrh, estabh, infoh, referh, closeh, arg, rreq, fmt, ...)                    \
	_sipsess_connect_ex_s((sessp), (sock), (to_uri), (from_name), (from_uri), (cuser), (routes), (routec),         \
		(ctype), (authh), (aarg), (aref), (callid), (desch), (offerh), (answerh), (progrh), (estabh), (infoh), \
		(referh), (closeh), (arg), (rreq), (fmt), BASE_ARGS(__VA_ARGS__))

// Incoming session answered with scode 101..299.
[[nodiscard]] int _sipsess_accept_s(struct sipsess **sessp, struct sipsess_sock *sock, const struct sip_msg *msg,
	uint16_t scode, const char *reason, int rel100, const char *cuser, const char *ctype, struct mbuf *desc,
	sip_auth_h *authh, void *aarg, bool aref, sipsess_offer_h *offerh, sipsess_answer_h *answerh,
	sipsess_estab_h *estabh, sipsess_info_h *infoh, sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg,
	const char *fmt, ...);
#define sipsess_accept(sessp, sock, msg, scode, reason, rel100, cuser, ctype, desc, authh, aarg, aref, offerh,         \
	answerh, estabh, infoh, referh, closeh, arg, fmt, ...)                                                         \
	_sipsess_accept_s((sessp), (sock), (msg), (scode), (reason), (rel100), (cuser), (ctype), (desc), (authh),      \
		(aarg), (aref), (offerh), (answerh), (estabh), (infoh), (referh), (closeh), (arg), (fmt),              \
		BASE_ARGS(__VA_ARGS__))

[[nodiscard]] int _sipsess_progress_s(
	struct sipsess *sess, uint16_t scode, const char *reason, int rel100, struct mbuf *desc, const char *fmt, ...);
#define sipsess_progress(sess, scode, reason, rel100, desc, fmt, ...)                                                  \
	_sipsess_progress_s((sess), (scode), (reason), (rel100), (desc), (fmt), BASE_ARGS(__VA_ARGS__))
[[nodiscard]] int _sipsess_answer_s(
	struct sipsess *sess, uint16_t scode, const char *reason, struct mbuf *desc, const char *fmt, ...);
#define sipsess_answer(sess, scode, reason, desc, fmt, ...)                                                            \
	_sipsess_answer_s((sess), (scode), (reason), (desc), (fmt), BASE_ARGS(__VA_ARGS__))
[[nodiscard]] int _sipsess_reject_s(struct sipsess *sess, uint16_t scode, const char *reason, const char *fmt, ...);
#define sipsess_reject(sess, scode, reason, fmt, ...)                                                                  \
	_sipsess_reject_s((sess), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))

// Responses with the formatted extra headers (fmt with the size-checked
// argument list *ap; fmt may be null).
[[nodiscard]] int sipsess_reply_1xx(struct sipsess *sess, const struct sip_msg *msg, uint16_t scode, const char *reason,
	int rel100, struct mbuf *desc, const char *fmt, va_list *ap);
[[nodiscard]] int sipsess_reply_2xx(struct sipsess *sess, const struct sip_msg *msg, uint16_t scode, const char *reason,
	struct mbuf *desc, const char *fmt, va_list *ap);
// Releases the response record the ACK or PRACK acknowledges; ENOENT.
[[nodiscard]] int sipsess_reply_ack(struct sipsess *sess, const struct sip_msg *msg);
[[nodiscard]] int sipsess_reply_prack(struct sipsess *sess, const struct sip_msg *msg, bool *reliable);

// ACK for a 2xx, kept for 32 s to answer the 2xx's retransmissions.
[[nodiscard]] int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg, uint32_t cseq, struct sip_auth *auth,
	const char *ctype, struct mbuf *desc);
[[nodiscard]] int sipsess_ack_again(struct sipsess_sock *sock, const struct sip_msg *msg);
[[nodiscard]] int sipsess_prack(
	struct sipsess *sess, uint32_t cseq, uint32_t rel_seq, const struct pl *met, struct mbuf *desc);

[[nodiscard]] int sipsess_set_redirect_handler(struct sipsess *sess, sipsess_redirect_h *redirecth);
[[nodiscard]] int sipsess_set_prack_handler(struct sipsess *sess, sipsess_prack_h *prackh);

// Modification.
[[nodiscard]] int sipsess_modify(struct sipsess *sess, struct mbuf *desc);
// Sends a re-INVITE with the pending description. EINVAL for an ended
// session; EPROTO while a request is in flight.
[[nodiscard]] int sipsess_reinvite(struct sipsess *sess, bool reset_ls);
[[nodiscard]] int sipsess_update(struct sipsess *sess);
[[nodiscard]] int sipsess_info(
	struct sipsess *sess, const char *ctype, struct mbuf *body, sip_resp_h *resph, void *arg);
[[nodiscard]] int sipsess_request_alloc(struct sipsess_request **reqp, struct sipsess *sess, const char *ctype,
	struct mbuf *body, sip_resp_h *resph, void *arg);

// Termination.
void sipsess_terminate(struct sipsess *sess, int err, const struct sip_msg *msg);
[[nodiscard]] int sipsess_abort(struct sipsess *sess);
[[nodiscard]] int _sipsess_set_close_headers_s(struct sipsess *sess, const char *fmt, ...);
#define sipsess_set_close_headers(sess, fmt, ...) _sipsess_set_close_headers_s((sess), (fmt), BASE_ARGS(__VA_ARGS__))
[[nodiscard]] int sipsess_bye(struct sipsess *sess, bool reset);
bool sipsess_bye_keeps(const struct sipsess *sess);
bool sipsess_bye_keep_refused(struct sipsess *sess);
void sipsess_bye_retry_handler(void *arg);
bool sipsess_flow_retired(const struct sipsess *sess);
bool sipsess_refresh_allowed(const struct sipsess *sess);

// Read-outs (null, 0 or false without a session).
struct sip_dialog *sipsess_dialog(const struct sipsess *sess);
const struct sip_msg *sipsess_msg(const struct sipsess *sess);
[[nodiscard]] int sipsess_sdp_neg_state(const struct sipsess *sess);
bool sipsess_awaiting_prack(const struct sipsess *sess);
// True while a live session's modification is not through yet: deferred,
// or waiting for its retry after a 491 or a 500 with Retry-After.
bool sipsess_modify_outstanding(const struct sipsess *sess);
