// Session timer: interval parsing, and calls against SIPp peers that grant
// a tiny interval, re-INVITE as refresher, refuse a refresh with 422, or ask
// for less than the protocol's floor; with the timer off no header is sent.
#include "engine_harness.h"
#include "session_timer.h"
#include "test_host.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace engine_test;
using rovuzo::shim::session_timer_seconds;

namespace {

TEST(SessionTimerSeconds, FirstRunOfDigitsCappedAtADay)
{
	const struct {
		const char *value;
		uint32_t want;
	} cases[] = {
		{"1800;refresher=uac", 1800},
		{" 90", 90},
		{"2", 2},
		{"", 0},
		{";refresher=uas", 0},
		{"86400", 86400},
		{"86401", 86400},
		{"99999999999999999999", 86400},
		{"x12y34", 12},
	};
	for (const auto &c : cases)
		EXPECT_EQ(session_timer_seconds(c.value, strlen(c.value)), c.want) << c.value;
}

class EngineSessionTimer : public ::testing::Test {
protected:
	// expires: the value of ROVUZO_ENGINE_SESSION_EXPIRES, null unset.
	void start(const char *expires)
	{
		Recorder::get().clear();
		static const char *value;
		value = expires;
		engine_set_environment_reader(
			[](const char *name, char *out, size_t size, void *) {
				if (!value || strcmp(name, "ROVUZO_ENGINE_SESSION_EXPIRES") != 0)
					return 0;
				snprintf(out, size, "%s", value);
				return 1;
			},
			nullptr);
		test_host = std::make_unique<TestHost>();
		ASSERT_FALSE(test_host->failed()) << "test host: " << test_host->error();
		sip_port = free_sip_port();
		host = test_host->host();
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		ASSERT_EQ(start_engine(c), 0);
		engine_set_sip_capture_enabled(1);
		std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		engine_account_config acc{};
		acc.address = line.c_str();
		ASSERT_EQ(engine_register_account(&acc, &acc_id), 0);
	}
	void TearDown() override
	{
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}

	// SIPp on a SIP and a media port of its own (port()).
	std::unique_ptr<sipp::Process> sipp(const char *file, const std::vector<std::string> &extra)
	{
		std::vector<std::string> args = {"/usr/bin/sipp", "-sf", scenario(file), "-i", "127.0.0.1", "-m", "1",
			"-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
			dir.path() + "/sipp_err.log"};
		args.insert(args.end(), extra.begin(), extra.end());
		return std::make_unique<sipp::Process>(args, dir.path() + "/sipp.log", true);
	}

	// Messages the engine sent: requests of the method, or responses with
	// the status.
	std::vector<std::string> sent(const std::string &method, int status = 0)
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		std::vector<std::string> out;
		for (auto &t : Recorder::get().traces)
			if (t.direction == 1 && (status ? t.status == status : t.method == method))
				out.push_back(t.message);
		return out;
	}

	bool closed(int32_t call, int ms = 15000)
	{
		auto &r = Recorder::get();
		return r.wait(
			[&] {
				for (auto &s : r.states)
					if (s.call == call && s.state == 6)
						return true;
				return false;
			},
			ms);
	}

	std::string diag()
	{
		std::string traces;
		{
			std::lock_guard<std::mutex> l(Recorder::get().mu);
			for (auto &t : Recorder::get().traces)
				traces += (t.direction ? "TX " : "RX ") + t.message.substr(0, t.message.find('\n')) +
					  "\n";
		}
		return Recorder::get().all_logs() + "\ntraces:\n" + traces + "\nsipp:\n" +
		       read_file(dir.path() + "/sipp.log") + read_file(dir.path() + "/sipp_err.log");
	}

	static bool has(const std::string &msg, const char *line) { return msg.find(line) != std::string::npos; }

	TempDir dir;
	std::unique_ptr<TestHost> test_host; // where the engine and its peers run
	uint16_t sip_port = 0;
	std::string host;
	int32_t acc_id = -1;
};

// Outgoing call: the PBX grants 2 s (taken as 90, refreshed at 45 s, not
// every second), then re-INVITEs as refresher; the takeover 2 s later is
// refused 422 with Min-SE 3600, and the next one offers 3600.
TEST_F(EngineSessionTimer, TinyGrantTakeoverAnd422OnAnOutgoingCall)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start(nullptr);
	auto peer = sipp("uas_session_timer.xml", {});
	ASSERT_TRUE(peer->up()) << peer->error();
	const uint16_t port = peer->port();
	std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(acc_id, target.c_str(), nullptr, nullptr, &call), 0);
	ASSERT_TRUE(closed(call)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();

	auto &r = Recorder::get();
	std::string id = "call=" + std::to_string(call) + " ";
	for (std::string line : {"the PBX granted 2 s, below the 90 s minimum; taken as 90 s",
		     "Rovuzo refreshes, interval 90 s", "takeover re-INVITE",
		     "the PBX wants at least 3600 s; asking again", "Rovuzo refreshes, interval 3600 s"})
		EXPECT_TRUE(r.has_log("session timer: " + id + line)) << line << "\n" << diag();
	EXPECT_FALSE(r.has_log(" refresh re-INVITE")) << diag();

	auto invites = sent("INVITE");
	ASSERT_EQ(invites.size(), 3u) << diag();
	EXPECT_TRUE(has(invites[0], "Session-Expires: 1800;refresher=uac\n"));
	EXPECT_TRUE(has(invites[0], "Min-SE: 90\n"));
	EXPECT_TRUE(has(invites[0], "Supported: timer\n"));
	EXPECT_TRUE(has(invites[1], "Session-Expires: 1800;refresher=uac\n")) << invites[1];
	EXPECT_TRUE(has(invites[1], "Min-SE: 90\n"));
	EXPECT_TRUE(has(invites[2], "Session-Expires: 3600;refresher=uac\n")) << invites[2];
	EXPECT_TRUE(has(invites[2], "Min-SE: 3600\n"));
}

// Incoming call asking for 30 s: refused 422 with Min-SE 90; asked again
// with 90 it is answered, and the engine takes the refresher role over.
TEST_F(EngineSessionTimer, IntervalBelowTheFloorIsRefusedWith422)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start(nullptr);
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	auto &r = Recorder::get();
	r.set_in_call_state([](const CallState &cs) {
		if (cs.state == 2)
			(void)engine_answer_call(cs.call, 200); // inline on the SIP thread
	});
	auto peer = sipp("uac_session_expires.xml", {"-s", "alice", host + ":" + std::to_string(sip_port)});
	EXPECT_EQ(peer->wait_exit(20000), 0) << diag();
	auto refused = sent("", 422);
	ASSERT_EQ(refused.size(), 1u) << diag();
	EXPECT_TRUE(has(refused[0], "Min-SE: 90\n")) << refused[0];
	{
		std::lock_guard<std::mutex> l(r.mu);
		EXPECT_EQ(r.incoming.size(), 1u); // the refused INVITE never became a call
	}
	EXPECT_TRUE(r.has_log("takeover re-INVITE")) << diag();
	EXPECT_TRUE(r.has_log("Rovuzo refreshes, interval 1800 s")) << diag();
	auto invites = sent("INVITE");
	ASSERT_EQ(invites.size(), 1u) << diag();
	EXPECT_TRUE(has(invites[0], "Session-Expires: 1800;refresher=uac\n"));
}

TEST_F(EngineSessionTimer, OffSendsNoSessionTimerHeaders)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	start("0");
	EXPECT_TRUE(Recorder::get().has_log("engine cfg session_expires=0"));
	auto peer = sipp("uas_answer.xml", {});
	ASSERT_TRUE(peer->up()) << peer->error();
	const uint16_t port = peer->port();
	std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(acc_id, target.c_str(), nullptr, nullptr, &call), 0);
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] {
		for (auto &s : r.states)
			if (s.call == call && s.state == 5)
				return true;
		return false;
	})) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(closed(call)) << diag();
	auto invites = sent("INVITE");
	ASSERT_EQ(invites.size(), 1u) << diag();
	EXPECT_FALSE(has(invites[0], "Session-Expires")) << invites[0];
	EXPECT_FALSE(has(invites[0], "Min-SE")) << invites[0];
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

} // namespace
