// Registration attempts with their time-out, the reachability activity, the
// safe refresh of every route and the watchdog that recovers stuck routes.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/engine/sip_port_report.h>

#include "model/state_text.h"

namespace rovuzo {

namespace {

// Runs registration attempts over the configured lines and recovers routes that stay unhealthy. An
// attempt syncs the lines, may reset the transports, refreshes the routes of lines that were
// already mapped and sets a 12-second time-out. Each attempt makes a new token, by which the reset
// result and the time-out notice that a later attempt has taken over. Apart from that, a repeating
// timer asks the engine for route states, and observeRouteForRecovery turns a snapshot into a
// refresh when the recovery watchdog calls for one. Results that change state are posted to the
// main queue and checked against the current engine id or token.
constexpr std::chrono::seconds kRegistrationTimeout{12};
constexpr std::chrono::seconds kWatchdogInterval{60};

bool anyConfigured(const std::vector<SipAccount> &lines)
{
	for (const auto &a : lines)
		if (a.isConfiguredForRegistration())
			return true;
	return false;
}

} // namespace

// Taken from the monotonic clock, so a change of the wall clock does not distort the watchdog's
// durations. The zero point has no meaning of its own; only differences count.
double AppState::uptimeSeconds() const
{
	return std::chrono::duration<double>(monoNow().time_since_epoch()).count();
}

void AppState::attemptRegistration(const std::string &reason, bool resetTransports)
{
	assertMain();
	startSipStack();
	// Offline, the attempt ends before a token is made or a time-out set, so an attempt already
	// under way keeps its own.
	if (!networkIsOnline.get()) {
		updateRegistrationStatus(selectedAccountId.get());
		return;
	}
	const std::vector<SipAccount> lines = accounts.get();
	std::vector<SipAccount> targets;
	for (const auto &a : lines)
		if (a.isConfiguredForRegistration())
			targets.push_back(a);
	if (targets.empty())
		return;

	// Any entry in the call list prevents the reset, even a disconnected one that is still listed,
	// because rebuilding the transports would affect the calls that use them.
	const bool reset = resetTransports && calls_.get().empty();
	// Syncing the lines syncs presence too: it waits for the reset.
	if (reset)
		holdPresenceForTransportReset();
	// Lines that the sync maps for the first time have just been registered and need no refresh on
	// top. With A mapped before and both A and B after, skipping holds B and only A is refreshed.
	std::set<std::string> mappedBefore;
	for (const auto &[id, accId] : engineAccIdByAccountId)
		mappedBefore.insert(id);
	syncAccountsToEngine("registration:" + reason, false);
	std::set<std::string> skipping;
	for (const auto &[id, accId] : engineAccIdByAccountId)
		if (!mappedBefore.contains(id))
			skipping.insert(id);

	registrationTimeoutWorkItem.cancel();
	isRegistrationInFlight = true;
	// From here on, results that carry an earlier token are recognised as belonging to a
	// superseded attempt.
	registrationAttemptToken = Uuid::random();
	const Uuid token = registrationAttemptToken;
	registrationStatus.set("Registering\u2026");
	std::set<std::string> pendingIds;
	for (const auto &a : targets)
		pendingIds.insert(a.id);
	registrationPendingAccountIds = pendingIds;
	log("Registration attempt (" + reason + ") accounts=" + std::to_string(lines.size()) +
		" targets=" + std::to_string(targets.size()) + " reset_transports=" + (reset ? "requested" : "no"));

	std::weak_ptr<AppState> weak = weak_from_this();
	if (reset) {
		engine().resetTransports(true, false,
			[weak, main = deps_.main, token, reason, targets, skipping](SipEngineCommandResult r) {
				main->post([weak, token, reason, targets, skipping, r] {
					if (auto self = weak.lock())
						self->handleRegistrationTransportResetResult(
							token, r, reason, targets, skipping);
				});
			});
	} else {
		// Without a reset the refresh goes out at once. With one it waits for the result and is
		// sent only if the reset is rejected.
		refreshRegistrationRoutes(targets, skipping, reason);
	}
	registrationTimeoutWorkItem.cancel();
	// The time-out carries its own token and ids, so one left over from an earlier attempt returns
	// without touching the newer one.
	registrationTimeoutWorkItem = deps_.main->postAfter(kRegistrationTimeout, [weak, token, pendingIds] {
		if (auto self = weak.lock())
			self->handleRegistrationAttemptTimeout(token, pendingIds);
	});
}

void AppState::refreshRegistrationRoutes(
	const std::vector<SipAccount> &targets, const std::set<std::string> &skipping, const std::string &reason)
{
	for (const auto &a : targets) {
		if (skipping.contains(a.id))
			continue;
		// A target can still be unmapped after the sync if the engine refused to register it. It
		// is logged and skipped, and the other lines go on.
		auto accId = engineAccId(a.id);
		if (!accId) {
			log("Registration attempt (" + reason + ") skipped: missing engine accId accountId=" + a.id);
			continue;
		}
		// The result is only logged, from the engine's thread.
		engine().refreshAccountRegistrationRoute(
			*accId, [log = deps_.log, accountId = a.id, accId = *accId](SipEngineCommandResult r) {
				if (!r.succeeded())
					log->append("Registration route recovery rejected accountId=" + accountId +
						    " accId=" + std::to_string(accId) +
						    " result=" + state_text::commandResult(r));
			});
	}
}

void AppState::handleRegistrationTransportResetResult(const Uuid &token, SipEngineCommandResult result,
	const std::string &reason, const std::vector<SipAccount> &targets, const std::set<std::string> &skipping)
{
	// A later attempt took over the registration, but this reset still
	// changed (or left) the transports the subscriptions use.
	const bool current = token == registrationAttemptToken;
	if (current && result.succeeded())
		log("Registration transport reset accepted (" + reason + ")");
	resumePresenceAfterTransportReset(result.succeeded(), "registration-reset:" + reason);
	if (!current)
		return;
	if (result.succeeded()) {
		// The reset re-registers the lines in the stack only. A line the
		// engine refused for a SIP port it had not opened is handed over
		// again now that the transports are rebuilt.
		std::erase_if(linesWithoutTheirSipPort, [this](const std::string &id) { return engineAccId(id); });
		// What is left in the set has no engine account. Only lines that are configured now are
		// counted, so one disabled in the meantime does not cause a sync.
		std::size_t missing = 0;
		for (const auto &a : accounts.get())
			if (a.isConfiguredForRegistration() && linesWithoutTheirSipPort.contains(a.id))
				++missing;
		if (missing) {
			log("Registration transport reset: " + std::to_string(missing) +
				" line(s) without their SIP port; registering (" + reason + ")");
			syncAccountsToEngine("registration-reset:" + reason, false);
		}
		return;
	}
	log("Registration transport reset rejected; using safe per-account recovery (" + reason +
		") result=" + state_text::commandResult(result));
	// The fallback starts the attempt's bookkeeping over with all targets, but still refreshes
	// only those that were mapped before it. The token stays the same, so the time-out already set
	// goes on covering it.
	registrationPendingAccountIds.clear();
	for (const auto &a : targets)
		registrationPendingAccountIds.insert(a.id);
	refreshRegistrationRoutes(targets, skipping, "reset-fallback:" + reason);
}

void AppState::handleRegistrationAttemptTimeout(const Uuid &token, const std::set<std::string> &pendingIds)
{
	if (!(token == registrationAttemptToken))
		return;
	// One line that is not ready is enough to go on; if every line is ready, the time-out leaves
	// the status as it is.
	bool allReady = true;
	for (const auto &id : pendingIds)
		if (!isAccountReadyForCall(id))
			allReady = false;
	if (allReady)
		return;
	if (!networkIsOnline.get() || !isRegistrationInFlight)
		return;
	isRegistrationInFlight = false;
	registrationPendingAccountIds.clear();
	const auto &transports = recentTransportEvents.get();
	// Only the newest transport event decides. An older port report followed by any other event no
	// longer counts.
	const bool portReported =
		!transports.empty() && sipPortIn({static_cast<int>(transports.back().state),
					       static_cast<int>(transports.back().status), transports.back().info});
	if (portReported && !engine().isStarted()) {
		// The stack did not start for its port: the lines keep saying so.
		updateRegistrationStatus(selectedAccountId.get());
		log("Registration attempt timed out; the SIP stack waits for its port");
		return;
	}
	// Here the stack is running but the selected line has no engine account. A selected line that
	// is mapped gets the general recovery text below, even after a port report.
	if (portReported && !engineAccId(selectedAccountId.get())) {
		// The engine could not take the line for its port: it keeps saying so.
		updateRegistrationStatus(selectedAccountId.get());
		log("Registration attempt timed out; the line cannot use its SIP port");
		return;
	}
	registrationStatus.set("Registration recovery active\u2026");
	log("Registration attempt timed out; native registration recovery remains active");
}

void AppState::updateReachabilityActivity(const std::string &reason)
{
	const bool configured = anyConfigured(accounts.get());
	if (configured && !reachabilityActivity) {
		// Without an activity service a plain shared int takes the handle's place. The pointer
		// doubles as the started flag, so it must not be null, or each call would log a start
		// again.
		reachabilityActivity = deps_.activities ? deps_.activities->beginActivity("Rovuzo SIP reachability")
							: std::make_shared<int>(0);
		log("Background activity started (SIP reachability) (" + reason + ")");
	} else if (!configured && reachabilityActivity) {
		// Letting go of the handle is all that is done to end the activity, so no other copy of it
		// should be kept.
		reachabilityActivity.reset();
		log("Background activity ended (no registered accounts) (" + reason + ")");
	}
}

void AppState::refreshRegistrationRoutesSafely(const std::string &reason)
{
	assertMain();
	log("Safe registration route refresh requested (" + reason + ")");
	startSipStack();
	// Runs even offline, so changed settings still reach the engine; only the route refreshes
	// below need the network. Unlike an attempt, this makes no token, sets no time-out and resets
	// no transports, so an attempt in flight is not disturbed.
	syncAccountsToEngine("route-refresh:" + reason, false);
	if (!networkIsOnline.get())
		return;
	int count = 0;
	std::weak_ptr<AppState> weak = weak_from_this();
	for (const auto &a : accounts.get()) {
		if (!a.isConfiguredForRegistration())
			continue;
		auto accId = engineAccId(a.id);
		if (!accId)
			continue;
		// Counts the commands sent, not those accepted: the results arrive later.
		++count;
		engine().refreshAccountRegistrationRoute(*accId, [weak, main = deps_.main, accountId = a.id,
									 accId = *accId](SipEngineCommandResult r) {
			main->post([weak, accountId, accId, r] {
				auto self = weak.lock();
				// The line may have been deleted or mapped anew while the command ran; marking it
				// then would credit the recovery to the wrong account.
				if (!self || self->engineAccId(accountId) != accId)
					return;
				// An accepted refresh is reported to the watchdog like one it asked for itself, so
				// that it knows when a recovery was last requested.
				if (!r.succeeded())
					self->log("Safe registration route refresh rejected accountId=" + accountId +
						  " result=" + state_text::commandResult(r));
				else
					self->registrationRouteRecoveryWatchdog.markRecoveryRequested(
						accountId, self->uptimeSeconds());
			});
		});
	}
	log("Safe registration route refresh dispatched accounts=" + std::to_string(count) + " (" + reason + ")");
}

// ---- route watchdog

void AppState::scheduleRouteWatchdog(const std::string &reason)
{
	// Cancelling first keeps a single timer running, and it also makes a call without configured
	// lines the way to switch the watchdog off.
	registrationRouteWatchdogTimer.cancel();
	if (!anyConfigured(accounts.get())) {
		log("Registration route watchdog disabled (" + reason + ")");
		return;
	}
	std::weak_ptr<AppState> weak = weak_from_this();
	registrationRouteWatchdogTimer = deps_.main->every(kWatchdogInterval, kWatchdogInterval, [weak] {
		if (auto self = weak.lock())
			self->routeWatchdogTick();
	});
	log("Registration route watchdog scheduled interval=" + std::to_string(kWatchdogInterval.count()) + "s (" +
		reason + ")");
}

void AppState::routeWatchdogTick()
{
	// The tick only asks for route states and starts no recovery. Without network or engine there
	// is nothing useful to ask, but the timer goes on for when they return.
	if (!networkIsOnline.get() || !engine().isStarted())
		return;
	for (const auto &a : accounts.get()) {
		if (!a.isConfiguredForRegistration())
			continue;
		if (auto accId = engineAccId(a.id))
			engine().requestAccountRegistrationRouteState(*accId);
	}
}

void AppState::observeRouteForRecovery(const std::string &accountId, const SipRegistrationRouteState &state)
{
	// Snapshots taken now say nothing about the route itself. The observation is dropped, so that
	// time spent offline does not count towards an unhealthy period.
	if (!networkIsOnline.get() || !engine().isStarted()) {
		registrationRouteRecoveryWatchdog.clearObservation(accountId);
		return;
	}
	// The watchdog keeps the history of each line and returns a request only when it wants a
	// recovery; otherwise the snapshot needs no action.
	auto request = registrationRouteRecoveryWatchdog.observe(accountId, state, uptimeSeconds());
	if (!request)
		return;
	auto accId = engineAccId(accountId);
	if (!accId)
		return;
	std::weak_ptr<AppState> weak = weak_from_this();
	engine().refreshAccountRegistrationRoute(
		*accId, [weak, main = deps_.main, accountId, accId = *accId, q = *request](SipEngineCommandResult r) {
			main->post([weak, accountId, accId, q, r] {
				if (auto self = weak.lock())
					self->handleWatchdogRouteRecoveryResult(accountId, accId, q, r);
			});
		});
}

void AppState::handleWatchdogRouteRecoveryResult(const std::string &accountId, int accId,
	const SipRegistrationRouteRecoveryWatchdog::RecoveryRequest &request, SipEngineCommandResult result)
{
	// The result belongs to an engine account that the line no longer uses, so it must not mark
	// the current one.
	if (engineAccId(accountId) != accId)
		return;
	if (!result.succeeded()) {
		// A rejection is recorded apart from an accepted request, with its time, so the watchdog
		// can tell that no recovery is under way.
		registrationRouteRecoveryWatchdog.markRecoveryRejected(accountId, uptimeSeconds());
		log("Registration route watchdog recovery rejected accountId=" + accountId +
			" result=" + state_text::commandResult(result));
		return;
	}
	registrationRouteRecoveryWatchdog.markRecoveryRequested(accountId, uptimeSeconds());
	log("Registration route watchdog requested safe recovery accountId=" + accountId +
		" unhealthy_for=" + std::to_string(static_cast<std::int64_t>(request.unhealthyDuration)) +
		"s observations=" + std::to_string(request.observationCount));
	// Emitted only after the engine has accepted the refresh. It reports that a recovery was
	// requested, not that the route works again.
	SipDiagnosticEvent event = makeDiagnostic(SipDiagnosticSeverity::notice, SipDiagnosticDetailLevel::operational,
		"registration.route", "registration.route.watchdog_recovery_requested");
	event.accountId = accountId;
	event.message = "Persistent idle unhealthy route observed across " + std::to_string(request.observationCount) +
			" snapshots";
	diagnostics().emit(event);
}

} // namespace rovuzo
