// A final audio-quality session summary is stored at most once per call and
// audio session.
#include <rovuzo/core/journal/call_journal.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The id holds letters as well as digits, so its upper-case and lower-case spellings differ.
// Several cases below rest on that: the record's call id is written with string(), the key with
// lowerString().
const Uuid kCall = *Uuid::parse("6B1C1E7A-2D3F-4A5B-9C8D-7E6F5A4B3C2D");
const WallTime kWhen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5};

// Only the fields every event needs are filled; the optional parts stay null. Each call draws a
// new random id, so two events of one generation differ in their bytes yet share one idempotency
// key.
AudioQualityEvent qualityEvent(AudioQualityEventKind kind, std::uint64_t generation, std::int64_t schemaVersion = 8)
{
	return AudioQualityEvent{
		.schemaVersion = schemaVersion,
		.id = Uuid::random(),
		.timestamp = kWhen,
		.monotonicNanoseconds = 5,
		.kind = kind,
		.detailLevel = AudioQualityDetailLevel::summary,
		.callUUID = kCall,
		.engineCallId = 2,
		.audioSessionGeneration = generation,
		.sequence = 9,
		.backend = std::nullopt,
		.routeReady = std::nullopt,
		.duplex = std::nullopt,
		.routeLifecycle = std::nullopt,
		.routeFailure = std::nullopt,
		.route = std::nullopt,
		.format = std::nullopt,
		.counterDelta = std::nullopt,
		.anomaly = std::nullopt,
		.diagnosticTrace = std::nullopt,
		.summary = std::nullopt,
	};
}

// The defaults describe a final summary that has a key of its own. A case overrides the fields it
// wants to break and leaves the rest valid, so a refusal can be put down to that change.
struct SummaryShape {
	std::uint64_t generation = 1;
	AudioQualityEventKind nestedKind = AudioQualityEventKind::sessionSummary;
	std::int64_t nestedSchemaVersion = 8;
	std::optional<std::int64_t> schemaVersion = 7;
	CallJournalEventKind kind = CallJournalEventKind::audioQuality;
	std::optional<bool> final = true;
	std::optional<std::string> keyOverride{};
	std::optional<std::string> recordCallUUID{};
	// Ends up in the record's reason. An empty padding leaves the field out altogether, so going
	// from zero to one character lengthens the line by more than one byte.
	std::string padding{};
};

CallJournalEvent summaryRecord(const SummaryShape &s = {})
{
	const auto quality = qualityEvent(s.nestedKind, s.generation, s.nestedSchemaVersion);
	return CallJournalEvent({.schemaVersion = s.schemaVersion,
					.id = Uuid::random(),
					.timestamp = quality.timestamp,
					.monotonicNanoseconds = quality.monotonicNanoseconds,
					.idempotencyKey = s.keyOverride.value_or(quality.idempotencyKey()),
					.sequence = quality.sequence,
					.kind = s.kind,
					.callUUID = s.recordCallUUID.value_or(kCall.string())},
		{.callId = 2,
			.reason = s.padding.empty() ? std::nullopt : std::optional<std::string>(s.padding),
			.final = s.final,
			.audioQuality = quality});
}

// Marks the point where a call begins. The index forgets the call's earlier summaries at such a
// record, provided it has a schema version.
CallJournalEvent created(const std::string &callUUID, std::optional<std::int64_t> schemaVersion = 7)
{
	return CallJournalEvent({.schemaVersion = schemaVersion,
					.id = Uuid::random(),
					.timestamp = kWhen,
					.kind = CallJournalEventKind::callCreated,
					.callUUID = callUUID},
		{.direction = "incoming"});
}

// The encoded text ends in a line feed, while summaryKey() takes the line without it; hence the
// substr(0, size() - 1) in the tests.
std::string line(const CallJournalEvent &e)
{
	return call_journal::encodeLine(e);
}

// Lower-case call id, audio session generation and a fixed ending. Generation 2 gives ":2:" in the
// middle and so another key; the event's sequence, 9 in every record here, is no part of it.
const std::string kKey = kCall.lowerString() + ":1:session.summary";

TEST(JournalSummaryKey, OnlyAFinalSessionSummaryWithItsOwnKeyHasOne)
{
	const struct {
		const char *what;
		SummaryShape shape;
		bool hasKey;
	} cases[] = {
		{"final session summary", {}, true},
		{"not final", {.final = false}, false},
		{"final absent", {.final = std::nullopt}, false},
		{"not an audio-quality record", {.kind = CallJournalEventKind::callState}, false},
		{"nested event not a summary", {.nestedKind = AudioQualityEventKind::counterDelta}, false},
		{"schema version absent", {.schemaVersion = std::nullopt}, false},
		{"schema version 0", {.schemaVersion = 0}, false},
		{"key in upper case", {.keyOverride = std::string(kCall.string()) + ":1:session.summary"}, false},
		{"key with a sequence", {.keyOverride = kKey + ":9"}, false},
		{"empty key", {.keyOverride = ""}, false},
		{"key of another generation", {.keyOverride = kCall.lowerString() + ":2:session.summary"}, false},
	};
	// Each row is checked twice, from the record in memory and from its encoded line. The two must
	// agree: what has no key before writing must not gain one when the line is read back.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const auto record = summaryRecord(c.shape);
		const auto key = call_journal::durableSummaryKey(record);
		EXPECT_EQ(key.has_value(), c.hasKey);
		if (key) {
			EXPECT_EQ(*key, (call_journal::DurableSummary{kKey, kCall.string()}));
		}
		const std::string l = line(record);
		EXPECT_EQ(call_journal::summaryKey(std::string_view(l).substr(0, l.size() - 1)).has_value(), c.hasKey);
	}
}

TEST(JournalSummaryKey, ReadBackFromALine)
{
	const std::string good = line(summaryRecord());
	const std::string body = good.substr(0, good.size() - 1);
	EXPECT_EQ(call_journal::summaryKey(body), kKey);
	EXPECT_EQ(call_journal::summaryKey(""), std::nullopt);
	EXPECT_EQ(call_journal::summaryKey("{not json"), std::nullopt);

	// The record's call may differ from the nested one in letter case only.
	const std::string lower = line(summaryRecord({.recordCallUUID = kCall.lowerString()}));
	EXPECT_EQ(call_journal::summaryKey(std::string_view(lower).substr(0, lower.size() - 1)), kKey);
	const std::string other = line(summaryRecord({.recordCallUUID = Uuid::random().string()}));
	EXPECT_EQ(call_journal::summaryKey(std::string_view(other).substr(0, other.size() - 1)), std::nullopt);
	const std::string oldNested = line(summaryRecord({.nestedSchemaVersion = 0}));
	EXPECT_EQ(call_journal::summaryKey(std::string_view(oldNested).substr(0, oldNested.size() - 1)), std::nullopt);

	// Only the identity fields are decoded: a damaged detail elsewhere does not matter,
	// a damaged identity does.
	Json j = Json::parse(body);
	j["callId"] = "not a number";
	j["audioQuality"]["summary"] = "ignored";
	EXPECT_EQ(call_journal::summaryKey(j.dump()), kKey);
	j["audioQuality"]["kind"] = "session.bogus";
	EXPECT_EQ(call_journal::summaryKey(j.dump()), std::nullopt);
	// Start again from the undamaged text. With the bogus kind still in place, the next check
	// would pass whatever the timestamp did.
	j = Json::parse(body);
	j["timestamp"] = "2026-03-04T05:00:00.5Z";
	EXPECT_EQ(call_journal::summaryKey(j.dump()), std::nullopt);
}

class JournalSummaryScan : public ::testing::Test {
protected:
	// Whether the index of `content` finds the twin of kKey.
	bool indexed(const std::string &content)
	{
		const fs::path file = dir_ / "indexed";
		// The stream is a temporary, so it is flushed and closed at the end of this statement,
		// before the file is opened for reading.
		std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
		UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
		call_journal::SummaryIndex index;
		index.catchUp(fd.get());
		return index.contains(kKey, kCall.string());
	}
	TempDir dir_;
};

TEST_F(JournalSummaryScan, FindsTheTwinUntilTheCallsFirstRecord)
{
	const std::string twin = line(summaryRecord());
	const std::string otherGeneration = line(summaryRecord({.generation = 2}));
	const std::string start = line(created(kCall.string()));
	const std::string startLower = line(created(kCall.lowerString()));
	const std::string otherStart = line(created(Uuid::random().string()));
	const std::string unversionedStart = line(created(kCall.string(), std::nullopt));
	const auto crlf = [](std::string l) { return l.insert(l.size() - 1, "\r"); };
	const std::string overlong = std::string(call_journal::maximumScannedLineBytes + 10, 'o') + "\n";
	// With its line feed this is blockBytes - 99 bytes long, so a line placed right after it
	// starts 99 bytes before the block boundary and a summary record runs across it.
	const std::string filler = std::string(call_journal::blockBytes - 100, 'f') + "\n";

	const struct {
		const char *what;
		std::string content;
		bool found;
	} cases[] = {
		{"empty journal", "", false},
		{"the twin alone", twin, true},
		{"the twin without its line feed", twin.substr(0, twin.size() - 1), true},
		{"the twin after the call began", start + twin + otherStart, true},
		{"another generation only", start + otherGeneration, false},
		{"the twin before the call's first record", twin + start + otherGeneration, false},
		{"first record in lower case ends the scan", twin + startLower, false},
		{"another call's first record does not", twin + otherStart, true},
		{"an unversioned first record does not", twin + unversionedStart, true},
		{"carriage return line feeds", crlf(start) + crlf(twin) + crlf(otherStart), true},
		{"an overlong line is skipped", twin + overlong + "junk\n", true},
		{"blank lines and junk are skipped", twin + "\n\n{junk\n\r\n", true},
		{"the twin across a block boundary",
			filler + twin + std::string(call_journal::blockBytes - 50, 'g') + "\n", true},
		{"the twin in the middle of a long journal", twin + filler + filler + filler, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// An append cuts an unterminated last line before it reads the file,
		// so the index reads complete lines only.
		const bool unterminated = !c.content.empty() && c.content.back() != '\n';
		// This changes one row, "the twin without its line feed": the twin is there, but the index
		// must not report it.
		EXPECT_EQ(indexed(c.content), c.found && !unterminated);
	}
}

TEST_F(JournalSummaryScan, TheIndexFollowsTheFileAsItGrowsAndIsReplaced)
{
	const fs::path file = dir_ / "journal";
	const auto append = [&](const std::string &text) {
		std::ofstream(file, std::ios::binary | std::ios::app) << text;
	};
	const std::string twin = line(summaryRecord());
	const std::string start = line(created(kCall.string()));
	// One index lives through the whole test, while containsNow() opens the path anew each time.
	// It therefore has to notice by itself that the descriptor it gets is of a file that grew,
	// shrank or was replaced.
	call_journal::SummaryIndex index;
	const auto containsNow = [&] {
		UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
		index.catchUp(fd.get());
		return index.contains(kKey, kCall.string());
	};

	append(start);
	EXPECT_FALSE(containsNow());
	append(std::string(call_journal::blockBytes, 'x') + "\n" + twin);
	EXPECT_TRUE(containsNow()) << "a twin added by another writer is read";
	append(start);
	EXPECT_FALSE(containsNow()) << "the call began again";

	std::ofstream(dir_ / "replacement", std::ios::binary) << twin;
	// The new file holds the twin alone and is shorter than what was read before. Going on from
	// the old position would find nothing.
	fs::rename(dir_ / "replacement", file);
	EXPECT_TRUE(containsNow()) << "a replaced file is read from its start";

	fs::resize_file(file, 0);
	append(start);
	EXPECT_FALSE(containsNow()) << "a file that shrank is read from its start";

	// A summary this process wrote is known without reading it back, unless
	// other lines came first.
	UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
	index.catchUp(fd.get());
	const off_t at = index.indexedTo();
	append(twin);
	// The written range begins exactly at indexedTo(), so no other line lies between and the index
	// can move to the end of the range without reading.
	index.noteWritten(kKey, at, at + static_cast<off_t>(twin.size()));
	EXPECT_TRUE(index.contains(kKey, kCall.string()));
	EXPECT_EQ(index.indexedTo(), at + static_cast<off_t>(twin.size()));
	// The range now begins before indexedTo(). It must be ignored, or the position would fall back
	// to at + 1, into the middle of the twin.
	index.noteWritten(kKey, at, at + 1);
	EXPECT_EQ(index.indexedTo(), at + static_cast<off_t>(twin.size()));
}

class JournalSummaryStore : public ::testing::Test {
protected:
	fs::path path() const { return dir_ / "call_journal.jsonl"; }
	std::size_t lineCount()
	{
		std::ifstream in(path(), std::ios::binary);
		std::string content((std::istreambuf_iterator<char>(in)), {});
		return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
	}
	TempDir dir_;
	// dir_ has to stay declared before the journal: this initializer reads it, and members are
	// destroyed in reverse order, so the journal goes before its folder.
	CallJournal journal_{[p = dir_ / "call_journal.jsonl"] { return p; }, [](std::string_view) {}};
};

TEST_F(JournalSummaryStore, TheSameSummaryIsStoredOnce)
{
	journal_.append(created(kCall.string()));
	journal_.append(summaryRecord());
	journal_.append(summaryRecord());
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 2u) << "the second copy is not written";

	journal_.append(summaryRecord({.generation = 2}));
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 3u) << "another audio session has another key";

	// Without a key of its own, a final summary is an ordinary record.
	const SummaryShape upper{.keyOverride = kCall.string() + ":1:session.summary"};
	journal_.append(summaryRecord(upper));
	journal_.append(summaryRecord(upper));
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 5u);

	// A twin before the call's first record is not found.
	journal_.append(created(kCall.string()));
	// Generation 1 is already in the file, but before the record just appended, so this copy is
	// written: 5 lines become 7.
	journal_.append(summaryRecord());
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 7u);
	EXPECT_EQ(journal_.readResult(100).integrity.malformedRecordCount, 0);
}

TEST_F(JournalSummaryStore, ATwinWrittenByAnotherWriterIsFound)
{
	journal_.append(created(kCall.string()));
	journal_.append(summaryRecord({.generation = 2}));
	journal_.shutdown();
	// Written behind the journal's back after shutdown(), so the journal can know of it only by
	// reading the file before its next append.
	std::ofstream(path(), std::ios::binary | std::ios::app) << line(summaryRecord());
	journal_.append(summaryRecord());
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 3u);

	journal_.append(created(kCall.string()));
	journal_.append(summaryRecord());
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 5u) << "the call began again, so its summary is new";
}

TEST_F(JournalSummaryStore, SummaryThatDoesNotReadBackIsRefused)
{
	journal_.append(created(kCall.string()));
	journal_.append(summaryRecord({.recordCallUUID = Uuid::random().string()}));
	journal_.append(summaryRecord({.nestedSchemaVersion = 0, .keyOverride = kKey}));
	journal_.shutdown();
	// Only the first record is there: both summaries are dropped, not stored as ordinary records.
	EXPECT_EQ(lineCount(), 1u);
}

TEST_F(JournalSummaryStore, SummaryLineLengthLimit)
{
	// Measures the line after privacy tokenizing, because that is the form that reaches the file.
	const auto lengthWith = [](std::size_t pad) {
		return line(call_journal::privacyTokenized(summaryRecord({.padding = std::string(pad, 'x')}))).size();
	};
	// The length without padding but with the reason field present. Measuring with no padding
	// would drop the field and come out short. If one character gives 901 bytes, base is 900 and a
	// limit of L needs L - 900 characters.
	const std::size_t base = lengthWith(1) - 1;
	const struct {
		std::size_t lineBytes;
		bool written;
	} cases[] = {{call_journal::maximumSummaryLineBytes, true}, {call_journal::maximumSummaryLineBytes + 1, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lineBytes);
		// Both rows have the same key. Without clearing, the second would be dropped as a copy of
		// the first and its length would not be tested.
		journal_.clear();
		const auto record = summaryRecord({.padding = std::string(c.lineBytes - base, 'x')});
		ASSERT_EQ(line(call_journal::privacyTokenized(record)).size(), c.lineBytes);
		journal_.append(record);
		journal_.shutdown();
		EXPECT_EQ(lineCount(), c.written ? 1u : 0u);
	}
	// Other records have no limit.
	journal_.clear();
	journal_.append(CallJournalEvent({.schemaVersion = 7,
						 .id = Uuid::random(),
						 .timestamp = kWhen,
						 .kind = CallJournalEventKind::callState,
						 .callUUID = "X"},
		{.reason = std::string(call_journal::maximumSummaryLineBytes + 10, 'y')}));
	journal_.shutdown();
	EXPECT_EQ(lineCount(), 1u);
}

} // namespace
} // namespace rovuzo
