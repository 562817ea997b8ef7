// SHA-1 and SHA-256 digests (OpenSSL).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SHA1_SIZE = 20, SHA256_SIZE = 32 };

// Each returns 0, or EPROTO when the digest fails.
[[nodiscard]] int sha1(const uint8_t *d, size_t n, uint8_t *md);
[[nodiscard]] int sha256(const uint8_t *d, size_t n, uint8_t *md);
