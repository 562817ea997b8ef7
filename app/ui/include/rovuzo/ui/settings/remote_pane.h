// The "Remote" settings pane: the USB HID headset remote's switches, the
// headsets it could not open with the next step, and the user's hook-switch
// mappings, learned in HookSwitchLearningSheet. Every control acts at once
// through the state; the texts come from remote_pane_rules.h.
#pragma once

#include <rovuzo/app/model/app_state.h>

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace rovuzo::ui {

class StatusChip;

// The sheet shown while the state's remoteHookSwitchLearningPresented holds:
// listening (or why nothing can be heard), then the captured binding.
// However it closes, the state hears that it went away.
class HookSwitchLearningSheet final : public QDialog {
	Q_OBJECT
public:
	explicit HookSwitchLearningSheet(std::shared_ptr<AppState> app, QWidget *parent = nullptr);
	~HookSwitchLearningSheet() override;

private:
	void refresh();

	std::shared_ptr<AppState> app_;
	QWidget *listening_ = nullptr;
	QLabel *problem_ = nullptr;
	QLabel *captured_ = nullptr;
	QLabel *device_ = nullptr;
	QPushButton *done_ = nullptr;
	bool dismissed_ = false;
	std::vector<Cancellable> watches_;
};

class RemoteSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit RemoteSettingsPane(std::shared_ptr<AppState> app, QWidget *parent = nullptr);
	~RemoteSettingsPane() override;

	HookSwitchLearningSheet *sheet() const { return sheet_; }

private:
	void refresh();
	void rebuildUnopened();
	void rebuildBindings();
	void refreshSheet();

	std::shared_ptr<AppState> app_;
	StatusChip *enabledChip_ = nullptr;
	QCheckBox *enabled_ = nullptr;
	QLabel *presence_ = nullptr;
	QLabel *eposNote_ = nullptr;
	QCheckBox *muteSync_ = nullptr;
	QCheckBox *diagnostics_ = nullptr;
	QWidget *unopened_ = nullptr;
	QLabel *summary_ = nullptr;
	StatusChip *summaryChip_ = nullptr;
	QPushButton *clear_ = nullptr;
	QWidget *bindings_ = nullptr;
	std::vector<HookSwitchBinding> shownBindings_;
	std::vector<HIDDeviceOpenFailure> shownUnopened_;
	QPointer<HookSwitchLearningSheet> sheet_;
	std::vector<Cancellable> watches_;
};

} // namespace rovuzo::ui
