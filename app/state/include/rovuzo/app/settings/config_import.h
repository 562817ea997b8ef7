// The checks and the summary of a configuration import. Pure functions, any
// thread.
#pragma once

#include <rovuzo/core/support/clock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

class AppState;
class SipEngine;

// Whether the file names a line to import: some id of accounts/order (split at
// ",", spaces and tabs trimmed) has an account.<id> section whose domain is
// not blank.
bool configDataHasConfiguredAccount(std::string_view bytes);

// "Configuration imported", or, naming the lines whose own Opus bitrate the
// load set aside, "Configuration imported. Skipped the Opus bitrate of A, B
// and C: Opus bitrate is set in Settings, Codecs.".
std::string configImportSummary(const std::vector<std::string> &skippedOpusLines);

// The chooser's texts.
inline constexpr std::string_view importChooserTitle = "Import Configuration";
inline constexpr std::string_view importChooserMessage =
	"Select a config.ini file to import. This will replace your current configuration.";
inline constexpr std::string_view importChooserButton = "Import";

struct ConfigurationImport {
	// Asks the user for the file; none: cancelled.
	std::function<std::optional<std::filesystem::path>()> chooseFile{};
	std::function<void(std::string_view)> log{};
	// With an engine, a file with a registering line sets the stack up again
	// as at start.
	SipEngine *engine = nullptr;
	// Read when the file replaces config.ini (the backup's date), after the
	// user has chosen it.
	std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
};

// "Import Configuration…" (main thread): refused while a call is up and for a
// file without a line; otherwise config.ini is replaced by the file (the old
// one kept as a dated backup with its passwords left out), loaded (the file's
// passwords go to the keyring and leave config.ini), and the summary shown.
void importConfiguration(AppState &app, const ConfigurationImport &how);

} // namespace rovuzo
