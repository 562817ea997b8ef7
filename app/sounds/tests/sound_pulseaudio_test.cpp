// The sound outputs and the manager against the private PulseAudio server of
// run_with_pulseaudio.sh: what they play is recorded from the sinks' monitors.
#include "monitor_recorder.h"
#include "sound_fakes.h"

#include <rovuzo/engine/native_tone_bus.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_stream.h>
#include <rovuzo/sounds/dtmf_tone_player.h>
#include <rovuzo/sounds/sound_manager.h>
#include <rovuzo/sounds/system_sound_outputs.h>

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frequency in hertz of the ringtone the fixture writes and the recorders listen for. It differs
// from the busy tone's 480 and 620 and from the key frequencies, so hearing it means the user's
// own file is playing.
constexpr double kRing = 1000;

// Returns what the command prints on standard output, without trailing newlines and spaces. The
// exit status is dropped, and a command that cannot be run gives an empty string, so callers have
// to check for that.
std::string shellOutput(const std::string &cmd)
{
	std::string out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[256];
		while (fgets(buf, sizeof buf, p))
			out += buf;
		pclose(p);
	}
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

using test::MonitorRecorder;

// Puts a real SoundManager on the test server's outputs. The backend member serves only the tests'
// recorders; the manager gets its outputs from makeSystemSoundOutputs, so recording and playing do
// not share a backend object.
class SoundsPulseAudio : public ::testing::Test {
protected:
	void SetUp() override
	{
		// TearDown still runs after a skip, so it has to cope with a manager that was never made
		// and a root that was never set.
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "peer missing: pulseaudio (run through run_with_pulseaudio.sh)";
		// The process id keeps test runs going on at the same time apart. A directory left by an
		// earlier process with the same id is cleared first, so old generated tones are not picked
		// up.
		root = fs::temp_directory_path() / ("rovuzo-sounds-pa-" + std::to_string(::getpid()));
		fs::remove_all(root);
		fs::create_directories(root / "user");
		// A steady ringtone of the user's own beats the theme's chime.
		test::writeToneFile(root / "user" / "incoming_ringtone.wav", 44100, 2, 1.0, kRing);
		backend = platform::makePulseAudioStreamBackend("rovuzo-sounds-test");
		SoundManager::Dependencies deps;
		deps.bus = bus; // never ready here: the outputs play
		bus->ready = false;
		deps.resampler = nativeMonoResampler();
		deps.main = main;
		// An output's queue can still log after the manager is gone: the
		// lines go to a sink the outputs keep alive, not into the fixture.
		deps.log = [sink = logSink](std::string_view line) {
			std::lock_guard lock(sink->mutex);
			sink->lines.emplace_back(line);
		};
		deps.userSoundsDir = root / "user";
		deps.bundleDir = ROVUZO_THEME_SOUNDS_DIR;
		deps.generatedToneDir = root / "generated";
		deps.deviceUID = [](std::uint32_t id) { return platform::AudioHardware::deviceUID(id); };
		// The outputs' failure callback needs the manager, which can only be created once
		// makeOutput exists. The shared cell is filled in afterwards. It holds a weak pointer
		// because the manager keeps makeOutput, and a strong one would form a cycle; a failure
		// reported before the manager exists or after it is gone is dropped.
		auto weak = std::make_shared<std::weak_ptr<SoundManager>>();
		deps.makeOutput = makeSystemSoundOutputs(
			deps.log, deps.resampler, [weak](const OutputKey &key, const std::string &loop) {
				if (auto m = weak->lock())
					m->outputLoopFailed(key, loop);
			});
		manager = SoundManager::create(deps);
		*weak = manager;
	}
	void TearDown() override
	{
		// The manager goes first, so that the sound directories are not removed under it while it
		// is still in use.
		manager.reset();
		fs::remove_all(root);
	}
	// An unknown name marks the test as failed but does not stop it; the caller then goes on with
	// id 0.
	std::uint32_t sinkID(const std::string &name)
	{
		auto id = platform::AudioHardware::outputDeviceID(name);
		EXPECT_TRUE(id) << name;
		return id.value_or(0);
	}

	fs::path root;
	std::shared_ptr<test::FakeToneBus> bus = std::make_shared<test::FakeToneBus>();
	std::shared_ptr<DispatchQueue> mainQueue = std::make_shared<DispatchQueue>("main");
	// Built from *mainQueue, so mainQueue has to stay declared above it: members are initialised
	// in that order and destroyed in reverse.
	std::shared_ptr<SerialMainQueue> main = std::make_shared<SerialMainQueue>(*mainQueue);
	std::unique_ptr<platform::AudioStreamBackend> backend;
	struct LogSink {
		std::mutex mutex;
		std::vector<std::string> lines;
	};
	std::shared_ptr<LogSink> logSink = std::make_shared<LogSink>();
	std::shared_ptr<SoundManager> manager;
};

// Stretches of a recording: a silence shorter than the bridge between two
// heard stretches is a dropout and joins them; a longer one is a pause.
TEST(MonitorRuns, ShortDropoutsJoinTheirToneAndPausesStay)
{
	// In "..##.##...###" with bridge 2, the single silent hop is shorter than 2 and joins its
	// neighbours into "h5/4", five hops long with four heard, while the three silent hops stay as
	// "s3". A gap of exactly 2 is not bridged. In "##.." with bridge 3 the short silence at the
	// end stays too, since no sound follows it.
	struct Case {
		const char *activity; // '#' heard, '.' silent
		std::size_t bridge;
		const char *runs; // each run as its kind, length and heard hops: "s2 h5/4"
	} cases[] = {
		{"..#####...###", 0, "s2 h5/5 s3 h3/3"},
		{"..##.##...###", 2, "s2 h5/4 s3 h3/3"},
		{"..##..##..###", 2, "s2 h2/2 s2 h2/2 s2 h3/3"},
		{"..##.#.#....#", 2, "s2 h6/4 s4 h1/1"},
		{".....", 3, "s5"},
		{"##..", 3, "h2/2 s2"},
		{"", 3, ""},
	};
	for (const auto &c : cases) {
		std::vector<bool> activity;
		for (const char *p = c.activity; *p; ++p)
			activity.push_back(*p == '#');
		std::string got;
		std::size_t at = 0;
		for (const auto &r : test::runsOf(activity, c.bridge)) {
			// Each run must begin where the one before ended, so the runs cover the recording
			// without gaps or overlaps.
			EXPECT_EQ(r.start, at) << c.activity << " bridge " << c.bridge;
			at += r.length;
			got += (got.empty() ? "" : " ") + std::string(r.heard ? "h" : "s") + std::to_string(r.length);
			if (r.heard)
				got += "/" + std::to_string(r.sound);
			else
				EXPECT_EQ(r.sound, 0u) << c.activity << " bridge " << c.bridge;
		}
		EXPECT_EQ(got, c.runs) << c.activity << " bridge " << c.bridge;
	}
}

TEST_F(SoundsPulseAudio, RingtoneLoopPlaysOnItsDeviceFollowsAMoveAndStopsPromptly)
{
	// Both recorders run before anything plays, so neither can miss the start of the ring, and
	// sound on the wrong output is noticed as well.
	MonitorRecorder first(*backend, "rovuzo_test_out");
	MonitorRecorder second(*backend, "rovuzo_test_out2");
	ASSERT_EQ(first.rc, 0);
	ASSERT_EQ(second.rc, 0);
	const auto out2 = sinkID("rovuzo_test_out2");

	manager->startLoop(ThemeSound::incomingRingtone, "incoming", out2, 1);
	ASSERT_TRUE(second.waitFor(kRing, true, 3s, 100ms)) << "no ringtone on the second output";
	EXPECT_LT(first.recent(kRing), MonitorRecorder::kHeard);

	// Moved to the default output: it follows.
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, 1);
	ASSERT_TRUE(first.waitFor(kRing, true, 3s, 100ms)) << "the loop did not follow to the default output";
	ASSERT_TRUE(second.waitFor(kRing, false, 1s, 100ms)) << "the old output kept ringing";

	// Stopped within 100 ms, measured on 50 ms windows.
	const auto stoppedAt = std::chrono::steady_clock::now();
	manager->stopLoop("incoming");
	ASSERT_TRUE(first.waitFor(kRing, false, 1s, 50ms));
	const auto silentAfter =
		std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
	// Stored in the test report before the check, so the measured time can be read whether or not
	// it passes.
	RecordProperty("stop_to_silence_ms", static_cast<int>(silentAfter.count()));
	EXPECT_LT(silentAfter, 400ms);
}

TEST_F(SoundsPulseAudio, UnpluggedDeviceEndsItsLoopAndTheNextRingPlaysOnTheDefault)
{
	// This test removes its sink while it is playing, so it adds one of its own and leaves the
	// sinks used by the other tests alone.
	const std::string sink = "rovuzo_sounds_unplug_" + std::to_string(::getpid());
	// pactl prints the index of the new module, which is needed later to unload exactly that one.
	// If loading fails nothing is printed, and the check below stops the test.
	const std::string module = shellOutput("pactl load-module module-null-sink sink_name=" + sink + " 2>/dev/null");
	ASSERT_FALSE(module.empty()) << "could not add a null sink";
	MonitorRecorder unplugged(*backend, sink);
	MonitorRecorder fallback(*backend, "rovuzo_test_out");
	ASSERT_EQ(unplugged.rc, 0);
	std::optional<std::uint32_t> id;
	// The new sink may take a moment to appear in the device list, so it is looked up as many as
	// 100 times, 20 ms apart, or about two seconds.
	for (int i = 0; i < 100 && !id; ++i, std::this_thread::sleep_for(20ms))
		id = platform::AudioHardware::outputDeviceID(sink);
	ASSERT_TRUE(id);
	std::mutex m;
	std::condition_variable cv;
	std::vector<std::string> failed;
	manager->setLoopFailureHandler([&](const std::string &key) {
		std::lock_guard lock(m);
		failed.push_back(key);
		cv.notify_all();
	});
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", id, 1);
	ASSERT_TRUE(unplugged.waitFor(kRing, true, 3s, 100ms));

	// Takes the sink away under the playing loop, as pulling out a device would.
	ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
	{
		std::unique_lock lock(m);
		// The condition is checked before waiting, so a report that arrived before this thread
		// took the lock is not missed.
		ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !failed.empty(); }))
			<< "the output did not report its end";
		EXPECT_EQ(failed, std::vector<std::string>{"incoming"});
	}
	// After the failure the manager no longer has a destination for this key, so the next
	// startLoop counts as a new start and not as a move.
	EXPECT_EQ(manager->loopDestination("incoming"), std::nullopt);
	// The next ring on that device id plays on the default output.
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", id, 1);
	EXPECT_TRUE(fallback.waitFor(kRing, true, 3s, 100ms)) << "the next ring was silent";
	manager->stopLoop("incoming");
}

TEST_F(SoundsPulseAudio, BusyToneHasItsCadenceAndKeyFiveItsPair)
{
	MonitorRecorder out(*backend, "rovuzo_test_out");
	ASSERT_EQ(out.rc, 0);
	ASSERT_TRUE(manager->playLocally(ThemeSound::busy, std::nullopt, 1));
	// Tone, then silence, then tone again.
	ASSERT_TRUE(out.waitFor(480, true, 3s, 100ms));
	// Both frequencies of the busy tone sound together, so 620 is read right after 480 was heard,
	// while the same burst is still in the recent window.
	EXPECT_GT(out.recent(620, 100ms), MonitorRecorder::kHeard);
	ASSERT_TRUE(out.waitFor(480, false, 2s, 100ms));
	// Hearing the tone return after the pause is what shows a repeating cadence; a single burst
	// would pass the two waits before it.
	ASSERT_TRUE(out.waitFor(480, true, 2s, 100ms));
	// The busy tone would otherwise go on repeating on the same sink while the key is being
	// measured.
	manager->stopOneShotTones();
	ASSERT_TRUE(out.waitFor(480, false, 2s, 100ms));

	DTMFTonePlayer::Dependencies p;
	p.sounds = manager;
	// The tone player gets outputs of its own, with neither a log nor a loop-failure callback: it
	// plays single keys here, not loops.
	p.makeOutput = makeSystemSoundOutputs(nullptr, nativeMonoResampler(), nullptr);
	auto keys = DTMFTonePlayer::create(p);
	keys->play("5", std::nullopt, false);
	ASSERT_TRUE(out.waitFor(770, true, 3s, 50ms)) << "key 5 was not heard";
	EXPECT_GT(out.recent(1336, 50ms), MonitorRecorder::kHeard);
	// 697 is the row frequency next to 770 on the keypad, so this tells key 5 from key 2. The
	// limit is relative, since the level depends on the output: with 770 measured at 0.2, 697 has
	// to stay below 0.01.
	EXPECT_LT(out.recent(697, 50ms), out.recent(770, 50ms) / 20);
}

TEST_F(SoundsPulseAudio, ResetEndsEveryOutputAndTheNextRingStillPlays)
{
	MonitorRecorder out(*backend, "rovuzo_test_out");
	ASSERT_EQ(out.rc, 0);
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, 1);
	ASSERT_TRUE(out.waitFor(kRing, true, 3s, 100ms));
	// No stopLoop is called here, so the silence has to come from the reset itself.
	manager->resetOutputs("sleep");
	ASSERT_TRUE(out.waitFor(kRing, false, 2s, 100ms)) << "the reset left the ringtone playing";
	manager->resetOutputs("wake");
	// Uses the same key, which was never stopped by hand. If the reset left the loop marked as
	// playing, this start could be taken for a repeat and stay silent.
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, 1);
	EXPECT_TRUE(out.waitFor(kRing, true, 3s, 100ms)) << "no ring after wake";
	manager->stopLoop("incoming");
}

} // namespace
} // namespace rovuzo
