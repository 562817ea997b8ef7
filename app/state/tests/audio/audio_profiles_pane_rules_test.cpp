/*
 * Checks the rules that turn audio profiles and device lists into the texts, picker entries,
 * buttons and apply requests of the audio settings. The functions get hand-built values and
 * lambdas in place of an engine or sound server. The ids follow one scheme: positive for real
 * devices, -1 and -2 for the system default input and output, -9999 for an alert that follows the
 * call output, and an empty resolved id for a device that was not found. Several tests keep
 * changing one profile from step to step, so the order of their lines matters.
 */
#include <rovuzo/app/audio/audio_profiles_pane_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The positive ids listed here and in kOutputs decide which devices count as known below; ids such
// as 9, 11, 12 and 42 are absent on purpose, to stand for devices that are gone.
const std::vector<SoundDevice> kInputs = {{-1, "System Default (Input)", true, false}, {3, "USB Mic", true, false}};
const std::vector<SoundDevice> kOutputs = {
	{-2, "System Default (Output)", false, true}, {5, "Speakers", false, true}, {7, "Headset", false, true}};

// Reduces picker entries to their texts, in order, so that one comparison checks wording, order
// and count together.
std::vector<std::string> texts(const std::vector<DeviceEntry> &entries)
{
	std::vector<std::string> out;
	for (const auto &e : entries)
		out.push_back(e.text);
	return out;
}

TEST(AudioEngineSettings, PickerTooltipsCarryTheRestartNote)
{
	EXPECT_EQ(engineAudioDriverTitle(EngineAudioDriver::coreaudio), "PulseAudio (coreaudio)");
	EXPECT_EQ(engineAudioDriverTitle(EngineAudioDriver::audiounit), "PulseAudio (audiounit)");
	EXPECT_EQ(engineAudioDriverTooltip(EngineAudioDriver::coreaudio),
		"Uses PulseAudio streams through the engine's coreaudio module. Supports explicit device selection "
		"via Audio Profiles. Requires SIP restart to apply.");
	EXPECT_EQ(engineAudioLatencyTitle(EngineAudioLatencyProfile::lowHighMax), "Low min, high max");
	EXPECT_EQ(engineAudioLatencyTooltip(EngineAudioLatencyProfile::low),
		"Small buffers for lowest latency; most likely to clip/underrun on jittery networks. Requires SIP "
		"restart to apply.");
}

TEST(AudioProfileCard, AvailabilitySummaryAndChips)
{
	// The facts hold the resolved capture id, the resolved playback id, then whether each of them
	// is alive. Having an id is not enough: with 3 and 5 both resolved but the output dead, the
	// chip drops from Available to Partial.
	struct Case {
		const char *name;
		ProfileDeviceFacts facts;
		ChipLook want;
	} cases[] = {
		{"both present and alive", {3, 5, true, true}, {"Available", Tone::success, std::nullopt}},
		{"both resolve, output dead", {3, 5, true, false}, {"Partial", Tone::warning, std::nullopt}},
		{"capture missing", {std::nullopt, 5, false, true}, {"Partial", Tone::warning, std::nullopt}},
		{"neither resolves", {std::nullopt, std::nullopt, false, false},
			{"Unavailable", Tone::danger, std::nullopt}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(profileAvailability(c.facts), c.want) << c.name;

	// The summary takes no device list, so it can name a real device just from the name saved in
	// the profile. Playback id 5 without a saved name reads Unavailable, while -1 needs no name to
	// read System Default.
	AudioProfile p;
	p.captureDevice = -1;
	p.playbackDevice = 5;
	EXPECT_EQ(profileSummaryLine(p), "Input: System Default  Output: Unavailable");
	// Now the capture side has a real id without a name and the playback side has its name, so the
	// two results swap.
	p.captureDevice = 3;
	p.playbackDeviceName = "Speakers";
	EXPECT_EQ(profileSummaryLine(p), "Input: Unavailable  Output: Speakers");

	p.micGainPercent = 150;
	p.noiseSuppression = false;
	const ChipLook ok{"Available", Tone::success, std::nullopt};
	std::vector<std::string> chips;
	for (const auto &c : profileChips(p, ok))
		chips.push_back(c.text);
	// The availability chip comes first. The AEC chip and the switched-on gain come from the
	// defaults of a new profile, as nothing above sets them; noise suppression was turned off and
	// so adds no chip.
	EXPECT_EQ(chips, (std::vector<std::string>{"Available", "AEC", "Mic 150%"}));
	p.micGainEnabled = false;
	EXPECT_EQ(profileChips(p, ok).size(), 2u) << "no gain chip while the gain is off";
}

TEST(AudioProfileCard, SlidersKeepToTheirRanges)
{
	// Values are held to 0 through 400 and the fraction is cut, not rounded: 512.0 gives 400, -3.0
	// gives 0 and 152.7 gives 152.
	const std::pair<double, int> gains[] = {{400.0, 400}, {512.0, 400}, {-3.0, 0}, {152.7, 152}};
	for (const auto &[v, want] : gains)
		EXPECT_EQ(micGainFromSlider(v), want) << v;
	EXPECT_EQ(ringtoneVolumeFromSlider(100.4), 100);
	// A stored volume outside 0 to 100 is shown as the nearest limit, so a profile holding 150
	// still yields a valid slider position.
	EXPECT_EQ(shownRingtoneVolume(150), 100);
	EXPECT_EQ(shownRingtoneVolume(-5), 0);
}

TEST(ProfileDevicePickers, EntriesShowTheSavedDeviceWhenItIsGone)
{
	AudioProfile p;
	p.captureDevice = 9;
	p.captureDeviceName = "Old Mic";
	// The unavailable entry sits between the system default and the listed devices. The default
	// from kInputs is not repeated under its own longer name.
	EXPECT_EQ(texts(inputPickerEntries(p, kUnavailableDeviceEntry, kInputs)),
		(std::vector<std::string>{"System Default", "Unavailable (Old Mic)", "USB Mic"}));
	p.captureDeviceName.reset();
	// Without a saved name the entry falls back to a generic text but keeps its place at index 1.
	EXPECT_EQ(texts(inputPickerEntries(p, kUnavailableDeviceEntry, kInputs))[1], "Unavailable (saved device)");
	// The selection passed in decides this, not the profile, which still stores the missing id 9.
	// That leaves the system default and USB Mic, two entries.
	EXPECT_EQ(inputPickerEntries(p, 3, kInputs).size(), 2u) << "a listed device needs no unavailable entry";

	p.playbackDevice = -2;
	// The last argument names the device behind the system default, and the label carries it in
	// brackets.
	EXPECT_EQ(texts(outputPickerEntries(p, -2, kOutputs, "Speakers")),
		(std::vector<std::string>{"System Default (Speakers)", "Speakers", "Headset"}));
	// An alert picker starts with one more entry, which wraps the label of the call output. As
	// that is -2 here and the default's name is not known, both labels say Unknown.
	EXPECT_EQ(texts(alertOutputPickerEntries(p, AlertOutput::ringtone, -9999, kOutputs, std::nullopt)),
		(std::vector<std::string>{"Use Profile Output (System Default (Unknown))", "System Default (Unknown)",
			"Speakers", "Headset"}));
	p.callWaitingPlaybackDeviceName = "Dock";
	// Index 2 is the unavailable entry: the extra entry for following the profile and the system
	// default come before it.
	EXPECT_EQ(texts(alertOutputPickerEntries(
			  p, AlertOutput::callWaiting, kUnavailableDeviceEntry, kOutputs, "Speakers"))[2],
		"Unavailable (Dock)");

	// Of the negative ids, -2 gets the default's name in brackets while -7 gets the bare text. A
	// positive id is looked up in kOutputs, and 42, which is not there, shows its number.
	const std::pair<std::int64_t, const char *> labels[] = {
		{-2, "System Default (Speakers)"}, {-7, "System Default"}, {7, "Headset"}, {42, "Unknown (42)"}};
	for (const auto &[device, label] : labels) {
		p.playbackDevice = device;
		EXPECT_EQ(callOutputLabel(p, kOutputs, "Speakers"), label) << device;
	}
	// A headset plugged in again under a new id: its stored id is stale, the
	// device its UID resolves to names it.
	p.playbackDevice = 42;
	EXPECT_EQ(callOutputLabel(p, kOutputs, "Speakers", 7), "Headset");
	EXPECT_EQ(texts(alertOutputPickerEntries(p, AlertOutput::ringtone, -9999, kOutputs, "Speakers", 7))[0],
		"Use Profile Output (Headset)");
	EXPECT_EQ(callOutputLabel(p, kOutputs, "Speakers", std::nullopt), "Unknown (42)") << "nothing resolves";
	p.playbackDevice = -2;
	EXPECT_EQ(callOutputLabel(p, kOutputs, "Speakers", 7), "System Default (Speakers)")
		<< "the system default stays the system default";
}

TEST(ProfileDevicePickers, ChoosingStoresTheDeviceItsNameAndUidButNeverTheUnavailableEntry)
{
	// Makes a UID for whatever id it is given, even a negative or unlisted one. An empty UID below
	// is therefore the work of the choosing rule and not of a failed lookup.
	auto uid = [](std::int64_t id) { return std::optional<std::string>("uid-" + std::to_string(id)); };
	AudioProfile p;
	p.captureDevice = 9;
	p.captureDeviceName = "Old Mic";
	const AudioProfile saved = p;
	// Picking the unavailable entry is refused and must leave the whole profile as it was;
	// otherwise the saved id and name of the missing device would be lost.
	EXPECT_FALSE(chooseInputDevice(p, kUnavailableDeviceEntry, kInputs, uid));
	EXPECT_EQ(p, saved);

	EXPECT_TRUE(chooseInputDevice(p, 3, kInputs, uid));
	EXPECT_EQ(p.captureDevice, 3);
	EXPECT_EQ(p.captureDeviceName, "USB Mic");
	EXPECT_EQ(p.captureDeviceUID, "uid-3");
	// Going back to the system default has to clear the name and UID left by USB Mic, or the
	// profile would still point at that device.
	EXPECT_TRUE(chooseInputDevice(p, -1, kInputs, uid));
	EXPECT_EQ(p.captureDeviceName, std::nullopt);
	EXPECT_EQ(p.captureDeviceUID, std::nullopt);

	EXPECT_TRUE(chooseOutputDevice(p, 7, kOutputs, uid));
	EXPECT_EQ(p.playbackDeviceName, "Headset");
	EXPECT_TRUE(chooseAlertOutputDevice(p, AlertOutput::ringtone, 5, kOutputs, uid));
	EXPECT_EQ(p.ringtonePlaybackDeviceName, "Speakers");
	// Following the call output clears the UID of Speakers in the same way, although the lambda
	// would have returned one for -9999.
	EXPECT_TRUE(chooseAlertOutputDevice(p, AlertOutput::ringtone, -9999, kOutputs, uid));
	EXPECT_EQ(p.ringtonePlaybackDevice, -9999);
	EXPECT_EQ(p.ringtonePlaybackDeviceUID, std::nullopt);
	// Id 12 is not in kOutputs, yet the choice is stored: the name stays empty while the UID comes
	// from the lookup.
	EXPECT_TRUE(chooseAlertOutputDevice(p, AlertOutput::callWaiting, 12, kOutputs, uid));
	EXPECT_EQ(p.callWaitingPlaybackDeviceName, std::nullopt) << "not listed: no name";
	EXPECT_EQ(p.callWaitingPlaybackDeviceUID, "uid-12");
}

TEST(ProfileOutputs, NotesInOrderAndTheDevicesTestsPlayOn)
{
	// Just device 5 is alive, so 7 is listed in kOutputs but fails the check, and 11 fails both.
	auto alive = [](std::int64_t id) { return id == 5; };
	EXPECT_EQ(profileOutputNotes(5, -9999, 5, kOutputs, alive), "");
	EXPECT_EQ(profileOutputNotes(std::nullopt, std::nullopt, std::nullopt, kOutputs, alive), "")
		<< "nothing resolved: the pickers say so";
	// The ids are the ringtone, call waiting and call outputs. 11 brings the ringtone note, 5 is
	// alive and stays silent, and 7 is listed but dead, which brings the call output note. The
	// notes are joined by a space in that order.
	EXPECT_EQ(profileOutputNotes(11, 5, 7, kOutputs, alive),
		"Ringtone output device is not available; Rovuzo will fall back. Could not map the call output "
		"device; call alerts/DTMF may fall back.");
	EXPECT_EQ(profileOutputNotes(-2, 11, -2, kOutputs, alive),
		"Call waiting output device is not available; Rovuzo will fall back.");

	// An empty result stands both for playing on the system default and for a device that is gone.
	// This function does not tell them apart; profileSoundTests adds an enabled flag for that.
	struct Case {
		const char *name;
		std::int64_t stored;
		std::optional<std::int64_t> resolvedAlert, resolvedPlayback;
		std::optional<std::uint32_t> want;
	} cases[] = {
		{"follows a real call output", -9999, -9999, 7, 7u},
		{"follows a default call output", -9999, -9999, -2, std::nullopt},
		{"system default", -2, -2, 7, std::nullopt},
		{"its own device", 5, 5, 7, 5u},
		{"its own device, gone", 11, std::nullopt, 7, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(alertOutputTestDevice(c.stored, c.resolvedAlert, c.resolvedPlayback), c.want) << c.name;
	EXPECT_EQ(profileOutputTestDevice(std::nullopt), std::nullopt);
	EXPECT_EQ(profileOutputTestDevice(7), 7u);
}

// Builds a profile whose name follows from its id, so that a test can see at once whether the
// wrong one was edited.
AudioProfile named(const std::string &id)
{
	AudioProfile p;
	p.id = id;
	p.name = "P " + id;
	return p;
}

// A card drawn for a profile keeps acting on that profile after the list was
// reordered or shortened under it; a card whose profile is gone does nothing.
TEST(ProfileCardActions, FindTheirProfileByIdAfterReorderAndRemoval)
{
	std::vector<AudioProfile> list = {named("a"), named("b"), named("c")};
	// The card of "b" was drawn second; "b" then moved first and "a" was removed.
	list = {named("b"), named("c")};
	EXPECT_TRUE(editAudioProfile(list, "b", [](AudioProfile &p) { p.name = "Desk"; }));
	EXPECT_EQ(list[0].name, "Desk");
	EXPECT_EQ(list[1].name, "P c") << "the profile now at the card's old place is untouched";
	// The copy is taken after the edit of "b", so the comparison below shows that the failed edit
	// of "a" changed no field in the list.
	const auto before = list;
	EXPECT_FALSE(editAudioProfile(list, "a", [](AudioProfile &p) { p.name = "Lost"; }));
	EXPECT_EQ(list, before) << "a removed profile edits nothing";

	// The first button flag is off at the first place and the second flag at the last place. The
	// third is on for both profiles of this list, and a missing id turns all three off.
	struct Case {
		const char *id;
		std::optional<std::size_t> offset;
		ProfileCardButtons buttons;
	} cases[] = {
		{"b", 0, {false, true, true}},
		{"c", 1, {true, false, true}},
		{"a", std::nullopt, {false, false, false}},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(audioProfileOffset(list, c.id), c.offset) << c.id;
		EXPECT_EQ(profileCardButtons(list, c.id), c.buttons) << c.id;
	}
	const std::vector<AudioProfile> one = {named("x")};
	EXPECT_EQ(profileCardButtons(one, "x"), (ProfileCardButtons{false, false, false})) << "the only profile";
}

TEST(ProfileApplies, SaveAndAutomaticSwitching)
{
	// Saving asks for the automatic choice just when switching is on and there are no calls; in
	// the other three combinations the saved profile itself is applied.
	struct Case {
		bool autoSwitching, calls;
		ProfileApplyRequest want;
	} saves[] = {
		{true, false, {"auto", "settings-profiles-save-auto", false, true}},
		{true, true, {"p1", "settings-profiles-save", true, true}},
		{false, false, {"p1", "settings-profiles-save", true, true}},
		{false, true, {"p1", "settings-profiles-save", true, true}},
	};
	for (const auto &c : saves)
		EXPECT_EQ(profilesSaveApply(c.autoSwitching, c.calls, "p1"), c.want)
			<< "auto " << c.autoSwitching << " calls " << c.calls;

	EXPECT_EQ(autoSwitchingApply(true, false),
		(ProfileApplyRequest{"auto", "settings-auto-switch-enabled", false, true}));
	EXPECT_EQ(autoSwitchingApply(true, true), std::nullopt) << "a call keeps the profile in force";
	EXPECT_EQ(autoSwitchingApply(false, false), std::nullopt);
}

TEST(ProfileOutputs, SoundTestsPlayOnTheChosenOutputsAndAreOffForAGoneDevice)
{
	// Devices 5 and 7 are present. Id 9 may still be resolved, but its test must then be switched
	// off.
	auto present = [](std::int64_t id) { return id == 5 || id == 7; };
	struct Want {
		std::optional<std::uint32_t> device;
		bool enabled;
	};
	// The expected values cover the ringtone, call waiting and call output in turn. With the call
	// output unplugged, a ringtone set to -9999 is disabled along with it, while call waiting on
	// its own device 5 still plays.
	struct Case {
		const char *name;
		std::int64_t playback, ringtone, callWaiting;
		ResolvedProfileOutputs resolved;
		Want ring, waiting, output;
	} cases[] = {
		{"defaults everywhere", -2, -9999, -2, {-2, -9999, -2}, {std::nullopt, true}, {std::nullopt, true},
			{std::nullopt, true}},
		{"own devices", 7, 5, -9999, {7, 5, -9999}, {5u, true}, {7u, true}, {7u, true}},
		{"call output unplugged", 11, -9999, 5, {std::nullopt, -9999, 5}, {std::nullopt, false}, {5u, true},
			{std::nullopt, false}},
		{"ringtone device unplugged", 7, 12, -2, {7, std::nullopt, -2}, {std::nullopt, false},
			{std::nullopt, true}, {7u, true}},
		{"resolves to a device no longer listed", 7, 9, -9999, {7, 9, -9999}, {9u, false}, {7u, true},
			{7u, true}},
	};
	for (const auto &c : cases) {
		AudioProfile p;
		p.playbackDevice = c.playback;
		p.ringtonePlaybackDevice = c.ringtone;
		p.callWaitingPlaybackDevice = c.callWaiting;
		p.ringtoneVolumePercent = 150;
		const auto tests = profileSoundTests(p, c.resolved, present);
		// Stops here on a wrong size, since the lines below index up to 5.
		ASSERT_EQ(tests.size(), 6u) << c.name;
		EXPECT_EQ(tests[0].device, c.ring.device) << c.name;
		EXPECT_EQ(tests[0].enabled, c.ring.enabled) << c.name;
		EXPECT_EQ(tests[1].device, c.waiting.device) << c.name;
		EXPECT_EQ(tests[1].enabled, c.waiting.enabled) << c.name;
		// The tests from index 2 on play on the call output, so they share one expected device and
		// flag.
		for (std::size_t i = 2; i < 6; ++i) {
			EXPECT_EQ(tests[i].device, c.output.device) << c.name << " " << tests[i].title;
			EXPECT_EQ(tests[i].enabled, c.output.enabled) << c.name << " " << tests[i].title;
		}
	}

	AudioProfile p;
	p.ringtoneVolumePercent = 40;
	const auto tests = profileSoundTests(p, {-2, -9999, -9999}, present);
	std::vector<std::string> titles;
	for (const auto &t : tests)
		titles.push_back(t.title);
	EXPECT_EQ(
		titles, (std::vector<std::string>{"Test incoming ringtone", "Test call waiting", "Test outgoing start",
				"Test call connected", "Test call ended", "Test DTMF (call output)"}));
	EXPECT_EQ(tests[0].sound, ThemeSound::incomingRingtone);
	// The ringtone volume scales the ringtone test alone: 40 percent becomes 0.4, while call
	// waiting stays at 1.0.
	EXPECT_FLOAT_EQ(tests[0].volume, 0.4f);
	EXPECT_FLOAT_EQ(tests[1].volume, 1.0f);
	EXPECT_EQ(tests[5].sound, std::nullopt) << "the key tone";
	p.ringtoneVolumePercent = 150;
	EXPECT_FLOAT_EQ(profileSoundTests(p, {-2, -9999, -9999}, present)[0].volume, 1.0f) << "held to 100%";
}

} // namespace
} // namespace rovuzo
