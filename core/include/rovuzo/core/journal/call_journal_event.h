// One record of the call journal: one thing that happened to one call.
//
// A record is an envelope (identity, time, kind, call) fixed when it is made,
// plus optional details that each kind fills in its own subset. Its JSON form
// is an object keyed by field name with every absent field left out.
#pragma once

#include <rovuzo/core/quality/audio_quality_event.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

enum class CallJournalEventKind {
	callCreated,
	callState,
	callMedia,
	callStats,
	userAction,
	transferStatus,
	signalingRoute,
	audioQuality,
};

inline constexpr EnumCase<CallJournalEventKind> kCallJournalEventKindCases[] = {
	{CallJournalEventKind::callCreated, "callCreated"},
	{CallJournalEventKind::callState, "callState"},
	{CallJournalEventKind::callMedia, "callMedia"},
	{CallJournalEventKind::callStats, "callStats"},
	{CallJournalEventKind::userAction, "userAction"},
	{CallJournalEventKind::transferStatus, "transferStatus"},
	{CallJournalEventKind::signalingRoute, "signalingRoute"},
	{CallJournalEventKind::audioQuality, "audioQuality"},
};
inline constexpr EnumTable<CallJournalEventKind> kCallJournalEventKinds{kCallJournalEventKindCases};

// Exact, case-sensitive; none for any other text.
inline std::optional<CallJournalEventKind> callJournalEventKind(std::string_view text)
{
	return kCallJournalEventKinds.fromRaw(text);
}
inline std::string_view text(CallJournalEventKind kind)
{
	return kCallJournalEventKinds.raw(kind);
}

// The journal's date form: an internet date-time in whole seconds ("Z" or an
// offset). None for any other text, one with a fraction of a second included.
std::optional<WallTime> parseJournalDate(std::string_view text);

// One statistic over the values counted for it, in the statistic's own unit.
struct CallStatsSummaryMetric {
	std::int64_t min = 0;
	std::int64_t avg = 0; // sum / count, rounded toward zero
	std::int64_t max = 0;

	friend bool operator==(const CallStatsSummaryMetric &, const CallStatsSummaryMetric &) = default;

	Json toJson() const;
	static CallStatsSummaryMetric fromJson(const Json &json);
};

// The statistics summary of one call; each metric covers the samples whose
// value was above 0 and is absent when there was none.
struct CallStatsSummary {
	std::int64_t samples = 0;
	std::optional<CallStatsSummaryMetric> rttMeanUsec{};
	std::optional<CallStatsSummaryMetric> jitterMeanUsec{};
	std::optional<CallStatsSummaryMetric> jbAvgDelayMs{};

	friend bool operator==(const CallStatsSummary &, const CallStatsSummary &) = default;

	Json toJson() const;
	static CallStatsSummary fromJson(const Json &json);
};

// The nine fields fixed when a record is made.
struct CallJournalEventEnvelope {
	std::optional<std::int64_t> schemaVersion{};
	Uuid id = Uuid::nil();
	WallTime timestamp{};
	std::optional<std::uint64_t> monotonicNanoseconds{};
	std::optional<std::string> idempotencyKey{}; // audio-quality records only
	std::optional<std::uint64_t> sequence{};     // audio-quality records only
	CallJournalEventKind kind = CallJournalEventKind::callCreated;
	std::string callUUID{}; // upper-case canonical UUID text
	std::optional<std::string> operationId{};

	friend bool operator==(const CallJournalEventEnvelope &, const CallJournalEventEnvelope &) = default;
};

// The fields a record may change after it was made, in record order.
struct CallJournalEventDetails {
	// Call and line.
	std::optional<std::int64_t> callId{};
	std::optional<std::string> accountId{};
	std::optional<std::string> accountName{};
	std::optional<std::string> direction{};
	std::optional<std::string> remoteURI{};
	std::optional<std::string> contactId{};
	std::optional<std::string> contactName{};
	// State and end cause.
	std::optional<std::string> state{};
	std::optional<std::string> reason{};
	std::optional<std::string> endInitiator{};
	std::optional<std::string> endMethod{};
	std::optional<std::int64_t> endQ850Cause{};
	std::optional<std::string> endQ850Text{};
	std::optional<std::string> endReasonHeader{};
	std::optional<std::string> endAsteriskHangupCause{};
	std::optional<std::int64_t> endAsteriskHangupCauseCode{};
	// Media, action and status.
	std::optional<bool> hasAudio{};
	std::optional<std::int64_t> mediaStatus{};
	std::optional<std::string> action{};
	std::optional<std::string> value{};
	std::optional<std::int64_t> statusCode{};
	std::optional<std::string> statusText{};
	std::optional<bool> final{};
	// Signalling route.
	std::optional<std::string> selectedTarget{};
	std::optional<std::string> signalingTransport{};
	std::optional<std::string> signalingRouteSource{};
	std::optional<bool> authenticationContinuationUsed{};
	std::optional<std::int64_t> candidateCount{};
	std::optional<std::int64_t> skippedCandidateCount{};
	std::optional<std::int64_t> fallbackCount{};
	std::optional<std::int64_t> dnsElapsedMilliseconds{};
	std::optional<std::int64_t> connectElapsedMilliseconds{};
	std::optional<std::int64_t> tlsElapsedMilliseconds{};
	std::optional<bool> inviteTransmitted{};
	std::optional<std::string> failurePhase{};
	// Audio context.
	std::optional<std::string> profileName{};
	std::optional<std::string> captureDeviceName{};
	std::optional<std::string> playbackDeviceName{};
	// Statistics.
	std::optional<std::string> codec{};
	std::optional<std::string> localRtp{};
	std::optional<std::string> remoteRtp{};
	std::optional<std::string> localSip{};
	std::optional<std::string> remoteSip{};
	std::optional<std::int64_t> sipListenPort{};
	std::optional<bool> hasSRTP{};
	std::optional<std::int64_t> txPackets{};
	std::optional<std::int64_t> txBytes{};
	std::optional<std::int64_t> rxPackets{};
	std::optional<std::int64_t> rxBytes{};
	std::optional<std::int64_t> rxLoss{};
	std::optional<std::int64_t> rxDiscard{};
	std::optional<std::int64_t> rxReorder{};
	std::optional<std::int64_t> rxDup{};
	std::optional<std::int64_t> rttMeanUsec{};
	std::optional<std::int64_t> rttLastUsec{};
	std::optional<std::int64_t> jitterMeanUsec{};
	std::optional<std::int64_t> jitterLastUsec{};
	std::optional<std::int64_t> jbPrefetch{};
	std::optional<std::int64_t> jbSize{};
	std::optional<std::int64_t> jbAvgDelayMs{};
	std::optional<std::int64_t> jbMaxDelayMs{};
	std::optional<std::int64_t> jbLost{};
	std::optional<std::int64_t> jbDiscard{};
	std::optional<std::int64_t> jbEmpty{};
	std::optional<CallStatsSummary> statsSummary{};
	std::optional<AudioQualityEvent> audioQuality{};

	friend bool operator==(const CallJournalEventDetails &, const CallJournalEventDetails &) = default;
};

// The record. The envelope is read through its accessors; the details are
// public and may be changed. Built with designated initialisers:
//
//   CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion, .id = Uuid::random(),
//                     .timestamp = now, .monotonicNanoseconds = mono,
//                     .kind = CallJournalEventKind::callState, .callUUID = uuid},
//                    {.callId = 3, .state = "confirmed"});
class CallJournalEvent : public CallJournalEventDetails {
public:
	static constexpr std::int64_t currentSchemaVersion = 7;
	static constexpr std::string_view keypadAction = "dtmf";

	// A userAction "dtmf" record never keeps its `value`.
	CallJournalEvent(CallJournalEventEnvelope envelope, CallJournalEventDetails details);

	const CallJournalEventEnvelope &envelope() const { return envelope_; }
	const std::optional<std::int64_t> &schemaVersion() const { return envelope_.schemaVersion; }
	const Uuid &id() const { return envelope_.id; }
	WallTime timestamp() const { return envelope_.timestamp; }
	const std::optional<std::uint64_t> &monotonicNanoseconds() const { return envelope_.monotonicNanoseconds; }
	const std::optional<std::string> &idempotencyKey() const { return envelope_.idempotencyKey; }
	const std::optional<std::uint64_t> &sequence() const { return envelope_.sequence; }
	CallJournalEventKind kind() const { return envelope_.kind; }
	const std::string &callUUID() const { return envelope_.callUUID; }
	const std::optional<std::string> &operationId() const { return envelope_.operationId; }

	const CallJournalEventDetails &details() const { return *this; }

	// `schemaVersion`, or 1 for a record written without one.
	std::int64_t effectiveSchemaVersion() const { return envelope_.schemaVersion.value_or(1); }

	// A copy without a keypad digit a line of the file may still carry.
	CallJournalEvent withoutKeypadDigit() const;

	// Dates are written in whole seconds. Reading checks every present value's
	// type and range and throws JsonDecodeError on any violation; unknown keys
	// are ignored.
	Json toJson() const;
	static CallJournalEvent fromJson(const Json &json);

	friend bool operator==(const CallJournalEvent &, const CallJournalEvent &) = default;

private:
	CallJournalEventEnvelope envelope_;
};

} // namespace rovuzo

namespace rovuzo::CallJournalText {

// The `action` of user-action records.
inline constexpr std::string_view holdAction = "hold";
inline constexpr std::string_view resumeAction = "resume";
inline constexpr std::string_view muteAction = "mute";
inline constexpr std::string_view unmuteAction = "unmute";
inline constexpr std::string_view blindTransferAction = "transfer_blind";
inline constexpr std::string_view attendedTransferAction = "transfer_attended";
inline constexpr std::string_view dtmfAction = CallJournalEvent::keypadAction;
inline constexpr std::string_view mergeAllAction = "merge_all";
// The `action` of signalling-route records.
inline constexpr std::string_view signalingRouteAction = "signaling-route";
// The statistics label of the first media sample.
inline constexpr std::string_view mediaFirstStatsLabel = "media-first";
// Reasons of calls that ended before they reached the network.
inline constexpr std::string_view placementFailedReason = "Local call placement failed before INVITE";
inline constexpr std::string_view registrationFailedReason = "Registration failed before INVITE";
inline constexpr std::string_view answeredElsewhereReason = "Answered elsewhere";
// Reason of calls the program ended as it quit.
inline constexpr std::string_view endedAtQuitReason = "Ended at quit";
// Reason of calls an earlier run left without an end (it was killed or crashed).
inline constexpr std::string_view interruptedReason = "Interrupted: the program stopped during the call";
// Reason of calls hung up whose end the SIP stack stopped before reporting.
inline constexpr std::string_view endedAtSipRestartReason = "Ended at SIP stack restart";

} // namespace rovuzo::CallJournalText
