/*
 * Tests how samples are folded into aggregates and how counter snapshots are turned into deltas.
 * The first test drives AudioIntegerMetricAccumulator alone with single values and weighted
 * batches, including overflowing ones. The others use AudioMetricsAccumulator, which keeps one
 * aggregate per metric, a changed flag for those aggregates, and the last counter snapshot as the
 * base for the next delta. Results depend on call order: taking a snapshot clears the flag, and
 * reset() clears the aggregates, the flag and the counter base.
 */
#include <rovuzo/core/quality/audio_metrics_accumulator.h>

#include <gtest/gtest.h>

#include <limits>

namespace rovuzo {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The cap on a sample count, 2^63-1, though counts are passed as unsigned 64-bit values.
constexpr std::uint64_t kMaxCount = 9223372036854775807ull;
using M = AudioAggregateMetric;

// The loop picks the record() overload by whether value is set, so a step is either a single value
// or a batch.
struct Step {
	std::optional<std::int64_t> value; // a single value, else the batch
	AudioWeightedIntegerSample batch{};
};
Step v(std::int64_t value)
{
	return {value, {}};
}
// The optional arguments stand for statistics the source of a batch could not supply. The exact
// flag is the batch's own claim and can still be overruled while folding.
Step b(std::uint64_t n, std::int64_t sum, std::optional<std::int64_t> min, std::optional<std::int64_t> max,
	std::optional<std::int64_t> last, bool exact = true)
{
	return {std::nullopt, {n, sum, min, max, last, exact}};
}

TEST(AudioIntegerMetricAccumulator, FoldsValuesAndBatches)
{
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::optional<AudioIntegerAggregate> expected;
	};
	// A missing statistic is replaced by the batch mean: 4 samples with sum 10 give 10/4 = 2 for
	// minimum and last. Guessing minimum or maximum clears isExact; guessing only last does not.
	// Sums and counts clamp instead of wrapping, and clamping clears isExact for good, even if the
	// sum later falls. The mean is computed after the count is capped: a sum of 2^63-1 over the
	// capped 2^63-1 gives 1, where the raw count would give 0.
	const Case cases[] = {
		{"nothing recorded", {}, std::nullopt},
		{"empty batch", {b(0, 100, 1, 2, 3)}, std::nullopt},
		{"three values", {v(5), v(-3), v(10)}, AudioIntegerAggregate{3, -3, 10, 12, 4, 10, true}},
		{"negative mean truncates toward zero", {v(-3), v(-4)},
			AudioIntegerAggregate{2, -4, -3, -7, -3, -4, true}},
		{"batch without min and last", {b(4, 10, std::nullopt, 7, std::nullopt)},
			AudioIntegerAggregate{4, 2, 7, 10, 2, 2, false}},
		{"batch without max", {v(100), b(2, -10, -6, std::nullopt, -4)},
			AudioIntegerAggregate{3, -6, 100, 90, 30, -4, false}},
		{"missing last alone keeps exactness", {b(2, 9, 4, 5, std::nullopt)},
			AudioIntegerAggregate{2, 4, 5, 9, 4, 4, true}},
		{"inexact batch", {b(2, 4, 1, 3, 3, false), v(1)}, AudioIntegerAggregate{3, 1, 3, 5, 1, 1, false}},
		{"empty batch changes nothing", {v(7), b(0, -100, -100, 100, 0, false)},
			AudioIntegerAggregate{1, 7, 7, 7, 7, 7, true}},
		{"sum saturates high", {v(kMax), v(1)}, AudioIntegerAggregate{2, 1, kMax, kMax, kMax / 2, 1, false}},
		{"saturated sum moves back", {v(kMax), v(1), v(-10)},
			AudioIntegerAggregate{3, -10, kMax, kMax - 10, (kMax - 10) / 3, -10, false}},
		{"sum saturates low", {v(kMin), v(-1)}, AudioIntegerAggregate{2, kMin, -1, kMin, kMin / 2, -1, false}},
		{"huge batch count saturates", {b(18446744073709551615ull, 0, 0, 0, 0)},
			AudioIntegerAggregate{kMaxCount, 0, 0, 0, 0, 0, false}},
		{"count reaches exactly 2^63-1", {v(1), b(kMaxCount - 1, 0, 0, 0, 0)},
			AudioIntegerAggregate{kMaxCount, 0, 1, 1, 0, 0, true}},
		{"count one past 2^63-1", {v(1), b(kMaxCount, 0, 0, 0, 0)},
			AudioIntegerAggregate{kMaxCount, 0, 1, 1, 0, 0, false}},
		{"huge batch mean uses capped count",
			{b(18446744073709551615ull, kMax, std::nullopt, std::nullopt, std::nullopt)},
			AudioIntegerAggregate{kMaxCount, 1, 1, kMax, 1, 1, false}},
		{"extremes as values", {v(kMin), v(kMax)}, AudioIntegerAggregate{2, kMin, kMax, -1, 0, kMax, true}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		AudioIntegerMetricAccumulator a;
		for (const auto &step : c.steps) {
			if (step.value)
				a.record(*step.value);
			else
				a.record(step.batch);
		}
		// The order matters: aggregate() must leave the state alone so that takeAggregate() still
		// returns the same result, after which the accumulator has to equal a new one.
		EXPECT_EQ(a.aggregate(), c.expected);
		EXPECT_EQ(a.takeAggregate(), c.expected);
		EXPECT_EQ(a, AudioIntegerMetricAccumulator());
		EXPECT_EQ(a.aggregate(), std::nullopt);
	}
}

TEST(AudioMetricsAccumulator, MetricTable)
{
	const auto cases = kAudioAggregateMetrics.cases();
	ASSERT_EQ(cases.size(), 30u);
	EXPECT_EQ(kAudioAggregateMetrics.raw(cases.front()), "localReceiveInterarrivalJitterMicroseconds");
	EXPECT_EQ(kAudioAggregateMetrics.raw(M::remoteReportedFractionLostQ8), "remoteReportedFractionLostQ8");
	EXPECT_EQ(kAudioAggregateMetrics.raw(M::echoReturnLossEnhancementMilliDecibels),
		"echoReturnLossEnhancementMilliDecibels");
	EXPECT_EQ(kAudioAggregateMetrics.raw(cases.back()), "routeHandoffNanoseconds");
	// Enumerator values run from 0 without gaps in table order. The next test relies on this when
	// it computes values from the enumerator.
	for (std::size_t i = 0; i < cases.size(); ++i)
		EXPECT_EQ(static_cast<std::size_t>(cases[i]), i);
	EXPECT_EQ(kAudioAggregateMetrics.fromRaw("routeOpenNanoseconds"), M::routeOpenNanoseconds);
	// Lookup is case-sensitive, and an unknown name gives an empty optional, while requireEnum()
	// throws for one.
	EXPECT_EQ(kAudioAggregateMetrics.fromRaw("RouteOpenNanoseconds"), std::nullopt);
	EXPECT_THROW(json::requireEnum(Json{{"m", "routeOpen"}}, "m", kAudioAggregateMetrics), JsonDecodeError);
}

TEST(AudioMetricsAccumulator, MetricsAreIndependentAndSnapshotNamesThem)
{
	AudioMetricsAccumulator acc;
	EXPECT_EQ(acc.aggregateSnapshot(), AudioMetricsAggregateSnapshot{});
	EXPECT_EQ(json::dump(acc.aggregateSnapshot().toJson()), "{}");

	// Record metric i with value i and check that only its own field moved.
	for (AudioAggregateMetric m : kAudioAggregateMetrics.cases())
		acc.record(static_cast<std::int64_t>(m) * 10, m);
	const AudioMetricsAggregateSnapshot snapshot = acc.aggregateSnapshot();
	const Json j = snapshot.toJson();
	EXPECT_EQ(j.size(), 30u);
	for (AudioAggregateMetric m : kAudioAggregateMetrics.cases()) {
		const std::string key(kAudioAggregateMetrics.raw(m));
		SCOPED_TRACE(key);
		// With one sample, minimum, maximum, sum, mean and last all equal that sample. Metric 0 is
		// still present with zeros, because presence follows the count and not the value.
		const auto expected = AudioIntegerAggregate{1, static_cast<std::int64_t>(m) * 10,
			static_cast<std::int64_t>(m) * 10, static_cast<std::int64_t>(m) * 10,
			static_cast<std::int64_t>(m) * 10, static_cast<std::int64_t>(m) * 10, true};
		EXPECT_EQ(acc.aggregate(m), expected);
		EXPECT_EQ(snapshot[m], expected);
		EXPECT_EQ(j.at(key), expected.toJson());
	}
	// Reading by member name and by enumerator must reach the same aggregate; the first and last
	// metrics pin both ends of the mapping.
	EXPECT_EQ(snapshot.renderPreLimiterPeakMagnitude, acc.aggregate(M::renderPreLimiterPeakMagnitude));
	EXPECT_EQ(snapshot.localReceiveInterarrivalJitterMicroseconds->last, 0);
	EXPECT_EQ(snapshot.routeHandoffNanoseconds->last, 290);
	EXPECT_EQ(AudioMetricsAggregateSnapshot::fromJson(j), snapshot);
}

TEST(AudioMetricsAccumulator, AggregateSnapshotJsonReading)
{
	AudioMetricsAggregateSnapshot s;
	s.jitterBufferDelayMilliseconds = AudioIntegerAggregate{2, 1, 3, 4, 2, 3, true};
	Json j = s.toJson();
	EXPECT_EQ(j.size(), 1u);
	j["notAMetric"] = 5;
	// Null reads as absent, so the result still equals s. The empty object set further down is
	// different: it counts as present and fails for its missing fields.
	j["routeOpenNanoseconds"] = nullptr;
	EXPECT_EQ(AudioMetricsAggregateSnapshot::fromJson(j), s);
	j["routeStartNanoseconds"] = Json::object();
	EXPECT_THROW(AudioMetricsAggregateSnapshot::fromJson(j), JsonDecodeError);
	EXPECT_THROW(AudioMetricsAggregateSnapshot::fromJson(Json::array()), JsonDecodeError);
}

TEST(AudioMetricsAccumulator, DirtyFlag)
{
	AudioMetricsAccumulator acc;
	EXPECT_EQ(acc.takeAggregateSnapshotIfChanged(), std::nullopt);

	// An empty batch adds no samples, yet it sets the flag, so a snapshot with nothing in it is
	// handed out once.
	acc.record(AudioWeightedIntegerSample{0, 0, std::nullopt, std::nullopt, std::nullopt, true},
		M::routeOpenNanoseconds);
	auto first = acc.takeAggregateSnapshotIfChanged();
	ASSERT_TRUE(first);
	EXPECT_EQ(*first, AudioMetricsAggregateSnapshot{});
	EXPECT_EQ(acc.takeAggregateSnapshotIfChanged(), std::nullopt);

	acc.record(4, M::captureCallbackFrames);
	(void)acc.aggregateSnapshot(); // reading does not clear the flag
	auto second = acc.takeAggregateSnapshotIfChanged();
	ASSERT_TRUE(second);
	EXPECT_EQ(second->captureCallbackFrames->sum, 4);
	EXPECT_EQ(acc.takeAggregateSnapshotIfChanged(), std::nullopt);

	// Fills both the metrics and the counter side first, so that reset() has something to clear in
	// each.
	acc.record(4, M::captureCallbackFrames);
	acc.coalesceCounters(AudioQualityCounterSnapshot{});
	acc.reset();
	EXPECT_EQ(acc, AudioMetricsAccumulator());
	EXPECT_EQ(acc.takeAggregateSnapshotIfChanged(), std::nullopt);
}

// Sets three counters from different places and leaves the rest at zero, enough to show that a
// fall in any of them affects the whole delta.
AudioQualityCounterSnapshot counters(std::uint64_t lost, std::uint64_t packets, std::uint64_t dropped = 0)
{
	AudioQualityCounterSnapshot s;
	s.jitterBuffer.lostFrames = lost;
	s.localReceiveFromRemote.rtpPackets = packets;
	s.droppedDiagnosticTraceEvents = dropped;
	return s;
}

TEST(AudioMetricsAccumulator, CoalescesCounters)
{
	struct Case {
		const char *name;
		std::vector<AudioQualityCounterSnapshot> inputs;
		// Parallel to inputs and indexed without a check, so both lists need the same length.
		std::vector<std::optional<AudioQualityCounterDelta>> outputs;
	};
	using D = AudioQualityCounterDelta;
	const std::optional<D> none;
	// An unchanged snapshot yields nothing. If one counter falls, the whole delta carries current
	// values: going from (10, 100) to (2, 150) reports 150 packets, not 50. The next snapshot (5,
	// 150) is then compared with (2, 150) and gives (3, 0).
	const Case cases[] = {
		{"first zero snapshot gives nothing, then the increase", {counters(0, 0), counters(3, 0)},
			{none, D{false, counters(3, 0)}}},
		{"first non-zero snapshot is its own delta", {counters(2, 50)}, {D{false, counters(2, 50)}}},
		{"same snapshot twice", {counters(1, 1), counters(1, 1)}, {D{false, counters(1, 1)}, none}},
		{"differences", {counters(1, 10), counters(4, 15), counters(4, 16)},
			{D{false, counters(1, 10)}, D{false, counters(3, 5)}, D{false, counters(0, 1)}}},
		{"reset carries full values, then differences from them",
			{counters(10, 100), counters(2, 150), counters(5, 150)},
			{D{false, counters(10, 100)}, D{true, counters(2, 150)}, D{false, counters(3, 0)}}},
		{"fall to zero is a reset with all zeros", {counters(1, 1), counters(0, 0)},
			{D{false, counters(1, 1)}, D{true, counters(0, 0)}}},
		{"dropped trace events count for resets", {counters(0, 5, 9), counters(0, 6, 8)},
			{D{false, counters(0, 5, 9)}, D{true, counters(0, 6, 8)}}},
		{"64-bit differences", {counters(0, 1), counters(0, 18446744073709551615ull)},
			{D{false, counters(0, 1)}, D{false, counters(0, 18446744073709551614ull)}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// One accumulator per case, kept across its inputs, since each output depends on the
		// snapshot before it.
		AudioMetricsAccumulator acc;
		for (std::size_t i = 0; i < c.inputs.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(acc.coalesceCounters(c.inputs[i]), c.outputs[i]);
		}
		EXPECT_EQ(acc.takeAggregateSnapshotIfChanged(), std::nullopt); // counters do not dirty the metrics
	}

	// A capture-side reset is not hidden by a render-side increase.
	AudioMetricsAccumulator acc;
	AudioQualityCounterSnapshot before;
	before.halCapture.callbackCount = 10;
	before.halRender.callbackCount = 10;
	acc.coalesceCounters(before);
	AudioQualityCounterSnapshot after = before;
	after.halCapture.callbackCount = 9;
	after.halRender.callbackCount = 20;
	// Capture falls from 10 to 9 while render rises from 10 to 20. Their total grows from 20 to
	// 29, so comparing totals would miss the reset; the two must be compared separately.
	EXPECT_EQ(acc.coalesceCounters(after), (D{true, after}));

	// reset() forgets the last snapshot.
	acc.reset();
	// Without the reset() this repeated snapshot would give nothing. Now it is a first snapshot
	// again, reported in full and with the reset flag false.
	EXPECT_EQ(acc.coalesceCounters(after), (D{false, after}));
}

} // namespace
} // namespace rovuzo
