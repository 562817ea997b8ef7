// ICE media session: configuration, role, credentials, candidates, pairs,
// the check list and valid list, names and debug output.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/ice.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tmr.h>
#include <base/turn.h>
#include <base/udp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "ice_int.h"

namespace {

// Keeps the data of an ICE session: it creates and frees the session, its candidates and pairs,
// and moves pairs between two lists. Local and remote candidates are collected first and then
// combined into a check list ordered by falling priority; a pair whose check succeeds moves to the
// valid list. Objects are reference counted: a list owns one reference to each entry, pairs hold
// their candidates, and a derived candidate holds its base. Pair priorities depend on the
// session's role when they are calculated. The rest answers lookups and prints the state.
const struct ice_conf conf_default = {100, 7, ICE_POLICY_ALL, false};

// Also cleans up when icem_alloc fails halfway, which is why the passwords are tested before their
// length is taken. Timers go first, as their callbacks get the session as argument. The pair lists
// are flushed before components and candidates, and the STUN instance outlives the requests that
// pairs hold.
void icem_destructor(void *data)
{
	auto *icem = static_cast<struct icem *>(data);

	tmr_cancel(&icem->tmr_pace);
	tmr_cancel(&icem->tmr_mdns);
	list_flush(&icem->checkl);
	list_flush(&icem->validl);
	list_flush(&icem->comps);
	list_flush(&icem->lcandl);
	list_flush(&icem->rcandl);
	// Passwords are overwritten before release, so they do not linger in freed memory.
	if (icem->lpwd)
		mem_secclean(icem->lpwd, std::strlen(icem->lpwd));
	if (icem->rpwd)
		mem_secclean(icem->rpwd, std::strlen(icem->rpwd));
	mem_deref(icem->lufrag);
	mem_deref(icem->lpwd);
	mem_deref(icem->rufrag);
	mem_deref(icem->rpwd);
	mem_deref(icem->stun);
}

void cand_destructor(void *data)
{
	auto *cand = static_cast<struct ice_cand *>(data);
	list_unlink(&cand->le);
	mem_deref(cand->foundation);
	mem_deref(cand->ifname);
	// A host or relay candidate is its own base and holds no reference for that, since a reference
	// to itself would keep it alive for good. Only a derived candidate has a base to release.
	if (cand->base != cand)
		mem_deref(cand->base);
}

// The session and component pointers are plain and not released here. Unlinking happens at this
// point, so a pair stays in its list until its last reference is gone.
void candpair_destructor(void *data)
{
	auto *cp = static_cast<struct ice_candpair *>(data);
	list_unlink(&cp->le);
	mem_deref(cp->ct_conn);
	mem_deref(cp->lcand);
	mem_deref(cp->rcand);
}

uint32_t type_pref(int type)
{
	switch (type) {
	case ICE_CAND_TYPE_HOST:
		return ICE_TYPE_PREF_HOST;
	case ICE_CAND_TYPE_SRFLX:
		return ICE_TYPE_PREF_SRFLX;
	case ICE_CAND_TYPE_PRFLX:
		return ICE_TYPE_PREF_PRFLX;
	// Covers relay as well as unknown types, which thus get the lowest preference.
	default:
		return ICE_TYPE_PREF_RELAY;
	}
}

// Address of a local candidate for redundancy: a server-reflexive one
// counts with its base's.
const struct sa *redund_addr(const struct ice_cand *lc)
{
	if (lc->type == ICE_CAND_TYPE_SRFLX && lc->base)
		return &lc->base->addr;
	return &lc->addr;
}

// Comparison for ice_list_unique: returns the pair to drop, or null if both stay. Two pairs are
// redundant when component, local address and remote address agree. A host pair and a
// server-reflexive pair based on that host, both to the same remote, count as equal, because their
// checks would leave from the same socket address. The lower priority goes; on a tie, the later
// one.
void *unique_pair(struct le *le1, struct le *le2)
{
	auto *a = static_cast<struct ice_candpair *>(le1->data);
	auto *b = static_cast<struct ice_candpair *>(le2->data);
	if (a->comp != b->comp)
		return nullptr;
	if (!sa_cmp(redund_addr(a->lcand), redund_addr(b->lcand), SA_ALL))
		return nullptr;
	if (!sa_cmp(&a->rcand->addr, &b->rcand->addr, SA_ALL))
		return nullptr;
	return a->pprio < b->pprio ? a : b;
}

// Comparison for ice_list_unique. Without a NAT, the server-reflexive address equals that of its
// host base; a host is its own base, so both tests match. The server-reflexive one goes, having
// type preference 100 against 126.
void *unique_cand(struct le *le1, struct le *le2)
{
	auto *a = static_cast<struct ice_cand *>(le1->data);
	auto *b = static_cast<struct ice_cand *>(le2->data);
	if (a->base != b->base || !sa_cmp(&a->addr, &b->addr, SA_ALL))
		return nullptr;
	return a->prio < b->prio ? a : b;
}

// Inserts behind the first pair (from the tail) with a higher priority.
void insert_by_prio(struct list *lst, struct ice_candpair *cp)
{
	for (struct le *le = list_tail(lst); le; le = le->prev) {
		const auto *o = static_cast<const struct ice_candpair *>(le->data);
		// Strictly greater, so a new pair goes in front of those with equal priority: adding 5 to
		// 9, 5, 2 places it right behind the 9.
		if (o->pprio > cp->pprio) {
			list_insert_after(lst, le, &cp->le, cp);
			return;
		}
	}
	// Reached with an empty list, or when no pair has a higher priority.
	list_prepend(lst, &cp->le, cp);
}

// The controlling agent's candidate supplies g and the controlled one's d, so both ends arrive at
// the same number for the same pair. A role that is still unknown is treated like Controlled.
void pair_prio_calc(struct ice_candpair *cp)
{
	const bool controlling = cp->icem->lrole == ICE_ROLE_CONTROLLING;
	const uint32_t g = controlling ? cp->lcand->prio : cp->rcand->prio;
	const uint32_t d = controlling ? cp->rcand->prio : cp->lcand->prio;
	cp->pprio = ice_calc_pair_prio(g, d);
}

// Must be called before cp->state is assigned, since it prints the old state from the pair.
void trace_state(struct ice_candpair *cp, int state)
{
	icem_printf(cp->icem, "%5s <---> %5s  FSM:  %10s ===> %-10s\n", ice_cand_type2name(cp->lcand->type),
		ice_cand_type2name(cp->rcand->type), ice_candpair_state2name(cp->state),
		ice_candpair_state2name(state));
}

// Common part for local candidates. The result is in no list yet and has no base; the caller has
// to set the base and append it. On failure *candp is left alone.
int cand_alloc(struct ice_cand **candp, struct icem *icem, int type, unsigned compid, uint32_t prio, const char *ifname,
	int transp, const struct sa *addr)
{
	auto *cand = static_cast<struct ice_cand *>(mem_zalloc(sizeof(struct ice_cand), cand_destructor));
	if (!cand)
		return RV_ENOMEM;
	cand->type = type;
	cand->compid = compid;
	cand->prio = prio;
	cand->transp = transp;
	cand->addr = *addr;
	sa_init(&cand->rel, AF_INET);
	int err = 0;
	if (ifname)
		err = str_dup(&cand->ifname, ifname);
	// Hashes the address without the port. Candidates of the same type and address get the same
	// foundation even when their components use different ports, and icem_candpair_cmp_fnd groups
	// pairs by that.
	if (!err)
		err = base_sdprintf(&cand->foundation, "%08x", static_cast<uint32_t>(type) ^ sa_hash(addr, SA_ADDR));
	if (err) {
		mem_deref(cand);
		return err;
	}
	(void)icem;
	*candp = cand;
	return 0;
}

} // namespace

// Names.

const char *ice_cand_type2name(int type)
{
	switch (type) {
	case ICE_CAND_TYPE_HOST:
		return "host";
	case ICE_CAND_TYPE_SRFLX:
		return "srflx";
	case ICE_CAND_TYPE_PRFLX:
		return "prflx";
	case ICE_CAND_TYPE_RELAY:
		return "relay";
	default:
		return "???";
	}
}

// Ignores case; a null or unknown name gives -1.
int ice_cand_name2type(const char *name)
{
	// The index is returned as the type, so the order here must follow the values of the
	// ICE_CAND_TYPE constants.
	static const char *names[] = {"host", "srflx", "prflx", "relay"};
	for (int i = 0; i < 4; i++) {
		if (name && !str_casecmp(name, names[i]))
			return i;
	}
	return -1;
}

const char *ice_role2name(int role)
{
	switch (role) {
	case ICE_ROLE_UNKNOWN:
		return "Unknown";
	case ICE_ROLE_CONTROLLING:
		return "Controlling";
	case ICE_ROLE_CONTROLLED:
		return "Controlled";
	default:
		return "???";
	}
}

const char *ice_candpair_state2name(int st)
{
	switch (st) {
	case ICE_CANDPAIR_FROZEN:
		return "Frozen";
	case ICE_CANDPAIR_WAITING:
		return "Waiting";
	case ICE_CANDPAIR_INPROGRESS:
		return "InProgress";
	case ICE_CANDPAIR_SUCCEEDED:
		return "Succeeded";
	case ICE_CANDPAIR_FAILED:
		return "Failed";
	default:
		return "???";
	}
}

const char *ice_checkl_state2name(int cst)
{
	switch (cst) {
	case ICE_CHECKLIST_NULL:
		return "(NULL)";
	case ICE_CHECKLIST_RUNNING:
		return "Running";
	case ICE_CHECKLIST_COMPLETED:
		return "Completed";
	case ICE_CHECKLIST_FAILED:
		return "Failed";
	default:
		return "???";
	}
}

// Formulas.

uint32_t ice_cand_calc_prio(int type, uint16_t local, unsigned compid)
{
	return type_pref(type) << 24 | static_cast<uint32_t>(local) << 8 | ((256 - compid) & 0xff);
}

// The smaller priority dominates, so a pair ranks by its weaker end. With g = 10 and d = 20 the
// result is 10 * 2^32 + 40 = 42949673000; swapped, the last term adds 1. Widening to 64 bits comes
// before the shift, which would not fit in 32.
uint64_t ice_calc_pair_prio(uint32_t g, uint32_t d)
{
	const uint64_t mn = std::min(g, d);
	const uint64_t mx = std::max(g, d);
	return (mn << 32) + 2 * mx + (g > d ? 1 : 0);
}

// Whatever is not Controlling becomes Controlling, so an unknown role does too. Only the role
// changes; priorities already stored in pairs stay until they are calculated again.
void ice_switch_local_role(struct icem *icem)
{
	if (!icem)
		return;
	const int role = icem->lrole == ICE_ROLE_CONTROLLING ? ICE_ROLE_CONTROLLED : ICE_ROLE_CONTROLLING;
	dbg_printf(DBG_NOTICE, "iceutil: Switch local role from %s to %s\n", ice_role2name(icem->lrole),
		ice_role2name(role));
	icem->lrole = role;
}

// Compares each entry with those behind it and removes what uh names: it must return the data of
// one of the two entries, or null to keep both. Returns the number removed. Example with three
// equal entries of priority 3, 5 and 4: the 3 goes when compared with the 5, then the 4 goes, and
// 2 is returned.
uint32_t ice_list_unique(struct list *list, list_unique_h *uh)
{
	uint32_t n = 0;
	if (!list || !uh)
		return 0;
	struct le *le = list_head(list);
	while (le && le != list->tail) {
		struct le *next_outer = le->next;
		bool outer_gone = false;
		struct le *le2 = le->next;
		while (le2) {
			// Saved before the comparison, because le2 may be unlinked and freed below.
			struct le *next = le2->next;
			void *drop = uh(le, le2);
			if (drop == le2->data) {
				list_unlink(le2);
				mem_deref(drop);
				++n;
			} else if (drop == le->data) {
				// Read again, since the entry that followed at the start may have been removed in
				// this pass.
				next_outer = le->next;
				// Unlinked before the reference is dropped, because the list element lies inside
				// the object that may be freed.
				list_unlink(le);
				mem_deref(drop);
				++n;
				outer_gone = true;
				break;
			}
			le2 = next;
		}
		le = outer_gone ? next_outer : le->next;
	}
	return n;
}

// Session.

int icem_alloc(struct icem **icemp, int role, int proto, int layer, uint64_t tiebrk, const char *lufrag,
	const char *lpwd, ice_connchk_h *chkh, void *arg)
{
	if (!icemp || !tiebrk || !lufrag || !lpwd)
		return RV_EINVAL;
	if (std::strlen(lufrag) < 4 || std::strlen(lpwd) < 22) {
		dbg_printf(DBG_WARNING, "icem: alloc: lufrag/lpwd is too short\n");
		return RV_EINVAL;
	}
	// 17 is the IP protocol number of UDP, the only transport accepted.
	if (proto != 17)
		return RV_EPROTONOSUPPORT;

	auto *icem = static_cast<struct icem *>(mem_zalloc(sizeof(struct icem), icem_destructor));
	if (!icem)
		return RV_ENOMEM;

	// Timers and lists are set up before the first step that can fail, because the destructor
	// cancels and flushes them.
	tmr_init(&icem->tmr_pace);
	tmr_init(&icem->tmr_mdns);
	list_init(&icem->lcandl);
	list_init(&icem->rcandl);
	list_init(&icem->checkl);
	list_init(&icem->validl);
	list_init(&icem->comps);
	icem->conf = conf_default;
	icem->state = ICE_CHECKLIST_NULL;
	icem->lrole = role;
	icem->proto = proto;
	icem->layer = layer;
	icem->tiebrk = tiebrk;
	icem->chkh = chkh;
	icem->arg = arg;

	// Takes its first values from the session's configuration, so the defaults have to be in place
	// by now.
	const struct stun_conf sconf = {icem->conf.rto, icem->conf.rc, 16, 39500, 0};
	int err = stun_alloc(&icem->stun, &sconf, nullptr, nullptr);
	if (!err)
		err = str_dup(&icem->lufrag, lufrag);
	if (!err)
		err = str_dup(&icem->lpwd, lpwd);
	if (err) {
		mem_deref(icem);
		return err;
	}
	*icemp = icem;
	return 0;
}

struct ice_conf *icem_conf(struct icem *icem)
{
	return icem ? &icem->conf : nullptr;
}

// The STUN instance has its own copy of the retransmission values, so they are written there as
// well; otherwise requests would go on with the earlier ones.
int icem_set_conf(struct icem *icem, const struct ice_conf *conf)
{
	if (!icem || !conf)
		return RV_EINVAL;
	icem->conf = *conf;
	struct stun_conf *sc = stun_conf(icem->stun);
	if (sc) {
		sc->rto = conf->rto;
		sc->rc = conf->rc;
	}
	return 0;
}

// A null name clears it.
void icem_set_name(struct icem *icem, const char *name)
{
	if (!icem)
		return;
	str_ncpy(icem->name, name ? name : "", sizeof(icem->name));
}

struct stun *icem_stun(struct icem *icem)
{
	return icem ? icem->stun : nullptr;
}

// Hands out the session's own list, not a copy, and drops the const: changes made through it
// affect the session. The same holds for the other list getters below.
struct list *icem_lcandl(const struct icem *icem)
{
	return icem ? const_cast<struct list *>(&icem->lcandl) : nullptr;
}

struct list *icem_rcandl(const struct icem *icem)
{
	return icem ? const_cast<struct list *>(&icem->rcandl) : nullptr;
}

struct list *icem_checkl(const struct icem *icem)
{
	return icem ? const_cast<struct list *>(&icem->checkl) : nullptr;
}

struct list *icem_validl(const struct icem *icem)
{
	return icem ? const_cast<struct list *>(&icem->validl) : nullptr;
}

int icem_lrole(const struct icem *icem)
{
	return icem ? icem->lrole : ICE_ROLE_UNKNOWN;
}

void icem_set_lrole(struct icem *icem, int role)
{
	if (icem)
		icem->lrole = role;
}

int icem_checkl_state(const struct icem *icem)
{
	return icem ? icem->state : ICE_CHECKLIST_NULL;
}

// No session counts as a mismatch.
bool icem_mismatch(const struct icem *icem)
{
	return icem ? icem->mismatch : true;
}

// A pending mDNS lookup counts as ready even with an empty list, because icem_conncheck_start then
// waits for it.
bool icem_rcand_ready(const struct icem *icem)
{
	return icem && (icem->mdns_wait || !list_isempty(&icem->rcandl));
}

// Null until a default local candidate has been chosen for the component.
const struct sa *icem_cand_default(struct icem *icem, unsigned compid)
{
	const struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp || !comp->def_lcand)
		return nullptr;
	return &comp->def_lcand->addr;
}

// Candidates.

int icem_lcand_add_base(struct icem *icem, int type, unsigned compid, uint16_t lprio, const char *ifname, int transp,
	const struct sa *addr)
{
	if (!icem || !addr)
		return RV_EINVAL;
	if (icem->conf.policy == ICE_POLICY_RELAY && type != ICE_CAND_TYPE_RELAY)
		return 0;
	if (type != ICE_CAND_TYPE_HOST && type != ICE_CAND_TYPE_RELAY)
		return RV_EINVAL;
	const struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp)
		return RV_ENOENT;

	struct sa a = *addr;
	// The port passed in is replaced by the one the component's socket is bound to; relay
	// addresses keep theirs.
	if (type == ICE_CAND_TYPE_HOST)
		sa_set_port(&a, comp->lport);

	struct ice_cand *cand = nullptr;
	const int err =
		cand_alloc(&cand, icem, type, compid, ice_cand_calc_prio(type, lprio, compid), ifname, transp, &a);
	if (err)
		return err;
	// No reference is taken here; cand_destructor recognises this case and releases none.
	cand->base = cand;
	if (type == ICE_CAND_TYPE_RELAY)
		cand->rel = cand->addr;
	list_append(&icem->lcandl, &cand->le, cand);
	return 0;
}

// Adds a candidate derived from base, such as server- or peer-reflexive, which takes over
// component, interface and transport. Under the relay-only policy it returns 0 and adds nothing.
int icem_lcand_add(struct icem *icem, struct ice_cand *base, int type, const struct sa *addr)
{
	if (!icem || !base || !addr)
		return RV_EINVAL;
	if (icem->conf.policy == ICE_POLICY_RELAY)
		return 0;
	if (type == ICE_CAND_TYPE_HOST || type == ICE_CAND_TYPE_RELAY)
		return RV_EINVAL;

	struct ice_cand *cand = nullptr;
	const int err = cand_alloc(&cand, icem, type, base->compid, ice_cand_calc_prio(type, 0, base->compid),
		base->ifname, base->transp, addr);
	if (err)
		return err;
	// Keeps the base alive for as long as this candidate exists, even if the base itself has left
	// the list.
	cand->base = static_cast<struct ice_cand *>(mem_ref(base));
	cand->rel = base->addr;
	list_append(&icem->lcandl, &cand->le, cand);
	return 0;
}

// Adds a candidate the peer signalled, with priority and foundation taken as given. Component and
// duplicates are not checked here. Base and interface stay null, as they matter for local
// candidates only.
int icem_rcand_add(struct icem *icem, int type, unsigned compid, uint32_t prio, const struct sa *addr,
	const struct sa *rel_addr, const struct pl *foundation)
{
	if (!icem || !addr || !foundation)
		return RV_EINVAL;
	auto *cand = static_cast<struct ice_cand *>(mem_zalloc(sizeof(struct ice_cand), cand_destructor));
	if (!cand)
		return RV_ENOMEM;
	cand->type = type;
	cand->compid = compid;
	cand->prio = prio;
	cand->addr = *addr;
	if (rel_addr)
		cand->rel = *rel_addr;
	else
		sa_init(&cand->rel, AF_INET);
	const int err = pl_strdup(&cand->foundation, foundation);
	if (err) {
		mem_deref(cand);
		return err;
	}
	list_append(&icem->rcandl, &cand->le, cand);
	return 0;
}

// Adds a remote candidate learned from an incoming check. The pointer in *rcp is borrowed: the
// list holds the only reference.
int icem_rcand_add_prflx(
	struct ice_cand **rcp, struct icem *icem, unsigned compid, uint32_t prio, const struct sa *addr)
{
	if (!icem || !addr)
		return RV_EINVAL;
	auto *cand = static_cast<struct ice_cand *>(mem_zalloc(sizeof(struct ice_cand), cand_destructor));
	if (!cand)
		return RV_ENOMEM;
	cand->type = ICE_CAND_TYPE_PRFLX;
	cand->compid = compid;
	cand->prio = prio;
	cand->addr = *addr;
	sa_init(&cand->rel, AF_INET);
	uint32_t rnd = 0;
	// The request does not say which foundation the peer uses, so a random one stands in, unlikely
	// to match another candidate.
	int err = rand_u32(&rnd);
	if (!err)
		err = base_sdprintf(&cand->foundation, "%08x", rnd);
	if (err) {
		mem_deref(cand);
		return err;
	}
	list_append(&icem->rcandl, &cand->le, cand);
	icem_printf(icem, "added PeerReflexive remote candidate with priority %u (%J)\n", prio, addr);
	if (rcp)
		*rcp = cand;
	return 0;
}

// Returns the first match. Component 0 and a null address each match everything; an address has to
// agree in its port too.
struct ice_cand *icem_cand_find(const struct list *lst, unsigned compid, const struct sa *addr)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *cand = static_cast<struct ice_cand *>(le->data);
		if (compid && cand->compid != compid)
			continue;
		if (addr && !sa_cmp(&cand->addr, addr, SA_ALL))
			continue;
		return cand;
	}
	return nullptr;
}

struct ice_cand *icem_lcand_base(struct ice_cand *lcand)
{
	return lcand ? lcand->base : nullptr;
}

const struct sa *icem_lcand_addr(const struct ice_cand *cand)
{
	return cand ? &cand->addr : nullptr;
}

// Finds a local candidate to pair with a peer for which no pair exists. Only host and relay
// qualify, being their own base. The list is ordered by priority, so the result belongs to the
// best suitable pair.
struct ice_cand *icem_lcand_find_checklist(const struct icem *icem, unsigned compid)
{
	if (!icem)
		return nullptr;
	for (struct le *le = list_head(&icem->checkl); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		if (cp->lcand->compid != compid)
			continue;
		if (cp->lcand->type == ICE_CAND_TYPE_HOST || cp->lcand->type == ICE_CAND_TYPE_RELAY)
			return cp->lcand;
	}
	return nullptr;
}

// Belongs before the pairs are formed: a pair holds its own reference to its candidates, so one
// dropped later would live on inside it.
int icem_cand_redund_elim(struct icem *icem)
{
	if (!icem)
		return RV_EINVAL;
	const uint32_t n = ice_list_unique(&icem->lcandl, unique_cand);
	if (n)
		icem_printf(icem, "redundant candidates eliminated: %u\n", n);
	return 0;
}

// Pairs.

int icem_candpair_alloc(struct ice_candpair **cpp, struct icem *icem, struct ice_cand *lcand, struct ice_cand *rcand)
{
	if (!icem || !lcand || !rcand)
		return RV_EINVAL;
	struct icem_comp *comp = icem_comp_find(icem, lcand->compid);
	if (!comp)
		return RV_ENOENT;

	auto *cp = static_cast<struct ice_candpair *>(mem_zalloc(sizeof(struct ice_candpair), candpair_destructor));
	if (!cp)
		return RV_ENOMEM;
	cp->icem = icem;
	cp->comp = comp;
	cp->lcand = static_cast<struct ice_cand *>(mem_ref(lcand));
	cp->rcand = static_cast<struct ice_cand *>(mem_ref(rcand));
	cp->state = ICE_CANDPAIR_FROZEN;
	cp->def = comp->def_lcand == lcand && comp->def_rcand == rcand;
	pair_prio_calc(cp);
	insert_by_prio(&icem->checkl, cp);
	if (cpp)
		*cpp = cp;
	return 0;
}

// Copies a pair, optionally with other candidates. Flags, state and priority are taken over as
// they are, even when the candidates differ. A pending request is not copied. The clone goes into
// the check list, also when cp0 is in the valid list; handle_success moves it on afterwards.
int icem_candpair_clone(
	struct ice_candpair **cpp, struct ice_candpair *cp0, struct ice_cand *lcand, struct ice_cand *rcand)
{
	if (!cp0)
		return RV_EINVAL;
	auto *cp = static_cast<struct ice_candpair *>(mem_zalloc(sizeof(struct ice_candpair), candpair_destructor));
	if (!cp)
		return RV_ENOMEM;
	cp->icem = cp0->icem;
	cp->comp = cp0->comp;
	cp->lcand = static_cast<struct ice_cand *>(mem_ref(lcand ? lcand : cp0->lcand));
	cp->rcand = static_cast<struct ice_cand *>(mem_ref(rcand ? rcand : cp0->rcand));
	cp->def = cp0->def;
	cp->valid = cp0->valid;
	cp->nominated = cp0->nominated;
	cp->use_cand = cp0->use_cand;
	cp->state = cp0->state;
	cp->pprio = cp0->pprio;
	cp->err = cp0->err;
	cp->scode = cp0->scode;
	insert_by_prio(&cp->icem->checkl, cp);
	if (cpp)
		*cpp = cp;
	return 0;
}

bool icem_candpair_iscompleted(const struct ice_candpair *cp)
{
	return cp && (cp->state == ICE_CANDPAIR_SUCCEEDED || cp->state == ICE_CANDPAIR_FAILED);
}

// Succeeded and Failed are final: a request to change them is ignored without notice. This is why
// a pair can be checked again while it keeps its result.
void icem_candpair_set_state(struct ice_candpair *cp, int state)
{
	if (!cp || cp->state == state || icem_candpair_iscompleted(cp))
		return;
	trace_state(cp, state);
	cp->state = state;
}

// Marks the pair valid and files it in the valid list, from whichever list it was in. The list's
// reference goes along, so the count does not change.
void icem_candpair_make_valid(struct ice_candpair *cp)
{
	if (!cp)
		return;
	cp->err = 0;
	cp->scode = 0;
	cp->valid = true;
	// A pair that had Failed keeps that state even though valid is now true. Code that needs to
	// know whether a pair works should look at valid.
	if (!icem_candpair_iscompleted(cp)) {
		trace_state(cp, ICE_CANDPAIR_SUCCEEDED);
		cp->state = ICE_CANDPAIR_SUCCEEDED;
	}
	list_unlink(&cp->le);
	insert_by_prio(&cp->icem->validl, cp);
}

// Records the reason and clears valid, but does not move the pair: it can remain in the valid list
// as an invalid entry. A pair that had Succeeded keeps that state.
void icem_candpair_failed(struct ice_candpair *cp, int err, uint16_t scode)
{
	if (!cp)
		return;
	cp->err = err;
	cp->scode = scode;
	cp->valid = false;
	if (!icem_candpair_iscompleted(cp)) {
		trace_state(cp, ICE_CANDPAIR_FAILED);
		cp->state = ICE_CANDPAIR_FAILED;
	}
}

// Removes the pairs of one local type and component by dropping the list's reference. A pair held
// elsewhere, such as the selected one, would stay linked; icem_update avoids this by flushing
// relay pairs only when the selected pair is not relayed.
void icem_candpairs_flush(struct list *lst, int type, unsigned compid)
{
	struct le *le = list_head(lst);
	while (le) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		// Advanced first, because the pair may be freed below together with its list element.
		le = le->next;
		if (cp->lcand->type == type && cp->lcand->compid == compid)
			mem_deref(cp);
	}
}

// A null candidate matches any. Candidates are compared by pointer, so two with equal addresses
// are still different.
struct ice_candpair *icem_candpair_find(
	const struct list *lst, const struct ice_cand *lcand, const struct ice_cand *rcand)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		if (!cp->lcand || !cp->rcand) {
			dbg_printf(DBG_WARNING, "cndpair: corrupt candpair %p\n", cp);
			continue;
		}
		if (lcand && cp->lcand != lcand)
			continue;
		if (rcand && cp->rcand != rcand)
			continue;
		return cp;
	}
	return nullptr;
}

// Component 0 matches any. The lists are ordered by stored priority, so the first match is also
// the best.
struct ice_candpair *icem_candpair_find_st(const struct list *lst, unsigned compid, int state)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		if (compid && cp->comp->id != compid)
			continue;
		if (cp->state == state)
			return cp;
	}
	return nullptr;
}

struct ice_candpair *icem_candpair_find_compid(const struct list *lst, unsigned compid)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		if (cp->comp->id == compid)
			return cp;
	}
	return nullptr;
}

// Looks among the pairs to check first and then among the valid ones, since a pair leaves the
// check list once it succeeds.
struct ice_candpair *icem_candpair_find_rcand(struct icem *icem, const struct ice_cand *rcand)
{
	if (!icem)
		return nullptr;
	struct ice_candpair *cp = icem_candpair_find(&icem->checkl, nullptr, rcand);
	return cp ? cp : icem_candpair_find(&icem->validl, nullptr, rcand);
}

bool icem_candpair_cmp(const struct ice_candpair *cp1, const struct ice_candpair *cp2)
{
	return cp1->lcand == cp2->lcand && cp1->rcand == cp2->rcand;
}

// Foundations can agree across components, so this finds related pairs, not identical ones.
bool icem_candpair_cmp_fnd(const struct ice_candpair *cp1, const struct ice_candpair *cp2)
{
	if (!cp1 || !cp2)
		return false;
	return !str_cmp(cp1->lcand->foundation, cp2->lcand->foundation) &&
	       !str_cmp(cp1->rcand->foundation, cp2->rcand->foundation);
}

// Calculates the priorities again, which picks up a change of role since the pairs were made, and
// then sorts from high to low. Equal priorities keep their order.
void icem_candpair_prio_order(struct list *lst)
{
	std::vector<struct ice_candpair *> v;
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		pair_prio_calc(cp);
		v.push_back(cp);
	}
	std::stable_sort(v.begin(), v.end(),
		[](const struct ice_candpair *a, const struct ice_candpair *b) { return a->pprio > b->pprio; });
	// Moving each pair to the end, in sorted order, leaves the list sorted. This happens after the
	// walk above, which it would otherwise disturb; the references are not touched.
	for (struct ice_candpair *cp : v) {
		list_unlink(&cp->le);
		list_append(lst, &cp->le, cp);
	}
}

// Check list.

int icem_checklist_form(struct icem *icem)
{
	if (!icem)
		return RV_EINVAL;
	if (list_isempty(&icem->lcandl))
		return RV_ENOENT;
	if (list_isempty(&icem->rcandl)) {
		dbg_printf(DBG_WARNING, "ice: form: '%s' no remote candidates\n", icem->name);
		return RV_ENOENT;
	}

	for (struct le *l = list_head(&icem->lcandl); l; l = l->next) {
		auto *lc = static_cast<struct ice_cand *>(l->data);
		for (struct le *r = list_head(&icem->rcandl); r; r = r->next) {
			auto *rc = static_cast<struct ice_cand *>(r->data);
			if (lc->compid != rc->compid || sa_af(&lc->addr) != sa_af(&rc->addr))
				continue;
			// Makes repeated calls possible when candidates arrive late. The valid list is
			// searched too, because pairs that succeeded have moved there and would otherwise be
			// created anew.
			if (icem_candpair_find(&icem->checkl, lc, rc) || icem_candpair_find(&icem->validl, lc, rc))
				continue;
			const int err = icem_candpair_alloc(nullptr, icem, lc, rc);
			if (err)
				return err;
		}
	}

	icem_candpair_prio_order(&icem->checkl);
	ice_list_unique(&icem->checkl, unique_pair);
	return 0;
}

// Moves one pair per group of equal foundations to Waiting, leaving the others Frozen. Within a
// group, a pair gives way to one with a lower component id and a higher priority. Example:
// component 1 with priority 90 and component 2 with 80 leave only the first Waiting. Meant for the
// time before checks are sent, as a pair in progress would be set back to Waiting.
void ice_candpair_set_states(struct icem *icem)
{
	if (!icem)
		return;
	for (struct le *le = list_head(&icem->checkl); le; le = le->next) {
		auto *q = static_cast<struct ice_candpair *>(le->data);
		for (struct le *le2 = list_head(&icem->checkl); le2; le2 = le2->next) {
			auto *r = static_cast<struct ice_candpair *>(le2->data);
			if (icem_candpair_cmp_fnd(r, q) && r->lcand->compid < q->lcand->compid && r->pprio > q->pprio)
				q = r;
		}
		icem_candpair_set_state(q, ICE_CANDPAIR_WAITING);
	}
}

// Null until a pair is selected. The address belongs to the selected pair and is not a copy, so it
// should not be kept across a new selection.
const struct sa *icem_selected_laddr(const struct icem *icem, unsigned compid)
{
	const struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp || !comp->cp_sel)
		return nullptr;
	return &comp->cp_sel->lcand->addr;
}

const struct ice_cand *icem_selected_rcand(const struct icem *icem, unsigned compid)
{
	const struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp || !comp->cp_sel)
		return nullptr;
	return comp->cp_sel->rcand;
}

// Trace and debug output.

void icem_printf(struct icem *icem, const char *fmt, ...)
{
	if (!icem || !icem->conf.debug)
		return;
	va_list ap;
	va_start(ap, fmt);
	va_list ap2;
	va_copy(ap2, ap);
	// The format and the argument list are passed on to be expanded inside this line; the copy is
	// what gets consumed, leaving ap to its own va_end.
	dbg_printf(DBG_INFO, "{%11s. } %v", icem->name, fmt, &ap2);
	va_end(ap2);
	va_end(ap);
}

void icecomp_printf(struct icem_comp *comp, const char *fmt, ...)
{
	if (!comp || !comp->icem->conf.debug)
		return;
	va_list ap;
	va_start(ap, fmt);
	va_list ap2;
	va_copy(ap2, ap);
	dbg_printf(DBG_INFO, "{%11s.%u} %v", comp->icem->name, comp->id, fmt, &ap2);
	va_end(ap2);
	va_end(ap);
}

int icem_cand_print(struct base_print_target *pt, const void *arg)
{
	const auto *cand = static_cast<const struct ice_cand *>(arg);
	if (!cand)
		return 0;
	int err = 0;
	if (cand->ifname)
		err |= base_hprintf(pt, "%s:", cand->ifname);
	err |= base_hprintf(pt, "%s:%J", ice_cand_type2name(cand->type), &cand->addr);
	return err;
}

// Stops at the first output error. The related address appears only when set, so host candidates
// are printed without one.
int icem_cands_debug(struct base_print_target *pt, const void *arg)
{
	const auto *lst = static_cast<const struct list *>(arg);
	int err = base_hprintf(pt, " (%u)\n", list_count(lst));
	for (struct le *le = list_head(lst); le && !err; le = le->next) {
		const auto *cand = static_cast<const struct ice_cand *>(le->data);
		err |= base_hprintf(pt, "  {%u} fnd=%-2s prio=%08x %24H", cand->compid, cand->foundation, cand->prio,
			icem_cand_print, cand);
		if (sa_isset(&cand->rel, SA_ADDR))
			err |= base_hprintf(pt, " (rel-addr=%J)", &cand->rel);
		err |= base_hprintf(pt, "\n");
	}
	return err;
}

int icem_candpair_debug(struct base_print_target *pt, const void *arg)
{
	const auto *cp = static_cast<const struct ice_candpair *>(arg);
	if (!cp)
		return 0;
	// Three fixed columns for default, valid and nominated, blank when not set: a valid pair that
	// is neither default nor nominated shows as { V }.
	int err = base_hprintf(pt, "{comp=%u} %10s {%c%c%c} %28H <---> %28H", cp->comp ? cp->comp->id : 0u,
		ice_candpair_state2name(cp->state), cp->def ? 'D' : ' ', cp->valid ? 'V' : ' ',
		cp->nominated ? 'N' : ' ', icem_cand_print, cp->lcand, icem_cand_print, cp->rcand);
	if (cp->err)
		err |= base_hprintf(pt, " (%m)", cp->err);
	if (cp->scode)
		err |= base_hprintf(pt, " [%u]", cp->scode);
	return err;
}

// Marks the selected pair with an asterisk and colours the line: green for Succeeded, red for
// other pairs that carry an error or status code.
int icem_candpairs_debug(struct base_print_target *pt, const void *arg)
{
	const auto *lst = static_cast<const struct list *>(arg);
	int err = base_hprintf(pt, " (%u)\n", list_count(lst));
	for (struct le *le = list_head(lst); le && !err; le = le->next) {
		const auto *cp = static_cast<const struct ice_candpair *>(le->data);
		const bool sel = cp->comp && cp->comp->cp_sel == cp;
		const bool ok = cp->state == ICE_CANDPAIR_SUCCEEDED;
		const bool bad = cp->err || cp->scode;
		// Tested before the error case, so a pair that once Succeeded stays green even if a later
		// check on it failed.
		if (ok)
			err |= base_hprintf(pt, "\033[32m");
		else if (bad)
			err |= base_hprintf(pt, "\033[31m");
		err |= base_hprintf(pt, "  %c  %H\n", sel ? '*' : ' ', icem_candpair_debug, cp);
		if (ok || bad)
			err |= base_hprintf(pt, "\033[;m");
	}
	return err;
}

// Prints the whole session through the nested printers above. Output errors are OR-ed together, so
// a failed part does not stop the parts after it.
int icem_debug(struct base_print_target *pt, const void *arg)
{
	const auto *icem = static_cast<const struct icem *>(arg);
	if (!icem)
		return 0;
	int err = base_hprintf(pt, "----- ICE Media <%s> -----\n", icem->name);
	err |= base_hprintf(pt, " local_mode=Full, remote_mode=%s", icem->rmode_lite ? "Lite" : "Full");
	err |= base_hprintf(pt, ", local_role=%s\n", ice_role2name(icem->lrole));
	// The password is a secret: only its length is shown.
	err |= base_hprintf(pt, " local_ufrag=\"%s\" local_pwd=(%zu chars)\n", icem->lufrag, std::strlen(icem->lpwd));
	err |= base_hprintf(pt, " Components: (%u)\n", list_count(&icem->comps));
	for (struct le *le = list_head(&icem->comps); le; le = le->next)
		err |= base_hprintf(pt, "  %H\n", icecomp_debug, le->data);
	err |= base_hprintf(pt, " Local Candidates: %H", icem_cands_debug, &icem->lcandl);
	err |= base_hprintf(pt, " Remote Candidates: %H", icem_cands_debug, &icem->rcandl);
	err |= base_hprintf(pt, " Check list: [state=%s]%H", ice_checkl_state2name(icem->state), icem_candpairs_debug,
		&icem->checkl);
	err |= base_hprintf(pt, " Valid list: %H", icem_candpairs_debug, &icem->validl);
	err |= base_hprintf(pt, "%H", stun_debug, icem->stun);
	return err;
}
