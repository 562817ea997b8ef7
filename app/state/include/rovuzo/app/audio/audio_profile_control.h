// Choosing and applying the audio profile in force, and handing the devices
// to the engine around calls.
//
// Selection: a profile is chosen by id, by "auto" (the best available one
// now) or by the automatic evaluation after every device-list change while
// automatic switching is on. The list order is the priority; a profile with
// echo cancellation wins wherever it is available, one without (a headset
// profile) only when its output is a USB or Bluetooth device. A request whose
// devices are not enumerated yet stays pending; automatic changes wait while
// a call runs on a working route; a profile the user picked by hand while
// automatic switching is on is pinned and comes back with its devices.
// Failures only set profileError and log; nothing throws.
//
// Apply: resolves the profile's devices to the present ones, publishes them
// (currentCaptureDevice, currentPlaybackDevice), brings the engine's echo
// cancellation and noise suppression in line (through the audio bridge at
// once, otherwise by restarting the stack, deferred during calls), sets the
// microphone gain, hands the devices to the engine and arms device prep.
//
// Activation: hands the devices in force to the engine before a call and when
// its audio starts, and logs the devices' timing from the device-refresh
// queue, never the main thread.
//
// Main thread only; the timing log jobs run on the device-refresh queue with
// values copied beforehand.
#pragma once

#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/audio/audio_profile_editor.h>
#include <rovuzo/app/audio/audio_warmup.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rovuzo {

class AppState;

// "off" without gain, else the percent clamped to 0..400 followed by "%".
std::string micGainDescription(const AudioProfile &profile);

class AudioProfileControl : public std::enable_shared_from_this<AudioProfileControl> {
public:
	static constexpr std::int64_t profileSwitchWarmupMs = 1200;
	static constexpr std::int64_t prepAfterApplyDelayMs = 250;

	struct Hooks {
		// The device-list refreshes: asynchronous with a reason, and synchronous.
		std::function<void(bool force, const std::string &reason)> refreshDevices;
		std::function<void(bool force)> refreshDevicesSync;
		// The audio driver in force.
		std::function<EngineAudioDriver()> effectiveAudioDriver;
		// Stops the stack for a restart; true when it stopped at once (the
		// caller starts it again). None: the state's own conditional restart.
		std::function<bool(const std::string &reason)> restartSipStack;
	};

	struct Dependencies {
		std::shared_ptr<SipEngine> engine;
		std::shared_ptr<MainQueue> main;
		// "rovuzo.audio.devices.refresh": the timing log jobs run here.
		std::shared_ptr<SerialQueue> refreshQueue;
		std::shared_ptr<TextLog> log;
		std::shared_ptr<const AudioHardwareView> hardware;
		std::shared_ptr<AudioWarmup> warmup;
		std::shared_ptr<CallSounds> sounds;
		Hooks hooks;
	};

	static std::shared_ptr<AudioProfileControl> create(Dependencies deps);
	AudioProfileControl(const AudioProfileControl &) = delete;
	AudioProfileControl &operator=(const AudioProfileControl &) = delete;

	void attach(std::weak_ptr<AppState> app);

	// The devices in force (profile conventions); set only by an apply.
	Published<std::int64_t> currentCaptureDevice{std::int64_t(-1)};
	Published<std::int64_t> currentPlaybackDevice{std::int64_t(-2)};
	std::pair<std::int64_t, std::int64_t> currentDevices() const
	{
		return {currentCaptureDevice.get(), currentPlaybackDevice.get()};
	}

	// ---- selection

	struct ApplyRequest {
		std::optional<std::string> id; // a profile id or "auto"; none: the selection
		std::string reason;
		std::optional<std::string> restoreSelection = std::nullopt;
		bool explicitUser = false;
		bool refreshDeviceLists = false;
	};
	void applyProfile(const ApplyRequest &request);
	std::optional<AudioProfile> bestAvailableProfile() const;
	// The evaluations after an asynchronous and a synchronous device refresh.
	void evaluateAutomaticProfile(const std::string &reason);
	void evaluateAutomaticProfileSync();
	AudioController::PendingRecovery deferAutomaticProfileRecoveryIfBusy(const std::string &reason);
	bool activeRouteIsHealthy() const;
	// When the calls have ended: retries a pending request or applies (or
	// discards) the promotion deferred during the calls.
	void applyDeferredProfilePromotionIfIdle(const std::string &reason);

	bool isApplyingProfile() const { return applying_; }
	const std::optional<std::string> &deferredAudioProfilePromotionId() const { return deferredPromotionId_; }

	// The profile's devices resolve, and both are available.
	bool isProfileAvailable(const AudioProfile &profile) const;
	bool isCaptureDeviceAvailable(std::int64_t id) const;
	bool isPlaybackDeviceAvailable(std::int64_t id) const;

	// ---- apply

	std::optional<std::pair<std::int64_t, std::int64_t>> resolvedProfileDevices(const AudioProfile &profile) const;
	void applyResolvedProfile(const AudioProfile &profile, std::int64_t capture, std::int64_t playback,
		const std::string &reason, bool clearPendingRequest);
	void applyEchoCancellation(const AudioProfile &effective, const std::string &reason);
	void applyMicGain(const AudioProfile &effective, const std::string &reason);

	// The echo-cancellation restart owed once the calls have ended.
	std::optional<std::string> pendingEngineAecRestartReason() const;
	// The last-applied echo-cancellation values as one log text ("?" for unset).
	std::string aecSettingsSummary() const;

	// ---- activation around calls

	void activateCurrentSoundDevices(const std::string &reason);
	void applySoundDevicesToEngine();
	bool pendingProfileRequestHoldsDevices() const;
	// Two lines ("capture:" then "playback:") from the refresh queue.
	void logCoreAudioTiming(
		const std::string &reason, std::optional<int> callId, std::optional<std::string> callUUID);

private:
	explicit AudioProfileControl(Dependencies deps);
	std::shared_ptr<AppState> app() const { return app_.lock(); }
	void log(const std::string &line) const { deps_.log->append(line); }
	std::string token(const AudioProfile &profile) const;
	std::string token(const std::optional<AudioProfile> &profile) const;
	void applyAutomatic(AppState &a, const ApplyRequest &request, AudioProfileSelectionIntent intent);
	void applyNamed(
		AppState &a, const std::string &id, const ApplyRequest &request, AudioProfileSelectionIntent intent);
	void evaluate(const std::string &reason, bool sync);
	void restoreSelection(AppState &a, const ApplyRequest &request);
	bool hasCalls() const;
	std::optional<std::uint32_t> resolvedPlayback(std::int64_t id) const;

	Dependencies deps_;
	std::weak_ptr<AppState> app_;
	std::unique_ptr<AudioProfileEditor> availability_;
	bool applying_ = false;
	std::optional<std::string> deferredPromotionId_;
};

} // namespace rovuzo
