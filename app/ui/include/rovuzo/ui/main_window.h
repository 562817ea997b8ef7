// The main window: header, notices, dialer, calls, and the menu bar.
#pragma once

#include <rovuzo/app/menu_rules.h>
#include <rovuzo/core/support/observable.h>

#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;

namespace rovuzo {
class AppState;
}

namespace rovuzo::ui {

class WindowRegistry;

class MainWindow final : public QMainWindow {
	Q_OBJECT
public:
	MainWindow(std::shared_ptr<AppState> app, WindowRegistry &windows, QWidget *parent = nullptr);
	~MainWindow() override;

	// Puts a call target handed over by another start into the dial field.
	void presentCallTarget(const QString &target);

	// The menu bar's Call menu as last evaluated.
	const CallMenuState &callMenuState() const { return callMenu_; }

private:
	void buildMenus();
	void buildContent();
	void refreshCallMenu();
	void refreshProfileMenu();
	void refreshNotice();
	void refreshViewToggles();

	std::shared_ptr<AppState> app_;
	WindowRegistry &windows_;
	CallMenuState callMenu_;

	QLabel *notice_ = nullptr;
	QLineEdit *dialField_ = nullptr;
	QWidget *gainPanel_ = nullptr;
	QWidget *dialer_ = nullptr;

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

	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
