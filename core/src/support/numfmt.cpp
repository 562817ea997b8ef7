/*
 * Converts numbers to text and back with `to_chars` and `from_chars`, so the locale has no
 * influence. The parsers accept text only when it is consumed whole, and answer with an empty
 * optional otherwise.
 */
#include <rovuzo/core/support/numfmt.h>

#include <cmath>
#include <system_error>

namespace rovuzo {

std::string formatDouble(double value, int fractionDigits)
{
	if (fractionDigits < 0)
		fractionDigits = 0;
	// Largest fixed double: 309 integer digits, a sign, a point and the fraction.
	std::string buf(static_cast<std::size_t>(fractionDigits) + 320, '\0');
	auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, fractionDigits);
	buf.resize(r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - buf.data()) : 0);
	return buf;
}

std::string formatDouble(double value)
{
	// Without a precision this gives the shortest text that reads back as the same value. The
	// longest is 24 characters, such as -2.2250738585072014e-308.
	char buf[32];
	auto r = std::to_chars(buf, buf + sizeof buf, value);
	return std::string(buf, r.ptr);
}

namespace {

// Drops one leading '+', refusing a second sign after it.
bool stripPlus(std::string_view &text)
{
	// `from_chars` does not accept a leading plus. After removing it, a second sign must be
	// refused here, or "+-5" would parse as -5.
	if (!text.empty() && text.front() == '+') {
		text.remove_prefix(1);
		if (!text.empty() && (text.front() == '+' || text.front() == '-'))
			return false;
	}
	return !text.empty();
}

template <typename T>
std::optional<T> parseWhole(std::string_view text)
{
	if (!stripPlus(text))
		return std::nullopt;
	T v{};
	auto r = std::from_chars(text.data(), text.data() + text.size(), v);
	// Both checks are needed: overflow sets the error code, while "12x" converts without error but
	// stops at the x.
	if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
		return std::nullopt;
	return v;
}

} // namespace

std::optional<double> parseDouble(std::string_view text)
{
	if (!stripPlus(text))
		return std::nullopt;
	double v{};
	// The general format also accepts "inf" and "nan", so the result can be non-finite.
	auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
	if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
		return std::nullopt;
	return v;
}

std::optional<std::int64_t> parseInt64(std::string_view text)
{
	return parseWhole<std::int64_t>(text);
}

std::optional<std::uint64_t> parseUInt64(std::string_view text)
{
	return parseWhole<std::uint64_t>(text);
}

} // namespace rovuzo
