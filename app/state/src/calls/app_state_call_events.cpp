// Call events: state, creation and placement failure, incoming calls, media,
// network moves, transfer progress and end information.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/diagnostics/privacy.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <rovuzo/app/calls/call_texts.h>
#include <rovuzo/app/calls/end_reason_words.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

using Ms = std::chrono::milliseconds;

std::int64_t elapsedMs(MonoTime from, MonoTime to)
{
	return std::chrono::duration_cast<Ms>(to - from).count();
}

std::string trimmed(std::string_view s)
{
	return std::string(trimWhitespaceAndNewlines(s));
}

std::string upper(std::string s)
{
	// toupper is undefined for negative values, so each character is taken as unsigned first.
	// Without that, bytes above 127 could break it where char is signed.
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
	return s;
}

std::string idList(const std::set<int> &ids)
{
	std::string out = "[";
	bool first = true;
	for (int id : ids) {
		if (!first)
			out += ", ";
		out += std::to_string(id);
		first = false;
	}
	return out + "]";
}

std::optional<std::string> nonEmpty(std::string s)
{
	if (s.empty())
		return std::nullopt;
	return s;
}

} // namespace

// ---- call list helpers

std::string AppState::journalAccountId(int callId, const ActiveCall *call) const
{
	// The account noted for the call comes first, then the one in its list entry, then the
	// selected line. handleCallState relies on this for calls that were listed before their
	// account was known.
	if (auto it = book_.accountId.find(callId); it != book_.accountId.end())
		return it->second;
	if (call && call->accountId)
		return *call->accountId;
	return selectedAccountId.get();
}

// Edits a copy of the list and publishes it once. The change function must not itself alter the
// call list, because the copy set at the end would overwrite that. An unknown id changes no entry,
// though the list is still set.
void AppState::updateCall(int callId, const std::function<void(ActiveCall &)> &change)
{
	auto list = calls_.get();
	for (auto &c : list)
		if (c.id() == callId)
			change(c);
	setCalls(std::move(list));
}

void AppState::appendCall(ActiveCall c)
{
	auto list = calls_.get();
	list.push_back(std::move(c));
	setCalls(std::move(list));
}

void AppState::removeCall(int callId)
{
	auto list = calls_.get();
	std::erase_if(list, [&](const ActiveCall &c) { return c.id() == callId; });
	setCalls(std::move(list));
}

std::string AppState::accountNameFor(const std::string &accountId) const
{
	const auto lines = accounts.get();
	const SipAccount *a = findAccount(accountId, lines);
	return a ? a->name : std::string();
}

void AppState::playSound(ThemeSound sound)
{
	deps_.callSounds->playOneShot(sound, deps_.callSounds->toneOutputDevice(),
		deps_.audio->effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge);
}

// Answers the question and uses up the mark in the same pass. After a successful attended transfer
// of 5 and 8 the set holds both ids, so each leg's end finds its own mark once. Asking a second
// time for the same call gives false.
bool AppState::hasPendingTransferCompletionFeedback(int callId)
{
	bool found = false;
	for (auto it = book_.pendingTransferCompletionFeedback.begin();
		it != book_.pendingTransferCompletionFeedback.end();) {
		if (it->second.erase(callId))
			found = true;
		// An emptied set is removed through the iterator that erase returns, since the old one is
		// no longer valid.
		if (it->second.empty())
			it = book_.pendingTransferCompletionFeedback.erase(it);
		else
			++it;
	}
	return found;
}

void AppState::cancelPendingAutoAnswerAndReject(int callId)
{
	book_.pendingAutoAnswer.erase(callId);
	book_.pendingAutoReject.erase(callId);
}

// Drops what ties a call id to its journal record, so it must come after the last event that needs
// that identity. While final statistics are in flight, handleCallState puts the id in a pending
// set instead of calling this.
void AppState::cleanUpCallJournalIdentity(int callId, const std::string &reason)
{
	book_.pendingRemoteURI.erase(callId);
	book_.journalUUID.erase(callId);
	book_.operationId.erase(callId);
	book_.sipCapturePolicy.erase(callId);
	applySipTraceSwitch();
	auto manifests = sipCaptureManifestByCallId.get();
	// The manifests are published again only when an entry was really removed, which spares
	// observers an empty change.
	if (manifests.erase(callId))
		sipCaptureManifestByCallId.set(std::move(manifests));
	book_.journalDidSnapshotFinalStats.erase(callId);
	book_.journalDidSnapshotSummaryStats.erase(callId);
	book_.pendingJournalIdentityCleanupAfterFinalStats.erase(callId);
	deps_.audio->forgetCallStatistics(callId);
	log("Call journal identity cleaned up call=" + std::to_string(callId) + " (" + reason + ")");
}

// Copies the stored end details into a journal event. It has to run before handleCallState erases
// the entry for the call. Without stored details the event keeps its fields as they are, and
// numeric causes are set only when known.
void AppState::addJournalEndInfo(int callId, CallJournalEventDetails &d) const
{
	auto it = book_.sipCallEndInfo.find(callId);
	if (it == book_.sipCallEndInfo.end())
		return;
	const SipCallEndInfo &info = it->second;
	d.endInitiator = std::string(rawValue(info.initiator));
	d.endMethod = info.method;
	if (info.q850Cause)
		d.endQ850Cause = *info.q850Cause;
	d.endQ850Text = info.q850Text;
	d.endReasonHeader = info.reasonHeader;
	d.endAsteriskHangupCause = info.asteriskHangupCause;
	if (info.asteriskHangupCauseCode)
		d.endAsteriskHangupCauseCode = *info.asteriskHangupCauseCode;
}

// ---- callState

void AppState::handleCallState(const sip_event::callState &e)
{
	// Handles a state report in stages: drop late reports, journal the report, then either tear
	// the call down or update its list entry. The disconnected branch returns by itself, so the
	// code after it deals with live calls only.
	const MonoTime started = monoNow();
	const int callId = e.callId;
	const CallState state = callStateFromEngineState(e.engineState);
	const std::string stateText(rawValue(state));
	const std::string tail = " state=" + stateText + " last=" + std::to_string(e.sipStatus) + " " + e.text;
	// This is a copy taken before any change. Later steps compare with it and still read its
	// direction, state and names after the call has left the list.
	const std::optional<ActiveCall> existing = call(callId);

	// An unlisted call that ended a short while ago must not come back through a delayed report,
	// since the code further down would append it as a new outgoing call. A listed call is not
	// filtered, whatever its earlier end time.
	if (!existing && CallBook::withinLateWindow(book_.disconnectedAt, callId, started)) {
		log("Ignoring late call state for disconnected call " + std::to_string(callId) + tail);
		return;
	}
	if (state == CallState::disconnected) {
		// The prewarm belongs to one call at a time, so it is stopped only if this is the call it
		// was started for.
		if (deps_.audio->remoteIncomingCallPrewarmCallId() == callId)
			deps_.audio->stopRemoteIncomingCallPrewarm("call-state-disconnected");
		releaseCallLifecycle(callId, "disconnected");
		deps_.audio->stopOutgoingCallPrewarm(callId, "call-state-disconnected");
		cancelPendingAutoAnswerAndReject(callId);
		deps_.presenter->closeIncomingCallPopup(callId);
	} else if (state != CallState::ringing) {
		// Once a call has moved past ringing, a waiting automatic answer or reject no longer
		// applies and the popup has done its work. A ringing report leaves both in place.
		cancelPendingAutoAnswerAndReject(callId);
		deps_.presenter->closeIncomingCallPopup(callId);
	}

	// The journal record of this report.
	const std::string accountId = journalAccountId(callId, existing ? &*existing : nullptr);
	const std::string accountName = accountNameFor(accountId);
	const std::string trimmedText = trimmed(e.text);
	const auto [reasonText, statusText] = endReasonDisplayText(
		existing ? std::optional(existing->direction) : std::nullopt, e.label, trimmedText);
	CallJournalEventDetails d;
	d.callId = callId;
	d.accountId = accountId;
	d.accountName = accountName;
	d.remoteURI = remoteURI(callId);
	d.state = stateText;
	// The reason recorded for a lost local address wins over the one in the report. For an
	// incoming call refused with 488 before anyone answered, the text built just below replaces
	// either.
	d.reason = addressLostCallEnds.journalReason(callId).value_or(reasonText);
	if (state == CallState::disconnected)
		if (auto refused = refusedIncomingWords(callId, existing, e.sipStatus, trimmedText))
			d.reason = "Missed call, refused: " + *refused;
	d.statusCode = e.sipStatus;
	d.statusText = statusText;
	if (state == CallState::disconnected)
		addJournalEndInfo(callId, d);
	const MonoTime journalStart = monoNow();
	// The event is recorded before the teardown, while the end details and the call's journal
	// identity are still stored.
	record(makeJournalEvent(
		CallJournalEventKind::callState, journalUUIDForCall(callId), std::nullopt, std::move(d)));
	const std::int64_t journalMs = elapsedMs(journalStart, monoNow());
	// Taken now because the cleanup below can erase the identity before the closing log line is
	// written.
	const std::string callUUID = journalUUIDForCall(callId);

	if (state == CallState::disconnected) {
		if (hasReportBasedHookSwitchBinding()) {
			// The ending call may have hidden another one that is waiting. The first other
			// incoming call still ringing gets its hook switch warm-up extended, and the search
			// stops there.
			for (const auto &c : calls_.get()) {
				if (c.id() != callId && c.direction == CallDirection::incoming &&
					c.state == CallState::ringing) {
					extendRemoteReportHookSwitchWarmup(c.id(), 1200,
						"call-waiting:call=" + std::to_string(callId) + "-disconnected");
					break;
				}
			}
		}
		if (auto it = book_.sipCallEndInfo.find(callId); it != book_.sipCallEndInfo.end()) {
			const SipCallEndInfo &info = it->second;
			std::string line = "Call " + std::to_string(callId) +
					   " endedBy=" + std::string(rawValue(info.initiator)) +
					   " method=" + info.method;
			if (info.q850Cause)
				line += " q850=" + std::to_string(*info.q850Cause);
			if (info.q850Text && !info.q850Text->empty())
				line += " q850Text=" + *info.q850Text;
			// The Asterisk cause is a fallback: it is logged when the Q.850 cause is absent, and
			// its text when the Q.850 text is absent. A call with Q.850 cause 16 logs q850=16 and
			// no astCause.
			if (!info.q850Cause && info.asteriskHangupCauseCode)
				line += " astCause=" + std::to_string(*info.asteriskHangupCauseCode);
			if (!info.q850Text && info.asteriskHangupCause && !info.asteriskHangupCause->empty())
				line += " astText=" + *info.asteriskHangupCause;
			log(line);
		} else if (CallBook::withinLateWindow(book_.hangupRequestedAt, callId, monoNow())) {
			log("Call " + std::to_string(callId) + " endedBy=local method=hangup");
		}

		book_.didLogAudioTimingAtCallStart.erase(callId);
		book_.reportWarmupUntil.erase(callId);
		book_.reportWarmupReason.erase(callId);
		deps_.audio->cancelAudioDebugSnapshots(callId, "disconnected");
		book_.hangupRequestedAt.erase(callId);
		book_.hangupAwaitingEnd.erase(callId);
		book_.refusedAwaitingEnd.erase(callId);
		book_.sipCallEndInfo.erase(callId);
		// This time is what the late-report checks for state and media compare against once the
		// call has left the list.
		book_.disconnectedAt[callId] = monoNow();
		refreshCallReconnectState(reconnectTracker.callEnded(callId));
		deps_.audio->stopCallStatsSampling(callId, "disconnected");
		deps_.audio->snapshotFinalCallStats(callId, "final");
		finalizeSipCapture(callId, "disconnected");

		// The outcome is worked out while the marks for an answer, a user hang-up, a lost address
		// and the connected sound are still there. Moving it below their removal would turn some
		// quiet endings into failure cards.
		endCallOutcome(callId, existing, e.sipStatus, trimmedText, accountName);

		addressLostCallEnds.forget(callId);
		book_.userAnswered.erase(callId);
		book_.userEnded.erase(callId);
		if (auto prompt = callInfoPrompt.get(); prompt && prompt->callId == callId)
			callInfoPrompt.set(std::nullopt);
		book_.pendingTransfers.erase(callId);
		{
			auto statuses = transferStatusByCallId.get();
			statuses.erase(callId);
			transferStatusByCallId.set(std::move(statuses));
		}
		book_.pendingConferenceWith.erase(callId);
		// The ended call is also taken out of conferences that other new calls are waiting for. A
		// set left empty does no harm, because bridgeConference returns when fewer than two calls
		// are wanted.
		for (auto &[_, peers] : book_.pendingConferenceWith)
			peers.erase(callId);
		{
			// The graph is copied because removeConferenceEdge publishes a new one on each pass,
			// while the loop is still walking the old peer set.
			const auto peers = conferencePeersByCallId.get();
			if (auto it = peers.find(callId); it != peers.end())
				for (int peer : it->second)
					removeConferenceEdge(callId, peer);
		}
		book_.accountId.erase(callId);
		// Focus is cleared before the removal and chosen again further down from the calls that
		// remain. If another call has the focus, neither step changes it.
		if (focusedCallId_.get() == callId)
			setFocusedCallId(std::nullopt);
		if (existing)
			removeCall(callId);
		syncGlobalMuteState();
		// Uses the account id worked out at the start, since the stored one has just been erased.
		// The call is already out of the list by now.
		runDeferredAccountOperations(accountId);
		if (!focusedCallId_.get()) {
			const auto list = calls_.get();
			setFocusedCallId(list.empty() ? std::nullopt : std::optional<int>(list.back().id()));
		}
		book_.hangWorkItems.erase(callId);

		// With no calls left, the overall mute is switched off so that it does not carry over to
		// the next call. The devices are released before the restarts and the profile change that
		// had been put off during the call.
		if (calls_.get().empty()) {
			isMuted.set(false);
			deps_.headset->setMuteIndicator(false);
			updateRemoteHookCallContext("call-disconnected", false);
			if (existing && existing->hasAudio)
				lastAudioWarmAt = now();
			engine().releaseSoundDevices();
			deps_.audio->resetDTMFOutputsAfterCall("call-ended");
			scheduleDeferredAecRestart("call-ended");
			scheduleDeferredAudioDriverRestart("call-ended");
			deps_.audio->applyDeferredProfilePromotionIfIdle("call-ended");
		}
		book_.didPlayConnectedSound.erase(callId);
		deps_.callSounds->updateIncomingAlertSound();
		deps_.callSounds->updateRingback();

		// A statistics result still on its way needs the call's journal identity. In that case the
		// id is only noted for later cleanup; otherwise the identity is dropped at once.
		if (!book_.pendingJournalIdentityCleanupAfterFinalStats.contains(callId)) {
			if (deps_.audio->isFinalStatsInFlight(callId))
				book_.pendingJournalIdentityCleanupAfterFinalStats.insert(callId);
			else
				cleanUpCallJournalIdentity(callId, "disconnected");
		}
		log("Call " + std::to_string(callId) + " state disconnected callUUID=" + callUUID +
			" last=" + std::to_string(e.sipStatus) + " " + e.text);
		// Handlers that take 200 ms or longer are logged along with the time spent on the journal,
		// so a slow disk write can be told from slow call handling.
		const std::int64_t took = elapsedMs(started, monoNow());
		if (took >= 200)
			log("Perf: callState(disconnected) handler took " + std::to_string(took) +
				"ms (journal=" + std::to_string(journalMs) + "ms)");
		return;
	}

	// hangUp has already removed the call, so a delayed report must not add it again. A
	// disconnected report does not reach this check, which is why a hung-up call still gets its
	// full cleanup above.
	if (!existing && CallBook::withinLateWindow(book_.hangupRequestedAt, callId, monoNow())) {
		log("Ignoring late call state for hung-up call " + std::to_string(callId) + tail);
		return;
	}
	std::string pendingURI;
	if (auto it = book_.pendingRemoteURI.find(callId); it != book_.pendingRemoteURI.end())
		pendingURI = it->second;
	else if (pendingOutgoingDisplayTarget)
		pendingURI = *pendingOutgoingDisplayTarget;

	// The engine can report a state before callCreated has been handled. The call is then listed
	// as outgoing with no account, and handleCallCreated or handleIncomingCall fills in the rest.
	if (!existing) {
		appendCall(ActiveCall(callId, std::nullopt, CallDirection::outgoing, pendingURI, std::nullopt,
			std::nullopt, state, false, false, isMuted.get(),
			state == CallState::confirmed ? std::optional<WallTime>(now()) : std::nullopt, false));
		pendingOutgoingDisplayTarget.reset();
	} else {
		// Changes are gathered on a copy and published once at the end, so observers do not see
		// half of an update. A report that changes nothing publishes nothing.
		ActiveCall c = *existing;
		bool changed = false;
		if (c.state != state) {
			c.state = state;
			changed = true;
		}
		// A plain ringing report after early media means that audio has stopped. Clearing the flag
		// lets the ringback update below see a ringing call without audio.
		if (c.hasAudio && c.direction == CallDirection::outgoing && state == CallState::ringing &&
			upper(trimmed(e.label)) == "RINGING") {
			log("Early media ended by a provisional response without SDP call=" + std::to_string(callId));
			c.hasAudio = false;
			changed = true;
		}
		// Compares with the earlier copy because c already holds the new state. A call that
		// connects while the overall mute is on is muted in the engine and in the list together; a
		// repeated confirmed report does not mute it again.
		if (existing->state != CallState::confirmed && state == CallState::confirmed && isMuted.get()) {
			engine().mute(callId, true);
			c.muted = true;
			changed = true;
		}
		// Set on the first confirmed report only, so a repeated report does not restart the call's
		// duration.
		if (state == CallState::confirmed && !c.startedAt) {
			c.startedAt = now();
			changed = true;
		}
		// An address is filled in only where none is known, and the pending display target is then
		// used up so that a later call cannot take it.
		if (c.remoteURI.empty() && !pendingURI.empty()) {
			c.remoteURI = pendingURI;
			pendingOutgoingDisplayTarget.reset();
			changed = true;
		}
		if (changed) {
			updateCall(callId, [&](ActiveCall &target) { target = c; });
			syncGlobalMuteState();
		}
	}

	// This block can run more than once for a call. The sound has its own mark in
	// didPlayConnectedSound, and bridgeConference returns at once when nothing is pending.
	if (state == CallState::confirmed) {
		if (hasReportBasedHookSwitchBinding())
			extendRemoteReportHookSwitchWarmup(callId, 1200, "confirmed-offhook-indicator");
		updateRemoteHookCallContext("call-confirmed", false);
		deps_.audio->startCallStatsSampling(callId, "confirmed");
		const auto list = calls_.get();
		// Focus goes to the connected call when no call has it, or when this is the sole call and
		// the focus points elsewhere. With calls 1 and 2 listed and 1 focused, the connection of 2
		// leaves the focus alone.
		if (!focusedCallId_.get() || (list.size() == 1 && focusedCallId_.get() != callId))
			setFocusedCallId(callId);
		if (!book_.didPlayConnectedSound.contains(callId)) {
			book_.didPlayConnectedSound.insert(callId);
			const MonoTime soundStart = monoNow();
			playSound(ThemeSound::callConnected);
			const std::int64_t soundMs = elapsedMs(soundStart, monoNow());
			if (soundMs >= 200)
				log("Perf: callConnected sound took " + std::to_string(soundMs) + "ms");
		}
		bridgeConference(callId);
	}
	deps_.callSounds->updateIncomingAlertSound();
	deps_.callSounds->updateRingback();
	log("Call " + std::to_string(callId) + " state " + stateText + " callUUID=" + callUUID +
		" last=" + std::to_string(e.sipStatus) + " " + e.text);
	const std::int64_t took = elapsedMs(started, monoNow());
	if (took >= 200)
		log("Perf: callState handler took " + std::to_string(took) +
			"ms (journal=" + std::to_string(journalMs) + "ms)");
}

// Picks the card and sound for an ended call, first match wins: refused incoming call, transfer,
// quiet ending, then busy or failed. It must run before handleCallState clears the per-call marks
// it reads. A call already removed by hangUp arrives without a list entry and ends quietly unless
// it was transferred.
void AppState::endCallOutcome(int callId, const std::optional<ActiveCall> &existing, int status,
	const std::string &trimmedText, const std::string &accountName)
{
	// The mark of the connected sound still shows that a call had connected when its list entry is
	// gone or no longer says confirmed.
	const bool connected =
		(existing && existing->state == CallState::confirmed) || book_.didPlayConnectedSound.contains(callId);
	const bool quiet = !existing || existing->direction == CallDirection::incoming || connected;
	// Plain words only; the raw status and text are in the log and the journal.
	std::string detail = endReasonWords(status, trimmedText, "");
	// An outgoing call whose offer or answer could not be met on a line that
	// requires encrypted audio: most likely the other side has none.
	if (status == 488 && existing && existing->direction == CallDirection::outgoing)
		detail += encryptedAudioHint(existing);
	// The address comes from the list entry if it has one, then from remoteURI, then from the
	// address noted when the call was created. The pending entry is still there because journal
	// cleanup comes later.
	std::string uri;
	if (existing && !existing->remoteURI.empty())
		uri = existing->remoteURI;
	else if (auto r = remoteURI(callId); !r.empty())
		uri = r;
	else if (auto it = book_.pendingRemoteURI.find(callId); it != book_.pendingRemoteURI.end())
		uri = it->second;
	const CallDirection direction = existing ? existing->direction : CallDirection::outgoing;
	auto card = [&](std::string cardLabel, std::optional<std::string> cardDetail) {
		showCallOutcomeCard(callId, direction, accountName, uri,
			existing ? existing->remoteDisplayName : std::nullopt,
			existing ? existing->remoteCallerNumber : std::nullopt, std::move(cardLabel),
			std::move(cardDetail), 3.0);
	};
	// A result here implies that the list entry exists, because refusedIncomingWords returns
	// nothing without one. That is why existing can be read directly for the card.
	if (auto refused = refusedIncomingWords(callId, existing, status, trimmedText)) {
		showCallOutcomeCard(callId, direction, accountName, uri, existing->remoteDisplayName,
			existing->remoteCallerNumber, "Call refused", *refused, 8.0);
		return;
	}
	// A transferred call shows that, whether or not it ever connected.
	if (hasPendingTransferCompletionFeedback(callId) || isCallTransferredReason(trimmedText)) {
		card("Transferred", std::nullopt);
		playSound(ThemeSound::callEnded);
		return;
	}
	// Status 487 is the SIP answer for a cancelled request, so it is not shown as a failure.
	// Incoming calls, connected calls and those ended by a lost address also get the end sound
	// without a card.
	if (status == 487 || quiet || addressLostCallEnds.endsQuietly(callId)) {
		playSound(ThemeSound::callEnded);
		return;
	}
	// SIP uses 486 and 600 for busy and 603 for a decline. The three share the busy sound, while
	// other failures get the congestion sound.
	const bool busy = status == 486 || status == 600 || status == 603;
	// A declined call says so once, not "Busy" above "Declined".
	const std::string cardLabel = status == 603 ? "Declined" : busy ? "Busy" : "Failed";
	// A detail equal to the label is dropped. Status 500 gives "Failed" with its words below,
	// while 603 whose words are just "Declined" gives a single line.
	card(cardLabel, detail.empty() || detail == cardLabel ? std::nullopt : std::optional<std::string>(detail));
	playSound(busy ? ThemeSound::busy : ThemeSound::congestion);
}

// Finds incoming calls that were turned down with 488 without the user taking part. A call that
// was confirmed, answered or ended by the user gives no words. handleCallState asks for the
// journal and endCallOutcome asks again for the card, so the user marks must last until both are
// done.
std::optional<std::string> AppState::refusedIncomingWords(
	int callId, const std::optional<ActiveCall> &existing, int status, const std::string &trimmedText) const
{
	if (status != 488 || !existing || existing->direction != CallDirection::incoming ||
		existing->state == CallState::confirmed || book_.userAnswered.contains(callId) ||
		book_.userEnded.contains(callId))
		return std::nullopt;
	return endReasonWords(status, trimmedText, "Not acceptable") + encryptedAudioHint(existing);
}

// Returns text that starts with a space, ready to be appended to a reason. It is empty when the
// call, its account or the line is unknown, or when the line does not require encryption.
std::string AppState::encryptedAudioHint(const std::optional<ActiveCall> &existing) const
{
	if (!existing || !existing->accountId)
		return {};
	const std::vector<SipAccount> lines = accounts.get();
	const SipAccount *line = findAccount(*existing->accountId, lines);
	return line && line->requireSRTP ? " (the line requires encrypted audio)" : "";
}

// ---- callCreated and callPlacementFailed

void AppState::handleCallCreated(const sip_event::callCreated &e)
{
	// Fills in an outgoing call once the engine has given it an id: account, contact, journal
	// entry, list entry, focus and any pending conference. State or media reports may already have
	// listed the call, so both adding and updating are handled.
	const MonoTime started = monoNow();
	const int callId = e.callId;
	auto intent = outgoingCallOperationIntents.consumeCreated(e.context.operationId, callId);
	// The records for this id are reset before the new values are stored. In the other order the
	// reset could wipe the journal identity and account just written.
	book_.resetForNewCall(callId);
	book_.journalUUID[callId] = e.context.callUUID;
	book_.operationId[callId] = e.context.operationId;
	engine().setAudioDiagnosticTraceDetailed(callId, settings.get().loggingEnabled);
	// An engine account without a known line falls back to the selected one, so the call still
	// gets an account id.
	auto known = accountIdByEngineAccId.find(e.accId);
	const std::string accountId = known != accountIdByEngineAccId.end() ? known->second : selectedAccountId.get();
	book_.accountId[callId] = accountId;
	book_.pendingRemoteURI[callId] = e.target;

	const auto contact = deps_.contacts->resolve(e.target, std::nullopt);
	const std::optional<std::string> contactName =
		contact ? nonEmpty(trimmed(contact->displayName)) : std::optional<std::string>();
	CallJournalEventDetails d;
	d.callId = callId;
	d.accountId = accountId;
	d.accountName = accountNameFor(accountId);
	d.direction = "outgoing";
	d.remoteURI = e.target;
	if (contact) {
		d.contactId = contact->id;
		d.contactName = contactName;
	}
	const AudioContext audio = deps_.audio->currentAudioContext();
	d.profileName = audio.profileName;
	d.captureDeviceName = audio.captureDeviceName;
	d.playbackDeviceName = audio.playbackDeviceName;
	const MonoTime journalStart = monoNow();
	// The journal identity was stored above, so this event carries the UUID that came with the
	// report.
	record(makeJournalEvent(
		CallJournalEventKind::callCreated, journalUUIDForCall(callId), e.context.operationId, std::move(d)));
	const std::int64_t journalMs = elapsedMs(journalStart, monoNow());
	armPendingOutgoingSipCapture(callId);

	if (!hasCall(callId)) {
		appendCall(ActiveCall(callId, accountId, CallDirection::outgoing, e.target, contactName, std::nullopt,
			CallState::connecting, false, false, isMuted.get(), std::nullopt, false));
	} else {
		// An entry made by an earlier report keeps its state, audio and mute flags. Only the
		// account, direction and contact name are filled in, and the address if it was empty.
		updateCall(callId, [&](ActiveCall &c) {
			c.accountId = accountId;
			if (c.remoteURI.empty())
				c.remoteURI = e.target;
			c.direction = CallDirection::outgoing;
			if (contactName)
				c.remoteDisplayName = contactName;
		});
	}

	// When a conference is requested the focus stays with an existing call: the preferred one if
	// it is still listed, otherwise the participant with the lowest id. Without participants it
	// goes to the new call, as for an ordinary call.
	if (intent && intent->conference) {
		const auto &conference = *intent->conference;
		if (conference.preferredFocusCallId && hasCall(*conference.preferredFocusCallId))
			setFocusedCallId(conference.preferredFocusCallId);
		else if (!conference.participantCallIds.empty())
			setFocusedCallId(*conference.participantCallIds.begin());
		else
			setFocusedCallId(callId);
	} else {
		setFocusedCallId(callId);
	}
	if (hasReportBasedHookSwitchBinding())
		setRemoteReportHookSwitchWarmup(callId, 800, "outgoing-call-created");
	// The display target has been needed only until the call had an address of its own. Leaving it
	// set could give it to another call that is reported without one.
	pendingOutgoingDisplayTarget.reset();
	if (intent && intent->conference) {
		if (intent->conference->participantCallIds.empty()) {
			log("Conference requested but no existing calls are eligible");
		} else {
			// bridgeConference reads this entry when the call connects or gets audio. It is stored
			// here because the new call's id was not known when the conference was requested.
			book_.pendingConferenceWith[callId] = intent->conference->participantCallIds;
			log("Conference pending newCall=" + std::to_string(callId) +
				" with=" + idList(intent->conference->participantCallIds));
		}
	}
	const MonoTime soundStart = monoNow();
	playSound(ThemeSound::outgoingStart);
	const std::int64_t soundMs = elapsedMs(soundStart, monoNow());
	// The target is logged as a fingerprint, so this line does not reveal the dialled address.
	log("Outgoing call created id=" + std::to_string(callId) + " operationId=" + e.context.operationId +
		" callUUID=" + e.context.callUUID + " accId=" + std::to_string(e.accId) + " (" + accountId +
		") target=" + SipDiagnosticPrivacy::endpointFingerprint(e.target));
	SipDiagnosticEvent event = makeDiagnostic(
		SipDiagnosticSeverity::info, SipDiagnosticDetailLevel::operational, "call", "call.engine_created");
	event.operationId = e.context.operationId;
	event.callUUID = e.context.callUUID;
	event.accountId = accountId;
	event.engineCallId = std::to_string(callId);
	diagnostics().emit(event);
	deps_.audio->bindOutgoingCallPrewarm(callId);
	// The automatic hang-up counts from the creation of the call, not from its answer, so ringing
	// time is part of the delay.
	scheduleAutoHang(callId);
	const std::int64_t took = elapsedMs(started, monoNow());
	if (took >= 200)
		log("Perf: callCreated handler took " + std::to_string(took) +
			"ms (journal=" + std::to_string(journalMs) + "ms sound=" + std::to_string(soundMs) + "ms)");
}

// Handles a call that got no id from the engine. There is no list entry to update, so it resumes
// calls held for this attempt, clears what was prepared, writes the journal itself and shows an
// error.
void AppState::handleCallPlacementFailed(const sip_event::callPlacementFailed &e)
{
	deps_.audio->stopOutgoingCallPrewarm(std::nullopt, "call-placement-failed");
	resumeAutoHeldCallsAfterFailure(e.context.operationId, "engine-call-create-failed");
	// The display target is cleared only if it still belongs to this attempt; a newer attempt to
	// another address keeps its own.
	if (pendingOutgoingDisplayTarget == e.target)
		pendingOutgoingDisplayTarget.reset();
	setPendingOutgoingSipCapturePolicy(std::nullopt);

	auto known = accountIdByEngineAccId.find(e.accId);
	const std::string accountId = known != accountIdByEngineAccId.end() ? known->second : selectedAccountId.get();
	const std::string accountName = accountNameFor(accountId);
	const WallTime at = now();
	// Builds the events directly, since there is no call id from which to look up an identity.
	// Both events share one timestamp and the UUID from the report, which ties them together as
	// one call.
	auto journal = [&](CallJournalEventKind kind, CallJournalEventDetails d) {
		d.accountId = accountId;
		d.accountName = accountName;
		d.direction = "outgoing";
		d.remoteURI = e.target;
		record(CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion,
						.id = Uuid::random(),
						.timestamp = at,
						.monotonicNanoseconds = monoNanos(),
						.kind = kind,
						.callUUID = e.context.callUUID,
						.operationId = e.context.operationId},
			std::move(d)));
	};
	// A created event is written first and then a disconnected one, so the failed attempt has a
	// beginning and an end in the journal like other calls.
	journal(CallJournalEventKind::callCreated, {});
	journal(CallJournalEventKind::callState, {.state = "disconnected",
							 .reason = std::string(CallJournalText::placementFailedReason),
							 .statusCode = e.status});
	profileError.set("Call could not be started: " + callStartFailureWords(e.status));
	log("Outgoing call placement failed operationId=" + e.context.operationId + " callUUID=" + e.context.callUUID +
		" accId=" + std::to_string(e.accId) + " (" + accountId + ") target=" +
		SipDiagnosticPrivacy::endpointFingerprint(e.target) + " status=" + std::to_string(e.status));
	SipDiagnosticEvent event = makeDiagnostic(SipDiagnosticSeverity::error, SipDiagnosticDetailLevel::operational,
		"call", "call.engine_create_failed");
	event.operationId = e.context.operationId;
	event.callUUID = e.context.callUUID;
	event.accountId = accountId;
	event.failurePhase = "engine-call-create";
	event.errorDomain = "engine";
	event.errorCode = e.status;
	event.inviteTransmitted = false;
	diagnostics().emit(event);
}

// ---- incomingCall

void AppState::handleIncomingCall(const sip_event::incomingCall &e)
{
	// Records and lists an incoming call, then decides what happens to it. Do not disturb and the
	// line's own rejection come first and return early; the general policy is looked at only after
	// them.
	const int callId = e.callId;
	book_.resetForNewCall(callId);
	const AppSettings s = settings.get();
	engine().setAudioDiagnosticTraceDetailed(callId, s.loggingEnabled);
	auto known = accountIdByEngineAccId.find(e.accId);
	const std::string accountId = known != accountIdByEngineAccId.end() ? known->second : selectedAccountId.get();
	book_.accountId[callId] = accountId;
	book_.pendingRemoteURI[callId] = e.remoteURI;
	// A confirmed call counts as busy even while it is on hold, because hold is kept in a separate
	// flag.
	bool busy = false;
	for (const auto &c : calls_.get())
		if (c.state == CallState::confirmed)
			busy = true;

	const auto lines = accounts.get();
	const SipAccount *account = findAccount(accountId, lines);
	const bool accountAutoReject = account && account->autoRejectIncoming;
	std::string callerNumber = trimmed(e.remoteCallerNumber);
	if (callerNumber.empty())
		callerNumber = remoteCallerNumber(e.remoteURI).value_or("");
	const auto contact = deps_.contacts->resolve(e.remoteURI, nonEmpty(callerNumber));
	const std::string contactName = contact ? trimmed(contact->displayName) : std::string();
	// The contact's name wins over the name sent by the caller. Names made only of spaces count as
	// missing, so a blank contact name does not hide the one sent.
	std::optional<std::string> shownName = nonEmpty(contactName);
	if (!shownName)
		shownName = nonEmpty(trimmed(e.remoteDisplayName));
	// A negative delay in the settings is treated as zero, which means an immediate rejection.
	const std::int64_t rejectDelay = std::max<std::int64_t>(0, s.autoRejectDelaySeconds);

	CallJournalEventDetails d;
	d.callId = callId;
	d.accountId = accountId;
	d.accountName = account ? account->name : std::string();
	d.direction = "incoming";
	d.remoteURI = e.remoteURI;
	if (contact)
		d.contactId = contact->id;
	d.contactName = nonEmpty(contactName);
	const AudioContext audio = deps_.audio->currentAudioContext();
	d.profileName = audio.profileName;
	d.captureDeviceName = audio.captureDeviceName;
	d.playbackDeviceName = audio.playbackDeviceName;
	record(makeJournalEvent(
		CallJournalEventKind::callCreated, journalUUIDForCall(callId), std::nullopt, std::move(d)));

	if (!hasCall(callId)) {
		ActiveCall c(callId, accountId, CallDirection::incoming, e.remoteURI, shownName, nonEmpty(callerNumber),
			CallState::ringing, false, false, false, std::nullopt, false);
		c.callerUnverified = e.callerUnverified;
		appendCall(std::move(c));
	} else {
		// An entry made by an earlier state or media report was guessed to be outgoing. Direction,
		// state, audio, mute and start time are therefore set to those of a fresh ringing call.
		updateCall(callId, [&](ActiveCall &c) {
			c.accountId = accountId;
			c.direction = CallDirection::incoming;
			c.remoteURI = e.remoteURI;
			c.remoteDisplayName = shownName;
			c.remoteCallerNumber = nonEmpty(callerNumber);
			c.callerUnverified = e.callerUnverified;
			c.state = CallState::ringing;
			c.hasAudio = false;
			c.muted = false;
			c.startedAt = std::nullopt;
		});
	}

	const std::string ids = " accId=" + std::to_string(e.accId) + " (" + accountId + ") from " + e.remoteURI;
	const std::string call = "Incoming call " + std::to_string(callId);
	// When both rules apply, do not disturb names the reason. With a delay of 5 the call is
	// focused if idle, scheduled and shown in a popup; with 0 it is declined at once without one.
	if (s.doNotDisturb || accountAutoReject) {
		const bool dnd = s.doNotDisturb;
		deps_.callSounds->updateIncomingAlertSound();
		if (rejectDelay > 0) {
			const std::string reason = dnd ? "dnd" : "account-auto-reject";
			focusIncomingCallIfIdle(callId);
			scheduleAutoReject(callId, rejectDelay, reason);
			showIncomingCallPopup(callId, reason);
			log(call + " scheduled auto-reject (" + (dnd ? "DND" : "account") +
				") delay=" + std::to_string(rejectDelay) + "s" + ids);
		} else {
			decline(callId, dnd ? "dnd-decline" : "account-auto-reject");
			log(call + " declined (" + (dnd ? "DND" : "account auto-reject") + ")" + ids);
		}
		return;
	}

	focusIncomingCallIfIdle(callId);
	switch (s.incomingCallPolicy) {
	case IncomingCallPolicy::manual:
		break;
	case IncomingCallPolicy::autoAnswer:
		// While another call is connected, automatic answering needs its own setting. When that is
		// off the call just keeps ringing for the user to handle.
		if (busy && !s.autoAnswerWhileBusy)
			log("Auto-answer skipped for call " + std::to_string(callId) +
				": already on a call and auto-answer-while-busy is off");
		else
			scheduleAutoAnswer(callId, s.autoAnswerDelaySeconds, "incoming-policy");
		break;
	case IncomingCallPolicy::autoReject:
		scheduleAutoReject(callId, rejectDelay, "incoming-policy");
		break;
	}
	deps_.audio->startRemoteIncomingCallPrewarm(callId);
	deps_.callSounds->updateIncomingAlertSound();
	log(call + ids);
	if (s.incomingCallPopupEnabled && s.incomingCallPolicy == IncomingCallPolicy::autoReject && rejectDelay == 0)
		log("Incoming call popup suppressed call=" + std::to_string(callId) + " reason=auto-reject-immediate");
	else
		showIncomingCallPopup(callId, "incoming-call");
}

// ---- callMedia, callNetwork, callTransferStatus, callEndInfo

void AppState::handleCallMedia(const sip_event::callMedia &e)
{
	// Takes in a change of a call's audio. Order matters for calls in the list: the audio and hold
	// flags are published before bridgeConference runs, because its ready test reads them from
	// there.
	const MonoTime started = monoNow();
	const int callId = e.callId;
	const std::string tail =
		" hasAudio=" + std::string(e.hasAudio ? "true" : "false") + " status=" + std::to_string(e.mediaState);
	const std::optional<ActiveCall> existing = call(callId);
	// Late reports are filtered only for calls that are no longer listed. Without this, audio news
	// about an ended call would add it again as a new outgoing call below.
	if (!existing) {
		if (CallBook::withinLateWindow(book_.hangupRequestedAt, callId, started)) {
			log("Ignoring late call media for hung-up call " + std::to_string(callId) + tail);
			return;
		}
		if (CallBook::withinLateWindow(book_.disconnectedAt, callId, started)) {
			log("Ignoring late call media for disconnected call " + std::to_string(callId) + tail);
			return;
		}
	}
	if (e.hasAudio) {
		// Real audio has arrived, so the prewarm for this call is no longer needed. The incoming
		// one is stopped only if it was started for this call.
		if (deps_.audio->remoteIncomingCallPrewarmCallId() == callId)
			deps_.audio->stopRemoteIncomingCallPrewarm("call-media-hasAudio");
		deps_.audio->stopOutgoingCallPrewarm(callId, "call-media-hasAudio");
		lastAudioWarmAt = now();
		// The insert succeeds once per call, so resuming from hold does not repeat the device
		// start and the snapshots. The mark is erased when the call disconnects.
		if (book_.didLogAudioTimingAtCallStart.insert(callId).second) {
			deps_.audio->activateSoundDevices("call-media", callId);
			deps_.audio->scheduleAudioDebugSnapshots(callId, "call-media");
			if (deps_.audio->effectiveAudioDriver() != EngineAudioDriver::rovuzoBridge &&
				book_.journalDidSnapshotMediaStats.insert(callId).second) {
				// The result comes back through a callback and is posted to the main queue before
				// this object is touched. The queue is captured on its own so the callback can
				// post without it, and the weak reference drops the result if the object is gone.
				std::weak_ptr<AppState> weak = weak_from_this();
				engine().getCallStatsAsync(callId, [weak, callId, main = deps_.main](
									   std::optional<CallStats> stats) {
					main->post([weak, callId, stats] {
						if (auto self = weak.lock())
							self->deps_.audio->recordMediaStatsSnapshot(callId, stats);
					});
				});
			}
		}
	}
	const std::string callUUID = journalUUIDForCall(callId);
	CallJournalEventDetails d;
	d.callId = callId;
	d.remoteURI = remoteURI(callId);
	d.hasAudio = e.hasAudio;
	d.mediaStatus = e.mediaState;
	const MonoTime journalStart = monoNow();
	record(makeJournalEvent(CallJournalEventKind::callMedia, callUUID, std::nullopt, std::move(d)));
	const std::int64_t journalMs = elapsedMs(journalStart, monoNow());

	// The hold flag follows the engine's report each time, so it replaces what toggleHold set in
	// advance. Media states 2 and 3 count as hold here and other values clear it.
	const bool onHold = e.mediaState == 2 || e.mediaState == 3;
	if (!existing) {
		std::string uri;
		if (auto it = book_.pendingRemoteURI.find(callId); it != book_.pendingRemoteURI.end())
			uri = it->second;
		else if (pendingOutgoingDisplayTarget)
			uri = *pendingOutgoingDisplayTarget;
		// As in handleCallState, a report can come before callCreated. The call is listed as
		// connecting without an account, and handleCallCreated completes it.
		appendCall(ActiveCall(callId, std::nullopt, CallDirection::outgoing, uri, std::nullopt, std::nullopt,
			CallState::connecting, e.hasAudio, onHold, isMuted.get(), std::nullopt, false));
		pendingOutgoingDisplayTarget.reset();
		if (e.hasAudio)
			deps_.audio->startCallStatsSampling(callId, "media");
	} else {
		if (existing->hasAudio != e.hasAudio || existing->onHold != onHold)
			updateCall(callId, [&](ActiveCall &c) {
				c.hasAudio = e.hasAudio;
				c.onHold = onHold;
			});
		if (e.hasAudio) {
			// The devices are applied before the call is bridged, so the conference starts with
			// the current ones in place.
			deps_.audio->applySoundDevicesToEngine();
			bridgeConference(callId);
			deps_.audio->startCallStatsSampling(callId, "media");
		}
	}
	deps_.callSounds->updateRingback();
	log("Call " + std::to_string(callId) + " media" + tail + " onHold=" + (onHold ? "true" : "false") +
		" callUUID=" + callUUID);
	const std::int64_t took = elapsedMs(started, monoNow());
	if (took >= 200)
		log("Perf: callMedia handler took " + std::to_string(took) +
			"ms (journal=" + std::to_string(journalMs) + "ms)");
}

void AppState::handleCallNetwork(const sip_event::callNetwork &e)
{
	// The phase's raw value is the index into this table, and the empty first word stands for 0. A
	// new phase needs its word added at the matching position, or the lookup would read past the
	// end.
	static constexpr std::string_view names[] = {"", "moving", "moved", "rebuilt", "failed", "mediaReconnecting",
		"mediaReconnected", "mediaLost", "addressLost"};
	log("Call " + std::to_string(e.callId) + " network move " + std::string(names[rawValue(e.phase)]) +
		" status=" + std::to_string(e.status));
	// The start of a move or of a media reconnect matters only for a connected call. The later
	// phases skip this check, so a reconnect that has begun can still be closed if the call's
	// state has changed.
	if (e.phase == SipCallNetworkPhase::moving || e.phase == SipCallNetworkPhase::mediaReconnecting) {
		auto c = call(e.callId);
		if (!c || c->state != CallState::confirmed)
			return;
	}
	// A lost address goes to its own handling and does not reach the reconnect tracker here.
	if (e.phase == SipCallNetworkPhase::addressLost) {
		noteCallLostLocalAddress(e.callId);
		return;
	}
	refreshCallReconnectState(reconnectTracker.callNetwork(e.callId, e.phase, monoNow()));
}

void AppState::handleCallTransferStatus(const sip_event::callTransferStatus &e)
{
	// Spreads a transfer report over the legs it concerns: status text first, then the journal,
	// and on a final success the hang-up of the local legs. For a transfer of 5 to 8, a report on
	// either id updates both.
	const int callId = e.callId;
	const std::string text = trimmed(e.text);
	const std::string detail = std::to_string(e.status) + (text.empty() ? "" : " " + text);
	// A 202 counts as accepted only while the report is not final. A final 202 falls in the
	// success range below and ends the legs.
	const bool accepted = !e.isFinal && e.status == 202;
	const std::string progress = transferStatusText(accepted, detail, e.isFinal);
	auto statuses = transferStatusByCallId.get();
	statuses[callId] = progress;

	const int source = pendingTransferSourceCallId(callId);
	// The entry is copied because it is erased further down while its values are still needed.
	std::optional<PendingTransfer> transfer;
	if (auto it = book_.pendingTransfers.find(source); it != book_.pendingTransfers.end())
		transfer = it->second;
	if (transfer && transfer->alsoHangupCallId) {
		if (source != callId)
			statuses[source] = progress;
		if (*transfer->alsoHangupCallId != callId)
			statuses[*transfer->alsoHangupCallId] = progress;
	}
	transferStatusByCallId.set(std::move(statuses));
	// An accepted attended transfer waits for the subscription's final
	// status (the engine reports its expiry as a failure): only a 2xx ends
	// the local legs.
	if (accepted && transfer && transfer->hangupOnSuccess && transfer->alsoHangupCallId)
		log("Attended transfer accepted call=" + std::to_string(source) +
			" other=" + std::to_string(*transfer->alsoHangupCallId) + "; waiting for its final status");

	// A leg that has already ended (the far end may hang up the replaced
	// call before the final NOTIFY comes) is left alone: journalling it
	// again would start a call of its own in the journal.
	const auto listed = [this](int id) { return call(id).has_value(); };
	// Each call is listed once even if the reported call, the source and the other leg overlap, so
	// no call gets the same journal event twice. A report on 8 for the pair 5 and 8 gives 8, then
	// 5.
	std::vector<int> affected{callId};
	if (transfer && transfer->alsoHangupCallId) {
		for (int id : {source, *transfer->alsoHangupCallId})
			if (std::find(affected.begin(), affected.end(), id) == affected.end())
				affected.push_back(id);
	}
	for (int id : affected) {
		if (!listed(id))
			continue;
		CallJournalEventDetails d;
		d.callId = id;
		d.remoteURI = remoteURI(id);
		d.statusCode = e.status;
		d.statusText = e.text;
		d.final = e.isFinal;
		record(makeJournalEvent(
			CallJournalEventKind::transferStatus, journalUUIDForCall(id), std::nullopt, std::move(d)));
	}
	log("Transfer status call=" + std::to_string(callId) + " " + detail +
		" final=" + (e.isFinal ? "true" : "false"));
	if (!e.isFinal)
		return;
	// A final status closes the pending transfer whether it succeeded or not. After a failure both
	// calls go on and the user can try again.
	book_.pendingTransfers.erase(source);
	if (transfer && transfer->hangupOnSuccess && e.status >= 200 && e.status <= 299) {
		// The marks must be set before the calls are ended, because endCallOutcome uses them to
		// show "Transferred" instead of an ordinary ending.
		if (transfer->alsoHangupCallId)
			book_.pendingTransferCompletionFeedback[source] = {source, *transfer->alsoHangupCallId};
		if (listed(source))
			endCall(source, "hangup");
		// When both ids are the same the call is ended once. The list is checked again here, since
		// ending the source may already have changed it.
		if (transfer->alsoHangupCallId && *transfer->alsoHangupCallId != source &&
			listed(*transfer->alsoHangupCallId))
			endCall(*transfer->alsoHangupCallId, "hangup");
	}
}

void AppState::handleCallEndInfo(const sip_event::callEndInfo &e)
{
	// Kept until the disconnected report, which copies it into the journal and the log and then
	// erases it. It must therefore arrive before that report to be used, and a second one for the
	// same call replaces the first.
	book_.sipCallEndInfo[e.callId] = e.info;
}

} // namespace rovuzo
