/*
 * Turns buffers of rtnetlink messages into typed events and a malformed flag, and compares both
 * with what the bytes should give. Most tests build their bytes with NetlinkBuilder, send them
 * through parse() and look at the events, often after only() has picked out one type. The last two
 * read recordings from the fuzz corpus, and the recorded dumps also go event by event into a
 * NetworkModel, so parser and model are tried together. The tests share no state and can run in
 * any order.
 */
#include <rovuzo/platform/network_model.h>
#include <rovuzo/platform/rtnetlink_parser.h>

#include "netlink_builder.h"

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

using namespace rovuzo::platform;
using rovuzo::platform::testing::joined;
using rovuzo::platform::testing::NetlinkBuilder;

namespace {

NetlinkParse parse(const std::vector<std::uint8_t> &bytes)
{
	// The size is that of the vector, so a test that cuts its bytes short also moves the end the
	// parser has to respect.
	return parseNetlinkMessages(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> recorded(const std::string &name)
{
	// A file that cannot be opened gives an empty vector, not an exception; the callers notice by
	// an emptiness check or by an expected event that is not there.
	std::ifstream in(std::string(ROVUZO_SOURCE_DIR) + "/fuzz/corpus/rtnetlink/" + name, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> only(const NetlinkParse &p)
{
	// Keeps the order of the events but drops the other types, so an index into the result is no
	// index into p.events, and extra events of another type go unnoticed by a test that uses only
	// this.
	std::vector<T> out;
	for (const auto &e : p.events)
		if (const auto *v = std::get_if<T>(&e))
			out.push_back(*v);
	return out;
}

} // namespace

TEST(RtnetlinkParser, DecodesLinksAddressesAndRoutes)
{
	const auto bytes = joined({
		NetlinkBuilder::link(RTM_NEWLINK, 4, IFF_UP | IFF_RUNNING, ARPHRD_ETHER, "rvz0", "veth").bytes(),
		NetlinkBuilder::link(RTM_DELLINK, 9, 0, ARPHRD_NONE, "tun3").bytes(),
		NetlinkBuilder::addr(RTM_NEWADDR, 4, AF_INET, "198.51.100.2").bytes(),
		NetlinkBuilder::addr(RTM_DELADDR, 4, AF_INET6, "2001:db8::5").bytes(),
		NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET, 4, "198.51.100.1", 100).bytes(),
		NetlinkBuilder::defaultRoute(RTM_DELROUTE, AF_INET6, 4, "fe80::1").bytes(),
		NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET, 5, nullptr).flags(NLM_F_REPLACE).bytes(),
		NetlinkBuilder::defaultRoute(RTM_DELROUTE, AF_INET, 5, nullptr).flags(NLM_F_REPLACE).bytes(),
	});
	const NetlinkParse p = parse(bytes);
	EXPECT_FALSE(p.malformed);
	// Must stop the test here: the lines below index the events, and each event has to sit at the
	// place of its message in the buffer.
	ASSERT_EQ(p.events.size(), 8u);
	// The first member tells removal: false for the RTM_NEW form of a message, true for the
	// RTM_DEL form.
	EXPECT_EQ(std::get<NetlinkLink>(p.events[0]),
		(NetlinkLink{false, 4, "rvz0", IFF_UP | IFF_RUNNING, ARPHRD_ETHER, "veth"}));
	// A link for which no kind was given reads as an empty kind, not as an error.
	EXPECT_EQ(std::get<NetlinkLink>(p.events[1]), (NetlinkLink{true, 9, "tun3", 0, ARPHRD_NONE, ""}));
	EXPECT_EQ(std::get<NetlinkAddress>(p.events[2]),
		(NetlinkAddress{false, 4, AF_INET, "198.51.100.2", RT_SCOPE_UNIVERSE, 0, 24}));
	EXPECT_EQ(std::get<NetlinkAddress>(p.events[3]),
		(NetlinkAddress{true, 4, AF_INET6, "2001:db8::5", RT_SCOPE_UNIVERSE, 0, 64}));
	EXPECT_EQ(std::get<NetlinkRoute>(p.events[4]),
		(NetlinkRoute{false, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, 4, "198.51.100.1", 100}));
	// A route built without a metric has priority 0.
	EXPECT_EQ(std::get<NetlinkRoute>(p.events[5]),
		(NetlinkRoute{true, AF_INET6, RT_TABLE_MAIN, 0, RTN_UNICAST, 4, "fe80::1", 0}));
	// A route that replaces another says so; a removal never does.
	EXPECT_EQ(std::get<NetlinkRoute>(p.events[6]),
		(NetlinkRoute{false, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, 5, std::nullopt, 0, true}));
	// On a delete message the bit of NLM_F_REPLACE has another meaning, so the flag counts only
	// together with the message type.
	EXPECT_FALSE(std::get<NetlinkRoute>(p.events[7]).replaces);
}

TEST(RtnetlinkParser, AttributeDetails)
{
	// The interface's own address (IFA_LOCAL) wins over the peer's on a
	// point-to-point link; both the same (as the kernel sends them on other
	// links) is no peer.
	for (const char *other : {"10.8.0.1", "10.8.0.2"}) {
		ifaddrmsg info{};
		info.ifa_family = AF_INET;
		info.ifa_index = 7;
		info.ifa_prefixlen = 16;
		NetlinkBuilder b;
		b.message(RTM_NEWADDR, info)
			.address(IFA_ADDRESS, AF_INET, other)
			.address(IFA_LOCAL, AF_INET, "10.8.0.2");
		const auto a = only<NetlinkAddress>(parse(b.bytes()));
		ASSERT_EQ(a.size(), 1u) << other;
		EXPECT_EQ(a[0].address, "10.8.0.2") << other;
		EXPECT_EQ(a[0].prefixLength, 16) << other;
		EXPECT_EQ(
			a[0].peer, other == std::string("10.8.0.2") ? std::nullopt : std::optional<std::string>(other))
			<< other;
	}
	// The flags: those of the fixed part, all of them in IFA_FLAGS.
	for (const bool attribute : {false, true}) {
		ifaddrmsg info{};
		info.ifa_family = AF_INET;
		// The fixed part has eight bits for flags. IFA_F_NOPREFIXROUTE is 0x200 and does not fit,
		// which is why the second round needs the 32-bit attribute to carry it.
		info.ifa_flags = IFA_F_SECONDARY;
		NetlinkBuilder b;
		// Without IFA_LOCAL the address is taken from IFA_ADDRESS.
		b.message(RTM_NEWADDR, info).address(IFA_ADDRESS, AF_INET, "203.0.113.100");
		if (attribute)
			b.attribute(IFA_FLAGS, std::uint32_t{IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE});
		const auto a = only<NetlinkAddress>(parse(b.bytes()));
		ASSERT_EQ(a.size(), 1u) << attribute;
		EXPECT_EQ(a[0].flags, attribute ? unsigned{IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE} : IFA_F_SECONDARY)
			<< attribute;
	}
	// A route's preferred source.
	{
		auto b = NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET, 2, "203.0.113.1");
		b.address(RTA_PREFSRC, AF_INET, "203.0.113.40");
		const auto r = only<NetlinkRoute>(parse(b.bytes()));
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].preferredSource, "203.0.113.40");
		EXPECT_EQ(r[0].destination, std::nullopt);
		// The same route without RTA_PREFSRC: the field stays nullopt and does not become an empty
		// string.
		EXPECT_EQ(only<NetlinkRoute>(parse(
				  NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET, 2, "203.0.113.1").bytes()))[0]
				  .preferredSource,
			std::nullopt);
	}
	// A subnet route's destination.
	{
		auto b = NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET6, 2, nullptr);
		b.address(RTA_DST, AF_INET6, "2001:db8:51::");
		const auto r = only<NetlinkRoute>(parse(b.bytes()));
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].destination, "2001:db8:51::");
	}
	// An address message without a usable address gives no event.
	{
		ifaddrmsg info{};
		info.ifa_family = AF_INET;
		// Two bytes where an IPv4 address needs four. The attribute is framed correctly, so the
		// buffer is not malformed; just this message is passed over.
		const std::uint16_t tooShort = 1;
		NetlinkBuilder b;
		b.message(RTM_NEWADDR, info).attribute(IFA_ADDRESS, &tooShort, sizeof tooShort);
		const NetlinkParse p = parse(b.bytes());
		EXPECT_FALSE(p.malformed);
		EXPECT_TRUE(p.events.empty());
	}
	// The table attribute holds tables above 255; it wins over rtm_table.
	{
		auto b = NetlinkBuilder::defaultRoute(RTM_NEWROUTE, AF_INET, 2, nullptr, 0, RT_TABLE_UNSPEC);
		b.attribute(RTA_TABLE, std::uint32_t{1000});
		const auto r = only<NetlinkRoute>(parse(b.bytes()));
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].table, 1000u);
		EXPECT_EQ(r[0].gateway, std::nullopt);
	}
	// A link name without its terminating zero is taken as it stands.
	{
		ifinfomsg info{};
		info.ifi_index = 3;
		NetlinkBuilder b;
		// Length 4 covers the letters only. Header and name fill 8 bytes, so no padding follows
		// and the name ends with the buffer: reading on to a zero byte would leave it. The
		// attribute length has to be the limit.
		b.message(RTM_NEWLINK, info).attribute(IFLA_IFNAME, "eth0", 4);
		const auto l = only<NetlinkLink>(parse(b.bytes()));
		ASSERT_EQ(l.size(), 1u);
		EXPECT_EQ(l[0].name, "eth0");
	}
}

TEST(RtnetlinkParser, DoneErrorsAndUnknownMessages)
{
	// The kernel reports failure as a negative errno and an acknowledgement as an NLMSG_ERROR with
	// code 0, as in the zeroed ack below.
	struct nlmsgerr err {};
	err.error = -EPERM;
	struct nlmsgerr ack {};
	NetlinkBuilder b;
	b.message(RTM_NEWNEIGH, ndmsg{}) // not watched: skipped
		.message(NLMSG_ERROR, ack)
		.message(NLMSG_ERROR, err)
		.message(NLMSG_DONE, std::int32_t{0});
	const NetlinkParse p = parse(b.bytes());
	EXPECT_FALSE(p.malformed);
	ASSERT_EQ(p.events.size(), 2u) << "an acknowledgement is no event";
	// The sign is turned round: -EPERM in the message is EPERM in the event. A failed request and
	// a finished dump share one event type, told apart by this number.
	EXPECT_EQ(std::get<NetlinkDone>(p.events[0]).error, EPERM);
	EXPECT_EQ(std::get<NetlinkDone>(p.events[1]).error, 0);
}

TEST(RtnetlinkParser, MalformedInputEndsTheBufferKeepingWhatCameBefore)
{
	const auto good = NetlinkBuilder::link(RTM_NEWLINK, 2, IFF_UP, ARPHRD_ETHER, "eth0").bytes();
	// Takes the vector by value, so each case damages its own copy and `good` stays intact for the
	// next one.
	auto set32 = [](std::vector<std::uint8_t> v, std::size_t at, std::uint32_t value) {
		std::memcpy(v.data() + at, &value, sizeof value);
		return v;
	};
	auto set16 = [](std::vector<std::uint8_t> v, std::size_t at, std::uint16_t value) {
		std::memcpy(v.data() + at, &value, sizeof value);
		return v;
	};
	// 16 bytes of message header and 16 of ifinfomsg: the first attribute starts at offset 32,
	// with its 16-bit length in front. Offset 0, used below, is the 32-bit length of the whole
	// message.
	const std::size_t firstAttribute = NLMSG_HDRLEN + sizeof(ifinfomsg);
	// Each case breaks one rule. Length 8 is less than the 16-byte header; 16 + 4 leaves 4 bytes
	// for the 16 of ifinfomsg; attribute length 2 is less than its own 4-byte header. The lowest
	// 32-bit code has no positive counterpart, so turning its sign would overflow.
	struct Case {
		const char *what;
		std::vector<std::uint8_t> bad;
	} cases[] = {
		{"header cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
		{"length below the header", set32(good, 0, 8)},
		{"length past the buffer", set32(good, 0, static_cast<std::uint32_t>(good.size() + 4))},
		{"body shorter than its fixed part", set32(good, 0, NLMSG_HDRLEN + 4)},
		{"attribute length below its header", set16(good, firstAttribute, 2)},
		{"attribute length past the message", set16(good, firstAttribute, 400)},
		{"error answer with a positive code", NetlinkBuilder().message(NLMSG_ERROR, std::int32_t{5}).bytes()},
		{"error answer with the lowest code",
			NetlinkBuilder().message(NLMSG_ERROR, std::numeric_limits<std::int32_t>::min()).bytes()},
	};
	for (const auto &c : cases) {
		const NetlinkParse alone = parse(c.bad);
		EXPECT_TRUE(alone.malformed) << c.what;
		EXPECT_TRUE(alone.events.empty()) << c.what << ": a malformed message gives no event";
		// Here more bytes follow the bad message, so a length that was too large alone may now end
		// inside the buffer. It has to be caught all the same.
		const NetlinkParse after = parse(joined({good, c.bad, good}));
		EXPECT_TRUE(after.malformed) << c.what;
		// One event, not two: parsing does not pick up again at the third message, even where the
		// bad one had a usable length.
		EXPECT_EQ(after.events.size(), 1u) << c.what << ": the message before it stands, none after";
	}
	// No bytes at all is a valid buffer without events.
	EXPECT_FALSE(parse({}).malformed);
	EXPECT_TRUE(parse({}).events.empty());
}

// Dumps recorded in a namespace with lo, rvz0 (198.51.100.2/24 and
// 2001:db8:51::2/64, default routes via 198.51.100.1 and 2001:db8:51::1),
// rvz2 (203.0.113.5/24, default via 203.0.113.1 metric 200), and in the
// second recording a tun device rvztun0.
TEST(RtnetlinkParser, RecordedDumpsBuildTheModel)
{
	// One model takes all three dumps in turn, so the routes meet links and addresses that are
	// already known.
	NetworkModel model;
	for (const char *name : {"veth-links", "veth-addresses", "veth-routes"}) {
		const auto bytes = recorded(name);
		ASSERT_FALSE(bytes.empty()) << name;
		const NetlinkParse p = parse(bytes);
		EXPECT_FALSE(p.malformed) << name;
		ASSERT_FALSE(p.events.empty()) << name;
		EXPECT_TRUE(std::holds_alternative<NetlinkDone>(p.events.back())) << name << " ends with its done";
		for (const auto &e : p.events)
			model.apply(e);
	}
	const auto v4 = model.primary(AF_INET);
	ASSERT_TRUE(v4);
	EXPECT_EQ(v4->interface, "rvz0");
	EXPECT_EQ(v4->router, "198.51.100.1") << "the lower metric wins over rvz2's 200";
	const auto v6 = model.primary(AF_INET6);
	ASSERT_TRUE(v6);
	EXPECT_EQ(v6->router, "2001:db8:51::1");
	EXPECT_TRUE(model.satisfied());
	const NetlinkLink *lo = nullptr;
	// Looks for lo by name instead of trusting its index. Indexes can have gaps, for which link()
	// gives null.
	for (int i = 1; i < 16 && !lo; ++i)
		if (const NetlinkLink *l = model.link(i); l && l->name == "lo")
			lo = l;
	ASSERT_TRUE(lo);
	EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
	EXPECT_EQ(model.link(v4->index)->kind, "veth");

	// Parsed on its own and not applied to the model. A missing recording shows up as rvztun0 not
	// being found.
	const auto tun = only<NetlinkLink>(parse(recorded("tun-links")));
	const auto it = std::find_if(tun.begin(), tun.end(), [](const NetlinkLink &l) { return l.name == "rvztun0"; });
	ASSERT_NE(it, tun.end());
	EXPECT_EQ(it->kind, "tun");
	EXPECT_EQ(interfaceKind(*it, nullptr), NetworkInterfaceKind::vpn);
}

// Notifications recorded while rvz2 came up with 203.0.113.5 and a default
// route (metric 50), rvz0 lost 198.51.100.2 and went down, and the route
// via rvz2 was deleted.
TEST(RtnetlinkParser, RecordedNotifications)
{
	const NetlinkParse p = parse(recorded("events"));
	EXPECT_FALSE(p.malformed);
	const auto addresses = only<NetlinkAddress>(p);
	// The recording holds other notifications too, so these checks ask only whether a matching one
	// is there, not where it stands.
	EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
		[](const NetlinkAddress &a) { return a.removed && a.address == "198.51.100.2"; }));
	EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
		[](const NetlinkAddress &a) { return !a.removed && a.address == "203.0.113.5"; }));
	const auto routes = only<NetlinkRoute>(p);
	// A destination length of 0 marks a default route. Comparing the gateway with a string is
	// false when the route has none.
	EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [](const NetlinkRoute &r) {
		return r.removed && r.dstLength == 0 && r.gateway == "203.0.113.1" && r.priority == 50;
	}));
	// The kernel removes the default route via 198.51.100.1 without a word
	// when the address goes: the monitor reads the routes again.
	EXPECT_FALSE(std::any_of(routes.begin(), routes.end(),
		[](const NetlinkRoute &r) { return r.removed && r.gateway == "198.51.100.1"; }));
}
