// Every per-call record of the application state, keyed by engine call id.
// Entries may outlive the call's place in the calls list (the late-event
// windows need the end and hang-up times for 30 s); forget() drops them all.
#pragma once

#include <rovuzo/app/calls/late_event_times.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/observable.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace rovuzo {

// What to hang up when a transfer started from a call succeeds.
struct PendingTransfer {
	bool hangupOnSuccess = false;
	std::optional<int> alsoHangupCallId;
	bool operator==(const PendingTransfer &) const = default;
};

// When a call was hung up, on both clocks.
struct HangupTime {
	WallTime wall;
	MonoTime mono;
	bool operator==(const HangupTime &) const = default;
};

// The status an incoming call was refused with, and when.
struct CallRefusal {
	int statusCode = 0;
	HangupTime at;
	bool operator==(const CallRefusal &) const = default;
};

struct CallBook {
	// How long the end or hang-up time of a call filters late events.
	static constexpr std::chrono::seconds lateEventWindow{30};

	std::map<int, std::string> pendingRemoteURI;
	LateEventTimes disconnectedAt;
	std::map<int, std::string> accountId;
	std::map<int, std::string> journalUUID;
	std::map<int, std::string> operationId;
	std::map<int, SipCapturePolicy> sipCapturePolicy;
	std::set<int> pendingJournalIdentityCleanupAfterFinalStats;
	std::set<int> journalDidSnapshotMediaStats;
	std::set<int> journalDidSnapshotFinalStats;
	std::set<int> journalDidSnapshotSummaryStats;
	std::set<int> didPlayConnectedSound;
	std::set<int> didLogAudioTimingAtCallStart;
	std::map<int, std::set<int>> pendingConferenceWith;
	std::map<int, PendingTransfer> pendingTransfers;
	std::map<int, std::set<int>> pendingTransferCompletionFeedback;
	std::map<int, Cancellable> pendingAutoAnswer;
	std::map<int, Cancellable> pendingAutoReject;
	std::map<int, Cancellable> hangWorkItems;
	LateEventTimes hangupRequestedAt;
	// Calls taken off the list by a hang-up whose end the engine has not
	// reported yet; a quit journals their end at the hang-up.
	std::map<int, HangupTime> hangupAwaitingEnd;
	// Calls declined whose end the engine has not reported yet; they stay
	// listed until it does.
	std::map<int, CallRefusal> refusedAwaitingEnd;
	std::map<int, SipCallEndInfo> sipCallEndInfo;
	std::map<int, Cancellable> callOutcomeDismiss;
	std::set<int> userAnswered;
	std::set<int> userEnded;
	std::map<int, MonoTime> reportWarmupUntil;
	std::map<int, std::string> reportWarmupReason;

	// Drops every record of the call and cancels its work items.
	void forget(int callId);
	// Clears the statistics and journal flags a new call must not inherit.
	void resetForNewCall(int callId);
	// True when the stored time lies within the late-event window; older
	// entries of the map are removed first.
	static bool withinLateWindow(LateEventTimes &times, int callId, MonoTime now);
	// The first call whose operation id is `operationId`.
	std::optional<int> callIdForOperation(const std::string &operationId) const;
};

} // namespace rovuzo
