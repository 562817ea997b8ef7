// Calls between our own user agents on loopback (one group, one stack: an
// agent calls another through the SIP transport), and crafted INVITEs,
// OPTIONS and REFERs from a raw UDP peer with the answers they must get.
#include "ua_testutil.h"

#include "../../base/tests/sip_testutil.h"
#include "../src/call/call_int.h"
#include "call_audio.h"
#include "linphone_peer.h"

#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/stream.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <base/sip/auth.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using siptest::run_until;
using uatest::Event;
using uatest::Group;
using uatest::RawPeer;

namespace {

using callaudio::hear_each_other;
using callaudio::Voice;

// The agents' voices in the calls that check sound.
const Voice kAlice{"alice", 440}, kBob{"bob", 1000};
// linphone's microphone.
constexpr double kLinphoneTone = 700;

// Fixture for calls between agents that share one SIP stack and one main loop. A test first calls
// agents(), then drives calls and waits with run_until(), which lets the stack work, until the
// expected events are counted. Event counts grow over the whole test, so a later step compares
// with a higher number or with a count taken before it. The helpers use ASSERT, which leaves the
// helper but not the test; that is why callers check HasFatalFailure() after them.
class CallUa : public Group {
protected:
	void SetUp() override
	{
		Group::SetUp();
		if (HasFatalFailure())
			return;
	}
	void TearDown() override
	{
		// Sessions hold their agents until their BYE exchange ends: let
		// every call end on the wire before the agents go.
		for (struct ua *ua : uas_) {
			// Without a call argument ua_hangup() ends the newest call and takes it off the list
			// at once, so the loop comes to an end without running the main loop.
			while (!list_isempty(ua_calls(ua)))
				ua_hangup(ua, nullptr, 0, nullptr);
		}
		// There is no session socket if the test was skipped or failed before the stack was up.
		// The result is ignored: after three seconds the forced stop below goes ahead anyway.
		if (uag_sipsess_sock())
			(void)run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 3000);
		// Comes before the sound devices and the codec go, since the agents' calls use both.
		ua_stop_all(true);
		// The pointer is static and leads into this fixture, while the handler may still be called
		// until the group has closed the stack.
		trace_ = nullptr;
		audio_.close();
		module_unload("g711");
		Group::TearDown();
	}

	// Starts the group with the extra configuration and makes the agents.
	void agents(const std::string &conf, const std::vector<std::string> &lines)
	{
		// The extra configuration is appended as it is, so each of its settings needs its own line
		// end.
		ASSERT_EQ(0, start("call_accept yes\n" + conf));
		// The codec has to be there before calls are made, as their offers and answers need a
		// common audio format; G.711 brings PCMU, which the crafted offers use.
		ASSERT_EQ(0, module_load(nullptr, "g711"));
		// Set before the handler is installed, so that the first message is already recorded.
		trace_ = &traces_;
		sip_set_trace_handler(uag_sip(), trace_h);
		// The account lines name the devices "tone" and "rec", so these are registered before the
		// first agent is made.
		ASSERT_EQ(0, audio_.open());
		struct sa la;
		ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr));
		// The UDP address the stack got; its port goes into the URIs and its whole address is
		// where the raw peers send.
		sip_ = la;
		for (const auto &l : lines) {
			struct ua *ua = nullptr;
			ASSERT_EQ(0, ua_alloc(&ua, l.c_str())) << l;
			// The index follows the order of the account lines. The pointers are plain ones, so a
			// test that stops the agents itself must empty the list before TearDown walks it.
			uas_.push_back(ua);
		}
	}

	// All agents listen on the same address and port; the user part alone decides which of them a
	// request reaches.
	std::string uri(const char *user) const
	{
		return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(sa_port(&sip_));
	}

	// The oldest call of the agent, or null without one.
	static struct call *first_call(struct ua *ua)
	{
		struct le *le = list_head(ua_calls(ua));
		return le ? static_cast<struct call *>(le->data) : nullptr;
	}
	// New calls join at the end of the list, so this is the newest call, or null without one.
	static struct call *last_call(struct ua *ua)
	{
		struct le *le = list_tail(ua_calls(ua));
		return le ? static_cast<struct call *>(le->data) : nullptr;
	}

	// Goes into failure messages, where it tells a call without any media from one with the wrong
	// sound.
	static uint32_t rx_packets(struct call *call)
	{
		return stream_metric_get_rx_n_packets(audio_strm(call_audio(call)));
	}

	// a calls b; both calls established. Returns a's call and b's call.
	void establish(struct ua *a, struct ua *b, const char *buser, struct call **ac, struct call **bc)
	{
		// Each call raises the event twice, once at either end, so two more than before means that
		// this call is up on both sides, even if earlier calls of the test were.
		const size_t before = count(UA_EVENT_CALL_ESTABLISHED);
		// The outgoing call is stored through ac at once, long before the far side has seen the
		// INVITE.
		ASSERT_EQ(0, ua_connect(a, ac, nullptr, uri(buser).c_str(), VIDMODE_OFF));
		// b must have no call beforehand: the event count may still stand from an earlier call,
		// and then an older call would be taken for the new one.
		ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING, b) > 0 && last_call(b); }));
		*bc = last_call(b);
		// Still unanswered, so it was not accepted by itself and the 200 below is the answer that
		// sets it up.
		ASSERT_EQ(CALL_STATE_INCOMING, call_state(*bc));
		ASSERT_EQ(0, call_answer(*bc, 200, VIDMODE_OFF));
		ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_ESTABLISHED) >= before + 2; }));
		EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(*ac));
		EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(*bc));
	}

	// First lines of the SIP messages sent and received, for failure reports.
	static void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt,
		size_t len, void *)
	{
		// The packet has a length and no terminating zero, so the string is built from both.
		const std::string text(reinterpret_cast<const char *>(pkt), len);
		// A static function can't see the fixture and goes through trace_. One line per message is
		// kept, cut at the first CR, unless the environment variable asks for the whole text; a
		// message without a CR is kept whole.
		if (trace_)
			trace_->push_back((sent ? "> " : "< ") +
					  (getenv("ROVUZO_TRACE_FULL") ? text : text.substr(0, text.find('\r'))));
	}
	// Null outside a running test, which makes the handler drop what it gets.
	static inline std::vector<std::string> *trace_ = nullptr;
	std::vector<std::string> traces_;

	// Prints three blocks one after the other: SIP messages, log lines, events. The order within a
	// block is that of arrival, but nothing relates the blocks in time.
	std::string dump() const
	{
		std::string s;
		for (const auto &t : traces_)
			s += t + "\n";
		for (const auto &l : lines_)
			s += l;
		for (const auto &e : events_)
			s += "event " + std::to_string(e.ev) + " " + e.text + "\n";
		return s;
	}

	// Gives a visible placeholder when no such event came, so that a comparison fails with a
	// readable text instead of reading from an empty list.
	std::string last_text(enum ua_event ev, const struct ua *ua = nullptr) const
	{
		const auto v = events_of(ev, ua);
		return v.empty() ? std::string("(none)") : v.back().text;
	}

	struct sa sip_ = {};
	std::vector<struct ua *> uas_;
	callaudio::Devices audio_;
};

} // namespace

TEST_F(CallUa, EstablishAudioBothWaysHoldDtmfRefreshAndHangUp)
{
	// Alice sends her keys as SIP INFO, so the digits further down reach bob as signalling and do
	// not depend on the media stream.
	agents("", {"<sip:alice@127.0.0.1>;regint=0;dtmfmode=info" + kAlice.params(),
			   "<sip:bob@127.0.0.1>;regint=0" + kBob.params()});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	struct call *ac = nullptr, *bc = nullptr;
	establish(alice, bob, "bob", &ac, &bc);
	if (HasFatalFailure())
		return;

	EXPECT_EQ(1u, count(UA_EVENT_CALL_OUTGOING, alice));
	// The outgoing event carries the dialled URI.
	EXPECT_EQ(uri("bob"), events_of(UA_EVENT_CALL_OUTGOING, alice)[0].text);
	EXPECT_EQ(1u, count(UA_EVENT_CALL_ANSWERED, alice));
	// Equal Call-IDs show that the two calls are the ends of one dialog. One side is made a
	// std::string so that contents are compared and not pointers.
	EXPECT_EQ(std::string(call_id(ac)), call_id(bc));
	EXPECT_TRUE(call_has_audio(ac));
	EXPECT_TRUE(call_has_audio(bc));

	// Each hears the other's tone.
	ASSERT_TRUE(hear_each_other(kAlice, kBob)) << rx_packets(ac) << " " << rx_packets(bc);

	// Hold and resume by alice: bob sees the peer's hold and resume.
	ASSERT_EQ(0, call_hold(ac, true));
	EXPECT_TRUE(call_is_onhold(ac));
	// The event at bob follows from alice's new offer, so it needs the main loop, while alice's
	// own state changed as soon as call_hold() returned.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_HOLD, bob) == 1; }));
	EXPECT_EQ(0, call_hold(ac, true)); // already held: nothing
	ASSERT_EQ(0, call_hold(ac, false));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_RESUME, bob) == 1; }));
	// Both directions have to come back, not just the one that alice had paused.
	EXPECT_TRUE(hear_each_other(kAlice, kBob)) << "after the resume";

	// DTMF as SIP INFO from alice; keys outside the set are refused.
	EXPECT_EQ(RV_EINVAL, call_send_digit(ac, 'x'));
	// This is the value 4, not the character '4'. It is accepted but must not show up as a key:
	// the wait below takes the first DTMF_END at bob, and the last start by then has to be "5".
	EXPECT_EQ(0, call_send_digit(ac, 4));
	ASSERT_EQ(0, call_send_digit(ac, '5'));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_DTMF_END, bob) == 1; }));
	EXPECT_EQ("5", last_text(UA_EVENT_CALL_DTMF_START, bob));

	// A refresh keeps the agreed ports on both sides.
	const uint16_t bob_sees = sa_port(sdp_media_raddr(stream_sdpmedia(audio_strm(call_audio(bc)))));
	// The port each side sends to, noted before the refresh and compared with the same expressions
	// after it.
	const uint16_t alice_sees = sa_port(sdp_media_raddr(stream_sdpmedia(audio_strm(call_audio(ac)))));
	// The hold and the resume may have brought remote descriptions already, so the wait looks for
	// one more than now.
	const size_t remote_sdp = count(UA_EVENT_CALL_REMOTE_SDP, alice);
	// A refresh is not permitted at every moment, so the test lets the main loop run until the
	// call allows it.
	ASSERT_TRUE(run_until([&] { return call_refresh_allowed(ac); }));
	ASSERT_EQ(0, call_refresh(ac));
	// Alice gets this event when bob's answer to the refresh has arrived; comparing the ports
	// earlier would prove nothing.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_REMOTE_SDP, alice) > remote_sdp; }));
	EXPECT_EQ(bob_sees, sa_port(sdp_media_raddr(stream_sdpmedia(audio_strm(call_audio(bc))))));
	EXPECT_EQ(alice_sees, sa_port(sdp_media_raddr(stream_sdpmedia(audio_strm(call_audio(ac))))));
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(ac));

	// Alice hangs up; bob's call closes.
	ua_hangup(alice, ac, 0, nullptr);
	// The side that hangs up gets its closed event inside ua_hangup(), with a fixed local text;
	// bob learns of it over the wire and needs the wait below.
	EXPECT_EQ("Rejected by user", last_text(UA_EVENT_CALL_CLOSED, alice));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, bob) == 1; }));
	EXPECT_TRUE(list_isempty(ua_calls(alice)));
	EXPECT_TRUE(list_isempty(ua_calls(bob)));
}

// A re-INVITE offer without a common audio format is refused and leaves
// the agreed media as it was; one with a common format is taken, and so is
// one that removes the audio with port 0.
TEST_F(CallUa, ReinviteOfferWithoutACommonCodecKeepsTheMedia)
{
	agents("",
		{"<sip:alice@127.0.0.1>;regint=0" + kAlice.params(), "<sip:bob@127.0.0.1>;regint=0" + kBob.params()});
	if (HasFatalFailure())
		return;
	struct call *ac = nullptr, *bc = nullptr;
	establish(uas_[0], uas_[1], "bob", &ac, &bc);
	if (HasFatalFailure())
		return;
	// Looks the address up anew on each use, because the offers below may change it.
	auto remote = [&] { return sdp_media_raddr(stream_sdpmedia(audio_strm(call_audio(ac)))); };
	// A copy, not a pointer: it must keep the old address while the call's own one changes.
	const struct sa agreed = *remote();
	// The rows run in order on one call, and each starts from what the one before left. The
	// refused offer keeps the agreed port, the next moves it to 7002, and the last sets it to 0
	// and takes the audio away, which is why it stands at the end.
	const struct {
		const char *name, *m_line;
		int err;
		bool audio;    // the call has audio afterwards
		uint16_t port; // the remote audio port afterwards
	} cases[] = {
		{"only G.729", "m=audio 7000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n", RV_ENOTSUP, true,
			sa_port(&agreed)},
		{"PCMU on a new port", "m=audio 7002 RTP/AVP 0\r\n", 0, true, 7002},
		{"audio port 0", "m=audio 0 RTP/AVP 0\r\n", 0, false, 0},
	};
	for (const auto &c : cases) {
		const std::string sdp = std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
						    "t=0 0\r\n") +
					c.m_line;
		// This request never travels: it is decoded and handed straight to the offer handler. Its
		// tags, Call-ID and Via therefore need not match the real dialog. It does need real CRLF
		// line ends, as no peer converts them here.
		const std::string text = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n"
					 "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-r1\r\n"
					 "From: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag=a\r\n"
					 "Call-ID: x\r\nCSeq: 2 INVITE\r\nContent-Type: application/sdp\r\n"
					 "Content-Length: " +
					 std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
		struct mbuf *mb = mbuf_alloc(text.size());
		ASSERT_EQ(0, mbuf_write_str(mb, text.c_str())) << c.name;
		// The decoder reads from the position, which the write left at the end.
		mb->pos = 0;
		struct sip_msg *msg = nullptr;
		ASSERT_EQ(0, sip_msg_decode(&msg, mb)) << c.name;
		struct mbuf *desc = nullptr;
		// Stands in for what the session layer does when a re-INVITE arrives on alice's call.
		EXPECT_EQ(c.err, call_sdp_offer_handler(&desc, msg, ac)) << c.name;
		// An answer is handed out only together with success, and the test then owns it.
		EXPECT_EQ(c.err == 0, desc != nullptr) << c.name;
		EXPECT_EQ(c.audio, call_has_audio(ac)) << c.name;
		// For the refused row this is still the port agreed when the call was set up, so the offer
		// left no trace in the media.
		EXPECT_EQ(c.port, sdp_media_rport(stream_sdpmedia(audio_strm(call_audio(ac))))) << c.name;
		mem_deref(desc);
		mem_deref(msg);
		mem_deref(mb);
	}
	(void)bc;
}

// With BUNDLE configured the caller offers the group and the mid extension,
// the callee echoes them, both streams become Base and audio flows.
TEST_F(CallUa, BundleConfiguredGroupsTheCallsStreams)
{
	agents("avt_bundle yes\n",
		{"<sip:alice@127.0.0.1>;regint=0" + kAlice.params(), "<sip:bob@127.0.0.1>;regint=0" + kBob.params()});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	struct call *ac = nullptr, *bc = nullptr;
	establish(alice, bob, "bob", &ac, &bc);
	if (HasFatalFailure())
		return;
	// Both ends must reach the same result, the caller from the answer and the callee from the
	// offer.
	for (struct call *c : {ac, bc}) {
		struct stream *strm = audio_strm(call_audio(c));
		EXPECT_EQ(BUNDLE_BASE, bundle_state(stream_bundle(strm)));
		// The mid and the extension number are chosen by the caller; finding the same "0" and 1 at
		// the callee shows that it took them over from the offer.
		EXPECT_STREQ("0", stream_mid(strm));
		EXPECT_EQ(1u, bundle_extmap_mid(stream_bundle(strm)));
	}
	// The signalling may agree and the media still be lost, so the sound is checked as well.
	ASSERT_TRUE(hear_each_other(kAlice, kBob)) << rx_packets(ac) << " " << rx_packets(bc);
	ua_hangup(alice, ac, 0, nullptr);
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, bob) == 1; }));
}

TEST_F(CallUa, ForcedStopWithCallsUpClosesTheStackAtOnce)
{
	agents("", {"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct call *ac = nullptr, *bc = nullptr;
	establish(uas_[0], uas_[1], "bob", &ac, &bc);
	if (HasFatalFailure())
		return;

	// The calls' BYEs start as the agents go; the sessions that send them
	// must not keep the agents (and the stack) past a forced stop.
	uas_.clear();
	// The list was emptied first because this call ends the agents, and TearDown would otherwise
	// use pointers to them.
	ua_stop_all(true);
	EXPECT_FALSE(logged("ua: in use")) << dump();
	// The main loop is not run between the stop and these checks, so the agents must be gone and
	// the close must not be postponed by the time ua_stop_all() returns.
	EXPECT_FALSE(uag_delayed_close());
	EXPECT_TRUE(list_isempty(uag_list()));
	// No session is left waiting for the answer to its BYE either.
	EXPECT_EQ(0u, sipsess_sock_terminating(uag_sipsess_sock()));
}

TEST_F(CallUa, RejectAndCancel)
{
	agents("", {"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];

	// Bob rejects with the default busy status.
	struct call *ac = nullptr;
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, uri("bob").c_str(), VIDMODE_OFF));
	// Bob's call is waited for too, since the next line hangs it up without naming it.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_RINGING, alice) == 1 && last_call(bob); }));
	// No call and no status are given, so the newest call is rejected with the default, which
	// alice sees as 486.
	ua_hangup(bob, nullptr, 0, nullptr);
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) == 1; })) << dump();
	EXPECT_EQ("486 Busy Here", last_text(UA_EVENT_CALL_CLOSED, alice));

	// Alice cancels before an answer: no setup time.
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, uri("bob").c_str(), VIDMODE_OFF));
	// Two, because the rejected call rang as well.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_RINGING, alice) == 2; }));
	// The call rings but was never answered, so there is no setup time to report.
	EXPECT_EQ(0u, call_setup_duration(ac));
	ua_hangup(alice, ac, 0, nullptr);
	// Bob's first closed event came from his own rejection; the second can come only from the
	// CANCEL.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, bob) == 2; }));
	EXPECT_TRUE(list_isempty(ua_calls(bob)));
}

TEST_F(CallUa, BlindTransferDecidedByTheApplication)
{
	// Only bob's account allows transfers, as he is the one who receives the REFER.
	agents("", {"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0;call_transfer=yes",
			   "<sip:carol@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1], *carol = uas_[2];
	struct call *ac = nullptr, *bc = nullptr;
	establish(alice, bob, "bob", &ac, &bc);
	if (HasFatalFailure())
		return;

	// A REFER never dials by itself: bob's call waits in TRANSFER.
	ASSERT_EQ(0, call_transfer(ac, uri("carol").c_str()));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 1; }));
	EXPECT_EQ(CALL_STATE_TRANSFER, call_state(bc));
	// Still the one call with alice: nothing was dialled on bob's side, and carol has heard
	// nothing.
	EXPECT_EQ(1u, list_count(ua_calls(bob)));
	EXPECT_EQ(0u, count(UA_EVENT_CALL_INCOMING, carol));

	// The application agrees: bob dials the target, linked to the old call.
	struct call *nc = nullptr;
	// Takes the target from the REFER kept with bc, so no URI is passed.
	ASSERT_EQ(0, ua_connect_transfer(bob, &nc, bc));
	EXPECT_EQ(bc, call_related(nc));
	// Carol's call appears once bob's INVITE has reached her; the new call is not up until she
	// answers.
	ASSERT_TRUE(run_until([&] { return last_call(carol) != nullptr; }));
	ASSERT_EQ(0, call_answer(last_call(carol), 200, VIDMODE_OFF));

	// The referrer hears "200 OK" and its call ends.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) == 1; }));
	EXPECT_EQ("Call transfered", last_text(UA_EVENT_CALL_CLOSED, alice));
	// The new call lives on after the referrer's call has ended.
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(nc));
}

TEST_F(CallUa, DeclinedAndFailedTransfersRestoreTheCall)
{
	agents("", {"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0;call_transfer=yes"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	struct call *ac = nullptr, *bc = nullptr;
	establish(alice, bob, "bob", &ac, &bc);
	if (HasFatalFailure())
		return;

	// Declined by the application: the referrer gets a failure.
	ASSERT_EQ(0, call_transfer(ac, "nobody"));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 1; }));
	// Alice gave a bare name; by the time it reaches bob it is a complete SIP URI on 127.0.0.1.
	EXPECT_EQ("sip:nobody@127.0.0.1", last_text(UA_EVENT_CALL_TRANSFER, bob));
	ASSERT_EQ(0, call_refer_decline(bc));
	// The decline takes effect at once, without waiting for the NOTIFY to reach alice.
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(bc));
	// The REFER is settled by the first decline, so there is nothing left to refuse.
	EXPECT_EQ(RV_EINVAL, call_refer_decline(bc));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER_FAILED, alice) == 1; }));
	EXPECT_EQ("603 Declined", last_text(UA_EVENT_CALL_TRANSFER_FAILED, alice));
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(ac));

	// Accepted, but the new call fails: the referring call comes back.
	ASSERT_EQ(0, call_transfer(ac, uri("nobody").c_str()));
	// Two, as the declined transfer above was the first. This target carries the stack's own port,
	// so the call bob places comes back to this stack, where no agent is called "nobody".
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 2; }));
	struct call *nc = nullptr;
	ASSERT_EQ(0, ua_connect_transfer(bob, &nc, bc));
	// The failure of the new call puts bc back from TRANSFER to ESTABLISHED, and its final answer
	// goes on to alice as the outcome.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER_FAILED, bob) == 1; }));
	EXPECT_EQ(CALL_STATE_ESTABLISHED, call_state(bc));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER_FAILED, alice) == 2; }));
	EXPECT_EQ("404 Not Found", last_text(UA_EVENT_CALL_TRANSFER_FAILED, alice));
}

// The application may follow one REFER more than once; each new call links
// to the referring call, and none keeps a link to a call that is gone.
TEST_F(CallUa, TransferFollowedTwiceLeavesNoLinkToTheGoneReferrer)
{
	// Six calls are up together in this stack (one of alice's, three of bob's, two of carol's) and
	// all count towards the limit, so 8 leaves room.
	agents("call_max_calls 8\n",
		{"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0;call_transfer=yes",
			"<sip:carol@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1], *carol = uas_[2];
	struct call *ac = nullptr, *bc = nullptr;
	establish(alice, bob, "bob", &ac, &bc);
	if (HasFatalFailure())
		return;
	ASSERT_EQ(0, call_transfer(ac, uri("carol").c_str()));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 1; }));

	struct call *first = nullptr, *second = nullptr;
	ASSERT_EQ(0, ua_connect_transfer(bob, &first, bc));
	// The same REFER is followed again while the first new call is still ringing.
	ASSERT_EQ(0, ua_connect_transfer(bob, &second, bc));
	ASSERT_TRUE(run_until([&] { return list_count(ua_calls(carol)) == 2; })) << dump();
	EXPECT_EQ(bc, call_related(second));
	// The referring call can hold one link and keeps the newest, while both new calls point back
	// to it.
	EXPECT_EQ(second, call_related(bc));

	ua_hangup(bob, bc, 0, nullptr);
	// Ending bc must clear the links of both new calls, including the first, which bc itself no
	// longer points to. A link left behind would lead to a call that is gone.
	EXPECT_EQ(nullptr, call_related(first)) << "a link to the hung-up referrer";
	EXPECT_EQ(nullptr, call_related(second)) << "a link to the hung-up referrer";
	// Ending the calls afterwards is part of the check, as it would walk over a stale link.
	ua_hangup(bob, first, 0, nullptr);
	ua_hangup(bob, second, 0, nullptr);
	EXPECT_TRUE(list_isempty(ua_calls(bob)));
}

// A second REFER on a call whose first one was followed: when the first
// REFER's notifier, still shared with the call placed for it, fails, it
// must not take the second REFER's notifier away from the call.
TEST_F(CallUa, FailedFirstNotifierLeavesTheSecondReferAlone)
{
	agents("call_max_calls 8\n",
		{"<sip:bob@127.0.0.1>;regint=0;call_transfer=yes", "<sip:carol@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *bob = uas_[0], *carol = uas_[1];
	// A raw peer takes alice's place because the test has to refuse one particular NOTIFY by hand.
	RawPeer peer;
	const std::string ruri = uri("bob");
	const std::string contact = "<sip:peer@127.0.0.1:" + std::to_string(peer.port()) + ">";
	const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=";
	const std::string sdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
				"m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
	// Messages are written with LF and go out with CRLF, so each line end counts one byte more:
	// "ab\n" has 3 characters here and 4 on the wire.
	auto wire_len = [](const std::string &b) { return b.size() + std::count(b.begin(), b.end(), '\n'); };
	ASSERT_EQ(0, peer.send(&sip_, "INVITE " + ruri + " SIP/2.0\n" + via +
					      "z9hG4bKi1\nFrom: <sip:peer@127.0.0.1>;tag=pt\n" + "To: <" + ruri +
					      ">\nCall-ID: twice@127.0.0.1\nCSeq: 1 INVITE\nContact: " + contact +
					      "\nMax-Forwards: 70\nContent-Type: application/sdp\nContent-Length: " +
					      std::to_string(wire_len(sdp)) + "\n\n" + sdp));
	// Returns the nth received message, counted from 0, that starts with the given text, or an
	// empty string. Messages with another start do not use up the count.
	auto find = [&peer](const std::string &start, size_t nth = 0) -> std::string {
		for (const auto &r : peer.received)
			if (r.rfind(start, 0) == 0 && nth-- == 0)
				return r;
		return {};
	};
	ASSERT_TRUE(run_until([&] { return !find("SIP/2.0 180").empty(); })) << dump();
	const std::string ringing = find("SIP/2.0 180");
	const size_t tp = ringing.find("To: ");
	// Cuts the whole To line, up to its CR, out of the ringing answer. It carries the tag that
	// bob's side added, without which the ACK and the REFERs would not belong to the dialog.
	const std::string to = ringing.substr(tp, ringing.find('\r', tp) - tp);
	struct call *bc = last_call(bob);
	ASSERT_NE(nullptr, bc);
	ASSERT_EQ(0, call_answer(bc, 200, VIDMODE_OFF));
	// The ACK to a 200 repeats the CSeq number of the INVITE but is a transaction of its own,
	// hence the new branch.
	ASSERT_EQ(
		0, peer.send(&sip_,
			   "ACK " + ruri + " SIP/2.0\n" + via + "z9hG4bKa1\nFrom: <sip:peer@127.0.0.1>;tag=pt\n" + to +
				   "\nCall-ID: twice@127.0.0.1\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n"));
	// The number serves as CSeq and as part of the branch, so refer(2) and refer(3) are two
	// transactions in one dialog, in rising order as the dialog requires.
	auto refer = [&](int cseq) {
		return "REFER " + ruri + " SIP/2.0\n" + via + "z9hG4bKr" + std::to_string(cseq) +
		       "\nFrom: <sip:peer@127.0.0.1>;tag=pt\n" + to +
		       "\nCall-ID: twice@127.0.0.1\nCSeq: " + std::to_string(cseq) + " REFER\nContact: " + contact +
		       "\nRefer-To: <" + uri("carol") + ">\nMax-Forwards: 70\nContent-Length: 0\n\n";
	};
	ASSERT_EQ(0, peer.send(&sip_, refer(2)));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 1; })) << dump();
	ASSERT_TRUE(run_until([&] { return !find("NOTIFY ").empty(); })) << dump();
	// Copied and left unanswered for now: its transaction stays open, so that the failure can
	// arrive after the second REFER.
	const std::string first_notify = find("NOTIFY ");
	struct call *nc = nullptr;
	// From here on the first REFER's notifier belongs to the new call as well.
	ASSERT_EQ(0, ua_connect_transfer(bob, &nc, bc));
	ASSERT_TRUE(run_until([&] { return last_call(carol) != nullptr; })) << dump();

	// The call placed for the first REFER is still ringing, so its notifier is in use when the
	// second one arrives.
	ASSERT_EQ(0, peer.send(&sip_, refer(3)));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 2; })) << dump();

	// The first REFER's NOTIFY fails.
	std::string resp = "SIP/2.0 481 Subscription Does Not Exist\n";
	// A response must repeat these five headers of the request, or it would not be matched to the
	// NOTIFY's transaction.
	for (const char *h : {"Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: "}) {
		// The search includes the line end before the name, so that a name is found only at the
		// start of a line.
		const size_t at = first_notify.find(std::string("\r\n") + h);
		ASSERT_NE(std::string::npos, at) << h << first_notify;
		// Skips the two bytes of CRLF and copies up to the next CR, so the line comes without its
		// line end and gets the peer's LF.
		resp += first_notify.substr(at + 2, first_notify.find('\r', at + 2) - at - 2) + "\n";
	}
	ASSERT_EQ(0, peer.send(&sip_, resp + "Content-Length: 0\n\n"));
	// A fixed time instead of a condition, since the expected outcome is that nothing changes.
	siptest::run_for(200);
	EXPECT_EQ(CALL_STATE_TRANSFER, call_state(bc));
	// This succeeds only while the call has a notifier; its state alone would not show that the
	// second one was lost.
	EXPECT_EQ(0, call_notify_sipfrag(bc, 180, "Ringing")) << "the second REFER lost its notifier\n" << dump();

	// The referring call goes first; the call placed for it ends after.
	ua_hangup(bob, bc, 0, nullptr);
	// The first notifier's other holder ends after the referring call is gone, which must not
	// reach back to it.
	ua_hangup(carol, last_call(carol), 486, "Busy Here");
	ASSERT_TRUE(run_until([&] { return list_isempty(ua_calls(bob)); })) << dump();
}

TEST_F(CallUa, AttendedTransferReplacesTheConsultedCall)
{
	agents("call_max_calls 8\n",
		{"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0;call_transfer=yes",
			"<sip:carol@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1], *carol = uas_[2];
	// The first letter names the agent that holds the call and the second its far end: ab and ba
	// are the two ends of alice's call with bob, ac and ca those of her call with carol.
	struct call *ab = nullptr, *ba = nullptr, *ac = nullptr, *ca = nullptr;
	establish(alice, bob, "bob", &ab, &ba);
	if (HasFatalFailure())
		return;
	establish(alice, carol, "carol", &ac, &ca);
	if (HasFatalFailure())
		return;

	// Alice asks bob, over the first call, to take her place in the second.
	ASSERT_EQ(0, call_replace_transfer(ab, ac));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_TRANSFER, bob) == 1; }));
	const std::string refer_to = last_text(UA_EVENT_CALL_TRANSFER, bob);
	// The header travels inside a URI and is escaped: "%3B" is a semicolon and "%3D" an equals
	// sign, so this looks for the Call-ID followed by ";to-tag=".
	EXPECT_NE(std::string::npos, refer_to.find("?Replaces=" + std::string(call_id(ac)) + "%3Bto-tag%3D"))
		<< refer_to;

	struct call *bc = nullptr;
	// Bob dials carol with the Replaces part of the target, which names the call that the new one
	// takes over.
	ASSERT_EQ(0, ua_connect_transfer(bob, &bc, ba));
	// Carol's new call replaces her call with alice, which closes.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, carol) >= 1; })) << dump();
	EXPECT_NE(std::string::npos, events_of(UA_EVENT_CALL_CLOSED, carol)[0].text.find("replaced"))
		<< events_of(UA_EVENT_CALL_CLOSED, carol)[0].text;
	// The replaced call has closed, so the newest call is bob's. It still has to be answered like
	// any other.
	struct call *cb = last_call(carol);
	ASSERT_NE(nullptr, cb);
	ASSERT_EQ(0, call_answer(cb, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(bc) == CALL_STATE_ESTABLISHED; }));
	// Two, as alice loses both calls: the one with carol because it was replaced, the one with bob
	// because the transfer succeeded.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) >= 2; }));
}

// Crafted INVITEs from a raw peer and the answers the table gives them.
TEST_F(CallUa, IncomingInviteChecks)
{
	// With room for a single call, a row that left one behind would spoil the next; the check at
	// the end of the loop keeps them apart.
	agents("call_max_calls 1\n", {"<sip:bob@127.0.0.1>;regint=0", "<sip:rel@127.0.0.1>;regint=0;100rel=required",
					     "<sip:auto@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;

	const std::string sdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
				"m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
	// A well-formed offer that differs from the first in its address family alone, so the 488 must
	// come from that.
	const std::string sdp6 = "v=0\no=- 1 1 IN IP6 ::1\ns=-\nc=IN IP6 ::1\nt=0 0\n"
				 "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
	// Offers one format that nobody here has, under a dynamic payload number.
	const std::string sdp_nocodec = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
					"m=audio 40000 RTP/AVP 98\na=rtpmap:98 FOO/8000\n";
	// The rtpmap line lacks the clock rate after the codec name.
	const std::string sdp_broken = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
				       "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU\n";
	// The fields with defaults come last, so that most rows can leave them out. A null "refused"
	// is a check too: that answer must come without the event.
	struct Case {
		const char *name;
		const char *user;
		const char *branch;
		const char *extra;
		std::string body;
		const char *want;    // start of the final answer
		const char *header;  // a header line the answer must carry
		const char *refused; // event 37 text, or null
		const char *version = "SIP/2.0";
		const char *scheme = "sip";
		const char *ctype = "application/sdp";
		size_t missing = 0; // body bytes Content-Length counts but the datagram lacks
	} cases[] = {
		{"no agent", "nobody", "z9hG4bKa", "", sdp, "SIP/2.0 404 Not Found", nullptr, "404 Not Found"},
		{"unknown Require", "bob", "z9hG4bKb", "Require: timer\n", sdp, "SIP/2.0 420 Bad Extension",
			"Unsupported: timer", "420 Bad Extension"},
		{"100rel required", "rel", "z9hG4bKc", "", sdp, "SIP/2.0 421 Extension required", "Require: 100rel",
			nullptr},
		{"IPv6 offer", "bob", "z9hG4bKd", "", sdp6, "SIP/2.0 488 Not Acceptable Here", nullptr, nullptr},
		{"no common codec", "bob", "z9hG4bKe", "", sdp_nocodec, "SIP/2.0 488 Not Acceptable Here", nullptr,
			nullptr},
		{"auto-answer demanded", "auto", "z9hG4bKf", "Answer-Mode: Auto;require\n", sdp,
			"SIP/2.0 486 Busy Here", nullptr, nullptr},
		{"unknown Replaces", "bob", "z9hG4bKg", "Replaces: nosuch@x;to-tag=1;from-tag=2\n", sdp,
			"SIP/2.0 481 Call/Transaction Does Not Exist", nullptr, nullptr},
		{"other SIP version", "bob", "z9hG4bKh", "", sdp, "SIP/2.0 505 Version Not Supported", nullptr, nullptr,
			"SIP/3.0"},
		{"unknown URI scheme", "bob", "z9hG4bKi", "", sdp, "SIP/2.0 416 Unsupported URI Scheme", nullptr,
			"416 Unsupported URI Scheme", "SIP/2.0", "foo"},
		{"body not SDP", "bob", "z9hG4bKj", "", "hello\n", "SIP/2.0 415 Unsupported Media Type",
			"Accept: application/sdp", nullptr, "SIP/2.0", "sip", "text/plain"},
		{"malformed offer", "bob", "z9hG4bKk", "", sdp_broken, "SIP/2.0 488 Not Acceptable Here", nullptr,
			nullptr},
		{"body cut short", "bob", "z9hG4bKl", "", sdp, "SIP/2.0 400 Bad Request", nullptr, nullptr, "SIP/2.0",
			"sip", "application/sdp", 10},
	};
	// Gives each row its own tag and Call-ID, so that no INVITE is taken for part of an earlier
	// one.
	int n = 0;
	for (const auto &c : cases) {
		++n;
		// A new peer for each row starts with nothing received, so a late answer to another row
		// can't be mistaken for this one's.
		RawPeer peer;
		// Built by hand instead of with uri(), because the scheme is one of the things that vary.
		const std::string ruri =
			std::string(c.scheme) + ":" + c.user + "@127.0.0.1:" + std::to_string(sa_port(&sip_));
		const std::string req =
			"INVITE " + ruri + " " + c.version +
			"\n"
			"Via: SIP/2.0/UDP 127.0.0.1:" +
			std::to_string(peer.port()) + ";branch=" + c.branch + ";rport\n" +
			"From: <sip:peer@127.0.0.1>;tag=p" + std::to_string(n) + "\nTo: <" + ruri +
			">\nCall-ID: crafted" + std::to_string(n) +
			"@127.0.0.1\nCSeq: 1 INVITE\nContact: <sip:peer@127.0.0.1:" + std::to_string(peer.port()) +
			">\nMax-Forwards: 70\n" + c.extra + "Content-Type: " + c.ctype + "\nContent-Length: " +
			std::to_string(c.body.size() + std::count(c.body.begin(), c.body.end(), '\n') + c.missing) +
			"\n\n";
		// The event count runs on over the rows, so each row compares with the value before its
		// own request.
		const size_t refused = count(UA_EVENT_SIPSESS_REFUSED);
		ASSERT_EQ(0, peer.send(&sip_, req + c.body)) << c.name;
		// Skips provisional answers, 100 to 199, and returns the first other message, or an empty
		// string while there is none.
		auto final_answer = [&peer]() -> std::string {
			for (const auto &r : peer.received)
				if (r.rfind("SIP/2.0 1", 0) != 0)
					return r;
			return {};
		};
		ASSERT_TRUE(run_until([&] { return !final_answer().empty(); })) << c.name;
		const std::string ans = final_answer();
		// rfind() with position 0 can match at the very start only, so 0 means "begins with".
		EXPECT_EQ(0u, ans.rfind(c.want, 0)) << c.name << ": " << ans << dump();
		if (c.header) {
			EXPECT_NE(std::string::npos, ans.find(c.header)) << c.name << ": " << ans;
		}
		if (c.refused) {
			// Stops the test on a mismatch, because the last event text would then belong to an
			// earlier row.
			ASSERT_EQ(refused + 1, count(UA_EVENT_SIPSESS_REFUSED)) << c.name;
			EXPECT_EQ(c.refused, last_text(UA_EVENT_SIPSESS_REFUSED)) << c.name;
		} else {
			EXPECT_EQ(refused, count(UA_EVENT_SIPSESS_REFUSED)) << c.name;
		}
		// A refused INVITE must not leave a call behind, whichever check turned it down.
		EXPECT_EQ(0u, uag_call_count()) << c.name;
	}
}

// INVITEs the agent can take ring though their Via branch lacks the magic
// cookie of newer agents or a media line the call does not use is malformed.
TEST_F(CallUa, IncomingInvitesThatStillRing)
{
	agents("", {"<sip:bob@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	const std::string audio = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
				  "m=audio 40000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
	// The video row adds an rtpmap without a clock rate and an fmtp without parameters to a good
	// audio offer. The same kind of error in the audio section would cost the call.
	struct Case {
		const char *name;
		const char *branch;
		std::string body;
	} cases[] = {
		{"branch without the cookie", "xyz1", audio},
		{"malformed unused video line", "z9hG4bKv",
			audio + "m=video 40002 RTP/AVP 96\na=rtpmap:96 H264\na=fmtp:96\n"},
	};
	int n = 0;
	for (const auto &c : cases) {
		++n;
		RawPeer peer;
		const std::string ruri = uri("bob");
		const std::string req =
			"INVITE " + ruri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
			";branch=" + c.branch + ";rport\nFrom: <sip:peer@127.0.0.1>;tag=r" + std::to_string(n) +
			"\nTo: <" + ruri + ">\nCall-ID: rings" + std::to_string(n) +
			"@127.0.0.1\nCSeq: 1 INVITE\nContact: <sip:peer@127.0.0.1:" + std::to_string(peer.port()) +
			">\nMax-Forwards: 70\nContent-Type: application/sdp\nContent-Length: " +
			std::to_string(c.body.size() + std::count(c.body.begin(), c.body.end(), '\n')) + "\n\n";
		ASSERT_EQ(0, peer.send(&sip_, req + c.body)) << c.name;
		// A 100 may come before the ringing, so any of the received messages will do.
		ASSERT_TRUE(run_until([&] {
			return std::any_of(peer.received.begin(), peer.received.end(),
				[](const std::string &r) { return r.rfind("SIP/2.0 180 Ringing", 0) == 0; });
		})) << c.name
		    << dump();
		// Everything so far must be provisional: a final answer next to the 180 would mean that
		// the INVITE was refused after all.
		for (const auto &r : peer.received)
			EXPECT_EQ(0u, r.rfind("SIP/2.0 1", 0)) << c.name << ": " << r;
		EXPECT_EQ(1u, uag_call_count()) << c.name;
		// Ends the row's call at once, so the next row starts from zero calls.
		ua_hangup(uas_[0], nullptr, 0, nullptr);
		EXPECT_EQ(0u, uag_call_count()) << c.name;
	}
}

TEST_F(CallUa, MaxCallsAndManualAccept)
{
	agents("call_max_calls 1\n", {"<sip:alice@127.0.0.1>;regint=0", "<sip:bob@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	// alice's own outgoing call counts: the INVITE to bob meets the limit.
	struct call *ac = nullptr;
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, uri("bob").c_str(), VIDMODE_OFF));
	// Both ends live in one stack with room for one call. Alice's own call fills it, so the INVITE
	// that comes back for bob is refused and her call closes.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) == 1; }));
	EXPECT_EQ("486 Max Calls", last_text(UA_EVENT_CALL_CLOSED, alice));
	// The refusal is reported on the receiving side too, although bob never gets a call for it.
	EXPECT_EQ("486 Max Calls", last_text(UA_EVENT_SIPSESS_REFUSED));
	EXPECT_TRUE(list_isempty(ua_calls(bob)));
}

TEST_F(CallUa, ConnectArguments)
{
	// The transport parameter inside the account URI is what the second half of the test looks for
	// in the targets.
	agents("", {"<sip:alice@127.0.0.1;transport=udp>;regint=0"});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0];
	struct call *c = nullptr;
	EXPECT_EQ(RV_EINVAL, ua_connect(nullptr, &c, nullptr, "sip:x@127.0.0.1", VIDMODE_OFF));
	EXPECT_EQ(RV_EINVAL, ua_connect(alice, &c, nullptr, "", VIDMODE_OFF));
	// A line break in the target would put a header of the caller's choosing into the INVITE.
	EXPECT_EQ(RV_EINVAL, ua_connect(alice, &c, nullptr, "sip:x@127.0.0.1\r\nX: y", VIDMODE_OFF));
	EXPECT_EQ(RV_EINVAL, ua_connect(alice, &c, nullptr, "<sip:x@127.0.0.1>>", VIDMODE_OFF));
	// Refused targets must not leave half-made calls in the list.
	EXPECT_TRUE(list_isempty(ua_calls(alice)));

	// The account URI's transport carries over unless the target has one.
	// (Nobody answers to x and y: the calls end with 404 later.)
	const std::string x = uri("x"), y = uri("y");
	// The main loop does not run in the rest of this test, so neither call can meet its 404 while
	// the checks look at it.
	ASSERT_EQ(0, ua_connect(alice, &c, nullptr, x.c_str(), VIDMODE_OFF));
	EXPECT_EQ(x + ";transport=udp", call_peeruri(c));
	// The target's own transport stays, and udp is not added behind it.
	ASSERT_EQ(0, ua_connect(alice, &c, nullptr, (y + ";transport=tcp").c_str(), VIDMODE_OFF));
	EXPECT_EQ(y + ";transport=tcp", call_peeruri(c));

	// Hang-up without a call ends the newest one.
	ua_hangup(alice, nullptr, 0, nullptr);
	ASSERT_EQ(1u, list_count(ua_calls(alice)));
	// The call to y was the newest and is gone; the one to x is left.
	EXPECT_EQ(x + ";transport=udp", call_peeruri(first_call(alice)));
	// A second accept of the same message is refused.
	EXPECT_EQ(RV_EINVAL, ua_accept(alice, nullptr));
	// The remaining call is an outgoing one, which can't be answered from this side. The log line
	// names the state it was in.
	EXPECT_EQ(RV_EINVAL, call_answer(first_call(alice), 200, VIDMODE_OFF));
	EXPECT_TRUE(logged("call: answer: call is not in incoming state (OUTGOING)\n"));
}

namespace {

// Hands the same user and password to any realm. arg points to a pair that the test keeps alive
// while the authentication object is in use.
int creds(char **user, char **pass, const char *realm, void *arg)
{
	(void)realm;
	const auto *up = static_cast<const std::pair<std::string, std::string> *>(arg);
	// The caller gets copies of its own. If the first copy fails, the second is not tried and the
	// error goes back.
	int err = str_dup(user, up->first.c_str());
	if (!err)
		err = str_dup(pass, up->second.c_str());
	return err;
}

} // namespace

// OPTIONS outside a dialog: capabilities only, never an SDP offer (it would
// set up media and tell anyone who asks the local media addresses).
TEST_F(CallUa, OptionsAnswerWithCapabilities)
{
	agents("", {"<sip:bob@127.0.0.1>;regint=0"});
	if (HasFatalFailure())
		return;
	const std::string ruri = uri("bob");
	// Null sends no Accept header at all. The answer must be the same for all three, even for a
	// peer that asks for SDP by name.
	const char *accepts[] = {nullptr, "application/sdp", "text/plain"};
	int n = 0;
	for (const char *accept : accepts) {
		// With a peer of its own, the first message received is the answer to this request.
		RawPeer peer;
		++n;
		const std::string req =
			"OPTIONS " + ruri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
			";branch=z9hG4bKo" + std::to_string(n) + "\nFrom: <sip:peer@127.0.0.1>;tag=o\nTo: <" + ruri +
			">\nCall-ID: opt" + std::to_string(n) + "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\n" +
			(accept ? std::string("Accept: ") + accept + "\n" : std::string()) + "Content-Length: 0\n\n";
		ASSERT_EQ(0, peer.send(&sip_, req));
		ASSERT_TRUE(run_until([&] { return !peer.received.empty(); })) << (accept ? accept : "-");
		const std::string &ans = peer.received[0];
		EXPECT_EQ(0u, ans.rfind("SIP/2.0 200 OK", 0)) << ans;
		EXPECT_NE(std::string::npos, ans.find("Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE"))
			<< ans;
		EXPECT_NE(std::string::npos, ans.find("Contact: <sip:bob@127.0.0.1")) << ans;
		// An empty body, and below that no media or connection line anywhere in the message.
		EXPECT_NE(std::string::npos, ans.find("Content-Length: 0")) << ans;
		EXPECT_EQ(std::string::npos, ans.find("m=audio ")) << ans;
		EXPECT_EQ(std::string::npos, ans.find("c=IN ")) << ans;
	}
	// Asking for capabilities must not create a call.
	EXPECT_EQ(0u, uag_call_count());
}

// REFER outside a dialog: only without subscription, checked, and
// authenticated with single-use nonce counts.
TEST_F(CallUa, OutOfDialogReferIsCheckedAndAuthenticated)
{
	// The second account has a server-side user but no password, for the last part of the test.
	agents("", {"<sip:bob@127.0.0.1>;regint=0;uas_user=admin;uas_pass=secret",
			   "<sip:nopass@127.0.0.1>;regint=0;uas_user=admin"});
	if (HasFatalFailure())
		return;

	RawPeer peer;
	int n = 0;
	// Each call counts n up and puts it into the branch, Call-ID and CSeq, so that even equal
	// arguments give a new request and not a retransmission. The To header has no tag, which
	// places it outside any dialog. extra must end with a line break, as the next header follows
	// directly.
	auto refer = [&](const std::string &user, const std::string &extra, const std::string &refer_to) {
		const std::string ruri = uri(user.c_str());
		++n;
		return "REFER " + ruri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
		       ";branch=z9hG4bKr" + std::to_string(n) + "\nFrom: <sip:peer@127.0.0.1>;tag=r\nTo: <" + ruri +
		       ">\nCall-ID: refer" + std::to_string(n) + "\nCSeq: " + std::to_string(n) +
		       " REFER\nMax-Forwards: 70\nContact: <sip:peer@127.0.0.1:" + std::to_string(peer.port()) +
		       ">\nRefer-To: " + refer_to + "\n" + extra + "Content-Length: 0\n\n";
	};
	// Clears what came before, so that the first message afterwards answers this request. On a
	// timeout it records a failure and returns an empty string.
	auto answer = [&](const std::string &req) -> std::string {
		peer.received.clear();
		EXPECT_EQ(0, peer.send(&sip_, req));
		EXPECT_TRUE(run_until([&] { return !peer.received.empty(); })) << req;
		return peer.received.empty() ? std::string() : peer.received[0];
	};
	const std::string target = "<sip:carol@127.0.0.1>";

	// With a subscription it is not ours: no 202, no event.
	EXPECT_EQ(std::string::npos, answer(refer("bob", "", target)).find(" 202 "));
	// A target that would smuggle a header is refused before anything else.
	EXPECT_EQ(0u, answer(refer("bob", "Refer-Sub: false\n", "<sip:carol@127.0.0.1?Route=%3Csip:x%3E>"))
			      .rfind("SIP/2.0 400 Bad Refer-To header", 0));
	// A well-formed target of another scheme is refused just the same, and before any challenge.
	EXPECT_EQ(0u, answer(refer("bob", "Refer-Sub: false\n", "<http://example.com/>"))
			      .rfind("SIP/2.0 400 Bad Refer-To header", 0));

	// Challenge, answer, replay.
	const std::string unauth = answer(refer("bob", "Refer-Sub: false\n", target));
	// The test can't go on without the challenge, since the credentials are computed from it.
	ASSERT_EQ(0u, unauth.rfind("SIP/2.0 401 Unauthorized", 0)) << unauth;
	struct mbuf *mb = mbuf_alloc(unauth.size());
	(void)mbuf_write_str(mb, unauth.c_str());
	mb->pos = 0;
	struct sip_msg *resp = nullptr;
	ASSERT_EQ(0, sip_msg_decode(&resp, mb));
	// The decoded message is still read below, so it does not depend on the test's own reference
	// to the buffer.
	mem_deref(mb);
	std::pair<std::string, std::string> good{"admin", "secret"};
	struct sip_auth *auth = nullptr;
	ASSERT_EQ(0, sip_auth_alloc(&auth, creds, &good, false));
	// Takes the realm and nonce out of the 401 and asks creds() for the user and password.
	ASSERT_EQ(0, sip_auth_authenticate(auth, resp));
	mem_deref(resp);
	struct mbuf *hdr = mbuf_alloc(512);
	// The method and URI go into the digest, so they must be those of the REFER that will carry
	// it.
	ASSERT_EQ(0, sip_auth_encode(hdr, auth, "REFER", uri("bob").c_str()));
	std::string authz(reinterpret_cast<const char *>(hdr->buf), hdr->end);
	mem_deref(hdr);
	mem_deref(auth);
	// The encoded header ends with a line break and refer() is given another. Two in a row would
	// be an empty line, which ends the headers early.
	while (!authz.empty() && (authz.back() == '\n' || authz.back() == '\r'))
		authz.pop_back();

	// Taken before the accepted request, so that both the one new event and the absence of more
	// can be checked.
	const size_t refers = count(UA_EVENT_REFER);
	const std::string ok = answer(refer("bob", "Refer-Sub: false\n" + authz + "\n", target));
	EXPECT_EQ(0u, ok.rfind("SIP/2.0 202 Accepted", 0)) << ok;
	EXPECT_NE(std::string::npos, ok.find("Refer-Sub: false")) << ok;
	ASSERT_EQ(refers + 1, count(UA_EVENT_REFER));
	// The application gets the target as it was written, with its angle brackets.
	EXPECT_EQ(target, last_text(UA_EVENT_REFER));

	// The same Authorization again is a replay: challenged, not accepted.
	const std::string replay = answer(refer("bob", "Refer-Sub: false\n" + authz + "\n", target));
	// The request around it is new, so it is the nonce count, already used once, that is turned
	// down.
	EXPECT_EQ(0u, replay.rfind("SIP/2.0 401 Unauthorized", 0)) << replay;
	EXPECT_EQ(refers + 1, count(UA_EVENT_REFER));

	// A wrong password is forbidden; a server-side user without password
	// refuses everyone.
	std::pair<std::string, std::string> bad{"admin", "wrong"};
	// One loop for two refusals: bob gets a wrong password, while nopass has none to compare with.
	for (const char *user : {"bob", "nopass"}) {
		const std::string ch = answer(refer(user, "Refer-Sub: false\n", target));
		// This user is refused on the first request, without a challenge that no password could
		// answer.
		if (std::string(user) == "nopass") {
			EXPECT_EQ(0u, ch.rfind("SIP/2.0 403 Forbidden", 0)) << ch;
			continue;
		}
		ASSERT_EQ(0u, ch.rfind("SIP/2.0 401", 0)) << ch;
		struct mbuf *m2 = mbuf_alloc(ch.size());
		(void)mbuf_write_str(m2, ch.c_str());
		m2->pos = 0;
		struct sip_msg *r2 = nullptr;
		ASSERT_EQ(0, sip_msg_decode(&r2, m2));
		mem_deref(m2);
		struct sip_auth *a2 = nullptr;
		// The same callback with the wrong pair; the challenge is a new one, so the nonce count
		// can't be the cause of the refusal.
		ASSERT_EQ(0, sip_auth_alloc(&a2, creds, &bad, false));
		ASSERT_EQ(0, sip_auth_authenticate(a2, r2));
		mem_deref(r2);
		struct mbuf *h2 = mbuf_alloc(512);
		ASSERT_EQ(0, sip_auth_encode(h2, a2, "REFER", uri(user).c_str()));
		std::string az(reinterpret_cast<const char *>(h2->buf), h2->end);
		mem_deref(h2);
		mem_deref(a2);
		while (!az.empty() && (az.back() == '\n' || az.back() == '\r'))
			az.pop_back();
		const std::string no = answer(refer(user, "Refer-Sub: false\n" + az + "\n", target));
		// A wrong password gets a final 403 and no new challenge, unlike the replay above.
		EXPECT_EQ(0u, no.rfind("SIP/2.0 403 Forbidden", 0)) << no;
	}
	// None of the refused requests reached the application.
	EXPECT_EQ(refers + 1, count(UA_EVENT_REFER));
}

// Calls with linphone's command-line client (auto-answer) through Kamailio
// as registrar and record-routing proxy.
class CallLinphone : public CallUa {
protected:
	// Returns a proxy script for the given port. Registrations are kept in memory. Requests inside
	// a dialog follow their recorded route, and those that open one are record-routed so that
	// later ones pass here too. The location table is asked only when the URI names the proxy
	// itself; any other address, such as linphone's own port, is relayed as it stands.
	static std::string proxy_cfg(uint16_t port)
	{
		const std::string p = std::to_string(port);
		return "listen=udp:127.0.0.1:" + p +
		       "\n"
		       "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
		       "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
		       "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
		       "modparam(\"usrloc\", \"db_mode\", 0)\n"
		       "request_route {\n"
		       "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
		       "  if (has_totag()) {\n"
		       "    if (loose_route()) { t_relay(); exit; }\n"
		       "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
		       "    t_relay(); exit;\n"
		       "  }\n"
		       "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
		       "  if (is_method(\"REGISTER\")) { save(\"location\"); exit; }\n"
		       "  if (is_method(\"INVITE|SUBSCRIBE|REFER\")) { record_route(); }\n"
		       "  if ($rd == \"127.0.0.1\" && $rp == " +
		       p +
		       ") {\n"
		       "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
		       "  }\n"
		       "  t_relay();\n"
		       "}\n";
	}
};

TEST_F(CallLinphone, CallsBothWaysWithAudioAndTransfers)
{
	// Without either program the test is skipped before any agent exists, and TearDown copes with
	// the empty fixture.
	if (!kamailio::installed() || !linphone::installed())
		GTEST_SKIP() << "peer missing: kamailio or linphonec";
	kamailio::Peer proxy([&](uint16_t p) { return proxy_cfg(p); });
	ASSERT_TRUE(proxy.ready()) << proxy.error() << proxy.log();
	const uint16_t kport = proxy.port();
	linphone::Peer lin(0, 0, "", linphone::Peer::lockWait, "", linphone::Peer::Options{.tone = kLinphoneTone});
	ASSERT_TRUE(lin.started()) << lin.error();
	const uint16_t lport = lin.port();
	// Recording has to be on before the first call, since hear_each_other() judges linphone's side
	// by what it recorded.
	ASSERT_TRUE(lin.record());

	const std::string k = "127.0.0.1:" + std::to_string(kport);
	// Both agents register at the proxy and send their requests through it; "lr" marks it as a
	// loose router, which leaves the request URI untouched.
	agents("call_max_calls 8\n",
		{"<sip:alice@" + k + ">;regint=60;outbound=\"sip:" + k + ";lr\"" + kAlice.params(),
			"<sip:bob@" + k + ">;regint=60;outbound=\"sip:" + k + ";lr\"" + kBob.params()});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	ASSERT_EQ(0, ua_register(alice));
	ASSERT_EQ(0, ua_register(bob));
	// Bob must be registered before linphone is sent to him, or the proxy would answer 404.
	ASSERT_TRUE(run_until([&] { return ua_isregistered(alice) && ua_isregistered(bob); }, 8000)) << proxy.log();

	// Out through the proxy to linphone, which answers by itself.
	const std::string lin_uri = "sip:lin@127.0.0.1:" + std::to_string(lport);
	struct call *ac = nullptr;
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, lin_uri.c_str(), VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(ac) == CALL_STATE_ESTABLISHED; }, 10000)) << dump();
	ASSERT_TRUE(hear_each_other(kAlice, lin, kLinphoneTone)) << rx_packets(ac);

	// Blind transfer of linphone to bob: linphone holds alice and calls bob,
	// where it is a plain incoming call.
	const size_t alice_closed = count(UA_EVENT_CALL_CLOSED, alice);
	ASSERT_EQ(0, call_transfer(ac, ("sip:bob@" + k).c_str()));
	ASSERT_TRUE(run_until([&] { return last_call(bob) != nullptr; }, 10000)) << dump();
	// Linphone puts alice on hold while it carries out the transfer.
	EXPECT_EQ(1u, count(UA_EVENT_CALL_HOLD, alice));
	struct call *bc = last_call(bob);
	ASSERT_EQ(0, call_answer(bc, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(bc) == CALL_STATE_ESTABLISHED; }, 8000)) << dump();
	// Alice's tone was 440 Hz and bob's is 1000, so this also shows that linphone now hears the
	// new call and not the old one.
	ASSERT_TRUE(hear_each_other(kBob, lin, kLinphoneTone)) << rx_packets(bc);
	// linphone's NOTIFYs carry "Event: refer" without an id (allowed for the
	// first REFER of a dialog): alice hears the outcome and her call ends.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) > alice_closed; }, 10000)) << dump();
	EXPECT_NE(std::string::npos, last_text(UA_EVENT_CALL_CLOSED, alice).find("transfered"))
		<< last_text(UA_EVENT_CALL_CLOSED, alice);
	ua_hangup(bob, bc, 0, nullptr);
	// Lets the BYE exchanges finish, so that the next scenario starts without sessions of this
	// one.
	ASSERT_TRUE(run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 5000));

	// Attended transfer: alice consults bob, then hands linphone over; linphone's
	// INVITE to bob replaces bob's call with alice.
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, lin_uri.c_str(), VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(ac) == CALL_STATE_ESTABLISHED; }, 10000)) << dump();
	struct call *consult = nullptr, *bside = nullptr;
	// Bob has no call left at this point, which establish() relies on.
	establish(alice, bob, "bob", &consult, &bside);
	if (HasFatalFailure())
		return;
	(void)bside;
	// Counted now, because bob's call from the blind transfer has already raised a closed event.
	const size_t bob_closed = count(UA_EVENT_CALL_CLOSED, bob);
	ASSERT_EQ(0, call_replace_transfer(ac, consult));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, bob) > bob_closed; }, 10000)) << dump();
	EXPECT_NE(std::string::npos, last_text(UA_EVENT_CALL_CLOSED, bob).find("replaced"))
		<< last_text(UA_EVENT_CALL_CLOSED, bob);
	// The consultation call is gone, so the newest call is the one from linphone.
	bc = last_call(bob);
	ASSERT_NE(nullptr, bc);
	ASSERT_EQ(0, call_answer(bc, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(bc) == CALL_STATE_ESTABLISHED; }, 8000)) << dump();
	ASSERT_TRUE(hear_each_other(kBob, lin, kLinphoneTone)) << rx_packets(bc);
	for (struct ua *ua : {alice, bob}) {
		while (!list_isempty(ua_calls(ua)))
			ua_hangup(ua, nullptr, 0, nullptr);
	}
	ASSERT_TRUE(run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 5000));

	// In from linphone through the proxy to alice.
	const size_t incoming = count(UA_EVENT_CALL_INCOMING, alice);
	// Runs on a second thread so that the main loop here can go on serving the proxy and alice
	// while linphone carries out the command. The references stay valid because the thread is
	// joined in this scope.
	std::thread dial([&lin, &k] { (void)lin.generic("call sip:alice@" + k); });
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING, alice) > incoming; }, 10000)) << dump();
	dial.join();
	struct call *ic = last_call(alice);
	ASSERT_EQ(0, call_answer(ic, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return call_state(ic) == CALL_STATE_ESTABLISHED; }, 8000)) << dump();
	ASSERT_TRUE(hear_each_other(kAlice, lin, kLinphoneTone)) << rx_packets(ic);
	(void)lin.generic("terminate");
	// Linphone ends this call, so alice's list empties through the BYE that comes in, not through
	// a hang-up of her own.
	ASSERT_TRUE(run_until([&] { return list_isempty(ua_calls(alice)); }, 8000)) << dump();
}

// A linphone peer whose turn does not come in time gives up with a message
// instead of waiting until the test runner kills the test. It runs as a
// user no other test's peer uses, so that the lock is not theirs to hold.
TEST(LinphonePeer, ALockHeldElsewhereEndsTheWaitWithAMessage)
{
	constexpr uid_t kUnusedUid = 47099;
	// Must be the very path that the peer uses for this user id; the error text checked below
	// contains it.
	const std::string path = "/tmp/rovuzo-linphonecsh-" + std::to_string(kUnusedUid) + ".lock";
	const int held = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
	ASSERT_GE(held, 0);
	// Without waiting: if somebody else does hold the lock, the test fails at once instead of
	// hanging. A lock of this kind belongs to the opened file, so it also blocks a second open of
	// the same path within this process.
	ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
	// A wait of one second in place of the usual one, which is why the message ends in "after 1
	// s".
	linphone::Peer peer(0, 0, "", std::chrono::seconds(1), "", linphone::Peer::Options{.uid = kUnusedUid});
	EXPECT_FALSE(peer.started());
	EXPECT_EQ("another linphone peer still holds " + path + " after 1 s", peer.error());
	// Closing gives the lock up, so it has to come after the peer has failed to get it.
	close(held);
	unlink(path.c_str());
}
