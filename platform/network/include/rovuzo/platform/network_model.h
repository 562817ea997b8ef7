// The machine's links, addresses and routes of the main table as rtnetlink
// reports them, and what they add up to: the primary interface and router of
// each address family, and whether the network path is usable. Plain values; the
// monitor applies the decoded messages in order.
#pragma once

#include <rovuzo/platform/network_state.h>
#include <rovuzo/platform/rtnetlink_parser.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace rovuzo::platform {

// The name servers and search domains of a resolv.conf text.
struct ResolverConfiguration {
	std::vector<std::string> servers;
	std::vector<std::string> searchDomains;
	bool operator==(const ResolverConfiguration &) const = default;
};
ResolverConfiguration parseResolvConf(const std::string &text);

// Reads a file under /sys/class/net/<interface>/ (for example "wireless" or
// "uevent"); none when it does not exist.
using SysNetReader = std::function<std::optional<std::string>(const std::string &interface, const std::string &file)>;
SysNetReader systemSysNetReader();

// The kind of a link: a tunnel (tun, WireGuard, PPP) is a VPN; then Wi-Fi
// (a "wireless" folder), mobile broadband (DEVTYPE=wwan), another raw-IP
// link (a VPN), Ethernet.
NetworkInterfaceKind interfaceKind(const NetlinkLink &link, const SysNetReader &sys);

class NetworkModel {
public:
	void apply(const NetlinkEvent &event);
	void clear();
	// Forgets the routes (before they are read again).
	void clearRoutes();

	struct Primary {
		int index = 0;
		std::string interface;
		std::optional<std::string> router;
		std::optional<std::string> preferredSource; // of the default route
		bool operator==(const Primary &) const = default;
	};
	// The default route of the main table with the lowest metric whose link
	// is up and not the loopback.
	std::optional<Primary> primary(int family) const;
	// Some link that is up and not the loopback has an address and a route
	// of one family that reaches beyond the link-local subnet: the default
	// route, its own subnet's or a static one. A LAN without a router counts.
	bool satisfied() const;
	// The IPv4 address the system sends from on the primary interface: the
	// IPv4 default route's preferred source, else the interface's first
	// IPv4 address in the kernel's order that is not a secondary one and
	// whose subnet holds the route's router, else its first such address
	// of any subnet.
	std::optional<std::string> ipv4SourceAddress() const;
	const NetlinkLink *link(int index) const;

	// The path as reported: satisfied, and the kind of the default-route
	// link, else of the link that satisfies it.
	NetworkPath path(const SysNetReader &sys) const;

private:
	using RouteKey = std::tuple<int, unsigned, unsigned char, std::optional<std::string>, std::optional<int>,
		std::optional<std::string>, std::uint32_t>;
	bool usable(int index) const;
	// The first link, by index, that makes the path satisfied.
	std::optional<int> reachingInterface() const;
	std::map<int, NetlinkLink> links_;
	struct Address {
		int index = 0;
		int family = 0;
		std::string address;
		unsigned flags = 0;
		std::optional<unsigned char> prefixLength; // none when unknown or of a peer
	};
	std::vector<Address> addresses_; // in the kernel's order
	std::map<RouteKey, NetlinkRoute> routes_;
};

} // namespace rovuzo::platform
