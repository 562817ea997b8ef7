/*
 * Google Test cases that check how AudioQualitySummary::build turns a final sample, a route, a
 * snapshot of metric aggregates and an optional start time into a summary, and how toJson and
 * fromJson carry that summary out and back. Two sample builders feed the cases: one sets every
 * statistics flag, the other leaves them at their defaults, so a test can switch on just the input
 * it studies. The build tests look at the fields or the JSON form, and the JSON tests edit a built
 * summary and read it again. The tests share constant data and helper functions but no mutable
 * state, so they can run in any order.
 */
#include <rovuzo/core/quality/audio_quality_summary.h>

#include <gtest/gtest.h>

#include "numbered_counters.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

// Serves both as the largest input and as the value an overflowing millisecond conversion is
// expected to saturate to.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The parse result is dereferenced during static initialisation, before any test runs, so the
// literal has to stay a well-formed UUID. The two device classes differ, so a mix-up between them
// would break the comparisons with kRoute.
const AudioRouteIdentity kRoute{
	*Uuid::parse("0A1B2C3D-0000-4000-8000-00000000ABCD"), AudioDeviceClass::usb, AudioDeviceClass::bluetooth};

// Sets an encoding and a render format and leaves the rest at its defaults. The silence conversion
// reads the rate from here; 480 frames at 48000 are expected to give 10 ms, so the channel count
// of 2 does not enter the result.
AudioFormatConfiguration formatWithRenderRate(std::uint32_t rate)
{
	AudioFormatConfiguration f{AudioEncodedFormat::opus};
	f.renderFormat = AudioStreamFormat{rate, 2, AudioSampleType::float32};
	return f;
}

// A final sample that reports every group of figures.
AudioQualitySummarySample fullSample()
{
	AudioQualitySummarySample s;
	// With the start time of 1'000'000'000 used by the first test, this gives the expected
	// duration of 8'000'000'000.
	s.monotonicNanoseconds = 9'000'000'000;
	s.backend = AudioBackend::rovuzoBridge;
	s.routeReady = true;
	s.duplex = false;
	s.routeLifecycle = AudioRouteLifecycle::ready;
	s.routeFailure = AudioRouteFailure::none;
	s.format = formatWithRenderRate(48000);
	// The literals 83 (dropped trace events) and 57 (open retry attempts) expected further down
	// come from this numbering and have to change along with it.
	s.counters = testing_support::numberedCounters();
	s.hasBridgeBufferStatistics = true;
	s.hasRenderLimiterStatistics = true;
	s.hasReceiverBufferStatistics = true;
	s.hasConcealmentStatistics = true;
	// This flag and the next one open no group themselves; they add keys to groups that the flags
	// above have opened.
	s.hasCodecFECSuccessStatistics = true;
	s.hasSeparatedSilenceStatistics = true;
	s.jitterBufferMinimumDelayMilliseconds = 20;
	s.jitterBufferMaximumDelayMilliseconds = 400;
	s.jitterBufferMaximumPackets = 50;
	s.remoteReportedPacketsReceived = 999;
	// A negative value, so a conversion to an unsigned type on the way through the summary or its
	// JSON form would show.
	s.remoteReportedCumulativePacketsLost = -2;
	// The echo cancellation group has no flag of its own: a nonzero sample count makes it appear.
	s.apmStatisticsSamples = 12;
	return s;
}

// A bare sample: no optional figures, no statistics groups.
AudioQualitySummarySample bareSample()
{
	// The backend is set here, so minimalSummary has to clear it again to reach a summary without
	// optional fields.
	AudioQualitySummarySample s;
	s.monotonicNanoseconds = 5;
	s.backend = AudioBackend::legacyCoreAudio;
	return s;
}

// Where each metric's aggregate lands in the summary's JSON form.
struct MetricPlace {
	// The pointers refer to string literals, which live as long as the program, so entries can be
	// copied freely.
	AudioAggregateMetric metric;
	const char *group;
	const char *key;
};

// Drives both recording and look-up, so a metric added here is covered by the aggregate tests
// without further code. The pre-limiter peak is not listed because the summary keeps just its
// maximum rather than a whole aggregate; it has its own test.
const std::vector<MetricPlace> kMetricPlaces = {
	{AudioAggregateMetric::localReceiveInterarrivalJitterMicroseconds, "localReceiveFromRemote",
		"interarrivalJitterMicroseconds"},
	{AudioAggregateMetric::remoteReportedInterarrivalJitterMicroseconds, "remoteReportOfLocalTransmit",
		"reportedInterarrivalJitterMicroseconds"},
	{AudioAggregateMetric::remoteReportRoundTripTimeMicroseconds, "remoteReportOfLocalTransmit",
		"roundTripTimeMicroseconds"},
	{AudioAggregateMetric::remoteReportedFractionLostQ8, "remoteReportOfLocalTransmit", "reportedFractionLostQ8"},
	{AudioAggregateMetric::jitterBufferOccupancyPackets, "jitterBuffer", "occupancyPackets"},
	{AudioAggregateMetric::jitterBufferDelayMilliseconds, "jitterBuffer", "delayMilliseconds"},
	{AudioAggregateMetric::jitterBufferEstimatedJitterMilliseconds, "jitterBuffer", "estimatedJitterMilliseconds"},
	{AudioAggregateMetric::transmitPCMBufferDepthBytes, "receiverBuffers", "transmitDepthBytes"},
	{AudioAggregateMetric::playoutPCMBufferDepthBytes, "receiverBuffers", "playoutDepthBytes"},
	{AudioAggregateMetric::playoutPCMBufferMaximumBytes, "receiverBuffers", "playoutMaximumBytes"},
	{AudioAggregateMetric::captureCallbackFrames, "halCapture", "callbackFrames"},
	{AudioAggregateMetric::captureCallbackGapNanoseconds, "halCapture", "callbackGapNanoseconds"},
	{AudioAggregateMetric::renderCallbackFrames, "halRender", "callbackFrames"},
	{AudioAggregateMetric::renderCallbackGapNanoseconds, "halRender", "callbackGapNanoseconds"},
	{AudioAggregateMetric::captureConverterInputFrames, "captureConverter", "inputFramesPerInvocation"},
	{AudioAggregateMetric::captureConverterOutputFrames, "captureConverter", "outputFramesPerInvocation"},
	{AudioAggregateMetric::renderConverterInputFrames, "renderConverter", "inputFramesPerInvocation"},
	{AudioAggregateMetric::renderConverterOutputFrames, "renderConverter", "outputFramesPerInvocation"},
	{AudioAggregateMetric::echoCancellationDelayMilliseconds, "echoCancellation", "delayMilliseconds"},
	{AudioAggregateMetric::echoReturnLossMilliDecibels, "echoCancellation", "echoReturnLossMilliDecibels"},
	{AudioAggregateMetric::echoReturnLossEnhancementMilliDecibels, "echoCancellation",
		"echoReturnLossEnhancementMilliDecibels"},
	{AudioAggregateMetric::residualEchoLikelihoodMillionths, "echoCancellation",
		"residualEchoLikelihoodMillionths"},
	{AudioAggregateMetric::renderCallbackExecutionNanoseconds, "pipelineTiming",
		"renderCallbackExecutionNanoseconds"},
	{AudioAggregateMetric::captureCallbackExecutionNanoseconds, "pipelineTiming",
		"captureCallbackExecutionNanoseconds"},
	{AudioAggregateMetric::routeOpenNanoseconds, "pipelineTiming", "routeOpenNanoseconds"},
	{AudioAggregateMetric::routeStartNanoseconds, "pipelineTiming", "routeStartNanoseconds"},
	{AudioAggregateMetric::firstCaptureCallbackNanoseconds, "pipelineTiming", "firstCaptureCallbackNanoseconds"},
	{AudioAggregateMetric::firstRenderCallbackNanoseconds, "pipelineTiming", "firstRenderCallbackNanoseconds"},
	{AudioAggregateMetric::routeHandoffNanoseconds, "pipelineTiming", "routeHandoffNanoseconds"},
};

TEST(AudioQualitySummaryBuild, CountersComeFromTheFinalSample)
{
	// The empty braces pass a snapshot without aggregates, so what appears in the summary comes
	// from the sample, the route and the start time.
	const AudioQualitySummary s = AudioQualitySummary::build(fullSample(), kRoute, {}, 1'000'000'000);
	const Json j = s.toJson();
	const Json counters = testing_support::numberedCounters().toJson();

	// Every counter group lands under the summary's group of the same name.
	for (const char *group : {"localReceiveFromRemote", "remoteReportOfLocalTransmit", "localTransmitToRemote",
		     "localPlayout", "jitterBuffer", "halCapture", "halRender", "captureConverter", "renderConverter",
		     "bridgeBuffers", "renderLimiter", "receiverBuffers", "concealment"}) {
		SCOPED_TRACE(group);
		// Walks the keys of the counters and not those of the summary, because a summary group may
		// hold more, such as the configured jitter buffer limits or the silence in milliseconds.
		for (const auto &[key, value] : counters[group].items())
			EXPECT_EQ(j[group][key], value) << key;
	}
	// The names differ here: in the summary the key routeLifecycle holds the state, so the
	// counters of that name move to routeLifecycleCounters.
	EXPECT_EQ(j["routeLifecycleCounters"], counters["routeLifecycle"]);
	EXPECT_EQ(s.droppedDiagnosticTraceEvents, 83u);

	EXPECT_EQ(s.schemaVersion, 8);
	EXPECT_EQ(s.durationNanoseconds, std::uint64_t{8'000'000'000});
	EXPECT_EQ(s.backend, AudioBackend::rovuzoBridge);
	EXPECT_EQ(s.routeReady, true);
	EXPECT_EQ(s.duplex, false);
	EXPECT_EQ(s.routeLifecycle, AudioRouteLifecycle::ready);
	EXPECT_EQ(s.routeFailure, AudioRouteFailure::none);
	EXPECT_EQ(s.route, kRoute);
	EXPECT_EQ(s.format, formatWithRenderRate(48000));
	EXPECT_EQ(s.remoteReportOfLocalTransmit.reportedPacketsReceived, std::uint64_t{999});
	EXPECT_EQ(s.remoteReportOfLocalTransmit.reportedCumulativePacketsLost, std::int64_t{-2});
	EXPECT_EQ(s.jitterBuffer.configuredMinimumDelayMilliseconds, std::uint32_t{20});
	EXPECT_EQ(s.jitterBuffer.configuredMaximumDelayMilliseconds, std::uint32_t{400});
	EXPECT_EQ(s.jitterBuffer.configuredMaximumPackets, std::uint32_t{50});
	// An ASSERT rather than an EXPECT, because the next line dereferences the optional and must
	// not run when it is empty.
	ASSERT_TRUE(s.echoCancellation.has_value());
	EXPECT_EQ(s.echoCancellation->statisticsSamples, 12u);
	// No timing aggregate recorded: no timing record.
	EXPECT_FALSE(s.pipelineTiming.has_value());

	EXPECT_EQ(AudioQualitySummary::fromJson(j), s);
}

TEST(AudioQualitySummaryBuild, AggregatesComeFromTheAccumulator)
{
	// Each metric gets its own pair of values: the first 100 and 101, the second 200 and 201, and
	// so on. No two aggregates are alike, so a metric written under another's key fails the
	// comparison.
	AudioMetricsAccumulator acc;
	std::int64_t value = 100;
	for (const MetricPlace &p : kMetricPlaces) {
		acc.record(value, p.metric);
		acc.record(value + 1, p.metric);
		value += 100;
	}
	const AudioMetricsAggregateSnapshot aggregates = acc.aggregateSnapshot();
	const Json j = AudioQualitySummary::build(fullSample(), kRoute, aggregates, 0).toJson();
	for (const MetricPlace &p : kMetricPlaces) {
		SCOPED_TRACE(p.key);
		// Both ASSERTs come before the indexing below, since j is const and a look-up cannot add a
		// missing key.
		ASSERT_TRUE(j.contains(p.group));
		ASSERT_TRUE(j[p.group].contains(p.key));
		EXPECT_EQ(j[p.group][p.key], aggregates[p.metric]->toJson());
	}
	EXPECT_EQ(AudioQualitySummary::fromJson(j).toJson(), j);

	// Each aggregate is left out when its metric was never recorded.
	const Json none = AudioQualitySummary::build(fullSample(), kRoute, {}, 0).toJson();
	for (const MetricPlace &p : kMetricPlaces) {
		// The guard is needed for pipelineTiming, which is absent as a whole when none of its
		// metrics was recorded. The other groups are present through the full sample and must
		// merely lack the aggregate key.
		if (none.contains(p.group)) {
			EXPECT_FALSE(none[p.group].contains(p.key)) << p.key;
		}
	}
}

// Checks the flags in three steps: with none set, with one group opened at a time, and with just
// the two flags that extend other groups.
TEST(AudioQualitySummaryBuild, StatisticsFlagsGateTheirGroups)
{
	// A sample without any statistics group and no echo-canceller samples.
	const Json bare = AudioQualitySummary::build(bareSample(), kRoute, {}, std::nullopt).toJson();
	// Absent values must leave no key at all, not a null one. The start time is nullopt here,
	// which is why the duration is missing as well.
	for (const char *key : {"bridgeBuffers", "renderLimiter", "receiverBuffers", "concealment", "echoCancellation",
		     "pipelineTiming", "routeLifecycle", "routeLifecycleCounters", "durationNanoseconds", "routeReady",
		     "duplex", "routeFailure", "format"})
		EXPECT_FALSE(bare.contains(key)) << key;
	EXPECT_EQ(bare["backend"], "legacyCoreAudio");
	// The route is an argument of build and not part of the sample, so even a bare sample yields
	// it.
	EXPECT_TRUE(bare.contains("route"));
	EXPECT_FALSE(bare["remoteReportOfLocalTransmit"].contains("reportedPacketsReceived"));
	EXPECT_FALSE(bare["remoteReportOfLocalTransmit"].contains("reportedCumulativePacketsLost"));
	EXPECT_FALSE(bare["jitterBuffer"].contains("configuredMaximumPackets"));

	struct Case {
		const char *name;
		// A plain function pointer is enough because the lambdas in the table capture nothing.
		void (*set)(AudioQualitySummarySample &);
		const char *group;
		std::size_t keys; // keys of the group, none recorded aggregates
	};
	// The key counts show what the extending flags add: separated silence takes bridgeBuffers from
	// 6 to 8 keys and receiverBuffers from 9 to 10, and FEC success takes concealment from 6 to 7.
	// A new field in one of these groups needs its count raised here.
	const Case cases[] = {
		{"bridge", [](AudioQualitySummarySample &s) { s.hasBridgeBufferStatistics = true; }, "bridgeBuffers",
			6},
		{"bridge+silence",
			[](AudioQualitySummarySample &s) {
				s.hasBridgeBufferStatistics = true;
				s.hasSeparatedSilenceStatistics = true;
			},
			"bridgeBuffers", 8},
		{"limiter", [](AudioQualitySummarySample &s) { s.hasRenderLimiterStatistics = true; }, "renderLimiter",
			3},
		{"receiver", [](AudioQualitySummarySample &s) { s.hasReceiverBufferStatistics = true; },
			"receiverBuffers", 9},
		{"receiver+silence",
			[](AudioQualitySummarySample &s) {
				s.hasReceiverBufferStatistics = true;
				s.hasSeparatedSilenceStatistics = true;
			},
			"receiverBuffers", 10},
		{"concealment", [](AudioQualitySummarySample &s) { s.hasConcealmentStatistics = true; }, "concealment",
			6},
		{"concealment+fec",
			[](AudioQualitySummarySample &s) {
				s.hasConcealmentStatistics = true;
				s.hasCodecFECSuccessStatistics = true;
			},
			"concealment", 7},
		{"echo", [](AudioQualitySummarySample &s) { s.apmStatisticsSamples = 1; }, "echoCancellation", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AudioQualitySummarySample sample = bareSample();
		// The counters are filled in for every case, so a group that stays closed shows that its
		// flag decides and not whether its counters are zero.
		sample.counters = testing_support::numberedCounters();
		c.set(sample);
		const Json j = AudioQualitySummary::build(sample, kRoute, {}, std::nullopt).toJson();
		ASSERT_TRUE(j.contains(c.group));
		EXPECT_EQ(j[c.group].size(), c.keys);
		// Exactly the group under test may be open. The names are compared through std::string
		// because comparing two char pointers would compare addresses.
		for (const char *other :
			{"bridgeBuffers", "renderLimiter", "receiverBuffers", "concealment", "echoCancellation"})
			if (std::string(other) != c.group) {
				EXPECT_FALSE(j.contains(other)) << other;
			}
	}

	// The silence and FEC flags alone open no group.
	AudioQualitySummarySample flagsOnly = bareSample();
	flagsOnly.hasSeparatedSilenceStatistics = true;
	flagsOnly.hasCodecFECSuccessStatistics = true;
	const Json j = AudioQualitySummary::build(flagsOnly, kRoute, {}, std::nullopt).toJson();
	EXPECT_FALSE(j.contains("bridgeBuffers"));
	EXPECT_FALSE(j.contains("receiverBuffers"));
	EXPECT_FALSE(j.contains("concealment"));
}

// The lifecycle counters are tied to the lifecycle state, while the route failure is reported on
// its own. The same sample is built twice, and setting the state is the sole change between the
// two.
TEST(AudioQualitySummaryBuild, RouteLifecycleCountersFollowTheLifecycleState)
{
	AudioQualitySummarySample s = bareSample();
	s.counters = testing_support::numberedCounters();
	s.routeFailure = AudioRouteFailure::open;
	Json j = AudioQualitySummary::build(s, kRoute, {}, std::nullopt).toJson();
	EXPECT_FALSE(j.contains("routeLifecycle"));
	EXPECT_FALSE(j.contains("routeLifecycleCounters"));
	EXPECT_EQ(j["routeFailure"], "open");

	s.routeLifecycle = AudioRouteLifecycle::retrying;
	j = AudioQualitySummary::build(s, kRoute, {}, std::nullopt).toJson();
	EXPECT_EQ(j["routeLifecycle"], "retrying");
	EXPECT_EQ(j["routeLifecycleCounters"]["openRetryAttempts"], 57);
}

// The expected value is frames * 1000 / rate, rounded down: 479 * 1000 / 48000 is 9.97 and gives
// 9. Without a usable render rate the result is 0.
TEST(AudioQualitySummaryBuild, SilenceInsertedMilliseconds)
{
	struct Case {
		const char *name;
		std::uint64_t frames;
		std::optional<AudioFormatConfiguration> format;
		std::uint64_t expected;
	};
	// The last three cases sit at the overflow limit. kMaxU64 / 1000 is 18446744073709551, whose
	// product with 1000 still fits in 64 bits; one frame more does not. The result then is kMaxU64
	// itself, not divided by the rate, even where the exact quotient would have fitted.
	const Case cases[] = {
		{"480 at 48 kHz", 480, formatWithRenderRate(48000), 10},
		{"479 at 48 kHz rounds down", 479, formatWithRenderRate(48000), 9},
		{"8 kHz", 8000, formatWithRenderRate(8000), 1000},
		{"no format", 480, std::nullopt, 0},
		{"no render format", 480, AudioFormatConfiguration{AudioEncodedFormat::g722}, 0},
		{"render rate 0", 480, formatWithRenderRate(0), 0},
		{"largest product that fits", kMaxU64 / 1000, formatWithRenderRate(1000), kMaxU64 / 1000},
		{"product overflows", kMaxU64 / 1000 + 1, formatWithRenderRate(48000), kMaxU64},
		{"largest frame count", kMaxU64, formatWithRenderRate(4294967295u), kMaxU64},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AudioQualitySummarySample s = bareSample();
		s.counters.localPlayout.silenceInsertedFrames = c.frames;
		s.format = c.format;
		const AudioQualitySummary summary = AudioQualitySummary::build(s, kRoute, {}, std::nullopt);
		EXPECT_EQ(summary.localPlayout.silenceInsertedMilliseconds, c.expected);
		// The frame count has to pass through unchanged, also when the milliseconds saturate.
		EXPECT_EQ(summary.localPlayout.silenceInsertedFrames, c.frames);
	}
}

TEST(AudioQualitySummaryBuild, DurationFromTheFirstAcceptedSample)
{
	struct Case {
		std::optional<std::uint64_t> started;
		std::uint64_t finalTime;
		std::optional<std::uint64_t> expected;
	};
	// A start later than the final time gives no duration, since the unsigned difference 61'000 -
	// 61'001 would wrap to a huge number. Equal times give a present 0, which is distinct from an
	// absent duration.
	const Case cases[] = {
		{1'000, 61'000, 60'000},
		{std::nullopt, 61'000, std::nullopt},
		{61'001, 61'000, std::nullopt}, // final sample earlier than the first
		{61'000, 61'000, 0},
		{0, kMaxU64, kMaxU64},
	};
	for (const Case &c : cases) {
		AudioQualitySummarySample s = bareSample();
		s.monotonicNanoseconds = c.finalTime;
		EXPECT_EQ(AudioQualitySummary::build(s, kRoute, {}, c.started).durationNanoseconds, c.expected)
			<< c.finalTime;
	}
}

TEST(AudioQualitySummaryBuild, PreLimiterPeakIsTheAggregateMaximum)
{
	struct Case {
		const char *name;
		std::vector<std::int64_t> peaks;
		std::optional<std::uint64_t> expected;
	};
	// The expected peak is unsigned, so a negative maximum (-1 for the peaks -5 and -1) has no
	// valid form and is left out. A recorded 0 is kept, because it differs from having no
	// aggregate.
	const Case cases[] = {
		{"no aggregate", {}, std::nullopt},
		{"largest peak", {1200, 32767, 500}, 32767},
		{"zero", {0}, 0},
		{"negative maximum", {-5, -1}, std::nullopt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AudioMetricsAccumulator acc;
		for (std::int64_t p : c.peaks)
			acc.record(p, AudioAggregateMetric::renderPreLimiterPeakMagnitude);
		AudioQualitySummarySample s = bareSample();
		s.hasRenderLimiterStatistics = true;
		const auto summary = AudioQualitySummary::build(s, kRoute, acc.aggregateSnapshot(), std::nullopt);
		// The flag alone opens the limiter group, so it must exist even in the cases where the
		// peak inside it is absent.
		ASSERT_TRUE(summary.renderLimiter.has_value());
		EXPECT_EQ(summary.renderLimiter->preLimiterPeakMagnitude, c.expected);
	}
}

// One recorded timing metric is enough to create the record, and the metrics without samples add
// no keys to it.
TEST(AudioQualitySummaryBuild, PipelineTimingOnlyWithSamples)
{
	AudioMetricsAccumulator acc;
	acc.record(2'500'000, AudioAggregateMetric::routeHandoffNanoseconds);
	const auto s = AudioQualitySummary::build(bareSample(), kRoute, acc.aggregateSnapshot(), std::nullopt);
	ASSERT_TRUE(s.pipelineTiming.has_value());
	EXPECT_EQ(s.toJson()["pipelineTiming"].size(), 1u);
	EXPECT_EQ(s.pipelineTiming->routeHandoffNanoseconds->last, 2'500'000);
}

// The smallest summary: every optional field absent.
AudioQualitySummary minimalSummary()
{
	AudioQualitySummary s = AudioQualitySummary::build(bareSample(), kRoute, {}, std::nullopt);
	// build fills in these two even for a bare sample, so they are cleared afterwards.
	s.backend.reset();
	s.route.reset();
	return s;
}

TEST(AudioQualitySummaryJson, MinimalSummaryHasElevenKeys)
{
	const AudioQualitySummary s = minimalSummary();
	const Json j = s.toJson();
	std::vector<std::string> keys;
	for (const auto &[k, v] : j.items())
		keys.push_back(k);
	// The comparison is order-sensitive: the list is alphabetical and relies on the JSON object
	// yielding its keys in sorted order. A new required key must be inserted at its sorted place.
	EXPECT_EQ(keys,
		(std::vector<std::string>{"captureConverter", "droppedDiagnosticTraceEvents", "halCapture", "halRender",
			"jitterBuffer", "localPlayout", "localReceiveFromRemote", "localTransmitToRemote",
			"remoteReportOfLocalTransmit", "renderConverter", "schemaVersion"}));
	EXPECT_EQ(AudioQualitySummary::fromJson(j), s);

	// Each required key is needed; a null one counts as missing.
	for (const std::string &key : keys) {
		SCOPED_TRACE(key);
		Json missing = j;
		missing.erase(key);
		EXPECT_THROW(AudioQualitySummary::fromJson(missing), JsonDecodeError);
		Json null = j;
		null[key] = nullptr;
		EXPECT_THROW(AudioQualitySummary::fromJson(null), JsonDecodeError);
	}
}

TEST(AudioQualitySummaryJson, OptionalKeysMayBeMissingOrNull)
{
	AudioMetricsAccumulator acc;
	// Recording every metric also opens pipelineTiming, which the full sample alone does not
	// produce.
	for (const MetricPlace &p : kMetricPlaces)
		acc.record(7, p.metric);
	const AudioQualitySummary full = AudioQualitySummary::build(fullSample(), kRoute, acc.aggregateSnapshot(), 0);
	const Json j = full.toJson();
	// The 11 required keys of the minimal summary plus the 15 optional ones listed below.
	EXPECT_EQ(j.size(), 26u);
	EXPECT_EQ(AudioQualitySummary::fromJson(j), full);

	// Reading treats these keys independently of one another. The lifecycle state can be missing
	// while its counters are present, although build ties the two together.
	for (const char *key : {"durationNanoseconds", "backend", "routeReady", "duplex", "routeLifecycle",
		     "routeFailure", "routeLifecycleCounters", "route", "format", "bridgeBuffers", "renderLimiter",
		     "receiverBuffers", "concealment", "echoCancellation", "pipelineTiming"}) {
		SCOPED_TRACE(key);
		Json missing = j;
		missing.erase(key);
		const AudioQualitySummary read = AudioQualitySummary::fromJson(missing);
		// Dropping the key must show in equality, and writing the result again must leave the key
		// out instead of storing null.
		EXPECT_NE(read, full);
		EXPECT_EQ(read.toJson(), missing);
		Json null = j;
		null[key] = nullptr;
		EXPECT_EQ(AudioQualitySummary::fromJson(null), read);
	}

	Json extra = j;
	// Unknown keys are ignored on reading, so a summary with additional fields can still be
	// decoded.
	extra["laterField"] = Json::array({1, 2});
	EXPECT_EQ(AudioQualitySummary::fromJson(extra), full);
}

TEST(AudioQualitySummaryJson, SchemaVersionIsReadAsStored)
{
	// Any integer is accepted and written back as it was, including versions other than the 8 that
	// build stores. Reading therefore does not reject or upgrade a summary by its version.
	for (std::int64_t version : {7, 9, 0, -1}) {
		Json j = minimalSummary().toJson();
		j["schemaVersion"] = version;
		const AudioQualitySummary s = AudioQualitySummary::fromJson(j);
		EXPECT_EQ(s.schemaVersion, version);
		EXPECT_EQ(s.toJson(), j);
	}
	// Text, a fraction and a boolean are refused rather than converted to an integer.
	for (const Json &bad : {Json("8"), Json(8.5), Json(true)}) {
		Json j = minimalSummary().toJson();
		j["schemaVersion"] = bad;
		EXPECT_THROW(AudioQualitySummary::fromJson(j), JsonDecodeError) << bad.dump();
	}
}

TEST(AudioQualitySummaryJson, EnumerationsAndNestedRecordsAreStrict)
{
	const Json base = AudioQualitySummary::build(fullSample(), kRoute, {}, 0).toJson();
	struct Case {
		const char *name;
		// Takes its argument by value and returns the edited copy, so base stays intact for the
		// next case.
		Json (*edit)(Json);
		bool reads;
	};
	// Enumeration names must match exactly, including upper and lower case. Numbers in text form,
	// negative values for unsigned counters and missing counters inside a nested group make the
	// whole read fail; nothing falls back to a default.
	const Case cases[] = {
		{"backend unknown",
			[](Json j) {
				j["backend"] = "unknown";
				return j;
			},
			true},
		{"backend Unknown",
			[](Json j) {
				j["backend"] = "Unknown";
				return j;
			},
			false},
		{"backend number",
			[](Json j) {
				j["backend"] = 1;
				return j;
			},
			false},
		{"lifecycle READY",
			[](Json j) {
				j["routeLifecycle"] = "READY";
				return j;
			},
			false},
		{"failure unmatched",
			[](Json j) {
				j["routeFailure"] = "timeout";
				return j;
			},
			false},
		{"route device class",
			[](Json j) {
				j["route"]["renderDeviceClass"] = "hdmi";
				return j;
			},
			false},
		{"route id",
			[](Json j) {
				j["route"]["routeInstanceId"] = "not-a-uuid";
				return j;
			},
			false},
		{"format encoding",
			[](Json j) {
				j["format"]["encodedFormat"] = "Opus";
				return j;
			},
			false},
		{"routeReady text",
			[](Json j) {
				j["routeReady"] = "true";
				return j;
			},
			false},
		{"duration negative",
			[](Json j) {
				j["durationNanoseconds"] = -1;
				return j;
			},
			false},
		{"layer counter negative",
			[](Json j) {
				j["halRender"]["callbackCount"] = -4;
				return j;
			},
			false},
		{"layer counter missing",
			[](Json j) {
				j["localPlayout"].erase("decodedFrames");
				return j;
			},
			false},
		{"lifecycle counters missing key",
			[](Json j) {
				j["routeLifecycleCounters"].erase("openRetryAttempts");
				return j;
			},
			false},
		{"layer not an object",
			[](Json j) {
				j["jitterBuffer"] = Json::array();
				return j;
			},
			false},
		{"dropped events text",
			[](Json j) {
				j["droppedDiagnosticTraceEvents"] = "3";
				return j;
			},
			false},
		{"largest dropped count",
			[](Json j) {
				// The full unsigned 64-bit range has to survive the round trip, so the reader may
				// not go through a signed type.
				j["droppedDiagnosticTraceEvents"] = kMaxU64;
				return j;
			},
			true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Json j = c.edit(base);
		if (c.reads)
			EXPECT_EQ(AudioQualitySummary::fromJson(j).toJson(), j);
		else
			EXPECT_THROW(AudioQualitySummary::fromJson(j), JsonDecodeError);
	}
	// Depends on the "backend unknown" case staying first in the table. The text must decode to
	// the enumerator of that name, not to an absent backend.
	EXPECT_EQ(AudioQualitySummary::fromJson(cases[0].edit(base)).backend, AudioBackend::unknown);
	EXPECT_THROW(AudioQualitySummary::fromJson(Json::array()), JsonDecodeError);
}

TEST(AudioQualitySummaryJson, EqualityDistinguishesAbsentFromPresent)
{
	const AudioQualitySummary a = minimalSummary();
	AudioQualitySummary b = a;
	// A present 0 is not the same as no duration, just as the empty timing record below is not the
	// same as no record.
	b.durationNanoseconds = 0;
	EXPECT_NE(a, b);
	b = a;
	b.pipelineTiming = AudioPipelineTimingMetrics{};
	EXPECT_NE(a, b);
	b = a;
	// A counter nested in a group that is not optional must take part in the comparison too.
	b.halRender.statusErrorEvents = 1;
	EXPECT_NE(a, b);
	b = a;
	EXPECT_EQ(a, b);
}

} // namespace
} // namespace rovuzo
