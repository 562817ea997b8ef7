// BUNDLE in whole calls against SIPp: SIPp offers a group (or answers
// ours) with mid "0", the mid header extension and an SSRC, and names a
// socket of the test as its media address. Our description must group and
// echo the mid, our RTP must carry it, and RTP of the peer's SSRC must reach
// the grouped stream while other SSRCs are dropped.
#include "ua_testutil.h"

#include "../../base/tests/sip_testutil.h"
#include "../../base/tests/sipp_peer.h"

#include <uacore/audio.h>
#include <uacore/bundle.h>
#include <uacore/call.h>
#include <uacore/module.h>
#include <uacore/stream.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <base/dbg.h>
#include <base/rtp.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipsess.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using siptest::run_until;
using uatest::Group;

namespace {

constexpr uint32_t kPeerSsrc = 0x5eed0001;

// The one-byte header extension elements of an RTP packet (id -> value);
// false when the packet has none or they do not parse.
bool mid_extension(const std::vector<uint8_t> &p, std::string &mid)
{
	if (p.size() < 16 || !(p[0] & 0x10))
		return false;
	const size_t csrc = 4u * (p[0] & 0x0f);
	const size_t at = 12 + csrc;
	if (p.size() < at + 4 || p[at] != 0xbe || p[at + 1] != 0xde)
		return false;
	const size_t end = at + 4 + 4u * (p[at + 2] << 8 | p[at + 3]);
	for (size_t i = at + 4; i < end && i < p.size();) {
		if (p[i] == 0) {
			++i;
			continue;
		}
		const unsigned id = p[i] >> 4, len = (p[i] & 0x0f) + 1u;
		if (i + 1 + len > end)
			return false;
		if (id == 1)
			mid.assign(reinterpret_cast<const char *>(&p[i + 1]), len);
		i += 1 + len;
	}
	return !mid.empty();
}

// 20 ms of PCMU from the given SSRC with mid "0" under id 1.
struct mbuf *peer_rtp(uint32_t ssrc, uint16_t seq)
{
	struct mbuf *mb = mbuf_alloc(256);
	const uint8_t hdr[] = {0x90, 0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
		static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
		static_cast<uint8_t>(ssrc), 0xbe, 0xde, 0x00, 0x01, 0x10, '0', 0x00, 0x00};
	(void)mbuf_write_mem(mb, hdr, sizeof(hdr));
	const uint32_t ts = htonl(160u * seq);
	memcpy(mb->buf + 4, &ts, 4);
	(void)mbuf_fill(mb, 0xff, 160);
	mb->pos = 0;
	return mb;
}

class BundleSipp : public Group {
protected:
	void TearDown() override
	{
		if (ua_) {
			while (!list_isempty(ua_calls(ua_)))
				ua_hangup(ua_, nullptr, 0, nullptr);
		}
		if (uag_sipsess_sock())
			(void)run_until([] { return sipsess_sock_terminating(uag_sipsess_sock()) == 0; }, 3000);
		ua_stop_all(true);
		trace_ = nullptr;
		media_ = static_cast<struct udp_sock *>(mem_deref(media_));
		dbg_set_stream(nullptr);
		if (dbg_)
			fclose(dbg_);
		free(dbg_buf_);
		dbg_ = nullptr;
		dbg_buf_ = nullptr;
		module_unload("ausine");
		module_unload("g711");
		Group::TearDown();
	}

	// Our agent with BUNDLE on, and the socket SIPp names as its media.
	void agent()
	{
		dbg_ = open_memstream(&dbg_buf_, &dbg_len_);
		ASSERT_NE(nullptr, dbg_);
		dbg_set_stream(dbg_);
		ASSERT_EQ(0, start("call_accept yes\navt_bundle yes\naudio_source ausine,440\n"));
		ASSERT_EQ(0, module_load(nullptr, "g711"));
		ASSERT_EQ(0, module_load(nullptr, "ausine"));
		trace_ = &traces_;
		sip_set_trace_handler(uag_sip(), trace_h);
		ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &sip_, SIP_TRANSP_UDP, nullptr));
		ASSERT_EQ(0, ua_alloc(&ua_, "<sip:bob@127.0.0.1>;regint=0"));
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, udp_listen(&media_, &lo, on_media, this));
		ASSERT_EQ(0, udp_local_get(media_, &media_addr_));
	}

	std::vector<std::pair<std::string, std::string>> keys(const char *group) const
	{
		return {{"group", group}, {"peer_media_port", std::to_string(sa_port(&media_addr_))},
			{"peer_ssrc", std::to_string(kPeerSsrc)}};
	}

	// Whether the debug output holds the text so far.
	bool debug_has(const std::string &text)
	{
		dbg_set_stream(nullptr); // no writer holds the stream after this
		fflush(dbg_);
		const bool found = std::string(dbg_buf_, dbg_len_).find(text) != std::string::npos;
		dbg_set_stream(dbg_);
		return found;
	}

	static struct call *only_call(struct ua *ua)
	{
		struct le *le = list_head(ua_calls(ua));
		return le ? static_cast<struct call *>(le->data) : nullptr;
	}
	static struct stream *strm(struct call *call) { return audio_strm(call_audio(call)); }

	// The body of the last message we sent whose first line starts so.
	std::string sent_body(const std::string &start) const
	{
		std::string body;
		for (const auto &t : traces_) {
			if (t.rfind("> " + start, 0) != 0)
				continue;
			const size_t at = t.find("\r\n\r\n");
			body = at == std::string::npos ? "" : t.substr(at + 4);
		}
		return body;
	}

	// Our RTP at the peer: at least n packets, each with mid "0".
	void expect_mid_in_rtp(size_t n)
	{
		ASSERT_TRUE(run_until([&] { return rtp_.size() >= n; }, 5000)) << rtp_.size() << "\n" << dump();
		for (const auto &p : rtp_) {
			std::string mid;
			ASSERT_TRUE(mid_extension(p, mid)) << "packet of " << p.size() << " bytes";
			EXPECT_EQ("0", mid);
		}
	}

	// The peer's SSRC reaches the stream; another SSRC is dropped: after
	// it, one more packet of the peer makes the count grow by exactly one.
	void expect_demux(struct stream *s)
	{
		struct sa ours;
		ASSERT_EQ(0, sa_set_str(&ours, "127.0.0.1", sa_port(rtp_local(stream_rtp_sock(s)))));
		auto send = [&](uint32_t ssrc, uint16_t seq) {
			struct mbuf *mb = peer_rtp(ssrc, seq);
			EXPECT_EQ(0, udp_send(media_, &ours, mb));
			mem_deref(mb);
		};
		uint16_t seq = 1;
		for (; seq <= 5; ++seq)
			send(kPeerSsrc, seq);
		ASSERT_TRUE(run_until([&] { return stream_metric_get_rx_n_packets(s) == 5; }, 5000))
			<< stream_metric_get_rx_n_packets(s) << "\n"
			<< dump();
		send(kPeerSsrc + 1, seq++);
		send(kPeerSsrc, seq++);
		ASSERT_TRUE(run_until([&] { return stream_metric_get_rx_n_packets(s) >= 6; }, 5000)) << dump();
		siptest::run_until([] { return false; }, 100);
		EXPECT_EQ(6u, stream_metric_get_rx_n_packets(s));
		char line[64];
		(void)snprintf(line, sizeof(line), "bundle: stream not found (ssrc=%x)", kPeerSsrc + 1);
		EXPECT_TRUE(debug_has(line)) << line;
	}

	std::string dump() const
	{
		std::string s;
		for (const auto &t : traces_)
			s += t.substr(0, t.find('\r')) + "\n";
		for (const auto &l : lines_)
			s += l;
		return s;
	}

	static void on_media(const struct sa *, struct mbuf *mb, void *arg)
	{
		auto *self = static_cast<BundleSipp *>(arg);
		const uint8_t *p = mbuf_buf(mb);
		const size_t n = mbuf_get_left(mb);
		if (n >= 2 && p[1] >= 200 && p[1] <= 207)
			return; // RTCP
		self->rtp_.emplace_back(p, p + n);
	}
	static void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt,
		size_t len, void *)
	{
		if (trace_)
			trace_->push_back((sent ? "> " : "< ") + std::string(reinterpret_cast<const char *>(pkt), len));
	}

	static inline std::vector<std::string> *trace_ = nullptr;
	std::vector<std::string> traces_;
	struct sa sip_ = {};
	struct ua *ua_ = nullptr;
	struct udp_sock *media_ = nullptr;
	struct sa media_addr_ = {};
	std::vector<std::vector<uint8_t>> rtp_;
	FILE *dbg_ = nullptr;
	char *dbg_buf_ = nullptr;
	size_t dbg_len_ = 0;
};

} // namespace

// SIPp offers; we answer. A group that lists a mid without a media line
// still makes the listed stream Base but is not echoed.
TEST_F(BundleSipp, PeerOffersTheGroup)
{
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";
	struct Case {
		const char *group;
		bool echoed;
	} cases[] = {
		{"0", true},
		{"0 1", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.group);
		TearDown();
		traces_.clear();
		lines_.clear();
		events_.clear();
		rtp_.clear();
		ua_ = nullptr;
		SetUp();
		agent();
		if (HasFatalFailure())
			return;
		sipp::Peer caller("bundle_uac.xml", 0, sa_port(&sip_), keys(c.group));
		ASSERT_TRUE(caller.started());
		ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_INCOMING) > 0 && only_call(ua_); }, 10000))
			<< dump();
		struct call *call = only_call(ua_);
		ASSERT_EQ(0, call_answer(call, 200, VIDMODE_OFF));
		ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_ESTABLISHED) > 0; }, 5000)) << dump();

		const std::string answer = sent_body("SIP/2.0 200");
		EXPECT_EQ(c.echoed, answer.find("a=group:BUNDLE " + std::string(c.group) + "\r\n") != std::string::npos)
			<< answer;
		EXPECT_EQ(std::string::npos, answer.find("a=group:BUNDLE 0 1")) << answer;
		EXPECT_NE(std::string::npos, answer.find("a=mid:0\r\n")) << answer;
		EXPECT_NE(std::string::npos, answer.find("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"))
			<< answer;
		EXPECT_EQ(BUNDLE_BASE, bundle_state(stream_bundle(strm(call))));
		EXPECT_EQ(1u, bundle_extmap_mid(stream_bundle(strm(call))));
		if (!c.echoed) {
			EXPECT_TRUE(debug_has("bundle: stream not found (mid=1)")) << dump();
		}

		expect_mid_in_rtp(5);
		expect_demux(strm(call));
		ua_hangup(ua_, call, 0, nullptr);
		EXPECT_EQ(0, caller.wait_exit()) << dump();
	}
}

// We offer; SIPp answers with the group.
TEST_F(BundleSipp, PeerAnswersTheGroup)
{
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";
	agent();
	if (HasFatalFailure())
		return;
	sipp::Peer callee("bundle_uas.xml", 0, 9, keys("0"));
	ASSERT_TRUE(callee.started());
	ASSERT_TRUE(callee.wait_listening());
	struct call *call = nullptr;
	ASSERT_EQ(0, ua_connect(ua_, &call, nullptr, ("sip:sipp@127.0.0.1:" + std::to_string(callee.port())).c_str(),
			     VIDMODE_OFF));
	ASSERT_TRUE(run_until([&] { return count(UA_EVENT_CALL_ESTABLISHED) > 0; }, 10000)) << dump();

	const std::string offer = sent_body("INVITE");
	EXPECT_NE(std::string::npos, offer.find("a=group:BUNDLE 0\r\n")) << offer;
	EXPECT_NE(std::string::npos, offer.find("a=mid:0\r\n")) << offer;
	EXPECT_NE(std::string::npos, offer.find("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n")) << offer;
	EXPECT_EQ(BUNDLE_BASE, bundle_state(stream_bundle(strm(call))));

	expect_mid_in_rtp(5);
	expect_demux(strm(call));
	ua_hangup(ua_, call, 0, nullptr);
	EXPECT_EQ(0, callee.wait_exit()) << dump();
}
