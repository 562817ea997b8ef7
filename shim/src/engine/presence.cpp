// Presence and dialog subscriptions: one per account, peer URI and event
// package, restarted on their own schedule, each NOTIFY turned into a
// coarse state for slot 7 and failures into slot 8.
#include "presence.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sipevent.h>
#include <base/tmr.h>
#include <uacore/account.h>
#include <uacore/log.h>
#include <uacore/ua.h>

#include <list>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace rovuzo::shim {
namespace {

// Held by unique_ptr in g_subs, so its address stays fixed: the retry timer and the stack's
// handlers carry it as their raw argument until release() frees it.
struct Subscription {
	int32_t acc = 0;
	// Taken from the user agent at each start; 0 means no start has got that far, and then nothing
	// is reported.
	uint64_t generation = 0;
	std::string uri;
	std::string package; // as given; empty is "presence"
	uint32_t expires = 600;
	uint32_t retries = 0;
	struct tmr retry_tmr;
	// Our reference to the stack subscription. end_stack_sub() drops it, or close_handler() moves
	// it to g_ended; both clear the pointer so it is not dropped twice.
	struct sipsub *sub = nullptr;
	bool removed = false;
	// Set while we end the stack subscription ourselves, so that close_handler() neither reports
	// nor arms a retry.
	bool closing = false;
};

// SIP thread only.
std::list<std::unique_ptr<Subscription>> g_subs;
// Stack subscriptions whose close handler ran: let go on the next loop
// turn, when the stack no longer works on them.
std::vector<struct sipsub *> g_ended;
struct tmr g_ended_tmr;
// The timer is set up by the first subscribe; presence_end_all() checks this before it cancels.
bool g_ended_tmr_init = false;

const char *package_of(const Subscription &s)
{
	return s.package.empty() ? "presence" : s.package.c_str();
}

bool is_dialog(const Subscription &s)
{
	return strcasecmp(package_of(s), "dialog") == 0;
}

bool is_presence(const Subscription &s)
{
	return strcasecmp(package_of(s), "presence") == 0;
}

// Drops reports from a subscription started under an earlier mapping of the account: if it started
// as generation 4 and the account is now at 5, the callbacks stay silent.
bool may_report(const Subscription &s)
{
	return s.generation && s.generation == engine_account_mapping_generation(s.acc);
}

void report_state(const Subscription &s, int32_t state, const char *text)
{
	if (shim().cb.on_presence_state && may_report(s))
		shim().cb.on_presence_state(s.acc, s.generation, s.uri.c_str(), package_of(s), state, text);
}

void report_failure(const Subscription &s, int32_t kind, int32_t status)
{
	if (shim().cb.on_presence_failure && may_report(s))
		shim().cb.on_presence_failure(s.acc, s.generation, s.uri.c_str(), package_of(s), kind, status);
}

const char *state_text(PresenceState st)
{
	switch (st) {
	case kPresenceUnavailable:
		return "unavailable";
	case kPresenceAvailable:
		return "available";
	case kPresenceRinging:
		return "ringing";
	case kPresenceBusy:
		return "busy";
	default:
		return "unknown";
	}
}

void release_ended(void *)
{
	std::vector<struct sipsub *> ended;
	// Swapped out first, so an entry added to g_ended during the releases cannot disturb the loop.
	ended.swap(g_ended);
	for (auto *sub : ended)
		mem_deref(sub);
}

// Ends the stack subscription (a removal is sent when subscribed); its
// close handler is not called.
void end_stack_sub(Subscription &s)
{
	if (!s.sub)
		return;
	// Restores the caller's value afterwards: release() has already set closing and must keep it,
	// while a restart needs it false again so that the next close is handled.
	bool was = s.closing;
	s.closing = true;
	struct sipsub *sub = s.sub;
	s.sub = nullptr;
	mem_deref(sub);
	s.closing = was;
}

// Frees the subscription, so the caller must not touch s afterwards nor be iterating over g_subs.
void release(Subscription *s)
{
	tmr_cancel(&s->retry_tmr);
	s->removed = s->closing = true;
	end_stack_sub(*s);
	g_subs.remove_if([s](const auto &p) { return p.get() == s; });
}

// Credentials of the subscription's account, looked up when asked: the
// stack subscription may outlive the user agent it started from (a removal
// after a rebind or a deletion), so it holds no reference to it.
struct AuthRef {
	int32_t acc;
};

int sub_auth(char **user, char **pass, const char *realm, void *arg)
{
	struct ua *ua = account_ua(static_cast<AuthRef *>(arg)->acc);
	return ua ? ua_auth(user, pass, realm, ua) : RV_EAUTH;
}

void notify_handler(struct sip *sip, const struct sip_msg *msg, void *arg);
void close_handler(int err, const struct sip_msg *msg, const struct sipevent_substate *substate, void *arg);

// Replaces any running stack subscription with a new one. Without a user agent it returns before
// touching the old one. The retry count is left alone: only a NOTIFY or a rebind proves or grants
// a fresh start.
int start(Subscription &s)
{
	struct ua *ua = account_ua(s.acc);
	if (!ua)
		return RV_ENOENT;
	s.generation = account_generation_of(ua);
	if (!s.generation)
		return RV_ENOENT;
	end_stack_sub(s);
	struct account *acc = ua_account(ua);
	const char *aor = acc ? account_aor(acc) : nullptr;
	struct sipevent_sock *sock = uag_sipevent_sock();
	if (!aor || !sock)
		return RV_EINVAL;
	const char *proxy = ua_outbound(ua);
	const char *routes[1] = {proxy};
	// The route set holds the outbound proxy or nothing; an empty proxy string counts as none.
	bool route = proxy && *proxy;
	const char *accept =
		is_dialog(s) ? "Accept: application/dialog-info+xml\r\n" : "Accept: application/pidf+xml\r\n";
	auto *auth = static_cast<AuthRef *>(mem_zalloc(sizeof(AuthRef), nullptr));
	if (!auth)
		return RV_ENOMEM;
	auth->acc = s.acc;
	struct sipsub *sub = nullptr;
	int err = sipevent_subscribe(&sub, sock, s.uri.c_str(), nullptr, aor, package_of(s), nullptr,
		s.expires ? s.expires : 600, ua_cuser(ua), route ? routes : nullptr, route ? 1u : 0u, sub_auth, auth,
		true, nullptr, notify_handler, close_handler, &s, "%H%s", ua_print_supported, ua, accept);
	// Drops the local reference on success and failure alike; sub_auth() later relies on the one
	// held by the stack.
	mem_deref(auth);
	if (err)
		return err;
	s.sub = sub;
	return 0;
}

void retry_timer(void *arg);

// There is one timer per subscription, so a new delay replaces a pending one.
void arm_retry(Subscription &s, uint64_t ms)
{
	tmr_start(&s.retry_tmr, ms, retry_timer, &s);
}

void retry_timer(void *arg)
{
	auto *s = static_cast<Subscription *>(arg);
	if (s->removed) {
		release(s);
		return;
	}
	if (start(*s)) {
		// The delay is read before the count goes up: failures in a row wait 30 s, 5 min, 1 h,
		// then 24 h each.
		uint64_t ms = presence_retry_delay_ms(s->retries);
		++s->retries;
		arm_retry(*s, ms);
	}
}

bool has_ctype(const struct sip_msg *msg)
{
	return sip_msg_hdr(msg, SIP_HDR_CONTENT_TYPE) != nullptr;
}

// Each path answers the NOTIFY before it reports, and releases the subscription last because the
// report still reads it.
void notify_handler(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	auto *s = static_cast<Subscription *>(arg);
	if (s->removed) {
		(void)sip_treply(nullptr, sip, msg, 200, "OK");
		report_state(*s, kPresenceUnknown, "");
		release(s);
		return;
	}
	// An arriving NOTIFY shows that the subscription works, so the next failure starts again at
	// the 30 s delay, even if this body is refused below.
	s->retries = 0;
	// The body is not NUL-terminated, so its length must go with it to the classifiers.
	const char *body = msg->mb ? reinterpret_cast<const char *>(mbuf_buf(msg->mb)) : "";
	size_t len = msg->mb ? mbuf_get_left(msg->mb) : 0;
	PresenceState st = kPresenceUnknown;
	if (is_presence(*s) || is_dialog(*s)) {
		bool dialog = is_dialog(*s);
		// Without a Content-Type the body is not read and the state stays unknown. With one, an
		// empty body is classified: unavailable for presence, available for dialog.
		if (has_ctype(msg)) {
			if (!msg_ctype_cmp(&msg->ctyp, "application", dialog ? "dialog-info+xml" : "pidf+xml")) {
				(void)sip_treplyf(nullptr, nullptr, sip, msg, false, 415, "Unsupported Media Type",
					dialog ? "Accept: application/dialog-info+xml\r\nContent-Length: 0\r\n\r\n"
					       : "Accept: application/pidf+xml\r\nContent-Length: 0\r\n\r\n");
				report_failure(*s, 1, 415);
				return;
			}
			st = dialog ? dialog_info_state(body, len) : pidf_state(body, len);
		}
	} else {
		// A package we cannot read: refused as such, so the notifier
		// ends the subscription instead of resending; we end ours too.
		(void)sip_treplyf(nullptr, nullptr, sip, msg, false, 489, "Bad Event",
			"Allow-Events: presence, dialog\r\nContent-Length: 0\r\n\r\n");
		report_failure(*s, 1, 415);
		// The entry stays in g_subs with no stack subscription and no retry armed; a new subscribe
		// or an account rebind starts it again.
		end_stack_sub(*s);
		return;
	}
	(void)sip_treply(nullptr, sip, msg, 200, "OK");
	report_state(*s, st, state_text(st));
	if (s->removed)
		release(s);
}

void close_handler(int err, const struct sip_msg *msg, const struct sipevent_substate *substate, void *arg)
{
	auto *s = static_cast<Subscription *>(arg);
	if (s->sub) {
		try {
			g_ended.push_back(s->sub);
			tmr_start(&g_ended_tmr, 0, release_ended, nullptr);
		} catch (const std::bad_alloc &) {
			// Kept until the engine stops rather than freed under the stack.
		}
		s->sub = nullptr;
	}
	if (s->closing)
		return;
	if (s->removed) {
		release(s);
		return;
	}
	// Stays 0 when the end came with a request or no message; the error and the subscription state
	// then decide.
	uint16_t status = msg && !msg->req ? msg->scode : 0;
	PresenceClose c = presence_classify_close(err, status, substate, s->retries);
	// Kinds 1 and 2 arm nothing, since repeating the same request would not help. Kind 3 both
	// retries and reports a failure; kind 0 retries and reports only an unknown state.
	if (c.retry)
		arm_retry(*s, c.delay_ms);
	if (c.kind == 1 || c.kind == 2 || c.kind == 3)
		report_failure(*s, c.kind, status);
	else
		report_state(*s, kPresenceUnknown, "unknown");
}

// The URI must match exactly, the package in any case, and a null or empty package finds
// "presence".
Subscription *find(int32_t acc, const char *uri, const char *package)
{
	const char *pkg = package && *package ? package : "presence";
	for (auto &p : g_subs)
		if (p->acc == acc && p->uri == uri && strcasecmp(package_of(*p), pkg) == 0)
			return p.get();
	return nullptr;
}

// Borrows the caller's strings; subscribe_cmd() copies what it keeps.
struct SubscribeArgs {
	int32_t acc;
	const char *uri;
	const char *package;
	int32_t expires;
};

// A repeated subscribe for the same key reuses its entry and restarts it, so there are no
// duplicates.
int subscribe_cmd(void *arg)
{
	auto *a = static_cast<SubscribeArgs *>(arg);
	if (!g_ended_tmr_init) {
		tmr_init(&g_ended_tmr);
		g_ended_tmr_init = true;
	}
	Subscription *s = find(a->acc, a->uri, a->package);
	if (!s) {
		try {
			auto n = std::make_unique<Subscription>();
			n->acc = a->acc;
			n->uri = a->uri;
			n->package = a->package ? a->package : "";
			n->expires = a->expires > 0 ? static_cast<uint32_t>(a->expires) : 600;
			// Must come before the entry joins the list, because release() cancels this timer.
			tmr_init(&n->retry_tmr);
			s = n.get();
			g_subs.push_back(std::move(n));
		} catch (const std::bad_alloc &) {
			return RV_ENOMEM;
		}
	} else if (a->expires > 0) {
		// A zero or negative value keeps the earlier expiry here, whereas a new entry gets 600.
		s->expires = static_cast<uint32_t>(a->expires);
	}
	s->removed = false;
	tmr_cancel(&s->retry_tmr);
	int err = start(*s);
	// The error goes back to the caller, but the entry stays and is retried. If the account never
	// had a user agent, its generation is 0 and the report below is dropped.
	if (err) {
		uint64_t ms = presence_retry_delay_ms(s->retries);
		++s->retries;
		arm_retry(*s, ms);
		report_state(*s, kPresenceUnknown, "subscribe-error");
		return err;
	}
	report_state(*s, kPresenceUnknown, "subscribed");
	return 0;
}

struct UnsubscribeArgs {
	int32_t acc;
	const char *uri;
	const char *package;
};

int unsubscribe_cmd(void *arg)
{
	auto *a = static_cast<UnsubscribeArgs *>(arg);
	Subscription *s = find(a->acc, a->uri, a->package);
	if (!s)
		return RV_ENOENT;
	s->removed = true;
	tmr_cancel(&s->retry_tmr);
	end_stack_sub(*s);
	report_state(*s, kPresenceUnknown, "unsubscribed");
	release(s);
	return 0;
}

int unsubscribe_all_cmd(void *)
{
	presence_end_all();
	return 0;
}

} // namespace

// base_regex returns 0 on a match. The order sets the priority: a body with both rpid:busy and
// basic "open" is busy, and rpid:away beats both.
PresenceState pidf_state(const char *body, size_t len)
{
	if (!body || !len)
		return kPresenceUnavailable;
	if (!base_regex(body, len, "<rpid:away[ \t]*/>", nullptr))
		return kPresenceUnavailable;
	if (!base_regex(body, len, "<rpid:busy[ \t]*/>", nullptr) ||
		!base_regex(body, len, "<rpid:on-the-phone[ \t]*/>", nullptr))
		return kPresenceBusy;
	struct pl basic;
	// Each bracketed set is a capture; only the middle one, the text of the element, is wanted.
	if (!base_regex(body, len, "<basic[ \t]*>[^<]+</basic[ \t]*>", nullptr, &basic, nullptr))
		return pl_strcasecmp(&basic, "open") == 0 ? kPresenceAvailable : kPresenceUnavailable;
	return kPresenceUnavailable;
}

// Searches the whole body, so the busiest of several dialogs wins: one terminated and one early
// give ringing.
PresenceState dialog_info_state(const char *body, size_t len)
{
	if (!body || !len)
		return kPresenceAvailable;
	if (!base_regex(body, len, "state=\"confirmed\"") ||
		!base_regex(body, len, "<state[ \t]*>confirmed</state[ \t]*>", nullptr, nullptr) ||
		!base_regex(body, len, "state=\"busy\""))
		return kPresenceBusy;
	if (!base_regex(body, len, "state=\"early\"") || !base_regex(body, len, "state=\"trying\"") ||
		!base_regex(body, len, "state=\"proceeding\"") ||
		!base_regex(body, len, "<state[ \t]*>early</state[ \t]*>", nullptr, nullptr))
		return kPresenceRinging;
	return kPresenceAvailable;
}

uint64_t presence_retry_delay_ms(uint32_t n)
{
	static const uint64_t delays[] = {30000, 300000, 3600000};
	return n < 3 ? delays[n] : 86400000;
}

// The status is judged first. Authorisation and unsupported codes return at once with retry false,
// leaving the count untouched.
PresenceClose presence_classify_close(
	int err, uint16_t status, const struct sipevent_substate *substate, uint32_t &retry_count)
{
	PresenceClose c;
	switch (status) {
	case 401:
	case 403:
	case 407:
		c.kind = 2;
		return c;
	case 405:
	case 415:
	case 489:
	case 501:
		c.kind = 1;
		return c;
	case 408:
	case 504:
		c.kind = 3;
		break;
	default:
		c.kind = err == RV_ETIMEDOUT || (substate && substate->reason == SIPEVENT_TIMEOUT) ? 3 : 0;
		break;
	}
	c.retry = true;
	if (substate) {
		switch (substate->reason) {
		case SIPEVENT_DEACTIVATED:
		case SIPEVENT_TIMEOUT:
			c.delay_ms = 5000;
			break;
		case SIPEVENT_REJECTED:
		case SIPEVENT_NORESOURCE:
			c.delay_ms = 3600000;
			break;
		default: {
			uint32_t ra = pl_isset(&substate->retry_after) ? pl_u32(&substate->retry_after) : 0;
			// Retry-After can only lengthen the wait: 120 gives 300000 ms, 600 gives 600000 ms.
			// The product is 64-bit because large values in seconds overflow 32 bits as
			// milliseconds.
			c.delay_ms = ra >= 300 ? uint64_t{ra} * 1000 : 300000;
			break;
		}
		}
	} else {
		// With a count of 1 this gives 300000 ms and leaves 2 for the next close.
		c.delay_ms = presence_retry_delay_ms(retry_count);
		++retry_count;
	}
	return c;
}

bool presence_rebind_account(int32_t acc_id)
{
	bool ok = true;
	for (auto &p : g_subs) {
		Subscription &s = *p;
		if (s.acc != acc_id || s.removed)
			continue;
		tmr_cancel(&s.retry_tmr);
		// Ended here because start() returns before doing so when the account has no user agent.
		end_stack_sub(s);
		s.retries = 0;
		if (start(s)) {
			ok = false;
			uint64_t ms = presence_retry_delay_ms(s.retries);
			++s.retries;
			arm_retry(s, ms);
			report_state(s, kPresenceUnknown, "account-rebind-error");
		} else {
			report_state(s, kPresenceUnknown, "account-rebound");
		}
	}
	return ok;
}

void presence_remove_account(int32_t acc_id)
{
	// Collected first, since release() erases from g_subs and would break a loop over it.
	std::vector<Subscription *> mine;
	for (auto &p : g_subs)
		if (p->acc == acc_id)
			mine.push_back(p.get());
	for (auto *s : mine) {
		s->removed = s->closing = true;
		tmr_cancel(&s->retry_tmr);
		end_stack_sub(*s);
		// Reaches the callback only while the account's mapping still has this subscription's
		// generation.
		report_state(*s, kPresenceUnknown, "account-removed");
		release(s);
	}
}

void presence_end_all()
{
	while (!g_subs.empty())
		release(g_subs.front().get());
	if (g_ended_tmr_init)
		tmr_cancel(&g_ended_tmr);
	// Runs directly because the cancelled timer no longer will; nothing is left waiting in
	// g_ended.
	release_ended(nullptr);
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_presence_subscribe(
	int32_t acc_id, const char *target_uri, const char *event_package, int32_t expires_seconds)
{
	if (!target_uri || !*target_uri)
		return RV_EINVAL;
	// Lives on this stack frame, so the command must have finished before run_on_sip_thread
	// returns.
	SubscribeArgs a{acc_id, target_uri, event_package, expires_seconds};
	return run_on_sip_thread(subscribe_cmd, &a);
}

extern "C" int engine_presence_unsubscribe(int32_t acc_id, const char *target_uri, const char *event_package)
{
	if (!target_uri || !*target_uri)
		return RV_EINVAL;
	UnsubscribeArgs a{acc_id, target_uri, event_package};
	return run_on_sip_thread(unsubscribe_cmd, &a);
}

extern "C" int engine_presence_unsubscribe_all(void)
{
	return run_on_sip_thread(unsubscribe_all_cmd, nullptr);
}
