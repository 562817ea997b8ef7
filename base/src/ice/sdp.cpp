// ICE SDP attributes: candidate lines out and in, remote candidates, the
// session- and media-level credentials and flags, and mDNS names of remote
// candidates resolved in the background.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/ice.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/regex.h>
#include <base/sa.h>

#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include "ice_int.h"

const char *ice_attr_cand = "candidate";
const char *ice_attr_remote_cand = "remote-candidates";
const char *ice_attr_lite = "ice-lite";
const char *ice_attr_ufrag = "ice-ufrag";
const char *ice_attr_pwd = "ice-pwd";
const char *ice_attr_mismatch = "ice-mismatch";

namespace {

// Null selects system_resolve. The pointer is read when a lookup runs, so a change also reaches
// lookups started earlier that have not run yet.
ice_mdns_resolve_h *mdns_resolver = nullptr;

// One background lookup of an mDNS name for one address family.
struct mdns_lookup {
	int af; // RV_AF_INET or RV_AF_INET6
	// Counted reference, so the object stays valid until mdns_done has finished with it.
	struct icem *icem;
	int type;
	unsigned compid;
	uint32_t prio;
	uint16_t port;
	struct sa addr;
	struct sa rel;
	char *foundation;
	char name[128];
};

void mdns_destructor(void *data)
{
	auto *m = static_cast<struct mdns_lookup *>(data);
	mem_deref(m->icem);
	mem_deref(m->foundation);
}

// Returns the first address of the wanted family that sa_set_sa accepts. An af of 30 asks for IPv6
// and any other value for IPv4, whatever number the host itself gives AF_INET6.
int system_resolve(const char *name, int af, struct sa *addr)
{
	struct addrinfo hints = {};
	hints.ai_family = af == 30 ? AF_INET6 : AF_INET;
	// Limits answers to families the host has configured, so on an IPv4-only machine the IPv6
	// lookup may simply fail.
	hints.ai_flags = AI_ADDRCONFIG;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(name, nullptr, &hints, &res))
		return RV_EADDRNOTAVAIL;
	int err = RV_EADDRNOTAVAIL;
	for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		if (!sa_set_sa(addr, ai->ai_addr)) {
			err = 0;
			break;
		}
	}
	freeaddrinfo(res);
	return err;
}

// Writes only to the lookup itself and leaves the candidate list to mdns_done.
int mdns_work(void *arg)
{
	auto *m = static_cast<struct mdns_lookup *>(arg);
	ice_mdns_resolve_h *h = mdns_resolver ? mdns_resolver : system_resolve;
	const int err = h(m->name, m->af, &m->addr);
	// The name carries no port, so the one from the candidate line is filled in after the address
	// is known.
	if (!err)
		sa_set_port(&m->addr, m->port);
	return err;
}

// Owns the lookup and releases it on success and failure alike, which also drops its reference to
// icem. A failed lookup adds no candidate.
void mdns_done(int err, void *arg)
{
	auto *m = static_cast<struct mdns_lookup *>(arg);
	struct icem *icem = m->icem;

	if (!err) {
		if (!icem->mdns_wait) {
			// Two names, or a name and a literal line, can lead to the same address; only the
			// first is kept per component.
			dbg_printf(DBG_WARNING, "icesdp: late mDNS candidate: %s - %J\n", m->name, &m->addr);
		} else if (!icem_cand_find(icem_rcandl(icem), m->compid, &m->addr)) {
			struct pl fnd;
			pl_set_str(&fnd, m->foundation);
			(void)icem_rcand_add(icem, m->type, m->compid, m->prio, &m->addr, &m->rel, &fnd);
		}
	}
	mem_deref(m);
}

// Copies everything it is given, because fnd and name point into the caller's SDP text, which need
// not outlive the lookup.
int mdns_start(struct icem *icem, int af, int type, unsigned compid, uint32_t prio, uint16_t port, const struct sa *rel,
	const struct pl *fnd, const struct pl *name)
{
	auto *m = static_cast<struct mdns_lookup *>(mem_zalloc(sizeof(struct mdns_lookup), mdns_destructor));
	if (!m)
		return RV_ENOMEM;
	m->af = af;
	m->icem = static_cast<struct icem *>(mem_ref(icem));
	m->type = type;
	m->compid = compid;
	m->prio = prio;
	m->port = port;
	m->rel = *rel;
	if (pl_strdup(&m->foundation, fnd)) {
		mem_deref(m);
		return RV_ENOMEM;
	}
	(void)pl_strcpy(name, m->name, sizeof(m->name));
	if (base_thread_async(mdns_work, mdns_done, m))
		mem_deref(m);
	return 0;
}

// Literal addresses become remote candidates at once; names containing ".local" go through
// mdns_start. For "a 1 UDP 99 h.local 5000 typ host" the foundation is "a", the component 1, and
// two lookups start, each carrying port 5000.
int cand_decode(struct icem *icem, const char *val)
{
	struct pl fnd, compid, transp, prio, addr, port, type, extra;
	int err = base_regex(val, std::strlen(val), "[^ ]+ [0-9]+ [^ ]+ [0-9]+ [^ ]+ [0-9]+ typ [a-z]+[^]*", &fnd,
		&compid, &transp, &prio, &addr, &port, &type, &extra);
	if (err)
		return err;
	// Other transports are skipped with success, so one such line does not fail the whole
	// description.
	if (pl_strcasecmp(&transp, "UDP"))
		return 0;

	struct sa rel;
	sa_init(&rel, AF_INET);
	struct pl k, v;
	// Each round takes one name and value pair and moves extra past it. Unknown names are skipped,
	// and the loop ends when no full pair is left.
	while (extra.l && !base_regex(extra.p, extra.l, " [^ ]+ [^ ]+", &k, &v)) {
		const char *next = v.p + v.l;
		extra.l -= next - extra.p;
		extra.p = next;
		if (!pl_strcmp(&k, "raddr")) {
			// Passing the current port keeps an rport that came before raddr. An unreadable
			// address ends this loop, but the candidate is still used.
			if (sa_set(&rel, &v, sa_port(&rel)))
				break;
		} else if (!pl_strcmp(&k, "rport")) {
			sa_set_port(&rel, static_cast<uint16_t>(pl_u32(&v) & 0xffff));
		}
	}

	char tbuf[8] = "";
	(void)pl_strcpy(&type, tbuf, sizeof(tbuf));
	const int ctype = ice_cand_name2type(tbuf);
	const unsigned cid = pl_u32(&compid) & 0xff;
	const uint32_t cprio = pl_u32(&prio);
	const uint16_t cport = static_cast<uint16_t>(pl_u32(&port) & 0xffff);

	if (!pl_strstr(&addr, ".local")) {
		struct sa caddr;
		err = sa_set(&caddr, &addr, cport);
		if (err)
			return err;
		// A repeated candidate line is accepted and changes nothing.
		if (icem_cand_find(icem_rcandl(icem), cid, &caddr))
			return 0;
		return icem_rcand_add(icem, ctype, cid, cprio, &caddr, &rel, &fnd);
	}

	icem_printf(icem, "mDNS remote cand: %r\n", &addr);
	// Must be set before the lookups start, since mdns_done discards any answer that arrives while
	// the flag is clear.
	icem->mdns_wait = true;
	err = mdns_start(icem, 2, ctype, cid, cprio, cport, &rel, &fnd, &addr);
	if (!err)
		err = mdns_start(icem, 30, ctype, cid, cprio, cport, &rel, &fnd, &addr);
	return err;
}

// Copies first, so the old string survives a failed allocation. The old one is wiped before
// release because it may be a password.
int replace(char **dst, const char *value)
{
	char *s = nullptr;
	const int err = str_dup(&s, value);
	if (err)
		return err;
	if (*dst)
		mem_secclean(*dst, std::strlen(*dst));
	mem_deref(*dst);
	*dst = s;
	return 0;
}

} // namespace

void ice_mdns_set_resolver(ice_mdns_resolve_h *h)
{
	mdns_resolver = h;
}

int ice_cand_encode(struct base_print_target *pt, const void *arg)
{
	const auto *cand = static_cast<const struct ice_cand *>(arg);
	if (!cand)
		return RV_EINVAL;
	int err = base_hprintf(pt, "%s %u %s %u %j %u typ %s", cand->foundation, cand->compid,
		cand->transp == 17 ? "UDP" : "???", cand->prio, &cand->addr, sa_port(&cand->addr),
		ice_cand_type2name(cand->type));
	if (sa_isset(&cand->rel, SA_ADDR))
		err |= base_hprintf(pt, " raddr %j", &cand->rel);
	if (sa_isset(&cand->rel, SA_PORT))
		err |= base_hprintf(pt, " rport %u", sa_port(&cand->rel));
	return err;
}

// Lists component, address and port for each remote candidate, separated by single spaces, and
// stops at the first print error.
int ice_remotecands_encode(struct base_print_target *pt, const void *arg)
{
	const auto *icem = static_cast<const struct icem *>(arg);
	if (!icem)
		return RV_EINVAL;
	int err = 0;
	bool first = true;
	for (struct le *le = list_head(&icem->rcandl); le && !err; le = le->next) {
		const auto *rc = static_cast<const struct ice_cand *>(le->data);
		err = base_hprintf(pt, "%s%d %j %u", first ? "" : " ", static_cast<int>(rc->compid), &rc->addr,
			sa_port(&rc->addr));
		first = false;
	}
	return err;
}

int ice_sdp_decode(struct icem *icem, const char *name, const char *value)
{
	if (!icem || !name)
		return RV_EINVAL;
	if (!str_casecmp(name, ice_attr_lite)) {
		// A lite peer sends no connectivity checks of its own, so the local side takes the
		// controlling role.
		icem->rmode_lite = true;
		icem->lrole = ICE_ROLE_CONTROLLING;
		return 0;
	}
	if (!str_casecmp(name, ice_attr_ufrag))
		return value ? replace(&icem->rufrag, value) : RV_EINVAL;
	if (!str_casecmp(name, ice_attr_pwd))
		return value ? replace(&icem->rpwd, value) : RV_EINVAL;
	return 0;
}

// Credentials land in the same fields that ice_sdp_decode fills, so whichever level is decoded
// last wins. Unknown attributes return 0.
int icem_sdp_decode(struct icem *icem, const char *name, const char *value)
{
	if (!icem || !name)
		return RV_EINVAL;
	if (!str_casecmp(name, ice_attr_mismatch)) {
		icem->mismatch = true;
		return 0;
	}
	if (!str_casecmp(name, ice_attr_ufrag))
		return value ? replace(&icem->rufrag, value) : RV_EINVAL;
	if (!str_casecmp(name, ice_attr_pwd))
		return value ? replace(&icem->rpwd, value) : RV_EINVAL;
	if (!str_casecmp(name, ice_attr_cand))
		return value ? cand_decode(icem, value) : RV_EINVAL;
	return 0;
}
