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
// only (no SIP INFO), SIP on UDP port `port`, audio on `rtp_port`.
class ConsolePeer {
public:
	ConsolePeer(uint16_t port, uint16_t rtp_port) : port_(port)
	{
		char tmpl[] = "/tmp/rovuzo-lincon-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		home_ = tmpl;
		std::filesystem::create_directories(home_ + "/.local/share/linphone");
		std::ofstream(home_ + "/rc") << "[sip]\nsip_port=" << port
					     << "\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\nuse_ipv6=0\n"
						"use_info=0\nuse_rfc2833=1\n[rtp]\naudio_rtp_port="
					     << rtp_port << "\n";
		const std::string fifo = home_ + "/in";
		if (mkfifo(fifo.c_str(), 0600) != 0)
			return;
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
			setenv("HOME", home_.c_str(), 1);
			const std::string cmd = "linphonec -c " + home_ + "/rc -a";
			const std::string log = home_ + "/out.log";
			execl("/usr/bin/script", "script", "-qfc", cmd.c_str(), log.c_str(),
				static_cast<char *>(nullptr));
			_exit(127);
		}
		if (pid_ < 0)
			return;
		cmd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
		// The console prompt shows once linphone is ready for commands.
		ok_ = cmd_ >= 0 && wait_for("linphonec>", std::chrono::seconds(15));
	}
	~ConsolePeer()
	{
		if (cmd_ >= 0) {
			(void)send("quit");
			close(cmd_);
		}
		if (pid_ > 0) {
			for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
				usleep(20000);
			if (waitpid(pid_, nullptr, WNOHANG) == 0) {
				kill(-pid_, SIGKILL);
				(void)waitpid(pid_, nullptr, 0);
			}
		}
		if (!home_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(home_, ec);
		}
	}
	ConsolePeer(const ConsolePeer &) = delete;
	ConsolePeer &operator=(const ConsolePeer &) = delete;

	bool started() const { return ok_; }
	uint16_t port() const { return port_; }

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
	uint16_t port_;
	std::string home_;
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
	ConsolePeer lin(sipp::free_udp_port(), sipp::free_udp_port());
	ASSERT_TRUE(lin.started()) << lin.output();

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
