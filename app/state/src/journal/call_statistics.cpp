/*
 * Polls the engine for per-call statistics, keeps the latest sample and a running aggregate for
 * each call, and writes journal records from them. Timer ticks only request a sample; the
 * completion hops to the main queue, where the per-call maps are read and changed. At the end of a
 * call a last sample is taken, then a summary is written, and only then is the sampled data
 * dropped. A second path turns audio quality snapshots and diagnostic trace batches into journal
 * events through per-call trackers tied to an audio session generation. The two meet at the end of
 * a session: a final quality snapshot is accepted only if the trace tracker for the same
 * generation agrees.
 */
#include <rovuzo/app/journal/call_statistics.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/engine_choices.h>
#include <rovuzo/core/quality/audio_quality_anomaly.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>

#include <algorithm>
#include <stdexcept>

namespace rovuzo {

namespace {

// Stamped on both the call statistics records and the audio quality records, so a change here
// affects both kinds.
constexpr std::int64_t kStatsSchemaVersion = 7;
constexpr std::int64_t kTraceConsumerEntryLimit = 256;

// Engine completions may arrive on the engine's thread; the state is read
// and written on the main thread only.
void onMain(MainQueue &main, Work fn)
{
	// Runs inline when already on main, so a completion delivered there takes effect before the
	// engine request returns. Callers must therefore have their state in place before they ask for
	// a sample.
	if (main.isCurrent())
		fn();
	else
		main.post(std::move(fn));
}

// With a signed and an unsigned 64-bit overload, passing a plain int would be ambiguous, which is
// why callers cast call ids to std::int64_t first.
std::string text(std::int64_t v)
{
	return std::to_string(v);
}

std::string text(std::uint64_t v)
{
	return std::to_string(v);
}

// Copies measurements only; call id, remote URI and action are set by statsRecord. A new
// statistics field must be added here as well before it reaches the journal.
void fillStats(CallJournalEventDetails &d, const CallStats &s)
{
	d.codec = s.codec;
	d.localRtp = s.localRtp;
	d.remoteRtp = s.remoteRtp;
	d.localSip = s.localSip;
	d.remoteSip = s.remoteSip;
	d.hasSRTP = s.hasSRTP;
	d.txPackets = s.txPackets;
	d.txBytes = s.txBytes;
	d.rxPackets = s.rxPackets;
	d.rxBytes = s.rxBytes;
	d.rxLoss = s.rxLoss;
	d.rxDiscard = s.rxDiscard;
	d.rxReorder = s.rxReorder;
	d.rxDup = s.rxDup;
	d.rttMeanUsec = s.rttMeanUsec;
	d.rttLastUsec = s.rttLastUsec;
	d.jitterMeanUsec = s.jitterMeanUsec;
	d.jitterLastUsec = s.jitterLastUsec;
	d.jbPrefetch = s.jbPrefetch;
	d.jbSize = s.jbSize;
	d.jbAvgDelayMs = s.jbAvgDelayMs;
	d.jbMaxDelayMs = s.jbMaxDelayMs;
	d.jbLost = s.jbLost;
	d.jbDiscard = s.jbDiscard;
	d.jbEmpty = s.jbEmpty;
}

} // namespace

// Maps an interval in whole seconds to the nearest of 2, 5 and 10: 3 gives 2, 4 and 7 give 5, 8
// gives 10, and 60 also gives 10. Zero and negative values give 2, so a timer period made from the
// result is always positive.
std::int64_t snappedCallStatsInterval(std::int64_t configuredSeconds)
{
	if (configuredSeconds < 4)
		return 2;
	if (configuredSeconds < 8)
		return 5;
	return 10;
}

// ---- object

std::shared_ptr<CallStatistics> CallStatistics::create(Dependencies deps)
{
	// The environment is not checked here because the constructor supplies a default for it.
	if (!deps.engine || !deps.main || !deps.timerQueue || !deps.clock || !deps.journal || !deps.log)
		throw std::invalid_argument("CallStatistics needs an engine, queues, a clock, a journal and a log");
	// The object has to be owned by a shared_ptr: the sampling methods call weak_from_this, which
	// would otherwise yield an empty pointer and turn their callbacks into no-ops.
	return std::shared_ptr<CallStatistics>(new CallStatistics(std::move(deps)));
}

CallStatistics::CallStatistics(Dependencies deps) : deps_(std::move(deps))
{
	// The default environment is a shared object that this class does not own, so the pointer gets
	// an empty deleter and releasing it frees nothing.
	if (!deps_.environment)
		deps_.environment = std::shared_ptr<EngineEnvironment>(&EngineEnvironmentMap::shared(), [](auto *) {});
}

CallStatistics::~CallStatistics()
{
	for (auto &[_, timer] : timers_)
		timer->stop();
}

void CallStatistics::attach(std::weak_ptr<AppState> app)
{
	// The state is held weakly. Methods that need settings or journal identity fetch it through
	// app() and return early when it is gone or not yet attached.
	app_ = std::move(app);
}

void CallStatistics::log(const std::string &line) const
{
	deps_.log->append(line);
}

std::uint64_t CallStatistics::monoNanos() const
{
	return static_cast<std::uint64_t>(
		std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock->monotonicNow().time_since_epoch())
			.count());
}

// The environment variable wins over the stored setting. With neither available the result is
// rovuzoBridge, which also means no sampling, since startCallStatsSampling refuses that driver.
EngineAudioDriver CallStatistics::effectiveAudioDriver() const
{
	if (auto value = deps_.environment->get("ROVUZO_ENGINE_AUDIO_DRIVER"))
		return engineAudioDriverNormalizing(*value);
	if (auto a = app())
		return a->setting<&AppSettings::engineAudioDriver>();
	return EngineAudioDriver::rovuzoBridge;
}

// Returns a copy, so a caller can hold on to the sample after discardCallStatsState has erased the
// map entry.
std::optional<CallStats> CallStatistics::lastSample(int callId) const
{
	auto it = lastSampleByCallId_.find(callId);
	return it == lastSampleByCallId_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<CallStatsAggregate> CallStatistics::aggregate(int callId) const
{
	auto it = aggregateByCallId_.find(callId);
	return it == aggregateByCallId_.end() ? std::nullopt : std::optional(it->second);
}

// ---- sampling

void CallStatistics::Timer::stop()
{
	// The flag is set before the lock is taken. A tick that is just installing its periodic handle
	// then either sees the flag and cancels the new handle itself, or finishes first and has that
	// handle cancelled here.
	stopped.store(true);
	std::lock_guard guard(lock);
	handle.cancel();
}

// A call that already has a timer keeps it together with its period, so repeated calls are
// harmless and a changed interval applies only to timers created later.
void CallStatistics::startCallStatsSampling(int callId, const std::string &reason)
{
	auto a = app();
	if (!a || effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge ||
		!a->setting<&AppSettings::callStatsSamplingEnabled>() || timers_.contains(callId))
		return;
	const std::int64_t period = snappedCallStatsInterval(a->setting<&AppSettings::callStatsSamplingInterval>());
	auto timer = std::make_shared<Timer>();
	// Counts startup ticks, four per second at the 250 ms tick named in the log line below. A
	// period of 5 gives 20 ticks, so the burst lasts about one normal period.
	timer->burstLeft = period * 4;
	timers_[callId] = timer;
	// The callback holds weak pointers only, so a pending tick keeps neither this object nor the
	// timer alive. Once the entry leaves timers_ and no tick is running, the lock fails and
	// nothing more is requested.
	std::weak_ptr<CallStatistics> weak = weak_from_this();
	std::weak_ptr<Timer> weakTimer = timer;
	Cancellable handle = deps_.timerQueue->every(startupTick, startupTick, [weak, weakTimer, callId, period] {
		if (auto t = weakTimer.lock())
			tick(weak, t, callId, period);
	});
	{
		// The handle is shared with tick, which replaces it on the timer's side, so the assignment
		// takes the timer's lock.
		std::lock_guard guard(timer->lock);
		timer->handle = std::move(handle);
	}
	log("Call stats sampling started call=" + text(std::int64_t(callId)) + " interval=" + text(period) +
		"s reason=" + reason + " startup=250ms for ~" + text(period) + "s");
}

// Requests one sample per call of this function, and during the startup burst also counts down to
// the switch to the periodic timer. It must not touch the per-call maps, because it does not run
// through onMain; only the completion does.
void CallStatistics::tick(
	const std::weak_ptr<CallStatistics> &weak, const std::shared_ptr<Timer> &timer, int callId, std::int64_t period)
{
	auto self = weak.lock();
	if (!self || timer->stopped.load())
		return;
	// Read before the switch further down, so the tick that ends the burst still reports
	// "startup". Neither label passes shouldJournalCallStats outside full mode.
	const std::string reason = timer->periodic ? "periodic" : "startup";
	// The main queue is captured by itself, because this object may be gone when the engine
	// answers. The weak pointer is checked only after the hop to main.
	self->deps_.engine->getCallStatsAsync(
		callId, [weak, callId, reason, main = self->deps_.main](std::optional<CallStats> stats) {
			onMain(*main, [weak, callId, reason, stats] {
				if (auto s = weak.lock())
					s->sampleArrived(callId, reason, stats);
			});
		});
	if (timer->periodic)
		return;
	// Pre-decrement makes the burst exactly burstLeft ticks long: starting from 8, the eighth tick
	// reaches 0 and goes on to switch timers.
	if (--timer->burstLeft > 0)
		return;
	timer->periodic = true;
	std::weak_ptr<Timer> weakTimer = timer;
	const auto p = std::chrono::seconds(period);
	Cancellable next = self->deps_.timerQueue->every(p, p, [weak, weakTimer, callId, period] {
		if (auto t = weakTimer.lock())
			tick(weak, t, callId, period);
	});
	{
		std::lock_guard guard(timer->lock);
		// Replacing the handle cancels the burst timer (this very one).
		timer->handle = std::move(next);
		// stop() may have run after the check at the top of this function, when it could cancel
		// only the old handle. Without this second look the new periodic timer would keep running
		// for a stopped call.
		if (timer->stopped.load())
			timer->handle.cancel();
	}
	self->log("Call stats sampling switched call=" + text(std::int64_t(callId)) + " interval=" + text(period) +
		  "s (after startup burst)");
}

// An answer that arrives after stopCallStatsSampling finds no timer entry and is dropped, so it
// cannot recreate map entries for a finished call. Accepted samples update the aggregate and last
// sample even when the journal mode keeps them out of the journal.
void CallStatistics::sampleArrived(int callId, const std::string &reason, const std::optional<CallStats> &stats)
{
	if (!app() || !stats || !timers_.contains(callId))
		return;
	accumulateCallStats(*stats, callId);
	lastSampleByCallId_[callId] = *stats;
	if (shouldJournalCallStats(reason))
		journalCallStats(callId, *stats, reason);
}

void CallStatistics::accumulateCallStats(const CallStats &stats, int callId)
{
	aggregateByCallId_[callId].add(stats);
}

// Full mode lets any reason through; other modes keep only end-of-call records. The match is by
// prefix because finalSampleArrived may extend the reason: "final" can become "final-fallback" and
// still has to pass.
bool CallStatistics::shouldJournalCallStats(const std::string &reason) const
{
	auto a = app();
	if (!a || !a->setting<&AppSettings::callStatsSamplingEnabled>())
		return false;
	return a->setting<&AppSettings::callStatsJournalMode>() == CallStatsJournalMode::full || reason == "summary" ||
	       reason.starts_with("final") || reason.starts_with("hangup");
}

// The caller must have checked that the app state is alive, as it is dereferenced here without a
// test. Without a sample the measurement fields keep their defaults, which the summary of a call
// that was never sampled relies on.
CallJournalEvent CallStatistics::statsRecord(
	int callId, const std::optional<CallStats> &stats, const std::string &action)
{
	auto a = app();
	CallJournalEventDetails d;
	d.callId = callId;
	d.remoteURI = a->remoteURI(callId);
	d.action = action;
	if (stats)
		fillStats(d, *stats);
	if (auto port = a->localSipPort())
		d.sipListenPort = *port;
	return CallJournalEvent({.schemaVersion = kStatsSchemaVersion,
					.id = Uuid::random(),
					.timestamp = deps_.clock->wallNow(),
					.monotonicNanoseconds = monoNanos(),
					.kind = CallJournalEventKind::callStats,
					.callUUID = a->journalUUIDForCall(callId)},
		std::move(d));
}

void CallStatistics::journalCallStats(int callId, const CallStats &stats, const std::string &reason)
{
	if (!app())
		return;
	deps_.journal->record(statsRecord(callId, stats, reason));
}

// Leaves the last sample and the aggregate in place, because snapshotFinalCallStats still needs
// them as a fallback and for the summary. A call without a timer is ignored and not logged.
void CallStatistics::stopCallStatsSampling(int callId, const std::string &reason)
{
	auto it = timers_.find(callId);
	if (it == timers_.end())
		return;
	it->second->stop();
	timers_.erase(it);
	log("Call stats sampling stopped call=" + text(std::int64_t(callId)) + " reason=" + reason);
}

void CallStatistics::stopAllCallStatsSampling(const std::string &reason)
{
	for (auto &[callId, timer] : timers_) {
		timer->stop();
		log("Call stats sampling stopped call=" + text(std::int64_t(callId)) + " reason=" + reason);
	}
	// Cleared after the loop, since erasing entries inside the range loop would invalidate its
	// iterator.
	timers_.clear();
}

// ---- audio_debug snapshots

void CallStatistics::scheduleAudioDebugSnapshots(int callId, const std::string &reason)
{
	auto a = app();
	if (!a || effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge ||
		!a->setting<&AppSettings::callStatsSamplingEnabled>())
		return;
	// Allows one schedule per call: a second request stops here until cancelAudioDebugSnapshots or
	// its all-calls variant removes the mark.
	if (!didScheduleAudioDebugSnapshots_.insert(callId).second)
		return;
	if (auto it = pendingAudioDebugSnapshots_.find(callId); it != pendingAudioDebugSnapshots_.end()) {
		for (auto &item : it->second)
			item.cancel();
		pendingAudioDebugSnapshots_.erase(it);
	}
	log("Call " + text(std::int64_t(callId)) + " audio_debug snapshots scheduled callUUID=" +
		a->journalUUIDForCall(callId) + " remote=" + a->remoteURI(callId) + " delays=2,10s reason=" + reason);
	std::vector<Cancellable> items;
	std::weak_ptr<CallStatistics> weak = weak_from_this();
	for (std::int64_t delay : {2, 10}) {
		items.push_back(deps_.main->postAfter(std::chrono::seconds(delay), [weak, callId, delay, reason] {
			auto self = weak.lock();
			if (!self)
				return;
			auto state = self->app();
			// The call may have ended in the 2 or 10 seconds since scheduling, so its existence is
			// checked again before the engine is asked for anything.
			if (!state || !state->hasCall(callId))
				return;
			self->log("Call " + text(std::int64_t(callId)) + " audio_debug snapshot requested callUUID=" +
				  state->journalUUIDForCall(callId) + " t+" + text(delay) + "s reason=" + reason);
			self->deps_.engine->logCallAudioDebug(callId);
		}));
	}
	pendingAudioDebugSnapshots_[callId] = std::move(items);
}

void CallStatistics::cancelAudioDebugSnapshots(int callId, const std::string &reason)
{
	if (auto it = pendingAudioDebugSnapshots_.find(callId); it != pendingAudioDebugSnapshots_.end()) {
		for (auto &item : it->second)
			item.cancel();
		pendingAudioDebugSnapshots_.erase(it);
		log("Call " + text(std::int64_t(callId)) + " audio_debug snapshots cancelled reason=" + reason);
	}
	// The mark goes even if nothing was pending, so that the same call id can be scheduled again.
	didScheduleAudioDebugSnapshots_.erase(callId);
}

void CallStatistics::cancelAllAudioDebugSnapshots(const std::string &reason)
{
	for (auto &[callId, items] : pendingAudioDebugSnapshots_) {
		for (auto &item : items)
			item.cancel();
		log("Call " + text(std::int64_t(callId)) + " audio_debug snapshots cancelled reason=" + reason);
	}
	pendingAudioDebugSnapshots_.clear();
	didScheduleAudioDebugSnapshots_.clear();
}

// ---- settings entries

void CallStatistics::callStatsSamplingSettingsChanged()
{
	auto a = app();
	if (!a)
		return;
	a->saveConfiguration();
	if (a->setting<&AppSettings::callStatsSamplingEnabled>()) {
		const std::int64_t configured = a->setting<&AppSettings::callStatsSamplingInterval>();
		const std::int64_t snapped = snappedCallStatsInterval(configured);
		// Writes back only when the value changes, for example 7 to 5. Since 2, 5 and 10 map to
		// themselves, a second pass through here updates nothing.
		if (snapped != configured)
			a->updateSettings([snapped](AppSettings &s) { s.callStatsSamplingInterval = snapped; });
		// Covers calls already in progress when sampling is turned on; those with a running timer
		// are skipped by startCallStatsSampling.
		for (const auto &c : a->callList())
			if (c.hasAudio || c.state == CallState::confirmed)
				startCallStatsSampling(c.id(), "settings");
		return;
	}
	// Timers are stopped before the maps are cleared, so that periodic answers still on their way
	// fail the timer check in sampleArrived and cannot refill them.
	stopAllCallStatsSampling("sampling-disabled");
	cancelAllAudioDebugSnapshots("sampling-disabled");
	counterDeltaGates_.clear();
	lastSampleByCallId_.clear();
	aggregateByCallId_.clear();
	// With the final and summary marks gone, calls still active can produce both records if
	// sampling is turned on again.
	a->callBook().journalDidSnapshotFinalStats.clear();
	a->callBook().journalDidSnapshotSummaryStats.clear();
	finalStatsInFlight_.clear();
}

void CallStatistics::callStatsJournalModeChanged()
{
	auto a = app();
	if (!a)
		return;
	a->saveConfiguration();
	// Outside full mode the gate history is dropped, so the next quality snapshot begins with a
	// default gate.
	if (a->setting<&AppSettings::callStatsJournalMode>() != CallStatsJournalMode::full)
		counterDeltaGates_.clear();
}

// ---- first-media, final and summary samples

void CallStatistics::recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats)
{
	// Unlike sampleArrived, this does not need a running timer, so a first-media sample counts
	// towards the aggregate even if periodic sampling has not started.
	if (!app() || !stats)
		return;
	accumulateCallStats(*stats, callId);
	lastSampleByCallId_[callId] = *stats;
	const std::string label(CallJournalText::mediaFirstStatsLabel);
	if (shouldJournalCallStats(label))
		journalCallStats(callId, *stats, label);
}

// Takes the closing sample at most once at a time, and not again after one has been recorded. With
// the bridge driver or with sampling off there is nothing to ask for, so the stored data is simply
// discarded.
void CallStatistics::snapshotFinalCallStats(int callId, const std::string &reason)
{
	auto a = app();
	if (!a)
		return;
	if (effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge ||
		!a->setting<&AppSettings::callStatsSamplingEnabled>()) {
		discardCallStatsState(callId);
		return;
	}
	if (a->callBook().journalDidSnapshotFinalStats.contains(callId) || finalStatsInFlight_.contains(callId))
		return;
	// Marked before the request because a completion delivered on main can run finalSampleArrived,
	// which removes the mark, before getCallStatsAsync returns. Marking afterwards would leave the
	// call in flight for good.
	finalStatsInFlight_.insert(callId);
	// Copied now, since the map may be cleared, for instance by turning sampling off, before the
	// engine answers.
	const std::optional<CallStats> fallback = lastSample(callId);
	std::weak_ptr<CallStatistics> weak = weak_from_this();
	deps_.engine->getCallStatsAsync(
		callId, [weak, callId, reason, fallback, main = deps_.main](std::optional<CallStats> stats) {
			onMain(*main, [weak, callId, reason, fallback, stats] {
				if (auto self = weak.lock())
					self->finalSampleArrived(callId, reason, stats, fallback);
			});
		});
}

void CallStatistics::finalSampleArrived(
	int callId, std::string reason, const std::optional<CallStats> &stats, const std::optional<CallStats> &fallback)
{
	auto a = app();
	if (!a)
		return;
	const std::optional<CallStats> &sample = stats ? stats : fallback;
	if (sample) {
		// The suffix shows in the journal that the engine gave no closing sample and the last
		// known one was used instead.
		if (!stats)
			reason += "-fallback";
		accumulateCallStats(*sample, callId);
		lastSampleByCallId_[callId] = *sample;
		if (shouldJournalCallStats(reason))
			journalCallStats(callId, *sample, reason);
		// Set only when a sample existed. If neither the engine nor the fallback had one, a later
		// final request is still allowed.
		a->callBook().journalDidSnapshotFinalStats.insert(callId);
	}
	// The order matters: the summary reads the last sample and aggregate that the discard erases,
	// and it looks up the call's journal UUID and remote URI, so identity cleanup has to come
	// last.
	journalCallStatsSummary(callId);
	discardCallStatsState(callId);
	if (a->callBook().pendingJournalIdentityCleanupAfterFinalStats.contains(callId))
		a->cleanUpCallJournalIdentity(callId, "final-stats");
	finalStatsInFlight_.erase(callId);
}

// Writes one summary per call in any journal mode, because shouldJournalCallStats is not
// consulted. A call without samples still gets a record, built from an empty aggregate.
void CallStatistics::journalCallStatsSummary(int callId)
{
	auto a = app();
	if (!a || !a->setting<&AppSettings::callStatsSamplingEnabled>() ||
		a->callBook().journalDidSnapshotSummaryStats.contains(callId))
		return;
	const CallStatsAggregate agg = aggregate(callId).value_or(CallStatsAggregate{});
	CallJournalEvent event = statsRecord(callId, lastSample(callId), "summary");
	event.statsSummary = agg.summary();
	deps_.journal->record(event);
	a->callBook().journalDidSnapshotSummaryStats.insert(callId);
}

// Drops sampled data but keeps the final and summary marks, which go on blocking duplicate records
// until forgetCallStatistics removes them.
void CallStatistics::discardCallStatsState(int callId)
{
	lastSampleByCallId_.erase(callId);
	aggregateByCallId_.erase(callId);
	finalStatsInFlight_.erase(callId);
	if (auto a = app())
		a->callBook().journalDidSnapshotMediaStats.erase(callId);
}

// Clears the once-only marks and the quality and trace state, so that a reused call id starts
// afresh. Timers and samples are left to stopCallStatsSampling and discardCallStatsState.
void CallStatistics::forgetCallStatistics(int callId)
{
	if (auto a = app()) {
		a->callBook().journalDidSnapshotFinalStats.erase(callId);
		a->callBook().journalDidSnapshotSummaryStats.erase(callId);
		a->callBook().pendingJournalIdentityCleanupAfterFinalStats.erase(callId);
	}
	qualityTrackers_.erase(callId);
	counterDeltaGates_.erase(callId);
	traceTrackers_.erase(callId);
	traceBudgets_.erase(callId);
}

// ---- audio quality

void CallStatistics::recordQualityEvent(int callId, const AudioQualityEvent &event)
{
	// The times, sequence and idempotency key are taken from the event rather than made here, so
	// the record agrees with the event embedded in it. Only the session summary is flagged as
	// final.
	CallJournalEventDetails d;
	d.callId = callId;
	d.final = event.kind == AudioQualityEventKind::sessionSummary;
	d.audioQuality = event;
	deps_.journal->record(CallJournalEvent({.schemaVersion = kStatsSchemaVersion,
						       .id = Uuid::random(),
						       .timestamp = event.timestamp,
						       .monotonicNanoseconds = event.monotonicNanoseconds,
						       .idempotencyKey = event.idempotencyKey(),
						       .sequence = event.sequence,
						       .kind = CallJournalEventKind::audioQuality,
						       .callUUID = event.callUUID.string()},
		std::move(d)));
}

// Works on copies of the tracker and gate and stores them back afterwards. A snapshot for a call
// without a valid journal UUID is dropped before any tracker is touched.
void CallStatistics::handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &snapshot)
{
	auto a = app();
	if (!a)
		return;
	const int c = snapshot.engineCallId;
	const std::uint64_t g = snapshot.audioSessionGeneration;
	const auto callUUID = Uuid::parse(a->journalUUIDForCall(c));
	if (!callUUID) {
		log("Audio quality snapshot dropped call=" + text(std::int64_t(c)) + " reason=invalid-call-uuid");
		return;
	}
	// Fed ahead of the terminal check, so a final snapshot closes the delay log even when its
	// quality summary is suppressed.
	feedAudioDelayLog(snapshot);
	// handleAudioDiagnosticTrace must already have created a tracker for this session, otherwise
	// the final snapshot yields no events. On refusal the trace tracker and its budget stay, while
	// the quality tracker and gate are dropped.
	if (snapshot.isFinal) {
		auto it = traceTrackers_.find(c);
		if (it == traceTrackers_.end() || it->second.audioSessionGeneration() != g ||
			!it->second.markTerminalSummaryEmitted()) {
			log("Audio quality terminal summary suppressed call=" + text(std::int64_t(c)) +
				" session=" + text(g) + " reason=terminal-trace-not-ready");
			qualityTrackers_.erase(c);
			counterDeltaGates_.erase(c);
			return;
		}
	}
	// A tracker is reused only within one session. If the stored one belongs to generation 3 and
	// the snapshot to generation 4, a new tracker starts without the old session's history.
	AudioQualitySessionTracker tracker = [&] {
		auto it = qualityTrackers_.find(c);
		if (it != qualityTrackers_.end() && it->second.audioSessionGeneration() == g)
			return it->second;
		return AudioQualitySessionTracker(*callUUID, c, g);
	}();
	const std::vector<AudioQualityEvent> events = tracker.ingest(snapshot, deps_.clock->wallNow());
	AudioQualityCounterDeltaJournalGate gate;
	if (auto it = counterDeltaGates_.find(c); it != counterDeltaGates_.end())
		gate = it->second;
	// The interval is snapped again because the stored setting is rewritten only in
	// callStatsSamplingSettingsChanged and may still hold a value such as 7.
	const auto policy =
		AudioQualityCounterDeltaJournalPolicy::configured(a->setting<&AppSettings::callStatsSamplingEnabled>(),
			a->setting<&AppSettings::callStatsJournalMode>() == CallStatsJournalMode::full,
			snappedCallStatsInterval(a->setting<&AppSettings::callStatsSamplingInterval>()));
	// Erasing before the loop is fine, as the events and the gate are local by now.
	if (snapshot.isFinal) {
		qualityTrackers_.erase(c);
		traceTrackers_.erase(c);
		traceBudgets_.erase(c);
	} else {
		qualityTrackers_.insert_or_assign(c, tracker);
	}
	for (const auto &event : events) {
		if (gate.shouldPersist(event.kind, event.audioSessionGeneration, event.monotonicNanoseconds,
			    snapshot.isFinal, policy))
			recordQualityEvent(c, event);
		// The gate decides only what reaches the journal; summaries and anomalies are logged even
		// when it holds the event back.
		if (event.kind == AudioQualityEventKind::sessionSummary) {
			const std::string backend = event.backend && *event.backend != AudioBackend::unknown
							    ? std::string(kAudioBackends.raw(*event.backend))
							    : std::string("unknown");
			log("Audio quality summary call=" + text(std::int64_t(c)) +
				" session=" + text(event.audioSessionGeneration) + " backend=" + backend);
		} else if (event.kind == AudioQualityEventKind::anomaly && event.anomaly) {
			log("Audio quality anomaly call=" + text(std::int64_t(c)) +
				" kind=" + std::string(kAudioQualityAnomalyKinds.raw(event.anomaly->kind)) +
				" count=" + text(event.anomaly->occurrenceCount));
		}
	}
	if (snapshot.isFinal)
		counterDeltaGates_.erase(c);
	else
		counterDeltaGates_.insert_or_assign(c, gate);
}

void CallStatistics::feedAudioDelayLog(const AudioQualitySourceSnapshot &snapshot)
{
	const int c = snapshot.engineCallId;
	// A generation change replaces the accumulator. insert_or_assign is needed here, as emplace
	// would leave the old session's entry in place.
	auto it = delayLogs_.find(c);
	if (it == delayLogs_.end() || it->second.audioSessionGeneration() != snapshot.audioSessionGeneration)
		it = delayLogs_.insert_or_assign(c, AudioDelayLogAccumulator(c, snapshot.audioSessionGeneration)).first;
	if (auto line = it->second.ingest(snapshot))
		log(*line);
	if (snapshot.isFinal)
		delayLogs_.erase(it);
}

void CallStatistics::handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &batch)
{
	auto a = app();
	if (!a)
		return;
	const int c = callId;
	const auto callUUID = Uuid::parse(a->journalUUIDForCall(c));
	if (!callUUID) {
		log("Audio diagnostic trace dropped call=" + text(std::int64_t(c)) + " reason=invalid-call-uuid");
		return;
	}
	AudioDiagnosticTraceTracker tracker = [&] {
		auto it = traceTrackers_.find(c);
		if (it != traceTrackers_.end() && it->second.audioSessionGeneration() == batch.audioSessionGeneration())
			return it->second;
		return AudioDiagnosticTraceTracker(batch.audioSessionGeneration());
	}();
	// Kept because ingest changes the tracker, and the comparison below needs the counters and
	// mode from before this batch.
	const AudioDiagnosticTraceTracker before = tracker;
	const AudioDiagnosticTraceIngestResult r = tracker.ingest(batch);
	// Stored before the disposition is checked, so whatever ingest noted about a rejected batch is
	// not lost.
	traceTrackers_.insert_or_assign(c, tracker);
	if (r.disposition != AudioDiagnosticTraceIngestDisposition::accepted)
		return;

	const bool batchDetailed = batch.mode() == AudioDiagnosticTraceMode::detailed;
	const bool wasDetailed = before.lastAcceptedMode() == AudioDiagnosticTraceMode::detailed;
	// True when the batch tells something beyond its entries. With no entries but a native drop
	// count risen from 3 to 5, it still goes on to admission.
	const bool metadata = r.missingDrainCount != 0 || r.missingTraceEntryCount != 0 ||
			      r.replayedTraceEntryCount != 0 || r.duplicateTraceEntryCount != 0 ||
			      r.outOfOrderTraceEntryCount != 0 || r.consumerTruncatedEntryCount != 0 ||
			      r.cumulativeNativeDropCount != before.cumulativeNativeDropCount() ||
			      r.cumulativeDetailExpirationCount != before.cumulativeDetailExpirationCount() ||
			      batchDetailed != wasDetailed ||
			      (batchDetailed && wasDetailed &&
				      batch.detailSampleBudgetRemaining() != before.detailSampleBudgetRemaining());
	// Batches with nothing to report leave before the budget is consulted, so they cannot use it
	// up. Terminal batches always continue.
	if (!metadata && !batch.isTerminal() && r.acceptedEntries.empty())
		return;

	// The budget belongs to the call, not the session: a new generation gets a new tracker but
	// goes on spending the same budget until a final snapshot is accepted or the call is
	// forgotten.
	auto budgetIt = traceBudgets_.find(c);
	if (budgetIt == traceBudgets_.end())
		budgetIt =
			traceBudgets_
				.emplace(c, AudioDiagnosticTracePersistenceBudget(traceEntryBudget, traceBatchBudget))
				.first;
	const AudioDiagnosticTracePersistenceAdmission admission = budgetIt->second.admit(
		static_cast<std::int64_t>(r.acceptedEntries.size()), metadata, batch.isTerminal());
	// The two counts are equal only at the first truncation, so this logs once per budget: 40 new
	// of 40 in total logs, then 10 new of 50 stays silent.
	if (admission.newlyTruncatedEntryCount > 0 &&
		admission.newlyTruncatedEntryCount == admission.cumulativeTruncatedEntryCount)
		log("Audio diagnostic trace persistence budget reached call=" + text(std::int64_t(c)) +
			" truncated_entries=" + text(admission.newlyTruncatedEntryCount));
	if (!admission.shouldPersist)
		return;

	std::vector<AudioDiagnosticTraceEntry> entries = r.acceptedEntries;
	// Keeps the earliest entries: with 100 accepted and a prefix of 30, the first 30 remain. The
	// clamp to 0 stops a negative count from becoming a huge size.
	if (admission.persistedEntryPrefixCount < static_cast<std::int64_t>(entries.size()))
		entries.resize(
			static_cast<std::size_t>(std::max<std::int64_t>(admission.persistedEntryPrefixCount, 0)));
	// Uses the last entry that survived truncation and must be read before the entries are moved
	// into the batch below.
	const std::uint64_t mono = entries.empty() ? monoNanos() : entries.back().monotonicNanoseconds;
	// Rebuilt rather than forwarded, so that its counters reflect the tracker after ingest and the
	// truncation and suppression decided by the budget.
	AudioDiagnosticTraceBatch persisted(batch.schemaVersion(), batch.drainSequence(),
		batch.audioSessionGeneration(), batch.isTerminal(), batch.mode(), r.cumulativeNativeDropCount,
		r.cumulativeDetailExpirationCount, r.detailSampleBudgetRemaining, tracker.consumerTruncatedEntryCount(),
		tracker.missingDrainCount(), tracker.missingTraceEntryCount(), tracker.replayedTraceEntryCount(),
		tracker.duplicateTraceEntryCount(), tracker.outOfOrderTraceEntryCount(),
		admission.cumulativeTruncatedEntryCount, admission.cumulativeSuppressedBatchCount, std::move(entries),
		kTraceConsumerEntryLimit);
	AudioQualityEvent event{.schemaVersion = AudioQualityEvent::currentSchemaVersion,
		.id = Uuid::random(),
		.timestamp = deps_.clock->wallNow(),
		.monotonicNanoseconds = mono,
		.kind = AudioQualityEventKind::diagnosticTrace,
		.detailLevel = AudioQualityDetailLevel::diagnostic,
		.callUUID = *callUUID,
		.engineCallId = c,
		.audioSessionGeneration = batch.audioSessionGeneration(),
		.sequence = batch.drainSequence(),
		.backend = std::nullopt,
		.routeReady = std::nullopt,
		.duplex = std::nullopt,
		.routeLifecycle = std::nullopt,
		.routeFailure = std::nullopt,
		.route = std::nullopt,
		.format = std::nullopt,
		.counterDelta = std::nullopt,
		.anomaly = std::nullopt,
		.diagnosticTrace = std::move(persisted),
		.summary = std::nullopt};
	recordQualityEvent(c, event);
	// The totals cover everything charged to the call's budget so far, not just this batch, and
	// are logged only if the terminal batch was itself persisted.
	if (batch.isTerminal() &&
		(admission.cumulativeTruncatedEntryCount != 0 || admission.cumulativeSuppressedBatchCount != 0))
		log("Audio diagnostic trace terminal persistence summary call=" + text(std::int64_t(c)) +
			" truncated_entries=" + text(admission.cumulativeTruncatedEntryCount) +
			" suppressed_batches=" + text(admission.cumulativeSuppressedBatchCount));
}

} // namespace rovuzo
