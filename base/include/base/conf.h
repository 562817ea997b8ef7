// Configuration text reader: looks up "key value" lines in a text held in
// memory. A key is found only at the start of a line (after optional blanks
// or tabs), compared without case, and must be followed by a blank or tab;
// its value runs up to the next blank, tab or line end, and a double-quoted
// part may contain blanks (the enclosing quotes are dropped).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/pl.h>

struct conf;

// Value handler of conf_apply(); a non-zero result stops the walk.
typedef int(conf_h)(const struct pl *val, void *arg);

// New reference-counted reader holding a copy of the text. EINVAL, ENOMEM.
[[nodiscard]] int conf_alloc_buf(struct conf **confp, const uint8_t *buf, size_t sz);

// Value of the first line with the key. EINVAL, ENOENT; EBADMSG (logged
// with its line number) when the value opens a quote its line does not close.
[[nodiscard]] int conf_get(const struct conf *conf, const char *name, struct pl *pl);

// Value copied (truncated to size - 1, terminated). EINVAL (also for size 0),
// ENOENT.
[[nodiscard]] int conf_get_str(const struct conf *conf, const char *name, char *str, size_t size);

// pl_u32() of the value (a value with any non-digit reads as 0). EINVAL,
// ENOENT.
[[nodiscard]] int conf_get_u32(const struct conf *conf, const char *name, uint32_t *num);

// pl_float() of the value. EINVAL, ENOENT.
[[nodiscard]] int conf_get_float(const struct conf *conf, const char *name, double *num);

// True for "true", "yes" or "1" (without case), false for anything else.
// EINVAL, ENOENT.
[[nodiscard]] int conf_get_bool(const struct conf *conf, const char *name, bool *val);

// Calls ch for the value of every line with the key, in text order; returns
// the first non-zero handler result, else 0. EINVAL for a missing argument.
[[nodiscard]] int conf_apply(const struct conf *conf, const char *name, conf_h *ch, void *arg);
