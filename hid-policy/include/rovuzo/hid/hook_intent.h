// Headset hook presses: the call context a press targets, and the reducer that
// turns a hook observation into one call action or a reasoned refusal.
// Pure values: no clock, no I/O; times are passed in as seconds.
#pragma once

#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/support/json.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovuzo {

enum class RemoteHookCallPhase { idle, ringing, connecting, active };
inline constexpr EnumCase<RemoteHookCallPhase> kRemoteHookCallPhaseCases[] = {{RemoteHookCallPhase::idle, "idle"},
	{RemoteHookCallPhase::ringing, "ringing"}, {RemoteHookCallPhase::connecting, "connecting"},
	{RemoteHookCallPhase::active, "active"}};
inline constexpr EnumTable<RemoteHookCallPhase> kRemoteHookCallPhases{kRemoteHookCallPhaseCases};
inline std::string_view rawValue(RemoteHookCallPhase v)
{
	return kRemoteHookCallPhases.raw(v);
}
inline std::optional<RemoteHookCallPhase> remoteHookCallPhaseFromRaw(std::string_view raw)
{
	return kRemoteHookCallPhases.fromRaw(raw);
}

enum class RemoteHookCallDirection { incoming, outgoing };

// Follows CallState case for case; confirmed is active.
enum class RemoteHookCallLifecycle { idle, ringing, connecting, active, disconnected };

RemoteHookCallDirection remoteHookCallDirection(CallDirection direction);
RemoteHookCallLifecycle remoteHookCallLifecycle(CallState state);

// What the button did.
enum class RemoteHookActionShape { toggle, offHook, onHook, drop };
inline constexpr EnumCase<RemoteHookActionShape> kRemoteHookActionShapeCases[] = {
	{RemoteHookActionShape::toggle, "toggle"}, {RemoteHookActionShape::offHook, "offHook"},
	{RemoteHookActionShape::onHook, "onHook"}, {RemoteHookActionShape::drop, "drop"}};
inline constexpr EnumTable<RemoteHookActionShape> kRemoteHookActionShapes{kRemoteHookActionShapeCases};
inline std::string_view rawValue(RemoteHookActionShape v)
{
	return kRemoteHookActionShapes.raw(v);
}
inline std::optional<RemoteHookActionShape> remoteHookActionShapeFromRaw(std::string_view raw)
{
	return kRemoteHookActionShapes.fromRaw(raw);
}

// How trustworthy the evidence of a press is. The first two come from HID
// element values, the rest from raw input reports.
enum class RemoteHookSignal {
	telephonyElement,
	customElement,
	reportStateEdge,
	reportFastRepeat,
	reportSynchronizedCohort,
	validatedReportCallback,
	reportQuietGapRepeat,
	reportIndicatorRepeat,
	unvalidatedReportCallback,
	reportButtonOnHook,
};
inline constexpr EnumCase<RemoteHookSignal> kRemoteHookSignalCases[] = {
	{RemoteHookSignal::telephonyElement, "telephonyElement"}, {RemoteHookSignal::customElement, "customElement"},
	{RemoteHookSignal::reportStateEdge, "reportStateEdge"},
	{RemoteHookSignal::reportFastRepeat, "reportFastRepeat"},
	{RemoteHookSignal::reportSynchronizedCohort, "reportSynchronizedCohort"},
	{RemoteHookSignal::validatedReportCallback, "validatedReportCallback"},
	{RemoteHookSignal::reportQuietGapRepeat, "reportQuietGapRepeat"},
	{RemoteHookSignal::reportIndicatorRepeat, "reportIndicatorRepeat"},
	{RemoteHookSignal::unvalidatedReportCallback, "unvalidatedReportCallback"},
	{RemoteHookSignal::reportButtonOnHook, "reportButtonOnHook"}};
inline constexpr EnumTable<RemoteHookSignal> kRemoteHookSignals{kRemoteHookSignalCases};
inline std::string_view rawValue(RemoteHookSignal v)
{
	return kRemoteHookSignals.raw(v);
}
inline std::optional<RemoteHookSignal> remoteHookSignalFromRaw(std::string_view raw)
{
	return kRemoteHookSignals.fromRaw(raw);
}

bool isReportBased(RemoteHookSignal signal);
bool authorizesIncomingAnswer(RemoteHookSignal signal);
bool authorizesActiveHangUp(RemoteHookSignal signal);

enum class RemoteHookIgnoreReason {
	noActionableCall,
	staleCallContext,
	duplicateOrOutOfOrder,
	actionCooldown,
	reportWarmup,
	ambiguousIncomingEvidence,
	ambiguousConnectingEvidence,
	ambiguousActiveEvidence,
	onHookWhileRinging,
	offHookWhileActive,
};
inline constexpr EnumCase<RemoteHookIgnoreReason> kRemoteHookIgnoreReasonCases[] = {
	{RemoteHookIgnoreReason::noActionableCall, "noActionableCall"},
	{RemoteHookIgnoreReason::staleCallContext, "staleCallContext"},
	{RemoteHookIgnoreReason::duplicateOrOutOfOrder, "duplicateOrOutOfOrder"},
	{RemoteHookIgnoreReason::actionCooldown, "actionCooldown"},
	{RemoteHookIgnoreReason::reportWarmup, "reportWarmup"},
	{RemoteHookIgnoreReason::ambiguousIncomingEvidence, "ambiguousIncomingEvidence"},
	{RemoteHookIgnoreReason::ambiguousConnectingEvidence, "ambiguousConnectingEvidence"},
	{RemoteHookIgnoreReason::ambiguousActiveEvidence, "ambiguousActiveEvidence"},
	{RemoteHookIgnoreReason::onHookWhileRinging, "onHookWhileRinging"},
	{RemoteHookIgnoreReason::offHookWhileActive, "offHookWhileActive"}};
inline constexpr EnumTable<RemoteHookIgnoreReason> kRemoteHookIgnoreReasons{kRemoteHookIgnoreReasonCases};
inline std::string_view rawValue(RemoteHookIgnoreReason v)
{
	return kRemoteHookIgnoreReasons.raw(v);
}
inline std::optional<RemoteHookIgnoreReason> remoteHookIgnoreReasonFromRaw(std::string_view raw)
{
	return kRemoteHookIgnoreReasons.fromRaw(raw);
}

// One call action, or a refusal with its reason.
class RemoteHookDecision {
public:
	enum class Kind { answer, hangUp, decline, ignore };

	static RemoteHookDecision answer(std::int64_t callID) { return RemoteHookDecision(Answer{callID}); }
	static RemoteHookDecision hangUp(std::int64_t callID) { return RemoteHookDecision(HangUp{callID}); }
	static RemoteHookDecision decline(std::int64_t callID) { return RemoteHookDecision(Decline{callID}); }
	static RemoteHookDecision ignore(RemoteHookIgnoreReason reason) { return RemoteHookDecision(Ignore{reason}); }

	Kind kind() const { return static_cast<Kind>(value_.index()); }
	// The call of an action; absent for a refusal.
	std::optional<std::int64_t> callID() const;
	// The reason of a refusal; absent for an action.
	std::optional<RemoteHookIgnoreReason> ignoreReason() const;
	// "answer(7)", "ignore(staleCallContext)", ...
	std::string describe() const;

	bool operator==(const RemoteHookDecision &) const = default;

private:
	struct Answer {
		std::int64_t callID;
		bool operator==(const Answer &) const = default;
	};
	struct HangUp {
		std::int64_t callID;
		bool operator==(const HangUp &) const = default;
	};
	struct Decline {
		std::int64_t callID;
		bool operator==(const Decline &) const = default;
	};
	struct Ignore {
		RemoteHookIgnoreReason reason;
		bool operator==(const Ignore &) const = default;
	};
	using Value = std::variant<Answer, HangUp, Decline, Ignore>;

	explicit RemoteHookDecision(Value value) : value_(value) {}

	Value value_;
};

// The call a headset press targets, stamped with the generation the
// application state raises on every change.
struct RemoteHookCallContext {
	std::uint64_t generation = 0;
	std::optional<std::int64_t> targetCallID;
	RemoteHookCallPhase phase = RemoteHookCallPhase::idle;

	// Generation 0, no target, phase idle.
	static constexpr RemoteHookCallContext idle() { return RemoteHookCallContext{}; }

	auto operator<=>(const RemoteHookCallContext &) const = default;
};

struct RemoteHookCallSnapshot {
	std::int64_t callID = 0;
	RemoteHookCallDirection direction = RemoteHookCallDirection::incoming;
	RemoteHookCallLifecycle lifecycle = RemoteHookCallLifecycle::idle;

	static RemoteHookCallSnapshot from(const ActiveCall &call);

	bool operator==(const RemoteHookCallSnapshot &) const = default;
};

// Snapshots of a call list, in list order.
std::vector<RemoteHookCallSnapshot> remoteHookCallSnapshots(const std::vector<ActiveCall> &calls);

struct RemoteHookCallTarget {
	std::optional<std::int64_t> callID;
	RemoteHookCallPhase phase = RemoteHookCallPhase::idle;

	bool operator==(const RemoteHookCallTarget &) const = default;
};

// The physical HID interface an observation came from.
struct RemoteHookSource {
	std::int64_t vendorID = 0;
	std::int64_t productID = 0;
	std::optional<std::int64_t> locationID;
	std::uint64_t interfaceID = 0;

	auto operator<=>(const RemoteHookSource &) const = default;
};

struct RemoteHookObservation {
	std::uint64_t sequence = 0; // raised by 1 for every observation the remote emits
	double observedAt = 0;      // absolute seconds; only differences matter
	RemoteHookCallContext observedContext;
	RemoteHookSource source;
	RemoteHookActionShape shape = RemoteHookActionShape::toggle;
	RemoteHookSignal signal = RemoteHookSignal::telephonyElement;

	bool operator==(const RemoteHookObservation &) const = default;
};

struct RemoteHookCallContextResolver {
	// Which call a press targets: a ringing incoming call first (the focused
	// one if it is such a call), else the focused or the last ringing,
	// connecting or active call; none gives (absent, idle).
	static RemoteHookCallTarget resolve(
		const std::vector<RemoteHookCallSnapshot> &calls, std::optional<std::int64_t> focusedCallID);
};

class RemoteHookIntentReducer {
public:
	explicit RemoteHookIntentReducer(double actionCooldown) : actionCooldown_(actionCooldown) {}

	// Forgets sequences and recent actions; the cooldown stays.
	void reset();

	// Judges one observation against the context in force now. reportWarmupActive
	// says whether report-based evidence for the target call is to be distrusted.
	RemoteHookDecision decide(const RemoteHookObservation &observation, const RemoteHookCallContext &currentContext,
		bool reportWarmupActive);

	double actionCooldown() const { return actionCooldown_; }
	const std::map<RemoteHookSource, std::uint64_t> &lastSequenceBySource() const { return lastSequenceBySource_; }
	const std::map<std::int64_t, double> &lastActionAtByCallID() const { return lastActionAtByCallID_; }

private:
	std::map<RemoteHookSource, std::uint64_t> lastSequenceBySource_;
	std::map<std::int64_t, double> lastActionAtByCallID_;
	double actionCooldown_;
};

} // namespace rovuzo
