// Where the application keeps its files.
//
// Everything lives in the per-user support folder "$XDG_DATA_HOME/Rovuzo"
// (default "~/.local/share/Rovuzo"). The first read of any location creates that
// folder privately and, once, copies the files of a previous installation from
// the legacy folder "Quorvel" beside it (guarded by a marker file inside the new
// folder). Callable from any thread.
#pragma once

#include <rovuzo/core/config/ini_file.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace rovuzo {

class AppPaths {
public:
	using Path = std::filesystem::path;

	AppPaths() = delete;

	static constexpr std::string_view supportDirectoryName = "Rovuzo";
	static constexpr std::string_view legacyDirectoryName = "Quorvel";
	static constexpr std::string_view migrationMarkerName = ".legacy-config-migration-pending";

	struct SupportDirectoryState {
		Path current;
		Path legacy;
	};

	// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else
	// $HOME/.local/share (the password database's home when HOME is unset or not
	// absolute). None when there is no home at all.
	static std::optional<Path> userDataDirectory(const std::function<const char *(const char *)> &getenv);
	static SupportDirectoryState supportDirectories(const Path &userData);

	// The support folder; the first read sets it up (once per process; a failed
	// migration is dropped here and tried again later).
	static Path supportDir();
	static Path iniURL();
	static Path logURL();
	static Path diagnosticLogURL();
	static Path callJournalURL();
	static Path contactsURL();
	// Created on every read (intermediate folders too); a failure is ignored.
	static Path soundsDir();
	static Path sipCapturesDir();

	// In a test process (GoogleTest linked in): the temporary folder
	// "rovuzo-test-logs-<pid>", where the logs and the journal go instead. Not created here.
	static std::optional<Path> testRunDirectory();

	// Runs a pending migration (its errors are thrown here), protects the
	// configuration files and reads config.ini; none when it does not exist.
	static std::optional<INIFile> loadConfiguration();

	// The one-time copy of the legacy installation into `current`. Interrupting it
	// anywhere loses nothing: the marker is removed only after everything is
	// copied, every copy appears in one step, and nothing existing is replaced.
	static void migrateLegacyFilesIfPending(const Path &legacy, const Path &current);

	// Points at which a test can interrupt the migration.
	enum class MigrationPoint {
		installed,     // the support folder exists (with the marker when new)
		configCopied,  // config.ini handled
		journalCopied, // call_journal.jsonl handled
		soundCopied,   // after each entry of Sounds
		logCopied,     // the log handled
		finishing,     // before the marker is removed
	};
	static void setMigrationHookForTesting(std::function<void(MigrationPoint)> hook);
};

} // namespace rovuzo
