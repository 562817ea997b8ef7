/*
 * Checks conversion between wall-clock instants and ISO 8601 text, in both directions and through
 * the JSON date helpers. Expected instants are built from calendar fields in UTC, so parsed
 * offsets are compared after conversion. Malformed or unrepresentable text must give an empty
 * result from the parser, which the JSON readers turn into a decode error.
 */
#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

using namespace rovuzo;
using namespace std::chrono;

namespace {

WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {})
{
	// Fields are simply added up without range checks, so an hour of 24 would roll into the next
	// day instead of failing.
	return WallTime{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + frac};
}

} // namespace

TEST(Iso8601, Format)
{
	// The fraction is 123.999 ms; expecting ".123" shows that it is cut off, not rounded up to
	// ".124".
	const auto t = at(2026, 12, 13, 7, 23, 49, milliseconds{123} + microseconds{999});
	EXPECT_EQ(formatIso8601(t), "2026-12-13T07:23:49Z");
	EXPECT_EQ(formatIso8601(t, true), "2026-12-13T07:23:49.123Z");
	EXPECT_EQ(formatIso8601(at(2026, 1, 1, 0, 0, 0), true), "2026-01-01T00:00:00.000Z");
	// Before the epoch the fraction still counts forward from the second.
	EXPECT_EQ(formatIso8601(WallTime{} - milliseconds{1}, true), "1969-12-31T23:59:59.999Z");
}

TEST(Iso8601, Parse)
{
	struct Case {
		const char *text;
		WallTime expect;
	} cases[] = {
		{"2026-12-13T07:23:49Z", at(2026, 12, 13, 7, 23, 49)},
		{"2026-12-13T07:23:49.123Z", at(2026, 12, 13, 7, 23, 49, milliseconds{123})},
		{"2026-12-13T07:23:49.5Z", at(2026, 12, 13, 7, 23, 49, milliseconds{500})},
		{"2026-12-13T07:23:49.123456789123Z", at(2026, 12, 13, 7, 23, 49, nanoseconds{123456789})},
		{"2026-12-13T09:23:49+02:00", at(2026, 12, 13, 7, 23, 49)},
		{"2026-12-13T02:53:49-04:30", at(2026, 12, 13, 7, 23, 49)},
		{"2026-12-14T00:30:00+01:00", at(2026, 12, 13, 23, 30, 0)},
		{"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
		{"1700-01-01T00:00:00.5Z", at(1700, 1, 1, 0, 0, 0, milliseconds{500})},
		{"2261-12-31T23:59:59+01:00", at(2261, 12, 31, 22, 59, 59)},
	};
	// The offset is subtracted to reach UTC, which can change the day: 00:30 on the 14th at +01:00
	// is 23:30 on the 13th. Fraction digits beyond the ninth are dropped.
	for (const auto &c : cases)
		EXPECT_EQ(parseIso8601(c.text), c.expect) << c.text;

	// The round trip is exact only because the value is a whole number of milliseconds; finer
	// digits would be lost in formatting.
	const auto t = at(2031, 6, 30, 12, 0, 1, milliseconds{42});
	EXPECT_EQ(parseIso8601(formatIso8601(t, true)), t);
}

TEST(Iso8601, RejectsMalformed)
{
	const char *bad[] = {
		"",
		"2026-12-13",
		"2026-12-13T07:23:49",       // no zone
		"2026-12-13 07:23:49Z",      // space for T
		"2026-13-01T00:00:00Z",      // month
		"2025-02-29T00:00:00Z",      // not a leap year
		"2026-12-13T24:00:00Z",      // hour
		"2026-12-13T07:60:00Z",      // minute
		"2026-12-13T07:23:60Z",      // second
		"2026-12-13T07:23:49.Z",     // empty fraction
		"2026-12-13T07:23:49+0200",  // offset without colon
		"2026-12-13T07:23:49+02:60", // offset minute
		"2026-12-13T07:23:49Zjunk",  // trailing text
		"2026-1-13T07:23:49Z",       // short field
		"+2026-12-13T07:23:49Z",
		"0985-01-01T00:00:00Z", // before what the clock holds
		"1600-06-01T00:00:00Z",
		"9999-12-31T23:59:59Z", // after it
		"2262-06-01T00:00:00Z",
	};
	// The year limits matter because a signed 64-bit nanosecond count covers only about 1677 to
	// 2262. Unchecked arithmetic could wrap a date outside it into a believable one.
	for (const char *text : bad)
		EXPECT_FALSE(parseIso8601(text)) << text;
}

TEST(Iso8601, JsonDates)
{
	const Json j = json::parse(R"({"at": "2026-12-13T07:23:49Z", "bad": "yesterday"})");
	EXPECT_EQ(json::requireDate(j, "at"), at(2026, 12, 13, 7, 23, 49));
	EXPECT_EQ(json::optionalDate(j, "none"), std::nullopt);
	EXPECT_THROW(json::requireDate(j, "bad"), JsonDecodeError);

	Json out = Json::object();
	// The flag asks for milliseconds, and 7 ms is padded to ".007". The empty optional below
	// writes no key at all, not a null.
	json::putDate(out, "a", at(2026, 12, 13, 7, 23, 49, milliseconds{7}), true);
	json::putOptionalDate(out, "b", std::nullopt);
	EXPECT_EQ(json::dump(out), R"({"a":"2026-12-13T07:23:49.007Z"})");
}
