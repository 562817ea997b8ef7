// The presence shown for a contact.
#pragma once

#include <optional>
#include <string_view>

#include <rovuzo/core/json.h>

namespace rovuzo {

enum class ContactPresenceState { unknown, unavailable, available, ringing, busy };

// Cases in order; the raw values are the case names.
inline constexpr EnumCase<ContactPresenceState> kContactPresenceStateCases[] = {
	{ContactPresenceState::unknown, "unknown"},
	{ContactPresenceState::unavailable, "unavailable"},
	{ContactPresenceState::available, "available"},
	{ContactPresenceState::ringing, "ringing"},
	{ContactPresenceState::busy, "busy"},
};
inline constexpr EnumTable<ContactPresenceState> kContactPresenceStates{kContactPresenceStateCases};

std::string_view rawValue(ContactPresenceState state); // the case name
std::optional<ContactPresenceState> contactPresenceStateFromRaw(std::string_view raw); // exact

// The engine's presence codes 0 to 4 in case order; any other code is unknown.
ContactPresenceState contactPresenceStateFromEngineCode(int code);

// JSON form: the raw value as a string. Decoding an unknown text or a
// non-string throws JsonDecodeError.
Json toJson(ContactPresenceState state);
ContactPresenceState contactPresenceStateFromJson(const Json &j);

} // namespace rovuzo
