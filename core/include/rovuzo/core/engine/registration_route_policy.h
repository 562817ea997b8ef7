// Pure policies over what the engine reports about a line's registration
// route: when to ask for a route recovery, when a changed line's route events
// may be trusted again, what to do when a line change fails, and when a
// pending dial may go. Plain values owned by their caller on the main thread.
// Times are monotonic seconds passed in by the caller (fractional numbers),
// so a step of the wall clock changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/engine/sip_event.h>

namespace rovuzo {

// Asks for a recovery when a line's route stays unhealthy and idle long enough,
// with throttles after a recovery and after a refused one.
class SipRegistrationRouteRecoveryWatchdog {
public:
	struct Policy {
		int minimumObservations;         // more than 0
		double minimumUnhealthyDuration; // seconds, 0 or more
		double maximumObservationGap;    // seconds, more than 0
		double recoveryThrottle;         // seconds, 0 or more
		double rejectionThrottle;        // seconds, 0 or more

		// Values outside these ranges (NaN included) are a programming error
		// and stop the process. The fields may be changed afterwards unchecked.
		Policy(int minimumObservations, double minimumUnhealthyDuration, double maximumObservationGap,
			double recoveryThrottle, double rejectionThrottle);

		// The application's policy: 2 observations spanning 90 s, at most 150 s
		// apart; 600 s after a recovery and 60 s after a refusal.
		static Policy standard() { return Policy(2, 90, 150, 600, 60); }

		bool operator==(const Policy &) const = default;
	};

	struct RecoveryRequest {
		std::string accountId;
		int observationCount;
		double unhealthyDuration; // seconds

		bool operator==(const RecoveryRequest &) const = default;
	};

	explicit SipRegistrationRouteRecoveryWatchdog(Policy policy) : policy_(policy) {}

	const Policy &policy() const { return policy_; }

	// A request each time a qualifying unhealthy observation arrives, until the
	// caller records the outcome.
	std::optional<RecoveryRequest> observe(
		const std::string &accountId, const SipRegistrationRouteState &state, double atMonotonicTime);
	void markRecoveryRequested(const std::string &accountId, double atMonotonicTime);
	void markRecoveryRejected(const std::string &accountId, double atMonotonicTime);
	void clearObservation(const std::string &accountId);
	void removeAccount(const std::string &accountId);
	void reset();

private:
	struct Observation {
		double firstObservedAtMonotonicTime;
		double lastObservedAtMonotonicTime;
		int count;
	};

	Policy policy_;
	std::map<std::string, Observation> observationsByAccountId_;
	std::map<std::string, double> lastRecoveryByAccountId_;
	std::map<std::string, double> lastRejectionByAccountId_;
};

// Holds back a changed line's route events until the engine confirms a route
// that belongs to the change.
class SipAccountRouteCommitGate {
public:
	struct Requirement {
		enum class Kind { mappingGeneration, explicitSnapshot };
		Kind kind;
		std::uint64_t generation = 0; // for mappingGeneration

		static Requirement forMappingGeneration(std::uint64_t g) { return {Kind::mappingGeneration, g}; }
		static Requirement forExplicitSnapshot() { return {Kind::explicitSnapshot, 0}; }

		friend bool operator==(const Requirement &a, const Requirement &b)
		{
			return a.kind == b.kind && (a.kind == Kind::explicitSnapshot || a.generation == b.generation);
		}
	};

	// A generation of 0 or none requires a "snapshot" route.
	void begin(const std::string &accountId, std::optional<std::uint64_t> expectedMappingGeneration);
	bool isBlocked(const std::string &accountId) const { return requirements_.contains(accountId); }
	std::optional<Requirement> requirement(const std::string &accountId) const;
	// True when the route may be used; an accepted route lifts the requirement.
	bool accept(const std::string &accountId, std::optional<std::uint64_t> mappingGeneration,
		const std::optional<std::string> &transition);
	void removeAccount(const std::string &accountId) { requirements_.erase(accountId); }
	void reset() { requirements_.clear(); }

private:
	std::map<std::string, Requirement> requirements_;
};

// What to do when an engine command that changes a line fails.
struct SipAccountMutationRecoveryAction {
	enum class Kind { retry, deferUntilDialogsClose, terminal };
	Kind kind;
	double afterSeconds = 0; // for retry

	static SipAccountMutationRecoveryAction retry(double afterSeconds) { return {Kind::retry, afterSeconds}; }
	static SipAccountMutationRecoveryAction deferUntilDialogsClose() { return {Kind::deferUntilDialogsClose, 0}; }
	static SipAccountMutationRecoveryAction terminal() { return {Kind::terminal, 0}; }

	friend bool operator==(const SipAccountMutationRecoveryAction &a, const SipAccountMutationRecoveryAction &b)
	{
		return a.kind == b.kind && (a.kind != Kind::retry || a.afterSeconds == b.afterSeconds);
	}
};

namespace SipAccountMutationRecoveryPolicy {

// The engine's status code for "busy".
inline constexpr int engineBusyStatusCode = 16;

// Busy: wait until no calls are up. Past the first attempt: give up.
// Otherwise retry after 2^attempt seconds (a negative attempt counts as 0).
SipAccountMutationRecoveryAction action(const SipEngineCommandResult &result, int attempt, int busyStatusCode);

} // namespace SipAccountMutationRecoveryPolicy

// Authorises one pending dial once the chosen line's route is registered and
// usable. Lines are keyed by the engine's account id.
class SipRegistrationRouteDialGate {
public:
	struct Authorization {
		int accountId;
		SipRegistrationRouteState route;

		bool operator==(const Authorization &) const = default;
	};

	std::optional<Authorization> selectAccount(int accountId);
	std::optional<Authorization> observe(int accountId, const SipRegistrationRouteState &route);
	// Does nothing once the gate has authorised.
	void cancel();
	std::optional<SipRegistrationRouteState> latestRoute(int accountId) const;

	std::optional<int> selectedAccountId() const { return selectedAccountId_; }
	bool isAuthorized() const { return isAuthorized_; }
	bool isCancelled() const { return isCancelled_; }

private:
	std::optional<Authorization> check();

	std::optional<int> selectedAccountId_;
	bool isAuthorized_ = false;
	bool isCancelled_ = false;
	std::map<int, SipRegistrationRouteState> latestRouteByAccountId_;
};

} // namespace rovuzo
