// The account and call tables and what the event handler needs of them.
// Table readers take the shim mutex briefly; everything else is SIP thread.
#pragma once

#include <cstdint>
#include <vector>

struct ua;
struct call;

namespace rovuzo::shim {

// Accounts.
struct ua *account_ua(int32_t id);
int32_t account_id_of(const struct ua *ua);          // -1 when unmapped
uint64_t account_generation_of(const struct ua *ua); // 0 when unmapped
bool account_accepting(int32_t id);
// The id a retained old user agent served, or -1.
int32_t retained_account_id(const struct ua *ua);
// Registration progress of a user agent under modification: true when it
// is (the event is then consumed). event 0, 1 or 2; status parsed (0 none).
bool modification_event(const struct ua *ua, int event, int status);

// Calls.
int32_t call_entry_ensure(struct call *call, struct ua *ua);
void call_entry_remove(struct call *call);
struct call *call_by_id(int32_t id);
int32_t call_id_of(const struct call *call);
size_t call_entry_count();
std::vector<struct call *> calls_snapshot();
// Removes every entry of the user agent.
void calls_drop_for_ua(const struct ua *ua);
// The call table id of the call whose SIP Call-ID is given, or -1.
int32_t call_id_by_sip_call_id(const char *sip_call_id);
void set_transfer_in_progress(struct call *call, bool on);
bool transfer_in_progress(struct call *call);
// Level meter bookkeeping; returns true when a line is due (levels filled).
bool vu_update(struct call *call, bool tx, double level, uint64_t now, double *tx_out, double *rx_out);
bool audio_debug_take(struct call *call);
void report_transfer_status(struct call *call, int32_t code, const char *text, int32_t final);

// Call events. The limit of refused calls kept suppressed (1024; tests
// lower it).
void events_set_suppress_limit(size_t limit);
void report_call_state(struct call *call, int32_t code, const char *name, const char *text);
void report_call_media(struct call *call, int32_t kind);

} // namespace rovuzo::shim
