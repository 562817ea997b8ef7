// Interface addresses and source-address choice.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/udp.h>

#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>

// Hands the address of each interface that is up to ifh, which returns true to end the walk. The
// result only tells whether the list could be read: 0 also covers a walk that matched nothing, so
// handlers record a hit in arg.
int net_getifaddrs(net_ifaddr_h *ifh, void *arg)
{
	if (!ifh)
		return RV_EINVAL;

	struct ifaddrs *ifa = nullptr;
	if (getifaddrs(&ifa) != 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "ifaddrs: getifaddrs: %m\n", err);
		return err;
	}

	for (const struct ifaddrs *p = ifa; p; p = p->ifa_next) {
		// An entry can come without an address, so ifa_addr is tested before sa_set_sa reads it.
		if (!(p->ifa_flags & IFF_UP) || !p->ifa_addr)
			continue;
		struct sa sa;
		if (sa_set_sa(&sa, p->ifa_addr))
			continue;
		if (ifh(p->ifa_name, &sa, arg))
			break;
	}

	freeifaddrs(ifa);
	return 0;
}

int net_if_apply(net_ifaddr_h *ifh, void *arg)
{
	return net_getifaddrs(ifh, arg);
}

namespace {

struct getname_ctx {
	int af;
	const struct sa *ip;
	char *ifname;
	size_t sz;
	bool found;
};

bool getname_h(const char *ifname, const struct sa *sa, void *arg)
{
	auto *c = static_cast<getname_ctx *>(arg);
	if (sa_af(sa) != c->af || !sa_cmp(sa, c->ip, SA_ADDR))
		return false;
	str_ncpy(c->ifname, ifname, c->sz);
	c->found = true;
	return true;
}

struct getaddr_ctx {
	const char *ifname;
	int af;
	struct sa *ip;
	bool found;
};

// Takes the first address of the wanted family, on the named interface if there is a name, and
// passes over loopback and link-local ones.
bool getaddr_h(const char *ifname, const struct sa *sa, void *arg)
{
	auto *c = static_cast<getaddr_ctx *>(arg);
	if (c->ifname && strcasecmp(c->ifname, ifname) != 0)
		return false;
	if (sa_af(sa) != c->af || !sa_isset(sa, SA_ADDR) || sa_is_loopback(sa) || sa_is_linklocal(sa))
		return false;
	sa_cpy(c->ip, sa);
	c->found = true;
	return true;
}

} // namespace

int net_if_getname(char *ifname, size_t sz, int af, const struct sa *ip)
{
	if (!ifname || !sz || !ip)
		return RV_EINVAL;

	getname_ctx c{af, ip, ifname, sz, false};
	const int err = net_getifaddrs(getname_h, &c);
	if (err)
		return err;
	return c.found ? 0 : RV_ENODEV;
}

int net_if_getaddr(const char *ifname, int af, struct sa *ip)
{
	if (!ip)
		return RV_EINVAL;

	// An empty name is treated like a null one: both match every interface.
	getaddr_ctx c{(ifname && *ifname) ? ifname : nullptr, af, ip, false};
	const int err = net_getifaddrs(getaddr_h, &c);
	if (err)
		return err;
	return c.found ? 0 : RV_ENODEV;
}

int net_dst_source_addr_get(const struct sa *dst, struct sa *ip)
{
	if (!dst || !ip || !sa_isset(dst, SA_ADDR))
		return RV_EINVAL;

	const int af = sa_af(dst);
	// ip first serves as the wildcard address to bind, so it is overwritten even when a later step
	// fails.
	int err = sa_set_str(ip, af == AF_INET6 ? "::" : "0.0.0.0", 0);
	if (err)
		return err;

	struct udp_sock *us = nullptr;
	err = udp_listen(&us, ip, nullptr, nullptr);
	if (err)
		return err;

	// Connecting a UDP socket sends no packet. It makes the kernel choose a route, and with it the
	// local address that udp_local_get reads back.
	err = udp_connect(us, dst);
	if (!err)
		err = udp_local_get(us, ip);

	mem_deref(us);
	return err;
}

// Tries the kernel's choice for a public address first, then the default route's interface, then
// any interface.
int net_default_source_addr_get(int af, struct sa *ip)
{
	if (!ip)
		return RV_EINVAL;

	struct sa dst;
	int err;
	if (af == AF_INET6) {
		(void)sa_set_str(&dst, "1::1", 53); // literal address
		err = net_dst_source_addr_get(&dst, ip);
		// A link-local result is replaced by a newly initialised address and still returns 0, so
		// callers have to look at ip as well as the return value.
		if (!err && sa_is_linklocal(ip)) {
			sa_init(ip, AF_INET6);
			return 0;
		}
	} else {
		(void)sa_set_str(&dst, "1.1.1.1", 53); // literal address
		err = net_dst_source_addr_get(&dst, ip);
	}
	if (!err)
		return 0;

	char ifname[64] = "";
	if (net_rt_default_get(af, ifname, sizeof(ifname)))
		ifname[0] = '\0';

	if (ifname[0] && !net_if_getaddr(ifname, af, ip))
		return 0;
	return net_if_getaddr(nullptr, af, ip);
}
