// Line changes and deletions handed to the engine and not yet answered,
// and those put off until the engine can take them.
#pragma once

#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/support/uuid.h>

#include <string>

namespace rovuzo {

struct PendingAccountModification {
	Uuid token;
	SipAccount account;
	int attempt = 0;
};
struct DeferredAccountModification {
	int accId = 0;
	SipAccount account;
	std::string reason;
};
struct PendingAccountDeletion {
	Uuid token;
	int accId = 0;
	int attempt = 0;
};
struct DeferredAccountDeletion {
	int accId = 0;
	std::string reason;
};

} // namespace rovuzo
