/*
 * Locates the application's files below the user data folder and brings files over from a legacy
 * folder. The first use of `supportDir` settles both folders for the life of the process and tries
 * the migration, and `loadConfiguration` tries it again before loading. A marker in the current
 * folder means that migration is pending; it is removed last, so an interrupted run is repeated.
 * Logs and the call journal go to a temporary folder when GoogleTest is linked in.
 */
#include <rovuzo/core/config/app_paths.h>

#include <rovuzo/core/config/config_file_security.h>
#include <rovuzo/core/config/private_files.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Present only when GoogleTest is linked into the process.
extern "C" void _ZN7testing8UnitTest11GetInstanceEv() __attribute__((weak));

namespace rovuzo {

namespace {

namespace fs = std::filesystem;
using private_files::ItemKind;

std::mutex &hookMutex()
{
	// Never freed, so that it can still be used while other static objects are destroyed at exit.
	static auto *m = new std::mutex;
	return *m;
}

std::function<void(AppPaths::MigrationPoint)> &hookSlot()
{
	static auto *h = new std::function<void(AppPaths::MigrationPoint)>;
	return *h;
}

void reach(AppPaths::MigrationPoint point)
{
	std::function<void(AppPaths::MigrationPoint)> hook;
	{
		// The hook is copied under the lock and called outside it, so a hook may itself install
		// another one without a deadlock.
		std::lock_guard guard(hookMutex());
		hook = hookSlot();
	}
	if (hook)
		hook(point);
}

const AppPaths::SupportDirectoryState &supportState()
{
	// Runs once, while other threads wait for the result; later changes to the environment have no
	// effect. Code called from here, the migration hook included, must not call `supportDir`,
	// because re-entering this initialiser on the same thread is undefined.
	static const auto *state = [] {
		auto base = AppPaths::userDataDirectory(::getenv);
		if (!base) {
			std::fputs("rovuzo: no home folder for the application's files (HOME is not set)\n", stderr);
			std::abort();
		}
		auto *s = new AppPaths::SupportDirectoryState(AppPaths::supportDirectories(*base));
		try {
			AppPaths::migrateLegacyFilesIfPending(s->legacy, s->current);
		} catch (const std::exception &) {
			// The marker stays; the next start or configuration load tries again.
		}
		return s;
	}();
	return *state;
}

AppPaths::Path redirectedBase()
{
	if (auto dir = AppPaths::testRunDirectory())
		return *dir;
	return AppPaths::supportDir();
}

AppPaths::Path createdQuietly(AppPaths::Path dir)
{
	// An error is dropped and the path returned anyway, so a caller notices a missing folder only
	// on using it.
	std::error_code ec;
	fs::create_directories(dir, ec);
	return dir;
}

template <typename F>
void ignoringFailure(F &&f)
{
	// Keeps one item that cannot be copied from stopping the rest of the migration.
	try {
		f();
	} catch (const std::exception &) {
	}
}

bool isDirectoryFollowingLinks(const fs::path &p)
{
	struct stat st;
	return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<AppPaths::Path> AppPaths::userDataDirectory(const std::function<const char *(const char *)> &getenv)
{
	// A relative value is passed over, since its meaning would change with the working directory.
	// "/data" is returned as it is, while a HOME of "/home/user" leads to
	// "/home/user/.local/share".
	if (const char *xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
		return Path(xdg);
	Path home;
	if (const char *h = getenv("HOME"); h && h[0] == '/') {
		home = h;
	} else {
		// `sysconf` returns -1 when it has no limit to suggest, hence the fallback size.
		long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
		std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
		struct passwd pw, *result = nullptr;
		// A user without an entry gives a return value of 0 with a null `result`, so both are
		// checked.
		if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir ||
			pw.pw_dir[0] != '/')
			return std::nullopt;
		// `pw_dir` points into `buf`, so the text is copied before the buffer goes away.
		home = pw.pw_dir;
	}
	return home / ".local" / "share";
}

AppPaths::SupportDirectoryState AppPaths::supportDirectories(const Path &userData)
{
	return {userData / supportDirectoryName, userData / legacyDirectoryName};
}

AppPaths::Path AppPaths::supportDir()
{
	return supportState().current;
}

AppPaths::Path AppPaths::iniURL()
{
	return supportDir() / "config.ini";
}

AppPaths::Path AppPaths::logURL()
{
	return redirectedBase() / "rovuzo.log";
}

AppPaths::Path AppPaths::diagnosticLogURL()
{
	return redirectedBase() / "sip-diagnostics.jsonl";
}

AppPaths::Path AppPaths::callJournalURL()
{
	return redirectedBase() / "call_journal.jsonl";
}

AppPaths::Path AppPaths::contactsURL()
{
	return supportDir() / "contacts.json";
}

AppPaths::Path AppPaths::soundsDir()
{
	return createdQuietly(supportDir() / "Sounds");
}

AppPaths::Path AppPaths::sipCapturesDir()
{
	return createdQuietly(supportDir() / "SipCaptures");
}

std::optional<AppPaths::Path> AppPaths::testRunDirectory()
{
	static const auto *dir = new std::optional<Path>([]() -> std::optional<Path> {
		// An undefined weak symbol has a null address, which tells whether the test library is
		// present without requiring it at link time.
		if (&_ZN7testing8UnitTest11GetInstanceEv == nullptr)
			return std::nullopt;
		std::error_code ec;
		Path tmp = fs::temp_directory_path(ec);
		if (ec)
			tmp = "/tmp";
		// The process id keeps test runs that overlap in time apart.
		return tmp / ("rovuzo-test-logs-" + std::to_string(::getpid()));
	}());
	return *dir;
}

void AppPaths::setMigrationHookForTesting(std::function<void(MigrationPoint)> hook)
{
	std::lock_guard guard(hookMutex());
	hookSlot() = std::move(hook);
}

void AppPaths::migrateLegacyFilesIfPending(const Path &legacy, const Path &current)
{
	private_files::registerPrivateRoot(current);
	private_files::registerPrivateRoot(legacy);

	private_files::installDirectoryPrivately(current, migrationMarkerName);
	reach(MigrationPoint::installed);
	ConfigFileSecurity::protectConfigurationFiles(current);
	const Path marker = current / migrationMarkerName;
	// Without the marker nothing is pending, and the legacy folder is not read.
	if (!private_files::openProtected(marker, ItemKind::file, private_files::filePermissions, true))
		return;

	if (private_files::openProtected(legacy, ItemKind::directory, private_files::directoryPermissions, true)) {
		// An existing config.ini is never replaced. The other copies still run:
		// they never replace anything either, and a run interrupted after the
		// configuration was copied must still bring the rest over.
		const Path target = current / "config.ini";
		const Path source = legacy / "config.ini";
		if (!private_files::itemExists(target) &&
			private_files::openProtected(source, ItemKind::file, private_files::filePermissions, true)) {
			private_files::prepareDirectory(legacy);
			auto data = private_files::readPrivately(source);
			// The file could be opened just before, so it has vanished since. Throwing leaves the
			// marker in place for another attempt.
			if (!data)
				throw PosixError(ENOENT, source.string() + ": missing");
			try {
				ConfigFileSecurity::withConfigurationLock(
					target, [&] { private_files::writePrivately(*data, target, false); });
			} catch (const PosixError &e) {
				// EEXIST means that a `config.ini` appeared after the check above, and that file
				// is kept. Any other error leaves before the marker is removed.
				if (e.errnum() != EEXIST)
					throw;
				if (!private_files::itemExists(target))
					throw PosixError(EIO, target.string() + ": missing after a clash");
			}
		}
		reach(MigrationPoint::configCopied);

		// From here on a failed copy is ignored. It does not hold back the marker's removal, so
		// that file is not tried again after a completed run.
		ignoringFailure([&] {
			private_files::copyIfAbsent(legacy / "call_journal.jsonl", current / "call_journal.jsonl");
		});
		reach(MigrationPoint::journalCopied);

		const Path legacySounds = legacy / "Sounds";
		if (isDirectoryFollowingLinks(legacySounds)) {
			const Path sounds = createdQuietly(current / "Sounds");
			// The names are collected first, so the directory is closed before copying starts; one
			// that cannot be opened gives an empty list.
			std::vector<std::string> names;
			if (std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(legacySounds.c_str()), ::closedir); d) {
				while (struct dirent *e = ::readdir(d.get())) {
					std::string name = e->d_name;
					if (name != "." && name != "..")
						names.push_back(std::move(name));
				}
			}
			for (const auto &name : names) {
				ignoringFailure(
					[&] { private_files::copyIfAbsent(legacySounds / name, sounds / name); });
				reach(MigrationPoint::soundCopied);
			}
		}
		ignoringFailure([&] { private_files::copyIfAbsent(legacy / "quorvel.log", current / "rovuzo.log"); });
		reach(MigrationPoint::logCopied);
	}

	reach(MigrationPoint::finishing);
	// Repeated because `config.ini` may have been copied in since the first call.
	ConfigFileSecurity::protectConfigurationFiles(current);
	private_files::removePrivately(marker);
}

std::optional<INIFile> AppPaths::loadConfiguration()
{
	// On first use this already tries the migration, and after a success the next call stops at
	// the missing marker. A failure in that second call reaches the caller, whereas `supportState`
	// swallows it.
	const auto &state = supportState();
	migrateLegacyFilesIfPending(state.legacy, state.current);
	return ConfigFileSecurity::loadConfiguration(state.current / "config.ini");
}

} // namespace rovuzo
