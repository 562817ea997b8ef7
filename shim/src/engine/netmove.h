// Network move: what the rest of the engine calls of it. SIP thread only.
#pragma once

#include <uacore/bevent.h>

#include <cstdint>
#include <string>
#include <string_view>

struct call;
struct ua;
struct sip_route_event;

namespace rovuzo::shim {

// Releases the call's move record, if any (a user hang-up, a close).
void end_move(struct call *call);
// A call event, before its own handling: true when the move took it (the
// event then reaches nobody else).
bool netmove_call_event(enum ua_event ev, struct call *call, const char *text);
// The call's line registered again: a move waiting for a path goes on.
void netmove_line_registered(struct ua *ua);
// A route event of an INVITE, before the diagnostic record is made.
void netmove_route_event(const struct sip_route_event *ev);
// Every SIP message seen by the trace hook: INVITEs and their 2xx fill the
// dialog identities that a rebuild with Replaces needs.
void netmove_trace(bool sent, std::string_view msg);
// Releases every move record (stop).
void netmove_teardown();

// The identity of a SIP dialog as a rebuild needs it. For tests.
struct DialogIdentity {
	char call_id[128];
	char local_tag[96];
	char remote_tag[96];
	char remote_target[256];
	uint64_t updated_at;
};
// The entry of the Call-ID, or false.
bool dialog_identity_find(const char *call_id, DialogIdentity *out);
void dialog_identity_clear();
// The Replaces target of a rebuild (empty when it does not fit in 639
// characters).
std::string replaces_target(const DialogIdentity &d);

} // namespace rovuzo::shim
