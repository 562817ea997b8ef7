/*
 * Exercises a process-wide audio processor that cancels echo and suppresses noise in 16-bit frames
 * of 480 samples. Settings given to configure take effect at the next capture frame; render frames
 * supply the far-end signal, and capture frames are rewritten in place. Each test checks the
 * results through a statistics record, and the last two also measure how much signal energy was
 * removed. Because the processor is shared, the fixture shuts it down around each test.
 */
#include <shim/audio_processing.h>

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The one frame length process accepts: 10 ms at 48 kHz. 479 and 481 are refused below.
constexpr uint32_t kFrame = 480;

// Returns a copy, so a test can hold an earlier record and compare it with a later one. The local
// is not initialised, so the getter must fill every field that gets read.
rovuzo_audio_processing_stats stats()
{
	rovuzo_audio_processing_stats st;
	rovuzo_audio_processing_get_stats(&st);
	return st;
}

// The processor is process-wide: every test starts and ends shut down, with
// both features off.
class AudioProcessing : public ::testing::Test {
protected:
	void SetUp() override
	{
		rovuzo_audio_processing_shutdown();
		rovuzo_audio_processing_configure(0, 0, 0, 0, 0);
	}
	void TearDown() override { rovuzo_audio_processing_shutdown(); }

	// Configures before initialising, so the processor comes up with these settings already
	// waiting. Returns void because ASSERT_EQ requires it.
	void start(int echo, int noise, int level, uint32_t delay, int agnostic)
	{
		rovuzo_audio_processing_configure(echo, noise, level, delay, agnostic);
		ASSERT_EQ(rovuzo_audio_processing_initialize(), 0);
	}
};

TEST_F(AudioProcessing, RecordHeaderAndLayout)
{
	// A null record must be tolerated; the version and size are filled in even while the processor
	// is shut down.
	rovuzo_audio_processing_get_stats(nullptr);
	auto st = stats();
	EXPECT_EQ(st.version, 1u);
	EXPECT_EQ(st.size, 152u);
	EXPECT_EQ(st.initialized, 0u);
	EXPECT_EQ(st.echo_cancellation, 0u);
	// These offsets are checked at compile time, so moving one of these fields breaks the build
	// rather than a test run.
	static_assert(offsetof(rovuzo_audio_processing_stats, delay_ms) == 80);
	static_assert(offsetof(rovuzo_audio_processing_stats, initialized) == 116);
	static_assert(offsetof(rovuzo_audio_processing_stats, stream_delay_applied_ms) == 136);
}

// Each configure call is picked up at the next frame and shows in the record.
TEST_F(AudioProcessing, ConfigureClampsAndAppliesAtNextFrame)
{
	// The last two columns are the values after clamping. A level of -1 becomes 1, not 0, and 7
	// becomes 3; delays of 900 and 501 ms become 500. Switches count as on for any nonzero value,
	// such as 5 or 9.
	struct Case {
		int echo, noise, level;
		uint32_t delay;
		int agnostic;
		uint32_t want_level, want_delay;
	} cases[] = {
		{1, 1, -1, 900, 0, 1, 500},
		{1, 0, 2, 40, 1, 2, 40},
		{0, 1, 7, 500, 0, 3, 500},
		{5, 9, 3, 501, 2, 3, 500},
		{1, 1, 0, 0, 0, 0, 0},
	};
	start(0, 0, 0, 0, 0);
	std::vector<int16_t> frame(kFrame, 0);
	for (const auto &c : cases) {
		rovuzo_audio_processing_configure(c.echo, c.noise, c.level, c.delay, c.agnostic);
		// Taken after configure but before the frame, so the increase of one proves that the
		// capture call applies the settings, not configure itself.
		auto before = stats();
		ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
		auto st = stats();
		std::string what = "configure(" + std::to_string(c.echo) + "," + std::to_string(c.noise) + "," +
				   std::to_string(c.level) + "," + std::to_string(c.delay) + "," +
				   std::to_string(c.agnostic) + ")";
		EXPECT_EQ(st.echo_cancellation, uint32_t(c.echo != 0)) << what;
		EXPECT_EQ(st.noise_suppression, uint32_t(c.noise != 0)) << what;
		EXPECT_EQ(st.noise_suppression_level, c.want_level) << what;
		EXPECT_EQ(st.fixed_delay_ms, c.want_delay) << what;
		EXPECT_EQ(st.delay_agnostic, uint32_t(c.agnostic != 0)) << what;
		EXPECT_EQ(st.config_applications, before.config_applications + 1) << what;
		ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
		EXPECT_EQ(stats().config_applications, st.config_applications)
			<< what << ": nothing more is applied without a new configure";
	}
}

TEST_F(AudioProcessing, DelayChoice)
{
	std::vector<int16_t> frame(kFrame, 0);
	start(1, 0, 0, 60, 0);
	// Measurements are capped at 500 ms like the fixed delay, and are recorded even while the
	// fixed delay is the one in use.
	rovuzo_audio_processing_set_measured_delay_ms(700);
	ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
	auto st = stats();
	EXPECT_EQ(st.measured_delay_ms, 500u);
	EXPECT_EQ(st.measured_delay_valid, 1u);
	EXPECT_EQ(st.stream_delay_applied_ms, 60u) << "fixed delay when not delay agnostic";

	// Only the delay settings change: one more configuration application.
	rovuzo_audio_processing_configure(1, 0, 0, 60, 1);
	ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
	st = stats();
	EXPECT_EQ(st.config_applications, 2u);
	EXPECT_EQ(st.stream_delay_applied_ms, 500u) << "measured delay when delay agnostic";

	// A reset forgets the measured delay and re-initialises the processor.
	rovuzo_audio_processing_reset();
	ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
	st = stats();
	EXPECT_EQ(st.measured_delay_valid, 0u);
	EXPECT_EQ(st.reinitializations, 1u);
	// Delay agnostic mode is still on but has no measurement left, so the applied delay is 0 and
	// does not fall back to the fixed 60.
	EXPECT_EQ(st.stream_delay_applied_ms, 0u);
	EXPECT_EQ(st.delay_errors, 0u);
}

TEST_F(AudioProcessing, BothOffPassesSamplesUntouched)
{
	start(0, 0, 0, 0, 0);
	std::vector<int16_t> frame(kFrame), orig;
	// The ramp runs from -9000 to 8723 and never hits zero, so a gain change or a cleared frame
	// would show.
	for (uint32_t i = 0; i < kFrame; i++)
		frame[i] = int16_t(i * 37 - 9000);
	orig = frame;
	// The same buffer is processed in place five times, so even a small change would build up.
	// With both features off, the frames are not counted either.
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(rovuzo_audio_processing_process_render(frame.data(), kFrame), 0);
		ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
	}
	EXPECT_EQ(frame, orig);
	auto st = stats();
	EXPECT_EQ(st.capture_frames, 0u);
	EXPECT_EQ(st.render_frames, 0u);
}

TEST_F(AudioProcessing, ArgumentAndStateErrors)
{
	std::vector<int16_t> frame(kFrame, 0);
	// Not initialised.
	EXPECT_EQ(rovuzo_audio_processing_process_render(frame.data(), kFrame), RV_EAGAIN);
	EXPECT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), RV_EAGAIN);

	start(1, 1, 1, 0, 0);
	// Both features are on here, so the refusals come from the arguments and not from an idle
	// processor.
	struct Case {
		bool null;
		uint32_t frames;
	} bad[] = {{false, 479}, {false, 481}, {false, 0}, {true, kFrame}};
	for (const auto &c : bad) {
		int16_t *p = c.null ? nullptr : frame.data();
		EXPECT_EQ(rovuzo_audio_processing_process_capture(p, c.frames), RV_EINVAL)
			<< c.frames << (c.null ? " null" : "");
		EXPECT_EQ(rovuzo_audio_processing_process_render(p, c.frames), RV_EINVAL)
			<< c.frames << (c.null ? " null" : "");
	}
	auto st = stats();
	EXPECT_EQ(st.capture_errors + st.render_errors, 0u) << "invalid frames are not counted";

	ASSERT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), 0);
	// Initialising twice is an error rather than a restart: the frame count of 1 survives.
	EXPECT_EQ(rovuzo_audio_processing_initialize(), RV_EALREADY);
	st = stats();
	EXPECT_EQ(st.capture_frames, 1u) << "a refused second initialisation changes nothing";
	EXPECT_EQ(st.initialized, 1u);

	rovuzo_audio_processing_shutdown();
	st = stats();
	EXPECT_EQ(st.initialized, 0u);
	// Shutdown clears the applied settings too; echo cancellation was on until here.
	EXPECT_EQ(st.echo_cancellation, 0u);
	EXPECT_EQ(rovuzo_audio_processing_process_capture(frame.data(), kFrame), RV_EAGAIN);
}

// Sum of squares from index from onward, which lets callers leave out the stretch where the
// processor is still adapting. Doubles are used because a few full-scale squares would overflow 32
// bits.
double energy(const std::vector<int16_t> &v, size_t from)
{
	double e = 0;
	for (size_t i = from; i < v.size(); i++)
		e += double(v[i]) * v[i];
	return e;
}

// The far-end signal comes back into the microphone 40 ms later at half
// level; the canceller must remove most of it.
TEST_F(AudioProcessing, CancelsSyntheticEcho)
{
	constexpr int kFrames = 800; // 8 s
	// Four 10 ms frames make the 40 ms that is also passed to start as the fixed delay; the two
	// must change together.
	constexpr int kDelayFrames = 4;
	start(1, 0, 1, 40, 0);
	// A fixed seed keeps the signal the same from run to run.
	std::mt19937 rng(7);
	std::normal_distribution<double> noise(0, 1);
	// Speech-like far end: noise shaped by a slow on/off envelope.
	std::vector<std::vector<int16_t>> far(kFrames, std::vector<int16_t>(kFrame));
	// Filter state kept across frames, so the smoothed noise has no jumps at frame edges.
	double lp = 0;
	for (int f = 0; f < kFrames; f++) {
		// 25 frames are 250 ms, so the signal is loud for 500 ms and then drops to a tenth for 250
		// ms.
		double env = (f / 25) % 3 == 2 ? 0.1 : 1.0;
		for (uint32_t i = 0; i < kFrame; i++) {
			lp = 0.7 * lp + 0.3 * noise(rng);
			far[f][i] = int16_t(std::clamp(lp * 6000 * env, -32000.0, 32000.0));
		}
	}
	std::vector<int16_t> mic_all, out_all;
	for (int f = 0; f < kFrames; f++) {
		// The far-end frame goes in before the capture frame of the same step, so the canceller
		// has the reference before its echo arrives four frames later.
		ASSERT_EQ(rovuzo_audio_processing_process_render(far[f].data(), kFrame), 0);
		std::vector<int16_t> mic(kFrame, 0);
		if (f >= kDelayFrames)
			for (uint32_t i = 0; i < kFrame; i++)
				mic[i] = int16_t(far[f - kDelayFrames][i] / 2);
		// The microphone signal is saved before the capture call, which overwrites mic with the
		// processed samples.
		mic_all.insert(mic_all.end(), mic.begin(), mic.end());
		ASSERT_EQ(rovuzo_audio_processing_process_capture(mic.data(), kFrame), 0);
		out_all.insert(out_all.end(), mic.begin(), mic.end());
	}
	size_t from = mic_all.size() / 2; // after convergence
	// The floor of 1.0 avoids dividing by zero if the output is completely silent.
	double erle = 10 * std::log10(energy(mic_all, from) / std::max(1.0, energy(out_all, from)));
	std::printf("echo return loss enhancement: %.1f dB\n", erle);
	RecordProperty("erle_db", std::to_string(erle));
	// 15 dB means less than about 1/32 of the echo energy remains.
	EXPECT_GT(erle, 15.0);

	auto st = stats();
	EXPECT_EQ(st.capture_frames, uint64_t(kFrames));
	EXPECT_EQ(st.render_frames, uint64_t(kFrames));
	EXPECT_GT(st.stats_refreshes, 0u);
	EXPECT_TRUE(st.presence & ROVUZO_APS_HAS_ERLE) << st.presence;
	EXPECT_EQ(st.stream_delay_applied_ms, 40u);
	std::printf("reported: delay %lld ms, ERL %lld mdB, ERLE %lld mdB, flags %u\n", (long long)st.delay_ms,
		(long long)st.echo_return_loss_mdb, (long long)st.echo_return_loss_enhancement_mdb, st.presence);
}

TEST_F(AudioProcessing, SuppressesSteadyNoise)
{
	start(0, 1, 2, 0, 0);
	std::mt19937 rng(3);
	// A deviation of 800 keeps samples far inside the 16-bit range, so no clamping is needed
	// before the cast.
	std::normal_distribution<double> noise(0, 800);
	std::vector<int16_t> in_all, out_all;
	for (int f = 0; f < 300; f++) {
		std::vector<int16_t> mic(kFrame);
		for (auto &s : mic)
			s = int16_t(noise(rng));
		in_all.insert(in_all.end(), mic.begin(), mic.end());
		ASSERT_EQ(rovuzo_audio_processing_process_capture(mic.data(), kFrame), 0);
		out_all.insert(out_all.end(), mic.begin(), mic.end());
	}
	// The first half, 1.5 s, is left out while the suppressor learns the noise.
	size_t from = in_all.size() / 2;
	double gain = 10 * std::log10(energy(in_all, from) / std::max(1.0, energy(out_all, from)));
	// 6 dB is roughly a quarter of the energy left.
	EXPECT_GT(gain, 6.0) << "noise reduced by " << gain << " dB";
	// No render frame was ever supplied: noise suppression works on capture alone, and its frames
	// are counted.
	EXPECT_EQ(stats().capture_frames, 300u);
}

} // namespace
