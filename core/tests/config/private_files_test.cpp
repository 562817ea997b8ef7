/*
 * Runs the private file functions against a real file system and checks contents, modes, access
 * lists and what is left behind. The fixture registers its temporary folder as a private root,
 * under which folders are tightened as well as files; the export test leaves that out on purpose.
 * Refusals are told apart by errno or by a wrong-type error, and are mostly followed by checks
 * that the refused item and its folder are unchanged. The lock tests add threads and forked
 * children, and use a pipe or a flag where one side must first hold the lock.
 */
#include <rovuzo/core/config/private_files.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rovuzo {
namespace {

using namespace testing_support;
namespace pf = private_files;

class PrivateFiles : public ::testing::Test {
protected:
	// The root member already exists when this body runs, although it is declared below. Each test
	// has its own folder, so each registers anew.
	PrivateFiles() { pf::registerPrivateRoot(root.path()); }
	TempDir root;
};

TEST_F(PrivateFiles, WriteCreatesMissingFoldersOwnerOnly)
{
	const auto file = root / "a" / "b" / "data.json";
	// The last argument allows replacing an existing file; with false the call fails with EEXIST
	// instead.
	pf::writePrivately("hello", file, true);
	EXPECT_EQ(readFile(file), "hello");
	EXPECT_EQ(modeOf(file), 0600u);
	EXPECT_EQ(modeOf(root / "a"), 0700u);
	EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
	// A hidden name here would be a temporary file that the write left behind.
	EXPECT_TRUE(hiddenEntries(root / "a" / "b").empty());

	// Empty content is still content: it replaces "hello" and reads back as an empty string, while
	// a missing file reads as nullopt.
	pf::writePrivately("", file, true);
	EXPECT_EQ(readFile(file), "");
	EXPECT_EQ(pf::readPrivately(file), std::optional<std::string>(""));
	EXPECT_EQ(pf::readPrivately(root / "a" / "missing"), std::nullopt);
}

TEST_F(PrivateFiles, ExistingItemsLoseGroupAccessAndAcls)
{
	const auto dir = root / "store";
	fs::create_directory(dir);
	::chmod(dir.c_str(), 0755);
	const auto file = dir / "data";
	writeFile(file, "x", 0664);
	// Only folders can carry a default ACL, so the file gets just the access entry. The first
	// refusal skips the test, since there would be nothing to strip.
	if (!addAclEntry(dir) || !addAclEntry(dir, "system.posix_acl_default") || !addAclEntry(file))
		GTEST_SKIP() << "environment missing: ACL support on " << root.path();
	ASSERT_TRUE(hasAnyAcl(dir));

	EXPECT_TRUE(pf::protectExistingFile(file));
	EXPECT_EQ(modeOf(file), 0600u);
	EXPECT_FALSE(hasAnyAcl(file));

	// Writing a file is enough to tighten the folder it goes into: the mode drops to 0700 and both
	// lists disappear.
	pf::writePrivately("y", dir / "other", true);
	EXPECT_EQ(modeOf(dir), 0700u);
	EXPECT_FALSE(hasXattr(dir, "system.posix_acl_access"));
	EXPECT_FALSE(hasXattr(dir, "system.posix_acl_default"));

	// A missing item is reported as false and not as an exception.
	EXPECT_FALSE(pf::protectExistingFile(dir / "absent"));
	EXPECT_FALSE(pf::protectExistingDirectory(dir / "absent"));
}

TEST_F(PrivateFiles, ExclusiveWriteNeverReplaces)
{
	const auto file = root / "f";
	writeFile(file, "original");
	EXPECT_EQ(errnoOf([&] { pf::writePrivately("new", file, false); }), EEXIST);
	EXPECT_EQ(readFile(file), "original");
	EXPECT_TRUE(hiddenEntries(root.path()).empty());

	// A dangling link is something that exists too.
	fs::create_symlink(root / "nowhere", root / "link");
	// A check that follows links, as fs::exists() does, would call this path free, and writing
	// through it would create "nowhere".
	EXPECT_EQ(errnoOf([&] { pf::writePrivately("new", root / "link", false); }), EEXIST);
	EXPECT_TRUE(isSymlink(root / "link"));
	EXPECT_FALSE(fs::exists(root / "nowhere"));
}

TEST_F(PrivateFiles, LinksAreRefusedNeverFollowedNorDestroyed)
{
	TempDir elsewhere;
	const auto target = elsewhere / "real";
	// Mode 0644 serves as a tell-tale: a chmod that went through the link would turn up on the
	// target.
	writeFile(target, "theirs", 0644);
	const auto link = root / "config.ini";
	fs::create_symlink(target, link);

	EXPECT_EQ(errnoOf([&] { pf::readPrivately(link); }), ELOOP);
	EXPECT_EQ(errnoOf([&] { pf::protectExistingFile(link); }), ELOOP);
	EXPECT_EQ(errnoOf([&] { pf::writePrivately("ours", link, true); }), ELOOP);
	EXPECT_EQ(errnoOf([&] { pf::removePrivately(link); }), ELOOP);
	EXPECT_TRUE(isSymlink(link));
	EXPECT_EQ(readFile(target), "theirs");
	EXPECT_EQ(modeOf(target), 0644u);
	EXPECT_TRUE(hiddenEntries(root.path()).empty());

	// A private folder that is a link is refused as well.
	fs::create_directory_symlink(elsewhere.path(), root / "dirlink");
	EXPECT_EQ(errnoOf([&] { pf::prepareDirectory(root / "dirlink"); }), ELOOP);
	// Here the link is the parent folder and not the last part of the path, so checking the file
	// name alone would not be enough.
	EXPECT_EQ(errnoOf([&] { pf::writePrivately("x", root / "dirlink" / "f", true); }), ELOOP);
	EXPECT_FALSE(fs::exists(elsewhere / "f"));
}

TEST_F(PrivateFiles, ItemsOfTheWrongTypeAreRefused)
{
	fs::create_directory(root / "adir");
	writeFile(root / "afile", "x");
	EXPECT_TRUE(throwsWrongType([&] { pf::readPrivately(root / "adir"); }));
	EXPECT_TRUE(throwsWrongType([&] { pf::writePrivately("x", root / "adir", true); }));
	EXPECT_TRUE(fs::is_directory(root / "adir"));
	// A plain file where a folder is needed gives errno ENOTDIR, not the wrong-type error of the
	// cases around it.
	EXPECT_EQ(errnoOf([&] { pf::prepareDirectory(root / "afile"); }), ENOTDIR);
	EXPECT_TRUE(throwsWrongType([&] {
		auto fd = ::open((root / "afile").c_str(), O_RDONLY);
		UniqueFd owner(fd);
		// The descriptor is open on a regular file while a folder is asked for, so the type has to
		// be checked on the descriptor itself.
		pf::protectDescriptor(fd, pf::ItemKind::directory, 0700);
	}));
	::mkfifo((root / "fifo").c_str(), 0644);
	// Opening a FIFO for reading normally waits for a writer. None exists here, so a plain
	// blocking open would hang the test instead of failing it.
	EXPECT_TRUE(throwsWrongType([&] { pf::readPrivately(root / "fifo"); }));
	EXPECT_TRUE(throwsWrongType([&] { pf::writePrivately("x", root / "fifo", true); }));
	struct stat st;
	EXPECT_TRUE(::lstat((root / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
	EXPECT_TRUE(hiddenEntries(root.path()).empty());
}

// Files written outside the application's own folders (an export, say) leave the
// folder's mode and access list exactly as they were.
TEST(PrivateFilesExport, ForeignFolderKeepsItsModeAndAcl)
{
	TempDir documents;
	::chmod(documents.path().c_str(), 0755);
	// ACLs are optional here: without them the mode checks still run and only the list checks are
	// skipped.
	bool acl = addAclEntry(documents.path()) && addAclEntry(documents.path(), "system.posix_acl_default");
	// Has to be read after the ACL is set, because the ACL mask appears as the group bits: 0755
	// turns into 0775 with a mask of 7.
	const mode_t before = modeOf(documents.path());

	pf::writePrivately("exported", documents / "config.ini", true);
	pf::writePrivately("again", documents / "config.ini", true);
	EXPECT_EQ(readFile(documents / "config.ini"), "again");
	EXPECT_EQ(modeOf(documents / "config.ini"), 0600u);
	EXPECT_EQ(modeOf(documents.path()), before);
	if (acl) {
		EXPECT_TRUE(hasXattr(documents.path(), "system.posix_acl_access"));
		EXPECT_TRUE(hasXattr(documents.path(), "system.posix_acl_default"));
	}
	EXPECT_TRUE(hiddenEntries(documents.path()).empty());
}

TEST_F(PrivateFiles, CreateEmptyFileAcceptsAnExistingOne)
{
	const auto marker = root / ".marker";
	pf::createEmptyPrivateFile(marker);
	EXPECT_EQ(modeOf(marker), 0600u);
	// Loosens the mode and adds content, so the second call must tighten the file to 0600 without
	// emptying it.
	writeFile(marker, "kept", 0644);
	pf::createEmptyPrivateFile(marker);
	EXPECT_EQ(readFile(marker), "kept");
	EXPECT_EQ(modeOf(marker), 0600u);
}

TEST_F(PrivateFiles, RemoveUnlinksAndIgnoresMissingFiles)
{
	writeFile(root / "f", "x");
	pf::removePrivately(root / "f");
	EXPECT_FALSE(fs::exists(root / "f"));
	// The file is already gone; an exception from this call would fail the test.
	pf::removePrivately(root / "f");
}

TEST_F(PrivateFiles, InstallDirectoryAppearsWithItsMarker)
{
	const auto dir = root / "parent" / "Rovuzo";
	pf::installDirectoryPrivately(dir, ".pending");
	EXPECT_EQ(modeOf(dir), 0700u);
	EXPECT_EQ(modeOf(dir / ".pending"), 0600u);
	// entries() also lists hidden names, so this shows that no staging folder remains beside the
	// result.
	EXPECT_EQ(entries(root / "parent"), std::vector<std::string>{"Rovuzo"});

	// An existing folder is only protected: nothing is added or changed inside.
	pf::removePrivately(dir / ".pending");
	writeFile(dir / "keep", "1");
	::chmod(dir.c_str(), 0755);
	bool stepRan = false;
	// The step belongs to building a new folder, so it must not run when the folder already
	// exists.
	pf::installDirectoryPrivately(dir, ".pending", [&](const fs::path &) { stepRan = true; });
	EXPECT_FALSE(stepRan);
	EXPECT_EQ(entries(dir), std::vector<std::string>{"keep"});
	EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(PrivateFiles, InstallDirectoryCleansUpAfterAFailedStep)
{
	const auto dir = root / "Rovuzo";
	EXPECT_THROW(pf::installDirectoryPrivately(dir, ".pending",
			     [](const fs::path &staging) {
				     // The marker is in place before the step runs, so a folder can't appear under
				     // its final name without it.
				     EXPECT_TRUE(fs::exists(staging / ".pending"));
				     throw PosixError(ENOSPC, "full");
			     }),
		PosixError);
	EXPECT_FALSE(fs::exists(dir));
	// The exception reaches the caller only after the staging folder and its marker have been
	// removed.
	EXPECT_TRUE(entries(root.path()).empty());
}

TEST_F(PrivateFiles, InstallDirectoryLosingTheRaceAcceptsTheWinner)
{
	const auto dir = root / "Rovuzo";
	// The step creates the target itself, playing another process that finishes first while this
	// one is still staging.
	pf::installDirectoryPrivately(dir, ".pending", [&](const fs::path &) {
		fs::create_directory(dir);
		writeFile(dir / "winner", "1");
	});
	// The winner's content stays as it was: no marker is merged in, though the folder is still
	// tightened to 0700.
	EXPECT_EQ(entries(dir), std::vector<std::string>{"winner"});
	EXPECT_EQ(modeOf(dir), 0700u);
	EXPECT_EQ(entries(root.path()), std::vector<std::string>{"Rovuzo"});
}

TEST_F(PrivateFiles, CopyIfAbsentCopiesFilesFoldersAndLinks)
{
	TempDir source;
	writeFile(source / "journal", "line 1\nline 2\n", 0644);
	fs::create_directories(source / "Sounds" / "nested");
	writeFile(source / "Sounds" / "a.wav", "AAAA");
	writeFile(source / "Sounds" / "nested" / "b.wav", "BBBB");
	// The link text is relative, so a copy that keeps it as a link points to the copied a.wav and
	// not back into the source.
	fs::create_symlink("a.wav", source / "Sounds" / "alias.wav");

	EXPECT_TRUE(pf::copyIfAbsent(source / "journal", root / "journal"));
	EXPECT_EQ(readFile(root / "journal"), "line 1\nline 2\n");
	EXPECT_EQ(modeOf(root / "journal"), 0600u);
	EXPECT_TRUE(pf::copyIfAbsent(source / "Sounds", root / "Sounds"));
	EXPECT_EQ(readFile(root / "Sounds" / "nested" / "b.wav"), "BBBB");
	EXPECT_TRUE(isSymlink(root / "Sounds" / "alias.wav"));
	EXPECT_EQ(fs::read_symlink(root / "Sounds" / "alias.wav"), "a.wav");
	EXPECT_TRUE(hiddenEntries(root.path()).empty());

	// An existing target is kept; a missing source copies nothing.
	writeFile(root / "mine", "mine");
	// The return value says whether something was copied, so an existing target and a missing
	// source both give false.
	EXPECT_FALSE(pf::copyIfAbsent(source / "journal", root / "mine"));
	EXPECT_EQ(readFile(root / "mine"), "mine");
	EXPECT_FALSE(pf::copyIfAbsent(source / "absent", root / "absent"));
	EXPECT_FALSE(fs::exists(root / "absent"));
	// The source is never changed.
	EXPECT_EQ(modeOf(source / "journal"), 0644u);
}

TEST_F(PrivateFiles, LockSerialisesThreadsAndProcesses)
{
	const auto lockFile = root / ".lock";
	std::atomic<bool> secondHolds{false};
	// Declared outside the block so that join() comes after the lock is released; joining while it
	// is held would leave both threads waiting.
	std::thread second;
	{
		pf::FileLock lock(lockFile);
		EXPECT_EQ(modeOf(lockFile), 0600u);

		// Another process cannot take the file lock meanwhile.
		pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			// The child opens the file anew because a flock belongs to the open file description;
			// an inherited descriptor would share the parent's lock and prove nothing.
			int fd = ::open(lockFile.c_str(), O_RDWR);
			// Exit code 0 means the lock was refused as expected, 1 that it was granted, and 2 any
			// other error. _exit() keeps the child from running the parent's cleanup.
			_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : (errno == EWOULDBLOCK ? 0 : 2));
		}
		int status = 0;
		::waitpid(child, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

		second = std::thread([&] {
			pf::FileLock inner(lockFile);
			secondHolds = true;
		});
		// Gives the thread time to reach the lock. If it starts later than that, the check below
		// only proves less; it does not fail.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(secondHolds.load());
	}
	second.join();
	EXPECT_TRUE(secondHolds.load());
	EXPECT_TRUE(fs::exists(lockFile)); // never removed
}

// A lock held for good (a hung process, a hung thread) fails the waiter with
// ETIMEDOUT after the timeout instead of blocking it for good.
TEST_F(PrivateFiles, LockWaitsABoundedTime)
{
	const auto lockFile = root / ".lock";
	// The child sends one byte once it holds the lock, so the parent does not start its timed wait
	// too early.
	int ready[2];
	ASSERT_EQ(0, ::pipe(ready));
	pid_t holder = ::fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
		if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
			_exit(1);
		(void)!::write(ready[1], "x", 1);
		// Keeps the lock until the process is killed; the kernel then drops it along with the
		// descriptor.
		for (;;)
			::pause();
	}
	::close(ready[1]);
	char c;
	// The parent has closed its own write end, so a child that exits without the lock makes read()
	// return 0 and the test stops instead of hanging.
	ASSERT_EQ(1, ::read(ready[0], &c, 1));
	::close(ready[0]);
	EXPECT_EQ(errnoOf([&] { pf::FileLock lock(lockFile, std::chrono::milliseconds(200)); }), ETIMEDOUT);
	::kill(holder, SIGKILL);
	::waitpid(holder, nullptr, 0);
	// Once the holder is gone the lock is taken again.
	EXPECT_NO_THROW(pf::FileLock lock(lockFile, std::chrono::milliseconds(5000)));

	// A thread of this process that keeps the lock.
	std::atomic<bool> held{false}, release{false};
	std::thread owner([&] {
		pf::FileLock lock(lockFile);
		held = true;
		while (!release)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	// Without this wait the main thread could take the lock first and no timeout would occur.
	while (!held)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(errnoOf([&] { pf::FileLock lock(lockFile, std::chrono::milliseconds(100)); }), ETIMEDOUT);
	release = true;
	owner.join();
	EXPECT_NO_THROW(pf::FileLock lock(lockFile, std::chrono::milliseconds(5000)));
}

TEST_F(PrivateFiles, LockFileThatIsALinkIsRefused)
{
	TempDir elsewhere;
	writeFile(elsewhere / "target", "x", 0644);
	fs::create_symlink(elsewhere / "target", root / ".lock");
	EXPECT_EQ(errnoOf([&] { pf::FileLock lock(root / ".lock"); }), ELOOP);
	// The target keeps its mode, so the lock file was not tightened through the link.
	EXPECT_EQ(modeOf(elsewhere / "target"), 0644u);
	// The process-wide mutex was released: the lock can be tried again.
	EXPECT_EQ(errnoOf([&] { pf::FileLock lock(root / ".lock"); }), ELOOP);
}

TEST(PrivateFilesErrors, PosixErrorCarriesTheErrno)
{
	EXPECT_EQ(PosixError(ENOENT).errnum(), ENOENT);
	EXPECT_EQ(PosixError(ENOENT).code(), std::errc::no_such_file_or_directory);
	// Zero means "no error", and errnoOf() returns it when nothing was thrown, so an error built
	// from 0 has to report another number.
	EXPECT_EQ(PosixError(0).errnum(), EIO);
}

} // namespace
} // namespace rovuzo
