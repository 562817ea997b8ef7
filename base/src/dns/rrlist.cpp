// Record lists: ordering for target selection and walking with CNAME
// following.
#include <base/dns.h>
#include <base/hash.h>

#include <cstring>
#include <strings.h>
#include <unordered_set>

namespace {

// The walk starts at depth 0, so a chain of up to 16 CNAMEs can be followed.
constexpr uint32_t MAX_CNAME_DEPTH = 16;

struct sort_arg {
	uint16_t type;
	uint32_t key;
};

// Mixes 12 bits of the target's hash with the key, then adds the weight. With key 5, hash bits 3
// and weight 10 the result is (5 ^ 3) + 10 = 16. The same key gives the same order each time,
// while another key can reorder targets of equal priority.
uint32_t srv_mixed_weight(const struct dns_rr *rr, uint32_t key)
{
	return (key ^ (hash_fast_str(rr->rdata.srv.target) & 0xfff)) + rr->rdata.srv.weight;
}

// Returns true when le1 may stay before le2, which includes equal records. Records of the wanted
// type come before the others. Lower order, preference or priority comes first, but for SRV
// records of equal priority the larger mixed weight does.
bool std_sort_handler(struct le *le1, struct le *le2, void *arg)
{
	const auto *l = static_cast<const struct dns_rr *>(le1->data);
	const auto *r = static_cast<const struct dns_rr *>(le2->data);
	const auto *sa = static_cast<const sort_arg *>(arg);

	if (l->type != sa->type)
		return r->type != sa->type;
	if (r->type != sa->type)
		return true;

	switch (sa->type) {
	case DNS_TYPE_NAPTR:
		if (l->rdata.naptr.order != r->rdata.naptr.order)
			return l->rdata.naptr.order < r->rdata.naptr.order;
		return l->rdata.naptr.pref <= r->rdata.naptr.pref;
	case DNS_TYPE_SRV:
		if (l->rdata.srv.pri != r->rdata.srv.pri)
			return l->rdata.srv.pri < r->rdata.srv.pri;
		return srv_mixed_weight(l, sa->key) >= srv_mixed_weight(r, sa->key);
	case DNS_TYPE_MX:
		return l->rdata.mx.pref <= r->rdata.mx.pref;
	default:
		return true;
	}
}

bool addr_sortable(const struct dns_rr *rr)
{
	return rr->type == DNS_TYPE_A || rr->type == DNS_TYPE_AAAA || rr->type == DNS_TYPE_SRV;
}

uint32_t addr_value(const struct dns_rr *rr, uint32_t key)
{
	switch (rr->type) {
	case DNS_TYPE_A:
		return key ^ rr->rdata.a.addr;
	case DNS_TYPE_AAAA: {
		const uint8_t *a = rr->rdata.aaaa.addr;
		uint64_t lo = 0;
		uint64_t hi = 0;
		// Builds two 64-bit halves with the first byte lowest. They are then folded by XOR to 32
		// bits, so each address byte influences the value.
		for (int i = 7; i >= 0; i--) {
			lo = lo << 8 | a[i];
			hi = hi << 8 | a[8 + i];
		}
		const uint64_t x = lo ^ hi;
		return static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32) ^ key;
	}
	case DNS_TYPE_SRV:
		return srv_mixed_weight(rr, key);
	default:
		return 0;
	}
}

// Sorts by descending mixed value. A record that has no such value counts as 0 on the left and is
// always in order on the right, so it drifts behind the sortable ones.
bool addr_sort_handler(struct le *le1, struct le *le2, void *arg)
{
	const auto *l = static_cast<const struct dns_rr *>(le1->data);
	const auto *r = static_cast<const struct dns_rr *>(le2->data);
	const uint32_t key = *static_cast<const uint32_t *>(arg);

	if (!addr_sortable(r))
		return true;
	const uint32_t lv = addr_sortable(l) ? addr_value(l, key) : 0;
	return lv >= addr_value(r, key);
}

// State of one lookup, passed by reference through all recursion levels so that the followed set
// and the budget hold for the whole walk.
struct walk {
	const char *name;
	uint16_t type1;
	uint16_t type2;
	uint16_t dnsclass;
	bool recurse;
	dns_rrlist_h *rrlh;
	void *arg;
	// A hostile answer can hold CNAMEs that point back at names already
	// walked; each CNAME is followed once and the records examined across
	// the whole walk are capped, so the work stays linear in the list size.
	std::unordered_set<const struct dns_rr *> followed;
	size_t budget;
};

// A null name matches any owner. When recursing, CNAMEs match too even if not asked for, since the
// walk has to see them to follow them.
bool rr_matches(const struct dns_rr *rr, const char *name, const walk &w)
{
	if (name && (!rr->name || strcasecmp(name, rr->name)))
		return false;
	const bool type_ok = w.type1 == DNS_QTYPE_ANY || w.type2 == DNS_QTYPE_ANY || rr->type == w.type1 ||
			     rr->type == w.type2 || (w.recurse && rr->type == DNS_TYPE_CNAME);
	if (!type_ok)
		return false;
	return w.dnsclass == DNS_QCLASS_ANY || rr->dnsclass == w.dnsclass;
}

// Returns the first matching record that the handler accepts, or simply the first match if there
// is no handler. Null means nothing was accepted, or the depth or budget ran out.
struct dns_rr *rrlist_walk(struct list *rrl, const char *name, walk &w, uint32_t depth)
{
	if (depth > MAX_CNAME_DEPTH)
		return nullptr;

	// When the caller asks for CNAME or for any type, the CNAME is itself an answer and is not
	// followed.
	const bool follow = w.recurse && w.rrlh && w.type1 != DNS_QTYPE_ANY && w.type2 != DNS_QTYPE_ANY &&
			    w.type1 != DNS_TYPE_CNAME && w.type2 != DNS_TYPE_CNAME;

	for (struct le *le = list_head(rrl); le; le = le->next) {
		if (w.budget == 0)
			return nullptr;
		--w.budget;
		auto *rr = static_cast<struct dns_rr *>(le->data);
		if (!rr || !rr_matches(rr, name, w))
			continue;
		if (!w.rrlh || w.rrlh(rr, w.arg))
			return rr;
		if (follow && rr->type == DNS_TYPE_CNAME && rr->rdata.cname.cname && w.followed.insert(rr).second) {
			// Starts again from the head of the list, because the target's records may stand
			// before the CNAME. If nothing is accepted there, the loop goes on with the next
			// record.
			struct dns_rr *res = rrlist_walk(rrl, rr->rdata.cname.cname, w, depth + 1);
			if (res)
				return res;
		}
	}
	return nullptr;
}

// Refuses the CNAMEs that rr_matches lets through, so they get followed instead of returned.
bool find_handler(struct dns_rr *rr, void *arg)
{
	return rr->type == *static_cast<const uint16_t *>(arg);
}

} // namespace

void dns_rrlist_sort(struct list *rrl, uint16_t type, size_t key)
{
	// The low five bits of the key are dropped, so keys 64 and 70 both become 2 and sort alike.
	sort_arg sa{type, static_cast<uint32_t>(key >> 5)};
	list_sort(rrl, std_sort_handler, &sa);
}

void dns_rrlist_sort_addr(struct list *rrl, size_t key)
{
	uint32_t k = static_cast<uint32_t>(key >> 5);
	list_sort(rrl, addr_sort_handler, &k);
}

struct dns_rr *dns_rrlist_apply2(struct list *rrl, const char *name, uint16_t type1, uint16_t type2, uint16_t dnsclass,
	bool recurse, dns_rrlist_h *rrlh, void *arg)
{
	if (!rrl)
		return nullptr;
	// One full pass for each possible depth: 10 records allow 10 * 17 = 170 examinations.
	walk w{name, type1, type2, dnsclass, recurse, rrlh, arg, {}, list_count(rrl) * (MAX_CNAME_DEPTH + 1)};
	return rrlist_walk(rrl, name, w, 0);
}

struct dns_rr *dns_rrlist_apply(struct list *rrl, const char *name, uint16_t type, uint16_t dnsclass, bool recurse,
	dns_rrlist_h *rrlh, void *arg)
{
	return dns_rrlist_apply2(rrl, name, type, type, dnsclass, recurse, rrlh, arg);
}

struct dns_rr *dns_rrlist_find(struct list *rrl, const char *name, uint16_t type, uint16_t dnsclass, bool recurse)
{
	return dns_rrlist_apply(rrl, name, type, dnsclass, recurse, find_handler, &type);
}
