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

// The words for a line the running stack cannot register because the port
// could not be opened on the address its registrar needs (the stack runs on
// its other addresses): "SIP port 5060 (UDP) on 192.0.2.2 is in use by
// another program; Rovuzo keeps trying", and likewise "Rovuzo may not open
// SIP port ..." and "... cannot be opened (error 22) ...". Without an
// address the " on ..." is left out.
std::string sipPortUnavailableForLineWords(const SipPortUnavailable &port);

} // namespace rovuzo
