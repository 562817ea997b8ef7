/*
 * Derives short answers from a snapshot's stored fields, with IPv4 preferred to IPv6 for the
 * interface name.
 */
#include <rovuzo/platform/network_state.h>

namespace rovuzo::platform {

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

} // namespace

std::optional<std::string> SystemNetworkSnapshot::primaryInterface() const
{
	return ipv4PrimaryInterface ? ipv4PrimaryInterface : ipv6PrimaryInterface;
}

std::string SystemNetworkSnapshot::summary() const
{
	return "if=" + primaryInterface().value_or("?") + " router4=" + ipv4Router.value_or("?") +
	       " router6=" + ipv6Router.value_or("?") + " dns=" + (dnsServers.empty() ? "?" : joined(dnsServers));
}

std::optional<std::string> SystemNetworkSnapshot::primaryIPv4Address() const
{
	if (ipv4SourceAddress)
		return ipv4SourceAddress;
	const auto name = primaryInterface();
	if (!name)
		return std::nullopt;
	const std::string prefix = *name + ": ";
	for (const auto &entry : ipv4InterfaceAddresses)
		if (entry.starts_with(prefix))
			return entry.substr(prefix.size());
	return std::nullopt;
}

} // namespace rovuzo::platform
