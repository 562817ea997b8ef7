// The engine's audio commands and records: transmit gain and its filter,
// the audio-processing settings word, route reports turned into backend
// states, tone-delivery forwarding, device selection, prewarm and releasing
// call audio; and on a private PulseAudio server, prewarm, echo
// cancellation, tones through the engine, a live device switch in a call and
// a call's named output that goes away and comes back.
#include "../../base/tests/scoped_env.h"
#include "audio_bridge_fixture.h"
#include "engine_harness.h"

#include "audio_cmds.h"
#include "shim_state.h"

#include <shim/audio_processing.h>
#include <shim/audio_tone_bus.h>

#include <base/errnum.h>
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

using namespace engine_test;

namespace {

// Records of slots 14 and 16.
struct AudioRecords {
	// Guards both vectors. The records arrive through engine callbacks while a test polls, so the
	// readers below lock too and hand back copies instead of references.
	std::mutex m;
	std::vector<engine_audio_backend_state> backend;
	std::vector<engine_tone_delivery> tones;
	// A single static instance, because the callbacks that audio_config installs capture nothing
	// and need a fixed place to store into. Its contents outlive a test, which is why the
	// fixture's SetUp clears it.
	static AudioRecords &get()
	{
		static AudioRecords r;
		return r;
	}
	void clear()
	{
		std::lock_guard lock(m);
		backend.clear();
		tones.clear();
	}
	// Returns a snapshot, so a caller can use front() or back() while further records come in.
	// Callers that poll check for empty first, since the list starts empty after clear().
	std::vector<engine_audio_backend_state> backends()
	{
		std::lock_guard lock(m);
		return backend;
	}
	// Picks the records of one handle, as (state, reason) pairs in order of arrival. An unknown
	// handle gives an empty vector, so a waiting test can simply compare the size with the number
	// of records it expects.
	std::vector<std::pair<uint32_t, uint32_t>> tone(uint64_t h)
	{
		std::lock_guard lock(m);
		std::vector<std::pair<uint32_t, uint32_t>> v;
		for (auto &t : tones)
			if (t.handle == h)
				v.emplace_back(t.state, t.reason);
		return v;
	}
};

// The harness's start configuration with the two audio callbacks filled in. Tests that need their
// own SIP port or log level take this and change it before start_engine; the others go through the
// fixture's start().
engine_start_config audio_config(const std::string &dir)
{
	engine_start_config c = start_config(dir);
	c.on_audio_backend_state = [](const engine_audio_backend_state *r) {
		// The record is normalised into a local copy before the lock is taken, so the lock covers
		// just the push. Tests then look at the normalised form, not at the engine's memory.
		engine_audio_backend_state copy;
		EXPECT_EQ(engine_normalize_audio_backend_state(&copy, sizeof copy, r), 0);
		auto &a = AudioRecords::get();
		std::lock_guard lock(a.m);
		a.backend.push_back(copy);
	};
	c.on_tone_delivery = [](const engine_tone_delivery *r) {
		// Size and version are checked for every record that arrives, whichever test is running,
		// and the record is then copied by value.
		EXPECT_EQ(r->size, 32u);
		EXPECT_EQ(r->version, 1u);
		auto &a = AudioRecords::get();
		std::lock_guard lock(a.m);
		a.tones.push_back(*r);
	};
	return c;
}

using Env = std::map<std::string, std::string>;
// Stands at file scope because the reader below ignores its context argument and looks names up
// here each time it is asked. It has to keep its contents for as long as that reader is installed.
Env g_env;

// Replaces the whole map, so a variable from an earlier case does not linger. The installed reader
// answers 0 for a name that is not in the map, and otherwise writes the value, cut to the given
// size, and answers 1.
void use_env(const Env &env)
{
	g_env = env;
	engine_set_environment_reader(
		[](const char *name, char *value, size_t size, void *) {
			auto it = g_env.find(name);
			if (it == g_env.end())
				return 0;
			snprintf(value, size, "%s", it->second.c_str());
			return 1;
		},
		nullptr);
}

TEST(EngineAudio, TransmitGain)
{
	struct Case {
		float in, stored;
	};
	// Gain is held within 0 to 1: 2.5 is stored as 1 and -1 as 0. NaN and infinity are stored as
	// 1. The setter answers 0 for all of these, so a caller learns of the correction only by
	// reading the gain back.
	for (Case c : {Case{std::nanf(""), 1.0f}, Case{INFINITY, 1.0f}, Case{2.5f, 1.0f}, Case{-1.0f, 0.0f},
		     Case{0.25f, 0.25f}}) {
		EXPECT_EQ(engine_set_tx_gain(c.in), 0);
		EXPECT_EQ(rovuzo::shim::audio_tx_gain(), c.stored) << c.in;
	}

	struct Frame {
		int fmt;
		float gain;
		std::vector<float> in, out;
	};
	// Halves round away from zero in the 16-bit format: 3 at gain 0.5 is 1.5 and becomes 2, -3
	// becomes -2, and 32767 gives 16383.5 and becomes 16384. Float samples are limited to -1..1
	// even at gain 1, so 1.5 comes out as 1.0.
	const Frame frames[] = {
		{AUFMT_S16LE, 0.5f, {3, -3, 1000, -32768, 32767}, {2, -2, 500, -16384, 16384}},
		{AUFMT_S16LE, 0.0f, {5, -7, 32767}, {0, 0, 0}},
		{AUFMT_S16LE, 2.0f, {20000, -20000}, {20000, -20000}}, // gains above 1 are 1
		{AUFMT_FLOAT, 0.5f, {0.5f, -1.0f}, {0.25f, -0.5f}},
		{AUFMT_FLOAT, 1.0f, {1.5f, -2.0f}, {1.0f, -1.0f}},
	};
	for (const Frame &f : frames) {
		SCOPED_TRACE(testing::Message() << "format " << f.fmt << " gain " << f.gain);
		if (f.fmt == AUFMT_S16LE) {
			// The table keeps all samples as float. Every 16-bit integer has an exact float value,
			// so converting there and back adds no error and the vectors can be compared for
			// equality.
			std::vector<int16_t> v(f.in.begin(), f.in.end());
			rovuzo::shim::audio_apply_gain(f.fmt, v.data(), v.size(), f.gain);
			EXPECT_EQ(std::vector<float>(v.begin(), v.end()), f.out);
		} else {
			std::vector<float> v = f.in;
			rovuzo::shim::audio_apply_gain(f.fmt, v.data(), v.size(), f.gain);
			EXPECT_EQ(v, f.out);
		}
	}
	// The first table left 0.25 stored, and the gain belongs to the process, not to one test.
	// Unity is put back for the tests that follow.
	EXPECT_EQ(engine_set_tx_gain(1.0f), 0);
}

TEST(EngineAudio, SettingsWordFromTheEnvironment)
{
	struct Case {
		Env env;
		bool echo;
		uint32_t word;
	};
	// The rows show the layout: bit 0 is echo cancellation, bit 1 noise suppression, bits 2 and 3
	// its level, the delay in ms starts at bit 4, and bit 14 is delay-agnostic. Delay 900 is held
	// to 500 and 5 is raised to 10, while 0 stays 0. The third row is 1 + (2 << 2) + (500 << 4) =
	// 8009. The largest delay, 500, fits in ten bits and so stays below bit 14.
	const Case cases[] = {
		{{}, true, 1u | 1u << 2},
		{{}, false, 1u << 2},
		{{{"ROVUZO_ENGINE_AEC_DELAY_MS", "900"}, {"ROVUZO_ENGINE_AEC_NS_LEVEL", "high"}}, true,
			1u | 2u << 2 | 500u << 4},
		{{{"ROVUZO_ENGINE_AEC_NS", "1"}, {"ROVUZO_ENGINE_AEC_NS_LEVEL", "low"},
			 {"ROVUZO_ENGINE_AEC_DELAY_MS", "5"}, {"ROVUZO_ENGINE_AEC_DELAY_AGNOSTIC", "yes"}},
			false, 1u << 1 | 0u << 2 | 10u << 4 | 1u << 14},
		{{{"ROVUZO_ENGINE_AEC_NS_LEVEL", "veryhigh"}, {"ROVUZO_ENGINE_AEC_DELAY_MS", "0"}}, true, 1u | 3u << 2},
	};
	for (const Case &c : cases) {
		// No engine runs here. The word is worked out from the reader at each call, so swapping
		// the map between two calls is enough to change the result.
		use_env(c.env);
		EXPECT_EQ(rovuzo::shim::audio_settings_word(c.echo), c.word) << c.env.size() << " variables";
	}
	engine_set_environment_reader(nullptr, nullptr);
}

TEST(EngineAudio, RouteReportsToBackendWords)
{
	struct Case {
		int32_t state, reason;
		uint32_t lifecycle, availability, stage, failure;
	};
	// Neither number is passed through unchanged. State 2 becomes lifecycle 3, but 8 becomes 5 and
	// 9 becomes 7; states 4, 5 and 6 share lifecycle 6 with availability 2 and stage 2. Reasons 4
	// and 6 come out as failures 6 and 4, and reason 9 as 7. State 12 gives lifecycle 0 while its
	// reason is still reported.
	const Case cases[] = {
		{0, 0, 1, 1, 0, 0},
		{1, 0, 2, 1, 0, 0},
		{2, 0, 3, 1, 0, 0},
		{3, 1, 4, 1, 0, 1},
		{3, 4, 4, 1, 0, 6},
		{4, 5, 6, 2, 2, 5},
		{4, 6, 6, 2, 2, 4},
		{5, 2, 6, 2, 2, 2},
		{6, 3, 6, 2, 2, 3},
		{8, 0, 5, 1, 0, 0},
		{9, 0, 7, 1, 0, 0},
		{12, 9, 0, 1, 0, 7},
	};
	for (const Case &c : cases) {
		auto w = rovuzo::shim::audio_route_words(c.state, c.reason);
		EXPECT_EQ(w.lifecycle, c.lifecycle) << c.state << "/" << c.reason;
		EXPECT_EQ(w.availability, c.availability) << c.state << "/" << c.reason;
		EXPECT_EQ(w.stage, c.stage) << c.state << "/" << c.reason;
		EXPECT_EQ(w.failure, c.failure) << c.state << "/" << c.reason;
	}
}

// Fixture for tests with a running engine. SetUp empties both recorders and installs env but does
// not start anything, so a test can still change env, call use_env again and then start.
class EngineAudioRunning : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		AudioRecords::get().clear();
		use_env(env);
	}
	void start()
	{
		// An ASSERT in here leaves only this helper, not the test that called it. With no call up,
		// the stop_all_audio command writes the "stopped=0 calls=0" line that
		// CommandsRecordsAndRestart looks for.
		engine_start_config c = audio_config(dir.path());
		ASSERT_EQ(start_engine(c), 0);
		ASSERT_EQ(engine_stop_all_audio(), 0) << Recorder::get().all_logs();
	}
	void TearDown() override
	{
		// Runs after a failed ASSERT as well, so a broken test does not leave an engine running
		// for the next one. Some tests have already stopped the engine by then, so a second
		// engine_stop must be accepted. The reader goes last, once the engine has ended.
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}
	// Starts SIPp answering one call (ending it after `timeout`), registers a
	// line on the engine's sip_port and calls SIPp from it.
	void call_sipp(uint16_t sip_port, const char *timeout, std::unique_ptr<sipp::Process> &peer, int32_t &call,
		const char *operation = nullptr, const char *uuid = nullptr)
	{
		// ASSERT needs a void function, so the process and the call id go back through references.
		// SIPp handles one call and exits; with -timeout_error a run that hits the timeout counts
		// as failed, so an exit code of 0 later tells that the call was completed.
		peer = std::make_unique<sipp::Process>(
			std::vector<std::string>{"/usr/bin/sipp", "-sf", scenario("uas_answer.xml"), "-i", "127.0.0.1",
				"-m", "1", "-timeout", timeout, "-timeout_error", "-nostdin"},
			dir.path() + "/sipp.log", true);
		ASSERT_TRUE(peer->up()) << peer->error();
		const uint16_t port = peer->port();
		const std::string line = "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;regint=0";
		// Zero-initialised, so the fields a test does not care about are null or 0. The address
		// points into line, which has to stay alive until the registration returns.
		engine_account_config acc{};
		acc.address = line.c_str();
		int32_t id = -1;
		ASSERT_EQ(engine_register_account(&acc, &id), 0);
		const std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
		ASSERT_EQ(engine_make_call_with_context(id, target.c_str(), operation, uuid, &call), 0)
			<< Recorder::get().all_logs();
	}
	Env env;
	TempDir dir;
};

TEST_F(EngineAudioRunning, CommandsRecordsAndRestart)
{
	// Before the first start each of these commands must answer RV_EAGAIN instead of acting on a
	// stack that is not there.
	EXPECT_EQ(engine_set_sound_devices("a", "b"), RV_EAGAIN);
	EXPECT_EQ(engine_prewarm_audio(1), RV_EAGAIN);
	EXPECT_EQ(engine_set_echo_cancellation(1), RV_EAGAIN);
	EXPECT_EQ(engine_stop_all_audio(), RV_EAGAIN);

	// The second round repeats every check on a fresh engine in the same process. Exact counts,
	// such as one source and one player, would be off if the first stop had left anything
	// attached.
	for (int run = 0; run < 2; run++) {
		SCOPED_TRACE(run ? "after a restart" : "first start");
		AudioRecords::get().clear();
		Recorder::get().clear();
		start();
		auto &r = Recorder::get();
		// The bridge is registered and reported active.
		auto b = AudioRecords::get().backends();
		// Has to be an ASSERT, because front() on an empty vector is undefined.
		ASSERT_FALSE(b.empty());
		EXPECT_EQ(b.front().size, 36u);
		EXPECT_EQ(b.front().version, 2u);
		EXPECT_EQ(b.front().configured, 1u);
		EXPECT_EQ(b.front().active, 1u);
		EXPECT_EQ(b.front().status, 1u);
		EXPECT_EQ(rovuzo::shim::shim().audio_active_backend.load(), 1u);
		EXPECT_TRUE(r.has_log("rovuzo_txgain registered gain=")) << r.all_logs();
		EXPECT_TRUE(r.has_log("audio devices released stopped=0 calls=0"));

		// Echo cancellation publishes the settings word anew.
		const uint64_t changes = rovuzo::shim::audio_settings_changes();
		// Bit 0 of the published word follows each command. The change count is compared with its
		// value from just before, so it need not start at 0; two commands must add exactly 2.
		EXPECT_EQ(engine_set_echo_cancellation(0), 0);
		EXPECT_EQ(rovuzo::shim::audio_settings_published() & 1, 0u);
		EXPECT_EQ(engine_set_echo_cancellation(1), 0);
		EXPECT_EQ(rovuzo::shim::audio_settings_published() & 1, 1u);
		EXPECT_EQ(rovuzo::shim::audio_settings_changes(), changes + 2);

		// Device selection reaches the bridge and the stack configuration.
		rovuzo_audio_bridge_stats st;
		rovuzo_audio_bridge_get_stats(&st);
		const uint64_t gen = st.route_generation;
		// An empty name means the default device. The log shows "stable-uid" where the
		// configuration holds "uid:mic", so the device's own name stays out of the log.
		EXPECT_EQ(engine_set_sound_devices("uid:mic", ""), 0);
		EXPECT_TRUE(r.has_log("config audio updated src=rovuzo_bridge,stable-uid play=rovuzo_bridge,default "
				      "alert=rovuzo_bridge,default"))
			<< r.all_logs();
		EXPECT_STREQ(conf_config()->audio.src_dev, "uid:mic");
		EXPECT_STREQ(conf_config()->audio.play_dev, "default");
		rovuzo_audio_bridge_get_stats(&st);
		// One selection raises the route generation by exactly one, although it changes source and
		// player together.
		EXPECT_EQ(st.route_generation, gen + 1);
		// Null for both goes back to the defaults; the prewarm log line checked next names
		// "default" for source and player.
		EXPECT_EQ(engine_set_sound_devices(nullptr, nullptr), 0);

		// Prewarm attaches a source and a player to the bridge before any
		// call; a device change while idle reopens them; off releases.
		EXPECT_EQ(engine_prewarm_audio(1), 0) << r.all_logs();
		// The repeated command must answer 0 and attach nothing more, which the counts of one
		// source and one player below confirm.
		EXPECT_EQ(engine_prewarm_audio(1), 0); // already on
		EXPECT_TRUE(r.has_log("prewarm: audio opened src=rovuzo_bridge,default play=rovuzo_bridge,default"))
			<< r.all_logs();
		EXPECT_TRUE(r.has_log("prewarm: open timing src="));
		rovuzo_audio_bridge_get_stats(&st);
		EXPECT_EQ(st.sources, 1u);
		EXPECT_EQ(st.players, 1u);
		{
			// The inner block lets go of the shim's lock before the next engine command is issued.
			std::lock_guard<std::mutex> lock(rovuzo::shim::shim().mu);
			EXPECT_TRUE(rovuzo::shim::shim().prewarm_snapshot_taken);
			EXPECT_TRUE(rovuzo::shim::shim().prewarm_snapshot_opened);
		}
		// A selection made while prewarmed and idle closes the open pair and opens a new one. The
		// counts must be 1 and 1 again afterwards; 2 would mean that the old pair was still
		// attached.
		EXPECT_EQ(engine_set_sound_devices("default", "default"), 0);
		EXPECT_TRUE(r.has_log("prewarm: restarting due to idle sound device change"));
		EXPECT_TRUE(r.has_log("prewarm: audio released"));
		rovuzo_audio_bridge_get_stats(&st);
		EXPECT_EQ(st.sources, 1u);
		EXPECT_EQ(st.players, 1u);
		EXPECT_EQ(engine_prewarm_audio(0), 0);
		rovuzo_audio_bridge_get_stats(&st);
		EXPECT_EQ(st.sources, 0u);
		EXPECT_EQ(st.players, 0u);
		{
			std::lock_guard<std::mutex> lock(rovuzo::shim::shim().mu);
			EXPECT_FALSE(rovuzo::shim::shim().prewarm_snapshot_taken);
		}

		// Tone records pass through with their fields; what the record
		// cannot carry is dropped.
		using rovuzo::shim::audio_tone_delivery_handler;
		// The arguments are slot, handle, state and detail. Slot 4 and state 4 are the highest
		// accepted here, as 5 is refused for both, and state 0 is refused too. Of the six calls
		// only the first two leave a record.
		audio_tone_delivery_handler(2, 7, 1, 0, nullptr);
		audio_tone_delivery_handler(4, 8, 4, 12, nullptr); // detail above 7 is 7
		audio_tone_delivery_handler(1, 0, 1, 0, nullptr);  // no handle
		audio_tone_delivery_handler(5, 9, 1, 0, nullptr);  // no such slot
		audio_tone_delivery_handler(1, 9, 5, 0, nullptr);  // no such state
		audio_tone_delivery_handler(1, 9, 0, 0, nullptr);
		{
			auto &a = AudioRecords::get();
			std::lock_guard lock(a.m);
			// Checked before the indexing below. The list was cleared at the top of the loop, so
			// the count covers this round alone.
			ASSERT_EQ(a.tones.size(), 2u);
			EXPECT_EQ(a.tones[0].slot, 2u);
			EXPECT_EQ(a.tones[0].handle, 7u);
			EXPECT_EQ(a.tones[0].state, 1u);
			EXPECT_EQ(a.tones[1].reason, 7u);
			EXPECT_EQ(a.tones[1].reserved20, 0u);
		}

		engine_stop();
		// The bridge went with the engine.
		EXPECT_EQ(rovuzo_audio_bridge_set_devices("x", nullptr), RV_EAGAIN);
		EXPECT_EQ(rovuzo::shim::shim().audio_active_backend.load(), 0u);
	}
}

TEST_F(EngineAudioRunning, AnotherDriverIsReportedActive)
{
	// SetUp has already installed an empty map, so the new one needs its own use_env, before
	// start(), since the driver is chosen while the engine starts.
	env = {{"ROVUZO_ENGINE_AUDIO_DRIVER", "coreaudio"}};
	use_env(env);
	start();
	auto b = AudioRecords::get().backends();
	// Exactly one record is expected here, with configured and active both 3 where the bridge
	// reports 1.
	ASSERT_EQ(b.size(), 1u);
	EXPECT_EQ(b[0].configured, 3u);
	EXPECT_EQ(b[0].active, 3u);
	EXPECT_EQ(b[0].status, 1u);
	// The bridge stays unregistered.
	EXPECT_EQ(rovuzo_audio_bridge_set_devices("x", nullptr), RV_EAGAIN);
	// The command is accepted without the bridge too; what it does to a call in that case is
	// tested further down.
	EXPECT_EQ(engine_set_echo_cancellation(1), 0);
}

// The device modules are loaded at every start; with no sound server to
// reach they stay out and the log says why, and the engine runs on.
TEST_F(EngineAudioRunning, DeviceModulesWithoutASoundServerAreLeftOutWithTheReason)
{
	// libpulse reads the real environment, not the engine's reader.
	ScopedEnv nowhere("PULSE_SERVER", "unix:" + dir.path() + "/no-such-server");
	// The same lines are expected under both drivers, because the modules are tried even when the
	// bridge carries the audio. The last line of the list shows that the start got through in
	// spite of them.
	for (const char *driver : {"coreaudio", "rovuzo_bridge"}) {
		SCOPED_TRACE(driver);
		Recorder::get().clear();
		env = {{"ROVUZO_ENGINE_AUDIO_DRIVER", driver}};
		use_env(env);
		start();
		auto &r = Recorder::get();
		for (const char *line : {"coreaudio: sound server not reachable",
			     "module coreaudio: ", "audiounit: sound server not reachable",
			     "audiounit: AUHAL not found", "module audiounit: ", "engine shim ready"})
			EXPECT_TRUE(r.has_log(line)) << line << "\n" << r.all_logs();
		// Looks into the stack's own registries, so a module that logged its failure but
		// registered its driver anyway would be caught.
		EXPECT_EQ(nullptr, auplay_find(uacore_auplayl(), "coreaudio"));
		EXPECT_EQ(nullptr, ausrc_find(uacore_ausrcl(), "audiounit"));
		engine_stop();
	}
}

// Under a driver other than the bridge, echo cancellation is the
// "webrtc_aec" filter: switching it reaches the filter chains of a call
// that is already running, not only those of later calls.
TEST_F(EngineAudioRunning, EchoCancellationUnderAnotherDriverReachesARunningCall)
{
	if (!std::filesystem::exists("/usr/bin/sipp"))
		GTEST_SKIP() << "peer missing: sipp";
	// A generated source and a file player need no sound server, so the call has running filter
	// chains on a machine without audio devices.
	env = {{"ROVUZO_ENGINE_AUDIO_DRIVER", "coreaudio"}, {"ROVUZO_ENGINE_AUDIO_SOURCE", "ausine,440"},
		{"ROVUZO_ENGINE_AUDIO_PLAYER", "aufile,rx.wav"}};
	use_env(env);
	engine_start_config c = audio_config(dir.path());
	const uint16_t sip_port = free_sip_port();
	c.sip_port = sip_port;
	ASSERT_EQ(start_engine(c), 0);
	auto &r = Recorder::get();

	std::unique_ptr<sipp::Process> peer;
	int32_t call = -1;
	// Makes a failed ASSERT inside call_sipp end this test as well; otherwise it would go on with
	// call id -1.
	ASSERT_NO_FATAL_FAILURE(call_sipp(sip_port, "20s", peer, call));
	ASSERT_TRUE(r.wait([&] {
		for (auto &st : r.states)
			if (st.call == call && st.state == 5)
				return true;
		return false;
	})) << r.all_logs();

	// The receive pipeline the call's audio debug dump shows.
	auto pipeline = [&] {
		size_t from;
		{
			std::lock_guard<std::mutex> l(r.mu);
			// Remembers how long the log is before asking for the dump. The search starts there,
			// so a pipeline line from an earlier dump, with the filter in its former state, is not
			// taken for the new one.
			from = r.logs.size();
		}
		EXPECT_EQ(engine_log_call_audio_debug(call), 0);
		std::string found;
		r.wait([&] {
			for (size_t i = from; i < r.logs.size(); ++i) {
				const size_t at = r.logs[i].find("audio rx pipeline:");
				if (at != std::string::npos) {
					// Keeps the text from the match to the end of that line. When no newline
					// follows, the length becomes huge and substr simply stops at the end of the
					// string.
					found = r.logs[i].substr(at, r.logs[i].find('\n', at) - at);
					return true;
				}
			}
			return false;
		});
		return found;
	};
	// Echo cancellation is on by default, so the first step takes the filter out of a running
	// chain, the second puts it back, and the third shows that removal still works after that.
	for (int32_t on : {0, 1, 0}) {
		ASSERT_EQ(engine_set_echo_cancellation(on), 0);
		const std::string p = pipeline();
		ASSERT_FALSE(p.empty()) << r.all_logs();
		// One comparison covers both directions: the filter must be listed when on and missing
		// when off. The codec check below shows that the rest of the chain is still in place.
		EXPECT_EQ(on != 0, p.find("webrtc_aec") != std::string::npos) << on << ": " << p;
		EXPECT_NE(p.find("PCMU"), std::string::npos) << p;
	}

	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	EXPECT_EQ(peer->wait_exit(10000), 0) << read_file(dir.path() + "/sipp.log");
}

// ---- on a private PulseAudio server

std::string pactl(const std::string &args)
{
	std::string out;
	// Error output is dropped and the exit status is not passed on, so a command that failed and
	// one that had nothing to print both give an empty string.
	FILE *p = popen(("pactl " + args + " 2>/dev/null").c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	pclose(p);
	return out;
}

// The sink index of a sink name, "" when none.
std::string sink_index(const std::string &name)
{
	std::istringstream in(pactl("list short sinks"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string idx, n;
		f >> idx >> n;
		// The whole name is compared, not a prefix: "rovuzo_test_out" is also the beginning of
		// "rovuzo_test_out2", and a looser match could return the wrong sink.
		if (n == name)
			return idx;
	}
	return "";
}

// Sink indexes our playback streams are on.
std::vector<std::string> sinks_played_to()
{
	std::vector<std::string> v;
	std::istringstream in(pactl("list short sink-inputs"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string idx, sink;
		// The second column is the index of the sink a stream plays on. There is one entry for
		// each stream, so two streams on one sink give two entries, and tests use the size to tell
		// that a single stream is left.
		f >> idx >> sink;
		v.push_back(sink);
	}
	return v;
}

// Starts the private server before the base SetUp, so it is up before any test starts an engine.
// The base TearDown stops the engine while the server member still exists, because members are
// destroyed only after TearDown. It also runs after a skip, when no engine was started.
class EngineAudioPulse : public EngineAudioRunning {
protected:
	void SetUp() override
	{
		if (!bridge_test::PulseServer::installed())
			GTEST_SKIP() << "peer missing: pulseaudio";
		ASSERT_TRUE(server.start()) << "pulseaudio did not start: " << server.log();
		EngineAudioRunning::SetUp();
	}
	bridge_test::PulseServer server;
};

TEST_F(EngineAudioPulse, PrewarmEchoCancellationAndTones)
{
	start();
	auto &r = Recorder::get();
	ASSERT_EQ(engine_prewarm_audio(1), 0) << r.all_logs();
	// The route runs before any call: lifecycle 3 is reported.
	ASSERT_TRUE(wait_until(
		[] {
			auto b = AudioRecords::get().backends();
			return !b.empty() && b.back().route_lifecycle == 3;
		},
		10000))
		<< r.all_logs();
	EXPECT_EQ(rovuzo::shim::shim().audio_route_lifecycle.load(), 3u);
	EXPECT_FALSE(sinks_played_to().empty());
	ASSERT_TRUE(wait_until([&] { return r.has_log("prewarm: first src frame after"); }, 5000)) << r.all_logs();
	EXPECT_TRUE(wait_until([&] { return r.has_log("prewarm: first play frame after"); }, 5000));

	// Echo cancellation toggles in the bridge's processor at its next frame.
	for (int on : {0, 1, 0}) {
		// The command returns before the processor has taken up the setting, so the statistics are
		// polled instead of being read once.
		ASSERT_EQ(engine_set_echo_cancellation(on), 0);
		EXPECT_TRUE(wait_until(
			[&] {
				rovuzo_audio_processing_stats ps;
				rovuzo_audio_processing_get_stats(&ps);
				return ps.echo_cancellation == uint32_t(on);
			},
			5000))
			<< "echo cancellation " << on;
	}

	// A tone through the engine's tone-delivery records.
	std::vector<int16_t> beep(9600);
	// 9600 samples at 48000 a second last 200 ms. A 1000 Hz sine takes 48 samples a cycle, so the
	// buffer holds 200 whole cycles and its end joins its beginning without a jump.
	for (size_t i = 0; i < beep.size(); i++)
		beep[i] = int16_t(std::lround(6000 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
	uint64_t h = 0;
	ASSERT_EQ(rovuzo_audio_tone_bus_play_tracked(3, beep.data(), uint32_t(beep.size()), 0, &h, 1.0f), 0);
	ASSERT_TRUE(wait_until([&] { return AudioRecords::get().tone(h).size() == 2; }, 5000));
	// A tone that plays to its end gives two records, state 1 and then state 2, both with reason
	// 0.
	EXPECT_EQ(AudioRecords::get().tone(h), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 0}}));
	ASSERT_EQ(rovuzo_audio_tone_bus_play_tracked(0, beep.data(), uint32_t(beep.size()), 1, &h, 1.0f), 0);
	ASSERT_TRUE(wait_until([&] { return AudioRecords::get().tone(h).size() == 1; }, 5000));
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_all(), 0);
	// Read at once, without waiting: the record of the stopped tone, state 4 with reason 5, has to
	// be delivered before stop_all returns.
	EXPECT_EQ(AudioRecords::get().tone(h), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {4, 5}}));

	EXPECT_EQ(engine_prewarm_audio(0), 0);
	EXPECT_TRUE(r.has_log("prewarm: audio released"));
}

// The two legacy drivers carry a call's audio on the sound server: the
// call plays on the default sink and its pipeline names the driver.
TEST_F(EngineAudioPulse, LegacyDriversCarryACallsAudio)
{
	if (!std::filesystem::exists("/usr/bin/sipp"))
		GTEST_SKIP() << "peer missing: sipp";
	const std::string out = sink_index("rovuzo_test_out");
	ASSERT_FALSE(out.empty());
	for (const char *driver : {"coreaudio", "audiounit"}) {
		SCOPED_TRACE(driver);
		Recorder::get().clear();
		env = {{"ROVUZO_ENGINE_AUDIO_DRIVER", driver}};
		use_env(env);
		engine_start_config c = audio_config(dir.path());
		const uint16_t sip_port = free_sip_port();
		c.sip_port = sip_port;
		ASSERT_EQ(start_engine(c), 0);
		auto &r = Recorder::get();
		ASSERT_EQ(engine_stop_all_audio(), 0) << r.all_logs();
		// These are the prefixes that appear in the log when a module is left out, as the test
		// without a sound server expects. Here they must be missing, and both drivers must be
		// found in the registries.
		EXPECT_FALSE(r.has_log("module coreaudio: ")) << r.all_logs();
		EXPECT_FALSE(r.has_log("module audiounit: ")) << r.all_logs();
		EXPECT_NE(nullptr, auplay_find(uacore_auplayl(), driver));
		EXPECT_NE(nullptr, ausrc_find(uacore_ausrcl(), driver));

		std::unique_ptr<sipp::Process> peer;
		int32_t call = -1;
		ASSERT_NO_FATAL_FAILURE(call_sipp(sip_port, "60s", peer, call));
		EXPECT_TRUE(wait_until(
			[&] {
				auto v = sinks_played_to();
				return v.size() == 1 && v[0] == out;
			},
			20000))
			<< r.all_logs() << pactl("list short sink-inputs");
		EXPECT_TRUE(wait_until(
			[&] {
				// The dump is asked for again at every poll, because the first one may come before
				// the call's audio is set up.
				EXPECT_EQ(engine_log_call_audio_debug(call), 0);
				return r.has_log(std::string("source: ") + driver + ",") &&
				       r.has_log(std::string("audio rx pipeline:   ") + driver);
			},
			10000))
			<< r.all_logs();
		EXPECT_EQ(engine_hangup_call(call, 0), 0);
		EXPECT_EQ(peer->wait_exit(20000), 0) << read_file(dir.path() + "/sipp.log");
		// Stopped here rather than in TearDown, so that the check below can see the streams
		// disappear and the next driver gets a fresh start.
		engine_stop();
		// The server connection went with the modules.
		EXPECT_TRUE(wait_until([] { return sinks_played_to().empty(); }, 10000))
			<< pactl("list short sink-inputs");
	}
}

TEST_F(EngineAudioPulse, DevicesSwitchDuringACall)
{
	if (!std::filesystem::exists("/usr/bin/sipp"))
		GTEST_SKIP() << "peer missing: sipp";
	engine_start_config c = audio_config(dir.path());
	const uint16_t sip_port = free_sip_port();
	c.sip_port = sip_port;
	c.log_level = 0; // also turns the audio-timing log on
	ASSERT_EQ(start_engine(c), 0);
	auto &r = Recorder::get();

	std::unique_ptr<sipp::Process> peer;
	int32_t call = -1;
	ASSERT_NO_FATAL_FAILURE(call_sipp(sip_port, "60s", peer, call, "op-1", "uuid-1"));

	const std::string out = sink_index("rovuzo_test_out"), out2 = sink_index("rovuzo_test_out2");
	ASSERT_FALSE(out.empty());
	ASSERT_FALSE(out2.empty());
	// True only for a single stream on the given sink. During a switch, two streams would mean
	// that the old player is still open.
	auto playing_on = [&](const std::string &sink) {
		auto v = sinks_played_to();
		return v.size() == 1 && v[0] == sink;
	};
	ASSERT_TRUE(wait_until([&] { return playing_on(out); }, 10000))
		<< r.all_logs() << pactl("list short sink-inputs");
	ASSERT_EQ(engine_set_sound_devices(nullptr, "uid:rovuzo_test_out2"), 0);
	EXPECT_TRUE(wait_until([&] { return playing_on(out2); }, 10000))
		<< r.all_logs() << pactl("list short sink-inputs");
	EXPECT_FALSE(r.has_log("audio device switch:")) << r.all_logs();
	EXPECT_TRUE(r.has_log("rovuzo_audiotiming registered")) << r.all_logs();
	EXPECT_TRUE(wait_until([&] { return r.has_log("audio timing: call=1 tx first frame +"); }, 10000))
		<< r.all_logs();
	// The call's old player and source are gone, the new ones attached.
	rovuzo_audio_bridge_stats st{};
	// The lambda fills st by reference, so a timeout prints the last counts that were seen.
	EXPECT_TRUE(wait_until(
		[&] {
			rovuzo_audio_bridge_get_stats(&st);
			return st.players == 1 && st.sources == 1;
		},
		5000))
		<< "players " << st.players << " sources " << st.sources;

	// The call is counted in the log line but not ended by this. The hangup after it must still
	// succeed and SIPp must still exit with 0.
	EXPECT_EQ(engine_stop_all_audio(), 0);
	EXPECT_TRUE(r.has_log("audio devices released stopped=1 calls=1")) << r.all_logs();
	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	EXPECT_EQ(peer->wait_exit(10000), 0) << read_file(dir.path() + "/sipp.log");
}

// A call's named output device that goes away is not replaced by another:
// the call goes silent, the route is reported unavailable for the selected
// route, and the call plays on the device again once it is back.
TEST_F(EngineAudioPulse, ACallsNamedOutputThatGoesAwayIsReportedAndTakenBackWhenItReturns)
{
	if (!std::filesystem::exists("/usr/bin/sipp"))
		GTEST_SKIP() << "peer missing: sipp";
	engine_start_config c = audio_config(dir.path());
	const uint16_t sip_port = free_sip_port();
	c.sip_port = sip_port;
	ASSERT_EQ(start_engine(c), 0);
	auto &r = Recorder::get();
	// Chosen before the call is made, so the call's audio opens on the named sink from the start.
	ASSERT_EQ(engine_set_sound_devices(nullptr, "uid:rovuzo_test_out2"), 0);

	std::unique_ptr<sipp::Process> peer;
	int32_t call = -1;
	ASSERT_NO_FATAL_FAILURE(call_sipp(sip_port, "60s", peer, call));
	auto playing_on = [&](const std::string &sink) {
		auto v = sinks_played_to();
		return v.size() == 1 && v[0] == sink;
	};
	// The index is looked up again at every poll. It matters further down, where the sink is
	// loaded anew and cannot be expected to keep its old index.
	ASSERT_TRUE(wait_until([&] { return playing_on(sink_index("rovuzo_test_out2")); }, 10000))
		<< r.all_logs() << pactl("list short sink-inputs");

	auto last_backend = [] {
		auto b = AudioRecords::get().backends();
		// An empty optional means that nothing has been reported since the last clear, which the
		// waits below treat as not there yet.
		return b.empty() ? std::optional<engine_audio_backend_state>() : b.back();
	};
	// Drops the reports from the start of the call, so status 2 can only come from what happens to
	// the sink next.
	AudioRecords::get().clear();
	const std::string module = pactl("list short modules");
	std::string id;
	{
		std::istringstream in(module);
		std::string line;
		while (std::getline(in, line))
			if (line.find("sink_name=rovuzo_test_out2") != std::string::npos)
				id = line.substr(0, line.find_first_of(" \t"));
	}
	ASSERT_FALSE(id.empty()) << module;
	ASSERT_EQ(pactl("unload-module " + id), "");
	ASSERT_TRUE(wait_until(
		[&] {
			auto b = last_backend();
			return b && b->status == 2;
		},
		10000))
		<< r.all_logs();
	auto b = *last_backend();
	EXPECT_EQ(b.issue, 2u); // the selected route
	EXPECT_EQ(b.route_failure, 3u);
	// No other device takes the call's audio.
	EXPECT_TRUE(sinks_played_to().empty()) << pactl("list short sink-inputs");

	// Cleared again, so the status 1 awaited below must be a new report and not one from before
	// the sink went away.
	AudioRecords::get().clear();
	pactl("load-module module-null-sink sink_name=rovuzo_test_out2");
	EXPECT_TRUE(wait_until([&] { return playing_on(sink_index("rovuzo_test_out2")); }, 10000))
		<< r.all_logs() << pactl("list short sink-inputs");
	EXPECT_TRUE(wait_until(
		[&] {
			// Both must hold in the same record: the backend is in order and the route is running
			// again.
			auto b = last_backend();
			return b && b->status == 1 && b->route_lifecycle == 3;
		},
		10000))
		<< r.all_logs();

	EXPECT_EQ(engine_hangup_call(call, 0), 0);
	EXPECT_EQ(peer->wait_exit(10000), 0) << read_file(dir.path() + "/sipp.log");
}

} // namespace
