// Timers: 10 000 timers with random delays, half of them cancelled, then run
// out; the same mix on a binary heap of std::chrono deadlines.
#include <base/main.h>
#include <base/tmr.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace {

// Starts 10 000 timers, cancels every second one and fires the rest, once with the tmr functions
// and once with a priority queue. Both benchmarks use the same delays and count callbacks in the
// shared fired counter, which each iteration resets and then checks. RatioReporter collects the
// runs and prints the comparison at the end.
constexpr int timers = 10000;
constexpr uint64_t max_delay_ms = 50;

std::vector<uint64_t> make_delays()
{
	// The fixed seed gives the same delays on every run.
	std::mt19937 rng(12345);
	std::uniform_int_distribution<uint64_t> d(0, max_delay_ms - 1);
	std::vector<uint64_t> v(timers);
	for (auto &x : v)
		x = d(rng);
	return v;
}

const std::vector<uint64_t> &delays()
{
	static const std::vector<uint64_t> v = make_delays();
	return v;
}

void wait_out()
{
	// Delays reach at most 49 ms, so after 52 ms every timer is due and one pass can fire them
	// all.
	std::this_thread::sleep_for(std::chrono::milliseconds(max_delay_ms + 2));
}

uint64_t fired;

void on_timer(void *)
{
	++fired;
}

void BM_Tmr(benchmark::State &state)
{
	std::vector<struct tmr> t(timers);
	struct tmrl *tl = base_tmrl_get();
	const auto &d = delays();

	for (auto _ : state) {
		fired = 0;
		for (int i = 0; i < timers; ++i)
			tmr_start(&t[i], d[i], on_timer, nullptr);
		// Cancels the even indexes, leaving 5000 timers to fire.
		for (int i = 0; i < timers; i += 2)
			tmr_cancel(&t[i]);

		// The wait is kept out of the measurement; starting, cancelling and firing are what is
		// timed.
		state.PauseTiming();
		wait_out();
		state.ResumeTiming();

		tmr_poll(tl);
		if (fired != timers / 2)
			state.SkipWithError("timers lost");
	}
	// The rate counts timers over all iterations and the inversion turns it into seconds per
	// timer: 2 ms per iteration gives 200 ns.
	state.counters["ns_per_timer"] = benchmark::Counter(static_cast<double>(timers),
		benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct HeapEntry {
	std::chrono::steady_clock::time_point deadline;
	uint64_t seq; // start order among equal deadlines
	int id;
	// std::greater uses this to put the earliest deadline on top of the heap, with the lower seq
	// first on a tie.
	bool operator>(const HeapEntry &o) const
	{
		return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
	}
};

void BM_Heap(benchmark::State &state)
{
	using clock = std::chrono::steady_clock;
	const auto &d = delays();
	std::vector<bool> cancelled(timers);
	uint64_t seq = 0;

	for (auto _ : state) {
		fired = 0;
		std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> heap;
		const auto now = clock::now();
		for (int i = 0; i < timers; ++i) {
			cancelled[i] = false;
			heap.push({now + std::chrono::milliseconds(d[i]), seq++, i});
		}
		// Cancelling only sets a flag; the entry stays in the heap and is dropped when popped.
		for (int i = 0; i < timers; i += 2)
			cancelled[i] = true;

		state.PauseTiming();
		wait_out();
		state.ResumeTiming();

		const auto due = clock::now();
		while (!heap.empty() && heap.top().deadline <= due) {
			// The id is copied first because pop invalidates the reference from top.
			const int id = heap.top().id;
			heap.pop();
			if (!cancelled[id])
				on_timer(nullptr);
		}
		if (fired != timers / 2)
			state.SkipWithError("timers lost");
	}
	state.counters["ns_per_timer"] = benchmark::Counter(static_cast<double>(timers),
		benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The iteration count is fixed because the untimed wait alone takes about 52 ms each time, roughly
// a second for 20.
BENCHMARK(BM_Tmr)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Heap)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Prints the time per timer of both (medians of the repetitions) and their
// ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs)
			medians_.add(r);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		const double tmr = medians_.time("BM_Tmr") / timers * 1e9,
			     heap = medians_.time("BM_Heap") / timers * 1e9;
		// Prints nothing when either benchmark has no time, for example when a filter left it out,
		// which also avoids dividing by zero.
		if (tmr > 0 && heap > 0)
			std::printf("timers: %.1f ns per timer, std::priority_queue: %.1f ns per timer, ratio %.2f "
				    "(tmr time / heap time, medians of %zu runs)\n",
				tmr, heap, tmr / heap, medians_.runs("BM_Tmr"));
	}

private:
	bench::Medians medians_;
};

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> args = bench::withRepetitions(argc, argv);
	// The vector holds one entry more than the argument count. It must outlive the use of argv,
	// which points into it.
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (base_init() != 0)
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	base_close();
	return 0;
}
