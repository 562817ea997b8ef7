// Bookkeeping of the trace batches of one audio session (what is new, what was
// lost, repeated or reordered on the way) and the per-call budget of what goes
// into the call journal. Plain values, used from one thread; every unsigned
// count saturates instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <rovuzo/core/quality/audio_diagnostic_trace.h>

namespace rovuzo {

enum class AudioDiagnosticTraceIngestDisposition {
	accepted,
	replayIgnored,        // drain sequence equal to the last accepted one
	outOfOrderIgnored,    // drain sequence below the last accepted one
	wrongSessionIgnored,  // another audio session generation
	afterTerminalIgnored, // the session's terminal batch was accepted before
};

// Moves only forward: awaitingTerminalDrain -> ready -> emitted.
enum class AudioDiagnosticTraceTerminalSummaryState { awaitingTerminalDrain, ready, emitted };

// What ingest made of one batch. The counts are this batch's alone; an ignored
// batch reports zeros and the tracker's cumulative values.
struct AudioDiagnosticTraceIngestResult {
	AudioDiagnosticTraceIngestDisposition disposition = AudioDiagnosticTraceIngestDisposition::accepted;
	std::vector<AudioDiagnosticTraceEntry> acceptedEntries; // ascending trace sequence
	std::uint64_t missingDrainCount = 0;
	std::uint64_t missingTraceEntryCount = 0;
	std::uint64_t replayedTraceEntryCount = 0;
	std::uint64_t duplicateTraceEntryCount = 0;
	std::uint64_t outOfOrderTraceEntryCount = 0;
	std::uint64_t cumulativeNativeDropCount = 0;
	std::uint64_t cumulativeDetailExpirationCount = 0;
	std::uint32_t detailSampleBudgetRemaining = 0;
	std::uint64_t consumerTruncatedEntryCount = 0;
	bool acceptedTerminalDrain = false;

	bool operator==(const AudioDiagnosticTraceIngestResult &) const = default;
};

class AudioDiagnosticTraceTracker {
public:
	explicit AudioDiagnosticTraceTracker(std::uint64_t audioSessionGeneration)
	    : audioSessionGeneration_(audioSessionGeneration)
	{
	}

	// Classifies the batch; an accepted one updates the counts and yields its
	// new entries, an ignored one changes nothing.
	AudioDiagnosticTraceIngestResult ingest(const AudioDiagnosticTraceBatch &batch);

	// ready -> emitted, true; any other state: false, nothing changes.
	bool markTerminalSummaryEmitted();

	bool isReadyForTerminalSummary() const
	{
		return terminalSummaryState_ == AudioDiagnosticTraceTerminalSummaryState::ready;
	}

	std::uint64_t audioSessionGeneration() const { return audioSessionGeneration_; }
	std::optional<std::uint64_t> lastAcceptedDrainSequence() const { return lastAcceptedDrainSequence_; }
	std::optional<std::uint64_t> lastAcceptedTraceSequence() const { return lastAcceptedTraceSequence_; }
	std::uint64_t missingDrainCount() const { return missingDrainCount_; }
	std::uint64_t missingTraceEntryCount() const { return missingTraceEntryCount_; }
	std::uint64_t replayedTraceEntryCount() const { return replayedTraceEntryCount_; }
	std::uint64_t duplicateTraceEntryCount() const { return duplicateTraceEntryCount_; }
	std::uint64_t outOfOrderTraceEntryCount() const { return outOfOrderTraceEntryCount_; }
	std::uint64_t cumulativeNativeDropCount() const { return cumulativeNativeDropCount_; }
	std::uint64_t cumulativeDetailExpirationCount() const { return cumulativeDetailExpirationCount_; }
	std::uint32_t detailSampleBudgetRemaining() const { return detailSampleBudgetRemaining_; }
	std::optional<AudioDiagnosticTraceMode> lastAcceptedMode() const { return lastAcceptedMode_; }
	std::uint64_t consumerTruncatedEntryCount() const { return consumerTruncatedEntryCount_; }
	AudioDiagnosticTraceTerminalSummaryState terminalSummaryState() const { return terminalSummaryState_; }

	bool operator==(const AudioDiagnosticTraceTracker &) const = default;

private:
	AudioDiagnosticTraceIngestResult ignored(AudioDiagnosticTraceIngestDisposition why) const;

	std::uint64_t audioSessionGeneration_;
	std::optional<std::uint64_t> lastAcceptedDrainSequence_;
	std::optional<std::uint64_t> lastAcceptedTraceSequence_;
	std::uint64_t missingDrainCount_ = 0;
	std::uint64_t missingTraceEntryCount_ = 0;
	std::uint64_t replayedTraceEntryCount_ = 0;
	std::uint64_t duplicateTraceEntryCount_ = 0;
	std::uint64_t outOfOrderTraceEntryCount_ = 0;
	std::uint64_t cumulativeNativeDropCount_ = 0;
	std::uint64_t cumulativeDetailExpirationCount_ = 0;
	std::uint32_t detailSampleBudgetRemaining_ = 0;
	std::optional<AudioDiagnosticTraceMode> lastAcceptedMode_;
	std::uint64_t consumerTruncatedEntryCount_ = 0;
	AudioDiagnosticTraceTerminalSummaryState terminalSummaryState_ =
		AudioDiagnosticTraceTerminalSummaryState::awaitingTerminalDrain;
};

// One budget decision.
struct AudioDiagnosticTracePersistenceAdmission {
	bool shouldPersist = false;
	std::int64_t persistedEntryPrefixCount = 0; // accepted entries to write, from the front
	std::uint64_t newlyTruncatedEntryCount = 0; // entries of this batch refused
	std::uint64_t cumulativeTruncatedEntryCount = 0;
	std::uint64_t cumulativeSuppressedBatchCount = 0;
	bool isTerminalBoundary = false;

	bool operator==(const AudioDiagnosticTracePersistenceAdmission &) const = default;
};

// What one call may write to the journal. Terminal batches are always written
// (with as many entries as the entry budget still allows) and do not count
// against the batch budget.
class AudioDiagnosticTracePersistenceBudget {
public:
	static constexpr std::int64_t defaultMaximumPersistedEntryCount = 1024;
	static constexpr std::int64_t defaultMaximumPersistedNonterminalBatchCount = 128;

	// Negative limits are taken as 0.
	AudioDiagnosticTracePersistenceBudget(
		std::int64_t maximumPersistedEntryCount, std::int64_t maximumPersistedNonterminalBatchCount);

	// acceptedEntryCount below 0 is taken as 0; metadataRequiresPersistence asks
	// for the batch's header to be written even without entries.
	AudioDiagnosticTracePersistenceAdmission admit(
		std::int64_t acceptedEntryCount, bool metadataRequiresPersistence, bool isTerminal);

	std::int64_t maximumPersistedEntryCount() const { return maximumPersistedEntryCount_; }
	std::int64_t maximumPersistedNonterminalBatchCount() const { return maximumPersistedNonterminalBatchCount_; }
	std::int64_t persistedEntryCount() const { return persistedEntryCount_; }
	std::int64_t persistedNonterminalBatchCount() const { return persistedNonterminalBatchCount_; }
	std::uint64_t truncatedEntryCount() const { return truncatedEntryCount_; }
	std::uint64_t suppressedBatchCount() const { return suppressedBatchCount_; }

	bool operator==(const AudioDiagnosticTracePersistenceBudget &) const = default;

private:
	std::int64_t maximumPersistedEntryCount_;
	std::int64_t maximumPersistedNonterminalBatchCount_;
	std::int64_t persistedEntryCount_ = 0;
	std::int64_t persistedNonterminalBatchCount_ = 0;
	std::uint64_t truncatedEntryCount_ = 0;
	std::uint64_t suppressedBatchCount_ = 0;
};

} // namespace rovuzo
