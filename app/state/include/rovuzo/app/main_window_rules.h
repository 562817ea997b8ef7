// What the main window shows, as plain functions of the application state.
#pragma once

#include <rovuzo/core/engine/sip_account.h>

#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The notice shown while no enabled line could register; none otherwise.
std::optional<std::string> noLineNotice(const std::vector<SipAccount> &accounts);

} // namespace rovuzo
