/*
 * Puts the configuration file helpers and the shared logger behind the ConfigurationStorage and
 * TextLog interfaces, with factory functions as the way to get them. One storage asks AppPaths for
 * its location on each use, while the other keeps the path it was built with. Both leave damaged
 * copies and password removal in backups to ConfigFileSecurity.
 */
#include <rovuzo/app/model/app_neighbours.h>

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/config/config_file_security.h>
#include <rovuzo/core/diagnostics/logger.h>

#include <chrono>

namespace rovuzo {

namespace {

// Reduces the skipped backups to plain name and reason pairs, so users of the interface need not
// know the ConfigFileSecurity type.
std::vector<std::pair<std::string, std::string>> namesAndReasons(
	const std::vector<ConfigFileSecurity::SkippedBackup> &skipped)
{
	std::vector<std::pair<std::string, std::string>> out;
	for (const auto &s : skipped)
		out.emplace_back(s.name, s.reason);
	return out;
}

class AppConfigurationStorage final : public ConfigurationStorage {
public:
	std::filesystem::path iniPath() const override { return AppPaths::iniURL(); }
	std::optional<INIFile> load() override { return AppPaths::loadConfiguration(); }
	void write(const INIFile &ini) override { ini.write(iniPath()); }
	std::string keepDamagedCopy() override
	{
		// The time is passed in for the copy being made; only the copy's file name is returned,
		// without its directory.
		return ConfigFileSecurity::keepDamagedCopy(iniPath(), std::chrono::system_clock::now())
			.filename()
			.string();
	}
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override
	{
		// Works on the directory that holds the ini file, not on the file itself. The result lists
		// the backups that were skipped, so an empty list means none were.
		return namesAndReasons(ConfigFileSecurity::removeLinePasswords(iniPath().parent_path()));
	}
};

class FileConfigurationStorage final : public ConfigurationStorage {
public:
	explicit FileConfigurationStorage(std::filesystem::path path) : path_(std::move(path)) {}
	std::filesystem::path iniPath() const override { return path_; }
	std::optional<INIFile> load() override { return ConfigFileSecurity::loadConfiguration(path_); }
	void write(const INIFile &ini) override { ini.write(path_); }
	std::string keepDamagedCopy() override
	{
		return ConfigFileSecurity::keepDamagedCopy(path_, std::chrono::system_clock::now()).filename().string();
	}
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override
	{
		return namesAndReasons(ConfigFileSecurity::removeLinePasswords(path_.parent_path()));
	}

private:
	std::filesystem::path path_;
};

// Has no state of its own: setEnabled and flush act on the one shared logger and so affect
// whatever else writes to it.
class SharedTextLog final : public TextLog {
public:
	void append(std::string_view line) override { Logger::shared().append(line); }
	void setEnabled(bool enabled) override { Logger::shared().setEnabled(enabled); }
	void flush() override { Logger::shared().flush(); }
};

} // namespace

std::shared_ptr<ConfigurationStorage> makeAppConfigurationStorage()
{
	return std::make_shared<AppConfigurationStorage>();
}

std::shared_ptr<ConfigurationStorage> makeConfigurationStorage(std::filesystem::path iniPath)
{
	return std::make_shared<FileConfigurationStorage>(std::move(iniPath));
}

std::shared_ptr<TextLog> makeSharedTextLog()
{
	return std::make_shared<SharedTextLog>();
}

} // namespace rovuzo
