// Internals shared by the TLS context and TLS-over-TCP code.
#pragma once

#include <base/list.h>
#include <base/tls.h>

#include <openssl/ssl.h>

struct hash;

struct tls {
	SSL_CTX *ctx;
	X509 *cert; // own certificate (self-signed or from PEM)
	char *pass; // key password, null when none
	bool verify_server;
	bool verify_client;
	bool reuse;            // client session table in use
	struct hash *reuse_ht; // client sessions by peer address
	struct list certs;     // tls_cert entries for server name indication
	int method;
	int resumption; // last tls_set_resumption() bits
};

namespace tls_detail {

// OpenSSL connection data index through which a connection's
// struct tls_conn_d is found.
int conn_index(void);

// Session cache mode bits for the context's resumption and reuse settings.
long cache_mode(const struct tls *tls);

} // namespace tls_detail
