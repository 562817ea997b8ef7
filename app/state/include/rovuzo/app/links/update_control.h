// Update checks: the checker of the build and the settings entries that
// switch it. Main thread only.
#pragma once

#include <rovuzo/app/settings/settings_values.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rovuzo {

class AppState;

// The update checker: reads the feed of its channel and tells the user when
// a newer version exists; it never downloads or runs anything.
class UpdateManager {
public:
	virtual ~UpdateManager() = default;
	// The next check reads this channel's feed.
	virtual void setChannel(UpdateChannel channel) = 0;
	virtual void setAutomaticallyChecks(bool enabled) = 0;
	// A check the user asked for: its answer is always shown.
	virtual void checkForUpdates() = 0;
	// The full feed URL of a channel.
	virtual std::string feedURL(UpdateChannel channel) const = 0;
};

// The Updates pane's and the menu's entries: each stores the setting in the
// state (saving config.ini), tells the checker and logs.
class UpdateControl {
public:
	// Where the checker is found at each use: the program makes it only once
	// its start-up runs, after the menus and this control exist. It gives
	// none in a build without an update feed.
	using ManagerSource = std::function<std::shared_ptr<UpdateManager>()>;
	UpdateControl(std::shared_ptr<AppState> app, ManagerSource manager, std::function<void(std::string_view)> log);
	// `manager` is none in a build without an update feed.
	UpdateControl(std::shared_ptr<AppState> app, std::shared_ptr<UpdateManager> manager,
		std::function<void(std::string_view)> log);

	void setUpdatesAutomaticChecks(bool enabled, const std::string &reason);
	void setUpdateChannel(UpdateChannel channel, const std::string &reason);
	// Logs the request and has the checker look now.
	void checkForUpdates(const std::string &reason);
	std::shared_ptr<UpdateManager> manager() const { return manager_ ? manager_() : nullptr; }
	const std::shared_ptr<AppState> &app() const { return app_; }

private:
	void log(const std::string &line) const;

	std::shared_ptr<AppState> app_;
	ManagerSource manager_;
	std::function<void(std::string_view)> log_;
};

} // namespace rovuzo
