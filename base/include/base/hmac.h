// HMAC with SHA-1 and SHA-256 (OpenSSL).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum hmac_hash {
	HMAC_HASH_SHA1 = 0,
	HMAC_HASH_SHA256 = 1,
};

struct hmac;

// HMAC-SHA1 of the data; at most outlen bytes of the 20-byte digest are
// written (a shorter output takes the leading bytes).
// 0, EINVAL for a missing argument, EPROTO when the computation fails.
[[nodiscard]] int hmac_sha1(const uint8_t *k, size_t kl, const uint8_t *d, size_t dl, uint8_t *out, size_t outlen);

// Keeps a private copy of the key. EINVAL for a missing out pointer or key
// or a key length of 0; ENOTSUP for another kind; ENOMEM.
[[nodiscard]] int hmac_create(struct hmac **hmacp, int hash, const uint8_t *key, size_t key_len);

// HMAC of the data with the stored key. The full digest is 20 (SHA-1) or
// 32 (SHA-256) bytes; at most md_len bytes are written (leading bytes).
// EINVAL for a missing argument or a zero length; EPROTO on failure.
[[nodiscard]] int hmac_digest(struct hmac *hmac, uint8_t *md, size_t md_len, const uint8_t *data, size_t data_len);
