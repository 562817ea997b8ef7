/*
 * Exercises, on a real file system, the operations that keep config.ini and its backups private:
 * setting modes, replacing with dated backups, removing password lines, locking and copying. The
 * fixture registers a fresh temporary root as private; its tests run the operations on a folder
 * below it and read back modes, contents and directory entries. The lock file .config.ini.lock
 * stays behind after use, so the tests that list hidden entries expect exactly that name, which
 * also shows that no temporary file was left. Fixed times from at() make backup names predictable.
 * The tests outside the fixture cover plain text, timestamps and an export to a folder that is not
 * registered.
 */
#include <rovuzo/core/config/config_file_security.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace rovuzo {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using CFS = ConfigFileSecurity;

// sys_days counts from the Unix epoch in UTC, so at(7, 23, 49) appears in names as 20261213-072349
// whatever the machine's time zone.
WallTime at(int hour, int minute, int second)
{
	return std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{hour} +
	       std::chrono::minutes{minute} + std::chrono::seconds{second};
}

// Both parts are needed to notice a rewrite: replacing a file by rename normally changes the
// inode, writing in place changes the modification time. A mere chmod changes neither.
struct FileId {
	ino_t inode;
	timespec mtime;
};

// lstat describes the entry itself, so a link put in a file's place would show as a change.
FileId idOf(const fs::path &p)
{
	struct stat st {};
	::lstat(p.c_str(), &st);
	return {st.st_ino, st.st_mtim};
}

bool sameFile(const FileId &a, const FileId &b)
{
	return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// The root is constructed before the constructor body registers it. The folder dir() is
// deliberately not created here: some tests check that an operation creates it with mode 0700, the
// others make it themselves.
class ConfigFiles : public ::testing::Test {
protected:
	ConfigFiles() { private_files::registerPrivateRoot(root.path()); }
	TempDir root;
	fs::path dir() const { return root / "Rovuzo"; }
	fs::path ini() const { return dir() / "config.ini"; }
};

TEST_F(ConfigFiles, ProtectsConfigAndBackupsOnly)
{
	// Folder and files start with wider modes than wanted, so 0700 and 0600 below can only come
	// from the call.
	fs::create_directory(dir());
	::chmod(dir().c_str(), 0755);
	writeFile(ini(), "[ui]\n", 0644);
	writeFile(dir() / "config.ini.backup-20260101-000000", "old", 0644);
	writeFile(dir() / "contacts.json", "{}", 0644);
	writeFile(dir() / ".config.ini.lock", "", 0644);
	writeFile(dir() / ".config.ini.write-TEMP", "", 0644);

	CFS::protectConfigurationFiles(dir());
	EXPECT_EQ(modeOf(dir()), 0700u);
	EXPECT_EQ(modeOf(ini()), 0600u);
	EXPECT_EQ(modeOf(dir() / "config.ini.backup-20260101-000000"), 0600u);
	// Files are chosen by name, not by folder: contacts.json, the lock and the temporary file keep
	// 0644, although two of them contain "config.ini".
	EXPECT_EQ(modeOf(dir() / "contacts.json"), 0644u);
	EXPECT_EQ(modeOf(dir() / ".config.ini.lock"), 0644u);
	EXPECT_EQ(modeOf(dir() / ".config.ini.write-TEMP"), 0644u);
}

TEST_F(ConfigFiles, LoadCreatesTheFolderAndReadsTheFile)
{
	// A missing file gives nullopt rather than an exception, and the folder is created on the way;
	// the writeFile below depends on that.
	EXPECT_EQ(CFS::loadConfiguration(ini()), std::nullopt);
	EXPECT_EQ(modeOf(dir()), 0700u);
	writeFile(ini(), "[sip]\nport=5060\n", 0644);
	auto loaded = CFS::loadConfiguration(ini());
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->integer("sip", "port"), 5060);
	EXPECT_EQ(modeOf(ini()), 0600u);
}

// A linked config.ini is refused by every operation; neither the link nor the
// file it points to is changed or replaced.
TEST_F(ConfigFiles, LinkedConfigIsRefusedAndKept)
{
	TempDir dotfiles;
	const auto real = dotfiles / "config.ini";
	writeFile(real, "[ui]\ntheme=mine\n", 0644);
	fs::create_directory(dir());
	fs::create_symlink(real, ini());

	EXPECT_EQ(errnoOf([&] { CFS::protectConfigurationFiles(dir()); }), ELOOP);
	EXPECT_EQ(errnoOf([&] { CFS::loadConfiguration(ini()); }), ELOOP);
	// A write that ends in a rename would put a plain file where the link was and leave the real
	// file behind unchanged, so the link has to be noticed before anything is replaced.
	EXPECT_EQ(errnoOf([&] { CFS::atomicallyWrite("[ui]\ntheme=default\n", ini()); }), ELOOP);
	INIFile defaults;
	defaults.set("ui", "theme", "default");
	EXPECT_EQ(errnoOf([&] { defaults.write(ini()); }), ELOOP);
	EXPECT_EQ(errnoOf([&] { CFS::replaceConfiguration("[ui]\n", ini(), at(1, 0, 0)); }), ELOOP);

	EXPECT_TRUE(isSymlink(ini()));
	EXPECT_EQ(readFile(real), "[ui]\ntheme=mine\n");
	EXPECT_EQ(modeOf(real), 0644u);
	// The lock file exists although each call failed, so the lock is taken before the link is
	// refused in at least one of them.
	EXPECT_EQ(hiddenEntries(dir()), std::vector<std::string>{".config.ini.lock"});
}

TEST_F(ConfigFiles, FolderNamedConfigIniIsRefused)
{
	// Creates a directory at the path of config.ini itself, together with its parent.
	fs::create_directories(ini());
	EXPECT_TRUE(throwsWrongType([&] { CFS::protectConfigurationFiles(dir()); }));
	EXPECT_TRUE(throwsWrongType([&] { CFS::loadConfiguration(ini()); }));
}

TEST_F(ConfigFiles, ReplaceWritesDatedBackupsWithoutPasswords)
{
	// Nothing exists yet to back up, so no backup path is returned, though the new text is
	// written.
	EXPECT_EQ(CFS::replaceConfiguration("[ui]\nv=1\n", ini(), at(7, 23, 49)), std::nullopt);
	EXPECT_EQ(readFile(ini()), "[ui]\nv=1\n");

	const std::string withPassword = "[account.1]\nname=A\npassword = secret\n[ui]\nv=2\n";
	// atomicallyWrite stores the text as given, password included; the line is dropped only in the
	// backup that the next call makes.
	CFS::atomicallyWrite(withPassword, ini());
	auto first = CFS::replaceConfiguration("[ui]\nv=3\n", ini(), at(7, 23, 49));
	ASSERT_TRUE(first);
	EXPECT_EQ(first->filename(), "config.ini.backup-20261213-072349");
	EXPECT_EQ(readFile(*first), "[account.1]\nname=A\n[ui]\nv=2\n");
	EXPECT_EQ(modeOf(*first), 0600u);
	EXPECT_EQ(readFile(ini()), "[ui]\nv=3\n");

	// Half a second later is still the same second, and names carry whole seconds only. The suffix
	// "-2" keeps the first backup from being overwritten.
	auto second = CFS::replaceConfiguration("[ui]\nv=4\n", ini(), at(7, 23, 49) + 500ms);
	ASSERT_TRUE(second);
	EXPECT_EQ(second->filename(), "config.ini.backup-20261213-072349-2");
	EXPECT_EQ(readFile(*second), "[ui]\nv=3\n");
	EXPECT_EQ(hiddenEntries(dir()), std::vector<std::string>{".config.ini.lock"});
}

TEST_F(ConfigFiles, DamagedCopyKeepsTheFileWithoutPasswords)
{
	// Holds bytes that are not UTF-8 and a header without its closing bracket. Password removal
	// must work on raw lines, because a pass through the INI parser would lose both.
	const std::string damaged = "[account.1]\nname=A\npassword = secret\n\xFF\xFE garbage\n[ui\n";
	CFS::atomicallyWrite(damaged, ini());
	auto first = CFS::keepDamagedCopy(ini(), at(7, 23, 49));
	EXPECT_EQ(first.filename(), "config.ini.damaged-20261213-072349");
	EXPECT_EQ(readFile(first), "[account.1]\nname=A\n\xFF\xFE garbage\n[ui\n");
	EXPECT_EQ(modeOf(first), 0600u);
	// Unlike replaceConfiguration, this only copies: config.ini keeps its content and its
	// password.
	EXPECT_EQ(readFile(ini()), damaged);

	auto second = CFS::keepDamagedCopy(ini(), at(7, 23, 49));
	EXPECT_EQ(second.filename(), "config.ini.damaged-20261213-072349-2");
	EXPECT_EQ(readFile(first), "[account.1]\nname=A\n\xFF\xFE garbage\n[ui\n");

	fs::remove(ini());
	EXPECT_EQ(errnoOf([&] { CFS::keepDamagedCopy(ini(), at(7, 23, 50)); }), ENOENT);
}

TEST_F(ConfigFiles, BackupsAreBounded)
{
	CFS::atomicallyWrite("[ui]\nv=0\n", ini());
	// Has the backup prefix but no timestamp, so it neither counts towards the limit nor gets
	// pruned.
	writeFile(dir() / "config.ini.backup-mine", "user's own", 0600);
	// Twelve imports within one second, then one whose clock went back a day.
	for (int i = 1; i <= 12; ++i)
		CFS::replaceConfiguration("[ui]\nv=" + std::to_string(i) + "\n", ini(), at(10, 0, 0));
	// Import 1 saves v=0 under the name without a suffix, and import i saves v=i-1 under "-i". Of
	// these twelve backups ten stay, "-3" to "-12"; the one without a suffix and "-2" are gone.
	std::vector<std::string> expected = {"config.ini", "config.ini.backup-20261213-100000-10",
		"config.ini.backup-20261213-100000-11", "config.ini.backup-20261213-100000-12"};
	for (int n = 3; n <= 9; ++n)
		expected.push_back("config.ini.backup-20261213-100000-" + std::to_string(n));
	expected.push_back("config.ini.backup-mine");
	// Text order puts "-10" before "-3", so the list must be sorted for the comparison. Pruning
	// has to compare the suffix as a number, or "-10" would count as older than "-3".
	std::sort(expected.begin(), expected.end());
	auto visible = [&] {
		std::vector<std::string> v;
		for (auto &n : entries(dir()))
			if (n[0] != '.')
				v.push_back(n);
		return v;
	};
	EXPECT_EQ(visible(), expected);
	// The backups kept are the newest: "-12" holds what the eleventh import wrote.
	EXPECT_EQ(readFile(dir() / "config.ini.backup-20261213-100000-12"), "[ui]\nv=11\n");

	// This backup is dated 20261212-100000, which makes it the oldest of eleven by name. It must
	// survive all the same, so "-3" is pruned in its place.
	auto back = CFS::replaceConfiguration("[ui]\nv=13\n", ini(), at(10, 0, 0) - 24h);
	ASSERT_TRUE(back);
	EXPECT_TRUE(fs::exists(*back)) << "the backup just written is never pruned";
	EXPECT_FALSE(fs::exists(dir() / "config.ini.backup-20261213-100000-3"));
	EXPECT_TRUE(fs::exists(dir() / "config.ini.backup-mine"));
}

TEST_F(ConfigFiles, RemoveLinePasswordsFromBackups)
{
	fs::create_directory(dir());
	// Only a line whose trimmed key is exactly "password", followed by "=", in a section named
	// "account." plus a suffix, is removed. "Password=upper", the bare "password" and the lines in
	// [sip], [account] or before any header stay. The last line goes even without a line feed.
	const std::string backup = "password=top\n"
				   "[sip]\npassword=sip\n"
				   "[account]\npassword=plain\n"
				   "[account.1]\n"
				   "  password  =  spaced\n"
				   "Password=upper\n"
				   "password\n"
				   "password=again\n"
				   "name=Alice\n"
				   "[account.2]\n"
				   "password=x";
	const std::string cleaned = "password=top\n"
				    "[sip]\npassword=sip\n"
				    "[account]\npassword=plain\n"
				    "[account.1]\n"
				    "Password=upper\n"
				    "password\n"
				    "name=Alice\n"
				    "[account.2]\n";
	writeFile(dir() / "config.ini.backup-20260101-000000", backup, 0644);
	writeFile(dir() / "config.ini.backup-20260101-000001", "[account.1]\nname=B\n", 0600);
	writeFile(ini(), "[account.1]\npassword=keychain-refused\n", 0600);
	writeFile(dir() / ".config.ini.backup-hidden", "[account.1]\npassword=h\n", 0600);
	// Recorded before the call: a backup without password lines must not be rewritten at all, not
	// even with equal content.
	const auto untouched = idOf(dir() / "config.ini.backup-20260101-000001");

	CFS::removeLinePasswords(dir());
	EXPECT_EQ(readFile(dir() / "config.ini.backup-20260101-000000"), cleaned);
	EXPECT_EQ(modeOf(dir() / "config.ini.backup-20260101-000000"), 0600u);
	EXPECT_TRUE(sameFile(idOf(dir() / "config.ini.backup-20260101-000001"), untouched));
	// The live config.ini is not a backup and keeps its password, as does the hidden file.
	EXPECT_EQ(readFile(ini()), "[account.1]\npassword=keychain-refused\n");
	EXPECT_EQ(readFile(dir() / ".config.ini.backup-hidden"), "[account.1]\npassword=h\n");
}

// Sets or clears the immutable attribute: even root can then neither change
// the file's mode nor replace it. False when the file system has no such
// attribute.
bool setImmutable(const fs::path &file, bool on)
{
	// Read-only access is enough for the ioctl calls, and an immutable file could not be opened
	// for writing when the attribute is to be cleared.
	const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	int flags = 0;
	bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	// Changes one bit and keeps the other attributes. If reading them failed, ok is false and the
	// second ioctl is skipped, so flags built from 0 are never stored. Setting the bit also needs
	// a Linux capability that ordinary users lack; the result is then false too.
	flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
	ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	::close(fd);
	return ok;
}

// An entry named like a backup that is a folder, a link, or a file that
// cannot be protected is skipped and reported: config.ini still loads and the
// other backups still lose their passwords.
TEST_F(ConfigFiles, BackupsThatCannotBeProtectedAreSkipped)
{
	TempDir elsewhere;
	const fs::path outside = elsewhere / "target";
	writeFile(outside, "[account.1]\npassword=outside\n", 0644);
	const struct {
		const char *what;
		// Creates the bad entry at the given path; false means that this system cannot produce the
		// case, and the loop skips it.
		std::function<bool(const fs::path &)> make;
	} cases[] = {
		{"folder", [](const fs::path &p) { return fs::create_directory(p); }},
		{"link",
			[&](const fs::path &p) {
				fs::create_symlink(outside, p);
				return true;
			}},
		{"file that cannot be protected",
			[](const fs::path &p) {
				// Written before the attribute is set, since an immutable file takes no more
				// content.
				writeFile(p, "[account.1]\npassword=stuck\n", 0644);
				if (setImmutable(p, true))
					return true;
				// Without the attribute only a file we may not read stands in,
				// and root may read anything.
				::chmod(p.c_str(), 0);
				return ::geteuid() != 0;
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove_all(dir());
		fs::create_directory(dir());
		writeFile(ini(), "[ui]\nv=1\n", 0644);
		const fs::path good = dir() / "config.ini.backup-20260101-000000";
		writeFile(good, "[account.1]\nname=A\npassword=secret\n", 0644);
		const fs::path bad = dir() / "config.ini.backup-20260101-000001";
		if (!c.make(bad))
			continue;

		std::vector<CFS::SkippedBackup> skipped;
		std::optional<INIFile> loaded;
		// loadConfiguration reports skipped entries through the pointer, whereas
		// removeLinePasswords below returns them.
		EXPECT_NO_THROW(loaded = CFS::loadConfiguration(ini(), &skipped));
		ASSERT_TRUE(loaded);
		EXPECT_EQ(loaded->string("ui", "v"), "1");
		ASSERT_EQ(skipped.size(), 1u);
		EXPECT_EQ(skipped[0].name, bad.filename());
		EXPECT_FALSE(skipped[0].reason.empty());
		EXPECT_EQ(modeOf(good), 0600u);

		std::vector<CFS::SkippedBackup> notCleaned;
		EXPECT_NO_THROW(notCleaned = CFS::removeLinePasswords(dir()));
		EXPECT_EQ(notCleaned.size(), 1u);
		EXPECT_EQ(readFile(good), "[account.1]\nname=A\n");
		// For the link case this shows that cleaning did not follow the link: the target still has
		// its password line.
		EXPECT_EQ(readFile(outside), "[account.1]\npassword=outside\n");
		// Has to precede the remove_all of the next round, because an immutable file cannot be
		// unlinked.
		setImmutable(bad, false);
	}
}

// Line ends and bytes that are not UTF-8 are kept as they were: a backup is
// never rewritten into something other than itself minus its password lines.
TEST(ConfigBackupText, PasswordsGoEverythingElseStays)
{
	// A removed line takes its own line end with it, whatever the neighbours use, and empty lines
	// around it stay. In the byte-order mark row the header must still be recognised behind the
	// mark, or the password would remain.
	const struct {
		const char *name;
		std::string in, out;
	} cases[] = {
		{"CR LF line ends", "[account.1]\r\nname=A\r\npassword=p\r\nx=1\r\n",
			"[account.1]\r\nname=A\r\nx=1\r\n"},
		{"mixed line ends", "[account.1]\nname=A\r\npassword=p\nx=1\n", "[account.1]\nname=A\r\nx=1\n"},
		{"invalid bytes kept", "[account.1]\nname=\xE9t\xE9\npassword=p\xFF\n",
			"[account.1]\nname=\xE9t\xE9\n"},
		{"byte-order mark", "\xEF\xBB\xBF[account.1]\npassword=p\n", "\xEF\xBB\xBF[account.1]\n"},
		{"nothing to remove", "[account.1]\r\nname=A\r\n", "[account.1]\r\nname=A\r\n"},
		{"empty lines kept", "\n\n[account.1]\n\npassword=p\n\n", "\n\n[account.1]\n\n\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(CFS::withoutLinePasswords(c.in), c.out) << c.name;
}

TEST_F(ConfigFiles, ConfigurationLockRunsTheBodyAndReleases)
{
	EXPECT_EQ(CFS::withConfigurationLock(ini(), [] { return 42; }), 42);
	EXPECT_EQ(modeOf(dir() / ".config.ini.lock"), 0600u);
	// The exception passes through to the caller. The return type is spelled out because a body
	// that only throws would be deduced as void.
	EXPECT_THROW(CFS::withConfigurationLock(ini(), []() -> int { throw PosixError(EIO); }), PosixError);
	// Released after the failure: another holder gets it.
	std::thread other([&] { CFS::withConfigurationLock(ini(), [] {}); });
	other.join();
}

TEST_F(ConfigFiles, ConcurrentWritersNeverMixFiles)
{
	std::vector<std::thread> writers;
	for (int t = 0; t < 4; ++t) {
		// t is captured by value because the loop goes on changing it while the threads run.
		writers.emplace_back([&, t] {
			for (int i = 0; i < 20; ++i)
				CFS::atomicallyWrite(std::string(4096, static_cast<char>('a' + t)), ini());
		});
	}
	for (auto &w : writers)
		w.join();
	std::string text = readFile(ini());
	ASSERT_EQ(text.size(), 4096u);
	// Each write consists of 4096 copies of one letter, so a second letter would mean a mix of two
	// writes. Which thread wins is left open.
	EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
	EXPECT_EQ(hiddenEntries(dir()), std::vector<std::string>{".config.ini.lock"});
}

TEST_F(ConfigFiles, CopyOperations)
{
	TempDir outside;
	writeFile(outside / "import.ini", "[ui]\nv=1\n", 0644);
	CFS::copyPrivately(outside / "import.ini", ini());
	EXPECT_EQ(readFile(ini()), "[ui]\nv=1\n");
	EXPECT_EQ(modeOf(ini()), 0600u);
	// Only the copy becomes private; the source outside keeps its mode.
	EXPECT_EQ(modeOf(outside / "import.ini"), 0644u);

	CFS::copyProtectedFilePrivately(ini(), dir() / "copy.ini");
	EXPECT_EQ(readFile(dir() / "copy.ini"), "[ui]\nv=1\n");
	EXPECT_EQ(errnoOf([&] { CFS::copyProtectedFilePrivately(dir() / "absent", dir() / "x"); }), ENOENT);
}

// An export written outside the application's folders: no lock file is left
// there and the folder keeps its mode.
TEST(ConfigExport, ExportLeavesTheFolderAlone)
{
	TempDir documents;
	::chmod(documents.path().c_str(), 0755);
	// No private root is registered here, unlike in the fixture. The file itself still gets mode
	// 0600.
	INIFile ini;
	ini.set("ui", "theme", "dark");
	ini.write(documents / "config.ini");
	EXPECT_EQ(entries(documents.path()), std::vector<std::string>{"config.ini"});
	EXPECT_EQ(modeOf(documents.path()), 0755u);
	EXPECT_EQ(modeOf(documents / "config.ini"), 0600u);
}

TEST(ConfigBackupText, TimestampIsUtc)
{
	// Fractions are cut off, not rounded: 9.999 seconds stay "09".
	EXPECT_EQ(CFS::backupTimestamp(at(7, 3, 9) + 999ms), "20261213-070309");
	EXPECT_EQ(CFS::backupTimestamp(WallTime{}), "19700101-000000");
}

} // namespace
} // namespace rovuzo
