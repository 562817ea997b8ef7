// UTF-8 decoding, validity and Unicode white space, for core's text handling.
// Inline: redaction calls these per character.
#pragma once

#include <cstddef>
#include <string_view>

namespace rovuzo::utf8 {

// The character at `at` (which must be inside `s`). `length` is 0 when the
// bytes there are not a well-formed sequence: a stray or truncated one, an
// overlong form, a surrogate or a value past U+10FFFF.
struct Character {
	char32_t codePoint;
	std::size_t length;
};

inline Character decodeAt(std::string_view s, std::size_t at)
{
	const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = byte(at);
	if (c < 0x80)
		return {c, 1};
	std::size_t len;
	char32_t cp;
	if (c >= 0xC2 && c <= 0xDF) {
		len = 2;
		cp = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		len = 3;
		cp = c & 0x0F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		len = 4;
		cp = c & 0x07;
	} else {
		return {0, 0};
	}
	if (at + len > s.size())
		return {0, 0};
	for (std::size_t k = 1; k < len; ++k) {
		const unsigned char b = byte(at + k);
		if ((b & 0xC0) != 0x80)
			return {0, 0};
		cp = (cp << 6) | (b & 0x3F);
	}
	if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
		return {0, 0};
	return {cp, len};
}

inline bool isValid(std::string_view s)
{
	std::size_t i = 0;
	while (i < s.size()) {
		const std::size_t len = decodeAt(s, i).length;
		if (len == 0)
			return false;
		i += len;
	}
	return true;
}

// Bytes of the white space or line break at `at` (which must be inside `s`),
// 0 when there is none: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline std::size_t spaceLengthAt(std::string_view s, std::size_t at)
{
	const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = byte(at);
	if (c < 0x80)
		return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
	const std::size_t left = s.size() - at;
	switch (c) {
	case 0xC2: // U+0085, U+00A0
		return (left >= 2 && (byte(at + 1) == 0xA0 || byte(at + 1) == 0x85)) ? 2 : 0;
	case 0xE1: // U+1680
		return (left >= 3 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) ? 3 : 0;
	case 0xE2: {
		if (left < 3)
			return 0;
		const unsigned char b = byte(at + 1), d = byte(at + 2);
		// U+2000..U+200A, U+2028, U+2029, U+202F
		if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
			return 3;
		return (b == 0x81 && d == 0x9F) ? 3 : 0; // U+205F
	}
	case 0xE3: // U+3000
		return (left >= 3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) ? 3 : 0;
	default:
		return 0;
	}
}

// The same for the white space or line break that ends `s`.
inline std::size_t trailingSpaceLength(std::string_view s)
{
	for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
		if (spaceLengthAt(s, s.size() - len) == len)
			return len;
	return 0;
}

// `s` without the white space and line breaks at either end.
inline std::string_view trimSpace(std::string_view s)
{
	while (!s.empty()) {
		const std::size_t n = spaceLengthAt(s, 0);
		if (n == 0)
			break;
		s.remove_prefix(n);
	}
	while (const std::size_t n = trailingSpaceLength(s))
		s.remove_suffix(n);
	return s;
}

} // namespace rovuzo::utf8
