/*
 * Queues diagnostic events in a bounded buffer and writes them as JSON lines to a log file that is
 * rotated by size. Producers work under stateLock_, which guards the buffer, the counters and the
 * scheduling flag. A block on writerQueue_ swaps the buffer out and does the file work without
 * holding that lock, so slow disks do not stall producers. The open descriptor and its byte count
 * belong to the writer queue, and flush() and shutdown() run the same drain there synchronously.
 * Failures while writing an event are counted, not thrown to the producer.
 */
#include <rovuzo/core/diagnostic_log_store.h>

#include <rovuzo/core/app_paths.h>
#include <rovuzo/core/diagnostic_emitter.h>
#include <rovuzo/core/privacy.h>
#include <rovuzo/core/uuid.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriterQueueLabel = "org.rovuzo.Rovuzo.sip-diagnostics.writer";

[[noreturn]] void throwErrno(const std::string &what)
{
	throw PosixError(errno, what);
}

bool itemPresent(const fs::path &p)
{
	struct stat st;
	// lstat does not follow links, so a dangling symlink counts as present. Any failure counts as
	// absent.
	return ::lstat(p.c_str(), &st) == 0;
}

void writeAll(int fd, std::string_view bytes)
{
	while (!bytes.empty()) {
		const ssize_t n = ::write(fd, bytes.data(), bytes.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno("write");
		}
		// write may take only part of the bytes, so the loop goes on with the rest.
		bytes.remove_prefix(static_cast<std::size_t>(n));
	}
}

DiagnosticLogLimits checkedLimits(const DiagnosticLogLimits &limits)
{
	// Called from the constructor's initializers, so a limit below 1 makes construction of the
	// store fail.
	if (limits.maximumFileBytes < 1 || limits.maximumFileCount < 1 || limits.queueCapacity < 1)
		throw std::invalid_argument("diagnostic log limits must each be at least 1");
	return limits;
}

bool belowWarning(const SipDiagnosticEvent &e)
{
	return !requiresDurableFlush(e.severity());
}

} // namespace

DiagnosticEventBuffer::DiagnosticEventBuffer(std::int64_t capacity_, DiagnosticBackpressurePolicy policy_)
	: capacity(capacity_), policy(policy_)
{
	events.reserve(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)));
}

DiagnosticEventBuffer::Result DiagnosticEventBuffer::append(SipDiagnosticEvent event)
{
	if (static_cast<std::int64_t>(events.size()) < capacity) {
		events.push_back(std::move(event));
		return {true, 0};
	}
	// An urgent event arriving at a full buffer pushes out the oldest event below warning, or the
	// oldest of all if there is none. With A minor, B urgent and C minor, an urgent D removes A
	// and leaves B, C, D. The new event is accepted, yet one is still reported as dropped.
	if (policy == DiagnosticBackpressurePolicy::prioritizeWarnings && requiresDurableFlush(event.severity())) {
		auto victim = std::find_if(events.begin(), events.end(), belowWarning);
		if (victim == events.end())
			victim = events.begin();
		if (victim != events.end())
			events.erase(victim);
		events.push_back(std::move(event));
		return {true, 1};
	}
	// In all other cases the arriving event is the one lost, and the queued ones stay.
	return {false, 1};
}

Json DiagnosticLogCounters::toJson() const
{
	Json j = Json::object();
	j["acceptedEvents"] = acceptedEvents;
	j["writtenEvents"] = writtenEvents;
	j["droppedEvents"] = droppedEvents;
	j["writeErrors"] = writeErrors;
	j["rotations"] = rotations;
	return j;
}

DiagnosticLogCounters DiagnosticLogCounters::fromJson(const Json &j)
{
	// The values are passed by position and share one type, so swapping two of them would compile
	// unnoticed.
	return {json::require<std::uint64_t>(j, "acceptedEvents"), json::require<std::uint64_t>(j, "writtenEvents"),
		json::require<std::uint64_t>(j, "droppedEvents"), json::require<std::uint64_t>(j, "writeErrors"),
		json::require<std::uint64_t>(j, "rotations")};
}

DiagnosticLogStore &DiagnosticLogStore::shared()
{
	// The store is not deleted, so its destructor does not run at exit. Callers that need the last
	// events on disk must use flush() or shutdown().
	static DiagnosticLogStore *store = new DiagnosticLogStore(AppPaths::diagnosticLogURL());
	return *store;
}

DiagnosticLogStore::DiagnosticLogStore(fs::path url, DiagnosticLogLimits limits, DiagnosticBackpressurePolicy policy,
				       const Clock &clock, std::shared_ptr<SerialQueue> writerQueue)
	: url_(std::move(url))
	, limits_(checkedLimits(limits))
	, clock_(clock)
	, buffer_(limits_.queueCapacity, policy)
	, writerQueue_(writerQueue ? std::move(writerQueue)
				   : std::make_shared<DispatchQueue>(std::string(kWriterQueueLabel)))
{
	// This vector trades places with the buffer's own on a drain, so it gets room for a full queue
	// too.
	spareBatch_.reserve(static_cast<std::size_t>(limits_.queueCapacity));
}

DiagnosticLogStore::~DiagnosticLogStore()
{
	// Scheduled blocks hold a plain this pointer. The synchronous call relies on the serial queue
	// to finish earlier blocks before the members go away.
	shutdown();
}

bool DiagnosticLogStore::append(const SipDiagnosticEvent &event)
{
	return enqueue(SipDiagnosticPrivacy::redact(event));
}

// Stores the event as given, so callers must redact it first, as append() and
// SipDiagnosticEmitter::emit() do.
bool DiagnosticLogStore::enqueue(SipDiagnosticEvent event)
{
	std::unique_lock lock(stateLock_);
	if (!acceptingEvents_) {
		++counters_.droppedEvents;
		return false;
	}
	const auto result = buffer_.append(std::move(event));
	if (result.accepted)
		++counters_.acceptedEvents;
	// An eviction raises both counters, so accepted plus dropped can exceed the number of events
	// passed in.
	counters_.droppedEvents += result.dropped;
	// At most one scheduled block is outstanding. A rejected event schedules one too, so that the
	// loss gets reported in the log.
	if (!workerScheduled_) {
		workerScheduled_ = true;
		// The block takes stateLock_ itself, so the lock is released first in case the queue runs
		// it on this thread.
		lock.unlock();
		writerQueue_->async([this] { writePendingEvents(true); });
	}
	return result.accepted;
}

void DiagnosticLogStore::flush()
{
	writerQueue_->sync([this] {
		writePendingEvents(false);
		synchronizeLogFile();
	});
}

void DiagnosticLogStore::shutdown()
{
	{
		// Intake stops before the drain. Otherwise an event could be accepted after the buffer was
		// emptied and be left unwritten.
		std::lock_guard lock(stateLock_);
		acceptingEvents_ = false;
	}
	writerQueue_->sync([this] {
		writePendingEvents(false);
		synchronizeLogFile();
		closeLogFile();
	});
}

DiagnosticLogCounters DiagnosticLogStore::counterSnapshot() const
{
	std::lock_guard lock(stateLock_);
	return counters_;
}

fs::path DiagnosticLogStore::rotatedLogFileURL(std::int64_t index) const
{
	// For a log named a.log, index 2 gives a.2.log in the same directory. Index 1 is the most
	// recently rotated file.
	std::string name = url_.stem().string();
	name += '.';
	name += std::to_string(index);
	name += url_.extension().string();
	return url_.parent_path() / name;
}

std::vector<fs::path> DiagnosticLogStore::retainedLogURLs()
{
	std::vector<fs::path> urls;
	// Running on the writer queue keeps the listing from seeing a rotation halfway. The result
	// goes from newest to oldest, and the live file counts towards maximumFileCount.
	writerQueue_->sync([&] {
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

SipDiagnosticEvent DiagnosticLogStore::makeDropEvent(std::uint64_t count) const
{
	SipDiagnosticDetails details;
	details.droppedEventCount = count;
	details.message = std::string(dropEventMessage);
	return SipDiagnosticEvent(SipDiagnosticEvent::currentSchemaVersion, clock_.wallNow(),
				  SipDiagnosticClock::nowNanoseconds(), SipDiagnosticSeverity::warning,
				  SipDiagnosticDetailLevel::operational, "diagnostic.queue", "events.dropped", {},
				  details);
}

// The writer block (scheduled) or the synchronous drain of flush() and shutdown().
void DiagnosticLogStore::writePendingEvents(bool scheduled)
{
	// The spare batch keeps its capacity between batches; a drain nested in
	// this one (flush() from writer-queue code) starts with a new one.
	std::vector<SipDiagnosticEvent> batch = std::move(spareBatch_);
	spareBatch_ = {};
	for (;;) {
		std::uint64_t dropped;
		{
			std::lock_guard lock(stateLock_);
			batch.swap(buffer_.events);
			// Only drops since the last report are taken: with 7 in total and 5 already reported,
			// this round reports 2.
			dropped = counters_.droppedEvents - reportedDroppedEvents_;
			reportedDroppedEvents_ = counters_.droppedEvents;
			// The emptiness check and the clearing of the flag share one critical section, so a
			// later event either is seen by this loop or schedules a new block.
			if (batch.empty() && dropped == 0) {
				// A drain from flush() leaves the flag alone, because the pending scheduled block
				// will still run and clear it.
				if (scheduled)
					workerScheduled_ = false;
				break;
			}
		}
		writeEventBatch(batch, dropped);
		// Clearing keeps the capacity, and the next swap must hand the buffer an empty vector.
		batch.clear();
	}
	// A nested drain may have left its own vector here, so the larger one is kept.
	if (batch.capacity() > spareBatch_.capacity())
		spareBatch_ = std::move(batch);
}

void DiagnosticLogStore::writeEventBatch(const std::vector<SipDiagnosticEvent> &batch, std::uint64_t droppedCount)
{
	bool durable = droppedCount > 0;
	// The drop report skips the queue and raises writtenEvents without acceptedEvents. It comes
	// ahead of the batch, so the gap shows before the events that survived.
	if (droppedCount > 0)
		writeEventLine(makeDropEvent(droppedCount));
	for (const auto &event : batch) {
		writeEventLine(event);
		durable = durable || requiresDurableFlush(event.severity());
	}
	// One fsync covers the whole batch, and it is skipped when there were no drops and no urgent
	// events.
	if (durable)
		synchronizeLogFile();
}

void DiagnosticLogStore::countWriteError()
{
	std::lock_guard lock(stateLock_);
	++counters_.writeErrors;
}

void DiagnosticLogStore::writeEventLine(const SipDiagnosticEvent &event)
{
	// A failed event is counted and not retried. The file is closed, so the next event starts with
	// a fresh open.
	try {
		std::string line = json::dump(event.toJson());
		line += '\n';
		const auto bytes = static_cast<std::int64_t>(line.size());
		openLogFileIfNeeded();
		// With a limit of 1000, a 150-byte line rotates a file of 900 bytes but still fits one of
		// 850. An empty file is not rotated, so a line longer than the limit is written whole.
		if (currentFileBytes_ >= 1 && currentFileBytes_ + bytes > limits_.maximumFileBytes) {
			rotateLogFiles();
			openLogFileIfNeeded();
		}
		writeAll(handle_.get(), line);
		currentFileBytes_ += bytes;
		std::lock_guard lock(stateLock_);
		++counters_.writtenEvents;
	} catch (const std::exception &) {
		countWriteError();
		closeLogFile();
	}
}

void DiagnosticLogStore::openLogFileIfNeeded()
{
	if (handle_)
		return;
	const fs::path dir = url_.parent_path().empty() ? fs::path(".") : url_.parent_path();
	private_files::prepareDirectory(dir);
	// This must come before the open: compaction replaces the file by rename, and an earlier
	// descriptor would keep pointing at the old one.
	compactOversizedLogFile(url_);
	UniqueFd file(::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
			     private_files::filePermissions));
	if (!file)
		throwErrno("open " + url_.string());
	private_files::protectDescriptor(file.get(), private_files::ItemKind::file, private_files::filePermissions);
	const off_t end = ::lseek(file.get(), 0, SEEK_END);
	if (end < 0)
		throwErrno("lseek " + url_.string());
	// Set only after every step has succeeded, so a throw above leaves no handle and the next
	// event tries again.
	handle_ = std::move(file);
	currentFileBytes_ = std::min<std::int64_t>(end, std::numeric_limits<std::int64_t>::max());
}

// Keeps the newest maximumFileBytes of an oversized file, through a hidden
// sibling that replaces it in one step. The cut may fall inside a line.
void DiagnosticLogStore::compactOversizedLogFile(const fs::path &file)
{
	struct stat st;
	if (::lstat(file.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return;
		throwErrno("stat " + file.string());
	}
	const std::int64_t limit = limits_.maximumFileBytes;
	if (st.st_size <= limit)
		return;
	UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!reader)
		throwErrno("open " + file.string());
	std::string tail(static_cast<std::size_t>(limit), '\0');
	std::size_t got = 0;
	// With a limit of 1000 and a size of 1500, reading starts at offset 500.
	const off_t offset = st.st_size - limit;
	while (got < tail.size()) {
		const ssize_t n =
			::pread(reader.get(), tail.data() + got, tail.size() - got, offset + static_cast<off_t>(got));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throwErrno("read " + file.string());
		}
		// The file got shorter since lstat, so what was read so far is kept.
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	tail.resize(got);

	// The sibling shares the directory, since rename replaces a file atomically only within one
	// file system.
	const fs::path temporary =
		file.parent_path() / ("." + file.filename().string() + ".compact-" + Uuid().string());
	UniqueFd writer(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
			       private_files::filePermissions));
	if (!writer)
		throwErrno("open " + temporary.string());
	try {
		writeAll(writer.get(), tail);
		// The data must be on disk before the rename, or a crash could leave the log's name on
		// incomplete content.
		if (::fsync(writer.get()) != 0)
			throwErrno("fsync " + temporary.string());
		writer.close();
		if (::rename(temporary.c_str(), file.c_str()) != 0)
			throwErrno("rename " + temporary.string());
	} catch (...) {
		::unlink(temporary.c_str());
		throw;
	}
}

void DiagnosticLogStore::rotateLogFiles()
{
	// An open descriptor would follow the renamed file, and new lines would land in the rotated
	// log.
	closeLogFile();
	const std::int64_t n = limits_.maximumFileCount;
	if (n == 1) {
		if (::unlink(url_.c_str()) != 0 && errno != ENOENT)
			throwErrno("unlink " + url_.string());
	} else {
		const fs::path oldest = rotatedLogFileURL(n - 1);
		if (::unlink(oldest.c_str()) != 0 && errno != ENOENT)
			throwErrno("unlink " + oldest.string());
		// Going from the highest index down frees each target name first. With a count of 4, .3 is
		// deleted, .2 becomes .3, .1 becomes .2, and the live file becomes .1.
		for (std::int64_t i = n - 2; i >= 1; --i) {
			const fs::path from = rotatedLogFileURL(i);
			if (itemPresent(from) && ::rename(from.c_str(), rotatedLogFileURL(i + 1).c_str()) != 0)
				throwErrno("rename " + from.string());
		}
		if (itemPresent(url_) && ::rename(url_.c_str(), rotatedLogFileURL(1).c_str()) != 0)
			throwErrno("rename " + url_.string());
	}
	currentFileBytes_ = 0;
	std::lock_guard lock(stateLock_);
	++counters_.rotations;
}

void DiagnosticLogStore::synchronizeLogFile()
{
	if (handle_ && ::fsync(handle_.get()) != 0)
		countWriteError();
}

void DiagnosticLogStore::closeLogFile()
{
	if (handle_) {
		// Ownership is given up before the close, so the descriptor is not closed a second time
		// even if close reports an error.
		const int fd = handle_.release();
		if (::close(fd) != 0)
			countWriteError();
	}
	currentFileBytes_ = 0;
}

} // namespace rovuzo
