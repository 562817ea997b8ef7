// The process-wide plain-text log, "rovuzo.log" in the support folder.
//
// append() may be called from any thread: it redacts the text, queues it under
// a short lock and returns; one serial writer queue does all file work. Lines
// are written as "[" + ISO 8601 time of writing + "] " + text + "\n". The file
// is rotated before a write would take it past the size limit, keeping
// rovuzo.log and rovuzo.1.log (newest) to rovuzo.4.log; a file found oversized
// on opening is cut to its newest bytes. Nothing here fails its caller:
// failures and overflows only show in the counters (and overflows in the file).
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

class RotatingLogFile;

struct LoggerCounters {
	std::uint64_t acceptedLines = 0; // taken into the queue
	std::uint64_t writtenLines = 0;  // written to the file, overflow notices included
	std::uint64_t droppedLines = 0;  // refused: queue full, or offered after close()
	std::uint64_t writeErrors = 0;   // lines lost to file errors, failed syncs and closes
	std::uint64_t rotations = 0;
	std::uint64_t fileOpenCount = 0;

	friend bool operator==(const LoggerCounters &, const LoggerCounters &) = default;
};

struct LoggerLimits {
	std::int64_t maximumFileBytes = 10485760; // one file, 10 MiB
	std::int64_t maximumFileCount = 5;        // files kept, the current one included
	std::int64_t queueCapacity = 2048;        // pending lines
};

class Logger {
public:
	static constexpr std::int64_t defaultMaximumFileBytes = 10485760;
	static constexpr std::int64_t defaultMaximumFileCount = 5;
	static constexpr std::int64_t defaultQueueCapacity = 2048;

	// The process-wide logger on AppPaths::logURL(); created on first use and
	// never destroyed.
	static Logger &shared();

	// Creates the file's folder (0700) but opens no file. Limits below 1 are
	// taken as 1.
	explicit Logger(std::filesystem::path url, LoggerLimits limits = {}, const Clock &clock = Clock::system());
	// Closes the log, writing what is queued.
	~Logger();
	Logger(const Logger &) = delete;
	Logger &operator=(const Logger &) = delete;

	// Queues one line; never blocks on file work.
	void append(std::string_view text);

	// Also writes each line offered from now on, redacted, to `stream` (null:
	// none), whether the log is on or not; for a debug run.
	void setEcho(std::FILE *stream);

	bool isEnabled() const;
	// Switching off writes the lines queued before the switch.
	void setEnabled(bool enabled);

	// Writes the queued lines and syncs the file; returns when done.
	void flush();
	// Stops accepting lines for good, writes the queued ones, syncs and closes.
	void close();

	const std::filesystem::path &url() const { return url_; }
	std::string path() const { return url_.string(); }
	const LoggerLimits &limits() const { return limits_; }
	LoggerCounters counterSnapshot() const;
	// The log and its rotated files that exist, newest first.
	std::vector<std::filesystem::path> retainedLogURLs();
	std::filesystem::path rotatedLogFileURL(std::int64_t index) const;

private:
	// Writer queue only.
	void writePendingLines(bool scheduled);
	void writeLogLine(std::string_view text);
	void count(std::uint64_t LoggerCounters::*counter);
	template <typename F>
	void onWriterQueue(F &&fn);

	const std::filesystem::path url_;
	const LoggerLimits limits_;
	const Clock &clock_;

	std::atomic<std::FILE *> echo_{nullptr};
	mutable std::mutex stateLock_;
	bool enabled_ = true;
	bool acceptingLines_ = true;
	std::vector<std::string> pendingLines_;
	bool workerScheduled_ = false;
	LoggerCounters counters_;
	std::uint64_t reportedDroppedLines_ = 0;

	// Writer queue only.
	std::unique_ptr<RotatingLogFile> file_;
	std::vector<std::string> spareBatch_;

	// Last, so that it finishes its work before the rest goes away.
	DispatchQueue writerQueue_;
};

} // namespace rovuzo
