// Audio bridge on a private PulseAudio server with null devices: what a
// player sends is played into a sink and comes back from the sink's monitor;
// a removed sink, a default-device change and a server restart are followed.
#include "audio_bridge_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace bridge_test;

namespace {

// Power of one frequency in a block (Goertzel).
double tone_power(const int16_t *x, size_t n, double hz)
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

class PulseBridge : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!bridge_test::PulseServer::installed())
			GTEST_SKIP() << "peer missing: pulseaudio";
		ASSERT_TRUE(server.start()) << "pulseaudio did not start: " << server.log();
		rovuzo_audio_bridge_use_backend(nullptr);
		rovuzo_audio_bridge_set_route_state_handler(RouteLog::handler, &log);
		ASSERT_EQ(rovuzo_audio_bridge_register(&ausrcl, &auplayl), 0);
	}
	void TearDown() override
	{
		mem_deref(player.st);
		player.st = nullptr;
		mem_deref(source.st);
		source.st = nullptr;
		rovuzo_audio_bridge_unregister();
	}
	void attach(const char *capture, const char *playback)
	{
		auplay_prm pp = player_prm();
		ASSERT_EQ(auplay_alloc(&player.st, &auplayl, ROVUZO_AUDIO_BRIDGE_NAME, &pp, playback, Player::write,
				  &player),
			0);
		ausrc_prm sp = source_prm();
		ASSERT_EQ(ausrc_alloc(&source.st, &ausrcl, ROVUZO_AUDIO_BRIDGE_NAME, &sp, capture, Source::read,
				  Source::error, &source),
			0);
	}
	size_t heard()
	{
		std::lock_guard lock(source.m);
		return source.samples.size();
	}

	PulseServer server;
	struct list ausrcl = LIST_INIT;
	struct list auplayl = LIST_INIT;
	RouteLog log;
	Player player;
	Source source;
};

TEST_F(PulseBridge, PlaysIntoASinkAndHearsItFromTheMonitor)
{
	player.sample = [](uint64_t n) { return int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * n / 48))); };
	attach("uid:rovuzo_test_out.monitor", "uid:rovuzo_test_out");
	ASSERT_TRUE(log.wait_for(2, 0, 10000ms)) << log.text();
	const size_t start = heard();
	ASSERT_TRUE(eventually([&] { return heard() >= start + 48000; }, 15000ms)) << log.text();

	std::vector<int16_t> tail;
	{
		std::lock_guard lock(source.m);
		tail.assign(source.samples.end() - 24000, source.samples.end());
	}
	// The level of 10 ms blocks: on a loaded machine the null sink's
	// monitor drops some blocks to silence, which says nothing about the
	// level that was played; a wrong gain shows in every block, so one
	// block in four carrying it is enough.
	std::vector<double> levels;
	for (size_t b = 0; b + 480 <= tail.size(); b += 480) {
		double energy = 0;
		for (size_t i = b; i < b + 480; i++)
			energy += double(tail[i]) * tail[i];
		levels.push_back(std::sqrt(energy / 480));
	}
	std::sort(levels.begin(), levels.end());
	const double rms = levels[levels.size() * 3 / 4];
	const double at_1k = tone_power(tail.data(), tail.size(), 1000);
	const double at_1k5 = tone_power(tail.data(), tail.size(), 1500);
	std::printf("read back: block rms (upper quartile) %.0f (sent %.0f), 1 kHz / 1.5 kHz power %.0f\n", rms,
		8000 / std::sqrt(2.0), at_1k / std::max(at_1k5, 1.0));
	EXPECT_NEAR(rms, 8000 / std::sqrt(2.0), 1000);
	// 20 dB: a loaded machine's dropouts spread some of the tone.
	EXPECT_GT(at_1k, 100 * at_1k5);

	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.route_running, 1u);
	EXPECT_EQ(st.duplex_same_device, 0u);
	EXPECT_GT(st.capture_nominal_rate, 0u);
	EXPECT_EQ(st.capture_converted, st.capture_nominal_rate != 48000);
	EXPECT_EQ(st.player_overflows, 0u);
	EXPECT_GT(st.delay_updates, 0u);
	EXPECT_LE(st.measured_delay_ms, 500u);
}

TEST_F(PulseBridge, FollowsDeviceChangesAndAServerRestart)
{
	attach(nullptr, "uid:rovuzo_test_out2");
	ASSERT_TRUE(log.wait_for(2, 0, 10000ms)) << log.text();

	// The named sink goes away, then comes back.
	log.clear();
	ASSERT_EQ(PulseServer::run("pactl unload-module $(pactl list short modules | "
				   "awk '/sink_name=rovuzo_test_out2/ {print $1}')"),
		0);
	ASSERT_TRUE(log.wait_for(6, 3, 5000ms)) << log.text();
	log.clear();
	ASSERT_EQ(PulseServer::run("pactl load-module module-null-sink sink_name=rovuzo_test_out2 >/dev/null"), 0);
	ASSERT_TRUE(log.wait_for(2, 0, 10000ms)) << log.text();

	// The default capture device changes: only capture is reopened.
	log.clear();
	ASSERT_EQ(PulseServer::run("pactl set-default-source rovuzo_test_out.monitor"), 0);
	ASSERT_TRUE(log.wait_for(8, 0, 5000ms)) << log.text();
	ASSERT_TRUE(log.wait_for(2, 0, 10000ms)) << log.text();

	// The server restarts.
	log.clear();
	server.stop();
	ASSERT_TRUE(eventually([&] { return !log.states().empty() && stats().route_running == 0; }, 5000ms))
		<< log.text();
	ASSERT_TRUE(server.start());
	ASSERT_TRUE(log.wait_for(2, 0, 15000ms)) << log.text();
	const size_t before = heard();
	EXPECT_TRUE(eventually([&] { return heard() > before + 4800; }, 5000ms));
}

} // namespace
