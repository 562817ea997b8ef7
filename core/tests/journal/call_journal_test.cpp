/*
 * Runs the call journal against real files in a temporary folder and compares the bytes, modes,
 * records and integrity counts that result. The fixture hands out journals on one shared path and
 * collects their warnings, which takeLog() empties between checks. An append is only queued, so a
 * test must call shutdown() or a read of the journal before it looks at the file. Damage is made
 * by writing the file directly, and crashes, size limits, full disks and memory peaks are tried in
 * forked children that answer through an exit status, a pipe or the file itself.
 */
#include <rovuzo/core/journal/call_journal.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::TempDir;
using Point = CallJournal::Point;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set after writing and so holds whatever the umask or the mode of an existing file
// was. Tests pass 0644 to see whether the store tightens it.
void writeFile(const fs::path &p, std::string_view data, mode_t mode = 0600)
{
	{
		std::ofstream out(p, std::ios::binary | std::ios::trunc);
		out << data;
	}
	::chmod(p.c_str(), mode);
}

// A final line feed adds no empty last entry, and a line without one is still returned: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> linesOf(const std::string &content)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < content.size()) {
		auto lf = content.find('\n', start);
		if (lf == std::string::npos) {
			lines.push_back(content.substr(start));
			break;
		}
		lines.push_back(content.substr(start, lf - start));
		start = lf + 1;
	}
	return lines;
}

// The timestamp is cut to whole seconds and each record gets a new random id, so two records with
// the same arguments still encode to different lines. Keep the record itself when its exact line
// is needed later.
CallJournalEvent record(const std::string &callUUID, CallJournalEventKind kind, CallJournalEventDetails details = {})
{
	return CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion,
					.id = Uuid::random(),
					.timestamp = std::chrono::time_point_cast<std::chrono::seconds>(
						std::chrono::system_clock::now()),
					.monotonicNanoseconds = 1,
					.kind = kind,
					.callUUID = callUUID},
		std::move(details));
}

CallJournalEvent stateRecord(const std::string &callUUID, std::string state)
{
	return record(callUUID, CallJournalEventKind::callState, {.state = std::move(state)});
}

std::string lineOf(const CallJournalEvent &e)
{
	return call_journal::encodeLine(e);
}

class JournalTest : public ::testing::Test {
protected:
	fs::path journalPath() const { return dir_.path() / "call_journal.jsonl"; }
	fs::path lockPath() const { return dir_.path() / ".call_journal.jsonl.lock"; }

	// The log callback keeps a pointer to the fixture, so the journal must not outlive it. The
	// path is copied into its callback.
	std::unique_ptr<CallJournal> makeJournal()
	{
		return std::make_unique<CallJournal>([p = journalPath()] { return p; },
			[this](std::string_view line) {
				std::lock_guard<std::mutex> g(logMutex_);
				log_.emplace_back(line);
			});
	}

	// Returns the lines since the last call and leaves the log empty, so a warning repeated by a
	// later read shows up as a new entry. The mutex covers a callback that runs on another thread.
	std::vector<std::string> takeLog()
	{
		std::lock_guard<std::mutex> g(logMutex_);
		return std::exchange(log_, {});
	}

	TempDir dir_;
	std::mutex logMutex_;
	std::vector<std::string> log_;
};

// ---- appending ----

TEST_F(JournalTest, AppendCreatesPrivateFilesAndTightensLooseModes)
{
	auto journal = makeJournal();
	journal->append(stateRecord("A", "ringing"));
	journal->shutdown();
	EXPECT_EQ(modeOf(journalPath()), 0600u);
	EXPECT_EQ(modeOf(lockPath()), 0600u);
	EXPECT_EQ(readFile(lockPath()), "") << "the lock file carries no content";

	::chmod(journalPath().c_str(), 0644);
	::chmod(lockPath().c_str(), 0644);
	journal->append(stateRecord("A", "confirmed"));
	journal->shutdown();
	EXPECT_EQ(modeOf(journalPath()), 0600u);
	EXPECT_EQ(modeOf(lockPath()), 0600u);
	EXPECT_EQ(journal->readEvents(10).size(), 2u);
}

// Between appends the store keeps the journal open; an append still writes
// to the file the path names, and keeps it owner-only.
TEST_F(JournalTest, KeptJournalFollowsItsPathAndStaysOwnerOnly)
{
	auto journal = makeJournal();
	// Reading waits for the queue but leaves the journal open, and the steps below are about a
	// journal that is still open when its file changes underneath it.
	const auto callsIn = [&] {
		std::vector<std::string> calls;
		for (const auto &e : journal->readEvents(10)) // waits for the queue, closes nothing
			calls.push_back(e.callUUID());
		return calls;
	};
	journal->append(stateRecord("A", "ringing"));
	EXPECT_EQ(callsIn(), std::vector<std::string>{"A"});

	::chmod(journalPath().c_str(), 0644);
	journal->append(stateRecord("B", "ringing"));
	EXPECT_EQ(callsIn(), (std::vector<std::string>{"A", "B"}));
	EXPECT_EQ(modeOf(journalPath()), 0600u);

	// Replaced by another writer: the next line goes to the new file.
	const fs::path other = dir_.path() / "replacement";
	std::ofstream(other, std::ios::binary) << lineOf(stateRecord("C", "x"));
	// The path now names another file while the journal still holds the old one. A write through
	// the kept descriptor would put D into a file that no longer has a name.
	fs::rename(other, journalPath());
	journal->append(stateRecord("D", "ringing"));
	EXPECT_EQ(callsIn(), (std::vector<std::string>{"C", "D"}));
	EXPECT_EQ(modeOf(journalPath()), 0600u);

	// Removed: the next append starts a new one.
	fs::remove(journalPath());
	journal->append(stateRecord("E", "ringing"));
	EXPECT_EQ(callsIn(), std::vector<std::string>{"E"});

	// Cut by another writer in the middle of a line: the partial line goes.
	{
		std::ofstream cut(journalPath(), std::ios::binary | std::ios::app);
		cut << "{\"partial";
	}
	journal->append(stateRecord("F", "ringing"));
	EXPECT_EQ(callsIn(), (std::vector<std::string>{"E", "F"}));
	EXPECT_FALSE(journal->readResult(10).integrity.hasCorruption());
}

TEST_F(JournalTest, AppendWritesThePrivacyTokenizedLine)
{
	auto journal = makeJournal();
	const auto e = record("A", CallJournalEventKind::callStats,
		{.remoteURI = "sip:bob@example.org", .codec = "opus/48000/2", .localRtp = "10.0.0.1:4000"});
	journal->append(e);
	journal->shutdown();
	EXPECT_EQ(readFile(journalPath()), lineOf(call_journal::privacyTokenized(e)));
	const auto back = journal->readEvents(1);
	ASSERT_EQ(back.size(), 1u);
	EXPECT_EQ(back[0].remoteURI, "sip:bob@example.org");
	// rfind() from position 0 can match only at the start, so this is a prefix test. The address
	// is replaced by a token, while the remote URI above comes back as given.
	EXPECT_EQ(back[0].localRtp->rfind("endpoint.", 0), 0u);
}

TEST_F(JournalTest, PartialLastLineIsCutBeforeTheNextAppend)
{
	const std::string a = lineOf(stateRecord("A", "ringing"));
	const std::string b = lineOf(stateRecord("B", "ringing"));
	const struct {
		const char *what;
		std::string before;
		std::string kept;
	} cases[] = {
		{"cut record", a + b.substr(0, b.size() / 2), a},
		{"no line feed at all", b.substr(0, 10), ""},
		{"complete", a, a},
		{"empty", "", ""},
		{"lone carriage return", a + "\r", a},
	};
	// The file is seeded directly and a new journal appends to it. What survives is everything up
	// to the last line feed: a + "\r" keeps just a, and ten bytes with no line feed keep nothing.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		writeFile(journalPath(), c.before);
		auto journal = makeJournal();
		const auto next = stateRecord("C", "confirmed");
		journal->append(next);
		journal->shutdown();
		EXPECT_EQ(readFile(journalPath()), c.kept + lineOf(next));
	}
}

TEST_F(JournalTest, PartialLineLongerThanOneBlockIsCutToTheLastLineFeed)
{
	const std::string a = lineOf(stateRecord("A", "ringing"));
	// The unterminated tail is 17 bytes more than three blocks, so the search back from the end
	// for a line feed has to go on past several blocks that hold none.
	writeFile(journalPath(), a + std::string(3 * call_journal::blockBytes + 17, 'x'));
	auto journal = makeJournal();
	const auto next = stateRecord("C", "confirmed");
	journal->append(next);
	journal->shutdown();
	EXPECT_EQ(readFile(journalPath()), a + lineOf(next));
}

TEST_F(JournalTest, OnlyFinalRecordsAreSynced)
{
	const struct {
		std::optional<bool> final;
		int syncs;
	} cases[] = {{true, 1}, {false, 0}, {std::nullopt, 0}};
	for (const auto &c : cases) {
		auto journal = makeJournal();
		std::atomic<int> written{0}, synced{0};
		journal->setHookForTesting([&](Point p) {
			if (p == Point::lineWritten)
				++written;
			if (p == Point::lineSynced)
				++synced;
		});
		journal->append(record("A", CallJournalEventKind::transferStatus, {.final = c.final}));
		// Also needed for lifetime: the counters are declared after the journal and go out of
		// scope first, so no append may still be queued by then.
		journal->shutdown();
		EXPECT_EQ(written, 1);
		EXPECT_EQ(synced, c.syncs);
	}
}

TEST_F(JournalTest, MissingFolderChangesNothing)
{
	const fs::path missing = dir_.path() / "gone" / "call_journal.jsonl";
	CallJournal journal([=] { return missing; }, [](std::string_view) {});
	journal.append(stateRecord("A", "ringing"));
	journal.shutdown();
	EXPECT_FALSE(fs::exists(missing.parent_path()));
	EXPECT_EQ(journal.readResult(10), CallJournalReadResult{});
	journal.deleteCall("A");
	journal.clear();
	EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(JournalTest, ShutdownWaitsForEveryQueuedAppend)
{
	auto journal = makeJournal();
	for (int i = 0; i < 500; ++i)
		journal->append(stateRecord("A", std::to_string(i)));
	journal->shutdown();
	const auto lines = linesOf(readFile(journalPath()));
	ASSERT_EQ(lines.size(), 500u);
	for (int i = 0; i < 500; ++i)
		EXPECT_EQ(call_journal::decodeLine(lines[i]).state, std::to_string(i)) << "appends keep their order";
	journal->append(stateRecord("A", "after"));
	journal->shutdown();
	EXPECT_EQ(journal->readEvents(1000).size(), 501u) << "the store stays usable";
}

// The heap in use, small blocks and large (mapped) ones together.
std::size_t heapInUse()
{
	const struct mallinfo2 info = ::mallinfo2();
	return info.uordblks + info.hblkhd;
}

TEST_F(JournalTest, TheRoomABacklogNeededIsGivenBackOnceItIsWritten)
{
	auto journal = makeJournal();
	// What a first append allocates and keeps is counted in `before`, so the comparison at the end
	// shows the backlog alone.
	journal->append(stateRecord("A", "warm-up"));
	journal->shutdown();
	// The first line written holds the queue until every record is handed over.
	std::mutex gate;
	std::unique_lock held(gate);
	std::atomic<bool> first{true};
	journal->setHookForTesting([&](Point point) {
		// exchange() lets only the first line wait; it stops here until the test unlocks the gate,
		// and the guard is dropped at once. Later lines pass straight through.
		if (point == Point::lineWritten && first.exchange(false))
			std::lock_guard wait(gate);
	});
	const std::size_t before = heapInUse();
	constexpr int backlog = 3000;
	for (int i = 0; i < backlog; ++i)
		journal->append(stateRecord("A", std::to_string(i)));
	held.unlock();
	journal->shutdown();
	// The hook refers to gate and first, which are destroyed before the journal, so it must be
	// removed before the test ends.
	journal->setHookForTesting({});
	EXPECT_EQ(journal->readEvents(backlog + 1).size(), std::size_t(backlog) + 1);
	// Held, the room for 3000 records would take 3000 * sizeof(CallJournalEvent) (over 10 MB).
	const std::size_t after = heapInUse();
	EXPECT_LT(after, before + (2u << 20))
		<< "before " << before << " after " << after << " record " << sizeof(CallJournalEvent);
}

TEST_F(JournalTest, AppendsFromManyThreadsNeverInterleave)
{
	auto journal = makeJournal();
	constexpr int threads = 8, perThread = 150;
	const std::string padding(3000, 'p'); // lines far longer than a pipe buffer's atomic write
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([&, t] {
			for (int i = 0; i < perThread; ++i)
				journal->append(record("T" + std::to_string(t), CallJournalEventKind::userAction,
					{.action = "hold", .value = std::to_string(i) + padding}));
		});
	for (auto &w : workers)
		w.join();
	journal->shutdown();

	const auto result = journal->readResult(threads * perThread);
	EXPECT_EQ(result.integrity, (CallJournalIntegrityReport{threads * perThread, threads * perThread, 0, false}));
	// The position expected next for each thread. Threads may mix in the file in any order, so the
	// 8 * 150 = 1200 records are checked against eight separate counts.
	std::vector<int> next(threads, 0);
	for (const auto &e : result.events) {
		const int t = std::stoi(e.callUUID().substr(1));
		EXPECT_EQ(*e.value, std::to_string(next[t]++) + padding) << "one thread's records stay in its order";
	}
}

TEST_F(JournalTest, AppendsFromSeveralProcessesNeverInterleave)
{
	constexpr int processes = 3, perProcess = 120;
	const std::string padding(20000, 'q');
	std::vector<pid_t> children;
	for (int p = 0; p < processes; ++p) {
		pid_t child = ::fork();
		if (child == 0) {
			{
				// Made after the fork, so each child has its own journal object and its own queue;
				// the files are what the processes have in common.
				CallJournal journal([path = journalPath()] { return path; }, [](std::string_view) {});
				for (int i = 0; i < perProcess; ++i)
					journal.append(record("P" + std::to_string(p), CallJournalEventKind::userAction,
						{.action = "mute", .value = padding}));
				journal.shutdown();
			}
			// _exit() runs no destructors, which keeps the child from tearing down the fixture it
			// inherited. The journal sits in an inner block, so that it is still destroyed before
			// this point.
			_exit(0);
		}
		children.push_back(child);
	}
	for (pid_t c : children) {
		int status = 0;
		::waitpid(c, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	auto journal = makeJournal();
	const auto result = journal->readResult(processes * perProcess);
	EXPECT_EQ(result.integrity,
		(CallJournalIntegrityReport{processes * perProcess, processes * perProcess, 0, false}));
}

// A write cut short by the file size limit leaves an unterminated line; a read
// reports it and the next append removes it.
TEST_F(JournalTest, WriteFailingPartWayIsReportedAndRepaired)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "runs elsewhere: its forked child starts the journal's thread, which ThreadSanitizer does not "
			"support; the plain and ASan stages run it";
#endif
	auto journal = makeJournal();
	const auto first = stateRecord("A", "ringing");
	journal->append(first);
	journal->shutdown();
	const auto sizeBefore = fs::file_size(journalPath());

	pid_t child = ::fork();
	if (child == 0) {
		::signal(SIGXFSZ, SIG_IGN);
		// With SIGXFSZ ignored, a write beyond the limit fails with an error and does not kill the
		// child. With a file of 300 bytes the limit is 320: the new line stops after 20 bytes and
		// the rest is refused.
		struct rlimit limit {
			static_cast<rlim_t>(sizeBefore + 20), static_cast<rlim_t>(sizeBefore + 20)
		};
		::setrlimit(RLIMIT_FSIZE, &limit);
		{
			CallJournal inChild([path = journalPath()] { return path; }, [](std::string_view) {});
			inChild.append(stateRecord("A", "confirmed"));
			inChild.shutdown();
		}
		_exit(0);
	}
	int status = 0;
	::waitpid(child, &status, 0);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_EQ(fs::file_size(journalPath()), sizeBefore + 20) << "the write stopped part-way";

	auto damaged = journal->readResult(10);
	// The report lists nonempty, decoded and malformed records and whether the last line lacks its
	// line feed. The cut line counts both as malformed and as unterminated.
	EXPECT_EQ(damaged.integrity, (CallJournalIntegrityReport{2, 1, 1, true}));
	EXPECT_EQ(takeLog(), std::vector<std::string>{"Call journal integrity warning malformedRecords=1 "
						      "unterminatedTrailingRecord=1"});

	const auto next = stateRecord("A", "disconnected");
	journal->append(next);
	auto repaired = journal->readResult(10);
	EXPECT_EQ(repaired.integrity, (CallJournalIntegrityReport{2, 2, 0, false}));
	ASSERT_EQ(repaired.events.size(), 2u);
	EXPECT_EQ(repaired.events[1].state, "disconnected");
	EXPECT_TRUE(takeLog().empty());
}

// Appends killed at any moment leave at most one unterminated line, which the
// next append cuts off.
TEST_F(JournalTest, AppendsKilledAtRandomMomentsLoseOnlyTheLineInFlight)
{
	// A fixed seed repeats the same six delays, of up to 30 ms, in each run; where in a write the
	// kill lands still depends on scheduling.
	std::mt19937 rng(11);
	std::uniform_int_distribution<int> delayUs(0, 30000);
	const std::string padding(50000, 'k');
	for (int round = 0; round < 6; ++round) {
		SCOPED_TRACE(round);
		fs::remove(journalPath());
		pid_t child = ::fork();
		if (child == 0) {
			CallJournal journal([path = journalPath()] { return path; }, [](std::string_view) {});
			// The child never leaves this loop and ends by the parent's kill. Waiting at i = 0,
			// 16, 32 and so on keeps the queue to 16 records at most, so its memory stays small
			// however long it runs.
			for (int i = 0;; ++i) {
				journal.append(record("K", CallJournalEventKind::userAction,
					{.action = "hold", .value = std::to_string(i) + padding}));
				if (i % 16 == 0)
					journal.shutdown();
			}
		}
		std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
		::kill(child, SIGKILL);
		int status = 0;
		::waitpid(child, &status, 0);

		auto journal = makeJournal();
		const auto before = journal->readResult(1 << 20);
		// A malformed record is accepted just when the file ends without a line feed. A broken
		// line with a line feed after it would mean that a later write went on behind a torn one.
		EXPECT_LE(
			before.integrity.malformedRecordCount, before.integrity.hasUnterminatedTrailingRecord ? 1 : 0);
		journal->append(stateRecord("K", "after"));
		const auto after = journal->readResult(1 << 20);
		EXPECT_FALSE(after.integrity.hasCorruption());
		EXPECT_EQ(after.integrity.decodedRecordCount, before.integrity.decodedRecordCount + 1);
		takeLog();
	}
}

// A full disk: the store says once that records are lost, and once that they
// are written again. The disk is a small tmpfs in a mount namespace of a child
// process (root only).
TEST_F(JournalTest, AFullDiskIsToldOnceAndSoIsItsRecovery)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "a tmpfs needs root";
	int pipeFds[2];
	ASSERT_EQ(::pipe(pipeFds), 0);
	const fs::path disk = dir_.path() / "disk";
	fs::create_directory(disk);
	const pid_t child = ::fork();
	if (child == 0) {
		::close(pipeFds[0]);
		const auto report = [&](const std::string &line) {
			(void)!::write(pipeFds[1], line.data(), line.size());
			(void)!::write(pipeFds[1], "\n", 1);
		};
		// The private mount setting keeps the tmpfs out of the parent's mounts; the mount goes
		// away with the child's namespace. If any of the three calls is not permitted, the child
		// says so and the test is skipped.
		if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
			report(std::string("skip: ") + std::strerror(errno));
			_exit(0);
		}
		std::vector<std::string> told;
		std::mutex toldMutex;
		CallJournal journal([path = disk / "call_journal.jsonl"] { return path; }, [](std::string_view) {});
		// The sink gets the error text when writing starts to fail and null when it works again.
		journal.setWriteStatusSink([&](const std::optional<std::string> &failure) {
			std::lock_guard lock(toldMutex);
			told.push_back(failure ? "failed: " + *failure : "works");
		});
		journal.append(stateRecord("A", "before"));
		journal.shutdown();
		// Fill what is left of the disk.
		{
			std::ofstream filler(disk / "filler", std::ios::binary);
			const std::string block(4096, 'f');
			// 64 blocks of 4096 bytes are 256 KiB, twice the size of the disk, so the loop ends by
			// the stream failing and not by its count.
			for (int i = 0; i < 64 && filler; ++i)
				filler << block << std::flush;
		}
		// Each longer than a page, so none fits in the room the file's last page has.
		for (int i = 0; i < 5; ++i)
			journal.append(record("A", CallJournalEventKind::callState,
				{.state = "lost", .reason = std::string(5000, 'r')}));
		journal.shutdown();
		fs::remove(disk / "filler");
		journal.append(stateRecord("A", "after"));
		journal.shutdown();
		for (const auto &line : told)
			report(line);
		for (const auto &e : journal.readEvents(100))
			report("record: " + *e.state);
		_exit(0);
	}
	::close(pipeFds[1]);
	std::string out;
	char buffer[512];
	// read() returns 0 only when every write end is closed. The parent closed its own just above;
	// with it open, this loop would wait for ever after the child has ended.
	for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
		out.append(buffer, static_cast<std::size_t>(n));
	::close(pipeFds[0]);
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
	if (out.rfind("skip: ", 0) == 0)
		GTEST_SKIP() << "no tmpfs in a mount namespace: " << out;
	// Five records are lost but the failure is told once. None of the lost records appears later:
	// they are dropped, not kept for when there is room.
	EXPECT_EQ(linesOf(out), (std::vector<std::string>{"failed: No space left on device", "works", "record: before",
					"record: after"}));
}

// ---- reading ----

TEST_F(JournalTest, ReadReturnsTheNewestRecordsInFileOrderAndCountsAll)
{
	std::string content;
	for (int i = 1; i <= 10; ++i)
		content += lineOf(stateRecord("A", std::to_string(i)));
	writeFile(journalPath(), content);
	auto journal = makeJournal();

	const struct {
		std::int64_t maxEvents;
		std::vector<std::string> states;
	} cases[] = {
		{3, {"8", "9", "10"}},
		{0, {}},
		{-5, {}},
		{1, {"10"}},
		{100, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
	};
	// maxEvents limits the records returned and not the count: with 3 the last three come back in
	// file order, while the report still says 10 of 10. Zero and negative limits return none.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.maxEvents);
		const auto result = journal->readResult(c.maxEvents);
		std::vector<std::string> states;
		for (const auto &e : result.events)
			states.push_back(*e.state);
		EXPECT_EQ(states, c.states);
		EXPECT_EQ(result.integrity, (CallJournalIntegrityReport{10, 10, 0, false}));
	}
	EXPECT_EQ(journal->readEvents(2).size(), 2u);
	EXPECT_TRUE(takeLog().empty());
}

TEST(CallJournalScan, LineShapes)
{
	const std::string a = lineOf(stateRecord("A", "1"));
	const std::string b = lineOf(stateRecord("A", "2"));
	const auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
	const auto noLf = [](std::string line) { return line.substr(0, line.size() - 1); };
	// Blank lines, with or without a carriage return, are not records at all. A run of NULs,
	// together with any cut text before it, counts as one malformed record whatever its length. A
	// record that follows the run on the same line is still decoded, so four NULs and b give two
	// nonempty records.
	const struct {
		const char *what;
		std::string content;
		CallJournalIntegrityReport report;
		std::vector<std::string> states;
	} cases[] = {
		{"empty", "", {0, 0, 0, false}, {}},
		{"only line feeds", "\n\n\n", {0, 0, 0, false}, {}},
		{"only a carriage return", "\r", {0, 0, 0, true}, {}},
		{"carriage return line feeds", crlf(a) + crlf(b), {2, 2, 0, false}, {"1", "2"}},
		{"blank runs between records", "\n\r\n" + a + "\n\n\r\n" + b + "\n\n", {2, 2, 0, false}, {"1", "2"}},
		{"middle line not JSON", a + "not json\n" + b, {3, 2, 1, false}, {"1", "2"}},
		{"unterminated complete record", a + noLf(b), {2, 2, 0, true}, {"1", "2"}},
		{"unterminated cut record", a + b.substr(0, 20), {2, 1, 1, true}, {"1"}},
		{"carriage return inside a line", a.substr(0, 5) + "\r" + a.substr(5), {1, 0, 1, false}, {}},
		{"NUL tail", a + std::string(3 * call_journal::blockBytes, '\0'), {2, 1, 1, true}, {"1"}},
		{"NUL run between records", a + std::string(7, '\0') + b, {3, 2, 1, false}, {"1", "2"}},
		{"record cut by a NUL run", a + b.substr(0, 20) + std::string(5, '\0') + "\n" + b, {3, 2, 1, false},
			{"1", "2"}},
		{"NUL run then a record on the same line", std::string(4, '\0') + b, {2, 1, 1, false}, {"2"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const auto result = call_journal::scanRecords(c.content, 10);
		EXPECT_EQ(result.integrity, c.report);
		EXPECT_EQ(result.integrity.nonemptyRecordCount,
			result.integrity.decodedRecordCount + result.integrity.malformedRecordCount);
		std::vector<std::string> states;
		for (const auto &e : result.events)
			states.push_back(*e.state);
		EXPECT_EQ(states, c.states);
	}
}

// A call's id as the program writes it (longer than a short string's inline room).
const std::string kCallA = "0A000000-0000-4000-8000-000000000001";

TEST_F(JournalTest, OneCallsRecordsAreReadFromEveryLineShape)
{
	const std::string a1 = lineOf(stateRecord(kCallA, "1")), a2 = lineOf(stateRecord(kCallA, "2")),
			  b1 = lineOf(stateRecord("CALL-B", "1"));
	// Another call's record that names the call in its text.
	const std::string mentions =
		lineOf(record("CALL-B", CallJournalEventKind::callState, {.state = "x", .reason = kCallA}));
	// Longer than one read block, so it crosses a block boundary.
	const std::string longA = lineOf(record(kCallA, CallJournalEventKind::callState,
		{.state = "long", .reason = std::string(call_journal::blockBytes + 100, 'r')}));
	const auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
	const auto noLf = [](std::string line) { return line.substr(0, line.size() - 1); };
	const struct {
		const char *what;
		std::string content;
		std::string callUUID;
		std::vector<std::string> states;
	} cases[] = {
		{"interleaved calls", a1 + b1 + a2, kCallA, {"1", "2"}},
		{"letter case differs", a1 + a2, "0a000000-0000-4000-8000-000000000001", {}},
		{"another call naming it", a1 + mentions + a2, kCallA, {"1", "2"}},
		{"line longer than a block", b1 + longA + a2, kCallA, {"long", "2"}},
		{"blank lines and carriage returns", "\n" + crlf(a1) + "\n\r\n" + crlf(a2), kCallA, {"1", "2"}},
		{"undecodable line naming it", a1 + "{\"callUUID\":\"" + kCallA + "\"\n" + a2, kCallA, {"1", "2"}},
		{"final line without a line feed", a1 + noLf(a2), kCallA, {"1", "2"}},
		{"cut final line", a1 + a2.substr(0, 30), kCallA, {"1"}},
		{"empty file", "", kCallA, {}},
	};
	// Reads through a descriptor of its own, without a journal object. Ids are compared exactly,
	// letter case included, and it is the record's own call that counts: the id inside another
	// call's reason or in a line that does not decode gives no record.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		writeFile(journalPath(), c.content);
		UniqueFd fd(::open(journalPath().c_str(), O_RDONLY | O_CLOEXEC));
		ASSERT_TRUE(fd);
		std::vector<CallJournalEvent> events;
		call_journal::readCallRecords(fd.get(), c.callUUID, events);
		std::vector<std::string> states;
		for (const auto &e : events)
			states.push_back(*e.state);
		EXPECT_EQ(states, c.states);
	}
}

TEST_F(JournalTest, ACallsRecordsAreReadFromTheArchivesAndTheJournalOldestFirst)
{
	auto journal = makeJournal();
	EXPECT_EQ(journal->readCall(kCallA), CallJournalReadResult{}) << "no journal: no records";

	// A higher archive number is older. Number 2 does not exist here, so the reader may not stop
	// at the first gap.
	writeFile(CallJournal::archiveURL(journalPath(), 3), lineOf(stateRecord(kCallA, "1")));
	writeFile(CallJournal::archiveURL(journalPath(), 1),
		lineOf(stateRecord("CALL-B", "1")) + lineOf(stateRecord(kCallA, "2")));
	writeFile(journalPath(), lineOf(stateRecord(kCallA, "3")));
	journal->append(stateRecord(kCallA, "4"));
	journal->append(stateRecord("CALL-B", "2"));
	const auto read = journal->readCall(kCallA);
	EXPECT_FALSE(read.failed);
	std::vector<std::string> states;
	for (const auto &e : read.events)
		states.push_back(*e.state);
	EXPECT_EQ(states, (std::vector<std::string>{"1", "2", "3", "4"})) << "an append queued before is read";

	journal->shutdown();
	fs::remove(journalPath());
	// A directory in place of the file makes reading fail even for root, which permission bits
	// would not. The result is marked failed, unlike that of a missing journal, which is just
	// empty.
	fs::create_directory(journalPath());
	EXPECT_TRUE(journal->readCall(kCallA).failed) << "a journal that cannot be read";
}

// How much the peak resident size grows while `work` runs, in a child process
// so that earlier tests' peaks do not hide it; -1 when the child fails.
long peakGrowthKb(const std::function<void()> &work)
{
	int pipeFds[2];
	if (::pipe(pipeFds) != 0)
		return -1;
	const pid_t child = ::fork();
	if (child == 0) {
		::close(pipeFds[0]);
		// ru_maxrss is a peak that only rises, so the difference is what the work added on top of
		// the memory the child started with. On Linux it is in kB.
		struct rusage before {
		}, after{};
		::getrusage(RUSAGE_SELF, &before);
		work();
		::getrusage(RUSAGE_SELF, &after);
		const long growth = after.ru_maxrss - before.ru_maxrss;
		const bool sent = ::write(pipeFds[1], &growth, sizeof growth) == sizeof growth;
		_exit(sent ? 0 : 1);
	}
	::close(pipeFds[1]);
	long growth = -1;
	// A child that leaves early, such as by _exit(2) after a failing read, sends nothing; the
	// short read then turns into -1 and cannot be taken for a small growth.
	if (::read(pipeFds[0], &growth, sizeof growth) != sizeof growth)
		growth = -1;
	::close(pipeFds[0]);
	int status = 0;
	::waitpid(child, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

// A crash can leave a long run of NULs at the end of the journal; reads take
// the file a block at a time and hold only the records they keep.
TEST_F(JournalTest, AJournalWithAHugeNulTailIsReadInBoundedMemory)
{
	constexpr off_t tail = off_t(256) << 20;
	writeFile(journalPath(), lineOf(stateRecord(kCallA, "1")) + lineOf(stateRecord(kCallA, "2")));
	writeFile(CallJournal::archiveURL(journalPath(), 1), lineOf(stateRecord(kCallA, "0")));
	const off_t records = static_cast<off_t>(fs::file_size(journalPath()));
	// A hole reads as NULs and takes no room on disk.
	ASSERT_EQ(::truncate(journalPath().c_str(), records + tail), 0);
	// 32 MiB, an eighth of the 256 MiB tail. A read that loaded the file or held the NULs would go
	// well beyond it.
	constexpr long limitKb = 32 << 10;

	const struct {
		const char *what;
		std::function<bool(CallJournal &)> read;
	} cases[] = {
		{"newest records",
			[](CallJournal &j) {
				const auto r = j.readResult(10);
				return r.events.size() == 2 && r.integrity == CallJournalIntegrityReport{3, 2, 1, true};
			}},
		{"with the archives", [](CallJournal &j) { return j.readWithArchives().events.size() == 3; }},
		{"one call", [](CallJournal &j) { return j.readCall(kCallA).events.size() == 3; }},
		{"delete a call",
			[this, records](CallJournal &j) {
				// CALL-B has no records here, but the rewrite still drops the tail and leaves the
				// file at its size before the hole. This has to stay the last row, since the other
				// rows need the tail.
				return j.deleteCall("CALL-B") &&
				       fs::file_size(journalPath()) == std::uintmax_t(records);
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const long growth = peakGrowthKb([&] {
			CallJournal journal([path = journalPath()] { return path; }, [](std::string_view) {});
			if (!c.read(journal))
				_exit(2);
		});
		ASSERT_GE(growth, 0) << "the read in the child failed";
		EXPECT_LT(growth, limitKb) << "grew by " << growth << " kB over a " << (tail >> 20) << " MiB NUL tail";
	}
}

TEST_F(JournalTest, RotationCopiesTheHalvesWithoutHoldingTheFile)
{
	constexpr std::uint64_t cap = 48u << 20;
	const std::string padding(4000, 'p');
	std::size_t written = 0, lines = 0;
	{
		std::ofstream out(journalPath(), std::ios::binary);
		// Fills the file to just above the cap, so that the single append in the child is enough
		// to start a rotation.
		while (written <= cap) {
			const std::string line = lineOf(
				record(kCallA, CallJournalEventKind::userAction, {.action = "hold", .value = padding}));
			out << line;
			written += line.size();
			++lines;
		}
	}
	const long growth = peakGrowthKb([&] {
		CallJournal journal([path = journalPath()] { return path; }, [](std::string_view) {});
		journal.setSizeCap(cap);
		journal.append(stateRecord(kCallA, "after"));
		journal.shutdown();
	});
	ASSERT_GE(growth, 0);
	// 16 MiB is less than one half of the 48 MiB journal, so holding even one half of 24 MiB in
	// memory would fail the test.
	EXPECT_LT(growth, 16 << 10) << "grew by " << growth << " kB rotating a " << (cap >> 20) << " MiB journal";

	const auto journalSize = fs::file_size(journalPath());
	const auto archiveSize = fs::file_size(CallJournal::archiveURL(journalPath(), 1));
	EXPECT_LE(journalSize, cap / 2 + 1);
	auto journal = makeJournal();
	const auto kept = journal->readWithArchives();
	// Every old record and the new one decode across archive and journal: the cut falls between
	// lines, and none is lost or stored twice.
	EXPECT_EQ(kept.integrity,
		(CallJournalIntegrityReport{std::int64_t(lines) + 1, std::int64_t(lines) + 1, 0, false}))
		<< "journal " << journalSize << " archive " << archiveSize;
	ASSERT_FALSE(kept.events.empty());
	EXPECT_EQ(kept.events.back().state, "after");
}

TEST_F(JournalTest, IntegrityWarningIsLoggedOncePerChange)
{
	const std::string a = lineOf(stateRecord("A", "1"));
	const std::string b = lineOf(stateRecord("A", "2"));
	writeFile(journalPath(), a + "garbage\n" + b);
	auto journal = makeJournal();
	const std::string malformed = "Call journal integrity warning malformedRecords=1 unterminatedTrailingRecord=0";

	auto first = journal->readResult(10);
	EXPECT_EQ(first.events.size(), 2u);
	EXPECT_TRUE(first.integrity.hasCorruption());
	EXPECT_EQ(takeLog(), std::vector<std::string>{malformed});
	journal->readResult(10);
	EXPECT_TRUE(takeLog().empty()) << "an unchanged journal is reported once";

	journal->append(stateRecord("A", "3"));
	journal->readResult(10);
	// The malformed count is still 1, but the totals went from 3 nonempty and 2 decoded to 4 and
	// 3. The whole report is compared with the last one, not only the numbers in the message.
	EXPECT_EQ(takeLog(), std::vector<std::string>{malformed}) << "the counts changed";

	writeFile(journalPath(), a);
	journal->readResult(10);
	EXPECT_TRUE(takeLog().empty());
	writeFile(journalPath(), a + "garbage\n" + b);
	journal->readResult(10);
	EXPECT_EQ(takeLog(), std::vector<std::string>{malformed}) << "damage that comes back is reported again";

	fs::remove(journalPath());
	EXPECT_EQ(journal->readResult(10), CallJournalReadResult{});
	writeFile(journalPath(), a + "garbage\n" + b);
	journal->readResult(10);
	EXPECT_EQ(takeLog(), std::vector<std::string>{malformed}) << "a missing journal clears the memory";

	const struct {
		std::string content;
		std::vector<std::string> log;
	} shapes[] = {
		{a + b.substr(0, b.size() - 1),
			{"Call journal integrity warning malformedRecords=0 unterminatedTrailingRecord=1"}},
		{"\r", {"Call journal integrity warning malformedRecords=0 unterminatedTrailingRecord=1"}},
		{"\n\n", {}},
	};
	for (const auto &s : shapes) {
		// Reads the previous content once more and throws the log away, so the check below sees
		// only the warning for this row's content.
		journal->readResult(10);
		takeLog();
		writeFile(journalPath(), s.content);
		journal->readResult(10);
		EXPECT_EQ(takeLog(), s.log);
	}
}

TEST_F(JournalTest, RawTextIsTheWholeFileWhenItIsUtf8)
{
	auto journal = makeJournal();
	EXPECT_EQ(journal->readRawText(), "") << "missing";
	EXPECT_EQ(journal->readResult(5), CallJournalReadResult{});
	writeFile(journalPath(), "anything\r\nÜ\n");
	EXPECT_EQ(journal->readRawText(), "anything\r\nÜ\n");
	// \xC3 needs a continuation byte after it and \x28 is none, so the text is not UTF-8. The
	// result is empty as a whole, not cut at the bad byte.
	writeFile(journalPath(), "bad \xC3\x28 bytes\n");
	EXPECT_EQ(journal->readRawText(), "");
	EXPECT_TRUE(takeLog().empty()) << "raw reads never warn";
}

// ---- rewriting ----

bool hasRewriteLeftovers(const fs::path &dir)
{
	// A rewrite works in a temporary file with .rewrite. in its name and renames it over the
	// journal, so none should be left after a finished one.
	for (const auto &entry : fs::directory_iterator(dir))
		if (entry.path().filename().string().find(".rewrite.") != std::string::npos)
			return true;
	return false;
}

TEST_F(JournalTest, DeleteRemovesExactlyTheCallsRecords)
{
	const std::string a1 = lineOf(stateRecord("CALL-A", "1")), b1 = lineOf(stateRecord("CALL-B", "1")),
			  a2 = lineOf(stateRecord("CALL-A", "2")), b2 = lineOf(stateRecord("CALL-B", "2"));
	const auto crlf = [](std::string line) { return line.insert(line.size() - 1, "\r"); };
	const auto noLf = [](std::string line) { return line.substr(0, line.size() - 1); };
	// Deleting also splits at vertical tab, form feed, U+0085, U+2028 and U+2029, and ends each
	// kept line with one line feed. In that row four records with no line feed between them become
	// b1 and b2 on lines of their own. An unterminated last line is kept and completed here,
	// whereas an append would cut it.
	const struct {
		const char *what;
		std::string before;
		std::string callUUID;
		std::string after;
	} cases[] = {
		{"two calls", a1 + b1 + a2 + b2, "CALL-A", b1 + b2},
		{"letter case differs", a1 + b1, "call-a", a1 + b1},
		{"undecodable line survives", a1 + "{broken\n" + b1, "CALL-A", "{broken\n" + b1},
		{"carriage returns and blanks normalised", crlf(a1) + "\n\n" + crlf(b1) + "\r\r", "call-x", a1 + b1},
		{"other line breaks split",
			noLf(a1) + "\v" + noLf(b1) + "\xE2\x80\xA8" + noLf(a2) + "\xC2\x85" + noLf(b2) +
				"\xE2\x80\xA9" + "{x}\f",
			"CALL-A", b1 + b2 + "{x}\n"},
		{"unterminated last line kept whole", a1 + noLf(b1), "CALL-A", b1},
		{"only call", a1 + a2, "CALL-A", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		writeFile(journalPath(), c.before, 0644);
		auto journal = makeJournal();
		journal->deleteCall(c.callUUID);
		EXPECT_EQ(readFile(journalPath()), c.after);
		EXPECT_EQ(modeOf(journalPath()), 0600u);
		EXPECT_FALSE(hasRewriteLeftovers(dir_.path()));
	}
}

TEST_F(JournalTest, DeleteLeavesMissingAndEmptyJournalsAloneAndKeepsLinesThatAreNotUtf8)
{
	auto journal = makeJournal();
	journal->deleteCall("A");
	EXPECT_FALSE(fs::exists(journalPath())) << "no journal is created";

	const std::string b = lineOf(stateRecord("B", "1"));
	// Neither of the odd lines is UTF-8. The first loses its carriage return, but its other bytes
	// stay; a delete must not refuse or damage what it cannot decode.
	writeFile(journalPath(), lineOf(stateRecord("A", "1")) + "\xFF\xFE\r\n" + b + "{\"x\":\"\xC3\"}\n", 0644);
	EXPECT_TRUE(journal->deleteCall("A"));
	EXPECT_EQ(readFile(journalPath()), "\xFF\xFE\n" + b + "{\"x\":\"\xC3\"}\n") << "kept byte for byte";

	writeFile(journalPath(), "", 0644);
	journal->deleteCall("A");
	EXPECT_EQ(modeOf(journalPath()), 0644u) << "an empty journal is not rewritten";
}

TEST_F(JournalTest, ClearLeavesAnEmptyPrivateJournal)
{
	auto journal = makeJournal();
	journal->clear();
	EXPECT_TRUE(fs::exists(journalPath()));
	EXPECT_EQ(fs::file_size(journalPath()), 0u);
	EXPECT_EQ(modeOf(journalPath()), 0600u);

	writeFile(journalPath(), lineOf(stateRecord("A", "1")), 0644);
	journal->clear();
	EXPECT_EQ(fs::file_size(journalPath()), 0u);
	EXPECT_EQ(modeOf(journalPath()), 0600u);
	EXPECT_FALSE(hasRewriteLeftovers(dir_.path()));
	EXPECT_EQ(journal->readResult(10), CallJournalReadResult{});
}

// A rewrite killed at any step leaves the old journal or the new one, whole,
// and the lock free for the next writer.
TEST_F(JournalTest, RewriteKilledAtAnyStepLosesNothing)
{
	const std::string a = lineOf(stateRecord("A", "1")), b = lineOf(stateRecord("B", "1")),
			  big = lineOf(record("A", CallJournalEventKind::userAction,
				  {.action = "hold", .value = std::string(200000, 'z')}));
	const std::string before = a + big + b, afterDelete = b;
	// replaced says whether the rename had been done when the process died. Until then the path
	// still names the old file, so the stops before it must leave that file whole.
	const struct {
		Point point;
		bool clear;
		bool replaced;
	} stops[] = {
		{Point::rewriteWritten, false, false},
		{Point::rewriteSynced, false, false},
		{Point::rewriteRenamed, false, true},
		{Point::rewriteWritten, true, false},
		{Point::rewriteSynced, true, false},
		{Point::rewriteRenamed, true, true},
	};
	for (const auto &stop : stops) {
		SCOPED_TRACE(static_cast<int>(stop.point) * 10 + stop.clear);
		writeFile(journalPath(), before);
		pid_t child = ::fork();
		if (child == 0) {
			CallJournal journal([path = journalPath()] { return path; }, [](std::string_view) {});
			journal.setHookForTesting([&](Point p) {
				// SIGKILL ends the whole process, whichever thread the hook runs on, and nothing
				// is cleaned up. The _exit() below is reached just if the step never came, and the
				// signal check in the parent then fails.
				if (p == stop.point)
					::raise(SIGKILL);
			});
			if (stop.clear)
				journal.clear();
			else
				journal.deleteCall("A");
			_exit(0);
		}
		int status = 0;
		::waitpid(child, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

		const std::string expected = !stop.replaced ? before : stop.clear ? "" : afterDelete;
		EXPECT_EQ(readFile(journalPath()), expected);

		// The lock died with the process: the next writer goes ahead.
		auto journal = makeJournal();
		const auto next = stateRecord("C", "ringing");
		journal->append(next);
		journal->deleteCall("A");
		// The A records are gone in every round, through the killed rewrite or through this
		// delete, so b and the new record remain. After a completed clear there is only the new
		// record.
		EXPECT_EQ(readFile(journalPath()), (stop.clear && stop.replaced ? "" : b) + lineOf(next));
		for (const auto &entry : fs::directory_iterator(dir_.path()))
			if (entry.path().filename().string().find(".rewrite.") != std::string::npos)
				fs::remove(entry.path());
	}
}

// Another process waiting for the lock sees the new journal, never a mixture.
TEST_F(JournalTest, LockHeldByAnotherProcessHoldsTheStoreBack)
{
	auto journal = makeJournal();
	journal->append(stateRecord("A", "1"));
	journal->shutdown();

	int toParent[2];
	ASSERT_EQ(::pipe(toParent), 0);
	pid_t child = ::fork();
	if (child == 0) {
		// A flock() lock belongs to the open file, so the child opens the lock file itself to hold
		// a lock separate from the parent's journal.
		int fd = ::open(lockPath().c_str(), O_RDWR);
		::flock(fd, LOCK_EX);
		(void)!::write(toParent[1], "L", 1);
		::usleep(300000);
		// While the lock is held, the journal is replaced by hand.
		const std::string b = lineOf(stateRecord("B", "x"));
		std::ofstream(journalPath(), std::ios::binary | std::ios::trunc) << b;
		_exit(0);
	}
	char c;
	// The byte arrives after the child has called flock(), so the read below starts while the lock
	// is held.
	ASSERT_EQ(::read(toParent[0], &c, 1), 1);
	const auto start = std::chrono::steady_clock::now();
	const auto events = journal->readEvents(10);
	// The child holds the lock for at least 300 ms. The bound of 200 leaves 100 ms for the time
	// between its signal and the start of this clock.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].callUUID(), "B");
	int status = 0;
	::waitpid(child, &status, 0);
	::close(toParent[0]);
	::close(toParent[1]);
}

} // namespace
} // namespace rovuzo
