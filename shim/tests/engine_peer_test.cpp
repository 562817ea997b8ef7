// The engine against outside peers: Kamailio as registrar and proxy, SIPp
// scenarios as caller and callee, linphone's client as a callee.
#include "../../uacore/tests/linphone_peer.h"
#include "engine_peers.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>

using namespace engine_test;

TEST_F(EnginePeers, OutgoingCallHoldResumeMuteDtmfHangup)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	auto peer = sipp("uas_hold.xml", {});
	ASSERT_TRUE(peer->up()) << peer->error();
	const uint16_t port = peer->port();
	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	int32_t call = -1;
	std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(engine_make_call_with_context(acc, target.c_str(), "op-1", "uuid-1", &call), 0) << diag();
	EXPECT_EQ(call, 1);
	ASSERT_TRUE(wait_state(call, 5)) << diag();
	EXPECT_TRUE(wait_state(call, 1, 0));

	EXPECT_EQ(engine_mute_call(call, 1), 0);
	EXPECT_EQ(engine_mute_call(call, 0), 0);
	EXPECT_EQ(engine_send_dtmf(call, "12#"), 0);
	EXPECT_TRUE(Recorder::get().has_log("dtmf send call=1 peer=present mode=auto negotiated_telev=yes"));

	// The peer checks the hold intent header of both re-INVITEs.
	EXPECT_EQ(engine_hold_call(call, 1), 0) << diag();
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_TRUE(wait_until([&] { return engine_hold_call(call, 0) == 0; }, 5000)) << diag();
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(engine_mark_hangup_pending(call), 0);
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), RV_ENOENT);
}

TEST_F(EnginePeers, IncomingCallFromAnUntrustedHopShowsTheFromIdentity)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	r.set_in_call_state([](const CallState &cs) {
		if (cs.state == 2) {
			EXPECT_EQ(0, engine_answer_call(cs.call, 200)); // inline on the SIP thread
		}
	});
	auto peer = sipp("uac_identity.xml", {"-s", "alice", "-d", "300", host + ":" + std::to_string(sip_port)});
	ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); })) << diag();
	Incoming in;
	{
		std::lock_guard<std::mutex> l(r.mu);
		in = r.incoming.front();
	}
	EXPECT_EQ(in.acc, acc);
	EXPECT_EQ(in.gen, engine_account_mapping_generation(acc));
	EXPECT_EQ(in.number, "1000"); // the asserted number is not believed
	EXPECT_EQ(in.name, "");
	EXPECT_EQ(in.unverified, 1);
	EXPECT_FALSE(in.sip_call_id.empty());
	ASSERT_TRUE(wait_state(in.call, 6)) << diag();
	EXPECT_TRUE(r.wait([&] {
		for (auto &e : r.ends)
			if (e.call == in.call && e.local == 0 && e.cause == 16 && e.text == "Normal call clearing")
				return true;
		return false;
	})) << diag();
	{
		std::lock_guard<std::mutex> l(r.mu);
		bool invite = false;
		for (auto &t : r.traces)
			invite |= t.direction == 0 && t.method == "INVITE" && t.call_id == in.sip_call_id;
		EXPECT_TRUE(invite);
	}
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

TEST_F(EnginePeers, IncomingCallOnADisabledAccountIsRefusedSilently)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	ASSERT_EQ(engine_set_account_accepting_new_calls(acc, 0), 0);
	auto peer = sipp("uac_identity.xml", {"-s", "alice", "-d", "300", host + ":" + std::to_string(sip_port)});
	// The caller hears the refusal and fails; the application hears nothing.
	EXPECT_NE(peer->wait_exit(15000), 0);
	std::lock_guard<std::mutex> l(Recorder::get().mu);
	EXPECT_TRUE(Recorder::get().incoming.empty());
	EXPECT_TRUE(Recorder::get().states.empty());
}

// An incoming call whose plain-audio offer a line that requires SRTP cannot
// accept is refused with 488, and still reported: announced, then ended with
// the status and the reason, so that the application can show it.
TEST_F(EnginePeers, IncomingCallRefusedForItsOfferIsReported)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	const std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
	engine_account_config config{};
	config.address = line.c_str();
	config.media_encryption = "srtp-mand";
	int32_t acc = -1;
	ASSERT_EQ(engine_register_account(&config, &acc), 0) << diag();
	auto &r = Recorder::get();
	auto peer = sipp("uac_identity.xml", {"-s", "alice", "-d", "300", host + ":" + std::to_string(sip_port)});
	// The caller expects an answer and fails on the refusal.
	EXPECT_NE(peer->wait_exit(15000), 0);
	ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); })) << diag();
	Incoming in;
	{
		std::lock_guard<std::mutex> l(r.mu);
		in = r.incoming.front();
	}
	EXPECT_EQ(in.acc, acc);
	EXPECT_EQ(in.number, "1000");
	EXPECT_EQ(in.unverified, 1);
	EXPECT_TRUE(r.wait([&] {
		for (auto &s : r.states)
			if (s.call == in.call && s.state == 6 && s.status == 488 &&
				s.text == "No common audio or video codecs")
				return true;
		return false;
	})) << diag();
	EXPECT_TRUE(r.has_log("incoming call=" + std::to_string(in.call) + " refused with 488")) << diag();
}

// An outgoing call whose answer leaves no audio the line can carry: a line
// that requires SRTP answered with plain RTP/AVP (the SDP layer refuses the
// media line), or a plain line answered in formats it lacks. The call is
// never reported connected; it ends at once with a BYE, with 488 and the
// reason an offer without common audio gets, and no RTP leaves.
TEST_F(EnginePeers, AnswerWithoutUsableAudioEndsTheCall)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	const struct {
		const char *name, *user, *media_encryption, *formats, *log;
	} cases[] = {
		{"SRTP required, plain answer", "alice", "srtp-mand", "0 8", "(audio refused)"},
		{"plain line, no common format", "carol", nullptr, "18", "(audio formats)"},
	};
	auto &r = Recorder::get();
	// How many end reports had come when the end was reported: the
	// application takes them only before it. The hook goes before the
	// count does, whichever way the test ends.
	std::atomic<int> ends_at_end{-1};
	struct Unhook {
		~Unhook() { Recorder::get().set_in_call_state(nullptr); }
	} unhook;
	for (const auto &c : cases) {
		r.clear();
		// The answer's media port: a socket of the test that sees what is
		// sent there.
		const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		ASSERT_GE(sink, 0) << c.name;
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sa;
		ASSERT_EQ(0, bind(sink, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << c.name;
		ASSERT_EQ(0, getsockname(sink, reinterpret_cast<sockaddr *>(&sa), &len)) << c.name;
		auto peer = sipp("uas_plain_answer.xml",
			{"-key", "media_sink", std::to_string(ntohs(sa.sin_port)), "-key", "formats", c.formats});
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		const std::string line =
			"<sip:" + std::string(c.user) + "@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		engine_account_config config{};
		config.address = line.c_str();
		config.media_encryption = c.media_encryption;
		int32_t acc = -1;
		ASSERT_EQ(engine_register_account(&config, &acc), 0) << c.name << diag();
		engine_set_sip_capture_enabled(1);
		ends_at_end = -1;
		r.set_in_call_state([&](const CallState &s) {
			if (s.state == 6) {
				std::lock_guard<std::mutex> l(r.mu);
				ends_at_end = static_cast<int>(r.ends.size());
			}
		});
		int32_t call = -1;
		const std::string target = "sip:bob@127.0.0.1:" + std::to_string(peer->port());
		ASSERT_EQ(engine_make_call_with_context(acc, target.c_str(), "op-p", "uuid-p", &call), 0)
			<< c.name << diag();

		ASSERT_TRUE(wait_state(call, 6)) << c.name << ": the call stays up without audio\n" << diag();
		EXPECT_TRUE(r.has_log(std::string("call: answer has no common audio or video codecs ") + c.log +
				      " - ending the call"))
			<< c.name << diag();
		// The callee gets its BYE.
		EXPECT_EQ(peer->wait_exit(10000), 0) << c.name << diag();
		{
			std::lock_guard<std::mutex> l(r.mu);
			bool ended = false;
			for (auto &s : r.states) {
				EXPECT_NE(5, s.state) << c.name << ": reported connected";
				if (s.call == call && s.state == 6) {
					ended = true;
					EXPECT_EQ(488, s.status) << c.name;
					EXPECT_EQ("No common audio or video codecs", s.text) << c.name;
				}
			}
			EXPECT_TRUE(ended) << c.name;
			for (auto &m : r.media)
				EXPECT_EQ(0, m.has_audio) << c.name << ": media report kind " << m.kind;
			// The BYE leaves while the call is still known: its trace and
			// its end report name the call, before the end is reported.
			bool bye = false;
			for (auto &t : r.traces)
				bye |= t.call == call && t.direction == 1 && t.method == "BYE";
			EXPECT_TRUE(bye) << c.name << ": no BYE of the call in the trace";
			ASSERT_EQ(1u, r.ends.size()) << c.name << ": end reports";
			EXPECT_EQ(call, r.ends[0].call) << c.name;
			EXPECT_EQ(1, r.ends[0].local) << c.name;
			EXPECT_EQ("BYE", r.ends[0].method) << c.name;
			EXPECT_EQ(1, ends_at_end.load()) << c.name << ": the end report came after the end";
		}
		int rtp = 0;
		uint8_t buf[2048];
		for (ssize_t n; (n = recv(sink, buf, sizeof buf, 0)) >= 0;)
			rtp += n >= 12 && (buf[0] >> 6) == 2;
		close(sink);
		EXPECT_EQ(0, rtp) << c.name << ": RTP reached the answer's port";
		EXPECT_EQ(engine_hangup_call(call, 0), RV_ENOENT) << c.name;
		EXPECT_EQ(engine_delete_account(acc), 0) << c.name;
	}
}

// Outgoing calls whose callee answers in odd ways. Each call must come up
// once, and its hang-up must reach the dialog the 200 made: the scenario
// checks the ACK and the BYE, and fails on a time-out.
TEST_F(EnginePeers, OutgoingCallWithOddAnswers)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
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
	const int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	auto count_state = [&](int32_t call, int32_t state) {
		std::lock_guard<std::mutex> l(r.mu);
		int n = 0;
		for (auto &s : r.states)
			n += s.call == call && s.state == state;
		return n;
	};
	for (const auto &c : cases) {
		r.clear();
		auto peer = sipp(c.file, c.keys);
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		int32_t call = -1;
		const std::string target = "sip:bob@127.0.0.1:" + std::to_string(peer->port());
		ASSERT_EQ(engine_make_call_with_context(acc, target.c_str(), "op-o", "uuid-o", &call), 0)
			<< c.name << diag();
		ASSERT_TRUE(wait_state(call, 5)) << c.name << diag();
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		EXPECT_EQ(1, count_state(call, 5)) << c.name << ": connected reports\n" << diag();
		EXPECT_EQ(0, count_state(call, 6)) << c.name << ": ended early\n" << diag();
		EXPECT_EQ(engine_hangup_call(call, 0), 0) << c.name;
		ASSERT_TRUE(wait_state(call, 6)) << c.name << diag();
		EXPECT_EQ(peer->wait_exit(20000), 0) << c.name << diag();
	}
}

TEST_F(EnginePeers, RegisterModifyDeleteOnKamailio)
{
	if (!Registrar::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kdir;
	Registrar k(kdir, free_udp_port());
	ASSERT_TRUE(k.ready()) << k.log();
	std::string reg = "127.0.0.1:" + std::to_string(k.port());
	int32_t acc = add_account("<sip:alice@" + reg + ">;regint=60");
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] {
		for (auto &g : r.regs)
			if (g.acc == acc && g.status == 200)
				return true;
		return false;
	})) << diag()
	    << k.log();
	uint64_t gen = engine_account_mapping_generation(acc);

	std::string modified = "<sip:alice@" + reg + ">;regint=120";
	engine_account_config m{};
	m.address = modified.c_str();
	m.display_name = "Alice";
	// Kamailio is held while both are asked, so the first is still waiting
	// for its REGISTER's answer when the second comes.
	k.hold(true);
	ASSERT_EQ(engine_modify_account(acc, &m), 0) << diag();
	EXPECT_EQ(engine_modify_account(acc, &m), RV_EBUSY);
	k.hold(false);
	ASSERT_TRUE(r.wait([&] { return !r.mods.empty(); })) << diag() << k.log();
	Modification mod;
	{
		std::lock_guard<std::mutex> l(r.mu);
		mod = r.mods.front();
	}
	EXPECT_EQ(mod.acc, acc);
	EXPECT_EQ(mod.result, 0);
	EXPECT_GT(mod.gen, gen);
	EXPECT_EQ(engine_account_mapping_generation(acc), mod.gen);
	EXPECT_TRUE(r.wait([&] {
		for (auto &g : r.regs)
			if (g.acc == acc && g.gen == mod.gen && g.status == 200 &&
				g.reason == "Account modification committed")
				return true;
		return false;
	}));
	EXPECT_EQ(engine_delete_account(acc), 0);
	EXPECT_EQ(engine_account_mapping_generation(acc), 0u);
}

TEST_F(EnginePeers, RejectedModificationKeepsTheAccount)
{
	if (!Registrar::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kdir;
	// The registrar refuses the modified line's user.
	Registrar k(kdir, free_udp_port(),
		"    if ($fU == \"mallory\") { sl_send_reply(\"403\", \"Forbidden\"); exit; }\n");
	ASSERT_TRUE(k.ready()) << k.log();
	std::string reg = "127.0.0.1:" + std::to_string(k.port());
	int32_t acc = add_account("<sip:alice@" + reg + ">;regint=60");
	uint64_t gen = engine_account_mapping_generation(acc);
	std::string bad = "<sip:mallory@" + reg + ">;regint=60";
	engine_account_config m{};
	m.address = bad.c_str();
	ASSERT_EQ(engine_modify_account(acc, &m), 0);
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] { return !r.mods.empty(); })) << diag();
	EXPECT_EQ(engine_account_mapping_generation(acc), gen);
	std::lock_guard<std::mutex> l(r.mu); // never held while calling the engine
	EXPECT_EQ(r.mods.front().result, 403);
	EXPECT_EQ(r.mods.front().gen, 0u);
}

TEST_F(EnginePeers, PendingModificationIsCancelledByStop)
{
	// A registrar that never answers keeps the modification pending.
	uint16_t silent = free_udp_port();
	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	std::string line = "<sip:alice@127.0.0.1:" + std::to_string(silent) + ">;regint=60";
	engine_account_config m{};
	m.address = line.c_str();
	ASSERT_EQ(engine_modify_account(acc, &m), 0);
	engine_stop();
	std::lock_guard<std::mutex> l(Recorder::get().mu);
	ASSERT_EQ(Recorder::get().mods.size(), 1u);
	EXPECT_EQ(Recorder::get().mods.front().result, RV_ECANCELED);
	EXPECT_EQ(Recorder::get().mods.front().gen, 0u);
}

TEST_F(EnginePeers, CallToLinphoneIsAnsweredAndHungUp)
{
	if (!linphone::installed())
		GTEST_SKIP() << "peer missing: linphonecsh";
	// One linphone daemon at a time on this machine, across test processes,
	// holding its own SIP port.
	linphone::Peer lin(0, 0);
	ASSERT_TRUE(lin.started()) << "linphonec did not start: " << lin.error();
	const uint16_t port = lin.port();

	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	engine_set_sip_capture_enabled(1);
	int32_t call = -1;
	std::string target = "sip:linphone@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(engine_make_call_with_context(acc, target.c_str(), "op-l", "uuid-l", &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5, 15000)) << diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	auto &r = Recorder::get();
	EXPECT_TRUE(r.wait([&] {
		for (auto &e : r.ends)
			if (e.call == call && e.local == 1 && e.method == "BYE")
				return true;
		return false;
	}));
	// The stop waits for linphone's answer to the BYE.
	EXPECT_TRUE(r.wait([&] {
		for (auto &t : r.traces)
			if (t.direction == 0 && t.status == 200 && t.message.find(" BYE\n") != std::string::npos)
				return true;
		return false;
	})) << diag();
}

TEST_F(EnginePeers, IncomingCallOverTheRegisteredFlowShowsTheAssertedIdentity)
{
	if (!Registrar::installed() || !sipp_installed())
		GTEST_SKIP() << "peer missing: kamailio or sipp";
	TempDir kdir;
	Registrar k(kdir, free_udp_port());
	ASSERT_TRUE(k.ready()) << k.log();
	int32_t acc = add_account("<sip:alice@127.0.0.1:" + std::to_string(k.port()) + ">;regint=60");
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] {
		for (auto &g : r.regs)
			if (g.acc == acc && g.status == 200)
				return true;
		return false;
	})) << diag()
	    << k.log();
	r.set_in_call_state([](const CallState &cs) {
		if (cs.state == 2) {
			EXPECT_EQ(0, engine_answer_call(cs.call, 200));
		}
	});
	auto peer = sipp("uac_identity.xml", {"-s", "alice", "-d", "300", "127.0.0.1:" + std::to_string(k.port())});
	ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); })) << diag() << k.log();
	{
		std::lock_guard<std::mutex> l(r.mu);
		EXPECT_EQ(r.incoming.front().name, "Desk");
		EXPECT_EQ(r.incoming.front().number, "+4930123");
		EXPECT_EQ(r.incoming.front().unverified, 0);
	}
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

TEST_F(EnginePeers, QuarantineHoldsBackNewCallsButNotAnnouncedOnes)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	int32_t alice = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	int32_t bob = add_account("<sip:bob@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	ASSERT_EQ(engine_set_account_accepting_new_calls(bob, 0), 0);
	rovuzo::shim::events_set_suppress_limit(0); // a refused call cannot be kept: quarantine
	struct Restore {
		~Restore() { rovuzo::shim::events_set_suppress_limit(1024); }
	} restore;
	auto &r = Recorder::get();
	r.set_in_call_state([](const CallState &cs) {
		if (cs.state == 2) {
			EXPECT_EQ(0, engine_answer_call(cs.call, 200));
		}
	});
	std::string dst = host + ":" + std::to_string(sip_port);
	auto first = sipp("uac_identity.xml", {"-s", "alice", "-d", "2000", dst});
	ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); })) << diag();
	int32_t call;
	{
		std::lock_guard<std::mutex> l(r.mu);
		call = r.incoming.front().call;
	}
	ASSERT_TRUE(wait_state(call, 5)) << diag();

	auto refused = sipp("uac_identity.xml", {"-s", "bob", dst});
	EXPECT_NE(refused->wait_exit(10000), 0);
	EXPECT_TRUE(r.has_log("rejected incoming call entered fail-closed delivery quarantine")) << diag();

	// The announced call still reports its end.
	EXPECT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(first->wait_exit(10000), 0) << diag();

	auto held_back = sipp("uac_identity.xml", {"-s", "alice", dst});
	EXPECT_NE(held_back->wait_exit(10000), 0);
	std::lock_guard<std::mutex> l(r.mu);
	EXPECT_EQ(r.incoming.size(), 1u);
	(void)alice;
}

// Transfers of linphone (auto-answer, follows a REFER by itself): blind to a
// second line of the engine, and attended onto a consultation call between
// the engine's two lines, which linphone's INVITE with Replaces takes over.
// After each, the stop must find no agent still held by the REFER's
// subscription or by a session ending.
class EngineTransfers : public EnginePeers {
protected:
	void SetUp() override
	{
		if (!linphone::installed())
			GTEST_SKIP() << "peer missing: linphonec";
		EnginePeers::SetUp();
		if (HasFatalFailure())
			return;
		if (host.empty())
			GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
		lin = std::make_unique<linphone::Peer>(0, 0);
		ASSERT_TRUE(lin->started()) << "linphonec did not start: " << lin->error();
		lport = lin->port();
		const std::string me = "127.0.0.1:" + std::to_string(sip_port);
		alice = add_account("<sip:alice@" + me + ">;regint=0");
		bob = add_account("<sip:bob@" + me + ">;regint=0");
		// Calls to bob are answered at once (inline on the SIP thread).
		Recorder::get().set_in_call_state([](const CallState &cs) {
			if (cs.state == 2)
				(void)engine_answer_call(cs.call, 200);
		});
	}
	void TearDown() override
	{
		EnginePeers::TearDown();
		lin.reset();
	}

	std::string bob_uri() const { return "sip:bob@" + host + ":" + std::to_string(sip_port); }

	int32_t call_linphone()
	{
		int32_t call = -1;
		const std::string target = "sip:lin@127.0.0.1:" + std::to_string(lport);
		EXPECT_EQ(engine_make_call_with_context(alice, target.c_str(), "op-t", "uuid-t", &call), 0) << diag();
		EXPECT_TRUE(wait_state(call, 5, 15000)) << diag();
		return call;
	}

	// The incoming calls announced so far.
	std::vector<int32_t> incoming_calls()
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		std::vector<int32_t> v;
		for (auto &in : r.incoming)
			v.push_back(in.call);
		return v;
	}

	std::vector<Transfer> transfers_of(int32_t call)
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		std::vector<Transfer> v;
		for (auto &t : r.transfers)
			if (t.call == call)
				v.push_back(t);
		return v;
	}

	bool final_transfer(int32_t call, int32_t status)
	{
		auto &r = Recorder::get();
		return r.wait([&] {
			for (auto &t : r.transfers)
				if (t.call == call && t.final)
					return t.status == status;
			return false;
		});
	}

	// Stops the engine and checks that it let go of every agent at once.
	void stop_and_check()
	{
		engine_stop();
		EXPECT_FALSE(Recorder::get().has_log("ua: in use")) << diag();
		EXPECT_TRUE(Recorder::get().has_log("ua: stop all (forced=1)")) << diag();
	}

	uint16_t lport = 0;
	std::unique_ptr<linphone::Peer> lin;
	int32_t alice = -1, bob = -1;
};

TEST_F(EngineTransfers, BlindTransferToASecondLine)
{
	const int32_t call = call_linphone();
	ASSERT_FALSE(HasFailure());
	ASSERT_EQ(engine_transfer_call(call, bob_uri().c_str()), 0) << diag();

	// linphone calls bob, bob answers; linphone's NOTIFY ends the transfer.
	ASSERT_TRUE(wait_until([&] { return !incoming_calls().empty(); }, 15000)) << diag();
	const int32_t at_bob = incoming_calls().front();
	EXPECT_TRUE(wait_state(at_bob, 5)) << diag();
	ASSERT_TRUE(final_transfer(call, 200)) << diag();
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	const auto t = transfers_of(call);
	ASSERT_GE(t.size(), 2u);
	EXPECT_EQ(t.front().status, 100);
	EXPECT_EQ(t.front().final, 0);
	EXPECT_EQ(t.back().text, "OK");
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		bool accepted = false;
		for (auto &x : r.transfers)
			accepted |= x.call == call && x.status == 202 && !x.final;
		EXPECT_TRUE(accepted);
	}
	stop_and_check();
}

TEST_F(EngineTransfers, AttendedTransferReplacesTheConsultation)
{
	const int32_t call = call_linphone();
	ASSERT_FALSE(HasFailure());
	int32_t consult = -1;
	ASSERT_EQ(engine_make_call_with_context(alice, bob_uri().c_str(), "op-c", "uuid-c", &consult), 0) << diag();
	ASSERT_TRUE(wait_state(consult, 5)) << diag();
	ASSERT_TRUE(wait_until([&] { return !incoming_calls().empty(); }, 5000));
	const int32_t bob_side = incoming_calls().front();
	ASSERT_TRUE(wait_state(bob_side, 5)) << diag();

	ASSERT_EQ(engine_attended_transfer(call, consult), 0) << diag();
	// linphone's INVITE with Replaces reaches bob as a new call and ends his
	// side of the consultation; the consultation's caller hears the BYE.
	ASSERT_TRUE(wait_until([&] { return incoming_calls().size() >= 2; }, 15000)) << diag();
	const int32_t replacing = incoming_calls()[1];
	EXPECT_TRUE(wait_state(replacing, 5)) << diag();
	EXPECT_TRUE(wait_state(bob_side, 6)) << diag();
	EXPECT_TRUE(wait_state(consult, 6)) << diag();
	ASSERT_TRUE(final_transfer(call, 200)) << diag();
	EXPECT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(engine_attended_transfer(call, replacing), RV_ENOENT);
	stop_and_check();
}
