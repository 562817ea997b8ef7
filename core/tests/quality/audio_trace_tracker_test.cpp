/*
 * Feeds hand-made batches to the trace tracker and hand-made admissions to the persistence budget,
 * checking the returned result and the running state. The tracker judges a batch by its generation
 * first, then by whether a terminal batch was already accepted, then by its drain sequence;
 * entries count only once the batch is accepted. The budget decides how many entries of a batch
 * may be written and whether the batch is written at all. Both carry state from call to call, so
 * the order of steps within a test matters.
 */
#include <rovuzo/core/quality/audio_trace_tracker.h>

#include <gtest/gtest.h>

#include <vector>

namespace rovuzo {
namespace {

using Disposition = AudioDiagnosticTraceIngestDisposition;
using SummaryState = AudioDiagnosticTraceTerminalSummaryState;

// Kind, stage and decision are the same for each entry, so only the sequence and the tag can tell
// two entries apart.
AudioDiagnosticTraceEntry entry(std::uint64_t sequence, std::uint64_t tag = 0)
{
	AudioDiagnosticTraceEntry e;
	e.traceSequence = sequence;
	e.monotonicNanoseconds = tag; // tells equal sequences apart
	e.sampleKind = AudioDiagnosticTraceSampleKind::detailed;
	e.stage = AudioDiagnosticTraceStage::rtpIngress;
	e.decision = AudioDiagnosticTraceDecision::packetReceived;
	return e;
}

// The defaults let a test name just the fields it is about. Designated initializers must follow
// declaration order, so moving a field here breaks the calls that use it. The default generation
// matches the trackers built with 1.
struct BatchSpec {
	std::uint64_t drain = 1;
	std::uint64_t generation = 1;
	bool terminal = false;
	std::vector<std::uint64_t> sequences = {};
	std::uint64_t nativeDrops = 0;
	std::uint64_t expirations = 0;
	std::uint32_t budget = 0;
	std::uint64_t truncated = 0;
	AudioDiagnosticTraceMode mode = AudioDiagnosticTraceMode::detailed;
};

AudioDiagnosticTraceBatch make(const BatchSpec &s)
{
	std::vector<AudioDiagnosticTraceEntry> list;
	// The tag is the position in the delivered list, which lets a test see which of several equal
	// sequences was kept.
	for (std::size_t i = 0; i < s.sequences.size(); ++i)
		list.push_back(entry(s.sequences[i], i));
	// The arguments are positional; those not taken from the spec are the same for all batches.
	return AudioDiagnosticTraceBatch(2, s.drain, s.generation, s.terminal, s.mode, s.nativeDrops, s.expirations,
		s.budget, s.truncated, 0, 0, 0, 0, 0, 0, 0, std::move(list), 256);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the choice of
// entries.
std::vector<std::uint64_t> sequencesOf(const std::vector<AudioDiagnosticTraceEntry> &list)
{
	std::vector<std::uint64_t> out;
	for (const auto &e : list)
		out.push_back(e.traceSequence);
	return out;
}

TEST(AudioDiagnosticTraceTracker, DrainSequenceDecisions)
{
	struct Step {
		BatchSpec batch;
		Disposition disposition;
		std::uint64_t missingDrains; // this batch's
		std::uint64_t totalMissingDrains;
	};
	struct Case {
		const char *name;
		std::vector<Step> steps;
	};
	// The gap is the new drain less the last accepted one, less one: 9 after 7 misses 1, and 13
	// after 9 misses 3, for a total of 4. A first batch sets the starting point and misses none.
	// An ignored batch does not set it: drain 5 after a foreign drain 1 still reports no gap.
	// After a terminal batch even a replay is reported as afterTerminalIgnored, but another
	// generation still wins over that. The last case shows that the count does not overflow across
	// the whole range.
	const Case cases[] = {
		{"gap, replay, older",
			{{{.drain = 7}, Disposition::accepted, 0, 0}, {{.drain = 9}, Disposition::accepted, 1, 1},
				{{.drain = 9}, Disposition::replayIgnored, 0, 1},
				{{.drain = 8}, Disposition::outOfOrderIgnored, 0, 1},
				{{.drain = 13}, Disposition::accepted, 3, 4}}},
		{"first batch may start anywhere",
			{{{.drain = 0}, Disposition::accepted, 0, 0}, {{.drain = 1}, Disposition::accepted, 0, 0}}},
		{"another generation",
			{{{.drain = 1, .generation = 2}, Disposition::wrongSessionIgnored, 0, 0},
				{{.drain = 5}, Disposition::accepted, 0, 0},
				{{.drain = 6, .generation = 0}, Disposition::wrongSessionIgnored, 0, 0}}},
		{"after terminal", {{{.drain = 1}, Disposition::accepted, 0, 0},
					   {{.drain = 2, .terminal = true}, Disposition::accepted, 0, 0},
					   {{.drain = 2, .terminal = true}, Disposition::afterTerminalIgnored, 0, 0},
					   {{.drain = 3}, Disposition::afterTerminalIgnored, 0, 0},
					   {{.drain = 1}, Disposition::afterTerminalIgnored, 0, 0},
					   {{.drain = 4, .generation = 9}, Disposition::wrongSessionIgnored, 0, 0}}},
		{"huge gap", {{{.drain = 0}, Disposition::accepted, 0, 0},
				     {{.drain = UINT64_MAX}, Disposition::accepted, UINT64_MAX - 1, UINT64_MAX - 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		AudioDiagnosticTraceTracker tracker(1);
		for (std::size_t i = 0; i < c.steps.size(); ++i) {
			SCOPED_TRACE(i);
			// A full copy, so that an ignored batch can be shown to change nothing at all, not
			// only the counters read here.
			const auto before = tracker;
			const auto r = tracker.ingest(make(c.steps[i].batch));
			EXPECT_EQ(r.disposition, c.steps[i].disposition);
			EXPECT_EQ(r.missingDrainCount, c.steps[i].missingDrains);
			EXPECT_EQ(tracker.missingDrainCount(), c.steps[i].totalMissingDrains);
			if (r.disposition != Disposition::accepted)
				EXPECT_EQ(tracker, before);
			else
				EXPECT_EQ(tracker.lastAcceptedDrainSequence(), c.steps[i].batch.drain);
		}
	}
}

TEST(AudioDiagnosticTraceTracker, EntrySequenceDecisions)
{
	struct Case {
		const char *name;
		std::vector<std::uint64_t> prime; // accepted first, in a batch of its own
		// Listed in delivery order, while the accepted list below is in ascending sequence order.
		std::vector<std::uint64_t> delivered;
		std::vector<std::uint64_t> accepted;
		std::vector<std::uint64_t> acceptedTags; // delivery positions of the accepted entries
		std::uint64_t missing, replayed, duplicates, outOfOrder;
		// The highest sequence accepted so far; a batch that adds no entries leaves it as it was.
		std::optional<std::uint64_t> last;
	};
	// In "mixed", 3 was already accepted, so it is a replay. The rest sorts to 4, 4, 5, 9: the
	// second 4 is a duplicate, and 6, 7 and 8 are missing. Out of order counts each step down from
	// the entry delivered just before, here only 5 to 3; the later 4s are below 5 but follow 3.
	// Among equals the first delivered is kept, hence tag 2 for the 4. Sorting comes before gap
	// counting, so "reversed" misses nothing. Of two 8s after 10, one is a replay and the other a
	// duplicate.
	const Case cases[] = {
		{"mixed", {3}, {5, 3, 4, 4, 9}, {4, 5, 9}, {2, 0, 4}, 3, 1, 1, 1, 9},
		{"fresh duplicates", {}, {2, 2}, {2}, {0}, 0, 0, 1, 0, 2},
		{"gap after the first entry", {}, {100, 102}, {100, 102}, {0, 1}, 1, 0, 0, 0, 102},
		{"all replayed", {10}, {10, 9, 1}, {}, {}, 0, 3, 0, 2, 10},
		{"duplicate of a replay counts as duplicate", {10}, {8, 8}, {}, {}, 0, 1, 1, 0, 10},
		{"reversed", {}, {4, 3, 2, 1}, {1, 2, 3, 4}, {3, 2, 1, 0}, 0, 0, 0, 3, 4},
		{"contiguous", {0}, {1, 2, 3}, {1, 2, 3}, {0, 1, 2}, 0, 0, 0, 0, 3},
		{"empty batch keeps last", {7}, {}, {}, {}, 0, 0, 0, 0, 7},
		{"zero first", {}, {0, 0, 1}, {0, 1}, {0, 2}, 0, 0, 1, 0, 1},
		{"stable among equals", {}, {6, 5, 5, 5}, {5, 6}, {1, 0}, 0, 0, 2, 1, 6},
		{"top of range", {UINT64_MAX - 3}, {UINT64_MAX}, {UINT64_MAX}, {0}, 2, 0, 0, 0, UINT64_MAX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		AudioDiagnosticTraceTracker tracker(1);
		// Without a priming batch there is no last sequence, so the first entry sets the starting
		// point: 100 counts no gap. Drain 2 may then be the first batch.
		if (!c.prime.empty())
			tracker.ingest(make({.drain = 1, .sequences = c.prime}));
		const auto primed = tracker;
		const auto r = tracker.ingest(make({.drain = 2, .sequences = c.delivered}));
		// A failure here ends the whole test, so later cases do not run.
		ASSERT_EQ(r.disposition, Disposition::accepted);
		EXPECT_EQ(sequencesOf(r.acceptedEntries), c.accepted);
		std::vector<std::uint64_t> tags;
		for (const auto &e : r.acceptedEntries)
			tags.push_back(e.monotonicNanoseconds);
		EXPECT_EQ(tags, c.acceptedTags);
		EXPECT_EQ(r.missingTraceEntryCount, c.missing);
		EXPECT_EQ(r.replayedTraceEntryCount, c.replayed);
		EXPECT_EQ(r.duplicateTraceEntryCount, c.duplicates);
		EXPECT_EQ(r.outOfOrderTraceEntryCount, c.outOfOrder);
		EXPECT_EQ(tracker.lastAcceptedTraceSequence(), c.last);
		// Running counts add the batch's to what the priming batch left.
		EXPECT_EQ(tracker.missingTraceEntryCount(), primed.missingTraceEntryCount() + c.missing);
		EXPECT_EQ(tracker.replayedTraceEntryCount(), primed.replayedTraceEntryCount() + c.replayed);
		EXPECT_EQ(tracker.duplicateTraceEntryCount(), primed.duplicateTraceEntryCount() + c.duplicates);
		EXPECT_EQ(tracker.outOfOrderTraceEntryCount(), primed.outOfOrderTraceEntryCount() + c.outOfOrder);
	}
}

TEST(AudioDiagnosticTraceTracker, EntriesOfIgnoredBatchesAreNotCounted)
{
	AudioDiagnosticTraceTracker tracker(1);
	tracker.ingest(make({.drain = 3, .sequences = {10, 11}}));
	// A replay, an older drain and a foreign generation. Each carries entries that would raise the
	// last sequence above 11 if they were read, and two of them also step down, which would count
	// as out of order.
	for (const BatchSpec &spec :
		{BatchSpec{.drain = 3, .sequences = {12, 1}}, BatchSpec{.drain = 2, .sequences = {13}},
			BatchSpec{.drain = 4, .generation = 2, .sequences = {14, 2}}}) {
		const auto r = tracker.ingest(make(spec));
		EXPECT_TRUE(r.acceptedEntries.empty());
		EXPECT_EQ(r.outOfOrderTraceEntryCount, 0u);
	}
	EXPECT_EQ(tracker.lastAcceptedTraceSequence(), 11u);
	EXPECT_EQ(tracker.outOfOrderTraceEntryCount(), 0u);
}

TEST(AudioDiagnosticTraceTracker, HeaderValuesAndResults)
{
	// Built for generation 4, so each batch below has to name its generation instead of using the
	// default.
	AudioDiagnosticTraceTracker tracker(4);
	auto r = tracker.ingest(make({.drain = 1,
		.generation = 4,
		.nativeDrops = 10,
		.expirations = 3,
		.budget = 50,
		.truncated = 7,
		.mode = AudioDiagnosticTraceMode::anomalyOnly}));
	EXPECT_EQ(r.cumulativeNativeDropCount, 10u);
	EXPECT_EQ(r.cumulativeDetailExpirationCount, 3u);
	EXPECT_EQ(r.detailSampleBudgetRemaining, 50u);
	EXPECT_EQ(r.consumerTruncatedEntryCount, 7u);
	EXPECT_EQ(tracker.lastAcceptedMode(), AudioDiagnosticTraceMode::anomalyOnly);

	// Native and expiration counts are running maxima; budget and mode follow the batch.
	r = tracker.ingest(make({.drain = 2,
		.generation = 4,
		.nativeDrops = 8,
		.expirations = 5,
		.budget = 60,
		.truncated = 2,
		.mode = AudioDiagnosticTraceMode::unrecognized}));
	// The second batch reports 8 drops, less than before, so 10 stays; its 5 expirations replace
	// 3.
	EXPECT_EQ(r.cumulativeNativeDropCount, 10u);
	EXPECT_EQ(r.cumulativeDetailExpirationCount, 5u);
	EXPECT_EQ(r.detailSampleBudgetRemaining, 60u);
	EXPECT_EQ(r.consumerTruncatedEntryCount, 2u);
	EXPECT_EQ(tracker.cumulativeNativeDropCount(), 10u);
	// The result carries the batch's own truncation count, while the tracker sums them: 7 + 2 = 9.
	EXPECT_EQ(tracker.consumerTruncatedEntryCount(), 9u);
	EXPECT_EQ(tracker.detailSampleBudgetRemaining(), 60u);
	EXPECT_EQ(tracker.lastAcceptedMode(), AudioDiagnosticTraceMode::unrecognized);

	// An ignored batch reports zeros and the tracker's values.
	for (const BatchSpec &spec :
		{BatchSpec{.drain = 2, .generation = 4, .nativeDrops = 99, .budget = 1, .truncated = 3},
			BatchSpec{.drain = 9, .generation = 5, .nativeDrops = 99, .budget = 1, .truncated = 3}}) {
		r = tracker.ingest(make(spec));
		// Fields not set below keep their defaults, and the whole result is compared. The 99 drops
		// and the budget of 1 must not leak in, so the carried values are the same for both
		// batches.
		AudioDiagnosticTraceIngestResult expected;
		expected.disposition =
			spec.generation == 4 ? Disposition::replayIgnored : Disposition::wrongSessionIgnored;
		expected.cumulativeNativeDropCount = 10;
		expected.cumulativeDetailExpirationCount = 5;
		expected.detailSampleBudgetRemaining = 60;
		EXPECT_EQ(r, expected);
	}

	// Truncation counts saturate.
	tracker.ingest(make({.drain = 3, .generation = 4, .truncated = UINT64_MAX}));
	// The count stood at 9, so plain addition would wrap round to 8.
	EXPECT_EQ(tracker.consumerTruncatedEntryCount(), UINT64_MAX);
}

// The state moves one way: awaitingTerminalDrain, then ready once a terminal batch is accepted,
// then emitted.
TEST(AudioDiagnosticTraceTracker, TerminalSummaryState)
{
	AudioDiagnosticTraceTracker tracker(1);
	EXPECT_EQ(tracker.terminalSummaryState(), SummaryState::awaitingTerminalDrain);
	// Marking too early is refused and leaves no trace: the terminal batch below still leads to
	// ready.
	EXPECT_FALSE(tracker.markTerminalSummaryEmitted());
	EXPECT_FALSE(tracker.isReadyForTerminalSummary());

	const auto r = tracker.ingest(make({.drain = 1, .terminal = true, .sequences = {1, 2}}));
	EXPECT_EQ(r.disposition, Disposition::accepted);
	EXPECT_TRUE(r.acceptedTerminalDrain);
	// A terminal batch delivers its entries like any other accepted batch.
	EXPECT_EQ(r.acceptedEntries.size(), 2u);
	EXPECT_EQ(tracker.terminalSummaryState(), SummaryState::ready);
	EXPECT_TRUE(tracker.isReadyForTerminalSummary());

	// A resent terminal batch is ignored and does not report a second terminal drain.
	EXPECT_FALSE(tracker.ingest(make({.drain = 1, .terminal = true})).acceptedTerminalDrain);
	// Returns true just for the call that moves ready to emitted, so a caller can use it to emit
	// the summary once.
	EXPECT_TRUE(tracker.markTerminalSummaryEmitted());
	EXPECT_EQ(tracker.terminalSummaryState(), SummaryState::emitted);
	EXPECT_FALSE(tracker.isReadyForTerminalSummary());
	EXPECT_FALSE(tracker.markTerminalSummaryEmitted());
	// Emitting the summary does not reopen the tracker for further batches.
	EXPECT_EQ(tracker.ingest(make({.drain = 2})).disposition, Disposition::afterTerminalIgnored);
}

TEST(AudioDiagnosticTraceTracker, NewSessionStartsAfresh)
{
	// The owner swaps in a new tracker when a batch of another generation arrives.
	AudioDiagnosticTraceTracker tracker(1);
	// High drain and entry sequences and a terminal batch, so state carried into the next session
	// would show as replays or ignored batches.
	tracker.ingest(make({.drain = 40, .generation = 1, .terminal = true, .sequences = {500}}));
	const auto next = make({.drain = 1, .generation = 2, .sequences = {1}});
	EXPECT_EQ(tracker.ingest(next).disposition, Disposition::wrongSessionIgnored);
	// The rejected batch was not taken in, so it has to be ingested again after the swap. The new
	// tracker gets its generation from that batch.
	tracker = AudioDiagnosticTraceTracker(next.audioSessionGeneration());
	const auto r = tracker.ingest(next);
	EXPECT_EQ(r.disposition, Disposition::accepted);
	EXPECT_EQ(sequencesOf(r.acceptedEntries), std::vector<std::uint64_t>{1});
	EXPECT_EQ(r.missingDrainCount, 0u);
}

// The expected values are, in order: whether to write the batch, entries to write, entries this
// batch loses, entries lost so far, batches suppressed so far, and whether the batch is terminal.
struct Admit {
	// Signed, so that counts below zero can be tried.
	std::int64_t accepted;
	bool metadata;
	bool terminal;
	AudioDiagnosticTracePersistenceAdmission expected;
};

// Takes the budget by value and admits each step on that one copy, so every expected row depends
// on the rows before it.
void replay(AudioDiagnosticTracePersistenceBudget budget, const std::vector<Admit> &steps)
{
	for (std::size_t i = 0; i < steps.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(budget.admit(steps[i].accepted, steps[i].metadata, steps[i].terminal), steps[i].expected);
	}
}

// Three batches use 900 of 1024 entries, so the fourth writes 124 and loses 176. The fifth has
// nothing left to write and is suppressed, while the sixth is written without entries because it
// has header news. An empty batch without news is neither written nor counted as suppressed. In
// the second budget no nonterminal batch is allowed, so 4 entries are lost although 10 are free;
// the terminal batch then writes those 10 and loses 15, making 19 lost in all.
TEST(AudioDiagnosticTracePersistenceBudget, EntryBudget)
{
	using Admission = AudioDiagnosticTracePersistenceAdmission;
	// Batches of 300 against 1024 entries.
	replay({1024, 128}, {
				    {300, false, false, Admission{true, 300, 0, 0, 0, false}},
				    {300, false, false, Admission{true, 300, 0, 0, 0, false}},
				    {300, false, false, Admission{true, 300, 0, 0, 0, false}},
				    {300, false, false, Admission{true, 124, 176, 176, 0, false}},
				    {300, false, false, Admission{false, 0, 300, 476, 1, false}},
				    {300, true, false, Admission{true, 0, 300, 776, 1, false}},
				    {0, false, false, Admission{false, 0, 0, 776, 1, false}},
				    {300, false, true, Admission{true, 0, 300, 1076, 1, true}},
			    });
	// A terminal batch takes what is left and is never suppressed.
	replay({10, 0}, {
				{4, false, false, Admission{false, 0, 4, 4, 1, false}},
				{0, true, false, Admission{false, 0, 0, 4, 2, false}},
				{25, false, true, Admission{true, 10, 15, 19, 2, true}},
				{0, false, true, Admission{true, 0, 0, 19, 2, true}},
			});
}

TEST(AudioDiagnosticTracePersistenceBudget, BatchBudget)
{
	using Admission = AudioDiagnosticTracePersistenceAdmission;
	AudioDiagnosticTracePersistenceBudget budget(
		AudioDiagnosticTracePersistenceBudget::defaultMaximumPersistedEntryCount,
		AudioDiagnosticTracePersistenceBudget::defaultMaximumPersistedNonterminalBatchCount);
	// One entry each spends the batch limit first and leaves 1024 - 128 = 896 entries, so the
	// suppressions below come from the batch limit alone.
	for (int i = 0; i < 128; ++i)
		ASSERT_TRUE(budget.admit(1, false, false).shouldPersist) << i;
	EXPECT_EQ(budget.persistedNonterminalBatchCount(), 128);
	EXPECT_EQ(budget.persistedEntryCount(), 128);
	// The 129th with entries: suppressed, all entries truncated.
	EXPECT_EQ(budget.admit(5, false, false), (Admission{false, 0, 5, 5, 1, false}));
	// Header-only news is suppressed too once the batch budget is spent.
	EXPECT_EQ(budget.admit(0, true, false), (Admission{false, 0, 0, 5, 2, false}));
	// Nothing to write: not counted.
	EXPECT_EQ(budget.admit(0, false, false), (Admission{false, 0, 0, 5, 2, false}));
	// A count below zero is treated as zero, so it does not lower the number of lost entries.
	EXPECT_EQ(budget.admit(-3, false, false), (Admission{false, 0, 0, 5, 2, false}));
	// Terminal: still written, with what the entry budget allows.
	EXPECT_EQ(budget.admit(1000, false, true), (Admission{true, 896, 104, 109, 2, true}));
	// 128 single entries and the 896 from the terminal batch. The other 104 of its 1000 join the 5
	// lost before, giving 109.
	EXPECT_EQ(budget.persistedEntryCount(), 1024);
	// The terminal batch does not count against the batch limit.
	EXPECT_EQ(budget.persistedNonterminalBatchCount(), 128);
}

TEST(AudioDiagnosticTracePersistenceBudget, LimitsAndInputsBelowZero)
{
	using Admission = AudioDiagnosticTracePersistenceAdmission;
	// Limits below zero become zero instead of being refused.
	AudioDiagnosticTracePersistenceBudget zero(-5, -1);
	EXPECT_EQ(zero.maximumPersistedEntryCount(), 0);
	EXPECT_EQ(zero.maximumPersistedNonterminalBatchCount(), 0);
	// With no batches allowed, header news alone does not get a batch written; a terminal one
	// still is. In the {0, 2} budget a suppressed batch uses no slot: the second step is dropped,
	// the third still gets the second slot, and the fourth finds none left.
	replay({-5, -1}, {
				 {3, true, false, Admission{false, 0, 3, 3, 1, false}},
				 {3, false, true, Admission{true, 0, 3, 6, 1, true}},
				 {-7, true, true, Admission{true, 0, 0, 6, 1, true}},
			 });
	// Zero entries but room for batches: header-only batches are written.
	replay({0, 2}, {
			       {0, true, false, Admission{true, 0, 0, 0, 0, false}},
			       {4, false, false, Admission{false, 0, 4, 4, 1, false}},
			       {4, true, false, Admission{true, 0, 4, 8, 1, false}},
			       {0, true, false, Admission{false, 0, 0, 8, 2, false}},
		       });
	// A negative count with header news counts as no entries.
	replay({10, 10}, {{-2, true, false, Admission{true, 0, 0, 0, 0, false}}});
}

} // namespace
} // namespace rovuzo
