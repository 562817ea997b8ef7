// Base64 (RFC 4648). Decoding accepts the standard and the URL-safe alphabet
// alike ('+' or '-' for 62, '/' or '_' for 63) with optional '=' padding.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct base_print_target;

// Encodes ilen bytes into out. *olen is the room on entry and the number of
// characters written on return (no terminator). EINVAL for a missing
// argument; EOVERFLOW when the room is below 4 * ceil(ilen / 3).
[[nodiscard]] int base64_encode(const uint8_t *in, size_t ilen, char *out, size_t *olen);

// Prints the base64 text of the bytes on the target. EINVAL for a missing
// target or bytes; 0 for length 0.
[[nodiscard]] int base64_print(struct base_print_target *pt, const uint8_t *in, size_t ilen);

// Decodes ilen characters into out. *olen is the room on entry and the
// number of bytes written on return. EINVAL for a missing argument or a
// character outside the alphabet; EOVERFLOW when the room is below
// 3 * ilen / 4.
[[nodiscard]] int base64_decode(const char *in, size_t ilen, uint8_t *out, size_t *olen);
