// The core's log lines and their handlers.
#include <uacore/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::recursive_mutex g_mtx;
struct list g_handlers = LIST_INIT;
std::atomic<uint32_t> g_level{LEVEL_INFO};
std::atomic<bool> g_stdout{true};
std::atomic<bool> g_timestamps{false};
constexpr bool kColor = true;

bool registered(const struct log *lg)
{
	for (struct le *le = g_handlers.head; le; le = le->next)
		if (le->data == lg)
			return true;
	return false;
}

void vlog(uint32_t level, int typed, const char *fmt, va_list ap)
{
	if (level < g_level.load(std::memory_order_relaxed) || !fmt)
		return;

	char buf[8192];
	size_t off = 0;
	if (g_timestamps.load(std::memory_order_relaxed)) {
		const int n = base_snprintf(buf, sizeof(buf), "%H|", fmt_timestamp, nullptr);
		if (n < 0)
			return;
		off = static_cast<size_t>(n);
	}
	const int n = typed ? base_vsnprintf_s(buf + off, sizeof(buf) - off, fmt, ap)
			    : base_vsnprintf(buf + off, sizeof(buf) - off, fmt, ap);
	if (n < 0)
		return;

	if (g_stdout.load(std::memory_order_relaxed)) {
		if (level >= LEVEL_WARN && kColor)
			std::printf("\033[31m%s\033[;m", buf);
		else
			std::fputs(buf, stdout);
		std::fflush(stdout);
	}

	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	// A handler may unregister (and free) itself or another registration
	// during its call: each one is looked up again before it is called.
	std::vector<struct log *> snapshot;
	for (struct le *le = g_handlers.head; le; le = le->next)
		snapshot.push_back(static_cast<struct log *>(le->data));
	for (struct log *lg : snapshot) {
		if (!registered(lg))
			continue;
		if (lg->h)
			lg->h(level, buf);
	}
}

} // namespace

#define LOG_FN(name, level)                                                                                            \
	void name(int typed, const char *fmt, ...)                                                                     \
	{                                                                                                              \
		va_list ap;                                                                                            \
		va_start(ap, fmt);                                                                                     \
		vlog((level), typed, fmt, ap);                                                                         \
		va_end(ap);                                                                                            \
	}

LOG_FN(_debug, LEVEL_DEBUG)
LOG_FN(_info, LEVEL_INFO)
LOG_FN(_warning, LEVEL_WARN)
LOG_FN(_error, LEVEL_ERROR)

void log_register_handler(struct log *lg)
{
	if (!lg)
		return;
	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	list_append(&g_handlers, &lg->le, lg);
}

void log_unregister_handler(struct log *lg)
{
	if (!lg)
		return;
	std::lock_guard<std::recursive_mutex> lock(g_mtx);
	if (list_contains(&g_handlers, &lg->le))
		list_unlink(&lg->le);
}

void log_level_set(enum log_level level)
{
	g_level.store(level, std::memory_order_relaxed);
}

enum log_level log_level_get(void)
{
	return static_cast<enum log_level>(g_level.load(std::memory_order_relaxed));
}

void log_enable_stdout(bool enable)
{
	g_stdout.store(enable, std::memory_order_relaxed);
}

void log_enable_timestamps(bool enable)
{
	g_timestamps.store(enable, std::memory_order_relaxed);
}
