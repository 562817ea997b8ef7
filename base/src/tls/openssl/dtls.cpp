// DTLS connections multiplexed on one UDP socket through a receive helper,
// SRTP keying material export and certificate fingerprints.
#include <base/dbg.h>
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// One UDP socket's listening side. Each connection holds a reference on it, so it outlives them
// all. The pending datagram and its source address are written together by recv_handler() and used
// by dtls_accept().
struct dtls_sock {
	struct sa peer; // source of the last datagram that matched no connection
	struct udp_helper *uh;
	struct udp_sock *us;
	struct hash *ht; // connections by peer address and port
	struct mbuf *mb; // pending datagram of a peer not yet accepted
	dtls_conn_h *connh;
	void *arg;
	size_t mtu;
	bool single;
};

// One peer's DTLS session. A null d.ssl means closed while the object itself still exists, and up
// says that the handshake has completed. The two channels belong to the SSL object once
// conn_alloc() has attached them.
struct dtls_conn {
	struct tls_conn_d d; // first: found through SSL ex data by the TLS code
	BIO_METHOD *biom;
	BIO *sbio_out;
	BIO *sbio_in;
	struct tmr tmr;
	struct sa peer;
	struct le he;
	struct dtls_sock *sock;
	dtls_estab_h *estabh;
	dtls_recv_h *recvh;
	dtls_close_h *closeh;
	void *arg;
	bool active;
	bool up;
	struct sa src; // address whose datagrams advanced the handshake first
	bool src_locked;
};

namespace {

constexpr size_t kMtu = 1400;
constexpr long kFallbackMtu = 548;
constexpr int kBioType = 1024;
constexpr size_t kHeadroom = 4;

void dtls_sock_destructor(void *data)
{
	auto *sock = static_cast<struct dtls_sock *>(data);
	hash_clear(sock->ht);
	mem_deref(sock->uh);
	mem_deref(sock->us);
	mem_deref(sock->ht);
	mem_deref(sock->mb);
}

void free_ssl(struct dtls_conn *tc)
{
	if (!tc->d.ssl)
		return;
	// Best effort close notification; a handshake still running refuses it.
	if (SSL_is_init_finished(tc->d.ssl))
		(void)SSL_shutdown(tc->d.ssl);
	ERR_clear_error();
	SSL_free(tc->d.ssl); // frees both channels
	tc->d.ssl = nullptr;
	tc->sbio_in = tc->sbio_out = nullptr;
}

void dtls_conn_destructor(void *data)
{
	auto *tc = static_cast<struct dtls_conn *>(data);
	// Unlinking comes before the socket reference is dropped, because that may be the last one and
	// free the table. The BIO method is freed after the SSL object, whose output channel still
	// uses it.
	hash_unlink(&tc->he);
	tmr_cancel(&tc->tmr);
	free_ssl(tc);
	if (tc->biom)
		BIO_meth_free(tc->biom);
	mem_deref(tc->sock);
}

// Output channel: every write leaves as one datagram through the helpers
// below this one.
int bio_write(BIO *b, const char *buf, int len)
{
	auto *tc = static_cast<struct dtls_conn *>(BIO_get_data(b));
	if (!tc || len < 0)
		return -1;
	// Free bytes stay in front of the payload, so a helper can prepend a header without moving
	// data. For 100 bytes the buffer holds 104 and the payload starts at 4.
	struct mbuf *mb = mbuf_alloc(kHeadroom + static_cast<size_t>(len));
	if (!mb)
		return -1;
	mb->pos = kHeadroom;
	int err = mbuf_write_mem(mb, buf, static_cast<size_t>(len));
	mb->pos = kHeadroom;
	if (!err)
		err = udp_send_helper(tc->sock->us, &tc->peer, mb, tc->sock->uh);
	mem_deref(mb);
	return err ? -1 : len;
}

long bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
	(void)num;
	(void)ptr;
	switch (cmd) {
	// OpenSSL flushes after each handshake flight and treats a result of 0 as a failure. Each
	// write has already gone out by then, so there is nothing to do.
	case BIO_CTRL_FLUSH:
		return 1;
	case BIO_CTRL_DGRAM_QUERY_MTU: {
		const auto *tc = static_cast<const struct dtls_conn *>(BIO_get_data(b));
		return static_cast<long>(tc && tc->sock ? tc->sock->mtu : kMtu);
	}
	// OpenSSL asks for this smaller size when handshake flights keep going unanswered.
	case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
		return kFallbackMtu;
	default:
		return 0;
	}
}

int bio_create(BIO *b)
{
	// OpenSSL refuses to write to a BIO not marked as initialised. The connection pointer is set
	// later by conn_alloc(); until then bio_write() fails.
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
	return 1;
}

void conn_close(struct dtls_conn *tc, int err);

void check_timer(struct dtls_conn *tc);

// Resends the last handshake flight when its timer runs out. check_timer() then arms the timer for
// the next wait, so the two functions call each other until the handshake ends or OpenSSL gives
// up.
void timeout_handler(void *arg)
{
	auto *tc = static_cast<struct dtls_conn *>(arg);
	if (!tc->d.ssl)
		return;
	if (DTLSv1_handle_timeout(tc->d.ssl) < 0) {
		ERR_clear_error();
		// The close handler may release the connection, so tc is not touched after this call.
		conn_close(tc, RV_ETIMEDOUT);
		return;
	}
	check_timer(tc);
}

void check_timer(struct dtls_conn *tc)
{
	struct timeval tv = {};
	if (tc->d.ssl && DTLSv1_get_timeout(tc->d.ssl, &tv) == 1) {
		// 1 s and 500000 us give 1500 ms. A rest below one millisecond is cut off; if the timer
		// then fires early, OpenSSL does nothing and the timer is armed again.
		const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
		tmr_start(&tc->tmr, ms, timeout_handler, tc);
	} else {
		tmr_cancel(&tc->tmr);
	}
}

// Ends the session but not the object, which remains with its owner. The handler comes last
// because it may drop the final reference; callers return without using tc again.
void conn_close(struct dtls_conn *tc, int err)
{
	tmr_cancel(&tc->tmr);
	free_ssl(tc);
	tc->up = false;
	if (tc->closeh)
		tc->closeh(err, tc->arg);
}

// One handshake step; EPROTO unless OpenSSL only wants more input.
int handshake_step(struct dtls_conn *tc)
{
	// SSL_get_error() also looks at the thread's error queue, so old entries must go before the
	// call, and the queue may be flushed only after the result has been read.
	ERR_clear_error();
	const int r = tc->active ? SSL_connect(tc->d.ssl) : SSL_accept(tc->d.ssl);
	if (r <= 0) {
		const int ssl_err = SSL_get_error(tc->d.ssl, r);
		tls_flush_error();
		if (ssl_err != SSL_ERROR_WANT_READ) {
			dbg_printf(DBG_WARNING, tc->active ? "dtls: connect error: %i\n" : "dtls: accept error: %i\n",
				ssl_err);
			return RV_EPROTO;
		}
	}
	check_timer(tc);
	return 0;
}

// In single mode the first address whose datagram moved the handshake on
// becomes the only one the connection takes datagrams from.
void lock_source(struct dtls_conn *tc, const struct sa *src, OSSL_HANDSHAKE_STATE before)
{
	if (tc->src_locked || !tc->d.ssl)
		return;
	// The caller takes the state before its handshake step. A datagram that leaves the state
	// unchanged locks nothing. The lock is noted in both modes, but recv_handler() enforces it
	// only in single mode.
	if (SSL_get_state(tc->d.ssl) != before || SSL_is_init_finished(tc->d.ssl)) {
		tc->src = *src;
		tc->src_locked = true;
	}
}

bool lookup_peer(struct le *le, void *arg)
{
	const auto *tc = static_cast<const struct dtls_conn *>(le->data);
	return sa_cmp(&tc->peer, static_cast<const struct sa *>(arg), SA_ALL);
}

// In single mode the first connection in the table is returned whatever the source address, so a
// peer may answer from another address than the one it was created with. Otherwise address and
// port must both match.
struct dtls_conn *find_conn(const struct dtls_sock *sock, const struct sa *src)
{
	if (sock->single) {
		struct le *le = hash_apply(
			sock->ht, [](struct le *, void *) { return true; }, nullptr);
		return le ? static_cast<struct dtls_conn *>(le->data) : nullptr;
	}
	struct le *le = hash_lookup(sock->ht, sa_hash(src, SA_ALL), lookup_peer, const_cast<struct sa *>(src));
	return le ? static_cast<struct dtls_conn *>(le->data) : nullptr;
}

// Decrypts what the datagram carried into its own buffer and hands it on.
void deliver(struct dtls_conn *tc, struct mbuf *mb)
{
	// The input channel holds its own copy of the encrypted bytes, so this buffer can be
	// overwritten from the start.
	mb->pos = 0;
	for (;;) {
		if (mbuf_get_space(mb) < 4096) {
			const int err = mbuf_resize(mb, mb->size + 8192);
			if (err) {
				conn_close(tc, err);
				return;
			}
		}
		ERR_clear_error();
		const size_t space = mbuf_get_space(mb);
		const int n = SSL_read(tc->d.ssl, mbuf_buf(mb), static_cast<int>(space > INT_MAX ? INT_MAX : space));
		// Records are appended one after another until the channel is empty: two records of 100
		// and 50 bytes reach the receive handler as one buffer of 150.
		if (n > 0) {
			mbuf_advance(mb, n);
			continue;
		}
		const int ssl_err = SSL_get_error(tc->d.ssl, n);
		if (ssl_err == SSL_ERROR_WANT_READ)
			break;
		ERR_clear_error();
		if (ssl_err == SSL_ERROR_ZERO_RETURN) {
			conn_close(tc, RV_ECONNRESET);
			return;
		}
		dbg_printf(DBG_WARNING, "dtls: read error: %i\n", ssl_err);
		conn_close(tc, RV_EPROTO);
		return;
	}
	mb->end = mb->pos;
	mb->pos = 0;
	if (mb->end && tc->recvh)
		tc->recvh(mb, tc->arg);
}

// Returns true when the datagram is consumed and false to leave it to other users of the socket.
// Finds the connection, feeds its input channel, moves an unfinished handshake on and then
// delivers decrypted data.
bool recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *sock = static_cast<struct dtls_sock *>(arg);

	if (!mbuf_get_left(mb))
		return false;
	const uint8_t first = mb->buf[mb->pos];
	// Sorts by first byte: a DTLS handshake record starts with 22 and is taken, while an RTP
	// packet of version 2 starts at 128 or above and is left alone.
	if (first < 20 || first > 63)
		return false;

	struct dtls_conn *tc = find_conn(sock, src);
	if (!tc) {
		if (sock->connh) {
			// Datagram and source are stored before the handler runs, since dtls_accept() called
			// from there reads both. A newer unknown peer replaces one that was not accepted.
			mem_deref(sock->mb);
			sock->mb = static_cast<struct mbuf *>(mem_ref(mb));
			sock->peer = *src;
			sock->connh(src, sock->arg);
		}
		return true;
	}

	if (!tc->d.ssl)
		return true; // closed: swallowed

	if (sock->single && tc->src_locked && !sa_cmp(&tc->src, src, SA_ALL)) {
		dbg_printf(DBG_DEBUG, "dtls: single: datagram from %J dropped\n", src);
		return true;
	}

	const size_t left = mbuf_get_left(mb);
	if (BIO_write(tc->sbio_in, mbuf_buf(mb), static_cast<int>(left > INT_MAX ? INT_MAX : left)) <= 0) {
		const unsigned long e = ERR_get_error();
		ERR_clear_error();
		dbg_printf(DBG_WARNING, "dtls: receive bio write error: %i\n", ERR_GET_REASON(e));
		conn_close(tc, RV_ENOMEM);
		return true;
	}

	if (!SSL_is_init_finished(tc->d.ssl)) {
		// An unfinished handshake on a connection that is already up means the peer renegotiates;
		// without secure renegotiation support the connection is closed.
		if (tc->up && !SSL_get_secure_renegotiation_support(tc->d.ssl)) {
			conn_close(tc, RV_EPROTO);
			return true;
		}
		const OSSL_HANDSHAKE_STATE before = SSL_get_state(tc->d.ssl);
		const int err = handshake_step(tc);
		if (err) {
			conn_close(tc, err);
			return true;
		}
		lock_source(tc, src, before);
		if (!SSL_is_init_finished(tc->d.ssl))
			return true;

		tc->up = true;
		if (tc->estabh) {
			// The handler may release the connection. The extra reference keeps it alive long
			// enough to see whether this is the only one left; if so, dropping it frees the object
			// and nothing more may be done.
			mem_ref(tc);
			tc->estabh(tc->arg);
			const bool gone = mem_nrefs(tc) == 1;
			mem_deref(tc);
			if (gone)
				return true;
		}
		if (!tc->d.ssl)
			return true;
	}

	// Also reached by the datagram that completed the handshake, as it may carry application data
	// behind the last handshake record.
	deliver(tc, mb);
	return true;
}

// Builds the connection shared by dtls_connect() and dtls_accept() without starting the handshake.
// Failures after allocation end in mem_deref(), so the destructor must cope with a half-built
// object. tls is kept as a plain pointer without a reference.
int conn_alloc(struct dtls_conn **ptc, struct tls *tls, struct dtls_sock *sock, const struct sa *peer,
	dtls_estab_h *estabh, dtls_recv_h *recvh, dtls_close_h *closeh, void *arg)
{
	if (sock->single && hash_apply(
				    sock->ht, [](struct le *, void *) { return true; }, nullptr)) {
		dbg_printf(DBG_WARNING, "dtls: single: only one connection allowed\n");
		return RV_EMFILE;
	}

	auto *tc = static_cast<struct dtls_conn *>(mem_zalloc(sizeof(struct dtls_conn), dtls_conn_destructor));
	if (!tc)
		return RV_ENOMEM;
	hash_append(sock->ht, sa_hash(peer, SA_ALL), &tc->he, tc);
	tc->sock = static_cast<struct dtls_sock *>(mem_ref(sock));
	tc->peer = *peer;
	tc->d.tls = tls;
	tc->estabh = estabh;
	tc->recvh = recvh;
	tc->closeh = closeh;
	tc->arg = arg;

	tc->biom = BIO_meth_new(kBioType, "udp_send");
	if (!tc->biom || !BIO_meth_set_write(tc->biom, bio_write) || !BIO_meth_set_ctrl(tc->biom, bio_ctrl) ||
		!BIO_meth_set_create(tc->biom, bio_create) || !BIO_meth_set_destroy(tc->biom, bio_destroy)) {
		ERR_clear_error();
		dbg_printf(DBG_WARNING, "dtls: alloc: BIO_meth_new() failed\n");
		mem_deref(tc);
		return RV_ENOMEM;
	}

	tc->d.ssl = SSL_new(tls_ssl_ctx(tls));
	if (!tc->d.ssl) {
		const unsigned long e = ERR_get_error();
		ERR_clear_error();
		dbg_printf(DBG_WARNING, "dtls: ssl new failed: %i\n", ERR_GET_REASON(e));
		mem_deref(tc);
		return RV_ENOMEM;
	}

	tc->sbio_in = BIO_new(BIO_s_mem());
	if (!tc->sbio_in) {
		ERR_clear_error();
		mem_deref(tc);
		return RV_ENOMEM;
	}
	// An empty input channel then reads as "try again" instead of end of file. handshake_step()
	// and deliver() rely on the resulting SSL_ERROR_WANT_READ.
	BIO_set_mem_eof_return(tc->sbio_in, -1);

	tc->sbio_out = BIO_new(tc->biom);
	if (!tc->sbio_out) {
		ERR_clear_error();
		// Not yet attached to the SSL object, so freeing that would not free this channel.
		BIO_free(tc->sbio_in);
		tc->sbio_in = nullptr;
		mem_deref(tc);
		return RV_ENOMEM;
	}
	BIO_set_data(tc->sbio_out, tc);

	SSL_set_bio(tc->d.ssl, tc->sbio_in, tc->sbio_out);
	SSL_set_read_ahead(tc->d.ssl, 1);

	*ptc = tc;
	return 0;
}

} // namespace

int dtls_listen(struct dtls_sock **sockp, const struct sa *laddr, struct udp_sock *us, uint32_t htsize, int layer,
	dtls_conn_h *connh, void *arg)
{
	if (!sockp)
		return RV_EINVAL;

	auto *sock = static_cast<struct dtls_sock *>(mem_zalloc(sizeof(struct dtls_sock), dtls_sock_destructor));
	if (!sock)
		return RV_ENOMEM;

	int err = 0;
	// A given UDP socket is shared by reference; without one, a new socket is opened on laddr.
	if (us)
		sock->us = static_cast<struct udp_sock *>(mem_ref(us));
	else
		err = udp_listen(&sock->us, laddr, nullptr, nullptr);
	if (!err)
		err = hash_alloc(&sock->ht, hash_valid_size(htsize));
	if (!err)
		err = udp_register_helper(&sock->uh, sock->us, layer, nullptr, recv_handler, sock);
	if (err) {
		mem_deref(sock);
		return err;
	}

	sock->mtu = kMtu;
	sock->connh = connh;
	sock->arg = arg;
	*sockp = sock;
	return 0;
}

struct udp_sock *dtls_udp_sock(struct dtls_sock *sock)
{
	return sock ? sock->us : nullptr;
}

void dtls_set_single(struct dtls_sock *sock, bool single)
{
	if (sock)
		sock->single = single;
}

int dtls_connect(struct dtls_conn **ptc, struct tls *tls, struct dtls_sock *sock, const struct sa *peer,
	dtls_estab_h *estabh, dtls_recv_h *recvh, dtls_close_h *closeh, void *arg)
{
	if (!ptc || !tls || !sock || !peer)
		return RV_EINVAL;

	struct dtls_conn *tc = nullptr;
	int err = conn_alloc(&tc, tls, sock, peer, estabh, recvh, closeh, arg);
	if (err)
		return err;

	tc->active = true;
	// Sends the first flight and starts the resend timer. On failure the connection is dropped and
	// the error returned without calling the close handler.
	err = handshake_step(tc);
	if (err) {
		mem_deref(tc);
		return err;
	}
	*ptc = tc;
	return 0;
}

// Answers the datagram that recv_handler() stored, so it needs a pending one and is meant to be
// called from the connection handler. On failure the datagram stays with the socket.
int dtls_accept(struct dtls_conn **ptc, struct tls *tls, struct dtls_sock *sock, dtls_estab_h *estabh,
	dtls_recv_h *recvh, dtls_close_h *closeh, void *arg)
{
	if (!ptc || !tls || !sock || !sock->mb)
		return RV_EINVAL;

	struct dtls_conn *tc = nullptr;
	int err = conn_alloc(&tc, tls, sock, &sock->peer, estabh, recvh, closeh, arg);
	if (err)
		return err;
	tc->active = false;

	const size_t left = mbuf_get_left(sock->mb);
	if (BIO_write(tc->sbio_in, mbuf_buf(sock->mb), static_cast<int>(left > INT_MAX ? INT_MAX : left)) <= 0) {
		const unsigned long e = ERR_get_error();
		ERR_clear_error();
		dbg_printf(DBG_WARNING, "dtls: accept bio write error: %i\n", ERR_GET_REASON(e));
		mem_deref(tc);
		return RV_ENOMEM;
	}

	const OSSL_HANDSHAKE_STATE before = SSL_get_state(tc->d.ssl);
	err = handshake_step(tc);
	if (err) {
		mem_deref(tc);
		return err;
	}
	lock_source(tc, &sock->peer, before);

	sock->mb = static_cast<struct mbuf *>(mem_deref(sock->mb));
	*ptc = tc;
	return 0;
}

// Sends what remains in the buffer with a single SSL_write(), without moving the buffer's
// position. Empty buffers are refused, and the handshake must have completed.
int dtls_send(struct dtls_conn *tc, struct mbuf *mb)
{
	if (!tc || !mb)
		return RV_EINVAL;
	if (!tc->up || !tc->d.ssl)
		return RV_ENOTCONN;
	const size_t left = mbuf_get_left(mb);
	if (!left || left > INT_MAX)
		return RV_EINVAL;

	ERR_clear_error();
	const int n = SSL_write(tc->d.ssl, mbuf_buf(mb), static_cast<int>(left));
	if (n <= 0) {
		const int ssl_err = SSL_get_error(tc->d.ssl, n);
		ERR_clear_error();
		dbg_printf(DBG_WARNING, "dtls: write error: %i\n", ssl_err);
		return RV_EPROTO;
	}
	return 0;
}

const struct sa *dtls_peer(const struct dtls_conn *tc)
{
	return tc ? &tc->peer : nullptr;
}

struct tls_conn_d *dtls_conn_data(struct dtls_conn *tc)
{
	return tc ? &tc->d : nullptr;
}

const struct tls_conn_d *dtls_conn_data(const struct dtls_conn *tc)
{
	return tc ? &tc->d : nullptr;
}

int tls_set_srtp(struct tls *tls, const char *suites)
{
	if (!tls || !suites)
		return RV_EINVAL;
	// OpenSSL returns 0 on success here.
	if (SSL_CTX_set_tlsext_use_srtp(tls_ssl_ctx(tls), suites)) {
		ERR_clear_error();
		return RV_ENOSYS;
	}
	return 0;
}

// Each output receives key followed by salt. Returns RV_ENOENT when no SRTP profile was agreed or
// no keying material can be exported yet.
int tls_srtp_keyinfo(const struct dtls_conn *tc, enum srtp_suite *suite, uint8_t *cli_key, size_t cli_key_size,
	uint8_t *srv_key, size_t srv_key_size)
{
	if (!tc || !suite || !cli_key || !srv_key)
		return RV_EINVAL;
	if (!tc->d.ssl)
		return RV_ENOENT;

	const SRTP_PROTECTION_PROFILE *sel = SSL_get_selected_srtp_profile(tc->d.ssl);
	if (!sel)
		return RV_ENOENT;

	size_t key_size, salt_size;
	switch (sel->id) {
	case SRTP_AES128_CM_SHA1_80:
		*suite = SRTP_AES_CM_128_HMAC_SHA1_80;
		key_size = 16;
		salt_size = 14;
		break;
	case SRTP_AES128_CM_SHA1_32:
		*suite = SRTP_AES_CM_128_HMAC_SHA1_32;
		key_size = 16;
		salt_size = 14;
		break;
	case SRTP_AEAD_AES_128_GCM:
		*suite = SRTP_AES_128_GCM;
		key_size = 16;
		salt_size = 12;
		break;
	case SRTP_AEAD_AES_256_GCM:
		*suite = SRTP_AES_256_GCM;
		key_size = 32;
		salt_size = 12;
		break;
	default:
		return RV_ENOSYS;
	}

	// The 128-bit counter mode profiles need 16 + 14 = 30 bytes per side, so 60 are exported;
	// AES-256 GCM needs 44 per side and 88 in total.
	const size_t size = key_size + salt_size;
	if (cli_key_size < size || srv_key_size < size)
		return RV_EOVERFLOW;

	uint8_t keymat[256];
	static const char label[] = "EXTRACTOR-dtls_srtp";
	if (SSL_export_keying_material(tc->d.ssl, keymat, 2 * size, label, sizeof(label) - 1, nullptr, 0, 0) != 1) {
		ERR_clear_error();
		mem_secclean(keymat, sizeof(keymat));
		return RV_ENOENT;
	}

	// Client key, server key, client salt, server salt.
	const uint8_t *p = keymat;
	// For 16-byte keys and 14-byte salts the client key is at 0, the server key at 16, the client
	// salt at 32 and the server salt at 46. The block is wiped afterwards because it holds both
	// sides' secrets.
	std::memcpy(cli_key, p, key_size);
	std::memcpy(srv_key, p + key_size, key_size);
	std::memcpy(cli_key + key_size, p + 2 * key_size, salt_size);
	std::memcpy(srv_key + key_size, p + 2 * key_size + salt_size, salt_size);
	mem_secclean(keymat, sizeof(keymat));
	return 0;
}

namespace {

int cert_digest(X509 *cert, uint8_t *md, size_t size)
{
	// X509_digest() is not told the buffer's size, so the room for 32 bytes must be checked first.
	if (size < 32)
		return RV_EOVERFLOW;
	unsigned int len = 0;
	if (X509_digest(cert, EVP_sha256(), md, &len) != 1 || len != 32) {
		ERR_clear_error();
		return RV_ENOENT;
	}
	return 0;
}

} // namespace

int tls_fingerprint(const struct tls *tls, enum tls_fingerprint type, uint8_t *md, size_t size)
{
	if (!tls || !md)
		return RV_EINVAL;
	X509 *cert = SSL_CTX_get0_certificate(tls_ssl_ctx(tls));
	if (!cert)
		return RV_EINVAL;
	if (type != TLS_FINGERPRINT_SHA256)
		return RV_ENOSYS;
	return cert_digest(cert, md, size);
}

int tls_peer_fingerprint(const struct tls_conn_d *tc, enum tls_fingerprint type, uint8_t *md, size_t size)
{
	if (!tc || !tc->ssl || !md)
		return RV_EINVAL;
	if (type != TLS_FINGERPRINT_SHA256)
		return RV_ENOSYS;
	// This call returns a reference of its own, which is released below; the certificate in
	// tls_fingerprint() is borrowed and must not be freed.
	X509 *cert = SSL_get1_peer_certificate(tc->ssl);
	if (!cert)
		return RV_ENOENT;
	const int err = cert_digest(cert, md, size);
	X509_free(cert);
	return err;
}

const char *tls_cipher_name(const struct tls_conn_d *tc)
{
	if (!tc || !tc->ssl)
		return nullptr;
	return SSL_get_cipher_name(tc->ssl);
}
