// The native engine as the adapter calls it: one table of function pointers
// with the signatures of the engine_* interface. The production table binds
// the real functions (NativeApi::linked()); tests hand NativeEngine a table of
// fakes. The adapter never names an engine_* symbol outside that binding.
#pragma once

#include <shim/engine_shim.h>
#include <shim/engine_start.h>

#include <cstddef>
#include <cstdint>

namespace rovuzo {

struct NativeApi {
	int (*start)(const engine_start_config *config) = nullptr;
	int (*waitStarted)(std::int32_t timeoutMs, engine_start_failure *failure) = nullptr;
	void (*setEnvironmentReader)(engine_env_reader_fn reader, void *arg) = nullptr;
	void (*stop)() = nullptr;
	int (*sessionsTerminating)() = nullptr;

	int (*normalizeDiagnosticEvent)(void *dst, std::size_t len, const engine_diagnostic_event *record) = nullptr;
	int (*normalizeRegistrationRouteState)(
		void *dst, std::size_t len, const engine_registration_route_state *record) = nullptr;
	int (*normalizeAudioQualityEvent)(
		void *dst, std::size_t len, const engine_audio_quality_event *record) = nullptr;
	int (*normalizeAudioBackendState)(
		void *dst, std::size_t len, const engine_audio_backend_state *record) = nullptr;

	int (*registerAccount)(const engine_account_config *config, std::int32_t *accId) = nullptr;
	// Optional: without it a line's port failure is not reported.
	int (*registerPortFailure)(engine_start_failure *failure) = nullptr;
	int (*modifyAccount)(std::int32_t accId, const engine_account_config *config) = nullptr;
	int (*deleteAccount)(std::int32_t accId) = nullptr;
	int (*setAccountRegistration)(std::int32_t accId, std::int32_t on) = nullptr;
	// Optional: without them no line is withdrawn at once.
	int (*withdrawRegistrations)() = nullptr;
	int (*registrationsWithdrawing)() = nullptr;
	std::uint64_t (*accountMappingGeneration)(std::int32_t accId) = nullptr;

	int (*refreshAccountRoute)(std::int32_t accId) = nullptr;
	int (*refreshAccountRouteForCall)(std::int32_t accId) = nullptr;
	int (*queryAccountRouteState)(std::int32_t accId) = nullptr;
	int (*setCustomNameservers)(const char *servers, std::int32_t useCustom) = nullptr;
	int (*reloadNameservers)() = nullptr;

	int (*presenceSubscribe)(
		std::int32_t accId, const char *target, const char *package, std::int32_t expires) = nullptr;
	int (*presenceUnsubscribe)(std::int32_t accId, const char *target, const char *package) = nullptr;
	int (*presenceUnsubscribeAll)() = nullptr;

	int (*setSoundDevices)(const char *capture, const char *playback) = nullptr;
	int (*stopAllAudio)() = nullptr;
	int (*prewarmAudio)(std::int32_t on) = nullptr;
	int (*setEchoCancellation)(std::int32_t enable) = nullptr;
	int (*setTxGain)(float gain) = nullptr;
	int (*logCallAudioDebug)(std::int32_t callId) = nullptr;
	int (*normalizeAudioDriver)(const char *name) = nullptr;
	int (*getCallStats)(std::int32_t callId, engine_call_stats *stats) = nullptr;
	void (*setSipCaptureEnabled)(std::int32_t enabled) = nullptr;

	int (*makeCallWithContext)(std::int32_t accId, const char *uri, const char *operationId, const char *callUUID,
		std::int32_t *callId) = nullptr;
	int (*answerCall)(std::int32_t callId, std::int32_t code) = nullptr;
	int (*holdCall)(std::int32_t callId, std::int32_t hold) = nullptr;
	int (*muteCall)(std::int32_t callId, std::int32_t mute) = nullptr;
	int (*sendDtmf)(std::int32_t callId, const char *digits) = nullptr;
	int (*transferCall)(std::int32_t callId, const char *target) = nullptr;
	int (*attendedTransfer)(std::int32_t callId, std::int32_t toCallId) = nullptr;
	int (*setConferenceModeEnabled)(std::int32_t enabled) = nullptr;
	int (*setCallConference)(std::int32_t callId, std::int32_t conference) = nullptr;
	int (*resetTransports)(std::int32_t reRegister, std::int32_t reinviteCalls) = nullptr;

	// Defaults of FireAndForgetNatives.
	int (*setAudioDiagnosticTraceDetailed)(std::int32_t callId, std::int32_t enabled) = nullptr;
	int (*setAccountAcceptingNewCalls)(std::int32_t accId, std::int32_t accepting) = nullptr;
	int (*markHangupPending)(std::int32_t callId) = nullptr;
	int (*hangupCall)(std::int32_t callId, std::int32_t code) = nullptr;

	// The table of the native engine linked into this program. Defined only in
	// builds that link the native engine.
	static NativeApi linked();
};

// The replaceable entry points of the commands whose native result is only
// logged or ignored. Defaults come from the NativeApi table the engine was
// built with.
struct FireAndForgetNatives {
	int (*setAudioDiagnosticTraceDetailed)(std::int32_t callId, std::int32_t enabled) = nullptr;
	int (*setAccountAcceptingNewCalls)(std::int32_t accId, std::int32_t accepting) = nullptr;
	void (*setSipCaptureEnabled)(std::int32_t enabled) = nullptr;
	int (*markHangupPending)(std::int32_t callId) = nullptr;
	int (*hangupCall)(std::int32_t callId, std::int32_t code) = nullptr;
};

} // namespace rovuzo
