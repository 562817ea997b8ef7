/*
 * Reads, writes, copies and removes files and folders that only their owner should reach. Folders
 * named to registerPrivateRoot, with everything below them, count as private: they are opened
 * without following a final link and their mode is enforced. openProtected and protectDescriptor
 * do that work for nearly every other function here. New content is built under a temporary dot
 * name, moved into place by a rename and made durable with fsync. FileLock adds a lock with a
 * deadline, between threads by a mutex and between processes by flock.
 */
#include <rovuzo/core/config/private_files.h>

#include <rovuzo/core/support/uuid.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo {

namespace {

// Zero or a negative number would describe no error, so it becomes EIO.
int knownErrno(int err)
{
	return err > 0 ? err : EIO;
}

} // namespace

PosixError::PosixError(int errnum, const std::string &what)
    : std::system_error(knownErrno(errnum), std::generic_category(), what)
{
}

FileError::FileError(Code code, const std::string &what) : std::runtime_error(what), code_(code) {}

// Closes the descriptor held so far before taking over the other one; the self check keeps a move
// onto itself from closing it.
UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
	if (this != &other) {
		reset();
		fd_ = other.release();
	}
	return *this;
}

int UniqueFd::release() noexcept
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

// Ignores errors from closing and can be repeated; use close() where a failure matters.
void UniqueFd::reset() noexcept
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

// Ownership is given up first, so the number is not closed a second time when this throws. After
// EINTR Linux has already released the descriptor, so that is no failure.
void UniqueFd::close()
{
	int fd = release();
	if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
		throw PosixError(errno, "close");
}

namespace private_files {

namespace {

// The default argument is evaluated at each call, so errno must still be the one of the failed
// call.
[[noreturn]] void throwErrno(const std::string &what, int err = errno)
{
	throw PosixError(err, what);
}

[[noreturn]] void throwWrongType(const std::string &what)
{
	throw FileError(FileError::Code::fileWriteNoPermission, what + ": not of the expected type");
}

// Gives one spelling per folder for comparing: "/a/b/../c/" becomes "/a/c". It works on the text
// alone and resolves no links. The root keeps its slash because it has no relative part.
fs::path normalDirectory(const fs::path &dir)
{
	fs::path p = fs::absolute(dir).lexically_normal();
	if (!p.has_filename() && p.has_relative_path())
		p = p.parent_path();
	return p;
}

// Allocated once and not destroyed, so it can still be used while other static objects are torn
// down.
std::mutex &rootsMutex()
{
	static auto *m = new std::mutex;
	return *m;
}

std::vector<fs::path> &roots()
{
	static auto *r = new std::vector<fs::path>;
	return *r;
}

fs::path parentOf(const fs::path &file)
{
	fs::path parent = file.parent_path();
	return parent.empty() ? fs::path(".") : parent;
}

// Refuses paths that name no item of their own, such as "a/" or "..", before a temporary name is
// built from them.
std::string lastComponent(const fs::path &file)
{
	std::string name = file.filename().string();
	if (name.empty() || name == "." || name == "..")
		throw PosixError(EINVAL, file.string() + ": no file name");
	return name;
}

void fsyncRetrying(int fd, const std::string &what)
{
	while (::fsync(fd) != 0) {
		if (errno != EINTR)
			throwErrno("fsync " + what);
	}
}

// A missing attribute, or a file system without attributes, already is the wanted state.
void removeXattr(int fd, const char *name)
{
	if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
		throwErrno(std::string("fremovexattr ") + name);
}

// Creates the missing folders of `dir` with mode 0700; existing ones are left alone.
void makeDirectories(const fs::path &dir)
{
	fs::path p = fs::absolute(dir).lexically_normal();
	fs::path built;
	for (const auto &part : p) {
		built /= part;
		// The root exists already, and a trailing slash gives an empty part.
		if (part.empty() || part == built.root_path() || part == built.root_name() ||
			part == built.root_directory())
			continue;
		// EEXIST also comes up for a plain file of that name; the next mkdir or the check at the
		// end reports it.
		if (::mkdir(built.c_str(), directoryPermissions) != 0 && errno != EEXIST)
			throwErrno("mkdir " + built.string());
	}
	struct stat st;
	if (::stat(p.c_str(), &st) != 0)
		throwErrno("stat " + p.string());
	if (!S_ISDIR(st.st_mode))
		throwWrongType(p.string());
}

bool isNoSuchItem(int err)
{
	return err == ENOENT || err == ENOTDIR;
}

// Opens a folder to work in. A private folder is prepared first (created or
// protected, never followed when it is a link); any other folder is created when
// missing and otherwise opened as it is.
UniqueFd openWorkingDirectory(const fs::path &dir)
{
	prepareDirectory(dir);
	// With missingAllowed false the call returns a descriptor or throws, so the optional always
	// holds a value here.
	if (isPrivateDirectory(dir))
		return std::move(*openProtected(dir, ItemKind::directory, directoryPermissions, false));
	UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd)
		throwErrno("open " + dir.string());
	return fd;
}

// renameat2(RENAME_NOREPLACE), with an equivalent for file systems that lack it.
int renameExclusive(int fromDir, const char *from, int toDir, const char *to)
{
	if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
		return 0;
	// These two codes mean the flag or the call is not supported; others, EEXIST among them, are
	// the real answer.
	if (errno != EINVAL && errno != ENOSYS)
		return -1;
	struct stat st;
	if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return -1;
	if (!S_ISDIR(st.st_mode)) {
		// A hard link never replaces an existing name.
		if (::linkat(fromDir, from, toDir, to, 0) != 0)
			return -1;
		::unlinkat(fromDir, from, 0);
		return 0;
	}
	// Folders cannot be hard-linked, so the target is looked up first, and EEXIST is set as
	// renameat2 would set it.
	if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		errno = EEXIST;
		return -1;
	}
	return ::renameat(fromDir, from, toDir, to);
}

std::string uniqueSuffix()
{
	return Uuid().string();
}

// Removes a temporary item unless disarmed.
class TemporaryItem {
public:
	// Borrows the descriptor: it must stay open as long as the guard lives, so callers declare the
	// folder's UniqueFd before the guard.
	TemporaryItem(int dirFd, std::string name, bool directory)
	    : dirFd_(dirFd), name_(std::move(name)), directory_(directory)
	{
	}
	TemporaryItem(const TemporaryItem &) = delete;
	TemporaryItem &operator=(const TemporaryItem &) = delete;
	~TemporaryItem()
	{
		if (armed_) {
			// A folder is removed with its content by path, so setDirectoryPath must have been
			// called for it; a file is removed relative to the open folder.
			if (directory_)
				removeQuietly(dirPath_ / name_);
			else
				::unlinkat(dirFd_, name_.c_str(), 0);
		}
	}
	void setDirectoryPath(fs::path p) { dirPath_ = std::move(p); }
	// Call it once the rename has succeeded, when the item belongs under its final name.
	void disarm() { armed_ = false; }

private:
	int dirFd_;
	std::string name_;
	bool directory_;
	fs::path dirPath_;
	bool armed_ = true;
};

std::mutex &lockRegistryMutex()
{
	static auto *m = new std::mutex;
	return *m;
}

} // namespace

// A mutex with a deadline, made of a plain mutex and a condition variable
// (std::timed_mutex waits in pthread_mutex_clocklock, which ThreadSanitizer
// does not see, so it would miss every ordering this lock gives).
class FileLock::ProcessMutex {
public:
	bool lockUntil(std::chrono::steady_clock::time_point deadline)
	{
		std::unique_lock lock(mutex_);
		// The condition is tested once more at the deadline, so a lock freed at the last moment is
		// still taken.
		if (!freed_.wait_until(lock, deadline, [this] { return !held_; }))
			return false;
		held_ = true;
		return true;
	}

	void unlock()
	{
		{
			std::lock_guard lock(mutex_);
			held_ = false;
		}
		// Only one waiter can take the lock, so waking one is enough. The mutex is free by then,
		// and the woken thread need not wait for it.
		freed_.notify_one();
	}

private:
	std::mutex mutex_;
	std::condition_variable freed_;
	bool held_ = false;
};

// Serves as a deleter but only unlocks; the mutex itself belongs to the registry in
// processMutexFor.
void FileLock::ReleaseProcessMutex::operator()(ProcessMutex *mutex) const noexcept
{
	mutex->unlock();
}

namespace {

// Threads that name the same lock file get the same mutex, as the key is the absolute normalized
// path. Entries are not removed, so the returned reference stays valid.
FileLock::ProcessMutex &processMutexFor(const fs::path &lockFile)
{
	static auto *mutexes = new std::map<std::string, std::unique_ptr<FileLock::ProcessMutex>>;
	std::string key = fs::absolute(lockFile).lexically_normal().string();
	std::lock_guard guard(lockRegistryMutex());
	auto &slot = (*mutexes)[key];
	if (!slot)
		slot = std::make_unique<FileLock::ProcessMutex>();
	return *slot;
}

} // namespace

void registerPrivateRoot(const fs::path &dir)
{
	fs::path p = normalDirectory(dir);
	std::lock_guard guard(rootsMutex());
	if (std::find(roots().begin(), roots().end(), p) == roots().end())
		roots().push_back(std::move(p));
}

// True for a registered root and anything below it. Comparing part by part keeps "/data/app2" from
// matching the root "/data/app".
bool isPrivateDirectory(const fs::path &dir)
{
	fs::path p = normalDirectory(dir);
	std::lock_guard guard(rootsMutex());
	for (const auto &root : roots()) {
		auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
		if (r == root.end())
			return true;
	}
	return false;
}

// Works on an open descriptor, so the item checked is the item changed, even if the name is
// replaced meanwhile. The type is tested before the mode is set.
void protectDescriptor(int fd, ItemKind kind, mode_t mode)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		throwErrno("fstat");
	mode_t expected = kind == ItemKind::file ? S_IFREG : S_IFDIR;
	if ((st.st_mode & S_IFMT) != expected)
		throwWrongType(kind == ItemKind::file ? "expected a regular file" : "expected a directory");
	if (::fchmod(fd, mode) != 0)
		throwErrno("fchmod");
	// An access list could grant more than the mode shows. A folder's default list would also be
	// passed on to new entries.
	removeXattr(fd, "system.posix_acl_access");
	if (kind == ItemKind::directory)
		removeXattr(fd, "system.posix_acl_default");
}

// Opens an item and enforces its type and mode. nullopt comes back only for a missing item with
// missingAllowed; a link as the last part of the path fails with ELOOP.
std::optional<UniqueFd> openProtected(const fs::path &path, ItemKind kind, mode_t mode, bool missingAllowed)
{
	// O_NONBLOCK keeps the open from waiting on a named pipe without a writer; protectDescriptor
	// then rejects it as the wrong type.
	int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
	if (kind == ItemKind::directory)
		flags |= O_DIRECTORY;
	UniqueFd fd(::open(path.c_str(), flags));
	if (!fd) {
		int err = errno;
		if (missingAllowed && err == ENOENT)
			return std::nullopt;
		// Linux reports a link opened as a folder as ENOTDIR; it is a link all the same.
		struct stat st;
		if (err == ENOTDIR && kind == ItemKind::directory && ::lstat(path.c_str(), &st) == 0 &&
			S_ISLNK(st.st_mode))
			err = ELOOP;
		throwErrno("open " + path.string(), err);
	}
	// protectDescriptor knows no path, so it is added to the message here.
	try {
		protectDescriptor(fd.get(), kind, mode);
	} catch (const FileError &e) {
		throw FileError(e.code(), path.string() + ": " + e.what());
	}
	return fd;
}

bool protectExistingFile(const fs::path &file)
{
	return openProtected(file, ItemKind::file, filePermissions, true).has_value();
}

bool protectExistingDirectory(const fs::path &dir)
{
	return openProtected(dir, ItemKind::directory, directoryPermissions, true).has_value();
}

// A folder outside the private roots is accepted as it is, links included, and created when
// missing. A private one is created when missing and protected in either case.
void prepareDirectory(const fs::path &dir)
{
	if (!isPrivateDirectory(dir)) {
		struct stat st;
		if (::stat(dir.c_str(), &st) == 0) {
			if (!S_ISDIR(st.st_mode))
				throwWrongType(dir.string());
			return;
		}
		if (errno != ENOENT)
			throwErrno("stat " + dir.string());
		makeDirectories(dir);
		return;
	}
	if (openProtected(dir, ItemKind::directory, directoryPermissions, true))
		return;
	// Creation may fail while another process creates the same folder, so the error is held back
	// and the second open decides. If that fails too, the creation error is thrown, as it names
	// the cause.
	std::exception_ptr creationError;
	try {
		makeDirectories(dir);
	} catch (...) {
		creationError = std::current_exception();
	}
	try {
		openProtected(dir, ItemKind::directory, directoryPermissions, false);
	} catch (...) {
		if (creationError)
			std::rethrow_exception(creationError);
		throw;
	}
}

// Makes new, renamed and deleted names in the folder durable; syncing a file does not cover its
// name.
void syncDirectory(const fs::path &dir)
{
	// Folders that are not ours may be reached through a link.
	int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
	if (isPrivateDirectory(dir))
		flags |= O_NOFOLLOW;
	UniqueFd fd(::open(dir.c_str(), flags));
	if (!fd)
		throwErrno("open " + dir.string());
	fsyncRetrying(fd.get(), dir.string());
}

void writeAll(int fd, std::string_view data, const std::string &what)
{
	while (!data.empty()) {
		// A write may take only part of the data: of 10 bytes with 4 written, the next pass sends
		// the other 6.
		ssize_t n = ::write(fd, data.data(), data.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno("write " + what);
		}
		if (n == 0) // nothing written and no error: give up instead of spinning
			throw PosixError(EIO, "write " + what);
		data.remove_prefix(static_cast<std::size_t>(n));
	}
}

std::string readAll(int fd, const std::string &what)
{
	std::string out;
	char buf[65536];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno("read " + what);
		}
		if (n == 0)
			return out;
		out.append(buf, static_cast<std::size_t>(n));
	}
}

// Follows links and leaves the permissions alone, unlike readPrivately.
std::string readUnprotected(const fs::path &file)
{
	UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		throwErrno("open " + file.string());
	return readAll(fd.get(), file.string());
}

// Tightens the file's mode before reading; nullopt means the file is missing.
std::optional<std::string> readPrivately(const fs::path &file)
{
	auto fd = openProtected(file, ItemKind::file, filePermissions, true);
	if (!fd)
		return std::nullopt;
	return readAll(fd->get(), file.string());
}

// Readers see either the old content or the whole new one, since the data is written to a
// temporary file and renamed. With replaceExisting false an existing name fails with EEXIST, which
// writeBackup, createEmptyPrivateFile and copyIfAbsent rely on.
void writePrivately(std::string_view data, const fs::path &target, bool replaceExisting)
{
	const fs::path parent = parentOf(target);
	const std::string name = lastComponent(target);
	// The steps below go through this descriptor, so they hit the same folder even if its path
	// changes meanwhile.
	UniqueFd dir = openWorkingDirectory(parent);

	if (replaceExisting) {
		// Only a file we can open and protect is replaced: a link (ELOOP; it would
		// be destroyed), an item of another type or a file we may not read or
		// change is reported and kept.
		UniqueFd existing(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
		if (existing)
			protectDescriptor(existing.get(), ItemKind::file, filePermissions);
		else if (errno != ENOENT)
			throwErrno("open " + target.string());
	}

	// In the target's own folder, because a rename cannot cross file systems. The dot keeps it out
	// of visibleEntries.
	const std::string temporary = "." + name + ".write-" + uniqueSuffix();
	UniqueFd fd(::openat(
		dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, filePermissions));
	if (!fd)
		throwErrno("open " + (parent / temporary).string());
	// From here an exception removes the temporary file.
	TemporaryItem guard(dir.get(), temporary, false);

	// The umask may have cut the mode given to openat, and the folder's default access list may
	// have been inherited.
	protectDescriptor(fd.get(), ItemKind::file, filePermissions);
	writeAll(fd.get(), data, target.string());
	// The content must be on disk before the rename, or a crash could leave the new name with
	// incomplete data.
	fsyncRetrying(fd.get(), target.string());
	// Closed by hand so that a late write error is reported while the old file is still in place.
	fd.close();

	int rc = replaceExisting ? ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str())
				 : renameExclusive(dir.get(), temporary.c_str(), dir.get(), name.c_str());
	if (rc != 0)
		throwErrno("rename " + target.string());
	guard.disarm();

	// Checks what now stands under the name. ENOENT becomes EIO, so a file that vanished after the
	// rename is not taken for one that was never there.
	UniqueFd placed(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
	if (!placed)
		throw PosixError(errno == ENOENT ? EIO : errno, "open " + target.string());
	protectDescriptor(placed.get(), ItemKind::file, filePermissions);
	placed.reset();
	fsyncRetrying(dir.get(), parent.string());
}

// An existing file keeps its content and only gets its mode enforced.
void createEmptyPrivateFile(const fs::path &file)
{
	try {
		writePrivately({}, file, false);
	} catch (const PosixError &e) {
		if (e.errnum() != EEXIST)
			throw;
		if (!openProtected(file, ItemKind::file, filePermissions, true))
			throw PosixError(EIO, file.string() + ": vanished");
	}
}

// Makes a folder appear complete or not at all: it is filled under a staging name and then
// renamed. If the folder exists already, `step` is not run. If `step` throws, the staging folder
// is removed.
void installDirectoryPrivately(
	const fs::path &dir, std::string_view markerName, const std::function<void(const fs::path &)> &step)
{
	const fs::path parent = parentOf(dir);
	const std::string name = lastComponent(dir);
	if (openProtected(dir, ItemKind::directory, directoryPermissions, true)) {
		syncDirectory(parent);
		return;
	}
	makeDirectories(parent);

	const std::string stagingName = "." + name + ".prepare-" + uniqueSuffix();
	const fs::path staging = parent / stagingName;
	if (::mkdir(staging.c_str(), directoryPermissions) != 0)
		throwErrno("mkdir " + staging.string());
	// The folder variant of the guard works by path, so no descriptor is needed.
	TemporaryItem guard(-1, stagingName, true);
	guard.setDirectoryPath(parent);

	openProtected(staging, ItemKind::directory, directoryPermissions, false);
	// Created before `step` runs, so the marker is there when the folder gets its final name.
	createEmptyPrivateFile(staging / std::string(markerName));
	syncDirectory(staging);
	if (step)
		step(staging);

	if (renameExclusive(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str()) == 0) {
		guard.disarm();
		if (!openProtected(dir, ItemKind::directory, directoryPermissions, true))
			throw PosixError(EIO, dir.string() + ": missing after rename");
		syncDirectory(parent);
		return;
	}
	// Saved at once, because the calls below can change errno.
	int err = errno;
	// Someone else installed the folder in the meantime: theirs is used and the guard removes
	// ours.
	if (err == EEXIST || err == ENOTEMPTY) {
		if (openProtected(dir, ItemKind::directory, directoryPermissions, true)) {
			syncDirectory(parent);
			return;
		}
		throw PosixError(EEXIST, "rename " + dir.string());
	}
	throwErrno("rename " + dir.string(), err);
}

// A missing file counts as removed. Opening it first makes a link or another type of item an error
// instead of deleting it.
void removePrivately(const fs::path &file)
{
	if (!openProtected(file, ItemKind::file, filePermissions, true))
		return;
	const fs::path parent = parentOf(file);
	// Earlier changes in the folder, such as a newly written file, become durable before this name
	// goes; the second sync covers the deletion.
	syncDirectory(parent);
	if (::unlink(file.c_str()) != 0 && errno != ENOENT)
		throwErrno("unlink " + file.string());
	syncDirectory(parent);
}

// Looks at the name itself, so a dangling link exists. Errors that leave the answer open are
// thrown.
bool itemExists(const fs::path &path)
{
	struct stat st;
	if (::lstat(path.c_str(), &st) == 0)
		return true;
	if (isNoSuchItem(errno))
		return false;
	throwErrno("stat " + path.string());
}

void removeQuietly(const fs::path &path) noexcept
{
	std::error_code ec;
	fs::remove_all(path, ec);
}

// Copies a file, a link or a folder tree. True means this call put the target in place; false
// means the target was there, the source is missing or it is another type, such as a pipe.
bool copyIfAbsent(const fs::path &source, const fs::path &target)
{
	if (itemExists(target))
		return false;
	struct stat st;
	if (::lstat(source.c_str(), &st) != 0) {
		if (isNoSuchItem(errno))
			return false;
		throwErrno("stat " + source.string());
	}

	if (S_ISREG(st.st_mode)) {
		UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
		if (!in)
			throwErrno("open " + source.string());
		std::string data = readAll(in.get(), source.string());
		in.reset();
		try {
			writePrivately(data, target, false);
		} catch (const PosixError &e) {
			// The target appeared after the check at the top, which is the same outcome as finding
			// it there.
			if (e.errnum() == EEXIST)
				return false;
			throw;
		}
		return true;
	}
	if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
		return false;

	const fs::path parent = parentOf(target);
	const std::string name = lastComponent(target);
	UniqueFd dir = openWorkingDirectory(parent);
	const std::string temporary = "." + name + ".copy-" + uniqueSuffix();
	// Set up before the item exists; removing a name that is not there does no harm.
	TemporaryItem guard(dir.get(), temporary, S_ISDIR(st.st_mode));
	guard.setDirectoryPath(parent);

	if (S_ISLNK(st.st_mode)) {
		// Some file systems report size 0 for a link, hence the fallback of 256.
		std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
		ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
		if (n < 0)
			throwErrno("readlink " + source.string());
		link.resize(static_cast<std::size_t>(n));
		if (::symlinkat(link.c_str(), dir.get(), temporary.c_str()) != 0)
			throwErrno("symlink " + (parent / temporary).string());
	} else {
		if (::mkdirat(dir.get(), temporary.c_str(), directoryPermissions) != 0)
			throwErrno("mkdir " + (parent / temporary).string());
		const fs::path staging = parent / temporary;
		// Collected first so that the stream is closed before the recursion, and deep trees do not
		// pile up open descriptors.
		std::vector<std::string> names;
		{
			std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(source.c_str()), ::closedir);
			if (!d)
				throwErrno("opendir " + source.string());
			errno = 0;
			while (struct dirent *e = ::readdir(d.get())) {
				std::string entry = e->d_name;
				if (entry != "." && entry != "..")
					names.push_back(std::move(entry));
			}
			if (errno != 0)
				throwErrno("readdir " + source.string());
		}
		// The staging folder is new, so false here means the entry vanished or has a type that is
		// not copied; the rest goes on.
		for (const auto &entry : names)
			copyIfAbsent(source / entry, staging / entry);
		syncDirectory(staging);
	}

	if (renameExclusive(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
		if (errno == EEXIST || errno == ENOTEMPTY)
			return false;
		throwErrno("rename " + target.string());
	}
	guard.disarm();
	fsyncRetrying(dir.get(), parent.string());
	return true;
}

// One deadline covers both waits: time spent on the mutex is missing for flock. Throws ETIMEDOUT
// when it passes.
FileLock::FileLock(const fs::path &lockFile, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	auto timedOut = [&] {
		throw PosixError(ETIMEDOUT, "lock " + lockFile.string() + ": still held by another user after " +
						    std::to_string(timeout.count()) + " ms");
	};
	ProcessMutex &processMutex = processMutexFor(lockFile);
	if (!processMutex.lockUntil(deadline))
		timedOut();
	// Taken over at once, so a later exception in this constructor still unlocks the mutex.
	processLock_.reset(&processMutex);
	fd_ = UniqueFd(
		::open(lockFile.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC, filePermissions));
	if (!fd_)
		throwErrno("open " + lockFile.string());
	protectDescriptor(fd_.get(), ItemKind::file, filePermissions);
	// Another process may hold the lock for good (a hung instance): poll
	// instead of blocking, and give up at the deadline.
	auto pause = std::chrono::milliseconds(1);
	while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			throwErrno("flock " + lockFile.string());
		const auto now = std::chrono::steady_clock::now();
		if (now >= deadline)
			timedOut();
		// Pauses double from 1 ms through 32 ms and then stay at 50 ms, but a sleep is cut at the
		// deadline, so the last attempt falls close to it.
		std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
		pause = std::min(pause * 2, std::chrono::milliseconds(50));
	}
}

// The body runs before the members are destroyed, so the file lock is dropped before processLock_
// lets the next thread in.
FileLock::~FileLock()
{
	::flock(fd_.get(), LOCK_UN);
}

} // namespace private_files
} // namespace rovuzo
