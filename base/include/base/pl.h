// Pointer-length strings: a view into text owned by someone else, and the
// null-tolerant string helpers of the native layers.
//
// Comparisons of `pl` values answer equality only: 0 for equal, RV_EINVAL
// for different or a missing argument. The str_* wrappers pass on the
// ordering of the C library's functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mbuf;

struct pl {
	const char *p; // first character, not terminated, may be null
	size_t l;      // length
};

// A pl over a string literal or array (length without the terminator).
#define PL(s) (pl{(s), sizeof(s) - 1})
#define PL_INIT                                                                                                        \
	{                                                                                                              \
		nullptr, 0                                                                                             \
	}

// Points pl at a terminated string; nothing when either is missing.
void pl_set_str(struct pl *pl, const char *str);

// Points pl at the unread part of the buffer (pos to end, empty when pos has
// passed end).
void pl_set_mbuf(struct pl *pl, const struct mbuf *mb);

// True when pointer and length are both non-zero.
bool pl_isset(const struct pl *pl);

// New reference-counted pl holding a private reference-counted copy of the
// string (no terminator); null for a missing string or on exhaustion.
struct pl *pl_alloc_str(const char *str);

// Copies at most size - 1 characters and terminates. EINVAL when pl, its
// pointer or the buffer is missing or size is 0.
[[nodiscard]] int pl_strcpy(const struct pl *pl, char *str, size_t size);

// New reference-counted terminated copy. EINVAL, ENOMEM.
[[nodiscard]] int pl_strdup(char **dst, const struct pl *src);

// New reference-counted copy of the bytes (no terminator) described by dst;
// the caller later releases dst->p with mem_deref(). EINVAL, ENOMEM.
[[nodiscard]] int pl_dup(struct pl *dst, const struct pl *src);

// Equality with a terminated string (lengths and bytes). 0 or EINVAL.
[[nodiscard]] int pl_strcmp(const struct pl *pl, const char *str);
[[nodiscard]] int pl_strcasecmp(const struct pl *pl, const char *str);

// Equality of the first n characters; EINVAL also when n is 0 or larger
// than the pl.
[[nodiscard]] int pl_strncmp(const struct pl *pl, const char *str, size_t n);

// Equality of two pl values; 0 or EINVAL.
[[nodiscard]] int pl_cmp(const struct pl *pl1, const struct pl *pl2);
[[nodiscard]] int pl_casecmp(const struct pl *pl1, const struct pl *pl2);

// First occurrence of c; null when absent, empty or missing.
const char *pl_strchr(const struct pl *pl, char c);

// First occurrence of str inside pl; pl->p for an empty str; null when pl is
// missing, empty or shorter than str.
const char *pl_strstr(const struct pl *pl, const char *str);

// Strips white space from both ends. 0, or EINVAL for a missing pl.
[[nodiscard]] int pl_trim(struct pl *pl);

// Unsigned decimal value modulo 2^32; 0 for any non-digit or an empty pl.
uint32_t pl_u32(const struct pl *pl);

// Unsigned hexadecimal value modulo 2^64; 0 for any non-hex character.
uint64_t pl_x64(const struct pl *pl);

// Decimal value with an optional leading '-' and one '.'; 0 for anything
// else (no '+', blanks or exponents).
double pl_float(const struct pl *pl);

// Boolean word: 1/0, on/no, yes/off, true, false, enable, disable (without
// case). EINVAL for anything else; the flag is then unchanged.
[[nodiscard]] int pl_bool(bool *val, const struct pl *pl);

// Copies at most size - 1 characters and always terminates.
void str_ncpy(char *dst, const char *src, size_t size);

// New reference-counted copy with terminator. EINVAL, ENOMEM.
[[nodiscard]] int str_dup(char **dst, const char *src);

// New string of exactly 16 lower-case hexadecimal digits. EINVAL, ENOMEM.
[[nodiscard]] int str_x64dup(char **dst, uint64_t val);

// strcmp / strncmp; 1 when either string is missing.
[[nodiscard]] int str_cmp(const char *s1, const char *s2);
[[nodiscard]] int str_ncmp(const char *s1, const char *s2, size_t n);

// 0 for the same pointer (two nulls included), 1 when only one is missing,
// else strcasecmp.
[[nodiscard]] int str_casecmp(const char *s1, const char *s2);

// strstr; null when either is missing.
const char *str_str(const char *s1, const char *s2);

// Length, 0 for a missing string.
size_t str_len(const char *s);

// Writes "<text of err> [<err>]" into buf and returns it; null when buf is
// missing or size is 0.
const char *str_error(int err, char *buf, size_t size);

// Value 0..15 of a hexadecimal digit; 0 for any other character.
uint8_t ch_hex(char ch);
