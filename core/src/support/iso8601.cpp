/*
 * Converts between wall-clock times and ISO 8601 text, and moves such dates in and out of JSON
 * objects. Formatting splits a time into a calendar day and a time of day and writes it as UTC.
 * Parsing walks the text with one shared position, which the small readers advance on success, and
 * then shifts the result to UTC. The JSON helpers build on both: text the parser answers with an
 * empty optional becomes a decode error naming the key.
 */
#include <rovuzo/core/support/iso8601.h>

#include <chrono>
#include <cstdio>

namespace rovuzo {

using namespace std::chrono;

std::string formatIso8601(WallTime t, bool fractionalSeconds)
{
	// Flooring, unlike a truncating cast, keeps times before 1970 right: one millisecond before
	// the epoch falls on 1969-12-31 at 23:59:59.999, not on a negative time of day.
	const auto ms = floor<milliseconds>(t);
	const auto day = floor<days>(ms);
	const year_month_day ymd{day};
	const hh_mm_ss<milliseconds> tod{ms - day};

	char buf[64];
	int n;
	if (fractionalSeconds)
		n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
			unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
			int(tod.minutes().count()), int(tod.seconds().count()), int(tod.subseconds().count()));
	else
		n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
			unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
			int(tod.minutes().count()), int(tod.seconds().count()));
	return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t &pos, int width, int &out)
{
	// Checked before any character is read. On failure neither `pos` nor `out` has changed.
	if (pos + static_cast<std::size_t>(width) > s.size())
		return false;
	int v = 0;
	for (int i = 0; i < width; ++i) {
		char c = s[pos + static_cast<std::size_t>(i)];
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	pos += static_cast<std::size_t>(width);
	out = v;
	return true;
}

bool expect(std::string_view s, std::size_t &pos, char c)
{
	if (pos >= s.size() || s[pos] != c)
		return false;
	++pos;
	return true;
}

} // namespace

std::optional<WallTime> parseIso8601(std::string_view s)
{
	std::size_t pos = 0;
	int y, mo, d, h, mi, sec;
	// The chain stops at the first mismatch, so the uninitialised fields are read below only after
	// all six have been filled.
	if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
		!digits(s, pos, 2, d) || !expect(s, pos, 'T') || !digits(s, pos, 2, h) || !expect(s, pos, ':') ||
		!digits(s, pos, 2, mi) || !expect(s, pos, ':') || !digits(s, pos, 2, sec))
		return std::nullopt;

	const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
	// `ok()` refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
	// refused too.
	if (!ymd.ok() || h > 23 || mi > 59 || sec > 59)
		return std::nullopt;

	nanoseconds fraction{0};
	if (pos < s.size() && s[pos] == '.') {
		++pos;
		std::size_t start = pos;
		long long ns = 0;
		while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
			// Digits past the ninth are consumed but dropped, so finer fractions are cut, not
			// rounded, and `ns` stays below one second.
			if (pos - start < 9)
				ns = ns * 10 + (s[pos] - '0');
			++pos;
		}
		if (pos == start)
			return std::nullopt;
		// Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten
		// seven times, giving 250000000.
		for (std::size_t n = pos - start; n < 9; ++n)
			ns *= 10;
		fraction = nanoseconds{ns};
	}

	minutes offset{0};
	// A zone is required; a time without one is refused rather than taken as local or UTC.
	if (pos >= s.size())
		return std::nullopt;
	if (s[pos] == 'Z') {
		++pos;
	} else if (s[pos] == '+' || s[pos] == '-') {
		const bool negative = s[pos] == '-';
		++pos;
		int oh, om;
		if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
			return std::nullopt;
		// The offset is subtracted below: 12:00 with "+02:00" gives 120 minutes and becomes 10:00
		// UTC.
		offset = minutes{oh * 60 + om};
		if (negative)
			offset = -offset;
	} else {
		return std::nullopt;
	}
	if (pos != s.size())
		return std::nullopt;

	// In whole seconds first: the clock's nanoseconds hold only the years
	// 1678 to 2261, and a time outside them is refused, not wrapped.
	const sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
	// Both bounds are exclusive, which leaves room to add a fraction of up to a second without
	// overflow.
	if (utc <= ceil<seconds>(WallTime::min()) || utc >= floor<seconds>(WallTime::max()))
		return std::nullopt;
	return time_point_cast<WallTime::duration>(utc) + fraction;
}

namespace json {

WallTime requireDate(const Json &object, std::string_view key)
{
	auto text = require<std::string>(object, key);
	if (auto t = parseIso8601(text))
		return *t;
	// `fail` throws, so no return follows it.
	detail::fail(key, "malformed date \"" + text + "\"");
}

std::optional<WallTime> optionalDate(const Json &object, std::string_view key)
{
	auto text = optional<std::string>(object, key);
	if (!text)
		return std::nullopt;
	if (auto t = parseIso8601(*text))
		return *t;
	detail::fail(key, "malformed date \"" + *text + "\"");
}

void putDate(Json &object, std::string_view key, WallTime t, bool fractionalSeconds)
{
	object[std::string(key)] = formatIso8601(t, fractionalSeconds);
}

void putOptionalDate(Json &object, std::string_view key, const std::optional<WallTime> &t, bool fractionalSeconds)
{
	// An empty time writes no null; whatever the object already holds under the key stays.
	if (t)
		putDate(object, key, *t, fractionalSeconds);
}

} // namespace json
} // namespace rovuzo
