// Registration route reports and the custom name-server list.
#pragma once

#include <shim/engine_shim.h>

#include <base/sa.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ua;

namespace rovuzo::shim {

// Reports the route state of the account's user agent to slot 11 with the
// reason (null or empty: none). Nothing for a negative id, a null or
// unmapped user agent, no slot, or a route record the stack cannot give.
// A user agent without registrations reports an empty route. SIP thread.
void publish_route_state(struct ua *ua, int32_t acc_id, const char *reason);

// Builds the slot-11 record from the stack's route information record
// (struct reg_route_info layout, its first word the size it reports). The
// fields that a shorter record lacks stay 0, the binding role -1. False
// when the record is shorter than the smallest layout. Texts point into
// info and reason.
bool build_route_state(const uint8_t *info, int32_t acc_id, uint64_t mapping_generation, const char *reason,
	engine_registration_route_state &rec);

// Splits the text at blank , ; tab CR LF and decodes up to four servers
// ("addr:port", "[v6]:port", or a bare address on port 53; port 0 becomes
// 53). Tokens that are no IPv4 or IPv6 address are passed to warn with the
// error and skipped.
std::vector<struct sa> parse_nameservers(
	const std::string &text, const std::function<void(const std::string &, int)> &warn);

} // namespace rovuzo::shim
