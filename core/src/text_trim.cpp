/*
 * Passes the text to `utf8::trimSpace` and returns its view.
 */
#include <rovuzo/core/text_trim.h>

#include "utf8_text.h"

namespace rovuzo {

std::string_view trimWhitespaceAndNewlines(std::string_view s)
{
	return utf8::trimSpace(s);
}

} // namespace rovuzo
