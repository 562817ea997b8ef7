// Route health: targets that failed recently are held back for 25 to 30
// seconds (30 minutes after a TLS security failure, or a server's
// Retry-After), then probed by one request at a time.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/tmr.h>

#include <cstring>

namespace {

constexpr uint64_t kHoldBase = 25000;
constexpr uint64_t kHoldSpread = 5000;
constexpr uint64_t kExpiryAfterHold = 300000;
// Counted from the failure itself, unlike kExpiryAfterHold, which is added to the end of a hold. A
// record outlives its hold either way, so the next request still has to probe.
constexpr uint64_t kSecurityExpiry = 2100000;
constexpr uint64_t kBypassSpacing = 5000;

// The key of a lookup; target already stands for the host when empty.
struct Key {
	const char *host;
	const char *target;
	const struct sa *addr;
	enum sip_transp tp;
	uint64_t policy_id;
};

bool key_valid(const Key &k)
{
	return k.host && k.host[0] && k.addr && sa_isset(k.addr, SA_ADDR) && sa_isset(k.addr, SA_PORT);
}

Key make_key(const char *host, const char *target, const struct sa *addr, enum sip_transp tp, uint64_t policy_id)
{
	return Key{host, (target && target[0]) ? target : host, addr, tp, policy_id};
}

void health_destructor(void *data)
{
	auto *rh = static_cast<struct sip_route_health *>(data);
	list_unlink(&rh->le);
	mem_deref(rh->host);
	mem_deref(rh->target);
}

// Drops expired records without owner; before a creation also makes room
// below the limit by dropping the least recently used records without
// owner (a lookup never evicts the record it is looking for).
void housekeeping(struct sip *sip, uint64_t now, bool make_room)
{
	struct le *le = list_head(&sip->healthl);
	while (le) {
		auto *rh = static_cast<struct sip_route_health *>(le->data);
		le = le->next;
		// An expires_at of 0 means no expiry. A record with an owner stays, since a probe may
		// still be running on it.
		if (!rh->owner && rh->expires_at && rh->expires_at <= now)
			mem_deref(rh);
	}

	while (make_room && list_count(&sip->healthl) >= SIP_ROUTE_HEALTH_MAX) {
		struct sip_route_health *lru = nullptr;
		for (le = list_head(&sip->healthl); le; le = le->next) {
			auto *rh = static_cast<struct sip_route_health *>(le->data);
			if (rh->owner)
				continue;
			if (!lru || rh->last_used < lru->last_used)
				lru = rh;
		}
		// If every record has an owner, nothing can be dropped; find_or_create() then finds the
		// list still full and returns RV_EBUSY.
		if (!lru)
			break;
		mem_deref(lru);
	}
}

// Records of an older transport generation no longer match, so a change of generation gives the
// targets a fresh start while the old records wait to be dropped.
bool matches(const struct sip *sip, const struct sip_route_health *rh, const Key &k)
{
	return rh->tp == k.tp && rh->tgen == sip->tgen && rh->policy_id == k.policy_id &&
	       sa_cmp(&rh->addr, k.addr, SA_ALL) && sip_route_name_eq(rh->host, k.host) &&
	       sip_route_name_eq(rh->target, k.target);
}

// Housekeeping, then the record of the key (last used updated).
struct sip_route_health *lookup(struct sip *sip, const Key &k, uint64_t now)
{
	if (!sip || !key_valid(k))
		return nullptr;

	housekeeping(sip, now, false);

	for (struct le *le = list_head(&sip->healthl); le; le = le->next) {
		auto *rh = static_cast<struct sip_route_health *>(le->data);
		if (matches(sip, rh, k)) {
			rh->last_used = now;
			return rh;
		}
	}
	return nullptr;
}

// A new record has a hold_until of 0 and holds nothing back until the caller sets it. srv_priority
// is stored at creation alone.
int find_or_create(struct sip_route_health **rhp, struct sip *sip, const Key &k, uint16_t srv_priority, uint64_t now)
{
	if (!sip || !key_valid(k))
		return RV_EINVAL;

	struct sip_route_health *rh = lookup(sip, k, now);
	if (rh) {
		*rhp = rh;
		return 0;
	}

	housekeeping(sip, now, true);
	if (list_count(&sip->healthl) >= SIP_ROUTE_HEALTH_MAX)
		return RV_EBUSY;

	rh = static_cast<struct sip_route_health *>(mem_zalloc(sizeof(*rh), health_destructor));
	if (!rh)
		return RV_ENOMEM;

	if (str_dup(&rh->host, k.host) || str_dup(&rh->target, k.target)) {
		mem_deref(rh);
		return RV_ENOMEM;
	}
	sa_cpy(&rh->addr, k.addr);
	rh->tp = k.tp;
	rh->tgen = sip->tgen;
	rh->policy_id = k.policy_id;
	rh->srv_priority = srv_priority;
	rh->last_used = now;
	list_append(&sip->healthl, &rh->le, rh);

	*rhp = rh;
	return 0;
}

// Steps 3 and 4 of admission: another prober, or this request probes.
int probe_or_busy(struct sip_route_health *rh, uint64_t reqid)
{
	// The same request may ask again and keeps its probe. Others are told busy until a result or
	// sip_route_health_release() clears the owner.
	if (rh->owner && rh->owner != reqid)
		return SIP_ROUTE_HEALTH_BUSY;
	rh->owner = reqid;
	return SIP_ROUTE_HEALTH_PROBE;
}

} // namespace

// Compares names without regard to ASCII case or trailing dots, so "Example.COM." equals
// "example.com".
bool sip_route_name_eq(const char *a, const char *b)
{
	size_t la = str_len(a);
	size_t lb = str_len(b);
	while (la && a[la - 1] == '.')
		--la;
	while (lb && b[lb - 1] == '.')
		--lb;
	if (la != lb)
		return false;
	for (size_t i = 0; i < la; ++i) {
		char ca = a[i];
		char cb = b[i];
		if (ca >= 'A' && ca <= 'Z')
			ca = (char)(ca - 'A' + 'a');
		if (cb >= 'A' && cb <= 'Z')
			cb = (char)(cb - 'A' + 'a');
		if (ca != cb)
			return false;
	}
	return true;
}

// An unknown target gives NONE, a running hold HELD with the time left, and a hold that is over
// PROBE or BUSY. PROBE makes reqid the owner, so that request has to report a result or release
// it.
int sip_route_health_candidate_allowed(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid, uint64_t *remaining)
{
	(void)srv_priority;
	const uint64_t now = tmr_jiffies();

	if (remaining)
		*remaining = 0;

	struct sip_route_health *rh = lookup(sip, make_key(host, target, addr, tp, policy_id), now);
	if (!rh)
		return SIP_ROUTE_HEALTH_NONE;

	if (now < rh->hold_until) {
		if (remaining)
			*remaining = rh->hold_until - now;
		return SIP_ROUTE_HEALTH_HELD;
	}

	return probe_or_busy(rh, reqid);
}

// Lets an urgent request through a running hold unless the target is unpassable, another request
// is probing it or the last bypass was less than kBypassSpacing ago. After a bypass at 10000 the
// next one is possible from 15000.
int sip_route_health_candidate_bypass_at(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid, uint64_t now,
	uint64_t *remaining)
{
	(void)srv_priority;

	if (remaining)
		*remaining = 0;

	struct sip_route_health *rh = lookup(sip, make_key(host, target, addr, tp, policy_id), now);
	if (!rh)
		return SIP_ROUTE_HEALTH_NONE;

	if (now >= rh->hold_until)
		return probe_or_busy(rh, reqid);

	if (remaining)
		*remaining = rh->hold_until - now;

	if (now < rh->unpassable_until)
		return SIP_ROUTE_HEALTH_HELD;
	if (rh->owner && rh->owner != reqid)
		return SIP_ROUTE_HEALTH_BUSY;
	if (now < rh->next_bypass_at)
		return SIP_ROUTE_HEALTH_HELD;

	// Lets sip_route_health_mark_failure_at() recognise a failure of this request, which it would
	// otherwise ignore because the hold is still running.
	rh->bypass_probe = reqid;
	rh->owner = reqid;
	rh->next_bypass_at = sip_time_add(now, kBypassSpacing);
	if (remaining)
		*remaining = 0;
	return SIP_ROUTE_HEALTH_BYPASS;
}

int sip_route_health_mark_failure_at(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid, uint64_t now, uint64_t *hold)
{
	if (hold)
		*hold = 0;

	struct sip_route_health *rh = nullptr;
	int err = find_or_create(&rh, sip, make_key(host, target, addr, tp, policy_id), srv_priority, now);
	if (err)
		return err;

	// Late failures of other requests do not extend a running hold. A failed bypass probe does: it
	// starts a new hold from now.
	if (rh->bypass_probe && rh->bypass_probe == reqid)
		rh->bypass_probe = 0;
	else if (now < rh->hold_until)
		return 0;

	uint16_t r = 0;
	err = rand_u16(&r);
	if (err)
		return err;

	if (rh->failc != UINT32_MAX)
		++rh->failc;

	// r runs from 0 to 65535, which maps to 25000 up to 30000; 32768 gives 27500. The random part
	// spreads the moments at which holds end.
	const uint64_t h = kHoldBase + ((uint64_t)r * kHoldSpread) / 65535;
	rh->hold_until = sip_time_add(now, h);
	rh->security = false;
	rh->owner = 0;
	rh->expires_at = sip_time_add(rh->hold_until, kExpiryAfterHold);
	if (hold)
		*hold = h;
	return 0;
}

uint64_t sip_route_health_mark_failure(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid)
{
	uint64_t hold = 0;
	if (sip_route_health_mark_failure_at(
		    sip, host, target, addr, tp, policy_id, srv_priority, reqid, tmr_jiffies(), &hold))
		return 0;
	return hold;
}

uint64_t sip_route_health_mark_security_failure(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint64_t reqid)
{
	(void)reqid;
	const uint64_t now = tmr_jiffies();

	struct sip_route_health *rh = nullptr;
	if (find_or_create(&rh, sip, make_key(host, target, addr, tp, policy_id), 0, now))
		return 0;

	const uint64_t t = sip_time_add(now, SIP_ROUTE_HEALTH_SECURITY_HOLD);
	rh->security = true;
	// Raised even when hold_until already reaches far enough, so that urgent requests are kept out
	// for the whole security hold.
	if (rh->unpassable_until < t)
		rh->unpassable_until = t;
	if (rh->hold_until >= t)
		return 0;

	rh->hold_until = t;
	rh->owner = 0;
	rh->expires_at = sip_time_add(now, kSecurityExpiry);
	return SIP_ROUTE_HEALTH_SECURITY_HOLD;
}

// Looks at host and policy alone, so matching records go for any target, address or transport,
// even during a probe. A record whose security flag was reset by a later ordinary failure stays.
uint32_t sip_route_health_clear_security(struct sip *sip, const char *host, uint64_t policy_id)
{
	if (!sip || !host || !host[0])
		return 0;

	uint32_t n = 0;
	struct le *le = list_head(&sip->healthl);
	while (le) {
		auto *rh = static_cast<struct sip_route_health *>(le->data);
		le = le->next;
		if (rh->security && rh->policy_id == policy_id && sip_route_name_eq(rh->host, host)) {
			mem_deref(rh);
			++n;
		}
	}
	return n;
}

// Applies a wait of ms that urgent requests cannot break through. It can lengthen a hold but not
// shorten it: with 27000 left, a wait of 5000 changes nothing in hold_until.
bool sip_route_health_defer(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t ms)
{
	if (!ms)
		return false;

	const uint64_t now = tmr_jiffies();
	struct sip_route_health *rh = nullptr;
	if (find_or_create(&rh, sip, make_key(host, target, addr, tp, policy_id), srv_priority, now))
		return false;

	const uint64_t t = sip_time_add(now, ms);
	if (rh->unpassable_until < t)
		rh->unpassable_until = t;
	if (rh->hold_until < t) {
		rh->hold_until = t;
		rh->expires_at = sip_time_add(t, kExpiryAfterHold);
	}
	return true;
}

// Closes the present hold to urgent requests as well, so it belongs after the failure mark. For an
// unknown target nothing happens and no record is created.
void sip_route_health_hold_unpassable(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id)
{
	struct sip_route_health *rh = lookup(sip, make_key(host, target, addr, tp, policy_id), tmr_jiffies());
	if (rh && rh->unpassable_until < rh->hold_until)
		rh->unpassable_until = rh->hold_until;
}

// Deletes the record, so the target counts as unknown again and its failure count is gone. While
// another request owns the probe the success is ignored. The result 1 means that a record was
// deleted.
int sip_route_health_mark_success(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid)
{
	(void)srv_priority;

	struct sip_route_health *rh = lookup(sip, make_key(host, target, addr, tp, policy_id), tmr_jiffies());
	if (!rh || (rh->owner && rh->owner != reqid))
		return 0;

	mem_deref(rh);
	return 1;
}

// Id 0 is refused because an owner of 0 stands for no owner. The walk does not stop at the first
// match, as one request can own probes on several targets. Running holds are not changed.
void sip_route_health_release(struct sip *sip, uint64_t reqid)
{
	if (!sip || !reqid)
		return;

	for (struct le *le = list_head(&sip->healthl); le; le = le->next) {
		auto *rh = static_cast<struct sip_route_health *>(le->data);
		if (rh->owner == reqid)
			rh->owner = 0;
	}
}

void sip_route_health_flush(struct sip *sip)
{
	if (sip)
		list_flush(&sip->healthl);
}

uint32_t sip_route_health_count(const struct sip *sip)
{
	return sip ? list_count(&sip->healthl) : 0;
}
