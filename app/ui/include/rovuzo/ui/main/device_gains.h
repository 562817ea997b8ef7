// The main window's gain panel: the input gain and output volume of the
// devices calls use, read off the main thread, written when a slider is let
// go, and followed through a volume monitor while the window is shown.
#pragma once

#include <rovuzo/app/audio/device_gain_rules.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QSlider;
class QTimer;

namespace rovuzo {
class AppState;
namespace platform {
class AudioVolumeMonitor;
}
} // namespace rovuzo

namespace rovuzo::ui {

class WindowActions;

class DeviceGainPanel final : public QWidget {
	Q_OBJECT
public:
	DeviceGainPanel(
		std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, QWidget *parent = nullptr);
	~DeviceGainPanel() override;

	// The device selections the panel follows: -1 and -2 are the system
	// defaults, others device ids.
	void setSelections(std::int64_t capture, std::int64_t playback);
	// Follows the devices in force from now on.
	void followSelections(Published<std::int64_t> &capture, Published<std::int64_t> &playback);

	// The window's lifecycle and the "Show Device Gain" switch.
	void windowShown();
	void windowHidden();
	void panelShownChanged(bool shown);

	// Cancels a pending refresh and schedules one 10 ms from now.
	void scheduleRefresh();
	// Starts one refresh now.
	void refresh();

	// A slider was let go (or moved by keys) at `percent`: applied unless a
	// refresh is in flight.
	void commit(GainSide side, double percent);

	double percent(GainSide side) const { return side == GainSide::mic ? inputPercent_ : outputPercent_; }
	std::optional<std::uint32_t> targetID(GainSide side) const
	{
		return side == GainSide::mic ? inputID_ : outputID_;
	}
	bool isRefreshing() const { return refreshing_; }
	bool monitorRunning() const;
	int refreshesStarted() const { return refreshesStarted_; }

signals:
	void refreshed();

private:
	struct Reading {
		std::uint64_t token = 0;
		std::optional<GainTarget> input, output;
		bool inputSupported = false, outputSupported = false;
		double inputPercent = 0, outputPercent = 0;
		std::int64_t elapsedMs = 0;
	};
	static Reading read(std::uint64_t token, std::int64_t capture, std::int64_t playback,
		const std::vector<SoundDevice> &captureDevices, const std::vector<SoundDevice> &playbackDevices);
	void apply(const Reading &r);
	void showValues();
	void write(GainSide side, double percent);
	void startMonitorIfNeeded();

	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	std::int64_t captureSelection_ = -1;
	std::int64_t playbackSelection_ = -2;

	double inputPercent_ = 0, outputPercent_ = 0;
	std::optional<std::uint32_t> inputID_, outputID_;
	std::string inputName_, outputName_;
	bool inputSupported_ = false, outputSupported_ = false;
	bool refreshing_ = false;
	std::uint64_t token_ = 0;
	int refreshesStarted_ = 0;

	QLabel *inputTitle_, *outputTitle_, *inputValue_, *outputValue_, *inputNote_, *outputNote_;
	QSlider *inputSlider_, *outputSlider_;
	QTimer *pending_;

	std::vector<Cancellable> subscriptions_;
	std::unique_ptr<DispatchQueue> monitorQueue_;
	std::unique_ptr<platform::AudioVolumeMonitor> monitor_;
	// Last, so it stops before anything its work touches goes away.
	std::unique_ptr<DispatchQueue> readQueue_;
};

} // namespace rovuzo::ui
