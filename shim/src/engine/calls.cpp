// The call table and the call commands.
#include "netmove.h"
#include "session_timer.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/pl.h>
#include <base/sdp.h>
#include <base/sip/dialog.h>
#include <base/sipsess.h>
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/log.h>
#include <uacore/stream.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>

#include <cstring>
#include <list>
#include <string>

namespace rovuzo::shim {
namespace {

// One row of the call table, found by the call pointer or by the integer id given to the host. It
// holds plain pointers and takes no reference on call or ua, so removing a row only forgets them.
// Rows move when the table grows or shrinks, so a CallEntry pointer is good only while the shim
// mutex stays held.
struct CallEntry {
	int32_t id = 0;
	struct call *call = nullptr;
	struct ua *ua = nullptr;
	double vu_tx_level = 0, vu_rx_level = 0;
	// 0 until vu_update lets a first pair of levels through.
	uint64_t vu_logged_at = 0;
	bool audio_debug_dumped = false;
	bool transfer_in_progress = false;
	uint64_t created_at = 0;
	// Each is 0 until its event happened; call_audio_timing_mark fills each one once.
	uint64_t tx_first_at = 0, tx_non_silent_at = 0, rx_first_at = 0, rx_non_silent_at = 0;
	// Taken anew when call_entry_replace puts another call in the row, while id stays. The pair
	// tells whether late figures still belong to the same stream.
	uint64_t stream_sequence = 0;
	// Number that the next receive-trace batch of this stream will get, counted from 0.
	uint64_t trace_batch_sequence = 0;
	rovuzo_audio_bridge_stats bridge_stats_baseline{};
	// Starts equal to the baseline and moves forward with call_stats_store_previous.
	rovuzo_audio_bridge_stats bridge_stats_previous{};
	bool baseline_valid = false;
	rovuzo_audio_processing_stats processing_stats_baseline{};
	bool answered = false;
	bool hangup_pending = false;
};

// Under the shim mutex.
std::vector<CallEntry> g_calls;
int32_t g_next_call_id = 1;
// Never reset; starts at 1 so that a stream sequence is never 0.
uint64_t g_stream_counter = 1;

CallEntry *entry_of(const struct call *call)
{
	for (auto &e : g_calls)
		if (e.call == call)
			return &e;
	return nullptr;
}

CallEntry *entry_by_id(int32_t id)
{
	for (auto &e : g_calls)
		if (e.id == id)
			return &e;
	return nullptr;
}

// Closes the gap with the last row, so the order of rows is not kept: removing index 0 from A, B,
// C leaves C, B. A loop that removes while it walks must look at the same index again.
void remove_at(size_t i)
{
	g_calls[i] = g_calls.back();
	g_calls.pop_back();
	// Swapping with an empty vector gives the storage back, which pop_back alone would not do.
	if (g_calls.empty())
		std::vector<CallEntry>().swap(g_calls);
}

// Hold intents, SIP thread only.
struct HoldIntent {
	std::string call_id;
	uint32_t intent = 0; // 1 reconnect, 2 user, 3 resume
	bool written = false;
};
std::list<HoldIntent> g_intents;

// Keeps one intent for each SIP Call-ID: a newer one overwrites the older instead of queueing
// behind it.
void set_intent(const char *call_id, uint32_t intent)
{
	// A null Call-ID, or one of 128 characters or more, is ignored without an error.
	if (!call_id || strlen(call_id) >= 128)
		return;
	for (auto &h : g_intents) {
		if (h.call_id == call_id) {
			h.intent = intent;
			// The new value has not been sent yet. If a written hold (2) became a resume (3) with
			// the mark left on, a sweep could drop it before a re-INVITE carried it.
			h.written = false;
			return;
		}
	}
	g_intents.push_back({call_id, intent, false});
}

void remove_intent(const char *call_id)
{
	if (call_id)
		g_intents.remove_if([&](const HoldIntent &h) { return h.call_id == call_id; });
}

const char *intent_name(uint32_t i)
{
	return i == 1 ? "reconnect" : i == 2 ? "user" : "resume";
}

// Adds headers while a re-INVITE is being printed: the hold header when an intent waits for this
// dialog's Call-ID, then the session timer headers when the environment sets an interval. A print
// error goes back to the caller at once.
int reinvite_header_hook(struct base_print_target *pt, const struct sip_dialog *dlg, void *)
{
	const char *cid = dlg ? sip_dialog_callid(dlg) : nullptr;
	if (cid) {
		for (auto &h : g_intents) {
			if (h.call_id != cid || h.intent < 1 || h.intent > 3)
				continue;
			if (int err = base_hprintf(pt, "X-Rovuzo-Hold: %s\r\n", intent_name(h.intent)))
				return err;
			// Only marked here, not erased, since a retry of the re-INVITE has to print it again.
			// The mark is what lets the sweeps release the intent later.
			h.written = true;
			break;
		}
	}
	uint32_t se = shim().env.session_expires;
	if (se) {
		uint32_t min_se = session_timer_min_se(cid);
		// The offered interval never falls below the minimum: with a minimum of 90, a setting of
		// 60 is sent as 90 and a setting of 1800 stays 1800.
		return base_hprintf(pt, "Session-Expires: %u;refresher=uac\r\nMin-SE: %u\r\nSupported: timer\r\n",
			se > min_se ? se : min_se, min_se);
	}
	return 0;
}

const char *hangup_reason(uint32_t status)
{
	// Looks only at the low 16 bits, the same part hangup_cmd passes on as the status: 0x101E6
	// gives 0x1E6, which is 486, "Busy Here".
	switch (status & 0xFFFF) {
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 480:
		return "Temporarily Unavailable";
	case 486:
		return "Busy Here";
	case 487:
		return "Request Terminated";
	case 488:
		return "Not Acceptable Here";
	case 500:
		return "Server Internal Error";
	case 503:
		return "Service Unavailable";
	case 600:
		return "Busy Everywhere";
	case 603:
		return "Decline";
	default:
		return "Hangup";
	}
}

int add_hdr(struct ua *ua, const char *name, const char *value)
{
	struct pl n, v;
	pl_set_str(&n, name);
	pl_set_str(&v, value);
	return ua_add_custom_hdr(ua, &n, &v);
}

void rm_hdr(struct ua *ua, const char *name)
{
	struct pl n;
	pl_set_str(&n, name);
	(void)ua_rm_custom_hdr(ua, &n); // only EINVAL for null arguments
}

struct MakeCallArgs {
	int32_t acc_id;
	const char *uri;
	const char *op;
	const char *uuid;
	int32_t *call_id;
};

// Places an outgoing call on the SIP thread: parks the caller's context, connects, ties the
// context to the new Call-ID and creates the table row.
int make_call_cmd(void *arg)
{
	auto *a = static_cast<MakeCallArgs *>(arg);
	Shim &s = shim();
	struct ua *ua = account_ua(a->acc_id);
	if (!ua)
		return RV_ENOENT;
	// No Call-ID exists before ua_connect, so operation and uuid are parked in the ring first.
	// Both the failure and the success path clear them, or the next outgoing call could inherit
	// them.
	s.ring.set_outgoing(a->op ? a->op : "", a->uuid ? a->uuid : "");
	uint32_t se = s.env.session_expires;
	if (se) {
		char v[32];
		snprintf(v, sizeof v, "%u;refresher=uac", se);
		// These headers are set on the user agent, not on the call. They are therefore removed
		// right after ua_connect, whether it worked or not, so that later requests of the account
		// do not carry them.
		add_hdr(ua, "Session-Expires", v);
		add_hdr(ua, "Min-SE", "90");
		add_hdr(ua, "Supported", "timer");
	}
	struct call *call = nullptr;
	int err = ua_connect(ua, &call, nullptr, a->uri, VIDMODE_OFF);
	if (se) {
		rm_hdr(ua, "Session-Expires");
		rm_hdr(ua, "Min-SE");
		rm_hdr(ua, "Supported");
	}
	if (err) {
		s.ring.clear_outgoing();
		return err;
	}
	const char *cid = call_id(call);
	if (cid && *cid)
		s.ring.record(0, 0, s.ring.outgoing_operation(), s.ring.outgoing_uuid(), cid, now_ms());
	s.ring.clear_outgoing();
	int32_t id = call_entry_ensure(call, ua);
	// Negative means there was no memory for the row.
	if (id < 0) {
		// The caller learns of a failure: the call must not go on unseen.
		ua_hangup(ua, call, 500, "Server Internal Error");
		return RV_ENOMEM;
	}
	if (a->call_id)
		*a->call_id = id;
	return 0;
}

// Argument block shared by the commands below. Depending on the command, value is a status code,
// an on/off flag or the id of a second call; text points at the caller's own string.
struct IdArgs {
	int32_t id;
	int32_t value;
	const char *text;
};

int answer_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	if (!call)
		return RV_ENOENT;
	int err = call_answer(call, static_cast<uint16_t>(a->value), VIDMODE_OFF);
	if (err)
		return err;
	// Locked only after call_answer has returned: the mutex is not recursive, so a handler run
	// inside that call and needing the table would otherwise block forever. The row is looked up
	// then, and its absence is no error.
	std::lock_guard<std::mutex> lock(shim().mu);
	if (CallEntry *e = entry_of(call))
		e->answered = true;
	return 0;
}

int hangup_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	struct ua *ua = call ? call_get_ua(call) : nullptr;
	if (!call || !ua)
		return RV_ENOENT;
	uint32_t status = static_cast<uint32_t>(a->value);
	// Done while the call is still up; the pointer is not used again after ua_hangup.
	end_move(call);
	ua_hangup(ua, call, static_cast<uint16_t>(status & 0xFFFF), hangup_reason(status));
	return 0;
}

int hold_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	if (!call)
		return RV_ENOENT;
	bool hold = a->value != 0;
	// The call is already in the wanted state. The request is still passed on, but no intent is
	// recorded for it.
	if (call_is_onhold(call) == hold)
		return call_hold(call, hold);
	// Has to be in place before call_hold, because reinvite_header_hook reads it when the
	// re-INVITE is printed.
	set_intent(call_id(call), hold ? 2 : 3);
	media_watch_user_hold(call, a->id);
	int err = call_hold(call, hold);
	// An intent left behind after a failure would stay unwritten and label some later, unrelated
	// re-INVITE.
	if (err)
		remove_intent(call_id(call));
	return err;
}

int mute_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	// An unknown id and a call without audio end in the same RV_ENOENT.
	struct call *call = call_by_id(a->id);
	struct audio *au = call ? call_audio(call) : nullptr;
	if (!au)
		return RV_ENOENT;
	audio_mute(au, a->value != 0);
	return 0;
}

// Sends each character of the text in turn and logs which transport the account's mode and the
// negotiated media point to.
int dtmf_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	if (!call)
		return RV_ENOENT;
	struct account *acc = call_account(call);
	int mode = acc ? static_cast<int>(account_dtmfmode(acc)) : 0;
	bool telev = false;
	// Stays false when any link of the chain is missing: no audio, no stream or no SDP media.
	if (struct audio *au = call_audio(call))
		if (struct stream *st = audio_strm(au))
			if (struct sdp_media *m = stream_sdpmedia(st))
				telev = sdp_media_rformat(m, "telephone-event") != nullptr;
	// Mode 1 means SIP INFO in any case, mode 2 only when telephone-event was not negotiated. The
	// result serves the log line alone; call_send_digit is not told about it.
	bool info = mode == 1 || (mode == 2 && !telev);
	log_info("dtmf send call=%d peer=present mode=%s negotiated_telev=%s transport=%s\n", a->id,
		mode == 1   ? "info"
		: mode == 2 ? "auto"
			    : "rtpevent",
		telev ? "yes" : "no", info ? "sip-info" : "rtpevent");
	// A digit the stack refuses is reported, not dropped silently.
	int first_err = 0;
	// A failure does not stop the loop: with "12#" and an error on 1, the 2 and the # are still
	// sent, and the error of the 1 is what the caller gets.
	for (const char *p = a->text; *p; ++p) {
		int err = call_send_digit(call, *p);
		int rel = call_send_digit(call, 4);
		if (!first_err)
			first_err = err ? err : rel;
	}
	if (first_err)
		log_warning("dtmf send call=%d failed (%m)\n", a->id, first_err);
	return first_err;
}

// Common end of both transfer kinds. An error is reported as a final 500 and returned; otherwise a
// provisional 100 is reported and the row stays marked until someone clears it.
int finish_transfer(int32_t id, struct call *call, int err)
{
	if (err) {
		char text[128];
		// When the error text cannot be printed, the bare number is used instead.
		if (base_snprintf(text, sizeof text, "%m", err) < 0)
			snprintf(text, sizeof text, "error %d", err);
		report_transfer_status(call, 500, text, 1);
		set_transfer_in_progress(call, false);
		return err;
	}
	// Set before the report, so that code run from the host's callback already sees the transfer
	// as going on.
	set_transfer_in_progress(call, true);
	report_transfer_status(call, 100, "Trying", 0);
	(void)id;
	return 0;
}

int transfer_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	if (!call)
		return RV_ENOENT;
	return finish_transfer(a->id, call, call_transfer(call, a->text));
}

// Here value is the id of the second call. Both must be in the table, and the status reports go to
// the first one.
int attended_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	struct call *other = call_by_id(a->value);
	if (!call || !other)
		return RV_ENOENT;
	return finish_transfer(a->id, call, call_replace_transfer(call, other));
}

int conference_cmd(void *arg)
{
	auto *a = static_cast<IdArgs *>(arg);
	struct call *call = call_by_id(a->id);
	struct audio *au = call ? call_audio(call) : nullptr;
	if (!au)
		return RV_ENOENT;
	return audio_set_conference(au, a->value != 0);
}

int conference_mode_cmd(void *arg)
{
	bool on = *static_cast<int32_t *>(arg) != 0;
	bool changed;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		changed = shim().conference_mode != on;
		shim().conference_mode = on;
	}
	// Logged after the mutex is released, since log lines end in the host's on_log function, which
	// may call back into the engine.
	if (changed)
		log_info("conference mode enabled=%s\n", on ? "yes" : "no");
	return 0;
}

// An unknown id is passed over silently, unlike in engine_mark_hangup_pending.
void set_hangup_pending(int32_t id, bool on)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	if (CallEntry *e = entry_by_id(id))
		e->hangup_pending = on;
}

} // namespace

void calls_install_reinvite_hook()
{
	if (struct sipsess_sock *sock = uag_sipsess_sock())
		sipsess_set_reinvite_hdr_handler(sock, reinvite_header_hook, nullptr);
}

// The call's offer/answer exchange has completed: a change is allowed again
// and no re-INVITE retry waits (the retry must carry the intent too).
static bool exchange_done(struct call *c)
{
	return call_sdp_change_allowed(c) && !sipsess_modify_outstanding(call_sess(c));
}

// Releases hold intents whose exchange has completed.
void hold_intents_sweep()
{
	for (auto it = g_intents.begin(); it != g_intents.end();) {
		// Looks a call up only for written intents. An unwritten one stays here even when its call
		// is gone; hold_intents_prune removes those.
		struct call *c = it->written ? uag_call_find(it->call_id.c_str()) : nullptr;
		if (it->written && (!c || exchange_done(c)))
			it = g_intents.erase(it);
		else
			++it;
	}
}

void hold_intent_set(const char *sip_call_id, uint32_t intent)
{
	set_intent(sip_call_id, intent);
}

void hold_intent_remove(const char *sip_call_id)
{
	remove_intent(sip_call_id);
}

void hold_intent_release_done(struct call *call)
{
	const char *cid = call ? call_id(call) : nullptr;
	if (!cid)
		return;
	// Same rule as the sweep but for one call, with the pointer at hand instead of a lookup.
	g_intents.remove_if([&](const HoldIntent &h) { return h.call_id == cid && h.written && exchange_done(call); });
}

void hold_intents_prune()
{
	// Goes further than the sweep: an intent whose call can no longer be found is dropped even if
	// no re-INVITE ever carried it.
	g_intents.remove_if([](const HoldIntent &h) {
		struct call *c = uag_call_find(h.call_id.c_str());
		return !c || (h.written && exchange_done(c));
	});
}

bool hold_intents_pending()
{
	return !g_intents.empty();
}

// Returns the id of the call's row and creates the row when there is none; -1 means memory ran
// out. It takes the shim mutex itself, so the caller must not hold it.
int32_t call_entry_ensure(struct call *call, struct ua *ua)
{
	bool first;
	int32_t id;
	{
		Shim &s = shim();
		std::lock_guard<std::mutex> lock(s.mu);
		if (CallEntry *e = entry_of(call))
			return e->id;
		CallEntry e;
		e.id = g_next_call_id;
		e.call = call;
		e.ua = ua;
		e.created_at = now_ms();
		e.stream_sequence = g_stream_counter++;
		// A prewarm's snapshot makes the call's figures include the prewarm.
		if (s.prewarm_snapshot_taken && s.prewarm_snapshot_opened)
			e.bridge_stats_baseline = s.prewarm_snapshot;
		else
			rovuzo_audio_bridge_get_stats(&e.bridge_stats_baseline);
		// A snapshot serves one call only: cleared here, so that the next call takes its own
		// baseline from the bridge.
		s.prewarm_snapshot_taken = s.prewarm_snapshot_opened = false;
		// Makes the first since-previous figures cover the time from the baseline on.
		e.bridge_stats_previous = e.bridge_stats_baseline;
		e.baseline_valid = true;
		rovuzo_audio_processing_get_stats(&e.processing_stats_baseline);
		first = g_calls.empty();
		try {
			g_calls.push_back(e);
		} catch (const std::bad_alloc &) {
			// The table is unchanged and the id is not used up; only the stream number is skipped.
			return -1;
		}
		++g_next_call_id;
		id = e.id;
	}
	// Only the row that ends an empty table arms the timers, and it does so after the mutex is
	// released.
	if (first) {
		stats_sampler_arm();
		media_watch_arm();
	}
	return id;
}

void call_entry_remove(struct call *call)
{
	bool emptied = false;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		for (size_t i = 0; i < g_calls.size(); ++i) {
			if (g_calls[i].call == call) {
				remove_at(i);
				// Set only when this removal emptied the table, so an unknown call never cancels
				// the sampler.
				emptied = g_calls.empty();
				break;
			}
		}
	}
	if (emptied)
		stats_sampler_cancel();
}

// Copies out the row's counter bases, creating the row for a call not seen before. On false
// nothing has been written to out.
bool call_stats_bases(struct call *call, CallStatsBases *out)
{
	bool known;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		known = entry_of(call) != nullptr;
	}
	if (!known && call_entry_ensure(call, call_get_ua(call)) < 0)
		return false;
	// The lock had to be dropped because call_entry_ensure takes it too. The row may have gone in
	// between, hence the second lookup.
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	if (!e)
		return false;
	out->id = e->id;
	out->stream_sequence = e->stream_sequence;
	out->baseline = e->bridge_stats_baseline;
	out->previous = e->bridge_stats_previous;
	out->processing_baseline = e->processing_stats_baseline;
	return true;
}

void call_stats_store_previous(int32_t id, uint64_t stream_sequence, const rovuzo_audio_bridge_stats &st)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_by_id(id);
	// The id alone is not enough, since it survives call_entry_replace. Figures read under
	// sequence 4 are dropped when the row has moved on to 5.
	if (e && e->stream_sequence == stream_sequence)
		e->bridge_stats_previous = st;
}

bool call_trace_batch_next(struct call *call, int32_t *id, uint64_t *stream_sequence, uint64_t *batch)
{
	if (call_entry_ensure(call, call_get_ua(call)) < 0)
		return false;
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	if (!e)
		return false;
	*id = e->id;
	*stream_sequence = e->stream_sequence;
	*batch = e->trace_batch_sequence;
	// Stops at the highest value instead of wrapping, as a return to 0 would look like the start
	// of a new stream.
	if (e->trace_batch_sequence != UINT64_MAX)
		++e->trace_batch_sequence;
	return true;
}

std::vector<std::pair<int32_t, struct call *>> calls_snapshot_ids()
{
	std::lock_guard<std::mutex> lock(shim().mu);
	std::vector<std::pair<int32_t, struct call *>> v;
	try {
		for (auto &e : g_calls)
			v.emplace_back(e.id, e.call);
	} catch (const std::bad_alloc &) {
		// Out of memory gives an empty list rather than a partial one.
		v.clear();
	}
	return v;
}

// The pointer is handed out after the mutex is released and without a reference; the commands in
// this document use it on the SIP thread.
struct call *call_by_id(int32_t id)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_by_id(id);
	return e ? e->call : nullptr;
}

int32_t call_id_of(const struct call *call)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	return e ? e->id : -1;
}

size_t call_entry_count()
{
	std::lock_guard<std::mutex> lock(shim().mu);
	return g_calls.size();
}

std::vector<struct call *> calls_snapshot()
{
	std::lock_guard<std::mutex> lock(shim().mu);
	std::vector<struct call *> v;
	for (auto &e : g_calls)
		v.push_back(e.call);
	return v;
}

void calls_drop_for_ua(const struct ua *ua)
{
	bool emptied = false;
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		bool had = !g_calls.empty();
		for (size_t i = 0; i < g_calls.size();) {
			// The index moves on only when nothing was removed, because remove_at has just put the
			// last row in this place. The call is asked too, as its user agent may differ from the
			// stored one.
			if (g_calls[i].ua == ua || (g_calls[i].call && call_get_ua(g_calls[i].call) == ua))
				remove_at(i);
			else
				++i;
		}
		// A table that was empty before does not count as emptied.
		emptied = had && g_calls.empty();
	}
	if (emptied)
		stats_sampler_cancel();
}

int32_t call_id_by_sip_call_id(const char *sip_call_id)
{
	if (!sip_call_id || !*sip_call_id)
		return -1;
	std::lock_guard<std::mutex> lock(shim().mu);
	for (auto &e : g_calls) {
		const char *cid = call_id(e.call);
		if (cid && strcmp(cid, sip_call_id) == 0)
			return e.id;
	}
	return -1;
}

void set_transfer_in_progress(struct call *call, bool on)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	if (CallEntry *e = entry_of(call))
		e->transfer_in_progress = on;
}

bool transfer_in_progress(struct call *call)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	return e && e->transfer_in_progress;
}

// Stores every level but returns true at most once in 1000 ms, with both directions sharing the
// clock. If tx passes at 5000, rx at 5020 is only stored, and tx at 6000 passes again and delivers
// both levels. On false the outputs are untouched.
bool vu_update(struct call *call, bool tx, double level, uint64_t now, double *tx_out, double *rx_out)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	if (!e)
		return false;
	(tx ? e->vu_tx_level : e->vu_rx_level) = level;
	if (e->vu_logged_at && now - e->vu_logged_at < 1000)
		return false;
	e->vu_logged_at = now;
	*tx_out = e->vu_tx_level;
	*rx_out = e->vu_rx_level;
	return true;
}

// True once for each row; a call put in by call_entry_replace does not get a second turn.
bool audio_debug_take(struct call *call)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(call);
	if (!e || e->audio_debug_dumped)
		return false;
	e->audio_debug_dumped = true;
	return true;
}

void report_transfer_status(struct call *call, int32_t code, const char *text, int32_t final)
{
	if (!shim().cb.on_call_transfer_status)
		return;
	// The host's callback below runs without the shim mutex, so it may use functions that lock it.
	int32_t id = call_entry_ensure(call, call_get_ua(call));
	if (id >= 0)
		shim().cb.on_call_transfer_status(id, code, text ? text : "", final);
}

// An unknown call gives the default flags, not an error.
CallFlags call_entry_flags(const struct call *call)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallFlags f;
	if (CallEntry *e = entry_of(call)) {
		f.answered = e->answered;
		f.hangup_pending = e->hangup_pending;
	}
	return f;
}

// Puts a new call in the old one's row. The id, creation time, flags and counter bases stay, so
// the host sees one continuous call, while the stream number and the batch count start afresh.
bool call_entry_replace(const struct call *old, struct call *nc)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_of(old);
	if (!e)
		return false;
	e->call = nc;
	e->ua = call_get_ua(nc);
	e->stream_sequence = g_stream_counter++;
	e->trace_batch_sequence = 0;
	return true;
}

void calls_drop_all()
{
	{
		std::lock_guard<std::mutex> lock(shim().mu);
		g_calls.clear();
		g_intents.clear();
	}
	stats_sampler_cancel();
}

// Takes no lock: engine_stop calls it with the shim mutex held. Ids start at 1 again, but the
// stream counter runs on, so a sequence from an earlier run cannot match a new row.
void calls_stop_cleanup()
{
	std::vector<CallEntry>().swap(g_calls);
	g_next_call_id = 1;
}

bool call_audio_owner(const struct audio *au, int32_t *id, uint64_t *created_ms)
{
	if (!au)
		return false;
	std::lock_guard<std::mutex> lock(shim().mu);
	for (const auto &e : g_calls) {
		if (e.call && call_audio(e.call) == au) {
			*id = e.id;
			*created_ms = e.created_at;
			return true;
		}
	}
	return false;
}

void call_audio_timing_mark(int32_t id, bool tx, bool non_silent, uint64_t at_ms)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_by_id(id);
	if (!e)
		return;
	uint64_t &slot = tx ? (non_silent ? e->tx_non_silent_at : e->tx_first_at)
			    : (non_silent ? e->rx_non_silent_at : e->rx_first_at);
	// The first mark wins; later ones are ignored.
	if (!slot)
		slot = at_ms;
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_make_call_with_context(
	int32_t acc_id, const char *uri, const char *operation_id, const char *call_uuid, int32_t *call_id)
{
	// Refused here, before the SIP thread is involved. The two context strings and call_id may be
	// null, and call_id is written only on success.
	if (!uri || !*uri)
		return RV_EINVAL;
	MakeCallArgs a{acc_id, uri, operation_id, call_uuid, call_id};
	return run_on_sip_thread(make_call_cmd, &a);
}

extern "C" int engine_answer_call(int32_t call_id, int32_t code)
{
	IdArgs a{call_id, code, nullptr};
	return run_on_sip_thread(answer_cmd, &a);
}

extern "C" int engine_hangup_call(int32_t call_id, int32_t code)
{
	// Set before the command is queued, so that other threads see the hangup while it waits its
	// turn. If the command fails, the mark is taken back.
	set_hangup_pending(call_id, true);
	IdArgs a{call_id, code, nullptr};
	int err = run_on_sip_thread(hangup_cmd, &a);
	if (err)
		set_hangup_pending(call_id, false);
	return err;
}

// Only marks the row, without hanging up or waiting for the SIP thread.
extern "C" int engine_mark_hangup_pending(int32_t call_id)
{
	std::lock_guard<std::mutex> lock(shim().mu);
	CallEntry *e = entry_by_id(call_id);
	if (!e)
		return RV_ENOENT;
	e->hangup_pending = true;
	return 0;
}

extern "C" int engine_hold_call(int32_t call_id, int32_t hold)
{
	IdArgs a{call_id, hold, nullptr};
	return run_on_sip_thread(hold_cmd, &a);
}

extern "C" int engine_mute_call(int32_t call_id, int32_t mute)
{
	IdArgs a{call_id, mute, nullptr};
	return run_on_sip_thread(mute_cmd, &a);
}

extern "C" int engine_send_dtmf(int32_t call_id, const char *digits)
{
	if (!digits || !*digits)
		return RV_EINVAL;
	IdArgs a{call_id, 0, digits};
	return run_on_sip_thread(dtmf_cmd, &a);
}

extern "C" int engine_transfer_call(int32_t call_id, const char *target)
{
	if (!target || !*target)
		return RV_EINVAL;
	IdArgs a{call_id, 0, target};
	return run_on_sip_thread(transfer_cmd, &a);
}

extern "C" int engine_attended_transfer(int32_t call_id, int32_t to_call_id)
{
	IdArgs a{call_id, to_call_id, nullptr};
	return run_on_sip_thread(attended_cmd, &a);
}

extern "C" int engine_set_conference_mode_enabled(int32_t enabled)
{
	return run_on_sip_thread(conference_mode_cmd, &enabled);
}

extern "C" int engine_set_call_conference(int32_t call_id, int32_t conference)
{
	IdArgs a{call_id, conference, nullptr};
	return run_on_sip_thread(conference_cmd, &a);
}
