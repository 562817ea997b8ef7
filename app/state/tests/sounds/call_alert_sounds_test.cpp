/*
 * Exercises the call alert logic against a fake clock, fake audio hardware and a player that
 * writes down each recorded request as a line of text. A test puts calls, settings or an audio
 * profile into the state, triggers an evaluation, and compares the collected text with the
 * expected sequence. Time moves only when a test advances the harness's main queue, so delays and
 * repeat intervals can be checked to the millisecond. The collected text is emptied as it is read,
 * which makes the order of setting up, discarding, triggering and reading part of each check.
 */
#include "fake_app_services.h"
#include "fake_audio_hardware.h"

#include <rovuzo/app/sounds/call_alert_sounds.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what the alerts asked of the sound manager and the key tones.
class RecordingPlayer final : public CallSoundPlayer, public KeyTonePlayer {
public:
	// Requests in the order they arrive, from both interfaces. Expectations match this text
	// exactly, so changing the wording, spacing or volume format in any override breaks the tables
	// below.
	std::vector<std::string> asked;
	// Set to false to make the ringback sound appear to have no file; the other sounds keep
	// theirs.
	bool ringbackFile = true;
	// Holds the handler the alerts register, so a test can play the part of a loop that died by
	// calling it with the loop's key.
	std::function<void(const std::string &)> loopFailure;

	void setSoundsEnabled(bool on) override { asked.push_back(std::string("enabled ") + (on ? "1" : "0")); }
	std::optional<std::filesystem::path> soundURL(ThemeSound sound) override
	{
		if (sound == ThemeSound::ringback && !ringbackFile)
			return std::nullopt;
		return std::filesystem::path("/sounds") / (std::string(rawValue(sound)) + ".wav");
	}
	// The force flag leaves a trace only when it is set: a forced tone on no particular device
	// reads "oneShot call_waiting default force 1.00", an unforced one simply lacks the word.
	void playOneShot(ThemeSound sound, std::optional<std::uint32_t> device, bool force, float volume) override
	{
		asked.push_back("oneShot " + describe(sound, device) + (force ? " force" : "") + vol(volume));
	}
	// Reports success every time, so no test here exercises what the alerts do after a failed
	// local playback.
	bool playLocally(ThemeSound sound, std::optional<std::uint32_t> device, float volume) override
	{
		asked.push_back("local " + describe(sound, device) + vol(volume));
		return true;
	}
	void startBridgeLoop(ThemeSound sound, const std::string &key, std::optional<std::uint32_t> device, bool force,
		float volume) override
	{
		asked.push_back(
			"bridgeLoop " + key + " " + describe(sound, device) + (force ? " force" : "") + vol(volume));
	}
	// Unlike the bridge variant there is no force argument, which is why the "loop ..."
	// expectations never contain that word.
	void startLoop(
		ThemeSound sound, const std::string &key, std::optional<std::uint32_t> device, float volume) override
	{
		asked.push_back("loop " + key + " " + describe(sound, device) + vol(volume));
	}
	void stopLoop(const std::string &key) override { asked.push_back("stopLoop " + key); }
	void stopAllLoops() override { asked.push_back("stopAllLoops"); }
	void stopOneShotTones() override { asked.push_back("stopOneShotTones"); }
	void handleToneDelivery(const AudioToneDeliveryEvent &) override {}
	void resetOutputs(const std::string &reason) override { asked.push_back("reset " + reason); }
	void setLoopFailureHandler(std::function<void(const std::string &)> handler) override
	{
		loopFailure = std::move(handler);
	}
	// KeyTonePlayer
	void play(const std::string &digit, std::optional<std::uint32_t> device, bool force) override
	{
		asked.push_back("key " + digit + " " + (device ? std::to_string(*device) : "default") +
				(force ? " force" : ""));
	}
	// Leaves no record, so key tones show up in the expectations only when they go through play().
	void playLocally(const std::string &, std::optional<std::uint32_t>) override {}

	// Returns the record and leaves it empty in one step. Each expectation therefore covers just
	// what happened since the previous take(), and a bare take() throws away noise from the setup.
	std::vector<std::string> take() { return std::exchange(asked, {}); }

private:
	static std::string describe(ThemeSound sound, std::optional<std::uint32_t> device)
	{
		return std::string(rawValue(sound)) + " " + (device ? std::to_string(*device) : "default");
	}
	// Two decimals keep the comparison independent of float rounding: 0.37f is written as " 0.37".
	// The leading space belongs to the result, so callers append it directly.
	static std::string vol(float v)
	{
		char buf[16];
		std::snprintf(buf, sizeof buf, " %.2f", v);
		return buf;
	}
};

// Builds a call with only the fields the alerts are tested on. Passing hasAudio as true for an
// outgoing call that is still ringing stands for early media; leaving out the line gives a call
// tied to no account.
ActiveCall call(int id, CallDirection direction, CallState state, bool hasAudio = false,
	std::optional<std::string> line = std::nullopt)
{
	return ActiveCall(id, std::move(line), direction, "sip:peer@example.org", std::nullopt, std::nullopt, state,
		hasAudio, false, false, std::nullopt, false);
}

class CallAlerts : public ::testing::Test {
protected:
	// The alerts are built before the state because the state takes them as a dependency; attach()
	// then closes the circle by giving them the state. Both dependency slots get the same object,
	// so call events and feedback requests reach one instance. The last take() drops anything
	// recorded while wiring up.
	void SetUp() override
	{
		hardware->defaultOutput = 1;
		hardware->uids = {{1, "speakers"}, {5, "usb-headset"}, {6, "hdmi"}};
		auto d = h.dependencies();
		d.audioHardware = hardware;
		// One player serves as both sound player and key tone player, which puts the requests to
		// either in a single ordered list.
		alerts = CallAlertSounds::create({h.main, player, player, hardware});
		d.callSounds = alerts;
		d.sounds = alerts;
		h.state = AppState::create(d);
		alerts->attach(h.state);
		// The second number is the playback device in use; -2 stands for the system default, which
		// the alerts pass on as no device at all.
		h.audio->current = {-1, -2};
		// Ids and UIDs must agree with the hardware map above, since the tests expect a saved UID
		// such as "hdmi" to lead to id 6.
		h.state->playbackDevices.set({{1, "Speakers", false, true, "speakers"},
			{5, "USB Headset", false, true, "usb-headset"}, {6, "HDMI", false, true, "hdmi"}});
		player->take();
	}
	void calls(std::vector<ActiveCall> list) { h.state->setCalls(std::move(list)); }
	void settings(const std::function<void(AppSettings &)> &change) { h.state->updateSettings(change); }
	// Starts from a fresh profile on each call and makes it the only one, so a value set by one
	// table row can't leak into the next.
	void profile(const std::function<void(AudioProfile &)> &change)
	{
		AudioProfile p;
		p.id = "desk";
		p.name = "Desk";
		change(p);
		h.state->audioProfiles.set({p});
		h.state->selectedProfileId.set("desk");
	}

	StateHarness h;
	std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
	std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
	std::shared_ptr<CallAlertSounds> alerts;
};

TEST_F(CallAlerts, ARingingCallRingsUnlessItsLineRejectsOrTheUserIsNotDisturbed)
{
	auto lines = h.state->accounts.get();
	// Copies an existing account so that the rejecting line differs from it only in its id and the
	// reject flag. This relies on the harness providing at least one account.
	SipAccount rejecting = lines.front();
	rejecting.id = "rejecting";
	rejecting.autoRejectIncoming = true;
	lines.push_back(rejecting);
	h.state->accounts.set(lines);
	struct Case {
		const char *name;
		ActiveCall call;
		bool dnd;
		bool sounds;
		EngineAudioDriver driver;
		std::vector<std::string> expected;
	};
	// Silence is expected as an explicit "stopLoop incoming", not as an empty record. The line
	// "gone" matches no account, and a call on it still rings.
	const Case cases[] = {
		{"ringing on the bridge", call(1, CallDirection::incoming, CallState::ringing), false, true,
			EngineAudioDriver::rovuzoBridge, {"bridgeLoop incoming incoming_ringtone default force 1.00"}},
		{"ringing on another driver", call(1, CallDirection::incoming, CallState::ringing), false, true,
			EngineAudioDriver::coreaudio, {"loop incoming incoming_ringtone default 1.00"}},
		{"unknown line rings", call(1, CallDirection::incoming, CallState::ringing, false, "gone"), false, true,
			EngineAudioDriver::coreaudio, {"loop incoming incoming_ringtone default 1.00"}},
		{"rejecting line", call(1, CallDirection::incoming, CallState::ringing, false, "rejecting"), false,
			true, EngineAudioDriver::coreaudio, {"stopLoop incoming"}},
		{"do not disturb", call(1, CallDirection::incoming, CallState::ringing), true, true,
			EngineAudioDriver::coreaudio, {"stopLoop incoming"}},
		{"sounds off", call(1, CallDirection::incoming, CallState::ringing), false, false,
			EngineAudioDriver::coreaudio, {"stopLoop incoming"}},
		{"answered", call(1, CallDirection::incoming, CallState::confirmed, true), false, true,
			EngineAudioDriver::coreaudio, {"stopLoop incoming"}},
		{"outgoing ringing", call(1, CallDirection::outgoing, CallState::ringing), false, true,
			EngineAudioDriver::coreaudio, {"stopLoop incoming"}},
	};
	for (const auto &c : cases) {
		h.audio->driver = c.driver;
		settings([&](AppSettings &s) {
			s.doNotDisturb = c.dnd;
			s.soundsEnabled = c.sounds;
		});
		calls({c.call});
		// Changing settings can itself cause requests, so they are dropped here and only the
		// explicit evaluation below is compared.
		player->take();
		alerts->updateIncomingAlertSound();
		EXPECT_EQ(player->take(), c.expected) << c.name;
		EXPECT_FALSE(alerts->callWaitingTimerActive()) << c.name;
	}
}

TEST_F(CallAlerts, RingtoneVolumeAndOutputsComeFromTheSelectedProfile)
{
	h.audio->driver = EngineAudioDriver::coreaudio;
	calls({call(1, CallDirection::incoming, CallState::ringing)});
	struct Case {
		const char *name;
		int percent;
		std::int64_t ringtone;
		std::optional<std::string> ringtoneUID;
		std::optional<std::string> ringtoneName;
		std::int64_t playback;
		std::string expected;
	};
	// Percentages are clamped to 0..100 before scaling, so 150 gives 1.00 and -5 gives 0.00. A
	// ringtone device of -9999 means following the tone output, while -2 means the system default
	// even when tones go to device 5. Id 42 is not present, so those rows depend on the UID or on
	// the name, which matches regardless of case: "usb headset" finds id 5.
	const Case cases[] = {
		{"150 %", 150, -9999, {}, {}, -2, "loop incoming incoming_ringtone default 1.00"},
		{"-5 %", -5, -9999, {}, {}, -2, "loop incoming incoming_ringtone default 0.00"},
		{"37 %", 37, -9999, {}, {}, -2, "loop incoming incoming_ringtone default 0.37"},
		{"same as the tone output", 100, -9999, {}, {}, 5, "loop incoming incoming_ringtone 5 1.00"},
		{"system default while tones go elsewhere", 100, -2, {}, {}, 5,
			"loop incoming incoming_ringtone default 1.00"},
		{"a device by its UID", 100, 42, "hdmi", {}, 5, "loop incoming incoming_ringtone 6 1.00"},
		{"a device by its name", 100, 42, {}, "usb headset", -2, "loop incoming incoming_ringtone 5 1.00"},
		{"an unplugged device rings on the tone output", 100, 42, "gone", "Gone", 5,
			"loop incoming incoming_ringtone 5 1.00"},
	};
	for (const auto &c : cases) {
		profile([&](AudioProfile &p) {
			p.ringtoneVolumePercent = c.percent;
			p.ringtonePlaybackDevice = c.ringtone;
			p.ringtonePlaybackDeviceUID = c.ringtoneUID;
			p.ringtonePlaybackDeviceName = c.ringtoneName;
			p.playbackDevice = c.playback;
			// Keeps the UID in step with the id, because a UID that names a present device wins
			// over the saved id.
			p.playbackDeviceUID =
				c.playback == 5 ? std::optional<std::string>("usb-headset") : std::nullopt;
		});
		player->take();
		alerts->updateIncomingAlertSound();
		EXPECT_THAT(player->take(), ElementsAre(c.expected)) << c.name;
	}
}

TEST_F(CallAlerts, OutputResolutionFollowsTheProfileAndThePresentDevices)
{
	struct Case {
		const char *name;
		bool withProfile;
		std::int64_t playback;
		std::optional<std::string> uid;
		std::optional<std::string> deviceName;
		std::int64_t current;
		std::optional<std::uint32_t> tone;
	};
	// Shows the order of lookup: id 5 saved with UID "hdmi" resolves to 6, id 99 with only the
	// name "hdmi" also to 6, and id 99 with an unknown UID falls back to the device in use, 1. A
	// chosen system default ignores the device in use and yields no device.
	const Case cases[] = {
		{"auto: the device in use", false, -2, {}, {}, 6, 6},
		{"auto: the system default in use", false, -2, {}, {}, -2, std::nullopt},
		{"system default", true, -2, {}, {}, 6, std::nullopt},
		{"present id", true, 5, {}, {}, 6, 5},
		{"UID decides", true, 5, "hdmi", {}, -2, 6},
		{"name when no UID", true, 99, {}, "hdmi", -2, 6},
		{"absent device: the device in use", true, 99, "gone", {}, 1, 1},
	};
	for (const auto &c : cases) {
		// Clears the profile left by the previous row, otherwise the automatic rows would resolve
		// through it.
		h.state->audioProfiles.set({});
		h.state->selectedProfileId.set("auto");
		if (c.withProfile)
			profile([&](AudioProfile &p) {
				p.playbackDevice = c.playback;
				p.playbackDeviceUID = c.uid;
				p.playbackDeviceName = c.deviceName;
			});
		h.audio->current = {-1, c.current};
		EXPECT_EQ(h.state->toneOutputDevice(), c.tone) << c.name;
		// Without a ringtone or call-waiting device of their own they follow.
		EXPECT_EQ(h.state->ringtoneOutputDevice(), c.tone) << c.name;
		EXPECT_EQ(h.state->callWaitingOutputDevice(), c.tone) << c.name;
	}
}

TEST_F(CallAlerts, ACallArrivingDuringAConnectedCallGetsTheCallWaitingToneEveryThreeSeconds)
{
	h.audio->driver = EngineAudioDriver::coreaudio;
	calls({call(1, CallDirection::outgoing, CallState::confirmed, true),
		call(2, CallDirection::incoming, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	EXPECT_THAT(player->take(), ElementsAre("stopLoop incoming", "local call_waiting default 1.00"));
	EXPECT_TRUE(alerts->callWaitingTimerActive());
	// Evaluating again must neither sound the tone nor restart the interval; the next tone is
	// still due 3000 ms after the first.
	alerts->updateIncomingAlertSound(); // no extra tone
	EXPECT_THAT(player->take(), ElementsAre("stopLoop incoming"));
	h.main->advance(std::chrono::milliseconds(2999));
	EXPECT_THAT(player->take(), IsEmpty());
	h.main->advance(std::chrono::milliseconds(1));
	EXPECT_THAT(player->take(), ElementsAre("local call_waiting default 1.00"));
	h.main->advance(std::chrono::seconds(3));
	EXPECT_THAT(player->take(), ElementsAre("local call_waiting default 1.00"));

	// The connected call ends while the other still rings: the ringtone takes over.
	calls({call(2, CallDirection::incoming, CallState::ringing)});
	player->take();
	alerts->updateIncomingAlertSound();
	EXPECT_THAT(player->take(), ElementsAre("loop incoming incoming_ringtone default 1.00"));
	EXPECT_FALSE(alerts->callWaitingTimerActive());
	// Long enough for two intervals, so a timer that was still running would have shown itself.
	h.main->advance(std::chrono::seconds(6));
	EXPECT_THAT(player->take(), IsEmpty());

	// The ringing call stops ringing between evaluations: the next tick stops the timer.
	calls({call(1, CallDirection::outgoing, CallState::confirmed, true),
		call(2, CallDirection::incoming, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	player->take();
	calls({call(1, CallDirection::outgoing, CallState::confirmed, true)});
	player->take();
	// The tick looks at the calls again before sounding anything, so it ends the timer without a
	// last tone.
	h.main->advance(std::chrono::seconds(3));
	EXPECT_THAT(player->take(), IsEmpty());
	EXPECT_FALSE(alerts->callWaitingTimerActive());
}

TEST_F(CallAlerts, CallWaitingGoesThroughTheMixerOnlyOnTheCallsOwnOutput)
{
	h.audio->driver = EngineAudioDriver::rovuzoBridge;
	calls({call(1, CallDirection::outgoing, CallState::confirmed, true),
		call(2, CallDirection::incoming, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	EXPECT_THAT(player->take(), ElementsAre("stopLoop incoming", "oneShot call_waiting default force 1.00"));
	// No evaluation follows this change. The running timer resolves the output afresh at its next
	// tick, and as device 6 is not where the call's audio goes, the tone is played locally instead
	// of through the bridge.
	profile([](AudioProfile &p) { p.callWaitingPlaybackDevice = 6; });
	h.main->advance(std::chrono::seconds(3));
	EXPECT_THAT(player->take(), ElementsAre("local call_waiting 6 1.00"));
	// In ringtone mode the busy line rings instead, with no timer.
	settings([](AppSettings &s) { s.incomingWhileBusyAlert = IncomingWhileBusyAlert::ringtone; });
	player->take();
	alerts->updateIncomingAlertSound();
	// The ringtone is quieter here, 0.40 instead of the 1.00 expected for a lone ringing call, and
	// it ignores the call-waiting device 6.
	EXPECT_THAT(player->take(), ElementsAre("bridgeLoop incoming incoming_ringtone default force 0.40"));
	EXPECT_FALSE(alerts->callWaitingTimerActive());
}

TEST_F(CallAlerts, OutgoingRingbackStartsAfterAQuarterSecondAndYieldsToEarlyMedia)
{
	calls({call(1, CallDirection::outgoing, CallState::ringing)});
	player->take();
	alerts->updateRingback();
	// Already true while the loop is only scheduled, before any sound has been requested.
	EXPECT_TRUE(alerts->isUsingThemeRingback());
	EXPECT_EQ(h.engine->commandNames().back(), "setLocalRingbackEnabled");
	h.main->advance(std::chrono::milliseconds(249));
	EXPECT_THAT(player->take(), IsEmpty());
	h.main->advance(std::chrono::milliseconds(1));
	EXPECT_THAT(player->take(), ElementsAre("bridgeLoop ringback ringback default force 1.00"));
	// With the loop running, another update repeats the request at once instead of waiting a
	// further 250 ms.
	alerts->updateRingback(); // kept as it is
	EXPECT_THAT(player->take(), ElementsAre("bridgeLoop ringback ringback default force 1.00"));
	calls({call(1, CallDirection::outgoing, CallState::confirmed, true)});
	player->take();
	alerts->updateRingback();
	EXPECT_THAT(player->take(), ElementsAre("stopLoop ringback"));
	EXPECT_FALSE(alerts->isUsingThemeRingback());

	// Early media within the quarter second: the loop never starts.
	h.audio->driver = EngineAudioDriver::coreaudio;
	calls({call(2, CallDirection::outgoing, CallState::ringing)});
	alerts->updateRingback();
	h.main->advance(std::chrono::milliseconds(100));
	// Audio arrives 100 ms into the 250 ms wait, so the update cancels the pending start.
	// Advancing a whole second then proves that no late start slips through.
	calls({call(2, CallDirection::outgoing, CallState::ringing, true)});
	alerts->updateRingback();
	h.main->advance(std::chrono::seconds(1));
	EXPECT_THAT(player->take(), ElementsAre("stopLoop ringback"));
	EXPECT_FALSE(alerts->ringbackStartPending());

	// Without a ringback file the engine's own ringback stays on.
	player->ringbackFile = false;
	calls({call(3, CallDirection::outgoing, CallState::ringing)});
	alerts->updateRingback();
	h.main->advance(std::chrono::seconds(1));
	EXPECT_THAT(player->take(), ElementsAre("stopLoop ringback"));
	EXPECT_FALSE(alerts->isUsingThemeRingback());
}

TEST_F(CallAlerts, SwitchingSoundsOffStopsEverythingAndOnRingsAgain)
{
	h.audio->driver = EngineAudioDriver::coreaudio;
	calls({call(1, CallDirection::incoming, CallState::ringing),
		call(2, CallDirection::outgoing, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	alerts->updateRingback();
	h.main->advance(std::chrono::seconds(1));
	player->take();
	// Changing the setting is enough to trigger the alerts; no update call is needed in either
	// direction.
	settings([](AppSettings &s) { s.soundsEnabled = false; });
	// (The state hands the switch over once more as it saves.)
	EXPECT_THAT(player->take(), ElementsAre("enabled 0", "stopAllLoops", "stopOneShotTones", "stopLoop incoming",
					    "stopLoop ringback", "enabled 0"));
	EXPECT_FALSE(alerts->isUsingThemeRingback());
	settings([](AppSettings &s) { s.soundsEnabled = true; });
	// No time passes after the switch, so a ringback loop, which has to wait a quarter second,
	// can't appear in this list.
	EXPECT_THAT(
		player->take(), ElementsAre("enabled 1", "loop incoming incoming_ringtone default 1.00", "enabled 1"));
}

TEST_F(CallAlerts, ALoopThatEndedByItselfIsStartedAgain)
{
	h.audio->driver = EngineAudioDriver::coreaudio;
	calls({call(1, CallDirection::incoming, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	player->take();
	// Calling an empty std::function throws, so the test stops here if no handler was registered.
	ASSERT_TRUE(player->loopFailure);
	player->loopFailure("incoming");
	h.main->advance(CallAlertSounds::loopRetryDelay);
	EXPECT_THAT(player->take(), ElementsAre("loop incoming incoming_ringtone default 1.00"));

	// While it keeps failing the retries space out: 1 s, 2 s, ... up to 8 s.
	for (const auto wait :
		{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
			std::chrono::milliseconds(8000), std::chrono::milliseconds(8000)}) {
		// Each pass fails the loop that the previous pass restarted, which is what makes the wait
		// double. The 8000 ms entry appears twice to show that the doubling stops there.
		player->loopFailure("incoming");
		h.main->advance(wait - std::chrono::milliseconds(1));
		EXPECT_THAT(player->take(), ElementsAre()) << "before " << wait.count() << " ms";
		h.main->advance(std::chrono::milliseconds(1));
		EXPECT_THAT(player->take(), ElementsAre("loop incoming incoming_ringtone default 1.00"))
			<< "at " << wait.count() << " ms";
	}

	// A new ring starts over at the shortest delay.
	calls({});
	// This evaluation with no calls is what ends the ring and resets the delay; otherwise the next
	// retry would still wait 8 s.
	alerts->updateIncomingAlertSound();
	calls({call(2, CallDirection::incoming, CallState::ringing)});
	alerts->updateIncomingAlertSound();
	player->take();
	player->loopFailure("incoming");
	h.main->advance(CallAlertSounds::loopRetryDelay);
	EXPECT_THAT(player->take(), ElementsAre("loop incoming incoming_ringtone default 1.00"));
}

TEST_F(CallAlerts, DigitFeedbackFollowsTheMode)
{
	profile([](AudioProfile &p) { p.playbackDevice = 5; });
	struct Case {
		DTMFFeedbackMode mode;
		bool sounds;
		bool force;
		std::vector<std::string> expected;
	};
	// Masked mode plays the same "dtmf" sound whatever the digit, while tone mode passes the digit
	// on. In "key 5 5 force" the first 5 is the digit and the second the output device from the
	// profile.
	const Case cases[] = {
		{DTMFFeedbackMode::off, true, true, {}},
		{DTMFFeedbackMode::mask, false, true, {}},
		{DTMFFeedbackMode::mask, true, true, {"oneShot dtmf 5 force 1.00"}},
		{DTMFFeedbackMode::tone, true, true, {"key 5 5 force"}},
		{DTMFFeedbackMode::tone, true, false, {"key 5 5"}},
	};
	for (const auto &c : cases) {
		settings([&](AppSettings &s) {
			s.dtmfFeedbackMode = c.mode;
			s.soundsEnabled = c.sounds;
		});
		player->take();
		// The two entry points differ in the force flag: keypad feedback is expected without it.
		if (c.force)
			h.state->playDTMFFeedback("5", true);
		else
			h.state->playKeypadFeedback("5");
		EXPECT_EQ(player->take(), c.expected) << rawValue(c.mode) << " sounds " << c.sounds;
	}
}

} // namespace
} // namespace rovuzo
