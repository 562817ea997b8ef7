// The application's record of a live call and the small vocabularies around it.
// Plain values; every function is pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// The five states the application tells apart.
enum class CallState { idle, ringing, connecting, confirmed, disconnected };

inline constexpr EnumCase<CallState> kCallStateCases[] = {{CallState::idle, "idle"}, {CallState::ringing, "ringing"},
	{CallState::connecting, "connecting"}, {CallState::confirmed, "confirmed"},
	{CallState::disconnected, "disconnected"}};
inline constexpr EnumTable<CallState> kCallStates{kCallStateCases};
std::string_view rawValue(CallState state);                      // the case name
std::optional<CallState> callStateFromRaw(std::string_view raw); // exact, case-sensitive

// The engine's call-state number: 0 idle, 1 calling, 2 incoming, 3 ringing or
// progress, 4 answered, 5 established; anything else (6 included) is disconnected.
CallState callStateFromEngineState(int engineState);

enum class CallDirection { incoming, outgoing };

inline constexpr EnumCase<CallDirection> kCallDirectionCases[] = {
	{CallDirection::incoming, "incoming"}, {CallDirection::outgoing, "outgoing"}};
inline constexpr EnumTable<CallDirection> kCallDirections{kCallDirectionCases};
std::string_view rawValue(CallDirection direction);
std::optional<CallDirection> callDirectionFromRaw(std::string_view raw);

// What placing a new outgoing call does to the calls already in progress.
enum class NewOutgoingCallPolicy { ask, parallel, holdExisting, conference };

// Cases in this order are the policy's list of all cases.
inline constexpr EnumCase<NewOutgoingCallPolicy> kNewOutgoingCallPolicyCases[] = {{NewOutgoingCallPolicy::ask, "ask"},
	{NewOutgoingCallPolicy::parallel, "parallel"}, {NewOutgoingCallPolicy::holdExisting, "holdExisting"},
	{NewOutgoingCallPolicy::conference, "conference"}};
inline constexpr EnumTable<NewOutgoingCallPolicy> kNewOutgoingCallPolicies{kNewOutgoingCallPolicyCases};
std::string_view rawValue(NewOutgoingCallPolicy policy); // also its id
std::optional<NewOutgoingCallPolicy> newOutgoingCallPolicyFromRaw(std::string_view raw);
std::string_view label(NewOutgoingCallPolicy policy); // the text shown to the user

// One live call. The engine's call id is fixed once the value is made; every
// other field may change.
class ActiveCall {
public:
	ActiveCall(int id, std::optional<std::string> accountId, CallDirection direction, std::string remoteURI,
		std::optional<std::string> remoteDisplayName, std::optional<std::string> remoteCallerNumber,
		CallState state, bool hasAudio, bool onHold, bool muted, std::optional<WallTime> startedAt,
		bool reconnecting);
	// The same with the account, display name, caller number and start time absent.
	ActiveCall(int id, CallDirection direction, std::string remoteURI, CallState state, bool hasAudio, bool onHold,
		bool muted, bool reconnecting);

	int id() const { return id_; }

	std::optional<std::string> accountId; // the application's line id
	CallDirection direction;
	std::string remoteURI; // for an outgoing call the dialled target
	std::optional<std::string> remoteDisplayName;
	std::optional<std::string> remoteCallerNumber;
	CallState state;
	bool hasAudio;
	bool onHold;
	bool muted;
	std::optional<WallTime> startedAt; // when the call was first confirmed
	bool reconnecting;                 // riding out a network change
	// An incoming caller's name and number are its own claim: no asserted
	// identity from the line's registered flow vouched for them.
	bool callerUnverified = false;

	bool operator==(const ActiveCall &) const = default;

private:
	int id_;
};

// Which call receives dial-pad digits.
struct DTMFTargetResolver {
	// The focused call when it is confirmed; otherwise the only confirmed call;
	// otherwise none.
	static std::optional<ActiveCall> resolve(
		const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId);
};

} // namespace rovuzo
