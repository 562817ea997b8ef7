// Network state: the address filter, name-server rules, and the addresses,
// preferred sources and scope ids read in a network namespace the test
// makes (tests/interop/netns/netstate.sh), before and after a change.
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/net.h>

#include <base/afam.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A string that does not parse records a failure that names it, but the helper still returns, so
// the calling test runs on. Port 0 suits the checks that look at the address alone.
struct sa addr(const char *s, uint16_t port = 0)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, s, port)) << s;
	return sa;
}

// SA_ADDR leaves the port out of the comparison, so a source address with a port still matches. A
// null sa gives false instead of being dereferenced, so a missing preferred source shows up as a
// plain test failure.
bool same(const struct sa *sa, const char *s)
{
	const struct sa want = addr(s);
	return sa && sa_cmp(sa, &want, SA_ADDR);
}

// "ifname address" of every entry, sorted; link-local scope suffixes cut.
std::vector<std::string> entries(const struct network *net)
{
	std::vector<std::string> v;
	(void)net_laddr_apply(
		net,
		[](const char *ifname, const struct sa *sa, void *arg) {
			// The lambda captures nothing, since it has to convert to a C function pointer; the
			// vector reaches it through arg. Returning false for each entry keeps the walk going
			// to the end of the list.
			char buf[128];
			(void)base_snprintf(buf, sizeof(buf), "%s %j", ifname, sa);
			std::string s = buf;
			s = s.substr(0, s.find('%'));
			static_cast<std::vector<std::string> *>(arg)->push_back(s);
			return false;
		},
		&v);
	// read_list sorts in the same way, so the two lists can be compared directly whatever order
	// the addresses were stored in.
	std::sort(v.begin(), v.end());
	return v;
}

class Net : public ::testing::Test {
protected:
	void SetUp() override
	{
		// When this fails the test body is skipped but TearDown still runs, with net_ still null.
		ASSERT_EQ(0, base_init());
		log_enable_stdout(false);
	}
	void TearDown() override
	{
		// The network object goes before base_close, while the library it was made with is still
		// up.
		net_ = static_cast<struct network *>(mem_deref(net_));
		log_enable_stdout(true);
		base_close();
	}

	// A network object with no machine addresses (interface filter that
	// matches nothing) and the given settings.
	void make(struct config_net cfg)
	{
		// A test may call make several times with different settings. The previous object is
		// released first, because net_alloc overwrites the only pointer to it. The ASSERT below
		// leaves only this function, which is why callers wrap make in ASSERT_NO_FATAL_FAILURE.
		net_ = static_cast<struct network *>(mem_deref(net_));
		ASSERT_EQ(0, net_alloc(&net_, &cfg));
	}

	static struct config_net empty_cfg()
	{
		// Zeroing matters: nsc starts at 0, so the name-server tests can append from the first
		// slot, and af 0 means no restriction to one family.
		struct config_net cfg = {};
		cfg.use_linklocal = true;
		str_ncpy(cfg.ifname, "rvz-none", sizeof(cfg.ifname));
		return cfg;
	}

	struct network *net_ = nullptr;
};

TEST_F(Net, AddressFilter)
{
	struct Case {
		const char *what;
		int af;
		// The same setting takes an interface name or a literal address; the last two rows of the
		// table use the address form, and there the interface name eth9 plays no part.
		const char *ifname_cfg;
		bool linklocal;
		const char *ifname;
		const char *address;
		bool usable;
	};
	const Case cases[] = {
		{"plain IPv4", 0, "", true, "eth0", "192.0.2.1", true},
		{"plain IPv6", 0, "", true, "eth0", "2001:db8::1", true},
		{"loopback", 0, "", true, "lo", "127.0.0.1", false},
		{"loopback v6", 0, "", true, "lo", "::1", false},
		{"link-local allowed", 0, "", true, "eth0", "fe80::1", true},
		{"link-local refused", 0, "", false, "eth0", "fe80::1", false},
		{"family IPv4 only", RV_AF_INET, "", true, "eth0", "2001:db8::1", false},
		{"family IPv6 only", RV_AF_INET6, "", true, "eth0", "2001:db8::1", true},
		{"other interface", 0, "eth1", true, "eth0", "192.0.2.1", false},
		{"named interface", 0, "eth1", true, "eth1", "192.0.2.1", true},
		{"configured address", 0, "192.0.2.7", true, "eth9", "192.0.2.7", true},
		{"other than configured address", 0, "192.0.2.7", true, "eth9", "192.0.2.8", false},
	};
	// The filter reads its settings from the network object, so each row builds one of its own
	// instead of sharing net_. The filter check is an EXPECT, so a wrong row still reaches the
	// release at the end and the later rows run too.
	for (const auto &c : cases) {
		struct config_net probe = empty_cfg();
		probe.af = c.af;
		probe.use_linklocal = c.linklocal;
		// This replaces the "rvz-none" name from empty_cfg. Left in place, it would refuse rows
		// with an empty setting, such as "plain IPv4", just as "eth1" refuses eth0.
		str_ncpy(probe.ifname, c.ifname_cfg, sizeof(probe.ifname));
		auto sa = addr(c.address);
		struct network *n2 = nullptr;
		ASSERT_EQ(0, net_alloc(&n2, &probe));
		EXPECT_EQ(c.usable, net_ifaddr_filter(n2, c.ifname, &sa)) << c.what;
		mem_deref(n2);
	}
	struct sa unset;
	sa_init(&unset, AF_UNSPEC);
	ASSERT_NO_FATAL_FAILURE(make(empty_cfg()));
	EXPECT_FALSE(net_ifaddr_filter(net_, "eth0", &unset));
}

TEST_F(Net, AddressListEditing)
{
	ASSERT_NO_FATAL_FAILURE(make(empty_cfg()));
	// a and b differ in the port alone, which shows that the list identifies an entry by its
	// address.
	auto a = addr("192.0.2.1", 5060), b = addr("192.0.2.1", 7000), c = addr("2001:db8::5");
	EXPECT_EQ(0, net_add_address_ifname(net_, &a, "eth0"));
	EXPECT_EQ(0, net_add_address_ifname(net_, &b, "eth1")); // same address: ignored
	EXPECT_EQ(0, net_add_address_ifname(net_, &c, "eth0"));
	// The entry keeps the name eth0: adding the same address under eth1 returned 0 but neither
	// added a second entry nor renamed the first.
	EXPECT_EQ((std::vector<std::string>{"eth0 192.0.2.1", "eth0 2001:db8::5"}), entries(net_));
	EXPECT_EQ(RV_EINVAL, net_add_address_ifname(net_, &a, ""));
	EXPECT_EQ(RV_EINVAL, net_add_address(net_, nullptr));

	// Removal ignores the port as well: b has port 7000, the stored entry came from a with port
	// 5060, and it goes all the same.
	EXPECT_EQ(0, net_rm_address(net_, &b));
	EXPECT_EQ((std::vector<std::string>{"eth0 2001:db8::5"}), entries(net_));
	// Removing an address that is no longer listed also returns 0, so a caller may repeat the
	// removal.
	EXPECT_EQ(0, net_rm_address(net_, &b));
	EXPECT_EQ(0, net_flush_addresses(net_));
	EXPECT_TRUE(entries(net_).empty());
	EXPECT_EQ(nullptr, net_laddr_af(net_, RV_AF_INET));
	EXPECT_TRUE(net_laddr_apply(nullptr, nullptr, nullptr));

	// Preference without a usable route: the first that is not link-local.
	auto ll = addr("fe80::7"), g = addr("2001:db8::9");
	ASSERT_EQ(0, net_add_address_ifname(net_, &ll, "eth0"));
	// With nothing better in the list, the link-local address is still returned. Once g is added
	// below it wins, although it came later.
	EXPECT_TRUE(sa_cmp(&ll, net_laddr_af(net_, RV_AF_INET6), SA_ADDR));
	ASSERT_EQ(0, net_add_address_ifname(net_, &g, "eth0"));
	EXPECT_TRUE(sa_cmp(&g, net_laddr_af(net_, RV_AF_INET6), SA_ADDR));
}

TEST_F(Net, FamilyPolicy)
{
	struct config_net cfg = empty_cfg();
	cfg.af = RV_AF_INET;
	ASSERT_NO_FATAL_FAILURE(make(cfg));
	EXPECT_EQ(RV_AF_INET, net_af(net_));
	EXPECT_TRUE(net_af_enabled(net_, RV_AF_INET));
	EXPECT_FALSE(net_af_enabled(net_, RV_AF_INET6));
	// Family 0 means "no restriction" in the configuration, but as a question it names no family
	// and gets false, as does a null object.
	EXPECT_FALSE(net_af_enabled(net_, 0));
	EXPECT_FALSE(net_af_enabled(nullptr, RV_AF_INET));
	ASSERT_NO_FATAL_FAILURE(make(empty_cfg()));
	EXPECT_TRUE(net_af_enabled(net_, RV_AF_INET6));
}

TEST_F(Net, NameServers)
{
	struct Case {
		const char *what;
		// Each pair is the server's address text and its fallback flag, in configuration order.
		std::vector<std::pair<const char *, bool>> cfg;
		int err;
		std::vector<std::string> in_use;
	};
	const Case cases[] = {
		{"four and a fallback",
			{{"10.0.0.1:53", false}, {"10.0.0.2:53", false}, {"10.0.0.3:53", false},
				{"10.0.0.4:53", false}},
			0, {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "10.0.0.4:53"}},
		{"three and two fallbacks",
			{{"10.0.0.1:53", false}, {"10.0.0.2:53", false}, {"10.0.0.3:53", false}, {"9.9.9.9:53", true}},
			0, {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "9.9.9.9:53"}},
		{"bad address", {{"ten.zero", false}}, RV_EINVAL, {}},
	};
	for (const auto &c : cases) {
		struct config_net cfg = empty_cfg();
		for (const auto &[a, fb] : c.cfg) {
			// nsc is both the next free slot and the count. It is raised only in the second
			// statement, so the address and its flag land in the same slot.
			str_ncpy(cfg.nsv[cfg.nsc].addr, a, sizeof(cfg.nsv[0].addr));
			cfg.nsv[cfg.nsc++].fallback = fb;
		}
		struct network *net = nullptr;
		EXPECT_EQ(c.err, net_alloc(&net, &cfg)) << c.what;
		// A refused configuration must leave the pointer null. There is then nothing to query or
		// release, and in_use is not looked at.
		if (c.err) {
			EXPECT_EQ(nullptr, net) << c.what;
			continue;
		}
		// Eight places are more than the longest expected list, so a server too many would show up
		// in the comparison instead of being cut off.
		struct sa srv[8];
		const uint32_t n = net_dns_srv_get(net, srv, 8);
		std::vector<std::string> got;
		for (uint32_t i = 0; i < n; ++i) {
			char buf[64];
			(void)base_snprintf(buf, sizeof(buf), "%J", &srv[i]);
			got.push_back(buf);
		}
		EXPECT_EQ(c.in_use, got) << c.what;
		mem_deref(net);
	}

	// Three main servers plus two fallbacks would be five: no fallback.
	struct config_net cfg = empty_cfg();
	for (const char *a : {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"})
		str_ncpy(cfg.nsv[cfg.nsc++].addr, a, sizeof(cfg.nsv[0].addr));
	ASSERT_NO_FATAL_FAILURE(make(cfg));
	struct sa six[6];
	// The six run-time servers share an address and differ in port, 53 to 58, so a port tells
	// which of them was taken.
	for (int i = 0; i < 6; ++i)
		six[i] = addr("10.1.0.1", static_cast<uint16_t>(53 + i));
	EXPECT_EQ(0, net_use_nameserver(net_, six, 6));
	struct sa srv[8];
	EXPECT_EQ(4u, net_dns_srv_get(net_, srv, 8));
	// Port 56 is 53 + 3, the fourth of the six. The run-time list therefore replaced the three
	// configured servers and was cut at four; had it been appended to them, the fourth entry would
	// have port 53.
	EXPECT_EQ(56, sa_port(&srv[3]));
	EXPECT_EQ(RV_EINVAL, net_use_nameserver(nullptr, six, 6));
}

// Runs the NetStateInside cases in a namespace the script makes.
TEST(NetState, InANetworkNamespace)
{
	const std::string script = std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/netns/netstate.sh";

	char self[4096];
	// readlink writes no terminator, so one byte is held back and the zero is stored at the
	// returned length. The path lets the script start this same test binary again.
	const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';

	// The quotes keep a path with spaces in one piece, and 2>&1 brings the error output into the
	// text that a failure prints.
	const std::string cmd = "sh '" + script + "' '" + self + "' 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, p);
	std::string out;
	char buf[512];
	size_t k;
	// The output is read to its end before pclose, as a child blocked on a full pipe would never
	// exit.
	while ((k = std::fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, k);
	const int st = pclose(p);
	// The inner runs' summaries must not read as this test's own skip.
	for (size_t at; (at = out.find("[  SKIPPED ]")) != std::string::npos;)
		out.replace(at, 12, "[ inner skip ]");
	ASSERT_TRUE(WIFEXITED(st)) << out;
	// Exit status 77 from the script becomes a skip with its output as the reason; any other value
	// but 0 is a failure.
	if (WEXITSTATUS(st) == 77)
		GTEST_SKIP() << out;
	EXPECT_EQ(0, WEXITSTATUS(st)) << out;
}

// Unset and empty variables both give null, so callers need one test for the two.
const char *env(const char *name)
{
	const char *v = std::getenv(name);
	return v && *v ? v : nullptr;
}

// Reads pairs of words separated by white space, an interface name and an address. A file that
// cannot be opened gives an empty list rather than an error.
std::vector<std::string> read_list(const char *path)
{
	std::vector<std::string> v;
	std::ifstream f(path);
	std::string name, a;
	while (f >> name >> a)
		v.push_back(name + " " + a);
	std::sort(v.begin(), v.end());
	return v;
}

class NetStateInside : public Net {
protected:
	void SetUp() override
	{
		// The skip returns before Net::SetUp, so the library is never initialised here. The
		// framework calls TearDown even after a skip, which is why TearDown repeats this test.
		if (!env("RV_NETSTATE_PHASE"))
			GTEST_SKIP() << "runs elsewhere: inside the namespace made by tests/interop/netns/netstate.sh";
		Net::SetUp();
	}
	void TearDown() override
	{
		if (env("RV_NETSTATE_PHASE"))
			Net::TearDown();
	}

	// Unlike empty_cfg, the interface filter is empty by default, so the object picks up the
	// addresses the machine really has.
	struct config_net cfg(const char *ifname = "", int af = 0)
	{
		struct config_net c = {};
		c.use_linklocal = true;
		c.af = af;
		str_ncpy(c.ifname, ifname, sizeof(c.ifname));
		return c;
	}
};

TEST_F(NetStateInside, AddressesOfTheMachine)
{
	// The string constructor needs a non-null pointer; SetUp has already skipped the test when the
	// variable is missing.
	const std::string phase = env("RV_NETSTATE_PHASE");
	SCOPED_TRACE("phase " + phase);

	ASSERT_NO_FATAL_FAILURE(make(cfg()));
	const auto all = read_list(env("RV_NETSTATE_ALL"));
	// Without this check an unreadable list and an object that found no addresses would compare
	// equal.
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all, entries(net_));

	// Preferred sources follow the default routes through rvz0.
	EXPECT_TRUE(same(net_laddr_af(net_, RV_AF_INET), "198.51.100.2"));
	EXPECT_TRUE(same(net_laddr_af(net_, RV_AF_INET6), "2001:db8:51::2"));
	auto dst = addr("198.18.0.77", 5060);
	// Here the source is chosen for a destination and not just for a family; the expected address
	// is the same one.
	const struct sa *src = net_laddr_for(net_, &dst);
	ASSERT_NE(nullptr, src);
	EXPECT_TRUE(same(src, "198.51.100.2"));

	// A link-local peer gets the scope of the interface that reaches it.
	auto ll = addr("fe80::1");
	ASSERT_EQ(0, net_set_dst_scopeid(net_, &ll));
	// The number depends on how the namespace numbered its interfaces, so it is only checked to be
	// set.
	EXPECT_NE(0u, sa_scopeid(&ll));

	// One interface, one address, one family.
	ASSERT_NO_FATAL_FAILURE(make(cfg("rvz1")));
	EXPECT_EQ(read_list(env("RV_NETSTATE_RVZ1")), entries(net_));
	ASSERT_NO_FATAL_FAILURE(make(cfg("2001:db8:51::2")));
	EXPECT_EQ((std::vector<std::string>{"rvz0 2001:db8:51::2"}), entries(net_));
	ASSERT_NO_FATAL_FAILURE(make(cfg("", RV_AF_INET)));
	// A colon occurs only in the IPv6 entries, so finding none proves that the family setting
	// removed them.
	for (const auto &e : entries(net_))
		EXPECT_EQ(std::string::npos, e.find(':')) << e;
	auto ll2 = addr("fe80::1");
	// The peer that got a scope above is refused now that the object is limited to IPv4.
	EXPECT_EQ(RV_ECONNREFUSED, net_set_dst_scopeid(net_, &ll2));
}

// After the change, an existing object takes the new address with its
// interface name, and a new object lists the new layout.
TEST_F(NetStateInside, ChangedAddresses)
{
	if (std::string(env("RV_NETSTATE_PHASE")) != "2")
		return; // the change comes between the phases
	ASSERT_NO_FATAL_FAILURE(make(cfg()));
	EXPECT_EQ(read_list(env("RV_NETSTATE_ALL")), entries(net_));

	ASSERT_EQ(0, net_flush_addresses(net_));
	auto fresh = addr("192.0.2.9");
	ASSERT_EQ(0, net_add_address(net_, &fresh));
	// net_add_address was given no interface name, so rvz1 was looked up from the address.
	EXPECT_EQ((std::vector<std::string>{"rvz1 192.0.2.9"}), entries(net_));
	auto gone = addr("203.0.113.5");
	// The lookup has to find an interface that holds the address; here there is none, so the call
	// fails.
	EXPECT_NE(0, net_add_address(net_, &gone));
}

} // namespace
