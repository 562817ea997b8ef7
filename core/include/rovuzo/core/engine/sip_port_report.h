// A local SIP port the engine could not open when it started, and later
// found free again, carried to the application in transportState events.
//
// A report's state is kSipPortUnavailableState (the start failed on the port)
// or kSipPortFreeState (the port can be opened now: start again), its status
// the error number of the failed start (48 in use, 13 not permitted) and its
// info a log line naming the transport and the port, "SIP port unavailable
// transport=UDP port=5060 address=0.0.0.0 error=48" or "SIP port free ...".
// Other transportState reports are neither.
#pragma once

#include <rovuzo/core/engine/sip_event.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo {

inline constexpr int kSipPortUnavailableState = 1;
inline constexpr int kSipPortFreeState = 2;
inline constexpr int kSipPortInUseError = 48;
inline constexpr int kSipPortNotPermittedError = 13;

struct SipPortUnavailable {
	std::string transport; // "UDP", "TCP" or "TLS"
	std::uint16_t port = 0;
	std::string address; // the local address the port was asked on
	int error = 0;       // kSipPortInUseError, kSipPortNotPermittedError, ...

	bool operator==(const SipPortUnavailable &) const = default;
};

// The report of `p` with `state` (kSipPortUnavailableState or
// kSipPortFreeState).
sip_event::transportState sipPortReport(const SipPortUnavailable &p, int state = kSipPortUnavailableState);

// The port a report of `state` names; absent for any other report, or one
// whose info lacks the transport or a port from 1 to 65535.
std::optional<SipPortUnavailable> sipPortIn(
	const sip_event::transportState &report, int state = kSipPortUnavailableState);

// The wait before try `n` (n >= 1; 0 counts as 1) with the random value `r`:
// the registration back-off, 30 s << n (1800 s from the sixth try on) scaled
// by (500 + r % 501) / 1000, so 30 to 60 s, 60 to 120 s, ... 15 to 30 min.
std::chrono::milliseconds sipPortRetryDelay(std::uint32_t n, std::uint16_t r);

} // namespace rovuzo
