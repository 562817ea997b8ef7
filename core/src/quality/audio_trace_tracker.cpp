/*
 * Filters drained batches of trace entries down to those not seen before, and limits how many of
 * them get persisted. The tracker checks a batch's session, terminal state and drain sequence,
 * then sorts its entries and sets each one against the highest trace sequence accepted so far,
 * counting gaps, replays and duplicates. A terminal batch closes the tracker to further batches
 * and lets its summary be marked emitted once. The budget keeps its own totals and decides, from a
 * count of accepted entries, how long a prefix may be written. Neither class takes a lock here, so
 * calls on one object must not overlap.
 */
#include <rovuzo/core/quality/audio_trace_tracker.h>

#include <algorithm>

namespace rovuzo {
namespace {

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b)
{
	// Comparing with UINT64_MAX - b keeps the test itself from overflowing. A counter that reaches
	// the maximum stays there instead of wrapping to a small number.
	return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

// Builds the result for a refused batch from the totals already held. The method is const, so a
// refused batch changes nothing in the tracker, and its per-batch counts keep their defaults.
AudioDiagnosticTraceIngestResult AudioDiagnosticTraceTracker::ignored(AudioDiagnosticTraceIngestDisposition why) const
{
	AudioDiagnosticTraceIngestResult r;
	r.disposition = why;
	r.cumulativeNativeDropCount = cumulativeNativeDropCount_;
	r.cumulativeDetailExpirationCount = cumulativeDetailExpirationCount_;
	r.detailSampleBudgetRemaining = detailSampleBudgetRemaining_;
	return r;
}

AudioDiagnosticTraceIngestResult AudioDiagnosticTraceTracker::ingest(const AudioDiagnosticTraceBatch &batch)
{
	using Disposition = AudioDiagnosticTraceIngestDisposition;
	if (batch.audioSessionGeneration() != audioSessionGeneration_)
		return ignored(Disposition::wrongSessionIgnored);
	// This test comes before the sequence tests, so a repeat of the terminal batch is reported as
	// afterTerminalIgnored and not as a replay.
	if (terminalSummaryState_ != AudioDiagnosticTraceTerminalSummaryState::awaitingTerminalDrain)
		return ignored(Disposition::afterTerminalIgnored);
	if (lastAcceptedDrainSequence_) {
		if (batch.drainSequence() == *lastAcceptedDrainSequence_)
			return ignored(Disposition::replayIgnored);
		if (batch.drainSequence() < *lastAcceptedDrainSequence_)
			return ignored(Disposition::outOfOrderIgnored);
	}

	AudioDiagnosticTraceIngestResult r;
	r.disposition = Disposition::accepted;

	// The checks above leave only a higher sequence, so the subtraction cannot wrap: after drain
	// 4, drain 7 gives 7 - 4 - 1 = 2 missing. The first drain has no predecessor and reports no
	// gap. The old sequence must be read before the next line replaces it.
	if (lastAcceptedDrainSequence_)
		r.missingDrainCount = batch.drainSequence() - *lastAcceptedDrainSequence_ - 1;
	lastAcceptedDrainSequence_ = batch.drainSequence();
	missingDrainCount_ = addSaturating(missingDrainCount_, r.missingDrainCount);

	// Running maxima: a late batch with smaller figures never lowers them.
	cumulativeNativeDropCount_ = std::max(cumulativeNativeDropCount_, batch.cumulativeNativeDropCount());
	cumulativeDetailExpirationCount_ =
		std::max(cumulativeDetailExpirationCount_, batch.cumulativeDetailExpirationCount());
	// Unlike the maxima above, the remaining budget and the mode simply take the newest accepted
	// batch's value, so the budget may go up or down.
	detailSampleBudgetRemaining_ = batch.detailSampleBudgetRemaining();
	lastAcceptedMode_ = batch.mode();
	consumerTruncatedEntryCount_ = addSaturating(consumerTruncatedEntryCount_, batch.consumerTruncatedEntryCount());

	const auto &delivered = batch.entries();
	// Measured on the delivered order, before sorting hides it. Each entry is compared only with
	// its direct predecessor, so 5, 3, 4 counts one entry out of order.
	for (std::size_t i = 1; i < delivered.size(); ++i)
		if (delivered[i].traceSequence < delivered[i - 1].traceSequence)
			r.outOfOrderTraceEntryCount = addSaturating(r.outOfOrderTraceEntryCount, 1);

	// The batch is const, so a copy is sorted and its entries can be moved out below. The stable
	// sort keeps equal sequences in delivery order, so the first one delivered is the one that can
	// be accepted.
	std::vector<AudioDiagnosticTraceEntry> sorted = delivered;
	std::stable_sort(sorted.begin(), sorted.end(),
		[](const auto &a, const auto &b) { return a.traceSequence < b.traceSequence; });

	std::optional<std::uint64_t> previous;
	// With 10 as the last accepted sequence, sorted entries 9, 11, 11, 14 give one replay, accept
	// 11, count one duplicate, then accept 14 with two missing (12 and 13).
	for (auto &entry : sorted) {
		const std::uint64_t s = entry.traceSequence;
		if (previous && s == *previous) {
			r.duplicateTraceEntryCount = addSaturating(r.duplicateTraceEntryCount, 1);
		} else if (!lastAcceptedTraceSequence_ || s > *lastAcceptedTraceSequence_) {
			if (lastAcceptedTraceSequence_ && s - *lastAcceptedTraceSequence_ >= 2)
				r.missingTraceEntryCount =
					addSaturating(r.missingTraceEntryCount, s - *lastAcceptedTraceSequence_ - 1);
			lastAcceptedTraceSequence_ = s;
			r.acceptedEntries.push_back(std::move(entry));
		} else {
			// Anything at or below the highest accepted sequence lands here, including a late
			// entry that would fill a gap already counted as missing.
			r.replayedTraceEntryCount = addSaturating(r.replayedTraceEntryCount, 1);
		}
		previous = s;
	}

	missingTraceEntryCount_ = addSaturating(missingTraceEntryCount_, r.missingTraceEntryCount);
	replayedTraceEntryCount_ = addSaturating(replayedTraceEntryCount_, r.replayedTraceEntryCount);
	duplicateTraceEntryCount_ = addSaturating(duplicateTraceEntryCount_, r.duplicateTraceEntryCount);
	outOfOrderTraceEntryCount_ = addSaturating(outOfOrderTraceEntryCount_, r.outOfOrderTraceEntryCount);

	if (batch.isTerminal()) {
		terminalSummaryState_ = AudioDiagnosticTraceTerminalSummaryState::ready;
		r.acceptedTerminalDrain = true;
	}

	r.cumulativeNativeDropCount = cumulativeNativeDropCount_;
	r.cumulativeDetailExpirationCount = cumulativeDetailExpirationCount_;
	r.detailSampleBudgetRemaining = batch.detailSampleBudgetRemaining();
	r.consumerTruncatedEntryCount = batch.consumerTruncatedEntryCount();
	return r;
}

// Returns true once, after a terminal batch was accepted. Earlier or repeated calls return false
// and change nothing.
bool AudioDiagnosticTraceTracker::markTerminalSummaryEmitted()
{
	if (terminalSummaryState_ != AudioDiagnosticTraceTerminalSummaryState::ready)
		return false;
	terminalSummaryState_ = AudioDiagnosticTraceTerminalSummaryState::emitted;
	return true;
}

AudioDiagnosticTracePersistenceBudget::AudioDiagnosticTracePersistenceBudget(
	std::int64_t maximumPersistedEntryCount, std::int64_t maximumPersistedNonterminalBatchCount)
    : maximumPersistedEntryCount_(std::max<std::int64_t>(maximumPersistedEntryCount, 0)),
      maximumPersistedNonterminalBatchCount_(std::max<std::int64_t>(maximumPersistedNonterminalBatchCount, 0))
{
}

AudioDiagnosticTracePersistenceAdmission AudioDiagnosticTracePersistenceBudget::admit(
	std::int64_t acceptedEntryCount, bool metadataRequiresPersistence, bool isTerminal)
{
	const std::int64_t n = std::max<std::int64_t>(acceptedEntryCount, 0);
	// With a maximum of 10 and 8 already persisted, 5 new entries leave room for a prefix of 2,
	// and the other 3 count as truncated.
	const std::int64_t remaining = maximumPersistedEntryCount_ - persistedEntryCount_;
	const std::int64_t prefix = remaining < 0 ? 0 : std::min(remaining, n);

	AudioDiagnosticTracePersistenceAdmission a;
	a.isTerminalBoundary = isTerminal;
	if (isTerminal) {
		// A terminal batch is persisted even when its prefix is 0. It spends entry budget but no
		// nonterminal batch slot.
		persistedEntryCount_ += prefix;
		a.shouldPersist = true;
		a.persistedEntryPrefixCount = prefix;
		a.newlyTruncatedEntryCount = static_cast<std::uint64_t>(n - prefix);
		truncatedEntryCount_ = addSaturating(truncatedEntryCount_, a.newlyTruncatedEntryCount);
	} else if (acceptedEntryCount <= 0 && !metadataRequiresPersistence) {
		// Nothing to write and nothing refused.
	} else if (persistedNonterminalBatchCount_ >= maximumPersistedNonterminalBatchCount_) {
		// With the batch slots used up, even required metadata is refused. All the entries count
		// as truncated, whatever entry budget is left.
		a.newlyTruncatedEntryCount = static_cast<std::uint64_t>(n);
		truncatedEntryCount_ = addSaturating(truncatedEntryCount_, a.newlyTruncatedEntryCount);
		suppressedBatchCount_ = addSaturating(suppressedBatchCount_, 1);
	} else {
		a.newlyTruncatedEntryCount = static_cast<std::uint64_t>(n - prefix);
		truncatedEntryCount_ = addSaturating(truncatedEntryCount_, a.newlyTruncatedEntryCount);
		// Required metadata is written even with no room for entries and costs a batch slot.
		// Without it, a batch with an empty prefix is suppressed and keeps the slot free.
		if (prefix > 0 || metadataRequiresPersistence) {
			persistedEntryCount_ += prefix;
			persistedNonterminalBatchCount_ += 1;
			a.shouldPersist = true;
			a.persistedEntryPrefixCount = prefix;
		} else {
			suppressedBatchCount_ = addSaturating(suppressedBatchCount_, 1);
		}
	}
	a.cumulativeTruncatedEntryCount = truncatedEntryCount_;
	a.cumulativeSuppressedBatchCount = suppressedBatchCount_;
	return a;
}

} // namespace rovuzo
