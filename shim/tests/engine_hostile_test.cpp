// The engine under hostile peers, in network namespaces the test makes (the
// engine in one, SIPp and the attackers in the other, joined by a veth
// pair): silent TCP connections by the thousand leave calls in and out
// working.
#include "engine_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

using namespace engine_test;

namespace {

bool run(const std::string &cmd)
{
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Open sockets, closed at the end.
struct Sockets {
	std::vector<int> fds;
	~Sockets()
	{
		for (int fd : fds)
			close(fd);
	}
};

// The engine's namespace has 198.51.100.2; the peers' has .1 (SIPp), .10
// and .101 to .200 (attackers).
class Hostile : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "environment missing: root for network namespaces";
		if (!sipp_installed())
			GTEST_SKIP() << "peer missing: sipp";
		std::random_device rd;
		const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		ns_e = "rvz-hoE-" + tag;
		ns_p = "rvz-hoP-" + tag;
		made = true;
		ASSERT_TRUE(run("ip netns add " + ns_e) && run("ip netns add " + ns_p)) << "ip netns add failed";
		const std::string e = "ip -n " + ns_e + " ", p = "ip -n " + ns_p + " ";
		ASSERT_TRUE(run(e + "link set lo up") && run(p + "link set lo up"));
		ASSERT_TRUE(run(e + "link add rvzE type veth peer name rvzP netns " + ns_p));
		ASSERT_TRUE(run(e + "addr add 198.51.100.2/24 dev rvzE"));
		{
			std::ofstream batch(dir.path() + "/addrs");
			batch << "addr add 198.51.100.1/24 dev rvzP\naddr add 198.51.100.10/24 dev rvzP\n";
			for (int i = 101; i <= 200; ++i)
				batch << "addr add 198.51.100." << i << "/24 dev rvzP\n";
		}
		ASSERT_TRUE(run(p + "-b " + dir.path() + "/addrs"));
		ASSERT_TRUE(run(e + "link set rvzE up") && run(p + "link set rvzP up"));

		Recorder::get().clear();
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		engine_start_config c = start_config(dir.path());
		c.sip_port = 5060;
		// The SIP thread starts in the engine's namespace; this thread
		// comes back.
		ASSERT_TRUE(in_namespace(ns_e, [&] { start_err = engine_start(&c); }));
		ASSERT_EQ(start_err, 0);
		started = true;
		ASSERT_EQ(engine_wait_started(60000, nullptr), 0) << diag();
	}
	void TearDown() override
	{
		if (started)
			engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
		if (made) {
			run("ip netns del " + ns_e);
			run("ip netns del " + ns_p);
		}
	}

	// Runs f with this thread in the namespace, then comes back.
	static bool in_namespace(const std::string &ns, const std::function<void()> &f)
	{
		const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		const int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		bool ok = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
		if (ok) {
			f();
			ok = setns(home, CLONE_NEWNET) == 0;
		}
		if (home >= 0)
			close(home);
		if (there >= 0)
			close(there);
		return ok;
	}

	// per_address connections from each source address to the engine's
	// SIP port, made in the peers' namespace; waits until each is
	// connected (or refused). Returns the sockets.
	void flood(Sockets &out, const std::vector<std::string> &sources, int per_address)
	{
		ASSERT_TRUE(in_namespace(ns_p, [&] {
			for (const auto &src : sources)
				for (int i = 0; i < per_address; ++i) {
					const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
					if (fd < 0)
						return;
					out.fds.push_back(fd);
					sockaddr_in a{};
					a.sin_family = AF_INET;
					inet_pton(AF_INET, src.c_str(), &a.sin_addr);
					(void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
					a.sin_port = htons(5060);
					inet_pton(AF_INET, "198.51.100.2", &a.sin_addr);
					(void)connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
				}
		}));
		ASSERT_EQ(sources.size() * static_cast<size_t>(per_address), out.fds.size()) << strerror(errno);
		// Every connection finished its handshake (or failed).
		std::vector<pollfd> p;
		for (int fd : out.fds)
			p.push_back({fd, POLLOUT, 0});
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		size_t done = 0;
		while (done < p.size() && std::chrono::steady_clock::now() < end) {
			std::vector<pollfd> open_ones;
			for (auto &q : p)
				if (q.fd >= 0)
					open_ones.push_back(q);
			if (poll(open_ones.data(), open_ones.size(), 200) < 0)
				break;
			for (auto &q : open_ones)
				if (q.revents)
					for (auto &r : p)
						if (r.fd == q.fd) {
							r.fd = -1;
							++done;
						}
		}
		ASSERT_EQ(p.size(), done) << "connections still opening";
	}

	// Connections to the SIP port that the engine's side holds open.
	size_t held()
	{
		const std::string cmd =
			"ip netns exec " + ns_e + " ss -Htn state established '( sport = :5060 )' 2>/dev/null";
		FILE *f = popen(cmd.c_str(), "r");
		if (!f)
			return SIZE_MAX;
		size_t n = 0;
		char line[512];
		while (fgets(line, sizeof line, f))
			n += std::string(line).find("198.51.100.1:") == std::string::npos; // not SIPp's
		pclose(f);
		return n;
	}

	std::unique_ptr<Process> sipp_in_peer(const std::vector<std::string> &args, const std::string &name)
	{
		std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns_p, "/usr/bin/sipp"};
		argv.insert(argv.end(), args.begin(), args.end());
		for (const char *a : {"-i", "198.51.100.1", "-m", "1", "-timeout", "30s", "-timeout_error", "-nostdin",
			     "-trace_err"})
			argv.push_back(a);
		argv.insert(argv.end(), {"-error_file", dir.path() + "/" + name + "_err.log"});
		return std::make_unique<Process>(argv, dir.path() + "/" + name + ".log");
	}

	bool wait_state(int32_t call, int32_t state, int ms = 20000)
	{
		auto &r = Recorder::get();
		return r.wait(
			[&] {
				for (auto &s : r.states)
					if (s.call == call && s.state == state)
						return true;
				return false;
			},
			ms);
	}

	std::string diag()
	{
		std::string out = Recorder::get().all_logs();
		for (const char *f : {"caller", "callee"})
			out += std::string("\n") + f + ":\n" + read_file(dir.path() + "/" + f + ".log") +
			       read_file(dir.path() + "/" + f + "_err.log");
		return out;
	}

	// A call from SIPp over TCP, answered at once, and a call to SIPp over
	// UDP, both through to their end.
	void calls_in_and_out_work()
	{
		auto &r = Recorder::get();
		const size_t calls_before = r.incoming.size();
		r.set_in_call_state([](const CallState &s) {
			if (s.state == 2)
				(void)engine_answer_call(s.call, 200);
		});
		auto caller = sipp_in_peer({"-sf", scenario("uac_identity.xml"), "-t", "t1", "-p", "5070", "-s",
						   "alice", "-d", "200", "198.51.100.2:5060"},
			"caller");
		ASSERT_TRUE(r.wait([&] { return r.incoming.size() > calls_before; }, 30000)) << "no incoming call\n"
											     << diag();
		EXPECT_EQ(0, caller->wait_exit(30000)) << diag();
		r.set_in_call_state(nullptr);

		auto callee = sipp_in_peer({"-sf", scenario("uas_answer.xml"), "-p", "5080"}, "callee");
		ASSERT_TRUE(wait_until(
			[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5080"); }, 10000));
		int32_t call = -1;
		ASSERT_EQ(
			engine_make_call_with_context(account, "sip:bob@198.51.100.1:5080", nullptr, nullptr, &call), 0)
			<< diag();
		ASSERT_TRUE(wait_state(call, 5)) << "the outgoing call was not answered\n" << diag();
		EXPECT_EQ(engine_hangup_call(call, 0), 0);
		ASSERT_TRUE(wait_state(call, 6)) << diag();
		EXPECT_EQ(0, callee->wait_exit(20000)) << diag();
	}

	void add_account()
	{
		engine_account_config acc{};
		acc.address = "<sip:alice@198.51.100.2>;regint=0";
		ASSERT_EQ(engine_register_account(&acc, &account), 0) << diag();
	}

	TempDir dir;
	std::string ns_e, ns_p;
	bool made = false, started = false;
	int start_err = -1;
	int32_t account = -1;
};

} // namespace

TEST_F(Hostile, SilentConnectionsFromOneHostLeaveCallsWorking)
{
	add_account();
	Sockets s;
	flood(s, {"198.51.100.10"}, 1100);
	// All but 32 are refused.
	EXPECT_LE(held(), 32u);
	calls_in_and_out_work();
	// Those are closed 10 s after they came, without a message.
	EXPECT_TRUE(wait_until([&] { return held() == 0; }, 30000)) << held() << " still held";
}

TEST_F(Hostile, SilentConnectionsFromManyAddressesLeaveCallsWorking)
{
	add_account();
	std::vector<std::string> sources;
	for (int i = 101; i <= 200; ++i)
		sources.push_back("198.51.100." + std::to_string(i));
	Sockets s;
	flood(s, sources, 30);
	// The loop is sized from the open-file limit: with room for them, more
	// are held at once than a table of 1024 could keep (each goes 10 s
	// after it came, so a slow machine holds fewer of the 3000 at once).
	struct rlimit lim;
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
	if (lim.rlim_cur >= 8192) {
		EXPECT_TRUE(wait_until([&] { return held() > 1100; }, 30000)) << held() << " held";
	}
	calls_in_and_out_work();
	EXPECT_TRUE(wait_until([&] { return held() == 0; }, 40000)) << held() << " still held";
}
