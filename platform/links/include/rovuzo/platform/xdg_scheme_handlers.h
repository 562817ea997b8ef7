// URL scheme handlers of the desktop: the desktop entries under the XDG data
// folders that list "x-scheme-handler/<scheme>" in their MimeType, and the
// defaults that xdg-mime reads and writes (mimeapps.list in the user's
// configuration folder). Entries are named by their desktop id
// ("rovuzo.desktop"). Blocking; each xdg-mime run is bounded by a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::platform {

class XdgSchemeHandlers {
public:
	struct Options {
		std::string ownId = "rovuzo.desktop";
		// The program the own entry starts (absolute path).
		std::string programPath;
		// A PNG of the program's icon and its edge in pixels.
		std::string iconPng;
		int iconSize = 128;
		// The schemes the own entry handles.
		std::vector<std::string> schemes{"tel", "sip", "sips", "callto"};
		std::chrono::milliseconds timeout{5000};
	};
	struct Entry {
		std::string name;
		std::string path;
	};

	explicit XdgSchemeHandlers(Options options);

	// Empty unless the program is an installed one (see ProgramLayout): a
	// build tree's program has no entry of its own.
	std::string ownId() const { return installed_ ? options_.ownId : std::string(); }
	// xdg-mime's answer; none when it names nothing or fails.
	std::optional<std::string> defaultHandler(const std::string &scheme) const;
	// Entries listing the scheme: the user's data folder first, then
	// XDG_DATA_DIRS in order; hidden entries left out; each id once.
	std::vector<std::string> handlers(const std::string &scheme) const;
	std::optional<Entry> entry(const std::string &id) const;
	// Writes the own entry and icon into the user's data folder (private
	// files, replaced atomically). 0, or an errno-style status: EINVAL for a
	// relative program path, EPERM for a program that is not installed.
	int installOwnEntry() const;
	// xdg-mime's exit status (-1: it did not start, -2: it timed out).
	int setDefault(const std::string &scheme, const std::string &id) const;

	// The user's data folder ($XDG_DATA_HOME, else ~/.local/share) and the
	// others ($XDG_DATA_DIRS, else /usr/local/share and /usr/share).
	static std::string dataHome();
	static std::vector<std::string> dataDirs();
	// The text of the own entry.
	std::string ownEntryText() const;

private:
	Options options_;
	bool installed_ = false;
};

} // namespace rovuzo::platform
