// How a start of the engine ended on its SIP thread (see engine_start() in
// <shim/engine_shim.h>).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct engine_start_failure {
	int32_t error;     // the start-up's error number, 0 none
	int32_t transport; // a SIP port that could not be opened: 0 udp, 1 tcp, 2 tls; -1 none
	uint32_t port;     // that port
	char address[64];  // the local address it was asked on ("" none)
};

// Waits up to timeout_ms for the SIP thread of the current start to be
// ready: 0 ready; the start-up's error (and *failure filled, when not null)
// when the thread ended its start-up with one; 35 when it did neither in
// time; 22 when no start is in progress. The caller still calls
// engine_stop() after a failure.
[[nodiscard]] int engine_wait_started(int32_t timeout_ms, struct engine_start_failure *failure);

// The SIP port through which the last engine_register_account() that
// failed could not send its REGISTER: a port the running stack could not
// open on the registrar's address family while it opened it on others.
// 0 with *failure filled (its error 48 or 13); 2 when that call failed for
// another reason, or none failed yet; 22 for a null pointer.
[[nodiscard]] int engine_register_port_failure(struct engine_start_failure *failure);

#ifdef __cplusplus
}
#endif
