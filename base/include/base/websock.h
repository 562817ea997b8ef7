// WebSocket (version 13): client connections opened through the HTTP client,
// server connections accepted from an HTTP upgrade request, frames sent and
// received directly on the TCP connection (TLS as a layer on it for wss),
// keep-alive pings, the closing handshake, and an instance that groups the
// connections of one owner with a graceful shutdown.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>

struct mbuf;
struct tcp_conn;
struct http_cli;
struct http_conn;
struct http_msg;

enum websock_opcode : int {
	WEBSOCK_CONT = 0x0,
	WEBSOCK_TEXT = 0x1,
	WEBSOCK_BIN = 0x2,
	WEBSOCK_CLOSE = 0x8,
	WEBSOCK_PING = 0x9,
	WEBSOCK_PONG = 0xa,
};

enum websock_scode : int {
	WEBSOCK_NORMAL_CLOSURE = 1000,
	WEBSOCK_GOING_AWAY = 1001,
	WEBSOCK_PROTOCOL_ERROR = 1002,
	WEBSOCK_MESSAGE_TOO_BIG = 1009,
	WEBSOCK_INTERNAL_ERROR = 1011,
};

enum : size_t {
	WEBSOCK_BUFSIZE_MAX = 131072, // pending bytes, and a reassembled message
};

// The header of a received frame (of a whole message when fragments were
// reassembled: FIN set, the first fragment's opcode, the total length).
struct websock_hdr {
	unsigned fin : 1;
	unsigned rsv1 : 1;
	unsigned rsv2 : 1;
	unsigned rsv3 : 1;
	unsigned opcode : 4;
	unsigned mask : 1;
	uint64_t len;
	uint8_t mkey[4];
};

// Decodes a frame header at p (n bytes available): flags, opcode, payload
// length and masking key; *hdrlen gets the header's size. ENODATA while the
// header is incomplete; EINVAL for a missing argument.
[[nodiscard]] int websock_hdr_decode(struct websock_hdr *hdr, size_t *hdrlen, const uint8_t *p, size_t n);

struct websock;
struct websock_conn;

typedef void(websock_estab_h)(void *arg);
// mb is positioned on the payload.
typedef void(websock_recv_h)(const struct websock_hdr *hdr, struct mbuf *mb, void *arg);
typedef void(websock_close_h)(int err, void *arg);
typedef void(websock_shutdown_h)(void *arg);

// EINVAL without out pointer; ENOMEM.
[[nodiscard]] int websock_alloc(struct websock **sockp, websock_shutdown_h *shuth, void *arg);

// Drops the owner's reference; once the last connection is gone the
// shutdown handler runs (it releases the instance for good). A second call
// does nothing.
void websock_shutdown(struct websock *sock);

// Opens a client connection; the format (size-checked arguments) gives
// extra request header lines. kaint: keep-alive ping interval in ms (0:
// none). EINVAL, ENOMEM, or the HTTP client's error.
[[nodiscard]] int _websock_connect_s(struct websock_conn **connp, struct websock *sock, struct http_cli *cli,
	const char *uri, unsigned kaint, websock_estab_h *estabh, websock_recv_h *recvh, websock_close_h *closeh,
	void *arg, const char *fmt, ...);
#define websock_connect(connp, sock, cli, uri, kaint, estabh, recvh, closeh, arg, fmt, ...)                            \
	_websock_connect_s((connp), (sock), (cli), (uri), (kaint), (estabh), (recvh), (closeh), (arg), (fmt),          \
		BASE_ARGS(__VA_ARGS__))

// Accepts the upgrade request msg received on htconn, answering 101 with
// the subprotocol when given; the HTTP server connection is closed, its TCP
// connection lives on here. EINVAL; EBADMSG for a request that is not a
// WebSocket upgrade; ENOMEM; the reply's error.
[[nodiscard]] int websock_accept_proto(struct websock_conn **connp, const char *proto, struct websock *sock,
	struct http_conn *htconn, const struct http_msg *msg, unsigned kaint, websock_recv_h *recvh,
	websock_close_h *closeh, void *arg);

// One frame (FIN set) with the formatted payload (format may be null).
// EINVAL; ENOTCONN unless open; ENOMEM; the TCP send error.
[[nodiscard]] int _websock_send_s(struct websock_conn *conn, enum websock_opcode opcode, const char *fmt, ...);
#define websock_send(conn, opcode, fmt, ...) _websock_send_s((conn), (opcode), (fmt), BASE_ARGS(__VA_ARGS__))

// Sends a close frame (status code and formatted reason; empty payload for
// code 0) and enters Closing. As websock_send().
[[nodiscard]] int _websock_close_s(struct websock_conn *conn, enum websock_scode scode, const char *fmt, ...);
#define websock_close(conn, scode, fmt, ...) _websock_close_s((conn), (scode), (fmt), BASE_ARGS(__VA_ARGS__))

struct tcp_conn *websock_tcp(const struct websock_conn *conn);

// The accept value for a Sec-WebSocket-Key: base64 of the SHA-1 of the key
// and the protocol's GUID (28 characters and a terminator). EINVAL; the
// digest's error.
[[nodiscard]] int websock_accept_value(char out[29], const char *key, size_t keylen);
