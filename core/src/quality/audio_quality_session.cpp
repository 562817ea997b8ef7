/*
 * Follows one call's audio session and turns periodic source snapshots into an ordered list of
 * quality events. ingest drops foreign or late snapshots, feeds samples to the accumulator, then
 * compares the snapshot with the last reported state and emits an event per change. A final
 * snapshot adds a summary and closes the tracker. Tracker state is changed without a lock here;
 * only the process-wide table of bridge route ids has one.
 */
#include <rovuzo/core/quality/audio_quality_session.h>

#include <mutex>
#include <utility>

namespace rovuzo {

namespace {

// Route generation -> route instance id of the audio bridge, shared by every
// call of the process; entries are never removed. No other lock is taken
// while its lock is held.
Uuid bridgeRouteInstanceId(std::uint64_t routeGeneration)
{
	struct Registry {
		std::mutex mutex;
		std::map<std::uint64_t, Uuid> ids;
	};
	// A function-local static is initialized once even when several threads arrive together, and
	// the mutex then guards each lookup and insertion.
	static Registry registry;
	std::lock_guard lock(registry.mutex);
	auto it = registry.ids.find(routeGeneration);
	if (it == registry.ids.end())
		it = registry.ids.emplace(routeGeneration, Uuid::random()).first;
	// The id is copied into the return value before the lock guard is destroyed, so no caller
	// holds a reference into the shared map.
	return it->second;
}

} // namespace

// Narrows a source snapshot to the fields the summary uses; the metric samples are left out
// because the accumulator has already taken them in.
AudioQualitySummarySample audioQualitySummarySample(const AudioQualitySourceSnapshot &s)
{
	return AudioQualitySummarySample{
		.monotonicNanoseconds = s.monotonicNanoseconds,
		.backend = s.backend,
		.routeReady = s.routeReady,
		.duplex = s.duplex,
		.routeLifecycle = s.routeLifecycle,
		.routeFailure = s.routeFailure,
		.format = s.format,
		.counters = s.counters,
		.hasBridgeBufferStatistics = s.hasBridgeBufferStatistics,
		.hasRenderLimiterStatistics = s.hasRenderLimiterStatistics,
		.hasReceiverBufferStatistics = s.hasReceiverBufferStatistics,
		.hasConcealmentStatistics = s.hasConcealmentStatistics,
		.hasCodecFECSuccessStatistics = s.hasCodecFECSuccessStatistics,
		.hasSeparatedSilenceStatistics = s.hasSeparatedSilenceStatistics,
		.jitterBufferMinimumDelayMilliseconds = s.jitterBufferMinimumDelayMilliseconds,
		.jitterBufferMaximumDelayMilliseconds = s.jitterBufferMaximumDelayMilliseconds,
		.jitterBufferMaximumPackets = s.jitterBufferMaximumPackets,
		.remoteReportedPacketsReceived = s.remoteReportedPacketsReceived,
		.remoteReportedCumulativePacketsLost = s.remoteReportedCumulativePacketsLost,
		.apmStatisticsSamples = s.apmStatisticsSamples,
	};
}

AudioQualitySessionTracker::AudioQualitySessionTracker(
	Uuid callUUID, int engineCallId, std::uint64_t audioSessionGeneration)
    : callUUID_(callUUID), engineCallId_(engineCallId), audioSessionGeneration_(audioSessionGeneration)
{
}

// Returns the current number and then advances, so 5 is returned and 6 is kept. At maxSequence the
// number stops advancing and repeats instead of wrapping.
std::uint64_t AudioQualitySessionTracker::takeSequence()
{
	const std::uint64_t sequence = nextSequence_;
	if (nextSequence_ != maxSequence)
		++nextSequence_;
	return sequence;
}

// Gives the same route the same id on every snapshot, while the device classes are taken fresh
// from the snapshot.
AudioRouteIdentity AudioQualitySessionTracker::routeIdentity(const AudioQualitySourceSnapshot &s)
{
	// Without a route generation the session generation stands in: route 0 in session 4 uses key
	// 4.
	const std::uint64_t key = s.routeGeneration != 0 ? s.routeGeneration : audioSessionGeneration_;
	Uuid id = Uuid::nil();
	// Bridge routes share their id between trackers. Other backends, and a bridge route with key
	// 0, use this tracker's own map, so equal keys in two trackers do not join unrelated routes.
	if (s.backend == AudioBackend::rovuzoBridge && key != 0) {
		id = bridgeRouteInstanceId(key);
	} else {
		auto it = routeIdentityByGeneration_.find(key);
		if (it == routeIdentityByGeneration_.end())
			it = routeIdentityByGeneration_.emplace(key, Uuid::random()).first;
		id = it->second;
	}
	return AudioRouteIdentity{id, s.captureDeviceClass, s.renderDeviceClass};
}

std::vector<AudioQualityAnomaly> AudioQualitySessionTracker::anomalies(const AudioQualityCounterDelta &delta) const
{
	return AudioQualityAnomaly::fromDelta(delta);
}

// Combines the final snapshot's counter totals with aggregates over the samples recorded so far.
// Reading them through aggregateSnapshot leaves the accumulator's dirty flag as it was.
AudioQualitySummary AudioQualitySessionTracker::summary(
	const AudioQualitySourceSnapshot &finalSnapshot, const AudioRouteIdentity &route) const
{
	return AudioQualitySummary::build(audioQualitySummarySample(finalSnapshot), route,
		accumulator_.aggregateSnapshot(), startedAtNanoseconds_);
}

// Events come back in sequence order: start, route, lifecycle, format, counters with their
// anomalies, then the summary.
std::vector<AudioQualityEvent> AudioQualitySessionTracker::ingest(
	const AudioQualitySourceSnapshot &s, WallTime timestamp)
{
	std::vector<AudioQualityEvent> events;
	// Nothing is recorded for a snapshot of another call or generation, or for one that comes
	// after the summary.
	if (s.engineCallId != engineCallId_ || s.audioSessionGeneration != audioSessionGeneration_ || emittedFinal_)
		return events;

	// Set once, from the first accepted snapshot; the summary's duration is measured from here.
	if (!startedAtNanoseconds_)
		startedAtNanoseconds_ = s.monotonicNanoseconds;

	// Weighted batches take precedence: a plain value for the same metric is skipped below, or the
	// metric would be counted twice.
	for (const auto &[metric, sample] : s.weightedAggregateSamples)
		accumulator_.record(sample, metric);
	for (const auto &[metric, value] : s.aggregateSamples)
		if (!s.weightedAggregateSamples.contains(metric))
			accumulator_.record(value, metric);

	// Must follow the same fallback as routeIdentity, so that a reported route change and the
	// route id agree.
	const std::uint64_t routeKey = s.routeGeneration != 0 ? s.routeGeneration : audioSessionGeneration_;
	const AudioRouteIdentity route = routeIdentity(s);

	// Each call uses up a sequence number. The returned reference points into the vector and may
	// dangle after the next emit, so it has to be used at once.
	auto emit = [&](AudioQualityEventKind kind, AudioQualityDetailLevel level) -> AudioQualityEvent & {
		events.push_back(AudioQualityEvent{
			.schemaVersion = AudioQualityEvent::currentSchemaVersion,
			.id = Uuid::random(),
			.timestamp = timestamp,
			.monotonicNanoseconds = s.monotonicNanoseconds,
			.kind = kind,
			.detailLevel = level,
			.callUUID = callUUID_,
			.engineCallId = s.engineCallId,
			.audioSessionGeneration = s.audioSessionGeneration,
			.sequence = takeSequence(),
			.backend = s.backend,
			.routeReady = s.routeReady,
			.duplex = s.duplex,
			.routeLifecycle = s.routeLifecycle,
			.routeFailure = s.routeFailure,
			.route = route,
			.format = s.format,
			.counterDelta = std::nullopt,
			.anomaly = std::nullopt,
			.diagnosticTrace = std::nullopt,
			.summary = std::nullopt,
		});
		return events.back();
	};
	using Kind = AudioQualityEventKind;
	using Level = AudioQualityDetailLevel;

	// latestSnapshot_ is still empty only for the first accepted snapshot, which is why it is
	// assigned after this test.
	if (!latestSnapshot_)
		emit(Kind::sessionStarted, Level::summary);

	if (lastRouteGeneration_ != routeKey || lastBackend_ != s.backend || lastRouteReady_ != s.routeReady ||
		lastDuplex_ != s.duplex) {
		emit(Kind::routeConfigured, Level::summary);
		lastRouteGeneration_ = routeKey;
		lastBackend_ = s.backend;
		lastRouteReady_ = s.routeReady;
		lastDuplex_ = s.duplex;
	}

	if (lastRouteLifecycle_ != s.routeLifecycle || lastRouteFailure_ != s.routeFailure) {
		emit(Kind::routeLifecycleChanged, Level::summary);
		lastRouteLifecycle_ = s.routeLifecycle;
		lastRouteFailure_ = s.routeFailure;
	}

	// A snapshot without a format leaves lastFormat_ alone, so format A, none, then A again gives
	// one event.
	if (s.format && lastFormat_ != s.format) {
		emit(Kind::formatConfigured, Level::summary);
		lastFormat_ = s.format;
	}

	if (std::optional<AudioQualityCounterDelta> delta = accumulator_.coalesceCounters(s.counters)) {
		// Anomalies are derived before the delta is moved into its event.
		const std::vector<AudioQualityAnomaly> found = anomalies(*delta);
		emit(Kind::counterDelta, Level::diagnostic).counterDelta = std::move(*delta);
		for (const AudioQualityAnomaly &anomaly : found)
			emit(Kind::anomaly, Level::summary).anomaly = anomaly;
	}

	latestSnapshot_ = s;

	// Comes last so that the summary has the highest position in the list and includes this
	// snapshot's samples.
	if (s.isFinal) {
		emit(Kind::sessionSummary, Level::summary).summary = summary(s, route);
		emittedFinal_ = true;
	}
	return events;
}

} // namespace rovuzo
