// The operations the windows ask of the application state. The windows call
// only these (and the state's prompt and focus properties), so a test can
// record what a click or a key asked for.
#pragma once

#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/call_stats.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {
class AppState;
class MicrophonePermission;
class SipEngine;
} // namespace rovuzo

namespace rovuzo::ui {

class WindowActions {
public:
	virtual ~WindowActions() = default;

	virtual void answer(int callId, const std::string &reason) = 0;
	virtual void answerWithSipCapture(int callId, const std::string &reason, SipCaptureContentMode mode) = 0;
	virtual void decline(int callId, const std::string &reason) = 0;
	// Declines a ringing incoming call, hangs up any other.
	virtual void endCall(int callId, const std::string &reason) = 0;
	virtual void answerAndMerge() = 0;
	virtual void toggleHold(int callId) = 0;
	virtual void toggleMute(int callId) = 0;
	virtual void toggleMuteAll() = 0;
	virtual void unmerge(int callId) = 0;
	virtual void startSipCapture(int callId, SipCaptureContentMode mode, const std::string &reason) = 0;
	virtual void sendDTMF(const std::string &digits) = 0;
	// The local sound of one key typed or tapped into the dial field.
	virtual void playKeypadFeedback(const std::string &digit) = 0;
	// Calls the state's dialString; none means the configured policy, no capture.
	virtual void requestCall(
		std::optional<NewOutgoingCallPolicy> policy, std::optional<SipCaptureContentMode> capture) = 0;
	virtual void resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy policy, bool remember) = 0;
	virtual void blindTransfer(int callId, const std::string &target) = 0;
	virtual void attendedTransfer(int callId, int toCallId) = 0;
	virtual void merge(int callId, int withCallId) = 0;
	// Asks the engine for one statistics sample of the call; `done` runs on
	// the main thread with the sample or none.
	virtual void requestCallStats(int callId, std::function<void(std::optional<CallStats>)> done) = 0;
	virtual void setDoNotDisturb(bool on, const std::string &reason) = 0;
	virtual void selectOutgoingAccount(
		const std::string &accountId, const std::string &reason, const std::string &previousId) = 0;
	virtual void applyProfile(
		const std::string &profileId, const std::string &reason, const std::string &restoreSelection) = 0;
	virtual void dismissTransientCallStatus(const std::string &reason) = 0;
	virtual void dismissCallOutcomeCard(int callId, const std::string &reason) = 0;
	virtual void requestMicrophoneAccess(const std::string &reason) = 0;
	virtual void openPrivacySettings(const std::string &anchor, const std::string &reason) = 0;
	virtual void updateRemoteHookCallContext(const std::string &reason, bool forceNotify) = 0;
	virtual void saveConfiguration() = 0;
	// Spoken feedback not tied to a focused element.
	virtual void announce(const std::string &text) = 0;
	virtual void log(std::string_view line) = 0;
};

// The operations on the application state. The microphone banner's buttons
// go to `microphone`; without one, and for whatever else the state does not
// offer yet, they write "<operation> is not available" to `log` and change
// nothing.
// Has screen readers speak `text` (nothing is shown): an alert from an empty,
// one-pixel element of the active window (else the first visible window)
// whose accessible name is the text. False when no window is shown.
bool postAccessibilityAnnouncement(const std::string &text);

// Statistics samples come from `engine` (none: every request gets none).
std::shared_ptr<WindowActions> makeAppStateActions(std::shared_ptr<AppState> app,
	std::function<void(std::string_view)> log, std::shared_ptr<MicrophonePermission> microphone = nullptr,
	std::shared_ptr<SipEngine> engine = nullptr);

} // namespace rovuzo::ui
