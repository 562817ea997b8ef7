/*
 * Holds the conversions between call enums and their stored names, the mapping from engine state
 * numbers to CallState, the ActiveCall constructors and the choice of the call that receives DTMF
 * digits. The name conversions go both ways through one table per enum, so a value and its name
 * cannot drift apart between them.
 */
#include "rovuzo/core/engine/call_model.h"

#include <utility>

namespace rovuzo {

std::string_view rawValue(CallState state)
{
	return kCallStates.raw(state);
}

std::optional<CallState> callStateFromRaw(std::string_view raw)
{
	return kCallStates.fromRaw(raw);
}

// The engine state is the index into the table, so the order of the entries matters. State 5 gives
// confirmed; 6 or -1 lies outside the table and gives disconnected.
CallState callStateFromEngineState(int engineState)
{
	static constexpr CallState kByEngineState[] = {
		CallState::idle,       // 0 idle
		CallState::connecting, // 1 calling
		CallState::ringing,    // 2 incoming
		CallState::ringing,    // 3 ringing or progress
		CallState::connecting, // 4 answered
		CallState::confirmed,  // 5 established
	};
	if (engineState < 0 || engineState >= static_cast<int>(std::size(kByEngineState)))
		return CallState::disconnected;
	return kByEngineState[engineState];
}

std::string_view rawValue(CallDirection direction)
{
	return kCallDirections.raw(direction);
}

std::optional<CallDirection> callDirectionFromRaw(std::string_view raw)
{
	return kCallDirections.fromRaw(raw);
}

std::string_view rawValue(NewOutgoingCallPolicy policy)
{
	return kNewOutgoingCallPolicies.raw(policy);
}

std::optional<NewOutgoingCallPolicy> newOutgoingCallPolicyFromRaw(std::string_view raw)
{
	return kNewOutgoingCallPolicies.fromRaw(raw);
}

std::string_view label(NewOutgoingCallPolicy policy)
{
	switch (policy) {
	case NewOutgoingCallPolicy::ask:
		return "Ask each time";
	case NewOutgoingCallPolicy::parallel:
		return "Keep both calls active";
	case NewOutgoingCallPolicy::holdExisting:
		return "Hold existing call(s)";
	case NewOutgoingCallPolicy::conference:
		return "Conference calls";
	}
	// Reached only by a value outside the enumerators, which gets an empty label.
	return {};
}

ActiveCall::ActiveCall(int id, std::optional<std::string> accountId, CallDirection direction, std::string remoteURI,
	std::optional<std::string> remoteDisplayName, std::optional<std::string> remoteCallerNumber, CallState state,
	bool hasAudio, bool onHold, bool muted, std::optional<WallTime> startedAt, bool reconnecting)
    : accountId(std::move(accountId)), direction(direction), remoteURI(std::move(remoteURI)),
      remoteDisplayName(std::move(remoteDisplayName)), remoteCallerNumber(std::move(remoteCallerNumber)), state(state),
      hasAudio(hasAudio), onHold(onHold), muted(muted), startedAt(startedAt), reconnecting(reconnecting), id_(id)
{
}

// Short form that leaves the account, display name, caller number and start time unset.
ActiveCall::ActiveCall(int id, CallDirection direction, std::string remoteURI, CallState state, bool hasAudio,
	bool onHold, bool muted, bool reconnecting)
    : ActiveCall(id, std::nullopt, direction, std::move(remoteURI), std::nullopt, std::nullopt, state, hasAudio, onHold,
	      muted, std::nullopt, reconnecting)
{
}

// A confirmed focused call wins; otherwise the digits go to the sole confirmed call. With calls 3
// and 5 confirmed, focus 5 gives call 5, while focus 9 or no focus gives nothing, since the choice
// would be ambiguous.
std::optional<ActiveCall> DTMFTargetResolver::resolve(
	const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId)
{
	const ActiveCall *onlyConfirmed = nullptr;
	std::size_t confirmedCount = 0;
	for (const ActiveCall &call : calls) {
		if (call.state != CallState::confirmed)
			continue;
		if (focusedCallId && call.id() == *focusedCallId)
			return call;
		// Remembers the first confirmed call only. The pointer refers into the caller's vector and
		// is copied from before returning.
		if (confirmedCount++ == 0)
			onlyConfirmed = &call;
	}
	if (confirmedCount == 1)
		return *onlyConfirmed;
	return std::nullopt;
}

} // namespace rovuzo
