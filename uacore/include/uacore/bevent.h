// The event bus: user agents, calls, modules and the application report
// through it to the handlers registered in order. An event lives on the
// emitter's stack for the handler calls only; handlers copy what they keep.
//
// Handlers may be registered and removed from any thread and during a
// dispatch (a handler may remove itself): the registration list is guarded
// by a recursive lock held through each dispatch, so once
// bevent_unregister() returns the handler is not called again.
#pragma once

#include <stdint.h>

#include <base/fmt.h>

struct ua;
struct call;
struct sip_msg;

enum ua_event : uint32_t {
	UA_EVENT_REGISTERING = 0,
	UA_EVENT_REGISTER_OK = 1,
	UA_EVENT_REGISTER_FAIL = 2,
	UA_EVENT_UNREGISTERING = 3,
	UA_EVENT_FALLBACK_OK = 4,
	UA_EVENT_FALLBACK_FAIL = 5,
	UA_EVENT_UNUSED_6 = 6,
	UA_EVENT_CREATE = 7,
	UA_EVENT_DESTROY = 8,
	UA_EVENT_EXIT = 9,
	UA_EVENT_CALL_INCOMING = 10,
	UA_EVENT_CALL_OUTGOING = 11,
	UA_EVENT_CALL_RINGING = 12,
	UA_EVENT_CALL_PROGRESS = 13,
	UA_EVENT_CALL_ANSWERED = 14,
	UA_EVENT_CALL_ESTABLISHED = 15,
	UA_EVENT_CALL_CLOSED = 16,
	UA_EVENT_CALL_TRANSFER = 17,
	UA_EVENT_CALL_REDIRECT = 18,
	UA_EVENT_CALL_TRANSFER_FAILED = 19,
	UA_EVENT_CALL_DTMF_START = 20,
	UA_EVENT_CALL_DTMF_END = 21,
	UA_EVENT_CALL_RTPESTAB = 22,
	UA_EVENT_CALL_RTCP = 23,
	UA_EVENT_CALL_MENC = 24,
	UA_EVENT_VU_TX = 25,
	UA_EVENT_VU_RX = 26,
	UA_EVENT_AUDIO_ERROR = 27,
	UA_EVENT_CALL_LOCAL_SDP = 28,
	UA_EVENT_CALL_REMOTE_SDP = 29,
	UA_EVENT_CALL_HOLD = 30,
	UA_EVENT_CALL_RESUME = 31,
	UA_EVENT_REFER = 32,
	UA_EVENT_MODULE = 33,
	UA_EVENT_END_OF_FILE = 34,
	UA_EVENT_UNUSED_35 = 35,
	UA_EVENT_SIPSESS_CONN = 36,
	UA_EVENT_SIPSESS_REFUSED = 37,
	UA_EVENT_REG_ROUTE = 38,
};

enum bevent_class : uint32_t {
	BEVENT_CLASS_UA = 0,
	BEVENT_CLASS_CALL = 1,
	BEVENT_CLASS_APP = 2,
	BEVENT_CLASS_SIP = 3,
	BEVENT_CLASS_NONE = 4,
};

struct bevent {
	enum ua_event ev;
	const char *txt; // never null
	int err;         // a handler may set it; the emitter returns it
	bool stop;       // a handler sets it to end the dispatch
	enum bevent_class ec;
	void *obj; // ua, call, application argument or sip_msg, by class
};

typedef void(bevent_h)(enum ua_event ev, struct bevent *event, void *arg);

// What the calls layer tells the bus about a call: its user agent, and
// whether the call is still in that user agent's call list. Without them a
// call has no user agent.
struct bevent_call_ops {
	struct ua *(*owner)(const struct call *call);
	bool (*alive)(const struct ua *ua, const struct call *call);
};
void bevent_set_call_ops(const struct bevent_call_ops *ops);

// A handler function already registered is moved to the end (with the new
// argument). EINVAL; ENOMEM.
[[nodiscard]] int bevent_register(bevent_h *eh, void *arg);
// Removes the first registration of the function; nothing when none.
void bevent_unregister(bevent_h *eh);

// Emitters: EINVAL for a missing object (not for the application); the
// text's formatting error (size-checked arguments) without dispatch;
// otherwise the error a handler left in the event, 0 when none.
int _bevent_ua_emit_s(enum ua_event ev, struct ua *ua, const char *fmt, ...);
int _bevent_call_emit_s(enum ua_event ev, struct call *call, const char *fmt, ...);
int _bevent_app_emit_s(enum ua_event ev, void *arg, const char *fmt, ...);
int _bevent_sip_msg_emit_s(enum ua_event ev, const struct sip_msg *msg, const char *fmt, ...);
#define bevent_ua_emit(ev, ua, fmt, ...) _bevent_ua_emit_s((ev), (ua), (fmt), BASE_ARGS(__VA_ARGS__))
#define bevent_call_emit(ev, call, fmt, ...) _bevent_call_emit_s((ev), (call), (fmt), BASE_ARGS(__VA_ARGS__))
#define bevent_app_emit(ev, arg, fmt, ...) _bevent_app_emit_s((ev), (arg), (fmt), BASE_ARGS(__VA_ARGS__))
#define bevent_sip_msg_emit(ev, msg, fmt, ...) _bevent_sip_msg_emit_s((ev), (msg), (fmt), BASE_ARGS(__VA_ARGS__))

// Kind 33 with the text "<module>,<event>,<text>" (cut to 4095
// characters), of class call when a call is given, else user agent when a
// user agent is given, else none. Nothing for a null module or event.
void _module_event_s(const char *module, const char *event, struct ua *ua, struct call *call, const char *fmt, ...);
#define module_event(module, event, ua, call, fmt, ...)                                                                \
	_module_event_s((module), (event), (ua), (call), (fmt), BASE_ARGS(__VA_ARGS__))

struct ua *bevent_get_ua(const struct bevent *event);
struct call *bevent_get_call(const struct bevent *event);
const char *bevent_get_text(const struct bevent *event);
