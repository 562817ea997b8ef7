/*
 * Tests DeferredSipEngine, which is built from a loader function and calls it when the first
 * command or query needs the real engine. The loader here returns a FakeSipEngine, whose log, held
 * completions and queued events show what came through the wrapper. One table of commands serves
 * two tests: forwarding compares each logged command with the same call made directly on a fake,
 * and the test with a null loader result runs the table to show that each command can still be
 * called.
 */
#include <rovuzo/core/engine/deferred_sip_engine.h>

#include "fake_sip_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rovuzo {
namespace {

// A stand-in over a fake engine, counting the loads.
struct Deferred {
	// Declared before the engine because the loader reads it through `this`; members are destroyed
	// in reverse order, so the engine goes first while the fake and the counter still exist.
	std::shared_ptr<FakeSipEngine> fake = std::make_shared<FakeSipEngine>();
	// Atomic because the loader may run on whichever thread sends the first command. It also makes
	// Deferred impossible to copy or move, which keeps the captured `this` valid.
	std::atomic<int> loads{0};
	DeferredSipEngine engine{[this]() -> std::shared_ptr<SipEngine> {
		++loads;
		return fake;
	}};
};

// Besides logging a command, a start raises the fake's event epoch and lets it hand out account
// ids, so tests that depend on either must call this first.
void startEngine(SipEngine &e)
{
	e.start(false, "stun.example.net", 4000, 100, 5062, true, SipDNSMode::system, "", 4, 16000u, std::nullopt);
}

// The name is the one the fake logs, not a unique key: the overloads with and without a completion
// share it.
struct Case {
	const char *name;
	std::function<void(SipEngine &)> run;
};

// Every command that the fake logs, each with arguments of its own.
const std::vector<Case> &commands()
{
	// Built once, on first use, and shared by the tests that walk it. The locals of this builder
	// are gone afterwards, so the commands that need them capture copies with [=].
	static const std::vector<Case> cases = [] {
		SipAccount account;
		account.username = "alice";
		AccountConfig config;
		config.username = "bob";
		// Does nothing when called; passing it selects the overload with a completion, which the
		// fake logs with hasCompletion set.
		const auto done = [](SipEngineCommandResult) {};
		return std::vector<Case>{
			{"setLogForwardingToUI", [](SipEngine &e) { e.setLogForwardingToUI(true); }},
			{"setSipTraceCaptureEnabled", [](SipEngine &e) { e.setSipTraceCaptureEnabled(true); }},
			{"setAudioDiagnosticTraceDetailed",
				[](SipEngine &e) { e.setAudioDiagnosticTraceDetailed(3, true); }},
			{"start", [](SipEngine &e) { startEngine(e); }},
			{"stop", [](SipEngine &e) { e.stop(); }},
			{"setRtpPortRange", [](SipEngine &e) { e.setRtpPortRange(4100, 20); }},
			{"setStunServer", [](SipEngine &e) { e.setStunServer("stun2.example.net"); }},
			{"reloadNameservers", [](SipEngine &e) { e.reloadNameservers(); }},
			{"setCustomNameservers",
				[](SipEngine &e) {
					e.setCustomNameservers(SipDNSMode::custom, "192.0.2.1 192.0.2.2");
				}},
			{"resetTransports", [=](SipEngine &e) { e.resetTransports(true, false, done); }},
			{"setLocalRingbackEnabled", [](SipEngine &e) { e.setLocalRingbackEnabled(false); }},
			{"registerAccount", [=](SipEngine &e) { e.registerAccount(config); }},
			{"registerAccount", [=](SipEngine &e) { (void)e.registerAccount(account); }},
			{"modifyAccount", [=](SipEngine &e) { e.modifyAccount(2, account, done); }},
			{"deleteAccount", [=](SipEngine &e) { e.deleteAccount(2, done); }},
			{"setAccountRegistration", [](SipEngine &e) { e.setAccountRegistration(2, false); }},
			{"refreshAccountRegistrationRoute",
				[=](SipEngine &e) { e.refreshAccountRegistrationRoute(2, done); }},
			{"refreshAccountRegistrationRouteForCall",
				[=](SipEngine &e) { e.refreshAccountRegistrationRouteForCall(3, done); }},
			{"requestAccountRegistrationRouteState",
				[](SipEngine &e) { e.requestAccountRegistrationRouteState(4); }},
			{"requestTerminatingSessionCount",
				[](SipEngine &e) { e.requestTerminatingSessionCount([](int) {}); }},
			{"setAccountAcceptingNewCalls", [](SipEngine &e) { e.setAccountAcceptingNewCalls(2, false); }},
			{"makeCall",
				[](SipEngine &e) {
					e.makeCall(2, "sip:carol@example.net", std::string("Carol"),
						SipCallOperationContext());
				}},
			{"answer", [](SipEngine &e) { e.answer(5, 180); }},
			{"answer", [=](SipEngine &e) { e.answer(5, 200, done); }},
			{"reject", [](SipEngine &e) { e.reject(5, 486); }},
			{"hangup", [](SipEngine &e) { e.hangup(6); }},
			{"hangup", [=](SipEngine &e) { e.hangup(7, done); }},
			{"hold", [](SipEngine &e) { e.hold(6); }},
			{"hold", [=](SipEngine &e) { e.hold(7, done); }},
			{"resume", [](SipEngine &e) { e.resume(6); }},
			{"resume", [=](SipEngine &e) { e.resume(7, done); }},
			{"mute", [](SipEngine &e) { e.mute(6, true); }},
			{"mute", [=](SipEngine &e) { e.mute(7, false, done); }},
			{"sendDTMF", [](SipEngine &e) { e.sendDTMF(6, "12#"); }},
			{"sendDTMF", [=](SipEngine &e) { e.sendDTMF(7, "*9", done); }},
			{"transfer", [](SipEngine &e) { e.transfer(6, "sip:dave@example.net"); }},
			{"transfer", [=](SipEngine &e) { e.transfer(7, "sip:erin@example.net", done); }},
			{"attendedTransfer", [](SipEngine &e) { e.attendedTransfer(6, 8); }},
			{"attendedTransfer", [=](SipEngine &e) { e.attendedTransfer(7, 9, done); }},
			{"merge", [](SipEngine &e) { e.merge(6, 8); }},
			{"merge", [=](SipEngine &e) { e.merge(7, 9, done); }},
			{"unmerge", [](SipEngine &e) { e.unmerge(6, 8); }},
			{"unmerge", [=](SipEngine &e) { e.unmerge(7, 9, done); }},
			{"bridgeCallAudio", [](SipEngine &e) { e.bridgeCallAudio(6, 8); }},
			{"setSoundDevices", [](SipEngine &e) { e.setSoundDevices(3, -1, true); }},
			{"rememberSoundDevices", [](SipEngine &e) { e.rememberSoundDevices(-1, 4); }},
			{"setEchoCancellation", [](SipEngine &e) { e.setEchoCancellation(true, 128); }},
			{"setMicrophoneBoost", [](SipEngine &e) { e.setMicrophoneBoost(1.5); }},
			{"releaseSoundDevices", [](SipEngine &e) { e.releaseSoundDevices(); }},
			{"setAudioSessionActive", [=](SipEngine &e) { e.setAudioSessionActive(true, done); }},
			{"prewarmAudio", [](SipEngine &e) { e.prewarmAudio(250); }},
			{"setPrewarmAudioEnabled", [](SipEngine &e) { e.setPrewarmAudioEnabled(false); }},
			{"setCodecPriority", [](SipEngine &e) { e.setCodecPriority("opus/48000/2", 200); }},
			{"disableAllCodecs", [](SipEngine &e) { e.disableAllCodecs(); }},
			{"setOpusParams", [](SipEngine &e) { e.setOpusParams("opus/48000/2", 48000, 2, 32000, true); }},
			{"applyCodecPreferences",
				[](SipEngine &e) { e.applyCodecPreferences(CodecProfile::defaults()); }},
			{"dumpCodecOrder", [](SipEngine &e) { e.dumpCodecOrder(); }},
			{"getCallStats", [](SipEngine &e) { (void)e.getCallStats(6); }},
			{"getCallStatsAsync",
				[](SipEngine &e) { e.getCallStatsAsync(7, [](std::optional<CallStats>) {}); }},
			{"logCallAudioDebug", [](SipEngine &e) { e.logCallAudioDebug(6); }},
			{"subscribePresence",
				[](SipEngine &e) { e.subscribePresence(2, "sip:frank@example.net", "presence", 600); }},
			{"unsubscribePresence",
				[](SipEngine &e) { e.unsubscribePresence(2, "sip:frank@example.net", "presence"); }},
			{"unsubscribeAllPresence", [](SipEngine &e) { e.unsubscribeAllPresence(); }},
			{"listDevices", [](SipEngine &e) { (void)e.listDevices(true); }},
			{"withdrawRegistrations", [](SipEngine &e) { e.withdrawRegistrations([](int) {}); }},
			{"requestWithdrawingRegistrationCount",
				[](SipEngine &e) { e.requestWithdrawingRegistrationCount([](int) {}); }},
		};
	}();
	return cases;
}

// Each command reaches the loaded engine as it would reach that engine
// directly, with the same arguments, loading it first.
TEST(DeferredSipEngine, ForwardsEveryCommandAfterLoadingOnce)
{
	// Each command gets a fresh wrapper and fresh fakes, so each one in turn has to be the command
	// that triggers the load.
	for (const auto &c : commands()) {
		SCOPED_TRACE(c.name);
		FakeSipEngine direct;
		startEngine(direct);
		direct.clearCommands();
		c.run(direct);

		Deferred d;
		// Both fakes are started and their logs cleared, so they are in the same state. Otherwise
		// registerAccount would be given an id on one side and none on the other, and the logged
		// texts would differ.
		startEngine(*d.fake);
		d.fake->clearCommands();
		EXPECT_FALSE(d.engine.loaded());
		c.run(d.engine);
		EXPECT_TRUE(d.engine.loaded());
		// The second run must reach the same engine: the load count stays at 1 and the log grows
		// to two entries.
		c.run(d.engine);
		EXPECT_EQ(d.loads.load(), 1);
		const auto got = d.fake->commands();
		ASSERT_EQ(got.size(), 2u);
		EXPECT_EQ(got[0].name, c.name);
		// text() covers the name, the arguments and whether a completion was passed. Only the
		// first entry is compared, since a repeat can differ: registerAccount logs result 1 and
		// then 2.
		EXPECT_EQ(got[0].text(), direct.commands().at(0).text());
	}
}

TEST(DeferredSipEngine, ForwardsQueriesAndCompletions)
{
	Deferred d;
	d.fake->setUsesAccountMappingGenerations(true);
	d.fake->setAccountMappingGeneration(2, 9);
	d.fake->setLatestRegistrationRouteObservationSequence(5);
	// A query is enough to trigger the load, even one that answers false.
	EXPECT_FALSE(d.engine.isStarted());
	EXPECT_EQ(d.loads.load(), 1);
	startEngine(d.engine);
	EXPECT_TRUE(d.engine.isStarted());
	// The fake's epoch begins at 0 and its first start makes it 1, so this number came through the
	// wrapper.
	EXPECT_EQ(d.engine.eventDeliveryEpoch(), 1u);
	EXPECT_EQ(d.engine.latestRegistrationRouteObservationSequence(), 5u);
	EXPECT_TRUE(d.engine.usesAccountMappingGenerations());
	EXPECT_EQ(d.engine.accountMappingGeneration(2), std::optional<std::uint64_t>(9));
	EXPECT_EQ(d.engine.accountMappingGeneration(3), std::nullopt);
	// Left alone, the fake would hand out 1 as its first id; the 4 shows that the result is passed
	// back from the engine.
	d.fake->queueRegisterResult(4);
	EXPECT_EQ(d.engine.registerAccount(SipAccount{}), std::optional<int>(4));

	std::optional<SipEngineCommandResult> result;
	d.engine.deleteAccount(4, [&](SipEngineCommandResult r) { result = r; });
	// The fake holds the completion until now, so the result reaches the caller's callback only
	// through this call.
	d.fake->resolve("deleteAccount", SipEngineCommandResult::failed(13));
	EXPECT_EQ(result, SipEngineCommandResult::failed(13));
	std::optional<int> count;
	d.engine.requestTerminatingSessionCount([&](int n) { count = n; });
	d.fake->resolveTerminatingSessionCount(2);
	EXPECT_EQ(count, 2);
}

// Subscribers made before the load hear the loaded engine's events, as do
// those made after; the load itself sends nothing.
TEST(DeferredSipEngine, EventsReachSubscribersFromBeforeTheLoad)
{
	Deferred d;
	std::vector<std::string> early, late;
	// Subscribing must not load the engine; the count is still 0 afterwards.
	auto a = d.engine.events().subscribe([&](const SipEvent &e) {
		if (auto l = e.get<sip_event::log>())
			early.push_back(l->line);
	});
	EXPECT_EQ(d.loads.load(), 0);
	ASSERT_TRUE(d.engine.load());
	// A repeated load reports success again without running the loader a second time.
	EXPECT_TRUE(d.engine.load());
	EXPECT_EQ(d.loads.load(), 1);
	auto b = d.engine.events().subscribe([&](const SipEvent &e) {
		if (auto l = e.get<sip_event::log>())
			late.push_back(l->line);
	});
	// The start comes before the posts because it raises the epoch: an event posted earlier would
	// carry the old epoch and be dropped on delivery.
	startEngine(d.engine);
	d.fake->post(sip_event::log{"one"});
	d.fake->post(sip_event::log{"two"});
	d.fake->deliverEvents();
	EXPECT_EQ(early, (std::vector<std::string>{"one", "two"}));
	EXPECT_EQ(late, early);
	// Cancelling one subscription leaves the other in place, so "three" arrives at late alone.
	a.cancel();
	d.fake->post(sip_event::log{"three"});
	d.fake->deliverEvents();
	EXPECT_EQ(early.size(), 2u);
	EXPECT_EQ(late.back(), "three");
}

// Commands from several threads at once load the engine once.
TEST(DeferredSipEngine, LoadsOnceUnderConcurrentCommands)
{
	Deferred d;
	std::vector<std::thread> threads;
	// Each thread copies i, since the loop changes it while the threads run. Any of the four may
	// trigger the load, and the commands of the others must not get lost meanwhile.
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([&d, i] { d.engine.setAccountRegistration(i, true); });
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(d.loads.load(), 1);
	EXPECT_EQ(d.fake->commandCount("setAccountRegistration"), 4u);
}

// Without an engine (the module is missing) every command is answered as by a
// stopped engine, and nothing throws or blocks.
TEST(DeferredSipEngine, WithoutAnEngineCommandsFindItStopped)
{
	int loads = 0;
	DeferredSipEngine engine([&]() -> std::shared_ptr<SipEngine> {
		++loads;
		return nullptr;
	});
	int events = 0;
	auto sub = engine.events().subscribe([&](const SipEvent &) { ++events; });
	EXPECT_FALSE(engine.load());
	// loaded() means that the loader has run, not that it gave an engine. A failed load therefore
	// counts as done, and the next load() returns false without trying again.
	EXPECT_TRUE(engine.loaded());
	EXPECT_FALSE(engine.load());
	EXPECT_EQ(loads, 1);
	for (const auto &c : commands()) {
		SCOPED_TRACE(c.name);
		c.run(engine);
	}
	EXPECT_FALSE(engine.isStarted());
	EXPECT_EQ(engine.registerAccount(SipAccount{}), std::nullopt);
	EXPECT_EQ(engine.getCallStats(1), std::nullopt);
	EXPECT_TRUE(engine.listDevices(false).empty());
	std::vector<SipEngineCommandResult> results;
	const auto keep = [&](SipEngineCommandResult r) { results.push_back(r); };
	engine.modifyAccount(1, SipAccount{}, keep);
	engine.deleteAccount(1, keep);
	engine.hangup(1, keep);
	// The results are compared right after the calls, with nothing delivered in between, so the
	// wrapper must answer each completion before the command returns.
	EXPECT_EQ(results, std::vector<SipEngineCommandResult>(3, SipEngineCommandResult::engineStopped()));
	bool statsAnswered = false;
	// Turns true only if the callback is called and gets no stats.
	engine.getCallStatsAsync(1, [&](std::optional<CallStats> s) { statsAnswered = !s; });
	EXPECT_TRUE(statsAnswered);
	EXPECT_EQ(events, 0);
}

} // namespace
} // namespace rovuzo
