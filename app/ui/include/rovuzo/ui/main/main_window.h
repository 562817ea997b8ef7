// The main window: header, banners, dialer, calls and device gains, and the
// menu bar. It reads the application state and acts through WindowActions.
#pragma once

#include <rovuzo/app/windows/menu_rules.h>
#include <rovuzo/app/windows/status_rules.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/observable.h>
#include <rovuzo/ui/calls/call_sheets.h>

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QPushButton;
class QVBoxLayout;

namespace rovuzo {
class AppState;
class MainQueue;
class ActiveCall;
} // namespace rovuzo

namespace rovuzo::ui {

class CallListView;
class DeviceGainPanel;
class DialerSection;
class StatusChip;
class WindowActions;
class WindowRegistry;

class MainWindow final : public QMainWindow {
	Q_OBJECT
public:
	// Without `actions` the window acts on `app` directly.
	MainWindow(std::shared_ptr<AppState> app, WindowRegistry &windows,
		std::shared_ptr<WindowActions> actions = nullptr, QWidget *parent = nullptr);
	~MainWindow() override;

	// Puts a call target handed over by another start into the dial field.
	void presentCallTarget(const QString &target);

	// The menu bar's Call menu as last evaluated.
	const CallMenuState &callMenuState() const { return callMenu_; }

	// Moves the window's focus to a live call: makes it the focused call,
	// takes keyboard focus off the dial field and, when asked, moves focus to
	// its card. An id no longer in the list changes nothing.
	void focusCall(int callId, bool moveAccessibilityFocus);
	// Whether the header shows its one-row arrangement.
	bool headerIsWide() const { return headerWide_; }
	CallListView &callList() const { return *callList_; }
	// The number of missed calls the journal has not shown yet.
	void setUnseenMissedCount(std::int64_t count);
	// Redraws now what would be redrawn on the next turn.
	void refreshNow();
	// The sheet shown for "outgoingCallPolicy", "transfer", "merge" or
	// "callInfo", when one is.
	QDialog *sheet(const std::string &kind) const;
	// Where the call information sheet's auto refresh runs (Qt's event loop
	// by default) and where it reads and follows the current device ids
	// (none: the system defaults).
	void setCallInfoSources(std::shared_ptr<MainQueue> timers, CallInfoSheet::CurrentDevices currentDevices);
	// The gain panel (it shows the devices it is told to follow).
	DeviceGainPanel *deviceGainPanel() const { return gains_; }

	// Quitting while calls are up first asks the user; closing the window
	// asks the same. The question answers true to go on; the default is a
	// message box. `quit` ends the program (QApplication::quit by default).
	using QuitQuestion = std::function<bool(const QString &question)>;
	void setQuitHandlers(QuitQuestion question, std::function<void()> quit);
	// Quit from the menu: asks when calls are up, then quits.
	void requestQuit();
	// Quits without asking (a termination signal: nobody is there to answer).
	void quitWithoutAsking();

protected:
	void closeEvent(QCloseEvent *) override;
	void changeEvent(QEvent *) override;
	void showEvent(QShowEvent *) override;
	void hideEvent(QHideEvent *) override;
	void resizeEvent(QResizeEvent *) override;

private:
	void buildMenus();
	void buildContent();
	QWidget *buildHeader();
	void arrangeHeader();
	void keepFocusedCallInView();
	void refreshCallMenu();
	void refreshProfileMenu();
	void refreshNotice();
	void refreshViewToggles();
	void refreshHeader();
	void refreshBanners();
	void refreshCalls();
	void refreshSheets();
	void scheduleRefresh();
	void callsDidChange(const std::vector<ActiveCall> &calls);
	void refreshDTMFKeyMonitor();
	void refreshCallShortcutMonitor();
	void focusComposerIfIdle();
	void performCardControl(int callId, int control);
	void answerShortcut(bool decline);
	void dtmfKey(const QString &key);
	bool confirmQuit();

	std::shared_ptr<AppState> app_;
	WindowRegistry &windows_;
	std::shared_ptr<WindowActions> actions_;
	CallMenuState callMenu_;

	QLabel *notice_ = nullptr;
	QLineEdit *dialField_ = nullptr;
	QWidget *gainPanel_ = nullptr;
	DeviceGainPanel *gains_ = nullptr;
	bool gainPanelShown_ = false;
	DialerSection *dialer_ = nullptr;
	CallListView *callList_ = nullptr;
	QScrollArea *scroll_ = nullptr;

	// Header.
	QWidget *header_ = nullptr;
	QGridLayout *headerGrid_ = nullptr;
	std::vector<QWidget *> headerItems_;
	bool headerWide_ = true;
	QWidget *brand_ = nullptr;
	StatusChip *registrationChip_ = nullptr;
	QWidget *accountGroup_ = nullptr;
	QLabel *accountSymbol_ = nullptr;
	QComboBox *accountPicker_ = nullptr;
	QComboBox *profilePicker_ = nullptr;
	QWidget *dndGroup_ = nullptr;
	StatusChip *dndChip_ = nullptr;
	QCheckBox *dndSwitch_ = nullptr;
	QPushButton *journalButton_ = nullptr;
	std::int64_t unseenMissed_ = 0;
	// What the header shows, to leave it alone when a refresh changes nothing.
	std::optional<AccountPickerLook> shownAccountPicker_;
	std::optional<std::vector<ProfileOption>> shownProfileOptions_;
	std::string shownAccountId_;

	// Banners.
	QVBoxLayout *banners_ = nullptr;
	std::vector<QWidget *> bannerWidgets_;

	// The sheets the state's prompts ask for, by prompt kind.
	std::map<std::string, QPointer<QDialog>> sheets_;
	std::map<std::string, std::string> sheetPromptIds_;
	std::shared_ptr<MainQueue> sheetTimers_;
	CallInfoSheet::CurrentDevices currentDevices_;

	// Window state.
	std::set<int> observedCallIds_;
	std::map<int, CallState> observedCallStates_;
	bool refreshPending_ = false;

	QAction *showGain_ = nullptr;
	QAction *showDialPad_ = nullptr;
	QAction *doNotDisturb_ = nullptr;
	QAction *answer_ = nullptr;
	QAction *answerMerge_ = nullptr;
	QAction *decline_ = nullptr;
	QAction *mute_ = nullptr;
	QAction *hold_ = nullptr;
	QAction *blindTransfer_ = nullptr;
	QAction *attendedTransfer_ = nullptr;
	QAction *mergeAll_ = nullptr;
	QAction *unmergeAll_ = nullptr;
	QAction *hangUp_ = nullptr;
	QMenu *profiles_ = nullptr;

	QuitQuestion quitQuestion_;
	std::function<void()> quit_;
	bool quitConfirmed_ = false;

	std::vector<Cancellable> subscriptions_;
	std::vector<QMetaObject::Connection> monitorConnections_;
};

} // namespace rovuzo::ui
