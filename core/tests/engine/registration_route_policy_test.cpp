/*
 * Checks the policies that watch a line's registration route and decide when to recover it, commit
 * it or dial through it. The watchdog collects unhealthy observations into runs and asks for
 * recovery once a run is long enough and no throttle applies. The commit gate blocks a line until
 * a matching generation or snapshot arrives, and the mutation policy picks between retrying,
 * waiting and giving up. The dial gate joins a selected account with a healthy route, in either
 * order. Time is passed in as plain seconds, so scripts need no real clock.
 */
#include <rovuzo/core/engine/registration_route_policy.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rovuzo {
namespace {

using Watchdog = SipRegistrationRouteRecoveryWatchdog;
using Request = Watchdog::RecoveryRequest;
using Action = SipAccountMutationRecoveryAction;

enum RouteKind {
	unhealthy,
	healthy,
	registeredOnly,
	pending,
	recoveryScheduled,
	promotionPending,
	retryScheduled,
	requestPending
};

// Builds the state for a kind by setting flags on a value-initialised struct. The kind
// requestPending also sets registered, so it differs from registeredOnly just by the open request.
SipRegistrationRouteState route(RouteKind kind)
{
	SipRegistrationRouteState s{};
	switch (kind) {
	case unhealthy:
		break;
	case healthy:
		s.registered = true;
		s.usable = true;
		break;
	case registeredOnly:
		s.registered = true;
		break;
	case pending:
		s.pending = true;
		break;
	case recoveryScheduled:
		s.recoveryScheduled = true;
		break;
	case promotionPending:
		s.promotionPending = true;
		break;
	case retryScheduled:
		s.retryScheduled = true;
		break;
	case requestPending:
		s.registered = true;
		s.requestPending = true;
		break;
	}
	return s;
}

// One scripted watchdog input: an observation (with its route) or a recorded
// outcome, at a monotonic time in seconds, with the answer it must give.
struct Step {
	enum Kind { observe, recovered, rejected, clear } kind;
	double at;
	// The defaults keep scripts short: a bare observe step means an unhealthy route that must get
	// no recovery request. The state is ignored for the other kinds.
	RouteKind state = unhealthy;
	std::optional<Request> answer = std::nullopt;
};

// Plays a script against one watchdog, which keeps its state between calls. Steps other than
// observe produce no answer, so their expected answer has to stay nullopt.
void run(Watchdog &watchdog, const std::string &line, const std::vector<Step> &script)
{
	int index = 0;
	for (const auto &s : script) {
		std::optional<Request> answer;
		switch (s.kind) {
		case Step::observe:
			answer = watchdog.observe(line, route(s.state), s.at);
			break;
		case Step::recovered:
			watchdog.markRecoveryRequested(line, s.at);
			break;
		case Step::rejected:
			watchdog.markRecoveryRejected(line, s.at);
			break;
		case Step::clear:
			watchdog.clearObservation(line);
			break;
		}
		EXPECT_EQ(answer, s.answer) << "step " << index << " at " << s.at;
		++index;
	}
}

// The line name is fixed, so scripts that use this must be run with "line".
Request req(int count, double duration)
{
	return Request{"line", count, duration};
}

// The standard policy needs 2 observations spanning at least 90 s. At 60 the count is met but not
// the time, and at 120 both are. After the healthy state the run restarts at 210, so 299 is 89 s
// in and 300 is the first to qualify.
TEST(SipRegistrationRouteRecoveryWatchdogTest, RunNeedsCountAndDuration)
{
	Watchdog watchdog(Watchdog::Policy::standard());
	run(watchdog, "line",
		{
			{Step::observe, 0},
			{Step::observe, 60},
			{Step::observe, 120, unhealthy, req(3, 120)},
			// The run is not cleared by an answer.
			{Step::observe, 180, unhealthy, req(4, 180)},
			// A healthy state ends it; the next run starts over.
			{Step::observe, 200, healthy},
			{Step::observe, 210},
			{Step::observe, 299},
			{Step::observe, 300, unhealthy, req(3, 90)},
		});
}

// A gap above 150 s breaks a run. The observations at 0, 200 and 400 are each 200 s apart and so
// each starts anew, which is why the answer at 550 counts 2 observations and 150 s, not 550 s.
TEST(SipRegistrationRouteRecoveryWatchdogTest, GapsAndBackwardTimeStartNewRuns)
{
	Watchdog watchdog(Watchdog::Policy::standard());
	run(watchdog, "line",
		{
			{Step::observe, 0},
			{Step::observe, 200},
			{Step::observe, 400},
			// 150 s apart still continues the run.
			{Step::observe, 550, unhealthy, req(2, 150)},
			// Time going backwards starts over.
			{Step::observe, 500},
			{Step::observe, 589},
			{Step::observe, 590, unhealthy, req(3, 90)},
		});
}

TEST(SipRegistrationRouteRecoveryWatchdogTest, BusyOrHealthyStatesEndTheRun)
{
	for (RouteKind busy : {healthy, pending, recoveryScheduled, promotionPending, retryScheduled, requestPending}) {
		// A fresh watchdog per state stops runs from carrying over. Had the run from 0 survived
		// the busy state, the observation at 100 would already be answered.
		Watchdog watchdog(Watchdog::Policy::standard());
		run(watchdog, "line",
			{
				{Step::observe, 0},
				{Step::observe, 50, busy},
				{Step::observe, 100},
				{Step::observe, 190, unhealthy, req(2, 90)},
			});
	}
	// Registered but not usable, with nothing pending, is unhealthy.
	Watchdog watchdog(Watchdog::Policy::standard());
	run(watchdog, "line",
		{
			{Step::observe, 0, registeredOnly},
			{Step::observe, 90, registeredOnly, req(2, 90)},
		});
}

// A recovery blocks answers for 600 s and a refusal for 60 s, but observations made meanwhile
// still count. After the recovery at 1000, the run from 1410 is long enough at 1500 yet waits
// until 1600, then reports 3 observations. The refusal at 1601 also ends that run, so the next one
// starts at 1605 and reports 2 at 1700.
TEST(SipRegistrationRouteRecoveryWatchdogTest, ThrottlesAfterRecoveryAndRefusal)
{
	Watchdog watchdog(Watchdog::Policy::standard());
	run(watchdog, "line",
		{
			{Step::recovered, 1000},
			{Step::observe, 1410},
			{Step::observe, 1500},
			{Step::observe, 1600, unhealthy, req(3, 190)},
			// A refusal replaces the throttle: 60 s from now.
			{Step::rejected, 1601},
			{Step::observe, 1605},
			{Step::observe, 1700, unhealthy, req(2, 95)},
			{Step::rejected, 2000},
			{Step::observe, 1950},
			{Step::observe, 2040},
			{Step::observe, 2059},
			{Step::observe, 2060, unhealthy, req(4, 110)},
		});
	// The recovery time stays after a refusal: still throttled until 1600.
	Watchdog both(Watchdog::Policy::standard());
	// The refusal's own throttle ends at 1160, so what holds back the answer at 1599 is the
	// recovery at 1000.
	run(both, "line",
		{
			{Step::recovered, 1000},
			{Step::rejected, 1100},
			{Step::observe, 1450},
			{Step::observe, 1599},
			{Step::observe, 1600, unhealthy, req(3, 150)},
		});
}

// A recorded time later than the observation is ignored, otherwise a clock that jumped back could
// block recovery for a long time. Clearing at 91 ends the run, so 150 is just 50 s into the next
// one.
TEST(SipRegistrationRouteRecoveryWatchdogTest, RecordedTimeInTheFutureDoesNotThrottle)
{
	Watchdog watchdog(Watchdog::Policy::standard());
	run(watchdog, "line",
		{
			{Step::recovered, 5000},
			{Step::observe, 0},
			{Step::observe, 90, unhealthy, req(2, 90)},
			{Step::clear, 91},
			{Step::observe, 100},
			{Step::observe, 150},
		});
}

TEST(SipRegistrationRouteRecoveryWatchdogTest, LinesAreIndependentAndRemovable)
{
	Watchdog watchdog(Watchdog::Policy::standard());
	watchdog.markRecoveryRequested("a", 0);
	EXPECT_EQ(watchdog.observe("a", route(unhealthy), 10), std::nullopt);
	EXPECT_EQ(watchdog.observe("b", route(unhealthy), 10), std::nullopt);
	// Line a is 90 s into its run like b, but its recovery at 0 throttles it until 600.
	EXPECT_EQ(watchdog.observe("a", route(unhealthy), 100), std::nullopt);
	EXPECT_EQ(watchdog.observe("b", route(unhealthy), 100), (Request{"b", 2, 90}));
	watchdog.removeAccount("a");
	EXPECT_EQ(watchdog.observe("a", route(unhealthy), 190), std::nullopt);
	// Removal dropped the throttle as well as the run: a starts over at 190 and is answered at
	// 280, well before 600.
	EXPECT_EQ(watchdog.observe("a", route(unhealthy), 280), (Request{"a", 2, 90}));
	watchdog.reset();
	// Without the reset, the run from 190 would be answered here at 100 s.
	EXPECT_EQ(watchdog.observe("a", route(unhealthy), 290), std::nullopt);
	EXPECT_EQ(watchdog.observe("b", route(unhealthy), 290), std::nullopt);
}

// Each death check matches the name of the offending field in the message. NaN needs its own cases
// because every ordered comparison with it is false, so a test such as value < 0 would let it
// through.
TEST(SipRegistrationRouteRecoveryWatchdogTest, PolicyOutsideItsRangesStops)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	EXPECT_DEATH(Watchdog::Policy(0, 90, 150, 600, 60), "minimumObservations");
	EXPECT_DEATH(Watchdog::Policy(2, -1, 150, 600, 60), "minimumUnhealthyDuration");
	EXPECT_DEATH(Watchdog::Policy(2, nan, 150, 600, 60), "minimumUnhealthyDuration");
	EXPECT_DEATH(Watchdog::Policy(2, 90, 0, 600, 60), "maximumObservationGap");
	EXPECT_DEATH(Watchdog::Policy(2, 90, nan, 600, 60), "maximumObservationGap");
	EXPECT_DEATH(Watchdog::Policy(2, 90, 150, -0.5, 60), "recoveryThrottle");
	EXPECT_DEATH(Watchdog::Policy(2, 90, 150, 600, nan), "rejectionThrottle");
	// The lowest accepted values: one observation, zero duration and zero throttles are allowed,
	// while the gap must be above zero.
	EXPECT_EQ(Watchdog::Policy(1, 0, 0.001, 0, 0).minimumObservations, 1);
	EXPECT_EQ(Watchdog::Policy::standard(), Watchdog::Policy(2, 90, 150, 600, 60));
}

// A nonzero expected generation must be matched exactly, and the transition does not help: 7
// refuses 8 even with "snapshot". With no expected generation, or 0, the "snapshot" transition is
// what opens the gate, so 0 does not match 0.
TEST(SipAccountRouteCommitGateTest, RequirementsByGeneration)
{
	struct Case {
		std::optional<std::uint64_t> expected;
		std::optional<std::uint64_t> generation;
		std::optional<std::string> transition;
		bool accepted;
	};
	const Case cases[] = {
		{std::nullopt, std::nullopt, "snapshot", true},
		{std::nullopt, 5, std::nullopt, false},
		{std::nullopt, 5, "Snapshot", false},
		{0, std::nullopt, "snapshot", true},
		{0, 0, std::nullopt, false},
		{7, 7, std::nullopt, true},
		{7, 8, "snapshot", false},
		{7, std::nullopt, "snapshot", false},
		{UINT64_MAX, UINT64_MAX, "manual-refresh-requested", true},
	};
	for (const auto &c : cases) {
		SipAccountRouteCommitGate gate;
		// A line without a begin() is not blocked and accepts a commit with any generation, here
		// 1.
		EXPECT_TRUE(gate.accept("line", 1, std::nullopt));
		gate.begin("line", c.expected);
		EXPECT_TRUE(gate.isBlocked("line"));
		EXPECT_FALSE(gate.isBlocked("other"));
		EXPECT_EQ(gate.accept("line", c.generation, c.transition), c.accepted);
		EXPECT_EQ(gate.isBlocked("line"), !c.accepted);
	}
}

TEST(SipAccountRouteCommitGateTest, LaterBeginReplacesAndRemovalFrees)
{
	SipAccountRouteCommitGate gate;
	gate.begin("a", 3);
	gate.begin("a", std::nullopt);
	EXPECT_EQ(gate.requirement("a"), SipAccountRouteCommitGate::Requirement::forExplicitSnapshot());
	// Generation 3 met the first requirement, but the second begin() replaced it, so a now waits
	// for a snapshot.
	EXPECT_FALSE(gate.accept("a", 3, std::nullopt));
	gate.begin("b", 4);
	gate.removeAccount("a");
	EXPECT_FALSE(gate.isBlocked("a"));
	EXPECT_TRUE(gate.isBlocked("b"));
	gate.reset();
	EXPECT_FALSE(gate.isBlocked("b"));
}

// Busy is tested before the attempt count, so it defers even at attempt 5. Other failures, a
// stopped engine included, retry with the next attempt number until attempt 2, which is terminal.
// Negative attempts count as 0, so -3 gives retry(1).
TEST(SipAccountMutationRecoveryPolicyTest, ActionByResultAndAttempt)
{
	const int busy = SipAccountMutationRecoveryPolicy::engineBusyStatusCode;
	struct Case {
		SipEngineCommandResult result;
		int attempt;
		Action action;
	};
	const Case cases[] = {
		{SipEngineCommandResult::failed(busy), 5, Action::deferUntilDialogsClose()},
		{SipEngineCommandResult::failed(busy), 0, Action::deferUntilDialogsClose()},
		{SipEngineCommandResult::failed(22), 2, Action::terminal()},
		{SipEngineCommandResult::failed(22), 1, Action::retry(2)},
		{SipEngineCommandResult::failed(22), 0, Action::retry(1)},
		{SipEngineCommandResult::failed(22), -3, Action::retry(1)},
		{SipEngineCommandResult::engineStopped(), 1, Action::retry(2)},
		{SipEngineCommandResult::success(), 3, Action::terminal()},
	};
	for (const auto &c : cases)
		EXPECT_EQ(SipAccountMutationRecoveryPolicy::action(c.result, c.attempt, busy), c.action) << c.attempt;
	EXPECT_NE(Action::retry(1), Action::retry(2));
	EXPECT_EQ(Action::terminal(), Action::terminal());
}

TEST(SipRegistrationRouteDialGateTest, RouteSeenBeforeSelectionAuthorisesAtSelection)
{
	SipRegistrationRouteDialGate gate;
	EXPECT_EQ(gate.observe(3, route(healthy)), std::nullopt);
	EXPECT_EQ(gate.observe(4, route(registeredOnly)), std::nullopt);
	EXPECT_EQ(gate.selectAccount(4), std::nullopt);
	// The healthy route seen before selection was stored, so selecting the account authorises at
	// once and no further observation is needed.
	EXPECT_EQ(gate.selectAccount(3), (SipRegistrationRouteDialGate::Authorization{3, route(healthy)}));
	EXPECT_TRUE(gate.isAuthorized());
	// Cancelling after authorisation has no effect, so a call already let through is not revoked.
	gate.cancel();
	EXPECT_FALSE(gate.isCancelled());
	EXPECT_TRUE(gate.isAuthorized());
	// Authorised for good: nothing more is stored or answered.
	EXPECT_EQ(gate.selectAccount(4), std::nullopt);
	EXPECT_EQ(gate.observe(4, route(healthy)), std::nullopt);
	EXPECT_EQ(gate.latestRoute(4), route(registeredOnly));
	EXPECT_EQ(gate.selectedAccountId(), 3);
}

TEST(SipRegistrationRouteDialGateTest, OnlyTheSelectedLineAuthorises)
{
	SipRegistrationRouteDialGate gate;
	EXPECT_EQ(gate.selectAccount(1), std::nullopt);
	EXPECT_EQ(gate.observe(2, route(healthy)), std::nullopt);
	// A registered line with an open request does not authorise yet, but the gate stays open for
	// the healthy route that follows.
	EXPECT_EQ(gate.observe(1, route(requestPending)), std::nullopt);
	EXPECT_EQ(gate.latestRoute(2), route(healthy));
	EXPECT_EQ(gate.latestRoute(9), std::nullopt);
	EXPECT_FALSE(gate.isAuthorized());
	EXPECT_EQ(gate.observe(1, route(healthy)), (SipRegistrationRouteDialGate::Authorization{1, route(healthy)}));
}

TEST(SipRegistrationRouteDialGateTest, CancelledGateStaysCancelled)
{
	SipRegistrationRouteDialGate gate;
	gate.selectAccount(1);
	gate.cancel();
	EXPECT_TRUE(gate.isCancelled());
	EXPECT_EQ(gate.observe(1, route(healthy)), std::nullopt);
	// A cancelled gate does not even store the route, so a later selection has nothing to
	// authorise with.
	EXPECT_EQ(gate.latestRoute(1), std::nullopt);
	EXPECT_EQ(gate.selectAccount(1), std::nullopt);
	EXPECT_FALSE(gate.isAuthorized());
}

} // namespace
} // namespace rovuzo
