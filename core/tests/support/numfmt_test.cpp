/*
 * Checks number formatting and parsing at the edges: rounding, the limits of 64-bit integers,
 * infinities and NaN. The parsers must consume the whole text, so stray spaces, trailing
 * characters or a second sign give an empty result, not a partial number.
 */
#include <rovuzo/core/support/numfmt.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace rovuzo;

TEST(NumFmt, FormatDouble)
{
	struct Case {
		double value;
		int digits;
		const char *expect;
	} cases[] = {
		{1.5, 2, "1.50"},
		{2.345, 1, "2.3"},
		{0.125, 2, "0.12"}, // an exact tie rounds to even, as printf does
		{-3.14159, 3, "-3.142"},
		{42.0, 0, "42"},
		{1e21, 1, "1000000000000000000000.0"},
		{std::numeric_limits<double>::infinity(), 2, "inf"},
		{std::nan(""), 2, "nan"},
		{7.0, -1, "7"},
	};
	// A negative digit count acts like zero: 7.0 with -1 gives "7".
	for (const auto &c : cases)
		EXPECT_EQ(formatDouble(c.value, c.digits), c.expect) << c.value;
	EXPECT_EQ(formatDouble(0.1), "0.1");
	EXPECT_EQ(formatDouble(1e300 * 10), "1e+301");
	// The largest double has 309 digits before the point; the point and two decimals make 312, so
	// a small fixed buffer would not do.
	EXPECT_EQ(formatDouble(std::numeric_limits<double>::max(), 2).size(), 312u);
	// Written as a subtraction because the literal 9223372036854775808 doesn't fit long long
	// before the minus applies.
	EXPECT_EQ(formatInt(-9223372036854775807LL - 1), "-9223372036854775808");
	EXPECT_EQ(formatInt(18446744073709551615ULL), "18446744073709551615");
}

TEST(NumFmt, ParseIntegers)
{
	EXPECT_EQ(parseInt64("42"), 42);
	EXPECT_EQ(parseInt64("+42"), 42);
	EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
	EXPECT_EQ(parseUInt64("18446744073709551615"), UINT64_MAX);
	const char *badSigned[] = {"", "+", "-", "+-1", "--1", " 1", "1 ", "1.0", "0x10", "9223372036854775808", "1e3"};
	for (const char *t : badSigned)
		EXPECT_EQ(parseInt64(t), std::nullopt) << t;
	const char *badUnsigned[] = {"-1", "18446744073709551616", "++1"};
	for (const char *t : badUnsigned)
		EXPECT_EQ(parseUInt64(t), std::nullopt) << t;
}

TEST(NumFmt, ParseDouble)
{
	EXPECT_EQ(parseDouble("1.25"), 1.25);
	EXPECT_EQ(parseDouble("+1.25"), 1.25);
	EXPECT_EQ(parseDouble("-2e3"), -2000.0);
	EXPECT_EQ(parseDouble(".5"), 0.5);
	EXPECT_EQ(parseDouble("inf"), std::numeric_limits<double>::infinity());
	// NaN is unequal to itself, so an equality check could not pass.
	EXPECT_TRUE(std::isnan(*parseDouble("nan")));
	// The value 1e400 exceeds the double range and must be refused, not turned into infinity,
	// although the text "inf" is accepted.
	const char *bad[] = {"", "+", "1,5", " 1", "1 ", "1e", "0x1p3", "1e400", "abc", "+-1"};
	for (const char *t : bad)
		EXPECT_EQ(parseDouble(t), std::nullopt) << t;
}
