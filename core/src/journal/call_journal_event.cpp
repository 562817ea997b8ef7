/*
 * Turns a call journal event into JSON and back. An event is an envelope plus optional details,
 * and three tables tie detail keys to their members, so writing and reading walk the same rows and
 * stay in step. Nested summaries and metrics have their own converters, which the event calls when
 * such a part is present. Constructing an event drops the digit of a keypad action, but decoding
 * deliberately goes around that, so code that must not pass on a stored digit has to take a copy
 * through withoutKeypadDigit.
 */
#include <rovuzo/core/journal/call_journal_event.h>

#include <rovuzo/core/support/iso8601.h>

#include <utility>

namespace rovuzo {

namespace {

using Details = CallJournalEventDetails;

// One row of a key table. The pointer to member lets a single loop serve all listed members of
// type T, on an event as well as on bare details. The key is a view, so its text must outlive the
// table, as the string literals below do.
template <typename T>
struct Field {
	std::string_view key;
	std::optional<T> Details::*member;
};

// A new integer detail needs one row here to be both written and read. Without a row it would be
// dropped from the JSON with no error.
constexpr Field<std::int64_t> kIntegerFields[] = {
	{"callId", &Details::callId},
	{"endQ850Cause", &Details::endQ850Cause},
	{"endAsteriskHangupCauseCode", &Details::endAsteriskHangupCauseCode},
	{"mediaStatus", &Details::mediaStatus},
	{"statusCode", &Details::statusCode},
	{"candidateCount", &Details::candidateCount},
	{"skippedCandidateCount", &Details::skippedCandidateCount},
	{"fallbackCount", &Details::fallbackCount},
	{"dnsElapsedMilliseconds", &Details::dnsElapsedMilliseconds},
	{"connectElapsedMilliseconds", &Details::connectElapsedMilliseconds},
	{"tlsElapsedMilliseconds", &Details::tlsElapsedMilliseconds},
	{"sipListenPort", &Details::sipListenPort},
	{"txPackets", &Details::txPackets},
	{"txBytes", &Details::txBytes},
	{"rxPackets", &Details::rxPackets},
	{"rxBytes", &Details::rxBytes},
	{"rxLoss", &Details::rxLoss},
	{"rxDiscard", &Details::rxDiscard},
	{"rxReorder", &Details::rxReorder},
	{"rxDup", &Details::rxDup},
	{"rttMeanUsec", &Details::rttMeanUsec},
	{"rttLastUsec", &Details::rttLastUsec},
	{"jitterMeanUsec", &Details::jitterMeanUsec},
	{"jitterLastUsec", &Details::jitterLastUsec},
	{"jbPrefetch", &Details::jbPrefetch},
	{"jbSize", &Details::jbSize},
	{"jbAvgDelayMs", &Details::jbAvgDelayMs},
	{"jbMaxDelayMs", &Details::jbMaxDelayMs},
	{"jbLost", &Details::jbLost},
	{"jbDiscard", &Details::jbDiscard},
	{"jbEmpty", &Details::jbEmpty},
};

constexpr Field<std::string> kTextFields[] = {
	{"accountId", &Details::accountId},
	{"accountName", &Details::accountName},
	{"direction", &Details::direction},
	{"remoteURI", &Details::remoteURI},
	{"contactId", &Details::contactId},
	{"contactName", &Details::contactName},
	{"state", &Details::state},
	{"reason", &Details::reason},
	{"endInitiator", &Details::endInitiator},
	{"endMethod", &Details::endMethod},
	{"endQ850Text", &Details::endQ850Text},
	{"endReasonHeader", &Details::endReasonHeader},
	{"endAsteriskHangupCause", &Details::endAsteriskHangupCause},
	{"action", &Details::action},
	{"value", &Details::value},
	{"statusText", &Details::statusText},
	{"selectedTarget", &Details::selectedTarget},
	{"signalingTransport", &Details::signalingTransport},
	{"signalingRouteSource", &Details::signalingRouteSource},
	{"failurePhase", &Details::failurePhase},
	{"profileName", &Details::profileName},
	{"captureDeviceName", &Details::captureDeviceName},
	{"playbackDeviceName", &Details::playbackDeviceName},
	{"codec", &Details::codec},
	{"localRtp", &Details::localRtp},
	{"remoteRtp", &Details::remoteRtp},
	{"localSip", &Details::localSip},
	{"remoteSip", &Details::remoteSip},
};

constexpr Field<bool> kBooleanFields[] = {
	{"hasAudio", &Details::hasAudio},
	{"final", &Details::final},
	{"authenticationContinuationUsed", &Details::authenticationContinuationUsed},
	{"inviteTransmitted", &Details::inviteTransmitted},
	{"hasSRTP", &Details::hasSRTP},
};

// An absent action gives false, and the text comparison is exact, so a different letter case does
// not match.
bool isKeypadDigitAction(CallJournalEventKind kind, const std::optional<std::string> &action)
{
	return kind == CallJournalEventKind::userAction && action && *action == CallJournalEvent::keypadAction;
}

// Text that parseJournalDate refuses becomes a JsonDecodeError naming the key, so a caller never
// receives a made-up time.
WallTime requireJournalDate(const Json &object, std::string_view key)
{
	if (auto t = parseJournalDate(json::require<std::string>(object, key)))
		return *t;
	throw JsonDecodeError("\"" + std::string(key) + "\": not an internet date-time in whole seconds");
}

// A missing key and an explicit null both mean "no metric". Anything else must be a full metric,
// because fromJson asks for min, avg and max.
std::optional<CallStatsSummaryMetric> optionalMetric(const Json &object, std::string_view key)
{
	const Json *v = json::find(object, key);
	if (!v || v->is_null())
		return std::nullopt;
	return CallStatsSummaryMetric::fromJson(*v);
}

// Leaves the key out when there is no metric, which optionalMetric reads back as empty.
void putMetric(Json &object, std::string_view key, const std::optional<CallStatsSummaryMetric> &metric)
{
	if (metric)
		object[std::string(key)] = metric->toJson();
}

} // namespace

std::optional<WallTime> parseJournalDate(std::string_view text)
{
	// Fractional seconds are refused before the general parser sees the text: a time ending in
	// 10:00:05.250Z gives nullopt because of the dot, while one ending in 10:00:05Z goes on to
	// parseIso8601.
	if (text.find('.') != std::string_view::npos)
		return std::nullopt;
	return parseIso8601(text);
}

Json CallStatsSummaryMetric::toJson() const
{
	return Json{{"min", min}, {"avg", avg}, {"max", max}};
}

CallStatsSummaryMetric CallStatsSummaryMetric::fromJson(const Json &json)
{
	return {
		.min = json::require<std::int64_t>(json, "min"),
		.avg = json::require<std::int64_t>(json, "avg"),
		.max = json::require<std::int64_t>(json, "max"),
	};
}

Json CallStatsSummary::toJson() const
{
	Json out = Json::object();
	out["samples"] = samples;
	putMetric(out, "rttMeanUsec", rttMeanUsec);
	putMetric(out, "jitterMeanUsec", jitterMeanUsec);
	putMetric(out, "jbAvgDelayMs", jbAvgDelayMs);
	return out;
}

CallStatsSummary CallStatsSummary::fromJson(const Json &json)
{
	return {
		.samples = json::require<std::int64_t>(json, "samples"),
		.rttMeanUsec = optionalMetric(json, "rttMeanUsec"),
		.jitterMeanUsec = optionalMetric(json, "jitterMeanUsec"),
		.jbAvgDelayMs = optionalMetric(json, "jbAvgDelayMs"),
	};
}

CallJournalEvent::CallJournalEvent(CallJournalEventEnvelope envelope, CallJournalEventDetails details)
    : CallJournalEventDetails(std::move(details)), envelope_(std::move(envelope))
{
	// Both arguments have been moved from by now, so the test reads the members envelope_ and
	// action. The action itself stays, which keeps the record that a key was pressed but not which
	// one.
	if (isKeypadDigitAction(envelope_.kind, action))
		value.reset();
}

// The constructor already clears the digit, but an event from fromJson can still hold one. The
// original is left unchanged.
CallJournalEvent CallJournalEvent::withoutKeypadDigit() const
{
	CallJournalEvent copy = *this;
	if (isKeypadDigitAction(copy.kind(), copy.action))
		copy.value.reset();
	return copy;
}

// Writes value as it stands, without a keypad check, so a decoded event that still holds a digit
// is written with it.
Json CallJournalEvent::toJson() const
{
	Json out = Json::object();
	json::putOptional(out, "schemaVersion", envelope_.schemaVersion);
	out["id"] = envelope_.id.string();
	json::putDate(out, "timestamp", envelope_.timestamp);
	json::putOptional(out, "monotonicNanoseconds", envelope_.monotonicNanoseconds);
	json::putOptional(out, "idempotencyKey", envelope_.idempotencyKey);
	json::putOptional(out, "sequence", envelope_.sequence);
	json::putEnum(out, "kind", envelope_.kind, kCallJournalEventKinds);
	out["callUUID"] = envelope_.callUUID;
	json::putOptional(out, "operationId", envelope_.operationId);

	for (const auto &f : kIntegerFields)
		json::putOptional(out, f.key, this->*f.member);
	for (const auto &f : kTextFields)
		json::putOptional(out, f.key, this->*f.member);
	for (const auto &f : kBooleanFields)
		json::putOptional(out, f.key, this->*f.member);
	if (statsSummary)
		out["statsSummary"] = statsSummary->toJson();
	if (audioQuality)
		out["audioQuality"] = audioQuality->toJson();
	return out;
}

CallJournalEvent CallJournalEvent::fromJson(const Json &json)
{
	// id, timestamp, kind and callUUID are required; the other envelope fields may be absent. The
	// initializers run in order, so the first one that throws ends the decoding before any detail
	// is read.
	CallJournalEventEnvelope envelope{
		.schemaVersion = json::optional<std::int64_t>(json, "schemaVersion"),
		.id = json::requireUuid(json, "id"),
		.timestamp = requireJournalDate(json, "timestamp"),
		.monotonicNanoseconds = json::optional<std::uint64_t>(json, "monotonicNanoseconds"),
		.idempotencyKey = json::optional<std::string>(json, "idempotencyKey"),
		.sequence = json::optional<std::uint64_t>(json, "sequence"),
		.kind = json::requireEnum(json, "kind", kCallJournalEventKinds),
		.callUUID = json::require<std::string>(json, "callUUID"),
		.operationId = json::optional<std::string>(json, "operationId"),
	};
	CallJournalEventDetails details;
	for (const auto &f : kIntegerFields)
		details.*f.member = json::optional<std::int64_t>(json, f.key);
	for (const auto &f : kTextFields)
		details.*f.member = json::optional<std::string>(json, f.key);
	for (const auto &f : kBooleanFields)
		details.*f.member = json::optional<bool>(json, f.key);
	// The null test keeps an explicit null from reaching fromJson, which would demand a samples
	// value from it.
	if (const Json *summary = json::find(json, "statsSummary"); summary && !summary->is_null())
		details.statsSummary = CallStatsSummary::fromJson(*summary);
	if (const Json *quality = json::find(json, "audioQuality"); quality && !quality->is_null())
		details.audioQuality = AudioQualityEvent::fromJson(*quality);

	// Reading keeps a keypad digit; withoutKeypadDigit() drops it.
	CallJournalEvent event(std::move(envelope), {});
	// Only the details part is assigned, after construction with empty details. The constructor
	// therefore found no action and cleared nothing, and envelope_ is not touched. Passing the
	// details to the constructor instead would lose a stored digit.
	static_cast<CallJournalEventDetails &>(event) = std::move(details);
	return event;
}

} // namespace rovuzo
