// Lines kept in step with the engine: synchronisation, modification and
// deletion with their deferrals, retries and stale results, driven by the fake
// engine's held completions on a manual clock.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;

using Result = SipEngineCommandResult;

// Line a is selected and comes first in the order. The tests count on that, as start-up gives a
// the engine id 1 and b the id 2.
const std::string kTwoLines = "[accounts]\norder=a,b\nselected=a\n"
			      "[account.a]\ndomain=a.example\nusername=ann\n"
			      "[account.b]\ndomain=b.example\nusername=bob\n";

// Gives each test two registered lines and an empty command list and log, so that it sees only its
// own effects. A test edits the lines with change, asks for a synchronisation, and answers the
// held commands with settle.
class Lines : public ::testing::Test {
protected:
	Lines()
	{
		h.start(kTwoLines);
		h.engine->resolveAll(Result::success()); // whatever the start-up left pending
		h.main->drain();
		// Clearing comes last because answering the start-up commands can itself send commands and
		// write log lines.
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	// Returns a copy, and throws for an unknown id so that a test cannot go on with an empty line.
	SipAccount line(const std::string &id) const
	{
		for (const auto &a : h.state->accounts.get())
			if (a.id == id)
				return a;
		throw std::logic_error("no line " + id);
	}
	// Edits a copy of the whole list and sets it back. An unknown id changes nothing, and the
	// tests ask for the synchronisation themselves.
	void change(const std::string &id, const std::function<void(SipAccount &)> &fn)
	{
		auto list = h.state->accounts.get();
		for (auto &a : list)
			if (a.id == id)
				fn(a);
		h.state->accounts.set(list);
	}
	// Gives the state one confirmed outgoing call on the line. Tests end it with setCalls({}).
	void callOn(const std::string &accountId, int callId = 40)
	{
		h.state->setCalls({ActiveCall(callId, accountId, CallDirection::outgoing, "sip:x@x", std::nullopt,
			std::nullopt, CallState::confirmed, true, false, false, std::nullopt, false)});
	}
	// Gives the accId of each matching command as JSON text, which is why the tests compare with
	// "1" and "2" rather than with numbers.
	std::vector<std::string> names(std::string_view command) const
	{
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands(command))
			out.push_back(json::dump(c.args["accId"]));
		return out;
	}
	// Throws when the line has no registration state, so a test on a deleted line has to look in
	// the map itself.
	RegistrationState registration(const std::string &id) const
	{
		return h.state->registrationByAccountId.get().at(id);
	}
	// Gives every held command the same result, then runs the main queue so that the state handles
	// the completions. Commands sent by those completions stay held for the next call.
	void settle(Result r)
	{
		h.engine->resolveAll(r);
		h.main->drain();
	}
	StateHarness h;
};

TEST_F(Lines, StartUpRegistersEveryConfiguredLine)
{
	// The two maps are each other's inverse and have to change together.
	EXPECT_EQ(h.state->engineAccIdByAccountId, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
	EXPECT_EQ(h.state->accountIdByEngineAccId, (std::map<int, std::string>{{1, "a"}, {2, "b"}}));
	// This record of what the engine was last sent is what later synchronisations compare a line
	// with.
	EXPECT_EQ(h.state->lastSyncedAccountById.at("a"), line("a"));
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), 1);
}

TEST_F(Lines, WithoutAConfiguredLineEveryEngineAccountGoes)
{
	change("a", [](SipAccount &a) { a.enabled = false; });
	// A user name made only of blanks counts as missing, so b is still enabled but not configured.
	change("b", [](SipAccount &a) { a.username = " \n"; });
	h.state->syncAccountsToEngine("settings-save", false);
	EXPECT_THAT(names("deleteAccount"), ElementsAre("1", "2"));
	EXPECT_EQ(registration("a").reason, "Disabled");
	EXPECT_EQ(registration("b").reason, "Not configured");
	EXPECT_EQ(registration("b").statusCode, 0);
	EXPECT_EQ(h.state->registrationStatus.get(), "No account configured");
	EXPECT_FALSE(h.state->registrationOK.get());
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), std::nullopt);
	EXPECT_THAT(h.log->lines,
		::testing::IsSupersetOf({"Registration route watchdog disabled (no-configured-accounts)",
			"Sync accounts (settings-save) completed: no configured accounts",
			"Background activity ended (no registered accounts) (sync-accounts:settings-save)"}));
	// The deletions have been sent but not answered, so the engine accounts may still exist.
	EXPECT_EQ(h.state->engineAccIdByAccountId.size(), 2u) << "the mapping stays until the deletions commit";

	settle(Result::success());
	EXPECT_TRUE(h.state->engineAccIdByAccountId.empty());
	EXPECT_TRUE(h.state->accountIdByEngineAccId.empty());
	EXPECT_TRUE(h.log->has("Account deletion committed accountId=a accId=1 attempt=1 reason=settings-save"));
}

TEST_F(Lines, DisablingOneLineDeletesOnlyItsEngineAccount)
{
	change("b", [](SipAccount &a) { a.enabled = false; });
	h.state->syncAccountsToEngine("settings-save", false);
	EXPECT_THAT(names("deleteAccount"), ElementsAre("2"));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u);
	EXPECT_EQ(registration("b").reason, "Disabled");
	// Line b still counts as mapped here, because its deletion has not been answered yet.
	EXPECT_TRUE(h.log->has("Sync accounts (settings-save) count=2 mapped=2"));
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), 1);
}

TEST_F(Lines, ModificationsFollowChangesTheForceFlagAndMissingRecords)
{
	h.state->syncAccountsToEngine("line-codecs", false);
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "nothing changed";

	// With the force flag both lines are sent although neither has changed.
	h.state->syncAccountsToEngine("network-settings", true);
	EXPECT_THAT(names("modifyAccount"), ElementsAre("1", "2"));
	EXPECT_TRUE(h.log->has("Registration route invalidated before account modification accountId=a "
			       "reason=network-settings"));
	// While the change is in flight the line shows a provisional code, which is neither registered
	// nor failed.
	EXPECT_EQ(registration("a").statusCode, 100);
	EXPECT_EQ(registration("a").reason, "Applying account changes");
	EXPECT_FALSE(h.state->isAccountReadyForCall("a")) << "a modification is in flight";
	settle(Result::success());

	h.engine->clearCommands();
	// Without its record b cannot be compared, so it is sent again, and the reason says why. Line
	// a still has its record and is left alone.
	h.state->lastSyncedAccountById.erase("b");
	h.state->syncAccountsToEngine("settings-save", false);
	EXPECT_THAT(names("modifyAccount"), ElementsAre("2"));
	EXPECT_TRUE(h.log->has("Registration route invalidated before account modification accountId=b "
			       "reason=missing-sync-record:settings-save"));
}

// The pane keeps the fields as typed; whatever path hands a line to the
// engine (a toggle, a sync) sends it without the blanks at its ends, and the
// line still counts as in step with what was sent.
TEST_F(Lines, ALinePaddedInThePaneReachesTheEngineTrimmed)
{
	// The proxy host holds nothing but a Unicode line separator, which has to count as blank and
	// reach the engine as an empty string.
	auto padded = [](SipAccount &a) {
		a.domain = " a2.example\t";
		a.username = "ann \n";
		a.proxyHost = "\u2028";
	};
	const struct {
		const char *how;
		std::function<void(AppState &)> hand;
	} ways[] = {
		{"enabled toggled", [](AppState &s) { s.setAccountEnabled(true, "a", "test"); }},
		{"sync", [](AppState &s) { s.syncAccountsToEngine("settings-apply", false); }},
		{"forced sync", [](AppState &s) { s.syncAccountsToEngine("network-settings", true); }},
	};
	for (const auto &w : ways) {
		h.engine->clearCommands();
		change("a", padded);
		w.hand(*h.state);
		// The forced synchronisation also sends line b, so only the commands for engine account 1
		// are counted.
		std::vector<FakeSipEngine::Command> sent;
		for (const auto &c : h.engine->commands("modifyAccount"))
			if (c.args["accId"] == 1)
				sent.push_back(c);
		ASSERT_EQ(sent.size(), 1u) << w.how;
		EXPECT_EQ(sent[0].args["account"]["domain"], "a2.example") << w.how;
		EXPECT_EQ(sent[0].args["account"]["username"], "ann") << w.how;
		EXPECT_EQ(sent[0].args["account"]["proxyHost"], "") << w.how;
		settle(Result::success());
		EXPECT_EQ(line("a").domain, " a2.example\t") << w.how << ": the pane's text stays as typed";
		// The record holds the trimmed text that was sent, not the text of the pane.
		EXPECT_EQ(h.state->lastSyncedAccountById.at("a").domain, "a2.example") << w.how;
		h.engine->clearCommands();
		// The padded text is still in the list here. Comparing it untrimmed with the record would
		// send the line again on every synchronisation.
		h.state->syncAccountsToEngine("again", false);
		EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << w.how << ": nothing changed since";
		// Puts another domain into the engine's record, so that the padded one is a real change in
		// the next round. Without it the plain synchronisation would have nothing to send.
		change("a", [](SipAccount &a) { a.domain = "a.example"; });
		h.state->syncAccountsToEngine("reset", false);
		settle(Result::success());
	}
}

TEST(LinesFromConfig, APaddedValueInConfigIniReachesTheEngineTrimmed)
{
	StateHarness h;
	// The blanks include a no-break space, an ideographic space and an em space, so trimming ASCII
	// blanks alone would not pass.
	h.start("[accounts]\norder=a\nselected=a\n"
		"[account.a]\ndomain = a.example\u00a0\t\nusername=\u3000ann \nproxy=\u2003\n");
	const SipAccount a = h.state->accounts.get().at(0);
	// Unlike text typed in the pane, a value read from the configuration is already trimmed in the
	// state's own list.
	EXPECT_EQ(a.domain, "a.example");
	EXPECT_EQ(a.username, "ann");
	EXPECT_EQ(a.proxyHost, "");
	const auto sent = h.engine->commands("registerAccount");
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].args["account"]["domain"], "a.example");
	EXPECT_EQ(sent[0].args["account"]["username"], "ann");
}

// The engine registers a changed line's replacement and reports that
// registration just before the commit. The commit's applying state keeps the
// time of the line's last successful registration (the Status window's "Last
// OK"), whichever the main queue runs first, and makes up none.
TEST_F(Lines, ACommitKeepsTheTimeOfTheReplacementsRegistration)
{
	struct Case {
		std::string name;
		bool reported;      // the engine reports the replacement's registration
		bool reportedFirst; // ... before the commit
	};
	const Case cases[] = {
		{"registration reported before the commit", true, true},
		{"registration reported after the commit", true, false},
		{"no registration reported", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Moves the clock so that each round's registration time differs from the one before, and
		// a leftover time would be noticed.
		h.clock->advance(std::chrono::seconds(30));
		// Switches between TCP and UDP, so every round has a real change to send.
		change("a", [&](SipAccount &a) {
			a.transport = a.transport == SipTransport::tcp ? SipTransport::udp : SipTransport::tcp;
		});
		h.state->syncAccountsToEngine("settings-save", false);
		ASSERT_EQ(h.engine->pendingCount("modifyAccount"), 1u);
		// Stays empty when nothing is reported. The last case therefore expects no time at all,
		// neither the commit's nor the one from the round before.
		std::optional<WallTime> registeredAt;
		const auto report = [&] {
			registeredAt = h.clock->wallNow();
			h.deliver(sip_event::registration{1, 200, "Account modification committed"});
		};
		if (c.reported && c.reportedFirst)
			report();
		// Separates the commit from an earlier report by 200 ms, so taking the commit's time by
		// mistake would fail the comparison.
		h.clock->advance(std::chrono::milliseconds(200));
		settle(Result::succeededWithAccountMappingGeneration(4));
		ASSERT_TRUE(h.log->has("Account modification committed accountId=a accId=1 attempt=1"));
		if (c.reported && !c.reportedFirst)
			report();
		EXPECT_EQ(registration("a").lastOKAt, registeredAt);
		// The log check in the next round must find that round's own commit, not this one.
		h.log->lines.clear();
	}
}

TEST_F(Lines, AChangeDuringAModificationIsSentWhenTheFirstCommits)
{
	change("a", [](SipAccount &a) { a.name = "First"; });
	h.state->syncAccountsToEngine("settings-save", false);
	change("a", [](SipAccount &a) { a.name = "Second"; });
	h.state->syncAccountsToEngine("settings-save", false);
	// The second change is not sent while the first is unanswered; it waits in the line list.
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	EXPECT_TRUE(h.log->has(
		"Account modification coalesced behind in-flight replacement accountId=a reason=settings-save"));

	h.engine->resolve("modifyAccount", Result::succeededWithAccountMappingGeneration(5));
	h.main->drain();
	EXPECT_TRUE(h.log->has("Account modification committed accountId=a accId=1 attempt=1"));
	// The record takes the configuration that was sent, not the current one. The difference
	// between "First" and "Second" is what brings on the second modification.
	EXPECT_EQ(h.state->lastSyncedAccountById.at("a").name, "First");
	ASSERT_EQ(h.engine->commandCount("modifyAccount"), 2u);
	EXPECT_EQ(h.engine->lastCommand("modifyAccount")->args["account"]["name"], "Second");
	EXPECT_TRUE(h.log->has("Registration route invalidated before account modification accountId=a "
			       "reason=coalesce-newer-config"));
	// The first commit must not open the gate, because the second replacement is already in
	// flight.
	EXPECT_TRUE(h.state->accountRouteCommitGate.isBlocked("a"));

	h.engine->resolve("modifyAccount", Result::success());
	h.main->drain();
	EXPECT_EQ(h.state->lastSyncedAccountById.at("a").name, "Second");
	// The last command is a route query, so no third modification followed once record and line
	// agreed.
	EXPECT_EQ(h.engine->lastCommand()->name, "requestAccountRegistrationRouteState");
}

TEST_F(Lines, AModificationWaitsForTheLinesLastCall)
{
	callOn("a");
	change("a", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("settings-save", false);
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u);
	// A line waiting to be modified goes on accepting calls, whereas one waiting to be deleted is
	// told to stop.
	EXPECT_EQ(
		h.engine->lastCommand("setAccountAcceptingNewCalls")->args, (Json{{"accId", 1}, {"accepting", true}}));
	EXPECT_TRUE(h.log->has(
		"Account modification deferred until active dialogs close accountId=a accId=1 reason=settings-save"));

	// Asking early has to be harmless: the operation stays deferred and can run once the call is
	// gone.
	h.state->runDeferredAccountOperations("a");
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "the call is still up";
	h.state->setCalls({});
	h.state->runDeferredAccountOperations("a");
	ASSERT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	EXPECT_TRUE(h.log->has("Registration route invalidated before account modification accountId=a "
			       "reason=after-last-dialog:settings-save"));
}

TEST_F(Lines, RefusalsAreRetriedTwiceThenTheLineShowsTheFailure)
{
	change("a", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("R", false);
	settle(Result::failed(5));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	// The retry is due after one second, so 999 ms must not be enough and the next millisecond
	// must be.
	h.main->advance(std::chrono::milliseconds(999));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	h.main->advance(std::chrono::milliseconds(1));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 2u);
	settle(Result::failed(5));
	h.main->advance(std::chrono::seconds(2));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 3u);
	// The third refusal is the last: ten more seconds bring no fourth attempt.
	settle(Result::failed(5));
	h.main->advance(std::chrono::seconds(10));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 3u);
	EXPECT_THAT(h.log->lines,
		::testing::IsSupersetOf({"Account modification rejected accountId=a accId=1 attempt=1 "
					 "result=failed(statusCode: 5)",
			"Account modification rejected accountId=a accId=1 attempt=2 result=failed(statusCode: 5)",
			"Account modification rejected accountId=a accId=1 attempt=3 result=failed(statusCode: 5)",
			"Registration route invalidated before account modification accountId=a reason=retry:R",
			"Registration route invalidated before account modification accountId=a "
			"reason=retry:retry:R"}));
	// The failure is shown only after the attempts are used up. Each retry puts another "retry:"
	// before the reason, so the third attempt carries "retry:retry:R".
	EXPECT_EQ(registration("a").reason, "Account update failed");
	EXPECT_EQ(registration("a").statusCode, 0);
}

// A registered line's changed password reaches the keyring only once the
// engine committed the change (it registered with it); a refused one leaves
// the earlier password stored, and in the next start's use.
TEST(LinePasswordChange, ReachesTheKeyringOnlyOnceTheRegistrarAcceptsIt)
{
	for (const bool accepted : {false, true}) {
		SCOPED_TRACE(accepted ? "accepted" : "refused");
		StateHarness h;
		// The stored passwords have to be in place before the start, which reads them.
		h.passwords->items = {{"a", "old"}, {"b", "bob-pw"}};
		h.start(kTwoLines);
		h.engine->resolveAll(Result::success());
		h.main->drain();

		auto list = h.state->accounts.get();
		list[0].password = "changed";
		h.state->accounts.set(list);
		// Saves while the change is still unsent, which must put the new password neither into the
		// keyring nor into the configuration text.
		h.state->saveConfiguration();
		h.state->syncAccountsToEngine("settings-save", false);
		EXPECT_EQ(h.passwords->items.at("a"), "old") << "stored before the registrar answered";
		EXPECT_EQ(h.configuration->text->find("changed"), std::string::npos);

		if (accepted) {
			h.engine->resolveAll(Result::succeededWithAccountMappingGeneration(3));
			h.main->drain();
			EXPECT_EQ(h.passwords->items.at("a"), "changed");
		} else {
			// Three refusals use up the attempts, and five seconds is longer than the wait before
			// either retry.
			for (int attempt = 0; attempt < 3; ++attempt) {
				h.engine->resolveAll(Result::failed(5));
				h.main->advance(std::chrono::seconds(5));
			}
			EXPECT_EQ(h.state->registrationByAccountId.get().at("a").reason, "Account update failed");
			h.state->saveConfiguration(); // another change meanwhile
			EXPECT_EQ(h.passwords->items.at("a"), "old");
		}
		// The other line's password has to survive both outcomes.
		EXPECT_EQ(h.passwords->items.at("b"), "bob-pw");
	}
}

TEST_F(Lines, ARefusalWhileTheEngineIsStoppedFailsAtOnce)
{
	change("a", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("R", false);
	// The engine is stopped before the result is handled, so the completion finds nothing to retry
	// against. The failure shows after attempt 1 instead of 3.
	h.engine->stop();
	settle(Result::engineStopped());
	h.main->advance(std::chrono::seconds(5));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	EXPECT_TRUE(h.log->has("Account modification rejected accountId=a accId=1 attempt=1 result=engineStopped"));
	EXPECT_EQ(registration("a").reason, "Account update failed");
}

TEST_F(Lines, ABusyRefusalOfALineDisabledMeanwhileBecomesADeferredDeletion)
{
	change("a", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("R", false);
	// Disabled without a synchronisation, so the completion of the modification is the first to
	// notice that the line is no longer wanted.
	change("a", [](SipAccount &a) { a.enabled = false; });
	// Code 16 takes the busy path, where the 5 used in other tests is a refusal to retry.
	settle(Result::failed(16));
	EXPECT_EQ(h.state->deferredAccountDeletionById.at("a").reason, "native-busy-after-modify:R");
	// The line is now to be deleted, so it must take no new calls.
	EXPECT_EQ(
		h.engine->lastCommand("setAccountAcceptingNewCalls")->args, (Json{{"accId", 1}, {"accepting", false}}));
	EXPECT_TRUE(
		h.log->has("Account modification persistently deferred by native active dialog accountId=a accId=1"));
	// Nobody calls runDeferredAccountOperations here: a second on the main queue is enough to try
	// the deletion.
	h.main->advance(std::chrono::seconds(1));
	ASSERT_EQ(h.engine->commandCount("deleteAccount"), 1u) << "the probe runs the deletion";
	settle(Result::failed(16));
	// Read from the right, the reason tells the sequence: the busy modification, the deferred run,
	// then the busy deletion.
	EXPECT_EQ(h.state->deferredAccountDeletionById.at("a").reason,
		"native-busy:after-last-dialog:native-busy-after-modify:R")
		<< "each cycle prefixes the reason again";
}

TEST_F(Lines, StaleAndSupersededCompletionsAreDropped)
{
	change("a", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("R", false);
	// The completion now finds no pending entry, so it must neither log nor touch the record.
	h.state->pendingAccountModificationById.clear(); // a runtime reset
	settle(Result::success());
	EXPECT_FALSE(h.log->hasPrefix("Account modification"));
	EXPECT_FALSE(h.state->lastSyncedAccountById.at("a").name == "Changed");

	// The record still has the old name, so the same change is sent once more.
	h.state->syncAccountsToEngine("R", false);
	// The line now has engine id 9, so a completion for id 1 no longer belongs to it.
	h.mapAccount(9, "a"); // re-mapped meanwhile
	settle(Result::success());
	EXPECT_TRUE(h.log->has("Stale account modification completion ignored accountId=a accId=1"));
}

TEST_F(Lines, ACommitOfALineRemovedMeanwhileDeletesIt)
{
	change("b", [](SipAccount &a) { a.name = "Changed"; });
	h.state->syncAccountsToEngine("R", false);
	// Removes b without a synchronisation. The commit has to notice this and start one itself,
	// which then deletes the engine account.
	h.state->accounts.set({line("a")});
	settle(Result::success());
	EXPECT_TRUE(h.log->hasPrefix("Sync accounts (account-modified-no-longer-desired) "));
	EXPECT_THAT(names("deleteAccount"), ElementsAre("2"));
}

TEST_F(Lines, ADeletionWaitsForTheLinesLastCall)
{
	callOn("b");
	h.state->accounts.set({line("a")});
	h.state->syncAccountsToEngine("remove-account", false);
	EXPECT_EQ(h.engine->commandCount("deleteAccount"), 0u);
	// The engine account stays for the call, but it must not take a new one or the deletion might
	// never get its turn.
	EXPECT_EQ(
		h.engine->lastCommand("setAccountAcceptingNewCalls")->args, (Json{{"accId", 2}, {"accepting", false}}));
	EXPECT_TRUE(h.log->has(
		"Account deletion deferred until active dialogs close accountId=b accId=2 reason=remove-account"));
	// A deferred modification of the same line gives way to the deletion.
	h.state->deferredAccountModificationById["b"] = {2, line("a"), "x"};
	h.state->deferredAccountDeletionById["b"] = {2, "remove-account"};
	h.state->setCalls({});
	// Both operations are waiting for b. Only the deletion may run, and the modification entry has
	// to go with it.
	h.state->runDeferredAccountOperations("b");
	EXPECT_THAT(names("deleteAccount"), ElementsAre("2"));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u);
	EXPECT_FALSE(h.state->deferredAccountModificationById.contains("b"));
	settle(Result::success());
	EXPECT_TRUE(h.log->has("Account deletion committed accountId=b accId=2 attempt=1 "
			       "reason=after-last-dialog:remove-account"));
}

TEST_F(Lines, ALineReEnabledWhileItsDeletionIsInFlightIsRegisteredAgain)
{
	change("a", [](SipAccount &a) { a.enabled = false; });
	h.state->syncAccountsToEngine("R", false);
	change("a", [](SipAccount &a) {
		a.enabled = true;
		a.name = "Back";
	});
	// The line is wanted again, but its old engine account is on its way out, so the new settings
	// can only wait.
	h.state->syncAccountsToEngine("R", false);
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), std::nullopt) << "still mapped, but being deleted";
	EXPECT_TRUE(h.log->has("Account modification deferred while deletion is pending accountId=a reason=R"));
	// A second request for a deletion already in flight must not reach the engine.
	h.state->deleteAccountFromEngine("a", 1, "again", 0);
	EXPECT_EQ(h.engine->commandCount("deleteAccount"), 1u) << "the same deletion is in flight";

	// The commit of the deletion finds the line wanted and registers it anew. Ids 1 and 2 were
	// used at start-up, so it gets 3, and as the selected line it becomes the outgoing one.
	settle(Result::success());
	EXPECT_TRUE(h.log->has("Sync selected account (re-enabled-after-delete) mapped accountId=a accId=3"));
	EXPECT_EQ(h.state->engineAccIdByAccountId.at("a"), 3);
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), 3);
}

TEST_F(Lines, RefusedDeletionsOfAnUnwantedLineAreRetriedThenLeft)
{
	h.state->accounts.set({line("a")});
	h.state->syncAccountsToEngine("R", false);
	// Each round refuses the held deletion and waits out the retry. The wait after the third
	// refusal shows that no fourth is sent.
	for (int attempt = 1; attempt <= 3; ++attempt) {
		settle(Result::failed(5));
		h.main->advance(std::chrono::seconds(2));
	}
	EXPECT_EQ(h.engine->commandCount("deleteAccount"), 3u);
	EXPECT_TRUE(h.log->has("Account deletion rejected accountId=b accId=2 attempt=3 result=failed(statusCode: 5)"));
	EXPECT_TRUE(h.log->has("Account deletion rejected accountId=b accId=2 attempt=2 result=failed(statusCode: 5)"));
	// Giving up must not drop the mapping, since the engine account still exists and could not be
	// deleted later without its id.
	EXPECT_EQ(h.state->engineAccIdByAccountId.at("b"), 2) << "the next synchronisation asks again";
}

TEST_F(Lines, ARefusedDeletionOfALineWantedAgainKeepsTheEngineAccount)
{
	change("b", [](SipAccount &a) { a.enabled = false; });
	h.state->syncAccountsToEngine("R", false);
	change("b", [](SipAccount &a) {
		a.enabled = true;
		a.name = "Back";
	});
	// As the line is wanted again, the refusal is not retried. The state asks for the route of the
	// account that was kept and sends it the current settings.
	settle(Result::failed(5));
	EXPECT_EQ(h.engine->lastCommand("requestAccountRegistrationRouteState")->args["accId"], 2);
	ASSERT_EQ(h.engine->commandCount("modifyAccount"), 1u);
	EXPECT_EQ(h.engine->lastCommand("modifyAccount")->args["account"]["name"], "Back");
	EXPECT_TRUE(h.log->has("Registration route invalidated before account modification accountId=b "
			       "reason=delete-failed-current-config"));
}

TEST_F(Lines, CommittingTheOutgoingLinesDeletionClearsItsEngineId)
{
	change("a", [](SipAccount &a) { a.enabled = false; });
	// Deletes directly, without a synchronisation, so the outgoing id stays until the commit
	// clears it.
	h.state->deleteAccountFromEngine("a", 1, "test", 0);
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), 1);
	settle(Result::success());
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), std::nullopt);
	EXPECT_FALSE(h.state->registrationByAccountId.get().contains("a"));
	// The line is still disabled, so its deletion must not lead to a new registration.
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 0u);
}

TEST_F(Lines, SelectedLineSynchronisation)
{
	// The pair holds the engine id and whether the line was registered by this call. Line a is
	// already mapped and in step, so nothing is sent or logged.
	EXPECT_EQ(h.state->syncSelectedAccount("a", "pending-dial:default"), (std::pair{1, false}));
	EXPECT_TRUE(h.engine->commands().empty());
	EXPECT_TRUE(h.log->lines.empty());

	// An unknown line id leaves everything as it was.
	const auto maps = h.state->engineAccIdByAccountId;
	EXPECT_EQ(h.state->syncSelectedAccount("ghost", "x"), std::nullopt);
	EXPECT_TRUE(h.log->has("Sync selected account (x) skipped: unavailable or not configured accountId=ghost"));
	h.state->runDeferredAccountOperations("ghost");
	EXPECT_FALSE(h.state->isAccountReadyForCall("ghost"));
	EXPECT_EQ(h.state->engineAccIdByAccountId, maps);
	EXPECT_TRUE(h.engine->commands().empty());

	auto list = h.state->accounts.get();
	list.push_back(SipAccount::defaultSingleAccount());
	list.back().id = "c";
	list.back().domain = "c.example";
	list.back().username = "cy";
	h.state->accounts.set(list);
	// Makes the next registration fail once. The attempt after it succeeds and gets the next free
	// id, 3.
	h.engine->queueRegisterResult(std::nullopt);
	EXPECT_EQ(h.state->syncSelectedAccount("c", "x"), std::nullopt);
	EXPECT_TRUE(h.log->has("Sync selected account (x) failed accountId=c"));
	EXPECT_EQ(h.state->syncSelectedAccount("c", "x"), (std::pair{3, true}));
	// Registering a line must not by itself move outgoing calls to it.
	EXPECT_EQ(h.state->outgoingEngineAccId.get(), 1) << "c is not the selected line";
}

} // namespace
} // namespace rovuzo
