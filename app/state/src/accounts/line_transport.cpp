/*
 * Changes a line's transport; an SRTP setting equal to the old transport's default follows the new
 * default, while a differing one is kept.
 */
#include <rovuzo/app/accounts/line_transport.h>

namespace rovuzo {

bool srtpRequiredByDefault(SipTransport transport)
{
	return transport == SipTransport::tls;
}

SipAccount withTransport(SipAccount line, SipTransport transport)
{
	if (line.requireSRTP == srtpRequiredByDefault(line.transport))
		line.requireSRTP = srtpRequiredByDefault(transport);
	line.transport = transport;
	return line;
}

} // namespace rovuzo
