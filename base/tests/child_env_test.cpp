/*
 * Checks that the environment built for a child replaces, adds, drops and keeps the right
 * variables. The table test compares the list of entries with the pointer array made from it, and
 * the second test starts a real shell with that array and reads the verdict from its exit status.
 */
#include "child_env.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace {

using testport::ChildEnvironment;

std::vector<std::string> named(const ChildEnvironment &env, const std::string &name)
{
	// All matches are collected, so a duplicate shows up as a second entry. Comparing up to the
	// equals sign keeps RVZ_CHILD_AB from matching RVZ_CHILD_A.
	std::vector<std::string> out;
	for (const auto &v : env.variables())
		if (v.compare(0, name.size() + 1, name + "=") == 0)
			out.push_back(v);
	return out;
}

TEST(ChildEnvironment, SetReplacesUnsetDropsTheRestIsKept)
{
	ScopedEnv a("RVZ_CHILD_A", "parent");
	ScopedEnv ab("RVZ_CHILD_AB", "longer name");
	ScopedEnv b("RVZ_CHILD_B", "gone");
	ScopedEnv c("RVZ_CHILD_C", "kept");
	ScopedEnv d("RVZ_CHILD_D", nullptr);
	struct Case {
		std::vector<std::string> set, unset;
		const char *name;
		std::optional<std::string> want;
	};
	const Case cases[] = {
		{{"RVZ_CHILD_A=child"}, {}, "RVZ_CHILD_A", "RVZ_CHILD_A=child"},
		{{"RVZ_CHILD_A=child"}, {}, "RVZ_CHILD_AB", "RVZ_CHILD_AB=longer name"},
		{{"RVZ_CHILD_A=child"}, {"RVZ_CHILD_B"}, "RVZ_CHILD_B", std::nullopt},
		{{}, {"RVZ_CHILD_B"}, "RVZ_CHILD_C", "RVZ_CHILD_C=kept"},
		{{"RVZ_CHILD_D=new"}, {}, "RVZ_CHILD_D", "RVZ_CHILD_D=new"},
		{{"RVZ_CHILD_A="}, {}, "RVZ_CHILD_A", "RVZ_CHILD_A="},
		{{}, {"RVZ_CHILD_A"}, "RVZ_CHILD_AB", "RVZ_CHILD_AB=longer name"},
	};
	for (const auto &c : cases) {
		const ChildEnvironment env(c.set, c.unset);
		const auto found = named(env, c.name);
		const std::string in = ::testing::PrintToString(c.set) + " unset " + ::testing::PrintToString(c.unset) +
				       ", looking at " + c.name;
		if (c.want) {
			// Exactly one entry: a replaced variable must not also appear with the parent's value.
			ASSERT_EQ(found.size(), 1u) << in;
			EXPECT_EQ(found[0], *c.want) << in;
		} else {
			EXPECT_TRUE(found.empty()) << in;
		}
		const auto &vars = env.variables();
		ASSERT_GE(vars.size(), c.set.size()) << in;
		char *const *p = env.envp();
		for (const auto &v : vars)
			EXPECT_STREQ(*p++, v.c_str()) << in;
		EXPECT_EQ(*p, nullptr) << in;
	}
}

// What a child started with envp() sees.
TEST(ChildEnvironment, AChildGetsIt)
{
	ScopedEnv gone("RVZ_CHILD_GONE", "here");
	const ChildEnvironment env({"RVZ_CHILD_SET=given"}, {"RVZ_CHILD_GONE"});
	const pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		// ${RVZ_CHILD_GONE+x} gives x even for a variable that is set but empty, so the test
		// passes only if the variable is absent.
		execle("/bin/sh", "sh", "-c", "[ \"$RVZ_CHILD_SET\" = given ] && [ -z \"${RVZ_CHILD_GONE+x}\" ]",
			static_cast<char *>(nullptr), env.envp());
		// Reached only if the exec fails. _exit keeps the forked copy from running the remaining
		// tests or the exit handlers, and 127 fails the check below.
		_exit(127);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
