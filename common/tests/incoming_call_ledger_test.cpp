/*
 * Checks the rules by which an incoming call attempt is claimed, reported and ended, for a ledger
 * saved to a file and for one held in memory. The file tests each get a new temporary folder and a
 * clock they move by hand, so expiry is exact and needs no waiting. They act on the ledger and
 * then read the file back, which shows where saved state and memory differ. The closing tests
 * drive both ledgers through their common interface with the same kinds of steps and pin down
 * where their answers differ.
 */
#include <rovuzo/common/incoming_call_ledger.h>

#include <rovuzo/core/support/json.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Durable = Stage2DurableIncomingCallLedger;
using DurableCase = Durable::LedgerError::Case;

// 2001-01-01T00:00:00Z, the reference date of the file's "expiresAt".
const WallTime kReference = WallTime(std::chrono::seconds(978307200));

// The error case thrown by `fn`, or nullopt when it completes.
template <typename F>
std::optional<DurableCase> durableError(F &&fn)
{
	// Only ledger errors are turned into a value; another exception type passes through and fails
	// the test.
	try {
		fn();
	} catch (const Durable::LedgerError &e) {
		return e.value();
	}
	return std::nullopt;
}

class LedgerDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so it needs a writable array and not a
		// string literal.
		char pattern[] = "/tmp/rovuzo-ledger-XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		dir = pattern;
		file = dir / "ledger.json";
	}
	void TearDown() override { fs::remove_all(dir); }

	// The callback reads now on each call, so a test moves time by assigning to it. It captures
	// the fixture, which must outlive the ledger.
	Durable::Now clock()
	{
		return [this] { return now.load(); };
	}
	// Throws when an existing file cannot be read as a ledger; a missing file is accepted.
	std::unique_ptr<Durable> open(const fs::path &path)
	{
		return std::make_unique<Durable>(path.string(), clock());
	}
	static std::string read(const fs::path &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	static void write(const fs::path &path, std::string_view text)
	{
		std::ofstream out(path, std::ios::binary);
		out << text;
	}
	static mode_t modeOf(const fs::path &path)
	{
		struct stat st {};
		EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
		// The mask drops the file type and keeps the permission bits together with setuid, setgid
		// and sticky.
		return st.st_mode & 07777;
	}

	fs::path dir;
	fs::path file;
	// Starts ten hours after the reference date, so a claim for 30 more seconds has an expiresAt
	// of 36030. It is atomic because several threads read it in the concurrency test.
	std::atomic<WallTime> now{kReference + 10h};
};

TEST_F(LedgerDir, RefusesLocationsThatAreNotLocalFiles)
{
	const std::vector<std::string> bad = {
		"",
		"https://relay.example/ledger.json",
		"ftp:///ledger.json",
		"file://other.host/tmp/ledger.json",
		"file://",
		(dir / "sub/").string(),
		"file:///tmp/ledger.json?x=1",
		"file:///tmp/bad%zz.json",
	};
	for (const auto &location : bad) {
		EXPECT_EQ(durableError([&] { Durable(location, clock()); }), DurableCase::invalidFileURL) << location;
	}
	// A file URL is accepted with percent escapes decoded, an upper-case scheme, and either no
	// host or localhost.
	Durable viaURL("file://" + dir.string() + "/with%20space.json", clock());
	EXPECT_EQ(viaURL.filePath(), dir / "with space.json");
	Durable viaLocalhost("FILE://localhost" + file.string(), clock());
	EXPECT_EQ(viaLocalhost.filePath(), file);
}

TEST_F(LedgerDir, MissingFileIsEmptyAndFirstClaimCreatesPrivateFolders)
{
	// mkdtemp creates the folder with mode 0700, the same mode the ledger gives new folders.
	// Widening it first makes a wrongly changed mode visible at the end.
	fs::permissions(dir, fs::perms(0755));
	const fs::path nested = dir / "a" / "b" / "ledger.json";
	auto ledger = open(nested);
	// Opening a ledger creates nothing on disk; folders and file appear with the first save.
	EXPECT_FALSE(fs::exists(dir / "a"));

	EXPECT_TRUE(ledger->claim("A1", now.load() + 30s));
	EXPECT_EQ(modeOf(dir / "a"), 0700u);
	EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
	EXPECT_EQ(modeOf(nested), 0600u);
	EXPECT_EQ(modeOf(dir), 0755u) << "an existing folder keeps its mode";
	// Nothing but the ledger file is left behind.
	EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(LedgerDir, UnreadableFilesFailConstructionAndStayUntouched)
{
	// Covers an empty file, wrong top-level types, unknown or wrongly cased states, missing or
	// wrongly typed members, and cut-off JSON. One bad record makes the whole file unreadable.
	const std::vector<std::string> contents = {
		"",
		"[]",
		"{\"A1\":{\"state\":\"done\",\"expiresAt\":1}}",
		"{\"A1\":{\"state\":\"Claimed\",\"expiresAt\":1}}",
		"{\"A1\":{\"state\":\"claimed\"}}",
		"{\"A1\":{\"expiresAt\":1}}",
		"{\"A1\":{\"state\":\"claimed\",\"expiresAt\":\"1\"}}",
		"{\"A1\":{\"state\":\"claimed\",\"expiresAt\":null}}",
		"{\"A1\":[\"claimed\",1]}",
		"{\"A1\":{\"state\":\"claimed\",\"expiresAt\":1}",
		"\"claimed\"",
	};
	for (const auto &text : contents) {
		write(file, text);
		fs::permissions(file, fs::perms(0644));
		EXPECT_EQ(durableError([&] { open(file); }), DurableCase::unreadableState) << text;
		// Text and mode must both survive the refusal, so a damaged file is neither replaced with
		// an empty ledger nor tightened to 0600.
		EXPECT_EQ(read(file), text);
		EXPECT_EQ(modeOf(file), 0644u);
	}
	fs::remove(file);
	fs::create_directory(file);
	EXPECT_EQ(durableError([&] { open(file); }), DurableCase::unreadableState) << "a folder";
}

TEST_F(LedgerDir, ReadsTheFileFormatAndWritesItCompactly)
{
	// One attempt claimed until 2001-01-01T00:10:00.5Z, one reported, one
	// terminal; unknown keys inside a record are ignored.
	write(file, R"({"A1":{"state":"claimed","expiresAt":600.5,"note":"x"},)"
		    R"("R1":{"state":"reported","expiresAt":900},"T1":{"state":"terminal","expiresAt":900}})");
	// At 60 seconds the expiries of 600.5 and 900 are still ahead, so the claims below are refused
	// because the records exist, whatever their state.
	now = kReference + 60s;
	auto ledger = open(file);
	EXPECT_EQ(read(file).find("note") != std::string::npos, true) << "construction does not rewrite";

	EXPECT_FALSE(ledger->claim("A1", now.load() + 30s));
	EXPECT_FALSE(ledger->claim("R1", now.load() + 30s));
	EXPECT_FALSE(ledger->claim("T1", now.load() + 30s));
	EXPECT_EQ(durableError([&] { ledger->markReported("R1"); }), DurableCase::notClaimed);
	EXPECT_EQ(durableError([&] { ledger->markReported("T1"); }), DurableCase::notClaimed);
	// The only one of the three still in the claimed state, so this succeeds and triggers the save
	// examined next.
	EXPECT_EQ(durableError([&] { ledger->markReported("A1"); }), std::nullopt);

	const std::string text = read(file);
	EXPECT_EQ(text.find(' '), std::string::npos);
	EXPECT_EQ(text.find('\n'), std::string::npos);
	const Json doc = Json::parse(text);
	// The save writes every record, keeps the half second of 600.5 and drops the unknown note.
	EXPECT_EQ(doc, Json::parse(R"({"A1":{"state":"reported","expiresAt":600.5},)"
				   R"("R1":{"state":"reported","expiresAt":900.0},)"
				   R"("T1":{"state":"terminal","expiresAt":900.0}})"));
}

TEST_F(LedgerDir, ClaimRefusesEmptyIdsAndExpiriesNotInTheFuture)
{
	auto ledger = open(file);
	const WallTime t = now.load();
	struct Case {
		std::string id;
		WallTime expiresAt;
		std::optional<DurableCase> error;
	};
	// The expiry must be strictly later than now: t itself is refused and t plus one second is
	// accepted.
	const Case cases[] = {
		{"", t + 30s, DurableCase::invalidAttempt},
		{"A1", t, DurableCase::invalidAttempt},
		{"A1", t - 1s, DurableCase::invalidAttempt},
		{"A1", t + 1s, std::nullopt},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(durableError([&] { ledger->claim(c.id, c.expiresAt); }), c.error) << c.id;
	}
}

TEST_F(LedgerDir, SecondClaimReturnsFalseWithoutSaving)
{
	auto ledger = open(file);
	EXPECT_TRUE(ledger->claim("A1", now.load() + 30s));
	ASSERT_TRUE(fs::exists(file));
	// Deleting the file makes a save visible, since one would create it again. The ledger answers
	// from memory and does not notice the loss.
	fs::remove(file);
	EXPECT_FALSE(ledger->claim("A1", now.load() + 60s));
	EXPECT_FALSE(fs::exists(file)) << "a refused claim writes nothing";
}

TEST_F(LedgerDir, ClaimForgetsRecordsExpiringAtOrBeforeNow)
{
	auto ledger = open(file);
	const WallTime t0 = now.load();
	ASSERT_TRUE(ledger->claim("OLD", t0 + 10s));
	ASSERT_TRUE(ledger->claim("KEEP", t0 + 20s));
	// Now equals OLD's expiry exactly, which already counts as expired, while KEEP has ten seconds
	// left.
	now = t0 + 10s;
	EXPECT_TRUE(ledger->claim("NEW", t0 + 30s));
	const Json doc = Json::parse(read(file));
	EXPECT_FALSE(doc.contains("OLD"));
	EXPECT_TRUE(doc.contains("KEEP"));
	EXPECT_TRUE(doc.contains("NEW"));
	EXPECT_TRUE(ledger->claim("OLD", t0 + 40s)) << "an expired id is new again";
}

TEST_F(LedgerDir, PruningWithoutSaveReachesTheFileWithTheNextSave)
{
	auto ledger = open(file);
	const WallTime t0 = now.load();
	ASSERT_TRUE(ledger->claim("A1", t0 + 10s));
	ASSERT_TRUE(ledger->claim("B1", t0 + 60s));
	// A1 expired ten seconds ago and B1 is live, so this claim drops A1 from memory, is refused,
	// and leaves the file stale.
	now = t0 + 20s;
	EXPECT_FALSE(ledger->claim("B1", t0 + 60s)) << "only prunes; nothing saved";
	EXPECT_TRUE(Json::parse(read(file)).contains("A1"));
	// Marking B1 saves the whole table, and that carries the earlier removal of A1 to disk.
	ledger->markReported("B1");
	EXPECT_FALSE(Json::parse(read(file)).contains("A1"));
	// A claimed record past its expiry can still be marked reported until a
	// claim prunes it.
	ASSERT_TRUE(ledger->claim("C1", t0 + 30s));
	now = t0 + 40s;
	EXPECT_EQ(durableError([&] { ledger->markReported("C1"); }), std::nullopt);
}

TEST_F(LedgerDir, StateSurvivesANewInstance)
{
	{
		auto ledger = open(file);
		ASSERT_TRUE(ledger->claim("A1", now.load() + 30s));
		ledger->markReported("A1");
		ASSERT_TRUE(ledger->claim("B1", now.load() + 30s));
	}
	// The first instance is gone by now, so these answers can come only from the file: A1 was
	// reported, B1 is still just claimed.
	auto again = open(file);
	EXPECT_EQ(durableError([&] { again->markReported("A1"); }), DurableCase::notClaimed);
	EXPECT_EQ(durableError([&] { again->markReported("B1"); }), std::nullopt);
	EXPECT_FALSE(again->claim("A1", now.load() + 30s));
}

TEST_F(LedgerDir, MarkTerminalOnUnknownIdsKeepsNoRecord)
{
	// Marking an unknown id terminal leaves no trace in the file ledger, so that id can still be
	// claimed. Once claimed, the same call does record the end.
	auto ledger = open(file);
	ledger->markTerminal("GHOST");
	EXPECT_FALSE(fs::exists(file)) << "nothing to save";
	EXPECT_TRUE(ledger->claim("GHOST", now.load() + 30s));
	ledger->markTerminal("GHOST");
	EXPECT_EQ(Json::parse(read(file))["GHOST"]["state"], "terminal");
}

TEST_F(LedgerDir, SaveFailuresKeepTheChangeInMemory)
{
	// A regular file where the ledger's folder should be.
	write(dir / "blocker", "x");
	// Opening succeeds because the ledger file does not exist. Saving must fail because a regular
	// file cannot contain anything, a block that holds even for root, unlike permission bits.
	auto ledger = open(dir / "blocker" / "ledger.json");
	const WallTime t = now.load();
	// The claim throws but its record stays in memory, so trying again returns false. A caller
	// must not take persistenceFailed to mean that nothing changed.
	EXPECT_EQ(durableError([&] { ledger->claim("A1", t + 30s); }), DurableCase::persistenceFailed);
	EXPECT_FALSE(ledger->claim("A1", t + 30s));
	EXPECT_EQ(durableError([&] { ledger->markReported("A1"); }), DurableCase::persistenceFailed);
	// The failed report above had already moved the state to reported, so the second one finds no
	// claimed record.
	EXPECT_EQ(durableError([&] { ledger->markReported("A1"); }), DurableCase::notClaimed);
	ledger->markTerminal("A1"); // swallowed
	EXPECT_EQ(read(dir / "blocker"), "x");

	// A folder where the ledger file should be.
	fs::create_directories(dir / "asdir" / "ledger.json");
	EXPECT_EQ(durableError([&] { open(dir / "asdir" / "ledger.json"); }), DurableCase::unreadableState);
}

TEST_F(LedgerDir, ConcurrentClaimsOfOneAttemptHaveOneWinner)
{
	// Looking up the id and inserting it must be one atomic step inside the ledger, or two of the
	// eight threads could both see it as new.
	auto ledger = open(file);
	std::atomic<int> winners{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; ++i)
		threads.emplace_back([&] {
			if (ledger->claim("SAME", now.load() + 30s))
				++winners;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(winners.load(), 1);
}

// ---- The state table, for both ledgers --------------------------------------

enum class Op { claim, markReported, markTerminal };
// A claim answers yes or no; the mark operations either complete or throw notClaimed.
enum class Outcome { yes, no, completes, notClaimed };

struct Step {
	Op op;
	Outcome outcome;
};

// The steps are listed per ledger because the expected outcomes differ when an unknown id is
// marked terminal.
struct Scenario {
	const char *name;
	std::vector<Step> durable;
	std::vector<Step> memory;
};

// Works through the base class so both ledgers take the same path. Their error types are separate
// and need a catch each; the file ledger's error must also be notClaimed, so a failed save is not
// mistaken for it.
Outcome run(Stage2IncomingCallLedger &ledger, Op op, WallTime expiry)
{
	try {
		switch (op) {
		case Op::claim:
			return ledger.claim("ATT-1", expiry) ? Outcome::yes : Outcome::no;
		case Op::markReported:
			ledger.markReported("ATT-1");
			return Outcome::completes;
		case Op::markTerminal:
			ledger.markTerminal("ATT-1");
			return Outcome::completes;
		}
	} catch (const Durable::LedgerError &e) {
		EXPECT_EQ(e.value(), DurableCase::notClaimed);
		return Outcome::notClaimed;
	} catch (const Stage2MemoryIncomingCallLedger::LedgerError &) {
		return Outcome::notClaimed;
	}
	return Outcome::no;
}

TEST_F(LedgerDir, TransitionsPerAttempt)
{
	using enum Op;
	using enum Outcome;
	// In the last scenario the file ledger ignores the unknown id and a later claim wins, while
	// the memory ledger remembers it as ended and refuses the claim.
	const std::vector<Scenario> scenarios = {
		{"claim twice", {{claim, yes}, {claim, no}}, {{claim, yes}, {claim, no}}},
		{"report once", {{claim, yes}, {markReported, completes}, {markReported, notClaimed}},
			{{claim, yes}, {markReported, completes}, {markReported, notClaimed}}},
		{"report unknown", {{markReported, notClaimed}}, {{markReported, notClaimed}}},
		{"terminal then report",
			{{claim, yes}, {markTerminal, completes}, {markReported, notClaimed}, {claim, no}},
			{{claim, yes}, {markTerminal, completes}, {markReported, notClaimed}, {claim, no}}},
		{"reported then terminal",
			{{claim, yes}, {markReported, completes}, {markTerminal, completes}, {markTerminal, completes},
				{claim, no}},
			{{claim, yes}, {markReported, completes}, {markTerminal, completes}, {markTerminal, completes},
				{claim, no}}},
		{"terminal unknown", {{markTerminal, completes}, {claim, yes}},
			{{markTerminal, completes}, {claim, no}, {markReported, notClaimed}}},
	};
	int n = 0;
	for (const auto &s : scenarios) {
		// The scenarios share one id, so each gets its own file and a new memory ledger. The clock
		// stands still, so no record expires midway.
		auto durable = open(dir / ("s" + std::to_string(n++) + ".json"));
		for (std::size_t i = 0; i < s.durable.size(); ++i)
			EXPECT_EQ(run(*durable, s.durable[i].op, now.load() + 30s), s.durable[i].outcome)
				<< s.name << " durable step " << i;
		Stage2MemoryIncomingCallLedger memory;
		for (std::size_t i = 0; i < s.memory.size(); ++i)
			EXPECT_EQ(run(memory, s.memory[i].op, now.load() + 30s), s.memory[i].outcome)
				<< s.name << " memory step " << i;
	}
}

TEST(MemoryIncomingCallLedger, AcceptsAnyIdAndAnyInstant)
{
	// This ledger takes no clock and does not check its input: an empty id is accepted, and a
	// record with a long past expiry still blocks a second claim, whatever expiry that one brings.
	Stage2MemoryIncomingCallLedger ledger;
	EXPECT_TRUE(ledger.claim("", WallTime{}));
	EXPECT_TRUE(ledger.claim("past", WallTime(std::chrono::seconds(1))));
	EXPECT_FALSE(ledger.claim("past", WallTime(std::chrono::hours(1'000'000))));
	EXPECT_NO_THROW(ledger.markReported(""));
}

} // namespace
} // namespace rovuzo
