/*
 * Describes one snapshot of the system's network as a compact signature, and compares two
 * snapshots to list what differs or to answer yes or no. Nothing is kept between calls, so the
 * caller must hold on to the earlier snapshot. The DNS mode decides whether the system's own DNS
 * servers count in the signature and the change list.
 */
#include <rovuzo/app/network/network_snapshot_rules.h>

namespace rovuzo {

namespace {

std::string joined(const std::vector<std::string> &items)
{
	std::string out;
	for (const auto &s : items) {
		if (!out.empty())
			out += ',';
		out += s;
	}
	return out;
}

std::optional<std::string> router(const SystemNetworkSnapshot &s)
{
	// The IPv4 router wins, so while one exists the signature does not move when only the IPv6
	// router changes.
	return s.ipv4Router ? s.ipv4Router : s.ipv6Router;
}

void addChange(std::vector<std::string> &out, const char *label, const std::optional<std::string> &before,
	const std::optional<std::string> &after)
{
	if (before != after)
		out.push_back(std::string(label) + before.value_or("?") + "->" + after.value_or("?"));
}

} // namespace

std::string systemNetworkSignature(const SystemNetworkSnapshot &s, SipDNSMode dnsMode)
{
	return s.primaryInterface().value_or("?") + "|" + router(s).value_or("?") + "|" +
	       s.primaryIPv4Address().value_or("?") + "|" +
	       (dnsMode == SipDNSMode::custom ? std::string("custom") : joined(s.dnsServers));
}

std::vector<std::string> systemNetworkChanges(
	const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next, SipDNSMode dnsMode)
{
	std::vector<std::string> out;
	addChange(out, "if ", previous.primaryInterface(), next.primaryInterface());
	addChange(out, "router4 ", previous.ipv4Router, next.ipv4Router);
	addChange(out, "router6 ", previous.ipv6Router, next.ipv6Router);
	addChange(out, "ipv4 ", previous.primaryIPv4Address(), next.primaryIPv4Address());
	// The lists are compared in order, so the same servers rearranged are reported as a change.
	if (dnsMode == SipDNSMode::system && previous.dnsServers != next.dnsServers) {
		const auto text = [](const std::vector<std::string> &l) { return l.empty() ? "?" : joined(l); };
		out.push_back("dns " + text(previous.dnsServers) + "->" + text(next.dnsServers));
	}
	return out;
}

std::string systemNetworkChangeText(const std::vector<std::string> &changes, const SystemNetworkSnapshot &next)
{
	if (changes.empty())
		return next.summary();
	std::string out;
	for (const auto &c : changes) {
		if (!out.empty())
			out += ' ';
		out += c;
	}
	return out;
}

bool systemNetworkConnectivityChanged(const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next)
{
	return previous.primaryInterface() != next.primaryInterface() || previous.ipv4Router != next.ipv4Router ||
	       previous.ipv6Router != next.ipv6Router || previous.primaryIPv4Address() != next.primaryIPv4Address();
}

bool systemNetworkMovedOntoVPN(const SystemNetworkSnapshot &previous, const SystemNetworkSnapshot &next)
{
	// True only for the step onto a VPN; going from one VPN to another gives false.
	return next.primaryInterface() && next.primaryInterfaceIsVPN &&
	       !(previous.primaryInterface() && previous.primaryInterfaceIsVPN);
}

} // namespace rovuzo
