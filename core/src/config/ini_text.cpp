/*
 * Cuts configuration text into lines and classifies them, and repairs invalid UTF-8. Splitting
 * works on raw bytes, while trim and parseLine expect valid UTF-8, so callers run decodeUtf8Lossy
 * first. Apart from decodeUtf8Lossy, the results are views into the caller's text, which must
 * outlive them. No state is kept between calls.
 */
#include "config/ini_text.h"

#include <cstdint>

namespace rovuzo::ini_text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char c)
{
	return (c & 0xC0) == 0x80;
}

// Decodes the code point at the start of valid UTF-8.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t &length)
{
	auto c = static_cast<unsigned char>(s[i]);
	if (c < 0x80) {
		length = 1;
		return c;
	}
	length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
	// Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. For E2 80 A8 that
	// leaves 2, and the two following bytes turn it into U+2028.
	char32_t cp = c & (0x3F >> (length - 1));
	for (std::size_t k = 1; k < length && i + k < s.size(); ++k)
		cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
	return cp;
}

// Line breaks are not in the set; splitLines has already taken them off.
bool isTrimmed(char32_t cp)
{
	switch (cp) {
	case U'\t':
	case U' ':
	case 0x00A0:
	case 0x1680:
	case 0x202F:
	case 0x205F:
	case 0x3000:
		return true;
	default:
		return cp >= 0x2000 && cp <= 0x200A;
	}
}

// Length of the line break at `i`, or 0.
std::size_t breakAt(std::string_view s, std::size_t i)
{
	switch (static_cast<unsigned char>(s[i])) {
	case '\n':
	case '\v':
	case '\f':
		return 1;
	case '\r':
		// Counts CR LF as one break, so it does not produce an empty line in between.
		return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
	case 0xC2:
		// C2 also leads ordinary characters, so it is a break only together with 85.
		return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85 ? 2 : 0;
	case 0xE2:
		if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
			auto c = static_cast<unsigned char>(s[i + 2]);
			if (c == 0xA8 || c == 0xA9)
				return 3;
		}
		return 0;
	default:
		return 0;
	}
}

} // namespace

// Copies valid sequences unchanged, so the result equals the input exactly when nothing was
// invalid; INIFile::parse uses that to detect damage.
std::string decodeUtf8Lossy(std::string_view in)
{
	std::string out;
	out.reserve(in.size());
	std::size_t i = 0;
	while (i < in.size()) {
		auto c = static_cast<unsigned char>(in[i]);
		if (c < 0x80) {
			out.push_back(static_cast<char>(c));
			++i;
			continue;
		}
		std::size_t need;
		// Limits for the second byte only. The narrower ranges below shut out overlong forms (E0,
		// F0), surrogates (ED) and values above U+10FFFF (F4).
		unsigned char lo = 0x80, hi = 0xBF;
		if (c >= 0xC2 && c <= 0xDF) {
			need = 1;
		} else if (c >= 0xE0 && c <= 0xEF) {
			need = 2;
			if (c == 0xE0)
				lo = 0xA0;
			else if (c == 0xED)
				hi = 0x9F;
		} else if (c >= 0xF0 && c <= 0xF4) {
			need = 3;
			if (c == 0xF0)
				lo = 0x90;
			else if (c == 0xF4)
				hi = 0x8F;
		} else {
			// A byte that cannot start a sequence: a stray continuation, C0, C1 or anything above
			// F4.
			out += kReplacement;
			++i;
			continue;
		}
		std::size_t j = i + 1;
		std::size_t got = 0;
		while (got < need && j < in.size()) {
			auto d = static_cast<unsigned char>(in[j]);
			bool ok = got == 0 ? (d >= lo && d <= hi) : isContinuation(d);
			if (!ok)
				break;
			++got;
			++j;
		}
		if (got == need)
			out.append(in.substr(i, need + 1));
		else
			out += kReplacement;
		// Goes on at the byte that broke the sequence, so it is decoded in its own right: E2 80 41
		// gives one U+FFFD and then "A".
		i = j;
	}
	return out;
}

// Text and terminators together give back the input without gaps. "a", CR LF, "b" yields two
// lines, the second with an empty terminator.
std::vector<Line> splitLines(std::string_view bytes)
{
	std::vector<Line> lines;
	std::size_t start = 0;
	for (std::size_t i = 0; i < bytes.size();) {
		std::size_t n = breakAt(bytes, i);
		if (n == 0) {
			++i;
			continue;
		}
		lines.push_back({bytes.substr(start, i - start), bytes.substr(i, n)});
		i += n;
		start = i;
	}
	// Text that ends with a break gets no extra empty line, and empty input gives no lines.
	if (start < bytes.size())
		lines.push_back({bytes.substr(start), {}});
	return lines;
}

bool containsLineBreak(std::string_view bytes)
{
	for (std::size_t i = 0; i < bytes.size(); ++i) {
		if (breakAt(bytes, i) != 0)
			return true;
	}
	return false;
}

std::string_view trim(std::string_view text)
{
	std::size_t begin = 0;
	while (begin < text.size()) {
		std::size_t len;
		if (!isTrimmed(decodeAt(text, begin, len)))
			break;
		begin += len;
	}
	std::size_t end = text.size();
	while (end > begin) {
		// Steps back over continuation bytes to the lead byte, since a space such as U+3000 takes
		// three bytes.
		std::size_t start = end - 1;
		while (start > begin && isContinuation(static_cast<unsigned char>(text[start])))
			--start;
		std::size_t len;
		if (!isTrimmed(decodeAt(text, start, len)))
			break;
		end = start;
	}
	return text.substr(begin, end - begin);
}

bool isBlankOrComment(std::string_view line)
{
	std::string_view t = trim(line);
	return t.empty() || t.front() == ';' || t.front() == '#';
}

// The header test comes before the search for "=", so "[a=b]" is a header. "a = b = c" gives the
// key "a" and the value "b = c"; "=x" is a pair with an empty key. A line without "=" is skipped.
ParsedLine parseLine(std::string_view line)
{
	std::string_view t = trim(line);
	if (t.empty() || t.front() == ';' || t.front() == '#')
		return {};
	if (t.front() == '[' && t.back() == ']' && t.size() >= 2)
		return {LineKind::header, t.substr(1, t.size() - 2), {}, {}};
	std::size_t eq = t.find('=');
	if (eq == std::string_view::npos)
		return {};
	return {LineKind::pair, {}, trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

} // namespace rovuzo::ini_text
