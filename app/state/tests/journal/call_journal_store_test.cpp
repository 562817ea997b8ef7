// The journal store over a real journal file and capture folder, with the
// main and reload queues driven by hand.
#include <rovuzo/app/journal/call_journal_store.h>

#include "../../../../base/tests/child_env.h"
#include "config/private_files_test_support.h"
#include "journal_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Kind = CallJournalEventKind;
using Change = CallListChange::Kind;

const std::string kA = "0A000000-0000-4000-8000-000000000001";
const std::string kB = "0B000000-0000-4000-8000-000000000002";
const std::string kC = "0C000000-0000-4000-8000-000000000003";

CallJournalEvent created(const std::string &uuid, int seconds, std::string direction = "incoming")
{
	return journalEvent(uuid, Kind::callCreated, seconds,
		{.accountName = "Office", .direction = std::move(direction), .remoteURI = "sip:" + uuid + "@x"});
}

CallJournalEvent ended(const std::string &uuid, int seconds, std::string reason = "Busy Here")
{
	return journalEvent(uuid, Kind::callState, seconds, {.state = "disconnected", .reason = std::move(reason)});
}

// An audio-quality record of the call: the record kind that takes most room.
CallJournalEvent quality(const std::string &uuid, int seconds)
{
	return journalEvent(uuid, Kind::audioQuality, seconds,
		{.audioQuality = AudioQualityEvent{
			 .schemaVersion = AudioQualityEvent::currentSchemaVersion,
			 .id = Uuid::random(),
			 .timestamp = at(seconds),
			 .monotonicNanoseconds = 5,
			 .kind = AudioQualityEventKind::sessionStarted,
			 .detailLevel = AudioQualityDetailLevel::summary,
			 .callUUID = *Uuid::parse(uuid),
			 .engineCallId = 2,
			 .audioSessionGeneration = 1,
			 .sequence = 1,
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
		 }});
}

// The `value` labels of a call's records, in order.
std::vector<std::string> labels(const std::vector<CallJournalEvent> &events)
{
	std::vector<std::string> out;
	for (const auto &e : events)
		out.push_back(e.value.value_or(std::string(text(e.kind()))));
	return out;
}

std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

class JournalStoreTest : public ::testing::Test {
protected:
	JournalStoreTest()
	{
		fs::create_directories(journalDir());
		journal_ = std::make_shared<CallJournal>([p = journalPath()] { return p; },
			[this](std::string_view line) {
				std::lock_guard lock(logMutex_);
				log_.emplace_back(line);
			});
		captures_ = std::make_shared<SipCaptureStore>(dir_.path() / "SipCaptures");
		store_ = makeStore();
		watch_ = store_->callsChanged().subscribe([this](const CallListChange &c) { changes_.push_back(c); });
	}

	std::shared_ptr<CallJournalStore> makeStore(std::size_t exportBatchBytes = 16u << 20)
	{
		return CallJournalStore::create({.main = main_,
			.journal = journal_,
			.journalURL = [p = journalPath()] { return p; },
			.defaults = defaults_,
			.captures = captures_,
			.reloadQueue = reloadQueue_,
			.exportBatchBytes = exportBatchBytes});
	}

	fs::path journalDir() const { return dir_.path() / "journal"; }
	fs::path journalPath() const { return journalDir() / "call_journal.jsonl"; }

	// Runs reload passes and their results until nothing is left.
	void settle()
	{
		while (reloadQueue_->drain() + main_->drain() > 0) {
		}
	}

	std::vector<std::string> listedIds() const
	{
		std::vector<std::string> ids;
		for (const auto &c : store_->calls())
			ids.push_back(c.id);
		return ids;
	}

	std::vector<std::string> takeLog()
	{
		std::lock_guard lock(logMutex_);
		return std::exchange(log_, {});
	}

	static constexpr std::uint64_t kSmallCap = 4000;

	// Sixty calls, one record each, through a journal capped at kSmallCap:
	// its older parts move to archives. Returns the ids written, in order.
	std::vector<std::string> writePastASmallCap()
	{
		journal_->setSizeCap(kSmallCap);
		std::vector<std::string> ids;
		for (int i = 0; i < 60; ++i) {
			ids.push_back("0E000000-0000-4000-8000-0000000000" + std::string(i < 10 ? "0" : "") +
				      std::to_string(i));
			store_->record(created(ids.back(), i));
		}
		journal_->shutdown();
		return ids;
	}

	// The call of each record in the archives (oldest first), then in the
	// journal; every file holds whole lines.
	std::vector<std::string> callsOnRecord() const
	{
		std::vector<std::string> kept;
		for (int n = CallJournal::maximumArchives; n >= 0; --n) {
			const fs::path file = n ? CallJournal::archiveURL(journalPath(), n) : journalPath();
			const std::string content = readFile(file);
			EXPECT_TRUE(content.empty() || content.back() == '\n') << file;
			for (const auto &line : splitLines(content))
				if (!line.empty())
					kept.push_back(call_journal::decodeLine(line).callUUID());
		}
		return kept;
	}

	TempDir dir_;
	ManualClock clock_;
	std::shared_ptr<ManualMainQueue> main_ = std::make_shared<ManualMainQueue>(clock_);
	std::shared_ptr<ManualSerialQueue> reloadQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(CallJournalStore::reloadQueueName), clock_);
	std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
	std::mutex logMutex_;
	std::vector<std::string> log_;
	std::shared_ptr<CallJournal> journal_;
	std::shared_ptr<SipCaptureStore> captures_;
	std::shared_ptr<CallJournalStore> store_;
	std::vector<CallListChange> changes_;
	Cancellable watch_;
};

TEST_F(JournalStoreTest, RecordingAppendsFoldsAndPlacesCallsNewestFirst)
{
	store_->record(created(kA, 10));
	EXPECT_EQ(store_->selectedCallId.get(), kA) << "the first call is selected";
	store_->record(created(kB, 20));
	store_->record(created(kC, 20));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB, kC, kA})) << "after calls of the same time";
	EXPECT_EQ(store_->selectedCallId.get(), kA) << "recording never moves a selection";

	store_->record(journalEvent(kA, Kind::callState, 30, {.state = "early"}));
	store_->record(journalEvent(kC, Kind::callCreated, 5, {}));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB, kA, kC})) << "an earlier creation moves the call";
	EXPECT_EQ(changes_, (std::vector<CallListChange>{{Change::inserted, 0, 0}, {Change::inserted, 0, 0},
				    {Change::inserted, 1, 1}, {Change::updated, 2, 2}, {Change::moved, 1, 2}}));

	journal_->shutdown();
	EXPECT_EQ(splitLines(readFile(journalPath())).size(), 5u);
	EXPECT_TRUE(store_->hasLoadedFromDisk());
}

TEST_F(JournalStoreTest, RecordThatStartsNoCallIsStillWritten)
{
	store_->record(journalEvent(kA, Kind::callStats, 0, {.action = "summary"}));
	journal_->shutdown();
	EXPECT_EQ(splitLines(readFile(journalPath())).size(), 1u);
	EXPECT_TRUE(store_->calls().empty());
	EXPECT_TRUE(changes_.empty());
	EXPECT_FALSE(store_->selectedCallId.get());
	EXPECT_FALSE(store_->hasLoadedFromDisk());
}

TEST_F(JournalStoreTest, KeypadDigitsReachNeitherTheFileNorTheOpenCall)
{
	store_->record(created(kA, 0));
	auto digit = journalEvent(kA, Kind::userAction, 1, {.action = "dtmf"});
	digit.value = "4711";
	store_->record(digit); // read back from the file
	store_->openCall(kA);
	settle();
	store_->record(digit); // recorded while the call is open
	store_->record(journalEvent(kA, Kind::userAction, 2, {.action = "mute", .value = "on"}));
	journal_->shutdown();
	EXPECT_EQ(readFile(journalPath()).find("4711"), std::string::npos);
	ASSERT_TRUE(store_->openedCall());
	const auto &events = store_->openedCall()->events;
	ASSERT_EQ(events.size(), 4u);
	EXPECT_FALSE(events[1].value);
	EXPECT_FALSE(events[2].value);
	EXPECT_EQ(events[3].value, "on");
}

TEST_F(JournalStoreTest, RecordsFromOtherThreadsArriveOnTheMainQueueInOrder)
{
	std::thread([&] {
		store_->record(created(kA, 0));
		store_->record(ended(kA, 5));
		store_->refreshCaptureManifest(kA);
		store_->reload(true);
	}).join();
	EXPECT_TRUE(store_->calls().empty());
	main_->drain();
	ASSERT_EQ(store_->calls().size(), 1u);
	EXPECT_EQ(store_->call(kA)->endReason, "Busy Here");
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "the reload hopped too";
}

TEST_F(JournalStoreTest, ReloadFoldsTheFileAndSkipsItWhileUnchanged)
{
	store_->reload(false);
	settle();
	EXPECT_TRUE(store_->calls().empty()) << "a missing file is an empty journal";
	EXPECT_TRUE(store_->hasLoadedFromDisk());
	store_->reload(false);
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u) << "still missing";

	journal_->append(created(kA, 0));
	journal_->append(ended(kA, 9));
	journal_->append(created(kB, 20, "outgoing"));
	journal_->shutdown();
	store_->reload(false);
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB, kA}));
	EXPECT_EQ(store_->selectedCallId.get(), kB);
	EXPECT_EQ(store_->unseenMissedCount.get(), 1);
	EXPECT_EQ(changes_.back(), (CallListChange{Change::reset, 0, 0}));

	store_->reload(false);
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u) << "unchanged";
	store_->reload(true);
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "forced";
	settle();
	store_->record(journalEvent(kB, Kind::callState, 21, {.state = "early"}));
	store_->reload(false);
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "a recorded change reads again";
	settle();

	// A new store (the next start) reads the same calls back, and closes
	// the one left open.
	auto next = makeStore();
	next->reload(true);
	settle();
	ASSERT_EQ(next->calls().size(), store_->calls().size());
	for (std::size_t i = 0; i < next->calls().size(); ++i) {
		CallJournalCall read = next->calls()[i];
		if (read.id == kB) {
			EXPECT_EQ(read.endedAt, at(21));
			EXPECT_EQ(read.endReason, std::string(CallJournalText::interruptedReason));
			read.endedAt.reset();
			read.endReason.reset();
			--read.recordCount;
		}
		EXPECT_EQ(read, store_->calls()[i]) << i;
	}
}

TEST_F(JournalStoreTest, ReloadReadsOnlyTheNewestWindow)
{
	std::string content = call_journal::encodeLine(created(kA, 0));
	content += call_journal::encodeLine(created(kB, 1));
	for (int i = 0; i < CallJournalStore::reloadEventLimit - 1; ++i)
		content += call_journal::encodeLine(
			journalEvent(kC, Kind::callStats, 2 + i / 100, {.action = "periodic"}));
	std::ofstream(journalPath(), std::ios::binary) << content;
	store_->reload(true);
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC, kB}));
	EXPECT_EQ(store_->call(kB)->recordCount, 1u);
	EXPECT_EQ(store_->call(kC)->remoteURI, "") << "summarised from the records in the window";
}

TEST_F(JournalStoreTest, ReloadRequestsWhileAPassRuns)
{
	journal_->append(created(kA, 0));
	store_->reload(true);
	store_->reload(false);
	reloadQueue_->drain();
	main_->drain();
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u) << "an unforced request during a pass is dropped";

	store_->reload(true);
	store_->reload(true);
	store_->reload(true);
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u);
	reloadQueue_->drain();
	main_->drain();
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "forced requests collapse into one rerun";
	settle();

	store_->reload(true);
	store_->record(created(kB, 5));
	reloadQueue_->drain();
	main_->drain();
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "a record during a pass is read by a rerun";
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB, kA}));
}

TEST_F(JournalStoreTest, SelectionAfterReload)
{
	for (auto e : {created(kA, 0), created(kB, 10)})
		journal_->append(e);
	store_->reload(true);
	settle();
	store_->selectedCallId.set(kA);
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->selectedCallId.get(), kA) << "kept while the call exists";

	store_->selectedCallId.set("gone");
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->selectedCallId.get(), kB) << "else the newest";

	journal_->clear();
	store_->reload(true);
	settle();
	EXPECT_FALSE(store_->selectedCallId.get()) << "none when empty";
}

TEST_F(JournalStoreTest, PassThatReadBeforeADeleteIsDroppedAndRead)
{
	for (auto e : {created(kA, 0), created(kB, 10)})
		store_->record(e);
	store_->reload(true);
	reloadQueue_->drain(); // the pass has read both calls
	ASSERT_TRUE(store_->deleteCall(kA));
	main_->drain();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB})) << "the stale result is not applied";
	EXPECT_EQ(reloadQueue_->pendingWork(), 1u) << "a fresh pass follows";
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB}));

	store_->reload(true);
	reloadQueue_->drain();
	ASSERT_TRUE(store_->clearJournal());
	settle();
	EXPECT_TRUE(store_->calls().empty());
}

TEST_F(JournalStoreTest, UnseenMissedCallsAreCountedAndMarkedSeen)
{
	store_->record(created(kA, 0));
	store_->record(ended(kA, 5));
	store_->record(created(kB, 10, "outgoing"));
	store_->record(ended(kB, 15));
	EXPECT_EQ(store_->unseenMissedCount.get(), 1);
	EXPECT_TRUE(store_->isUnseen(*store_->call(kA)));

	const int writes = defaults_->writes;
	for (const auto &id : {kB, kC})
		store_->markMissedCallSeen(id);
	EXPECT_EQ(defaults_->writes, writes) << "not missed or unknown: nothing written";
	store_->markMissedCallSeen(kA);
	EXPECT_EQ(store_->unseenMissedCount.get(), 0);
	EXPECT_EQ(defaults_->values.at("callJournalSeenMissedCalls"), Json::array({kA}));
	store_->markMissedCallSeen(kA);
	EXPECT_EQ(defaults_->writes, writes + 1) << "already seen";

	// The next start remembers.
	auto next = makeStore();
	next->reload(true);
	settle();
	EXPECT_EQ(next->unseenMissedCount.get(), 0);
	EXPECT_EQ(next->calls().size(), 2u);
}

TEST_F(JournalStoreTest, StoredSeenSetMustHoldOnlyTexts)
{
	defaults_->values["callJournalSeenMissedCalls"] = Json::array({kA, 7});
	EXPECT_TRUE(makeStore()->seenMissedCallIds().empty());
	defaults_->values["callJournalSeenMissedCalls"] = "text";
	EXPECT_TRUE(makeStore()->seenMissedCallIds().empty());
	defaults_->values["callJournalSeenMissedCalls"] = Json::array({kA, kB});
	EXPECT_EQ(makeStore()->seenMissedCallIds(), (std::set<std::string>{kA, kB}));
}

TEST_F(JournalStoreTest, SeenMarksArePrunedOnlyAfterAGoodReload)
{
	defaults_->values["callJournalSeenMissedCalls"] = Json::array({kA, kB});
	store_ = makeStore();
	watch_ = store_->callsChanged().subscribe([this](const CallListChange &c) { changes_.push_back(c); });
	// Before any reload the summaries hold only what was recorded since start.
	store_->record(created(kC, 0));
	store_->record(ended(kC, 1));
	EXPECT_EQ(store_->seenMissedCallIds(), (std::set<std::string>{kA, kB}));

	// A journal that cannot be read keeps the marks too.
	journal_->shutdown();
	fs::remove(journalPath());
	fs::create_directory(journalPath());
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->seenMissedCallIds(), (std::set<std::string>{kA, kB}));

	fs::remove(journalPath());
	for (auto e : {created(kA, 0), ended(kA, 2), created(kC, 5), ended(kC, 6)})
		journal_->append(e);
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->seenMissedCallIds(), (std::set<std::string>{kA})) << "kB is no longer in the journal";
	EXPECT_EQ(defaults_->values.at("callJournalSeenMissedCalls"), Json::array({kA}));
	EXPECT_EQ(store_->unseenMissedCount.get(), 1);
}

TEST_F(JournalStoreTest, DeletingACall)
{
	for (auto e : {created(kA, 0), ended(kA, 1), created(kB, 10), created(kC, 20)})
		store_->record(e);
	store_->markMissedCallSeen(kA);
	store_->selectedCallId.set(kB);
	ASSERT_TRUE(store_->deleteCall(kA));
	EXPECT_EQ(store_->selectedCallId.get(), kB) << "another call's deletion keeps the selection";
	EXPECT_TRUE(store_->seenMissedCallIds().empty()) << "its seen mark goes with it";
	EXPECT_EQ(defaults_->values.at("callJournalSeenMissedCalls"), Json::array());

	ASSERT_TRUE(store_->deleteCall(kB));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC}));
	EXPECT_EQ(store_->selectedCallId.get(), kC) << "the newest remaining call";
	EXPECT_EQ(readFile(journalPath()).find(kB), std::string::npos);

	const auto before = fs::last_write_time(journalPath());
	changes_.clear();
	EXPECT_TRUE(store_->deleteCall("unknown"));
	EXPECT_EQ(fs::last_write_time(journalPath()), before) << "an unknown id rewrites nothing";
	EXPECT_TRUE(changes_.empty());

	ASSERT_TRUE(store_->deleteCall(kC));
	EXPECT_FALSE(store_->selectedCallId.get());
}

TEST_F(JournalStoreTest, ACallFirstListedWithACaptureShowsIt)
{
	ASSERT_TRUE(captures_->beginCapture(kA, 1, "incoming", "sip:a@x", {}));
	store_->record(created(kA, 0));
	ASSERT_TRUE(store_->call(kA)->sipCapture);
	EXPECT_EQ(store_->call(kA)->sipCapture->callUUID, kA);
}

// Each summary is held once: a lookup by id finds the listed call itself,
// after every kind of list change.
TEST_F(JournalStoreTest, LookupsByIdFindTheListedCallAfterEveryChange)
{
	const auto expectIndexed = [&](const std::string &step) {
		const auto &calls = store_->calls();
		std::size_t records = 0;
		for (std::size_t row = 0; row < calls.size(); ++row) {
			EXPECT_EQ(store_->call(calls[row].id), &calls[row]) << step << ": row " << row;
			records += calls[row].recordCount;
		}
		EXPECT_EQ(store_->heldRecordCount(), records) << step;
	};
	const std::string kD = "0D000000-0000-4000-8000-000000000004";
	store_->record(created(kA, 10));
	store_->record(created(kB, 30));
	store_->record(created(kC, 20));
	expectIndexed("inserted newest, oldest and between");
	store_->record(journalEvent(kA, Kind::callCreated, 40, {}));
	store_->record(journalEvent(kB, Kind::callCreated, 5, {}));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC, kA, kB}));
	expectIndexed("moved up by no earlier creation, then down by an earlier one");
	const std::vector<CallJournalCall> before = store_->calls();
	const CallJournalCall *first = &store_->calls()[0];
	changes_.clear();
	ManualSerialQueue heap("heap", clock_);
	store_->compact(heap);
	EXPECT_EQ(store_->calls(), before) << "compacting changes no summary";
	EXPECT_EQ(&store_->calls()[0], first) << "nor moves one";
	EXPECT_TRUE(changes_.empty());
	expectIndexed("compacted");
	store_->record(created(kD, 15));
	ASSERT_TRUE(store_->deleteCall(kC));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kD, kA, kB}));
	expectIndexed("deleted the newest");
	ASSERT_TRUE(store_->deleteCall(kA));
	expectIndexed("deleted one between");
	EXPECT_EQ(store_->call(kA), nullptr);
	EXPECT_EQ(store_->call(kC), nullptr);

	journal_->shutdown();
	store_->reload(true);
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kD, kB}));
	expectIndexed("reloaded");
	ASSERT_TRUE(store_->clearJournal());
	expectIndexed("cleared");
	EXPECT_EQ(store_->call(kD), nullptr);
}

// A burst lists its calls between each call's short-lived blocks. Once those
// are freed, the summaries copied by a queue of their own leave no hole
// between them (a free block between two kept ones: its pages can't go back
// to the system); copied here, the copies would fill some holes and leave
// the rest.
TEST_F(JournalStoreTest, CompactedOnItsOwnQueueABurstsSummariesLeaveNoHoleBetweenItsFreedBlocks)
{
	constexpr int calls = 2000;
	std::vector<std::string> ids;
	std::vector<std::unique_ptr<char[]>> perCall;
	ids.reserve(calls);
	perCall.reserve(calls);
	for (int i = 0; i < calls; ++i)
		ids.push_back(Uuid::random().string());
	const auto holes = [] {
		::malloc_trim(0); // joins the small free blocks, as the program's trim does
		return ::mallinfo2().ordblks;
	};
	store_->flush();
	const std::size_t before = holes();
	for (int i = 0; i < calls; ++i) {
		perCall.push_back(std::make_unique<char[]>(2048));
		store_->record(created(ids[i], i));
		store_->record(ended(ids[i], i, "Connection reset by peer [54]"));
	}
	store_->flush();
	perCall.clear();
	ASSERT_EQ(store_->calls().size(), std::size_t(calls));

	DispatchQueue heap("test.heap");
	store_->compact(heap);
	const std::size_t left = holes();
	EXPECT_LT(left, before + calls / 20) << "before " << before;
	for (int i = 0; i < calls; ++i) {
		const CallJournalCall *c = store_->call(ids[i]);
		ASSERT_NE(c, nullptr) << ids[i];
		EXPECT_EQ(c->remoteURI, "sip:" + ids[i] + "@x");
		EXPECT_EQ(c->endReason, "Connection reset by peer [54]");
	}
}

// The list holds what a reload reads: past reloadEventLimit records the
// oldest calls leave it, never the call just recorded.
TEST_F(JournalStoreTest, PastTheRecordLimitTheOldestCallsLeaveTheList)
{
	const auto limit = static_cast<std::size_t>(CallJournalStore::reloadEventLimit);
	store_->record(created(kA, 0));
	store_->record(ended(kA, 1)); // missed, unseen
	store_->record(created(kB, 2, "outgoing"));
	for (std::size_t i = 3; i < limit; ++i)
		store_->record(journalEvent(kC, i == 3 ? Kind::callCreated : Kind::callStats, 3,
			{.direction = "outgoing", .action = "periodic"}));
	ASSERT_EQ(store_->heldRecordCount(), limit);
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC, kB, kA}));
	EXPECT_EQ(store_->unseenMissedCount.get(), 1);
	store_->selectedCallId.set(kA);
	changes_.clear();

	store_->record(journalEvent(kC, Kind::callStats, 4, {.action = "periodic"}));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC, kB})) << "the oldest call and its two records left";
	EXPECT_EQ(store_->heldRecordCount(), limit - 1);
	EXPECT_EQ(changes_, (std::vector<CallListChange>{{Change::updated, 0, 0}, {Change::removed, 2, 2}}));
	EXPECT_EQ(store_->call(kA), nullptr);
	EXPECT_EQ(store_->unseenMissedCount.get(), 0) << "a missed call that left is not counted";
	EXPECT_EQ(store_->selectedCallId.get(), kC) << "a selection that left moves to the newest call";

	// Records of the oldest call listed never drop that call.
	for (int i = 0; i < 3; ++i)
		store_->record(journalEvent(kB, Kind::callStats, 5, {.action = "periodic"}));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kC, kB}));
	journal_->shutdown();
	EXPECT_NE(readFile(journalPath()).find(kA), std::string::npos) << "the file keeps what the list dropped";
}

TEST_F(JournalStoreTest, DeletingACallRemovesItsCapture)
{
	store_->record(created(kA, 0));
	ASSERT_TRUE(captures_->beginCapture(kA, 1, "incoming", "sip:a@x", {}));
	store_->record(journalEvent(kA, Kind::callState, 1, {.state = "early"}));
	EXPECT_FALSE(store_->call(kA)->sipCapture) << "read when the call is first listed and on refresh, "
						      "not on every record";
	store_->refreshCaptureManifest(kA);
	EXPECT_TRUE(store_->call(kA)->sipCapture);
	EXPECT_EQ(changes_.back(), (CallListChange{Change::updated, 0, 0}));
	store_->refreshCaptureManifest(kB);
	ASSERT_TRUE(store_->deleteCall(kA));
	EXPECT_FALSE(captures_->manifest(kA));
}

TEST_F(JournalStoreTest, FailedDeleteOrClearKeepsTheCalls)
{
	store_->record(created(kA, 0));
	journal_->shutdown();
	// A journal that is a link is neither read nor replaced.
	fs::rename(journalPath(), journalDir() / "real.jsonl");
	fs::create_symlink("real.jsonl", journalPath());
	EXPECT_FALSE(store_->deleteCall(kA));
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kA}));
	EXPECT_TRUE(fs::is_symlink(journalPath()));

	fs::remove_all(journalDir());
	EXPECT_FALSE(store_->clearJournal());
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kA}));
}

// A journal that cannot be read, or holds lines that do not decode, is said
// once in the window with where the file or a copy of it is; the copy is the
// journal byte for byte, and Delete works on the records that decode. (Mode
// 000 does not stop root, who runs these tests; a link fails for root too.)
TEST_F(JournalStoreTest, WhatAReadCouldNotReadIsReportedOnceAndKept)
{
	const std::string b = call_journal::encodeLine(created(kB, 1));
	const std::string bad = std::string("not json\n") + "{\"callUUID\":\"\xff\xfe\"}\n";
	const std::string damaged = call_journal::encodeLine(created(kA, 0)) + b + bad;
	std::ofstream(journalPath(), std::ios::binary) << damaged;
	store_->reload(true);
	settle();
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB, kA}));
	const fs::path copy = journalPath().string() + ".damaged";
	ASSERT_TRUE(store_->readProblem.get());
	EXPECT_EQ(*store_->readProblem.get(),
		"2 lines of the call journal do not read as a call record and are left out of the list. A copy of the "
		"journal as it was is kept as " +
			copy.string() + ".");
	EXPECT_EQ(readFile(copy), damaged);

	// Once: the same damage found again says nothing and copies nothing.
	store_->dismissReadProblem();
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->readProblem.get(), std::nullopt);
	EXPECT_FALSE(fs::exists(journalPath().string() + ".damaged-2"));

	// Delete removes the call's records and keeps every other line as it is
	// (after them, the first read's end of the call left open, B).
	ASSERT_TRUE(store_->deleteCall(kA));
	const std::string kept = readFile(journalPath());
	ASSERT_TRUE(kept.starts_with(b + bad)) << kept;
	const std::string closed = kept.substr(b.size() + bad.size());
	EXPECT_NE(closed.find(kB), std::string::npos) << closed;
	EXPECT_NE(closed.find("Interrupted: the program stopped during the call"), std::string::npos) << closed;
	EXPECT_EQ(std::count(closed.begin(), closed.end(), '\n'), 1) << closed;
	EXPECT_EQ(listedIds(), (std::vector<std::string>{kB}));

	// New damage: a second copy, beside the first.
	std::ofstream(journalPath(), std::ios::app | std::ios::binary) << "{\"unfinished\":";
	store_->reload(true);
	settle();
	ASSERT_TRUE(store_->readProblem.get());
	EXPECT_EQ(*store_->readProblem.get(),
		"3 lines of the call journal do not read as a call record and are left out of the list, and its "
		"last line is unfinished. A copy of the journal as it was is kept as " +
			journalPath().string() + ".damaged-2.");
	EXPECT_EQ(readFile(copy), damaged) << "the first copy stays";

	// A journal that is a link: nothing listed, and the window says why.
	journal_->shutdown();
	fs::rename(journalPath(), journalDir() / "real.jsonl");
	fs::create_symlink("real.jsonl", journalPath());
	store_->reload(true);
	settle();
	EXPECT_TRUE(listedIds().empty());
	ASSERT_TRUE(store_->readProblem.get());
	EXPECT_THAT(*store_->readProblem.get(), ::testing::StartsWith("The call journal could not be read (open "));
	EXPECT_THAT(*store_->readProblem.get(),
		::testing::EndsWith(
			"), so no calls are listed. The file is left as it is: " + journalPath().string() + "."));
	EXPECT_TRUE(fs::is_symlink(journalPath()));
}

TEST_F(JournalStoreTest, ClearingEmptiesEverything)
{
	for (auto e : {created(kA, 0), ended(kA, 1)})
		store_->record(e);
	ASSERT_TRUE(captures_->beginCapture(kA, 1, "incoming", "sip:a@x", {}));
	store_->markMissedCallSeen(kA);
	ASSERT_TRUE(store_->clearJournal());
	EXPECT_TRUE(store_->calls().empty());
	EXPECT_FALSE(store_->selectedCallId.get());
	EXPECT_EQ(store_->unseenMissedCount.get(), 0);
	EXPECT_EQ(defaults_->values.at("callJournalSeenMissedCalls"), Json::array());
	EXPECT_EQ(readFile(journalPath()), "");
	EXPECT_FALSE(captures_->manifest(kA));
	EXPECT_EQ(changes_.back(), (CallListChange{Change::reset, 0, 0}));
}

TEST_F(JournalStoreTest, ExportsOfOneCallOrOfWhatIsHeld)
{
	EXPECT_EQ(store_->exportHeld(false), "");
	std::vector<std::string> exported;
	const auto keep = [&](std::string text) { exported.push_back(std::move(text)); };
	EXPECT_FALSE(store_->exportCall(kA, true, keep)) << "not listed";
	for (auto e : {created(kA, 0), ended(kA, 3), created(kB, 10)})
		store_->record(e);

	// A call that is not open: its records are read first.
	ASSERT_TRUE(store_->exportCall(kA, false, keep));
	ASSERT_TRUE(store_->exportCall(kA, true, keep));
	EXPECT_TRUE(exported.empty()) << "read on the reload queue";
	settle();
	ASSERT_EQ(exported.size(), 2u);
	EXPECT_NE(exported[0].find("End reason: Busy Here\n"), std::string::npos) << exported[0];
	std::size_t recordLines = 0;
	for (const auto &line : splitLines(exported[0]))
		recordLines += line.starts_with("  - ") ? 1 : 0;
	EXPECT_EQ(recordLines, 2u) << exported[0];
	EXPECT_EQ(splitLines(exported[1]).size(), 2u);

	// The open call: from the records held, at once.
	store_->openCall(kA);
	settle();
	ASSERT_TRUE(store_->exportCall(kA, false, keep));
	ASSERT_EQ(exported.size(), 3u);
	EXPECT_EQ(exported[2], exported[0]);

	// What is held: the open call with its records, the others without.
	EXPECT_EQ(store_->exportHeld(false),
		journalCallText(*store_->call(kB)) + "\n\n" + journalCallText(*store_->openedCall()));
	EXPECT_EQ(splitLines(store_->exportHeld(true)).size(), 2u) << "the open call's two records";
}

// The list keeps summaries: no call in it holds a record, whether recorded
// or reloaded, and the records count for the list's limit all the same.
TEST_F(JournalStoreTest, TheListHoldsSummariesWithoutRecords)
{
	const auto expectNoRecords = [&](const std::string &step) {
		ASSERT_EQ(store_->calls().size(), 2u) << step;
		for (const auto &c : store_->calls())
			EXPECT_TRUE(c.events.empty()) << step << ": " << c.id << " holds " << c.events.size();
		EXPECT_EQ(store_->call(kA)->recordCount, 3u) << step;
		EXPECT_EQ(store_->heldRecordCount(), 4u) << step;
	};
	for (auto e : {created(kA, 0), quality(kA, 1), ended(kA, 2), created(kB, 5)})
		store_->record(e);
	expectNoRecords("recorded");
	EXPECT_EQ(store_->call(kA)->endReason, "Busy Here");
	journal_->shutdown();
	store_->reload(true);
	settle();
	expectNoRecords("reloaded");
	EXPECT_TRUE(store_->isUnseen(*store_->call(kA)));
}

// The open call's records come from the file, archives included, with what
// is recorded for it while they are read (each record once).
TEST_F(JournalStoreTest, AnOpenedCallHasItsRecordsFromTheFile)
{
	std::vector<std::string> read;
	Cancellable readWatch = store_->openedCallRead().subscribe([&](const std::string &id) { read.push_back(id); });
	store_->record(created(kA, 0));
	store_->record(journalEvent(kA, Kind::callState, 1, {.state = "early"}, "early"));
	store_->record(created(kB, 2));
	store_->record(quality(kA, 3));
	store_->openCall(kA);
	EXPECT_FALSE(store_->openedCall()) << "until read";
	// Recorded before the reload queue reads: in the file and recorded meanwhile.
	store_->record(journalEvent(kA, Kind::callState, 4, {.state = "confirmed"}, "confirmed"));
	reloadQueue_->drain();
	// Recorded after the read, before its result arrives.
	store_->record(journalEvent(kA, Kind::userAction, 5, {.action = "hold"}, "hold"));
	main_->drain();
	ASSERT_TRUE(store_->openedCall());
	EXPECT_EQ(read, std::vector<std::string>{kA});
	const CallJournalCall &open = *store_->openedCall();
	EXPECT_EQ(labels(open.events),
		(std::vector<std::string>{"callCreated", "early", "audioQuality", "confirmed", "hold"}));
	ASSERT_TRUE(open.events[2].audioQuality);
	EXPECT_EQ(open.connectedAt, at(4)) << "the summary's fields";
	EXPECT_TRUE(store_->call(kA)->events.empty()) << "the list still holds none";

	// Recorded while open; the list's change comes after the open call has it.
	std::size_t seenWithTheChange = 0;
	Cancellable listWatch = store_->callsChanged().subscribe(
		[&](const CallListChange &) { seenWithTheChange = store_->openedCall()->events.size(); });
	store_->record(ended(kA, 6));
	EXPECT_EQ(seenWithTheChange, 6u);
	EXPECT_EQ(store_->openedCall()->endReason, "Busy Here");
	store_->refreshCaptureManifest(kA);
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u) << "nothing is read again";
	store_->openCall(kA);
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u) << "opening the open call reads nothing";

	// A reload reads it again; the records read before stay shown meanwhile.
	journal_->shutdown();
	store_->reload(true);
	reloadQueue_->drain();
	main_->drain();
	ASSERT_TRUE(store_->openedCall());
	EXPECT_EQ(store_->openedCall()->events.size(), 6u);
	settle();
	EXPECT_EQ(read, (std::vector<std::string>{kA, kA}));
	EXPECT_EQ(store_->openedCall()->events.size(), 6u);

	// Another call, or none, releases the records; a result for it is dropped.
	store_->openCall(kB);
	store_->openCall(std::nullopt);
	settle();
	EXPECT_FALSE(store_->openedCall());
	EXPECT_EQ(read, (std::vector<std::string>{kA, kA}));
	store_->openCall("unknown");
	EXPECT_FALSE(store_->openedCall());
	EXPECT_EQ(reloadQueue_->pendingWork(), 0u);
}

TEST_F(JournalStoreTest, AnOpenedCallSpanningAnArchiveHasAllItsRecords)
{
	writePastASmallCap();
	const std::string spanning = callsOnRecord().front(); // its record lies in an archive
	journal_->setSizeCap(CallJournal::defaultSizeCap);
	store_->record(ended(spanning, 100, "Hangup"));
	store_->reload(true);
	settle();
	ASSERT_TRUE(store_->call(spanning));
	EXPECT_EQ(store_->call(spanning)->recordCount, 1u) << "a reload reads the journal alone";
	store_->openCall(spanning);
	settle();
	ASSERT_TRUE(store_->openedCall());
	EXPECT_EQ(labels(store_->openedCall()->events), (std::vector<std::string>{"callCreated", "callState"}));
}

TEST_F(JournalStoreTest, AnOpenedCallThatLeavesTheListIsReleased)
{
	const auto openWithRecords = [&](const std::string &id) {
		store_->openCall(id);
		settle();
		ASSERT_TRUE(store_->openedCall()) << id;
	};
	for (auto e : {created(kA, 0), created(kB, 1), created(kC, 2)})
		store_->record(e);
	openWithRecords(kA);
	ASSERT_TRUE(store_->deleteCall(kA));
	EXPECT_FALSE(store_->openedCall()) << "deleted";

	openWithRecords(kB);
	// Past the list's limit the oldest call (kB) leaves it.
	for (std::int64_t i = 0; i < CallJournalStore::reloadEventLimit; ++i)
		store_->record(journalEvent(kC, Kind::callStats, 3, {.action = "periodic"}));
	EXPECT_EQ(listedIds(), std::vector<std::string>{kC});
	EXPECT_FALSE(store_->openedCall()) << "dropped from the list";

	openWithRecords(kC);
	ASSERT_TRUE(store_->clearJournal());
	EXPECT_FALSE(store_->openedCall()) << "cleared";
}

// What a kill leaves: a call without an end and its capture still armed,
// counting none of the frames on disk. The next start closes both.
TEST_F(JournalStoreTest, ACallAndACaptureAnEarlierRunLeftOpenAreClosedAsInterrupted)
{
	for (const auto &e :
		{created(kA, 10, "outgoing"), journalEvent(kA, Kind::callState, 12, {.state = "confirmed"}),
			quality(kA, 40), created(kB, 50), ended(kB, 55)})
		journal_->append(e);
	journal_->shutdown();
	{
		SipCaptureStore earlier(dir_.path() / "SipCaptures");
		ASSERT_TRUE(earlier.beginCapture(kA, 2, "outgoing", "sip:bob@x", {}));
		const fs::path manifest = dir_.path() / "SipCaptures" / kA / "manifest.json";
		const std::string armed = readFile(manifest);
		for (int s : {10, 12})
			ASSERT_TRUE(earlier.append(
				SipTraceFrame{.timestamp = at(s), .callId = 2, .message = "SIP/2.0 200 OK\r\n\r\n"}, kA,
				{}));
		earlier.flush();
		std::ofstream(manifest, std::ios::binary | std::ios::trunc) << armed;
	}

	store_->reload(true);
	store_->record(created(kC, 60)); // this run's call, recorded before the journal is read
	settle();
	const auto *a = store_->call(kA);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->endedAt, at(40)) << "ended at its last record, not at this start";
	EXPECT_EQ(a->endReason, std::string(CallJournalText::interruptedReason));
	ASSERT_TRUE(a->sipCapture);
	EXPECT_EQ(a->sipCapture->state, SipCaptureState::interrupted);
	EXPECT_EQ(a->sipCapture->frameCount, 2);
	EXPECT_EQ(store_->call(kB)->endReason, "Busy Here");
	EXPECT_FALSE(store_->call(kC)->endedAt) << "a call of this run is never closed";

	// Journalled once: the next start finds the call ended.
	store_->flush();
	const auto interruptedLines = [&] {
		std::size_t n = 0;
		for (const auto &line : splitLines(readFile(journalPath())))
			n += line.find("Interrupted") != std::string::npos;
		return n;
	};
	EXPECT_EQ(interruptedLines(), 1u);
	store_->reload(true);
	settle();
	auto next = makeStore();
	next->reload(true);
	settle();
	next->flush();
	EXPECT_EQ(interruptedLines(), 2u) << "the next start closes this run's open call, and only it";
	EXPECT_EQ(next->call(kA)->endedAt, at(40));
	EXPECT_EQ(next->call(kC)->endReason, std::string(CallJournalText::interruptedReason));
}

// Records that cannot be written are announced once, and so is the first
// one written again (the folder gone and back stands in for a full disk,
// which the journal's own tests fill).
TEST_F(JournalStoreTest, AJournalThatTakesNoRecordsIsToldOnceAndSoIsItsRecovery)
{
	std::vector<JournalWriteState> seen;
	auto watch = store_->journalWrite.subscribe([&](const JournalWriteState &s) { seen.push_back(s); });
	store_->record(created(kA, 1));
	store_->flush();
	settle();
	EXPECT_TRUE(seen.empty()) << "a journal that takes its records says nothing";

	fs::remove_all(journalDir());
	for (int i = 2; i < 5; ++i)
		store_->record(journalEvent(kA, Kind::callState, i, {.state = "early"}));
	store_->flush();
	settle();
	fs::create_directories(journalDir());
	store_->record(ended(kA, 6));
	store_->record(ended(kA, 7));
	store_->flush();
	settle();
	using K = JournalWriteState::Kind;
	EXPECT_EQ(
		seen, (std::vector<JournalWriteState>{{K::failing, "No such file or directory"}, {K::recovered, ""}}));
	EXPECT_EQ(store_->journalWrite.get().kind, K::recovered);
	EXPECT_EQ(splitLines(readFile(journalPath())).size(), 2u);
}

TEST_F(JournalStoreTest, JournalPastItsSizeCapArchivesItsOlderHalf)
{
	const std::vector<std::string> ids = writePastASmallCap();
	EXPECT_LE(fs::file_size(journalPath()), kSmallCap);
	EXPECT_FALSE(fs::exists(CallJournal::archiveURL(journalPath(), 4)));
	// Whole records in the order written.
	const std::vector<std::string> kept = callsOnRecord();
	ASSERT_GE(kept.size(), 20u);
	EXPECT_EQ(kept, std::vector<std::string>(ids.end() - std::ptrdiff_t(kept.size()), ids.end()));

	// The reload reads the journal alone; deleting and clearing reach the archives.
	store_->reload(true);
	settle();
	const std::size_t inJournal = splitLines(readFile(journalPath())).size();
	EXPECT_EQ(store_->calls().size(), inJournal);
	const std::string archived = kept.front();
	store_->record(created(archived, 0));
	ASSERT_TRUE(store_->deleteCall(archived));
	for (int n = 1; n <= CallJournal::maximumArchives; ++n)
		EXPECT_EQ(readFile(CallJournal::archiveURL(journalPath(), n)).find(archived), std::string::npos) << n;
	ASSERT_TRUE(store_->clearJournal());
	for (int n = 1; n <= CallJournal::maximumArchives; ++n)
		EXPECT_FALSE(fs::exists(CallJournal::archiveURL(journalPath(), n))) << n;
}

TEST_F(JournalStoreTest, WholeJournalExportsIncludeTheArchives)
{
	writePastASmallCap();
	ASSERT_TRUE(fs::exists(CallJournal::archiveURL(journalPath(), 1)));
	const std::vector<std::string> kept = callsOnRecord();
	// The oldest kept call ends now: its two records lie in an archive and in the journal.
	const std::string spanning = kept.front();
	journal_->setSizeCap(CallJournal::defaultSizeCap);
	store_->record(ended(spanning, 100, "Hangup"));
	store_->reload(true);
	settle();
	ASSERT_LT(store_->calls().size(), kept.size()) << "the store holds the journal alone";

	// One batch for all, or one call a batch; to the clipboard and to a
	// file: the same text.
	const fs::path file = dir_.path() / "export.txt";
	std::vector<std::string> exported;
	for (std::size_t batch : {std::size_t(16) << 20, std::size_t(1)}) {
		auto store = makeStore(batch);
		for (bool jsonl : {false, true}) {
			std::vector<std::string> copies;
			store->exportAll(jsonl, [&](std::optional<std::string> text) {
				ASSERT_TRUE(text.has_value());
				copies.push_back(std::move(*text));
			});
			std::vector<std::pair<std::size_t, std::size_t>> progress;
			std::optional<bool> written;
			store->exportAllToFile(
				jsonl, file, [&](std::size_t w, std::size_t t) { progress.emplace_back(w, t); },
				[&](bool ok) { written = ok; });
			settle();
			ASSERT_EQ(copies.size(), 1u) << batch;
			ASSERT_EQ(written, true) << batch;
			EXPECT_EQ(readFile(file), copies[0]) << "batch " << batch << " jsonl " << jsonl;
			EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
				fs::perms::owner_read | fs::perms::owner_write);
			ASSERT_FALSE(progress.empty());
			EXPECT_EQ(progress.back(), std::pair(kept.size(), kept.size())) << batch;
			if (batch > 1) {
				exported.push_back(copies[0]);
			} else {
				EXPECT_EQ(progress.size(), kept.size()) << "a pass per call";
				EXPECT_EQ(copies[0], exported[jsonl ? 1 : 0]) << "batches change nothing";
			}
		}
	}
	ASSERT_EQ(exported.size(), 2u);

	// Past the clipboard's limit nothing is copied.
	std::optional<std::optional<std::string>> tooLong;
	store_->exportAll(
		false, [&](std::optional<std::string> text) { tooLong = std::move(text); }, exported[0].size() - 1);
	settle();
	ASSERT_TRUE(tooLong.has_value());
	EXPECT_FALSE(tooLong->has_value());

	// Text: every call once, newest first, the spanning call folded whole.
	std::vector<std::string> textCalls;
	for (const auto &line : splitLines(exported[0]))
		if (line.starts_with("Call "))
			textCalls.push_back(line.substr(5));
	EXPECT_EQ(textCalls, std::vector<std::string>(kept.rbegin(), kept.rend()));
	EXPECT_NE(exported[0].find("Call " + spanning + "\n"), std::string::npos);
	const std::string spanningText = exported[0].substr(exported[0].find("Call " + spanning + "\n"));
	EXPECT_NE(spanningText.find("End reason: Hangup"), std::string::npos) << spanningText;
	for (const auto &held : store_->calls())
		if (held.id != spanning) {
			EXPECT_NE(exported[0].find(journalCallText(held) + "\n  - "), std::string::npos) << held.id;
		}

	// JSON lines: one per record, grouped by call, newest call first.
	std::vector<std::string> lineCalls;
	for (const auto &line : splitLines(exported[1]))
		lineCalls.push_back(call_journal::decodeLine(line).callUUID());
	std::vector<std::string> expectedLines(kept.rbegin(), kept.rend());
	expectedLines.push_back(spanning);
	EXPECT_EQ(lineCalls, expectedLines);

	// Unreadable files: the calls held here are exported.
	fs::remove(journalPath());
	fs::create_directory(journalPath());
	store_->exportAll(false, [&](std::optional<std::string> text) { exported.push_back(text.value_or("none")); });
	std::optional<bool> written;
	store_->exportAllToFile(false, file, {}, [&](bool ok) { written = ok; });
	settle();
	ASSERT_EQ(exported.size(), 3u);
	EXPECT_EQ(exported[2], store_->exportHeld(false));
	EXPECT_EQ(written, true);
	EXPECT_EQ(readFile(file), store_->exportHeld(false));
}

// A burst of appends killed at a random moment leaves a journal the store
// loads; a cut last line is skipped and counted in the log.
// The writer of the kill test runs in a fresh copy of this program (started
// with the journal's path in kBurstWriterVariable): a fork of the threaded
// test process could stop on a lock some other thread held at the fork.
constexpr const char *kBurstWriterVariable = "ROVUZO_TEST_JOURNAL_BURST_WRITER";

[[noreturn]] void writeBurstUntilKilled(const std::string &path)
{
	CallJournal journal([path] { return path; }, [](std::string_view) {});
	for (int i = 0;; ++i) {
		const std::string uuid = "0D000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') +
					 std::to_string(i);
		journal.append(created(uuid, i));
		if (i % 64 == 0)
			journal.shutdown();
	}
}

[[maybe_unused]] const bool burstWriter = [] {
	if (const char *path = std::getenv(kBurstWriterVariable))
		writeBurstUntilKilled(path);
	return false;
}();

TEST_F(JournalStoreTest, JournalKilledDuringABurstStillLoads)
{
	// Made before the fork: the child only calls exec.
	const testport::ChildEnvironment env({std::string(kBurstWriterVariable) + "=" + journalPath().string()});
	const pid_t child = ::fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		::execle("/proc/self/exe", "burst-writer", static_cast<char *>(nullptr), env.envp());
		::_exit(127);
	}
	const auto grown = [&] { return fs::exists(journalPath()) && fs::file_size(journalPath()) >= 20000; };
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!grown() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	::kill(child, SIGKILL);
	EXPECT_TRUE(grown()) << "the writer did not write 20000 bytes in 60 s";
	int status = 0;
	::waitpid(child, &status, 0);
	ASSERT_TRUE(WIFSIGNALED(status));

	const std::string content = readFile(journalPath());
	const auto lines = splitLines(content);
	const bool cut = !content.empty() && content.back() != '\n';
	std::size_t whole = lines.size() - (cut ? 1 : 0);
	if (cut) {
		// Cut just before its line feed, the last line still decodes.
		try {
			call_journal::decodeLine(lines.back());
			++whole;
		} catch (const std::exception &) {
		}
	}
	store_->reload(true);
	settle();
	EXPECT_EQ(store_->calls().size(), std::min<std::size_t>(whole, CallJournalStore::reloadEventLimit));
	const auto log = takeLog();
	if (cut)
		EXPECT_EQ(log, std::vector<std::string>{"Call journal integrity warning malformedRecords=0 "
							"unterminatedTrailingRecord=1"});
	else
		EXPECT_TRUE(log.empty());
}

} // namespace
} // namespace rovuzo
