// The structured diagnostic record: a fixed header, eleven correlation ids and
// thirty-five optional details. Written as one JSON object per line of
// "sip-diagnostics.jsonl"; an absent field has no key at all.
#pragma once

#include <rovuzo/core/engine/call_operation_context.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo {

// Ordered trace < debug < info < notice < warning < error < critical.
enum class SipDiagnosticSeverity { trace, debug, info, notice, warning, error, critical };

inline constexpr EnumCase<SipDiagnosticSeverity> kSipDiagnosticSeverityCases[] = {
	{SipDiagnosticSeverity::trace, "trace"},
	{SipDiagnosticSeverity::debug, "debug"},
	{SipDiagnosticSeverity::info, "info"},
	{SipDiagnosticSeverity::notice, "notice"},
	{SipDiagnosticSeverity::warning, "warning"},
	{SipDiagnosticSeverity::error, "error"},
	{SipDiagnosticSeverity::critical, "critical"},
};
inline constexpr EnumTable<SipDiagnosticSeverity> kSipDiagnosticSeverities{kSipDiagnosticSeverityCases};

// True for warning, error and critical.
constexpr bool requiresDurableFlush(SipDiagnosticSeverity s)
{
	return s >= SipDiagnosticSeverity::warning;
}

enum class SipDiagnosticDetailLevel {
	operational, // always kept; reduced to allow-listed vocabulary and fingerprints
	debug,       // kept only while detailed logging is on; free text is redacted
};

inline constexpr EnumCase<SipDiagnosticDetailLevel> kSipDiagnosticDetailLevelCases[] = {
	{SipDiagnosticDetailLevel::operational, "operational"},
	{SipDiagnosticDetailLevel::debug, "debug"},
};
inline constexpr EnumTable<SipDiagnosticDetailLevel> kSipDiagnosticDetailLevels{kSipDiagnosticDetailLevelCases};

// Ids that tie events of one run, engine session, operation, registration
// attempt, call, dialog, request, DNS query and connection together.
struct SipDiagnosticCorrelation {
	std::optional<std::string> appSessionId{};
	std::optional<std::string> engineSessionId{};
	std::optional<std::string> operationId{};
	std::optional<std::string> registrationAttemptId{};
	std::optional<std::string> callUUID{};
	std::optional<std::string> accountId{};
	std::optional<std::string> engineCallId{};
	std::optional<std::string> sipCallId{};
	std::optional<std::string> sipRequestId{};
	std::optional<std::string> dnsQueryId{};
	std::optional<std::string> connectionId{};

	// The operation id and call UUID of an outgoing call, with the given ids.
	static SipDiagnosticCorrelation forCall(const SipCallOperationContext &callContext,
		std::optional<std::string> accountId = std::nullopt,
		std::optional<std::string> engineCallId = std::nullopt,
		std::optional<std::string> appSessionId = std::nullopt,
		std::optional<std::string> engineSessionId = std::nullopt);

	friend bool operator==(const SipDiagnosticCorrelation &, const SipDiagnosticCorrelation &) = default;

	// An object with the present ids only; an all-absent correlation is {}.
	Json toJson() const;
	static SipDiagnosticCorrelation fromJson(const Json &json);
};

// The optional details of an event. An aggregate, so builders can name only
// what they set: SipDiagnosticDetails{.transport = "tls", .port = 5061}.
struct SipDiagnosticDetails {
	std::optional<std::string> requestMethod{};
	std::optional<std::string> transport{};
	std::optional<std::int64_t> addressFamily{};
	std::optional<std::string> resolvedAddress{};
	std::optional<std::string> dnsQueryType{};
	std::optional<std::int64_t> dnsResponseCode{};
	std::optional<std::string> cacheDisposition{};
	std::optional<std::uint64_t> cacheGeneration{};
	std::optional<std::int64_t> srvPriority{};
	std::optional<std::int64_t> srvWeight{};
	std::optional<std::int64_t> candidateIndex{};
	std::optional<std::int64_t> candidateCount{};
	std::optional<std::int64_t> queueDepth{};
	std::optional<std::int64_t> resultCount{};
	std::optional<std::int64_t> ttlSeconds{};
	std::optional<std::string> target{};
	std::optional<std::int64_t> port{};
	std::optional<std::int64_t> elapsedMilliseconds{};
	std::optional<std::int64_t> dnsElapsedMilliseconds{};
	std::optional<std::int64_t> connectElapsedMilliseconds{};
	std::optional<std::int64_t> tlsElapsedMilliseconds{};
	std::optional<std::string> failurePhase{};
	std::optional<std::string> errorDomain{};
	std::optional<std::int64_t> errorCode{};
	std::optional<std::int64_t> sipStatusCode{};
	std::optional<bool> inviteTransmitted{};
	std::optional<bool> connectionReused{};
	std::optional<std::uint64_t> retryAfterMilliseconds{};
	std::optional<std::string> routeFailureClass{};
	std::optional<std::string> bindingRole{};
	std::optional<std::string> routePolicyId{};
	std::optional<std::string> routeSource{};
	std::optional<std::uint64_t> droppedEventCount{};
	std::optional<std::string> message{};
	std::optional<std::string> terminalReason{};

	friend bool operator==(const SipDiagnosticDetails &, const SipDiagnosticDetails &) = default;
};

// One event. The header (schema version, timestamp, monotonic time, severity,
// detail level) is fixed when the event is built; category, name, the ids and
// the details can be changed afterwards. The ids and details are reached as
// members of the event itself (event.accountId, event.port).
class SipDiagnosticEvent : public SipDiagnosticCorrelation, public SipDiagnosticDetails {
public:
	static constexpr std::int64_t currentSchemaVersion = 1;

	SipDiagnosticEvent(std::int64_t schemaVersion, WallTime timestamp, std::uint64_t monotonicNanoseconds,
		SipDiagnosticSeverity severity, SipDiagnosticDetailLevel detailLevel, std::string category,
		std::string name, const SipDiagnosticCorrelation &correlation = {},
		const SipDiagnosticDetails &details = {});

	std::int64_t schemaVersion() const { return schemaVersion_; }
	WallTime timestamp() const { return timestamp_; }
	std::uint64_t monotonicNanoseconds() const { return monotonicNanoseconds_; }
	SipDiagnosticSeverity severity() const { return severity_; }
	SipDiagnosticDetailLevel detailLevel() const { return detailLevel_; }

	std::string category;
	std::string name;

	SipDiagnosticCorrelation correlation() const { return *this; }
	const SipDiagnosticDetails &details() const { return *this; }

	// Over all fifty-three fields, the timestamp compared exactly.
	friend bool operator==(const SipDiagnosticEvent &, const SipDiagnosticEvent &) = default;

	// The timestamp is written as ISO 8601 text in UTC, whole seconds. Decoding
	// throws JsonDecodeError when a header field is missing or mistyped, when
	// severity or detail level is not one of their raw values, or when any
	// present value has the wrong type; null reads as absent, unknown keys are
	// ignored and the schema version is taken as written.
	Json toJson() const;
	static SipDiagnosticEvent fromJson(const Json &json);

private:
	std::int64_t schemaVersion_;
	WallTime timestamp_;
	std::uint64_t monotonicNanoseconds_;
	SipDiagnosticSeverity severity_;
	SipDiagnosticDetailLevel detailLevel_;
};

} // namespace rovuzo
