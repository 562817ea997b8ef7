// GoogleTest's main for the test binaries that use the core library: the
// process's test-run folder is removed at exit.
#include "test_run_folder.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	const int result = RUN_ALL_TESTS();
	rovuzo::removeTestRunFolder();
	return result;
}
