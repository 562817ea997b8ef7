/*
 * Checks how CliOptions::parse turns an argument vector into an optional call target and an
 * optional duration. One table of vectors runs through a single loop, and a second test calls
 * parse without arguments, which reads those of the running process. A switch that is absent, has
 * no value or has an unusable one shows as an empty optional, not as an error.
 */
#include <rovuzo/core/config/cli_options.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rovuzo {
namespace {

struct CliCase {
	const char *name;
	std::vector<std::string> arguments;
	// A present but empty target differs from none: `--call ""` gives "", while `--call` as the
	// last argument gives nullopt.
	std::optional<std::string> target;
	// Zero and negative numbers come back as they are, so nullopt alone means "no usable number".
	std::optional<std::int64_t> duration;
};

TEST(CliOptions, ParsesArgumentVectors)
{
	constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
	constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
	// The first occurrence of a switch decides, even when its value is bad: "x" then "9" gives
	// nullopt, not 9. The value is whatever comes next, so in `--call --duration 12` the second
	// element is both the call target and the switch that yields 12.
	const CliCase cases[] = {
		{"program path only", {"/usr/bin/rovuzo"}, std::nullopt, std::nullopt},
		{"empty list", {}, std::nullopt, std::nullopt},
		{"call and duration", {"rovuzo", "--call", "1001", "--duration", "30"}, "1001", 30},
		{"call takes a switch verbatim", {"rovuzo", "--call", "--duration", "12"}, "--duration", 12},
		{"call target untrimmed", {"rovuzo", "--call", " alice "}, " alice ", std::nullopt},
		{"empty call target", {"rovuzo", "--call", ""}, "", std::nullopt},
		{"call last", {"rovuzo", "--call"}, std::nullopt, std::nullopt},
		{"first call wins", {"rovuzo", "--call", "a", "--call", "b"}, "a", std::nullopt},
		{"first call wins even when it is last", {"rovuzo", "--call", "x", "--call"}, "x", std::nullopt},
		{"first duration wins", {"rovuzo", "--duration", "5", "--duration", "9"}, std::nullopt, 5},
		{"first duration bad, later ignored", {"rovuzo", "--duration", "x", "--duration", "9"}, std::nullopt,
			std::nullopt},
		{"duration last", {"rovuzo", "--duration"}, std::nullopt, std::nullopt},
		{"duration letters", {"rovuzo", "--duration", "ten"}, std::nullopt, std::nullopt},
		{"duration leading space", {"rovuzo", "--duration", " 10"}, std::nullopt, std::nullopt},
		{"duration trailing space", {"rovuzo", "--duration", "10 "}, std::nullopt, std::nullopt},
		{"duration empty", {"rovuzo", "--duration", ""}, std::nullopt, std::nullopt},
		{"duration sign only", {"rovuzo", "--duration", "-"}, std::nullopt, std::nullopt},
		{"duration double sign", {"rovuzo", "--duration", "+-1"}, std::nullopt, std::nullopt},
		{"duration fraction", {"rovuzo", "--duration", "1.5"}, std::nullopt, std::nullopt},
		{"duration hex", {"rovuzo", "--duration", "0x10"}, std::nullopt, std::nullopt},
		{"duration plus sign", {"rovuzo", "--duration", "+42"}, std::nullopt, 42},
		{"duration zero", {"rovuzo", "--duration", "0"}, std::nullopt, 0},
		{"duration negative", {"rovuzo", "--duration", "-7"}, std::nullopt, -7},
		{"duration leading zeros", {"rovuzo", "--duration", "007"}, std::nullopt, 7},
		{"duration int64 max", {"rovuzo", "--duration", "9223372036854775807"}, std::nullopt, i64max},
		{"duration one above int64 max", {"rovuzo", "--duration", "9223372036854775808"}, std::nullopt,
			std::nullopt},
		{"duration int64 min", {"rovuzo", "--duration", "-9223372036854775808"}, std::nullopt, i64min},
		{"duration one below int64 min", {"rovuzo", "--duration", "-9223372036854775809"}, std::nullopt,
			std::nullopt},
		{"duration non-ASCII digits", {"rovuzo", "--duration", "\xd9\xa3"}, std::nullopt, std::nullopt},
		{"joined forms ignored", {"rovuzo", "--call=1001", "--duration=5", "--callx", "y"}, std::nullopt,
			std::nullopt},
		{"switches are case-sensitive", {"rovuzo", "--CALL", "1001", "--Duration", "5"}, std::nullopt,
			std::nullopt},
		{"program path is searched too", {"--call", "a"}, "a", std::nullopt},
		{"other arguments ignored", {"rovuzo", "-v", "file", "--duration", "3", "--call", "bob"}, "bob", 3},
	};
	for (const auto &c : cases) {
		// Names the row in any failure below; EXPECT instead of ASSERT lets the later rows still
		// run.
		SCOPED_TRACE(c.name);
		CliOptions options = CliOptions::parse(c.arguments);
		EXPECT_EQ(options.autoCallTarget, c.target);
		EXPECT_EQ(options.maxDuration, c.duration);
	}
}

// Other arguments, such as gtest's own flags, do not disturb this test because parse ignores them.
TEST(CliOptions, ReadsTheProcessArguments)
{
	// The test binary is started without --call or --duration.
	CliOptions options = CliOptions::parse();
	EXPECT_FALSE(options.autoCallTarget.has_value());
	EXPECT_FALSE(options.maxDuration.has_value());
}

} // namespace
} // namespace rovuzo
