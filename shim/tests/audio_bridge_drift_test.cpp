// Drift compensation of the audio bridge. The sample timeline alone: it
// learns a device's real rate from its callback times and ignores late
// calls. The whole bridge: a capture device whose clock runs slow or fast
// against the output device, both driven over the in-memory backend on a
// clock the test steps. After every callback the test waits until the pump
// has done all that is due, so no thread's timing decides the outcome and a
// busy machine only makes the test slower.
#include "audio_bridge_fixture.h"

#include "../src/audio/bridge_int.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace bridge_test;
using rovuzo::bridge::SampleTimeline;

namespace {

constexpr double kOutPeriodNs = 1e9 / 48000;

// A device at `rate` Hz whose clock runs `ppm` fast (negative: slow)
// against ours, delivering `frames` per call.
struct Device {
	uint32_t rate;
	uint32_t frames;
	double ppm;
	double call_ns() const { return double(frames) * 1e9 / (rate * (1 + ppm / 1e6)); }
};

// When call k of `d` takes its first frame: 1 s + k call times.
double taken(const Device &d, int k)
{
	return 1e9 + k * d.call_ns();
}

// Feeds calls `first` to `first + count - 1` of `d`, each made `late(k)` ns
// after its first frame was taken, and returns their stamps.
template <typename Late>
std::vector<uint64_t> feed(SampleTimeline &t, const Device &d, int first, int count, Late late)
{
	std::vector<uint64_t> out;
	for (int k = first; k < first + count; k++)
		out.push_back(t.stamp(uint64_t(std::llround(taken(d, k) + late(k))), d.frames, d.rate));
	return out;
}

TEST(AudioBridgeDriftTimeline, LearnsTheDeviceRateAndKeepsItsTimesIncreasing)
{
	struct Case {
		Device d;
		double late_ns; // every seventh call comes this late
	};
	const Case cases[] = {
		{{48000, 480, 0}, 0},
		{{48000, 480, 0}, 3e6},
		{{48000, 480, -1000}, 0},
		{{48000, 480, 1000}, 2e6},
		{{48000, 480, -2000}, 2e6},
		{{48000, 480, 1500}, 0},
		{{44100, 441, -1000}, 3e6},
		{{44100, 441, 1800}, 0},
		{{48000, 256, 700}, 1e6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.d.rate << " Hz, " << c.d.frames << " frames a call, " << c.d.ppm
						<< " ppm, late " << c.late_ns << " ns");
		SampleTimeline t;
		const int calls = int(40e9 / c.d.call_ns());
		const auto stamps = feed(t, c.d, 0, calls, [&](int k) { return k % 7 == 3 ? c.late_ns : 0; });
		// The rate: clock ns per device ns, less 1.
		EXPECT_NEAR(t.skew(), 1 / (1 + c.d.ppm / 1e6) - 1, 20e-6);
		EXPECT_EQ(t.restarts(), 0u);
		const double out = std::ceil(double(c.d.frames) * 48000 / c.d.rate);
		double lo = 1e18, hi = -1e18;
		for (int k = 1; k < calls; k++) {
			// After the last output sample of the call before.
			ASSERT_GT(double(stamps[k]), double(stamps[k - 1]) + (out - 1) * kOutPeriodNs) << "call " << k;
			if (k >= calls * 3 / 4) {
				const double off = double(stamps[k]) - taken(c.d, k);
				lo = std::min(lo, off);
				hi = std::max(hi, off);
			}
		}
		// Settled: the times keep to the device's own within a sample.
		EXPECT_LT(hi - lo, kOutPeriodNs) << "from " << lo << " to " << hi << " ns";
	}
}

// A sound server may hand one buffer over in pieces (441 frames as 440 and
// then 1): a piece of one frame rounds up to two output samples, and the
// timeline must not learn from that a device running slow.
TEST(AudioBridgeDriftTimeline, BuffersInPiecesKeepToTheDeviceTimes)
{
	struct Case {
		Device d;
		std::vector<uint32_t> pieces; // one buffer of d.frames, in this order
	};
	const Case cases[] = {
		{{44100, 441, 0}, {440, 1}},
		{{44100, 441, 0}, {1, 440}},
		{{44100, 441, -1000}, {440, 1}},
		{{44100, 441, 1000}, {439, 1, 1}},
		{{48000, 480, 0}, {479, 1}},
		{{48000, 480, 500}, {240, 239, 1}},
	};
	for (const auto &c : cases) {
		std::string split;
		for (uint32_t p : c.pieces)
			split += " " + std::to_string(p);
		SCOPED_TRACE(testing::Message() << c.d.rate << " Hz, " << c.d.frames << " frames a buffer in pieces of"
						<< split << ", " << c.d.ppm << " ppm");
		SampleTimeline t;
		const int calls = int(40e9 / c.d.call_ns());
		const double frame_ns = c.d.call_ns() / c.d.frames;
		double worst = 0;
		uint64_t prev = 0;
		for (int k = 0; k < calls; k++) {
			uint32_t at = 0;
			for (uint32_t p : c.pieces) {
				// Each piece is dated from its own first frame.
				const double truth = taken(c.d, k) + at * frame_ns;
				const uint64_t s = t.stamp(uint64_t(std::llround(truth)), p, c.d.rate);
				ASSERT_GT(s, prev) << "call " << k;
				prev = s;
				if (k >= calls / 2)
					worst = std::max(worst, std::abs(double(s) - truth));
				at += p;
			}
		}
		// Near the device's rate: each piece of one frame starts a little
		// past its time (after a whole output sample), which the rate makes
		// up for.
		EXPECT_NEAR(t.skew(), 1 / (1 + c.d.ppm / 1e6) - 1, 100e-6);
		EXPECT_EQ(t.restarts(), 0u);
		// No creeping late: within two output samples of the device's times.
		EXPECT_LT(worst, 2 * kOutPeriodNs);
	}
}

TEST(AudioBridgeDriftTimeline, LateCallsAloneChangeNothing)
{
	const Device d{48000, 480, -1000};
	for (int run : {1, 3}) {
		SCOPED_TRACE(testing::Message() << run << " late call(s) in a row");
		SampleTimeline on_time, with_late;
		const auto a = feed(on_time, d, 0, 1200, [](int) { return 0.0; });
		const auto b =
			feed(with_late, d, 0, 1200, [&](int k) { return k >= 600 && k < 600 + run ? 4e6 : 0.0; });
		for (size_t k = 0; k < a.size(); k++)
			ASSERT_NEAR(double(b[k]), double(a[k]), 1000) << "call " << k;
		EXPECT_NEAR(with_late.skew(), on_time.skew(), 1e-7);
	}
}

TEST(AudioBridgeDriftTimeline, StartsAgainOnlyAfterManyCallsAstray)
{
	struct Case {
		const char *name;
		int astray;        // calls in a row made 100 ms late
		bool lost;         // frames were lost: the calls stay 100 ms on
		uint32_t restarts; // times the timeline jumps to the clock
		double off;        // where the last stamp ends up against the device's times (ns)
	};
	const Device d{48000, 480, 1000};
	const Case cases[] = {
		{"24 late calls", 24, false, 0, 0},
		// Then ahead of the clock: back by 0.9 sample a call of the
		// timeline's, never faster.
		{"25 late calls", 25, false, 1, 100e6 - 375 * (0.9 * kOutPeriodNs - (1e7 - d.call_ns()))},
		{"100 ms of frames lost", 0, true, 1, 100e6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SampleTimeline t;
		feed(t, d, 0, 4000, [](int) { return 0.0; });
		const double skew = t.skew();
		const auto after =
			feed(t, d, 4000, 400, [&](int k) { return c.lost || k - 4000 < c.astray ? 100e6 : 0.0; });
		EXPECT_EQ(t.restarts(), c.restarts);
		// Calls astray teach the loop nothing.
		EXPECT_NEAR(t.skew(), skew, 2e-6);
		for (size_t k = 1; k < after.size(); k++)
			ASSERT_GT(double(after[k]), double(after[k - 1]) + 479 * kOutPeriodNs) << "call " << k;
		EXPECT_NEAR(double(after.back()) - taken(d, 4399), c.off, 50e3);
	}
}

// ---- the whole bridge on a stepped clock

std::atomic<uint64_t> fake_now{0};
std::atomic<uint64_t> settles{0}; // the pump signals of the test's own

uint64_t fake_clock()
{
	return fake_now.load();
}

uint64_t monotonic_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

class AudioBridgeDrift : public BridgeFixture {
protected:
	void SetUp() override
	{
		// Far ahead of the real clock, so that the pump's timed waits end
		// only when it is signalled: by the callbacks and by settle().
		fake_now = monotonic_ns() + 100000000000000u;
		rovuzo::bridge::set_clock_for_tests(fake_clock);
		BridgeFixture::SetUp();
	}
	void TearDown() override
	{
		BridgeFixture::TearDown();
		rovuzo::bridge::set_clock_for_tests(nullptr);
	}

	// Returns once the pump has passed over everything it was given and
	// found nothing more due at the current time.
	static bool settle()
	{
		auto &b = rovuzo::bridge::bridge();
		const uint64_t ask = b.pump_quiet_ask.fetch_add(1) + 1;
		settles++;
		rovuzo::bridge::signal_pump();
		const auto limit = std::chrono::steady_clock::now() + 60s;
		while (b.pump_quiet.load() < ask)
			if (std::chrono::steady_clock::now() > limit)
				return false;
			else
				std::this_thread::sleep_for(20us);
		return true;
	}

	// Runs both devices until the output device has made `calls` more
	// calls of 480 frames. The output runs `out_ppm` and the capture device
	// `cap.ppm` fast against the clock; every seventh call of each comes
	// `late` ns late. Each call is made at its time and then the pump
	// settles.
	void run(uint32_t calls, const Device &cap, double out_ppm, double late)
	{
		const Device out{48000, 480, out_ppm};
		const uint64_t stop = out_calls_ + calls;
		while (out_calls_ < stop) {
			const double out_at = out_end_ + (out_calls_ % 7 == 3 ? late : 0);
			const double cap_at = cap_end_ + (cap_calls_ % 7 == 5 ? late : 0);
			const bool output = out_at <= cap_at;
			fake_now = std::max(fake_now.load(), t0_ + uint64_t(output ? out_at : cap_at));
			if (output) {
				fake->drive(StreamDirection::playback, 480);
				out_end_ += out.call_ns();
				out_calls_++;
				played_ += 480;
			} else {
				fake->drive(StreamDirection::record, cap.frames, nullptr, {100});
				cap_end_ += cap.call_ns();
				cap_calls_++;
			}
			ASSERT_TRUE(settle()) << "the pump answers";
		}
	}

	uint64_t t0_ = 0;
	double out_end_ = 0, cap_end_ = 0; // when each device's current call ends, from t0_
	uint64_t out_calls_ = 0, cap_calls_ = 0, played_ = 0;
};

TEST_F(AudioBridgeDrift, CaptureClockSlowOrFastIsCompensated)
{
	struct Case {
		const char *name;
		Device cap;  // against the clock
		double out;  // the output device's ppm against the clock
		double late; // every seventh call of each device comes this late (ns)
	};
	const Case cases[] = {
		{"same clock", {48000, 480, 0}, 0, 0},
		{"same clock, late calls", {48000, 480, 0}, 0, 3e6},
		{"capture 1000 ppm slow", {48000, 480, -1000}, 0, 0},
		{"capture 1000 ppm fast", {48000, 480, 1000}, 0, 0},
		{"capture 2000 ppm slow, late calls", {48000, 480, -2000}, 0, 2e6},
		{"capture 1500 ppm fast, late calls", {48000, 480, 1500}, 0, 2e6},
		{"capture at 44.1 kHz 1000 ppm slow", {44100, 441, -1000}, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		// Separate devices: one shared device has one clock and is
		// never compensated.
		fake->addDevice("mic", {c.cap.rate, 1});
		player();
		Source &src = source("uid:mic");
		auto &b = rovuzo::bridge::bridge();
		ASSERT_TRUE(eventually(
			[&] { return b.route_published.load() && b.capture_unit.load() && b.render_unit.load(); }, 30s))
			<< log.text();
		ASSERT_TRUE(settle());
		t0_ = fake_now;
		out_end_ = 1e7;
		cap_end_ = c.cap.call_ns();
		out_calls_ = cap_calls_ = played_ = 0;

		// Settle for ten seconds, then measure over ten.
		ASSERT_NO_FATAL_FAILURE(run(1000, c.cap, c.out, c.late));
		ASSERT_GT(src.frames, 900u) << log.text();
		const rovuzo_audio_bridge_stats s0 = stats();
		const uint64_t got0 = src.frames, play0 = played_;
		ASSERT_NO_FATAL_FAILURE(run(1000, c.cap, c.out, c.late));
		const rovuzo_audio_bridge_stats s1 = stats();

		const double played = double(played_ - play0);
		// Samples the pump must leave out (squeeze) or add (stretch) so
		// that it takes what the capture device gives while the output
		// plays `played`.
		const double surplus = played * ((1 + c.cap.ppm / 1e6) / (1 + c.out / 1e6) - 1);
		const uint64_t squeezed = s1.squeezed_frames - s0.squeezed_frames;
		const uint64_t stretched = s1.stretched_frames - s0.stretched_frames;
		EXPECT_EQ(s1.resyncs, s0.resyncs) << "no stream started over";
		EXPECT_NEAR(double(squeezed) - double(stretched), surplus, std::abs(surplus) / 10 + 5)
			<< "squeezed " << squeezed << " stretched " << stretched << " drift estimate "
			<< s1.drift_estimate_ns;
		// One way only, but for the odd sample.
		EXPECT_LE(std::min(squeezed, stretched), 5u) << "squeezed " << squeezed << " stretched " << stretched;
		// The sources get one frame per 10 ms of output.
		EXPECT_NEAR(double(src.frames - got0), played / 480, 2.0);
		EXPECT_EQ(s1.capture_ring_failures, s0.capture_ring_failures);
		EXPECT_EQ(s1.capture_timestamp_faults, s0.capture_timestamp_faults) << "capture times keep increasing";
	}
}

TEST_F(AudioBridgeDrift, CaptureInSmallPiecesWakesThePumpOncePerFrame)
{
	// A capture device that calls with 40 frames at a time (12 calls per
	// 10 ms frame) and an output device with 480: the rings wake the pump
	// for whole capture frames only (and once more when a frame's last
	// sample falls a hair after its time), and the output's own calls not
	// at all while capture runs.
	const Device cap{48000, 40, 0};
	fake->addDevice("mic", {48000, 1});
	player();
	Source &src = source("uid:mic");
	auto &b = rovuzo::bridge::bridge();
	ASSERT_TRUE(eventually(
		[&] { return b.route_published.load() && b.capture_unit.load() && b.render_unit.load(); }, 30s))
		<< log.text();
	ASSERT_TRUE(settle());
	t0_ = fake_now;
	out_end_ = 1e7;
	cap_end_ = cap.call_ns();
	ASSERT_NO_FATAL_FAILURE(run(200, cap, 0, 0));
	const rovuzo_audio_bridge_stats s0 = stats();
	const uint64_t got0 = src.frames, settles0 = settles, play0 = played_, calls0 = cap_calls_ + out_calls_;
	ASSERT_NO_FATAL_FAILURE(run(500, cap, 0, 0));
	const rovuzo_audio_bridge_stats s1 = stats();
	const uint64_t frames = src.frames - got0;
	EXPECT_NEAR(double(frames), double(played_ - play0) / 480, 2.0) << "every frame reaches the source";
	const uint64_t ring_signals = s1.pump_signals - s0.pump_signals - (settles - settles0);
	EXPECT_LE(ring_signals, 2 * frames + 2)
		<< (cap_calls_ + out_calls_ - calls0) << " device calls, " << frames << " frames";
}

} // namespace
