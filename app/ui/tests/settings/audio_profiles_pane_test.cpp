// The Audio Profiles settings pane over a faked application state and a fake
// sound server: the engine settings with their restart, the profile cards
// with their devices (a device that is gone stays shown as unavailable), the
// sound tests on the chosen outputs, and cards that keep acting on their own
// profile after the list was reordered or shortened under them.
#include "fake_app_services.h"
#include "fake_audio_hardware.h"
#include "fake_audio_provider.h"
#include "ui_support.h"

#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/audio_profiles_pane.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::saveGrab;
using testing_support::FakeAudioHardware;
using testing_support::StateHarness;

// The configuration has one account and no audio settings or profiles, so the profiles come from
// startWithProfiles and the engine settings begin at their defaults.
const std::string kOneLine = "[accounts]\norder=work\nselected=work\n"
			     "[account.work]\nname=Work\ndomain=pbx.example.org\nusername=alice\ntransport=0\n";

// Fills in device ids and names but no device UIDs, and leaves the other fields at their defaults.
// An absent name stands for a saved device of which only the id is known.
AudioProfile profile(std::string id, std::string name, std::int64_t capture, std::optional<std::string> captureName,
	std::int64_t playback, std::optional<std::string> playbackName)
{
	AudioProfile p;
	p.id = std::move(id);
	p.name = std::move(name);
	p.captureDevice = capture;
	p.captureDeviceName = std::move(captureName);
	p.playbackDevice = playback;
	p.playbackDeviceName = std::move(playbackName);
	return p;
}

// Keeps the order of the list, so a comparison with it checks the order of the profiles too.
std::vector<std::string> ids(const std::vector<AudioProfile> &list)
{
	std::vector<std::string> out;
	for (const auto &p : list)
		out.push_back(p.id);
	return out;
}

QStringList entries(QComboBox *box)
{
	QStringList out;
	for (int i = 0; i < box->count(); ++i)
		out << box->itemText(i);
	return out;
}

// Runs the pane over a state whose engine, configuration and sounds are fakes. A test calls
// startWithProfiles() first, then open(), and reads results from the state, from the recorded
// gains and applies, and from the configuration's write count measured against `writes`.
class AudioProfilesPaneTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		previous_ = platform::AudioHardware::provider();
		// The ids and UIDs here agree with the lists that startWithProfiles() gives the state. Ids
		// such as 9, 11, 12 and 13 appear in neither, which is what makes a device count as gone.
		server->devices = {
			{.id = 3,
				.name = std::string("USB Mic"),
				.uid = std::string("usb-3"),
				.inputChannels = true,
				.outputChannels = false},
			{.id = 5, .name = std::string("Speakers"), .uid = std::string("spk-5")},
			{.id = 7, .name = std::string("Headset"), .uid = std::string("hs-7")},
		};
		server->defaultInput = 3;
		// Device 5 is "Speakers", which is why the pickers label the default output "System
		// Default (Speakers)".
		server->defaultOutput = 5;
		platform::AudioHardware::setProvider(server);
		// A restart finds no session still being ended.
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			// The restart asks the engine how many sessions are still ending and needs an answer;
			// zero lets it go on without waiting.
			if (c.name == "requestTerminatingSessionCount")
				h.engine->resolveTerminatingSessionCount(0);
		});
		h.passwords->items["work"] = "secret";
	}
	void TearDown() override
	{
		// The pane is destroyed while the fake provider is still in place. The palette is set back
		// to light because it is shared by the process and one test ends in dark.
		pane.reset();
		platform::AudioHardware::setProvider(previous_);
		applyPalette(false);
	}

	// Starts the state with three profiles: "Desk" on present devices (the
	// selected one), "Dock" whose microphone and ringtone speaker are gone,
	// and "Travel" whose devices are both gone.
	void startWithProfiles()
	{
		h.start(kOneLine);
		// The fake engine leaves commands unanswered until told otherwise; answering them and
		// draining the queue finishes the start before any list is replaced.
		h.engine->resolveAll(SipEngineCommandResult::success());
		h.main->drain();
		h.state->captureDevices.set({{-1, "System Default (Input)", true, false, std::nullopt},
			{3, "USB Mic", true, false, std::string("usb-3")}});
		h.state->playbackDevices.set({{-2, "System Default (Output)", false, true, std::nullopt},
			{5, "Speakers", false, true, std::string("spk-5")},
			{7, "Headset", false, true, std::string("hs-7")}});
		// The device ids choose the outcome: 3 and 7 are listed, so "desk" is whole; "dock" has 9
		// missing but 5 present; neither 12 nor 13 of "travel" is listed. The missing playback
		// name of "travel" exercises the wording for a device without a saved name.
		auto desk = profile("desk", "Desk", 3, "USB Mic", 7, "Headset");
		auto dock = profile("dock", "Dock", 9, "Old Mic", 5, "Speakers");
		dock.ringtonePlaybackDevice = 11;
		dock.ringtonePlaybackDeviceName = "Dock Speaker";
		dock.micGainPercent = 150;
		auto travel = profile("travel", "Travel", 12, "Travel Mic", 13, std::nullopt);
		travel.echoCancellation = false;
		h.state->audioProfiles.set({desk, dock, travel});
		h.state->selectedProfileId.set("desk");
		// Taken after the whole setup, so that tests count just the writes they cause themselves.
		writes = h.configuration->writes;
	}

	// Needs a started state. The editor and the apply callback are wired to the fixture's
	// recorders, so nothing a card does reaches a real device. The default height leaves room for
	// several open cards.
	AudioProfilesSettingsPane &open(int width = 760, int height = 1500)
	{
		AudioProfilesPaneServices services;
		services.editor = std::make_shared<AudioProfileEditor>(h.state,
			AudioProfileEditor::Dependencies{hardware,
				[] {
					// Stands for the input and output in force; a newly added profile takes its
					// devices from here, hence the capture device 3 expected in the test of
					// adding.
					return std::pair<std::int64_t, std::int64_t>{3, 7};
				},
				[this](const AudioProfile &p, const std::string &reason) {
					// One line holds id, gain and reason, for example "desk 400
					// ui-mic-gain-slider", so a single comparison covers all three.
					gains.push_back(p.id + " " + std::to_string(p.micGainPercent) + " " + reason);
				}});
		services.applyProfile = [this](const ProfileApplyRequest &r) { applies.push_back(r); };
		pane = std::make_unique<AudioProfilesSettingsPane>(h.state, services);
		pane->resize(width, height);
		pane->show();
		settle();
		return *pane;
	}
	// Handling an event can post another, such as a redraw that asks for a new layout, so one pass
	// may not be enough.
	void settle()
	{
		for (int i = 0; i < 3; ++i)
			QApplication::processEvents();
	}
	// Null when the profile has no card, which tests use to show that a card has disappeared.
	QWidget *card(const std::string &id) const
	{
		return pane->findChild<QWidget *>(QStringLiteral("profileCard-") + qstr(id));
	}
	// Widget names repeat from card to card, so the search begins at the card of the given
	// profile. The result is null when either the card or the widget is missing.
	template <typename W>
	W *in(const std::string &id, const char *name) const
	{
		auto *c = card(id);
		return c ? c->findChild<W *>(QString::fromLatin1(name)) : nullptr;
	}
	// Searches the whole pane and returns the first match, so it suits names that occur once, such
	// as the engine settings; use in() for widgets inside cards.
	template <typename W>
	W *find(const char *name) const
	{
		return pane->findChild<W *>(QString::fromLatin1(name));
	}
	// Imitates a user's pick: setCurrentIndex does not emit activated, so it is emitted here. The
	// index check also catches findText's -1 for a text that is not listed.
	void choose(QComboBox *box, int index)
	{
		ASSERT_NE(box, nullptr);
		ASSERT_GE(index, 0);
		box->setCurrentIndex(index);
		Q_EMIT box->activated(index);
		settle();
	}
	// Null when no entry has this title. The card and its button must exist, as the button is used
	// without a check.
	QAction *testAction(const std::string &id, const QString &title) const
	{
		for (auto *a : in<QToolButton>(id, "profileTestSound")->menu()->actions())
			if (a->text() == title)
				return a;
		return nullptr;
	}
	// Clicks closed cards only, since a click on an open one would shut it; the first card is open
	// from the start.
	void expandAll()
	{
		for (const auto &p : h.state->audioProfiles.get())
			if (auto *d = in<QToolButton>(p.id, "profileDisclosure"); d && !d->isChecked())
				d->click();
		settle();
	}
	// Returns a copy, which stays valid when the list is replaced later. An unknown id is reported
	// without ending the test, because a fatal assertion cannot be used in a function that returns
	// a value.
	AudioProfile stored(const std::string &id) const
	{
		for (const auto &p : h.state->audioProfiles.get())
			if (p.id == id)
				return p;
		ADD_FAILURE() << "no profile " << id;
		return {};
	}

	StateHarness h;
	std::shared_ptr<platform::testing::FakeAudioProvider> server =
		std::make_shared<platform::testing::FakeAudioProvider>();
	// This fake serves the profile editor, whereas `server` above answers the process-wide device
	// queries; both are needed.
	std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
	std::vector<std::string> gains;
	std::vector<ProfileApplyRequest> applies;
	std::size_t writes = 0;
	std::unique_ptr<AudioProfilesSettingsPane> pane;

private:
	std::shared_ptr<platform::AudioDeviceProvider> previous_;
};

// Follows the write count and the engine's "stop" count through a pick, the restart button and the
// switch, which separates a change in memory from a saved one and from one that reaches the
// engine. Position 1 of the driver list is coreaudio and position 2 of the latency list is
// balanced.
TEST_F(AudioProfilesPaneTest, EngineSettingsAreSavedAndAppliedWithTheStackRestart)
{
	startWithProfiles();
	open();
	auto *driver = find<QComboBox>("engineAudioDriver");
	EXPECT_EQ(entries(driver),
		(QStringList{QStringLiteral("Rovuzo Audio Bridge"), QStringLiteral("PulseAudio (coreaudio)"),
			QStringLiteral("PulseAudio (audiounit)")}));
	EXPECT_TRUE(driver->isEnabled());
	EXPECT_FALSE(find<QLabel>("engineAudioDriverOverrideNote")->isVisible());

	// Picking only changes the state in memory; the tooltip follows.
	choose(driver, 1);
	EXPECT_EQ(h.state->settings.get().engineAudioDriver, EngineAudioDriver::coreaudio);
	EXPECT_EQ(driver->toolTip(), QStringLiteral("Uses PulseAudio streams through the engine's coreaudio module. "
						    "Supports explicit device selection via Audio Profiles. Requires "
						    "SIP restart to apply."));
	choose(find<QComboBox>("engineAudioLatency"), 2);
	EXPECT_EQ(h.state->settings.get().engineAudioLatency, EngineAudioLatencyProfile::balanced);
	EXPECT_EQ(h.configuration->writes, writes) << "a pick is not saved by itself";
	EXPECT_EQ(h.engine->commandCount("stop"), 0u);

	// "Apply (Restart SIP)" saves and restarts the stack with the new values.
	find<QPushButton>("applyAudioEngine")->click();
	// The restart is carried on by queued events, so the "stop" command is checked after they have
	// run.
	settle();
	EXPECT_GT(h.configuration->writes, writes);
	ASSERT_TRUE(h.configuration->text);
	EXPECT_NE(h.configuration->text->find("audio_driver=coreaudio"), std::string::npos);
	EXPECT_NE(h.configuration->text->find("audio_latency=balanced"), std::string::npos);
	EXPECT_TRUE(h.log->has("Restarting SIP stack (audio-settings)"));
	EXPECT_EQ(h.engine->commandCount("stop"), 1u);

	// Automatic switching saves at once and, with no call, applies the
	// automatic choice; switching it off only saves.
	writes = h.configuration->writes;
	// The baseline is taken again because the restart has written too; from here the switch on and
	// the switch off add one write each.
	find<QCheckBox>("autoProfileSwitching")->click();
	EXPECT_TRUE(h.state->autoProfileSwitchingEnabled());
	EXPECT_EQ(h.configuration->writes, writes + 1);
	ASSERT_EQ(applies.size(), 1u);
	// The request names "auto", not the selected "desk", because switching on hands the choice
	// over to the program.
	EXPECT_EQ(applies[0], (ProfileApplyRequest{"auto", "settings-auto-switch-enabled", false, true}));
	find<QCheckBox>("autoProfileSwitching")->click();
	EXPECT_FALSE(h.state->autoProfileSwitchingEnabled());
	EXPECT_EQ(h.configuration->writes, writes + 2);
	EXPECT_EQ(applies.size(), 1u);

	// With a call up the restart button is off and switching on applies nothing.
	h.state->setCalls({ActiveCall(1, std::nullopt, CallDirection::outgoing, "sip:bob@pbx.example.org", std::nullopt,
		std::nullopt, CallState::confirmed, true, false, false, std::chrono::system_clock::now(), false)});
	settle();
	// The switch was left off above, so the next click turns it on. The count of requests staying
	// at 1 shows that the call holds the change back.
	EXPECT_FALSE(find<QPushButton>("applyAudioEngine")->isEnabled());
	find<QCheckBox>("autoProfileSwitching")->click();
	EXPECT_EQ(applies.size(), 1u);
	h.state->setCalls({});
	settle();
	EXPECT_TRUE(find<QPushButton>("applyAudioEngine")->isEnabled());
}

TEST_F(AudioProfilesPaneTest, TheEnvironmentsDriverDisablesTheBackendPicker)
{
	// Set before the state starts and the pane opens, so that both find the variable in place.
	h.setFromOutside("ROVUZO_ENGINE_AUDIO_DRIVER", "coreaudio");
	startWithProfiles();
	open();
	EXPECT_FALSE(find<QComboBox>("engineAudioDriver")->isEnabled());
	// The variable says coreaudio, but the configuration names no driver, so the picker stays on
	// the default entry; the note explains the difference to the user.
	EXPECT_EQ(find<QComboBox>("engineAudioDriver")->currentText(), QStringLiteral("Rovuzo Audio Bridge"))
		<< "shows the configured driver";
	EXPECT_TRUE(find<QLabel>("engineAudioDriverOverrideNote")->isVisible());
	EXPECT_TRUE(find<QComboBox>("engineAudioLatency")->isEnabled());
}

// Goes through the same checks once per palette. It reads chips, summary, pickers and sound tests
// of the three profiles, which between them have all, some and none of their devices.
TEST_F(AudioProfilesPaneTest, CardsShowAvailabilityDevicesAndGoneDevicesInBothPalettes)
{
	startWithProfiles();
	for (bool dark : {false, true}) {
		SCOPED_TRACE(dark ? "dark" : "light");
		applyPalette(dark);
		open();
		expandAll();
		EXPECT_TRUE(in<QWidget>("desk", "profileEditor")->isVisible());
		EXPECT_TRUE(in<StatusChip>("desk", "profileSelectedChip")->isVisible());
		EXPECT_FALSE(in<StatusChip>("dock", "profileSelectedChip")->isVisible());
		// Collects the chip texts in the order of the card's children, so the comparisons below
		// also fix their order.
		auto chips = [&](const std::string &id) {
			QStringList out;
			for (auto *c : card(id)->findChildren<StatusChip *>(QStringLiteral("profileChip")))
				out << qstr(c->look().text);
			return out;
		};
		// "desk" has both devices, "dock" has its speakers but not its microphone, and "travel"
		// has neither. The AEC chip is absent from "travel" because its echo cancellation was
		// switched off, and 150% is the gain given to "dock".
		EXPECT_EQ(chips("desk"), (QStringList{"Available", "AEC", "NS", "Mic 100%"}));
		EXPECT_EQ(chips("dock"), (QStringList{"Partial", "AEC", "NS", "Mic 150%"}));
		EXPECT_EQ(chips("travel"), (QStringList{"Unavailable", "NS", "Mic 100%"}));
		EXPECT_EQ(in<QLabel>("travel", "profileSummary")->text(),
			QStringLiteral("Input: Travel Mic  Output: Unavailable"));

		// A microphone that is gone stays shown, selected, as unavailable.
		auto *input = in<QComboBox>("dock", "profileInput");
		// The entry for the missing device comes right after the default, at position 1, followed
		// by the devices that are present.
		EXPECT_EQ(entries(input), (QStringList{"System Default", "Unavailable (Old Mic)", "USB Mic"}));
		EXPECT_EQ(input->currentText(), QStringLiteral("Unavailable (Old Mic)"));
		auto *ringtone = in<QComboBox>("dock", "profileRingtoneOutput");
		// The first entry names the profile's own output, device 5, and the second the system's
		// default, which is also device 5; so both say "Speakers" for different reasons.
		EXPECT_EQ(entries(ringtone), (QStringList{"Use Profile Output (Speakers)", "System Default (Speakers)",
						     "Unavailable (Dock Speaker)", "Speakers", "Headset"}));
		EXPECT_EQ(ringtone->currentText(), QStringLiteral("Unavailable (Dock Speaker)"));
		EXPECT_EQ(in<QComboBox>("travel", "profileInput")->currentText(),
			QStringLiteral("Unavailable (Travel Mic)"));
		// No name was saved for device 13, so the picker falls back to a general wording.
		EXPECT_EQ(in<QComboBox>("travel", "profileOutput")->currentText(),
			QStringLiteral("Unavailable (saved device)"));

		// Their sound tests are off; the others still play.
		EXPECT_FALSE(testAction("dock", QStringLiteral("Test incoming ringtone"))->isEnabled());
		EXPECT_TRUE(testAction("dock", QStringLiteral("Test call ended"))->isEnabled());
		EXPECT_TRUE(in<QToolButton>("dock", "profileTestSound")->isEnabled());
		// "travel" has no separate ringtone device, so both its ringtone and its call sounds
		// depend on the missing device 13.
		EXPECT_FALSE(in<QToolButton>("travel", "profileTestSound")->isEnabled())
			<< "every output of the profile is gone";
		EXPECT_TRUE(testAction("desk", QStringLiteral("Test incoming ringtone"))->isEnabled());
		saveGrab(*pane, dark ? QStringLiteral("settings-audio-profiles-dark")
				     : QStringLiteral("settings-audio-profiles"));

		// Choosing the unavailable entry keeps the saved device.
		const AudioProfile before = stored("dock");
		// Position 1 is the unavailable entry. Comparing the whole profile shows that picking it
		// changes no other field either.
		choose(input, 1);
		EXPECT_EQ(stored("dock"), before);
		// Otherwise the old pane would live through the change of palette and until open() had
		// built the next one.
		pane.reset();
	}
}

// Changes one profile control by control and reads the stored result after each step; later
// expectations build on earlier picks, so the order of the blocks matters.
TEST_F(AudioProfilesPaneTest, DevicesAreChosenFromTheListAndTestsPlayOnThem)
{
	startWithProfiles();
	open();
	auto *input = in<QComboBox>("desk", "profileInput");
	EXPECT_EQ(input->currentText(), QStringLiteral("USB Mic"));
	auto p = stored("desk");
	// Set in the state directly, as if chosen by hand, so that the reset to unknown after the next
	// device choice can be seen.
	p.routeAcousticCapability = AudioRouteAcousticCapability::openRoute;
	auto list = h.state->audioProfiles.get();
	list[0] = p;
	h.state->audioProfiles.set(list);
	settle();

	// Choosing the default input clears the saved name and identity and
	// recomputes a capability set by hand.
	choose(input, input->findText(QStringLiteral("System Default")));
	// -1 is the id of the default entry in the state's capture list; it has no UID, so none may be
	// left over from the USB microphone.
	EXPECT_EQ(stored("desk").captureDevice, -1);
	EXPECT_EQ(stored("desk").captureDeviceName, std::nullopt);
	EXPECT_EQ(stored("desk").captureDeviceUID, std::nullopt);
	EXPECT_EQ(stored("desk").routeAcousticCapability, AudioRouteAcousticCapability::unknown);
	auto *output = in<QComboBox>("desk", "profileOutput");
	choose(output, output->findText(QStringLiteral("Speakers")));
	EXPECT_EQ(stored("desk").playbackDevice, 5);
	EXPECT_EQ(stored("desk").playbackDeviceName, "Speakers");
	EXPECT_EQ(stored("desk").playbackDeviceUID, "spk-5");
	auto *ringtone = in<QComboBox>("desk", "profileRingtoneOutput");
	// The output moved from device 7 to 5 just before, and the label of this entry follows it.
	EXPECT_EQ(ringtone->itemText(0), QStringLiteral("Use Profile Output (Speakers)"));
	choose(ringtone, ringtone->findText(QStringLiteral("Headset")));
	EXPECT_EQ(stored("desk").ringtonePlaybackDevice, 7);
	EXPECT_EQ(stored("desk").ringtonePlaybackDeviceUID, "hs-7");

	// The ringtone volume slider moves in steps of 5 and holds to 0…100.
	auto *volume = in<QSlider>("desk", "profileRingtoneVolume");
	volume->setValue(volume->maximum());
	settle();
	EXPECT_EQ(stored("desk").ringtoneVolumePercent, 100);
	// The slider counts steps, not percent: 7 steps of 5 give 35, which the label shows as "35%".
	volume->setValue(7);
	settle();
	EXPECT_EQ(stored("desk").ringtoneVolumePercent, 35);
	EXPECT_EQ(in<QLabel>("desk", "profileRingtoneVolumeValue")->text(), QStringLiteral("35%"));

	for (const char *title :
		{"Test incoming ringtone", "Test call waiting", "Test call connected", "Test DTMF (call output)"})
		testAction("desk", QString::fromLatin1(title))->trigger();
	// The fake notes sound, device and volume. The ringtone goes to its own device 7 at 35%, noted
	// as 0.35; the call sounds go to device 5 at full volume, so the ringtone volume does not
	// touch them.
	EXPECT_EQ(h.sounds->playedLocally, (std::vector<std::string>{"incoming_ringtone 7 0.35", "call_waiting 5 1.00",
						   "call_connected 5 1.00", "key 1 5"}));
	EXPECT_EQ(h.configuration->writes, writes) << "device choices wait for a save";

	// The gain of the profile in force applies at once.
	auto *gain = in<QSlider>("desk", "profileMicGainSlider");
	gain->setValue(gain->maximum());
	settle();
	EXPECT_EQ(stored("desk").micGainPercent, 400);
	EXPECT_EQ(in<QLabel>("desk", "profileMicGainValue")->text(), QStringLiteral("400%"));
	// "desk" is the selected profile, so the editor passes its new gain on; the reason at the end
	// tells the slider from the checkbox.
	EXPECT_EQ(gains.back(), "desk 400 ui-mic-gain-slider");
	in<QCheckBox>("desk", "profileMicGain")->click();
	settle();
	// Switching the gain off keeps the 400 and just disables the slider, so the value is still
	// there when it is switched on again.
	EXPECT_FALSE(stored("desk").micGainEnabled);
	EXPECT_FALSE(gain->isEnabled());
	EXPECT_EQ(in<QLabel>("desk", "profileMicGainValue")->text(), QStringLiteral("400%"));
	EXPECT_EQ(gains.back(), "desk 400 ui-mic-gain-toggle");
}

// A card drawn before the list changed under it still edits its own profile;
// a card whose profile is gone does nothing and then disappears.
TEST_F(AudioProfilesPaneTest, CardsActOnTheirOwnProfileAfterReorderAndRemoval)
{
	startWithProfiles();
	open();
	expandAll();
	// The widgets are fetched before the list changes, because the test is about cards that are
	// out of date.
	auto *dockEcho = in<QCheckBox>("dock", "profileEchoCancellation");
	auto *dockName = in<QLineEdit>("dock", "profileName");
	auto *travelEcho = in<QCheckBox>("travel", "profileEchoCancellation");
	auto *travelRemove = in<QPushButton>("travel", "profileRemove");
	ASSERT_TRUE(dockEcho && dockName && travelEcho && travelRemove);

	// Another view moves "dock" first and removes "travel"; the cards have
	// not been redrawn yet.
	h.state->audioProfiles.set({stored("dock"), stored("desk")});
	// No settle() comes before this click: it would redraw the cards, and the pointers to those of
	// "travel" could no longer be used.
	dockEcho->click();
	dockName->setFocus();
	// The old name is selected so that typing replaces it instead of adding to it.
	dockName->selectAll();
	QTest::keyClicks(dockName, QStringLiteral("Dock 2"));
	EXPECT_FALSE(stored("dock").echoCancellation);
	EXPECT_EQ(stored("dock").name, "Dock 2");
	// "dock" was at position 1 and is now at 0, where "desk" has taken position 1. A card that
	// remembered its position instead of its id would have changed "desk".
	EXPECT_TRUE(stored("desk").echoCancellation) << "the profile now at the card's old place is untouched";
	EXPECT_EQ(stored("desk").name, "Desk");
	const auto before = h.state->audioProfiles.get();
	travelEcho->click();
	travelRemove->click();
	// The whole list is compared, so an edit that landed on a neighbour would be noticed as well.
	EXPECT_EQ(h.state->audioProfiles.get(), before) << "a gone profile's card edits and removes nothing";
	settle();
	EXPECT_EQ(card("travel"), nullptr);
	ASSERT_NE(card("dock"), nullptr);
	EXPECT_EQ(in<QLabel>("dock", "profileTitle")->text(), QStringLiteral("Dock 2"));

	// "Move Down" from the card goes by id, saves at once and keeps each
	// card's expansion and selection mark.
	in<QToolButton>("desk", "profileDisclosure")->click();
	// expandAll() had opened "desk", so this click closes it and leaves "dock" as the one open
	// card, which the check after the move relies on.
	settle();
	writes = h.configuration->writes;
	in<QAction>("dock", "profileMoveDown")->trigger();
	settle();
	// The list was "dock", "desk" before the move.
	EXPECT_EQ(ids(h.state->audioProfiles.get()), (std::vector<std::string>{"desk", "dock"}));
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_EQ(pane->expandedProfileIDs(), std::set<std::string>{"dock"});
	EXPECT_TRUE(in<StatusChip>("desk", "profileSelectedChip")->isVisible());
	auto *cards = find<QWidget>("profileCards");
	// Both positions are measured in the container of the cards, so they can be compared; the move
	// has to show on screen, not just in the list.
	EXPECT_LT(card("desk")->mapTo(cards, QPoint()).y(), card("dock")->mapTo(cards, QPoint()).y());
	EXPECT_FALSE(in<QAction>("desk", "profileMoveUp")->isEnabled());
	EXPECT_FALSE(in<QAction>("dock", "profileMoveDown")->isEnabled());
	saveGrab(*pane, QStringLiteral("settings-audio-profiles-reordered"));

	// Removing the selected profile by its card selects automatically.
	in<QPushButton>("desk", "profileRemove")->click();
	settle();
	EXPECT_EQ(ids(h.state->audioProfiles.get()), std::vector<std::string>{"dock"});
	// The selection pointed at "desk"; leaving it there would name a profile that no longer
	// exists.
	EXPECT_EQ(h.state->selectedProfileId.get(), "auto");
	EXPECT_FALSE(in<QPushButton>("dock", "profileRemove")->isEnabled()) << "the last profile stays";
}

TEST_F(AudioProfilesPaneTest, AddOpensTheNewCardAndSaveAppliesByTheRules)
{
	startWithProfiles();
	open();
	// expandAll() is not called here, so the set shows what the pane opens by itself.
	EXPECT_EQ(pane->expandedProfileIDs(), std::set<std::string>{"desk"}) << "the first card opens";
	find<QPushButton>("addProfile")->click();
	settle();
	const auto profiles = h.state->audioProfiles.get();
	ASSERT_EQ(profiles.size(), 4u);
	// Three profiles exist already, so the new one is numbered 4.
	EXPECT_EQ(profiles.back().name, "Profile 4");
	EXPECT_EQ(profiles.back().captureDevice, 3) << "the devices in force";
	EXPECT_TRUE(pane->expandedProfileIDs().contains(profiles.back().id));
	EXPECT_EQ(h.configuration->writes, writes + 1);

	find<QPushButton>("saveProfiles")->click();
	EXPECT_EQ(h.configuration->writes, writes + 2);
	ASSERT_EQ(applies.size(), 1u);
	// Adding a profile did not change the selection, so saving applies "desk"; the count of 1 also
	// shows that adding applied nothing.
	EXPECT_EQ(applies[0], (ProfileApplyRequest{"desk", "settings-profiles-save", true, true}));
}

// The window builds its pane from the state alone, so open() is not used, the fixture's `pane`
// stays null, and the lookups go through the window instead of find() or card().
TEST_F(AudioProfilesPaneTest, TheSettingsWindowMountsThePane)
{
	startWithProfiles();
	h.state->settingsPane.set(SettingsPane::audioProfiles);
	SettingsWindow window(h.state);
	window.resize(1000, 720);
	window.show();
	settle();
	EXPECT_EQ(window.currentPane()->objectName(), QStringLiteral("pane-audioProfiles"));
	EXPECT_EQ(window.findChild<QLabel *>(QStringLiteral("notBuiltNote")), nullptr);
	// A card for a profile of the state shows that the real pane is mounted and filled, which its
	// object name alone would not prove.
	EXPECT_NE(window.findChild<QWidget *>(QStringLiteral("profileCard-dock")), nullptr);
	saveGrab(window, QStringLiteral("settings-audio-profiles-window"));
}

} // namespace
} // namespace rovuzo::ui
