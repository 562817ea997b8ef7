// Audio filter modules: resampler filter and echo canceller on frames,
// in-band DTMF and the conference mix on streams that carry calls' audio.
#include <uacore/audio.h>
#include <uacore/aufilters.h>
#include <uacore/auutil.h>
#include <uacore/cmd.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <spandsp.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

// Walks the global filter list, which a module joins when it is initialised, so each test runs the
// module's init before calling this. The name must match exactly, and a filter that is not
// registered gives nullptr.
const struct aufilt *find_filter(const char *name)
{
	for (struct le *le = list_head(uacore_aufiltl()); le; le = le->next) {
		auto *af = static_cast<const struct aufilt *>(le->data);
		if (!strcmp(af->name, name))
			return af;
	}
	return nullptr;
}

// The phase counts samples, not radians: a caller that cuts one wave into blocks passes the number
// of samples already made, so the next block continues without a jump. The amplitude must stay
// within 16 bits, since the rounded value is simply cast.
std::vector<int16_t> sine(uint32_t rate, double freq, size_t n, double amp = 8000, size_t phase = 0)
{
	std::vector<int16_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = (int16_t)std::lround(amp * std::sin(2 * M_PI * freq * (double)(i + phase) / rate));
	return v;
}

// Runs one Goertzel detector over samples from up to from + n, stopping early at the end of the
// signal. Powers are compared over windows of equal length, since the window affects the result.
double tone_power(const std::vector<int16_t> &s, uint32_t rate, double freq, size_t from, size_t n)
{
	struct goertzel g;
	goertzel_init(&g, rate, freq);
	for (size_t i = from; i < from + n && i < s.size(); ++i)
		goertzel_update(&g, s[i]);
	return goertzel_result(&g);
}

// ---- resampler filter

TEST(AuresampFilter, ConvertsToTheTarget)
{
	ASSERT_EQ(0, auresamp_module_init());
	const struct aufilt *af = find_filter("auresamp");
	ASSERT_NE(nullptr, af);

	struct aufilt_enc_st *st = nullptr;
	void *ctx = nullptr;
	struct aufilt_prm bad = {48000, 0, AUFMT_S16LE};
	EXPECT_EQ(RV_EINVAL, af->encupdh(&st, &ctx, af, &bad, nullptr));
	bad = {0, 1, AUFMT_S16LE};
	EXPECT_EQ(RV_EINVAL, af->encupdh(&st, &ctx, af, &bad, nullptr));

	// The target is what the filter is set up to produce; rate, ch and sampc describe the frame it
	// is given. Sample counts cover all channels: 160 mono samples at 8 kHz are 20 ms, which is
	// 960 per channel at 48 kHz and so 1920 in stereo.
	struct Case {
		const char *name;
		struct aufilt_prm target;
		uint32_t rate;
		uint8_t ch;
		size_t sampc;
		int err;
		size_t outc;
		enum aufmt outfmt;
		bool same_buffer;
	} cases[] = {
		{"48k mono to 48k mono passes unchanged", {48000, 1, AUFMT_S16LE}, 48000, 1, 960, 0, 960, AUFMT_S16LE,
			true},
		{"48k mono to 8k", {8000, 1, AUFMT_S16LE}, 48000, 1, 960, 0, 160, AUFMT_S16LE, false},
		{"8k to 48k stereo", {48000, 2, AUFMT_S16LE}, 8000, 1, 160, 0, 1920, AUFMT_S16LE, false},
		{"16k to 48k float", {48000, 1, AUFMT_FLOAT}, 16000, 1, 320, 0, 960, AUFMT_FLOAT, false},
		{"44.1k cannot go to 48k", {48000, 1, AUFMT_S16LE}, 44100, 1, 882, RV_ENOTSUP, 0, AUFMT_S16LE, false},
		{"frame without channels", {48000, 1, AUFMT_S16LE}, 8000, 0, 160, RV_EINVAL, 0, AUFMT_S16LE, false},
		{"frame without rate", {48000, 1, AUFMT_S16LE}, 0, 1, 160, RV_EINVAL, 0, AUFMT_S16LE, false},
	};
	for (const Case &c : cases) {
		struct aufilt_enc_st *s = nullptr;
		struct aufilt_prm t = c.target;
		// Setup must succeed even in the cases that fail later: the filter learns the source rate
		// and channels from the frame, so an impossible conversion shows up only in ench.
		ASSERT_EQ(0, af->encupdh(&s, &ctx, af, &t, nullptr)) << c.name;
		// A rate of 0 would divide by zero in sine, so the samples are made at 8 kHz while the
		// frame below still carries the 0.
		std::vector<int16_t> in = sine(c.rate ? c.rate : 8000, 440, c.sampc);
		struct auframe f;
		auframe_init(&f, AUFMT_S16LE, in.data(), in.size(), c.rate, c.ch);
		EXPECT_EQ(c.err, af->ench(s, &f)) << c.name;
		if (!c.err) {
			EXPECT_EQ(c.outc, f.sampc) << c.name;
			EXPECT_EQ(c.target.srate, f.srate) << c.name;
			EXPECT_EQ(c.target.ch, f.ch) << c.name;
			EXPECT_EQ(c.outfmt, f.fmt) << c.name;
			// Compares pointers, not samples: a frame already in the target format keeps the
			// caller's buffer, while a converted one points elsewhere. The state is released only
			// after these checks.
			EXPECT_EQ(c.same_buffer, f.sampv == in.data()) << c.name;
		}
		mem_deref(s);
	}
	(void)auresamp_module_close();
}

// ---- echo canceller

struct AecConf {
	// Ties the module's lifetime to a scope: the settings text is parsed first, then the module
	// starts from it. The checks are EXPECT because gtest's ASSERT macros return from the function
	// and cannot be used in a constructor.
	explicit AecConf(const std::string &text)
	{
		EXPECT_EQ(0, conf_alloc_buf(&conf, (const uint8_t *)text.data(), text.size()));
		EXPECT_EQ(0, webrtc_aec_module_init(conf));
	}
	// The reverse of the constructor: the module closes before the configuration it was started
	// with is released.
	~AecConf()
	{
		(void)webrtc_aec_module_close();
		mem_deref(conf);
	}
	struct conf *conf = nullptr;
};

TEST(WebrtcAec, Settings)
{
	// Missing settings give the defaults of 20 ms and 1000 ms. Others are clamped: a delay of 5
	// becomes 10 and 700 becomes 500, an interval of 100 becomes 250 and 70000 becomes 60000. A
	// delay of 0 is kept as 0 and not raised to 10.
	struct Case {
		const char *text;
		uint32_t delay;
		uint32_t interval;
		bool agnostic;
	} cases[] = {
		{"x 1\n", 20, 1000, true},
		{"webrtc_aec_delay_ms 5\nwebrtc_aec_log_interval_ms 100\n", 10, 250, true},
		{"webrtc_aec_delay_ms 700\nwebrtc_aec_log_interval_ms 70000\n", 500, 60000, true},
		{"webrtc_aec_delay_ms 0\nwebrtc_aec_delay_agnostic no\n", 0, 1000, false},
	};
	for (const Case &c : cases) {
		// Destroyed at the end of each round, so the module is closed before the next text starts
		// it again and no setting carries over.
		AecConf ac(c.text);
		EXPECT_EQ(c.delay, webrtc_aec_get_delay_ms()) << c.text;
		EXPECT_EQ(c.interval, webrtc_aec_log_interval_ms()) << c.text;
		EXPECT_EQ(c.agnostic, webrtc_aec_is_delay_agnostic()) << c.text;
	}
	// Names are matched without regard to case, and numbers count from 1, so "1" is level 0 and
	// "4" is level 3. Empty, unknown and out-of-range texts all give level 1.
	struct Level {
		const char *text;
		int level;
	} levels[] = {
		{"", 1},
		{"low", 0},
		{"1", 0},
		{"LOW", 0},
		{"moderate", 1},
		{"Medium", 1},
		{"2", 1},
		{"high", 2},
		{"3", 2},
		{"veryhigh", 3},
		{"very_high", 3},
		{"Very-High", 3},
		{"4", 3},
		{"loud", 1},
		{"5", 1},
	};
	for (const Level &l : levels)
		EXPECT_EQ(l.level, webrtc_aec_parse_ns_level(l.text)) << "'" << l.text << "'";
	AecConf ac("webrtc_aec_noise_suppression_level veryhigh\n");
	EXPECT_EQ(3, webrtc_aec_ns_level());
}

TEST(WebrtcAec, FormatsRatesAndBlocks)
{
	AecConf ac("webrtc_aec_echo yes\n");
	const struct aufilt *af = find_filter("webrtc_aec");
	ASSERT_NE(nullptr, af);
	// One case each for a sample format, a channel count and a rate that the filter does not take.
	// At 50 Hz a 10 ms block would be half a sample.
	struct Refused {
		struct aufilt_prm prm;
		int err;
	} refused[] = {
		{{8000, 1, AUFMT_PCMA}, RV_ENOTSUP},
		{{16000, 2, AUFMT_S16LE}, RV_ENOTSUP},
		{{50, 1, AUFMT_S16LE}, RV_ENOTSUP},
	};
	for (const Refused &r : refused) {
		struct aufilt_enc_st *s = nullptr;
		void *ctx = nullptr;
		struct aufilt_prm p = r.prm;
		EXPECT_EQ(r.err, af->encupdh(&s, &ctx, af, &p, nullptr)) << p.srate << "/" << (int)p.ch;
		// A refused setup must leave the state pointer null, so there is nothing for the caller to
		// release.
		EXPECT_EQ(nullptr, s);
	}

	// Encoder and decoder of a 44.1 kHz stream share one state; blocks of
	// 441 samples.
	void *ctx = nullptr;
	struct aufilt_prm p = {44100, 1, AUFMT_S16LE};
	struct aufilt_enc_st *enc = nullptr;
	struct aufilt_dec_st *dec = nullptr;
	// The first setup creates the shared state and stores it in ctx; the decoder setup below finds
	// it there, so both must be given the same ctx.
	ASSERT_EQ(0, af->encupdh(&enc, &ctx, af, &p, nullptr));
	ASSERT_NE(nullptr, ctx);
	struct aufilt_prm p0 = {44100, 0, AUFMT_FLOAT}; // 0 channels: mono
	// Succeeds although the encoder was set up with 16-bit samples: the sample format does not
	// have to agree between the two directions, whereas the rate does, as the next setup shows.
	ASSERT_EQ(0, af->decupdh(&dec, &ctx, af, &p0, nullptr));
	struct aufilt_prm other = {48000, 1, AUFMT_S16LE};
	struct aufilt_dec_st *dec2 = nullptr;
	EXPECT_EQ(RV_ENOTSUP, af->decupdh(&dec2, &ctx, af, &other, nullptr)) << "stream config mismatch";

	std::vector<int16_t> s = sine(44100, 500, 1000);
	struct auframe f;
	auframe_init(&f, AUFMT_S16LE, s.data(), 882, 44100, 1);
	EXPECT_EQ(0, af->dech(dec, &f)) << "20 ms: two blocks";
	EXPECT_EQ(0, af->ench(enc, &f));
	// 1000 samples are two blocks of 441 with 118 left over. A frame that is not a whole number of
	// blocks is refused in both directions.
	auframe_init(&f, AUFMT_S16LE, s.data(), 1000, 44100, 1);
	EXPECT_EQ(RV_EINVAL, af->ench(enc, &f));
	EXPECT_EQ(RV_EINVAL, af->dech(dec, &f));
	std::vector<float> fl(441, 0.1f);
	// The encoder was set up for 16-bit samples yet takes a float frame, so the format is judged
	// frame by frame.
	auframe_init(&f, AUFMT_FLOAT, fl.data(), fl.size(), 44100, 1);
	EXPECT_EQ(0, af->ench(enc, &f));
	// The length is one valid block, so only the format can be the cause of the refusal.
	auframe_init(&f, AUFMT_PCMU, s.data(), 441, 44100, 1);
	EXPECT_EQ(RV_ENOTSUP, af->ench(enc, &f));
	mem_deref(enc);
	mem_deref(dec);
}

TEST(WebrtcAec, CancelsAnEcho)
{
	// With delay estimation off, the canceller relies on the configured 10 ms, which equals the
	// echo's lag of 160 samples at 16 kHz made below.
	AecConf ac("webrtc_aec_echo yes\nwebrtc_aec_delay_agnostic no\nwebrtc_aec_delay_ms 10\n");
	const struct aufilt *af = find_filter("webrtc_aec");
	ASSERT_NE(nullptr, af);
	void *ctx = nullptr;
	struct aufilt_prm p = {16000, 1, AUFMT_S16LE};
	struct aufilt_enc_st *enc = nullptr;
	struct aufilt_dec_st *dec = nullptr;
	ASSERT_EQ(0, af->encupdh(&enc, &ctx, af, &p, nullptr));
	ASSERT_EQ(0, af->decupdh(&dec, &ctx, af, &p, nullptr));

	// Far end: noise; near end: its echo 10 ms later at half level, nothing
	// else. The canceller takes some seconds to converge on noise; the
	// last two of ten are measured.
	const size_t n = 16000 * 10;
	std::vector<int16_t> far(n), near(n, 0);
	// A fixed seed makes the noise the same in every run. The multiplication wraps, which is well
	// defined for unsigned values; the top 12 bits give 0 to 4095, so the samples run from -6144
	// to 6141 and fit 16 bits.
	uint32_t x = 7;
	for (auto &v : far) {
		x = x * 1664525 + 1013904223;
		v = (int16_t)((int)(x >> 20) - 2048) * 3;
	}
	for (size_t i = 160; i < n; ++i)
		near[i] = (int16_t)(far[i - 160] / 2);
	double in_e = 0, out_e = 0;
	for (size_t off = 0; off + 160 <= n; off += 160) {
		struct auframe f;
		// Each block is copied because the filter works in place: near must keep the unfiltered
		// echo, which is compared with the filtered nb below.
		std::vector<int16_t> fb(far.begin() + off, far.begin() + off + 160);
		auframe_init(&f, AUFMT_S16LE, fb.data(), 160, 16000, 1);
		// The far-end block goes in before the near-end block of the same time, so the canceller
		// knows the reference before it meets the echo.
		ASSERT_EQ(0, af->dech(dec, &f));
		std::vector<int16_t> nb(near.begin() + off, near.begin() + off + 160);
		auframe_init(&f, AUFMT_S16LE, nb.data(), 160, 16000, 1);
		ASSERT_EQ(0, af->ench(enc, &f));
		// Counts only blocks from sample 128000 on, which are the last 200 of 1000.
		if (off >= n - 16000 * 2) {
			for (size_t i = 0; i < 160; ++i) {
				in_e += (double)near[off + i] * near[off + i];
				out_e += (double)nb[i] * nb[i];
			}
		}
	}
	// -10 dB is a tenth of the energy. A completely silent output gives minus infinity and passes
	// too.
	EXPECT_LT(10 * std::log10(out_e / in_e), -10) << "echo reduced by more than 10 dB";
	// Both directions are released here, while ac still keeps the module open; its destructor
	// closes the module at the end of the test.
	mem_deref(enc);
	mem_deref(dec);
}

// ---- streams with the filters

class Filters : public AudioLoop {
protected:
	// Fills codecs_ with the G.711 codecs after the base fixture is up; TearDown undoes the two in
	// reverse order.
	void SetUp() override
	{
		AudioLoop::SetUp();
		ASSERT_EQ(0, g711_module_init(&codecs_));
	}
	void TearDown() override
	{
		(void)g711_module_close();
		AudioLoop::TearDown();
	}
	// Returns a copy made under the side's lock, so a test can examine the events while more may
	// still be added.
	static std::vector<std::pair<int, bool>> events(Side &s)
	{
		std::lock_guard g(s.ev_lock);
		return s.events;
	}
	// The flag of an event is true for a release. Only presses are collected, so a digit held and
	// released appears once.
	static std::string pressed(Side &s)
	{
		std::string out;
		for (auto [k, end] : events(s))
			if (!end)
				out.push_back((char)k);
		return out;
	}
	// The codec list given to each side when it is opened.
	struct list codecs_ = LIST_INIT;
};

TEST_F(Filters, InBandDigitsReachTheNamedCallOnly)
{
	ASSERT_EQ(0, in_band_dtmf_module_init());
	Side a1, b1, a2, b2;
	// The receivers play every packet as it comes: a jitter buffer that a
	// late playout finds several packets due in decodes all but the last
	// without filtering them, and a loaded machine then loses digits.
	const std::string no_jbuf = "audio_jitter_buffer_type off\n";
	ASSERT_EQ(0, a1.open(true, &codecs_));
	ASSERT_EQ(0, b1.open(false, &codecs_, 20, no_jbuf));
	ASSERT_EQ(0, a2.open(true, &codecs_));
	ASSERT_EQ(0, b2.open(false, &codecs_, 20, no_jbuf));
	negotiate(a1, b1);
	negotiate(a2, b2);

	// "x" is skipped; digits go to the second call although the first one is
	// older.
	ASSERT_EQ(0, in_band_dtmf_send(a2.au, "1x5*d"));
	// 100 ms tone + 100 ms silence per digit, "x" adding nothing; the call
	// may have sent a frame of them already.
	const size_t pending = in_band_dtmf_pending(a2.au);
	// At 8 kHz a digit takes 200 ms, or 1600 samples, so four digits make 6400. One 20 ms frame
	// already sent would leave 6240, still above the 4800 of three digits.
	EXPECT_LE(pending, 4u * 1600);
	EXPECT_GT(pending, 3u * 1600);
	EXPECT_EQ(0u, in_band_dtmf_pending(a1.au));
	// Generous limit: a loaded machine delays the sources, and digits wait
	// for captured frames to be sent in.
	ASSERT_TRUE(run_until([&] { return pressed(b2).size() >= 4 && in_band_dtmf_pending(a2.au) == 0; }, 20000))
		<< pressed(b2) << ", pending " << in_band_dtmf_pending(a2.au);
	// The last tone plays on, and its release follows 50 ms after it.
	EXPECT_TRUE(run_until([&] { return events(b2).size() >= 8; }, 20000)) << events(b2).size() << " events";
	// Leaves time for surplus events to arrive, so that the exact counts below would catch them.
	settle(200);
	EXPECT_EQ("15*D", pressed(b2));
	EXPECT_EQ("", pressed(b1)) << "the other call hears nothing";
	// Each press is released 50 ms later.
	const auto ev = events(b2);
	// Must stop the test on a mismatch, because the loop below reads the events in pairs and would
	// run past the end of an odd count.
	ASSERT_EQ(8u, ev.size());
	for (size_t i = 0; i < ev.size(); i += 2) {
		EXPECT_FALSE(ev[i].second);
		EXPECT_TRUE(ev[i + 1].second);
		EXPECT_EQ(ev[i].first, ev[i + 1].first);
	}
	// spandsp hears the same digits in what b2 decoded.
	std::string got;
	// The callback appends to got, which is passed as its argument and so must outlive the
	// receiver. dtmf_rx calls it with one or more digits and their count.
	dtmf_rx_state_t *rx = dtmf_rx_init(
		nullptr,
		[](void *arg, const char *d, int len) { static_cast<std::string *>(arg)->append(d, (size_t)len); },
		&got);
	const std::vector<int16_t> pcm = b2.captured();
	dtmf_rx(rx, pcm.data(), (int)pcm.size());
	dtmf_rx_free(rx);
	EXPECT_EQ("15*D", got);

	// Both sending streams are stopped before the module whose filter they use is closed.
	audio_stop(a1.au);
	audio_stop(a2.au);
	(void)in_band_dtmf_module_close();
}

TEST_F(Filters, InBandCommandNeverFallsBackToTheOldestCall)
{
	ASSERT_EQ(0, in_band_dtmf_module_init());
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));

	struct cmd_arg carg = {0, const_cast<char *>("9"), true, nullptr};
	EXPECT_EQ(RV_EINVAL, in_band_dtmf_cmd_send(nullptr, &carg)) << "no stream has in-band DTMF yet";
	negotiate(a, b);
	EXPECT_EQ(RV_EINVAL, in_band_dtmf_cmd_send(nullptr, &carg)) << "no active call: refused";
	// The refusal must also leave nothing queued: neither side of the only call may have picked up
	// the 9.
	EXPECT_EQ(0u, in_band_dtmf_pending(a.au));
	EXPECT_EQ(0u, in_band_dtmf_pending(b.au));
	carg.prm = nullptr;
	EXPECT_EQ(RV_EINVAL, in_band_dtmf_cmd_send(nullptr, &carg)) << "missing sequence";
	EXPECT_EQ(RV_EINVAL, in_band_dtmf_send(b.au, nullptr));
	audio_stop(a.au);
	audio_stop(b.au);
	(void)in_band_dtmf_module_close();
}

// The release of a held digit comes from a poll on the SIP thread's loop; a
// tone detected while that poll is late releases the held digit first.
TEST_F(Filters, InBandDigitHeldWhenTheNextToneComesIsReleasedFirst)
{
	ASSERT_EQ(0, in_band_dtmf_module_init());
	const struct aufilt *af = find_filter("in_band_dtmf");
	ASSERT_NE(nullptr, af);
	// This side is never negotiated; the test makes the decoder state itself and ties it to b's
	// stream, so frames go in exactly as play feeds them.
	Side b;
	ASSERT_EQ(0, b.open(false, &codecs_));
	struct aufilt_dec_st *dec = nullptr;
	void *ctx = nullptr;
	struct aufilt_prm p = {8000, 1, AUFMT_S16LE};
	ASSERT_EQ(0, af->decupdh(&dec, &ctx, af, &p, b.au));

	// 100 ms of a digit's tone, then 40 ms of silence, in 20 ms frames; the
	// loop does not run meanwhile.
	auto play = [&](int digit) {
		struct mbuf *mb = mbuf_alloc(16000);
		ASSERT_EQ(0, autone_dtmf(mb, 8000, digit));
		std::vector<int16_t> pcm(
			reinterpret_cast<const int16_t *>(mb->buf), reinterpret_cast<const int16_t *>(mb->buf) + 800);
		mem_deref(mb);
		pcm.resize(1120, 0);
		for (size_t off = 0; off < pcm.size(); off += 160) {
			struct auframe f;
			auframe_init(&f, AUFMT_S16LE, pcm.data() + off, 160, 8000, 1);
			ASSERT_EQ(0, af->dech(dec, &f));
		}
	};
	play('1');
	play('5');
	play('5');
	using Ev = std::vector<std::pair<int, bool>>;
	// The 1 is released when the first 5 is detected, and that 5 when the second one is. The
	// silence between them makes the equal digits two presses, and the last stays held because no
	// poll has run.
	EXPECT_EQ((Ev{{'1', false}, {'1', true}, {'5', false}, {'5', true}, {'5', false}}), events(b));
	// The poll releases the last one.
	EXPECT_TRUE(run_until([&] { return events(b).size() == 6; }, 5000));
	EXPECT_EQ((std::pair<int, bool>{'5', true}), events(b).back());
	mem_deref(dec);
	(void)in_band_dtmf_module_close();
}

TEST(InBandDtmf, PendingSamplesReplaceTheFrameStart)
{
	ASSERT_EQ(0, in_band_dtmf_module_init());
	const struct aufilt *af = find_filter("in_band_dtmf");
	ASSERT_NE(nullptr, af);
	// The address of an int serves as the stream: the filter needs it here only to tell which
	// encoder state the digits belong to.
	int fake_audio = 0;
	const auto *au = reinterpret_cast<const struct audio *>(&fake_audio);
	struct aufilt_enc_st *enc = nullptr;
	void *ctx = nullptr;
	struct aufilt_prm p = {8000, 1, AUFMT_S16LE};
	ASSERT_EQ(0, af->encupdh(&enc, &ctx, af, &p, const_cast<struct audio *>(au)));

	ASSERT_EQ(0, in_band_dtmf_send(au, "1"));
	ASSERT_EQ(0, in_band_dtmf_send(au, "#"));
	ASSERT_EQ(2u * 1600, in_band_dtmf_pending(au)) << "later digits queue behind";

	struct mbuf *mb = mbuf_alloc(16000);
	ASSERT_EQ(0, autone_dtmf(mb, 8000, '1'));
	// Points into mb, which therefore has to live until the comparison below is done.
	const auto *one = reinterpret_cast<const int16_t *>(mb->buf);

	std::vector<int16_t> frame(160, 77);
	struct auframe f;
	auframe_init(&f, AUFMT_FLOAT, frame.data(), 160, 8000, 1);
	// The refused frame must not use up any of the queue: the next one still gets the very start
	// of the tone.
	EXPECT_EQ(RV_EINVAL, af->ench(enc, &f)) << "only 16-bit while digits are pending";
	auframe_init(&f, AUFMT_S16LE, frame.data(), 160, 8000, 1);
	ASSERT_EQ(0, af->ench(enc, &f));
	EXPECT_EQ(std::vector<int16_t>(one, one + 160), frame) << "the first 20 ms of the tone of 1";
	// Frames of 150 until 40 samples (the end of the last silence) remain;
	// the next frame gets those and keeps its captured audio after them.
	while (in_band_dtmf_pending(au) >= 150) {
		auframe_init(&f, AUFMT_S16LE, frame.data(), 150, 8000, 1);
		ASSERT_EQ(0, af->ench(enc, &f));
	}
	ASSERT_EQ(40u, in_band_dtmf_pending(au));
	// The buffer still holds samples of the digits, so it is refilled to make captured audio
	// recognisable after the 40 zeros.
	std::fill(frame.begin(), frame.end(), (int16_t)77);
	auframe_init(&f, AUFMT_S16LE, frame.data(), 150, 8000, 1);
	ASSERT_EQ(0, af->ench(enc, &f));
	EXPECT_EQ(0u, in_band_dtmf_pending(au));
	EXPECT_EQ(std::vector<int16_t>(40, 0), std::vector<int16_t>(frame.begin(), frame.begin() + 40));
	EXPECT_EQ(std::vector<int16_t>(110, 77), std::vector<int16_t>(frame.begin() + 40, frame.begin() + 150));
	auframe_init(&f, AUFMT_FLOAT, frame.data(), 160, 8000, 1);
	EXPECT_EQ(0, af->ench(enc, &f)) << "nothing pending: any format passes";

	mem_deref(mb);
	mem_deref(enc);
	// Releasing the encoder state ends the stream's registration, so digits for the same address
	// are refused.
	EXPECT_EQ(RV_EINVAL, in_band_dtmf_send(au, "1")) << "the stream's state is gone";
	(void)in_band_dtmf_module_close();
}

// ---- conference mix

std::vector<int16_t> level(size_t n, int16_t v)
{
	return std::vector<int16_t>(n, v);
}

TEST_F(Filters, MixAddsTheOtherLegsSaturatingAndOnlyInConference)
{
	ASSERT_EQ(0, mixminus_module_init());
	const struct aufilt *af = find_filter("mixminus");
	ASSERT_NE(nullptr, af);
	Side x, y, z, w;
	ASSERT_EQ(0, x.open(true, &codecs_));
	ASSERT_EQ(0, y.open(true, &codecs_));
	ASSERT_EQ(0, z.open(true, &codecs_));
	ASSERT_EQ(0, w.open(true, &codecs_));
	// Every leg but w runs at 8 kHz; w's 16 kHz forces the mix to resample.
	struct aufilt_prm p8 = {8000, 1, AUFMT_S16LE}, p16 = {16000, 1, AUFMT_S16LE};
	struct aufilt_enc_st *ex = nullptr, *ey = nullptr, *ez = nullptr, *ew = nullptr;
	struct aufilt_dec_st *dy = nullptr, *dz = nullptr, *dw = nullptr;
	void *ctx = nullptr;
	ASSERT_EQ(0, af->encupdh(&ex, &ctx, af, &p8, x.au));
	ASSERT_EQ(0, af->encupdh(&ey, &ctx, af, &p8, y.au));
	ASSERT_EQ(0, af->encupdh(&ez, &ctx, af, &p8, z.au));
	ASSERT_EQ(0, af->encupdh(&ew, &ctx, af, &p16, w.au));
	ASSERT_EQ(0, af->decupdh(&dy, &ctx, af, &p8, y.au));
	ASSERT_EQ(0, af->decupdh(&dz, &ctx, af, &p8, z.au));
	ASSERT_EQ(0, af->decupdh(&dw, &ctx, af, &p16, w.au));
	ASSERT_EQ(0, audio_set_conference(x.au, true));
	ASSERT_EQ(0, audio_set_conference(y.au, true));

	// x sends its frame with what y (and only y) received since.
	auto send_x = [&](int16_t own) {
		std::vector<int16_t> v = level(160, own);
		struct auframe f;
		auframe_init(&f, AUFMT_S16LE, v.data(), v.size(), 8000, 1);
		EXPECT_EQ(0, af->ench(ex, &f));
		return v;
	};
	// Takes the samples by value, so the filter works on a copy of its own.
	auto receive = [&](struct aufilt_dec_st *d, std::vector<int16_t> v, uint32_t rate) {
		struct auframe f;
		auframe_init(&f, AUFMT_S16LE, v.data(), v.size(), rate, 1);
		EXPECT_EQ(0, af->dech(d, &f));
	};

	// Each leg's mix collects 10 ms before it plays: frames reach the mix
	// one frame late, so each check runs until the output is steady.
	auto steady = [&](int16_t own, int16_t from_y) {
		std::vector<int16_t> v;
		for (int i = 0; i < 3; ++i) {
			receive(dy, level(160, from_y), 8000);
			receive(dz, level(160, 3000), 8000); // z is not in conference
			v = send_x(own);
		}
		return v;
	};
	// A change of conference state takes effect when x sends its next frame, hence a frame after
	// each switch. Afterwards x is in conference again with nothing left over from earlier checks.
	auto rejoin = [&] {
		ASSERT_EQ(0, audio_set_conference(x.au, false));
		(void)send_x(0); // flushes the mixes
		ASSERT_EQ(0, audio_set_conference(x.au, true));
		(void)send_x(0); // readies them, empty
	};

	EXPECT_EQ(level(160, 500), send_x(500)) << "the first frame in conference readies the mixes";
	EXPECT_EQ(level(160, 1500), steady(500, 1000)) << "own audio plus y's, not z's";
	// The sum of 65534 is held at 32767.
	EXPECT_EQ(level(160, 32767), steady(32767, 32767)) << "saturates, never wraps";
	// The negative limit is -32767, not -32768, so the range is symmetric.
	EXPECT_EQ(level(160, -32767), steady(-32768, -32768));

	rejoin();
	// 40 samples are 5 ms, less than the frame of 160 that x wants and less than the 10 ms a mix
	// collects first.
	receive(dy, level(40, 1000), 8000);
	EXPECT_EQ(level(160, 500), send_x(500)) << "less than a frame buffered: silence from y";

	// Out of conference: x sends its own audio only.
	ASSERT_EQ(0, audio_set_conference(x.au, false));
	EXPECT_EQ(level(160, 500), steady(500, 1000));
	rejoin();

	// A 16 kHz leg joins: resampled to x's rate.
	ASSERT_EQ(0, audio_set_conference(w.au, true));
	(void)send_x(0); // readies w's mix
	std::vector<int16_t> mixed;
	for (int i = 0; i < 6; ++i) {
		// 320 samples at 16 kHz are 20 ms, matching one frame of x, and the phase keeps the tone
		// continuous across blocks. The first two rounds are dropped while the mix fills, which
		// leaves 4 x 160 = 640 samples to measure.
		receive(dw, sine(16000, 1000, 320, 8000, (size_t)i * 320), 16000);
		const std::vector<int16_t> v = send_x(0);
		if (i >= 2)
			mixed.insert(mixed.end(), v.begin(), v.end());
	}
	EXPECT_GT(tone_power(mixed, 8000, 1000, 0, 640), 1e9);
	EXPECT_GT(tone_power(mixed, 8000, 1000, 0, 640), 100 * tone_power(mixed, 8000, 2000, 0, 640));
	// Takes w out again so that the last check hears y alone.
	ASSERT_EQ(0, audio_set_conference(w.au, false));

	// A released leg leaves no mix behind.
	ey = static_cast<struct aufilt_enc_st *>(mem_deref(ey));
	EXPECT_EQ(level(160, 500), steady(500, 1000));
	dy = static_cast<struct aufilt_dec_st *>(mem_deref(dy));

	// ey and dy have been released already and must not be listed. Every state goes before the
	// module closes.
	for (void *p : {(void *)ex, (void *)ez, (void *)ew, (void *)dz, (void *)dw})
		mem_deref(p);
	(void)mixminus_module_close();
}

TEST_F(Filters, ConferenceOfTwoCallsEachHearsTheOtherNotItself)
{
	ASSERT_EQ(0, mixminus_module_init());
	// Our legs a1, a2 (in conference) and a3 (not); far ends p1..p3.
	Side a1, p1, a2, p2, a3, p3;
	// Each side plays a frequency of its own, so the power at one frequency tells whose audio
	// arrived. With an amplitude of 6000, two tones together reach 12000 at most and do not clip.
	struct Tone {
		Side *s;
		double hz;
	} tones[] = {{&a1, 400}, {&p1, 600}, {&a2, 1400}, {&p2, 1000}, {&a3, 1800}, {&p3, 2200}};
	for (Tone &t : tones)
		t.s->feed.signal = sine(8000, t.hz, 8000 * 4, 6000);
	for (Side *s : {&a1, &a2, &a3})
		ASSERT_EQ(0, s->open(true, &codecs_));
	for (Side *s : {&p1, &p2, &p3})
		ASSERT_EQ(0, s->open(false, &codecs_));
	negotiate(a1, p1);
	negotiate(a2, p2);
	negotiate(a3, p3);
	ASSERT_EQ(0, audio_set_conference(a1.au, true));
	ASSERT_EQ(0, audio_set_conference(a2.au, true));
	// The sources start only after both legs are in conference, so the mix applies to the signals
	// from the beginning.
	for (Tone &t : tones)
		t.s->feed.go = true;
	ASSERT_TRUE(run_until(
		[&] {
			return p1.captured().size() >= 8000 * 2 && p2.captured().size() >= 8000 * 2 &&
			       p3.captured().size() >= 8000 * 2;
		},
		8000));
	for (Side *s : {&a1, &a2, &a3, &p1, &p2, &p3})
		audio_stop(s->au);

	// A far end hears its own leg's microphone and what the other conference leg receives: p1 gets
	// 400 from a1 and 1000 from p2. Its own tone must not come back, and the call outside the
	// conference must neither hear nor be heard.
	struct Check {
		const char *name;
		Side *s;
		std::vector<double> hears;
		std::vector<double> not_hears;
	} checks[] = {
		{"p1", &p1, {400, 1000}, {600, 2200, 1800}},
		{"p2", &p2, {1400, 600}, {1000, 2200, 1800}},
		{"p3", &p3, {1800}, {600, 1000, 400, 1400}},
	};
	for (const Check &c : checks) {
		const std::vector<int16_t> got = c.s->captured();
		// Measures the last half second, past the start of the streams. The wait above guarantees
		// at least 16000 samples, so the subtraction cannot wrap.
		const size_t from = got.size() - 4000;
		// Becomes the power of the weakest tone that should be heard. Every unwanted tone has to
		// be at least 100 times, or 20 dB, below it.
		double floor = 1e300;
		for (double hz : c.hears)
			floor = std::min(floor, tone_power(got, 8000, hz, from, 4000));
		EXPECT_GT(floor, 1e10) << c.name;
		for (double hz : c.not_hears)
			EXPECT_LT(tone_power(got, 8000, hz, from, 4000) * 100, floor) << c.name << " hears " << hz;
	}
	(void)mixminus_module_close();
}

} // namespace
