// SIP requests: building an in-dialog request, choosing its route (the
// dialog's route binding, a target list saved before a challenge, or a
// fresh NAPTR/SRV/A/AAAA walk), trying the candidates through client
// transactions with failover, keeping route health and the dialog's route
// binding up to date, and ending with exactly one response-handler call.
//
// Every step is reported as a route event carrying the request id.
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/sip/ctrans.h>
#include <base/sip/transp.h>

struct sa;
struct mbuf;
struct sip;
struct sip_msg;
struct sip_auth;
struct sip_dialog;
struct sip_request;

// Called just before the request leaves, with the transport, the local
// address (the handler may change it, e.g. its port), the destination and a
// buffer for extra header lines (a Contact). It may return a new buffer with
// the rest of the message (content headers and body) in *contp, which the
// request then releases. An error aborts this send.
typedef int(sip_send_h)(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg);

// For a send handler that keeps what went out (an ACK kept for retransmitted
// 2xx): a copy of the request being sent by the stack's request with this
// send handler and argument, as it leaves: request line, the Via line for the
// transport and source, then the rest. ENOENT when the stack has no such
// request; EINVAL for a missing argument; ENOMEM.
[[nodiscard]] int sip_request_sent_copy(const struct sip *sip, sip_send_h *sendh, const void *arg, enum sip_transp tp,
	const struct sa *src, struct mbuf **mbp);

// Loop detector of a request owner.
struct sip_loopstate {
	uint32_t count;
	uint32_t last_scode;
};

// Sends a request inside a dialog: "Max-Forwards: 70", the authorization
// headers of auth (may be null), the dialog's Route/To/From/Call-ID/CSeq
// lines, "User-Agent" with the stack's software text, then fmt with its
// arguments (which must end the headers and carry the body).
//
// Stateful requests run a client transaction; *reqp (optional) holds the
// request until it ends, when it is cleared just before resph runs. Releasing
// a pending request through its handle cancels it quietly (no handler call).
// Stateless requests go out once and release themselves.
//
// EINVAL without sip, method, dialog or format; ECONNABORTED once the stack
// was closed by force (sip_close); ENOSYS for a next hop that
// is not sip/sips; EPROTONOSUPPORT when no transport fits; EAGAIN/EBUSY for
// a numeric target held by route health; ENOMEM; a write, query-start or
// send error. Failures after the first DNS query come through resph.
[[nodiscard]] int _sip_drequestf_s(struct sip_request **reqp, struct sip *sip, bool stateful, const char *met,
	struct sip_dialog *dlg, uint32_t cseq, struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph, void *arg,
	const char *fmt, ...);
#define sip_drequestf(reqp, sip, stateful, met, dlg, cseq, auth, sendh, resph, arg, fmt, ...)                          \
	_sip_drequestf_s((reqp), (sip), (stateful), (met), (dlg), (cseq), (auth), (sendh), (resph), (arg), (fmt),      \
		BASE_ARGS(__VA_ARGS__))

// Completes a route event from the request with its request id: route
// source, policy id, SRV flag, priority and weight; target, port and address
// text when empty; the binding's connection id (when none) and role.
// 1 when the request was found, else 0.
[[nodiscard]] int sip_request_route_context(struct sip *sip, uint64_t reqid, struct sip_route_event *ev);
// Marks the request with that id transmitted.
void sip_request_note_transmitted(struct sip *sip, uint64_t reqid);
// True when the request left through a transport or was handed to a
// websocket; false for null.
bool sip_request_transmitted(const struct sip_request *req);
// Asks for cancellation: a CANCEL once a provisional response arrived,
// otherwise the request ends before anything more is sent. 0 for null or a
// repeated call; else the CANCEL's result.
[[nodiscard]] int sip_request_cancel(struct sip_request *req);
// Whether the request's client transaction lost its flow.
bool sip_request_flow_retired(const struct sip_request *req);
// Ends every pending request with ECONNABORTED.
void sip_request_close(struct sip *sip);
// Request id (0 for null).
uint64_t sip_request_id(const struct sip_request *req);

// True when the owner must stop retrying after this final status.
bool sip_request_loops(struct sip_loopstate *ls, uint32_t scode);
void sip_loopstate_reset(struct sip_loopstate *ls);

// The next request created may break through route-health holds.
void sip_set_urgent_next_request(struct sip *sip, bool urgent);

// Valid inside a response handler: true when the request ends with an error
// before anything left the device.
bool sip_resp_never_sent(const struct sip *sip);
// Valid inside a response handler: true when the request ends with an error
// after a TLS connection refused the server's certificate; then copies that
// certificate's SHA-256 digest (32 bytes) to sha256 unless it is null.
bool sip_resp_refused_certificate(const struct sip *sip, uint8_t *sha256);
// The hold (ms) that refused the request; read once (then 0).
uint64_t sip_route_hold_refusal_ms(struct sip *sip);
