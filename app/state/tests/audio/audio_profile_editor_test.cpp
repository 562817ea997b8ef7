// Profile editing from the settings: add, delete, reorder, capability,
// device availability and the immediate microphone gain, each save counted.
#include <rovuzo/app/audio/audio_profile_editor.h>

#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using testing_support::FakeAudioHardware;
using testing_support::StateHarness;

// The default ids -1 and -2 are the system default input and output entries the fixture lists, so
// profile("a") follows the system devices. The name is derived from the id: "a" gives "P a".
AudioProfile profile(std::string id, std::int64_t capture = -1, std::int64_t playback = -2)
{
	AudioProfile p;
	p.id = id;
	p.name = "P " + id;
	p.captureDevice = capture;
	p.playbackDevice = playback;
	return p;
}

std::vector<std::string> ids(const std::vector<AudioProfile> &list)
{
	std::vector<std::string> out;
	for (const auto &p : list)
		out.push_back(p.id);
	return out;
}

// Each test gets a started harness, three profiles a, b and c on system defaults, and a fake
// provider with a headset (7, input) and speakers (8). Tests steer the editor through `server` and
// `current`, then read back the state, `gains` and the write count.
class ProfileEditing : public ::testing::Test {
protected:
	ProfileEditing()
	{
		// The provider is static on AudioHardware, not owned by the harness. It is remembered here
		// and put back in the destructor, otherwise the fake devices would stay in force for tests
		// that run later in the same process.
		previous_ = platform::AudioHardware::provider();
		platform::AudioHardware::setProvider(server);
		server->devices = {
			{.id = 7, .name = std::string("Headset"), .uid = std::string("usb-7"), .inputChannels = true},
			{.id = 8, .name = std::string("Speakers"), .uid = std::string("spk-8")}};
		server->defaultInput = 7;
		server->defaultOutput = 8;
		h.start();
		// The lists in the state are filled by hand, separately from the provider's devices. The
		// system default entries carry no UID, which is why a profile added on them ends up
		// without one.
		h.state->captureDevices.set({{-1, "System Default (Input)", true, false, std::nullopt},
			{7, "Headset", true, false, std::string("usb-7")}});
		h.state->playbackDevices.set({{-2, "System Default (Output)", false, true, std::nullopt},
			{8, "Speakers", false, true, std::string("spk-8")}});
		h.state->audioProfiles.set({profile("a"), profile("b"), profile("c")});
		hardware->uids = {{7, "usb-7"}, {8, "spk-8"}};
		// Both callbacks capture the fixture. The editor is declared after `hardware`, `current`
		// and `gains`, so it is destroyed before them and cannot outlive what its callbacks use.
		editor.emplace(h.state,
			AudioProfileEditor::Dependencies{hardware, [this] { return current; },
				[this](const AudioProfile &p, const std::string &reason) {
					gains.push_back(p.id + " " + std::to_string(p.micGainPercent) + " " + reason);
				}});
		// The baseline is taken last, so writes caused by starting the harness or filling the
		// state are not counted against the editor.
		saves = writes();
	}
	~ProfileEditing() override { platform::AudioHardware::setProvider(previous_); }

	std::size_t writes() const { return h.configuration->writes; }

	StateHarness h;
	std::shared_ptr<platform::testing::FakeAudioProvider> server =
		std::make_shared<platform::testing::FakeAudioProvider>();
	std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
	// Capture id first, playback id second. The editor asks for this pair through its callback, so
	// a test can change the devices in force after the editor was built.
	std::pair<std::int64_t, std::int64_t> current{7, 8};
	std::vector<std::string> gains;
	std::optional<AudioProfileEditor> editor;
	std::size_t saves = 0;

private:
	std::shared_ptr<platform::AudioDeviceProvider> previous_;
};

TEST_F(ProfileEditing, AddTakesTheDevicesInForce)
{
	auto renamed = h.state->audioProfiles.get();
	// With three profiles present, the next one is numbered 4. Giving that name to the first
	// profile beforehand creates the collision that the name check below covers.
	renamed[0].name = "Profile 4";
	h.state->audioProfiles.set(renamed);
	editor->addAudioProfile();
	// The second profile is added while the system defaults are in force, so one test covers both
	// a real device pair and the default pair.
	current = {-1, -2};
	editor->addAudioProfile();
	const auto list = h.state->audioProfiles.get();
	ASSERT_EQ(list.size(), 5u);
	// Additions go to the end: the list held indexes 0 to 2, so the two new profiles are at 3 and
	// 4.
	const auto &added = list[3];
	EXPECT_EQ(added.name, "Profile 4") << "numbered by position, even when the name is taken";
	EXPECT_TRUE(Uuid::parse(added.id));
	EXPECT_NE(added.id, list[4].id);
	EXPECT_EQ(added.captureDevice, 7);
	EXPECT_EQ(added.captureDeviceName, "Headset");
	EXPECT_EQ(added.captureDeviceUID, "usb-7");
	EXPECT_EQ(added.playbackDeviceName, "Speakers");
	EXPECT_EQ(added.playbackDeviceUID, "spk-8");
	EXPECT_EQ(added.ringtonePlaybackDevice, kSameAsPlaybackDevice);
	EXPECT_EQ(added.ringtoneVolumePercent, 40);
	EXPECT_EQ(added.echoTailMs, 200);

	const auto &defaults = list[4];
	EXPECT_EQ(defaults.name, "Profile 5");
	EXPECT_EQ(defaults.captureDeviceName, "System Default (Input)");
	EXPECT_FALSE(defaults.captureDeviceUID);
	EXPECT_FALSE(defaults.playbackDeviceUID);
	EXPECT_EQ(defaults.routeAcousticCapability, AudioRouteAcousticCapability::unknown);
	// One write for each of the two additions. The direct set() of the renamed list above adds
	// none.
	EXPECT_EQ(writes() - saves, 2u);
	EXPECT_EQ(h.state->selectedProfileId.get(), "auto") << "the selection is not changed";
}

// A move that cannot happen, at either end of the list or for an unknown id, must leave the order
// alone and also skip the save.
TEST_F(ProfileEditing, Reordering)
{
	struct Case {
		const char *id;
		bool up;
		std::vector<std::string> after;
		bool saved;
	};
	const Case cases[] = {
		{"a", true, {"a", "b", "c"}, false},
		{"c", false, {"a", "b", "c"}, false},
		{"zz", true, {"a", "b", "c"}, false},
		{"b", true, {"b", "a", "c"}, true},
		{"b", false, {"a", "c", "b"}, true},
	};
	for (const auto &c : cases) {
		h.state->audioProfiles.set({profile("a"), profile("b"), profile("c")});
		// Counted after the list is reset, so only the move itself can contribute to the
		// difference.
		const auto before = writes();
		if (c.up)
			editor->moveAudioProfileUp(c.id);
		else
			editor->moveAudioProfileDown(c.id);
		const std::string label = std::string(c.id) + (c.up ? " up" : " down");
		EXPECT_EQ(ids(h.state->audioProfiles.get()), c.after) << label;
		EXPECT_EQ(writes() - before, c.saved ? 1u : 0u) << label;
	}
}

TEST_F(ProfileEditing, DeletingTheSelectedProfileSelectsAutomatically)
{
	h.state->selectedProfileId.set("b");
	// The argument holds list positions, not ids. Removing position 0 drops "a" and leaves b, c
	// with the selected "b" untouched.
	editor->deleteAudioProfiles({0});
	EXPECT_EQ(h.state->selectedProfileId.get(), "b");
	// Position 0 is now "b", the selected profile, so the selection falls back to "auto". Position
	// 5 is past the end and is ignored, while the valid one beside it is still deleted and saved
	// once.
	editor->deleteAudioProfiles({0, 5});
	EXPECT_EQ(ids(h.state->audioProfiles.get()), std::vector<std::string>{"c"});
	EXPECT_EQ(h.state->selectedProfileId.get(), "auto");
	EXPECT_EQ(writes() - saves, 2u);
}

TEST_F(ProfileEditing, Availability)
{
	struct Case {
		const char *name;
		std::function<void()> arrange;
		bool capture;  // of -1 and 7
		bool playback; // of -2 and 8
	};
	const Case cases[] = {
		{"all present", [] {}, true, true},
		{"no default output", [&] { server->defaultOutput.reset(); }, true, false},
		{"headset not alive", [&] { server->find(7)->alive = false; }, false, true},
	};
	for (const auto &c : cases) {
		// Both settings are restored before each case, because the arrange steps change the shared
		// provider and would otherwise carry over into the next row.
		server->defaultOutput = 8;
		server->find(7)->alive = true;
		c.arrange();
		// The default entry and the real device are checked together. Since the headset is also
		// the default input, a dead headset makes the capture side false.
		EXPECT_EQ(editor->isCaptureDeviceAvailable(-1) && editor->isCaptureDeviceAvailable(7), c.capture)
			<< c.name;
		EXPECT_EQ(editor->isPlaybackDeviceAvailable(-2) && editor->isPlaybackDeviceAvailable(8), c.playback)
			<< c.name;
	}
	EXPECT_FALSE(editor->isCaptureDeviceAvailable(9)) << "not listed";
	EXPECT_FALSE(editor->isPlaybackDeviceAvailable(7)) << "listed for capture only";
}

TEST_F(ProfileEditing, ResolvesTheCaptureDevice)
{
	// Id 99 is not in the capture list, so the stored id cannot match and the other stored details
	// have to find the device.
	auto p = profile("x", 99);
	// The match ignores letter case and surrounding blanks: "headset " still finds the listed
	// "Headset", id 7.
	p.captureDeviceName = "headset ";
	EXPECT_EQ(editor->resolvedCaptureDeviceID(p), 7) << "by the last known name";
	p.captureDeviceUID = "usb-7";
	// Clearing the name leaves the UID as the only way to reach device 7. Once the UID is replaced
	// by an unknown one, nothing matches and the result is empty.
	p.captureDeviceName.reset();
	EXPECT_EQ(editor->resolvedCaptureDeviceID(p), 7) << "by the UID";
	p.captureDeviceUID = "gone";
	EXPECT_FALSE(editor->resolvedCaptureDeviceID(p));
	EXPECT_EQ(editor->resolvedCaptureDeviceID(profile("d", -1)), -1);
}

TEST_F(ProfileEditing, GainOfTheProfileInForceAppliesAtOnce)
{
	auto list = h.state->audioProfiles.get();
	list[1].micGainPercent = 150;
	h.state->audioProfiles.set(list);
	// The selection is still "auto" here, so "b" is not the profile in force and the gain callback
	// must stay silent.
	editor->reapplyMicGainIfSelected("b", "ui-mic-gain-slider");
	EXPECT_TRUE(gains.empty()) << "not the profile in force";
	h.state->selectedProfileId.set("b");
	editor->reapplyMicGainIfSelected("b", "ui-mic-gain-slider");
	// The recorded text is id, gain and reason, so this proves that the edited 150 and the
	// caller's reason both reach the callback.
	EXPECT_EQ(gains, std::vector<std::string>{"b 150 ui-mic-gain-slider"});
	EXPECT_EQ(writes(), saves) << "the gain edit itself is saved by the pane";
}

TEST_F(ProfileEditing, CapabilityFollowsTheChosenDevices)
{
	auto list = h.state->audioProfiles.get();
	// A stale value is planted first. The profile's devices give no known route, so the refresh
	// has to replace "isolated" with "unknown" in the state, and it does so without a write.
	list[0].routeAcousticCapability = AudioRouteAcousticCapability::isolated;
	h.state->audioProfiles.set(list);
	editor->refreshRouteProcessingCapability("a");
	EXPECT_EQ(h.state->audioProfiles.get()[0].routeAcousticCapability, AudioRouteAcousticCapability::unknown);
	EXPECT_EQ(writes(), saves);
}

} // namespace
} // namespace rovuzo
