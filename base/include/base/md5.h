// MD5 digests (OpenSSL).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { MD5_SIZE = 16 };

// MD5 of n bytes into md (16 bytes). 0, or EPROTO when the digest fails.
[[nodiscard]] int md5(const uint8_t *d, size_t n, uint8_t *md);

// Formats the text (plain arguments) and writes its MD5 into md.
// Returns the print error (no digest then).
[[nodiscard]] int md5_printf(uint8_t *md, const char *fmt, ...);
