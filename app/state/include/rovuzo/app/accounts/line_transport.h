// A line's encrypted-audio requirement follows its transport unless the user
// chose otherwise: signalling over TLS protects the media keys, so a TLS line
// requires SRTP by default and a UDP or TCP line does not.
#pragma once

#include <rovuzo/core/engine/sip_account.h>

namespace rovuzo {

// True for TLS, false for UDP and TCP.
bool srtpRequiredByDefault(SipTransport transport);

// The line with its transport changed: a requirement equal to the old
// transport's default becomes the new transport's default; one the user set
// against the default stays.
SipAccount withTransport(SipAccount line, SipTransport transport);

} // namespace rovuzo
