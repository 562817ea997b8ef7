// The state's value types, observed properties, per-setting access, the
// per-call book and the engine-event intake.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <vector>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;

// Builds a call on line "a" whose remote address comes from its id, for example "sip:4@x" for call
// 4, so that calls in one list differ.
ActiveCall makeCall(int id, CallState state = CallState::confirmed, CallDirection direction = CallDirection::outgoing)
{
	return ActiveCall(id, "a", direction, "sip:" + std::to_string(id) + "@x", std::nullopt, std::nullopt, state,
		true, false, false, std::nullopt, false);
}

// Raw values are matched exactly, letter case and separators included: "macos" is known and
// "macOS" is not. An unknown text gives an empty optional rather than a default.
TEST(AppStateTypes, RawValuesAndIdentities)
{
	EXPECT_EQ(kContactsModes.fromRaw("macOS"), std::nullopt);
	EXPECT_EQ(kContactsModes.fromRaw("macos"), ContactsMode::macOS);
	EXPECT_EQ(kIncomingWhileBusyAlerts.fromRaw("callWaiting"), std::nullopt);
	EXPECT_EQ(kIncomingWhileBusyAlerts.fromRaw("call_waiting"), IncomingWhileBusyAlert::callWaiting);
	EXPECT_EQ(kEnginePrewarmReasons.fromRaw("remote-incoming-call-prewarm"),
		EnginePrewarmReason::remoteIncomingCallPrewarm);
	EXPECT_EQ(kSystemNetworkRecoveryModes.fromRaw("restart-sip-stack"), SystemNetworkRecoveryMode::restartSipStack);
	EXPECT_EQ(kSettingsPanes.fromRaw("Accounts"), std::nullopt);

	EXPECT_EQ((TransferPrompt{12, TransferPrompt::Kind::blind}).id(), "blind-12");
	EXPECT_NE((TransferPrompt{12, TransferPrompt::Kind::blind}),
		(TransferPrompt{12, TransferPrompt::Kind::attended}));

	const WallTime at{};
	// Two events built from equal values are still unequal, so repeated lines in a list of events
	// stay distinct entries.
	EXPECT_NE(TransportEvent(at, 1, 2, "x"), TransportEvent(at, 1, 2, "x"));

	// The label depends on the bundle identifier first: the legacy one gets a suffix, the
	// application's own one replaces whatever name was given, and others show their name as it is.
	EXPECT_EQ((URLHandlerAppInfo{std::string(URLHandlerAppInfo::legacyBundleIdentifier), "Phone", std::nullopt})
			  .displayLabel(),
		"Phone (legacy)");
	EXPECT_EQ((URLHandlerAppInfo{std::string(URLHandlerAppInfo::ownBundleIdentifier), "Anything", std::nullopt})
			  .displayLabel(),
		"Rovuzo");
	EXPECT_EQ((URLHandlerAppInfo{"com.other", "Other", std::nullopt}).displayLabel(), "Other");

	// Statuses outside 0 to 3, on either side, fall back to notDetermined.
	for (auto [status, expected] :
		{std::pair{0, MicrophoneAccessState::notDetermined}, std::pair{1, MicrophoneAccessState::restricted},
			std::pair{2, MicrophoneAccessState::denied}, std::pair{3, MicrophoneAccessState::authorized},
			std::pair{4, MicrophoneAccessState::notDetermined},
			std::pair{-1, MicrophoneAccessState::notDetermined}})
		EXPECT_EQ(microphoneAccessState(status), expected) << status;
}

// A zero means that the sample carried no measurement, so it adds to the number of samples but not
// to the count, sum, minimum or maximum of the value.
TEST(AppStateTypes, StatisticsAggregateCountsOnlyPositiveValues)
{
	CallStatsAggregate aggregate;
	for (std::int64_t rtt : {20000, 0, 30000}) {
		CallStats sample;
		sample.rttMeanUsec = rtt;
		aggregate.add(sample);
	}
	EXPECT_EQ(aggregate.sampleCount, 3);
	// Three samples, of which 20000 and 30000 count, giving the sum of 50000; the zero would
	// otherwise have become the minimum.
	EXPECT_EQ(aggregate.rttMean.count, 2);
	EXPECT_EQ(aggregate.rttMean.sum, 50000);
	EXPECT_EQ(aggregate.rttMean.min, 20000);
	EXPECT_EQ(aggregate.rttMean.max, 30000);
	EXPECT_EQ(aggregate.jitterMean.count, 0);
	// With nothing counted the limits keep their starting values, the largest integer for the
	// minimum and the smallest for the maximum, so that the first real value replaces both.
	// Readers must look at the count before using them.
	EXPECT_EQ(aggregate.jitterMean.min, std::numeric_limits<std::int64_t>::max());
	EXPECT_EQ(aggregate.jitterMean.max, std::numeric_limits<std::int64_t>::min());
}

TEST(AppStateTypes, BuiltInHookSwitchBindings)
{
	const auto &b = builtInHookSwitchBindings();
	// An assertion, not an expectation, because the lines below index the list.
	ASSERT_EQ(b.size(), 3u);
	EXPECT_EQ(b[0].byteDiffs, (std::vector<HookSwitchBinding::ByteDiff>{{8, 0x02}, {10, 0x99}, {12, 0x30}}));
	EXPECT_TRUE(isReportBased(b[0]));
	EXPECT_FALSE(isReportBased(b[1]));
	EXPECT_TRUE(isReportBased(b[2]));
	EXPECT_EQ(b[2].vendorId, 0x3511);
	EXPECT_EQ(b[2].reportId, 2);
}

// Forgetting a call has to clean three kinds of records: those keyed by its id, the delayed work
// held for it, and mentions of it inside other calls' records.
TEST(CallBook, ForgetDropsEveryRecordAndCancelsWork)
{
	CallBook book;
	bool ran = false;
	ManualClock clock;
	ManualMainQueue main(clock);
	// The book holds the handle of the delayed task; forgetting the call must cancel the task, not
	// just drop the entry.
	book.pendingAutoAnswer[3] = main.postAfter(std::chrono::seconds(1), [&] { ran = true; });
	book.journalUUID[3] = "U";
	// Call 4 waits for calls 3 and 5. Forgetting call 3 takes it out of this set and leaves 5.
	book.pendingConferenceWith[4] = {3, 5};
	book.hangupRequestedAt[3] = clock.monotonicNow();
	book.journalUUID[4] = "V";
	book.forget(3);
	// Two seconds go past the one-second delay, so a task that was still alive would have run by
	// now.
	main.advance(std::chrono::seconds(2));
	EXPECT_FALSE(ran);
	EXPECT_FALSE(book.journalUUID.contains(3));
	EXPECT_TRUE(book.journalUUID.contains(4));
	EXPECT_EQ(book.pendingConferenceWith[4], (std::set<int>{5}));
	EXPECT_FALSE(book.hangupRequestedAt.contains(3));
}

TEST(CallBook, LateWindowDropsOldEntries)
{
	CallBook book;
	const MonoTime t0{};
	book.disconnectedAt[1] = t0;
	book.disconnectedAt[2] = t0 + std::chrono::seconds(20);
	// Thirty seconds after the end still counts as late, so the bound is inclusive; one second
	// more does not.
	EXPECT_TRUE(CallBook::withinLateWindow(book.disconnectedAt, 1, t0 + std::chrono::seconds(30)));
	EXPECT_FALSE(CallBook::withinLateWindow(book.disconnectedAt, 1, t0 + std::chrono::seconds(31)));
	// The question itself prunes: asking at 31 seconds removed call 1, while call 2, then 11
	// seconds old, stays.
	EXPECT_FALSE(book.disconnectedAt.contains(1));
	EXPECT_TRUE(book.disconnectedAt.contains(2));
}

// Ids come in any order and each is held once, by id; an expiry drops
// only what left the window.
TEST(CallBook, LateEventTimesKeepOneTimePerCallInIdOrder)
{
	const MonoTime t0{};
	LateEventTimes times;
	// Id 2 comes twice, and the ids are out of order; the loop below must still meet each once,
	// ascending.
	for (const int id : {5, 2, 9, 2, 7})
		times[id] = t0 + std::chrono::seconds(id);
	times.erase(9);
	// Erasing an id that is not held changes nothing.
	times.erase(4);
	std::vector<int> ids;
	for (const auto &[id, at] : times) {
		ids.push_back(id);
		EXPECT_EQ(at, t0 + std::chrono::seconds(id)) << "call " << id;
	}
	EXPECT_EQ(ids, (std::vector<int>{2, 5, 7}));
	// The ages at this moment are 8, 5 and 3 seconds for calls 2, 5 and 7, so a window of four
	// seconds keeps just call 7.
	times.eraseOlderThan(t0 + std::chrono::seconds(10), std::chrono::seconds(4));
	EXPECT_FALSE(times.contains(2));
	EXPECT_FALSE(times.contains(5));
	EXPECT_TRUE(times.contains(7));
}

// The free blocks of the heap (glibc): each is a hole that blocks kept on
// both sides stop from joining its neighbours and going back to the system.
std::size_t heapHoles()
{
	// The count also includes free blocks left by earlier code, so callers compare two readings
	// instead of using one.
	return ::mallinfo2().ordblks;
}

// A burst records the end and hang-up times of thousands of calls between
// each call's short-lived blocks; once those are freed, the times must not
// keep a hole between every two of them.
TEST(CallBook, ABurstsCallTimesLeaveNoHoleBetweenTheCallsFreedBlocks)
{
	constexpr int calls = 5000;
	CallBook book;
	std::vector<std::unique_ptr<char[]>> perCall;
	// Reserved up front so that the vector does not grow inside the loop and leave freed blocks of
	// its own, which would blur the count.
	perCall.reserve(calls);
	// Read after the reservation and before the first call's block, so the difference covers the
	// loop and the release after it.
	const std::size_t before = heapHoles();
	const MonoTime t0{};
	for (int id = 1; id <= calls; ++id) {
		// The short-lived block is allocated between two calls' records. Times stored in small
		// separate nodes would end up between these blocks and keep them apart once freed.
		perCall.push_back(std::make_unique<char[]>(2048));
		book.hangupRequestedAt[id] = t0;
		book.disconnectedAt[id] = t0;
	}
	perCall.clear();
	const std::size_t holes = heapHoles() - before;
	// The limit is 250 holes for 5000 calls. One hole per call would come to about 5000, so there
	// is ample room for unrelated allocations.
	EXPECT_LT(holes, std::size_t(calls / 20)) << "before " << before;
	EXPECT_TRUE(CallBook::withinLateWindow(book.disconnectedAt, calls, t0));

	// Past the window the room they needed is given back too.
	EXPECT_FALSE(CallBook::withinLateWindow(book.disconnectedAt, 1, t0 + CallBook::lateEventWindow * 2));
	// All entries carry the same time, so a single question asked two windows later expires the
	// whole burst.
	EXPECT_EQ(book.disconnectedAt.size(), 0u);
	// An empty container may still hold its storage; this checks that room for thousands of
	// entries was released as well.
	EXPECT_LE(book.disconnectedAt.capacity(), 64u);
}

// Starts the state before each test, so the tests see observers that are already connected and can
// change calls and settings directly.
class AppStateObservers : public ::testing::Test {
protected:
	AppStateObservers() { h.start(); }
	StateHarness h;
};

TEST_F(AppStateObservers, EndingOneCallDropsOnlyItsWarmUpEntries)
{
	h.state->setCalls({makeCall(1), makeCall(2)});
	h.state->setRemoteReportHookSwitchWarmup(1, 800, "a");
	h.state->setRemoteReportHookSwitchWarmup(2, 800, "b");
	// Drops the reasons recorded while the calls and warm-ups were set up, leaving those caused by
	// the next change.
	h.headset->contextReasons.clear();
	// The list is replaced as a whole; a call missing from the new list is treated as ended, and
	// its entries go with it.
	h.state->setCalls({makeCall(1)});
	EXPECT_FALSE(h.state->callBook().reportWarmupUntil.contains(2));
	EXPECT_TRUE(h.state->callBook().reportWarmupUntil.contains(1));
	EXPECT_EQ(h.state->callBook().reportWarmupReason.at(1), "a");
	// the headset's target moved from call 2 to call 1
	EXPECT_THAT(h.headset->contextReasons, ElementsAre("calls-changed"));
	// Asserted because the next line dereferences the context.
	ASSERT_TRUE(h.headset->context);
	EXPECT_EQ(h.headset->context->targetCallID, 1);
}

// Setting a warm-up says so; extending one that still runs says how much
// of it was left, and one that would end sooner changes nothing.
TEST_F(AppStateObservers, WarmUpsAreLoggedAsSetOrExtended)
{
	h.state->setCalls({makeCall(1)});
	h.log->lines.clear();
	h.state->setRemoteReportHookSwitchWarmup(1, 800, "answer-hid-report");
	// Of 800 ms, 499.5 ms are left after this step; the log cuts the fraction and says 499.
	h.clock->advance(std::chrono::microseconds(300500));
	h.state->extendRemoteReportHookSwitchWarmup(1, 1000, "incoming-prewarm");
	// Would end 200 ms from now, while the running warm-up has 1000 ms left, so neither the end
	// nor the reason changes and nothing is logged.
	h.state->extendRemoteReportHookSwitchWarmup(1, 200, "shorter");
	h.clock->advance(std::chrono::seconds(2));
	// The earlier warm-up has run out, so extending it counts as setting a new one.
	h.state->extendRemoteReportHookSwitchWarmup(1, 600, "after-the-end");
	// Call 2 has no warm-up to extend and gets a fresh one, although it is not in the list of
	// calls.
	h.state->extendRemoteReportHookSwitchWarmup(2, 600, "new-call");
	EXPECT_THAT(h.log->lines,
		ElementsAre("Remote hook switch report warmup set call=1 duration=800ms reason=answer-hid-report",
			"Remote hook switch report warmup extended call=1 previousRemaining=499ms duration=1000ms "
			"reason=incoming-prewarm",
			"Remote hook switch report warmup set call=1 duration=600ms reason=after-the-end",
			"Remote hook switch report warmup set call=2 duration=600ms reason=new-call"));
	EXPECT_EQ(h.state->callBook().reportWarmupReason.at(1), "after-the-end");
}

TEST_F(AppStateObservers, ChangingACallTellsTheHeadsetOnlyWhenItsTargetOrPhaseChanges)
{
	h.state->setCalls({makeCall(1)});
	h.state->setRemoteReportHookSwitchWarmup(1, 800, "a");
	// Lets work queued by the setup finish before the records are cleared, so it is not mistaken
	// for an effect of the hold.
	h.main->drain();
	h.headset->contextReasons.clear();
	auto held = makeCall(1);
	// Hold alters the call but neither the headset's target nor its phase, so no context may be
	// sent.
	held.onHold = true;
	h.state->setCalls({held});
	EXPECT_TRUE(h.headset->contextReasons.empty()) << "same target, same phase";
	h.main->drain();
	h.calls->clear();
	EXPECT_TRUE(h.state->callBook().reportWarmupUntil.contains(1));
	// Kept to show that a change of phase raises the generation by exactly one.
	const auto generation = h.state->remoteHookCallContext().generation;
	h.state->setCalls({makeCall(1, CallState::connecting)});
	EXPECT_THAT(h.headset->contextReasons, ElementsAre("calls-changed"));
	EXPECT_EQ(h.state->remoteHookCallContext().generation, generation + 1);
	EXPECT_EQ(h.state->remoteHookCallContext().phase, RemoteHookCallPhase::connecting);
	// The discovery trace looks again on a later turn; it already traces call 1.
	EXPECT_TRUE(h.calls->empty());
	h.main->drain();
	EXPECT_TRUE(h.calls->empty());
}

TEST_F(AppStateObservers, FocusingACallRefreshesTheHeadsetContext)
{
	h.state->setCalls({makeCall(4), makeCall(5)});
	// Focus goes to call 5 first so that the later move to call 4 is a real change of target.
	h.state->setFocusedCallId(5);
	h.headset->contextReasons.clear();
	h.state->setFocusedCallId(4);
	EXPECT_EQ(h.state->focusedCallId(), 4);
	EXPECT_THAT(h.headset->contextReasons, ElementsAre("call-focus-changed"));
	EXPECT_EQ(h.headset->context->targetCallID, 4);
	h.state->setFocusedCallId(4);
	EXPECT_EQ(h.headset->contextReasons.size(), 1u) << "an unchanged target is not sent again";
}

TEST_F(AppStateObservers, PendingCapturePolicySwitchesTheEngineTraceCapture)
{
	// Reads the argument of the newest capture command, so each assignment can be checked by what
	// the engine was told last.
	auto lastCapture = [&] { return h.engine->lastCommand("setSipTraceCaptureEnabled")->args["enabled"]; };
	h.state->setPendingOutgoingSipCapturePolicy(SipCapturePolicy::safeDefault());
	EXPECT_EQ(lastCapture(), true);
	h.state->setPendingOutgoingSipCapturePolicy(std::nullopt);
	EXPECT_EQ(lastCapture(), false);
	// Written into the book directly, as though call 3 had started with a policy of its own.
	h.state->callBook().sipCapturePolicy[3] = SipCapturePolicy::safeDefault();
	// The pending policy is already empty, yet assigning it again works out the switch anew and
	// now finds call 3's policy.
	h.state->setPendingOutgoingSipCapturePolicy(std::nullopt);
	EXPECT_EQ(lastCapture(), true) << "a call under way still captures";
	EXPECT_EQ(h.engine->commandCount("setSipTraceCaptureEnabled"), 3u) << "sent on every assignment";
}

// Switching the automatic choice on must leave no pinned profile, and repeating the same value
// must not bring one back.
TEST_F(AppStateObservers, AutomaticProfileSwitchingClearsThePin)
{
	h.state->setAutoProfileSwitchingEnabled(false);
	h.state->setAutoProfileSwitchingEnabled(true);
	EXPECT_EQ(h.state->userPinnedProfileId(), std::nullopt);
	h.state->setAutoProfileSwitchingEnabled(true);
	EXPECT_EQ(h.state->userPinnedProfileId(), std::nullopt);
}

TEST_F(AppStateObservers, SettingObserversWakeOnlyForTheirSetting)
{
	std::vector<bool> dnd;
	std::vector<std::int64_t> hang;
	auto a = h.state->observeSetting<&AppSettings::doNotDisturb>([&](bool v) { dnd.push_back(v); });
	auto b = h.state->observeSetting<&AppSettings::autoHangSeconds>([&](std::int64_t v) { hang.push_back(v); });
	// A baseline, so that the checks count the writes made by the updates below.
	const int writes = h.configuration->writes;
	EXPECT_TRUE(h.state->updateSettings([](AppSettings &s) { s.doNotDisturb = true; }));
	EXPECT_EQ(h.configuration->writes, writes + 1) << "a change is saved";
	// Writing the value that is already there reports false and saves nothing.
	EXPECT_FALSE(h.state->updateSettings([](AppSettings &s) { s.doNotDisturb = true; }));
	EXPECT_EQ(h.configuration->writes, writes + 1) << "no change, no write";
	EXPECT_TRUE(h.state->updateSettings([](AppSettings &s) { s.autoHangSeconds = 9; }));
	// One entry in each list shows that neither observer was woken by the other's setting, nor by
	// the update without a change.
	EXPECT_EQ(dnd, std::vector<bool>{true});
	EXPECT_EQ(hang, std::vector<std::int64_t>{9});
	EXPECT_NE(h.configuration->text->find("do_not_disturb=1"), std::string::npos);

	std::vector<bool> queued;
	// This observer is called through the main queue, so its value arrives after a drain and not
	// inside updateSettings.
	auto c = h.state->observeSettingOnMain<&AppSettings::doNotDisturb>([&](bool v) { queued.push_back(v); });
	h.state->updateSettings([](AppSettings &s) { s.doNotDisturb = false; });
	EXPECT_TRUE(queued.empty());
	h.main->drain();
	EXPECT_EQ(queued, std::vector<bool>{false});
	// After cancelling, even a change that is followed by a drain must not reach the callback.
	c.cancel();
	h.state->updateSettings([](AppSettings &s) { s.doNotDisturb = true; });
	h.main->drain();
	EXPECT_EQ(queued, std::vector<bool>{false}) << "cancelled";
}

// Line "a" brings a password in the configuration text and line "b" has none, so the refusal
// concerns "a" alone.
TEST(AppStatePasswords, ALineWhoseKeyringRefusedIsVisible)
{
	StateHarness h;
	// Set before the start, because the password in the configuration is handed to the store while
	// the state starts.
	h.passwords->refuse = true;
	h.start("[accounts]\norder=a,b\n[account.a]\ndomain=a.example\nusername=ann\npassword=one\n"
		"[account.b]\ndomain=b.example\nusername=bob\n");
	EXPECT_EQ(h.state->unsavedPasswordLineIds.get(), (std::set<std::string>{"a"}));
	EXPECT_EQ(h.state->startupNotices.get().size(), 1u);
}

TEST(AppStatePasswords, KeepStopsAtTheFirstRefusal)
{
	StateHarness h;
	auto state = AppState::create(h.dependencies());
	// With no lines there is nothing to refuse, so the result is true.
	EXPECT_TRUE(state->keepLinePasswords({}));
	SipAccount a = SipAccount::defaultSingleAccount(), b = a, c = a;
	a.id = "a";
	a.password = "1";
	b.id = "b";
	b.password = "2";
	c.id = "c";
	c.password = "3";
	h.passwords->items.clear();
	// Accepts each line except "b" and notes which lines were asked for, so the test can see where
	// the saving stopped.
	struct RefuseSecond final : LinePasswordStore {
		std::vector<std::string> asked;
		std::optional<std::string> password(const std::string &) override { return std::nullopt; }
		bool setPassword(const std::string &, const std::string &line) override
		{
			asked.push_back(line);
			return line != "b";
		}
		bool removePassword(const std::string &) override { return true; }
	};
	auto store = std::make_shared<RefuseSecond>();
	h.passwords = nullptr;
	auto deps = h.dependencies();
	deps.passwordStore = store;
	auto other = AppState::create(deps);
	EXPECT_FALSE(other->keepLinePasswords({a, b, c}));
	// Line "c" was not asked for: the first refusal ends the loop.
	EXPECT_EQ(store->asked, (std::vector<std::string>{"a", "b"}));
}

// ---- engine-event intake

class AppStateIntake : public ::testing::Test {
protected:
	// Maps engine account 7 to line "a" at generation 1, with generations switched on. Tests
	// change that mapping between an event's arrival and its handling, which is where stale events
	// must be dropped.
	AppStateIntake()
	{
		h.start("[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\n");
		h.engine->setUsesAccountMappingGenerations(true);
		h.mapAccount(7, "a", 1);
	}
	// Puts the event into the engine's queue and no further. A test then calls deliverEvents and
	// drains the main queue itself, which lets it change something in between.
	void post(SipEvent event) { h.engine->post(std::move(event)); }
	bool registered() const { return h.state->registrationByAccountId.get().contains("a"); }
	StateHarness h;
};

TEST_F(AppStateIntake, HandlesEventsOnTheMainQueue)
{
	h.engine->post(sip_event::registration{7, 200, "OK"});
	// Passes the event from the engine to the state's sink, which puts it on the main queue rather
	// than handling it at once.
	h.engine->deliverEvents();
	EXPECT_FALSE(registered()) << "not before the main queue runs";
	h.main->drain();
	EXPECT_TRUE(registered());
}

TEST_F(AppStateIntake, DropsEventsOfAnOlderEngineStart)
{
	post(sip_event::registration{7, 200, "OK"});
	h.engine->deliverEvents();
	h.engine->start(false, "", 4000, 100, SipDNSMode::system, "", 4); // new epoch while queued on main
	h.main->drain();
	EXPECT_FALSE(registered());
}

TEST_F(AppStateIntake, DropsAccountEventsOfUnmappedOrRemappedAccounts)
{
	// With no generation for account 7 the event is turned away on arrival, before it reaches the
	// main queue.
	h.engine->setAccountMappingGeneration(7, std::nullopt);
	h.deliver(sip_event::registration{7, 200, "OK"});
	EXPECT_FALSE(registered()) << "dropped at the sink";

	h.engine->setAccountMappingGeneration(7, 1);
	post(sip_event::registration{7, 200, "OK"});
	h.engine->deliverEvents();
	// The event was accepted under generation 1, so the mapping has to be compared again when the
	// main queue gets to it; account number 7 alone would still match.
	h.engine->setAccountMappingGeneration(7, 2); // remapped while waiting
	h.main->drain();
	EXPECT_FALSE(registered());
	EXPECT_FALSE(h.log->hasPrefix("Registration event ignored")) << "drops leave no trace";

	// An event that arrives and is handled under generation 2 passes, so the drops above were due
	// to the change and not to the event.
	h.deliver(sip_event::registration{7, 200, "OK"});
	EXPECT_TRUE(registered());
}

TEST_F(AppStateIntake, DropsAPlacementFailureOfAnAccountDeletedMeanwhile)
{
	post(sip_event::callPlacementFailed{7, "sip:x@y", 2, SipCallOperationContext::make()});
	h.engine->deliverEvents();
	// The mapping vanishes after the failure was accepted, so no error may be shown for a line
	// that is gone.
	h.engine->setAccountMappingGeneration(7, std::nullopt);
	h.main->drain();
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);

	h.engine->setAccountMappingGeneration(7, 1);
	h.deliver(sip_event::callPlacementFailed{7, "sip:x@y", 2, SipCallOperationContext::make()});
	EXPECT_EQ(h.state->profileError.get(), "Call could not be started: The line is not set up in the SIP engine");
}

TEST_F(AppStateIntake, NeverFiltersCallEventsByAccount)
{
	// Account 99 has no mapping, yet the call must appear: an incoming call dropped here would
	// ring at the engine unseen.
	h.deliver(sip_event::incomingCall{3, 99, "sip:bob@b", "Bob", "", "cid"});
	EXPECT_TRUE(h.state->hasCall(3));
}

TEST_F(AppStateIntake, EventsAfterTheStateIsGoneDoNothing)
{
	post(sip_event::incomingCall{3, 7, "sip:bob@b", "Bob", "", "cid"});
	h.engine->deliverEvents();
	const auto journaled = h.journal->events.size();
	// Watches the state without keeping it alive.
	std::weak_ptr<AppState> weak = h.state;
	h.state.reset();
	// The queued event is still waiting here, so this also shows that waiting work holds no strong
	// reference to the state.
	EXPECT_TRUE(weak.expired());
	h.main->drain();
	h.deliver(sip_event::incomingCall{4, 7, "sip:bob@b", "Bob", "", "cid"});
	EXPECT_EQ(h.journal->events.size(), journaled);
	// Destroying the state must end its subscription too, or the engine would keep calling into
	// it.
	EXPECT_EQ(h.engine->events().subscriberCount(), 0u);
}

} // namespace
} // namespace rovuzo
