// Builds rtnetlink messages byte by byte, as the kernel lays them out.
#pragma once

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rovuzo::platform::testing {

// Works as a chain: message() opens a message, the attribute calls add to it, and the next
// message() or bytes() closes it by filling in its length. Every piece is padded to four bytes, so
// the next one starts aligned.
class NetlinkBuilder {
public:
	// Starts a message of `type` whose fixed part is `body`.
	template <typename Body>
	NetlinkBuilder &message(unsigned short type, const Body &body)
	{
		// The previous message ends here, and only now is its length known. The new header keeps
		// length 0 until its own finish().
		finish();
		start_ = bytes_.size();
		nlmsghdr h{};
		h.nlmsg_type = type;
		append(&h, sizeof h);
		append(&body, sizeof body);
		pad();
		return *this;
	}
	// Sets the header flags (NLM_F_*) of the current message.
	NetlinkBuilder &flags(unsigned short value)
	{
		// Needs an open message: start_ is a valid offset only between message() and bytes().
		std::memcpy(bytes_.data() + start_ + offsetof(nlmsghdr, nlmsg_flags), &value, sizeof value);
		return *this;
	}
	NetlinkBuilder &attribute(unsigned short type, const void *data, std::size_t size)
	{
		rtattr a{};
		a.rta_type = type;
		// The length covers header and data but not the padding. "eth0" with its NUL is 5 bytes,
		// so the length is 9 while the attribute takes up 12.
		a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
		append(&a, sizeof a);
		append(data, size);
		pad();
		return *this;
	}
	NetlinkBuilder &attribute(unsigned short type, const std::string &text)
	{
		// The extra byte is the terminating NUL, which is sent as part of the text.
		return attribute(type, text.c_str(), text.size() + 1);
	}
	NetlinkBuilder &attribute(unsigned short type, std::uint32_t value)
	{
		return attribute(type, &value, sizeof value);
	}
	NetlinkBuilder &address(unsigned short type, int family, const char *text)
	{
		unsigned char raw[16] = {};
		inet_pton(family, text, raw);
		return attribute(type, raw, family == AF_INET ? 4 : 16);
	}
	// A nested attribute holding the attributes `inner` built.
	template <typename F>
	NetlinkBuilder &nested(unsigned short type, F inner)
	{
		// An offset rather than a pointer, since the vector may reallocate while inner appends.
		const std::size_t at = bytes_.size();
		rtattr a{};
		a.rta_type = type;
		append(&a, sizeof a);
		inner(*this);
		// Here the length includes the padded inner attributes. For the kind "tun" the inner
		// attribute takes 8 bytes, so the outer length is 12.
		const auto len = static_cast<unsigned short>(bytes_.size() - at);
		std::memcpy(bytes_.data() + at, &len, sizeof len);
		return *this;
	}
	std::vector<std::uint8_t> bytes()
	{
		// Closes the last message. A second call finds nothing open and returns the same bytes.
		finish();
		return bytes_;
	}

	static NetlinkBuilder link(unsigned short type, int index, unsigned flags, unsigned short arphrd,
		const std::string &name, const std::string &kind = {})
	{
		NetlinkBuilder b;
		ifinfomsg info{};
		info.ifi_family = AF_UNSPEC;
		info.ifi_index = index;
		info.ifi_flags = flags;
		info.ifi_type = arphrd;
		b.message(type, info).attribute(IFLA_IFNAME, name);
		if (!kind.empty())
			b.nested(IFLA_LINKINFO, [&](NetlinkBuilder &n) { n.attribute(IFLA_INFO_KIND, kind); });
		return b;
	}
	static NetlinkBuilder addr(
		unsigned short type, int index, int family, const char *text, unsigned char scope = RT_SCOPE_UNIVERSE)
	{
		NetlinkBuilder b;
		ifaddrmsg info{};
		info.ifa_family = static_cast<unsigned char>(family);
		// The prefix length is fixed by family, 24 for IPv4 and 64 for IPv6.
		info.ifa_prefixlen = family == AF_INET ? 24 : 64;
		info.ifa_scope = scope;
		info.ifa_index = static_cast<unsigned>(index);
		b.message(type, info).address(IFA_ADDRESS, family, text);
		return b;
	}
	static NetlinkBuilder defaultRoute(unsigned short type, int family, int oif, const char *gateway,
		std::uint32_t metric = 0, unsigned char table = RT_TABLE_MAIN, unsigned char rtType = RTN_UNICAST)
	{
		NetlinkBuilder b;
		// The destination length stays 0, and that is what makes this a default route.
		rtmsg info{};
		info.rtm_family = static_cast<unsigned char>(family);
		info.rtm_table = table;
		info.rtm_type = rtType;
		b.message(type, info).attribute(RTA_OIF, static_cast<std::uint32_t>(oif));
		if (gateway)
			b.address(RTA_GATEWAY, family, gateway);
		// Metric 0 is left out of the message instead of being sent as a zero.
		if (metric)
			b.attribute(RTA_PRIORITY, metric);
		return b;
	}

private:
	void append(const void *data, std::size_t size)
	{
		const auto *p = static_cast<const std::uint8_t *>(data);
		bytes_.insert(bytes_.end(), p, p + size);
	}
	void pad()
	{
		while (bytes_.size() % 4)
			bytes_.push_back(0);
	}
	void finish()
	{
		if (start_ == npos)
			return;
		// An IPv4 message from addr() has 16 bytes of header, 8 of body and 8 of attribute, so 32
		// is written. The length is the first field of the header, hence the copy to start_
		// itself.
		const auto len = static_cast<std::uint32_t>(bytes_.size() - start_);
		std::memcpy(bytes_.data() + start_, &len, sizeof len);
		start_ = npos;
	}
	static constexpr std::size_t npos = static_cast<std::size_t>(-1);
	std::vector<std::uint8_t> bytes_;
	std::size_t start_ = npos;
};

// The messages of several builders in one buffer, as one read returns them.
inline std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts)
{
	// Parts made by bytes() end on a four-byte boundary, so they need no padding between them.
	std::vector<std::uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

} // namespace rovuzo::platform::testing
