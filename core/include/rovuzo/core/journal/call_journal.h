// The call journal's file store: call_journal.jsonl, one record per line.
//
// All file work of one store runs on its serial queue "voip.call.journal", and
// every touch of the journal happens under an exclusive flock on the sibling
// lock file ".call_journal.jsonl.lock", so neither the threads of one process
// nor several processes ever interleave their lines or see half a rewrite.
// append() is fire-and-forget; no operation reports a file error to its caller.
// The store creates no folder. Between appends it keeps the journal and its
// lock file open (checking before each that the journal's path still names the
// open file and that it is still owner-only); shutdown() closes them.
#pragma once

#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/support/dispatch.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rovuzo {

// What a read found in the whole file.
struct CallJournalIntegrityReport {
	std::int64_t nonemptyRecordCount = 0;       // lines holding a byte other than CR and LF
	std::int64_t decodedRecordCount = 0;        // of those, lines that decode
	std::int64_t malformedRecordCount = 0;      // of those, lines that do not
	bool hasUnterminatedTrailingRecord = false; // not empty and the last byte is not LF

	bool hasCorruption() const { return malformedRecordCount > 0 || hasUnterminatedTrailingRecord; }

	friend bool operator==(const CallJournalIntegrityReport &, const CallJournalIntegrityReport &) = default;
};

struct CallJournalReadResult {
	std::vector<CallJournalEvent> events; // the newest decodable records, oldest first
	CallJournalIntegrityReport integrity;
	bool failed = false; // the file exists but could not be locked or read
	std::string error;   // failed: why

	friend bool operator==(const CallJournalReadResult &, const CallJournalReadResult &) = default;
};

namespace call_journal {
class SummaryIndex;
}

class CallJournal {
public:
	using Path = std::filesystem::path;
	using LogSink = std::function<void(std::string_view)>;

	static constexpr std::string_view queueName = "voip.call.journal";

	// The process-wide store on AppPaths::callJournalURL(), logging to
	// Logger::shared(); created on first use and never destroyed.
	static CallJournal &shared();

	// `journalURL` is asked anew by every operation. `log` takes the integrity
	// warnings (Logger::shared() when empty).
	explicit CallJournal(std::function<Path()> journalURL, LogSink log = {});
	// Finishes the work already queued.
	~CallJournal();
	CallJournal(const CallJournal &) = delete;
	CallJournal &operator=(const CallJournal &) = delete;

	// Hands the record over and returns at once, never waiting for the disk:
	// records are written on the queue in the order appended, several at a
	// time. A record that cannot be written is lost.
	void append(CallJournalEvent event);

	// Synchronous on the queue, after the appends queued before. A read
	// decodes the whole file a block at a time, holding only the records it
	// keeps; `maxEvents` below 1 returns no events but still counts every
	// line. A run of NUL bytes counts as one malformed line.
	CallJournalReadResult readResult(std::int64_t maxEvents);
	std::vector<CallJournalEvent> readEvents(std::int64_t maxEvents);
	// Every decodable record of the archives, oldest ("<journal>.3") first,
	// then of the journal: the whole history, oldest first. Synchronous on the
	// queue like readResult; failed when a file exists but cannot be read.
	CallJournalReadResult readWithArchives();
	// Every decodable record of one call (exact, case-sensitive match), from
	// the archives, oldest first, then from the journal: the call's whole
	// history, oldest first. The files are read a block at a time and only
	// the lines that name the call are decoded. Synchronous on the queue like
	// readResult; failed when a file exists but cannot be read. The integrity
	// report stays empty.
	CallJournalReadResult readCall(std::string_view callUUID);
	// The whole history as readWithArchives gives it, one record at a time
	// while the files are read a block at a time, so that memory holds a
	// block and a record. `wanted` sees each line before it is decoded
	// (empty: every line is); `each` gets the records it wanted, with the
	// length of their line. Synchronous on the queue like readResult; false
	// when a file exists but cannot be read.
	bool forEachRecordWithArchives(const std::function<bool(std::string_view line)> &wanted,
		const std::function<void(CallJournalEvent &&, std::size_t lineBytes)> &each);
	// The whole file as UTF-8 text; empty when missing, not UTF-8 or unreadable.
	std::string readRawText();
	// Copies the journal as it is, byte for byte, to a new private file beside
	// it ("<journal>.damaged", else "<journal>.damaged-2", ...), never over an
	// existing one. Synchronous on the queue; the copy's path, none when there
	// is no journal. Throws when it cannot be copied.
	std::optional<Path> keepCopy();

	// Remove every record of one call (exact, case-sensitive match), or all of
	// them, by replacing the file atomically. Synchronous; false when the
	// journal could not be rewritten (it then stays as it was). A missing
	// journal has nothing to delete.
	bool deleteCall(std::string_view callUUID);
	bool clear();

	// Told, on the queue, when a record could not be written to the file
	// (with the error's words) and when the next one is written again: once
	// for each change, never for every record lost.
	using WriteStatusSink = std::function<void(const std::optional<std::string> &failure)>;
	void setWriteStatusSink(WriteStatusSink sink);

	// Returns once everything queued before it has finished, and closes the
	// files kept open. The store stays usable.
	void shutdown();

	// Past this size an append moves the older half of the journal (whole
	// lines) to the archive "<journal>.1", shifting older archives up to
	// "<journal>.3" and dropping the oldest. Reads never look at archives;
	// deleting a call and clearing cover them too.
	static constexpr std::uint64_t defaultSizeCap = 64u << 20;
	static constexpr int maximumArchives = 3;
	void setSizeCap(std::uint64_t bytes) { sizeCap_ = bytes; }
	static Path archiveURL(const Path &journal, int number);

	// The lock file beside a journal.
	static Path lockFileURL(const Path &journal);

	// Points where a test can stop the store (in a child process it kills).
	enum class Point {
		lineWritten,    // the whole line is in the file, before any sync
		lineSynced,     // a final record's line was synced
		rewriteWritten, // the new content is in the temporary file
		rewriteSynced,  // the temporary file is synced and closed
		rewriteRenamed, // the temporary file replaced the journal
	};
	void setHookForTesting(std::function<void(Point)> hook);

private:
	bool appendLocked(std::string_view line, bool isFinal, const std::optional<std::string> &summaryKey,
		const std::optional<std::string> &summaryCallUUID, const Path &fileURL);
	CallJournalReadResult readLocked(std::int64_t maxEvents);
	bool rewriteWithoutCall(std::string_view callUUID, const Path &fileURL);
	// Writes the new content with `write` into a temporary file that then replaces the file.
	void replaceAtomically(const Path &fileURL, const std::function<void(int fd)> &write);
	void rotateLocked(const Path &fileURL);
	void reach(Point point);
	void writeHandedOver();
	void writeRecord(const CallJournalEvent &event);
	void noteWrite(const std::optional<std::string> &failure);

	std::function<Path()> journalURL_;
	LogSink log_;
	std::function<void(Point)> hook_;
	// Queue only.
	WriteStatusSink writeStatus_;
	bool writeFailing_ = false;
	std::atomic<std::uint64_t> sizeCap_{defaultSizeCap};
	// Queue only.
	std::optional<CallJournalIntegrityReport> lastReportedIntegrityWarning_;
	std::unique_ptr<call_journal::SummaryIndex> summaryIndex_;
	struct OpenFiles;
	std::unique_ptr<OpenFiles> files_; // kept open between appends
	struct Handover;
	std::unique_ptr<Handover> handover_; // records not yet taken by the queue
	// Last, so that it finishes its work before the rest is destroyed.
	std::unique_ptr<DispatchQueue> queue_;
};

// The steps of the store, usable on their own.
namespace call_journal {

inline constexpr std::size_t blockBytes = 0x10000;
// A final audio-quality summary line: 4 MiB of JSON plus the line feed.
inline constexpr std::size_t maximumSummaryLineBytes = 0x400001;
inline constexpr std::size_t maximumScannedLineBytes = 0x400000;
inline constexpr std::size_t maximumSummaryKeyBytes = 512;
inline constexpr std::string_view integrityWarningPrefix = "Call journal integrity warning ";

// The record as written: non-empty route, audio-context and address texts
// replaced by per-run fingerprints.
CallJournalEvent privacyTokenized(const CallJournalEvent &event);

// Compact JSON with sorted keys and "/" escaped as "\/", then a line feed.
// The record is written as given (no privacy step).
std::string encodeLine(const CallJournalEvent &event);

// Decodes one line; throws JsonDecodeError.
CallJournalEvent decodeLine(std::string_view line);

// Splits bytes handed over a piece at a time into lines at each line feed,
// holding only the line in progress. A run of NUL bytes (what a crash can
// leave at the end of a file) is damage and is never held: it ends the line
// it is in, which is handed over as `damaged` without the run, and the bytes
// after the run start a new line.
class LineSplitter {
public:
	using Take = std::function<void(std::string_view line, bool damaged)>;

	explicit LineSplitter(Take take) : take_(std::move(take)) {}
	void feed(std::string_view bytes);
	// Hands over a last line that had no line feed.
	void finish();

private:
	Take take_;
	std::string carried_; // the start of a line that crosses pieces
	bool inNulRun_ = false;
};

// Feeds the first `size` bytes of `fd` to `lines` a block at a time with pread.
void readLines(int fd, off_t size, LineSplitter &lines);

// Counts and decodes lines in file order, keeping the newest `maxEvents`
// decodable records (none when `maxEvents` is below 1).
class RecordScan {
public:
	explicit RecordScan(std::int64_t maxEvents);
	// One line of the file, without its line feed; a damaged one is
	// malformed whatever it holds.
	void take(std::string_view line, bool damaged);
	// The records kept, oldest first.
	CallJournalReadResult finish(bool hasUnterminatedTrailingRecord);

private:
	std::int64_t maxEvents_;
	CallJournalIntegrityReport report_;
	std::deque<CallJournalEvent> newest_;
};

// Counts and decodes every line of `content`, keeping the newest `maxEvents`
// decodable records.
CallJournalReadResult scanRecords(std::string_view content, std::int64_t maxEvents);

// "Call journal integrity warning malformedRecords=N unterminatedTrailingRecord=0|1".
std::string integrityWarningLine(const CallJournalIntegrityReport &report);

// The new journal content without `callUUID`'s records: every other piece
// (undecodable ones, invalid UTF-8 included, byte for byte) kept in order,
// each ended by one line feed, every kind of line break normalised, NUL runs
// (damage, where a read starts a new line) and blank lines dropped.
std::string contentWithoutCall(std::string_view content, std::string_view callUUID);

// Appends to `events`, in file order, the decodable records of `callUUID`
// (exact, case-sensitive) among the lines of `fd` (a final line without a
// line feed included), read from its start a block at a time with pread.
// Only lines that hold the call's text as the encoder writes it are decoded.
void readCallRecords(int fd, std::string_view callUUID, std::vector<CallJournalEvent> &events);
// Each non-empty line of `fd` (without its line feed and a CR before it; a
// final line without a line feed included), read from its start a block at
// a time with pread.
void forEachLine(int fd, const std::function<void(std::string_view)> &each);

// Cuts a partial last line off the file (to length 0 when it holds no line feed).
void repairUnterminatedTail(int fd);
// The position after the last line feed of the first `size` bytes, 0 when none.
off_t endOfLastCompleteLine(int fd, off_t size);

// Key and call of a final audio-quality session summary that is stored at
// most once.
struct DurableSummary {
	std::string key;
	std::string callUUID; // the nested event's call, upper-case canonical text

	friend bool operator==(const DurableSummary &, const DurableSummary &) = default;
};

// The key under which a record is stored at most once: only a final
// audio-quality session summary whose idempotency key is its nested event's
// own; none for every other record.
std::optional<DurableSummary> durableSummaryKey(const CallJournalEvent &event);

// The summary key a line of the file carries, none for any other line.
std::optional<std::string> summaryKey(std::string_view line);

// Whether the file already holds a record with a summary key, newer than the
// call's last versioned callCreated record; kept up to date as the file grows,
// so an append reads only the lines added since the last one. For each summary
// key and each call's callCreated record it holds where the newest such line
// starts. Only lines naming "session.summary" or "callCreated" are decoded.
class SummaryIndex {
public:
	// Reads the complete lines of `fd` from indexedTo() on, starting over when
	// `fd` is another file than last time or has shrunk. Reads only with pread.
	void catchUp(int fd);
	bool contains(std::string_view key, std::string_view callUUID) const;
	// A summary line this process has just written at `at`, ending at `end`.
	void noteWritten(const std::string &key, off_t at, off_t end);
	off_t indexedTo() const { return indexedTo_; }

private:
	void addLine(std::string_view line, off_t at);

	dev_t device_ = 0;
	ino_t inode_ = 0;
	off_t indexedTo_ = 0;
	std::unordered_map<std::string, off_t> summaries_;
	std::unordered_map<std::string, off_t> callStarts_; // by lower-case call
};

} // namespace call_journal
} // namespace rovuzo
