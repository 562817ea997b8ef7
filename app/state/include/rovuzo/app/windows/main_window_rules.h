// What the main window shows, as plain functions of the application state.
#pragma once

#include <rovuzo/core/engine/sip_account.h>

#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The notice shown while no enabled line could register (asking to switch a
// line on when a switched-off one could); none otherwise.
std::optional<std::string> noLineNotice(const std::vector<SipAccount> &accounts);

// The registration status while no line can register: "Port out of range"
// when an enabled line lacks only a usable port, else "No account configured".
std::string noLineStatus(const std::vector<SipAccount> &accounts);

// What the windows say while line passwords are kept in config.ini because
// no keyring took them.
std::string passwordStorageNotice();

// The banner shown while the network is away or a call waits for it.
struct NetworkBanner {
	std::string title;
	std::string message;
	bool offersCancel = false; // a call waits: "Cancel" drops it
	bool operator==(const NetworkBanner &) const = default;
};
// None while online with no call waiting. `waitingTarget` is the call parked
// until the network (and then its line) can carry it.
std::optional<NetworkBanner> networkBanner(bool online, const std::optional<std::string> &waitingTarget);

// The question asked before quitting ends live calls ("End 1 call and
// quit?"); none when no call is up, and quitting goes ahead at once.
std::optional<std::string> quitConfirmation(int liveCalls);

} // namespace rovuzo
