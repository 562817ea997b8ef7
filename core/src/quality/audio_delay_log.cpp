/*
 * Accumulates tracked audio metrics from quality snapshots and renders them as one-line text
 * summaries. Each tracked value is recorded twice, into statistics for the current interval and
 * for the whole call. ingest yields a line once an interval has elapsed and then starts the next
 * one, while a final sample yields a line over the whole call instead. Format and far-end loss are
 * remembered from the latest sample that carried them, so a line can use values older than its
 * interval.
 */
#include <rovuzo/core/quality/audio_delay_log.h>

#include <cmath>

#include <rovuzo/core/support/numfmt.h>

namespace rovuzo {
namespace {

using Metric = AudioAggregateMetric;

// Examined in this order in every sample; other metrics are ignored.
constexpr Metric kTrackedMetrics[] = {
	Metric::jitterBufferDelayMilliseconds,
	Metric::jitterBufferOccupancyPackets,
	Metric::localReceiveInterarrivalJitterMicroseconds,
	Metric::playoutPCMBufferDepthBytes,
	Metric::transmitPCMBufferDepthBytes,
	Metric::remoteReportRoundTripTimeMicroseconds,
	Metric::remoteReportedInterarrivalJitterMicroseconds,
	Metric::remoteReportedFractionLostQ8,
};

// Treats an absent metric and one with no samples alike, so callers can divide by count.
const AudioDelayLogAccumulator::Stat *statOf(
	const std::map<Metric, AudioDelayLogAccumulator::Stat> &stats, Metric metric)
{
	const auto it = stats.find(metric);
	if (it == stats.end() || it->second.count <= 0)
		return nullptr;
	return &it->second;
}

// Nearest whole number, halves away from zero, as decimal text.
std::string roundedText(double value)
{
	double r = std::round(value);
	if (r == 0)
		r = 0; // no "-0"
	return formatDouble(r, 0);
}

// Renders mean/maximum as whole numbers after dividing by scale. A missing or non-positive scale
// gives "na", so an unknown stream format never turns into a division by zero; the negated
// comparison also catches NaN.
std::string integerPair(
	const std::map<Metric, AudioDelayLogAccumulator::Stat> &stats, Metric metric, std::optional<double> scale)
{
	const auto *stat = statOf(stats, metric);
	if (!stat || !scale || !(*scale > 0))
		return "na";
	const double mean = static_cast<double>(stat->sum) / static_cast<double>(stat->count) / *scale;
	const double maximum = static_cast<double>(stat->maximum) / *scale;
	return roundedText(mean) + "/" + roundedText(maximum);
}

// Turns microseconds into milliseconds: samples 1000 and 4000 give mean 2.5 and maximum 4.0.
std::string decimalPair(const std::map<Metric, AudioDelayLogAccumulator::Stat> &stats, Metric metric)
{
	const auto *stat = statOf(stats, metric);
	if (!stat)
		return "na";
	const double mean = static_cast<double>(stat->sum) / static_cast<double>(stat->count) / 1000.0;
	const double maximum = static_cast<double>(stat->maximum) / 1000.0;
	return formatDouble(mean, 1) + "/" + formatDouble(maximum, 1);
}

std::optional<double> bytesPerMillisecond(const std::optional<AudioFormatConfiguration> &format,
	std::optional<AudioStreamFormat> AudioFormatConfiguration::*side)
{
	if (!format)
		return std::nullopt;
	const auto &stream = (*format).*side;
	if (!stream || stream->sampleRateHz == 0 || stream->channels == 0)
		return std::nullopt;
	double bytesPerSample = 0;
	switch (stream->sampleType) {
	case AudioSampleType::signedInteger16:
		bytesPerSample = 2;
		break;
	case AudioSampleType::float32:
		bytesPerSample = 4;
		break;
	default:
		return std::nullopt;
	}
	// Mono 16-bit at 8000 Hz gives 2 * 1 * 8000 / 1000 = 16, so a 320-byte buffer depth comes out
	// as 20 ms.
	return bytesPerSample * stream->channels * stream->sampleRateHz / 1000.0;
}

} // namespace

void AudioDelayLogAccumulator::Stat::record(std::int64_t value)
{
	count += 1;
	// Adds as unsigned because signed overflow is undefined; the sum wraps instead.
	sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(value));
	if (value > maximum)
		maximum = value;
}

std::optional<std::string> AudioDelayLogAccumulator::ingest(const AudioQualitySourceSnapshot &sample)
{
	const std::uint64_t now = sample.monotonicNanoseconds;
	if (!startNanoseconds_) {
		startNanoseconds_ = now;
		intervalStartNanoseconds_ = now;
	}
	if (sample.format)
		format_ = sample.format;
	if (sample.remoteReportedCumulativePacketsLost)
		farLost_ = sample.remoteReportedCumulativePacketsLost;

	bool recorded = false;
	for (const Metric metric : kTrackedMetrics) {
		const auto it = sample.aggregateSamples.find(metric);
		if (it == sample.aggregateSamples.end())
			continue;
		interval_[metric].record(it->second);
		call_[metric].record(it->second);
		recorded = true;
	}
	// Taken before this sample is counted, so a final sample gets a line only if an earlier one
	// held a tracked metric.
	const bool hadMedia = mediaSnapshots_ >= 1;
	if (recorded)
		mediaSnapshots_ += 1;

	if (sample.isFinal) {
		if (!hadMedia)
			return std::nullopt;
		return line(call_, now, true, sample.counters);
	}
	// The test for now before the interval start precedes the subtraction, so a clock that went
	// back can't wrap into a huge elapsed time.
	if (mediaSnapshots_ < 1 || now < intervalStartNanoseconds_ ||
		now - intervalStartNanoseconds_ < intervalNanoseconds || interval_.empty())
		return std::nullopt;
	auto text = line(interval_, now, false, sample.counters);
	// The next interval runs from this sample, not from a fixed grid, so late samples push later
	// lines back. call_ is left alone for the final line.
	intervalStartNanoseconds_ = now;
	interval_.clear();
	return text;
}

std::string AudioDelayLogAccumulator::line(
	const Stats &stats, std::uint64_t now, bool final, const AudioQualityCounterSnapshot &counters) const
{
	const std::uint64_t start = startNanoseconds_.value_or(now);
	// Counts from the first sample of the call, even in interval lines.
	const std::uint64_t seconds = now >= start ? (now - start) / 1'000'000'000ull : 0;

	std::string farLossMax = "na";
	// The metric is in 256ths: 64 becomes 25 percent.
	if (const auto *loss = statOf(stats, Metric::remoteReportedFractionLostQ8))
		farLossMax = roundedText(static_cast<double>(loss->maximum) * 100.0 / 256.0);

	std::string out = "Audio delay";
	const auto field = [&out](std::string_view key, const std::string &value) {
		out += ' ';
		out += key;
		out += value;
	};
	field("call=", formatInt(engineCallId_));
	field("t=", formatInt(seconds));
	field("final=", final ? "1" : "0");
	field("jb_ms=", integerPair(stats, Metric::jitterBufferDelayMilliseconds, 1.0));
	field("jb_pkts=", integerPair(stats, Metric::jitterBufferOccupancyPackets, 1.0));
	field("rx_jitter_ms=", decimalPair(stats, Metric::localReceiveInterarrivalJitterMicroseconds));
	// Comes straight from the sample's counters, not from the interval or call statistics.
	field("rx_lost=", formatInt(counters.localReceiveFromRemote.locallyObservedLostPackets));
	field("playout_ms=", integerPair(stats, Metric::playoutPCMBufferDepthBytes,
				     bytesPerMillisecond(format_, &AudioFormatConfiguration::renderFormat)));
	field("tx_queue_ms=", integerPair(stats, Metric::transmitPCMBufferDepthBytes,
				      bytesPerMillisecond(format_, &AudioFormatConfiguration::captureFormat)));
	field("rtt_ms=", decimalPair(stats, Metric::remoteReportRoundTripTimeMicroseconds));
	field("far_lost=", farLost_ ? formatInt(*farLost_) : std::string("na"));
	field("far_loss_max_pct=", farLossMax);
	field("far_jitter_ms=", decimalPair(stats, Metric::remoteReportedInterarrivalJitterMicroseconds));
	field("underruns_tx=", formatInt(counters.receiverBuffers.transmitUnderrunEvents));
	field("underruns_playout=", formatInt(counters.receiverBuffers.playoutUnderrunEvents));
	return out;
}

} // namespace rovuzo
