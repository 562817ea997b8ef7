// BUNDLE grouping: the header-extension id allocator, the remote "group"
// attribute against a crafted offer, two grouped streams per side sharing
// the Base socket both ways (demultiplexed by SSRC), RTCP routing and the
// mid header extension written by the audio stream.
#include <uacore/bundle.h>
#include <uacore/g711.h>
#include <uacore/stream.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio_loop.h"
#include "media_loop.h"

namespace {

// Only its address is used here, as the data pointer of the SDP format each Side registers. The
// payload bytes are ready-made.
struct aucodec fake_pcmu = {};

// What one stream received.
struct Rx {
	// Held by the handlers while they append and by the counters while they read, so a handler may
	// run on another thread than the polling test.
	std::mutex lock;
	std::vector<uint32_t> ssrc; // of each RTP packet
	std::vector<int> rtcp;      // packet type of each RTCP message

	// Notes the SSRC and reports the packet as not dropped. arg is the Rx that Side::open() gave
	// this stream, so the Rx an SSRC turns up in tells which stream the packet was routed to.
	static void on_rtp(const struct rtp_header *hdr, struct rtpext *, size_t, struct mbuf *, unsigned, bool,
		bool *drop, void *arg)
	{
		auto *r = static_cast<Rx *>(arg);
		std::lock_guard g(r->lock);
		r->ssrc.push_back(hdr->ssrc);
		*drop = false;
	}
	// Reports success for whatever payload type arrives; there is no decoder to switch.
	static int on_pt(uint8_t, struct mbuf *, uint32_t, void *) { return 0; }
	static void on_rtcp(struct stream *, struct rtcp_msg *msg, void *arg)
	{
		auto *r = static_cast<Rx *>(arg);
		std::lock_guard g(r->lock);
		r->rtcp.push_back(msg->hdr.pt);
	}
	size_t rtp_from(uint32_t from)
	{
		std::lock_guard g(lock);
		return (size_t)std::count(ssrc.begin(), ssrc.end(), from);
	}
	size_t rtcp_of(int pt)
	{
		std::lock_guard g(lock);
		return (size_t)std::count(rtcp.begin(), rtcp.end(), pt);
	}
};

// One call's worth of streams: one SDP session, n audio streams in a list.
struct Side {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	// In order of creation, so strm[i] reports to rx[i].
	std::vector<struct stream *> strm;
	// Two slots, so open() must not be asked for more than two streams.
	Rx rx[2];

	int open(bool offerer, size_t n = 2)
	{
		// One generator for all Sides, so successive streams start their port search at different
		// places.
		static std::mt19937 rng{std::random_device{}()};
		struct sa la;
		(void)sa_set_str(&la, "127.0.0.1", 0);
		int err = sdp_session_alloc(&sdp, &la);
		for (size_t i = 0; !err && i < n; ++i) {
			struct stream_param prm = {true, true, AF_INET, "bundle@test", nullptr, &la};
			struct stream_rtp_conf cfg = {};
			// The remainder is 0 to 9999, so base is an even port from 20000 to 39998, and base +
			// 2000 is at most 41998, which fits 16 bits.
			const uint16_t base = (uint16_t)(20000 + 2 * (rng() % 10000));
			cfg.port_min = base;
			cfg.port_max = (uint16_t)(base + 2000);
			cfg.audio = {JBUF_OFF, 0, 0, 0};
			struct stream *s = nullptr;
			err = stream_alloc(&s, &streams, &prm, &cfg, sdp, MEDIA_AUDIO, nullptr, nullptr, nullptr,
				nullptr, offerer, Rx::on_rtp, Rx::on_rtcp, Rx::on_pt, &rx[i]);
			if (err)
				break;
			// Stored before the remaining setup, so that the destructor also releases this stream
			// when a later step fails.
			strm.push_back(s);
			// Both sides register the same format, so offer and answer have one in common.
			err = sdp_format_add(nullptr, stream_sdpmedia(s), false, "0", "PCMU", 8000, 1, nullptr, nullptr,
				&fake_pcmu, false, nullptr);
			if (!err)
				err = stream_bundle_init(s, offerer);
		}
		// Comes after the loop because the group lists the mids of all streams in the list. An
		// answerer has no group of its own to offer; it takes the remote one in
		// bundle_sdp_decode().
		if (!err && offerer)
			err = bundle_sdp_encode(sdp, &streams);
		return err;
	}
	~Side()
	{
		// The streams go before the session that holds their media lines.
		for (auto *s : strm)
			mem_deref(s);
		mem_deref(sdp);
	}
	// Goes on to the remaining streams after a failure. The codes are ORed together, so the result
	// only means zero or not zero.
	int update()
	{
		int err = 0;
		for (auto *s : strm)
			err |= stream_update(s);
		return err;
	}
	// The socket the stream was allocated with, even when grouping sends its packets through
	// another one.
	struct udp_sock *sock(size_t i) const { return rtp_sock(stream_rtp_sock(strm[i])); }
	uint32_t ssrc(size_t i) const { return rtp_sess_ssrc(stream_rtp_sock(strm[i])); }
};

std::string text_of(const struct mbuf *mb)
{
	// Reads from the start of the buffer to its end and ignores the position, so it does not
	// matter where an encoder left it.
	return std::string((const char *)mb->buf, mb->end);
}

struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size());
	(void)mbuf_write_mem(mb, s.data(), s.size());
	// Writing moved the position to the end; the SDP decoder reads from the position on.
	mb->pos = 0;
	return mb;
}

// a offers, b answers; both decode the group and update their streams.
void negotiate(Side &a, Side &b)
{
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	ASSERT_EQ(0, sdp_decode(b.sdp, offer, true));
	// The group is read from the session just decoded, so this follows sdp_decode(). It precedes
	// the update so that the streams already know their Base or Mux role by then.
	ASSERT_EQ(0, bundle_sdp_decode(b.sdp, &b.streams));
	ASSERT_EQ(0, b.update());
	// Encoded only now, because the answer depends on what b took from the offer.
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	ASSERT_EQ(0, sdp_decode(a.sdp, answer, false));
	ASSERT_EQ(0, bundle_sdp_decode(a.sdp, &a.streams));
	ASSERT_EQ(0, a.update());
	mem_deref(offer);
	mem_deref(answer);
}

int send_rtp(struct stream *s, uint32_t ts)
{
	struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE + 160);
	// Leaves room for the RTP header in front of the 160 payload bytes.
	mb->pos = mb->end = RTP_HEADER_SIZE;
	(void)mbuf_fill(mb, 0xff, 160);
	// The position must be at the payload when sending, since the header is written into the space
	// before it.
	mb->pos = RTP_HEADER_SIZE;
	const int err = stream_send(s, false, false, -1, ts, mb);
	mem_deref(mb);
	return err;
}

// Counts what leaves a socket, below every other helper.
struct SendTap {
	struct udp_helper *uh = nullptr;
	std::mutex lock;
	std::map<uint32_t, size_t> rtp_by_ssrc;
	// Send handler of a UDP helper; arg is the tap. It counts RTP by SSRC and leaves RTCP out,
	// which may share the socket.
	static bool on_send(int *, struct sa *, struct mbuf *mb, void *arg)
	{
		auto *t = static_cast<SendTap *>(arg);
		if (mbuf_get_left(mb) >= RTP_HEADER_SIZE && !rtp_is_rtcp_packet(mb)) {
			uint32_t ssrc;
			// The SSRC is bytes 8 to 11 of the RTP header in network order. It is copied out
			// because the buffer need not be aligned for a 32-bit read.
			memcpy(&ssrc, mbuf_buf(mb) + 8, 4);
			std::lock_guard g(t->lock);
			++t->rtp_by_ssrc[ntohl(ssrc)];
		}
		// False means the packet was not consumed, so it still goes out.
		return false;
	}
	size_t count(uint32_t ssrc)
	{
		std::lock_guard g(lock);
		// Looking up an SSRC not yet seen inserts a zero count, so even this read changes the map
		// and needs the lock.
		return rtp_by_ssrc[ssrc];
	}
	~SendTap() { mem_deref(uh); }
};

// Adds nothing to the fixture; run_until() and settle() come from the base class.
class Bundle : public MediaLoop {};

// A one-byte header extension element has a four-bit id, of which 0 is padding and 15 is reserved.
// That leaves 1 to 14, and 0 is returned when there is no id to give.
TEST_F(Bundle, ExtensionIdsRunOneToFourteenThenNone)
{
	Side s;
	// Opened as answerer, because an offerer's stream has already spent id 1 on the mid extension.
	ASSERT_EQ(0, s.open(false, 1));
	for (unsigned i = 1; i <= 14; ++i)
		EXPECT_EQ(i, stream_generate_extmap_id(s.strm[0])) << "call " << i;
	EXPECT_EQ(0u, stream_generate_extmap_id(s.strm[0])) << "the fifteenth";
	// The 8-bit counter wraps round: after 256 calls ids start again at 1.
	for (unsigned i = 16; i <= 256; ++i)
		EXPECT_EQ(0u, stream_generate_extmap_id(s.strm[0])) << "call " << i;
	EXPECT_EQ(1u, stream_generate_extmap_id(s.strm[0]));
	EXPECT_EQ(0u, stream_generate_extmap_id(nullptr));
}

TEST_F(Bundle, ObjectStatesNamesAndMissingObject)
{
	const struct {
		int state;
		const char *name;
	} names[] = {{BUNDLE_NONE, "None"}, {BUNDLE_BASE, "Base"}, {BUNDLE_MUX, "Mux"}, {3, "???"}, {-1, "???"}};
	for (const auto &c : names)
		EXPECT_STREQ(c.name, bundle_state_name((enum bundle_state)c.state)) << c.state;
	EXPECT_EQ(BUNDLE_NONE, bundle_state(nullptr));
	EXPECT_EQ(0u, bundle_extmap_mid(nullptr));
	EXPECT_EQ(RV_EINVAL, bundle_sdp_encode(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, bundle_sdp_decode(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, bundle_start_socket(nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, stream_bundle_init(nullptr, true));

	// An offerer's stream offers the mid extension under its first id, and
	// the socket helper starts once.
	Side s;
	ASSERT_EQ(0, s.open(true, 1));
	struct bundle *b = stream_bundle(s.strm[0]);
	ASSERT_NE(nullptr, b);
	// Having an extension id does not make a stream grouped; the state stays None until a role is
	// set.
	EXPECT_EQ(BUNDLE_NONE, bundle_state(b));
	EXPECT_EQ(1u, bundle_extmap_mid(b));
	EXPECT_EQ(2u, stream_generate_extmap_id(s.strm[0])) << "the mid took the first id";
	ASSERT_EQ(0, stream_enable_bundle(s.strm[0], BUNDLE_BASE));
	EXPECT_EQ(BUNDLE_BASE, bundle_state(b));
	// Enabling the bundle above already started the helper on this socket, so a second start is
	// refused.
	EXPECT_EQ(RV_EALREADY, bundle_start_socket(b, s.sock(0), &s.streams));
	char text[4096];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", stream_debug, (const void *)s.strm[0]), 0);
	EXPECT_NE(std::string::npos, std::string(text).find("*Bundle:\n state:         Base\n extmap_mid:    1\n"))
		<< text;
}

// A crafted remote offer with two audio lines and a "group" attribute, as a
// peer such as SIPp sends it.
TEST_F(Bundle, RemoteGroupSelectsBaseAndMuxStreams)
{
	// The two streams have mids 0 and 1. The first mid listed becomes Base and later ones Mux, so
	// "1 0" swaps the roles, and a mid left out stays None. An empty BUNDLE is echoed without
	// grouping anything, while LS is a different kind of group and is ignored.
	const struct {
		const char *group; // the remote value, nullptr for no attribute
		int state0, state1;
		bool echoed;
	} cases[] = {
		{"BUNDLE 0 1", BUNDLE_BASE, BUNDLE_MUX, true},
		{"BUNDLE 1 0", BUNDLE_MUX, BUNDLE_BASE, true},
		{"BUNDLE 0 1 7", BUNDLE_BASE, BUNDLE_MUX, false}, // 7 has no stream
		{"BUNDLE 0", BUNDLE_BASE, BUNDLE_NONE, true},
		{"BUNDLE", BUNDLE_NONE, BUNDLE_NONE, true},
		{"LS 0 1", BUNDLE_NONE, BUNDLE_NONE, false},
		{nullptr, BUNDLE_NONE, BUNDLE_NONE, false},
	};
	for (const auto &c : cases) {
		const std::string what = c.group ? c.group : "(none)";
		SCOPED_TRACE(what);
		Side b;
		ASSERT_EQ(0, b.open(false));
		std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
		if (c.group)
			offer += std::string("a=group:") + c.group + "\r\n";
		// The offer uses id 3 where our own allocator would start at 1, so finding 3 afterwards
		// shows that the remote id was adopted.
		for (int i = 0; i < 2; ++i)
			offer += "m=audio 40000 RTP/AVP 0\r\na=rtcp-mux\r\na=mid:" + std::to_string(i) +
				 "\r\na=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=ssrc:" +
				 std::to_string(100 + i) + " cname:peer\r\n";
		struct mbuf *mb = mb_of(offer);
		ASSERT_EQ(0, sdp_decode(b.sdp, mb, true));
		mem_deref(mb);
		ASSERT_EQ(0, bundle_sdp_decode(b.sdp, &b.streams));
		ASSERT_EQ(0, b.update());
		EXPECT_EQ(c.state0, bundle_state(stream_bundle(b.strm[0])));
		EXPECT_EQ(c.state1, bundle_state(stream_bundle(b.strm[1])));
		EXPECT_STREQ("0", stream_mid(b.strm[0]));
		EXPECT_STREQ("1", stream_mid(b.strm[1]));
		EXPECT_EQ(3u, bundle_extmap_mid(stream_bundle(b.strm[0]))) << "the remote id is taken";
		struct mbuf *answer = nullptr;
		ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
		const std::string text = text_of(answer);
		mem_deref(answer);
		// Looks for the exact attribute line, so a group with other mids does not count as an
		// echo. Without a group the text sought is "a=group:" with nothing after it, which must be
		// absent.
		EXPECT_EQ(c.echoed,
			text.find(std::string("a=group:") + (c.group ? c.group : "") + "\r\n") != std::string::npos)
			<< text;
		EXPECT_NE(std::string::npos, text.find("a=mid:1\r\n")) << text;
		EXPECT_NE(std::string::npos, text.find("a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n")) << text;
	}
}

TEST_F(Bundle, OfferListsEveryMidAndTheMidExtension)
{
	// No peer is needed, since open() has already put the group into the session of an offerer.
	Side a;
	ASSERT_EQ(0, a.open(true));
	struct mbuf *offer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	const std::string text = text_of(offer);
	mem_deref(offer);
	EXPECT_NE(std::string::npos, text.find("a=group:BUNDLE 0 1\r\n")) << text;
	EXPECT_NE(std::string::npos, text.find("a=mid:0\r\n")) << text;
	EXPECT_NE(std::string::npos, text.find("a=mid:1\r\n")) << text;
	EXPECT_NE(std::string::npos, text.find("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n")) << text;
}

// Both sides grouped: every packet of both streams leaves through the Base
// socket and reaches the stream whose SSRC it carries.
TEST_F(Bundle, GroupedStreamsShareTheBaseSocketBothWays)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	for (Side *s : {&a, &b}) {
		EXPECT_EQ(BUNDLE_BASE, bundle_state(stream_bundle(s->strm[0])));
		EXPECT_EQ(BUNDLE_MUX, bundle_state(stream_bundle(s->strm[1])));
		EXPECT_TRUE(sa_cmp(stream_raddr(s->strm[0]), stream_raddr(s->strm[1]), SA_ALL))
			<< "the Mux stream follows the Base address";
	}
	// Declared after the Sides, so the taps are destroyed first and take their helpers off while
	// the sockets still exist.
	SendTap tap_a0, tap_a1;
	ASSERT_EQ(0, udp_register_helper(&tap_a0.uh, a.sock(0), 0, SendTap::on_send, nullptr, &tap_a0));
	ASSERT_EQ(0, udp_register_helper(&tap_a1.uh, a.sock(1), 0, SendTap::on_send, nullptr, &tap_a1));

	// Each stream starts from its own timestamp and advances by 160, the samples in 20 ms at 8000
	// Hz.
	for (uint32_t i = 0; i < 5; ++i) {
		ASSERT_EQ(0, send_rtp(a.strm[0], 1000 + 160 * i));
		ASSERT_EQ(0, send_rtp(a.strm[1], 5000 + 160 * i));
		ASSERT_EQ(0, send_rtp(b.strm[1], 9000 + 160 * i));
	}
	ASSERT_TRUE(run_until([&] {
		return b.rx[0].rtp_from(a.ssrc(0)) == 5 && b.rx[1].rtp_from(a.ssrc(1)) == 5 &&
		       a.rx[1].rtp_from(b.ssrc(1)) == 5;
	})) << b.rx[0].rtp_from(a.ssrc(0))
	    << " " << b.rx[1].rtp_from(a.ssrc(1)) << " " << a.rx[1].rtp_from(b.ssrc(1));
	EXPECT_EQ(0u, b.rx[0].rtp_from(a.ssrc(1))) << "nothing crosses to the wrong stream";
	EXPECT_EQ(0u, b.rx[1].rtp_from(a.ssrc(0)));
	// Arrival at the right stream does not show which socket was used, so the taps check it: all 5
	// packets of a's second stream pass the first tap and 0 pass the second.
	EXPECT_EQ(5u, tap_a0.count(a.ssrc(1))) << "the Mux stream's packets left through the Base socket";
	EXPECT_EQ(0u, tap_a1.count(a.ssrc(1))) << "and none through its own";
	EXPECT_EQ(0u, stream_foreign_packets(b.strm[1]));
}

// What reaches the Base socket and is not RTP of a known SSRC.
TEST_F(Bundle, BaseSocketRoutesRtcpAndDropsUnknownSources)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	// Everything below goes to b's Base socket, so where it ends up depends on the routing behind
	// that socket alone.
	const struct sa *to = rtp_local(stream_rtp_sock(b.strm[0]));

	// Sent raw from a's Base socket, so that the source is the negotiated one.
	auto send_raw = [&](struct mbuf *mb) {
		// The encoders leave the position behind what they wrote, so it is rewound before sending.
		// The helper also releases the buffer; callers must not use it afterwards.
		mb->pos = 0;
		ASSERT_EQ(0, udp_send(a.sock(0), to, mb));
		mem_deref(mb);
	};
	// RTP from an SSRC no stream has: dropped.
	{
		struct mbuf *mb = mbuf_alloc(200);
		// The payload is laid down first, behind a gap the size of the header; the header is then
		// encoded into that gap from position 0.
		mb->pos = mb->end = RTP_HEADER_SIZE;
		(void)mbuf_fill(mb, 0, 160);
		mb->pos = 0;
		struct rtp_header h = {};
		h.ver = RTP_VERSION;
		h.ssrc = 0xdeadbeef;
		ASSERT_EQ(0, rtp_hdr_encode(mb, &h));
		send_raw(mb);
	}
	// A sender report from a's Mux SSRC: to b's Mux stream.
	{
		struct mbuf *mb = mbuf_alloc(64);
		// rtcp_encode() takes variable arguments, so the types must match exactly what it reads:
		// the zeros are unsigned and the null pointers are cast.
		ASSERT_EQ(0, rtcp_encode(mb, RTCP_SR, 0, a.ssrc(1), 0u, 0u, 0u, 0u, 0u, (rtcp_encode_h *)nullptr,
				     (void *)nullptr));
		send_raw(mb);
	}
	// A transport-layer feedback message: to b's Base stream's own handler.
	{
		struct mbuf *mb = mbuf_alloc(64);
		// Named as a function pointer first, because a lambda passed straight to variable
		// arguments would not be converted to one.
		rtcp_encode_h *gnack = [](struct mbuf *m, void *) { return rtcp_rtpfb_gnack_encode(m, 1, 0); };
		// Both SSRCs in it belong to the second streams, yet it is expected at b's first. This
		// shows that feedback is not routed by SSRC as the sender report is.
		ASSERT_EQ(
			0, rtcp_encode(mb, RTCP_RTPFB, RTCP_RTPFB_GNACK, a.ssrc(1), b.ssrc(1), gnack, (void *)nullptr));
		send_raw(mb);
	}
	// Finally known RTP, so that the run ends after the rest arrived.
	ASSERT_EQ(0, send_rtp(a.strm[0], 1000));
	ASSERT_TRUE(run_until([&] { return b.rx[0].rtp_from(a.ssrc(0)) == 1 && b.rx[1].rtcp_of(RTCP_SR) == 1; }));
	// Gives anything wrongly delivered a little more time to show up before the zero counts are
	// checked.
	settle(20);
	EXPECT_EQ(0u, b.rx[0].rtp_from(0xdeadbeef));
	EXPECT_EQ(0u, b.rx[1].rtp_from(0xdeadbeef));
	EXPECT_EQ(0u, b.rx[0].rtcp_of(RTCP_SR));
	EXPECT_EQ(1u, b.rx[0].rtcp_of(RTCP_RTPFB)) << "left to the Base stream";
	EXPECT_EQ(0u, b.rx[1].rtcp_of(RTCP_RTPFB));
}

// The audio stream of a grouped stream writes its mid into every packet
// under the negotiated id, beside the audio level when that is on.
class BundleAudio : public audio_loop::AudioLoop {
protected:
	void SetUp() override
	{
		AudioLoop::SetUp();
		// Registers the codecs in codecs_, which both Sides are opened with, so the module stays
		// up until the test is over.
		ASSERT_EQ(0, g711_module_init(&codecs_));
	}
	void TearDown() override
	{
		(void)g711_module_close();
		AudioLoop::TearDown();
	}
	struct list codecs_ = LIST_INIT;
};

// What parse_ext() finds in one packet: element values by id, and the bytes left after the
// extension block. A repeated id would keep the last value only.
struct Ext {
	std::map<uint8_t, std::string> elems;
	size_t payload = 0;
};

// The one-byte header extension elements and the payload size of an RTP
// packet; false when it has no well-formed extension block.
bool parse_ext(const uint8_t *p, size_t n, Ext &out)
{
	// 16 bytes are the 12 of the fixed header and the 4 that open the extension. The flag 0x10
	// says an extension is present, the low four bits must be zero because CSRC entries would move
	// it away from byte 12, and 0xbede marks the one-byte form.
	if (n < 16 || !(p[0] & 0x10) || (p[0] & 0x0f) || p[12] != 0xbe || p[13] != 0xde)
		return false;
	// Counted in 32-bit words without the 4 opening bytes. A lone mid "0" takes two bytes plus two
	// of padding, so words is 1 and the elements fill bytes 16 to 19.
	const size_t words = (size_t)p[14] << 8 | p[15];
	if (16 + 4 * words > n)
		return false;
	for (size_t i = 16; i < 16 + 4 * words;) {
		// A zero byte is padding and has no length, so it is stepped over singly.
		if (!p[i]) {
			++i;
			continue;
		}
		const uint8_t id = p[i] >> 4;
		// The low half holds the length minus one: 0x10 is id 1 with a one-byte value.
		const size_t len = (p[i] & 0x0f) + 1u;
		if (i + 1 + len > 16 + 4 * words)
			return false;
		out.elems[id] = std::string((const char *)p + i + 1, len);
		i += 1 + len;
	}
	// For a 180-byte packet with one word of elements this gives 180 - 16 - 4 = 160.
	out.payload = n - 16 - 4 * words;
	return true;
}

TEST_F(BundleAudio, GroupedStreamWritesItsMidInEveryPacket)
{
	for (const bool level : {false, true}) {
		SCOPED_TRACE(level ? "with audio level" : "mid alone");
		const std::string conf = level ? "audio_level yes\n" : "";
		audio_loop::Side a, b;
		ASSERT_EQ(0, a.open(true, &codecs_, 20, conf));
		ASSERT_EQ(0, b.open(false, &codecs_, 20, conf));
		// The mid must take its id before the level is enabled below: ids are handed out in order,
		// and the checks expect mid 1 and level 2.
		ASSERT_EQ(0, stream_bundle_init(audio_strm(a.au), true));
		ASSERT_EQ(0, stream_bundle_init(audio_strm(b.au), false));
		ASSERT_EQ(0, bundle_sdp_encode(a.sdp, &a.streams));
		if (level) {
			ASSERT_EQ(0, audio_enable_level(a.au));
		}

		// Sits between a and b so that packets can be inspected on the wire, before a receiving
		// stream strips the extension.
		audio_loop::Relay relay;
		std::mutex lock;
		std::vector<Ext> seen;
		size_t malformed = 0;
		// Used to observe only: it returns false on each path, so no packet is held back.
		relay.drop = [&](const uint8_t *p, size_t n) {
			// RTCP is told apart by its second byte, 200 to 207. PCMU is payload type 0, so its
			// RTP has 0 there, or 128 with the marker bit.
			if (n >= 2 && p[1] >= 200 && p[1] <= 207)
				return false; // RTCP
			Ext e;
			std::lock_guard g(lock);
			if (parse_ext(p, n, e))
				seen.push_back(e);
			else
				++malformed;
			return false;
		};
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, udp_listen(&relay.us, &lo, audio_loop::Relay::on_recv, &relay));
		struct sa rl;
		ASSERT_EQ(0, udp_local_get(relay.us, &rl));
		// The relay needs the real addresses, because the descriptions exchanged below name its
		// own port instead.
		relay.a = *rtp_local(stream_rtp_sock(audio_strm(a.au)));
		relay.b = *rtp_local(stream_rtp_sock(audio_strm(b.au)));
		struct mbuf *offer = nullptr, *answer = nullptr;
		ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
		// With the port replaced, b sends to the relay and not directly to a; the answer gets the
		// same treatment for a.
		struct mbuf *o2 = audio_loop::mb_of(audio_loop::with_port(text_of(offer), sa_port(&rl)));
		ASSERT_EQ(0, sdp_decode(b.sdp, o2, true));
		ASSERT_EQ(0, bundle_sdp_decode(b.sdp, &b.streams));
		ASSERT_EQ(0, stream_update(audio_strm(b.au)));
		ASSERT_EQ(0, audio_sdp_attr_decode(b.au));
		ASSERT_EQ(0, audio_update(b.au));
		ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
		struct mbuf *a2 = audio_loop::mb_of(audio_loop::with_port(text_of(answer), sa_port(&rl)));
		ASSERT_EQ(0, sdp_decode(a.sdp, a2, false));
		ASSERT_EQ(0, bundle_sdp_decode(a.sdp, &a.streams));
		ASSERT_EQ(0, stream_update(audio_strm(a.au)));
		ASSERT_EQ(0, audio_sdp_attr_decode(a.au));
		ASSERT_EQ(0, audio_update(a.au));
		for (auto *m : {offer, answer, o2, a2})
			mem_deref(m);
		const uint8_t mid_id = bundle_extmap_mid(stream_bundle(audio_strm(a.au)));
		ASSERT_EQ(1u, mid_id);
		EXPECT_EQ(BUNDLE_BASE, bundle_state(stream_bundle(audio_strm(a.au))));

		// Waits for audio captured at b, not just packets seen by the relay, so media has passed
		// end to end before the packets are judged.
		ASSERT_TRUE(run_until([&] { return b.captured().size() >= 4000; }, 5000))
			<< "b got " << b.captured().size();
		// The relay callback appends under the same lock, so the list cannot change while it is
		// walked.
		std::lock_guard g(lock);
		EXPECT_EQ(0u, malformed) << "every packet carries a well-formed extension block";
		ASSERT_GE(seen.size(), 10u);
		for (const Ext &e : seen) {
			// An exact count, so a stray extra element fails as well as a missing one.
			ASSERT_EQ(level ? 2u : 1u, e.elems.size());
			EXPECT_EQ("0", e.elems.at(mid_id));
			if (level) {
				EXPECT_EQ(1u, e.elems.count(2)) << "the level under the next id";
			}
			EXPECT_EQ(160u, e.payload) << "20 ms of PCMU follows the block";
		}
	}
}

} // namespace
