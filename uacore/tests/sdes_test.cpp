// Keys in SDP crypto attributes: the attribute codec, and the "srtp" module
// negotiating with a scripted peer (SDP text and SRTP contexts of its own)
// over loopback sockets, packets checked both ways.
#include "media_loop.h"

#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/mediasec.h>
#include <uacore/uacore.h>

#include <base/base64.h>
#include <base/errnum.h>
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

// A pl is a pointer and a length without a terminator, so the length must be passed on. A null
// pointer gives an empty string, which lets absent fields be compared with "".
std::string str(const struct pl &pl)
{
	return std::string(pl.p ? pl.p : "", pl.l);
}

TEST(SdesCrypto, DecodesEveryField)
{
	struct Case {
		const char *text;
		int err;
		uint32_t tag = 0;
		// The defaults let a row for a refused text give just the text and the error.
		const char *suite = "", *method = "", *key = "", *lifetime = "", *mki = "", *sess = "";
	} cases[] = {
		{"1 AES_CM_128_HMAC_SHA1_80 inline:QUJD", 0, 1, "AES_CM_128_HMAC_SHA1_80", "inline", "QUJD", "", "",
			""},
		{"7 AEAD_AES_256_GCM inline:QUJD|2^20|1:4", 0, 7, "AEAD_AES_256_GCM", "inline", "QUJD", "2^20", "1:4",
			""},
		{"2 X inline:QUJD|1:4", 0, 2, "X", "inline", "QUJD", "", "1:4", ""},
		{"2 X inline:QUJD|2^31", 0, 2, "X", "inline", "QUJD", "2^31", "", ""},
		{"3  X   uri:abc  KDR=1 UNENCRYPTED_SRTP", 0, 3, "X", "uri", "abc", "", "", "KDR=1 UNENCRYPTED_SRTP"},
		{"1 X", RV_EBADMSG},
		{"x1 X inline:abc", RV_EBADMSG},
		{"1 X noMethod", RV_EBADMSG},
		{"1 X :abc", RV_EBADMSG},
		{"", RV_EBADMSG},
	};
	for (const auto &c : cases) {
		struct crypto cr;
		ASSERT_EQ(c.err, sdes_decode_crypto(&cr, c.text)) << c.text;
		// cr is not initialised here, so after a refusal its fields must not be read.
		if (c.err)
			continue;
		EXPECT_EQ(c.tag, cr.tag) << c.text;
		EXPECT_EQ(c.suite, str(cr.suite)) << c.text;
		EXPECT_EQ(c.method, str(cr.key_method)) << c.text;
		EXPECT_EQ(c.key, str(cr.key_info)) << c.text;
		EXPECT_EQ(c.lifetime, str(cr.lifetime)) << c.text;
		EXPECT_EQ(c.mki, str(cr.mki)) << c.text;
		EXPECT_EQ(c.sess, str(cr.sess_prms)) << c.text;
	}
	struct crypto cr;
	EXPECT_EQ(RV_EINVAL, sdes_decode_crypto(&cr, nullptr));
	// The encoder refuses a missing media object, as the decoder above refuses a missing text.
	EXPECT_EQ(RV_EINVAL, sdes_encode_crypto(nullptr, 1, "X", "k", 1));
}

// The log callback has no user argument, so the lines go into a global, which SetUp clears for
// each test.
std::vector<std::string> g_lines;

void log_h(uint32_t, const char *msg)
{
	g_lines.emplace_back(msg);
}

struct Received {
	std::vector<std::vector<uint8_t>> packets;
};

// Copies the bytes from the read position to the end. On our socket the module has already worked
// on the packet, so got_ours_ holds plain RTP, while got_peer_ holds what was really on the wire.
void on_recv(const struct sa *, struct mbuf *mb, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	r->packets.emplace_back(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
}

// A 12-byte RTP header: version 2, payload type 0 (PCMU), the sequence number, a fixed timestamp
// of 160 and the SSRC, with the numbers in network byte order.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, const char *payload)
{
	const size_t n = std::strlen(payload);
	std::vector<uint8_t> p(12 + n);
	const uint8_t hdr[12] = {0x80, 0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 160,
		static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
		static_cast<uint8_t>(ssrc)};
	std::memcpy(p.data(), hdr, 12);
	std::memcpy(p.data() + 12, payload, n);
	return p;
}

// An empty receiver report, type 201 (0xc9). The length field counts 32-bit words less one, so the
// 8 bytes give 1.
std::vector<uint8_t> rtcp_packet(uint32_t ssrc)
{
	return {0x80, 0xc9, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
		static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

struct mbuf *mb_of(const std::vector<uint8_t> &v)
{
	// The 64 spare bytes leave room for what encryption appends. Writing moves the position to the
	// end, so it is set back for the reader. The caller has to release the buffer.
	struct mbuf *mb = mbuf_alloc(v.size() + 64);
	EXPECT_EQ(0, mbuf_write_mem(mb, v.data(), v.size()));
	mb->pos = 0;
	return mb;
}

struct mbuf *mb_of(const std::string &s)
{
	return mb_of(std::vector<uint8_t>(s.begin(), s.end()));
}

// Value of the first "a=crypto:" line of an SDP text; empty for none.
std::string crypto_line(const std::string &sdp)
{
	const size_t at = sdp.find("a=crypto:");
	if (at == std::string::npos)
		return "";
	const size_t end = sdp.find("\r\n", at);
	// 9 is the length of "a=crypto:", so what is returned starts with the tag and can be given to
	// sdes_decode_crypto as it is.
	return sdp.substr(at + 9, end - at - 9);
}

// The "srtp" module on one side; the peer is SDP text and two SRTP
// contexts built from the keys in the texts.
class Sdes : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		g_lines.clear();
		log_enable_stdout(false);
		// Debug level is needed because the tests check log lines of the module; standard output
		// is off so that these do not flood the test's own.
		log_level_set(LEVEL_DEBUG);
		log_register_handler(&lg_);
		ASSERT_EQ(0, srtp_module_init());
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, udp_listen(&ours_, &lo, on_recv, &got_ours_));
		ASSERT_EQ(0, udp_listen(&peer_, &lo, on_recv, &got_peer_));
		// Both sockets were bound to port 0, so the ports the system chose are read back here, for
		// the SDP texts and for sending.
		ASSERT_EQ(0, udp_local_get(ours_, &ours_addr_));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
		ASSERT_EQ(0, sdp_session_alloc(&sdp_, &lo));
	}
	void TearDown() override
	{
		// The media and session state go before the SDP session and the sockets they were built
		// on. Each pointer is overwritten, because a test may call TearDown and SetUp again on the
		// same object.
		for (void **p : {reinterpret_cast<void **>(&mm_), reinterpret_cast<void **>(&sess_),
			     reinterpret_cast<void **>(&sdp_), reinterpret_cast<void **>(&ours_),
			     reinterpret_cast<void **>(&peer_), reinterpret_cast<void **>(&ptx_),
			     reinterpret_cast<void **>(&prx_)})
			*p = mem_deref(*p);
		// The records are emptied for the same reason: the suite test expects exactly one event in
		// each round.
		events_.clear();
		errors_.clear();
		got_ours_ = {};
		got_peer_ = {};
		(void)srtp_module_close();
		log_unregister_handler(&lg_);
		log_level_set(LEVEL_INFO);
		log_enable_stdout(true);
		MediaLoop::TearDown();
	}

	void make(const char *id, bool offerer)
	{
		// The id selects one of the module's variants, which also decides the protocol on the
		// media line, such as RTP/SAVPF for "srtp-mandf".
		menc_ = menc_find(uacore_mencl(), id);
		ASSERT_NE(nullptr, menc_) << id;
		ASSERT_EQ(0, menc_->sessh(&sess_, sdp_, offerer, event_h, error_h, this));
		ASSERT_EQ(0, sdp_media_add(&m_, sdp_, "audio", sa_port(&ours_addr_), menc_->sdp_proto));
		ASSERT_EQ(0, sdp_format_add(nullptr, m_, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
				     nullptr));
	}
	// Tests call this twice: once to set up the media before the peer's text is known, and again
	// after decode, so that the module acts on the peer's attributes. mm_ is kept between the
	// calls.
	int media() { return menc_->mediah(&mm_, sess_, nullptr, ours_, nullptr, nullptr, nullptr, m_, nullptr); }

	std::string encode(bool offer)
	{
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, sdp_, offer));
		std::string s = mb ? std::string(reinterpret_cast<char *>(mb->buf), mb->end) : "";
		mem_deref(mb);
		return s;
	}
	int decode(const std::string &text, bool offer)
	{
		struct mbuf *mb = mb_of(text);
		const int err = sdp_decode(sdp_, mb, offer);
		mem_deref(mb);
		return err;
	}
	// The text gives the real port of the peer's socket, so our side sends to where got_peer_ is
	// filled.
	std::string peer_sdp(const char *proto, const std::vector<std::string> &cryptos) const
	{
		std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
				std::to_string(sa_port(&peer_addr_)) + " " + proto + " 0\r\na=rtpmap:0 PCMU/8000\r\n";
		for (const auto &c : cryptos)
			s += "a=crypto:" + c + "\r\n";
		return s;
	}

	// Peer key material of the suite's length, base64.
	std::string peer_key(size_t len)
	{
		std::vector<uint8_t> k(len);
		for (size_t i = 0; i < len; ++i)
			k[i] = static_cast<uint8_t>(0x41 + i * 7);
		// Kept for peer_contexts, which builds the sending context from these bytes, so peer_key
		// has to be called before it.
		peer_key_ = k;
		char b[80];
		// n goes in as the room in b and comes out as the length written, which is why the string
		// is built with an explicit length. A 30-byte key gives 40 characters.
		size_t n = sizeof(b);
		EXPECT_EQ(0, base64_encode(k.data(), k.size(), b, &n));
		return std::string(b, n);
	}

	// The peer's contexts: it sends with its own key, receives with ours.
	void peer_contexts(int suite, const std::string &our_attr)
	{
		struct crypto c;
		// A failed ASSERT leaves only this helper, so callers test HasFatalFailure before they use
		// the contexts.
		ASSERT_EQ(0, sdes_decode_crypto(&c, our_attr.c_str())) << our_attr;
		uint8_t key[64];
		size_t n = sizeof(key);
		ASSERT_EQ(0, base64_decode(c.key_info.p, c.key_info.l, key, &n));
		// Our attribute must carry a key of exactly the length the suite needs, before it is used
		// to build the receiving context.
		ASSERT_EQ(srtp_suite_keylen(suite), n) << our_attr;
		ASSERT_EQ(0, srtp_alloc(&prx_, suite, key, n, 0));
		ASSERT_EQ(0, srtp_alloc(&ptx_, suite, peer_key_.data(), peer_key_.size(), 0));
	}

	// One packet from the peer to us, protected when tx is given.
	void peer_send(const std::vector<uint8_t> &pkt, struct srtp *tx, bool rtcp = false)
	{
		struct mbuf *mb = mb_of(pkt);
		// A null tx sends the packet as it is, which is how the tests inject plain packets. RTCP
		// needs its own call, as SRTCP protects packets in a different format.
		if (tx) {
			ASSERT_EQ(0, rtcp ? srtcp_encrypt(tx, mb) : srtp_encrypt(tx, mb));
		}
		ASSERT_EQ(0, udp_send(peer_, &ours_addr_, mb));
		mem_deref(mb);
	}
	int our_send(const std::vector<uint8_t> &pkt)
	{
		struct mbuf *mb = mb_of(pkt);
		// The packet goes out through our socket, where the module protects it or drops it on the
		// way.
		const int err = udp_send(ours_, &peer_addr_, mb);
		mem_deref(mb);
		return err;
	}

	bool logged(const std::string &part) const
	{
		for (const auto &l : g_lines)
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}

	static void event_h(int event, const char *prm, struct stream *, void *arg)
	{
		// The event number and its text are joined, so one comparison checks both, as in
		// "0:audio,AES_CM_128_HMAC_SHA1_80".
		static_cast<Sdes *>(arg)->events_.push_back(std::to_string(event) + ":" + (prm ? prm : ""));
	}
	static void error_h(int err, void *arg) { static_cast<Sdes *>(arg)->errors_.push_back(err); }

	const struct menc *menc_ = nullptr;
	struct menc_sess *sess_ = nullptr;
	struct menc_media *mm_ = nullptr;
	struct sdp_session *sdp_ = nullptr;
	struct sdp_media *m_ = nullptr;
	struct udp_sock *ours_ = nullptr, *peer_ = nullptr;
	struct sa ours_addr_ = {}, peer_addr_ = {};
	Received got_ours_, got_peer_;
	std::vector<uint8_t> peer_key_;
	// ptx_ protects what the peer sends, using its own key; prx_ opens what we send, using the key
	// from our attribute.
	struct srtp *ptx_ = nullptr, *prx_ = nullptr;
	std::vector<std::string> events_;
	std::vector<int> errors_;
	struct log lg_ = {LE_INIT, log_h};
};

} // namespace

TEST(SdesModule, RegistersFiveVariantsInOrderAndRemovesThem)
{
	ASSERT_EQ(0, srtp_module_init());
	const struct list *l = uacore_mencl();
	std::vector<std::string> ids;
	for (struct le *le = list_head(l); le; le = le->next)
		ids.emplace_back(static_cast<const struct menc *>(le->data)->id);
	EXPECT_EQ((std::vector<std::string>{"srtp", "srtp-mand", "srtp-mandf", "srtp-offer", "srtp-accept"}), ids);
	EXPECT_STREQ("RTP/SAVPF", menc_find(l, "srtp-mandf")->sdp_proto);
	// The id is matched without regard to case, and other media encryption ids are not claimed.
	EXPECT_TRUE(srtp_menc_is_sdes("SRTP-Mand"));
	EXPECT_FALSE(srtp_menc_is_sdes("dtls_srtp"));
	ASSERT_EQ(0, srtp_module_close());
	EXPECT_TRUE(list_isempty(l));
}

// The peer offers each usable suite; we answer with our key in the same
// suite and tag, and RTP and RTCP pass both ways under the two keys.
TEST_F(Sdes, AnswersEverySuiteAndProtectsBothWays)
{
	// The last row gives the suite in lower case. The event is compared with srtp_suite_name, so
	// the module must match names in either case and report its own spelling.
	struct Case {
		const char *suite;
		int num;
	} cases[] = {
		{"AES_CM_128_HMAC_SHA1_32", SRTP_AES_CM_128_HMAC_SHA1_32},
		{"AES_CM_128_HMAC_SHA1_80", SRTP_AES_CM_128_HMAC_SHA1_80},
		{"AEAD_AES_128_GCM", SRTP_AES_128_GCM},
		{"aead_aes_256_gcm", SRTP_AES_256_GCM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.suite);
		// Each suite starts with new sockets, a new session and a freshly loaded module, so keys
		// and packets of the round before cannot help it pass.
		TearDown();
		SetUp();
		make("srtp-mand", false);
		ASSERT_EQ(0, media());
		const std::string key = peer_key(srtp_suite_keylen(c.num));
		// The first attribute names a suite the module does not know and must be passed over. The
		// second has tag 9 and a lifetime, so the answer has to start with "9 " and not with "1 ".
		ASSERT_EQ(0,
			decode(peer_sdp("RTP/SAVP", {"1 F8_128_HMAC_SHA1_80 inline:" + key,
							    "9 " + std::string(c.suite) + " inline:" + key + "|2^20"}),
				true));
		ASSERT_EQ(0, media());
		const std::string answer = encode(false);
		const std::string attr = crypto_line(answer);
		ASSERT_EQ(0u, attr.find("9 ")) << answer;
		ASSERT_EQ(1u, events_.size());
		EXPECT_EQ(std::string("0:audio,") + srtp_suite_name(c.num), events_[0]);
		EXPECT_TRUE(errors_.empty());
		peer_contexts(c.num, attr);
		if (HasFatalFailure())
			return;

		peer_send(rtp_packet(1, 0x1111, "from peer"), ptx_);
		peer_send(rtcp_packet(0x1111), ptx_, true);
		ASSERT_EQ(0, our_send(rtp_packet(7, 0x2222, "from us")));
		ASSERT_EQ(0, our_send(rtcp_packet(0x2222)));
		ASSERT_TRUE(run_until([&] { return got_ours_.packets.size() == 2 && got_peer_.packets.size() == 2; }));
		EXPECT_EQ(rtp_packet(1, 0x1111, "from peer"), got_ours_.packets[0]);
		EXPECT_EQ(rtcp_packet(0x2222).size(), 8u);
		EXPECT_EQ(rtcp_packet(0x1111), got_ours_.packets[1]);

		// What we sent is protected: the peer unprotects it with our key.
		struct mbuf *mb = mb_of(got_peer_.packets[0]);
		// Checked before decryption: an unprotected packet must not pass for a protected one.
		EXPECT_NE(rtp_packet(7, 0x2222, "from us"), got_peer_.packets[0]);
		ASSERT_EQ(0, srtp_decrypt(prx_, mb));
		EXPECT_EQ(rtp_packet(7, 0x2222, "from us"),
			std::vector<uint8_t>(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb)));
		mem_deref(mb);
		mb = mb_of(got_peer_.packets[1]);
		ASSERT_EQ(0, srtcp_decrypt(prx_, mb));
		EXPECT_EQ(rtcp_packet(0x2222), std::vector<uint8_t>(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb)));
		mem_deref(mb);

		// A forged or plain packet is dropped and the stream carries on.
		peer_send(rtp_packet(2, 0x1111, "plain"), nullptr);
		peer_send(rtp_packet(3, 0x1111, "again"), ptx_);
		// Had the plain packet been let through, it would be the third one received, and the
		// comparison with "again" below would fail.
		ASSERT_TRUE(run_until([&] { return got_ours_.packets.size() == 3; }));
		EXPECT_EQ(rtp_packet(3, 0x1111, "again"), got_ours_.packets[2]);
		EXPECT_TRUE(logged("srtp: failed to decrypt RTP packet"));
	}
}

// We offer; the peer's answer keys us.
TEST_F(Sdes, OfferCarriesOurKeyAndTheAnswerKeysUs)
{
	make("srtp-mandf", true);
	ASSERT_EQ(0, media());
	const std::string offer = encode(true);
	EXPECT_NE(std::string::npos, offer.find("RTP/SAVPF")) << offer;
	const std::string attr = crypto_line(offer);
	// The offer already holds our key before the peer has answered; it is kept to build the peer's
	// receiving context later.
	ASSERT_EQ(0u, attr.find("1 AES_CM_128_HMAC_SHA1_80 inline:")) << offer;
	ASSERT_EQ(0, decode(peer_sdp("RTP/SAVPF", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + peer_key(30)}), false));
	ASSERT_EQ(0, media());
	EXPECT_EQ((std::vector<std::string>{"0:audio,AES_CM_128_HMAC_SHA1_80"}), events_);
	peer_contexts(SRTP_AES_CM_128_HMAC_SHA1_80, attr);
	if (HasFatalFailure())
		return;
	peer_send(rtp_packet(1, 5, "hello"), ptx_);
	ASSERT_TRUE(run_until([&] { return got_ours_.packets.size() == 1; }));
	EXPECT_EQ(rtp_packet(1, 5, "hello"), got_ours_.packets[0]);
}

// Only unknown suites on a secure line in a mandatory mode: the call is
// ended through the error handler and nothing passes any more.
TEST_F(Sdes, SecureOfferWithoutUsableKeysEndsTheCall)
{
	make("srtp-mand", false);
	ASSERT_EQ(0, media());
	// Neither attribute can be used: the first has an unknown suite, the second a known suite with
	// a key method other than inline.
	ASSERT_EQ(0, decode(peer_sdp("RTP/SAVP", {"1 F8_128_HMAC_SHA1_80 inline:" + peer_key(30),
							 "2 AES_CM_128_HMAC_SHA1_80 uri:https://keys.example"}),
			     true));
	ASSERT_EQ(0, media());
	EXPECT_TRUE(logged("srtp: no valid a=crypto attribute from remote peer"));
	EXPECT_TRUE(logged("srtp: audio: RTP/SAVP without usable keys, ending the call"));
	// media() returned 0, so the failure reaches the caller only through the error handler, which
	// the loop is given time to call.
	ASSERT_TRUE(run_until([&] { return !errors_.empty(); }));
	EXPECT_EQ((std::vector<int>{RV_EPROTO}), errors_);
	EXPECT_TRUE(events_.empty());

	peer_send(rtp_packet(1, 5, "in"), nullptr);
	// Sending still reports success although the packet is dropped, so the empty list of the peer
	// is the real check.
	EXPECT_EQ(0, our_send(rtp_packet(1, 6, "out")));
	// A packet that does not come cannot be waited for, so the loop runs for a fixed time before
	// the lists are checked.
	settle(100);
	EXPECT_TRUE(got_ours_.packets.empty());
	EXPECT_TRUE(got_peer_.packets.empty());
}

// A key of the wrong length is logged, answered with our attribute under
// the peer's tag, and SRTP stays off (plain packets pass in optional mode).
TEST_F(Sdes, WrongKeyLengthLeavesSrtpOff)
{
	make("srtp", false);
	ASSERT_EQ(0, media());
	ASSERT_EQ(0, decode(peer_sdp("RTP/AVP", {"4 AES_CM_128_HMAC_SHA1_80 inline:" + peer_key(20)}), true));
	ASSERT_EQ(0, media());
	EXPECT_TRUE(logged("srtp: audio: AES_CM_128_HMAC_SHA1_80: srtp keylen is 20 (should be 30)"));
	// The answer still carries our key under the peer's tag 4, but no event follows, as no secure
	// stream was set up.
	EXPECT_EQ(0u, crypto_line(encode(false)).find("4 AES_CM_128_HMAC_SHA1_80 inline:"));
	EXPECT_TRUE(events_.empty());
	peer_send(rtp_packet(1, 5, "plain"), nullptr);
	ASSERT_TRUE(run_until([&] { return got_ours_.packets.size() == 1; }));
	EXPECT_EQ(rtp_packet(1, 5, "plain"), got_ours_.packets[0]);
}

// "srtp-accept" offers plain RTP without keys; keys in the answer are
// ignored and the call stays plain.
TEST_F(Sdes, AcceptModeIgnoresKeysInAnAnswerToItsPlainOffer)
{
	make("srtp-accept", true);
	ASSERT_EQ(0, media());
	const std::string offer = encode(true);
	EXPECT_EQ("", crypto_line(offer)) << offer;
	EXPECT_NE(std::string::npos, offer.find("RTP/AVP 0")) << offer;
	ASSERT_EQ(0, decode(peer_sdp("RTP/AVP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + peer_key(30)}), false));
	ASSERT_EQ(0, media());
	EXPECT_TRUE(logged("srtp: audio: keys in an answer to a plain offer ignored"));
	EXPECT_TRUE(events_.empty());
	EXPECT_TRUE(errors_.empty());
	// The peer's keys did not make us add an attribute of our own to a later offer either.
	EXPECT_EQ("", crypto_line(encode(true)));
	ASSERT_EQ(0, our_send(rtp_packet(1, 6, "plain")));
	ASSERT_TRUE(run_until([&] { return got_peer_.packets.size() == 1; }));
	EXPECT_EQ(rtp_packet(1, 6, "plain"), got_peer_.packets[0]);
}

// A new key from the peer re-keys reception; the TX re-key handler draws a
// new key of ours and writes it into our attribute.
TEST_F(Sdes, RekeyingBothDirections)
{
	make("srtp-mand", false);
	ASSERT_EQ(0, media());
	ASSERT_EQ(0, decode(peer_sdp("RTP/SAVP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + peer_key(30)}), true));
	ASSERT_EQ(0, media());
	const std::string first = crypto_line(encode(false));

	// One changed byte makes a new key of the right length. It is changed in peer_key_ itself, so
	// the sending context built below uses the new key too.
	peer_key_[0] ^= 0xff;
	char b[64];
	size_t n = sizeof(b);
	ASSERT_EQ(0, base64_encode(peer_key_.data(), peer_key_.size(), b, &n));
	ASSERT_EQ(0, decode(peer_sdp("RTP/SAVP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(b, n)}), true));
	ASSERT_EQ(0, media());
	EXPECT_TRUE(logged("srtp: audio: re-keying in progress"));
	// A new key from the peer concerns reception only; our own attribute must stay the same until
	// the TX handler is called.
	EXPECT_EQ(first, crypto_line(encode(false)));

	ASSERT_EQ(0, menc_->txrekeyh(mm_));
	const std::string second = crypto_line(encode(false));
	EXPECT_NE(first, second);
	// The contexts are built only now, from the second attribute and the changed peer key. Packets
	// therefore pass only if both directions really moved to the new keys.
	peer_contexts(SRTP_AES_CM_128_HMAC_SHA1_80, second);
	if (HasFatalFailure())
		return;
	peer_send(rtp_packet(9, 5, "new key"), ptx_);
	ASSERT_EQ(0, our_send(rtp_packet(1, 6, "ours")));
	ASSERT_TRUE(run_until([&] { return got_ours_.packets.size() == 1 && got_peer_.packets.size() == 1; }));
	EXPECT_EQ(rtp_packet(9, 5, "new key"), got_ours_.packets[0]);
	struct mbuf *mb = mb_of(got_peer_.packets[0]);
	EXPECT_EQ(0, srtp_decrypt(prx_, mb));
	mem_deref(mb);
}
