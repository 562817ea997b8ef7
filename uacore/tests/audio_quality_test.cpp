// Audio quality through two audio streams on loopback: a sine sweep and a
// speech-like signal go through each codec's encoder, RTP, the jitter
// buffer and the decoder, and what comes out must correlate with what went
// in; with 10 % packet loss Opus restores lost packets from the in-band
// forward error correction of the packet that follows; two calls' Opus
// encoders each follow their own far end's parameters, seen on the wire.
#include <uacore/audio.h>
#include <uacore/codecs.h>
#include <uacore/g711.h>

#include <base/conf.h>
#include <base/fmt.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "audio_loop.h"
#include "signals.h"

using namespace audio_loop;

namespace {

constexpr double SEGMENT_S = 0.8;

// The one codec a call offers: a copy of the module's record in a list
// of its own.
struct OneCodec {
	struct aucodec ac;
	struct list l = LIST_INIT;
	explicit OneCodec(const struct aucodec *src) : ac(*src)
	{
		ac.le = {};
		list_append(&l, &ac.le, &ac);
	}
	~OneCodec() { list_unlink(&ac.le); }
};

// The sweep, then the speech-like signal.
std::vector<int16_t> test_signal(uint32_t rate)
{
	auto v = sweep(rate, SEGMENT_S);
	const auto s = speechlike(rate, SEGMENT_S);
	v.insert(v.end(), s.begin(), s.end());
	return v;
}

struct Quality {
	double sweep, speech;
	long delay;
};

// Aligns out to ref by the sweep's onset, refined by correlation, then
// correlates each segment.
Quality measure(const std::vector<int16_t> &ref, const std::vector<int16_t> &out, uint32_t rate)
{
	Quality q{-1, -1, -1};
	auto onset = [](const std::vector<int16_t> &v) {
		for (size_t i = 0; i < v.size(); ++i)
			if (std::abs(v[i]) > 4000)
				return (long)i;
		return -1L;
	};
	const long r0 = onset(ref), o0 = onset(out);
	if (r0 < 0 || o0 < 0)
		return q;
	const long guess = o0 - r0;
	const long slack = (long)rate * 3 / 1000;
	const size_t seg = (size_t)(rate * SEGMENT_S);
	auto corr = [&](long d, size_t from, size_t to) {
		double xy = 0, xx = 0, yy = 0;
		for (size_t i = from; i < to; ++i) {
			const long j = (long)i + d;
			if (j < 0 || (size_t)j >= out.size())
				continue;
			xy += (double)ref[i] * out[(size_t)j];
			xx += (double)ref[i] * ref[i];
			yy += (double)out[(size_t)j] * out[(size_t)j];
		}
		return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
	};
	// Each block is aligned on its own (a loaded machine may shift the
	// stream between them): coarse over +-wide_ms around center, then fine.
	auto align = [&](size_t from, size_t to, double *best, long center, long wide_ms) {
		long at = center;
		*best = -2;
		const long wide = (long)rate * wide_ms / 1000;
		auto sub = [&](long d) {
			double xy = 0, xx = 0, yy = 0;
			for (size_t i = from; i < to; i += 4) {
				const long j = (long)i + d;
				if (j < 0 || (size_t)j >= out.size())
					continue;
				xy += (double)ref[i] * out[(size_t)j];
				xx += (double)ref[i] * ref[i];
				yy += (double)out[(size_t)j] * out[(size_t)j];
			}
			return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
		};
		for (long d = std::max(0L, center - wide); d <= center + wide; d += 2) {
			const double c = sub(d);
			if (c > *best) {
				*best = c;
				at = d;
			}
		}
		*best = -2;
		long fine = at;
		for (long d = std::max(0L, at - slack); d <= at + slack; ++d) {
			const double c = corr(d, from, to);
			if (c > *best) {
				*best = c;
				fine = d;
			}
		}
		return fine;
	};
	// The upper quartile over 100 ms blocks, each aligned on its own: a
	// loaded machine may make the sender drop a standing backlog or send
	// silence, which damages the blocks it falls in and shifts what
	// follows (a codec's fault shows in every block). Each block is sought
	// around the last well-aligned one's delay, and a block not found there
	// is sought over +-500 ms (a dropped backlog of up to 200 ms has been
	// seen).
	long last = guess;
	auto quartile = [&](size_t from, size_t to, long *delay) {
		std::vector<double> v;
		const size_t block = rate / 10;
		for (size_t b = from; b + block <= to; b += block) {
			double c;
			long d = align(b, b + block, &c, last, 150);
			if (c < 0.8) {
				double c2;
				const long d2 = align(b, b + block, &c2, last, 500);
				if (c2 > c) {
					c = c2;
					d = d2;
				}
			}
			if (c >= 0.8)
				last = d;
			if (delay && v.empty())
				*delay = d;
			v.push_back(c);
		}
		std::sort(v.begin(), v.end());
		return v.empty() ? -1.0 : v[v.size() * 3 / 4];
	};
	q.sweep = quartile(seg / 8, seg, &q.delay);
	q.speech = quartile(seg + seg / 8, 2 * seg, nullptr);
	return q;
}

class AudioQuality : public AudioLoop {
protected:
	void init_codecs(std::string opus_conf)
	{
		opus_conf = "opus_stereo no\n" + opus_conf;
		struct conf *conf = nullptr;
		ASSERT_EQ(0, conf_alloc_buf(&conf, (const uint8_t *)opus_conf.data(), opus_conf.size()));
		ASSERT_EQ(0, g711_module_init(&modules_));
		ASSERT_EQ(0, g722_module_init(&modules_));
		ASSERT_EQ(0, opus_module_init(&modules_, conf));
		mem_deref(conf);
	}
	void TearDown() override
	{
		(void)opus_module_close();
		(void)g722_module_close();
		(void)g711_module_close();
		AudioLoop::TearDown();
	}
	struct list modules_ = LIST_INIT;
};

TEST_F(AudioQuality, EachCodecCarriesASweepAndSpeechThroughTwoStreams)
{
	init_codecs("");
	struct Case {
		const char *name;
		uint32_t rate;
		double floor_sweep, floor_speech;
	};
	const Case cases[] = {
		{"PCMU", 8000, 0.99, 0.99},
		{"PCMA", 8000, 0.99, 0.99},
		{"G722", 16000, 0.93, 0.96},
		{"opus", 48000, 0.88, 0.92},
	};
	struct Pair {
		std::unique_ptr<OneCodec> codec;
		Side a, b;
		std::vector<int16_t> sig;
	};
	std::vector<std::unique_ptr<Pair>> pairs;
	for (const auto &c : cases) {
		const struct aucodec *ac = aucodec_find(&modules_, c.name, c.rate, 0);
		ASSERT_NE(nullptr, ac) << c.name;
		auto p = std::make_unique<Pair>();
		p->codec = std::make_unique<OneCodec>(ac);
		p->sig = test_signal(c.rate);
		p->a.feed.signal = p->sig;
		ASSERT_EQ(0, p->a.open(true, &p->codec->l)) << c.name;
		ASSERT_EQ(0, p->b.open(false, &p->codec->l)) << c.name;
		negotiate(p->a, p->b);
		pairs.push_back(std::move(p));
	}
	// The signal starts once audio flows, after silence.
	ASSERT_TRUE(run_until([&] {
		for (size_t i = 0; i < pairs.size(); ++i)
			if (pairs[i]->b.captured().size() < cases[i].rate / 10)
				return false;
		return true;
	}));
	for (auto &p : pairs)
		p->a.feed.go = true;
	const bool all = run_until(
		[&] {
			for (size_t i = 0; i < pairs.size(); ++i)
				if (pairs[i]->b.captured().size() < pairs[i]->sig.size() + cases[i].rate / 4)
					return false;
			return true;
		},
		10000);
	ASSERT_TRUE(all);
	for (size_t i = 0; i < pairs.size(); ++i) {
		const auto q = measure(pairs[i]->sig, pairs[i]->b.captured(), cases[i].rate);
		struct audio_aubuf_stats ta;
		ASSERT_EQ(0, audio_get_aubuf_stats(pairs[i]->a.au, &ta));
		EXPECT_GT(q.sweep, cases[i].floor_sweep)
			<< cases[i].name << " delay " << q.delay << " drops " << audio_tx_backlog_drops(pairs[i]->a.au)
			<< " ur " << ta.tx_underruns << " or " << ta.tx_overruns;
		EXPECT_GT(q.speech, cases[i].floor_speech) << cases[i].name << " delay " << q.delay;
		struct audio_aubuf_stats st;
		ASSERT_EQ(0, audio_get_aubuf_stats(pairs[i]->b.au, &st));
		EXPECT_EQ(0u, st.rx_conceal_requests) << cases[i].name;
	}
}

TEST_F(AudioQuality, OpusRestoresLostPacketsFromForwardErrorCorrection)
{
	init_codecs("opus_inbandfec yes\nopus_packet_loss 10\n");
	const struct aucodec *ac = aucodec_find(&modules_, "opus", 48000, 0);
	ASSERT_NE(nullptr, ac);
	OneCodec codec(ac);
	Side a, b;
	const auto sig = test_signal(48000);
	a.feed.signal = sig;
	ASSERT_EQ(0, a.open(true, &codec.l));
	ASSERT_EQ(0, b.open(false, &codec.l));
	Relay relay;
	std::mt19937 rng{20261213};
	size_t from_a = 0, dropped = 0;
	bool last_dropped = false;
	// About one in ten packets from a to b, never two in a row.
	relay.drop = [&](const uint8_t *p, size_t n) {
		const bool rtcp = n > 1 && p[1] >= 192 && p[1] <= 223;
		if (rtcp)
			return false;
		const bool drop = ++from_a > 10 && !last_dropped && rng() % 10 == 0;
		dropped += drop;
		last_dropped = drop;
		return drop;
	};
	negotiate_via(a, b, relay);
	ASSERT_TRUE(run_until([&] { return b.captured().size() >= 4800; }));
	a.feed.go = true;
	ASSERT_TRUE(run_until([&] { return b.captured().size() >= sig.size() + 12000; }, 10000));

	struct audio_aubuf_stats st;
	ASSERT_EQ(0, audio_get_aubuf_stats(b.au, &st));
	EXPECT_GE(dropped, 5u);
	EXPECT_EQ(st.rx_fec_attempts, st.rx_conceal_requests) << "every loss is followed by a packet";
	EXPECT_GE(st.rx_conceal_requests, dropped - 1);
	EXPECT_GE(st.rx_fec_restored * 10, st.rx_fec_attempts * 8)
		<< "restored " << st.rx_fec_restored << " of " << st.rx_fec_attempts;
	const auto q = measure(sig, b.captured(), 48000);
	// Judged on speech: the redundant copy is coded at a lower rate and
	// carries little of the sweep's top octaves.
	EXPECT_GT(q.speech, 0.9) << "delay " << q.delay;
}

// The Opus payload of one RTP packet: its table-of-contents byte and size.
struct OpusPacket {
	uint8_t toc;
	size_t size;
};

// Audio bandwidth a table-of-contents byte announces, as the highest audio
// frequency in Hz.
uint32_t toc_bandwidth(uint8_t toc)
{
	const unsigned config = toc >> 3;
	if (config < 12) // SILK: narrow, medium, wide band in fours
		return std::array<uint32_t, 3>{4000, 6000, 8000}[config / 4];
	if (config < 16) // hybrid: super-wide, full band in twos
		return config < 14 ? 12000 : 20000;
	// CELT: narrow, wide, super-wide, full band in fours
	return std::array<uint32_t, 4>{4000, 8000, 12000, 20000}[(config - 16) / 4];
}

// A packet time that Opus cannot encode, asked by the far end or set here,
// still carries audio, in packets of the nearest duration Opus can.
TEST_F(AudioQuality, OpusSendsAtPacketTimesItCannotEncodeAsAsked)
{
	init_codecs("");
	const struct aucodec *ac = aucodec_find(&modules_, "opus", 48000, 0);
	ASSERT_NE(nullptr, ac);
	OneCodec codec(ac);
	struct Call {
		uint32_t asked; // a's ptime, in a's offer to b
		uint32_t sent;  // what both then send
		Side a, b;
	};
	Call calls[] = {{25, 20, {}, {}}, {30, 20, {}, {}}, {50, 40, {}, {}}};
	for (auto &c : calls) {
		ASSERT_EQ(0, c.a.open(true, &codec.l, c.asked)) << c.asked;
		ASSERT_EQ(0, c.b.open(false, &codec.l)) << c.asked;
		negotiate(c.a, c.b);
	}
	ASSERT_TRUE(run_until(
		[&] {
			for (auto &c : calls)
				if (c.a.captured().size() < 24000 || c.b.captured().size() < 24000)
					return false;
			return true;
		},
		10000))
		<< "a got " << calls[0].a.captured().size() << ", b got " << calls[0].b.captured().size();
	for (auto &c : calls) {
		for (struct audio *au : {c.a.au, c.b.au}) {
			char text[4096];
			ASSERT_GT(base_snprintf(text, sizeof(text), "%H", audio_debug, (const void *)au), 0);
			const std::string want = "ptime=" + std::to_string(c.sent) + "ms";
			EXPECT_NE(std::string::npos, std::string(text).find(want)) << c.asked << ": " << text;
		}
	}
}

// Two calls at once, each answered with its own Opus parameters: each
// call's encoder sends what its own answer asked for, whatever the other
// call asked.
TEST_F(AudioQuality, EachCallsOpusEncoderFollowsItsOwnAnswer)
{
	init_codecs("");
	const struct aucodec *ac = aucodec_find(&modules_, "opus", 48000, 0);
	ASSERT_NE(nullptr, ac);
	OneCodec codec(ac);
	struct Call {
		const char *fmtp;
		uint32_t max_bandwidth; // highest audio frequency allowed
		size_t cbr_size;        // every payload's size; 0 for variable
		size_t min_mean_size;   // the mean payload size at least
		Side a, b;
		Relay relay;
		std::mutex lock;
		std::vector<OpusPacket> packets;
	};
	Call calls[] = {
		{"maxplaybackrate=8000;maxaveragebitrate=16000;cbr=1", 4000, 16000 / 50 / 8, 0, {}, {}, {}, {}, {}},
		{"maxplaybackrate=48000;maxaveragebitrate=64000", 20000, 0, 80, {}, {}, {}, {}, {}},
	};
	const auto sig = test_signal(48000);
	for (auto &c : calls) {
		c.a.feed.signal = sig;
		ASSERT_EQ(0, c.a.open(true, &codec.l)) << c.fmtp;
		ASSERT_EQ(0, c.b.open(false, &codec.l)) << c.fmtp;
		c.relay.drop = [&c](const uint8_t *p, size_t n) {
			const bool rtcp = n > 1 && p[1] >= 192 && p[1] <= 223;
			if (rtcp || n < 13 || (p[0] & 0x10))
				return false;
			const size_t head = 12 + 4 * (p[0] & 0x0f);
			if (c.a.feed.go && n > head) {
				std::lock_guard g(c.lock);
				c.packets.push_back({p[head], n - head});
			}
			return false;
		};
		// b's answer carries this call's parameters in its Opus line.
		negotiate_via(c.a, c.b, c.relay, [&c](const std::string &sdp) {
			const size_t at = sdp.find("a=fmtp:");
			EXPECT_NE(std::string::npos, at) << sdp;
			if (at == std::string::npos)
				return sdp;
			const size_t params = sdp.find(' ', at) + 1;
			return sdp.substr(0, params) + c.fmtp + sdp.substr(sdp.find("\r\n", at));
		});
	}
	ASSERT_TRUE(run_until([&] {
		for (auto &c : calls)
			if (c.b.captured().size() < 4800)
				return false;
		return true;
	}));
	for (auto &c : calls)
		c.a.feed.go = true;
	ASSERT_TRUE(run_until(
		[&] {
			for (auto &c : calls)
				if (c.b.captured().size() < sig.size() + 4800)
					return false;
			return true;
		},
		10000));
	for (auto &c : calls) {
		std::lock_guard g(c.lock);
		ASSERT_GE(c.packets.size(), 50u) << c.fmtp;
		size_t sum = 0, widest = 0;
		for (const auto &p : c.packets) {
			EXPECT_LE(toc_bandwidth(p.toc), c.max_bandwidth) << c.fmtp << " toc " << int(p.toc);
			widest = std::max<size_t>(widest, toc_bandwidth(p.toc));
			if (c.cbr_size) {
				EXPECT_EQ(c.cbr_size, p.size) << c.fmtp;
			}
			sum += p.size;
		}
		EXPECT_EQ(c.max_bandwidth, widest) << c.fmtp << ": the signal uses what is allowed";
		EXPECT_GE(sum / c.packets.size(), c.min_mean_size) << c.fmtp;
	}
}

} // namespace
