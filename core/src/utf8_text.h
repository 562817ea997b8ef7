// UTF-8 decoding and validity, for core's text handling. Inline: redaction
// calls these per character.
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
	if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
	    (cp >= 0xD800 && cp <= 0xDFFF))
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

} // namespace rovuzo::utf8
