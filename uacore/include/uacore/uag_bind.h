// The local SIP port the user-agent group's transports could not open.
//
// SIP thread only.
#pragma once

#include <base/sa.h>
#include <base/sip/transp.h>

// A local SIP port no transport could be opened on: err EADDRINUSE (another
// socket holds it) or EACCES (not ours to take), 0 when none.
struct uag_bind_failure {
	int err;
	enum sip_transp tp;
	struct sa laddr;
};

// The first port the last ua_init() or uag_reset_transp() could not open,
// also when it opened the transports of other local addresses (a port taken
// on IPv4 only, say); err 0 when every port opened.
struct uag_bind_failure uag_last_bind_failure(void);
