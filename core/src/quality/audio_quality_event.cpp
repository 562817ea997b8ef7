/*
 * Codes audio quality events as JSON and derives the key that identifies an event across repeats.
 * Optional members are left out of the JSON when empty and come back empty when missing or null,
 * while plain members must be present. The put and get overloads in audio_fields make that choice
 * from the member's type.
 */
#include <rovuzo/core/quality/audio_quality_event.h>

#include <rovuzo/core/support/iso8601.h>
#include <rovuzo/core/support/numfmt.h>

#include "quality/audio_quality_fields.h"

namespace rovuzo {

// Joins call, session generation, kind and sequence with colons, so generation 3 and sequence 7
// give a key of the form uuid:3:kind:7.
std::string AudioQualityEvent::idempotencyKey() const
{
	std::string key = callUUID.lowerString();
	key += ':';
	key += formatInt(audioSessionGeneration);
	key += ':';
	key += kAudioQualityEventKinds.raw(kind);
	// The summary's key leaves out the sequence, so summaries of the same call and generation
	// share one key whatever their sequence numbers are.
	if (kind != AudioQualityEventKind::sessionSummary) {
		key += ':';
		key += formatInt(sequence);
	}
	return key;
}

Json AudioQualityEvent::toJson() const
{
	using audio_fields::put;
	Json j = Json::object();
	put(j, "schemaVersion", schemaVersion);
	j["id"] = id.string();
	json::putDate(j, "timestamp", timestamp);
	put(j, "monotonicNanoseconds", monotonicNanoseconds);
	// These two enumerations name their tables here because tableOf has no overload for them,
	// which the generic put would need.
	json::putEnum(j, "kind", kind, kAudioQualityEventKinds);
	json::putEnum(j, "detailLevel", detailLevel, kAudioQualityDetailLevels);
	j["callUUID"] = callUUID.string();
	put(j, "engineCallId", engineCallId);
	put(j, "audioSessionGeneration", audioSessionGeneration);
	put(j, "sequence", sequence);
	put(j, "backend", backend);
	put(j, "routeReady", routeReady);
	put(j, "duplex", duplex);
	put(j, "routeLifecycle", routeLifecycle);
	put(j, "routeFailure", routeFailure);
	put(j, "route", route);
	put(j, "format", format);
	put(j, "counterDelta", counterDelta);
	put(j, "anomaly", anomaly);
	put(j, "diagnosticTrace", diagnosticTrace);
	put(j, "summary", summary);
	return j;
}

namespace {

// Picks the plain overload of get, which fails on a missing or null key, so the value-initialized
// default is never returned in its place.
template <typename T>
T required(const Json &j, std::string_view key)
{
	T value{};
	audio_fields::get(j, key, value);
	return value;
}

// Passing a std::optional selects the other overload of get, which accepts a missing or null key.
template <typename T>
std::optional<T> optional(const Json &j, std::string_view key)
{
	std::optional<T> value;
	audio_fields::get(j, key, value);
	return value;
}

} // namespace

AudioQualityEvent AudioQualityEvent::fromJson(const Json &j)
{
	// Checked first so that a wrong type is reported for the whole event rather than as a missing
	// field.
	if (!j.is_object())
		json::detail::failType("audioQuality", j, "an object");
	// Each key must match the one written by toJson. Unlisted keys are ignored, and schemaVersion
	// is stored as read, without comparison to the current version.
	return {
		.schemaVersion = required<std::int64_t>(j, "schemaVersion"),
		.id = json::requireUuid(j, "id"),
		.timestamp = json::requireDate(j, "timestamp"),
		.monotonicNanoseconds = required<std::uint64_t>(j, "monotonicNanoseconds"),
		.kind = json::requireEnum(j, "kind", kAudioQualityEventKinds),
		.detailLevel = json::requireEnum(j, "detailLevel", kAudioQualityDetailLevels),
		.callUUID = json::requireUuid(j, "callUUID"),
		.engineCallId = optional<std::int64_t>(j, "engineCallId"),
		.audioSessionGeneration = required<std::uint64_t>(j, "audioSessionGeneration"),
		.sequence = required<std::uint64_t>(j, "sequence"),
		.backend = optional<AudioBackend>(j, "backend"),
		.routeReady = optional<bool>(j, "routeReady"),
		.duplex = optional<bool>(j, "duplex"),
		.routeLifecycle = optional<AudioRouteLifecycle>(j, "routeLifecycle"),
		.routeFailure = optional<AudioRouteFailure>(j, "routeFailure"),
		.route = optional<AudioRouteIdentity>(j, "route"),
		.format = optional<AudioFormatConfiguration>(j, "format"),
		.counterDelta = optional<AudioQualityCounterDelta>(j, "counterDelta"),
		.anomaly = optional<AudioQualityAnomaly>(j, "anomaly"),
		.diagnosticTrace = optional<AudioDiagnosticTraceBatch>(j, "diagnosticTrace"),
		.summary = optional<AudioQualitySummary>(j, "summary"),
	};
}

} // namespace rovuzo
