// Private handling of config.ini, its dated backups and its lock file.
//
// Built on the private-file primitives: owner-only folders and files, no link
// followed, atomic durable replacement. Writers of config.ini (and every
// configuration replacement) are serialised by a process-wide mutex plus an
// exclusive flock on ".config.ini.lock" in the configuration folder.
#pragma once

#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/clock.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rovuzo {

class ConfigFileSecurity {
public:
	using Path = std::filesystem::path;

	ConfigFileSecurity() = delete;

	static constexpr mode_t directoryPermissions = private_files::directoryPermissions;
	static constexpr mode_t filePermissions = private_files::filePermissions;

	static constexpr std::string_view configFileName = "config.ini";
	static constexpr std::string_view backupPrefix = "config.ini.backup-";
	static constexpr std::string_view damagedPrefix = "config.ini.damaged-";
	static constexpr std::string_view lockFileName = ".config.ini.lock";
	// Backups kept by replaceConfiguration; older ones are deleted.
	static constexpr std::size_t maxBackups = 10;
	// Attempts at a free backup name for one time stamp.
	static constexpr int maxBackupAttempts = 10000;

	// The private primitives, under the names the configuration code uses.
	static std::optional<UniqueFd> openProtected(
		const Path &path, private_files::ItemKind kind, mode_t mode, bool missingAllowed)
	{
		return private_files::openProtected(path, kind, mode, missingAllowed);
	}
	static void protectDescriptor(int fd, private_files::ItemKind kind, mode_t mode)
	{
		private_files::protectDescriptor(fd, kind, mode);
	}
	static void syncDirectory(const Path &dir) { private_files::syncDirectory(dir); }
	static std::optional<std::string> readPrivately(const Path &file) { return private_files::readPrivately(file); }
	static void writePrivately(std::string_view data, const Path &target, bool replaceExisting)
	{
		private_files::writePrivately(data, target, replaceExisting);
	}
	static void createEmptyPrivateFile(const Path &file) { private_files::createEmptyPrivateFile(file); }
	static void installDirectoryPrivately(
		const Path &dir, std::string_view markerName, const std::function<void(const Path &staging)> &step = {})
	{
		private_files::installDirectoryPrivately(dir, markerName, step);
	}
	static void removePrivately(const Path &file) { private_files::removePrivately(file); }
	static void prepareDirectory(const Path &dir) { private_files::prepareDirectory(dir); }
	static bool protectExistingFile(const Path &file) { return private_files::protectExistingFile(file); }
	static bool protectExistingDirectory(const Path &dir) { return private_files::protectExistingDirectory(dir); }

	// A backup that was passed over: an entry named like a backup that is a
	// folder, a link or a file that cannot be read or protected.
	struct SkippedBackup {
		std::string name;   // file name in the folder
		std::string reason; // the error met
		friend bool operator==(const SkippedBackup &, const SkippedBackup &) = default;
	};

	// Prepares the folder and protects config.ini and every backup in it (hidden
	// entries are never touched). A config.ini that fails ends the walk with its
	// error; a backup that fails is skipped and returned.
	static std::vector<SkippedBackup> protectConfigurationFiles(const Path &dir);

	// Protects the folder's configuration files and reads `file`; none when it does
	// not exist. Backups that could not be protected never fail the load: they
	// are reported through `skipped` when given. Takes no lock.
	static std::optional<INIFile> loadConfiguration(
		const Path &file, std::vector<SkippedBackup> *skipped = nullptr);

	// A private atomic write; a file named "config.ini" in a private folder is
	// written under the configuration lock.
	static void atomicallyWrite(std::string_view data, const Path &target);

	// Replaces the configuration (an import), under the configuration lock: the old
	// file is first copied to "config.ini.backup-yyyyMMdd-HHmmss" (UTC; "-2" … on
	// a clash) with the account passwords left out. Keeps at most maxBackups
	// backups. Returns the backup written, or none when there was no old file.
	static std::optional<Path> replaceConfiguration(std::string_view data, const Path &target, WallTime backupDate);

	// Copies `file` as it is, line passwords left out, to
	// "config.ini.damaged-yyyyMMdd-HHmmss" (UTC; "-2" … on a clash) beside it,
	// before a file that could not be read in full is rewritten. Returns the copy;
	// throws PosixError (ENOENT when `file` is gone) or FileError.
	static Path keepDamagedCopy(const Path &file, WallTime date);

	// Deletes "password" lines of account sections from every backup in `dir`.
	// A backup that cannot be read, protected or rewritten is skipped and
	// returned; the others are still cleaned.
	static std::vector<SkippedBackup> removeLinePasswords(const Path &dir);

	// Reads `source` plainly and writes it privately to `target`.
	static void copyPrivately(const Path &source, const Path &target);
	// Reads `source` privately (ENOENT when missing) and writes it privately.
	static void copyProtectedFilePrivately(const Path &source, const Path &target);

	// Runs `body` under the configuration lock of `file`'s folder. Not re-entrant.
	template <typename Body>
	static auto withConfigurationLock(const Path &file, Body &&body) -> std::invoke_result_t<Body &>
	{
		const Path dir = parentOf(file);
		private_files::prepareDirectory(dir);
		private_files::FileLock lock(dir / std::string(lockFileName));
		return body();
	}

	// The backup name's time stamp: UTC "yyyyMMdd-HHmmss".
	static std::string backupTimestamp(WallTime date);

	// Writes a backup under the first free name of base, base-2 … base-10000 that
	// comes after every name already used for the same time stamp.
	static Path writeBackup(std::string_view data, const Path &firstLocation);

	// The text with every "password" line of an account section removed; every
	// other byte (line ends, bytes that are not UTF-8) is kept as it was.
	static std::string withoutLinePasswords(std::string_view bytes);

	// Deletes the oldest backups (by the time stamp and attempt number in their
	// names) until at most `keep` are left; `alwaysKeep` (a file name) counts but
	// is never deleted. Names that do not follow the backup pattern are left alone.
	static void pruneBackups(const Path &dir, std::size_t keep, std::string_view alwaysKeep = {});

private:
	static Path parentOf(const Path &file);
};

} // namespace rovuzo
