// Accounts: the map from account ids to user agents, registration, the
// make-before-break modification and the settled removal.
#include "presence.h"
#include "routes.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/tmr.h>
#include <base/uri.h>
#include <uacore/account.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/ua.h>
#include <uacore/uag_bind.h>

#include <shim/engine_start.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace rovuzo::shim {
namespace {

// One row of the account map. The id is what callers hold; a modification swaps ua and generation
// underneath it and leaves accepting as it was.
struct Entry {
	int32_t id;
	struct ua *ua;
	uint64_t generation;
	bool accepting;
};

// Lives from modify_cmd until complete_modification. Until then old_ua stays mapped and new_ua is
// known only here. The one timer serves first as the 60 s timeout and then, re-armed by
// modification_event, as the trigger for completion.
struct PendingMod {
	int32_t id = 0;
	int result = 0;
	int status = 0;
	struct ua *old_ua = nullptr;
	struct ua *new_ua = nullptr;
	struct tmr tmr;
};

// The replaced agent of a committed modification that still carries calls. It has left the map, so
// the id is kept here for retained_account_id.
struct Retained {
	int32_t id = 0;
	struct ua *ua = nullptr;
	struct tmr tmr;
};

// An agent already out of use whose un-REGISTER is still in flight. The deadline is in now_ms()
// time.
struct Removal {
	struct ua *ua = nullptr;
	uint64_t deadline = 0;
	struct tmr tmr;
};

// Under the shim mutex.
std::vector<Entry> g_accounts;
// Restarts at 1 after a stop, so an id can be given out again in the same process; the generation,
// which keeps counting, tells the two apart.
int32_t g_next_id = 1;
uint64_t g_generation = 0; // never reset

// SIP thread (drained by the stop clean-up after the thread ended).
std::list<std::unique_ptr<PendingMod>> g_pending;
std::list<std::unique_ptr<Retained>> g_retained;
// The SIP port the last failed registration start could not send through
// (transport -1: none); under the shim mutex.
engine_start_failure g_register_port = {0, -1, 0, ""};
std::list<std::unique_ptr<Removal>> g_removals;

// Call with the shim mutex held, as the counter is a plain integer. Zero is skipped on wrap-around
// because the lookups return 0 for an account that is not mapped.
uint64_t next_generation()
{
	if (++g_generation == 0)
		++g_generation;
	return g_generation;
}

// The pointer leads into the vector: hold the shim mutex while using it, and do not keep it across
// a push_back or remove_entry.
Entry *entry_by_id(int32_t id)
{
	for (auto &e : g_accounts)
		if (e.id == id)
			return &e;
	return nullptr;
}

Entry *entry_by_ua(const struct ua *ua)
{
	for (auto &e : g_accounts)
		if (e.ua == ua)
			return &e;
	return nullptr;
}

// Only unmaps; the user agent remains the caller's to destroy. The last entry fills the gap, so
// order is not kept: removing 1 from 1, 2, 3 leaves 3, 2. An unknown id changes nothing.
void remove_entry(int32_t id)
{
	for (size_t i = 0; i < g_accounts.size(); ++i) {
		if (g_accounts[i].id != id)
			continue;
		g_accounts[i] = g_accounts.back();
		g_accounts.pop_back();
		// Swapping with an empty vector gives the storage back, which pop_back alone does not.
		if (g_accounts.empty())
			std::vector<Entry>().swap(g_accounts);
		return;
	}
}

// The calls are dropped first, while the pointer they are looked up by still names a live agent.
void destroy_ua(struct ua *ua)
{
	calls_drop_for_ua(ua);
	ua_destroy(ua);
}

// At most one record exists per id, since modify_cmd refuses a second with RV_EBUSY. The list
// belongs to the SIP thread, so no lock is taken.
PendingMod *pending_of_id(int32_t id)
{
	for (auto &p : g_pending)
		if (p->id == id)
			return p.get();
	return nullptr;
}

// The account line with the description's transport as a parameter of the
// account's URI (after the URI, it would be a parameter of the address and
// the registrar would be reached over UDP).
std::string account_line(const engine_account_config &c)
{
	std::string line = c.address;
	// Transport 1 is TCP and 2 is TLS. Any other value leaves the line alone, and so does a line
	// that already names a transport, which therefore wins over the description.
	if ((c.transport != 1 && c.transport != 2) || line.find("transport=") != std::string::npos)
		return line;
	const std::string param = c.transport == 1 ? ";transport=tcp" : ";transport=tls";
	// With brackets the parameter goes just before '>': "<sip:a@h>;x=1" with transport 1 becomes
	// "<sip:a@h;transport=tcp>;x=1".
	const auto open = line.find('<'), close = line.find('>');
	if (open != std::string::npos && close != std::string::npos && open < close)
		return line.insert(close, param);
	// A bare URI ends at its first ';': what follows belongs to the address.
	const auto end = std::min(line.find(';'), line.size());
	// "sip:a@h;x=1" with transport 2 becomes "<sip:a@h;transport=tls>;x=1". Without a ';' find
	// gives npos, which min cuts to the line's length, so the tail is empty.
	return "<" + line.substr(0, end) + param + ">" + line.substr(end);
}

// Ends, at once, every pending removal of an account at the line's address.
void address_takeover(const std::string &line)
{
	if (g_removals.empty())
		return;
	// The line is parsed into a temporary account so that addresses are compared by their parts
	// and not as text. A line that does not parse ends no removal.
	struct account *acc = nullptr;
	if (account_alloc(&acc, line.c_str()))
		return;
	const struct uri *nu = account_luri(acc);
	for (auto it = g_removals.begin(); it != g_removals.end();) {
		const struct uri *ou = account_luri(ua_account((*it)->ua));
		// The user part must match exactly, the host in any letter case. Port, scheme and
		// transport are not compared, so a removal at another port of the same host is ended too.
		if (nu && ou && pl_cmp(&nu->user, &ou->user) == 0 && pl_casecmp(&nu->host, &ou->host) == 0) {
			// The timer's argument is the Removal that erase frees below, so it has to be
			// cancelled first.
			tmr_cancel(&(*it)->tmr);
			log_info("account removal: withdrawal ended for a new account at its address\n");
			ua_abandon_registration_withdrawal((*it)->ua);
			destroy_ua((*it)->ua);
			it = g_removals.erase(it);
		} else {
			++it;
		}
	}
	// nu points into this temporary account, so it may be released only after the loop.
	mem_deref(acc);
}

// Failures fall into two groups. Credentials, display name, proxy, media encryption, fingerprint,
// audio devices and the final update abort the build; codecs, STUN server, registration interval
// and NAT settings are logged at most, and the account goes on without them.
int apply_description(struct ua *ua, const engine_account_config &c)
{
	struct account *acc = ua_account(ua);
	if (!acc)
		return RV_EINVAL;
	// A null field is skipped and leaves the account's value as the line set it. The first error
	// stops the chain, as each later step tests err.
	int err = 0;
	if (c.auth_user)
		err = account_set_auth_user(acc, c.auth_user);
	if (!err && c.auth_pass)
		err = account_set_auth_pass(acc, c.auth_pass);
	if (!err && c.display_name)
		err = account_set_display_name(acc, c.display_name);
	// An empty proxy string counts as none. The same flag decides further down whether outbound is
	// enabled by default.
	bool has_proxy = c.outbound_proxy && *c.outbound_proxy;
	if (!err && has_proxy)
		err = account_set_outbound(acc, c.outbound_proxy, 0);
	if (!err && c.media_encryption)
		err = account_set_mediaenc(acc, c.media_encryption);
	// Unlike the fields above, the fingerprint is handed over whether or not the description has
	// one.
	if (!err)
		err = account_set_tls_fingerprint(acc, c.tls_fingerprint);
	if (err)
		return err;
	if (account_tls_fingerprint(acc))
		log_warning("account: %s: TLS servers must present the pinned certificate; one no trusted authority "
			    "vouches for is taken when it matches\n",
			account_aor(acc));
	(void)account_set_dtmfmode(acc, DTMFMODE_AUTO); // a valid mode on a live account

	if (c.audio_codecs && *c.audio_codecs)
		if (int e = account_set_audio_codecs(acc, c.audio_codecs))
			log_warning("account: audio_codecs apply failed (%m)\n", e);

	if (c.stun_server && *c.stun_server) {
		std::string uri = c.stun_server;
		// A server given without a scheme is taken as STUN: "host:3478" becomes "stun:host:3478".
		if (strncasecmp(uri.c_str(), "stun:", 5) != 0 && strncasecmp(uri.c_str(), "turn:", 5) != 0)
			uri = "stun:" + uri;
		// The limit applies after the prefix was added: a bare name of 250 characters gives 255
		// and passes, one of 251 gives 256 and is refused.
		int e = uri.size() > 255 ? RV_ENOMEM : account_set_stun_uri(acc, uri.c_str());
		if (e)
			log_warning("account: stun_server apply failed (%m)\n", e);
	}

	// Environment overrides are applied after the description and win over what it implies.
	AccountEnv env = read_account_env(engine_env);
	if (env.regint) {
		if (int e = account_set_regint(acc, *env.regint))
			log_warning("account: regint apply failed (%m)\n", e);
		else
			log_info("account regint set=%u\n", *env.regint);
	}
	// Three cases: no override enables outbound when a proxy is configured, an empty override
	// switches the setting off, and any other text is used as the value.
	if (!env.sipnat) {
		if (has_proxy) {
			if (int e = account_set_sipnat(acc, "outbound"))
				log_warning("account: sipnat outbound apply failed (%m)\n", e);
			else
				log_info("account sipnat set=outbound\n");
		} else {
			log_info("account sipnat outbound not enabled (no outbound proxy configured)\n");
		}
	} else if (env.sipnat->empty()) {
		(void)account_set_sipnat(acc, nullptr); // clearing cannot fail on a live account
		log_info("account sipnat disabled via override\n");
	} else if (int e = account_set_sipnat(acc, env.sipnat->c_str())) {
		log_warning("account: sipnat override apply failed (%m)\n", e);
	} else {
		log_info("account sipnat override=%s\n", env.sipnat->c_str());
	}
	// An unknown module name is logged by the account and changes nothing.
	(void)account_set_medianat(acc, env.medianat.c_str());

	std::string cap, play;
	{
		// The names are copied so that the account calls below run without the mutex.
		std::lock_guard<std::mutex> lock(shim().mu);
		cap = shim().capture_device;
		play = shim().playback_device;
	}
	// With neither device chosen the account's own setting stays. With one chosen the other is set
	// to "default", so both are always written together.
	if (!cap.empty() || !play.empty()) {
		int e = account_set_ausrc_dev(acc, cap.empty() ? "default" : cap.c_str());
		if (!e)
			e = account_set_auplay_dev(acc, play.empty() ? "default" : play.c_str());
		if (e)
			return e;
		log_info("account audio devices set driver=%s src=%s play=%s\n", driver_name(shim().env.driver),
			device_kind(cap), device_kind(play));
	}
	// Comes after all setters, so that the agent is updated from the finished account.
	return ua_update_account(ua);
}

// Builds the user agent of a description (after the address takeover).
int build_ua(const engine_account_config &c, struct ua **uap)
{
	std::string line = account_line(c);
	// Must precede ua_alloc, so that a withdrawal still running at this address is over before the
	// new agent exists. It is not undone when the build fails later.
	address_takeover(line);
	struct ua *ua = nullptr;
	int err = ua_alloc(&ua, line.c_str());
	if (err)
		return err;
	err = apply_description(ua, c);
	if (err) {
		// On failure the half-configured agent is destroyed here and *uap stays untouched, so
		// callers have nothing to free.
		destroy_ua(ua);
		return err;
	}
	*uap = ua;
	return 0;
}

// Timer handler that re-arms itself every 250 ms while the withdrawal is pending and the deadline
// lies ahead, which makes up to about 1200 rounds in 300 s.
void removal_check(void *arg)
{
	auto *r = static_cast<Removal *>(arg);
	bool pending = ua_registration_withdrawal_pending(r->ua);
	if (pending && now_ms() < r->deadline) {
		tmr_start(&r->tmr, 250, removal_check, r);
		return;
	}
	if (pending)
		log_warning("account removal: withdrawal unsettled after %u s\n", 300u);
	destroy_ua(r->ua);
	// This frees r, so nothing may touch it afterwards. The lambda holds a copy of the pointer for
	// the comparison.
	g_removals.remove_if([r](const auto &p) { return p.get() == r; });
}

// Keeps a user agent whose registration is being withdrawn until that has
// settled or 300 s have passed, then destroys it.
void await_withdrawal(struct ua *ua)
{
	std::unique_ptr<Removal> r;
	// Without memory for the record nothing would own the agent any more, so it is destroyed at
	// once instead of waiting.
	try {
		r = std::make_unique<Removal>();
	} catch (const std::bad_alloc &) {
		log_warning("account removal: withdrawal not awaited (ENOMEM)\n");
		destroy_ua(ua);
		return;
	}
	r->ua = ua;
	r->deadline = now_ms() + 300000;
	tmr_init(&r->tmr);
	// r.get() stays valid as the timer's argument: the move into the list hands over ownership and
	// does not relocate the object.
	tmr_start(&r->tmr, 250, removal_check, r.get());
	g_removals.push_back(std::move(r));
}

// The transport parameter of the line's address, empty for none.
std::string transport_of(const struct account *acc)
{
	const struct uri *u = account_luri(acc);
	struct pl value = PL_INIT;
	static const struct pl name = PL("transport");
	if (!u || uri_param_get(&u->params, &name, &value))
		return {};
	std::string out(value.p, value.l);
	// Lower-casing makes "TLS" and "tls" compare equal. The cast to unsigned char is needed
	// because tolower is undefined for negative char values.
	for (auto &c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

// Whether the registrar still holds the old line's binding beside the new
// one: another address of record (scheme, user, host, port) or transport.
// The new registration's 2xx lists the bindings the registrar holds: the
// old one listed stays behind; left out at the same address of record, the
// new one took its place (a registrar binding by instance id), and its
// un-REGISTER would end the new binding. Without a listing, with an
// instance id and the same user the new one is taken to have replaced it.
bool binding_left_behind(struct ua *was, struct ua *now)
{
	const char *a = account_aor(ua_account(was));
	const char *b = account_aor(ua_account(now));
	if (!a || !b)
		return false;
	const bool same_aor = std::strcmp(a, b) == 0;
	// Same address of record and same transport: the new registration refreshed the very binding
	// the old one had, so there is nothing to withdraw.
	if (same_aor && transport_of(ua_account(was)) == transport_of(ua_account(now)))
		return false;
	// 1 means the old binding is listed and 0 that it is not; any other value is treated as no
	// listing.
	const int listed = ua_lists_binding_of(now, was);
	if (listed == 1)
		return true;
	// At a different address of record a 0 does not settle the matter, so the instance id and the
	// user decide below.
	if (listed == 0 && same_aor)
		return false;
	const struct config *cfg = conf_config();
	if (!cfg || !cfg->sip.uuid[0])
		return true;
	const struct uri *u = account_luri(ua_account(was));
	const struct uri *v = account_luri(ua_account(now));
	return u && v && pl_cmp(&u->user, &v->user) != 0;
}

// Polls once a second until the last call on the replaced agent has ended. The agent then passes
// to await_withdrawal or is destroyed, and the record goes in either case.
void retained_check(void *arg)
{
	auto *r = static_cast<Retained *>(arg);
	if (ua_calls(r->ua) && ua_calls(r->ua)->head) {
		tmr_start(&r->tmr, 1000, retained_check, r);
		return;
	}
	if (ua_registration_withdrawal_pending(r->ua))
		await_withdrawal(r->ua);
	else
		destroy_ua(r->ua);
	g_retained.remove_if([r](const auto &p) { return p.get() == r; });
}

// Ends a modification by commit or rollback; r is 0 for a wanted commit, else the reason for
// giving up. Reached from the registration result, from the timeout and from delete_cmd.
void complete_modification(PendingMod *pm, int r)
{
	Shim &s = shim();
	tmr_cancel(&pm->tmr);
	// Keeps the record alive to the end of the function while it is already off the list, so
	// pending_of_id no longer finds it when the handlers below run.
	std::unique_ptr<PendingMod> owned;
	for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
		if (it->get() == pm) {
			owned = std::move(*it);
			g_pending.erase(it);
			break;
		}
	}
	uint64_t gen = 0;
	// A good result alone does not commit: the new agent must still count as registered at this
	// moment.
	if (r == 0 && !ua_isregistered(pm->new_ua))
		r = RV_EPROTO;
	if (r == 0) {
		std::lock_guard<std::mutex> lock(s.mu);
		// An agent that already serves another id must not be mapped twice, so this turns the
		// commit into a rollback.
		Entry *other = entry_by_ua(pm->new_ua);
		if (other && other->id != pm->id) {
			r = RV_EEXIST;
		} else if (Entry *e = entry_by_id(pm->id)) {
			if (e->ua != pm->new_ua) {
				// The inbound preference is taken from the old agent before the pointer to it is
				// overwritten.
				ua_set_inbound_preferred(e->ua, false);
				e->ua = pm->new_ua;
			}
			ua_set_inbound_preferred(pm->new_ua, true);
			e->generation = gen = next_generation();
		} else {
			// The id has no entry, so it is mapped afresh under the same number. The next id is
			// moved past it: committing id 7 while g_next_id is 5 makes it 8, so 7 is not handed
			// out again.
			g_accounts.push_back({pm->id, pm->new_ua, gen = next_generation(), true});
			ua_set_inbound_preferred(pm->new_ua, true);
			if (g_next_id <= pm->id)
				g_next_id = pm->id + 1;
		}
	}
	if (r == 0) {
		// Raised after the lock's scope has closed and the map already shows the new agent, so a
		// handler may look the account up.
		raise(&engine_start_config::on_registration, pm->id, gen, pm->status > 0 ? pm->status : 200,
			"Account modification committed", 0, "");
		publish_route_state(pm->new_ua, pm->id, "account-modification-committed");
		if (!presence_rebind_account(pm->id))
			log_warning("account modification: presence rebind incomplete acc_id=%d\n", pm->id);
		// The old binding, when the registrar still holds it, goes now that
		// the new one is in place.
		const bool moved = binding_left_behind(pm->old_ua, pm->new_ua);
		if (moved)
			ua_withdraw_for_removal(pm->old_ua);
		else
			ua_stop_register(pm->old_ua);
		// Calls in progress stay on the old agent, which is why it is retained rather than
		// destroyed. Otherwise it lives on only as long as a withdrawal needs it.
		if (ua_calls(pm->old_ua) && ua_calls(pm->old_ua)->head) {
			auto r2 = std::make_unique<Retained>();
			r2->id = pm->id;
			r2->ua = pm->old_ua;
			tmr_init(&r2->tmr);
			tmr_start(&r2->tmr, 1000, retained_check, r2.get());
			g_retained.push_back(std::move(r2));
		} else if (moved && ua_registration_withdrawal_pending(pm->old_ua)) {
			await_withdrawal(pm->old_ua);
		} else {
			destroy_ua(pm->old_ua);
		}
		raise(&engine_start_config::on_account_modification, pm->id, 0, gen);
	} else {
		// Rollback: the old agent never left the map, so clearing its mark is enough to put it
		// back in full service. The generation reported is 0.
		ua_set_superseded(pm->old_ua, false);
		destroy_ua(pm->new_ua);
		raise(&engine_start_config::on_account_modification, pm->id, r, uint64_t(0));
	}
}

// Runs 1 ms after modification_event stored the result, so that the new agent is not destroyed
// from inside the event that reports on it.
void modification_timer(void *arg)
{
	auto *pm = static_cast<PendingMod *>(arg);
	complete_modification(pm, pm->result);
}

void modification_timeout(void *arg)
{
	complete_modification(static_cast<PendingMod *>(arg), RV_ETIMEDOUT);
}

struct RegisterArgs {
	const engine_account_config *c;
	int32_t *id;
};

// The agent is mapped and *id written before ua_register, so events during registration already
// find the id. If registration fails to start, the entry is removed and the agent destroyed,
// though *id keeps its number.
int register_cmd(void *arg)
{
	auto *a = static_cast<RegisterArgs *>(arg);
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		// Cleared at each attempt, so that engine_register_port_failure speaks of the latest one.
		g_register_port = {0, -1, 0, ""};
	}
	struct ua *ua = nullptr;
	int err = build_ua(*a->c, &ua);
	if (err)
		return err;
	int32_t id;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		if (Entry *e = entry_by_ua(ua)) {
			id = e->id;
		} else {
			try {
				g_accounts.push_back({g_next_id, ua, next_generation(), true});
			} catch (const std::bad_alloc &) {
				destroy_ua(ua);
				return RV_ENOMEM;
			}
			// The number is used up only after push_back succeeded.
			id = g_next_id++;
			ua_set_inbound_preferred(ua, true);
		}
	}
	if (a->id)
		*a->id = id;
	err = ua_register(ua);
	if (err) {
		const struct uag_bind_failure b = uag_last_bind_failure();
		{
			std::lock_guard<std::mutex> lock(shim().mu);
			remove_entry(id);
			// The port is recorded only when the bind failure is the very error ua_register
			// returned; any other cause leaves the transport at -1.
			if (b.err && err == b.err) {
				g_register_port.error = b.err;
				g_register_port.transport = b.tp;
				g_register_port.port = sa_port(&b.laddr);
				(void)base_snprintf(
					g_register_port.address, sizeof(g_register_port.address), "%j", &b.laddr);
			}
		}
		ua_set_inbound_preferred(ua, false);
		destroy_ua(ua);
	}
	return err;
}

// Adding or dropping a pin counts as a change, two missing pins do not. Present pins are compared
// over 32 bytes.
bool pin_changed(const struct account *was, const struct account *now)
{
	const uint8_t *a = account_tls_fingerprint(was);
	const uint8_t *b = account_tls_fingerprint(now);
	if (!a || !b)
		return a != b;
	return std::memcmp(a, b, 32) != 0;
}

struct ModifyArgs {
	int32_t id;
	const engine_account_config *c;
};

// Starts a second agent beside the mapped one. A return of 0 means only that its registration is
// under way; the outcome comes through on_account_modification.
int modify_cmd(void *arg)
{
	auto *a = static_cast<ModifyArgs *>(arg);
	if (pending_of_id(a->id))
		return RV_EBUSY;
	struct ua *old_ua = account_ua(a->id);
	if (!old_ua)
		return RV_ENOENT;
	struct ua *ua = nullptr;
	int err = build_ua(*a->c, &ua);
	if (err)
		return err;
	// A refused server certificate holds the line's routes back for long;
	// a new pin is the user's answer to it and is tried at once.
	if (pin_changed(ua_account(old_ua), ua_account(ua))) {
		const uint32_t n = ua_clear_security_holds(ua);
		log_info(
			"account modification: certificate pin changed acc_id=%d security holds lifted=%u\n", a->id, n);
	}
	auto pm = std::make_unique<PendingMod>();
	pm->id = a->id;
	pm->old_ua = old_ua;
	pm->new_ua = ua;
	tmr_init(&pm->tmr);
	PendingMod *p = pm.get();
	// Listed before ua_register so that modification_event recognises the new agent even if its
	// event comes during that call. p stays usable, since only ownership moves.
	g_pending.push_back(std::move(pm));
	tmr_start(&p->tmr, 60000, modification_timeout, p);
	// The line's messages are checked against the changed pin from now on.
	ua_set_superseded(old_ua, true);
	err = ua_register(ua);
	if (err) {
		ua_set_superseded(old_ua, false);
		// Undone by hand and not through complete_modification, so no callback is raised: the
		// returned error is the report. The timer is cancelled before its record is freed.
		tmr_cancel(&p->tmr);
		g_pending.remove_if([p](const auto &x) { return x.get() == p; });
		destroy_ua(ua);
	}
	return err;
}

int delete_cmd(void *arg)
{
	int32_t id = *static_cast<int32_t *>(arg);
	// A running modification is cancelled first, which leaves the mapped agent as the one to
	// remove. That holds even when the deletion is then refused because of calls.
	if (PendingMod *pm = pending_of_id(id))
		complete_modification(pm, RV_ECANCELED);
	struct ua *ua = account_ua(id);
	if (!ua)
		return RV_ENOENT;
	if (ua_calls(ua) && ua_calls(ua)->head)
		return RV_EBUSY;
	presence_remove_account(id);
	ua_withdraw_for_removal(ua);
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		remove_entry(id);
	}
	ua_set_inbound_preferred(ua, false);
	(void)account_set_regint(ua_account(ua), 0); // only a null account is refused
	// The account is unmapped by now, so the caller gets 0 at once while the agent may live on up
	// to 300 s for its withdrawal.
	if (ua_registration_withdrawal_pending(ua)) {
		await_withdrawal(ua);
		return 0;
	}
	destroy_ua(ua);
	return 0;
}

struct SetRegArgs {
	int32_t id;
	int32_t on;
};

int set_registration_cmd(void *arg)
{
	auto *a = static_cast<SetRegArgs *>(arg);
	struct ua *ua = account_ua(a->id);
	if (!ua)
		return RV_ENOENT;
	if (a->on)
		return ua_register(ua);
	ua_unregister(ua);
	return 0;
}

// Withdraws every registered line as its removal does and keeps it from
// registering again; the lines stay mapped.
int withdraw_registrations_cmd(void *arg)
{
	// The pointers are copied so that the agents are worked on without holding the mutex.
	std::vector<struct ua *> lines;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		for (const Entry &e : g_accounts)
			lines.push_back(e.ua);
	}
	int n = 0;
	for (struct ua *ua : lines) {
		// Lines that are not registered are neither touched nor counted.
		if (!ua_isregistered(ua))
			continue;
		ua_withdraw_for_removal(ua);
		(void)account_set_regint(ua_account(ua), 0);
		++n;
	}
	*static_cast<int *>(arg) = n;
	return 0;
}

// Sums over mapped, removed and retained agents, because a withdrawal may be running in any of
// these places after a deletion, a modification or engine_withdraw_registrations.
int registrations_withdrawing_cmd(void *arg)
{
	int n = 0;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		for (const Entry &e : g_accounts)
			n += ua_unregister_pending(e.ua);
	}
	for (const auto &r : g_removals)
		n += ua_unregister_pending(r->ua);
	for (const auto &r : g_retained)
		n += ua_unregister_pending(r->ua);
	*static_cast<int *>(arg) = n;
	return 0;
}

} // namespace

// Takes the shim mutex, which is not recursive, so do not call it with that mutex held. The lock
// covers the lookup and not the later use of the agent.
struct ua *account_ua(int32_t id)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_id(id);
	return e ? e->ua : nullptr;
}

int32_t account_id_of(const struct ua *ua)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_ua(ua);
	return e ? e->id : -1;
}

uint64_t account_generation_of(const struct ua *ua)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_ua(ua);
	return e ? e->generation : 0;
}

bool account_accepting(int32_t id)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_id(id);
	return e && e->accepting;
}

// Lets calls that stayed on a replaced agent still be tied to their account id, which entry_by_ua
// can no longer give. Belongs to the SIP thread.
int32_t retained_account_id(const struct ua *ua)
{
	for (auto &r : g_retained)
		if (r->ua == ua)
			return r->id;
	return -1;
}

// Returns true when the agent is the new one of a pending modification. Event 0 is claimed without
// effect, 1 is success and others are failures. Event 1 with status 0 becomes 200 and result 0;
// event 2 with status 0 becomes 500, and so does the result.
bool modification_event(const struct ua *ua, int event, int status)
{
	for (auto &p : g_pending) {
		if (p->new_ua != ua)
			continue;
		if (event == 0)
			return true;
		int st = status ? status : (event == 1 ? 200 : 500);
		p->status = st;
		p->result = event == 1 && st >= 200 && st <= 299 ? 0 : st;
		// Starting the same timer again replaces the 60 s timeout.
		tmr_start(&p->tmr, 1, modification_timer, p.get());
		return true;
	}
	return false;
}

bool account_modification_pending(int32_t id)
{
	return pending_of_id(id) != nullptr;
}

bool ua_under_modification(const struct ua *ua)
{
	for (auto &p : g_pending)
		if (p->new_ua == ua)
			return true;
	return false;
}

// Cancels every timer whose argument is a record in these lists and destroys the uncommitted
// agents. The records themselves stay, because accounts_stop_cleanup still reports the pending
// ones.
void accounts_teardown()
{
	for (auto &p : g_pending) {
		tmr_cancel(&p->tmr);
		ua_destroy(p->new_ua);
		p->new_ua = nullptr;
	}
	for (auto &r : g_retained)
		tmr_cancel(&r->tmr);
	for (auto &r : g_removals)
		tmr_cancel(&r->tmr);
}

// Call after accounts_teardown: the records freed here are timer arguments until then. Each
// modification still pending is reported as cancelled before its list is cleared.
void accounts_stop_cleanup()
{
	for (auto &p : g_pending)
		if (auto fn = shim().cb.on_account_modification)
			fn(p->id, RV_ECANCELED, 0);
	g_pending.clear();
	g_retained.clear();
	g_removals.clear();
	g_accounts.clear();
	std::vector<Entry>().swap(g_accounts);
	g_next_id = 1;
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_register_account(const struct engine_account_config *config, int32_t *acc_id)
{
	if (!config || !config->address)
		return RV_EINVAL;
	RegisterArgs a{config, acc_id};
	return run_on_sip_thread(register_cmd, &a);
}

extern "C" int engine_register_port_failure(struct engine_start_failure *failure)
{
	if (!failure)
		return RV_EINVAL;
	std::lock_guard<std::mutex> lock(shim().mu);
	if (g_register_port.transport < 0)
		return RV_ENOENT;
	*failure = g_register_port;
	return 0;
}

extern "C" int engine_modify_account(int32_t acc_id, const struct engine_account_config *config)
{
	if (!config || !config->address)
		return RV_EINVAL;
	ModifyArgs a{acc_id, config};
	return run_on_sip_thread(modify_cmd, &a);
}

extern "C" int engine_delete_account(int32_t acc_id)
{
	return run_on_sip_thread(delete_cmd, &acc_id);
}

extern "C" int engine_set_account_registration(int32_t acc_id, int32_t on)
{
	SetRegArgs a{acc_id, on};
	return run_on_sip_thread(set_registration_cmd, &a);
}

// A failure to reach the SIP thread also gives 0, so 0 does not prove that no line was registered.
extern "C" int engine_withdraw_registrations(void)
{
	int n = 0;
	if (run_on_sip_thread(withdraw_registrations_cmd, &n))
		return 0;
	return n;
}

extern "C" int engine_registrations_withdrawing(void)
{
	int n = 0;
	if (run_on_sip_thread(registrations_withdrawing_cmd, &n))
		return 0;
	return n;
}

extern "C" uint64_t engine_account_mapping_generation(int32_t acc_id)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_id(acc_id);
	return e ? e->generation : 0;
}

// Works on the map under the mutex, without going through the SIP thread.
extern "C" int engine_set_account_accepting_new_calls(int32_t acc_id, int32_t accepting)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	Entry *e = entry_by_id(acc_id);
	if (!e)
		return RV_ENOENT;
	e->accepting = accepting != 0;
	return 0;
}
