// Warnings of the memory, buffer, list and system areas go to the debug
// output at warning level.
#pragma once

#if __has_include(<base/dbg.h>)
#include <base/dbg.h>
#define base_warn(...) dbg_printf(4, __VA_ARGS__)
#else
#include <cstdarg>
#include <cstdio>
inline void base_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
}
#endif
