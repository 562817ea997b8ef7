// Incoming calls whose caller signals oddly: SIPp callers that cancel
// across the answer, repeat their INVITE, hang up before the ACK, aim at no
// dialog, use 100rel, leave the offer to us or change the call. Each INVITE
// must make one call, reported up at most once and ended exactly once.
#include "engine_peers.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace engine_test;

namespace {

// When the test answers the incoming call.
enum class Answer {
	never,
	at_once,   // inline, on the SIP thread, when it is announced
	on_repeat, // once the caller's INVITE came a second time
	at_end,    // inline, inside the report of its end (must be refused)
	on_prack,  // refused while the reliable 180 awaits its PRACK, then after it
	on_sent,   // once the engine sent its final answer to the caller's early request
};

} // namespace

TEST_F(EnginePeers, IncomingCallWithOddSignalling)
{
	if (!sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	if (host.empty())
		GTEST_SKIP() << "environment missing: a local IPv4 address for the engine's transports";
	struct Case {
		const char *name, *file;
		std::vector<std::string> keys;
		Answer answer;
		int connected;              // reports of the call being up
		int end_local;              // who sent the BYE: 1 us, 0 the caller, -1 no BYE
		int end_status = 0;         // the status of the end report, 0 any
		const char *tx = "";        // text of a message the engine must have sent, "" none
		const char *user = "alice"; // the line called (rel: with 100rel)
		const char *tx_also = "";   // more text of that message, "" none
	} cases[] = {
		{"CANCEL while ringing, answered in the end report", "uac_odd_cancel.xml", {"-key", "rel", "X-No: 1"},
			Answer::at_end, 0, -1, 0, "SIP/2.0 487 "},
		{"CANCEL while a reliable 180 awaits its PRACK", "uac_odd_cancel.xml",
			{"-key", "rel", "Supported: 100rel"}, Answer::never, 0, -1, 0, "SIP/2.0 487 ", "rel"},
		{"CANCEL crossing the 200", "uac_odd_cancel_answered.xml", {}, Answer::at_once, 1, 0},
		{"INVITE repeated while ringing and after the 200", "uac_odd_retransmit.xml", {}, Answer::on_repeat, 1,
			0},
		{"BYE before the ACK", "uac_odd_bye_before_ack.xml", {}, Answer::at_once, -1, 0},
		{"BYE and re-INVITE of no dialog", "uac_odd_wrong_dialog.xml", {}, Answer::at_once, 1, 0, 0,
			"SIP/2.0 481 "},
		{"Supported: 100rel, answered after the PRACK", "uac_odd_prack.xml",
			{"-key", "rel", "Supported: 100rel"}, Answer::on_prack, 1, 0, 0, "RSeq: ", "rel"},
		{"Require: 100rel, answered after the PRACK", "uac_odd_prack.xml", {"-key", "rel", "Require: 100rel"},
			Answer::on_prack, 1, 0, 0, "RSeq: ", "rel"},
		{"offer in the 200, answer in the ACK", "uac_odd_late_offer.xml", {}, Answer::at_once, 1, 0},
		{"offer in the 200, ACK without an answer", "uac_odd_late_offer_bad.xml",
			{"-key", "ack_type", "X-No-Body: 1", "-key", "ack_body", ""}, Answer::at_once, -1, 1},
		{"offer in the 200, ACK answering with a format never offered", "uac_odd_late_offer_bad.xml",
			{"-key", "ack_type", "Content-Type: application/sdp", "-key", "ack_body",
				"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
				"m=audio 40000 RTP/AVP 98\r\na=rtpmap:98 FOO/8000\r\n"},
			Answer::at_once, 0, 1},
		{"re-INVITE putting us on hold (sendonly)", "uac_odd_reinvite.xml",
			{"-key", "re_c", "127.0.0.1", "-key", "re_port", "40000", "-key", "re_a", "a=sendonly"},
			Answer::at_once, 1, 0, 0, "a=recvonly"},
		{"re-INVITE putting us on hold (c=0.0.0.0)", "uac_odd_reinvite.xml",
			{"-key", "re_c", "0.0.0.0", "-key", "re_port", "40000", "-key", "re_a", "a=sendrecv"},
			Answer::at_once, 1, 0},
		{"re-INVITE moving the caller's media", "uac_odd_reinvite.xml",
			{"-key", "re_c", "127.0.0.1", "-key", "re_port", "40100", "-key", "re_a", "a=sendrecv"},
			Answer::at_once, 1, 0},
		{"re-INVITE without SDP, answered in the ACK", "uac_odd2_reinvite_offerless.xml",
			{"-key", "re_a", "a=sendrecv"}, Answer::at_once, 1, 0},
		{"re-INVITE without SDP, ACK answering sendonly", "uac_odd2_reinvite_offerless.xml",
			{"-key", "re_a", "a=sendonly"}, Answer::at_once, 1, 0},
		// The reliable 180 carries no answer, so the INVITE's offer is still open:
		// the UPDATE's offer is refused and the call stays answerable.
		{"UPDATE with an offer after the PRACK, before the answer", "uac_odd2_early_update_rel.xml", {},
			Answer::on_sent, 1, 0, 0, "SIP/2.0 488 ", "rel", "CSeq: 3 UPDATE"},
		{"UPDATE with an offer before the answer, no 100rel", "uac_odd2_early_update.xml",
			{"-key", "req_type", "Content-Type: application/sdp", "-key", "req_body",
				"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
				"m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"},
			Answer::on_sent, 1, 0, 0, "SIP/2.0 488 ", "alice", "CSeq: 2 UPDATE"},
		{"INFO with a DTMF digit before the answer", "uac_odd2_early_info.xml",
			{"-key", "req_type", "Content-Type: application/dtmf-relay", "-key", "req_body",
				"Signal=5\r\nDuration=160\r\n"},
			Answer::on_sent, 1, 0, 0, "SIP/2.0 200 ", "alice", "CSeq: 2 INFO"},
		{"INFO of an unknown type before the answer", "uac_odd2_early_info.xml",
			{"-key", "req_type", "Content-Type: application/x-odd", "-key", "req_body", "odd\r\n"},
			Answer::on_sent, 1, 0, 0, "SIP/2.0 488 ", "alice", "CSeq: 2 INFO"},
	};
	const int32_t alice = add_account("<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0");
	const int32_t rel = add_account("<sip:rel@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0;100rel=yes");
	engine_set_sip_capture_enabled(1);
	auto &r = Recorder::get();
	struct Unhook {
		~Unhook() { Recorder::get().set_in_call_state(nullptr); }
	} unhook;
	const std::string dst = host + ":" + std::to_string(sip_port);
	for (const auto &c : cases) {
		r.clear();
		engine_set_sip_capture_enabled(1);
		std::atomic<int> answered{-1000}; // the answer's result
		const Answer mode = c.answer;
		r.set_in_call_state([&answered, mode](const CallState &s) {
			if (((mode == Answer::at_once || mode == Answer::on_prack) && s.state == 2) ||
				(mode == Answer::at_end && s.state == 6))
				answered = engine_answer_call(s.call, 200);
		});
		std::vector<std::string> args = c.keys;
		args.insert(args.end(), {"-s", c.user, dst});
		auto peer = sipp(c.file, args);
		ASSERT_TRUE(peer->up()) << c.name << ": " << peer->error();
		ASSERT_TRUE(r.wait([&] { return !r.incoming.empty(); })) << c.name << diag();
		Incoming in;
		{
			std::lock_guard<std::mutex> l(r.mu);
			in = r.incoming.front();
		}
		EXPECT_EQ(std::string(c.user) == "rel" ? rel : alice, in.acc) << c.name;
		if (c.answer == Answer::on_prack) {
			ASSERT_TRUE(r.wait([&] {
				for (auto &t : r.traces)
					if (t.direction == 1 && t.message.find("CSeq: 2 PRACK") != std::string::npos)
						return true;
				return false;
			})) << c.name
			    << ": no PRACK answered\n"
			    << diag();
			EXPECT_EQ(RV_EAGAIN, answered.load()) << c.name << ": answer before the PRACK";
			answered = engine_answer_call(in.call, 200);
		}
		auto sent_tx = [&c] {
			for (auto &t : Recorder::get().traces)
				if (t.direction == 1 && t.message.find(c.tx) != std::string::npos &&
					t.message.find(c.tx_also) != std::string::npos)
					return true;
			return false;
		};
		if (c.answer == Answer::on_sent) {
			ASSERT_TRUE(r.wait(sent_tx)) << c.name << ": nothing sent with " << c.tx << c.tx_also << "\n"
						     << diag();
			answered = engine_answer_call(in.call, 200);
		}
		if (c.answer == Answer::on_repeat) {
			ASSERT_TRUE(r.wait([&] {
				int n = 0;
				for (auto &t : r.traces)
					n += t.direction == 0 && t.method == "INVITE" && t.call_id == in.sip_call_id;
				return n >= 2;
			})) << c.name
			    << ": the INVITE came once\n"
			    << diag();
			// The repeat's 180 leaves before the answer.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			answered = engine_answer_call(in.call, 200);
		}
		EXPECT_EQ(0, peer->wait_exit(20000)) << c.name << diag();
		ASSERT_TRUE(wait_state(in.call, 6)) << c.name << ": the call stays up\n" << diag();
		// Late reports (a second end, a second call) would come now.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		std::vector<CallState> states;
		std::vector<EndInfo> ends;
		std::vector<Trace> traces;
		size_t calls;
		{
			std::lock_guard<std::mutex> l(r.mu);
			states = r.states;
			ends = r.ends;
			traces = r.traces;
			calls = r.incoming.size();
		}
		EXPECT_EQ(1u, calls) << c.name << ": calls announced\n" << diag();
		int up = 0, ended = 0;
		for (auto &s : states) {
			up += s.call == in.call && s.state == 5;
			if (s.call == in.call && s.state == 6) {
				++ended;
				if (c.end_status) {
					EXPECT_EQ(c.end_status, s.status) << c.name << ": " << s.text;
				}
			}
		}
		EXPECT_EQ(1, ended) << c.name << ": end reports\n" << diag();
		if (c.connected >= 0) {
			EXPECT_EQ(c.connected, up) << c.name << ": up reports\n" << diag();
		} else {
			EXPECT_LE(up, 1) << c.name << ": up reports\n" << diag();
		}
		switch (c.answer) {
		case Answer::never:
			break;
		case Answer::at_end:
			EXPECT_NE(0, answered.load()) << c.name << ": an ended call was answered";
			break;
		default:
			EXPECT_EQ(0, answered.load()) << c.name << ": the answer was refused\n" << diag();
		}
		if (c.end_local < 0) {
			EXPECT_TRUE(ends.empty()) << c.name << ": a BYE was reported";
		} else {
			ASSERT_EQ(1u, ends.size()) << c.name << ": BYE reports\n" << diag();
			EXPECT_EQ(c.end_local, ends[0].local) << c.name;
			EXPECT_EQ("BYE", ends[0].method) << c.name;
		}
		if (*c.tx) {
			bool sent = false;
			for (auto &t : traces)
				sent |= t.direction == 1 && t.message.find(c.tx) != std::string::npos &&
					t.message.find(c.tx_also) != std::string::npos;
			EXPECT_TRUE(sent) << c.name << ": nothing sent with " << c.tx << c.tx_also << "\n" << diag();
		}
		// Nothing provisional follows a final answer to the INVITE.
		bool final = false;
		for (auto &t : traces) {
			if (t.direction != 1 || t.call_id != in.sip_call_id ||
				t.message.find("CSeq: 1 INVITE") == std::string::npos)
				continue;
			const bool provisional = t.message.rfind("SIP/2.0 1", 0) == 0;
			EXPECT_FALSE(final && provisional)
				<< c.name << ": " << t.message.substr(0, t.message.find('\r'));
			final |= !provisional && t.message.rfind("SIP/2.0 ", 0) == 0;
		}
	}
}
