// User agents: creation from an account line, extensions, contact user,
// registrations, header printers and accessors.
#include "ua_int.h"

#include <base/afam.h>
#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/tls.h>

#include <uacore/account.h>
#include <uacore/bevent.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/reg.h>
#include <uacore/uag_bind.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

// Creates user agents from account lines and runs their registrations, certificates, extensions
// and SIP header output. ua_alloc parses the line, picks the contact user, adds certificates and
// lets apply_account create the registration entries before the agent joins the shared uag_list.
// ua_register and ua_fallback both go through start_register, which walks ua->regl, and many of
// the queries walk the same list until one entry answers. Agents are reference counted, so
// destructor cleans up only when the last holder lets go, which may be after ua_destroy.
// ua_reg_auth collects realms in a context of this type, and ua_auth consults the agent's own one.
struct ua_auth_ctx {
	struct account *acc; // referenced
	std::vector<std::string> realms;
};

namespace {

void auth_ctx_destructor(void *arg)
{
	auto *ctx = static_cast<struct ua_auth_ctx *>(arg);
	mem_deref(ctx->acc);
	// The block comes from mem_zalloc and the object from placement new, so the vector is freed
	// only by this explicit destructor call.
	ctx->~ua_auth_ctx();
}

struct ua_auth_ctx *auth_ctx_alloc(struct account *acc)
{
	void *mem = mem_zalloc(sizeof(struct ua_auth_ctx), auth_ctx_destructor);
	if (!mem)
		return nullptr;
	auto *ctx = new (mem) ua_auth_ctx{};
	// The context holds its own reference, so the account stays valid even if the context outlives
	// the agent.
	ctx->acc = static_cast<struct account *>(mem_ref(acc));
	return ctx;
}

bool realm_known(const struct ua_auth_ctx *ctx, const char *realm)
{
	for (const auto &r : ctx->realms)
		if (!str_casecmp(r.c_str(), realm))
			return true;
	return false;
}

void destructor(void *arg)
{
	auto *ua = static_cast<struct ua *>(arg);

	// Also reached by agents that ua_destroy has already unlinked and by ones that failed in
	// ua_alloc before joining the list.
	list_unlink(&ua->le);
	if (!list_isempty(&ua->regl))
		(void)bevent_ua_emit(UA_EVENT_UNREGISTERING, ua, "");

	// The events go out before the flush, while the call objects still exist. After ua_destroy the
	// list has already been emptied, so those calls are not reported twice.
	for (struct le *le = list_head(&ua->calls); le; le = le->next)
		(void)bevent_call_emit(
			UA_EVENT_CALL_CLOSED, static_cast<struct call *>(le->data), "User-Agent deleted");
	list_flush(&ua->calls);
	list_flush(&ua->regl);
	list_flush(&ua->custom_hdrs);
	// A line added again must not find this agent's certificates.
	if (ua->acc && account_luri(ua->acc))
		sip_transp_rm_ccert(uag_sip(), account_luri(ua->acc), ua);
	tls_rm_certf(uag_tls(), ua);
	// After a ua_alloc that stopped halfway, some of these fields are still null from mem_zalloc.
	mem_deref(ua->cuser);
	mem_deref(ua->pub_gruu);
	mem_deref(ua->auth);
	mem_deref(ua->acc);

	uag_agent_gone();
}

bool outbound_mode(const struct account *acc)
{
	// The caller must have ruled out a null sipnat first, as apply_account does.
	return !str_casecmp(account_sipnat(acc), "outbound");
}

// Extensions and registrations from the account.
int apply_account(struct ua *ua)
{
	const struct config *cfg = conf_config();
	const struct account *acc = ua->acc;

	if (cfg->sip.uuid[0])
		ua_add_extension(ua, "gruu");

	int err = 0;
	if (account_sipnat(acc) && outbound_mode(acc)) {
		ua_add_extension(ua, "path");
		ua_add_extension(ua, "outbound");
		if (!cfg->sip.uuid[0]) {
			log_warning("ua: outbound requires valid UUID!\n");
			return RV_ENOSYS;
		}
		// Without a registration interval no entry is created. An empty regl is therefore how the
		// rest of the code recognises an agent that does not register.
		if (account_regint(acc)) {
			// Ids 1 and 2 stand for outbound proxies 0 and 1, and start_register turns the id back
			// into the proxy index. If only the second proxy is set, the list holds a single entry
			// with id 2.
			if (account_outbound(acc, 0) && account_outbound(acc, 0)[0])
				err = reg_add(&ua->regl, ua, 1);
			if (!err && account_outbound(acc, 1) && account_outbound(acc, 1)[0])
				err = reg_add(&ua->regl, ua, 2);
		}
	} else if (account_regint(acc)) {
		// Id 0 marks a plain registration, whose proxy is chosen by its position in the list.
		err = reg_add(&ua->regl, ua, 0);
	}
	if (err)
		return err;

	ua_add_extension(ua, "replaces");
	ua_add_extension(ua, "norefersub");
	if (account_rel100_mode(acc) != REL100_DISABLED)
		ua_add_extension(ua, "100rel");
	return 0;
}

// The contact user: the URI's user part, made unique with a random suffix
// when configured or when another agent already uses that user part.
int make_cuser(struct ua *ua)
{
	const struct uri *luri = account_luri(ua->acc);
	bool random = false;
	if (struct conf *conf = conf_cur())
		(void)conf_get_bool(conf, "sip_cuser_random", &random);

	// The new agent is not in this list yet, so it cannot clash with itself. The comparison uses
	// the account's user part, not the other agent's contact user, so a second "alice" gets a
	// suffix even if the first one already has one.
	for (struct le *le = list_head(uag_list()); le && !random; le = le->next) {
		const auto *other = static_cast<const struct ua *>(le->data);
		const struct uri *ouri = account_luri(other->acc);
		if (ouri && !pl_cmp(&ouri->user, &luri->user))
			random = true;
	}

	int err;
	if (random) {
		char suffix[16];
		err = rand_str(suffix, sizeof(suffix));
		if (!err)
			err = base_sdprintf(&ua->cuser, "%r-%s", &luri->user, suffix);
	} else {
		err = pl_strdup(&ua->cuser, &luri->user);
	}
	if (!err)
		log_debug("ua: contact user %s\n", ua->cuser);
	return err;
}

int add_certificate(struct ua *ua)
{
	const char *cert = account_cert(ua->acc);
	if (!cert || !cert[0])
		return 0;

	const struct uri *luri = account_luri(ua->acc);
	if (struct sip *sip = uag_sip()) {
		// The agent pointer passed here and to tls_add_certf is the key by which destructor
		// removes both certificates. If the second step fails, ua_alloc drops the agent and the
		// first is removed that way.
		int err = sip_transp_add_ccert(sip, luri, cert, ua);
		if (err) {
			log_warning("ua: SIP/TLS add client certificate %s failed: %m\n", cert, err);
			return err;
		}
	}
	if (struct tls *tls = uag_tls()) {
		char host[256];
		(void)pl_strcpy(&luri->host, host, sizeof(host));
		int err = tls_add_certf(tls, cert, host, ua);
		if (err) {
			log_warning("ua: SIP/TLS add server certificate %s failed: %m\n", cert, err);
			return err;
		}
	}
	return 0;
}

// Adapter that lets "%H" print a URI through uri_encode.
int print_uri(struct base_print_target *pt, const void *arg)
{
	return uri_encode(pt, static_cast<const struct uri *>(arg));
}

int start_register(struct ua *ua, bool fallback)
{
	if (!ua)
		return RV_EINVAL;

	const struct account *acc = ua->acc;
	log_debug(fallback ? "ua: ua_fallback %s\n" : "ua: ua_register %s\n", account_aor(acc));
	if (!account_regint(acc))
		return 0;

	// The registrar: the account URI without its user part.
	struct uri ruri = *account_luri(acc);
	ruri.user = pl{};
	char *reg_uri = nullptr;
	int err = base_sdprintf(&reg_uri, "%H", print_uri, &ruri);
	if (err)
		return err;

	const struct config *cfg = conf_config();
	char params[256] = "";
	size_t pos = 0;
	// Advances pos only if the text and its terminator fit. At pos 250 a piece of 5 characters is
	// accepted and one of 6 is refused, since 256 would leave no room for the terminator. A
	// negative print result is refused too.
	auto add = [&](int n) -> int {
		if (n < 0 || pos + static_cast<size_t>(n) >= sizeof(params))
			return RV_ENOMEM;
		pos += static_cast<size_t>(n);
		return 0;
	};
	if (cfg->sip.uuid[0])
		err = add(base_snprintf(
			params + pos, sizeof(params) - pos, ";+sip.instance=\"<urn:uuid:%s>\"", cfg->sip.uuid));
	if (!err && account_regq(acc) && account_regq(acc)[0])
		err = add(base_snprintf(params + pos, sizeof(params) - pos, ";q=%s", account_regq(acc)));
	if (!err && account_mnat(acc) && account_mnat(acc)->ftag)
		err = add(base_snprintf(params + pos, sizeof(params) - pos, ";%s", account_mnat(acc)->ftag));
	if (err) {
		mem_deref(reg_uri);
		return RV_ENOMEM;
	}

	if (list_isempty(&ua->regl))
		err = apply_account(ua);

	// Sent before the first reg_register call, so listeners hear of the attempt before its
	// outcome. A fallback attempt is not announced.
	if (!err && !fallback && !list_isempty(&ua->regl))
		(void)bevent_ua_emit(UA_EVENT_REGISTERING, ua, "");

	unsigned i = 0;
	// The first real error ends the walk, and later entries are not tried.
	for (struct le *le = list_head(&ua->regl); le && !err; le = le->next, ++i) {
		auto *reg = static_cast<struct reg *>(le->data);
		if (!list_isempty(&ua->custom_hdrs))
			(void)reg_set_custom_hdrs(reg, &ua->custom_hdrs);
		// Outbound registrations use the proxy their id names.
		const unsigned ix = reg_id(reg) > 0 ? static_cast<unsigned>(reg_id(reg) - 1) : i;
		// An entry with id 2 takes proxy 1 even when it is alone at list position 0. A fallback
		// passes interval 0 in place of the account's own.
		err = reg_register(reg, reg_uri, params, fallback ? 0 : account_regint(acc), account_outbound(acc, ix));
		// A REGISTER of this registration is under way (a transport reset
		// right after the line was registered, say): its answer tells.
		if (err == RV_EBUSY) {
			log_info("ua: %s: registration %d already under way\n", account_aor(acc), reg_id(reg));
			err = 0;
		}
	}
	mem_deref(reg_uri);

	// No transport for the registrar's address: a SIP port that could not
	// be opened is the reason.
	if (err == RV_EPROTONOSUPPORT) {
		// Replaces the general error only if a bind failure was recorded; otherwise
		// RV_EPROTONOSUPPORT is reported as it is.
		const struct uag_bind_failure b = uag_last_bind_failure();
		if (b.err) {
			log_warning("ua: %s port %J cannot be opened (%m)\n", sip_transp_name(b.tp), &b.laddr, b.err);
			err = b.err;
		}
	}

	if (err) {
		log_warning("ua: SIP%s register failed: %m\n", fallback ? " fallback" : "", err);
		(void)bevent_ua_emit(fallback ? UA_EVENT_FALLBACK_FAIL : UA_EVENT_REGISTER_FAIL, ua, "%m", err);
	}
	return err;
}

} // namespace

int ua_reg_auth(char **username, char **password, const char *realm, void *arg)
{
	auto *ctx = static_cast<struct ua_auth_ctx *>(arg);
	if (!ctx)
		return RV_EINVAL;
	// Empty realms are skipped and repeats, compared without regard to case, are stored once, so
	// periodic challenges do not grow the list.
	if (realm && realm[0] && !realm_known(ctx, realm))
		ctx->realms.emplace_back(realm);
	return account_auth(ctx->acc, username, password);
}

int ua_auth(char **username, char **password, const char *realm, void *arg)
{
	auto *ua = static_cast<struct ua *>(arg);
	if (!ua || !realm)
		return RV_EINVAL;

	const struct uri *luri = account_luri(ua->acc);
	// Credentials are given for the account's own host or a realm already recorded in ua->auth.
	// Any other realm gets RV_EAUTH, which keeps the password from being used towards a foreign
	// server.
	if (!pl_strcasecmp(&luri->host, realm) || realm_known(ua->auth, realm))
		return account_auth(ua->acc, username, password);

	log_info("ua: %H: no credentials for foreign realm '%s'\n", ua_printf, ua, realm);
	return RV_EAUTH;
}

int ua_alloc(struct ua **uap, const char *line)
{
	if (!line)
		return RV_EINVAL;

	auto *ua = static_cast<struct ua *>(mem_zalloc(sizeof(struct ua), destructor));
	if (!ua)
		return RV_ENOMEM;
	// The destructor walks these lists, so they are set up before the first step that can fail.
	list_init(&ua->regl);
	list_init(&ua->calls);
	list_init(&ua->custom_hdrs);

	int err = account_alloc(&ua->acc, line);
	if (!err) {
		ua->auth = auth_ctx_alloc(ua->acc);
		if (!ua->auth)
			err = RV_ENOMEM;
	}
	if (!err)
		err = make_cuser(ua);
	if (err)
		goto out;

	if (account_sipnat(ua->acc))
		log_info("%H: Using sipnat: '%s'\n", ua_printf, ua, account_sipnat(ua->acc));
	if (account_mnat(ua->acc)) {
		log_info("%H: Using medianat '%s'\n", ua_printf, ua, account_medianat(ua->acc));
		if (!str_casecmp(account_medianat(ua->acc), "ice"))
			ua_add_extension(ua, "ice");
	}
	if (account_menc(ua->acc))
		log_info("%H: Using media encryption '%s'\n", ua_printf, ua, account_mediaenc(ua->acc));

	err = add_certificate(ua);
	if (!err)
		err = apply_account(ua);
	if (err)
		goto out;

	// Joining the list comes last: other code never meets a half-built agent there, and the error
	// path has only to drop the reference.
	list_append(uag_list(), &ua->le, ua);
	(void)bevent_ua_emit(UA_EVENT_CREATE, ua, "%s", account_aor(ua->acc));

out:
	if (err) {
		mem_deref(ua);
		return err;
	}
	if (uap)
		*uap = ua;
	return 0;
}

int ua_update_account(struct ua *ua)
{
	if (!ua)
		return RV_EINVAL;
	// apply_account appends, so both the tags and the entries must be emptied first; otherwise
	// each update would double them.
	ua->extensionc = 0;
	list_flush(&ua->regl);
	return apply_account(ua);
}

// Returns how many references others still hold. With three references the result is 2 and the
// agent lives on, unlisted and without calls; with one it is 0 and the agent is freed here.
uint32_t ua_destroy(struct ua *ua)
{
	if (!ua)
		return 0;

	// Unlinked before the events, so a handler that walks uag_list no longer finds this agent.
	list_unlink(&ua->le);
	(void)bevent_ua_emit(UA_EVENT_DESTROY, ua, "");
	for (struct le *le = list_head(&ua->calls); le; le = le->next)
		(void)bevent_call_emit(
			UA_EVENT_CALL_CLOSED, static_cast<struct call *>(le->data), "User-Agent deleted");
	list_flush(&ua->calls);

	// Must be read before mem_deref, after which the agent may no longer exist.
	const uint32_t left = mem_nrefs(ua) - 1;
	mem_deref(ua);
	return left;
}

int ua_register(struct ua *ua)
{
	return start_register(ua, false);
}

int ua_fallback(struct ua *ua)
{
	if (!ua)
		return RV_EINVAL;
	// An account without a fallback interval counts as success and sends nothing.
	if (!account_fbregint(ua->acc))
		return 0;
	return start_register(ua, true);
}

void ua_stop_register(struct ua *ua)
{
	// Agents without entries stay silent. ua_unregister and ua_withdraw_for_removal use the same
	// guard and event, and differ only in the call made on each entry.
	if (!ua || list_isempty(&ua->regl))
		return;
	(void)bevent_ua_emit(UA_EVENT_UNREGISTERING, ua, "");
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		reg_stop(static_cast<struct reg *>(le->data));
}

void ua_unregister(struct ua *ua)
{
	if (!ua || list_isempty(&ua->regl))
		return;
	(void)bevent_ua_emit(UA_EVENT_UNREGISTERING, ua, "");
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		reg_unregister(static_cast<struct reg *>(le->data));
}

void ua_withdraw_for_removal(struct ua *ua)
{
	if (!ua || list_isempty(&ua->regl))
		return;
	(void)bevent_ua_emit(UA_EVENT_UNREGISTERING, ua, "");
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		reg_withdraw_for_removal(static_cast<struct reg *>(le->data));
}

bool ua_registration_withdrawal_pending(const struct ua *ua)
{
	if (!ua)
		return false;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (reg_withdrawal_pending(static_cast<const struct reg *>(le->data)))
			return true;
	return false;
}

bool ua_unregister_pending(const struct ua *ua)
{
	if (!ua)
		return false;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (reg_unregister_pending(static_cast<const struct reg *>(le->data)))
			return true;
	return false;
}

void ua_abandon_registration_withdrawal(struct ua *ua)
{
	if (!ua)
		return;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		reg_abandon_withdrawal(static_cast<struct reg *>(le->data));
}

// Tells whether the holder's registrations list a contact of the other agent: 1 if one is listed,
// 0 if each contact is known to be absent, -1 if that cannot be decided.
int ua_lists_binding_of(const struct ua *holder, const struct ua *ua)
{
	if (!holder || !ua || list_isempty(&holder->regl) || list_isempty(&ua->regl))
		return -1;
	int out = 0;
	for (struct le *le = list_head(&ua->regl); le; le = le->next) {
		const char *contact = reg_contact(static_cast<const struct reg *>(le->data));
		// A registration without a contact leaves the question open, and the walk ends there.
		if (!contact)
			return -1;
		bool known = false;
		for (struct le *h = list_head(&holder->regl); h; h = h->next) {
			const int v = reg_lists_binding(static_cast<const struct reg *>(h->data), contact);
			if (v == 1)
				return 1;
			// One definite "not listed" from a holder entry settles this contact. If contact A
			// gets 0 but contact B gets only undecided answers, the result is -1, unless a later
			// contact is found listed.
			known = known || v == 0;
		}
		if (!known)
			out = -1;
	}
	return out;
}

bool ua_isregistered(const struct ua *ua)
{
	if (!ua)
		return false;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (reg_isok(static_cast<const struct reg *>(le->data)))
			return true;
	return false;
}

bool ua_refused_certificate(const struct ua *ua, uint8_t *sha256)
{
	if (!ua)
		return false;
	// The first entry that reports a refused certificate wins, and sha256 is handed to it
	// unchanged.
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (reg_refused_certificate(static_cast<const struct reg *>(le->data), sha256))
			return true;
	return false;
}

int ua_refresh_registration_routes(struct ua *ua)
{
	if (!ua)
		return RV_EINVAL;
	if (list_isempty(&ua->regl))
		return RV_ENOENT;

	// A recovery step may emit events whose handlers drop the agent or a
	// registration: hold both for the walk.
	std::vector<struct reg *> regs;
	// Reserving up front means the push_back calls below cannot throw while references are held.
	try {
		regs.reserve(list_count(&ua->regl));
	} catch (const std::bad_alloc &) {
		return RV_ENOMEM;
	}
	mem_ref(ua);
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		regs.push_back(static_cast<struct reg *>(mem_ref(le->data)));

	// One accepted request makes the whole call succeed. If all entries refuse, the caller gets
	// the first error, not the last.
	int first = 0;
	bool accepted = false;
	for (struct reg *reg : regs) {
		int err = reg_request_route_recovery(reg);
		if (!err)
			accepted = true;
		else if (!first)
			first = err;
	}
	for (struct reg *reg : regs)
		mem_deref(reg);
	mem_deref(ua);
	return accepted ? 0 : first;
}

int ua_registration_route_get_info(const struct ua *ua, void *info)
{
	if (!ua || !info)
		return RV_EINVAL;
	uint32_t size;
	// The caller's structure begins with its own size. It is read with memcpy because info is
	// untyped and its alignment is unknown.
	memcpy(&size, info, sizeof(size));
	if (size < REG_ROUTE_INFO_MIN)
		return RV_EINVAL;

	struct reg_route_info chosen = {}, rec = {};
	bool have = false;
	for (struct le *le = list_head(&ua->regl); le; le = le->next) {
		rec = {};
		rec.size = REG_ROUTE_INFO_SIZE;
		if (reg_get_route_info(static_cast<const struct reg *>(le->data), &rec))
			continue;
		// A registered entry is taken at once. Until one turns up, the first entry that delivers
		// any information is kept as the substitute.
		if (rec.registered) {
			chosen = rec;
			have = true;
			break;
		}
		if (!have) {
			chosen = rec;
			have = true;
		}
	}
	if (!have)
		return RV_ENOENT;

	// The size field reports the full structure, while the copy stops at the caller's size. A
	// caller with a shorter structure thus gets a valid prefix and nothing is written past its
	// end.
	chosen.size = REG_ROUTE_INFO_SIZE;
	memcpy(info, &chosen, size < REG_ROUTE_INFO_SIZE ? size : REG_ROUTE_INFO_SIZE);
	return 0;
}

struct sip_route_binding *ua_originating_route_binding(const struct ua *ua, const char *outbound)
{
	if (!ua)
		return nullptr;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (struct sip_route_binding *b =
				reg_route_binding(static_cast<const struct reg *>(le->data), outbound))
			return b;
	return nullptr;
}

uint32_t ua_originating_service_routes(const struct ua *ua, const char *outbound, const char **routes, uint32_t max)
{
	if (!ua || !routes || !max)
		return 0;
	// Routes come from the first entry that has some; those of several registrations are not
	// merged.
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (uint32_t n = reg_service_routes(static_cast<const struct reg *>(le->data), outbound, routes, max))
			return n;
	return 0;
}

struct account *ua_account(const struct ua *ua)
{
	return ua ? ua->acc : nullptr;
}

struct list *ua_calls(const struct ua *ua)
{
	// Hands out the agent's own list, not a copy, so changes by the caller act on the agent.
	return ua ? const_cast<struct list *>(&ua->calls) : nullptr;
}

const char *ua_cuser(const struct ua *ua)
{
	return ua ? ua->cuser : nullptr;
}

const char *ua_local_cuser(const struct ua *ua)
{
	return ua_cuser(ua);
}

const char *ua_outbound(const struct ua *ua)
{
	return ua ? account_outbound(ua->acc, 0) : nullptr;
}

bool ua_catchall(const struct ua *ua)
{
	return ua && account_catchall(ua->acc);
}

void ua_set_inbound_preferred(struct ua *ua, bool preferred)
{
	if (ua)
		ua->inbound_preferred = preferred;
}

bool ua_inbound_preferred(const struct ua *ua)
{
	return ua && ua->inbound_preferred;
}

void ua_set_superseded(struct ua *ua, bool superseded)
{
	if (ua)
		ua->superseded = superseded;
}

const char *ua_pub_gruu(const struct ua *ua)
{
	return ua ? ua->pub_gruu : nullptr;
}

int ua_pub_gruu_set(struct ua *ua, const struct pl *pl)
{
	if (!ua)
		return RV_EINVAL;
	// The copy is made before the old value is released. A failed copy leaves the old GRUU in
	// place, and pl may even point into it. A null or empty pl clears the value.
	char *copy = nullptr;
	if (pl && pl->p && pl->l) {
		int err = pl_strdup(&copy, pl);
		if (err)
			return err;
	}
	mem_deref(ua->pub_gruu);
	ua->pub_gruu = copy;
	return 0;
}

struct list *ua_regl(const struct ua *ua)
{
	return ua ? const_cast<struct list *>(&ua->regl) : nullptr;
}

const struct list *ua_custom_hdrs(const struct ua *ua)
{
	return ua ? &ua->custom_hdrs : nullptr;
}

void ua_add_extension(struct ua *ua, const char *ext)
{
	if (!ua || !ext)
		return;
	// At the limit the tag is dropped with a warning, and the caller is not told.
	if (ua->extensionc >= UA_EXTENSIONS_MAX) {
		log_warning("ua: maximum %zu number of SIP extensions\n", static_cast<size_t>(UA_EXTENSIONS_MAX));
		return;
	}
	// Only the pointer is stored, so ext must stay valid as long as the agent uses it. The callers
	// here pass string literals.
	ua->extensionv[ua->extensionc++] = ext;
}

bool ua_has_extension(const struct ua *ua, const struct pl *tag)
{
	if (!ua || !tag)
		return false;
	for (size_t i = 0; i < ua->extensionc; ++i)
		if (!pl_strcasecmp(tag, ua->extensionv[i]))
			return true;
	return false;
}

int ua_add_custom_hdr(struct ua *ua, const struct pl *name, const struct pl *value)
{
	if (!ua || !name || !value || !pl_isset(name))
		return RV_EINVAL;
	// custom_hdrs_add is given a terminated name, which a pl does not guarantee, hence the
	// temporary copy. The name must not be empty, but the value may be.
	char *n = nullptr;
	int err = pl_strdup(&n, name);
	if (err)
		return err;
	err = custom_hdrs_add(&ua->custom_hdrs, n, "%r", value);
	mem_deref(n);
	return err;
}

int ua_rm_custom_hdr(struct ua *ua, const struct pl *name)
{
	if (!ua || !name)
		return RV_EINVAL;
	struct le *le = list_head(&ua->custom_hdrs);
	while (le) {
		auto *hdr = static_cast<struct custom_hdr *>(le->data);
		// Step on before the header is released, since le lies inside it. The walk continues after
		// a match, so repeated headers of that name all go, and finding none is still success.
		le = le->next;
		if (!pl_cmp(&hdr->name, name)) {
			list_unlink(&hdr->le);
			mem_deref(hdr);
		}
	}
	return 0;
}

int ua_print_allowed(struct base_print_target *pt, const void *arg)
{
	const auto *ua = static_cast<const struct ua *>(arg);
	if (!ua)
		return 0;
	// PRACK and REFER are added only when the account allows reliable provisional responses or
	// call transfer.
	int err = base_hprintf(pt, "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE");
	if (!err && account_rel100_mode(ua->acc) != REL100_DISABLED)
		err = base_hprintf(pt, ",PRACK");
	if (!err && account_call_transfer(ua->acc))
		err = base_hprintf(pt, ",REFER");
	return err;
}

int ua_print_supported(struct base_print_target *pt, const void *arg)
{
	const auto *ua = static_cast<const struct ua *>(arg);
	int err = base_hprintf(pt, "Supported:");
	// The first tag follows a space and later ones a comma, as in "Supported:
	// gruu,replaces,norefersub". Without tags or agent the bare header name is still printed.
	for (size_t i = 0; ua && i < ua->extensionc && !err; ++i)
		err = base_hprintf(pt, "%s%s", i ? "," : " ", ua->extensionv[i]);
	if (!err)
		err = base_hprintf(pt, "\r\n");
	return err;
}

int ua_print_require(struct base_print_target *pt, const void *arg)
{
	const auto *ua = static_cast<const struct ua *>(arg);
	// Printed only when the account demands 100rel; mere support shows up in the Supported header
	// instead.
	if (!ua || account_rel100_mode(ua->acc) != REL100_REQUIRED)
		return 0;
	return base_hprintf(pt, "Require: 100rel\r\n");
}

int ua_printf(struct base_print_target *pt, const void *arg)
{
	const auto *ua = static_cast<const struct ua *>(arg);
	if (!ua)
		return 0;
	const struct uri *luri = account_luri(ua->acc);
	return base_hprintf(pt, "%r@%r", &luri->user, &luri->host);
}

bool ua_req_trusted(const struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return false;
	// An agent that does not register has no flow to compare with, so it accepts requests from any
	// source.
	if (!account_regint(ua->acc))
		return true;
	for (struct le *le = list_head(&ua->regl); le; le = le->next)
		if (reg_from_flow(static_cast<const struct reg *>(le->data), &msg->src))
			return true;
	// A request from another source still passes if its URI names this agent's contact user,
	// compared without regard to case. An empty user part never matches.
	return ua->cuser && pl_isset(&msg->uri.user) && !pl_strcasecmp(&msg->uri.user, ua->cuser);
}
