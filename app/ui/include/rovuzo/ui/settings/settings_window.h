// The settings window: a sidebar of the ten panes and a detail column with
// the selected pane's title, the brand and the pane itself. The selection is
// the state's settingsPane, so other windows open it on a pane by setting
// that and opening the window "settings".
//
// Mounting a pane: add one line to paneFactories() in settings_window.cpp,
//     {SettingsPane::codecs, [](const PaneApp &app) -> QWidget * { return new CodecsSettingsPane(app); }},
// A pane is created when it is selected and deleted when another one is, so
// whatever it keeps for itself starts afresh each time. Group its controls in
// SettingsCards; separate table rows with addRowSeparator. Until a pane is
// mounted the window shows a one-line note naming what is not built.
#pragma once

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/ui/design/design_kit.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace rovuzo::ui {

using PaneApp = std::shared_ptr<AppState>;
using SettingsPaneFactory = std::function<QWidget *(const PaneApp &)>;

// The titled card every pane groups its controls in; put them into body().
class SettingsCard final : public QWidget {
	Q_OBJECT
public:
	SettingsCard(const std::optional<std::string> &eyebrow, const std::string &title,
		const std::optional<std::string> &subtitle, Tone tone = Tone::neutral, bool emphasized = false,
		QWidget *parent = nullptr);
	QVBoxLayout *body() const { return body_; }
	// Changes the card's heading.
	void setTitle(const std::string &title);

private:
	Surface *surface_;
	QVBoxLayout *body_;
};

// Where the Logging and Sounds panes look and what they ask the desktop to
// show: the program's own files and the file manager unless a test sets
// others. Each is read when a pane is built.
struct SettingsPlaces {
	std::function<QString()> logFile;       // the text log
	std::function<QString()> diagnosticLog; // the route diagnostics file
	// The stack manifest beside the program; empty when there is none.
	std::function<QString()> stackManifest;
	// The user's sounds folder (made when missing).
	std::function<QString()> soundsFolder;
	// Shows a file selected in the file manager, or opens a folder, without
	// waiting; `done(false)` later on the Qt thread (while `context` lives)
	// when no file manager answered.
	std::function<void(const QString &path, bool folder, QObject *context, std::function<void(bool)> done)> reveal;
};
SettingsPlaces &settingsPlaces();

// Draws the hairline under `row` when `show` holds (it takes no layout
// space); returns `row`.
QWidget *addRowSeparator(bool show, QWidget *row);

class SettingsWindow final : public QWidget {
	Q_OBJECT
public:
	explicit SettingsWindow(PaneApp app, QWidget *parent = nullptr);
	~SettingsWindow() override;

	// The pane widget shown now.
	QWidget *currentPane() const { return pane_; }

protected:
	void resizeEvent(QResizeEvent *e) override;
	// Closing only hides the window: shown again, it builds the pane afresh
	// from the saved settings.
	void showEvent(QShowEvent *e) override;
	void hideEvent(QHideEvent *e) override;

private:
	void showPane(SettingsPane pane);
	void arrangeHeader();
	void showSaveFailure(const std::optional<std::string> &error);

	PaneApp app_;
	QListWidget *sidebar_;
	QWidget *detail_;
	QWidget *header_;
	QBoxLayout *headerLayout_;
	QLabel *title_;
	QWidget *brand_;
	QVBoxLayout *body_;
	QLabel *saveFailure_;
	QPointer<QWidget> pane_;
	std::optional<SettingsPane> shown_;
	bool headerStacked_ = false;
	bool hidden_ = false;
	std::vector<Cancellable> subscriptions_;
};

// The "Accounts" pane: the lines with their registration state, and the
// editor of the selected line.
class AccountSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit AccountSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~AccountSettingsPane() override;

private:
	void refreshList();
	void rebuildEditor();
	void refreshEditor();
	void edit(const std::function<void(SipAccount &)> &change);
	std::optional<SipAccount> editedAccount() const;

	PaneApp app_;
	QListWidget *list_;
	QPushButton *remove_;
	QVBoxLayout *editor_;
	QWidget *editorContent_ = nullptr;
	std::string editorAccountId_;
	bool refreshing_ = false;
	std::vector<Cancellable> subscriptions_;
};

// The "Network" pane: the stack settings all lines share, and "Save & Apply".
class NetworkSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit NetworkSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~NetworkSettingsPane() override;

private:
	void refresh();
	void edit(const std::function<void(SipStackSettings &)> &change);

	PaneApp app_;
	QLineEdit *stun_;
	QLineEdit *expiry_;
	QLineEdit *listenPort_;
	QCheckBox *standardPorts_;
	QComboBox *dnsMode_;
	QLineEdit *dnsServers_;
	QWidget *dnsWarning_;
	QComboBox *roaming_;
	QLineEdit *rtpStart_;
	QLineEdit *rtpRange_;
	std::vector<Cancellable> subscriptions_;
};

// The "Calls" pane: dialing during calls, the device warm-up, automatic
// hang-up and incoming calls, and "Save".
class CallsSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit CallsSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~CallsSettingsPane() override;

private:
	void refresh();
	void edit(const std::function<void(AppSettings &)> &change);

	PaneApp app_;
	QComboBox *newCallPolicy_;
	QCheckBox *prepEnabled_;
	QLineEdit *prepDuration_;
	QSpinBox *prepStepper_;
	QCheckBox *autoHang_;
	QLineEdit *autoHangSeconds_;
	QSpinBox *autoHangStepper_;
	QComboBox *incomingPolicy_;
	QCheckBox *popup_;
	QComboBox *busyAlert_;
	QLineEdit *answerDelay_;
	QSpinBox *answerDelayStepper_;
	QCheckBox *answerWhileBusy_;
	QComboBox *whileBusyPolicy_;
	QLineEdit *rejectDelay_;
	QSpinBox *rejectDelayStepper_;
	std::vector<Cancellable> subscriptions_;
};

// The "Codecs" pane: the global codec baseline and one line's override, each
// edited in a staged copy that only its card's Save stores.
class CodecsSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit CodecsSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~CodecsSettingsPane() override;

private:
	void reloadOverride();
	void refreshOverrideCard();
	void fillRows(QVBoxLayout *rows, std::vector<CodecProfile> &list, bool baseline);
	void refreshAccountPicker();

	PaneApp app_;
	std::vector<CodecProfile> baselinePrefs_;
	std::vector<CodecProfile> overridePrefs_;
	QVBoxLayout *baselineRows_;
	QComboBox *accountPicker_;
	QCheckBox *overrideSwitch_;
	QWidget *overrideTable_;
	QVBoxLayout *overrideRows_;
	std::vector<Cancellable> subscriptions_;
};

// The "Logging" pane: the text log, engine log level and SIP trace, SIP
// capture content and call statistics, each applied as it changes, and the
// route diagnostics and log files with buttons that reveal them.
class LoggingSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit LoggingSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~LoggingSettingsPane() override;

private:
	void refresh();
	// Stores the change in memory, then runs the control's operation.
	void edit(const std::function<void(AppSettings &)> &change, void (AppState::*then)());

	PaneApp app_;
	QCheckBox *logging_;
	QComboBox *logLevel_;
	QCheckBox *sipTrace_;
	QCheckBox *sipSummary_;
	QComboBox *captureContent_;
	QCheckBox *statsSampling_;
	QComboBox *statsDetail_;
	QComboBox *statsInterval_;
	QWidget *traceWarning_;
	QPushButton *revealDiagnostics_;
	QPushButton *revealManifest_;
	QLabel *logPath_;
	QPushButton *revealLog_;
	StatusChip *logChip_;
	std::vector<Cancellable> subscriptions_;
};

// The "Sounds" pane: theme sounds and key feedback, the sounds folder, and
// every call sound with its file and a test button.
class SoundsSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit SoundsSettingsPane(PaneApp app, QWidget *parent = nullptr);
	~SoundsSettingsPane() override;

private:
	void refresh();

	PaneApp app_;
	QCheckBox *enabled_;
	QComboBox *dtmfMode_;
	QLabel *dtmfExplanation_;
	std::vector<QPushButton *> tests_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
