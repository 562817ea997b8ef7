// ISO 8601 date-times ("2026-12-13T07:23:49Z", "2026-12-13T07:23:49.123Z").
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/json.h>

#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// UTC with a "Z"; with fractionalSeconds, three digits of milliseconds
// (truncated, never rounded up into the next second).
std::string formatIso8601(WallTime t, bool fractionalSeconds = false);

// "YYYY-MM-DDThh:mm:ss", optional fraction of one or more digits (kept to the
// nanosecond), then "Z" or a "+hh:mm" / "-hh:mm" offset. Anything else,
// including out-of-range fields and times outside what WallTime holds (the
// years 1678 to 2261), gives nullopt.
std::optional<WallTime> parseIso8601(std::string_view text);

namespace json {
// A date stored as ISO 8601 text; a malformed text throws JsonDecodeError.
WallTime requireDate(const Json &object, std::string_view key);
std::optional<WallTime> optionalDate(const Json &object, std::string_view key);
void putDate(Json &object, std::string_view key, WallTime t, bool fractionalSeconds = false);
void putOptionalDate(
	Json &object, std::string_view key, const std::optional<WallTime> &t, bool fractionalSeconds = false);
} // namespace json

} // namespace rovuzo
