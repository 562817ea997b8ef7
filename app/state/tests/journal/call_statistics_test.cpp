// Call statistics on a virtual clock: the sampling timer with its startup
// burst, the first-media, final and summary samples and the journal
// identity clean-up, the audio_debug snapshots, the settings entries, and
// the audio-quality and diagnostic-trace intake.
#include <rovuzo/app/journal/call_statistics.h>

#include <rovuzo/core/journal/call_journal.h>

#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::FakeAudio;
using testing_support::StateHarness;

constexpr int kAcc = 7;
const std::string kCallUUID = "5A4B3C2D-1E0F-4A1B-8C2D-3E4F5A6B7C8D";

// The fake audio controller with the statistics half served by the real thing.
class StatsAudio final : public FakeAudio {
public:
	StatsAudio(testing_support::Calls calls, std::shared_ptr<CallStatistics> stats)
	    : FakeAudio(std::move(calls)), stats(std::move(stats))
	{
	}
	EngineAudioDriver effectiveAudioDriver() override { return stats->effectiveAudioDriver(); }
	void startCallStatsSampling(int callId, const std::string &reason) override
	{
		stats->startCallStatsSampling(callId, reason);
	}
	void stopCallStatsSampling(int callId, const std::string &reason) override
	{
		stats->stopCallStatsSampling(callId, reason);
	}
	void snapshotFinalCallStats(int callId, const std::string &reason) override
	{
		stats->snapshotFinalCallStats(callId, reason);
	}
	bool isFinalStatsInFlight(int callId) override { return stats->isFinalStatsInFlight(callId); }
	void scheduleAudioDebugSnapshots(int callId, const std::string &reason) override
	{
		stats->scheduleAudioDebugSnapshots(callId, reason);
	}
	void cancelAudioDebugSnapshots(int callId, const std::string &reason) override
	{
		stats->cancelAudioDebugSnapshots(callId, reason);
	}
	void recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &s) override
	{
		stats->recordMediaStatsSnapshot(callId, s);
	}
	void forgetCallStatistics(int callId) override { stats->forgetCallStatistics(callId); }
	void handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &s) override
	{
		stats->handleAudioQualitySnapshot(s);
	}
	void handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &b) override
	{
		stats->handleAudioDiagnosticTrace(callId, b);
	}
	std::shared_ptr<CallStatistics> stats;
};

// The journal store on a real call_journal.jsonl.
class FileJournal final : public JournalRecorder {
public:
	explicit FileJournal(std::filesystem::path path) : journal([path] { return path; }, [](std::string_view) {}) {}
	void record(const CallJournalEvent &event) override { journal.append(event); }
	void reload(bool) override {}
	CallJournal journal;
};

CallStats sample(std::int64_t rtt = 20000, std::int64_t jitter = 3000, std::int64_t jb = 40)
{
	CallStats s;
	s.codec = "opus/48000/2";
	s.localRtp = "127.0.0.1:4000";
	s.remoteRtp = "127.0.0.1:4002";
	s.txPackets = 100;
	s.rxPackets = 98;
	s.rttMeanUsec = rtt;
	s.jitterMeanUsec = jitter;
	s.jbAvgDelayMs = jb;
	return s;
}

std::string config(const std::string &mode, int interval = 5, bool sampling = true)
{
	return "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n"
	       "[logging]\ncall_stats_mode=" +
	       mode + "\ncall_stats_interval=" + std::to_string(interval) +
	       "\ncall_stats_sampling=" + (sampling ? "1" : "0") + "\n";
}

// A state with the fakes and the real statistics on one virtual clock.
struct Rig {
	// `driver`: the engine's audio driver as set from outside (none when
	// empty); `journal`: where the statistics records go (the harness's fake
	// by default).
	void start(const std::string &configText, const std::string &driver = "coreaudio",
		std::shared_ptr<JournalRecorder> journal = nullptr)
	{
		// Set first, so that the calls see the driver from their first event. An empty string
		// leaves the variable alone instead of setting it to empty, and the two differ: an empty
		// variable keeps sampling off, an unset one lets the setting decide.
		if (!driver.empty())
			h.setFromOutside("ROVUZO_ENGINE_AUDIO_DRIVER", driver);
		// The steps depend on each other: the audio fake holds the statistics, so these come
		// first; the fake is in place before h.start(); and attach() needs the state. With a
		// journal passed in, the statistics records go there and statsActions(), which reads
		// h.journal, stays empty.
		stats = CallStatistics::create({h.engine, h.main, timers, h.clock,
			journal ? journal : std::static_pointer_cast<JournalRecorder>(h.journal), h.log,
			h.environment});
		h.audio = std::make_shared<StatsAudio>(h.calls, stats);
		h.start(configText);
		stats->attach(h.state);
		h.mapAccount(kAcc, "a");
	}

	// An outgoing call that is confirmed and carries audio.
	void connect(int callId)
	{
		h.deliver(sip_event::callCreated{callId, kAcc, "sip:bob@b.example", {"OP", kCallUUID}});
		h.deliver(sip_event::callState{callId, 5, "CONFIRMED", 200, "OK"});
		// Active media is what requests the first-media sample and schedules the audio_debug
		// snapshots. With sampling on and a driver that samples, one statistics request is
		// therefore waiting for answer() after connect().
		h.deliver(sip_event::callMedia{callId, true, 1});
	}
	void disconnect(int callId) { h.deliver(sip_event::callState{callId, 6, "DISCONNECTED", 200, "Normal"}); }

	// Answers every statistics request the engine holds.
	int answer(std::optional<CallStats> s)
	{
		int n = 0;
		// The count is read again after each answer, so a request made while another is being
		// resolved is answered too. An empty optional plays an engine that has no statistics for
		// the call.
		while (h.engine->pendingCount("getCallStatsAsync") > 0) {
			h.engine->resolveCallStats(s);
			++n;
		}
		return n;
	}
	// Lets time pass in 250 ms steps, the engine answering every request.
	void run(std::chrono::milliseconds d, std::optional<CallStats> s = sample())
	{
		// The step equals the spacing of the startup burst, so a burst request is answered before
		// the next falls due. A duration that is not a multiple of 250 ms is rounded up: 300 ms
		// runs two steps, 500 ms in total.
		for (auto t = 0ms; t < d; t += 250ms) {
			timers->advance(250ms);
			answer(s);
			h.main->drain();
		}
	}
	std::vector<std::string> statsActions() const
	{
		std::vector<std::string> out;
		for (const auto &e : h.journal->ofKind(CallJournalEventKind::callStats))
			out.push_back(e.action.value_or(""));
		return out;
	}

	StateHarness h;
	// Built from the harness's clock, so h has to be declared before it: members are initialised
	// in declaration order.
	std::shared_ptr<ManualSerialQueue> timers =
		std::make_shared<ManualSerialQueue>("rovuzo.callstats.timer", *h.clock);
	std::shared_ptr<CallStatistics> stats;
};

class CallStatisticsTest : public ::testing::Test, public Rig {};

TEST(CallStatsInterval, SnapsToTwoFiveOrTenSeconds)
{
	// The nearest of the three periods wins: 3 is one away from 2 and two away from 5, 7 is two
	// away from 5 and three from 10, and 8 is closer to 10. Zero, negative and very large values
	// end at the nearest limit.
	const std::pair<std::int64_t, std::int64_t> cases[] = {
		{-3, 2}, {0, 2}, {3, 2}, {4, 5}, {7, 5}, {8, 10}, {60, 10}};
	for (auto [configured, period] : cases)
		EXPECT_EQ(snappedCallStatsInterval(configured), period) << "configured " << configured;
}

TEST(CallStatsAggregateSummary, CountsOnlyPositiveValuesAndTruncatesTheMean)
{
	// A zero still counts as a sample but is left out of its metric. The RTT values 30, 33 and 37
	// sum to 100 and are divided by three, not four; jitter has 10 and 20 left, which gives 15.
	// CallStatsSummaryMetric lists minimum, mean, maximum.
	CallStatsAggregate a;
	a.add(sample(0, 10, 0));
	a.add(sample(30, 20, 0));
	a.add(sample(33, 0, 0));
	a.add(sample(37, 0, 0));
	const CallStatsSummary s = a.summary();
	EXPECT_EQ(s.samples, 4);
	ASSERT_TRUE(s.rttMeanUsec);
	EXPECT_EQ(*s.rttMeanUsec, (CallStatsSummaryMetric{30, 33, 37})) << "100 / 3 truncates to 33";
	ASSERT_TRUE(s.jitterMeanUsec);
	EXPECT_EQ(*s.jitterMeanUsec, (CallStatsSummaryMetric{10, 15, 20}));
	EXPECT_FALSE(s.jbAvgDelayMs) << "no value of 1 or more: absent";
}

TEST_F(CallStatisticsTest, DriverDecidesWhetherSamplingRuns)
{
	struct Case {
		const char *environment; // nullptr: unset
		const char *setting;
		bool samples;
	};
	// A variable that is set wins over the setting even when it is empty: with coreaudio in the
	// settings, an empty value still leaves sampling off. The setting decides when the variable is
	// unset, as the last two rows show.
	const Case cases[] = {
		{"rovuzo_bridge", "coreaudio", false},
		{"", "coreaudio", false},
		{"coreaudio", "rovuzo_bridge", true},
		{"AudioUnit", "rovuzo_bridge", true},
		{nullptr, "coreaudio", true},
		{nullptr, "rovuzo_bridge", false},
	};
	start(config("summary"), "");
	for (const auto &c : cases) {
		const std::string label =
			std::string("env=") + (c.environment ? c.environment : "(unset)") + " setting=" + c.setting;
		if (c.environment)
			h.environment->set("ROVUZO_ENGINE_AUDIO_DRIVER", c.environment);
		else
			h.environment->unset("ROVUZO_ENGINE_AUDIO_DRIVER");
		h.state->updateSettings(
			[&](AppSettings &s) { s.engineAudioDriver = *kEngineAudioDrivers.fromRaw(c.setting); });
		stats->startCallStatsSampling(9, "confirmed");
		EXPECT_EQ(stats->isSampling(9), c.samples) << label;
		// The timer has to go before the next case, because a start for a call that already has
		// one is ignored and would leave the old answer in place.
		stats->stopCallStatsSampling(9, "test");
	}
}

TEST_F(CallStatisticsTest, BurstThenPeriodicAndOneTimerPerCall)
{
	start(config("full", 3)); // snapped to 2 s: 8 startup requests
	stats->startCallStatsSampling(4, "confirmed");
	// The second start finds a running timer and changes nothing: one log line, still with the
	// first reason. The space after the call number in the count below keeps call=40 and the like
	// from matching.
	stats->startCallStatsSampling(4, "media");
	EXPECT_EQ(h.log->count("Call stats sampling started call=4 "), 1);
	EXPECT_TRUE(
		h.log->has("Call stats sampling started call=4 interval=2s reason=confirmed startup=250ms for ~2s"));

	timers->advance(249ms);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 0u) << "first request 250 ms after the start";
	timers->advance(1ms);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 1u);
	// Nothing answers here, so the pending count is the number of requests so far: one every 250
	// ms from 250 to 2000 ms makes eight. The period then runs from the end of the burst, and the
	// ninth falls due at 4000 ms.
	timers->advance(1750ms);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 8u);
	EXPECT_TRUE(h.log->has("Call stats sampling switched call=4 interval=2s (after startup burst)"));
	timers->advance(1999ms);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 8u);
	timers->advance(1ms);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 9u) << "then one request every 2 s";

	// The call's sample completions: only while the timer lives.
	h.engine->resolveCallStats(sample(10));
	EXPECT_EQ(stats->aggregate(4)->sampleCount, 1);
	// One of the nine requests has been answered, so eight are still out when the timer stops.
	// Their answers arrive afterwards and must not reach the aggregate.
	stats->stopCallStatsSampling(4, "hangup");
	EXPECT_TRUE(h.log->has("Call stats sampling stopped call=4 reason=hangup"));
	answer(sample(10));
	EXPECT_EQ(stats->aggregate(4)->sampleCount, 1) << "answers after the stop are dropped";
	timers->advance(10s);
	EXPECT_EQ(h.engine->pendingCount("getCallStatsAsync"), 0u) << "a tick after the stop requests nothing";
	// The answered request is journaled as startup although its answer came after the switch to
	// the 2 s period: the label belongs to the request, not to the moment of the answer.
	EXPECT_EQ(statsActions(), std::vector<std::string>{"startup"});

	const auto lines = h.log->lines.size();
	stats->stopCallStatsSampling(4, "hangup");
	EXPECT_EQ(h.log->lines.size(), lines) << "stopping a call without a timer logs nothing";
}

// A one-minute call ended by the far end, answered by the engine at every
// request, leaves exactly these statistics records in call_journal.jsonl.
TEST_F(CallStatisticsTest, MinuteLongCallJournalsPerMode)
{
	struct Case {
		const char *mode;
		std::vector<std::string> actions;
	};
	std::vector<std::string> full{"media-first"};
	full.insert(full.end(), 20, "startup");  // every 250 ms for the first 5 s
	full.insert(full.end(), 11, "periodic"); // at 10, 15, ... 60 s
	full.insert(full.end(), {"final", "summary"});
	const Case cases[] = {{"summary", {"final", "summary"}}, {"full", full}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		// Declared before the journal and the rig, so it is destroyed after them and the folder
		// outlives the objects that write into it.
		testing_support::TempDir dir;
		auto file = std::make_shared<FileJournal>(dir.path() / "call_journal.jsonl");
		Rig r;
		r.start(config(c.mode), "coreaudio", file);
		r.connect(3);
		r.answer(sample()); // the first-media sample, handed to the main queue
		r.h.main->drain();
		r.run(61s);
		r.disconnect(3);
		EXPECT_TRUE(r.stats->isFinalStatsInFlight(3));
		// The final sample alone has an RTT of 30000 instead of 20000, which lets the checks below
		// recognise it in the maximum and in the last record but one.
		r.answer(sample(30000));
		file->journal.shutdown();

		const auto events = file->journal.readEvents(1000);
		std::vector<std::string> actions;
		for (const auto &e : events) {
			EXPECT_EQ(e.kind(), CallJournalEventKind::callStats);
			EXPECT_EQ(e.callUUID(), kCallUUID);
			EXPECT_EQ(e.callId, 3);
			EXPECT_EQ(e.remoteURI, "sip:bob@b.example");
			EXPECT_EQ(e.schemaVersion(), 7);
			actions.push_back(e.action.value_or("?"));
		}
		EXPECT_THAT(actions, ElementsAreArray(c.actions));
		ASSERT_FALSE(events.empty());
		const auto &summary = events.back();
		ASSERT_TRUE(summary.statsSummary);
		// One first-media, 20 startup, 11 periodic and one final sample make 33 in both modes: a
		// sample that summary mode does not journal is still folded into the aggregate.
		EXPECT_EQ(summary.statsSummary->samples, 1 + 20 + 11 + 1)
			<< "every sample folded in, the final one too";
		EXPECT_EQ(summary.statsSummary->rttMeanUsec->max, 30000);
		EXPECT_EQ(summary.codec, "opus/48000/2") << "the summary carries the last sample";
		EXPECT_EQ(events[events.size() - 2].rttMeanUsec, 30000);
		// The identity must outlast the disconnect, because the final and summary records still
		// need the UUID; it goes once the final answer is in, hence the reason final-stats.
		EXPECT_TRUE(r.h.log->has("Call journal identity cleaned up call=3 (final-stats)"));
		EXPECT_FALSE(r.h.state->journalUUID(3));
		EXPECT_FALSE(r.stats->aggregate(3)) << "statistics state discarded";
	}
}

TEST_F(CallStatisticsTest, FinalSampleFallsBackToTheLastOne)
{
	struct Case {
		const char *name;
		bool earlierSample;
		std::vector<std::string> actions;
		std::int64_t samples;
	};
	// In the first case the held first-media sample is written again as final-fallback and counted
	// a second time, which gives 2. In the second there is nothing to repeat, so the summary
	// stands alone with 0 samples.
	const Case cases[] = {
		{"engine has none, one held", true, {"final-fallback", "summary"}, 2},
		{"engine has none, none held", false, {"summary"}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig r;
		r.start(config("summary"));
		r.connect(3);
		r.answer(c.earlierSample ? std::optional(sample()) : std::nullopt);
		r.disconnect(3);
		r.answer(std::nullopt);
		EXPECT_EQ(r.statsActions(), c.actions);
		EXPECT_EQ(r.h.journal->ofKind(CallJournalEventKind::callStats).back().statsSummary->samples, c.samples);
	}
}

TEST_F(CallStatisticsTest, LocalHangUpThenDisconnectedWritesOneFinalRecord)
{
	struct Case {
		const char *name;
		bool answerBeforeDisconnect;
		const char *cleanUpReason;
	};
	// The clean-up waits for both the disconnect and the final answer, and its reason names
	// whichever came last.
	const Case cases[] = {
		{"final sample already in", true, "disconnected"},
		{"final sample still out", false, "final-stats"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig r;
		r.start(config("summary"));
		r.connect(3);
		r.answer(sample());
		r.stats->stopCallStatsSampling(3, "hangup");
		// The request made here is still accepted though the timer is already stopped, and its
		// reason becomes the record's action: hangup instead of final. The disconnect must then
		// not add another final record.
		r.stats->snapshotFinalCallStats(3, "hangup");
		if (c.answerBeforeDisconnect)
			r.answer(sample());
		r.disconnect(3);
		// Answers the outstanding request in the second case. In the first it would answer a
		// second final request, whose record would then break the expected list.
		r.answer(sample());
		EXPECT_EQ(r.statsActions(), (std::vector<std::string>{"hangup", "summary"}));
		EXPECT_TRUE(
			r.h.log->has(std::string("Call journal identity cleaned up call=3 (") + c.cleanUpReason + ")"));
	}
}

TEST_F(CallStatisticsTest, BridgeDriverJournalsNothingAndCleansUpAtTheEnd)
{
	start(config("full"), "rovuzo_bridge");
	connect(3);
	// Long enough to pass the burst and the snapshot due at 2 s, so the zero counts below are not
	// just a matter of timing. With no final sample to wait for, the disconnect itself cleans up
	// the identity.
	run(3s);
	disconnect(3);
	EXPECT_EQ(h.engine->commandCount("getCallStatsAsync"), 0u);
	EXPECT_TRUE(statsActions().empty());
	EXPECT_EQ(h.engine->commandCount("logCallAudioDebug"), 0u);
	EXPECT_TRUE(h.log->has("Call journal identity cleaned up call=3 (disconnected)"));
}

TEST_F(CallStatisticsTest, AudioDebugSnapshotsAtTwoAndTenSeconds)
{
	start(config("summary"));
	connect(3);
	EXPECT_TRUE(h.log->has("Call 3 audio_debug snapshots scheduled callUUID=" + kCallUUID +
			       " remote=sip:bob@b.example delays=2,10s reason=call-media"));
	// Repeating the request keeps the first schedule and its reason, which the lines logged at 2 s
	// and 10 s show by still saying call-media.
	stats->scheduleAudioDebugSnapshots(3, "again");
	EXPECT_EQ(h.log->count("Call 3 audio_debug snapshots scheduled"), 1) << "once per call";
	run(11s);
	EXPECT_TRUE(
		h.log->has("Call 3 audio_debug snapshot requested callUUID=" + kCallUUID + " t+2s reason=call-media"));
	EXPECT_TRUE(
		h.log->has("Call 3 audio_debug snapshot requested callUUID=" + kCallUUID + " t+10s reason=call-media"));
	EXPECT_EQ(h.engine->commandCount("logCallAudioDebug"), 2u);
	disconnect(3);
	EXPECT_EQ(h.log->count("Call 3 audio_debug snapshots cancelled reason=disconnected"), 1);

	// A call that ends within 2 s requests none.
	connect(5);
	run(1s);
	disconnect(5);
	run(12s);
	EXPECT_EQ(h.log->count("Call 5 audio_debug snapshots cancelled reason=disconnected"), 1);
	EXPECT_EQ(h.log->count("Call 5 audio_debug snapshot requested"), 0);
}

TEST_F(CallStatisticsTest, SwitchingSamplingOffAndOnDuringACall)
{
	start(config("summary"));
	connect(3);
	run(1s);
	ASSERT_TRUE(stats->aggregate(3));
	h.state->updateSettings([](AppSettings &s) { s.callStatsSamplingEnabled = false; });
	stats->callStatsSamplingSettingsChanged();
	EXPECT_EQ(h.log->count("Call stats sampling stopped call=3 reason=sampling-disabled"), 1);
	EXPECT_EQ(h.log->count("Call 3 audio_debug snapshots cancelled reason=sampling-disabled"), 1);
	EXPECT_FALSE(stats->aggregate(3));
	EXPECT_FALSE(stats->isSampling(3));

	// The call is still up, so switching on again restarts its sampling without a new media event.
	// The period of 7 s is snapped to 5 s and stored back, so the settings show the period in use.
	h.state->updateSettings([](AppSettings &s) {
		s.callStatsSamplingEnabled = true;
		s.callStatsSamplingInterval = 7;
	});
	stats->callStatsSamplingSettingsChanged();
	EXPECT_EQ(h.state->setting<&AppSettings::callStatsSamplingInterval>(), 5)
		<< "the snapped value is written back";
	EXPECT_TRUE(h.log->has("Call stats sampling started call=3 interval=5s reason=settings startup=250ms for ~5s"));

	h.state->updateSettings([](AppSettings &s) { s.callStatsSamplingEnabled = false; });
	stats->callStatsSamplingSettingsChanged();
	disconnect(3);
	answer(sample());
	EXPECT_TRUE(statsActions().empty()) << "no final and no summary record with sampling off";
	EXPECT_TRUE(h.log->has("Call journal identity cleaned up call=3 (disconnected)"));
}

// ---- audio quality

AudioQualitySourceSnapshot qualitySnapshot(
	int callId, std::uint64_t generation, std::uint64_t mono, bool final, std::uint64_t packets)
{
	AudioQualitySourceSnapshot s;
	s.engineCallId = callId;
	s.monotonicNanoseconds = mono;
	s.isFinal = final;
	s.audioSessionGeneration = generation;
	s.routeGeneration = 1;
	s.backend = AudioBackend::legacyAudioUnit;
	s.counters.localReceiveFromRemote.rtpPackets = packets;
	s.counters.localTransmitToRemote.rtpPackets = packets;
	return s;
}

AudioDiagnosticTraceEntry traceEntry(std::uint64_t sequence)
{
	AudioDiagnosticTraceEntry e;
	e.monotonicNanoseconds = 1000 + sequence;
	e.traceSequence = sequence;
	return e;
}

AudioDiagnosticTraceBatch traceBatch(std::uint64_t drain, std::uint64_t generation, bool terminal,
	std::vector<AudioDiagnosticTraceEntry> entries,
	AudioDiagnosticTraceMode mode = AudioDiagnosticTraceMode::anomalyOnly, std::uint32_t budgetRemaining = 0)
{
	return AudioDiagnosticTraceBatch(AudioDiagnosticTraceBatch::currentSchemaVersion, drain, generation, terminal,
		mode, 0, 0, budgetRemaining, 0, 0, 0, 0, 0, 0, 0, 0, std::move(entries), 256);
}

std::vector<AudioDiagnosticTraceEntry> entries(std::uint64_t first, std::uint64_t count)
{
	std::vector<AudioDiagnosticTraceEntry> out;
	// Sequence numbers run on without gaps: entries(101, 100) gives 101 to 200. Callers pass the
	// next free number so that a batch does not repeat entries of the one before.
	for (std::uint64_t i = 0; i < count; ++i)
		out.push_back(traceEntry(first + i));
	return out;
}

std::vector<CallJournalEvent> qualityRecords(
	const testing_support::FakeJournal &journal, std::optional<AudioQualityEventKind> kind = std::nullopt)
{
	std::vector<CallJournalEvent> out;
	for (const auto &e : journal.ofKind(CallJournalEventKind::audioQuality))
		if (!kind || e.audioQuality->kind == *kind)
			out.push_back(e);
	return out;
}

class AudioQualityIntake : public CallStatisticsTest {
protected:
	std::vector<CallJournalEvent> quality(std::optional<AudioQualityEventKind> kind = std::nullopt) const
	{
		return qualityRecords(*h.journal, kind);
	}
};

TEST_F(AudioQualityIntake, CounterDeltasFollowTheJournalMode)
{
	struct Case {
		const char *mode;
		std::size_t counterDeltas; // snapshots every second for 12 s, then the final one
	};
	// Thirteen snapshots a second apart leave four counter deltas in full mode at an interval of 5
	// s, so they are spaced out rather than written per snapshot. Summary mode drops them but
	// keeps the start and summary of the session.
	const Case cases[] = {{"summary", 0}, {"full", 4}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		Rig r;
		r.start(config(c.mode, 5), "rovuzo_bridge");
		r.connect(3);
		// These two and the quality lambda hide the fixture's members of the same names. The
		// fixture's own rig is not started here, so its stats is null and its journal empty.
		auto &stats = r.stats;
		auto &h = r.h;
		const auto quality = [&](std::optional<AudioQualityEventKind> kind = std::nullopt) {
			return qualityRecords(*h.journal, kind);
		};
		for (std::uint64_t t = 1; t <= 12; ++t)
			stats->handleAudioQualitySnapshot(qualitySnapshot(3, 1, t * 1'000'000'000ull, false, t * 50));
		stats->handleAudioDiagnosticTrace(3, traceBatch(1, 1, true, entries(1, 2)));
		stats->handleAudioQualitySnapshot(qualitySnapshot(3, 1, 13'000'000'000ull, true, 700));

		const auto all = quality();
		ASSERT_FALSE(all.empty());
		EXPECT_EQ(quality(AudioQualityEventKind::counterDelta).size(), c.counterDeltas);
		EXPECT_EQ(quality(AudioQualityEventKind::sessionStarted).size(), 1u);
		const auto summaries = quality(AudioQualityEventKind::sessionSummary);
		ASSERT_EQ(summaries.size(), 1u);
		EXPECT_EQ(summaries[0].final, true);
		EXPECT_EQ(summaries[0].callUUID(), kCallUUID);
		EXPECT_EQ(summaries[0].idempotencyKey(), summaries[0].audioQuality->idempotencyKey());
		EXPECT_EQ(summaries[0].sequence(), summaries[0].audioQuality->sequence);
		for (const auto &e : all)
			EXPECT_EQ(e.final, e.audioQuality->kind == AudioQualityEventKind::sessionSummary);
		EXPECT_TRUE(h.log->has("Audio quality summary call=3 session=1 backend=legacyAudioUnit"));
		EXPECT_FALSE(stats->hasQualityTracker(3));
		EXPECT_FALSE(stats->hasTraceTracker(3));
		EXPECT_FALSE(stats->hasTraceBudget(3));
		EXPECT_FALSE(stats->hasCounterDeltaGate(3));
		EXPECT_FALSE(stats->hasDelayLog(3));
	}
}

TEST_F(AudioQualityIntake, FinalSnapshotBeforeTheTerminalTraceIsSuppressed)
{
	start(config("summary"), "rovuzo_bridge");
	connect(3);
	stats->handleAudioQualitySnapshot(qualitySnapshot(3, 2, 1'000'000'000, false, 50));
	stats->handleAudioDiagnosticTrace(3, traceBatch(1, 2, false, entries(1, 1)));
	stats->handleAudioQualitySnapshot(qualitySnapshot(3, 2, 2'000'000'000, true, 100));
	EXPECT_TRUE(h.log->has(
		"Audio quality terminal summary suppressed call=3 session=2 reason=terminal-trace-not-ready"));
	EXPECT_TRUE(quality(AudioQualityEventKind::sessionSummary).empty());
	EXPECT_FALSE(stats->hasQualityTracker(3));
	EXPECT_FALSE(stats->hasCounterDeltaGate(3));
	EXPECT_TRUE(stats->hasTraceTracker(3)) << "the trace state waits for its session's end or the clean-up";
}

TEST_F(AudioQualityIntake, CallWithoutAValidJournalUUIDIsDropped)
{
	start(config("summary"), "rovuzo_bridge");
	// The call exists, but its UUID cannot serve as a journal identity. The snapshot and the batch
	// must be turned away before they leave any state for the call, which the last two checks
	// verify.
	h.deliver(sip_event::callCreated{3, kAcc, "sip:bob@b.example", {"OP", "not-a-uuid"}});
	stats->handleAudioQualitySnapshot(qualitySnapshot(3, 1, 1'000'000'000, false, 50));
	stats->handleAudioDiagnosticTrace(3, traceBatch(1, 1, false, entries(1, 3)));
	EXPECT_TRUE(h.log->has("Audio quality snapshot dropped call=3 reason=invalid-call-uuid"));
	EXPECT_TRUE(h.log->has("Audio diagnostic trace dropped call=3 reason=invalid-call-uuid"));
	EXPECT_TRUE(quality().empty());
	EXPECT_FALSE(stats->hasDelayLog(3));
	EXPECT_FALSE(stats->hasTraceTracker(3));
}

TEST_F(AudioQualityIntake, TraceBatchesWithinTheirBudget)
{
	start(config("summary"), "rovuzo_bridge");
	connect(3);
	std::uint64_t next = 1;
	// Twelve batches of 100 entries meet a limit of 1024 for the call: ten whole batches take
	// 1000, the eleventh keeps 24 and loses 76, and the twelfth finds nothing left.
	for (std::uint64_t drain = 1; drain <= 12; ++drain) {
		stats->handleAudioDiagnosticTrace(3, traceBatch(drain, 1, false, entries(next, 100)));
		next += 100;
	}
	auto traces = quality(AudioQualityEventKind::diagnosticTrace);
	ASSERT_EQ(traces.size(), 11u) << "ten whole batches, the eleventh cut, the twelfth has no entries left";
	for (std::size_t i = 0; i < 10; ++i)
		EXPECT_EQ(traces[i].audioQuality->diagnosticTrace->entries().size(), 100u) << "batch " << i + 1;
	// Refers into traces, so it must not be used after traces is assigned again further down.
	const auto &cut = *traces[10].audioQuality->diagnosticTrace;
	EXPECT_EQ(cut.entries().size(), 24u);
	EXPECT_EQ(cut.consumerPersistenceTruncatedEntryCount(), 76u);
	EXPECT_EQ(traces[10].audioQuality->monotonicNanoseconds, cut.entries().back().monotonicNanoseconds);
	EXPECT_EQ(traces[10].audioQuality->sequence, 11u);
	EXPECT_EQ(traces[10].audioQuality->detailLevel, AudioQualityDetailLevel::diagnostic);
	// The twelfth batch exceeds the limit too, but the message is logged once for the call; its
	// count is that of the batch that crossed the limit.
	EXPECT_EQ(h.log->count("Audio diagnostic trace persistence budget reached call=3 "), 1);
	EXPECT_TRUE(h.log->has("Audio diagnostic trace persistence budget reached call=3 truncated_entries=76"));

	// A replayed drain leaves no record; the terminal batch is always written
	// and followed by the totals.
	stats->handleAudioDiagnosticTrace(3, traceBatch(12, 1, false, entries(next, 5)));
	EXPECT_EQ(quality(AudioQualityEventKind::diagnosticTrace).size(), 11u);
	// The budget is used up, but a terminal batch must still be recorded since it closes the
	// session's trace.
	stats->handleAudioDiagnosticTrace(3, traceBatch(13, 1, true, entries(next, 5)));
	traces = quality(AudioQualityEventKind::diagnosticTrace);
	ASSERT_EQ(traces.size(), 12u);
	EXPECT_TRUE(traces.back().audioQuality->diagnosticTrace->isTerminal());
	EXPECT_TRUE(h.log->hasPrefix("Audio diagnostic trace terminal persistence summary call=3 truncated_entries="));
}

TEST_F(AudioQualityIntake, MetadataOnlyBatchIsJournaledWithTheClockTime)
{
	start(config("summary"), "rovuzo_bridge");
	connect(3);
	stats->handleAudioDiagnosticTrace(
		3, traceBatch(1, 1, false, entries(1, 2), AudioDiagnosticTraceMode::detailed, 50));
	// No entries and the same remaining budget of 50 as before, so the batch tells nothing new.
	// The next one differs by its budget of 40, and that alone earns a record.
	stats->handleAudioDiagnosticTrace(3, traceBatch(2, 1, false, {}, AudioDiagnosticTraceMode::detailed, 50));
	EXPECT_EQ(quality(AudioQualityEventKind::diagnosticTrace).size(), 1u) << "nothing new: no record";
	// Moves the clock off the time of the earlier record. Without entries there is no entry time
	// to take, so the new record carries the clock's.
	h.clock->advance(3s);
	stats->handleAudioDiagnosticTrace(3, traceBatch(3, 1, false, {}, AudioDiagnosticTraceMode::detailed, 40));
	const auto traces = quality(AudioQualityEventKind::diagnosticTrace);
	ASSERT_EQ(traces.size(), 2u);
	EXPECT_TRUE(traces[1].audioQuality->diagnosticTrace->entries().empty());
	EXPECT_EQ(traces[1].audioQuality->diagnosticTrace->detailSampleBudgetRemaining(), 40u);
	EXPECT_EQ(traces[1].audioQuality->monotonicNanoseconds,
		std::uint64_t(
			std::chrono::duration_cast<std::chrono::nanoseconds>(h.clock->monotonicNow().time_since_epoch())
				.count()));
}

} // namespace
} // namespace rovuzo
