// Keeping the audio hardware warm ahead of calls.
//
// Engine prewarm leases: each feature that wants the engine's audio devices
// open without a call holds a named lease (EnginePrewarmReason); the engine's
// prewarm is on while any lease is held, the engine is started and the
// microphone is authorised. A hand-off from one non-empty lease set to another
// never switches it off in between.
//
// Audio device prep opens the devices for a configured time (3.5 s by default)
// when a call is likely, holding the audioDevicePrep lease; before that it
// saves the playback device's output volume and sets it back afterwards when
// it rose by at least half a percentage point.
//
// Call-setup prewarms: the outgoing-call prewarm (taken when a call is placed,
// released when audio flows, the call fails or ends, or 2 s later when no call
// was created) and the remote incoming-call prewarm (taken for a ringing call
// that a USB headset may answer with its hook switch).
//
// Main thread only. Every work item runs on the main queue, holds this object
// weakly and does nothing once it or the application state is gone.
#pragma once

#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/uuid.h>
#include <rovuzo/platform/audio_hardware.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace rovuzo {

class AppState;

// Names an audio device in log lines without its name: "system-default" for
// the default input (-1, input) or output (-2, output); otherwise "device."
// and a keyed hash over the salt, the direction and the device's UID (or its
// id when it has none). The same device gives the same token within one run.
// Reads the UID from the sound server; callable from any thread.
std::string deviceDiagnosticToken(std::int64_t deviceId, bool isOutput, const Uuid &sessionSalt);

// The reasons as a log list: their texts sorted and joined with ",".
std::string enginePrewarmReasonList(const std::set<EnginePrewarmReason> &reasons);

class AudioWarmup : public std::enable_shared_from_this<AudioWarmup> {
public:
	using Reasons = std::set<EnginePrewarmReason>;

	static constexpr std::int64_t maximumPrepDurationMs = 10000;
	static constexpr std::chrono::seconds outgoingFallbackDelay{2};
	// Half a percentage point of the 0..1 volume scalar.
	static constexpr float minimumVolumeIncrease = 0.005f;

	struct Hooks {
		// The capture and playback devices in force (profile conventions).
		std::function<std::pair<std::int64_t, std::int64_t>()> currentDevices;
		std::function<bool()> isSystemSleeping;
		// The operating system's microphone authorisation number (0 to 3),
		// read directly by the remote incoming-call prewarm.
		std::function<int()> microphoneAuthorizationStatus;
	};

	struct Dependencies {
		std::shared_ptr<SipEngine> engine;
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<Clock> clock;
		std::shared_ptr<TextLog> log;
		Hooks hooks;
	};

	static std::shared_ptr<AudioWarmup> create(Dependencies deps);
	AudioWarmup(const AudioWarmup &) = delete;
	AudioWarmup &operator=(const AudioWarmup &) = delete;
	~AudioWarmup();

	// The application state whose settings, calls, microphone state and
	// token salt are read, and whose pending call a prep stop places.
	void attach(std::weak_ptr<AppState> app);

	// ---- leases

	// The only way the lease set changes (besides the reset); logs a
	// hand-off between two different non-empty sets, then syncs the engine.
	void updateEnginePrewarmLeases(const Reasons &removing, const Reasons &adding, const std::string &context);
	// Tells the engine only about changes; never prewarms without the
	// microphone; does nothing while the engine is stopped.
	void syncEnginePrewarmEnabled(const std::string &context);
	const Reasons &enginePrewarmReasons() const { return reasons_; }
	bool enginePrewarmEnabled() const { return engineEnabled_; }
	// After a stack restart: drops every lease, the prewarms and prep, and
	// restores the saved volumes.
	void resetEnginePrewarmState(const std::string &reason);

	// ---- audio device prep

	// Arms a start after `delayMs` (a new schedule replaces a pending one).
	void scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs);
	// Starts now (or re-arms the end of a running prep).
	void startAudioDevicePrep(const std::string &reason);
	// The end of a running prep; normally run by its own work item.
	void stopAudioDevicePrep(const std::string &reason);
	// Cancels a scheduled start and a running prep; always logs.
	void cancelAudioDevicePrep(const std::string &reason);
	// Ends prep because a call starts; with a hand-off the lease passes to
	// that reason in one update.
	void cancelAudioDevicePrepForCallStart(
		const std::string &context, std::optional<EnginePrewarmReason> handoffTo = std::nullopt);
	// The settings entries; each change is saved.
	void setAudioDevicePrepEnabled(bool enabled, const std::string &reason);
	void setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason);

	bool audioDevicePrepStartScheduled() const { return prepStartWorkItem_.active(); }
	bool audioDevicePrepRunning() const { return prepStopWorkItem_.active(); }
	const std::optional<std::string> &audioDevicePrepReason() const { return prepReason_; }

	// The device whose output volume is preserved: the playback device in
	// force, the system default output for -2; none otherwise.
	std::optional<std::uint32_t> currentPlaybackAudioDeviceID() const;
	// Saves the device's output volume (replacing an earlier one of the same
	// device); nothing when it cannot be read.
	void preserveOutputVolume(std::uint32_t deviceId);
	// Sets back every saved volume that rose; keeps those whose device is gone.
	void restorePreservedOutputVolumes(const std::string &reason);
	const std::map<std::string, platform::AudioHardware::OutputVolumeSnapshot> &preservedOutputVolumes() const
	{
		return preservedVolumes_;
	}

	std::string deviceDiagnosticToken(std::int64_t deviceId, bool isOutput) const;

	// ---- call-setup prewarms

	void startOutgoingCallPrewarm(const std::string &reason);
	void bindOutgoingCallPrewarm(int callId);
	// A call id stops only the prewarm bound to it (or one not yet bound).
	void stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason);
	bool outgoingCallPrewarmArmed() const { return outgoingArmedAt_.has_value(); }
	std::optional<int> outgoingCallPrewarmCallId() const { return outgoingCallId_; }

	void startRemoteIncomingCallPrewarm(int callId);
	void stopRemoteIncomingCallPrewarm(const std::string &reason);
	std::optional<int> remoteIncomingCallPrewarmCallId() const { return incomingCallId_; }
	std::optional<MonoTime> remoteIncomingCallPrewarmStartedAt() const { return incomingStartedAt_; }

private:
	explicit AudioWarmup(Dependencies deps);
	std::shared_ptr<AppState> app() const { return app_.lock(); }
	void log(const std::string &line) const { deps_.log->append(line); }
	bool prepEnabled() const;
	std::int64_t storedPrepDurationMs() const;
	bool microphoneAuthorized() const;
	bool hasCalls() const;
	std::pair<std::int64_t, std::int64_t> currentDevices() const;
	std::int64_t elapsedMs(MonoTime since) const;
	void outgoingFallbackFired();

	Dependencies deps_;
	std::weak_ptr<AppState> app_;

	Reasons reasons_;
	bool engineEnabled_ = false;

	Cancellable prepStartWorkItem_;
	Cancellable prepStopWorkItem_;
	std::optional<MonoTime> prepStartedAt_;
	std::optional<std::string> prepReason_;
	std::map<std::string, platform::AudioHardware::OutputVolumeSnapshot> preservedVolumes_;

	std::optional<MonoTime> outgoingArmedAt_;
	std::optional<int> outgoingCallId_;
	Cancellable outgoingFallbackWorkItem_;
	std::optional<int> incomingCallId_;
	std::optional<MonoTime> incomingStartedAt_;
};

} // namespace rovuzo
