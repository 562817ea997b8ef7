/*
 * Builds the function table that stands in for the native engine. Most entries turn their
 * arguments into one line of text and hand it to result(), which records it and returns the next
 * scripted value or 0. The lambdas capture nothing and reach the single shared instance through
 * f(), so each table returned by api() works on the same state. That state is guarded by one
 * non-recursive mutex which result() and quietResult() lock themselves, so an entry must release
 * its own lock before it calls them.
 */
#include "fake_native.h"

#include <rovuzo/engine/audio_driver.h>

namespace rovuzo::testing {

namespace {

FakeNative &f()
{
	return FakeNative::instance();
}

// Keeps a null argument distinct from empty text in the call record: setSoundDevices with null and
// "x" is recorded as "setSoundDevices <null> x".
std::string s(const char *text)
{
	return text ? std::string(text) : std::string("<null>");
}

// Owns a copy of the text, so a test can read it after the caller's buffer is gone; null becomes
// nullopt rather than an empty string.
std::optional<std::string> copy(const char *text)
{
	return text ? std::optional<std::string>(text) : std::nullopt;
}

std::string n(long long v)
{
	return std::to_string(v);
}

} // namespace

NativeApi FakeNative::api()
{
	NativeApi a;
	a.start = [](const engine_start_config *config) {
		{
			std::lock_guard lock(f().mutex);
			// This is a memberwise copy, so pointers inside startConfig still refer to the
			// caller's text. The DNS servers and the config directory are therefore copied into
			// strings of their own.
			f().startConfig = *config;
			f().startDns = copy(config->dns_servers);
			f().startConfigDir = copy(config->config_dir);
		}
		return f().result("start", "start");
	};
	// Not logged: every start asks it.
	a.waitStarted = [](std::int32_t, engine_start_failure *failure) {
		const int r = f().quietResult("waitStarted");
		// The failure record is filled in only for a nonzero scripted result; on success the
		// caller's record stays as it was.
		if (r != 0 && failure) {
			std::lock_guard lock(f().mutex);
			*failure = f().startFailure;
		}
		return r;
	};
	a.setEnvironmentReader = [](engine_env_reader_fn reader, void *arg) {
		std::lock_guard lock(f().mutex);
		f().environmentReader = reader;
		f().environmentReaderArg = arg;
	};
	a.stop = [] {
		(void)f().result("stop", "stop");
		std::function<void()> hook;
		{
			std::lock_guard lock(f().mutex);
			// The hook is copied under the lock and run after it is released, so it can call back
			// into the fake without deadlock. "stop" is already recorded by then, so calls the
			// hook makes appear after it.
			hook = f().duringStop;
		}
		if (hook)
			hook();
	};
	a.sessionsTerminating = [] { return f().result("sessionsTerminating", "sessionsTerminating"); };
	// The normalize entries are neither recorded nor scripted. The record's first four bytes give
	// its size: a size of 16 with a 24-byte destination copies 16 bytes and leaves the last 8
	// zero. A size below 8 returns 40 with the destination zeroed.
	a.normalizeDiagnosticEvent = [](void *d, std::size_t l, const engine_diagnostic_event *r) {
		return fakeNormalize(d, l, r);
	};
	a.normalizeRegistrationRouteState = [](void *d, std::size_t l, const engine_registration_route_state *r) {
		return fakeNormalize(d, l, r);
	};
	a.normalizeAudioQualityEvent = [](void *d, std::size_t l, const engine_audio_quality_event *r) {
		return fakeNormalize(d, l, r);
	};
	a.normalizeAudioBackendState = [](void *d, std::size_t l, const engine_audio_backend_state *r) {
		return fakeNormalize(d, l, r);
	};
	a.registerAccount = [](const engine_account_config *c, std::int32_t *accId) {
		{
			std::lock_guard lock(f().mutex);
			// The initializers are positional and must follow the field order of
			// FakeAccountConfig, where transport sits before the TLS fingerprint. The account is
			// stored even when the scripted result is a failure.
			f().lastAccount = {copy(c->address), copy(c->auth_user), copy(c->auth_pass),
				copy(c->display_name), copy(c->outbound_proxy), copy(c->media_encryption),
				copy(c->stun_server), copy(c->audio_codecs), c->transport, copy(c->tls_fingerprint)};
		}
		int r = f().result("registerAccount", "registerAccount " + s(c->address));
		// An id is used up only on success with somewhere to store it. After reset(), results
		// scripted as 5 then 0 leave the first caller's id untouched and give the second caller 1.
		if (r == 0 && accId)
			*accId = f().nextAccountId++;
		return r;
	};
	// Not logged: every failed registration asks it.
	a.registerPortFailure = [](engine_start_failure *failure) {
		std::lock_guard lock(f().mutex);
		// A negative transport means no failure is on offer, which is the state after reset(); the
		// caller then gets 2 and its record is not written.
		if (f().registerPort.transport < 0)
			return 2;
		*failure = f().registerPort;
		return 0;
	};
	// Overwrites the same lastAccount that registration fills. The recorded text holds only the
	// id, so changed settings have to be checked there.
	a.modifyAccount = [](std::int32_t id, const engine_account_config *c) {
		{
			std::lock_guard lock(f().mutex);
			f().lastAccount = {copy(c->address), copy(c->auth_user), copy(c->auth_pass),
				copy(c->display_name), copy(c->outbound_proxy), copy(c->media_encryption),
				copy(c->stun_server), copy(c->audio_codecs), c->transport, copy(c->tls_fingerprint)};
		}
		return f().result("modifyAccount", "modifyAccount " + n(id));
	};
	a.deleteAccount = [](std::int32_t id) { return f().result("deleteAccount", "deleteAccount " + n(id)); };
	a.withdrawRegistrations = [] { return f().result("withdrawRegistrations", "withdrawRegistrations"); };
	a.registrationsWithdrawing = [] { return f().result("registrationsWithdrawing", "registrationsWithdrawing"); };
	a.setAccountRegistration = [](std::int32_t id, std::int32_t on) {
		return f().result("setAccountRegistration", "setAccountRegistration " + n(id) + " " + n(on));
	};
	a.accountMappingGeneration = [](std::int32_t id) -> std::uint64_t {
		std::lock_guard lock(f().mutex);
		auto it = f().generations.find(id);
		// An account without an entry reports generation 0. The query is not recorded.
		return it == f().generations.end() ? 0 : it->second;
	};
	a.refreshAccountRoute = [](std::int32_t id) {
		return f().result("refreshAccountRoute", "refreshAccountRoute " + n(id));
	};
	a.refreshAccountRouteForCall = [](std::int32_t id) {
		return f().result("refreshAccountRouteForCall", "refreshAccountRouteForCall " + n(id));
	};
	a.queryAccountRouteState = [](std::int32_t id) {
		return f().result("queryAccountRouteState", "queryAccountRouteState " + n(id));
	};
	a.setCustomNameservers = [](const char *servers, std::int32_t use) {
		return f().result("setCustomNameservers", "setCustomNameservers " + s(servers) + " " + n(use));
	};
	a.reloadNameservers = [] { return f().result("reloadNameservers", "reloadNameservers"); };
	a.presenceSubscribe = [](std::int32_t id, const char *target, const char *package, std::int32_t expires) {
		return f().result("presenceSubscribe",
			"presenceSubscribe " + n(id) + " " + s(target) + " " + s(package) + " " + n(expires));
	};
	a.presenceUnsubscribe = [](std::int32_t id, const char *target, const char *package) {
		return f().result(
			"presenceUnsubscribe", "presenceUnsubscribe " + n(id) + " " + s(target) + " " + s(package));
	};
	a.presenceUnsubscribeAll = [] { return f().result("presenceUnsubscribeAll", "presenceUnsubscribeAll"); };
	a.setSoundDevices = [](const char *capture, const char *playback) {
		return f().result("setSoundDevices", "setSoundDevices " + s(capture) + " " + s(playback));
	};
	a.stopAllAudio = [] { return f().result("stopAllAudio", "stopAllAudio"); };
	a.prewarmAudio = [](std::int32_t on) { return f().result("prewarmAudio", "prewarmAudio " + n(on)); };
	a.setEchoCancellation = [](std::int32_t on) {
		return f().result("setEchoCancellation", "setEchoCancellation " + n(on));
	};
	a.setTxGain = [](float gain) {
		char text[32];
		// Two fixed decimals keep float rounding out of the recorded text: 0.7f becomes "setTxGain
		// 0.70".
		std::snprintf(text, sizeof text, "%.2f", static_cast<double>(gain));
		return f().result("setTxGain", std::string("setTxGain ") + text);
	};
	a.logCallAudioDebug = [](std::int32_t id) {
		return f().result("logCallAudioDebug", "logCallAudioDebug " + n(id));
	};
	a.normalizeAudioDriver = [](const char *name) {
		// Runs the real normalizer instead of a script. Null is turned into nullopt first, because
		// a string_view must not be built from a null pointer.
		auto d = normalizeAudioDriverName(name ? std::optional<std::string_view>(name) : std::nullopt);
		return static_cast<int>(d);
	};
	a.getCallStats = [](std::int32_t id, engine_call_stats *out) {
		int r = f().result("getCallStats", "getCallStats " + n(id));
		// The stats are copied under a new lock once result() has released its own; a scripted
		// failure leaves the output untouched.
		if (r == 0) {
			std::lock_guard lock(f().mutex);
			*out = f().stats;
		}
		return r;
	};
	// Nothing is returned, yet a value scripted for this name is still taken off its queue.
	a.setSipCaptureEnabled = [](std::int32_t on) {
		(void)f().result("setSipCaptureEnabled", "setSipCaptureEnabled " + n(on));
	};
	a.makeCallWithContext = [](std::int32_t accId, const char *uri, const char *op, const char *uuid,
					std::int32_t *callId) {
		int r = f().result("makeCallWithContext",
			"makeCallWithContext " + n(accId) + " " + s(uri) + " " + s(op) + " " + s(uuid));
		// Call ids follow the same rule as account ids but have their own counter, so the first
		// call and the first account can both be 1.
		if (r == 0 && callId)
			*callId = f().nextCallId++;
		return r;
	};
	a.answerCall = [](std::int32_t id, std::int32_t code) {
		return f().result("answerCall", "answerCall " + n(id) + " " + n(code));
	};
	a.holdCall = [](std::int32_t id, std::int32_t hold) {
		return f().result("holdCall", "holdCall " + n(id) + " " + n(hold));
	};
	a.muteCall = [](std::int32_t id, std::int32_t mute) {
		return f().result("muteCall", "muteCall " + n(id) + " " + n(mute));
	};
	a.sendDtmf = [](std::int32_t id, const char *digits) {
		return f().result("sendDtmf", "sendDtmf " + n(id) + " " + s(digits));
	};
	a.transferCall = [](std::int32_t id, const char *target) {
		return f().result("transferCall", "transferCall " + n(id) + " " + s(target));
	};
	a.attendedTransfer = [](std::int32_t id, std::int32_t to) {
		return f().result("attendedTransfer", "attendedTransfer " + n(id) + " " + n(to));
	};
	a.setConferenceModeEnabled = [](std::int32_t on) {
		return f().result("setConferenceModeEnabled", "setConferenceModeEnabled " + n(on));
	};
	a.setCallConference = [](std::int32_t id, std::int32_t on) {
		return f().result("setCallConference", "setCallConference " + n(id) + " " + n(on));
	};
	a.resetTransports = [](std::int32_t reg, std::int32_t reinvite) {
		return f().result("resetTransports", "resetTransports " + n(reg) + " " + n(reinvite));
	};
	a.setAudioDiagnosticTraceDetailed = [](std::int32_t id, std::int32_t on) {
		return f().result(
			"setAudioDiagnosticTraceDetailed", "setAudioDiagnosticTraceDetailed " + n(id) + " " + n(on));
	};
	a.setAccountAcceptingNewCalls = [](std::int32_t id, std::int32_t on) {
		return f().result("setAccountAcceptingNewCalls", "setAccountAcceptingNewCalls " + n(id) + " " + n(on));
	};
	a.markHangupPending = [](std::int32_t id) {
		return f().result("markHangupPending", "markHangupPending " + n(id));
	};
	// No table of live calls is kept, so hanging up an id that was never handed out is still
	// recorded and returns 0 unless a result is scripted.
	a.hangupCall = [](std::int32_t id, std::int32_t code) {
		return f().result("hangupCall", "hangupCall " + n(id) + " " + n(code));
	};
	return a;
}

} // namespace rovuzo::testing
