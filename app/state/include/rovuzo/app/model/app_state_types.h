// The small value types of the application state: settings panes and
// permissions, the prompts that open the call sheets, the records behind the
// outcome cards and status lists, and the private keys and aggregates of the
// state's bookkeeping. Raw texts match exactly and case-sensitively.
#pragma once

#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/call_operation_context.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>
#include <rovuzo/hid/hook_switch_binding.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The pane shown in the settings window.
enum class SettingsPane { accounts, contacts, audioProfiles, codecs, sounds, calls, remote, network, logging, updates };
inline constexpr EnumCase<SettingsPane> kSettingsPaneCases[] = {{SettingsPane::accounts, "accounts"},
	{SettingsPane::contacts, "contacts"}, {SettingsPane::audioProfiles, "audioProfiles"},
	{SettingsPane::codecs, "codecs"}, {SettingsPane::sounds, "sounds"}, {SettingsPane::calls, "calls"},
	{SettingsPane::remote, "remote"}, {SettingsPane::network, "network"}, {SettingsPane::logging, "logging"},
	{SettingsPane::updates, "updates"}};
inline constexpr EnumTable<SettingsPane> kSettingsPanes{kSettingsPaneCases};
inline std::string_view rawValue(SettingsPane v)
{
	return kSettingsPanes.raw(v);
}

// The microphone permission as last read.
enum class MicrophoneAccessState { notDetermined, restricted, denied, authorized };
inline constexpr EnumCase<MicrophoneAccessState> kMicrophoneAccessStateCases[] = {
	{MicrophoneAccessState::notDetermined, "notDetermined"}, {MicrophoneAccessState::restricted, "restricted"},
	{MicrophoneAccessState::denied, "denied"}, {MicrophoneAccessState::authorized, "authorized"}};
inline constexpr EnumTable<MicrophoneAccessState> kMicrophoneAccessStates{kMicrophoneAccessStateCases};
inline std::string_view rawValue(MicrophoneAccessState v)
{
	return kMicrophoneAccessStates.raw(v);
}
// The platform's authorisation number: 0 to 3 in case order, anything else notDetermined.
MicrophoneAccessState microphoneAccessState(int authorizationStatus);

// One reason for keeping the engine's audio prewarmed.
enum class EnginePrewarmReason { audioDevicePrep, remoteIncomingCallPrewarm, outgoingCallSetup };
inline constexpr EnumCase<EnginePrewarmReason> kEnginePrewarmReasonCases[] = {
	{EnginePrewarmReason::audioDevicePrep, "audio-device-prep"},
	{EnginePrewarmReason::remoteIncomingCallPrewarm, "remote-incoming-call-prewarm"},
	{EnginePrewarmReason::outgoingCallSetup, "outgoing-call-setup"}};
inline constexpr EnumTable<EnginePrewarmReason> kEnginePrewarmReasons{kEnginePrewarmReasonCases};
inline std::string_view rawValue(EnginePrewarmReason v)
{
	return kEnginePrewarmReasons.raw(v);
}

// What a change of the system's network configuration makes the state do.
enum class SystemNetworkRecoveryMode { resetTransports, restartSipStack };
inline constexpr EnumCase<SystemNetworkRecoveryMode> kSystemNetworkRecoveryModeCases[] = {
	{SystemNetworkRecoveryMode::resetTransports, "reset-transports"},
	{SystemNetworkRecoveryMode::restartSipStack, "restart-sip-stack"}};
inline constexpr EnumTable<SystemNetworkRecoveryMode> kSystemNetworkRecoveryModes{kSystemNetworkRecoveryModeCases};
inline std::string_view rawValue(SystemNetworkRecoveryMode v)
{
	return kSystemNetworkRecoveryModes.raw(v);
}

struct PendingSystemNetworkRecovery {
	std::string reason;
	SystemNetworkRecoveryMode mode = SystemNetworkRecoveryMode::resetTransports;
	bool operator==(const PendingSystemNetworkRecovery &) const = default;
};

// The transfer sheet to open for a call.
struct TransferPrompt {
	enum class Kind { blind, attended };
	std::int64_t callId = 0;
	Kind kind = Kind::blind;

	// "blind-12", "attended-7".
	std::string id() const;
	bool operator==(const TransferPrompt &) const = default;
};
std::string_view rawValue(TransferPrompt::Kind kind);
std::optional<TransferPrompt::Kind> transferPromptKindFromRaw(std::string_view raw);

struct MergePrompt {
	std::int64_t callId = 0;
	std::int64_t id() const { return callId; }
	bool operator==(const MergePrompt &) const = default;
};

struct CallInfoPrompt {
	std::int64_t callId = 0;
	std::int64_t id() const { return callId; }
	bool operator==(const CallInfoPrompt &) const = default;
};

// A requested outgoing call that waits for the user to say what happens to the
// calls already connected.
struct OutgoingCallPolicyPrompt {
	Uuid id = Uuid::random();
	std::string target;
	std::int64_t connectedCallCount = 0;
	std::string accountId;
	std::optional<SipCapturePolicy> capturePolicy;
	SipCallOperationContext context;
	bool operator==(const OutgoingCallPolicyPrompt &) const = default;
};

// The card shown after a call ended.
struct CallOutcomeCard {
	std::int64_t callId = 0;
	CallDirection direction = CallDirection::outgoing;
	std::string accountName;
	std::string remoteURI;
	std::optional<std::string> remoteDisplayName;
	std::optional<std::string> remoteCallerNumber;
	std::string label;
	std::optional<std::string> detail;
	WallTime at{};
	std::int64_t id() const { return callId; }
	bool operator==(const CallOutcomeCard &) const = default;
};

// One entry of the status window's transport list; every event gets a fresh id,
// so two events made from the same values differ.
struct TransportEvent {
	TransportEvent(WallTime at, std::int64_t state, std::int64_t status, std::string info)
	    : id(Uuid::random()), at(at), state(state), status(status), info(std::move(info))
	{
	}
	Uuid id;
	WallTime at;
	std::int64_t state;
	std::int64_t status;
	std::string info;
	bool operator==(const TransportEvent &) const = default;
};

// The registration state of one line.
struct RegistrationState {
	std::int64_t statusCode = 0;
	std::string reason{};
	WallTime updatedAt{};
	std::optional<WallTime> lastOKAt{};
	bool certificateRefused = false;
	std::optional<std::string> plainFailureText{};
	// SHA-256 fingerprint of the certificate the server presented on the
	// failure that refused it; shown for the user to compare and pin.
	std::optional<std::string> presentedCertificateFingerprint{};
	bool operator==(const RegistrationState &) const = default;
};

// An application that can handle call links.
struct URLHandlerAppInfo {
	// The program's own desktop entry id, and the one an older build used.
	static constexpr std::string_view ownBundleIdentifier = "rovuzo.desktop";
	static constexpr std::string_view legacyBundleIdentifier = "org.rovuzo.Softphone.desktop";

	std::string bundleIdentifier;
	std::string displayName;
	std::optional<std::string> path;

	const std::string &id() const { return bundleIdentifier; }
	// "Rovuzo" for this application, "<name> (legacy)" for the older one, else the name.
	std::string displayLabel() const;
	bool operator==(const URLHandlerAppInfo &) const = default;
};

struct URLSchemeHandlerStatus {
	std::string scheme;
	std::optional<URLHandlerAppInfo> defaultHandler;
	std::vector<URLHandlerAppInfo> availableHandlers;
	const std::string &id() const { return scheme; }
	bool operator==(const URLSchemeHandlerStatus &) const = default;
};

// One presence subscription: engine account id, target URI and event package.
struct PresenceKey {
	std::int64_t accId = 0;
	std::string targetUri;
	std::string eventPackage;
	auto operator<=>(const PresenceKey &) const = default;
	bool operator==(const PresenceKey &) const = default;
};

struct RemoteHIDDiscoveryTraceConfig {
	std::int64_t callId = 0;
	std::set<std::string> allowedKeys;
	bool includeTelephony = false;
	bool includeDuplicates = false;
	bool includeUnchangedReports = false;
	std::int64_t maxEvents = 0;
	std::optional<std::int64_t> durationMs;
	bool operator==(const RemoteHIDDiscoveryTraceConfig &) const = default;
};

// The codec part of the engine's environment.
struct EngineCodecEnv {
	bool forceMono = false;
	bool opusStereo = false;
	std::optional<std::int64_t> opusBitrate = 32000;
	std::optional<bool> opusCbr = false;
	bool operator==(const EngineCodecEnv &) const = default;
};

// One statistic over a call's samples; values of 0 or less are not counted.
struct CallStatsMetricAggregate {
	std::int64_t count = 0;
	std::int64_t sum = 0;
	std::int64_t min = std::numeric_limits<std::int64_t>::max();
	std::int64_t max = std::numeric_limits<std::int64_t>::min();
	void add(std::int64_t value);
	// Present once a value was counted; avg = sum / count, truncated toward zero.
	std::optional<CallStatsSummaryMetric> summary() const;
	bool operator==(const CallStatsMetricAggregate &) const = default;
};

// The running statistics of one call.
struct CallStatsAggregate {
	std::int64_t sampleCount = 0;
	CallStatsMetricAggregate rttMean;
	CallStatsMetricAggregate jitterMean;
	CallStatsMetricAggregate jbAvgDelay;
	void add(const CallStats &sample);
	CallStatsSummary summary() const;
	bool operator==(const CallStatsAggregate &) const = default;
};

// The three hook-switch bindings known without configuration.
const std::vector<HookSwitchBinding> &builtInHookSwitchBindings();
// Report-based: triggered by a report difference or callback, or without a
// trigger but with byte differences.
bool isReportBased(const HookSwitchBinding &binding);

} // namespace rovuzo
