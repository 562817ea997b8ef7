// ASCII-only character helpers for protocol and file-format text, where
// letter case and digits follow ASCII rather than Unicode.
#pragma once

#include <string>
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

// `s` with each `marker` followed by two hexadecimal digits replaced by the
// byte they give ("%41" or "=41": "A"); an invalid escape stays as written.
inline std::string hexEscapesDecoded(std::string_view s, char marker)
{
	std::string out;
	out.reserve(s.size());
	for (std::size_t i = 0; i < s.size(); ++i) {
		if (s[i] == marker && i + 2 < s.size()) {
			const int hi = hexDigitValue(s[i + 1]);
			const int lo = hexDigitValue(s[i + 2]);
			if (hi >= 0 && lo >= 0) {
				out += static_cast<char>(hi * 16 + lo);
				i += 2;
				continue;
			}
		}
		out += s[i];
	}
	return out;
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

// Whether `s` begins with `prefix`, ASCII letters compared without case.
constexpr bool startsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix)
{
	return s.size() >= prefix.size() && equalsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

// White space as the C locale counts it: space, tab, LF, VT, FF, CR.
constexpr bool isAsciiSpace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// `s` without ASCII white space at either end.
constexpr std::string_view trimAsciiSpace(std::string_view s)
{
	while (!s.empty() && isAsciiSpace(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && isAsciiSpace(s.back()))
		s.remove_suffix(1);
	return s;
}

// A copy with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
inline std::string asciiLowercased(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = asciiLower(c);
	return out;
}

} // namespace rovuzo
