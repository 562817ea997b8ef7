/*
 * Trims through the shared helper; the result views the caller's bytes.
 */
#include <rovuzo/core/support/text_trim.h>

#include "support/utf8_text.h"

namespace rovuzo {

std::string_view trimWhitespaceAndNewlines(std::string_view s)
{
	return utf8::trimSpace(s);
}

} // namespace rovuzo
