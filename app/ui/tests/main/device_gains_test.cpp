/*
 * Checks the device gain panel from provider to screen: a test installs an audio provider, builds
 * the panel, waits for its asynchronous reading, then compares percents, titles, writes and log
 * lines. The provider is shared static state of AudioHardware, so a test installs its own before
 * the panel exists and the teardown replaces it. Some tests use an in-memory fake whose writes are
 * recorded. The PulseAudio ones drive a real server with pactl and are skipped unless the
 * environment names one.
 */
#include "fake_audio_provider.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/pulse_audio_provider.h>
#include <rovuzo/ui/main/device_gains.h>

#include <QLabel>
#include <QSlider>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rovuzo::ui {
namespace {

using platform::AudioHardware;
using platform::DeviceVolumeScope;
using platform::testing::FakeAudioProvider;

// Holds the panel with the state and recorded actions it works on. The panel is not built in
// SetUp, because the test body has to choose the provider first.
class GainPanelTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		app_ = test::makeAppState(main_);
		// With this setting off the panel runs no monitor and starts no refresh, so settled()
		// would wait in vain.
		app_->updateSettings([](AppSettings &s) { s.showDeviceGain = true; });
	}
	void TearDown() override
	{
		// The panel goes before the provider is swapped, so it never sees the replacement.
		panel_.reset();
		AudioHardware::setProvider(std::make_shared<platform::NullAudioDeviceProvider>());
	}
	// Call this after AudioHardware::setProvider; the first reading comes from whichever provider
	// is installed by then.
	void makePanel()
	{
		panel_ = std::make_unique<DeviceGainPanel>(app_, actions_);
		panel_->show();
		panel_->windowShown();
	}
	// Waits for the refreshes started so far to finish.
	bool settled()
	{
		// The count guards the start: before the first refresh begins, isRefreshing() is false too
		// and would pass at once. The count never goes back to zero, so a later call in the same
		// test waits just for the refresh in progress.
		return test::spinUntil([&] { return panel_->refreshesStarted() > 0 && !panel_->isRefreshing(); });
	}
	std::vector<std::string> logLines(const std::string &prefix) const
	{
		return actions_->matching("log " + prefix);
	}

	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
	// Declared last, so it is destroyed before the state and actions above even if TearDown did
	// not reset it.
	std::unique_ptr<DeviceGainPanel> panel_;
};

TEST_F(GainPanelTest, ShowsTheDefaultDevicesAndWritesOnRelease)
{
	auto fake = std::make_shared<FakeAudioProvider>();
	// The volumes are keyed by channel element, here 0, and hold the scalar and whether it can be
	// set. The microphone's 0.42 should show as 42; the speakers' 1.02 would be 102 and has to be
	// capped, and their false should disable the slider.
	fake->devices = {
		{.id = 5,
			.name = "Desk Mic",
			.uid = "mic",
			.inputChannels = true,
			.outputChannels = false,
			.inputVolume = {{0, {0.42f}}}},
		{.id = 6, .name = "Speakers", .uid = "spk", .outputVolume = {{0, {1.02f, false}}}},
	};
	fake->defaultInput = 5;
	fake->defaultOutput = 6;
	AudioHardware::setProvider(fake);
	makePanel();
	ASSERT_TRUE(settled());

	EXPECT_NEAR(panel_->percent(GainSide::mic), 42, 0.01);
	EXPECT_EQ(panel_->percent(GainSide::output), 100) << "a scalar above 1 shows 100";
	EXPECT_EQ(
		panel_->findChild<QLabel *>(QStringLiteral("micTitle"))->text(), QStringLiteral("Mic Gain (Desk Mic)"));
	auto *output = panel_->findChild<QSlider *>(QStringLiteral("outputVolume"));
	EXPECT_FALSE(output->isEnabled()) << "a volume that cannot be set";
	EXPECT_EQ(output->accessibleName(), QStringLiteral("Output Volume, Speakers"));
	EXPECT_EQ(logLines("Device gain target"),
		(std::vector<std::string>{"log Device gain target (mic) id=5 name=Desk Mic",
			"log Device gain target (output) id=6 name=Speakers"}));
	EXPECT_TRUE(panel_->monitorRunning());

	// 130 percent would be a scalar of 1.3; the write has to arrive as 1.0, on device 5.
	panel_->commit(GainSide::mic, 130);
	ASSERT_EQ(fake->writes().size(), 1u);
	EXPECT_EQ(fake->writes()[0].device, 5u);
	EXPECT_FLOAT_EQ(fake->writes()[0].value, 1.0f) << "held to 100 percent";
	EXPECT_EQ(logLines("Device gain set applied (mic)").size(), 1u);

	// While a reading is on its way, a release writes nothing back.
	panel_->refresh();
	// Nothing waits between refresh() and this commit, so the reading is still pending and the
	// write count has to stay at 1.
	panel_->commit(GainSide::mic, 10);
	EXPECT_EQ(fake->writes().size(), 1u);
	ASSERT_TRUE(settled());

	// A burst of triggers makes one refresh.
	const int before = panel_->refreshesStarted();
	for (int i = 0; i < 5; ++i)
		panel_->scheduleRefresh();
	ASSERT_TRUE(test::spinUntil([&] { return panel_->refreshesStarted() > before; }));
	// The condition is never true, so this simply lets 50 ms pass, time in which a wrongly queued
	// second refresh would start and be counted.
	test::spinUntil([] { return false; }, std::chrono::milliseconds(50));
	EXPECT_EQ(panel_->refreshesStarted(), before + 1);

	// Hidden: the monitor stops and no refresh runs.
	app_->updateSettings([](AppSettings &s) { s.showDeviceGain = false; });
	// The setting is changed first, then the panel is told; the explicit refresh() below must
	// leave the count at before + 1.
	panel_->panelShownChanged(false);
	EXPECT_FALSE(panel_->monitorRunning());
	panel_->refresh();
	EXPECT_EQ(panel_->refreshesStarted(), before + 1);
}

// The panel shows the devices a profile put in force, not the defaults, and
// moves with them.
TEST_F(GainPanelTest, FollowsTheDevicesInForce)
{
	auto fake = std::make_shared<FakeAudioProvider>();
	fake->devices = {
		{.id = 5,
			.name = "Desk Mic",
			.uid = "mic",
			.inputChannels = true,
			.outputChannels = false,
			.inputVolume = {{0, {0.42f}}}},
		{.id = 6, .name = "Speakers", .uid = "spk", .outputVolume = {{0, {0.8f}}}},
		{.id = 7,
			.name = "USB Mic",
			.uid = "usbmic",
			.inputChannels = true,
			.outputChannels = false,
			.inputVolume = {{0, {0.3f}}}},
		{.id = 8, .name = "USB Headset", .uid = "usbspk", .outputVolume = {{0, {0.6f}}}},
	};
	// The defaults differ from the selected devices 7 and 8, so a panel that ignored the
	// selections would show 42 and 80 instead of 30 and 60.
	fake->defaultInput = 5;
	fake->defaultOutput = 6;
	AudioHardware::setProvider(fake);
	app_->captureDevices.set(
		{SoundDevice{5, "Desk Mic", true, false, "mic"}, SoundDevice{7, "USB Mic", true, false, "usbmic"}});
	app_->playbackDevices.set(
		{SoundDevice{6, "Speakers", false, true, "spk"}, SoundDevice{8, "USB Headset", false, true, "usbspk"}});
	Published<std::int64_t> capture{std::int64_t(7)}, playback{std::int64_t(8)};
	makePanel();
	panel_->followSelections(capture, playback);
	// settled() is not enough here: it could pass on a refresh that had read the defaults. Waiting
	// for the new target id rules that out.
	ASSERT_TRUE(test::spinUntil([&] {
		return panel_->targetID(GainSide::output) == 8u && !panel_->isRefreshing();
	})) << "output target "
	    << panel_->targetID(GainSide::output).value_or(0);
	EXPECT_EQ(panel_->targetID(GainSide::mic), 7u);
	EXPECT_NEAR(panel_->percent(GainSide::mic), 30, 0.01);
	EXPECT_NEAR(panel_->percent(GainSide::output), 60, 0.01);

	// Back to the system defaults.
	capture.set(-1);
	// Neither -1 nor -2 is an id in the lists, so the targets move from 7 and 8 back to 5 and 6.
	playback.set(-2);
	ASSERT_TRUE(test::spinUntil([&] {
		return panel_->targetID(GainSide::output) == 6u && !panel_->isRefreshing();
	})) << "output target "
	    << panel_->targetID(GainSide::output).value_or(0);
	EXPECT_EQ(panel_->targetID(GainSide::mic), 5u);
}

TEST_F(GainPanelTest, NoDefaultDeviceLeavesTheSliderEmpty)
{
	auto fake = std::make_shared<FakeAudioProvider>();
	AudioHardware::setProvider(fake);
	makePanel();
	ASSERT_TRUE(settled());
	EXPECT_EQ(panel_->targetID(GainSide::mic), std::nullopt);
	EXPECT_EQ(panel_->findChild<QLabel *>(QStringLiteral("micTitle"))->text(), QStringLiteral("Mic Gain"));
	EXPECT_FALSE(panel_->findChild<QSlider *>(QStringLiteral("micGain"))->isEnabled());
	// With no target the commit has to be dropped entirely: no write to the provider and no log
	// line.
	panel_->commit(GainSide::mic, 50);
	EXPECT_TRUE(fake->writes().empty());
	EXPECT_TRUE(logLines("Device gain").empty());
}

// Returns the command's standard output. Error text and the exit status are dropped, so a failed
// pactl shows up as missing text in the caller's check; if the pipe cannot be opened the result is
// empty.
std::string shell(const std::string &command)
{
	std::string out;
	if (FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
		char buf[256];
		// A line longer than the buffer arrives in several pieces, which the append joins again.
		while (std::fgets(buf, sizeof buf, pipe))
			out += buf;
		::pclose(pipe);
	}
	return out;
}

// Runs against the private server of run_with_pulseaudio.sh: a null sink
// "Rovuzo Test Output" and a null source "Rovuzo Test Input".
TEST_F(GainPanelTest, PulseAudioNullDevicesAreShownSetAndFollowed)
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	// Both checks stand before the first pactl call, so a run without the private server changes
	// no volumes on the user's own one.
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest ui_gain_panel_pulseaudio";
	// Set before the panel is built, so the first reading already finds 40 and 80.
	shell("pactl set-source-volume rovuzo_test_in 40%");
	shell("pactl set-sink-volume rovuzo_test_out 80%");
	AudioHardware::setProvider(std::make_shared<platform::PulseAudioDeviceProvider>());
	makePanel();
	ASSERT_TRUE(settled());
	EXPECT_EQ(panel_->findChild<QLabel *>(QStringLiteral("micTitle"))->text(),
		QStringLiteral("Mic Gain (Rovuzo Test Input)"));
	EXPECT_NEAR(panel_->percent(GainSide::mic), 40, 1);
	EXPECT_NEAR(panel_->percent(GainSide::output), 80, 1);

	panel_->commit(GainSide::output, 55);
	// The server is asked straight after commit() with no wait, so the write must have reached it
	// by the time commit() returns.
	EXPECT_NE(shell("pactl get-sink-volume rovuzo_test_out").find("55%"), std::string::npos)
		<< shell("pactl get-sink-volume rovuzo_test_out");

	// A change made with pactl comes back through the volume monitor.
	shell("pactl set-source-volume rovuzo_test_in 25%");
	EXPECT_TRUE(test::spinUntil([&] { return std::abs(panel_->percent(GainSide::mic) - 25) < 1; }))
		<< panel_->percent(GainSide::mic);
	EXPECT_FALSE(logLines("Device gain observed (mic)").empty());
}

// Every percent written to the device (as a slider's release writes it)
// shows as that percent when the server's reading comes back, though the
// server keeps volumes in steps of 1/65536 (90 % reads 89.9994 %).
TEST_F(GainPanelTest, PulseAudioEveryPercentSetReadsBackAsSet)
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest ui_gain_panel_pulseaudio";
	shell("pactl set-source-volume rovuzo_test_in 50%");
	AudioHardware::setProvider(std::make_shared<platform::PulseAudioDeviceProvider>());
	makePanel();
	ASSERT_TRUE(settled());
	const auto mic = AudioHardware::defaultInputDeviceID();
	ASSERT_TRUE(mic);
	auto *slider = panel_->findChild<QSlider *>(QStringLiteral("micGain"));
	ASSERT_NE(slider, nullptr);
	for (int p = 0; p <= 100; ++p) {
		// Writes past the panel, which therefore learns the new value from the monitor alone.
		ASSERT_TRUE(AudioHardware::setVolumeScalar(*mic, DeviceVolumeScope::input, float(p / 100.0))) << p;
		// The volume monitor brings the reading back through a refresh.
		ASSERT_TRUE(test::spinUntil([&] {
			// Steps are 1 apart, so a limit of 0.5 rejects the previous reading: at 41, a stale 40
			// is off by 1 and the wait goes on.
			return std::abs(panel_->percent(GainSide::mic) - p) < 0.5 && !panel_->isRefreshing();
		})) << p
		    << ": " << panel_->percent(GainSide::mic);
		// This catches truncation, which the tolerance above lets through: 89.9994 cut to a whole
		// number would put the slider at 89, not 90.
		EXPECT_EQ(slider->value(), p);
		EXPECT_EQ(slider->accessibleDescription().toStdString(), std::to_string(p) + " percent");
	}
}

// A server with null devices only, as in a desktop-less session: the default
// source may be a null sink's monitor. Its volume is read and set like any
// other source's.
TEST_F(GainPanelTest, PulseAudioMonitorAsDefaultSourceIsReadAndSet)
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest ui_gain_panel_pulseaudio";
	shell("pactl set-default-source rovuzo_test_out2.monitor");
	shell("pactl set-source-volume rovuzo_test_out2.monitor 30%");
	AudioHardware::setProvider(std::make_shared<platform::PulseAudioDeviceProvider>());
	makePanel();
	// Results are stored and checked after the default source is restored. A failing ASSERT
	// returns from the test at once and would leave the monitor as default for later tests on the
	// same server.
	const bool ready = settled();
	auto *note = panel_->findChild<QLabel *>(QStringLiteral("micUnsupported"));
	const bool unsupported = note && note->isVisibleTo(panel_.get());
	// Read before the commit below, so it is the server's 30 and not the new 65.
	const double percent = panel_->percent(GainSide::mic);
	panel_->commit(GainSide::mic, 65);
	const std::string after = shell("pactl get-source-volume rovuzo_test_out2.monitor");
	shell("pactl set-default-source rovuzo_test_in");
	ASSERT_TRUE(ready);
	EXPECT_FALSE(unsupported);
	EXPECT_NEAR(percent, 30, 1);
	EXPECT_NE(after.find("65%"), std::string::npos) << after;
}

} // namespace
} // namespace rovuzo::ui
