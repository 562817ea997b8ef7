/*
 * Checks the accumulator that turns a stream of quality snapshots into text lines about audio
 * delay. Snapshots go in through ingest one at a time, and a call returns a line when at least 60
 * seconds have passed since the interval began and tracked metrics were collected in it, or when
 * the final snapshot closes a session that already has some. Interval lines cover the samples
 * since the last line, the final line covers the whole session. Metrics print as mean/maximum, and
 * fields without data print as na. The accumulator keeps state between calls, so the order of
 * samples within a test matters.
 */
#include <rovuzo/core/quality/audio_delay_log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {
namespace {

using Metric = AudioAggregateMetric;

constexpr std::uint64_t kSecond = 1'000'000'000ull;

// Input for one ingest call together with the line it must return. The defaults let a test name
// only the fields it cares about, and a line left unset means that no output is expected.
struct Sample {
	std::uint64_t nanoseconds;
	std::map<Metric, std::int64_t> metrics = {};
	bool final = false;
	std::optional<AudioFormatConfiguration> format = std::nullopt;
	std::optional<std::int64_t> farLost = std::nullopt;
	std::uint64_t rxLost = 0, txUnderruns = 0, playoutUnderruns = 0;
	std::optional<std::string> line = std::nullopt; // expected result
};

AudioQualitySourceSnapshot snapshot(const Sample &s)
{
	AudioQualitySourceSnapshot snap;
	// Call 7 and generation 3 match the accumulators built with (7, 3) in most tests.
	snap.engineCallId = 7;
	snap.audioSessionGeneration = 3;
	snap.monotonicNanoseconds = s.nanoseconds;
	snap.isFinal = s.final;
	snap.format = s.format;
	snap.remoteReportedCumulativePacketsLost = s.farLost;
	snap.aggregateSamples = s.metrics;
	snap.counters.localReceiveFromRemote.locallyObservedLostPackets = s.rxLost;
	snap.counters.receiverBuffers.transmitUnderrunEvents = s.txUnderruns;
	snap.counters.receiverBuffers.playoutUnderrunEvents = s.playoutUnderruns;
	// Batches are not read by the delay log.
	snap.weightedAggregateSamples[Metric::jitterBufferDelayMilliseconds] = {5, 5000, 1000, 1000, 1000, true};
	return snap;
}

// A line with every field "na"/0 except those given.
std::string expectedLine(std::string t, std::string final, std::string jb, std::string rest = "")
{
	// t is whole seconds since the first sample, rounded down, and jb is the mean/maximum pair of
	// the jitter buffer delay.
	std::string s = "Audio delay call=7 t=" + t + " final=" + final + " jb_ms=" + jb;
	if (rest.empty())
		rest = "jb_pkts=na rx_jitter_ms=na rx_lost=0 playout_ms=na tx_queue_ms=na rtt_ms=na far_lost=na "
		       "far_loss_max_pct=na far_jitter_ms=na underruns_tx=0 underruns_playout=0";
	return s + " " + rest;
}

// The capture format later scales the transmit queue and the render format scales playout. Either
// may be left out.
AudioFormatConfiguration format(std::optional<AudioStreamFormat> capture, std::optional<AudioStreamFormat> render)
{
	AudioFormatConfiguration f{AudioEncodedFormat::opus};
	f.captureFormat = capture;
	f.renderFormat = render;
	return f;
}

struct Scenario {
	const char *name;
	std::vector<Sample> samples;
};

TEST(AudioDelayLog, Scenarios)
{
	const auto jb = [](std::int64_t v) {
		return std::map<Metric, std::int64_t>{{Metric::jitterBufferDelayMilliseconds, v}};
	};
	// Metrics that the delay log does not report. They must neither start a line nor count as
	// data.
	const std::map<Metric, std::int64_t> untracked{
		{Metric::captureCallbackFrames, 480}, {Metric::echoReturnLossMilliDecibels, 9}};
	// First scenario: 10, 20, 30 and 41 average 25.25, giving 25/41 at 60 s. The sample at 60 s
	// belongs to that interval, and the next one holds 5 and 6, giving 6/6. The final line
	// averages all six: 112/6 is 18.67, so 19/41. Where time runs backwards, elapsed time counts
	// as 0. An empty interval at 130 s does not restart the clock, so the next tracked sample at
	// 131 s reports at once. In the last scenario INT64_MAX + 1 wraps to INT64_MIN, whose half is
	// the mean.
	const Scenario scenarios[] = {
		{"interval boundaries restart at the reporting sample",
			{
				{.nanoseconds = 0, .metrics = jb(10)},
				{.nanoseconds = 30 * kSecond, .metrics = jb(20)},
				{.nanoseconds = 59'900'000'000ull, .metrics = jb(30)},
				{.nanoseconds = 60 * kSecond,
					.metrics = jb(41),
					.line = expectedLine("60", "0", "25/41")},
				{.nanoseconds = 119 * kSecond, .metrics = jb(5)},
				{.nanoseconds = 120 * kSecond - 1},
				{.nanoseconds = 120 * kSecond,
					.metrics = jb(6),
					.line = expectedLine("120", "0", "6/6")},
				// Final without metrics: the whole session.
				{.nanoseconds = 121'500'000'000ull,
					.final = true,
					.line = expectedLine("121", "1", "19/41")},
			}},
		{"no tracked metric, no line",
			{
				{.nanoseconds = 0, .metrics = untracked},
				{.nanoseconds = 70 * kSecond, .metrics = untracked},
				{.nanoseconds = 200 * kSecond, .metrics = untracked, .final = true},
			}},
		{"final sample bringing the first metric gives no line",
			{
				{.nanoseconds = 0},
				{.nanoseconds = 90 * kSecond},
				{.nanoseconds = 95 * kSecond, .metrics = jb(5), .final = true},
			}},
		{"a boundary sample without metrics still reports the interval",
			{
				{.nanoseconds = 10 * kSecond, .metrics = jb(1)},
				{.nanoseconds = 70 * kSecond,
					.metrics = untracked,
					.line = expectedLine("60", "0", "1/1")},
				// The emptied interval gives nothing at the next boundary.
				{.nanoseconds = 130 * kSecond, .metrics = untracked},
				{.nanoseconds = 131 * kSecond,
					.metrics = jb(2),
					.line = expectedLine("121", "0", "2/2")},
				{.nanoseconds = 190 * kSecond, .metrics = jb(3)},
				{.nanoseconds = 191 * kSecond,
					.metrics = jb(4),
					.line = expectedLine("181", "0", "4/4")},
			}},
		{"time below the interval start",
			{
				{.nanoseconds = 100 * kSecond, .metrics = jb(1)},
				{.nanoseconds = 50 * kSecond, .metrics = jb(2)},
				{.nanoseconds = 160 * kSecond,
					.metrics = jb(3),
					.line = expectedLine("60", "0", "2/3")},
				{.nanoseconds = 20 * kSecond, .final = true, .line = expectedLine("0", "1", "2/3")},
			}},
		{"halves away from zero, wrapping sum",
			{
				{.nanoseconds = 0, .metrics = jb(1)},
				{.nanoseconds = 60 * kSecond, .metrics = jb(2), .line = expectedLine("60", "0", "2/2")},
				{.nanoseconds = 61 * kSecond, .metrics = jb(-1)},
				{.nanoseconds = 121 * kSecond,
					.metrics = jb(-2),
					.line = expectedLine("121", "0", "-2/-1")},
				{.nanoseconds = 122 * kSecond, .metrics = jb(INT64_MAX)},
				{.nanoseconds = 182 * kSecond,
					.metrics = jb(1),
					.line = expectedLine("182", "0", "-4611686018427387904/9223372036854775808")},
			}},
	};
	for (const auto &s : scenarios) {
		SCOPED_TRACE(s.name);
		// A fresh accumulator per scenario, since interval and session totals carry over between
		// samples.
		AudioDelayLogAccumulator log(7, 3);
		for (std::size_t i = 0; i < s.samples.size(); ++i) {
			SCOPED_TRACE(i);
			// Compares samples without an expected line too, so a line that comes too early or
			// twice fails here.
			EXPECT_EQ(log.ingest(snapshot(s.samples[i])), s.samples[i].line);
		}
	}
}

TEST(AudioDelayLog, EveryField)
{
	const AudioStreamFormat render{48000, 1, AudioSampleType::signedInteger16}; // 96 bytes per ms
	const AudioStreamFormat capture{16000, 1, AudioSampleType::float32};        // 64 bytes per ms
	// Identity differs from what snapshot() fills in, to show that the printed call number comes
	// from the constructor.
	AudioDelayLogAccumulator log(-12, 1);
	Sample first{.nanoseconds = 0,
		.metrics = {{Metric::jitterBufferDelayMilliseconds, 40}, {Metric::jitterBufferOccupancyPackets, 3},
			{Metric::localReceiveInterarrivalJitterMicroseconds, 12300},
			{Metric::playoutPCMBufferDepthBytes, 960}, {Metric::transmitPCMBufferDepthBytes, 640},
			{Metric::remoteReportRoundTripTimeMicroseconds, 50000},
			{Metric::remoteReportedInterarrivalJitterMicroseconds, 1500},
			{Metric::remoteReportedFractionLostQ8, 10}},
		.format = format(capture, render),
		.farLost = 3};
	// Means and maxima cover both samples: 3 and 4 packets give 3.5, printed as 4/4, and 12300 and
	// 40100 microseconds give 26.2/40.1. Playout depths of 960 and 1920 bytes average 1440, which
	// at 96 bytes per ms is 15/20. The format and far_lost are not repeated here and are kept from
	// the first sample.
	Sample second{.nanoseconds = 75 * kSecond,
		.metrics = {{Metric::jitterBufferOccupancyPackets, 4},
			{Metric::localReceiveInterarrivalJitterMicroseconds, 40100},
			{Metric::playoutPCMBufferDepthBytes, 1920}, {Metric::remoteReportedFractionLostQ8, 64}},
		.rxLost = 17,
		.txUnderruns = 2,
		.playoutUnderruns = 5};
	auto firstSnapshot = snapshot(first);
	// Only the first snapshot gets the matching call number. The second keeps 7, and the line
	// still says -12.
	firstSnapshot.engineCallId = -12;
	EXPECT_EQ(log.ingest(firstSnapshot), std::nullopt);
	// The far loss maximum of 64 in 256ths prints as 25 percent. Metrics seen only in the first
	// sample, such as the 640 transmit bytes at 64 bytes per ms, still give 10/10.
	EXPECT_EQ(log.ingest(snapshot(second)),
		"Audio delay call=-12 t=75 final=0 jb_ms=40/40 jb_pkts=4/4 rx_jitter_ms=26.2/40.1 rx_lost=17 "
		"playout_ms=15/20 tx_queue_ms=10/10 rtt_ms=50.0/50.0 far_lost=3 far_loss_max_pct=25 "
		"far_jitter_ms=1.5/1.5 underruns_tx=2 underruns_playout=5");
	EXPECT_EQ(log.engineCallId(), -12);
	EXPECT_EQ(log.audioSessionGeneration(), 1u);
}

TEST(AudioDelayLog, FarLossPercent)
{
	struct Case {
		std::int64_t q8;
		const char *percent;
	};
	// The percentage is q8 * 100 / 256 rounded to the nearest whole number, halves away from zero:
	// 2 gives 0.78 and prints 1, 32 gives 12.5 and prints 13, and -2 gives -0.78 and prints -1.
	const Case cases[] = {{64, "25"}, {1, "0"}, {2, "1"}, {32, "13"}, {256, "100"}, {0, "0"}, {-2, "-1"}};
	for (const auto &c : cases) {
		AudioDelayLogAccumulator log(7, 3);
		log.ingest(snapshot({.nanoseconds = 0, .metrics = {{Metric::remoteReportedFractionLostQ8, c.q8}}}));
		// Carries no metrics; its only job is to reach the 60 s mark and release the line.
		const auto line = log.ingest(snapshot({.nanoseconds = 60 * kSecond}));
		ASSERT_TRUE(line);
		// The spaces on both sides make the match exact, otherwise an expected 1 would also be
		// found in 13 or 100.
		EXPECT_NE(line->find(std::string(" far_loss_max_pct=") + c.percent + " "), std::string::npos)
			<< c.q8 << ": " << *line;
	}
}

TEST(AudioDelayLog, BufferScales)
{
	struct Case {
		const char *name;
		std::optional<AudioFormatConfiguration> format;
		std::int64_t depth;
		const char *playout;
		const char *txQueue;
	};
	const AudioStreamFormat s16mono48{48000, 1, AudioSampleType::signedInteger16};
	const AudioStreamFormat f32stereo48{48000, 2, AudioSampleType::float32};
	// A depth is divided by the bytes per millisecond of its own direction. 960 bytes are 10 ms in
	// 16-bit mono at 48 kHz (96 bytes per ms) and 2.5 ms, printed as 3, in 32-bit float stereo
	// (384 bytes per ms). A format with zero rate, zero channels or unknown sample type gives na
	// for that direction and leaves the other alone. -38 bytes are about -0.4 ms and must print 0,
	// not -0.
	const Case cases[] = {
		{"no format", std::nullopt, 960, "na", "na"},
		{"render only", format(std::nullopt, s16mono48), 960, "10/10", "na"},
		{"both", format(f32stereo48, s16mono48), 960, "10/10", "3/3"},
		{"no channels", format(AudioStreamFormat{48000, 0, AudioSampleType::float32}, s16mono48), 960, "10/10",
			"na"},
		{"no rate", format(s16mono48, AudioStreamFormat{0, 1, AudioSampleType::signedInteger16}), 960, "na",
			"10/10"},
		{"unknown sample type", format(s16mono48, AudioStreamFormat{48000, 1, AudioSampleType::unknown}), 960,
			"na", "10/10"},
		{"small negative mean rounds to 0", format(s16mono48, s16mono48), -38, "0/0", "0/0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		AudioDelayLogAccumulator log(7, 3);
		log.ingest(snapshot({.nanoseconds = 0,
			.metrics = {{Metric::playoutPCMBufferDepthBytes, c.depth},
				{Metric::transmitPCMBufferDepthBytes, c.depth}},
			.format = c.format}));
		const auto line = log.ingest(snapshot({.nanoseconds = 60 * kSecond}));
		ASSERT_TRUE(line);
		EXPECT_NE(line->find(std::string(" playout_ms=") + c.playout + " tx_queue_ms=" + c.txQueue + " "),
			std::string::npos)
			<< *line;
	}

	// The last format seen is kept when later samples carry none.
	AudioDelayLogAccumulator log(7, 3);
	log.ingest(snapshot({.nanoseconds = 0, .format = format(std::nullopt, s16mono48)}));
	// 1920 bytes at the remembered 96 bytes per ms are 20 ms. The interval runs from the sample at
	// 0 s, not from this first metric, or the sample at 60 s would come too early for a line.
	log.ingest(snapshot({.nanoseconds = 1 * kSecond, .metrics = {{Metric::playoutPCMBufferDepthBytes, 1920}}}));
	const auto line = log.ingest(snapshot({.nanoseconds = 60 * kSecond}));
	ASSERT_TRUE(line);
	EXPECT_NE(line->find(" playout_ms=20/20 "), std::string::npos) << *line;
}

TEST(AudioDelayLog, FarLostKeepsLastReport)
{
	AudioDelayLogAccumulator log(7, 3);
	log.ingest(snapshot({.nanoseconds = 0, .metrics = {{Metric::jitterBufferDelayMilliseconds, 1}}}));
	auto line = log.ingest(snapshot({.nanoseconds = 60 * kSecond}));
	ASSERT_TRUE(line);
	EXPECT_NE(line->find(" far_lost=na "), std::string::npos) << *line;

	log.ingest(snapshot(
		{.nanoseconds = 61 * kSecond, .metrics = {{Metric::jitterBufferDelayMilliseconds, 1}}, .farLost = -4}));
	// The newest report replaces the older one; adding them up would print 5. It counts although
	// this sample has no tracked metric.
	log.ingest(snapshot({.nanoseconds = 62 * kSecond, .farLost = 9}));
	line = log.ingest(snapshot({.nanoseconds = 121 * kSecond}));
	ASSERT_TRUE(line);
	EXPECT_NE(line->find(" far_lost=9 "), std::string::npos) << *line;

	// The final line uses the last report as well, though this sample brings none.
	line = log.ingest(snapshot({.nanoseconds = 122 * kSecond, .final = true}));
	ASSERT_TRUE(line);
	EXPECT_NE(line->find(" far_lost=9 "), std::string::npos) << *line;
}

} // namespace
} // namespace rovuzo
