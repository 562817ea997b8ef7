// Stack events to callbacks: registration progress, incoming calls with
// their checks and caller identity, call states, media and transfers.
#include "netmove.h"
#include "routes.h"
#include "session_timer.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sipsess.h>
#include <base/tmr.h>
#include <uacore/audio.h>
#include <uacore/bevent.h>
#include <uacore/call.h>
#include <uacore/log.h>
#include <uacore/reg.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <strings.h>

namespace rovuzo::shim {

// Turns stack events into the application's callbacks. Events enter through call_event_handler,
// which first applies its filters (shutdown, suppressed calls, quarantine, accounts being
// modified, network moves) and only then reports what is left. A call refused before it was
// announced goes on the suppressed list, so the events of its own hang-up stay hidden. If the list
// cannot take it, quarantine hides calls without an id instead. events_register comes first in a
// run; at the stop, events_close_delivery drops the held references and events_stop_cleanup clears
// the flags for the next run.
bool ua_under_modification(const struct ua *ua);
void hold_intents_sweep();

namespace {

// Upper bound for held references; the call that would exceed it switches quarantine on instead of
// growing the list.
size_t g_suppress_max = 1024;

// SIP thread only (and the stop clean-up after the thread ended).
std::forward_list<struct call *> g_suppressed;
size_t g_suppressed_len = 0;
// While set, new incoming calls are answered 480 and events of calls without an id are dropped. It
// stays set until events_stop_cleanup.
bool g_quarantined = false;
// Drops call events only; registration events, which carry no call, still pass.
bool g_shutting_down = false;

struct Status {
	int status = 0;
	std::string reason;
};

// Splits a leading status number from the text after it: "486 Busy Here" gives 486 and "Busy
// Here". Without a leading digit the status is 0 and the whole text is the reason. A number
// outside 1..999999 also gives 0, but its digits are still consumed. The reason is cut at 127
// bytes.
Status parse_status_text(const char *text)
{
	Status s;
	if (!text)
		return s;
	while (*text && isspace(static_cast<unsigned char>(*text)))
		++text;
	if (isdigit(static_cast<unsigned char>(*text))) {
		char *end;
		long n = strtol(text, &end, 10);
		s.status = n > 0 && n < 1000000 ? static_cast<int>(n) : 0;
		text = end;
		while (*text && isspace(static_cast<unsigned char>(*text)))
			++text;
	}
	s.reason.assign(text, strnlen(text, 127));
	return s;
}

// Calls hung up from inside their own event: the emitter still uses the
// call after the handlers return, so a reference is kept until the next
// loop turn.
std::vector<struct call *> g_deferred;
struct tmr g_deferred_tmr;

void release_deferred(void *)
{
	std::vector<struct call *> calls;
	// The list is emptied before the references go, because a destructor run by mem_deref could
	// lead to another deferred hang-up, and growing the vector would break the loop.
	calls.swap(g_deferred);
	for (auto *c : calls)
		mem_deref(c);
}

void hangup_held(struct ua *ua, struct call *call, uint16_t scode, const char *reason)
{
	try {
		g_deferred.push_back(static_cast<struct call *>(mem_ref(call)));
	} catch (const std::bad_alloc &) {
		// mem_ref has already run when push_back throws, so the extra reference is given back
		// here.
		mem_deref(call);
	}
	// One timer serves all calls deferred in the same loop turn; starting it again does no harm,
	// since release_deferred empties the whole list.
	tmr_start(&g_deferred_tmr, 0, release_deferred, nullptr);
	ua_hangup(ua, call, scode, reason);
}

bool suppressed(struct call *call)
{
	for (auto *c : g_suppressed)
		if (c == call)
			return true;
	return false;
}

// Returns true when the call is on the list, whether added now or earlier. The list owns a
// reference, so the address cannot be reused by a new call while suppressed() still compares
// pointers with it. On false, quarantine has been switched on.
bool suppress_call(struct call *call)
{
	if (suppressed(call))
		return true;
	if (g_suppressed_len < g_suppress_max) {
		try {
			g_suppressed.push_front(static_cast<struct call *>(mem_ref(call)));
			++g_suppressed_len;
			return true;
		} catch (const std::bad_alloc &) {
			mem_deref(call);
			g_quarantined = true;
			log_warning("incoming call suppression allocation failed; call event delivery quarantined "
				    "until restart\n");
			return false;
		}
	}
	g_quarantined = true;
	log_warning("incoming call suppression ownership limit reached; call event delivery quarantined until "
		    "restart\n");
	return false;
}

void unsuppress(struct call *call)
{
	g_suppressed.remove_if([&](struct call *c) {
		if (c != call)
			return false;
		mem_deref(c);
		if (g_suppressed_len)
			--g_suppressed_len;
		return true;
	});
}

// Suppression comes before the hang-up, so that the closing event finds the call on the list. When
// it fails, the call still has no id, and the handler's quarantine check drops the event.
void refuse_incoming(struct ua *ua, struct call *call, const char *reason)
{
	if (!suppress_call(call))
		log_warning("rejected incoming call entered fail-closed delivery quarantine\n");
	hangup_held(ua, call, 480, reason ? reason : "Account unavailable");
}

// The INVITE's source must belong to one of the account's own registrations; one match is enough.
// Without a recorded source the answer is no, and asserted identity headers are then ignored.
bool from_trusted_hop(struct ua *ua, const IdentityHeaders &h)
{
	if (!h.has_src)
		return false;
	struct list *regs = ua_regl(ua);
	for (struct le *le = regs ? regs->head : nullptr; le; le = le->next)
		if (reg_from_flow(static_cast<const struct reg *>(le->data), &h.src))
			return true;
	return false;
}

void incoming_call(struct ua *ua, struct call *call)
{
	Shim &s = shim();
	// The refusals below run before call_entry_ensure, so a refused call gets no id and the
	// application hears nothing of it.
	if (ua_under_modification(ua)) {
		refuse_incoming(ua, call, "Account update in progress");
		return;
	}
	int32_t acc = account_id_of(ua);
	if (acc < 0) {
		refuse_incoming(
			ua, call, retained_account_id(ua) >= 0 ? "Account route retired" : "Account unavailable");
		return;
	}
	if (!account_accepting(acc)) {
		refuse_incoming(ua, call, "Account disabled");
		return;
	}
	int32_t id = call_entry_ensure(call, ua);
	const char *cid = call_id(call);
	std::optional<IdentityHeaders> hdrs;
	if (cid && *cid) {
		// The lock covers only the lookup; the resolving and the application's callback below run
		// without it.
		std::lock_guard<std::mutex> lock(s.mu);
		hdrs = s.identity.take(cid, now_ms());
	}
	bool trusted = hdrs && from_trusted_hop(ua, *hdrs);
	const char *peer_uri = call_peeruri(call);
	CallerIdentity who = resolve_caller_identity(
		call_peername(call) ? call_peername(call) : "", peer_uri ? peer_uri : "", hdrs, trusted);
	if (hdrs && !trusted && (!hdrs->pai.empty() || !hdrs->rpid.empty() || !hdrs->ppi.empty()))
		log_info(
			"caller identity: call=%d asserted identity ignored (untrusted hop); From is unverified\n", id);
	// The call is announced before its INCOMING state is reported, so the application knows the id
	// when the state arrives. The last argument is 1 for an unverified caller.
	if (s.cb.on_incoming_call && id >= 0)
		s.cb.on_incoming_call(acc, account_generation_of(ua), id, peer_uri ? peer_uri : "",
			who.display_name.c_str(), who.number.c_str(), cid ? cid : "", who.verified ? 0 : 1);
	log_info("call counts on incoming call=%d engine=%u/%u\n", id, uag_call_count(), s.max_calls);
	report_call_state(call, 2, "INCOMING", "");
}

// An incoming call the user agent refused before it rang (its offer could
// not be met) is still announced, so that its end, with the status it was
// answered with, reaches the application and is shown and journalled.
void announce_refused_incoming(struct ua *ua, struct call *call, const char *reason)
{
	Shim &s = shim();
	const int32_t acc = ua ? account_id_of(ua) : -1;
	const int32_t id = acc >= 0 ? call_entry_ensure(call, ua) : -1;
	if (id < 0)
		return;
	const char *peer_uri = call_peeruri(call);
	const char *cid = call_id(call);
	log_warning("incoming call=%d refused with %u: %s\n", id, static_cast<unsigned>(call_scode(call)),
		reason ? reason : "");
	// Asserted identities are not looked at: the From header, unverified.
	const CallerIdentity who = resolve_caller_identity(
		call_peername(call) ? call_peername(call) : "", peer_uri ? peer_uri : "", std::nullopt, false);
	if (s.cb.on_incoming_call)
		s.cb.on_incoming_call(acc, account_generation_of(ua), id, peer_uri ? peer_uri : "",
			who.display_name.c_str(), who.number.c_str(), cid ? cid : "", 1);
}

// Reports everything about the end of a call, then forgets it. The reports come before
// call_entry_remove because they look the call up with call_entry_ensure, which after the removal
// would enter it again.
void close_call(struct call *call, const char *reason)
{
	int32_t id = call_entry_ensure(call, call_get_ua(call));
	uint32_t stack_before = uag_call_count();
	size_t shim_before = call_entry_count();
	// A transfer has no success event of its own here: the close reason, in either spelling, is
	// what tells it. The final 200 is reported before DISCONNECTED, while the id still exists.
	if (id >= 0 && transfer_in_progress(call) && reason &&
		(strcasecmp(reason, "Call transfered") == 0 || strcasecmp(reason, "Call transferred") == 0)) {
		report_transfer_status(call, 200, "OK", 1);
		set_transfer_in_progress(call, false);
	}
	media_watch_call_closed(call);
	trace_batch_raise(call, true);
	quality_record_raise(call, true, nullptr);
	report_call_state(call, 6, "DISCONNECTED", reason);
	report_call_media(call, 0);
	call_entry_remove(call);
	size_t shim_after = call_entry_count();
	log_info("call counts after close call=%d engine=%u->%u shim=%zu->%zu\n", id, stack_before, uag_call_count(),
		shim_before, shim_after);
	// Only the step from several calls down to one leads here. The remaining call's audio is
	// updated, and a failure is logged without changing anything else.
	if (shim_before >= 2 && shim_after == 1) {
		std::vector<struct call *> rest = calls_snapshot();
		struct call *other = rest.empty() ? nullptr : rest.front();
		struct audio *au = other ? call_audio(other) : nullptr;
		if (au) {
			int before = audio_started(au);
			int err = audio_update(au);
			int after = audio_started(au);
			int32_t oid = call_id_of(other);
			if (oid >= 0)
				log_info("audio repair: after call close call=%d remaining=%d started=%d->%d "
					 "update=%m\n",
					id, oid, before, after, err);
			else
				log_info("audio repair: after call close call=%d remaining started=%d->%d update=%m\n",
					id, before, after, err);
		}
	}
}

// Maps registration events to a status, a reason and an origin. "403 Forbidden" on a failure gives
// 403 with origin 2; a failure text without a number gives 500 with origin 1. Successes default to
// 200 and keep origin 0.
void registration_report(enum ua_event ev, struct ua *ua, const char *text)
{
	int32_t acc = account_id_of(ua);
	if (acc < 0)
		return;
	int status = 0;
	std::string reason;
	int32_t origin = 0;
	// Room for 32 bytes as "AA:BB:...": 64 digits, 31 colons and the terminator make 96. Byte i >
	// 0 is written from 3 * i - 1, over the previous terminator, so byte 31 starts at 92 and ends
	// the string at 95.
	char certificate[32 * 3] = "";
	if (ev == UA_EVENT_REGISTERING) {
		status = 100;
		reason = "Registering";
	} else if (ev == UA_EVENT_UNREGISTERING) {
		reason = "Unregistering";
	} else {
		Status st = parse_status_text(text);
		bool ok = ev == UA_EVENT_REGISTER_OK || ev == UA_EVENT_FALLBACK_OK;
		status = st.status ? st.status : (ok ? 200 : 500);
		reason = st.reason;
		if (!ok)
			origin = st.status ? 2 : 1;
		uint8_t md[32];
		if (origin == 1 && ua_refused_certificate(ua, md))
			for (size_t i = 0; i < sizeof(md); ++i)
				std::snprintf(certificate + (i ? 3 * i - 1 : 0), 4, i ? ":%02X" : "%02X", md[i]);
	}
	// Without a generation the application is not told, but the route state is still published
	// below.
	uint64_t gen = account_generation_of(ua);
	if (gen && shim().cb.on_registration)
		shim().cb.on_registration(acc, gen, status, reason.c_str(), origin, certificate);
	// Indexed by the event value, so the six registration events must keep the values 0 to 5 in
	// this order. The handler passes no others.
	static const char *const names[] = {
		"registering", "register-ok", "register-fail", "unregistering", "fallback-ok", "fallback-fail"};
	publish_route_state(ua, acc, names[ev]);
}

void call_event_handler(enum ua_event ev, struct bevent *event, void *)
{
	Shim &s = shim();
	struct call *call = bevent_get_call(event);
	struct ua *ua = bevent_get_ua(event);
	const char *text = bevent_get_text(event);

	if (call && g_shutting_down)
		return;
	// Everything about a suppressed call ends here; its close also gives back the list's reference
	// and ends its session timer.
	if (call && suppressed(call)) {
		if (ev == UA_EVENT_CALL_CLOSED) {
			unsuppress(call);
			session_timer_call_closed(call);
		}
		return;
	}
	if (call && g_quarantined) {
		// Events of calls already announced still flow; only new incoming
		// calls are held back.
		if (ev == UA_EVENT_CALL_INCOMING) {
			hangup_held(ua ? ua : call_get_ua(call), call, 480, "Call delivery unavailable");
			return;
		}
		if (call_id_of(call) < 0)
			return;
	}
	// Relies on the register events being the lowest enum values. While an account is modified,
	// its progress goes to modification_event and neither a registration callback nor a route
	// state is sent from here.
	if (ua && ev <= UA_EVENT_REGISTER_FAIL && ua_under_modification(ua)) {
		Status st = ev == UA_EVENT_REGISTERING ? Status{} : parse_status_text(text);
		modification_event(ua, ev, st.status);
		return;
	}
	if (ua && ev == UA_EVENT_REGISTER_OK)
		if (struct sipsess_sock *sock = uag_sipsess_sock())
			sipsess_bye_retry(sock);
	if (ua && ev == UA_EVENT_REGISTER_OK)
		netmove_line_registered(ua);
	// The network move sees call events before they are reported and can consume them; a consumed
	// event also skips the sweep at the end.
	if (call && netmove_call_event(ev, call, text))
		return;

	switch (ev) {
	case UA_EVENT_REGISTERING:
	case UA_EVENT_REGISTER_OK:
	case UA_EVENT_REGISTER_FAIL:
	case UA_EVENT_UNREGISTERING:
	case UA_EVENT_FALLBACK_OK:
	case UA_EVENT_FALLBACK_FAIL:
		if (ua)
			registration_report(ev, ua, text);
		return;
	case UA_EVENT_REG_ROUTE:
		if (ua)
			publish_route_state(ua, account_id_of(ua), text);
		return;
	default:
		break;
	}
	if (!call)
		return;
	switch (ev) {
	case UA_EVENT_CALL_INCOMING:
		incoming_call(ua ? ua : call_get_ua(call), call);
		break;
	case UA_EVENT_CALL_OUTGOING:
		report_call_state(call, 1, "CALLING", "");
		break;
	case UA_EVENT_CALL_RINGING:
		report_call_state(call, 3, "RINGING", "");
		break;
	case UA_EVENT_CALL_PROGRESS:
		report_call_state(call, 3, "PROGRESS", "");
		break;
	case UA_EVENT_CALL_ANSWERED:
		report_call_state(call, 4, "ANSWERED", "");
		break;
	case UA_EVENT_CALL_ESTABLISHED:
		session_timer_call_established(call);
		report_call_state(call, 5, "ESTABLISHED", "");
		report_call_media(call, 1);
		quality_record_raise(call, false, nullptr);
		if (s.env.audio_debug && call_audio(call) && audio_debug_take(call)) {
			char buf[8192];
			// A dump longer than the buffer is cut; what fits is logged.
			buf[0] = '\0';
			(void)base_snprintf(buf, sizeof buf, "%H", audio_debug, call_audio(call));
			if (buf[0])
				log_info("call %d audio_debug:\n%s\n", call_id_of(call), buf);
		}
		break;
	case UA_EVENT_CALL_CLOSED:
		session_timer_call_closed(call);
		// This must come before close_call, whose call_entry_ensure would give the call an id and
		// hide that it was never announced.
		if (!call_is_outgoing(call) && call_id_of(call) < 0 && call_scode(call) >= 400)
			announce_refused_incoming(ua ? ua : call_get_ua(call), call, text);
		close_call(call, text);
		break;
	case UA_EVENT_CALL_TRANSFER:
		// The flag is what lets close_call turn a later "Call transferred" into the final 200; a
		// failed transfer clears it after its own final report.
		set_transfer_in_progress(call, true);
		report_transfer_status(call, 100, text && *text ? text : "Transfer", 0);
		break;
	case UA_EVENT_CALL_TRANSFER_FAILED: {
		Status st = parse_status_text(text);
		report_transfer_status(call, st.status ? st.status : 500, st.reason.c_str(), 1);
		set_transfer_in_progress(call, false);
		break;
	}
	case UA_EVENT_CALL_RTPESTAB:
		report_call_media(call, 1);
		quality_record_raise(call, false, nullptr);
		break;
	case UA_EVENT_VU_TX:
	case UA_EVENT_VU_RX:
		if (s.env.vu_log && text && *text) {
			double tx, rx;
			if (vu_update(call, ev == UA_EVENT_VU_TX, strtod(text, nullptr), now_ms(), &tx, &rx))
				log_info("vu call=%d tx=%.2f rx=%.2f\n", call_id_of(call), tx, rx);
		}
		break;
	case UA_EVENT_AUDIO_ERROR:
		if (text && *text && call_id_of(call) >= 0)
			log_warning("call %d audio error event\n", call_id_of(call));
		break;
	case UA_EVENT_CALL_HOLD:
		report_call_media(call, 3);
		break;
	case UA_EVENT_CALL_RESUME:
		report_call_media(call, 1);
		break;
	default:
		break;
	}
	// Reached after each call event that went through the switch above; the early returns skip it.
	hold_intents_sweep();
}

} // namespace

// An empty text is replaced by the name of the call's state. The callback is checked first, so
// without one no table entry is made.
void report_call_state(struct call *call, int32_t code, const char *name, const char *text)
{
	if (!shim().cb.on_call_state)
		return;
	int32_t id = call_entry_ensure(call, call_get_ua(call));
	if (id < 0)
		return;
	const char *t = text && *text ? text : call_statename(call_state(call));
	shim().cb.on_call_state(id, code, name, call_scode(call), t ? t : "");
}

void report_call_media(struct call *call, int32_t kind)
{
	if (!shim().cb.on_call_media)
		return;
	int32_t id = call_entry_ensure(call, call_get_ua(call));
	if (id >= 0)
		shim().cb.on_call_media(id, call_has_audio(call) ? 1 : 0, kind);
}

// The hang-up's closing event is swallowed, so close_call does not run for this call. A call
// without a user agent is suppressed but not hung up here.
void events_suppress_hangup(struct call *call)
{
	struct ua *ua = call_get_ua(call);
	(void)suppress_call(call);
	if (ua)
		hangup_held(ua, call, 0, nullptr);
}

void events_close_call(struct call *call, const char *reason)
{
	close_call(call, reason);
}

int parse_status(const char *text)
{
	return parse_status_text(text).status;
}

// Applies to later additions; calls already on the list stay even when they exceed the new limit.
void events_set_suppress_limit(size_t limit)
{
	g_suppress_max = limit;
}

int events_register()
{
	g_shutting_down = false;
	// The timer is initialised before the handler is registered, since a refused call starts it.
	// Quarantine is not cleared here but in events_stop_cleanup.
	tmr_init(&g_deferred_tmr);
	return bevent_register(call_event_handler, nullptr);
}

void events_unregister()
{
	bevent_unregister(call_event_handler);
}

// The flags are set first, so that call events caused by dropping the references are ignored. The
// deferred calls are released by hand because their timer is cancelled.
void events_close_delivery()
{
	g_shutting_down = true;
	g_quarantined = true;
	for (auto *c : g_suppressed)
		mem_deref(c);
	g_suppressed.clear();
	g_suppressed_len = 0;
	tmr_cancel(&g_deferred_tmr);
	release_deferred(nullptr);
}

void events_stop_cleanup()
{
	g_quarantined = false;
	g_shutting_down = false;
}

} // namespace rovuzo::shim
