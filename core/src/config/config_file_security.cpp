/*
 * Guards the configuration file and its backups on disk: loading, replacing, copying, backing up
 * and stripping line passwords. File access goes through private_files, which sets the
 * permissions, and ini_text finds the lines to strip. The longest path is replaceConfiguration,
 * which under the configuration lock protects the folder, saves a stripped backup of the old file,
 * writes the new one and then prunes old backups. Trouble with the configuration file is thrown,
 * while protecting or cleaning a single backup that fails is recorded as a SkippedBackup and the
 * loop goes on.
 */
#include <rovuzo/core/config/config_file_security.h>

#include "config/ini_text.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace rovuzo {

namespace {

namespace fs = std::filesystem;
using private_files::ItemKind;

// The names of a folder's entries that do not begin with ".".
std::vector<std::string> visibleEntries(const fs::path &dir)
{
	// Owns the stream, so it is closed on the throwing paths too.
	std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
	if (!d)
		throw PosixError(errno, "opendir " + dir.string());
	std::vector<std::string> names;
	// readdir returns null both at the end and on an error; clearing errno first is what tells the
	// two apart after the loop.
	errno = 0;
	while (struct dirent *e = ::readdir(d.get())) {
		// Besides "." and ".." this hides the temporary files of private_files::writePrivately,
		// whose names start with a dot.
		if (e->d_name[0] != '.')
			names.emplace_back(e->d_name);
	}
	if (errno != 0)
		throw PosixError(errno, "readdir " + dir.string());
	return names;
}

bool isConfigFile(const fs::path &target)
{
	return target.filename() == ConfigFileSecurity::configFileName;
}

// Where config.ini takes the configuration lock: only in the application's own folders.
bool locksConfiguration(const fs::path &target)
{
	return isConfigFile(target) &&
	       private_files::isPrivateDirectory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

// "yyyyMMdd-HHmmss" plus an optional "-N": the order of backups, oldest first.
struct BackupOrder {
	// Fixed-width digits, so comparing the text compares the times. Being the first member, it
	// decides before the attempt does.
	std::string stamp;
	// Compared as a number, so "-10" sorts after "-9"; a name without a suffix is attempt 1.
	int attempt = 1;
	auto operator<=>(const BackupOrder &) const = default;
};

// Accepts just the names writeBackup can build from backupPrefix. After the stamp, "-3" gives
// attempt 3, while "-1", "-03", "-3x" and a lone "-" are refused, so pruning neither counts nor
// deletes such files.
std::optional<BackupOrder> backupOrder(std::string_view name)
{
	if (!std::string_view(name).starts_with(ConfigFileSecurity::backupPrefix))
		return std::nullopt;
	std::string_view rest = name.substr(ConfigFileSecurity::backupPrefix.size());
	if (rest.size() < 15 || rest[8] != '-')
		return std::nullopt;
	for (std::size_t i = 0; i < 15; ++i) {
		if (i != 8 && (rest[i] < '0' || rest[i] > '9'))
			return std::nullopt;
	}
	BackupOrder order{std::string(rest.substr(0, 15))};
	rest.remove_prefix(15);
	if (rest.empty())
		return order;
	if (rest.size() < 2 || rest.front() != '-')
		return std::nullopt;
	rest.remove_prefix(1);
	auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), order.attempt);
	// Attempt 1 has no suffix, so a written number starts at 2. Refusing a leading zero leaves a
	// single spelling for each attempt.
	if (ec != std::errc() || end != rest.data() + rest.size() || order.attempt < 2 ||
		order.attempt > ConfigFileSecurity::maxBackupAttempts || rest.front() == '0')
		return std::nullopt;
	return order;
}

} // namespace

ConfigFileSecurity::Path ConfigFileSecurity::parentOf(const Path &file)
{
	Path parent = file.parent_path();
	return parent.empty() ? Path(".") : parent;
}

namespace {

// Runs `step` for one backup; its failure is recorded, never passed on.
template <typename Step>
void onBackup(const std::string &name, std::vector<ConfigFileSecurity::SkippedBackup> &skipped, Step &&step)
{
	try {
		step();
	} catch (const std::exception &e) {
		skipped.push_back({name, e.what()});
	}
}

} // namespace

// Tightens the permissions of the configuration file and of each backup in the folder. A failure
// on the configuration file ends the call with an exception; a failure on a backup is added to the
// result.
std::vector<ConfigFileSecurity::SkippedBackup> ConfigFileSecurity::protectConfigurationFiles(const Path &dir)
{
	private_files::prepareDirectory(dir);
	std::vector<SkippedBackup> skipped;
	for (const auto &name : visibleEntries(dir)) {
		// The last argument lets an entry that vanished since the listing pass without an error.
		if (name == configFileName)
			private_files::openProtected(dir / name, ItemKind::file, filePermissions, true);
		else if (std::string_view(name).starts_with(backupPrefix))
			onBackup(name, skipped, [&] {
				private_files::openProtected(dir / name, ItemKind::file, filePermissions, true);
			});
	}
	return skipped;
}

std::optional<INIFile> ConfigFileSecurity::loadConfiguration(const Path &file, std::vector<SkippedBackup> *skipped)
{
	// Runs before the read, so a configuration file that cannot be protected throws here and is
	// not parsed.
	auto notProtected = protectConfigurationFiles(parentOf(file));
	if (skipped)
		*skipped = std::move(notProtected);
	// A missing file ends in nullopt, whereas an empty file goes on and gives an INIFile without
	// sections.
	auto data = private_files::readPrivately(file);
	if (!data)
		return std::nullopt;
	return INIFile::parse(*data);
}

void ConfigFileSecurity::atomicallyWrite(std::string_view data, const Path &target)
{
	if (locksConfiguration(target))
		withConfigurationLock(target, [&] { private_files::writePrivately(data, target, true); });
	else
		private_files::writePrivately(data, target, true);
}

// Formats UTC, so the names do not jump with the local time zone or daylight saving. For a
// four-digit year the text has 15 characters, the length backupOrder expects.
std::string ConfigFileSecurity::backupTimestamp(WallTime date)
{
	using namespace std::chrono;
	auto seconds = floor<std::chrono::seconds>(date);
	std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
	std::tm tm{};
	::gmtime_r(&t, &tm);
	char buf[32];
	std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
		tm.tm_hour, tm.tm_min, tm.tm_sec);
	return buf;
}

// Writes to a name that is not yet taken and returns it; an existing backup is not overwritten.
// With the base name and "-4" present, the search starts at "-5" even if "-2" and "-3" are free.
// When the numbers up to maxBackupAttempts are used up, EEXIST is thrown.
ConfigFileSecurity::Path ConfigFileSecurity::writeBackup(std::string_view data, const Path &firstLocation)
{
	const Path parent = parentOf(firstLocation);
	const std::string base = firstLocation.filename().string();
	// Continue after the highest name in use for this time stamp, so a name freed
	// by pruning is not reused and the names keep the order of the writes.
	int start = 1;
	for (const auto &name : visibleEntries(parent)) {
		if (name == base) {
			start = std::max(start, 2);
		} else if (name.size() > base.size() + 1 && std::string_view(name).starts_with(base) &&
			   name[base.size()] == '-') {
			int attempt = 0;
			const char *first = name.data() + base.size() + 1, *last = name.data() + name.size();
			auto [end, ec] = std::from_chars(first, last, attempt);
			// The highest number is left out, because start would then lie beyond the loop below
			// and no name would be tried.
			if (ec == std::errc() && end == last && attempt >= 2 && attempt < maxBackupAttempts)
				start = std::max(start, attempt + 1);
		}
	}
	for (int attempt = start; attempt <= maxBackupAttempts; ++attempt) {
		Path location = parent / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
		try {
			private_files::writePrivately(data, location, false);
			return location;
		} catch (const PosixError &e) {
			// Someone else took the name after the listing: go on to the next number. Other errors
			// would hit the next name as well and are passed on.
			if (e.errnum() != EEXIST)
				throw;
		}
	}
	throw PosixError(EEXIST, "no free backup name for " + firstLocation.string());
}

// Saves a stripped copy beside the file and leaves the file's content alone. The copy keeps the
// damaged bytes, since stripping copies the remaining lines unchanged.
ConfigFileSecurity::Path ConfigFileSecurity::keepDamagedCopy(const Path &file, WallTime date)
{
	auto data = private_files::readPrivately(file);
	if (!data)
		throw PosixError(ENOENT, file.string() + ": missing");
	return writeBackup(
		withoutLinePasswords(*data), parentOf(file) / (std::string(damagedPrefix) + backupTimestamp(date)));
}

// Decodes each line just to classify it and copies the original bytes with their own terminator,
// so what is kept stays byte for byte the same. Input without account passwords comes back
// identical, which removeLinePasswords relies on.
std::string ConfigFileSecurity::withoutLinePasswords(std::string_view bytes)
{
	std::string out;
	out.reserve(bytes.size());
	// An owned copy, because the parsed section is a view into the text of one loop pass.
	std::string section;
	bool first = true;
	for (const auto &line : ini_text::splitLines(bytes)) {
		std::string text = ini_text::decodeUtf8Lossy(line.text);
		// The mark is removed from the decoded copy only. Left there, a header on the first line
		// would not start with "[" and its section would be missed.
		if (first && std::string_view(text).starts_with("\xEF\xBB\xBF"))
			text.erase(0, 3);
		first = false;
		auto parsed = ini_text::parseLine(text);
		if (parsed.kind == ini_text::LineKind::header) {
			section = parsed.section;
		} else if (parsed.kind == ini_text::LineKind::pair &&
			   std::string_view(section).starts_with("account.") && parsed.key == "password") {
			// Drops the terminator together with the line, so no blank line is left behind.
			continue;
		}
		out.append(line.text);
		out.append(line.terminator);
	}
	return out;
}

// Deletes the oldest backups until `keep` remain. With 5 backups and keep 3 the excess is 2; if
// the oldest one is alwaysKeep, the second and third oldest go instead.
void ConfigFileSecurity::pruneBackups(const Path &dir, std::size_t keep, std::string_view alwaysKeep)
{
	std::vector<std::pair<BackupOrder, std::string>> backups;
	for (auto &name : visibleEntries(dir)) {
		if (auto order = backupOrder(name))
			backups.emplace_back(std::move(*order), std::move(name));
	}
	if (backups.size() <= keep)
		return;
	std::sort(backups.begin(), backups.end());
	std::size_t excess = backups.size() - keep;
	for (const auto &[order, name] : backups) {
		if (excess == 0)
			break;
		// The backup just written need not sort last, for instance after the clock was set back,
		// so it is spared by name. It does not use up the excess.
		if (name == alwaysKeep)
			continue;
		private_files::removePrivately(dir / name);
		--excess;
	}
}

// Returns the path of the backup, or nullopt when there was no old file. The lock spans reading,
// backup and writing, so other holders of it cannot change the file in between.
std::optional<ConfigFileSecurity::Path> ConfigFileSecurity::replaceConfiguration(
	std::string_view data, const Path &target, WallTime backupDate)
{
	return withConfigurationLock(target, [&]() -> std::optional<Path> {
		const Path dir = parentOf(target);
		protectConfigurationFiles(dir);
		auto old = private_files::readPrivately(target);
		std::optional<Path> backup;
		if (old) {
			// Made before the target is touched: if the backup fails, the exception leaves the old
			// configuration in place.
			backup = writeBackup(withoutLinePasswords(*old),
				dir / (std::string(backupPrefix) + backupTimestamp(backupDate)));
		}
		private_files::writePrivately(data, target, true);
		if (backup) {
			// The import is done; a backup that cannot be deleted only stays a while longer.
			try {
				pruneBackups(dir, maxBackups, backup->filename().string());
			} catch (const std::exception &) {
			}
		}
		return backup;
	});
}

std::vector<ConfigFileSecurity::SkippedBackup> ConfigFileSecurity::removeLinePasswords(const Path &dir)
{
	std::vector<SkippedBackup> skipped;
	for (const auto &name : visibleEntries(dir)) {
		if (!std::string_view(name).starts_with(backupPrefix))
			continue;
		onBackup(name, skipped, [&] {
			const Path file = dir / name;
			const auto data = private_files::readPrivately(file);
			if (!data)
				return;
			std::string cleaned = withoutLinePasswords(*data);
			// Files without a password line are not rewritten, so a repeated run changes nothing.
			if (cleaned != *data)
				atomicallyWrite(cleaned, file);
		});
	}
	return skipped;
}

// The source is read as it is, with its permissions left alone; only the target is written as a
// private file.
void ConfigFileSecurity::copyPrivately(const Path &source, const Path &target)
{
	atomicallyWrite(private_files::readUnprotected(source), target);
}

// Unlike copyPrivately, this also tightens the permissions of the source and its folder, and
// refuses a source that is a link.
void ConfigFileSecurity::copyProtectedFilePrivately(const Path &source, const Path &target)
{
	private_files::prepareDirectory(parentOf(source));
	auto data = private_files::readPrivately(source);
	if (!data)
		throw PosixError(ENOENT, source.string() + ": missing");
	if (locksConfiguration(target))
		withConfigurationLock(target, [&] { private_files::writePrivately(*data, target, true); });
	else
		private_files::writePrivately(*data, target, true);
}

} // namespace rovuzo
