// The event bus: handler registrations and the dispatch of every event.
#include <uacore/bevent.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Shared between g_regs and the snapshots of running dispatches, so an entry erased from g_regs
// stays valid until the last snapshot is gone. The removed flag tells those dispatches to skip it.
struct Registration {
	bevent_h *h;
	void *arg;
	bool removed = false;
};

// Held while handlers run, so it must be recursive: a handler may register, unregister or emit on
// the same thread, while other threads wait for the dispatch to end.
std::recursive_mutex g_mtx;
std::vector<std::shared_ptr<Registration>> g_regs;
std::atomic<const struct bevent_call_ops *> g_call_ops{nullptr};

struct ua *call_owner(const struct call *call)
{
	const struct bevent_call_ops *ops = g_call_ops.load();
	return call && ops && ops->owner ? ops->owner(call) : nullptr;
}

// Without an alive hook a call counts as alive, so dispatch goes on to the next handler.
bool call_alive(const struct ua *ua, const struct call *call)
{
	const struct bevent_call_ops *ops = g_call_ops.load();
	return ops && ops->alive ? ops->alive(ua, call) : true;
}

int dispatch(struct bevent *event)
{
	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	// Handlers may change g_regs during the loop. One added now misses the current event; one
	// removed now is skipped through its flag.
	const std::vector<std::shared_ptr<Registration>> snapshot = g_regs;

	// Resolved before the loop, because a handler may end the call and its owner could then no
	// longer be asked for.
	struct ua *ua = bevent_get_ua(event);
	auto *call = event->ec == BEVENT_CLASS_CALL ? static_cast<struct call *>(event->obj) : nullptr;

	for (const auto &reg : snapshot) {
		if (reg->removed)
			continue;
		reg->h(event->ev, event, reg->arg);
		// Checked before the stop flag: once the call is gone, later handlers must not receive an
		// event that points to it.
		if (ua && call && !call_alive(ua, call))
			break;
		if (event->stop)
			break;
	}
	return event->err;
}

int emit(enum ua_event ev, enum bevent_class ec, void *obj, const char *fmt, va_list ap)
{
	char *txt = nullptr;
	if (fmt) {
		va_list aq;
		// The copy is consumed here; ap itself stays with the caller, which ends it.
		va_copy(aq, ap);
		const int err = base_vsdprintf_s(&txt, fmt, aq);
		va_end(aq);
		if (err)
			return err;
	}

	struct bevent event = {ev, txt ? txt : "", 0, false, ec, obj};
	const int err = dispatch(&event);
	// The text lives only as long as the dispatch, so a handler that needs it later must copy it.
	mem_deref(txt);
	return err;
}

} // namespace

void bevent_set_call_ops(const struct bevent_call_ops *ops)
{
	g_call_ops.store(ops);
}

int bevent_register(bevent_h *eh, void *arg)
{
	if (!eh)
		return RV_EINVAL;

	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	// Handlers are keyed by function alone: registering one again replaces its argument and moves
	// it to the end of the order.
	bevent_unregister(eh);
	try {
		g_regs.push_back(std::make_shared<Registration>(Registration{eh, arg}));
	} catch (const std::bad_alloc &) {
		return RV_ENOMEM;
	}
	return 0;
}

void bevent_unregister(bevent_h *eh)
{
	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	for (auto it = g_regs.begin(); it != g_regs.end(); ++it) {
		if ((*it)->h == eh) {
			(*it)->removed = true;
			g_regs.erase(it);
			return;
		}
	}
}

int _bevent_ua_emit_s(enum ua_event ev, struct ua *ua, const char *fmt, ...)
{
	if (!ua)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, fmt);
	const int err = emit(ev, BEVENT_CLASS_UA, ua, fmt, ap);
	va_end(ap);
	return err;
}

int _bevent_call_emit_s(enum ua_event ev, struct call *call, const char *fmt, ...)
{
	if (!call)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, fmt);
	const int err = emit(ev, BEVENT_CLASS_CALL, call, fmt, ap);
	va_end(ap);
	return err;
}

int _bevent_app_emit_s(enum ua_event ev, void *arg, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = emit(ev, BEVENT_CLASS_APP, arg, fmt, ap);
	va_end(ap);
	return err;
}

int _bevent_sip_msg_emit_s(enum ua_event ev, const struct sip_msg *msg, const char *fmt, ...)
{
	if (!msg)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, fmt);
	const int err = emit(ev, BEVENT_CLASS_SIP, const_cast<struct sip_msg *>(msg), fmt, ap);
	va_end(ap);
	return err;
}

void _module_event_s(const char *module, const char *event, struct ua *ua, struct call *call, const char *fmt, ...)
{
	if (!module || !event)
		return;

	char *txt = nullptr;
	if (fmt) {
		va_list ap;
		va_start(ap, fmt);
		const int err = base_vsdprintf_s(&txt, fmt, ap);
		va_end(ap);
		if (err)
			return;
	}

	std::unique_ptr<char[]> buf(new (std::nothrow) char[4096]);
	if (!buf) {
		mem_deref(txt);
		return;
	}
	const int n = base_snprintf(buf.get(), 4096, "%s,%s,", module, event);
	if (n < 0) {
		mem_deref(txt);
		return;
	}
	const size_t off = static_cast<size_t>(n);
	// One byte is kept for the terminator. With "menu" and "key" the prefix "menu,key," takes 9
	// bytes, leaving 4086 for the text; longer text is cut.
	const size_t room = 4096 - 1 - off;
	const size_t len = txt ? strnlen(txt, room) : 0;
	if (len)
		memcpy(buf.get() + off, txt, len);
	buf[off + len] = '\0';
	mem_deref(txt);

	enum bevent_class ec = BEVENT_CLASS_NONE;
	void *obj = nullptr;
	// A call wins over a UA when both are given, since bevent_get_ua can still find the UA through
	// the call.
	if (call) {
		ec = BEVENT_CLASS_CALL;
		obj = call;
	} else if (ua) {
		ec = BEVENT_CLASS_UA;
		obj = ua;
	}
	struct bevent e = {UA_EVENT_MODULE, buf.get(), 0, false, ec, obj};
	(void)dispatch(&e);
}

struct ua *bevent_get_ua(const struct bevent *event)
{
	if (!event)
		return nullptr;
	if (event->ec == BEVENT_CLASS_UA)
		return static_cast<struct ua *>(event->obj);
	// The owner comes from the installed call hooks, so this gives null until bevent_set_call_ops
	// has supplied them.
	if (event->ec == BEVENT_CLASS_CALL)
		return call_owner(static_cast<const struct call *>(event->obj));
	return nullptr;
}

struct call *bevent_get_call(const struct bevent *event)
{
	return event && event->ec == BEVENT_CLASS_CALL ? static_cast<struct call *>(event->obj) : nullptr;
}

const char *bevent_get_text(const struct bevent *event)
{
	return event && event->txt ? event->txt : "";
}
