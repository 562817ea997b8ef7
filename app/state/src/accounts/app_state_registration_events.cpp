// Registration, registration-route, presence, transport, audio-backend and
// signalling-route events.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/support/ascii.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <rovuzo/app/accounts/registration_failure_texts.h>
#include <rovuzo/app/accounts/sip_port_rules.h>
#include <rovuzo/core/engine/sip_failure_text.h>
#include <rovuzo/core/engine/sip_port_report.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

bool is2xx(int status)
{
	return status >= 200 && status <= 299;
}

// A missing value becomes "-" while a present zero still reads "0", so a log line tells an absent
// count from a count of nothing. Strings pass through unchanged, and a present empty string stays
// empty.
template <typename T>
std::string orDash(const std::optional<T> &v)
{
	if (!v)
		return "-";
	// The choice has to be made at compile time: std::to_string has no overload for std::string,
	// so a plain if would not compile for string fields.
	if constexpr (std::is_same_v<T, std::string>)
		return *v;
	else
		return std::to_string(*v);
}

std::string flag(bool b)
{
	return b ? "true" : "false";
}

// An appearing or disappearing countdown, or one that grew by more than 5 s.
bool countdownChanged(const std::optional<std::uint64_t> &before, const std::optional<std::uint64_t> &after)
{
	// Testing presence first also lets the return below dereference after whenever before holds a
	// value.
	if (before.has_value() != after.has_value())
		return true;
	// The values are unsigned, so the greater-than test must come before the subtraction: 1000 -
	// 4000 would wrap to a huge number and pass as growth. A countdown running from 30000 to 25000
	// is no change, 10000 to 15000 is none either (exactly 5000), and 2000 to 30000 is one.
	return before && *after > *before && *after - *before > 5000;
}

// Decides whether handleRegistrationRoute logs and emits a route state or only stores it. The
// first state of an account counts as a change. validForMilliseconds is printed but not compared,
// so a state that differs in nothing else stays quiet.
bool materialRouteChange(const std::optional<SipRegistrationRouteState> &previous, const SipRegistrationRouteState &s)
{
	if (!previous)
		return true;
	const SipRegistrationRouteState &p = *previous;
	if (p.accountMappingGeneration != s.accountMappingGeneration ||
		p.registrationGeneration != s.registrationGeneration || p.bindingGeneration != s.bindingGeneration ||
		p.bindingRole != s.bindingRole || p.routePolicyId != s.routePolicyId ||
		p.connectionId != s.connectionId || p.selectedTarget != s.selectedTarget ||
		p.srvPriority != s.srvPriority || p.bestPriority != s.bestPriority || p.srvWeight != s.srvWeight ||
		p.recoveryFailureCount != s.recoveryFailureCount || p.flowTimerSeconds != s.flowTimerSeconds ||
		p.acceptedExpirySeconds != s.acceptedExpirySeconds || p.serviceRouteCount != s.serviceRouteCount ||
		p.registered != s.registered || p.usable != s.usable || p.pending != s.pending ||
		p.recoveryScheduled != s.recoveryScheduled || p.promotionPending != s.promotionPending ||
		p.outboundNegotiated != s.outboundNegotiated || p.serviceRoutePresent != s.serviceRoutePresent ||
		p.revalidationTTLDerived != s.revalidationTTLDerived || p.retryScheduled != s.retryScheduled ||
		p.requestPending != s.requestPending || p.registrationId != s.registrationId ||
		p.outboundRequirePresent != s.outboundRequirePresent ||
		p.outboundPathPresent != s.outboundPathPresent || p.outboundPathObPresent != s.outboundPathObPresent ||
		p.serviceRouteRejected != s.serviceRouteRejected)
		return true;
	// Countdowns differ between almost any two reports, so they go through countdownChanged
	// instead of the plain comparison above; otherwise mere ticking would fill the log.
	if (countdownChanged(p.recoveryInMilliseconds, s.recoveryInMilliseconds) ||
		countdownChanged(p.revalidateInMilliseconds, s.revalidateInMilliseconds) ||
		countdownChanged(p.nextRetryInMilliseconds, s.nextRetryInMilliseconds))
		return true;
	// The label "snapshot" is no change by itself. Another label counts when it differs from the
	// stored one, and since snapshots are stored too, a label that returns after a snapshot is
	// reported again.
	return s.transition != std::optional<std::string>("snapshot") && s.transition != p.transition;
}

// The first match wins, so a registered and usable route that is waiting for promotion reads
// "promotion-pending" and not "active". The word also ends the diagnostic event's name, so
// changing one renames that event.
std::string routeStateWord(const SipRegistrationRouteState &s)
{
	if (s.promotionPending)
		return "promotion-pending";
	if (s.pending)
		return "pending";
	if (s.recoveryScheduled)
		return "recovery-scheduled";
	if (s.registered && s.usable)
		return "active";
	return "unavailable";
}

// Brings the engine's spelling into the form used for lookups in presenceContactIdByKey: " Dialog
// " becomes "dialog" and a blank package becomes "presence". The target is only trimmed and keeps
// its case, so keys stored in the map must be built the same way to be found.
PresenceKey presenceKey(int accId, const std::string &target, const std::string &package)
{
	std::string p = asciiLowercased(trimWhitespaceAndNewlines(package));
	if (p.empty())
		p = "presence";
	return {accId, std::string(trimWhitespaceAndNewlines(target)), p};
}

} // namespace

// Tells handleRegistration whether a waiting call may go on waiting after a final failure (true)
// or has to be failed (false).
bool AppState::isRecoverableRegistrationFailure(int statusCode, const std::string &reason)
{
	if (is2xx(statusCode))
		return false;
	// These codes would fail the range test below, yet count as recoverable.
	switch (statusCode) {
	case 401:
	case 407:
	case 408:
	case 410:
	case 430:
		return true;
	default:
		break;
	}
	// Other real statuses count from 500 up: 503 is recoverable, while 403 and 404 are not.
	if (statusCode != 0)
		return statusCode > 499;
	// Status 0 carries no SIP answer, so only the text can decide. An empty reason matches neither
	// phrase and is therefore recoverable.
	const std::string r = asciiLowercased(reason);
	return r.find("unregist") == std::string::npos && r.find("not configured") == std::string::npos;
}

// Gives the sentence shown for a failed registration, or nothing when the account is unknown or no
// wording fits. The keyring check comes first because registrationFailureWords sees only an empty
// password and would say that none is stored.
std::optional<std::string> AppState::registrationPlainFailureText(
	const SipAccount *account, int statusCode, const std::string &reason, SipFailureOrigin origin) const
{
	if (!account)
		return std::nullopt;
	// Refused without a password because the keyring could not be read: the
	// password may well be right.
	if ((statusCode == 401 || statusCode == 407) && origin != SipFailureOrigin::localError &&
		account->password.empty())
		if (auto why = linePasswords_.readError(account->id))
			return keyringReadFailureWords(*account, *why);
	return registrationFailureWords(
		*account, statusCode, reason, origin, settings.get().sipSettings.dnsMode == SipDNSMode::custom);
}

// Records the result and refreshes the status line first, then reports on and decides the fate of
// a call waiting for this account. Events for an unknown engine account, or dropped during the
// restart grace, return before any state changes.
void AppState::handleRegistration(const sip_event::registration &e)
{
	auto known = accountIdByEngineAccId.find(e.accId);
	if (known == accountIdByEngineAccId.end()) {
		log("Registration event ignored: unknown accId=" + std::to_string(e.accId) + " " +
			std::to_string(e.status) + " " + e.reason);
		return;
	}
	// A copy, so the id does not depend on the map entry staying in place during the calls below.
	const std::string accountId = known->second;
	const MonoTime mono = monoNow();
	// During the grace time a 2xx and a 100 still get through; other statuses, including 0, are
	// dropped. A dropped event does not take the account off the pending set either.
	if (registrationFailureQuarantineUntil && mono < *registrationFailureQuarantineUntil && !is2xx(e.status) &&
		e.status != 100) {
		log("Registration event ignored during SIP restart grace accId=" + std::to_string(e.accId) + " (" +
			accountId + "): " + std::to_string(e.status) + " " + e.reason);
		return;
	}
	// Status 0 is not provisional: it is treated as an outcome below, unless its text marks an
	// unregistration.
	const bool provisional = e.status >= 1 && e.status <= 199;
	const bool unregisterTransition =
		e.status == 0 && asciiLowercased(e.reason).find("unregist") != std::string::npos;
	const bool waitingCallMatches = pendingDial && pendingDial->accountId == accountId;

	// Only an outcome takes the account off the pending set; a 100 leaves it there. The shared
	// timeout is cancelled once the last pending account has answered, so one quick line does not
	// end the wait for the others.
	if (e.status == 0 || e.status >= 200) {
		registrationPendingAccountIds.erase(accountId);
		if (registrationPendingAccountIds.empty()) {
			isRegistrationInFlight = false;
			registrationTimeoutWorkItem.cancel();
		}
	}

	// account points into this local list, so the list has to outlive each use of the pointer.
	const std::vector<SipAccount> lines = accounts.get();
	const SipAccount *account = findAccount(accountId, lines);
	auto registrations = registrationByAccountId.get();
	// The entry is replaced as a whole further down, so the time of the last success is picked up
	// here and carried over. updateRegistrationStatus needs it to keep showing "Registered" during
	// a refresh.
	std::optional<WallTime> lastOK;
	if (auto it = registrations.find(accountId); it != registrations.end())
		lastOK = it->second.lastOKAt;
	RegistrationState next;
	next.statusCode = e.status;
	next.reason = e.reason;
	next.updatedAt = now();
	next.lastOKAt = is2xx(e.status) ? std::optional<WallTime>(next.updatedAt) : lastOK;
	// Without a known account there is no transport to judge by, and the flag stays false.
	next.certificateRefused =
		account && TLSCertificateRefusal::isRefusal(e.status, e.reason, account->transport, e.origin);
	if (next.certificateRefused)
		log("Registration refused the server's TLS certificate accId=" + std::to_string(e.accId) + " (" +
			accountId + ")");
	next.plainFailureText = registrationPlainFailureText(account, e.status, e.reason, e.origin);
	// A retry's progress reports keep the certificate of the failure before.
	if (provisional && registrations.contains(accountId))
		next.presentedCertificateFingerprint = registrations[accountId].presentedCertificateFingerprint;
	else if (account && account->transport == SipTransport::tls)
		next.presentedCertificateFingerprint = e.presentedCertificateFingerprint;
	registrations[accountId] = next;
	// The new state must be published before updateRegistrationStatus runs, because that method
	// reads it back from registrationByAccountId.
	registrationByAccountId.set(std::move(registrations));
	// The status line describes the selected account, which need not be the one this event is
	// about.
	updateRegistrationStatus(selectedAccountId.get());

	// Emitted before the call is placed or failed below, while pendingDial still supplies the
	// operation id and call UUID.
	if (waitingCallMatches) {
		// Progress covers 1xx and the status 0 of an unregistration; both are reported at debug
		// level and carry no failure phase.
		const bool progress = provisional || unregisterTransition;
		SipDiagnosticEvent event = makeDiagnostic(is2xx(e.status) ? SipDiagnosticSeverity::info
							  : progress      ? SipDiagnosticSeverity::debug
									  : SipDiagnosticSeverity::warning,
			progress ? SipDiagnosticDetailLevel::debug : SipDiagnosticDetailLevel::operational,
			"registration",
			is2xx(e.status) ? "registration.succeeded_for_call"
			: progress      ? "registration.progress_for_call"
					: "registration.failed_for_call");
		event.operationId = pendingDial->context.operationId;
		event.callUUID = pendingDial->context.callUUID;
		event.accountId = accountId;
		if (pendingDialRegistrationToken)
			event.registrationAttemptId = pendingDialRegistrationToken->string();
		if (!is2xx(e.status) && !progress)
			event.failurePhase = "registration";
		// Status 0 is no SIP status, so the field stays unset instead of reporting a code that no
		// server sent.
		if (e.status >= 1)
			event.sipStatusCode = e.status;
		event.inviteTransmitted = false;
		event.message = e.reason;
		diagnostics().emit(event);
	}

	// Offline, a failure says nothing about the server, so the waiting call is neither placed nor
	// failed here.
	if (!is2xx(e.status) && waitingCallMatches && networkIsOnline.get()) {
		const std::string operationId = pendingDial ? pendingDial->context.operationId : "unknown";
		const auto routes = registrationRouteByAccountId.get();
		auto route = routes.find(accountId);
		// This test has to come first. isRecoverableRegistrationFailure returns false for a status
		// 0 whose reason contains "unregist", so without this branch the unregister step of a
		// re-registration would fail the call.
		if (unregisterTransition) {
			log("Pending call preserved across unregister transition operationId=" + operationId +
				" accountId=" + accountId);
		} else if (route != routes.end() && route->second.isUsableForOutgoingRequest()) {
			// The stored route still works although this registration attempt did not succeed, so
			// the call goes out over it, even on a provisional status.
			placePendingCall("active-route-preserved");
		} else if (!provisional) {
			// Only final results get here. A 503 keeps the call waiting, while a 403 fails it with
			// the server's status and reason. A provisional status without a usable route changes
			// nothing.
			if (isRecoverableRegistrationFailure(e.status, e.reason))
				log("Pending call waiting while native registration recovery continues operationId=" +
					operationId + " accountId=" + accountId +
					" registration=" + std::to_string(e.status));
			else
				failPendingCallBeforeInvite(e.status, e.reason);
		}
	}
	// The first success ends the grace time early, so later failures are handled again.
	if (is2xx(e.status))
		registrationFailureQuarantineUntil.reset();

	log("Registration accId=" + std::to_string(e.accId) + " (" + accountId + "): " + std::to_string(e.status) +
		" " + e.reason);

	// The waiting call goes out before presence subscriptions are brought up to date.
	if (is2xx(e.status)) {
		if (waitingCallMatches)
			placePendingCall("post-registration");
		syncPresenceSubscriptions("registration-ok");
	}
}

// Moves only the time of the last success; status code, reason and failure text stay as the last
// registration event left them. An account without a stored state is skipped, so no entry with an
// invented status appears.
void AppState::noteRegistrationConfirmed(const std::string &accountId)
{
	auto registrations = registrationByAccountId.get();
	auto it = registrations.find(accountId);
	if (it == registrations.end())
		return;
	it->second.lastOKAt = now();
	registrationByAccountId.set(std::move(registrations));
}

// Stores the route state, then passes it on in turn to the log, the recovery watchdog, the status
// line and a waiting call. It works beside handleRegistration: either of them can release the same
// pending call, whichever learns first that the line is usable.
void AppState::handleRegistrationRoute(const sip_event::registrationRoute &e)
{
	auto known = accountIdByEngineAccId.find(e.accId);
	if (known == accountIdByEngineAccId.end()) {
		log("Registration route event ignored: unknown accId=" + std::to_string(e.accId));
		return;
	}
	const std::string accountId = known->second;
	const SipRegistrationRouteState &s = e.route;
	// The gate is asked before anything is stored, so a late event from a replaced account mapping
	// cannot overwrite the route of the current one.
	if (!accountRouteCommitGate.accept(accountId, s.accountMappingGeneration, s.transition)) {
		log("Registration route event ignored across account replacement accountId=" + accountId +
			" mappingGeneration=" + orDash(s.accountMappingGeneration));
		return;
	}
	// The old state is copied out before it is overwritten, since both the generation check and
	// materialRouteChange compare against it.
	auto routes = registrationRouteByAccountId.get();
	std::optional<SipRegistrationRouteState> previous;
	if (auto it = routes.find(accountId); it != routes.end())
		previous = it->second;
	routes[accountId] = s;
	registrationRouteByAccountId.set(std::move(routes));
	// A route probe that takes the active flow's place (the periodic
	// revalidation, a manual recovery) confirms the binding without a
	// registration event: a registered snapshot of a new registration
	// generation is a successful REGISTER all the same.
	if (previous && s.registered && s.registrationGeneration != previous->registrationGeneration)
		noteRegistrationConfirmed(accountId);

	// The route is already stored at this point; this condition limits only the log line and the
	// diagnostic event.
	if (materialRouteChange(previous, s)) {
		const std::string word = routeStateWord(s);
		log("Registration route accountId=" + accountId + " state=" + word + " generation=" +
			std::to_string(s.registrationGeneration) + " target=" + orDash(s.selectedTarget) +
			" mapping_generation=" + orDash(s.accountMappingGeneration) +
			" binding_generation=" + orDash(s.bindingGeneration) +
			" binding_role=" + orDash(s.bindingRole) + " priority=" + orDash(s.srvPriority) +
			" best=" + orDash(s.bestPriority) + " accepted_expires=" + orDash(s.acceptedExpirySeconds) +
			" connection=" + orDash(s.connectionId) + " valid_for_ms=" + orDash(s.validForMilliseconds) +
			" recovery_failures=" + orDash(s.recoveryFailureCount) +
			" retry_in_ms=" + orDash(s.nextRetryInMilliseconds) + " transition=" + orDash(s.transition));
		// Severity depends on registered and usable alone, so a working route that awaits
		// promotion is still info although its word is not "active".
		SipDiagnosticEvent event = makeDiagnostic(
			s.registered && s.usable ? SipDiagnosticSeverity::info : SipDiagnosticSeverity::notice,
			SipDiagnosticDetailLevel::operational, "registration.route", "registration.route." + word);
		event.accountId = accountId;
		if (s.connectionId)
			event.connectionId = std::to_string(*s.connectionId);
		if (s.srvPriority)
			event.srvPriority = *s.srvPriority;
		if (s.srvWeight)
			event.srvWeight = *s.srvWeight;
		event.target = s.selectedTarget;
		event.bindingRole = s.bindingRole;
		event.routePolicyId = s.routePolicyId;
		event.message = "transition=" + orDash(s.transition) +
				" mappingGeneration=" + orDash(s.accountMappingGeneration) +
				" bindingGeneration=" + orDash(s.bindingGeneration) +
				" bestPriority=" + orDash(s.bestPriority) +
				" acceptedExpires=" + orDash(s.acceptedExpirySeconds) +
				" validForMs=" + orDash(s.validForMilliseconds) +
				" revalidateInMs=" + orDash(s.revalidateInMilliseconds) +
				" recoveryInMs=" + orDash(s.recoveryInMilliseconds) +
				" recoveryFailures=" + orDash(s.recoveryFailureCount) +
				" retryScheduled=" + flag(s.retryScheduled) +
				" requestPending=" + flag(s.requestPending) + " regId=" + orDash(s.registrationId) +
				" outboundRequire=" + flag(s.outboundRequirePresent) +
				" path=" + flag(s.outboundPathPresent) + " pathOb=" + flag(s.outboundPathObPresent) +
				" serviceRouteRejected=" + flag(s.serviceRouteRejected);
		diagnostics().emit(event);
	}

	// Only a line that still exists and is set up to register is watched. For others the watchdog
	// entry is removed, so that recovery is not driven for a line that should not register.
	const std::vector<SipAccount> lines = accounts.get();
	const SipAccount *account = findAccount(accountId, lines);
	if (account && account->isConfiguredForRegistration())
		observeRouteForRecovery(accountId, s);
	else
		registrationRouteRecoveryWatchdog.removeAccount(accountId);
	updateRegistrationStatus(selectedAccountId.get());
	// Done last, so the route map and the status line already show the usable route when the call
	// is placed.
	if (s.isUsableForOutgoingRequest() && pendingDial && pendingDial->accountId == accountId)
		placePendingCall("registration-route-usable");
}

// Keeps a short history of transport events and reacts to two special states: a SIP port that
// cannot be opened, and one that is free again.
void AppState::handleTransportState(const sip_event::transportState &e)
{
	auto list = recentTransportEvents.get();
	list.emplace_back(now(), e.state, e.status, e.info);
	// Trimming starts at 81 entries and drops the oldest 21, leaving 60, so the erase runs once in
	// 21 events instead of on each one when full.
	if (list.size() > 80)
		list.erase(list.begin(), list.end() - 60);
	recentTransportEvents.set(std::move(list));
	if (settings.get().loggingEnabled)
		log(e.info);
	if (auto port = sipPortIn(e, kSipPortUnavailableState)) {
		// The stack did not start: every line says which port is taken
		// until it registers. The stack runs without the port on some
		// address: the lines the engine could not take say so.
		const bool started = engine().isStarted();
		const std::string words =
			started ? sipPortUnavailableForLineWords(*port) : sipPortUnavailableWords(*port);
		auto registrations = registrationByAccountId.get();
		for (const auto &a : accounts.get()) {
			// With the stack running, a line that has an engine id was taken by the engine and
			// keeps its own state. With the stack down, each configured line gets the message.
			if (!a.isConfiguredForRegistration() || (started && engineAccId(a.id)))
				continue;
			// Remembered so that the port-free branch below retries only for lines that were
			// refused because of the port.
			if (started)
				linesWithoutTheirSipPort.insert(a.id);
			RegistrationState r;
			r.reason = words;
			r.updatedAt = now();
			// The old entry is replaced, so the time of the last success is carried over as in
			// handleRegistration.
			if (auto it = registrations.find(a.id); it != registrations.end())
				r.lastOKAt = it->second.lastOKAt;
			// updateRegistrationStatus shows this text ahead of a route's own wording unless the
			// route is registered and usable.
			r.plainFailureText = words;
			registrations[a.id] = r;
		}
		registrationByAccountId.set(std::move(registrations));
		updateRegistrationStatus(selectedAccountId.get());
		log("SIP port unavailable: " + words);
	} else if (sipPortIn(e, kSipPortFreeState)) {
		const auto lines = accounts.get();
		// A free port alone is no reason to act: the stack is started only if some line is meant
		// to register, and a running stack is reset only for a line still without an engine id
		// that was refused for its port.
		if (!engine().isStarted()) {
			if (std::ranges::any_of(
				    lines, [](const SipAccount &a) { return a.isConfiguredForRegistration(); })) {
				log("SIP port free again: starting the SIP stack");
				attemptRegistration("sip-port-free", false);
			}
		} else if (std::ranges::any_of(lines, [this](const SipAccount &a) {
				   return a.isConfiguredForRegistration() && !engineAccId(a.id) &&
					  linesWithoutTheirSipPort.contains(a.id);
			   })) {
			// The running stack opens the port when it rebuilds its
			// transports; the lines refused for it are handed over after.
			log("SIP port free again: resetting the SIP transports");
			attemptRegistration("sip-port-free", true);
		}
	}
}

// Passes a presence notification on to the contact mapped to its account, target and event
// package.
void AppState::handlePresenceState(const sip_event::presenceState &e)
{
	const PresenceKey key = presenceKey(e.accId, e.targetUri, e.eventPackage);
	if (auto it = presence.presenceContactIdByKey.find(key); it != presence.presenceContactIdByKey.end()) {
		deps_.contacts->updatePresence(it->second, e.state, "notify");
		return;
	}
	// A notification without a target is dropped silently, as the log line could not say whom it
	// was about.
	if (key.targetUri.empty())
		return;
	log("Presence notify ignored (no mapping) accId=" + std::to_string(e.accId) +
		" event=" + asciiLowercased(trimWhitespaceAndNewlines(e.eventPackage)) + " target=" + key.targetUri +
		" state=" + std::string(rawValue(e.state)));
}

// A failed subscription sets the contact to unknown, so an old state does not stay on display. The
// failure kind travels along as the update's reason.
void AppState::handlePresenceFailure(const sip_event::presenceFailure &e)
{
	const PresenceKey key = presenceKey(e.accId, e.targetUri, e.eventPackage);
	const std::string kind(rawValue(e.failure.kind));
	if (auto it = presence.presenceContactIdByKey.find(key); it != presence.presenceContactIdByKey.end()) {
		deps_.contacts->updatePresence(it->second, ContactPresenceState::unknown, "subscription-" + kind);
		return;
	}
	log("Presence failure ignored (no mapping) accId=" + std::to_string(e.accId) +
		" event=" + asciiLowercased(trimWhitespaceAndNewlines(e.eventPackage)) + " failure=" + kind);
}

// Publishes the backend state and keeps one error message in step with it: set while the backend
// is unavailable, withdrawn on the next report of another status.
void AppState::handleAudioBackendAvailability(const AudioBackendAvailability &r)
{
	audioBackendAvailability.set(r);
	log("Audio backend availability configured=" + std::string(kAudioBackends.raw(r.configuredBackend)) +
		" active=" + std::string(kAudioBackends.raw(r.activeBackend)) + " status=" +
		std::string(rawValue(r.status)) + " issue=" + std::string(rawValue(r.issue)) + " route_lifecycle=" +
		(r.routeLifecycle ? std::string(kAudioRouteLifecycles.raw(*r.routeLifecycle)) : "absent") +
		" route_failure=" +
		(r.routeFailure ? std::string(kAudioRouteFailures.raw(*r.routeFailure)) : "absent") +
		" error_code=" + (r.errorCode ? std::to_string(*r.errorCode) : "none"));
	if (r.status == AudioBackendAvailabilityStatus::unavailable) {
		const bool route = r.issue == AudioBackendIssue::selectedRoute;
		std::string text =
			route ? "The selected audio route is unavailable. Reconnect the selected device or choose "
				"another route in Audio Profiles."
			      : "Configured audio engine is unavailable. Select a rollback backend in Audio "
				"Profiles and apply the audio settings.";
		// The exact text is remembered so that the recovery below can recognise its own message.
		audioBackendAvailabilityErrorMessage = text;
		profileError.set(std::move(text));
		showTransientCallStatus(
			route ? "Selected audio route unavailable" : "Configured audio engine unavailable",
			std::chrono::seconds(8));
		return;
	}
	if (audioBackendAvailabilityErrorMessage) {
		// profileError is shared, so it is cleared only if it still holds the text set here; an
		// error written in between stays visible.
		if (profileError.get() == audioBackendAvailabilityErrorMessage)
			profileError.set(std::nullopt);
		audioBackendAvailabilityErrorMessage.reset();
	}
}

// Writes the route chosen for an outgoing call to the journal and the log. The summary names the
// operation, so call, account and remote address have to be looked up and may each be missing.
void AppState::handleSignalingRoute(const SipSignalingRouteSummary &s)
{
	const std::optional<int> callId = book_.callIdForOperation(s.operationId);
	// The selected account is only a fallback; a call known to the book overrides it with the
	// account it was placed on.
	std::string accountId = selectedAccountId.get();
	if (callId)
		if (auto it = book_.accountId.find(*callId); it != book_.accountId.end())
			accountId = it->second;
	const std::vector<SipAccount> lines = accounts.get();
	const SipAccount *account = findAccount(accountId, lines);
	std::optional<std::string> uri;
	if (callId)
		if (auto it = book_.pendingRemoteURI.find(*callId); it != book_.pendingRemoteURI.end())
			uri = it->second;
	// Before the call is known by id, the target of the dial in progress stands in for its remote
	// address.
	if (!uri)
		uri = pendingOutgoingDisplayTarget;

	CallJournalEventDetails d;
	if (callId)
		d.callId = *callId;
	d.accountId = accountId;
	if (account)
		d.accountName = account->name;
	d.direction = "outgoing";
	d.remoteURI = uri;
	d.action = std::string(CallJournalText::signalingRouteAction);
	if (s.errorCode)
		d.value = std::to_string(*s.errorCode);
	d.statusCode = s.sipStatusCode;
	d.selectedTarget = s.selectedTarget;
	d.signalingTransport = s.transport;
	d.signalingRouteSource = s.routeSource;
	d.authenticationContinuationUsed = s.authenticationContinuationUsed;
	d.candidateCount = s.candidateCount;
	d.skippedCandidateCount = s.skippedCandidateCount;
	d.fallbackCount = s.fallbackCount;
	d.dnsElapsedMilliseconds = s.dnsElapsedMilliseconds;
	d.connectElapsedMilliseconds = s.connectElapsedMilliseconds;
	d.tlsElapsedMilliseconds = s.tlsElapsedMilliseconds;
	d.inviteTransmitted = s.inviteTransmitted;
	d.failurePhase = s.failurePhase;
	// d is moved away here, so the log line below reads from s only.
	record(makeJournalEvent(CallJournalEventKind::signalingRoute, s.callUUID, s.operationId, std::move(d)));

	log("Signaling route operationId=" + s.operationId + " callUUID=" + s.callUUID +
		" target=" + s.selectedTarget.value_or("unknown") + " transport=" + s.transport.value_or("unknown") +
		" source=" + s.routeSource.value_or("unknown") + " candidates=" + std::to_string(s.candidateCount) +
		" skipped=" + std::to_string(s.skippedCandidateCount) + " fallbacks=" +
		std::to_string(s.fallbackCount) + " authContinuation=" + flag(s.authenticationContinuationUsed) +
		" inviteTransmitted=" + flag(s.inviteTransmitted) + " failurePhase=" + s.failurePhase.value_or("none"));
}

} // namespace rovuzo
