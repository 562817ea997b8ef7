// One-call operations: hold and transfers, per-call mute and DTMF, hanging up
// and the automatic hang-up, merging and unmerging, the outgoing line.
#include <rovuzo/app/calls/call_texts.h>
#include <rovuzo/app/model/app_state.h>

#include "model/state_text.h"

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>

namespace rovuzo {

namespace {

bool connected(const ActiveCall &c)
{
	return c.state == CallState::confirmed;
}

// The shared test for joining a conference: merge, mergeCandidates and bridgeConference all rely
// on it. A confirmed call that is on hold, or whose media has not started, does not pass.
bool ready(const ActiveCall &c)
{
	return connected(c) && c.hasAudio && !c.onHold;
}

std::set<int> readyIds(const std::vector<ActiveCall> &list)
{
	std::set<int> out;
	for (const auto &c : list)
		if (ready(c))
			out.insert(c.id());
	return out;
}

} // namespace

// ---- hold and transfers

void AppState::toggleHold(int callId)
{
	// Flips the hold state in the call list before the engine is asked, so the list shows the new
	// state at once. handleCallMedia later overwrites the flag with what the engine reports. An
	// unknown id does nothing.
	assertMain();
	const auto c = call(callId);
	if (!c)
		return;
	// The user has now chosen this call's hold state by hand, so automatic holding gives up its
	// claim first. Otherwise a later automatic resume could undo that choice.
	outgoingCallOperationIntents.relinquishAutoHoldOwnership(callId);
	if (c->onHold) {
		setCallHold(callId, false);
		journalUserAction(callId, CallJournalText::resumeAction, std::nullopt);
		// Only the resumed call and its conference hear us.
		if (connected(*c))
			autoHoldConnectedCalls("resume", conferenceComponent(callId));
		engine().resume(callId);
	} else {
		setCallHold(callId, true);
		journalUserAction(callId, CallJournalText::holdAction, std::nullopt);
		engine().hold(callId);
	}
}

// Builds a full address from what was typed. A target with a scheme is kept, "bob@host" becomes
// "sip:bob@host", and a bare number goes through the call's own line, or gets a plain "sip:" when
// no line is found. Unlike attendedTransfer, this stores no pendingTransfers entry, so no second
// leg is tied to the call.
void AppState::blindTransfer(int callId, const std::string &target)
{
	assertMain();
	const std::string t(trimWhitespaceAndNewlines(target));
	if (t.empty())
		return;
	// The lowered copy serves only the scheme test; the address sent keeps the letter case that
	// was typed.
	const std::string lower = asciiLowercased(t);
	std::string uri;
	if (lower.starts_with("sip:") || lower.starts_with("sips:") || lower.starts_with("tel:"))
		uri = t;
	else if (t.find('@') != std::string::npos)
		uri = "sip:" + t;
	else if (const auto line = account(callId))
		uri = line->callURI(t);
	else
		uri = "sip:" + t;
	auto statuses = transferStatusByCallId.get();
	statuses[callId] = "Transfer requested";
	transferStatusByCallId.set(std::move(statuses));
	log("Blind transfer call=" + std::to_string(callId) + " to=" + uri);
	journalUserAction(callId, CallJournalText::blindTransferAction, uri);
	engine().transfer(callId, uri);
}

void AppState::attendedTransfer(int callId, int toCallId)
{
	assertMain();
	// The entry is stored under the call being transferred, before the engine is asked, so that a
	// status report can be matched to both legs. handleCallTransferStatus reads it and removes it
	// on the final status. The true flag makes a successful final status hang up the local legs.
	book_.pendingTransfers[callId] = PendingTransfer{true, toCallId};
	auto statuses = transferStatusByCallId.get();
	statuses[callId] = "Attended transfer requested";
	if (toCallId != callId)
		statuses[toCallId] = "Attended transfer requested";
	transferStatusByCallId.set(std::move(statuses));
	log("Attended transfer call=" + std::to_string(callId) + " toCall=" + std::to_string(toCallId));
	journalUserAction(callId, CallJournalText::attendedTransferAction, "destCallId=" + std::to_string(toCallId));
	engine().attendedTransfer(callId, toCallId);
}

std::string AppState::transferStatusText(bool accepted, const std::string &detail, bool final)
{
	if (accepted)
		return "Transfer accepted (202)";
	return "Transfer: " + detail + (final ? " (final)" : "");
}

// Maps either leg of an attended transfer to the call that the pending entry is stored under.
// After attendedTransfer(5, 8), both 5 and 8 give 5. A call in no pending transfer gives its own
// id, so callers must still look the entry up.
int AppState::pendingTransferSourceCallId(int callId) const
{
	if (book_.pendingTransfers.contains(callId))
		return callId;
	for (const auto &[key, transfer] : book_.pendingTransfers)
		if (transfer.alsoHangupCallId == callId)
			return key;
	return callId;
}

// ---- per-call mute

std::vector<std::size_t> AppState::connectedCallIndices() const
{
	// Returns positions in the call list, not call ids. They hold only for as long as the list
	// keeps its order and length. Held calls are included, since hold is a flag apart from the
	// confirmed state.
	std::vector<std::size_t> out;
	const auto &list = calls_.get();
	for (std::size_t i = 0; i < list.size(); ++i)
		if (connected(list[i]))
			out.push_back(i);
	return out;
}

std::string AppState::muteAllButtonTitle() const
{
	if (connectedCallIndices().size() > 1)
		return isMuted.get() ? "Unmute all calls" : "Mute all calls";
	return isMuted.get() ? "Unmute" : "Mute";
}

std::string AppState::muteButtonTitle(int callId) const
{
	const auto c = call(callId);
	return c && c->muted ? "Unmute this call" : "Mute this call";
}

// Changes the mute of one connected call and announces how the other connected calls stand. The
// engine and the list are updated first, then syncGlobalMuteState brings the overall flag into
// line. A call that is not confirmed is ignored, even when it is in the list.
void AppState::toggleMute(int callId)
{
	assertMain();
	const auto indices = connectedCallIndices();
	const auto &before = calls_.get();
	std::optional<std::size_t> position;
	for (std::size_t i : indices)
		if (before[i].id() == callId) {
			position = i;
			break;
		}
	if (!position)
		return;
	// Copied out before setCalls replaces the list, because the journal word, the comparison with
	// other calls and the announcement all depend on the old value.
	const bool wasMuted = before[*position].muted;
	const bool muted = !wasMuted;
	journalUserAction(callId, wasMuted ? "unmute-call" : "mute-call", std::nullopt);
	engine().mute(callId, muted);
	auto list = before;
	list[*position].muted = muted;
	setCalls(list);
	syncGlobalMuteState();

	const std::string name = muteAnnouncementLabel(list[*position], false);
	// Collects the other calls still in the state this one has just left. With A, B and C muted,
	// unmuting A lists B and C as still muted; with none muted, muting A lists B and C as still
	// hearing the user. Held calls are marked as such in the text.
	std::vector<std::string> names;
	for (std::size_t i : indices)
		if (i != *position && list[i].muted == wasMuted)
			names.push_back(muteAnnouncementLabel(list[i], true));
	std::string text;
	if (wasMuted)
		text = names.empty() ? name + " unmuted. All calls hear you."
				     : name + " unmuted. Still muted: " + joinedCallLabels(names) + ".";
	else
		text = names.empty() ? name + " muted. No call hears you now."
				     : name + " muted. Still hearing you: " + joinedCallLabels(names) + ".";
	announceMuteChange(text);
}

// ---- DTMF

void AppState::sendDTMF(const std::string &digits)
{
	// Sends digits to the call picked by dtmfTargetCall, with local feedback. The same digits for
	// the same call within 120 ms are dropped: a "5" sent at 0 ms blocks another at 80 ms but not
	// one at 120 ms. A dropped press does not renew the window, because lastDTMFSend is written
	// only for digits that go out.
	assertMain();
	const auto target = dtmfTargetCall();
	if (!target)
		return;
	const int id = target->id();
	const WallTime at = now();
	if (lastDTMFSend && lastDTMFSend->callId == id && lastDTMFSend->digit == digits &&
		at - lastDTMFSend->timestamp < std::chrono::milliseconds(120)) {
		const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(at - lastDTMFSend->timestamp);
		log("DTMF duplicate suppressed call=" + std::to_string(id) +
			" delta_ms=" + std::to_string(delta.count()));
		return;
	}
	lastDTMFSend = DTMFSend{id, digits, at};
	deps_.callSounds->playDTMFFeedback(
		digits, deps_.audio->effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge);
	const auto focused = focusedCallId_.get();
	const auto current = call(id);
	log("DTMF target call=" + std::to_string(id) + " focused=" + (focused ? std::to_string(*focused) : "nil") +
		" remote=" + (current ? current->remoteURI : std::string()));
	journalUserAction(id, CallJournalText::dtmfAction, digits);
	engine().sendDTMF(id, digits);
}

// ---- hanging up

void AppState::cancelCallWorkItem(int callId, std::map<int, Cancellable> &items)
{
	// The item leaves the map before it is cancelled, so the map does not hold a dead entry if
	// cancelling leads back into this object. An id without an item is ignored.
	auto it = items.find(callId);
	if (it == items.end())
		return;
	Cancellable item = std::move(it->second);
	items.erase(it);
	item.cancel();
}

// Ends a call from this side without waiting for the engine's disconnected report. The call leaves
// the list here, while handleCallState still finishes the per-call cleanup when that report comes.
// The times and marks stored first let the event handlers recognise late reports and tell a user's
// hang-up from a refusal.
void AppState::hangUp(int callId, const std::string &reason)
{
	assertMain();
	reconnectTracker.forget(callId);
	book_.hangupRequestedAt[callId] = monoNow();
	book_.userEnded.insert(callId);
	releaseCallLifecycle(callId, "local-hangup");
	deps_.audio->stopOutgoingCallPrewarm(callId, "hangup:" + reason);
	journalUserAction(callId, reason, std::nullopt);
	deps_.audio->stopCallStatsSampling(callId, "hangup");
	// The final statistics are requested before the engine is told to hang up, while the call can
	// still be measured.
	deps_.audio->snapshotFinalCallStats(callId, "hangup");
	std::vector<int> peers;
	// The graph and the peer ids are copied because removeConferenceEdge replaces the published
	// graph on each pass. The links are undone before the hang-up, while both ends of each link
	// still exist.
	const auto graph = conferencePeersByCallId.get();
	if (auto it = graph.find(callId); it != graph.end())
		peers.assign(it->second.begin(), it->second.end());
	for (int peer : peers) {
		engine().unmerge(callId, peer);
		removeConferenceEdge(callId, peer);
	}
	engine().hangup(callId);
	if (hasCall(callId)) {
		book_.hangupAwaitingEnd[callId] = HangupTime{now(), monoNow()};
		removeCall(callId);
	}
	// Focus moves after the removal, so the last entry of the list is a remaining call. With calls
	// 1, 2 and 3 and focus on 3, hanging up 3 moves it to 2.
	if (focusedCallId_.get() == callId) {
		const auto &list = calls_.get();
		setFocusedCallId(list.empty() ? std::nullopt : std::optional<int>(list.back().id()));
	}
	cancelCallWorkItem(callId, book_.hangWorkItems);
	// The devices are shared by the calls, so they are released only when none is left in the
	// list.
	if (calls_.get().empty()) {
		engine().releaseSoundDevices();
		resetDTMFToneOutputsIfNeeded("hangup");
		deps_.audio->applyDeferredProfilePromotionIfIdle("hangup");
	}
	deps_.callSounds->updateIncomingAlertSound();
	deps_.callSounds->updateRingback();
	log("Hangup requested call=" + std::to_string(callId) + " action=" + reason);
}

void AppState::scheduleAutoHang(int callId)
{
	assertMain();
	// A new schedule replaces the old timer, and the old one goes even when the setting is off or
	// the delay is below one second. Such a delay means no automatic hang-up rather than an
	// immediate one.
	cancelCallWorkItem(callId, book_.hangWorkItems);
	if (!setting<&AppSettings::autoHangEnabled>())
		return;
	const std::int64_t seconds = setting<&AppSettings::autoHangSeconds>();
	if (seconds < 1)
		return;
	log("Auto hang scheduled call=" + std::to_string(callId) + " delay=" + std::to_string(seconds) + "s");
	// The timer holds a weak reference, so it neither keeps this object alive nor runs on one that
	// has been destroyed.
	std::weak_ptr<AppState> weak = weak_from_this();
	book_.hangWorkItems[callId] = deps_.main->postAfter(delayOfSeconds(seconds), [weak, callId, seconds] {
		if (auto self = weak.lock())
			self->runAutoHang(callId, seconds);
	});
}

void AppState::runAutoHang(int callId, std::int64_t seconds)
{
	// The running item is let go, not cancelled.
	if (auto it = book_.hangWorkItems.find(callId); it != book_.hangWorkItems.end()) {
		it->second.detach();
		book_.hangWorkItems.erase(it);
	}
	// The call may have ended while the timer was waiting, in which case there is nothing to hang
	// up.
	if (!hasCall(callId))
		return;
	log("Auto hang firing call=" + std::to_string(callId) + " delay=" + std::to_string(seconds) + "s");
	endCall(callId, "auto-hang");
}

// ---- conferences

std::vector<ActiveCall> AppState::mergeCandidates(int callId) const
{
	std::vector<ActiveCall> out;
	for (const auto &c : calls_.get())
		if (c.id() != callId && ready(c))
			out.push_back(c);
	return out;
}

bool AppState::isInConference(int callId) const
{
	const auto &peers = conferencePeersByCallId.get();
	auto it = peers.find(callId);
	return it != peers.end() && !it->second.empty();
}

// Walks the conference links breadth first and returns the call with everything reachable from it.
// With links 1-2 and 2-3, call 1 gives 1, 2 and 3. A call without links gives just itself, so the
// result is not empty.
std::set<int> AppState::conferenceComponent(int callId) const
{
	const auto &peers = conferencePeersByCallId.get();
	std::set<int> result{callId};
	std::vector<int> queue{callId};
	// The queue grows inside the loop, so it is walked by index; an iterator could become invalid
	// when a peer is pushed. The insert result keeps a call from being queued twice, which ends
	// the walk on circular links.
	for (std::size_t next = 0; next < queue.size(); ++next) {
		auto it = peers.find(queue[next]);
		if (it == peers.end())
			continue;
		for (int peer : it->second)
			if (result.insert(peer).second)
				queue.push_back(peer);
	}
	return result;
}

// Joins the conferences of two calls. Both named calls must be ready, or an error is shown and
// nothing changes. Other members that are not ready are left out: with 1-2 and 3-4 linked and 4 on
// hold, merging 1 and 3 bridges 1, 2 and 3.
void AppState::merge(int callId, int with)
{
	assertMain();
	const std::set<int> readySet = readyIds(calls_.get());
	if (!readySet.contains(callId) || !readySet.contains(with)) {
		profileError.set("Call(s) not ready for merge (must be connected and not on hold)");
		return;
	}
	std::set<int> ids{callId, with};
	for (int end : {callId, with})
		for (int id : conferenceComponent(end))
			if (readySet.contains(id))
				ids.insert(id);
	const std::vector<int> sorted(ids.begin(), ids.end());
	log("Merge request ids=" + state_text::idList(sorted));
	journalUserAction(callId, "merge", "with=" + std::to_string(with));
	bridgeCalls(sorted);
}

// Links every pair among the given calls, so three calls need three links. Pairs already linked
// are skipped, which lets a conference be widened without merging its old members again. Fewer
// than two ids do nothing.
void AppState::bridgeCalls(const std::vector<int> &ids)
{
	assertMain();
	if (ids.size() < 2)
		return;
	for (std::size_t i = 0; i < ids.size(); ++i)
		for (std::size_t j = i + 1; j < ids.size(); ++j) {
			// The graph is fetched afresh for each pair, since addConferenceEdge publishes a new
			// one after each merge.
			const auto &peers = conferencePeersByCallId.get();
			if (auto it = peers.find(ids[i]); it != peers.end() && it->second.contains(ids[j]))
				continue;
			engine().merge(ids[i], ids[j]);
			addConferenceEdge(ids[i], ids[j]);
		}
}

// Links are kept in both directions, so a lookup from either call finds the other. A call is not
// linked to itself.
void AppState::addConferenceEdge(int a, int b)
{
	if (a == b)
		return;
	auto peers = conferencePeersByCallId.get();
	peers[a].insert(b);
	peers[b].insert(a);
	conferencePeersByCallId.set(std::move(peers));
}

// Drops both directions and removes a call whose peer set becomes empty, so the graph does not
// collect calls without links. Removing a link that is not there is harmless to the rest of the
// graph.
void AppState::removeConferenceEdge(int a, int b)
{
	auto peers = conferencePeersByCallId.get();
	auto drop = [&](int from, int to) {
		auto it = peers.find(from);
		if (it == peers.end())
			return;
		it->second.erase(to);
		if (it->second.empty())
			peers.erase(it);
	};
	drop(a, b);
	drop(b, a);
	conferencePeersByCallId.set(std::move(peers));
}

void AppState::unmerge(int callId)
{
	assertMain();
	const auto &all = conferencePeersByCallId.get();
	auto it = all.find(callId);
	if (it == all.end() || it->second.empty())
		return;
	// The peers are copied before the loop because removeConferenceEdge replaces the graph that
	// the iterator points into.
	const std::vector<int> peers(it->second.begin(), it->second.end());
	log("Unmerge call " + std::to_string(callId) + " from peers=" + state_text::idList(peers));
	journalUserAction(callId, "unmerge", "peers=" + state_text::idList(peers));
	for (int peer : peers) {
		engine().unmerge(callId, peer);
		removeConferenceEdge(callId, peer);
	}
}

// Tries to complete a conference that was requested when a call was placed. It runs when the new
// call is confirmed and again when its audio starts, because those reports can come in either
// order. A call without a pending entry is left alone.
void AppState::bridgeConference(int newCallId)
{
	assertMain();
	auto pending = book_.pendingConferenceWith.find(newCallId);
	if (pending == book_.pendingConferenceWith.end())
		return;
	const std::set<int> waiting = pending->second;
	std::set<int> wantedSet = waiting;
	wantedSet.insert(newCallId);
	const std::vector<int> wanted(wantedSet.begin(), wantedSet.end());
	if (wanted.size() < 2)
		return;
	const std::set<int> eligible = readyIds(calls_.get());
	// A new call that already has audio but is not yet confirmed cannot pass the ready test. Its
	// audio is bridged directly to the ready participants, and no conference link is recorded for
	// it here.
	if (const auto n = call(newCallId); n && !connected(*n) && n->hasAudio && !n->onHold) {
		std::vector<int> early;
		for (int id : waiting)
			if (eligible.contains(id))
				early.push_back(id);
		if (!early.empty()) {
			log("Conference early-media bridge newCall=" + std::to_string(newCallId) + " -> " +
				state_text::idList(early));
			for (int id : early)
				engine().bridgeCallAudio(newCallId, id);
		}
	}
	std::vector<int> readyIdsInOrder;
	for (int id : wanted)
		if (eligible.contains(id))
			readyIdsInOrder.push_back(id);
	// With fewer than two ready calls the pending entry stays, so a later state or media report
	// can try again.
	if (readyIdsInOrder.size() < 2) {
		log("Conference pending: waiting for connected calls (wanted=" + state_text::idList(wanted) +
			" eligible=" + state_text::idList(eligible) + ")");
		return;
	}
	log("Conference bridging calls ids=" + state_text::idList(readyIdsInOrder));
	std::sort(readyIdsInOrder.begin(), readyIdsInOrder.end());
	bridgeCalls(readyIdsInOrder);
	book_.pendingConferenceWith.erase(newCallId);
}

// ---- the audio profile and the outgoing line

void AppState::applyProfile(const std::string &profileId, const std::string &reason)
{
	assertMain();
	deps_.audio->applyProfile(profileId, reason, false);
}

// Applies a chosen line for outgoing calls. An unknown id puts the previous selection back and
// saves nothing. For a disabled line the first enabled one is taken, or the previous one if none
// is enabled. When the chosen line is enabled, selectedAccountId is not written here.
void AppState::selectOutgoingAccount(
	const std::string &accountId, const std::string &reason, const std::string &previous)
{
	assertMain();
	// The copied list must outlive the pointer returned by findAccount, which is used until the
	// end of the method.
	const auto lines = accounts.get();
	const SipAccount *chosen = findAccount(accountId, lines);
	if (!chosen) {
		selectedAccountId.set(previous);
		return;
	}
	std::string using_ = accountId;
	if (!chosen->enabled) {
		using_ = previous;
		for (const auto &line : lines)
			if (line.enabled) {
				using_ = line.id;
				break;
			}
		selectedAccountId.set(using_);
	}
	outgoingEngineAccId.set(engineAccId(using_));
	updateRegistrationStatus(using_);
	if (chosen->enabled)
		log("Selected outgoing account=" + accountId + " reason=" + reason);
	else
		log("Selected outgoing account rejected (disabled) wanted=" + accountId + " using=" + using_ +
			" reason=" + reason);
	syncPresenceSubscriptions("outgoing-account-changed");
	saveConfiguration();
}

} // namespace rovuzo
