// The words for a SIP port the stack could not open, shown for every line
// (the main window's header and its tooltip, the status window).
#pragma once

#include <rovuzo/core/engine/sip_port_report.h>

#include <string>

namespace rovuzo {

// "SIP port 5060 (UDP) is in use by another program; Rovuzo keeps trying",
// "Rovuzo may not open SIP port 80 (TCP); choose another port in Settings,
// Network", else "SIP port 5060 (UDP) cannot be opened (error 22); Rovuzo
// keeps trying".
std::string sipPortUnavailableWords(const SipPortUnavailable &port);

} // namespace rovuzo
