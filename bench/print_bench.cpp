// The print engine (size-checked, into a fixed buffer) against snprintf on
// the same formats and arguments.
#include "bench_check.h"
#include <base/fmt.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Compares two printers on a SIP request, which is mostly text and plain conversions, and on a
// line of padded fields. Each benchmark formats into a stack buffer that is reused between
// iterations. Before any timing, main calls check_same, which formats both cases with both
// printers and aborts if the texts differ. The argument lists are repeated in the benchmarks and
// in that check, so a change to a format or its arguments must be made in all of them.
#define REQUEST_FMT                                                                                                    \
	"%s sip:%s@%s:%u SIP/2.0\r\nVia: SIP/2.0/%s %s:%u;branch=z9hG4bK%08x\r\nCSeq: %u %s\r\n"                       \
	"Max-Forwards: %d\r\nContent-Length: %u\r\n\r\n"

// Covers zero fill, left and right alignment. With the arguments used here the text is
// "|0000beef|left        |   -42|7    |   ab|", 42 characters.
#define PADDED_FMT "|%08x|%-12s|%6d|%-5u|%5s|"

void BM_BasePrintRequest(benchmark::State &state)
{
	char buf[512];
	for (auto _ : state) {
		const int n = base_snprintf(buf, sizeof(buf), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u,
			"UDP", "192.0.2.4", 5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
		benchmark::DoNotOptimize(n);
		// Makes the buffer's contents count as used, so the formatting cannot be dropped even
		// though nobody reads the text.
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
	// A successful call returns a positive length, so the comparison with zero is passed on
	// instead of the result itself.
	bench_check(base_snprintf(a, sizeof(a), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u, "UDP",
			    "192.0.2.4", 5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u) < 0);
	std::snprintf(b, sizeof(b), REQUEST_FMT, "INVITE", "bob", "biloxi.example.com", 5060u, "UDP", "192.0.2.4",
		5060u, 0x776a5d4du, 314159u, "INVITE", 70, 420u);
	// Appended behind the request, so a single strcmp covers both formats. The request takes well
	// under 384 bytes, which leaves room for the 128 allowed here.
	bench_check(base_snprintf(a + std::strlen(a), 128, PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab") < 0);
	std::snprintf(b + std::strlen(b), 128, PADDED_FMT, 0xbeefu, "left", -42, 7u, "ab");
	if (std::strcmp(a, b)) {
		std::fprintf(stderr, "outputs differ:\n%s\n%s\n", a, b);
		std::abort();
	}
}

} // namespace

int main(int argc, char **argv)
{
	check_same();
	return bench::runWithRatios(argc, argv,
		{
			{"printer vs snprintf, SIP request", "BM_BasePrintRequest", "BM_SnprintfRequest"},
			{"printer vs snprintf, padded fields", "BM_BasePrintPadded", "BM_SnprintfPadded"},
		});
}
