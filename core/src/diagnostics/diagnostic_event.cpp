/*
 * Turns diagnostic events and their correlation ids into JSON and back. The optional fields are
 * listed in tables that pair a JSON key with a member pointer, and encoding and decoding walk the
 * same tables, which keeps both directions in step. An event writes its fixed fields, its
 * correlation ids and its details side by side into one flat object. Reading it back builds the
 * event from the required fields first and then fills in the optional ones.
 */
#include <rovuzo/core/diagnostics/diagnostic_event.h>

#include <rovuzo/core/support/iso8601.h>

#include <string_view>
#include <utility>

namespace rovuzo {

namespace {

// One row ties a key to an optional member of Owner. The value type is part of the row's type, so
// each value type needs its own table.
template <typename Owner, typename T>
struct Member {
	std::string_view key;
	std::optional<T> Owner::*field;
};

using Ids = SipDiagnosticCorrelation;
using Det = SipDiagnosticDetails;

// Correlations alone and whole events both use this table. A new id needs a row here, or it is
// silently left out when writing and reading.
constexpr Member<Ids, std::string> kIdMembers[] = {
	{"appSessionId", &Ids::appSessionId},
	{"engineSessionId", &Ids::engineSessionId},
	{"operationId", &Ids::operationId},
	{"registrationAttemptId", &Ids::registrationAttemptId},
	{"callUUID", &Ids::callUUID},
	{"accountId", &Ids::accountId},
	{"engineCallId", &Ids::engineCallId},
	{"sipCallId", &Ids::sipCallId},
	{"sipRequestId", &Ids::sipRequestId},
	{"dnsQueryId", &Ids::dnsQueryId},
	{"connectionId", &Ids::connectionId},
};

// Keys must differ across all the tables and from the fixed event fields, because they end up in
// the same object.
constexpr Member<Det, std::string> kTextMembers[] = {
	{"requestMethod", &Det::requestMethod},
	{"transport", &Det::transport},
	{"resolvedAddress", &Det::resolvedAddress},
	{"dnsQueryType", &Det::dnsQueryType},
	{"cacheDisposition", &Det::cacheDisposition},
	{"target", &Det::target},
	{"failurePhase", &Det::failurePhase},
	{"errorDomain", &Det::errorDomain},
	{"routeFailureClass", &Det::routeFailureClass},
	{"bindingRole", &Det::bindingRole},
	{"routePolicyId", &Det::routePolicyId},
	{"routeSource", &Det::routeSource},
	{"message", &Det::message},
	{"terminalReason", &Det::terminalReason},
};

constexpr Member<Det, std::int64_t> kIntegerMembers[] = {
	{"addressFamily", &Det::addressFamily},
	{"dnsResponseCode", &Det::dnsResponseCode},
	{"srvPriority", &Det::srvPriority},
	{"srvWeight", &Det::srvWeight},
	{"candidateIndex", &Det::candidateIndex},
	{"candidateCount", &Det::candidateCount},
	{"queueDepth", &Det::queueDepth},
	{"resultCount", &Det::resultCount},
	{"ttlSeconds", &Det::ttlSeconds},
	{"port", &Det::port},
	{"elapsedMilliseconds", &Det::elapsedMilliseconds},
	{"dnsElapsedMilliseconds", &Det::dnsElapsedMilliseconds},
	{"connectElapsedMilliseconds", &Det::connectElapsedMilliseconds},
	{"tlsElapsedMilliseconds", &Det::tlsElapsedMilliseconds},
	{"errorCode", &Det::errorCode},
	{"sipStatusCode", &Det::sipStatusCode},
};

// Kept apart from the signed integers because the row type decides what json::optional decodes to,
// and these values may use the full unsigned 64-bit range.
constexpr Member<Det, std::uint64_t> kUnsignedMembers[] = {
	{"cacheGeneration", &Det::cacheGeneration},
	{"retryAfterMilliseconds", &Det::retryAfterMilliseconds},
	{"droppedEventCount", &Det::droppedEventCount},
};

constexpr Member<Det, bool> kBoolMembers[] = {
	{"inviteTransmitted", &Det::inviteTransmitted},
	{"connectionReused", &Det::connectionReused},
};

template <typename Owner, typename T, std::size_t N>
void encodeMembers(Json &j, const Owner &owner, const Member<Owner, T> (&members)[N])
{
	// The member access binds tighter than the pointer-to-member operator, so this reads as
	// owner.*(m.field). The array size N is deduced, so a new row is picked up without other
	// changes.
	for (const auto &m : members)
		json::putOptional(j, m.key, owner.*m.field);
}

template <typename Owner, typename T, std::size_t N>
void decodeMembers(const Json &j, Owner &owner, const Member<Owner, T> (&members)[N])
{
	// Each listed field is assigned, so whatever the owner held there before is replaced.
	for (const auto &m : members)
		owner.*m.field = json::optional<T>(j, m.key);
}

} // namespace

// Fills only the ids known for a call. The registration, SIP, DNS and connection ids stay unset
// for the caller to add.
SipDiagnosticCorrelation SipDiagnosticCorrelation::forCall(const SipCallOperationContext &callContext,
	std::optional<std::string> accountId, std::optional<std::string> engineCallId,
	std::optional<std::string> appSessionId, std::optional<std::string> engineSessionId)
{
	SipDiagnosticCorrelation c;
	c.appSessionId = std::move(appSessionId);
	c.engineSessionId = std::move(engineSessionId);
	c.operationId = callContext.operationId;
	c.callUUID = callContext.callUUID;
	c.accountId = std::move(accountId);
	c.engineCallId = std::move(engineCallId);
	return c;
}

Json SipDiagnosticCorrelation::toJson() const
{
	Json j = Json::object();
	encodeMembers(j, *this, kIdMembers);
	return j;
}

SipDiagnosticCorrelation SipDiagnosticCorrelation::fromJson(const Json &json)
{
	// Rejected here because the ids are all optional: without this check, nothing else in this
	// function would insist on an object.
	if (!json.is_object())
		throw JsonDecodeError("diagnostic correlation: expected an object");
	SipDiagnosticCorrelation c;
	decodeMembers(json, c, kIdMembers);
	return c;
}

// In the initializers, the name inside std::move is the parameter, which hides the member of the
// same name. Values are stored as given, without checks.
SipDiagnosticEvent::SipDiagnosticEvent(std::int64_t schemaVersion, WallTime timestamp,
	std::uint64_t monotonicNanoseconds, SipDiagnosticSeverity severity, SipDiagnosticDetailLevel detailLevel,
	std::string category, std::string name, const SipDiagnosticCorrelation &correlation,
	const SipDiagnosticDetails &details)
    : SipDiagnosticCorrelation(correlation), SipDiagnosticDetails(details), category(std::move(category)),
      name(std::move(name)), schemaVersion_(schemaVersion), timestamp_(timestamp),
      monotonicNanoseconds_(monotonicNanoseconds), severity_(severity), detailLevel_(detailLevel)
{
}

Json SipDiagnosticEvent::toJson() const
{
	Json j = Json::object();
	j["schemaVersion"] = schemaVersion_;
	json::putDate(j, "timestamp", timestamp_);
	j["monotonicNanoseconds"] = monotonicNanoseconds_;
	json::putEnum(j, "severity", severity_, kSipDiagnosticSeverities);
	json::putEnum(j, "detailLevel", detailLevel_, kSipDiagnosticDetailLevels);
	j["category"] = category;
	j["name"] = name;
	// Owner is deduced from both the object and the table, so the event must be passed as its base
	// class. Passing *this directly would give two conflicting types and not compile.
	encodeMembers(j, static_cast<const SipDiagnosticCorrelation &>(*this), kIdMembers);
	const SipDiagnosticDetails &d = *this;
	encodeMembers(j, d, kTextMembers);
	encodeMembers(j, d, kIntegerMembers);
	encodeMembers(j, d, kUnsignedMembers);
	encodeMembers(j, d, kBoolMembers);
	return j;
}

SipDiagnosticEvent SipDiagnosticEvent::fromJson(const Json &json)
{
	if (!json.is_object())
		throw JsonDecodeError("diagnostic event: expected an object");
	// Correlation and details are left at their defaults here and filled from the tables below.
	// The schema version is kept as read and does not change how the rest is decoded.
	SipDiagnosticEvent event(json::require<std::int64_t>(json, "schemaVersion"),
		json::requireDate(json, "timestamp"), json::require<std::uint64_t>(json, "monotonicNanoseconds"),
		json::requireEnum(json, "severity", kSipDiagnosticSeverities),
		json::requireEnum(json, "detailLevel", kSipDiagnosticDetailLevels),
		json::require<std::string>(json, "category"), json::require<std::string>(json, "name"));
	decodeMembers(json, static_cast<SipDiagnosticCorrelation &>(event), kIdMembers);
	// Bound by reference, so that decoding writes into the event itself and not into a copy of its
	// details.
	SipDiagnosticDetails &d = event;
	decodeMembers(json, d, kTextMembers);
	decodeMembers(json, d, kIntegerMembers);
	decodeMembers(json, d, kUnsignedMembers);
	decodeMembers(json, d, kBoolMembers);
	return event;
}

} // namespace rovuzo
