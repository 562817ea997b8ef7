/*
 * Checks how the engine starts, stops, takes commands and reports errors, with no SIP peer at the
 * other end. A start only launches the SIP thread, so 0 from engine_start() does not mean the
 * stack came up; a later command or engine_wait_started() tells. Commands come from the test's
 * threads or from inside a callback, and what the engine reports back is collected in the one
 * Recorder that all tests share. A running engine refuses a second start, so tests that start it
 * repeatedly stop it in between. The record test at EngineRecords needs no engine at all.
 */
#include "engine_harness.h"
#include "port_holder.h"

#include <base/errnum.h>
#include <shim/engine_start.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace engine_test;

namespace {

// Gives each test an empty recorder and a stopped engine, and cleans up even when an ASSERT leaves
// the test early.
class EngineLifecycle : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		// A reader that returns 0 supplies no value, so variables set on the developer's machine
		// cannot change a result.
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
	}
	void TearDown() override
	{
		// The engine stops before its reader is taken away. The directory member is destroyed
		// later still, after TearDown().
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}
	// A local line that never registers.
	static std::string line(const char *user) { return std::string("<sip:") + user + "@127.0.0.1>;regint=0"; }
	TempDir dir;
};

} // namespace

TEST_F(EngineLifecycle, StartStopAndIds)
{
	EXPECT_EQ(engine_start(nullptr), RV_EINVAL);
	EXPECT_EQ(engine_sessions_terminating(), 0);
	// The same call gives RV_ENOENT on a running engine that lacks the account, so a caller can
	// tell "stopped" from "unknown".
	EXPECT_EQ(engine_delete_account(1), RV_EAGAIN); // stopped: no effect

	engine_start_config c = start_config(dir.path());
	ASSERT_EQ(engine_start(&c), 0);
	EXPECT_EQ(engine_start(&c), RV_EALREADY);

	// Issued right after the start: waits for readiness.
	std::string a = line("alice"), b = line("bob");
	engine_account_config acc{};
	acc.address = a.c_str();
	int32_t id1 = 0, id2 = 0;
	ASSERT_EQ(engine_register_account(&acc, &id1), 0) << Recorder::get().all_logs();
	acc.address = b.c_str();
	ASSERT_EQ(engine_register_account(&acc, &id2), 0);
	EXPECT_EQ(id1, 1);
	EXPECT_EQ(id2, 2);
	// A generation is nonzero and differs between live accounts; 0 stands for an unknown id or a
	// stopped engine.
	uint64_t g1 = engine_account_mapping_generation(id1), g2 = engine_account_mapping_generation(id2);
	EXPECT_NE(g1, 0u);
	EXPECT_NE(g2, 0u);
	EXPECT_NE(g1, g2);
	EXPECT_EQ(engine_account_mapping_generation(99), 0u);
	EXPECT_EQ(engine_set_account_accepting_new_calls(99, 1), RV_ENOENT);
	EXPECT_EQ(engine_sessions_terminating(), 0);
	EXPECT_TRUE(Recorder::get().has_log("engine shim ready"));

	engine_stop();
	EXPECT_EQ(engine_account_mapping_generation(id1), 0u);
	EXPECT_EQ(engine_delete_account(id1), RV_EAGAIN);

	ASSERT_EQ(engine_start(&c), 0);
	int32_t again = 0;
	// The struct holds only a pointer and was last aimed at bob's string, so it is set back to
	// alice's.
	acc.address = a.c_str();
	ASSERT_EQ(engine_register_account(&acc, &again), 0);
	EXPECT_EQ(again, 1);
	// Ids begin at 1 again after a restart but generations go on rising: alice has id 1 in both
	// runs, yet her new generation exceeds even bob's old one. Only the generation tells the two
	// runs apart.
	EXPECT_GT(engine_account_mapping_generation(again), g2);
	EXPECT_EQ(engine_delete_account(again), 0);
	EXPECT_EQ(engine_delete_account(again), RV_ENOENT);
}

TEST_F(EngineLifecycle, BadArgumentsAndUnknownIds)
{
	engine_start_config c = start_config(dir.path());
	ASSERT_EQ(engine_start(&c), 0);
	engine_account_config acc{};
	EXPECT_EQ(engine_register_account(nullptr, nullptr), RV_EINVAL);
	EXPECT_EQ(engine_register_account(&acc, nullptr), RV_EINVAL);
	// The address is still null here, and that is reported ahead of the missing account. With a
	// valid address the next call gets as far as the lookup and yields RV_ENOENT.
	EXPECT_EQ(engine_modify_account(1, &acc), RV_EINVAL);
	acc.address = "<sip:x@127.0.0.1>;regint=0";
	EXPECT_EQ(engine_modify_account(5, &acc), RV_ENOENT);
	EXPECT_EQ(engine_set_account_registration(5, 1), RV_ENOENT);
	EXPECT_EQ(engine_make_call_with_context(1, nullptr, nullptr, nullptr, nullptr), RV_EINVAL);
	EXPECT_EQ(engine_make_call_with_context(9, "sip:b@127.0.0.1", nullptr, nullptr, nullptr), RV_ENOENT);
	// The engine calls run while the array is being initialized, from top to bottom; the loop
	// below only compares results. Call 7 never existed, so the RV_EINVAL rows show that arguments
	// are checked before the call is looked up.
	struct {
		const char *label;
		int got;
		int want;
	} cases[] = {
		{"answer", engine_answer_call(7, 200), RV_ENOENT},
		{"hangup", engine_hangup_call(7, 0), RV_ENOENT},
		{"mark hangup", engine_mark_hangup_pending(7), RV_ENOENT},
		{"hold", engine_hold_call(7, 1), RV_ENOENT},
		{"mute", engine_mute_call(7, 1), RV_ENOENT},
		{"dtmf", engine_send_dtmf(7, "1"), RV_ENOENT},
		{"dtmf none", engine_send_dtmf(7, ""), RV_EINVAL},
		{"transfer", engine_transfer_call(7, "sip:c@h"), RV_ENOENT},
		{"transfer none", engine_transfer_call(7, nullptr), RV_EINVAL},
		{"attended", engine_attended_transfer(7, 8), RV_ENOENT},
		{"conference", engine_set_call_conference(7, 1), RV_ENOENT},
		{"conference mode", engine_set_conference_mode_enabled(1), 0},
	};
	for (const auto &k : cases)
		EXPECT_EQ(k.got, k.want) << k.label;
}

TEST_F(EngineLifecycle, CommandsFromManyThreadsAndFromCallbacks)
{
	engine_start_config c = start_config(dir.path());
	ASSERT_EQ(engine_start(&c), 0);
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	// Four threads register and delete ten accounts each, 40 in all, under distinct addresses such
	// as u2_7.
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 10; ++i) {
				std::string l =
					"<sip:u" + std::to_string(t) + "_" + std::to_string(i) + "@127.0.0.1>;regint=0";
				engine_account_config acc{};
				acc.address = l.c_str();
				int32_t id = -1;
				// The delete runs only if the registration succeeded, so it never gets the
				// placeholder id -1.
				if (engine_register_account(&acc, &id) != 0 || engine_delete_account(id) != 0)
					++failures;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);

	// A command issued inside a callback runs inline on the SIP thread.
	std::atomic<int> inline_result{-1};
	{
		// Set under the recorder's lock because the hook is run by the SIP thread.
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		Recorder::get().in_registration = [&] { inline_result = engine_set_account_registration(12345, 1); };
	}
	std::string l = "<sip:cb@127.0.0.1:9>;regint=60;outbound=\"sip:127.0.0.1:9\"";
	engine_account_config acc{};
	acc.address = "<sip:cb@127.0.0.1:9>";
	int32_t id = 0;
	EXPECT_EQ(0, engine_register_account(&acc, &id));
	// The -1 means the hook has not run yet. A command that waited for the SIP thread from within
	// that thread would block forever, and this wait would time out.
	EXPECT_TRUE(wait_until([&] { return inline_result.load() != -1; }, 5000));
	EXPECT_EQ(inline_result.load(), RV_ENOENT);
}

TEST_F(EngineLifecycle, StopFromACallbackOnlyEndsTheLoop)
{
	engine_start_config c = start_config(dir.path());
	ASSERT_EQ(engine_start(&c), 0);
	std::atomic<bool> stopped{false};
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		Recorder::get().in_registration = [&] {
			// A thread cannot join itself, so this stop can only ask the loop to end.
			engine_stop();
			stopped = true;
		};
	}
	engine_account_config acc{};
	acc.address = "<sip:stopper@127.0.0.1:9>";
	int32_t id = 0;
	ASSERT_EQ(engine_register_account(&acc, &id), 0);
	ASSERT_TRUE(wait_until([&] { return stopped.load(); }, 5000));
	// The thread ends by itself; commands fail and a new start waits for the join.
	EXPECT_TRUE(wait_until(
		[&] {
			return engine_sessions_terminating() == 0 &&
			       engine_set_account_registration(id, 0) == RV_EAGAIN;
		},
		5000));
	// Until someone joins the finished thread the engine still counts as started. The stop from
	// the test's own thread does the join, and only then is a start accepted.
	EXPECT_EQ(engine_start(&c), RV_EALREADY);
	engine_stop();
	EXPECT_EQ(engine_start(&c), 0);
}

TEST_F(EngineLifecycle, StartFailureEndsWaitingCommandsAtOnce)
{
	engine_set_environment_reader(
		[](const char *name, char *value, size_t size, void *) {
			if (strcmp(name, "ROVUZO_ENGINE_AUDIO_SOURCE") != 0)
				return 0;
			// Yields 502 characters, cut to the caller's buffer by snprintf. The server list below
			// is 5400 characters long, 600 times nine.
			snprintf(value, size, "x,%s", std::string(500, 'd').c_str());
			return 1;
		},
		nullptr);
	engine_start_config c = start_config(dir.path());
	std::string servers;
	for (int i = 0; i < 600; ++i)
		servers += "10.1.1.1 ";
	c.dns_servers = servers.c_str();
	c.use_dns_servers = 1;
	// Succeeds although the stack cannot come up: the failure happens afterwards, on the SIP
	// thread.
	ASSERT_EQ(engine_start(&c), 0);
	auto t0 = std::chrono::steady_clock::now();
	// This command may already be waiting for readiness when the start fails. It must be released
	// with an error then, not sit out a timeout, hence the five-second bound.
	EXPECT_EQ(engine_set_account_registration(1, 1), RV_EAGAIN);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
	EXPECT_TRUE(Recorder::get().has_log("engine shim exited with error"));
}

// Network settings as the user enters them: custom name servers as bare
// addresses, with or without a port, now and then a word that is no
// address; an RTP start port with the default range (0) or a narrow one.
// None of them may keep the SIP stack from starting.
TEST_F(EngineLifecycle, NetworkSettingsAsEnteredLetTheStackStart)
{
	// Port 65534 is the highest even one, leaving just 65535 above it for the RTCP port that
	// customarily follows RTP.
	struct Case {
		const char *servers;
		uint32_t rtp_base, rtp_count;
	} cases[] = {
		{"127.0.0.1", 0, 0},
		{"127.0.0.1, 1.1.1.1", 0, 0},
		{"::1 127.0.0.1:5353", 0, 0},
		{"dns.example 127.0.0.1", 0, 0},
		{nullptr, 30000, 0},
		{nullptr, 30000, 1},
		{nullptr, 65534, 1},
	};
	for (const auto &k : cases) {
		engine_start_config c = start_config(dir.path());
		c.dns_servers = k.servers;
		c.use_dns_servers = k.servers ? 1 : 0;
		c.rtp_port_base = k.rtp_base;
		c.rtp_port_count = k.rtp_count;
		EXPECT_EQ(start_engine(c), 0)
			<< (k.servers ? k.servers : "") << " rtp " << k.rtp_base << "+" << k.rtp_count << "\n"
			<< Recorder::get().all_logs();
		engine_stop();
	}
}

TEST(EngineRecords, Normalize)
{
	// A record begins with its own size. With room for only 16 bytes, the call copies that much
	// and leaves byte 16 at its 0xAA fill.
	engine_audio_quality_event big{};
	big.size = sizeof big;
	big.version = 7;
	uint8_t dst[32];
	memset(dst, 0xAA, sizeof dst);
	EXPECT_EQ(engine_normalize_audio_quality_event(dst, 16, &big), 0);
	EXPECT_EQ(memcmp(dst, &big, 16), 0);
	EXPECT_EQ(dst[16], 0xAA);

	// A claimed size of 4 does not even cover the size and version words. The record is refused
	// and the whole destination zeroed, so no stale bytes pass for an event.
	uint32_t small[2] = {4, 1};
	memset(dst, 0xAA, sizeof dst);
	EXPECT_EQ(engine_normalize_diagnostic_event(
			  dst, sizeof dst, reinterpret_cast<const engine_diagnostic_event *>(small)),
		RV_EMSGSIZE);
	for (uint8_t b : dst)
		EXPECT_EQ(b, 0);

	// A shorter record from an older caller: its 12 bytes are copied and the rest is zeroed, so
	// fields it lacks read as 0.
	uint32_t older[3] = {12, 1, 77};
	memset(dst, 0xAA, sizeof dst);
	EXPECT_EQ(engine_normalize_audio_backend_state(
			  dst, sizeof dst, reinterpret_cast<const engine_audio_backend_state *>(older)),
		0);
	EXPECT_EQ(memcmp(dst, older, 12), 0);
	EXPECT_EQ(dst[12], 0);
	EXPECT_EQ(engine_normalize_registration_route_state(dst, 4, nullptr), RV_EINVAL);
	EXPECT_EQ(engine_normalize_registration_route_state(nullptr, 64, nullptr), RV_EINVAL);
	memset(dst, 0xAA, sizeof dst);
	EXPECT_EQ(engine_normalize_registration_route_state(dst, sizeof dst, nullptr), RV_EINVAL);
	// A refused null source still clears the destination.
	EXPECT_EQ(dst[0], 0);
}

// A SIP port held by another socket ends the start-up on the SIP thread:
// engine_wait_started() names the transport and the port. Once the port is
// free the next start comes up.
TEST_F(EngineLifecycle, ASipPortHeldElsewhereFailsTheStartUpAndSaysWhich)
{
	const struct {
		const char *what;
		int type;
		int32_t transport;
	} cases[] = {{"UDP", SOCK_DGRAM, 0}, {"TCP", SOCK_STREAM, 1}};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		const uint16_t port = free_sip_port(); // TLS listens on the next one
		PortHolder holder(k.type, port);
		ASSERT_TRUE(holder.held()) << port;
		engine_start_config c = start_config(dir.path());
		c.sip_port = port;
		// The port is bound later on the SIP thread, so the start itself reports no conflict.
		ASSERT_EQ(engine_start(&c), 0);
		engine_start_failure failure{};
		EXPECT_EQ(engine_wait_started(10000, &failure), RV_EADDRINUSE);
		EXPECT_EQ(failure.error, RV_EADDRINUSE);
		EXPECT_EQ(failure.transport, k.transport);
		EXPECT_EQ(failure.port, port);
		EXPECT_NE(failure.address[0], '\0');
		engine_stop();
		EXPECT_EQ(engine_wait_started(0, &failure), RV_EINVAL) << "no start in progress";

		// The same configuration is started again with only the port freed, which shows that the
		// holder caused the failure.
		holder.release();
		ASSERT_EQ(engine_start(&c), 0);
		EXPECT_EQ(engine_wait_started(10000, &failure), 0);
		engine_stop();
	}
}

// A SIP port held on IPv4 only: the stack starts on the IPv6 addresses, and
// a line whose registrar is an IPv4 address fails with the port's error;
// engine_register_port_failure() names the transport, port and address.
TEST_F(EngineLifecycle, ALineThatCannotRegisterForAPortHeldOnIpv4OnlySaysWhich)
{
	const uint16_t port = free_sip_port();
	PortHolder holder(SOCK_DGRAM, port, PortHolder::Family::ipv4Only);
	ASSERT_TRUE(holder.held()) << port;

	engine_start_failure failure{};
	EXPECT_EQ(engine_register_port_failure(nullptr), RV_EINVAL);
	engine_start_config c = start_config(dir.path());
	c.sip_port = port;
	ASSERT_EQ(engine_start(&c), 0);
	// Without a usable IPv6 address nothing is left to listen on and the start itself fails, so
	// the case cannot be set up.
	if (engine_wait_started(10000, &failure) != 0)
		GTEST_SKIP() << "environment missing: an IPv6 address besides loopback to start on";

	const std::string v4 = "<sip:alice@127.0.0.1:9>;regint=60";
	engine_account_config acc{};
	acc.address = v4.c_str();
	int32_t id = 0;
	EXPECT_EQ(engine_register_account(&acc, &id), RV_EADDRINUSE) << Recorder::get().all_logs();
	ASSERT_EQ(engine_register_port_failure(&failure), 0);
	EXPECT_EQ(failure.error, RV_EADDRINUSE);
	EXPECT_EQ(failure.transport, 0);
	EXPECT_EQ(failure.port, port);
	// An IPv6 address would contain a colon; its absence shows that the IPv4 side is the one
	// named.
	EXPECT_EQ(std::string(failure.address).find(':'), std::string::npos) << failure.address;

	// A failure for another reason names no port.
	const std::string bad = "no address here";
	acc.address = bad.c_str();
	EXPECT_NE(engine_register_account(&acc, &id), 0);
	// The struct still holds the earlier port failure, so only the return code tells that the
	// latest attempt failed for another reason.
	EXPECT_EQ(engine_register_port_failure(&failure), RV_ENOENT);
}
