// RTP jitter buffer on a clock of the test's own: playout times, late and
// lost decisions, duplicates, reordering, slot reuse, drift correction,
// the 32-bit clock wrap, and a seeded stream with loss, jitter, reordering
// and duplicates whose counters must match what was injected.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/jbuf.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Clock {
	uint64_t ms = 1000;
	static uint64_t now(void *arg) { return static_cast<Clock *>(arg)->ms; }
};

class Jbuf : public ::testing::Test {
protected:
	void make(uint32_t min, uint32_t max, uint32_t slots, uint32_t rate, enum jbuf_type type = JBUF_FIXED)
	{
		jb.reset();
		ASSERT_EQ(0, jbuf_alloc(jb.out(), min, max, slots));
		jbuf_set_srate(jb, rate);
		ASSERT_EQ(0, jbuf_set_type(jb, type));
		jbuf_set_clock(jb, Clock::now, &clk);
		rate_ = rate;
	}

	// A packet sent at sender time send_ms (timestamp from it) arriving now.
	int put(uint16_t seq, uint32_t ts, struct jbuf_put_info *info = nullptr, uint32_t ssrc = 7)
	{
		struct rtp_header h = {};
		h.ver = 2;
		h.seq = seq;
		h.ts = ts;
		h.ssrc = ssrc;
		h.ts_arrive = clk.ms * (rate_ / 1000);
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(8);
		(void)mbuf_write_u16(mb, seq);
		return jbuf_put_ex(jb, &h, mb, info);
	}

	// Takes everything due now; returns the sequence numbers.
	std::vector<uint16_t> drain()
	{
		std::vector<uint16_t> out;
		for (;;) {
			struct rtp_header h;
			struct mbuf *mb = nullptr;
			const int err = jbuf_get(jb, &h, &mb);
			if (err != 0 && err != RV_EAGAIN)
				break;
			out.push_back(h.seq);
			mem_deref(mb);
		}
		return out;
	}

	struct jbuf_stat stats()
	{
		struct jbuf_stat s = {};
		EXPECT_EQ(0, jbuf_stats(jb, &s));
		return s;
	}

	Clock clk;
	Ref<struct jbuf> jb;
	uint32_t rate_ = 8000;
};

TEST_F(Jbuf, FixedDelayPlaysMinimumAfterSmallestTransit)
{
	make(60, 200, 10, 8000);
	ASSERT_EQ(0, put(1, 1000));
	EXPECT_EQ(60, jbuf_next_play(jb));
	clk.ms += 59;
	EXPECT_TRUE(drain().empty());
	EXPECT_EQ(1u, stats().c_early);
	clk.ms += 1;
	EXPECT_EQ(0, jbuf_next_play(jb));
	EXPECT_EQ((std::vector<uint16_t>{1}), drain());
	EXPECT_EQ(-2, jbuf_next_play(jb));
	EXPECT_EQ(60u, stats().c_delay);
}

TEST_F(Jbuf, RefusalsAndErrors)
{
	make(20, 100, 4, 8000);
	struct rtp_header h = {};
	h.ts_arrive = 0;
	struct jbuf_put_info info;
	EXPECT_EQ(RV_EINVAL, jbuf_put_ex(jb, &h, nullptr, &info)) << "no arrival time";
	EXPECT_EQ((uint32_t)JBUF_PUT_FAILED, info.outcome);
	jbuf_set_srate(jb, 0);
	EXPECT_EQ(RV_EINVAL, put(1, 0)) << "no rate";
	jbuf_set_srate(jb, 8000);

	ASSERT_EQ(0, put(10, 1600, &info));
	EXPECT_EQ(RV_EALREADY, put(10, 1600, &info));
	EXPECT_EQ((uint32_t)JBUF_PUT_DUPLICATE, info.outcome);
	EXPECT_EQ(1u, info.packets);
	clk.ms += 20;
	EXPECT_EQ((std::vector<uint16_t>{10}), drain());
	EXPECT_EQ(RV_ETIMEDOUT, put(9, 1440, &info));
	EXPECT_EQ((uint32_t)JBUF_PUT_REFUSED, info.outcome);
	auto s = stats();
	EXPECT_EQ(1u, s.n_dups);
	EXPECT_EQ(1u, s.n_too_old);
	EXPECT_EQ(2u, s.n_put) << "a duplicate is counted as put, then as duplicate";

	EXPECT_EQ(-22, jbuf_next_play(nullptr));
	EXPECT_EQ(RV_EINVAL, jbuf_alloc(nullptr, 0, 0, 0));
	EXPECT_EQ(RV_EINVAL, jbuf_stats(jb, nullptr));
}

TEST_F(Jbuf, FullBufferReusesOldestSlot)
{
	make(20, 100, 3, 8000);
	struct jbuf_put_info info;
	for (uint16_t s = 1; s <= 3; ++s) {
		ASSERT_EQ(0, put(s, s * 160u, &info));
		EXPECT_EQ(0, info.reused);
	}
	ASSERT_EQ(0, put(4, 640, &info));
	EXPECT_EQ(1, info.reused);
	EXPECT_EQ(3u, info.packets);
	EXPECT_EQ(1u, stats().n_overflow);
	clk.ms += 100;
	EXPECT_EQ((std::vector<uint16_t>{2, 3, 4}), drain());
}

TEST_F(Jbuf, ReorderedPacketsComeOutInSequenceAndGapsCountAsLost)
{
	make(40, 100, 16, 8000);
	// Packet s is sent at 1000 + 20 s ms; 2 arrives after 3, 4 and 5 never.
	struct jbuf_put_info info;
	clk.ms = 1020;
	ASSERT_EQ(0, put(1, 160, &info));
	clk.ms = 1060;
	ASSERT_EQ(0, put(3, 480, &info));
	clk.ms = 1061;
	ASSERT_EQ(0, put(2, 320, &info));
	EXPECT_EQ((uint32_t)JBUF_PUT_REORDERED, info.outcome);
	clk.ms = 1120;
	ASSERT_EQ(0, put(6, 960, &info));
	clk.ms = 1100;
	EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), drain());
	// 4 and 5 are missing and 6 is not due: the timer is told to poll.
	EXPECT_EQ(-100, jbuf_next_play(jb));
	clk.ms = 1159;
	EXPECT_TRUE(drain().empty());
	clk.ms = 1160;
	EXPECT_EQ(0, jbuf_next_play(jb));
	EXPECT_EQ((std::vector<uint16_t>{6}), drain());
	auto s = stats();
	EXPECT_EQ(2u, s.n_lost);
	EXPECT_EQ(1u, s.n_oos);
}

TEST_F(Jbuf, ThreeLatePacketsInARowRemeasureMinimumTransit)
{
	make(20, 100, 16, 8000);
	// First packet: transit 0 after ts 0 at clk 1000 ms -> 8000 units.
	ASSERT_EQ(0, put(1, 8000));
	clk.ms += 20;
	(void)drain();
	// The sender's timestamps now lag 100 ms: each packet arrives after
	// its playout time (transit grows, minimum does not).
	for (uint16_t s = 2; s <= 4; ++s) {
		clk.ms += 20;
		ASSERT_EQ(0, put(s, 8000 + (s - 1) * 160 - 800));
	}
	EXPECT_EQ(3u, stats().n_late);
	// The next packet sets the minimum anew, so it is on time.
	clk.ms += 20;
	ASSERT_EQ(0, put(5, 8000 + 4 * 160 - 800));
	EXPECT_EQ(3u, stats().n_late);
	EXPECT_EQ((std::vector<uint16_t>{2, 3, 4}), drain());
	EXPECT_EQ(20, jbuf_next_play(jb)) << "minimum delay after the new transit";
}

TEST_F(Jbuf, ClockDriftDropsOrResets)
{
	// Sender faster: its timestamps advance 1 % more than our clock, so
	// transit shrinks by 100 ms per 10 s window.
	make(20, 200, 64, 8000);
	int drops = 0;
	uint32_t ts = 0;
	for (uint16_t s = 1; s < 1600; ++s) {
		clk.ms += 20;
		ts += 162; // 160 + 1.25 %
		struct jbuf_put_info info;
		const int err = put(s, ts, &info);
		if (err == RV_ETIME) {
			++drops;
			EXPECT_EQ((uint32_t)JBUF_PUT_REFUSED, info.outcome);
		} else {
			ASSERT_EQ(0, err) << s;
		}
		(void)drain();
	}
	EXPECT_GE(drops, 1);
	EXPECT_LE(drops, 3) << "one drop per 10 s window at most";

	// Sender slower: transit grows; no drop, the minimum is re-measured.
	make(20, 200, 64, 8000);
	ts = 0;
	for (uint16_t s = 1; s < 1600; ++s) {
		clk.ms += 20;
		ts += 158;
		ASSERT_EQ(0, put(s, ts)) << s;
		(void)drain();
	}
	EXPECT_LT((int32_t)stats().c_skew, -20);
}

TEST_F(Jbuf, PlayoutAcrossThe32BitClockWrap)
{
	// 48 kHz: the clock in units wraps at 2^32 / 48 ms (about 24.9 h).
	make(40, 200, 32, 48000);
	clk.ms = (uint64_t)(0xffffffffu / 48) - 200; // 200 ms before the wrap
	uint32_t ts = 0xfffff000u;                   // the sender wraps too
	std::vector<uint16_t> got;
	for (uint16_t s = 0; s < 40; ++s) {
		ASSERT_EQ(0, put(s, ts)) << s;
		clk.ms += 20;
		ts += 960;
		const int32_t np = jbuf_next_play(jb);
		EXPECT_TRUE(np >= 0 && np <= 40) << "s=" << s << " next=" << np;
		auto d = drain();
		got.insert(got.end(), d.begin(), d.end());
	}
	clk.ms += 100;
	auto d = drain();
	got.insert(got.end(), d.begin(), d.end());
	ASSERT_EQ(40u, got.size());
	for (uint16_t s = 0; s < 40; ++s)
		EXPECT_EQ(s, got[s]);
	auto st = stats();
	EXPECT_EQ(0u, st.n_late);
	EXPECT_EQ(0u, st.n_lost);
}

TEST_F(Jbuf, InjectedLossJitterReorderAndDuplicatesAreCounted)
{
	make(60, 300, 64, 8000, JBUF_ADAPTIVE);
	std::mt19937 rng(4242);
	struct Pending {
		uint64_t at;
		uint16_t seq;
	};
	std::vector<Pending> net;
	std::set<uint16_t> lost;
	size_t dups = 0;
	for (uint16_t s = 0; s < 500; ++s) {
		const uint64_t sent = 1000 + 20ull * s;
		if (rng() % 100 < 5) {
			lost.insert(s);
			continue;
		}
		const uint64_t delay = 10 + rng() % 30; // 10..39 ms: reorders some
		net.push_back({sent + delay, s});
		if (rng() % 100 < 3) {
			net.push_back({sent + delay + 1, s});
			++dups;
		}
	}
	std::stable_sort(net.begin(), net.end(), [](const Pending &a, const Pending &b) { return a.at < b.at; });
	std::vector<uint16_t> played;
	size_t i = 0;
	for (clk.ms = 1000; clk.ms < 1000 + 20 * 500 + 1000; ++clk.ms) {
		for (; i < net.size() && net[i].at <= clk.ms; ++i) {
			const int err = put(net[i].seq, 160u * net[i].seq);
			EXPECT_TRUE(err == 0 || err == RV_EALREADY || err == RV_ETIMEDOUT) << err;
		}
		auto d = drain();
		played.insert(played.end(), d.begin(), d.end());
	}
	auto st = stats();
	// Every packet that arrived is played once, in order.
	EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
	// The delay (at least 60 ms) covers the network's 10..39 ms.
	EXPECT_EQ(0u, st.n_too_old);
	EXPECT_EQ(0u, st.n_late);
	EXPECT_EQ(500 - lost.size(), played.size());
	EXPECT_EQ(dups, st.n_dups);
	ASSERT_FALSE(played.empty());
	const auto inner = std::count_if(
		lost.begin(), lost.end(), [&](uint16_t s) { return s > played.front() && s < played.back(); });
	EXPECT_EQ((uint32_t)inner, st.n_lost);
	EXPECT_GT(st.n_oos, 0u);
	EXPECT_EQ(0u, st.n_overflow);

	char text[512];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", jbuf_debug, (const void *)jb.p), 0);
	EXPECT_NE(std::string::npos, std::string(text).find("--- jitter buffer debug---\n running=1")) << text;
}

// The adaptive delay on paths with uniform jitter, phase after phase: it
// settles to a few times the jitter (at least the minimum), holds a path
// with 40 ms of jitter without loss once it has seen it, and comes back down
// within seconds when the path calms. Each phase is judged over its second
// half.
TEST_F(Jbuf, AdaptiveDelayFollowsThePathsJitter)
{
	struct Phase {
		uint32_t jitter_ms; // packets arrive 0..jitter_ms late, uniformly
		uint32_t seconds;
		uint32_t delay_lo, delay_hi; // the target delay in the second half, ms
	};
	struct Case {
		const char *name;
		std::vector<Phase> phases;
	} cases[] = {
		{"clean", {{1, 20, 10, 10}}},
		{"5 ms of jitter", {{5, 20, 10, 10}}},
		{"20 ms of jitter", {{20, 20, 18, 40}}},
		{"40 ms of jitter", {{40, 30, 36, 80}}},
		{"40 ms, then calm", {{40, 20, 36, 80}, {2, 8, 10, 12}}},
	};
	for (const Case &c : cases) {
		make(10, 200, 64, 8000, JBUF_ADAPTIVE);
		clk.ms = 1000;
		std::mt19937 rng(77);
		struct Pending {
			uint64_t at;
			uint16_t seq;
		};
		uint16_t seq = 0;
		for (const Phase &ph : c.phases) {
			const uint16_t first = seq, count = (uint16_t)(ph.seconds * 50);
			std::vector<Pending> net;
			const uint64_t start = clk.ms;
			for (uint16_t k = 0; k < count; ++k)
				net.push_back({start + 20ull * k + rng() % (ph.jitter_ms + 1), (uint16_t)(first + k)});
			std::stable_sort(
				net.begin(), net.end(), [](const Pending &a, const Pending &b) { return a.at < b.at; });
			std::vector<uint16_t> played;
			uint32_t too_old = 0, delay_min = UINT32_MAX, delay_max = 0;
			size_t i = 0;
			const uint64_t half = start + 10ull * count;
			for (; clk.ms < start + 20ull * count; ++clk.ms) {
				for (; i < net.size() && net[i].at <= clk.ms; ++i)
					if (put(net[i].seq, 160u * net[i].seq) == RV_ETIMEDOUT &&
						net[i].seq >= first + count / 2)
						++too_old;
				for (uint16_t s : drain())
					if (s >= first + count / 2)
						played.push_back(s);
				if (clk.ms >= half) {
					delay_min = std::min(delay_min, stats().c_delay);
					delay_max = std::max(delay_max, stats().c_delay);
				}
			}
			seq = (uint16_t)(first + count);
			const std::string what =
				std::string(c.name) + ", " + std::to_string(ph.jitter_ms) + " ms phase";
			EXPECT_EQ(0u, too_old) << what;
			EXPECT_GE(delay_min, ph.delay_lo) << what << ", measured jitter " << stats().c_jitter << " ms";
			EXPECT_LE(delay_max, ph.delay_hi) << what << ", measured jitter " << stats().c_jitter << " ms";
			EXPECT_TRUE(std::is_sorted(played.begin(), played.end())) << what;
			// All of the second half but the packets still held at the end.
			EXPECT_GE(played.size() + jbuf_packets(jb), count - count / 2) << what;
		}
	}
}

TEST_F(Jbuf, NewSourceFlushesAndFlushKeepsOnlyItsCount)
{
	make(20, 100, 8, 8000);
	ASSERT_EQ(0, put(1, 160));
	ASSERT_EQ(0, put(2, 320));
	ASSERT_EQ(0, put(100, 5000, nullptr, 99));
	EXPECT_EQ(1u, jbuf_packets(jb));
	auto s = stats();
	EXPECT_EQ(1u, s.n_flush);
	EXPECT_EQ(1u, s.n_put);
	jbuf_flush(jb);
	EXPECT_EQ(2u, stats().n_flush);
	EXPECT_EQ(0u, jbuf_packets(jb));
}

// A sender that restarts its sequence numbers on the same SSRC is taken
// again after a short probation; late or stray old packets are not.
TEST_F(Jbuf, SequenceRestartResynchronisesAfterProbation)
{
	struct Pkt {
		uint16_t seq;
		uint32_t ts;
	};
	auto run = [](uint16_t seq, uint32_t ts, int n, int ts_step = 160) {
		std::vector<Pkt> v;
		for (int i = 0; i < n; ++i)
			v.push_back({(uint16_t)(seq + i), (uint32_t)(ts + (uint32_t)(i * ts_step))});
		return v;
	};
	// The stream runs at 20000.. with timestamps 0, 160, ... for 50 packets.
	constexpr uint32_t next_ts = 50 * 160;
	struct Case {
		const char *what;
		std::vector<Pkt> after;
		int refused; // of the packets after the first 50
	};
	const Case cases[] = {
		{"restart at 100, timestamps go on", run(100, next_ts, 250), 2},
		{"restart with new timestamps", run(100, 4000000, 250), 2},
		{"restart across the wrap", run(65530, next_ts, 50), 2},
		{"late packets inside the window", run(19960, 0, 20), 20},
		{"stray old packets", {{19000, 0}, {18000, 0}, {17000, 0}, {15000, 0}, {10000, 0}}, 5},
		{"old numbers with timestamps going back", run(100, next_ts, 10, -160), 10},
	};
	for (const auto &c : cases) {
		make(20, 100, 16, 8000);
		std::vector<uint16_t> played;
		auto take = [&] {
			clk.ms += 20;
			for (uint16_t seq : drain())
				played.push_back(seq);
		};
		for (const Pkt &p : run(20000, 0, 50)) {
			ASSERT_EQ(0, put(p.seq, p.ts)) << c.what;
			take();
		}
		int refused = 0;
		std::vector<uint16_t> accepted;
		for (const Pkt &p : c.after) {
			const int err = put(p.seq, p.ts);
			if (err == RV_ETIMEDOUT)
				++refused;
			else if (err == 0)
				accepted.push_back(p.seq);
			else
				ADD_FAILURE() << c.what << ": seq " << p.seq << " gave " << err;
			take();
		}
		for (int i = 0; i < 10; ++i)
			take();
		EXPECT_EQ(c.refused, refused) << c.what;
		EXPECT_EQ(c.after.size() - (size_t)c.refused, accepted.size()) << c.what;
		// Every accepted packet is played, in order, after the first stream.
		ASSERT_GE(played.size(), accepted.size()) << c.what;
		EXPECT_EQ(accepted, std::vector<uint16_t>(played.end() - (long)accepted.size(), played.end()))
			<< c.what;
	}
}

} // namespace

// Timestamps a hostile sender makes jump back and forth by up to half the
// clock: the adaptive buffer's jitter estimate must not overflow, and what
// it reports stays within the clock's range.
TEST_F(Jbuf, AdaptiveJitterSurvivesHugeTimestampJumps)
{
	struct Case {
		uint32_t jump; // timestamps alternate between 0 and this
	} cases[] = {{0x40000000}, {0x7fffffff}, {0x80000000}, {0xc0000000}};
	for (const auto &c : cases) {
		make(10, 200, 8, 8000, JBUF_ADAPTIVE);
		for (uint16_t seq = 1; seq <= 40; ++seq) {
			(void)put(seq, (seq & 1) ? 0 : c.jump);
			(void)drain();
			clk.ms += 20;
		}
		const struct jbuf_stat s = stats();
		EXPECT_LE(s.c_jitter, 0xffffffffull * 1000 / 8000) << std::hex << c.jump;
		EXPECT_LE(s.c_delay, 200u) << std::hex << c.jump;
	}
}
