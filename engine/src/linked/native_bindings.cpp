// The engine over the native engine linked into this program.
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/engine/native_engine.h>
#include <rovuzo/engine/sip_engine_factory.h>
#include <rovuzo/platform/audio_hardware.h>

namespace rovuzo {

// Fills the function table through which NativeEngine reaches the linked C engine. NativeEngine
// tests waitStarted, setEnvironmentReader, registerPortFailure, withdrawRegistrations and
// registrationsWithdrawing for null before use, but calls entries such as start, stop and
// registerAccount without a test, so a table must fill those.
NativeApi NativeApi::linked()
{
	NativeApi a;
	a.start = engine_start;
	a.waitStarted = engine_wait_started;
	a.setEnvironmentReader = engine_set_environment_reader;
	a.stop = engine_stop;
	a.sessionsTerminating = engine_sessions_terminating;
	a.normalizeDiagnosticEvent = engine_normalize_diagnostic_event;
	a.normalizeRegistrationRouteState = engine_normalize_registration_route_state;
	a.normalizeAudioQualityEvent = engine_normalize_audio_quality_event;
	a.normalizeAudioBackendState = engine_normalize_audio_backend_state;
	a.registerAccount = engine_register_account;
	a.registerPortFailure = engine_register_port_failure;
	a.modifyAccount = engine_modify_account;
	a.deleteAccount = engine_delete_account;
	a.setAccountRegistration = engine_set_account_registration;
	a.withdrawRegistrations = engine_withdraw_registrations;
	a.registrationsWithdrawing = engine_registrations_withdrawing;
	a.accountMappingGeneration = engine_account_mapping_generation;
	a.refreshAccountRoute = engine_refresh_account_route;
	a.refreshAccountRouteForCall = engine_refresh_account_route_for_call;
	a.queryAccountRouteState = engine_query_account_route_state;
	a.setCustomNameservers = engine_set_custom_nameservers;
	a.reloadNameservers = engine_reload_nameservers;
	a.presenceSubscribe = engine_presence_subscribe;
	a.presenceUnsubscribe = engine_presence_unsubscribe;
	a.presenceUnsubscribeAll = engine_presence_unsubscribe_all;
	a.setSoundDevices = engine_set_sound_devices;
	a.stopAllAudio = engine_stop_all_audio;
	a.prewarmAudio = engine_prewarm_audio;
	a.setEchoCancellation = engine_set_echo_cancellation;
	a.setTxGain = engine_set_tx_gain;
	a.logCallAudioDebug = engine_log_call_audio_debug;
	a.normalizeAudioDriver = engine_normalize_audio_driver;
	a.getCallStats = engine_get_call_stats;
	a.setSipCaptureEnabled = engine_set_sip_capture_enabled;
	a.makeCallWithContext = engine_make_call_with_context;
	a.answerCall = engine_answer_call;
	a.holdCall = engine_hold_call;
	a.muteCall = engine_mute_call;
	a.sendDtmf = engine_send_dtmf;
	a.transferCall = engine_transfer_call;
	a.attendedTransfer = engine_attended_transfer;
	a.setConferenceModeEnabled = engine_set_conference_mode_enabled;
	a.setCallConference = engine_set_call_conference;
	a.resetTransports = engine_reset_transports;
	a.setAudioDiagnosticTraceDetailed = engine_set_audio_diagnostic_trace_detailed;
	a.setAccountAcceptingNewCalls = engine_set_account_accepting_new_calls;
	a.markHangupPending = engine_mark_hangup_pending;
	a.hangupCall = engine_hangup_call;
	return a;
}

// Builds the engine on the first call and returns the same one afterwards. C++ runs the
// initialiser of a local static once even when threads race here. Building does not start the
// native engine; that waits for start().
NativeEngine &NativeEngine::shared()
{
	// Never destroyed: the native callbacks may reach it until the process
	// ends. The static holds the owner itself, so it stays reachable.
	static std::shared_ptr<NativeEngine> *const engine = [] {
		NativeEngineServices s;
		s.api = NativeApi::linked();
		// Negative ids stand for the system defaults that listDevices adds (-1 and -2), so they
		// have no hardware device to look up. Without the test the cast would turn -1 into
		// 4294967295 and ask for that device.
		s.deviceUID = [](std::int64_t id) {
			return id < 0 ? std::nullopt
				      : platform::AudioHardware::deviceUID(static_cast<std::uint32_t>(id));
		};
		s.deviceName = [](std::int64_t id) {
			return id < 0 ? std::nullopt
				      : platform::AudioHardware::deviceName(static_cast<std::uint32_t>(id));
		};
		s.allSoundDevices = [] { return platform::AudioHardware::allSoundDevices(); };
		// The services left unset here, such as the queue, the log and the clocks, are filled in
		// by the NativeEngine constructor.
		return new std::shared_ptr<NativeEngine>(NativeEngine::create(std::move(s)));
	}();
	return **engine;
}

// The requested kind is ignored. Callers get a reference to the one shared engine and do not own
// it, so a start or stop by one of them is seen by the others.
SipEngine &SipEngineFactory::make(std::optional<SipEngineKind>)
{
	return NativeEngine::shared();
}

} // namespace rovuzo
