// Outgoing calls from the dial field to the INVITE: cleaning, refusals, the
// new-call question, readiness, automatic holds and the call parked until its
// line registers, against the fake engine on a manual clock.
#include "fake_app_services.h"

#include <rovuzo/app/links/call_links.h>
#include <rovuzo/core/diagnostics/privacy.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;

// The log lines checked here show a target as this fingerprint, so the expected lines are built
// with it; a plain number would not match.
std::string fp(const std::string &value)
{
	return SipDiagnosticPrivacy::endpointFingerprint(value);
}

using Result = SipEngineCommandResult;

// One line with TLS; the transport is why a dialled number is expected to end in ;transport=tls in
// the INVITE's address.
const std::string kPlaceLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
			       "transport=tls\n";

class PlaceCall : public ::testing::Test {
protected:
	// The records of commands, log and calls are emptied after setup, so a test counts what it
	// causes itself; emitted is not emptied. The line is still unregistered here, so dialling
	// without registered() leads to a registration first.
	PlaceCall()
	{
		h.start(kPlaceLine);
		h.engine->resolveAll(Result::success());
		h.main->drain();
		h.engine->clearCommands();
		h.log->lines.clear();
		h.calls->clear();
	}
	void registered() { h.registered("a"); }
	void dial(const std::string &text, std::optional<NewOutgoingCallPolicy> policy = std::nullopt)
	{
		h.state->dialString.set(text);
		h.state->requestCall(policy);
	}
	static ActiveCall callIn(int id, CallState state, bool onHold = false)
	{
		return ActiveCall(id, std::string("a"), CallDirection::outgoing, "sip:x@x", std::nullopt, std::nullopt,
			state, true, onHold, false, std::nullopt, false);
	}
	std::vector<std::string> engineCalls(std::string_view name) const
	{
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands(name))
			out.push_back(json::dump(c.args["callId"]));
		return out;
	}
	StateHarness h;
};

TEST_F(PlaceCall, AReadyLineGetsTheInviteAtOnce)
{
	registered();
	// Blanks, brackets and the hyphen go, the leading plus stays: the field's text becomes
	// +49301234567 for the address, the display and the last target.
	dial("  +49 (30) 123-45 67 ");
	ASSERT_EQ(h.engine->commandCount("makeCall"), 1u);
	const auto invite = *h.engine->lastCommand("makeCall");
	EXPECT_EQ(invite.args["accId"], 1);
	EXPECT_EQ(invite.args["uri"], "sip:+49301234567@a.example;transport=tls");
	EXPECT_EQ(invite.args["display"], "+49301234567");
	ASSERT_TRUE(invite.context);
	// A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. The operation and the
	// call get different ones, and the next two log lines must carry both from the same context.
	EXPECT_EQ(invite.context->operationId.size(), 36u);
	EXPECT_NE(invite.context->operationId, invite.context->callUUID);
	EXPECT_TRUE(h.log->has("Call requested operationId=" + invite.context->operationId + " callUUID=" +
			       invite.context->callUUID + " target=" + fp("+49301234567") + " accountId=a"));
	EXPECT_TRUE(h.log->has("Place call flow operationId=" + invite.context->operationId +
			       " callUUID=" + invite.context->callUUID + " target=" + fp("+49301234567") +
			       " policy=ask reason=default"));
	EXPECT_TRUE(h.log->hasPrefix("Call context operationId=" + invite.context->operationId));
	EXPECT_EQ(h.state->dialString.get(), "");
	EXPECT_EQ(h.state->lastDialedTarget, "+49301234567");
	EXPECT_EQ(h.state->pendingOutgoingDisplayTarget, "+49301234567");
	EXPECT_EQ(h.emitted.front().name, "call.requested");
	EXPECT_TRUE(h.called("audio.startOutgoingPrewarm place-call"));
	EXPECT_EQ(h.engine->commandCount("applyCodecPreferences"), 1u);
}

TEST_F(PlaceCall, AnEmptyRequestOffersTheLastTargetAgain)
{
	dial("   ");
	EXPECT_EQ(h.state->dialString.get(), "");
	EXPECT_TRUE(h.log->lines.empty());
	registered();
	dial("100");
	// After a call the same blanks bring back 100 but send no second INVITE: the user has to ask
	// again.
	dial(" \t");
	EXPECT_EQ(h.state->dialString.get(), "100");
	EXPECT_EQ(h.engine->commandCount("makeCall"), 1u);
}

// arrange runs on a registered line, so the case's own condition is what stops the call. An empty
// error means that the refusal leaves no text and the older one is cleared.
struct RefusalCase {
	const char *name;
	std::function<void(StateHarness &)> arrange;
	std::string target;
	std::optional<std::string> error;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c)
{
	return os << c.name;
}

class PlaceCallRefusal : public PlaceCall, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlaceCallRefusal, RefusesWithTheTextAndDropsTheCapture)
{
	const auto &c = GetParam();
	registered();
	// Set so that a refusal must replace it or, as with the microphone, clear it; a field that was
	// empty from the start would not show the difference.
	h.state->profileError.set("an older error");
	c.arrange(h);
	h.state->dialString.set(c.target);
	// A full capture is asked for along with the call. A refused call must not leave it armed for
	// the next one, so both the pending policy and the engine's last capture command are checked
	// below.
	h.state->requestCall(std::nullopt, SipCapturePolicy{SipCaptureContentMode::full});
	EXPECT_EQ(h.state->profileError.get(), c.error) << c.name;
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u) << c.name;
	EXPECT_EQ(h.state->pendingDial, std::nullopt) << c.name;
	EXPECT_EQ(h.state->dialString.get(), c.target) << c.name << ": the target stays to be corrected";
	EXPECT_EQ(h.state->pendingOutgoingSipCapturePolicy(), std::nullopt) << c.name;
	EXPECT_EQ(h.engine->lastCommand("setSipTraceCaptureEnabled")->args["enabled"], false) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceCallRefusal,
	::testing::Values(RefusalCase{"microphone", [](StateHarness &s) { s.audio->microphoneGranted = false; }, "100",
				  std::nullopt},
		RefusalCase{"devices missing", [](StateHarness &s) { s.audio->devices.reset(); }, "100",
			"Selected devices are not available; cannot start call"},
		RefusalCase{"profile request waits", [](StateHarness &s) { s.audio->deferProfileRequest = true; },
			"100", "Selected devices are not available; cannot start call"},
		RefusalCase{"option-like target", [](StateHarness &) {}, "--help",
			"Call target refused: it must not begin with \"-\""},
		RefusalCase{"option after blanks", [](StateHarness &) {}, "  -x",
			"Call target refused: it must not begin with \"-\""},
		RefusalCase{"control character", [](StateHarness &) {}, std::string("100\n200"),
			"Call target refused: it holds control characters"},
		RefusalCase{"escape character", [](StateHarness &) {}, std::string("sip:bob\x1b@b.example"),
			"Call target refused: it holds control characters"},
		RefusalCase{"double at with a blank host", [](StateHarness &) {}, "sip:bob@@x y",
			"Not a valid SIP address: it holds blanks"},
		RefusalCase{"double at", [](StateHarness &) {}, "sip:bob@@xy",
			"Not a valid SIP address: it holds more than one \"@\""}),
	[](const auto &info) {
		// GoogleTest accepts only letters, digits and underscores in these names, so "devices
		// missing" becomes devices_missing. The names must also stay unique after this change. The
		// cast to unsigned char is needed because isalnum is undefined for negative characters.
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!std::isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return n;
	});

TEST_F(PlaceCall, ConnectedCallsAskFirstUnlessOverridden)
{
	registered();
	// Call 1 is held but confirmed and counts; call 2 is ringing and does not, hence a
	// connectedCallCount of 1.
	h.state->setCalls({callIn(1, CallState::confirmed, true), callIn(2, CallState::ringing)});
	dial("100");
	auto prompt = h.state->outgoingCallPolicyPrompt.get();
	ASSERT_TRUE(prompt);
	EXPECT_EQ(prompt->connectedCallCount, 1) << "a held call still counts";
	EXPECT_EQ(prompt->target, "100");
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);

	// The field edited while the question is open keeps its text.
	h.state->dialString.set("200");
	// The answer takes up the operation begun before the question, so the INVITE carries the
	// prompt's operationId, and the 200 typed meanwhile is not cleared with it. The second
	// argument true stores the choice in the settings and the configuration text.
	h.state->resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy::parallel, true);
	EXPECT_EQ(h.state->outgoingCallPolicyPrompt.get(), std::nullopt);
	ASSERT_EQ(h.engine->commandCount("makeCall"), 1u);
	EXPECT_EQ(h.engine->lastCommand("makeCall")->context->operationId, prompt->context.operationId);
	EXPECT_EQ(h.state->dialString.get(), "200");
	EXPECT_EQ(h.state->setting<&AppSettings::newOutgoingCallPolicy>(), NewOutgoingCallPolicy::parallel);
	EXPECT_THAT(*h.configuration->text, HasSubstr("parallel"));

	dial("300");
	EXPECT_EQ(h.state->outgoingCallPolicyPrompt.get(), std::nullopt) << "remembered";
	EXPECT_EQ(h.engine->commandCount("makeCall"), 2u);
	h.state->resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy::parallel, false);
	EXPECT_EQ(h.engine->commandCount("makeCall"), 2u) << "no open question";

	// Back to ask, so that parallel for 400 can come only from the argument and the log must say
	// reason=override.
	h.state->updateSettings([](AppSettings &s) { s.newOutgoingCallPolicy = NewOutgoingCallPolicy::ask; });
	dial("400", NewOutgoingCallPolicy::parallel);
	EXPECT_TRUE(h.log->hasPrefix("Place call flow"));
	EXPECT_THAT(h.log->lines.back(), Not(HasSubstr("Place call flow")));
	EXPECT_EQ(h.engine->commandCount("makeCall"), 3u);
	EXPECT_EQ(h.log->count("Place call flow"), 3);
	bool override = false;
	// The ids in the line are not known here, so its start and end are matched. Other lines follow
	// it, which is why looking at lines.back() is not enough.
	for (const auto &l : h.log->lines)
		override = override || (l.starts_with("Place call flow") &&
					       l.ends_with("target=" + fp("400") + " policy=parallel reason=override"));
	EXPECT_TRUE(override);
}

TEST_F(PlaceCall, HoldExistingHoldsOnlyConnectedCallsAndResumesThemOnFailure)
{
	registered();
	// Call 1 is the one to hold: 2 is held already and 3 is not connected yet. Had the app noted 2
	// as its own hold, the failure below would resume a call the user had put on hold.
	h.state->setCalls({callIn(1, CallState::confirmed), callIn(2, CallState::confirmed, true),
		callIn(3, CallState::connecting)});
	dial("100", NewOutgoingCallPolicy::holdExisting);
	EXPECT_TRUE(h.log->has("Auto-hold connected calls (pre-outgoing-invite) ids=[1]"));
	EXPECT_THAT(engineCalls("hold"), ElementsAre("1"));
	EXPECT_TRUE(h.state->call(1)->onHold);
	const auto invite = *h.engine->lastCommand("makeCall");

	h.deliver(sip_event::callPlacementFailed{1, "100", 500, *invite.context});
	EXPECT_THAT(engineCalls("resume"), ElementsAre("1")) << "call 2 was held by the user";
	EXPECT_FALSE(h.state->call(1)->onHold);
	EXPECT_TRUE(h.state->call(2)->onHold);
	EXPECT_TRUE(h.log->has("Resume automatic outgoing-call holds reason=operation=" + invite.context->operationId +
			       " engine-call-create-failed ids=[1]"));
}

TEST_F(PlaceCall, AHoldTheUserEndedIsNotResumedAgain)
{
	registered();
	h.state->setCalls({callIn(1, CallState::confirmed)});
	dial("100", NewOutgoingCallPolicy::holdExisting);
	const auto invite = *h.engine->lastCommand("makeCall");
	// Stands for the user's resume: the call is shown unheld again, while the operation's
	// automatic hold may still be on record. A failure must then send no resume.
	h.state->setCalls({callIn(1, CallState::confirmed, false)});
	h.state->resumeAutoHeldCallsAfterFailure(invite.context->operationId, "test");
	EXPECT_EQ(h.engine->commandCount("resume"), 0u);
}

TEST_F(PlaceCall, ConferenceRecordsTheUnheldCallsWithTheFocus)
{
	registered();
	// Calls 1 and 2 are confirmed and not held, so they become participants; 3 is held and stays
	// out. Nothing is put on hold under this policy.
	h.state->setCalls({callIn(1, CallState::confirmed), callIn(2, CallState::confirmed),
		callIn(3, CallState::confirmed, true)});
	h.state->setFocusedCallId(2);
	dial("100", NewOutgoingCallPolicy::conference);
	const auto invite = *h.engine->lastCommand("makeCall");
	EXPECT_EQ(h.engine->commandCount("hold"), 0u);
	auto intent = h.state->outgoingCallOperationIntents.consumeCreated(invite.context->operationId, 9);
	ASSERT_TRUE(intent && intent->conference);
	EXPECT_EQ(intent->conference->participantCallIds, (std::set<int>{1, 2}));
	EXPECT_EQ(intent->conference->preferredFocusCallId, 2);
}

TEST_F(PlaceCall, ALineReMappedByTheCodecStepGetsNoInvite)
{
	registered();
	// The codec step runs inside placement, so the handler can move account a to engine id 8 after
	// placement has begun with id 1. The INVITE for the old id must not go out, and the user sees
	// neither an error nor a parked call.
	h.engine->setCommandHandler([&](const FakeSipEngine::Command &c) {
		if (c.name == "applyCodecPreferences")
			h.mapAccount(8, "a");
	});
	dial("100");
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);
	EXPECT_EQ(h.state->pendingDial, std::nullopt);
	EXPECT_TRUE(h.log->hasPrefix("Outgoing call placement mutation authorization refused operationId="));
}

struct ReadinessCase {
	const char *name;
	std::function<void(AppState &)> arrange;
	bool ready;
};

std::ostream &operator<<(std::ostream &os, const ReadinessCase &c)
{
	return os << c.name;
}

class Readiness : public PlaceCall, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, OfTheLine)
{
	// The fixture leaves the line mapped but without a route or registration, as the case with no
	// state shows by being unready; so arrange alone decides the outcome.
	GetParam().arrange(*h.state);
	EXPECT_EQ(h.state->isAccountReadyForCall("a"), GetParam().ready) << GetParam().name;
}

void route(AppState &s, bool registeredFlag, bool usable)
{
	SipRegistrationRouteState r;
	r.registered = registeredFlag;
	r.usable = usable;
	s.registrationRouteByAccountId.set({{"a", r}});
}

void registration(AppState &s, std::int64_t code, bool hadSuccess)
{
	RegistrationState r;
	r.statusCode = code;
	// Readiness during a refresh depends on lastOKAt being set, not on its time, so the epoch
	// value will do.
	if (hadSuccess)
		r.lastOKAt = WallTime{};
	s.registrationByAccountId.set({{"a", r}});
}

INSTANTIATE_TEST_SUITE_P(Cases, Readiness,
	::testing::Values(ReadinessCase{"usable route", [](AppState &s) { route(s, true, true); }, true},
		ReadinessCase{"registered but not usable despite a 200",
			[](AppState &s) {
				// Where a route is known it outranks the registration: 200 with an unusable route
				// is not ready, 200 without a route is. A 100 counts when an earlier success
				// exists.
				registration(s, 200, true);
				route(s, true, false);
			},
			false},
		ReadinessCase{"200 without a route", [](AppState &s) { registration(s, 200, true); }, true},
		ReadinessCase{
			"refresh after an earlier success", [](AppState &s) { registration(s, 100, true); }, true},
		ReadinessCase{
			"first registration in progress", [](AppState &s) { registration(s, 100, false); }, false},
		ReadinessCase{"no state at all", [](AppState &) {}, false},
		ReadinessCase{"modification in flight",
			[](AppState &s) {
				// This case and the three after it start from a usable route, which alone would be
				// ready, so the added obstacle is what turns the answer.
				route(s, true, true);
				s.pendingAccountModificationById.insert_or_assign(
					"a", PendingAccountModification{Uuid::random(), s.accounts.get()[0], 0});
			},
			false},
		ReadinessCase{"commit gate",
			[](AppState &s) {
				route(s, true, true);
				s.accountRouteCommitGate.begin("a", 4);
			},
			false},
		ReadinessCase{"configuration not synchronised",
			[](AppState &s) {
				route(s, true, true);
				auto list = s.accounts.get();
				list[0].name = "Changed";
				s.accounts.set(list);
			},
			false},
		ReadinessCase{"unmapped",
			[](AppState &s) {
				route(s, true, true);
				s.engineAccIdByAccountId.clear();
			},
			false}),
	[](const auto &info) {
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!std::isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return n;
	});

// ---- the parked call

TEST_F(PlaceCall, AParkedCallIsPlacedWhenTheRouteBecomesUsable)
{
	h.audio->prepScheduled = true;
	dial("100");
	ASSERT_TRUE(h.state->pendingDial);
	// A copy, since the context is compared after the call has left the parked state; the INVITE
	// must carry the same operation and call ids.
	const auto context = h.state->pendingDial->context;
	EXPECT_TRUE(h.log->has(
		"Pending call deferred (default): selected account unusable operationId=" + context.operationId +
		" callUUID=" + context.callUUID + " target=" + fp("100") + " accountId=a"));
	EXPECT_TRUE(h.log->has("Selected-account registration requested operationId=" + context.operationId +
			       " callUUID=" + context.callUUID + " accountId=a accId=1 reason=default"));
	EXPECT_EQ(h.engine->commandCount("refreshAccountRegistrationRouteForCall"), 1u);
	EXPECT_EQ(h.state->registrationStatus.get(), "Registering\u2026");
	EXPECT_TRUE(h.called("audio.startAudioDevicePrep pending-reg:default"));
	std::vector<std::string> names;
	for (const auto &e : h.emitted)
		names.push_back(e.name);
	EXPECT_THAT(names, ::testing::IsSupersetOf({"call.registration_required", "registration.requested_for_call"}));

	// 3 s is inside the 12 s limit. The later 20 s bring the total to 23 s, past the point where
	// an uncancelled time-out would have logged.
	h.main->advance(std::chrono::seconds(3));
	SipRegistrationRouteState s;
	s.registered = s.usable = true;
	h.deliver(sip_event::registrationRoute{1, s, 1});
	ASSERT_EQ(h.engine->commandCount("makeCall"), 1u);
	EXPECT_EQ(*h.engine->lastCommand("makeCall")->context, context);
	EXPECT_TRUE(h.log->hasPrefix(
		"Placing pending call (registration-route-usable) operationId=" + context.operationId));
	EXPECT_EQ(h.state->pendingDialRegistrationToken, std::nullopt);
	h.main->advance(std::chrono::seconds(20));
	EXPECT_FALSE(h.log->hasPrefix("Selected-account registration timed out")) << "the time-out was cancelled";
}

TEST_F(PlaceCall, AParkedCallFailsAfterTwelveSeconds)
{
	dial("100");
	const auto context = h.state->pendingDial->context;
	// 11999 ms keeps the call and the next 1 ms ends it, so the limit is exactly 12000 ms from the
	// dial.
	h.main->advance(std::chrono::milliseconds(11999));
	EXPECT_TRUE(h.state->pendingDial);
	h.main->advance(std::chrono::milliseconds(1));
	EXPECT_EQ(h.state->pendingDial, std::nullopt);
	EXPECT_EQ(h.state->profileError.get(), "Selected account could not register: Registration timed out; native "
					       "recovery continues in the background");
	EXPECT_TRUE(h.log->has("Selected-account registration timed out operationId=" + context.operationId +
			       " callUUID=" + context.callUUID + " accountId=a"));
	// Though no INVITE was sent, the attempt gets a journal record of its own: a created event and
	// an end. The status code is empty because the registration timed out without an answer to
	// take one from.
	ASSERT_EQ(h.journal->events.size(), 2u);
	EXPECT_EQ(h.journal->events[0].kind(), CallJournalEventKind::callCreated);
	EXPECT_EQ(h.journal->events[0].callUUID(), context.callUUID);
	EXPECT_EQ(h.journal->events[0].direction, "outgoing");
	EXPECT_EQ(h.journal->events[0].remoteURI, "100");
	EXPECT_EQ(h.journal->events[1].state, "disconnected");
	EXPECT_EQ(h.journal->events[1].reason, "Registration failed before INVITE");
	EXPECT_EQ(h.journal->events[1].statusCode, std::nullopt);
	EXPECT_EQ(h.emitted.back().name, "call.failed_before_invite");
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
}

TEST_F(PlaceCall, ATimeOutWhileOfflineKeepsTheCallParked)
{
	dial("100");
	// Offline, the time-out uses up its token but does not fail the call, since registering is not
	// possible without a network.
	h.state->networkIsOnline.set(false);
	h.main->advance(std::chrono::seconds(12));
	EXPECT_TRUE(h.state->pendingDial);
	EXPECT_EQ(h.state->pendingDialRegistrationToken, std::nullopt);
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);
}

TEST_F(PlaceCall, ANewerParkedCallReplacesTheFirst)
{
	dial("100");
	const auto first = h.state->pendingDial->context;
	// The first call is dialled at 0 s and the second at 6 s, so their limits lie at 12 s and 18
	// s. At 12 s the old time-out must not touch the newer call; at 18 s the new one ends it.
	h.main->advance(std::chrono::seconds(6));
	dial("200");
	EXPECT_NE(h.state->pendingDial->context, first);
	h.main->advance(std::chrono::seconds(6));
	EXPECT_TRUE(h.state->pendingDial) << "the first call's time-out does nothing";
	h.main->advance(std::chrono::seconds(6));
	EXPECT_EQ(h.state->pendingDial, std::nullopt);
}

TEST_F(PlaceCall, AFinalRegistrationFailureEndsTheParkedCall)
{
	dial("100");
	// Unlike the time-out, a 403 ends the wait at once, and its code and text go into the
	// journal's end.
	h.deliver(sip_event::registration{1, 403, "Forbidden"});
	EXPECT_EQ(h.state->pendingDial, std::nullopt);
	EXPECT_EQ(h.state->profileError.get(),
		"Selected account could not register: a.example refused Account. Check the user name and password.");
	EXPECT_EQ(h.journal->events.back().statusCode, 403);
	EXPECT_EQ(h.journal->events.back().statusText, "Forbidden");
}

TEST_F(PlaceCall, RegistrationOnDemandAsksTheEngineOnlyWhenNeeded)
{
	// A route being worked on only needs a fresh report.
	SipRegistrationRouteState working;
	working.requestPending = true;
	h.state->registrationRouteByAccountId.set({{"a", working}});
	dial("100");
	EXPECT_EQ(h.engine->commandCount("requestAccountRegistrationRouteState"), 1u);
	EXPECT_EQ(h.engine->commandCount("refreshAccountRegistrationRouteForCall"), 0u);

	// A line the engine did not know yet registers by itself.
	h.state->engineAccIdByAccountId.clear();
	h.engine->clearCommands();
	dial("200");
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 1u);
	EXPECT_EQ(h.engine->commandCount("refreshAccountRegistrationRouteForCall"), 0u);
	EXPECT_EQ(h.engine->commandCount("requestAccountRegistrationRouteState"), 0u);

	// Offline the request waits without a time-out.
	h.state->networkIsOnline.set(false);
	h.state->registerSelectedAccountForCall("x");
	EXPECT_TRUE(h.log->hasPrefix("Selected-account registration deferred offline operationId="));
	EXPECT_TRUE(h.log->lines.back().ends_with(" accountId=a reason=x"));
}

TEST_F(PlaceCall, AnUnloadableLineFailsTheCallAtOnce)
{
	auto list = h.state->accounts.get();
	// A disabled line cannot be loaded, so there is nothing to wait for and the call fails inside
	// dial, with no clock advance.
	list[0].enabled = false;
	h.state->accounts.set(list);
	// Set so that the status put back can be told from the "Registering" text that a parked call
	// shows.
	h.state->registrationStatus.set("No account configured");
	dial("100");
	EXPECT_EQ(h.state->profileError.get(),
		"Selected account could not register: Selected account could not be loaded");
	// Nothing registers: the status shown before comes back.
	EXPECT_EQ(h.state->registrationStatus.get(), "No account configured");
	EXPECT_TRUE(h.log->hasPrefix("Pending call failed before INVITE operationId="));
	EXPECT_TRUE(h.log->lines.back().ends_with("registration=Selected account could not be loaded"));
}

// ---- call links and the command line

TEST_F(PlaceCall, CallLinksFillTheDialFieldWithoutDialling)
{
	registered();
	// The link's maddr and its headers are dropped, and the log names what was dropped. The rest
	// waits in the field; opening a link sends no INVITE.
	EXPECT_TRUE(h.state->openURL("sip:bob@a.example;maddr=203.0.113.9?Subject=x"));
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
	EXPECT_EQ(h.state->dialString.get(), "sip:bob@a.example");
	EXPECT_TRUE(h.log->has(
		"Open URL scheme=sip dial=" + fp("sip:bob@a.example") + " sipCapture=none dropped=maddr,headers"));
	// The target may appear in the log only as a fingerprint, so the name from the link must be in
	// none of its lines.
	for (const auto &line : h.log->lines)
		EXPECT_EQ(line.find("bob"), std::string::npos) << line;

	// Only the user's Call places it.
	h.state->requestCall();
	ASSERT_EQ(h.engine->commandCount("makeCall"), 1u);
	// A complete address goes out as it stands, without the transport that a bare number gets from
	// the line.
	EXPECT_EQ(h.engine->lastCommand("makeCall")->args["uri"], "sip:bob@a.example");
	EXPECT_FALSE(h.state->pendingOutgoingSipCapturePolicy());
}

TEST_F(PlaceCall, CallLinksRefuseUnsafeTextAndIgnoreOtherSchemes)
{
	registered();
	for (const std::string link : {"sip:bob\r\n@b.example", "--call", "callto:-x@y.example"}) {
		h.state->profileError.set(std::nullopt);
		EXPECT_FALSE(h.state->openURL(link)) << link;
		EXPECT_EQ(h.state->dialString.get(), "") << link;
		EXPECT_THAT(h.state->profileError.get().value_or(""), HasSubstr("Call target refused")) << link;
	}
	h.state->profileError.set(std::nullopt);
	// A tel link that holds nothing after cleaning is ignored with a log line and no error, unlike
	// the callto link above, which is refused with a text.
	EXPECT_FALSE(h.state->openURL("tel:--help"));
	EXPECT_TRUE(h.log->has("Open URL ignored (empty after sanitize) scheme=tel url=" + fp("tel:--help")));
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);
	EXPECT_FALSE(h.state->openURL("mailto:bob@b.example"));
	EXPECT_TRUE(h.log->has("Open URL ignored scheme=mailto url=" + fp("mailto:bob@b.example")));
	const auto lines = h.log->lines.size();
	EXPECT_FALSE(h.state->openURL("no scheme here"));
	EXPECT_EQ(h.log->lines.size(), lines) << "a text without a scheme is ignored silently";
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
}

TEST_F(PlaceCall, ALinksCaptureNeedsTheSettingAndGoesWithItsTargetOnly)
{
	registered();
	EXPECT_TRUE(h.state->openURL("sip:bob@a.example?sipCapture=full"));
	EXPECT_TRUE(h.log->has("Open URL sipCapture ignored: links may not arm a capture"));
	EXPECT_TRUE(h.log->has("Open URL scheme=sip dial=" + fp("sip:bob@a.example") + " sipCapture=none"));
	h.state->requestCall();
	EXPECT_FALSE(h.state->pendingOutgoingSipCapturePolicy()) << "off by default";

	h.state->updateSettings([](AppSettings &s) { s.callLinksMayArmSipCapture = true; });
	EXPECT_TRUE(h.state->openURL("tel:100?sipCapture=full"));
	EXPECT_TRUE(h.log->has("Open URL scheme=tel dial=" + fp("100") + " sipCapture=Full + SDP"));
	// The capture was asked for 100. Calling 200 must not use it, or a link could arm a capture
	// for a call it did not name.
	h.state->dialString.set("200"); // the user typed another target
	h.state->requestCall();
	EXPECT_FALSE(h.state->pendingOutgoingSipCapturePolicy());

	EXPECT_TRUE(h.state->openURL("tel:300?SIPCAPTURE=headers"));
	h.state->requestCall();
	ASSERT_TRUE(h.state->pendingOutgoingSipCapturePolicy());
	EXPECT_EQ(h.state->pendingOutgoingSipCapturePolicy()->contentMode, SipCaptureContentMode::headers);
}

TEST(PlaceCallCommandLine, AnUnsafeTargetIsNeverDialled)
{
	for (const std::string target : {"-c", "--call=evil", "100\x07"}) {
		// Built without the fixture, because the command-line target must be set before start. A
		// new harness per target keeps one refusal from showing in the next.
		StateHarness h;
		h.cli.autoCallTarget = target;
		h.start(kPlaceLine);
		// Two seconds on the manual clock give a delayed automatic call time to start, so its
		// absence means something.
		h.main->advance(std::chrono::seconds(2));
		EXPECT_FALSE(h.log->hasPrefix("Call requested ")) << target;
		EXPECT_TRUE(h.log->has("Command-line call target refused")) << target;
		EXPECT_THAT(h.state->profileError.get().value_or(""), HasSubstr("Call target refused")) << target;
		EXPECT_EQ(h.state->dialString.get(), "") << target;
	}
}

} // namespace
} // namespace rovuzo
