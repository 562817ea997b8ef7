#include <rovuzo/core/journal/call_journal.h>

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/core/support/uuid.h>

#include "support/utf8_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace rovuzo {

namespace {

namespace fs = std::filesystem;
using private_files::FileLock;

// A line the store refuses to write.
struct InvalidRecord : std::runtime_error {
	using std::runtime_error::runtime_error;
};

[[noreturn]] void throwErrno(const std::string &what)
{
	throw PosixError(errno != 0 ? errno : EIO, what);
}

// open() with mode 0600, then the file is made owner-only whatever it was.
UniqueFd openPrivateFile(const fs::path &path, int flags)
{
	UniqueFd fd(::open(path.c_str(), flags, private_files::filePermissions));
	if (!fd)
		throwErrno("open " + path.string());
	private_files::protectDescriptor(fd.get(), private_files::ItemKind::file, private_files::filePermissions);
	return fd;
}

void syncFile(int fd, const std::string &what)
{
	while (::fsync(fd) != 0)
		if (errno != EINTR)
			throwErrno("fsync " + what);
}

// The exclusive flock on the lock file kept open between appends, taken as
// FileLock takes it: polled, so that a hung holder costs at most the timeout.
class HeldLock {
public:
	HeldLock(int fd, const fs::path &lockFile) : fd_(fd)
	{
		const auto timeout = FileLock::defaultTimeout;
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		auto pause = std::chrono::milliseconds(1);
		while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
			if (errno == EINTR)
				continue;
			if (errno != EWOULDBLOCK)
				throwErrno("flock " + lockFile.string());
			const auto now = std::chrono::steady_clock::now();
			if (now >= deadline)
				throw PosixError(ETIMEDOUT, "lock " + lockFile.string() +
								    ": still held by another user after " +
								    std::to_string(timeout.count()) + " ms");
			std::this_thread::sleep_for(
				std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
			pause = std::min(pause * 2, std::chrono::milliseconds(50));
		}
	}
	~HeldLock() { ::flock(fd_, LOCK_UN); }
	HeldLock(const HeldLock &) = delete;
	HeldLock &operator=(const HeldLock &) = delete;

private:
	int fd_;
};

// A journal file opened for reading; none when there is no file.
UniqueFd openForReading(const fs::path &url)
{
	UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	if (!fd && errno != ENOENT)
		throwErrno("open " + url.string());
	return fd;
}

off_t sizeOf(int fd, const fs::path &url)
{
	struct stat st {};
	if (::fstat(fd, &st) != 0)
		throwErrno("fstat " + url.string());
	return st.st_size;
}

// A journal file opened under the lock, read after it is released: a rewrite
// replaces the file by rename and appends land past `size`, so the first
// `size` bytes of the open file stay as they were when the lock was held.
struct Snapshot {
	UniqueFd fd;
	off_t size = 0;
};

Snapshot snapshotOf(const fs::path &url)
{
	Snapshot snapshot{openForReading(url), 0};
	if (snapshot.fd)
		snapshot.size = sizeOf(snapshot.fd.get(), url);
	return snapshot;
}

// Whether the last of the first `size` bytes is something other than a line feed.
bool endsUnterminated(int fd, off_t size)
{
	if (size == 0)
		return false;
	char last = 0;
	if (::pread(fd, &last, 1, size - 1) != 1)
		throwErrno("pread journal tail");
	return last != '\n';
}

// Lines of a snapshot, in file order.
void scanSnapshot(const Snapshot &snapshot, call_journal::RecordScan &scan)
{
	call_journal::LineSplitter lines([&](std::string_view line, bool damaged) { scan.take(line, damaged); });
	call_journal::readLines(snapshot.fd.get(), snapshot.size, lines);
	lines.finish();
}

// Up to one block of the bytes before `end`, read at `at`; the end of the
// file before `end` is EIO.
std::string_view readBlock(int fd, std::vector<char> &buffer, off_t at, off_t end)
{
	const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, off_t(buffer.size())));
	for (;;) {
		const ssize_t got = ::pread(fd, buffer.data(), want, at);
		if (got > 0)
			return {buffer.data(), static_cast<std::size_t>(got)};
		if (got < 0 && errno == EINTR)
			continue;
		throw PosixError(got < 0 && errno != 0 ? errno : EIO, "pread journal");
	}
}

// Where the first line that starts at or after `from` begins; `size` when none does.
off_t startOfLineFrom(int fd, off_t from, off_t size)
{
	if (from == 0)
		return 0;
	std::vector<char> buffer(call_journal::blockBytes);
	for (off_t at = from - 1; at < size;) {
		const std::string_view block = readBlock(fd, buffer, at, size);
		if (const auto lf = block.find('\n'); lf != std::string_view::npos)
			return at + static_cast<off_t>(lf) + 1;
		at += static_cast<off_t>(block.size());
	}
	return size;
}

// Copies the bytes [from, to) of `in` to `out` a block at a time.
void copyRange(int in, off_t from, off_t to, int out, const std::string &what)
{
	std::vector<char> buffer(call_journal::blockBytes);
	for (off_t at = from; at < to;) {
		const std::string_view block = readBlock(in, buffer, at, to);
		private_files::writeAll(out, block, what);
		at += static_cast<off_t>(block.size());
	}
}

// The result of a read that threw: a journal (or folder) that does not
// exist is an empty one, any other file there one that failed.
CallJournalReadResult unreadable(const fs::path &url)
{
	CallJournalReadResult failed;
	std::error_code ec;
	failed.failed = fs::symlink_status(url, ec).type() != fs::file_type::not_found;
	// Called from a handler: the exception being handled says why.
	if (const std::exception_ptr why = std::current_exception(); failed.failed && why) {
		try {
			std::rethrow_exception(why);
		} catch (const std::exception &e) {
			failed.error = e.what();
		} catch (...) {
			failed.error = "unknown error";
		}
	}
	return failed;
}

} // namespace

// The journal and its lock file as the last append left them open.
struct CallJournal::OpenFiles {
	Path url;
	UniqueFd lock;
	UniqueFd journal;
	off_t end = -1; // where the last line this store wrote ends
};

// The most records whose room the handover keeps between drains.
constexpr std::size_t keptHandoverRecords = 64;

// Records append() handed over; the queue takes them all at once, so an
// append costs the caller a lock and a move, not a queued work item.
struct CallJournal::Handover {
	std::mutex mutex;
	std::vector<CallJournalEvent> records;
	bool drainQueued = false;
};

CallJournal &CallJournal::shared()
{
	static auto *journal = new CallJournal(&AppPaths::callJournalURL);
	return *journal;
}

CallJournal::CallJournal(std::function<Path()> journalURL, LogSink log)
    : journalURL_(std::move(journalURL)), log_(std::move(log)), handover_(std::make_unique<Handover>()),
      queue_(std::make_unique<DispatchQueue>(std::string(queueName)))
{
	if (!log_)
		log_ = [](std::string_view line) { Logger::shared().append(line); };
}

CallJournal::~CallJournal()
{
	queue_.reset();
}

CallJournal::Path CallJournal::lockFileURL(const Path &journal)
{
	return journal.parent_path() / ("." + journal.filename().string() + ".lock");
}

void CallJournal::setHookForTesting(std::function<void(Point)> hook)
{
	queue_->sync([&] { hook_ = std::move(hook); });
}

void CallJournal::reach(Point point)
{
	if (hook_)
		hook_(point);
}

void CallJournal::append(CallJournalEvent event)
{
	std::lock_guard lock(handover_->mutex);
	handover_->records.push_back(std::move(event));
	// One drain is queued until it takes the records; work submitted after
	// this append runs after that drain.
	if (handover_->drainQueued)
		return;
	handover_->drainQueued = true;
	queue_->async([this] { writeHandedOver(); });
}

void CallJournal::writeHandedOver()
{
	std::vector<CallJournalEvent> batch;
	{
		std::lock_guard lock(handover_->mutex);
		batch.swap(handover_->records);
		handover_->drainQueued = false;
	}
	for (const CallJournalEvent &event : batch)
		writeRecord(event);
	// The storage goes back for the next records, when none came meanwhile
	// and it is small: a record takes kilobytes, and the room a burst's
	// backlog needed is given back once the backlog is written.
	batch.clear();
	if (batch.capacity() > keptHandoverRecords)
		return;
	std::lock_guard lock(handover_->mutex);
	if (handover_->records.empty())
		handover_->records.swap(batch);
}

void CallJournal::writeRecord(const CallJournalEvent &event)
{
	// A record that cannot be written is lost; a file that takes no records
	// is told once, and again when it takes them.
	try {
		const CallJournalEvent written = call_journal::privacyTokenized(event);
		const std::string line = call_journal::encodeLine(written);
		const bool isFinal = written.final == true;
		std::optional<std::string> key, callUUID;
		if (auto summary = call_journal::durableSummaryKey(written)) {
			key = std::move(summary->key);
			callUUID = std::move(summary->callUUID);
		}
		appendLocked(line, isFinal, key, callUUID, journalURL_());
		noteWrite(std::nullopt);
	} catch (const InvalidRecord &) {
		// The record, not the file.
	} catch (const std::system_error &e) {
		noteWrite(e.code().message());
	} catch (...) {
		noteWrite(std::string("the file could not be written"));
	}
}

void CallJournal::setWriteStatusSink(WriteStatusSink sink)
{
	queue_->sync([&] { writeStatus_ = std::move(sink); });
}

void CallJournal::noteWrite(const std::optional<std::string> &failure)
{
	if (failure.has_value() == writeFailing_)
		return;
	writeFailing_ = failure.has_value();
	if (!writeStatus_)
		return;
	try {
		writeStatus_(failure);
	} catch (...) {
	}
}

bool CallJournal::appendLocked(std::string_view line, bool isFinal, const std::optional<std::string> &summaryKey,
	const std::optional<std::string> &summaryCallUUID, const Path &fileURL)
{
	if (line.empty() || line.back() != '\n')
		throw InvalidRecord("a journal line must end in a line feed");
	if (summaryKey) {
		if (line.size() > call_journal::maximumSummaryLineBytes)
			throw InvalidRecord("summary line too long");
		if (call_journal::summaryKey(line.substr(0, line.size() - 1)) != summaryKey)
			throw InvalidRecord("the summary key does not read back");
	}

	if (!files_ || files_->url != fileURL) {
		files_.reset();
		auto files = std::make_unique<OpenFiles>();
		files->url = fileURL;
		files->lock =
			openPrivateFile(lockFileURL(fileURL), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC);
		files_ = std::move(files);
	}
	HeldLock lock(files_->lock.get(), lockFileURL(fileURL));
	// The path must still name the open journal (not a rewrite's new file,
	// nor a link put in its place), owner-only.
	struct stat atPath {
	}, held{};
	if (!files_->journal || ::lstat(fileURL.c_str(), &atPath) != 0 || ::fstat(files_->journal.get(), &held) != 0 ||
		atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino) {
		files_->journal = openPrivateFile(fileURL, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
		files_->end = -1;
		if (::fstat(files_->journal.get(), &held) != 0)
			throwErrno("fstat " + fileURL.string());
	} else if ((held.st_mode & 07777) != private_files::filePermissions || held.st_uid != ::geteuid()) {
		private_files::protectDescriptor(
			files_->journal.get(), private_files::ItemKind::file, private_files::filePermissions);
	}
	const int fd = files_->journal.get();
	// Only a file that another writer touched since can end in a partial line.
	if (held.st_size != files_->end)
		call_journal::repairUnterminatedTail(fd);
	off_t writtenAt = -1;
	if (summaryKey) {
		// Only the lines added since the last summary are read.
		if (!summaryIndex_)
			summaryIndex_ = std::make_unique<call_journal::SummaryIndex>();
		summaryIndex_->catchUp(fd);
		if (summaryIndex_->contains(*summaryKey, summaryCallUUID.value_or("")))
			return false;
		writtenAt = summaryIndex_->indexedTo();
	}
	files_->end = -1; // until the whole line is known to be in
	private_files::writeAll(fd, line, fileURL.string());
	if (summaryKey)
		summaryIndex_->noteWritten(*summaryKey, writtenAt, writtenAt + static_cast<off_t>(line.size()));
	reach(Point::lineWritten);
	if (isFinal) {
		syncFile(fd, fileURL.string());
		reach(Point::lineSynced);
	}
	struct stat st {};
	const bool known = ::fstat(fd, &st) == 0;
	files_->end = known ? st.st_size : -1;
	if (known && std::uint64_t(st.st_size) > sizeCap_) {
		files_->journal.reset();
		rotateLocked(fileURL);
	}
	return true;
}

CallJournal::Path CallJournal::archiveURL(const Path &journal, int number)
{
	return journal.string() + "." + std::to_string(number);
}

void CallJournal::rotateLocked(const Path &fileURL)
{
	// Both halves are copied from the file a block at a time.
	const UniqueFd fd = openForReading(fileURL);
	if (!fd)
		return;
	const off_t size = sizeOf(fd.get(), fileURL);
	// The newest half stays, from the start of a line.
	const off_t from = size - std::min<off_t>(size, static_cast<off_t>(sizeCap_ / 2));
	const off_t cut = startOfLineFrom(fd.get(), from, size);
	if (cut == 0)
		return;
	for (int n = maximumArchives; n > 1; --n) {
		const Path older = archiveURL(fileURL, n - 1);
		if (::rename(older.c_str(), archiveURL(fileURL, n).c_str()) != 0 && errno != ENOENT)
			throwErrno("rename " + older.string());
	}
	const Path archive = archiveURL(fileURL, 1);
	replaceAtomically(archive, [&](int out) { copyRange(fd.get(), 0, cut, out, archive.string()); });
	replaceAtomically(fileURL, [&](int out) { copyRange(fd.get(), cut, size, out, fileURL.string()); });
}

CallJournalReadResult CallJournal::readResult(std::int64_t maxEvents)
{
	return queue_->sync([&] { return readLocked(maxEvents); });
}

std::vector<CallJournalEvent> CallJournal::readEvents(std::int64_t maxEvents)
{
	return readResult(maxEvents).events;
}

CallJournalReadResult CallJournal::readLocked(std::int64_t maxEvents)
{
	try {
		const Path url = journalURL_();
		Snapshot snapshot;
		{
			// The lock covers only the taking of the snapshot.
			FileLock lock(lockFileURL(url));
			snapshot = snapshotOf(url);
		}
		if (snapshot.size == 0) {
			lastReportedIntegrityWarning_.reset();
			return {};
		}
		// Read a block at a time: only the records kept stay in memory.
		call_journal::RecordScan scan(maxEvents);
		scanSnapshot(snapshot, scan);
		CallJournalReadResult result = scan.finish(endsUnterminated(snapshot.fd.get(), snapshot.size));
		const auto &report = result.integrity;
		if (report.hasCorruption()) {
			if (lastReportedIntegrityWarning_ != report) {
				log_(call_journal::integrityWarningLine(report));
				lastReportedIntegrityWarning_ = report;
			}
		} else {
			lastReportedIntegrityWarning_.reset();
		}
		return result;
	} catch (...) {
		lastReportedIntegrityWarning_.reset();
		return unreadable(journalURL_());
	}
}

CallJournalReadResult CallJournal::readWithArchives()
{
	return queue_->sync([&]() -> CallJournalReadResult {
		try {
			const Path url = journalURL_();
			std::vector<Snapshot> files;
			{
				FileLock lock(lockFileURL(url));
				for (int n = maximumArchives; n >= 0; --n)
					files.push_back(snapshotOf(n == 0 ? url : archiveURL(url, n)));
			}
			// Each file's last line ends with the file.
			call_journal::RecordScan scan(std::numeric_limits<std::int64_t>::max());
			for (const Snapshot &file : files)
				if (file.fd)
					scanSnapshot(file, scan);
			return scan.finish(false);
		} catch (...) {
			return unreadable(journalURL_());
		}
	});
}

CallJournalReadResult CallJournal::readCall(std::string_view callUUID)
{
	return queue_->sync([&]() -> CallJournalReadResult {
		try {
			const Path url = journalURL_();
			CallJournalReadResult result;
			FileLock lock(lockFileURL(url));
			for (int n = maximumArchives; n >= 0; --n) {
				const UniqueFd fd = openForReading(n == 0 ? url : archiveURL(url, n));
				if (fd)
					call_journal::readCallRecords(fd.get(), callUUID, result.events);
			}
			return result;
		} catch (...) {
			return unreadable(journalURL_());
		}
	});
}

bool CallJournal::forEachRecordWithArchives(const std::function<bool(std::string_view line)> &wanted,
	const std::function<void(CallJournalEvent &&, std::size_t lineBytes)> &each)
{
	return queue_->sync([&] {
		try {
			const Path url = journalURL_();
			FileLock lock(lockFileURL(url));
			for (int n = maximumArchives; n >= 0; --n) {
				const UniqueFd fd = openForReading(n == 0 ? url : archiveURL(url, n));
				if (!fd)
					continue;
				call_journal::forEachLine(fd.get(), [&](std::string_view line) {
					if (wanted && !wanted(line))
						return;
					std::optional<CallJournalEvent> event;
					try {
						event.emplace(call_journal::decodeLine(line));
					} catch (const std::exception &) {
						return; // an undecodable line is no record
					}
					each(std::move(*event), line.size());
				});
			}
			return true;
		} catch (...) {
			return false;
		}
	});
}

std::string CallJournal::readRawText()
{
	return queue_->sync([&]() -> std::string {
		try {
			const Path url = journalURL_();
			std::string content;
			{
				FileLock lock(lockFileURL(url));
				if (const UniqueFd fd = openForReading(url))
					content = private_files::readAll(fd.get(), url.string());
			}
			if (!utf8::isValid(content))
				return {};
			return content;
		} catch (...) {
			return {};
		}
	});
}

std::optional<CallJournal::Path> CallJournal::keepCopy()
{
	return queue_->sync([&]() -> std::optional<Path> {
		const Path url = journalURL_();
		UniqueFd in;
		off_t size = 0;
		{
			// Appends land past `size` and rewrites replace the file: the
			// bytes up to it stay as they are once the lock is gone.
			FileLock lock(lockFileURL(url));
			in = openForReading(url);
			if (!in)
				return std::nullopt;
			size = sizeOf(in.get(), url);
		}
		for (int n = 1;; ++n) {
			const Path copy =
				url.string() + ".damaged" + (n == 1 ? std::string() : "-" + std::to_string(n));
			UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				private_files::filePermissions));
			if (!out) {
				if (errno == EEXIST && n < 1000)
					continue;
				throwErrno("open " + copy.string());
			}
			private_files::protectDescriptor(
				out.get(), private_files::ItemKind::file, private_files::filePermissions);
			copyRange(in.get(), 0, size, out.get(), copy.string());
			syncFile(out.get(), copy.string());
			out.close();
			return copy;
		}
	});
}

bool CallJournal::deleteCall(std::string_view callUUID)
{
	return queue_->sync([&] {
		try {
			const Path url = journalURL_();
			FileLock lock(lockFileURL(url));
			bool done = rewriteWithoutCall(callUUID, url);
			for (int n = 1; n <= maximumArchives; ++n)
				if (fs::exists(archiveURL(url, n)))
					done = rewriteWithoutCall(callUUID, archiveURL(url, n)) && done;
			return done;
		} catch (...) {
			// The journal stays as it was.
			return false;
		}
	});
}

bool CallJournal::clear()
{
	return queue_->sync([&] {
		try {
			const Path url = journalURL_();
			FileLock lock(lockFileURL(url));
			replaceAtomically(url, [](int) {});
			for (int n = 1; n <= maximumArchives; ++n)
				if (::unlink(archiveURL(url, n).c_str()) != 0 && errno != ENOENT)
					return false;
			return true;
		} catch (...) {
			return false;
		}
	});
}

void CallJournal::shutdown()
{
	queue_->sync([this] { files_.reset(); });
}

bool CallJournal::rewriteWithoutCall(std::string_view callUUID, const Path &fileURL)
{
	const UniqueFd fd = openForReading(fileURL);
	if (!fd)
		return true;
	const off_t size = sizeOf(fd.get(), fileURL);
	if (size == 0)
		return true;
	// A line at a time; every other line (undecodable ones, invalid UTF-8
	// included) is kept byte for byte.
	replaceAtomically(fileURL, [&](int out) {
		std::string kept;
		call_journal::LineSplitter lines([&](std::string_view line, bool) {
			kept += call_journal::contentWithoutCall(line, callUUID);
			if (kept.size() >= call_journal::blockBytes) {
				private_files::writeAll(out, kept, fileURL.string());
				kept.clear();
			}
		});
		call_journal::readLines(fd.get(), size, lines);
		lines.finish();
		private_files::writeAll(out, kept, fileURL.string());
	});
	return true;
}

void CallJournal::replaceAtomically(const Path &fileURL, const std::function<void(int fd)> &write)
{
	const Path dir = fileURL.parent_path();
	const Path temporary = dir / ("." + fileURL.filename().string() + ".rewrite." + std::to_string(::getpid()) +
					     "." + Uuid::random().string());
	bool renamed = false;
	try {
		UniqueFd fd = openPrivateFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
		write(fd.get());
		reach(Point::rewriteWritten);
		syncFile(fd.get(), temporary.string());
		fd.close();
		reach(Point::rewriteSynced);
		if (::rename(temporary.c_str(), fileURL.c_str()) != 0)
			throwErrno("rename " + temporary.string());
		renamed = true;
		reach(Point::rewriteRenamed);
	} catch (...) {
		if (!renamed)
			::unlink(temporary.c_str());
		throw;
	}
	// The rename itself is made durable too; a failure here leaves the new
	// journal in place all the same.
	try {
		private_files::syncDirectory(dir);
	} catch (...) {
	}
	openPrivateFile(fileURL, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace rovuzo
