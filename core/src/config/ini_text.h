// Text rules shared by the INI reader, the INI writer and the backup cleaner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuzo::ini_text {

// Valid UTF-8: every invalid sequence becomes U+FFFD (maximal subparts).
std::string decodeUtf8Lossy(std::string_view bytes);

// One line and the break that ended it (empty for the last line). A break is LF,
// VT, FF, CR, CR LF (one break), U+0085, U+2028 or U+2029. Works on raw bytes:
// the multi-byte breaks start with a lead byte, so an invalid sequence never
// hides or fakes one.
struct Line {
	std::string_view text;
	std::string_view terminator;
};
std::vector<Line> splitLines(std::string_view bytes);

bool containsLineBreak(std::string_view bytes);

// Removes tabs and space separators (Unicode Zs) at both ends of valid UTF-8.
std::string_view trim(std::string_view text);

enum class LineKind { skipped, header, pair };
struct ParsedLine {
	LineKind kind = LineKind::skipped;
	std::string_view section; // header
	std::string_view key;     // pair, trimmed
	std::string_view value;   // pair, trimmed
};
// Classifies one line of valid UTF-8 without its break.
ParsedLine parseLine(std::string_view line);
// Whether a line that parses as skipped is meant to be: blank or a comment.
bool isBlankOrComment(std::string_view line);

} // namespace rovuzo::ini_text
