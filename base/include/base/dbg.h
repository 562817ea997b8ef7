// Debug output: the base library's warning channel on standard error,
// filtered by level (syslog numbering: 0 emergency .. 7 debug).
#pragma once

#include <base/fmt.h>

enum : int {
	DBG_EMERG = 0,
	DBG_ALERT = 1,
	DBG_CRIT = 2,
	DBG_ERR = 3,
	DBG_WARNING = 4,
	DBG_NOTICE = 5,
	DBG_INFO = 6,
	DBG_DEBUG = 7,
};

// Flags of dbg_init().
enum : int {
	DBG_TIME = 1 << 0, // "[%09llu] " milliseconds since dbg_init()
	DBG_ANSI = 1 << 1, // colours for levels 4 to 6
};

// Sets the maximum level and the flags and restarts the time origin.
// Initially level 6 and flags DBG_ANSI.
void dbg_init(int level, int flags);

// Prints one message (plain arguments, not size-checked) to standard error
// when level is at or below the maximum. Messages of different threads do
// not interleave.
void dbg_printf(int level, const char *fmt, ...);

// Redirects the output to another stream (null restores standard error);
// for tests.
void dbg_set_stream(FILE *stream);

// Receives each message that passes the level instead of the stream: its
// level and its text as formatted (no colour or time stamp; empty when it
// cannot be formatted).
// Called outside the output mutex, on the printing thread.
typedef void(dbg_print_h)(int level, const char *text, void *arg);

// Hands the messages to a handler (null restores the stream).
void dbg_handler_set(dbg_print_h *h, void *arg);

struct btrace;

// Print function for a backtrace; prints nothing on this platform.
[[nodiscard]] int btrace_println(struct base_print_target *pt, const void *btrace);
