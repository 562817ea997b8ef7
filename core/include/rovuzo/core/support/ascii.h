// ASCII-only character helpers for protocol and file-format text, where
// letter case and digits follow ASCII rather than Unicode.
#pragma once

#include <string_view>

namespace rovuzo {

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

constexpr char asciiLower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when ASCII letters are compared without case; other bytes exactly.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); ++i)
		if (asciiLower(a[i]) != asciiLower(b[i]))
			return false;
	return true;
}

} // namespace rovuzo
