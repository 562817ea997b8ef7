// The real program in a network namespace the test makes, registered on
// Kamailio in another one, while the test changes its network under it: a
// default route that moves to a second interface, the address it sends from
// replaced by another, new name servers in its resolv.conf, its only link
// going down and up, a tunnel becoming the primary interface, and an address
// gone for good. And the program on a LAN without a router.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "engine_harness.h"
#include "linphone_peer.h"
#include "program_control.h"
#include "program_home.h"
#include "sip_proxy_peer.h"

#include <rovuzo/ui/shell/test_control.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

namespace rovuzo::ui {
namespace {

using engine_test::Process;
using engine_test::TempDir;
using engine_test::wait_until;
using SteadyClock = std::chrono::steady_clock;

bool run(const std::string &cmd)
{
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output(const std::string &cmd)
{
	std::string out;
	if (FILE *p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
		char buf[512];
		while (std::fgets(buf, sizeof buf, p))
			out += buf;
		::pclose(p);
	}
	return out;
}

// A registration of the line (its engine id changes when the line is added again).
constexpr const char *registered = "(a): 200 OK";

// The program's namespace (rvzA 198.51.100.2 towards the peers' 198.51.100.1,
// rvzB 203.0.113.2 towards 203.0.113.1) and the peers' (Kamailio on
// 192.0.2.1:5060, a SIPp callee echoing RTP on 192.0.2.1:5070, port 6000),
// joined by two veth pairs. Counters in the peers' namespace count the RTP
// from and to each of the program's addresses (C: rvzB's second address,
// 203.0.113.10).
class ProgramNetwork : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "environment missing: root for network namespaces";
		if (!e2e::SipProxy::installed() || !engine_test::sipp_installed() || access("/usr/sbin/nft", X_OK) != 0)
			GTEST_SKIP() << "peer missing: kamailio, sipp or nft";
		std::random_device rd;
		const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		nsE = "rvz-prE-" + tag;
		nsP = "rvz-prP-" + tag;
		// Either may exist when the other failed: both are removed.
		made = true;
		ASSERT_TRUE(run("ip netns add " + nsE) && run("ip netns add " + nsP)) << "ip netns add failed";
		// `ip netns exec` shows this file as /etc/resolv.conf.
		etc = "/etc/netns/" + nsE;
		std::filesystem::create_directories(etc);
		setNameServer("192.0.2.53");

		ASSERT_TRUE(e("link set lo up") && p("link set lo up"));
		ASSERT_TRUE(p("addr add 192.0.2.1/32 dev lo"));
		for (const char *side : {"A", "B"}) {
			const std::string s = side;
			ASSERT_TRUE(e("link add rvz" + s + " type veth peer name rvzP" + s + " netns " + nsP));
			ASSERT_TRUE(e("link set rvz" + s + " addrgenmode none"));
		}
		// The program's addresses come without their subnets' routes: a link
		// reaches somewhere only once the test gives it a route (its routers
		// are on the link).
		ASSERT_TRUE(e("addr add 198.51.100.2/24 dev rvzA noprefixroute") &&
			    p("addr add 198.51.100.1/24 dev rvzPA"));
		ASSERT_TRUE(
			e("addr add 203.0.113.2/24 dev rvzB noprefixroute") && p("addr add 203.0.113.1/24 dev rvzPB"));
		for (const char *link : {"rvzA", "rvzB"})
			ASSERT_TRUE(e(std::string("link set ") + link + " up"));
		ASSERT_TRUE(p("link set rvzPA up") && p("link set rvzPB up"));

		const std::string rules = dir.path() + "/rtp.nft";
		std::ofstream(rules) << "table ip rvz {\n"
					"  counter fromA {}\n  counter toA {}\n  counter fromB {}\n  counter toB {}\n"
					"  counter fromC {}\n  counter toC {}\n"
					"  chain in { type filter hook input priority 0;\n"
					"    ip saddr 198.51.100.2 udp dport 6000 counter name fromA\n"
					"    ip saddr 203.0.113.2 udp dport 6000 counter name fromB\n"
					"    ip saddr 203.0.113.10 udp dport 6000 counter name fromC\n  }\n"
					"  chain out { type filter hook output priority 0;\n"
					"    ip daddr 198.51.100.2 udp sport 6000 counter name toA\n"
					"    ip daddr 203.0.113.2 udp sport 6000 counter name toB\n"
					"    ip daddr 203.0.113.10 udp sport 6000 counter name toC\n  }\n"
					"}\n";
		ASSERT_TRUE(run("ip netns exec " + nsP + " nft -f " + rules));

		registrar = std::make_unique<e2e::SipProxy>(
			kamailioDir, 5060, std::string(), e2e::SipProxy::Inside{nsP, "192.0.2.1"});
		ASSERT_TRUE(registrar->ready()) << registrar->log();
		callee = std::make_unique<Process>(
			std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", nsP, "/usr/bin/sipp", "-sf",
				engine_test::scenario("uas_any_moves.xml"), "-i", "192.0.2.1", "-p", "5070", "-m", "1",
				"-timeout", "200s", "-nostdin", "-mp", "6000", "-rtp_echo", "-trace_err", "-error_file",
				dir.path() + "/sipp_err.log"},
			dir.path() + "/sipp.log");
		ASSERT_TRUE(wait_until(
			[&] { return run("ip netns exec " + nsP + " ss -Hlun 'sport = :5070' | grep -q ."); }, 5000));
	}
	void TearDown() override
	{
		callee.reset();
		registrar.reset();
		if (made) {
			run("ip netns del " + nsE);
			run("ip netns del " + nsP);
			std::error_code ec;
			std::filesystem::remove_all(etc, ec);
		}
	}

	bool e(const std::string &args) { return run("ip -n " + nsE + " " + args); }
	bool p(const std::string &args) { return run("ip -n " + nsP + " " + args); }
	// Rewritten in place: the bind mount keeps the file's inode.
	void setNameServer(const std::string &address)
	{
		std::ofstream(etc + "/resolv.conf", std::ios::trunc) << "nameserver " << address << "\n";
	}
	long rtp(const std::string &counter)
	{
		const std::string out = output("ip netns exec " + nsP + " nft list counter ip rvz " + counter);
		const auto at = out.find("packets ");
		return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
	}
	// RTP flows both ways over the program's address on `side` ("A", "B" or "C"):
	// `n` more packets each way within 10 s.
	bool flows(const std::string &side, long n = 25)
	{
		const long from = rtp("from" + side), to = rtp("to" + side);
		return wait_until([&] { return rtp("from" + side) >= from + n && rtp("to" + side) >= to + n; }, 10000);
	}
	std::string counters()
	{
		return "RTP fromA=" + std::to_string(rtp("fromA")) + " toA=" + std::to_string(rtp("toA")) +
		       " fromB=" + std::to_string(rtp("fromB")) + " toB=" + std::to_string(rtp("toB")) +
		       " fromC=" + std::to_string(rtp("fromC")) + " toC=" + std::to_string(rtp("toC"));
	}

	TempDir dir, kamailioDir;
	std::string nsE, nsP, etc;
	bool made = false;
	std::unique_ptr<e2e::SipProxy> registrar;
	std::unique_ptr<Process> callee;
};

// What the program's log says after a mark.
class ProgramLog {
public:
	explicit ProgramLog(const ProgramHome &home) : home_(home) {}
	std::size_t mark() const { return home_.log().size(); }
	bool has(const std::string &text, std::size_t from) const
	{
		return home_.log().find(text, from) != std::string::npos;
	}
	bool waitFor(const std::string &text, std::size_t from, int ms = 15000) const
	{
		return wait_until([&] { return has(text, from); }, ms);
	}
	// The line holding `text` after the mark, or nothing.
	std::string line(const std::string &text, std::size_t from) const
	{
		const std::string log = home_.log();
		const auto at = log.find(text, from);
		if (at == std::string::npos)
			return {};
		const auto begin = log.rfind('\n', at);
		const auto end = log.find('\n', at);
		return log.substr(begin == std::string::npos ? 0 : begin + 1,
			end == std::string::npos ? std::string::npos : end - begin - 1);
	}
	// `first` and then, later, a new registration.
	bool reactsAndRegisters(const std::string &first, std::size_t from) const
	{
		if (!waitFor(first, from))
			return false;
		const auto at = home_.log().find(first, from);
		return waitFor(registered, at);
	}
	std::string text() const { return home_.log(); }

private:
	const ProgramHome &home_;
};

constexpr const char *moreIni = "[calls]\nask_default_url_handler=0\n";

TEST_F(ProgramNetwork, FollowsMovesOutagesAndNewNameServersWithACallUp)
{
	ProgramHome home("192.0.2.1:5060", std::string(), moreIni);
	REQUIRE_PROGRAM_PULSE(home);
	ProgramLog log(home);
	const auto diag = [&] { return log.text() + "\n" + counters() + "\n" + registrar->log(); };

	// Offline at start: the call asked for on the command line waits for
	// the network and is placed once the default route is there.
	QProcess program;
	home.startIn(nsE, program, {QStringLiteral("--call"), QStringLiteral("sip:bob@192.0.2.1:5070")});
	ASSERT_TRUE(program.waitForStarted(5000));
	ASSERT_TRUE(log.waitFor("Pending call waits for network", 0)) << diag();
	EXPECT_TRUE(log.has("Network path update: Offline", 0)) << diag();
	std::size_t at = log.mark();
	ASSERT_TRUE(e("route add default via 198.51.100.1 dev rvzA onlink"));
	ASSERT_TRUE(log.waitFor("Network path update: Online (Ethernet)", at)) << diag();
	ASSERT_TRUE(log.reactsAndRegisters("Network recovery (system:if ?->rvzA router4 ?->198.51.100.1 ipv4 "
					   "?->198.51.100.2) mode=reset-transports",
		at))
		<< diag();
	ASSERT_TRUE(log.waitFor("Placing pending call", at)) << diag();
	ASSERT_TRUE(flows("A")) << diag();

	// The default route moves to rvzB: a transport reset with a re-INVITE,
	// the line registers again and the call's audio follows.
	at = log.mark();
	ASSERT_TRUE(e("route replace default via 203.0.113.1 dev rvzB onlink"));
	ASSERT_TRUE(log.reactsAndRegisters("Network recovery (system:if rvzA->rvzB router4 198.51.100.1->203.0.113.1 "
					   "ipv4 198.51.100.2->203.0.113.2) mode=reset-transports calls=1 reinvite=yes",
		at))
		<< diag();
	EXPECT_TRUE(log.waitFor("network move: call=", at)) << diag();
	EXPECT_TRUE(log.has(" media=203.0.113.2:", at)) << diag();
	EXPECT_TRUE(flows("B")) << diag();

	// A second address in rvzB's subnet, as a DHCP renumbering adds it: the
	// system goes on sending from 203.0.113.2, so the address is no change.
	// New name servers meanwhile: only a reload, no recovery.
	ASSERT_TRUE(run("ip netns exec " + nsE + " sysctl -qw net.ipv4.conf.rvzB.promote_secondaries=1"));
	at = log.mark();
	ASSERT_TRUE(e("addr add 203.0.113.10/24 dev rvzB noprefixroute"));
	setNameServer("192.0.2.54");
	ASSERT_TRUE(log.waitFor("System network changed: dns 192.0.2.53->192.0.2.54", at)) << diag();
	EXPECT_TRUE(log.waitFor("Engine reload nameservers status 0", at)) << diag();
	EXPECT_FALSE(log.has("System network changed: ipv4", at)) << diag();
	EXPECT_FALSE(log.has("Network recovery", at)) << diag();

	// The address the system sends from goes and the other one takes its
	// place; then the same back: each time a transport reset, a new
	// registration, and the call's audio follows.
	struct Move {
		const char *before, *change, *text, *media, *side;
	};
	for (const Move &m : {
		     Move{nullptr, "addr del 203.0.113.2/24 dev rvzB", "ipv4 203.0.113.2->203.0.113.10",
			     " media=203.0.113.10:", "C"},
		     Move{"addr add 203.0.113.2/24 dev rvzB noprefixroute", "addr del 203.0.113.10/24 dev rvzB",
			     "ipv4 203.0.113.10->203.0.113.2", " media=203.0.113.2:", "B"},
	     }) {
		SCOPED_TRACE(m.change);
		at = log.mark();
		if (m.before) {
			ASSERT_TRUE(e(m.before));
		}
		ASSERT_TRUE(e(m.change));
		EXPECT_TRUE(log.reactsAndRegisters(std::string("Network recovery (system:") + m.text +
							   ") mode=reset-transports calls=1 reinvite=yes",
			at))
			<< diag();
		EXPECT_TRUE(log.waitFor(m.media, at)) << diag();
		EXPECT_TRUE(flows(m.side)) << diag();
	}

	// rvzB becomes the only link; it goes down: offline, the call waits
	// and is announced as reconnecting; up again with its default route:
	// back online, a transport reset, registered, the call moved and heard.
	ASSERT_TRUE(e("link del rvzA"));
	at = log.mark();
	auto down = SteadyClock::now();
	ASSERT_TRUE(e("link set rvzB down"));
	ASSERT_TRUE(log.waitFor("Network path update: Offline", at, 5000)) << diag();
	const auto offlineAfter = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - down);
	std::cout << "offline reported " << offlineAfter.count() << " ms after the link went down\n";
	EXPECT_LE(offlineAfter.count(), 1000) << diag();
	ASSERT_TRUE(log.waitFor("Call network announcement: Reconnecting", at, 5000)) << diag();
	at = log.mark();
	ASSERT_TRUE(e("link set rvzB up") && e("route add default via 203.0.113.1 dev rvzB onlink"));
	ASSERT_TRUE(log.waitFor("Network path update: Online", at)) << diag();
	EXPECT_TRUE(log.reactsAndRegisters("mode=reset-transports calls=1 reinvite=yes", at)) << diag();
	EXPECT_TRUE(log.waitFor("Call network announcement: Reconnected", at)) << diag();
	EXPECT_TRUE(flows("B")) << diag();

	// The call's address goes for good: offline, "Reconnecting", and after
	// a minute "Call lost" and the call ended.
	at = log.mark();
	down = SteadyClock::now();
	ASSERT_TRUE(e("addr flush dev rvzB"));
	ASSERT_TRUE(log.waitFor("Network path update: Offline", at, 5000)) << diag();
	ASSERT_TRUE(log.waitFor("Call network announcement: Reconnecting", at, 5000)) << diag();
	ASSERT_TRUE(log.waitFor("Call network announcement: Call lost", at, 75000)) << diag();
	const auto lostAfter = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - down);
	EXPECT_GE(lostAfter.count(), 59) << diag();
	// The announcement is logged just before the call is ended.
	EXPECT_TRUE(log.waitFor(" lost: no network, or the call could not be moved", at, 5000)) << diag();
	EXPECT_FALSE(log.has("Call network announcement: Reconnected", at)) << diag();

	// Back with an address and a route, then new name servers with no call:
	// a transport reset and a new registration.
	at = log.mark();
	ASSERT_TRUE(e("addr add 203.0.113.2/24 dev rvzB noprefixroute") &&
		    e("route add default via 203.0.113.1 dev rvzB onlink"));
	ASSERT_TRUE(log.reactsAndRegisters("Network recovery (system:if ?->rvzB ", at)) << diag();
	at = log.mark();
	setNameServer("192.0.2.55");
	EXPECT_TRUE(log.reactsAndRegisters("Network recovery (system-dns:dns 192.0.2.54->192.0.2.55) "
					   "mode=reset-transports calls=0 reinvite=no",
		at))
		<< diag();

	// A tunnel becomes the primary interface with no call up: the stack is
	// restarted, and the line registers again (over rvzB, on a host route).
	ASSERT_TRUE(p("route add 192.0.2.77/32 via 203.0.113.2 dev rvzPB"));
	ASSERT_TRUE(run("ip netns exec " + nsE + " ip tuntap add dev rvzT mode tun"));
	ASSERT_TRUE(e("addr add 192.0.2.77/32 dev rvzT") && e("link set rvzT up"));
	ASSERT_TRUE(e("route add 192.0.2.1/32 via 203.0.113.1 dev rvzB onlink"));
	at = log.mark();
	ASSERT_TRUE(e("route replace default dev rvzT"));
	EXPECT_TRUE(log.waitFor("Network recovery (system:if rvzB->rvzT router4 203.0.113.1->? ipv4 "
				"203.0.113.2->192.0.2.77) mode=restart-sip-stack calls=0 reinvite=no",
		at))
		<< diag();
	EXPECT_TRUE(log.reactsAndRegisters("Forced SIP stack restart (network-recovery:system:if rvzB->rvzT ", at))
		<< diag();

	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	const bool ended = program.waitForFinished(15000);
	if (!ended)
		program.kill();
	EXPECT_TRUE(ended) << diag();
	EXPECT_EQ(program.exitCode(), 0);
}

// A call asked for while offline waits a minute and then fails with its
// reason in the log and the journal; when the route comes back later, the
// line registers and the failed call stays unplaced. The wait is real: the
// program has no way to shorten it.
TEST_F(ProgramNetwork, ACallAskedForOfflineFailsAtItsDeadline)
{
	ProgramHome home("192.0.2.1:5060", std::string(), moreIni);
	REQUIRE_PROGRAM_PULSE(home);
	ProgramLog log(home);
	const auto diag = [&] { return log.text() + "\n" + registrar->log(); };

	QProcess program;
	home.startIn(nsE, program, {QStringLiteral("--call"), QStringLiteral("sip:bob@192.0.2.1:5070")});
	ASSERT_TRUE(program.waitForStarted(5000));
	ASSERT_TRUE(log.waitFor("Pending call waits for network", 0)) << diag();
	const auto parked = SteadyClock::now();
	EXPECT_TRUE(log.has("Network path update: Offline", 0)) << diag();

	ASSERT_TRUE(log.waitFor("Pending call gave up waiting for network", 0, 75000)) << diag();
	const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - parked);
	EXPECT_GE(waited.count(), 59000) << diag();
	// The failure is logged just after the give-up line.
	EXPECT_TRUE(log.waitFor("Pending call failed before INVITE", 0, 5000)) << diag();
	const std::string failed = log.line("Pending call failed before INVITE", 0);
	EXPECT_NE(failed.find("registration=No network within 60 s"), std::string::npos) << diag();
	const std::string journal = home.path() + "/data/Rovuzo/call_journal.jsonl";
	EXPECT_TRUE(wait_until(
		[&] { return engine_test::read_file(journal).find("No network within 60 s") != std::string::npos; },
		5000))
		<< engine_test::read_file(journal);

	// The route returns: the line (which the stack refused while offline)
	// registers; the failed call is not placed.
	const std::size_t at = log.mark();
	ASSERT_TRUE(e("route add default via 198.51.100.1 dev rvzA onlink"));
	ASSERT_TRUE(log.waitFor(registered, at, 20000)) << diag();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_FALSE(log.has("Placing pending call", 0)) << diag();
	EXPECT_TRUE(callee->running()) << "the callee saw a call";

	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	const bool ended = program.waitForFinished(15000);
	if (!ended)
		program.kill();
	EXPECT_TRUE(ended) << diag();
}

// The time from a default route move to the line's next registration, five
// moves apart by more than the recovery window; printed, not judged.
TEST_F(ProgramNetwork, TimeFromARouteMoveToRegisteredAgain)
{
	ProgramHome home("192.0.2.1:5060", std::string(), moreIni);
	REQUIRE_PROGRAM_PULSE(home);
	ProgramLog log(home);
	ASSERT_TRUE(e("route add default via 198.51.100.1 dev rvzA onlink"));
	QProcess program;
	home.startIn(nsE, program, {});
	ASSERT_TRUE(program.waitForStarted(5000));
	ASSERT_TRUE(log.waitFor("System network snapshot: ", 0)) << log.text();
	ASSERT_TRUE(log.waitFor(registered, 0)) << log.text();

	std::vector<long> ms;
	for (int i = 0; i < 5; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(2500));
		const std::size_t at = log.mark();
		const bool toB = i % 2 == 0;
		const auto began = SteadyClock::now();
		ASSERT_TRUE(e(toB ? "route replace default via 203.0.113.1 dev rvzB onlink"
				  : "route replace default via 198.51.100.1 dev rvzA onlink"));
		ASSERT_TRUE(wait_until([&] { return log.has(registered, at); }, 15000)) << log.text();
		ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began).count());
		EXPECT_TRUE(
			log.has(std::string("Network recovery (system:if ") + (toB ? "rvzA->rvzB" : "rvzB->rvzA"), at))
			<< log.text();
	}
	std::vector<long> sorted = ms;
	std::sort(sorted.begin(), sorted.end());
	std::cout << "route move to registered again (ms):";
	for (long v : ms)
		std::cout << " " << v;
	std::cout << "; median " << sorted[sorted.size() / 2] << "\n";

	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	if (!program.waitForFinished(15000))
		program.kill();
}

// An office voice network without internet: the program's namespace has one
// link, 198.51.100.2/24, and no default route; Kamailio and SIPp sit on the
// same subnet, at 198.51.100.1.
class ProgramOnALan : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "peer missing: network namespaces need root";
		if (!e2e::SipProxy::installed() || !engine_test::sipp_installed())
			GTEST_SKIP() << "peer missing: kamailio or sipp";
		std::random_device rd;
		const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		nsE = "rvz-lanE-" + tag;
		nsP = "rvz-lanP-" + tag;
		if (!run("ip netns add " + nsE) || !run("ip netns add " + nsP))
			GTEST_SKIP() << "peer missing: ip netns add failed";
		made = true;
		ASSERT_TRUE(e("link set lo up") && p("link set lo up"));
		ASSERT_TRUE(e("link add rvzA type veth peer name rvzPA netns " + nsP));
		ASSERT_TRUE(e("addr add 198.51.100.2/24 dev rvzA") && p("addr add 198.51.100.1/24 dev rvzPA"));
		ASSERT_TRUE(e("link set rvzA up") && p("link set rvzPA up"));
		registrar = std::make_unique<e2e::SipProxy>(
			kamailioDir, 5060, std::string(), e2e::SipProxy::Inside{nsP, "198.51.100.1"});
		ASSERT_TRUE(registrar->ready()) << registrar->log();
	}
	void TearDown() override
	{
		registrar.reset();
		if (made) {
			run("ip netns del " + nsE);
			run("ip netns del " + nsP);
		}
	}
	bool e(const std::string &args) { return run("ip -n " + nsE + " " + args); }
	bool p(const std::string &args) { return run("ip -n " + nsP + " " + args); }
	// SIPp in the peers' namespace on 198.51.100.1:`port`.
	std::unique_ptr<Process> sipp(const std::string &name, std::uint16_t port, std::vector<std::string> args)
	{
		std::vector<std::string> all{"/usr/sbin/ip", "netns", "exec", nsP, "/usr/bin/sipp", "-i",
			"198.51.100.1", "-p", std::to_string(port), "-m", "1", "-timeout", "30s", "-nostdin",
			"-trace_err", "-error_file", dir.path() + "/" + name + "_err.log"};
		all.insert(all.end(), args.begin(), args.end());
		return std::make_unique<Process>(all, dir.path() + "/" + name + ".log");
	}
	std::string sippLogs() const
	{
		std::string out;
		for (const char *name : {"callee", "caller"})
			out += std::string(name) + ": " + engine_test::read_file(dir.path() + "/" + name + ".log") +
			       engine_test::read_file(dir.path() + "/" + name + "_err.log") + "\n";
		return out;
	}

	TempDir dir, kamailioDir;
	std::string nsE, nsP;
	bool made = false;
	std::unique_ptr<e2e::SipProxy> registrar;
};

// Online, registered, a call placed from the window reaches SIPp, and a
// call through Kamailio is answered: nothing waits for a default route.
TEST_F(ProgramOnALan, RegistersCallsAndAnswersWithoutADefaultRoute)
{
	ProgramHome home("198.51.100.1:5060", std::string(),
		"[calls]\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=0\n");
	if (!home.pulseUp())
		GTEST_SKIP() << "peer missing: pulseaudio did not start for the program";
	ProgramLog log(home);
	const auto diag = [&] { return log.text() + "\n" + sippLogs() + registrar->log(); };
	const std::string socket = home.path() + "/run/control";
	home.setVariable(QString::fromLatin1(TestControl::environmentVariable), QString::fromStdString(socket));

	auto callee = sipp("callee", 5070, {"-sf", engine_test::scenario("uas_answer_hangup.xml")});
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + nsP + " ss -Hlun 'sport = :5070' | grep -q ."); }, 5000));

	QProcess program;
	home.startIn(nsE, program, {});
	ASSERT_TRUE(program.waitForStarted(5000));
	ProgramControl control;
	ASSERT_TRUE(control.connect(socket)) << diag();
	ASSERT_TRUE(log.waitFor(registered, 0, 20000)) << diag();
	EXPECT_TRUE(log.has("Network path update: Online (Ethernet)", 0)) << diag();
	EXPECT_FALSE(log.has("Network path update: Offline", 0)) << diag();

	// Typed into the dial field, then Return: SIPp answers and hangs up.
	ASSERT_EQ(control.ask("type\tdialField\tsip:bob@198.51.100.1:5070"), "ok");
	ASSERT_EQ(control.ask("key\tdialField\tReturn"), "ok");
	EXPECT_EQ(callee->wait_exit(30000), 0) << diag();
	EXPECT_FALSE(log.has("Pending call blocked", 0)) << diag();

	// A call to the line through Kamailio, answered by the program. The
	// caller's ACK and BYE follow the route set Kamailio recorded (SIPp's
	// built-in caller sends them to Kamailio as new requests).
	auto caller = sipp(
		"caller", 5080, {"-sf", engine_test::scenario("uac_identity.xml"), "-s", "alice", "198.51.100.1:5060"});
	EXPECT_EQ(caller->wait_exit(30000), 0) << diag();
	EXPECT_TRUE(log.has("Engine answer call", 0)) << diag();

	// The program may be gone before it answers the click.
	ASSERT_TRUE(control.sendTogether({"click\tmenuQuit"}));
	const bool ended = program.waitForFinished(15000);
	if (!ended)
		program.kill();
	EXPECT_TRUE(ended) << diag();
}

} // namespace
} // namespace rovuzo::ui

#endif
