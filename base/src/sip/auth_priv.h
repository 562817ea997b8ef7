// Server nonces, for the digest check and its tests.
#pragma once

struct sa;

// The 48-character nonce (and terminator) for time t, source address and
// realm into out: 32 hexadecimal digits of an HMAC-SHA256 over the three
// under a per-process random key, then t as 16 hexadecimal digits.
// 0; EINVAL; EIO when no key could be drawn; EPROTO.
int sip_uas_nonce_make(char *out, unsigned long t, const struct sa *src, const char *realm);
