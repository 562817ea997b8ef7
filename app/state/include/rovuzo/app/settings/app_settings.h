// The application settings and what the engine reads from them.
#pragma once

#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/hid/hook_switch_binding.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rovuzo {

// The application settings kept in config.ini outside the line sections.
struct AppSettings {
	// ui
	bool showDeviceGain = false;
	bool showDialPad = true;
	// logging
	bool loggingEnabled = false;
	SipTraceMode sipTraceMode = SipTraceMode::off;
	bool sipSummaryEnabled = true;
	SipCaptureContentMode sipCaptureDefaultContentMode = SipCaptureContentMode::headers;
	bool callStatsSamplingEnabled = true;
	CallStatsJournalMode callStatsJournalMode = CallStatsJournalMode::summary;
	std::int64_t callStatsSamplingInterval = 5; // seconds: 2, 5 or 10
	// sounds
	bool soundsEnabled = true;
	DTMFFeedbackMode dtmfFeedbackMode = DTMFFeedbackMode::mask;
	// engine
	EngineAudioLatencyProfile engineAudioLatency = EngineAudioLatencyProfile::default_;
	EngineAudioDriver engineAudioDriver = EngineAudioDriver::rovuzoBridge;
	bool engineAudioDriverUserConfigured = false;
	EngineLogLevel engineLogLevel = EngineLogLevel::info;
	// sip
	SipStackSettings sipSettings;
	// calls
	bool autoHangEnabled = false;
	std::int64_t autoHangSeconds = 35;
	bool audioDevicePrepEnabled = true;
	std::int64_t audioDevicePrepDurationMs = 3500;
	NewOutgoingCallPolicy newOutgoingCallPolicy = NewOutgoingCallPolicy::ask;
	bool doNotDisturb = false;
	IncomingCallPolicy incomingCallPolicy = IncomingCallPolicy::manual;
	std::int64_t autoAnswerDelaySeconds = 0;
	std::int64_t autoRejectDelaySeconds = 0;
	bool autoAnswerWhileBusy = false;
	NewOutgoingCallPolicy autoAnswerWhileBusyPolicy = NewOutgoingCallPolicy::parallel;
	IncomingWhileBusyAlert incomingWhileBusyAlert = IncomingWhileBusyAlert::callWaiting;
	bool incomingCallPopupEnabled = true;
	bool askToBecomeDefaultCallHandler = true;
	bool callLinksMayArmSipCapture = false;
	// updates
	bool updatesAutomaticChecksEnabled = true;
	UpdateChannel updatesChannel = UpdateChannel::beta;
	// contacts
	ContactsMode contactsMode = ContactsMode::all;
	bool internalContactsPresenceEnabled = false;
	// remote (headset control)
	bool remoteUSBHIDUserConfigured = false;
	bool remoteUSBHIDEnabled = true;
	bool remoteUSBHIDDiagnosticsEnabled = false;
	bool remoteHeadsetMuteSyncEnabled = false;
	std::vector<HookSwitchBinding> remoteHookSwitchBindings;
	// codecs
	std::vector<CodecProfile> globalCodecPrefs = CodecProfile::defaults();

	bool operator==(const AppSettings &) const = default;
};

// The Opus bitrate and CBR flag of the highest-priority Opus entry (first of
// equals, enabled or not); both absent without one.
std::pair<std::optional<std::int64_t>, std::optional<bool>> opusCodecEnvParameters(
	const std::vector<CodecProfile> &codecs);

} // namespace rovuzo
