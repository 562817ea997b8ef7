// Drift compensation of the media pump: a capture device whose clock runs
// slow or fast against the output device, both driven in real time over the
// in-memory backend. The pump must stretch or squeeze capture frames by one
// sample at a time so that, on average, it consumes what the capture device
// delivers while it hands out one 480-sample frame per 10 ms of output.
#include "audio_bridge_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace bridge_test;

namespace {

// Drives the output device with 480 frames every 10 ms and the capture
// device with 480 x (1 + ppm / 10^6) frames per 10 ms on average, each
// call a whole number of frames, until stopped.
class Devices {
public:
	Devices(FakeAudioStreamBackend &fake, double ppm) : fake_(fake), ppm_(ppm)
	{
		thr_ = std::thread([this] { run(); });
	}
	~Devices()
	{
		stop_ = true;
		thr_.join();
	}
	uint64_t captured() const { return captured_; }
	uint64_t played() const { return played_; }

private:
	void run()
	{
		using clock = std::chrono::steady_clock;
		const double per_tick = 480.0 * (1.0 + ppm_ / 1e6);
		double credit = 0;
		auto next = clock::now();
		std::vector<int16_t> sink;
		while (!stop_) {
			next += std::chrono::milliseconds(10);
			std::this_thread::sleep_until(next);
			// A stalled thread catches up as a device's backlog would.
			while (clock::now() >= next) {
				sink.clear();
				fake_.drive(StreamDirection::playback, 480, &sink);
				played_ += 480;
				credit += per_tick;
				const auto n = uint32_t(credit);
				credit -= n;
				fake_.drive(StreamDirection::record, n, nullptr, {100});
				captured_ += n;
				if (clock::now() < next + std::chrono::milliseconds(10))
					break;
				next += std::chrono::milliseconds(10);
			}
		}
	}

	FakeAudioStreamBackend &fake_;
	double ppm_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> captured_{0}, played_{0};
	std::thread thr_;
};

class AudioBridgeDrift : public BridgeFixture {};

TEST_F(AudioBridgeDrift, CaptureClockSlowOrFastIsCompensated)
{
	struct Case {
		const char *name;
		double ppm; // capture clock against the output clock
	};
	const Case cases[] = {
		{"same clock", 0},
		{"capture 1500 ppm slow", -1500},
		{"capture 1500 ppm fast", 1500},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		// Separate devices: one shared device has one clock and is
		// never compensated.
		fake->addDevice("mic", {48000, 1});
		player();
		Source &src = source("uid:mic");
		Devices dev(*fake, c.ppm);
		ASSERT_TRUE(eventually([&] { return src.frames >= 50; })) << log.text();
		// Settle, then measure over two seconds of output.
		std::this_thread::sleep_for(1s);
		const rovuzo_audio_bridge_stats s0 = stats();
		const uint64_t cap0 = dev.captured(), play0 = dev.played();
		const uint64_t got0 = src.frames;
		std::this_thread::sleep_for(2s);
		const rovuzo_audio_bridge_stats s1 = stats();
		const uint64_t cap1 = dev.captured(), play1 = dev.played();
		const uint64_t got1 = src.frames;

		const double played = double(play1 - play0);
		// Samples the pump must leave out (squeeze) or add (stretch) to
		// hand out what the output clock asks for.
		const double surplus = double(cap1 - cap0) - played;
		const double net = double(s1.squeezed_frames - s0.squeezed_frames) -
				   double(s1.stretched_frames - s0.stretched_frames);
		EXPECT_EQ(s1.resyncs, s0.resyncs) << "no stream started over";
		// The device's drift, within 25 % and 30 samples.
		EXPECT_NEAR(net, surplus, std::abs(surplus) / 4 + 30)
			<< "squeezed " << s1.squeezed_frames - s0.squeezed_frames << " stretched "
			<< s1.stretched_frames - s0.stretched_frames << " drift estimate " << s1.drift_estimate_ns;
		// The sources get one frame per 10 ms of output, within 5 frames.
		EXPECT_NEAR(double(got1 - got0), played / 480, 5.0);
		EXPECT_EQ(s1.capture_ring_failures, s0.capture_ring_failures);
	}
}

} // namespace
