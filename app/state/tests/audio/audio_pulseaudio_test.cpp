// The audio profiles and device prep against a private PulseAudio server:
// a null sink that says it is on USB becomes the default output and the
// profile follows (or waits for the call), and a sink volume raised during
// prep is set back. Runs as ctest appstate_devices_pulseaudio.
#include <rovuzo/app/audio/audio_device_refresh.h>
#include <rovuzo/app/audio/audio_profile_control.h>
#include <rovuzo/app/audio/system_audio_hardware.h>

#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;

constexpr const char *kPulseLineConfig =
	"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";

// Runs a shell command and returns what it prints, with its error output dropped and trailing
// newlines and spaces cut. The trimming lets the printed module number go straight into a later
// command. If the pipe can't be opened the result is empty, so callers must check for that.
std::string run(const std::string &command)
{
	std::string out;
	if (FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
		char buf[256];
		while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
			out.append(buf, n);
		::pclose(pipe);
	}
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

// The whole audio side of the state wired as the program wires it, with
// the sound server's own device list behind the fake engine.
struct ServerRig {
	// Builds the components in an order that leaves them pointing at each other in a circle. The
	// lambdas capture this and read the member when they are called, so warmup can refer to
	// control and refresh before those exist, provided that none of these hooks runs until its
	// target is set. It also means a rig must stay where it was built.
	ServerRig()
	{
		// Other tests on the same server may have left another default.
		std::system("pactl set-default-sink rovuzo_test_out >/dev/null 2>&1");
		h.start(kPulseLineConfig);
		h.state->setAutoProfileSwitchingEnabled(true);
		// Answers listDevices with the devices the sound server has at that moment, so a sink
		// loaded in the middle of a test shows up at the next refresh.
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name == "listDevices")
				h.engine->setDevices(platform::AudioHardware::allSoundDevices());
		});
		warmup = AudioWarmup::create({h.engine, h.main, h.clock, h.log,
			{[this] { return control->currentDevices(); }, [this] { return refresh->isSystemSleeping(); },
				[] { return 3; }}});
		warmup->attach(h.state);
		AudioProfileControl::Hooks hooks;
		hooks.refreshDevices = [this](bool force, const std::string &reason) {
			refresh->refreshDevices(force, reason);
		};
		hooks.refreshDevicesSync = [this](bool force) { refresh->refreshDevicesSync(force); };
		hooks.effectiveAudioDriver = [] { return EngineAudioDriver::rovuzoBridge; };
		control = AudioProfileControl::create(
			{h.engine, h.main, listing, h.log, makeSystemAudioHardware(), warmup, h.sounds, hooks});
		control->attach(h.state);
		AudioDeviceRefresh::Hooks refreshHooks;
		refreshHooks.scheduleAudioDevicePrep = [this](const std::string &reason, std::int64_t ms) {
			warmup->scheduleAudioDevicePrep(reason, ms);
		};
		refreshHooks.evaluateAutomaticProfile = [this](const std::string &reason) {
			control->evaluateAutomaticProfile(reason);
		};
		refreshHooks.evaluateAutomaticProfileSync = [this] { control->evaluateAutomaticProfileSync(); };
		refreshHooks.isApplyingProfile = [this] { return control->isApplyingProfile(); };
		refreshHooks.currentDevices = [this] { return control->currentDevices(); };
		refreshHooks.stopAudioWarmups = [this](const std::string &reason) {
			warmup->cancelAudioDevicePrep(reason);
		};
		refreshHooks.resetSoundOutputs = [](const std::string &) {};
		gains = DeviceGainObserver::create({h.main, h.clock, h.log, [] { return false; }});
		refresh = AudioDeviceRefresh::create(
			{h.engine, h.main, listing, monitorQueue, h.clock, h.log, gains, refreshHooks});
		refresh->attach(h.state);
	}
	// Also runs when a failed ASSERT leaves the test early, so the extra sink does not leak into
	// other tests on the same server. The monitor is stopped first, before the module is unloaded
	// and the default moved back.
	~ServerRig()
	{
		refresh->stopAudioDeviceMonitor();
		if (!module.empty())
			std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
		std::system("pactl set-default-sink rovuzo_test_out >/dev/null 2>&1");
	}
	// Jobs on one queue can post to the other, so both are drained again until a pass in which
	// neither ran anything. The monitor queue is not part of this; waitFor drains it.
	void settle()
	{
		while (listing->drain() + h.main->drain() > 0) {
		}
	}
	// Lets the server's notices through until `done` holds (about 5 s at most).
	template <typename Done>
	bool waitFor(Done done)
	{
		// Two clocks move here. The real sleep gives the server time to send its notices, while
		// advancing the manual clock lets delayed jobs fall due: 200 rounds are 5 s of real time
		// but 70 s of manual time.
		for (int i = 0; i < 200 && !done(); ++i) {
			std::this_thread::sleep_for(25ms);
			monitorQueue->drain();
			h.main->advance(350ms);
			settle();
		}
		// Asks once more, so a condition that became true in the last round still counts.
		return done();
	}
	// The log names a profile by a token made with the salt of this session, not by its id. Tests
	// rebuild the token here to get the expected line.
	std::string token(const std::string &id) const
	{
		return profileDiagnosticToken(
			audioProfile(h.state->audioProfiles.get(), id), h.state->audioDiagnosticsSessionSalt);
	}

	// Must stay ahead of the queues, whose initializers use its clock. Members are destroyed in
	// reverse order, so it also outlives the components below.
	StateHarness h;
	std::shared_ptr<ManualSerialQueue> listing =
		std::make_shared<ManualSerialQueue>("rovuzo.audio.devices.refresh", *h.clock);
	std::shared_ptr<ManualSerialQueue> monitorQueue =
		std::make_shared<ManualSerialQueue>("rovuzo.coreaudio.monitor", *h.clock);
	std::shared_ptr<AudioWarmup> warmup;
	std::shared_ptr<AudioProfileControl> control;
	std::shared_ptr<DeviceGainObserver> gains;
	std::shared_ptr<AudioDeviceRefresh> refresh;
	// The number of the module a test has loaded, for the destructor to unload; empty when there
	// is none.
	std::string module;
};

// Skips unless the environment names a test server; a skip reason set there wins even when a
// server is set too. GTEST_SKIP returns from this function alone, so each caller has to check
// IsSkipped and return by itself.
void requireServer()
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest "
				"appstate_devices_pulseaudio";
}

TEST(AudioProfilesPulseAudio, UsbHeadsetAsDefaultOutputSwitchesTheProfileOrWaitsForTheCall)
{
	requireServer();
	if (::testing::Test::IsSkipped())
		return;
	ServerRig r;
	// Fills the device list before the automatic choice below, which needs it to settle on a
	// starting profile.
	r.refresh->refreshDevicesSync(false);
	r.settle();
	r.control->applyProfile({"auto", "startup-auto"});
	ASSERT_EQ(r.h.state->selectedProfileId.get(), "speaker") << "a null sink is no headset";
	r.refresh->startAudioDeviceMonitor();

	// The sink is loaded while the old default is still in force, so making it the default below
	// is a separate change. Its bus property marks it as USB.
	r.module = run("pactl load-module module-null-sink sink_name=rovuzo_usb_bus_headset "
		       "'sink_properties=\"device.description=USB-Headset device.bus=usb\"'");
	ASSERT_FALSE(r.module.empty());
	// Forgets the commands of the startup profile, so that the lookups below find those sent for
	// the headset.
	r.h.engine->clearCommands();
	ASSERT_EQ(std::system("pactl set-default-sink rovuzo_usb_bus_headset"), 0);
	EXPECT_TRUE(r.waitFor([&] { return r.h.state->selectedProfileId.get() == "headset"; }));
	EXPECT_TRUE(r.h.log->has("Auto profile switch: " + r.token("speaker") + " -> " + r.token("headset") +
				 " (device-change:coreaudio)"));
	EXPECT_TRUE(
		r.h.log->hasPrefix("Audio " + r.token("headset") + " applied (devices-changed-auto-best) ec:false"));
	const auto ec = r.h.engine->lastCommand("setEchoCancellation");
	ASSERT_TRUE(ec);
	EXPECT_EQ(ec->args["enable"], false);
	EXPECT_EQ(r.h.engine->lastCommand("setMicrophoneBoost")->args["multiplier"], 1.0);
	EXPECT_TRUE(r.h.engine->lastCommand("rememberSoundDevices"));

	// Returns to the speaker profile and waits for it, so that the deferral below starts from a
	// known state with the same two profiles.
	ASSERT_EQ(std::system("pactl set-default-sink rovuzo_test_out"), 0);
	EXPECT_TRUE(r.waitFor([&] { return r.h.state->selectedProfileId.get() == "speaker"; }));

	// During a call on a working route the same change only waits.
	r.h.state->setCalls({ActiveCall(4, std::nullopt, CallDirection::outgoing, "sip:bob@b.example", std::nullopt,
		std::nullopt, CallState::confirmed, true, false, false, std::nullopt, false)});
	ASSERT_EQ(std::system("pactl set-default-sink rovuzo_usb_bus_headset"), 0);
	// Waits for the deferred promotion instead of a fixed time. Without this, an unchanged profile
	// could just mean that the notice had not arrived yet.
	EXPECT_TRUE(r.waitFor([&] { return r.control->deferredAudioProfilePromotionId().has_value(); }));
	EXPECT_EQ(r.h.state->selectedProfileId.get(), "speaker");
	EXPECT_TRUE(r.h.log->has("Auto profile promotion deferred until idle: " + r.token("speaker") + " -> " +
				 r.token("headset") + " (device-change:coreaudio)"));

	// config.ini keeps the profiles as they were applied.
	r.h.state->saveConfiguration();
	ASSERT_TRUE(r.h.configuration->text);
	// Parses the saved text afresh and compares it with the profiles in memory, so a field lost in
	// writing or in reading would show.
	const auto loaded = readAudioProfiles(INIFile::parse(*r.h.configuration->text), false);
	const auto applied = r.h.state->audioProfiles.get();
	// Ends the test on a different count, as the loop indexes both lists by the same position.
	ASSERT_EQ(loaded.profiles.size(), applied.size());
	for (std::size_t i = 0; i < applied.size(); ++i) {
		SCOPED_TRACE(applied[i].id);
		EXPECT_EQ(loaded.profiles[i].id, applied[i].id);
		EXPECT_EQ(loaded.profiles[i].captureDevice, applied[i].captureDevice);
		EXPECT_EQ(loaded.profiles[i].playbackDevice, applied[i].playbackDevice);
		EXPECT_EQ(loaded.profiles[i].echoCancellation, applied[i].echoCancellation);
		EXPECT_EQ(loaded.profiles[i].noiseSuppression, applied[i].noiseSuppression);
		EXPECT_EQ(loaded.profiles[i].echoTailMs, applied[i].echoTailMs);
	}
	// The deferred switch must not reach the saved file: the selection stays on the speaker while
	// automatic switching is still on.
	EXPECT_EQ(loaded.selectedProfileId, "speaker");
	EXPECT_TRUE(loaded.autoProfileSwitchingEnabled);
}

TEST(AudioProfilesPulseAudio, PrepSetsBackARaisedSinkVolumeAndHandsItsLeaseToTheCall)
{
	requireServer();
	if (::testing::Test::IsSkipped())
		return;
	ServerRig r;
	// Has to come before the prep starts, because this is the level the prep is expected to bring
	// back.
	ASSERT_EQ(std::system("pactl set-sink-volume rovuzo_test_out 40%"), 0);
	r.warmup->startAudioDevicePrep("startup");
	ASSERT_TRUE(r.warmup->audioDevicePrepRunning());
	// Raises the volume while the prep is running, which is the change it must undo when it stops.
	ASSERT_EQ(std::system("pactl set-sink-volume rovuzo_test_out 75%"), 0);
	// Moves the manual clock far enough for the prep to end, so no real waiting is needed.
	r.h.main->advance(3500ms);
	// The server's 40% is a hair below 0.40, which the line truncates.
	EXPECT_TRUE(
		r.h.log->has("Output volume restored configured-device 75% -> 39% (audio-device-prep-stop:startup)"))
		<< ::testing::PrintToString(r.h.log->lines);
	// Reads the level back from the server, as the log line alone would not prove that the sink
	// was really changed.
	const auto out = platform::AudioHardware::defaultOutputDeviceID();
	ASSERT_TRUE(out);
	const auto volume = platform::AudioHardware::volumeScalar(*out, platform::DeviceVolumeScope::output);
	ASSERT_TRUE(volume);
	EXPECT_NEAR(*volume, 0.40f, 0.01f);

	// Starts the count of prewarm commands at zero for the handoff below.
	r.h.engine->clearCommands();
	r.warmup->startAudioDevicePrep("profile-applied:user-picker");
	// Comes while the second prep still holds the prewarm, so the call takes over a running one.
	r.warmup->startOutgoingCallPrewarm("place-call");
	EXPECT_TRUE(r.h.log->has(
		"Engine prewarm lease handoff held reasons=[outgoing-call-setup] context=call-start:place-call"));
	// One command in total means it was switched on once. Turning it off at the end of the prep
	// and on again for the call would add further commands.
	ASSERT_EQ(r.h.engine->commandCount("setPrewarmAudioEnabled"), 1u) << "no gap between prep and the call";
	EXPECT_EQ(r.h.engine->lastCommand("setPrewarmAudioEnabled")->args["enabled"], true);
}

} // namespace
} // namespace rovuzo
