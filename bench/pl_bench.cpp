// Number parsing from pl views into header text: pl_u32 and pl_x64 against
// strtoul and std::from_chars on the same fields.
#include <base/pl.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decimal and hexadecimal fields as they appear in SIP headers, each
// followed by a separator (so strtoul stops where the pl ends).
const char kDec[] = "5060 314159 70 4294967295 1928301774 0 65535 420 49170 3600 ";
// Up to 16 digits, the full width of a 64-bit value, so these fields need the 64-bit parsers.
const char kHex[] = "776a5d4d5 a84b4c76e667 ffffffffffffffff 1 deadbeef 72f0a3ce ";

// Cuts the text at each space into views that point into it without copying, so the text must
// outlive them. Each field, the last one included, must be followed by a space: strchr finds the
// end there, and the loop stops when the NUL comes right after it. "70 0 " gives views of length 2
// and 1.
std::vector<struct pl> fields(const char *text)
{
	std::vector<struct pl> v;
	const char *p = text;
	while (*p) {
		const char *e = std::strchr(p, ' ');
		v.push_back({p, static_cast<size_t>(e - p)});
		p = e + 1;
	}
	return v;
}

// Built once at start-up, so the timed loops contain only parsing.
const std::vector<struct pl> dec = fields(kDec);
const std::vector<struct pl> hex = fields(kHex);

void BM_PlU32(benchmark::State &state)
{
	for (auto _ : state) {
		uint32_t sum = 0;
		for (const auto &f : dec)
			sum += pl_u32(&f);
		benchmark::DoNotOptimize(sum);
	}
}

void BM_Strtoul(benchmark::State &state)
{
	for (auto _ : state) {
		uint32_t sum = 0;
		for (const auto &f : dec)
			sum += static_cast<uint32_t>(std::strtoul(f.p, nullptr, 10));
		benchmark::DoNotOptimize(sum);
	}
}

void BM_FromChars(benchmark::State &state)
{
	for (auto _ : state) {
		uint32_t sum = 0;
		for (const auto &f : dec) {
			// Reset for each field, because from_chars leaves its target unchanged when it finds
			// no number.
			uint32_t v = 0;
			std::from_chars(f.p, f.p + f.l, v);
			sum += v;
		}
		benchmark::DoNotOptimize(sum);
	}
}

void BM_PlX64(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t sum = 0;
		for (const auto &f : hex)
			sum += pl_x64(&f);
		benchmark::DoNotOptimize(sum);
	}
}

void BM_StrtoullHex(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t sum = 0;
		for (const auto &f : hex)
			sum += std::strtoull(f.p, nullptr, 16);
		benchmark::DoNotOptimize(sum);
	}
}

void BM_FromCharsHex(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t sum = 0;
		for (const auto &f : hex) {
			uint64_t v = 0;
			// Expects bare digits without a 0x prefix, which is how the fields in kHex are
			// written.
			std::from_chars(f.p, f.p + f.l, v, 16);
			sum += v;
		}
		benchmark::DoNotOptimize(sum);
	}
}

BENCHMARK(BM_PlU32);
BENCHMARK(BM_Strtoul);
BENCHMARK(BM_FromChars);
BENCHMARK(BM_PlX64);
BENCHMARK(BM_StrtoullHex);
BENCHMARK(BM_FromCharsHex);

} // namespace

int main(int argc, char **argv)
{
	// The names must match the registered functions, as the medians are looked up by them; a pair
	// is printed only if both sides ran.
	return bench::runWithRatios(argc, argv,
		{
			{"pl_u32 vs strtoul", "BM_PlU32", "BM_Strtoul"},
			{"pl_u32 vs std::from_chars", "BM_PlU32", "BM_FromChars"},
			{"pl_x64 vs strtoull", "BM_PlX64", "BM_StrtoullHex"},
			{"pl_x64 vs std::from_chars", "BM_PlX64", "BM_FromCharsHex"},
		});
}
