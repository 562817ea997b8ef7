/*
 * Walks a buffer of netlink messages and turns the link, address and route ones into events, in
 * buffer order. The outer loop checks each message header and hands the body to the parser for its
 * type, which reads the fixed struct and then the attributes behind it. A parser returns false for
 * damage, which stops the loop and sets `malformed`; events from earlier messages in the buffer
 * are kept. No state survives between calls, so each buffer must start at a message boundary.
 */
#include <rovuzo/platform/rtnetlink_parser.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <limits>

namespace rovuzo::platform {

namespace {

constexpr std::size_t align4(std::size_t n)
{
	return (n + 3) & ~std::size_t(3);
}

// Copies instead of casting, since the buffer need not be aligned for T. Testing `at > size` first
// keeps the unsigned subtraction from wrapping.
template <typename T>
bool readAt(const std::uint8_t *data, std::size_t size, std::size_t at, T &out)
{
	if (at > size || size - at < sizeof(T))
		return false;
	std::memcpy(&out, data + at, sizeof(T));
	return true;
}

struct Attribute {
	unsigned short type;
	const std::uint8_t *data;
	std::size_t size;
};

// Walks the attributes in [data, data + size); false when one is malformed.
template <typename F>
bool forEachAttribute(const std::uint8_t *data, std::size_t size, F fn)
{
	std::size_t at = 0;
	// Fewer than four bytes left cannot hold an attribute header and are ignored as padding.
	while (size - at >= sizeof(rtattr)) {
		rtattr a{};
		std::memcpy(&a, data + at, sizeof a);
		// The length includes the header, so a smaller value would make the payload size wrap and
		// a zero would stop the walk from advancing.
		if (a.rta_len < sizeof(rtattr) || a.rta_len > size - at)
			return false;
		// The mask removes the nested and byte-order flag bits. `fn` runs before later attributes
		// are checked, so a caller has to drop what it gathered when the walk returns false.
		fn(Attribute{static_cast<unsigned short>(a.rta_type & NLA_TYPE_MASK), data + at + sizeof(rtattr),
			a.rta_len - sizeof(rtattr)});
		const std::size_t step = align4(a.rta_len);
		// The last attribute may come without its padding: a length of 6 asks for a step of 8, but
		// 6 bytes may be all that is left.
		if (step > size - at)
			break;
		at += step;
	}
	return true;
}

// None for other families or a payload too short for the family. Bytes beyond the address are
// ignored.
std::optional<std::string> addressText(int family, const Attribute &a)
{
	char text[INET6_ADDRSTRLEN] = {};
	if (family == AF_INET && a.size >= 4) {
		if (inet_ntop(AF_INET, a.data, text, sizeof text))
			return std::string(text);
	} else if (family == AF_INET6 && a.size >= 16) {
		if (inet_ntop(AF_INET6, a.data, text, sizeof text))
			return std::string(text);
	}
	return std::nullopt;
}

// Stops at the first zero byte or at the end of the payload, so a name without a terminator is not
// read past its attribute.
std::string stringOf(const Attribute &a)
{
	std::size_t n = 0;
	while (n < a.size && a.data[n] != 0)
		++n;
	return std::string(reinterpret_cast<const char *>(a.data), n);
}

bool parseLink(const std::uint8_t *body, std::size_t size, bool removed, NetlinkParse &out)
{
	ifinfomsg info{};
	if (!readAt(body, size, 0, info))
		return false;
	NetlinkLink link;
	link.removed = removed;
	link.index = info.ifi_index;
	link.flags = info.ifi_flags;
	link.type = info.ifi_type;
	const std::size_t at = NLMSG_ALIGN(sizeof(ifinfomsg));
	if (at > size)
		return false;
	bool ok = forEachAttribute(body + at, size - at, [&](const Attribute &a) {
		if (a.type == IFLA_IFNAME)
			link.name = stringOf(a);
		else if (a.type == IFLA_LINKINFO)
			forEachAttribute(a.data, a.size, [&](const Attribute &inner) {
				if (inner.type == IFLA_INFO_KIND)
					link.kind = stringOf(inner);
			});
	});
	// The record is added only after the whole walk succeeded, so a damaged message leaves no
	// half-filled link behind.
	if (ok)
		out.events.emplace_back(std::move(link));
	return ok;
}

bool parseAddress(const std::uint8_t *body, std::size_t size, bool removed, NetlinkParse &out)
{
	ifaddrmsg info{};
	if (!readAt(body, size, 0, info))
		return false;
	NetlinkAddress address;
	address.removed = removed;
	address.index = static_cast<int>(info.ifa_index);
	address.family = info.ifa_family;
	address.scope = info.ifa_scope;
	address.flags = info.ifa_flags;
	address.prefixLength = info.ifa_prefixlen;
	std::optional<std::string> local, plain;
	const std::size_t at = NLMSG_ALIGN(sizeof(ifaddrmsg));
	if (at > size)
		return false;
	bool ok = forEachAttribute(body + at, size - at, [&](const Attribute &a) {
		if (a.type == IFA_LOCAL)
			local = addressText(info.ifa_family, a);
		else if (a.type == IFA_ADDRESS)
			plain = addressText(info.ifa_family, a);
		else if (a.type == IFA_FLAGS && a.size >= 4) // all the flags; ifa_flags holds the low 8
			std::memcpy(&address.flags, a.data, 4);
	});
	// IFA_LOCAL is the interface's own address on point-to-point links.
	if (auto text = local ? local : plain; ok && text) {
		address.address = *text;
		if (local && plain && *local != *plain)
			address.peer = plain;
		out.events.emplace_back(std::move(address));
	}
	return ok;
}

bool parseRoute(const std::uint8_t *body, std::size_t size, bool removed, bool replaces, NetlinkParse &out)
{
	rtmsg info{};
	if (!readAt(body, size, 0, info))
		return false;
	NetlinkRoute route;
	route.removed = removed;
	// Replacement has a meaning for new routes only, so the flag is dropped for removals.
	route.replaces = !removed && replaces;
	route.family = info.rtm_family;
	route.table = info.rtm_table;
	route.dstLength = info.rtm_dst_len;
	route.type = info.rtm_type;
	const std::size_t at = NLMSG_ALIGN(sizeof(rtmsg));
	if (at > size)
		return false;
	bool ok = forEachAttribute(body + at, size - at, [&](const Attribute &a) {
		// The header's table field has 8 bits; ids above 255 arrive only in this attribute, which
		// therefore overrides it.
		if (a.type == RTA_TABLE && a.size >= 4) {
			std::uint32_t t = 0;
			std::memcpy(&t, a.data, 4);
			route.table = t;
		} else if (a.type == RTA_OIF && a.size >= 4) {
			std::int32_t i = 0;
			std::memcpy(&i, a.data, 4);
			route.outputIndex = i;
		} else if (a.type == RTA_GATEWAY) {
			route.gateway = addressText(info.rtm_family, a);
		} else if (a.type == RTA_PREFSRC) {
			route.preferredSource = addressText(info.rtm_family, a);
		} else if (a.type == RTA_DST) {
			route.destination = addressText(info.rtm_family, a);
		} else if (a.type == RTA_PRIORITY && a.size >= 4) {
			// Without this attribute the metric stays 0, the most preferred value.
			std::memcpy(&route.priority, a.data, 4);
		}
	});
	if (ok)
		out.events.emplace_back(std::move(route));
	return ok;
}

} // namespace

NetlinkParse parseNetlinkMessages(const std::uint8_t *data, std::size_t size)
{
	NetlinkParse out;
	std::size_t at = 0;
	while (at < size) {
		nlmsghdr h{};
		// A length below the header size would give no progress, and one beyond the remaining
		// bytes would let the body reach outside the buffer.
		if (!readAt(data, size, at, h) || h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - at) {
			out.malformed = true;
			break;
		}
		const std::uint8_t *body = data + at + NLMSG_HDRLEN;
		const std::size_t bodySize = h.nlmsg_len >= NLMSG_HDRLEN ? h.nlmsg_len - NLMSG_HDRLEN : 0;
		bool ok = true;
		switch (h.nlmsg_type) {
		case NLMSG_DONE:
			// The end of a dump does not end the loop; messages behind it in the same buffer are
			// still decoded.
			out.events.emplace_back(NetlinkDone{0});
			break;
		case NLMSG_ERROR: {
			std::int32_t code = 0;
			ok = readAt(body, bodySize, 0, code);
			// The kernel answers zero or a negated errno; anything else is damage.
			if (ok && (code > 0 || code == std::numeric_limits<std::int32_t>::min()))
				ok = false;
			else if (ok && code != 0)
				out.events.emplace_back(NetlinkDone{-code});
			break;
		}
		case RTM_NEWLINK:
		case RTM_DELLINK:
			ok = parseLink(body, bodySize, h.nlmsg_type == RTM_DELLINK, out);
			break;
		case RTM_NEWADDR:
		case RTM_DELADDR:
			ok = parseAddress(body, bodySize, h.nlmsg_type == RTM_DELADDR, out);
			break;
		case RTM_NEWROUTE:
		case RTM_DELROUTE:
			ok = parseRoute(
				body, bodySize, h.nlmsg_type == RTM_DELROUTE, h.nlmsg_flags & NLM_F_REPLACE, out);
			break;
		default:
			break;
		}
		if (!ok) {
			out.malformed = true;
			break;
		}
		// Messages start on 4-byte boundaries: a length of 30 moves on by 32. If the buffer ends
		// before that padding, the message was the last one and decoding ends normally.
		const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
		if (step > size - at)
			break;
		at += step;
	}
	return out;
}

} // namespace rovuzo::platform
