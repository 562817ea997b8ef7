// The application's view of the call journal: one summary per call, newest
// first, the call selected in the journal window and the number of missed
// calls the user has not looked at.
//
// Every record the state makes goes through record(): it is appended to the
// journal file and folded into its call's summary at once. reload() reads the
// newest records back on the reload queue, folds them into fresh summaries
// and applies the result on the main queue as one value; an unforced reload
// of an unchanged file does nothing. A keypad digit never reaches the file
// or a summary. The store is the only writer of the journal: it also deletes
// one call or clears everything, together with the calls' SIP captures.
//
// Each summary is held once, in the list; lookups by id go through an index
// into it. The summaries keep no records (`events` stays empty; a record can
// take kilobytes), only their count. The list holds about as much as a
// reload reads: once its calls count more than reloadEventLimit records,
// record() drops the oldest calls from the list (announced as removals; the
// file keeps them) until they fit, never the call it just recorded. A call's
// SIP capture is read when the call is first listed and on
// refreshCaptureManifest(), not on every record.
//
// The first reload closes what an earlier run left open: calls without an
// end that this run has not recorded get an interrupted end at their last
// record's time, and the SIP captures left armed or active are closed as
// interrupted with the frames on disk counted.
//
// The records of one call, the open one (the call the journal window
// shows), are read from the journal file on the reload queue when it is
// opened, and again after a reload; the records recorded for it meanwhile
// join them. Exporting one call reads its records the same way.
//
// record(), reload() and refreshCaptureManifest() may be called from any
// thread (they hop to the main queue); everything else is main thread only.
#pragma once

#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/app/model/user_defaults.h>
#include <rovuzo/core/diagnostics/sip_capture_store.h>
#include <rovuzo/core/journal/call_journal.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rovuzo {

// One change of the store's list, sent after it was made.
struct CallListChange {
	enum class Kind {
		reset,    // the whole list was replaced
		inserted, // a call now stands at `row`
		updated,  // the call at `row` changed in place
		moved,    // the call at `row` changed and now stands at `to`
		removed,  // the call that stood at `row` is gone
	};
	Kind kind = Kind::reset;
	std::size_t row = 0;
	std::size_t to = 0;

	friend bool operator==(const CallListChange &, const CallListChange &) = default;
};

// Whether the journal file takes the records: `failing` from the first
// record lost until one is written again, then `recovered`.
struct JournalWriteState {
	enum class Kind { fine, failing, recovered };
	Kind kind = Kind::fine;
	std::string error; // the failure's words while failing

	friend bool operator==(const JournalWriteState &, const JournalWriteState &) = default;
};

class CallJournalStore final : public JournalRecorder, public std::enable_shared_from_this<CallJournalStore> {
public:
	static constexpr std::int64_t reloadEventLimit = 10000;
	static constexpr std::string_view seenMissedCallsKey = "callJournalSeenMissedCalls";
	static constexpr std::string_view reloadQueueName = "rovuzo.call-journal.reload";

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<CallJournal> journal;
		// Where the journal file is (its size and date decide whether an
		// unforced reload reads).
		std::function<std::filesystem::path()> journalURL;
		std::shared_ptr<UserDefaults> defaults;
		// None: calls have no captures.
		std::shared_ptr<SipCaptureStore> captures = nullptr;
		// None: a queue of the store's own.
		std::shared_ptr<SerialQueue> reloadQueue = nullptr;
		// How much journal text a whole-journal export folds at a time.
		std::size_t exportBatchBytes = 16u << 20;
	};

	// Reads the seen missed calls; reads nothing from the journal.
	static std::shared_ptr<CallJournalStore> create(Dependencies deps);
	~CallJournalStore() override;
	CallJournalStore(const CallJournalStore &) = delete;
	CallJournalStore &operator=(const CallJournalStore &) = delete;

	// JournalRecorder.
	void record(const CallJournalEvent &event) override;
	void reload(bool force) override;
	void refreshCaptureManifest(const std::string &callUUID) override;
	// Waits until the appends handed over so far are written.
	void flush() override;
	// Copies the texts of every listed summary and the list's index into new
	// blocks, made on `heap`'s thread while this one waits. Summaries listed
	// during a burst lie spread through the heap between blocks freed since,
	// each keeping its page. Copied on this thread they would fill those
	// holes; made by a thread that allocates little else (glibc gives each
	// thread its own arena while there are free ones) they lie together, and
	// the main heap's pages can be given back. The list, its order and what
	// callsChanged() announced stay as they are; nothing is announced. Main
	// thread; `heap` must not wait for it.
	void compact(SerialQueue &heap);

	// The summaries, newest first, without their records; every change is
	// announced by callsChanged().
	const std::vector<CallJournalCall> &calls() const { return calls_; }
	// The records the listed summaries count together.
	std::size_t heldRecordCount() const { return heldRecords_; }
	Subject<CallListChange> &callsChanged() { return callsChanged_; }
	// The call selected in the journal window.
	Published<std::optional<std::string>> selectedCallId;
	// Missed calls not yet seen.
	Published<std::int64_t> unseenMissedCount{0};
	// What a reload could not read and where the journal or its kept copy
	// is; set once per problem, for the journal window to show and dismiss.
	Published<std::optional<std::string>> readProblem;
	void dismissReadProblem() { readProblem.set(std::nullopt); }
	// Changes on the main queue as the journal starts and stops losing records.
	Published<JournalWriteState> journalWrite;

	// The summary under `id`, null when there is none.
	const CallJournalCall *call(const std::string &id) const;
	// Missed and not yet seen.
	bool isUnseen(const CallJournalCall &call) const;
	const std::set<std::string> &seenMissedCallIds() const { return seenMissedCallIds_; }
	// Marks a missed call seen; anything else changes nothing.
	void markMissedCallSeen(const std::string &id);

	// Opens a listed call: its records (archives included) are read on the
	// reload queue and kept, with the records recorded for it since, until
	// another call or none is opened or the call leaves the list. Opening the
	// open call again reads nothing; none, or a call that is not listed,
	// releases the records held.
	void openCall(const std::optional<std::string> &id);
	// The open call's summary with all its records in `events`; null until
	// they were first read. During a later read (after a reload) it keeps the
	// records read before.
	const CallJournalCall *openedCall() const;
	// Sent on the main queue each time the open call's records were read.
	Subject<std::string> &openedCallRead() { return openedCallRead_; }

	// Removes one call from the journal, its capture and the list. False
	// when the journal could not be rewritten: the call then stays listed.
	// An unknown id changes nothing (and is no failure).
	bool deleteCall(const std::string &id);
	// Empties the journal and every SIP capture. False when the journal could
	// not be emptied: the list then stays as it was.
	bool clearJournal();

	// One listed call with all its records as text (or JSON lines when
	// `jsonl`): `done` gets it at once when the call is open and its records
	// were read, else on the main queue once the reload queue has read them
	// (an unreadable journal gives the summary without records). False, and
	// `done` is never called, when `callId` is not listed.
	bool exportCall(const std::string &callId, bool jsonl, std::function<void(std::string)> done);
	// The listed calls as text (or JSON lines) from what is held here: the
	// open call with its records, the others as summaries without records
	// (which give no JSON lines).
	std::string exportHeld(bool jsonl) const;
	// The most a copy of the whole journal puts on the clipboard.
	static constexpr std::size_t copyLimitBytes = 8u << 20;
	// The whole history, archives included, as text (or JSON lines when
	// `jsonl`), read, folded and rendered on the reload queue a batch of calls
	// at a time; `done` gets it on the main queue, or none when it would pass
	// `limitBytes`. When the files cannot be read it gets exportHeld().
	void exportAll(bool jsonl, std::function<void(std::optional<std::string>)> done,
		std::size_t limitBytes = copyLimitBytes);
	// The same history written to `file` on the reload queue as it is
	// rendered, so that memory holds one batch of calls: a new file readable
	// only by the user replaces `file` once it is whole (a link there is
	// replaced, never followed). `progress(callsWritten, calls)` after each
	// batch and `done(ok)` at the end, on the main queue. When the files
	// cannot be read, exportHeld() is written.
	void exportAllToFile(bool jsonl, std::filesystem::path file,
		std::function<void(std::size_t written, std::size_t total)> progress, std::function<void(bool)> done);

	// The calls' SIP captures; null when calls have none.
	SipCaptureStore *captures() const { return deps_.captures.get(); }

	bool reloadInProgress() const { return reloadInProgress_; }
	// Whether the file has been read or the summaries changed here.
	bool hasLoadedFromDisk() const { return hasLoadedFromDisk_; }

private:
	struct Signature {
		std::uint64_t size = 0;
		std::int64_t modifiedNs = 0;
		friend bool operator==(const Signature &, const Signature &) = default;
	};
	struct ReloadResult {
		std::vector<CallJournalCall> calls; // newest first
		std::optional<Signature> signature;
		std::uint64_t generation = 0;
		bool readFailed = false;
		std::string readError;
		// Lines that did not decode, found for the first time, and the copy
		// of the journal kept because of them (or why none could be).
		std::optional<CallJournalIntegrityReport> damage;
		std::optional<std::filesystem::path> keptCopy;
		std::string keepError;
		bool closesLeftOpen = false; // the captures left open were closed
	};
	void reportReadProblem(const ReloadResult &result);

	explicit CallJournalStore(Dependencies deps);
	std::optional<Signature> currentSignature() const;
	void runPass(std::optional<Signature> signature, std::uint64_t generation);
	void apply(ReloadResult result);
	// `prune`: drop seen marks of calls no longer missed (only when the
	// summaries hold the whole journal window).
	void recount(bool prune);
	void storeSeen();
	// Puts the call at `row` (listed, or calls_.size() for a new one) where its
	// creation time belongs, announcing the change.
	void place(std::size_t row, CallJournalCall call, bool isNew, WallTime previousCreatedAt);
	std::size_t insertionPoint(WallTime createdAt) const;
	std::optional<std::size_t> rowOf(const std::string &id) const;
	// Sets the index of the `count` newest calls (the ones a change shifted).
	void reindexNewest(std::size_t count);
	void rebuildIndex();
	void dropOldestBeyondLimit(const std::string &keptId);
	// Ends the calls `read` from the file without an end, but those this run recorded.
	void closeInterruptedCalls(
		const std::vector<CallJournalCall> &read, const std::unordered_set<std::string> &recordedHere);
	void noteLocalChange();
	// Reads the open call's records; a read already running is superseded.
	void readOpenCall();
	void applyOpenCall(std::uint64_t request, CallJournalReadResult read);
	// The open call's summary fields from the list's `summary` (its records stay).
	void adoptSummary(const CallJournalCall &summary);
	// Releases the open call when it is `id`.
	void closeIfOpen(const std::string &id);
	std::optional<SipCaptureManifest> liveManifest(const std::string &callUUID) const;
	bool onMain() const { return deps_.main->isCurrent(); }

	Dependencies deps_;
	std::vector<CallJournalCall> calls_;
	// Each listed call's place counted from the oldest, plus oldestPlace_
	// (row = calls_.size() - 1 - (place - oldestPlace_)): listing a newer call
	// or dropping the oldest moves no entry.
	std::unordered_map<std::string, std::size_t> placeFromOldest_;
	std::size_t oldestPlace_ = 0;
	std::size_t heldRecords_ = 0;
	Subject<CallListChange> callsChanged_;
	std::set<std::string> seenMissedCallIds_;
	bool hasLoadedFromDisk_ = false;
	std::optional<Signature> loadedSignature_;
	bool reloadInProgress_ = false;
	bool queuedForcedReload_ = false;
	// Raised by every delete and clear: a pass that began before is stale.
	std::uint64_t generation_ = 0;
	// The damage a copy was kept for; the reload queue's alone.
	std::shared_ptr<std::optional<CallJournalIntegrityReport>> copiedDamage_ =
		std::make_shared<std::optional<CallJournalIntegrityReport>>();
	std::optional<std::string> reportedProblem_;
	// The first read closed what an earlier run left open.
	bool leftOpenClosed_ = false;

	struct OpenCall {
		CallJournalCall call;      // the summary, with the records once read
		bool read = false;         // read at least once
		std::uint64_t request = 0; // the read whose result is awaited, 0 for none
		// Recorded while that read runs; joined to its result unless it has them.
		std::vector<CallJournalEvent> recordedWhileReading;
	};
	std::optional<OpenCall> open_;
	std::uint64_t openRequests_ = 0;
	Subject<std::string> openedCallRead_;
};

} // namespace rovuzo
