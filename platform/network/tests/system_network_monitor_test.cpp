/*
 * Runs a live SystemNetworkChangeMonitor, changes the network or a resolver file under it, and
 * waits for what it reports. Callbacks append to a Reports object under its mutex; the test thread
 * waits there until the collected reports meet a condition. The first two tests need only a
 * temporary folder, while those on NamespaceMonitor need root and the ip tool for a network
 * namespace of their own. Reports arrive some time after the command that caused them, so each
 * test makes a change, waits for its effect, and only then reads the latest state.
 */
#include <rovuzo/platform/system_network_monitor.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace rovuzo::platform;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool run(const std::string &command)
{
	// The shell runs the command, so pipes work. For a pipeline both the status and the
	// redirection are those of its last part, such as the grep in the routing checks further down.
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void writeFile(const fs::path &path, const std::string &text)
{
	// Rewrites the existing file in place. The temporary stream is closed at the end of the
	// statement, so the text is written out before the function returns.
	std::ofstream(path, std::ios::trunc) << text;
}

// Replaces the file the way resolvers do: a new file renamed over it.
void replaceFile(const fs::path &path, const std::string &text)
{
	// Lies in the same folder, so the rename stays on one file system and swaps the file in a
	// single step. Writing the ".new" file must not lead to a report of its own.
	const fs::path temporary = path.string() + ".new";
	writeFile(temporary, text);
	fs::rename(temporary, path);
}

// Everything a monitor reported, in order.
class Reports {
public:
	// The arguments of one snapshot callback. pathsBefore ties the two lists together: with a
	// value of 2, paths_[1] was the newest path report when this snapshot came.
	struct Snapshot {
		SystemNetworkSnapshot snapshot;
		std::optional<SystemNetworkSnapshot> previous;
		std::vector<std::string> keys;
		std::size_t pathsBefore = 0; // path reports made before this one
	};
	// The callbacks hold a bare `this`, so the tokens must be released before the object goes. No
	// lock is held while subscribing, so a callback that comes before the watch call returns does
	// not deadlock.
	void subscribe(SystemNetworkChangeMonitor &monitor)
	{
		snapshotToken_ = monitor.watchSystemNetwork(
			[this](const SystemNetworkSnapshot &s, const std::optional<SystemNetworkSnapshot> &previous,
				const std::vector<std::string> &keys) {
				std::lock_guard lock(mutex_);
				// paths_.size() is read under the same lock that path reports take, so the count
				// is exact for this moment.
				snapshots_.push_back({s, previous, keys, paths_.size()});
				changed_.notify_all();
			});
		pathToken_ = monitor.watchPath([this](const NetworkPath &p) {
			std::lock_guard lock(mutex_);
			paths_.push_back(p);
			changed_.notify_all();
		});
	}
	// Ends the reports but keeps those collected, so a test can still count them. The mutex is
	// left alone: if a reset waited for a running callback, holding it would block both.
	void unsubscribe()
	{
		snapshotToken_.reset();
		pathToken_.reset();
	}
	// Waits (at most 20 s, a loaded machine included) until `done` holds for
	// the reports so far.
	bool waitFor(const std::function<bool(const std::vector<Snapshot> &, const std::vector<NetworkPath> &)> &done)
	{
		std::unique_lock lock(mutex_);
		// The condition is tried before the first wait, so reports that are already there count
		// and none is missed. On a time-out the result is the condition's last value. `done` runs
		// with the mutex held and must not call snapshots(), paths() or describe(), which lock it
		// again.
		return changed_.wait_for(lock, 20s, [&] { return done(snapshots_, paths_); });
	}
	bool waitForSnapshot(const std::function<bool(const SystemNetworkSnapshot &)> &match)
	{
		// Looks at the newest report only. A state that is quickly replaced can be missed, so wait
		// for one that lasts until the next change.
		return waitFor([&](const auto &s, const auto &) { return !s.empty() && match(s.back().snapshot); });
	}
	bool waitForPath(bool satisfied)
	{
		return waitFor(
			[&](const auto &, const auto &p) { return !p.empty() && p.back().satisfied == satisfied; });
	}
	// The last report of each kind, for failure messages.
	std::string describe()
	{
		// Used behind << in assertions, where it is evaluated only on failure and after the wait
		// has let go of the mutex.
		std::lock_guard lock(mutex_);
		std::string out = snapshots_.empty() ? "no snapshot" : snapshots_.back().snapshot.summary();
		if (!snapshots_.empty())
			out += " vpn=" + std::to_string(snapshots_.back().snapshot.primaryInterfaceIsVPN) +
			       " ipv4=" + snapshots_.back().snapshot.primaryIPv4Address().value_or("?");
		if (!paths_.empty())
			out += " path satisfied=" + std::to_string(paths_.back().satisfied) +
			       " kind=" + std::to_string(static_cast<int>(paths_.back().kind));
		return out;
	}
	std::vector<Snapshot> snapshots()
	{
		// Hands out a copy, so a test can loop over it while new reports come in. The list only
		// grows, so an index or count taken earlier still fits a later copy.
		std::lock_guard lock(mutex_);
		return snapshots_;
	}
	std::vector<NetworkPath> paths()
	{
		std::lock_guard lock(mutex_);
		return paths_;
	}

private:
	// Guards both lists. The tokens are touched by the test's own thread and not covered.
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<Snapshot> snapshots_;
	std::vector<NetworkPath> paths_;
	// Declared last and so destroyed first: the subscriptions end while the mutex and the lists
	// their callbacks use still exist.
	std::shared_ptr<void> snapshotToken_, pathToken_;
};

std::string text(const std::vector<std::string> &items)
{
	// An empty list gives an empty string. In a list of seen reports that still counts as one
	// entry, which sets "the servers went away" apart from "no report".
	std::string out;
	for (const auto &s : items)
		out += (out.empty() ? "" : ",") + s;
	return out;
}

class TempDir {
public:
	TempDir()
	{
		// mkdtemp writes the final name over the X letters, so this must be a writable array and
		// not a pointer to a literal.
		char pattern[] = "/tmp/rvz-netmon-XXXXXX";
		path_ = ::mkdtemp(pattern);
	}
	~TempDir()
	{
		// The form with an error code does not throw when something cannot be removed, which
		// matters in a destructor.
		std::error_code ec;
		fs::remove_all(path_, ec);
	}
	const fs::path &path() const { return path_; }

private:
	fs::path path_;
};

SystemNetworkChangeMonitor::Options optionsFor(const fs::path &resolvConf)
{
	SystemNetworkChangeMonitor::Options o;
	o.resolvConf = resolvConf.string();
	// Answers every question with nothing, so no value from the machine running the test comes in
	// this way.
	o.sys = [](const std::string &, const std::string &) -> std::optional<std::string> { return std::nullopt; };
	return o;
}

} // namespace

// The resolver file is watched through its folder: replaced, rewritten,
// removed and created again, each change of its servers is one report.
TEST(SystemNetworkMonitor, ResolverFileWatch)
{
	// The order of declaration matters: at the end the subscriptions go first, then the monitor,
	// then the folder it watches.
	TempDir dir;
	const fs::path file = dir.path() / "resolv.conf";
	writeFile(file, "nameserver 192.0.2.53\nsearch lan\n");
	auto monitor = SystemNetworkChangeMonitor::create(optionsFor(file));
	Reports reports;
	reports.subscribe(*monitor);
	ASSERT_TRUE(reports.waitFor([](const auto &s, const auto &p) { return !s.empty() && !p.empty(); }));
	// Takes the front, since a change in the host's network may already have added more. Only the
	// first report has neither a previous state nor keys.
	const auto first = reports.snapshots().front();
	EXPECT_EQ(first.previous, std::nullopt);
	EXPECT_TRUE(first.keys.empty());
	EXPECT_EQ(first.snapshot.dnsServers, std::vector<std::string>{"192.0.2.53"});
	EXPECT_EQ(first.snapshot.dnsSearchDomains, std::vector<std::string>{"lan"});
	EXPECT_TRUE(monitor->running());
	EXPECT_EQ(monitor->failure(), "");

	// The steps build on each other, each starting from the file the last one left. `servers` is
	// what the report must show; an empty list means no servers.
	struct Step {
		const char *what;
		std::function<void()> change;
		std::vector<std::string> servers;
	} steps[] = {
		{"replaced", [&] { replaceFile(file, "nameserver 192.0.2.54\n"); }, {"192.0.2.54"}},
		{"rewritten in place", [&] { writeFile(file, "nameserver 192.0.2.55\nnameserver 192.0.2.56\n"); },
			{"192.0.2.55", "192.0.2.56"}},
		// The same servers again change nothing; the next step shows that
		// no report came in between.
		{"rewritten unchanged", [&] { writeFile(file, "nameserver 192.0.2.55\nnameserver 192.0.2.56\n"); }, {}},
		{"replaced again after an unchanged write", [&] { replaceFile(file, "nameserver 192.0.2.57\n"); },
			{"192.0.2.57"}},
		{"removed", [&] { fs::remove(file); }, {}},
		{"created again", [&] { writeFile(file, "nameserver 192.0.2.58\n"); }, {"192.0.2.58"}},
	};
	for (const auto &step : steps) {
		// Counted before the change, so the search below cannot be satisfied by an older report
		// with the same servers.
		const std::size_t before = reports.snapshots().size();
		step.change();
		// There is no report to wait for here. A wrong one would have a previous state equal to
		// its snapshot, which the loop at the end of the test catches.
		if (std::string(step.what) == "rewritten unchanged")
			continue;
		ASSERT_TRUE(reports.waitFor([&](const auto &s, const auto &) {
			for (std::size_t i = before; i < s.size(); ++i)
				if (s[i].snapshot.dnsServers == step.servers)
					return true;
			return false;
		})) << step.what;
		const auto all = reports.snapshots();
		// Reports of the host's own network may come in between; the DNS
		// reports among them carry the key "dns" and go in order.
		std::vector<std::string> seen;
		for (std::size_t i = before; i < all.size(); ++i) {
			if (all[i].previous && all[i].previous->dnsServers != all[i].snapshot.dnsServers) {
				seen.push_back(text(all[i].snapshot.dnsServers));
				EXPECT_NE(std::find(all[i].keys.begin(), all[i].keys.end(), "dns"), all[i].keys.end())
					<< step.what;
			}
		}
		EXPECT_EQ(seen, std::vector<std::string>{text(step.servers)}) << step.what;
	}
	// Wrapped in an optional, a snapshot differs from the missing previous state of the first
	// report, so that one passes too.
	for (const auto &r : reports.snapshots())
		EXPECT_NE(r.previous, std::optional(r.snapshot)) << "a report without a change";
}

TEST(SystemNetworkMonitor, EachSubscriberGetsAFirstReportAndReleasingTheTokenEndsReports)
{
	TempDir dir;
	const fs::path file = dir.path() / "resolv.conf";
	writeFile(file, "nameserver 192.0.2.53\n");
	auto monitor = SystemNetworkChangeMonitor::create(optionsFor(file));
	// `early` stays subscribed throughout and serves as the witness that a change was reported at
	// all.
	Reports early, late;
	early.subscribe(*monitor);
	ASSERT_TRUE(early.waitFor([](const auto &s, const auto &p) { return !s.empty() && !p.empty(); }));
	late.subscribe(*monitor);
	ASSERT_TRUE(late.waitFor([](const auto &s, const auto &p) { return !s.empty() && !p.empty(); }))
		<< "a subscriber that comes later still gets the current state";
	EXPECT_EQ(late.snapshots().front().previous, std::nullopt);
	EXPECT_EQ(late.snapshots().front().snapshot, early.snapshots().front().snapshot);

	late.unsubscribe();
	// Counted after the tokens are gone, so a report that came just before the release does no
	// harm.
	const std::size_t lateCount = late.snapshots().size();
	replaceFile(file, "nameserver 192.0.2.99\n");
	// Only once `early` has the new server does an unchanged count for `late` mean something.
	ASSERT_TRUE(early.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return s.dnsServers == std::vector<std::string>{"192.0.2.99"}; }));
	EXPECT_EQ(late.snapshots().size(), lateCount);
}

// A private network namespace with two veth pairs; the monitor runs inside
// it and follows what `ip` changes there.
class NamespaceMonitor : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A missing privilege or tool skips the test, while a failing step further down fails it.
		// TearDown runs in either case and has to cope with a half-made fixture.
		if (geteuid() != 0)
			GTEST_SKIP() << "environment missing: root for network namespaces";
		if (!run("command -v ip"))
			GTEST_SKIP() << "peer missing: ip";
		std::random_device rd;
		// The process id and a random number keep runs at the same time from taking each other's
		// namespace.
		ns = "rvz-mon-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		ASSERT_TRUE(run("ip netns add " + ns)) << "ip netns add failed";
		// Set only after the namespace exists, so TearDown deletes nothing that was not made here.
		made = true;
		ASSERT_TRUE(ip("link set lo up"));
		ASSERT_TRUE(ip("link add rvz0 type veth peer name rvz1"));
		ASSERT_TRUE(ip("link add rvz2 type veth peer name rvz3"));
		ASSERT_TRUE(ip("addr add 198.51.100.2/24 dev rvz0"));
		// A veth end has a carrier only while its peer is up, so rvz1 and rvz3 are raised as well.
		// rvz2 stays down until a test needs it.
		ASSERT_TRUE(ip("link set rvz1 up") && ip("link set rvz3 up") && ip("link set rvz0 up"));
		// Comes after the address and the link: the kernel takes a gateway only if it can be
		// reached over an interface that is up.
		ASSERT_TRUE(ip("route add default via 198.51.100.1 dev rvz0"));
		writeFile(dir.path() / "resolv.conf", "nameserver 198.51.100.53\n");

		// Sockets and the monitor thread belong to the namespace of the
		// thread that made them.
		std::string error;
		// setns moves only the calling thread, so a short-lived one does it and the test's own
		// thread stays in the host's namespace. An ASSERT in here would leave only the lambda, so
		// the failure is carried out in `error` and checked after the join.
		std::thread([&] {
			const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
			if (there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
				error = "setns failed";
				return;
			}
			::close(there);
			monitor = SystemNetworkChangeMonitor::create(optionsFor(dir.path() / "resolv.conf"));
		}).join();
		ASSERT_EQ(error, "");
		reports.subscribe(*monitor);
	}
	void TearDown() override
	{
		// Reports end first, then the monitor goes with its sockets, and the namespace last, since
		// open sockets would keep it alive after its name is deleted. Releasing an empty monitor
		// is harmless, as after a skipped SetUp.
		reports.unsubscribe();
		monitor.reset();
		if (made)
			run("ip netns del " + ns);
	}
	bool ip(const std::string &args) { return run("ip -n " + ns + " " + args); }

	static bool primaryIs(const SystemNetworkSnapshot &s, const char *interface, const char *router)
	{
		// Compares text, not pointers; a snapshot without a primary interface or router does not
		// match.
		return s.ipv4PrimaryInterface == std::optional<std::string>(interface) &&
		       s.ipv4Router == std::optional<std::string>(router);
	}
	static bool hasAddress(const SystemNetworkSnapshot &s, const std::string &entry)
	{
		return std::find(s.ipv4InterfaceAddresses.begin(), s.ipv4InterfaceAddresses.end(), entry) !=
		       s.ipv4InterfaceAddresses.end();
	}

	// Declared first, so the folder outlives the monitor and the reports even without TearDown.
	TempDir dir;
	std::string ns;
	bool made = false;
	std::shared_ptr<SystemNetworkChangeMonitor> monitor;
	Reports reports;
};

TEST_F(NamespaceMonitor, FollowsRoutesAddressesAndLinks)
{
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz0", "198.51.100.1"); }));
	// Snapshots and paths are separate reports, so having one does not show that the other has
	// come.
	ASSERT_TRUE(reports.waitForPath(true)) << reports.describe();
	{
		const SystemNetworkSnapshot s = reports.snapshots().back().snapshot;
		EXPECT_EQ(s.ipv4InterfaceAddresses, std::vector<std::string>{"rvz0: 198.51.100.2"});
		EXPECT_EQ(s.primaryIPv4Address(), "198.51.100.2");
		EXPECT_EQ(s.dnsServers, std::vector<std::string>{"198.51.100.53"});
		// A veth pair counts as ethernet.
		EXPECT_EQ(reports.paths().back().kind, NetworkInterfaceKind::ethernet);
		EXPECT_FALSE(s.primaryInterfaceIsVPN);
	}

	// The default route moves to a second interface.
	ASSERT_TRUE(ip("addr add 203.0.113.5/24 dev rvz2") && ip("link set rvz2 up"));
	ASSERT_TRUE(ip("route replace default via 203.0.113.1 dev rvz2"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz2", "203.0.113.1"); }));
	// Can be read without another wait, because the path report of a change comes before its
	// snapshot.
	EXPECT_TRUE(reports.paths().back().satisfied);

	// A second address on it, then both go: the kernel drops the default
	// route with them without saying so. rvz0's own subnet still reaches
	// somewhere: a LAN without a router.
	ASSERT_TRUE(ip("addr add 203.0.113.6/24 dev rvz2"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return hasAddress(s, "rvz2: 203.0.113.6"); }));
	ASSERT_TRUE(ip("addr flush dev rvz2"));
	// Asks for both effects, as the missing route and the missing address need not arrive in one
	// report.
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return !s.ipv4PrimaryInterface && !hasAddress(s, "rvz2: 203.0.113.5");
	}));
	EXPECT_TRUE(reports.paths().back().satisfied) << reports.describe();

	// Back on rvz0, then its link goes down: nothing reaches anywhere. It
	// comes up with its subnet's route, not with the default route.
	ASSERT_TRUE(ip("route add default via 198.51.100.1 dev rvz0"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz0", "198.51.100.1"); }));
	ASSERT_TRUE(ip("link set rvz0 down"));
	ASSERT_TRUE(reports.waitForPath(false)) << reports.describe();
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) { return !s.ipv4PrimaryInterface; }));
	ASSERT_TRUE(ip("link set rvz0 up"));
	ASSERT_TRUE(reports.waitForPath(true)) << reports.describe();
	EXPECT_EQ(reports.snapshots().back().snapshot.ipv4PrimaryInterface, std::nullopt)
		<< "no default route after the link came back";
	ASSERT_TRUE(ip("route add default via 198.51.100.1 dev rvz0"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz0", "198.51.100.1"); }));

	// Reports only come when something changed: no two equal in a row.
	const auto all = reports.snapshots();
	// Starts at 1 because the first report has no previous state. Each previous state must equal
	// the snapshot reported before it, which also shows that no report was lost on the way.
	for (std::size_t i = 1; i < all.size(); ++i) {
		ASSERT_TRUE(all[i].previous) << i;
		EXPECT_EQ(*all[i].previous, all[i - 1].snapshot) << i;
		EXPECT_NE(all[i].snapshot, all[i - 1].snapshot) << i;
	}
	const auto paths = reports.paths();
	for (std::size_t i = 1; i < paths.size(); ++i)
		EXPECT_NE(paths[i], paths[i - 1]) << i;
}

// The primary address is the one the kernel sends from: a second address
// in the subnet (sorting first as text) changes nothing; when the first goes
// and the second is promoted, or a route names its source, it is that one.
TEST_F(NamespaceMonitor, PrimaryAddressIsTheSourceAddress)
{
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz0", "198.51.100.1"); }));
	// Without this setting the kernel removes the secondary addresses of a subnet along with its
	// primary one, and .10 would vanish together with .2. It applies to this namespace only.
	ASSERT_TRUE(run("ip netns exec " + ns + " sysctl -qw net.ipv4.conf.rvz0.promote_secondaries=1"));
	ASSERT_TRUE(ip("addr add 198.51.100.10/24 dev rvz0"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return hasAddress(s, "rvz0: 198.51.100.10"); }));
	EXPECT_EQ(reports.snapshots().back().snapshot.primaryIPv4Address(), "198.51.100.2") << reports.describe();

	ASSERT_TRUE(ip("addr del 198.51.100.2/24 dev rvz0"));
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return !hasAddress(s, "rvz0: 198.51.100.2"); }));
	// A second wait, because the removal can be reported before the promotion of .10 has been
	// taken in.
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return s.primaryIPv4Address() == std::optional<std::string>("198.51.100.10");
	})) << reports.describe();

	// Another secondary address in the same subnet. On its own it would leave .10 as the source;
	// the `src` of the route on the next line makes the difference.
	ASSERT_TRUE(ip("addr add 198.51.100.130/24 dev rvz0"));
	ASSERT_TRUE(ip("route replace default via 198.51.100.1 dev rvz0 src 198.51.100.130"));
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return s.primaryIPv4Address() == std::optional<std::string>("198.51.100.130");
	})) << reports.describe();
	EXPECT_TRUE(primaryIs(reports.snapshots().back().snapshot, "rvz0", "198.51.100.1"));
}

// With two subnets on the interface the kernel sends from the address in
// the router's subnet, here the second one listed.
TEST_F(NamespaceMonitor, PrimaryAddressWithTwoSubnetsIsTheOneOfTheRoutersSubnet)
{
	ASSERT_TRUE(reports.waitForSnapshot(
		[](const SystemNetworkSnapshot &s) { return primaryIs(s, "rvz0", "198.51.100.1"); }));
	// Added before the other address is taken away, so the interface is never without one. With
	// its last IPv4 address the default route would go too, and nothing here adds it again.
	ASSERT_TRUE(ip("addr add 10.0.0.5/8 dev rvz0"));
	// Taken away and given back, it comes after the other one.
	ASSERT_TRUE(ip("addr del 198.51.100.2/24 dev rvz0"));
	// The removal must be seen before the address returns. Otherwise the last wait could be met by
	// the state from before the change.
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return !hasAddress(s, "rvz0: 198.51.100.2");
	})) << reports.describe();
	ASSERT_TRUE(ip("addr add 198.51.100.2/24 dev rvz0"));
	ASSERT_TRUE(run("ip -n " + ns + " -4 -o addr show dev rvz0 | head -n 1 | grep -q ' 10\\.0\\.0\\.5/8 '"))
		<< "the other subnet's address is listed first";
	// Asks the kernel which source it would use, so the expected value rests on its routing and
	// not on an assumption of the test.
	ASSERT_TRUE(run("ip -n " + ns + " route get 192.0.2.99 | grep -q ' src 198\\.51\\.100\\.2 '"))
		<< "the kernel sends from the router's subnet";
	EXPECT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return primaryIs(s, "rvz0", "198.51.100.1") && hasAddress(s, "rvz0: 198.51.100.2") &&
		       s.primaryIPv4Address() == std::optional<std::string>("198.51.100.2");
	})) << reports.describe();
}

TEST_F(NamespaceMonitor, TunnelAsPrimaryInterface)
{
	ASSERT_TRUE(reports.waitForPath(true)) << reports.describe();
	ASSERT_TRUE(run("ip netns exec " + ns + " ip tuntap add dev rvztun0 mode tun"));
	ASSERT_TRUE(ip("addr add 10.8.0.2/24 dev rvztun0") && ip("link set rvztun0 up"));
	// This route has no gateway, so the wait below compares the interface and the VPN flag and
	// leaves the router out.
	ASSERT_TRUE(ip("route replace default dev rvztun0"));
	ASSERT_TRUE(reports.waitForSnapshot([](const SystemNetworkSnapshot &s) {
		return s.ipv4PrimaryInterface == std::optional<std::string>("rvztun0") && s.primaryInterfaceIsVPN;
	})) << reports.describe();
	// The path handlers of the same change ran first.
	const auto reported = reports.snapshots();
	// The first snapshot on the tunnel is the one that belongs to the switch; later ones may have
	// further path reports before them.
	const auto onTunnel = std::find_if(
		reported.begin(), reported.end(), [](const auto &r) { return r.snapshot.primaryInterfaceIsVPN; });
	ASSERT_NE(onTunnel, reported.end());
	// Copied after the snapshots, so it holds at least as many entries as any pathsBefore among
	// them.
	const auto paths = reports.paths();
	// Stops the test on 0, where subtracting 1 from the unsigned count would wrap round to a huge
	// index.
	ASSERT_GE(onTunnel->pathsBefore, 1u) << reports.describe();
	EXPECT_EQ(paths[onTunnel->pathsBefore - 1].kind, NetworkInterfaceKind::vpn) << reports.describe();
	EXPECT_TRUE(paths[onTunnel->pathsBefore - 1].satisfied) << reports.describe();
}
