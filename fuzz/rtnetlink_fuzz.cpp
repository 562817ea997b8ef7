// Fuzzes the rtnetlink decoding of the network monitor: any buffer decodes
// into at most one event per message header, and applying those events to
// the network model keeps it consistent (the primary route's link is known,
// up and not the loopback).
#include <rovuzo/platform/network_model.h>
#include <rovuzo/platform/rtnetlink_parser.h>

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo::platform;
	const NetlinkParse parsed = parseNetlinkMessages(data, size);
	if (parsed.events.size() > size / NLMSG_HDRLEN)
		std::abort();
	NetworkModel model;
	for (const auto &event : parsed.events) {
		model.apply(event);
		for (int family : {AF_INET, AF_INET6}) {
			const auto primary = model.primary(family);
			if (!primary)
				continue;
			const NetlinkLink *link = model.link(primary->index);
			if (!link || link->name != primary->interface || !(link->flags & IFF_UP) ||
				(link->flags & IFF_LOOPBACK))
				std::abort();
		}
		const NetworkPath path = model.path(nullptr);
		if (path.satisfied != model.satisfied())
			std::abort();
	}
	return 0;
}
