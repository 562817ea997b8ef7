// Text that a field of the settings takes: one line, as config.ini keeps it.
#pragma once

#include <string>
#include <string_view>

namespace rovuzo {

// `value` on one line, as INIFile writes a value: each run of line breaks
// (LF, VT, FF, CR, CR LF, NEL, LS, PS) becomes `joiner`, and breaks at
// either end are dropped.
std::string singleLineValue(std::string_view value, std::string_view joiner = " ");

} // namespace rovuzo
