// HTTP/1.1: message decoding with header look-up and the chunked transfer
// decoder; an asynchronous client with a connection pool; a small server.
//
// Everything runs on the event loop of the thread that created the object.
// Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/fmt.h>
#include <base/list.h>
#include <base/msg.h>
#include <base/pl.h>

struct mbuf;
struct sa;
struct dnsc;
struct tls;
struct tls_conn;
struct tcp_conn;
struct tcp_sock;

// Header ids: hash_joaat_ci of the name AND 4095; -1 for an empty name and
// for "X-" extension names.
enum http_hdrid : int32_t {
	HTTP_HDR_NONE = -1,
	HTTP_HDR_ACCEPT = 3186,
	HTTP_HDR_AUTHORIZATION = 2503,
	HTTP_HDR_CONNECTION = 865,
	HTTP_HDR_CONTENT_LENGTH = 3861,
	HTTP_HDR_CONTENT_TYPE = 809,
	HTTP_HDR_DATE = 1027,
	HTTP_HDR_HOST = 3191,
	HTTP_HDR_LOCATION = 2514,
	HTTP_HDR_PROXY_AUTHENTICATE = 116,
	HTTP_HDR_PROXY_AUTHORIZATION = 2363,
	HTTP_HDR_SEC_WEBSOCKET_ACCEPT = 2959,
	HTTP_HDR_SEC_WEBSOCKET_EXTENSIONS = 2937,
	HTTP_HDR_SEC_WEBSOCKET_KEY = 746,
	HTTP_HDR_SEC_WEBSOCKET_PROTOCOL = 2076,
	HTTP_HDR_SEC_WEBSOCKET_VERSION = 3158,
	HTTP_HDR_SERVER = 973,
	HTTP_HDR_TRANSFER_ENCODING = 2115,
	HTTP_HDR_UPGRADE = 717,
	HTTP_HDR_USER_AGENT = 4064,
	HTTP_HDR_WWW_AUTHENTICATE = 2763,
};

// The id of a header name.
int32_t http_hdr_id(const struct pl *name);

// One header entry (one per element of a comma-separated header). Held by
// the message's list; releasing it unlinks it.
struct http_hdr {
	struct le le;
	struct pl name;
	struct pl val;
	int32_t id;
};

// A decoded request or response; the text fields are views into the
// receive buffer, which the message keeps referenced.
struct http_msg {
	struct pl ver;         // digits after "HTTP/"
	struct pl met;         // request method
	struct pl path;        // request path, up to '?' or the blank
	struct pl prm;         // request parameters from '?' (empty when none)
	uint16_t scode;        // response status code
	struct pl reason;      // response reason phrase (may be empty)
	struct list hdrl;      // struct http_hdr, in message order
	struct msg_ctype ctyp; // Content-Type
	struct mbuf *_mb;      // receive buffer (referenced)
	struct mbuf *mb;       // body
	uint32_t clen;         // Content-Length (0 when absent)
};

// Decodes a request (req true) or a response from the buffer's position.
// On success the position is at the body. EINVAL; ENODATA when more bytes
// are needed; EBADMSG when malformed (a Content-Length that is not a plain
// 32-bit decimal number included); ENOMEM; the content type's error.
[[nodiscard]] int http_msg_decode(struct http_msg **msgp, struct mbuf *mb, bool req);

// First header with the id, in message order; null when none.
const struct http_hdr *http_msg_hdr(const struct http_msg *msg, int32_t id);

// True when a header with the id has the value (ignoring case).
bool http_msg_hdr_has_value(const struct http_msg *msg, int32_t id, const char *value);

// Chunked transfer decoder state; zero it before the first chunk.
struct http_chunk {
	uint64_t size; // size being read
	int32_t lc;    // line counter inside the trailer
	bool trailer;
	bool digit;
	bool param;
};

// Reads up to the next chunk's data. *size is the chunk size, 0 for the end
// of the body (trailer consumed). EINVAL; ENODATA when the buffer ends first
// (the state keeps its place); EPROTO for a malformed size line.
[[nodiscard]] int http_chunk_decode(struct http_chunk *chunk, struct mbuf *mb, size_t *size);

// Client.

struct http_cli;
struct http_req;

// Response or failure: err 0 with the response, or an error and maybe none.
typedef void(http_resp_h)(int err, const struct http_msg *msg, void *arg);
// Body bytes as they arrive; a non-zero result ends the request with it.
typedef int(http_data_h)(const uint8_t *buf, size_t size, const struct http_msg *msg, void *arg);
// Fills mb with more request body; true when it wrote some.
typedef bool(http_bodyh)(struct mbuf *mb, void *arg);
// Receives the connection at the end of a request; it then belongs to the
// handler (take references to keep it).
typedef void(http_conn_h)(struct tcp_conn *tc, struct tls_conn *sc, void *arg);

// EINVAL without out pointer or DNS client; ENOMEM; a TLS error.
[[nodiscard]] int http_client_alloc(struct http_cli **clip, struct dnsc *dnsc);
// Replaces the TLS context (the client takes a reference). EINVAL.
[[nodiscard]] int http_client_set_tls(struct http_cli *cli, struct tls *tls);
// Asked for each new TLS connection (host of the request, peer address):
// writes up to max SHA-256 digests the server's certificate must match
// and returns their count (0: no pins).
typedef size_t(http_tls_pin_h)(const char *host, const struct sa *addr, uint8_t (*pins)[32], size_t max, void *arg);
void http_client_set_tls_pin_handler(struct http_cli *cli, http_tls_pin_h *pinh, void *arg);

// Starts a request. The optional format (size-checked arguments) supplies
// further header lines, the empty line and any body; without it the header
// section simply ends. *reqp (optional) is cleared when the request ends;
// releasing it earlier cancels the request without a handler call.
// EINVAL, ENOTSUP for another scheme than http, https, ws, wss, ENOMEM, or
// a DNS or connect error.
[[nodiscard]] int _http_request_s(struct http_req **reqp, struct http_cli *cli, const char *met, const char *uri,
	http_resp_h *resph, http_data_h *datah, http_bodyh *bodyh, void *arg, const char *fmt, ...);
#define http_request(reqp, cli, met, uri, resph, datah, bodyh, arg, fmt, ...)                                          \
	_http_request_s((reqp), (cli), (met), (uri), (resph), (datah), (bodyh), (arg), (fmt), BASE_ARGS(__VA_ARGS__))

void http_req_set_conn_handler(struct http_req *req, http_conn_h *connh);

// Server.

struct http_sock;
struct http_conn;

// A complete request. Answer with http_reply()/http_creply(), close the
// connection or take its TCP connection over; take a reference to keep msg.
typedef void(http_req_h)(struct http_conn *conn, const struct http_msg *msg, void *arg);

[[nodiscard]] int http_listen(struct http_sock **sockp, const struct sa *laddr, http_req_h *reqh, void *arg);
// cert: PEM file with certificate and key.
[[nodiscard]] int https_listen(
	struct http_sock **sockp, const struct sa *laddr, const char *cert, http_req_h *reqh, void *arg);
struct tcp_sock *http_sock_tcp(struct http_sock *sock);
const struct sa *http_conn_peer(const struct http_conn *conn);
struct tcp_conn *http_conn_tcp(struct http_conn *conn);
struct tls_conn *http_conn_tls(struct http_conn *conn);
void http_conn_close(struct http_conn *conn);

// Sends "HTTP/1.1 <scode> <reason>" and the formatted rest (header lines,
// empty line, body), or an empty body without a format. EINVAL; ENOTCONN
// after close; the send error.
[[nodiscard]] int _http_reply_s(struct http_conn *conn, uint16_t scode, const char *reason, const char *fmt, ...);
#define http_reply(conn, scode, reason, fmt, ...)                                                                      \
	_http_reply_s((conn), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))

// Replies with Content-Type and Content-Length for the formatted body.
[[nodiscard]] int _http_creply_s(
	struct http_conn *conn, uint16_t scode, const char *reason, const char *ctype, const char *fmt, ...);
#define http_creply(conn, scode, reason, ctype, fmt, ...)                                                              \
	_http_creply_s((conn), (scode), (reason), (ctype), (fmt), BASE_ARGS(__VA_ARGS__))
