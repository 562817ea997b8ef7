// Tone bus on a private PulseAudio server: tones are played into a null
// sink, heard back from the sink's monitor, and reported started, stopped
// and completed.
#include "audio_bridge_fixture.h"

#include <shim/audio_tone_bus.h>

#include <cmath>
#include <numbers>

using namespace bridge_test;

namespace {

double power_at(const int16_t *x, size_t n, double hz)
{
	const double w = 2 * std::numbers::pi * hz / 48000;
	const double c = 2 * std::cos(w);
	double s1 = 0, s2 = 0;
	for (size_t i = 0; i < n; i++) {
		const double s = x[i] + c * s1 - s2;
		s2 = s1;
		s1 = s;
	}
	return s1 * s1 + s2 * s2 - c * s1 * s2;
}

std::vector<int16_t> sine(double hz, size_t n)
{
	std::vector<int16_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * hz * double(i) / 48000)));
	return v;
}

struct Events {
	std::mutex m;
	std::vector<std::array<uint64_t, 4>> v; // slot, handle, state, reason
	static void handler(uint32_t slot, uint64_t h, uint32_t state, uint32_t reason, void *arg)
	{
		auto *e = static_cast<Events *>(arg);
		std::lock_guard lock(e->m);
		e->v.push_back({slot, h, state, reason});
	}
	std::vector<std::pair<uint64_t, uint64_t>> of(uint64_t h)
	{
		std::lock_guard lock(m);
		std::vector<std::pair<uint64_t, uint64_t>> r;
		for (auto &e : v)
			if (e[1] == h)
				r.emplace_back(e[2], e[3]);
		return r;
	}
};

TEST(PulseToneBus, TonesReachTheSinkWithTheirReports)
{
	PulseServer server;
	if (!bridge_test::PulseServer::installed())
		GTEST_SKIP() << "peer missing: pulseaudio";
	ASSERT_TRUE(server.start()) << "pulseaudio did not start: " << server.log();
	struct list ausrcl = LIST_INIT, auplayl = LIST_INIT;
	RouteLog log;
	Events events;
	rovuzo_audio_bridge_use_backend(nullptr);
	rovuzo_audio_bridge_set_route_state_handler(RouteLog::handler, &log);
	ASSERT_EQ(rovuzo_audio_bridge_register(&ausrcl, &auplayl), 0);
	// Unregistered on every way out, before the handlers' targets go.
	struct Registration {
		~Registration() { rovuzo_audio_bridge_unregister(); }
	} registration;
	rovuzo_audio_bridge_set_tone_delivery_handler(Events::handler, &events);
	ASSERT_EQ(rovuzo_audio_bridge_set_devices(nullptr, "uid:rovuzo_test_out"), 0);

	// The sink's monitor, heard through a bridge source.
	Source monitor;
	ausrc_prm sp = source_prm();
	ASSERT_EQ(ausrc_alloc(&monitor.st, &ausrcl, ROVUZO_AUDIO_BRIDGE_NAME, &sp, "uid:rovuzo_test_out.monitor",
			  Source::read, Source::error, &monitor),
		0);
	auto heard = [&] {
		std::lock_guard lock(monitor.m);
		return monitor.samples.size();
	};
	// What a failed wait reports.
	auto state = [&] {
		const rovuzo_audio_bridge_stats st = stats();
		std::string t = "routes " + log.text() + "heard " + std::to_string(heard()) +
				" samples; capture calls " + std::to_string(st.capture_calls) + ", converted " +
				std::to_string(st.converted_frames) + ", gaps " + std::to_string(st.capture_gaps) +
				", resyncs " + std::to_string(st.resyncs) + ", dropped " +
				std::to_string(st.capture_samples_dropped) + ", timestamp faults " +
				std::to_string(st.capture_timestamp_faults);
		std::lock_guard lock(monitor.m);
		for (auto &e : monitor.errors)
			t += ", error " + std::to_string(e.first) + " " + e.second;
		return t;
	};
	// Power of hz against hz2 in n samples heard from `from` on.
	auto ratio = [&](size_t from, size_t n, double hz, double hz2) {
		std::lock_guard lock(monitor.m);
		const int16_t *x = monitor.samples.data() + from;
		return power_at(x, n, hz) / std::max(power_at(x, n, hz2), 1.0);
	};

	// A looping tone plays until it is stopped.
	const std::vector<int16_t> low = sine(1000, 4800);
	uint64_t h = 0;
	ASSERT_EQ(rovuzo_audio_tone_bus_play_tracked(0, low.data(), uint32_t(low.size()), 1, &h, 1.0f), 0);
	ASSERT_TRUE(eventually([&] { return !events.of(h).empty(); }, 10000ms)) << state();
	EXPECT_EQ(events.of(h).front(), std::make_pair(uint64_t(1), uint64_t(0)));
	EXPECT_EQ(rovuzo_audio_tone_bus_is_ready(), 1);
	std::this_thread::sleep_for(300ms); // what the monitor heard before is not the tone
	size_t from = heard();
	ASSERT_TRUE(eventually([&] { return heard() >= from + 24000; }, 10000ms)) << state();
	const double r1 = ratio(from, 24000, 1000, 1500);
	std::printf("looping 1 kHz tone: 1 kHz / 1.5 kHz power %.0f\n", r1);
	EXPECT_GT(r1, 100);
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(0, h), 1);
	EXPECT_EQ(events.of(h).back(), std::make_pair(uint64_t(4), uint64_t(5)));

	// A short tone plays to its end.
	const std::vector<int16_t> high = sine(1500, 48000);
	from = heard();
	ASSERT_EQ(rovuzo_audio_tone_bus_play_tracked(3, high.data(), uint32_t(high.size()), 0, &h, 1.0f), 0);
	ASSERT_TRUE(eventually([&] { return events.of(h).size() == 2; }, 10000ms)) << state();
	EXPECT_EQ(events.of(h), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {2, 0}}));
	ASSERT_TRUE(eventually([&] { return heard() >= from + 48000; }, 10000ms)) << state();
	// Past the monitor's latency, within the tone.
	const double r2 = ratio(from + 19200, 28800, 1500, 1000);
	std::printf("short 1.5 kHz tone: 1.5 kHz / 1 kHz power %.0f\n", r2);
	EXPECT_GT(r2, 100);
}

} // namespace
