// DTLS over UDP: connections multiplexed on one UDP socket through a
// receive helper, and what DTLS-SRTP keying needs (SRTP profiles, keying
// material export, certificate fingerprints, cipher name).
//
// A DTLS socket watches every datagram whose first byte is 20..63; others
// pass on untouched. In single-connection mode every such datagram goes to
// the one connection; once a datagram from some address has advanced the
// handshake, datagrams from other addresses are dropped.
//
// Everything runs on the thread of the UDP socket's event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/tls.h>

struct sa;
struct mbuf;
struct udp_sock;
struct dtls_sock;
struct dtls_conn;

// A datagram from an unknown peer is pending: the owner may dtls_accept().
typedef void(dtls_conn_h)(const struct sa *peer, void *arg);
typedef void(dtls_estab_h)(void *arg);
typedef void(dtls_recv_h)(struct mbuf *mb, void *arg);
typedef void(dtls_close_h)(int err, void *arg);

// Listens on us (referenced) or on a new UDP socket bound to laddr, with a
// receive helper at layer and a connection table of about htsize entries.
// EINVAL without out pointer; ENOMEM; the UDP or helper error.
[[nodiscard]] int dtls_listen(struct dtls_sock **sockp, const struct sa *laddr, struct udp_sock *us, uint32_t htsize,
	int layer, dtls_conn_h *connh, void *arg);
struct udp_sock *dtls_udp_sock(struct dtls_sock *sock);
void dtls_set_single(struct dtls_sock *sock, bool single);

// Starts a client handshake to peer. EINVAL; EMFILE in single mode with a
// connection present; ENOMEM; EPROTO.
[[nodiscard]] int dtls_connect(struct dtls_conn **ptc, struct tls *tls, struct dtls_sock *sock, const struct sa *peer,
	dtls_estab_h *estabh, dtls_recv_h *recvh, dtls_close_h *closeh, void *arg);

// Accepts the pending datagram's peer as a server. EINVAL without a
// pending datagram; EMFILE; ENOMEM; EPROTO.
[[nodiscard]] int dtls_accept(struct dtls_conn **ptc, struct tls *tls, struct dtls_sock *sock, dtls_estab_h *estabh,
	dtls_recv_h *recvh, dtls_close_h *closeh, void *arg);

// Sends the bytes from mb's position to its end as one record. EINVAL;
// ENOTCONN before the handshake completes or after close; EPROTO.
[[nodiscard]] int dtls_send(struct dtls_conn *tc, struct mbuf *mb);
const struct sa *dtls_peer(const struct dtls_conn *tc);

// The verification fields (for tls_set_verify_client_handler() and the
// fingerprint and cipher functions below).
struct tls_conn_d *dtls_conn_data(struct dtls_conn *tc);
const struct tls_conn_d *dtls_conn_data(const struct dtls_conn *tc);

// SRTP profiles to offer or accept, OpenSSL's colon-separated names
// ("SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM"). EINVAL; ENOSYS when
// OpenSSL refuses the list.
[[nodiscard]] int tls_set_srtp(struct tls *tls, const char *suites);

// SRTP suites (numbering shared with the media code).
enum srtp_suite : int {
	SRTP_AES_CM_128_HMAC_SHA1_32 = 0,
	SRTP_AES_CM_128_HMAC_SHA1_80 = 1,
	SRTP_AES_256_CM_HMAC_SHA1_32 = 2,
	SRTP_AES_256_CM_HMAC_SHA1_80 = 3,
	SRTP_AES_128_GCM = 4,
	SRTP_AES_256_GCM = 5,
};

// Exports the SRTP master keys of the negotiated profile: each buffer gets
// its side's key followed by its salt. EINVAL; ENOENT without a negotiated
// profile or when the export fails; ENOSYS for another profile; EOVERFLOW
// when a buffer is smaller than key plus salt.
[[nodiscard]] int tls_srtp_keyinfo(const struct dtls_conn *tc, enum srtp_suite *suite, uint8_t *cli_key,
	size_t cli_key_size, uint8_t *srv_key, size_t srv_key_size);

enum tls_fingerprint : int {
	TLS_FINGERPRINT_SHA256 = 0,
};

// SHA-256 digest (32 bytes) of the context's own certificate. EINVAL
// without certificate; ENOSYS for another type; EOVERFLOW for a buffer
// below 32 bytes; ENOENT when the digest fails.
[[nodiscard]] int tls_fingerprint(const struct tls *tls, enum tls_fingerprint type, uint8_t *md, size_t size);

// The same for the peer's certificate; ENOENT without one.
[[nodiscard]] int tls_peer_fingerprint(
	const struct tls_conn_d *tc, enum tls_fingerprint type, uint8_t *md, size_t size);

// Name of the negotiated cipher suite; null without connection.
const char *tls_cipher_name(const struct tls_conn_d *tc);

[[nodiscard]] inline int tls_peer_fingerprint(
	const struct dtls_conn *tc, enum tls_fingerprint type, uint8_t *md, size_t size)
{
	return tls_peer_fingerprint(tc ? dtls_conn_data(tc) : nullptr, type, md, size);
}

inline const char *tls_cipher_name(const struct dtls_conn *tc)
{
	return tls_cipher_name(tc ? dtls_conn_data(tc) : nullptr);
}
