// Texts derived from call reports.
#pragma once

#include <rovuzo/core/engine/call_model.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuzo {

// The journal reason and status text of a call report: "Answered elsewhere"
// (with the text, or the label when the text is empty) for an incoming call
// whose label or text says it was completed or answered elsewhere; otherwise
// the label and the text unchanged.
std::pair<std::string, std::string> endReasonDisplayText(
	std::optional<CallDirection> direction, std::string_view label, std::string_view text);

// True when an end reason says the call was transferred.
bool isCallTransferredReason(std::string_view text);

// The caller number or user part of a sip:, sips: or tel: URI (display names
// and angle brackets allowed); empty when there is none.
std::string remoteCallerNumber(std::string_view uri);

// The name of a call in mute announcements: its display name, caller number or
// remote URI (the first not blank), else "unknown"; ", on hold" is added for a
// held call when `markHold`.
std::string muteAnnouncementLabel(const ActiveCall &call, bool markHold);

// "A", "A and B", "A; B and C".
std::string joinedCallLabels(const std::vector<std::string> &names);

} // namespace rovuzo
