/*
 * Watches SIP registration routes and gates the work that depends on them. The watchdog turns a
 * run of bad observations into a recovery request, and the caller reports back through
 * markRecoveryRequested or markRecoveryRejected, which start the throttles. The commit gate holds
 * back an account's route updates until the one it waits for arrives. The dial gate grants a
 * single authorization once the selected account has a registered, usable route. Times are passed
 * in by the caller and must come from one monotonic clock, in the same unit as the policy values.
 */
#include <rovuzo/core/engine/registration_route_policy.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace rovuzo {

namespace {

void precondition(bool holds, const char *what)
{
	if (holds)
		return;
	// Unlike assert, this check also stops the process in builds that define NDEBUG.
	std::fprintf(stderr, "SipRegistrationRouteRecoveryWatchdog::Policy: %s\n", what);
	std::abort();
}

bool healthyOrBusy(const SipRegistrationRouteState &s)
{
	// Work already under way counts as healthy here, so that no second recovery is started on top
	// of it.
	return (s.registered && s.usable) || s.pending || s.recoveryScheduled || s.promotionPending ||
	       s.retryScheduled || s.requestPending;
}

// A recorded time later than t does not throttle.
bool throttled(const std::map<std::string, double> &times, const std::string &accountId, double t, double throttle)
{
	auto it = times.find(accountId);
	return it != times.end() && it->second <= t && t - it->second < throttle;
}

} // namespace

SipRegistrationRouteRecoveryWatchdog::Policy::Policy(int minimumObservations, double minimumUnhealthyDuration,
	double maximumObservationGap, double recoveryThrottle, double rejectionThrottle)
    : minimumObservations(minimumObservations), minimumUnhealthyDuration(minimumUnhealthyDuration),
      maximumObservationGap(maximumObservationGap), recoveryThrottle(recoveryThrottle),
      rejectionThrottle(rejectionThrottle)
{
	// Every comparison is false for NaN, so NaN is refused too.
	precondition(minimumObservations > 0, "minimumObservations must be more than 0");
	precondition(minimumUnhealthyDuration >= 0, "minimumUnhealthyDuration must be 0 or more");
	precondition(maximumObservationGap > 0, "maximumObservationGap must be more than 0");
	precondition(recoveryThrottle >= 0, "recoveryThrottle must be 0 or more");
	precondition(rejectionThrottle >= 0, "rejectionThrottle must be 0 or more");
}

std::optional<SipRegistrationRouteRecoveryWatchdog::RecoveryRequest> SipRegistrationRouteRecoveryWatchdog::observe(
	const std::string &accountId, const SipRegistrationRouteState &state, double t)
{
	if (healthyOrBusy(state)) {
		observationsByAccountId_.erase(accountId);
		return std::nullopt;
	}
	double first = t;
	int count = 0;
	if (auto it = observationsByAccountId_.find(accountId); it != observationsByAccountId_.end()) {
		const Observation &o = it->second;
		const double last = o.lastObservedAtMonotonicTime;
		// The run continues only if the gap is small enough and time did not go backwards;
		// otherwise it restarts at t. With a maximum gap of 6, observations at 0, 5 and 10 form
		// one run of three lasting 10, but 0, 5 and 12 leave a run of one that starts at 12.
		if (last <= t && t - last <= policy_.maximumObservationGap) {
			first = o.firstObservedAtMonotonicTime;
			count = o.count;
		}
	}
	// Stops at the largest int, as signed overflow is undefined.
	const int newCount = count == std::numeric_limits<int>::max() ? count : count + 1;
	observationsByAccountId_[accountId] = Observation{first, t, newCount};
	if (newCount < policy_.minimumObservations)
		return std::nullopt;
	const double duration = t - first < 0 ? 0 : t - first;
	if (duration < policy_.minimumUnhealthyDuration)
		return std::nullopt;
	// The observation is already stored at this point, so the run keeps growing while throttled.
	// With a throttle of 30 and a recovery at 100, a request is held back at 129 and allowed at
	// 130.
	if (throttled(lastRecoveryByAccountId_, accountId, t, policy_.recoveryThrottle) ||
		throttled(lastRejectionByAccountId_, accountId, t, policy_.rejectionThrottle))
		return std::nullopt;
	// Nothing is marked here: until the caller reports the outcome, the next bad observation can
	// yield a request again.
	return RecoveryRequest{accountId, newCount, duration};
}

void SipRegistrationRouteRecoveryWatchdog::markRecoveryRequested(const std::string &accountId, double atMonotonicTime)
{
	lastRecoveryByAccountId_[accountId] = atMonotonicTime;
	lastRejectionByAccountId_.erase(accountId);
	observationsByAccountId_.erase(accountId);
}

void SipRegistrationRouteRecoveryWatchdog::markRecoveryRejected(const std::string &accountId, double atMonotonicTime)
{
	// The last recovery time stays, so both throttles can apply after a rejection.
	lastRejectionByAccountId_[accountId] = atMonotonicTime;
	observationsByAccountId_.erase(accountId);
}

void SipRegistrationRouteRecoveryWatchdog::clearObservation(const std::string &accountId)
{
	observationsByAccountId_.erase(accountId);
}

void SipRegistrationRouteRecoveryWatchdog::removeAccount(const std::string &accountId)
{
	observationsByAccountId_.erase(accountId);
	lastRecoveryByAccountId_.erase(accountId);
	lastRejectionByAccountId_.erase(accountId);
}

void SipRegistrationRouteRecoveryWatchdog::reset()
{
	observationsByAccountId_.clear();
	lastRecoveryByAccountId_.clear();
	lastRejectionByAccountId_.clear();
}

void SipAccountRouteCommitGate::begin(
	const std::string &accountId, std::optional<std::uint64_t> expectedMappingGeneration)
{
	// A generation of 0 is treated like a missing one and makes the gate wait for a snapshot. A
	// new begin replaces the account's earlier requirement.
	requirements_.insert_or_assign(
		accountId, expectedMappingGeneration && *expectedMappingGeneration != 0
				   ? Requirement::forMappingGeneration(*expectedMappingGeneration)
				   : Requirement::forExplicitSnapshot());
}

std::optional<SipAccountRouteCommitGate::Requirement> SipAccountRouteCommitGate::requirement(
	const std::string &accountId) const
{
	auto it = requirements_.find(accountId);
	if (it == requirements_.end())
		return std::nullopt;
	return it->second;
}

bool SipAccountRouteCommitGate::accept(const std::string &accountId, std::optional<std::uint64_t> mappingGeneration,
	const std::optional<std::string> &transition)
{
	auto it = requirements_.find(accountId);
	if (it == requirements_.end())
		return true;
	const Requirement &r = it->second;
	// The generation must match exactly, so a later one does not open the gate either. The first
	// match removes the requirement, and from then on updates for this account pass.
	const bool accepted = r.kind == Requirement::Kind::mappingGeneration ? mappingGeneration == r.generation
									     : transition == "snapshot";
	if (accepted)
		requirements_.erase(it);
	return accepted;
}

namespace SipAccountMutationRecoveryPolicy {

SipAccountMutationRecoveryAction action(const SipEngineCommandResult &result, int attempt, int busyStatusCode)
{
	// Tested before the attempt count, so a busy result is deferred however many attempts were
	// made.
	if (result.statusCode() == busyStatusCode)
		return SipAccountMutationRecoveryAction::deferUntilDialogsClose();
	if (attempt > 1)
		return SipAccountMutationRecoveryAction::terminal();
	// The delay is 2 to the power of attempt: 1 for attempt 0 and 2 for attempt 1. Negative
	// attempts count as 0, and from attempt 2 on the result is terminal.
	return SipAccountMutationRecoveryAction::retry(std::ldexp(1.0, attempt < 0 ? 0 : attempt));
}

} // namespace SipAccountMutationRecoveryPolicy

std::optional<SipRegistrationRouteDialGate::Authorization> SipRegistrationRouteDialGate::check()
{
	if (!selectedAccountId_)
		return std::nullopt;
	auto it = latestRouteByAccountId_.find(*selectedAccountId_);
	if (it == latestRouteByAccountId_.end() || !(it->second.registered && it->second.usable))
		return std::nullopt;
	// From here on selectAccount and observe return nothing, so at most one authorization is given
	// out.
	isAuthorized_ = true;
	return Authorization{*selectedAccountId_, it->second};
}

std::optional<SipRegistrationRouteDialGate::Authorization> SipRegistrationRouteDialGate::selectAccount(int accountId)
{
	if (isCancelled_ || isAuthorized_)
		return std::nullopt;
	selectedAccountId_ = accountId;
	return check();
}

std::optional<SipRegistrationRouteDialGate::Authorization> SipRegistrationRouteDialGate::observe(
	int accountId, const SipRegistrationRouteState &route)
{
	if (isCancelled_ || isAuthorized_)
		return std::nullopt;
	// Routes are stored for accounts that are not selected too, so a later selectAccount can
	// authorize at once.
	latestRouteByAccountId_.insert_or_assign(accountId, route);
	return check();
}

void SipRegistrationRouteDialGate::cancel()
{
	// Once authorized, a cancel has no effect; before that it closes the gate for good.
	if (!isAuthorized_)
		isCancelled_ = true;
}

std::optional<SipRegistrationRouteState> SipRegistrationRouteDialGate::latestRoute(int accountId) const
{
	auto it = latestRouteByAccountId_.find(accountId);
	if (it == latestRouteByAccountId_.end())
		return std::nullopt;
	return it->second;
}

} // namespace rovuzo
