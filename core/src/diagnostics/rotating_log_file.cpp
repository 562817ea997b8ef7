/*
 * Appends records to a size-limited log file and shifts full files through numbered names,
 * dropping the oldest. An append opens the file on demand, rotates first if the record would not
 * fit, then writes. Opening also trims a file that is already over the limit. The handle, its
 * device and inode, and the byte count describe one open file and change together. No lock is
 * taken here, so calls on one object must not overlap.
 */
#include "diagnostics/rotating_log_file.h"

#include <rovuzo/core/support/uuid.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

// Reads errno on entry, so call it straight after the failed system call.
[[noreturn]] void throwErrno(const std::string &what)
{
	throw PosixError(errno, what);
}

// lstat does not follow links, so a dangling symbolic link counts as present. A failure of any
// kind counts as absent.
bool itemPresent(const fs::path &p)
{
	struct stat st;
	return ::lstat(p.c_str(), &st) == 0;
}

} // namespace

RotatingLogFile::RotatingLogFile(
	fs::path url, std::int64_t maximumFileBytes, std::int64_t maximumFileCount, Events events)
    : url_(std::move(url)), maximumFileBytes_(maximumFileBytes), maximumFileCount_(maximumFileCount),
      events_(std::move(events))
{
}

void RotatingLogFile::tell(const std::function<void()> &event)
{
	if (event)
		event();
}

// The index goes before the extension: app.log with index 2 becomes app.2.log.
fs::path RotatingLogFile::rotatedFileURL(std::int64_t index) const
{
	std::string name = url_.stem().string();
	name += '.';
	name += std::to_string(index);
	name += url_.extension().string();
	return url_.parent_path() / name;
}

// Lists the current file first, then the rotated ones from newest to oldest, skipping gaps. The
// maximum count includes the current file, so 3 means indexes 1 and 2.
std::vector<fs::path> RotatingLogFile::retainedFileURLs() const
{
	std::vector<fs::path> urls;
	if (itemPresent(url_))
		urls.push_back(url_);
	for (std::int64_t i = 1; i < maximumFileCount_; ++i) {
		fs::path rotated = rotatedFileURL(i);
		if (itemPresent(rotated))
			urls.push_back(std::move(rotated));
	}
	return urls;
}

void RotatingLogFile::prepareDirectory() const
{
	private_files::prepareDirectory(url_.parent_path().empty() ? fs::path(".") : url_.parent_path());
}

bool RotatingLogFile::append(std::string_view record)
{
	const auto bytes = static_cast<std::int64_t>(record.size());
	try {
		openIfNeeded();
		// With a limit of 100 and 90 bytes written, a record of 10 still fits and one of 20
		// rotates. An empty file takes a record of any size, since rotating would gain no room.
		if (currentFileBytes_ > 0 && currentFileBytes_ + bytes > maximumFileBytes_) {
			rotate();
			openIfNeeded();
		}
		private_files::writeAll(handle_.get(), record, url_.string());
		currentFileBytes_ += bytes;
		return true;
	} catch (const std::exception &) {
		// Closing drops the handle and count, so the next append reopens the file and measures its
		// real size, including any partly written record.
		tell(events_.failed);
		close();
		return false;
	}
}

// Drops the handle when the path no longer names the open file, for instance after an outside
// rename or delete; writes would otherwise go on into the detached file. The next append opens the
// path again.
void RotatingLogFile::closeIfDetached()
{
	if (!handle_)
		return;
	struct stat st;
	if (::lstat(url_.c_str(), &st) == 0 && st.st_dev == handleDevice_ && st.st_ino == handleInode_)
		return;
	close();
}

void RotatingLogFile::synchronize()
{
	if (handle_ && ::fsync(handle_.get()) != 0)
		tell(events_.failed);
}

void RotatingLogFile::close()
{
	if (handle_) {
		// Ownership is given up before the close, and a failed close is not retried, so the
		// descriptor is not closed twice.
		const int fd = handle_.release();
		if (::close(fd) != 0)
			tell(events_.failed);
	}
	currentFileBytes_ = 0;
}

void RotatingLogFile::openIfNeeded()
{
	if (handle_)
		return;
	prepareDirectory();
	// Must come before the open: compaction puts a new file at the path, and an earlier descriptor
	// would still point at the old one.
	compactOversizedFile();
	UniqueFd file(::open(
		url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, private_files::filePermissions));
	if (!file)
		throwErrno("open " + url_.string());
	private_files::protectDescriptor(file.get(), private_files::ItemKind::file, private_files::filePermissions);
	struct stat st;
	if (::fstat(file.get(), &st) != 0)
		throwErrno("fstat " + url_.string());
	const off_t end = ::lseek(file.get(), 0, SEEK_END);
	if (end < 0)
		throwErrno("lseek " + url_.string());
	// Members change only once every step has succeeded; until then the local owner holds the
	// descriptor.
	handle_ = std::move(file);
	handleDevice_ = st.st_dev;
	handleInode_ = st.st_ino;
	currentFileBytes_ = std::min<std::int64_t>(end, std::numeric_limits<std::int64_t>::max());
	tell(events_.opened);
}

// Keeps the newest maximumFileBytes_ of an oversized file, through a hidden
// sibling that replaces it in one step. The cut may fall inside a line.
void RotatingLogFile::compactOversizedFile()
{
	struct stat st;
	if (::lstat(url_.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return;
		throwErrno("stat " + url_.string());
	}
	if (st.st_size <= maximumFileBytes_)
		return;
	UniqueFd reader(::open(url_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!reader)
		throwErrno("open " + url_.string());
	std::string tail(static_cast<std::size_t>(maximumFileBytes_), '\0');
	std::size_t got = 0;
	// A file of 250 bytes with a limit of 100 is read from offset 150.
	const off_t offset = st.st_size - maximumFileBytes_;
	while (got < tail.size()) {
		const ssize_t n =
			::pread(reader.get(), tail.data() + got, tail.size() - got, offset + static_cast<off_t>(got));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno("read " + url_.string());
		}
		// The file may have shrunk since lstat; the tail is then cut to what was read.
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	tail.resize(got);

	// The same directory keeps both names on one file system, which rename needs to replace the
	// file atomically.
	const fs::path temporary =
		url_.parent_path() / ("." + url_.filename().string() + ".compact-" + Uuid().string());
	UniqueFd writer(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
		private_files::filePermissions));
	if (!writer)
		throwErrno("open " + temporary.string());
	try {
		private_files::writeAll(writer.get(), tail, temporary.string());
		// Flushed before the rename, so the log's name does not pass to data that has not reached
		// the disk.
		if (::fsync(writer.get()) != 0)
			throwErrno("fsync " + temporary.string());
		writer.close();
		if (::rename(temporary.c_str(), url_.c_str()) != 0)
			throwErrno("rename " + temporary.string());
	} catch (...) {
		::unlink(temporary.c_str());
		throw;
	}
}

void RotatingLogFile::rotate()
{
	// An open handle would follow the renamed file and keep writing to it.
	close();
	const std::int64_t n = maximumFileCount_;
	if (n == 1) {
		// Only the current file is kept: start it again.
		if (::unlink(url_.c_str()) != 0 && errno != ENOENT)
			throwErrno("unlink " + url_.string());
	} else {
		const fs::path oldest = rotatedFileURL(n - 1);
		if (::unlink(oldest.c_str()) != 0 && errno != ENOENT)
			throwErrno("unlink " + oldest.string());
		// Runs from the highest index down so that each target is already free. With a count of 4,
		// .3 is deleted, .2 becomes .3, .1 becomes .2, and the current file becomes .1.
		for (std::int64_t i = n - 2; i >= 1; --i) {
			const fs::path from = rotatedFileURL(i);
			if (itemPresent(from) && ::rename(from.c_str(), rotatedFileURL(i + 1).c_str()) != 0)
				throwErrno("rename " + from.string());
		}
		if (itemPresent(url_) && ::rename(url_.c_str(), rotatedFileURL(1).c_str()) != 0)
			throwErrno("rename " + url_.string());
	}
	currentFileBytes_ = 0;
	tell(events_.rotated);
}

} // namespace rovuzo
