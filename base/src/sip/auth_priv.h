// Server nonces, for the digest check and its tests.
#pragma once

struct sa;

// A new 48-character nonce (and terminator) for time t, source address and
// realm into out: 24 hexadecimal digits of an HMAC-SHA256 over the four
// under a per-process random key, then a per-process sequence number as 8
// and t as 16 hexadecimal digits. Every call gives another nonce.
// 0; EINVAL; EIO when no key could be drawn; EPROTO.
int sip_uas_nonce_make(char *out, unsigned long t, const struct sa *src, const char *realm);
