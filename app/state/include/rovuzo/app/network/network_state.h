// The path and system network watches and the recovery they trigger.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/observable.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rovuzo {

struct NetworkState {
	std::shared_ptr<void> pathMonitor;
	std::shared_ptr<void> systemNetworkMonitor;
	std::optional<std::string> lastSystemNetworkSignature;
	std::optional<bool> lastPathSatisfied;
	std::optional<std::string> lastPathInterfaceKey;
	Cancellable systemNetworkRecoveryWorkItem;
	std::optional<MonoTime> lastSystemNetworkRecoveryAt;
	std::optional<PendingSystemNetworkRecovery> pendingSystemNetworkRecoveryAfterOnline;
	// Transport resets the recovery has issued.
	std::uint64_t systemNetworkResetsIssued = 0;
};

} // namespace rovuzo
