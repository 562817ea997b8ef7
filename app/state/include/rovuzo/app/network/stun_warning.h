// A STUN server of no use, as the status window shows it. The engine logs one
// warning for each call that got no public address from the server and went
// on with its local address; the state keeps the newest of them, in the
// user's words, as one transport event marked with stunWarningPrefix.
#pragma once

#include <rovuzo/app/model/app_state_types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

inline constexpr std::string_view stunWarningPrefix = "STUN warning: ";

// The engine's warning ("stun: no mapped address from STUN server HOST after
// N ms (REASON); ...") in words for the user; none for any other line.
std::optional<std::string> stunWarningText(std::string_view engineLogLine);

// The events with the line's warning at the end and any earlier warning
// removed; none when the line is no STUN warning or the kept warning already
// says the same (it is shown once).
std::optional<std::vector<TransportEvent>> withStunWarning(
	const std::vector<TransportEvent> &events, std::string_view engineLogLine, WallTime at);
// The events without the warning; none when they hold none.
std::optional<std::vector<TransportEvent>> withoutStunWarning(const std::vector<TransportEvent> &events);
// The kept warning's words, if any.
std::optional<std::string> stunWarning(const std::vector<TransportEvent> &events);

} // namespace rovuzo
