/*
 * Writes redacted, timestamped text lines to a rotating log file from a serial writer queue.
 * Callers repair and redact the text, optionally echo it to a stream, and put it in a bounded list
 * under stateLock_. A single scheduled block swaps that list out and writes it unlocked, while
 * flush() and close() run the same drain synchronously. Closing stops the intake for good, whereas
 * disabling can be undone.
 */
#include <rovuzo/core/diagnostics/logger.h>

#include "diagnostics/rotating_log_file.h"
#include "support/utf8_text.h"

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/privacy.h>
#include <rovuzo/core/support/iso8601.h>

#include <algorithm>
#include <exception>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriterQueueLabel = "org.rovuzo.Rovuzo.legacy-log.writer";

// Invalid UTF-8 becomes U+FFFD, so every line can be written as UTF-8.
std::string repairUtf8(std::string_view text)
{
	if (utf8::isValid(text))
		return std::string(text);
	std::string out;
	// Each byte that cannot be decoded is replaced on its own, and stepping one byte keeps the
	// loop moving: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
	for (std::size_t i = 0; i < text.size();) {
		const std::size_t len = utf8::decodeAt(text, i).length;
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
	static Logger *logger = new Logger(AppPaths::logURL());
	return *logger;
}

// Limits below 1 are raised to 1 instead of being rejected, so a file count of 0 becomes 1. The
// callbacks take stateLock_, so file operations that may call them must run without it.
Logger::Logger(fs::path url, LoggerLimits limits, const Clock &clock)
    : url_(std::move(url)), limits_{std::max<std::int64_t>(limits.maximumFileBytes, 1),
				    std::max<std::int64_t>(limits.maximumFileCount, 1),
				    std::max<std::int64_t>(limits.queueCapacity, 1)},
      clock_(clock), file_(std::make_unique<RotatingLogFile>(url_, limits_.maximumFileBytes, limits_.maximumFileCount,
			     RotatingLogFile::Events{
				     [this] { count(&LoggerCounters::fileOpenCount); },
				     [this] { count(&LoggerCounters::rotations); },
				     [this] { count(&LoggerCounters::writeErrors); },
			     })),
      writerQueue_(std::string(kWriterQueueLabel))
{
	// Both vectors get the full queue capacity, since they trade places at each swap and neither
	// should have to grow under the lock.
	pendingLines_.reserve(static_cast<std::size_t>(limits_.queueCapacity));
	spareBatch_.reserve(static_cast<std::size_t>(limits_.queueCapacity));
	try {
		file_->prepareDirectory();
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
	// Repair comes first so that the redaction rules see valid UTF-8. Both steps and the echo run
	// before the enabled check, so a disabled logger still echoes.
	std::string line = SipDiagnosticPrivacy::redact(repairUtf8(text));
	if (std::FILE *echo = echo_.load(std::memory_order_acquire)) {
		const std::string out = line + "\n";
		(void)std::fwrite(out.data(), 1, out.size(), echo); // one write, whole lines
	}
	std::unique_lock lock(stateLock_);
	if (enabled_ && acceptingLines_) {
		// A full queue refuses the new line and keeps the older ones.
		if (static_cast<std::int64_t>(pendingLines_.size()) >= limits_.queueCapacity) {
			++counters_.droppedLines;
		} else {
			pendingLines_.push_back(std::move(line));
			++counters_.acceptedLines;
		}
		// Also scheduled after a drop, so that the writer gets to report it.
		if (!workerScheduled_) {
			workerScheduled_ = true;
			lock.unlock();
			writerQueue_.async([this] { writePendingLines(true); });
		}
		return;
	}
	// Lines skipped because logging is disabled are not counted as lost; lines that arrive after
	// close() are.
	if (!acceptingLines_)
		++counters_.droppedLines;
}

void Logger::setEcho(std::FILE *stream)
{
	// The stream is neither owned nor closed here. An append() that has already loaded the old
	// pointer may still write to it after this returns, so the old stream must outlive such calls.
	echo_.store(stream, std::memory_order_release);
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
	// Only the change from on to off flushes, and it does so after the lock is released because
	// the drain takes stateLock_ again.
	if (switchedOff)
		flush();
}

void Logger::flush()
{
	onWriterQueue([this] {
		writePendingLines(false);
		file_->synchronize();
	});
}

void Logger::close()
{
	{
		// The intake is closed before the drain, so other threads cannot keep adding lines to it.
		std::lock_guard lock(stateLock_);
		acceptingLines_ = false;
	}
	onWriterQueue([this] {
		writePendingLines(false);
		file_->synchronize();
		file_->close();
	});
}

LoggerCounters Logger::counterSnapshot() const
{
	std::lock_guard lock(stateLock_);
	return counters_;
}

fs::path Logger::rotatedLogFileURL(std::int64_t index) const
{
	return file_->rotatedFileURL(index);
}

std::vector<fs::path> Logger::retainedLogURLs()
{
	std::vector<fs::path> urls;
	onWriterQueue([&] { urls = file_->retainedFileURLs(); });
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
			// Takes only the drops since the last report: 7 dropped with 4 reported gives a notice
			// for 3.
			dropped = counters_.droppedLines - reportedDroppedLines_;
			reportedDroppedLines_ = counters_.droppedLines;
			// Checking for work and clearing the flag under one lock means that a line added right
			// after finds the flag clear and schedules a new block.
			if (batch.empty() && dropped == 0) {
				if (scheduled)
					workerScheduled_ = false;
				break;
			}
		}
		// The file may have been removed or replaced since the last batch.
		file_->closeIfDetached();
		// The notice is written directly, not queued, so a full queue cannot swallow it. It counts
		// as a written line.
		if (dropped > 0)
			writeLogLine("[logger] bounded queue dropped " + std::to_string(dropped) + " line(s)");
		for (const std::string &line : batch)
			writeLogLine(line);
		batch.clear();
	}
	// A nested drain may have left a spare here; the larger one stays.
	if (batch.capacity() > spareBatch_.capacity())
		spareBatch_ = std::move(batch);
}

void Logger::count(std::uint64_t LoggerCounters::*counter)
{
	std::lock_guard lock(stateLock_);
	++(counters_.*counter);
}

// The timestamp is the time of writing, not of append(), so queued lines may carry a later time
// than their cause. Text with line feeds inside gets one timestamp, on its first line.
void Logger::writeLogLine(std::string_view text)
{
	std::string record;
	record.reserve(text.size() + 24);
	record += '[';
	record += formatIso8601(clock_.wallNow());
	record += "] ";
	record += text;
	record += '\n';
	if (file_->append(record))
		count(&LoggerCounters::writtenLines);
}

} // namespace rovuzo
