// SIP Digest authentication.
//
// Client side (`sip_auth`): one state per request owner (registration,
// session, subscription). It learns the challenges of 401 and 407
// responses, one realm entry per challenge, asks the owner for user name and
// password through a callback, and writes Authorization and
// Proxy-Authorization headers into every later request. A password lives
// only as long as the realm entry that uses it.
//
// Server side (`sip_uas_auth`): a time-stamped nonce, new for every
// challenge, bound to the request's source address and realm by an HMAC
// under a per-process random key, the WWW-Authenticate header that carries
// it, and the check of the Authorization header that answers it. Nonce
// counts already taken are remembered process-wide until their nonce
// expires, against replay.
//
// SIP thread only (the replay memory is shared safely between stacks).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/pl.h>

struct mbuf;
struct sip_msg;
struct sip_auth;

// Credentials for a realm: reference-counted user name and password strings
// whose references the state takes over (a password it holds alone is wiped
// when its realm entry goes). 0 or an error number, which fails the
// challenge.
typedef int(sip_auth_h)(char **username, char **password, const char *realm, void *arg);

// HA1 for a user in a realm: the raw 16-byte MD5 digest of
// "username:realm:password" into ha1. 0 or an error number.
typedef int(sip_uas_auth_h)(uint8_t *ha1, const struct pl *username, const char *realm, void *arg);

// One server challenge.
struct sip_uas_auth {
	const char *realm; // borrowed: must outlive the challenge
	char *nonce;       // 48 characters
	bool stale;        // set by a check that met an expired or foreign nonce
};

// New client state. Without authh every challenge fails with EAUTH. With
// ref set the state holds a reference to arg (a mem_* object) until it goes.
// 0; EINVAL without out pointer; ENOMEM.
[[nodiscard]] int sip_auth_alloc(struct sip_auth **authp, sip_auth_h *authh, void *arg, bool ref);

// Takes in the Digest challenges of a 401/407 response: the WWW-Authenticate
// headers first to last, then the Proxy-Authenticate headers. The first
// challenge that fails stops the walk and its error is returned: EBADMSG for
// one that does not decode, ENOSYS for an algorithm other than MD5 or
// SHA-256 or for a qop list that does not offer "auth" (auth-int only),
// EAUTH when a realm whose nonce has been used is challenged again without
// stale=true (its entry is dropped), the credentials handler's error,
// ENOMEM. A stale challenge renews nonce, qop, opaque and algorithm. 0 when every challenge was taken in; EINVAL for a missing
// argument.
[[nodiscard]] int sip_auth_authenticate(struct sip_auth *auth, const struct sip_msg *msg);

// Writes one Authorization or Proxy-Authorization header per realm entry, in
// the order the realms were first challenged, for the method and request
// URI, and advances each entry's nonce count. 0; EINVAL for a missing
// argument; ENOMEM; a digest, random-number or write error.
[[nodiscard]] int sip_auth_encode(struct mbuf *mb, struct sip_auth *auth, const char *met, const char *uri);

// Drops every realm entry (and with it every password).
void sip_auth_reset(struct sip_auth *auth);

// New server challenge for the request (source address) in realm, which is
// borrowed. 0; EINVAL; ENOMEM; a digest error.
[[nodiscard]] int sip_uas_auth_gen(struct sip_uas_auth **authp, const struct sip_msg *msg, const char *realm);

// Prints the WWW-Authenticate header line of the challenge (arg: const
// struct sip_uas_auth *); usable with %H. EINVAL without a challenge.
[[nodiscard]] int sip_uas_auth_print(struct base_print_target *pt, const void *arg);

// Checks the request's Authorization header against the challenge.
// 0 when authenticated. EAUTH without Authorization header. EINVAL for a
// missing argument, credentials that do not decode, a foreign realm, a nonce
// of 32 characters or fewer, credentials without qop=auth, a client nonce and
// a nonce count of 8 hexadecimal digits (not 0), a digest URI other than the
// request's Request-URI, or an HA1 handler failure. EACCES for a wrong
// password. EAUTH with the stale flag set for a nonce older than 300 seconds
// or not issued here for this source address and realm, and for right
// credentials whose nonce count is not above the highest already taken for
// that nonce (a replay). A digest or memory error while rebuilding the nonce
// is returned as it is.
[[nodiscard]] int sip_uas_auth_check(
	struct sip_uas_auth *auth, const struct sip_msg *msg, sip_uas_auth_h *authh, void *arg);
