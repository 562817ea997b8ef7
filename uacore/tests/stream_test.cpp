// Two media streams on loopback: SDP offer and answer, RTP both ways
// through the jitter buffer, RTCP reports, hold and resume, the RTP
// time-out, the NAT pinhole, the remote-address rule for incoming
// packets, and STUN keep-alives answered on the receive thread.
#include <uacore/contact.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>

#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../base/tests/nat_peers.h"
#include "media_loop.h"

namespace {

struct Got {
	uint16_t seq;
	uint32_t ts;
	uint8_t pt;
	unsigned lost;
	bool reset;
	size_t len;
	std::string thread; // name of the thread the handler ran on
};

std::string thread_name()
{
	char name[32] = "";
	(void)pthread_getname_np(pthread_self(), name, sizeof(name));
	return name;
}

// A fake codec pointer: the RTP time-out only watches lines whose format
// matched a codec of ours.
struct aucodec fake_pcmu = {};

struct Peer {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct stream *strm = nullptr;
	std::vector<Got> got;
	std::vector<int> rtcp;
	std::vector<int> errors;
	int estab = 0;
	// Threads of the RTCP and established handlers; got and these are
	// written under lock (the receive handler may run on the RX thread).
	std::vector<std::string> rtcp_threads;
	std::vector<std::string> estab_threads;
	std::mutex lock;

	static void on_rtp(const struct rtp_header *hdr, struct rtpext *, size_t, struct mbuf *mb, unsigned lost,
		bool reset, bool *drop, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		std::lock_guard g(p->lock);
		p->got.push_back({hdr->seq, hdr->ts, hdr->pt, lost, reset, mbuf_get_left(mb), thread_name()});
		*drop = false;
	}
	static int on_pt(uint8_t, struct mbuf *, uint32_t, void *) { return 0; }
	static void on_rtcp(struct stream *, struct rtcp_msg *msg, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		std::lock_guard g(p->lock);
		p->rtcp.push_back(msg->hdr.pt);
		p->rtcp_threads.push_back(thread_name());
	}
	static void on_error(struct stream *, int err, void *arg) { static_cast<Peer *>(arg)->errors.push_back(err); }
	static void on_estab(struct stream *, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		std::lock_guard g(p->lock);
		++p->estab;
		p->estab_threads.push_back(thread_name());
	}

	std::vector<Got> received()
	{
		std::lock_guard g(lock);
		return got;
	}

	int open(bool offerer, bool mux = true, uint16_t port_min = 0, uint16_t port_max = 0, bool rx_thread = false,
		const struct mnat *mnat = nullptr, struct mnat_sess *mnat_sess = nullptr)
	{
		static std::mt19937 rng{std::random_device{}()};
		struct sa la;
		(void)sa_set_str(&la, "127.0.0.1", 0);
		// A media NAT session may have been made on the SDP first.
		int err = sdp ? 0 : sdp_session_alloc(&sdp, &la);
		if (err)
			return err;
		struct stream_param prm = {true, mux, AF_INET, "test@host", nullptr, &la};
		struct stream_rtp_conf cfg = {};
		const uint16_t base = (uint16_t)(20000 + 2 * (rng() % 10000));
		cfg.port_min = port_min ? port_min : base;
		cfg.port_max = port_max ? port_max : (uint16_t)(base + 2000);
		cfg.audio = {JBUF_FIXED, 20, 160, 32};
		cfg.rtp_tos = 184;
		cfg.rxmode_thread = rx_thread;
		err = stream_alloc(&strm, &streams, &prm, &cfg, sdp, MEDIA_AUDIO, mnat, mnat_sess, nullptr, nullptr,
			offerer, on_rtp, on_rtcp, on_pt, this);
		if (err)
			return err;
		stream_set_session_handlers(strm, nullptr, on_estab, nullptr, on_error, this);
		return sdp_format_add(nullptr, stream_sdpmedia(strm), false, "0", "PCMU", 8000, 1, nullptr, nullptr,
			&fake_pcmu, false, nullptr);
	}

	~Peer()
	{
		mem_deref(strm);
		mem_deref(sdp);
	}

	// `room` bytes in front of the header are for a relay's framing.
	int send(uint32_t ts, size_t len = 160, size_t room = 0)
	{
		struct mbuf *mb = mbuf_alloc(room + RTP_HEADER_SIZE + len);
		mb->pos = mb->end = room + RTP_HEADER_SIZE;
		(void)mbuf_fill(mb, 0xff, len);
		mb->pos = room + RTP_HEADER_SIZE;
		const int err = stream_send(strm, false, false, -1, ts, mb);
		mem_deref(mb);
		return err;
	}
};

// a offers, b answers; both apply the result.
void negotiate(Peer &a, Peer &b)
{
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	ASSERT_EQ(0, sdp_decode(b.sdp, offer, true));
	ASSERT_EQ(0, stream_update(b.strm));
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	ASSERT_EQ(0, sdp_decode(a.sdp, answer, false));
	ASSERT_EQ(0, stream_update(a.strm));
	mem_deref(offer);
	mem_deref(answer);
	stream_set_srate(a.strm, 8000, 8000);
	stream_set_srate(b.strm, 8000, 8000);
}

// A STUN server on loopback answering every Binding request with the
// requester's own address; it runs on the test's loop. A holding server
// keeps the requests unanswered until release().
struct MappingServer {
	explicit MappingServer(bool hold_first = false) : hold(hold_first)
	{
		struct sa la;
		EXPECT_EQ(0, sa_set_str(&la, "127.0.0.1", 0));
		EXPECT_EQ(0, udp_listen(&us, &la, on_recv, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}
	~MappingServer()
	{
		for (auto &h : held)
			mem_deref(h.msg);
		mem_deref(us);
	}
	MappingServer(const MappingServer &) = delete;
	MappingServer &operator=(const MappingServer &) = delete;

	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *s = static_cast<MappingServer *>(arg);
		struct stun_msg *msg = nullptr;
		if (stun_msg_decode(&msg, mb, nullptr))
			return;
		if (stun_msg_method(msg) == STUN_METHOD_BINDING && stun_msg_class(msg) == STUN_CLASS_REQUEST) {
			s->from.push_back(*src);
			if (s->hold) {
				s->held.push_back({msg, *src});
				return;
			}
			s->reply(msg, src);
		}
		mem_deref(msg);
	}
	void reply(const struct stun_msg *msg, const struct sa *src)
	{
		EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, us, src, 0, msg, nullptr, 0, false, 1,
				     STUN_ATTR_XOR_MAPPED_ADDR, src));
	}
	// Answers the held requests (only those from `src` when given) and,
	// without `src`, every one from now on.
	void release(const struct sa *src = nullptr)
	{
		if (!src)
			hold = false;
		auto rest = std::move(held);
		held.clear();
		for (auto &h : rest) {
			if (src && !sa_cmp(&h.src, src, SA_ALL)) {
				held.push_back(h);
				continue;
			}
			reply(h.msg, &h.src);
			mem_deref(h.msg);
		}
	}
	size_t requests_from(const struct sa *src) const
	{
		return (size_t)std::count_if(
			from.begin(), from.end(), [&](const struct sa &f) { return sa_cmp(&f, src, SA_ALL); });
	}

	struct Held {
		struct stun_msg *msg;
		struct sa src;
	};
	struct udp_sock *us = nullptr;
	struct sa addr = {};
	std::vector<struct sa> from;
	bool hold;
	std::vector<Held> held;
};

// Mapped addresses a keep-alive reported, with the thread it reported on.
struct Mappings {
	struct Report {
		std::string addr;
		std::string thread;
	};
	static void on_mapped(int err, const struct sa *map, void *arg)
	{
		auto *m = static_cast<Mappings *>(arg);
		char buf[64] = "";
		if (!err && map)
			(void)base_snprintf(buf, sizeof(buf), "%J", map);
		std::lock_guard g(m->lock);
		m->reports.push_back({buf, thread_name()});
	}
	std::vector<Report> get()
	{
		std::lock_guard g(lock);
		return reports;
	}
	std::mutex lock;
	std::vector<Report> reports;
};

class Stream : public MediaLoop {
protected:
	// The receive thread starts shortly after the receiver is enabled: a
	// sends from timestamp `ts` on until a packet reaches b on `thread`.
	bool sendUntilReceivedOn(Peer &a, Peer &b, const std::string &thread, uint32_t &ts)
	{
		return run_until([&] {
			const auto got = b.received();
			if (!got.empty() && got.back().thread == thread)
				return true;
			(void)a.send(ts += 160);
			return false;
		});
	}
};

TEST_F(Stream, NegotiatesAndExchangesRtpAndRtcp)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	EXPECT_EQ(RV_EAGAIN, stream_enable_tx(a.strm, true)) << "no remote address yet";
	EXPECT_FALSE(stream_is_ready(a.strm));
	negotiate(a, b);
	EXPECT_TRUE(stream_is_ready(a.strm));
	EXPECT_EQ(0, stream_pt_enc(a.strm));
	EXPECT_STREQ("0", stream_mid(a.strm));
	EXPECT_TRUE(sdp_media_rattr(stream_sdpmedia(b.strm), "rtcp-mux"));
	EXPECT_TRUE(sdp_media_rattr(stream_sdpmedia(a.strm), "rtcp-mux")) << "echoed in the answer";

	for (uint32_t i = 0; i < 10; ++i)
		ASSERT_EQ(0, a.send(1000 + 160 * i));
	for (uint32_t i = 0; i < 5; ++i)
		ASSERT_EQ(0, b.send(7000 + 160 * i));
	const bool both = run_until([&] { return b.got.size() == 10 && a.got.size() == 5; });
	ASSERT_TRUE(both) << "b got " << b.got.size() << ", a got " << a.got.size();
	for (size_t i = 0; i < b.got.size(); ++i) {
		EXPECT_EQ(1000 + 160 * i, b.got[i].ts);
		EXPECT_EQ(0u, b.got[i].lost);
		EXPECT_EQ(160u, b.got[i].len);
	}
	EXPECT_EQ(1, b.estab);
	EXPECT_EQ(10u, stream_metric_get_tx_n_packets(a.strm));
	EXPECT_EQ(10u, stream_metric_get_rx_n_packets(b.strm));
	uint32_t ssrc = 0;
	ASSERT_EQ(0, stream_ssrc_rx(b.strm, &ssrc));
	EXPECT_EQ(rtp_sess_ssrc(stream_rtp_sock(a.strm)), ssrc);
	struct jbuf_stat js;
	ASSERT_EQ(0, stream_jbuf_stats(b.strm, &js));
	EXPECT_EQ(10u, js.n_put);

	// RTCP over the RTP port: b's report tells a about a's stream.
	ASSERT_EQ(0, stream_start_rtcp(a.strm));
	ASSERT_EQ(0, stream_start_rtcp(b.strm));
	ASSERT_EQ(0, rtcp_send_report(stream_rtp_sock(b.strm)));
	ASSERT_TRUE(run_until([&] {
		struct stream_rtcp_peer_stats ps;
		return stream_get_rtcp_peer_stats(a.strm, &ps) == 0 && ps.seen;
	}));
	struct stream_rtcp_peer_stats ps;
	ASSERT_EQ(0, stream_get_rtcp_peer_stats(a.strm, &ps));
	EXPECT_EQ(1u, ps.report_blocks);
	EXPECT_EQ(0, ps.fraction_lost);
	EXPECT_EQ(10u, stream_rtcp_stats(a.strm)->tx.sent);
	EXPECT_EQ(5u, stream_rtcp_stats(a.strm)->rx.sent);
	EXPECT_EQ(RV_EINVAL, stream_get_rtcp_peer_stats(a.strm, nullptr));

	char text[2048];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", stream_debug, (const void *)a.strm), 0);
	EXPECT_NE(std::string::npos, std::string(text).find(" audio dir=sendrecv pt_enc=0\n")) << text;
	EXPECT_NE(std::string::npos, std::string(text).find(" tx.enabled: yes\n")) << text;

	// The trace saw the source change and nothing else (no detailed window).
	struct audio_rx_trace_header h;
	struct audio_rx_trace_entry e[8];
	ASSERT_EQ(0, stream_audio_trace_drain(b.strm, &h, e, 8));
	ASSERT_EQ(1u, h.count);
	EXPECT_EQ((uint32_t)AUDIO_RX_CODE_SOURCE_CHANGED, e[0].code);
}

// Once playing, the receiver keeps its playout timer: an empty jitter
// buffer is asked again every 10 ms rather than waiting for the next packet,
// so its count of gets on an empty buffer keeps growing while nothing comes.
TEST_F(Stream, AnEmptyJitterBufferIsAskedAgainEveryTenMilliseconds)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	for (uint32_t i = 0; i < 3; ++i)
		ASSERT_EQ(0, a.send(1000 + 160 * i));
	ASSERT_TRUE(run_until([&] {
		std::lock_guard g(b.lock);
		return b.got.size() == 3;
	}));
	struct jbuf_stat js;
	ASSERT_EQ(0, stream_jbuf_stats(b.strm, &js));
	const uint32_t empty = js.c_empty;
	const bool polled = run_until(
		[&] {
			struct jbuf_stat now;
			return stream_jbuf_stats(b.strm, &now) == 0 && now.c_empty >= empty + 5;
		},
		3000);
	ASSERT_EQ(0, stream_jbuf_stats(b.strm, &js));
	EXPECT_TRUE(polled) << "gets on the empty buffer: " << empty << " after the packets, " << js.c_empty
			    << " later";
}

// The same exchange with the receiver on the SIP thread and on its own
// "RX thread": packets reach the receive handler in order without loss,
// and the established and RTCP handlers still run on the SIP thread.
TEST_F(Stream, ReceiveThreadDeliversAsTheSipThreadDoes)
{
	const std::string sip_thread = thread_name();
	for (const bool rx_thread : {false, true}) {
		SCOPED_TRACE(rx_thread ? "RX thread" : "SIP thread");
		const std::string want = rx_thread ? "RX thread" : sip_thread;
		Peer a, b;
		ASSERT_EQ(0, a.open(true));
		ASSERT_EQ(0, b.open(false, true, 0, 0, rx_thread));
		negotiate(a, b);

		uint32_t ts = 1000;
		ASSERT_TRUE(sendUntilReceivedOn(a, b, want, ts));
		// Every priming packet in flight has come in, and the playout has
		// drained what it buffered (no delivery for 50 ms).
		ASSERT_TRUE(run_until([&] {
			return stream_metric_get_rx_n_packets(b.strm) == stream_metric_get_tx_n_packets(a.strm);
		}));
		size_t before = b.received().size();
		for (;;) {
			settle(50);
			const size_t now = b.received().size();
			if (now == before)
				break;
			before = now;
		}
		const uint32_t first = ts + 160;
		for (uint32_t i = 0; i < 10; ++i)
			ASSERT_EQ(0, a.send(ts += 160));
		ASSERT_TRUE(run_until([&] { return b.received().size() == before + 10; }))
			<< "got " << b.received().size() - before;
		const auto got = b.received();
		for (size_t i = 0; i < 10; ++i) {
			const Got &g = got[before + i];
			EXPECT_EQ(first + 160 * i, g.ts) << i;
			EXPECT_EQ(0u, g.lost) << i;
			EXPECT_FALSE(g.reset) << i;
			EXPECT_EQ(want, g.thread) << i;
		}
		EXPECT_EQ(stream_metric_get_tx_n_packets(a.strm), stream_metric_get_rx_n_packets(b.strm));

		// a's report reaches b's RTCP handler on the SIP thread; b's
		// RTCP session counted every packet received.
		ASSERT_EQ(0, stream_start_rtcp(a.strm));
		ASSERT_EQ(0, rtcp_send_report(stream_rtp_sock(a.strm)));
		ASSERT_TRUE(run_until([&] {
			std::lock_guard g(b.lock);
			return std::find(b.rtcp.begin(), b.rtcp.end(), (int)RTCP_SR) != b.rtcp.end();
		}));
		std::lock_guard g(b.lock);
		EXPECT_EQ(std::vector<std::string>{sip_thread}, b.estab_threads);
		EXPECT_EQ(std::vector<std::string>(b.rtcp.size(), sip_thread), b.rtcp_threads);
		struct rtcp_stats st;
		ASSERT_EQ(0, rtcp_stats(stream_rtp_sock(b.strm), rtp_sess_ssrc(stream_rtp_sock(a.strm)), &st));
		EXPECT_EQ(stream_metric_get_tx_n_packets(a.strm), st.rx.sent);
	}
}

// The receive thread runs RTCP's report timer; moving the sockets to
// another address replaces the thread, and the reports go on from the new
// one (first the pinhole's APP packet, then a report on the interval).
TEST_F(Stream, ReceiveThreadGoesOnReportingAfterItsSocketsMove)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false, true, 0, 0, true));
	negotiate(a, b);
	uint32_t ts = 1000;
	ASSERT_TRUE(sendUntilReceivedOn(a, b, "RX thread", ts));
	auto heard = [&](int pt) {
		std::lock_guard g(a.lock);
		return std::find(a.rtcp.begin(), a.rtcp.end(), pt) != a.rtcp.end();
	};
	ASSERT_EQ(0, stream_start_rtcp(b.strm));
	ASSERT_TRUE(run_until([&] { return heard(RTCP_APP); }));

	struct sa moved;
	ASSERT_EQ(0, sa_set_str(&moved, "127.0.0.2", 0));
	ASSERT_EQ(0, stream_rebind(b.strm, &moved));
	ASSERT_TRUE(sa_cmp(rtp_local(stream_rtp_sock(b.strm)), &moved, SA_ADDR));
	{
		std::lock_guard g(a.lock);
		a.rtcp.clear();
	}
	EXPECT_TRUE(run_until([&] { return heard(RTCP_APP); })) << "no pinhole packet from the new thread";
	EXPECT_TRUE(run_until([&] { return heard(RTCP_RR); }, RTCP_INTERVAL_MS + 2000)) << "no report after the move";
}

// A keep-alive on the stream's RTP socket (as a media NAT module keeps
// one) whose response comes in on the receive thread restarts its timer
// there; moving the sockets replaces the thread, and the requests go on
// from the new binding, which the server then reports as the mapping.
TEST_F(Stream, ReceiveThreadKeepsAliveAfterItsSocketsMove)
{
	// The stream (and its receive thread) goes first: the keep-alive and
	// the reports then serve no other thread.
	Mappings mapped;
	struct Keepalive {
		~Keepalive() { mem_deref(p); }
		struct stun_keepalive *p = nullptr;
	} ka;
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false, true, 0, 0, true));
	MappingServer srv;
	ASSERT_EQ(0, stun_keepalive_alloc(&ka.p, STUN_PROTO_UDP, rtp_sock(stream_rtp_sock(b.strm)), 0, &srv.addr,
			     nullptr, Mappings::on_mapped, &mapped));
	negotiate(a, b);
	uint32_t ts = 1000;
	ASSERT_TRUE(sendUntilReceivedOn(a, b, "RX thread", ts));

	const std::string sip_thread = thread_name();
	stun_keepalive_enable(ka.p, 1);
	ASSERT_TRUE(run_until([&] { return !mapped.get().empty(); })) << "no response";
	EXPECT_EQ(sip_thread, mapped.get().back().thread) << "STUN is the SIP thread's, not the receive thread's";

	struct sa moved;
	ASSERT_EQ(0, sa_set_str(&moved, "127.0.0.2", 0));
	ASSERT_EQ(0, stream_rebind(b.strm, &moved));
	const struct sa now = *rtp_local(stream_rtp_sock(b.strm));
	ASSERT_TRUE(sa_cmp(&now, &moved, SA_ADDR));
	char want[64] = "";
	ASSERT_GT(base_snprintf(want, sizeof(want), "%J", &now), 0);
	EXPECT_TRUE(run_until([&] { return srv.requests_from(&now) >= 2; }, 6000))
		<< "requests from " << want << ": " << srv.requests_from(&now);
	const auto r = mapped.get();
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(want, r.back().addr);
	EXPECT_EQ(sip_thread, r.back().thread);
}

// The "stun" media NAT on a stream whose receiver has its own thread: b
// answers a's offer with the keep-alives of b's sockets going to a server
// that holds its answers until told; they then come in on the receive
// thread.
class StunOnReceiveThread : public Stream {
protected:
	void SetUp() override
	{
		Stream::SetUp();
		ASSERT_EQ(0, stun_module_init());
		module_ = true;
		struct sa ns;
		ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
		srv = std::make_unique<MappingServer>(true);
		char text[64] = "";
		ASSERT_GT(base_snprintf(text, sizeof(text), "stun:%J", &srv->addr), 0);
		struct pl pl;
		pl_set_str(&pl, text);
		ASSERT_EQ(0, stunuri_decode(&uri_, &pl));
		const struct mnat *mn = mnat_find(uacore_mnatl(), "stun");
		ASSERT_NE(nullptr, mn);

		a = std::make_unique<Peer>();
		b = std::make_unique<Peer>();
		ASSERT_EQ(0, a->open(true));
		struct sa la;
		ASSERT_EQ(0, sa_set_str(&la, "127.0.0.1", 0));
		ASSERT_EQ(0, sdp_session_alloc(&b->sdp, &la));
		ASSERT_EQ(0,
			mn->sessh(&sess_, mn, dnsc_, AF_INET, uri_, nullptr, nullptr, b->sdp, false, on_estab, this));
		ASSERT_EQ(0, b->open(false, true, 0, 0, true, mn, sess_));
		negotiate(*a, *b);
		uint32_t ts = 1000;
		ASSERT_TRUE(sendUntilReceivedOn(*a, *b, "RX thread", ts));
		ASSERT_TRUE(run_until([&] { return !srv->held.empty(); })) << "no keep-alive request";
		ASSERT_TRUE(estabs().empty()) << "the mapping ended before the server answered";
	}
	void TearDown() override
	{
		a.reset();
		b.reset();
		srv.reset();
		sess_ = static_cast<struct mnat_sess *>(mem_deref(sess_));
		uri_ = static_cast<struct stunuri *>(mem_deref(uri_));
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		if (module_)
			(void)stun_module_close();
		Stream::TearDown();
	}

	// The session's establish handler: result and thread of each call.
	std::vector<std::pair<int, std::string>> estabs()
	{
		std::lock_guard g(lock_);
		return estabs_;
	}

	void encode_b()
	{
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, b->sdp, true));
		mem_deref(mb);
	}

	std::unique_ptr<MappingServer> srv;
	std::unique_ptr<Peer> a, b;

private:
	static void on_estab(int err, uint16_t scode, const char *, void *arg)
	{
		auto *self = static_cast<StunOnReceiveThread *>(arg);
		std::lock_guard g(self->lock_);
		self->estabs_.push_back({err ? err : scode, thread_name()});
	}

	bool module_ = false;
	struct dnsc *dnsc_ = nullptr;
	struct stunuri *uri_ = nullptr;
	struct mnat_sess *sess_ = nullptr;
	std::mutex lock_;
	std::vector<std::pair<int, std::string>> estabs_;
};

// The SIP thread goes on encoding b's SDP while the answers come in: the
// mapped address reaches the SDP, and the end of the mapping the session's
// handler, on the SIP thread.
TEST_F(StunOnReceiveThread, MappingIsPublishedOnTheSipThread)
{
	const std::string sip_thread = thread_name();
	// RTP's answer first: nothing else of the receive thread's orders the
	// SIP thread's reads after the handling of that answer.
	srv->release(rtp_local(stream_rtp_sock(b->strm)));
	run_until(
		[&] {
			encode_b();
			return false;
		},
		100);
	ASSERT_TRUE(estabs().empty()) << "the mapping ended without RTCP's answer";
	srv->release();
	ASSERT_TRUE(run_until([&] {
		encode_b();
		return !estabs().empty();
	})) << "no end of the mapping";
	settle(50);
	const auto calls = estabs();
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(0, calls[0].first);
	EXPECT_EQ(sip_thread, calls[0].second);
	const struct sa *local = rtp_local(stream_rtp_sock(b->strm));
	EXPECT_TRUE(sa_cmp(local, sdp_media_laddr(stream_sdpmedia(b->strm)), SA_ALL));
}

// Answers taken on the receive thread while the SIP thread is busy wait
// for it; a stream freed before they are handled takes them with it.
TEST_F(StunOnReceiveThread, ReportsOfAFreedStreamAreDropped)
{
	srv->release();
	// The SIP thread's loop stands still: the receive thread takes both
	// answers meanwhile.
	usleep(300 * 1000);
	b->strm = static_cast<struct stream *>(mem_deref(b->strm));
	settle(50);
	EXPECT_TRUE(estabs().empty()) << "a report of the freed stream was handled";
}

// Stray STUN answers (to transactions nobody started) keep coming in on
// b's socket while the session gives up on its silent server and frees its
// keep-alives: the receive thread must not be inside their transactions
// or their list then. The call goes on with its local address.
TEST_F(StunOnReceiveThread, GivingUpWhileStrayAnswersComeIn)
{
	const std::string sip_thread = thread_name();
	const struct sa dst = *rtp_local(stream_rtp_sock(b->strm));
	std::atomic<bool> stop{false};
	std::thread spray([&] {
		const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		uint8_t resp[20] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
		for (uint32_t n = 0; !stop; ++n) {
			std::memcpy(resp + 8, &n, sizeof(n));
			(void)sendto(fd, resp, sizeof(resp), 0, &dst.u.sa, dst.len);
			usleep(200);
		}
		close(fd);
	});
	const bool ended = run_until([&] { return !estabs().empty(); }, 5000);
	stop = true;
	spray.join();
	ASSERT_TRUE(ended) << "the session never gave up";
	settle(50);
	EXPECT_EQ((std::vector<std::pair<int, std::string>>{{0, sip_thread}}), estabs());
	EXPECT_EQ(sa_port(rtp_local(stream_rtp_sock(b->strm))), sa_port(sdp_media_laddr(stream_sdpmedia(b->strm))))
		<< "the local port is published";
	uint32_t ts = 50000;
	EXPECT_TRUE(sendUntilReceivedOn(*a, *b, "RX thread", ts)) << "RTP stopped";
}

// A helper below the stream (as a relay client unwraps its frames) takes
// what is not RTP on the SIP thread; the RTP it unwraps still reaches the
// receiver on the receive thread.
TEST_F(Stream, ReceiveThreadHandsTheSocketsOtherTrafficToTheSipThread)
{
	struct Unwrap {
		static bool recv(struct sa *src, struct mbuf *mb, void *arg)
		{
			auto *u = static_cast<Unwrap *>(arg);
			if (mbuf_get_left(mb) < 4 || mbuf_buf(mb)[0] != 0x40)
				return false;
			{
				std::lock_guard g(u->lock);
				u->threads.push_back(thread_name());
			}
			mb->pos += 4;
			*src = u->peer;
			return false;
		}
		std::mutex lock;
		std::vector<std::string> threads;
		struct sa peer;
		struct udp_helper *uh = nullptr;
		~Unwrap() { mem_deref(uh); }
	};
	const std::string sip_thread = thread_name();
	Peer a, b;
	Unwrap u;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false, true, 0, 0, true));
	negotiate(a, b);
	uint32_t ts = 1000;
	ASSERT_TRUE(sendUntilReceivedOn(a, b, "RX thread", ts));
	u.peer = *rtp_local(stream_rtp_sock(a.strm));
	ASSERT_EQ(0, udp_register_helper(&u.uh, rtp_sock(stream_rtp_sock(b.strm)), 0, nullptr, Unwrap::recv, &u));

	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	const struct sa dst = *rtp_local(stream_rtp_sock(b.strm));
	const size_t before = b.received().size();
	for (uint16_t i = 0; i < 10; ++i) {
		uint8_t pkt[4 + RTP_HEADER_SIZE + 160] = {0x40, 0x00, 0x00, RTP_HEADER_SIZE + 160, 0x80, 0x00};
		const uint16_t seq = htons((uint16_t)(7000 + i));
		const uint32_t rts = htonl(90000 + 160u * i), ssrc = htonl(0x5eed);
		std::memcpy(pkt + 6, &seq, 2);
		std::memcpy(pkt + 8, &rts, 4);
		std::memcpy(pkt + 12, &ssrc, 4);
		ASSERT_EQ((ssize_t)sizeof(pkt), sendto(fd, pkt, sizeof(pkt), 0, &dst.u.sa, dst.len));
		settle(20);
	}
	close(fd);
	ASSERT_TRUE(run_until([&] {
		const auto got = b.received();
		return std::count_if(
			       got.begin() + (long)before, got.end(), [](const Got &g) { return g.seq >= 7000; }) >= 9;
	})) << "the unwrapped RTP did not arrive";
	for (const Got &g : b.received()) {
		if (g.seq >= 7000) {
			EXPECT_EQ("RX thread", g.thread) << g.seq;
		}
	}
	std::lock_guard g(u.lock);
	ASSERT_EQ(10u, u.threads.size());
	EXPECT_EQ(std::vector<std::string>(10, sip_thread), u.threads);
}

// A call whose answerer relays its media through coturn ("turn" media NAT)
// with its receiver on its own thread: RTP flows both ways through the
// relay, then b's sockets move to 127.0.0.2, the module allocates again
// and, after a new offer and answer, RTP flows again.
TEST_F(Stream, TurnRelayedCallOnAReceiveThreadSurvivesAMove)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
	natpeer::Coturn coturn("127.0.0.1", 0);
	ASSERT_TRUE(coturn.ready()) << coturn.error();
	struct Nat {
		~Nat()
		{
			mem_deref(sess);
			mem_deref(uri);
			mem_deref(dnsc);
			if (module)
				(void)turn_module_close();
		}
		static void on_estab(int err, uint16_t scode, const char *, void *arg)
		{
			static_cast<std::vector<int> *>(arg)->push_back(err ? err : scode);
		}
		bool module = false;
		struct dnsc *dnsc = nullptr;
		struct stunuri *uri = nullptr;
		struct mnat_sess *sess = nullptr;
		std::vector<int> estab, moved;
	} nat;
	ASSERT_EQ(0, turn_module_init());
	nat.module = true;
	struct sa ns;
	ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
	ASSERT_EQ(0, dnsc_alloc(&nat.dnsc, nullptr, &ns, 1));
	char text[64] = "";
	ASSERT_GT(base_snprintf(text, sizeof(text), "turn:127.0.0.1:%u", coturn.port()), 0);
	struct pl pl;
	pl_set_str(&pl, text);
	ASSERT_EQ(0, stunuri_decode(&nat.uri, &pl));
	const struct mnat *mn = mnat_find(uacore_mnatl(), "turn");
	ASSERT_NE(nullptr, mn);

	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	struct sa la;
	ASSERT_EQ(0, sa_set_str(&la, "127.0.0.1", 0));
	ASSERT_EQ(0, sdp_session_alloc(&b.sdp, &la));
	ASSERT_EQ(0, mn->sessh(&nat.sess, mn, nat.dnsc, AF_INET, nat.uri, natpeer::Coturn::user,
			     natpeer::Coturn::password, b.sdp, false, Nat::on_estab, &nat.estab));
	ASSERT_EQ(0, b.open(false, true, 0, 0, true, mn, nat.sess));

	auto call = [&](const char *when) {
		SCOPED_TRACE(when);
		const struct sa relay = *sdp_media_laddr(stream_sdpmedia(b.strm));
		EXPECT_FALSE(sa_cmp(&relay, rtp_local(stream_rtp_sock(b.strm)), SA_ALL)) << "no relayed address";
		negotiate(a, b);
		ASSERT_EQ(0, mn->updateh(nat.sess));
		uint32_t ts = 1000;
		EXPECT_TRUE(sendUntilReceivedOn(a, b, "RX thread", ts)) << "nothing relayed to b";
		const size_t before = a.received().size();
		EXPECT_TRUE(run_until([&] {
			(void)b.send(ts += 160, 160, 64);
			return a.received().size() >= before + 5;
		})) << "nothing relayed to a";
	};
	ASSERT_TRUE(run_until([&] { return !nat.estab.empty(); }, 5000)) << "no allocation";
	ASSERT_EQ(std::vector<int>{0}, nat.estab);
	call("before the move");

	struct sa moved;
	ASSERT_EQ(0, sa_set_str(&moved, "127.0.0.2", 0));
	ASSERT_EQ(0, stream_rebind(b.strm, &moved));
	bool pending = false;
	ASSERT_EQ(0, mn->moveh(nat.sess, Nat::on_estab, &nat.moved, &pending));
	ASSERT_TRUE(pending);
	ASSERT_TRUE(run_until([&] { return !nat.moved.empty(); }, 5000)) << "no allocation after the move";
	ASSERT_EQ(std::vector<int>{0}, nat.moved);
	call("after the move");
}

TEST_F(Stream, HoldOffersSendonlyAndTheOtherSideMayNotSend)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	stream_hold(a.strm, true);
	negotiate(a, b);
	EXPECT_EQ(SDP_SENDONLY, sdp_media_ldir(stream_sdpmedia(a.strm)));
	EXPECT_EQ(SDP_RECVONLY, sdp_media_dir(stream_sdpmedia(b.strm)));
	EXPECT_EQ(RV_ENOTSUP, stream_enable_tx(b.strm, true));
	EXPECT_EQ(0, a.send(1000)) << "on hold: nothing is sent, no error";
	EXPECT_EQ(0u, stream_metric_get_tx_n_packets(a.strm));

	stream_hold(a.strm, false);
	negotiate(a, b);
	EXPECT_EQ(SDP_SENDRECV, sdp_media_dir(stream_sdpmedia(b.strm)));
	EXPECT_EQ(0, stream_enable_tx(b.strm, true));

	// Holding a receive-only line offers inactive.
	stream_set_ldir(a.strm, SDP_RECVONLY);
	stream_hold(a.strm, true);
	EXPECT_EQ(SDP_INACTIVE, sdp_media_ldir(stream_sdpmedia(a.strm)));
	stream_hold(a.strm, false);
	EXPECT_EQ(SDP_RECVONLY, sdp_media_ldir(stream_sdpmedia(a.strm)));
}

TEST_F(Stream, RtpTimeoutFiresOnceAndRtcpKeepsItAway)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	// a hears RTCP only: no time-out while reports keep coming.
	stream_enable_rtp_timeout(a.strm, 300);
	ASSERT_EQ(0, stream_start_rtcp(b.strm));
	for (int i = 0; i < 4; ++i) {
		ASSERT_EQ(0, rtcp_send_report(stream_rtp_sock(b.strm)));
		settle(150);
	}
	EXPECT_TRUE(a.errors.empty());
	ASSERT_TRUE(run_until([&] { return !a.errors.empty(); }, 3000));
	settle(1200);
	EXPECT_EQ((std::vector<int>{RV_ETIMEDOUT}), a.errors);
	EXPECT_TRUE(stream_is_terminated(a.strm));
	EXPECT_EQ(RV_EAGAIN, stream_enable_tx(a.strm, true));
}

TEST_F(Stream, PinholeBacksOffAndStopsWhenMediaFlows)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);
	stream_set_srate(a.strm, 8000, 8000);
	const uint64_t t0 = tmr_jiffies();
	stream_open_natpinhole(a.strm);
	std::vector<uint64_t> at;
	ASSERT_TRUE(run_until(
		[&] {
			while (at.size() < b.got.size())
				at.push_back(tmr_jiffies() - t0);
			return b.got.size() >= 5;
		},
		3000));
	// 10, 30, 70, 150, 310 ms after opening (loose on a loaded machine).
	const uint64_t want[] = {10, 30, 70, 150, 310};
	for (size_t i = 0; i < 5; ++i) {
		EXPECT_GE(at[i] + 2, want[i]) << i;
		EXPECT_EQ(0u, b.got[i].len) << "empty payload";
	}
	EXPECT_LT(b.got[0].ts, b.got[4].ts) << "the timestamp moves with time";

	// Media from the far end stops it.
	ASSERT_EQ(0, b.send(5000));
	ASSERT_TRUE(run_until([&] { return !a.got.empty(); }));
	const size_t n = b.got.size();
	settle(700);
	EXPECT_EQ(n, b.got.size());
}

TEST_F(Stream, PacketsFromOtherAddressesAreRefused)
{
	Peer a, b;
	ASSERT_EQ(0, a.open(true));
	ASSERT_EQ(0, b.open(false));
	negotiate(a, b);

	struct udp_sock *intruder = nullptr, *same_ip = nullptr;
	struct sa other;
	ASSERT_EQ(0, sa_set_str(&other, "127.0.0.2", 0));
	ASSERT_EQ(0, udp_listen(&intruder, &other, nullptr, nullptr));
	struct sa lo;
	ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
	ASSERT_EQ(0, udp_listen(&same_ip, &lo, nullptr, nullptr));
	auto inject = [&](struct udp_sock *us, uint16_t seq) {
		struct rtp_header h = {};
		h.ver = 2;
		h.seq = seq;
		h.ssrc = 0xbad;
		struct mbuf *mb = mbuf_alloc(32);
		(void)rtp_hdr_encode(mb, &h);
		(void)mbuf_fill(mb, 1, 10);
		mb->pos = 0;
		EXPECT_EQ(0, udp_send(us, rtp_local(stream_rtp_sock(b.strm)), mb));
		mem_deref(mb);
	};

	inject(intruder, 1);
	ASSERT_TRUE(run_until([&] { return stream_foreign_packets(b.strm) == 1; }));
	ASSERT_EQ(0, a.send(160));
	ASSERT_TRUE(run_until([&] { return b.got.size() == 1; }));
	// After the real peer was heard, the same IP on another port is refused.
	inject(same_ip, 2);
	ASSERT_TRUE(run_until([&] { return stream_foreign_packets(b.strm) == 2; }));
	settle(50);
	EXPECT_EQ(1u, b.got.size());
	EXPECT_EQ(1u, stream_metric_get_rx_n_packets(b.strm));
	mem_deref(intruder);
	mem_deref(same_ip);
}

// A peer on this machine that offered 127.0.0.1 but whose socket is on the
// any-address sends from whichever of the machine's addresses the system
// picks: packets from the machine's own addresses on the negotiated port
// are the peer's; another port of those addresses is not.
TEST_F(Stream, PacketsFromThisMachinesOtherAddressesOnTheNegotiatedPortAreTaken)
{
	struct sa own;
	const bool have_own = !net_default_source_addr_get(AF_INET, &own) && !sa_is_loopback(&own);
	const struct {
		const char *what;
		const char *addr; // null: the machine's default source address
		bool same_port;
		bool taken;
	} cases[] = {
		{"another loopback address, negotiated port", "127.0.0.2", true, true},
		{"the machine's own address, negotiated port", nullptr, true, true},
		{"another loopback address, another port", "127.0.0.2", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (!c.addr && !have_own)
			continue; // no address besides loopback here
		Peer a, b;
		ASSERT_EQ(0, a.open(true));
		ASSERT_EQ(0, b.open(false));
		negotiate(a, b);
		// b hears a first, so no port latch is left that could explain a take.
		ASSERT_EQ(0, a.send(160));
		ASSERT_TRUE(run_until([&] { return stream_metric_get_rx_n_packets(b.strm) == 1; }));

		struct sa from;
		if (c.addr)
			ASSERT_EQ(0, sa_set_str(&from, c.addr, 0));
		else
			from = own;
		const uint16_t a_port = sa_port(rtp_local(stream_rtp_sock(a.strm)));
		sa_set_port(&from, c.same_port ? a_port : 0);
		struct udp_sock *us = nullptr;
		ASSERT_EQ(0, udp_listen(&us, &from, nullptr, nullptr)) << "bind " << c.what;
		for (uint16_t seq = 100; seq < 103; ++seq) {
			struct rtp_header h = {};
			h.ver = 2;
			h.seq = seq;
			h.ssrc = 0x5e1f;
			struct mbuf *mb = mbuf_alloc(32);
			(void)rtp_hdr_encode(mb, &h);
			(void)mbuf_fill(mb, 1, 10);
			mb->pos = 0;
			EXPECT_EQ(0, udp_send(us, rtp_local(stream_rtp_sock(b.strm)), mb));
			mem_deref(mb);
		}
		if (c.taken) {
			EXPECT_TRUE(run_until([&] { return stream_metric_get_rx_n_packets(b.strm) == 4; }));
			EXPECT_EQ(0u, stream_foreign_packets(b.strm));
		} else {
			EXPECT_TRUE(run_until([&] { return stream_foreign_packets(b.strm) == 3; }));
			settle(50);
			EXPECT_EQ(1u, stream_metric_get_rx_n_packets(b.strm));
		}
		mem_deref(us);
	}
}

TEST_F(Stream, BadPortRangesAreRefusedAtCreation)
{
	for (auto r : {std::pair<uint16_t, uint16_t>{10000, 10001}, {10001, 10011}, {10000, 10000}}) {
		Peer p;
		EXPECT_EQ(RV_EINVAL, p.open(true, true, r.first, r.second)) << r.first << "-" << r.second;
	}
}

} // namespace
