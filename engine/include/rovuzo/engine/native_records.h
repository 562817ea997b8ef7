// Readers of the records the native engine hands to its callbacks. Each
// reader is a pure function of the record: it reads it once, keeps no pointer
// into it and yields none for a record it rejects (null, a failed copy, a wrong
// version, a size under that version's minimum, or a record-specific check).
// Unknown enumeration codes never reject a record: they map to the unknown or
// unrecognized case, or to none where a field says so.
#pragma once

#include <rovuzo/core/audio/tone_delivery.h>
#include <rovuzo/core/diagnostics/diagnostic_event.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/quality/audio_diagnostic_trace.h>
#include <rovuzo/core/quality/audio_quality_source_snapshot.h>
#include <rovuzo/engine/native_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace rovuzo::native_records {

// A null pointer gives the empty text.
std::string requiredText(const char *text);
// A null pointer or an empty text gives none.
std::optional<std::string> optionalText(const char *text);
// The bytes of a SIP trace as UTF-8; null, a length under 1 or invalid UTF-8
// give the empty text.
std::string decodeTraceText(const std::uint8_t *bytes, std::uint32_t length);

struct RouteStateReport {
	int accId = 0;
	SipRegistrationRouteState state{};
	std::uint64_t accountMappingGeneration = 0; // raw, 0 when none
};

// Version 1, at least 140 bytes; fields beyond 160, 200 and 208 bytes are
// read only when the record is that long.
std::optional<RouteStateReport> decodeRegistrationRouteState(
	const NativeApi &api, const engine_registration_route_state *record);
// Versions 1 to 7, each at least its size (496 .. 1304); call id not negative,
// audio session generation not 0.
std::optional<AudioQualitySourceSnapshot> decodeAudioQualitySnapshot(
	const NativeApi &api, const engine_audio_quality_event *record);
// Version 1 (24 bytes) or 2 (36 bytes).
std::optional<AudioBackendAvailability> decodeAudioBackendAvailability(
	const NativeApi &api, const engine_audio_backend_state *record);
// Header version 1 of at least 72 bytes, call id not negative, generation not
// 0, at most 256 entries each of version 1 (80 bytes) or 2 (88 bytes). Read in
// place; a bad entry rejects the whole batch.
std::optional<std::pair<int, AudioDiagnosticTraceBatch>> decodeAudioDiagnosticTraceBatch(
	const engine_audio_diagnostic_trace *record);
// Version 1 of at least 32 bytes, slot 0..4, state 1..4, a non-zero handle,
// and a reason only with failed or cancelled. Read in place.
std::optional<AudioToneDeliveryEvent> decodeToneDelivery(const engine_tone_delivery *record);

// Names of the diagnostic record's codes.
std::string routeEventKindName(std::int32_t kind); // "request.created" ..., else "unknown.<n>"
std::string dnsQueryPhaseName(std::int32_t phase); // "query.started" ..., else "unknown.<n>"
std::optional<std::string> routeFailureStageName(std::int32_t stage);
std::optional<std::string> dnsRecordTypeName(std::int32_t type);
std::optional<std::string> routeSourceName(std::int32_t source);
bool isOperationalRouteEventKind(std::int32_t kind);
SipDiagnosticSeverity routeDiagnosticSeverity(std::int32_t source, std::int32_t kind,
	std::optional<std::int64_t> sipStatus, std::int32_t errorCode, bool failureStagePresent);

// The diagnostic event of a diagnostic record: the mapped event, or the
// "diagnostic.schema_rejected" event for a record that cannot be copied, has
// another version or is shorter than 168 bytes. None for a null record.
std::optional<SipDiagnosticEvent> diagnosticEventFromRecord(const NativeApi &api, const engine_diagnostic_event *record,
	const std::string &engineSessionId, WallTime now, std::uint64_t nowNanoseconds);

// The call statistics of a filled record.
CallStats callStatsFromRecord(const engine_call_stats &record);

} // namespace rovuzo::native_records
