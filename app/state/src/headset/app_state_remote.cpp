// The headset remote's side of the state: the call context a headset press
// targets, the off-hook indicator, and the hook-switch and mute handlers.
#include <rovuzo/app/model/app_state.h>

#include <algorithm>
#include <cmath>

namespace rovuzo {

namespace {

bool isRingingIncoming(const ActiveCall &c)
{
	return c.direction == CallDirection::incoming && c.state == CallState::ringing;
}

std::string deviceText(const std::optional<HIDDeviceInfo> &device)
{
	return device ? device->logLabel() : "unknown";
}

std::string flag(bool v)
{
	return v ? "true" : "false";
}

} // namespace

// Resolves the call a headset press would act on and stores it with a generation number. The
// number rises only when the target call or its phase differs from the stored context, so repeated
// refreshes keep the same generation. With forceNotify an unchanged context is sent to the headset
// again under its old number.
void AppState::updateRemoteHookCallContext(const std::string &reason, bool forceNotify)
{
	std::optional<std::int64_t> focused;
	if (const auto f = focusedCallId_.get())
		focused = *f;
	const auto target = RemoteHookCallContextResolver::resolve(remoteHookCallSnapshots(calls_.get()), focused);
	const bool changed =
		target.callID != remoteHookCallContext_.targetCallID || target.phase != remoteHookCallContext_.phase;
	if (changed) {
		++remoteHookCallContextGeneration_;
		remoteHookCallContext_ = {remoteHookCallContextGeneration_, target.callID, target.phase};
	}
	if ((changed || forceNotify) && deps_.headset)
		deps_.headset->setCallContext(remoteHookCallContext_.generation, remoteHookCallContext_.targetCallID,
			remoteHookCallContext_.phase, reason);
	// With the remote off the remembered indicator is emptied. An empty value equals neither true
	// nor false, so the first pass after the remote is on again sends the indicator even when no
	// call is up.
	if (!settings.get().remoteUSBHIDEnabled) {
		remoteOffHookIndicatorState_.reset();
		return;
	}
	const auto &calls = calls_.get();
	// Only a confirmed call counts as off-hook; one that rings or connects leaves the indicator
	// off.
	const bool offHook = std::any_of(
		calls.begin(), calls.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; });
	if (remoteOffHookIndicatorState_ == offHook)
		return;
	remoteOffHookIndicatorState_ = offHook;
	// The warm-up is requested before the indicator goes out, so that hook reports the device
	// sends in response can already fall inside it.
	if (remoteHookCallContext_.targetCallID && hasReportBasedHookSwitchBinding())
		extendRemoteReportHookSwitchWarmup(
			static_cast<int>(*remoteHookCallContext_.targetCallID), 1200, "offhook-indicator-" + reason);
	if (deps_.headset)
		deps_.headset->setOffHookIndicator(offHook);
}

// Looking up the warm-up also tidies it: an entry whose end is now or earlier is erased from both
// maps and reported as inactive. The remaining time is cut to whole milliseconds, so an active
// warm-up with less than one left reports 0; callers must test active, not remainingMs.
AppState::ReportWarmupStatus AppState::reportHookSwitchWarmupStatus(int callId)
{
	const auto it = book_.reportWarmupUntil.find(callId);
	if (it == book_.reportWarmupUntil.end())
		return {};
	const MonoTime now = monoNow();
	if (it->second <= now) {
		book_.reportWarmupUntil.erase(it);
		book_.reportWarmupReason.erase(callId);
		return {};
	}
	ReportWarmupStatus status;
	status.active = true;
	status.remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count();
	if (const auto r = book_.reportWarmupReason.find(callId); r != book_.reportWarmupReason.end())
		status.reason = r->second;
	return status;
}

void AppState::handleRemoteControlEvent(const RemoteControlEvent &event)
{
	assertMain();
	// The handler is picked at compile time from the event's type. The chain has no final else, so
	// a new event type without a branch here compiles and is silently dropped.
	std::visit(
		[&](const auto &e) {
			using T = std::decay_t<decltype(e)>;
			if constexpr (std::is_same_v<T, RemoteHookSwitchEvent>)
				handleRemoteHookSwitch(e, "usb-hid");
			else if constexpr (std::is_same_v<T, RemoteMuteStateEvent>)
				handleRemoteMuteState(e.muted, e.device, "usb-hid");
			else if constexpr (std::is_same_v<T, RemoteMuteToggleEvent>)
				handleRemoteMuteToggle(e.signal, e.device, "usb-hid");
			else if constexpr (std::is_same_v<T, RemoteLogEvent>)
				log(e.text);
			else if constexpr (std::is_same_v<T, RemoteHookSwitchLearnedEvent>)
				handleHookSwitchLearned(e);
			else if constexpr (std::is_same_v<T, RemoteDeviceAccessEvent>)
				handleRemoteDeviceAccess(e.unopened, e.connected);
		},
		event);
}

void AppState::handleRemoteDeviceAccess(const std::vector<HIDDeviceOpenFailure> &unopened, std::size_t connected)
{
	// The connected count is published before the comparison below, so it stays current even when
	// the list of failures is the same. The log line is written only when that list changes,
	// including when it becomes empty.
	remoteConnectedHeadsets.set(connected);
	if (unopened == remoteUnopenedHeadsets.get())
		return;
	remoteUnopenedHeadsets.set(unopened);
	std::string line = "Remote USB HID headsets not opened=" + std::to_string(unopened.size());
	for (const auto &f : unopened)
		line += " [" + f.device.logLabel() + " node=" + f.node + " reason=" + f.reason + "]";
	log(line);
}

// Turns one hook observation into answer, decline, hang-up or nothing. The context is refreshed
// first, the reducer decides from it and the warm-up state, and each action then checks the call
// once more before it touches it.
void AppState::handleRemoteHookSwitch(const RemoteHookSwitchEvent &event, const std::string &source)
{
	assertMain();
	updateRemoteHookCallContext("hid-observation", false);
	// A copy, so the target checked and the generation logged below stay the same even if a later
	// step refreshes the member.
	const RemoteHookCallContext context = remoteHookCallContext_;
	const auto &observation = event.observation;
	const std::string generation = std::to_string(context.generation);
	const std::string signal(rawValue(observation.signal));
	const std::string kind(rawValue(event.kind));
	const std::string device = deviceText(event.device);
	const std::string tail = " signal=" + signal + " kind=" + kind + " device=" + device;

	ReportWarmupStatus warmup;
	// The warm-up matters only to report-based signals with a target call; for others it stays
	// inactive when the reducer is asked.
	if (isReportBased(observation.signal) && context.targetCallID) {
		const int target = static_cast<int>(*context.targetCallID);
		warmup = reportHookSwitchWarmupStatus(target);
		// Audio prewarming for the ringing target counts as a warm-up of its own, for the first
		// 1200 ms after it started, even if no entry is in the book.
		const auto startedAt = deps_.audio ? deps_.audio->remoteIncomingCallPrewarmStartedAt() : std::nullopt;
		if (context.phase == RemoteHookCallPhase::ringing && deps_.audio &&
			deps_.audio->remoteIncomingCallPrewarmCallId() == target && startedAt) {
			const std::int64_t elapsed =
				std::chrono::duration_cast<std::chrono::milliseconds>(monoNow() - *startedAt).count();
			if (elapsed <= 1199) {
				warmup.active = true;
				warmup.reason = "incoming-prewarm";
				// The longer of the two windows is reported. With 300 ms elapsed the prewarm has
				// 900 ms left; a booked warm-up with 1000 ms left keeps its 1000, though the
				// reason then reads incoming-prewarm.
				warmup.remainingMs =
					std::max<std::int64_t>(warmup.remainingMs.value_or(0), 1200 - elapsed);
			}
		}
	}

	const RemoteHookDecision decision = remoteHookIntentReducer_.decide(observation, context, warmup.active);
	auto contextChanged = [&](const char *action, std::int64_t callId) {
		log(std::string("Remote hook switch ") + action + " ignored: call context changed (" + source +
			") call=" + std::to_string(callId) + " generation=" + generation);
	};
	switch (decision.kind()) {
	case RemoteHookDecision::Kind::answer: {
		const auto target = *decision.callID();
		const auto c = call(static_cast<int>(target));
		// The call must still be the context's target, exist and ring as incoming. Otherwise the
		// press is logged and dropped, so it cannot answer a call that has moved on.
		if (context.targetCallID != target || !c || !isRingingIncoming(*c))
			return contextChanged("answer", target);
		setFocusedCallId(static_cast<int>(target));
		// Set before answer(), because answerCall adds its shorter 800 ms warm-up only when the
		// call has no entry yet.
		if (isReportBased(observation.signal))
			setRemoteReportHookSwitchWarmup(static_cast<int>(target), 1200, "answer-hid-report");
		log("Remote hook switch -> answer (" + source + ") call=" + std::to_string(target) +
			" generation=" + generation + tail);
		answer(static_cast<int>(target), "remote-hook-switch");
		return;
	}
	case RemoteHookDecision::Kind::decline: {
		const auto target = *decision.callID();
		const auto c = call(static_cast<int>(target));
		if (context.targetCallID != target || !c || !isRingingIncoming(*c))
			return contextChanged("decline", target);
		setFocusedCallId(static_cast<int>(target));
		log("Remote hook switch drop -> decline (" + source + ") call=" + std::to_string(target) +
			" generation=" + generation + " kind=" + kind + " device=" + device);
		// The tag "remote-drop" has effects elsewhere: declineStatusCode turns it into 486, and
		// the journal counts it as an ending by the user.
		decline(static_cast<int>(target), "remote-drop");
		return;
	}
	case RemoteHookDecision::Kind::hangUp: {
		const auto target = *decision.callID();
		const auto c = call(static_cast<int>(target));
		// Wider than the checks for answer and decline: any state but idle and disconnected will
		// do, so a call that is still connecting can be hung up too.
		if (context.targetCallID != target || !c || c->state == CallState::idle ||
			c->state == CallState::disconnected)
			return contextChanged("hangup", target);
		setFocusedCallId(static_cast<int>(target));
		log("Remote hook switch -> hangup (" + source + ") call=" + std::to_string(target) +
			" generation=" + generation + tail);
		endCall(static_cast<int>(target), "hangup");
		return;
	}
	case RemoteHookDecision::Kind::ignore:
		break;
	}
	// Reached only for ignore, since the other kinds return above. An ignore decision must
	// therefore carry a reason.
	const auto reason = *decision.ignoreReason();
	const std::string target = context.targetCallID ? std::to_string(*context.targetCallID) : "none";
	if (reason == RemoteHookIgnoreReason::reportWarmup) {
		log("Remote hook switch ignored: reportWarmup (" + source + ") call=" + target +
			" remaining=" + std::to_string(warmup.remainingMs.value_or(0)) +
			"ms warmup=" + warmup.reason.value_or("unknown") + tail);
		// A report ignored during the warm-up asks for another 1200 ms, so a device that keeps
		// sending can keep the window open. The log line comes first and shows the time that was
		// left when the decision was made.
		if (context.targetCallID)
			extendRemoteReportHookSwitchWarmup(
				static_cast<int>(*context.targetCallID), 1200, "report-noise");
		return;
	}
	log("Remote hook switch ignored: " + std::string(rawValue(reason)) + " (" + source + ") call=" + target +
		" generation=" + generation + tail);
}

// Applies an absolute mute state, so the same report twice has no further effect: the second finds
// isMuted equal and returns before anything is journaled. Nothing is remembered for a call that is
// not yet confirmed.
void AppState::handleRemoteMuteState(bool muted, const std::optional<HIDDeviceInfo> &device, const std::string &source)
{
	assertMain();
	const auto c = focusedOrLatestCall();
	if (!c) {
		log("Remote mute state ignored: no active call (" + source + ") muted=" + flag(muted) +
			" device=" + deviceText(device));
		return;
	}
	if (c->state != CallState::confirmed) {
		log("Remote mute state ignored: call not confirmed (" + source + ") call=" + std::to_string(c->id()) +
			" muted=" + flag(muted) + " device=" + deviceText(device));
		return;
	}
	if (isMuted.get() == muted)
		return;
	journalUserAction(c->id(), muted ? "mute" : "unmute", source);
	setAllCallsMuted(muted);
	log("Remote mute state applied (" + source + ") call=" + std::to_string(c->id()) + " muted=" + flag(muted) +
		" device=" + deviceText(device));
}

// A toggle carries no target state, so a repeated event flips the mute again. This is why it is
// logged with its signal, and why the vendor report below is first held against the warm-up.
void AppState::handleRemoteMuteToggle(
	RemoteMuteSignal signal, const std::optional<HIDDeviceInfo> &device, const std::string &source)
{
	assertMain();
	const auto c = focusedOrLatestCall();
	if (!c) {
		log("Remote mute toggle ignored: no active call (" + source + ") device=" + deviceText(device));
		return;
	}
	if (c->state != CallState::confirmed) {
		log("Remote mute toggle ignored: call not confirmed (" + source + ") call=" + std::to_string(c->id()) +
			" device=" + deviceText(device));
		return;
	}
	// Only this signal is checked against the warm-up; other toggles go straight through, even
	// just after an answer.
	if (signal == RemoteMuteSignal::eposVendorReport) {
		const auto warmup = reportHookSwitchWarmupStatus(c->id());
		if (RemoteMuteIntentPolicy::decide(signal, warmup.active) ==
			RemoteMuteIntentDecision::ignoreReportWarmup) {
			log("Remote mute toggle ignored: reportWarmup (" + source +
				") call=" + std::to_string(c->id()) +
				" remaining=" + std::to_string(warmup.remainingMs.value_or(0)) +
				"ms warmup=" + warmup.reason.value_or("unknown") +
				" signal=eposVendorReport device=" + deviceText(device));
			return;
		}
	}
	log("Remote mute toggle (" + source + ") call=" + std::to_string(c->id()) +
		" signal=" + std::string(rawValue(signal)) + " device=" + deviceText(device));
	toggleMuteAll();
}

} // namespace rovuzo
