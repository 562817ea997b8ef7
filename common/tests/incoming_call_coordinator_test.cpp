/*
 * Drives the coordinator through whole deliveries with fake neighbours and checks the order in
 * which it calls them. The fakes append to one shared Log before they fail or answer, so a failing
 * step is visible too, and an exact event list also shows what must not happen. A delivery runs
 * claim, report, decryption, restoring, completion, recovery and synchronisation in one blocking
 * call. Time in the synchronisation is a number that advances when the coordinator sleeps, which
 * makes retry and polling times exact.
 */
#include <rovuzo/common/incoming_call_coordinator.h>

#include <rovuzo/common/pilot_identity.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using State = Stage2CallAttemptState;
using Action = Stage2CallAttemptAction;

// The time handed to receive. It is separate from the harness clock, which starts at 1001.0 and
// drives retries and polling.
const WallTime kNow = WallTime(std::chrono::milliseconds(1'000'900));
constexpr const char *kCallUUID = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";

// Has to pass the strict envelope rules, or the coordinator would take its path for unreadable
// payloads. The key and ciphertext need the right lengths and nothing more, because FakeDecryptor
// ignores them.
std::string validPush()
{
	return Json{{"aps", Json::object()}, {"v", 1}, {"event", "incoming_call"}, {"call_uuid", kCallUUID},
		{"call_handle", "call_AAAAAAAAAAAAAAAA"}, {"exp", 1030},
		{"enc", {{"suite", "P256-HKDFSHA256-AESGCM256"}, {"kid", std::string(64, 'a')},
				{"enc", relay::encodeBase64URL(RelayBytes(65, 4))},
				{"ct", relay::encodeBase64URL(RelayBytes(40, 9))}}}}
		.dump();
}

struct Failing : std::runtime_error {
	Failing() : std::runtime_error("collaborator failed") {}
};

// Everything the collaborators are asked, in order.
struct Log {
	std::mutex mutex;
	std::vector<std::string> events;
	void add(std::string e)
	{
		std::lock_guard lock(mutex);
		events.push_back(std::move(e));
	}
	std::vector<std::string> take()
	{
		std::lock_guard lock(mutex);
		return std::exchange(events, {});
	}
};

// A memory ledger that logs and can be told to fail or refuse.
struct FakeLedger : Stage2IncomingCallLedger {
	explicit FakeLedger(Log &log) : log(log) {}
	// Logs before failing, so the attempted call shows in the list. The answer comes from the
	// memory ledger, so a second claim of the same id is really refused.
	bool claim(std::string_view id, WallTime expiresAt) override
	{
		log.add("claim " + std::string(id));
		lastExpiry = expiresAt;
		if (failClaim)
			throw Failing();
		return inner.claim(id, expiresAt);
	}
	void markReported(std::string_view id) override
	{
		log.add("markReported");
		if (failReport)
			throw Failing();
		inner.markReported(id);
	}
	void markTerminal(std::string_view id) noexcept override
	{
		log.add("markTerminal " + std::string(id));
		inner.markTerminal(id);
	}
	Log &log;
	Stage2MemoryIncomingCallLedger inner;
	bool failClaim = false, failReport = false;
	// Atomic because all six threads of the concurrency test write it, outside the log's lock.
	std::atomic<WallTime> lastExpiry{};
};

struct FakeReporter : Stage2CallKitReporting {
	explicit FakeReporter(Log &log) : log(log) {}
	void reportIncomingCall(const Uuid &id, WallTime expiresAt) override
	{
		log.add("report");
		reportedID = id;
		reportedExpiry = expiresAt;
		if (fail)
			throw Failing();
	}
	void endIncomingCall(const Uuid &id) noexcept override
	{
		log.add("end");
		endedID = id;
	}
	Log &log;
	bool fail = false;
	Uuid reportedID = Uuid::nil(), endedID = Uuid::nil();
	WallTime reportedExpiry{};
};

// Overrides endRemoteIncoming only to log; forwards to the default.
struct LoggingRemoteEnd : FakeReporter {
	using FakeReporter::FakeReporter;
	// The default decides whether endIncomingCall follows, so an endRemote entry is followed by
	// end except for an answered call.
	void endRemoteIncoming(const Uuid &id, State state) noexcept override
	{
		log.add("endRemote " + std::string(kStage2CallAttemptStates.raw(state)));
		Stage2CallKitReporting::endRemoteIncoming(id, state);
	}
};

// Fills the fields directly instead of decoding, so an expiry that the strict rules would refuse
// can be used too.
Stage2IncomingCallCapsule makeCapsule(std::int64_t expiresUnix)
{
	Stage2IncomingCallCapsule c;
	c.schemaVersion = 1;
	c.attemptID = "att-1";
	c.callCorrelation = std::string(64, 'c');
	c.accountID = "acct-1";
	c.resumeTarget = std::string(relay::pilot::edgeSIPRoute);
	c.issuedUnix = expiresUnix - 30;
	c.expiresUnix = expiresUnix;
	c.bindingGeneration = c.wakeEligibilityGeneration = c.endpointGeneration = 3;
	return c;
}

struct FakeDecryptor : Stage2IncomingCallDecrypting {
	explicit FakeDecryptor(Log &log) : log(log) {}
	Stage2IncomingCallCapsule decrypt(const Stage2IncomingCallEnvelope &, WallTime) override
	{
		log.add("decrypt");
		if (fail)
			throw Failing();
		return makeCapsule(capsuleExpiry);
	}
	Log &log;
	bool fail = false;
	// Can differ from the push's 1030, which moves the retry and polling deadlines without making
	// the push unreadable.
	std::int64_t capsuleExpiry = 1030;
};

struct FakeRecovery : Stage2AccountRecovery {
	explicit FakeRecovery(Log &log, bool fail) : log(log), fail(fail) {}
	void recover() override
	{
		log.add("recover");
		if (fail)
			throw Failing();
	}
	void relinquish() override { log.add("relinquish"); }
	Log &log;
	bool fail;
};

struct FakeRestorer : Stage2AccountRestoring {
	explicit FakeRestorer(Log &log) : log(log) {}
	std::shared_ptr<Stage2AccountRecovery> restoreAccount(const Uuid &, const Stage2IncomingCallCapsule &) override
	{
		log.add("restore");
		if (fail)
			throw Failing();
		return std::make_shared<FakeRecovery>(log, failRecover);
	}
	Log &log;
	bool fail = false, failRecover = false;
};

Stage2CallStatusReceipt receiptIn(State state)
{
	Stage2CallStatusReceipt r;
	r.schemaVersion = 1;
	r.state = state;
	r.terminal = isTerminal(state);
	r.sequence = expectedSequence(state);
	return r;
}

// Answers from a script (a state, or a failure); once the script is used up,
// repeats its last entry.
struct FakeSynchronizer : Stage2CallAttemptSynchronizing {
	using Answer = std::variant<State, Failing>;
	FakeSynchronizer(Log &log, double &clock) : log(log), clock(clock) {}
	Stage2CallStatusReceipt synchronizeAttempt(
		const Stage2IncomingCallCapsule &, Action action, WallTime observedAt) override
	{
		const double observed = std::chrono::duration<double>(observedAt.time_since_epoch()).count();
		// Rounds to whole milliseconds, as sums such as 1001.0 + 0.2 + 0.5 need not be exact in a
		// double.
		log.add(std::string(kStage2CallAttemptActions.raw(action)) + " @" +
			std::to_string(std::lround(observed * 1000)));
		// The last entry is read but not removed. A script must hold at least one entry, as back()
		// on an empty deque is undefined.
		Answer a = script.size() > 1 ? script.front() : script.back();
		if (script.size() > 1)
			script.pop_front();
		if (std::holds_alternative<Failing>(a))
			throw Failing();
		return receiptIn(std::get<State>(a));
	}
	Log &log;
	double &clock;
	std::deque<Answer> script{Failing()};
};

// Runs the synchronisation on a policy of the test's own.
class TestCoordinator : public Stage2IncomingCallCoordinator {
public:
	TestCoordinator(std::shared_ptr<Stage2IncomingCallLedger> ledger,
		std::shared_ptr<Stage2CallKitReporting> reporter,
		std::shared_ptr<Stage2IncomingCallDecrypting> decryptor,
		std::shared_ptr<Stage2AccountRestoring> restorer,
		std::shared_ptr<Stage2CallAttemptSynchronizing> synchronizer, Stage2IncomingCallRetryPolicy policy)
	    : Stage2IncomingCallCoordinator(std::move(ledger), std::move(reporter), std::move(decryptor),
		      std::move(restorer), std::move(synchronizer), std::move(policy))
	{
	}
};

// The coordinator's neighbours, a policy clock that moves only when it sleeps,
// and a cancellation source.
struct Harness {
	// Declared first because the fakes below are constructed with a reference to it.
	Log log;
	std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>(log);
	std::shared_ptr<LoggingRemoteEnd> reporter = std::make_shared<LoggingRemoteEnd>(log);
	std::shared_ptr<FakeDecryptor> decryptor = std::make_shared<FakeDecryptor>(log);
	std::shared_ptr<FakeRestorer> restorer = std::make_shared<FakeRestorer>(log);
	double clock = 1001.0; // policy clock, seconds since 1970
	std::shared_ptr<FakeSynchronizer> synchronizer = std::make_shared<FakeSynchronizer>(log, clock);
	std::stop_source cancel;
	bool cancelInSleep = false;

	// The closures hold this, so the harness has to outlive the coordinator that takes the policy.
	Stage2IncomingCallRetryPolicy policy()
	{
		Stage2IncomingCallRetryPolicy p;
		p.now = [this] {
			return WallTime(
				std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(clock)));
		};
		p.sleep = [this](Stage2IncomingCallRetryPolicy::Duration d, std::stop_token) {
			log.add("sleep " +
				std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
			// Imitates a cancellation in mid-pause: stop is requested, then the sleep throws as
			// the default one does. The clock does not move.
			if (cancelInSleep) {
				cancel.request_stop();
				throw Stage2SleepCancelled();
			}
			clock += std::chrono::duration<double>(d).count();
		};
		return p;
	}

	// Delivers one push; returns how often its completion ran and logs it.
	int deliver(const std::string &payload, bool withSynchronizer = false)
	{
		// A new coordinator for each push while the ledger stays, so a repeat is recognised
		// through the ledger and not through state in the coordinator.
		TestCoordinator coordinator(
			ledger, reporter, decryptor, restorer, withSynchronizer ? synchronizer : nullptr, policy());
		int calls = 0;
		coordinator.receive(
			payload, kNow,
			[&] {
				++calls;
				log.add("completion");
			},
			cancel.get_token());
		return calls;
	}
};

// Gives each test its own harness. Tests that loop over deliveries make a new one per row, since
// ledger entries and the clock carry over from one delivery to the next.
class Coordinator : public ::testing::Test, public Harness {};

using Events = std::vector<std::string>;
const std::string kClaim = std::string("claim ") + kCallUUID;
const std::string kTerminal = std::string("markTerminal ") + kCallUUID;

TEST_F(Coordinator, ReportsDecryptsRestoresThenCompletesBeforeRecovering)
{
	EXPECT_EQ(deliver(validPush()), 1);
	// completion comes before recover, so a slow account recovery does not hold up whoever waits
	// for the completion.
	EXPECT_EQ(
		log.take(), (Events{kClaim, "report", "markReported", "decrypt", "restore", "completion", "recover"}));
	EXPECT_EQ(reporter->reportedID, *Uuid::parse(kCallUUID));
	EXPECT_EQ(reporter->reportedExpiry, WallTime(1030s));
	EXPECT_EQ(ledger->lastExpiry.load(), WallTime(1030s));
	// No synchronizer: the attempt stays reported.
	EXPECT_FALSE(ledger->inner.claim(kCallUUID, kNow));
	EXPECT_NO_THROW(ledger->inner.markTerminal(kCallUUID));

	EXPECT_EQ(deliver(validPush()), 1) << "a repeated push";
	EXPECT_EQ(log.take(), (Events{kClaim, "completion"}));
}

TEST_F(Coordinator, FailingStepsOfAReadablePush)
{
	struct Case {
		const char *name;
		std::function<void(Harness &)> arrange;
		Events expected;
	};
	// The turning point is markReported. If it or an earlier step throws, the delivery stops after
	// the completion; from decrypt on, a failure also ends the shown call and marks the id
	// terminal. recover fails when the completion has already run, and the count of 1 below shows
	// that it does not run again.
	const Case cases[] = {
		{"claim throws", [](Harness &c) { c.ledger->failClaim = true; }, {kClaim, "completion"}},
		{"report throws", [](Harness &c) { c.reporter->fail = true; }, {kClaim, "report", "completion"}},
		{"markReported throws", [](Harness &c) { c.ledger->failReport = true; },
			{kClaim, "report", "markReported", "completion"}},
		{"decrypt throws", [](Harness &c) { c.decryptor->fail = true; },
			{kClaim, "report", "markReported", "decrypt", "completion", "end", kTerminal}},
		{"restore throws", [](Harness &c) { c.restorer->fail = true; },
			{kClaim, "report", "markReported", "decrypt", "restore", "completion", "end", kTerminal}},
		{"recover throws", [](Harness &c) { c.restorer->failRecover = true; },
			{kClaim, "report", "markReported", "decrypt", "restore", "completion", "recover", "end",
				kTerminal}},
	};
	for (const auto &c : cases) {
		Harness fresh;
		c.arrange(fresh);
		EXPECT_EQ(fresh.deliver(validPush(), true), 1) << c.name;
		EXPECT_EQ(fresh.log.take(), c.expected) << c.name;
	}
}

TEST_F(Coordinator, UnreadablePayloadIsShownAndEndedUnderADerivedIdentity)
{
	const std::string payload = "this is not json";
	const std::string attempt = Stage2IncomingCallCoordinator::unreadableAttemptID(payload);
	// Eight characters of prefix and 32 hex digits give the 40 checked below. The name depends on
	// the payload alone, which is why the second delivery of it is refused as a repeat.
	EXPECT_EQ(attempt, "invalid_" + relay::sha256Hex(relay::textBytes(payload)).substr(0, 32));
	EXPECT_EQ(attempt.size(), 40u);
	const Uuid id = Stage2IncomingCallCoordinator::unreadableCallID(attempt);

	EXPECT_EQ(deliver(payload), 1);
	EXPECT_EQ(log.take(),
		(Events{"claim " + attempt, "report", "markReported", "completion", "end", "markTerminal " + attempt}));
	EXPECT_EQ(reporter->reportedID, id);
	EXPECT_EQ(reporter->endedID, id);
	// An unreadable payload yields no expiry of its own, so the call is reported with one second
	// from the time of receipt.
	EXPECT_EQ(reporter->reportedExpiry, kNow + 1s);

	EXPECT_EQ(deliver(payload), 1);
	EXPECT_EQ(log.take(), (Events{"claim " + attempt, "completion"}));

	// An expired push is unreadable too.
	std::string expired = validPush();
	expired.replace(expired.find("1030"), 4, "1000");
	EXPECT_EQ(deliver(expired), 1);
	EXPECT_EQ(log.take().front(), "claim " + Stage2IncomingCallCoordinator::unreadableAttemptID(expired));

	ledger->failReport = true;
	EXPECT_EQ(deliver("[1]"), 1);
	EXPECT_EQ(log.take().back(), "completion") << "stops when markReported fails";
}

TEST(UnreadableCallID, IsVersion4WithTheRFCVariant)
{
	for (const char *payload : {"", "x", "{\"v\":1}", "\xff\xfe"}) {
		const std::string attempt = Stage2IncomingCallCoordinator::unreadableAttemptID(payload);
		const std::string text = Stage2IncomingCallCoordinator::unreadableCallID(attempt).lowerString();
		// In the text form, position 14 is the version digit. Position 19 starts with the variant
		// bits 10, which leaves 8, 9, a or b.
		EXPECT_EQ(text[14], '4') << payload;
		EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << payload;
		EXPECT_EQ(Stage2IncomingCallCoordinator::unreadableCallID(attempt).lowerString(), text);
		const RelayBytes digest = relay::sha256(relay::textBytes(attempt));
		EXPECT_EQ(text.substr(0, 8), relay::lowerHex(RelayByteView(digest).first(4)));
	}
}

TEST_F(Coordinator, RecoverySynchronisationAndPolling)
{
	struct Case {
		const char *name;
		std::deque<FakeSynchronizer::Answer> script;
		std::int64_t capsuleExpiry;
		Events afterRecover;
	};
	// When all calls fail, the first goes out at once and four more follow the delays of 200, 500,
	// 1000 and 2000 ms, at 1001.2, 1001.7, 1002.7 and 1004.7; then it gives up without ending the
	// call. callkit_reported makes sip_recovered retry, but as the answer to a status query it
	// just keeps the polling going. An expiry of 1001 equals the clock and already counts as
	// expired. With 1002, the pause begun at 1001.7 is slept in full to 1002.7, and no further
	// call is made.
	const Case cases[] = {
		{"recovered, then terminal on the second query",
			{State::sipRecovered, State::callKitReported, State::terminalExpired}, 1030,
			{"sip_recovered @1001000", "sleep 500", "status_query @1001500", "sleep 500",
				"status_query @1002000", "endRemote terminal_expired", "end", kTerminal}},
		{"always failing", {Failing()}, 1030,
			{"sip_recovered @1001000", "sleep 200", "sip_recovered @1001200", "sleep 500",
				"sip_recovered @1001700", "sleep 1000", "sip_recovered @1002700", "sleep 2000",
				"sip_recovered @1004700"}},
		{"callkit_reported is a failure",
			{State::callKitReported, State::sipRecovered, State::terminalCancelled}, 1030,
			{"sip_recovered @1001000", "sleep 200", "sip_recovered @1001200", "sleep 500",
				"status_query @1001700", "endRemote terminal_cancelled", "end", kTerminal}},
		{"terminal at the third attempt", {Failing(), State::providerAccepted, State::terminalAnswered}, 1030,
			{"sip_recovered @1001000", "sleep 200", "sip_recovered @1001200", "sleep 500",
				"sip_recovered @1001700", "endRemote terminal_answered", kTerminal}},
		{"capsule already expired", {State::sipRecovered}, 1001, {}},
		{"deadline between retries", {Failing()}, 1002,
			{"sip_recovered @1001000", "sleep 200", "sip_recovered @1001200", "sleep 500",
				"sip_recovered @1001700", "sleep 1000"}},
	};
	for (const auto &c : cases) {
		Harness f;
		f.synchronizer->script = c.script;
		f.decryptor->capsuleExpiry = c.capsuleExpiry;
		EXPECT_EQ(f.deliver(validPush(), true), 1) << c.name;
		Events events = f.log.take();
		auto recovered = std::find(events.begin(), events.end(), "recover");
		// ASSERT and not EXPECT, because recovered + 1 below is invalid if nothing was found.
		ASSERT_NE(recovered, events.end()) << c.name;
		EXPECT_EQ(Events(recovered + 1, events.end()), c.afterRecover) << c.name;
	}
}

TEST_F(Coordinator, PollsAboutEveryHalfSecondUntilTwoSecondsPastExpiry)
{
	// The last entry repeats, so no answer is terminal and time alone ends the polling.
	// Half-second steps from 1001.0 are exact in a double, so the check at 1005.0 does not hinge
	// on rounding.
	synchronizer->script = {State::sipRecovered, State::providerAccepted};
	decryptor->capsuleExpiry = 1003;
	EXPECT_EQ(deliver(validPush(), true), 1);
	Events events = log.take();
	const auto queries = std::count_if(
		events.begin(), events.end(), [](const std::string &e) { return e.starts_with("status_query"); });
	// Clock 1001.0; queries at 1001.5 … 1005.5, the last pause starting at 1005.0.
	EXPECT_EQ(queries, 9);
	EXPECT_EQ(events.back(), "status_query @1005500");
	// Running out of time is not taken as the end of the call: it is neither ended nor marked
	// terminal.
	EXPECT_EQ(std::count(events.begin(), events.end(), "end"), 0);
	EXPECT_EQ(std::count(events.begin(), events.end(), kTerminal), 0);
}

TEST_F(Coordinator, CancellationDuringAPauseStopsEverything)
{
	synchronizer->script = {Failing()};
	cancelInSleep = true;
	EXPECT_EQ(deliver(validPush(), true), 1);
	Events events = log.take();
	// No retry, end or markTerminal follows, so a cancellation leaves the call as it stands.
	EXPECT_EQ(events.back(), "sleep 200");
	EXPECT_EQ(std::count_if(events.begin(), events.end(),
			  [](const std::string &e) { return e.starts_with("sip_recovered"); }),
		1);

	// Cancelled before recovery: no synchronizer call at all.
	Harness early;
	early.synchronizer->script = {State::sipRecovered};
	// The stop request precedes the push, yet the delivery still runs as far as recover; the
	// synchronisation is what it prevents.
	early.cancel.request_stop();
	EXPECT_EQ(early.deliver(validPush(), true), 1);
	EXPECT_EQ(early.log.take().back(), "recover");
}

TEST_F(Coordinator, ConcurrentDeliveriesOfOnePushReportOnce)
{
	// One coordinator is shared by the six threads. The ids and expiry in the reporter are plain
	// fields, which works because one thread wins the claim and goes on to report.
	TestCoordinator coordinator(ledger, reporter, decryptor, restorer, nullptr, policy());
	std::atomic<int> completions{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 6; ++i)
		threads.emplace_back([&] { coordinator.receive(validPush(), kNow, [&] { ++completions; }); });
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(completions.load(), 6);
	Events events = log.take();
	EXPECT_EQ(std::count(events.begin(), events.end(), "report"), 1);
}

TEST(RetryPolicy, DefaultSleepWaitsAndEndsEarlyWhenCancelled)
{
	Stage2IncomingCallRetryPolicy policy;
	EXPECT_EQ(policy.delays, (std::vector<Stage2IncomingCallRetryPolicy::Duration>{200ms, 500ms, 1s, 2s}));

	auto start = std::chrono::steady_clock::now();
	policy.sleep(30ms, {});
	EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

	std::stop_source source;
	std::thread canceller([&] {
		std::this_thread::sleep_for(20ms);
		source.request_stop();
	});
	start = std::chrono::steady_clock::now();
	// Without the cancellation at about 20 ms this would take ten seconds; the bound of 5 seconds
	// leaves room for a slow machine.
	EXPECT_THROW(policy.sleep(10s, source.get_token()), Stage2SleepCancelled);
	EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
	// The checks above are EXPECT, so a failed one still reaches this join; destroying a joinable
	// thread would terminate the program.
	canceller.join();
	EXPECT_THROW(policy.sleep(1ms, source.get_token()), Stage2SleepCancelled) << "already cancelled";
}

TEST(CoordinatorDefaults, DefaultPolicyWithoutSynchronizerAndRequiredNeighbours)
{
	Harness h;
	// A null synchronizer is allowed and the flow then stops after recover, whereas the
	// constructor refuses a null ledger.
	Stage2IncomingCallCoordinator coordinator(h.ledger, h.reporter, h.decryptor, h.restorer, nullptr);
	int calls = 0;
	coordinator.receive(validPush(), kNow, [&] { ++calls; });
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(h.log.take().back(), "recover");
	EXPECT_THROW(Stage2IncomingCallCoordinator(nullptr, h.reporter, h.decryptor, h.restorer, nullptr),
		std::invalid_argument);
}

TEST(CoordinatorDefaults, EndRemoteIncomingLeavesAnAnsweredCallAlone)
{
	Log log;
	// The plain FakeReporter does not override endRemoteIncoming, so the default itself is under
	// test.
	FakeReporter reporter(log);
	const Uuid id = Uuid::random();
	reporter.endRemoteIncoming(id, State::terminalAnswered);
	EXPECT_TRUE(log.take().empty());
	for (State s : kStage2CallAttemptStates.cases()) {
		if (s == State::terminalAnswered)
			continue;
		reporter.endRemoteIncoming(id, s);
		EXPECT_EQ(log.take(), (Events{"end"})) << kStage2CallAttemptStates.raw(s);
	}
}

} // namespace
} // namespace rovuzo
