#include <rovuzo/hid/hook_intent.h>

#include <algorithm>
#include <iterator>

namespace rovuzo {

namespace {

// The EPOS IMPACT headset, whose hook reports answer a ringing call only
// through the telephony element.
constexpr std::int64_t kProtectedAnswerVendorID = 0x1395;
constexpr std::int64_t kProtectedAnswerProductID = 0x018E;

bool isElementSignal(RemoteHookSignal signal)
{
	return !isReportBased(signal);
}

RemoteHookCallPhase phaseOf(RemoteHookCallLifecycle lifecycle)
{
	return lifecycle == RemoteHookCallLifecycle::active ? RemoteHookCallPhase::active
							    : RemoteHookCallPhase::connecting;
}

bool isIncomingRinging(const RemoteHookCallSnapshot &call)
{
	return call.direction == RemoteHookCallDirection::incoming &&
	       call.lifecycle == RemoteHookCallLifecycle::ringing;
}

bool isInProgress(const RemoteHookCallSnapshot &call)
{
	return call.lifecycle == RemoteHookCallLifecycle::ringing ||
	       call.lifecycle == RemoteHookCallLifecycle::connecting ||
	       call.lifecycle == RemoteHookCallLifecycle::active;
}

} // namespace

RemoteHookCallDirection remoteHookCallDirection(CallDirection direction)
{
	return direction == CallDirection::incoming ? RemoteHookCallDirection::incoming
						    : RemoteHookCallDirection::outgoing;
}

RemoteHookCallLifecycle remoteHookCallLifecycle(CallState state)
{
	switch (state) {
	case CallState::idle:
		return RemoteHookCallLifecycle::idle;
	case CallState::ringing:
		return RemoteHookCallLifecycle::ringing;
	case CallState::connecting:
		return RemoteHookCallLifecycle::connecting;
	case CallState::confirmed:
		return RemoteHookCallLifecycle::active;
	case CallState::disconnected:
		break;
	}
	return RemoteHookCallLifecycle::disconnected;
}

bool isReportBased(RemoteHookSignal signal)
{
	return signal != RemoteHookSignal::telephonyElement && signal != RemoteHookSignal::customElement;
}

bool authorizesIncomingAnswer(RemoteHookSignal signal)
{
	switch (signal) {
	case RemoteHookSignal::telephonyElement:
	case RemoteHookSignal::customElement:
	case RemoteHookSignal::reportStateEdge:
	case RemoteHookSignal::reportFastRepeat:
	case RemoteHookSignal::validatedReportCallback:
		return true;
	case RemoteHookSignal::reportSynchronizedCohort:
	case RemoteHookSignal::reportQuietGapRepeat:
	case RemoteHookSignal::reportIndicatorRepeat:
	case RemoteHookSignal::unvalidatedReportCallback:
	case RemoteHookSignal::reportButtonOnHook:
		break;
	}
	return false;
}

bool authorizesActiveHangUp(RemoteHookSignal signal)
{
	return signal != RemoteHookSignal::reportSynchronizedCohort;
}

std::optional<std::int64_t> RemoteHookDecision::callID() const
{
	if (auto *a = std::get_if<Answer>(&value_))
		return a->callID;
	if (auto *h = std::get_if<HangUp>(&value_))
		return h->callID;
	if (auto *d = std::get_if<Decline>(&value_))
		return d->callID;
	return std::nullopt;
}

std::optional<RemoteHookIgnoreReason> RemoteHookDecision::ignoreReason() const
{
	if (auto *i = std::get_if<Ignore>(&value_))
		return i->reason;
	return std::nullopt;
}

std::string RemoteHookDecision::describe() const
{
	if (auto reason = ignoreReason())
		return "ignore(" + std::string(rawValue(*reason)) + ")";
	std::string name;
	switch (kind()) {
	case Kind::answer:
		name = "answer";
		break;
	case Kind::hangUp:
		name = "hangUp";
		break;
	case Kind::decline:
		name = "decline";
		break;
	case Kind::ignore:
		break;
	}
	return name + "(" + std::to_string(*callID()) + ")";
}

RemoteHookCallSnapshot RemoteHookCallSnapshot::from(const ActiveCall &call)
{
	return {call.id(), remoteHookCallDirection(call.direction), remoteHookCallLifecycle(call.state)};
}

std::vector<RemoteHookCallSnapshot> remoteHookCallSnapshots(const std::vector<ActiveCall> &calls)
{
	std::vector<RemoteHookCallSnapshot> out;
	out.reserve(calls.size());
	for (const auto &call : calls)
		out.push_back(RemoteHookCallSnapshot::from(call));
	return out;
}

RemoteHookCallTarget RemoteHookCallContextResolver::resolve(
	const std::vector<RemoteHookCallSnapshot> &calls, std::optional<std::int64_t> focusedCallID)
{
	auto findFocused = [&](const std::vector<RemoteHookCallSnapshot> &list) {
		return std::find_if(list.begin(), list.end(),
			[&](const RemoteHookCallSnapshot &c) { return c.callID == *focusedCallID; });
	};

	if (focusedCallID && !calls.empty()) {
		auto it = findFocused(calls);
		if (it != calls.end() && isIncomingRinging(*it))
			return {it->callID, RemoteHookCallPhase::ringing};
	}
	auto ringing = std::find_if(calls.begin(), calls.end(), isIncomingRinging);
	if (ringing != calls.end())
		return {ringing->callID, RemoteHookCallPhase::ringing};

	std::vector<RemoteHookCallSnapshot> collected;
	std::copy_if(calls.begin(), calls.end(), std::back_inserter(collected), isInProgress);
	if (collected.empty())
		return {std::nullopt, RemoteHookCallPhase::idle};
	if (focusedCallID) {
		auto it = findFocused(collected);
		if (it != collected.end())
			return {it->callID, phaseOf(it->lifecycle)};
	}
	const auto &last = collected.back();
	return {last.callID, phaseOf(last.lifecycle)};
}

void RemoteHookIntentReducer::reset()
{
	lastSequenceBySource_.clear();
	lastActionAtByCallID_.clear();
}

RemoteHookDecision RemoteHookIntentReducer::decide(
	const RemoteHookObservation &observation, const RemoteHookCallContext &currentContext, bool reportWarmupActive)
{
	using Reason = RemoteHookIgnoreReason;
	const auto &seen = observation.observedContext;

	if (seen.generation != currentContext.generation)
		return RemoteHookDecision::ignore(Reason::staleCallContext);
	if (!seen.targetCallID) {
		if (currentContext.targetCallID || seen.phase != currentContext.phase)
			return RemoteHookDecision::ignore(Reason::staleCallContext);
		return RemoteHookDecision::ignore(Reason::noActionableCall);
	}
	if (!currentContext.targetCallID || *seen.targetCallID != *currentContext.targetCallID ||
		seen.phase != currentContext.phase)
		return RemoteHookDecision::ignore(Reason::staleCallContext);
	if (seen.phase == RemoteHookCallPhase::idle)
		return RemoteHookDecision::ignore(Reason::noActionableCall);

	auto last = lastSequenceBySource_.find(observation.source);
	if (last != lastSequenceBySource_.end() && last->second >= observation.sequence)
		return RemoteHookDecision::ignore(Reason::duplicateOrOutOfOrder);
	lastSequenceBySource_[observation.source] = observation.sequence;

	const auto signal = observation.signal;
	const auto shape = observation.shape;
	if (isReportBased(signal) && reportWarmupActive)
		return RemoteHookDecision::ignore(Reason::reportWarmup);

	const std::int64_t target = *seen.targetCallID;
	std::optional<RemoteHookDecision> candidate;
	switch (seen.phase) {
	case RemoteHookCallPhase::ringing:
		if (shape == RemoteHookActionShape::drop) {
			candidate = RemoteHookDecision::decline(target);
			break;
		}
		if ((signal != RemoteHookSignal::telephonyElement &&
			    observation.source.vendorID == kProtectedAnswerVendorID &&
			    observation.source.productID == kProtectedAnswerProductID) ||
			!authorizesIncomingAnswer(signal))
			return RemoteHookDecision::ignore(Reason::ambiguousIncomingEvidence);
		if (shape == RemoteHookActionShape::onHook)
			return RemoteHookDecision::ignore(Reason::onHookWhileRinging);
		candidate = RemoteHookDecision::answer(target);
		break;
	case RemoteHookCallPhase::connecting:
		if (!authorizesIncomingAnswer(signal))
			return RemoteHookDecision::ignore(Reason::ambiguousConnectingEvidence);
		if (shape == RemoteHookActionShape::offHook && isElementSignal(signal))
			return RemoteHookDecision::ignore(Reason::offHookWhileActive);
		candidate = RemoteHookDecision::hangUp(target);
		break;
	case RemoteHookCallPhase::active:
		if (!authorizesActiveHangUp(signal))
			return RemoteHookDecision::ignore(Reason::ambiguousActiveEvidence);
		if (shape == RemoteHookActionShape::offHook && isElementSignal(signal))
			return RemoteHookDecision::ignore(Reason::offHookWhileActive);
		candidate = RemoteHookDecision::hangUp(target);
		break;
	case RemoteHookCallPhase::idle:
		return RemoteHookDecision::ignore(Reason::noActionableCall);
	}

	std::erase_if(lastActionAtByCallID_,
		[&](const auto &entry) { return !(observation.observedAt - entry.second < actionCooldown_); });
	if (lastActionAtByCallID_.contains(target))
		return RemoteHookDecision::ignore(Reason::actionCooldown);
	lastActionAtByCallID_[target] = observation.observedAt;
	return *candidate;
}

} // namespace rovuzo
