// Call lifecycles driven by scripted engine events: outgoing and incoming
// calls, state changes, media, transfers, end information and user actions.
#include "fake_app_services.h"

#include <rovuzo/app/calls/call_texts.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::StateHarness;

// The engine's own number for the account. The constructor maps it to the configured line "a", so
// events that carry 7 yield calls with accountId "a", log lines with "accId=7 (a)" and, on
// deletion, a command with accId 7.
constexpr int kEventAcc = 7;

// GoogleTest builds a new fixture for each test, so call ids and journal contents do not carry
// over between tests. The helpers feed engine events into the harness. The tests then read the
// result from the state and from the recording fakes (engine commands, journal, log, sounds,
// audio).
class CallEvents : public ::testing::Test {
protected:
	CallEvents()
	{
		// The line's name "Work" is what the journal records and the outcome cards are expected to
		// show as accountName.
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n");
		h.mapAccount(kEventAcc, "a");
		// Both records are emptied after the start, so command counts and "nothing was called"
		// checks in the tests cover just what the test itself caused.
		h.calls->clear();
		h.engine->clearCommands(); // the stack start's
	}
	// The tests tie down the engine state numbers: 3 leads to CallState::ringing, 5 to confirmed,
	// and after 6 the call is gone. The parameter order differs from the event's, which takes the
	// label before the status and text; the helper puts the label last because many tests leave it
	// out.
	void state(int callId, int engineState, int status = 200, std::string text = "", std::string label = "")
	{
		h.deliver(sip_event::callState{callId, engineState, std::move(label), status, std::move(text)});
	}
	// The default context is the same for each call, so two calls created without one share
	// operation id and UUID. A test that must tell the calls apart in the journal or match an
	// intent passes its own context.
	void created(int callId, const std::string &target, SipCallOperationContext context = {"OP", "CALL-UUID"})
	{
		h.deliver(sip_event::callCreated{callId, kEventAcc, target, std::move(context)});
	}
	// The event's last field is left to its default, which marks the caller as unverified. Tests
	// about verification build the event themselves.
	void incoming(int callId, std::string uri = "sip:bob@b.example", std::string number = "")
	{
		h.deliver(sip_event::incomingCall{callId, kEventAcc, std::move(uri), "Bob", std::move(number), "cid"});
	}
	// Dereferences without a check, so the call must exist; tests that are unsure assert hasCall
	// first. The result is a copy, a snapshot that later events do not change.
	ActiveCall call(int id) const { return *h.state->call(id); }
	StateHarness h;
};

TEST_F(CallEvents, OutgoingCallLifecycle)
{
	created(3, "sip:bob@b.example");
	ASSERT_TRUE(h.state->hasCall(3));
	EXPECT_EQ(call(3).state, CallState::connecting);
	EXPECT_EQ(call(3).accountId, "a");
	EXPECT_EQ(h.state->focusedCallId(), 3);
	EXPECT_EQ(h.sounds->played, std::vector<std::string>{"outgoing_start -2 mixer"});
	EXPECT_TRUE(h.state->callBook().hangWorkItems.empty()); // automatic hang-up is off
	EXPECT_TRUE(h.audio->did("bindOutgoingPrewarm 3"));
	const auto createdRecords = h.journal->ofKind(CallJournalEventKind::callCreated);
	ASSERT_EQ(createdRecords.size(), 1u);
	// The UUID comes from the context handed to created(), which links the journal entry to the
	// operation that placed the call.
	EXPECT_EQ(createdRecords[0].callUUID(), "CALL-UUID");
	EXPECT_EQ(createdRecords[0].accountName, "Work");
	EXPECT_EQ(createdRecords[0].profileName, "Headset");
	EXPECT_EQ(h.emitted.back().name, "call.engine_created");
	EXPECT_EQ(h.emitted.back().engineCallId, "3");

	state(3, 3, 180, "Ringing", "RINGING");
	EXPECT_EQ(call(3).state, CallState::ringing);
	state(3, 5, 200, "OK", "ESTABLISHED");
	EXPECT_EQ(call(3).state, CallState::confirmed);
	ASSERT_TRUE(call(3).startedAt);
	const WallTime started = *call(3).startedAt;
	EXPECT_TRUE(h.audio->did("startStats 3 confirmed"));
	// The clock moves before the second confirmed report. If a repeated report set the start time
	// again, it would now differ by a second and the call's duration would come out short. The
	// connect tone must likewise play once.
	h.clock->advance(std::chrono::seconds(1));
	state(3, 5, 200, "OK", "ESTABLISHED");
	EXPECT_EQ(*call(3).startedAt, started);
	EXPECT_EQ(std::count(h.sounds->played.begin(), h.sounds->played.end(), "call_connected -2 mixer"), 1);

	// The end details come ahead of the disconnect state. The closing log line and the last
	// journal record are checked for them, and neither "remote" nor cause 16 is in the state event
	// itself.
	h.deliver(sip_event::callEndInfo{
		3, {SipHangupInitiator::remote, "BYE", 16, "Normal", std::nullopt, std::nullopt, std::nullopt}});
	// Planted directly: the line's deletion was put off because of a call. It must run once the
	// last call is gone, here when call 3 disconnects.
	h.state->deferredAccountDeletionById["a"] = {kEventAcc, "remove-account"};
	state(3, 6, 200, "Normal call clearing", "DISCONNECTED");
	EXPECT_FALSE(h.state->hasCall(3));
	EXPECT_TRUE(h.log->has("Call 3 endedBy=remote method=BYE q850=16 q850Text=Normal"));
	EXPECT_EQ(h.sounds->played.back(), "call_ended -2 mixer");
	EXPECT_TRUE(h.state->callOutcomeCards.get().empty()) << "a connected call ends quietly";
	EXPECT_EQ(h.engine->commandCount("releaseSoundDevices"), 1u);
	EXPECT_FALSE(h.state->isMuted.get());
	EXPECT_EQ(h.state->focusedCallId(), std::nullopt);
	ASSERT_EQ(h.engine->commandCount("deleteAccount"), 1u) << "the line's deferred deletion runs";
	EXPECT_EQ(h.engine->lastCommand("deleteAccount")->args["accId"], kEventAcc);
	EXPECT_TRUE(h.audio->did("finalStats 3 final"));
	EXPECT_TRUE(h.audio->did("forgetStats 3"));
	EXPECT_FALSE(h.state->journalUUID(3)) << "journal identity cleaned up";
	const auto states = h.journal->ofKind(CallJournalEventKind::callState);
	ASSERT_FALSE(states.empty());
	EXPECT_EQ(states.back().state, "disconnected");
	EXPECT_EQ(states.back().endInitiator, "remote");
	EXPECT_EQ(states.back().endQ850Cause, 16);
	// The final record still has the UUID although journalUUID(3) is already empty, so the record
	// must get its identity before the cleanup drops it.
	EXPECT_EQ(states.back().callUUID(), "CALL-UUID");

	// A late report within 30 s is ignored and not journaled.
	const auto journaled = h.journal->events.size();
	// A state event alone can make a call entry, as CallCreatedKeepsAnEntryAnEarlierEventMade
	// shows. Without the 30 s rule this late confirmed report would bring call 3 back, with no
	// engine call behind it.
	h.clock->advance(std::chrono::seconds(10));
	state(3, 5);
	EXPECT_TRUE(h.log->hasPrefix("Ignoring late call state for disconnected call 3"));
	EXPECT_EQ(h.journal->events.size(), journaled);
	EXPECT_FALSE(h.state->hasCall(3));
}

// An incoming call the engine refused for its offer (488) is journalled as a
// missed, refused call and shown as a card with the reason in words; a
// caller who gives up, or a call the user declined, shows nothing.
TEST_F(CallEvents, AnIncomingCallRefusedByTheEngineIsJournalledAndShown)
{
	// Each row sets the line's encryption rule, rings an incoming call, optionally declines it,
	// and ends it with the given status. The first two rows differ just in requireSRTP, which
	// changes the wording but not the outcome.
	struct Case {
		const char *what;
		bool requireSRTP;
		int status;
		const char *text;
		bool declined;
		const char *detail; // empty: no card
	} cases[] = {
		{"no common codec", false, 488, "No common audio or video codecs", false, "No common audio format"},
		{"SRTP required", true, 488, "No common audio or video codecs", false,
			"No common audio format (the line requires encrypted audio)"},
		{"caller gave up", false, 487, "Request Terminated", false, ""},
		{"declined by the user", false, 488, "No common audio or video codecs", true, ""},
	};
	int id = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto lines = h.state->accounts.get();
		lines[0].requireSRTP = c.requireSRTP;
		h.state->accounts.set(lines);
		h.journal->events.clear();
		// Each row takes a new id, 21 to 24, because a state report for a call that has just ended
		// would be ignored as late.
		++id;
		incoming(id);
		// The decline has to come before the disconnect. The last row ends with the same 488 and
		// text as the first, so the earlier user action is all that keeps the card away.
		if (c.declined)
			h.state->decline(id, "decline", std::nullopt);
		state(id, 6, c.status, c.text, "DISCONNECTED");
		const auto cards = h.state->callOutcomeCards.get();
		const auto ended = h.journal->ofKind(CallJournalEventKind::callState);
		ASSERT_FALSE(ended.empty());
		EXPECT_EQ(ended.back().statusCode, c.status);
		EXPECT_EQ(ended.back().statusText, c.text) << "the raw status stays in the journal";
		if (!*c.detail) {
			// The newest card comes first, so looking at cards[0] is enough to show that this call
			// added none.
			EXPECT_TRUE(cards.empty() || cards[0].callId != id);
			// The reason may be absent here; value_or turns that into an empty string, which
			// passes as well.
			EXPECT_EQ(ended.back().reason.value_or("").find("refused"), std::string::npos);
			continue;
		}
		ASSERT_FALSE(cards.empty());
		EXPECT_EQ(cards[0].callId, id);
		EXPECT_EQ(cards[0].direction, CallDirection::incoming);
		EXPECT_EQ(cards[0].remoteURI, "sip:bob@b.example");
		EXPECT_EQ(cards[0].label, "Call refused");
		EXPECT_EQ(cards[0].detail, std::string(c.detail));
		// For the row with encryption required the whole reason reads "Missed call, refused: No
		// common audio format (the line requires encrypted audio)": a fixed lead followed by the
		// same words the card shows.
		EXPECT_EQ(ended.back().reason, "Missed call, refused: " + std::string(c.detail));
		// A refused incoming call stays on screen for 8 s, against 3 s for the outgoing failures
		// tested below. The card is also gone before the next row starts.
		h.main->advance(std::chrono::seconds(8));
		EXPECT_TRUE(h.state->callOutcomeCards.get().empty()) << "dismissed after 8 s";
	}
}

// A burst of refused calls keeps only the newest four cards; a card that
// gave way is gone for good (its own dismissal changes nothing later) and
// the rest go at their time.
TEST_F(CallEvents, ABurstOfRefusedCallsKeepsTheNewestFourCards)
{
	// Ten cards appear at 0, 100, up to 900 ms, and the loop ends at 1000 ms. From the fifth card
	// on, each new one pushes out the oldest.
	for (int id = 40; id < 50; ++id) {
		incoming(id);
		state(id, 6, 488, "No common audio or video codecs", "DISCONNECTED");
		h.main->advance(std::chrono::milliseconds(100));
	}
	std::vector<int> shown;
	for (const auto &c : h.state->callOutcomeCards.get())
		shown.push_back(c.callId);
	EXPECT_EQ(shown, (std::vector<int>{49, 48, 47, 46}));
	EXPECT_TRUE(h.log->has("Dismiss call outcome card call=40 reason=newer-cards"));
	// The time is now 1000 + 7200 = 8200 ms. Card 40 would have run out at 8000 ms, yet no timeout
	// is logged for it because it already gave way. Cards 46 to 49 are due between 8600 and 8900
	// ms, so all four remain now and are gone at 9200 ms.
	h.main->advance(std::chrono::milliseconds(7200)); // 8 s after the first card
	EXPECT_EQ(h.state->callOutcomeCards.get().size(), 4u);
	EXPECT_FALSE(h.log->has("Dismiss call outcome card call=40 reason=timeout"));
	h.main->advance(std::chrono::seconds(1));
	EXPECT_TRUE(h.state->callOutcomeCards.get().empty());
}

// One way for an unanswered outgoing call to end. An empty detail stands for a card without
// detail, since the test reads it through value_or(""). The sound is the bare name; the test
// appends " -2 mixer" before comparing.
struct OutcomeCase {
	const char *name;
	int status;
	const char *text;
	const char *label; // empty: no card
	const char *detail;
	const char *sound;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const OutcomeCase &c)
{
	return os << c.name;
}

// Joins the existing fixture with the parameter interface, so the cases can use created() and
// state() on the same prepared line.
class CallOutcome : public CallEvents, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CallOutcome, ShowsTheCardAndPlaysTheSound)
{
	const auto &c = GetParam();
	// The call is created but not confirmed before it ends. That matters because a connected call
	// ends quietly, without a card.
	created(4, "sip:carol@c");
	state(4, 6, c.status, c.text, "DISCONNECTED");
	const auto cards = h.state->callOutcomeCards.get();
	if (*c.label) {
		ASSERT_EQ(cards.size(), 1u) << c.name;
		EXPECT_EQ(cards[0].label, c.label) << c.name;
		EXPECT_EQ(cards[0].detail.value_or(""), c.detail) << c.name;
		EXPECT_EQ(cards[0].accountName, "Work");
		EXPECT_EQ(cards[0].remoteURI, "sip:carol@c");
		h.main->advance(std::chrono::seconds(3));
		EXPECT_TRUE(h.state->callOutcomeCards.get().empty()) << c.name << ": dismissed after 3 s";
	} else {
		EXPECT_TRUE(cards.empty()) << c.name;
	}
	// The last sound is compared because creating the call has already played the outgoing start
	// tone.
	EXPECT_EQ(h.sounds->played.back(), std::string(c.sound) + " -2 mixer") << c.name;
}

// The rows cover how status and text work together. With status 0 the text alone supplies the
// detail: "Destination address required [39]" gives "Address not found", empty text gives none.
// 487 shows no card, and a transfer gets a card but the normal end sound instead of the congestion
// tone.
INSTANTIATE_TEST_SUITE_P(Cases, CallOutcome,
	::testing::Values(OutcomeCase{"busy", 486, " Busy Here ", "Busy", "", "busy"},
		OutcomeCase{"declined", 603, "603 Decline", "Declined", "", "busy"},
		OutcomeCase{"busy everywhere", 600, "Busy Everywhere", "Busy", "", "busy"},
		OutcomeCase{"not found", 404, "Not Found", "Failed", "Number not found", "congestion"},
		OutcomeCase{"local failure without text", 0, "", "Failed", "", "congestion"},
		OutcomeCase{"address not found", 0, "Destination address required [39]", "Failed", "Address not found",
			"congestion"},
		OutcomeCase{"cancelled", 487, "Request Terminated", "", "", "call_ended"},
		// A call transferred before it connected is not a failure.
		OutcomeCase{"transferred before connecting", 200, "Call transfered", "Transferred", "", "call_ended"}),
	[](const auto &info) {
		// Test names may hold just letters, digits and underscores and must differ. The case names
		// contain letters and spaces, so "busy everywhere" becomes "busy_everywhere".
		std::string n = info.param.name;
		for (auto &ch : n)
			if (ch == ' ')
				ch = '_';
		return n;
	});

// An outgoing call refused with 488 names the likely cause when its line
// requires encrypted audio.
TEST_F(CallEvents, AnOutgoingCallRefusedFor488OnALineThatRequiresEncryptedAudioSaysSo)
{
	// Rows two and three get the same detail from different texts, so status 488 on an encrypted
	// line is enough for the hint. The 404 row shows that the line's setting leaves other failures
	// alone.
	const struct {
		bool requireSRTP;
		int status;
		const char *text, *detail;
	} cases[] = {
		{false, 488, "No common audio or video codecs", "No common audio format"},
		{true, 488, "No common audio or video codecs",
			"No common audio format (the line requires encrypted audio)"},
		{true, 488, "Not Acceptable Here", "No common audio format (the line requires encrypted audio)"},
		{true, 404, "Not Found", "Number not found"},
	};
	int id = 60;
	for (const auto &c : cases) {
		const std::string what =
			std::to_string(c.status) + (c.requireSRTP ? " on an SRTP line" : " on a plain line");
		auto lines = h.state->accounts.get();
		lines[0].requireSRTP = c.requireSRTP;
		h.state->accounts.set(lines);
		// The id is raised first and stays the same for the rest of the row: 61 to 64. A reused id
		// would run into the rule that ignores late reports.
		created(++id, "sip:carol@c");
		state(id, 6, c.status, c.text, "DISCONNECTED");
		const auto cards = h.state->callOutcomeCards.get();
		ASSERT_FALSE(cards.empty()) << what;
		EXPECT_EQ(cards[0].callId, id) << what;
		EXPECT_EQ(cards[0].label, "Failed") << what;
		EXPECT_EQ(cards[0].detail.value_or(""), c.detail) << what;
		// Lets this row's card expire, so the next row does not start with an old one on screen.
		h.main->advance(std::chrono::seconds(3));
	}
}

// A caller who gives up leaves no card, but the end tone still plays.
TEST_F(CallEvents, IncomingCallEndingWhileRingingShowsNoCard)
{
	incoming(5);
	state(5, 6, 487, "Request Terminated", "DISCONNECTED");
	EXPECT_TRUE(h.state->callOutcomeCards.get().empty());
	EXPECT_EQ(h.sounds->played.back(), "call_ended -2 mixer");
}

TEST_F(CallEvents, GlobalMuteCarriesOverToANewlyConnectedCall)
{
	created(1, "sip:x@x");
	state(1, 5);
	// The mute is set while call 1 is the sole call. Call 2 connects later and must pick it up,
	// both in its own state and through a mute command to the engine; otherwise the user would be
	// heard on it while the app shows muted.
	h.state->setAllCallsMuted(true);
	EXPECT_TRUE(h.state->isMuted.get());
	created(2, "sip:y@y");
	state(2, 5);
	EXPECT_TRUE(call(2).muted);
	EXPECT_EQ(h.engine->lastCommand("mute")->args, (Json{{"callId", 2}, {"mute", true}}));
	// The mute lasts as long as there are calls. Once both have ended, the flag and the headset's
	// indicator fall back, so the next call does not start muted.
	state(1, 6);
	state(2, 6);
	EXPECT_FALSE(h.state->isMuted.get());
	EXPECT_EQ(h.headset->muteIndicator.back(), false);
}

// Audio before the answer can stop again: a 180 without SDP after early media clears hasAudio. The
// result must hold even though the label arrives padded and in lower case.
TEST_F(CallEvents, EarlyMediaEndsWithRingingWithoutSDP)
{
	created(1, "sip:x@x");
	h.deliver(sip_event::callMedia{1, true, 1});
	EXPECT_TRUE(call(1).hasAudio);
	state(1, 3, 180, "Ringing", " ringing ");
	EXPECT_FALSE(call(1).hasAudio);
	EXPECT_TRUE(h.log->has("Early media ended by a provisional response without SDP call=1"));
}

TEST_F(CallEvents, CallCreatedKeepsAnEntryAnEarlierEventMade)
{
	h.state->pendingOutgoingDisplayTarget = "sip:z@z";
	// The state report overtakes callCreated. The entry it makes takes its address from the
	// pending display target and has no account, because this event names none.
	state(9, 1, 0, "", "CALLING");
	ASSERT_TRUE(h.state->hasCall(9));
	EXPECT_EQ(call(9).remoteURI, "sip:z@z");
	EXPECT_EQ(call(9).accountId, std::nullopt);
	ContactRecord zed;
	zed.id = "z1";
	zed.displayName = " Zed ";
	h.contacts->byURI["sip:z@z"] = zed;
	// The later callCreated fills in the account and the contact on the same entry, and the list
	// size of 1 shows that no second one is added. The contact's " Zed " is trimmed for display.
	created(9, "sip:z@z");
	ASSERT_EQ(h.state->callList().size(), 1u);
	EXPECT_EQ(call(9).accountId, "a");
	EXPECT_EQ(call(9).remoteDisplayName, "Zed");
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::callCreated).back().contactId, "z1");
}

TEST_F(CallEvents, ConferenceIntentWithoutParticipantsMergesNothing)
{
	// Intents are stored under an operation id and found again when callCreated brings the same id
	// in its context. This one names no participants, so nothing is left pending.
	h.state->outgoingCallOperationIntents.record("OP2", SipOutgoingCallOperationIntentStore::ConferenceIntent{});
	created(2, "sip:x@x", {"OP2", "U2"});
	EXPECT_TRUE(h.log->has("Conference requested but no existing calls are eligible"));
	EXPECT_FALSE(h.state->callBook().pendingConferenceWith.contains(2));

	created(1, "sip:y@y", {"OP0", "U0"});
	state(1, 5);
	// This intent names the connected call 1. Call 3 waits for the merge as pending, and the focus
	// is on call 1 and not on the new call.
	h.state->outgoingCallOperationIntents.record(
		"OP3", SipOutgoingCallOperationIntentStore::ConferenceIntent{{1}, 1});
	created(3, "sip:z@z", {"OP3", "U3"});
	EXPECT_TRUE(h.log->has("Conference pending newCall=3 with=[1]"));
	EXPECT_EQ(h.state->focusedCallId(), 1);
}

TEST_F(CallEvents, PlacementFailureJournalsAndReports)
{
	h.state->pendingOutgoingDisplayTarget = "sip:x@x";
	h.state->setPendingOutgoingSipCapturePolicy(SipCapturePolicy::safeDefault());
	// No callCreated event comes for a call that could not be placed, so the failure writes both
	// the opening and the closing record itself, with the same timestamp. The error code 35 ends
	// up as the journal's status code and as the emitted errorCode.
	h.deliver(sip_event::callPlacementFailed{kEventAcc, "sip:x@x", 35, {"OP", "U"}});
	EXPECT_EQ(h.state->pendingOutgoingDisplayTarget, std::nullopt);
	EXPECT_EQ(h.state->pendingOutgoingSipCapturePolicy(), std::nullopt);
	EXPECT_EQ(h.state->profileError.get(), "Call could not be started: The SIP engine is not running");
	ASSERT_EQ(h.journal->events.size(), 2u);
	EXPECT_EQ(h.journal->events[0].kind(), CallJournalEventKind::callCreated);
	EXPECT_EQ(h.journal->events[1].state, "disconnected");
	EXPECT_EQ(h.journal->events[1].reason, "Local call placement failed before INVITE");
	EXPECT_EQ(h.journal->events[1].statusCode, 35);
	EXPECT_EQ(h.journal->events[0].timestamp(), h.journal->events[1].timestamp());
	EXPECT_EQ(h.state->outgoingCallOperationIntents.pendingOperationIds().count("OP"), 0u);
	EXPECT_EQ(h.emitted.back().name, "call.engine_create_failed");
	EXPECT_EQ(h.emitted.back().errorCode, 35);

	// The failure names sip:x@x while another target is waiting. Clearing without comparing would
	// wipe the target of a different call.
	h.state->pendingOutgoingDisplayTarget = "sip:other@x";
	h.deliver(sip_event::callPlacementFailed{kEventAcc, "sip:x@x", 2, {"OP9", "U9"}});
	EXPECT_EQ(h.state->pendingOutgoingDisplayTarget, "sip:other@x") << "only the failed call's target is cleared";
}

// ---- incoming calls and policies

TEST_F(CallEvents, IncomingCallIsNamedAndRings)
{
	ContactRecord bob;
	bob.id = "b1";
	bob.displayName = "Robert";
	h.contacts->byURI["sip:bob@b.example"] = bob;
	incoming(5, "sip:bob@b.example", "");
	const ActiveCall c = call(5);
	EXPECT_EQ(c.direction, CallDirection::incoming);
	EXPECT_EQ(c.state, CallState::ringing);
	EXPECT_EQ(c.remoteDisplayName, "Robert");
	EXPECT_EQ(c.remoteCallerNumber, "bob") << "from the URI's user part";
	EXPECT_EQ(h.state->focusedCallId(), 5);
	EXPECT_THAT(h.presenter->popups, ElementsAre("show 5 incoming-call"));
	EXPECT_TRUE(h.audio->did("startIncomingPrewarm 5"));
	EXPECT_TRUE(h.log->has("Incoming call 5 accId=7 (a) from sip:bob@b.example"));
	const auto record = h.journal->ofKind(CallJournalEventKind::callCreated).back();
	EXPECT_EQ(record.direction, "incoming");
	EXPECT_EQ(record.contactName, "Robert");
	// Incoming calls have no operation behind them, as their event carries no operation context.
	EXPECT_EQ(record.operationId(), std::nullopt);
}

// The last announcement decides, in both directions: call 6 goes from unverified to verified, call
// 5 from verified to unverified.
TEST_F(CallEvents, IncomingCallKeepsWhetherTheCallerIsVerified)
{
	h.deliver(sip_event::incomingCall{5, kEventAcc, "sip:+4930@b.example", "Bob", "+4930", "cid", false});
	EXPECT_FALSE(call(5).callerUnverified) << "asserted over the registered flow";
	incoming(6, "sip:+4931@b.example", "+4931");
	EXPECT_TRUE(call(6).callerUnverified) << "the engine's default";
	// The same call announced again takes the new word.
	h.deliver(sip_event::incomingCall{6, kEventAcc, "sip:+4931@b.example", "Bob", "+4931", "cid", false});
	EXPECT_FALSE(call(6).callerUnverified);
	h.deliver(sip_event::incomingCall{5, kEventAcc, "sip:+4930@b.example", "Bob", "+4930", "cid", true});
	EXPECT_TRUE(call(5).callerUnverified);
}

// One incoming-call policy setup with what must happen on arrival and within the next five
// seconds. An empty list means nothing may happen in that step, and an empty log means the log is
// not checked.
struct PolicyCase {
	const char *name;
	// This text is appended after the [account.a] section of the base configuration, so a row that
	// sets call-wide values has to open [calls] itself.
	std::string config;
	bool busy;
	std::vector<std::string> immediately; // "answer|reject <call> <code> <journal action>"
	std::vector<std::string> popups;
	std::vector<std::string> afterFiveSeconds;
	const char *log;
};

std::ostream &operator<<(std::ostream &os, const PolicyCase &c)
{
	return os << c.name;
}

// Does not build on CallEvents, because the policy has to be in the configuration before the
// harness starts and differs from case to case.
class IncomingPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(IncomingPolicy, AppliesThePoliciesInOrder)
{
	const auto &c = GetParam();
	StateHarness h;
	h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n" + c.config);
	h.mapAccount(kEventAcc, "a");
	// Call 1 is created and confirmed first, which makes the line busy when call 5 arrives.
	if (c.busy) {
		h.deliver(sip_event::callCreated{1, kEventAcc, "sip:x@x", {"OP", "U"}});
		h.deliver(sip_event::callState{1, 5, "", 200, "OK"});
	}
	h.presenter->popups.clear();
	// Pairs each answer or reject command with the journal's user action at the same position, for
	// example "reject 5 480 dnd-decline"; "-" marks a command without an action. It empties both
	// records afterwards, so the next use reports just what is new. A journalled action of another
	// kind would shift the pairing.
	auto decisions = [&] {
		std::vector<std::string> out;
		const auto actions = h.journal->ofKind(CallJournalEventKind::userAction);
		std::size_t i = 0;
		for (const auto &cmd : h.engine->commands()) {
			if (cmd.name != "answer" && cmd.name != "reject")
				continue;
			out.push_back(cmd.name + " " + json::dump(cmd.args["callId"]) + " " +
				      json::dump(cmd.args["code"]) + " " +
				      (i < actions.size() ? actions[i].action.value_or("") : std::string("-")));
			++i;
		}
		h.engine->clearCommands();
		h.journal->events.clear();
		return out;
	};
	// Throws away what the setup produced, so the first comparison covers just call 5.
	decisions();
	h.deliver(sip_event::incomingCall{5, kEventAcc, "sip:bob@b", "Bob", "", "cid"});
	EXPECT_EQ(decisions(), c.immediately) << c.name;
	EXPECT_EQ(h.presenter->popups, c.popups) << c.name;
	// Five seconds on the fake main loop cover both delays in the table, the 2 s answer and the 5
	// s reject.
	h.main->advance(std::chrono::seconds(5));
	EXPECT_EQ(decisions(), c.afterFiveSeconds) << c.name;
	if (*c.log) {
		EXPECT_TRUE(h.log->has(c.log)) << c.name;
	}
	EXPECT_TRUE(h.state->hasCall(5)) << c.name << ": a declined call stays until the engine ends it";
}

// The first row sets auto-answer too and still rejects, so do not disturb comes first. It rejects
// with 480, the other rejections use 486. A delay of -3 counts as no delay, which means no popup,
// while a delayed rejection shows one first.
INSTANTIATE_TEST_SUITE_P(Cases, IncomingPolicy,
	::testing::Values(PolicyCase{"dnd immediate", "[calls]\ndo_not_disturb=1\nincoming_policy=autoAnswer\n", false,
				  {"reject 5 480 dnd-decline"}, {}, {},
				  "Incoming call 5 declined (DND) accId=7 (a) from sip:bob@b"},
		PolicyCase{"dnd delayed", "[calls]\ndo_not_disturb=1\nauto_reject_delay_seconds=5\n", false, {},
			{"show 5 dnd"}, {"reject 5 480 auto-reject"},
			"Incoming call 5 scheduled auto-reject (DND) delay=5s accId=7 (a) from sip:bob@b"},
		PolicyCase{"account auto-reject", "[account.a]\nauto_reject_incoming=1\n", false,
			{"reject 5 486 account-auto-reject"}, {}, {},
			"Incoming call 5 declined (account auto-reject) accId=7 (a) from sip:bob@b"},
		PolicyCase{"auto answer", "[calls]\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=2\n", false,
			{}, {"show 5 incoming-call"}, {"answer 5 200 auto-answer"}, ""},
		PolicyCase{"auto answer skipped while busy", "[calls]\nincoming_policy=autoAnswer\n", true, {},
			{"show 5 incoming-call"}, {},
			"Auto-answer skipped for call 5: already on a call and auto-answer-while-busy is off"},
		PolicyCase{"auto reject now, negative delay",
			"[calls]\nincoming_policy=autoReject\nauto_reject_delay_seconds=-3\n", false,
			{"reject 5 486 auto-reject"}, {}, {},
			"Incoming call popup suppressed call=5 reason=auto-reject-immediate"},
		PolicyCase{"manual", "", false, {}, {"show 5 incoming-call"}, {}, ""}),
	[](const auto &info) {
		std::string n = info.param.name;
		// These names also contain commas, so every character that is not a letter or digit is
		// replaced: "now, negative" becomes "now__negative". The cast is needed because
		// std::isalnum is undefined for negative char values.
		for (auto &ch : n)
			if (!std::isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return n;
	});

// ---- media, network, transfers

TEST_F(CallEvents, MediaFollowsHoldAndActivatesDevicesOnce)
{
	h.audio->driver = EngineAudioDriver::coreaudio;
	created(1, "sip:x@x");
	state(1, 5);
	// The third value 3 puts the call on hold and 1 takes it off again. The second media event
	// changes the hold state and is journalled, but must not activate the devices or ask for
	// statistics again.
	h.deliver(sip_event::callMedia{1, true, 3});
	EXPECT_TRUE(call(1).onHold);
	h.deliver(sip_event::callMedia{1, true, 1});
	EXPECT_FALSE(call(1).onHold);
	EXPECT_EQ(std::count(h.audio->calls.begin(), h.audio->calls.end(), "activate 1 call-media"), 1);
	EXPECT_EQ(h.engine->commandCount("getCallStatsAsync"), 1u);
	// The statistics come back asynchronously. The test supplies the answer itself and then drains
	// the main loop, and after that the sample must have reached the audio side.
	h.engine->resolveCallStats(CallStats{});
	h.main->drain();
	EXPECT_TRUE(h.audio->did("mediaStats 1 sample"));
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::callMedia).size(), 2u);
}

// The same media event as above without switching the driver to coreaudio: the engine must not be
// asked for statistics.
TEST_F(CallEvents, NoFirstMediaStatisticsWithTheAudioBridge)
{
	created(1, "sip:x@x");
	h.deliver(sip_event::callMedia{1, true, 1});
	EXPECT_EQ(h.engine->commandCount("getCallStatsAsync"), 0u);
}

TEST_F(CallEvents, NetworkMoveOfARingingCallOnlyLogs)
{
	created(1, "sip:x@x");
	state(1, 3);
	// Emptied here so that the check after the move shows that no recorded service was called for
	// a call that is not yet connected.
	h.calls->clear();
	h.deliver(sip_event::callNetwork{1, SipCallNetworkPhase::moving, 0});
	EXPECT_TRUE(h.log->has("Call 1 network move moving status=0"));
	EXPECT_TRUE(h.calls->empty());
	h.deliver(sip_event::callNetwork{1, SipCallNetworkPhase::addressLost, 0});
	EXPECT_TRUE(h.log->has("Call 1 lost its local address before an answer; the engine ended it"));
}

TEST_F(CallEvents, TransferProgressAndCompletion)
{
	created(1, "sip:x@x");
	state(1, 5);
	created(2, "sip:y@y", {"OP2", "U2"});
	state(2, 5);
	// The transfer is entered by hand under call 1, with call 2 as its other leg. Both legs then
	// show each status and each gets its own journal record.
	h.state->callBook().pendingTransfers[1] = PendingTransfer{true, 2};
	h.deliver(sip_event::callTransferStatus{1, 202, "Accepted", false});
	EXPECT_EQ(h.state->transferStatusByCallId.get().at(1), "Transfer accepted (202)");
	EXPECT_EQ(h.state->transferStatusByCallId.get().at(2), "Transfer accepted (202)");
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::transferStatus).size(), 2u);
	EXPECT_TRUE(h.log->has("Attended transfer accepted call=1 other=2; waiting for its final status"));
	// No fixed fallback: both legs stay until the final status.
	h.main->advance(std::chrono::seconds(30));
	EXPECT_EQ(h.engine->commandCount("hangup"), 0u);
	// The final status arrives on the other leg, although the transfer is stored under call 1. It
	// must be found from either side, and then both legs are hung up and the entry removed.
	h.deliver(sip_event::callTransferStatus{2, 200, "OK", true});
	EXPECT_EQ(h.state->transferStatusByCallId.get().at(2), "Transfer: 200 OK (final)");
	const auto hangups = h.engine->commands("hangup");
	ASSERT_EQ(hangups.size(), 2u);
	EXPECT_EQ(hangups[0].args, (Json{{"callId", 1}}));
	EXPECT_EQ(hangups[1].args, (Json{{"callId", 2}}));
	EXPECT_TRUE(h.log->has("Hangup requested call=1 action=hangup"));
	EXPECT_TRUE(h.log->has("Hangup requested call=2 action=hangup"));
	EXPECT_FALSE(h.state->callBook().pendingTransfers.contains(1));

	// The ended legs show "Transferred".
	state(1, 6);
	// A connected call normally ends without a card. After a completed transfer it gets one, even
	// though the state report has no text that mentions a transfer.
	EXPECT_EQ(h.state->callOutcomeCards.get().front().label, "Transferred");
}

TEST_F(CallEvents, AnAttendedTransferWhoseOtherLegEndedFirstAddsNoCallToTheJournal)
{
	// The far end of the other leg takes the replacing call and hangs up
	// the replaced one before the final NOTIFY of the transfer comes.
	created(1, "sip:x@x");
	state(1, 5);
	created(2, "sip:y@y", {"OP2", "U2"});
	state(2, 5);
	h.state->callBook().pendingTransfers[1] = PendingTransfer{true, 2};
	h.deliver(sip_event::callTransferStatus{1, 202, "Accepted", false});
	// Call 2 is gone before the final status comes, while the pending transfer still names it.
	state(2, 6, 0, "Connection reset by peer [54]", "DISCONNECTED");
	ASSERT_FALSE(h.state->hasCall(2));
	h.engine->clearCommands();
	const std::size_t before = h.journal->events.size();

	h.deliver(sip_event::callTransferStatus{1, 200, "OK", true});
	const auto hangups = h.engine->commands("hangup");
	// One hangup, for call 1: the ended leg must not be hung up again.
	ASSERT_EQ(hangups.size(), 1u);
	EXPECT_EQ(hangups[0].args, (Json{{"callId", 1}}));
	// Whatever is journalled now belongs to the call still up.
	ASSERT_GT(h.journal->events.size(), before);
	for (std::size_t i = before; i < h.journal->events.size(); ++i)
		EXPECT_EQ(h.journal->events[i].callUUID(), "CALL-UUID") << text(h.journal->events[i].kind());
}

TEST_F(CallEvents, AFailedAttendedTransferKeepsBothCallsAndSaysWhy)
{
	// A final failure, or the engine's report that the subscription ended
	// without one, leaves both calls up with the failure on their cards.
	const struct {
		int status;
		const char *text;
		const char *shown;
	} cases[] = {
		{486, "Busy Here", "Transfer: 486 Busy Here (final)"},
		{408, "Transfer ended without a final status (Connection timed out)",
			"Transfer: 408 Transfer ended without a final status (Connection timed out) (final)"},
	};
	// The calls of a failed transfer stay up, so the second row needs a new pair: 10 and 11, then
	// 12 and 13.
	int source = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		const int other = source + 1;
		created(source, "sip:x@x");
		state(source, 5);
		created(other, "sip:y@y", {"OP2", "U2"});
		state(other, 5);
		h.engine->clearCommands();
		h.state->callBook().pendingTransfers[source] = PendingTransfer{true, other};
		h.deliver(sip_event::callTransferStatus{source, 202, "Accepted", false});
		h.deliver(sip_event::callTransferStatus{source, c.status, c.text, true});
		// Half a minute passes after the final failure, so a delayed hangup would be noticed as
		// well.
		h.main->advance(std::chrono::seconds(30));
		EXPECT_EQ(h.engine->commandCount("hangup"), 0u);
		EXPECT_EQ(h.state->transferStatusByCallId.get().at(source), c.shown);
		EXPECT_EQ(h.state->transferStatusByCallId.get().at(other), c.shown);
		EXPECT_FALSE(h.state->callBook().pendingTransfers.contains(source));
		EXPECT_TRUE(h.state->call(source) && h.state->call(other));
		source += 2;
	}
}

TEST_F(CallEvents, DismissingCardsAndTheStatusLine)
{
	// Counts how often the one-shot tones were stopped, which is what separates a dismissal by the
	// user from one by the timer.
	auto stops = [&] { return h.count("sounds.stopOneShotTones"); };
	h.state->showCallOutcomeCard(
		7, CallDirection::outgoing, "Work", "sip:x@x", std::nullopt, std::nullopt, "Busy", std::nullopt, 3.0);
	h.state->showCallOutcomeCard(
		8, CallDirection::outgoing, "Work", "sip:y@y", std::nullopt, std::nullopt, "Failed", std::nullopt, 3.0);
	h.calls->clear();

	// The button stops the one-shot tones still playing; a second press does nothing.
	h.state->dismissCallOutcomeCard(7, "button");
	EXPECT_TRUE(h.log->has("Dismiss call outcome card call=7 reason=button"));
	EXPECT_EQ(stops(), 1);
	// The log's length is remembered because a second dismissal must leave no trace at all,
	// neither a log line nor another stop of the tones.
	const auto lines = h.log->lines.size();
	h.state->dismissCallOutcomeCard(7, "button");
	EXPECT_EQ(h.log->lines.size(), lines);
	EXPECT_EQ(stops(), 1);

	// The timer leaves the sounds alone.
	h.main->advance(std::chrono::seconds(3));
	EXPECT_TRUE(h.log->has("Dismiss call outcome card call=8 reason=timeout"));
	EXPECT_TRUE(h.state->callOutcomeCards.get().empty());
	EXPECT_EQ(stops(), 1);

	// The status line: dismissed early it logs, stops the tones and its timer
	// no longer fires; with nothing shown dismissal does nothing.
	h.state->showTransientCallStatus("Capture failed", std::chrono::seconds(4));
	h.state->dismissTransientCallStatus("hangup");
	EXPECT_TRUE(h.log->has("Dismiss transient call feedback (hangup)"));
	EXPECT_FALSE(h.state->transientCallStatus.get());
	EXPECT_EQ(stops(), 2);
	h.state->dismissTransientCallStatus("button");
	EXPECT_FALSE(h.log->has("Dismiss transient call feedback (button)"));
	EXPECT_EQ(stops(), 2);

	// A later text keeps its own time: 4 s, replaced after 3 s by 8 s, stays until 11 s.
	h.state->showTransientCallStatus("first", std::chrono::seconds(4));
	h.main->advance(std::chrono::seconds(3));
	h.state->showTransientCallStatus("second", std::chrono::seconds(8));
	// Now 3 + 7 = 10 s after the first text. Its 4 s timer would have fired long before, so
	// finding "second" shows that replacing a text also retires the old timer.
	h.main->advance(std::chrono::seconds(7));
	EXPECT_EQ(h.state->transientCallStatus.get(), std::optional<std::string>("second"));
	h.main->advance(std::chrono::seconds(1));
	EXPECT_FALSE(h.state->transientCallStatus.get());
}

// ---- user actions

TEST_F(CallEvents, EndCallDeclinesRingingIncomingCallsAndHangsUpOthers)
{
	// Call 5 rings towards the user and is rejected with 480; call 6 is outgoing and gets a hangup
	// although it is also still ringing. Id 99 is unknown to the app, and the hangup is passed to
	// the engine all the same.
	incoming(5);
	created(6, "sip:x@x");
	state(6, 3);
	h.state->endCall(5, "user");
	h.state->endCall(6, "user");
	h.state->endCall(99, "user");
	const auto hangups = h.engine->commands("hangup");
	ASSERT_EQ(hangups.size(), 2u);
	EXPECT_EQ(hangups[0].args, (Json{{"callId", 6}}));
	EXPECT_EQ(hangups[1].args, (Json{{"callId", 99}}));
	EXPECT_TRUE(h.log->has("Hangup requested call=99 action=user"));
	ASSERT_EQ(h.engine->commandCount("reject"), 1u);
	EXPECT_EQ(h.engine->lastCommand("reject")->args, (Json{{"callId", 5}, {"code", 480}}));
}

TEST_F(CallEvents, ToggleMuteAllMutesEveryConnectedCall)
{
	created(1, "sip:x@x");
	state(1, 5);
	created(2, "sip:y@y", {"OP2", "U2"});
	state(2, 5);
	h.engine->clearCommands();
	h.state->setAllCallsMuted(false);
	auto list = h.state->callList();
	// With one of two calls muted the menu still offers to mute, because it turns to "Unmute" when
	// all are muted. The first toggle therefore mutes both instead of flipping each one.
	list[0].muted = true;
	h.state->setCalls(list);
	EXPECT_EQ(h.state->muteAllMenuTitle(), "Mute All Calls");
	h.state->toggleMuteAll();
	EXPECT_TRUE(call(1).muted && call(2).muted);
	EXPECT_EQ(h.presenter->announcements.back(), "All calls muted.");
	EXPECT_EQ(h.state->muteAllMenuTitle(), "Unmute All Calls");
	h.state->toggleMuteAll();
	EXPECT_FALSE(call(1).muted || call(2).muted);
	EXPECT_EQ(h.presenter->announcements.back(), "All calls unmuted.");
	const auto actions = h.journal->ofKind(CallJournalEventKind::userAction);
	// Two toggles over two calls give one action per call: two mutes, then two unmutes.
	ASSERT_EQ(actions.size(), 4u);
	EXPECT_EQ(actions[0].action, "mute");
	EXPECT_EQ(actions[3].action, "unmute");
}

TEST_F(CallEvents, MergeAllSkipsHeldAndSilentCalls)
{
	for (int id : {1, 2, 3}) {
		created(id, "sip:x@x", {"OP" + std::to_string(id), "U" + std::to_string(id)});
		state(id, 5);
		// Call 1 is active, call 2 is on hold (3) and call 3 has no audio. That leaves one call
		// that can be merged, and a merge needs two. Taking call 2 off hold makes 1 and 2
		// eligible, while 3 stays out.
		h.deliver(sip_event::callMedia{id, id != 3, id == 2 ? 3 : 1});
	}
	EXPECT_FALSE(h.state->canMergeAll());
	h.state->mergeAllCalls();
	EXPECT_EQ(h.engine->commandCount("merge"), 0u);
	h.deliver(sip_event::callMedia{2, true, 1});
	EXPECT_TRUE(h.state->canMergeAll());
	h.state->mergeAllCalls();
	ASSERT_EQ(h.engine->commandCount("merge"), 1u);
	EXPECT_EQ(h.engine->lastCommand("merge")->args, (Json{{"callId", 1}, {"with", 2}}));
	// Each conference link is kept from both sides, so one merge command results in two entries.
	EXPECT_EQ(h.state->conferencePeersByCallId.get(), (std::map<int, std::set<int>>{{1, {2}}, {2, {1}}}));
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::userAction).back().value, "ids=[1, 2]");
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::userAction).back().action, "merge_all");
}

TEST_F(CallEvents, UnmergeAllSendsEachEdgeOnce)
{
	// Two links are stored as four entries, since each side lists the other. Sending per entry
	// would undo each link twice; the edges are reduced to (1, 2) and (1, 3) first.
	h.state->conferencePeersByCallId.set({{1, {2, 3}}, {2, {1}}, {3, {1}}});
	h.state->unmergeAllConferences();
	EXPECT_TRUE(h.log->has("Unmerge all conferences edges=[(1, 2), (1, 3)]"));
	EXPECT_EQ(h.engine->commandCount("unmerge"), 2u);
	EXPECT_TRUE(h.state->conferencePeersByCallId.get().empty());
}

TEST_F(CallEvents, DoNotDisturbDeclinesRingingCallsOnce)
{
	incoming(5);
	incoming(6, "sip:eve@e");
	const int writes = h.configuration->writes;
	h.state->setDoNotDisturb(true, "menu");
	const auto rejects = h.engine->commands("reject");
	ASSERT_EQ(rejects.size(), 2u);
	EXPECT_EQ(rejects[0].args, (Json{{"callId", 5}, {"code", 480}}));
	EXPECT_EQ(rejects[1].args, (Json{{"callId", 6}, {"code", 480}}));
	EXPECT_EQ(h.configuration->writes, writes + 1);
	// Setting the same value again does nothing: calls 5 and 6 are still there, as the engine has
	// not ended them, but they are not rejected twice and the configuration is not written again.
	h.state->setDoNotDisturb(true, "menu");
	EXPECT_EQ(h.engine->commandCount("reject"), 2u);
	EXPECT_EQ(h.configuration->writes, writes + 1);
}

TEST_F(CallEvents, TransferPromptNeedsAConnectedFocusedCall)
{
	created(1, "sip:x@x");
	state(1, 3);
	// A call that is still ringing cannot be transferred, so the request is dropped without a
	// prompt. Once connected, the prompt remembers the call's id along with the kind.
	h.state->requestTransferPrompt(TransferPrompt::Kind::blind);
	EXPECT_EQ(h.state->transferPrompt.get(), std::nullopt);
	state(1, 5);
	h.state->requestTransferPrompt(TransferPrompt::Kind::attended);
	EXPECT_EQ(h.state->transferPrompt.get(), (TransferPrompt{1, TransferPrompt::Kind::attended}));
}

TEST_F(CallEvents, AnswerAndMergeRecordsTheConference)
{
	created(1, "sip:x@x");
	state(1, 5);
	incoming(5);
	// No ids are passed: the ringing call 5 is found as the one to answer and the connected call 1
	// as its partner. The partner is stored as pending under the new call's id.
	h.state->answerAndMerge();
	EXPECT_EQ(h.engine->lastCommand("answer")->args, (Json{{"callId", 5}, {"code", 200}}));
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::userAction).back().action, "answer-merge");
	EXPECT_EQ(h.state->callBook().pendingConferenceWith.at(5), (std::set<int>{1}));
	EXPECT_TRUE(h.log->has("Answer+merge requested incomingCall=5 with=[1]"));
}

TEST_F(CallEvents, ReconnectForcesARegistrationAttempt)
{
	// The reason "menu" becomes part of the attempt's name, "reconnect:menu", and the log also
	// notes the requested transport reset.
	h.state->reconnect("menu", true);
	EXPECT_TRUE(h.log->has("Reconnect requested (menu)"));
	EXPECT_TRUE(
		h.log->has("Registration attempt (reconnect:menu) accounts=1 targets=1 reset_transports=requested"));
}

// "Call completed elsewhere" turns into "Answered elsewhere" for incoming calls; an outgoing call
// with the same text keeps its raw label. The match ignores padding and case, and the detail falls
// back to the trimmed label when there is no text.
TEST(CallTexts, EndReasonsAndCallerNumbers)
{
	EXPECT_EQ(endReasonDisplayText(CallDirection::incoming, "DISCONNECTED", "Call completed elsewhere"),
		(std::pair<std::string, std::string>{"Answered elsewhere", "Call completed elsewhere"}));
	EXPECT_EQ(endReasonDisplayText(CallDirection::incoming, " Answered Elsewhere ", ""),
		(std::pair<std::string, std::string>{"Answered elsewhere", "Answered Elsewhere"}));
	EXPECT_EQ(endReasonDisplayText(CallDirection::outgoing, "DISCONNECTED", "Call completed elsewhere"),
		(std::pair<std::string, std::string>{"DISCONNECTED", "Call completed elsewhere"}));
	// The number is the user part: a password after a colon, parameters after a semicolon and
	// anything after a space are cut off, and the scheme may be in any case. An empty user part,
	// an anonymous caller, another scheme or no scheme gives no number, so "tel: +1555" fails
	// because the space ends the number before it begins.
	const struct {
		const char *uri;
		std::optional<std::string> number;
	} numbers[] = {
		{" sip:+123@x.example;user=phone \n", "+123"},
		{"SIPS:Bob@x", "Bob"},
		{"tel:+1555;ext=2", "+1555"},
		{"tel:+1555 x", "+1555"},
		{"tel: +1555", std::nullopt},
		{"sip:alice:secret@x", "alice"},
		{"sip::alice@x", "alice"},
		{"sip:carol", "carol"},
		{"sip:Anonymous@anonymous.invalid", std::nullopt},
		{"sip:@x.example", std::nullopt},
		{"tel:;x=y", std::nullopt},
		{"mailto:a@b", std::nullopt},
		{"bob@x", std::nullopt},
		{"  ", std::nullopt},
	};
	for (const auto &c : numbers)
		EXPECT_EQ(remoteCallerNumber(c.uri), c.number) << '"' << c.uri << '"';
	// Both spellings count, in any case and with words around them, but "Transferred" without
	// "Call" does not. The pairs in the list must all have one type; std::pair deduces const char
	// * from each literal, whatever its length.
	for (auto [reason, transferred] : {std::pair{"Call Transfered", true}, std::pair{"CALL TRANSFERRED", true},
		     std::pair{" call transferred by peer ", true}, std::pair{"Transferred", false},
		     std::pair{"", false}, std::pair{"Call ended", false}})
		EXPECT_EQ(isCallTransferredReason(reason), transferred) << '"' << reason << '"';
}

} // namespace
} // namespace rovuzo
