// Numbers in text, independent of the process locale.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// Fixed notation with exactly `fractionDigits` digits after the point (rounded
// to nearest); "nan", "inf" and "-inf" for the special values.
std::string formatDouble(double value, int fractionDigits);

// The shortest text that reads back as the same double.
std::string formatDouble(double value);

template <std::integral T>
std::string formatInt(T value)
{
	char buf[48];
	auto r = std::to_chars(buf, buf + sizeof buf, value);
	return std::string(buf, r.ptr);
}

// Strict readers: the whole text must be the number, with an optional leading
// '+' or '-' (no '-' for unsigned) and no white space; an out-of-range value
// gives nullopt. parseDouble accepts decimal and exponent forms, "inf",
// "infinity" and "nan".
std::optional<double> parseDouble(std::string_view text);
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<std::uint64_t> parseUInt64(std::string_view text);

} // namespace rovuzo
