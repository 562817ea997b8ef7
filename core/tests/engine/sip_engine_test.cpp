/*
 * Tests what the SipEngine base class supplies by itself: default answers, overloads that take a
 * completion, and shorter overloads that fill in arguments. MinimalEngine implements the required
 * methods and records what reaches them, while Results collects what completions report. A test
 * calls a base overload, which runs the plain override and then the completion, so both records
 * can be compared. The using declarations in MinimalEngine matter, because overriding one overload
 * hides the base's others of the same name. The last two tests cover the command result type.
 */
#include <rovuzo/core/engine/sip_engine.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace rovuzo {
namespace {

// Provides only the requirements that have no default, and records the calls
// that matter here.
class MinimalEngine : public SipEngine {
public:
	using SipEngine::answer;
	using SipEngine::attendedTransfer;
	using SipEngine::hangup;
	using SipEngine::hold;
	using SipEngine::makeCall;
	using SipEngine::merge;
	using SipEngine::mute;
	using SipEngine::resume;
	using SipEngine::sendDTMF;
	using SipEngine::start;
	using SipEngine::transfer;
	using SipEngine::unmerge;

	// Set by the tests directly. start() and stop() leave it alone, so a test that needs a running
	// engine must set it first.
	bool started = false;
	std::vector<std::string> calls;
	struct StartArgs {
		std::uint32_t sipListenPort;
		bool useStandardSipPorts;
		std::optional<std::uint32_t> clockRate, sndClockRate;
	};
	// Empty until the full start() runs. It keeps only the arguments that a shorter overload may
	// fill in.
	std::optional<StartArgs> lastStart;
	// Grows in step with displays, one entry in each per makeCall, so the same index in both lists
	// belongs to the same call.
	std::vector<SipCallOperationContext> contexts;
	std::vector<std::optional<std::string>> displays;

	bool isStarted() const override { return started; }
	Subject<SipEvent> &events() override { return events_; }
	void setLogForwardingToUI(bool) override {}
	void start(bool, const std::string &, std::uint32_t, std::uint32_t, std::uint32_t sipListenPort,
		bool useStandardSipPorts, SipDNSMode, const std::string &, std::uint32_t,
		std::optional<std::uint32_t> clockRate, std::optional<std::uint32_t> sndClockRate) override
	{
		lastStart = StartArgs{sipListenPort, useStandardSipPorts, clockRate, sndClockRate};
	}
	void stop() override {}
	void setRtpPortRange(std::uint32_t, std::uint32_t) override {}
	void setStunServer(const std::string &) override {}
	void reloadNameservers() override {}
	void setCustomNameservers(SipDNSMode, const std::string &) override {}
	void setLocalRingbackEnabled(bool) override {}
	void registerAccount(const AccountConfig &) override {}
	std::optional<int> registerAccount(const SipAccount &) override { return 1; }
	void modifyAccount(int, const SipAccount &, SipEngineCompletion) override {}
	void deleteAccount(int, SipEngineCompletion) override {}
	void setAccountRegistration(int, bool) override {}
	void makeCall(int, const std::string &, const std::optional<std::string> &display,
		const SipCallOperationContext &context) override
	{
		contexts.push_back(context);
		displays.push_back(display);
	}
	// The recorded text is compared word for word with the expectedCall entries below, so its
	// format and the order of its numbers must match them.
	void answer(int callId, int code) override
	{
		calls.push_back("answer " + std::to_string(callId) + " " + std::to_string(code));
	}
	void reject(int, int) override {}
	void hangup(int callId) override { calls.push_back("hangup " + std::to_string(callId)); }
	void hold(int callId) override { calls.push_back("hold " + std::to_string(callId)); }
	void resume(int callId) override { calls.push_back("resume " + std::to_string(callId)); }
	void mute(int callId, bool m) override
	{
		calls.push_back("mute " + std::to_string(callId) + (m ? " on" : " off"));
	}
	void sendDTMF(int callId, const std::string &digits) override
	{
		calls.push_back("sendDTMF " + std::to_string(callId) + " " + digits);
	}
	void transfer(int callId, const std::string &to) override
	{
		calls.push_back("transfer " + std::to_string(callId) + " " + to);
	}
	void attendedTransfer(int callId, int to) override
	{
		calls.push_back("attendedTransfer " + std::to_string(callId) + " " + std::to_string(to));
	}
	void merge(int callId, int with) override
	{
		calls.push_back("merge " + std::to_string(callId) + " " + std::to_string(with));
	}
	void unmerge(int callId, int from) override
	{
		calls.push_back("unmerge " + std::to_string(callId) + " " + std::to_string(from));
	}
	void bridgeCallAudio(int, int) override {}
	void setSoundDevices(std::int64_t, std::int64_t, bool) override {}
	void rememberSoundDevices(std::int64_t, std::int64_t) override {}
	void setEchoCancellation(bool, int) override {}
	void releaseSoundDevices() override {}
	void setCodecPriority(const std::string &, std::uint8_t) override {}
	void disableAllCodecs() override {}
	void setOpusParams(const std::string &, int, int, int, bool) override {}
	void applyCodecPreferences(const std::vector<CodecProfile> &) override {}
	void dumpCodecOrder() override {}
	std::optional<CallStats> getCallStats(int) override { return std::nullopt; }
	void getCallStatsAsync(int, SipEngineCallStatsCompletion) override {}
	std::vector<SoundDevice> listDevices(bool) override { return {}; }

private:
	Subject<SipEvent> events_;
};

// Collects what a completion reports.
struct Results {
	std::vector<SipEngineCommandResult> seen;
	// The callback keeps a pointer to this object, so the Results must outlive every completion it
	// hands out and must not be moved or copied in between. All its callbacks append to the same
	// list, in the order in which they run.
	SipEngineCompletion completion()
	{
		return [this](SipEngineCommandResult r) { seen.push_back(r); };
	}
};

TEST(SipEngineDefaults, StateQueriesAndUnsupportedCommands)
{
	MinimalEngine engine;
	// With the engine marked as running, "unsupported" cannot be mistaken for a consequence of a
	// stopped engine.
	engine.started = true;
	EXPECT_EQ(engine.eventDeliveryEpoch(), 0u);
	EXPECT_EQ(engine.latestRegistrationRouteObservationSequence(), 0u);
	EXPECT_FALSE(engine.usesAccountMappingGenerations());
	for (int accId : {0, 1, 7, -1})
		EXPECT_EQ(engine.accountMappingGeneration(accId), std::nullopt);

	Results r;
	engine.setAudioSessionActive(true, r.completion());
	engine.resetTransports(true, true, r.completion());
	engine.refreshAccountRegistrationRoute(3, r.completion());
	engine.refreshAccountRegistrationRouteForCall(3, r.completion());
	// The completions must have run before the calls returned, since nothing here waits. The size
	// check also guards against one that is dropped or reported twice.
	ASSERT_EQ(r.seen.size(), 4u);
	for (const auto &result : r.seen)
		EXPECT_EQ(result, SipEngineCommandResult::unsupported());

	// The three requests share one signature, so a list of member pointers can run them through
	// the same check.
	for (auto request : {&SipEngine::requestTerminatingSessionCount, &SipEngine::withdrawRegistrations,
		     &SipEngine::requestWithdrawingRegistrationCount}) {
		// Starts out empty, so a completion that is never called is told apart from one that
		// reports 0.
		std::optional<int> count;
		(engine.*request)([&](int n) { count = n; });
		EXPECT_EQ(count, 0);
	}

	// Defaults that do nothing must not crash on empty completions either.
	engine.setAudioSessionActive(false, nullptr);
	engine.requestTerminatingSessionCount(nullptr);
	engine.withdrawRegistrations(nullptr);
	// The default overload passes this on to the plain hangup and then has a result to report, so
	// it has to cope with an empty completion.
	engine.hangup(1, nullptr);
}

TEST(SipEngineDefaults, RouteRefreshForCallDoesNotBorrowTheEnginesRefresh)
{
	// Overrides the general route refresh only and reports success at once. The variant for calls
	// keeps its base default.
	struct RefreshingEngine : MinimalEngine {
		void refreshAccountRegistrationRoute(int, SipEngineCompletion completion) override
		{
			completion(SipEngineCommandResult::success());
		}
	} engine;
	Results r;
	engine.refreshAccountRegistrationRoute(2, r.completion());
	engine.refreshAccountRegistrationRouteForCall(2, r.completion());
	ASSERT_EQ(r.seen.size(), 2u);
	EXPECT_EQ(r.seen[0], SipEngineCommandResult::success());
	// An engine that can refresh routes in general has not thereby said it can do so for a call.
	// The default must answer "unsupported" and not forward to the override, which would have
	// reported success.
	EXPECT_EQ(r.seen[1], SipEngineCommandResult::unsupported());
}

TEST(SipEngineDefaults, CallControlCompletionsRunThePlainCommandThenReport)
{
	// Each entry pairs the text that the plain command records with a call to its completion
	// overload. The second id in the entries for two calls is 5, so swapped arguments would show
	// in the text.
	const struct {
		const char *expectedCall;
		std::function<void(SipEngine &, SipEngineCompletion)> run;
	} cases[] = {
		{"answer 4 180", [](SipEngine &e, SipEngineCompletion c) { e.answer(4, 180, c); }},
		{"hangup 4", [](SipEngine &e, SipEngineCompletion c) { e.hangup(4, c); }},
		{"hold 4", [](SipEngine &e, SipEngineCompletion c) { e.hold(4, c); }},
		{"resume 4", [](SipEngine &e, SipEngineCompletion c) { e.resume(4, c); }},
		{"mute 4 on", [](SipEngine &e, SipEngineCompletion c) { e.mute(4, true, c); }},
		{"sendDTMF 4 12#", [](SipEngine &e, SipEngineCompletion c) { e.sendDTMF(4, "12#", c); }},
		{"transfer 4 sip:x@y", [](SipEngine &e, SipEngineCompletion c) { e.transfer(4, "sip:x@y", c); }},
		{"attendedTransfer 4 5", [](SipEngine &e, SipEngineCompletion c) { e.attendedTransfer(4, 5, c); }},
		{"merge 4 5", [](SipEngine &e, SipEngineCompletion c) { e.merge(4, 5, c); }},
		{"unmerge 4 5", [](SipEngine &e, SipEngineCompletion c) { e.unmerge(4, 5, c); }},
	};
	for (bool started : {true, false}) {
		for (const auto &c : cases) {
			// A new engine for each entry keeps the list of calls to one item, so a command that
			// runs twice or calls another one fails the comparison.
			MinimalEngine engine;
			engine.started = started;
			Results r;
			c.run(engine, r.completion());
			// Expected for a stopped engine too: the plain command is passed on either way, and
			// the started state changes only the result that is reported.
			ASSERT_EQ(engine.calls, std::vector<std::string>{c.expectedCall});
			ASSERT_EQ(r.seen.size(), 1u) << c.expectedCall;
			// A stopped engine did nothing; that must not read as success.
			EXPECT_EQ(r.seen[0],
				started ? SipEngineCommandResult::success() : SipEngineCommandResult::engineStopped())
				<< c.expectedCall << " started=" << started;
			EXPECT_EQ(r.seen[0].succeeded(), started);
		}
	}
}

TEST(SipEngineConvenience, MakeCallGeneratesFreshContexts)
{
	MinimalEngine engine;
	engine.makeCall(1, "sip:a@x");
	engine.makeCall(1, "sip:a@x", std::optional<std::string>("Alice"));
	ASSERT_EQ(engine.contexts.size(), 2u);
	EXPECT_EQ(engine.displays[0], std::nullopt);
	EXPECT_EQ(engine.displays[1], "Alice");
	EXPECT_NE(engine.contexts[0], engine.contexts[1]);
	// Two calls with two ids each must leave four entries. A set drops duplicates, so an id reused
	// within a call or between calls makes the count smaller.
	std::set<std::string> ids;
	for (const auto &ctx : engine.contexts) {
		EXPECT_NE(ctx.operationId, ctx.callUUID);
		// A UUID in its usual text form has 32 hex digits and 4 hyphens, 36 characters in all.
		EXPECT_EQ(ctx.operationId.size(), 36u);
		EXPECT_EQ(ctx.callUUID.size(), 36u);
		ids.insert(ctx.operationId);
		ids.insert(ctx.callUUID);
	}
	EXPECT_EQ(ids.size(), 4u);
}

TEST(SipEngineConvenience, StartAndAnswerFillTheirDefaults)
{
	MinimalEngine engine;
	engine.start(false, "stun.example.com", 4000, 100, SipDNSMode::system, "", 4);
	// Stops the test if the short overload never reached the full one, because the checks below
	// read through the optional.
	ASSERT_TRUE(engine.lastStart);
	EXPECT_EQ(engine.lastStart->sipListenPort, 0u);
	EXPECT_FALSE(engine.lastStart->useStandardSipPorts);
	EXPECT_EQ(engine.lastStart->clockRate, std::nullopt);
	EXPECT_EQ(engine.lastStart->sndClockRate, std::nullopt);

	// This overload takes the listen port and the standard-port flag from the caller, but still
	// leaves both clock rates absent. The values differ from the 0 and false filled in above, so
	// they show that the arguments are passed through.
	engine.start(false, "", 4000, 100, 5070, true, SipDNSMode::custom, "10.0.0.1", 4);
	EXPECT_EQ(engine.lastStart->sipListenPort, 5070u);
	EXPECT_TRUE(engine.lastStart->useStandardSipPorts);
	EXPECT_EQ(engine.lastStart->clockRate, std::nullopt);
	EXPECT_EQ(engine.lastStart->sndClockRate, std::nullopt);

	// Without a code, the call is answered with 200, the SIP status for success.
	engine.answer(9);
	EXPECT_EQ(engine.calls, std::vector<std::string>{"answer 9 200"});
}

TEST(SipEngineCommandResult, Queries)
{
	using R = SipEngineCommandResult;
	// A payload of 0 is still a payload: generation 0 and status 0 must come back as values, not
	// as absent. failed(0) also stays a failure, so success is decided by the kind of result and
	// never by its number.
	const struct {
		R result;
		bool succeeded;
		std::optional<std::uint64_t> generation;
		std::optional<int> status;
		const char *text;
	} cases[] = {
		{R::succeededWithAccountMappingGeneration(7), true, 7, std::nullopt,
			"succeededWithAccountMappingGeneration(7)"},
		{R::succeededWithAccountMappingGeneration(0), true, 0, std::nullopt,
			"succeededWithAccountMappingGeneration(0)"},
		{R::failed(0), false, std::nullopt, 0, "failed(0)"},
		{R::failed(60), false, std::nullopt, 60, "failed(60)"},
		{R::success(), true, std::nullopt, std::nullopt, "succeeded"},
		{R::engineStopped(), false, std::nullopt, std::nullopt, "engineStopped"},
		{R::unsupported(), false, std::nullopt, std::nullopt, "unsupported"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.result.succeeded(), c.succeeded) << c.text;
		EXPECT_EQ(c.result.accountMappingGeneration(), c.generation) << c.text;
		EXPECT_EQ(c.result.statusCode(), c.status) << c.text;
		EXPECT_EQ(c.result.description(), c.text);
	}
}

// Equality needs the same kind and the same payload. The pairs with payload 0 matter most:
// failed(0) and a generation of 0 must both differ from plain success, which a comparison of
// numbers alone could miss.
TEST(SipEngineCommandResult, EqualityIsCaseAndPayload)
{
	using R = SipEngineCommandResult;
	EXPECT_NE(R::failed(1), R::engineStopped());
	EXPECT_NE(R::failed(1), R::failed(2));
	EXPECT_EQ(R::failed(1), R::failed(1));
	EXPECT_NE(R::succeededWithAccountMappingGeneration(0), R::success());
	EXPECT_NE(R::succeededWithAccountMappingGeneration(1), R::succeededWithAccountMappingGeneration(2));
	EXPECT_NE(R::failed(0), R::success());
	EXPECT_NE(R::engineStopped(), R::unsupported());
}

} // namespace
} // namespace rovuzo
