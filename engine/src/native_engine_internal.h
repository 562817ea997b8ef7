// Types shared by the engine's source files.
#pragma once

#include <rovuzo/core/audio/tone_delivery.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/engine/native_engine.h>
#include <rovuzo/engine/native_records.h>

#include <memory>
#include <string>
#include <variant>

namespace rovuzo {

namespace engine_detail {
// The input is taken as a view and the result is a new string, so the result does not depend on
// the lifetime of the caller's characters.
std::string lower(std::string_view s);
std::string trimmed(std::string_view s);
// "default", "stable-uid" or "named-device"; device names never reach the log.
std::string deviceKind(const std::optional<std::string> &name);
std::string boolText(bool v);
} // namespace engine_detail

// One piece of work handed in from the native side. It holds exactly one of the variant's
// alternatives, so code that reads it has to branch on the alternative held.
struct NativeEngine::IngressItem {
	struct Log {
		std::int32_t level;
		std::string line;
	};
	// Trace frames and tone events sit behind shared pointers to const, so copying an item shares
	// the payload instead of duplicating it. A diagnostic event or a log line is held by value and
	// copied with the item.
	std::variant<SipDiagnosticEvent, Log, std::shared_ptr<const SipTraceFrame>,
		std::shared_ptr<const AudioToneDeliveryEvent>>
		value;
};

// The epoch is stored beside the item, not inside the variant, so it can be read and compared
// without knowing which kind of item follows.
struct NativeEngine::IngressEnvelope {
	std::uint64_t epoch;
	IngressItem item;
};

// The members are static because a C start record can hold plain function pointers but no object.
// A callback therefore has to find its engine by some route other than a this pointer.
struct NativeEngine::Callbacks {
	// Fills the 18 slots of a start record.
	static void install(engine_start_config &config);
	// The native engine's environment reader: the variables of the engine
	// that started last (none once it is gone).
	static int readEnvironment(const char *name, char *value, std::size_t valueSize, void *arg);

	// The level arrives unsigned here, while IngressItem::Log keeps it as a signed 32-bit value.
	static void onLog(std::uint32_t level, const char *line);
	static void onRegistration(std::int32_t accId, std::uint64_t generation, std::int32_t status,
		const char *reason, std::int32_t origin, const char *certificate);
	static void onIncomingCall(std::int32_t accId, std::uint64_t generation, std::int32_t callId,
		const char *peerUri, const char *displayName, const char *callerNumber, const char *sipCallId,
		std::int32_t identityUnverified);
	static void onCallState(
		std::int32_t callId, std::int32_t state, const char *label, std::int32_t sipStatus, const char *text);
	static void onCallMedia(std::int32_t callId, std::int32_t hasAudio, std::int32_t kind);
	static void onCallTransferStatus(
		std::int32_t callId, std::int32_t status, const char *text, std::int32_t final);
	static void onCallEndInfo(std::int32_t callId, std::int32_t local, const char *method, std::int32_t cause,
		const char *causeText, const char *reasonHeader, const char *hangupCause, std::int32_t hangupCauseCode);
	static void onPresenceState(std::int32_t accId, std::uint64_t generation, const char *target,
		const char *package, std::int32_t state, const char *text);
	static void onPresenceFailure(std::int32_t accId, std::uint64_t generation, const char *target,
		const char *package, std::int32_t kind, std::int32_t status);
	// The message is a byte pointer with a length, the shape native_records::decodeTraceText
	// takes, and must not be read as a terminated string.
	static void onSipTrace(std::int32_t callId, const char *sipCallId, std::int32_t direction,
		std::int32_t transport, const char *src, const char *dst, const char *method, std::int32_t status,
		const char *reason, const char *cseq, const std::uint8_t *message, std::uint32_t length,
		std::uint32_t truncated);
	// The record type is the one native_records::diagnosticEventFromRecord decodes, where a record
	// with a bad schema still yields an event.
	static void onDiagnosticEvent(const engine_diagnostic_event *record);
	static void onRegistrationRouteState(const engine_registration_route_state *record);
	static void onAccountModification(std::int32_t accId, std::int32_t status, std::uint64_t generation);
	static void onAudioQuality(const engine_audio_quality_event *record);
	static void onAudioBackendState(const engine_audio_backend_state *record);
	static void onAudioDiagnosticTrace(const engine_audio_diagnostic_trace *record);
	static void onToneDelivery(const engine_tone_delivery *record);
	static void onCallNetwork(std::int32_t callId, std::int32_t phase, std::int32_t value);
};

} // namespace rovuzo
