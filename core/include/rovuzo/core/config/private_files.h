// Owner-only files and folders.
//
// Every private store of the application (config.ini and its backups, the call
// journal, contacts, captures) reads and writes through these primitives:
//  - folders get mode 0700 and files 0600, with every extended ACL entry removed;
//  - a symbolic link in the last path component is never followed;
//  - a file is only ever replaced atomically and durably: a temporary file in the
//    same folder is written and fsynced, renamed over the target, and the folder
//    is fsynced;
//  - writers can serialise on an advisory lock file (flock) plus a process-wide mutex.
//
// Modes and ACLs are only ever changed on folders that belong to the application:
// those at or below a root registered with registerPrivateRoot(). A file written
// into any other folder (an export chosen by the user, say) is still written
// atomically with mode 0600, but its folder is left exactly as it was.
//
// Failures are thrown as PosixError carrying the failing call's errno, or as
// FileError::fileWriteNoPermission when an item has the wrong type (a folder
// where a file is expected or the reverse, or a device, socket or fifo).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace rovuzo {

// A failed system call. code() is in the generic category, so it compares equal
// to std::errc values; errnum() is the errno (EIO when the call left none).
class PosixError : public std::system_error {
public:
	explicit PosixError(int errnum, const std::string &what = {});
	int errnum() const noexcept { return code().value(); }
};

// A file-system error that is not an errno.
class FileError : public std::runtime_error {
public:
	enum class Code {
		fileWriteNoPermission, // the item on disk is not of the expected type
	};
	FileError(Code code, const std::string &what);
	Code code() const noexcept { return code_; }

private:
	Code code_;
};

// Closes its descriptor on destruction.
class UniqueFd {
public:
	UniqueFd() = default;
	explicit UniqueFd(int fd) : fd_(fd) {}
	UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
	UniqueFd &operator=(UniqueFd &&other) noexcept;
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;
	~UniqueFd() { reset(); }

	int get() const noexcept { return fd_; }
	explicit operator bool() const noexcept { return fd_ >= 0; }
	int release() noexcept;
	void reset() noexcept;
	// Closes now and reports a failed close (the descriptor is gone either way).
	void close();

private:
	int fd_ = -1;
};

namespace private_files {

namespace fs = std::filesystem;

inline constexpr mode_t directoryPermissions = 0700;
inline constexpr mode_t filePermissions = 0600;

enum class ItemKind { file, directory };

// Marks `dir` and every folder below it as the application's own: only these are
// made owner-only when they are prepared. Registrations last for the process.
void registerPrivateRoot(const fs::path &dir);
bool isPrivateDirectory(const fs::path &dir);

// Checks the item's type, sets its mode and removes its extended ACLs.
void protectDescriptor(int fd, ItemKind kind, mode_t mode);

// Opens read-only without following a link in the last component (ELOOP), then
// protects the item. None when it is missing and `missingAllowed`.
std::optional<UniqueFd> openProtected(const fs::path &path, ItemKind kind, mode_t mode, bool missingAllowed);

bool protectExistingFile(const fs::path &file);
bool protectExistingDirectory(const fs::path &dir);

// A private folder: created with its missing parents (0700) or protected when it
// exists. A folder outside the private roots is created when missing but never
// changed when it exists.
void prepareDirectory(const fs::path &dir);

// fsync of a folder (EINTR retried).
void syncDirectory(const fs::path &dir);

// Reads `fd` to its end, or writes all of `data` to it (EINTR retried). `what`
// names the file in errors ("read …", "write …").
std::string readAll(int fd, const std::string &what);
void writeAll(int fd, std::string_view data, const std::string &what);

// The whole file as it is: a link is followed and nothing is protected. For
// files that are not ours to protect.
std::string readUnprotected(const fs::path &file);

// The whole file, read through openProtected; none when it is missing.
std::optional<std::string> readPrivately(const fs::path &file);

// Writes `data` to a new temporary file beside `target`, fsyncs it and renames it
// into place, then fsyncs the folder. With `replaceExisting` false the rename is
// exclusive and fails with EEXIST when the target exists. An existing target is
// replaced only when it can be opened and protected like any private file: a
// symbolic link is refused with ELOOP (neither followed nor replaced), an item of
// another type with fileWriteNoPermission, an unreadable file with its errno.
// The temporary file never outlives a failure. The target ends with mode 0600.
void writePrivately(std::string_view data, const fs::path &target, bool replaceExisting);

// An empty 0600 file, created exclusively; an existing regular file is accepted.
void createEmptyPrivateFile(const fs::path &file);

// Makes a private folder appear in one step, already holding an empty marker file:
// the folder is assembled under a hidden staging name beside it, `step` (when
// given) runs on the staging folder's path, and the staging folder is renamed into
// place exclusively. An existing folder is only protected. Losing the race to
// another installer is no error.
void installDirectoryPrivately(const fs::path &dir, std::string_view markerName,
	const std::function<void(const fs::path &staging)> &step = {});

// Unlinks a file (protected open first, folder synced before and after); a missing
// file does nothing.
void removePrivately(const fs::path &file);

// Copies `source` to `target` unless something already exists at `target`
// (a dangling link counts). The copy appears in one step: files are written through
// a temporary name, folders assembled under a staging name, each renamed into place
// exclusively, so an interrupted copy never leaves a partial target. Links are
// copied as links (never followed); other special files are skipped. Returns true
// when something was copied. The source is never changed.
bool copyIfAbsent(const fs::path &source, const fs::path &target);

// Removes a file or a folder tree, not following links; errors are ignored.
void removeQuietly(const fs::path &path) noexcept;

// True when anything (a dangling link included) exists at `path`; errors other
// than ENOENT/ENOTDIR are thrown.
bool itemExists(const fs::path &path);

// An exclusive advisory lock on `lockFile` (created 0600 when missing, protected,
// never removed): first a process-wide mutex for that file, then flock(LOCK_EX).
// Released in the reverse order on destruction. Not re-entrant. Waits at most
// `timeout` in all: a lock still held then (by a hung thread or process)
// fails with PosixError ETIMEDOUT instead of blocking its caller for good.
class FileLock {
public:
	static constexpr std::chrono::milliseconds defaultTimeout{5000};

	explicit FileLock(const fs::path &lockFile, std::chrono::milliseconds timeout = defaultTimeout);
	~FileLock();
	FileLock(const FileLock &) = delete;
	FileLock &operator=(const FileLock &) = delete;

	// The process-wide half: one per lock file, held by one FileLock at a time.
	class ProcessMutex;

private:
	struct ReleaseProcessMutex {
		void operator()(ProcessMutex *mutex) const noexcept;
	};
	std::unique_ptr<ProcessMutex, ReleaseProcessMutex> processLock_;
	UniqueFd fd_;
};

} // namespace private_files
} // namespace rovuzo
