// HTTP client: one request at a time per connection, idle connections
// pooled for reuse, names resolved through the DNS client, TLS for https
// and wss, request and response bodies streamed through handlers.
#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>

#include <openssl/ssl.h>

#include <cstring>

namespace {

constexpr uint32_t kConnTimeout = 30000;
constexpr uint32_t kRecvTimeout = 60000;
constexpr uint32_t kIdleTimeout = 900000;
constexpr uint64_t kBufsizeMax = 524288;
constexpr size_t kMaxSrv = 16;
constexpr uint32_t kPoolBuckets = 256;
constexpr size_t kReqSize = 1024;

} // namespace

// State shared by the client's requests: limits, DNS and TLS contexts, and the connection table.
// ht_conn holds busy connections as well as idle ones, in buckets chosen by the hash of the server
// address.
struct http_cli {
	uint32_t conn_timeout;
	uint32_t recv_timeout;
	uint32_t idle_timeout;
	struct list reql;
	struct hash *ht_conn;
	struct dnsc *dnsc;
	struct tls *tls;
	uint64_t bufsize_max;
	http_tls_pin_h *pinh;
	void *pin_arg;
};

struct http_pconn;

struct http_req {
	struct sa srvv[kMaxSrv];
	unsigned srvc; // addresses not yet tried (srvv[0 .. srvc-1])
	unsigned nsrv; // addresses added
	struct le le;
	struct http_cli *cli;
	// The caller's handle. It is set to null when the request ends or is destroyed, so the
	// variable has to outlive the request.
	struct http_req **reqp;
	struct http_msg *msg;
	struct dns_query *dq4;
	struct dns_query *dq6;
	struct http_pconn *conn;
	// Holds the start line, headers and first body part, then later body parts once those are
	// sent. Its pos marks the first unsent byte.
	struct mbuf *mbreq;
	// Response header bytes. The strings in msg point into this buffer, so nothing is appended to
	// it once msg is set.
	struct mbuf *mb;
	char *host;
	http_resp_h *resph;
	http_data_h *datah;
	http_conn_h *connh;
	// Content-Length bytes still to come; chunked bodies and those that run to the close do not
	// use it.
	uint64_t rx_len;
	uint16_t port;
	bool chunked;
	bool secure;
	// Set when the connection must not go back to the pool.
	bool close;
	http_bodyh *bodyh;
	void *arg;
	struct http_chunk chunk;

	uint64_t chunk_left; // bytes left of the current chunk
	// Kept from a failed query and reported only if neither query yields an address.
	int dns_err;
	bool head;     // HEAD request: the response has no body
	bool to_close; // body delimited by the connection's close
	bool replay;   // the request buffer still holds the whole request
	bool ended;
};

// A pooled connection.
struct http_pconn {
	struct tmr tmr;
	struct tmr tmr_tls;    // looks for a TLS close after raw bytes
	struct tcp_helper *th; // below TLS: notices raw bytes
	struct sa addr;
	// Being linked here stands for the table's reference: conn_drop unlinks and releases in one
	// go.
	struct le he;
	// Null while the connection is idle, which is what pool_idle looks for.
	struct http_req *req;
	struct tls_conn *sc;
	struct tcp_conn *tc;
	// Requests carried so far: 1 for a new connection, 2 after the first reuse. retry uses it to
	// tell a stale pooled connection from a server that failed outright.
	unsigned usec;
	struct http_cli *cli;
};

namespace {

void conn_drop(struct http_pconn *conn);
void req_end(struct http_req *req, int err);
int conn_step(struct http_req *req);
int send_step(struct http_req *req);

// Connections

void conn_destructor(void *data)
{
	auto *conn = static_cast<struct http_pconn *>(data);
	tmr_cancel(&conn->tmr);
	tmr_cancel(&conn->tmr_tls);
	hash_unlink(&conn->he);
	// The helper and the TLS connection go before the TCP connection they are attached to.
	conn->th = static_cast<struct tcp_helper *>(mem_deref(conn->th));
	conn->sc = static_cast<struct tls_conn *>(mem_deref(conn->sc));
	conn->tc = static_cast<struct tcp_conn *>(mem_deref(conn->tc));
}

// Out of the pool and released (its TCP and TLS connections with it,
// unless someone else holds them).
void conn_drop(struct http_pconn *conn)
{
	if (!conn)
		return;
	// Both directions of the link are cut, so the request cannot reach a connection that may be
	// freed below.
	if (conn->req) {
		conn->req->conn = nullptr;
		conn->req = nullptr;
	}
	// Done here as well as in the destructor: another holder, such as estab_handler, can keep the
	// object alive past this call, and its timers must not fire after the drop.
	tmr_cancel(&conn->tmr);
	tmr_cancel(&conn->tmr_tls);
	conn->th = static_cast<struct tcp_helper *>(mem_deref(conn->th));
	// The link test makes a second call harmless: the table's reference is released once, on the
	// call that unlinks.
	if (conn->he.list) {
		hash_unlink(&conn->he);
		mem_deref(conn);
	}
}

void idle_timeout(void *arg)
{
	conn_drop(static_cast<struct http_pconn *>(arg));
}

// A failed connection: try again where the rules allow, else end.
void retry(struct http_pconn *conn, int err)
{
	// Request and use count are read first, because conn_drop clears the link and may free the
	// connection. With two addresses, a stale pooled connection to srvv[1] leaves srvc at 1; it
	// goes back to 2, so conn_step takes srvv[1] again. The failed connection has left the table
	// by then, so the repeat cannot pick it up.
	struct http_req *req = conn->req;
	const unsigned usec = conn->usec;
	conn_drop(conn);
	if (!req)
		return;

	// A reused connection had gone stale: the same address once more.
	if (usec > 1 && req->srvc < req->nsrv)
		++req->srvc;

	// Another attempt needs an address left, no decoded response and a request buffer that can be
	// sent from its start. Once the headers have been decoded, the caller may already have seen
	// body bytes, so a repeat would deliver them twice.
	if (req->srvc && !req->msg && req->replay) {
		err = conn_step(req);
		if (!err)
			return;
	}
	req_end(req, err);
}

void conn_timeout(void *arg)
{
	// Covers the connect phase as well as waiting for the server; whoever starts the timer picks
	// the length.
	retry(static_cast<struct http_pconn *>(arg), RV_ETIMEDOUT);
}

// Hands body bytes on. 0, or the error that ends the request.
int deliver(struct http_req *req, const uint8_t *p, size_t n)
{
	if (!n)
		return 0;
	// With a data handler the body is passed through and not stored, so bufsize_max does not limit
	// its size.
	if (req->datah)
		return req->datah(p, n, req->msg, req->arg);
	// Without one the body collects in msg->mb. With the default limit of 524288, a body of 524000
	// bytes accepts 288 more; one byte beyond that ends the request with RV_EOVERFLOW.
	struct mbuf *body = req->msg->mb;
	if (body->end + n > req->cli->bufsize_max)
		return RV_EOVERFLOW;
	// Writing happens at pos, so it is moved to the end to append. req_end sets it back to 0 for
	// the response handler.
	body->pos = body->end;
	return mbuf_write_mem(body, p, n);
}

// Body bytes from the buffer's position. True when the request ended.
bool body_step(struct http_req *req, struct mbuf *mb)
{
	struct http_pconn *conn = req->conn;
	int err = 0;

	if (req->chunked) {
		if (conn)
			tmr_start(&conn->tmr, req->cli->recv_timeout, conn_timeout, conn);
		// Alternates between reading a chunk header (chunk_left is 0) and handing on chunk data. A
		// chunk of 5 bytes arriving as 3 and then 2 leaves chunk_left at 2 between the calls, and
		// the second call continues from there.
		while (mbuf_get_left(mb)) {
			if (!req->chunk_left) {
				size_t sz = 0;
				// The decoder's state lives in req->chunk, so a chunk header split over two
				// buffers is picked up again on the next call.
				err = http_chunk_decode(&req->chunk, mb, &sz);
				if (err == RV_ENODATA)
					return false;
				if (err)
					break;
				// A chunk of size zero marks the end of the body.
				if (!sz) {
					req_end(req, 0);
					return true;
				}
				req->chunk_left = sz;
				continue;
			}
			// At most the rest of the current chunk is taken; what follows it belongs to the next
			// chunk header.
			size_t n = mbuf_get_left(mb);
			if (n > req->chunk_left)
				n = static_cast<size_t>(req->chunk_left);
			err = deliver(req, mbuf_buf(mb), n);
			if (err)
				break;
			mb->pos += n;
			req->chunk_left -= n;
		}
		if (err) {
			req_end(req, err);
			return true;
		}
		return false;
	}

	if (req->to_close) {
		if (conn && req->datah == nullptr)
			tmr_start(&conn->tmr, req->cli->recv_timeout, conn_timeout, conn);
		// The body has no known length, so whatever arrives is handed on and success never ends
		// the request here. The end comes from close_handler, body_received or tls_check.
		err = deliver(req, mbuf_buf(mb), mbuf_get_left(mb));
		mb->pos = mb->end;
		if (err) {
			req_end(req, err);
			return true;
		}
		return false;
	}

	size_t n = mbuf_get_left(mb);
	// Bytes beyond the announced length are not handed on. A Content-Length of 10 arriving as 4
	// and then 6 bytes takes rx_len from 10 to 6 to 0, and the request ends on the second call.
	if (n > req->rx_len)
		n = static_cast<size_t>(req->rx_len);
	err = deliver(req, mbuf_buf(mb), n);
	if (err) {
		req_end(req, err);
		return true;
	}
	mb->pos += n;
	req->rx_len -= n;
	if (!req->rx_len) {
		req_end(req, 0);
		return true;
	}
	return false;
}

// Whether a response to this request carries a body when it has neither
// Content-Length nor chunked coding (then it runs to the close).
bool body_to_close(const struct http_req *req, const struct http_msg *msg)
{
	// These cases have no body that could run to the close, so waiting for the close would stall
	// the request.
	if (req->head || msg->scode < 200 || msg->scode == 204 || msg->scode == 304)
		return false;
	return http_msg_hdr(msg, HTTP_HDR_CONTENT_LENGTH) == nullptr;
}

// TLS peers may end a body that runs to the close with their close_notify
// alone, keeping TCP open.
bool tls_closed(const struct http_pconn *conn)
{
	if (!conn || !conn->sc)
		return false;
	const struct tls_conn_d *d = tls_conn_data(conn->sc);
	// A connection without TLS data counts as not closed, so the plain TCP close decides instead.
	return d && d->ssl && (SSL_get_shutdown(d->ssl) & SSL_RECEIVED_SHUTDOWN);
}

// After body bytes: a body that runs to the close may have reached it.
void body_received(struct http_req *req, struct mbuf *mb)
{
	// The extra reference keeps req valid while handlers run and req_end releases the request's
	// own reference.
	mem_ref(req);
	struct http_pconn *conn = req->conn;
	if (!body_step(req, mb) && req->to_close && tls_closed(conn))
		req_end(req, 0);
	mem_deref(req);
}

// A close notification may come in bytes that carry no data for us: look
// once the TLS layer has read them.
void tls_check(void *arg)
{
	auto *conn = static_cast<struct http_pconn *>(arg);
	struct http_req *req = conn->req;
	// The request may have ended, or the connection may carry another one, since the timer was
	// started, so the conditions are tested afresh.
	if (req && req->msg && req->to_close && tls_closed(conn))
		req_end(req, 0);
}

bool raw_recv(int *err, struct mbuf *mb, bool *estab, void *arg)
{
	(void)err;
	(void)mb;
	(void)estab;
	auto *conn = static_cast<struct http_pconn *>(arg);
	// This runs before the TLS layer has read the bytes. A timer of 0 puts the check off until
	// control is back in the event loop, when the shutdown flag reflects them. Returning false
	// leaves the bytes to the layers above.
	if (conn->req && conn->req->to_close)
		tmr_start(&conn->tmr_tls, 0, tls_check, conn);
	return false;
}

void recv_handler(struct mbuf *mb, void *arg)
{
	auto *conn = static_cast<struct http_pconn *>(arg);
	struct http_req *req = conn->req;
	if (!req) {
		// Nothing is expected on an idle connection.
		conn_drop(conn);
		return;
	}

	// With the headers decoded, incoming buffers carry body and go straight on, without being
	// added to req->mb.
	if (req->msg) {
		body_received(req, mb);
		return;
	}

	// Headers: accumulate and decode.
	if (!req->mb) {
		// The first buffer is kept by reference and not copied; later header bytes are appended to
		// it.
		req->mb = static_cast<struct mbuf *>(mem_ref(mb));
	} else {
		// Checked before the write, so the stored header bytes do not grow past bufsize_max.
		const size_t add = mbuf_get_left(mb);
		if (req->mb->end + add > req->cli->bufsize_max) {
			req_end(req, RV_EOVERFLOW);
			return;
		}
		// The read position is saved around the append because decoding starts from the first
		// header byte each time.
		const size_t pos = req->mb->pos;
		req->mb->pos = req->mb->end;
		const int err = mbuf_write_mem(req->mb, mbuf_buf(mb), add);
		req->mb->pos = pos;
		if (err) {
			req_end(req, err);
			return;
		}
	}
	// The first buffer was taken without the check above, so its size is tested here.
	if (req->mb->end > req->cli->bufsize_max) {
		req_end(req, RV_EOVERFLOW);
		return;
	}

	const size_t pos = req->mb->pos;
	struct http_msg *msg = nullptr;
	const int err = http_msg_decode(&msg, req->mb, false);
	// The headers are incomplete: wait for more. The timer is not restarted here, so a server
	// sending headers slowly is still held to the recv_timeout started at the last send.
	if (err == RV_ENODATA) {
		req->mb->pos = pos;
		return;
	}
	if (err) {
		req_end(req, err);
		return;
	}
	// From here retry no longer repeats the request, and further input is treated as body.
	req->msg = msg;

	if (req->datah)
		tmr_cancel(&conn->tmr);
	const struct http_hdr *connection = http_msg_hdr(msg, HTTP_HDR_CONNECTION);
	if (connection && pl_strcasecmp(&connection->val, "close") == 0)
		req->close = true;
	// Framing is chosen in this order: chunked coding wins over Content-Length, and a body with
	// neither runs to the close. In that last case the connection is spent afterwards, so close is
	// set too.
	if (http_msg_hdr_has_value(msg, HTTP_HDR_TRANSFER_ENCODING, "chunked")) {
		req->chunked = true;
	} else if (body_to_close(req, msg)) {
		req->to_close = true;
		req->close = true;
	} else {
		req->rx_len = msg->clen;
	}

	// Nothing to wait for means the request ends at once. Otherwise the bytes that followed the
	// headers in the same buffer are the first of the body.
	if (!req->chunked && !req->to_close && !req->rx_len)
		req_end(req, 0);
	else
		body_received(req, req->mb);
}

void close_handler(int err, void *arg)
{
	auto *conn = static_cast<struct http_pconn *>(arg);
	struct http_req *req = conn->req;

	// Without decoded headers, or with a body of known framing, a close means the response was cut
	// short and goes to retry.
	if (req && req->msg && req->to_close && !err) {
		// The close ends a body that runs to it.
		req_end(req, 0);
		return;
	}
	retry(conn, err ? err : RV_ECONNRESET);
}

void send_handler(void *arg)
{
	auto *conn = static_cast<struct http_pconn *>(arg);
	struct http_req *req = conn->req;
	// An idle connection has nothing to send, so the callback is switched off.
	if (!req) {
		(void)tcp_set_send(conn->tc, nullptr); // clearing cannot fail
		return;
	}
	const int err = send_step(req);
	if (err) {
		req_end(req, err);
		return;
	}
	if (req->conn && !mbuf_get_left(req->mbreq))
		(void)tcp_set_send(conn->tc, nullptr); // clearing cannot fail
}

void estab_handler(void *arg)
{
	// Held for the whole function, because retry drops the connection and would otherwise free it
	// while it is still in use here.
	auto *conn = static_cast<struct http_pconn *>(mem_ref(arg));
	struct http_req *req = conn->req;
	if (!req) {
		mem_deref(conn);
		return;
	}
	const int err = send_step(req);
	if (err) {
		retry(conn, err);
		mem_deref(conn);
		return;
	}
	// The request may have ended or moved to another connection during send_step, so the link is
	// checked again before the connection is armed for it.
	if (req->conn == conn) {
		const int werr = mbuf_get_left(req->mbreq) ? tcp_set_send(conn->tc, send_handler) : 0;
		if (werr) {
			retry(conn, werr);
			mem_deref(conn);
			return;
		}
		// Replaces the connect timeout: from now on the wait is for the response.
		tmr_start(&conn->tmr, req->cli->recv_timeout, conn_timeout, conn);
	}
	mem_deref(conn);
}

// Sends the unsent request bytes, at most the buffer limit at a time,
// asking the body handler for more as the buffer empties.
int send_step(struct http_req *req)
{
	struct http_pconn *conn = req->conn;
	if (!conn || !conn->tc)
		return RV_ENOTCONN;

	for (;;) {
		const size_t left = mbuf_get_left(req->mbreq);
		if (left) {
			// A request of 600000 bytes with the default limit goes out as 524288 now and 75712 on
			// the next call from send_handler.
			const size_t n =
				left < req->cli->bufsize_max ? left : static_cast<size_t>(req->cli->bufsize_max);
			// The view has its own pos and end over the same bytes, so limiting what is sent
			// leaves mbreq's end alone.
			struct mbuf *view = mbuf_alloc_ref(req->mbreq);
			if (!view)
				return RV_ENOMEM;
			view->end = view->pos + n;
			const int err = tcp_send(conn->tc, view);
			mem_deref(view);
			if (err)
				return err;
			// Moved on only after tcp_send accepted the bytes, so a failed send does not skip any.
			req->mbreq->pos += n;
			tmr_start(&conn->tmr, req->cli->recv_timeout, conn_timeout, conn);
		}
		// Unsent bytes go first: the buffer is about to be rewound for the next body part, which
		// would overwrite them.
		if (mbuf_get_left(req->mbreq) || !req->bodyh)
			return 0;

		// All gone: more body from the handler.
		mbuf_rewind(req->mbreq);
		// False means the body is complete. The handler is cleared so that it is not asked again.
		if (!req->bodyh(req->mbreq, req->arg)) {
			mbuf_rewind(req->mbreq);
			req->bodyh = nullptr;
			return 0;
		}
		// The buffer now holds a later body part in place of the start line and headers, so the
		// request cannot be repeated from it.
		req->replay = false;
		req->mbreq->pos = 0;
		// Data still queued in TCP stops the loop, so a large body is produced at the pace of the
		// connection. The new part stays in mbreq for send_handler.
		if (!mbuf_get_left(req->mbreq) || tcp_sendq_used(conn->tc))
			return 0;
	}
}

struct pool_match {
	const struct sa *addr;
	bool secure;
};

bool pool_idle(struct le *le, void *arg)
{
	const auto *conn = static_cast<const struct http_pconn *>(le->data);
	const auto *m = static_cast<const struct pool_match *>(arg);
	// Addresses with different hashes can share a bucket, so the full address is compared. The TLS
	// test keeps http requests off https connections and the other way round.
	return !conn->req && sa_cmp(&conn->addr, m->addr, SA_ALL) && (conn->sc != nullptr) == m->secure;
}

int conn_new(struct http_req *req, const struct sa *addr)
{
	struct http_cli *cli = req->cli;
	auto *conn = static_cast<struct http_pconn *>(mem_zalloc(sizeof(struct http_pconn), conn_destructor));
	if (!conn)
		return RV_ENOMEM;
	sa_cpy(&conn->addr, addr);
	conn->usec = 1;
	conn->cli = cli;
	// Linked before connecting, so conn_drop can undo a failure at any later step; the table takes
	// over the creation reference.
	hash_append(cli->ht_conn, sa_hash(addr, SA_ALL), &conn->he, conn);

	int err = tcp_connect(&conn->tc, addr, estab_handler, recv_handler, close_handler, conn);
	if (!err && req->secure) {
		// TLS is set up before the connection is established, and the verification settings follow
		// at once so that they are in place for the handshake.
		err = tls_start_tcp(&conn->sc, cli->tls, conn->tc, 0);
		if (!err)
			err = tcp_register_helper(&conn->th, conn->tc, -1, nullptr, nullptr, raw_recv, conn);
		if (!err)
			err = tls_set_verify_server(conn->sc, req->host);
		// A numeric host is checked against the certificate's addresses.
		struct sa ip;
		// ip only shows whether the host is numeric; its value is not used further.
		if (!err && sa_set_str(&ip, req->host, 0) == 0)
			err = tls_set_verify_ip(conn->sc, req->host);
		if (!err && cli->pinh) {
			uint8_t pins[TLS_PIN_MAX][32];
			// The handler fills up to TLS_PIN_MAX entries of 32 bytes. Its count is capped below,
			// so a larger return value cannot cause a read past the array.
			const size_t n = cli->pinh(req->host, addr, pins, TLS_PIN_MAX, cli->pin_arg);
			if (n)
				err = tls_set_pinned_sha256(
					tls_conn_data(conn->sc), pins[0], n < TLS_PIN_MAX ? n : TLS_PIN_MAX);
		}
	}
	if (err) {
		conn_drop(conn);
		return err;
	}
	// The request is linked last: a setup failure leaves it untouched, and conn_step can go on to
	// the next address.
	conn->req = req;
	req->conn = conn;
	tmr_start(&conn->tmr, cli->conn_timeout, conn_timeout, conn);
	return 0;
}

// Tries the server addresses from the last added to the first.
int conn_step(struct http_req *req)
{
	int err = RV_EINVAL;
	while (req->srvc) {
		// Taking the address lowers srvc whether or not the attempt succeeds. With three addresses
		// the order is srvv[2], srvv[1], srvv[0].
		const struct sa *addr = &req->srvv[--req->srvc];
		// Partial headers from an earlier attempt must not be joined to the answer from this one.
		req->mb = static_cast<struct mbuf *>(mem_deref(req->mb));
		if (req->replay)
			req->mbreq->pos = 0;

		struct pool_match m = {addr, req->secure};
		struct le *le;
		// Each pooled connection that fails to send is dropped and so leaves the table, which lets
		// the loop run out of candidates and fall through to a new connection.
		while ((le = hash_lookup(req->cli->ht_conn, sa_hash(addr, SA_ALL), pool_idle, &m))) {
			auto *conn = static_cast<struct http_pconn *>(le->data);
			conn->req = req;
			req->conn = conn;
			// A pooled connection is already established, so the request is sent now; on a new one
			// estab_handler does it.
			if (send_step(req) || (mbuf_get_left(req->mbreq) && tcp_set_send(conn->tc, send_handler))) {
				conn_drop(conn);
				if (req->replay)
					req->mbreq->pos = 0;
				continue;
			}
			tmr_start(&conn->tmr, req->cli->recv_timeout, conn_timeout, conn);
			++conn->usec;
			return 0;
		}

		// Success here means that connecting has started. Later failures arrive through retry.
		err = conn_new(req, addr);
		if (!err)
			return 0;
	}
	return err;
}

// DNS

bool add_rr(struct dns_rr *rr, void *arg)
{
	auto *req = static_cast<struct http_req *>(arg);
	// The limit covers the A and AAAA answers together: both queries add to the same array.
	if (req->nsrv >= kMaxSrv)
		return true;
	struct sa *sa = &req->srvv[req->nsrv];
	switch (rr->type) {
	case DNS_TYPE_A:
		sa_set_in(sa, rr->rdata.a.addr, req->port);
		break;
	case DNS_TYPE_AAAA:
		sa_set_in6(sa, rr->rdata.aaaa.addr, req->port);
		break;
	default:
		return false;
	}
	// The two counters rise together; conn_step later lowers srvc, while nsrv stays as the total.
	++req->nsrv;
	++req->srvc;
	return false;
}

void query_handler(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
{
	(void)hdr;
	(void)authl;
	(void)addl;
	auto *req = static_cast<struct http_req *>(arg);

	if (err)
		req->dns_err = err;
	else
		dns_rrlist_apply2(ansl, req->host, DNS_TYPE_A, DNS_TYPE_AAAA, DNS_CLASS_IN, true, add_rr, req);

	// The first answer to arrive waits for the other, so addresses from both are present before
	// connecting starts.
	if (req->dq4 || req->dq6)
		return;

	if (!req->srvc) {
		req_end(req, req->dns_err ? req->dns_err : RV_EDESTADDRREQ);
		return;
	}
	// An error from one query does not matter here if the other supplied an address.
	err = conn_step(req);
	if (err)
		req_end(req, err);
}

// Requests

void req_destructor(void *data)
{
	auto *req = static_cast<struct http_req *>(data);
	// Also reached when the caller releases the request early. The queries and the connection are
	// then cancelled without a call to the response handler.
	list_unlink(&req->le);
	req->dq4 = static_cast<struct dns_query *>(mem_deref(req->dq4));
	req->dq6 = static_cast<struct dns_query *>(mem_deref(req->dq6));
	// Cancelled mid-exchange: the connection's state is unknown.
	conn_drop(req->conn);
	if (req->reqp) {
		*req->reqp = nullptr;
		req->reqp = nullptr;
	}
	mem_deref(req->msg);
	mem_deref(req->mbreq);
	mem_deref(req->mb);
	mem_deref(req->host);
}

// Ends the request once: connection handed over, pooled or dropped, the
// handle cleared, the response handler called, the request released.
void req_end(struct http_req *req, int err)
{
	// Handlers called below may lead back here for the same request; the flag keeps the response
	// handler to one call and the reference to one release.
	if (req->ended)
		return;
	req->ended = true;

	list_unlink(&req->le);
	req->dq4 = static_cast<struct dns_query *>(mem_deref(req->dq4));
	req->dq6 = static_cast<struct dns_query *>(mem_deref(req->dq6));
	req->datah = nullptr;

	if (struct http_pconn *conn = req->conn) {
		// Unlinked before the handlers run: the connection is already idle when the response
		// handler is called, so a follow-up request made there can reuse it.
		conn->req = nullptr;
		req->conn = nullptr;
		if (conn->tc)
			(void)tcp_set_send(conn->tc, nullptr); // clearing cannot fail
		if (req->connh) {
			// The handler owns them from here; our handlers step aside.
			tcp_set_handlers(conn->tc, nullptr, nullptr, nullptr, nullptr);
			// Called on failure too if a connection is still attached. The conn_drop below
			// releases our references, so a handler that keeps the connections has to take its
			// own.
			req->connh(conn->tc, conn->sc, req->arg);
		}
		// Only a clean exchange that permits reuse goes back to the pool, where the idle timer
		// limits its stay.
		if (err || req->close || req->connh) {
			conn_drop(conn);
		} else {
			tmr_start(&conn->tmr, req->cli->idle_timeout, idle_timeout, conn);
		}
	}

	// Cleared before the response handler runs, so a new request that it stores in the same
	// variable is not wiped out.
	if (req->reqp) {
		*req->reqp = nullptr;
		req->reqp = nullptr;
	}
	if (req->msg)
		req->msg->mb->pos = 0;
	http_resp_h *resph = req->resph;
	// The pointer is taken out of the request before the call. msg belongs to the request and goes
	// with it, so a handler that needs it longer takes a reference.
	req->resph = nullptr;
	resph(err, req->msg, req->arg);
	mem_deref(req);
}

void resp_none(int, const struct http_msg *, void *) {}

void cli_destructor(void *data)
{
	auto *cli = static_cast<struct http_cli *>(data);
	// Requests end first, because req_end still uses the client and its connections. It unlinks
	// the request, so the list gets shorter with each pass.
	while (struct le *le = list_head(&cli->reql)) {
		auto *req = static_cast<struct http_req *>(le->data);
		req_end(req, RV_ECONNABORTED);
	}
	hash_flush(cli->ht_conn);
	cli->ht_conn = static_cast<struct hash *>(mem_deref(cli->ht_conn));
	cli->dnsc = static_cast<struct dnsc *>(mem_deref(cli->dnsc));
	cli->tls = static_cast<struct tls *>(mem_deref(cli->tls));
}

} // namespace

int http_client_alloc(struct http_cli **clip, struct dnsc *dnsc)
{
	if (!clip || !dnsc)
		return RV_EINVAL;

	auto *cli = static_cast<struct http_cli *>(mem_zalloc(sizeof(struct http_cli), cli_destructor));
	if (!cli)
		return RV_ENOMEM;
	cli->conn_timeout = kConnTimeout;
	cli->recv_timeout = kRecvTimeout;
	cli->idle_timeout = kIdleTimeout;
	cli->bufsize_max = kBufsizeMax;
	list_init(&cli->reql);

	int err = hash_alloc(&cli->ht_conn, kPoolBuckets);
	if (!err)
		err = tls_alloc(&cli->tls, TLS_METHOD_TLS, nullptr, nullptr);
	if (!err)
		err = tls_set_verify_purpose(cli->tls, "sslserver");
	// On failure the destructor releases whatever had been set up. The DNS client's reference is
	// taken after this point, so there is none to give back.
	if (err) {
		mem_deref(cli);
		return err;
	}
	cli->dnsc = static_cast<struct dnsc *>(mem_ref(dnsc));
	*clip = cli;
	return 0;
}

int http_client_set_tls(struct http_cli *cli, struct tls *tls)
{
	if (!cli || !tls)
		return RV_EINVAL;
	// The new context is referenced before the old one is released, which matters when both are
	// the same object.
	mem_ref(tls);
	mem_deref(cli->tls);
	cli->tls = tls;
	return 0;
}

void http_client_set_tls_pin_handler(struct http_cli *cli, http_tls_pin_h *pinh, void *arg)
{
	if (!cli)
		return;
	cli->pinh = pinh;
	cli->pin_arg = arg;
}

void http_req_set_conn_handler(struct http_req *req, http_conn_h *connh)
{
	if (req)
		req->connh = connh;
}

int _http_request_s(struct http_req **reqp, struct http_cli *cli, const char *met, const char *uri, http_resp_h *resph,
	http_data_h *datah, http_bodyh *bodyh, void *arg, const char *fmt, ...)
{
	if (!cli || !met || !uri)
		return RV_EINVAL;

	const size_t ulen = std::strlen(uri);
	struct pl scheme, host, port, path;
	struct pl colon;
	if (base_regex(uri, ulen, "[a-z]+://\\[[^\\]]+\\][:]*[0-9]*[^]+", &scheme, &host, &colon, &port, &path) ||
		scheme.p != uri) {
		if (base_regex(uri, ulen, "[a-z]+://[^:/]+[:]*[0-9]*[^]+", &scheme, &host, &colon, &port, &path) ||
			scheme.p != uri)
			return RV_EINVAL;
	}

	uint16_t dport;
	bool secure;
	if (!pl_strcasecmp(&scheme, "http") || !pl_strcasecmp(&scheme, "ws")) {
		dport = 80;
		secure = false;
	} else if (!pl_strcasecmp(&scheme, "https") || !pl_strcasecmp(&scheme, "wss")) {
		dport = 443;
		secure = true;
	} else {
		return RV_ENOTSUP;
	}

	auto *req = static_cast<struct http_req *>(mem_zalloc(sizeof(struct http_req), req_destructor));
	if (!req)
		return RV_ENOMEM;
	// Linked right after creation, so the destructor can undo a failure at any later point.
	list_append(&cli->reql, &req->le, req);
	req->cli = cli;
	req->resph = resph ? resph : resp_none;
	req->datah = datah;
	req->bodyh = bodyh;
	req->arg = arg;
	req->secure = secure;
	req->port = port.l ? static_cast<uint16_t>(pl_u32(&port)) : dport;
	req->head = std::strcmp(met, "HEAD") == 0;
	req->replay = true;

	int err = pl_strdup(&req->host, &host);
	if (err)
		goto out;

	req->mbreq = mbuf_alloc(kReqSize);
	if (!req->mbreq) {
		err = RV_ENOMEM;
		goto out;
	}
	{
		struct sa tmp;
		// The brackets were stripped with the URI, so a numeric IPv6 host gets them back in the
		// Host header.
		const bool v6 = sa_set_str(&tmp, req->host, 0) == 0 && sa_af(&tmp) == AF_INET6;
		err = mbuf_printf(req->mbreq, "%s %r HTTP/1.1\r\nHost: %s%r%s\r\n", met, &path, v6 ? "[" : "", &host,
			v6 ? "]" : "");
	}
	if (!err) {
		// A caller's format has to supply its own header lines and the blank line that ends them;
		// without one the blank line is written here.
		if (fmt) {
			va_list ap;
			va_start(ap, fmt);
			err = mbuf_vprintf_s(req->mbreq, fmt, ap);
			va_end(ap);
		} else {
			err = mbuf_write_str(req->mbreq, "\r\n");
		}
	}
	// The first body part is appended to the headers, so both can leave in one send. send_step
	// asks the handler for the rest.
	if (!err && bodyh) {
		struct mbuf *body = mbuf_alloc(kReqSize);
		if (!body) {
			err = RV_ENOMEM;
		} else {
			if (bodyh(body, arg) && body->end)
				err = mbuf_write_mem(req->mbreq, body->buf, body->end);
			mem_deref(body);
		}
	}
	if (err)
		goto out;
	// Writing left pos at the end; sending starts from the first byte.
	req->mbreq->pos = 0;

	// A numeric host needs no DNS and is the only address to try.
	if (sa_set_str(&req->srvv[0], req->host, req->port) == 0) {
		req->nsrv = req->srvc = 1;
		err = conn_step(req);
	} else {
		err = dnsc_query(&req->dq4, cli->dnsc, req->host, DNS_TYPE_A, DNS_CLASS_IN, true, query_handler, req);
		if (!err) {
			struct sa src;
			std::memset(&src, 0, sizeof(src));
			// IPv6 addresses are asked for only when the machine has a default IPv6 source
			// address, since they could not be reached otherwise.
			if (net_default_source_addr_get(AF_INET6, &src) == 0 && sa_isset(&src, SA_ADDR))
				err = dnsc_query(&req->dq6, cli->dnsc, req->host, DNS_TYPE_AAAA, DNS_CLASS_IN, true,
					query_handler, req);
		}
	}

out:
	// Failures up to here are told by the return value alone: the destructor does not call the
	// response handler, and the caller's handle is left as it was.
	if (err) {
		mem_deref(req);
		return err;
	}
	if (reqp) {
		*reqp = req;
		req->reqp = reqp;
	}
	return 0;
}
