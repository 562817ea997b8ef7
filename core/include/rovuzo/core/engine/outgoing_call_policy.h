// What placing an outgoing call may do to the calls already up: whether a line
// can place it, the one-time permission to hold or gather the other calls, and
// the memory of what each placement did until the engine answers it.
// Plain values without locks, used on the main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <rovuzo/core/engine/call_model.h>

namespace rovuzo {

namespace SipOutgoingAccountReadiness {

// Mapped, synchronised, and registered (2xx), or refreshing (1xx) a
// registration that has succeeded before.
bool isUsable(bool isMapped, bool isConfigurationSynchronized, std::optional<int> registrationStatusCode,
	bool hasSuccessfulRegistration);

} // namespace SipOutgoingAccountReadiness

// Grants at most one change to the existing calls for one placement.
class SipOutgoingCallMutationGate {
public:
	enum class Mutation { none, holdExisting, captureConference };

	bool isConsumed() const { return isConsumed_; }

	// Nothing (and the gate stays open) while the route or the account mapping is
	// unusable, and nothing once the gate has granted; otherwise the gate is
	// consumed and answers the mutation for the policy.
	std::optional<Mutation> authorize(
		bool routeIsUsable, bool accountMappingIsAvailable, NewOutgoingCallPolicy policy);

private:
	bool isConsumed_ = false;
};

// Per outgoing-call operation, what the placement did to the other calls, and
// for each call held automatically, who still needs it held.
class SipOutgoingCallOperationIntentStore {
public:
	using CallId = int;
	using CallIds = std::set<CallId>;

	struct ConferenceIntent {
		CallIds participantCallIds;
		std::optional<CallId> preferredFocusCallId;

		bool operator==(const ConferenceIntent &) const = default;
	};

	struct Intent {
		std::string operationId;
		std::optional<ConferenceIntent> conference;
		CallIds autoHeldCallIds;

		bool operator==(const Intent &) const = default;
	};

	std::set<std::string> pendingOperationIds() const;

	// Keeps the first intent of an operation; an empty id does nothing.
	void record(const std::string &operationId, std::optional<ConferenceIntent> conference);

	// Records the calls held for the operation (the new ones plus those already
	// held for an earlier operation) and returns them; nothing for an empty id
	// or an operation that already has an intent.
	CallIds recordHold(const std::string &operationId, const CallIds &newlyAutoHeldCallIds,
		const CallIds &currentlyHeldCallIds);

	// Hands the operation's held calls over to the created call.
	std::optional<Intent> consumeCreated(const std::string &operationId, CallId createdCallId);

	// Drops the operation; returns the held calls that nobody needs held any more.
	CallIds consumeFailure(const std::string &operationId, const CallIds &currentlyHeldCallIds);

	// The call ended; returns the held calls that nobody needs held any more
	// (never the ended call itself).
	CallIds releaseCallLifecycle(CallId callId, const CallIds &currentlyHeldCallIds);

	// The call is no longer held automatically (the user took it over, or it ended).
	void relinquishAutoHoldOwnership(CallId callId);

	void reset();
	bool hasAutoHoldClaim(CallId callId) const;

private:
	struct PendingOperation {
		std::string operationId;
		auto operator<=>(const PendingOperation &) const = default;
	};
	struct CreatedCall {
		CallId callId;
		auto operator<=>(const CreatedCall &) const = default;
	};
	using AutoHoldClaimant = std::variant<PendingOperation, CreatedCall>;

	CallIds releaseClaims(
		const AutoHoldClaimant &claimant, const CallIds &heldCallIds, const CallIds &currentlyHeldCallIds);

	std::map<std::string, Intent> intentByOperationId_;
	std::map<CallId, std::set<AutoHoldClaimant>> claimantsByHeldCallId_;
	std::map<CallId, CallIds> claimedHeldCallIdsByCreatedCallId_;
};

} // namespace rovuzo
