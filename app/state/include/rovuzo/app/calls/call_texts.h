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

// The reason phrase the engine sends with a refusal or hang-up of this SIP
// status ("Hangup" for a status it has no phrase for).
std::string_view refusalReasonPhrase(int statusCode);

// True when an end reason says "call transferred" (or "call transfered",
// as some agents spell it), in any case.
bool isCallTransferredReason(std::string_view text);

// The caller number or user name to show for a remote URI: the user part of
// a sip: or sips: URI (up to "@", ";", "?" or a blank, without a password;
// none for "anonymous"), or the number of a tel: URI. None for another
// scheme, no scheme or an empty part.
std::optional<std::string> remoteCallerNumber(std::string_view uri);

// The user name of a SIP URI's user information (its first non-empty piece
// before or after ":"), none when empty or "anonymous" in any case.
std::optional<std::string> sipUserPart(std::string_view userInfo);

// The name of a call in mute announcements: its display name, caller number or
// remote URI (the first not blank), else "unknown"; ", on hold" is added for a
// held call when `markHold`.
std::string muteAnnouncementLabel(const ActiveCall &call, bool markHold);

// "A", "A and B", "A; B and C".
std::string joinedCallLabels(const std::vector<std::string> &names);

} // namespace rovuzo
