// Incoming calls: answer and decline with their status codes, the popup and the
// focus, automatic answer and rejection; the call and line a command acts on,
// and muting every connected call.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::StateHarness;

constexpr int kIncomingAcc = 7;

class Incoming : public ::testing::Test {
protected:
	explicit Incoming(const std::string &extra = "")
	{
		h.start("[accounts]\norder=a,b\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
			"[account.b]\ndomain=b.example\nusername=bob\n" +
			extra);
		h.mapAccount(kIncomingAcc, "a");
		h.engine->clearCommands();
		h.log->lines.clear();
		h.calls->clear();
		h.journal->events.clear();
	}
	void ring(int callId)
	{
		h.deliver(sip_event::incomingCall{callId, kIncomingAcc, "sip:bob@b.example", "Bob", "", "cid"});
	}
	void connected(int callId, bool onHold = false)
	{
		auto list = h.state->callList();
		list.push_back(ActiveCall(callId, std::string("a"), CallDirection::outgoing, "sip:x@x", std::nullopt,
			std::nullopt, CallState::confirmed, true, onHold, false, std::nullopt, false));
		h.state->setCalls(list);
	}
	std::vector<std::string> sent()
	{
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands())
			if (c.name == "answer" || c.name == "reject")
				out.push_back(
					c.name + " " + json::dump(c.args["callId"]) + " " + json::dump(c.args["code"]));
		return out;
	}
	std::string lastAction() const
	{
		const auto actions = h.journal->ofKind(CallJournalEventKind::userAction);
		return actions.empty() ? std::string() : actions.back().action.value_or("");
	}
	StateHarness h;
};

TEST(DeclineStatusCode, BusyForTheUsersOwnRefusalsUnavailableOtherwise)
{
	for (const char *reason : {"decline", "popup-decline", "remote-drop", "hangup", "auto-reject",
		     "account-auto-reject", "incoming-policy"})
		EXPECT_EQ(AppState::declineStatusCode(reason), 486) << reason;
	for (const char *reason : {"dnd-decline", "network-lost", "Decline", "", "user"})
		EXPECT_EQ(AppState::declineStatusCode(reason), 480) << reason;
}

TEST_F(Incoming, DeclineSendsTheCodeOfTheReasonOrTheOneGiven)
{
	ring(5);
	h.state->decline(5, "popup-decline");
	h.state->decline(5, "dnd-decline");
	h.state->decline(5, "dnd-decline", 603);
	EXPECT_THAT(sent(), ElementsAre("reject 5 486", "reject 5 480", "reject 5 603"));
	EXPECT_EQ(h.state->call(5)->state, CallState::connecting) << "no longer rings";
	EXPECT_TRUE(h.state->callBook().userEnded.contains(5));
	EXPECT_EQ(lastAction(), "dnd-decline");
	EXPECT_TRUE(h.audio->did("stopIncomingPrewarm 0 decline"));
}

TEST_F(Incoming, AnswerNeedsTheMicrophoneAndTheDevices)
{
	h.state->updateSettings([](AppSettings &s) {
		s.incomingCallPolicy = IncomingCallPolicy::autoAnswer;
		s.autoAnswerDelaySeconds = 5;
	});
	ring(5);
	h.audio->microphoneGranted = false;
	h.state->answer(5, "answer", SipCaptureContentMode::full);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(h.state->call(5)->state, CallState::ringing);
	EXPECT_TRUE(h.journal->ofKind(CallJournalEventKind::userAction).empty());
	EXPECT_TRUE(h.called("stack.beginSipCapture 5 full")) << "the capture is armed before the checks";
	EXPECT_FALSE(h.state->callBook().pendingAutoAnswer.contains(5)) << "cancelled before the checks";

	h.audio->microphoneGranted = true;
	h.audio->devices.reset();
	h.state->answer(5, "answer");
	EXPECT_EQ(h.state->profileError.get(), "Selected devices are not available; cannot answer yet");
	EXPECT_TRUE(sent().empty());
	h.main->advance(std::chrono::seconds(10));
	EXPECT_TRUE(sent().empty()) << "the automatic answer never runs";

	h.audio->devices = std::pair<std::int64_t, std::int64_t>{-1, -2};
	h.state->answer(5, "answer");
	EXPECT_THAT(sent(), ElementsAre("answer 5 200"));
	EXPECT_EQ(h.state->call(5)->state, CallState::connecting);
	EXPECT_EQ(lastAction(), "answer");
	EXPECT_EQ(h.engine->commandCount("applyCodecPreferences"), 1u);
	EXPECT_TRUE(h.called("audio.cancelPrepForCallStart answer:answer"));

	h.state->answer(5, "answer");
	EXPECT_EQ(sent().size(), 2u) << "a connecting call is answered again";
	EXPECT_EQ(h.state->call(5)->state, CallState::connecting);
}

TEST_F(Incoming, AnswerSetsTheHeadsetWarmUpOnce)
{
	h.state->updateSettings([](AppSettings &s) { s.remoteUSBHIDEnabled = true; });
	ring(5);
	h.state->answer(5, "popup-answer");
	EXPECT_EQ(h.state->callBook().reportWarmupReason.at(5), "answer(popup-answer)");
	const auto until = h.state->callBook().reportWarmupUntil.at(5);
	h.clock->advance(std::chrono::milliseconds(100));
	h.state->answer(5, "popup-answer");
	EXPECT_EQ(h.state->callBook().reportWarmupUntil.at(5), until);

	h.state->updateSettings([](AppSettings &s) { s.remoteUSBHIDEnabled = false; });
	ring(6);
	h.state->answer(6, "answer");
	EXPECT_FALSE(h.state->callBook().reportWarmupUntil.contains(6));
}

TEST_F(Incoming, TheFocusedRingingIncomingCallIsAnswerable)
{
	ring(5);
	ring(6);
	h.state->setFocusedCallId(6);
	EXPECT_EQ(h.state->answerableIncomingCallId(), 6);
	h.state->setFocusedCallId(std::nullopt);
	EXPECT_EQ(h.state->answerableIncomingCallId(), 5);
	auto list = h.state->callList();
	list[0].direction = CallDirection::outgoing;
	list[1].direction = CallDirection::outgoing;
	h.state->setCalls(list);
	EXPECT_EQ(h.state->answerableIncomingCallId(), std::nullopt);
	EXPECT_EQ(h.state->journalUUIDForCall(5), h.state->journalUUIDForCall(5));
	EXPECT_NE(h.state->journalUUIDForCall(5), h.state->journalUUIDForCall(6));
}

TEST_F(Incoming, FocusMovesOnlyWhenTheUserIsNotBusy)
{
	auto list = h.state->callList();
	list.push_back(
		ActiveCall(1, CallDirection::outgoing, "sip:x@x", CallState::connecting, false, false, false, false));
	h.state->setCalls(list);
	h.state->setFocusedCallId(1);
	ring(5);
	EXPECT_EQ(h.state->focusedCallId(), 1);
	h.state->setFocusedCallId(std::nullopt);
	ring(6);
	EXPECT_EQ(h.state->focusedCallId(), 6);
}

TEST_F(Incoming, PopupFollowsItsSwitch)
{
	ring(5);
	EXPECT_THAT(h.presenter->popups, ElementsAre("show 5 incoming-call"));
	EXPECT_TRUE(h.log->has("Incoming call popup shown call=5 reason=incoming-call"));
	h.state->updateSettings([](AppSettings &s) { s.incomingCallPopupEnabled = false; });
	h.log->lines.clear();
	h.state->showIncomingCallPopup(5, "x");
	h.main->drain();
	EXPECT_EQ(h.presenter->popups.size(), 1u);
	EXPECT_TRUE(h.log->lines.empty());
}

TEST_F(Incoming, NoPopupForACallThatStoppedRingingBeforeItsTurn)
{
	// A backlog: the call's end is queued behind its arrival, ahead of the popup.
	struct Case {
		const char *name;
		int callId;
		int engineState;
		int status;
	};
	for (const Case c : {Case{"cancelled", 5, 6, 487}, Case{"answered", 8, 5, 200}}) {
		h.presenter->popups.clear();
		h.log->lines.clear();
		h.engine->post(sip_event::incomingCall{c.callId, kIncomingAcc, "sip:bob@b.example", "Bob", "", "cid"});
		h.engine->post(sip_event::callState{c.callId, c.engineState, "", c.status, ""});
		h.engine->deliverEvents();
		h.main->drain();
		for (const auto &p : h.presenter->popups)
			EXPECT_FALSE(p.starts_with("show")) << c.name << ": " << p;
		EXPECT_FALSE(h.log->hasPrefix("Incoming call popup shown")) << c.name;
		h.deliver(sip_event::callState{c.callId, 6, "", 200, ""});
	}
	h.presenter->popups.clear();
	ring(6);
	EXPECT_THAT(h.presenter->popups, ElementsAre("show 6 incoming-call")) << "a call still ringing gets one";
}

// A case's name as a test name.
const auto caseName = [](const auto &info) {
	std::string n = info.param.name;
	for (auto &ch : n)
		if (!std::isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return n;
};

struct BusyCase {
	const char *name;
	bool whileBusy;
	NewOutgoingCallPolicy policy;
	bool othersOnHold;
	std::vector<std::string> holds;
	const char *log;
	std::optional<std::set<int>> conference;
	bool answered;
};

std::ostream &operator<<(std::ostream &os, const BusyCase &c)
{
	return os << c.name;
}

class AutoAnswerWhileBusy : public Incoming, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(AutoAnswerWhileBusy, FollowsThePolicy)
{
	const auto &c = GetParam();
	h.state->updateSettings([&](AppSettings &s) {
		s.incomingCallPolicy = IncomingCallPolicy::autoAnswer;
		s.autoAnswerDelaySeconds = 2;
	});
	ring(5);
	connected(1, c.othersOnHold);
	connected(2, c.othersOnHold);
	h.state->updateSettings([&](AppSettings &s) {
		s.autoAnswerWhileBusy = c.whileBusy;
		s.autoAnswerWhileBusyPolicy = c.policy;
	});
	h.engine->clearCommands();
	h.main->advance(std::chrono::seconds(2));
	std::vector<std::string> holds;
	for (const auto &cmd : h.engine->commands("hold"))
		holds.push_back(json::dump(cmd.args["callId"]));
	EXPECT_EQ(holds, c.holds) << c.name;
	EXPECT_TRUE(h.log->has(c.log)) << c.name;
	auto pending = h.state->callBook().pendingConferenceWith;
	EXPECT_EQ(pending.contains(5) ? std::optional<std::set<int>>(pending.at(5)) : std::nullopt, c.conference)
		<< c.name;
	EXPECT_EQ(sent().size(), c.answered ? 1u : 0u) << c.name;
	if (c.answered) {
		EXPECT_EQ(lastAction(), "auto-answer") << c.name;
		EXPECT_TRUE(h.log->has("Auto-answer triggered call=5 reason=incoming-policy")) << c.name;
		EXPECT_EQ(h.state->focusedCallId(), 5) << c.name;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoAnswerWhileBusy,
	::testing::Values(BusyCase{"busy skip", false, NewOutgoingCallPolicy::parallel, false, {},
				  "Auto-answer skipped call=5 (busy) reason=incoming-policy", std::nullopt, false},
		BusyCase{"hold existing", true, NewOutgoingCallPolicy::holdExisting, false, {"1", "2"},
			"Auto-hold connected calls (pre-auto-answer) ids=[1, 2]", std::nullopt, true},
		BusyCase{"keep both", true, NewOutgoingCallPolicy::parallel, false, {},
			"Auto-answer triggered call=5 reason=incoming-policy", std::nullopt, true},
		BusyCase{"conference", true, NewOutgoingCallPolicy::conference, false, {},
			"Auto-answer conference pending newCall=5 with=[1, 2]", std::set<int>{1, 2}, true},
		BusyCase{"conference without eligible calls", true, NewOutgoingCallPolicy::conference, true, {},
			"Auto-answer conference requested but no calls are eligible", std::nullopt, true}),
	caseName);

// Answering while other calls are connected: only the answered call (and a
// conference it joins) may hear the microphone.
struct AnswerHoldCase {
	const char *name;
	std::map<int, std::set<int>> conference; // among the connected calls 1, 2, 3
	bool merge;                              // Answer & Merge instead of Answer
	std::vector<std::string> holds;
};

std::ostream &operator<<(std::ostream &os, const AnswerHoldCase &c)
{
	return os << c.name;
}

class AnswerWhileConnected : public Incoming, public ::testing::WithParamInterface<AnswerHoldCase> {
protected:
	std::vector<std::string> commandsOf(const char *name)
	{
		std::vector<std::string> out;
		for (const auto &cmd : h.engine->commands(name))
			out.push_back(json::dump(cmd.args["callId"]));
		return out;
	}
	std::vector<std::string> holdAndAnswerOrder()
	{
		std::vector<std::string> out;
		for (const auto &cmd : h.engine->commands())
			if (cmd.name == "hold" || cmd.name == "answer")
				out.push_back(cmd.name + " " + json::dump(cmd.args["callId"]));
		return out;
	}
};

TEST_P(AnswerWhileConnected, HoldsTheOthersUntilTheAnsweredCallEnds)
{
	const auto &c = GetParam();
	connected(1);
	connected(2);
	connected(3);
	connected(4, true); // held by the user: never resumed for us
	h.state->conferencePeersByCallId.set(c.conference);
	ring(5);
	h.state->setFocusedCallId(5);
	h.engine->clearCommands();
	if (c.merge)
		h.state->answerAndMerge();
	else
		h.state->answer(5, "popup-answer");

	EXPECT_EQ(commandsOf("hold"), c.holds) << c.name;
	ASSERT_EQ(holdAndAnswerOrder().back(), "answer 5") << c.name << ": the holds go out first";
	for (const auto &id : c.holds) {
		EXPECT_TRUE(h.state->call(std::stoi(id))->onHold) << c.name << " call " << id;
		EXPECT_TRUE(h.state->outgoingCallOperationIntents.hasAutoHoldClaim(std::stoi(id)))
			<< c.name << " call " << id;
	}

	h.engine->clearCommands();
	h.deliver(sip_event::callState{5, 6, "", 200, ""});
	EXPECT_EQ(commandsOf("resume"), c.holds) << c.name << ": the end of the answered call resumes them";
	EXPECT_TRUE(h.state->call(4)->onHold) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerWhileConnected,
	::testing::Values(AnswerHoldCase{"answer", {}, false, {"1", "2", "3"}},
		AnswerHoldCase{"answer beside a conference", {{1, {2}}, {2, {1}}}, false, {"1", "2", "3"}},
		AnswerHoldCase{"answer and merge", {}, true, {}}),
	caseName);

TEST_F(Incoming, AnsweredCallKeepsAHoldItSharesWithAnEarlierCall)
{
	connected(1);
	connected(2, true);
	connected(3);
	// Call 2 is held for an outgoing call that became call 3.
	(void)h.state->outgoingCallOperationIntents.recordHold("OP", {2}, {});
	(void)h.state->outgoingCallOperationIntents.consumeCreated("OP", 3);
	ring(5);
	h.engine->clearCommands();
	h.state->answer(5, "answer");
	EXPECT_THAT(h.engine->commands("hold"), ::testing::SizeIs(2));

	h.deliver(sip_event::callState{3, 6, "", 200, ""});
	EXPECT_TRUE(h.state->call(2)->onHold) << "still held while the answered call runs";
	h.deliver(sip_event::callState{5, 6, "", 200, ""});
	EXPECT_FALSE(h.state->call(1)->onHold);
	EXPECT_FALSE(h.state->call(2)->onHold);
}

TEST_F(Incoming, TheUserTakingOverAHoldKeepsItAfterTheAnsweredCallEnds)
{
	connected(1);
	connected(2);
	ring(5);
	h.state->answer(5, "answer");
	h.state->toggleHold(2); // resumed by hand: call 1 stays held, 2 is the user's
	h.state->toggleHold(2);
	h.engine->clearCommands();
	h.deliver(sip_event::callState{5, 6, "", 200, ""});
	std::vector<std::string> resumed;
	for (const auto &cmd : h.engine->commands("resume"))
		resumed.push_back(json::dump(cmd.args["callId"]));
	EXPECT_THAT(resumed, ElementsAre("1"));
	EXPECT_TRUE(h.state->call(2)->onHold);
}

TEST_F(Incoming, DoNotDisturbAfterSchedulingStopsTheAutomaticAnswer)
{
	h.state->updateSettings([](AppSettings &s) {
		s.incomingCallPolicy = IncomingCallPolicy::autoAnswer;
		s.autoAnswerDelaySeconds = 3;
	});
	ring(5);
	EXPECT_TRUE(h.log->has("Scheduled auto-answer call=5 delay=3s reason=incoming-policy"));
	h.state->updateSettings([](AppSettings &s) { s.doNotDisturb = true; });
	h.main->advance(std::chrono::seconds(3));
	EXPECT_TRUE(sent().empty());
	EXPECT_FALSE(h.state->callBook().pendingAutoAnswer.contains(5));
}

TEST_F(Incoming, AutomaticRejectionsSendTheirCodesUnlessTheUserAnsweredFirst)
{
	ring(5);
	h.state->scheduleAutoReject(5, 5, "dnd");
	h.main->advance(std::chrono::seconds(5));
	EXPECT_THAT(sent(), ElementsAre("reject 5 480"));
	EXPECT_EQ(lastAction(), "auto-reject");
	EXPECT_TRUE(h.log->has("Auto-reject triggered call=5 reason=dnd"));

	ring(6);
	h.state->scheduleAutoReject(6, 5, "account-auto-reject");
	h.main->advance(std::chrono::seconds(5));
	EXPECT_THAT(sent(), ElementsAre("reject 5 480", "reject 6 486"));

	ring(7);
	h.state->scheduleAutoReject(7, 5, "incoming-policy");
	h.state->answer(7, "answer");
	h.main->advance(std::chrono::seconds(5));
	EXPECT_THAT(sent(), ElementsAre("reject 5 480", "reject 6 486", "answer 7 200"));
}

// The delay fields have no upper bound: a count too large for the queue's
// nanoseconds must not wrap round to an answer or a rejection at once.
TEST_F(Incoming, AVeryLongAutomaticDelayDoesNotActEarly)
{
	h.state->updateSettings([](AppSettings &s) { s.incomingCallPolicy = IncomingCallPolicy::autoAnswer; });
	int callId = 20;
	for (std::int64_t seconds : {std::int64_t(10'000'000'000), std::numeric_limits<std::int64_t>::max()}) {
		h.state->updateSettings([seconds](AppSettings &s) { s.autoAnswerDelaySeconds = seconds; });
		ring(++callId);
		ring(++callId);
		h.state->scheduleAutoReject(callId, seconds, "incoming-policy");
		h.main->advance(std::chrono::hours(24));
		EXPECT_THAT(sent(), IsEmpty()) << seconds;
	}
}

// ---- selection

TEST_F(Incoming, FocusedOrLatestCall)
{
	EXPECT_EQ(h.state->focusedOrLatestCallId(), std::nullopt);
	connected(1);
	connected(2);
	connected(3);
	h.state->setFocusedCallId(std::nullopt);
	EXPECT_EQ(h.state->focusedOrLatestCallId(), 3);
	EXPECT_EQ(h.state->focusedOrLatestCall()->id(), 3);
	h.state->setFocusedCallId(9);
	EXPECT_EQ(h.state->focusedOrLatestCallId(), 9) << "an ended call keeps the focus id";
	EXPECT_EQ(h.state->focusedOrLatestCall(), std::nullopt);
}

TEST_F(Incoming, LinesOfCallsAndTheSelectedLine)
{
	EXPECT_EQ(h.state->selectedAccount()->id, "a");
	h.state->selectedAccountId.set("removed");
	EXPECT_EQ(h.state->selectedAccount()->id, "a") << "the first line";

	auto list = h.state->callList();
	list.push_back(
		ActiveCall(1, CallDirection::incoming, "sip:x@x", CallState::confirmed, true, false, false, false));
	h.state->setCalls(list);
	h.state->callBook().accountId[1] = "b";
	EXPECT_EQ(h.state->account(1)->id, "b") << "the line recorded at creation";
	EXPECT_EQ(h.state->account(42)->id, "a") << "an unknown call takes the selected line";
	h.state->callBook().accountId[1] = "gone";
	EXPECT_EQ(h.state->account(1), std::nullopt);

	h.state->accounts.set({});
	EXPECT_EQ(h.state->selectedAccount(), std::nullopt);
}

TEST_F(Incoming, LocalSipPort)
{
	struct Case {
		std::uint32_t port;
		bool standard;
		std::optional<int> expected;
	};
	for (const Case c :
		{Case{0, true, 5060}, Case{0, false, std::nullopt}, Case{5080, false, 5080}, Case{5080, true, 5080}}) {
		SipStackSettings s;
		s.sipListenPort = c.port;
		s.useStandardSipPorts = c.standard;
		h.state->lastSipStackStartSettings = s;
		EXPECT_EQ(h.state->localSipPort(), c.expected) << c.port << " " << c.standard;
	}
}

TEST_F(Incoming, MuteAllTouchesOnlyConnectedCalls)
{
	ring(5);
	connected(1);
	h.state->setAllCallsMuted(true);
	EXPECT_TRUE(h.state->call(1)->muted);
	EXPECT_FALSE(h.state->call(5)->muted);
	EXPECT_TRUE(h.state->isMuted.get());
	ASSERT_EQ(h.engine->commandCount("mute"), 1u);
	EXPECT_EQ(h.engine->lastCommand("mute")->args, (Json{{"callId", 1}, {"mute", true}}));
}

} // namespace
} // namespace rovuzo
