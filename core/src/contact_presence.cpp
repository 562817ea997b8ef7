/*
 * Converts contact presence states to and from raw strings, JSON and integer engine codes, all
 * through the table kContactPresenceStates.
 */
#include "rovuzo/core/contact_presence.h"

namespace rovuzo {

std::string_view rawValue(ContactPresenceState state) { return kContactPresenceStates.raw(state); }

std::optional<ContactPresenceState> contactPresenceStateFromRaw(std::string_view raw)
{
	return kContactPresenceStates.fromRaw(raw);
}

ContactPresenceState contactPresenceStateFromEngineCode(int code)
{
	const auto cases = kContactPresenceStates.entries();
	// The code is an index into the table, so the order of its entries fixes the mapping. Negative
	// or too large codes become unknown.
	if (code < 0 || static_cast<std::size_t>(code) >= cases.size())
		return ContactPresenceState::unknown;
	return cases[static_cast<std::size_t>(code)].value;
}

Json toJson(ContactPresenceState state) { return std::string(rawValue(state)); }

ContactPresenceState contactPresenceStateFromJson(const Json &j)
{
	return json::enumValue(j, "presence state", kContactPresenceStates);
}

} // namespace rovuzo
