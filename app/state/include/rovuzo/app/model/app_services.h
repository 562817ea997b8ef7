// The services around the application state that live in other parts of the
// application (journal store, contacts, sounds, headset, audio devices, the
// incoming-call panel, the stack and network control, the desktop shell). The
// state reaches each through one of these interfaces so that tests can record
// what it asked for. All are called on the main thread.
#pragma once

#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/common/theme_sound.h>
#include <rovuzo/core/audio/tone_delivery.h>
#include <rovuzo/core/diagnostics/sip_capture_store.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/call_reconnect.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/journal/contact_presence.h>
#include <rovuzo/core/quality/audio_diagnostic_trace.h>
#include <rovuzo/core/quality/audio_quality_source_snapshot.h>
#include <rovuzo/core/support/observable.h>
#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/hid/discovery_trace.h>
#include <rovuzo/hid/hook_intent.h>
#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/mute_policy.h>
#include <rovuzo/hid/remote_control_event.h>
#include <rovuzo/platform/network_state.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo {

// The call journal store: appends records and folds them into the journal window.
class JournalRecorder {
public:
	virtual ~JournalRecorder() = default;
	virtual void record(const CallJournalEvent &event) = 0;
	virtual void reload(bool force) = 0;
	// Reads the call's SIP capture manifest again (after the capture
	// changed); callable from any thread.
	virtual void refreshCaptureManifest(const std::string & /*callUUID*/) {}
	// Returns once the records handed over so far are written; a store that
	// writes at once has nothing to do.
	virtual void flush() {}
};

// The contacts store.
class ContactsDirectory {
public:
	virtual ~ContactsDirectory() = default;
	// Loads the contacts once at start.
	virtual void bootstrap(const std::string &reason) = 0;
	// Reads the contacts file and the address book again.
	virtual void reload(const std::string &reason) = 0;
	// Sent after every merge of the contact list, changed or not.
	virtual Subject<void> &contactsChanged() = 0;
	// The merged list: internal contacts first.
	virtual std::vector<ContactRecord> contactList() const = 0;
	// The contact for a remote URI and an optional caller number.
	virtual std::optional<ContactRecord> resolve(
		const std::string &remoteURI, const std::optional<std::string> &callerNumber) = 0;
	virtual void updatePresence(
		const std::string &contactId, ContactPresenceState state, const std::string &reason) = 0;
	// Forgets every presence state (nothing happens when none is held).
	virtual void clearPresenceStates(const std::string &reason) = 0;
};

// The call sounds.
class CallSounds {
public:
	virtual ~CallSounds() = default;
	// `voiceMixer`: play through the audio bridge's tone bus.
	virtual void playOneShot(ThemeSound sound, std::int64_t outputDevice, bool voiceMixer) = 0;
	virtual void handleToneDelivery(const AudioToneDeliveryEvent &event) = 0;
	// The ringtone or call-waiting tone for the ringing incoming calls.
	virtual void updateIncomingAlertSound() = 0;
	// The application's ringback while an outgoing call rings without audio.
	virtual void updateRingback() = 0;
	// The output device for in-call tones.
	virtual std::int64_t toneOutputDevice() = 0;
	// The local feedback of a sent DTMF digit; `force` plays it even where the
	// sound settings would mask it (the audio bridge mixes it into the call).
	virtual void playDTMFFeedback(const std::string &digit, bool force) = 0;
	// The settings' sound tests. The sound's file in the user's sounds folder
	// or the program's, none when it has none.
	virtual std::optional<std::filesystem::path> soundFile(ThemeSound sound) = 0;
	// Plays the sound once on the device's own output (none: the default
	// output); nothing while sounds are off or without a file.
	virtual void playLocally(ThemeSound sound, std::optional<std::uint32_t> outputDevice, float volume) = 0;
	// Plays the key's tone once on the device's own output, sounds on or off.
	virtual void playKeyToneLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice) = 0;
	// Stops the one-shot tones still playing (a dismissed card or status line).
	virtual void stopOneShotTones() = 0;
};

// The headset and USB HID telephony control (the remote control manager and
// its USB HID remote).
class HeadsetRemote {
public:
	virtual ~HeadsetRemote() = default;
	// Events arrive on any thread; the state hops them to the main queue.
	virtual void setEventRelay(std::function<void(const RemoteControlEvent &)> relay) = 0;
	virtual bool usbHIDEnabled() const = 0;
	virtual void setUsbHIDEnabled(bool enabled) = 0;
	virtual void start(const std::string &reason) = 0;
	virtual void stop(const std::string &reason) = 0;
	virtual void setDiagnosticsEnabled(bool enabled) = 0;
	virtual void setHeadsetMuteSync(bool enabled) = 0;
	virtual void setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings) = 0;
	virtual void setMuteIndicator(bool muted) = 0;
	virtual void setOffHookIndicator(bool offHook) = 0;
	// The call a headset press targets now.
	virtual void setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
		RemoteHookCallPhase phase, const std::string &reason) = 0;
	// Hook-switch learning on the headsets present now: the number of
	// devices it watches, none when the remote is not running (nothing is
	// learnt then).
	virtual std::optional<std::size_t> startHookSwitchLearning() = 0;
	virtual void stopHookSwitchLearning() = 0;
	// Switches the HID discovery trace on for the devices (keys
	// "vendor:product") with `context` in every line, or off.
	virtual void configureDiscoveryTrace(bool enabled, const std::set<std::string> &allowedDeviceKeys,
		const std::string &context, const HIDDiscoveryTraceSettings &settings) = 0;
};

// What a journal record says about the audio in force.
struct AudioContext {
	std::optional<std::string> profileName;
	std::optional<std::string> captureDeviceName;
	std::optional<std::string> playbackDeviceName;
	bool operator==(const AudioContext &) const = default;
};

// Audio devices, profiles, prewarm and per-call statistics.
class AudioController {
public:
	virtual ~AudioController() = default;
	// The platform's microphone authorisation number (0 to 3).
	virtual int microphoneAuthorizationStatus() = 0;
	virtual void applyProfile(const std::string &id, const std::string &reason, bool startup) = 0;
	virtual void refreshDevicesSync(const std::string &reason) = 0;
	virtual void startAudioDeviceMonitor() = 0;
	virtual void installWorkspaceObservers() = 0;
	virtual void scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs) = 0;
	virtual void activateSoundDevices(const std::string &reason, int callId) = 0;
	virtual void applySoundDevicesToEngine() = 0;
	virtual EngineAudioDriver effectiveAudioDriver() = 0;
	virtual std::optional<int> remoteIncomingCallPrewarmCallId() = 0;
	// When the headset incoming-call prewarm started; none when it runs for no call.
	virtual std::optional<MonoTime> remoteIncomingCallPrewarmStartedAt() = 0;
	virtual void startRemoteIncomingCallPrewarm(int callId) = 0;
	virtual void stopRemoteIncomingCallPrewarm(const std::string &reason) = 0;
	virtual void bindOutgoingCallPrewarm(int callId) = 0;
	virtual void stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason) = 0;
	virtual void startCallStatsSampling(int callId, const std::string &reason) = 0;
	virtual void stopCallStatsSampling(int callId, const std::string &reason) = 0;
	// Once per call; the call counts as in flight until the sample is written.
	virtual void snapshotFinalCallStats(int callId, const std::string &reason) = 0;
	virtual bool isFinalStatsInFlight(int callId) = 0;
	virtual void scheduleAudioDebugSnapshots(int callId, const std::string &reason) = 0;
	virtual void cancelAudioDebugSnapshots(int callId, const std::string &reason) = 0;
	virtual void recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats) = 0;
	// Forgets the call's statistics and quality state.
	virtual void forgetCallStatistics(int callId) = 0;
	virtual void handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &snapshot) = 0;
	virtual void handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &batch) = 0;
	virtual AudioContext currentAudioContext() = 0;
	// The capture and playback device ids of the profile (the first profile or
	// the built-in default when the id is unknown), when both are present and
	// available.
	virtual std::optional<std::pair<std::int64_t, std::int64_t>> availableProfileDevices(
		const std::string &profileId) = 0;
	virtual void applyDeferredProfilePromotionIfIdle(const std::string &reason) = 0;
	virtual void resetDTMFOutputsAfterCall(const std::string &reason) = 0;
	// Forgets every prewarm lease and device preparation (the stack restarts).
	virtual void resetEnginePrewarmState(const std::string &reason) = 0;

	// True when the microphone may be used; otherwise logs "Blocked <action>:
	// ..." and, when never asked, starts the permission request.
	virtual bool ensureMicrophoneAccess(const std::string &action) = 0;
	// A pending automatic profile request that must still wait.
	virtual bool shouldDeferPendingProfileRequest() = 0;
	enum class PendingRecovery { nonePending, deferred, applied };
	// Applies a pending automatic profile request unless calls keep it waiting.
	virtual PendingRecovery deferAutomaticProfileRecoveryIfBusy(const std::string &reason) = 0;
	// The capture and playback devices in use.
	virtual std::pair<std::int64_t, std::int64_t> currentDevices() = 0;
	virtual void applyEchoCancellation(const AudioProfile &profile, const std::string &reason) = 0;
	virtual void applyMicGain(const AudioProfile &profile, const std::string &reason) = 0;
	// Applies the profile and switches to the given devices.
	virtual void applyResolvedProfile(const AudioProfile &profile, std::int64_t capture, std::int64_t playback,
		const std::string &reason) = 0;
	// Takes the outgoing-call engine prewarm; it ends by itself after 2 s
	// when no call is created.
	virtual void startOutgoingCallPrewarm(const std::string &reason) = 0;
	// Cancels a scheduled or running device preparation so a call can take the devices.
	virtual void cancelAudioDevicePrepForCallStart(const std::string &context) = 0;
	// True while a start of device preparation is scheduled.
	virtual bool audioDevicePrepStartScheduled() = 0;
	virtual void startAudioDevicePrep(const std::string &reason) = 0;
	// Cancels a scheduled start and a running preparation; always logs.
	virtual void cancelAudioDevicePrep(const std::string &reason) = 0;
	// The reason of the running device preparation; none while none runs.
	virtual std::optional<std::string> audioDevicePrepReason() = 0;
	// The warm-up's settings entries: each stores and saves a changed value
	// (the duration held to 0…10000 ms); enabling schedules a warm-up now,
	// disabling cancels a pending or running one.
	virtual void setAudioDevicePrepEnabled(bool enabled, const std::string &reason) = 0;
	virtual void setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason) = 0;
	// The device-gain watch: read the gains now (logging changes), or forget
	// what was read.
	virtual void observeDeviceGains(const std::string &reason) = 0;
	virtual void resetDeviceGainTracking() = 0;
	// After the call-statistics settings changed: saves, then (re)starts or
	// stops sampling; a summary-only journal drops the counter-delta gates.
	virtual void callStatsSamplingSettingsChanged() = 0;
	virtual void callStatsJournalModeChanged() = 0;
};

// The incoming-call panel and accessibility announcements.
class CallPresenter {
public:
	virtual ~CallPresenter() = default;
	virtual void showIncomingCallPopup(int callId, const std::string &reason) = 0;
	virtual void closeIncomingCallPopup(int callId) = 0;
	virtual void announce(const std::string &text) = 0;
};

// Stack, registration, capture and network operations of the state's
// stack-control half.
class StackControl {
public:
	virtual ~StackControl() = default;
	// A call's SIP capture in the capture store, named by the call's journal
	// UUID. Each returns the capture's manifest as stored, none when the store
	// failed (or, for finalize and the manifest, when there is no capture).
	// Begins the capture, or returns the existing one unchanged.
	virtual std::optional<SipCaptureManifest> beginSipCapture(const std::string &callUUID, int callId,
		std::optional<std::string> direction, std::optional<std::string> remoteURI,
		const SipCapturePolicy &policy) = 0;
	// Stores one frame; the policy, direction and remote URI only matter
	// when the capture has no manifest yet.
	virtual std::optional<SipCaptureManifest> appendSipCapture(const SipTraceFrame &frame,
		const std::string &callUUID, const SipCapturePolicy &policy, std::optional<std::string> direction,
		std::optional<std::string> remoteURI) = 0;
	virtual std::optional<SipCaptureManifest> finalizeSipCapture(const std::string &callUUID) = 0;
	virtual std::optional<SipCaptureManifest> sipCaptureManifest(const std::string &callUUID) = 0;
};

// The machine's network: the connectivity path and the system network
// configuration. Handlers run on the source's own thread; watching lasts as
// long as the returned token.
class NetworkSources {
public:
	using PathHandler = std::function<void(const platform::NetworkPath &)>;
	using SnapshotHandler = std::function<void(const platform::SystemNetworkSnapshot &snapshot,
		const std::optional<platform::SystemNetworkSnapshot> &previous,
		const std::vector<std::string> &changedKeys)>;
	virtual ~NetworkSources() = default;
	// Reports the current path, then every change of it.
	virtual std::shared_ptr<void> watchPath(PathHandler handler) = 0;
	// Reports a first snapshot (no previous), then every snapshot that differs.
	virtual std::shared_ptr<void> watchSystemNetwork(SnapshotHandler handler) = 0;
};

// The desktop shell around the state.
class AppShell {
public:
	virtual ~AppShell() = default;
	// The version line, e.g. "Rovuzo 1.4.0 (abc1234)".
	virtual std::string versionText() = 0;
	// Starts the main-thread stall watch with the given report.
	virtual void startStallMonitor(std::function<void(std::chrono::milliseconds)> report) = 0;
	virtual void createUpdateManager(UpdateChannel channel, bool automaticallyChecks) = 0;
	virtual void offerDefaultCallLinkHandler(const std::string &reason) = 0;
};

// Background activities with the operating system (keeps the idle process
// reachable). The activity lasts until the returned token is released.
class ProcessActivities {
public:
	virtual ~ProcessActivities() = default;
	virtual std::shared_ptr<void> beginActivity(const std::string &reason) = 0;
};

} // namespace rovuzo
