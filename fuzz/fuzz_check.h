#pragma once

#include <cstdio>
#include <cstdlib>

// A set-up step of a fuzz target that must not fail (an error number, or
// true for a failure): a failure ends the run rather than fuzzing nothing.
inline void fuzz_check(int failed)
{
	if (failed) [[unlikely]] {
		std::fprintf(stderr, "fuzz set-up step failed (%d)\n", failed);
		std::abort();
	}
}
