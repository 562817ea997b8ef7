// User agents (one per SIP line) and the process-wide user-agent group that
// owns the SIP stack, its transports and listeners, and every agent.
//
// An agent owns its account, its registrations (one per registrar, see
// <uacore/reg.h>), its calls, its SIP extensions (at most 8 option tags),
// its contact user and its custom headers. The group keeps the agents in
// creation order; ua_alloc() links a new agent in, ua_destroy() unlinks it.
// Incoming requests find their agent with uag_find_msg().
//
// Out-of-dialog requests to a registering line are taken only from its
// registrar or outbound-proxy flow, or when the Request-URI carries the
// line's contact user (ua_req_trusted); others are answered 403. Client
// digest credentials go only to the account's own realm or a realm its
// registrar challenged with (ua_auth).
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/pl.h>
#include <base/sipevent.h>

struct account;
struct call;
struct config;
struct list;
struct sa;
struct sip;
struct sip_msg;
struct sip_route_binding;
struct sipevent_sock;
struct sipsess_sock;
struct tls;
struct ua;

enum { UA_EXTENSIONS_MAX = 8 };

// The group.

// Creates the group: the stack on the network's DNS client, transports on
// every local address (the configuration's "sip_transports" mask, else
// UDP/TCP/TLS as the flags say plus WS and WSS), the request listener,
// the session socket and the event socket. EINVAL without a network
// object; the stack's or a listener's error; the first transport error
// when no local address could be handled. Everything made is released on
// failure.
[[nodiscard]] int ua_init(const char *software, bool udp, bool tcp, bool tls);
// Releases the stack, listeners, sockets, TLS contexts and every agent.
void ua_close(void);
// Destroys every agent. When some are still referenced elsewhere the group
// goes into delayed close (the last agent closes the stack); otherwise the
// sessions are closed (forced) and the stack closes.
void ua_stop_all(bool forced);
// Rebuilds the transports after a network change, optionally re-registers
// every agent and moves (or ends) calls whose local address changed. 0, the
// transport error when no address could be handled, the joined
// registration errors or a call move's error.
[[nodiscard]] int uag_reset_transp(bool reg, bool reinvite);
// The agent that should take the request, or null.
struct ua *uag_find_msg(const struct sip_msg *msg);
// Whether a request URI names one of our agents' schemes ("sip" or "sips",
// any case); another scheme is answered 416.
bool uag_uri_scheme_supported(const struct uri *uri);
// The call with the Call-ID among all agents; null for null or "".
struct call *uag_call_find(const char *callid);
uint32_t uag_call_count(void);
// Agents in creation order (elements hold struct ua).
struct list *uag_list(void);
struct config *uag_cfg(void);
struct sip *uag_sip(void);
struct sipsess_sock *uag_sipsess_sock(void);
struct sipevent_sock *uag_sipevent_sock(void);
struct tls *uag_tls(void);
bool uag_delayed_close(void);
// Settings nothing sets: null, false, null.
const char *uag_eprm(void);
bool uag_nodial(void);
sipevent_subscribe_h *uag_subh(void);

// Agents.

// Creates an agent from an account line and links it into the group
// (event 7). EINVAL for a null line; ENOMEM; ENOSYS for an "outbound" SIP
// NAT mode without an instance identifier; the account's or certificate's
// error. uap may be null (the group keeps the agent).
[[nodiscard]] int ua_alloc(struct ua **uap, const char *line);
// Clears the extensions, releases every registration and applies the
// account again. EINVAL for null.
[[nodiscard]] int ua_update_account(struct ua *ua);
// Unlinks the agent (event 8), releases its calls and drops one reference;
// the references left (0 for null).
uint32_t ua_destroy(struct ua *ua);

// Starts registration at every registrar (event 0 first; events 2 on the
// first failure, whose error is returned). 0 for an account with interval
// 0. EINVAL for null.
[[nodiscard]] int ua_register(struct ua *ua);
// Fallback registration (expires 0 repeated at the fallback interval) when
// the account has a fallback interval, else 0.
[[nodiscard]] int ua_fallback(struct ua *ua);
// Event 3 and every registration stopped without un-REGISTER.
void ua_stop_register(struct ua *ua);
// Event 3 and every registration un-REGISTERed.
void ua_unregister(struct ua *ua);
// Event 3 and every registration withdrawn ahead of the line's removal.
void ua_withdraw_for_removal(struct ua *ua);
bool ua_registration_withdrawal_pending(const struct ua *ua);
// True while any registration's un-REGISTER is still wanted or on its way.
bool ua_unregister_pending(const struct ua *ua);
void ua_abandon_registration_withdrawal(struct ua *ua);
// Whether the registrations of `holder` were last told by their registrar
// that it still holds a binding of `ua`: 1 one is listed, 0 none is, -1
// unknown (a registration of `ua` without a listed Contact, or a listing of
// `holder` that cannot tell).
int ua_lists_binding_of(const struct ua *holder, const struct ua *ua);
// True when any registration is registered and valid.
bool ua_isregistered(const struct ua *ua);
// The first registration whose last attempt failed on the server's TLS
// certificate: true, with that certificate's SHA-256 digest (32 bytes)
// copied to sha256 unless it is null. False for null or none.
bool ua_refused_certificate(const struct ua *ua, uint8_t *sha256);
// Lifts the holds that a refused server certificate put on the agent's own
// requests to the hosts its certificate pin applies to (its registrar and
// outbound proxies), so that a changed pin is tried at once. The number of
// routes lifted (0 for null).
uint32_t ua_clear_security_holds(const struct ua *ua);
// Every registration recovers its route now. 0 when one accepted; EINVAL;
// ENOENT without registrations; else the first error.
[[nodiscard]] int ua_refresh_registration_routes(struct ua *ua);
// Copies the route record (struct reg_route_info, <uacore/reg.h>) of the
// first registered registration, else of the first that reported, into
// info, whose first 32-bit word holds its size: min(size, 408) bytes, the
// first word reading 408. EINVAL for null or a size of 312 or less; ENOENT
// without registrations.
[[nodiscard]] int ua_registration_route_get_info(const struct ua *ua, void *info);
// The usable route binding of the first registration for that outbound
// proxy (null or "" for none), else null.
struct sip_route_binding *ua_originating_route_binding(const struct ua *ua, const char *outbound);
// Copies up to max Service-Route entries (owned by the registration) of the
// first registration that has any; 0 for missing arguments or none.
uint32_t ua_originating_service_routes(const struct ua *ua, const char *outbound, const char **routes, uint32_t max);

// Accessors (null, 0 or false for null).
struct account *ua_account(const struct ua *ua);
struct list *ua_calls(const struct ua *ua);
const char *ua_cuser(const struct ua *ua);
const char *ua_local_cuser(const struct ua *ua);
const char *ua_outbound(const struct ua *ua);
bool ua_catchall(const struct ua *ua);
void ua_set_inbound_preferred(struct ua *ua, bool preferred);
bool ua_inbound_preferred(const struct ua *ua);
// Marks a user agent that a line change is replacing (true) or keeps after
// all (false). For messages both could send, the certificate pin of the
// user agent not superseded is the one a TLS connection is checked against.
void ua_set_superseded(struct ua *ua, bool superseded);
const char *ua_pub_gruu(const struct ua *ua);
// Replaces the public GRUU with a copy (null or empty clears). EINVAL;
// ENOMEM.
[[nodiscard]] int ua_pub_gruu_set(struct ua *ua, const struct pl *pl);
// The registrations (elements hold struct reg) and the custom headers
// (struct custom_hdr, <uacore/contact.h>).
struct list *ua_regl(const struct ua *ua);
const struct list *ua_custom_hdrs(const struct ua *ua);

// Appends an option tag (a view into constant text); the ninth is logged
// and ignored.
void ua_add_extension(struct ua *ua, const char *ext);
// True when the tag is among the extensions (any letter case).
bool ua_has_extension(const struct ua *ua, const struct pl *tag);
// EINVAL for a missing argument; ENOMEM.
[[nodiscard]] int ua_add_custom_hdr(struct ua *ua, const struct pl *name, const struct pl *value);
// Removes every header whose name equals the text exactly. EINVAL.
[[nodiscard]] int ua_rm_custom_hdr(struct ua *ua, const struct pl *name);

// Printers (arg: const struct ua *; usable with %H).
// "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE[,PRACK][,REFER]".
[[nodiscard]] int ua_print_allowed(struct base_print_target *pt, const void *ua);
// "Supported:[ ext[,ext...]]\r\n".
[[nodiscard]] int ua_print_supported(struct base_print_target *pt, const void *ua);
// "Require: 100rel\r\n" when the account requires it, else nothing.
[[nodiscard]] int ua_print_require(struct base_print_target *pt, const void *ua);
// "user@host" of the account URI.
[[nodiscard]] int ua_printf(struct base_print_target *pt, const void *ua);

// True when an out-of-dialog request may reach the agent: the agent does
// not register, or the request came from one of its registrars or its
// outbound-proxy flow, or its Request-URI user is the agent's contact user.
bool ua_req_trusted(const struct ua *ua, const struct sip_msg *msg);
// Client credentials handler (sip_auth_h; arg: the agent) for requests
// other than REGISTER: the account's credentials for the account URI's
// host as realm or a realm its registrar challenged with; EAUTH otherwise,
// so the password's digest never goes to an unknown party.
[[nodiscard]] int ua_auth(char **username, char **password, const char *realm, void *arg);
