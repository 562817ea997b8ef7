// The pattern matcher on a SIP Via header line against std::regex doing the
// same field split on the same line.
#include <base/pl.h>
#include <base/regex.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdlib>
#include <cstring>
#include <regex>

namespace {

// Splits one Via line into header name, transport, host, port and parameters with two matchers.
// The base matcher is given the pattern text on each call, while the std::regex is compiled once
// before its timed loop. After timing, each side checks the host and port from its last match and
// aborts if they are wrong.
const char kLine[] = "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK776asdhds;rport\r\n";
const size_t kLen = sizeof(kLine) - 1;

// Header name, transport, host, port, parameters.
const char kPattern[] = "[^: \t]+[ \t]*:[ \t]*SIP/2.0/[^ \t]+[ \t]+[^:;]+:[0-9]+[^\r\n]*";
const char kStdPattern[] = "([^: \\t]+)[ \\t]*:[ \\t]*SIP/2\\.0/([^ \\t]+)[ \\t]+([^:;]+):([0-9]+)([^\\r\\n]*)";

void BM_BaseRegex(benchmark::State &state)
{
	struct pl name, transport, host, port, params;
	for (auto _ : state) {
		// Each bracket expression in the pattern takes one argument in order; the nullptr ones
		// stand for the runs of blanks, whose text is not wanted.
		const int err = base_regex(
			kLine, kLen, kPattern, &name, nullptr, nullptr, &transport, nullptr, &host, &port, &params);
		benchmark::DoNotOptimize(err);
		benchmark::DoNotOptimize(port);
	}
	if (pl_u32(&port) != 5060 || pl_strcmp(&host, "192.0.2.4"))
		std::abort();
}

void BM_StdRegex(benchmark::State &state)
{
	const std::regex re(kStdPattern, std::regex::icase);
	std::cmatch m;
	for (auto _ : state) {
		const bool ok = std::regex_search(kLine, kLine + kLen, m, re);
		benchmark::DoNotOptimize(ok);
		benchmark::DoNotOptimize(m);
	}
	// Groups count from 1, as m[0] is the whole match: 3 is the host and 4 the port.
	if (m[4].str() != "5060" || m[3].str() != "192.0.2.4")
		std::abort();
}

BENCHMARK(BM_BaseRegex);
BENCHMARK(BM_StdRegex);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"base_regex vs std::regex on a Via line", "BM_BaseRegex", "BM_StdRegex"},
		});
}
