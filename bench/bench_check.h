#pragma once

#include <cstdio>
#include <cstdlib>

// A step of a benchmark that must not fail (an error number, or true for a
// failure): a failure ends the run, so no figure is measured on bad input.
inline void bench_check(int failed)
{
	if (failed) [[unlikely]] {
		std::fprintf(stderr, "benchmark step failed (%d)\n", failed);
		std::abort();
	}
}
