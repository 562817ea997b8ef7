// The core's log: lines at levels 0 (debug), 1 (info), 2 (warning) and 3
// (error), dropped below the minimum level (default 1), copied to standard
// output (default on; levels 2 and 3 in red) and handed to every registered
// handler in registration order.
//
// Any thread may log, and handlers may be registered and removed while
// other threads log: the handler list is guarded by one recursive lock held
// through each dispatch, so once log_unregister_handler() returns the
// handler is never called again. Handlers are called from any thread and
// must not wait for a thread that is logging.
#pragma once

#include <stdint.h>

#include <base/fmt.h>
#include <base/list.h>

enum log_level : uint32_t {
	LEVEL_DEBUG = 0,
	LEVEL_INFO = 1,
	LEVEL_WARN = 2,
	LEVEL_ERROR = 3,
};

typedef void(log_h)(uint32_t level, const char *msg);

// A handler registration, owned by the registering party.
struct log {
	struct le le;
	log_h *h;
};

// typed non-zero: size-checked arguments (see <base/fmt.h>); zero: plain.
void _debug(int typed, const char *fmt, ...);
void _info(int typed, const char *fmt, ...);
void _warning(int typed, const char *fmt, ...);
void _error(int typed, const char *fmt, ...);

#define log_debug(fmt, ...) _debug(1, (fmt), BASE_ARGS(__VA_ARGS__))
#define log_info(fmt, ...) _info(1, (fmt), BASE_ARGS(__VA_ARGS__))
#define log_warning(fmt, ...) _warning(1, (fmt), BASE_ARGS(__VA_ARGS__))
#define log_error(fmt, ...) _error(1, (fmt), BASE_ARGS(__VA_ARGS__))

// Appends / unlinks a registration (null ignored; unlinking one that is
// not registered does nothing).
void log_register_handler(struct log *lg);
void log_unregister_handler(struct log *lg);
void log_level_set(enum log_level level);
enum log_level log_level_get(void);
void log_enable_stdout(bool enable);
void log_enable_timestamps(bool enable);
