/*
 * Turns each update request into a stored setting, a call on the update manager, or both, plus a
 * log line that carries the caller's reason. The manager is asked for anew on each request and may
 * be absent; settings are then still saved and logged, and just the manager call is left out.
 */
#include <rovuzo/app/links/update_control.h>

#include <rovuzo/app/model/app_state.h>

namespace rovuzo {

UpdateControl::UpdateControl(
	std::shared_ptr<AppState> app, ManagerSource manager, std::function<void(std::string_view)> log)
    : app_(std::move(app)), manager_(std::move(manager)), log_(std::move(log))
{
}

// Wraps a fixed manager in a source that returns the same pointer each time; the lambda shares
// ownership, so the manager lives as long as the source.
UpdateControl::UpdateControl(std::shared_ptr<AppState> app, std::shared_ptr<UpdateManager> manager,
	std::function<void(std::string_view)> log)
    : UpdateControl(std::move(app), ManagerSource([manager = std::move(manager)] { return manager; }), std::move(log))
{
}

void UpdateControl::log(const std::string &line) const
{
	if (log_)
		log_(line);
}

void UpdateControl::setUpdatesAutomaticChecks(bool enabled, const std::string &reason)
{
	app_->updateSettings([enabled](AppSettings &s) { s.updatesAutomaticChecksEnabled = enabled; });
	if (auto checker = manager())
		checker->setAutomaticallyChecks(enabled);
	log(std::string("Update auto-check ") + (enabled ? "enabled" : "disabled") + " (" + reason + ")");
}

void UpdateControl::setUpdateChannel(UpdateChannel channel, const std::string &reason)
{
	app_->updateSettings([channel](AppSettings &s) { s.updatesChannel = channel; });
	// Asked for once, so the channel change and the logged feed address come from the same
	// manager.
	const auto checker = manager();
	if (checker)
		checker->setChannel(channel);
	log("Update channel set to " + std::string(rawValue(channel)) + " (" + reason +
		") feed=" + (checker ? checker->feedURL(channel) : std::string("none")));
}

void UpdateControl::checkForUpdates(const std::string &reason)
{
	const UpdateChannel channel = app_->setting<&AppSettings::updatesChannel>();
	log("Update check requested (" + reason + ") channel=" + std::string(rawValue(channel)));
	if (auto checker = manager())
		checker->checkForUpdates();
}

} // namespace rovuzo
