// UDP sockets with layered helpers.
//
// A socket is watched for reading by the event loop of the thread that
// opened it (udp_thread_detach/udp_thread_attach move it to another loop).
// Helpers intercept datagrams at a signed layer: sends pass from the highest
// layer down to the socket, received datagrams from the lowest layer up to
// the socket's receive handler; a handler returning true consumes the
// datagram.
//
// Sends may come from any thread that holds a reference on the socket.
// Releasing a helper while another thread is sending is safe: a walk that
// has not reached the helper yet skips it, and the release waits for calls
// of its handlers running on other threads to return, so the handlers' arg
// may be freed once the helper is released. A handler may release its own
// helper; its call on that thread is not waited for.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sa;
struct mbuf;
struct udp_sock;
struct udp_helper;

// Receive handler of the socket's owner.
typedef void(udp_recv_h)(const struct sa *src, struct mbuf *mb, void *arg);

// Helper send handler: may rewrite dst (a copy private to this send) and
// the buffer; sets *err or returns true to end the send.
typedef bool(udp_helper_send_h)(int *err, struct sa *dst, struct mbuf *mb, void *arg);

// Helper receive handler: may rewrite src (a copy) and the buffer; true
// consumes the datagram.
typedef bool(udp_helper_recv_h)(struct sa *src, struct mbuf *mb, void *arg);

// Opens a socket bound to local (an ephemeral port on the resolver's first
// family when null) and watches it on the calling thread's loop. A null rh
// drops received datagrams. EINVAL, ENOMEM, EADDRNOTAVAIL, or the socket or
// bind error. Release with mem_deref().
[[nodiscard]] int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh, void *arg);

// Connects the socket to peer (nothing is sent); later sends ignore their
// destination.
[[nodiscard]] int udp_connect(struct udp_sock *us, const struct sa *peer);

// Sends the bytes from the buffer's position to its end through every
// helper from the highest layer down. The buffer's position is left as the
// helpers leave it. EINVAL, a helper's error, or the send error.
[[nodiscard]] int udp_send(struct udp_sock *us, const struct sa *dst, struct mbuf *mb);

// The same, starting with the helper below uh. ENOENT when uh has been
// released.
[[nodiscard]] int udp_send_helper(struct udp_sock *us, const struct sa *dst, struct mbuf *mb, struct udp_helper *uh);

// Delivers a datagram to the helpers above uh (all helpers when uh is null),
// then to the receive handler.
void udp_recv_helper(struct udp_sock *us, const struct sa *src, struct mbuf *mb, struct udp_helper *uh);

// Registers a helper at layer (helpers of one layer keep registration order:
// the older receives first and sends last). Null handlers consume nothing.
// The helper is handed out when uhp is given; releasing it unregisters it.
// EINVAL, ENOMEM.
[[nodiscard]] int udp_register_helper(struct udp_helper **uhp, struct udp_sock *us, int layer, udp_helper_send_h *sh,
	udp_helper_recv_h *rh, void *arg);

// Bound address and port. EINVAL, or the getsockname error.
[[nodiscard]] int udp_local_get(const struct udp_sock *us, struct sa *local);

// Kernel receive and send buffer sizes; the OR of both errors.
[[nodiscard]] int udp_sockbuf_set(struct udp_sock *us, int size);

// IPv4 type of service or IPv6 traffic class of the bound family.
[[nodiscard]] int udp_settos(struct udp_sock *us, int tos);

// Bytes read per datagram (default 8192). Larger datagrams are dropped.
void udp_rxsz_set(struct udp_sock *us, size_t rxsz);

// Replaces the receive handler (null: drop).
void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg);

// The descriptor, -1 for a missing socket.
[[nodiscard]] int udp_sock_fd(const struct udp_sock *us);

// Stops watching on the current loop (call on the watching thread).
void udp_thread_detach(struct udp_sock *us);

// Stops watching and closes the descriptor now, so that the address and
// port are free again while others still hold the object: later sends fail
// (EBADF), nothing more is received. Ignores null.
void udp_close(struct udp_sock *us);

// Binds the socket anew to local (any family), keeping the object with its
// helpers, handlers and receive size: a fresh descriptor bound to local
// takes over the old descriptor's number, so a send running on another
// thread goes out of the old or the new binding, never a closed descriptor.
// Buffer sizes, priority and type of service are carried over; a connected
// socket is connected to its peer again. Call on the thread that watches the
// socket, or while it is detached; a watched socket goes on being watched.
// On an error the old binding stays. EINVAL, or the socket, bind or connect
// error (EADDRINUSE when the port is taken at that address).
[[nodiscard]] int udp_rebind(struct udp_sock *us, const struct sa *local);

// Starts watching on the calling thread's loop.
[[nodiscard]] int udp_thread_attach(struct udp_sock *us);

// Reads and discards every queued datagram.
void udp_flush(const struct udp_sock *us);
