// Decoding of rtnetlink messages (links, addresses, routes) into plain
// records. Every length is checked against the buffer; a malformed message
// gives no record, ends the decoding of the buffer and is reported as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo::platform {

struct NetlinkLink {
	bool removed = false;
	int index = 0;
	std::string name;
	unsigned flags = 0;      // IFF_*
	unsigned short type = 0; // ARPHRD_*
	std::string kind;        // the link-info kind ("veth", "tun", "wireguard", ...), may be empty
	bool operator==(const NetlinkLink &) const = default;
};

struct NetlinkAddress {
	bool removed = false;
	int index = 0;
	int family = 0;          // AF_INET or AF_INET6
	std::string address;     // text form
	unsigned char scope = 0; // RT_SCOPE_*
	unsigned flags = 0;      // IFA_F_* (IFA_F_SECONDARY: another address of its subnet came first)
	// The length of its subnet (ifa_prefixlen); on a point-to-point address
	// that of the peer's.
	std::optional<unsigned char> prefixLength{};
	std::optional<std::string> peer{}; // the other end of a point-to-point address
	bool operator==(const NetlinkAddress &) const = default;
};

struct NetlinkRoute {
	bool removed = false;
	int family = 0;
	unsigned table = 0;
	unsigned char dstLength = 0;
	unsigned char type = 0; // RTN_*
	std::optional<int> outputIndex;
	std::optional<std::string> gateway;
	std::uint32_t priority = 0;
	// A new route that takes the place of the one with the same table,
	// destination and metric (NLM_F_REPLACE); the old one gets no removal.
	bool replaces = false;
	std::optional<std::string> preferredSource{}; // RTA_PREFSRC: the source address it sends from
	std::optional<std::string> destination{};     // RTA_DST: none for a default route
	bool operator==(const NetlinkRoute &) const = default;
};

// The end of a dump, or an error answer (errno value, positive).
struct NetlinkDone {
	int error = 0;
	bool operator==(const NetlinkDone &) const = default;
};

using NetlinkEvent = std::variant<NetlinkLink, NetlinkAddress, NetlinkRoute, NetlinkDone>;

struct NetlinkParse {
	std::vector<NetlinkEvent> events;
	bool malformed = false;
};

NetlinkParse parseNetlinkMessages(const std::uint8_t *data, std::size_t size);

} // namespace rovuzo::platform
