// Choosing, switching and applying audio profiles, and handing devices to the
// engine around calls, with the fake engine and an in-memory sound server
// whose default output can be a USB headset.
#include <rovuzo/app/audio/audio_profile_control.h>

#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using platform::kAudioTransportBluetooth;
using platform::kAudioTransportBuiltIn;
using platform::kAudioTransportUSB;
using testing_support::StateHarness;

constexpr const char *kLineConfig = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";

// The defaults give an outgoing, confirmed call, which the tests use as a call in progress. Two
// calls in one list need different ids, since records such as the warm-up reasons are kept by id.
ActiveCall activeCall(int id, CallState state = CallState::confirmed)
{
	return ActiveCall(id, std::nullopt, CallDirection::outgoing, "sip:bob@b.example", std::nullopt, std::nullopt,
		state, true, false, false, std::nullopt, false);
}

// Puts its in-memory server in place as the process-wide audio provider for as long as it lives.
// Rigs may be nested, as when a case builds one inside the fixture, but they must be destroyed in
// reverse order so that each puts back the provider it found.
struct ProfileRig {
	ProfileRig()
	{
		// Must be read before setProvider(), or the destructor would put this rig's own server
		// back.
		previous = platform::AudioHardware::provider();
		platform::AudioHardware::setProvider(server);
		// An entry has output channels and no input channels unless it says otherwise, which is
		// why the microphone sets both and the speakers set neither.
		server->devices = {
			{.id = 2,
				.name = std::string("Speakers"),
				.uid = std::string("spk"),
				.transport = kAudioTransportBuiltIn},
			{.id = 3,
				.name = std::string("Microphone"),
				.uid = std::string("mic"),
				.inputChannels = true,
				.outputChannels = false,
				.transport = kAudioTransportBuiltIn},
		};
		server->defaultInput = 3;
		server->defaultOutput = 2;
		h.start(kLineConfig);
		h.state->setAutoProfileSwitchingEnabled(true);
		publishDevices();
		// The warm-up is built before the control it asks for the current devices. This works
		// because the lambda reads the member when it is called, so nothing may call that hook
		// before control is assigned below.
		warmup = AudioWarmup::create({h.engine, h.main, h.clock, h.log,
			{[this] { return control->currentDevices(); }, [] { return false; }, [] { return 3; }}});
		warmup->attach(h.state);
		AudioProfileControl::Hooks hooks;
		hooks.refreshDevices = [this](bool, const std::string &reason) {
			// The reason is stored before the callback runs, so a refresh is recorded even when
			// onRefresh calls back into the control.
			refreshes.push_back(reason);
			if (onRefresh)
				onRefresh();
		};
		// Read at each call, so a test can change the driver between two applies.
		hooks.effectiveAudioDriver = [this] { return driver; };
		hooks.restartSipStack = [this](const std::string &reason) {
			restarts.push_back(reason);
			// Only stops the engine. A test that finds it running afterwards knows that the
			// control started it again.
			h.engine->stop();
			return true;
		};
		control = AudioProfileControl::create(
			{h.engine, h.main, listing, h.log, hardware, warmup, h.sounds, std::move(hooks)});
		control->attach(h.state);
		// Creating and attaching the parts may send commands and log, so both records are emptied
		// to let each test see only its own.
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	~ProfileRig() { platform::AudioHardware::setProvider(previous); }

	// Publishes the sound server's devices as the device refresh would.
	void publishDevices()
	{
		// Both lists start with the system default entry, so with one built-in device per
		// direction each has two entries, and three once the headset is plugged in.
		std::vector<SoundDevice> capture{{-1, "System Default (Input)", true, false, std::nullopt}};
		std::vector<SoundDevice> playback{{-2, "System Default (Output)", false, true, std::nullopt}};
		for (const auto &d : server->devices) {
			// A device with both directions goes into both lists as two one-way entries with the
			// same id and uid.
			if (d.inputChannels)
				capture.push_back({d.id, *d.name, true, false, d.uid});
			if (d.outputChannels)
				playback.push_back({d.id, *d.name, false, true, d.uid});
		}
		h.state->captureDevices.set(capture);
		h.state->playbackDevices.set(playback);
	}
	// A USB (or other) headset that becomes the default input and output.
	void plugHeadset(std::uint32_t transport = kAudioTransportUSB)
	{
		// Output channels are left at their default, which is on, so the headset takes part in
		// both directions. It is added last because unplugHeadset() removes the last entry.
		server->devices.push_back({.id = 9,
			.name = std::string("USB Headset"),
			.uid = std::string("usb-hs"),
			.inputChannels = true,
			.transport = transport});
		// The defaults move before the lists are published, so an evaluation that follows sees a
		// server and a state that agree.
		server->defaultInput = 9;
		server->defaultOutput = 9;
		publishDevices();
	}
	void unplugHeadset()
	{
		server->devices.pop_back();
		server->defaultInput = 3;
		server->defaultOutput = 2;
		publishDevices();
	}
	// Log lines carry this token in place of the profile. It depends on the session salt, so an
	// expected line must be built with the rig that wrote the log.
	std::string token(const std::string &id) const
	{
		return profileDiagnosticToken(
			audioProfile(h.state->audioProfiles.get(), id), h.state->audioDiagnosticsSessionSalt);
	}
	std::string selected() const { return h.state->selectedProfileId.get(); }
	void settle()
	{
		while (listing->drain() + h.main->drain() > 0) {
		}
	}

	// The provider that was active before this rig, put back by the destructor.
	std::shared_ptr<platform::AudioDeviceProvider> previous;
	std::shared_ptr<platform::testing::FakeAudioProvider> server =
		std::make_shared<platform::testing::FakeAudioProvider>();
	// Declared before the listing queue, whose initializer needs h.clock.
	StateHarness h;
	std::shared_ptr<const AudioHardwareView> hardware = makeSystemAudioHardware();
	std::shared_ptr<ManualSerialQueue> listing =
		std::make_shared<ManualSerialQueue>("rovuzo.audio.devices.refresh", *h.clock);
	std::shared_ptr<AudioWarmup> warmup;
	std::shared_ptr<AudioProfileControl> control;
	EngineAudioDriver driver = EngineAudioDriver::rovuzoBridge;
	std::vector<std::string> refreshes;
	std::vector<std::string> restarts;
	// Runs inside the refresh hook, while the control is still in the middle of its call, which
	// lets a test try to enter the control again.
	std::function<void()> onRefresh;
};

class ProfileControl : public ::testing::Test, public ProfileRig {};

TEST_F(ProfileControl, AutoChoosesTheHeadsetOnlyWhenTheOutputIsExternal)
{
	struct Case {
		const char *name;
		std::optional<std::uint32_t> transport; // none: no headset
		std::string chosen;
	};
	// The headset is the default output in all the cases that have one, so only its transport
	// decides. USB and Bluetooth count as external, while the same device on HDMI leaves the
	// speaker profile chosen.
	const Case cases[] = {
		{"built-in output", std::nullopt, "speaker"},
		{"USB headset", kAudioTransportUSB, "headset"},
		{"Bluetooth headset", kAudioTransportBluetooth, "headset"},
		{"headset on another bus", platform::kAudioTransportHDMI, "speaker"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProfileRig r;
		if (c.transport)
			r.plugHeadset(*c.transport);
		r.control->applyProfile({"auto", "startup-auto"});
		EXPECT_EQ(r.selected(), c.chosen);
		// Expected twice in each case, whichever profile ends up chosen. The trailing space keeps
		// the match to lines with exactly these three values.
		EXPECT_EQ(r.h.log->count("Auto profile check configured=false stableIDs=false resolved=true "), 2);
		EXPECT_TRUE(r.h.log->hasPrefix("Audio " + r.token(c.chosen) + " applied (startup-auto:auto) ec:" +
					       (c.chosen == "speaker" ? "true" : "false")));
		const auto ec = r.h.engine->lastCommand("setEchoCancellation");
		ASSERT_TRUE(ec);
		// The speaker profile cancels echo with a 200 ms tail. The headset profile turns it off
		// and sends a tail of 0.
		EXPECT_EQ(ec->args["enable"], c.chosen == "speaker");
		EXPECT_EQ(ec->args["tailMs"], c.chosen == "speaker" ? 200 : 0);
		EXPECT_EQ(r.h.engine->lastCommand("setMicrophoneBoost")->args["multiplier"], 1.0);
		EXPECT_EQ(r.h.engine->lastCommand("rememberSoundDevices")->args["playback"], -2);
		EXPECT_EQ(r.h.engine->commandCount("setSoundDevices"), 0u) << "no call: only remembered";
		// The built-in profiles name no device, so the system default entries stay selected even
		// though the real default may be the headset.
		EXPECT_EQ(r.control->currentDevices(), (std::pair<std::int64_t, std::int64_t>{-1, -2}));
		EXPECT_GT(r.h.configuration->writes, 0);
	}
}

TEST_F(ProfileControl, DeviceChangesSwitchAtOnceWhenIdleAndWaitForTheCallOtherwise)
{
	control->applyProfile({"auto", "startup-auto"});
	ASSERT_EQ(selected(), "speaker");

	plugHeadset();
	// With no call the switch happens inside this one evaluation, and no queue has to be drained
	// for it.
	control->evaluateAutomaticProfile("device-change:coreaudio");
	EXPECT_EQ(selected(), "headset");
	EXPECT_TRUE(h.log->has(
		"Auto profile switch: " + token("speaker") + " -> " + token("headset") + " (device-change:coreaudio)"));
	// Each count is 3: the default entry, the built-in device and the headset.
	EXPECT_TRUE(h.log->has(
		"Profile apply request reason=devices-changed-auto-best target=headset capCount:3 pbCount:3"));
	unplugHeadset();
	control->evaluateAutomaticProfileSync();
	EXPECT_EQ(selected(), "speaker");
	EXPECT_TRUE(h.log->has("Auto profile switch: " + token("headset") + " -> " + token("speaker") + " (sync)"));

	// During a call on a working route the change waits until the call ends.
	h.state->setCalls({activeCall(4)});
	plugHeadset();
	control->evaluateAutomaticProfile("device-change:coreaudio");
	EXPECT_EQ(selected(), "speaker");
	// The choice is kept by id and the selection stays as it is, so the running call does not
	// change devices.
	EXPECT_EQ(control->deferredAudioProfilePromotionId(), "headset");
	EXPECT_TRUE(h.log->has("Auto profile promotion deferred until idle: " + token("speaker") + " -> " +
			       token("headset") + " (device-change:coreaudio)"));
	// The calls must be gone first, because the promotion is applied only when idle. The apply
	// reason then carries both parts, "deferred-idle-promotion:call-ended".
	h.state->setCalls({});
	control->applyDeferredProfilePromotionIfIdle("call-ended");
	EXPECT_EQ(selected(), "headset");
	EXPECT_TRUE(h.log->hasPrefix("Audio " + token("headset") + " applied (deferred-idle-promotion:call-ended)"));
}

TEST_F(ProfileControl, LosingTheCurrentDevicesDuringACallSwitchesAtOnce)
{
	AudioProfile usb = builtInAudioProfiles()[0];
	// Bound to the headset by id and by uid in both directions, so unplugging it leaves this
	// profile without devices. A profile on the system default would still have a route, and the
	// switch would wait for the call as in the test above.
	usb.id = "usb";
	usb.captureDevice = 9;
	usb.captureDeviceUID = "usb-hs";
	usb.playbackDevice = 9;
	usb.playbackDeviceUID = "usb-hs";
	// Takes the place of the built-in headset profile, so after the unplug only the speaker
	// profile is left to choose.
	h.state->audioProfiles.set({usb, builtInAudioProfiles()[1]});
	plugHeadset();
	control->applyProfile({"auto", "startup-auto"});
	ASSERT_EQ(selected(), "usb");
	h.state->setCalls({activeCall(4)});
	// Cleared after the first apply, so the command found below can only come from the switch
	// during the call.
	h.engine->clearCommands();
	unplugHeadset();
	control->evaluateAutomaticProfile("device-change:coreaudio");
	EXPECT_EQ(selected(), "speaker");
	EXPECT_TRUE(h.log->hasPrefix("Audio " + token("speaker") + " applied (devices-changed-auto-best-in-call)"));
	const auto devices = h.engine->lastCommand("setSoundDevices");
	ASSERT_TRUE(devices) << "a call takes the devices at once";
	// The speaker profile uses the system defaults, so the engine is told to follow them instead
	// of getting device ids.
	EXPECT_EQ(devices->args["useDefaultSettings"], true);
}

TEST_F(ProfileControl, PinnedProfileComesBackAndAMissingPinFallsBack)
{
	AudioProfile usbOnly = builtInAudioProfiles()[0];
	usbOnly.id = "usb";
	usbOnly.name = "USB only";
	usbOnly.captureDevice = 9;
	usbOnly.captureDeviceUID = "usb-hs";
	usbOnly.captureDeviceName = "USB Headset";
	auto profiles = builtInAudioProfiles();
	// Added behind the built-in profiles, one of which also suits the headset. When this profile
	// returns later, it is because of the pin and not its place in the list.
	profiles.push_back(usbOnly);
	h.state->audioProfiles.set(profiles);
	plugHeadset();
	// A choice by the user with both trailing flags set. The checks expect it to pin the profile
	// and to ask for exactly one device refresh.
	control->applyProfile({"usb", "user-picker", selected(), true, true});
	EXPECT_EQ(h.state->userPinnedProfileId(), "usb");
	EXPECT_TRUE(h.log->has("Auto profile pin set: " + token("usb") + " (user-picker)"));
	EXPECT_THAT(refreshes, ::testing::ElementsAre("profile-apply:user-picker"));

	unplugHeadset();
	// The pinned profile names device 9 for capture, which is gone, so the evaluation goes by
	// priority and lands on the speaker profile.
	control->evaluateAutomaticProfile("device-change:x");
	EXPECT_TRUE(h.log->has(
		"Auto profile pin unavailable: " + token("usb") + "; evaluating priority fallback (device-change:x)"));
	EXPECT_EQ(selected(), "speaker");
	EXPECT_EQ(h.state->userPinnedProfileId(), "usb") << "kept while only unavailable";

	plugHeadset();
	// The headset profile fits again as well, but the pin goes before the normal choice.
	control->evaluateAutomaticProfile("device-change:y");
	EXPECT_TRUE(h.log->has(
		"Auto profile pin restore: " + token("speaker") + " -> " + token("usb") + " (device-change:y)"));
	EXPECT_EQ(selected(), "usb");

	// Deleting the pinned profile clears the pin at the next evaluation.
	h.state->audioProfiles.set(builtInAudioProfiles());
	control->evaluateAutomaticProfile("device-change:z");
	// A pin whose devices are missing is kept, as shown above, but one whose profile no longer
	// exists is dropped.
	EXPECT_FALSE(h.state->userPinnedProfileId());
}

TEST_F(ProfileControl, NamedRequestFailures)
{
	struct Case {
		const char *name;
		std::string id;
		bool enumerated;
		std::optional<std::string> error;
		std::string line;
		bool pending;
	};
	AudioProfile gone = builtInAudioProfiles()[0];
	// Needs playback device 77, which the server does not have, so this profile cannot be
	// satisfied in either of its two cases.
	gone.id = "gone";
	gone.playbackDevice = 77;
	gone.playbackDeviceName = "Old Dock";
	// The same missing device gives two outcomes. With real devices listed it is an error, and
	// with only the default entries listed it may still turn up, so the request is kept as pending
	// without an error.
	const Case cases[] = {
		{"unknown id", "nope", true, "Profile not found", "", false},
		{"devices gone", "gone", true, "Selected devices are not available; cannot switch",
			"unavailable: configured devices unavailable", false},
		{"devices not enumerated yet", "gone", false, std::nullopt, "pending: configured devices unavailable",
			true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProfileRig r;
		auto profiles = builtInAudioProfiles();
		profiles.push_back(gone);
		r.h.state->audioProfiles.set(profiles);
		r.h.state->selectedProfileId.set("speaker");
		// Leaves just the two system default entries, which is how a state looks before the real
		// devices have been listed.
		if (!c.enumerated) {
			r.h.state->captureDevices.set({{-1, "System Default (Input)", true, false, std::nullopt}});
			r.h.state->playbackDevices.set({{-2, "System Default (Output)", false, true, std::nullopt}});
		}
		// An older error is planted so that the pending case proves it is cleared and the other
		// cases prove it is replaced.
		r.h.state->profileError.set(std::string("old"));
		const int writes = r.h.configuration->writes;
		r.control->applyProfile({c.id, "shortcut-3", std::string("speaker"), true});
		EXPECT_EQ(r.h.state->profileError.get(), c.error);
		// The selection was speaker before the request and must be so afterwards, so a request
		// that cannot be met does not leave its own id selected.
		EXPECT_EQ(r.selected(), "speaker");
		if (!c.line.empty()) {
			EXPECT_TRUE(r.h.log->has("Profile " + r.token(c.id) + " " + c.line));
		}
		EXPECT_EQ(r.h.state->pendingAudioProfileRequest.has_value(), c.pending);
		EXPECT_EQ(r.h.configuration->writes, writes) << "nothing saved";
	}
}

TEST_F(ProfileControl, AutoWithoutDevicesStaysPendingUntilTheFirstEvaluation)
{
	// Both the published lists and the server's defaults are emptied, so there is nothing to
	// choose from on either side.
	h.state->captureDevices.set({});
	h.state->playbackDevices.set({});
	server->defaultInput.reset();
	server->defaultOutput.reset();
	const int writes = h.configuration->writes;
	control->applyProfile({"auto", "startup-auto"});
	EXPECT_TRUE(h.log->has("Profile auto selection pending: no devices enumerated yet"));
	ASSERT_TRUE(h.state->pendingAudioProfileRequest);
	EXPECT_EQ(h.state->pendingAudioProfileRequest->profileId, "auto");
	// Unlike a named request that stays pending, which saves nothing, the choice of "auto" is
	// written once even though no profile can be picked yet.
	EXPECT_EQ(h.configuration->writes, writes + 1);

	server->defaultInput = 3;
	server->defaultOutput = 2;
	publishDevices();
	// Automatic switching is turned off to show that a request already waiting is still carried
	// out. Only the reason "pending-recovery:devices-changed" leads to this apply.
	h.state->setAutoProfileSwitchingEnabled(false);
	control->evaluateAutomaticProfile("device-change:coreaudio");
	EXPECT_EQ(selected(), "speaker");
	EXPECT_TRUE(h.log->has(
		"Profile apply request reason=pending-recovery:devices-changed target=auto capCount:2 pbCount:2"));
	EXPECT_FALSE(h.state->pendingAudioProfileRequest);
}

TEST_F(ProfileControl, PendingAutomaticRequestWaitsForTheCallOnAHealthyRoute)
{
	control->applyProfile({"speaker", "startup"});
	// Queued as automatic, so it may wait for the call to end. An explicit request by the user is
	// not held back for a healthy route in this way.
	h.state->queueAudioProfileRequest("headset", AudioProfileSelectionIntent::automatic);
	h.state->setCalls({activeCall(4)});
	EXPECT_TRUE(control->activeRouteIsHealthy());
	EXPECT_EQ(control->deferAutomaticProfileRecoveryIfBusy("pre-call"), AudioController::PendingRecovery::deferred);
	EXPECT_TRUE(h.log->has("Automatic pending audio route recovery deferred until idle (pre-call)"));
	// A request that was put off does not block the devices, so the call can go on with the route
	// it has.
	EXPECT_FALSE(control->pendingProfileRequestHoldsDevices());

	// A broken selected route makes it apply now.
	AudioBackendAvailability broken;
	// The issue names the selected route, and with that the route no longer counts as healthy.
	broken.status = AudioBackendAvailabilityStatus::unavailable;
	broken.issue = AudioBackendIssue::selectedRoute;
	h.state->audioBackendAvailability.set(broken);
	EXPECT_FALSE(control->activeRouteIsHealthy());
	EXPECT_TRUE(control->pendingProfileRequestHoldsDevices());
	// The same question as before, with the call still active, now applies the headset profile
	// because waiting would keep a broken route.
	EXPECT_EQ(control->deferAutomaticProfileRecoveryIfBusy("pre-call"), AudioController::PendingRecovery::applied);
	EXPECT_EQ(selected(), "headset");
}

TEST_F(ProfileControl, NestedApplyIsIgnored)
{
	// The refresh is asked for in the middle of the outer apply, so this second apply starts
	// before the first has finished.
	onRefresh = [this] { control->applyProfile({"speaker", "nested", std::nullopt, false, true}); };
	control->applyProfile({"headset", "user-picker", std::nullopt, true, true});
	// The inner request is dropped before it logs anything. If it ran, there would be a second
	// line and its refresh would call back here again.
	EXPECT_EQ(h.log->count("Profile apply request"), 1);
	EXPECT_EQ(selected(), "headset");
	// The guard must be released at the end, or each later apply would be ignored as nested.
	EXPECT_FALSE(control->isApplyingProfile());
}

TEST_F(ProfileControl, EchoCancellationGoesThroughTheBridgeOrARestart)
{
	struct Case {
		const char *name;
		EngineAudioDriver driver;
		bool call;
		std::vector<std::string> lines;
		std::vector<std::string> restarts;
	};
	// The bridge takes new echo settings while it runs, with or without a call. Core audio needs a
	// restart of the engine: at once when idle, and put off during a call, where the old and the
	// desired settings are logged together.
	const Case cases[] = {
		{"bridge", EngineAudioDriver::rovuzoBridge, false,
			{"Rovuzo bridge AEC update queued (user-picker) echo=on ns=on ns_level=veryhigh delay=auto"},
			{}},
		{"bridge in a call", EngineAudioDriver::rovuzoBridge, true,
			{"Rovuzo bridge AEC update queued (user-picker) echo=on ns=on ns_level=veryhigh delay=auto"},
			{}},
		{"core audio in a call", EngineAudioDriver::coreaudio, true,
			{"Engine AEC/NS change deferred (active calls): engine=echo=off adaptive=off extended=off "
			 "mono=off "
			 "ns=off ns_level=moderate delay=auto desired=echo=on adaptive=on extended=on mono=on ns=on "
			 "ns_level=veryhigh delay=auto reason=user-picker",
				"Engine AEC update (user-picker) echo=on adaptive=on extended=on mono=on ns=on "
				"ns_level=veryhigh "
				"delay=auto"},
			{}},
		{"core audio idle", EngineAudioDriver::coreaudio, false,
			{"Engine AEC update (user-picker) echo=on adaptive=on extended=on mono=on ns=on "
			 "ns_level=veryhigh "
			 "delay=auto"},
			{"aec:user-picker"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProfileRig r;
		// Each case starts from the headset profile on the bridge, which has echo cancellation
		// off. The driver under test is set afterwards, so the step to the speaker profile is a
		// real change for it.
		r.driver = EngineAudioDriver::rovuzoBridge;
		r.control->applyProfile({"headset", "startup"});
		r.driver = c.driver;
		if (c.call)
			r.h.state->setCalls({activeCall(4)});
		r.h.log->lines.clear();
		r.h.engine->clearCommands();
		r.control->applyProfile({"speaker", "user-picker", std::nullopt, true});
		std::vector<std::string> lines;
		// Keeps only the lines about echo cancellation, since an apply also logs its request,
		// devices and gain.
		for (const auto &l : r.h.log->lines)
			if (l.find("AEC") != std::string::npos)
				lines.push_back(l);
		EXPECT_EQ(lines, c.lines);
		EXPECT_EQ(r.restarts, c.restarts);
		// A restart is owed only for core audio during a call. When idle it has already happened,
		// and the bridge does not need one.
		EXPECT_EQ(r.control->pendingEngineAecRestartReason().has_value(),
			c.call && c.driver != EngineAudioDriver::rovuzoBridge);
		if (!c.restarts.empty()) {
			// The restart hook just stops the engine, so a running engine here was started again
			// by the control.
			EXPECT_TRUE(r.h.engine->isStarted()) << "started again";
			EXPECT_TRUE(r.h.log->hasPrefix("Reconnect")) << "the line registers";
		}
	}

	// The same profile again changes nothing and logs nothing.
	ProfileRig r;
	r.control->applyProfile({"speaker", "one"});
	r.h.log->lines.clear();
	// Only the reason differs, and a new reason alone does not count as a change of settings.
	r.control->applyProfile({"speaker", "two"});
	EXPECT_EQ(r.h.log->count("Rovuzo bridge AEC"), 0);
	EXPECT_EQ(r.h.log->count("Engine AEC"), 0);
}

TEST_F(ProfileControl, EchoDesiredValuesFromTheProfile)
{
	struct Case {
		std::optional<std::int64_t> delay;
		std::int64_t tail;
		std::optional<std::string> level;
		bool echo;
		std::optional<std::int64_t> sentDelay;
		std::string sentLevel;
		bool extended;
		bool adaptive;
	};
	// A delay is held to 10 to 500 ms, so 5 becomes 10 and 900 becomes 500, while 0 and negative
	// values mean automatic. Without a level in the profile, the tail picks it: 200 gives
	// veryhigh, 150 high and 149 moderate. Extended starts at a tail of 100. A level given as
	// "Low" wins over the tail and is sent in lower case.
	const Case cases[] = {
		{5, 200, std::nullopt, true, 10, "veryhigh", true, false},
		{900, 200, std::nullopt, true, 500, "veryhigh", true, false},
		{0, 150, std::nullopt, true, std::nullopt, "high", true, true},
		{-3, 149, std::nullopt, true, std::nullopt, "moderate", true, true},
		{std::nullopt, 99, std::nullopt, true, std::nullopt, "moderate", false, true},
		{std::nullopt, 100, std::string("Low"), true, std::nullopt, "low", true, true},
		{40, 200, std::nullopt, false, std::nullopt, "veryhigh", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(
			"delay " + (c.delay ? std::to_string(*c.delay) : "none") + " tail " + std::to_string(c.tail));
		AudioProfile p = builtInAudioProfiles()[1];
		p.echoCancellation = c.echo;
		p.echoDelayMs = c.delay;
		p.echoTailMs = c.tail;
		p.noiseSuppressionLevel = c.level;
		// All the cases share the fixture's control, so each result overwrites the one before and
		// must be read right after its own call.
		control->applyEchoCancellation(p, "t");
		const auto &e = h.state->engineEnv;
		EXPECT_EQ(e.aecDelayMs, c.sentDelay);
		EXPECT_EQ(e.aecNoiseSuppressionLevel, c.sentLevel);
		EXPECT_EQ(e.aecExtended, c.extended);
		// Adaptive is off when a fixed delay is sent, and also when echo cancellation is off. In
		// that last case the delay of 40 is not passed on either.
		EXPECT_EQ(e.aecAdaptive, c.adaptive);
		EXPECT_EQ(e.aecForceMono, c.echo);
	}
}

TEST_F(ProfileControl, MicrophoneGainIsNeverBoosted)
{
	struct Case {
		bool enabled;
		int percent;
		std::string requested;
		std::string runtime;
		double multiplier;
	};
	// The requested value is limited to 400%, so 900 is logged as "400%", while the value in use
	// stops at 100%. Thus 250 gives a multiplier of 1.0 and 40 gives 0.4. With gain turned off the
	// percentage is ignored and the multiplier is 1.0.
	const Case cases[] = {
		{true, 250, "250%", "100%", 1.0},
		{true, 40, "40%", "40%", 0.4},
		{false, 40, "off", "100%", 1.0},
		{true, 900, "400%", "100%", 1.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.requested);
		AudioProfile p = builtInAudioProfiles()[1];
		p.micGainEnabled = c.enabled;
		p.micGainPercent = c.percent;
		h.log->lines.clear();
		control->applyMicGain(p, "settings");
		// The gain line must be the last one written, since it is looked up at the end of the log.
		EXPECT_EQ(h.log->lines.back(), "Mic gain updated (settings) profile=" + token("speaker") +
						       " requested=" + c.requested + " runtime=" + c.runtime);
		EXPECT_DOUBLE_EQ(
			h.engine->lastCommand("setMicrophoneBoost")->args["multiplier"].get<double>(), c.multiplier);
	}
}

TEST_F(ProfileControl, IsolatedHeadsetRouteTurnsProcessingOff)
{
	AudioProfile p = builtInAudioProfiles()[0];
	p.id = "iso";
	// Everything is switched on here so that each value in the expected line shows the route
	// overriding the profile. The requested gain of 250% becomes 100% and the tail of 200 becomes
	// 0.
	p.echoCancellation = true;
	p.noiseSuppression = true;
	p.micGainPercent = 250;
	p.echoTailMs = 200;
	p.routeAcousticCapability = AudioRouteAcousticCapability::isolated;
	h.state->audioProfiles.set({p});
	control->applyProfile({"iso", "user-picker"});
	EXPECT_TRUE(h.log->has("Audio " + token("iso") +
			       " applied (user-picker) ec:false adaptive:false ns:false "
			       "micGainRequested:100% micGainRuntime:100% tail:0 delay:auto"));
	EXPECT_EQ(h.engine->lastCommand("setEchoCancellation")->args["tailMs"], 0);
}

TEST_F(ProfileControl, ApplyDuringACallWarmsTheHookSwitchAndReplugUpdatesTheProfile)
{
	AudioProfile p = builtInAudioProfiles()[0];
	p.id = "usb";
	p.captureDevice = 5; // the headset's id before it was re-plugged
	// The uid matches the headset that is plugged in as device 9, so the profile can still be
	// matched although its id is out of date.
	p.captureDeviceUID = "usb-hs";
	p.playbackDevice = 5;
	p.playbackDeviceUID = "usb-hs";
	h.state->audioProfiles.set({p});
	plugHeadset();
	// The second call has already ended and is there to show that only the live one gets a new
	// warm-up.
	h.state->setCalls({activeCall(4), activeCall(6, CallState::disconnected)});
	// past the warm-up the confirmed call's off-hook indicator armed
	h.main->advance(std::chrono::milliseconds(1300));
	control->applyProfile({"usb", "user-picker"});
	// Read back from the state, because p still holds the old id 5. The apply also filled in the
	// device name, which the profile did not have.
	const AudioProfile stored = h.state->audioProfiles.get().front();
	EXPECT_EQ(stored.captureDevice, 9);
	EXPECT_EQ(stored.playbackDevice, 9);
	EXPECT_EQ(stored.captureDeviceName, "USB Headset");
	EXPECT_EQ(stored.playbackDeviceUID, "usb-hs");
	// The apply reason is kept behind "profile-switch:", so the warm-up can be traced to the
	// switch that caused it.
	EXPECT_EQ(h.state->callBook().reportWarmupReason[4], "profile-switch:user-picker");
	EXPECT_FALSE(h.state->callBook().reportWarmupReason.contains(6));
	const auto devices = h.engine->lastCommand("setSoundDevices");
	ASSERT_TRUE(devices);
	// The engine must get the new id 9. The stored id 5 belongs to no device any more.
	EXPECT_EQ(devices->args["capture"], 9);
	EXPECT_TRUE(h.called("sounds.updateIncomingAlertSound"));
	EXPECT_TRUE(h.called("sounds.updateRingback"));
}

TEST_F(ProfileControl, ApplyWhilePrepRunsPreservesTheNewOutputAndArmsPrep)
{
	control->applyProfile({"speaker", "startup"});
	EXPECT_TRUE(
		h.log->has("Audio device prep scheduled reason=profile-applied:startup delay=250ms duration=3500ms"));
	// Reaches the end of the 250 ms delay, so the prep has just begun and has its 3500 ms still
	// ahead when the profile changes.
	h.main->advance(250ms);
	ASSERT_TRUE(warmup->audioDevicePrepRunning());
	server->find(2)->outputVolume[0] = {.value = 0.3f};
	warmup->preservedOutputVolumes();
	plugHeadset();
	server->find(9)->outputVolume[0] = {.value = 0.5f};
	control->applyProfile({"headset", "user-picker"});
	// Volumes are kept by device uid. The headset was plugged in after the prep had begun, so its
	// entry shows that the output in use now is covered as well.
	EXPECT_EQ(warmup->preservedOutputVolumes().count("usb-hs"), 1u);
}

TEST_F(ProfileControl, ActivationLogsFromTheRefreshQueueAndHandsTheDevicesOver)
{
	server->find(3)->rate = 48000;
	control->activateCurrentSoundDevices("pre-answer");
	const auto devices = h.engine->lastCommand("setSoundDevices");
	ASSERT_TRUE(devices);
	EXPECT_EQ(devices->args["useDefaultSettings"], true);
	EXPECT_TRUE(h.log->lines.empty()) << "nothing read or written on the main thread";
	// The log lines come from this queue, while the command to the engine was already sent by the
	// call itself. The order is fixed: activation, then capture timing, then playback timing.
	listing->drain();
	ASSERT_EQ(h.log->lines.size(), 3u);
	EXPECT_EQ(h.log->lines[0], "Activating devices (pre-answer) cap:system-default pb:system-default");
	EXPECT_TRUE(h.log->lines[1].starts_with("CoreAudio timing (activate:pre-answer) capture: ")) << h.log->lines[1];
	EXPECT_NE(h.log->lines[1].find("srate=48000Hz"), std::string::npos) << "the default input's timing";
	EXPECT_TRUE(h.log->lines[2].starts_with("CoreAudio timing (activate:pre-answer) playback: "));

	h.log->lines.clear();
	// Without a default input there is no device behind "system-default", so the capture line says
	// n/a but still names the selection. The call id and its uuid are placed in front of it.
	server->defaultInput.reset();
	control->logCoreAudioTiming("call-media", 7, std::string("u-1"));
	listing->drain();
	EXPECT_EQ(h.log->lines.front(),
		"CoreAudio timing (call-media) call=7 callUUID=u-1 capture: n/a (selected=system-default)");
}

TEST_F(ProfileControl, EngineSoundDeviceStep)
{
	struct Case {
		const char *name;
		std::optional<AudioProfileSelectionIntent> pending;
		bool call;
		std::string expected; // engine command, or "" for none
	};
	// A waiting explicit request holds the devices back even in a call. An automatic one does so
	// only without a call, because on a healthy route the running call gets the devices it has.
	// With nothing waiting, a call decides between setting and just remembering them.
	const Case cases[] = {
		{"no call", std::nullopt, false, "rememberSoundDevices"},
		{"call", std::nullopt, true, "setSoundDevices"},
		{"pending explicit", AudioProfileSelectionIntent::explicitUser, true, ""},
		{"pending automatic, healthy route", AudioProfileSelectionIntent::automatic, true, "setSoundDevices"},
		{"pending automatic, no call", AudioProfileSelectionIntent::automatic, false, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProfileRig r;
		r.control->applyProfile({"speaker", "startup"});
		// Queued after the speaker profile was applied, so a selected profile and a waiting one
		// exist side by side.
		if (c.pending)
			r.h.state->queueAudioProfileRequest("headset", *c.pending);
		if (c.call)
			r.h.state->setCalls({activeCall(4)});
		// The apply above sends device commands of its own, which must not be counted for this
		// step.
		r.h.engine->clearCommands();
		r.control->applySoundDevicesToEngine();
		const auto names = r.h.engine->commandNames();
		// The whole list is compared, so the step may send its one command and nothing else.
		EXPECT_EQ(
			names, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected});
		EXPECT_EQ(r.h.log->has("Sound devices not applied because preferred devices are still pending"),
			c.expected.empty());
	}
}

} // namespace
} // namespace rovuzo
