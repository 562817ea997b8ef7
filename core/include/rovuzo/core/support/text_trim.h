// Trimming of Unicode white space and line breaks.
#pragma once

#include <string_view>

namespace rovuzo {

// `s` without the white space and line breaks (any Unicode space, tab, CR, LF,
// NEL, line and paragraph separators) at either end; invalid UTF-8 is kept.
std::string_view trimWhitespaceAndNewlines(std::string_view s);

} // namespace rovuzo
