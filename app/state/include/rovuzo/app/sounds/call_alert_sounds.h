// The call sounds of the application state: which alert plays when (the
// incoming ringtone, the call-waiting tone every 3 s while another call is
// connected, the theme ringback 0.25 s after an outgoing call starts ringing
// without audio), on which output and through which path, and the feedback of
// sent digits. Two idempotent evaluations look at the whole call list and
// the settings and bring the playing sounds into line; every change that can
// affect them runs them again. Main thread only.
#pragma once

#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/sounds/sound_player.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rovuzo {

class AppState;

class CallAlertSounds final : public CallSounds,
			      public SoundSwitch,
			      public std::enable_shared_from_this<CallAlertSounds> {
public:
	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<CallSoundPlayer> player;
		std::shared_ptr<KeyTonePlayer> keys;
		std::shared_ptr<const AudioHardwareView> hardware;
	};
	static constexpr std::chrono::seconds callWaitingInterval{3};
	static constexpr std::chrono::milliseconds ringbackStartDelay{250};
	// A loop that stopped by itself is started again this long after, the
	// delay doubling with each failure in a row up to the longest.
	static constexpr std::chrono::milliseconds loopRetryDelay{500};
	static constexpr std::chrono::milliseconds loopRetryLongestDelay{8000};
	static std::chrono::milliseconds loopRetryDelayAfter(int failures);

	static std::shared_ptr<CallAlertSounds> create(Dependencies deps);
	// The state whose calls and settings decide (its sounds switch is
	// followed), and the main queue of the timers when not given before.
	void attach(const std::shared_ptr<AppState> &app, std::shared_ptr<MainQueue> main = nullptr);

	// CallSounds
	void playOneShot(ThemeSound sound, std::int64_t outputDevice, bool voiceMixer) override;
	void handleToneDelivery(const AudioToneDeliveryEvent &event) override;
	void updateIncomingAlertSound() override;
	void updateRingback() override;
	std::int64_t toneOutputDevice() override;
	void playDTMFFeedback(const std::string &digit, bool force) override;
	std::optional<std::filesystem::path> soundFile(ThemeSound sound) override;
	void playLocally(ThemeSound sound, std::optional<std::uint32_t> outputDevice, float volume) override;
	void playKeyToneLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice) override;
	void stopOneShotTones() override;
	// SoundSwitch
	void setSoundsEnabled(bool enabled) override;

	// Whether an alert on the device may be mixed into the call's output.
	bool shouldUseVoiceMixer(std::optional<std::uint32_t> alertDevice) const;
	void callWaitingTimerFired();
	void ringbackStartTimerFired();
	// After the sounds switch changed: stops everything when off, re-evaluates.
	void soundsEnabledDidChange();

	bool callWaitingTimerActive() const { return callWaitingTimer_.active(); }
	bool ringbackStartPending() const { return ringbackStartTimer_.active(); }
	bool isUsingThemeRingback() const { return isUsingThemeRingback_; }

private:
	explicit CallAlertSounds(Dependencies deps) : deps_(std::move(deps)) {}
	std::shared_ptr<AppState> app() const { return app_.lock(); }
	bool bridgeSelected() const;
	void playCallWaitingOnce(AppState &app);
	void stopCallWaitingTimer() { callWaitingTimer_.cancel(); }
	void loopFailed(const std::string &key);

	Dependencies deps_;
	std::weak_ptr<AppState> app_;
	Cancellable callWaitingTimer_;
	Cancellable ringbackStartTimer_;
	Cancellable loopRetry_;
	// Failures in a row of each loop, since it was last stopped here.
	std::map<std::string, int> loopFailures_;
	Cancellable soundsObserver_;
	bool isUsingThemeRingback_ = false;
};

} // namespace rovuzo
