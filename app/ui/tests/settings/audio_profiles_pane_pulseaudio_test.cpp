// The Audio Profiles pane's sound tests heard on a private PulseAudio
// server: a profile's outputs are chosen from the server's null sinks in the
// card, and each test, played through the real sound manager, is found on
// the monitor of the sink chosen for it and not on the other. Runs through
// run_with_pulseaudio.sh as ctest ui_audio_profiles_pulseaudio.
#include "fake_app_services.h"
#include "monitor_recorder.h"
#include "ui_support.h"

#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/app/sounds/call_alert_sounds.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_stream.h>
#include <rovuzo/platform/pulse_audio_provider.h>
#include <rovuzo/sounds/dtmf_tone_player.h>
#include <rovuzo/sounds/sound_manager.h>
#include <rovuzo/sounds/system_sound_outputs.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/audio_profiles_pane.h>
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rovuzo::test::MonitorRecorder;
using test::spinUntil;
using testing_support::StateHarness;

// The two frequencies differ so that a recording shows which of the two sounds was played, not
// just that some sound was.
constexpr double kRingtone = 1000, kConnected = 1500;

class AudioProfilesPanePulseAudio : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A skip returns from SetUp at once, yet gtest still calls TearDown, so TearDown must cope
		// with members that were never filled in.
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest "
					"ui_audio_profiles_pulseaudio";
		installIconTheme();
		// The device provider is shared by the whole process, so the one in place is kept here and
		// put back by TearDown.
		previous_ = platform::AudioHardware::provider();
		platform::AudioHardware::setProvider(std::make_shared<platform::PulseAudioDeviceProvider>());
		// The process id keeps runs that overlap in separate folders; the removal below clears
		// what an earlier process with the same id may have left.
		root = fs::temp_directory_path() / ("rovuzo-profile-tests-" + std::to_string(::getpid()));
		fs::remove_all(root);
		fs::create_directories(root / "user");
		fs::create_directories(root / "bundle");
		// The user's own sounds, each at a frequency of its own.
		rovuzo::test::writeToneFile(root / "user" / "incoming_ringtone.wav", 48000, 1, 1.5, kRingtone);
		rovuzo::test::writeToneFile(root / "user" / "call_connected.wav", 48000, 1, 1.5, kConnected);

		// The sound side gets a QtMainQueue of its own, while the alerts and the state are tied to
		// the harness's queue, which SetUp drains by hand.
		auto main = std::make_shared<QtMainQueue>();
		SoundManager::Dependencies deps;
		deps.main = main;
		deps.log = [](std::string_view) {};
		deps.userSoundsDir = root / "user";
		deps.bundleDir = root / "bundle";
		deps.generatedToneDir = root / "generated";
		deps.deviceUID = [](std::uint32_t id) { return platform::AudioHardware::deviceUID(id); };
		deps.makeOutput = makeSystemSoundOutputs(deps.log, nullptr, nullptr);
		manager = SoundManager::create(deps);
		DTMFTonePlayer::Dependencies keys;
		keys.sounds = manager;
		keys.makeOutput = makeSystemSoundOutputs(nullptr, nullptr, nullptr);
		auto alerts = CallAlertSounds::create(
			{main, manager, DTMFTonePlayer::create(keys), makeSystemAudioHardware(main)});

		auto d = h.dependencies();
		d.callSounds = alerts;
		d.audioHardware = makeSystemAudioHardware();
		h.configuration->text =
			"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n";
		h.state = AppState::create(d);
		alerts->attach(h.state, h.main);
		h.state->start();
		// Work queued by start() is run before the devices and profiles are set by hand below.
		h.main->drain();
		h.state->playbackDevices.set(platform::AudioHardware::allSoundDevices());
		AudioProfile desk;
		desk.id = "desk";
		desk.name = "Desk";
		// The profile has just an id and a name; its outputs are filled in through the pickers by
		// the test.
		h.state->audioProfiles.set({desk});
		h.state->selectedProfileId.set("desk");

		AudioProfilesPaneServices services;
		services.editor = std::make_shared<AudioProfileEditor>(
			h.state, AudioProfileEditor::Dependencies{makeSystemAudioHardware(),
					 [] {
						 return std::pair<std::int64_t, std::int64_t>{
							 kSystemDefaultInputDevice, kSystemDefaultOutputDevice};
					 },
					 [](const AudioProfile &, const std::string &) {}});
		services.applyProfile = [](const ProfileApplyRequest &) {};
		pane = std::make_unique<AudioProfilesSettingsPane>(h.state, services);
		pane->resize(760, 1200);
		pane->show();
		QApplication::processEvents();
		// A click toggles the card, so it is clicked only while closed; a card that is already
		// open would otherwise be shut.
		if (auto *d = pane->findChild<QToolButton *>(QStringLiteral("profileDisclosure")); d && !d->isChecked())
			d->click();
		QApplication::processEvents();
	}
	void TearDown() override
	{
		// The pane goes before the state it was built over, and the sound files go last, after
		// this fixture has let go of the manager that was given their folders.
		pane.reset();
		h.state.reset();
		manager.reset();
		// Null when SetUp skipped before replacing the provider; then there is nothing to put
		// back.
		if (previous_)
			platform::AudioHardware::setProvider(previous_);
		fs::remove_all(root);
	}

	// Picks an entry by its text. setCurrentIndex alone does not emit activated, which Qt keeps
	// for a user's choice, so the signal is sent by hand. A failed assertion leaves this helper
	// but not the calling test.
	void choose(const char *picker, const QString &entry)
	{
		auto *box = pane->findChild<QComboBox *>(QString::fromLatin1(picker));
		ASSERT_NE(box, nullptr) << picker;
		const int index = box->findText(entry);
		ASSERT_GE(index, 0) << entry.toStdString() << " not in " << picker;
		box->setCurrentIndex(index);
		Q_EMIT box->activated(index);
		QApplication::processEvents();
	}
	void runTest(const QString &title)
	{
		auto *button = pane->findChild<QToolButton *>(QStringLiteral("profileTestSound"));
		ASSERT_NE(button, nullptr);
		for (auto *a : button->menu()->actions())
			if (a->text() == title) {
				// A disabled action ignores trigger(), which would show up later as a sound that
				// was not heard; failing here names the cause.
				ASSERT_TRUE(a->isEnabled()) << title.toStdString();
				a->trigger();
				return;
			}
		FAIL() << "no test " << title.toStdString();
	}

	fs::path root;
	StateHarness h;
	std::shared_ptr<SoundManager> manager;
	std::unique_ptr<AudioProfilesSettingsPane> pane;
	// The recorders borrow this backend by reference, so it has to outlive them; they are local to
	// a test and the backend belongs to the fixture.
	std::unique_ptr<platform::AudioStreamBackend> backend =
		platform::makePulseAudioStreamBackend("rovuzo-profile-tests");

private:
	std::shared_ptr<platform::AudioDeviceProvider> previous_;
};

// Both sinks are recorded at once for each sound, and the same frequency is looked for on both, so
// a sound sent to the wrong sink fails on two counts: missing on one, present on the other.
TEST_F(AudioProfilesPanePulseAudio, EachSoundTestIsHeardOnTheSinkChosenForIt)
{
	// The call output on the first sink, the ringtone on the second.
	choose("profileOutput", QStringLiteral("Rovuzo Test Output"));
	choose("profileRingtoneOutput", QStringLiteral("Rovuzo Second Output"));
	// The picker lists a sink by its description, while the profile stores its name: "Rovuzo
	// Second Output" becomes "rovuzo_test_out2". These checks also stop the test if a choice above
	// failed.
	ASSERT_EQ(h.state->audioProfiles.get().front().ringtonePlaybackDeviceUID, "rovuzo_test_out2");
	ASSERT_EQ(h.state->audioProfiles.get().front().playbackDeviceUID, "rovuzo_test_out");
	test::saveGrab(*pane, QStringLiteral("audio-profiles-pane-null-sinks"));

	// Each sink is the expected one in one case and the silent one in the other, so a sink that
	// records nothing, or hears everything, cannot pass both.
	const struct {
		const char *test;
		double frequency;
		const char *heardOn;
		const char *silentOn;
	} cases[] = {
		{"Test incoming ringtone", kRingtone, "rovuzo_test_out2", "rovuzo_test_out"},
		{"Test call connected", kConnected, "rovuzo_test_out", "rovuzo_test_out2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.test);
		MonitorRecorder chosen(*backend, c.heardOn), other(*backend, c.silentOn);
		ASSERT_EQ(chosen.rc, 0);
		ASSERT_EQ(other.rc, 0);
		// Both recordings are running before the sound starts.
		ASSERT_TRUE(spinUntil([&] { return chosen.position() > 4800 && other.position() > 4800; }));
		// Counting starts from these marks, so whatever was recorded before the trigger is left
		// out.
		const std::size_t fromChosen = chosen.position(), fromOther = other.position();
		runTest(QString::fromLatin1(c.test));
		EXPECT_TRUE(spinUntil([&] { return chosen.recent(c.frequency) > MonitorRecorder::kHeard; }, 5s))
			<< "not heard on " << c.heardOn;
		// Let the sound finish, then count where it was heard.
		spinUntil([] { return false; }, 2s);
		// A step is 100 ms, so 8 true values stand for 0.8 s of tone, not necessarily in one
		// piece. A short blip could end the wait above but would not reach this count, while on
		// the other sink a single true value fails the case.
		const auto heard = chosen.activity(c.frequency, fromChosen, 100ms);
		const auto leaked = other.activity(c.frequency, fromOther, 100ms);
		EXPECT_GE(std::count(heard.begin(), heard.end(), true), 8) << "on " << c.heardOn;
		EXPECT_EQ(std::count(leaked.begin(), leaked.end(), true), 0) << "on " << c.silentOn;
	}
}

} // namespace
} // namespace rovuzo::ui
