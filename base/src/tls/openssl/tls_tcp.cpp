/*
 * Runs TLS over a TCP connection by sitting as a helper between the socket and its user. Incoming
 * ciphertext is copied into a memory BIO, from which OpenSSL takes handshake messages and records;
 * outgoing records leave through a custom BIO that hands them to the helpers below. The receive
 * path drives the handshake, except that the active side sends its first flight as soon as TCP is
 * established. Client sessions live in the context's hash table by peer address and port, filled
 * by an OpenSSL callback and looked up before a new handshake.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>

#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_int.h"

struct tls_conn {
	struct tls_conn_d d; // first: the per-connection operations find it here
	// Made per connection; it has to outlive sbio_out, which calls through it.
	BIO_METHOD *biomet;
	BIO *sbio_out;
	// Owned by the SSL object, like sbio_out, once SSL_set_bio() has run.
	BIO *sbio_in;
	struct tcp_helper *th;
	struct tcp_conn *tcp;
	// Set when this side opened the TCP connection; makes recv_handler() continue with
	// SSL_connect() instead of SSL_accept().
	bool active;
	// Stays true after the first handshake, so a later unfinished one is known to be a
	// renegotiation.
	bool up;
};

namespace {

constexpr int kBioType = 1024;
constexpr size_t kMinSpace = 4096;
constexpr size_t kGrowth = 8192;
// Returned by tls_conn_change_cert() when the chain loaded but the private key did not.
constexpr int kKeyRejected = 129;

// One stored client session, by peer address and port.
struct session_entry {
	struct le he;
	struct sa peer;
	SSL_SESSION *sess;
};

void session_entry_destructor(void *arg)
{
	auto *se = static_cast<session_entry *>(arg);
	hash_unlink(&se->he);
	SSL_SESSION_free(se->sess);
}

bool session_cmp(struct le *le, void *arg)
{
	const auto *se = static_cast<const session_entry *>(le->data);
	return sa_cmp(&se->peer, static_cast<const struct sa *>(arg), SA_ALL);
}

session_entry *session_find(const struct tls *tls, const struct sa *peer)
{
	struct le *le = hash_lookup(tls->reuse_ht, sa_hash(peer, SA_ALL), session_cmp, const_cast<struct sa *>(peer));
	return le ? static_cast<session_entry *>(le->data) : nullptr;
}

// A completed client handshake (or a TLS 1.3 ticket) gives a session.
int new_session_handler(SSL *ssl, SSL_SESSION *sess)
{
	auto *d = static_cast<struct tls_conn_d *>(SSL_get_ex_data(ssl, tls_detail::conn_index()));
	if (!d || !d->tls || SSL_is_server(ssl))
		return 0;
	struct tls *tls = d->tls;
	if (!tls->reuse || tls->method != TLS_METHOD_TLS || !SSL_SESSION_is_resumable(sess))
		return 0;

	// Connections of a TLS context are TLS-over-TCP connections.
	auto *tc = reinterpret_cast<struct tls_conn *>(d);
	struct sa peer;
	if (tcp_conn_peer_get(tc->tcp, &peer))
		return 0;

	session_entry *se = session_find(tls, &peer);
	if (se) {
		// One session is kept per peer: a later ticket replaces the earlier one. Returning 1 tells
		// OpenSSL that the reference now belongs to the entry; on 0 OpenSSL drops it itself.
		SSL_SESSION_free(se->sess);
		se->sess = sess;
		return 1;
	}
	se = static_cast<session_entry *>(mem_zalloc(sizeof(*se), session_entry_destructor));
	if (!se)
		return 0;
	se->peer = peer;
	se->sess = sess;
	hash_append(tls->reuse_ht, sa_hash(&peer, SA_ALL), &se->he, se);
	return 1; // the entry keeps the reference
}

// Output channel: encrypted records go to the helpers below this layer.
int bio_write(BIO *b, const char *buf, int len)
{
	auto *tc = static_cast<struct tls_conn *>(BIO_get_data(b));
	if (!tc || len < 0)
		return -1;

	// A stack mbuf that borrows OpenSSL's buffer, valid only during this call.
	struct mbuf mb;
	mb.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(buf));
	mb.size = static_cast<size_t>(len);
	mb.pos = 0;
	mb.end = static_cast<size_t>(len);

	if (tcp_send_helper(tc->tcp, &mb, tc->th))
		return -1;
	return len;
}

long bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
	(void)b;
	(void)num;
	(void)ptr;
	// OpenSSL flushes after writing a handshake flight and takes a result of 0 as failure, so
	// flush must report success although nothing is buffered here.
	return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *b)
{
	// BIO_write() refuses a BIO that is not marked initialised. The data pointer stays null until
	// tls_start_tcp() sets it, and bio_write() fails until then.
	BIO_set_init(b, 1);
	BIO_set_data(b, nullptr);
	BIO_set_flags(b, 0);
	return 1;
}

int bio_destroy(BIO *b)
{
	if (!b)
		return 0;
	BIO_set_init(b, 0);
	BIO_set_data(b, nullptr);
	BIO_set_flags(b, 0);
	return 1;
}

int connect_step(struct tls_conn *tc)
{
	// SSL_get_error() also looks at the thread's error queue, so a stale entry from another call
	// would turn a plain WANT_READ into a failure.
	ERR_clear_error();
	const int r = SSL_connect(tc->d.ssl);
	if (r > 0)
		return 0;

	const int ssl_err = SSL_get_error(tc->d.ssl, r);
	// The handshake waits for the peer's next flight; recv_handler() calls this step again when
	// data arrives.
	if (ssl_err == SSL_ERROR_WANT_READ)
		return 0;

	dbg_printf(DBG_WARNING, "tls: connect: error (r=%d, ssl_err=%d)\n", r, ssl_err);
	tls_flush_error();
	return SSL_get_verify_result(tc->d.ssl) != X509_V_OK ? RV_EACCES : RV_EPROTO;
}

int accept_step(struct tls_conn *tc)
{
	ERR_clear_error();
	const int r = SSL_accept(tc->d.ssl);
	if (r > 0)
		return 0;

	const int ssl_err = SSL_get_error(tc->d.ssl, r);
	if (ssl_err == SSL_ERROR_WANT_READ)
		return 0;

	dbg_printf(DBG_WARNING, "tls: accept error: (r=%d, ssl_err=%d)\n", r, ssl_err);
	tls_flush_error();
	return RV_EPROTO;
}

bool estab_handler(int *err, bool active, void *arg)
{
	auto *tc = static_cast<struct tls_conn *>(arg);

	if (!active)
		return true; // the peer's ClientHello starts the handshake

	tc->active = true;
	// The session must be set before SSL_connect() builds the ClientHello that offers it. A
	// failure here is ignored and leads to a full handshake.
	if (tc->d.tls->reuse)
		(void)tls_reuse_session(tc);
	*err = connect_step(tc);
	return true;
}

bool send_handler(int *err, struct mbuf *mb, void *arg)
{
	auto *tc = static_cast<struct tls_conn *>(arg);
	const size_t left = mbuf_get_left(mb);
	if (!left)
		return true;
	if (left > INT_MAX) {
		*err = RV_EMSGSIZE;
		return true;
	}

	ERR_clear_error();
	const int r = SSL_write(tc->d.ssl, mbuf_buf(mb), static_cast<int>(left));
	if (r <= 0) {
		dbg_printf(DBG_WARNING, "tls: SSL_write: %d\n", SSL_get_error(tc->d.ssl, r));
		ERR_clear_error();
		*err = RV_EPROTO;
	}
	return true;
}

bool recv_handler(int *err, struct mbuf *mb, bool *estab, void *arg)
{
	auto *tc = static_cast<struct tls_conn *>(arg);
	const size_t left = mbuf_get_left(mb);

	const int w = left > INT_MAX ? -1 : BIO_write(tc->sbio_in, mbuf_buf(mb), static_cast<int>(left));
	if (w != static_cast<int>(left)) {
		dbg_printf(DBG_WARNING, "tls: recv: BIO_write %d\n", w);
		ERR_clear_error();
		*err = RV_ENOMEM;
		return true;
	}

	if (!SSL_is_init_finished(tc->d.ssl)) {
		// Once the connection is up, an unfinished handshake means renegotiation, which is refused
		// if the peer lacks the secure renegotiation extension.
		if (tc->up && !SSL_get_secure_renegotiation_support(tc->d.ssl)) {
			*err = RV_EPROTO;
			return true;
		}

		const int serr = tc->active ? connect_step(tc) : accept_step(tc);
		if (serr) {
			*err = serr;
			return true;
		}
		if (!SSL_is_init_finished(tc->d.ssl))
			return true;

		// The owner hears of the connection once, after the first handshake.
		if (!tc->up) {
			tc->up = true;
			*estab = true;
		}
	}

	// Decrypt into the same buffer, growing it while records keep coming.
	mb->pos = 0;
	// The ciphertext already sits in sbio_in, so its buffer can be overwritten with plaintext.
	mb->end = 0;
	int r;
	for (;;) {
		// Space is counted from pos. With size 1500 and pos 0, 1500 is below 4096, so size becomes
		// 9692; after 6000 bytes are read, 3692 are left and it grows again to 17884.
		if (mbuf_get_space(mb) < kMinSpace) {
			const int gerr = mbuf_resize(mb, mb->size + kGrowth);
			if (gerr) {
				*err = gerr;
				return true;
			}
		}
		const size_t space = mbuf_get_space(mb);
		r = SSL_read(tc->d.ssl, mbuf_buf(mb), static_cast<int>(space < INT_MAX ? space : INT_MAX));
		if (r <= 0)
			break;
		mbuf_advance(mb, r);
	}

	const int ssl_err = SSL_get_error(tc->d.ssl, r);
	// Input used up or a close_notify received: both hand on what was decrypted, which may be
	// nothing. The reads moved pos alone, so end is set from it before pos is rewound.
	if (ssl_err == SSL_ERROR_WANT_READ || ssl_err == SSL_ERROR_ZERO_RETURN) {
		mb->end = mb->pos;
		mb->pos = 0;
		ERR_clear_error();
		return false;
	}

	ERR_clear_error();
	*err = RV_EPROTO;
	return true;
}

void conn_destructor(void *arg)
{
	auto *tc = static_cast<struct tls_conn *>(arg);

	if (tc->d.ssl) {
		// SSL_shutdown() sends its close_notify through bio_write(), which needs tcp and th, so
		// those are released last.
		if (SSL_is_init_finished(tc->d.ssl)) {
			ERR_clear_error();
			if (SSL_shutdown(tc->d.ssl) < 0)
				ERR_clear_error();
		}
		SSL_free(tc->d.ssl); // frees both channels
	} else {
		// Without an SSL object nothing else owns the channels.
		BIO_free(tc->sbio_in);
		BIO_free(tc->sbio_out);
	}
	BIO_meth_free(tc->biomet);
	mem_deref(tc->th);
	mem_deref(tc->tcp);
}

} // namespace

int tls_start_tcp(struct tls_conn **ptc, struct tls *tls, struct tcp_conn *tcp, int layer)
{
	if (!ptc || !tls || !tcp)
		return RV_EINVAL;

	// Zeroed memory lets conn_destructor() run after a failure at any later step.
	auto *tc = static_cast<struct tls_conn *>(mem_zalloc(sizeof(struct tls_conn), conn_destructor));
	if (!tc)
		return RV_ENOMEM;

	int err = tcp_register_helper(&tc->th, tcp, layer, estab_handler, send_handler, recv_handler, tc);
	if (err)
		goto out;

	tc->tcp = static_cast<struct tcp_conn *>(mem_ref(tcp));
	tc->d.tls = tls;
	err = RV_ENOMEM;

	tc->biomet = BIO_meth_new(kBioType, "tcp_send");
	if (!tc->biomet) {
		dbg_printf(DBG_WARNING, "tls: alloc: BIO_meth_new() failed\n");
		goto out;
	}
	BIO_meth_set_write(tc->biomet, bio_write);
	BIO_meth_set_ctrl(tc->biomet, bio_ctrl);
	BIO_meth_set_create(tc->biomet, bio_create);
	BIO_meth_set_destroy(tc->biomet, bio_destroy);

	tc->d.ssl = SSL_new(tls->ctx);
	if (!tc->d.ssl) {
		dbg_printf(DBG_WARNING, "tls: alloc: SSL_new() failed (ctx=%p)\n", static_cast<void *>(tls->ctx));
		goto out;
	}

	tc->sbio_in = BIO_new(BIO_s_mem());
	if (!tc->sbio_in) {
		dbg_printf(DBG_WARNING, "tls: alloc: BIO_new() failed\n");
		goto out;
	}
	tc->sbio_out = BIO_new(tc->biomet);
	if (!tc->sbio_out) {
		dbg_printf(DBG_WARNING, "tls: alloc: BIO_new_socket() failed\n");
		// Not yet attached to the SSL object, so SSL_free() in the destructor would not release
		// it.
		BIO_free(tc->sbio_in);
		tc->sbio_in = nullptr;
		goto out;
	}
	BIO_set_data(tc->sbio_out, tc);
	SSL_set_bio(tc->d.ssl, tc->sbio_in, tc->sbio_out);
	// new_session_handler() finds the connection through this index and casts it back to tls_conn.
	SSL_set_ex_data(tc->d.ssl, tls_detail::conn_index(), &tc->d);
	err = 0;

out:
	if (err) {
		ERR_clear_error();
		mem_deref(tc);
	} else {
		*ptc = tc;
	}
	return err;
}

struct tcp_conn *tls_get_tcp_conn(const struct tls_conn *tc)
{
	return tc ? tc->tcp : nullptr;
}

struct tls_conn_d *tls_conn_data(struct tls_conn *tc)
{
	return tc ? &tc->d : nullptr;
}

const struct tls_conn_d *tls_conn_data(const struct tls_conn *tc)
{
	return tc ? &tc->d : nullptr;
}

int tls_conn_change_cert(struct tls_conn *tc, const char *file)
{
	if (!tc || !file)
		return RV_EINVAL;

	// The file must hold both the chain and the key. The old certificates are dropped first, so a
	// failed load does not bring them back.
	SSL_certs_clear(tc->d.ssl);
	if (SSL_use_certificate_chain_file(tc->d.ssl, file) != 1) {
		ERR_clear_error();
		return RV_ENOENT;
	}
	if (SSL_use_PrivateKey_file(tc->d.ssl, file, SSL_FILETYPE_PEM) != 1) {
		ERR_clear_error();
		return kKeyRejected;
	}
	return 0;
}

bool tls_get_session_reuse(const struct tls_conn *tc)
{
	return tc && tc->d.tls && tc->d.tls->reuse;
}

int tls_reuse_session(const struct tls_conn *tc)
{
	if (!tc || !tc->d.ssl)
		return RV_EINVAL;

	struct sa peer;
	int err = tcp_conn_peer_get(tc->tcp, &peer);
	if (err) {
		dbg_printf(DBG_WARNING, "tls: %s: tcp_conn_peer_get failed: (%m).\n", "tls_reuse_session", err);
		return 0;
	}

	const session_entry *se = session_find(tc->d.tls, &peer);
	// Having no stored session is no error; the handshake simply runs in full.
	if (!se)
		return 0;

	// OpenSSL takes its own reference, so the table entry may be replaced or flushed while this
	// connection lives.
	if (SSL_set_session(tc->d.ssl, se->sess) != 1) {
		const int ssl_err = SSL_get_error(tc->d.ssl, 0);
		dbg_printf(DBG_WARNING, "tls: %s: error: %m, ssl_err=%d\n", "tls_reuse_session", RV_EFAULT, ssl_err);
		ERR_clear_error();
		return RV_EFAULT;
	}
	return 0;
}

void tls_set_session_reuse(struct tls *tls, bool enable)
{
	if (!tls)
		return;
	// Set before cache_mode() is called, since that derives the mode from this flag.
	tls->reuse = enable;
	SSL_CTX_set_session_cache_mode(tls->ctx, tls_detail::cache_mode(tls));
	// The callback is removed before the table is flushed, so no new session is stored afterwards.
	SSL_CTX_sess_set_new_cb(tls->ctx, enable ? new_session_handler : nullptr);
	if (!enable)
		hash_flush(tls->reuse_ht);
}
