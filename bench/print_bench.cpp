// The print engine (size-checked, into a fixed buffer) against snprintf on
// the same formats and arguments.
#include <base/fmt.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

#define REQUEST_FMT                                                                                                  \
	"%s sip:%s@%s:%u SIP/2.0\r\nVia: SIP/2.0/%s %s:%u;branch=z9hG4bK%08x\r\nCSeq: %u %s\r\n"                   \
	"Max-Forwards: %d\r\nContent-Length: %u\r\n\r\n"

#define PADDED_FMT "|%08x|%-12s|%6d|%-5u|%5s|"

void BM_BasePrintRequest(benchmark::State &state)
{
	char buf[512];
	for (auto _ : state) {
		const int n = base_snprintf(buf, sizeof(buf), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u,
		                            "UDP", "192.0.2.4", 5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

void BM_SnprintfRequest(benchmark::State &state)
{
	char buf[512];
	for (auto _ : state) {
		const int n = std::snprintf(buf, sizeof(buf), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u,
		                            "UDP", "192.0.2.4", 5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

void BM_BasePrintPadded(benchmark::State &state)
{
	char buf[128];
	for (auto _ : state) {
		const int n = base_snprintf(buf, sizeof(buf), PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab");
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

void BM_SnprintfPadded(benchmark::State &state)
{
	char buf[128];
	for (auto _ : state) {
		const int n = std::snprintf(buf, sizeof(buf), PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab");
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

BENCHMARK(BM_BasePrintRequest);
BENCHMARK(BM_SnprintfRequest);
BENCHMARK(BM_BasePrintPadded);
BENCHMARK(BM_SnprintfPadded);

// Both printers must agree on the text before timing means anything.
void check_same()
{
	char a[512], b[512];
	base_snprintf(a, sizeof(a), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u, "UDP", "192.0.2.4",
	              5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
	std::snprintf(b, sizeof(b), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u, "UDP", "192.0.2.4",
	              5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
	base_snprintf(a + std::strlen(a), 128, PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab");
	std::snprintf(b + std::strlen(b), 128, PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab");
	if (std::strcmp(a, b)) {
		std::fprintf(stderr, "outputs differ:\n%s\n%s\n", a, b);
		std::abort();
	}
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs) {
			if (r.run_type == Run::RT_Iteration && r.iterations)
				t_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
		}
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		ratio("printer vs snprintf, SIP request", "BM_BasePrintRequest", "BM_SnprintfRequest");
		ratio("printer vs snprintf, padded fields", "BM_BasePrintPadded", "BM_SnprintfPadded");
	}

private:
	void ratio(const char *what, const std::string &ours, const std::string &theirs)
	{
		if (t_[ours] > 0 && t_[theirs] > 0)
			std::printf("%s: ratio %.2f (our time / their time)\n", what, t_[ours] / t_[theirs]);
	}
	std::map<std::string, double> t_;
};

} // namespace

int main(int argc, char **argv)
{
	check_same();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
