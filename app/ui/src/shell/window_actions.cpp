/*
 * Carries window commands to the shared application state, and turns spoken announcements into
 * accessibility events. Most overrides pass their arguments straight on; the ones with logic of
 * their own guard a decline, bring call statistics back to the main thread, or log a line when no
 * microphone object was given. Announcements go through a free function that needs no actions
 * object, only a window to attach its label to. The factory at the end hands the class out as its
 * interface.
 */
#include <rovuzo/ui/shell/window_actions.h>

#include <rovuzo/app/audio/microphone_permission.h>
#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/engine/sip_engine.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

namespace rovuzo::ui {

namespace {

// The state object and the log function are used without a test, so both must be set. The
// microphone object and the engine may be null, and the methods that use them check first.
class AppStateActions final : public WindowActions {
public:
	AppStateActions(std::shared_ptr<AppState> app, std::function<void(std::string_view)> log,
		std::shared_ptr<MicrophonePermission> microphone, std::shared_ptr<SipEngine> engine)
	    : app_(std::move(app)), log_(std::move(log)), microphone_(std::move(microphone)), engine_(std::move(engine))
	{
	}

	void answer(int callId, const std::string &reason) override { app_->answer(callId, reason); }
	void answerWithSipCapture(int callId, const std::string &reason, SipCaptureContentMode mode) override
	{
		app_->answer(callId, reason, mode);
	}
	// Ends the call only while it is still an incoming one that rings. If it was answered or has
	// gone by the time the request arrives, nothing happens, so a late decline can't hang up a
	// running conversation.
	void decline(int callId, const std::string &reason) override
	{
		auto c = app_->call(callId);
		if (c && callClass(*c) == CallClass::ringingIncoming)
			app_->endCall(callId, reason);
	}
	void endCall(int callId, const std::string &reason) override { app_->endCall(callId, reason); }
	void answerAndMerge() override { app_->answerAndMerge(); }
	void toggleHold(int callId) override { app_->toggleHold(callId); }
	void toggleMute(int callId) override { app_->toggleMute(callId); }
	void toggleMuteAll() override { app_->toggleMuteAll(); }
	void unmerge(int callId) override { app_->unmerge(callId); }
	void startSipCapture(int callId, SipCaptureContentMode mode, const std::string &reason) override
	{
		app_->startSipCapture(callId, mode, reason);
	}
	void sendDTMF(const std::string &digits) override { app_->sendDTMF(digits); }
	void playKeypadFeedback(const std::string &digit) override { app_->playKeypadFeedback(digit); }
	void requestCall(
		std::optional<NewOutgoingCallPolicy> policy, std::optional<SipCaptureContentMode> capture) override
	{
		// Stays empty when no capture was asked for, so "no capture" reaches the state as such and
		// not as some default mode.
		std::optional<SipCapturePolicy> capturePolicy;
		if (capture)
			capturePolicy = SipCapturePolicy{*capture};
		app_->requestCall(policy, capturePolicy);
	}
	void resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy policy, bool remember) override
	{
		app_->resolveOutgoingCallPolicyPrompt(policy, remember);
	}
	void blindTransfer(int callId, const std::string &target) override { app_->blindTransfer(callId, target); }
	void attendedTransfer(int callId, int toCallId) override { app_->attendedTransfer(callId, toCallId); }
	void merge(int callId, int withCallId) override { app_->merge(callId, withCallId); }
	void requestCallStats(int callId, std::function<void(std::optional<CallStats>)> done) override
	{
		// The answer comes back on a later turn of the main thread, from
		// whichever thread the engine answers on.
		QPointer<QObject> target(qApp);
		// Owns the callback, because the engine may answer long after this method has returned.
		// Once the application object is gone, nothing is queued and the callback never runs.
		auto deliver = [target, done = std::move(done)](std::optional<CallStats> stats) {
			if (target)
				QMetaObject::invokeMethod(
					target, [done, stats = std::move(stats)] { done(stats); },
					Qt::QueuedConnection);
		};
		// Even without an engine the empty answer takes the queued path, so the callback never
		// runs inside this call.
		if (!engine_) {
			deliver(std::nullopt);
			return;
		}
		engine_->getCallStatsAsync(callId, std::move(deliver));
	}
	void setDoNotDisturb(bool on, const std::string &reason) override { app_->setDoNotDisturb(on, reason); }
	void selectOutgoingAccount(
		const std::string &id, const std::string &reason, const std::string &previous) override
	{
		app_->selectOutgoingAccount(id, reason, previous);
	}
	void applyProfile(const std::string &id, const std::string &reason, const std::string &) override
	{
		app_->applyProfile(id, reason);
	}
	void dismissTransientCallStatus(const std::string &reason) override
	{
		app_->dismissTransientCallStatus(reason);
	}
	void dismissCallOutcomeCard(int callId, const std::string &reason) override
	{
		app_->dismissCallOutcomeCard(callId, reason);
	}
	void requestMicrophoneAccess(const std::string &reason) override
	{
		if (microphone_)
			microphone_->requestMicrophoneAccess(reason);
		else
			unavailable("microphone access", reason);
	}
	void openPrivacySettings(const std::string &anchor, const std::string &reason) override
	{
		if (microphone_)
			microphone_->openPrivacySettings(anchor, reason);
		else
			unavailable("privacy settings", reason);
	}
	void updateRemoteHookCallContext(const std::string &, bool) override {}
	void saveConfiguration() override { app_->saveConfiguration(); }
	// Logs the text even when no window was there to carry the announcement; the result of the
	// post is not used.
	void announce(const std::string &text) override
	{
		postAccessibilityAnnouncement(text);
		log_("Announcement: " + text);
	}
	void log(std::string_view line) override { log_(line); }

private:
	// With the reason "menu", a missing microphone object gives "privacy settings is not available
	// reason=menu"; an empty reason leaves the last part out.
	void unavailable(const std::string &what, const std::string &reason)
	{
		log_(what + " is not available" + (reason.empty() ? "" : " reason=" + reason));
	}

	std::shared_ptr<AppState> app_;
	std::function<void(std::string_view)> log_;
	std::shared_ptr<MicrophonePermission> microphone_;
	std::shared_ptr<SipEngine> engine_;
};

} // namespace

// Prefers the active window, then the first visible top-level one, and returns false when there is
// neither. True means the event was sent, not that anything read it out. Call it on the main
// thread, as it creates and changes widgets.
bool postAccessibilityAnnouncement(const std::string &text)
{
	QWidget *window = QApplication::activeWindow();
	if (!window)
		for (QWidget *w : QApplication::topLevelWidgets())
			if (w->isVisible()) {
				window = w;
				break;
			}
	if (!window)
		return false;
	// Only direct children are searched, so each window gets a label of its own, made once and
	// reused.
	auto *announcer =
		window->findChild<QLabel *>(QStringLiteral("accessibilityAnnouncer"), Qt::FindDirectChildrenOnly);
	if (!announcer) {
		announcer = new QLabel(window);
		announcer->setObjectName(QStringLiteral("accessibilityAnnouncer"));
		// The label has to be shown, since a hidden widget is reported to assistive tools as
		// invisible. One pixel in size, below its siblings and closed to mouse and focus, it stays
		// out of the user's way.
		announcer->setAttribute(Qt::WA_TransparentForMouseEvents);
		announcer->setFocusPolicy(Qt::NoFocus);
		announcer->setGeometry(0, 0, 1, 1);
		announcer->lower();
		announcer->show();
	}
	// The name comes before the event, so a screen reader that looks at the label on the alert
	// finds the new text.
	announcer->setAccessibleName(QString::fromStdString(text));
	QAccessibleEvent alert(announcer, QAccessible::Alert);
	QAccessible::updateAccessibility(&alert);
	return true;
}

std::shared_ptr<WindowActions> makeAppStateActions(std::shared_ptr<AppState> app,
	std::function<void(std::string_view)> log, std::shared_ptr<MicrophonePermission> microphone,
	std::shared_ptr<SipEngine> engine)
{
	return std::make_shared<AppStateActions>(
		std::move(app), std::move(log), std::move(microphone), std::move(engine));
}

} // namespace rovuzo::ui
