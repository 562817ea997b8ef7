// SIP registration client: keeps one Contact registered at one registrar.
//
// REGISTER goes through the request engine inside the client's own dialog;
// digest challenges are answered from the authentication handler, the
// binding is refreshed before the granted interval runs out, failures are
// retried with a randomised back-off, an outbound keepalive starts when the
// registrar requires it, and releasing a registered client sends an
// un-REGISTER first (the client keeps itself alive until it is answered).
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stdint.h>

#include <base/fmt.h>
#include <base/sip/auth.h>
#include <base/sip/ctrans.h>

struct sa;
struct sip;
struct sip_msg;
struct sip_route_binding;
struct sipreg;

// Asked with a 401/407 response while the client is not registered; true
// gives the request up (the response handler then sees ECANCELED).
typedef bool(sipreg_challenge_h)(const struct sip_msg *msg, void *arg);

// A new client; nothing is sent. routes (routec entries) become the
// dialog's route set; regid above 0 enables SIP outbound; authh answers
// challenges (aref: the authentication state holds a reference to aarg);
// params (without a leading ';') are appended to the Contact; fmt (may be
// null) with its size-checked arguments gives extra header lines for every
// REGISTER. EINVAL when regp, sip, reg_uri, to_uri, from_uri or cuser is
// missing; ENOMEM; the dialog's or the formatter's error.
[[nodiscard]] int _sipreg_alloc_s(struct sipreg **regp, struct sip *sip, const char *reg_uri, const char *to_uri,
	const char *from_name, const char *from_uri, uint32_t expires, const char *cuser, const char *const *routes,
	uint32_t routec, int regid, sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph, void *arg,
	const char *params, const char *fmt, ...);
#define sipreg_alloc(regp, sip, reg_uri, to_uri, from_name, from_uri, expires, cuser, routes, routec, regid, authh,    \
	aarg, aref, resph, arg, params, fmt, ...)                                                                      \
	_sipreg_alloc_s((regp), (sip), (reg_uri), (to_uri), (from_name), (from_uri), (expires), (cuser), (routes),     \
		(routec), (regid), (authh), (aarg), (aref), (resph), (arg), (params), (fmt), BASE_ARGS(__VA_ARGS__))

// Sends a REGISTER now. EINVAL; EBUSY while maintenance is paused; the
// request engine's error.
[[nodiscard]] int sipreg_send(struct sipreg *reg);
// Switches to expires 0 and sends the un-REGISTER at once (see
// sipreg_request_pending for whether it left).
void sipreg_unregister(struct sipreg *reg);

// Refresh point, percent of the granted interval. EINVAL unless 5..95.
[[nodiscard]] int sipreg_set_rwait(struct sipreg *reg, uint32_t percent);
// Period of REGISTERs while expires is 0 (0: none). EINVAL.
[[nodiscard]] int sipreg_set_fbregint(struct sipreg *reg, uint32_t seconds);
[[nodiscard]] int sipreg_set_challenge_handler(struct sipreg *reg, sipreg_challenge_h *ch, void *arg);
// Local port for connection transports (0: any).
void sipreg_set_srcport(struct sipreg *reg, uint16_t port);

// A REGISTER that left over a connection before the transports were
// reset (sip_transp_flush) is no longer pending for the three calls below:
// it is given up quietly, as its answer cannot come back.

// Stops the timer and sends a REGISTER now. EINVAL; ECANCELED when
// terminated; EBUSY while paused; EALREADY while a request is pending; a
// send error, handled as a failed timed send (retry scheduled, response
// handler told with no message).
[[nodiscard]] int sipreg_retry_now(struct sipreg *reg);
// Suspends refreshes, keeping the time left. EINVAL; ECANCELED; EALREADY
// while a request is pending; 0 when already paused.
[[nodiscard]] int sipreg_maintenance_pause(struct sipreg *reg);
// Restores the timer, or sends at once when the refresh is overdue or was
// not scheduled. EINVAL; ECANCELED; EALREADY; the send error (retry
// scheduled and response handler told, as for a failed timed send).
[[nodiscard]] int sipreg_maintenance_resume(struct sipreg *reg);
// Forgets the binding for good: later 2xx keep refreshing but never mark
// the client registered again.
void sipreg_forget_binding(struct sipreg *reg);
// Gives the registration up without an un-REGISTER. EINVAL; EBUSY while a
// request is pending.
[[nodiscard]] int sipreg_abandon(struct sipreg *reg);
// One more failure (a replacement client starts in back-off).
void sipreg_incfailc(struct sipreg *reg);

// Read-outs (null, 0 or false without a client).
bool sipreg_request_pending(const struct sipreg *reg);
uint64_t sipreg_request_generation(const struct sipreg *reg);
bool sipreg_retry_scheduled(const struct sipreg *reg);
uint64_t sipreg_retry_in_ms(const struct sipreg *reg);
bool sipreg_registered(const struct sipreg *reg);
bool sipreg_failed(const struct sipreg *reg);
uint32_t sipreg_proxy_expires(const struct sipreg *reg);
const struct sa *sipreg_laddr(const struct sipreg *reg);
// Null when not bound.
const struct sa *sipreg_bound_laddr(const struct sipreg *reg);
uint32_t sipreg_contact_listings(const struct sipreg *reg);
struct sip_route_binding *sipreg_route_binding(const struct sipreg *reg);

// Delays (ms) with a given random value r: the back-off after failure
// number n (n >= 1) and the retry after a route hold of hold_ms.
uint64_t sipreg_backoff_ms(uint32_t n, uint16_t r);
uint64_t sipreg_hold_delay_ms(uint64_t hold_ms, uint16_t r);
