// What the network monitors report: a snapshot of the system's network
// configuration (primary interface and router per family, name servers,
// interface addresses) and the connectivity path. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rovuzo::platform {

// What an interface is, read from /sys/class/net.
enum class NetworkInterfaceKind { other, wifi, ethernet, cellular, vpn };

struct SystemNetworkSnapshot {
	std::optional<std::string> ipv4PrimaryInterface;
	std::optional<std::string> ipv4PrimaryService;
	std::optional<std::string> ipv4Router;
	std::optional<std::string> ipv6PrimaryInterface;
	std::optional<std::string> ipv6PrimaryService;
	std::optional<std::string> ipv6Router;
	std::vector<std::string> dnsServers;
	std::vector<std::string> dnsSearchDomains;
	// "<interface>: <dotted address>" for every IPv4 address of an up,
	// non-loopback interface; sorted, no duplicates.
	std::vector<std::string> ipv4InterfaceAddresses;
	// The address the system sends from on the primary interface, when the
	// monitor knows it.
	std::optional<std::string> ipv4SourceAddress;
	// The primary interface is a tunnel (tun, WireGuard or PPP link).
	bool primaryInterfaceIsVPN = false;

	bool operator==(const SystemNetworkSnapshot &) const = default;

	// The IPv4 primary interface, else the IPv6 one.
	std::optional<std::string> primaryInterface() const;
	// "if=<interface> router4=<router> router6=<router> dns=<servers>", "?"
	// for what is missing.
	std::string summary() const;
	// ipv4SourceAddress, else the address of the primary interface's first
	// entry in ipv4InterfaceAddresses.
	std::optional<std::string> primaryIPv4Address() const;
};

// The connectivity path: satisfied when a default route leaves through an
// up, non-loopback interface that has an address.
struct NetworkPath {
	bool satisfied = false;
	NetworkInterfaceKind kind = NetworkInterfaceKind::other; // of the default-route interface
	bool expensive = false;                                  // a mobile-broadband link
	bool constrained = false;                                // never set on Linux
	bool operator==(const NetworkPath &) const = default;
};

} // namespace rovuzo::platform
