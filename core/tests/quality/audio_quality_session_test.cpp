/*
 * Drives AudioQualitySessionTracker with hand-made samples and checks the events it returns. A
 * test starts from baseSnapshot(), alters a few fields and feeds the result to ingest(), which
 * compares it with what the tracker remembers and returns change events, numbered in order. A
 * final sample adds a summary and closes the tracker, so order of calls matters throughout. Bridge
 * routes are the exception to trackers being independent: their identities are shared between
 * trackers, which is why those tests use route numbers of their own. The last test passes the
 * events on to the journal gate, as a caller would.
 */
#include <rovuzo/core/quality/audio_quality_session.h>

#include <rovuzo/core/quality/audio_counter_delta_gate.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rovuzo {

// Gives a test access to the tracker's counter, since reaching the 64-bit limit by feeding samples
// is not practical. It stands outside the unnamed namespace because a friend declaration in a
// header could not name it there.
struct AudioQualitySessionTrackerInspector {
	static void setNextSequence(AudioQualitySessionTracker &t, std::uint64_t next) { t.nextSequence_ = next; }
};

namespace {

using Kind = AudioQualityEventKind;
using Level = AudioQualityDetailLevel;
using AK = AudioQualityAnomalyKind;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr int kCallId = 7;
constexpr std::uint64_t kGeneration = 3;
const Uuid kCall = *Uuid::parse("5A4B3C2D-1E0F-4A1B-8C2D-3E4F5A6B7C8D");
// Lower-case kCall followed by kGeneration. It is written by hand, so it has to be changed
// together with either constant.
const std::string kKeyPrefix = "5a4b3c2d-1e0f-4a1b-8c2d-3e4f5a6b7c8d:3:";
// A fixed wall time, passed in explicitly, keeps the event timestamps predictable.
const WallTime kT0 = WallTime{} + std::chrono::seconds(1'750'000'000);

// The parameter changes the render format alone. That is enough to make two formats unequal, and
// the 48000 Hz default is the rate behind the silence calculations in the summary tests.
AudioFormatConfiguration opusFormat(std::uint32_t renderRate = 48000)
{
	AudioFormatConfiguration f{.encodedFormat = AudioEncodedFormat::opus};
	f.encodedClockRateHz = 48000;
	f.encodedChannels = 1;
	f.packetTimeMilliseconds = 20;
	f.captureFormat = AudioStreamFormat{48000, 1, AudioSampleType::float32};
	f.renderFormat = AudioStreamFormat{renderRate, 1, AudioSampleType::float32};
	return f;
}

// A sample of the tracked session on a legacy backend, with a format and
// counters that show some traffic but no trouble.
AudioQualitySourceSnapshot baseSnapshot(std::uint64_t monotonicNanoseconds = 1'000'000'000)
{
	AudioQualitySourceSnapshot s;
	s.engineCallId = kCallId;
	s.monotonicNanoseconds = monotonicNanoseconds;
	s.audioSessionGeneration = kGeneration;
	// Deliberately different from kGeneration, so a mix-up between route and session generation
	// would show.
	s.routeGeneration = 11;
	s.backend = AudioBackend::legacyAudioUnit;
	s.captureDeviceClass = AudioDeviceClass::builtIn;
	s.renderDeviceClass = AudioDeviceClass::usb;
	s.format = opusFormat();
	// Non-zero traffic makes the first sample produce a counter delta, while all trouble counters
	// stay zero. The opening therefore takes four sequence numbers, 0 to 3, which many
	// expectations below rely on.
	s.counters.localReceiveFromRemote.rtpPackets = 50;
	s.counters.localTransmitToRemote.rtpPackets = 49;
	return s;
}

std::vector<Kind> kindsOf(const std::vector<AudioQualityEvent> &events)
{
	std::vector<Kind> out;
	for (const auto &e : events)
		out.push_back(e.kind);
	return out;
}

std::vector<std::uint64_t> sequencesOf(const std::vector<AudioQualityEvent> &events)
{
	std::vector<std::uint64_t> out;
	for (const auto &e : events)
		out.push_back(e.sequence);
	return out;
}

// Keeps the order of the events and repeated kinds, because one delta can raise the same anomaly
// kind twice. An event of kind anomaly has to carry its payload, which is read unchecked.
std::vector<std::pair<AK, std::uint64_t>> anomaliesOf(const std::vector<AudioQualityEvent> &events)
{
	std::vector<std::pair<AK, std::uint64_t>> out;
	for (const auto &e : events)
		if (e.kind == Kind::anomaly)
			out.emplace_back(e.anomaly->kind, e.anomaly->occurrenceCount);
	return out;
}

// Returns a reference into the given vector, so a caller passing a temporary has to finish with
// it, or copy what it needs, within the same expression. Finding none or several marks the test as
// failed without stopping it; with several, the last one is returned.
const AudioQualityEvent &only(const std::vector<AudioQualityEvent> &events, Kind kind)
{
	const AudioQualityEvent *found = nullptr;
	for (const auto &e : events)
		if (e.kind == kind) {
			EXPECT_EQ(found, nullptr) << "more than one " << kAudioQualityEventKinds.raw(kind);
			found = &e;
		}
	if (!found)
		ADD_FAILURE() << "no " << kAudioQualityEventKinds.raw(kind);
	// Static, so the reference stays valid after the function returns when nothing matched.
	static const AudioQualityEvent none{};
	return found ? *found : none;
}

AudioQualitySessionTracker newTracker(std::uint64_t generation = kGeneration)
{
	return AudioQualitySessionTracker(kCall, kCallId, generation);
}

// The summary of a session made of `samples`, the last of which is made final.
AudioQualitySummary summaryOf(std::vector<AudioQualitySourceSnapshot> samples)
{
	auto tracker = newTracker();
	// The vector is taken by value, so setting the flag leaves the caller's samples alone. It
	// needs at least one element, since back() on an empty vector is undefined.
	samples.back().isFinal = true;
	std::vector<AudioQualityEvent> last;
	// Each pass overwrites the events of the previous one; what remains belongs to the final
	// sample, whose last event should be the summary.
	for (const auto &s : samples)
		last = tracker.ingest(s, kT0);
	EXPECT_FALSE(last.empty());
	if (last.empty() || last.back().kind != Kind::sessionSummary || !last.back().summary) {
		ADD_FAILURE() << "no summary";
		// An empty summary lets the calling test go on and report its own failures after this one.
		return AudioQualitySummary::build({}, {}, {}, std::nullopt);
	}
	return *last.back().summary;
}

// --- The first sample and the fields every event carries -------------------

TEST(AudioQualitySessionTrackerTest, FirstSampleOpensTheSessionInOrderWithKeysAndContext)
{
	auto tracker = newTracker();
	auto s = baseSnapshot(5'000);
	// Both counters start above zero, so the very first delta already raises two anomalies.
	s.counters.localReceiveFromRemote.locallyObservedLostPackets = 4;
	s.counters.halRender.deadlineMissEvents = 2;
	s.routeReady = true;

	const auto events = tracker.ingest(s, kT0);

	ASSERT_EQ(kindsOf(events), (std::vector{Kind::sessionStarted, Kind::routeConfigured, Kind::formatConfigured,
					   Kind::counterDelta, Kind::anomaly, Kind::anomaly}));
	EXPECT_EQ(sequencesOf(events), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
	// The number after the colon is the sequence, which matches the position in the vector because
	// a new tracker starts at 0.
	const std::vector<std::string> keys = {"session.started:0", "route.configured:1", "format.configured:2",
		"counter.delta:3", "anomaly:4", "anomaly:5"};
	std::set<Uuid> ids;
	for (std::size_t i = 0; i < events.size(); ++i) {
		const auto &e = events[i];
		SCOPED_TRACE(keys[i]);
		EXPECT_EQ(e.idempotencyKey(), kKeyPrefix + keys[i]);
		EXPECT_EQ(e.schemaVersion, 8);
		EXPECT_EQ(e.timestamp, kT0);
		EXPECT_EQ(e.monotonicNanoseconds, 5'000u);
		EXPECT_EQ(e.callUUID, kCall);
		EXPECT_EQ(e.engineCallId, kCallId);
		EXPECT_EQ(e.audioSessionGeneration, kGeneration);
		EXPECT_EQ(e.backend, AudioBackend::legacyAudioUnit);
		EXPECT_EQ(e.routeReady, true);
		EXPECT_EQ(e.duplex, std::nullopt);
		EXPECT_EQ(e.routeLifecycle, std::nullopt);
		// Routes and lifecycle context are copied as the sample has them: a value that was not set
		// stays empty and is not replaced by a default.
		EXPECT_EQ(e.routeFailure, std::nullopt);
		EXPECT_EQ(e.format, opusFormat());
		ASSERT_TRUE(e.route.has_value());
		EXPECT_EQ(e.route->captureDeviceClass, AudioDeviceClass::builtIn);
		EXPECT_EQ(e.route->renderDeviceClass, AudioDeviceClass::usb);
		// One route, one identity: each event of this sample has to point at the same instance.
		EXPECT_EQ(e.route->routeInstanceId, events[0].route->routeInstanceId);
		EXPECT_FALSE(e.diagnosticTrace.has_value());
		EXPECT_FALSE(e.summary.has_value());
		// Counter deltas are the sole kind here with diagnostic level; anomalies found in the same
		// delta stay at summary level.
		EXPECT_EQ(e.detailLevel, e.kind == Kind::counterDelta ? Level::diagnostic : Level::summary);
		// The payload has to agree with the kind in both directions, so this also fails if a delta
		// leaks into a neighbouring event.
		EXPECT_EQ(e.counterDelta.has_value(), e.kind == Kind::counterDelta);
		EXPECT_EQ(e.anomaly.has_value(), e.kind == Kind::anomaly);
		ids.insert(e.id);
	}
	EXPECT_EQ(ids.size(), events.size()) << "every event has its own id";
	EXPECT_FALSE(events[0].route->routeInstanceId.isNil());

	// The first delta is the whole sample.
	EXPECT_EQ(events[3].counterDelta, (AudioQualityCounterDelta{false, s.counters}));
	EXPECT_EQ(anomaliesOf(events),
		(std::vector<std::pair<AK, std::uint64_t>>{{AK::localReceiveLoss, 4}, {AK::renderCallbackGap, 2}}));
	for (const auto &e : events)
		if (e.anomaly) {
			// Anomalies derived from counters carry just a count; there is no measured value or
			// limit to report.
			EXPECT_EQ(e.anomaly->observedValue, std::nullopt);
			EXPECT_EQ(e.anomaly->threshold, std::nullopt);
		}
}

TEST(AudioQualitySessionTrackerTest, FirstSampleWithoutFormatOrCountersOnlyStartsAndConfigures)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	// Without a format there is nothing to configure, and all-zero counters are no change from the
	// starting point, so neither gives an event.
	s.format.reset();
	s.counters = {};
	EXPECT_EQ(kindsOf(tracker.ingest(s, kT0)), (std::vector{Kind::sessionStarted, Kind::routeConfigured}));
}

TEST(AudioQualitySessionTrackerTest, FirstSampleWithLifecycleDataReportsIt)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	// A present "none" differs from no value at all. It counts as lifecycle data and is reported,
	// where the plain base sample gives no such event.
	s.routeFailure = AudioRouteFailure::none;
	const auto events = tracker.ingest(s, kT0);
	EXPECT_EQ(kindsOf(events), (std::vector{Kind::sessionStarted, Kind::routeConfigured,
					   Kind::routeLifecycleChanged, Kind::formatConfigured, Kind::counterDelta}));
	EXPECT_EQ(only(events, Kind::routeLifecycleChanged).routeFailure, AudioRouteFailure::none);
}

// --- Replays of sample sequences ----------------------------------------------

struct Step {
	// The same sample object passes through all steps, so a step whose change does nothing repeats
	// the sample exactly as the step before left it.
	std::function<void(AudioQualitySourceSnapshot &)> change; // applied cumulatively
	std::vector<Kind> expected;
};

// One replay runs on a tracker of its own, and its first step has to list the opening events too.
struct ReplayCase {
	const char *name;
	std::vector<Step> steps;
};

TEST(AudioQualitySessionTrackerTest, ReplaysGiveTheChangeEventsOfEachSample)
{
	// What baseSnapshot() gives on a new tracker. Lifecycle is missing because the base sample has
	// no lifecycle data.
	const std::vector<Kind> opening = {
		Kind::sessionStarted, Kind::routeConfigured, Kind::formatConfigured, Kind::counterDelta};
	auto nothing = [](AudioQualitySourceSnapshot &) {};
	// The rows separate what counts as a change from what does not. Readiness, duplex, route
	// generation and backend reconfigure the route; time and device classes alone do not. Going
	// from a value to no value is a change for duplex and lifecycle, but a missing format means
	// that nothing new is known, so restoring the same format afterwards is silent too.
	const ReplayCase cases[] = {
		{"an identical second sample gives nothing", {{nothing, opening}, {nothing, {}}}},
		{"a later time alone gives nothing",
			{{nothing, opening}, {[](auto &s) { s.monotonicNanoseconds += 1'000'000'000; }, {}}}},
		{"routeReady none to false configures the route",
			{{nothing, opening}, {[](auto &s) { s.routeReady = false; }, {Kind::routeConfigured}},
				{nothing, {}}, {[](auto &s) { s.routeReady = true; }, {Kind::routeConfigured}}}},
		{"duplex set and cleared configures the route",
			{{nothing, opening}, {[](auto &s) { s.duplex = true; }, {Kind::routeConfigured}},
				{[](auto &s) { s.duplex.reset(); }, {Kind::routeConfigured}}}},
		{"a new route generation configures the route",
			{{nothing, opening}, {[](auto &s) { s.routeGeneration = 12; }, {Kind::routeConfigured}}}},
		{"a new backend configures the route",
			{{nothing, opening},
				{[](auto &s) { s.backend = AudioBackend::legacyCoreAudio; }, {Kind::routeConfigured}}}},
		{"a device class change alone gives nothing",
			{{nothing, opening}, {[](auto &s) {
						      // Device classes are descriptive: they are copied into the route of
						      // later events but do not take part in detecting a new route.
						      s.captureDeviceClass = AudioDeviceClass::bluetooth;
						      s.renderDeviceClass = AudioDeviceClass::bluetooth;
					      },
						     {}}}},
		{"lifecycle and failure changes",
			{{nothing, opening},
				{[](auto &s) { s.routeLifecycle = AudioRouteLifecycle::opening; },
					{Kind::routeLifecycleChanged}},
				{[](auto &s) { s.routeLifecycle = AudioRouteLifecycle::ready; },
					{Kind::routeLifecycleChanged}},
				{nothing, {}},
				{[](auto &s) { s.routeFailure = AudioRouteFailure::captureRemoved; },
					{Kind::routeLifecycleChanged}},
				{[](auto &s) {
					 // Clearing both fields in one sample gives one event, not one for each field.
					 s.routeLifecycle.reset();
					 s.routeFailure.reset();
				 },
					{Kind::routeLifecycleChanged}}}},
		{"a sample without format keeps the last one",
			{{nothing, opening}, {[](auto &s) { s.format.reset(); }, {}},
				{[](auto &s) { s.format = opusFormat(); }, {}},
				{[](auto &s) { s.format = opusFormat(16000); }, {Kind::formatConfigured}}}},
		{"route, lifecycle, format and counters change together, in that order",
			{{nothing, opening},
				{[](auto &s) {
					 // Changes everything at once to fix the order of the groups. The overflow
					 // counter adds an anomaly, which has to follow the delta it comes from.
					 s.routeGeneration = 99;
					 s.routeLifecycle = AudioRouteLifecycle::switching;
					 s.format = opusFormat(44100);
					 s.counters.localReceiveFromRemote.rtpPackets += 50;
					 s.counters.jitterBuffer.overflowEvents += 1;
				 },
					{Kind::routeConfigured, Kind::routeLifecycleChanged, Kind::formatConfigured,
						Kind::counterDelta, Kind::anomaly}}}},
		{"counters that first are all zero start with the first non-zero sample",
			{{[](auto &s) { s.counters = {}; },
				 {Kind::sessionStarted, Kind::routeConfigured, Kind::formatConfigured}},
				{nothing, {}},
				{[](auto &s) { s.counters.halCapture.callbackCount = 1; }, {Kind::counterDelta}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto tracker = newTracker();
		auto s = baseSnapshot();
		// Runs on through all steps. A sample without events uses up no number, so the sequence
		// has no gaps.
		std::uint64_t expectedSequence = 0;
		for (std::size_t i = 0; i < c.steps.size(); ++i) {
			SCOPED_TRACE("step " + std::to_string(i));
			c.steps[i].change(s);
			// Each step gets its own wall time, so an event stamped with an earlier sample's time
			// would be caught.
			const auto events = tracker.ingest(s, kT0 + std::chrono::seconds(i));
			EXPECT_EQ(kindsOf(events), c.steps[i].expected);
			for (const auto &e : events) {
				EXPECT_EQ(e.sequence, expectedSequence++);
				EXPECT_EQ(e.timestamp, kT0 + std::chrono::seconds(i));
				EXPECT_EQ(e.monotonicNanoseconds, s.monotonicNanoseconds);
				EXPECT_EQ(e.route->captureDeviceClass, s.captureDeviceClass);
			}
		}
	}
}

// Three samples with growing counters are delivered out of order: older, newer, older again,
// newest. Received packets go 100, 150, 100, 210 and underruns 1, 3, 1, 3, which shows both how a
// difference is formed and which sample serves as the baseline afterwards.
TEST(AudioQualitySessionTrackerTest, CounterDeltasCarryDifferencesAndResetsTheWholeSample)
{
	auto tracker = newTracker();
	auto older = baseSnapshot(1'000);
	older.counters.localReceiveFromRemote.rtpPackets = 100;
	older.counters.localPlayout.pcmBufferUnderrunEvents = 1;
	auto newer = older;
	newer.monotonicNanoseconds = 2'000;
	newer.counters.localReceiveFromRemote.rtpPackets = 150;
	newer.counters.localPlayout.pcmBufferUnderrunEvents = 3;
	auto newest = newer;
	newest.monotonicNanoseconds = 3'000;
	newest.counters.localReceiveFromRemote.rtpPackets = 210;

	tracker.ingest(older, kT0);

	// Differences, and anomalies from those differences only.
	auto events = tracker.ingest(newer, kT0);
	ASSERT_EQ(kindsOf(events), (std::vector{Kind::counterDelta, Kind::anomaly}));
	// Starts all zero, so the comparison also proves that counters that did not move, such as the
	// 49 transmitted packets, are zero in the delta. 150 less 100 gives 50, and 3 less 1 gives 2.
	AudioQualityCounterSnapshot diff;
	diff.localReceiveFromRemote.rtpPackets = 50;
	diff.localPlayout.pcmBufferUnderrunEvents = 2;
	EXPECT_EQ(events[0].counterDelta, (AudioQualityCounterDelta{false, diff}));
	EXPECT_EQ(anomaliesOf(events), (std::vector<std::pair<AK, std::uint64_t>>{{AK::playoutBufferUnderrun, 2}}));

	// The older sample delivered late: a reset carrying its whole counters,
	// and anomalies from those full values.
	events = tracker.ingest(older, kT0);
	ASSERT_EQ(kindsOf(events), (std::vector{Kind::counterDelta, Kind::anomaly}));
	// A plain subtraction would wrap around here, as 100 less 150 is negative. The flag tells
	// readers to take the values as totals since the reset.
	EXPECT_EQ(events[0].counterDelta, (AudioQualityCounterDelta{true, older.counters}));
	EXPECT_EQ(anomaliesOf(events), (std::vector<std::pair<AK, std::uint64_t>>{{AK::playoutBufferUnderrun, 1}}));
	EXPECT_EQ(events[0].monotonicNanoseconds, 1'000u);

	// The next newer sample is measured from the older baseline.
	events = tracker.ingest(newest, kT0);
	ASSERT_EQ(kindsOf(events), (std::vector{Kind::counterDelta, Kind::anomaly}));
	// 210 less 100 is 110, and 3 less 1 is 2. Measured from the newer sample instead, the packets
	// would give 60 and the underruns would give no anomaly.
	diff.localReceiveFromRemote.rtpPackets = 110;
	diff.localPlayout.pcmBufferUnderrunEvents = 2;
	EXPECT_EQ(events[0].counterDelta, (AudioQualityCounterDelta{false, diff}));
	// The opening used 0 to 4, with one background anomaly, and the two samples after it used 5 to
	// 8.
	EXPECT_EQ(sequencesOf(events), (std::vector<std::uint64_t>{9, 10}));
}

// --- Refused samples --------------------------------------------------------

TEST(AudioQualitySessionTrackerTest, SamplesOfAnotherCallOrSessionAreRefusedWithoutChange)
{
	struct Case {
		const char *name;
		std::function<void(AudioQualitySourceSnapshot &)> change;
	};
	const Case cases[] = {
		{"another engine call id", [](auto &s) { s.engineCallId = kCallId + 1; }},
		{"another audio session", [](auto &s) { s.audioSessionGeneration = kGeneration + 1; }},
		{"an older audio session", [](auto &s) { s.audioSessionGeneration = kGeneration - 1; }},
		{"another final session",
			[](auto &s) {
				s.audioSessionGeneration = kGeneration + 1;
				s.isFinal = true;
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Refusal has to hold in both states: a foreign sample must neither open the session nor
		// disturb one that is running.
		for (bool started : {false, true}) {
			SCOPED_TRACE(started ? "after a first sample" : "before any sample");
			auto tracker = newTracker();
			if (started)
				tracker.ingest(baseSnapshot(), kT0);
			// A full copy, compared afterwards, catches changes to remembered state that produce
			// no event at once.
			const auto before = tracker;
			auto foreign = baseSnapshot(7'000);
			// These values would cause a delta and a route change if the sample were accepted, so
			// an empty result means that it was refused and not merely unchanged.
			foreign.counters.localReceiveFromRemote.rtpPackets = 999;
			foreign.routeGeneration = 77;
			c.change(foreign);
			EXPECT_TRUE(tracker.ingest(foreign, kT0).empty());
			EXPECT_EQ(tracker, before);

			// The session goes on where it was.
			auto next = baseSnapshot();
			// One more packet than the base sample guarantees a delta on a started tracker. The
			// number then shows that the refused sample took none: 4 after the opening four, or 0
			// where the session starts here.
			next.counters.localReceiveFromRemote.rtpPackets += 1;
			const auto events = tracker.ingest(next, kT0);
			ASSERT_FALSE(events.empty());
			EXPECT_EQ(events.front().sequence, started ? 4u : 0u);
			EXPECT_EQ(events.front().kind, started ? Kind::counterDelta : Kind::sessionStarted);
		}
	}
}

TEST(AudioQualitySessionTrackerTest, TrackerKeepsItsIdentity)
{
	const Uuid call = Uuid::random();
	AudioQualitySessionTracker tracker(call, 42, 9);
	EXPECT_EQ(tracker.callUUID(), call);
	EXPECT_EQ(tracker.engineCallId(), 42);
	EXPECT_EQ(tracker.audioSessionGeneration(), 9u);
	EXPECT_EQ(tracker, AudioQualitySessionTracker(call, 42, 9));
	// Two sessions of the same call are different trackers, even before either has seen a sample.
	EXPECT_NE(tracker, AudioQualitySessionTracker(call, 42, 10));
}

// --- The final sample -------------------------------------------------------

TEST(AudioQualitySessionTrackerTest, FinalSampleEndsWithOneSummaryAndClosesTheTracker)
{
	auto tracker = newTracker();
	tracker.ingest(baseSnapshot(1'000), kT0);
	auto last = baseSnapshot(9'000);
	last.isFinal = true;
	// One new error gives the final sample a delta and an anomaly, so the test can show that the
	// summary comes after both.
	last.counters.concealment.errorEvents = 1;

	const auto events = tracker.ingest(last, kT0 + std::chrono::seconds(8));
	ASSERT_EQ(kindsOf(events), (std::vector{Kind::counterDelta, Kind::anomaly, Kind::sessionSummary}));
	EXPECT_EQ(sequencesOf(events), (std::vector<std::uint64_t>{4, 5, 6}));
	const auto &summary = events.back();
	// The event still has sequence 6, yet its key leaves it out, so a repeated summary of this
	// session would get the same key.
	EXPECT_EQ(summary.idempotencyKey(), kKeyPrefix + "session.summary");
	EXPECT_EQ(summary.detailLevel, Level::summary);
	EXPECT_EQ(summary.timestamp, kT0 + std::chrono::seconds(8));
	EXPECT_EQ(summary.monotonicNanoseconds, 9'000u);
	EXPECT_FALSE(summary.counterDelta.has_value());
	EXPECT_FALSE(summary.anomaly.has_value());
	ASSERT_TRUE(summary.summary.has_value());
	// From the first accepted sample to the final one: 9000 less 1000.
	EXPECT_EQ(summary.summary->durationNanoseconds, 8'000u);
	EXPECT_EQ(summary.summary->route, summary.route);

	// Differs from the last sample in route and counters, so an open tracker would answer with
	// several events.
	auto after = last;
	after.counters.concealment.errorEvents = 5;
	after.routeGeneration = 500;
	const auto closed = tracker;
	// Once closed, neither an ordinary sample nor a second final one is accepted. There can be no
	// second summary.
	for (bool final : {false, true}) {
		after.isFinal = final;
		EXPECT_TRUE(tracker.ingest(after, kT0).empty());
	}
	EXPECT_EQ(tracker, closed);
}

TEST(AudioQualitySessionTrackerTest, FirstSampleAlreadyFinalGivesEverythingThenTheSummary)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	s.isFinal = true;
	s.routeLifecycle = AudioRouteLifecycle::idleClosing;
	s.counters.halCapture.deadlineMissEvents = 3;
	const auto events = tracker.ingest(s, kT0);
	EXPECT_EQ(kindsOf(events),
		(std::vector{Kind::sessionStarted, Kind::routeConfigured, Kind::routeLifecycleChanged,
			Kind::formatConfigured, Kind::counterDelta, Kind::anomaly, Kind::sessionSummary}));
	EXPECT_EQ(sequencesOf(events), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
	// Start and end are the same sample, so the duration is a known zero and not missing.
	EXPECT_EQ(events.back().summary->durationNanoseconds, 0u);
	EXPECT_TRUE(tracker.ingest(baseSnapshot(), kT0).empty());
}

TEST(AudioQualitySessionTrackerTest, FinalSampleWithoutChangesStillGivesTheSummary)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	tracker.ingest(s, kT0);
	// Nothing but the flag differs, so there is no delta. The summary does not depend on a change
	// and takes the next free number, 4.
	s.isFinal = true;
	const auto events = tracker.ingest(s, kT0);
	ASSERT_EQ(kindsOf(events), (std::vector{Kind::sessionSummary}));
	EXPECT_EQ(events[0].sequence, 4u);
}

// --- Sequence numbers at their limit ---------------------------------------

TEST(AudioQualitySessionTrackerTest, SequenceStopsAtTheLargestValue)
{
	auto tracker = newTracker();
	// Set before the first sample, with room for one more increase. The five events of this sample
	// then have to cross the limit.
	AudioQualitySessionTrackerInspector::setNextSequence(tracker, kMaxU64 - 1);
	auto s = baseSnapshot();
	s.isFinal = true;
	const auto events = tracker.ingest(s, kT0);
	ASSERT_EQ(events.size(), 5u);
	// The counter stays at the maximum and does not wrap to 0, so the sequence never goes down.
	// From there on, numbers repeat, and so would the keys of two events of the same kind.
	EXPECT_EQ(sequencesOf(events), (std::vector<std::uint64_t>{kMaxU64 - 1, kMaxU64, kMaxU64, kMaxU64, kMaxU64}));
	EXPECT_EQ(events[1].idempotencyKey(), kKeyPrefix + "route.configured:18446744073709551615");
}

// --- Route identities --------------------------------------------------------

TEST(AudioQualitySessionTrackerTest, BridgeRoutesShareOneIdentityAcrossCalls)
{
	// Bridge identities outlive a single tracker and are shared within the process. The value, and
	// its successor used further down, are not used by other tests here, so the tests do not
	// influence each other.
	constexpr std::uint64_t kBridgeRoute = 0xB21D6E0000000001ull;
	// Copies the tracker's own call id and generation into the sample so that it is accepted. Each
	// tracker is passed in once, because a second identical sample would give no route event and
	// only() would fail.
	auto routeOf = [](AudioQualitySessionTracker &t, AudioBackend backend, std::uint64_t routeGeneration) {
		auto s = baseSnapshot();
		s.engineCallId = t.engineCallId();
		s.audioSessionGeneration = t.audioSessionGeneration();
		s.backend = backend;
		s.routeGeneration = routeGeneration;
		return only(t.ingest(s, kT0), Kind::routeConfigured).route->routeInstanceId;
	};

	// Different calls with the same route number: the backend and route generation are all they
	// have in common.
	AudioQualitySessionTracker first(Uuid::random(), 1, 1), second(Uuid::random(), 2, 1);
	const Uuid bridgeA = routeOf(first, AudioBackend::rovuzoBridge, kBridgeRoute);
	EXPECT_EQ(routeOf(second, AudioBackend::rovuzoBridge, kBridgeRoute), bridgeA);

	// A new session of one of the calls on the same bridge route too.
	AudioQualitySessionTracker again(first.callUUID(), 1, 2);
	EXPECT_EQ(routeOf(again, AudioBackend::rovuzoBridge, kBridgeRoute), bridgeA);

	// Another bridge route is another identity.
	AudioQualitySessionTracker third(Uuid::random(), 3, 1);
	EXPECT_NE(routeOf(third, AudioBackend::rovuzoBridge, kBridgeRoute + 1), bridgeA);

	// Other backends keep identities per tracker.
	for (AudioBackend backend :
		{AudioBackend::legacyAudioUnit, AudioBackend::legacyCoreAudio, AudioBackend::unknown}) {
		// The backend is the one thing that differs from the bridge case above, so the route
		// number itself does not cause sharing.
		SCOPED_TRACE(kAudioBackends.raw(backend));
		AudioQualitySessionTracker a(Uuid::random(), 1, 1), b(Uuid::random(), 2, 1);
		const Uuid idA = routeOf(a, backend, kBridgeRoute);
		const Uuid idB = routeOf(b, backend, kBridgeRoute);
		EXPECT_NE(idA, idB);
		// The route number alone is not the key: a legacy route with the bridge's number must not
		// pick up the bridge's identity.
		EXPECT_NE(idA, bridgeA);
	}
}

TEST(AudioQualitySessionTrackerTest, RouteIdentityFollowsTheRouteKeyWithinASession)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	s.routeGeneration = 0; // keyed by the audio session generation (3)
	const Uuid first = only(tracker.ingest(s, kT0), Kind::routeConfigured).route->routeInstanceId;

	// Naming the session generation explicitly is the same route: no event.
	s.routeGeneration = kGeneration;
	// The route change under test should be silent, so another packet is counted to get an event
	// from which the identity can be read.
	s.counters.localReceiveFromRemote.rtpPackets += 1;
	auto events = tracker.ingest(s, kT0);
	EXPECT_EQ(kindsOf(events), (std::vector{Kind::counterDelta}));
	EXPECT_EQ(events[0].route->routeInstanceId, first);

	// A number that is neither 0 nor the session generation, so it stands for a different route.
	s.routeGeneration = 4;
	const Uuid fourth = only(tracker.ingest(s, kT0), Kind::routeConfigured).route->routeInstanceId;
	EXPECT_NE(fourth, first);

	// Back on the earlier route: its identity again.
	s.routeGeneration = 0;
	// The tracker has to remember earlier routes by key and not just the latest one; otherwise
	// returning would create a third identity.
	EXPECT_EQ(only(tracker.ingest(s, kT0), Kind::routeConfigured).route->routeInstanceId, first);
}

TEST(AudioQualitySessionTrackerTest, BridgeWithoutAnyRouteKeyIsNotShared)
{
	// Route generation 0 in audio session 0: no key to share.
	auto routeOf = [](AudioQualitySessionTracker &t) {
		auto s = baseSnapshot();
		s.engineCallId = t.engineCallId();
		s.audioSessionGeneration = 0;
		s.routeGeneration = 0;
		s.backend = AudioBackend::rovuzoBridge;
		return only(t.ingest(s, kT0), Kind::routeConfigured).route->routeInstanceId;
	};
	// Both trackers are built with generation 0 to match the samples, which would otherwise be
	// refused.
	AudioQualitySessionTracker a(Uuid::random(), 1, 0), b(Uuid::random(), 2, 0);
	EXPECT_NE(routeOf(a), routeOf(b));
}

TEST(AudioQualitySessionTrackerTest, BridgeRegistryGivesOneIdentityToConcurrentCallers)
{
	// Kept apart from the route numbers of the sharing test, so the threads compete to create this
	// identity instead of finding it already there.
	constexpr std::uint64_t kRoute = 0xB21D6E0000000100ull;
	constexpr int kThreads = 8;
	// Sized before the threads start and not resized later. Each thread writes its own element, so
	// the vector needs no lock.
	std::vector<Uuid> seen(kThreads, Uuid::nil());
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; ++i)
		threads.emplace_back([&seen, i] {
			// Every thread has its own tracker, since the shared bridge identities are what is
			// being tested and not concurrent use of one tracker.
			AudioQualitySessionTracker t(Uuid::random(), i, 1);
			auto s = baseSnapshot();
			s.engineCallId = i;
			s.audioSessionGeneration = 1;
			s.backend = AudioBackend::rovuzoBridge;
			s.routeGeneration = kRoute;
			// The first event, the session start, already carries the route, so there is no need
			// to search for the route event.
			seen[i] = t.ingest(s, kT0).front().route->routeInstanceId;
		});
	// All writes to the result vector have to be finished before it is read below.
	for (auto &t : threads)
		t.join();
	for (const Uuid &id : seen)
		EXPECT_EQ(id, seen.front());
}

// --- Aggregated metrics -------------------------------------------------------

TEST(AudioQualitySessionTrackerTest, MetricInBothFormsIsRecordedOnceFromTheWeightedSample)
{
	using M = AudioAggregateMetric;
	auto first = baseSnapshot(1'000);
	// The jitter buffer delay is given in both forms with values that cannot be confused: a single
	// 500 here and four measurements summing to 100 in the weighted form.
	first.aggregateSamples = {
		{M::jitterBufferDelayMilliseconds, 500}, {M::localReceiveInterarrivalJitterMicroseconds, 40}};
	first.weightedAggregateSamples = {{M::jitterBufferDelayMilliseconds, {4, 100, 10, 40, 30, true}}};
	auto second = baseSnapshot(2'000);
	second.aggregateSamples = {{M::localReceiveInterarrivalJitterMicroseconds, 60}};

	const auto summary = summaryOf({first, second});
	ASSERT_TRUE(summary.jitterBuffer.delayMilliseconds.has_value());
	const auto &delay = *summary.jitterBuffer.delayMilliseconds;
	// If the single value were recorded too, there would be 5 samples with a sum of 600 and a
	// maximum of 500.
	EXPECT_EQ(delay.sampleCount, 4u);
	EXPECT_EQ(delay.sum, 100);
	EXPECT_EQ(delay.minimum, 10);
	EXPECT_EQ(delay.maximum, 40);
	EXPECT_EQ(delay.last, 30);

	// Single values of both samples, the final one included.
	ASSERT_TRUE(summary.localReceiveFromRemote.interarrivalJitterMicroseconds.has_value());
	const auto &jitter = *summary.localReceiveFromRemote.interarrivalJitterMicroseconds;
	// 40 from the first sample and 60 from the final one make two values with the sum 100.
	EXPECT_EQ(jitter.sampleCount, 2u);
	EXPECT_EQ(jitter.sum, 100);
	EXPECT_EQ(jitter.last, 60);

	// A metric that no sample supplied stays absent, rather than appearing as zero.
	EXPECT_FALSE(summary.jitterBuffer.occupancyPackets.has_value());
}

TEST(AudioQualitySessionTrackerTest, RefusedSamplesAddNoAggregates)
{
	using M = AudioAggregateMetric;
	auto tracker = newTracker();
	auto foreign = baseSnapshot();
	foreign.engineCallId = kCallId + 1;
	// Larger than the accepted value below, so that it would show in both the count and the
	// maximum if it leaked in.
	foreign.aggregateSamples = {{M::remoteReportRoundTripTimeMicroseconds, 90'000}};
	tracker.ingest(foreign, kT0);

	auto own = baseSnapshot();
	own.isFinal = true;
	own.aggregateSamples = {{M::remoteReportRoundTripTimeMicroseconds, 30'000}};
	const auto events = tracker.ingest(own, kT0);
	// A reference into the events vector, which therefore has to stay alive until the last check.
	const auto &rtt = events.back().summary->remoteReportOfLocalTransmit.roundTripTimeMicroseconds;
	ASSERT_TRUE(rtt.has_value());
	EXPECT_EQ(rtt->sampleCount, 1u);
	EXPECT_EQ(rtt->maximum, 30'000);
}

// --- Anomalies of counter deltas ---------------------------------------------

TEST(AudioQualitySessionTrackerTest, AnomaliesFollowTheDeltaInFixedOrder)
{
	struct Case {
		const char *name;
		std::function<void(AudioQualityCounterSnapshot &)> grow;
		std::vector<std::pair<AK, std::uint64_t>> expected;
	};
	const Case cases[] = {
		{"traffic alone", [](auto &c) { c.localReceiveFromRemote.rtpPackets += 10; }, {}},
		{"playout underruns from two layers",
			[](auto &c) {
				// The two layers are reported separately, although they share an anomaly kind, so
				// their counts 2 and 1 are not added.
				c.localPlayout.pcmBufferUnderrunEvents += 2;
				c.bridgeBuffers.renderUnderrunEvents += 1;
			},
			{{AK::playoutBufferUnderrun, 2}, {AK::playoutBufferUnderrun, 1}}},
		{"converter errors are summed",
			[](auto &c) {
				// Unlike the underruns above, both converters feed one anomaly: 3 and 4 give 7.
				c.captureConverter.errorEvents += 3;
				c.renderConverter.errorEvents += 4;
			},
			{{AK::converterError, 7}}},
		{"every row, in order",
			[](auto &c) {
				// The counters are raised in reverse, each by its place in the expected list. The
				// numbers 1 to 11 in the result therefore prove both the order and which counter
				// feeds which row.
				c.droppedDiagnosticTraceEvents += 11;
				c.concealment.errorEvents += 10;
				c.renderConverter.errorEvents += 9;
				c.halRender.deadlineMissEvents += 8;
				c.halCapture.deadlineMissEvents += 7;
				c.bridgeBuffers.renderUnderrunEvents += 6;
				c.bridgeBuffers.captureUnderrunEvents += 5;
				c.localPlayout.pcmBufferUnderrunEvents += 4;
				c.localTransmitToRemote.pcmBufferUnderrunEvents += 3;
				c.jitterBuffer.overflowEvents += 2;
				c.localReceiveFromRemote.locallyObservedLostPackets += 1;
			},
			{{AK::localReceiveLoss, 1}, {AK::jitterBufferOverflow, 2}, {AK::transmitBufferUnderrun, 3},
				{AK::playoutBufferUnderrun, 4}, {AK::captureBufferUnderrun, 5},
				{AK::playoutBufferUnderrun, 6}, {AK::captureCallbackGap, 7}, {AK::renderCallbackGap, 8},
				{AK::converterError, 9}, {AK::concealmentError, 10}, {AK::traceEventsDropped, 11}}},
		{"other trouble counters raise nothing",
			[](auto &c) {
				// Overruns, lost frames and status errors still appear in the delta but have no
				// anomaly of their own. Adding one means changing this row.
				c.localPlayout.pcmBufferOverrunEvents += 1;
				c.bridgeBuffers.captureOverrunEvents += 1;
				c.jitterBuffer.lostFrames += 1;
				c.receiverBuffers.playoutUnderrunEvents += 1;
				c.halCapture.statusErrorEvents += 1;
			},
			{}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto tracker = newTracker();
		auto s = baseSnapshot();
		// If anomalies were taken from totals instead of differences, this background of 100 would
		// turn up in every row.
		s.counters.localPlayout.pcmBufferUnderrunEvents = 100; // background, not part of the delta
		tracker.ingest(s, kT0);
		c.grow(s.counters);
		const auto events = tracker.ingest(s, kT0);
		EXPECT_EQ(anomaliesOf(events), c.expected);
		ASSERT_FALSE(events.empty());
		EXPECT_EQ(events.front().kind, Kind::counterDelta);
		// One delta plus the listed anomalies and nothing else, so an unexpected extra event of
		// another kind fails as well.
		EXPECT_EQ(events.size(), 1 + c.expected.size());
		EXPECT_EQ(events.front().sequence, 5u); // after the opening four and the background anomaly
	}
}

TEST(AudioQualitySessionTrackerTest, ConverterErrorSumSaturates)
{
	auto tracker = newTracker();
	auto s = baseSnapshot();
	// Adding 5 to this would wrap around to a small number. The sum has to stop at the maximum, so
	// that a huge error count cannot look harmless.
	s.counters.captureConverter.errorEvents = kMaxU64 - 1;
	s.counters.renderConverter.errorEvents = 5;
	EXPECT_EQ(anomaliesOf(tracker.ingest(s, kT0)),
		(std::vector<std::pair<AK, std::uint64_t>>{{AK::converterError, kMaxU64}}));
}

// --- The session summary ------------------------------------------------------

TEST(AudioQualitySessionTrackerTest, SummaryTakesTheFinalSampleAsItIs)
{
	auto first = baseSnapshot(2'000'000);
	first.routeLifecycle = AudioRouteLifecycle::opening;
	first.counters.localReceiveFromRemote.rtpPackets = 10;
	auto last = baseSnapshot(62'000'000);
	last.routeReady = true;
	last.duplex = true;
	last.routeLifecycle = AudioRouteLifecycle::ready;
	last.routeFailure = AudioRouteFailure::none;
	last.counters.localReceiveFromRemote.rtpPackets = 3000;
	last.counters.routeLifecycle.openRetryAttempts = 2;
	// At the 48000 Hz render rate this is a tenth of a second, which gives the 100 milliseconds
	// expected in the summary.
	last.counters.localPlayout.silenceInsertedFrames = 4800;
	last.counters.droppedDiagnosticTraceEvents = 6;
	last.jitterBufferMinimumDelayMilliseconds = 20;
	last.jitterBufferMaximumDelayMilliseconds = 200;
	last.jitterBufferMaximumPackets = 50;
	last.remoteReportedPacketsReceived = 2990;
	// The cumulative loss is signed, since duplicate packets can push it below zero in RTCP
	// reports. It has to pass through unchanged.
	last.remoteReportedCumulativePacketsLost = -1;

	const auto summary = summaryOf({first, last});
	EXPECT_EQ(summary.schemaVersion, 8);
	// 62,000,000 less 2,000,000 nanoseconds.
	EXPECT_EQ(summary.durationNanoseconds, 60'000'000u);
	EXPECT_EQ(summary.backend, AudioBackend::legacyAudioUnit);
	EXPECT_EQ(summary.routeReady, true);
	EXPECT_EQ(summary.duplex, true);
	EXPECT_EQ(summary.routeLifecycle, AudioRouteLifecycle::ready);
	EXPECT_EQ(summary.routeFailure, AudioRouteFailure::none);
	// Lifecycle counters are included here because the final sample has lifecycle data; the next
	// test covers the case without.
	EXPECT_EQ(summary.routeLifecycleCounters, last.counters.routeLifecycle);
	EXPECT_EQ(summary.format, opusFormat());
	ASSERT_TRUE(summary.route.has_value());
	EXPECT_EQ(summary.route->renderDeviceClass, AudioDeviceClass::usb);
	// Cumulative values, not the last delta.
	EXPECT_EQ(summary.localReceiveFromRemote.rtpPackets, 3000u);
	EXPECT_EQ(summary.localPlayout.silenceInsertedFrames, 4800u);
	EXPECT_EQ(summary.localPlayout.silenceInsertedMilliseconds, 100u);
	EXPECT_EQ(summary.jitterBuffer.configuredMinimumDelayMilliseconds, 20u);
	EXPECT_EQ(summary.jitterBuffer.configuredMaximumDelayMilliseconds, 200u);
	EXPECT_EQ(summary.jitterBuffer.configuredMaximumPackets, 50u);
	EXPECT_EQ(summary.remoteReportOfLocalTransmit.reportedPacketsReceived, 2990u);
	EXPECT_EQ(summary.remoteReportOfLocalTransmit.reportedCumulativePacketsLost, -1);
	EXPECT_EQ(summary.droppedDiagnosticTraceEvents, 6u);
	// Gated groups are absent without their flags.
	EXPECT_FALSE(summary.bridgeBuffers.has_value());
	EXPECT_FALSE(summary.renderLimiter.has_value());
	EXPECT_FALSE(summary.receiverBuffers.has_value());
	EXPECT_FALSE(summary.concealment.has_value());
	EXPECT_FALSE(summary.echoCancellation.has_value());
	EXPECT_FALSE(summary.pipelineTiming.has_value());
}

TEST(AudioQualitySessionTrackerTest, SummaryOptionalPartsFollowTheFinalSample)
{
	using M = AudioAggregateMetric;
	// A row changes one sample and then inspects the summary of a session consisting of that
	// sample alone. Start and end are the same, so whatever the summary contains comes from the
	// row.
	struct Case {
		const char *name;
		std::function<void(AudioQualitySourceSnapshot &)> change;
		std::function<void(const AudioQualitySummary &)> check;
	};
	const Case cases[] = {
		{"no lifecycle data, no lifecycle counters",
			[](auto &s) { s.counters.routeLifecycle.openRetryAttempts = 4; },
			[](const auto &m) {
				EXPECT_FALSE(m.routeLifecycle.has_value());
				// The counter did grow to 4, yet without lifecycle data the group is left out and
				// not reported on its own.
				EXPECT_FALSE(m.routeLifecycleCounters.has_value());
			}},
		{"no render format, no silence milliseconds",
			[](auto &s) {
				// Converting frames to time needs the render rate. Without it the milliseconds are
				// 0, while the frame count is still in the sample.
				s.format->renderFormat.reset();
				s.counters.localPlayout.silenceInsertedFrames = 4800;
			},
			[](const auto &m) { EXPECT_EQ(m.localPlayout.silenceInsertedMilliseconds, 0u); }},
		{"no format at all, no silence milliseconds",
			[](auto &s) {
				s.format.reset();
				s.counters.localPlayout.silenceInsertedFrames = 4800;
			},
			[](const auto &m) {
				EXPECT_EQ(m.localPlayout.silenceInsertedMilliseconds, 0u);
				EXPECT_FALSE(m.format.has_value());
			}},
		{"silence milliseconds saturate",
			[](auto &s) { s.counters.localPlayout.silenceInsertedFrames = kMaxU64 / 100; },
			[](const auto &m) { EXPECT_EQ(m.localPlayout.silenceInsertedMilliseconds, kMaxU64); }},
		{"echo metrics without statistics samples give no echo group",
			[](auto &s) { s.aggregateSamples[M::echoReturnLossMilliDecibels] = 12'000; },
			[](const auto &m) { EXPECT_FALSE(m.echoCancellation.has_value()); }},
		{"echo statistics samples give the echo group",
			[](auto &s) {
				// The number of statistics samples opens the echo group; the metric alone, as in
				// the row above, does not.
				s.apmStatisticsSamples = 25;
				s.aggregateSamples[M::echoReturnLossMilliDecibels] = 12'000;
			},
			[](const auto &m) {
				ASSERT_TRUE(m.echoCancellation.has_value());
				EXPECT_EQ(m.echoCancellation->statisticsSamples, 25u);
				ASSERT_TRUE(m.echoCancellation->echoReturnLossMilliDecibels.has_value());
				EXPECT_EQ(m.echoCancellation->echoReturnLossMilliDecibels->last, 12'000);
				// Within an open group each metric is still optional, so one that was not measured
				// stays empty.
				EXPECT_FALSE(m.echoCancellation->delayMilliseconds.has_value());
			}},
		{"one timing metric gives the timing group",
			[](auto &s) {
				// Timing has no flag of its own: the presence of any one metric creates the group.
				// This one comes in the weighted form, with one measurement of 700.
				s.weightedAggregateSamples[M::routeOpenNanoseconds] = {1, 700, 700, 700, 700, true};
			},
			[](const auto &m) {
				ASSERT_TRUE(m.pipelineTiming.has_value());
				EXPECT_EQ(m.pipelineTiming->routeOpenNanoseconds->sum, 700);
				EXPECT_FALSE(m.pipelineTiming->routeHandoffNanoseconds.has_value());
			}},
		{"flagged groups with separated silence and FEC successes",
			[](auto &s) {
				// The first four flags open whole groups, while the last two release single fields
				// inside them: the silence counts and the codec FEC successes.
				s.hasBridgeBufferStatistics = s.hasRenderLimiterStatistics = true;
				s.hasReceiverBufferStatistics = s.hasConcealmentStatistics = true;
				s.hasCodecFECSuccessStatistics = s.hasSeparatedSilenceStatistics = true;
				s.counters.bridgeBuffers.renderSilenceInsertedFrames = 96;
				s.counters.receiverBuffers.playoutSilenceFrames = 48;
				s.counters.concealment.codecFECSuccesses = 5;
				s.counters.renderLimiter.activationEvents = 2;
				s.aggregateSamples[M::renderPreLimiterPeakMagnitude] = 40'000;
				s.aggregateSamples[M::playoutPCMBufferDepthBytes] = 1920;
			},
			[](const auto &m) {
				// Checked together before any group is dereferenced below.
				ASSERT_TRUE(m.bridgeBuffers && m.renderLimiter && m.receiverBuffers && m.concealment);
				EXPECT_EQ(m.bridgeBuffers->renderSilenceInsertedFrames, 96u);
				EXPECT_EQ(m.receiverBuffers->playoutSilenceFrames, 48u);
				// The playout buffer depth is supplied as a general aggregate metric but ends up
				// in the receiver buffer group.
				EXPECT_EQ(m.receiverBuffers->playoutDepthBytes->last, 1920);
				EXPECT_EQ(m.concealment->codecFECSuccesses, 5u);
				EXPECT_EQ(m.renderLimiter->activationEvents, 2u);
				EXPECT_EQ(m.renderLimiter->preLimiterPeakMagnitude, 40'000u);
			}},
		{"flagged groups without separated silence or FEC successes",
			[](auto &s) {
				s.hasBridgeBufferStatistics = s.hasRenderLimiterStatistics = true;
				s.hasReceiverBufferStatistics = s.hasConcealmentStatistics = true;
				// The counters hold real values, but without the two detail flags they must be
				// reported as unknown. Writing them, or a zero, would claim a measurement that the
				// source did not make.
				s.counters.bridgeBuffers.renderSilenceInsertedFrames = 96;
				s.counters.concealment.codecFECSuccesses = 5;
				// The peak is unsigned in the summary, so a negative value cannot be represented
				// and has to become absent instead of wrapping to a huge number.
				s.aggregateSamples[M::renderPreLimiterPeakMagnitude] = -1;
			},
			[](const auto &m) {
				ASSERT_TRUE(m.bridgeBuffers && m.renderLimiter && m.receiverBuffers && m.concealment);
				EXPECT_FALSE(m.bridgeBuffers->renderSilenceInsertedFrames.has_value());
				EXPECT_FALSE(m.receiverBuffers->playoutSilenceFrames.has_value());
				EXPECT_FALSE(m.concealment->codecFECSuccesses.has_value());
				EXPECT_FALSE(m.renderLimiter->preLimiterPeakMagnitude.has_value());
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto s = baseSnapshot();
		c.change(s);
		// Builds a new tracker for each row, so no aggregates carry over.
		c.check(summaryOf({s}));
	}
}

TEST(AudioQualitySessionTrackerTest, SummaryHasNoDurationWhenTheFinalSampleIsEarlierThanTheStart)
{
	// The session's first accepted sample sets the start, even when a later
	// delivered sample is older.
	auto late = baseSnapshot(9'000);
	auto earlier = baseSnapshot(4'000);
	// 4000 less 9000 would wrap around as an unsigned number, so the duration is left out.
	EXPECT_FALSE(summaryOf({late, earlier}).durationNanoseconds.has_value());

	auto start = baseSnapshot(4'000);
	auto middle = baseSnapshot(2'000);
	auto end = baseSnapshot(10'000);
	// Measured from the first sample at 4000, giving 6000. Taking the oldest sample at 2000 as the
	// start would give 8000.
	EXPECT_EQ(summaryOf({start, middle, end}).durationNanoseconds, 6'000u);
}

TEST(AudioQualitySessionTrackerTest, SummarySampleCopiesEveryFieldTheSummaryReads)
{
	auto s = baseSnapshot(123);
	s.routeReady = false;
	s.duplex = true;
	s.routeLifecycle = AudioRouteLifecycle::retrying;
	s.routeFailure = AudioRouteFailure::open;
	s.counters.concealment.missingFrames = 8;
	s.hasBridgeBufferStatistics = true;
	s.hasRenderLimiterStatistics = true;
	s.hasReceiverBufferStatistics = true;
	s.hasConcealmentStatistics = true;
	s.hasCodecFECSuccessStatistics = true;
	s.hasSeparatedSilenceStatistics = true;
	// The values 1 to 6 are all different, so two numeric fields swapped while copying would make
	// the comparison fail.
	s.jitterBufferMinimumDelayMilliseconds = 1;
	s.jitterBufferMaximumDelayMilliseconds = 2;
	s.jitterBufferMaximumPackets = 3;
	s.remoteReportedPacketsReceived = 4;
	s.remoteReportedCumulativePacketsLost = 5;
	s.apmStatisticsSamples = 6;
	s.backend = AudioBackend::rovuzoBridge;

	// Filled by position, so this list follows the declaration order of the struct and has to be
	// extended when a field is added.
	const AudioQualitySummarySample expected{123, AudioBackend::rovuzoBridge, false, true,
		AudioRouteLifecycle::retrying, AudioRouteFailure::open, opusFormat(), s.counters, true, true, true,
		true, true, true, 1u, 2u, 3u, 4u, 5, 6};
	EXPECT_EQ(audioQualitySummarySample(s), expected);
}

// --- With the journal gate ----------------------------------------------------

TEST(AudioQualitySessionTrackerTest, ReplayThroughTheCounterDeltaGate)
{
	// One sample per second for ten seconds, counters growing every time; the
	// caller journals what a 4 s periodic gate lets through.
	const auto policy = AudioQualityCounterDeltaJournalPolicy::periodic(4);
	// Remembers what it let through, so one gate has to serve the whole session; a new one for
	// each sample would forget the period.
	AudioQualityCounterDeltaJournalGate gate;
	auto tracker = newTracker();
	std::vector<std::string> journalled;
	for (std::uint64_t second = 0; second <= 10; ++second) {
		auto s = baseSnapshot(second * 1'000'000'000ull);
		// Grows by 50 every second, so each sample gives a delta and the gate has something to
		// hold back.
		s.counters.localReceiveFromRemote.rtpPackets = 50 * (second + 1);
		// A cumulative counter that rises once. It raises one anomaly at second 6 and none later,
		// because the following differences are zero.
		if (second >= 6)
			s.counters.localReceiveFromRemote.locallyObservedLostPackets = 2;
		s.isFinal = second == 10;
		for (const auto &e : tracker.ingest(s, kT0 + std::chrono::seconds(second)))
			if (gate.shouldPersist(
				    e.kind, e.audioSessionGeneration, e.monotonicNanoseconds, s.isFinal, policy))
				journalled.push_back(e.idempotencyKey().substr(kKeyPrefix.size()));
	}
	// Deltas 3, 7 and 12 belong to seconds 0, 4 and 8. Those between are held back but have
	// already used their numbers, which explains the gaps. The anomaly at second 6 passes at once,
	// while delta 9 of the same sample does not. At second 10 just two seconds have passed since
	// the last journalled delta, but the final flag lets number 14 through ahead of the summary.
	EXPECT_EQ(journalled, (std::vector<std::string>{"session.started:0", "route.configured:1",
				      "format.configured:2", "counter.delta:3", "counter.delta:7", "anomaly:10",
				      "counter.delta:12", "counter.delta:14", "session.summary"}));
}

} // namespace
} // namespace rovuzo
