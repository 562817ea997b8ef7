// Drift compensation of the media pump: a capture device whose clock runs
// slow or fast against the output device. Both devices are driven over the
// in-memory backend on a clock the test steps, with some callbacks late, so
// the result does not depend on how busy the machine is. The pump must
// stretch or squeeze capture frames by one sample at a time so that it
// consumes what the capture device delivers while it hands out one
// 480-sample frame per 10 ms of output.
#include "audio_bridge_fixture.h"

#include "../src/audio/bridge_int.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace bridge_test;

namespace {

std::atomic<uint64_t> fake_now{0};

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
		// From the real time on, so that the pump's timed waits end.
		fake_now = monotonic_ns();
		rovuzo::bridge::set_clock_for_tests(fake_clock);
		BridgeFixture::SetUp();
	}
	void TearDown() override
	{
		BridgeFixture::TearDown();
		rovuzo::bridge::set_clock_for_tests(nullptr);
	}

	// Both rings drained to less than two frames: the pump has done what
	// is due at the current time.
	static bool pumped()
	{
		auto &b = rovuzo::bridge::bridge();
		return b.capture_ring && b.render_ring && b.capture_ring->fill() < 960 && b.render_ring->fill() < 960;
	}

	// One 10 ms period: the output device plays 480 frames and the capture
	// device records its share of 480 x (1 + ppm / 10^6), both told of at
	// the period's end, or `late` ns after it. Then waits for the pump.
	void period(double ppm, uint64_t late)
	{
		end_ += 10000000;
		fake_now = std::max(fake_now.load(), end_ + late);
		std::vector<int16_t> sink;
		fake->drive(StreamDirection::playback, 480, &sink);
		played_ += 480;
		credit_ += 480.0 * (1.0 + ppm / 1e6);
		const auto n = uint32_t(credit_);
		credit_ -= n;
		fake->drive(StreamDirection::record, n, nullptr, {100});
		captured_ += n;
		const auto limit = std::chrono::steady_clock::now() + 2s;
		while (!pumped() && std::chrono::steady_clock::now() < limit)
			std::this_thread::sleep_for(50us);
		ASSERT_TRUE(pumped()) << "the pump keeps up";
	}

	uint64_t end_ = 0;
	double credit_ = 0;
	uint64_t played_ = 0, captured_ = 0;
};

TEST_F(AudioBridgeDrift, CaptureClockSlowOrFastIsCompensated)
{
	struct Case {
		const char *name;
		double ppm;    // capture clock against the output clock
		uint64_t late; // every seventh period's callbacks come this late (ns)
	};
	const Case cases[] = {
		{"same clock", 0, 0},
		{"same clock, late callbacks", 0, 3000000},
		{"capture 1000 ppm slow", -1000, 0},
		{"capture 1000 ppm fast", 1000, 0},
		{"capture 2000 ppm slow, late callbacks", -2000, 2000000},
		{"capture 1500 ppm fast, late callbacks", 1500, 2000000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		end_ = fake_now;
		credit_ = 0;
		played_ = captured_ = 0;
		// Separate devices: one shared device has one clock and is
		// never compensated.
		fake->addDevice("mic", {48000, 1});
		player();
		Source &src = source("uid:mic");
		ASSERT_TRUE(eventually([&] { return fake->openCount(StreamDirection::record) == 1; })) << log.text();
		// Settle for ten seconds, then measure over ten.
		for (int i = 0; i < 1000; i++)
			ASSERT_NO_FATAL_FAILURE(period(c.ppm, i % 7 == 3 ? c.late : 0));
		ASSERT_GT(src.frames, 900u) << log.text();
		const rovuzo_audio_bridge_stats s0 = stats();
		const uint64_t cap0 = captured_, play0 = played_, got0 = src.frames;
		for (int i = 0; i < 1000; i++)
			ASSERT_NO_FATAL_FAILURE(period(c.ppm, i % 7 == 3 ? c.late : 0));
		const rovuzo_audio_bridge_stats s1 = stats();

		const double played = double(played_ - play0);
		// Samples the pump must leave out (squeeze) or add (stretch) to
		// hand out what the output clock asks for.
		const double surplus = double(captured_ - cap0) - played;
		const double net = double(s1.squeezed_frames - s0.squeezed_frames) -
				   double(s1.stretched_frames - s0.stretched_frames);
		EXPECT_EQ(s1.resyncs, s0.resyncs) << "no stream started over";
		EXPECT_NEAR(net, surplus, std::abs(surplus) / 10 + 5)
			<< "squeezed " << s1.squeezed_frames - s0.squeezed_frames << " stretched "
			<< s1.stretched_frames - s0.stretched_frames << " drift estimate " << s1.drift_estimate_ns;
		// Never more than one sample per frame, and only one way.
		EXPECT_LE(std::min(s1.squeezed_frames - s0.squeezed_frames, s1.stretched_frames - s0.stretched_frames),
			5u);
		// The sources get one frame per 10 ms of output, within 2 frames.
		EXPECT_NEAR(double(src.frames - got0), played / 480, 2.0);
		EXPECT_EQ(s1.capture_ring_failures, s0.capture_ring_failures);
	}
}

} // namespace
