// Pattern matcher: literals and character classes with counts, matched
// greedily left to right without backtracking; every class fills one `pl`.
//
// Pattern language:
//   c          a literal character, letters without regard to case
//   \c         the character c literally (also '[' and '\')
//   [set]N     a run of characters of the set; N is '*' (0 or more),
//              '+' (1 or more) or '1'..'9' (exactly that many)
// Set contents: characters, ranges x-y, a leading '^' (negation) or a
// leading '~' (negation that also takes double-quoted parts and backslash
// pairs into the run; enclosing quotes are left out of the capture), and
// \c for a character without its special meaning. At most 64 entries.
#pragma once

#include <base/pl.h>

#include <stdarg.h>
#include <stddef.h>

// Searches the text for the first position where the pattern matches.
// Takes one `struct pl *` per class of the pattern, in pattern order (null
// skips that capture). Returns 0 on a match, RV_ENOENT when there is none,
// RV_EINVAL for a missing text or pattern or a malformed pattern.
[[nodiscard]] int base_regex(const char *ptr, size_t len, const char *expr, ...);

// The same with an explicit argument list of `struct pl *`.
[[nodiscard]] int base_vregex(const char *ptr, size_t len, const char *expr, va_list ap);

// The same with the captures in an array: class i fills caps[i] when
// i < ncaps; further classes are matched without capture.
[[nodiscard]] int base_regex_caps(const char *ptr, size_t len, const char *expr, struct pl *caps, size_t ncaps);

enum : size_t { BASE_REGEX_NAME_PATTERN_SIZE = 128 };

// Builds a pattern that matches a name literally: prefix, the name (nlen
// bytes at most, up to a NUL) with its pattern characters escaped, suffix.
// A name too long for the buffer is cut; the suffix is always kept whole.
// False when prefix and suffix alone do not fit.
bool base_regex_name_pattern(char (&buf)[BASE_REGEX_NAME_PATTERN_SIZE], const char *prefix, const char *name,
	size_t nlen, const char *suffix);
