// Two modules of the module table: "uuid" gives the SIP stack a stable
// instance identifier kept in "<configuration directory>/uuid"; "netroam"
// (type "application") polls the interface addresses and, once a change
// has settled, rebuilds the transports and re-registers. SIP thread only.
#pragma once

#include <cstdint>

// Ensures the identifier file (36 lower-case hexadecimal characters and
// dashes, no line end; a missing or invalid one is rewritten) and loads it
// into the SIP configuration's UUID. ENOMEM when the configuration
// directory path is too long or a write came out short; the file error
// (a directory of that name: EISDIR and the like).
[[nodiscard]] int uuid_module_init(void);

// Reads "netroam_interval" (seconds, default 60, 0: no periodic checks),
// starts the poll timer and registers the command "netchange". ENOMEM;
// the command registry's error.
[[nodiscard]] int netroam_module_init(void);
int netroam_module_close(void);

// Runs one check now, as "netchange" does.
void netroam_check(void);

// What the roaming module holds: the delay of the check scheduled last
// (ms; 0 when none is pending), the transport-reset failures in a row and
// whether a change waits to be acted on.
struct netroam_state {
	uint64_t next_check_ms;
	unsigned failc;
	bool changed;
};
void netroam_state_get(struct netroam_state *st);
