// Audio-quality accumulation per engine sample: coalescing one snapshot of all
// 83 pipeline counters, and recording one value of each of the 30 metrics,
// each against a plain array loop doing the same arithmetic.
#include <rovuzo/core/quality/audio_metrics_accumulator.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace rovuzo;

namespace {

// Times an audio metrics accumulator against plain array loops, once for counter deltas and once
// for recording values. A fixed list of growing snapshots feeds both delta benchmarks, one reading
// them as snapshot structs and the other as flat arrays of 64-bit words. main first checks that
// both ways give the same delta for one pair of snapshots, then runs the benchmarks and pairs them
// by name for the ratios.
constexpr std::size_t kCounters = AudioQualityCounterSnapshot::counterCount;
constexpr std::size_t kSnapshots = 64;
using Flat = std::array<std::uint64_t, kCounters>;

// Growing snapshots, as successive engine samples would deliver them.
std::vector<AudioQualityCounterSnapshot> makeSnapshots()
{
	std::vector<AudioQualityCounterSnapshot> out;
	Flat values{};
	for (std::size_t s = 0; s < kSnapshots; ++s) {
		// Each step adds between 1 and 11, so every counter rises from one snapshot to the next:
		// counter 0 is 1 at s = 0, then gains 3 % 11 + 1 = 4 and is 5 at s = 1.
		for (std::size_t i = 0; i < kCounters; ++i)
			values[i] += (i * 7 + s * 3) % 11 + 1;
		// The cast compiles only while the snapshot is trivially copyable and exactly kCounters
		// 64-bit words in size.
		out.push_back(std::bit_cast<AudioQualityCounterSnapshot>(values));
	}
	return out;
}

const std::vector<AudioQualityCounterSnapshot> &snapshots()
{
	// Built on first use, which is the check in main, so no timed loop pays for it.
	static const auto list = makeSnapshots();
	return list;
}

void BM_CoalesceCounters(benchmark::State &state)
{
	const auto &list = snapshots();
	AudioMetricsAccumulator acc;
	std::size_t k = 0;
	for (auto _ : state) {
		auto delta = acc.coalesceCounters(list[k]);
		benchmark::DoNotOptimize(delta);
		k = (k + 1) % kSnapshots;
	}
}
BENCHMARK(BM_CoalesceCounters);

// Baseline: the same counters as a flat array; difference against the previous one.
void BM_ArrayCounterDeltas(benchmark::State &state)
{
	std::vector<Flat> list;
	for (const auto &s : snapshots())
		list.push_back(std::bit_cast<Flat>(s));
	Flat previous{};
	Flat delta{};
	std::size_t k = 0;
	for (auto _ : state) {
		const Flat &current = list[k];
		for (std::size_t i = 0; i < kCounters; ++i) {
			// When k returns to 0 the counters drop back to their lowest values; the unsigned
			// subtraction then wraps, which is well defined.
			delta[i] = current[i] - previous[i];
			previous[i] = current[i];
		}
		benchmark::DoNotOptimize(delta);
		k = (k + 1) % kSnapshots;
	}
}
BENCHMARK(BM_ArrayCounterDeltas);

void BM_RecordAllMetrics(benchmark::State &state)
{
	const auto metrics = kAudioAggregateMetrics.cases();
	AudioMetricsAccumulator acc;
	std::int64_t value = 1;
	for (auto _ : state) {
		for (AudioAggregateMetric m : metrics)
			acc.record(value + static_cast<std::int64_t>(m), m);
		++value;
		benchmark::DoNotOptimize(acc);
	}
}
BENCHMARK(BM_RecordAllMetrics);

// Baseline: count, sum, minimum, maximum and last per metric in plain arrays.
void BM_ArrayRecordAllMetrics(benchmark::State &state)
{
	constexpr std::size_t n = kAudioAggregateMetricCount;
	std::array<std::uint64_t, n> count{};
	std::array<std::int64_t, n> sum{}, last{};
	std::array<std::int64_t, n> minimum, maximum;
	// Starting from the opposite extremes lets the first value replace both minimum and maximum
	// without a special case.
	minimum.fill(INT64_MAX);
	maximum.fill(INT64_MIN);
	std::int64_t value = 1;
	for (auto _ : state) {
		for (std::size_t i = 0; i < n; ++i) {
			const std::int64_t x = value + static_cast<std::int64_t>(i);
			++count[i];
			sum[i] += x;
			minimum[i] = std::min(minimum[i], x);
			maximum[i] = std::max(maximum[i], x);
			last[i] = x;
		}
		++value;
		benchmark::DoNotOptimize(count);
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(minimum);
		benchmark::DoNotOptimize(maximum);
		benchmark::DoNotOptimize(last);
	}
}
BENCHMARK(BM_ArrayRecordAllMetrics);

// Both sides must compute the same deltas.
void checkSame()
{
	const auto &list = snapshots();
	AudioMetricsAccumulator acc;
	// This call only gives the accumulator its starting point; the next one yields the difference
	// that is compared, which for counter 0 is 5 - 1 = 4.
	acc.coalesceCounters(list[0]);
	const auto delta = acc.coalesceCounters(list[1]);
	const Flat a = std::bit_cast<Flat>(list[0]), b = std::bit_cast<Flat>(list[1]);
	Flat expected{};
	for (std::size_t i = 0; i < kCounters; ++i)
		expected[i] = b[i] - a[i];
	if (!delta || delta->didReset || std::bit_cast<Flat>(delta->counters) != expected) {
		std::fprintf(stderr, "accumulator and baseline deltas differ\n");
		std::abort();
	}
}

} // namespace

int main(int argc, char **argv)
{
	checkSame();
	return bench::runWithRatios(argc, argv,
		{
			{"coalesceCounters vs array deltas, 83 counters", "BM_CoalesceCounters",
				"BM_ArrayCounterDeltas"},
			{"record vs array accumulation, 30 metrics", "BM_RecordAllMetrics", "BM_ArrayRecordAllMetrics"},
		});
}
