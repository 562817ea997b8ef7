// The sheets the main window shows for the state's prompts: the new-call
// policy question, blind and attended transfer, merge, and the call
// information with its statistics. Each reads the state live and acts only
// through WindowActions (and the state's prompt and focus properties).
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/support/observable.h>

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace rovuzo {
class AppState;
class MainQueue;
} // namespace rovuzo

namespace rovuzo::ui {

class StatusChip;
class Surface;
class WindowActions;

class OutgoingCallPolicySheet final : public QDialog {
	Q_OBJECT
public:
	OutgoingCallPolicySheet(const OutgoingCallPolicyPrompt &prompt, std::shared_ptr<AppState> app,
		std::shared_ptr<WindowActions> actions, QWidget *parent = nullptr);

private:
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	std::vector<std::pair<NewOutgoingCallPolicy, QRadioButton *>> choices_;
	QCheckBox *remember_ = nullptr;
};

// Blind transfer: a typed destination for one call.
class BlindTransferSheet final : public QDialog {
	Q_OBJECT
public:
	BlindTransferSheet(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions,
		QWidget *parent = nullptr);
	void submit();

protected:
	void showEvent(QShowEvent *) override;

private:
	void refresh();
	int callId_;
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	QLabel *current_ = nullptr;
	QLineEdit *target_ = nullptr;
	QPushButton *transfer_ = nullptr;
	std::vector<Cancellable> subscriptions_;
};

// Attended transfer or merge: one call chosen among the candidates.
class CallChoiceSheet final : public QDialog {
	Q_OBJECT
public:
	enum class Kind { attendedTransfer, merge };
	CallChoiceSheet(Kind kind, int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions,
		QWidget *parent = nullptr);
	void submit();
	std::optional<int> choice() const { return choice_; }

protected:
	void showEvent(QShowEvent *) override;

private:
	std::vector<ActiveCall> candidates() const;
	void refresh();
	Kind kind_;
	int callId_;
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	std::optional<int> choice_;
	QLabel *current_ = nullptr;
	QComboBox *picker_ = nullptr;
	QWidget *pickerRow_ = nullptr;
	QLabel *none_ = nullptr;
	QPushButton *submit_ = nullptr;
	std::vector<Cancellable> subscriptions_;
};

// Everything known about one call, with the engine's statistics on request
// and, when switched on, every 2 s on `timers`.
class CallInfoSheet final : public QDialog {
	Q_OBJECT
public:
	// The capture and playback device ids in force, and a watch that calls
	// back when either changes (it ends with the subscriptions it returns).
	struct CurrentDevices {
		std::function<std::pair<std::int64_t, std::int64_t>()> read;
		std::function<std::vector<Cancellable>(std::function<void()> changed)> watch;
	};
	// Read and followed from two published ids, which outlive the sheets.
	static CurrentDevices following(Published<std::int64_t> &capture, Published<std::int64_t> &playback);
	CallInfoSheet(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions,
		std::shared_ptr<MainQueue> timers, CurrentDevices devices, QWidget *parent = nullptr);
	~CallInfoSheet() override;
	void refreshStats();
	void setAutoRefresh(bool on);
	bool autoRefreshRunning() const { return static_cast<bool>(refreshTimer_); }
	const std::optional<CallStats> &stats() const { return stats_; }

protected:
	void showEvent(QShowEvent *) override;
	void hideEvent(QHideEvent *) override;

private:
	void refreshOverview();
	void refreshBlocks();
	void stopAutoRefresh();
	int callId_;
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	std::shared_ptr<MainQueue> timers_;
	CurrentDevices devices_;
	std::optional<CallStats> stats_;
	std::optional<Cancellable> refreshTimer_;
	std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
	Surface *overview_ = nullptr;
	StatusChip *stateChip_ = nullptr;
	StatusChip *autoChip_ = nullptr;
	QVBoxLayout *overviewRows_ = nullptr;
	QWidget *overviewRowsHost_ = nullptr;
	std::vector<QWidget *> blocks_;
	QVBoxLayout *blocksLayout_ = nullptr;
	QCheckBox *autoRefresh_ = nullptr;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
