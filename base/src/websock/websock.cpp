// WebSocket connections: handshake (client and server), framing, masking,
// keep-alive, the closing handshake and the instance's graceful shutdown.
#include <base/base64.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sha.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/tmr.h>
#include <base/websock.h>

#include <cstring>

#include "frame.h"

namespace {

// Runs WebSocket connections for both the client and the server side. A client sends an HTTP
// request whose response handler checks the handshake, while a server answers such a request and
// takes over its TCP connection; both then enter kOpen through open_conn. Received bytes pass from
// recv_handler through receive to process, which cuts them into frames and calls the owner's
// handlers. Outgoing frames are built by send_frame_v, which refuses in any state but kOpen.
// Reference counts steer the end: a released connection may hold itself until the peer's close,
// and the shutdown handler runs after the last reference to its websock has gone.
enum State : int {
	kConnecting = 1,
	kOpen = 2,
	kClosing = 3,
	kClosed = 4,
};

constexpr size_t kFrameBuf = 2048;
// Milliseconds an orphan waits for the peer's close before linger_timeout ends it, so 10 seconds.
constexpr uint64_t kLinger = 10000;
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

int websock_hdr_decode(struct websock_hdr *hdr, size_t *hdrlen, const uint8_t *p, size_t n)
{
	// A null p is accepted with n of 0, because the decoder returns RV_ENODATA for fewer than 2
	// bytes before it reads from p.
	if (!hdr || !hdrlen || (!p && n))
		return RV_EINVAL;
	return websock_detail::frame_hdr(hdr, hdrlen, p, n);
}

// Shared by its connections, each of which holds a reference. The destructor therefore cannot run
// before the last connection is gone, and that is what makes the shutdown graceful.
struct websock {
	websock_shutdown_h *shuth;
	void *arg;
	bool shutdown;
	struct tmr tmr; // calls the shutdown handler outside the destructor
};

struct websock_conn {
	// Serves the keep-alive while the connection is open and the linger timeout after its release.
	// The two never run together, since starting one replaces the other.
	struct tmr tmr;
	// Base64 text of 16 random bytes: 24 characters and the terminator. It is kept until the
	// response arrives, to compute the expected accept value.
	char nonce[25];
	struct websock *sock;
	struct tcp_conn *tc;
	struct tls_conn *sc;
	// Received bytes not yet handled, with pos at the start of the next frame; null when nothing
	// is pending.
	struct mbuf *mb;
	struct http_req *req;
	websock_estab_h *estabh;
	websock_recv_h *recvh;
	websock_close_h *closeh;
	void *arg;
	int state;
	unsigned kaint;
	bool cli;

	struct mbuf *frag;   // fragments of a message being reassembled
	uint8_t frag_opcode; // its first frame's opcode
	bool orphan;         // released by its owner: no more handler calls
	bool lingering;      // orphan waiting for the peer's close, holding itself
};

namespace {

void recv_handler(struct mbuf *mb, void *arg);
void close_handler(int err, void *arg);

#define send_frame(conn, opcode, scode, fmt, ...) send_frame_s((conn), (opcode), (scode), (fmt), BASE_ARGS(__VA_ARGS__))
int send_frame_s(struct websock_conn *conn, uint8_t opcode, int scode, const char *fmt, ...);

// Releases what ties the connection to the network.
void net_release(struct websock_conn *conn)
{
	// The timer and the TCP handlers carry a bare pointer to conn, so both are detached before the
	// references go. Fields are reset to null, which makes a second call from the destructor
	// harmless.
	tmr_cancel(&conn->tmr);
	if (conn->tc)
		tcp_set_handlers(conn->tc, nullptr, nullptr, nullptr, nullptr);
	conn->sc = static_cast<struct tls_conn *>(mem_deref(conn->sc));
	conn->tc = static_cast<struct tcp_conn *>(mem_deref(conn->tc));
	conn->mb = static_cast<struct mbuf *>(mem_deref(conn->mb));
	conn->frag = static_cast<struct mbuf *>(mem_deref(conn->frag));
}

int send_frame_v(struct websock_conn *conn, uint8_t opcode, int scode, const char *fmt, va_list *ap)
{
	if (!conn)
		return RV_EINVAL;
	// After a close frame has been sent the state is kClosing, so later data, pings and pongs end
	// here with RV_ENOTCONN.
	if (conn->state != kOpen || !conn->tc)
		return RV_ENOTCONN;

	// Space for the longest header is left free in front of the payload: 2 bytes, 8 of extended
	// length and, for a client, 4 of masking key. The payload can then be written before its
	// length is known.
	const size_t room = conn->cli ? 14 : 10;
	struct mbuf *mb = mbuf_alloc(kFrameBuf);
	if (!mb)
		return RV_ENOMEM;
	mb->pos = room;
	mb->end = room;

	int err = 0;
	if (scode) {
		// The status code goes first in the payload, high byte first: 1000 becomes 03 e8. A scode
		// of 0 writes none.
		const uint8_t code[2] = {static_cast<uint8_t>(scode >> 8), static_cast<uint8_t>(scode)};
		err = mbuf_write_mem(mb, code, sizeof(code));
	}
	if (!err && fmt && ap)
		err = mbuf_vprintf_s(mb, fmt, *ap);
	if (err) {
		mem_deref(mb);
		return err;
	}

	const size_t len = mb->end - room;
	uint8_t hdr[14];
	size_t hl = 0;
	// The top bit marks a final frame, so each message leaves as a single frame, whatever its
	// size.
	hdr[hl++] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
	const uint8_t maskbit = conn->cli ? 0x80 : 0x00;
	// The shortest length form is chosen: 125 fits the second byte, 300 becomes 126 followed by 01
	// 2c, and 65536 or more takes 127 and eight bytes.
	if (len < 126) {
		hdr[hl++] = static_cast<uint8_t>(maskbit | len);
	} else if (len < 65536) {
		hdr[hl++] = static_cast<uint8_t>(maskbit | 126);
		hdr[hl++] = static_cast<uint8_t>(len >> 8);
		hdr[hl++] = static_cast<uint8_t>(len);
	} else {
		hdr[hl++] = static_cast<uint8_t>(maskbit | 127);
		for (int i = 7; i >= 0; --i)
			hdr[hl++] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
	}
	if (conn->cli) {
		// Each client frame gets a fresh random key. The payload is masked in place, so this must
		// come after the formatting and before the send.
		uint8_t key[4];
		err = rand_bytes(key, sizeof(key));
		if (err) {
			mem_deref(mb);
			return err;
		}
		std::memcpy(hdr + hl, key, 4);
		hl += 4;
		uint8_t *p = mb->buf + room;
		for (size_t i = 0; i < len; ++i)
			p[i] ^= key[i & 3];
	}

	// The header is placed directly against the payload. A client frame of 300 bytes has a header
	// of 2 + 2 + 4 = 8, so it starts at 14 - 8 = 6.
	const size_t start = room - hl;
	std::memcpy(mb->buf + start, hdr, hl);
	mb->pos = start;
	err = tcp_send(conn->tc, mb);
	mem_deref(mb);
	return err;
}

int send_frame_s(struct websock_conn *conn, uint8_t opcode, int scode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = send_frame_v(conn, opcode, scode, fmt, &ap);
	va_end(ap);
	return err;
}

// The peer's close or the end of the TCP connection: closed, and the owner
// told (or, when the owner is gone, the lingering reference dropped).
void finish(struct websock_conn *conn, int err)
{
	net_release(conn);
	conn->state = kClosed;
	// The state is already kClosed here, so when this reference is the last one the destructor
	// runs again and releases, instead of sending a close or lingering once more.
	if (conn->lingering) {
		conn->lingering = false;
		mem_deref(conn);
		return;
	}
	// The handler is called last because the owner may release the connection in it; conn must not
	// be touched afterwards.
	if (!conn->orphan)
		conn->closeh(err, conn->arg);
}

// Ends the connection for a local error. The close frame has to go before finish, which drops the
// TCP connection and leaves kOpen. Its result is ignored, since the connection ends either way.
void fail(struct websock_conn *conn, int err)
{
	int code;
	switch (err) {
	case RV_EOVERFLOW:
		code = WEBSOCK_MESSAGE_TOO_BIG;
		break;
	case RV_EPROTO:
	case RV_EBADMSG:
		code = WEBSOCK_PROTOCOL_ERROR;
		break;
	default:
		code = WEBSOCK_INTERNAL_ERROR;
		break;
	}
	send_frame(conn, WEBSOCK_CLOSE, code, nullptr);
	finish(conn, err);
}

void keepalive(void *arg)
{
	auto *conn = static_cast<struct websock_conn *>(arg);
	tmr_start(&conn->tmr, conn->kaint, keepalive, conn);
	send_frame(conn, WEBSOCK_PING, 0, nullptr);
}

void linger_timeout(void *arg)
{
	finish(static_cast<struct websock_conn *>(arg), RV_ETIMEDOUT);
}

// Can run twice for one connection. The first run may take a new reference to wait for the peer,
// which keeps the block alive; finish later drops that reference with the state at kClosed, and
// the second run releases the rest.
void conn_destructor(void *data)
{
	auto *conn = static_cast<struct websock_conn *>(data);

	// If the close frame cannot be sent there is no answer to wait for, so the state goes to
	// kClosed and the release follows at once.
	if (conn->state == kOpen)
		conn->state = send_frame(conn, WEBSOCK_CLOSE, WEBSOCK_GOING_AWAY, "Going Away") ? kClosed : kClosing;

	if (conn->state == kClosing && conn->tc) {
		// Wait for the peer's close, holding ourselves.
		mem_ref(conn);
		conn->orphan = true;
		conn->lingering = true;
		// Replaces a running keep-alive on the same timer and bounds the wait for a silent peer.
		tmr_start(&conn->tmr, kLinger, linger_timeout, conn);
		return;
	}

	net_release(conn);
	conn->req = static_cast<struct http_req *>(mem_deref(conn->req));
	conn->sock = static_cast<struct websock *>(mem_deref(conn->sock));
}

void open_conn(struct websock_conn *conn)
{
	conn->state = kOpen;
	if (conn->kaint)
		tmr_start(&conn->tmr, conn->kaint, keepalive, conn);
}

// A data frame: delivered at once, or gathered until its message is whole.
// 0, or the error that fails the connection.
int data_frame(struct websock_conn *conn, struct websock_hdr *hdr, struct mbuf *mb)
{
	const bool cont = hdr->opcode == WEBSOCK_CONT;
	// conn->frag is non-null exactly while a message is incomplete, so a continuation must find it
	// set and a text or binary frame must find it null.
	if (cont != (conn->frag != nullptr))
		return RV_EPROTO; // a stray continuation, or a new message inside one

	if (!cont && hdr->fin) {
		conn->recvh(hdr, mb, conn->arg);
		return 0;
	}

	if (!cont) {
		conn->frag = mbuf_alloc(mbuf_get_left(mb) ? mbuf_get_left(mb) : 64);
		if (!conn->frag)
			return RV_ENOMEM;
		conn->frag_opcode = hdr->opcode;
	}
	const size_t n = mbuf_get_left(mb);
	// The limit applies to the whole message, so many small fragments cannot grow past it. On this
	// and the later error the gathered part is freed by net_release through fail.
	if (conn->frag->end + n > WEBSOCK_BUFSIZE_MAX)
		return RV_EOVERFLOW;
	if (n) {
		const int err = mbuf_write_mem(conn->frag, mbuf_buf(mb), n);
		if (err)
			return err;
	}
	if (!hdr->fin)
		return 0;

	// Detached before the call, so that the connection is ready for a new message and whatever the
	// handler does to conn leaves this buffer alone.
	struct mbuf *msg = conn->frag;
	conn->frag = nullptr;
	msg->pos = 0;
	struct websock_hdr whole = *hdr;
	// The last frame says continuation and gives only its own length, so both are replaced.
	// Fragments of 10, 20 and 5 bytes arrive as one message with len 35 and the first frame's
	// opcode.
	whole.opcode = conn->frag_opcode & 0x0f;
	whole.len = msg->end;
	conn->recvh(&whole, msg, conn->arg);
	mem_deref(msg);
	return 0;
}

// Handles the frames in the pending buffer. The caller holds one reference
// of its own, so that a count of 1 after a handler means the owner let go.
void process(struct websock_conn *conn)
{
	while (conn->mb && mbuf_get_left(conn->mb) >= 2 && conn->state != kClosed) {
		struct mbuf *pending = conn->mb;
		const size_t start = pending->pos;
		const uint8_t *p = mbuf_buf(pending);
		const size_t left = mbuf_get_left(pending);

		struct websock_hdr hdr;
		size_t hl = 0;
		// An incomplete header or payload leaves pos untouched; the next call decodes the same
		// frame again from its first byte.
		if (websock_detail::frame_hdr(&hdr, &hl, p, left))
			return;
		const uint64_t len = hdr.len;
		// A frame that could never fit: no use waiting for the rest.
		if (len > WEBSOCK_BUFSIZE_MAX) {
			fail(conn, RV_EOVERFLOW);
			return;
		}
		if (left - hl < len)
			return;

		uint8_t *payload = pending->buf + start + hl;
		// Done only once the payload is complete. Unmasking is an XOR, so doing it on a partial
		// frame and again later would restore the masked bytes.
		if (hdr.mask) {
			for (size_t i = 0; i < len; ++i)
				payload[i] ^= hdr.mkey[i & 3];
		}
		// Clients must mask and servers must not, so a set mask bit is wrong when this side is the
		// client and a clear one is wrong when it is the server.
		if (hdr.rsv1 || hdr.rsv2 || hdr.rsv3 || hdr.mask == conn->cli) {
			fail(conn, RV_EPROTO);
			return;
		}

		// Bytes after the frame wait in a buffer of their own.
		const size_t frame_end = start + hl + static_cast<size_t>(len);
		if (pending->end > frame_end) {
			struct mbuf *rest = mbuf_alloc(pending->end - frame_end);
			if (!rest || mbuf_write_mem(rest, pending->buf + frame_end, pending->end - frame_end)) {
				mem_deref(rest);
				// conn->mb still owns the pending buffer at this point, so fail releases it.
				fail(conn, RV_ENOMEM);
				return;
			}
			rest->pos = 0;
			conn->mb = rest;
		} else {
			conn->mb = nullptr;
		}
		// The reference that conn->mb held now belongs to this pass, which drops it after the
		// switch or in the close case.
		struct mbuf *frame = pending;
		frame->pos = start + hl;
		frame->end = frame_end;

		int err = 0;
		switch (hdr.opcode) {
		case WEBSOCK_CONT:
		case WEBSOCK_TEXT:
		case WEBSOCK_BIN:
			if (conn->orphan)
				break; // nobody to hand it to
			err = data_frame(conn, &hdr, frame);
			if (mem_nrefs(conn) == 1) {
				// Released inside the handler.
				conn->orphan = true;
				if (conn->state == kOpen &&
					send_frame(conn, WEBSOCK_CLOSE, WEBSOCK_GOING_AWAY, "Going Away") == 0)
					conn->state = kClosing;
			}
			break;
		case WEBSOCK_PING:
			send_frame(conn, WEBSOCK_PONG, 0, "%b", mbuf_buf(frame), mbuf_get_left(frame));
			break;
		case WEBSOCK_PONG:
			break;
		case WEBSOCK_CLOSE:
			// The peer's payload, status code included, is echoed as it came, hence scode 0. In
			// kClosing our own close has already gone out and no second one is sent.
			if (conn->state == kOpen)
				send_frame(conn, WEBSOCK_CLOSE, 0, "%b", mbuf_buf(frame), mbuf_get_left(frame));
			mem_deref(frame);
			finish(conn, 0);
			return;
		default:
			err = RV_EPROTO;
			break;
		}
		mem_deref(frame);
		// The handler may have led to kClosed already; failing again would report the end twice.
		if (err && conn->state != kClosed) {
			fail(conn, err);
			return;
		}
	}
}

// Received bytes; the caller holds one reference of its own.
void receive(struct websock_conn *conn, struct mbuf *mb)
{
	if (!conn->mb) {
		// The first buffer is referenced, not copied, so process unmasks and trims the caller's
		// own buffer.
		conn->mb = static_cast<struct mbuf *>(mem_ref(mb));
	} else {
		const size_t add = mbuf_get_left(mb);
		if (mbuf_get_left(conn->mb) + add > WEBSOCK_BUFSIZE_MAX) {
			fail(conn, RV_EOVERFLOW);
			return;
		}
		// Writing happens at pos, so pos moves to the end for the append and then back to the
		// first unhandled byte.
		const size_t pos = conn->mb->pos;
		conn->mb->pos = conn->mb->end;
		const int err = mbuf_write_mem(conn->mb, mbuf_buf(mb), add);
		conn->mb->pos = pos;
		if (err) {
			fail(conn, err);
			return;
		}
	}
	process(conn);
}

void recv_handler(struct mbuf *mb, void *arg)
{
	// Keeps conn alive while handlers run, and is the extra reference that process counts on to
	// notice a release by the owner.
	auto *conn = static_cast<struct websock_conn *>(mem_ref(arg));
	receive(conn, mb);
	mem_deref(conn);
}

void close_handler(int err, void *arg)
{
	finish(static_cast<struct websock_conn *>(arg), err);
}

void call_shutdown(void *arg)
{
	auto *sock = static_cast<struct websock *>(arg);
	sock->shuth(sock->arg);
}

void sock_destructor(void *data)
{
	auto *sock = static_cast<struct websock *>(data);
	if (sock->shutdown) {
		// Kept alive for the shutdown handler, which releases it; it runs
		// from the loop since a release inside this destructor would free
		// the block under it.
		sock->shutdown = false;
		mem_ref(sock);
		tmr_start(&sock->tmr, 0, call_shutdown, sock);
		return;
	}
	tmr_cancel(&sock->tmr);
}

void shutdown_none(void *arg)
{
	mem_deref(static_cast<struct websock *>(arg));
}

// The client's connection arrives at the end of the HTTP exchange.
void http_conn_handler(struct tcp_conn *tc, struct tls_conn *sc, void *arg)
{
	auto *conn = static_cast<struct websock_conn *>(arg);
	conn->tc = static_cast<struct tcp_conn *>(mem_ref(tc));
	conn->sc = static_cast<struct tls_conn *>(mem_ref(sc));
	tcp_set_handlers(conn->tc, nullptr, recv_handler, close_handler, conn);
}

void http_resp_handler(int err, const struct http_msg *msg, void *arg)
{
	auto *conn = static_cast<struct websock_conn *>(arg);
	conn->req = nullptr; // cleared by the client as well

	if (!err) {
		char accept[29];
		const struct http_hdr *h = msg ? http_msg_hdr(msg, HTTP_HDR_SEC_WEBSOCKET_ACCEPT) : nullptr;
		// The upgrade stands only if status, both headers and the accept value match and
		// http_conn_handler has already delivered the TCP connection. Anything else becomes
		// RV_EPROTO.
		if (!msg || msg->scode != 101 || !http_msg_hdr_has_value(msg, HTTP_HDR_UPGRADE, "websocket") ||
			!http_msg_hdr_has_value(msg, HTTP_HDR_CONNECTION, "Upgrade") || !h ||
			websock_accept_value(accept, conn->nonce, 24) || pl_strcmp(&h->val, accept) != 0 || !conn->tc)
			err = RV_EPROTO;
	}
	if (err) {
		net_release(conn);
		conn->state = kClosed;
		conn->closeh(err, conn->arg);
		return;
	}

	open_conn(conn);
	mem_ref(conn);
	conn->estabh(conn->arg);
	// Owner released the connection inside estabh. The mem_deref at the end then runs the
	// destructor, which sends the close.
	if (mem_nrefs(conn) == 1)
		conn->orphan = true;
	// Frames the server sent right behind its response.
	if (!conn->orphan && conn->state == kOpen && conn->tc && msg->_mb && mbuf_get_left(msg->_mb)) {
		struct mbuf *rest = mbuf_alloc(mbuf_get_left(msg->_mb));
		if (rest && !mbuf_write_mem(rest, mbuf_buf(msg->_mb), mbuf_get_left(msg->_mb))) {
			rest->pos = 0;
			receive(conn, rest);
		}
		mem_deref(rest);
	}
	mem_deref(conn);
}

void estab_none(void *) {}

} // namespace

int websock_accept_value(char out[29], const char *key, size_t keylen)
{
	if (!out || !key)
		return RV_EINVAL;
	uint8_t md[SHA1_SIZE];
	char buf[128];
	// sizeof counts the terminator, 37 in all, so keys of up to 91 bytes pass. A usual key of 24
	// gives 60 hashed bytes.
	if (keylen + sizeof(kGuid) > sizeof(buf))
		return RV_EINVAL;
	std::memcpy(buf, key, keylen);
	std::memcpy(buf + keylen, kGuid, sizeof(kGuid) - 1);
	int err = sha1(reinterpret_cast<const uint8_t *>(buf), keylen + sizeof(kGuid) - 1, md);
	if (err)
		return err;
	// A SHA-1 digest of 20 bytes encodes to 28 characters, which leaves the last byte of out for
	// the terminator.
	size_t olen = 28;
	err = base64_encode(md, sizeof(md), out, &olen);
	if (err)
		return err;
	out[olen] = '\0';
	return 0;
}

int websock_alloc(struct websock **sockp, websock_shutdown_h *shuth, void *arg)
{
	if (!sockp)
		return RV_EINVAL;
	auto *sock = static_cast<struct websock *>(mem_zalloc(sizeof(struct websock), sock_destructor));
	if (!sock)
		return RV_ENOMEM;
	sock->shuth = shuth ? shuth : shutdown_none;
	// The default handler gets the websock itself as its argument, because its job is to drop the
	// reference taken by sock_destructor. A caller's own handler must drop that one too.
	sock->arg = shuth ? arg : sock;
	*sockp = sock;
	return 0;
}

void websock_shutdown(struct websock *sock)
{
	if (!sock || sock->shutdown)
		return;
	// The flag is set before the caller's reference is dropped, since that may run the destructor
	// at once when no connection is left.
	sock->shutdown = true;
	mem_deref(sock);
}

int _websock_connect_s(struct websock_conn **connp, struct websock *sock, struct http_cli *cli, const char *uri,
	unsigned kaint, websock_estab_h *estabh, websock_recv_h *recvh, websock_close_h *closeh, void *arg,
	const char *fmt, ...)
{
	if (!connp || !sock || !cli || !uri || !estabh || !recvh || !closeh)
		return RV_EINVAL;

	auto *conn = static_cast<struct websock_conn *>(mem_zalloc(sizeof(struct websock_conn), conn_destructor));
	if (!conn)
		return RV_ENOMEM;

	uint8_t nonce[16];
	int err = rand_bytes(nonce, sizeof(nonce));
	size_t nlen = 24;
	if (!err)
		err = base64_encode(nonce, sizeof(nonce), conn->nonce, &nlen);
	if (err) {
		mem_deref(conn);
		return err;
	}
	conn->nonce[nlen] = '\0';

	// The caller's header lines.
	char *extra = nullptr;
	if (fmt) {
		va_list ap;
		va_start(ap, fmt);
		err = base_vsdprintf_s(&extra, fmt, ap);
		va_end(ap);
		if (err) {
			mem_deref(conn);
			return err;
		}
	}

	conn->sock = static_cast<struct websock *>(mem_ref(sock));
	conn->kaint = kaint;
	conn->estabh = estabh;
	conn->recvh = recvh;
	conn->closeh = closeh;
	conn->arg = arg;
	conn->state = kConnecting;
	conn->cli = true;

	// The caller's lines come right before the empty line that ends the header, so each of them
	// must carry its own line end.
	err = http_request(&conn->req, cli, "GET", uri, http_resp_handler, nullptr, nullptr, conn,
		"Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: %b\r\n"
		"Sec-WebSocket-Version: 13\r\n%s%s\r\n",
		conn->nonce, size_t{24}, "", extra ? extra : "");
	mem_deref(extra);
	if (err) {
		mem_deref(conn);
		return err;
	}
	http_req_set_conn_handler(conn->req, http_conn_handler);
	*connp = conn;
	return 0;
}

int websock_accept_proto(struct websock_conn **connp, const char *proto, struct websock *sock, struct http_conn *htconn,
	const struct http_msg *msg, unsigned kaint, websock_recv_h *recvh, websock_close_h *closeh, void *arg)
{
	if (!connp || !sock || !htconn || !msg || !recvh || !closeh)
		return RV_EINVAL;

	char protoline[64] = "";
	if (proto && base_snprintf(protoline, sizeof(protoline), "Sec-WebSocket-Protocol: %s\r\n", proto) < 0)
		return RV_EINVAL;

	const struct http_hdr *key = http_msg_hdr(msg, HTTP_HDR_SEC_WEBSOCKET_KEY);
	if (!http_msg_hdr_has_value(msg, HTTP_HDR_UPGRADE, "websocket") ||
		!http_msg_hdr_has_value(msg, HTTP_HDR_CONNECTION, "Upgrade") ||
		!http_msg_hdr_has_value(msg, HTTP_HDR_SEC_WEBSOCKET_VERSION, "13") || !key)
		return RV_EBADMSG;

	char accept[29];
	int err = websock_accept_value(accept, key->val.p, key->val.l);
	// An invalid argument here means a key too long to hash, which is a fault in the peer's
	// message and is reported as such.
	if (err)
		return err == RV_EINVAL ? RV_EBADMSG : err;

	auto *conn = static_cast<struct websock_conn *>(mem_zalloc(sizeof(struct websock_conn), conn_destructor));
	if (!conn)
		return RV_ENOMEM;

	// Replied before the connection fields are filled: on failure the state is still 0, so the
	// destructor sends no close frame.
	err = http_reply(htconn, 101, "Switching Protocols",
		"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n", accept, protoline);
	if (err) {
		mem_deref(conn);
		return err;
	}

	conn->sock = static_cast<struct websock *>(mem_ref(sock));
	conn->tc = static_cast<struct tcp_conn *>(mem_ref(http_conn_tcp(htconn)));
	conn->sc = static_cast<struct tls_conn *>(mem_ref(http_conn_tls(htconn)));
	conn->kaint = kaint;
	conn->estabh = estab_none;
	conn->recvh = recvh;
	conn->closeh = closeh;
	conn->arg = arg;
	conn->cli = false;
	tcp_set_handlers(conn->tc, nullptr, recv_handler, close_handler, conn);
	// References to the TCP and TLS connections are taken, and the handlers moved over, before the
	// HTTP connection lets go of them.
	http_conn_close(htconn);
	open_conn(conn);
	*connp = conn;
	return 0;
}

int _websock_send_s(struct websock_conn *conn, enum websock_opcode opcode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = send_frame_v(conn, static_cast<uint8_t>(opcode), 0, fmt, &ap);
	va_end(ap);
	return err;
}

int _websock_close_s(struct websock_conn *conn, enum websock_scode scode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = send_frame_v(conn, WEBSOCK_CLOSE, scode, fmt, &ap);
	va_end(ap);
	// Only a close that was sent starts the closing handshake; closeh follows when the peer
	// answers or TCP ends. A null conn has already failed with RV_EINVAL, so it is not touched
	// here.
	if (!err)
		conn->state = kClosing;
	return err;
}

struct tcp_conn *websock_tcp(const struct websock_conn *conn)
{
	// Borrowed pointer without a new reference. It is null before a client's handshake delivers
	// the connection and again after the end.
	return conn ? conn->tc : nullptr;
}
