// The "dtls_srtp" module against a scripted DTLS peer on loopback: roles
// from "setup", fingerprints checked, keys exported into SRTP, the peer
// restricted to the negotiated address, and every failure reported to the
// session's error handler.
#include "media_loop.h"

#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/mediasec.h>
#include <uacore/uacore.h>

#include <base/dtls.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/srtp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Log lines seen since the last SetUp. It is a global because log_h gets no pointer through which
// it could reach the fixture.
std::vector<std::string> g_lines;

void log_h(uint32_t, const char *msg)
{
	g_lines.emplace_back(msg);
}

struct Received {
	std::vector<std::vector<uint8_t>> packets;
};

// Copies the unread part of the buffer, so packets can still be compared after the handler has
// returned.
void on_recv(const struct sa *, struct mbuf *mb, void *arg)
{
	static_cast<Received *>(arg)->packets.emplace_back(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
}

std::string fingerprint_of(const struct tls *tls)
{
	// A SHA-256 digest prints as 32 hex pairs and 31 colons, 95 characters, so it fits with its
	// terminator.
	char buf[128] = "";
	EXPECT_LT(0, base_snprintf(buf, sizeof(buf), "%H", dtls_print_sha256_fingerprint, tls));
	return buf;
}

// A DTLS end of our own making: its socket, context and connection.
struct Peer {
	struct udp_sock *us = nullptr;
	struct sa addr = {};
	struct tls *tls = nullptr;
	struct dtls_sock *ds = nullptr;
	struct dtls_conn *conn = nullptr;
	Received got;
	// Set when this peer's own side of the handshake is done; it says nothing about the module's
	// side.
	bool up = false;

	// Binds to port 0 and reads the chosen address back, since answer() puts that port into the
	// SDP. A failed ASSERT only leaves this function, so callers check HasFatalFailure() before
	// they go on.
	void open(bool srtp_profiles)
	{
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, udp_listen(&us, &lo, on_recv, &got));
		ASSERT_EQ(0, udp_local_get(us, &addr));
		ASSERT_EQ(0, tls_alloc(&tls, TLS_METHOD_DTLS, nullptr, nullptr));
		ASSERT_EQ(0, tls_set_selfsigned_ec(tls, "peer", "prime256v1"));
		// The peer doesn't check our fingerprint, so the fingerprint verdicts in these tests come
		// from the module.
		tls_set_verify_client_trust_all(tls);
		// Without profiles the handshake has no SRTP suite to agree on, which is how the RV_ENOENT
		// case is made. GCM stands first here, yet HandshakeOutcomes expects the other suite.
		if (srtp_profiles) {
			ASSERT_EQ(0, tls_set_srtp(tls, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"));
		}
		ASSERT_EQ(0, dtls_listen(&ds, nullptr, us, 2, 20, on_conn, this));
	}
	void connect(const struct sa *to)
	{
		ASSERT_EQ(0, dtls_connect(&conn, tls, ds, to, on_estab, nullptr, nullptr, this));
	}
	static void on_conn(const struct sa *, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		// Only the first incoming handshake is accepted; a later one would otherwise overwrite
		// conn and lose its reference.
		if (!p->conn) {
			EXPECT_EQ(0, dtls_accept(&p->conn, p->tls, p->ds, on_estab, nullptr, nullptr, p));
		}
	}
	static void on_estab(void *arg) { static_cast<Peer *>(arg)->up = true; }
	~Peer()
	{
		// The connection goes before the DTLS socket it runs on, and that before the UDP socket
		// below it.
		mem_deref(conn);
		mem_deref(ds);
		mem_deref(us);
		mem_deref(tls);
	}
};

// Plays the session that uses the module. offer() must come before answer(), because it creates
// the session, the media line and mm_ that answer() then updates. Results arrive through event_h
// and error_h, which only record them, so a test runs the loop until one of the lists fills.
class DtlsSrtp : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		g_lines.clear();
		log_enable_stdout(false);
		log_level_set(LEVEL_DEBUG);
		// Registered before the module starts, so that its first lines are captured too.
		log_register_handler(&lg_);
		ASSERT_EQ(0, dtls_srtp_module_init());
		menc_ = menc_find(uacore_mencl(), "dtls_srtp");
		ASSERT_NE(nullptr, menc_);
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, udp_listen(&ours_, &lo, on_recv, &got_));
		ASSERT_EQ(0, udp_local_get(ours_, &ours_addr_));
		ASSERT_EQ(0, sdp_session_alloc(&sdp_, &lo));
	}
	void TearDown() override
	{
		// Media state is released before its session, and both before the SDP and the socket they
		// were given; the module closes only after that. Storing the result of mem_deref clears
		// the pointers, which matters because some tests call TearDown and SetUp again within one
		// run.
		mm_ = static_cast<struct menc_media *>(mem_deref(mm_));
		sess_ = static_cast<struct menc_sess *>(mem_deref(sess_));
		sdp_ = static_cast<struct sdp_session *>(mem_deref(sdp_));
		ours_ = static_cast<struct udp_sock *>(mem_deref(ours_));
		(void)dtls_srtp_module_close();
		log_unregister_handler(&lg_);
		log_level_set(LEVEL_INFO);
		log_enable_stdout(true);
		MediaLoop::TearDown();
	}

	// We offer (setup "actpass"); the peer's answer is applied.
	void offer()
	{
		ASSERT_EQ(0, menc_->sessh(&sess_, sdp_, true, event_h, error_h, this));
		ASSERT_EQ(0, sdp_media_add(&m_, sdp_, "audio", sa_port(&ours_addr_), menc_->sdp_proto));
		ASSERT_EQ(0, sdp_format_add(nullptr, m_, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
				     nullptr));
		// No remote address is known yet. This call has to precede local_sdp(), so that the text
		// includes what the module adds to the media line.
		ASSERT_EQ(0, media(nullptr));
		offer_text_ = local_sdp();
	}
	// Builds the peer's answer with its real port and hands it to the module. `fingerprint`
	// includes the hash name, as in "SHA-256 AB:CD...". Returns the first error, from decoding or
	// from the module.
	int answer(const Peer &p, const std::string &setup, const std::string &fingerprint)
	{
		const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
					 "a=fingerprint:" +
					 fingerprint + "\r\nm=audio " + std::to_string(sa_port(&p.addr)) +
					 " UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\na=setup:" + setup +
					 "\r\na=rtcp-mux\r\n";
		struct mbuf *mb = mbuf_alloc(text.size());
		EXPECT_EQ(0, mbuf_write_str(mb, text.c_str()));
		// Writing left the position at the end; the decoder reads from the position onwards.
		mb->pos = 0;
		int err = sdp_decode(sdp_, mb, false);
		mem_deref(mb);
		if (!err)
			err = media(&p.addr);
		return err;
	}
	int media(const struct sa *raddr)
	{
		return menc_->mediah(&mm_, sess_, nullptr, ours_, nullptr, raddr, nullptr, m_, nullptr);
	}
	std::string local_sdp()
	{
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, sdp_, true));
		std::string s = mb ? std::string(reinterpret_cast<char *>(mb->buf), mb->end) : "";
		mem_deref(mb);
		return s;
	}
	// Searches all lines since the last clear, so a match doesn't tell when the line was logged.
	bool logged(const std::string &part) const
	{
		for (const auto &l : g_lines)
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}

	static void event_h(int event, const char *prm, struct stream *, void *arg)
	{
		// Event 0 with "audio,RTP" is stored as "0:audio,RTP"; a null text leaves nothing after
		// the colon.
		static_cast<DtlsSrtp *>(arg)->events_.push_back(std::to_string(event) + ":" + (prm ? prm : ""));
	}
	static void error_h(int err, void *arg) { static_cast<DtlsSrtp *>(arg)->errors_.push_back(err); }

	const struct menc *menc_ = nullptr;
	struct menc_sess *sess_ = nullptr;
	struct menc_media *mm_ = nullptr;
	struct sdp_session *sdp_ = nullptr;
	struct sdp_media *m_ = nullptr;
	struct udp_sock *ours_ = nullptr;
	struct sa ours_addr_ = {};
	std::string offer_text_;
	Received got_;
	std::vector<std::string> events_;
	std::vector<int> errors_;
	// Linked into the logger while registered, so TearDown must unregister it before the fixture
	// is destroyed.
	struct log lg_ = {LE_INIT, log_h};
};

} // namespace

TEST_F(DtlsSrtp, OfferCarriesSetupAndOurFingerprint)
{
	offer();
	const std::string &sdp = offer_text_;
	EXPECT_NE(std::string::npos, sdp.find("a=setup:actpass\r\n")) << sdp;
	const std::string fp = fingerprint_of(dtls_srtp_context());
	EXPECT_EQ(95u, fp.size()) << fp;
	EXPECT_NE(std::string::npos, sdp.find("a=fingerprint:SHA-256 " + fp + "\r\n")) << sdp;
	EXPECT_NE(std::string::npos, sdp.find("UDP/TLS/RTP/SAVPF")) << sdp;
	char buf[8];
	// With no context the formatter must fail, which shows as a negative result.
	EXPECT_GT(0, base_snprintf(buf, sizeof(buf), "%H", dtls_print_sha256_fingerprint, nullptr));
}

// Each peer and answer, with what the session must hear.
TEST_F(DtlsSrtp, HandshakeOutcomes)
{
	struct Case {
		const char *name;
		bool peer_profiles;
		bool right_fingerprint;
		int error; // 0: the secure event
		const char *log;
	} cases[] = {
		{"keys installed", true, true, 0, "dtls_srtp: verified SHA-256 fingerprint OK"},
		{"fingerprint mismatch", true, false, RV_EPIPE, "dtls_srtp: SHA-256 fingerprint mismatch"},
		{"no SRTP profile agreed", false, true, RV_ENOENT, "dtls_srtp: could not get SRTP keyinfo"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The framework has already run SetUp once, so each case first undoes the previous one.
		// The recorded events, errors and packets are cleared by hand because neither SetUp nor
		// TearDown does it.
		TearDown();
		events_.clear();
		errors_.clear();
		got_ = {};
		SetUp();
		Peer peer;
		peer.open(c.peer_profiles);
		if (HasFatalFailure())
			return;
		offer();
		std::string fp = fingerprint_of(peer.tls);
		// Changes one hex digit, so the fingerprint stays well formed and only its value is wrong.
		if (!c.right_fingerprint)
			fp[0] = fp[0] == 'A' ? 'B' : 'A';
		ASSERT_EQ(0, answer(peer, "active", "SHA-256 " + fp));
		EXPECT_TRUE(logged("start DTLS server"));
		peer.connect(&ours_addr_);
		// Waiting for either outcome lets a wrong one fail at the checks below instead of running
		// into the timeout.
		ASSERT_TRUE(run_until([&] { return !events_.empty() || !errors_.empty(); }));
		EXPECT_TRUE(logged(c.log));
		if (c.error) {
			EXPECT_EQ((std::vector<int>{c.error}), errors_);
			EXPECT_TRUE(events_.empty());
			continue;
		}
		EXPECT_TRUE(errors_.empty());
		EXPECT_EQ((std::vector<std::string>{"0:audio,RTP"}), events_);
		// The two ends finish separately, and the peer's keys can be exported only once its own
		// handshake is done.
		ASSERT_TRUE(run_until([&] { return peer.up; }));

		// The peer keys SRTP from its own export: it is the client.
		enum srtp_suite suite;
		uint8_t cli[46], srv[46];
		ASSERT_EQ(0, tls_srtp_keyinfo(peer.conn, &suite, cli, sizeof(cli), srv, sizeof(srv)));
		EXPECT_EQ(SRTP_AES_CM_128_HMAC_SHA1_80, suite); // our preference wins
		struct srtp *tx = nullptr;
		ASSERT_EQ(0, srtp_alloc(&tx, suite, cli, srtp_suite_keylen(suite), 0));
		const std::vector<uint8_t> pkt = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 'h', 'i'};
		// Leaves room for the authentication tag that encryption appends: 14 bytes of packet plus
		// 10 for this suite.
		struct mbuf *mb = mbuf_alloc(64);
		ASSERT_EQ(0, mbuf_write_mem(mb, pkt.data(), pkt.size()));
		mb->pos = 0;
		ASSERT_EQ(0, srtp_encrypt(tx, mb));
		ASSERT_EQ(0, udp_send(peer.us, &ours_addr_, mb));
		mem_deref(mb);
		mem_deref(tx);
		ASSERT_TRUE(run_until([&] { return !got_.packets.empty(); }));
		// The handler on our socket must see the plain packet, so the module has to have decrypted
		// it and removed the tag first.
		EXPECT_EQ(pkt, got_.packets.back());
	}
}

// A handshake from another address than the answer's is never accepted;
// the negotiated peer still gets through afterwards.
TEST_F(DtlsSrtp, HandshakeOnlyFromTheNegotiatedPeer)
{
	Peer peer, stranger;
	peer.open(true);
	stranger.open(true);
	if (HasFatalFailure())
		return;
	offer();
	ASSERT_EQ(0, answer(peer, "active", "SHA-256 " + fingerprint_of(peer.tls)));
	stranger.connect(&ours_addr_);
	ASSERT_TRUE(run_until([&] { return logged("not the negotiated peer"); }));
	// Gives a wrongly accepted handshake time to complete before its absence is checked.
	settle(50);
	EXPECT_FALSE(stranger.up);
	EXPECT_TRUE(events_.empty());
	EXPECT_TRUE(errors_.empty());

	peer.connect(&ours_addr_);
	ASSERT_TRUE(run_until([&] { return !events_.empty() && peer.up; }));
	EXPECT_TRUE(errors_.empty());
}

// "passive" (or "actpass") from the peer makes us the client.
TEST_F(DtlsSrtp, PassivePeerMakesUsTheClient)
{
	Peer peer;
	peer.open(true);
	if (HasFatalFailure())
		return;
	offer();
	// The hash name is in lower case here, so this also checks that its case doesn't matter. The
	// peer never calls connect(); applying the answer starts the handshake.
	ASSERT_EQ(0, answer(peer, "passive", "sha-256 " + fingerprint_of(peer.tls)));
	EXPECT_TRUE(logged("start DTLS client"));
	ASSERT_TRUE(run_until([&] { return !events_.empty() || !errors_.empty(); }));
	EXPECT_EQ((std::vector<std::string>{"0:audio,RTP"}), events_);
	// No wait is needed: in a full DTLS 1.2 handshake the server sends the last flight, so the
	// peer is up before our client side reports.
	EXPECT_TRUE(peer.up);
}

TEST_F(DtlsSrtp, OtherFingerprintHashesAreRefused)
{
	Peer peer;
	peer.open(true);
	if (HasFatalFailure())
		return;
	offer();
	// The value has the 20 bytes of a real SHA-1 digest, so the hash name is the reason for
	// refusal. The error comes straight from answer(), before any handshake.
	EXPECT_EQ(
		RV_EPROTO, answer(peer, "active", "SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"));
	EXPECT_TRUE(logged("dtls_srtp: unsupported fingerprint hash `SHA-1'"));
}

// A handshake that comes before the answer waits for it, and is taken only
// when the answer names its sender.
TEST_F(DtlsSrtp, EarlyHandshakeWaitsForTheAnswer)
{
	for (const bool named : {true, false}) {
		SCOPED_TRACE(named ? "sender named" : "another peer named");
		TearDown();
		events_.clear();
		errors_.clear();
		g_lines.clear();
		SetUp();
		Peer early, other;
		early.open(true);
		other.open(true);
		if (HasFatalFailure())
			return;
		offer();
		early.connect(&ours_addr_);
		// Lets the early handshake reach our socket while no answer has been applied.
		settle(50);
		EXPECT_TRUE(events_.empty());
		const Peer &named_peer = named ? early : other;
		ASSERT_EQ(0, answer(named_peer, "active", "SHA-256 " + fingerprint_of(named_peer.tls)));
		if (named) {
			ASSERT_TRUE(run_until([&] { return !events_.empty() && early.up; }));
			EXPECT_TRUE(errors_.empty());
			continue;
		}
		// Checked without running the loop again, so the waiting handshake must be judged while
		// the answer is being applied.
		EXPECT_TRUE(logged("not the negotiated peer"));
		other.connect(&ours_addr_);
		ASSERT_TRUE(run_until([&] { return !events_.empty() && other.up; }));
		EXPECT_FALSE(early.up);
		EXPECT_TRUE(errors_.empty());
	}
}
