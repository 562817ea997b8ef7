// Checked decimal numbers read from protocol text (lengths in framing
// headers), where a wrong value moves message boundaries.
#pragma once

#include <stdint.h>

struct pl;

// Reads pl as an unsigned decimal number that fits 32 bits: one or more
// digits and nothing else (no sign, no white space). 0 with *val set;
// EBADMSG for an empty or missing pl, any other character, or a value
// above 4294967295 (*val untouched).
int pl_dec_u32(const struct pl *pl, uint32_t *val);
