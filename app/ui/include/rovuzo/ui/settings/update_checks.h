// The program's update checker: reads the channel's appcast under the
// build's feed address, and tells the user when a newer version exists, with
// its notes and a link. It never downloads or runs anything.
#pragma once

#include <rovuzo/app/links/update_control.h>
#include <rovuzo/platform/appcast.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QTimer;

namespace rovuzo::ui {

// What a check tells the user.
struct UpdateNotice {
	enum class Kind { available, upToDate, failed };
	Kind kind = Kind::upToDate;
	std::string runningVersion{};
	std::string version{}; // available: the newer version
	std::string notes{};   // available: the feed's notes (may be HTML)
	std::optional<std::string> link{};
	std::string error{}; // failed: why
};
using UpdateNoticePresenter = std::function<void(const UpdateNotice &)>;

// Shows the notice in a message box that does not block; a newer version
// with a link gets "Open Download Page".
UpdateNoticePresenter messageBoxUpdatePresenter();

// The notes as plain text (HTML tags and entities resolved), at most about
// 2000 characters.
std::string plainUpdateNotes(const std::string &notes);

class ProgramUpdateManager final : public UpdateManager {
public:
	struct Options {
		std::string feedBase{}; // https://…
		std::string runningVersion{};
		std::function<void(std::string_view)> log{};
		UpdateNoticePresenter present{};
		platform::AppcastFetcher::Options fetch{};
		// When automatic checks run: first after start, then at this interval.
		std::chrono::milliseconds firstAutomaticCheck{std::chrono::minutes(1)};
		std::chrono::milliseconds automaticInterval{std::chrono::hours(24)};
	};
	ProgramUpdateManager(Options options, UpdateChannel channel, bool automaticallyChecks);
	~ProgramUpdateManager() override;

	void setChannel(UpdateChannel channel) override { channel_ = channel; }
	void setAutomaticallyChecks(bool enabled) override;
	void checkForUpdates() override { check(true); }
	std::string feedURL(UpdateChannel channel) const override;

	UpdateChannel channel() const { return channel_; }
	bool automaticCheckScheduled() const;

private:
	void check(bool userInitiated);
	void finish(const std::string &url, bool userInitiated, const platform::AppcastFetcher::Result &result);

	Options options_;
	UpdateChannel channel_;
	std::unique_ptr<platform::AppcastFetcher> fetcher_;
	std::unique_ptr<QTimer> timer_;
	// The newer version an automatic check last announced (not repeated).
	std::string announced_;
};

// The checker for `options.feedBase`; none (logged) when the build has no
// feed address or it is not a usable https address.
std::shared_ptr<UpdateManager> makeProgramUpdateManager(
	ProgramUpdateManager::Options options, UpdateChannel channel, bool automaticallyChecks);

} // namespace rovuzo::ui
