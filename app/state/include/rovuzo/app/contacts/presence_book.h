// The presence subscriptions the state has made, and the transport resets
// that hold them back.
#pragma once

#include <rovuzo/app/model/app_state_types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace rovuzo {

struct PresenceBook {
	// Subscriptions made, with the contact each was made for.
	std::set<PresenceKey> activePresenceKeys;
	std::map<PresenceKey, std::string> presenceContactIdByKey;
	std::map<PresenceKey, std::int64_t> presenceExpiresByKey;
	// Transport resets asked for and not yet answered, and whether one that
	// answered meanwhile succeeded (see AppState::holdPresenceForTransportReset()).
	int presenceTransportResetsPending = 0;
	bool presenceRemakeAfterReset = false;
};

} // namespace rovuzo
