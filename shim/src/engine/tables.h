// The account and call tables and what the event handler needs of them.
// Table readers take the shim mutex briefly; everything else is SIP thread.
#pragma once

#include <shim/audio_bridge.h>
#include <shim/audio_processing.h>

#include <cstdint>
#include <utility>
#include <vector>

struct ua;
struct call;
struct audio;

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
// Whether a replacement of the account's user agent is registering.
bool account_modification_pending(int32_t id);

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
// Whether the call was answered through engine_answer_call and whether the
// user's hang-up is pending (both false for a call not in the table).
struct CallFlags {
	bool answered = false;
	bool hangup_pending = false;
};
CallFlags call_entry_flags(const struct call *call);
// The entry of old now names nc (same id, a new stream sequence, trace
// batches from 0). False when old has no entry.
bool call_entry_replace(const struct call *old, struct call *nc);

// Statistics bases of a call's entry, copied under the shim mutex.
struct CallStatsBases {
	int32_t id = -1;
	uint64_t stream_sequence = 0;
	rovuzo_audio_bridge_stats baseline{};
	rovuzo_audio_bridge_stats previous{};
	rovuzo_audio_processing_stats processing_baseline{};
};
// Adds the entry when missing; false when it cannot be added.
bool call_stats_bases(struct call *call, CallStatsBases *out);
// Stores the previous bridge sample when the entry with that id still has
// that stream sequence.
void call_stats_store_previous(int32_t id, uint64_t stream_sequence, const rovuzo_audio_bridge_stats &st);
// The entry's stream sequence and its next trace batch number (which then
// counts up, stopping at all ones); false when no entry can be added.
bool call_trace_batch_next(struct call *call, int32_t *id, uint64_t *stream_sequence, uint64_t *batch);
// Pairs of id and call of every entry.
std::vector<std::pair<int32_t, struct call *>> calls_snapshot_ids();

// Hold intents of a SIP Call-ID: 1 reconnect, 2 user, 3 resume.
void hold_intent_set(const char *sip_call_id, uint32_t intent);
void hold_intent_remove(const char *sip_call_id);
// Releases the call's intent when it was written and the exchange is over.
void hold_intent_release_done(struct call *call);
// Releases written intents whose exchange is over and those whose call is gone.
void hold_intents_prune();
// Whether any hold intent is kept.
bool hold_intents_pending();

// Call events. The limit of refused calls kept suppressed (1024; tests
// lower it).
void events_set_suppress_limit(size_t limit);
void report_call_state(struct call *call, int32_t code, const char *name, const char *text);
void report_call_media(struct call *call, int32_t kind);
// Puts the call among the suppressed calls (its events, its close
// included, reach nobody) and hangs it up without status or reason.
void events_suppress_hangup(struct call *call);
// The close report of a call (state, media, table entry).
void events_close_call(struct call *call, const char *reason);
// The status number at the start of a close or failure text, 0 for none.
int parse_status(const char *text);

// Audio timing. The call whose audio stream is `au` (SIP thread): its id
// and its entry's creation time (now_ms); false when none.
bool call_audio_owner(const struct audio *au, int32_t *id, uint64_t *created_ms);
// Keeps the time of a direction's first frame, or first non-silent frame,
// in the call's entry; the first time stays. Any thread.
void call_audio_timing_mark(int32_t id, bool tx, bool non_silent, uint64_t at_ms);

} // namespace rovuzo::shim
