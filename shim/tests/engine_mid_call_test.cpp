// Calls the engine placed, against SIPp callees whose signalling is odd
// while the call is set up or once it is established.
#include "engine_peers.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define ENGINE_TEST_LEAK_CHECK 1
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

using namespace engine_test;

namespace {

// A loopback UDP port of the test that counts the RTP sent to it.
class RtpSink {
public:
	RtpSink()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sa;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
			getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
			port_ = ntohs(sa.sin_port);
	}
	~RtpSink()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	RtpSink(const RtpSink &) = delete;
	RtpSink &operator=(const RtpSink &) = delete;
	uint16_t port() const { return port_; }
	std::string port_text() const { return std::to_string(port_); }
	// The RTP packets that came since the last call.
	int take()
	{
		int rtp = 0;
		uint8_t buf[2048];
		for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;)
			rtp += n >= 12 && (buf[0] >> 6) == 2;
		return rtp;
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

// The peers' fixture, its engine started again with a sine tone as the
// microphone, so that every call sends RTP.
class EngineMidCall : public EnginePeers {
protected:
	void SetUp() override
	{
		EnginePeers::SetUp();
		if (HasFatalFailure())
			return;
		engine_stop();
		engine_set_environment_reader(
			[](const char *name, char *value, size_t size, void *) {
				if (std::string(name) != "ROVUZO_ENGINE_AUDIO_SOURCE")
					return 0;
				snprintf(value, size, "ausine,440");
				return 1;
			},
			nullptr);
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		ASSERT_EQ(start_engine(c), 0);
	}
	int count_state(int32_t call, int32_t state)
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		int n = 0;
		for (auto &s : r.states)
			n += s.call == call && s.state == state;
		return n;
	}
	// The first response the engine sent with this status and text in it.
	std::string sent_response(int status, const std::string &needle, int ms)
	{
		auto &r = Recorder::get();
		std::string out;
		r.wait(
			[&] {
				for (auto &t : r.traces)
					if (t.direction == 1 && t.status == status &&
						t.message.find(needle) != std::string::npos) {
						out = t.message;
						return true;
					}
				return false;
			},
			ms);
		return out;
	}
	// Clears what a sink got so far, waits, then takes what came since.
	static int rtp_after(RtpSink &sink, int ms)
	{
		sink.take();
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		return sink.take();
	}
	// Waits until RTP comes to the sink (what came is taken); false after ms.
	static bool rtp_arrives(RtpSink &sink, int ms = 5000)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (sink.take() == 0) {
			if (std::chrono::steady_clock::now() >= deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}
	// Waits until the sinks have had no RTP for 100 ms: the sender stopped.
	// False after ms.
	static bool rtp_stops(std::initializer_list<RtpSink *> sinks, int ms = 5000)
	{
		using clock = std::chrono::steady_clock;
		const auto deadline = clock::now() + std::chrono::milliseconds(ms);
		auto quiet_since = clock::now();
		while (clock::now() - quiet_since < std::chrono::milliseconds(100)) {
			if (clock::now() >= deadline)
				return false;
			for (RtpSink *sink : sinks)
				if (sink->take() > 0)
					quiet_since = clock::now();
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}
	// Waits until the engine has received `n` final responses to INVITEs;
	// false after ms.
	static bool invite_finals_received(size_t n, int ms)
	{
		auto &r = Recorder::get();
		return r.wait(
			[&] {
				size_t finals = 0;
				for (auto &t : r.traces) {
					const size_t cseq = t.message.find("\nCSeq:");
					finals += t.direction == 0 && t.status >= 200 && cseq != std::string::npos &&
						  t.message.substr(cseq, t.message.find('\n', cseq + 1) - cseq)
								  .find("INVITE") != std::string::npos;
				}
				return finals >= n;
			},
			ms);
	}
	// A copy of the scenario in the test's directory with the status
	// written in for "@CODE@".
	std::string with_status(const char *file, const std::string &code)
	{
		std::string text = read_file(scenario(file));
		for (size_t at; (at = text.find("@CODE@")) != std::string::npos;)
			text.replace(at, 6, code);
		const std::string path = dir.path() + "/" + code + "_" + file;
		std::ofstream(path) << text;
		return path;
	}
	int32_t account() { return add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0"); }
	// Calls the SIPp callee from `acc`, with "op-" and "uuid-" `tag` as the
	// call's context; -1 when the engine refused the call.
	static int32_t call_peer(int32_t acc, const sipp::Process &peer, const char *tag)
	{
		const std::string target = "sip:bob@127.0.0.1:" + std::to_string(peer.port());
		const std::string op = std::string("op-") + tag, uuid = std::string("uuid-") + tag;
		int32_t call = -1;
		if (engine_make_call_with_context(acc, target.c_str(), op.c_str(), uuid.c_str(), &call) != 0)
			return -1;
		return call;
	}
	// The keys that tell a callee scenario the two sinks' ports, then `extra`.
	static std::vector<std::string> sink_keys(
		const RtpSink &a, const RtpSink &b, const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> keys = {"-key", "sink1", a.port_text(), "-key", "sink2", b.port_text()};
		keys.insert(keys.end(), extra.begin(), extra.end());
		return keys;
	}
};

} // namespace

// The callee changes the established call: a new media port, hold in two
// ways, an offer without a common codec, a request for an offer, an
// UPDATE. The call stays up, comes up once, sends its RTP where the last
// agreed SDP says, and answers as the offer asks.
TEST_F(EngineMidCall, CalleeChangesTheEstablishedCall)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	enum Where { first, second, none };
	const struct {
		const char *name, *file;
		std::vector<std::string> keys; // besides sink1 and sink2
		int status;                    // of the engine's answer
		const char *needle;            // in it
		Where rtp;                     // where the RTP goes after the change
	} cases[] = {
		{"re-INVITE moves the media", "uas_mid_reinvite.xml",
			{"-key", "addr2", "127.0.0.1", "-key", "fmt2", "0", "-key", "dir2", "sendrecv"}, 200,
			"a=sendrecv", second},
		{"re-INVITE holds with sendonly", "uas_mid_reinvite.xml",
			{"-key", "addr2", "127.0.0.1", "-key", "fmt2", "0", "-key", "dir2", "sendonly"}, 200,
			"a=recvonly", none},
		{"re-INVITE holds with c=0.0.0.0", "uas_mid_reinvite.xml",
			{"-key", "addr2", "0.0.0.0", "-key", "fmt2", "0", "-key", "dir2", "sendrecv"}, 200, "m=audio",
			none},
		{"re-INVITE without a common codec", "uas_mid_reinvite_refused.xml", {}, 488, "CSeq: 2 INVITE", first},
		{"re-INVITE without SDP", "uas_mid_reinvite_offerless.xml", {}, 200, "m=audio", second},
		{"UPDATE moves the media", "uas_mid_update.xml",
			{"-key", "addr2", "127.0.0.1", "-key", "fmt2", "0", "-key", "dir2", "sendrecv"}, 200,
			"CSeq: 2 UPDATE", second},
		{"BYE for an unknown dialog", "uas_mid_stray_bye.xml", {}, 481, "CSeq: 2 BYE", first},
	};
	const int32_t acc = account();
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		RtpSink sink1, sink2;
		ASSERT_NE(0, sink1.port()) << c.name;
		ASSERT_NE(0, sink2.port()) << c.name;
		auto peer = sipp(c.file, sink_keys(sink1, sink2, c.keys));
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "m");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
		EXPECT_GT(rtp_after(sink1, 500), 0) << c.name << ": no RTP before the change\n" << diag();

		const std::string answer = sent_response(c.status, c.needle, 10000);
		EXPECT_FALSE(answer.empty()) << c.name << ": no " << c.status << " with '" << c.needle << "'\n"
					     << diag();
		// The media has followed the answer once RTP comes where it says.
		switch (c.rtp) {
		case first:
			EXPECT_TRUE(rtp_arrives(sink1)) << c.name << ": the RTP stopped\n" << diag();
			break;
		case second:
			EXPECT_TRUE(rtp_arrives(sink2)) << c.name << ": no RTP at the new port\n" << diag();
			break;
		case none:
			EXPECT_TRUE(rtp_stops({&sink1, &sink2})) << c.name << ": RTP goes on while held\n" << diag();
			break;
		}
		const int at1 = rtp_after(sink1, 600);
		const int at2 = sink2.take();
		switch (c.rtp) {
		case first:
			EXPECT_GT(at1, 0) << c.name << ": the RTP stopped";
			EXPECT_EQ(0, at2) << c.name << ": RTP went to the refused offer's port";
			break;
		case second:
			EXPECT_EQ(0, at1) << c.name << ": RTP still goes to the old port";
			EXPECT_GT(at2, 0) << c.name << ": no RTP at the new port\n" << diag();
			break;
		case none:
			EXPECT_EQ(0, at1 + at2) << c.name << ": RTP sent while held (" << at1 << ", " << at2 << ")";
			break;
		}
		EXPECT_EQ(1, count_state(call, 5)) << c.name << ": connected reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 6)) << c.name << ": ended early\n" << diag();
		EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
		EXPECT_EQ(1, count_state(call, 6)) << c.name << ": end reports";
	}
}

// The callee's media changes between its 183 and its 200: the call
// follows the 200's answer.
TEST_F(EngineMidCall, AnswerOfThe200ReplacesTheEarlyOne)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *fmt2, *codec;
	} cases[] = {
		{"other port", "0", "PCMU"},
		{"other port and codec", "8", "PCMA"},
	};
	const int32_t acc = account();
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		RtpSink sink1, sink2;
		auto peer = sipp("uas_mid_early_media.xml", sink_keys(sink1, sink2, {"-key", "fmt2", c.fmt2}));
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "e");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
		ASSERT_TRUE(rtp_arrives(sink2)) << c.name << ": no RTP at the 200's port\n" << diag();
		const int at1 = rtp_after(sink1, 600);
		const int at2 = sink2.take();
		EXPECT_EQ(0, at1) << c.name << ": RTP still goes to the 183's port";
		EXPECT_GT(at2, 0) << c.name << ": no RTP at the 200's port\n" << diag();
		engine_call_stats st{};
		EXPECT_EQ(0, engine_get_call_stats(call, &st)) << c.name;
		EXPECT_EQ("127.0.0.1:" + sink2.port_text(), std::string(st.remote_media_addr)) << c.name;
		EXPECT_EQ(0, std::string(st.codec).rfind(c.codec, 0)) << c.name << ": codec " << st.codec;
		EXPECT_EQ(1, count_state(call, 5)) << c.name << ": connected reports";
		EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
	}
}

// A hang-up while ringing crosses the callee's 200: the engine
// acknowledges that 200 and ends its dialog with a BYE (the scenario
// checks both), and the application hears of one end only.
TEST_F(EngineMidCall, AnswerAfterTheCancelIsEndedWithABye)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const int32_t acc = account();
	auto peer = sipp("uas_mid_answer_after_cancel.xml", {});
	ASSERT_TRUE(peer->up()) << peer->error();
	int32_t call = call_peer(acc, *peer, "c");
	ASSERT_GE(call, 0) << diag();
	ASSERT_TRUE(wait_state(call, 3)) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(20000), 0) << diag();
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(1, count_state(call, 6)) << "end reports\n" << diag();
	EXPECT_EQ(0, count_state(call, 5)) << "reported connected after the hang-up\n" << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), RV_ENOENT);
}

// The callee is gone once the call is up (the test stops it): the hang-up's BYE goes
// unanswered, and the engine stops while it is still being sent.
TEST_F(EngineMidCall, HangupTowardsAVanishedCalleeThenStop)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const int32_t acc = account();
	RtpSink sink;
	auto peer = sipp("uas_mid_vanish.xml", {"-key", "sink1", sink.port_text()});
	ASSERT_TRUE(peer->up()) << peer->error();
	int32_t call = call_peer(acc, *peer, "v");
	ASSERT_GE(call, 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();
	peer->stop();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	// Its first retransmissions have failed before the stop.
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	EXPECT_EQ(1, count_state(call, 6)) << "end reports\n" << diag();
}

// The engine stops right after a hang-up while the ended call still has
// work pending: a BYE towards a callee that is gone, or the 200 of the
// callee's re-INVITE that is never acknowledged. The stop frees the whole
// SIP stack (checked under LeakSanitizer): the application restarts the
// engine whenever settings that restart the stack are saved.
namespace {

struct PendingAtStop {
	const char *name, *file;
	bool reinvite; // the engine answers a re-INVITE before the hang-up
	int wait_ms;   // from the hang-up to the stop
};

void PrintTo(const PendingAtStop &p, std::ostream *os)
{
	*os << p.name;
}

class EngineStopWithPendingWork : public EngineMidCall, public ::testing::WithParamInterface<PendingAtStop> {};

} // namespace

TEST_P(EngineStopWithPendingWork, StopFreesTheStack)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const PendingAtStop &c = GetParam();
	const int32_t acc = account();
	engine_set_sip_capture_enabled(1);
	RtpSink sink1, sink2;
	auto peer = sipp(c.file, sink_keys(sink1, sink2));
	ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
	int32_t call = call_peer(acc, *peer, "s");
	ASSERT_GE(call, 0) << c.name << diag();
	ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
	if (c.reinvite) {
		EXPECT_FALSE(sent_response(200, "CSeq: 2 INVITE", 10000).empty())
			<< c.name << ": no 200 to the re-INVITE\n"
			<< diag();
		EXPECT_EQ(peer->wait_exit(10000), 0) << c.name << diag();
	}
	peer->stop();
	EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
	ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
	std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
	engine_stop();
#ifdef ENGINE_TEST_LEAK_CHECK
	EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << c.name << ": memory left after the stop (report above)";
#endif
}

const PendingAtStop kPendingAtStop[] = {
	{"ByeUnansweredStopAtOnce", "uas_mid_vanish.xml", false, 0},
	{"ByeUnansweredStopAfterItsRetransmissions", "uas_mid_vanish.xml", false, 1500},
	{"ReinviteAnswerUnacknowledged", "uas_mid_reinvite_no_ack.xml", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Pending, EngineStopWithPendingWork, ::testing::ValuesIn(kPendingAtStop),
	[](const ::testing::TestParamInfo<PendingAtStop> &info) { return std::string(info.param.name); });

namespace {

// The requests of this method the engine sent.
int sent_requests(const char *method)
{
	auto &r = Recorder::get();
	std::lock_guard<std::mutex> l(r.mu);
	int n = 0;
	for (auto &t : r.traces)
		n += t.direction == 1 && t.status == 0 && t.method == method;
	return n;
}

} // namespace

// The callee ends the attempt with a redirect or a challenge the engine
// cannot meet: the call ends once, with that status, never connected.
TEST_F(EngineMidCall, CalleeEndsTheAttempt)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *code, *reason, *hdr;
		int status; // reported with the end (0: ended by the error)
	} cases[] = {
		{"302 with a Contact", "302", "Moved Temporarily", "Contact: <sip:carol@127.0.0.1:9>", 302},
		{"302 without a Contact", "302", "Moved Temporarily", "X-Nothing: 1", 0},
		{"302 with a garbage Contact", "302", "Moved Temporarily", "Contact: <<@@>>;;", 0},
		{"302 with a tel: Contact", "302", "Moved Temporarily", "Contact: <tel:+15551234>", 302},
		{"401 without a challenge", "401", "Unauthorized", "X-Nothing: 1", 401},
		{"407 without a challenge", "407", "Proxy Authentication Required", "X-Nothing: 1", 407},
		{"407 with a Basic challenge", "407", "Proxy Authentication Required",
			"Proxy-Authenticate: Basic realm=\"x\"", 0},
	};
	const int32_t acc =
		add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;auth_pass=secret;regint=0");
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		const std::string file = with_status("uas_mid2_final.xml", c.code);
		auto peer = sipp(file.c_str(), {"-key", "reason", c.reason, "-key", "hdr", c.hdr});
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "f");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_EQ(1, count_state(call, 6)) << c.name << ": end reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 5)) << c.name << ": reported connected\n" << diag();
		EXPECT_EQ(1, sent_requests("INVITE")) << c.name << diag();
		{
			std::lock_guard<std::mutex> l(r.mu);
			for (auto &s : r.states) {
				if (s.call == call && s.state == 6) {
					EXPECT_EQ(c.status, s.status) << c.name << ": " << s.text;
					EXPECT_FALSE(s.text.empty()) << c.name;
				}
			}
		}
		EXPECT_EQ(engine_hangup_call(call, 0), RV_ENOENT) << c.name;
	}
}

// Every answer to our credentials is a new challenge: the engine retries a
// stale nonce a bounded number of times and a refused one not at all, each
// time with the latest nonce, then ends the call with the 401.
TEST_F(EngineMidCall, ChallengedAgainAndAgain)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *stale;
		size_t min_invites, max_invites;
	} cases[] = {
		{"new nonce, stale=false", "stale=false", 2, 2},
		{"new nonce, stale=true", "stale=true", 3, 17},
	};
	const int32_t acc =
		add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;auth_pass=secret;regint=0");
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		auto peer = sipp("uas_mid2_challenge.xml", {"-key", "stale", c.stale});
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "a");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 6, 15000)) << c.name << diag();
		// SIPp counts its wait for a further INVITE as a failed call.
		(void)peer->wait_exit(20000);
		std::vector<std::string> invites, nonces;
		{
			std::lock_guard<std::mutex> l(r.mu);
			for (auto &t : r.traces) {
				if (t.direction == 1 && t.method == "INVITE" && t.status == 0)
					invites.push_back(t.message);
				const size_t at = t.message.find("nonce=\"");
				if (t.direction == 0 && t.status == 401 && at != std::string::npos)
					nonces.push_back(t.message.substr(at, t.message.find('"', at + 7) + 1 - at));
			}
		}
		EXPECT_LE(c.min_invites, invites.size()) << c.name << diag();
		EXPECT_GE(c.max_invites, invites.size()) << c.name << diag();
		for (size_t i = 1; i < invites.size() && i <= nonces.size(); ++i)
			EXPECT_NE(std::string::npos, invites[i].find(nonces[i - 1]))
				<< c.name << ": INVITE " << i << " without " << nonces[i - 1] << "\n"
				<< invites[i];
		EXPECT_EQ(1, count_state(call, 6)) << c.name << ": end reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 5)) << c.name << ": reported connected\n" << diag();
	}
}

// Fork A rings, fork B sends early media, fork C answers without a
// provisional first: one call, on fork C's dialog and media.
TEST_F(EngineMidCall, SilentForkAnswers)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const int32_t acc = account();
	RtpSink sink1, sink2;
	auto peer = sipp("uas_mid2_forks.xml", sink_keys(sink1, sink2));
	ASSERT_TRUE(peer->up()) << peer->error();
	int32_t call = call_peer(acc, *peer, "k");
	ASSERT_GE(call, 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();
	ASSERT_TRUE(rtp_arrives(sink2)) << "no RTP at fork C\n" << diag();
	const int at1 = rtp_after(sink1, 600);
	const int at2 = sink2.take();
	EXPECT_EQ(0, at1) << "RTP still goes to fork B";
	EXPECT_GT(at2, 0) << "no RTP at fork C\n" << diag();
	engine_call_stats st{};
	EXPECT_EQ(0, engine_get_call_stats(call, &st));
	EXPECT_EQ("127.0.0.1:" + sink2.port_text(), std::string(st.remote_media_addr));
	EXPECT_EQ(0, std::string(st.codec).rfind("PCMA", 0)) << "codec " << st.codec;
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(20000), 0) << diag();
	EXPECT_EQ(1, count_state(call, 5)) << "connected reports\n" << diag();
	EXPECT_EQ(1, count_state(call, 6)) << "end reports\n" << diag();
}

// The callee refuses our hold re-INVITE: 491 is retried until taken; a
// 500 leaves the call up; 408 and 481 end it.
TEST_F(EngineMidCall, CalleeRefusesOurHold)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *file, *code;
		std::vector<std::string> keys;
		int reinvites; // the engine sends
		bool ends;     // the refusal ends the call
	} cases[] = {
		{"491 twice, then taken", "uas_mid2_hold_491.xml", "", {}, 3, false},
		{"500 without Retry-After", "uas_mid2_hold_refused.xml", "500",
			{"-key", "reason", "Server Internal Error", "-key", "hdr", "X-Nothing: 1"}, 1, false},
		{"488", "uas_mid2_hold_refused.xml", "488",
			{"-key", "reason", "Not Acceptable Here", "-key", "hdr", "X-Nothing: 1"}, 1, false},
		{"408", "uas_mid2_hold_refused.xml", "408",
			{"-key", "reason", "Request Timeout", "-key", "hdr", "X-Nothing: 1"}, 1, true},
		{"481", "uas_mid2_hold_refused.xml", "481",
			{"-key", "reason", "Call Does Not Exist", "-key", "hdr", "X-Nothing: 1"}, 1, true},
	};
	const int32_t acc = account();
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		RtpSink sink1;
		std::vector<std::string> keys = {"-key", "sink1", sink1.port_text()};
		keys.insert(keys.end(), c.keys.begin(), c.keys.end());
		const std::string file = *c.code ? with_status(c.file, c.code) : c.file;
		auto peer = sipp(file.c_str(), keys);
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "h");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
		EXPECT_GT(rtp_after(sink1, 500), 0) << c.name << ": no RTP before the hold\n" << diag();
		EXPECT_EQ(engine_hold_call(call, 1), 0) << c.name << diag();
		if (c.ends) {
			ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		} else {
			// The last exchange has completed with its final response; with
			// two 491 that is after both retry timers. Then the RTP stops.
			ASSERT_TRUE(invite_finals_received(1 + c.reinvites, 20000)) << c.name << diag();
			EXPECT_TRUE(rtp_stops({&sink1})) << c.name << ": RTP goes on while held\n" << diag();
			EXPECT_EQ(0, rtp_after(sink1, 600)) << c.name << ": RTP sent while held";
			EXPECT_EQ(0, count_state(call, 6)) << c.name << ": ended\n" << diag();
			EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
			ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		}
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
		EXPECT_EQ(1 + c.reinvites, sent_requests("INVITE")) << c.name << diag();
		EXPECT_EQ(1, count_state(call, 5)) << c.name << ": connected reports\n" << diag();
		EXPECT_EQ(1, count_state(call, 6)) << c.name << ": end reports\n" << diag();
	}
}
// The 200 cannot make a dialog: its Contact is missing, not an address or
// not a SIP URI (its answer SDP is fine), or its SDP answers our one audio
// line with two media lines. The engine still acknowledges it and ends it
// with a BYE (the scenarios check both), and tells the application once.
TEST_F(EngineMidCall, AnswerThatMakesNoCall)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *file;
		std::vector<std::string> keys;
	} cases[] = {
		{"Contact a tel: URI", "uas_mid2_contact.xml", {"-key", "contact", "Contact: <tel:+15551234>"}},
		{"Contact garbage", "uas_mid2_contact.xml", {"-key", "contact", "Contact: <<@@>>;;"}},
		{"Contact missing", "uas_mid2_contact.xml", {"-key", "contact", "X-Nothing: 1"}},
		{"Contact *", "uas_mid2_contact.xml", {"-key", "contact", "Contact: *"}},
		{"two audio lines", "uas_mid2_mlines.xml",
			{"-key", "kind1", "audio", "-key", "fmt1", "8", "-key", "map1", "PCMA/8000"}},
		{"a video line first", "uas_mid2_mlines.xml",
			{"-key", "kind1", "video", "-key", "fmt1", "96", "-key", "map1", "H264/90000"}},
	};
	const int32_t acc = account();
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		RtpSink sink1, sink2;
		auto peer = sipp(c.file, sink_keys(sink1, sink2, c.keys));
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = call_peer(acc, *peer, "n");
		ASSERT_GE(call, 0) << c.name << diag();
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_EQ(1, count_state(call, 6)) << c.name << ": end reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 5)) << c.name << ": reported connected\n" << diag();
		EXPECT_EQ(0, sink1.take() + sink2.take()) << c.name << ": RTP sent";
		EXPECT_EQ(engine_hangup_call(call, 0), RV_ENOENT) << c.name;
	}
}
