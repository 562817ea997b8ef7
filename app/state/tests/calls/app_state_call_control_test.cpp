// One-call operations on a state with scripted calls: hold and transfers,
// per-call mute with its announcements, DTMF, hanging up and the automatic
// hang-up, merging and unmerging, the outgoing line and quitting.
#include "fake_app_services.h"

#include <rovuzo/app/calls/call_texts.h>
#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/journal/journal_window_rules.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;

// The engine's id for account "a". Events carrying it are attributed to that line.
constexpr int kAcc = 7;

ActiveCall makeCall(int id, CallState state = CallState::confirmed, bool hasAudio = true, bool onHold = false,
	bool muted = false, std::optional<std::string> name = std::nullopt)
{
	ActiveCall c(id, "a", CallDirection::outgoing, "sip:" + std::to_string(id) + "@b.example", std::move(name),
		std::nullopt, state, hasAudio, onHold, muted, std::nullopt, false);
	return c;
}

// Runs the state against recorded neighbours. Tests put calls into the state directly or deliver
// engine events, then read the commands sent, the journal's user actions and the log.
class CallControlOps : public ::testing::Test {
protected:
	CallControlOps()
	{
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n"
			"transport=tls\n");
		// Registers the link between the engine's account number and the configured line, which
		// account lookups for delivered events rely on.
		h.mapAccount(kAcc, "a");
		// Starting up sends commands and calls of its own; both records are emptied so that tests
		// can compare complete lists.
		h.calls->clear();
		h.engine->clearCommands();
	}
	// Returns the commands in the order sent, reduced to the given names; an empty list of names
	// means no filter.
	std::vector<std::string> commandTexts(std::initializer_list<std::string_view> names = {}) const
	{
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands())
			if (names.size() == 0 ||
				std::find(names.begin(), names.end(), std::string_view(c.name)) != names.end())
				out.push_back(c.text());
		return out;
	}
	// Flattens a journal entry into the call id, the action and, if there is one, the value, such
	// as "1 merge with=2". An entry without a call id shows as -1.
	std::vector<std::string> userActions() const
	{
		std::vector<std::string> out;
		for (const auto &e : h.journal->ofKind(CallJournalEventKind::userAction))
			out.push_back(std::to_string(e.callId.value_or(-1)) + " " + e.action.value_or("") +
				      (e.value ? " " + *e.value : ""));
		return out;
	}
	// Returns a copy taken at this moment, so it has to be fetched again after an operation. The
	// call must be in the list.
	ActiveCall call(int id) const { return *h.state->call(id); }
	StateHarness h;
};

// ---- hold and transfers

TEST_F(CallControlOps, HoldAndResumeFlipTheFlagBeforeTellingTheEngine)
{
	h.state->setCalls({makeCall(1), makeCall(2, CallState::ringing)});
	(void)h.state->outgoingCallOperationIntents.recordHold("OP", {1}, {});
	// The claim marks call 1 as held automatically for another call. Once the user toggles hold by
	// hand, the claim must go, or the call could later be treated as still held on that
	// operation's behalf.
	ASSERT_TRUE(h.state->outgoingCallOperationIntents.hasAutoHoldClaim(1));

	h.state->toggleHold(1);
	EXPECT_TRUE(call(1).onHold);
	EXPECT_FALSE(h.state->outgoingCallOperationIntents.hasAutoHoldClaim(1));
	h.state->toggleHold(1);
	EXPECT_FALSE(call(1).onHold);
	// A ringing call is toggled like any other; an unknown call is ignored.
	h.state->toggleHold(2);
	EXPECT_TRUE(call(2).onHold);
	h.state->toggleHold(9);

	EXPECT_THAT(
		commandTexts(), ElementsAre(R"(hold {"callId":1})", R"(resume {"callId":1})", R"(hold {"callId":2})"));
	EXPECT_THAT(userActions(), ElementsAre("1 hold", "1 resume", "2 hold"));
}

TEST_F(CallControlOps, ResumeHoldsTheConnectedCallsOutsideItsConference)
{
	// 1 is held; 2 is conferenced with 1; 3 talks on its own; 4 still rings.
	h.state->setCalls({makeCall(1, CallState::confirmed, true, true), makeCall(2), makeCall(3),
		makeCall(4, CallState::ringing)});
	// Peers are stored on both sides, so each member of a pair names the other.
	h.state->conferencePeersByCallId.set({{1, {2}}, {2, {1}}});
	h.state->toggleHold(1);
	// The other connected call is held before this one resumes. Call 2 is spared as a conference
	// peer and call 4 because it is still ringing.
	EXPECT_THAT(commandTexts({"hold", "resume"}), ElementsAre(R"(hold {"callId":3})", R"(resume {"callId":1})"));
	EXPECT_FALSE(call(1).onHold);
	EXPECT_FALSE(call(2).onHold);
	EXPECT_TRUE(call(3).onHold);
	EXPECT_FALSE(call(4).onHold);
	EXPECT_THAT(userActions(), ElementsAre("1 resume")) << "the user acted on one call";

	// Holding needs nothing else.
	h.engine->clearCommands();
	h.state->toggleHold(1);
	EXPECT_THAT(commandTexts({"hold", "resume"}), ElementsAre(R"(hold {"callId":1})"));
}

// A target with a scheme is passed on unchanged, capitals included. An address with an @ gets
// "sip:" in front after trimming. A bare number also needs the line's domain and transport, and
// goes out as plain "sip:1234" if the account is unknown.
TEST_F(CallControlOps, BlindTransferTargets)
{
	struct Case {
		std::string target;
		std::optional<std::string> accountId; // of the call; "gone" names no line
		std::optional<std::string> uri;       // none: nothing happens
	};
	const Case cases[] = {
		{"   \n", "a", std::nullopt},
		{"SIP:Bob@x.example", "a", "SIP:Bob@x.example"},
		{"sips:bob@x.example", "a", "sips:bob@x.example"},
		{"TEL:+4930123", "a", "TEL:+4930123"},
		{" bob@x.example ", "a", "sip:bob@x.example"},
		{"1234", "a", "sip:1234@a.example;transport=tls"},
		{"1234", "gone", "sip:1234"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("target '" + c.target + "'");
		h.engine->clearCommands();
		auto one = makeCall(1);
		one.accountId = c.accountId;
		h.state->setCalls({one});
		// Emptied for each row so that a blank target can be shown to leave no status behind.
		h.state->transferStatusByCallId.set({});
		h.state->blindTransfer(1, c.target);
		if (!c.uri) {
			EXPECT_EQ(h.engine->commandCount("transfer"), 0u);
			EXPECT_TRUE(h.state->transferStatusByCallId.get().empty());
			continue;
		}
		ASSERT_EQ(h.engine->commandCount("transfer"), 1u);
		EXPECT_EQ(h.engine->lastCommand("transfer")->args, (Json{{"callId", 1}, {"to", *c.uri}}));
		EXPECT_EQ(h.state->transferStatusByCallId.get().at(1), "Transfer requested");
		EXPECT_TRUE(h.log->has("Blind transfer call=1 to=" + *c.uri));
		EXPECT_EQ(userActions().back(), "1 transfer_blind " + *c.uri);
	}
}

TEST_F(CallControlOps, AttendedTransferMarksBothLegsAndFindsTheSource)
{
	h.state->setCalls({makeCall(3), makeCall(5)});
	h.state->attendedTransfer(3, 5);
	EXPECT_EQ(h.state->transferStatusByCallId.get(),
		(std::map<int, std::string>{{3, "Attended transfer requested"}, {5, "Attended transfer requested"}}));
	// The pending transfer is filed under the source call and names the destination, so the
	// lookups below find 3 from either leg. A call without a transfer answers with itself.
	EXPECT_EQ(h.state->callBook().pendingTransfers.at(3), (PendingTransfer{true, 5}));
	EXPECT_TRUE(h.log->has("Attended transfer call=3 toCall=5"));
	EXPECT_THAT(userActions(), ElementsAre("3 transfer_attended destCallId=5"));
	EXPECT_THAT(commandTexts(), ElementsAre(R"(attendedTransfer {"callId":3,"to":5})"));

	EXPECT_EQ(h.state->pendingTransferSourceCallId(3), 3);
	EXPECT_EQ(h.state->pendingTransferSourceCallId(5), 3);
	EXPECT_EQ(h.state->pendingTransferSourceCallId(9), 9);

	// A report on the destination is stored on both legs.
	h.deliver(sip_event::callTransferStatus{5, 202, "Accepted", false});
	EXPECT_EQ(h.state->transferStatusByCallId.get().at(3), "Transfer accepted (202)");
}

TEST(TransferStatusText, AcceptedIgnoresTheDetail)
{
	// The accepted flag decides the text alone: both the detail and the final flag are ignored.
	// Without it the detail is shown, with "(final)" added for a last report.
	EXPECT_EQ(AppState::transferStatusText(true, "202 Whatever", true), "Transfer accepted (202)");
	EXPECT_EQ(AppState::transferStatusText(false, "200 OK", true), "Transfer: 200 OK (final)");
	EXPECT_EQ(AppState::transferStatusText(false, "100", false), "Transfer: 100");
}

// ---- per-call mute

TEST(MuteLabels, NamesAndJoins)
{
	ActiveCall c(1, CallDirection::incoming, " sip:x@y ", CallState::confirmed, true, true, false, false);
	EXPECT_EQ(muteAnnouncementLabel(c, false), "sip:x@y");
	EXPECT_EQ(muteAnnouncementLabel(c, true), "sip:x@y, on hold");
	// Whitespace and the empty string both count as missing, so the address is still used.
	c.remoteCallerNumber = " \n";
	c.remoteDisplayName = "";
	EXPECT_EQ(muteAnnouncementLabel(c, false), "sip:x@y");
	c.remoteCallerNumber = "+49 30";
	EXPECT_EQ(muteAnnouncementLabel(c, false), "+49 30");
	c.remoteDisplayName = "Ann";
	EXPECT_EQ(muteAnnouncementLabel(c, false), "Ann");
	ActiveCall blank(2, CallDirection::incoming, "  ", CallState::confirmed, true, false, false, false);
	EXPECT_EQ(muteAnnouncementLabel(blank, true), "unknown");

	EXPECT_EQ(joinedCallLabels({}), "");
	EXPECT_EQ(joinedCallLabels({"A"}), "A");
	EXPECT_EQ(joinedCallLabels({"A", "B"}), "A and B");
	// From three labels on, semicolons separate them, because a label such as "B, on hold"
	// contains a comma itself.
	EXPECT_EQ(joinedCallLabels({"A", "B", "C", "D"}), "A; B; C and D");
}

// The announcement names the toggled call and then the connected calls that still differ from it:
// those that hear you after a mute, those still muted after an unmute. Held calls count and are
// marked; ringing ones do not.
TEST_F(CallControlOps, PerCallMuteAnnouncesWhoStillHearsYou)
{
	struct Case {
		std::string name;
		std::vector<ActiveCall> calls;
		int toggled;
		std::string announcement;
		bool isMuted;
	};
	auto named = [](int id, const std::string &name, bool onHold = false, bool muted = false) {
		return makeCall(id, CallState::confirmed, true, onHold, muted, name);
	};
	const std::vector<Case> cases = {
		{"only call muted", {named(1, "Ann")}, 1, "Ann muted. No call hears you now.", true},
		{"only call unmuted", {named(1, "Ann", false, true)}, 1, "Ann unmuted. All calls hear you.", false},
		{"held call is named as held", {named(1, "A"), named(2, "B", true), named(3, "C")}, 1,
			"A muted. Still hearing you: B, on hold and C.", false},
		{"ringing calls do not count",
			{named(1, "A"), makeCall(2, CallState::ringing, false, false, false, "R")}, 1,
			"A muted. No call hears you now.", true},
		{"unmute lists the muted others",
			{named(1, "A", false, true), named(2, "B", false, true), named(3, "C"),
				named(4, "D", false, true)},
			1, "A unmuted. Still muted: B and D.", false},
		{"mute lists the others joined", {named(1, "A"), named(2, "B"), named(3, "C"), named(4, "D")}, 2,
			"B muted. Still hearing you: A; C and D.", false},
		{"four calls, one muted", {named(1, "A", false, true), named(2, "B"), named(3, "C"), named(4, "D")}, 1,
			"A unmuted. All calls hear you.", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		h.engine->clearCommands();
		h.state->setCalls(c.calls);
		// The calls were replaced directly, so the global flag has to be brought in line with them
		// before the toggle.
		h.state->syncGlobalMuteState();
		const bool was = call(c.toggled).muted;
		h.state->toggleMute(c.toggled);
		EXPECT_EQ(call(c.toggled).muted, !was);
		EXPECT_EQ(h.engine->lastCommand("mute")->args, (Json{{"callId", c.toggled}, {"mute", !was}}));
		EXPECT_EQ(h.state->lastMuteAnnouncement, c.announcement);
		EXPECT_EQ(h.presenter->announcements.back(), c.announcement);
		// The global flag is set only when no connected call is left unmuted. Muting A while a
		// ringing call exists sets it; muting A while B and C are connected does not.
		EXPECT_EQ(h.state->isMuted.get(), c.isMuted);
		EXPECT_EQ(userActions().back(), std::to_string(c.toggled) + (was ? " unmute-call" : " mute-call"));
	}
}

// Ringing, connecting and unknown calls are ignored completely: no command, no announcement and no
// journal entry.
TEST_F(CallControlOps, MuteLeavesCallsThatAreNotConnectedAlone)
{
	h.state->setCalls({makeCall(1, CallState::ringing), makeCall(2, CallState::connecting)});
	h.state->toggleMute(1);
	h.state->toggleMute(2);
	h.state->toggleMute(9);
	EXPECT_EQ(h.engine->commandCount("mute"), 0u);
	EXPECT_TRUE(h.presenter->announcements.empty());
	EXPECT_TRUE(userActions().empty());
}

// The wording follows the number of connected calls: "Mute" for none or one, "Mute all calls" from
// two on. The ringing third call is not counted, so only indices 0 and 1 are connected.
TEST_F(CallControlOps, MuteButtonTitles)
{
	EXPECT_EQ(h.state->muteAllButtonTitle(), "Mute");
	// Call 9 does not exist; an unknown call gets the title of an unmuted one.
	EXPECT_EQ(h.state->muteButtonTitle(9), "Mute this call");
	h.state->setCalls({makeCall(1, CallState::confirmed, true, false, true)});
	h.state->syncGlobalMuteState();
	EXPECT_EQ(h.state->muteAllButtonTitle(), "Unmute");
	EXPECT_EQ(h.state->muteButtonTitle(1), "Unmute this call");
	h.state->setCalls({makeCall(1), makeCall(2), makeCall(3, CallState::ringing)});
	h.state->syncGlobalMuteState();
	EXPECT_EQ(h.state->muteAllButtonTitle(), "Mute all calls");
	EXPECT_THAT(h.state->connectedCallIndices(), ElementsAre(0u, 1u));
	h.state->setAllCallsMuted(true);
	EXPECT_EQ(h.state->muteAllButtonTitle(), "Unmute all calls");
}

// ---- DTMF

TEST_F(CallControlOps, DTMFGoesToTheTargetOnceWithinTheGuard)
{
	h.state->setCalls({makeCall(1), makeCall(2)});
	h.state->setFocusedCallId(1);
	// With this driver the local feedback is forced, which the recorded sounds show as "force".
	h.audio->driver = EngineAudioDriver::rovuzoBridge;
	// Moves the clock that the repeat guard measures with, so the presses have exact distances.
	auto step = [&](int ms) { h.clock->advance(std::chrono::milliseconds(ms)); };

	h.state->sendDTMF("5"); // sent
	step(50);
	h.state->sendDTMF("5"); // 50 ms after the last send: dropped
	step(50);
	h.state->sendDTMF("5"); // 100 ms: dropped
	step(30);
	// The distance is taken from the last digit sent, not from the last press: 50, 50 and 30 ms
	// add up to 130 ms. If dropped presses restarted the guard, this one would be only 30 ms late
	// and would be dropped too.
	h.state->sendDTMF("5"); // 130 ms: sent
	h.state->sendDTMF("6"); // another digit: sent
	h.state->setFocusedCallId(2);
	h.state->sendDTMF("6"); // another call: sent

	// Six presses, four commands. The guard applies only to the same digit on the same call.
	EXPECT_THAT(commandTexts({"sendDTMF"}),
		ElementsAre(R"(sendDTMF {"callId":1,"digits":"5"})", R"(sendDTMF {"callId":1,"digits":"5"})",
			R"(sendDTMF {"callId":1,"digits":"6"})", R"(sendDTMF {"callId":2,"digits":"6"})"));
	EXPECT_TRUE(h.log->has("DTMF duplicate suppressed call=1 delta_ms=50"));
	EXPECT_TRUE(h.log->has("DTMF duplicate suppressed call=1 delta_ms=100"));
	EXPECT_TRUE(h.log->has("DTMF target call=1 focused=1 remote=sip:1@b.example"));
	// Dropped presses make no sound either, so there are four entries here as well.
	EXPECT_EQ(h.sounds->dtmfFeedback, (std::vector<std::string>{"5 force", "5 force", "6 force", "6 force"}));
	// The journal keeps that digits were sent, never which.
	EXPECT_THAT(userActions(), ElementsAre("1 dtmf", "1 dtmf", "1 dtmf", "2 dtmf"));
	EXPECT_EQ(h.state->lastDTMFSend->callId, 2);

	// A clock set back counts as a repeat.
	h.clock->setWall(h.clock->wallNow() - std::chrono::seconds(5));
	h.state->sendDTMF("6");
	EXPECT_EQ(h.engine->commandCount("sendDTMF"), 4u);
	EXPECT_TRUE(h.log->has("DTMF duplicate suppressed call=2 delta_ms=-5000"));
}

TEST_F(CallControlOps, DTMFWithoutATargetDoesNothing)
{
	h.state->setCalls({makeCall(1, CallState::ringing)});
	h.audio->driver = EngineAudioDriver::coreaudio;
	h.state->sendDTMF("1");
	EXPECT_EQ(h.engine->commandCount("sendDTMF"), 0u);
	// A ringing call is no target, and the attempt leaves no trace in the log, the journal or the
	// sounds.
	EXPECT_FALSE(h.log->hasPrefix("DTMF"));
	EXPECT_TRUE(userActions().empty());
	EXPECT_TRUE(h.sounds->dtmfFeedback.empty());
	// With a target, feedback through another driver is not forced.
	h.state->setCalls({makeCall(1)});
	h.state->sendDTMF("#");
	EXPECT_EQ(h.sounds->dtmfFeedback, std::vector<std::string>{"#"});
}

// ---- hanging up

TEST_F(CallControlOps, HangUpMovesFocusOnlyFromTheEndedCall)
{
	// Call 2 has the focus. Ending call 1 must leave it there; ending call 2 must hand it to call
	// 3, the one remaining.
	h.state->setCalls({makeCall(1), makeCall(2), makeCall(3)});
	h.state->setFocusedCallId(2);
	h.state->hangUp(1, "hangup");
	EXPECT_EQ(h.state->focusedCallId(), 2);
	h.state->hangUp(2, "hangup");
	EXPECT_EQ(h.state->focusedCallId(), 3);
	// A call leaves the list at the hang-up itself, without waiting for the engine to report its
	// end.
	EXPECT_FALSE(h.state->hasCall(1) || h.state->hasCall(2));
	// Two calls ended while another stayed: the devices were kept.
	EXPECT_EQ(h.engine->commandCount("releaseSoundDevices"), 0u);
	EXPECT_FALSE(h.called("audio.applyDeferredProfilePromotionIfIdle hangup"));
	// These records outlive the call in the list, so what the engine reports later can still be
	// matched to a hang-up by the user.
	EXPECT_TRUE(h.state->callBook().userEnded.contains(2));
	EXPECT_TRUE(h.state->callBook().hangupRequestedAt.contains(2));
	EXPECT_TRUE(h.audio->did("stopOutgoingPrewarm 2 hangup:hangup"));
	EXPECT_TRUE(h.audio->did("finalStats 2 hangup"));
	EXPECT_THAT(userActions(), ElementsAre("1 hangup", "2 hangup"));
}

TEST_F(CallControlOps, HangingUpTheLastCallReleasesTheDevices)
{
	h.state->updateSettings([](AppSettings &s) { s.dtmfFeedbackMode = DTMFFeedbackMode::tone; });
	h.state->setCalls({makeCall(4)});
	h.state->setFocusedCallId(4);
	// Call 4 is in a conference with 5 and 6, and the links are stored on all three sides.
	h.state->conferencePeersByCallId.set({{4, {5, 6}}, {5, {4, 6}}, {6, {4, 5}}});
	h.calls->clear();
	h.engine->clearCommands();
	h.state->hangUp(4, "auto-hang");
	// The conference links are undone one peer at a time before the hang-up, and the devices are
	// released last, because no call is left.
	EXPECT_THAT(commandTexts(), ElementsAre(R"(unmerge {"callId":4,"from":5})", R"(unmerge {"callId":4,"from":6})",
					    R"(hangup {"callId":4})", "releaseSoundDevices {}"));
	// Only the links to call 4 disappear; 5 and 6 stay connected to each other.
	EXPECT_EQ(h.state->conferencePeersByCallId.get(), (std::map<int, std::set<int>>{{5, {6}}, {6, {5}}}));
	EXPECT_EQ(h.state->focusedCallId(), std::nullopt);
	EXPECT_TRUE(h.called("audio.resetDTMF hangup"));
	EXPECT_TRUE(h.called("audio.applyDeferredProfilePromotionIfIdle hangup"));
	EXPECT_TRUE(h.called("sounds.updateRingback"));
	EXPECT_TRUE(h.log->has("Hangup requested call=4 action=auto-hang"));
	EXPECT_THAT(userActions(), ElementsAre("4 auto-hang"));
}

// Adds the automatic hang-up setting and a shortcut for creating a call through an engine event,
// which is what starts the timer.
class AutoHang : public CallControlOps {
protected:
	// Must run before the call is created, because the delay is taken when the call is scheduled.
	void enable(std::int64_t seconds)
	{
		h.state->updateSettings([seconds](AppSettings &s) {
			s.autoHangEnabled = true;
			s.autoHangSeconds = seconds;
		});
	}
	void created(int callId) { h.deliver(sip_event::callCreated{callId, kAcc, "sip:x@x", {"OP", "UU"}}); }
};

TEST_F(AutoHang, EndsTheCallAfterTheDelayFromCreation)
{
	enable(35);
	created(3);
	EXPECT_TRUE(h.log->has("Auto hang scheduled call=3 delay=35s"));
	// After 34 s nothing may have happened; one more second reaches the 35 s exactly.
	h.main->advance(std::chrono::seconds(34));
	EXPECT_EQ(h.engine->commandCount("hangup"), 0u);
	h.main->advance(std::chrono::seconds(1));
	EXPECT_TRUE(h.log->has("Auto hang firing call=3 delay=35s"));
	ASSERT_EQ(h.engine->commandCount("hangup"), 1u);
	// The firing timer goes through the normal hang-up: the call leaves the list, the journal
	// records "auto-hang", and the work item is removed.
	EXPECT_FALSE(h.state->hasCall(3));
	EXPECT_THAT(userActions(), ElementsAre("3 auto-hang"));
	EXPECT_TRUE(h.state->callBook().hangWorkItems.empty());
}

TEST_F(AutoHang, NothingFiresWhenOffZeroOrAlreadyHungUp)
{
	// A delay of zero schedules nothing, even with the setting on.
	enable(0);
	created(1);
	EXPECT_TRUE(h.state->callBook().hangWorkItems.empty());

	enable(5);
	created(2);
	// Hanging up by hand cancels the pending timer, so its work item is gone at once.
	h.state->hangUp(2, "hangup");
	EXPECT_TRUE(h.state->callBook().hangWorkItems.empty());
	created(4);
	// Call 4 disappears without a hang-up. When its 5 s pass, there is no call left to end, so
	// nothing is logged and no command is sent.
	h.state->setCalls({});
	h.main->advance(std::chrono::seconds(10));
	EXPECT_FALSE(h.log->hasPrefix("Auto hang firing"));
	// The single command is the manual hang-up of call 2.
	EXPECT_EQ(h.engine->commandCount("hangup"), 1u);
}

// The seconds field has no upper bound: a count too large for the queue's
// nanoseconds must not wrap round to a delay that has already passed.
TEST_F(AutoHang, AVeryLongDelayDoesNotEndTheCallEarly)
{
	int callId = 10;
	// 10,000,000,000 s are 10^19 ns, more than the roughly 9.22 * 10^18 that a signed 64-bit count
	// can hold. Wrapped round, that would be a negative delay and would fire immediately. The
	// second value is the largest the field can take.
	for (std::int64_t seconds : {std::int64_t(10'000'000'000), std::numeric_limits<std::int64_t>::max()}) {
		enable(seconds);
		created(++callId);
		// Running a whole day of queue time would expose a timer that was scheduled too early.
		h.main->advance(std::chrono::hours(24));
		EXPECT_FALSE(h.log->hasPrefix("Auto hang firing")) << seconds;
		EXPECT_TRUE(h.state->hasCall(callId)) << seconds;
	}
	EXPECT_EQ(h.engine->commandCount("hangup"), 0u);
}

// ---- conferences

TEST_F(CallControlOps, MergeRefusesCallsThatAreNotReady)
{
	// Each of the calls 2 to 4 fails a different condition: 2 is on hold, 3 has no audio and 4 is
	// not connected.
	h.state->setCalls({makeCall(1), makeCall(2, CallState::confirmed, true, true),
		makeCall(3, CallState::confirmed, false), makeCall(4, CallState::ringing)});
	for (int other : {2, 3, 4}) {
		// Cleared in each round, so the message must come from this attempt and not from the one
		// before.
		h.state->profileError.set(std::nullopt);
		h.state->merge(1, other);
		EXPECT_EQ(
			h.state->profileError.get(), "Call(s) not ready for merge (must be connected and not on hold)")
			<< "with " << other;
	}
	EXPECT_EQ(h.engine->commandCount("merge"), 0u);
	EXPECT_TRUE(userActions().empty());
	EXPECT_FALSE(h.log->hasPrefix("Merge request"));
	// Call 4 itself is not ready, but the candidates are judged on their own state, which leaves
	// call 1.
	EXPECT_THAT(h.state->mergeCandidates(4), ElementsAre(makeCall(1)));
}

TEST_F(CallControlOps, MergeBridgesOnlyTheMissingPairs)
{
	h.state->setCalls({makeCall(2), makeCall(4), makeCall(7)});
	// Calls 2 and 7 are already bridged, so merging 4 with 2 brings in 7 as well. Of the three
	// pairs, 2-4 and 4-7 are missing and sent; 2-7 is not sent again.
	h.state->addConferenceEdge(2, 7);
	h.state->merge(4, 2);
	EXPECT_TRUE(h.log->has("Merge request ids=[2, 4, 7]"));
	EXPECT_THAT(userActions(), ElementsAre("4 merge with=2"));
	EXPECT_THAT(commandTexts(), ElementsAre(R"(merge {"callId":2,"with":4})", R"(merge {"callId":4,"with":7})"));
	EXPECT_EQ(h.state->conferenceComponent(4), (std::set<int>{2, 4, 7}));
}

// Each ready member of one conference is bridged with each ready member of the other. Call 5 is on
// hold and gets no new bridge, but keeps its existing link to 4.
TEST_F(CallControlOps, MergeJoinsTwoConferencesLeavingHeldMembersOut)
{
	h.state->setCalls(
		{makeCall(1), makeCall(2), makeCall(3), makeCall(4), makeCall(5, CallState::confirmed, true, true)});
	h.state->addConferenceEdge(1, 2);
	h.state->addConferenceEdge(3, 4);
	h.state->addConferenceEdge(4, 5);
	h.state->merge(2, 3);
	EXPECT_TRUE(h.log->has("Merge request ids=[1, 2, 3, 4]"));
	EXPECT_EQ(h.engine->commandCount("merge"), 4u); // 1-3, 1-4, 2-3, 2-4
	// The component follows links through other calls, so it reaches the held call 5 by way of 4.
	for (int a : {1, 2, 3, 4})
		EXPECT_EQ(h.state->conferenceComponent(a), (std::set<int>{1, 2, 3, 4, 5})) << a;
	// The peer set holds direct links only, which is why 5 is missing from the peers of call 1.
	EXPECT_EQ(h.state->conferencePeersByCallId.get().at(1), (std::set<int>{2, 3, 4}));
}

TEST_F(CallControlOps, UnmergeTakesOneCallOut)
{
	h.state->bridgeCalls({1, 2, 3});
	h.engine->clearCommands();
	h.state->unmerge(1);
	// The peers are read before the links are removed; the log line, the journal entry and the
	// commands all need them.
	EXPECT_TRUE(h.log->has("Unmerge call 1 from peers=[2, 3]"));
	EXPECT_THAT(userActions(), ElementsAre("1 unmerge peers=[2, 3]"));
	EXPECT_THAT(
		commandTexts(), ElementsAre(R"(unmerge {"callId":1,"from":2})", R"(unmerge {"callId":1,"from":3})"));
	EXPECT_FALSE(h.state->isInConference(1));
	// The remaining two calls stay in a conference with each other.
	EXPECT_EQ(h.state->conferencePeersByCallId.get(), (std::map<int, std::set<int>>{{2, {3}}, {3, {2}}}));

	// A call without peers is left alone: the second attempt adds no log line and no command.
	const std::size_t lines = h.log->lines.size();
	h.state->unmerge(1);
	EXPECT_EQ(h.log->lines.size(), lines);
	EXPECT_EQ(h.engine->commandCount("unmerge"), 2u);
}

TEST_F(CallControlOps, WaitingConferenceCompletesOnceTwoCallsAreReady)
{
	// Neither call can be bridged yet: 1 is on hold, and 5 is still connecting and has no audio.
	h.state->setCalls({makeCall(1, CallState::confirmed, true, true), makeCall(5, CallState::connecting, false)});
	// The wish is filed under the new call and names the calls it is to join.
	h.state->callBook().pendingConferenceWith[5] = {1};
	h.state->bridgeConference(5);
	EXPECT_TRUE(h.log->has("Conference pending: waiting for connected calls (wanted=[1, 5] eligible=[])"));
	// The request must survive a failed attempt, because a later one completes it.
	EXPECT_TRUE(h.state->callBook().pendingConferenceWith.contains(5));

	// Early media of the new call reaches the ready waiting call.
	h.state->setCalls({makeCall(1), makeCall(5, CallState::connecting, true)});
	h.state->bridgeConference(5);
	EXPECT_TRUE(h.log->has("Conference early-media bridge newCall=5 -> [1]"));
	// Audio of a call that is not confirmed is only passed on from 5 to 1. It is no merge, so the
	// request stays open.
	EXPECT_THAT(commandTexts(), ElementsAre(R"(bridgeCallAudio {"from":5,"to":1})"));

	h.state->setCalls({makeCall(1), makeCall(5)});
	h.state->bridgeConference(5);
	EXPECT_TRUE(h.log->has("Conference bridging calls ids=[1, 5]"));
	EXPECT_EQ(h.engine->lastCommand("merge")->args, (Json{{"callId", 1}, {"with", 5}}));
	// The finished request is removed, so repeating the attempt below sends no second merge.
	EXPECT_FALSE(h.state->callBook().pendingConferenceWith.contains(5));
	h.state->bridgeConference(5);
	EXPECT_EQ(h.engine->commandCount("merge"), 1u);
}

// The same outcome without calling bridgeConference directly: the engine's events for media and
// the connected state must lead there by themselves.
TEST_F(CallControlOps, ConnectedCallCompletesItsWaitingConference)
{
	h.state->setCalls({makeCall(1)});
	h.state->callBook().pendingConferenceWith[5] = {1};
	h.deliver(sip_event::incomingCall{5, kAcc, "sip:bob@b.example", "Bob", "", "cid"});
	h.deliver(sip_event::callMedia{5, true, 1});
	h.deliver(sip_event::callState{5, 5, "", 200, "OK"});
	EXPECT_EQ(h.engine->lastCommand("merge")->args, (Json{{"callId", 1}, {"with", 5}}));
}

// ---- the outgoing line

TEST_F(CallControlOps, OutgoingLineChoice)
{
	h.state->accounts.set({SipAccount::defaultSingleAccount(), SipAccount::defaultSingleAccount(),
		SipAccount::defaultSingleAccount()});
	// Three copies of the default account are edited into "a", the disabled "off" and "c". Changes
	// to this copy reach the state only when a list is set again for each row.
	auto lines = h.state->accounts.get();
	lines[0].id = "a";
	lines[1].id = "off";
	lines[1].enabled = false;
	lines[2].id = "c";
	struct Case {
		std::string chosen;
		bool firstEnabled; // whether line "a" is enabled
		std::string selected;
		std::optional<std::string> logLine; // none: nothing logged or saved
	};
	const Case cases[] = {
		{"c", true, "c", "Selected outgoing account=c reason=user-picker"},
		{"nope", true, "a", std::nullopt},
		{"off", true, "a",
			"Selected outgoing account rejected (disabled) wanted=off using=a reason=user-picker"},
		{"off", false, "c",
			"Selected outgoing account rejected (disabled) wanted=off using=c reason=user-picker"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.chosen);
		auto list = lines;
		list[0].enabled = c.firstEnabled;
		h.state->accounts.set(list);
		// The rejected id is already selected, as if a picker had written it directly. The
		// operation has to replace it, not merely refrain from setting it.
		h.state->selectedAccountId.set(c.chosen);
		h.log->lines.clear();
		h.calls->clear();
		const int writes = h.configuration->writes;
		// The last argument names the line to go back to. It is used while enabled; with "a"
		// disabled as well, the choice falls on "c", the enabled line left.
		h.state->selectOutgoingAccount(c.chosen, "user-picker", "a");
		EXPECT_EQ(h.state->selectedAccountId.get(), c.selected);
		// An id that no account has is put right silently, without a log line or a write to the
		// configuration.
		if (!c.logLine) {
			EXPECT_TRUE(h.log->lines.empty());
			EXPECT_EQ(h.configuration->writes, writes);
			continue;
		}
		EXPECT_TRUE(h.log->has(*c.logLine));
		// Only "a" has an engine account, so choosing "c" must clear the engine id instead of
		// keeping the old one.
		EXPECT_EQ(h.state->outgoingEngineAccId.get(),
			c.selected == "a" ? std::optional<int>(kAcc) : std::nullopt);
		EXPECT_TRUE(h.called("contacts.clearPresenceStates outgoing-account-changed"));
		EXPECT_EQ(h.configuration->writes, writes + 1);
	}
}

// ---- quitting

class Quit : public CallControlOps {
protected:
	Quit()
	{
		// The wait between two polls moves the virtual clock instead of sleeping, so the waited
		// times in the log lines are exact.
		h.state->quitWaitSleep = [clock = h.clock](std::chrono::milliseconds d) { clock->advance(d); };
	}
	// The engine answers count requests from `counts` in turn (none: no answer).
	void answerCounts(std::vector<int> counts)
	{
		// Shared, because the handler is stored as a copyable function and has to consume one and
		// the same list across calls.
		auto left = std::make_shared<std::vector<int>>(std::move(counts));
		// The handler is held by the engine itself, so the plain pointer is valid whenever it can
		// run.
		h.engine->setCommandHandler([engine = h.engine.get(), left](const FakeSipEngine::Command &c) {
			// Once the list is used up a request stays pending, which stands for an engine that
			// has stopped answering.
			if (c.name != "requestTerminatingSessionCount" || left->empty())
				return;
			const int n = left->front();
			left->erase(left->begin());
			engine->resolveTerminatingSessionCount(n);
		});
	}
};

TEST_F(Quit, EndsCallsAndWaitsForTheirSessions)
{
	ActiveCall ringing(2, CallDirection::incoming, "sip:r@x", CallState::ringing, false, false, false, false);
	// One call for each way of ending: a connected call is hung up, an incoming ringing call is
	// rejected with 480, and a disconnected one gets no command.
	h.state->setCalls({makeCall(1), ringing, makeCall(3, CallState::disconnected)});
	// The counts are asked for at 0, 250 and 500 ms. The third finds no session left, which gives
	// the 500 ms in the log line.
	answerCounts({1, 1, 0});
	h.state->endCallsAndStopEngineForQuit();
	// The order matters: the calls end first, then the sessions are counted down, and the engine
	// stops last. Stopping earlier would cut off the endings still under way.
	EXPECT_THAT(commandTexts(),
		ElementsAre(R"(setSipTraceCaptureEnabled {"enabled":false})", R"(hangup {"callId":1})",
			R"(reject {"callId":2,"code":480})", "requestTerminatingSessionCount {} +completion",
			"requestTerminatingSessionCount {} +completion",
			"requestTerminatingSessionCount {} +completion", "stop {}"));
	EXPECT_TRUE(h.log->has("Quit waited 500 ms for 1 session being ended: none left"));
}

TEST_F(Quit, WaitOutcomes)
{
	struct Case {
		std::string name;
		bool noCallsEnded;
		std::vector<int> counts;
		std::optional<std::string> line;
	};
	// In the third row the eight counts fall at 0 to 1750 ms in steps of 250. At 2000 ms the cap
	// is reached, and the line reports the last known count, 2. In the fourth row the request at
	// 500 ms gets no answer.
	const Case cases[] = {
		{"nothing being ended", true, {0}, std::nullopt},
		{"no first answer", true, {}, std::nullopt},
		{"sessions outlive the cap", false, {3, 3, 3, 3, 3, 3, 3, 2},
			"Quit waited 2000 ms for 3 sessions being ended: 2 still being ended at the cap"},
		{"the engine stops answering", false, {2, 1},
			"Quit waited 500 ms for 2 sessions being ended: no count from the engine in time"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		h.log->lines.clear();
		// Requests an earlier case left unanswered get their answer now.
		while (h.engine->pendingCount("requestTerminatingSessionCount") > 0)
			h.engine->resolveTerminatingSessionCount(0);
		answerCounts(c.counts);
		// The last case's missing answer times out at the time left; keep it short.
		h.state->waitForEndingSessionsBeforeQuit(c.noCallsEnded,
			c.name == "the engine stops answering" ? std::chrono::milliseconds(600)
							       : h.state->stackStopSessionWait.shortCap);
		if (c.line)
			EXPECT_THAT(h.log->lines, ElementsAre(*c.line));
		else
			EXPECT_TRUE(h.log->lines.empty());
	}
}

// A registered line is un-REGISTERed while the sessions end, within the same
// bound: a registrar that does not answer keeps the quit no longer.
TEST_F(Quit, UnregistersTheLinesWithinTheBound)
{
	// A row's status alone does not decide: 100 means a registration in progress, and only a line
	// that has been registered before has something to withdraw.
	struct Case {
		std::string name;
		std::int64_t status;
		// The first number answers the withdrawal itself, the others the polls after it.
		std::vector<int> withdrawing; // the engine's counts in turn
		std::vector<std::string> commands;
		std::optional<std::string> line;
		bool registeredBefore = false;
	};
	const std::string withdraw = "withdrawRegistrations {} +completion";
	const std::string count = "requestWithdrawingRegistrationCount {} +completion";
	const std::vector<std::string> slow(60, count);
	const Case cases[] = {
		{"no line registered", 403, {}, {}, std::nullopt},
		{"a line registering for the first time", 100, {}, {}, std::nullopt},
		{"a registered line's change being applied", 100, {1, 0}, {withdraw, count},
			"Quit waited 0 ms for 1 line being unregistered: none left", true},
		{"settled at once", 200, {1, 0}, {withdraw, count},
			"Quit waited 0 ms for 1 line being unregistered: none left"},
		{"settled after a poll", 200, {2, 1, 0}, {withdraw, count, count},
			"Quit waited 50 ms for 2 lines being unregistered: none left"},
		{"nothing to withdraw at the engine", 200, {0}, {withdraw}, std::nullopt},
		{"the registrar does not answer", 200, std::vector<int>(100, 1),
			[&] {
				std::vector<std::string> all{withdraw};
				// Polls at 0, 50 and so on up to 2000 ms make 2000 / 50 + 1 = 41 requests after
				// the withdrawal.
				all.insert(all.end(), 41, count);
				return all;
			}(),
			"Quit waited 2000 ms for 1 line being unregistered: 1 still being unregistered at the cap"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		h.engine->clearCommands();
		h.log->lines.clear();
		RegistrationState r;
		r.statusCode = c.status;
		if (c.registeredBefore)
			r.lastOKAt = h.clock->wallNow();
		h.state->registrationByAccountId.set({{"a", r}});
		auto left = std::make_shared<std::vector<int>>(c.withdrawing);
		h.engine->setCommandHandler([engine = h.engine.get(), left](const FakeSipEngine::Command &cmd) {
			// No session is left in any row, so the time measured belongs to the registrations
			// alone.
			if (cmd.name == "requestTerminatingSessionCount") {
				engine->resolveTerminatingSessionCount(0);
				return;
			}
			const bool counted = cmd.name == "withdrawRegistrations" ||
					     cmd.name == "requestWithdrawingRegistrationCount";
			// A request without a prepared number stays unanswered. The last row has 100 numbers
			// for its 42 requests, so it ends at the cap and not for want of an answer.
			if (!counted || left->empty())
				return;
			const int n = left->front();
			left->erase(left->begin());
			if (cmd.name == "withdrawRegistrations")
				engine->resolveWithdrawRegistrations(n);
			else if (cmd.name == "requestWithdrawingRegistrationCount")
				engine->resolveWithdrawingRegistrationCount(n);
		});
		const MonoTime start = h.clock->monotonicNow();
		h.state->endCallsAndStopEngineForQuit();
		// Reduced to the registration commands, since tracing, session counts and the stop are
		// sent as well.
		std::vector<std::string> seen;
		for (const auto &t : commandTexts())
			if (t.starts_with("withdraw") || t.starts_with("requestWithdrawing"))
				seen.push_back(t);
		EXPECT_EQ(seen, c.commands);
		EXPECT_EQ(commandTexts().back(), "stop {}");
		// The bound covers the whole quit, including the wait for sessions, not just this step.
		EXPECT_LE(h.clock->monotonicNow() - start, h.state->stackStopSessionWait.shortCap);
		if (c.line)
			EXPECT_THAT(h.log->lines, ElementsAre(*c.line));
		else
			EXPECT_TRUE(h.log->lines.empty());
	}
}

// The engine's reports of the ends the quit asks for come after the process
// has gone: the quit journals the ends itself, before the journal is flushed,
// and a late report is not journaled a second time.
TEST_F(Quit, TheCallsItEndsGetTheirEndInTheJournal)
{
	// Call 1 is placed and answered, call 2 comes in and keeps ringing, so the quit has one call
	// to hang up and one to reject.
	h.deliver(sip_event::callState{1, 1, "CALLING", 0, ""});
	h.deliver(sip_event::callState{1, 5, "ESTABLISHED", 200, "OK"});
	h.deliver(sip_event::incomingCall{2, kAcc, "sip:bob@b.example", "Bob", "", "cid"});
	ASSERT_EQ(h.state->calls().get().size(), 2u);
	EXPECT_EQ(h.state->callsToEndAtQuit(), 2);
	// Gives the answered call 42 s, which the folded journal must show as its connected time.
	h.clock->advance(std::chrono::seconds(42));
	const WallTime quitAt = h.clock->wallNow();
	answerCounts({0});
	h.state->shutdownForTermination();

	// Rebuilds the calls from the recorded events in order, so the checks see what a reader of the
	// journal would see.
	CallJournalCallMap folded;
	for (const auto &e : h.journal->events)
		foldJournalEvent(e, folded, {});
	// The folded calls are keyed by their own identifier, so the engine's call id is looked for in
	// their events. A call that is not found throws and fails the test clearly.
	const auto byCallId = [&](int id) {
		for (const auto &[uuid, c] : folded)
			for (const auto &e : c.events)
				if (e.callId == id)
					return c;
		throw std::logic_error("no call " + std::to_string(id));
	};
	const CallJournalCall placed = byCallId(1);
	ASSERT_TRUE(placed.endedAt);
	EXPECT_EQ(*placed.endedAt, quitAt);
	EXPECT_EQ(journal_window::connectedSeconds(placed), 42);
	EXPECT_EQ(placed.endReason, "Ended at quit");
	EXPECT_EQ(placed.accountName, "Work");
	const CallJournalCall missed = byCallId(2);
	EXPECT_TRUE(missed.endedAt);
	// The caller was never answered, so an end written by the quit still has to count as a missed
	// call.
	EXPECT_TRUE(missed.isMissed());
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::callState).back().statusCode, 480);

	// Both ends are written before the journal is flushed.
	const auto flushed = std::find(h.calls->begin(), h.calls->end(), "journal.flush");
	ASSERT_NE(flushed, h.calls->end());
	// Counts from the flush to the end of the record: an end written after it might not reach the
	// file.
	EXPECT_EQ(std::count(flushed, h.calls->end(), "journal.record callState"), 0);
	EXPECT_TRUE(h.state->calls().get().empty());

	const std::size_t records = h.journal->events.size();
	// The engine's own report arrives late and with another reason. It must neither add a record
	// nor replace the end already written.
	h.deliver(sip_event::callState{1, 6, "DISCONNECTED", 200, "Rejected by user"});
	EXPECT_EQ(h.journal->events.size(), records);
	EXPECT_TRUE(h.log->has("Ignoring late call state for disconnected call 1 state=disconnected last=200 "
			       "Rejected by user"));
}

// A call hung up just before the quit has left the list, and the engine's
// report of its end may not be handled before the process goes: the quit
// journals the end at the hang-up, once. A call whose report came is not
// journaled again.
TEST_F(Quit, CallsHungUpJustBeforeGetOneEndInTheJournal)
{
	for (int id : {1, 2, 3}) {
		h.deliver(sip_event::callState{id, 1, "CALLING", 0, ""});
		h.deliver(sip_event::callState{id, 5, "ESTABLISHED", 200, "OK"});
	}
	h.clock->advance(std::chrono::seconds(42));
	const WallTime hungUpAt = h.clock->wallNow();
	for (int id : {1, 2, 3})
		h.state->hangUp(id, "hangup");
	// All three calls have left the list, so the quit cannot find their missing ends there.
	ASSERT_TRUE(h.state->calls().get().empty());
	// Call 2's end is reported and journaled before the quit; of call 3 only
	// how it ended came.
	h.deliver(sip_event::callState{2, 6, "DISCONNECTED", 200, "Request Terminated"});
	// Tells who ended the call but is no end by itself. The quit still has to write one and takes
	// "local" over into it.
	h.deliver(sip_event::callEndInfo{3, {SipHangupInitiator::local, "BYE", std::nullopt, std::nullopt, std::nullopt,
						    std::nullopt, std::nullopt}});
	// Separates the quit from the hang-up, so an end stamped at the quit would show 45 s instead
	// of 42.
	h.clock->advance(std::chrono::seconds(3));
	answerCounts({0});
	h.state->shutdownForTermination();

	const auto flushed = std::find(h.calls->begin(), h.calls->end(), "journal.flush");
	ASSERT_NE(flushed, h.calls->end());
	EXPECT_EQ(std::count(flushed, h.calls->end(), "journal.record callState"), 0);

	struct Case {
		int callId;
		std::string endReason;
		std::optional<std::string> endInitiator;
	};
	const Case cases[] = {
		{1, "Ended at quit", std::nullopt},
		{2, "Request Terminated", std::nullopt},
		{3, "Ended at quit", "local"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.callId);
		const std::vector<CallJournalEvent> ends = h.journal->endsOf(c.callId);
		// Exactly one end for each call, whether it came from the engine or from the quit.
		ASSERT_EQ(ends.size(), 1u);
		EXPECT_EQ(ends[0].endInitiator, c.endInitiator);

		const CallJournalCallMap folded = h.journal->foldedCall(c.callId);
		ASSERT_EQ(folded.size(), 1u);
		const CallJournalCall &call = folded.begin()->second;
		ASSERT_TRUE(call.endedAt);
		// The end carries the time of the hang-up, not that of the quit or of a later report.
		EXPECT_EQ(*call.endedAt, hungUpAt);
		EXPECT_EQ(journal_window::connectedSeconds(call), 42);
		EXPECT_EQ(call.endReason, c.endReason);
		EXPECT_EQ(call.accountName, "Work");
	}

	// Late reports of the ends the quit journaled are ignored.
	const std::size_t records = h.journal->events.size();
	h.deliver(sip_event::callState{1, 6, "DISCONNECTED", 200, "Request Terminated"});
	h.deliver(sip_event::callState{3, 6, "DISCONNECTED", 200, "Request Terminated"});
	EXPECT_EQ(h.journal->events.size(), records);
	EXPECT_TRUE(h.log->has("Ignoring late call state for disconnected call 1 state=disconnected last=200 "
			       "Request Terminated"));
}

// An incoming call declined just before the quit is still listed (its end
// not reported yet): the quit sends it nothing more and journals its end
// once, at the decline, with the status and reason it was refused with.
TEST_F(Quit, CallsDeclinedJustBeforeKeepTheirRefusalInTheJournal)
{
	struct Case {
		int callId;
		std::string declineReason;
		std::int64_t status;
		std::string statusText;
	};
	// The two ways of declining send different answers, so the journaled end has to come from each
	// call's own refusal and not from a fixed quit status.
	const Case cases[] = {
		{2, "decline", 486, "Busy Here"},
		{3, "dnd-decline", 480, "Temporarily Unavailable"},
	};
	for (const auto &c : cases)
		h.deliver(sip_event::incomingCall{c.callId, kAcc, "sip:bob@b.example", "Bob", "", "cid"});
	h.clock->advance(std::chrono::seconds(5));
	const WallTime declinedAt = h.clock->wallNow();
	for (const auto &c : cases)
		h.state->decline(c.callId, c.declineReason);
	ASSERT_EQ(h.state->calls().get().size(), 2u) << "the engine has not reported the ends yet";
	EXPECT_EQ(h.state->callsToEndAtQuit(), 0) << "the quit question leaves them out";
	// Drops the refusals already sent, so a reject found after the shutdown could only come from
	// the quit.
	h.engine->clearCommands();
	// One second between decline and quit tells the two times apart in the journal.
	h.clock->advance(std::chrono::seconds(1));
	answerCounts({0});
	h.state->shutdownForTermination();

	EXPECT_TRUE(commandTexts({"hangup", "reject"}).empty()) << "the refusals are not sent again";
	EXPECT_TRUE(h.state->calls().get().empty());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.declineReason);
		const std::vector<CallJournalEvent> ends = h.journal->endsOf(c.callId);
		ASSERT_EQ(ends.size(), 1u);
		EXPECT_EQ(ends[0].statusCode, c.status);
		EXPECT_EQ(ends[0].statusText, c.statusText);

		const CallJournalCallMap folded = h.journal->foldedCall(c.callId);
		ASSERT_EQ(folded.size(), 1u);
		const CallJournalCall &call = folded.begin()->second;
		ASSERT_TRUE(call.endedAt);
		EXPECT_EQ(*call.endedAt, declinedAt);
		EXPECT_EQ(call.endReason, c.statusText);
	}

	// The engine's late reports of the refusals are ignored.
	const std::size_t records = h.journal->events.size();
	// These reports carry status 0. Handling them would add a second end without the refusal's
	// code.
	for (const auto &c : cases)
		h.deliver(sip_event::callState{c.callId, 6, "DISCONNECTED", 0, c.statusText});
	EXPECT_EQ(h.journal->events.size(), records);
}

TEST_F(Quit, ShutdownRunsOnceAndFlushesTheFiles)
{
	answerCounts({0});
	h.headset->usbEnabled = true;
	h.state->shutdownForTermination();
	// The second call must do nothing; the counts of one below depend on it.
	h.state->shutdownForTermination();
	EXPECT_EQ(h.log->count("Application termination requested; stopping SIP engine"), 1);
	EXPECT_EQ(std::count_if(h.emitted.begin(), h.emitted.end(),
			  [](const SipDiagnosticEvent &e) {
				  return e.category == "lifecycle" && e.name == "application.terminating" &&
					 e.severity() == SipDiagnosticSeverity::notice;
			  }),
		1);
	EXPECT_EQ(h.count("headset.stop application-termination"), 1);
	// The headset's USB side is switched off along with the stop.
	EXPECT_FALSE(h.headset->usbEnabled);
	EXPECT_EQ(h.engine->commandCount("stop"), 1u);
	EXPECT_EQ(h.count("journal.flush"), 1);
	// At least one, because more than one step of the shutdown may flush the log.
	EXPECT_GE(h.log->flushes, 1);
	// A timer still active here could run after the engine has stopped.
	EXPECT_FALSE(h.state->registrationRouteWatchdogTimer.active());
}

TEST(AppStateTeardown, ReleasingTheStateFlushesTheLog)
{
	StateHarness h;
	h.start();
	// Holds the log on its own, so its counter can still be read after the state is gone.
	auto log = h.log;
	const int before = log->flushes;
	// Releases the state without a shutdown before it; the flush has to come from its destruction.
	h.state.reset();
	EXPECT_EQ(log->flushes, before + 1);
}

} // namespace
} // namespace rovuzo
