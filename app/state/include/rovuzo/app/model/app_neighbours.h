// What the application state needs from its surroundings, as interfaces so the
// state can be driven in tests. The default implementations use the process's
// real services.
#pragma once

#include <rovuzo/core/config/ini_file.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuzo {

// config.ini and its dated backups. Every operation throws when the files
// cannot be handled privately.
class ConfigurationStorage {
public:
	virtual ~ConfigurationStorage() = default;
	virtual std::filesystem::path iniPath() const = 0;
	// The parsed file; none when it does not exist.
	virtual std::optional<INIFile> load() = 0;
	// Replaces the whole file atomically.
	virtual void write(const INIFile &ini) = 0;
	// Copies the file as it is (line passwords left out) to a dated
	// "config.ini.damaged-…" file beside it, before a file that could not be read
	// in full is rewritten. Returns the copy's file name; throws when it cannot.
	virtual std::string keepDamagedCopy() = 0;
	// Removes the line passwords from the dated backups beside the file.
	// Returns the names of the backups that had to be skipped (a folder, a
	// link, a file that cannot be read or protected), each with its reason.
	virtual std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() = 0;
};

// config.ini in the application's support folder (after the one-time move of
// a previous installation's files).
std::shared_ptr<ConfigurationStorage> makeAppConfigurationStorage();
// A config.ini at the given path, handled privately like the application's.
std::shared_ptr<ConfigurationStorage> makeConfigurationStorage(std::filesystem::path iniPath);

// The shared text log.
class TextLog {
public:
	virtual ~TextLog() = default;
	virtual void append(std::string_view line) = 0;
	virtual void setEnabled(bool enabled) = 0;
	// Returns once the lines appended so far are written; a log that writes
	// at once has nothing to do.
	virtual void flush() {}
};

std::shared_ptr<TextLog> makeSharedTextLog();

// The switch of the shared sound manager.
class SoundSwitch {
public:
	virtual ~SoundSwitch() = default;
	virtual void setSoundsEnabled(bool enabled) = 0;
};

} // namespace rovuzo
