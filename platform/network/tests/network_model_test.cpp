/*
 * Checks how the network model turns a series of link, address and route events into a primary
 * interface, a path and an IPv4 source address, and how resolver text is parsed. Small helpers
 * build the events with the fields a case does not care about already filled in. Most tests walk a
 * table: each case gets a fresh model, applies its events in order and compares the answer, with
 * the case's text naming it on failure. Files about an interface are answered by a lambda instead
 * of being read from the machine.
 */
#include <rovuzo/platform/network_model.h>

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <map>

using namespace rovuzo::platform;

namespace {

// The flags of a working link. Cases pass 0 instead to take a link down.
constexpr unsigned up = IFF_UP | IFF_RUNNING;

// Applying another link with the same index stands for a change of that interface, so link(3,
// "wlan0", 0) after link(3, "wlan0") means that wlan0 went down.
NetlinkLink link(
	int index, const char *name, unsigned flags = up, unsigned short type = ARPHRD_ETHER, const char *kind = "")
{
	// The leading false means that the link is present. The one case that removes a link builds
	// the struct itself with true.
	return NetlinkLink{false, index, name, flags, type, kind};
}

// Sets no prefix length, so the model cannot tell which subnet the address is in. Cases that
// depend on the subnet use inSubnet().
NetlinkAddress address(int index, int family, const char *text, bool removed = false, unsigned flags = 0)
{
	return NetlinkAddress{removed, index, family, text, RT_SCOPE_UNIVERSE, flags};
}

// A second address in the subnet of one the interface already has.
NetlinkAddress secondary(int index, const char *text)
{
	return address(index, AF_INET, text, false, IFA_F_SECONDARY);
}

// An IPv4 address of a subnet, as the kernel announces it.
NetlinkAddress inSubnet(int index, const char *text, unsigned char prefix, unsigned flags = 0)
{
	NetlinkAddress a = address(index, AF_INET, text, false, flags);
	a.prefixLength = prefix;
	return a;
}

// A default route in the main table unless the caller changes the result: the destination length
// is 0. Passing no gateway gives a device route, whose traffic goes straight out of the interface.
NetlinkRoute route(
	int family, int oif, std::optional<std::string> gateway, std::uint32_t metric = 0, bool removed = false)
{
	return NetlinkRoute{removed, family, RT_TABLE_MAIN, 0, RTN_UNICAST, oif, std::move(gateway), metric};
}

// A route to a subnet (no router: the subnet is on the link itself).
NetlinkRoute toSubnet(int family, int oif, const char *destination, unsigned char length,
	std::optional<std::string> gateway = std::nullopt, bool removed = false)
{
	NetlinkRoute r = route(family, oif, std::move(gateway), 0, removed);
	r.dstLength = length;
	r.destination = destination;
	return r;
}

// What `ip route replace` announces: only the new route.
NetlinkRoute replacing(int family, int oif, std::optional<std::string> gateway, std::uint32_t metric = 0)
{
	NetlinkRoute r = route(family, oif, std::move(gateway), metric);
	r.replaces = true;
	return r;
}

// eth0 (index 2) and wlan0 (index 3), both up with an IPv4 address; lo (1).
NetworkModel twoInterfaces()
{
	// Holds no routes, so a model fresh from here has no primary interface. The loopback is up and
	// has an address, so a case that rejects it does so because it is the loopback and not for
	// lack of either.
	NetworkModel m;
	m.apply(link(1, "lo", up | IFF_LOOPBACK, ARPHRD_LOOPBACK));
	m.apply(link(2, "eth0"));
	m.apply(link(3, "wlan0"));
	m.apply(address(1, AF_INET, "127.0.0.1"));
	m.apply(address(2, AF_INET, "192.0.2.10"));
	m.apply(address(3, AF_INET, "198.51.100.20"));
	return m;
}

} // namespace

// The metric cases build on each other. With 600 on eth0 and 100 on wlan0 the lower value picks
// wlan0; taking wlan0 down leaves eth0 with its 600. The removed link is added again after its
// removal, so that the empty result has to come from its lost routes and not from the missing
// link.
TEST(NetworkModel, PrimaryRouteChoice)
{
	struct Case {
		const char *what;
		std::vector<NetlinkEvent> events;
		std::optional<std::string> interface;
		std::optional<std::string> router;
	} cases[] = {
		{"no default route", {}, std::nullopt, std::nullopt},
		{"the lowest metric wins",
			{route(AF_INET, 2, "192.0.2.1", 600), route(AF_INET, 3, "198.51.100.1", 100)}, "wlan0",
			"198.51.100.1"},
		{"a link that is down does not count",
			{route(AF_INET, 2, "192.0.2.1", 600), route(AF_INET, 3, "198.51.100.1", 100),
				link(3, "wlan0", 0)},
			"eth0", "192.0.2.1"},
		{"the loopback does not count", {route(AF_INET, 1, std::nullopt)}, std::nullopt, std::nullopt},
		{"a removed route is gone",
			{route(AF_INET, 3, "198.51.100.1"), route(AF_INET, 3, "198.51.100.1", 0, true)}, std::nullopt,
			std::nullopt},
		{"a removed link takes its routes",
			{route(AF_INET, 3, "198.51.100.1"), NetlinkLink{true, 3, "wlan0", 0, ARPHRD_ETHER, ""},
				link(3, "wlan0")},
			std::nullopt, std::nullopt},
		{"another table, a prefix or an unreachable route is no default route",
			{NetlinkRoute{false, AF_INET, 100, 0, RTN_UNICAST, 2, "192.0.2.1", 0},
				NetlinkRoute{false, AF_INET, RT_TABLE_MAIN, 24, RTN_UNICAST, 2, std::nullopt, 0},
				NetlinkRoute{false, AF_INET, RT_TABLE_MAIN, 0, RTN_UNREACHABLE, 2, std::nullopt, 0}},
			std::nullopt, std::nullopt},
		{"a device route has no router", {route(AF_INET, 2, std::nullopt)}, "eth0", std::nullopt},
		{"a replacing route takes the place of the one with its metric",
			{route(AF_INET, 2, "192.0.2.1"), replacing(AF_INET, 3, "198.51.100.1")}, "wlan0",
			"198.51.100.1"},
		{"a replacing route leaves those of other metrics",
			{route(AF_INET, 2, "192.0.2.1", 100), replacing(AF_INET, 3, "198.51.100.1", 600)}, "eth0",
			"192.0.2.1"},
	};
	for (const auto &c : cases) {
		NetworkModel m = twoInterfaces();
		for (const auto &e : c.events)
			m.apply(e);
		const auto p = m.primary(AF_INET);
		// Interface and router are compared apart, because a device route has a primary interface
		// but no router, while a missing default route has neither.
		EXPECT_EQ(p ? std::optional(p->interface) : std::nullopt, c.interface) << c.what;
		EXPECT_EQ(p ? p->router : std::nullopt, c.router) << c.what;
		// The cases add only IPv4 routes, so an IPv6 primary interface here would mean that the
		// families are mixed up.
		EXPECT_EQ(m.primary(AF_INET6), std::nullopt) << c.what;
	}
}

// A link that is up with an address and a route that reaches beyond the
// link-local subnet: the default route, its subnet's or a static one.
TEST(NetworkModel, SatisfiedByTheRoutesOfAnInterface)
{
	struct Case {
		const char *what;
		std::vector<NetlinkEvent> events;
		bool satisfied;
		NetworkInterfaceKind kind = NetworkInterfaceKind::ethernet;
	} cases[] = {
		{"no route", {}, false},
		{"default route and address", {route(AF_INET, 2, "192.0.2.1")}, true},
		{"the address went", {route(AF_INET, 2, "192.0.2.1"), address(2, AF_INET, "192.0.2.10", true)}, false},
		{"connected subnet only (a LAN without a router)", {toSubnet(AF_INET, 2, "192.0.2.0", 24)}, true},
		{"the connected subnet's route removed",
			{toSubnet(AF_INET, 2, "192.0.2.0", 24),
				toSubnet(AF_INET, 2, "192.0.2.0", 24, std::nullopt, true)},
			false},
		{"static route only", {toSubnet(AF_INET, 2, "10.0.0.0", 8, "192.0.2.1")}, true},
		{"IPv6 global subnet only",
			{link(4, "eth1"), address(4, AF_INET6, "2001:db8::5"), toSubnet(AF_INET6, 4, "2001:db8::", 64)},
			true},
		{"IPv4 link-local only",
			{link(4, "eth1"), address(4, AF_INET, "169.254.7.7"), toSubnet(AF_INET, 4, "169.254.0.0", 16)},
			false},
		{"IPv6 link-local only",
			{link(4, "eth1"), address(4, AF_INET6, "fe80::5"), toSubnet(AF_INET6, 4, "fe80::", 64)}, false},
		{"link-local with a default route",
			{link(4, "eth1"), address(4, AF_INET6, "fe80::5"), route(AF_INET6, 4, "fe80::1")}, true},
		{"link-local with a static route",
			{link(4, "eth1"), address(4, AF_INET, "169.254.7.7"),
				toSubnet(AF_INET, 4, "10.0.0.0", 8, "169.254.0.1")},
			true},
		{"loopback only", {toSubnet(AF_INET, 1, "127.0.0.0", 8), route(AF_INET, 1, std::nullopt)}, false},
		{"interface down", {toSubnet(AF_INET, 2, "192.0.2.0", 24), link(2, "eth0", 0)}, false},
		{"a route on a link without an address", {link(4, "eth1"), toSubnet(AF_INET, 4, "203.0.113.0", 24)},
			false},
		{"an address of the other family does not help", {toSubnet(AF_INET6, 2, "2001:db8::", 64)}, false},
		{"a route of another table",
			{NetlinkRoute{false, AF_INET, 100, 24, RTN_UNICAST, 2, std::nullopt, 0, false, std::nullopt,
				"192.0.2.0"}},
			false},
		{"the Wi-Fi subnet: its kind", {toSubnet(AF_INET, 3, "198.51.100.0", 24)}, true,
			NetworkInterfaceKind::wifi},
	};
	// Only wlan0 has a "wireless" entry. Its text is empty, so it is the presence of the entry
	// that marks Wi-Fi; nullopt means that there is no such file.
	const SysNetReader sys = [](const std::string &interface, const std::string &file) {
		return interface == "wlan0" && file == "wireless" ? std::optional<std::string>("") : std::nullopt;
	};
	for (const auto &c : cases) {
		NetworkModel m = twoInterfaces();
		for (const auto &e : c.events)
			m.apply(e);
		// satisfied() and path() answer the same question by two calls, and both are checked so
		// that they cannot drift apart.
		EXPECT_EQ(m.satisfied(), c.satisfied) << c.what;
		const NetworkPath p = m.path(sys);
		EXPECT_EQ(p.satisfied, c.satisfied) << c.what;
		// The kind is compared only for satisfied paths, since the other cases do not state one.
		if (c.satisfied) {
			EXPECT_EQ(p.kind, c.kind) << c.what;
		}
	}
}

// The kernel drops the routes of a link that goes down without a message,
// so a link coming back up has no default route until one is added again.
TEST(NetworkModel, LinkDownForgetsItsRoutes)
{
	NetworkModel m = twoInterfaces();
	m.apply(route(AF_INET, 2, "192.0.2.1"));
	m.apply(route(AF_INET6, 2, "fe80::1"));
	// No route removal is applied, just as the kernel sends none. The model has to forget both
	// routes from the link change alone.
	m.apply(link(2, "eth0", 0));
	// Up again before the checks: with the link still down, the empty results would not show
	// whether the routes were forgotten or only ignored.
	m.apply(link(2, "eth0"));
	EXPECT_EQ(m.primary(AF_INET), std::nullopt);
	EXPECT_EQ(m.primary(AF_INET6), std::nullopt);
	EXPECT_FALSE(m.satisfied());
	m.apply(route(AF_INET, 2, "192.0.2.1"));
	EXPECT_TRUE(m.satisfied());
}

// What the kernel sends from, not what sorts first as text.
TEST(NetworkModel, IPv4SourceAddress)
{
	// The preferred source is the secondary address in its case, so the expected answer differs
	// from the first address, 203.0.113.40.
	NetlinkRoute withSource = route(AF_INET, 4, "203.0.113.1");
	withSource.preferredSource = "203.0.113.100";
	// The router lies in the home subnet but the preferred source is the office address, so the
	// two rules point to different addresses and the case shows which one wins.
	NetlinkRoute viaHomeFromOffice = route(AF_INET, 4, "192.168.1.1");
	viaHomeFromOffice.preferredSource = "10.0.0.5";
	NetlinkAddress tunnel = inSubnet(4, "10.8.0.2", 24);
	tunnel.peer = "10.8.0.1";
	const NetlinkEvent office = inSubnet(4, "10.0.0.5", 8);
	const NetlinkEvent home = inSubnet(4, "192.168.1.20", 24);
	const NetlinkEvent viaHome = route(AF_INET, 4, "192.168.1.1");
	struct Case {
		const char *what;
		std::vector<NetlinkEvent> events;
		std::optional<std::string> source;
	} cases[] = {
		{"one address", {address(4, AF_INET, "203.0.113.40"), route(AF_INET, 4, "203.0.113.1")},
			"203.0.113.40"},
		{"the first stays when a secondary one comes",
			{address(4, AF_INET, "203.0.113.40"), route(AF_INET, 4, "203.0.113.1"),
				secondary(4, "203.0.113.100")},
			"203.0.113.40"},
		{"the first whichever sorts first",
			{address(4, AF_INET, "203.0.113.100"), secondary(4, "203.0.113.40"),
				route(AF_INET, 4, "203.0.113.1")},
			"203.0.113.100"},
		{"two of other subnets: the first",
			{address(4, AF_INET, "203.0.113.40"), address(4, AF_INET, "192.0.2.7"),
				route(AF_INET, 4, "203.0.113.1")},
			"203.0.113.40"},
		{"the first deleted, the secondary one promoted",
			{address(4, AF_INET, "203.0.113.40"), secondary(4, "203.0.113.100"),
				route(AF_INET, 4, "203.0.113.1"), address(4, AF_INET, "203.0.113.40", true),
				address(4, AF_INET, "203.0.113.100")},
			"203.0.113.100"},
		{"the first deleted with its secondary one",
			{address(4, AF_INET, "203.0.113.40"), secondary(4, "203.0.113.100"),
				route(AF_INET, 4, "203.0.113.1"), address(4, AF_INET, "203.0.113.40", true),
				address(4, AF_INET, "203.0.113.100", true)},
			std::nullopt},
		{"the default route's preferred source wins",
			{address(4, AF_INET, "203.0.113.40"), secondary(4, "203.0.113.100"), withSource},
			"203.0.113.100"},
		{"another interface's addresses do not count",
			{address(5, AF_INET, "203.0.113.9"), route(AF_INET, 4, "203.0.113.1")}, std::nullopt},
		{"no default route", {address(4, AF_INET, "203.0.113.40")}, std::nullopt},
		{"the IPv6 primary interface stands in",
			{address(4, AF_INET, "203.0.113.40"), address(4, AF_INET6, "2001:db8::5"),
				route(AF_INET6, 4, "fe80::1")},
			"203.0.113.40"},
		// Two subnets on one interface: the one that holds the router.
		{"the router in the second subnet", {office, home, viaHome}, "192.168.1.20"},
		{"the router in the first subnet", {home, office, viaHome}, "192.168.1.20"},
		{"the router in neither subnet: the first", {office, home, route(AF_INET, 4, "172.16.0.1")},
			"10.0.0.5"},
		{"two subnets hold the router: the first of them, not the narrower",
			{office, inSubnet(4, "192.168.0.9", 16), home, viaHome}, "192.168.0.9"},
		{"a secondary address in the router's subnet is passed over",
			{office, inSubnet(4, "192.168.1.30", 24, IFA_F_SECONDARY), home, viaHome}, "192.168.1.20"},
		{"the router's subnet loses its first address, the secondary one promoted",
			{office, home, inSubnet(4, "192.168.1.30", 24, IFA_F_SECONDARY), viaHome,
				address(4, AF_INET, "192.168.1.20", true), inSubnet(4, "192.168.1.30", 24)},
			"192.168.1.30"},
		{"the preferred source wins over the router's subnet", {home, office, viaHomeFromOffice}, "10.0.0.5"},
		{"no router: the first", {office, home, route(AF_INET, 4, std::nullopt)}, "10.0.0.5"},
		{"a point-to-point address's prefix is its peer's", {office, tunnel, route(AF_INET, 4, "10.8.0.9")},
			"10.0.0.5"},
		{"addresses without a known subnet: the first",
			{address(4, AF_INET, "10.0.0.5"), address(4, AF_INET, "192.168.1.20"), viaHome}, "10.0.0.5"},
	};
	for (const auto &c : cases) {
		// Starts without addresses, unlike twoInterfaces(), so that each case alone decides which
		// address comes first. The second link exists for the case where an address sits on
		// another interface than the route.
		NetworkModel m;
		m.apply(link(4, "eth1"));
		m.apply(link(5, "eth2"));
		for (const auto &e : c.events)
			m.apply(e);
		EXPECT_EQ(m.ipv4SourceAddress(), c.source) << c.what;
	}
}

TEST(NetworkModel, InterfaceKindAndPath)
{
	using Files = std::map<std::string, std::string>; // "<if>/<file>" -> content
	// The link type alone does not settle the kind. eth0, wlan0 and tap0 are all ARPHRD_ETHER and
	// differ in their files, while wwan0, tun0 and wg0 are all ARPHRD_NONE and differ in the
	// uevent text or the link kind.
	struct Case {
		const char *what;
		NetlinkLink link;
		Files files;
		NetworkInterfaceKind kind;
	} cases[] = {
		{"wired", link(2, "eth0"), {}, NetworkInterfaceKind::ethernet},
		{"wireless folder", link(2, "wlan0"), {{"wlan0/wireless", ""}}, NetworkInterfaceKind::wifi},
		{"phy80211 link", link(2, "wlp2s0"), {{"wlp2s0/phy80211", ""}}, NetworkInterfaceKind::wifi},
		{"mobile broadband (raw IP)", link(2, "wwan0", up, ARPHRD_NONE),
			{{"wwan0/uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n"}}, NetworkInterfaceKind::cellular},
		{"tun by kind", link(2, "tun0", up, ARPHRD_NONE, "tun"), {}, NetworkInterfaceKind::vpn},
		{"tap by its tun_flags", link(2, "tap0"), {{"tap0/tun_flags", "0x1002"}}, NetworkInterfaceKind::vpn},
		{"wireguard", link(2, "wg0", up, ARPHRD_NONE, "wireguard"), {}, NetworkInterfaceKind::vpn},
		{"ppp", link(2, "ppp0", up, ARPHRD_PPP), {}, NetworkInterfaceKind::vpn},
		{"something else", link(2, "ib0", up, ARPHRD_INFINIBAND), {}, NetworkInterfaceKind::other},
	};
	for (const auto &c : cases) {
		SysNetReader sys = [&](const std::string &interface,
					   const std::string &file) -> std::optional<std::string> {
			// The key joins both names, so {"tap0", "tun_flags"} looks up "tap0/tun_flags". A file
			// the case does not list reads as absent.
			auto it = c.files.find(interface + "/" + file);
			return it == c.files.end() ? std::nullopt : std::optional(it->second);
		};
		EXPECT_EQ(interfaceKind(c.link, sys), c.kind) << c.what;

		NetworkModel m;
		// Every link in the table has index 2, which the address and the route below rely on.
		m.apply(c.link);
		m.apply(address(2, AF_INET, "192.0.2.10"));
		// One address and a device route are enough for a satisfied path, so the kind can be
		// checked through path() as well as through interfaceKind().
		m.apply(route(AF_INET, 2, std::nullopt));
		const NetworkPath p = m.path(sys);
		EXPECT_TRUE(p.satisfied) << c.what;
		EXPECT_EQ(p.kind, c.kind) << c.what;
		// Cellular is the only kind expected to count as expensive.
		EXPECT_EQ(p.expensive, c.kind == NetworkInterfaceKind::cellular) << c.what;
		EXPECT_FALSE(p.constrained) << c.what;
	}
	// The reader is null, so with no interface in the model the answer has to come without looking
	// up a file.
	EXPECT_EQ(NetworkModel{}.path(nullptr), NetworkPath{}) << "no route: unsatisfied, other";
}

TEST(NetworkModel, ResolvConf)
{
	// The cases fix the finer rules. Of "search" and "domain" the later line replaces the earlier
	// one: "search a.example b.example" followed by "domain c.example" leaves just c.example. A
	// comment after an address is cut off, a keyword without a value adds nothing, "nameservers"
	// is not taken for "nameserver", and a last line without a newline still counts.
	struct Case {
		const char *text;
		std::vector<std::string> servers;
		std::vector<std::string> search;
	} cases[] = {
		{"", {}, {}},
		{"nameserver 192.0.2.53\nnameserver 2001:db8::53\n", {"192.0.2.53", "2001:db8::53"}, {}},
		{"# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nnameserver 192.0.2.3 # office\n", {"192.0.2.3"}, {}},
		{"  nameserver\t192.0.2.53  \n", {"192.0.2.53"}, {}},
		{"nameserver\n", {}, {}},
		{"search a.example b.example\ndomain c.example\n", {}, {"c.example"}},
		{"domain c.example\nsearch a.example b.example\n", {}, {"a.example", "b.example"}},
		{"options edns0\nnameserver 127.0.0.53\nsearch lan", {"127.0.0.53"}, {"lan"}},
		{"nameservers 192.0.2.1\n", {}, {}},
	};
	for (const auto &c : cases) {
		const ResolverConfiguration r = parseResolvConf(c.text);
		// Servers are compared as a list, so they must also keep the order in which the text names
		// them.
		EXPECT_EQ(r.servers, c.servers) << c.text;
		EXPECT_EQ(r.searchDomains, c.search) << c.text;
	}
}
