// Interfaces, routes, source-address choice, names and socket options.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/net.h>
#include <base/sa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Each test with its own event loop (the source probe opens a UDP socket).
class Net : public ::testing::Test {
protected:
	// A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override { base_close(); }
};

std::string addr_text(const struct sa *sa)
{
	char buf[80];
	if (base_snprintf(buf, sizeof(buf), "%j", sa) < 0)
		return "<err>";
	return buf;
}

// Ordered by name, then by address text, so that two lists gathered in different orders can be
// sorted and compared as a whole. An interface with several addresses gives one entry for each.
struct IfEntry {
	std::string name;
	std::string addr;
	bool operator<(const IfEntry &o) const { return name != o.name ? name < o.name : addr < o.addr; }
	bool operator==(const IfEntry &o) const { return name == o.name && addr == o.addr; }
};

// Walk callback: arg must point to a std::vector<IfEntry>, since the cast is unchecked. Returning
// false keeps the walk going, so every address is collected.
bool collect_if(const char *ifname, const struct sa *sa, void *arg)
{
	static_cast<std::vector<IfEntry> *>(arg)->push_back({ifname, addr_text(sa)});
	return false;
}

struct RouteEntry {
	std::string ifname;
	std::string dst;
	int prefixlen;
	std::string gw;
	int af;
};

// Route counterpart of collect_if; arg must be a std::vector<RouteEntry>. The family is taken from
// the destination, not from the gateway.
bool collect_rt(const char *ifname, const struct sa *dst, int prefixlen, const struct sa *gw, void *arg)
{
	static_cast<std::vector<RouteEntry> *>(arg)->push_back(
		{ifname, addr_text(dst), prefixlen, addr_text(gw), sa_af(dst)});
	return false;
}

// Up IPv4/IPv6 interface addresses straight from getifaddrs.
std::vector<IfEntry> host_ifaddrs()
{
	std::vector<IfEntry> v;
	struct ifaddrs *ifa = nullptr;
	// A failure yields an empty list, which then shows up as a size mismatch in the caller's
	// comparison.
	if (getifaddrs(&ifa) != 0)
		return v;
	for (struct ifaddrs *p = ifa; p; p = p->ifa_next) {
		// ifa_addr may be null for an interface without an address, so it has to be tested before
		// the family is read.
		if (!(p->ifa_flags & IFF_UP) || !p->ifa_addr)
			continue;
		if (p->ifa_addr->sa_family != AF_INET && p->ifa_addr->sa_family != AF_INET6)
			continue;
		struct sa sa;
		EXPECT_EQ(0, sa_set_sa(&sa, p->ifa_addr));
		// Name and address are copied into strings, so the entries stay valid after freeifaddrs
		// releases the list.
		v.push_back({p->ifa_name, addr_text(&sa)});
	}
	freeifaddrs(ifa);
	return v;
}

// The IPv4 default route's interface from /proc/net/route; empty when none.
std::string proc_default_if()
{
	std::ifstream f("/proc/net/route");
	std::string line;
	std::getline(f, line); // header
	while (std::getline(f, line)) {
		char ifname[64];
		unsigned dst, gw, flags, mask;
		int refcnt, use, metric;
		// All eight columns must parse, and %63s leaves room for the terminator in ifname. Flag
		// bits 0x1 (up) and 0x2 (gateway) must both be set: a zero destination with flags 0003
		// matches, while one with 0001, a default route without a gateway, is passed over.
		if (std::sscanf(line.c_str(), "%63s %x %x %x %d %d %d %x", ifname, &dst, &gw, &flags, &refcnt, &use,
			    &metric, &mask) == 8 &&
			dst == 0 && (flags & 0x3) == 0x3)
			return ifname;
	}
	return "";
}

// Treats an unset variable and an empty one alike, as null. The pointer belongs to the environment
// and must not be freed.
const char *env(const char *name)
{
	const char *v = std::getenv(name);
	return (v && *v) ? v : nullptr;
}

} // namespace

TEST(NetNames, Tables)
{
	EXPECT_STREQ("TCP", net_proto2name(6));
	EXPECT_STREQ("UDP", net_proto2name(17));
	EXPECT_STREQ("SCTP", net_proto2name(132));
	EXPECT_STREQ("???", net_proto2name(0));
	EXPECT_STREQ("???", net_proto2name(-1));

	EXPECT_STREQ("AF_UNSPEC", net_af2name(0));
	EXPECT_STREQ("AF_INET", net_af2name(AF_INET));
	EXPECT_STREQ("AF_INET6", net_af2name(AF_INET6));
	// AF_INET6 is 10 on Linux, so 30 is a second number that maps to the same name.
	EXPECT_STREQ("AF_INET6", net_af2name(30));
	EXPECT_STREQ("???", net_af2name(1));
	EXPECT_STREQ("???", net_af2name(99));
}

TEST(NetSockopt, SetsAndReports)
{
	const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);

	ASSERT_EQ(0, net_sockopt_blocking_set(fd, false));
	EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
	ASSERT_EQ(0, net_sockopt_blocking_set(fd, true));
	EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

	ASSERT_EQ(0, net_sockopt_reuse_set(fd, true));
	int v = 0;
	socklen_t len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len));
	EXPECT_EQ(1, v);
	// Address reuse only: port sharing would let another socket take our traffic.
	v = -1;
	// v starts at -1 so that the expected 0 can only come from getsockopt itself.
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len));
	EXPECT_EQ(0, v);

	ASSERT_EQ(0, net_sockopt_v6only(fd, true));
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len));
	EXPECT_EQ(1, v);
	ASSERT_EQ(0, net_sockopt_v6only(fd, false));
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len));
	EXPECT_EQ(0, v);
	close(fd);

	// The capture starts only now, so the text compared below holds just the messages of the three
	// failing calls.
	DbgCapture cap;
	EXPECT_EQ(RV_EBADF, net_sockopt_blocking_set(-1, false));
	EXPECT_EQ(RV_EBADF, net_sockopt_reuse_set(-1, true));
	EXPECT_EQ(RV_EBADF, net_sockopt_v6only(-1, true));
	// The log is compared byte for byte and in call order, so rewording a message or reordering
	// the calls above breaks this check.
	EXPECT_EQ("sockopt: sockopt set: fnctl F_GETFL: (Bad file descriptor [9])\n"
		  "sockopt: SO_REUSEADDR: Bad file descriptor [9]\n"
		  "sockopt: IPV6_V6ONLY: Bad file descriptor [9]\n",
		cap.text());

	EXPECT_EQ(0, net_sock_init());
	net_sock_close();
}

TEST(NetIf, WalkMatchesGetifaddrs)
{
	std::vector<IfEntry> ours;
	ASSERT_EQ(0, net_getifaddrs(collect_if, &ours));
	std::vector<IfEntry> host = host_ifaddrs();
	EXPECT_EQ(host.size(), ours.size());
	// Neither walk promises an order, so both lists are sorted before they are compared.
	std::sort(ours.begin(), ours.end());
	std::sort(host.begin(), host.end());
	EXPECT_EQ(host, ours);
	EXPECT_NE(ours.end(), std::find(ours.begin(), ours.end(), IfEntry{"lo", "127.0.0.1"}));

	std::vector<IfEntry> apply;
	ASSERT_EQ(0, net_if_apply(collect_if, &apply));
	EXPECT_EQ(host.size(), apply.size());

	// A true result stops the walk.
	int calls = 0;
	// Stopping early still counts as success: the walk returns 0, and the counter shows that the
	// callback ran once.
	ASSERT_EQ(0, net_getifaddrs(
			     [](const char *, const struct sa *, void *arg) {
				     ++*static_cast<int *>(arg);
				     return true;
			     },
			     &calls));
	EXPECT_EQ(1, calls);

	EXPECT_EQ(RV_EINVAL, net_getifaddrs(nullptr, nullptr));
}

TEST(NetIf, NameAndAddress)
{
	struct sa lo;
	EXPECT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
	char name[IF_NAMESIZE];
	ASSERT_EQ(0, net_if_getname(name, sizeof(name), AF_INET, &lo));
	EXPECT_STREQ("lo", name);

	// A short buffer truncates instead of failing: two bytes hold "l" and the terminator, and the
	// call still returns 0.
	char small[2];
	ASSERT_EQ(0, net_if_getname(small, sizeof(small), AF_INET, &lo));
	EXPECT_STREQ("l", small);

	struct sa nobody;
	EXPECT_EQ(0, sa_set_str(&nobody, "203.0.113.254", 0));
	EXPECT_EQ(RV_ENODEV, net_if_getname(name, sizeof(name), AF_INET, &nobody));
	// The family must agree with the address: an IPv4 address looked up as AF_INET6 is not found,
	// even though lo has it.
	EXPECT_EQ(RV_ENODEV, net_if_getname(name, sizeof(name), AF_INET6, &lo));
	EXPECT_EQ(RV_EINVAL, net_if_getname(name, 0, AF_INET, &lo));
	EXPECT_EQ(RV_EINVAL, net_if_getname(nullptr, 4, AF_INET, &lo));
	EXPECT_EQ(RV_EINVAL, net_if_getname(name, sizeof(name), AF_INET, nullptr));

	// Loopback addresses are never handed out.
	struct sa out;
	EXPECT_EQ(RV_ENODEV, net_if_getaddr("lo", AF_INET, &out));
	EXPECT_EQ(RV_ENODEV, net_if_getaddr("nosuchif0", AF_INET, &out));
	EXPECT_EQ(RV_EINVAL, net_if_getaddr(nullptr, AF_INET, nullptr));

	// Any interface: the first usable IPv4 address, if the host has one.
	std::string expect;
	// The list is left unsorted on purpose: the first match in getifaddrs order is the one
	// net_if_getaddr is expected to return.
	for (const IfEntry &e : host_ifaddrs()) {
		struct sa sa;
		EXPECT_EQ(0, sa_set_str(&sa, e.addr.c_str(), 0));
		if (sa_af(&sa) == AF_INET && !sa_is_loopback(&sa) && !sa_is_linklocal(&sa) && sa_isset(&sa, SA_ADDR)) {
			expect = e.addr;
			break;
		}
	}
	if (expect.empty()) {
		EXPECT_EQ(RV_ENODEV, net_if_getaddr(nullptr, AF_INET, &out));
	} else {
		// An empty name means any interface, just as the null name in the other branch does.
		ASSERT_EQ(0, net_if_getaddr("", AF_INET, &out));
		EXPECT_EQ(expect, addr_text(&out));
	}
}

TEST_F(Net, SourceAddressTowardsLoopback)
{
	struct sa dst, src;
	EXPECT_EQ(0, sa_set_str(&dst, "127.0.0.1", 9));
	ASSERT_EQ(0, net_dst_source_addr_get(&dst, &src));
	EXPECT_EQ("127.0.0.1", addr_text(&src));
	EXPECT_NE(0, sa_port(&src)); // the probe socket's ephemeral port

	EXPECT_EQ(0, sa_set_str(&dst, "::1", 9));
	// Checked only if the probe succeeds, as the host may have no IPv6 loopback.
	if (net_dst_source_addr_get(&dst, &src) == 0) {
		EXPECT_EQ("::1", addr_text(&src));
	}

	EXPECT_EQ(0, sa_set_str(&dst, "0.0.0.0", 9));
	EXPECT_EQ(RV_EINVAL, net_dst_source_addr_get(&dst, &src));
	EXPECT_EQ(RV_EINVAL, net_dst_source_addr_get(nullptr, &src));
	EXPECT_EQ(RV_EINVAL, net_default_source_addr_get(AF_INET, nullptr));
}

TEST_F(Net, DefaultSourceAgreesWithProbe)
{
	// With a route towards the public probe address the default source is
	// what a connected socket would use; otherwise an interface address.
	struct sa dst, probe, def;
	EXPECT_EQ(0, sa_set_str(&dst, "1.1.1.1", 53));
	const int perr = net_dst_source_addr_get(&dst, &probe);
	const int derr = net_default_source_addr_get(AF_INET, &def);
	// Only the address part is compared, so differing ports do not matter. If both calls fail, as
	// on a host without a network, nothing more is checked.
	if (!perr) {
		ASSERT_EQ(0, derr);
		EXPECT_TRUE(sa_cmp(&probe, &def, SA_ADDR));
	} else if (!derr) {
		EXPECT_FALSE(sa_is_loopback(&def));
	}
}

TEST(NetRoute, DefaultMatchesProcRoute)
{
	std::vector<RouteEntry> routes;
	const int err = net_rt_list(collect_rt, &routes);
	// RV_ENOENT is accepted too, so a host without routes to list does not fail the test.
	ASSERT_TRUE(err == 0 || err == RV_ENOENT) << err;
	for (const RouteEntry &r : routes) {
		EXPECT_FALSE(r.ifname.empty());
		// Accepts either family: AF_INET6 is compared with itself, and any other value must equal
		// AF_INET.
		EXPECT_EQ(r.af, AF_INET6 == r.af ? AF_INET6 : AF_INET);
		EXPECT_NE("<err>", r.gw);
	}

	char name[IF_NAMESIZE];
	const std::string expect = proc_default_if();
	if (expect.empty()) {
		// A missing default route is reported as RV_EINVAL, the same code as for a null buffer.
		EXPECT_EQ(RV_EINVAL, net_rt_default_get(AF_INET, name, sizeof(name)));
	} else {
		ASSERT_EQ(0, net_rt_default_get(AF_INET, name, sizeof(name)));
		EXPECT_EQ(expect, name);
	}
	EXPECT_EQ(RV_EINVAL, net_rt_default_get(AF_INET, nullptr, 4));
	EXPECT_EQ(RV_EINVAL, net_rt_list(nullptr, nullptr));
}

// The namespace scenarios: tests/interop/netns/run.sh makes a namespace and
// runs the NetNsInside cases in it with what `ip` says.
TEST(NetNs, AgreesWithIpRoute)
{
	const std::string root = ROVUZO_SOURCE_DIR "/";
	const std::string script = root + "tests/interop/netns/run.sh";

	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	// readlink does not terminate its result, which is why one byte of the buffer was held back.
	self[n] = '\0';

	const std::string cmd = "sh '" + script + "' '" + self + "' 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, p);
	std::string out;
	char buf[512];
	size_t k;
	// The output is read to its end before pclose, so the script cannot block on a full pipe, and
	// the text is ready for the messages below.
	while ((k = std::fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, k);
	const int st = pclose(p);
	ASSERT_TRUE(WIFEXITED(st)) << out;
	// Exit status 77 is the script's way to say it cannot run here; it becomes a skip with the
	// script's output as the reason.
	if (WEXITSTATUS(st) == 77)
		GTEST_SKIP() << out;
	EXPECT_EQ(0, WEXITSTATUS(st)) << out;
}

class NetNsInside : public Net {
protected:
	void SetUp() override
	{
		if (!env("RV_NETNS_PHASE"))
			GTEST_SKIP() << "runs elsewhere: inside the namespace made by tests/interop/netns/run.sh";
		Net::SetUp();
	}
	void TearDown() override
	{
		// gtest calls TearDown even when SetUp skipped, so the same condition keeps base_close
		// from running without base_init.
		if (env("RV_NETNS_PHASE"))
			Net::TearDown();
	}
};

TEST_F(NetNsInside, Scenario)
{
	// Cannot be null here: SetUp has already skipped the test when the variable is unset or empty.
	const std::string phase = env("RV_NETNS_PHASE");
	SCOPED_TRACE("phase " + phase);

	if (const char *path = env("RV_NETNS_IFLIST")) {
		std::vector<IfEntry> want;
		std::ifstream f(path);
		std::string name, addr;
		// The file holds pairs of interface name and address separated by white space.
		while (f >> name >> addr)
			want.push_back({name, addr});
		std::vector<IfEntry> got;
		ASSERT_EQ(0, net_getifaddrs(collect_if, &got));
		std::sort(got.begin(), got.end());
		std::sort(want.begin(), want.end());
		EXPECT_EQ(want, got);
	}

	// The strings are names of environment variables, not values. A variable that is unset or
	// empty leaves out its check, so each phase sets just what it wants tested.
	const struct {
		int af;
		const char *dev, *dst, *src, *def;
	} fam[] = {
		{AF_INET, "RV_NETNS_DEV4", "RV_NETNS_DST4", "RV_NETNS_SRC4", "RV_NETNS_DEF4"},
		{AF_INET6, "RV_NETNS_DEV6", "RV_NETNS_DST6", "RV_NETNS_SRC6", "RV_NETNS_DEF6"},
	};
	for (const auto &f : fam) {
		SCOPED_TRACE(net_af2name(f.af));
		if (const char *dev = env(f.dev)) {
			char name[IF_NAMESIZE] = "";
			const int err = net_rt_default_get(f.af, name, sizeof(name));
			// "none" stands for a namespace without a default route in this family.
			if (std::strcmp(dev, "none") == 0) {
				EXPECT_EQ(RV_EINVAL, err);
			} else {
				ASSERT_EQ(0, err);
				EXPECT_STREQ(dev, name);
			}
		}
		if (env(f.dst) && env(f.src)) {
			struct sa dst, src;
			ASSERT_EQ(0, sa_set_str(&dst, env(f.dst), 5060));
			ASSERT_EQ(0, net_dst_source_addr_get(&dst, &src));
			EXPECT_EQ(env(f.src), addr_text(&src));
		}
		if (const char *def = env(f.def)) {
			struct sa src;
			ASSERT_EQ(0, net_default_source_addr_get(f.af, &src));
			// "unset" expects success with the family filled in but no address, which differs from
			// an error return.
			if (std::strcmp(def, "unset") == 0) {
				EXPECT_EQ(f.af, sa_af(&src));
				EXPECT_FALSE(sa_isset(&src, SA_ADDR));
			} else {
				EXPECT_EQ(def, addr_text(&src));
			}
		}
	}

	// What follows relies on fixed interface names and addresses, which are expected in phase 1
	// only.
	if (phase != "1")
		return;

	// Interface names match without case; link-local and loopback are skipped.
	struct sa out;
	ASSERT_EQ(0, net_if_getaddr("RVZ0", AF_INET, &out));
	EXPECT_EQ("198.51.100.2", addr_text(&out));
	ASSERT_EQ(0, net_if_getaddr("rvz0", AF_INET6, &out));
	EXPECT_EQ("2001:db8:51::2", addr_text(&out));

	// The down interface contributes nothing.
	struct sa down;
	EXPECT_EQ(0, sa_set_str(&down, "198.51.100.222", 0));
	char name[IF_NAMESIZE];
	EXPECT_EQ(RV_ENODEV, net_if_getname(name, sizeof(name), AF_INET, &down));
	EXPECT_EQ(RV_ENODEV, net_if_getaddr("rvz2", AF_INET, &out));
	struct sa up;
	EXPECT_EQ(0, sa_set_str(&up, "2001:db8:52::5", 0));
	ASSERT_EQ(0, net_if_getname(name, sizeof(name), AF_INET6, &up));
	EXPECT_STREQ("rvz1", name);

	// Both default gateway routes, with their prefix length.
	std::vector<RouteEntry> routes;
	ASSERT_EQ(0, net_rt_list(collect_rt, &routes));
	bool v4 = false, v6 = false;
	for (const RouteEntry &r : routes) {
		// The results are accumulated with |=, so other routes may be listed and the two defaults
		// may come in either order.
		v4 |= r.ifname == "rvz0" && r.dst == "0.0.0.0" && r.prefixlen == 0 && r.gw == "198.51.100.1";
		v6 |= r.ifname == "rvz0" && r.dst == "::" && r.prefixlen == 0 && r.gw == "2001:db8:51::1";
	}
	EXPECT_TRUE(v4);
	EXPECT_TRUE(v6);
}
