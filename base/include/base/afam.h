// Address-family values as they appear inside records and on the engine
// interface. Sockets use the host's AF_* values; convert at the boundary.
#pragma once

enum : int {
	RV_AF_UNSPEC = 0,
	RV_AF_INET = 2,
	RV_AF_INET6 = 30,
};

// Host AF_* value to record value (RV_AF_UNSPEC for anything else).
int base_af_from_host(int host_af);

// Record value to host AF_* value (AF_UNSPEC for anything else).
int base_af_to_host(int af);
