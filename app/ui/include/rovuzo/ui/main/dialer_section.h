// The main window's "Call" section: the dial field, the Call button with its
// when-on-call and capture menu, the contacts, journal and dial-pad buttons,
// and the pad, which types into the field or, during a call, sends DTMF.
// It keeps only its own text and one pending commit; the dial target lives in
// the state's dialString. Main thread only.
#pragma once

#include <rovuzo/app/calls/dialer_rules.h>
#include <rovuzo/core/support/observable.h>

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QLineEdit;
class QPushButton;
class QTimer;

namespace rovuzo {
class AppState;
}

namespace rovuzo::ui {

class DTMFPad;
class StatusChip;
class Surface;
class WindowActions;
class WindowRegistry;

class DialerSection final : public QWidget {
	Q_OBJECT
public:
	DialerSection(std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, WindowRegistry &windows,
		QWidget *parent = nullptr);
	~DialerSection() override;

	QLineEdit *field() const { return field_; }
	DTMFPad *pad() const { return pad_; }
	KeypadMode keypadMode() const;
	// Places the call with the field's text: commits it, then requests the
	// call with the overrides given.
	void submitCall(std::optional<NewOutgoingCallPolicy> policy, std::optional<SipCaptureContentMode> capture);
	// Publishes the field's text as the dial target now; with `updatingField`
	// the field shows the cleaned target too. Returns the target.
	std::string commitDialInput(bool updatingField);
	// Shows a target that came from outside (a call link, another start) in
	// the field and focuses it. Not typed, so no key feedback.
	void showTarget(const QString &text);
	// Redraws the pad's mode and heading (the calls, focus or field focus changed).
	void refreshMode();
	// The Call button's menu as it would open now.
	QMenu *makeCallMenu(QWidget *parent);

protected:
	bool eventFilter(QObject *watched, QEvent *event) override;
	void hideEvent(QHideEvent *) override;
	void showEvent(QShowEvent *) override;

private:
	void textChanged(const QString &text);
	void setFieldText(const QString &text);
	void padTapped(const QString &key, KeypadMode mode);
	void showCallMenu(const QPoint &at);
	void refreshPadPanel();

	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	WindowRegistry &windows_;

	QLineEdit *field_ = nullptr;
	QPushButton *call_ = nullptr;
	QPushButton *padToggle_ = nullptr;
	Surface *padPanel_ = nullptr;
	QLabel *padHeading_ = nullptr;
	StatusChip *padChip_ = nullptr;
	DTMFPad *pad_ = nullptr;
	QTimer *commit_ = nullptr;
	bool suppressFeedback_ = false;
	// The field's text as of its last change, to find what a change inserted.
	QString lastText_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
