// Everything the SIP engine reports to the application: one SipEvent per
// report, and the records that only occur inside events. Immutable values,
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <rovuzo/core/audio/tone_delivery.h>
#include <rovuzo/core/engine/call_operation_context.h>
#include <rovuzo/core/engine/sip_failure_text.h>
#include <rovuzo/core/journal/contact_presence.h>
#include <rovuzo/core/quality/audio_diagnostic_trace.h>
#include <rovuzo/core/quality/audio_quality_source_snapshot.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// Payloads defined with their own subsystems; events carry them by shared,
// immutable reference.
struct SipTraceFrame;

// Who sent the request that ended a call.
enum class SipHangupInitiator { local, remote };

inline constexpr EnumCase<SipHangupInitiator> kSipHangupInitiatorCases[] = {
	{SipHangupInitiator::local, "local"}, {SipHangupInitiator::remote, "remote"}};
inline constexpr EnumTable<SipHangupInitiator> kSipHangupInitiators{kSipHangupInitiatorCases};
std::string_view rawValue(SipHangupInitiator initiator);
std::optional<SipHangupInitiator> sipHangupInitiatorFromRaw(std::string_view raw);

// How a call ended, taken from the request that ended it.
struct SipCallEndInfo {
	SipHangupInitiator initiator = SipHangupInitiator::local;
	std::string method{};                             // e.g. "BYE"
	std::optional<int> q850Cause{};                   // from the "Reason" header
	std::optional<std::string> q850Text{};            // the text of that reason
	std::optional<std::string> reasonHeader{};        // the whole "Reason" value
	std::optional<std::string> asteriskHangupCause{}; // "X-Asterisk-HangupCause"
	std::optional<int> asteriskHangupCauseCode{};     // "X-Asterisk-HangupCauseCode"

	bool operator==(const SipCallEndInfo &) const = default;
};

// A call's passage through a network change. Raw values 1 to 8.
enum class SipCallNetworkPhase : int {
	moving = 1,            // moving the call to the new route with a re-INVITE
	moved = 2,             // the re-INVITE succeeded
	rebuilt = 3,           // rebuilt as a new dialog replacing the old one
	failed = 4,            // the move failed; the call cannot continue
	mediaReconnecting = 5, // restoring the media path with hold and resume
	mediaReconnected = 6,  // media flows again
	mediaLost = 7,         // the media path was not restored in time
	addressLost = 8,       // the call's local address disappeared; the call ended
};

constexpr int rawValue(SipCallNetworkPhase phase)
{
	return static_cast<int>(phase);
}
std::optional<SipCallNetworkPhase> sipCallNetworkPhaseFromRaw(int raw); // 1...8, else none

// Why a presence subscription failed.
enum class SipPresenceSubscriptionFailure { unsupported, forbidden, timedOut };

inline constexpr EnumCase<SipPresenceSubscriptionFailure> kSipPresenceSubscriptionFailureCases[] = {
	{SipPresenceSubscriptionFailure::unsupported, "unsupported"},
	{SipPresenceSubscriptionFailure::forbidden, "forbidden"},
	{SipPresenceSubscriptionFailure::timedOut, "timedOut"}};
inline constexpr EnumTable<SipPresenceSubscriptionFailure> kSipPresenceSubscriptionFailures{
	kSipPresenceSubscriptionFailureCases};
std::string_view rawValue(SipPresenceSubscriptionFailure failure);
std::optional<SipPresenceSubscriptionFailure> sipPresenceSubscriptionFailureFromRaw(std::string_view raw);
// The engine's codes 1, 2, 3 in case order; any other code gives none (the report is dropped).
std::optional<SipPresenceSubscriptionFailure> sipPresenceSubscriptionFailureFromEngineCode(int code);

struct SipPresenceFailure {
	SipPresenceSubscriptionFailure kind = SipPresenceSubscriptionFailure::unsupported;
	std::optional<int> statusCode{}; // SIP status of the refusal, absent when none

	bool operator==(const SipPresenceFailure &) const = default;
};

enum class AudioBackendAvailabilityStatus { uninitialized, active, unavailable };

inline constexpr EnumCase<AudioBackendAvailabilityStatus> kAudioBackendAvailabilityStatusCases[] = {
	{AudioBackendAvailabilityStatus::uninitialized, "uninitialized"},
	{AudioBackendAvailabilityStatus::active, "active"},
	{AudioBackendAvailabilityStatus::unavailable, "unavailable"}};
inline constexpr EnumTable<AudioBackendAvailabilityStatus> kAudioBackendAvailabilityStatuses{
	kAudioBackendAvailabilityStatusCases};
std::string_view rawValue(AudioBackendAvailabilityStatus status);
std::optional<AudioBackendAvailabilityStatus> audioBackendAvailabilityStatusFromRaw(std::string_view raw);

enum class AudioBackendIssue {
	none,
	initialization, // the backend failed to start
	selectedRoute,  // the selected audio route is unavailable
	unknown,
};

inline constexpr EnumCase<AudioBackendIssue> kAudioBackendIssueCases[] = {{AudioBackendIssue::none, "none"},
	{AudioBackendIssue::initialization, "initialization"}, {AudioBackendIssue::selectedRoute, "selectedRoute"},
	{AudioBackendIssue::unknown, "unknown"}};
inline constexpr EnumTable<AudioBackendIssue> kAudioBackendIssues{kAudioBackendIssueCases};
std::string_view rawValue(AudioBackendIssue issue);
std::optional<AudioBackendIssue> audioBackendIssueFromRaw(std::string_view raw);

// The state of the audio backend.
struct AudioBackendAvailability {
	AudioBackend configuredBackend = AudioBackend::unknown; // what the configuration asks for
	AudioBackend activeBackend = AudioBackend::unknown;     // what actually carries audio
	AudioBackendAvailabilityStatus status = AudioBackendAvailabilityStatus::uninitialized;
	std::optional<std::int32_t> errorCode{}; // the backend's error when it failed
	AudioBackendIssue issue = AudioBackendIssue::none;
	std::optional<AudioRouteLifecycle> routeLifecycle{}; // absent when not reported
	std::optional<AudioRouteFailure> routeFailure{};     // absent when not reported

	bool operator==(const AudioBackendAvailability &) const = default;
};

// How one outgoing INVITE found its route.
struct SipSignalingRouteSummary {
	std::string operationId{};
	std::string callUUID{};
	std::optional<std::string> selectedTarget{};
	std::optional<std::string> transport{};
	std::optional<std::string> routeSource{};
	bool authenticationContinuationUsed = false;
	int candidateCount = 0;
	int skippedCandidateCount = 0;
	int fallbackCount = 0;
	std::optional<std::int64_t> dnsElapsedMilliseconds{};
	std::optional<std::int64_t> connectElapsedMilliseconds{};
	std::optional<std::int64_t> tlsElapsedMilliseconds{};
	bool inviteTransmitted = false;
	std::optional<std::string> failurePhase{}; // absent on success
	std::optional<int> errorCode{};
	std::optional<int> sipStatusCode{};

	bool operator==(const SipSignalingRouteSummary &) const = default;
};

// One account's registration route as the engine reports it. Optional fields
// are absent when the engine did not report them.
struct SipRegistrationRouteState {
	std::optional<std::uint64_t> accountMappingGeneration{};
	std::uint64_t registrationGeneration = 0;
	std::optional<std::uint64_t> bindingGeneration{};
	std::optional<std::string> bindingRole{};   // "account-preferred", "transaction", "established-dialog"
	std::optional<std::string> routePolicyId{}; // decimal
	std::optional<std::uint64_t> connectionId{};
	std::optional<std::uint64_t> recoveryInMilliseconds{};
	std::optional<std::uint64_t> recoveryFailureCount{};
	std::optional<std::uint64_t> revalidateInMilliseconds{};
	std::optional<std::uint64_t> validForMilliseconds{};
	std::optional<std::uint64_t> nextRetryInMilliseconds{};
	std::optional<std::uint32_t> flowTimerSeconds{};
	std::optional<std::uint32_t> acceptedExpirySeconds{};
	std::uint32_t serviceRouteCount = 0;
	std::optional<std::uint16_t> srvPriority{};
	std::optional<std::uint16_t> bestPriority{};
	std::optional<std::uint16_t> srvWeight{};
	bool registered = false;
	bool usable = false;
	bool pending = false;
	bool recoveryScheduled = false;
	bool promotionPending = false;
	bool outboundNegotiated = false;
	bool serviceRoutePresent = false;
	bool revalidationTTLDerived = false;
	bool retryScheduled = false;
	bool requestPending = false;
	std::optional<std::int32_t> registrationId{}; // SIP outbound reg-id
	bool outboundRequirePresent = false;
	bool outboundPathPresent = false;
	bool outboundPathObPresent = false;
	bool serviceRouteRejected = false;
	std::optional<std::string> selectedTarget{};
	std::optional<std::string> transition{}; // "snapshot", "manual-refresh-requested", ...

	// Any of pending, recoveryScheduled, promotionPending, retryScheduled, requestPending.
	bool isNativeRouteOperationActive() const
	{
		return pending || recoveryScheduled || promotionPending || retryScheduled || requestPending;
	}
	bool isUsableForOutgoingRequest() const { return registered && usable; }

	bool operator==(const SipRegistrationRouteState &) const = default;
};

// The payload of each SipEvent case, named as the case. Elements in order.
namespace sip_event {

struct log {
	std::string line;
};
struct registration {
	int accId;
	int status; // 100 registering, 0 unregistering, else the outcome's SIP status
	std::string reason;
	// Where a failure's status and reason came from: the engine's own error
	// (TLS verification, DNS, transport) or a server's response.
	SipFailureOrigin origin = SipFailureOrigin::unknown;
	// SHA-256 fingerprint ("AB:CD:..." upper case) of the certificate the
	// server presented when the failure was its refusal.
	std::optional<std::string> presentedCertificateFingerprint = std::nullopt;
};
struct registrationRoute {
	int accId;
	SipRegistrationRouteState route;
	std::uint64_t sequence; // the engine's observation sequence of this report
};
struct transportState {
	int state;
	int status;
	std::string info;
};
struct presenceState {
	int accId;
	std::string targetUri;
	std::string eventPackage;
	ContactPresenceState state;
};
struct presenceFailure {
	int accId;
	std::string targetUri;
	std::string eventPackage;
	SipPresenceFailure failure;
};
struct callCreated {
	int callId;
	int accId;
	std::string target; // the display name given to makeCall, else its URI
	SipCallOperationContext context;
};
struct callPlacementFailed {
	int accId;
	std::string target;
	int status; // errno-style; 0 when the engine named no error
	SipCallOperationContext context;
};
struct incomingCall {
	int callId;
	int accId;
	std::string remoteURI;
	std::string remoteDisplayName;  // empty when none or withheld
	std::string remoteCallerNumber; // empty when none or withheld
	std::string sipCallId;
	// The name and number are the caller's own claim: no asserted identity
	// from the account's registered flow vouched for them.
	bool callerUnverified = true;
};
struct callState {
	int callId;
	int engineState; // 0 idle ... 6 disconnected
	std::string label;
	int sipStatus;
	std::string text;
};
struct callMedia {
	int callId;
	bool hasAudio;
	int mediaState; // 1 flowing, 3 held by the remote side, 0 closed; bit 1 set means on hold
};
struct callNetwork {
	int callId;
	SipCallNetworkPhase phase;
	int status;
};
struct callTransferStatus {
	int callId;
	int status;
	std::string text;
	bool isFinal;
};
struct callEndInfo {
	int callId;
	SipCallEndInfo info;
};
struct audioQualitySnapshot {
	std::shared_ptr<const AudioQualitySourceSnapshot> snapshot; // never null
};
struct audioDiagnosticTrace {
	int callId;
	std::shared_ptr<const AudioDiagnosticTraceBatch> batch; // never null
};
struct audioBackendAvailability {
	AudioBackendAvailability availability;
};
struct audioToneDelivery {
	std::shared_ptr<const AudioToneDeliveryEvent> event; // never null
};
struct signalingRoute {
	SipSignalingRouteSummary summary;
};
struct sipTrace {
	std::shared_ptr<const SipTraceFrame> frame; // never null
};

} // namespace sip_event

// The fixed tag of each case.
enum class SipEventTag : std::uint8_t {
	log = 0,
	registration = 1,
	registrationRoute = 2,
	transportState = 3,
	presenceState = 4,
	presenceFailure = 5,
	callCreated = 6,
	callPlacementFailed = 7,
	incomingCall = 8,
	callState = 9,
	callMedia = 10,
	callNetwork = 11,
	callTransferStatus = 12,
	callEndInfo = 13,
	audioQualitySnapshot = 14,
	audioDiagnosticTrace = 15,
	audioBackendAvailability = 16,
	audioToneDelivery = 17,
	signalingRoute = 18,
	sipTrace = 19,
};

std::string_view name(SipEventTag tag); // the case name

// One engine report. Build it from a case payload:
//   SipEvent e = sip_event::registration{3, 200, "OK"};
// and read it back with tag() and get<...>(), or visit the payload.
class SipEvent {
public:
	using Payload = std::variant<sip_event::log, sip_event::registration, sip_event::registrationRoute,
		sip_event::transportState, sip_event::presenceState, sip_event::presenceFailure, sip_event::callCreated,
		sip_event::callPlacementFailed, sip_event::incomingCall, sip_event::callState, sip_event::callMedia,
		sip_event::callNetwork, sip_event::callTransferStatus, sip_event::callEndInfo,
		sip_event::audioQualitySnapshot, sip_event::audioDiagnosticTrace, sip_event::audioBackendAvailability,
		sip_event::audioToneDelivery, sip_event::signalingRoute, sip_event::sipTrace>;

	// Throws std::invalid_argument when a payload held by reference is null.
	template <typename Case>
	requires std::is_constructible_v<Payload, Case &&> &&
		(!std::is_same_v<std::remove_cvref_t<Case>, SipEvent>)SipEvent(Case &&payload)
	    : payload_(std::forward<Case>(payload))
	{
		checkReferences();
	}

	SipEventTag tag() const { return static_cast<SipEventTag>(payload_.index()); }
	const Payload &payload() const { return payload_; }

	// The payload when the event is of that case, else null.
	template <typename Case>
	const Case *get() const
	{
		return std::get_if<Case>(&payload_);
	}

	// accId of a registration, registrationRoute, presenceState or presenceFailure
	// event: meaningful only for the engine's current mapping of that account.
	std::optional<int> currentAccountMappingIdentity() const;
	// accId of a callPlacementFailed event: meaningful while the account is mapped at all.
	std::optional<int> existingAccountMappingIdentity() const;

private:
	void checkReferences() const;

	Payload payload_;
};

} // namespace rovuzo
