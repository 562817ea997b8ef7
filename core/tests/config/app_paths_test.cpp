/*
 * Checks where the per-user files live and how the one-time copy from the Quorvel folder to the
 * Rovuzo folder behaves when it is repeated, refused or cut short. A static object first points
 * XDG_DATA_HOME at a temporary folder; the migration tests then build their own pairs of folders.
 * A marker file in the new folder means that copying is unfinished: it stays after an error or a
 * kill and goes once everything is there. The kill tests run the migration in a forked child, end
 * it with SIGKILL, run it again in the parent and compare the files.
 */
#include <rovuzo/core/config/app_paths.h>

#include <rovuzo/core/config/private_files.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace rovuzo {
namespace {

using namespace testing_support;
using Point = AppPaths::MigrationPoint;

// This test process never touches the real home: the per-user data folder is a
// temporary one, set before anything can read it.
struct PrivateDataHome {
	PrivateDataHome()
	{
		// The process id in the name keeps test processes that run at the same time apart.
		path = (fs::temp_directory_path() / ("rovuzo-h4a-data-" + std::to_string(::getpid()))).string();
		::setenv("XDG_DATA_HOME", path.c_str(), 1);
	}
	~PrivateDataHome()
	{
		// The overloads that take an error code don't throw when removal fails, which matters
		// because an exception leaving a destructor ends the program.
		std::error_code ec;
		fs::remove_all(path, ec);
		if (auto logs = AppPaths::testRunDirectory())
			fs::remove_all(*logs, ec);
	}
	std::string path;
};
// Built during static initialisation, before main starts the tests, and destroyed after main, so
// the folder is there for the whole run.
const PrivateDataHome dataHome;

TEST(AppPathsLocations, UserDataDirectoryFollowsXdgRules)
{
	const struct {
		const char *name;
		std::map<std::string, std::string> env;
		std::optional<fs::path> expected;
	} cases[] = {
		{"XDG_DATA_HOME wins", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, fs::path("/data")},
		{"relative XDG_DATA_HOME ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
			fs::path("/home/u/.local/share")},
		{"empty XDG_DATA_HOME ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
			fs::path("/home/u/.local/share")},
		{"HOME only", {{"HOME", "/home/u"}}, fs::path("/home/u/.local/share")},
	};
	for (const auto &c : cases) {
		// Stands in for the real getenv, including nullptr for a variable that isn't set, so unset
		// and empty remain different cases. The returned pointer refers to a string in the table
		// and stays valid as long as the table does.
		auto getenv = [&](const char *name) -> const char * {
			auto it = c.env.find(name);
			return it == c.env.end() ? nullptr : it->second.c_str();
		};
		EXPECT_EQ(AppPaths::userDataDirectory(getenv), c.expected) << c.name;
	}
	auto dirs = AppPaths::supportDirectories("/data");
	EXPECT_EQ(dirs.current, fs::path("/data/Rovuzo"));
	EXPECT_EQ(dirs.legacy, fs::path("/data/Quorvel"));
}

TEST(AppPathsLocations, ProcessLocationsAndTestRedirection)
{
	const fs::path support = fs::path(dataHome.path) / "Rovuzo";
	EXPECT_EQ(AppPaths::supportDir(), support);
	// Nothing in this test creates the folder by hand; asking for its path does that, with access
	// for the owner alone. The same goes for the Sounds and SipCaptures folders below.
	EXPECT_EQ(modeOf(support), 0700u);
	EXPECT_FALSE(fs::exists(support / AppPaths::migrationMarkerName));
	EXPECT_EQ(AppPaths::iniURL(), support / "config.ini");
	EXPECT_EQ(AppPaths::contactsURL(), support / "contacts.json");
	EXPECT_EQ(AppPaths::soundsDir(), support / "Sounds");
	EXPECT_TRUE(fs::is_directory(support / "Sounds"));
	EXPECT_EQ(AppPaths::sipCapturesDir(), support / "SipCaptures");
	EXPECT_TRUE(fs::is_directory(support / "SipCaptures"));

	// GoogleTest is linked in: logs and the journal go to the test-run folder.
	auto logs = AppPaths::testRunDirectory();
	ASSERT_TRUE(logs);
	EXPECT_EQ(*logs, fs::temp_directory_path() / ("rovuzo-test-logs-" + std::to_string(::getpid())));
	EXPECT_EQ(AppPaths::logURL(), *logs / "rovuzo.log");
	EXPECT_EQ(AppPaths::diagnosticLogURL(), *logs / "sip-diagnostics.jsonl");
	EXPECT_EQ(AppPaths::callJournalURL(), *logs / "call_journal.jsonl");

	// Has to run before the file is written below: without a config.ini the result is nullopt, not
	// an empty configuration.
	EXPECT_EQ(AppPaths::loadConfiguration(), std::nullopt);
	INIFile ini;
	ini.set("ui", "theme", "dark");
	ini.write(AppPaths::iniURL());
	auto loaded = AppPaths::loadConfiguration();
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->string("ui", "theme"), "dark");
}

// A temporary user-data folder with a legacy installation in it.
class Migration : public ::testing::Test {
protected:
	// The hook is set on the class and not on an object, so without this it would carry over into
	// the next test.
	void TearDown() override { AppPaths::setMigrationHookForTesting({}); }

	fs::path legacy() const { return data / "Quorvel"; }
	fs::path current() const { return data / "Rovuzo"; }
	fs::path marker() const { return current() / AppPaths::migrationMarkerName; }
	void migrate() { AppPaths::migrateLegacyFilesIfPending(legacy(), current()); }

	void makeLegacy(bool withConfig = true) { makeLegacyIn(legacy(), withConfig); }
	// Builds the old folder with wide modes, 0755 and 0644, so that a tightening to 0700 and 0600
	// can be seen. The chmod is needed because the umask limits what create_directories grants.
	void makeLegacyIn(const fs::path &dir, bool withConfig = true)
	{
		fs::create_directories(dir / "Sounds");
		::chmod(dir.c_str(), 0755);
		if (withConfig)
			writeFile(dir / "config.ini", legacyConfig, 0644);
		writeFile(dir / "call_journal.jsonl", journal, 0644);
		writeFile(dir / "Sounds" / "ring.wav", "RING", 0644);
		writeFile(dir / "Sounds" / "hold.wav", "HOLD", 0644);
		writeFile(dir / "quorvel.log", "old log\n", 0644);
	}

	void expectEverythingCopied(bool withConfig = true)
	{
		if (withConfig) {
			EXPECT_EQ(readFile(current() / "config.ini"), legacyConfig);
			EXPECT_EQ(modeOf(current() / "config.ini"), 0600u);
		}
		EXPECT_EQ(readFile(current() / "call_journal.jsonl"), journal);
		EXPECT_EQ(readFile(current() / "Sounds" / "ring.wav"), "RING");
		EXPECT_EQ(readFile(current() / "Sounds" / "hold.wav"), "HOLD");
		// The log changes its name on the way, from quorvel.log to rovuzo.log.
		EXPECT_EQ(readFile(current() / "rovuzo.log"), "old log\n");
		EXPECT_FALSE(fs::exists(marker()));
		EXPECT_EQ(modeOf(current()), 0700u);
		// No temporary or staging leftovers anywhere.
		for (const auto &dir : {data.path(), current(), current() / "Sounds"}) {
			// The lock file of config.ini is the one hidden name that may remain, and it may also
			// be absent.
			for (const auto &name : hiddenEntries(dir)) {
				EXPECT_EQ(name, ".config.ini.lock") << dir;
			}
		}
	}

	// The mode of the old config.ini is left out on purpose, since the migration tightens it to
	// 0600. The journal must keep its 0644.
	void expectLegacyUntouched(bool withConfig = true)
	{
		if (withConfig) {
			EXPECT_EQ(readFile(legacy() / "config.ini"), legacyConfig);
		}
		EXPECT_EQ(readFile(legacy() / "call_journal.jsonl"), journal);
		EXPECT_EQ(readFile(legacy() / "quorvel.log"), "old log\n");
		EXPECT_EQ(entries(legacy() / "Sounds"), (std::vector<std::string>{"hold.wav", "ring.wav"}));
		EXPECT_EQ(modeOf(legacy() / "call_journal.jsonl"), 0644u);
	}

	TempDir data;
	// The comment line shows whether the file is copied byte for byte; reading it and writing it
	// anew could lose that line.
	const std::string legacyConfig = "; hand edited\n[account.1]\nname=Alice\n[ui]\ntheme=dark\n";
	const std::string journal = "{\"kind\":\"call\"}\n{\"kind\":\"end\"}\n";
};

TEST_F(Migration, FirstStartWithoutLegacy)
{
	// With nothing to copy, the new folder is still created, and no marker stays behind in it.
	migrate();
	EXPECT_EQ(modeOf(current()), 0700u);
	EXPECT_TRUE(entries(current()).empty());
	EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(Migration, CopiesTheLegacyInstallationOnce)
{
	makeLegacy();
	migrate();
	expectEverythingCopied();
	expectLegacyUntouched();
	EXPECT_EQ(modeOf(legacy()), 0700u);
	EXPECT_EQ(modeOf(legacy() / "config.ini"), 0600u);

	// Nothing is pending any more: later changes in the legacy folder are not copied.
	writeFile(legacy() / "call_journal.jsonl", "newer", 0644);
	// Existing files are kept in any case, so a changed source alone would prove nothing. With the
	// copy deleted, a second round of copying would show by bringing the file back.
	fs::remove(current() / "call_journal.jsonl");
	migrate();
	EXPECT_FALSE(fs::exists(current() / "call_journal.jsonl"));
}

TEST_F(Migration, LegacyWithoutConfigStillBringsTheRest)
{
	makeLegacy(false);
	migrate();
	expectEverythingCopied(false);
	EXPECT_FALSE(fs::exists(current() / "config.ini"));
}

TEST_F(Migration, ExistingSupportFolderWithoutMarkerCopiesNothing)
{
	makeLegacy();
	// A folder that exists without a marker counts as settled, even when it is empty, so the old
	// installation is not brought in.
	fs::create_directory(current());
	migrate();
	EXPECT_TRUE(entries(current()).empty());
}

TEST_F(Migration, ExistingConfigIsNeverReplacedAndExistingFilesAreKept)
{
	makeLegacy();
	fs::create_directories(current() / "Sounds");
	// The marker puts the folder in the state of an interrupted run. The migration then goes
	// through the files one by one, adds the missing ones such as hold.wav and leaves those
	// already there.
	writeFile(marker(), "");
	writeFile(current() / "config.ini", "[ui]\ntheme=new\n", 0600);
	writeFile(current() / "Sounds" / "ring.wav", "MINE");
	migrate();
	EXPECT_EQ(readFile(current() / "config.ini"), "[ui]\ntheme=new\n");
	EXPECT_EQ(readFile(current() / "Sounds" / "ring.wav"), "MINE");
	EXPECT_EQ(readFile(current() / "Sounds" / "hold.wav"), "HOLD");
	EXPECT_EQ(readFile(current() / "call_journal.jsonl"), journal);
	EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Migration, UnreadableLegacyConfigKeepsTheMarker)
{
	makeLegacy(false);
	TempDir elsewhere;
	writeFile(elsewhere / "config.ini", legacyConfig, 0644);
	// A symbolic link in place of config.ini is refused with ELOOP, although its target could be
	// read.
	fs::create_symlink(elsewhere / "config.ini", legacy() / "config.ini");

	EXPECT_EQ(errnoOf([&] { migrate(); }), ELOOP);
	// The marker has to survive the error. Without it the next run would take the folder as
	// settled and copy nothing.
	EXPECT_TRUE(fs::exists(marker()));
	EXPECT_FALSE(fs::exists(current() / "config.ini"));
	// The target keeps its mode, so the tightening of permissions did not reach through the link
	// either.
	EXPECT_EQ(modeOf(elsewhere / "config.ini"), 0644u);

	// Once the legacy file is readable the next run completes.
	fs::remove(legacy() / "config.ini");
	writeFile(legacy() / "config.ini", legacyConfig, 0644);
	migrate();
	expectEverythingCopied();
}

// Runs the migration in a child process that is killed at `point` (after
// `skip` earlier arrivals there). True when the child died by SIGKILL.
bool killedAt(const fs::path &legacy, const fs::path &current, Point point, int skip)
{
	pid_t child = ::fork();
	if (child == 0) {
		int seen = 0;
		// Set after the fork, so it exists in the child's memory alone and the parent's later run
		// isn't stopped by it.
		AppPaths::setMigrationHookForTesting([&](Point p) {
			// The count goes up at each arrival at the point. With a skip of 1, the first arrival
			// compares 0 with 1 and goes on, and the second compares 1 with 1 and kills the
			// process.
			if (p == point && seen++ == skip)
				::raise(SIGKILL);
		});
		try {
			AppPaths::migrateLegacyFilesIfPending(legacy, current);
		} catch (...) {
			// Leaves without running static destructors. A normal exit would run the copy of the
			// data home's destructor in the child and delete folders the parent still uses.
			_exit(2);
		}
		_exit(0);
	}
	int status = 0;
	::waitpid(child, &status, 0);
	// The signal number has a meaning just when the child was ended by a signal, so that is tested
	// first.
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(Migration, KilledAtAnyStepLosesNothing)
{
	// The sound point comes twice because the old folder holds two sounds: one stop falls after
	// the first copy and one after the second.
	const struct {
		Point point;
		int skip;
	} stops[] = {
		{Point::installed, 0},
		{Point::configCopied, 0},
		{Point::journalCopied, 0},
		{Point::soundCopied, 0},
		{Point::soundCopied, 1},
		{Point::logCopied, 0},
		{Point::finishing, 0},
	};
	for (const auto &stop : stops) {
		// Packs both values into one number for the failure message, so a skip of 1 shows as a
		// last digit of 1.
		SCOPED_TRACE(static_cast<int>(stop.point) * 10 + stop.skip);
		// A new folder for each stop, so that no stop starts from what an earlier one left behind.
		TempDir run;
		const auto legacy = run / "Quorvel", current = run / "Rovuzo";
		makeLegacyIn(legacy);

		ASSERT_TRUE(killedAt(legacy, current, stop.point, stop.skip));
		EXPECT_TRUE(fs::exists(current / AppPaths::migrationMarkerName))
			<< "the marker outlives an interrupted run";

		// Picks up where the child was killed; the checks after it ask for full contents and no
		// marker.
		AppPaths::migrateLegacyFilesIfPending(legacy, current);
		EXPECT_EQ(readFile(current / "config.ini"), legacyConfig);
		EXPECT_EQ(readFile(current / "call_journal.jsonl"), journal);
		EXPECT_EQ(readFile(current / "Sounds" / "ring.wav"), "RING");
		EXPECT_EQ(readFile(current / "Sounds" / "hold.wav"), "HOLD");
		EXPECT_EQ(readFile(current / "rovuzo.log"), "old log\n");
		EXPECT_FALSE(fs::exists(current / AppPaths::migrationMarkerName));
	}
}

// Kills the migration at arbitrary moments while it copies large files; whatever
// the moment, the next run ends with complete, identical copies.
TEST_F(Migration, KilledAtRandomMomentsLosesNothing)
{
	std::string big;
	// The fixed seed gives the same delays in each run, though the step they hit still depends on
	// how the processes are scheduled.
	std::mt19937 rng(7);
	// Gives 1,388,890 bytes: nine fixed characters per line plus the digits of the number. The
	// pieces cut from it below, up to 500,000 bytes, are therefore full length.
	for (int i = 0; i < 100000; ++i)
		big += "{\"seq\":" + std::to_string(i) + "}\n";
	std::uniform_int_distribution<int> delayUs(0, 20000);
	for (int round = 0; round < 10; ++round) {
		TempDir run;
		const auto legacy = run / "Quorvel", current = run / "Rovuzo";
		// The nested folder checks that Sounds is copied with its subfolders.
		fs::create_directories(legacy / "Sounds" / "pack");
		writeFile(legacy / "config.ini", legacyConfig);
		writeFile(legacy / "call_journal.jsonl", big);
		writeFile(legacy / "Sounds" / "pack" / "a.wav", big.substr(0, 300000));
		writeFile(legacy / "Sounds" / "b.wav", big.substr(0, 400000));
		writeFile(legacy / "quorvel.log", big.substr(0, 500000));

		pid_t child = ::fork();
		if (child == 0) {
			try {
				AppPaths::migrateLegacyFilesIfPending(legacy, current);
			} catch (...) {
				_exit(2);
			}
			_exit(0);
		}
		// Up to 20 milliseconds, so the kill may come before the copying, in the middle of it or
		// after its end. For that reason the child's exit status isn't checked.
		std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
		::kill(child, SIGKILL);
		// The child must be gone before the second run, or two processes could work on the same
		// folders.
		int status = 0;
		::waitpid(child, &status, 0);

		// One call has to cope with each state the kill can leave: no new folder, a folder with a
		// marker, or a finished one. This relies on the new folder never being seen without its
		// marker while copies are still missing, because such a folder would be left as it is.
		AppPaths::migrateLegacyFilesIfPending(legacy, current);
		EXPECT_EQ(readFile(current / "config.ini"), legacyConfig) << round;
		EXPECT_EQ(readFile(current / "call_journal.jsonl"), big) << round;
		EXPECT_EQ(readFile(current / "Sounds" / "pack" / "a.wav"), big.substr(0, 300000)) << round;
		EXPECT_EQ(readFile(current / "Sounds" / "b.wav"), big.substr(0, 400000)) << round;
		EXPECT_EQ(readFile(current / "rovuzo.log"), big.substr(0, 500000)) << round;
		EXPECT_FALSE(fs::exists(current / AppPaths::migrationMarkerName)) << round;
	}
}

} // namespace
} // namespace rovuzo
