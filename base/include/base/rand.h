// Random numbers from OpenSSL's generator.
//
// Every function returns 0 or an error number: EINVAL for a missing output,
// EIO when the generator fails. Nothing predictable is handed out: on
// failure the output is left unset (rand_str() leaves an empty string) and
// the caller must pass the error on.
#pragma once

#include <stddef.h>
#include <stdint.h>

[[nodiscard]] int rand_bytes(uint8_t *p, size_t size);
// Upper 16 bits of a 32-bit draw.
[[nodiscard]] int rand_u16(uint16_t *v);
[[nodiscard]] int rand_u32(uint32_t *v);
// Two 32-bit draws, the first giving the upper half.
[[nodiscard]] int rand_u64(uint64_t *v);
// size - 1 characters of [A-Za-z0-9] and a terminator; nothing for size 0.
[[nodiscard]] int rand_str(char *str, size_t size);
