/*
 * Writes redacted, timestamped lines to a size-limited log file and rotates older files. append()
 * stores lines in a bounded buffer and schedules at most one drain, which swaps the buffer out and
 * writes it on the writer queue without holding stateLock_. That lock guards the flags, pending
 * lines and counters, while the open file and its byte count are used on the writer queue. flush()
 * and close() drain on the same queue and wait for the result. Failed writes are counted, not
 * thrown to the caller.
 */
#include <rovuzo/core/logger.h>

#include <rovuzo/core/app_paths.h>
#include <rovuzo/core/iso8601.h>
#include <rovuzo/core/privacy.h>
#include <rovuzo/core/uuid.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kWriterQueueLabel = "org.rovuzo.Rovuzo.legacy-log.writer";

[[noreturn]] void throwErrno()
{
	// An errno of 0 would read as success, so EIO stands in for it.
	throw std::system_error(errno ? errno : EIO, std::generic_category());
}

// Like creating a directory with its intermediate directories: every folder
// made here gets mode 0700.
void createDirectories(const fs::path &dir)
{
	if (dir.empty())
		return;
	struct stat st;
	if (::stat(dir.c_str(), &st) == 0) {
		if (!S_ISDIR(st.st_mode))
			throw std::system_error(ENOTDIR, std::generic_category());
		return;
	}
	// The recursion ends at the first existing folder, at an empty path, or at the root, which is
	// its own parent.
	if (dir.has_parent_path() && dir.parent_path() != dir)
		createDirectories(dir.parent_path());
	// EEXIST is accepted because another process may create the folder after the stat() above.
	if (::mkdir(dir.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
		throwErrno();
}

// lstat() does not follow links, so a dangling link still counts as present.
bool itemPresent(const fs::path &p)
{
	struct stat st;
	return ::lstat(p.c_str(), &st) == 0;
}

// write() may take only part of the data, so the rest is sent again until nothing is left. When
// this throws, the file may already hold the beginning of the text.
void writeAll(int fd, std::string_view bytes)
{
	while (!bytes.empty()) {
		const ssize_t n = ::write(fd, bytes.data(), bytes.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno();
		}
		bytes.remove_prefix(static_cast<std::size_t>(n));
	}
}

// Invalid UTF-8 becomes U+FFFD, so every line can be written as UTF-8.
std::string repairUtf8(std::string_view text)
{
	std::size_t i = 0;
	// Returns the length of the well-formed sequence at `at`, or 0 if there is none, including one
	// cut off by the end of the text.
	const auto validAt = [&](std::size_t at) -> std::size_t {
		const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
		const unsigned char c = b(at);
		std::size_t len;
		if (c < 0x80)
			return 1;
		// C0 and C1 could only start overlong forms, and lead bytes above F4 lie beyond U+10FFFF.
		if (c >= 0xC2 && c <= 0xDF)
			len = 2;
		else if (c >= 0xE0 && c <= 0xEF)
			len = 3;
		else if (c >= 0xF0 && c <= 0xF4)
			len = 4;
		else
			return 0;
		if (at + len > text.size())
			return 0;
		for (std::size_t k = 1; k < len; ++k)
			if ((b(at + k) & 0xC0) != 0x80)
				return 0;
		const unsigned char c1 = b(at + 1);
		// These second bytes would give overlong forms (E0, F0), surrogates (ED) or values above
		// U+10FFFF (F4).
		if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
		    (c == 0xF4 && c1 > 0x8F))
			return 0;
		return len;
	};
	while (i < text.size()) {
		const std::size_t len = validAt(i);
		if (len == 0)
			break;
		i += len;
	}
	if (i == text.size())
		return std::string(text);
	std::string out(text.substr(0, i));
	while (i < text.size()) {
		const std::size_t len = validAt(i);
		// Bytes are replaced one at a time: a cut-off E2 82 becomes two U+FFFD.
		if (len == 0) {
			out += "\xEF\xBF\xBD";
			++i;
		} else {
			out.append(text, i, len);
			i += len;
		}
	}
	return out;
}

} // namespace

Logger &Logger::shared()
{
	// Never deleted, so it remains usable while other static objects are destroyed. Its destructor
	// does not run at exit, so pending lines need a flush() or close() before that.
	static Logger *logger = new Logger(AppPaths::logURL());
	return *logger;
}

// Each limit is raised to at least 1, so the buffer can hold a line and the current file always
// counts as one.
Logger::Logger(fs::path url, LoggerLimits limits, const Clock &clock)
	: url_(std::move(url))
	, limits_{std::max<std::int64_t>(limits.maximumFileBytes, 1), std::max<std::int64_t>(limits.maximumFileCount, 1),
		  std::max<std::int64_t>(limits.queueCapacity, 1)}
	, clock_(clock)
	, writerQueue_(std::string(kWriterQueueLabel))
{
	pendingLines_.reserve(static_cast<std::size_t>(limits_.queueCapacity));
	spareBatch_.reserve(static_cast<std::size_t>(limits_.queueCapacity));
	try {
		createDirectories(url_.parent_path());
	} catch (const std::exception &) {
		// The first opening tries again.
	}
}

Logger::~Logger()
{
	close();
}

template <typename F>
void Logger::onWriterQueue(F &&fn)
{
	// sync() runs in place when already on the writer queue.
	writerQueue_.sync(std::forward<F>(fn));
}

void Logger::append(std::string_view text)
{
	// Repair comes first so that redaction works on valid UTF-8. Both run before the lock is
	// taken, which keeps other callers from waiting on them.
	std::string line = SipDiagnosticPrivacy::redact(repairUtf8(text));
	std::unique_lock lock(stateLock_);
	if (enabled_ && acceptingLines_) {
		// A full buffer drops the new line and keeps the older ones.
		if (static_cast<std::int64_t>(pendingLines_.size()) >= limits_.queueCapacity) {
			++counters_.droppedLines;
		} else {
			pendingLines_.push_back(std::move(line));
			++counters_.acceptedLines;
		}
		// Also done for a dropped line, so that the drain reports the loss.
		if (!workerScheduled_) {
			workerScheduled_ = true;
			lock.unlock();
			writerQueue_.async([this] { writePendingLines(true); });
		}
		return;
	}
	// Lines refused while disabled are not counted; lines after close() are.
	if (!acceptingLines_)
		++counters_.droppedLines;
}

bool Logger::isEnabled() const
{
	std::lock_guard lock(stateLock_);
	return enabled_;
}

void Logger::setEnabled(bool enabled)
{
	bool switchedOff;
	{
		std::lock_guard lock(stateLock_);
		switchedOff = enabled_ && !enabled;
		enabled_ = enabled;
	}
	// Runs after the lock is released, because the drain takes stateLock_ itself. Lines accepted
	// before the switch are still written.
	if (switchedOff)
		flush();
}

void Logger::flush()
{
	onWriterQueue([this] {
		writePendingLines(false);
		synchronizeLogFile();
	});
}

// Intake stops before the drain, so no line can slip in behind it. A repeated close() opens the
// file again only if lines were dropped in between, to write their number.
void Logger::close()
{
	{
		std::lock_guard lock(stateLock_);
		acceptingLines_ = false;
	}
	onWriterQueue([this] {
		writePendingLines(false);
		synchronizeLogFile();
		closeLogFile();
	});
}

LoggerCounters Logger::counterSnapshot() const
{
	std::lock_guard lock(stateLock_);
	return counters_;
}

// Puts the index before the extension: "app.log" with index 2 becomes "app.2.log".
fs::path Logger::rotatedLogFileURL(std::int64_t index) const
{
	const fs::path ext = url_.extension();
	std::string name = url_.stem().string();
	name += '.';
	name += std::to_string(index);
	name += ext.string();
	return url_.parent_path() / name;
}

// Lists the current file first, then the rotated ones from newest to oldest. On the writer queue
// it cannot see a rotation half done.
std::vector<fs::path> Logger::retainedLogURLs()
{
	std::vector<fs::path> urls;
	onWriterQueue([&] {
		if (itemPresent(url_))
			urls.push_back(url_);
		for (std::int64_t i = 1; i < limits_.maximumFileCount; ++i) {
			fs::path rotated = rotatedLogFileURL(i);
			if (itemPresent(rotated))
				urls.push_back(std::move(rotated));
		}
	});
	return urls;
}

// The writer block (scheduled) or the synchronous drain of flush() and close().
void Logger::writePendingLines(bool scheduled)
{
	// The spare buffer keeps its capacity between batches; a drain nested in
	// this one (flush() from writer-queue code) simply starts with a new one.
	std::vector<std::string> batch = std::move(spareBatch_);
	spareBatch_ = {};
	for (;;) {
		std::uint64_t dropped;
		{
			std::lock_guard lock(stateLock_);
			batch.swap(pendingLines_);
			// Only drops since the last report count: 7 in total with 4 reported gives 3.
			dropped = counters_.droppedLines - reportedDroppedLines_;
			reportedDroppedLines_ = counters_.droppedLines;
			if (batch.empty() && dropped == 0) {
				// Cleared under the same lock as the emptiness test, so a later append() schedules
				// a new block and no line is stranded. A synchronous drain leaves the flag alone,
				// as the scheduled block clears it.
				if (scheduled)
					workerScheduled_ = false;
				break;
			}
		}
		if (dropped > 0)
			writeLogLine("[logger] bounded queue dropped " + std::to_string(dropped) + " line(s)");
		for (const std::string &line : batch)
			writeLogLine(line);
		batch.clear();
	}
	// A nested drain may have stored its own buffer meanwhile; the larger one is kept.
	if (batch.capacity() > spareBatch_.capacity())
		spareBatch_ = std::move(batch);
}

void Logger::countWriteError()
{
	std::lock_guard lock(stateLock_);
	++counters_.writeErrors;
}

void Logger::writeLogLine(std::string_view text)
{
	std::string record;
	record.reserve(text.size() + 24);
	record += '[';
	record += formatIso8601(clock_.wallNow());
	record += "] ";
	record += text;
	record += '\n';
	const auto bytes = static_cast<std::int64_t>(record.size());
	try {
		openLogFileIfNeeded();
		// With a limit of 100 and 80 bytes in the file, a 20-byte record still fits and a 30-byte
		// one rotates first. A record larger than the limit goes whole into an empty file.
		if (currentFileBytes_ > 0 && currentFileBytes_ + bytes > limits_.maximumFileBytes) {
			rotateLogFiles();
			openLogFileIfNeeded();
		}
		writeAll(handle_.get(), record);
		currentFileBytes_ += bytes;
		std::lock_guard lock(stateLock_);
		++counters_.writtenLines;
	} catch (const std::exception &) {
		countWriteError();
		// A failed write may have left part of the record, so closing makes the next line reopen
		// the file and read its real size. The failed line is not retried.
		closeLogFile();
	}
}

void Logger::openLogFileIfNeeded()
{
	if (handle_)
		return;
	createDirectories(url_.parent_path());
	// Must precede the opening: compaction replaces the file by rename, and an earlier descriptor
	// would keep writing to the old one.
	compactOversizedLogFile(url_);
	const int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kFileMode);
	if (fd < 0)
		throwErrno();
	UniqueFd file(fd);
	// The mode given to open() affects only a newly created file, so an existing one is set here.
	if (::fchmod(fd, kFileMode) != 0)
		throwErrno();
	// Existing content counts towards the size limit.
	const off_t end = ::lseek(fd, 0, SEEK_END);
	if (end < 0)
		throwErrno();
	handle_ = std::move(file);
	currentFileBytes_ = std::min<std::int64_t>(end, std::numeric_limits<std::int64_t>::max());
	std::lock_guard lock(stateLock_);
	++counters_.fileOpenCount;
}

// Keeps the last maximumFileBytes bytes: with a limit of 100, a 150-byte file is read from offset
// 50. The kept part may start in the middle of a line.
void Logger::compactOversizedLogFile(const fs::path &file)
{
	struct stat st;
	if (::lstat(file.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return;
		throwErrno();
	}
	const std::int64_t limit = limits_.maximumFileBytes;
	if (st.st_size <= limit)
		return;
	const int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (rfd < 0)
		throwErrno();
	UniqueFd reader(rfd);
	std::string tail(static_cast<std::size_t>(limit), '\0');
	std::size_t got = 0;
	off_t offset = st.st_size - limit;
	while (got < tail.size()) {
		const ssize_t n = ::pread(rfd, tail.data() + got, tail.size() - got, offset + static_cast<off_t>(got));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno();
		}
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	tail.resize(got);

	// Lies in the same folder so that rename() stays within one file system and replaces the log
	// in one step.
	const fs::path temporary =
		file.parent_path() / ("." + file.filename().string() + ".compact-" + Uuid().string());
	const int wfd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
	if (wfd < 0)
		throwErrno();
	try {
		UniqueFd writer(wfd);
		writeAll(wfd, tail);
		// The data must reach the disk before the rename, or a crash could leave the log's name on
		// incomplete content.
		if (::fsync(wfd) != 0)
			throwErrno();
		writer.close();
		if (::rename(temporary.c_str(), file.c_str()) != 0)
			throwErrno();
	} catch (...) {
		::unlink(temporary.c_str());
		throw;
	}
}

void Logger::rotateLogFiles()
{
	closeLogFile();
	const std::int64_t n = limits_.maximumFileCount;
	if (n >= 2) {
		const fs::path oldest = rotatedLogFileURL(n - 1);
		if (::unlink(oldest.c_str()) != 0 && errno != ENOENT)
			throwErrno();
		// Works from the highest index down so that each target is already free. With four files,
		// .3 is deleted, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
		for (std::int64_t i = n - 2; i >= 1; --i) {
			const fs::path from = rotatedLogFileURL(i);
			if (itemPresent(from) && ::rename(from.c_str(), rotatedLogFileURL(i + 1).c_str()) != 0)
				throwErrno();
		}
		if (itemPresent(url_) && ::rename(url_.c_str(), rotatedLogFileURL(1).c_str()) != 0)
			throwErrno();
	} else if (::unlink(url_.c_str()) != 0 && errno != ENOENT) {
		// Only the current file is kept: start it again.
		throwErrno();
	}
	currentFileBytes_ = 0;
	std::lock_guard lock(stateLock_);
	++counters_.rotations;
}

void Logger::synchronizeLogFile()
{
	if (handle_ && ::fsync(handle_.get()) != 0)
		countWriteError();
}

void Logger::closeLogFile()
{
	if (handle_) {
		// The handle gives up the descriptor first, so a failing close() is counted once and not
		// repeated.
		const int fd = handle_.release();
		if (::close(fd) != 0)
			countWriteError();
	}
	currentFileBytes_ = 0;
}

} // namespace rovuzo
