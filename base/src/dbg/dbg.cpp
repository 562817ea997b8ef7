/*
 * Writes levelled log messages to a stream, or passes them as finished text to an installed
 * handler. The settings sit in one shared record behind a mutex: the setters replace fields under
 * it, and dbg_printf reads them under it for each message. A message above the configured level is
 * dropped before any formatting. On the stream path the lock is held until colour, time and text
 * are written, so messages from several threads do not mix.
 */
#include <base/dbg.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace {

struct DbgState {
	std::mutex lock;
	int level = DBG_INFO;
	int flags = DBG_ANSI;
	uint64_t origin = 0; // milliseconds of the monotonic clock
	FILE *stream = nullptr;
	dbg_print_h *handler = nullptr;
	void *handler_arg = nullptr;
};

DbgState &state()
{
	static DbgState *s = new DbgState; // never destroyed: usable until exit
	return *s;
}

uint64_t now_ms()
{
	return tmr_jiffies();
}

} // namespace

void dbg_init(int level, int flags)
{
	DbgState &s = state();
	std::lock_guard<std::mutex> g(s.lock);
	s.level = level;
	s.flags = flags;
	s.origin = now_ms();
}

void dbg_set_stream(FILE *stream)
{
	DbgState &s = state();
	std::lock_guard<std::mutex> g(s.lock);
	s.stream = stream;
}

void dbg_handler_set(dbg_print_h *h, void *arg)
{
	DbgState &s = state();
	std::lock_guard<std::mutex> g(s.lock);
	s.handler = h;
	s.handler_arg = h ? arg : nullptr;
}

void dbg_printf(int level, const char *fmt, ...)
{
	DbgState &s = state();
	std::unique_lock<std::mutex> g(s.lock);

	if (level > s.level)
		return;

	if (s.handler) {
		dbg_print_h *h = s.handler;
		void *arg = s.handler_arg;
		// Released before the callback, so a handler that logs or changes the settings itself does
		// not deadlock on this mutex.
		g.unlock();
		char *text = nullptr;
		va_list ap;
		va_start(ap, fmt);
		const int err = base_vsdprintf(&text, fmt, ap);
		va_end(ap);
		h(level, err || !text ? "" : text, arg);
		mem_deref(text);
		return;
	}

	FILE *out = s.stream ? s.stream : stderr;
	const bool ansi = s.flags & DBG_ANSI;

	if (ansi) {
		switch (level) {
		case DBG_WARNING:
			(void)base_fprintf(out, "\033[31m");
			break;
		case DBG_NOTICE:
			(void)base_fprintf(out, "\033[33m");
			break;
		case DBG_INFO:
			(void)base_fprintf(out, "\033[32m");
			break;
		default:
			break;
		}
	}

	if (s.flags & DBG_TIME) {
		// An origin of 0 counts as unset, so the first timed message becomes time zero.
		if (!s.origin)
			s.origin = now_ms();
		(void)base_fprintf(out, "[%09llu] ", static_cast<unsigned long long>(now_ms() - s.origin));
	}

	va_list ap;
	va_start(ap, fmt);
	(void)base_vfprintf(out, fmt, ap); // a failed log write has nowhere to go
	va_end(ap);

	if (ansi && level <= DBG_INFO)
		(void)base_fprintf(out, "\033[;m");
}

int btrace_println(struct base_print_target *pt, const void *btrace)
{
	(void)pt;
	(void)btrace;
	return 0;
}
