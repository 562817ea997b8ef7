// Per-call statistics of the application state: sampling the engine's call
// statistics on a timer while a call carries audio, the first-media, final
// and summary samples with the end-of-call clean-up, the audio_debug
// snapshots, and the intake of the engine's audio-quality snapshots and
// diagnostic-trace batches. Everything becomes `callStats` and
// `audioQuality` records of the call journal.
//
// Main thread only, except the timer ticks, which run on the statistics
// timer queue and only ask the engine for a sample. Engine completions are
// expected on the main queue. Every queued step holds the object and the
// application state weakly and does nothing once either is gone.
#pragma once

#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_services.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/quality/audio_counter_delta_gate.h>
#include <rovuzo/core/quality/audio_delay_log.h>
#include <rovuzo/core/quality/audio_quality_session.h>
#include <rovuzo/core/quality/audio_trace_tracker.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rovuzo {

class AppState;

// The sampling period used for a configured interval: below 4 gives 2 s,
// 4 to 7 gives 5 s, 8 or more gives 10 s.
std::int64_t snappedCallStatsInterval(std::int64_t configuredSeconds);

class CallStatistics : public std::enable_shared_from_this<CallStatistics> {
public:
	struct Dependencies {
		std::shared_ptr<SipEngine> engine;
		std::shared_ptr<MainQueue> main;
		// The "rovuzo.callstats.timer" queue every sampling timer runs on.
		std::shared_ptr<SerialQueue> timerQueue;
		std::shared_ptr<Clock> clock;
		std::shared_ptr<JournalRecorder> journal;
		std::shared_ptr<TextLog> log;
		// Where ROVUZO_ENGINE_AUDIO_DRIVER is read; none: the process-wide map.
		std::shared_ptr<EngineEnvironment> environment = nullptr;
	};

	static constexpr std::chrono::milliseconds startupTick{250};
	static constexpr std::int64_t traceEntryBudget = 1024;
	static constexpr std::int64_t traceBatchBudget = 128;

	static std::shared_ptr<CallStatistics> create(Dependencies deps);
	~CallStatistics();
	CallStatistics(const CallStatistics &) = delete;
	CallStatistics &operator=(const CallStatistics &) = delete;

	// The application state whose settings, calls and journal identities are
	// used. Held weakly.
	void attach(std::weak_ptr<AppState> app);

	// The environment's ROVUZO_ENGINE_AUDIO_DRIVER when set (also when empty),
	// else the configured driver.
	EngineAudioDriver effectiveAudioDriver() const;

	// Sampling (only with a driver other than the audio bridge and sampling
	// switched on): every 250 ms for the first period, then every period.
	void startCallStatsSampling(int callId, const std::string &reason);
	void stopCallStatsSampling(int callId, const std::string &reason);
	void stopAllCallStatsSampling(const std::string &reason);
	void accumulateCallStats(const CallStats &stats, int callId);
	bool shouldJournalCallStats(const std::string &reason) const;
	void journalCallStats(int callId, const CallStats &stats, const std::string &reason);

	// audio_debug snapshots 2 s and 10 s into the call, once per call.
	void scheduleAudioDebugSnapshots(int callId, const std::string &reason);
	void cancelAudioDebugSnapshots(int callId, const std::string &reason);
	void cancelAllAudioDebugSnapshots(const std::string &reason);

	// The settings pane's entries.
	void callStatsSamplingSettingsChanged();
	void callStatsJournalModeChanged();

	// The first-media sample's completion.
	void recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats);
	// The final sample of a call ending ("final" or "hangup").
	void snapshotFinalCallStats(int callId, const std::string &reason);
	bool isFinalStatsInFlight(int callId) const { return finalStatsInFlight_.contains(callId); }
	void journalCallStatsSummary(int callId);
	void discardCallStatsState(int callId);
	// The statistics half of the journal-identity clean-up: the final and
	// summary marks and the audio-quality tracking of the call.
	void forgetCallStatistics(int callId);

	// Audio-quality intake.
	void handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &snapshot);
	void feedAudioDelayLog(const AudioQualitySourceSnapshot &snapshot);
	void handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &batch);

	// Read access for the state and tests.
	bool isSampling(int callId) const { return timers_.contains(callId); }
	std::optional<CallStats> lastSample(int callId) const;
	std::optional<CallStatsAggregate> aggregate(int callId) const;
	bool hasQualityTracker(int callId) const { return qualityTrackers_.contains(callId); }
	bool hasCounterDeltaGate(int callId) const { return counterDeltaGates_.contains(callId); }
	bool hasTraceTracker(int callId) const { return traceTrackers_.contains(callId); }
	bool hasTraceBudget(int callId) const { return traceBudgets_.contains(callId); }
	bool hasDelayLog(int callId) const { return delayLogs_.contains(callId); }

private:
	explicit CallStatistics(Dependencies deps);

	// One call's sampling timer; `stopped` is what a tick checks off the main thread.
	struct Timer {
		std::atomic<bool> stopped{false};
		std::mutex lock;
		Cancellable handle;
		std::int64_t burstLeft = 0;
		bool periodic = false;

		void stop();
	};

	static void tick(const std::weak_ptr<CallStatistics> &weak, const std::shared_ptr<Timer> &timer, int callId,
		std::int64_t periodSeconds);
	void sampleArrived(int callId, const std::string &reason, const std::optional<CallStats> &stats);
	void finalSampleArrived(int callId, std::string reason, const std::optional<CallStats> &stats,
		const std::optional<CallStats> &fallback);
	void recordQualityEvent(int callId, const AudioQualityEvent &event);
	CallJournalEvent statsRecord(int callId, const std::optional<CallStats> &stats, const std::string &action);
	std::uint64_t monoNanos() const;
	void log(const std::string &line) const;
	std::shared_ptr<AppState> app() const { return app_.lock(); }

	Dependencies deps_;
	std::weak_ptr<AppState> app_;
	std::map<int, std::shared_ptr<Timer>> timers_;
	std::map<int, CallStats> lastSampleByCallId_;
	std::map<int, CallStatsAggregate> aggregateByCallId_;
	std::set<int> didScheduleAudioDebugSnapshots_;
	std::map<int, std::vector<Cancellable>> pendingAudioDebugSnapshots_;
	std::set<int> finalStatsInFlight_;
	std::map<int, AudioQualitySessionTracker> qualityTrackers_;
	std::map<int, AudioQualityCounterDeltaJournalGate> counterDeltaGates_;
	std::map<int, AudioDiagnosticTraceTracker> traceTrackers_;
	std::map<int, AudioDiagnosticTracePersistenceBudget> traceBudgets_;
	std::map<int, AudioDelayLogAccumulator> delayLogs_;
};

} // namespace rovuzo
