/*
 * Decides whether an outgoing SIP call may go ahead and tracks which calls were put on hold for
 * it. An intent is recorded under an operation id and ends once, through consumeCreated when the
 * call exists or consumeFailure when it does not. Each auto-held call has a set of claimants:
 * first the pending operation, then the call created from it. A held call is handed back to the
 * caller only when its last claimant goes while it is still held. The store takes no lock of its
 * own.
 */
#include <rovuzo/core/engine/outgoing_call_policy.h>

namespace rovuzo {

namespace SipOutgoingAccountReadiness {

bool isUsable(bool isMapped, bool isConfigurationSynchronized, std::optional<int> registrationStatusCode,
	bool hasSuccessfulRegistration)
{
	if (!isMapped || !isConfigurationSynchronized || !registrationStatusCode)
		return false;
	const int status = *registrationStatusCode;
	if (status >= 200 && status <= 299)
		return true;
	// A provisional status counts only if an earlier registration succeeded: 100 passes with that
	// flag and fails without it, while 401 fails either way.
	return status >= 100 && status <= 199 && hasSuccessfulRegistration;
}

} // namespace SipOutgoingAccountReadiness

std::optional<SipOutgoingCallMutationGate::Mutation> SipOutgoingCallMutationGate::authorize(
	bool routeIsUsable, bool accountMappingIsAvailable, NewOutgoingCallPolicy policy)
{
	if (isConsumed_ || !routeIsUsable || !accountMappingIsAvailable)
		return std::nullopt;
	// Set only after the checks pass, so a refused attempt can be repeated. A granted one uses up
	// the gate, even when the result is Mutation::none.
	isConsumed_ = true;
	switch (policy) {
	case NewOutgoingCallPolicy::holdExisting:
		return Mutation::holdExisting;
	case NewOutgoingCallPolicy::conference:
		return Mutation::captureConference;
	case NewOutgoingCallPolicy::ask:
	case NewOutgoingCallPolicy::parallel:
		break;
	}
	return Mutation::none;
}

std::set<std::string> SipOutgoingCallOperationIntentStore::pendingOperationIds() const
{
	std::set<std::string> ids;
	for (const auto &[id, intent] : intentByOperationId_)
		ids.insert(id);
	return ids;
}

void SipOutgoingCallOperationIntentStore::record(
	const std::string &operationId, std::optional<ConferenceIntent> conference)
{
	if (operationId.empty() || intentByOperationId_.contains(operationId))
		return;
	intentByOperationId_.emplace(operationId, Intent{operationId, std::move(conference), {}});
}

SipOutgoingCallOperationIntentStore::CallIds SipOutgoingCallOperationIntentStore::recordHold(
	const std::string &operationId, const CallIds &newlyAutoHeldCallIds, const CallIds &currentlyHeldCallIds)
{
	if (operationId.empty() || intentByOperationId_.contains(operationId))
		return {};
	CallIds held = newlyAutoHeldCallIds;
	// Calls already held for another operation gain this one as a further claimant. If A holds
	// call 1 and B then newly holds call 2, B claims both, so a failure of A leaves call 1 on hold
	// for B. A held call without a claim was not held by this store's operations and is left out.
	for (CallId id : currentlyHeldCallIds)
		if (hasAutoHoldClaim(id))
			held.insert(id);
	for (CallId id : held)
		claimantsByHeldCallId_[id].insert(PendingOperation{operationId});
	intentByOperationId_.emplace(operationId, Intent{operationId, std::nullopt, held});
	return held;
}

std::optional<SipOutgoingCallOperationIntentStore::Intent> SipOutgoingCallOperationIntentStore::consumeCreated(
	const std::string &operationId, CallId createdCallId)
{
	auto it = intentByOperationId_.find(operationId);
	if (it == intentByOperationId_.end())
		return std::nullopt;
	Intent intent = std::move(it->second);
	intentByOperationId_.erase(it);
	for (CallId id : intent.autoHeldCallIds) {
		// The claim passes from the operation to the created call, so the held call stays claimed
		// until that call ends.
		auto &claimants = claimantsByHeldCallId_[id];
		claimants.erase(PendingOperation{operationId});
		claimants.insert(CreatedCall{createdCallId});
	}
	if (!intent.autoHeldCallIds.empty())
		claimedHeldCallIdsByCreatedCallId_[createdCallId].insert(
			intent.autoHeldCallIds.begin(), intent.autoHeldCallIds.end());
	return intent;
}

SipOutgoingCallOperationIntentStore::CallIds SipOutgoingCallOperationIntentStore::releaseClaims(
	const AutoHoldClaimant &claimant, const CallIds &heldCallIds, const CallIds &currentlyHeldCallIds)
{
	CallIds result;
	for (CallId id : heldCallIds) {
		auto it = claimantsByHeldCallId_.find(id);
		if (it == claimantsByHeldCallId_.end())
			continue;
		it->second.erase(claimant);
		if (it->second.empty()) {
			claimantsByHeldCallId_.erase(it);
			// A call that is no longer on hold loses its claim entry but is not reported, since
			// there is nothing left to resume.
			if (currentlyHeldCallIds.contains(id))
				result.insert(id);
		}
	}
	return result;
}

SipOutgoingCallOperationIntentStore::CallIds SipOutgoingCallOperationIntentStore::consumeFailure(
	const std::string &operationId, const CallIds &currentlyHeldCallIds)
{
	auto it = intentByOperationId_.find(operationId);
	if (it == intentByOperationId_.end())
		return {};
	const CallIds held = std::move(it->second.autoHeldCallIds);
	intentByOperationId_.erase(it);
	return releaseClaims(PendingOperation{operationId}, held, currentlyHeldCallIds);
}

SipOutgoingCallOperationIntentStore::CallIds SipOutgoingCallOperationIntentStore::releaseCallLifecycle(
	CallId callId, const CallIds &currentlyHeldCallIds)
{
	CallIds claimed;
	if (auto it = claimedHeldCallIdsByCreatedCallId_.find(callId); it != claimedHeldCallIdsByCreatedCallId_.end()) {
		claimed = std::move(it->second);
		claimedHeldCallIdsByCreatedCallId_.erase(it);
	}
	CallIds result = releaseClaims(CreatedCall{callId}, claimed, currentlyHeldCallIds);
	// The ended call may itself have been held for others, so it is removed from their records
	// too. It is also erased from the result, because a call that is gone must not be handed back.
	relinquishAutoHoldOwnership(callId);
	result.erase(callId);
	return result;
}

void SipOutgoingCallOperationIntentStore::relinquishAutoHoldOwnership(CallId callId)
{
	for (auto &[id, intent] : intentByOperationId_)
		intent.autoHeldCallIds.erase(callId);
	for (auto it = claimedHeldCallIdsByCreatedCallId_.begin(); it != claimedHeldCallIdsByCreatedCallId_.end();) {
		it->second.erase(callId);
		// Drops sets that became empty; erase returns the next iterator, which keeps the loop
		// valid.
		it = it->second.empty() ? claimedHeldCallIdsByCreatedCallId_.erase(it) : std::next(it);
	}
	claimantsByHeldCallId_.erase(callId);
}

void SipOutgoingCallOperationIntentStore::reset()
{
	intentByOperationId_.clear();
	claimantsByHeldCallId_.clear();
	claimedHeldCallIdsByCreatedCallId_.clear();
}

bool SipOutgoingCallOperationIntentStore::hasAutoHoldClaim(CallId callId) const
{
	auto it = claimantsByHeldCallId_.find(callId);
	return it != claimantsByHeldCallId_.end() && !it->second.empty();
}

} // namespace rovuzo
