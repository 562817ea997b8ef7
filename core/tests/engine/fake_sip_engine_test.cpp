/*
 * Pins down how the fake SIP engine behaves for the tests that drive it. Calls made on the engine
 * are logged with JSON arguments, while their completions stay pending until a test resolves them
 * by name, by id or all together. Events take a separate path: post() queues them, and
 * deliverEvents() hands them to subscribers but drops those from before a restart. Each test calls
 * startEngine(), since a stopped engine refuses registration, for example.
 */
#include "engine/fake_sip_engine.h"

#include <gtest/gtest.h>

#include <thread>

namespace rovuzo {
namespace {

void startEngine(FakeSipEngine &engine)
{
	engine.start(false, "stun.example.com", 4000, 100, SipDNSMode::system, "", 4);
}

TEST(FakeSipEngine, LogsEveryCommandWithItsArguments)
{
	FakeSipEngine engine;
	startEngine(engine);
	engine.setSoundDevices(3, 4, true);
	engine.hangup(7);
	engine.hangup(8, [](SipEngineCommandResult) {});
	engine.subscribePresence(2, "sip:bob@x", "dialog", 600);
	engine.makeCall(2, "sip:carol@x", std::optional<std::string>("Carol"));

	// Both hangup overloads share one log name, so a lookup by "hangup" finds two entries in call
	// order and hasCompletion tells them apart.
	EXPECT_EQ(engine.commandNames(), (std::vector<std::string>{"start", "setSoundDevices", "hangup", "hangup",
						 "subscribePresence", "makeCall"}));
	const auto start = engine.lastCommand("start");
	ASSERT_TRUE(start);
	EXPECT_EQ(start->args["sipListenPort"], 0);
	EXPECT_EQ(start->args["dnsMode"], "system");
	EXPECT_FALSE(start->args.contains("clockRate")); // absent, not null

	const auto hangups = engine.commands("hangup");
	ASSERT_EQ(hangups.size(), 2u);
	EXPECT_FALSE(hangups[0].hasCompletion);
	EXPECT_TRUE(hangups[1].hasCompletion);
	EXPECT_EQ(hangups[1].text(), "hangup {\"callId\":8} +completion");

	const auto call = engine.lastCommand("makeCall");
	// makeCall was given no context, yet the log holds one, and the JSON copy must carry the same
	// operationId. This has to be an ASSERT because the next lines dereference call and its
	// context.
	ASSERT_TRUE(call && call->context);
	EXPECT_EQ(call->args["display"], "Carol");
	EXPECT_EQ(call->args["context"]["operationId"], call->context->operationId);
	EXPECT_EQ(engine.lastCommand()->name, "makeCall");
}

TEST(FakeSipEngine, HoldsCompletionsUntilResolved)
{
	FakeSipEngine engine;
	startEngine(engine);
	std::vector<std::string> seen;
	auto note = [&](std::string what) {
		// The parameter dies when note returns, so the completion copies it; seen is captured by
		// reference so that all completions append to one list.
		return [&seen, what](SipEngineCommandResult r) { seen.push_back(what + " " + r.description()); };
	};
	engine.hangup(1, note("hangup 1"));
	engine.hold(2, note("hold 2"));
	engine.hangup(3, note("hangup 3"));
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(engine.pendingCount(), 3u);
	EXPECT_EQ(engine.pendingCount("hangup"), 2u);

	// Hangups 1 and 3 are both pending, and resolving by name settles the older one and leaves the
	// other.
	engine.resolve("hangup", SipEngineCommandResult::failed(22));
	EXPECT_EQ(seen, std::vector<std::string>{"hangup 1 failed(22)"});

	const auto held = engine.pending();
	ASSERT_EQ(held.size(), 2u);
	EXPECT_EQ(held[0].name, "hold");
	// pending() keeps issue order, so held is hold 2, then hangup 3. An id can settle the later
	// entry first.
	engine.resolve(held[1].id, SipEngineCommandResult::success());
	EXPECT_EQ(seen.back(), "hangup 3 succeeded");

	EXPECT_EQ(engine.resolveAll(SipEngineCommandResult::engineStopped()), 1u);
	EXPECT_EQ(seen.back(), "hold 2 engineStopped");
	EXPECT_EQ(engine.pendingCount(), 0u);
	EXPECT_THROW(engine.resolve("hangup", SipEngineCommandResult::success()), std::logic_error);
}

TEST(FakeSipEngine, HoldsCountAndStatisticsCallbacks)
{
	FakeSipEngine engine;
	startEngine(engine);
	std::optional<int> count;
	// The outer optional records that the callback ran, the inner one whether it brought
	// statistics.
	std::optional<std::optional<CallStats>> stats;
	engine.requestTerminatingSessionCount([&](int n) { count = n; });
	engine.getCallStatsAsync(5, [&](std::optional<CallStats> s) { stats = s; });
	// Command completions do not resolve the other kinds.
	EXPECT_EQ(engine.resolveAll(SipEngineCommandResult::success()), 0u);

	engine.resolveTerminatingSessionCount(2);
	EXPECT_EQ(count, 2);
	CallStats sample;
	sample.codec = "PCMA/8000/1";
	engine.resolveCallStats(sample);
	ASSERT_TRUE(stats && *stats);
	EXPECT_EQ((*stats)->codec, "PCMA/8000/1");
}

TEST(FakeSipEngine, DeliversQueuedEventsAndDropsStaleEpochs)
{
	FakeSipEngine engine;
	std::vector<std::string> got;
	auto sub = engine.events().subscribe([&](const SipEvent &e) {
		if (auto l = e.get<sip_event::log>())
			got.push_back(l->line);
	});
	startEngine(engine);
	EXPECT_EQ(engine.eventDeliveryEpoch(), 1u);
	engine.post(sip_event::log{"old run"});
	engine.stop();
	startEngine(engine);
	EXPECT_EQ(engine.eventDeliveryEpoch(), 2u);
	engine.post(sip_event::log{"a"});
	engine.post(sip_event::log{"b"});
	EXPECT_TRUE(got.empty()); // nothing until delivered
	EXPECT_EQ(engine.queuedEventCount(), 3u);
	// The stale event counts towards the 3 taken off the queue, but "old run" was posted in epoch
	// 1 and the engine is now in epoch 2, so subscribers see just "a" and "b".
	EXPECT_EQ(engine.deliverEvents(), 3u);
	EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
	EXPECT_FALSE(engine.deliverNext());
}

TEST(FakeSipEngine, CommandHandlerScriptsEngineAnswers)
{
	FakeSipEngine engine;
	startEngine(engine);
	// Installed after startEngine(), so it first sees makeCall. Its post() merely queues the
	// answer, which is why the subscriber below can still be added in time and deliverEvents() is
	// needed before the check.
	engine.setCommandHandler([&](const FakeSipEngine::Command &c) {
		if (c.name == "makeCall")
			engine.post(sip_event::callCreated{
				11, c.args["accId"].get<int>(), c.args["uri"].get<std::string>(), *c.context});
	});
	std::optional<SipCallOperationContext> answered;
	auto sub = engine.events().subscribe([&](const SipEvent &e) {
		if (auto created = e.get<sip_event::callCreated>())
			answered = created->context;
	});
	const auto ctx = SipCallOperationContext::make();
	engine.makeCall(3, "sip:x@y", std::nullopt, ctx);
	engine.deliverEvents();
	EXPECT_EQ(answered, ctx);
}

TEST(FakeSipEngine, ScriptedRegistrationAndState)
{
	FakeSipEngine engine;
	const SipAccount line = SipAccount::defaultSingleAccount();
	EXPECT_EQ(engine.registerAccount(line), std::nullopt); // stopped
	startEngine(engine);
	engine.queueRegisterResult(std::nullopt);
	EXPECT_EQ(engine.registerAccount(line), std::nullopt); // refused
	// Neither the stopped nor the refused attempt used up an id, so numbering starts at 1. The
	// queued refusal applied to a single call.
	EXPECT_EQ(engine.registerAccount(line), 1);
	EXPECT_EQ(engine.registerAccount(line), 2);
	EXPECT_EQ(engine.lastCommand("registerAccount")->args["result"], 2);
	EXPECT_EQ(SipAccount::fromJson(engine.lastCommand("registerAccount")->args["account"]), line);

	engine.setUsesAccountMappingGenerations(true);
	engine.setAccountMappingGeneration(3, 5);
	EXPECT_TRUE(engine.usesAccountMappingGenerations());
	EXPECT_EQ(engine.accountMappingGeneration(3), 5u);
	EXPECT_EQ(engine.accountMappingGeneration(4), std::nullopt);

	CallStats s;
	s.rxPackets = 10;
	engine.setCallStats(9, s);
	EXPECT_EQ(engine.getCallStats(9), s);
	EXPECT_EQ(engine.getCallStats(8), std::nullopt);
	engine.stop();
	// Stopping discards the scripted statistics, so they have to be set again after a restart.
	EXPECT_EQ(engine.getCallStats(9), std::nullopt);

	engine.setDevices({{1, "Mic", true, false, "uid-1"}});
	EXPECT_EQ(engine.listDevices(true).size(), 1u);
	EXPECT_EQ(engine.lastCommand()->args["forceRefresh"], true);
}

TEST(FakeSipEngine, CompletionsMayBeResolvedFromAnotherThread)
{
	FakeSipEngine engine;
	startEngine(engine);
	// Atomic because the completions run on the worker while this thread keeps issuing commands.
	std::atomic<int> done{0};
	for (int i = 0; i < 50; ++i)
		engine.hangup(i, [&](SipEngineCommandResult) { ++done; });
	std::thread worker([&] { engine.resolveAll(SipEngineCommandResult::success()); });
	for (int i = 0; i < 50; ++i)
		engine.mute(i, true);
	// The count is final only after the join, and destroying a thread that is still joinable would
	// terminate the process.
	worker.join();
	EXPECT_EQ(done.load(), 50);
	EXPECT_EQ(engine.commandCount("mute"), 50u);
}

} // namespace
} // namespace rovuzo
