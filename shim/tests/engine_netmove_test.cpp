// Network move: the dialog identities a rebuild with Replaces needs, and a
// move in network namespaces the test makes (the engine in one, a SIPp
// callee in the other, joined by a veth pair): the call's address goes away
// and the reset moves the call to the address that is left.
#include "engine_harness.h"
#include "netmove.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

using namespace engine_test;
using rovuzo::shim::DialogIdentity;

namespace {

// Joins the start line and headers with CRLF and ends the message itself with a zero
// Content-Length and the blank line, so callers pass neither of these in `hdrs`.
std::string sip_msg(const std::string &first, const std::vector<std::string> &hdrs)
{
	std::string s = first + "\r\n";
	for (const auto &h : hdrs)
		s += h + "\r\n";
	return s + "Content-Length: 0\r\n\r\n";
}

TEST(DialogIdentity, TagsAndTargetFromInvitesAndTheirAnswers)
{
	// The identity table belongs to the process, not to a fixture, so dialogs traced by an earlier
	// test are dropped before the lookups below.
	rovuzo::shim::dialog_identity_clear();
	const struct {
		const char *name;
		// Direction of the message. With the message kind it decides whose tag is whose: From is
		// ours in an INVITE we send and in the answer we receive to it, To is ours in the other
		// two cases.
		bool sent;
		std::string msg;
		// What the table must hold after this message; an empty string means that the value is not
		// known yet.
		const char *local, *remote, *target;
	} cases[] = {
		{"our INVITE: our tag is From's; no target from what we send", true,
			sip_msg("INVITE sip:bob@198.51.100.1 SIP/2.0",
				{"From: <sip:alice@198.51.100.2>;tag=ours1", "To: <sip:bob@198.51.100.1>",
					"Call-ID: out-1@h", "CSeq: 1 INVITE", "Contact: <sip:alice@198.51.100.2>"}),
			"ours1", "", ""},
		{"its 200: the remote tag and target", false,
			sip_msg("SIP/2.0 200 OK",
				{"f: <sip:alice@198.51.100.2>;tag=ours1", "t: <sip:bob@198.51.100.1>;tag=theirs1",
					"i: out-1@h", "CSeq: 1 INVITE",
					"m: <sip:bob@198.51.100.1:5062;transport=udp>"}),
			"ours1", "theirs1", "sip:bob@198.51.100.1:5062;transport=udp"},
		{"an incoming INVITE: our tag is To's", false,
			sip_msg("INVITE sip:alice@198.51.100.2 SIP/2.0",
				{"From: \"Bob\" <sip:bob@198.51.100.1>;tag=b2", "To: <sip:alice@198.51.100.2>",
					"Call-ID: in-2", "CSeq: 7 INVITE", "Contact: sip:bob@198.51.100.1;ob"}),
			"", "b2", "sip:bob@198.51.100.1"},
		{"our 200 to it", true,
			sip_msg("SIP/2.0 200 OK",
				{"From: \"Bob\" <sip:bob@198.51.100.1>;tag=b2", "To: <sip:alice@198.51.100.2>;tag=a2",
					"Call-ID: in-2", "CSeq: 7 INVITE"}),
			"a2", "b2", "sip:bob@198.51.100.1"},
	};
	// The cases run in order and build on each other. The last one has no Contact, so its expected
	// target is what the incoming INVITE before it left. The second uses the compact header names.
	// A parameter inside the angle brackets (`;transport=udp`) belongs to the target, while `;ob`
	// after a bare Contact URI is a header parameter and is cut off.
	for (const auto &c : cases) {
		rovuzo::shim::netmove_trace(c.sent, c.msg);
		// The Call-ID to look up is picked by a text search: the first two messages carry
		// `out-1@h`, the others `in-2`. A case with a third dialog needs a change here too.
		const char *cid = c.msg.find("out-1") != std::string::npos ? "out-1@h" : "in-2";
		DialogIdentity d{};
		ASSERT_TRUE(rovuzo::shim::dialog_identity_find(cid, &d)) << c.name;
		EXPECT_STREQ(c.local, d.local_tag) << c.name;
		EXPECT_STREQ(c.remote, d.remote_tag) << c.name;
		EXPECT_STREQ(c.target, d.remote_target) << c.name;
	}

	// Neither other requests nor answers to them, nor failures, are taken.
	for (const std::string &m : {
		     // A BYE that carries both tags, a 200 whose CSeq names UPDATE, and a 486 to an
		     // INVITE: each is close to a message that would be taken but fails on method, CSeq
		     // method or status.
		     sip_msg("BYE sip:x SIP/2.0", {"Call-ID: bye-3", "From: <sip:a@h>;tag=1", "To: <sip:b@h>;tag=2"}),
		     sip_msg("SIP/2.0 200 OK", {"Call-ID: upd-4", "CSeq: 2 UPDATE", "From: <sip:a@h>;tag=1"}),
		     sip_msg("SIP/2.0 486 Busy Here", {"Call-ID: busy-5", "CSeq: 1 INVITE", "From: <sip:a@h>;tag=1"}),
		     sip_msg("INVITE sip:x SIP/2.0", {"Call-ID: " + std::string(128, 'c'), "From: <sip:a@h>;tag=1"})})
		rovuzo::shim::netmove_trace(true, m);
	// A null second argument asks only whether the dialog is known, without copying its identity
	// out.
	for (const char *cid : {"bye-3", "upd-4", "busy-5"})
		EXPECT_FALSE(rovuzo::shim::dialog_identity_find(cid, nullptr)) << cid;

	// The table holds 32 dialogs: a 33rd takes the place of the oldest.
	rovuzo::shim::dialog_identity_clear();
	// Entries many-0 to many-32 make 33, one more than fit, so exactly one has to go: many-0 is
	// lost, while many-1, the next oldest, and many-32, the newest, stay.
	for (int i = 0; i < 33; ++i) {
		rovuzo::shim::netmove_trace(true, sip_msg("INVITE sip:x SIP/2.0", {"Call-ID: many-" + std::to_string(i),
											  "From: <sip:a@h>;tag=t"}));
		// The pause sets the entries apart in time, so that which one is the oldest does not hang
		// on two being stored at nearly the same moment.
		usleep(1000);
	}
	EXPECT_FALSE(rovuzo::shim::dialog_identity_find("many-0", nullptr));
	EXPECT_TRUE(rovuzo::shim::dialog_identity_find("many-1", nullptr));
	EXPECT_TRUE(rovuzo::shim::dialog_identity_find("many-32", nullptr));
	// Leaves no made-up dialogs behind for tests that run later in this process.
	rovuzo::shim::dialog_identity_clear();
}

TEST(DialogIdentity, ReplacesTargetEscapesTheDialogValues)
{
	// Zeroed first, so that fields not filled below are empty strings.
	DialogIdentity d{};
	strcpy(d.call_id, "a1b2@host;x=y");
	strcpy(d.local_tag, "L-1_.!~*'()");
	strcpy(d.remote_tag, "r 2/\"%");
	strcpy(d.remote_target, "sip:bob@198.51.100.1:5062");
	// The value sits in the header part of a URI, so its own separators must be escaped: `@`
	// becomes %40, `;` %3B, `=` %3D, a space %20, `/` %2F, the quote %22 and `%` %25. The marks in
	// `L-1_.!~*'()` are allowed there and stay. The tags are named from the receiver's side:
	// to-tag is the remote tag, from-tag our own.
	EXPECT_EQ("<sip:bob@198.51.100.1:5062?Replaces=a1b2%40host%3Bx%3Dy%3Bto-tag%3Dr%202%2F%22%25"
		  "%3Bfrom-tag%3DL-1_.!~*'()>",
		rovuzo::shim::replaces_target(d));

	// Longer than 639 characters: nothing.
	std::memset(d.remote_target, 'u', sizeof d.remote_target - 1);
	d.remote_target[sizeof d.remote_target - 1] = '\0';
	// Each `@` becomes the three characters %40, so the escaped Call-ID is three times as long as
	// the stored one and helps push the result over the limit.
	std::memset(d.call_id, '@', sizeof d.call_id - 1);
	d.call_id[sizeof d.call_id - 1] = '\0';
	EXPECT_EQ("", rovuzo::shim::replaces_target(d));
}

// Phases raised through on_call_network.
struct Phase {
	// The tests expect 1 with value 0 when a move starts, 2 with the SIP status when the re-INVITE
	// moved the call, 3 with the status when the call was rebuilt, and 8 when a call still being
	// set up is ended, with 480 or 0.
	int32_t call, phase, value;
};
// Guards `g_phases`, which the engine's callback appends to while the test thread polls it. Both
// are globals because the callback is a plain function pointer without a user argument, so its
// lambda can't capture the fixture.
std::mutex g_phases_mu;
std::vector<Phase> g_phases;

// Runs the command through the shell and is true only for exit status 0. For a pipeline that is
// the status of its last command, so `ss ... | grep -q ...` tells whether grep found the socket.
bool run(const std::string &cmd)
{
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Two network namespaces joined by a veth pair: the engine's side has
// 198.51.100.2 (primary) and .3, the peer's side .1.
class NetMove : public ::testing::Test {
protected:
	// A skip or a failed ASSERT here keeps the test body from running, but gtest still calls
	// TearDown, so `made` and `started` are set as soon as there is something to undo.
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "environment missing: root for network namespaces";
		if (!sipp_installed())
			GTEST_SKIP() << "peer missing: sipp";
		// Namespace names are shared by the whole machine; the process id and a random number keep
		// runs at the same time apart.
		std::random_device rd;
		const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		ns_e = "rvz-mvE-" + tag;
		ns_p = "rvz-mvP-" + tag;
		// Either may exist when the other failed: both are removed.
		made = true;
		ASSERT_TRUE(run("ip netns add " + ns_e) && run("ip netns add " + ns_p)) << "ip netns add failed";
		const std::string e = "ip -n " + ns_e + " ", p = "ip -n " + ns_p + " ";
		// .3 becomes a secondary of .2 because both are in the same /24. By default Linux removes
		// the secondaries together with their primary; with this setting .3 is promoted when a
		// test deletes .2. It is set before the veth pair exists so that the new interface takes
		// over the default.
		ASSERT_TRUE(run("ip netns exec " + ns_e +
				" sysctl -qw net.ipv4.conf.all.promote_secondaries=1 "
				"net.ipv4.conf.default.promote_secondaries=1"));
		ASSERT_TRUE(run(e + "link set lo up") && run(p + "link set lo up"));
		// The pair is made in the engine's namespace with its other end placed straight in the
		// peer's, so neither end ever appears in the test's own namespace.
		ASSERT_TRUE(run(e + "link add rvzE type veth peer name rvzP netns " + ns_p));
		// The order counts: the first address of the subnet becomes the primary, and the tests
		// delete .2 as the primary.
		ASSERT_TRUE(run(e + "addr add 198.51.100.2/24 dev rvzE"));
		ASSERT_TRUE(run(e + "addr add 198.51.100.3/24 dev rvzE"));
		ASSERT_TRUE(run(p + "addr add 198.51.100.1/24 dev rvzP"));
		ASSERT_TRUE(run(e + "link set rvzE up") && run(p + "link set rvzP up"));

		{
			// Tests wait for a number of phases of a call, so phases left by an earlier test could
			// satisfy them if a call id came up again.
			std::lock_guard<std::mutex> l(g_phases_mu);
			g_phases.clear();
		}
		Recorder::get().clear();
		// The engine reads its variables from `env` through this reader instead of the process
		// environment. It has to be in place before engine_start; derived fixtures fill `env` in
		// their constructors, which run before SetUp. It returns 0 for a name that isn't in the
		// map and 1 with the value, cut to `size` if need be.
		engine_set_environment_reader(
			[](const char *name, char *value, size_t size, void *arg) {
				const auto &vars = static_cast<NetMove *>(arg)->env;
				auto it = vars.find(name);
				if (it == vars.end())
					return 0;
				snprintf(value, size, "%s", it->second.c_str());
				return 1;
			},
			this);
		engine_start_config c = start_config(dir.path());
		c.sip_port = 5060;
		c.on_call_network = [](int32_t call, int32_t phase, int32_t value) {
			std::lock_guard<std::mutex> l(g_phases_mu);
			g_phases.push_back({call, phase, value});
		};
		// The SIP thread starts in the engine's namespace; this thread
		// comes back.
		const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		const int there = open(("/run/netns/" + ns_e).c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(home, 0);
		ASSERT_GE(there, 0);
		ASSERT_EQ(0, setns(there, CLONE_NEWNET));
		// setns changes only the calling thread, and threads take over the namespace of the thread
		// that creates them. Those the engine starts here therefore stay in `ns_e` after this
		// thread has gone home.
		const int err = engine_start(&c);
		// EXPECT, not ASSERT, so that the descriptors are closed and the result of the start is
		// still checked.
		EXPECT_EQ(0, setns(home, CLONE_NEWNET));
		close(there);
		close(home);
		ASSERT_EQ(err, 0);
		// Set before the wait, so that an engine that was started but doesn't become ready in time
		// is still stopped by TearDown.
		started = true;
		ASSERT_EQ(engine_wait_started(60000, nullptr), 0) << diag();
	}
	// The engine stops first: its environment reader points to this fixture, and its sockets live
	// in the namespace deleted last. SIPp is ended before its namespace goes too.
	void TearDown() override
	{
		if (started)
			engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
		peer.reset();
		if (made) {
			// The results are ignored: when SetUp failed halfway, one of the two may not exist.
			run("ip netns del " + ns_e);
			run("ip netns del " + ns_p);
		}
	}

	// Starts SIPp in the peer's namespace. `-rsa` makes it send its SIP messages to .3, which the
	// engine has before and after the move, so its answers don't depend on .2. `-rtp_echo` returns
	// the engine's audio. With `-timeout_error` a scenario that hangs for 30 seconds ends as a
	// failure, so an exit status of 0 means the scenario was played through.
	std::unique_ptr<Process> callee(const char *file, int calls = 1)
	{
		return std::make_unique<Process>(
			std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_p, "/usr/bin/sipp", "-sf",
				scenario(file), "-i", "198.51.100.1", "-p", "5060", "-m", std::to_string(calls),
				"-timeout", "30s", "-timeout_error", "-nostdin", "-mp", "6000", "-rtp_echo", "-rsa",
				"198.51.100.3:5060", "-trace_msg", "-message_file", dir.path() + "/sipp_msg.log",
				"-trace_err", "-error_file", dir.path() + "/sipp_err.log"},
			dir.path() + "/sipp.log");
	}

	// A failed query counts as 0 packets, so a wait on this value goes on until its timeout
	// instead of ending early.
	static uint32_t received(int32_t call)
	{
		engine_call_stats st{};
		return engine_get_call_stats(call, &st) ? 0 : st.packets_received;
	}

	// Returns a copy, so that callers can index it without the lock while the callback goes on
	// appending.
	std::vector<Phase> phases_of(int32_t call)
	{
		std::lock_guard<std::mutex> l(g_phases_mu);
		std::vector<Phase> v;
		for (auto &p : g_phases)
			if (p.call == call)
				v.push_back(p);
		return v;
	}

	// One line first: CI's short output keeps only the first line of a
	// failing check's message. Phases, each call's received count and media
	// address, then the last lines about the move, the media sockets, the
	// receive thread and the watchdog.
	std::string summary()
	{
		std::string line = "summary: phases=";
		{
			std::lock_guard<std::mutex> l(g_phases_mu);
			for (auto &p : g_phases)
				line += std::to_string(p.call) + ":" + std::to_string(p.phase) + "/" +
					std::to_string(p.value) + " ";
		}
		std::vector<int32_t> calls;
		std::vector<std::string> notes;
		{
			std::lock_guard<std::mutex> l(Recorder::get().mu);
			for (auto &st : Recorder::get().states)
				if (std::find(calls.begin(), calls.end(), st.call) == calls.end())
					calls.push_back(st.call);
			// The loop over the keys stops at the first match, so a log line that contains two of
			// them is noted once.
			for (const auto &t : Recorder::get().logs)
				for (const char *k : {"network move: ", "sockets moved",
					     "rtp_receiver: ", "media path: ", "send: call=", "capture: call="})
					if (t.find(k) != std::string::npos) {
						notes.push_back(t.substr(0, t.find('\n')));
						break;
					}
		}
		// The ids were collected under the recorder's lock, but the engine is asked only after it
		// is released, so no engine call is made while the recorder is locked.
		for (int32_t c : calls) {
			engine_call_stats st{};
			if (engine_get_call_stats(c, &st) == 0)
				line += "| call " + std::to_string(c) + " rx=" + std::to_string(st.packets_received) +
					" media=" + st.local_media_addr + " ";
		}
		// Keeps the last four notes: with seven, `from` is 3 and notes 3 to 6 are shown.
		const size_t from = notes.size() > 4 ? notes.size() - 4 : 0;
		// Drops what stands before the first `|` and keeps 90 characters. Without a `|`, find
		// returns npos, npos + 1 wraps to 0, and the note is kept from its start.
		for (size_t i = from; i < notes.size(); ++i)
			line += "| " + notes[i].substr(notes[i].find('|') + 1, 90) + " ";
		return line + "\n";
	}

	// Takes `g_phases_mu` and the recorder's mutex itself, one after the other. Neither can be
	// locked twice by one thread, so a check made while holding one of them must not stream diag()
	// into its message.
	std::string diag()
	{
		std::string ph;
		{
			std::lock_guard<std::mutex> l(g_phases_mu);
			for (auto &p : g_phases)
				ph += std::to_string(p.call) + ":" + std::to_string(p.phase) + "/" +
				      std::to_string(p.value) + " ";
		}
		std::string traces;
		{
			std::lock_guard<std::mutex> l(Recorder::get().mu);
			for (auto &t : Recorder::get().traces)
				traces += (t.direction ? "TX " : "RX ") + t.message.substr(0, t.message.find('\n')) +
					  "\n";
		}
		return summary() + Recorder::get().all_logs() + "\ntraces:\n" + traces + "\nphases: " + ph +
		       "\nsipp:\n" + read_file(dir.path() + "/sipp.log") + read_file(dir.path() + "/sipp_err.log") +
		       read_file(dir.path() + "/sipp_msg.log");
	}

	// Searches the whole list of recorded states, not just the latest, so it also succeeds when
	// the call has already gone past the state. The tests wait for 3 while the callee rings, 5
	// before they expect audio and 6 after the end of a call.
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

	// The call moves to .3 with a re-INVITE when .2 goes.
	void lost_address_moves_the_call()
	{
		peer = callee("uas_move.xml");
		// The call is placed only once SIPp's UDP socket is bound, since an INVITE sent earlier
		// would meet a closed port.
		ASSERT_TRUE(wait_until(
			[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
		engine_account_config acc{};
		// `regint=0` turns registration off: no registrar runs in the peer's namespace.
		acc.address = "<sip:alice@198.51.100.2>;regint=0";
		int32_t id = -1;
		ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
		// Switched on before the call so that its first INVITE is among the recorded traces too,
		// which diag() prints.
		engine_set_sip_capture_enabled(1);
		int32_t call = -1;
		ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", "op-m", "uuid-m", &call), 0)
			<< diag();
		ASSERT_TRUE(wait_state(call, 5)) << diag();
		// The callee echoes the call's RTP.
		ASSERT_TRUE(wait_until([&] { return received(call) > 10; }, 5000)) << diag();

		// The call's address goes; .3 is promoted and stays.
		ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
		// The address is deleted before the reset, so .3 is the one left when the engine looks for
		// where the call can go.
		ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
		EXPECT_TRUE(Recorder::get().has_log("net: an IPv4 local address went; ")) << diag();
		// Must be an ASSERT: `ph[0]` and `ph[1]` are read below without another check of the size.
		ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= 2; }, 10000)) << diag();
		const auto ph = phases_of(call);
		EXPECT_EQ(1, ph[0].phase);
		EXPECT_EQ(0, ph[0].value);
		EXPECT_EQ(2, ph[1].phase) << diag();
		EXPECT_EQ(200, ph[1].value);
		EXPECT_TRUE(
			Recorder::get().has_log("network move: call=" + std::to_string(call) + " media=198.51.100.3:"))
			<< diag();

		expect_audio_on_the_new_address(call);

		EXPECT_EQ(engine_hangup_call(call, 0), 0);
		ASSERT_TRUE(wait_state(call, 6)) << diag();
		EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
	}

	// The call's audio goes on over the new address: its sockets moved
	// there, and the echo of what it sends comes back.
	void expect_audio_on_the_new_address(int32_t call)
	{
		engine_call_stats st{};
		ASSERT_EQ(engine_get_call_stats(call, &st), 0);
		// rfind with position 0 is a starts-with test. The colon ends the address, so .30 would
		// not pass for .3, and the port is left open.
		EXPECT_EQ(0, std::string(st.local_media_addr).rfind("198.51.100.3:", 0)) << st.local_media_addr;
		const uint32_t before = received(call);
		// Counts from a value read after the move, so audio from before can't satisfy it: with
		// `before` at 140 the check passes at 166 packets.
		EXPECT_TRUE(wait_until([&] { return received(call) > before + 25; }, 5000))
			<< "received " << before << " then " << received(call) << "\n"
			<< diag();
	}

	// Engine variables; a tone as the microphone, so that calls send RTP.
	std::map<std::string, std::string> env{{"ROVUZO_ENGINE_AUDIO_SOURCE", "ausine,440"}};
	TempDir dir;
	std::string ns_e, ns_p;
	// What TearDown has to undo: `made` for the namespaces, `started` for the engine.
	bool made = false, started = false;
	std::unique_ptr<Process> peer;
};

// The same with the call's RTP read on its own receive thread.
class NetMoveRxThread : public NetMove {
protected:
	// The constructor is early enough, as SetUp starts the engine with the reader that looks in
	// `env`.
	NetMoveRxThread() { env["ROVUZO_ENGINE_RTP_RXMODE"] = "thread"; }
};

TEST_F(NetMove, LostAddressMovesTheCallWithAReinvite)
{
	lost_address_moves_the_call();
}

TEST_F(NetMoveRxThread, LostAddressMovesTheCallWithItsReceiveThread)
{
	lost_address_moves_the_call();
}

// The route to the far end turns unreachable: every RTP send fails, the
// sent count stands still, and after a second the sender is woken again;
// once the route is back the count moves and the restarts end.
TEST_F(NetMove, SenderThatCannotSendIsRestartedUntilPacketsLeaveAgain)
{
	peer = callee("uas_answer.xml");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", nullptr, nullptr, &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();
	ASSERT_TRUE(wait_until([&] { return received(call) > 10; }, 5000)) << diag();

	// A /32 route is more specific than the interface's /24, so the kernel refuses packets to .1
	// at once while the link and both addresses stay up. SIP to the callee is cut off as well,
	// which is why the route is removed before the call is hung up.
	const std::string route = "ip -n " + ns_e + " route add unreachable 198.51.100.1/32";
	ASSERT_TRUE(run(route));
	const std::string id_text = "send: call=" + std::to_string(call);
	ASSERT_TRUE(wait_until([&] { return Recorder::get().has_log(id_text + " sent nothing for "); }, 5000))
		<< diag();
	EXPECT_TRUE(Recorder::get().has_log("ms; sender woken and enabled again (restart 1; ")) << diag();
	// Checked while the route still blocks: waking the sender must not by itself count as
	// recovery.
	EXPECT_FALSE(Recorder::get().has_log(id_text + " sends again")) << diag();

	ASSERT_TRUE(run("ip -n " + ns_e + " route del unreachable 198.51.100.1/32"));
	EXPECT_TRUE(wait_until([&] { return Recorder::get().has_log(id_text + " sends again after "); }, 5000))
		<< diag();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// The callee refuses the move's re-INVITE with 491: the call is rebuilt
// with a new INVITE that replaces the old dialog, keeps its id, and the
// application sees phase 3 and a media report, never the old dialog's end.
TEST_F(NetMove, RefusedReinviteRebuildsTheCallWithReplaces)
{
	// The INVITE with Replaces is a new call to SIPp, so it has to serve two; with the default of
	// 1 it could end before the rebuilt call does.
	peer = callee("uas_move_491.xml", 2);
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
	engine_set_sip_capture_enabled(1);
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", "op-r", "uuid-r", &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();

	ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= 2; }, 10000)) << diag();
	const auto ph = phases_of(call);
	EXPECT_EQ(1, ph[0].phase);
	EXPECT_EQ(3, ph[1].phase) << diag();
	EXPECT_EQ(200, ph[1].value);
	EXPECT_TRUE(Recorder::get().has_log(
		"network move: call=" + std::to_string(call) + " rebuilding with Replaces after 1 refusal(s)"))
		<< diag();
	{
		// diag() would lock this mutex again, so the messages in this block do without it.
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		bool media = false;
		for (auto &m : Recorder::get().media)
			media |= m.call == call && m.has_audio;
		EXPECT_TRUE(media) << "a media report for the rebuilt call";
		// Looks at the states of every call id, so an end reported under another id is caught too.
		// It has to come before the hangup, which adds a 6 of its own.
		for (auto &st : Recorder::get().states)
			EXPECT_NE(6, st.state) << "the old dialog's end is not reported (" << st.call << ")";
	}
	bool replaces = false;
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		// The leading line feed ties the match to the start of a header line, so the word
		// elsewhere in the INVITE doesn't count.
		for (auto &t : Recorder::get().traces)
			replaces |= t.direction && t.method == "INVITE" &&
				    t.message.find("\nReplaces: ") != std::string::npos;
	}
	EXPECT_TRUE(replaces) << diag();
	expect_audio_on_the_new_address(call);

	// The call's id now names the new dialog.
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// Calls still being set up when their address goes are ended: an
// unanswered incoming call with 480 (phase 8 with 480), an outgoing call
// that rings with a CANCEL, "Network changed" (phase 8 with 0).
TEST_F(NetMove, CallsBeingSetUpOnALostAddressEnd)
{
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();

	// A caller the engine never answers, and a callee that only rings.
	auto caller = std::make_unique<Process>(
		std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_p, "/usr/bin/sipp", "-sf",
			scenario("uac_unanswered.xml"), "-i", "198.51.100.1", "-p", "5070", "-s", "alice", "-m", "1",
			"-timeout", "30s", "-timeout_error", "-nostdin", "-mp", "6100", "198.51.100.2:5060"},
		dir.path() + "/sipp_caller.log");
	// Shares the peer's namespace and address with the caller, so the two use different ports: SIP
	// 5060 here and 5070 there, media 6000 and 6100.
	peer = callee("uas_ring_cancel.xml");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	auto &r = Recorder::get();
	ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); }))
		<< diag() << read_file(dir.path() + "/sipp_caller.log");
	int32_t incoming;
	{
		std::lock_guard<std::mutex> l(r.mu);
		incoming = r.incoming.front().call;
	}
	int32_t outgoing = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", nullptr, nullptr, &outgoing), 0)
		<< diag();
	// The callee must have rung before the address goes, so that the engine has an outgoing call
	// to cancel that is still unanswered.
	ASSERT_TRUE(wait_state(outgoing, 3)) << diag();

	ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	struct Want {
		int32_t call, value;
	};
	for (const Want w : {Want{incoming, 480}, Want{outgoing, 0}}) {
		ASSERT_TRUE(wait_until([&] { return !phases_of(w.call).empty(); }, 5000)) << w.call << diag();
		const auto ph = phases_of(w.call);
		// Exactly one phase: these calls are ended without first reporting the start of a move
		// (phase 1).
		EXPECT_EQ(1u, ph.size()) << w.call;
		EXPECT_EQ(8, ph[0].phase) << w.call;
		EXPECT_EQ(w.value, ph[0].value) << w.call;
		EXPECT_TRUE(r.has_log("network: call=" + std::to_string(w.call) + " (")) << w.call << diag();
		EXPECT_TRUE(wait_state(w.call, 6)) << w.call << diag();
	}
	EXPECT_TRUE(r.has_log(") lost its local address before an answer; ended")) << diag();
	EXPECT_EQ(caller->wait_exit(10000), 0) << "the caller hears the 480\n"
					       << read_file(dir.path() + "/sipp_caller.log");
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// A line with STUN learns the call's public media address with a probe
// from the moved RTP socket before its re-INVITE; when the STUN server is
// gone the re-INVITE leaves 800 ms after the move started with the local
// address.
TEST_F(NetMove, StunLineProbesBeforeItsReinviteAndGoesOnWithoutAnAnswer)
{
	if (access("/usr/bin/turnserver", X_OK) != 0)
		GTEST_SKIP() << "peer missing: turnserver";
	// The pid file and the user database go to the test's own directory, so the server doesn't
	// share them with another one on the machine.
	auto stun = std::make_unique<Process>(
		std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_p, "/usr/bin/turnserver", "-c",
			std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/stun/turnserver.conf", "--listening-ip",
			"198.51.100.1", "--relay-ip", "198.51.100.1", "--listening-port", "3478", "--pidfile",
			dir.path() + "/turn.pid", "--userdb", dir.path() + "/turndb"},
		dir.path() + "/turn.log");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:3478"); }, 10000))
		<< read_file(dir.path() + "/turn.log");
	peer = callee("uas_move_twice.xml");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0;medianat=stun;stunserver=stun:198.51.100.1:3478";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", nullptr, nullptr, &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();

	ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= 2; }, 10000)) << diag();
	EXPECT_EQ(2, phases_of(call)[1].phase) << diag();
	const std::string line = "network move: call=" + std::to_string(call) + " media=198.51.100.3:";
	EXPECT_TRUE(Recorder::get().has_log(line)) << diag();
	// There is no NAT between the namespaces, so the probe finds the same .3 that the socket has.
	// Only the word in brackets tells an address learned by STUN from the local one.
	EXPECT_TRUE(Recorder::get().has_log(" (stun) reinvite=")) << diag();
	expect_audio_on_the_new_address(call);

	// No STUN server any more: the move waits 800 ms for the probe.
	stun.reset();
	// Phases of the first move stay in the list, so the second is counted from here: with `seen`
	// at 2 the wait is for 4 entries and the result is entry 3.
	const size_t seen = phases_of(call).size();
	// No address went this time; the reset alone makes the call move again.
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= seen + 2; }, 10000)) << diag();
	EXPECT_EQ(2, phases_of(call)[seen + 1].phase) << diag();
	const std::string logs = Recorder::get().all_logs();
	// The first move logged a line with the same beginning, so the last one is looked up and the
	// search for `(local)` starts from there.
	const size_t at = logs.rfind(line);
	ASSERT_NE(at, std::string::npos);
	EXPECT_NE(logs.find(" (local) reinvite=", at), std::string::npos) << logs.substr(at, 200);
	const std::string moved = "network move: call=" + std::to_string(call) + " moved status=200 after=";
	const size_t m = logs.rfind(moved);
	ASSERT_NE(m, std::string::npos) << diag();
	// atoi stops at the first character that isn't a digit, so it reads just the milliseconds
	// after `after=`. Only the lower bound is checked; a slow machine may take longer.
	EXPECT_GE(atoi(logs.c_str() + m + moved.size()), 800) << logs.substr(m, 100);
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// A line with TURN: the call's media go through a relay allocated from its
// address. When that address goes, the relay is allocated again from the
// new one before the re-INVITE, which offers the new relay; the echo comes
// back through it.
class NetMoveTurn : public NetMove {
protected:
	// The variables turn TURN on for the engine; the account in the test names the server and the
	// login.
	NetMoveTurn()
	{
		env["ROVUZO_ENGINE_ENABLE_TURN"] = "1";
		env["ROVUZO_ENGINE_MEDIANAT"] = "turn";
	}
};

TEST_F(NetMoveTurn, TurnLineAllocatesItsRelayAgainBeforeItsReinvite)
{
	if (access("/usr/bin/turnserver", X_OK) != 0)
		GTEST_SKIP() << "peer missing: turnserver";
	auto turn = std::make_unique<Process>(
		std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_p, "/usr/bin/turnserver", "-c",
			std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/nat/turnserver.conf", "--listening-ip",
			"198.51.100.1", "--relay-ip", "198.51.100.1", "--listening-port", "3478", "--pidfile",
			dir.path() + "/turn.pid", "--userdb", dir.path() + "/turndb"},
		dir.path() + "/turn.log");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:3478"); }, 10000))
		<< read_file(dir.path() + "/turn.log");
	peer = callee("uas_any_moves.xml");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0;medianat=turn;stunserver=turn:198.51.100.1:3478;"
		      "stunuser=alice;stunpass=wonderland-relay";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
	engine_set_sip_capture_enabled(1);
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", nullptr, nullptr, &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag() << read_file(dir.path() + "/turn.log");
	ASSERT_TRUE(wait_until([&] { return received(call) > 10; }, 5000)) << diag();
	// The offered address is the server's .1, because the relay is on the server and not on the
	// engine's interface.
	const std::string offered = "network move: call=" + std::to_string(call) + " media=198.51.100.1:";

	ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= 2; }, 10000)) << diag();
	EXPECT_EQ(2, phases_of(call)[1].phase) << diag();
	EXPECT_TRUE(Recorder::get().has_log("turn: network moved; allocating again for 1 media")) << diag();
	EXPECT_TRUE(Recorder::get().has_log(offered)) << diag();
	EXPECT_TRUE(Recorder::get().has_log(" (relay) reinvite=")) << diag();
	// Both offers name a relay of the server, the second a new one.
	std::vector<std::string> offers;
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		for (auto &t : Recorder::get().traces)
			if (t.direction && t.message.rfind("INVITE ", 0) == 0)
				offers.push_back(t.message);
	}
	// The first INVITE and the re-INVITE, nothing more. An ASSERT, since `offers[1]` is read
	// below.
	ASSERT_EQ(2u, offers.size()) << diag();
	// Cuts out the port: `m=audio ` has 8 characters, so from `m=audio 49170 RTP/AVP` it takes
	// what stands between there and the next space, `49170`. Without an audio line it returns an
	// empty string.
	const auto media = [](const std::string &sdp) {
		const auto at = sdp.find("m=audio ");
		return at == std::string::npos ? std::string() : sdp.substr(at + 8, sdp.find(' ', at + 8) - at - 8);
	};
	for (const auto &o : offers)
		EXPECT_NE(o.find("c=IN IP4 198.51.100.1"), std::string::npos) << o;
	// Both relays have the server's address, so a different port is what shows that the second was
	// newly allocated.
	EXPECT_NE(media(offers[0]), media(offers[1])) << offers[0] << offers[1];
	// Counts the echo here instead of calling expect_audio_on_the_new_address, which also wants a
	// media address on .3, while this call offers its relay on .1.
	const uint32_t before = received(call);
	EXPECT_TRUE(wait_until([&] { return received(call) > before + 25; }, 5000))
		<< "received " << before << " then " << received(call) << "\n"
		<< diag();

	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

// Turns ICE on through the engine's variables; the account in the test selects it with
// `medianat=ice`.
class NetMoveIce : public NetMove {
protected:
	NetMoveIce()
	{
		env["ROVUZO_ENGINE_ENABLE_ICE"] = "1";
		env["ROVUZO_ENGINE_MEDIANAT"] = "ice";
	}
};

// A line with ICE: the move ends ICE (its candidates came from the address
// that went), and the re-INVITE offers the new local address without ICE
// attributes; the audio goes on there.
TEST_F(NetMoveIce, IceLineEndsIceAndMovesWithItsLocalAddress)
{
	peer = callee("uas_move.xml");
	ASSERT_TRUE(wait_until(
		[&] { return run("ip netns exec " + ns_p + " ss -lun | grep -q 198.51.100.1:5060"); }, 5000));
	engine_account_config acc{};
	acc.address = "<sip:alice@198.51.100.2>;regint=0;medianat=ice";
	int32_t id = -1;
	ASSERT_EQ(engine_register_account(&acc, &id), 0) << diag();
	engine_set_sip_capture_enabled(1);
	int32_t call = -1;
	ASSERT_EQ(engine_make_call_with_context(id, "sip:bob@198.51.100.1:5060", nullptr, nullptr, &call), 0) << diag();
	ASSERT_TRUE(wait_state(call, 5)) << diag();
	ASSERT_TRUE(wait_until([&] { return received(call) > 10; }, 5000)) << diag();

	ASSERT_TRUE(run("ip -n " + ns_e + " addr del 198.51.100.2/24 dev rvzE"));
	ASSERT_EQ(engine_reset_transports(0, 1), 0) << diag();
	ASSERT_TRUE(wait_until([&] { return phases_of(call).size() >= 2; }, 10000)) << diag();
	EXPECT_EQ(2, phases_of(call)[1].phase) << diag();
	EXPECT_TRUE(Recorder::get().has_log("ice: network moved; ICE ended, media go on direct")) << diag();
	EXPECT_TRUE(Recorder::get().has_log(" media=198.51.100.3:")) << diag();
	std::vector<std::string> offers;
	{
		std::lock_guard<std::mutex> l(Recorder::get().mu);
		for (auto &t : Recorder::get().traces)
			if (t.direction && t.message.rfind("INVITE ", 0) == 0)
				offers.push_back(t.message);
	}
	ASSERT_EQ(2u, offers.size()) << diag();
	// Shows that the call did start with ICE; otherwise the absence of the attributes in the
	// second offer would prove nothing.
	EXPECT_NE(offers[0].find("a=ice-ufrag"), std::string::npos) << offers[0];
	for (const char *attr : {"a=candidate", "a=ice-ufrag", "a=ice-pwd"})
		EXPECT_EQ(offers[1].find(attr), std::string::npos) << attr << "\n" << offers[1];
	expect_audio_on_the_new_address(call);

	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	ASSERT_TRUE(wait_state(call, 6)) << diag();
	EXPECT_EQ(peer->wait_exit(10000), 0) << diag();
}

} // namespace
