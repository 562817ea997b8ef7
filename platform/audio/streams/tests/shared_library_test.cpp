/*
 * Checks how SharedLibrary loads a library on demand: an object is built from a file name, the
 * first lookup opens it, and error() then tells whether that open failed. The C math library
 * stands for one that loads, a made-up name for one that does not. A miss gives null from symbol,
 * but require ends the process, so its failures run as death tests.
 */
#include <rovuzo/platform/shared_library.h>

#include <gtest/gtest.h>

#include <cmath>

using rovuzo::platform::SharedLibrary;

TEST(SharedLibrary, OpensOnTheFirstLookupAndFindsTheLibrarysFunction)
{
	SharedLibrary libm("libm.so.6");
	EXPECT_TRUE(libm.error().empty()) << "nothing is opened before the first lookup";
	const auto cosine = libm.find<double (*)(double)>("cos");
	ASSERT_NE(cosine, nullptr) << libm.error();
	EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
	EXPECT_EQ(libm.require<double (*)(double)>("cos"), cosine);
	EXPECT_TRUE(libm.error().empty());
}

// A missing library and a missing function both give null; only the first
// has a reason, which names the library.
TEST(SharedLibrary, AMissingLibraryOrFunctionGivesNull)
{
	SharedLibrary none("librovuzo-missing.so.0");
	EXPECT_EQ(none.symbol("cos"), nullptr);
	EXPECT_NE(none.error().find("cannot load librovuzo-missing.so.0: "), std::string::npos) << none.error();
	EXPECT_EQ(none.symbol("cos"), nullptr) << "the failed open is not retried into a success";

	SharedLibrary libm("libm.so.6");
	EXPECT_EQ(libm.symbol("rovuzo_no_such_function"), nullptr);
	EXPECT_TRUE(libm.error().empty()) << libm.error();
}

TEST(SharedLibraryDeathTest, ARequiredFunctionThatIsMissingStopsTheProcessNamingIt)
{
	// The threadsafe style starts the test binary afresh for the child instead of going on from a
	// bare fork, so threads already running in this process cannot upset it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			SharedLibrary none("librovuzo-missing.so.0");
			none.require<void (*)()>("pa_context_new");
		},
		"librovuzo-missing.so.0 lacks pa_context_new: cannot load librovuzo-missing.so.0");
	EXPECT_DEATH(
		{
			SharedLibrary libm("libm.so.6");
			libm.require<void (*)()>("rovuzo_no_such_function");
		},
		"libm.so.6 lacks rovuzo_no_such_function: no such function");
}
