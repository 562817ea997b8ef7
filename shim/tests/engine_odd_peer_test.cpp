// The engine's calls against SIPp peers that behave oddly in the call's
// signalling: forks, answers without a tag or with a foreign Contact, route
// sets that change, requests out of order.
#include "engine_harness.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace engine_test;

namespace {

// Runs a started engine with one account against a SIPp process that plays a callee with unusual
// answers. SetUp starts the engine and adds the account, and a test then starts a peer, calls it
// and hangs up. The engine's reports gather in the process-wide Recorder, which the helpers search
// by call and state number. In these tests state 5 is a connected call and state 6 an ended one.
class EngineOddPeers : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!sipp_installed())
			GTEST_SKIP() << "peer missing: sipp";
		Recorder::get().clear();
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		sip_port = free_sip_port();
		host = local_ipv4();
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		ASSERT_EQ(start_engine(c), 0);
		started = true;
		const std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		engine_account_config acc{};
		acc.address = line.c_str();
		ASSERT_EQ(engine_register_account(&acc, &account), 0) << Recorder::get().all_logs();
		engine_set_sip_capture_enabled(1);
	}
	void TearDown() override
	{
		if (started)
			engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}

	std::unique_ptr<sipp::Process> sipp(const char *file, const std::vector<std::string> &extra)
	{
		// The peer handles one call and exits. With -timeout_error, running into the 30 s limit is
		// a failure, so exit status 0 means the scenario ran to its end.
		std::vector<std::string> args = {"/usr/bin/sipp", "-sf", scenario(file), "-i", "127.0.0.1", "-m", "1",
			"-timeout", "30s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
			dir.path() + "/sipp_err.log", "-trace_msg", "-message_file", dir.path() + "/sipp_msg.log"};
		args.insert(args.end(), extra.begin(), extra.end());
		return std::make_unique<sipp::Process>(args, dir.path() + "/sipp.log", true);
	}

	// Matches any report recorded since the last clear, not just the newest, so a state the call
	// has already left still counts.
	bool wait_state(int32_t call, int32_t state, int ms = 10000)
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

	// Counts repeated reports too, which wait_state cannot tell from a single one.
	int count_state(int32_t call, int32_t state)
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		int n = 0;
		for (auto &s : r.states)
			n += s.call == call && s.state == state;
		return n;
	}

	// Takes the Recorder's mutex, so a caller must not hold it. The inner block releases it before
	// all_logs() is called.
	std::string diag()
	{
		std::string states;
		{
			std::lock_guard<std::mutex> l(Recorder::get().mu);
			for (auto &s : Recorder::get().states)
				states += std::to_string(s.call) + ":" + std::to_string(s.state) + " " +
					  std::to_string(s.status) + " " + s.text + "\n";
		}
		return Recorder::get().all_logs() + "\nstates:\n" + states + "\nsipp:\n" +
		       read_file(dir.path() + "/sipp.log") + read_file(dir.path() + "/sipp_err.log") +
		       read_file(dir.path() + "/sipp_msg.log");
	}

	TempDir dir;
	// Stays false when SetUp skips or fails before the engine runs, and TearDown then leaves out
	// engine_stop().
	bool started = false;
	uint16_t sip_port = 0;
	int32_t account = -1;
	std::string host;
};

} // namespace

// Outgoing calls whose callee answers in odd ways. Each call must come up
// once, and its hang-up must reach the dialog the 200 made: the scenario
// checks the ACK and the BYE, and fails on a time-out.
TEST_F(EngineOddPeers, OutgoingCallWithOddAnswers)
{
	// Each -key pair fills a keyword of the scenario. ";x=1" puts a parameter where ";tag=t1"
	// would give the tag; the last case keeps one tag but names port 9 as the 180's route.
	const struct {
		const char *name, *file;
		std::vector<std::string> keys;
	} cases[] = {
		{"two forks answer, the second is ended", "uas_fork_two_200.xml", {}},
		{"200 without a To tag", "uas_odd_answer.xml",
			{"-key", "tag180", ";x=1", "-key", "tag200", ";x=1", "-key", "rr180", "X-No: 1"}},
		{"Record-Route of the 180 replaced by the 200's", "uas_odd_answer.xml",
			{"-key", "tag180", ";tag=t1", "-key", "tag200", ";tag=t1", "-key", "rr180",
				"Record-Route: <sip:127.0.0.1:9;lr>"}},
	};
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		// Reports of the previous case would otherwise enter this one's waits and counts.
		r.clear();
		auto peer = sipp(c.file, c.keys);
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = -1;
		const std::string target = "sip:bob@127.0.0.1:" + std::to_string(peer->port());
		ASSERT_EQ(engine_make_call_with_context(account, target.c_str(), "op-o", "uuid-o", &call), 0)
			<< c.name << diag();
		ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
		// Leaves time for a later answer to cause a second connected report or an early end before
		// the counts are taken.
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		EXPECT_EQ(1, count_state(call, 5)) << c.name << ": connected reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 6)) << c.name << ": ended early\n" << diag();
		EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
	}
}
