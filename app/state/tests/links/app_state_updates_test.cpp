// The update-check entries: what reaches the checker, config.ini and the log,
// with and without a checker in the build.
#include <rovuzo/app/links/update_control.h>

#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;

// Each call that changes something appends one line with its arguments, so one ElementsAre checks
// calls, values and order together. feedURL leaves no line, so looking up the feed for a log
// message does not disturb the list.
class RecordingUpdateManager final : public UpdateManager {
public:
	std::vector<std::string> calls;
	void setChannel(UpdateChannel channel) override
	{
		calls.push_back("setChannel " + std::string(rawValue(channel)));
	}
	void setAutomaticallyChecks(bool enabled) override
	{
		calls.push_back(std::string("setAutomaticallyChecks ") + (enabled ? "1" : "0"));
	}
	void checkForUpdates() override { calls.push_back("checkForUpdates"); }
	std::string feedURL(UpdateChannel channel) const override
	{
		// The channel's raw value is part of the result, so a log line ending in dev.xml proves
		// that the feed was asked for with the new channel.
		return "https://updates.test/" + std::string(rawValue(channel)) + ".xml";
	}
};

TEST(UpdateControl, EntriesReachTheCheckerAndAreSaved)
{
	StateHarness h;
	h.start();
	auto manager = std::make_shared<RecordingUpdateManager>();
	UpdateControl control(h.state, manager, [&](std::string_view l) { h.log->append(l); });

	control.setUpdatesAutomaticChecks(false, "settings");
	control.setUpdateChannel(UpdateChannel::dev, "settings");
	control.checkForUpdates("menu");
	// ElementsAre allows no extra entries, so making the control must not itself call the checker.
	EXPECT_THAT(manager->calls, ElementsAre("setAutomaticallyChecks 0", "setChannel dev", "checkForUpdates"));
	EXPECT_FALSE(h.state->setting<&AppSettings::updatesAutomaticChecksEnabled>());
	EXPECT_EQ(h.state->setting<&AppSettings::updatesChannel>(), UpdateChannel::dev);
	ASSERT_TRUE(h.configuration->text);
	const INIFile saved = INIFile::parse(*h.configuration->text);
	// Read back from the saved text, since the two checks on the state would pass even if nothing
	// had been written.
	EXPECT_EQ(saved.string("updates", "auto_check"), "0");
	EXPECT_EQ(saved.string("updates", "channel"), "dev");
	EXPECT_TRUE(h.log->has("Update auto-check disabled (settings)"));
	EXPECT_TRUE(h.log->has("Update channel set to dev (settings) feed=https://updates.test/dev.xml"));
	EXPECT_TRUE(h.log->has("Update check requested (menu) channel=dev"));

	control.setUpdatesAutomaticChecks(true, "settings");
	EXPECT_TRUE(h.log->has("Update auto-check enabled (settings)"));
	EXPECT_EQ(manager->calls.back(), "setAutomaticallyChecks 1");
}

TEST(UpdateControl, ReachesACheckerMadeAfterIt)
{
	// The program makes the menus' control before its start-up makes the checker.
	StateHarness h;
	h.start();
	std::shared_ptr<RecordingUpdateManager> manager;
	// The function is asked for the checker on each use and captures the pointer by reference, so
	// the assignment further down is seen. A copy taken here would stay null.
	UpdateControl control(
		h.state, [&] { return std::shared_ptr<UpdateManager>(manager); },
		[&](std::string_view l) { h.log->append(l); });
	EXPECT_EQ(control.manager(), nullptr);
	// Without a checker this must return quietly. The request is not kept for later either: the
	// list below starts with setChannel.
	control.checkForUpdates("menu");

	manager = std::make_shared<RecordingUpdateManager>();
	EXPECT_EQ(control.manager(), manager);
	control.setUpdateChannel(UpdateChannel::dev, "settings");
	control.setUpdatesAutomaticChecks(false, "settings");
	control.checkForUpdates("menu");
	EXPECT_THAT(manager->calls, ElementsAre("setChannel dev", "setAutomaticallyChecks 0", "checkForUpdates"));
	EXPECT_TRUE(h.log->has("Update channel set to dev (settings) feed=https://updates.test/dev.xml"));
}

TEST(UpdateControl, ABuildWithoutAFeedStoresTheSettingsAndChecksNothing)
{
	StateHarness h;
	// The saved channel has to be loaded before the checker is asked for, or the recorded call
	// would not name dev.
	h.start("[updates]\nauto_check=0\nchannel=dev\n");
	EXPECT_TRUE(h.called("shell.createUpdateManager dev"));
	UpdateControl control(h.state, std::shared_ptr<UpdateManager>(), [&](std::string_view l) { h.log->append(l); });
	control.setUpdateChannel(UpdateChannel::beta, "settings");
	control.checkForUpdates("settings");
	// With no checker there is no feed to look up, so the line says none, while the channel is
	// still changed, logged and saved.
	EXPECT_TRUE(h.log->has("Update channel set to beta (settings) feed=none"));
	EXPECT_TRUE(h.log->has("Update check requested (settings) channel=beta"));
	EXPECT_EQ(INIFile::parse(*h.configuration->text).string("updates", "channel"), "beta");
}

} // namespace
} // namespace rovuzo
