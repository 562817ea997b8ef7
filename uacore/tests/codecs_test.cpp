// Codec modules: each codec carries a sine sweep and a speech-like signal
// with a delay-aligned correlation above its floor; Opus settings from the
// configuration, bitrate and bandwidth negotiation, per-call mirrored
// parameters, and in-band FEC recovering lost packets.
#include <uacore/codecs.h>
#include <uacore/g711.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sdp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signals.h"

namespace {

// The Opus library's values for "automatic" and the bandwidths.
constexpr int32_t OPUS_AUTO = -1000;
constexpr int32_t OPUS_BANDWIDTH_WIDEBAND = 1103;
constexpr int32_t OPUS_BANDWIDTH_FULLBAND = 1105;

struct CodecRun {
	const struct aucodec *ac;
	size_t frame; // samples per packet
};

// Encodes and decodes the signal packet by packet and returns the decoded samples joined together.
// One encoder and one decoder state serve the whole signal, so codec history carries across
// packets. A codec without an update handler runs with a null state, and a partial frame at the
// end of the input is dropped.
std::vector<int16_t> through(const CodecRun &r, const std::vector<int16_t> &in)
{
	struct auenc_state *enc = nullptr;
	struct audec_state *dec = nullptr;
	if (r.ac->encupdh) {
		EXPECT_EQ(0, r.ac->encupdh(&enc, r.ac, nullptr, "", nullptr, nullptr));
	}
	if (r.ac->decupdh) {
		EXPECT_EQ(0, r.ac->decupdh(&dec, r.ac, ""));
	}
	std::vector<int16_t> out;
	std::vector<uint8_t> pkt(4000);
	std::vector<int16_t> pcm(r.frame * 4);
	for (size_t pos = 0; pos + r.frame <= in.size(); pos += r.frame) {
		// The length is passed in as the buffer's capacity and comes back as the bytes written, so
		// it has to be reset for each packet.
		size_t len = pkt.size();
		bool marker = false;
		EXPECT_EQ(0, r.ac->ench(enc, &marker, pkt.data(), &len, AUFMT_S16LE, &in[pos], r.frame));
		size_t n = pcm.size();
		EXPECT_EQ(0, r.ac->dech(dec, AUFMT_S16LE, pcm.data(), &n, false, pkt.data(), len));
		// A decoder returning more or fewer samples would shift everything after it and spoil the
		// delay alignment.
		EXPECT_EQ(r.frame, n);
		out.insert(out.end(), pcm.begin(), pcm.begin() + (long)n);
	}
	mem_deref(enc);
	mem_deref(dec);
	return out;
}

// The caller owns the returned configuration and releases it with mem_deref.
struct conf *conf_of(const std::string &text)
{
	struct conf *c = nullptr;
	EXPECT_EQ(0, conf_alloc_buf(&c, reinterpret_cast<const uint8_t *>(text.data()), text.size()));
	return c;
}

// Registers the three codec modules in one list for each test and closes them in reverse order.
// The Opus settings matter to the FEC test below, which relies on a single channel, FEC switched
// on and an expected loss of 10 percent.
class Codecs : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, g711_module_init(&list));
		ASSERT_EQ(0, g722_module_init(&list));
		struct conf *c = conf_of("opus_stereo\tno\nopus_inbandfec\tyes\nopus_packet_loss\t10\n");
		ASSERT_EQ(0, opus_module_init(&list, c));
		mem_deref(c);
	}
	void TearDown() override
	{
		(void)opus_module_close();
		(void)g722_module_close();
		(void)g711_module_close();
	}
	struct list list = LIST_INIT;
};

TEST_F(Codecs, SignalsSurviveEachCodec)
{
	struct Case {
		const char *name;
		uint32_t rate;
		size_t frame;
		// Largest delay searched, in samples at the codec's rate: 800 at 48000 Hz is about 16.7
		// ms, while 4 at 8000 Hz is 0.5 ms. Each frame in the table lasts 20 ms, for example 320 /
		// 16000.
		size_t maxdelay;
		double floor_sweep;
		double floor_speech;
	};
	const Case cases[] = {
		{"PCMU", 8000, 160, 4, 0.999, 0.999},
		{"PCMA", 8000, 160, 4, 0.999, 0.999},
		{"G722", 16000, 320, 64, 0.95, 0.98},
		{"opus", 48000, 960, 800, 0.90, 0.95},
	};
	for (const auto &c : cases) {
		const struct aucodec *ac = aucodec_find(&list, c.name, c.rate, 0);
		ASSERT_NE(nullptr, ac) << c.name;
		// The frame size covers all channels together, so the per-channel count is multiplied by
		// the codec's channel count.
		const CodecRun r{ac, c.frame * ac->ch};
		for (int sig = 0; sig < 2; ++sig) {
			const auto in = sig ? speechlike(c.rate, 2.0) : sweep(c.rate, 2.0);
			const auto out = through(r, in);
			size_t delay = 0;
			const double corr = aligned_correlation(in, out, c.maxdelay, &delay);
			EXPECT_GT(corr, sig ? c.floor_speech : c.floor_sweep)
				<< c.name << (sig ? " speech" : " sweep") << " delay " << delay;
		}
	}
}

TEST_F(Codecs, HandlerErrors)
{
	const struct aucodec *g722 = aucodec_find(&list, "G722", 0, 0);
	struct auenc_state *enc = nullptr;
	EXPECT_EQ(RV_EINVAL, g722->encupdh(nullptr, g722, nullptr, nullptr, nullptr, nullptr));
	ASSERT_EQ(0, g722->encupdh(&enc, g722, nullptr, nullptr, nullptr, nullptr));
	int16_t s[320] = {};
	float f[320] = {};
	uint8_t buf[160];
	size_t len = sizeof(buf);
	bool m;
	EXPECT_EQ(RV_ENOTSUP, g722->ench(enc, &m, buf, &len, AUFMT_FLOAT, f, 320));
	// G722 packs two samples into a byte, so 320 samples need 160 bytes and a capacity of 100 has
	// to be refused.
	len = 100;
	EXPECT_EQ(RV_EOVERFLOW, g722->ench(enc, &m, buf, &len, AUFMT_S16LE, s, 320));
	mem_deref(enc);

	const struct aucodec *opus = opus_codec();
	struct audec_state *dec = nullptr;
	ASSERT_EQ(0, opus->decupdh(&dec, opus, nullptr));
	int16_t pcm[100];
	size_t n = 100;
	// Starting at -1 shows that the failing call itself writes the 0 checked below.
	int kind = -1;
	EXPECT_EQ(RV_ENOMEM, opus_decode_recovery(dec, AUFMT_S16LE, pcm, &n, nullptr, 0, &kind));
	EXPECT_EQ(0, kind) << "no kind without a concealment";
	n = 100;
	EXPECT_EQ(RV_ENOTSUP, opus->dech(dec, AUFMT_S32LE, pcm, &n, false, buf, 10));
	mem_deref(dec);
}

TEST(OpusModule, SettingsFromTheConfiguration)
{
	struct Case {
		const char *conf;
		int err;
		const char *fmtp;
		uint8_t ch;
		uint32_t complexity;
		uint32_t loss;
	};
	// Out-of-range numbers are clamped, so complexity 15 becomes 10 and loss 250 becomes 100. An
	// unsupported sample rate or an unknown application fails the init instead. Bitrate, cbr and
	// usedtx appear in the fmtp only when their keys are configured.
	const Case cases[] = {
		{"", 0, "stereo=1;sprop-stereo=1", 2, 10, 0},
		{"opus_sprop_stereo\tno\n", 0, "stereo=1;sprop-stereo=0", 1, 10, 0},
		{"opus_bitrate\t32000\nopus_cbr\tyes\nopus_dtx\tno\n", 0,
			"stereo=1;sprop-stereo=1;maxaveragebitrate=32000;cbr=1;usedtx=0", 2, 10, 0},
		{"opus_complexity\t15\nopus_packet_loss\t250\n", 0, "stereo=1;sprop-stereo=1", 2, 10, 100},
		{"opus_samplerate\t44100\n", RV_EINVAL, nullptr, 0, 0, 0},
		{"opus_application\tmusic\n", RV_EINVAL, nullptr, 0, 0, 0},
		{"opus_application\tVOIP\n", 0, "stereo=1;sprop-stereo=1", 2, 10, 0},
	};
	for (const auto &c : cases) {
		struct list l = LIST_INIT;
		struct conf *cf = conf_of(c.conf);
		EXPECT_EQ(c.err, opus_module_init(&l, cf)) << c.conf;
		mem_deref(cf);
		// A failed init must leave no codec registered, so there is nothing to close before the
		// next case.
		if (c.err) {
			EXPECT_EQ(0u, list_count(&l)) << c.conf;
			continue;
		}
		EXPECT_STREQ(c.fmtp, opus_fmtp()) << c.conf;
		EXPECT_EQ(c.ch, opus_codec()->ch) << c.conf;
		EXPECT_EQ(2, opus_codec()->pch) << c.conf;
		EXPECT_EQ(c.complexity, opus_complexity()) << c.conf;
		EXPECT_EQ(c.loss, opus_packet_loss()) << c.conf;
		(void)opus_module_close();
	}
}

TEST(OpusModule, BitrateBandwidthAndPerCallMirror)
{
	struct list l = LIST_INIT;
	struct conf *cf = conf_of("opus_bitrate\t32000\nopus_mirror\tyes\n");
	ASSERT_EQ(0, opus_module_init(&l, cf));
	mem_deref(cf);
	const struct aucodec *ac = opus_codec();
	struct Case {
		const char *remote;
		int32_t bitrate;
		int32_t bandwidth;
		int32_t channels;
	};
	// The lower of the local 32000 and the remote bitrate wins: 24000 stays 24000, 40000 is cut to
	// 32000, and no remote value leaves 32000. A playback rate of 16000 limits the bandwidth to
	// wideband, and stereo=0 forces one channel.
	const Case cases[] = {
		{"maxaveragebitrate=24000", 24000, OPUS_BANDWIDTH_FULLBAND, OPUS_AUTO},
		{"maxaveragebitrate=40000", 32000, OPUS_BANDWIDTH_FULLBAND, OPUS_AUTO},
		{"maxplaybackrate=16000;stereo=0", 32000, OPUS_BANDWIDTH_WIDEBAND, 1},
	};
	// All encoders stay alive until the mirrors are compared, since a mirror shared between calls
	// would then show the last remote text for every one.
	std::vector<struct auenc_state *> calls;
	for (const auto &c : cases) {
		struct auenc_state *enc = nullptr;
		ASSERT_EQ(0, ac->encupdh(&enc, ac, nullptr, c.remote, nullptr, nullptr));
		int32_t br = 0, bw = 0, ch = 0;
		ASSERT_EQ(0, opus_encoder_get(enc, &br, &bw, &ch, nullptr, nullptr));
		EXPECT_EQ(c.bitrate, br) << c.remote;
		EXPECT_EQ(c.bandwidth, bw) << c.remote;
		EXPECT_EQ(c.channels, ch) << c.remote;
		calls.push_back(enc);
	}
	// Each call keeps what its own far end asked for.
	for (size_t i = 0; i < calls.size(); ++i)
		EXPECT_STREQ(cases[i].remote, opus_encoder_mirror(calls[i]));
	for (auto *e : calls)
		mem_deref(e);

	// The mirror writer answers with this call's remote fmtp, offers ours.
	ASSERT_NE(nullptr, ac->fmtp_ench);
	struct sdp_format f = {};
	char id[] = "111", rp[] = "useinbandfec=1;stereo=0";
	f.id = id;
	f.rparams = rp;
	struct mbuf *mb = mbuf_alloc(128);
	ASSERT_EQ(0, ac->fmtp_ench(mb, &f, false, nullptr));
	EXPECT_EQ("a=fmtp:111 useinbandfec=1;stereo=0\r\n", std::string(reinterpret_cast<char *>(mb->buf), mb->end));
	// Both position and end are rewound, otherwise the second line would follow the first in the
	// buffer.
	mb->pos = mb->end = 0;
	ASSERT_EQ(0, ac->fmtp_ench(mb, &f, true, nullptr));
	EXPECT_EQ("a=fmtp:111 stereo=1;sprop-stereo=1;maxaveragebitrate=32000\r\n",
		std::string(reinterpret_cast<char *>(mb->buf), mb->end));
	mem_deref(mb);
	(void)opus_module_close();

	// Neither side giving a bitrate leaves it automatic (the library's own).
	ASSERT_EQ(0, opus_module_init(&l, nullptr));
	struct auenc_state *enc = nullptr;
	ASSERT_EQ(0, opus_codec()->encupdh(&enc, opus_codec(), nullptr, "", nullptr, nullptr));
	int32_t br = 0;
	ASSERT_EQ(0, opus_encoder_get(enc, &br, nullptr, nullptr, nullptr, nullptr));
	// The exact figure is the library's choice, so only a positive value is required.
	EXPECT_GT(br, 0);
	mem_deref(enc);
	(void)opus_module_close();
}

// Feeds the same packets and the same losses to two decoders. One rebuilds a lost frame from the
// packet after it, the other only conceals the gap, so any difference in correlation comes from
// FEC.
TEST_F(Codecs, OpusInBandFecRecoversLostPackets)
{
	const struct aucodec *ac = opus_codec();
	ASSERT_EQ(1, ac->ch);
	struct auenc_state *enc = nullptr;
	struct audec_state *dec = nullptr, *dec_plc = nullptr;
	ASSERT_EQ(0, ac->encupdh(&enc, ac, nullptr, "useinbandfec=1", nullptr, nullptr));
	ASSERT_EQ(0, ac->decupdh(&dec, ac, nullptr));
	ASSERT_EQ(0, ac->decupdh(&dec_plc, ac, nullptr));
	int32_t fec = 0, loss = 0;
	ASSERT_EQ(0, opus_encoder_get(enc, nullptr, nullptr, nullptr, &fec, &loss));
	EXPECT_EQ(1, fec);
	// The encoder adds FEC data only when it expects some loss, so a 0 here would leave nothing to
	// recover from.
	EXPECT_EQ(10, loss);

	const auto in = speechlike(48000, 4.0);
	std::vector<std::vector<uint8_t>> pkts;
	for (size_t pos = 0; pos + 960 <= in.size(); pos += 960) {
		std::vector<uint8_t> p(1500);
		size_t len = p.size();
		bool m;
		ASSERT_EQ(0, ac->ench(enc, &m, p.data(), &len, AUFMT_S16LE, &in[pos], 960));
		p.resize(len);
		pkts.push_back(p);
	}
	// The fixed seed repeats the same loss pattern on every run.
	std::mt19937 rng(7);
	std::vector<bool> lost(pkts.size());
	// Stopping before the last packet keeps the pkts[i + 1] lookup below in range, and never
	// losing two in a row means that next packet did arrive.
	for (size_t i = 5; i + 1 < pkts.size(); ++i)
		lost[i] = !lost[i - 1] && rng() % 10 == 0; // about 10 %, never two in a row

	std::vector<int16_t> with_fec, plain;
	int restored = 0, concealed = 0;
	std::vector<int16_t> pcm(960 * 2);
	for (size_t i = 0; i < pkts.size(); ++i) {
		size_t n = pcm.size();
		if (lost[i]) {
			int kind = 0;
			// The following packet is only borrowed here for its FEC data; the next iteration
			// still decodes it normally for its own frame.
			ASSERT_EQ(0, opus_decode_recovery(dec, AUFMT_S16LE, pcm.data(), &n, pkts[i + 1].data(),
					     pkts[i + 1].size(), &kind));
			(kind == 2 ? restored : concealed)++;
			with_fec.insert(with_fec.end(), pcm.begin(), pcm.begin() + (long)n);
			// The first decoder overwrote the count, so the full capacity is restored before the
			// second one uses it.
			n = pcm.size();
			ASSERT_EQ(0, opus_decode_pkloss(dec_plc, AUFMT_S16LE, pcm.data(), &n, nullptr, 0));
			plain.insert(plain.end(), pcm.begin(), pcm.begin() + (long)n);
			continue;
		}
		ASSERT_EQ(0, ac->dech(dec, AUFMT_S16LE, pcm.data(), &n, false, pkts[i].data(), pkts[i].size()));
		with_fec.insert(with_fec.end(), pcm.begin(), pcm.begin() + (long)n);
		n = pcm.size();
		ASSERT_EQ(0, ac->dech(dec_plc, AUFMT_S16LE, pcm.data(), &n, false, pkts[i].data(), pkts[i].size()));
		plain.insert(plain.end(), pcm.begin(), pcm.begin() + (long)n);
	}
	EXPECT_GT(restored, 0);
	EXPECT_GT(restored, concealed) << "the next packet carries FEC for most losses";
	// Lost frames were appended in place, keeping both outputs in step with the input so that one
	// delay fits the whole signal.
	const double c_fec = aligned_correlation(in, with_fec, 800);
	const double c_plain = aligned_correlation(in, plain, 800);
	EXPECT_GT(c_fec, 0.85);
	EXPECT_GT(c_fec, c_plain) << "FEC restores better than concealment";
	mem_deref(enc);
	mem_deref(dec);
	mem_deref(dec_plc);
}

} // namespace
