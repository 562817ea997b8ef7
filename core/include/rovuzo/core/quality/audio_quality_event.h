// One journalled piece of per-call audio-quality telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <rovuzo/core/quality/audio_counters.h>
#include <rovuzo/core/quality/audio_diagnostic_trace.h>
#include <rovuzo/core/quality/audio_quality_anomaly.h>
#include <rovuzo/core/quality/audio_quality_summary.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>

namespace rovuzo {

enum class AudioQualityEventKind {
	sessionStarted,
	routeConfigured,
	routeLifecycleChanged,
	formatConfigured,
	counterDelta,
	anomaly,
	diagnosticTrace,
	sessionSummary,
};
inline constexpr EnumCase<AudioQualityEventKind> kAudioQualityEventKindCases[] = {
	{AudioQualityEventKind::sessionStarted, "session.started"},
	{AudioQualityEventKind::routeConfigured, "route.configured"},
	{AudioQualityEventKind::routeLifecycleChanged, "route.lifecycle.changed"},
	{AudioQualityEventKind::formatConfigured, "format.configured"},
	{AudioQualityEventKind::counterDelta, "counter.delta"},
	{AudioQualityEventKind::anomaly, "anomaly"},
	{AudioQualityEventKind::diagnosticTrace, "diagnostic.trace"},
	{AudioQualityEventKind::sessionSummary, "session.summary"},
};
inline constexpr EnumTable<AudioQualityEventKind> kAudioQualityEventKinds{kAudioQualityEventKindCases};

// Whether an event belongs to the short account of a call or to its detailed
// diagnostics.
enum class AudioQualityDetailLevel { summary, diagnostic };
inline constexpr EnumCase<AudioQualityDetailLevel> kAudioQualityDetailLevelCases[] = {
	{AudioQualityDetailLevel::summary, "summary"},
	{AudioQualityDetailLevel::diagnostic, "diagnostic"},
};
inline constexpr EnumTable<AudioQualityDetailLevel> kAudioQualityDetailLevels{kAudioQualityDetailLevelCases};

// An immutable value identified by `id`. Fields `backend` to `format` are the
// route context as the producer knew it; at most one of the payload groups
// (`counterDelta`, `anomaly`, `diagnosticTrace`, `summary`) is filled, the one
// matching `kind`.
struct AudioQualityEvent {
	static constexpr std::int64_t currentSchemaVersion = 8;

	std::int64_t schemaVersion;
	Uuid id;
	WallTime timestamp;
	std::uint64_t monotonicNanoseconds;
	AudioQualityEventKind kind;
	AudioQualityDetailLevel detailLevel;
	Uuid callUUID;
	std::optional<std::int64_t> engineCallId;
	std::uint64_t audioSessionGeneration;
	std::uint64_t sequence;
	std::optional<AudioBackend> backend;
	std::optional<bool> routeReady;
	std::optional<bool> duplex;
	std::optional<AudioRouteLifecycle> routeLifecycle;
	std::optional<AudioRouteFailure> routeFailure;
	std::optional<AudioRouteIdentity> route;
	std::optional<AudioFormatConfiguration> format;
	std::optional<AudioQualityCounterDelta> counterDelta;
	std::optional<AudioQualityAnomaly> anomaly;
	std::optional<AudioDiagnosticTraceBatch> diagnosticTrace;
	std::optional<AudioQualitySummary> summary;

	bool operator==(const AudioQualityEvent &) const = default;

	// "<lower-case call UUID>:<generation>:<kind raw value>:<sequence>"; a
	// session summary's key has no sequence part, so every summary of one audio
	// session of one call shares it.
	std::string idempotencyKey() const;

	// Keys are the field names; absent optionals are left out. UUIDs are
	// written in upper case, the timestamp as ISO 8601 text. Reading needs
	// every required key, accepts any integer "schemaVersion", reads a missing
	// or null optional as absent and ignores unknown keys; anything malformed,
	// including a nested group, throws JsonDecodeError.
	Json toJson() const;
	static AudioQualityEvent fromJson(const Json &j);
};

} // namespace rovuzo
