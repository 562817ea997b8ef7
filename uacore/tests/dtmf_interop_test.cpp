// Telephone events with linphone's console client as the far end: keys we
// send as RTP events are reported by linphone, keys linphone sends reach
// the call's DTMF handler. linphone runs on a pseudo-terminal (through
// script(1)) so that its console output, where it reports received tones,
// can be read; commands go to it through a FIFO.
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/module.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <base/sip/sip.h>
#include <base/sipsess.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../../base/tests/child_env.h"
#include "../../base/tests/peer_port.h"
#include "../../base/tests/sip_testutil.h"
#include "ua_testutil.h"

using namespace uatest;
using siptest::run_until;

namespace {

bool console_installed()
{
	return access("/usr/bin/linphonec", X_OK) == 0 && access("/usr/bin/script", X_OK) == 0;
}

// linphonec in a private HOME, auto-answering, telephone events over RTP
// only (no SIP INFO), SIP on a UDP port and audio on an RTP port picked for
// it. linphonec does not exit when its SIP bind fails: a start is good only
// when its own process holds the SIP port and no other holds the RTP pair,
// else it is started again on fresh picks.
class ConsolePeer {
public:
	ConsolePeer()
	{
		char tmpl[] = "/tmp/rovuzo-lincon-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		home_ = tmpl;
		std::filesystem::create_directories(home_ + "/.local/share/linphone");
		const std::vector<uint16_t> ports = testport::start_on_free_ports(
			"linphonec", {0, 0}, {1, 2}, {"SIP", "RTP"},
			[&](const std::vector<uint16_t> &p, std::string &why) { return start(p[0], p[1], why); },
			error_);
		ok_ = !ports.empty();
		if (ok_)
			port_ = ports[0];
	}
	~ConsolePeer()
	{
		stop();
		if (!home_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(home_, ec);
		}
	}
	ConsolePeer(const ConsolePeer &) = delete;
	ConsolePeer &operator=(const ConsolePeer &) = delete;

	bool started() const { return ok_; }
	uint16_t port() const { return port_; }
	// Why it did not start.
	const std::string &error() const { return error_; }

private:
	// Starts linphonec on `port` and `rtp_port` and waits until it holds its
	// SIP port; ends it again when that failed.
	testport::Outcome start(uint16_t port, uint16_t rtp_port, std::string &why)
	{
		std::ofstream(home_ + "/rc") << "[sip]\nsip_port=" << port
					     << "\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\nuse_ipv6=0\n"
						"use_info=0\nuse_rfc2833=1\n[rtp]\naudio_rtp_port="
					     << rtp_port << "\n";
		const std::string fifo = home_ + "/in";
		std::remove(fifo.c_str());
		if (mkfifo(fifo.c_str(), 0600) != 0) {
			why = "no command pipe";
			return testport::Outcome::failed;
		}
		// Its home and runtime folder are the peer's own (a sound client
		// without a runtime folder makes one in /tmp and links it from its
		// home), and no PULSE_SERVER of this process reaches it. Built
		// before the fork: the child only calls async-signal-safe functions.
		const std::string run = home_ + "/run";
		mkdir(run.c_str(), 0700);
		const testport::ChildEnvironment env({"HOME=" + home_, "XDG_RUNTIME_DIR=" + run}, {"PULSE_SERVER"});
		const std::string cmd = "linphonec -c " + home_ + "/rc -a";
		const std::string log = home_ + "/out.log";
		pid_ = fork();
		if (pid_ == 0) {
			setpgid(0, 0);
			const int in = open(fifo.c_str(), O_RDONLY);
			const int out = open("/dev/null", O_WRONLY);
			if (in < 0 || out < 0)
				_exit(127);
			dup2(in, 0);
			dup2(out, 1);
			dup2(out, 2);
			execle("/usr/bin/script", "script", "-qfc", cmd.c_str(), log.c_str(),
				static_cast<char *>(nullptr), env.envp());
			_exit(127);
		}
		if (pid_ < 0) {
			why = "fork failed";
			return testport::Outcome::failed;
		}
		cmd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
		// The console prompt shows once linphone is ready for commands; its
		// SIP socket is in place by then.
		if (cmd_ < 0 || !wait_for("linphonec>", std::chrono::seconds(15))) {
			why = "no prompt: " + output();
			stop();
			return testport::Outcome::failed;
		}
		const pid_t lin = linphonec_pid();
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (;;) {
			if (testport::bound_by_another(lin, port) || testport::bound_by_another(lin, rtp_port) ||
				testport::bound_by_another(lin, static_cast<uint16_t>(rtp_port + 1))) {
				stop();
				return testport::Outcome::port_taken;
			}
			if (testport::bound_by(lin, port))
				return testport::Outcome::up;
			if (std::chrono::steady_clock::now() >= until) {
				why = "linphonec holds no socket on SIP port " + std::to_string(port);
				stop();
				return testport::Outcome::failed;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}

	// linphonec itself: a descendant of `script` (which runs it in a
	// session of its own).
	pid_t linphonec_pid() const
	{
		pid_t found = 0;
		if (pid_ <= 0)
			return 0;
		std::error_code ec;
		for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
			const std::string name = it->path().filename().string();
			if (name.find_first_not_of("0123456789") != std::string::npos)
				continue;
			const auto pid = static_cast<pid_t>(std::stol(name));
			std::ifstream f(it->path() / "comm");
			std::string comm;
			std::getline(f, comm);
			if (comm != "linphonec")
				continue;
			for (pid_t up = testport::parent_of(pid); up > 1; up = testport::parent_of(up))
				if (up == pid_)
					found = pid;
		}
		return found;
	}

	void stop()
	{
		const pid_t lin = linphonec_pid();
		if (cmd_ >= 0) {
			(void)send("quit");
			close(cmd_);
			cmd_ = -1;
		}
		if (pid_ > 0) {
			// Waited for without reaping: the group's id stays ours until
			// the group (linphonec too, should it outlive script) is killed.
			siginfo_t info = {};
			for (int i = 0; i < 100; ++i) {
				info.si_pid = 0;
				if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
					info.si_pid == pid_)
					break;
				usleep(20000);
			}
			kill(-pid_, SIGKILL);
			// linphonec, should it outlive script (it is not script's child
			// once script ended, so it is checked by name).
			std::string comm;
			std::getline(std::ifstream("/proc/" + std::to_string(lin) + "/comm"), comm);
			if (lin > 0 && comm == "linphonec")
				kill(lin, SIGKILL);
			(void)waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
		std::remove((home_ + "/out.log").c_str());
	}

public:
	bool send(const std::string &line) const
	{
		const std::string l = line + "\n";
		return cmd_ >= 0 && write(cmd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
	}
	std::string output() const
	{
		std::ifstream f(home_ + "/out.log");
		return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}
	bool wait_for(const std::string &text, std::chrono::milliseconds t) const
	{
		const auto end = std::chrono::steady_clock::now() + t;
		while (std::chrono::steady_clock::now() < end) {
			if (output().find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return false;
	}
	size_t occurrences(const std::string &text) const
	{
		const std::string o = output();
		size_t n = 0;
		for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1))
			++n;
		return n;
	}

private:
	uint16_t port_ = 0;
	std::string home_, error_;
	pid_t pid_ = -1;
	int cmd_ = -1;
	bool ok_ = false;
};

class DtmfInterop : public Group {
protected:
	void TearDown() override
	{
		if (alice_) {
			while (!list_isempty(ua_calls(alice_)))
				ua_hangup(alice_, nullptr, 0, nullptr);
			if (uag_sipsess_sock())
				(void)run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 3000);
		}
		ua_stop_all(true);
		traces_ = nullptr;
		for (const char *m : {"ausine", "g711"})
			module_unload(m);
		Group::TearDown();
	}

	static void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt,
		size_t len, void *)
	{
		if (!traces_)
			return;
		const std::string t(reinterpret_cast<const char *>(pkt), len);
		traces_->push_back((sent ? "> " : "< ") + t.substr(0, t.find('\r')));
	}

	std::string keys_received() const
	{
		std::string s;
		for (const auto &e : events_of(UA_EVENT_CALL_DTMF_START, alice_))
			s += e.text;
		return s;
	}
	std::string dump() const
	{
		std::string s;
		for (const auto &t : trace_lines_)
			s += t + "\n";
		for (const auto &l : lines_)
			s += l;
		return s;
	}

	struct ua *alice_ = nullptr;
	struct sa udp_ = {};
	std::vector<std::string> trace_lines_;
	static inline std::vector<std::string> *traces_ = nullptr;
};

TEST_F(DtmfInterop, KeysBothWaysWithLinphone)
{
	if (!console_installed())
		GTEST_SKIP() << "peer missing: linphonec or script";
	ConsolePeer lin;
	ASSERT_TRUE(lin.started()) << lin.error() << "\n" << lin.output();

	ASSERT_EQ(0, start("call_accept yes\naudio_source ausine,440\n"));
	for (const char *m : {"g711", "ausine"})
		ASSERT_EQ(0, module_load(nullptr, m)) << m;
	traces_ = &trace_lines_;
	sip_set_trace_handler(uag_sip(), trace_h);
	ASSERT_EQ(0, ua_alloc(&alice_, "<sip:alice@127.0.0.1>;regint=0"));
	ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &udp_, SIP_TRANSP_UDP, nullptr));

	const std::string uri = "sip:lin@127.0.0.1:" + std::to_string(lin.port());
	struct call *call = nullptr;
	ASSERT_EQ(0, ua_connect(alice_, &call, nullptr, uri.c_str(), VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(call) == CALL_STATE_ESTABLISHED; }, 20000)) << dump();
	ASSERT_TRUE(lin.wait_for("Media streams established", std::chrono::seconds(10))) << lin.output();

	// Ours to linphone: each key held 100 ms, then released. The same key
	// twice in a row is two tones.
	const std::string sent = "5#55*";
	for (char k : sent) {
		ASSERT_EQ(0, call_send_digit(call, k));
		ASSERT_FALSE(run_until([] { return false; }, 100));
		ASSERT_EQ(0, call_send_digit(call, 4));
		ASSERT_FALSE(run_until([] { return false; }, 150));
	}
	for (char k : std::string("#*")) {
		const std::string line = std::string("Receiving tone ") + k;
		EXPECT_TRUE(lin.wait_for(line, std::chrono::seconds(5))) << k << "\n" << lin.output();
	}
	EXPECT_TRUE(lin.wait_for("Receiving tone 5", std::chrono::seconds(5))) << lin.output();
	EXPECT_EQ(3u, lin.occurrences("Receiving tone 5")) << lin.output();
	for (const auto &t : trace_lines_)
		EXPECT_EQ(std::string::npos, t.find("> INFO ")) << "keys went as RTP events, not SIP INFO: " << t;

	// linphone's to ours.
	for (char k : std::string("7#0"))
		ASSERT_TRUE(lin.send(std::string(1, k)));
	// Each key starts and ends once.
	EXPECT_TRUE(run_until([&] { return count(UA_EVENT_CALL_DTMF_END, alice_) >= 3; }, 10000))
		<< keys_received() << "\n"
		<< lin.output() << dump();
	EXPECT_EQ("7#0", keys_received());
	EXPECT_EQ(3u, count(UA_EVENT_CALL_DTMF_END, alice_));

	ua_hangup(alice_, call, 0, nullptr);
}

} // namespace
