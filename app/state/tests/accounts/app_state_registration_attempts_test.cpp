// Registration attempts and their time-out, the reachability activity, the
// safe refresh of every route and the route watchdog, against the fake engine
// on a manual clock.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using testing_support::StateHarness;

using Result = SipEngineCommandResult;

// The tests below expect engine id 1 for line a and 2 for line b, so a change to this order also
// changes the ids they compare with.
const std::string kAttemptTwoLines = "[accounts]\norder=a,b\nselected=a\n"
				     "[account.a]\ndomain=a.example\nusername=ann\n"
				     "[account.b]\ndomain=b.example\nusername=bob\n";

// Starts the state with both lines, answers the engine commands queued by start-up with success,
// and then empties the command and log records, so that each test sees just what it causes itself.
// A test plays the engine by resolving commands by name, and moves time through the main queue or
// the clock.
class Registration : public ::testing::Test {
protected:
	explicit Registration(const std::string &config = kAttemptTwoLines)
	{
		h.start(config);
		// The answers are posted to the main queue, so they are drained before the records are
		// cleared. The other way round, start-up's late log lines and commands would land in the
		// test.
		h.engine->resolveAll(Result::success());
		h.main->drain();
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	// Gives the engine ids as JSON text in the order the commands were issued, hence "1" and not
	// 1. The list grows until clearCommands, so a later check counts earlier commands too.
	std::vector<std::string> refreshed(std::string_view command = "refreshAccountRegistrationRoute") const
	{
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands(command))
			out.push_back(json::dump(c.args["accId"]));
		return out;
	}
	void registered(const std::string &id) { h.registered(id); }
	StateHarness h;
};

TEST_F(Registration, WithACallTheAttemptRefreshesRoutesInsteadOfResettingTransports)
{
	h.state->setCalls(
		{ActiveCall(9, CallDirection::incoming, "sip:x@x", CallState::confirmed, true, false, false, false)});
	// True asks for a transport reset. Without a call the same argument issues resetTransports, so
	// it is the confirmed call that turns the attempt into one refresh per line.
	h.state->attemptRegistration("reconnect:menu", true);
	EXPECT_TRUE(h.log->has("Registration attempt (reconnect:menu) accounts=2 targets=2 reset_transports=no"));
	EXPECT_EQ(h.engine->commandCount("resetTransports"), 0u);
	EXPECT_THAT(refreshed(), ElementsAre("1", "2"));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registering\u2026");
	// No command has answered yet: the attempt counts as in flight, with both lines pending, from
	// the moment it is issued.
	EXPECT_TRUE(h.state->isRegistrationInFlight);
	EXPECT_EQ(h.state->registrationPendingAccountIds, (std::set<std::string>{"a", "b"}));

	// The oldest open command of that name is answered, here the one for engine id 1. There is no
	// drain before the check, so a rejection logged by a task on the main queue would fail it.
	h.engine->resolve("refreshAccountRegistrationRoute", Result::failed(3));
	EXPECT_TRUE(h.log->has("Registration route recovery rejected accountId=a accId=1 result=failed(statusCode: 3)"))
		<< "logged from the engine's thread, no hop";
}

TEST_F(Registration, OfflineTheAttemptOnlyShowsTheStatus)
{
	h.state->networkIsOnline.set(false);
	h.state->attemptRegistration("startup", false);
	EXPECT_EQ(h.state->registrationStatus.get(), "Offline");
	// The empty log shows that an offline attempt returns before it writes its usual "Registration
	// attempt" line, and not just before its commands.
	EXPECT_TRUE(h.log->lines.empty());
	EXPECT_TRUE(h.engine->commands().empty());
}

TEST_F(Registration, TheNewestAttemptWins)
{
	h.state->attemptRegistration("first", true);
	// The second attempt starts at 6 s. Nothing may have timed out at 13 s, when the first
	// attempt's time-out would have passed, and the second one's must have fired by 18 s, 12 s
	// after it began.
	h.main->advance(std::chrono::seconds(6));
	h.state->attemptRegistration("second", false);
	// The reset belongs to the first attempt but is answered during the second. Its failure must
	// not start a fallback for an attempt that has been replaced.
	h.engine->resolve("resetTransports", Result::failed(1));
	h.main->drain();
	EXPECT_FALSE(h.log->hasPrefix("Registration transport reset")) << "the first attempt's result is stale";
	h.main->advance(std::chrono::seconds(7));
	EXPECT_FALSE(h.log->hasPrefix("Registration attempt timed out")) << "the first time-out was cancelled";
	h.main->advance(std::chrono::seconds(5));
	EXPECT_TRUE(h.log->has("Registration attempt timed out; native registration recovery remains active"));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registration recovery active\u2026");
	EXPECT_FALSE(h.state->isRegistrationInFlight);
	EXPECT_TRUE(h.state->registrationPendingAccountIds.empty());
}

TEST_F(Registration, ARejectedTransportResetFallsBackToRouteRefreshes)
{
	h.state->attemptRegistration("R", true);
	h.engine->resolve("resetTransports", Result::engineStopped());
	h.main->drain();
	EXPECT_TRUE(h.log->has(
		"Registration transport reset rejected; using safe per-account recovery (R) result=engineStopped"));
	EXPECT_THAT(refreshed(), ElementsAre("1", "2"));
	// The mapping between lines and engine ids is held in two maps, one for each direction, so
	// both entries of line b have to go. The refresh then skips b by name, as it has no id to
	// send.
	h.state->accountIdByEngineAccId.erase(2);
	h.state->engineAccIdByAccountId.erase("b");
	h.state->refreshRegistrationRoutes(h.state->accounts.get(), {}, "reset-fallback:R");
	EXPECT_TRUE(h.log->has("Registration attempt (reset-fallback:R) skipped: missing engine accId accountId=b"));
}

TEST_F(Registration, ATimeOutWithEveryLineReadyChangesNothing)
{
	h.state->attemptRegistration("R", false);
	registered("a");
	registered("b");
	// The 12 s reach the time-out, which finds both lines ready and leaves without touching the
	// in-flight flag. Marking a line ready through the harness does not settle the attempt either.
	h.main->advance(std::chrono::seconds(12));
	EXPECT_FALSE(h.log->hasPrefix("Registration attempt timed out"));
	EXPECT_TRUE(h.state->isRegistrationInFlight);
}

TEST_F(Registration, ALineAddedJustNowIsNotRefreshedInTheSameAttempt)
{
	auto list = h.state->accounts.get();
	// A copy of line a under a new id gives a valid line that has no engine id yet. It gets one
	// registerAccount command in place of a refresh, but is pending like the other two.
	list.push_back(list.front());
	list.back().id = "c";
	h.state->accounts.set(list);
	h.state->attemptRegistration("R", false);
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 1u);
	EXPECT_THAT(refreshed(), ElementsAre("1", "2"));
	EXPECT_EQ(h.state->registrationPendingAccountIds, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(Registration, SafeRefreshCountsAsAWatchdogRecovery)
{
	h.state->refreshRegistrationRoutesSafely("status-window");
	EXPECT_THAT(h.log->lines, IsSupersetOf({"Safe registration route refresh requested (status-window)",
					  "Safe registration route refresh dispatched accounts=2 (status-window)"}));
	// Answers go out in the order of the commands: line a's refresh is accepted and line b's is
	// rejected with 7.
	h.engine->resolve("refreshAccountRegistrationRoute", Result::success());
	h.engine->resolve("refreshAccountRegistrationRoute", Result::failed(7));
	h.main->drain();
	EXPECT_TRUE(h.log->has("Safe registration route refresh rejected accountId=b result=failed(statusCode: 7)"));

	// Line a's recovery throttles the watchdog; line b has none.
	h.engine->clearCommands();
	// A default snapshot is neither registered nor busy with a retry, which the watchdog takes for
	// stuck. By the third observation, at 120 s, line b is due for recovery, while line a is still
	// held back by its accepted refresh.
	SipRegistrationRouteState stuck;
	for (int i = 0; i < 3; ++i) {
		h.state->observeRouteForRecovery("a", stuck);
		h.state->observeRouteForRecovery("b", stuck);
		h.clock->advance(std::chrono::seconds(60));
	}
	EXPECT_THAT(refreshed(), ElementsAre("2"));
}

TEST_F(Registration, WatchdogRecoversAStuckIdleRouteOnPolicy)
{
	SipRegistrationRouteState stuck;
	SipRegistrationRouteState busy;
	busy.retryScheduled = true;
	// The clock moves before each observation, so n calls cover n minutes but a new run of n
	// observations spans only n - 1 of them.
	auto observeEvery60s = [&](int n, const SipRegistrationRouteState &s) {
		for (int i = 0; i < n; ++i) {
			h.clock->advance(std::chrono::seconds(60));
			h.state->observeRouteForRecovery("a", s);
		}
	};
	observeEvery60s(2, stuck);
	EXPECT_TRUE(refreshed().empty()) << "60 s is not yet 90 s";
	// The busy snapshot comes at 180 s. The new run then starts at 240 s, is 60 s old at 300 s and
	// 120 s old at 360 s, where three observations bring the recovery.
	observeEvery60s(1, busy);
	observeEvery60s(2, stuck);
	EXPECT_TRUE(refreshed().empty()) << "the busy snapshot started the count again";
	observeEvery60s(1, stuck);
	ASSERT_THAT(refreshed(), ElementsAre("1"));
	h.engine->resolve("refreshAccountRegistrationRoute", Result::success());
	h.main->drain();
	EXPECT_TRUE(h.log->has(
		"Registration route watchdog requested safe recovery accountId=a unhealthy_for=120s observations=3"));
	ASSERT_FALSE(h.emitted.empty());
	EXPECT_EQ(h.emitted.back().name, "registration.route.watchdog_recovery_requested");
	EXPECT_EQ(h.emitted.back().category, "registration.route");
	EXPECT_EQ(h.emitted.back().severity(), SipDiagnosticSeverity::notice);
	EXPECT_TRUE(h.emitted.back().accountId.has_value());

	// Nine observations end 540 s after the recovery, inside the throttle. The tenth falls on 600
	// s and is let through, so the limit itself no longer counts as throttled.
	observeEvery60s(9, stuck);
	EXPECT_EQ(refreshed().size(), 1u) << "600 s throttle after an accepted recovery";
	observeEvery60s(1, stuck);
	ASSERT_EQ(refreshed().size(), 2u);
	h.engine->resolve("refreshAccountRegistrationRoute", Result::failed(2));
	h.main->drain();
	EXPECT_TRUE(
		h.log->has("Registration route watchdog recovery rejected accountId=a result=failed(statusCode: 2)"));
	observeEvery60s(3, stuck);
	EXPECT_EQ(refreshed().size(), 3u) << "the rejection throttles for 60 s only";

	// A result for an engine id the line no longer has is ignored.
	h.mapAccount(5, "a");
	// This answers the command sent for engine id 1, while line a now has id 5. The count stays at
	// the one rejection logged earlier.
	h.engine->resolve("refreshAccountRegistrationRoute", Result::failed(2));
	h.main->drain();
	EXPECT_EQ(h.log->count("Registration route watchdog recovery rejected"), 1);
}

TEST_F(Registration, WatchdogGapsOfflineAndStoppedEngineBreakTheRun)
{
	SipRegistrationRouteState stuck;
	h.state->observeRouteForRecovery("a", stuck);
	// Unbroken, the run would be 360 s over four observations. Counted from the one at 200 s it
	// would still be 160 s over three, enough for a recovery, so a later break is needed as well.
	h.clock->advance(std::chrono::seconds(200));
	h.state->observeRouteForRecovery("a", stuck);
	h.clock->advance(std::chrono::seconds(100));
	h.state->networkIsOnline.set(false);
	h.state->observeRouteForRecovery("a", stuck);
	h.state->networkIsOnline.set(true);
	h.clock->advance(std::chrono::seconds(60));
	h.state->observeRouteForRecovery("a", stuck);
	EXPECT_TRUE(refreshed().empty());
}

TEST_F(Registration, WatchdogTicksAskForSnapshotsWhileOnlineAndStarted)
{
	h.main->advance(std::chrono::seconds(60));
	EXPECT_THAT(refreshed("requestAccountRegistrationRouteState"), ElementsAre("1", "2"));
	// The records are not cleared between ticks, so a size that stays at 2 means that no new
	// request was made.
	h.state->networkIsOnline.set(false);
	h.main->advance(std::chrono::seconds(60));
	EXPECT_EQ(refreshed("requestAccountRegistrationRouteState").size(), 2u);
	// The network is back before the engine stops, so the third tick is held back by the stopped
	// engine alone.
	h.state->networkIsOnline.set(true);
	h.engine->stop();
	h.main->advance(std::chrono::seconds(60));
	EXPECT_EQ(refreshed("requestAccountRegistrationRouteState").size(), 2u);
}

TEST_F(Registration, RemovingTheLastLineStopsTheWatchdogAndTheActivity)
{
	h.state->updateReachabilityActivity("again");
	EXPECT_FALSE(h.log->hasPrefix("Background activity")) << "begun once, at start-up";
	auto list = h.state->accounts.get();
	// Disabling the lines is enough: a list without an enabled line counts as having none
	// configured.
	for (auto &a : list)
		a.enabled = false;
	h.state->accounts.set(list);
	h.state->syncAccountsToEngine("remove-account", false);
	// The activity has ended in the sync already, so this second call must not log another end.
	// The shorter text counted below would also match a line about a new beginning.
	h.state->updateReachabilityActivity("again");
	EXPECT_EQ(h.log->count("Background activity ended (no registered accounts) (sync-accounts:remove-account)"), 1);
	EXPECT_EQ(h.log->count("Background activity"), 1);
	EXPECT_TRUE(h.log->has("Registration route watchdog disabled (no-configured-accounts)"));
	h.main->advance(std::chrono::seconds(180));
	EXPECT_EQ(h.engine->commandCount("requestAccountRegistrationRouteState"), 0u);

	// With no line configured an attempt does nothing at all.
	h.log->lines.clear();
	h.state->attemptRegistration("R", false);
	EXPECT_TRUE(h.log->lines.empty());
}

} // namespace
} // namespace rovuzo
