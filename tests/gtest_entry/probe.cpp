// A test binary whose cases pass, fail or skip as the environment says, for
// the tests of the ctest entry script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool has(const char *name)
{
	return std::getenv(name) != nullptr;
}

TEST(Probe, Passes)
{
	if (!has("PROBE_PASS"))
		GTEST_SKIP() << "peer missing: probe-peer";
}

TEST(Probe, Skips)
{
	GTEST_SKIP() << "environment missing: probe environment\nsecond line";
}

TEST(Probe, Fails)
{
	if (has("PROBE_FAIL"))
		FAIL() << "failed on purpose";
	GTEST_SKIP() << "runs elsewhere: probe";
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	const int rc = RUN_ALL_TESTS();
	// A sanitizer that found a report at exit changes the exit code.
	if (const char *code = std::getenv("PROBE_EXIT"))
		return std::atoi(code);
	return rc;
}
