/*
 * Follows diagnostic events from emit() through the level filter, the session id and redaction to
 * the observers and to a JSON-lines file. Observers have the event when emit() returns, whereas
 * the file is read only after flush() or shutdown(). The fixture wires one emitter to a store with
 * a manual clock and queue, and an observer collects what it hears in a list. The last tests cover
 * an emitter without a store, the shared session id and the clock arithmetic.
 */
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <rovuzo/core/support/iso8601.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

using namespace rovuzo;
using rovuzo::testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

SipDiagnosticEvent event(SipDiagnosticDetailLevel level, std::string name = "call.requested")
{
	return SipDiagnosticEvent(1, *parseIso8601("2026-12-13T07:23:49Z"), SipDiagnosticClock::nowNanoseconds(),
		SipDiagnosticSeverity::info, level, "call", std::move(name));
}

// Expects one JSON document per line. A file that does not exist gives an empty list.
std::vector<Json> lines(const fs::path &file)
{
	std::vector<Json> out;
	std::ifstream in(file, std::ios::binary);
	std::string line;
	while (std::getline(in, line))
		out.push_back(json::parse(line));
	return out;
}

// Declaration order matters: the store needs the folder, clock and writer above it, and the
// subscription comes last so that it is destroyed first, while the emitter and the list it fills
// still exist.
class EmitterTest : public ::testing::Test {
protected:
	fs::path file() const { return dir.path() / "sip-diagnostics.jsonl"; }

	TempDir dir;
	ManualClock clock;
	std::shared_ptr<ManualSerialQueue> writer = std::make_shared<ManualSerialQueue>("writer", clock);
	std::shared_ptr<DiagnosticLogStore> store = std::make_shared<DiagnosticLogStore>(
		file(), DiagnosticLogLimits{}, DiagnosticBackpressurePolicy::prioritizeWarnings, clock, writer);
	SipDiagnosticEmitter emitter{store, "3f2a6c1e-0d4b-4e55-9a0b-1c2d3e4f5a6b"};
	std::vector<SipDiagnosticEvent> seen;
	std::unique_ptr<SipDiagnosticSubscription> subscription =
		emitter.observe([this](const SipDiagnosticEvent &e) { seen.push_back(e); });
};

TEST_F(EmitterTest, DebugEventsPassOnlyWhileDetailedLoggingIsOn)
{
	const auto debug = event(SipDiagnosticDetailLevel::debug, "log.message");
	emitter.emit(debug);
	emitter.flush();
	EXPECT_TRUE(seen.empty());
	EXPECT_FALSE(fs::exists(file()));
	EXPECT_EQ(store->counterSnapshot(), DiagnosticLogCounters{}); // dropped without a trace

	emitter.setDetailedLoggingEnabled(true);
	EXPECT_TRUE(emitter.isDetailedLoggingEnabled());
	emitter.emit(debug);
	// The level is judged when emit() is called, so the debug event sent just before still reaches
	// the file at the later flush.
	emitter.setDetailedLoggingEnabled(false);
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	emitter.flush();
	ASSERT_EQ(seen.size(), 2u);
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(written[0]["name"], "log.message");
	EXPECT_EQ(written[1]["name"], "call.requested");
}

TEST_F(EmitterTest, SessionIdIsStampedOnlyWhereAbsent)
{
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	auto own = event(SipDiagnosticDetailLevel::operational);
	// An empty id counts as present, so the emitter must not put its own in its place.
	own.appSessionId = "";
	emitter.emit(own);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].appSessionId, "3f2a6c1e-0d4b-4e55-9a0b-1c2d3e4f5a6b");
	EXPECT_EQ(seen[1].appSessionId, "");
	emitter.flush();
	const auto written = lines(file());
	EXPECT_EQ(written[0]["appSessionId"], "3f2a6c1e-0d4b-4e55-9a0b-1c2d3e4f5a6b");
	EXPECT_EQ(written[1]["appSessionId"], "");
}

TEST_F(EmitterTest, ObserversAndStoreSeeOnlyTheRedactedEvent)
{
	auto operational = event(SipDiagnosticDetailLevel::operational);
	operational.message = "dialing sip:alice:hunter2@example.com";
	operational.accountId = "alice@example.com";
	emitter.emit(operational);

	emitter.setDetailedLoggingEnabled(true);
	auto debug = event(SipDiagnosticDetailLevel::debug);
	debug.message = "dialing sip:alice:hunter2@example.com";
	emitter.emit(debug);

	ASSERT_EQ(seen.size(), 2u);
	// An operational event loses its message altogether, while the debug event below keeps the
	// text with the password replaced.
	EXPECT_FALSE(seen[0].message);
	// rfind() with position 0 is a prefix test: the account id has to start with "account."
	// instead of showing the address.
	EXPECT_EQ(seen[0].accountId->rfind("account.", 0), 0u);
	ASSERT_TRUE(seen[1].message);
	EXPECT_EQ(seen[1].message->find("hunter2"), std::string::npos);
	EXPECT_NE(seen[1].message->find("[REDACTED]"), std::string::npos);

	emitter.flush();
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 2u);
	for (std::size_t i = 0; i < 2; ++i)
		EXPECT_EQ(written[i], seen[i].toJson()); // redacted once, the same copy
}

TEST_F(EmitterTest, CancellingRemovesTheObserverOnce)
{
	std::vector<std::string> other;
	auto second = emitter.observe([&](const SipDiagnosticEvent &e) { other.push_back(e.name); });
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	subscription->cancel();
	// A repeated cancel, and then destroying the cancelled subscription, must neither fail nor
	// remove the other observer.
	subscription->cancel();
	subscription.reset();
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	EXPECT_EQ(seen.size(), 1u);
	EXPECT_EQ(other.size(), 2u);
}

TEST_F(EmitterTest, ShutdownClosesTheStoreButObserversStillHear)
{
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	emitter.shutdown();
	emitter.emit(event(SipDiagnosticDetailLevel::operational));
	EXPECT_EQ(seen.size(), 2u);
	EXPECT_EQ(lines(file()).size(), 1u);
	// The event sent after shutdown reaches the observer but not the file, and is counted as
	// dropped.
	EXPECT_EQ(store->counterSnapshot().droppedEvents, 1u);
}

TEST(Emitter, WithoutStore)
{
	// Declared outside the block so that it outlives the emitter and cancel() can be tried
	// afterwards.
	std::unique_ptr<SipDiagnosticSubscription> subscription;
	int heard = 0;
	{
		SipDiagnosticEmitter emitter(nullptr, "id");
		subscription = emitter.observe([&](const SipDiagnosticEvent &) { ++heard; });
		emitter.emit(event(SipDiagnosticDetailLevel::operational));
		emitter.flush();
		emitter.shutdown();
	}
	EXPECT_EQ(heard, 1);
	subscription->cancel(); // the emitter is gone: nothing to do
}

TEST(Emitter, SharedSessionIdIsALowerCaseUuid)
{
	const std::string &id = SipDiagnosticEmitter::shared().appSessionId();
	ASSERT_EQ(id.size(), 36u);
	// Parsing and printing in lower case must give back the same 36 characters, which rules out
	// upper-case digits.
	EXPECT_EQ(Uuid::parse(id)->lowerString(), id);
}

TEST(SipDiagnosticClock, CombinesAndSaturates)
{
	EXPECT_EQ(SipDiagnosticClock::combine(0, 0), 0u);
	EXPECT_EQ(SipDiagnosticClock::combine(3, 5), 3000000005u);
	// 18446744073 seconds and 709551615 nanoseconds make exactly the largest 64-bit value. One
	// nanosecond more has to saturate instead of wrapping round to 0.
	EXPECT_EQ(SipDiagnosticClock::combine(18446744073, 709551615), 18446744073709551615u);
	EXPECT_EQ(SipDiagnosticClock::combine(18446744073, 709551616), SipDiagnosticClock::saturatedNanoseconds);
	EXPECT_EQ(SipDiagnosticClock::combine(INT64_MAX, 0), SipDiagnosticClock::saturatedNanoseconds);
	// A negative part gives no value at all, unlike one that is too large.
	EXPECT_FALSE(SipDiagnosticClock::combine(-1, 0));
	EXPECT_FALSE(SipDiagnosticClock::combine(0, -1));

	const auto a = SipDiagnosticClock::nowNanoseconds();
	const auto b = SipDiagnosticClock::nowNanoseconds();
	EXPECT_GT(a, 0u);
	// Two readings in a row may be equal, so only going backwards is ruled out.
	EXPECT_GE(b, a);
}

} // namespace
