// ASCII text helpers of the native layers: letter case, white space,
// hexadecimal digits, trimming and case-blind comparison.
//
// Only the ASCII letters 'A'..'Z' and 'a'..'z' have a case; every other byte,
// those above 0x7f included, is its own lower case. White space is the C
// locale's class: space, tab, line feed, vertical tab, form feed and carriage
// return. None of them depends on the process locale.
#pragma once

#include <string>
#include <string_view>

// The lower case of an ASCII letter; any other byte unchanged.
constexpr char ch_lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether c is white space (see above).
constexpr bool ch_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value 0..15 of a hexadecimal digit of either case; -1 for any other byte.
constexpr int ch_hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A copy with every ASCII letter in lower case.
inline std::string str_lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = ch_lower(c);
	return out;
}

// s without its leading and trailing white space.
constexpr std::string_view str_trim(std::string_view s)
{
	while (!s.empty() && ch_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && ch_space(s.back()))
		s.remove_suffix(1);
	return s;
}

// Equality ignoring ASCII letter case.
constexpr bool str_iequal(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (ch_lower(a[i]) != ch_lower(b[i]))
			return false;
	return true;
}

// Whether s begins with prefix, ignoring ASCII letter case.
constexpr bool str_istarts_with(std::string_view s, std::string_view prefix)
{
	return s.size() >= prefix.size() && str_iequal(s.substr(0, prefix.size()), prefix);
}
