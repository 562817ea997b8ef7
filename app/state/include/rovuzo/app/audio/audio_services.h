// The application state's audio controller, made of its audio services: the
// device lists with their monitor and the sleep and wake watch, device gain
// observation, profile selection and apply, device prep with the engine
// prewarm leases and call-setup prewarms, the microphone permission, and call
// statistics with the audio-quality intake. Each service reaches the others
// through hooks wired here, holding them weakly.
//
// Created before the state (it goes into AppState::Dependencies::audio);
// attach() hands every service the state and must run before
// AppState::start(). Main thread only, like the services; their background
// queues are supplied or made here.
#pragma once

#include <rovuzo/app/audio/audio_device_refresh.h>
#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/app/audio/audio_profile_control.h>
#include <rovuzo/app/audio/audio_warmup.h>
#include <rovuzo/app/audio/device_gain_observer.h>
#include <rovuzo/app/audio/microphone_permission.h>
#include <rovuzo/app/journal/call_statistics.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rovuzo {

namespace platform {
class AudioDeviceProvider;
} // namespace platform

class AudioServices final : public AudioController {
public:
	// What the desktop around the state supplies. Every member may be left
	// empty; the comment says what then happens.
	struct Platform {
		// The microphone authorisation number (0 to 3). None: the sound
		// server's answer to a short record probe on its default source.
		std::function<int()> authorizationStatus = nullptr;
		// Asks for microphone access. None: completes at once with the
		// status read again.
		std::function<void(std::function<void(bool granted)>)> requestAccess = nullptr;
		// Where device changes come from. None: the sound server.
		std::shared_ptr<platform::AudioDeviceProvider> provider = nullptr;
		// The system's sleep and wake. None: never reported.
		SleepWakeSource sleepWake = nullptr;
		// Calls the handler on the main thread whenever the application
		// becomes active, until the token is released. None: never.
		std::function<std::shared_ptr<void>(std::function<void()> activated)> activation = nullptr;
		// Reset the sound player's and the key-tone player's outputs with a
		// reason. None: that player has no outputs to reset.
		std::function<void(const std::string &reason)> resetSoundOutputs = nullptr;
		std::function<void(const std::string &reason)> resetDTMFOutputs = nullptr;
		// Stops the stack so that new echo-cancellation settings take
		// effect; true when it stopped. None: the state's own conditional
		// restart.
		std::function<bool(const std::string &reason)> restartSipStack = nullptr;
		// Open a settings address or the settings application; true when
		// it opened. None: nothing opens and the failure is logged.
		std::function<bool(const std::string &url)> openURL = nullptr;
		std::function<bool(const std::string &path)> openApplication = nullptr;
	};

	struct Dependencies {
		std::shared_ptr<SipEngine> engine;
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<Clock> clock;
		std::shared_ptr<TextLog> log;
		std::shared_ptr<JournalRecorder> journal;
		std::shared_ptr<CallSounds> sounds;
		std::shared_ptr<const AudioHardwareView> hardware;
		// Where ROVUZO_ENGINE_AUDIO_DRIVER is read. None: the process-wide map.
		std::shared_ptr<EngineEnvironment> environment = nullptr;
		// "rovuzo.audio.devices.refresh", "rovuzo.coreaudio.monitor" and
		// "rovuzo.callstats.timer". None: a queue of that name is made here.
		std::shared_ptr<SerialQueue> refreshQueue = nullptr;
		std::shared_ptr<SerialQueue> monitorQueue = nullptr;
		std::shared_ptr<SerialQueue> statsTimerQueue = nullptr;
		Platform platform = {};
	};

	static std::shared_ptr<AudioServices> create(Dependencies deps);
	~AudioServices() override;
	AudioServices(const AudioServices &) = delete;
	AudioServices &operator=(const AudioServices &) = delete;

	// Hands every service the state (held weakly).
	void attach(const std::shared_ptr<AppState> &app);

	AudioWarmup &warmup() const { return *warmup_; }
	AudioProfileControl &profiles() const { return *profiles_; }
	AudioDeviceRefresh &devices() const { return *devices_; }
	DeviceGainObserver &gains() const { return *gains_; }
	MicrophonePermission &permission() const { return *permission_; }
	CallStatistics &statistics() const { return *statistics_; }

	// ---- AudioController
	int microphoneAuthorizationStatus() override;
	void applyProfile(const std::string &id, const std::string &reason, bool startup) override;
	void refreshDevicesSync(const std::string &reason) override;
	void startAudioDeviceMonitor() override;
	void installWorkspaceObservers() override;
	void scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs) override;
	void activateSoundDevices(const std::string &reason, int callId) override;
	void applySoundDevicesToEngine() override;
	EngineAudioDriver effectiveAudioDriver() override;
	std::optional<int> remoteIncomingCallPrewarmCallId() override;
	std::optional<MonoTime> remoteIncomingCallPrewarmStartedAt() override;
	void startRemoteIncomingCallPrewarm(int callId) override;
	void stopRemoteIncomingCallPrewarm(const std::string &reason) override;
	void bindOutgoingCallPrewarm(int callId) override;
	void stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason) override;
	void startCallStatsSampling(int callId, const std::string &reason) override;
	void stopCallStatsSampling(int callId, const std::string &reason) override;
	void snapshotFinalCallStats(int callId, const std::string &reason) override;
	bool isFinalStatsInFlight(int callId) override;
	void scheduleAudioDebugSnapshots(int callId, const std::string &reason) override;
	void cancelAudioDebugSnapshots(int callId, const std::string &reason) override;
	void recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats) override;
	void forgetCallStatistics(int callId) override;
	void callStatsSamplingSettingsChanged() override;
	void callStatsJournalModeChanged() override;
	void handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &snapshot) override;
	void handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &batch) override;
	AudioContext currentAudioContext() override;
	std::optional<std::pair<std::int64_t, std::int64_t>> availableProfileDevices(
		const std::string &profileId) override;
	void applyDeferredProfilePromotionIfIdle(const std::string &reason) override;
	void resetDTMFOutputsAfterCall(const std::string &reason) override;
	void resetEnginePrewarmState(const std::string &reason) override;
	bool ensureMicrophoneAccess(const std::string &action) override;
	bool shouldDeferPendingProfileRequest() override;
	PendingRecovery deferAutomaticProfileRecoveryIfBusy(const std::string &reason) override;
	std::pair<std::int64_t, std::int64_t> currentDevices() override;
	void applyEchoCancellation(const AudioProfile &profile, const std::string &reason) override;
	void applyMicGain(const AudioProfile &profile, const std::string &reason) override;
	void applyResolvedProfile(const AudioProfile &profile, std::int64_t capture, std::int64_t playback,
		const std::string &reason) override;
	void startOutgoingCallPrewarm(const std::string &reason) override;
	void cancelAudioDevicePrepForCallStart(const std::string &context) override;
	bool audioDevicePrepStartScheduled() override;
	void startAudioDevicePrep(const std::string &reason) override;
	void cancelAudioDevicePrep(const std::string &reason) override;
	std::optional<std::string> audioDevicePrepReason() override;
	void setAudioDevicePrepEnabled(bool enabled, const std::string &reason) override;
	void setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason) override;
	void observeDeviceGains(const std::string &reason) override;
	void resetDeviceGainTracking() override;

private:
	struct Links;
	explicit AudioServices(Dependencies deps);

	Dependencies deps_;
	std::shared_ptr<Links> links_;
	std::weak_ptr<AppState> app_;
	std::shared_ptr<AudioWarmup> warmup_;
	std::shared_ptr<AudioProfileControl> profiles_;
	std::shared_ptr<DeviceGainObserver> gains_;
	std::shared_ptr<AudioDeviceRefresh> devices_;
	std::shared_ptr<MicrophonePermission> permission_;
	std::shared_ptr<CallStatistics> statistics_;
	std::shared_ptr<void> activationWatch_;
};

} // namespace rovuzo
