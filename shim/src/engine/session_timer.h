// Session timer: learns each dialog's session interval and refresher from
// the INVITEs and 2xx answers it sees, refreshes by re-INVITE when this side
// refreshes, takes the refresher role over when the PBX has it (at most
// twice a dialog), asks again after a 422 with the PBX's minimum, and gives
// up after three unanswered refreshes. SIP thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct call;
struct sip_msg;

namespace rovuzo::shim {

// The smallest session interval offered or taken (RFC 4028), seconds.
constexpr uint32_t kSessionMinSe = 90;

// A received INVITE request, 2xx answer to an INVITE or 422 answer to an
// INVITE. Nothing while the session timer is off.
void session_timer_observe(const struct sip_msg *msg);
// The call reached the established state: a takeover armed by the PBX's
// INVITE is due 2 s later.
void session_timer_call_established(struct call *call);
// Drops the record of the call's dialog.
void session_timer_call_closed(struct call *call);
// Min-SE the dialog's re-INVITEs carry: the PBX's learned minimum when it is
// above 90, else 90.
uint32_t session_timer_min_se(const char *sip_call_id);
// Releases every record (teardown).
void session_timer_release_all();
// Whether a network move is running for the call: refreshes wait meanwhile.
// Installed by the network move; none means never.
void session_timer_set_move_probe(bool (*probe)(const struct call *call));

// The first run of digits of a header value as a number, at most 86400; 0
// when there is none.
uint32_t session_timer_seconds(const char *value, size_t len);

} // namespace rovuzo::shim
