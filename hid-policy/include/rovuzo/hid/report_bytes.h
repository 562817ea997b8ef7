// The bytes of one HID input report, as delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rovuzo {

using ReportBytes = std::vector<std::uint8_t>;

// Upper-case hex pairs separated by spaces, e.g. "02 00 1F"; empty for no bytes.
std::string hexString(const ReportBytes &bytes);

} // namespace rovuzo
