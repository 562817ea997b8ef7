// Structured diagnostic events as JSON lines in "sip-diagnostics.jsonl".
//
// Producers on any thread take one short lock to put an event into a bounded
// buffer; one serial writer queue does all file work. When the buffer is full
// the backpressure policy decides what goes; every dropped event is counted
// and announced in the file by an "events.dropped" event. The file is rotated
// before a line would take it past the size limit (sip-diagnostics.1.jsonl,
// newest, up to the file count), and cut to its newest bytes when it is found
// oversized on opening. Nothing fails its caller: write problems only show in
// the counters.
#pragma once

#include <rovuzo/core/diagnostics/diagnostic_event.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/json.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace rovuzo {

class RotatingLogFile;

enum class DiagnosticBackpressurePolicy {
	dropNewest,         // a full buffer refuses every arriving event
	prioritizeWarnings, // a warning or worse replaces an older, lesser event
};

inline constexpr EnumCase<DiagnosticBackpressurePolicy> kDiagnosticBackpressurePolicyCases[] = {
	{DiagnosticBackpressurePolicy::dropNewest, "dropNewest"},
	{DiagnosticBackpressurePolicy::prioritizeWarnings, "prioritizeWarnings"},
};
inline constexpr EnumTable<DiagnosticBackpressurePolicy> kDiagnosticBackpressurePolicies{
	kDiagnosticBackpressurePolicyCases};

// Pending events, oldest first, at most `capacity` of them. Room for
// `keptCapacity` events is reserved; a burst grows it up to `capacity`.
struct DiagnosticEventBuffer {
	// An event takes over a kilobyte inline, so the full capacity is not
	// held while idle.
	static constexpr std::int64_t keptCapacity = 64;

	struct Result {
		bool accepted = false;
		std::uint64_t dropped = 0; // 0 or 1: the arriving or an evicted event
	};

	DiagnosticEventBuffer(std::int64_t capacity, DiagnosticBackpressurePolicy policy);

	// When full: under prioritizeWarnings an event of warning or above evicts
	// the oldest event below warning (else the oldest event) and is stored;
	// anything else is refused.
	Result append(SipDiagnosticEvent event);

	std::int64_t capacity;
	DiagnosticBackpressurePolicy policy;
	std::vector<SipDiagnosticEvent> events;
};

struct DiagnosticLogCounters {
	std::uint64_t acceptedEvents = 0; // taken into the buffer
	std::uint64_t writtenEvents = 0;  // written, drop events included
	std::uint64_t droppedEvents = 0;  // refused or evicted, or offered after shutdown()
	std::uint64_t writeErrors = 0;    // events lost to file errors, failed syncs and closes
	std::uint64_t rotations = 0;

	friend bool operator==(const DiagnosticLogCounters &, const DiagnosticLogCounters &) = default;

	Json toJson() const;
	static DiagnosticLogCounters fromJson(const Json &json);
};

struct DiagnosticLogLimits {
	std::int64_t maximumFileBytes = 10485760; // one file, 10 MiB
	std::int64_t maximumFileCount = 5;        // files kept, the current one included
	std::int64_t queueCapacity = 2048;        // buffered events
};

class DiagnosticLogStore {
public:
	static constexpr std::int64_t defaultMaximumFileBytes = 10485760;
	static constexpr std::int64_t defaultMaximumFileCount = 5;
	static constexpr std::int64_t defaultQueueCapacity = 2048;
	static constexpr std::string_view dropEventMessage = "The bounded diagnostic queue dropped events.";

	// The process-wide store on AppPaths::diagnosticLogURL(), prioritizing
	// warnings; created on first use and never destroyed.
	static DiagnosticLogStore &shared();

	// Creates no folder and opens no file. Each limit must be at least 1
	// (std::invalid_argument otherwise). The writer queue defaults to a
	// serial queue of its own; tests pass a manual one.
	DiagnosticLogStore(std::filesystem::path url, DiagnosticLogLimits limits = {},
		DiagnosticBackpressurePolicy policy = DiagnosticBackpressurePolicy::prioritizeWarnings,
		const Clock &clock = Clock::system(), std::shared_ptr<SerialQueue> writerQueue = nullptr);
	// Shuts the store down, writing what is queued.
	~DiagnosticLogStore();
	DiagnosticLogStore(const DiagnosticLogStore &) = delete;
	DiagnosticLogStore &operator=(const DiagnosticLogStore &) = delete;

	// Redacts the event, then queues it. Returns whether it was accepted.
	bool append(const SipDiagnosticEvent &event);
	// Queues an event that is already redacted.
	bool enqueue(SipDiagnosticEvent event);

	// Writes what is queued and syncs the file; returns when done.
	void flush();
	// Stops accepting events for good, writes what is queued, syncs and closes.
	void shutdown();

	const std::filesystem::path &url() const { return url_; }
	std::string path() const { return url_.string(); }
	const DiagnosticLogLimits &limits() const { return limits_; }
	DiagnosticLogCounters counterSnapshot() const;
	// The file and its rotated files that exist, newest first.
	std::vector<std::filesystem::path> retainedLogURLs();
	std::filesystem::path rotatedLogFileURL(std::int64_t index) const;

private:
	// Writer queue only.
	void writePendingEvents(bool scheduled);
	void writeEventBatch(const std::vector<SipDiagnosticEvent> &batch, std::uint64_t droppedCount);
	void writeEventLine(const SipDiagnosticEvent &event);
	void count(std::uint64_t DiagnosticLogCounters::*counter);
	SipDiagnosticEvent makeDropEvent(std::uint64_t count) const;

	const std::filesystem::path url_;
	const DiagnosticLogLimits limits_;
	const Clock &clock_;

	mutable std::mutex stateLock_;
	DiagnosticEventBuffer buffer_;
	bool workerScheduled_ = false;
	bool acceptingEvents_ = true;
	DiagnosticLogCounters counters_;
	std::uint64_t reportedDroppedEvents_ = 0;

	// Writer queue only.
	std::unique_ptr<RotatingLogFile> file_;
	std::vector<SipDiagnosticEvent> spareBatch_;

	// Last, so that it finishes its work before the rest goes away.
	std::shared_ptr<SerialQueue> writerQueue_;
};

} // namespace rovuzo
