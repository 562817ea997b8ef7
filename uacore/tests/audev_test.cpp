// File, sine and level-meter modules: each on its own, then driving two
// audio streams on loopback.
#include <uacore/audev.h>
#include <uacore/audio.h>
#include <uacore/auutil.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

namespace fs = std::filesystem;

// Frames a source delivered.
struct Frames {
	// The read and error handlers append under this lock, since the test body may count or inspect
	// the vectors while the source is still running.
	std::mutex lock;
	// bytes and info grow together, so index k in both describes the same frame.
	std::vector<std::vector<uint8_t>> bytes;
	std::vector<struct auframe> info;
	std::vector<std::pair<int, std::string>> errors;

	// arg is the Frames object given to ausrc_alloc. The samples are copied during the call, so
	// the checks do not depend on the source's buffer afterwards.
	static void read(struct auframe *af, void *arg)
	{
		auto *f = static_cast<Frames *>(arg);
		std::lock_guard g(f->lock);
		const auto *p = static_cast<const uint8_t *>(af->sampv);
		f->bytes.emplace_back(p, p + auframe_size(af));
		// Only the header is copied here: its sampv still points at the source's buffer, so later
		// checks must take the samples from bytes and use info for fields such as sampc.
		f->info.push_back(*af);
	}
	static void error(int err, const char *str, void *arg)
	{
		auto *f = static_cast<Frames *>(arg);
		std::lock_guard g(f->lock);
		// A null text is stored as an empty string, because std::string cannot be built from a
		// null pointer.
		f->errors.push_back({err, str ? str : ""});
	}
	// Takes the lock itself, so it must not be called by code that already holds it: std::mutex is
	// not recursive.
	size_t count()
	{
		std::lock_guard g(lock);
		return bytes.size();
	}
	size_t error_count()
	{
		std::lock_guard g(lock);
		return errors.size();
	}
};

// Writes a 16-bit WAV file of the samples.
void write_wav(const std::string &path, uint32_t rate, uint8_t ch, const std::vector<int16_t> &s)
{
	struct aufile_prm prm = {rate, ch, AUFMT_S16LE};
	struct aufile *af = nullptr;
	// A failed ASSERT leaves this helper only; the calling test carries on, though it is marked as
	// failed.
	ASSERT_EQ(0, aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE));
	// The length is in bytes, two for each sample.
	ASSERT_EQ(0, aufile_write(af, (const uint8_t *)s.data(), s.size() * 2));
	mem_deref(af);
}

// Returns the samples as 16-bit values and leaves the file's own parameters in prm. ASSERT needs a
// function returning void, so this one uses EXPECT and tests af for null by hand.
std::vector<int16_t> read_wav(const std::string &path, struct aufile_prm *prm)
{
	struct aufile *af = nullptr;
	std::vector<int16_t> out;
	EXPECT_EQ(0, aufile_open(&af, prm, path.c_str(), AUFILE_READ)) << path;
	if (!af)
		return out;
	const size_t n = aufile_get_size(af);
	out.resize(n / 2);
	// Goes in as the room in the buffer and comes back as the bytes read, to which the vector is
	// then trimmed.
	size_t got = n;
	EXPECT_EQ(0, aufile_read(af, (uint8_t *)out.data(), &got));
	out.resize(got / 2);
	mem_deref(af);
	return out;
}

// Goertzel power at freq over samples from to from + n, cut short at the end of s. Compare only
// results of equal windows; the callers use 800 samples, 100 ms at 8 kHz.
double tone_power(const std::vector<int16_t> &s, uint32_t rate, double freq, size_t from, size_t n)
{
	struct goertzel g;
	goertzel_init(&g, rate, freq);
	for (size_t i = from; i < from + n && i < s.size(); ++i)
		goertzel_update(&g, s[i]);
	return goertzel_result(&g);
}

// Adds to the loopback fixture a configuration folder of its own for each test, plus the file,
// sine and G.711 modules.
class Devices : public AudioLoop {
protected:
	void SetUp() override
	{
		AudioLoop::SetUp();
		// mkdtemp writes the chosen name over the X characters, so this has to be a writable array
		// and not a pointer to a literal.
		char t[] = "/tmp/rovuzo-audev.XXXXXX";
		ASSERT_TRUE(mkdtemp(t));
		root_ = t;
		// Set before the modules are used: the file module finds and creates its files in the
		// diagnostics folder below this path.
		ASSERT_EQ(0, conf_path_set(root_.c_str()));
		ASSERT_EQ(0, aufile_module_init());
		ASSERT_EQ(0, ausine_module_init());
		ASSERT_EQ(0, g711_module_init(&codecs_));
	}
	void TearDown() override
	{
		(void)g711_module_close();
		(void)ausine_module_close();
		(void)aufile_module_close();
		(void)conf_path_set(nullptr);
		// With an error_code, remove_all reports a failure through it and does not throw out of
		// TearDown.
		std::error_code ec;
		fs::remove_all(root_, ec);
		AudioLoop::TearDown();
	}
	// Path of a file in the diagnostics folder, or of the folder itself when the name is empty:
	// "in.wav" gives root_/diagnostics/in.wav.
	std::string diag(const std::string &name = "") const
	{
		return root_ + "/diagnostics" + (name.empty() ? "" : "/" + name);
	}
	// Called by tests that place files there first. The player tests leave it out, so that the
	// player has to create the folder.
	void make_diag() const { fs::create_directories(diag()); }

	std::string root_;
	// The G.711 codecs are registered in this list, which the call tests hand to Side::open.
	struct list codecs_ = LIST_INIT;
};

// ---- level meter

TEST(Vumeter, Bar)
{
	// The expected bars fit one cell for each 6 dB above -96: -48 gives 48 / 6 = 8 cells and -6
	// gives 90 / 6 = 15. A level of 0 would come to 16 but still shows 15, and -200 is held at the
	// empty bar.
	struct Case {
		double level;
		const char *bar;
	} cases[] = {
		{-96, "[                ]"},
		{-200, "[                ]"},
		{-48, "[========        ]"},
		{-6, "[=============== ]"},
		{0, "[=============== ]"},
	};
	for (const Case &c : cases) {
		char buf[32];
		vumeter_bar(buf, sizeof(buf), c.level);
		EXPECT_STREQ(c.bar, buf) << c.level;
	}
}

// ---- sine source

TEST_F(Devices, SineSamplesAndChannelModes)
{
	// An empty device means 440 Hz, and a mono stream carries the tone whatever channel option is
	// given. The last three rows must be refused, for a frequency too low, one too high and a
	// sample format that is not supported; their freq and mode are not used.
	struct Case {
		const char *dev;
		uint8_t ch;
		enum aufmt fmt;
		int err;
		double freq;
		int mode; // 0 both, 1 left, 2 right, 3 mono
	} cases[] = {
		{"1000,stereo_right", 2, AUFMT_S16LE, 0, 1000, 2},
		{"1000,stereo_left", 2, AUFMT_S16LE, 0, 1000, 1},
		{"700", 2, AUFMT_S16LE, 0, 700, 0},
		{"700,stereo_left", 1, AUFMT_S16LE, 0, 700, 3},
		{"", 1, AUFMT_FLOAT, 0, 440, 3},
		{"5", 1, AUFMT_S16LE, RV_ENOTSUP, 0, 0},
		{"20001", 1, AUFMT_S16LE, RV_ENOTSUP, 0, 0},
		{"1000", 1, AUFMT_PCMA, RV_ENOTSUP, 0, 0},
	};
	for (const Case &c : cases) {
		Frames fr;
		struct ausrc_prm prm = {48000, c.ch, 20, c.fmt, 0};
		struct ausrc_st *st = nullptr;
		ASSERT_EQ(c.err, ausrc_alloc(&st, uacore_ausrcl(), "ausine", &prm, c.dev, Frames::read, nullptr, &fr))
			<< c.dev;
		if (c.err) {
			// A refused request must leave the caller's pointer null.
			EXPECT_EQ(nullptr, st);
			continue;
		}
		// Two frames are needed because the checks below read frames 0 and 1.
		ASSERT_TRUE(run_until([&] { return fr.count() >= 2; }, 3000)) << c.dev;
		// The source is released before fr goes out of scope, since its handler was given the
		// address of fr.
		mem_deref(st);
		std::lock_guard g(fr.lock);
		// Samples per channel in one frame: 48000 * 20 / 1000.
		const size_t frames = 960;
		ASSERT_EQ(frames * c.ch, fr.info[0].sampc) << c.dev;
		// Two frames in a row: the phase runs on across frames.
		for (size_t k = 0; k < 2; ++k) {
			// Sample 959 of one frame and sample 0 of the next sit on both sides of the frame
			// boundary.
			for (size_t j : {0u, 1u, 7u, 500u, 959u}) {
				// A frame holds 20 whole periods at 1000 Hz and 14 at 700 Hz, so a phase that
				// restarted with each frame would give the same samples there. At 440 Hz it holds
				// 8.8, so that row is the one that proves the phase runs on.
				const double v = std::sin(2 * M_PI * c.freq * (double)(k * frames + j) / 48000) * 0.25;
				auto sample = [&](size_t i) {
					return c.fmt == AUFMT_FLOAT ? (double)((const float *)fr.bytes[k].data())[i]
								    : (double)((const int16_t *)fr.bytes[k].data())[i];
				};
				// The 16-bit value is cut towards zero: at 1000 Hz, sample 7 is sin(52.5 degrees)
				// * 0.25 = 0.19834, times 32767 is 6498.9, giving 6498. The tolerance of 1 allows
				// for a source that rounds.
				const double want = c.fmt == AUFMT_FLOAT ? v : (double)(int16_t)(v * 32767);
				const double tol = c.fmt == AUFMT_FLOAT ? 1e-4 : 1.0;
				if (c.mode == 3) {
					EXPECT_NEAR(want, sample(j), tol) << c.dev << " frame " << k << " sample " << j;
					continue;
				}
				// Stereo samples are interleaved, left at 2j and right at 2j + 1. The channel that
				// is switched off must hold zeros, not a copy of the tone.
				EXPECT_NEAR(c.mode == 2 ? 0 : want, sample(2 * j), tol) << c.dev << " left " << j;
				EXPECT_NEAR(c.mode == 1 ? 0 : want, sample(2 * j + 1), tol) << c.dev << " right " << j;
			}
		}
	}
	struct ausrc_prm prm = {48000, 1, 20, AUFMT_S16LE, 0};
	struct ausrc_st *st = nullptr;
	Frames fr;
	// A null device is refused, unlike the empty one above. The second call has a valid device, so
	// there the missing read handler is the cause.
	EXPECT_EQ(RV_EINVAL, ausrc_alloc(&st, uacore_ausrcl(), "ausine", &prm, nullptr, Frames::read, nullptr, &fr));
	EXPECT_EQ(RV_EINVAL, ausrc_alloc(&st, uacore_ausrcl(), "ausine", &prm, "440", nullptr, nullptr, &fr));
}

// ---- file source and player

TEST_F(Devices, FileSourcePlaysTheFileThenReportsItsEnd)
{
	make_diag();
	std::vector<int16_t> s(44100 / 10); // 100 ms at 44.1 kHz
	// The ramp ends at 4409 * 3 = 13227, so it fits in 16 bits and no value repeats; a lost,
	// doubled or swapped frame would show in the comparison.
	for (size_t i = 0; i < s.size(); ++i)
		s[i] = (int16_t)(i * 3);
	write_wav(diag("in.wav"), 44100, 1, s);

	// Information without starting anything.
	const struct ausrc *as = ausrc_find(uacore_ausrcl(), "aufile");
	ASSERT_NE(nullptr, as);
	ASSERT_NE(nullptr, as->infoh);
	struct ausrc_prm info = {};
	ASSERT_EQ(0, as->infoh(as, &info, "in.wav"));
	EXPECT_EQ(44100u, info.srate);
	EXPECT_EQ(1, info.ch);
	EXPECT_EQ(AUFMT_S16LE, info.fmt);
	// In milliseconds: 4410 samples at 44100 Hz.
	EXPECT_EQ(100u, info.duration);
	EXPECT_EQ(RV_EINVAL, as->infoh(as, &info, ""));
	EXPECT_EQ(RV_ENOENT, as->infoh(as, &info, "nothing.wav"));

	Frames fr;
	// Rate and channels differ from the file's on purpose: ausrc_alloc must write the file's
	// values back into prm.
	struct ausrc_prm prm = {48000, 2, 20, AUFMT_S16LE, 0};
	struct ausrc_st *st = nullptr;
	ASSERT_EQ(0, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &prm, "in.wav", Frames::read, Frames::error, &fr));
	EXPECT_EQ(44100u, prm.srate) << "the stream takes the file's rate";
	EXPECT_EQ(1, prm.ch);
	ASSERT_TRUE(run_until([&] { return fr.error_count() > 0; }, 3000));
	// Keeps the source alive a little longer, so that a second end report would be caught by the
	// count below.
	settle(100);
	mem_deref(st);

	std::lock_guard g(fr.lock);
	ASSERT_EQ(1u, fr.errors.size()) << "the end is reported once";
	EXPECT_EQ(0, fr.errors[0].first);
	EXPECT_EQ("end of file", fr.errors[0].second);
	// 4410 samples in frames of 882: five frames, the last one the end.
	ASSERT_EQ(5u, fr.bytes.size());
	std::vector<int16_t> got;
	for (const auto &b : fr.bytes) {
		// 44100 * 20 / 1000 = 882 samples of two bytes. The file divides evenly into such frames,
		// so no padding appears in the comparison.
		EXPECT_EQ(882u * 2, b.size());
		got.insert(got.end(), (const int16_t *)b.data(), (const int16_t *)(b.data() + b.size()));
	}
	EXPECT_EQ(s, got);

	// Without a read handler only the parameters are taken.
	struct ausrc_prm p2 = {8000, 1, 20, AUFMT_S16LE, 0};
	ASSERT_EQ(0, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &p2, "in.wav", nullptr, nullptr, nullptr));
	EXPECT_EQ(44100u, p2.srate);
	mem_deref(st);
	// Unlike the rate, the sample format is not adapted to the file: asking for float is an error.
	p2.fmt = AUFMT_FLOAT;
	EXPECT_EQ(RV_ENOTSUP, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &p2, "in.wav", nullptr, nullptr, nullptr));
}

TEST_F(Devices, FileSourceExpandsG711Files)
{
	make_diag();
	// 160 A-law bytes with the codes 0 to 159 are exactly one 20 ms frame at 8 kHz.
	std::vector<uint8_t> a(160);
	for (size_t i = 0; i < a.size(); ++i)
		a[i] = (uint8_t)i;
	struct aufile_prm fp = {8000, 1, AUFMT_PCMA};
	struct aufile *af = nullptr;
	ASSERT_EQ(0, aufile_open(&af, &fp, diag("a.wav").c_str(), AUFILE_WRITE));
	ASSERT_EQ(0, aufile_write(af, a.data(), a.size()));
	mem_deref(af);

	Frames fr;
	// The request is for 16-bit samples although the file holds A-law, so the source has to expand
	// them.
	struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
	struct ausrc_st *st = nullptr;
	ASSERT_EQ(0, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &prm, "a.wav", Frames::read, Frames::error, &fr));
	ASSERT_TRUE(run_until([&] { return fr.error_count() > 0; }, 3000));
	mem_deref(st);
	std::lock_guard g(fr.lock);
	ASSERT_EQ(1u, fr.bytes.size());
	const auto *s = (const int16_t *)fr.bytes[0].data();
	for (size_t i = 0; i < a.size(); ++i)
		EXPECT_EQ(g711_alaw2lin(a[i]), s[i]) << i;
}

// Hands the player a rising counter, so that sample i of the recording must equal i cast to 16
// bits, even after the counter wraps past 32767. The members are atomic because the test reads
// calls while the player is running.
struct PlayFeed {
	std::atomic<int16_t> next{0};
	std::atomic<size_t> calls{0};
	static void write(struct auframe *af, void *arg)
	{
		auto *p = static_cast<PlayFeed *>(arg);
		auto *s = static_cast<int16_t *>(af->sampv);
		for (size_t i = 0; i < af->sampc; ++i)
			s[i] = p->next++;
		++p->calls;
	}
};

TEST_F(Devices, FilePlayerWritesWholeFramesIntoANewPrivateFile)
{
	PlayFeed feed;
	struct auplay_prm prm = {16000, 2, 20, AUFMT_S16LE};
	struct auplay_st *st = nullptr;
	ASSERT_EQ(0, auplay_alloc(&st, uacore_auplayl(), "aufile", &prm, "", PlayFeed::write, &feed));
	ASSERT_TRUE(run_until([&] { return feed.calls >= 5; }, 3000));
	// Releasing the player ends the recording; only after this are the call count final and the
	// file ready to be compared.
	mem_deref(st);

	struct stat sb;
	ASSERT_EQ(0, stat(diag().c_str(), &sb));
	EXPECT_EQ(0700u, sb.st_mode & 0777) << "diagnostics folder";
	ASSERT_EQ(0, stat(diag("speaker.wav").c_str(), &sb)) << "speaker.wav without a name";
	EXPECT_EQ(0600u, sb.st_mode & 0777);

	struct aufile_prm fp = {};
	const std::vector<int16_t> s = read_wav(diag("speaker.wav"), &fp);
	EXPECT_EQ(16000u, fp.srate);
	EXPECT_EQ(2, fp.channels);
	// Samples of both channels in one tick: 640.
	const size_t per_tick = 16000 * 2 * 20 / 1000;
	ASSERT_FALSE(s.empty());
	EXPECT_EQ(0u, s.size() % per_tick) << s.size();
	// Each frame the handler filled must be in the file, including the last one before the
	// release.
	EXPECT_EQ(feed.calls.load() * per_tick, s.size());
	for (size_t i = 0; i < s.size(); ++i)
		ASSERT_EQ((int16_t)i, s[i]) << i;

	// Never over an existing file.
	EXPECT_EQ(
		RV_EEXIST, auplay_alloc(&st, uacore_auplayl(), "aufile", &prm, "speaker.wav", PlayFeed::write, &feed));
	// Two more refusals: a packet time of 0, then good parameters without a write handler.
	struct auplay_prm bad = {16000, 2, 0, AUFMT_S16LE};
	EXPECT_EQ(RV_EINVAL, auplay_alloc(&st, uacore_auplayl(), "aufile", &bad, "x.wav", PlayFeed::write, &feed));
	EXPECT_EQ(RV_EINVAL, auplay_alloc(&st, uacore_auplayl(), "aufile", &prm, "x.wav", nullptr, &feed));
}

TEST_F(Devices, FileNamesStayInsideTheDiagnosticsFolder)
{
	make_diag();
	// A real WAV file, so a refusal below is about the name or the link and not about missing or
	// bad content.
	write_wav(root_ + "/outside.wav", 8000, 1, std::vector<int16_t>(160));
	ASSERT_EQ(0, symlink((root_ + "/outside.wav").c_str(), diag("link.wav").c_str()));
	ASSERT_EQ(0, mkdir(diag("dir.wav").c_str(), 0700));
	// Each name holds a slash, a backslash or two dots in a row. "x..wav" would not leave the
	// folder, but two dots anywhere are enough to be refused.
	const char *names[] = {"../outside.wav", "..", "sub/x.wav", "/tmp/x.wav", "a\\b.wav", "x..wav"};
	for (const char *n : names) {
		struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
		struct ausrc_st *st = nullptr;
		EXPECT_EQ(RV_EINVAL, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &prm, n, nullptr, nullptr, nullptr))
			<< "source " << n;
		PlayFeed feed;
		struct auplay_prm pp = {8000, 1, 20, AUFMT_S16LE};
		struct auplay_st *ps = nullptr;
		EXPECT_EQ(RV_EINVAL, auplay_alloc(&ps, uacore_auplayl(), "aufile", &pp, n, PlayFeed::write, &feed))
			<< "player " << n;
	}
	struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
	struct ausrc_st *st = nullptr;
	EXPECT_EQ(RV_ELOOP, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &prm, "link.wav", nullptr, nullptr, nullptr))
		<< "a link is not followed";
	EXPECT_EQ(RV_EINVAL, ausrc_alloc(&st, uacore_ausrcl(), "aufile", &prm, "dir.wav", nullptr, nullptr, nullptr))
		<< "not a regular file";
	PlayFeed feed;
	struct auplay_prm pp = {8000, 1, 20, AUFMT_S16LE};
	struct auplay_st *ps = nullptr;
	// The player only creates new files, and the link already occupies the name, so the error
	// differs from the source's RV_ELOOP.
	EXPECT_EQ(RV_EEXIST, auplay_alloc(&ps, uacore_auplayl(), "aufile", &pp, "link.wav", PlayFeed::write, &feed))
		<< "a link is never written through";
	// 160 samples of two bytes and a 44-byte header, 364 bytes as first written: the target was
	// neither cut nor added to.
	EXPECT_EQ(160u * 2 + 44, fs::file_size(root_ + "/outside.wav"));
}

// ---- whole calls

TEST_F(Devices, SineThroughACallIntoAFileWithLevelsMetered)
{
	ASSERT_EQ(0, vumeter_module_init(nullptr));
	Side a, b;
	a.source = "ausine,1000";
	ASSERT_EQ(0, a.open(true, &codecs_));
	// The extra line makes b record what it receives through the file player.
	ASSERT_EQ(0, b.open(false, &codecs_, 20, "audio_player aufile,call.wav\n"));
	negotiate(a, b);
	// Copies one direction's levels under the side's lock, because on_level keeps appending while
	// the call runs.
	auto levels = [](Side &s, bool tx) {
		std::lock_guard g(s.ev_lock);
		std::vector<double> v;
		for (auto [t, l] : s.levels)
			if (t == tx)
				v.push_back(l);
		return v;
	};
	const bool done = run_until([&] { return levels(a, true).size() >= 3 && levels(b, false).size() >= 3; }, 5000);
	// Both streams stop and the meter closes before the result is asserted, so a timeout goes
	// through the same shutdown.
	audio_stop(a.au);
	audio_stop(b.au);
	(void)vumeter_module_close();
	ASSERT_TRUE(done);
	// A quarter of full scale is about -15 dBov. A loaded machine may let
	// the receiver play a silent frame now and then, so the loudest report
	// counts.
	auto loudest = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
	// The source's amplitude is 0.25, which is -12.04 dB, and a sine's RMS lies 3.01 dB below its
	// peak: -15.05.
	EXPECT_NEAR(-15.1, loudest(levels(a, true)), 1.0) << "transmitted level";
	EXPECT_NEAR(-15.1, loudest(levels(b, false)), 1.5) << "received level";
	EXPECT_TRUE(levels(a, false).empty() || loudest(levels(a, false)) < -60) << "a hears silence";

	// Releases b's player so that call.wav can be read back. The pointer is cleared because ~Side
	// releases au as well.
	mem_deref(b.au);
	b.au = nullptr;
	struct aufile_prm fp = {};
	const std::vector<int16_t> s = read_wav(diag("call.wav"), &fp);
	EXPECT_EQ(8000u, fp.srate);
	ASSERT_GE(s.size(), 4000u);
	double best = 0, other = 0;
	// A 100 ms window moves on by 20 ms at a time, and the strongest one is kept, so silence at
	// the start or a gap does not matter. The 1500 Hz power comes from that same window, as a
	// measure of what is not the tone.
	for (size_t at = 0; at + 800 <= s.size(); at += 160) {
		const double p = tone_power(s, 8000, 1000, at, 800);
		if (p > best) {
			best = p;
			other = tone_power(s, 8000, 1500, at, 800);
		}
	}
	EXPECT_GT(best, 1e9) << "the recording carries the 1000 Hz tone";
	EXPECT_GT(best, 100 * other);
}

TEST_F(Devices, FileSourceThroughACall)
{
	make_diag();
	// 300 ms of a 600 Hz tone.
	std::vector<int16_t> tone(2400);
	for (size_t i = 0; i < tone.size(); ++i)
		tone[i] = (int16_t)(8000 * std::sin(2 * M_PI * 600 * (double)i / 8000));
	write_wav(diag("prompt.wav"), 8000, 1, tone);
	Side a, b;
	a.source = "aufile,prompt.wav";
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	negotiate(a, b);
	ASSERT_TRUE(run_until(
		[&] {
			std::lock_guard g(a.ev_lock);
			return !a.errors.empty();
		},
		5000));
	// Gives the last packets time to pass b's jitter buffer and decoder, and a second end report
	// time to arrive.
	settle(200);
	{
		// The block gives the lock back before the capture is examined.
		std::lock_guard g(a.ev_lock);
		ASSERT_EQ(1u, a.errors.size());
		EXPECT_EQ(0, a.errors[0].first);
		EXPECT_EQ("end of file", a.errors[0].second);
	}
	const std::vector<int16_t> got = b.captured();
	// Find the tone: the best 100 ms window holds 600 Hz far above 1000 Hz.
	double best = 0, other = 0;
	for (size_t at = 0; at + 800 <= got.size(); at += 160) {
		const double p = tone_power(got, 8000, 600, at, 800);
		if (p > best) {
			best = p;
			other = tone_power(got, 8000, 1000, at, 800);
		}
	}
	EXPECT_GT(best, 100 * other) << "b heard the file";
	EXPECT_GT(best, 1e9);
}

} // namespace
