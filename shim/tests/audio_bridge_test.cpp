// Audio bridge over the in-memory stream backend: registration, attachment,
// device selection, route states, retries, standby, device changes, the
// limiter, the statistics record, the sample rings and unit handles.
#include "audio_bridge_fixture.h"

#include "../src/audio/bridge_int.h"

#include <shim/audio_tone_bus.h>

#include <base/errnum.h>
#include <base/main.h>
#include <base/tmr.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace bridge_test;

namespace {

TEST(AudioBridgeRegistration, LifecycleAndFirstRecord)
{
	auto fake = std::make_shared<FakeAudioStreamBackend>();
	fake->addDevice("", {48000, 1});
	rovuzo_audio_bridge_use_backend(fake);
	struct list srcl = LIST_INIT, playl = LIST_INIT;

	EXPECT_EQ(rovuzo_audio_bridge_register(nullptr, &playl), RV_EINVAL);
	EXPECT_EQ(rovuzo_audio_bridge_register(&srcl, nullptr), RV_EINVAL);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices("a", nullptr), RV_EAGAIN);
	int32_t status = 5;
	EXPECT_EQ(rovuzo_audio_bridge_last_open_failure(&status), nullptr);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(rovuzo_audio_bridge_last_open_failure(nullptr), nullptr);

	ASSERT_EQ(rovuzo_audio_bridge_register(&srcl, &playl), 0);
	EXPECT_EQ(rovuzo_audio_bridge_register(&srcl, &playl), RV_EALREADY);
	EXPECT_NE(ausrc_find(&srcl, ROVUZO_AUDIO_BRIDGE_NAME), nullptr);
	EXPECT_NE(auplay_find(&playl, ROVUZO_AUDIO_BRIDGE_NAME), nullptr);

	rovuzo_audio_bridge_get_stats(nullptr);
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.version, 4u);
	EXPECT_EQ(st.size, 752u);
	EXPECT_EQ(st.route_generation, 1u);
	// Everything after the generation is 0 except version and size.
	st.version = st.size = 0;
	st.route_generation = 0;
	st.pump_signals = 0; // registration may already have woken the pump
	rovuzo_audio_bridge_stats zero{};
	EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);

	rovuzo_audio_bridge_unregister();
	rovuzo_audio_bridge_unregister(); // no-op
	EXPECT_EQ(ausrc_find(&srcl, ROVUZO_AUDIO_BRIDGE_NAME), nullptr);
	EXPECT_EQ(auplay_find(&playl, ROVUZO_AUDIO_BRIDGE_NAME), nullptr);
	// A second registration works and starts from fresh counters.
	ASSERT_EQ(rovuzo_audio_bridge_register(&srcl, &playl), 0);
	EXPECT_EQ(stats().route_failures, 0u);
	rovuzo_audio_bridge_unregister();
	rovuzo_audio_bridge_use_backend(nullptr);
}

using AudioBridge = BridgeFixture;

TEST_F(AudioBridge, RefusesOtherFormatsAndANinthSlot)
{
	struct Case {
		uint32_t rate;
		uint8_t ch;
		int fmt;
	};
	for (Case c : {Case{16000, 1, AUFMT_S16LE}, Case{48000, 2, AUFMT_S16LE}, Case{48000, 1, AUFMT_FLOAT}}) {
		SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << int(c.ch) << " ch, format " << c.fmt);
		Source s;
		Player p;
		EXPECT_EQ(add_source(&s, nullptr, source_prm(c.rate, c.ch, c.fmt)), RV_ENOTSUP);
		EXPECT_EQ(add_player(&p, nullptr, player_prm(c.rate, c.ch, c.fmt)), RV_ENOTSUP);
		EXPECT_EQ(s.st, nullptr);
	}
	for (int i = 0; i < 8; i++) {
		source();
		player();
	}
	Source s9;
	Player p9;
	EXPECT_EQ(add_source(&s9), RV_ENOSPC);
	EXPECT_EQ(add_player(&p9), RV_ENOSPC);
	EXPECT_EQ(stats().sources, 8u);
	EXPECT_EQ(stats().players, 8u);
	// The eight keep working.
	ASSERT_TRUE(drive_until([&] {
		return std::all_of(sources.begin(), sources.end(), [](auto &s) { return s->frames > 3; }) &&
		       std::all_of(players.begin(), players.end(), [](auto &p) { return p->frames > 3; });
	})) << log.text();
}

TEST_F(AudioBridge, DeviceNames)
{
	const uint64_t g0 = stats().route_generation;
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(nullptr, ""), 0);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(nullptr, nullptr), 0);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices("default", "default"), 0); // the stored names
	EXPECT_EQ(stats().route_generation, g0);

	const std::string ok(511, 'm'), tool(512, 'm');
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(tool.c_str(), nullptr), RV_ENAMETOOLONG);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(nullptr, tool.c_str()), RV_ENAMETOOLONG);
	EXPECT_EQ(stats().route_generation, g0);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(ok.c_str(), nullptr), 0);
	EXPECT_EQ(stats().route_generation, g0 + 1);
	EXPECT_EQ(rovuzo_audio_bridge_set_devices(ok.c_str(), nullptr), 0);
	EXPECT_EQ(stats().route_generation, g0 + 1);
}

// What one registration chose is not carried into the next: the engine
// registers the bridge at every start.
TEST_F(AudioBridge, RegistrationAfterUnregisterStartsClean)
{
	const std::string longest(511, 'm');
	ASSERT_EQ(rovuzo_audio_bridge_set_devices(longest.c_str(), "uid:gone"), 0);
	player();
	ASSERT_TRUE(log.wait_for(6, 3)) << log.text();
	EXPECT_GT(stats().route_generation, 1u);
	players.clear();
	rovuzo_audio_bridge_unregister();

	log.clear();
	rovuzo_audio_bridge_set_route_state_handler(RouteLog::handler, &log);
	ASSERT_EQ(rovuzo_audio_bridge_register(&ausrcl, &auplayl), 0);
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.route_generation, 1u);
	EXPECT_EQ(st.render_missing, 0u);
	// Both directions are back on the default devices.
	source();
	player();
	ASSERT_TRUE(drive_until([&] { return stats().route_running && stats().capture_nominal_rate; })) << log.text();
	EXPECT_EQ(log.count(5, 2) + log.count(6, 3), 0u) << log.text();
	EXPECT_EQ(stats().route_generation, 1u);
}

TEST_F(AudioBridge, MovesAudioBothWays)
{
	player(nullptr, [](uint64_t) { return int16_t(1234); });
	Source &s = source();
	// The route may first open for the player alone and take in capture
	// when the source arrives.
	ASSERT_TRUE(drive_until([&] { return stats().route_running && stats().capture_nominal_rate; }, 3000ms, {77}))
		<< log.text();
	EXPECT_EQ(log.states().front(), std::make_pair(1, 0));
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.route_running, 1u);
	EXPECT_NE(st.route_id, 0u);
	EXPECT_EQ(st.players, 1u);
	EXPECT_EQ(st.sources, 1u);
	EXPECT_EQ(st.capture_nominal_rate, 48000u);
	EXPECT_EQ(st.capture_converted, 0u);
	EXPECT_EQ(st.last_route_report, 2u);

	ASSERT_TRUE(drive_until(
		[&] {
			std::lock_guard lock(s.m);
			return s.samples.size() >= 4800 &&
			       std::count(played.begin(), played.end(), int16_t(1234)) >= 4800;
		},
		3000ms, {77}));
	{
		std::lock_guard lock(s.m);
		// Past the first frames the source hears what the device recorded.
		EXPECT_TRUE(std::all_of(s.samples.end() - 960, s.samples.end(), [](int16_t v) { return v == 77; }));
	}
	st = stats();
	EXPECT_GT(st.render_calls, 0u);
	EXPECT_GT(st.capture_calls, 0u);
	EXPECT_EQ(st.min_render_frames, 480u);
	EXPECT_EQ(st.max_capture_frames, 480u);
	EXPECT_GT(st.render_callback.count, 0u);
	EXPECT_EQ(st.render_first_callback.count, 1u);
}

TEST_F(AudioBridge, ConvertsA44100StereoCaptureDevice)
{
	fake->addDevice("mic", {44100, 2});
	Source &s = source("uid:mic");
	ASSERT_TRUE(drive_until([&] { return s.frames >= 20; }, 3000ms, {300, 100})) << log.text();
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.capture_nominal_rate, 44100u);
	EXPECT_EQ(st.capture_converted, 1u);
	std::lock_guard lock(s.m);
	// Stereo is averaged: 300 and 100 make 200.
	EXPECT_EQ(s.samples.back(), 200);
}

// Capture is asked for buffers of one frame time at the device's own rate,
// so no captured sample waits more than 10 ms for its callback; playback
// keeps 10 ms buffers at 48 kHz.
TEST_F(AudioBridge, AsksEveryCaptureDeviceForTenMillisecondBuffers)
{
	struct Case {
		const char *device;
		rovuzo::platform::StreamFormat format;
		uint32_t frames;
	};
	const Case cases[] = {
		{"uid:mic48", {48000, 1}, 480}, {"uid:mic44", {44100, 2}, 441}, {"uid:mic16", {16000, 1}, 160}};
	for (const Case &c : cases)
		fake->addDevice(c.device + 4, c.format);
	player();
	source(cases[0].device);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.device);
		ASSERT_EQ(rovuzo_audio_bridge_set_devices(c.device, nullptr), 0);
		ASSERT_TRUE(drive_until([&] {
			const rovuzo_audio_bridge_stats st = stats();
			return st.route_running && st.capture_nominal_rate == c.format.rate;
		})) << log.text();
		EXPECT_EQ(fake->lastBufferFrames(StreamDirection::record), c.frames);
		EXPECT_EQ(fake->lastBufferFrames(StreamDirection::playback), 480u);
	}
}

TEST_F(AudioBridge, RouteFactsStayZeroUntilConfirmed)
{
	player();
	ASSERT_TRUE(eventually([] { return rovuzo::bridge::bridge().route_published.load() != 0; })) << log.text();
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_EQ(st.route_running, 0u);
	EXPECT_EQ(st.route_id, 0u);
	EXPECT_EQ(st.render_nominal_rate, 0u);
	EXPECT_EQ(st.render_transport, 0u);
	EXPECT_EQ(st.duplex_same_device, 0u);
	EXPECT_EQ(st.route_generation, 1u);
}

TEST_F(AudioBridge, NamedPlaybackDeviceMissingUntilAdded)
{
	ASSERT_EQ(rovuzo_audio_bridge_set_devices(nullptr, "uid:speaker"), 0);
	player();
	ASSERT_TRUE(log.wait_for(6, 3)) << log.text();
	const int attempts = fake->opensAttempted();
	std::this_thread::sleep_for(400ms);
	EXPECT_EQ(log.count(6, 3), 1u);
	EXPECT_EQ(fake->opensAttempted(), attempts);
	EXPECT_EQ(stats().render_missing, 1u);
	int32_t status = 0;
	EXPECT_STREQ(rovuzo_audio_bridge_last_open_failure(&status), "render-resolve");
	EXPECT_EQ(status, 0x21646576); // '!dev'

	fake->addDevice("speaker", {48000, 1});
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
}

TEST_F(AudioBridge, RetriesThenGivesUp)
{
	struct Case {
		uint32_t transport;
		uint64_t attempts;
	};
	for (Case c : {Case{0, 4}, Case{3, 7}}) {
		SCOPED_TRACE(testing::Message() << "transport " << c.transport);
		const std::string name = "mic" + std::to_string(c.transport);
		fake->addDevice(name, {48000, 1}, c.transport);
		fake->failNextOpens(StreamDirection::record, RV_EIO, 100);
		log.clear();
		const uint64_t before = stats().open_attempts;
		ASSERT_EQ(rovuzo_audio_bridge_set_devices(("uid:" + name).c_str(), nullptr), 0);
		Source s;
		ASSERT_EQ(add_source(&s), 0);
		ASSERT_TRUE(log.wait_for(4, 5, 8000ms)) << log.text();
		EXPECT_EQ(stats().open_attempts - before, c.attempts);
		EXPECT_EQ(log.count(3, 1), c.attempts - 1);
		int32_t status = 0;
		EXPECT_STREQ(rovuzo_audio_bridge_last_open_failure(&status), "capture-start");
		EXPECT_EQ(status, RV_EIO);
		// Final: nothing more until the devices or the wants change.
		std::this_thread::sleep_for(300ms);
		EXPECT_EQ(stats().open_attempts - before, c.attempts);
		fake->failNextOpens(StreamDirection::record, 0, 0);
	}
	EXPECT_EQ(stats().exhausted_routes, 2u);
}

TEST_F(AudioBridge, StandbyKeepsTheOutputBriefly)
{
	players.push_back(std::make_unique<Player>());
	ASSERT_EQ(add_player(players.back().get()), 0);
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
	players.clear();
	ASSERT_TRUE(log.wait_for(9, 0)) << log.text();
	const int opened = fake->opensAttempted();
	EXPECT_EQ(fake->openCount(StreamDirection::playback), 1);
	// A user within 1.5 s gets the same output.
	log.clear();
	player();
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
	EXPECT_EQ(fake->opensAttempted(), opened);
	EXPECT_EQ(log.count(1, 0), 0u);
	// Otherwise it goes after 1.5 s.
	log.clear();
	const auto left = std::chrono::steady_clock::now();
	players.clear();
	ASSERT_TRUE(log.wait_for(0, 0, 4000ms)) << log.text();
	EXPECT_GE(std::chrono::steady_clock::now() - left, 1400ms);
	EXPECT_EQ(fake->openCount(StreamDirection::playback), 0);
	EXPECT_EQ(log.states().front(), std::make_pair(9, 0));
}

TEST_F(AudioBridge, CaptureDeviceChangeReopensOnlyCapture)
{
	fake->addDevice("mic1", {48000, 1});
	fake->addDevice("mic2", {16000, 1});
	player();
	Source &s = source("uid:mic1");
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; }, 3000ms, {11})) << log.text();
	const int opened = fake->opensAttempted();
	log.clear();
	ASSERT_EQ(rovuzo_audio_bridge_set_devices("uid:mic2", nullptr), 0);
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; }, 3000ms, {22})) << log.text();
	EXPECT_EQ(log.states().front(), std::make_pair(8, 0));
	EXPECT_EQ(fake->opensAttempted(), opened + 1);
	EXPECT_EQ(stats().capture_nominal_rate, 16000u);
	// Samples of the old device never follow those of the new one.
	const uint64_t seen = s.frames;
	ASSERT_TRUE(drive_until([&] { return s.frames > seen + 20; }, 3000ms, {22}));
	std::lock_guard lock(s.m);
	auto first22 = std::find(s.samples.begin(), s.samples.end(), int16_t(22));
	ASSERT_NE(first22, s.samples.end());
	EXPECT_EQ(std::find(first22, s.samples.end(), int16_t(11)), s.samples.end());
}

TEST_F(AudioBridge, LostStreamsAreReopened)
{
	player();
	source();
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
	const uint64_t outages = stats().route_outage.count;
	log.clear();
	// The server goes away and the first reopen fails too.
	fake->failNextOpens(StreamDirection::record, RV_EPIPE, 1);
	fake->failAll(RV_EPIPE);
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
	EXPECT_GT(log.count(8, 0), 0u);
	rovuzo_audio_bridge_stats st = stats();
	EXPECT_GE(st.hal_operation_failures, 2u);
	EXPECT_EQ(st.route_outage.count, outages + 1);

	// Exhausted retries wait for a device change, which a server that
	// came back reports.
	log.clear();
	fake->failNextOpens(StreamDirection::record, RV_EPIPE, 4);
	fake->failAll(RV_EPIPE);
	ASSERT_TRUE(log.wait_for(4, 5)) << log.text();
	fake->notify(rovuzo::platform::DeviceChange::default_input);
	ASSERT_TRUE(drive_until([&] { return log.count(2, 0) > 0; })) << log.text();
}

TEST_F(AudioBridge, LimiterNeverWraps)
{
	for (int i = 0; i < 2; i++)
		player(nullptr, [](uint64_t) { return int16_t(32767); });
	ASSERT_TRUE(drive_until([&] { return stats().limited_calls > 5; })) << log.text();
	// Judge the last periods: the first ones may have had one player only.
	played.clear();
	ASSERT_TRUE(drive_until([&] { return played.size() >= 4800; }));
	EXPECT_LE(*std::max_element(played.end() - 2400, played.end()), 32766);
	EXPECT_GE(*std::min_element(played.end() - 2400, played.end()), 0);
	EXPECT_GE(stats().peak_mix, 65534u);
	EXPECT_GT(stats().attenuated_frames, 0u);
}

// Route-state delivery straight through the reporting call.
TEST_F(AudioBridge, ReportsOnceAndWaitsForARunningHandler)
{
	using namespace rovuzo::bridge;
	log.clear();
	report_route_state(3, 1);
	report_route_state(3, 1);
	report_route_state(3, 4);
	EXPECT_EQ(log.count(3, 1), 1u);
	EXPECT_EQ(log.count(3, 4), 1u);

	// Replacing a handler waits for its running call.
	struct Slow {
		std::atomic<bool> inside{false};
		std::atomic<bool> finished{false};
	} slow;
	rovuzo_audio_bridge_set_route_state_handler(
		[](int32_t, int32_t, void *arg) {
			auto *s = static_cast<Slow *>(arg);
			s->inside = true;
			std::this_thread::sleep_for(200ms);
			s->finished = true;
		},
		&slow);
	std::thread t([] { report_route_state(3, 6); });
	ASSERT_TRUE(eventually([&] { return slow.inside.load(); }));
	rovuzo_audio_bridge_set_route_state_handler(RouteLog::handler, &log);
	EXPECT_TRUE(slow.finished);
	t.join();
}

TEST_F(AudioBridge, FailureLatchTurnsEveryReportIntoFailed)
{
	// The latch lasts for the life of the process: it is set in a child so
	// that the tests after this one still get a working bridge.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto latch = [this] {
		using namespace rovuzo::bridge;
		std::string bad;
		auto check = [&](bool ok, const char *what) {
			if (!ok)
				bad += std::string(what) + "\n";
		};
		// Delivered on the bridge's device thread.
		static std::mutex tones_lock;
		static std::vector<std::array<uint64_t, 4>> tones;
		rovuzo_audio_bridge_set_tone_delivery_handler(
			[](uint32_t slot, uint64_t h, uint32_t state, uint32_t reason, void *) {
				std::lock_guard g(tones_lock);
				tones.push_back({slot, h, state, reason});
			},
			nullptr);
		const auto delivered = [] {
			std::lock_guard g(tones_lock);
			return tones;
		};
		uint64_t h = 0;
		const int16_t one = 1;
		check(rovuzo_audio_tone_bus_play_tracked(2, &one, 1, 1, &h, 1.0f) == 0, "tone plays");
		log.clear();
		bridge().device_generation.store(UINT64_MAX - 2);
		check(rovuzo_audio_bridge_set_devices("uid:other", nullptr) == RV_EOVERFLOW, "EOVERFLOW");
		// The device thread, woken by the latch, may deliver the 4/6 itself
		// (the latch's own report of the same state is then not repeated),
		// so it can land just after the call returns.
		check(log.wait_for(4, 6), "a 4/6 report");
		check(rovuzo_audio_bridge_set_devices("uid:again", nullptr) == RV_EIO, "EIO after latch");
		report_route_state(2, 0);
		report_route_state(1, 0);
		// A device-thread report from before the latch may still land after
		// the clear above; from the 4/6 on there is nothing else.
		const auto states = log.states();
		const auto first = std::find(states.begin(), states.end(), std::pair<int32_t, int32_t>{4, 6});
		if (first == states.end() || first + 1 != states.end())
			bad += "reports: " + log.text() + "\n";
		check(first != states.end() && first + 1 == states.end(), "later reports are 4/6 and not repeated");
		check(rovuzo_audio_tone_bus_play_tracked(2, &one, 1, 1, &h, 1.0f) == RV_EIO, "tones refused");
		check(eventually([&] { return !delivered().empty(); }), "the playing tone ends");
		const auto got = delivered();
		check(got.size() == 1 && got[0][2] == 3 && got[0][3] == 3, "it failed with reason 3");
		rovuzo_audio_bridge_unregister();
		struct list a = LIST_INIT, b = LIST_INIT;
		check(rovuzo_audio_bridge_register(&a, &b) == RV_EIO, "registration refused");
		fprintf(stderr, "%s", bad.c_str());
		std::_Exit(bad.empty() ? 0 : 1);
	};
	EXPECT_EXIT(latch(), ::testing::ExitedWithCode(0), "");
}

// The SIP thread's loop runs on the test thread; the devices are driven from
// a timer on it.
TEST_F(AudioBridge, MissingExplicitCaptureIsReportedOncePerSource)
{
	ASSERT_EQ(base_init(), 0);
	fake->addDevice("mic", {48000, 1});
	Source &s = source("uid:mic");
	struct Ctx {
		AudioBridge *self;
		Source *s;
		int ticks = 0;
		bool removed = false;
		int after = 0;
		struct tmr t = {};
	} ctx{this, &s};
	struct Runner {
		static void run(void *arg)
		{
			auto *c = static_cast<Ctx *>(arg);
			c->self->drive();
			if (!c->removed && c->self->log.count(2, 0) > 0) {
				c->self->fake->removeDevice("mic");
				c->removed = true;
			}
			bool got;
			{
				std::lock_guard lock(c->s->m);
				got = !c->s->errors.empty();
			}
			// Keep running a while after the first error to see no second.
			if ((got && ++c->after > 50) || ++c->ticks > 500) {
				base_cancel();
				return;
			}
			tmr_start(&c->t, 10, run, c);
		}
	};
	tmr_start(&ctx.t, 10, Runner::run, &ctx);
	EXPECT_EQ(base_main(nullptr), 0);
	tmr_cancel(&ctx.t);
	EXPECT_TRUE(ctx.removed) << log.text();
	{
		std::lock_guard lock(s.m);
		ASSERT_EQ(s.errors.size(), 1u) << log.text();
		EXPECT_EQ(s.errors[0].first, RV_ENODEV);
		EXPECT_EQ(s.errors[0].second, "explicit capture route unavailable");
	}
	EXPECT_EQ(log.count(5, 2), 1u) << log.text();
	EXPECT_EQ(stats().capture_notifications, 1u);
	sources.clear();
	players.clear();
	rovuzo_audio_bridge_unregister();
	base_close();
}

TEST(AudioBridgeRing, TimestampsUnitsAndDrops)
{
	using rovuzo::bridge::Ring;
	auto ring = std::make_unique<Ring>();
	int16_t in[480], out[481];
	for (int i = 0; i < 480; i++)
		in[i] = int16_t(i);
	bool nonmono = false;
	ASSERT_TRUE(ring->write(in, 480, 1000000, 7, &nonmono));
	EXPECT_FALSE(nonmono);
	// Same start time again: moved past the last one and flagged.
	ASSERT_TRUE(ring->write(in, 480, 1000000, 7, &nonmono));
	EXPECT_TRUE(nonmono);
	EXPECT_FALSE(ring->write(in, 0, 1, 7, &nonmono));
	uint64_t first = 0, last = 0;
	EXPECT_EQ(ring->read(out, 480, 0, &first, &last), Ring::kMissing);
	EXPECT_EQ(ring->read(out, 480, 8, &first, &last), Ring::kOtherUnit);
	EXPECT_EQ(ring->read(out, 961, 7, &first, &last), Ring::kShort);
	ASSERT_EQ(ring->read(out, 480, 7, &first, &last), Ring::kOk);
	EXPECT_EQ(first, 1000000u);
	ASSERT_EQ(ring->read(out, 480, 7, &first, &last), Ring::kOk);
	EXPECT_GT(first, 1000000u + 479u * 1000000000u / 48000u);
	EXPECT_EQ(out[479], 479);

	// Dropping up to a unit keeps that unit's samples.
	ASSERT_TRUE(ring->write(in, 100, 5000000000, 7, &nonmono));
	ASSERT_TRUE(ring->write(in, 50, 6000000000, 9, &nonmono));
	EXPECT_EQ(ring->drop(9), 100u);
	EXPECT_EQ(ring->fill(), 50u);
	EXPECT_EQ(ring->drop(0), 50u);
	// A full ring refuses.
	for (int i = 0; i < 34; i++)
		ring->write(in, 480, 0, 9, &nonmono);
	EXPECT_FALSE(ring->write(in, 480, 0, 9, &nonmono));
}

TEST(AudioBridgeUnits, HandlesAreReusedUnderNewGenerations)
{
	using namespace rovuzo::bridge;
	auto reg = std::make_unique<UnitRegistry>();
	auto *route = reinterpret_cast<Route *>(uintptr_t(0x1000));
	UnitHandle stale;
	// More units than handles: each is closed before the next.
	for (uint32_t i = 0; i < kUnitHandles + 100; i++) {
		UnitHandle h;
		ASSERT_TRUE(reg->add(kRender, route, &h)) << "unit " << i;
		uint32_t e = 0;
		ASSERT_EQ(reg->enter(h, kRender, &e), nullptr) << "entries start closed";
		ASSERT_TRUE(reg->open(h));
		ASSERT_EQ(reg->enter(h, kRender, &e), route) << "unit " << i;
		reg->leave(e);
		ASSERT_TRUE(reg->remove(h, kRender, route)) << "unit " << i;
		if (i == 0)
			stale = h;
	}
	EXPECT_EQ(reg->handlesInUse(), 0u);
	uint32_t e = 0;
	EXPECT_EQ(reg->enter(stale, kRender, &e), nullptr);
	EXPECT_FALSE(reg->remove(stale, kRender, route));

	// Eight live units fill the registry; a stale handle reused by a new
	// unit does not reach it.
	std::vector<UnitHandle> live(8);
	for (auto &h : live)
		ASSERT_TRUE(reg->add(kCapture, route, &h));
	UnitHandle ninth;
	EXPECT_FALSE(reg->add(kCapture, route, &ninth));
	EXPECT_FALSE(reg->matches(live[0], kRender, route));
	EXPECT_TRUE(reg->matches(live[0], kCapture, route));
	for (auto &h : live)
		ASSERT_TRUE(reg->remove(h, kCapture, route));
}

} // namespace
