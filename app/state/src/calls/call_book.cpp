/*
 * Clears per-call bookkeeping kept in tables keyed by call id, and answers two lookups from it.
 * Dropping a call for good empties a long list of tables, while preparing an id for a new call
 * empties just the disconnect, awaited-end and journal snapshot marks. The lookups tell whether an
 * event comes soon enough after a recorded time, and which call an operation id belongs to.
 */
#include <rovuzo/app/calls/call_book.h>

#include <iterator>

namespace rovuzo {

void CallBook::forget(int callId)
{
	pendingRemoteURI.erase(callId);
	disconnectedAt.erase(callId);
	accountId.erase(callId);
	journalUUID.erase(callId);
	operationId.erase(callId);
	sipCapturePolicy.erase(callId);
	pendingJournalIdentityCleanupAfterFinalStats.erase(callId);
	journalDidSnapshotMediaStats.erase(callId);
	journalDidSnapshotFinalStats.erase(callId);
	journalDidSnapshotSummaryStats.erase(callId);
	didPlayConnectedSound.erase(callId);
	didLogAudioTimingAtCallStart.erase(callId);
	pendingConferenceWith.erase(callId);
	// The id may also sit in the peer sets of other calls, so erasing its own key is not enough.
	for (auto &[_, peers] : pendingConferenceWith)
		peers.erase(callId);
	pendingTransfers.erase(callId);
	pendingTransferCompletionFeedback.erase(callId);
	pendingAutoAnswer.erase(callId);
	pendingAutoReject.erase(callId);
	hangWorkItems.erase(callId);
	hangupRequestedAt.erase(callId);
	hangupAwaitingEnd.erase(callId);
	refusedAwaitingEnd.erase(callId);
	sipCallEndInfo.erase(callId);
	callOutcomeDismiss.erase(callId);
	userAnswered.erase(callId);
	userEnded.erase(callId);
	reportWarmupUntil.erase(callId);
	reportWarmupReason.erase(callId);
}

// Account, journal and operation ids stay, so values recorded before the reset survive it.
void CallBook::resetForNewCall(int callId)
{
	disconnectedAt.erase(callId);
	hangupAwaitingEnd.erase(callId);
	refusedAwaitingEnd.erase(callId);
	journalDidSnapshotMediaStats.erase(callId);
	journalDidSnapshotFinalStats.erase(callId);
	journalDidSnapshotSummaryStats.erase(callId);
	pendingJournalIdentityCleanupAfterFinalStats.erase(callId);
}

bool CallBook::withinLateWindow(LateEventTimes &times, int callId, MonoTime now)
{
	// Pruning first makes mere presence in the table mean "within the window"; the caller's table
	// is changed.
	times.eraseOlderThan(now, lateEventWindow);
	return times.contains(callId);
}

std::optional<int> CallBook::callIdForOperation(const std::string &id) const
{
	for (const auto &[callId, op] : operationId)
		if (op == id)
			return callId;
	return std::nullopt;
}

} // namespace rovuzo
