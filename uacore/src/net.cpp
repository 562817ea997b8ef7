// Network state: local addresses, family policy, name servers and the DNS
// client.
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/net.h>

#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/net.h>

#include <algorithm>
#include <cstring>

namespace {

// Size of every server array here, including the merged one, so main and fallback servers together
// can't exceed it.
constexpr uint32_t kMaxSrv = 4;

// One local address, linked into network.laddrs with le.data pointing back at this struct. It owns
// ifname.
struct laddr {
	struct le le;
	char *ifname;
	struct sa sa;
};

} // namespace

// Holds a copy of the configuration, the usable local addresses and three server lists. nsv and
// fbv are inputs; server_list merges them, and inuse records the merged result given to the DNS
// client.
struct network {
	struct config_net cfg;
	struct list laddrs;
	struct dnsc *dnsc;
	// Main servers. With nsn at 0 the system's servers take their place.
	struct sa nsv[kMaxSrv];
	uint32_t nsn;
	struct sa fbv[kMaxSrv];
	uint32_t fbn;
	// The list last handed to the DNS client, which may include system and fallback servers;
	// net_dns_srv_get reports this one.
	struct sa inuse[kMaxSrv];
	uint32_t inuse_n;
};

namespace {

// Unlinks the entry itself, so dropping the reference is enough to remove an address from the
// network.
void laddr_destructor(void *data)
{
	auto *la = static_cast<struct laddr *>(data);
	list_unlink(&la->le);
	mem_deref(la->ifname);
}

// Also runs for a half-built network when net_alloc fails, where dnsc may still be null and the
// address list empty.
void net_destructor(void *data)
{
	auto *net = static_cast<struct network *>(data);
	list_flush(&net->laddrs);
	mem_deref(net->dnsc);
}

// Record family of an address (RV_AF_*).
int af_of(const struct sa *sa)
{
	return base_af_from_host(sa_af(sa));
}

// The server list: the main servers (or the system's), then the fallback
// servers when they fit. E2BIG for more than four main servers.
int server_list(const struct network *net, struct sa *srvv, uint32_t *srvc)
{
	uint32_t n = 0;
	if (net->nsn) {
		if (net->nsn > kMaxSrv)
			return RV_E2BIG;
		std::copy(net->nsv, net->nsv + net->nsn, srvv);
		n = net->nsn;
	} else {
		struct sa sys[DNSC_MAX_SERVERS];
		uint32_t sn = DNSC_MAX_SERVERS;
		// A failed system lookup counts as no servers, so the result may be just the fallback
		// servers, or empty.
		if (dns_srv_get(nullptr, 0, sys, &sn))
			sn = 0;
		if (sn > kMaxSrv)
			return RV_E2BIG;
		std::copy(sys, sys + sn, srvv);
		n = sn;
	}

	if (net->fbn) {
		// Fallback servers go in all together or not at all: 3 main and 1 fallback make 4 and fit,
		// while 3 and 2 make 5, so both fallbacks are dropped and the call still succeeds.
		if (n + net->fbn <= kMaxSrv) {
			std::copy(net->fbv, net->fbv + net->fbn, srvv + n);
			n += net->fbn;
		} else
			log_debug("net: too many DNS nameservers, fallback DNS ignored\n");
	}
	*srvc = n;
	return 0;
}

// Compares addresses without ports, which keeps each address in the list once even if it is seen
// on a second interface.
bool known(const struct network *net, const struct sa *sa)
{
	for (struct le *le = net->laddrs.head; le; le = le->next)
		if (sa_cmp(&static_cast<struct laddr *>(le->data)->sa, sa, SA_ADDR))
			return true;
	return false;
}

// Returns false so that the walk over the interfaces goes on, even when an address is filtered out
// or can't be added.
bool add_if_usable(const char *ifname, const struct sa *sa, void *arg)
{
	auto *net = static_cast<struct network *>(arg);
	if (net_ifaddr_filter(net, ifname, sa))
		(void)net_add_address_ifname(net, sa, ifname);
	return false;
}

bool print_laddr(const char *ifname, const struct sa *sa, void *arg)
{
	(void)arg;
	log_info(" %10s:  %j\n", ifname, sa);
	return false;
}

} // namespace

// Builds the server lists, then the DNS client, then the address list. *netp is written only on
// success; any failure before that releases the partly built network.
int net_alloc(struct network **netp, const struct config_net *cfg)
{
	if (!netp || !cfg)
		return RV_EINVAL;

	auto *net = static_cast<struct network *>(mem_zalloc(sizeof(struct network), net_destructor));
	if (!net)
		return RV_ENOMEM;
	// Must come before the interface walk, since net_ifaddr_filter reads the policy from this
	// copy.
	net->cfg = *cfg;
	list_init(&net->laddrs);

	int err = 0;
	for (size_t i = 0; i < std::min<size_t>(cfg->nsc, CONFIG_NSV_MAX); ++i) {
		struct sa sa;
		const char *addr = cfg->nsv[i].addr;
		err = sa_decode(&sa, addr, strlen(addr));
		if (err) {
			log_warning("net: dns_server: could not decode `%s' (%m)\n", addr, err);
			goto out;
		}
		struct sa *v = cfg->nsv[i].fallback ? net->fbv : net->nsv;
		uint32_t *n = cfg->nsv[i].fallback ? &net->fbn : &net->nsn;
		// Main and fallback servers are counted apart, so four of each are accepted here and a
		// fifth of either kind fails the whole allocation.
		if (*n >= kMaxSrv) {
			err = RV_E2BIG;
			log_warning("net: failed to add nameserver: %m\n", err);
			goto out;
		}
		v[(*n)++] = sa;
	}

	{
		// The inner block keeps these initialised variables out of the scope of the out label; C++
		// does not let the earlier gotos jump past them.
		struct sa srvv[kMaxSrv];
		uint32_t srvc = 0;
		err = server_list(net, srvv, &srvc);
		if (!err) {
			struct dnsc_conf dconf = {16, 2, 10000, 30000, 1800, cfg->use_getaddrinfo};
			err = dnsc_alloc(&net->dnsc, &dconf, srvv, srvc);
		}
		if (err) {
			log_warning("net: dns_init: %m\n", err);
			goto out;
		}
		std::copy(srvv, srvv + srvc, net->inuse);
		net->inuse_n = srvc;
		dnsc_getaddrinfo(net->dnsc, cfg->use_getaddrinfo);
	}

	(void)net_if_apply(add_if_usable, net);

	log_info("Local network addresses:\n");
	if (list_isempty(&net->laddrs))
		log_info("  None available for net_interface: %s\n", cfg->ifname[0] ? cfg->ifname : "-");
	else
		(void)net_laddr_apply(net, print_laddr, nullptr);

out:
	if (err)
		mem_deref(net);
	else
		*netp = net;
	return err;
}

// The new list is built before anything is changed, so an error from server_list leaves the cache
// and inuse as they were. With no main servers set, the system's are read afresh. Flushing the
// cache keeps answers from the former servers from being reused.
int net_dns_refresh(struct network *net)
{
	if (!net)
		return RV_EINVAL;

	struct sa srvv[kMaxSrv];
	uint32_t srvc = 0;
	const int err = server_list(net, srvv, &srvc);
	if (err)
		return err;
	dnsc_cache_flush(net->dnsc);
	std::copy(srvv, srvv + srvc, net->inuse);
	net->inuse_n = srvc;
	return dnsc_srv_set(net->dnsc, srvv, srvc);
}

int net_use_nameserver(struct network *net, const struct sa *srvv, size_t srvc)
{
	if (!net)
		return RV_EINVAL;

	// A null srvv sets the count to 0, which returns to the system's servers and also keeps the
	// loop below from reading it. Of six given servers the first four are kept.
	net->nsn = srvv ? static_cast<uint32_t>(std::min<size_t>(srvc, kMaxSrv)) : 0;
	for (uint32_t i = 0; i < net->nsn; ++i)
		net->nsv[i] = srvv[i];
	(void)net_dns_refresh(net);
	return 0;
}

int net_add_address_ifname(struct network *net, const struct sa *sa, const char *ifname)
{
	if (!net || !sa || !ifname || !*ifname)
		return RV_EINVAL;
	// A known address counts as success, and the entry keeps the interface name it was first added
	// with.
	if (known(net, sa))
		return 0;

	auto *la = static_cast<struct laddr *>(mem_zalloc(sizeof(struct laddr), laddr_destructor));
	if (!la)
		return RV_ENOMEM;
	// The entry is not linked yet, so it is released directly; after list_append the list holds
	// it.
	if (str_dup(&la->ifname, ifname)) {
		mem_deref(la);
		return RV_ENOMEM;
	}
	la->sa = *sa;
	list_append(&net->laddrs, &la->le, la);
	return 0;
}

// Finds the interface name from the address itself, so an address that net_if_getname can't place
// on an interface is refused with that error.
int net_add_address(struct network *net, const struct sa *sa)
{
	if (!net || !sa || !sa_isset(sa, SA_ADDR))
		return RV_EINVAL;

	char ifname[64];
	const int err = net_if_getname(ifname, sizeof(ifname), sa_af(sa), sa);
	if (err)
		return err;
	return net_add_address_ifname(net, sa, ifname);
}

int net_rm_address(struct network *net, const struct sa *sa)
{
	if (!net)
		return RV_EINVAL;
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		auto *la = static_cast<struct laddr *>(le->data);
		if (sa && sa_cmp(&la->sa, sa, SA_ADDR)) {
			// Frees the entry that le lies in, so the loop has to end here before le->next is
			// read. One removal is enough because known() keeps duplicates out. A null or unlisted
			// address removes nothing and still returns 0.
			mem_deref(la);
			break;
		}
	}
	return 0;
}

int net_flush_addresses(struct network *net)
{
	if (!net)
		return RV_EINVAL;
	list_flush(&net->laddrs);
	return 0;
}

// Returns true when the handler stopped the walk, and also for missing arguments; false means that
// every address was visited.
bool net_laddr_apply(const struct network *net, net_ifaddr_h *ifh, void *arg)
{
	if (!net || !ifh)
		return true;
	for (struct le *le = net->laddrs.head; le;) {
		auto *la = static_cast<struct laddr *>(le->data);
		// Read before the handler is called, so the handler may remove the entry it is given.
		le = le->next;
		if (ifh(la->ifname, &la->sa, arg))
			return true;
	}
	return false;
}

bool net_ifaddr_filter(const struct network *net, const char *ifname, const struct sa *sa)
{
	if (!net || !sa || !sa_isset(sa, SA_ADDR))
		return false;
	// Comes before the interface test, so even an address named in the configuration is refused if
	// it is link-local and use_linklocal is off.
	if (sa_is_linklocal(sa) && !net->cfg.use_linklocal)
		return false;

	// The setting may hold an address or an interface name. A matching address is accepted at
	// once, skipping the family and loopback tests below; a matching name such as "en0" still has
	// to pass them.
	if (net->cfg.ifname[0]) {
		struct sa ip;
		if (!sa_set_str(&ip, net->cfg.ifname, 0) && sa_cmp(&ip, sa, SA_ADDR))
			return true;
		if (!ifname || strcmp(ifname, net->cfg.ifname) != 0)
			return false;
	}

	const int af = af_of(sa);
	if (af == RV_AF_UNSPEC)
		return false;
	if (net->cfg.af && net->cfg.af != af)
		return false;
	return !sa_is_loopback(sa);
}

// Prefers the address the system would send from, then the first that is not link-local, then the
// first of the family. With a link-local address, A and B listed and B the sending source, the
// result is B; without a known source it is A. The pointer leads into the list and is valid only
// while that entry stays there.
const struct sa *net_laddr_af(const struct network *net, int af)
{
	if (!net)
		return nullptr;

	// The probe is just a destination for the source address lookup; a family other than
	// RV_AF_INET6 uses the IPv4 one.
	struct sa probe, src;
	(void)sa_set_str(&probe, af == RV_AF_INET6 ? "1::1" : "1.1.1.1", 53);
	const bool have_src = !net_dst_source_addr_get(&probe, &src);

	const struct sa *nonll = nullptr, *any = nullptr;
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		const struct sa *sa = &static_cast<struct laddr *>(le->data)->sa;
		if (af_of(sa) != af)
			continue;
		if (!any)
			any = sa;
		if (sa_is_linklocal(sa))
			continue;
		if (have_src && sa_cmp(sa, &src, SA_ADDR))
			return sa;
		if (!nonll)
			nonll = sa;
	}
	return nonll ? nonll : any;
}

// Unlike net_laddr_af there is no second choice: the result is null if no source address is found
// for dst, or if that address is not in the list, for instance because the filter refused it.
const struct sa *net_laddr_for(const struct network *net, const struct sa *dst)
{
	if (!net || !dst || !sa_isset(dst, SA_ADDR))
		return nullptr;

	struct sa src;
	if (net_dst_source_addr_get(dst, &src))
		return nullptr;
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		const struct sa *sa = &static_cast<struct laddr *>(le->data)->sa;
		if (sa_af(sa) == sa_af(dst) && sa_cmp(sa, &src, SA_ADDR))
			return sa;
	}
	return nullptr;
}

int net_set_dst_scopeid(const struct network *net, struct sa *dst)
{
	if (!net || !dst)
		return RV_EINVAL;

	for (struct le *le = net->laddrs.head; le; le = le->next) {
		const struct sa *sa = &static_cast<struct laddr *>(le->data)->sa;
		if (af_of(sa) != RV_AF_INET6 || !sa_is_linklocal(sa))
			continue;
		// Each link-local IPv6 address lends its scope id to a copy of dst. The scope is right
		// when the source chosen for the copy is that same address, and only then is dst changed.
		struct sa probe = *dst, src;
		sa_set_scopeid(&probe, sa_scopeid(sa));
		if (!net_dst_source_addr_get(&probe, &src) && sa_cmp(&src, sa, SA_ADDR)) {
			sa_set_scopeid(dst, sa_scopeid(sa));
			return 0;
		}
	}
	return RV_ECONNREFUSED;
}

// 0 stands for no family limit, as net_af_enabled and the filter read it, but it is also the
// answer for a null network.
int net_af(const struct network *net)
{
	return net ? net->cfg.af : 0;
}

bool net_af_enabled(const struct network *net, int af)
{
	if (!net || !af)
		return false;
	return !net->cfg.af || net->cfg.af == af;
}

struct dnsc *net_dnsc(const struct network *net)
{
	return net ? net->dnsc : nullptr;
}

uint32_t net_dns_srv_get(const struct network *net, struct sa *srvv, uint32_t n)
{
	if (!net || !srvv)
		return 0;
	// Copies no more than the caller has room for: with n at 2 and three servers in use, the first
	// two are copied and 2 is returned.
	const uint32_t c = std::min(n, net->inuse_n);
	std::copy(net->inuse, net->inuse + c, srvv);
	return c;
}
