// Restarting the SIP stack: the conditional and the forced restart, the
// reset of the runtime state before the engine stops, the wait for sessions
// still being ended, and the restarts owed until the last call has ended.
// Every deadline is on the monotonic clock.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/support/numfmt.h>

#include "model/state_text.h"

#include <algorithm>
#include <cmath>

namespace rovuzo {

namespace {

// An absent count means the engine gave no number, which the text leaves open by saying just
// "sessions"; 0 reads "0 sessions".
std::string sessionsText(const std::optional<int> &count)
{
	if (!count)
		return "sessions";
	return *count == 1 ? "1 session" : std::to_string(*count) + " sessions";
}

long long roundedMs(std::chrono::nanoseconds d)
{
	// Rounds to the nearest millisecond, so 1.5 ms gives 2, and a negative span gives 0.
	return std::max(0LL, std::llround(std::chrono::duration<double, std::milli>(d).count()));
}

const char *onOff(bool b)
{
	return b ? "on" : "off";
}

bool anyLineRegisters(const std::vector<SipAccount> &lines)
{
	return std::any_of(
		lines.begin(), lines.end(), [](const SipAccount &l) { return l.isConfiguredForRegistration(); });
}

// A present last-started value counts as changed when the current one differs.
template <typename T>
bool changedFrom(const std::optional<T> &last, const T &current)
{
	// An empty last value means that nothing was recorded at a start, which is not a change and
	// must not cause a restart by itself.
	return last && !(*last == current);
}

struct DeferredTexts {
	const char *name;   // "AEC"
	const char *prefix; // restart reason prefix
};

// The prefix ends up in the restart reason, which beginSessionEndWaitBeforeRestart reads to choose
// its limit; neither prefix matches one of its short cases.
DeferredTexts textsFor(AppState::DeferredRestartKind kind)
{
	return kind == AppState::DeferredRestartKind::aec ? DeferredTexts{"AEC", "aec-deferred:"}
							  : DeferredTexts{"audio-driver", "audio-driver-deferred:"};
}

} // namespace

// ---- conditional and forced restart

bool AppState::restartSipStack(const std::string &reason)
{
	assertMain();
	if (!engine().isStarted())
		return false;
	const AppSettings current = settings.get();
	const bool native = isNativeEngine();
	if (!calls_.get().empty()) {
		// A driver change made during calls is owed until the last one ends;
		// so is a new roaming strategy, whose system network monitor the
		// network save has already started or stopped: without the new stack
		// nothing would follow the network after the call.
		const bool roamingChanged = lastSipStackStartSettings && lastSipStackStartSettings->roamingStrategy !=
										 current.sipSettings.roamingStrategy;
		// Only the reason is stored here. scheduleDeferredRestart finds it once the calls are gone
		// and sets the time and the timer. A roaming change shares the audio driver's slot, and
		// other changed settings are not recorded as owed.
		if (native && (changedFrom(engineEnv.lastAudioDriver, current.engineAudioDriver) || roamingChanged))
			pendingEngineAudioDriverRestart.reason = reason;
		log("SIP stack restart deferred (" + reason + "); active calls present");
		return false;
	}
	// Without the settings of the last start there is nothing to compare with, so no change can be
	// shown.
	if (!lastSipStackStartSettings)
		return false;

	const SipStackSettings &l = *lastSipStackStartSettings;
	const SipStackSettings &s = current.sipSettings;
	// These fields matter to both kinds of engine; the two branches below add what each kind alone
	// has to be restarted for.
	bool changed = l.allowSelfSigned != s.allowSelfSigned || l.sipListenPort != s.sipListenPort ||
		       l.useStandardSipPorts != s.useStandardSipPorts || l.rtpPort != s.rtpPort ||
		       l.rtpPortRange != s.rtpPortRange || l.maxSimultaneousCalls != s.maxSimultaneousCalls;
	if (!native) {
		// The server lists are compared only under an unchanged mode, since a change of mode
		// already counts. The native engine's branch does not compare STUN or DNS settings.
		changed = changed || l.stunServer != s.stunServer || l.dnsMode != s.dnsMode ||
			  (l.dnsMode == s.dnsMode && l.dnsServers != s.dnsServers);
	} else {
		// The codec and echo cancellation values must be brought up to date first, as the
		// comparisons below read them from engineEnv and not from the settings.
		refreshEngineCodecEnv();
		const EngineEnvironmentState &e = engineEnv;
		changed = changed || l.roamingStrategy != s.roamingStrategy ||
			  changedFrom(e.lastAudioDriver, current.engineAudioDriver) ||
			  changedFrom(e.lastAudioLatency, current.engineAudioLatency) ||
			  changedFrom(e.lastLogLevel, current.engineLogLevel) ||
			  changedFrom(e.lastSipTraceMode, current.sipTraceMode) ||
			  changedFrom(e.lastSipSummaryEnabled, current.sipSummaryEnabled) ||
			  changedFrom(e.lastCodec, e.codec) || changedFrom(e.lastAecExtended, e.aecExtended) ||
			  changedFrom(e.lastAecForceMono, e.aecForceMono) ||
			  changedFrom(e.lastAecAdaptive, e.aecAdaptive) || changedFrom(e.lastAecEcho, e.aecEcho) ||
			  (e.lastAecDelayMs && e.aecDelayMs != e.lastAecDelayMs) ||
			  changedFrom(e.lastAecNoiseSuppression, e.aecNoiseSuppression) ||
			  changedFrom(e.lastAecNoiseSuppressionLevel, e.aecNoiseSuppressionLevel);
	}
	if (!changed)
		return false;
	// Asked only after a real change was found, so an unneeded restart does not wait. When a wait
	// begins, false is returned and pollSessionEndRestart calls this method again later; false
	// therefore means "not restarted now", not "never".
	if (beginSessionEndWaitBeforeRestart(reason, false))
		return false;

	log("Restarting SIP stack (" + reason + ")");
	// The reset comes before the stop because it still finalises captures, ends statistics and
	// switches the trace while the engine is running.
	resetSipRuntimeState("sip-restart:" + reason);
	engine().stop();
	// The values describe a stack that no longer runs, so they are forgotten with it.
	lastSipStackStartSettings.reset();
	EngineEnvironmentState &e = engineEnv;
	e.lastAudioDriver.reset();
	e.lastAudioLatency.reset();
	e.lastLogLevel.reset();
	e.lastSipTraceMode.reset();
	e.lastSipSummaryEnabled.reset();
	e.lastAecExtended.reset();
	e.lastAecForceMono.reset();
	e.lastAecAdaptive.reset();
	e.lastAecEcho.reset();
	e.lastAecDelayMs.reset();
	e.lastAecNoiseSuppression.reset();
	e.lastAecNoiseSuppressionLevel.reset();
	// True leaves the engine stopped: the caller has to start it and register the lines, as
	// pollSessionEndRestart and runDeferredRestart do.
	return true;
}

bool AppState::forceRestartSipStack(const std::string &reason)
{
	assertMain();
	if (!engine().isStarted())
		return false;
	// Unlike the conditional restart, a forced one met by active calls is dropped, with nothing
	// recorded for later.
	if (!calls_.get().empty()) {
		log("Forced SIP stack restart skipped (" + reason + "); active calls present");
		return false;
	}
	// The wait keeps the forced flag, so the restart that follows it is again a forced one that
	// compares no settings.
	if (beginSessionEndWaitBeforeRestart(reason, true))
		return false;

	log("Forced SIP stack restart (" + reason + ")");
	resetSipRuntimeState("forced-sip-restart:" + reason);
	engine().stop();
	lastSipStackStartSettings.reset();
	EngineEnvironmentState &e = engineEnv;
	e.lastAudioDriver.reset();
	e.lastAudioLatency.reset();
	e.lastLogLevel.reset();
	e.lastSipTraceMode.reset();
	e.lastSipSummaryEnabled.reset();
	e.lastCodec.reset();
	e.lastAecExtended.reset();
	e.lastAecForceMono.reset();
	e.lastAecAdaptive.reset();
	e.lastAecEcho.reset();
	e.lastAecDelayMs.reset();
	e.lastAecNoiseSuppression.reset();
	e.lastAecNoiseSuppressionLevel.reset();
	// Set before the start and the reconnect so that the grace covers both. This method starts the
	// stack and registers the lines itself; callers must not do it again.
	registrationFailureQuarantineUntil = monoNow() + restartRegistrationGrace;
	startSipStack();
	if (anyLineRegisters(accounts.get()))
		reconnect("sip-restart:" + reason, false);
	return true;
}

void AppState::handleNetworkTransportResetResult(
	const SipEngineCommandResult &result, const std::string &reason, std::uint64_t resetNumber)
{
	assertMain();
	// Ends the hold placed by runSystemNetworkRecovery. It runs before the success check because a
	// failed reset must not leave presence held.
	resumePresenceAfterTransportReset(result.succeeded(), "network-reset:" + reason);
	// First, so that its line, if the stack lacks it, is added for the call;
	// a reset issued before the network came back leaves the call waiting.
	if (resetNumber > offlineCallResetsBefore)
		registerOfflineCallAfterRecovery();
	if (result.succeeded()) {
		// A line the engine refused while the network was away (its first
		// REGISTER could not leave) is not in the stack, so the reset did not
		// register it: a registration attempt adds it again.
		std::size_t missing = 0;
		// A line counts as missing when it should register but has no engine account id; a line
		// that does not register is left out.
		for (const auto &a : accounts.get())
			if (a.isConfiguredForRegistration() && !engineAccId(a.id))
				++missing;
		if (missing) {
			log("Network recovery: " + std::to_string(missing) +
				" line(s) not in the SIP stack; registering (" + reason + ")");
			attemptRegistration("network-recovery:" + reason, false);
		}
		return;
	}
	log("Network transport reset failed; requesting safe per-account recovery (" + reason +
		") result=" + state_text::commandResult(result));
	// The transports could not be reset, so the lines are at least registered again one by one.
	attemptRegistration("network-reset-fallback:" + reason, false);
}

// ---- runtime reset

void AppState::resetSipRuntimeState(const std::string &reason)
{
	assertMain();
	log("Reset SIP runtime state (" + reason + ")");

	// Registration attempt.
	registrationTimeoutWorkItem.cancel();
	clearPendingDialRegistration();
	isRegistrationInFlight = false;
	registrationPendingAccountIds.clear();
	registrationAttemptToken = Uuid::random();

	// A call parked for its line's registration would wait for a stack that
	// no longer knows it: it fails now, visibly.
	if (pendingDial) {
		// The target is copied before the call is failed, which may clear pendingDial, and then
		// put back into the dial field if that is empty.
		const std::string target = pendingDial->target;
		failPendingCallBeforeInvite(0, "SIP stack restarted", "Call not placed: the SIP stack restarted");
		if (dialString.get().empty())
			dialString.set(target);
	}

	// Registration state.
	registrationByAccountId.set({});
	registrationRouteByAccountId.set({});
	registrationRouteRecoveryWatchdog.reset();
	registrationStatus.set(networkIsOnline.get() ? "Not registered" : "Offline");
	registrationOK.set(false);

	// Engine account mapping and account operations.
	engineAccIdByAccountId.clear();
	// The two maps are inverses of each other and have to be cleared together; the ids belong to
	// the stack being stopped.
	accountIdByEngineAccId.clear();
	outgoingEngineAccId.set(std::nullopt);
	pendingAccountModificationById.clear();
	pendingAccountDeletionById.clear();
	deferredAccountModificationById.clear();
	deferredAccountDeletionById.clear();
	deferredAccountOperationProbeById.clear(); // cancels each probe
	lastSyncedAccountById.clear();
	accountRouteCommitGate.reset();

	// Captures: every open capture is finalised and nothing stays armed.
	std::set<int> captured;
	// The ids are copied first because finalizeSipCapture erases from the very map being walked.
	// This also has to come before the book is replaced, since finalising needs the calls' journal
	// UUIDs.
	for (const auto &[callId, _] : book_.sipCapturePolicy)
		captured.insert(callId);
	for (int callId : captured)
		finalizeSipCapture(callId, "sip-reset");
	book_.sipCapturePolicy.clear();
	setPendingOutgoingSipCapturePolicy(std::nullopt);

	// Statistics of the calls about to be forgotten.
	std::set<int> known;
	// Current calls, recently ended ones and those that only have a journal UUID are merged into
	// one set, so a call found in several places is handled once. The lists are emptied further
	// down, so they are read here.
	for (const auto &c : calls_.get())
		known.insert(c.id());
	for (const auto &[callId, _] : book_.disconnectedAt)
		known.insert(callId);
	for (const auto &[callId, _] : book_.journalUUID)
		known.insert(callId);
	for (int callId : known) {
		deps_.audio->stopCallStatsSampling(callId, "sip-reset");
		deps_.audio->forgetCallStatistics(callId);
	}

	// Calls hung up whose end the engine has not reported: the stack that
	// would report it stops now, and a report it sent before is stale.
	journalHungUpCallEnds(CallJournalText::endedAtSipRestartReason, "SIP stack restart", {});

	// Calls.
	setCalls({});
	callOutcomeCards.set({});
	// The dismiss timers are cancelled before their entries go, as the cards they would remove are
	// already gone.
	for (auto &[_, item] : book_.callOutcomeDismiss)
		item.cancel();
	book_.callOutcomeDismiss.clear();
	setFocusedCallId(std::nullopt);

	// Per-call records (their work items are cancelled with them).
	book_ = CallBook{};
	sipCaptureManifestByCallId.set({});
	outgoingCallOperationIntents.reset();
	conferencePeersByCallId.set({});
	transferStatusByCallId.set({});
	reconnectTracker = CallReconnectTracker{};
	reconnectTickTimer.cancel();
	addressLostCallEnds = AddressLostCallEnds{};

	deps_.audio->resetEnginePrewarmState("sip-reset:" + reason);
}

// ---- waiting for sessions being ended

bool AppState::beginSessionEndWaitBeforeRestart(const std::string &reason, bool forced)
{
	assertMain();
	// Set by pollSessionEndRestart while it repeats the restart; without it, that restart would
	// begin a new wait and might not come to an end.
	if (sessionEndWaitDone)
		return false;
	// When the network has just come back, the restart goes ahead without waiting for old
	// sessions.
	if (reason.starts_with("network-recovery:path-online"))
		return false;
	// Network recoveries and the restart just before a call get the short limit; everything else
	// gets the longer one. A limit of zero or less turns the wait off.
	const std::chrono::milliseconds cap = reason.starts_with("network-recovery:") || reason == "aec:pre-call"
						      ? stackStopSessionWait.shortCap
						      : stackStopSessionWait.timerB;
	if (cap <= std::chrono::milliseconds(0))
		return false;

	if (pendingSessionEndRestart) {
		PendingSessionEndRestart &p = *pendingSessionEndRestart;
		// A second request joins the wait already running: the latest reason wins, forced stays
		// set once set, and the deadline can only move closer. With 20 s left and a new limit of 2
		// s, 2 s remain; a later request with a longer limit does not extend that.
		p.reason = reason;
		p.forced = p.forced || forced;
		p.deadline = std::min(p.deadline, monoNow() + cap);
		sessionEndWaitLog("SIP stack restart still waits for sessions being ended (" + reason + ")");
		return true;
	}

	// A timeout is not taken for zero: without an answer the sessions are assumed to exist and the
	// wait begins. Only a definite 0 lets the restart go on at once.
	const auto [count, timedOut] = requestEndingSessionCount(std::chrono::milliseconds(50));
	if (!timedOut && count == 0)
		return false;
	const std::optional<int> first = timedOut ? std::nullopt : std::optional<int>(count);
	const MonoTime now = monoNow();
	// The first count is stored twice: one copy stays for the final log line, the other is
	// overwritten by each later answer.
	pendingSessionEndRestart = PendingSessionEndRestart{reason, forced, now + cap, now, first, first};
	scheduleSessionEndRestartPoll();
	sessionEndWaitLog("SIP stack restart waits for " + sessionsText(first) + " being ended (" + reason + ")");
	return true;
}

void AppState::scheduleSessionEndRestartPoll()
{
	// Only one poll is pending at a time, so a new one replaces any that is still waiting.
	sessionEndRestartPoll.cancel();
	std::weak_ptr<AppState> weak = weak_from_this();
	sessionEndRestartPoll = deps_.main->postAfter(stackStopSessionWait.pollInterval, [weak] {
		auto self = weak.lock();
		if (!self || !self->pendingSessionEndRestart)
			return;
		self->sessionEndRestartPoll.detach();
		// Past the deadline the engine is not asked again; the restart goes ahead with the last
		// count known.
		if (self->monoNow() >= self->pendingSessionEndRestart->deadline) {
			self->pollSessionEndRestart();
			return;
		}
		self->engine().requestTerminatingSessionCount([weak, main = self->deps_.main](int count) {
			main->post([weak, count] {
				auto app = weak.lock();
				if (!app || !app->pendingSessionEndRestart)
					return;
				// The answer is posted to the main queue and the wait looked up anew, because it
				// may have ended meanwhile. A count of 0 ends it at once; any other value leads to
				// another poll.
				app->pendingSessionEndRestart->lastCount = count;
				if (count != 0)
					app->scheduleSessionEndRestartPoll();
				else
					app->pollSessionEndRestart();
			});
		});
	});
}

void AppState::pollSessionEndRestart()
{
	assertMain();
	if (!pendingSessionEndRestart)
		return;
	// Copied because the member is reset before the restart, which still needs the reason and the
	// forced flag.
	const PendingSessionEndRestart p = *pendingSessionEndRestart;
	std::string outcome;
	if (!p.lastCount)
		outcome = "no count from the engine in time";
	else if (*p.lastCount > 0)
		outcome = std::to_string(*p.lastCount) + " still being ended at the bound";
	else
		outcome = "none left";
	sessionEndWaitLog("SIP stack restart waited " + std::to_string(roundedMs(monoNow() - p.startedAt)) +
			  " ms for " + sessionsText(p.firstCount) + " being ended (" + p.reason + "): " + outcome);
	pendingSessionEndRestart.reset();
	sessionEndRestartPoll.cancel();

	// Held only around the restart below, so that a later, separate restart can wait for its own
	// sessions.
	sessionEndWaitDone = true;
	// A forced restart starts and registers by itself; the conditional one leaves that to this
	// branch. The conditional one also compares the settings again, so a change taken back during
	// the wait no longer restarts anything.
	if (p.forced) {
		forceRestartSipStack(p.reason);
	} else if (restartSipStack(p.reason)) {
		startSipStack();
		if (anyLineRegisters(accounts.get()))
			reconnect("sessions-ended:" + p.reason, false);
	}
	sessionEndWaitDone = false;
}

// ---- deferred restarts

AppState::DeferredRestart &AppState::deferredRestart(DeferredRestartKind kind)
{
	return kind == DeferredRestartKind::aec ? pendingEngineAecRestart : pendingEngineAudioDriverRestart;
}

void AppState::clearPendingDeferredRestart(DeferredRestartKind kind)
{
	DeferredRestart &d = deferredRestart(kind);
	// The reason is what marks a restart as owed; the time and the timer are cleared with it so
	// that the next request measures its own wait.
	d.reason.reset();
	d.requestedAt.reset();
	d.workItem.cancel();
}

void AppState::scheduleDeferredRestart(DeferredRestartKind kind, const std::string &trigger)
{
	assertMain();
	if (!isNativeEngine())
		return;
	DeferredRestart &d = deferredRestart(kind);
	// Does nothing unless a restart is owed and the last call is gone, so it can be called
	// whenever a call ends.
	if (!d.reason || !calls_.get().empty())
		return;
	// Kept from the first scheduling on: runDeferredRestart measures its wait for statistics from
	// here, and resetting it each time would let that wait go on without limit.
	if (!d.requestedAt)
		d.requestedAt = monoNow();
	d.workItem.cancel();
	std::weak_ptr<AppState> weak = weak_from_this();
	d.workItem = deps_.main->postAfter(deferredRestartDelay, [weak, kind, trigger] {
		if (auto self = weak.lock())
			self->runDeferredRestart(kind, trigger);
	});
	log(std::string("Deferred SIP restart scheduled (") + textsFor(kind).name + ") trigger=" + trigger);
}

void AppState::runDeferredRestart(DeferredRestartKind kind, const std::string &trigger)
{
	assertMain();
	DeferredRestart &d = deferredRestart(kind);
	// The item is running now, and both scheduleDeferredRestart and clearPendingDeferredRestart
	// cancel this same handle, so it is let go first.
	d.workItem.detach();
	// Checked again because a new call may have started during the delay; the reason then stays,
	// and the restart is still owed.
	if (!d.reason || !calls_.get().empty())
		return;
	const std::string r = *d.reason;
	const DeferredTexts texts = textsFor(kind);

	// The reset inside a restart forgets call statistics, so calls whose final figures are still
	// being collected hold it back for a while.
	const bool statsInFlight = std::any_of(book_.pendingJournalIdentityCleanupAfterFinalStats.begin(),
		book_.pendingJournalIdentityCleanupAfterFinalStats.end(),
		[this](int callId) { return deps_.audio->isFinalStatsInFlight(callId); });
	if (statsInFlight) {
		if (!d.requestedAt)
			d.requestedAt = monoNow();
		const std::chrono::duration<double> elapsed = monoNow() - *d.requestedAt;
		// Within the limit the restart is put off by one more delay. With a limit of 5 s, 3 s
		// elapsed schedules again and 5 s goes ahead despite the missing figures.
		if (elapsed < deferredRestartStatsWait) {
			scheduleDeferredRestart(kind, trigger);
			return;
		}
		const std::string seconds = formatDouble(elapsed.count(), 1);
		log(std::string("Deferred SIP restart proceeding despite final stats in flight (") + texts.name +
			") elapsed=" + seconds + "s trigger=" + trigger);
	}

	// Cleared before the restart so that it is not run twice; the copy in r carries the reason on.
	clearPendingDeferredRestart(kind);
	exportEngineEnvironment();
	const std::string restartReason = texts.prefix + r;
	if (restartSipStack(restartReason)) {
		startSipStack();
		if (anyLineRegisters(accounts.get()))
			reconnect(restartReason, false);
		log(std::string("Deferred SIP restart applied (") + texts.name + ") trigger=" + trigger +
			" reason=" + r);
	} else {
		// Also reached when the restart has only begun to wait for ending sessions;
		// pollSessionEndRestart then carries it out later.
		log(std::string("Deferred SIP restart no-op (") + texts.name + ") trigger=" + trigger + " reason=" + r);
	}
}

std::string AppState::aecSettingsSummary() const
{
	// Reports the values recorded at the last start, not the current settings. After a restart has
	// cleared them, the flags and the level read "?" and the delay reads "auto", as it does
	// whenever no delay is set.
	const EngineEnvironmentState &e = engineEnv;
	const auto b = [](const std::optional<bool> &v) { return v ? std::string(onOff(*v)) : std::string("?"); };
	return "echo=" + b(e.lastAecEcho) + " adaptive=" + b(e.lastAecAdaptive) + " extended=" + b(e.lastAecExtended) +
	       " mono=" + b(e.lastAecForceMono) + " ns=" + b(e.lastAecNoiseSuppression) +
	       " ns_level=" + e.lastAecNoiseSuppressionLevel.value_or("?") +
	       " delay=" + (e.lastAecDelayMs ? std::to_string(*e.lastAecDelayMs) + "ms" : std::string("auto"));
}

} // namespace rovuzo
