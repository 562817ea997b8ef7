// HTTP server: accepts connections, frames requests by Content-Length
// (pipelined requests wait for the next pass) and hands each to one handler.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>

#include <cstring>

struct http_sock {
	// Each linked connection carries one reference, released by conn_drop.
	struct list conns;
	struct tcp_sock *ts;
	struct tls *tls;
	http_req_h *reqh;
	uint64_t max_size;
	void *arg;
};

struct http_conn {
	struct le le;
	struct tmr tmr;
	struct sa peer;
	// Set to null when the server goes away while the connection is still held elsewhere.
	struct http_sock *sock;
	// Null once the connection has been shut; dispatch and reply_v test this.
	struct tcp_conn *tc;
	struct tls_conn *sc;
	// Bytes received but not yet handed to the request handler.
	struct mbuf *mb;
	bool dispatching; // inside the receive handler
};

namespace {

constexpr uint64_t kMaxRequest = 1048576;
constexpr uint64_t kFirstRequestTimeout = 10000;
constexpr uint64_t kIdleTimeout = 600000;
constexpr size_t kReplySize = 8192;

// Releases the network side; the object stays until it is dropped.
void conn_shut(struct http_conn *conn)
{
	tmr_cancel(&conn->tmr);
	// Pointers are set to null as they are released, so a repeated call does no harm.
	conn->sc = static_cast<struct tls_conn *>(mem_deref(conn->sc));
	conn->tc = static_cast<struct tcp_conn *>(mem_deref(conn->tc));
	conn->mb = static_cast<struct mbuf *>(mem_deref(conn->mb));
}

// Unlinks the connection from its server and drops the server's reference.
void conn_drop(struct http_conn *conn)
{
	conn_shut(conn);
	// An unlinked connection has already given up the server's reference, so a second drop does
	// not release it again.
	if (conn->le.list) {
		list_unlink(&conn->le);
		mem_deref(conn);
	}
}

void conn_destructor(void *data)
{
	auto *conn = static_cast<struct http_conn *>(data);
	list_unlink(&conn->le);
	conn_shut(conn);
}

void sock_destructor(void *data)
{
	auto *sock = static_cast<struct http_sock *>(data);
	// Connections may be held elsewhere (a handler running): shut them now.
	while (struct le *le = list_head(&sock->conns)) {
		auto *conn = static_cast<struct http_conn *>(le->data);
		// Tells a dispatch loop still running for this connection that the server is gone.
		conn->sock = nullptr;
		conn_drop(conn);
	}
	sock->ts = static_cast<struct tcp_sock *>(mem_deref(sock->ts));
	sock->tls = static_cast<struct tls *>(mem_deref(sock->tls));
}

void timeout_handler(void *arg)
{
	conn_drop(static_cast<struct http_conn *>(arg));
}

void close_handler(int err, void *arg)
{
	(void)err;
	conn_drop(static_cast<struct http_conn *>(arg));
}

// Frames and dispatches every complete request in the accumulated bytes.
void dispatch(struct http_conn *conn)
{
	while (conn->mb && mbuf_get_left(conn->mb)) {
		struct mbuf *acc = conn->mb;
		// An incomplete request is decoded again from this position once more bytes have arrived.
		const size_t start = acc->pos;

		struct http_msg *msg = nullptr;
		int err = http_msg_decode(&msg, acc, true);
		if (err == RV_ENODATA) {
			acc->pos = start;
			return;
		}
		if (err) {
			conn_drop(conn);
			return;
		}
		// The headers are complete but the body is not. The message is discarded and the wait goes
		// on.
		if (mbuf_get_left(acc) < msg->clen) {
			mem_deref(msg);
			acc->pos = start;
			return;
		}

		// The body is a view of the accumulated bytes.
		const size_t body = acc->pos;
		const size_t body_end = body + msg->clen;
		struct mbuf *view = mbuf_alloc_ref(acc);
		if (!view) {
			mem_deref(msg);
			conn_drop(conn);
			return;
		}
		view->pos = body;
		view->end = body_end;
		// Replaces the empty buffer made by the decoder with the view. With 50 header bytes and a
		// clen of 10 it covers bytes 50 to 60, and nothing is copied.
		mem_deref(msg->mb);
		msg->mb = view;

		// The remainder moves to a buffer of its own, because later input is appended to conn->mb,
		// and growing the old buffer could disturb the message that still points into it.
		if (acc->end > body_end) {
			// A pipelined request follows.
			struct mbuf *rest = mbuf_alloc(acc->end - body_end);
			if (!rest || mbuf_write_mem(rest, acc->buf + body_end, acc->end - body_end)) {
				mem_deref(rest);
				mem_deref(msg);
				conn_drop(conn);
				return;
			}
			rest->pos = 0;
			conn->mb = rest;
		} else {
			conn->mb = nullptr;
		}
		// Drops the connection's reference; the message and its view keep the bytes until the
		// handler is done with them.
		mem_deref(acc);

		// The handler may release the server, so sock is not used again after the call and
		// conn->sock is read afresh.
		struct http_sock *sock = conn->sock;
		if (sock)
			sock->reqh(conn, msg, sock->arg);
		mem_deref(msg);

		// The handler closed the connection or the server went away: stop here, even if another
		// request is waiting.
		if (!conn->tc || !conn->sock) {
			conn_drop(conn);
			return;
		}
		// Restarted per handled request and not per arriving byte, so a request that trickles in
		// does not extend the time allowed.
		tmr_start(&conn->tmr, kIdleTimeout, timeout_handler, conn);
	}
}

void recv_handler(struct mbuf *mb, void *arg)
{
	auto *conn = static_cast<struct http_conn *>(arg);

	if (!conn->mb) {
		// Taken by reference, without a copy; later bytes are appended to it.
		conn->mb = static_cast<struct mbuf *>(mem_ref(mb));
	} else {
		const size_t have = mbuf_get_left(conn->mb);
		const size_t add = mbuf_get_left(mb);
		// Bytes already dispatched do not count. With 1048000 waiting, 1000 more would make
		// 1049000, above 1048576, and the connection is dropped without a reply.
		if (have + add > conn->sock->max_size) {
			conn_drop(conn);
			return;
		}
		const size_t pos = conn->mb->pos;
		conn->mb->pos = conn->mb->end;
		const int err = mbuf_write_mem(conn->mb, mbuf_buf(mb), add);
		conn->mb->pos = pos;
		if (err) {
			conn_drop(conn);
			return;
		}
	}

	// Held across dispatch, where the handler or an error can drop the connection; the flag below
	// is written afterwards.
	mem_ref(conn);
	conn->dispatching = true;
	dispatch(conn);
	conn->dispatching = false;
	mem_deref(conn);
}

void conn_handler(const struct sa *peer, void *arg)
{
	auto *sock = static_cast<struct http_sock *>(arg);

	auto *conn = static_cast<struct http_conn *>(mem_zalloc(sizeof(struct http_conn), conn_destructor));
	if (!conn) {
		tcp_reject(sock->ts);
		return;
	}
	// Linked before the accept, so conn_drop can undo a failure at either step.
	list_append(&sock->conns, &conn->le, conn);
	conn->sock = sock;
	sa_cpy(&conn->peer, peer);

	int err = tcp_accept(&conn->tc, sock->ts, nullptr, recv_handler, close_handler, conn);
	if (!err && sock->tls)
		err = tls_start_tcp(&conn->sc, sock->tls, conn->tc, 0);
	if (err) {
		// Without a TCP connection the accept itself failed, and the pending peer still has to be
		// turned away. After a TLS failure conn_drop closes the accepted connection.
		if (!conn->tc)
			tcp_reject(sock->ts);
		conn_drop(conn);
		return;
	}
	// This shorter limit stays in force until the first request has been handled.
	tmr_start(&conn->tmr, kFirstRequestTimeout, timeout_handler, conn);
}

int listen_common(struct http_sock **sockp, const struct sa *laddr, const char *cert, http_req_h *reqh, void *arg)
{
	if (!sockp || !laddr || !reqh)
		return RV_EINVAL;

	auto *sock = static_cast<struct http_sock *>(mem_zalloc(sizeof(struct http_sock), sock_destructor));
	if (!sock)
		return RV_ENOMEM;
	list_init(&sock->conns);
	sock->reqh = reqh;
	sock->arg = arg;
	sock->max_size = kMaxRequest;

	int err = 0;
	// No certificate means plain HTTP: sock->tls stays null and conn_handler skips TLS.
	if (cert)
		err = tls_alloc(&sock->tls, TLS_METHOD_TLS, cert, nullptr);
	if (!err)
		err = tcp_listen(&sock->ts, laddr, conn_handler, sock);
	if (err) {
		// The destructor releases the TLS context if it had been created.
		mem_deref(sock);
		return err;
	}
	*sockp = sock;
	return 0;
}

int reply_v(struct http_conn *conn, uint16_t scode, const char *reason, const char *fmt, va_list *ap)
{
	if (!conn || !reason || !scode)
		return RV_EINVAL;
	if (!conn->tc)
		return RV_ENOTCONN;

	struct mbuf *mb = mbuf_alloc(kReplySize);
	if (!mb)
		return RV_ENOMEM;
	int err = mbuf_printf(mb, "HTTP/1.1 %u %s\r\n", static_cast<unsigned>(scode), reason);
	if (!err) {
		// The caller's format has to supply the headers, the blank line and the body. Without one
		// an empty body is announced, so the client does not wait for more.
		if (fmt && ap)
			err = mbuf_vprintf_s(mb, fmt, *ap);
		else
			err = mbuf_write_str(mb, "Content-Length: 0\r\n\r\n");
	}
	if (!err) {
		// Writing left pos at the end; sending starts from the first byte.
		mb->pos = 0;
		err = tcp_send(conn->tc, mb);
	}
	mem_deref(mb);
	return err;
}

} // namespace

int http_listen(struct http_sock **sockp, const struct sa *laddr, http_req_h *reqh, void *arg)
{
	return listen_common(sockp, laddr, nullptr, reqh, arg);
}

int https_listen(struct http_sock **sockp, const struct sa *laddr, const char *cert, http_req_h *reqh, void *arg)
{
	// Refused here because listen_common would take a null certificate as a request for plain
	// HTTP.
	if (!cert)
		return RV_EINVAL;
	return listen_common(sockp, laddr, cert, reqh, arg);
}

struct tcp_sock *http_sock_tcp(struct http_sock *sock)
{
	return sock ? sock->ts : nullptr;
}

const struct sa *http_conn_peer(const struct http_conn *conn)
{
	// Points into the connection, so it is valid no longer than the connection itself.
	return conn ? &conn->peer : nullptr;
}

struct tcp_conn *http_conn_tcp(struct http_conn *conn)
{
	return conn ? conn->tc : nullptr;
}

struct tls_conn *http_conn_tls(struct http_conn *conn)
{
	return conn ? conn->sc : nullptr;
}

void http_conn_close(struct http_conn *conn)
{
	// Inside the handler the object remains usable until the handler returns, though replies then
	// give RV_ENOTCONN. At other times it may be freed by this call.
	if (!conn)
		return;
	// Inside the request handler the receive loop drops the object.
	if (conn->dispatching)
		conn_shut(conn);
	else
		conn_drop(conn);
}

int _http_reply_s(struct http_conn *conn, uint16_t scode, const char *reason, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = reply_v(conn, scode, reason, fmt, &ap);
	va_end(ap);
	return err;
}

int _http_creply_s(struct http_conn *conn, uint16_t scode, const char *reason, const char *ctype, const char *fmt, ...)
{
	if (!ctype || !fmt)
		return RV_EINVAL;

	// The body is formatted first because its length has to appear in the headers ahead of it.
	struct mbuf *body = mbuf_alloc(kReplySize);
	if (!body)
		return RV_ENOMEM;
	va_list ap;
	va_start(ap, fmt);
	int err = mbuf_vprintf_s(body, fmt, ap);
	va_end(ap);
	// The body goes in by pointer and length, so it need not end in a zero byte.
	if (!err)
		err = http_reply(conn, scode, reason, "Content-Type: %s\r\nContent-Length: %zu\r\n\r\n%b", ctype,
			body->end, body->buf, body->end);
	mem_deref(body);
	return err;
}
