/*
 * Checks how a program's path decides where its modules and data are looked for, first with folder
 * trees built for the purpose and then with the running test program.
 */
#include <rovuzo/core/config/program_layout.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace testing_support;

TEST(ProgramLayout, InstalledOnlyUnderAPrefixWithItsData)
{
	TempDir root;
	const fs::path base = root.path();
	fs::create_directories(base / "usr/share/rovuzo");
	fs::create_directories(base / "usr/bin");
	fs::create_directories(base / "build/app/ui");
	fs::create_directories(base / "bare/bin");
	// Only the folders are created, not the programs, so the decision rests on share/rovuzo beside
	// bin. Without it, both folders fall back to the program's own; relative and empty paths give
	// none.
	const struct {
		fs::path program;
		bool installed;
		fs::path moduleDir;
		fs::path dataDir;
	} cases[] = {
		{base / "usr/bin/rovuzo", true, base / "usr/lib/rovuzo", base / "usr/share/rovuzo"},
		{base / "usr/bin/../bin/rovuzo", true, base / "usr/lib/rovuzo", base / "usr/share/rovuzo"},
		// A build tree, and a "bin" folder without the program's data.
		{base / "build/app/ui/rovuzo", false, base / "build/app/ui", base / "build/app/ui"},
		{base / "bare/bin/rovuzo", false, base / "bare/bin", base / "bare/bin"},
		{"relative/bin/rovuzo", false, {}, {}},
		{{}, false, {}, {}},
	};
	for (const auto &c : cases) {
		const ProgramLayout l = ProgramLayout::of(c.program);
		EXPECT_EQ(l.installed, c.installed) << c.program;
		EXPECT_EQ(l.moduleDir, c.moduleDir) << c.program;
		EXPECT_EQ(l.dataDir, c.dataDir) << c.program;
	}
}

TEST(ProgramLayout, TheTestProgramIsNotInstalled)
{
	const ProgramLayout &l = ProgramLayout::running();
	EXPECT_FALSE(l.program.empty());
	EXPECT_FALSE(l.installed) << l.program;
	// An uninstalled program looks for its data right beside itself.
	EXPECT_EQ(l.dataDir, l.program.parent_path());
}

} // namespace
} // namespace rovuzo
