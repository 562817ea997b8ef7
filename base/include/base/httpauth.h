// HTTP Digest authentication: challenges (WWW-Authenticate and
// Proxy-Authenticate values), credentials (Authorization values) and the
// server-side check of received credentials. Parsed fields are views into
// the header value; a field is unset when its parameter is absent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/pl.h>

// A digest function: n bytes of d into md. 0 or an error.
typedef int(httpauth_digest_h)(const uint8_t *d, size_t n, uint8_t *md);

struct httpauth_digest_challenge {
	struct pl realm;
	struct pl nonce;
	struct pl opaque;
	struct pl stale;
	struct pl algorithm;
	struct pl qop;
	struct pl domain;
	struct pl charset;
	struct pl userhash;
};

struct httpauth_digest_response {
	struct pl realm;
	struct pl nonce;
	struct pl response;
	struct pl username;
	struct pl uri;
	struct pl nc;
	struct pl cnonce;
	struct pl qop;
	struct pl algorithm;
	struct pl charset;
	struct pl userhash;
	// From the algorithm: SHA-256 when it contains "SHA-256" (that case),
	// else MD5; none without an algorithm parameter.
	httpauth_digest_h *hashh;
	size_t hash_length; // 32, 16, or 0 for none
};

// 0; EINVAL for a missing argument; EBADMSG when the value is not a Digest
// challenge or lacks realm or nonce.
[[nodiscard]] int httpauth_digest_challenge_decode(struct httpauth_digest_challenge *chall, const struct pl *hval);

// 0; EINVAL; EBADMSG when the value is not Digest credentials or lacks
// realm, nonce, response, username or uri.
[[nodiscard]] int httpauth_digest_response_decode(struct httpauth_digest_response *resp, const struct pl *hval);

// Checks credentials against HA1, the raw MD5 digest of
// "username:realm:password". The digest follows the credentials' algorithm
// (MD5 or MD5-sess; other algorithms cannot be checked with an MD5 HA1) and
// qop (none or "auth"); the response is compared in constant time.
// 0 when right; EINVAL for a missing argument; EAUTH when wrong, not
// checkable, or the response is not 32 hexadecimal digits; a digest error.
[[nodiscard]] int httpauth_digest_response_auth(
	const struct httpauth_digest_response *resp, const struct pl *method, const uint8_t *ha1);

// The same for an HA1 made with the credentials' own algorithm (MD5 or
// SHA-256, and their "-sess" forms): ha1_len must be that digest's length.
[[nodiscard]] int httpauth_digest_response_auth_hash(
	const struct httpauth_digest_response *resp, const struct pl *method, const uint8_t *ha1, size_t ha1_len);
