// Encrypted calls between our own agents on loopback (SDES keys over a TLS
// hop, DTLS-SRTP, and what a plain hop allows), and DTLS-SRTP calls with
// linphone's command-line client.
#include "ua_testutil.h"

#include "../../base/tests/nat_peers.h"
#include "../../base/tests/sip_testutil.h"
#include "../../base/tests/tls_testcerts.h"
#include "call_audio.h"
#include "linphone_peer.h"

#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/stream.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using siptest::run_until;
using uatest::Group;

namespace {

using callaudio::hear_each_other;
using callaudio::Voice;

// The tones differ from each other and from linphone's, so a tone that is heard tells whose voice
// it is.
const Voice kAlice{"alice", 440}, kBob{"bob", 1000};
// linphone's microphone.
constexpr double kLinphoneTone = 700;

// Runs the agents of a test on one SIP stack in this process. agents() must come first in a call
// test: it starts the stack, loads the modules and fills udp_, tls_ and uas_, on which uri() and
// the test bodies depend. Sent and received SIP messages gather in traces_, which traced()
// searches and dump() prints when a check fails.
class MediaSecCall : public Group {
protected:
	// The order matters: calls are hung up while the stack still runs, their sessions get up to 3
	// s to finish, and then agents, audio and modules go, with the group's own teardown last. The
	// inner loop ends because hanging up takes a call off the agent's list.
	void TearDown() override
	{
		for (struct ua *ua : uas_) {
			while (!list_isempty(ua_calls(ua)))
				ua_hangup(ua, nullptr, 0, nullptr);
		}
		// A test that never called agents() may have no session socket, so it is checked before
		// the wait.
		if (uag_sipsess_sock())
			(void)run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 3000);
		ua_stop_all(true);
		// The pointer is static but aims at a member of this fixture, so it must be cleared before
		// the fixture goes away.
		trace_ = nullptr;
		audio_.close();
		// Goes through the modules in the reverse of the order in which the tests load them, and
		// ignores errors because no test loads them all.
		for (const char *m : {"ice", "turn", "stun", "dtls_srtp", "srtp", "g711"})
			module_unload(m);
		Group::TearDown();
	}

	// Group with a TLS transport, the given modules, and the agents.
	void agents(const std::vector<const char *> &modules, const std::vector<std::string> &lines)
	{
		// The certificate is made on the spot for the loopback address, and the agents call each
		// other without checking it against a CA.
		const auto kc = testcerts::make({"127.0.0.1", "IP:127.0.0.1"});
		const std::string cert = dir_.write("cert.pem", testcerts::pem(kc, true));
		ASSERT_EQ(0, start("call_accept yes\nsip_certificate " + cert + "\nsip_verify_server no\n"));
		for (const char *m : modules)
			ASSERT_EQ(0, module_load(nullptr, m)) << m;
		trace_ = &traces_;
		sip_set_trace_handler(uag_sip(), trace_h);
		ASSERT_EQ(0, audio_.open());
		// The listening ports are read back from the running stack; uri() builds its targets from
		// them.
		ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &udp_, SIP_TRANSP_UDP, nullptr));
		ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &tls_, SIP_TRANSP_TLS, nullptr));
		// Agents are kept in the order of the lines, so a test finds its first line at uas_[0].
		for (const auto &l : lines) {
			struct ua *ua = nullptr;
			ASSERT_EQ(0, ua_alloc(&ua, l.c_str())) << l;
			uas_.push_back(ua);
		}
	}

	// Both agents listen on the same ports, so the user part is what tells alice from bob.
	std::string uri(const char *user, bool tls) const
	{
		return std::string("sip:") + user + "@127.0.0.1:" + std::to_string(sa_port(tls ? &tls_ : &udp_)) +
		       (tls ? ";transport=tls" : "");
	}

	// Takes the tail of the agent's call list, or null when there are no calls, so it can be used
	// as a condition while polling.
	static struct call *last_call(struct ua *ua)
	{
		struct le *le = list_tail(ua_calls(ua));
		return le ? static_cast<struct call *>(le->data) : nullptr;
	}
	static struct stream *strm(struct call *call) { return audio_strm(call_audio(call)); }
	static uint32_t rx_packets(struct call *call) { return stream_metric_get_rx_n_packets(strm(call)); }

	// A plain callback without a fixture pointer, which is why it writes through the static trace_
	// and does nothing while that is null. The packet comes with a length, so the string is built
	// from both.
	static void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt,
		size_t len, void *)
	{
		if (trace_)
			trace_->push_back((sent ? "> " : "< ") + std::string(reinterpret_cast<const char *>(pkt), len));
	}
	bool traced(const std::string &part) const
	{
		for (const auto &t : traces_)
			if (t.find(part) != std::string::npos)
				return true;
		return false;
	}
	// Shortens a message to its first line, up to the first carriage return, and then appends the
	// log lines.
	std::string dump() const
	{
		std::string s;
		for (const auto &t : traces_)
			s += t.substr(0, t.find('\r')) + "\n";
		for (const auto &l : lines_)
			s += l;
		return s;
	}

	static inline std::vector<std::string> *trace_ = nullptr;
	std::vector<std::string> traces_;
	testcerts::TempDir dir_;
	struct sa udp_ = {}, tls_ = {};
	std::vector<struct ua *> uas_;
	callaudio::Devices audio_;
};

struct SecCase {
	const char *name;
	const char *mediaenc;
	// Whether the dtls_srtp module is there for the call to use or fall back on.
	bool dtls_loaded;
	bool tls_hop;
	// When false the call must be refused before bob hears of it. Such a case needs a log text,
	// since that branch looks it up without a null check.
	bool established;
	// What both streams must report once audio flows; false demands that a plain call does not
	// claim to be secure.
	bool secure;
	const char *wire;  // text every INVITE carries; null for none
	const char *never; // text no SIP message may carry; null for none
	const char *log;   // a log line part; null for none
};

class MediaSecCalls : public MediaSecCall, public ::testing::WithParamInterface<SecCase> {};

} // namespace

// Alice calls bob, both with the same media encryption setting.
TEST_P(MediaSecCalls, CallCarriesAudioAsTheHopAllows)
{
	const SecCase &c = GetParam();
	std::vector<const char *> mods = {"g711", "srtp"};
	if (c.dtls_loaded)
		mods.push_back("dtls_srtp");
	const std::string enc = std::string(";regint=0;mediaenc=") + c.mediaenc;
	agents(mods, {"<sip:alice@127.0.0.1>" + enc + kAlice.params(), "<sip:bob@127.0.0.1>" + enc + kBob.params()});
	// A failed ASSERT inside agents() returns from agents() alone, so the test has to stop here
	// itself before it uses uas_.
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0], *bob = uas_[1];
	struct call *ac = nullptr;
	const int err = ua_connect(alice, &ac, nullptr, uri("bob", c.tls_hop).c_str(), VIDMODE_OFF);

	if (!c.established) {
		// The refusal may be the return value of ua_connect or a later closed event; either will
		// do.
		EXPECT_TRUE(err || run_until([&] { return count(UA_EVENT_CALL_CLOSED, alice) > 0; }, 3000)) << dump();
		EXPECT_EQ(0u, count(UA_EVENT_CALL_INCOMING, bob)) << dump();
		EXPECT_TRUE(logged(c.log)) << dump();
		return;
	}
	ASSERT_EQ(0, err);
	// Waits for the event and for the call to be listed, because last_call() is used without a
	// null check right after.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING, bob) > 0 && last_call(bob); })) << dump();
	struct call *bc = last_call(bob);
	ASSERT_EQ(0, call_answer(bc, 200, VIDMODE_OFF));
	// Counted over both agents: one event for alice and one for bob.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_ESTABLISHED) >= 2; })) << dump();
	// Audio comes before the security checks because DTLS keys result from a handshake on the
	// media path, which may still be running when the call is established.
	ASSERT_TRUE(hear_each_other(kAlice, kBob)) << rx_packets(ac) << " " << rx_packets(bc) << "\n" << dump();
	EXPECT_EQ(c.secure, stream_is_secure(strm(ac)));
	EXPECT_EQ(c.secure, stream_is_secure(strm(bc)));
	if (c.wire) {
		EXPECT_TRUE(traced(c.wire)) << dump();
	}
	if (c.never) {
		EXPECT_FALSE(traced(c.never)) << dump();
	}
	if (c.log) {
		EXPECT_TRUE(logged(c.log)) << dump();
	}
	// Every packet was unprotected (a late one may still miss its turn in
	// the jitter buffer on a loaded machine). The log is read once the
	// streams are gone.
	ua_hangup(alice, ac, 0, nullptr);
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_CLOSED, bob) > 0; })) << dump();
	EXPECT_FALSE(logged("failed to decrypt")) << dump();
}

// The outcome follows from the setting, the hop and the loaded modules. With srtp-mand over UDP,
// for example, the SDES keys may not go out, so with dtls_srtp loaded the offer carries a
// fingerprint, no a=crypto: line appears and the call ends up secure. Plain srtp on the same hop
// goes on unencrypted. The lambda turns the name field into the test's suffix, so names must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Hops, MediaSecCalls,
	::testing::Values(SecCase{"SdesOverTls", "srtp-mand", false, true, true, true,
				  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", nullptr,
				  "SRTP is Enabled (cryptosuite=AES_CM_128_HMAC_SHA1_80)"},
		SecCase{"MandatorySdesOverUdpTakesDtls", "srtp-mand", true, false, true, true, "a=fingerprint:SHA-256 ",
			"a=crypto:", "no SDES keys over a plain signalling hop; using dtls_srtp"},
		SecCase{"MandatorySdesOverUdpRefusedWithoutDtls", "srtp-mandf", false, false, false, false, nullptr,
			"a=crypto:", "no SDES keys over a plain signalling hop; call refused"},
		SecCase{"OptionalSdesOverUdpStaysPlain", "srtp", false, false, true, false, nullptr,
			"a=crypto:", "no SDES keys over a plain signalling hop; media stays plain"},
		SecCase{"DtlsSrtp", "dtls_srtp", true, false, true, true, "UDP/TLS/RTP/SAVPF",
			"a=crypto:", "DTLS-SRTP complete (audio/RTP)"}),
	[](const ::testing::TestParamInfo<SecCase> &i) { return std::string(i.param.name); });

TEST_F(MediaSecCall, SignallingHopTransport)
{
	// A sips scheme or a transport of tls or wss counts as TLS, in upper or lower case and also
	// inside a bracketed route. A URI that cannot be parsed, such as the one without its closing
	// bracket, counts as plain, and on a plain hop SDES keys are withheld.
	struct {
		const char *uri;
		bool tls;
	} cases[] = {
		{"sip:bob@example.org", false},
		{"sips:bob@example.org", true},
		{"SIPS:bob@example.org", true},
		{"sip:bob@example.org;transport=TLS", true},
		{"sip:bob@example.org;transport=wss", true},
		{"sip:bob@example.org;transport=tcp", false},
		{"<sip:proxy.example.org;transport=tls;lr>", true},
		{"<sip:proxy.example.org;lr", false},
		{"not a uri", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.tls, call_hop_is_tls(c.uri)) << c.uri;
	EXPECT_FALSE(call_hop_is_tls(nullptr));
}

// linphone with DTLS-SRTP mandatory: calls both ways are keyed by the
// handshake and carry audio.
TEST_F(MediaSecCall, DtlsSrtpWithLinphone)
{
	if (!linphone::installed())
		GTEST_SKIP() << "peer missing: linphonec";
	linphone::Peer lin(0, 0, "media_encryption=dtls\nmedia_encryption_mandatory=1\n", linphone::Peer::lockWait, "",
		linphone::Peer::Options{.tone = kLinphoneTone});
	ASSERT_TRUE(lin.started()) << lin.error();
	const uint16_t lport = lin.port();
	ASSERT_TRUE(lin.record());
	agents({"g711", "srtp", "dtls_srtp"}, {"<sip:alice@127.0.0.1>;regint=0;mediaenc=dtls_srtp" + kAlice.params()});
	if (HasFatalFailure())
		return;
	struct ua *alice = uas_[0];

	const std::string lin_uri = "sip:lin@127.0.0.1:" + std::to_string(lport);
	struct call *ac = nullptr;
	ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, lin_uri.c_str(), VIDMODE_OFF));
	// Two separate waits: signalling finishes first, and the stream turns secure once the DTLS
	// handshake is through.
	ASSERT_TRUE(run_until([&] { return call_state(ac) == CALL_STATE_ESTABLISHED; }, 20000)) << dump();
	ASSERT_TRUE(run_until([&] { return stream_is_secure(strm(ac)); }, 20000)) << dump();
	ASSERT_TRUE(hear_each_other(kAlice, lin, kLinphoneTone, 20000)) << rx_packets(ac) << "\n" << dump();
	// Shows that the certificate used in the handshake matched the fingerprint given in the SDP.
	EXPECT_TRUE(logged("dtls_srtp: verified SHA-256 fingerprint OK")) << dump();
	ua_hangup(alice, ac, 0, nullptr);
	// Lets the first call finish completely before the log is read and before linphone calls back.
	ASSERT_TRUE(run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 5000));
	// Every packet was unprotected (a late one may still miss its turn in
	// the jitter buffer on a loaded machine).
	EXPECT_FALSE(logged("failed to decrypt")) << dump();

	// linphone calls alice.
	const size_t before = count(UA_EVENT_CALL_INCOMING, alice);
	ASSERT_EQ(0, lin.generic("call sip:alice@127.0.0.1:" + std::to_string(sa_port(&udp_))));
	// Compared with the earlier count, so that an older incoming event cannot end the wait.
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING, alice) > before && last_call(alice); }, 20000))
		<< dump();
	struct call *ic = last_call(alice);
	ASSERT_EQ(0, call_answer(ic, 200, VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return stream_is_secure(strm(ic)); }, 20000)) << dump();
	ASSERT_TRUE(hear_each_other(kAlice, lin, kLinphoneTone, 20000)) << rx_packets(ic) << "\n" << dump();
	(void)lin.generic("terminate");
}

// Calls between our agents with a media-NAT module: without a server STUN
// stays off; with coturn on loopback the media go through the mapped or
// relayed addresses, and ICE checks and selects a relayed pair.
TEST_F(MediaSecCall, MediaNatCallsCarryAudio)
{
	struct Case {
		const char *name;
		const char *medianat;
		const char *server; // "" none; "stun", "turn-udp", "turn-tcp"
		const char *log;
	} cases[] = {
		{"stun without a server", "stun", "",
			"call: medianat 'stun' has no server on this account; media NAT is off"},
		{"stun", "stun", "stun", "call: media-nat 'stun' established/gathered"},
		{"turn over udp", "turn", "turn-udp", "call: media-nat 'turn' established/gathered"},
		{"turn over tcp", "turn", "turn-tcp", "call: media-nat 'turn' established/gathered"},
		// Loopback gives no host candidates: the checks run between the
		// relayed ones.
		{"ice over turn", "ice", "turn-udp", "ice: audio: connectivity check is complete"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string server = c.server;
		// The case without a server stands first in the table, so it has run by the time a missing
		// coturn skips the rest.
		if (!server.empty() && !natpeer::Coturn::installed())
			GTEST_SKIP() << "peer missing: coturn";
		// Each case needs its own accounts and a new stack, so the fixture is taken down and set
		// up by hand inside the loop.
		TearDown();
		// The old agents were stopped above, and a stale pointer here would be hung up again by
		// the next teardown. Old log lines must go as well: both turn cases expect the same text,
		// so the TCP case could pass on what the UDP case logged.
		uas_.clear();
		traces_.clear();
		lines_.clear();
		events_.clear();
		SetUp();
		// coturn's port is known once it is ready.
		std::unique_ptr<natpeer::Coturn> coturn;
		std::string acc = std::string(";regint=0;medianat=") + c.medianat;
		if (server == "stun") {
			coturn = std::make_unique<natpeer::Coturn>(
				"127.0.0.1", 0, std::vector<std::string>{}, nullptr, natpeer::Coturn::stun_only_conf());
			ASSERT_TRUE(coturn->ready()) << coturn->error();
			acc += ";stunserver=\"stun:127.0.0.1:" + std::to_string(coturn->port()) + "\"";
		} else if (!server.empty()) {
			coturn = std::make_unique<natpeer::Coturn>("127.0.0.1", 0);
			ASSERT_TRUE(coturn->ready()) << coturn->error();
			acc += ";stunserver=\"turn:127.0.0.1:" + std::to_string(coturn->port()) +
			       (server == "turn-tcp" ? "?transport=tcp" : "") + "\";stunuser=" + natpeer::Coturn::user +
			       ";stunpass=" + natpeer::Coturn::password;
		}
		// All modules are loaded in every case; the medianat parameter in acc picks the one that
		// the accounts use.
		agents({"g711", "stun", "turn", "ice"},
			{"<sip:alice@127.0.0.1>" + acc + kAlice.params(), "<sip:bob@127.0.0.1>" + acc + kBob.params()});
		if (HasFatalFailure())
			return;
		struct ua *alice = uas_[0], *bob = uas_[1];
		struct call *ac = nullptr;
		ASSERT_EQ(0, ua_connect(alice, &ac, nullptr, uri("bob", false).c_str(), VIDMODE_OFF)) << dump();
		ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING, bob) > 0 && last_call(bob); }, 8000))
			<< dump();
		struct call *bc = last_call(bob);
		ASSERT_EQ(0, call_answer(bc, 200, VIDMODE_OFF));
		ASSERT_TRUE(hear_each_other(kAlice, kBob)) << rx_packets(ac) << " " << rx_packets(bc) << "\n" << dump();
		// Audio alone would prove little, since on loopback it could also flow directly; the log
		// line shows what the NAT module did.
		EXPECT_TRUE(logged(c.log)) << dump();
	}
}
