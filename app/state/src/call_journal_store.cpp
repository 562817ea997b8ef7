/*
 * Keeps the calls folded from the event journal in memory for display and export. callsById_ holds
 * the calls by id and calls_ holds copies sorted newest first; both must change together, and
 * callsChanged_ reports the row changes. record appends an event to the file and folds it in
 * directly, while reload reads the file on reloadQueue and apply swaps the result in on the main
 * queue. generation_ exposes reloads that were overtaken by a delete or clear, and the file
 * signature lets an unforced reload skip an unchanged file.
 */
#include <rovuzo/app/call_journal_store.h>

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rovuzo {

namespace {

// The records folded into calls, each call's manifest read once.
CallJournalCallMap foldRecords(const std::vector<CallJournalEvent> &events, SipCaptureStore *captures)
{
	CallJournalCallMap calls;
	std::unordered_map<std::string, std::optional<SipCaptureManifest>> manifests;
	const CaptureManifestSource manifest = [&](const std::string &uuid) -> std::optional<SipCaptureManifest> {
		// try_emplace stores an empty entry first, so a call without a manifest is remembered as
		// well and not looked up again for its next event.
		auto [it, inserted] = manifests.try_emplace(uuid);
		if (inserted && captures && SipCaptureStore::isValidCallUUID(uuid))
			it->second = captures->manifest(uuid);
		return it->second;
	};
	// Digits are removed on reading too, so a record in the file that still holds one does not
	// bring it into memory.
	for (const auto &event : events)
		foldJournalEvent(event.withoutKeypadDigit(), calls, manifest);
	return calls;
}

} // namespace

std::shared_ptr<CallJournalStore> CallJournalStore::create(Dependencies deps)
{
	return std::shared_ptr<CallJournalStore>(new CallJournalStore(std::move(deps)));
}

CallJournalStore::CallJournalStore(Dependencies deps) : deps_(std::move(deps))
{
	if (!deps_.reloadQueue)
		deps_.reloadQueue = std::make_shared<DispatchQueue>(std::string(reloadQueueName));
	// Kept only when every element is a text.
	if (auto stored = deps_.defaults->value(std::string(seenMissedCallsKey)); stored && stored->is_array()) {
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

CallJournalStore::~CallJournalStore() = default;

// Reads the manifest afresh on each call, unlike foldRecords, which remembers it for one pass. An
// id that fails the validity check is not passed to the capture store.
std::optional<SipCaptureManifest> CallJournalStore::liveManifest(const std::string &callUUID) const
{
	if (!deps_.captures || !SipCaptureStore::isValidCallUUID(callUUID))
		return std::nullopt;
	return deps_.captures->manifest(callUUID);
}

// ---- Recording

void CallJournalStore::record(const CallJournalEvent &recorded)
{
	if (!onMain()) {
		deps_.main->post([weak = weak_from_this(), recorded] {
			if (auto self = weak.lock())
				self->record(recorded);
		});
		return;
	}
	// A keypad digit (often a PIN) goes neither to the file nor to the window.
	const CallJournalEvent event = recorded.withoutKeypadDigit();
	// The running reload may have read the file before this event was appended, and apply will
	// replace the maps with its result. The queued reload then brings the event back in.
	if (reloadInProgress_)
		queuedForcedReload_ = true;
	deps_.journal->append(event);

	const auto known = callsById_.find(event.callUUID());
	const bool isNew = known == callsById_.end();
	// Copied before folding, because the fold changes the stored call in place and place() needs
	// the old time to tell an update from a move.
	const WallTime previousCreatedAt = isNew ? WallTime{} : known->second.createdAt;
	// An event that changes no call stays in the file but leaves the list and the counts alone.
	if (!foldJournalEvent(event, callsById_, [this](const std::string &uuid) { return liveManifest(uuid); }))
		return;
	const CallJournalCall &c = callsById_.at(event.callUUID());
	noteLocalChange();
	recount(false);
	place(c, isNew, previousCreatedAt);
}

std::size_t CallJournalStore::insertionPoint(WallTime createdAt) const
{
	// Finds the first older call, so a call with an equal time goes after those already there.
	// With 10:05, 10:00 and 9:50 in the list, a new call at 10:00 lands at index 2.
	auto it = std::find_if(
		calls_.begin(), calls_.end(), [&](const CallJournalCall &c) { return c.createdAt < createdAt; });
	return static_cast<std::size_t>(it - calls_.begin());
}

void CallJournalStore::place(const CallJournalCall &c, bool isNew, WallTime previousCreatedAt)
{
	// A call can be known in callsById_ and still be absent from the list; it is then inserted
	// like a new one.
	auto listed = isNew ? calls_.end() : std::find_if(calls_.begin(), calls_.end(), [&](const CallJournalCall &x) {
		return x.id == c.id;
	});
	if (listed == calls_.end()) {
		const std::size_t at = insertionPoint(c.createdAt);
		calls_.insert(calls_.begin() + static_cast<std::ptrdiff_t>(at), c);
		callsChanged_.send({CallListChange::Kind::inserted, at, at});
	} else {
		const auto row = static_cast<std::size_t>(listed - calls_.begin());
		*listed = c;
		if (previousCreatedAt == c.createdAt) {
			callsChanged_.send({CallListChange::Kind::updated, row, row});
		} else {
			// The call is taken out before its new position is sought, so the reported target
			// index counts the rows without it. Moving the first of three calls to the end is
			// reported as 0 to 2.
			CallJournalCall moving = std::move(*listed);
			calls_.erase(listed);
			const std::size_t to = insertionPoint(moving.createdAt);
			calls_.insert(calls_.begin() + static_cast<std::ptrdiff_t>(to), std::move(moving));
			callsChanged_.send({CallListChange::Kind::moved, row, to});
		}
	}
	if (!selectedCallId.get() && !calls_.empty())
		selectedCallId.set(calls_.front().id);
}

void CallJournalStore::noteLocalChange()
{
	// The file has just been changed by this store, so the signature from the last load no longer
	// describes it. With an empty signature, the next unforced reload reads the file again unless
	// the file cannot be found.
	loadedSignature_.reset();
	hasLoadedFromDisk_ = true;
}

// ---- Reloading

std::optional<CallJournalStore::Signature> CallJournalStore::currentSignature() const
{
	struct stat st {};
	if (::stat(deps_.journalURL().c_str(), &st) != 0)
		return std::nullopt;
	// Combines size and modification time in nanoseconds: 2 s and 5 ns become 2000000005. A file
	// that cannot be examined has no signature.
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
	// Taken before the file is read. If something is written in between, the stored signature is
	// the older one, so the next check sees a difference and reads again.
	const auto signature = currentSignature();
	if (!force && hasLoadedFromDisk_ && loadedSignature_ == signature)
		return;
	// One reload runs at a time. Forced requests made meanwhile collapse into a single further
	// reload, and unforced ones are dropped.
	if (reloadInProgress_) {
		queuedForcedReload_ = queuedForcedReload_ || force;
		return;
	}
	reloadInProgress_ = true;
	// The task shares the journal and captures but holds the store weakly, so the store may be
	// destroyed while the file is being read. generation is the value at the start, for apply to
	// compare.
	deps_.reloadQueue->async([weak = weak_from_this(), journal = deps_.journal, captures = deps_.captures,
					 main = deps_.main, signature, generation = generation_] {
		ReloadResult result;
		result.signature = signature;
		result.generation = generation;
		CallJournalReadResult read = journal->readResult(reloadEventLimit);
		result.readFailed = read.failed;

		result.callsById = foldRecords(read.events, captures.get());
		result.calls.reserve(result.callsById.size());
		for (const auto &[id, c] : result.callsById)
			result.calls.push_back(c);
		sortNewestFirst(result.calls);
		main->post([weak, result = std::make_shared<ReloadResult>(std::move(result))] {
			if (auto self = weak.lock())
				self->apply(std::move(*result));
		});
	});
}

void CallJournalStore::apply(ReloadResult result)
{
	// Must be cleared before reload is called below, which would otherwise just queue the request
	// and return.
	reloadInProgress_ = false;
	if (result.generation != generation_) {
		// Read before a delete or a clear: its calls may be gone. Read again.
		queuedForcedReload_ = false;
		reload(true);
		return;
	}
	// The selection survives if its call is still present; otherwise the newest call is selected,
	// or nothing when the list is empty.
	const auto previous = selectedCallId.get();
	callsById_ = std::move(result.callsById);
	calls_ = std::move(result.calls);
	callsChanged_.send({CallListChange::Kind::reset, 0, 0});
	if (previous && callsById_.count(*previous))
		selectedCallId.set(previous);
	else
		selectedCallId.set(calls_.empty() ? std::nullopt : std::optional<std::string>(calls_.front().id));
	loadedSignature_ = result.signature;
	hasLoadedFromDisk_ = true;
	// Seen ids are pruned only after a successful read. A failed one may return too few calls, and
	// pruning against those would make missed calls count as unseen again.
	recount(!result.readFailed);
	if (queuedForcedReload_) {
		queuedForcedReload_ = false;
		reload(true);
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
	auto found = callsById_.find(callUUID);
	if (found == callsById_.end())
		return;
	// May become empty, which removes a manifest that no longer exists. The list holds its own
	// copy of the call, so the matching row is updated too.
	found->second.sipCapture = liveManifest(callUUID);
	for (std::size_t row = 0; row < calls_.size(); ++row) {
		if (calls_[row].id == callUUID) {
			calls_[row] = found->second;
			callsChanged_.send({CallListChange::Kind::updated, row, row});
			break;
		}
	}
}

// ---- Missed calls

const CallJournalCall *CallJournalStore::call(const std::string &id) const
{
	auto it = callsById_.find(id);
	// The pointer leads into callsById_, so it must not be kept across a reload, delete or clear.
	return it == callsById_.end() ? nullptr : &it->second;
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

// Counts the missed calls not yet seen. With prune it also forgets seen ids that no longer belong
// to a missed call: for missed a, b, c and seen a, b, x the count is 1, and x is removed and the
// shorter set stored.
void CallJournalStore::recount(bool prune)
{
	std::int64_t unseen = 0;
	std::unordered_set<std::string> missed;
	for (const auto &[id, c] : callsById_) {
		if (!c.isMissed())
			continue;
		if (prune)
			missed.insert(id);
		if (!seenMissedCallIds_.count(id))
			++unseen;
	}
	if (prune) {
		const auto before = seenMissedCallIds_.size();
		std::erase_if(seenMissedCallIds_, [&](const std::string &id) { return !missed.count(id); });
		if (seenMissedCallIds_.size() != before)
			storeSeen();
	}
	// Set only on a real change, so observers are not notified for nothing.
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
	// An unknown id counts as already deleted.
	if (!callsById_.count(id))
		return true;
	// The file goes first: if that fails, the captures, the list and the selection are still as
	// they were.
	if (!deps_.journal->deleteCall(id))
		return false;
	if (deps_.captures && SipCaptureStore::isValidCallUUID(id))
		deps_.captures->deleteCapture(id);
	// Makes apply discard a reload that started before this point, since its result could bring
	// the deleted call back.
	++generation_;
	callsById_.erase(id);
	for (std::size_t row = 0; row < calls_.size(); ++row) {
		if (calls_[row].id == id) {
			calls_.erase(calls_.begin() + static_cast<std::ptrdiff_t>(row));
			callsChanged_.send({CallListChange::Kind::removed, row, row});
			break;
		}
	}
	// Runs after the row is removed, so the first entry is the newest remaining call.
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
	// As in deleteCall, a failure here leaves the memory state and the captures untouched, and the
	// raised generation discards a reload already under way.
	if (!deps_.journal->clear())
		return false;
	if (deps_.captures)
		deps_.captures->clearAll();
	++generation_;
	callsById_.clear();
	calls_.clear();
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

std::string CallJournalStore::exportText(const std::optional<std::string> &callId) const
{
	// An id that is not held falls through to the export of all calls in memory.
	if (callId)
		if (const auto *c = call(*callId))
			return journalCallText(*c);
	return journalText(callsById_);
}

std::string CallJournalStore::exportJSONL(const std::optional<std::string> &callId) const
{
	if (callId)
		if (const auto *c = call(*callId))
			return journalCallJSONL(*c);
	return journalJSONL(callsById_);
}

void CallJournalStore::exportAll(bool jsonl, std::function<void(std::string)> done)
{
	assert(onMain());
	// Works from the journal with its archives, so it can include calls that the limited reload
	// did not load. The copy of callsById_, made here on the main queue, is used if that read
	// fails. The task does not refer to the store, so done is still posted to the main queue if
	// the store goes away.
	deps_.reloadQueue->async([journal = deps_.journal, captures = deps_.captures, main = deps_.main,
					 held = callsById_, jsonl, done = std::move(done)]() mutable {
		const CallJournalReadResult read = journal->readWithArchives();
		const CallJournalCallMap calls =
			read.failed ? std::move(held) : foldRecords(read.events, captures.get());
		auto text = std::make_shared<std::string>(jsonl ? journalJSONL(calls) : journalText(calls));
		main->post([done = std::move(done), text] { done(std::move(*text)); });
	});
}

} // namespace rovuzo
