/*
 * Keeps tables of links, addresses and routes up to date from decoded netlink events, and answers
 * questions from them on demand. `apply` alone adds entries, and it must see events in the
 * kernel's order, because address order and route replacement depend on it. The queries build on
 * each other: `primary` picks a default route over a usable link, `reachingInterface` looks for a
 * link with both a route and an address, and `path` combines the two with the kind of the link. No
 * derived result is cached, so each answer reflects the tables at the time of the call. Nothing
 * here locks.
 */
#include <rovuzo/platform/network_model.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace rovuzo::platform {

// Reads line by line and skips unknown keywords. Servers add up in file order, while search
// domains are replaced: "search a b" followed by "domain c" leaves just c. A nameserver line
// without an address adds nothing.
ResolverConfiguration parseResolvConf(const std::string &text)
{
	ResolverConfiguration out;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		if (auto hash = line.find_first_of("#;"); hash != std::string::npos)
			line.erase(hash);
		std::istringstream words(line);
		std::string keyword;
		if (!(words >> keyword))
			continue;
		if (keyword == "nameserver") {
			std::string server;
			if (words >> server)
				out.servers.push_back(server);
		} else if (keyword == "search" || keyword == "domain") {
			// The last search or domain line wins.
			out.searchDomains.clear();
			std::string domain;
			while (words >> domain)
				out.searchDomains.push_back(domain);
		}
	}
	return out;
}

SysNetReader systemSysNetReader()
{
	return [](const std::string &interface, const std::string &file) -> std::optional<std::string> {
		// The name becomes one component of the path, so names that would lead out of the
		// interface's own folder are refused.
		if (interface.empty() || interface.find('/') != std::string::npos || interface == "." ||
			interface == "..")
			return std::nullopt;
		const std::string path = "/sys/class/net/" + interface + "/" + file;
		std::ifstream in(path);
		if (!in) {
			// A folder such as "wireless" exists without being readable as a file.
			std::ifstream dir(path + "/.");
			// Empty text still counts as present; callers that ask for "wireless" test only
			// whether there is a value.
			return dir ? std::optional<std::string>("") : std::nullopt;
		}
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	};
}

// The order of the tests matters: Wi-Fi links, and some modems, also report ARPHRD_ETHER, so the
// /sys checks must come before the plain type checks. Without a reader, the link's own kind and
// type decide alone.
NetworkInterfaceKind interfaceKind(const NetlinkLink &link, const SysNetReader &sys)
{
	if (link.kind == "tun" || link.kind == "wireguard" || link.type == ARPHRD_PPP ||
		(sys && sys(link.name, "tun_flags")))
		return NetworkInterfaceKind::vpn;
	if (sys && (sys(link.name, "wireless") || sys(link.name, "phy80211")))
		return NetworkInterfaceKind::wifi;
	if (sys) {
		if (auto uevent = sys(link.name, "uevent"); uevent && uevent->find("DEVTYPE=wwan") != std::string::npos)
			return NetworkInterfaceKind::cellular;
	}
	// A raw-IP link that is no modem (those are ARPHRD_NONE too) is a tunnel.
	if (link.type == ARPHRD_NONE)
		return NetworkInterfaceKind::vpn;
	if (link.type == ARPHRD_ETHER)
		return NetworkInterfaceKind::ethernet;
	return NetworkInterfaceKind::other;
}

namespace {

// The subnet of `address` with a prefix of `length` holds `other`; a host
// address (/32) holds nothing else.
bool subnetHolds(const std::string &address, unsigned char length, const std::string &other)
{
	in_addr a{}, b{};
	// Text that is not an IPv4 address, an IPv6 router for instance, also gives false.
	if (length >= 32 || inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, other.c_str(), &b) != 1)
		return false;
	const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
	return ((ntohl(a.s_addr) ^ ntohl(b.s_addr)) & mask) == 0;
}

// 169.254.0.0/16 or fe80::/10.
bool linkLocal(int family, const std::string &address)
{
	if (family == AF_INET) {
		in_addr a{};
		return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 16) == 0xa9fe;
	}
	in6_addr a{};
	return inet_pton(AF_INET6, address.c_str(), &a) == 1 && a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

} // namespace

// Brings one table up to date per event. A NetlinkDone matches no branch and changes nothing.
void NetworkModel::apply(const NetlinkEvent &event)
{
	if (const auto *l = std::get_if<NetlinkLink>(&event)) {
		if (l->removed) {
			// Addresses and routes refer to the link by index, and the kernel may give that index
			// to a new link later, so they go with it.
			links_.erase(l->index);
			std::erase_if(addresses_, [&](const Address &a) { return a.index == l->index; });
			std::erase_if(routes_, [&](const auto &r) { return r.second.outputIndex == l->index; });
		} else {
			links_[l->index] = *l;
			// The kernel drops the routes of a link that goes down without
			// a message; they do not come back with the link.
			if (!(l->flags & IFF_UP))
				std::erase_if(routes_, [&](const auto &r) { return r.second.outputIndex == l->index; });
		}
	} else if (const auto *a = std::get_if<NetlinkAddress>(&event)) {
		// An address is identified by interface, family and text; flags and prefix are properties
		// that a repeated message updates in place. Appending it again would break the kernel's
		// order that ipv4SourceAddress relies on.
		auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](const Address &e) {
			return e.index == a->index && e.family == a->family && e.address == a->address;
		});
		// The prefix of a point-to-point address is its peer's subnet.
		const auto prefixLength = a->peer ? std::nullopt : a->prefixLength;
		if (a->removed) {
			if (it != addresses_.end())
				addresses_.erase(it);
		} else if (it != addresses_.end()) {
			it->flags = a->flags; // a secondary address promoted keeps its place
			it->prefixLength = prefixLength;
		} else {
			addresses_.push_back(Address{a->index, a->family, a->address, a->flags, prefixLength});
		}
	} else if (const auto *r = std::get_if<NetlinkRoute>(&event)) {
		// Other tables, and local, broadcast or blackhole routes, are ignored here, for removals
		// as well as additions.
		if (r->table != RT_TABLE_MAIN || r->type != RTN_UNICAST)
			return;
		const RouteKey key{
			r->family, r->table, r->dstLength, r->destination, r->outputIndex, r->gateway, r->priority};
		if (r->removed) {
			routes_.erase(key);
			return;
		}
		// `ip route replace` and the like: the kernel announces only the new
		// route.
		if (r->replaces)
			std::erase_if(routes_, [&](const auto &e) {
				return e.second.family == r->family && e.second.table == r->table &&
				       e.second.dstLength == r->dstLength && e.second.destination == r->destination &&
				       e.second.priority == r->priority;
			});
		routes_[key] = *r;
	}
}

void NetworkModel::clearRoutes()
{
	routes_.clear();
}

void NetworkModel::clear()
{
	links_.clear();
	addresses_.clear();
	routes_.clear();
}

// The pointer leads into the map and holds until that link is removed or the model is cleared.
const NetlinkLink *NetworkModel::link(int index) const
{
	auto it = links_.find(index);
	return it == links_.end() ? nullptr : &it->second;
}

bool NetworkModel::usable(int index) const
{
	const NetlinkLink *l = link(index);
	return l && (l->flags & IFF_UP) && !(l->flags & IFF_LOOPBACK);
}

std::optional<NetworkModel::Primary> NetworkModel::primary(int family) const
{
	const NetlinkRoute *best = nullptr;
	for (const auto &[_, r] : routes_) {
		if (r.dstLength != 0 || r.family != family || !r.outputIndex || !usable(*r.outputIndex))
			continue;
		// The strict comparison keeps the first route in key order when metrics are equal, so the
		// choice is stable.
		if (!best || r.priority < best->priority)
			best = &r;
	}
	if (!best)
		return std::nullopt;
	return Primary{*best->outputIndex, link(*best->outputIndex)->name, best->gateway, best->preferredSource};
}

std::optional<std::string> NetworkModel::ipv4SourceAddress() const
{
	auto p = primary(AF_INET);
	if (p && p->preferredSource)
		return p->preferredSource;
	// Taken before the fallback to IPv6, so that an IPv6 router is never compared with IPv4
	// subnets.
	const std::optional<std::string> router = p ? p->router : std::nullopt;
	if (!p)
		p = primary(AF_INET6);
	if (!p)
		return std::nullopt;
	// The kernel sends to a router from the first address of the router's
	// subnet.
	const Address *first = nullptr;
	for (const Address &a : addresses_) {
		if (a.index != p->index || a.family != AF_INET || (a.flags & IFA_F_SECONDARY))
			continue;
		if (router && a.prefixLength && subnetHolds(a.address, *a.prefixLength, *router))
			return a.address;
		if (!first)
			first = &a;
	}
	return first ? std::optional(first->address) : std::nullopt;
}

std::optional<int> NetworkModel::reachingInterface() const
{
	for (const auto &[index, _] : links_) {
		if (!usable(index))
			continue;
		for (const auto &[__, r] : routes_) {
			// A default route has no destination and so passes this test. The address sought below
			// must be of the route's family: an IPv6 route with only an IPv4 address on the link
			// does not count.
			if (r.outputIndex != index || (r.destination && linkLocal(r.family, *r.destination)))
				continue;
			for (const Address &a : addresses_)
				if (a.index == index && a.family == r.family)
					return index;
		}
	}
	return std::nullopt;
}

bool NetworkModel::satisfied() const
{
	return reachingInterface().has_value();
}

NetworkPath NetworkModel::path(const SysNetReader &sys) const
{
	NetworkPath out;
	out.satisfied = satisfied();
	auto p = primary(AF_INET);
	if (!p)
		p = primary(AF_INET6);
	// The default-route link is preferred even if it has no address, so the kind can be set while
	// `satisfied` is false, or describe another link than the one that satisfies the path.
	const std::optional<int> index = p ? std::optional(p->index) : reachingInterface();
	if (index)
		if (const NetlinkLink *l = link(*index))
			out.kind = interfaceKind(*l, sys);
	out.expensive = out.kind == NetworkInterfaceKind::cellular;
	return out;
}

} // namespace rovuzo::platform
