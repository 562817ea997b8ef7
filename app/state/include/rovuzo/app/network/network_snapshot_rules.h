// What a change of the system network configuration means to the SIP stack:
// the signature that leaves out what does not matter (search domains,
// service ids, other interfaces' addresses), the change list written to the
// log, and which recovery it asks for. Pure functions.
#pragma once

#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/platform/network_state.h>

#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

using platform::SystemNetworkSnapshot;

// "<interface>|<router>|<primary IPv4 address>|<dns>": the IPv4 value first,
// "?" when missing; dns is "custom" with custom name servers.
std::string systemNetworkSignature(const SystemNetworkSnapshot &snapshot, SipDNSMode dnsMode);

// The items "if a->b", "router4 a->b", "router6 a->b", "ipv4 a->b" and (system
// name servers only) "dns a,b->c", in this order, "?" for a missing value.
std::vector<std::string> systemNetworkChanges(
	const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next, SipDNSMode dnsMode);

// The items joined with blanks; the new snapshot's summary when there are none.
std::string systemNetworkChangeText(const std::vector<std::string> &changes, const SystemNetworkSnapshot &next);

// The primary interface, a router or the primary IPv4 address changed.
bool systemNetworkConnectivityChanged(const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next);

// The machine has just moved onto a VPN tunnel: the new primary interface is
// one and the old one was not (or there was none).
bool systemNetworkMovedOntoVPN(const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next);

} // namespace rovuzo
