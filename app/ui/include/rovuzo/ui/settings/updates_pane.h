// The Updates pane of the settings window: the running version, whether
// automatic checks are on and the channel, their switches, and "Check Now".
// Each control calls the program's update entries (updateControlFor) with
// the reason "settings".
#pragma once

#include <rovuzo/core/support/observable.h>

#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace rovuzo {
class AppState;
class UpdateControl;
} // namespace rovuzo

namespace rovuzo::ui {

class SettingsCard;
class StatusChip;

class UpdatesSettingsPane final : public QWidget {
	Q_OBJECT
public:
	explicit UpdatesSettingsPane(std::shared_ptr<AppState> app, QWidget *parent = nullptr);
	~UpdatesSettingsPane() override;

	// The application property that holds the build's commit (the version
	// title's build part; "?" when it is empty).
	static constexpr const char *buildProperty = "rovuzoBuildCommit";

private:
	void refresh();

	std::shared_ptr<AppState> app_;
	std::shared_ptr<UpdateControl> control_;
	SettingsCard *card_;
	StatusChip *checksChip_;
	StatusChip *channelChip_;
	QCheckBox *automatic_;
	QComboBox *channel_;
	QPushButton *checkNow_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
