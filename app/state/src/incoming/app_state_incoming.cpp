// Incoming calls: answer and decline, the popup, the focus, the automatic
// answer and rejection; and the queries that pick the call or line a command
// acts on.
#include <rovuzo/app/model/app_state.h>

#include "model/state_text.h"

#include <algorithm>

namespace rovuzo {

namespace {

bool ringingIncoming(const ActiveCall &c)
{
	return c.direction == CallDirection::incoming && c.state == CallState::ringing;
}

} // namespace

// ---- answer and decline

void AppState::answer(int callId, const std::string &reason, std::optional<SipCaptureContentMode> sipCapture)
{
	// An answer through this entry puts other calls on hold; runAutoAnswer calls answerCall
	// directly with false instead.
	answerCall(callId, reason, sipCapture, true);
}

void AppState::answerCall(
	int callId, const std::string &reason, std::optional<SipCaptureContentMode> sipCapture, bool holdOthers)
{
	assertMain();
	if (sipCapture) // a capture that cannot be armed does not stop the answer
		armSipCapture(callId, *sipCapture, reason);
	// Cancelled before the checks below, so an answer that fails for want of a microphone or
	// device also ends the scheduled automatic action.
	cancelPendingAutoAnswerAndReject(callId);
	if (!deps_.audio->ensureMicrophoneAccess("answer"))
		return;
	const AudioProfile profile = rovuzo::audioProfile(audioProfiles.get(), selectedProfileId.get());
	// These checks come before any change to the call: on failure it is still ringing and can be
	// answered again.
	if (deps_.audio->shouldDeferPendingProfileRequest() || !deps_.audio->availableProfileDevices(profile.id)) {
		profileError.set("Selected devices are not available; cannot answer yet");
		return;
	}
	const auto before = call(callId);
	// Remembered now because the next step moves the call to connecting; the hold decision near
	// the end still needs to know that it rang.
	const bool wasRinging = before && before->state == CallState::ringing;
	if (wasRinging)
		updateCall(callId, [](ActiveCall &a) { a.state = CallState::connecting; });
	book_.userAnswered.insert(callId);
	// Runs after the state change, so the alert is worked out with this call no longer ringing.
	deps_.callSounds->updateIncomingAlertSound();
	journalUserAction(callId, reason, std::nullopt);

	std::optional<std::string> line;
	// The line noted in the book comes first and the call's own account second; account() looks in
	// the opposite order.
	if (auto it = book_.accountId.find(callId); it != book_.accountId.end())
		line = it->second;
	else if (auto c = call(callId))
		line = c->accountId;
	if (line)
		applyCodecPreferences(effectiveCodecPrefs(*line));

	// An existing entry is kept, so the 1200 ms window set by a headset answer is not replaced by
	// this 800 ms one.
	if (setting<&AppSettings::remoteUSBHIDEnabled>() && !book_.reportWarmupUntil.contains(callId) &&
		hasReportBasedHookSwitchBinding())
		setRemoteReportHookSwitchWarmup(callId, 800, "answer(" + reason + ")");
	deps_.audio->cancelAudioDevicePrepForCallStart("answer:" + reason);
	applyPreCallProfile("pre-answer");
	deps_.audio->activateSoundDevices("pre-answer", callId);
	// Only a call that still rings is taken up; one answered or refused
	// already leaves the others alone.
	if (holdOthers && wasRinging)
		holdOtherCallsForAnswer(callId);
	// The engine is told last, once codecs, audio profile, sound devices and the hold of other
	// calls have been dealt with.
	engine().answer(callId);
}

// The listed reasons refuse with 486 (Busy Here) and the rest with 480 (Temporarily Unavailable).
// So "popup-decline" gives 486 and "dnd-decline" gives 480. A new reason gets 480 until it is
// added.
int AppState::declineStatusCode(const std::string &reason)
{
	static const std::set<std::string> busyReasons = {"decline", "popup-decline", "remote-drop", "hangup",
		"auto-reject", "account-auto-reject", "incoming-policy"};
	return busyReasons.contains(reason) ? 486 : 480;
}

void AppState::decline(int callId, const std::string &reason, std::optional<int> statusCode)
{
	assertMain();
	// A code passed by the caller overrides the one the reason would give; runAutoReject relies on
	// this.
	const int code = statusCode.value_or(declineStatusCode(reason));
	book_.userEnded.insert(callId);
	cancelPendingAutoAnswerAndReject(callId);
	deps_.audio->stopRemoteIncomingCallPrewarm("decline");
	if (auto c = call(callId); c && c->state == CallState::ringing) {
		// Noted only while the call rings, with the code and both wall-clock and monotonic time.
		// Moving the call to connecting then keeps a popup still in the queue from appearing.
		book_.refusedAwaitingEnd[callId] = CallRefusal{code, HangupTime{now(), monoNow()}};
		updateCall(callId, [](ActiveCall &a) { a.state = CallState::connecting; });
	}
	deps_.callSounds->updateIncomingAlertSound();
	journalUserAction(callId, reason, std::nullopt);
	engine().reject(callId, code);
}

// ---- presentation and automatic actions

void AppState::showIncomingCallPopup(int callId, const std::string &reason)
{
	if (!setting<&AppSettings::incomingCallPopupEnabled>())
		return;
	std::weak_ptr<AppState> weak = weak_from_this();
	// Shown on a later turn, and only if the call still rings then: after a
	// burst the queue may already hold the call's end.
	deps_.main->post([weak, callId, reason] {
		auto self = weak.lock();
		if (!self)
			return;
		if (auto c = self->call(callId); !c || c->state != CallState::ringing)
			return;
		self->deps_.presenter->showIncomingCallPopup(callId, reason);
		self->log("Incoming call popup shown call=" + std::to_string(callId) + " reason=" + reason);
	});
}

// Another call that has got past ringing keeps the focus, but only if something is focused.
// Several ringing calls do not block each other, so the newest to arrive takes the focus.
void AppState::focusIncomingCallIfIdle(int callId)
{
	bool busy = false;
	for (const auto &c : calls_.get())
		if (c.id() != callId && c.state != CallState::ringing && c.state != CallState::disconnected)
			busy = true;
	if (busy && focusedCallId_.get())
		return;
	setFocusedCallId(callId);
}

void AppState::scheduleAutoAnswer(int callId, std::int64_t delaySeconds, const std::string &reason)
{
	// A call has at most one automatic action pending: scheduling either kind cancels both kinds
	// first.
	cancelPendingAutoAnswerAndReject(callId);
	std::weak_ptr<AppState> weak = weak_from_this();
	book_.pendingAutoAnswer[callId] = deps_.main->postAfter(delayOfSeconds(delaySeconds), [weak, callId, reason] {
		if (auto self = weak.lock())
			self->runAutoAnswer(callId, reason);
	});
	log("Scheduled auto-answer call=" + std::to_string(callId) + " delay=" + std::to_string(delaySeconds) +
		"s reason=" + reason);
}

void AppState::scheduleAutoReject(int callId, std::int64_t delaySeconds, const std::string &reason)
{
	cancelPendingAutoAnswerAndReject(callId);
	std::weak_ptr<AppState> weak = weak_from_this();
	book_.pendingAutoReject[callId] = deps_.main->postAfter(delayOfSeconds(delaySeconds), [weak, callId, reason] {
		if (auto self = weak.lock())
			self->runAutoReject(callId, reason);
	});
	log("Scheduled auto-reject call=" + std::to_string(callId) + " delay=" + std::to_string(delaySeconds) +
		"s reason=" + reason);
}

void AppState::runAutoAnswer(int callId, const std::string &reason)
{
	// The timer has fired, so its entry leaves the book before answerCall looks for pending
	// actions to cancel.
	if (auto it = book_.pendingAutoAnswer.find(callId); it != book_.pendingAutoAnswer.end()) {
		it->second.detach();
		book_.pendingAutoAnswer.erase(it);
	}
	auto c = call(callId);
	// Checked again because the delay leaves time for the call to end or be answered, or for
	// do-not-disturb to be switched on.
	if (!c || !ringingIncoming(*c) || setting<&AppSettings::doNotDisturb>())
		return;
	bool busy = false;
	// Busy means another confirmed call, including one on hold; calls that ring or connect do not
	// count.
	for (const auto &other : calls_.get())
		if (other.id() != callId && other.state == CallState::confirmed)
			busy = true;
	if (busy) {
		if (!setting<&AppSettings::autoAnswerWhileBusy>()) {
			log("Auto-answer skipped call=" + std::to_string(callId) + " (busy) reason=" + reason);
			return;
		}
		switch (setting<&AppSettings::autoAnswerWhileBusyPolicy>()) {
		// Nobody is asked during an automatic answer, so "ask" acts like "parallel" and leaves the
		// other calls as they are.
		case NewOutgoingCallPolicy::ask:
		case NewOutgoingCallPolicy::parallel:
			break;
		case NewOutgoingCallPolicy::holdExisting:
			autoHoldConnectedCalls("pre-auto-answer");
			break;
		case NewOutgoingCallPolicy::conference: {
			// Calls on hold are not brought into the conference. If all the others are held, the
			// set stays empty and the call is answered without one.
			std::set<int> with;
			for (const auto &other : calls_.get())
				if (other.id() != callId && other.state == CallState::confirmed && !other.onHold)
					with.insert(other.id());
			if (with.empty()) {
				log("Auto-answer conference requested but no calls are eligible");
			} else {
				// Stored under the new call's id before the answer, so the request is in place by
				// the time that call connects.
				book_.pendingConferenceWith[callId] = with;
				log("Auto-answer conference pending newCall=" + std::to_string(callId) +
					" with=" + state_text::idList(with));
			}
			break;
		}
		}
	}
	setFocusedCallId(callId);
	// The while-busy policy above has already decided about the other calls.
	answerCall(callId, "auto-answer", std::nullopt, false);
	log("Auto-answer triggered call=" + std::to_string(callId) + " reason=" + reason);
}

void AppState::runAutoReject(int callId, const std::string &reason)
{
	if (auto it = book_.pendingAutoReject.find(callId); it != book_.pendingAutoReject.end()) {
		it->second.detach();
		book_.pendingAutoReject.erase(it);
	}
	auto c = call(callId);
	if (!c || !ringingIncoming(*c))
		return;
	// The code comes from the original reason, because decline() below gets the tag "auto-reject",
	// which alone would mean 486. For "dnd" the lookup uses "dnd-decline" and yields 480.
	const int code = declineStatusCode(reason == "dnd" ? "dnd-decline" : reason);
	decline(callId, "auto-reject", code);
	log("Auto-reject triggered call=" + std::to_string(callId) + " reason=" + reason);
}

// ---- selection

std::optional<ActiveCall> AppState::focusedOrLatestCall() const
{
	auto id = focusedOrLatestCallId();
	return id ? call(*id) : std::nullopt;
}

std::optional<ActiveCall> AppState::dtmfTargetCall() const
{
	return DTMFTargetResolver::resolve(calls_.get(), focusedCallId_.get());
}

std::optional<SipAccount> AppState::selectedAccount() const
{
	const auto lines = accounts.get();
	if (const SipAccount *a = findAccount(selectedAccountId.get(), lines))
		return *a;
	if (lines.empty())
		return std::nullopt;
	return lines.front();
}

// A call with no known line falls back to the selected account. A known line whose account no
// longer exists gives nothing, so the call is not attributed to another account.
std::optional<SipAccount> AppState::account(int callId) const
{
	std::optional<std::string> line;
	if (auto c = call(callId); c && c->accountId)
		line = c->accountId;
	else if (auto it = book_.accountId.find(callId); it != book_.accountId.end())
		line = it->second;
	if (!line)
		return selectedAccount();
	const auto lines = accounts.get();
	if (const SipAccount *a = findAccount(*line, lines))
		return *a;
	return std::nullopt;
}

std::optional<int> AppState::localSipPort() const
{
	// The settings the stack was last started with win over the current ones, as an edit since
	// then does not move the running port. Port 0 means none was fixed: the result is then 5060
	// with standard ports, or nothing.
	const SipStackSettings s = lastSipStackStartSettings.value_or(setting<&AppSettings::sipSettings>());
	if (s.sipListenPort != 0)
		return static_cast<int>(s.sipListenPort);
	if (s.useStandardSipPorts)
		return 5060;
	return std::nullopt;
}

// Only confirmed calls are muted, in the engine and in the state alike. The global flag is worked
// out once, after the loop has handled them.
void AppState::setAllCallsMuted(bool muted)
{
	assertMain();
	for (const auto &c : calls_.get()) {
		if (c.state != CallState::confirmed)
			continue;
		engine().mute(c.id(), muted);
		updateCall(c.id(), [muted](ActiveCall &a) { a.muted = muted; });
	}
	syncGlobalMuteState();
}

} // namespace rovuzo
