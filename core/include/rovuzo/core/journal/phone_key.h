// When an address names a caller by number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// A number must have at least this many digits to name a caller.
inline constexpr std::size_t kMinimumPhoneDigits = 3;

// The phone key of a SIP user part, a bare remote text or a "tel:" number
// (its parameters already cut off): only when the trimmed text holds just
// decimal digits, blanks and the separators "-", ".", "(", ")" and "/", with at
// most one "+" standing first, and at least kMinimumPhoneDigits digits. So
// "alice2" or "12" are never read as numbers. The key is the contact index's
// phone key of the text.
std::optional<std::string> phoneKeyOfAddress(std::string_view text);

} // namespace rovuzo
