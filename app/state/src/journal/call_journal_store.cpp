/*
 * Keeps a list of calls for the main queue in step with a journal file on disk. A recorded event
 * is appended to the journal and folded into its call's summary straight away, while full reads,
 * single-call reads and exports run on the reload queue and post their results back to main. The
 * list is newest first, with an id index beside it that must be updated before a change is
 * announced. Individual records are held just for the one open call. A generation number rejects
 * reads begun before a delete or clear, and a forced reload asked for during another runs after
 * it.
 */
#include <rovuzo/app/journal/call_journal_store.h>

#include <rovuzo/core/config/private_files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rovuzo {

namespace {

// Each call's manifest, read once into `manifests`.
CaptureManifestSource manifestsReadOnce(
	SipCaptureStore *captures, std::unordered_map<std::string, std::optional<SipCaptureManifest>> &manifests)
{
	// The function returned borrows `manifests` by reference and `captures` as a bare pointer, so
	// both must outlive it.
	return [captures, &manifests](const std::string &uuid) -> std::optional<SipCaptureManifest> {
		// The empty entry is made before the lookup, so a call with no manifest or an invalid id
		// is remembered as such and not looked up again.
		auto [it, inserted] = manifests.try_emplace(uuid);
		if (inserted && captures && SipCaptureStore::isValidCallUUID(uuid))
			it->second = captures->manifest(uuid);
		return it->second;
	};
}

// The records folded into calls, each call's manifest read once.
CallJournalCallMap foldRecordsById(
	const std::vector<CallJournalEvent> &events, SipCaptureStore *captures, JournalRecords records)
{
	CallJournalCallMap calls;
	std::unordered_map<std::string, std::optional<SipCaptureManifest>> manifests;
	const CaptureManifestSource manifest = manifestsReadOnce(captures, manifests);
	// Digits are stripped on reading as well as on recording, so one that is in the file stays out
	// of the calls too.
	for (const auto &event : events)
		foldJournalEvent(event.withoutKeypadDigit(), calls, manifest, records);
	return calls;
}

// The folded calls, newest first (moved out of the map, never copied).
std::vector<CallJournalCall> foldRecords(
	const std::vector<CallJournalEvent> &events, SipCaptureStore *captures, JournalRecords records)
{
	CallJournalCallMap byId = foldRecordsById(events, captures, records);
	std::vector<CallJournalCall> calls;
	calls.reserve(byId.size());
	for (auto &entry : byId)
		calls.push_back(std::move(entry.second));
	sortNewestFirst(calls);
	return calls;
}

// The ids a line names as the encoder writes them (`"callUUID":"…"`); a
// line that names none plainly is decoded to find out.
bool mayNameOneOf(std::string_view line, const std::unordered_set<std::string> &ids)
{
	// False is returned only when at least one id was read plainly and none was wanted. Every
	// doubtful line gives true, which costs a decode but loses no record, because the caller
	// checks the decoded id again.
	constexpr std::string_view key = "\"callUUID\":\"";
	bool plain = false;
	for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
		// In `{"callUUID":"ab"}` the key is found at 1 and is 12 long, so `from` is 13, `end` is
		// 15 and the id is `ab`.
		const auto from = at + key.size();
		const auto end = line.find('"', from);
		if (end == std::string_view::npos)
			return true;
		const std::string_view id = line.substr(from, end - from);
		// An escaped id may differ from its decoded form, so comparing the raw bytes could miss a
		// match.
		if (id.find('\\') != std::string_view::npos)
			return true;
		plain = true;
		if (ids.contains(std::string(id)))
			return true;
	}
	return !plain;
}

// `stopped` means `write` refused a piece and `unreadable` that a pass over the journal failed.
// The exports fall back to the calls held in memory only for `unreadable`.
enum class StreamResult { complete, stopped, unreadable };

// The whole history rendered call by call, newest first, into `write`
// (false from it stops): one pass for the summaries and each call's share
// of the text, then one pass per batch of at most `batchBytes` of it.
StreamResult streamHistory(CallJournal &journal, SipCaptureStore *captures, bool jsonl, std::size_t batchBytes,
	const std::function<bool(std::string_view)> &write,
	const std::function<void(std::size_t, std::size_t)> &progress)
{
	// Shared by all passes, so the rendering passes reuse the manifests looked up by the first.
	std::unordered_map<std::string, std::optional<SipCaptureManifest>> manifests;
	const CaptureManifestSource manifest = manifestsReadOnce(captures, manifests);
	CallJournalCallMap summaries;
	std::unordered_map<std::string, std::size_t> bytes;
	// The first pass keeps only summaries and byte counts, so memory does not grow with the text
	// of the history. Lines count towards a call's share only if their record was folded in.
	if (!journal.forEachRecordWithArchives({}, [&](CallJournalEvent &&event, std::size_t lineBytes) {
		    const CallJournalEvent e = event.withoutKeypadDigit();
		    if (foldJournalEvent(e, summaries, manifest, JournalRecords::counted))
			    bytes[e.callUUID()] += lineBytes;
	    }))
		return StreamResult::unreadable;
	// The order is fixed here. A call first recorded after this pass is in no batch and so is not
	// exported.
	std::vector<CallJournalCall> order;
	order.reserve(summaries.size());
	for (auto &entry : summaries)
		order.push_back(std::move(entry.second));
	summaries.clear();
	sortNewestFirst(order);

	// Turns false at the first piece that is not empty, so separators stand only between pieces
	// and a skipped call leaves no gap.
	bool first = true;
	for (std::size_t next = 0; next < order.size();) {
		std::unordered_set<std::string> batch;
		std::size_t size = 0;
		std::size_t end = next;
		for (; end < order.size(); ++end) {
			const std::size_t share = bytes[order[end].id];
			// The test `end > next` lets a call larger than the limit form a batch alone; without
			// it the outer loop would not advance. With a limit of 100 and shares of 60, 30, 20
			// and 150, the batches are 60 and 30, then 20, then 150.
			if (end > next && size + share > batchBytes)
				break;
			batch.insert(order[end].id);
			size += share;
		}
		CallJournalCallMap folded;
		// The line test only spares decoding; the decoded id decides whether a record belongs to
		// the batch.
		if (!journal.forEachRecordWithArchives(
			    [&batch](std::string_view line) { return mayNameOneOf(line, batch); },
			    [&](CallJournalEvent &&event, std::size_t) {
				    if (batch.contains(event.callUUID()))
					    foldJournalEvent(
						    event.withoutKeypadDigit(), folded, manifest, JournalRecords::kept);
			    }))
			return StreamResult::unreadable;
		// Walks `order` and not `folded`, so the pieces come out newest first whatever order the
		// map has.
		for (std::size_t i = next; i < end; ++i) {
			const auto it = folded.find(order[i].id);
			// A call whose records are gone since the first pass is rendered from its summary.
			const CallJournalCall &call = it != folded.end() ? it->second : order[i];
			std::string piece = jsonl ? journalCallJSONL(call) : journalCallText(call);
			if (piece.empty())
				continue; // a call without a record gives no JSON line
			// Joined as journalText() and journalJSONL() join them.
			if (!std::exchange(first, false))
				piece.insert(0, jsonl ? "\n" : "\n\n");
			if (!write(piece))
				return StreamResult::stopped;
		}
		next = end;
		// Progress counts calls, including those that gave no piece, so the last report equals the
		// total.
		if (progress)
			progress(next, order.size());
	}
	return StreamResult::complete;
}

// Writes pieces into a new private file beside `target` and puts it in place.
class ExportFile {
public:
	explicit ExportFile(std::filesystem::path target) : target_(std::move(target))
	{
		// For `/tmp/calls.txt` the pieces go to `/tmp/.calls.txt.export`. Staying in the same
		// folder lets the later rename replace the target in one step.
		const std::string name = "." + target_.filename().string() + ".export";
		temporary_ = target_.parent_path() / name;
		::unlink(temporary_.c_str());
		// A leftover of the same name is removed first because O_EXCL accepts only a file created
		// here, which gives it the private mode from the start. If opening fails, `fd_` stays
		// empty and both write() and finish() return false.
		const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd >= 0)
			fd_ = UniqueFd(fd);
	}
	~ExportFile()
	{
		// Without a successful finish() the temporary file is removed and the target keeps its old
		// content. After a failed rename `fd_` is already empty, and finish() has removed the file
		// itself.
		if (!done_ && fd_) {
			fd_.reset();
			::unlink(temporary_.c_str());
		}
	}
	bool write(std::string_view piece)
	{
		if (!fd_)
			return false;
		// The exception becomes false, which makes streamHistory() stop with `stopped`.
		try {
			private_files::writeAll(fd_.get(), piece, "write " + temporary_.filename().string());
			return true;
		} catch (const std::exception &) {
			return false;
		}
	}
	bool finish()
	{
		// The content is flushed before the rename, so the target's name is not given to data that
		// may still be unwritten. On failure `fd_` stays open, which leaves the removal to the
		// destructor.
		if (!fd_ || ::fsync(fd_.get()) != 0)
			return false;
		fd_.reset();
		if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
			::unlink(temporary_.c_str());
			return false;
		}
		// Set before the folder is synced, since the export is already in place and a failed sync
		// must not count as a failed export.
		done_ = true;
		try {
			// A bare file name has an empty parent path, which stands for the current folder.
			private_files::syncDirectory(target_.parent_path().empty() ? "." : target_.parent_path());
		} catch (const std::exception &) {
			// In place; only its folder's entry may not be on the disk yet.
		}
		return true;
	}

private:
	std::filesystem::path target_;
	std::filesystem::path temporary_;
	UniqueFd fd_;
	bool done_ = false;
};

// `records` (one call's) by time, oldest first, as a fold orders them.
std::vector<CallJournalEvent> byTime(const std::vector<CallJournalEvent> &records)
{
	// The scratch call serves only to have the fold put the records in order. The third argument
	// is true for the first record, while nothing has been counted yet.
	CallJournalCall scratch;
	for (const auto &record : records)
		foldJournalEventInto(record.withoutKeypadDigit(), scratch, scratch.recordCount == 0);
	// A member is not moved implicitly on return, so without std::move the whole list would be
	// copied.
	return std::move(scratch.events);
}

} // namespace

std::shared_ptr<CallJournalStore> CallJournalStore::create(Dependencies deps)
{
	// The sink needs a weak pointer to the store, which exists only once a shared pointer owns it,
	// so it is set here and not in the constructor. Holding the store weakly keeps the journal
	// from prolonging its life.
	std::shared_ptr<CallJournalStore> store(new CallJournalStore(std::move(deps)));
	store->deps_.journal->setWriteStatusSink([weak = std::weak_ptr<CallJournalStore>(store),
							 main = store->deps_.main](
							 const std::optional<std::string> &failure) {
		// A failure text gives `failing` with that text; no text gives `recovered` with an empty
		// one.
		JournalWriteState state{failure ? JournalWriteState::Kind::failing : JournalWriteState::Kind::recovered,
			failure.value_or(std::string())};
		main->post([weak, state = std::move(state)] {
			if (auto self = weak.lock())
				self->journalWrite.set(state);
		});
	});
	return store;
}

CallJournalStore::CallJournalStore(Dependencies deps) : deps_(std::move(deps))
{
	if (!deps_.reloadQueue)
		deps_.reloadQueue = std::make_shared<DispatchQueue>(std::string(reloadQueueName));
	// Kept only when every element is a text.
	if (auto stored = deps_.defaults->value(std::string(seenMissedCallsKey)); stored && stored->is_array()) {
		// Gathered apart from the member, so that one element of another type discards the whole
		// stored list and not just the part after it.
		std::set<std::string> seen;
		bool allTexts = true;
		for (const auto &element : *stored) {
			if (!element.is_string()) {
				allTexts = false;
				break;
			}
			seen.insert(element.get<std::string>());
		}
		if (allTexts)
			seenMissedCallIds_ = std::move(seen);
	}
}

CallJournalStore::~CallJournalStore()
{
	// The journal is shared and may outlive the store, so its sink is taken away here.
	deps_.journal->setWriteStatusSink({});
}

std::optional<SipCaptureManifest> CallJournalStore::liveManifest(const std::string &callUUID) const
{
	if (!deps_.captures || !SipCaptureStore::isValidCallUUID(callUUID))
		return std::nullopt;
	return deps_.captures->manifest(callUUID);
}

// ---- Recording

void CallJournalStore::record(const CallJournalEvent &recorded)
{
	// The list and index are changed on the main queue only. From elsewhere the event is copied
	// and posted there, and is dropped if the store is gone by then.
	if (!onMain()) {
		deps_.main->post([weak = weak_from_this(), recorded] {
			if (auto self = weak.lock())
				self->record(recorded);
		});
		return;
	}
	// A keypad digit (often a PIN) goes neither to the file nor to the window.
	const CallJournalEvent event = recorded.withoutKeypadDigit();
	// The running reload may have read the file before this event was appended, and applying it
	// would replace the list without the event. A further read brings it back.
	if (reloadInProgress_)
		queuedForcedReload_ = true;
	deps_.journal->append(event);

	const std::string &id = event.callUUID();
	const auto row = rowOf(id);
	// The event is already in the journal, but one for an unlisted call that cannot start a call
	// makes no row.
	if (!row && !canStartJournalCall(event))
		return;
	bool wasUnseen = false;
	bool nowUnseen = false;
	if (row) {
		CallJournalCall &c = calls_[*row];
		wasUnseen = isUnseen(c);
		// Folding can change the creation time, and place() needs the old one to tell whether the
		// row has to move.
		const WallTime previousCreatedAt = c.createdAt;
		foldJournalEventInto(event, c, false, JournalRecords::counted);
		nowUnseen = isUnseen(c);
		++heldRecords_;
		if (open_ && open_->call.id == id) {
			// Before the change is announced: a listener may show the open call.
			foldJournalEventInto(event, open_->call, false);
			// The open call takes the counted summary but keeps its own records.
			adoptSummary(c);
			if (open_->request)
				open_->recordedWhileReading.push_back(event);
		}
		// `c` refers to the row itself, which is left moved-from until place() fills it or erases
		// it.
		place(*row, std::move(c), false, previousCreatedAt);
	} else {
		CallJournalCall c;
		c.sipCapture = liveManifest(id);
		foldJournalEventInto(event, c, true, JournalRecords::counted);
		nowUnseen = isUnseen(c);
		++heldRecords_;
		// For a new call place() finds the row itself and reads neither the row nor the time given
		// here.
		place(calls_.size(), std::move(c), true, WallTime{});
	}
	noteLocalChange();
	// One event changes one call, so the count moves by one at most and needs no walk over the
	// list.
	if (wasUnseen != nowUnseen)
		unseenMissedCount.set(unseenMissedCount.get() + (nowUnseen ? 1 : -1));
	// The call just recorded is passed along so that it stays listed even if it is the oldest.
	dropOldestBeyondLimit(id);
	if (!selectedCallId.get() && !calls_.empty())
		selectedCallId.set(calls_.front().id);
}

std::size_t CallJournalStore::insertionPoint(WallTime createdAt) const
{
	// Finds the first strictly older call, so one with an equal time goes after those already
	// there. For times 9, 7, 7, 4 and a new 7 the result is row 3. The list must be sorted newest
	// first.
	auto it = std::find_if(
		calls_.begin(), calls_.end(), [&](const CallJournalCall &c) { return c.createdAt < createdAt; });
	return static_cast<std::size_t>(it - calls_.begin());
}

std::optional<std::size_t> CallJournalStore::rowOf(const std::string &id) const
{
	const auto it = placeFromOldest_.find(id);
	if (it == placeFromOldest_.end())
		return std::nullopt;
	// Places count up from the oldest call, so a new call at the front leaves the older entries
	// valid. With 5 calls, `oldestPlace_` 2 and a stored place of 5, the row is 5 - 1 - (5 - 2) =
	// 1.
	return calls_.size() - 1 - (it->second - oldestPlace_);
}

void CallJournalStore::reindexNewest(std::size_t count)
{
	// Renumbers only the first `count` rows. After an insert at row 1 that makes 5 calls, rows 0
	// and 1 get places 4 and 3 above the oldest, while rows 2 to 4 still have the right ones.
	const std::size_t n = calls_.size();
	for (std::size_t r = 0; r < count && r < n; ++r)
		placeFromOldest_[calls_[r].id] = oldestPlace_ + (n - 1 - r);
}

void CallJournalStore::rebuildIndex()
{
	placeFromOldest_.clear();
	placeFromOldest_.reserve(calls_.size());
	// Starting again from 0 is possible only because every place is assigned anew below.
	oldestPlace_ = 0;
	heldRecords_ = 0;
	for (const auto &c : calls_)
		heldRecords_ += c.recordCount;
	reindexNewest(calls_.size());
}

void CallJournalStore::place(std::size_t row, CallJournalCall c, bool isNew, WallTime previousCreatedAt)
{
	if (isNew) {
		const std::size_t at = insertionPoint(c.createdAt);
		calls_.insert(calls_.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
		reindexNewest(at + 1);
		callsChanged_.send({CallListChange::Kind::inserted, at, at});
		return;
	}
	// An unchanged creation time means an unchanged row, so the index is left alone.
	if (previousCreatedAt == c.createdAt) {
		calls_[row] = std::move(c);
		callsChanged_.send({CallListChange::Kind::updated, row, row});
		return;
	}
	calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(row));
	// Searched after the erase, so `to` is already the final row and needs no correction.
	const std::size_t to = insertionPoint(c.createdAt);
	calls_.insert(calls_.begin() + static_cast<std::ptrdiff_t>(to), std::move(c));
	// Only rows up to the lower end of the move have shifted. A move from row 3 to row 1 renumbers
	// rows 0 to 3.
	reindexNewest(std::max(row, to) + 1);
	callsChanged_.send({CallListChange::Kind::moved, row, to});
}

void CallJournalStore::dropOldestBeyondLimit(const std::string &keptId)
{
	// Whole calls are dropped until the record count is within the limit. The loop stops at the
	// last call or at `keptId`, so the count may stay above the limit when one call has very many
	// records.
	while (heldRecords_ > static_cast<std::size_t>(reloadEventLimit) && calls_.size() > 1 &&
		calls_.back().id != keptId) {
		const CallJournalCall &oldest = calls_.back();
		const bool wasUnseen = isUnseen(oldest);
		// Copied because `oldest` refers to the row that pop_back() destroys.
		const std::string id = oldest.id;
		heldRecords_ -= oldest.recordCount;
		placeFromOldest_.erase(id);
		calls_.pop_back();
		closeIfOpen(id);
		// Raising the base by one makes up for the shorter list in rowOf(), so the remaining
		// entries stay right unchanged. It must come before listeners are told.
		++oldestPlace_;
		const std::size_t row = calls_.size();
		callsChanged_.send({CallListChange::Kind::removed, row, row});
		if (wasUnseen)
			unseenMissedCount.set(unseenMissedCount.get() - 1);
		if (selectedCallId.get() == id)
			selectedCallId.set(calls_.front().id);
	}
}

void CallJournalStore::noteLocalChange()
{
	// With no signature held, the next unforced reload reads the file if there is one, since its
	// signature cannot match.
	loadedSignature_.reset();
	hasLoadedFromDisk_ = true;
}

// ---- Reloading

std::optional<CallJournalStore::Signature> CallJournalStore::currentSignature() const
{
	// Size and modification time stand for the file's content. A file that cannot be examined
	// gives no signature, which equals another missing one.
	struct stat st {};
	if (::stat(deps_.journalURL().c_str(), &st) != 0)
		return std::nullopt;
	// Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
	return Signature{static_cast<std::uint64_t>(st.st_size),
		static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void CallJournalStore::reload(bool force)
{
	if (!onMain()) {
		deps_.main->post([weak = weak_from_this(), force] {
			if (auto self = weak.lock())
				self->reload(force);
		});
		return;
	}
	// Taken before the read, so a change made during it leaves an outdated signature behind and
	// the next reload reads again.
	const auto signature = currentSignature();
	if (!force && hasLoadedFromDisk_ && loadedSignature_ == signature)
		return;
	// One read runs at a time. A forced request is remembered for apply() to start; an unforced
	// one is dropped, as the running read will do.
	if (reloadInProgress_) {
		queuedForcedReload_ = queuedForcedReload_ || force;
		return;
	}
	reloadInProgress_ = true;
	deps_.reloadQueue->async([weak = weak_from_this(), journal = deps_.journal, captures = deps_.captures,
					 main = deps_.main, signature, generation = generation_, copied = copiedDamage_,
					 closeLeftOpen = !leftOpenClosed_] {
		ReloadResult result;
		result.signature = signature;
		result.generation = generation;
		// Done before the fold below, which asks for the manifests.
		if (closeLeftOpen && captures)
			captures->closeInterrupted();
		result.closesLeftOpen = closeLeftOpen;
		CallJournalReadResult read = journal->readResult(reloadEventLimit);
		result.readFailed = read.failed;
		result.readError = read.error;
		// Lines that do not decode: the journal as it is now is kept before
		// a rewrite or a repair can change it, once for the same bad lines.
		const auto sameDamage = [](const CallJournalIntegrityReport &a, const CallJournalIntegrityReport &b) {
			return a.malformedRecordCount == b.malformedRecordCount &&
			       a.hasUnterminatedTrailingRecord == b.hasUnterminatedTrailingRecord;
		};
		if (read.integrity.hasCorruption() && !(*copied && sameDamage(**copied, read.integrity))) {
			*copied = read.integrity;
			result.damage = read.integrity;
			try {
				result.keptCopy = journal->keepCopy();
			} catch (const std::exception &e) {
				result.keepError = e.what();
			}
		}

		// The records themselves are let go here; only summaries with their counts travel to the
		// main queue.
		result.calls = foldRecords(read.events, captures.get(), JournalRecords::counted);
		main->post([weak, result = std::make_shared<ReloadResult>(std::move(result))] {
			if (auto self = weak.lock())
				self->apply(std::move(*result));
		});
	});
}

void CallJournalStore::apply(ReloadResult result)
{
	// Cleared first, because the reload(true) calls below would otherwise only queue themselves.
	reloadInProgress_ = false;
	if (result.generation != generation_) {
		// Read before a delete or a clear: its calls may be gone. Read again.
		queuedForcedReload_ = false;
		reload(true);
		return;
	}
	const auto previous = selectedCallId.get();
	// Until the first read is applied the list holds only this run's calls.
	std::unordered_set<std::string> recordedHere;
	// Closing is for the first successful read only. After a failed one it is tried again with the
	// next reload.
	const bool closeLeftOpen = result.closesLeftOpen && !leftOpenClosed_ && !result.readFailed;
	if (closeLeftOpen)
		for (const auto &c : calls_)
			recordedHere.insert(c.id);
	calls_ = std::move(result.calls);
	// Must precede the lookups below, as call() and the selection check go through the index.
	rebuildIndex();
	if (open_) {
		// The file may hold other records now: read the open call again.
		if (const auto *summary = call(open_->call.id)) {
			adoptSummary(*summary);
			readOpenCall();
		} else {
			open_.reset();
		}
	}
	callsChanged_.send({CallListChange::Kind::reset, 0, 0});
	if (previous && placeFromOldest_.count(*previous))
		selectedCallId.set(previous);
	else
		selectedCallId.set(calls_.empty() ? std::nullopt : std::optional<std::string>(calls_.front().id));
	loadedSignature_ = result.signature;
	hasLoadedFromDisk_ = true;
	reportReadProblem(result);
	// After a failed read the list says nothing about which calls exist, and pruning by it would
	// forget which missed calls were seen.
	recount(!result.readFailed);
	if (closeLeftOpen) {
		// A copy, since record() changes `calls_` while the loop runs.
		const std::vector<CallJournalCall> read = calls_;
		closeInterruptedCalls(read, recordedHere);
	}
	if (queuedForcedReload_) {
		queuedForcedReload_ = false;
		reload(true);
	}
}

void CallJournalStore::reportReadProblem(const ReloadResult &result)
{
	const std::string path = deps_.journalURL().string();
	std::optional<std::string> text;
	if (result.readFailed) {
		text = "The call journal could not be read (" + result.readError +
		       "), so no calls are listed. The file is left as it is: " + path + ".";
	} else if (result.damage) {
		// Two bad lines and an unfinished last one give "2 lines of the call journal do not read
		// as a call record and are left out of the list, and its last line is unfinished".
		const std::int64_t lines = result.damage->malformedRecordCount;
		std::string what;
		if (lines > 0)
			what = std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of the call journal " +
			       (lines == 1 ? "does" : "do") + " not read as a call record and " +
			       (lines == 1 ? "is" : "are") + " left out of the list";
		if (result.damage->hasUnterminatedTrailingRecord)
			what += std::string(what.empty() ? "The call journal's" : ", and its") +
				" last line is unfinished";
		text = what + ". " +
		       (result.keptCopy
				       ? "A copy of the journal as it was is kept as " + result.keptCopy->string() + "."
				       : "No copy of it could be kept (" + result.keepError + "); it is " + path + ".");
	}
	// A read with nothing to report forgets the last text, so the same problem is announced again
	// if it returns.
	if (!text) {
		if (!result.readFailed)
			reportedProblem_.reset();
		return;
	}
	// Repeated reloads of the same file would otherwise announce the same text each time.
	if (reportedProblem_ == text)
		return;
	reportedProblem_ = text;
	readProblem.set(std::move(text));
}

void CallJournalStore::closeInterruptedCalls(
	const std::vector<CallJournalCall> &read, const std::unordered_set<std::string> &recordedHere)
{
	leftOpenClosed_ = true;
	for (const CallJournalCall &c : read) {
		// Calls recorded in this run may still be going on, so they are not closed.
		if (c.endedAt || recordedHere.count(c.id))
			continue;
		CallJournalEventDetails d;
		d.state = "disconnected";
		d.reason = std::string(CallJournalText::interruptedReason);
		const auto mono = std::chrono::steady_clock::now().time_since_epoch();
		// The closing record takes the time of the call's last record, so a call last heard of at
		// 10:04 does not seem to have lasted until this start at 12:00. Going through record()
		// writes it to the journal and updates the row like any other event.
		record(CallJournalEvent(
			{.schemaVersion = CallJournalEvent::currentSchemaVersion,
				.id = Uuid::random(),
				.timestamp = c.lastRecordAt,
				.monotonicNanoseconds = static_cast<std::uint64_t>(
					std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count()),
				.kind = CallJournalEventKind::callState,
				.callUUID = c.id,
				.operationId = c.operationId},
			std::move(d)));
	}
}

// ---- Captures

void CallJournalStore::refreshCaptureManifest(const std::string &callUUID)
{
	if (!onMain()) {
		deps_.main->post([weak = weak_from_this(), callUUID] {
			if (auto self = weak.lock())
				self->refreshCaptureManifest(callUUID);
		});
		return;
	}
	const auto row = rowOf(callUUID);
	if (!row)
		return;
	calls_[*row].sipCapture = liveManifest(callUUID);
	// The open call has its own copy of the summary, which must be given the new manifest too.
	if (open_ && open_->call.id == callUUID)
		open_->call.sipCapture = calls_[*row].sipCapture;
	callsChanged_.send({CallListChange::Kind::updated, *row, *row});
}

// ---- The open call

void CallJournalStore::openCall(const std::optional<std::string> &id)
{
	assert(onMain());
	if (open_ && id && open_->call.id == *id)
		return;
	const CallJournalCall *summary = id ? call(*id) : nullptr;
	if (!summary) {
		open_.reset();
		return;
	}
	// Replaces any call opened before; a read still under way for that one is turned away by its
	// request number.
	open_.emplace();
	open_->call = *summary;
	readOpenCall();
}

const CallJournalCall *CallJournalStore::openedCall() const
{
	// Null until the first read is applied. A repeated read after a reload leaves `read` set, so
	// the records already shown stay available meanwhile.
	return open_ && open_->read ? &open_->call : nullptr;
}

void CallJournalStore::readOpenCall()
{
	// Each read gets a new number, so only the latest one is accepted by applyOpenCall(). Zero
	// means that no read is awaited.
	open_->request = ++openRequests_;
	open_->recordedWhileReading.clear();
	deps_.reloadQueue->async([weak = weak_from_this(), journal = deps_.journal, main = deps_.main,
					 id = open_->call.id, request = open_->request] {
		auto read = std::make_shared<CallJournalReadResult>(journal->readCall(id));
		main->post([weak, request, read] {
			if (auto self = weak.lock())
				self->applyOpenCall(request, std::move(*read));
		});
	});
}

void CallJournalStore::applyOpenCall(std::uint64_t request, CallJournalReadResult read)
{
	if (!open_ || open_->request != request)
		return; // released or superseded
	// What was recorded during the read joins it, unless the read found it.
	std::unordered_set<std::string> found;
	// An event recorded during the read may or may not have reached the file in time. Comparing
	// record ids adds it exactly when the read missed it.
	for (const auto &record : read.events)
		found.insert(record.id().string());
	for (auto &record : open_->recordedWhileReading)
		if (!found.count(record.id().string()))
			read.events.push_back(std::move(record));
	// Sorting is needed because the added records stand at the end whatever their time.
	open_->call.events = byTime(read.events);
	open_->read = true;
	open_->request = 0;
	open_->recordedWhileReading.clear();
	openedCallRead_.send(open_->call.id);
}

void CallJournalStore::adoptSummary(const CallJournalCall &summary)
{
	// Set aside because the assignment overwrites the whole call, and the summary's own records
	// are not wanted.
	std::vector<CallJournalEvent> records = std::move(open_->call.events);
	open_->call = summary;
	open_->call.events = std::move(records);
}

void CallJournalStore::compact(SerialQueue &heap)
{
	// The old blocks are freed here, after the copies: freed on `heap`'s
	// thread, its cache would hand each one back for the next copy.
	std::vector<std::string> released;
	released.reserve(calls_.size() * 17); // the texts a summary can hold
	std::unordered_map<std::string, std::size_t> index;
	// The caller waits here, so it cannot change the list while its texts are being copied on the
	// other queue.
	heap.sync([&] {
		for (auto &c : calls_)
			renewTextStorage(c, released);
		// The copy is built on `heap` and swapped in; the old index then sits in `index` and is
		// freed after the wait.
		index = std::unordered_map<std::string, std::size_t>(placeFromOldest_.begin(), placeFromOldest_.end());
		placeFromOldest_.swap(index);
	});
}

void CallJournalStore::closeIfOpen(const std::string &id)
{
	if (open_ && open_->call.id == id)
		open_.reset();
}

// ---- Missed calls

const CallJournalCall *CallJournalStore::call(const std::string &id) const
{
	const auto row = rowOf(id);
	// The pointer leads into `calls_` and holds only until the list next changes.
	return row ? &calls_[*row] : nullptr;
}

bool CallJournalStore::isUnseen(const CallJournalCall &c) const
{
	return c.isMissed() && !seenMissedCallIds_.count(c.id);
}

void CallJournalStore::storeSeen()
{
	Json ids = Json::array();
	for (const auto &id : seenMissedCallIds_)
		ids.push_back(id);
	deps_.defaults->setValue(std::string(seenMissedCallsKey), ids);
}

void CallJournalStore::recount(bool prune)
{
	std::int64_t unseen = 0;
	std::unordered_set<std::string> missed;
	for (const auto &c : calls_) {
		if (!c.isMissed())
			continue;
		if (prune)
			missed.insert(c.id);
		if (!seenMissedCallIds_.count(c.id))
			++unseen;
	}
	// Pruning drops seen ids whose call is no longer listed as missed, so the stored set does not
	// grow for ever. It is written only if something was dropped.
	if (prune) {
		const auto before = seenMissedCallIds_.size();
		std::erase_if(seenMissedCallIds_, [&](const std::string &id) { return !missed.count(id); });
		if (seenMissedCallIds_.size() != before)
			storeSeen();
	}
	// Set only on a real change, to spare listeners a needless notice.
	if (unseenMissedCount.get() != unseen)
		unseenMissedCount.set(unseen);
}

void CallJournalStore::markMissedCallSeen(const std::string &id)
{
	assert(onMain());
	const auto *c = call(id);
	if (!c || !c->isMissed() || seenMissedCallIds_.count(id))
		return;
	seenMissedCallIds_.insert(id);
	storeSeen();
	recount(false);
}

// ---- Deleting and clearing

bool CallJournalStore::deleteCall(const std::string &id)
{
	assert(onMain());
	const auto found = rowOf(id);
	// A call that is not listed counts as deleted already.
	if (!found)
		return true;
	// The journal goes first: if it refuses, the captures, the list and the seen ids are left
	// untouched.
	if (!deps_.journal->deleteCall(id))
		return false;
	if (deps_.captures && SipCaptureStore::isValidCallUUID(id))
		deps_.captures->deleteCapture(id);
	// A reload already under way may still contain the call, so apply() will discard it and read
	// again.
	++generation_;
	const std::size_t row = *found;
	heldRecords_ -= calls_[row].recordCount;
	closeIfOpen(id);
	placeFromOldest_.erase(id);
	calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(row));
	// Only newer calls move closer to the oldest. Removing row 2 of 5 gives rows 0 and 1 the
	// places 3 and 2 above the base, and the older rows keep theirs.
	reindexNewest(row);
	callsChanged_.send({CallListChange::Kind::removed, row, row});
	if (selectedCallId.get() == id)
		selectedCallId.set(calls_.empty() ? std::nullopt : std::optional<std::string>(calls_.front().id));
	if (seenMissedCallIds_.erase(id))
		storeSeen();
	recount(false);
	noteLocalChange();
	return true;
}

bool CallJournalStore::clearJournal()
{
	assert(onMain());
	if (!deps_.journal->clear())
		return false;
	if (deps_.captures)
		deps_.captures->clearAll();
	// Keeps a reload begun before the clear from bringing the calls back.
	++generation_;
	calls_.clear();
	open_.reset();
	rebuildIndex();
	callsChanged_.send({CallListChange::Kind::reset, 0, 0});
	selectedCallId.set(std::nullopt);
	seenMissedCallIds_.clear();
	storeSeen();
	unseenMissedCount.set(0);
	noteLocalChange();
	return true;
}

void CallJournalStore::flush()
{
	deps_.journal->shutdown();
}

// ---- Exports

bool CallJournalStore::exportCall(const std::string &callId, bool jsonl, std::function<void(std::string)> done)
{
	assert(onMain());
	const CallJournalCall *summary = call(callId);
	// False means that `done` will not be called.
	if (!summary)
		return false;
	// The open call already has its records, so `done` runs before this method returns; in the
	// other case it runs later on the main queue.
	if (const CallJournalCall *opened = openedCall(); opened && opened->id == callId) {
		done(jsonl ? journalCallJSONL(*opened) : journalCallText(*opened));
		return true;
	}
	deps_.reloadQueue->async(
		[journal = deps_.journal, main = deps_.main, c = *summary, jsonl, done = std::move(done)]() mutable {
			// The copied summary holds no records, so they are read from the journal and sorted
			// before rendering.
			c.events = byTime(journal->readCall(c.id).events);
			auto text = std::make_shared<std::string>(jsonl ? journalCallJSONL(c) : journalCallText(c));
			main->post([done = std::move(done), text] { done(std::move(*text)); });
		});
	return true;
}

// The rows hold summaries, so only the opened call, put in its own row of the copy, comes with its
// records.
std::string CallJournalStore::exportHeld(bool jsonl) const
{
	std::vector<CallJournalCall> held = calls_;
	if (const CallJournalCall *opened = openedCall())
		if (const auto row = rowOf(opened->id))
			held[*row] = *opened;
	return jsonl ? journalJSONL(held) : journalText(held);
}

void CallJournalStore::exportAll(
	bool jsonl, std::function<void(std::optional<std::string>)> done, std::size_t limitBytes)
{
	assert(onMain());
	deps_.reloadQueue->async(
		[weak = weak_from_this(), journal = deps_.journal, captures = deps_.captures, main = deps_.main,
			batch = deps_.exportBatchBytes, jsonl, limitBytes, done = std::move(done)]() mutable {
			auto text = std::make_shared<std::string>();
			const StreamResult result = streamHistory(*journal, captures.get(), jsonl, batch,
				[&text, limitBytes](std::string_view piece) {
					// Checked before appending, so the text does not exceed the limit; one of
					// exactly `limitBytes` passes. Refusing the piece ends the pass, and `done`
					// gets no text.
					if (text->size() + piece.size() > limitBytes)
						return false;
					text->append(piece);
					return true;
				},
				{});
			if (result == StreamResult::unreadable) {
				// The calls held here, rendered on the main queue (not copied for a
				// failure that rarely comes).
				main->post([weak, jsonl, limitBytes, done = std::move(done)] {
					auto self = weak.lock();
					std::string held = self ? self->exportHeld(jsonl) : std::string();
					done(held.size() > limitBytes ? std::nullopt : std::optional(std::move(held)));
				});
				return;
			}
			const bool whole = result == StreamResult::complete;
			main->post([done = std::move(done), text, whole] {
				done(whole ? std::optional(std::move(*text)) : std::nullopt);
			});
		});
}

void CallJournalStore::exportAllToFile(bool jsonl, std::filesystem::path file,
	std::function<void(std::size_t, std::size_t)> progress, std::function<void(bool)> done)
{
	assert(onMain());
	// Held weakly, so that a job waiting on the queue does not keep that same queue alive.
	std::weak_ptr<SerialQueue> reload = deps_.reloadQueue;
	deps_.reloadQueue->async(
		[weak = weak_from_this(), journal = deps_.journal, captures = deps_.captures, main = deps_.main, reload,
			batch = deps_.exportBatchBytes, jsonl, file = std::move(file), progress = std::move(progress),
			done = std::move(done)]() mutable {
			// Shared because the fallback carries it to the main queue and back. Once the last
			// holder lets go, an unfinished file is removed.
			auto out = std::make_shared<ExportFile>(file);
			const StreamResult result = streamHistory(
				*journal, captures.get(), jsonl, batch,
				[&out](std::string_view piece) { return out->write(piece); },
				[&main, &progress](std::size_t written, std::size_t total) {
					// `progress` is copied into each post, as it is needed again for later
					// batches.
					if (progress)
						main->post([progress, written, total] { progress(written, total); });
				});
			if (result == StreamResult::unreadable) {
				// The calls held here are rendered on the main queue, written here.
				main->post([weak, jsonl, out, reload, main, done = std::move(done)]() mutable {
					auto self = weak.lock();
					auto queue = reload.lock();
					// With the store or its queue gone there is nothing to render or nowhere to
					// write, so the export ends as failed.
					if (!self || !queue) {
						done(false);
						return;
					}
					auto held = std::make_shared<std::string>(self->exportHeld(jsonl));
					// Rendering needs the main queue because it reads the list, but writing and
					// flushing go back to the reload queue so as not to hold up main.
					queue->async([out, held, main, done = std::move(done)]() mutable {
						const bool ok = out->write(*held) && out->finish();
						main->post([done = std::move(done), ok] { done(ok); });
					});
				});
				return;
			}
			// finish() is reached only after a complete pass, so a stopped export does not replace
			// the target.
			const bool ok = result == StreamResult::complete && out->finish();
			main->post([done = std::move(done), ok] { done(ok); });
		});
}

} // namespace rovuzo
