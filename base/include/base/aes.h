// AES in counter mode or GCM with 128- or 256-bit keys (OpenSSL), for
// protecting SRTP and SRTCP packets.
//
// A context starts in the encrypt direction. aes_encr() and aes_decr()
// switch direction as needed while keeping key and IV. In counter mode both
// directions are the same transformation, continuing the key stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum aes_mode : int {
	AES_MODE_CTR = 0, // IV 16 bytes
	AES_MODE_GCM = 1, // IV 12 bytes
};

struct aes;

// New context (release with mem_deref). key_bits is 128 or 256.
// EINVAL without out pointer or key; ENOTSUP for another mode or key size;
// ENOMEM; EPROTO when OpenSSL refuses key or IV.
[[nodiscard]] int aes_alloc(
	struct aes **aesp, enum aes_mode mode, const uint8_t *key, size_t key_bits, const uint8_t *iv);

// Sets a new IV, keeping key and direction. Nothing for a missing argument.
void aes_set_iv(struct aes *aes, const uint8_t *iv);

// Encrypts len bytes. In GCM a null out feeds in as additional
// authenticated data. EINVAL without context or input (or without out in
// counter mode); EPROTO.
[[nodiscard]] int aes_encr(struct aes *aes, uint8_t *out, const uint8_t *in, size_t len);

// Decrypts len bytes; in GCM a null out feeds additional authenticated data.
// EINVAL; EPROTO.
[[nodiscard]] int aes_decr(struct aes *aes, uint8_t *out, const uint8_t *in, size_t len);

// GCM: finishes encryption and writes taglen bytes of the tag.
// EINVAL; ENOTSUP in counter mode; EPROTO.
[[nodiscard]] int aes_get_authtag(struct aes *aes, uint8_t *tag, size_t taglen);

// GCM: sets the expected tag and finishes decryption. 0 when the tag
// matches, EAUTH when it does not; EINVAL; ENOTSUP in counter mode; EPROTO
// when the tag cannot be set.
[[nodiscard]] int aes_authenticate(struct aes *aes, const uint8_t *tag, size_t taglen);
