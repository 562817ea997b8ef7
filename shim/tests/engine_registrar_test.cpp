// A line kept registered against SIPp registrars that answer oddly: what
// the engine reports (state, status, reason) and what it sends next (the
// Contact's expires, when, and how many REGISTERs).
#include "engine_peers.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define ENGINE_TEST_LEAK_CHECK 1
#endif

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace engine_test;

namespace {

class EngineRegistrar : public EnginePeers {
protected:
	// The REGISTERs the engine sent to the registrar on this port, oldest
	// first.
	std::vector<std::string> registers(uint16_t port)
	{
		const std::string to = "To: <sip:alice@127.0.0.1:" + std::to_string(port) + ">";
		std::vector<std::string> out;
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		for (auto &t : r.traces)
			if (t.direction == 1 && t.method == "REGISTER" && t.message.rfind("REGISTER ", 0) == 0 &&
				t.message.find(to) != std::string::npos)
				out.push_back(t.message);
		return out;
	}

	// The first report of the line other than "registering".
	bool first_final(int32_t acc, Registration &out, int ms = 15000)
	{
		auto &r = Recorder::get();
		return r.wait(
			[&] {
				for (auto &g : r.regs)
					if (g.acc == acc && g.status != 100 && !g.reason.empty() &&
						g.reason != "Unregistering") {
						out = g;
						return true;
					}
				return false;
			},
			ms);
	}

	// SIPp reads a response's status when it loads the scenario: the
	// scenario's copy in the test's directory with FIRST_STATUS replaced.
	std::string with_status(const char *file, const std::string &status)
	{
		std::string text = read_file(scenario(file));
		const auto at = text.find("SIP/2.0 FIRST_STATUS");
		if (at != std::string::npos)
			text.replace(at + 8, 12, status);
		const std::string out = dir.path() + "/" + file;
		std::ofstream(out) << text;
		return out;
	}

	std::string regs_text()
	{
		std::string out;
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		for (auto &g : r.regs)
			out += "acc " + std::to_string(g.acc) + ": " + std::to_string(g.status) + " " + g.reason +
			       " origin " + std::to_string(g.origin) + "\n";
		return out;
	}
};

} // namespace

TEST_F(EngineRegistrar, OddRegistrars)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	struct Case {
		const char *name;
		const char *s1, *h1, *c1, *c1p; // the first answer
		int status;                     // the first final report's status
		const char *reason;             // its reason
		int registers;                  // REGISTERs sent within the window
		int window_ms;                  // from the first final report
		const char *second = "";        // text the second REGISTER must hold
		int before_ms = 0;              // the second REGISTER comes within this, 0 any
		int origin = 2;                 // of a failure: 2 the server's answer, 1 the engine's
	} cases[] = {
		{"423 with Min-Expires 120", "423 Interval Too Brief", "Min-Expires: 120", "X-No-Contact: ", "", 200,
			"OK", 2, 1500, ";expires=120"},
		{"423 without Min-Expires", "423 Interval Too Brief", "X-No: 1", "X-No-Contact: ", "", 423,
			"Interval Too Brief", 1, 3000},
		{"423 with Min-Expires 0", "423 Interval Too Brief", "Min-Expires: 0", "X-No-Contact: ", "", 423,
			"Interval Too Brief", 1, 3000},
		{"200 granting less than asked", "200 OK", "X-No: 1", "Contact: ", ";expires=4", 200, "OK", 2, 4500,
			";expires=60", 4000},
		{"200 granting far more than asked", "200 OK", "X-No: 1", "Contact: ", ";expires=4294967295", 200, "OK",
			1, 3000},
		// No time granted to our binding: a failure, retried after a back-off,
		// never at once.
		{"200 listing our Contact with expires=0", "200 OK", "X-No: 1", "Contact: ", ";expires=0", 500,
			"Protocol error [100]", 1, 3000, "", 0, 1},
		// Without a Contact of ours the Expires header does not apply: the
		// binding asked for stands.
		{"200 with Expires: 0 and no Contact", "200 OK", "Expires: 0", "X-No-Contact: ", "", 200, "OK", 1,
			3000},
		{"200 without a Contact", "200 OK", "X-No: 1", "X-No-Contact: ", "", 200, "OK", 1, 3000},
		{"200 with an unreadable Contact", "200 OK", "X-No: 1", "Contact: \"x <", ";expires=60", 200, "OK", 1,
			3000},
		{"403", "403 Forbidden", "X-No: 1", "X-No-Contact: ", "", 403, "Forbidden", 1, 3000},
		{"404", "404 Not Found", "X-No: 1", "X-No-Contact: ", "", 404, "Not Found", 1, 3000},
		{"500", "500 Server Internal Error", "X-No: 1", "X-No-Contact: ", "", 500, "Server Internal Error", 1,
			3000},
		{"503 with Retry-After", "503 Service Unavailable", "Retry-After: 1", "X-No-Contact: ", "", 503,
			"Service Unavailable", 1, 3000},
		{"503 without Retry-After", "503 Service Unavailable", "X-No: 1", "X-No-Contact: ", "", 503,
			"Service Unavailable", 1, 3000},
	};
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	for (const auto &c : cases) {
		r.clear();
		engine_set_sip_capture_enabled(1);
		const std::string file = with_status("uas_reg_first.xml", c.s1);
		auto peer = sipp(file.c_str(),
			{"-key", "h1", c.h1, "-key", "c1", c.c1, "-key", "c1p", c.c1p, "-key", "e2", "60"});
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		const int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(peer->port()) + ">;regint=60");
		ASSERT_GE(acc, 0) << c.name;
		Registration g;
		ASSERT_TRUE(first_final(acc, g)) << c.name << ": no report\n" << diag();
		const auto reported = std::chrono::steady_clock::now();
		EXPECT_EQ(c.status, g.status) << c.name << "\n" << regs_text();
		EXPECT_EQ(c.reason, g.reason) << c.name << "\n" << regs_text();
		EXPECT_EQ(c.status < 300 ? 0 : c.origin, g.origin) << c.name;
		if (c.before_ms) {
			EXPECT_TRUE(wait_until([&] { return registers(peer->port()).size() >= 2; }, c.before_ms))
				<< c.name << ": no refresh before the binding ran out\n"
				<< diag();
		}
		const auto left = c.window_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
							std::chrono::steady_clock::now() - reported)
							.count();
		if (left > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(left));
		const auto sent = registers(peer->port());
		EXPECT_EQ(static_cast<size_t>(c.registers), sent.size()) << c.name << ": REGISTERs\n" << diag();
		if (*c.second && sent.size() >= 2) {
			EXPECT_NE(std::string::npos, sent[1].find(c.second)) << c.name << ": the second REGISTER\n"
									     << sent[1];
		}
		EXPECT_EQ(0, engine_delete_account(acc)) << c.name;
		peer->stop();
	}
}

// The line is removed and the registrar meets its un-REGISTER oddly; the
// engine stops while that withdrawal is unsettled: the stop still ends
// promptly and frees the SIP stack (checked under LeakSanitizer).
TEST_F(EngineRegistrar, StopWhileTheUnregisterIsRefused)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	struct Case {
		const char *name, *file;
	} cases[] = {
		{"un-REGISTER challenged with a new nonce each time", "uas_reg_unregister_401.xml"},
		{"un-REGISTER never answered", "uas_reg_unregister_silent.xml"},
	};
	for (const auto &c : cases) {
		if (&c != cases) {
			Recorder::get().clear();
			engine_start_config sc = start_config(dir.path());
			sc.sip_port = sip_port;
			ASSERT_EQ(start_engine(sc), 0) << c.name;
		}
		engine_set_sip_capture_enabled(1);
		auto peer = sipp(c.file, {});
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		const std::string line = "<sip:alice@127.0.0.1:" + std::to_string(peer->port()) + ">;regint=60";
		engine_account_config acc{};
		acc.address = line.c_str();
		acc.auth_user = "alice";
		acc.auth_pass = "secret";
		int32_t id = -1;
		ASSERT_EQ(0, engine_register_account(&acc, &id)) << c.name;
		Registration g;
		ASSERT_TRUE(first_final(id, g)) << c.name << ": no report\n" << diag();
		EXPECT_EQ(200, g.status) << c.name << "\n" << regs_text();
		EXPECT_EQ(0, engine_delete_account(id)) << c.name;
		EXPECT_TRUE(wait_until([&] { return registers(peer->port()).size() >= 2; }, 5000))
			<< c.name << ": no un-REGISTER\n"
			<< diag();
		const auto before = std::chrono::steady_clock::now();
		engine_stop();
		const auto took =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
				.count();
		// The stop waits a bounded time for un-REGISTERs, never for a
		// registrar that keeps challenging or stays silent.
		EXPECT_LT(took, 10000) << c.name << ": the stop took " << took << " ms\n" << diag();
		EXPECT_LE(registers(peer->port()).size(), 6u) << c.name << ": REGISTERs\n" << diag();
#ifdef ENGINE_TEST_LEAK_CHECK
		EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
			<< c.name << ": memory left after the stop (report above)";
#endif
		peer->stop();
	}
}
