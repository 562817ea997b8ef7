// The fixture of the engine tests against outside peers: an engine on a port
// of its own on a test host of the test's own, SIPp scenarios started on
// demand, and a diagnosis to print.
#pragma once

#include "engine_harness.h"
#include "tables.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace engine_test {

class EnginePeers : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		test_host = std::make_unique<TestHost>();
		ASSERT_FALSE(test_host->failed()) << "test host: " << test_host->error();
		sip_port = free_sip_port();
		host = test_host->host();
		engine_start_config c = start_config(dir.path());
		c.sip_port = sip_port;
		ASSERT_EQ(start_engine(c), 0);
	}
	void TearDown() override
	{
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
		test_host.reset();
	}

	int32_t add_account(const std::string &line)
	{
		engine_account_config acc{};
		acc.address = line.c_str();
		int32_t id = -1;
		EXPECT_EQ(engine_register_account(&acc, &id), 0) << line << Recorder::get().all_logs();
		return id;
	}

	// SIPp on a SIP and a media port of its own (port()); a file that is not
	// an absolute path is one of the test's scenarios.
	std::unique_ptr<sipp::Process> sipp(const char *file, const std::vector<std::string> &extra)
	{
		std::vector<std::string> args = {"/usr/bin/sipp", "-sf", file[0] == '/' ? file : scenario(file), "-i",
			"127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err",
			"-error_file", dir.path() + "/sipp_err.log"};
		args.insert(args.end(), extra.begin(), extra.end());
		return std::make_unique<sipp::Process>(args, dir.path() + "/sipp.log", true);
	}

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

	TempDir dir;
	// Where the engine and its peers run (none without root: loopback only).
	std::unique_ptr<TestHost> test_host;
	uint16_t sip_port = 0;
	std::string host; // the engine's interface address on the test host
};

} // namespace engine_test
