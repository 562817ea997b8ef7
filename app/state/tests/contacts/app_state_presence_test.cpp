// Presence subscriptions of internal contacts, call naming from contacts and
// the contacts entries of the settings, against the recording engine.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace rovuzo {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Presence is switched on here because the tests expect subscriptions straight after a sync. Line
// a is selected, so contacts that name no line go to it.
const std::string kLines = "[contacts]\ninternal_presence_enabled=1\n[accounts]\norder=a,b\nselected=a\n"
			   "[account.a]\ndomain=a.example\nusername=ann\n"
			   "[account.b]\ndomain=b.example\nusername=bob\n";

// Makes a contact whose presence is on and whose id doubles as its name. Without an account id the
// contact leaves the choice of line to the state, and 600 seconds is an expiry that is sent
// unchanged.
ContactRecord watched(std::string id, std::string target, std::optional<std::string> accountId = std::nullopt,
	std::int64_t expires = 600,
	ContactPresenceConfig::EventPackage package = ContactPresenceConfig::EventPackage::presence)
{
	ContactRecord r;
	r.id = id;
	r.displayName = id;
	// Designated initialisers must follow the order in which the fields are declared, so a new
	// field has to be added at its own place.
	r.presence = ContactPresenceConfig{.enabled = true,
		.target = std::move(target),
		.accountId = std::move(accountId),
		.eventPackage = package,
		.expiresSeconds = expires};
	return r;
}

// Answers every transport reset still pending.
void settleResets(StateHarness &h)
{
	// One answer is given per turn, so the loop goes on until none is pending. The drain
	// afterwards runs what the answers left on the main queue.
	while (h.engine->pendingCount("resetTransports") > 0)
		h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	h.main->drain();
}

// The engine's presence commands since the last call, in words.
std::vector<std::string> presenceCommandsOf(FakeSipEngine &engine)
{
	std::vector<std::string> out;
	// Keeps the order of sending and skips commands that have nothing to do with presence. The
	// target is printed as the engine got it, after normalisation.
	for (const auto &c : engine.commands()) {
		if (c.name == "subscribePresence")
			out.push_back("sub " + std::to_string(c.args["accId"].get<int>()) + " " +
				      c.args["targetUri"].get<std::string>() + " " +
				      c.args["eventPackage"].get<std::string>() + " " +
				      std::to_string(c.args["expiresSeconds"].get<int>()));
		else if (c.name == "unsubscribePresence")
			out.push_back("unsub " + std::to_string(c.args["accId"].get<int>()) + " " +
				      c.args["targetUri"].get<std::string>() + " " +
				      c.args["eventPackage"].get<std::string>());
		else if (c.name == "unsubscribeAllPresence")
			out.push_back("unsub-all");
	}
	// Clearing here means that a call whose result is ignored serves to discard what has been sent
	// so far.
	engine.clearCommands();
	return out;
}

// Starts with two lines and no contacts, so the start-up itself subscribes nothing. Pending resets
// are answered first, since a pending one would hold back the subscriptions a test asks for.
struct PresenceTest : ::testing::Test {
	PresenceTest()
	{
		h.start(kLines);
		h.main->drain();
		settleResets(h);
		// Pins the engine ids, 1 for a and 2 for b, which the expected command texts contain.
		h.mapAccount(1, "a");
		h.mapAccount(2, "b");
		h.engine->clearCommands();
	}
	std::vector<std::string> presenceCommands() { return presenceCommandsOf(*h.engine); }
	void sync(std::vector<ContactRecord> contacts)
	{
		// The list is replaced without sending the store's change signal, so the explicit sync
		// with the reason "test" is the one that runs.
		h.contacts->list = std::move(contacts);
		h.state->syncPresenceSubscriptions("test");
	}
	StateHarness h;
};

TEST(PresenceTarget, Normalisation)
{
	// The blanks around the domain have to be trimmed before it is joined to a user, and a domain
	// of blanks only counts as none.
	SipAccount withDomain = SipAccount::defaultSingleAccount();
	withDomain.domain = " pbx.example ";
	SipAccount without = SipAccount::defaultSingleAccount();
	without.domain = "  ";
	struct Case {
		const char *target;
		// Held by reference: the two accounts above must outlive the table.
		const SipAccount &account;
		const char *want;
	} cases[] = {
		{" alice ", withDomain, "sip:alice@pbx.example"},
		{"alice@other", withDomain, "sip:alice@other"},
		{"SIP:Alice@Other", withDomain, "SIP:Alice@Other"},
		{"sIpS:bob@x", withDomain, "sIpS:bob@x"},
		{"alice", without, "alice"},
		{" \n ", withDomain, ""},
		{"ann smith", withDomain, "sip:ann%20smith@pbx.example"},
		{"100;transport=tcp", withDomain, "sip:100%3Btransport=tcp@pbx.example"},
		{"bob?Route=x", withDomain, "sip:bob%3FRoute=x@pbx.example"},
		{"bob>", withDomain, "sip:bob%3E@pbx.example"},
		{"*21#", withDomain, "sip:*21%23@pbx.example"},
	};
	// A bare user gets the scheme and the line's domain, one with an @ only the scheme, and a
	// target that has a scheme in any letter case stays as typed. Characters that would end or
	// extend the user part are escaped, so "100;transport=tcp" becomes 100%3Btransport=tcp, while
	// * and = stay. Without a domain the trimmed text is returned without a scheme.
	for (const auto &c : cases)
		EXPECT_EQ(AppState::normalizePresenceTarget(c.target, c.account), c.want) << c.target;
}

TEST_F(PresenceTest, SubscribesWhatTheContactsAskFor)
{
	// Would be subscribed if its source were not checked: presence is on and the target is good.
	// Only the macOS source keeps it out.
	ContactRecord fromAddressBook = watched("card", "carol");
	fromAddressBook.source = ContactSourceKind::macOS;
	ContactRecord off = watched("off", "olga");
	off.presence->enabled = false;
	sync({watched("first", "alice", std::nullopt, 30), watched("second", "alice", std::string(" a "), 100000),
		watched("dialog", "sip:dan@b.example", std::string("b"), 600,
			ContactPresenceConfig::EventPackage::dialog),
		watched("blank", "bea", std::string("  ")), watched("lost", "x", std::string("gone")), fromAddressBook,
		off, watched("empty", "  ")});
	// Eight contacts give three subscriptions. "first" and "second" share one key once " a " is
	// trimmed, and the later one's 100000 seconds are cut to 86400. A blank account id counts as
	// none and uses line a; the contacts with an unknown line, an address book source, presence
	// off or a blank target are left out.
	EXPECT_THAT(presenceCommands(),
		UnorderedElementsAre("sub 1 sip:alice@a.example presence 86400", "sub 2 sip:dan@b.example dialog 600",
			"sub 1 sip:bea@a.example presence 600"));
	// The later of two contacts with one key takes its state.
	EXPECT_EQ(h.state->presence.presenceContactIdByKey.at({1, "sip:alice@a.example", "presence"}), "second");
	EXPECT_TRUE(h.log->has("Presence skipped contact=lost reason=missing-account account_id=gone"));

	// The engine reports by line, target and package, and the table turns that key back into a
	// contact. With two contacts on one key only "second" is updated.
	h.deliver(sip_event::presenceState{1, "sip:alice@a.example", "presence", ContactPresenceState::busy});
	EXPECT_THAT(h.contacts->presenceUpdates, ElementsAre("second busy notify"));

	// Only the expiry changed: one renewal, nothing ended.
	sync({watched("second", "alice", std::string("a"), 120),
		watched("dialog", "sip:dan@b.example", std::string("b"), 600,
			ContactPresenceConfig::EventPackage::dialog),
		watched("blank", "bea")});
	// "first" is gone from the list as well, but "second" still holds their common key, so nothing
	// is unsubscribed. The two others keep 600 seconds and are not sent again.
	EXPECT_THAT(presenceCommands(), ElementsAre("sub 1 sip:alice@a.example presence 120"));

	// A removed contact ends its subscription only.
	sync({watched("second", "alice", std::string("a"), 120),
		watched("dialog", "sip:dan@b.example", std::string("b"), 600,
			ContactPresenceConfig::EventPackage::dialog)});
	EXPECT_THAT(presenceCommands(), ElementsAre("unsub 1 sip:bea@a.example presence"));
	// The same list again must send nothing: the tables remember each key with its expiry, and
	// only a difference leads to a command.
	sync(h.contacts->list);
	EXPECT_THAT(presenceCommands(), IsEmpty()) << "nothing changed";

	// Presence off: one unsubscribe-all, empty tables, states cleared.
	h.calls->clear();
	// One unsubscribe-all replaces an unsubscribe per key. The tables have to be emptied with it,
	// or switching on again would take the old keys for active and send nothing.
	h.state->setInternalContactsPresenceEnabled(false, "settings");
	EXPECT_THAT(presenceCommands(), ElementsAre("unsub-all"));
	EXPECT_TRUE(h.state->presence.activePresenceKeys.empty());
	EXPECT_TRUE(h.state->presence.presenceContactIdByKey.empty());
	EXPECT_TRUE(h.state->presence.presenceExpiresByKey.empty());
	EXPECT_TRUE(h.called("contacts.clearPresenceStates contacts-presence-toggle"));
	EXPECT_TRUE(h.log->has("Internal contacts presence disabled (settings)"));
	EXPECT_NE(h.configuration->text->find("internal_presence_enabled=0"), std::string::npos);

	// Switching on subscribes from the contacts in the store by itself, without a sync from the
	// test.
	h.state->setInternalContactsPresenceEnabled(true, "settings");
	EXPECT_THAT(presenceCommands(),
		UnorderedElementsAre("sub 1 sip:alice@a.example presence 120", "sub 2 sip:dan@b.example dialog 600"));
}

TEST_F(PresenceTest, EndsEverythingWhenTheStackStopsOrNoLineCanCarryIt)
{
	sync({watched("x", "xavier")});
	ASSERT_THAT(presenceCommands(), ElementsAre("sub 1 sip:xavier@a.example presence 600"));
	// With no engine id for any line there is nothing to subscribe through, although the contact
	// still asks for it. The old subscription is ended and the shown states are cleared.
	h.state->engineAccIdByAccountId.clear();
	sync({watched("x", "xavier")});
	EXPECT_THAT(presenceCommands(), ElementsAre("unsub-all"));
	EXPECT_TRUE(h.called("contacts.clearPresenceStates no-engine-account"));

	h.mapAccount(1, "a");
	sync({watched("x", "xavier")});
	// Drops the new subscription from the record; the sync after the stop must then show nothing
	// but the unsubscribe-all.
	presenceCommands();
	h.engine->stop();
	sync({watched("x", "xavier")});
	EXPECT_THAT(presenceCommands(), ElementsAre("unsub-all"));
}

// A transport reset leaves the subscriptions' dialogs on the old transport:
// an accepted reset makes each of them again, once per contact and line.
TEST_F(PresenceTest, AnAcceptedTransportResetMakesTheSubscriptionsAgain)
{
	// Two ways of resetting the transports, each with an accepted and a failed answer. A failed
	// reset must send nothing.
	const struct Case {
		const char *name;
		std::function<void(StateHarness &)> reset;
		SipEngineCommandResult result;
		bool again;
	} cases[] = {
		{"registration reset accepted", [](StateHarness &s) { s.state->attemptRegistration("R", true); },
			SipEngineCommandResult::success(), true},
		{"registration reset rejected", [](StateHarness &s) { s.state->attemptRegistration("R", true); },
			SipEngineCommandResult::failed(1), false},
		{"network reset done",
			[](StateHarness &s) {
				s.state->runSystemNetworkRecovery("r", SystemNetworkRecoveryMode::resetTransports);
			},
			SipEngineCommandResult::success(), true},
		{"network reset failed",
			[](StateHarness &s) {
				s.state->runSystemNetworkRecovery("r", SystemNetworkRecoveryMode::resetTransports);
			},
			SipEngineCommandResult::failed(2), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		settleResets(h);
		h.main->advance(std::chrono::seconds(15));
		// Each row needs empty tables: with the keys of the row before still active, the sync
		// below would find nothing changed and send nothing.
		h.state->unsubscribeAllPresence("test");
		h.engine->clearCommands();
		// Two contacts sharing one key, one on each line.
		sync({watched("x", "xavier"), watched("x2", "xavier", std::string("a"), 120),
			watched("y", "yan", std::string("b"))});
		// Three contacts but two subscriptions: x2 comes after x on the same key, so its 120
		// seconds are used. The check also makes sure that there is something to make again.
		ASSERT_THAT(presenceCommands(), UnorderedElementsAre("sub 1 sip:xavier@a.example presence 120",
							"sub 2 sip:yan@b.example presence 600"));
		c.reset(h);
		h.main->drain();
		// Nothing may be sent again before the answer, so the reset has to be still open here.
		// Exactly one also makes clear which reset the next line answers.
		ASSERT_EQ(h.engine->pendingCount("resetTransports"), 1u);
		h.engine->resolve("resetTransports", c.result);
		h.main->drain();
		const auto commands = presenceCommands();
		if (c.again)
			EXPECT_THAT(commands, UnorderedElementsAre("sub 1 sip:xavier@a.example presence 120",
						      "sub 2 sip:yan@b.example presence 600"));
		else
			EXPECT_THAT(commands, IsEmpty());
		// The tables hold the same entries whether the reset was accepted or not, so a later
		// notify still finds its contact.
		EXPECT_EQ(h.state->presence.presenceContactIdByKey.at({1, "sip:xavier@a.example", "presence"}), "x2");
		EXPECT_EQ(h.state->presence.presenceExpiresByKey.at({2, "sip:yan@b.example", "presence"}), 600);
	}
	// The count goes by key and not by contact, hence 2 for three contacts. The suffix names the
	// reset that caused it.
	EXPECT_TRUE(h.log->has("Presence resubscribe after transport reset subscriptions=2 (registration-reset:R)"));
}

// The start-up resets no transport: each watched contact is subscribed once
// on its line at once, and nothing is held.
TEST(PresenceAtStartUp, SubscribesEachContactOnceWithoutWaiting)
{
	// Built without the fixture, because the contacts must be in the store before the start. The
	// fixture starts with none and would hide a subscription made too early or twice.
	StateHarness h;
	h.contacts->list = {watched("x", "xavier"), watched("y", "yan", std::string("b"))};
	h.start(kLines);
	h.main->drain();
	EXPECT_EQ(h.engine->commandCount("resetTransports"), 0u);
	// A registration syncs presence too, which makes it the likeliest source of a second
	// subscription. The commands are not cleared since the start, so the check below covers both
	// moments.
	h.deliver(sip_event::registration{1, 200, "OK"});
	h.deliver(sip_event::registration{2, 200, "OK"});
	EXPECT_THAT(presenceCommandsOf(*h.engine), UnorderedElementsAre("sub 1 sip:xavier@a.example presence 600",
							   "sub 2 sip:yan@b.example presence 600"));
	EXPECT_FALSE(h.log->hasPrefix("Presence subscriptions held until the transport reset answers"));
}

// A Reconnect right after start-up syncs the lines just before its transport
// reset: a subscription made then would go out on the transport the reset
// drops, and the server would keep it beside the one made after. So nothing
// is subscribed until every pending reset has answered; then each contact is
// subscribed once on its line, whatever the answer.
TEST(PresenceAtStartUp, AReconnectsTransportResetIsWaitedForThenEachIsSubscribedOnce)
{
	// A rejected reset and a stopped engine must release the held subscriptions just as a success
	// does, or the contacts would stay without presence. The last row adds a second pending reset,
	// and the hold lasts until both have answered.
	const struct Case {
		const char *name;
		SipEngineCommandResult result;
		bool networkResetToo; // a network recovery resets the transports meanwhile
	} cases[] = {
		{"reset accepted", SipEngineCommandResult::success(), false},
		{"reset rejected", SipEngineCommandResult::failed(1), false},
		{"engine stopped", SipEngineCommandResult::engineStopped(), false},
		{"a network reset follows", SipEngineCommandResult::success(), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StateHarness h;
		h.start(kLines);
		h.main->drain();
		ASSERT_EQ(h.engine->pendingCount("resetTransports"), 0u);
		// The registrations below are delivered for engine ids 1 and 2, so the lines must have
		// exactly these.
		ASSERT_EQ(h.state->engineAccIdByAccountId, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
		h.state->reconnect("menu", true);
		h.main->drain();
		ASSERT_EQ(h.engine->pendingCount("resetTransports"), 1u);
		// The contacts are added only now, while the reset is pending. Nothing was subscribed
		// before it, so the resubscribe log line must stay out at the end.
		h.contacts->list = {watched("x", "xavier"), watched("y", "yan", std::string("b"))};
		if (c.networkResetToo) {
			h.state->runSystemNetworkRecovery("r", SystemNetworkRecoveryMode::resetTransports);
			h.main->drain();
			ASSERT_EQ(h.engine->pendingCount("resetTransports"), 2u);
		}
		// Everything that syncs presence, while the reset is pending.
		h.deliver(sip_event::registration{1, 200, "OK"});
		h.deliver(sip_event::registration{2, 200, "OK"});
		// The change signal syncs as well and is held back in the same way as the two
		// registrations before it.
		h.contacts->changed.send();
		h.main->drain();
		EXPECT_THAT(presenceCommandsOf(*h.engine), IsEmpty());
		EXPECT_TRUE(
			h.log->has("Presence subscriptions held until the transport reset answers (registration-ok)"));

		// Answers one reset. In the last row the other is still open, so the first answer alone
		// must not release anything.
		h.engine->resolve("resetTransports", c.result);
		h.main->drain();
		if (c.networkResetToo) {
			EXPECT_THAT(presenceCommandsOf(*h.engine), IsEmpty()) << "the network reset is still pending";
			h.engine->resolve("resetTransports", SipEngineCommandResult::success());
			h.main->drain();
		}
		EXPECT_THAT(
			presenceCommandsOf(*h.engine), UnorderedElementsAre("sub 1 sip:xavier@a.example presence 600",
							       "sub 2 sip:yan@b.example presence 600"));
		// Nothing held is left to make later.
		h.deliver(sip_event::registration{1, 200, "OK"});
		// The registration syncs once more after the release; an empty record shows that the held
		// work was done once and then forgotten.
		EXPECT_THAT(presenceCommandsOf(*h.engine), IsEmpty());
		EXPECT_FALSE(h.log->hasPrefix("Presence resubscribe after transport reset"))
			<< "nothing was subscribed before the reset";
	}
}

// A restart of the stack ends the old stack's subscriptions with it; once
// the lines are back, each is made once on the new stack.
TEST_F(PresenceTest, AStackRestartMakesTheSubscriptionsAgainOnce)
{
	sync({watched("x", "xavier"), watched("y", "yan", std::string("b"))});
	presenceCommands();
	// The restart asks how many sessions are still ending. Zero is answered at once, so it can go
	// on without a timer.
	h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
		if (c.name == "requestTerminatingSessionCount")
			h.engine->resolveTerminatingSessionCount(0);
	});
	ASSERT_TRUE(h.state->forceRestartSipStack("test"));
	h.main->drain();
	// The lines are in the new stack under new engine ids.
	const int a = h.state->engineAccIdByAccountId.at("a");
	// Read from the map after the restart, because the ids 1 and 2 of the old stack need not hold
	// in the new one.
	const int b = h.state->engineAccIdByAccountId.at("b");
	// The restart may already have subscribed when the lines came back. This extra sync must not
	// add a second subscription for either contact.
	h.state->syncPresenceSubscriptions("registration-ok");
	std::vector<std::string> subs;
	// Only the subscriptions matter here, since ending the old stack may send unsubscribes too.
	// The prefix with its blank doesn't match "unsub".
	for (const auto &c : presenceCommands())
		if (c.starts_with("sub "))
			subs.push_back(c);
	EXPECT_THAT(subs, UnorderedElementsAre("sub " + std::to_string(a) + " sip:xavier@a.example presence 600",
				  "sub " + std::to_string(b) + " sip:yan@b.example presence 600"));
}

TEST_F(PresenceTest, FallsBackToTheFirstUsableLine)
{
	// Line a stays selected in the settings but has no engine id any more. The target is completed
	// with the domain of the line really used, hence b.example.
	h.state->engineAccIdByAccountId.erase("a");
	sync({watched("x", "xavier")});
	EXPECT_THAT(presenceCommands(), ElementsAre("sub 2 sip:xavier@b.example presence 600"));
	EXPECT_TRUE(h.log->has("Presence default account fallback selected=a using=b (test)"));
}

TEST_F(PresenceTest, CallsTakeTheNameOfTheContactThatNowMatches)
{
	// The first call has no name yet, and the second has one but no contact for its address. This
	// tells filling in a name apart from clearing one.
	h.state->setCalls(
		{ActiveCall(1, CallDirection::incoming, "sip:100@pbx", CallState::ringing, false, false, false, false),
			ActiveCall(2, std::nullopt, CallDirection::incoming, "sip:200@pbx", std::string("Old name"),
				std::nullopt, CallState::ringing, false, false, false, std::nullopt, false)});
	h.contacts->byURI["sip:100@pbx"] = ContactRecord{.id = "c", .displayName = "Carol"};
	h.state->refreshCallContactNames("contacts-updated");
	EXPECT_EQ(h.state->call(1)->remoteDisplayName, std::optional<std::string>("Carol"));
	EXPECT_EQ(h.state->call(2)->remoteDisplayName, std::optional<std::string>("Old name")) << "never cleared";
	EXPECT_TRUE(h.log->has("Call contact names refreshed updated=1 (contacts-updated)"));
	h.log->lines.clear();
	// Carol is already on the call, so the second run counts no update and logs nothing.
	h.state->refreshCallContactNames("contacts-updated");
	EXPECT_FALSE(h.log->hasPrefix("Call contact names refreshed")) << "an unchanged name is no update";
}

TEST_F(PresenceTest, ContactsModeIsSavedAndReloadsTheStore)
{
	// The mode must reach three places: the settings in memory, the configuration text, and the
	// contacts store, which reloads with the caller's reason after the colon.
	h.state->setContactsMode(ContactsMode::internalContacts, "contacts-window");
	EXPECT_EQ(h.state->setting<&AppSettings::contactsMode>(), ContactsMode::internalContacts);
	EXPECT_NE(h.configuration->text->find("mode=internal"), std::string::npos);
	EXPECT_TRUE(h.called("contacts.reload contacts-mode-changed:contacts-window"));
}

} // namespace
} // namespace rovuzo
