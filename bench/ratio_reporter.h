// Shared main() for the benchmarks: runs every registered benchmark and then
// prints one "<what>: ratio R (our time / their time)" line per comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace bench {

struct Ratio {
	std::string what;   // printed before ": ratio"
	std::string ours;   // benchmark name of our code
	std::string theirs; // benchmark name of the comparator
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
	RatioReporter(std::vector<Ratio> ratios, OutputOptions opts) : ConsoleReporter(opts), ratios_(std::move(ratios))
	{
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs) {
			if (r.run_type == Run::RT_Iteration && r.iterations && !r.error_occurred)
				time_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		for (const auto &q : ratios_) {
			const double a = time_[q.ours], b = time_[q.theirs];
			if (a > 0 && b > 0)
				std::printf("%s: ratio %.3f (our time / their time)\n", q.what.c_str(), a / b);
		}
	}

private:
	std::vector<Ratio> ratios_;
	std::map<std::string, double> time_;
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
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter(std::move(ratios), opts);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}

} // namespace bench
