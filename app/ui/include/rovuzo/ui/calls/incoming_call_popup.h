// One floating panel per ringing incoming call, in front of other windows.
// Main thread only.
#pragma once

#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/core/support/observable.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

namespace rovuzo {
class AppState;
}

namespace rovuzo::ui {

class FittedLabel;

class WindowActions;

// The panel: the caller, its number, address and line, Answer, Answer &
// Merge (with another connected call), Decline, answering with a SIP
// capture, and Dismiss. It follows the call and asks to be closed once the
// call is gone or no longer rings. Plain Return, Space, Escape and keypad
// Enter never reach its controls, so a key meant for another window cannot
// answer or decline by accident.
class IncomingCallPanel final : public QWidget {
	Q_OBJECT
public:
	IncomingCallPanel(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions);
	~IncomingCallPanel() override;
	int callId() const { return callId_; }
	// The caller-identity mark the panel was built with.
	const std::optional<CallerIdentityMark> &mark() const { return mark_; }
	// Shows another call on the panel, drawn as a panel built for it would
	// be; the call's mark must equal mark(). A close the panel asked for
	// before is dropped.
	void follow(int callId);
	// Stops following the call (the panel is closed and kept for another):
	// later changes and a close it asked for are ignored.
	void stopFollowing();
	// Runs when the panel closes, whoever closed it.
	std::function<void()> onClose;
	// Closes the panel through its owner (on a later turn); without one the
	// panel closes itself.
	std::function<void()> closeRequested;

protected:
	bool eventFilter(QObject *watched, QEvent *event) override;
	bool event(QEvent *event) override;
	void closeEvent(QCloseEvent *event) override;

private:
	void refresh();
	void scheduleRefresh();
	void focusTheCall();
	void requestClose();

	int callId_;
	// Counts the calls the panel has shown: a close asked for one call is
	// not carried out on the next.
	int shown_ = 0;
	std::optional<CallerIdentityMark> mark_;
	// The line the mark sits beside, held to its text's width.
	QLabel *markedLine_ = nullptr;
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	FittedLabel *title_ = nullptr;
	FittedLabel *number_ = nullptr;
	FittedLabel *address_ = nullptr;
	FittedLabel *account_ = nullptr;
	QLabel *notice_ = nullptr;
	QPushButton *answer_ = nullptr;
	QPushButton *answerMerge_ = nullptr;
	QPushButton *decline_ = nullptr;
	QToolButton *capture_ = nullptr;
	// The default capture mode the capture menu was filled for.
	std::optional<SipCaptureContentMode> captureMenuMode_;
	bool refreshPending_ = false;
	// Set once the call stopped ringing: the panel is drawn that way once and
	// then only waits for its close.
	bool stoppedRinging_ = false;
	std::vector<Cancellable> subscriptions_;
};

class IncomingCallPopupCoordinator final : public QObject {
	Q_OBJECT
public:
	IncomingCallPopupCoordinator(std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions);
	~IncomingCallPopupCoordinator() override;

	// Shows the call's panel, or brings the existing one to the front.
	void show(int callId);
	// Closes the call's panel; nothing without one.
	void close(int callId);
	IncomingCallPanel *panel(int callId) const;
	std::size_t panelCount() const { return panels_.size(); }

private:
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	std::map<int, std::unique_ptr<IncomingCallPanel>> panels_;
	// The last panels closed, newest last, kept hidden for the next ringing
	// calls: calls answered at once under a burst ring a few at a time.
	std::vector<std::unique_ptr<IncomingCallPanel>> spares_;
};

// The state's presenter: incoming-call panels and spoken announcements. The
// coordinator is attached once the state it reads exists. The state holds the
// presenter and the actions hold the state, so the presenter holds the
// actions weakly: their owner keeps them, and once it lets go the state can go
// too.
class WindowCallPresenter final : public CallPresenter {
public:
	void attach(IncomingCallPopupCoordinator *coordinator, std::weak_ptr<WindowActions> actions);
	void showIncomingCallPopup(int callId, const std::string &reason) override;
	void closeIncomingCallPopup(int callId) override;
	void announce(const std::string &text) override;

private:
	QPointer<IncomingCallPopupCoordinator> coordinator_;
	std::weak_ptr<WindowActions> actions_;
};

} // namespace rovuzo::ui
