// Gateway routes from an rtnetlink dump, and the default-route interface.
#include <base/errnum.h>
#include <base/net.h>
#include <base/pl.h>
#include <base/sa.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One gateway route, copied out of the netlink buffer so that it outlives the next recv.
struct route {
	std::string ifname;
	struct sa dst;
	int prefixlen;
	struct sa gw;
};

// Raw address bytes of a route attribute into an sa; false for a bad length.
bool to_sa(struct sa *sa, int af, const void *data, size_t len)
{
	// The length has to fit the family exactly, since the copies below take a fixed 4 or 16 bytes.
	if (af == AF_INET && len == 4) {
		struct sockaddr_in in = {};
		in.sin_family = AF_INET;
		std::memcpy(&in.sin_addr, data, 4);
		return sa_set_sa(sa, reinterpret_cast<struct sockaddr *>(&in)) == 0;
	}
	if (af == AF_INET6 && len == 16) {
		struct sockaddr_in6 in6 = {};
		in6.sin6_family = AF_INET6;
		std::memcpy(&in6.sin6_addr, data, 16);
		return sa_set_sa(sa, reinterpret_cast<struct sockaddr *>(&in6)) == 0;
	}
	return false;
}

// Gateway and outgoing interface of one next hop (RTA_GATEWAY or RTA_VIA).
bool nexthop_gw(struct sa *gw, int af, const struct rtattr *rta, int len)
{
	// RTA_NEXT lowers len as it advances, so RTA_OK ends the loop at the last whole attribute.
	for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
		if (rta->rta_type == RTA_GATEWAY)
			return to_sa(gw, af, RTA_DATA(rta), RTA_PAYLOAD(rta));
		if (rta->rta_type == RTA_VIA && RTA_PAYLOAD(rta) >= sizeof(struct rtvia)) {
			const auto *via = static_cast<const struct rtvia *>(RTA_DATA(rta));
			// RTA_VIA carries its own family, which may differ from the route's. The address is
			// what remains of the payload after the rtvia header.
			return to_sa(gw, via->rtvia_family, via->rtvia_addr, RTA_PAYLOAD(rta) - sizeof(struct rtvia));
		}
	}
	return false;
}

// One route message; false when it is not a usable gateway route.
bool parse_route(const struct nlmsghdr *nh, route *r)
{
	const auto *rtm = static_cast<const struct rtmsg *>(NLMSG_DATA(nh));
	const int af = rtm->rtm_family;
	if (af != AF_INET && af != AF_INET6)
		return false;
	if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTNH_F_DEAD))
		return false;

	// rtm_table has only 8 bits. An RTA_TABLE attribute carries the full 32-bit id and replaces
	// this value when present.
	uint32_t table = rtm->rtm_table;
	int oif = 0;
	bool have_dst = false, have_gw = false;
	int len = static_cast<int>(RTM_PAYLOAD(nh));
	for (const struct rtattr *rta = RTM_RTA(rtm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
		switch (rta->rta_type) {
		case RTA_TABLE:
			if (RTA_PAYLOAD(rta) >= 4)
				std::memcpy(&table, RTA_DATA(rta), 4);
			break;
		case RTA_DST:
			have_dst = to_sa(&r->dst, af, RTA_DATA(rta), RTA_PAYLOAD(rta));
			if (!have_dst)
				return false;
			break;
		case RTA_OIF:
			if (RTA_PAYLOAD(rta) >= 4)
				std::memcpy(&oif, RTA_DATA(rta), 4);
			break;
		case RTA_GATEWAY:
		case RTA_VIA:
			// The length passed covers just this one attribute, so nexthop_gw cannot run on into
			// the attributes that follow it.
			have_gw = nexthop_gw(&r->gw, af, rta, static_cast<int>(RTA_SPACE(RTA_PAYLOAD(rta))));
			break;
		case RTA_MULTIPATH: {
			// The first live next hop stands for the route.
			int mlen = static_cast<int>(RTA_PAYLOAD(rta));
			for (auto *nh = static_cast<const struct rtnexthop *>(RTA_DATA(rta));
				mlen >= static_cast<int>(sizeof(*nh)) && nh->rtnh_len >= sizeof(*nh) &&
				nh->rtnh_len <= mlen;
				mlen -= NLMSG_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
				if (nh->rtnh_flags & RTNH_F_DEAD)
					continue;
				// The attributes of a next hop fill the rest of rtnh_len after its fixed header.
				const int alen = nh->rtnh_len - static_cast<int>(sizeof(*nh));
				if (nexthop_gw(&r->gw, af, RTNH_DATA(nh), alen)) {
					have_gw = true;
					// In a multipath route the interface belongs to the next hop, so it is taken
					// together with the gateway found there.
					oif = nh->rtnh_ifindex;
					break;
				}
			}
			break;
		}
		default:
			break;
		}
	}

	// Only main-table routes through a gateway of the route's own family are kept; an IPv4 route
	// via an IPv6 gateway is dropped here.
	if (table != RT_TABLE_MAIN || !have_gw || sa_af(&r->gw) != af)
		return false;

	if (!have_dst) {
		// No destination attribute: the default route of the family.
		const uint8_t zero[16] = {};
		to_sa(&r->dst, af, zero, af == AF_INET ? 4 : 16);
	}
	r->prefixlen = rtm->rtm_dst_len;

	char name[IF_NAMESIZE];
	// The interface may have gone since the kernel wrote the message; without a name the route is
	// dropped.
	if (oif <= 0 || !if_indextoname(static_cast<unsigned>(oif), name))
		return false;
	r->ifname = name;
	return true;
}

// Dumps the routing table. 0, ENOENT for an empty dump, or an error.
int dump_routes(std::vector<route> &out)
{
	const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return base_errno();

	struct {
		struct nlmsghdr nh;
		struct rtmsg rt;
	} req = {};
	req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	req.nh.nlmsg_type = RTM_GETROUTE;
	// NLM_F_DUMP asks for the whole table, which arrives as many messages over one or more reads
	// and ends with NLMSG_DONE.
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.nh.nlmsg_seq = 1;
	req.rt.rtm_family = AF_UNSPEC;

	struct sockaddr_nl kernel = {};
	kernel.nl_family = AF_NETLINK;

	int err = 0;
	if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0) {
		err = base_errno();
		close(fd);
		return err;
	}

	std::vector<char> buf;
	try {
		buf.resize(32768);
	} catch (const std::bad_alloc &) {
		close(fd);
		return RV_ENOMEM;
	}

	size_t messages = 0;
	bool done = false;
	while (!done && !err) {
		const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			err = base_errno();
			break;
		}
		if (n == 0)
			break;

		int len = static_cast<int>(n);
		// The netlink walking macros compare the header's unsigned length with an int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
		for (auto *nh = reinterpret_cast<const struct nlmsghdr *>(buf.data()); NLMSG_OK(nh, len);
			nh = NLMSG_NEXT(nh, len)) {
#pragma GCC diagnostic pop
			// Replies are matched to the request by sequence number; others are skipped.
			if (nh->nlmsg_seq != req.nh.nlmsg_seq)
				continue;
			if (nh->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			if (nh->nlmsg_type == NLMSG_ERROR) {
				const auto *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(nh));
				// The kernel reports errors as negative errno values, hence the sign change before
				// the conversion.
				err = e->error ? base_errno_from_host(-e->error) : 0;
				done = true;
				break;
			}
			if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
				continue;
			// Counted before parsing, so ENOENT means that the kernel sent no route at all. A
			// table without gateway routes gives 0 and an empty list.
			++messages;
			route r{};
			if (parse_route(nh, &r)) {
				try {
					out.push_back(std::move(r));
				} catch (const std::bad_alloc &) {
					err = RV_ENOMEM;
					// This leaves only the inner loop; the outer one stops because err is set.
					break;
				}
			}
		}
	}

	close(fd);
	if (!err && !messages)
		err = RV_ENOENT;
	return err;
}

struct default_ctx {
	int af;
	int best;
	char *ifname;
	size_t size;
	bool found;
};

bool default_h(const char *ifname, const struct sa *dst, int prefixlen, const struct sa * /*gw*/, void *arg)
{
	auto *c = static_cast<default_ctx *>(arg);
	if (sa_af(dst) != c->af)
		return false;

	if (c->af == AF_INET) {
		if (sa_in(dst) != 0)
			return false;
		str_ncpy(c->ifname, ifname, c->size);
		c->found = true;
		return true;
	}

	uint8_t a[16];
	sa_in6(dst, a);
	// Multicast (ff00::/8) and link-local destinations say nothing about the way out to other
	// networks.
	if (a[0] == 0xff || sa_is_linklocal(dst))
		return false;
	// With a /64 followed by a /0, 64 beats the initial 256 and 0 then beats 64. On equal lengths
	// the earlier route stays.
	if (prefixlen < c->best) {
		c->best = prefixlen;
		str_ncpy(c->ifname, ifname, c->size);
		c->found = true;
	}
	return false;
}

} // namespace

// Reads the full table before the first callback, so rth runs with the netlink socket already
// closed. The name and address pointers it gets belong to the local list and are valid only during
// the call.
int net_rt_list(net_rt_h *rth, void *arg)
{
	if (!rth)
		return RV_EINVAL;

	std::vector<route> routes;
	const int err = dump_routes(routes);
	if (err)
		return err;

	for (const route &r : routes) {
		if (rth(r.ifname.c_str(), &r.dst, r.prefixlen, &r.gw, arg))
			break;
	}
	return 0;
}

int net_rt_default_get(int af, char *ifname, size_t size)
{
	if (!ifname || !size)
		return RV_EINVAL;

	// 256 lies above the longest IPv6 prefix, 128, so the first acceptable route always replaces
	// it.
	default_ctx c{af, 256, ifname, size, false};
	const int err = net_rt_list(default_h, &c);
	if (err)
		return err;
	// Finding no default route gives the same RV_EINVAL as bad arguments, and ifname is then left
	// unwritten.
	return c.found ? 0 : RV_EINVAL;
}
