// TLS contexts (OpenSSL) with this system's verification policy, and TLS
// running as a helper on one TCP connection.
//
// Verification policy on top of OpenSSL's chain check: a client whose chain
// cannot be completed from the context's CA store, or ends in a self-signed
// certificate, has the chain checked against the system CA store for its
// expected host name; and for an expected IP address, a certificate without
// subjectAltName is accepted when a subject common name is that address.
//
// A connection holds a plain pointer to its context: the context must
// outlive its connections. Everything runs on the thread owning the context.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct tls;
struct tls_cert;
struct tls_conn;
struct tcp_conn;
struct list;
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

enum tls_method : int {
	TLS_METHOD_TLS = 0,
	TLS_METHOD_DTLS = 1,
};

// Bits of tls_set_resumption().
enum : int {
	TLS_RESUMPTION_IDS = 1 << 0,     // server-side session cache
	TLS_RESUMPTION_TICKETS = 1 << 1, // session tickets, two per handshake
};

// Per-connection verdict handler: gets OpenSSL's pre-verification result,
// returns the verdict (non-zero accepts).
typedef int(tls_verify_h)(int ok, void *arg);

// What every TLS or DTLS connection carries for the per-connection
// operations below. A connection type embeds it as its first member.
enum : size_t {
	TLS_PIN_MAX = 4, // pinned certificate digests per connection
};

struct tls_conn_d {
	struct ssl_st *ssl; // OpenSSL connection
	struct tls *tls;    // context (not referenced)
	tls_verify_h *verifyh;
	void *verifyarg;
	uint8_t pins[TLS_PIN_MAX][32]; // SHA-256 digests the peer's certificate must match
	uint8_t pin_count;             // 0: no pinning
	bool pin_trusted;              // the peer was accepted on its pin alone
	// SHA-256 digest of the peer's own certificate when verification refused
	// the peer (refused set); for showing the user what the server presented.
	uint8_t refused_sha256[32];
	bool refused;
};

// Ignores SIGPIPE (the handler re-installs itself). 0.
[[nodiscard]] int openssl_init(void);

// Context. method: TLS_METHOD_TLS or TLS_METHOD_DTLS; keyfile (optional)
// holds certificate chain and private key in PEM; pwd (optional) unlocks
// the key. EINVAL, ENOSYS for another method, ENOMEM; EINVAL when the file's
// certificate or key cannot be loaded. Server verification starts on.
[[nodiscard]] int tls_alloc(struct tls **tlsp, enum tls_method method, const char *keyfile, const char *pwd);

// Trust store. EINVAL (no context or neither given), ENOTDIR, ENOENT.
[[nodiscard]] int tls_add_cafile_path(struct tls *tls, const char *cafile, const char *capath);
// Verification purpose by short name ("sslserver", "sslclient", ...). EINVAL.
[[nodiscard]] int tls_set_verify_purpose(struct tls *tls, const char *purpose);

// Own certificate: self-signed EC (EINVAL, ENOTSUP, ENOMEM), from PEM text
// (key optional: then read from the certificate text) or from one text
// holding both (EINVAL, ENOMEM).
[[nodiscard]] int tls_set_selfsigned_ec(struct tls *tls, const char *cn, const char *curve_n);
[[nodiscard]] int tls_set_certificate_pem(
	struct tls *tls, const char *cert, size_t len_cert, const char *key, size_t len_key);
[[nodiscard]] int tls_set_certificate(struct tls *tls, const char *pem, size_t len);

// Peer verification that accepts every certificate (DTLS-SRTP checks
// fingerprints instead); on a server the client certificate is requested.
void tls_set_verify_client_trust_all(struct tls *tls);
// Server verification off (on when created); client verification flag.
void tls_disable_verify_server(struct tls *tls);
void tls_enable_verify_client(struct tls *tls, bool enable);

// Resumption mode bits. EINVAL, EFAULT.
[[nodiscard]] int tls_set_resumption(struct tls *tls, int mode);

// Server certificates chosen by server name indication. tls_add_certf
// reads certificate and key from one PEM file; the first one turns SNI on.
// owner (optional) marks the entry for tls_rm_certf, which removes every
// entry that owner added (none for a null owner); when none is left, SNI
// is off again. An owner that already has an entry for host adds nothing.
[[nodiscard]] int tls_add_certf(struct tls *tls, const char *certf, const char *host, const void *owner);
void tls_rm_certf(struct tls *tls, const void *owner);
void tls_enable_sni(struct tls *tls);
// The entry for a server name (the first entry for none or ""; names
// compare without case); null when none matches or the list is empty.
struct tls_cert *tls_cert_for_sni(const struct tls *tls, const char *sni);
const struct list *tls_certs(const struct tls *tls);
struct x509_st *tls_cert_x509(struct tls_cert *hc);
struct ssl_ctx_st *tls_cert_ctx(struct tls_cert *hc);
struct ssl_ctx_st *tls_ssl_ctx(const struct tls *tls);

// Writes every queued OpenSSL error to the debug output ("tls: ..."), at
// warning level.
void tls_flush_error(void);

// Per-connection verification (TLS or DTLS connection). A client sets these
// before the handshake starts.
[[nodiscard]] int tls_set_verify_client_handler(struct tls_conn_d *tc, int depth, tls_verify_h *verifyh, void *arg);
[[nodiscard]] int tls_set_verify_server(struct tls_conn_d *tc, const char *host);
[[nodiscard]] int tls_set_verify_ip(struct tls_conn_d *tc, const char *ip);
[[nodiscard]] int tls_verify_client(struct tls_conn_d *tc);
bool tls_peer_verified_host(const struct tls_conn_d *tc, const char *host);
// Pins the peer's certificate: its SHA-256 digest must be one of the count
// 32-byte digests at pins (copied; count 0 removes the pins). A pinned
// certificate needs no trusted issuer (a self-signed server), but the name
// or address set above, the validity period and the purpose are still
// checked; a certificate that matches no pin fails the handshake with
// X509_V_ERR_CERT_REJECTED (EACCES from the connection) even when a trusted
// authority issued it. Acceptance on the pin alone logs a warning and sets
// pin_trusted. Turns peer verification on for the connection even when the
// context's server verification is off (a per-connection verdict handler
// is replaced). EINVAL without a connection or
// with count > 0 and no pins; E2BIG above TLS_PIN_MAX.
[[nodiscard]] int tls_set_pinned_sha256(struct tls_conn_d *tc, const uint8_t *pins, size_t count);
[[nodiscard]] int tls_verify_client_post_handshake(struct tls_conn_d *tc);

// TLS over TCP: a helper at the given layer of the connection; the owner's
// established handler runs once the handshake completes. EINVAL, ENOMEM, or
// the helper registration's error. Release with mem_deref().
[[nodiscard]] int tls_start_tcp(struct tls_conn **ptc, struct tls *tls, struct tcp_conn *tcp, int layer);
struct tcp_conn *tls_get_tcp_conn(const struct tls_conn *tc);
// Replaces this connection's certificate chain and key from a PEM file.
// EINVAL, ENOENT (chain), 129 (key).
[[nodiscard]] int tls_conn_change_cert(struct tls_conn *tc, const char *file);
// Client-side session reuse from the context's session table.
bool tls_get_session_reuse(const struct tls_conn *tc);
[[nodiscard]] int tls_reuse_session(const struct tls_conn *tc);
// Turns the context's client session table on or off (off when created):
// while on, sessions of completed client handshakes are kept per peer
// address and offered on the next connection to that peer.
void tls_set_session_reuse(struct tls *tls, bool enable);

// The verification fields of a TLS-over-TCP connection.
struct tls_conn_d *tls_conn_data(struct tls_conn *tc);
const struct tls_conn_d *tls_conn_data(const struct tls_conn *tc);

// Overloads taking a TLS-over-TCP connection.
[[nodiscard]] inline int tls_set_verify_client_handler(struct tls_conn *tc, int depth, tls_verify_h *verifyh, void *arg)
{
	return tls_set_verify_client_handler(tls_conn_data(tc), depth, verifyh, arg);
}
[[nodiscard]] inline int tls_set_verify_server(struct tls_conn *tc, const char *host)
{
	return tls_set_verify_server(tls_conn_data(tc), host);
}
[[nodiscard]] inline int tls_set_verify_ip(struct tls_conn *tc, const char *ip)
{
	return tls_set_verify_ip(tls_conn_data(tc), ip);
}
[[nodiscard]] inline int tls_verify_client(struct tls_conn *tc)
{
	return tls_verify_client(tls_conn_data(tc));
}
inline bool tls_peer_verified_host(const struct tls_conn *tc, const char *host)
{
	return tls_peer_verified_host(tls_conn_data(tc), host);
}
[[nodiscard]] inline int tls_verify_client_post_handshake(struct tls_conn *tc)
{
	return tls_verify_client_post_handshake(tls_conn_data(tc));
}
