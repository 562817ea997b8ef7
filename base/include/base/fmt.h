// Formatted printing: one print engine with its own conversion set, and thin
// wrappers for every output target (print handler, fixed buffer, allocated
// string, byte buffer, stdio stream).
//
// Conversions (argument sizes of the size-checked mode in brackets):
//   %%        "%"
//   %c        int [4], the character
//   %d %i     int [4]; with a length letter (l, ll, L, z) int64 [8]
//   %u %x %X  unsigned [4]; with a length letter uint64 [8]
//   %p        pointer [8]: "0x..." or "(nil)"
//   %f %F     double [8], fixed point, decimals truncated (".N", default 6)
//   %s        terminated string [8]; nothing for null
//   %r        const struct pl * [8]; nothing for null
//   %b        pointer [8], size_t length [8]: the bytes as they are
//   %w %W     pointer [8], size_t length [8]: hex dump, lower / upper case
//   %m        int error number [4]: "<text> [<number>]"
//   %H        base_print_fn * [8], its argument [8]: the object prints itself
//   %v        nested format [8], va_list * [8]: printed in the plain mode
//   %j %J     const struct sa * [8]: address, address and port
// Flags: '-' left-justify, '0' (first digit) zero padding, digits for the
// field width. Any other character prints "?" and ends the conversion.
//
// Size-checked mode: every argument is preceded by its size as uint64_t
// (floating-point sizes marked with BASE_ARG_FP) and the list ends with a
// size of 0. The engine stops with RV_EOVERFLOW when a
// size differs from what the conversion expects and with RV_ENODATA when the
// list ends early. The lower-case macros below (base_snprintf, mbuf_printf,
// ...) build such a list from ordinary arguments.
//
// For %v pass the address of a va_list object of your own (va_copy() a
// va_list parameter first: a parameter's address is not a va_list *).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <type_traits>
#include <utility>

#include <base/pl.h>

struct mbuf;

// Receives runs of literal text and the finished text of each conversion.
typedef int(base_print_handler)(const char *p, size_t size, void *arg);

// Where an object prints itself: a handler and its argument.
struct base_print_target {
	base_print_handler *vph;
	void *arg;
};

// Print function of an object, the argument pair of %H. Prints with
// _base_hprintf_s (base_hprintf) on the target it is given.
typedef int(base_print_fn)(struct base_print_target *pt, const void *arg);

// Engine on a handler. 0 or the first non-zero handler result; EINVAL for a
// missing format or handler.
[[nodiscard]] int base_vhprintf(const char *fmt, va_list ap, base_print_handler *vph, void *arg);
[[nodiscard]] int base_vhprintf_s(const char *fmt, va_list ap, base_print_handler *vph, void *arg);
[[nodiscard]] int _base_hprintf_s(struct base_print_target *pt, const char *fmt, ...);

// Fixed buffer: writes at most size - 1 characters and always terminates.
// The number written, or -1 for a missing buffer, size 0 or any failure
// (output that does not fit included).
[[nodiscard]] int base_vsnprintf(char *str, size_t size, const char *fmt, va_list ap);
[[nodiscard]] int base_vsnprintf_s(char *str, size_t size, const char *fmt, va_list ap);
[[nodiscard]] int _base_snprintf_s(char *str, size_t size, const char *fmt, ...);

// New reference-counted terminated string. EINVAL, ENOMEM or the engine's
// error (nothing is returned then).
[[nodiscard]] int base_vsdprintf(char **strp, const char *fmt, va_list ap);
[[nodiscard]] int base_vsdprintf_s(char **strp, const char *fmt, va_list ap);
[[nodiscard]] int _base_sdprintf_s(char **strp, const char *fmt, ...);

// stdio stream: bytes written, or -1 for a missing stream or any failure.
[[nodiscard]] int base_vfprintf(FILE *stream, const char *fmt, va_list ap);
[[nodiscard]] int base_vfprintf_s(FILE *stream, const char *fmt, va_list ap);
[[nodiscard]] int _base_fprintf_s(FILE *stream, const char *fmt, ...);
[[nodiscard]] int _base_printf_s(const char *fmt, ...);

// Byte buffer: written at pos with the buffer's growth rule. 0 or an error.
[[nodiscard]] int mbuf_vprintf(struct mbuf *mb, const char *fmt, va_list ap);
[[nodiscard]] int mbuf_vprintf_s(struct mbuf *mb, const char *fmt, va_list ap);
[[nodiscard]] int _mbuf_printf_s(struct mbuf *mb, const char *fmt, ...);

// Parameter lookup in a list of name=value pairs separated by ';'. True when
// the name is found at the start of the list or after a ';'; the value (up to
// blanks, line ends or ';', with double-quoted parts) goes to val if given.
bool fmt_param_get(const struct pl *pl, const char *pname, struct pl *val);

// Print functions for %H.
// arg: const uint32_t * seconds; prints e.g. "1 day 1 hour 1 min 1 sec".
[[nodiscard]] int fmt_human_time(struct base_print_target *pt, const void *arg);
// arg unused; prints the local wall-clock time "hh:mm:ss.mmm".
[[nodiscard]] int fmt_timestamp(struct base_print_target *pt, const void *arg);

// Size-checked argument lists.

// Floating-point arguments travel apart from integers and pointers through
// "..." on x86-64 and arm64 Linux (separate register areas), so taking one
// for the other reads a different argument altogether. Their size words carry
// this mark, and %f and the 8-byte integer and pointer conversions refuse
// each other's arguments.
#define BASE_ARG_FP ((uint64_t)1 << 32)

// Size word of an argument as it travels through "...": default promotions
// applied (small integers become int, float becomes double, arrays and
// functions become pointers).
template <typename T>
constexpr uint64_t base_arg_size_()
{
	using U = std::decay_t<T>;
	if constexpr (std::is_same_v<U, float>)
		return sizeof(double) | BASE_ARG_FP;
	else if constexpr (std::is_floating_point_v<U>)
		return sizeof(U) | BASE_ARG_FP;
	else if constexpr (std::is_enum_v<U>)
		return sizeof(decltype(+std::declval<U>()));
	else if constexpr (std::is_integral_v<U> && sizeof(U) < sizeof(int))
		return sizeof(int);
	else
		return sizeof(U);
}

#define BASE_ARG_(x) (uint64_t) base_arg_size_<decltype(x)>(), (x)
#define BASE_PARENS_ ()
#define BASE_EXPAND_(...) BASE_EXPAND4_(BASE_EXPAND4_(BASE_EXPAND4_(BASE_EXPAND4_(__VA_ARGS__))))
#define BASE_EXPAND4_(...) BASE_EXPAND3_(BASE_EXPAND3_(BASE_EXPAND3_(BASE_EXPAND3_(__VA_ARGS__))))
#define BASE_EXPAND3_(...) BASE_EXPAND2_(BASE_EXPAND2_(BASE_EXPAND2_(BASE_EXPAND2_(__VA_ARGS__))))
#define BASE_EXPAND2_(...) __VA_ARGS__
#define BASE_ARGS_H_(a, ...) BASE_ARG_(a), __VA_OPT__(BASE_ARGS_AGAIN_ BASE_PARENS_(__VA_ARGS__))
#define BASE_ARGS_AGAIN_() BASE_ARGS_H_

// Expands to "size1, arg1, size2, arg2, ..., 0".
#define BASE_ARGS(...) __VA_OPT__(BASE_EXPAND_(BASE_ARGS_H_(__VA_ARGS__)))(uint64_t) 0

#define base_hprintf(pt, fmt, ...) _base_hprintf_s((pt), (fmt), BASE_ARGS(__VA_ARGS__))
#define base_snprintf(str, size, fmt, ...) _base_snprintf_s((str), (size), (fmt), BASE_ARGS(__VA_ARGS__))
#define base_sdprintf(strp, fmt, ...) _base_sdprintf_s((strp), (fmt), BASE_ARGS(__VA_ARGS__))
#define base_fprintf(stream, fmt, ...) _base_fprintf_s((stream), (fmt), BASE_ARGS(__VA_ARGS__))
#define base_printf(fmt, ...) _base_printf_s((fmt), BASE_ARGS(__VA_ARGS__))
#define mbuf_printf(mb, fmt, ...) _mbuf_printf_s((mb), (fmt), BASE_ARGS(__VA_ARGS__))
