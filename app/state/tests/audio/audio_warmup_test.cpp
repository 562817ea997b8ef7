// Engine prewarm leases, audio device prep with its volume restore, and the
// outgoing and remote incoming call prewarms, on a manual clock with the fake
// engine and an in-memory sound server.
#include <rovuzo/app/audio/audio_warmup.h>

#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;

// One selected account, so the state has a line to start the engine with; tests that need another
// setup pass their own text to WarmupRig.
constexpr const char *kWarmupLineConfig =
	"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";

// Only the id, the state and the direction vary, because the gates tested here depend on which
// calls exist, what state they are in and which way they go. The remaining arguments are fixed
// filler.
ActiveCall warmupCall(int id, CallState state, CallDirection direction = CallDirection::outgoing)
{
	return ActiveCall(id, std::nullopt, direction, "sip:bob@b.example", std::nullopt, std::nullopt, state, false,
		false, false, std::nullopt, false);
}

// Holds a started state and a warmup attached to it. The audio provider is process-wide, so each
// rig saves the one it finds and puts it back. Rigs may therefore nest as long as they end in
// reverse order, which the table tests rely on when they build one inside the fixture.
struct WarmupRig {
	explicit WarmupRig(const char *config = kWarmupLineConfig)
	{
		previous = platform::AudioHardware::provider();
		// The fake server is installed before the state starts, so device lookups made during
		// start-up already go to it.
		platform::AudioHardware::setProvider(server);
		platform::testing::FakeDevice speakers{
			.id = 8, .name = std::string("Speakers"), .uid = std::string("Spk-8")};
		// The level that a prep snapshot records and a later stop returns to; the restore tests
		// expect 40% because of this value.
		speakers.outputVolume[0] = {.value = 0.40f};
		server->devices = {{.id = 7,
					   .name = std::string("Headset"),
					   .uid = std::string("usb-7"),
					   .inputChannels = true,
					   .outputChannels = false},
			speakers};
		server->defaultInput = 7;
		server->defaultOutput = 8;
		h.start(config);
		// The hooks capture the rig and read its fields at call time, so a test can change
		// sleeping, current or osAuthorization after the warmup exists. The rig must stay at one
		// address for that.
		AudioWarmup::Hooks hooks;
		hooks.currentDevices = [this] { return current; };
		hooks.isSystemSleeping = [this] { return sleeping; };
		hooks.microphoneAuthorizationStatus = [this] { return osAuthorization; };
		warmup = AudioWarmup::create({h.engine, h.main, h.clock, h.log, hooks});
		warmup->attach(h.state);
		// Start-up sends commands and logs lines of its own. Dropping both lets the tests compare
		// whole command and log lists, not just look for single entries.
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	~WarmupRig() { platform::AudioHardware::setProvider(previous); }

	// Returns the on and off switches in the order sent. Comparing the full list also catches a
	// repeated switch, which a check of the last command would miss.
	std::vector<bool> prewarmCommands() const
	{
		std::vector<bool> out;
		for (const auto &c : h.engine->commands("setPrewarmAudioEnabled"))
			out.push_back(c.args["enabled"].get<bool>());
		return out;
	}
	// The log lines that start with one of the prefixes, in order.
	std::vector<std::string> linesStarting(std::initializer_list<std::string_view> prefixes) const
	{
		std::vector<std::string> out;
		for (const auto &l : h.log->lines)
			for (auto p : prefixes)
				if (l.starts_with(p)) {
					out.push_back(l);
					// A line that matches two prefixes is still listed once.
					break;
				}
		return out;
	}
	// Writes straight to the fake device, as a volume change from elsewhere would. Device 8 must
	// be in the server's list, since the result of find is dereferenced unchecked.
	void setVolume(float v) { server->find(8)->outputVolume[0].value = v; }
	float volume() { return server->find(8)->outputVolume[0].value; }

	std::shared_ptr<platform::AudioDeviceProvider> previous;
	std::shared_ptr<platform::testing::FakeAudioProvider> server =
		std::make_shared<platform::testing::FakeAudioProvider>();
	StateHarness h;
	std::shared_ptr<AudioWarmup> warmup;
	// Capture device first, playback second; these ids come back as the capture and playback
	// arguments of setSoundDevices.
	std::pair<std::int64_t, std::int64_t> current{7, 8};
	bool sleeping = false;
	// The raw system status, separate from the state's microphoneAccessState. The remote incoming
	// prewarm consults this one, where 3 counts as granted.
	int osAuthorization = 3;
};

class Warmup : public ::testing::Test, public WarmupRig {};

TEST_F(Warmup, LeasesSwitchTheEngineOnlyOnChangesAndHandOffWithoutAGap)
{
	ASSERT_TRUE(h.engine->isStarted());
	using R = EnginePrewarmReason;
	// The reasons held go from prep, to prep and outgoing, to outgoing alone, and finally to none.
	// Only the first step from empty and the last one back to empty reach the engine, so five
	// updates give two commands.
	warmup->updateEnginePrewarmLeases({}, {R::audioDevicePrep}, "one");
	warmup->updateEnginePrewarmLeases({}, {R::outgoingCallSetup}, "two");
	warmup->updateEnginePrewarmLeases({R::audioDevicePrep}, {}, "three");
	// Releasing and taking the same reason in one update leaves the set as it was, so this step
	// adds neither a command nor a log line.
	warmup->updateEnginePrewarmLeases({R::outgoingCallSetup}, {R::outgoingCallSetup}, "kept");
	warmup->updateEnginePrewarmLeases({R::outgoingCallSetup}, {}, "four");
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true, false}));
	EXPECT_EQ(h.log->lines,
		(std::vector<std::string>{"Engine prewarm enabled reasons=[audio-device-prep] context=one",
			"Engine prewarm lease handoff held reasons=[audio-device-prep,outgoing-call-setup] context=two",
			"Engine prewarm lease handoff held reasons=[outgoing-call-setup] context=three",
			"Engine prewarm disabled reasons=[] context=four"}));
}

TEST_F(Warmup, LeaseTakenWhileStoppedOrWithoutMicrophoneReachesTheEngineLater)
{
	using R = EnginePrewarmReason;
	h.engine->stop();
	h.engine->clearCommands();
	// The lease is recorded although no command can go out. The log line checked at the end names
	// both reasons, which shows that this one was kept across the restart.
	warmup->updateEnginePrewarmLeases({}, {R::audioDevicePrep}, "stopped");
	EXPECT_TRUE(prewarmCommands().empty());
	h.state->startSipStack();
	warmup->updateEnginePrewarmLeases({}, {R::outgoingCallSetup}, "started");
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true}));

	// Losing the microphone switches it off at the next sync and keeps it off.
	h.state->microphoneAccessState.set(MicrophoneAccessState::denied);
	warmup->syncEnginePrewarmEnabled("lost");
	// The leases are still held, but the engine is already off, so a second sync must not send
	// another false.
	warmup->syncEnginePrewarmEnabled("again");
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true, false}));
	EXPECT_TRUE(h.log->has("Engine prewarm disabled reasons=[audio-device-prep,outgoing-call-setup] context=lost"));
}

TEST_F(Warmup, ScheduleAndStartGates)
{
	// One gate per row. The schedule and start lines are either both set or both empty, which the
	// expected list below depends on.
	struct Case {
		const char *name;
		std::function<void(WarmupRig &)> setUp;
		std::string scheduleLine; // "" when silent
		std::string startLine;
	};
	const Case cases[] = {
		{"disabled",
			[](WarmupRig &r) {
				r.h.state->updateSettings([](AppSettings &s) { s.audioDevicePrepEnabled = false; });
			},
			"", ""},
		{"sleeping", [](WarmupRig &r) { r.sleeping = true; },
			"Audio device prep skipped while sleeping reason=x",
			"Audio device prep start ignored while sleeping reason=x"},
		{"microphone denied",
			[](WarmupRig &r) { r.h.state->microphoneAccessState.set(MicrophoneAccessState::denied); },
			"Audio device prep skipped: mic permission denied reason=x",
			"Audio device prep start skipped: mic permission denied reason=x"},
		{"call present", [](WarmupRig &r) { r.h.state->setCalls({warmupCall(3, CallState::confirmed)}); }, "",
			""},
		{"engine stopped", [](WarmupRig &r) { r.h.engine->stop(); }, "", ""},
		{"duration zero",
			[](WarmupRig &r) {
				r.h.state->updateSettings([](AppSettings &s) { s.audioDevicePrepDurationMs = 0; });
			},
			"", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh rig for each row keeps one row's settings, calls or stopped engine from leaking
		// into the next.
		WarmupRig r;
		c.setUp(r);
		// The set-up step may log by itself, so the lines are cleared again after it.
		r.h.log->lines.clear();
		r.warmup->scheduleAudioDevicePrep("x", 250);
		EXPECT_FALSE(r.warmup->audioDevicePrepStartScheduled());
		// Called directly, not through the timer, so the start is shown to check the gates itself.
		// Conditions can change between scheduling and starting.
		r.warmup->startAudioDevicePrep("x");
		EXPECT_FALSE(r.warmup->audioDevicePrepRunning());
		std::vector<std::string> expected;
		if (!c.scheduleLine.empty())
			expected = {c.scheduleLine, c.startLine};
		EXPECT_EQ(r.h.log->lines, expected);
		EXPECT_TRUE(r.warmup->enginePrewarmReasons().empty());
	}
}

TEST_F(Warmup, LaterScheduleReplacesTheEarlierAndPrepRunsItsDuration)
{
	warmup->scheduleAudioDevicePrep("first", 250);
	h.main->advance(100ms);
	warmup->scheduleAudioDevicePrep("second", 250);
	EXPECT_TRUE(h.log->has("Audio device prep scheduled reason=second delay=250ms duration=3500ms"));
	// The first schedule was due at 250 ms and the second, made at 100 ms, is due at 350 ms. This
	// stops at 349 ms, so a surviving first timer would already have started prep.
	h.main->advance(249ms);
	EXPECT_FALSE(warmup->audioDevicePrepRunning());
	h.main->advance(1ms);
	ASSERT_TRUE(warmup->audioDevicePrepRunning());
	EXPECT_EQ(h.log->count("Audio device prep start reason="), 1);
	EXPECT_TRUE(h.log->hasPrefix("Audio device prep start reason=second duration=3500ms cap:device."));
	EXPECT_EQ(warmup->enginePrewarmReasons(), AudioWarmup::Reasons{EnginePrewarmReason::audioDevicePrep});
	EXPECT_EQ(warmup->audioDevicePrepReason(), "second");

	// A start while running re-arms the end from now.
	h.main->advance(1000ms);
	warmup->startAudioDevicePrep("again");
	// Prep was started again 1000 ms into its run, so its end moves from 3500 ms to 4500 ms after
	// the first start. This advance passes the old end and stops 1 ms short of the new one.
	h.main->advance(3499ms);
	EXPECT_TRUE(warmup->audioDevicePrepRunning());
	h.main->advance(1ms);
	EXPECT_FALSE(warmup->audioDevicePrepRunning());
	// Elapsed time counts from the second start, hence 3500 ms and not 4500 ms, and the reason is
	// the later one as well.
	EXPECT_TRUE(h.log->has("Audio device prep stop reason=again elapsed=3500ms"));
	EXPECT_TRUE(warmup->enginePrewarmReasons().empty());
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true, false}));
	EXPECT_EQ(h.log->count("Engine prewarm lease handoff"), 0);
}

TEST_F(Warmup, LongDurationIsClampedAndLogged)
{
	// Written through updateSettings and not setAudioDevicePrepDurationMs, so the limit has to be
	// applied where the duration is used: 20000 ms is run and logged as 10000 ms.
	h.state->updateSettings([](AppSettings &s) { s.audioDevicePrepDurationMs = 20000; });
	warmup->scheduleAudioDevicePrep("startup", 400);
	EXPECT_TRUE(h.log->has("Audio device prep scheduled reason=startup delay=400ms duration=10000ms"));
	h.main->advance(400ms);
	h.main->advance(10000ms);
	EXPECT_TRUE(h.log->has("Audio device prep stop reason=startup elapsed=10000ms"));
}

TEST_F(Warmup, RaisedOutputVolumeIsRestoredAndAnAbsentDeviceKeepsItsSnapshot)
{
	warmup->startAudioDevicePrep("startup");
	// Raised after prep took its snapshot at 0.40, so the stop sees a rise of 35 points and undoes
	// it.
	setVolume(0.75f);
	h.main->advance(3500ms);
	EXPECT_FLOAT_EQ(volume(), 0.40f);
	EXPECT_TRUE(h.log->has("Output volume restored configured-device 75% -> 40% (audio-device-prep-stop:startup)"));
	EXPECT_TRUE(warmup->preservedOutputVolumes().empty());

	// A rise below half a point is left alone.
	warmup->startAudioDevicePrep("small");
	// A rise of 0.004 is under the 0.005 threshold. The volume stays at 0.404, which becomes the
	// snapshot of the next prep and so the value expected at the end of this test.
	setVolume(0.404f);
	h.main->advance(3500ms);
	EXPECT_FLOAT_EQ(volume(), 0.404f);

	// Unplugged during prep: deferred, kept, restored by a later stop.
	warmup->startAudioDevicePrep("unplug");
	setVolume(0.9f);
	// The speakers are the last device in the list. The copy is taken after the volume was raised,
	// so the device comes back at 0.9 and there is something to restore.
	auto speakers = server->devices.back();
	server->devices.pop_back();
	warmup->cancelAudioDevicePrep("test");
	EXPECT_TRUE(h.log->has("Output volume restore deferred configured-device (audio-device-prep-cancel:test)"));
	EXPECT_EQ(warmup->preservedOutputVolumes().count("spk-8"), 1u) << "kept under the lower-cased UID";
	server->devices.push_back(speakers);
	// Prep is no longer running, yet the cancel still retries the kept snapshot. The snapshot is
	// dropped only once the restore has succeeded.
	warmup->cancelAudioDevicePrep("back");
	EXPECT_FLOAT_EQ(volume(), 0.404f);
	EXPECT_TRUE(warmup->preservedOutputVolumes().empty());
}

TEST_F(Warmup, CancelAlwaysLogsAndCallStartCancelLogsOnlyWhenRunning)
{
	warmup->cancelAudioDevicePrep("sleep");
	EXPECT_EQ(h.log->lines, (std::vector<std::string>{"Audio device prep canceled reason=sleep"}));

	h.log->lines.clear();
	warmup->cancelAudioDevicePrepForCallStart("answer:user");
	EXPECT_TRUE(h.log->lines.empty());

	warmup->startAudioDevicePrep("startup");
	warmup->cancelAudioDevicePrepForCallStart("answer:user");
	EXPECT_TRUE(h.log->has("Audio device prep canceled reason=call-start:answer:user"));
	EXPECT_FALSE(warmup->audioDevicePrepRunning());
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true, false}));
	// Well past the 3500 ms duration, so an end timer left armed by the cancel would have fired.
	h.main->advance(10s);
	EXPECT_EQ(h.log->count("Audio device prep stop"), 0) << "the cancelled end never fires";
}

TEST_F(Warmup, PlacingACallHandsThePrepLeaseToTheOutgoingPrewarm)
{
	warmup->startAudioDevicePrep("startup");
	h.log->lines.clear();
	warmup->startOutgoingCallPrewarm("place-call");
	// The outgoing lease is taken and the prep lease released in a single update, which is why the
	// handoff line names only outgoing-call-setup. Releasing prep first would empty the set and
	// switch the engine off and on again.
	EXPECT_EQ(linesStarting({"Engine prewarm", "Audio device prep canceled", "Outgoing call prewarm"}),
		(std::vector<std::string>{
			"Outgoing call prewarm start reason=place-call cap:" + warmup->deviceDiagnosticToken(7, false) +
				" pb:" + warmup->deviceDiagnosticToken(8, true),
			"Engine prewarm lease handoff held reasons=[outgoing-call-setup] context=call-start:place-call",
			"Audio device prep canceled reason=call-start:place-call"}));
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true})) << "the engine stays prewarmed";

	warmup->bindOutgoingCallPrewarm(5);
	EXPECT_TRUE(h.log->has("Outgoing call prewarm bound call=5"));
	// Once bound to call 5, the prewarm ignores a stop for call 7, so media on another call can't
	// end it early.
	warmup->stopOutgoingCallPrewarm(7, "call-media-hasAudio");
	EXPECT_TRUE(warmup->outgoingCallPrewarmArmed()) << "bound to another call";
	h.main->advance(1500ms);
	warmup->stopOutgoingCallPrewarm(5, "call-media-hasAudio");
	EXPECT_TRUE(h.log->has("Outgoing call prewarm stop reason=call-media-hasAudio call=5 elapsed=1500ms"));
	EXPECT_EQ(prewarmCommands(), (std::vector<bool>{true, false}));
}

TEST_F(Warmup, OutgoingPrewarmWithoutACallFallsBackAfterTwoSeconds)
{
	warmup->startOutgoingCallPrewarm("place-call");
	EXPECT_TRUE(h.log->has("Engine prewarm enabled reasons=[outgoing-call-setup] context=call-start:place-call"));
	EXPECT_EQ(h.log->count("Audio device prep canceled"), 0);
	h.main->advance(1s);
	// The second start logs nothing and keeps the original start time, but it re-arms the
	// two-second fallback. Made at 1 s, it moves the end to 3 s, so the stop reports 3000 ms.
	warmup->startOutgoingCallPrewarm("place-call");
	EXPECT_EQ(h.log->count("Outgoing call prewarm start"), 1) << "armed once";
	h.main->advance(2s);
	EXPECT_TRUE(h.log->has("Outgoing call prewarm stop reason=fallback-no-call-created call=n/a elapsed=3000ms"));
	EXPECT_TRUE(warmup->enginePrewarmReasons().empty());

	// An unbound prewarm is stopped by any call id; a bound one survives its fallback.
	warmup->startOutgoingCallPrewarm("place-call");
	warmup->stopOutgoingCallPrewarm(9, "hangup:user");
	EXPECT_TRUE(h.log->hasPrefix("Outgoing call prewarm stop reason=hangup:user call=n/a"));
	warmup->startOutgoingCallPrewarm("place-call");
	warmup->bindOutgoingCallPrewarm(4);
	// Longer than the fallback; with a call bound, the prewarm waits for an explicit stop.
	h.main->advance(5s);
	EXPECT_TRUE(warmup->outgoingCallPrewarmArmed());
}

TEST_F(Warmup, OutgoingPrewarmNeedsTheMicrophone)
{
	// An undecided permission blocks just as a denied one does. The skip line is the only one
	// logged, so no lease was taken either.
	h.state->microphoneAccessState.set(MicrophoneAccessState::notDetermined);
	warmup->startOutgoingCallPrewarm("place-call");
	EXPECT_EQ(h.log->lines,
		(std::vector<std::string>{
			"Outgoing call prewarm skipped: mic permission notDetermined reason=place-call"}));
	EXPECT_FALSE(warmup->outgoingCallPrewarmArmed());
}

TEST_F(Warmup, RemoteIncomingPrewarmGates)
{
	// Each row asks for a prewarm of call 4. An empty line means the refusal is silent.
	struct Case {
		const char *name;
		bool usb;
		std::vector<ActiveCall> calls;
		int osAuthorization;
		bool taken;
		std::string line;
	};
	// The row that succeeds lists call 4 itself as ringing, so the call being prewarmed doesn't
	// count as an obstacle, while a different confirmed call does. The last row shows that an
	// unknown status is treated as not granted.
	const Case cases[] = {
		{"taken", true, {warmupCall(4, CallState::ringing, CallDirection::incoming)}, 3, true,
			"Remote incoming-call prewarm start call=4 cap:"},
		{"usb control off", false, {}, 3, false, ""},
		{"another call connected", true, {warmupCall(2, CallState::confirmed)}, 3, false, ""},
		{"microphone undecided", true, {}, 0, false,
			"Remote incoming-call prewarm skipped: mic permission not granted call=4"},
		{"out-of-range status", true, {}, 7, false,
			"Remote incoming-call prewarm skipped: mic permission not granted call=4"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WarmupRig r;
		r.h.state->updateSettings([&](AppSettings &s) { s.remoteUSBHIDEnabled = c.usb; });
		r.h.state->setCalls(c.calls);
		r.osAuthorization = c.osAuthorization;
		r.h.log->lines.clear();
		r.warmup->startRemoteIncomingCallPrewarm(4);
		EXPECT_EQ(r.warmup->remoteIncomingCallPrewarmCallId().has_value(), c.taken);
		// For a silent row the general prefix is searched instead, and the comparison then
		// requires that no line starts with it.
		EXPECT_EQ(r.h.log->hasPrefix(c.line.empty() ? "Remote incoming" : c.line), !c.line.empty());
		// Only a prewarm that is taken may open the devices.
		EXPECT_EQ(r.h.engine->commandCount("setSoundDevices"), c.taken ? 1u : 0u);
	}
}

TEST_F(Warmup, RemoteIncomingPrewarmIsHeldForOneCall)
{
	warmup->startRemoteIncomingCallPrewarm(4);
	const auto devices = h.engine->lastCommand("setSoundDevices");
	ASSERT_TRUE(devices);
	EXPECT_EQ(devices->args["capture"], 7);
	EXPECT_EQ(devices->args["playback"], 8);
	EXPECT_EQ(devices->args["useDefaultSettings"], true);
	// The prewarm already belongs to call 4, so the request for call 6 is ignored and does not
	// replace it.
	warmup->startRemoteIncomingCallPrewarm(6);
	EXPECT_EQ(warmup->remoteIncomingCallPrewarmCallId(), 4);
	warmup->stopRemoteIncomingCallPrewarm("decline");
	EXPECT_TRUE(h.log->has("Remote incoming-call prewarm stop call=4 reason=decline"));
	EXPECT_TRUE(h.log->has("Engine prewarm disabled reasons=[] context=remote-incoming-prewarm-stop:decline:4"));
	// With nothing held, a repeated stop is silent, so callers need not check first.
	warmup->stopRemoteIncomingCallPrewarm("decline");
	EXPECT_EQ(h.log->count("Remote incoming-call prewarm stop"), 1);
}

TEST_F(Warmup, SettingsEntriesSaveAndScheduleOrCancel)
{
	// Start-up may already have written the configuration, so later checks compare against this
	// count and not zero.
	const int writes = h.configuration->writes;
	warmup->setAudioDevicePrepEnabled(true, "settings");
	EXPECT_EQ(h.configuration->writes, writes) << "unchanged";
	// Nothing is running or scheduled here, so the disabled line stands alone, with no cancel line
	// although cancelAudioDevicePrep itself always logs.
	warmup->setAudioDevicePrepEnabled(false, "settings");
	EXPECT_EQ(h.log->lines, (std::vector<std::string>{"Audio device prep disabled (settings) duration=3500ms"}));
	warmup->setAudioDevicePrepEnabled(true, "settings");
	EXPECT_TRUE(h.log->has("Audio device prep scheduled reason=enabled:settings delay=0ms duration=3500ms"));
	// Even with a delay of 0 ms the start goes through the main queue, so prep runs only once that
	// is drained.
	h.main->drain();
	EXPECT_TRUE(warmup->audioDevicePrepRunning());
	warmup->setAudioDevicePrepEnabled(false, "settings");
	EXPECT_TRUE(h.log->has("Audio device prep canceled reason=disabled:settings"));
	// Clamped before it is stored: 25000 becomes 10000 in the log, in the settings and in the
	// saved text.
	warmup->setAudioDevicePrepDurationMs(25000, "settings");
	EXPECT_TRUE(h.log->has("Audio device prep duration set to 10000ms (settings)"));
	EXPECT_EQ(h.state->setting<&AppSettings::audioDevicePrepDurationMs>(), 10000);
	// A lower bound, not an exact count: the four changes above must have caused at least three
	// writes.
	EXPECT_GT(h.configuration->writes, writes + 2);
	EXPECT_NE(h.configuration->text->find("audio_device_prep_ms=10000"), std::string::npos);
}

TEST_F(Warmup, ResetDropsEverythingAndRestoresVolumes)
{
	warmup->startAudioDevicePrep("startup");
	// Two leases are now held, prep and remote incoming, so the reset has to clear more than one
	// owner.
	warmup->startRemoteIncomingCallPrewarm(4);
	setVolume(0.8f);
	warmup->resetEnginePrewarmState("restart");
	EXPECT_TRUE(warmup->enginePrewarmReasons().empty());
	EXPECT_FALSE(warmup->enginePrewarmEnabled());
	EXPECT_FALSE(warmup->audioDevicePrepRunning());
	EXPECT_FALSE(warmup->remoteIncomingCallPrewarmCallId());
	EXPECT_TRUE(h.log->has("Output volume restored configured-device 80% -> 40% (engine-prewarm-reset:restart)"));
	// The summary line comes last, after the volumes have been restored.
	EXPECT_EQ(h.log->lines.back(), "Engine prewarm state reset (restart)");
	// The end of the dropped prep would fall inside these ten seconds, so a stop line would mean
	// its timer survived the reset.
	h.main->advance(10s);
	EXPECT_EQ(h.log->count("Audio device prep stop"), 0);
}

TEST(DeviceDiagnosticToken, DefaultsAreNamedAndDevicesHashedPerRun)
{
	// The salt stands for one run. Id, direction and salt all feed the token, so changing any one
	// of them, as the checks below do in turn, gives a different token.
	const Uuid salt = Uuid::random();
	EXPECT_EQ(deviceDiagnosticToken(-1, false, salt), "system-default");
	// -2 means the default for playback only; as a capture id it is hashed like an ordinary
	// device, while -1 is the default for capture.
	EXPECT_EQ(deviceDiagnosticToken(-2, true, salt), "system-default");
	EXPECT_NE(deviceDiagnosticToken(-2, false, salt), "system-default");
	const std::string token = deviceDiagnosticToken(42, true, salt);
	EXPECT_TRUE(token.starts_with("device.")) << token;
	EXPECT_EQ(token, deviceDiagnosticToken(42, true, salt));
	EXPECT_NE(token, deviceDiagnosticToken(42, false, salt));
	EXPECT_NE(token, deviceDiagnosticToken(43, true, salt));
	EXPECT_NE(token, deviceDiagnosticToken(42, true, Uuid::random())) << "another run";
}

} // namespace
} // namespace rovuzo
