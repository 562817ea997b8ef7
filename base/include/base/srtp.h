// SRTP and SRTCP (AES counter mode with HMAC-SHA1, and AES-GCM): protects
// and unprotects single RTP and RTCP packets in place.
//
// Received packets are taken in this order: the packet index is estimated
// from the stream's roll-over counter and highest sequence number, the
// packet is authenticated, the replay window is checked, and only then are
// the roll-over counter, the highest sequence number and the window
// updated. A stream record (at most 8 per context) is created only for a
// packet that authenticates, so a forged packet changes nothing.
//
// A context is used by one thread at a time (callers lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/dtls.h>

struct mbuf;
struct srtp;

enum : uint32_t {
	SRTP_MAX_STREAMS = 8,
	SRTP_MAX_KEY_MATERIAL = 46,
	SRTP_UNENCRYPTED_SRTCP = 1 << 1, // flag: SRTCP payloads stay clear
};

// "AES_CM_128_HMAC_SHA1_80", ...; "?" for another number.
const char *srtp_suite_name(int suite);
// Master key plus master salt bytes of the suite; 0 for another number.
size_t srtp_suite_keylen(int suite);

// Key derivation (rate 0): len bytes of the session key with the label
// (0 cipher, 1 authentication, 2 salt; 3, 4, 5 for SRTCP) from the master
// key (16 or 32 bytes) and master salt (at most 14 bytes). EINVAL; the
// cipher's error.
int srtp_derive(uint8_t *out, size_t len, const uint8_t *mkey, size_t mkey_len, const uint8_t *msalt, size_t msalt_len,
	uint8_t label);

// New context for suite with key material (master key then master salt,
// exactly srtp_suite_keylen() bytes). EINVAL for a missing pointer or a
// length that does not match; ENOTSUP for an unknown suite; ENOMEM.
int srtp_alloc(struct srtp **srtpp, int suite, const uint8_t *key, size_t len, int flags);

// Transform the packet from mb's position to its end in place (the tag is
// appended or removed); the position is restored. EBADMSG for a short or
// malformed packet; ENOSR for a ninth stream; EAUTH for a failed
// authentication; EALREADY for a replayed or too old packet; ENOMEM.
int srtp_encrypt(struct srtp *srtp, struct mbuf *mb);
int srtp_decrypt(struct srtp *srtp, struct mbuf *mb);
int srtcp_encrypt(struct srtp *srtp, struct mbuf *mb);
// Also ERANGE for a tag over 20 bytes.
int srtcp_decrypt(struct srtp *srtp, struct mbuf *mb);
