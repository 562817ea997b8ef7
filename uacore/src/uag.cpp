// The user-agent group: the SIP stack, its transports on every local
// address, the listeners of incoming requests and the list of agents.
#include "ua_int.h"

#include <base/afam.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipevent.h>
#include <base/sipsess.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/uri.h>

#include <uacore/account.h>
#include <uacore/bevent.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/uacore.h>
#include <uacore/uag_bind.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// The call layer's handlers of incoming requests and calls.
const struct ua_call_hooks *call_hooks = &ua_call_hooks;

// State of the one group, g. The stack, listener and two sockets are made by ua_init in the order
// sip, lsnr, sock, evsock and released by release_all in reverse. An unforced close moves the
// stack from sip to closed, so sip is null from then on although the old stack may still be
// finishing its transactions.
struct uag {
	struct config *cfg = nullptr;
	struct list ual = LIST_INIT;
	struct sip *sip = nullptr;
	struct sip_listener *lsnr = nullptr;
	struct sipsess_sock *sock = nullptr;
	struct sipevent_sock *evsock = nullptr;
	// Bit mask indexed by the sip_transp value, set once in ua_init and read through
	// transp_enabled.
	uint32_t transports = 0;
	bool delayed_close = false;
	// Both TLS contexts are made when the first transport needs them and kept over
	// uag_reset_transp, so rebuilt transports use the same ones.
	struct tls *tls = nullptr;
	struct tls *wss_tls = nullptr;
	// A stack closed without force: alive until its exit handler ran, then
	// dropped from a timer.
	struct sip *closed = nullptr;
	// Set by exit_handler alone. drop_closed releases nothing until it is true.
	bool closed_exited = false;
	struct tmr drop_tmr = {};
	// The first local port the last transport build could not open, also
	// when other local addresses got their transports.
	struct uag_bind_failure bind_failure = {};
};

struct uag g;

bool transp_enabled(enum sip_transp tp)
{
	return u32mask_enabled(g.transports, static_cast<uint8_t>(tp));
}

// False without a configuration. add_transp_h passes the negated answer to sip_transp_add_sock for
// TCP and TLS.
bool reg_filtered(enum sip_transp tp)
{
	return g.cfg && u32mask_enabled(g.cfg->sip.reg_filt, static_cast<uint8_t>(tp));
}

// Result of one walk over the local addresses. Callers fail only when err is set and handled is
// not: if one address is refused and another gets its transports, the build counts as good, while
// bind still names the refused port.
struct transp_ctx {
	int err = 0;
	bool handled = false;
	struct uag_bind_failure bind = {};
};

// Keeps the first error of the walk; later ones do not replace it.
void record(struct transp_ctx *ctx, int err)
{
	if (!ctx->err)
		ctx->err = err;
}

// A transport that could not take its local port: taken by another socket,
// or not ours to take.
void record_bind(struct transp_ctx *ctx, enum sip_transp tp, const struct sa *laddr, int err)
{
	record(ctx, err);
	// Every error reaches ctx->err, but only the first refusal of a port is kept in bind. Other
	// errors say nothing about the port and would mislead a reader of uag_last_bind_failure.
	if (ctx->bind.err || (err != RV_EADDRINUSE && err != RV_EACCES))
		return;
	ctx->bind.err = err;
	ctx->bind.tp = tp;
	sa_cpy(&ctx->bind.laddr, laddr);
	log_warning("ua: %s port %J cannot be opened (%m)\n", sip_transp_name(tp), laddr, err);
}

int sip_tls_context(void)
{
	// Called for each local address, but the context is built only once and then shared.
	if (g.tls)
		return 0;
	const struct config_sip *cs = &g.cfg->sip;
	if (cs->cert[0])
		log_info("SIP Certificate: %s\n", cs->cert);
	int err = tls_alloc(&g.tls, TLS_METHOD_TLS, cs->cert[0] ? cs->cert : nullptr, nullptr);
	if (err) {
		log_warning("ua: tls_alloc() failed: %m\n", err);
		return err;
	}
	if (cs->cafile[0])
		log_info("ua: adding SIP CA file: %s\n", cs->cafile);
	if (cs->capath[0])
		log_info("ua: adding SIP CA path: %s\n", cs->capath);
	// A failure to load the CA file or path is logged and does not stop the setup; only tls_alloc
	// decides the result.
	if (cs->cafile[0] || cs->capath[0]) {
		err = tls_add_cafile_path(
			g.tls, cs->cafile[0] ? cs->cafile : nullptr, cs->capath[0] ? cs->capath : nullptr);
		if (err)
			log_warning("ua: tls_add_ca() failed: %m\n", err);
	}
	if (!cs->verify_server)
		tls_disable_verify_server(g.tls);
	if (cs->verify_client)
		tls_enable_verify_client(g.tls, true);
	(void)tls_set_resumption(g.tls, static_cast<int>(cs->tls_resume));
	return 0;
}

// An unset host matches nothing; otherwise letter case is ignored, as host names require.
bool host_is(const struct pl *h, const char *host)
{
	return pl_isset(h) && !pl_strcasecmp(h, host);
}

// A line's pin holds for its registrar host (ix 0) and its two outbound
// proxies (ix 1 and 2): false when the line has no such host.
bool pin_host(const struct account *acc, unsigned ix, struct pl *host)
{
	if (ix == 0) {
		const struct uri *luri = account_luri(acc);
		if (!luri || !pl_isset(&luri->host))
			return false;
		*host = luri->host;
		return true;
	}
	// Index 1 asks for outbound proxy 0 and index 2 for proxy 1. The resulting host is a view into
	// the account's text, so it must not be kept longer than the account.
	const char *ob = account_outbound(acc, ix - 1);
	if (!ob || !*ob)
		return false;
	struct pl pl;
	pl_set_str(&pl, ob);
	struct uri uri;
	if (uri_decode(&uri, &pl) || !pl_isset(&uri.host))
		return false;
	*host = uri.host;
	return true;
}

// Tries the three slots of pin_host; an empty slot is skipped, not taken as the end.
bool serves_host(const struct account *acc, const char *host)
{
	struct pl h;
	for (unsigned ix = 0; ix < 3; ++ix)
		if (pin_host(acc, ix, &h) && host_is(&h, host))
			return true;
	return false;
}

// Whether a message of this sender identity or route policy comes from the
// line: requests of the request engine carry the policy of the line's
// address of record, other messages their From URI.
bool sends_as(const struct account *acc, uint64_t sender, uint64_t policy)
{
	// A policy id, when given, decides alone and the sender is ignored. A line without an address
	// of record then never matches.
	if (policy) {
		const char *aor = account_aor(acc);
		struct pl auri;
		pl_set_str(&auri, aor ? aor : "");
		return aor && sip_route_policy_id(&auri) == policy;
	}
	// The identity is computed from the line's own URI the same way as for the message, so equal
	// numbers mean the same sender. A URI that yields no identity matches nothing.
	uint64_t id = 0;
	const struct uri *luri = account_luri(acc);
	return luri && !sip_sender_identity(&id, luri) && id == sender;
}

// The one certificate the lines sending as sender to host all pin, or null
// when one of them pins none or they differ (the trust store then). A user
// agent a line change is replacing counts only when no other line sends so.
const uint8_t *shared_pin(const char *host, uint64_t sender, uint64_t policy, bool opening)
{
	// The first pass looks at lines in force, the second at superseded ones, and the second runs
	// only if the first met no matching line. With a live line pinning P and its superseded
	// predecessor pinning Q, the result is P. Two live lines pinning P and Q give null, and so
	// does one pinning P beside one without a pin.
	const uint8_t *shared = nullptr;
	bool unpinned = false;
	for (const bool superseded : {false, true}) {
		if (shared || unpinned)
			break;
		for (struct le *le = list_head(&g.ual); le; le = le->next) {
			const auto *ua = static_cast<const struct ua *>(le->data);
			if (ua->superseded != superseded || !serves_host(ua->acc, host) ||
				!sends_as(ua->acc, sender, policy))
				continue;
			const uint8_t *pin = account_tls_fingerprint(ua->acc);
			if (!pin)
				unpinned = true;
			else if (!shared)
				shared = pin;
			else if (std::memcmp(shared, pin, 32) != 0)
				unpinned = true;
		}
	}
	// Warns only if some line did have a pin that is now not applied; lines that all lack one are
	// the normal case. The opening flag affects logging, never the result.
	if (shared && unpinned && opening)
		log_warning("uag: lines sending as one identity to %s differ in their pinned certificate; "
			    "the connection takes the trust store\n",
			host);
	return unpinned ? nullptr : shared;
}

// The pins a TLS message to host is checked against: those of the lines
// that send it. Without sender and policy (a secure websocket), those of
// every line serving host.
size_t tls_pins(const char *host, const struct sa *, uint64_t sender, uint64_t policy, bool opening,
	uint8_t (*pins)[32], size_t max, void *)
{
	// The test of max protects the write to pins[0]. When the sender is known the answer is one
	// pin or none, never a union, so another line's certificate is not accepted for this one.
	if (host && (sender || policy) && max) {
		const uint8_t *pin = shared_pin(host, sender, policy, opening);
		if (!pin)
			return 0;
		std::memcpy(pins[0], pin, 32);
		if (opening)
			log_info("uag: TLS connection to %s takes only its pinned certificate (1 fingerprint)\n", host);
		return 1;
	}
	// With no sender to go by, the pins are collected from all lines serving the host. Here a line
	// without a pin is skipped and the others still count, whereas in shared_pin it cancels them.
	size_t n = 0;
	for (struct le *le = list_head(&g.ual); le && host; le = le->next) {
		const auto *ua = static_cast<const struct ua *>(le->data);
		const uint8_t *pin = account_tls_fingerprint(ua->acc);
		if (!pin || !serves_host(ua->acc, host))
			continue;
		// Lines that pin the same certificate take one slot, so duplicates cannot use up max.
		bool dup = false;
		for (size_t i = 0; i < n && !dup; ++i)
			dup = std::memcmp(pins[i], pin, 32) == 0;
		if (dup)
			continue;
		// Checked after the duplicate test, so a full array is reported only when a new
		// fingerprint really has no room.
		if (n == max) {
			log_warning(
				"uag: more than %zu pinned certificates for %s; the rest are left out\n", max, host);
			break;
		}
		std::memcpy(pins[n++], pin, 32);
	}
	if (n && opening)
		log_info("uag: TLS connection to %s takes only its pinned certificate (%zu fingerprint%s)\n", host, n,
			n == 1 ? "" : "s");
	return n;
}

// Gives each line's certificate to the stack as client certificate and to the shared TLS context
// as server certificate for the line's host. It needs g.sip and g.tls, so it runs after the TLS
// transport was added. The first failure ends the walk, and lines without a certificate are passed
// over.
int agent_certificates(void)
{
	for (struct le *le = list_head(&g.ual); le; le = le->next) {
		const auto *ua = static_cast<const struct ua *>(le->data);
		const char *cert = account_cert(ua->acc);
		if (!cert || !cert[0])
			continue;
		const struct uri *luri = account_luri(ua->acc);
		int err = sip_transp_add_ccert(g.sip, luri, cert, ua);
		if (err) {
			log_warning("uag: SIP/TLS add client certificate %s failed: %m\n", cert, err);
			return err;
		}
		// The host in the URI is a pointer and length without a terminator, while tls_add_certf
		// wants a C string.
		char host[256];
		(void)pl_strcpy(&luri->host, host, sizeof(host));
		err = tls_add_certf(g.tls, cert, host, ua);
		if (err) {
			log_warning("uag: SIP/TLS add server certificate %s failed: %m\n", cert, err);
			return err;
		}
	}
	return 0;
}

// Transports on one local address; false keeps the walk going.
bool add_transp_h(const char *ifname, const struct sa *sa, void *arg)
{
	(void)ifname;
	auto *ctx = static_cast<struct transp_ctx *>(arg);
	const struct config_sip *cs = &g.cfg->sip;

	if (!sa || !sa_isset(sa, SA_ADDR)) {
		record(ctx, RV_EINVAL);
		return false;
	}
	log_debug("uag: add local address %j\n", sa);

	struct sa laddr;
	// Without a configured local address, port 0 lets the system choose a free port on each
	// address.
	if (!cs->local[0]) {
		sa_cpy(&laddr, sa);
		sa_set_port(&laddr, 0);
	} else {
		// Tries the text as address with port first, then as a bare address with port 0. Only if
		// both fail is the setting rejected.
		if (sa_decode(&laddr, cs->local, strlen(cs->local)) && sa_set_str(&laddr, cs->local, 0)) {
			log_warning("ua: decode failed: '%s'\n", cs->local);
			record(ctx, RV_EINVAL);
			return false;
		}
		// A wildcard address keeps its configured port but takes the address of the current
		// interface, so the transport has a concrete address.
		if (!sa_isset(&laddr, SA_ADDR)) {
			const uint16_t port = sa_port(&laddr);
			sa_cpy(&laddr, sa);
			sa_set_port(&laddr, port);
		}
		// An address other than the configured one is skipped on purpose. It is marked handled, so
		// skipping is not mistaken for a failure.
		if (!sa_cmp(&laddr, sa, SA_ADDR)) {
			ctx->handled = true;
			return false;
		}
	}

	int err = 0;
	// Remembers which transport was tried last, so that the shared error branch names the right
	// one: if UDP opens and TCP fails, tp is TCP.
	enum sip_transp tp = SIP_TRANSP_UDP;
	if (transp_enabled(SIP_TRANSP_UDP))
		err = sip_transp_add(g.sip, SIP_TRANSP_UDP, &laddr);
	if (!err && transp_enabled(SIP_TRANSP_TCP)) {
		tp = SIP_TRANSP_TCP;
		err = sip_transp_add_sock(g.sip, SIP_TRANSP_TCP, !reg_filtered(SIP_TRANSP_TCP), &laddr);
	}
	if (err) {
		log_warning("ua: SIP Transport failed: %m\n", err);
		record_bind(ctx, tp, &laddr, err);
		return false;
	}

	struct sa addr = laddr;
	if (transp_enabled(SIP_TRANSP_TLS)) {
		err = sip_tls_context();
		if (err) {
			record(ctx, err);
			return false;
		}
		// TLS takes the port after the plain one, so 5060 gives 5061. Port 0 stays 0, as it means
		// any free port. The websocket transports below are given this same addr, with the raised
		// port when TLS is enabled.
		if (sa_port(&laddr))
			sa_set_port(&addr, static_cast<uint16_t>(sa_port(&laddr) + 1));
		err = sip_transp_add_sock(g.sip, SIP_TRANSP_TLS, !reg_filtered(SIP_TRANSP_TLS), &addr, g.tls);
		if (err) {
			log_warning("ua: SIP/TLS transport failed: %m\n", err);
			record_bind(ctx, SIP_TRANSP_TLS, &addr, err);
			return false;
		}
		err = agent_certificates();
		if (err) {
			record(ctx, err);
			return false;
		}
	}

	if (transp_enabled(SIP_TRANSP_WS)) {
		err = sip_transp_add_websock(g.sip, SIP_TRANSP_WS, &addr, false, nullptr, nullptr);
		if (err) {
			log_warning("ua: could not add Websock transport (%m)\n", err);
			record(ctx, err);
			return false;
		}
	}

	if (transp_enabled(SIP_TRANSP_WSS)) {
		// Secure websockets have their own context, apart from g.tls, with the purpose check set
		// for server certificates. It is made at the first address and reused for the next.
		if (!g.wss_tls) {
			err = tls_alloc(&g.wss_tls, TLS_METHOD_TLS, nullptr, nullptr);
			if (err) {
				log_warning("ua: wss tls_alloc() failed: %m\n", err);
				record(ctx, err);
				return false;
			}
			err = tls_set_verify_purpose(g.wss_tls, "sslserver");
			if (err) {
				log_warning("ua: wss tls_set_verify_purpose() failed: %m\n", err);
				record(ctx, err);
				return false;
			}
			if (!cs->verify_server)
				tls_disable_verify_server(g.wss_tls);
		}
		err = sip_transp_add_websock(
			g.sip, SIP_TRANSP_WSS, &addr, false, cs->cert[0] ? cs->cert : nullptr, g.wss_tls);
		if (err) {
			log_warning("ua: could not add secure Websock transport (%m)\n", err);
			record(ctx, err);
			return false;
		}
	}

	(void)sip_settos(g.sip, cs->tos);
	// Reached only after every enabled transport was added on this address. Returning false keeps
	// the walk going to the remaining addresses.
	ctx->handled = true;
	return false;
}

struct transp_ctx add_transports(void)
{
	struct transp_ctx ctx;
	(void)net_laddr_apply(uacore_network(), add_transp_h, &ctx);
	(void)sip_transp_set_default(g.sip, g.cfg->sip.transp);
	// Overwritten by each build, also with an empty record, so a port that opens again after
	// uag_reset_transp no longer shows as failed.
	g.bind_failure = ctx.bind;
	return ctx;
}

// Both checks must pass. Without the hook, ua_req_trusted decides alone.
bool origin_ok(const struct ua *ua, const struct sip_msg *msg)
{
	if (call_hooks && call_hooks->check_origin && !call_hooks->check_origin(ua, msg))
		return false;
	return ua_req_trusted(ua, msg);
}

bool request_handler(const struct sip_msg *msg, void *arg)
{
	(void)arg;
	const bool options = !pl_strcmp(&msg->met, "OPTIONS");
	// Returning false leaves the request to the stack's other listeners; only OPTIONS and REFER
	// are dealt with here.
	if (!options && pl_strcmp(&msg->met, "REFER"))
		return false;

	// The refusals run from general to specific: 416 for the scheme, 404 when no agent fits, 403
	// for the origin. The hooks below therefore see only requests with an agent whose origin
	// passed. Returning true after a reply matters, or a second answer could follow.
	if (!uag_uri_scheme_supported(&msg->uri)) {
		(void)sip_reply(g.sip, msg, 416, "Unsupported URI Scheme");
		return true;
	}
	struct ua *ua = uag_find_msg(msg);
	if (!ua) {
		(void)sip_reply(g.sip, msg, 404, "Not Found");
		return true;
	}
	if (!origin_ok(ua, msg)) {
		(void)sip_reply(g.sip, msg, 403, "Forbidden");
		return true;
	}
	if (options) {
		if (!call_hooks || !call_hooks->options)
			return false;
		call_hooks->options(ua, msg);
		return true;
	}
	// A To tag marks a request inside an existing dialog, so such a REFER is left to the stack.
	if (pl_isset(&msg->to.tag) || !call_hooks || !call_hooks->refer)
		return false;
	return call_hooks->refer(ua, msg);
}

// Answers every request itself, so it returns true on all paths. A subscription that passes the
// checks still gets 405, with the agent's allowed methods listed.
bool subscribe_handler(const struct sip_msg *msg, void *arg)
{
	(void)arg;
	if (!uag_uri_scheme_supported(&msg->uri)) {
		(void)sip_reply(g.sip, msg, 416, "Unsupported URI Scheme");
		return true;
	}
	struct ua *ua = uag_find_msg(msg);
	if (!ua) {
		log_info("subscribe: no UA found for %r\n", &msg->uri.user);
		(void)sip_reply(g.sip, msg, 404, "Not Found");
		return true;
	}
	if (!origin_ok(ua, msg)) {
		(void)sip_reply(g.sip, msg, 403, "Forbidden");
		return true;
	}
	(void)sip_replyf(
		g.sip, msg, 405, "Method Not Allowed", "Allow: %H\r\nContent-Length: 0\r\n\r\n", ua_print_allowed, ua);
	return true;
}

// Drops the closed stack once it has exited (the reference it took back
// for its exit handler).
void drop_closed(void *arg)
{
	(void)arg;
	// Runs from the timer and also directly from close_stack and release_all, so a pending timer
	// is cancelled first; otherwise it would fire again later for nothing.
	tmr_cancel(&g.drop_tmr);
	if (!g.closed || !g.closed_exited)
		return;
	// The fields are cleared before the reference goes, so anything called during the release
	// finds no closed stack.
	struct sip *sip = g.closed;
	g.closed = nullptr;
	g.closed_exited = false;
	mem_deref(sip);
}

void exit_handler(void *arg)
{
	(void)arg;
	(void)bevent_app_emit(UA_EVENT_EXIT, nullptr, "");
	log_debug("ua: sip-stack exit\n");
	// The stack is calling this handler, so it must not be released here. A timer of 0 ms does it
	// from the event loop, after the call has returned. If release_all drops the stack, g.closed
	// is not set and only the event is sent.
	if (g.closed) {
		g.closed_exited = true;
		tmr_start(&g.drop_tmr, 0, drop_closed, nullptr);
	}
}

// Closes the stack without force; the group keeps it until it has exited.
void close_stack(void)
{
	// Makes room for the new closed stack by dropping an earlier one that has exited.
	drop_closed(nullptr);
	// Stored before sip_close, because exit_handler looks at g.closed and could run within that
	// call.
	g.closed = g.sip;
	g.closed_exited = false;
	g.sip = nullptr;
	sip_close(g.closed, false);
}

// Agents go first because their sessions and registrations use the stack, then the sockets and
// listener, then the stack itself. The TLS contexts come last, after the transports built on them.
void release_all(void)
{
	while (struct le *le = list_head(&g.ual)) {
		auto *ua = static_cast<struct ua *>(le->data);
		// Unlinked before the release, so the loop ends even if another holder keeps the agent
		// alive.
		list_unlink(le);
		mem_deref(ua);
	}
	g.evsock = static_cast<struct sipevent_sock *>(mem_deref(g.evsock));
	g.sock = static_cast<struct sipsess_sock *>(mem_deref(g.sock));
	g.lsnr = static_cast<struct sip_listener *>(mem_deref(g.lsnr));
	g.sip = static_cast<struct sip *>(mem_deref(g.sip));
	drop_closed(nullptr);
	g.tls = static_cast<struct tls *>(mem_deref(g.tls));
	g.wss_tls = static_cast<struct tls *>(mem_deref(g.wss_tls));
	g.delayed_close = false;
}

// Host fit of a non-registering agent's account host and the request URI
// host.
bool host_fits(const struct uri *acc, const struct uri *req)
{
	// A host without an address family is a name, or unknown, and is taken to fit; only two
	// numeric hosts can contradict each other.
	if (!acc->af || !req->af)
		return true;
	if (acc->af != req->af)
		return false;
	if (acc->af == RV_AF_INET)
		return true;
	struct sa a, b;
	int err = sa_set(&a, &acc->host, 0);
	if (!err)
		err = sa_set(&b, &req->host, 0);
	if (err) {
		log_warning("ua: No valid IPv6 URI %r, %r (%m)\n", &acc->host, &req->host, err);
		return false;
	}
	// For IPv6 both must be link-local or neither: a line on a link-local address does not take
	// requests for a global one.
	return sa_is_linklocal(&a) == sa_is_linklocal(&b);
}

const struct pl kTransport = PL("transport");

// Scheme, user and host are compared without regard to case, the port exactly. A URI with port
// 5060 thus differs from one whose port is 0.
bool same_aor(const struct uri *a, const struct uri *b)
{
	return !pl_casecmp(&a->scheme, &b->scheme) && !pl_casecmp(&a->user, &b->user) &&
	       !pl_casecmp(&a->host, &b->host) && a->port == b->port;
}

} // namespace

int ua_init(const char *software, bool udp, bool tcp, bool tls)
{
	// uacore_init must have run before, as it creates the network.
	struct network *net = uacore_network();
	if (!net) {
		log_warning("ua: no network\n");
		return RV_EINVAL;
	}
	// A start on top of a running stack tears the old one down first, agents included.
	if (g.sip)
		release_all();

	g.cfg = conf_config();
	list_init(&g.ual);
	g.delayed_close = false;
	g.bind_failure = {};
	g.transports = g.cfg->sip.transports;
	// A configured mask wins and the three arguments are then ignored. Otherwise they choose UDP,
	// TCP and TLS, and both websocket transports are switched on.
	if (!g.transports) {
		u32mask_enable(&g.transports, SIP_TRANSP_UDP, udp);
		u32mask_enable(&g.transports, SIP_TRANSP_TCP, tcp);
		u32mask_enable(&g.transports, SIP_TRANSP_TLS, tls);
		u32mask_enable(&g.transports, SIP_TRANSP_WS, true);
		u32mask_enable(&g.transports, SIP_TRANSP_WSS, true);
	}

	int err = sip_alloc(&g.sip, net_dnsc(net), 16, 16, 16, software, exit_handler, nullptr);
	if (err) {
		log_warning("ua: sip stack failed: %m\n", err);
		goto out;
	}
	// Installed before any transport exists, so no TLS connection can open without asking for
	// pins.
	sip_set_tls_pin_handler(g.sip, tls_pins, nullptr);

	{
		// The inner block limits the life of ctx, since C++ does not let a goto jump forward past
		// its initialization.
		const struct transp_ctx ctx = add_transports();
		// Some refused addresses are acceptable as long as one was handled. No address at all
		// gives no error either, and uag_reset_transp can add transports later.
		if (!ctx.handled && ctx.err) {
			err = ctx.err;
			goto out;
		}
	}

	err = sip_listen(&g.lsnr, g.sip, true, request_handler, nullptr);
	if (!err)
		err = sipsess_listen(&g.sock, g.sip, 16, call_hooks ? call_hooks->connh : nullptr, nullptr);
	if (!err)
		err = sipevent_listen(&g.evsock, g.sip, 16, 16, subscribe_handler, nullptr);

out:
	// A failure at any step undoes all earlier ones, so the caller gets either a full setup or no
	// stack.
	if (err) {
		log_warning("ua: init failed (%m)\n", err);
		release_all();
	}
	return err;
}

void ua_close(void)
{
	release_all();
	g.cfg = nullptr;
}

void ua_stop_all(bool forced)
{
	log_info("ua: stop all (forced=%d)\n", forced);

	// The agents are held while they all go: a session whose BYE is still
	// in flight holds its agent (for the digest credentials of the
	// exchange), so a forced stop ends the sessions and their requests
	// before it counts the agents still referenced elsewhere.
	std::vector<struct ua *> gone;
	// When memory runs out the agents are not held, and the count falls back on what ua_destroy
	// reports. Reserving the full size first means that push_back cannot throw halfway through the
	// loop.
	bool held = true;
	try {
		gone.reserve(list_count(&g.ual));
	} catch (const std::bad_alloc &) {
		held = false;
	}
	uint32_t in_use = 0;
	while (struct le *le = list_head(&g.ual)) {
		auto *ua = static_cast<struct ua *>(le->data);
		if (held)
			gone.push_back(static_cast<struct ua *>(mem_ref(ua)));
		// While agents are held, the number left includes the reference in gone, so it is ignored
		// here and counted after the forced close.
		const uint32_t left = ua_destroy(ua);
		if (!held && left)
			++in_use;
	}
	if (forced) {
		if (g.sock)
			sipsess_close_all(g.sock);
		if (g.sip)
			sip_close(g.sip, true);
		// A BYE that never left waits for a retry, a released
		// subscription for its final NOTIFY: neither comes now.
		if (g.sock)
			(void)sipsess_bye_wait(g.sock, 0);
		sipevent_close_lingering(g.evsock);
	}
	for (struct ua *ua : gone) {
		// One reference is our own, so anything above 1 is another holder. Agents are counted, not
		// references: an agent with 3 references adds 1.
		if (mem_nrefs(ua) > 1)
			++in_use;
		mem_deref(ua);
	}

	// The stack must outlive agents still in use. With delayed_close set, the destructor of the
	// last one closes it through uag_agent_gone.
	if (in_use) {
		log_info("ua: in use (%u) by app module\n", in_use);
		g.delayed_close = true;
		return;
	}
	if (g.sip && !forced)
		close_stack();
}

void uag_agent_gone(void)
{
	// Does nothing unless a stop is waiting, the last agent has left the list and the stack is
	// still there. An agent deleted in normal operation therefore leaves the stack running.
	if (!g.delayed_close || !list_isempty(&g.ual) || !g.sip)
		return;
	// Cleared first, so the stack is closed once per delayed stop.
	g.delayed_close = false;
	close_stack();
}

int uag_reset_transp(bool reg, bool reinvite)
{
	if (!g.sip)
		return RV_EINVAL;

	// The old transports must go before the new ones are added, or the configured ports would
	// still be taken by ourselves. If no address can be handled, the function returns before
	// touching any registration or call.
	sip_transp_flush(g.sip);
	const struct transp_ctx ctx = add_transports();
	if (!ctx.handled && ctx.err)
		return ctx.err;

	int err = 0;
	for (struct le *le = list_head(&g.ual); le; le = le->next) {
		auto *ua = static_cast<struct ua *>(le->data);
		// Lines with a registration interval register again; a nonzero priority goes through
		// ua_fallback instead. An error does not stop the walk, and the result is nonzero if any
		// line failed.
		if (reg && account_regint(ua->acc))
			err |= account_prio(ua->acc) ? ua_fallback(ua) : ua_register(ua);
		if (!reinvite || !call_hooks || !call_hooks->transp_changed)
			continue;
		struct le *cle = list_head(&ua->calls);
		while (cle) {
			auto *call = static_cast<struct call *>(cle->data);
			// Moves on before the hook runs, since the hook may end the call and take its entry
			// out of the list.
			cle = cle->next;
			int cerr = call_hooks->transp_changed(ua, call);
			if (cerr)
				return cerr;
		}
	}
	return err;
}

// False for null. Only sip and sips pass, in any letter case; a tel URI, for example, gets 416
// from the request handlers.
bool uag_uri_scheme_supported(const struct uri *uri)
{
	return uri && (!pl_strcasecmp(&uri->scheme, "sip") || !pl_strcasecmp(&uri->scheme, "sips"));
}

struct ua *uag_find_msg(const struct sip_msg *msg)
{
	if (!msg)
		return nullptr;
	const struct pl *user = &msg->uri.user;

	// A message inside a dialog goes to the agent that owns the call, whatever its request URI
	// says. If no agent has the call, the search goes on by address.
	if (pl_isset(&msg->to.tag) && pl_isset(&msg->callid) && call_hooks && call_hooks->find_call_msg) {
		for (struct le *le = list_head(&g.ual); le; le = le->next) {
			auto *ua = static_cast<struct ua *>(le->data);
			if (call_hooks->find_call_msg(ua, msg)) {
				log_debug("%H: selected for existing dialog %r\n", ua_printf, ua, &msg->callid);
				return ua;
			}
		}
	}

	// The first walk covers registering agents only and collects three candidates, the first found
	// of each kind. Their rank is contact user, then preferred address of record, then catch-all;
	// a preferred agent whose contact user matches ends the search at once.
	struct ua *contact = nullptr, *pref_aor = nullptr, *catchall = nullptr;
	for (struct le *le = list_head(&g.ual); le; le = le->next) {
		auto *ua = static_cast<struct ua *>(le->data);
		if (!account_regint(ua->acc))
			continue;
		const struct uri *luri = account_luri(ua->acc);
		if (ua->cuser && !pl_strcasecmp(user, ua->cuser)) {
			if (ua->inbound_preferred) {
				log_debug("%H: preferred contact selected for %r\n", ua_printf, ua, user);
				return ua;
			}
			if (!contact)
				contact = ua;
		}
		if (!pref_aor && ua->inbound_preferred && !pl_casecmp(user, &luri->user) &&
			!pl_casecmp(&msg->uri.host, &luri->host) && msg->uri.port == luri->port)
			pref_aor = ua;
		// A registering line serves as catch-all only while it is registered.
		if (!catchall && account_catchall(ua->acc) && ua_isregistered(ua))
			catchall = ua;
	}

	if (contact) {
		// The matched contact may belong to a line that has a preferred twin with the same address
		// of record. If A matches by contact user and B has the same address and is preferred, B
		// gets the message.
		const struct uri *curi = account_luri(contact->acc);
		for (struct le *le = list_head(&g.ual); le; le = le->next) {
			auto *ua = static_cast<struct ua *>(le->data);
			if (account_regint(ua->acc) && ua->inbound_preferred && same_aor(account_luri(ua->acc), curi)) {
				log_debug("%H: preferred AOR replacement selected for %r\n", ua_printf, ua, user);
				return ua;
			}
		}
		log_debug("%H: selected for %r\n", ua_printf, contact, user);
		return contact;
	}
	if (pref_aor) {
		log_debug("%H: preferred AOR selected for %r\n", ua_printf, pref_aor, user);
		return pref_aor;
	}

	// The second walk covers agents that do not register. An exact user match among them beats a
	// catch-all from the first walk, but their own catch-all lines count only if the first walk
	// found none.
	const bool had_catchall = catchall != nullptr;
	for (struct le *le = list_head(&g.ual); le; le = le->next) {
		auto *ua = static_cast<struct ua *>(le->data);
		if (account_regint(ua->acc))
			continue;
		const struct uri *luri = account_luri(ua->acc);
		struct pl tp;
		// A line that names a transport in its URI accepts only messages that came in over it;
		// without the parameter any transport fits.
		if (!uri_param_get(&luri->params, &kTransport, &tp) && sip_transp_decode(&tp) != msg->tp)
			continue;
		if (!host_fits(luri, &msg->uri))
			continue;
		if (!pl_casecmp(&luri->user, user)) {
			log_debug("%H: account match for %r\n", ua_printf, ua, user);
			return ua;
		}
		if (!had_catchall && !catchall && account_catchall(ua->acc))
			catchall = ua;
	}
	if (catchall) {
		log_debug("%H: selected fallback\n", ua_printf, catchall);
		return catchall;
	}
	// No agent fits; request_handler and subscribe_handler turn this into a 404.
	return nullptr;
}

struct call *uag_call_find(const char *callid)
{
	// An empty Call-ID is refused here, so the hook is never asked for one.
	if (!callid || !callid[0] || !call_hooks || !call_hooks->find_callid)
		return nullptr;
	for (struct le *le = list_head(&g.ual); le; le = le->next) {
		const auto *ua = static_cast<const struct ua *>(le->data);
		if (struct call *call = call_hooks->find_callid(&ua->calls, callid))
			return call;
	}
	return nullptr;
}

// Sums the calls of all listed agents; an agent already unlinked no longer counts, even if still
// referenced.
uint32_t uag_call_count(void)
{
	uint32_t n = 0;
	for (struct le *le = list_head(&g.ual); le; le = le->next)
		n += list_count(&static_cast<const struct ua *>(le->data)->calls);
	return n;
}

struct uag_bind_failure uag_last_bind_failure(void)
{
	return g.bind_failure;
}

uint32_t ua_clear_security_holds(const struct ua *ua)
{
	const struct account *acc = ua_account(ua);
	const char *aor = account_aor(acc);
	if (!acc || !aor || !g.sip)
		return 0;
	struct pl auri;
	pl_set_str(&auri, aor);
	// The same id that sends_as compares, so only holds of this line's address of record are
	// addressed, not those of other lines using the same host.
	const uint64_t policy = sip_route_policy_id(&auri);
	uint32_t n = 0;
	struct pl h;
	// Covers the registrar and both outbound proxies, the same hosts that a pin applies to. The
	// result adds up what the stack reports for each.
	for (unsigned ix = 0; ix < 3; ++ix) {
		char host[256];
		if (pin_host(acc, ix, &h) && !pl_strcpy(&h, host, sizeof(host)))
			n += sip_route_health_clear_security(g.sip, host, policy);
	}
	return n;
}

// The live list, not a copy: agents can leave it while a caller walks it.
struct list *uag_list(void)
{
	return &g.ual;
}

struct config *uag_cfg(void)
{
	return g.cfg;
}

// Null before ua_init, after ua_close and also once an unforced stop has handed the stack to
// g.closed. The session and event sockets stay set until release_all.
struct sip *uag_sip(void)
{
	return g.sip;
}

struct sipsess_sock *uag_sipsess_sock(void)
{
	return g.sock;
}

struct sipevent_sock *uag_sipevent_sock(void)
{
	return g.evsock;
}

// Null until the first TLS transport is set up, so also when TLS is disabled.
struct tls *uag_tls(void)
{
	return g.tls;
}

// True from a stop that found agents still in use until the last of them is gone.
bool uag_delayed_close(void)
{
	return g.delayed_close;
}

const char *uag_eprm(void)
{
	return nullptr;
}

bool uag_nodial(void)
{
	return false;
}

sipevent_subscribe_h *uag_subh(void)
{
	return nullptr;
}
