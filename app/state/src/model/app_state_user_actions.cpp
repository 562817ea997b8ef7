// Call actions the menus, call cards, incoming-call panel and headset use.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <algorithm>

namespace rovuzo {

namespace {

bool connected(const ActiveCall &c)
{
	return c.state == CallState::confirmed;
}

// Held calls and calls without audio are left out; mergeAllCalls and canMergeAll share this test
// so that they agree.
bool mergeable(const ActiveCall &c)
{
	return connected(c) && c.hasAudio && !c.onHold;
}

bool ringingIncoming(const ActiveCall &c)
{
	return c.direction == CallDirection::incoming && c.state == CallState::ringing;
}

// Writes ids as "[3, 5]", and an empty list as "[]".
std::string idList(const std::vector<int> &ids)
{
	std::string out = "[";
	for (std::size_t i = 0; i < ids.size(); ++i)
		out += (i ? ", " : "") + std::to_string(ids[i]);
	return out + "]";
}

} // namespace

void AppState::journalUserAction(int callId, std::string_view action, std::optional<std::string> value)
{
	CallJournalEventDetails d;
	d.callId = callId;
	d.action = std::string(action);
	d.value = std::move(value);
	// journalUUIDForCall creates the call's journal id if it has none yet, so a user action can be
	// the first entry for a call.
	record(makeJournalEvent(
		CallJournalEventKind::userAction, journalUUIDForCall(callId), std::nullopt, std::move(d)));
}

void AppState::announceMuteChange(const std::string &text)
{
	lastMuteAnnouncement = text;
	deps_.presenter->announce(text);
}

// A ringing incoming call is declined and anything else is hung up, including an id that is not in
// the list.
void AppState::endCall(int callId, const std::string &reason)
{
	assertMain();
	auto c = call(callId);
	if (c && ringingIncoming(*c))
		decline(callId, reason);
	else
		hangUp(callId, reason);
}

void AppState::answerAndMerge()
{
	assertMain();
	const auto target = answerableIncomingCallId();
	if (!target)
		return;
	setFocusedCallId(target);
	// Only connected calls that are not on hold join the merge; a held call stays out of it.
	std::set<int> others;
	for (const auto &c : calls_.get())
		if (c.id() != *target && connected(c) && !c.onHold)
			others.insert(c.id());
	if (others.empty()) {
		answer(*target, "answer", std::nullopt);
		return;
	}
	// Stored before answer runs, so the wanted partners are already known when the answered call
	// connects.
	book_.pendingConferenceWith[*target] = others;
	log("Answer+merge requested incomingCall=" + std::to_string(*target) +
		" with=" + idList(std::vector<int>(others.begin(), others.end())));
	answer(*target, "answer-merge", std::nullopt);
}

void AppState::toggleMuteAll()
{
	assertMain();
	std::vector<ActiveCall> active;
	for (const auto &c : calls_.get())
		if (connected(c))
			active.push_back(c);
	if (active.empty())
		return;
	// A mixed state counts as not muted: with one call muted and one not, the action mutes both,
	// and the next one unmutes both.
	const bool allMuted = std::all_of(active.begin(), active.end(), [](const ActiveCall &c) { return c.muted; });
	const std::string_view action = allMuted ? CallJournalText::unmuteAction : CallJournalText::muteAction;
	// Works on the copied list, and allMuted keeps the state from before the change, which the
	// announcement below relies on.
	for (const auto &c : active)
		journalUserAction(c.id(), action, std::nullopt);
	setAllCallsMuted(!allMuted);
	if (active.size() == 1)
		announceMuteChange(allMuted ? "Unmuted." : "Muted.");
	else
		announceMuteChange(allMuted ? "All calls unmuted." : "All calls muted.");
}

std::string AppState::muteAllMenuTitle() const
{
	const auto list = calls_.get();
	const auto n = std::count_if(list.begin(), list.end(), connected);
	// Counts confirmed calls only, and held ones are included. With none or one the singular title
	// is used.
	if (n > 1)
		return isMuted.get() ? "Unmute All Calls" : "Mute All Calls";
	return isMuted.get() ? "Unmute Call" : "Mute Call";
}

bool AppState::isFocusedCallConnected() const
{
	auto id = focusedOrLatestCallId();
	if (!id)
		return false;
	auto c = call(*id);
	return c && connected(*c);
}

void AppState::requestTransferPrompt(TransferPrompt::Kind kind)
{
	assertMain();
	auto id = focusedOrLatestCallId();
	if (!id)
		return;
	auto c = call(*id);
	if (!c || !connected(*c))
		return;
	// The id may have come from the latest call rather than the focus, so focus is moved to the
	// call the prompt is about.
	setFocusedCallId(id);
	transferPrompt.set(TransferPrompt{*id, kind});
}

bool AppState::hasOtherConnectedCall() const
{
	auto id = focusedOrLatestCallId();
	if (!id)
		return false;
	// Compares with the focused or latest call, which need not be connected itself; a held call
	// still counts as another one.
	for (const auto &c : calls_.get())
		if (connected(c) && c.id() != *id)
			return true;
	return false;
}

void AppState::mergeAllCalls()
{
	assertMain();
	std::vector<int> ids;
	for (const auto &c : calls_.get())
		if (mergeable(c))
			ids.push_back(c.id());
	// Sorting gives the bridge and the log a steady order and files the journal entry under the
	// lowest id.
	std::sort(ids.begin(), ids.end());
	if (ids.size() < 2)
		return;
	log("Merge all request ids=" + idList(ids));
	journalUserAction(ids.front(), CallJournalText::mergeAllAction, "ids=" + idList(ids));
	bridgeCalls(ids);
}

bool AppState::canMergeAll() const
{
	const auto list = calls_.get();
	// Same limit as in mergeAllCalls, which needs at least two ids.
	return std::count_if(list.begin(), list.end(), mergeable) > 1;
}

void AppState::unmergeAllConferences()
{
	assertMain();
	std::vector<std::pair<int, int>> edges;
	for (const auto &[a, peers] : conferencePeersByCallId.get())
		for (int b : peers)
			if (a < b)
				edges.emplace_back(a, b);
	if (edges.empty())
		return;
	std::string text = "[";
	for (std::size_t i = 0; i < edges.size(); ++i)
		text += (i ? ", (" : "(") + std::to_string(edges[i].first) + ", " + std::to_string(edges[i].second) +
			")";
	log("Unmerge all conferences edges=" + text + "]");
	// Walks the collected pairs rather than the peer map, so changes to the map during the unmerge
	// calls cannot disturb the loop.
	for (const auto &[a, b] : edges)
		engine().unmerge(a, b);
	conferencePeersByCallId.set({});
}

void AppState::setDoNotDisturb(bool on, const std::string &reason)
{
	assertMain();
	// Setting the same value again does nothing, so calls are not declined a second time.
	if (setting<&AppSettings::doNotDisturb>() == on)
		return;
	log("Do Not Disturb set=" + std::string(on ? "true" : "false") + " reason=" + reason);
	// Saved before the ringing calls are declined, so the new setting is already in force while
	// they end.
	updateSettings([on](AppSettings &s) { s.doNotDisturb = on; });
	if (on)
		for (const auto &c : calls_.get())
			if (ringingIncoming(c))
				decline(c.id(), "dnd-decline");
	// Runs for both on and off, as either can change whether the alert should sound.
	deps_.callSounds->updateIncomingAlertSound();
}

void AppState::reconnect(const std::string &reason, bool resetTransports)
{
	assertMain();
	log("Reconnect requested (" + reason + ")");
	// The prefix lets the registration code's reason show that the attempt came from a reconnect
	// request.
	attemptRegistration("reconnect:" + reason, resetTransports);
}

} // namespace rovuzo
