/*
 * Checks the bounded event buffer and the store that writes diagnostic events to a file as one
 * JSON object per line. Most store tests use a hand-driven clock and writer queue, so an enqueued
 * event stays in memory until the test drains the queue or calls flush(). The test then reads the
 * files back and compares them with the counters. Covered are overflow and its announcement,
 * rotation, redaction, shutdown, failed writes and files that vanish between batches. One test
 * uses the store's default clock and writer with several threads.
 */
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>

#include <rovuzo/core/support/iso8601.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <thread>

using namespace rovuzo;
using rovuzo::testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

using Sev = SipDiagnosticSeverity;

// Builds an event with a fixed monotonic value and the epoch as default time, so two events of the
// same severity and name serialise to the same bytes. The rotation test depends on that.
SipDiagnosticEvent event(Sev severity, std::string name, WallTime t = WallTime{})
{
	return SipDiagnosticEvent(1, t, 42, severity, SipDiagnosticDetailLevel::operational, "call", std::move(name));
}

std::vector<std::string> names(const std::vector<SipDiagnosticEvent> &events)
{
	std::vector<std::string> out;
	for (const auto &e : events)
		out.push_back(e.name);
	return out;
}

// Parses each line on its own, so a torn or merged line does not go unnoticed. A file that cannot
// be opened yields an empty list, which is why callers check the size before they index.
std::vector<Json> lines(const fs::path &file)
{
	std::vector<Json> out;
	std::ifstream in(file, std::ios::binary);
	std::string line;
	while (std::getline(in, line))
		out.push_back(json::parse(line));
	return out;
}

// One overflow scenario. The held events are named e0, e1 and so on in order of arrival, the
// newcomer is named "new", and after lists the names expected to remain, oldest first.
struct BufferCase {
	const char *name;
	DiagnosticBackpressurePolicy policy;
	std::vector<Sev> held;
	Sev arriving;
	bool accepted;
	std::vector<std::string> after;
};

class BufferWhenFull : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferWhenFull, EvictsOrRefuses)
{
	const auto &c = GetParam();
	// The capacity equals the number of held events, so the loop fills the buffer exactly and the
	// next append is the one that overflows.
	DiagnosticEventBuffer buffer(static_cast<std::int64_t>(c.held.size()), c.policy);
	for (std::size_t i = 0; i < c.held.size(); ++i)
		ASSERT_TRUE(buffer.append(event(c.held[i], "e" + std::to_string(i))).accepted);
	const auto result = buffer.append(event(c.arriving, "new"));
	EXPECT_EQ(result.accepted, c.accepted);
	// One event is lost either way: an evicted old one when the newcomer is accepted, or the
	// newcomer itself when it is refused.
	EXPECT_EQ(result.dropped, 1u);
	EXPECT_EQ(names(buffer.events), c.after);
}

// With prioritizeWarnings an arriving warning or error pushes out the oldest event below warning:
// from error, warning, notice, trace that is e2, although e0 and e1 are older. If nothing lies
// below warning, e0 goes. A notice pushes out nothing and is refused. With dropNewest even a
// critical event is refused.
INSTANTIATE_TEST_SUITE_P(Table, BufferWhenFull,
	::testing::Values(BufferCase{"WarningEvictsOldestInfo", DiagnosticBackpressurePolicy::prioritizeWarnings,
				  {Sev::info, Sev::info, Sev::info}, Sev::warning, true, {"e1", "e2", "new"}},
		BufferCase{"ErrorEvictsOldestBelowWarning", DiagnosticBackpressurePolicy::prioritizeWarnings,
			{Sev::error, Sev::warning, Sev::notice, Sev::trace}, Sev::error, true,
			{"e0", "e1", "e3", "new"}},
		BufferCase{"ErrorEvictsOldestWarningWhenAllAreWarnings",
			DiagnosticBackpressurePolicy::prioritizeWarnings, {Sev::warning, Sev::critical}, Sev::error,
			true, {"e1", "new"}},
		BufferCase{"NoticeIsRefused", DiagnosticBackpressurePolicy::prioritizeWarnings, {Sev::info, Sev::info},
			Sev::notice, false, {"e0", "e1"}},
		BufferCase{"DropNewestRefusesCritical", DiagnosticBackpressurePolicy::dropNewest,
			{Sev::info, Sev::info}, Sev::critical, false, {"e0", "e1"}}),
	[](const auto &info) { return std::string(info.param.name); });

// Builds stores on a manual clock and writer. The writer is created from the clock, so the clock
// must be declared before it. The directory is declared first and therefore removed last, after
// writer and clock are gone.
class DiagnosticLogStoreTest : public ::testing::Test {
protected:
	DiagnosticLogStoreTest() { clock.setWall(*parseIso8601("2026-12-13T07:23:49Z")); }

	// The defaults let a test name only the limit or policy it is about. Each store shares the
	// fixture's writer, so pending work seen there belongs to the store under test.
	std::unique_ptr<DiagnosticLogStore> makeStore(DiagnosticLogLimits limits = {},
		DiagnosticBackpressurePolicy policy = DiagnosticBackpressurePolicy::prioritizeWarnings)
	{
		return std::make_unique<DiagnosticLogStore>(file(), limits, policy, clock, writer);
	}

	// The "logs" folder does not exist at the start, so the store has to create it, and tests can
	// remove it or block it.
	fs::path file() const { return dir.path() / "logs" / "sip-diagnostics.jsonl"; }

	TempDir dir;
	ManualClock clock;
	std::shared_ptr<ManualSerialQueue> writer = std::make_shared<ManualSerialQueue>("writer", clock);
};

TEST_F(DiagnosticLogStoreTest, CreatesNothingUntilTheFirstWrite)
{
	auto store = makeStore();
	EXPECT_FALSE(fs::exists(file().parent_path()));
	// Accepting an event only queues it; the file appears when the writer runs.
	EXPECT_TRUE(store->enqueue(event(Sev::info, "call.requested", clock.wallNow())));
	EXPECT_FALSE(fs::exists(file()));
	writer->drain();

	const auto written = lines(file());
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0], event(Sev::info, "call.requested", clock.wallNow()).toJson());
	EXPECT_EQ(testing_support::modeOf(file()), 0600u);
	EXPECT_EQ(testing_support::modeOf(file().parent_path()), 0700u);
	// The counters are listed as accepted, written, dropped, write errors and rotations.
	EXPECT_EQ(store->counterSnapshot(), (DiagnosticLogCounters{1, 1, 0, 0, 0}));
	EXPECT_EQ(store->path(), file().string());
}

TEST_F(DiagnosticLogStoreTest, DropsAreAnnouncedBeforeTheBatch)
{
	// With room for two events, a and b are accepted and the three errors refused, since
	// dropNewest ignores severity.
	auto store = makeStore({.queueCapacity = 2}, DiagnosticBackpressurePolicy::dropNewest);
	EXPECT_TRUE(store->enqueue(event(Sev::info, "a")));
	EXPECT_TRUE(store->enqueue(event(Sev::info, "b")));
	for (int i = 0; i < 3; ++i)
		EXPECT_FALSE(store->enqueue(event(Sev::error, "refused")));
	EXPECT_EQ(writer->pendingWork(), 1u); // one writer block serves the burst
	writer->drain();

	const auto written = lines(file());
	ASSERT_EQ(written.size(), 3u);
	const auto drop = SipDiagnosticEvent::fromJson(written[0]);
	EXPECT_EQ(drop.category, "diagnostic.queue");
	EXPECT_EQ(drop.name, "events.dropped");
	EXPECT_EQ(drop.severity(), Sev::warning);
	EXPECT_EQ(drop.detailLevel(), SipDiagnosticDetailLevel::operational);
	EXPECT_EQ(drop.droppedEventCount, 3u);
	EXPECT_EQ(drop.message, "The bounded diagnostic queue dropped events.");
	// The store makes the announcement itself and stamps it with the clock's time, whereas a and b
	// carry the epoch they were built with.
	EXPECT_EQ(drop.timestamp(), clock.wallNow());
	EXPECT_FALSE(drop.appSessionId);
	EXPECT_EQ(written[0].size(), 9u); // seven header keys, the count and the message
	EXPECT_EQ(written[1]["name"], "a");
	EXPECT_EQ(written[2]["name"], "b");
	// Three lines were written for two accepted events, because the announcement counts as written
	// but never as accepted.
	EXPECT_EQ(store->counterSnapshot(), (DiagnosticLogCounters{2, 3, 3, 0, 0}));

	// Announced once only.
	store->enqueue(event(Sev::info, "c"));
	writer->drain();
	// Only "c" is added to the three earlier lines; a second announcement would make five.
	EXPECT_EQ(lines(file()).size(), 4u);
}

// The heap in use, small blocks and large (mapped) ones together.
std::size_t heapInUse()
{
	const struct mallinfo2 info = ::mallinfo2();
	return info.uordblks + info.hblkhd;
}

TEST_F(DiagnosticLogStoreTest, TheRoomABurstNeededIsGivenBackOnceItIsWritten)
{
	// Measured before the store exists, so whatever the store itself keeps counts against the
	// allowance below.
	const std::size_t before = heapInUse();
	auto store = makeStore();
	constexpr int burst = 2000;
	for (int i = 0; i < burst; ++i)
		ASSERT_TRUE(store->enqueue(event(Sev::info, "e" + std::to_string(i))));
	// Nothing is written during the loop, so all 2000 events are in memory at once and the buffers
	// have to grow to their full size.
	writer->drain();
	// The parsed lines are a temporary that is freed at the end of this statement, so they do not
	// distort the next measurement.
	EXPECT_EQ(lines(file()).size(), std::size_t(burst));
	// Held, the buffer and the spare batch would keep room for 2048 events each (over 5 MB).
	const std::size_t after = heapInUse();
	// Allows four times the room a buffer may keep, plus 256 KiB for other allocations. The test
	// is about the order of magnitude, not an exact size.
	const std::size_t kept = 4 * DiagnosticEventBuffer::keptCapacity * sizeof(SipDiagnosticEvent);
	EXPECT_LT(after, before + kept + (256u << 10))
		<< "before " << before << " after " << after << " event " << sizeof(SipDiagnosticEvent);

	// The next burst is taken whole again.
	for (int i = 0; i < burst; ++i)
		ASSERT_TRUE(store->enqueue(event(Sev::info, "f" + std::to_string(i))));
	writer->drain();
	EXPECT_EQ(lines(file()).size(), std::size_t(2 * burst));
}

// append() replaces an unlisted name with "unrecognized" and leaves out the message, while
// enqueue() writes the event as given. Code that calls enqueue() directly therefore has to pass
// events that are already fit to be written.
TEST_F(DiagnosticLogStoreTest, AppendRedactsAndEnqueueDoesNot)
{
	auto store = makeStore();
	auto e = event(Sev::info, "not.listed");
	e.message = "sip:alice:pw@example.com";
	store->append(e);
	store->enqueue(e);
	store->flush();
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(written[0]["name"], "unrecognized");
	EXPECT_FALSE(written[0].contains("message"));
	EXPECT_EQ(written[1]["name"], "not.listed");
}

TEST_F(DiagnosticLogStoreTest, ShutdownIsFinalAndLaterFlushAnnouncesTheRefused)
{
	auto store = makeStore();
	store->enqueue(event(Sev::info, "before"));
	// Shutdown writes what is still queued before it returns, with no drain by the test.
	store->shutdown();
	EXPECT_EQ(lines(file()).size(), 1u);

	// Even critical events are refused now. They are counted as dropped, but no writer work is
	// scheduled and the file stays as it was.
	EXPECT_FALSE(store->append(event(Sev::critical, "after")));
	EXPECT_FALSE(store->enqueue(event(Sev::critical, "after")));
	EXPECT_EQ(store->counterSnapshot().droppedEvents, 2u);
	EXPECT_EQ(writer->pendingWork(), 0u);
	EXPECT_EQ(lines(file()).size(), 1u);

	// An explicit flush still reaches the file after shutdown, and writes one announcement for
	// both refused events.
	store->flush();
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(written[1]["name"], "events.dropped");
	EXPECT_EQ(written[1]["droppedEventCount"], 2);
}

TEST_F(DiagnosticLogStoreTest, RotatesBeforeALineWouldPassTheLimit)
{
	// Builds the exact bytes of one stored line, newline included, so the limit can be set to
	// precisely two lines.
	const std::string one = json::dump(event(Sev::info, "x").toJson()) + "\n";
	const auto size = static_cast<std::int64_t>(one.size());
	auto store = makeStore({.maximumFileBytes = 2 * size, .maximumFileCount = 3});
	for (int i = 0; i < 7; ++i)
		store->enqueue(event(Sev::info, "x"));
	store->flush();

	// 7 lines, two per file: the oldest file went when the third rotation happened.
	EXPECT_EQ(store->counterSnapshot().rotations, 3u);
	EXPECT_EQ(lines(file()).size(), 1u);
	EXPECT_EQ(lines(store->rotatedLogFileURL(1)).size(), 2u);
	EXPECT_EQ(lines(store->rotatedLogFileURL(2)).size(), 2u);
	EXPECT_FALSE(fs::exists(store->rotatedLogFileURL(3)));
	EXPECT_EQ(store->rotatedLogFileURL(2).filename(), "sip-diagnostics.2.jsonl");
	EXPECT_EQ(store->retainedLogURLs(),
		(std::vector<fs::path>{file(), store->rotatedLogFileURL(1), store->rotatedLogFileURL(2)}));
}

TEST_F(DiagnosticLogStoreTest, SingleFileRotationStartsAgainAndBigLinesGoWhole)
{
	auto store = makeStore({.maximumFileBytes = 10, .maximumFileCount = 1});
	store->enqueue(event(Sev::info, "first"));
	store->flush();
	EXPECT_EQ(lines(file()).size(), 1u); // larger than the limit, but the file was empty
	// With a single file there is no numbered file to move to, so rotation discards "first". It
	// still counts as a rotation.
	store->enqueue(event(Sev::info, "second"));
	store->flush();
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0]["name"], "second");
	EXPECT_EQ(store->counterSnapshot().rotations, 1u);
	EXPECT_EQ(store->retainedLogURLs(), std::vector<fs::path>{file()});
}

TEST_F(DiagnosticLogStoreTest, OversizedFileIsCutToItsNewestBytesOnOpening)
{
	fs::create_directories(file().parent_path());
	// Different letters show which end survives: of the 400 bytes only the last 100, all b, may
	// remain.
	const std::string old = std::string(300, 'a') + std::string(100, 'b');
	testing_support::writeFile(file(), old, 0644);
	auto store = makeStore({.maximumFileBytes = 100});
	store->enqueue(event(Sev::info, "x"));
	store->flush();

	// The kept tail had reached the limit, so the new line rotated it away.
	EXPECT_EQ(testing_support::readFile(store->rotatedLogFileURL(1)), std::string(100, 'b'));
	EXPECT_EQ(lines(file()).size(), 1u);
	EXPECT_EQ(testing_support::modeOf(file()), 0600u);
	// No hidden temporary file may be left behind by the cutting.
	EXPECT_TRUE(testing_support::hiddenEntries(file().parent_path()).empty());
}

TEST_F(DiagnosticLogStoreTest, WriteFailuresAreCountedAndTheNextEventOpensAgain)
{
	fs::create_directories(dir.path());
	// A plain file named "logs" makes it impossible to create the folder, so opening the log
	// fails.
	testing_support::writeFile(dir.path() / "logs", "a file where the folder should be");
	auto store = makeStore();
	store->enqueue(event(Sev::info, "lost"));
	// The event is given up after one error and not tried again; further down only "kept" reaches
	// the file.
	store->flush();
	EXPECT_EQ(store->counterSnapshot().writeErrors, 1u);
	EXPECT_EQ(store->counterSnapshot().writtenEvents, 0u);

	fs::remove(dir.path() / "logs");
	store->enqueue(event(Sev::info, "kept"));
	store->flush();
	const auto written = lines(file());
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0]["name"], "kept");
}

// Between two batches the file or its folder goes away, or another file
// takes its place: the next batch reaches the file at the path.
TEST_F(DiagnosticLogStoreTest, AFileGoneFromThePathIsOpenedAgainThere)
{
	// A change made to the path between two batches, and the number of lines the file there should
	// hold afterwards.
	struct Case {
		const char *what;
		std::function<void(const fs::path &)> change;
		std::size_t linesAfter; // at the path, the new event included
	};
	const Case cases[] = {
		{"file deleted", [](const fs::path &f) { fs::remove(f); }, 1},
		{"folder deleted", [](const fs::path &f) { fs::remove_all(f.parent_path()); }, 1},
		{"file moved away", [](const fs::path &f) { fs::rename(f, f.parent_path() / "moved.jsonl"); }, 1},
		{"other file renamed onto the path",
			[](const fs::path &f) {
				const fs::path other = f.parent_path() / "other";
				// This foreign line is already in the file that takes over the path, so the new
				// event is appended as the second line and nothing is overwritten.
				testing_support::writeFile(other, event(Sev::info, "other").toJson().dump() + "\n");
				fs::rename(other, f);
			},
			2},
	};
	for (const Case &c : cases) {
		// Each case starts without a folder. The store of the previous case is already destroyed
		// here, as it lives only for one pass of the loop.
		fs::remove_all(file().parent_path());
		auto store = makeStore();
		store->enqueue(event(Sev::info, "before"));
		store->flush();
		c.change(file());
		store->enqueue(event(Sev::info, "after"));
		store->flush();
		const auto written = lines(file());
		ASSERT_EQ(written.size(), c.linesAfter) << c.what;
		EXPECT_EQ(written.back()["name"], "after") << c.what;
		// The mode is checked in the takeover case too, so a file the store did not create must
		// also end up private.
		EXPECT_EQ(testing_support::modeOf(file()), 0600u) << c.what;
		EXPECT_EQ(testing_support::modeOf(file().parent_path()), 0700u) << c.what;
		// Both events count as written even where the first vanished with its file, and reopening
		// costs neither an error nor a rotation.
		EXPECT_EQ(store->counterSnapshot(), (DiagnosticLogCounters{2, 2, 0, 0, 0})) << c.what;
	}
}

TEST_F(DiagnosticLogStoreTest, LimitsBelowOneAreRefused)
{
	// Each entry sets one limit to zero and leaves the others at their defaults, so each of the
	// three is checked on its own.
	for (DiagnosticLogLimits limits : {DiagnosticLogLimits{.maximumFileBytes = 0},
		     DiagnosticLogLimits{.maximumFileCount = 0}, DiagnosticLogLimits{.queueCapacity = 0}})
		EXPECT_THROW(makeStore(limits), std::invalid_argument);
}

TEST(DiagnosticLogStore, EventsFromManyThreadsAreAllWritten)
{
	TempDir dir;
	const fs::path file = dir.path() / "d.jsonl";
	// The capacity lies far above the 2000 events sent, so none can be dropped however slowly the
	// writer runs.
	DiagnosticLogStore store(file, {.queueCapacity = 100000});
	constexpr int threads = 4, each = 500;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([&store, t] {
			for (int i = 0; i < each; ++i)
				store.enqueue(event(Sev::info, "t" + std::to_string(t) + "." + std::to_string(i)));
		});
	for (auto &w : workers)
		w.join();
	// Called after the joins, when no thread can add more, so everything is in the file before it
	// is read.
	store.flush();
	const auto written = lines(file);
	ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * each));
	// One thread's events keep their order.
	std::vector<int> next(threads, 0);
	for (const auto &j : written) {
		const std::string name = j["name"];
		// A name such as "t2.17" holds the thread at index 1. A single digit is read, so this
		// works for at most ten threads.
		const int t = name[1] - '0';
		EXPECT_EQ(name, "t" + std::to_string(t) + "." + std::to_string(next[t]++));
	}
	EXPECT_EQ(store.counterSnapshot(), (DiagnosticLogCounters{threads * each, threads * each, 0, 0, 0}));
}

TEST(DiagnosticLogCounters, JsonRoundTrip)
{
	// Five different values reveal swapped fields, since the initializer order (accepted, written,
	// dropped, errors, rotations) differs from the alphabetical order of the keys. The last is the
	// largest unsigned 64-bit number and must keep its digits.
	const DiagnosticLogCounters c{1, 2, 3, 4, 18446744073709551615u};
	EXPECT_EQ(DiagnosticLogCounters::fromJson(c.toJson()), c);
	EXPECT_EQ(json::dump(c.toJson()),
		R"({"acceptedEvents":1,"droppedEvents":3,"rotations":18446744073709551615,"writeErrors":4,"writtenEvents":2})");
}

} // namespace
