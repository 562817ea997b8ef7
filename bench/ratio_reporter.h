// Shared main() for the benchmarks: runs every registered benchmark (five
// repetitions unless --benchmark_repetitions says otherwise) and then prints
// one "<what>: ratio R (our time / their time)" line per comparison, from
// the medians of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace bench {

// Median of the repetitions of each benchmark: time per iteration and any
// counter, keyed by the benchmark's name without aggregate suffix.
class Medians {
public:
	void add(const benchmark::BenchmarkReporter::Run &r)
	{
		if (r.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration || !r.iterations || r.error_occurred)
			return;
		const std::string name = r.run_name.str();
		time_[name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
		for (const auto &[k, c] : r.counters)
			counters_[name][k].push_back(c.value);
	}

	// 0 when the benchmark did not run.
	double time(const std::string &name) const { return median(time_, name); }

	double counter(const std::string &name, const std::string &key) const
	{
		const auto it = lookup(counters_, name);
		return it == counters_.end() ? 0 : median(it->second, key);
	}

	size_t runs(const std::string &name) const
	{
		const auto it = lookup(time_, name);
		return it == time_.end() ? 0 : it->second.size();
	}

private:
	// The entry of the name, or else of the first name that continues it
	// with "/" (arguments, "min_time:", "manual_time").
	template <typename M>
	static typename M::const_iterator lookup(const M &m, const std::string &key)
	{
		auto it = m.find(key);
		if (it != m.end())
			return it;
		it = m.lower_bound(key + "/");
		return it != m.end() && it->first.compare(0, key.size() + 1, key + "/") == 0 ? it : m.end();
	}

	static double median(const std::map<std::string, std::vector<double>> &m, const std::string &key)
	{
		const auto it = lookup(m, key);
		if (it == m.end() || it->second.empty())
			return 0;
		std::vector<double> v = it->second;
		std::sort(v.begin(), v.end());
		const size_t n = v.size();
		return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	}

	std::map<std::string, std::vector<double>> time_;
	std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

// The arguments with "--benchmark_repetitions=5" added unless one is given.
inline std::vector<char *> withRepetitions(int argc, char **argv)
{
	static char kDefault[] = "--benchmark_repetitions=5";
	std::vector<char *> args(argv, argv + argc);
	bool given = false;
	for (int i = 1; i < argc; ++i)
		given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
	if (!given)
		args.push_back(kDefault);
	args.push_back(nullptr);
	return args;
}

struct Ratio {
	std::string what;         // printed before ": ratio"
	std::string ours;         // benchmark name of our code
	std::string theirs;       // benchmark name of the comparator
	std::string counter = {}; // a counter printed for both sides, if any
	int oursPerIteration = 1; // our items in one iteration (their time is per item)
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
	RatioReporter(std::vector<Ratio> ratios, OutputOptions opts) : ConsoleReporter(opts), ratios_(std::move(ratios))
	{
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs)
			medians_.add(r);
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		for (const auto &q : ratios_) {
			const double a = medians_.time(q.ours) / q.oursPerIteration, b = medians_.time(q.theirs);
			if (a > 0 && b > 0)
				std::printf("%s: ratio %.3f (our time / their time, medians of %zu and %zu runs)\n",
					q.what.c_str(), a / b, medians_.runs(q.ours), medians_.runs(q.theirs));
			if (a > 0 && b > 0 && !q.counter.empty())
				std::printf("  %s: ours %.6g, theirs %.6g\n", q.counter.c_str(),
					medians_.counter(q.ours, q.counter), medians_.counter(q.theirs, q.counter));
		}
	}

private:
	std::vector<Ratio> ratios_;
	Medians medians_;
};

// Colour as --benchmark_color asks (auto: only on a terminal), like the library's
// own console reporter; a reporter we construct would otherwise always colour.
inline benchmark::ConsoleReporter::OutputOptions consoleOptions(int argc, char **argv)
{
	using benchmark::ConsoleReporter;
	bool color = isatty(STDOUT_FILENO) != 0;
	static constexpr char kFlag[] = "--benchmark_color=";
	for (int i = 1; i < argc; ++i) {
		if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) != 0)
			continue;
		const std::string v = argv[i] + sizeof kFlag - 1;
		if (v == "true" || v == "yes" || v == "1")
			color = true;
		else if (v == "false" || v == "no" || v == "0")
			color = false;
	}
	return color ? ConsoleReporter::OO_ColorTabular : ConsoleReporter::OO_Tabular;
}

// Runs the benchmarks named on the command line (all by default) and prints the ratios.
inline int runWithRatios(int argc, char **argv, std::vector<Ratio> ratios)
{
	const auto opts = consoleOptions(argc, argv);
	std::vector<char *> args = withRepetitions(argc, argv);
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter(std::move(ratios), opts);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}

} // namespace bench
