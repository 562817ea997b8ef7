// Loss, jitter, reordering and duplicates injected between two streams by
// a relay in the test: the receiver's counters and trace entries must
// match what the relay did.
#include <uacore/rxtrace.h>
#include <uacore/stream.h>

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media_loop.h"

namespace {

struct Side {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct stream *strm = nullptr;
	std::vector<uint16_t> played;
	std::vector<unsigned> lost;

	static void on_rtp(const struct rtp_header *hdr, struct rtpext *, size_t, struct mbuf *, unsigned lostc, bool,
		bool *drop, void *arg)
	{
		auto *s = static_cast<Side *>(arg);
		s->played.push_back(hdr->seq);
		s->lost.push_back(lostc);
		*drop = false;
	}
	static int on_pt(uint8_t, struct mbuf *, uint32_t, void *) { return 0; }

	void open(bool offerer)
	{
		struct sa la;
		ASSERT_EQ(0, sa_set_str(&la, "127.0.0.1", 0));
		ASSERT_EQ(0, sdp_session_alloc(&sdp, &la));
		struct stream_param prm = {true, false, AF_INET, "relay@test", nullptr, &la};
		struct stream_rtp_conf cfg = {};
		static std::mt19937 rng{std::random_device{}()};
		cfg.port_min = (uint16_t)(20000 + 2 * (rng() % 10000));
		cfg.port_max = (uint16_t)(cfg.port_min + 2000);
		cfg.audio = {JBUF_FIXED, 150, 300, 64};
		ASSERT_EQ(0, stream_alloc(&strm, &streams, &prm, &cfg, sdp, MEDIA_AUDIO, nullptr, nullptr, nullptr,
				     nullptr, offerer, on_rtp, nullptr, on_pt, this));
		ASSERT_EQ(0, sdp_format_add(nullptr, stream_sdpmedia(strm), false, "0", "PCMU", 8000, 1, nullptr,
				     nullptr, nullptr, false, nullptr));
	}
	~Side()
	{
		mem_deref(strm);
		mem_deref(sdp);
	}
};

// Rewrites the port of the m= line.
std::string with_port(const std::string &sdp, uint16_t port)
{
	const size_t m = sdp.find("m=audio ");
	const size_t sp = sdp.find(' ', m + 8);
	return sdp.substr(0, m + 8) + std::to_string(port) + sdp.substr(sp);
}

std::string text(struct mbuf *mb)
{
	return std::string(reinterpret_cast<char *>(mb->buf), mb->end);
}

struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size());
	(void)mbuf_write_mem(mb, s.data(), s.size());
	mb->pos = 0;
	return mb;
}

struct Relay {
	struct udp_sock *us = nullptr;
	struct sa to;
	std::mt19937 rng{20261213};
	struct Held {
		uint64_t at;
		std::vector<uint8_t> pkt;
	};
	std::vector<Held> held;
	std::set<uint16_t> dropped;
	size_t dups = 0;
	size_t seen = 0;
	struct tmr tmr = {};

	static void on_recv(const struct sa *, struct mbuf *mb, void *arg)
	{
		auto *r = static_cast<Relay *>(arg);
		std::vector<uint8_t> pkt(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
		const uint16_t seq = (uint16_t)(pkt[2] << 8 | pkt[3]);
		++r->seen;
		// Never the first packets (they set the source up) nor the last.
		const bool edge = r->seen <= 3 || r->seen > 190;
		if (!edge && r->rng() % 100 < 5) {
			r->dropped.insert(seq);
			return;
		}
		const uint64_t now = tmr_jiffies();
		const uint64_t delay = r->rng() % 35; // up to 34 ms: reorders some
		r->held.push_back({now + delay, pkt});
		if (!edge && r->rng() % 100 < 3) {
			r->held.push_back({now + delay + 1, pkt});
			++r->dups;
		}
	}

	static void on_tmr(void *arg)
	{
		auto *r = static_cast<Relay *>(arg);
		const uint64_t now = tmr_jiffies();
		std::stable_sort(
			r->held.begin(), r->held.end(), [](const Held &a, const Held &b) { return a.at < b.at; });
		while (!r->held.empty() && r->held.front().at <= now) {
			struct mbuf *mb = mbuf_alloc(r->held.front().pkt.size());
			(void)mbuf_write_mem(mb, r->held.front().pkt.data(), r->held.front().pkt.size());
			mb->pos = 0;
			(void)udp_send(r->us, &r->to, mb);
			mem_deref(mb);
			r->held.erase(r->held.begin());
		}
		tmr_start(&r->tmr, 1, on_tmr, r);
	}
};

class StreamRelay : public MediaLoop {};

TEST_F(StreamRelay, CountersAndTraceMatchWhatWasInjected)
{
	Side a, b;
	a.open(true);
	b.open(false);
	Relay relay;
	struct sa lo;
	ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
	ASSERT_EQ(0, udp_listen(&relay.us, &lo, Relay::on_recv, &relay));
	struct sa rl;
	ASSERT_EQ(0, udp_local_get(relay.us, &rl));
	relay.to = *rtp_local(stream_rtp_sock(b.strm));

	// Each side is told the relay's port in place of the other's.
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	struct mbuf *o2 = mb_of(with_port(text(offer), sa_port(&rl)));
	ASSERT_EQ(0, sdp_decode(b.sdp, o2, true));
	ASSERT_EQ(0, stream_update(b.strm));
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	struct mbuf *a2 = mb_of(with_port(text(answer), sa_port(&rl)));
	ASSERT_EQ(0, sdp_decode(a.sdp, a2, false));
	ASSERT_EQ(0, stream_update(a.strm));
	for (auto *m : {offer, answer, o2, a2})
		mem_deref(m);
	stream_set_srate(a.strm, 8000, 8000);
	stream_set_srate(b.strm, 8000, 8000);
	tmr_start(&relay.tmr, 1, Relay::on_tmr, &relay);

	// 200 packets of 20 ms, sent in real time.
	struct Sender {
		struct stream *strm;
		uint64_t start = tmr_jiffies();
		uint32_t n = 0;
		struct tmr tmr = {};
		static void tick(void *arg)
		{
			auto *s = static_cast<Sender *>(arg);
			struct mbuf *mb = mbuf_alloc(200);
			mb->pos = mb->end = RTP_HEADER_SIZE;
			(void)mbuf_fill(mb, 0xff, 160);
			mb->pos = RTP_HEADER_SIZE;
			(void)stream_send(s->strm, false, false, -1, 160 * s->n, mb);
			mem_deref(mb);
			// On the sender's own clock, so timer slack does not add up.
			if (++s->n < 200) {
				const uint64_t next = s->start + 20ull * s->n, now = tmr_jiffies();
				tmr_start(&s->tmr, next > now ? next - now : 0, tick, s);
			}
		}
	} sender{a.strm};
	tmr_start(&sender.tmr, 1, Sender::tick, &sender);
	ASSERT_TRUE(run_until([&] { return sender.n == 200 && relay.held.empty(); }, 15000));
	settle(500);
	tmr_cancel(&relay.tmr);
	tmr_cancel(&sender.tmr);

	// A packet held back by a stalled loop on a busy machine until a later
	// one was played is refused as too old and counts as lost: it is added
	// to what the relay dropped.
	struct jbuf_stat js;
	ASSERT_EQ(0, stream_jbuf_stats(b.strm, &js));
	const size_t lost_total = relay.dropped.size() + js.n_too_old;
	EXPECT_EQ(200 - lost_total, b.played.size());
	EXPECT_TRUE(std::is_sorted(b.played.begin(), b.played.end()));
	unsigned lost_sum = 0;
	for (unsigned l : b.lost)
		lost_sum += l;
	EXPECT_EQ(lost_total, lost_sum);
	EXPECT_EQ(lost_total, js.n_lost);
	EXPECT_EQ(relay.dups, js.n_dups);
	EXPECT_GT(js.n_oos, 0u) << "the relay's delays reorder some packets";

	// Trace: a gap event per loss run with the lost count, a duplicate
	// event per copy, an out-of-order event per reordered insertion.
	std::vector<struct audio_rx_trace_entry> e(256);
	struct audio_rx_trace_header h;
	unsigned gap_lost = 0, dup_events = 0, oos_events = 0;
	do {
		ASSERT_EQ(0, stream_audio_trace_drain(b.strm, &h, e.data(), e.size()));
		for (uint32_t i = 0; i < h.count; ++i) {
			if (e[i].stage == AUDIO_RX_STAGE_PLAYOUT && e[i].code == AUDIO_RX_CODE_GAP)
				gap_lost += e[i].lost;
			if (e[i].stage == AUDIO_RX_STAGE_JBUF && e[i].code == AUDIO_RX_CODE_DUPLICATE)
				++dup_events;
			if (e[i].stage == AUDIO_RX_STAGE_JBUF && e[i].code == AUDIO_RX_CODE_LATE)
				++oos_events;
		}
	} while (h.count);
	EXPECT_EQ(lost_total, gap_lost);
	EXPECT_EQ(relay.dups, dup_events);
	EXPECT_EQ(js.n_oos, oos_events);
	EXPECT_EQ(0u, h.dropped);
	mem_deref(relay.us);
}

} // namespace
