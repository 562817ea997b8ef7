// Media encryption modules: "srtp" (keys in SDP crypto attributes) with
// its five variants, and "dtls_srtp" (keys from a DTLS handshake on the
// media sockets, certificate fingerprints in SDP). Both feed the SRTP
// transform of <base/srtp.h> and hook it into a stream's sockets as UDP
// helpers.
//
// Keys in SDP travel in clear unless the signalling hop is protected: the
// call uses the "srtp" variants only over a TLS hop (see call.h).
#pragma once

#include <base/pl.h>

#include <stddef.h>
#include <stdint.h>

struct sdp_media;
struct tls;
struct base_print_target;

// ---- crypto attribute ("a=crypto", keys inline)

struct crypto {
	uint32_t tag;
	struct pl suite;
	struct pl key_method;
	struct pl key_info;
	struct pl lifetime; // optional
	struct pl mki;      // optional
	struct pl sess_prms;
};

// Sets (replacing) the local "crypto" attribute "<tag> <suite> inline:<key>"
// with the key info as it is. EINVAL; ENOMEM.
int sdes_encode_crypto(struct sdp_media *m, uint32_t tag, const char *suite, const char *key, size_t key_len);
// Splits an attribute value into its fields; the record points into text.
// EINVAL for a missing argument; EBADMSG when tag, suite or key
// parameters are missing or the key parameters lack a method.
int sdes_decode_crypto(struct crypto *c, const char *text);

// ---- the "srtp" module

// Media-encryption ids of the module in registration order.
extern const char *const srtp_menc_ids[5];
// Registers "srtp", "srtp-mand", "srtp-mandf", "srtp-offer", "srtp-accept".
int srtp_module_init(void);
int srtp_module_close(void);
// True for the ids registered by the "srtp" module (keys in SDP).
bool srtp_menc_is_sdes(const char *id);

// ---- the "dtls_srtp" module

// Creates the process-wide DTLS context (self-signed EC certificate on the
// curve of "dtls_srtp_use_ec", default "prime256v1") and registers
// "dtls_srtp". The context's error is returned and logged.
int dtls_srtp_module_init(void);
int dtls_srtp_module_close(void);
// Our certificate's SHA-256 digest as 32 upper-case hex pairs joined by
// ":". EINVAL without a context.
int dtls_print_sha256_fingerprint(struct base_print_target *pt, const void *tls);
// The module's DTLS context while it is loaded; null otherwise.
struct tls *dtls_srtp_context(void);
