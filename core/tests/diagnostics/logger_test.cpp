/*
 * Checks the text logger: threads append lines to a bounded queue, and a writer stamps them with
 * the time and puts them into a private, rotating file. Each fixture test gets its own temporary
 * folder and a clock with a fixed time, so whole file contents can be compared as text. The clock
 * can also run a hook on the writer at its next time read, which lets a test halt the writer or
 * change the disk in mid-batch. Tests call flush() before reading, except after calls that write
 * the queue themselves.
 */
#include <rovuzo/core/diagnostics/logger.h>

#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace rovuzo;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for the lifetime of one test and deletes it with everything inside.
class TempDir {
public:
	TempDir()
	{
		// mkdtemp() replaces the six X in place, so it needs a writable buffer of its own and not
		// a temporary or a literal.
		std::string tmpl = (fs::temp_directory_path() / "rovuzo-logger-XXXXXX").string();
		path_ = ::mkdtemp(tmpl.data());
	}
	~TempDir() { fs::remove_all(path_); }
	const fs::path &path() const { return path_; }

private:
	fs::path path_;
};

// A missing file reads as an empty string, so a comparison with expected text fails cleanly
// instead of throwing.
std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Replaces existing content. The stream is closed on return, so the bytes are in the file before
// the logger looks at it.
void writeFile(const fs::path &p, const std::string &content)
{
	std::ofstream out(p, std::ios::binary);
	out << content;
}

// Splits at newlines without adding an empty entry after the last one: "a\nb\n" gives a and b. A
// tail without a newline is returned as well, so a torn record is not hidden.
std::vector<std::string> linesOf(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < text.size()) {
		const std::size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(start)); // unterminated: torn
			break;
		}
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

// Keeps the permission bits and drops the file type, so results compare directly with 0600 or
// 0700. A symbolic link is followed and reports the mode of its target.
mode_t modeOf(const fs::path &p)
{
	struct stat st {};
	::stat(p.c_str(), &st);
	return st.st_mode & 07777;
}

// A clock whose wall time the writer reads; a hook lets a test stop the
// writer inside a write or run code on the writer queue.
class HookClock final : public Clock {
public:
	WallTime wallNow() const override
	{
		std::function<void()> hook;
		{
			std::lock_guard lock(mutex_);
			// Taken out under the lock but called after it is released. The hook runs once only,
			// so it may block, install another hook or cause a further time read without deadlock
			// or recursion.
			hook = std::exchange(hook_, nullptr);
		}
		if (hook)
			hook();
		return time_;
	}
	// Stands still; only the wall time is varied or hooked in these tests.
	MonoTime monotonicNow() const override { return MonoTime{}; }
	// Replaces a hook that has not run yet. Whatever the hook captures by reference must live
	// until the writer has read the clock, which tests ensure with a later flush().
	void onNextRead(std::function<void()> hook)
	{
		std::lock_guard lock(mutex_);
		hook_ = std::move(hook);
	}

	const WallTime time_ = *parseIso8601("2026-12-13T07:23:49Z");

private:
	// Mutable because wallNow() is const but has to lock and clear the hook.
	mutable std::mutex mutex_;
	mutable std::function<void()> hook_;
};

// The text a record starts with at the fixed time, 23 characters long. The size calculations in
// the rotation tests build on that length.
constexpr const char *kPrefix = "[2026-12-13T07:23:49Z] ";

// Tests keep the logger in a local variable, so it is destroyed before the clock and the directory
// it uses.
class LoggerTest : public ::testing::Test {
protected:
	fs::path logPath() const { return dir.path() / "logs" / "rovuzo.log"; }
	std::unique_ptr<Logger> make(LoggerLimits limits = {})
	{
		return std::make_unique<Logger>(logPath(), limits, clock);
	}
	std::string log() const { return readFile(logPath()); }

	TempDir dir;
	HookClock clock;
};

// Eight threads write 4800 lines through four rotations; the files are then read back to prove
// that nothing was lost, torn, reordered within a thread or left unredacted.
TEST_F(LoggerTest, ManyThreadsAcrossRotationsLoseAndTearNothing)
{
	constexpr int kThreads = 8;
	constexpr int kLines = 600;
	// About 8 * 600 * 60 bytes = 288 KB over files of 64 KiB: four rotations,
	// all within the five files kept.
	auto logger = make({.maximumFileBytes = 64 * 1024, .maximumFileCount = 5, .queueCapacity = kThreads * kLines});
	// The queue can hold all lines at once, so none is refused even if the writer lags. A line
	// with a three-digit number takes 61 bytes: 23 of prefix, 37 of text and a newline.
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kLines; ++i)
				logger->append("thread " + std::to_string(t) + " line " + std::to_string(i) +
					       " password=secret" + std::to_string(i));
		});
	for (auto &th : threads)
		th.join();
	logger->flush();

	const auto files = logger->retainedLogURLs();
	ASSERT_EQ(files.size(), 5u);
	EXPECT_EQ(files.front(), logPath());
	EXPECT_EQ(files.back(), logPath().parent_path() / "rovuzo.4.log");

	// Oldest file first, every line whole, each thread's lines in call order.
	std::map<int, int> next;
	// The list runs from newest to oldest, so it is walked backwards to meet each thread's lines
	// in the order they were appended.
	int total = 0;
	for (auto it = files.rbegin(); it != files.rend(); ++it) {
		const std::string content = readFile(*it);
		EXPECT_LE(content.size(), 64u * 1024) << *it;
		ASSERT_FALSE(content.empty());
		ASSERT_EQ(content.back(), '\n') << *it;
		for (const std::string &line : linesOf(content)) {
			ASSERT_TRUE(line.starts_with(kPrefix)) << line;
			// %n stores the position reached and is not counted in the result, hence 2. It is set
			// only if the redacted text matched; otherwise j stays -1 and the length check below
			// fails. Reaching exactly the end of the line proves that nothing follows the
			// redaction.
			int t = -1, i = -1, j = -1;
			ASSERT_EQ(std::sscanf(line.c_str() + std::strlen(kPrefix),
					  "thread %d line %d password=[REDACTED]%n", &t, &i, &j),
				2)
				<< line;
			EXPECT_EQ(static_cast<std::size_t>(j), line.size() - std::strlen(kPrefix)) << line;
			// The number must be the next one expected for that thread, which catches gaps,
			// repeats and swapped lines alike.
			EXPECT_EQ(i, next[t]) << "thread " << t;
			next[t] = i + 1;
			++total;
		}
	}
	EXPECT_EQ(total, kThreads * kLines);
	const LoggerCounters c = logger->counterSnapshot();
	EXPECT_EQ(c.acceptedLines, static_cast<std::uint64_t>(kThreads * kLines));
	EXPECT_EQ(c.writtenLines, c.acceptedLines);
	EXPECT_EQ(c.droppedLines, 0u);
	EXPECT_EQ(c.writeErrors, 0u);
	EXPECT_EQ(c.rotations, 4u);
	// One opening for the first line and one after each of the four rotations.
	EXPECT_EQ(c.fileOpenCount, 5u);
}

TEST_F(LoggerTest, FilesAndFolderArePrivate)
{
	auto logger = make();
	// The constructor already creates the folder, while the file waits for the first line.
	EXPECT_EQ(modeOf(logPath().parent_path()), 0700u);
	EXPECT_FALSE(fs::exists(logPath())) << "no file before the first line";
	logger->append("hello");
	logger->flush();
	EXPECT_EQ(modeOf(logPath()), 0600u);
	EXPECT_EQ(log(), std::string(kPrefix) + "hello\n");
	EXPECT_EQ(logger->path(), logPath().string());
}

TEST_F(LoggerTest, ExistingFileIsMadePrivateAndAppendedTo)
{
	fs::create_directories(logPath().parent_path());
	writeFile(logPath(), "old\n");
	::chmod(logPath().c_str(), 0644);
	// The mode was set to 0644 explicitly, so the check below shows that the logger tightens an
	// existing file and not only new ones.
	auto logger = make();
	logger->append("new");
	logger->flush();
	EXPECT_EQ(modeOf(logPath()), 0600u);
	EXPECT_EQ(log(), std::string("old\n") + kPrefix + "new\n");
}

TEST_F(LoggerTest, OverflowIsAnnouncedBeforeTheNextBatch)
{
	auto logger = make({.queueCapacity = 4});
	std::mutex m;
	std::condition_variable cv;
	bool writerStopped = false, release = false;
	// Halts the writer when it reads the time for "first". That line has then left the queue, and
	// the next ones pile up because nothing takes them out.
	clock.onNextRead([&] {
		std::unique_lock lock(m);
		writerStopped = true;
		cv.notify_all();
		cv.wait(lock, [&] { return release; });
	});
	logger->append("first");
	{
		// Without this wait "first" might still occupy one of the four places, and the queue would
		// be full one line too early.
		std::unique_lock lock(m);
		cv.wait(lock, [&] { return writerStopped; });
	}
	for (int i = 0; i < 4; ++i)
		logger->append("queued " + std::to_string(i));
	const LoggerCounters before = logger->counterSnapshot();
	// The fifth line for a queue of four: it is counted as dropped, and the accepted count stays
	// as it was.
	logger->append("refused");
	const LoggerCounters after = logger->counterSnapshot();
	EXPECT_EQ(after.droppedLines, 1u);
	EXPECT_EQ(after.acceptedLines, before.acceptedLines);
	{
		// The writer has to be released before flush(), which would otherwise wait for a writer
		// that never continues.
		std::lock_guard lock(m);
		release = true;
	}
	cv.notify_all();
	logger->flush();
	const std::string p = kPrefix;
	EXPECT_EQ(log(), p + "first\n" + p + "[logger] bounded queue dropped 1 line(s)\n" + p + "queued 0\n" + p +
				 "queued 1\n" + p + "queued 2\n" + p + "queued 3\n");
	// Five accepted lines and the announcement make six; the refused line appears only as a
	// number.
	EXPECT_EQ(logger->counterSnapshot().writtenLines, 6u);
}

TEST_F(LoggerTest, DisablingCountsNothingAndWritesWhatWasQueued)
{
	auto logger = make();
	logger->append("before");
	// Switching off writes what was queued before it returns, so the file can be checked without a
	// flush.
	logger->setEnabled(false);
	EXPECT_FALSE(logger->isEnabled());
	EXPECT_EQ(log(), std::string(kPrefix) + "before\n");
	const LoggerCounters c = logger->counterSnapshot();
	// A line appended while off counts neither as accepted nor as dropped, and so no announcement
	// follows later.
	logger->append("while off");
	logger->flush();
	EXPECT_EQ(logger->counterSnapshot(), c);
	logger->setEnabled(true);
	logger->append("after");
	logger->flush();
	EXPECT_EQ(log(), std::string(kPrefix) + "before\n" + kPrefix + "after\n");
}

TEST_F(LoggerTest, LinesAfterCloseAreCountedAndAnnouncedOnFlush)
{
	auto logger = make();
	logger->append("last");
	// Closing writes the queue first. Later lines are refused but counted, and stay unannounced
	// until someone calls flush().
	logger->close();
	EXPECT_EQ(log(), std::string(kPrefix) + "last\n");
	logger->append("late 1");
	logger->append("late 2");
	EXPECT_EQ(logger->counterSnapshot().droppedLines, 2u);
	logger->flush();
	EXPECT_EQ(log(), std::string(kPrefix) + "last\n" + kPrefix + "[logger] bounded queue dropped 2 line(s)\n");
	// The flush had to open the closed file once more to write its announcement.
	EXPECT_EQ(logger->counterSnapshot().fileOpenCount, 2u);
}

TEST_F(LoggerTest, RotatesBeforeAWriteWouldPassTheLimit)
{
	const fs::path folder = logPath().parent_path();
	fs::create_directories(folder);
	{
		std::ofstream big(logPath(), std::ios::binary);
		// Together with the 1000-byte record this makes 10,486,000 bytes. For the test to hold,
		// the default limit must be at least 10,485,000, or the file would be cut on opening, and
		// below 10,486,000, or nothing would rotate.
		big << std::string(10'485'000, 'a');
	}
	writeFile(folder / "rovuzo.1.log", "one");
	writeFile(folder / "rovuzo.2.log", "two");
	writeFile(folder / "rovuzo.3.log", "three");
	writeFile(folder / "rovuzo.4.log", "four");
	auto logger = make();
	// 976 letters, the prefix of 23 and the newline give 1000 bytes.
	const std::string text(1000 - std::strlen(kPrefix) - 1, 'x'); // a 1000-byte record
	logger->append(text);
	logger->flush();
	EXPECT_EQ(log(), kPrefix + text + "\n");
	EXPECT_EQ(fs::file_size(folder / "rovuzo.1.log"), 10'485'000u);
	// Each numbered file moves up by one and the oldest is overwritten: "four" disappears, as five
	// files including the current one are kept.
	EXPECT_EQ(readFile(folder / "rovuzo.2.log"), "one");
	EXPECT_EQ(readFile(folder / "rovuzo.3.log"), "two");
	EXPECT_EQ(readFile(folder / "rovuzo.4.log"), "three");
	EXPECT_FALSE(fs::exists(folder / "rovuzo.5.log"));
	EXPECT_EQ(logger->counterSnapshot().rotations, 1u);
}

TEST_F(LoggerTest, OversizedLineTakesAnEmptyFileWhole)
{
	auto logger = make({.maximumFileBytes = 100});
	const std::string longText(300, 'L');
	// The record exceeds the limit of 100 by itself, but the file is empty, so it is written whole
	// and not split. The short line then causes the rotation.
	logger->append(longText);
	logger->append("short");
	logger->flush();
	const fs::path folder = logPath().parent_path();
	EXPECT_EQ(readFile(folder / "rovuzo.1.log"), kPrefix + longText + "\n");
	EXPECT_EQ(log(), std::string(kPrefix) + "short\n");
}

TEST_F(LoggerTest, MissingRotatedFilesAreSkipped)
{
	const fs::path folder = logPath().parent_path();
	fs::create_directories(folder);
	// 90 bytes plus the record of 28 (prefix, "next" and newline) pass the limit of 100, so the
	// new line rotates.
	writeFile(logPath(), std::string(90, 'c'));
	writeFile(folder / "rovuzo.2.log", "two");
	auto logger = make({.maximumFileBytes = 100});
	logger->append("next");
	logger->flush();
	EXPECT_EQ(readFile(folder / "rovuzo.1.log"), std::string(90, 'c'));
	EXPECT_EQ(readFile(folder / "rovuzo.3.log"), "two");
	// There was no file 1 to move up, so place 2 stays empty while the old file 2 becomes 3. The
	// list leaves the gap out.
	EXPECT_FALSE(fs::exists(folder / "rovuzo.2.log"));
	const auto urls = logger->retainedLogURLs();
	EXPECT_EQ(urls, (std::vector<fs::path>{logPath(), folder / "rovuzo.1.log", folder / "rovuzo.3.log"}));
}

TEST_F(LoggerTest, OversizedFileIsCutToItsNewestBytesOnOpening)
{
	const fs::path folder = logPath().parent_path();
	fs::create_directories(folder);
	std::string old;
	for (int i = 0; i < 250; ++i)
		old += "line " + std::to_string(1000 + i) + "\n"; // 10 bytes each
	writeFile(logPath(), old);
	// "fresh" makes a record of 29 bytes, so the limit is 1058. The old file has 2500 bytes, and
	// the cut starts at byte 1442, two characters into a line.
	auto logger = make({.maximumFileBytes = 1000 + 2 * 29});
	logger->append("fresh");
	logger->flush();
	const std::string content = log();
	// Cut to the newest 1058 bytes (mid-line); being full, it is rotated by the new line.
	EXPECT_EQ(readFile(folder / "rovuzo.1.log"), old.substr(old.size() - 1058));
	EXPECT_EQ(content, std::string(kPrefix) + "fresh\n");
	EXPECT_EQ(logger->counterSnapshot().rotations, 1u);
	EXPECT_EQ(modeOf(logPath()), 0600u);
	// The temporary file used for the cutting must not remain in the folder.
	for (const auto &entry : fs::directory_iterator(folder))
		EXPECT_FALSE(entry.path().filename().string().starts_with(".rovuzo.log.compact-")) << entry.path();
}

TEST_F(LoggerTest, TextIsRedactedAndWrittenAsGiven)
{
	auto logger = make();
	// One call stays one record with a single prefix, even though it spans several lines. The
	// header keeps its name and loses its value, and everything after the blank line is replaced
	// as the SIP body.
	logger->append("REGISTER sip:r SIP/2.0\nAuthorization: Digest response=\"x\"\n\nbody");
	// A lone 0xFF is not valid UTF-8 and is written as the replacement character U+FFFD, whose
	// bytes are EF BF BD.
	logger->append("bad \xFF byte");
	logger->flush();
	EXPECT_EQ(log(), std::string(kPrefix) +
				 "REGISTER sip:r SIP/2.0\nAuthorization: [REDACTED]\n\n[SIP BODY REDACTED]\n" +
				 kPrefix + "bad \xEF\xBF\xBD byte\n");
}

TEST_F(LoggerTest, EchoGetsTheRedactedLinesWhetherTheLogIsOnOrNot)
{
	auto logger = make();
	std::FILE *echo = std::tmpfile();
	ASSERT_NE(echo, nullptr);
	logger->append("before the echo");
	logger->setEcho(echo);
	logger->append("aucodec: opus/48000/1");
	// Switching off stops the file but not the echo, so the next line reaches only the echo, in
	// redacted form.
	logger->setEnabled(false);
	logger->append("Authorization: Digest response=\"x\"");
	// Detached before the stream is closed further down, so the logger no longer holds a pointer
	// to it.
	logger->setEcho(nullptr);
	logger->append("after the echo");
	logger->flush();
	// The stream was written and is now read, which C allows only after a flush or a repositioning
	// in between.
	std::fflush(echo);
	std::rewind(echo);
	std::string echoed;
	for (int c; (c = std::fgetc(echo)) != EOF;)
		echoed += static_cast<char>(c);
	std::fclose(echo);
	// Echoed lines carry no time prefix, unlike those in the file.
	EXPECT_EQ(echoed, "aucodec: opus/48000/1\nAuthorization: [REDACTED]\n");
	EXPECT_EQ(log(), std::string(kPrefix) + "before the echo\n" + kPrefix + "aucodec: opus/48000/1\n");
}

TEST_F(LoggerTest, UnopenableFileCostsOneErrorPerLineAndRecovers)
{
	fs::create_directories(logPath()); // a folder where the file should be
	auto logger = make();
	logger->append("a");
	logger->append("b");
	logger->flush();
	LoggerCounters c = logger->counterSnapshot();
	// Each line is accepted, tries the file, fails and is lost. Only "c" appears once the way is
	// clear.
	EXPECT_EQ(c.writeErrors, 2u);
	EXPECT_EQ(c.writtenLines, 0u);
	EXPECT_EQ(c.acceptedLines, 2u);
	fs::remove(logPath());
	logger->append("c");
	logger->flush();
	EXPECT_EQ(log(), std::string(kPrefix) + "c\n");
	c = logger->counterSnapshot();
	EXPECT_EQ(c.writeErrors, 2u);
	// Failed attempts are not counted as openings.
	EXPECT_EQ(c.fileOpenCount, 1u);
}

TEST_F(LoggerTest, DeletedFolderIsRecreated)
{
	auto logger = make({.maximumFileBytes = 60});
	logger->append("one");
	logger->flush();
	// Removed inside the next batch, after its check of the path: the rotation
	// finds nothing to move and the opening recreates the folder.
	clock.onNextRead([&] { fs::remove_all(logPath().parent_path()); });
	// "one" left 27 bytes and this record has 74, so 101 passes the limit of 60 and the rotation
	// runs although the file is gone. It still counts, and "three" causes the second one.
	const std::string text(50, 'r');
	logger->append(text);
	logger->append("three");
	logger->flush();
	EXPECT_EQ(readFile(logPath().parent_path() / "rovuzo.1.log"), kPrefix + text + "\n");
	EXPECT_EQ(log(), std::string(kPrefix) + "three\n");
	EXPECT_EQ(modeOf(logPath().parent_path()), 0700u);
	const LoggerCounters c = logger->counterSnapshot();
	EXPECT_EQ(c.writeErrors, 0u);
	EXPECT_EQ(c.rotations, 2u);
}

// Something happens to the open file between two batches; the next batch must
// reach whatever file is at the path then, never the one the logger had open.
struct DetachCase {
	const char *name;
	std::function<void(const fs::path &log)> change;
	// Compared with the whole file, so lines of a foreign file that took over the path are
	// included.
	std::string expectedLog; // at the path afterwards
	// Null when the case leaves no second file to look at.
	const char *keptName;    // a file beside the log that must keep...
	std::string keptContent; // ...exactly this
};

TEST_F(LoggerTest, FileGoneFromThePathIsOpenedAgainThere)
{
	const std::string p = kPrefix;
	const DetachCase cases[] = {
		{"file deleted", [](const fs::path &log) { fs::remove(log); }, p + "after\n", nullptr, ""},
		{"folder deleted", [](const fs::path &log) { fs::remove_all(log.parent_path()); }, p + "after\n",
			nullptr, ""},
		{"file moved away", [](const fs::path &log) { fs::rename(log, log.parent_path() / "archived.log"); },
			p + "after\n", "archived.log", p + "before\n"},
		{"other file renamed onto the path",
			[](const fs::path &log) {
				const fs::path other = log.parent_path() / "other";
				writeFile(other, "other\n");
				::chmod(other.c_str(), 0644);
				// Renaming onto the path removes the old file's name. The extra link keeps its
				// content reachable, so the test can prove that "after" was not written there.
				fs::create_hard_link(log, log.parent_path() / "replaced.log");
				fs::rename(other, log);
			},
			"other\n" + p + "after\n", "replaced.log", p + "before\n"},
	};
	for (const DetachCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Clears what the previous case left behind; its logger was destroyed at the end of that
		// pass.
		fs::remove_all(logPath().parent_path());
		auto logger = make();
		logger->append("before");
		logger->flush();
		c.change(logPath());
		logger->append("after");
		logger->flush();
		EXPECT_EQ(log(), c.expectedLog) << c.name;
		EXPECT_EQ(modeOf(logPath().parent_path()), 0700u) << c.name;
		EXPECT_EQ(modeOf(logPath()), 0600u) << c.name;
		if (c.keptName) {
			EXPECT_EQ(readFile(logPath().parent_path() / c.keptName), c.keptContent) << c.name;
		}
		const LoggerCounters counters = logger->counterSnapshot();
		// Only the logger's own two lines count, not the one already in the foreign file.
		EXPECT_EQ(counters.writtenLines, 2u) << c.name;
		EXPECT_EQ(counters.writeErrors, 0u) << c.name;
		EXPECT_EQ(counters.fileOpenCount, 2u) << c.name;
		EXPECT_EQ(counters.rotations, 0u) << c.name;
	}
}

TEST_F(LoggerTest, LinkPutAtThePathIsNotFollowed)
{
	auto logger = make();
	logger->append("before");
	logger->flush();
	const fs::path target = dir.path() / "target";
	writeFile(target, "target\n");
	fs::remove(logPath());
	// The path now leads to another file. The logger has to refuse it, count an error and lose the
	// line, leaving both the link and its target untouched.
	fs::create_symlink(target, logPath());
	logger->append("through the link?");
	logger->flush();
	EXPECT_EQ(readFile(target), "target\n");
	EXPECT_TRUE(fs::is_symlink(logPath()));
	LoggerCounters c = logger->counterSnapshot();
	EXPECT_EQ(c.writtenLines, 1u);
	EXPECT_EQ(c.writeErrors, 1u);
	// Still the opening made for "before"; the refused attempt does not count.
	EXPECT_EQ(c.fileOpenCount, 1u);
	// Once the link is gone, lines reach a fresh file again.
	fs::remove(logPath());
	logger->append("after");
	logger->flush();
	EXPECT_EQ(log(), std::string(kPrefix) + "after\n");
	c = logger->counterSnapshot();
	EXPECT_EQ(c.writtenLines, 2u);
	EXPECT_EQ(c.writeErrors, 1u);
	EXPECT_EQ(c.fileOpenCount, 2u);
}

TEST_F(LoggerTest, FlushAndListingFromTheWriterQueueRunInPlace)
{
	auto logger = make();
	std::vector<fs::path> listed;
	// The hook runs on the writer queue itself. If flush() or the listing waited there for that
	// queue, they would wait for themselves and never return.
	clock.onNextRead([&] {
		logger->flush();
		listed = logger->retainedLogURLs();
	});
	logger->append("one");
	logger->flush();
	// The time is read before the file is first opened, which is why the list is empty at that
	// moment.
	EXPECT_TRUE(listed.empty()) << "nothing was on disk yet";
	EXPECT_EQ(log(), std::string(kPrefix) + "one\n");
}

TEST(LoggerShared, IsOneInstanceInTheTestFolder)
{
	Logger &a = Logger::shared();
	// Comparing addresses shows that repeated calls give the same object and not an equal copy.
	EXPECT_EQ(&a, &Logger::shared());
	EXPECT_EQ(a.url().filename(), "rovuzo.log");
	EXPECT_EQ(a.limits().maximumFileBytes, Logger::defaultMaximumFileBytes);
	EXPECT_EQ(a.limits().maximumFileCount, 5);
	EXPECT_EQ(a.limits().queueCapacity, 2048);
}

} // namespace
