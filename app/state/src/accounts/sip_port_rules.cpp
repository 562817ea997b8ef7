/*
 * Words a SIP port that could not be opened, once for the whole stack and once for a single line.
 * Both texts tell the user whether to wait or to act: a port in use or another error is retried,
 * while a missing permission asks for another port.
 */
#include <rovuzo/app/accounts/sip_port_rules.h>

namespace rovuzo {

std::string sipPortUnavailableWords(const SipPortUnavailable &port)
{
	const std::string which = "SIP port " + std::to_string(port.port) + " (" + port.transport + ")";
	switch (port.error) {
	case kSipPortInUseError:
		return which + " is in use by another program; Rovuzo keeps trying";
	case kSipPortNotPermittedError:
		return "Rovuzo may not open " + which + "; choose another port in Settings, Network";
	default:
		return which + " cannot be opened (error " + std::to_string(port.error) + "); Rovuzo keeps trying";
	}
}

std::string sipPortUnavailableForLineWords(const SipPortUnavailable &port)
{
	// Unlike the text above, this one adds the address when it is known, because the running stack
	// may lack the port on that address only.
	const std::string which = "SIP port " + std::to_string(port.port) + " (" + port.transport + ")" +
				  (port.address.empty() ? "" : " on " + port.address);
	switch (port.error) {
	case kSipPortInUseError:
		return which + " is in use by another program; Rovuzo keeps trying";
	case kSipPortNotPermittedError:
		return "Rovuzo may not open " + which + "; choose another port in Settings, Network";
	default:
		return which + " cannot be opened (error " + std::to_string(port.error) + "); Rovuzo keeps trying";
	}
}

} // namespace rovuzo
