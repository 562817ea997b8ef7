// TCP: listening sockets that announce each incoming connection, and
// connections with non-blocking sends, a bounded send queue and layered
// helpers (sends pass from the highest layer down, received data from the
// lowest layer up).
//
// Everything runs on the event loop of the thread that created the object.
// Handlers may release the object they are called for.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sa;
struct mbuf;
struct tcp_sock;
struct tcp_conn;
struct tcp_helper;

enum : size_t {
	TCP_RXSZ = 8192,        // bytes read per readiness event
	TCP_TXQSZ_MAX = 524288, // send-queue limit
};

// Incoming connection: call tcp_accept() or tcp_reject().
typedef void(tcp_conn_h)(const struct sa *peer, void *arg);
// The connection is established.
typedef void(tcp_estab_h)(void *arg);
// The descriptor is writable and the send queue is empty.
typedef void(tcp_send_h)(void *arg);
// Data arrived.
typedef void(tcp_recv_h)(struct mbuf *mb, void *arg);
// The connection closed: 0 for the peer's orderly close, else the error.
typedef void(tcp_close_h)(int err, void *arg);

// Helper handlers: set *err to close the connection, return true to take
// the event over.
typedef bool(tcp_helper_estab_h)(int *err, bool active, void *arg);
typedef bool(tcp_helper_send_h)(int *err, struct mbuf *mb, void *arg);
// May set *estab to announce that the layer's own establishment finished.
typedef bool(tcp_helper_recv_h)(int *err, struct mbuf *mb, bool *estab, void *arg);

// Listening side.
[[nodiscard]] int tcp_listen(struct tcp_sock **tsp, const struct sa *local, tcp_conn_h *ch, void *arg);
[[nodiscard]] int tcp_sock_alloc(struct tcp_sock **tsp, const struct sa *local, tcp_conn_h *ch, void *arg);
[[nodiscard]] int tcp_sock_bind(struct tcp_sock *ts, const struct sa *local);
[[nodiscard]] int tcp_sock_listen(struct tcp_sock *ts, int backlog);
[[nodiscard]] int tcp_accept(
	struct tcp_conn **tcp, struct tcp_sock *ts, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg);
void tcp_reject(struct tcp_sock *ts);
[[nodiscard]] int tcp_sock_local_get(const struct tcp_sock *ts, struct sa *local);
[[nodiscard]] int tcp_local_get(const struct tcp_sock *ts, struct sa *local);
[[nodiscard]] int tcp_settos(struct tcp_sock *ts, uint32_t tos);

// Connection side.
[[nodiscard]] int tcp_connect(
	struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg);
[[nodiscard]] int tcp_connect_bind(struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh,
	tcp_close_h *ch, const struct sa *local, void *arg);
[[nodiscard]] int tcp_conn_alloc(
	struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg);
[[nodiscard]] int tcp_conn_bind(struct tcp_conn *tc, const struct sa *local);
[[nodiscard]] int tcp_conn_connect(struct tcp_conn *tc, const struct sa *peer);

// Sends the bytes from position to end (the caller's buffer is not
// consumed). ENOTCONN after close, EINVAL for nothing to send, ENOSPC when
// the queue would pass TCP_TXQSZ_MAX (nothing is queued then).
[[nodiscard]] int tcp_send(struct tcp_conn *tc, struct mbuf *mb);
[[nodiscard]] int tcp_send_helper(struct tcp_conn *tc, struct mbuf *mb, struct tcp_helper *th);

// Send-ready handler (null to remove).
[[nodiscard]] int tcp_set_send(struct tcp_conn *tc, tcp_send_h *sendh);
void tcp_set_handlers(struct tcp_conn *tc, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg);

// Registers a helper at layer (equal layers keep registration order).
// Releasing the helper unregisters it. EINVAL, ENOMEM.
[[nodiscard]] int tcp_register_helper(struct tcp_helper **thp, struct tcp_conn *tc, int layer, tcp_helper_estab_h *eh,
	tcp_helper_send_h *sh, tcp_helper_recv_h *rh, void *arg);

[[nodiscard]] int tcp_conn_local_get(const struct tcp_conn *tc, struct sa *local);
[[nodiscard]] int tcp_conn_peer_get(const struct tcp_conn *tc, struct sa *peer);
[[nodiscard]] int tcp_conn_settos(struct tcp_conn *tc, uint32_t tos);

// True while the send queue holds data.
bool tcp_sendq_used(const struct tcp_conn *tc);
