/*
 * Runs non-blocking TCP sockets from the event loop and reports through callbacks. A tcp_sock
 * holds a listening descriptor and at most one accepted one, which tcp_accept moves into a
 * tcp_conn or tcp_reject closes. Outgoing connections are allocated, optionally bound, then
 * connected; both kinds count as connected from the first writable event in conn_handler. Received
 * data climbs the helpers from the lowest layer to the owner's handler, and sent data descends
 * from the highest to the socket or the send queue. Handlers may release the connection, so
 * conn_handler holds its own reference while they run.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/sa.h>
#include <base/tcp.h>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Both descriptors are -1 when there is none; the destructor closes what is still held.
struct tcp_sock {
	struct fd_handle *fhs;
	int fd;  // listening descriptor
	int fdc; // accepted, not yet taken or rejected
	tcp_conn_h *connh;
	void *arg;
	uint8_t tos;
};

// After conn_close the struct lives on with fd at -1 until its owner drops it, and sends fail with
// RV_ENOTCONN.
struct tcp_conn {
	struct list helpers; // tcp_helper, ascending layer
	struct list sendq;   // tcp_chunk
	struct fd_handle *fhs;
	int fd;
	tcp_estab_h *estabh;
	tcp_send_h *sendh;
	tcp_recv_h *recvh;
	tcp_close_h *closeh;
	void *arg;
	// Buffer size for one recv(), so the most that one read event delivers.
	size_t rxsz;
	// Unsent bytes over all chunks in sendq. It must change together with the queue: enqueue adds,
	// drain_queue subtracts, conn_close resets.
	size_t txqsz;
	size_t txqsz_max;
	// Set by tcp_conn_connect. Accepted connections leave it false and so skip the SO_ERROR test.
	bool active;
	// Set at the first writable event, for accepted connections too. Nothing is read before that.
	bool connected;
	uint8_t tos;
};

// A protocol layer hooked into a connection. A handler that returns true has taken the event over,
// which ends the walk through the helpers. The connection does not own its helpers: dropping one
// unlinks it.
struct tcp_helper {
	struct le le;
	int layer;
	tcp_helper_estab_h *estabh;
	tcp_helper_send_h *sendh;
	tcp_helper_recv_h *recvh;
	void *arg;
};

namespace {

// One queued run of unsent bytes.
struct tcp_chunk {
	struct le le;
	struct mbuf *mb;
};

// Unlinks the chunk itself, so drain_queue finishes one with a single mem_deref.
void chunk_destructor(void *data)
{
	auto *qe = static_cast<tcp_chunk *>(data);
	list_unlink(&qe->le);
	mem_deref(qe->mb);
}

void sock_destructor(void *data)
{
	auto *ts = static_cast<struct tcp_sock *>(data);
	// The watch ends before its descriptor is closed, so the event loop is not left with a closed
	// number.
	ts->fhs = fd_close(ts->fhs);
	if (ts->fd >= 0)
		close(ts->fd);
	if (ts->fdc >= 0)
		close(ts->fdc);
}

// Releasing a connection closes it silently: the close handler is not called.
void conn_destructor(void *data)
{
	auto *tc = static_cast<struct tcp_conn *>(data);

	// The helpers belong to their layers: only unlink them.
	while (tc->helpers.head)
		list_unlink(tc->helpers.head);
	list_flush(&tc->sendq);
	tc->fhs = fd_close(tc->fhs);
	if (tc->fd >= 0)
		close(tc->fd);
}

void helper_destructor(void *data)
{
	list_unlink(&static_cast<struct tcp_helper *>(data)->le);
}

// The defaults below replace null handlers, so callers need no test. The helper versions return
// false, which passes the event on to the next layer.
bool helper_estab_none(int *, bool, void *)
{
	return false;
}

bool helper_send_none(int *, struct mbuf *, void *)
{
	return false;
}

bool helper_recv_none(int *, struct mbuf *, bool *, void *)
{
	return false;
}

void estab_none(void *) {}

void recv_none(struct mbuf *, void *) {}

void close_none(int, void *) {}

bool sort_layer(struct le *le1, struct le *le2, void *)
{
	return static_cast<struct tcp_helper *>(le1->data)->layer <= static_cast<struct tcp_helper *>(le2->data)->layer;
}

// Address to getaddrinfo input: the host through sa_print_addr (so a
// link-local address carries its zone), the port in decimal. No address or
// an empty host means the wildcard and service "0".
struct Resolved {
	char host[64] = "";
	// Room for the longest port, "65535", and its terminator.
	char serv[8] = "0";
	struct addrinfo *res = nullptr;
	int gai = 0;

	explicit Resolved(const struct sa *sa)
	{
		if (sa) {
			(void)base_snprintf(host, sizeof(host), "%H", sa_print_addr, sa); // sized for any address
			(void)base_snprintf(serv, sizeof(serv), "%u", (unsigned)sa_port(sa));
		}
		struct addrinfo hints = {};
		// AI_NUMERICHOST rules out a name lookup, which could block the event loop. AI_PASSIVE
		// turns a null host into the wildcard address.
		hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_protocol = IPPROTO_TCP;
		gai = getaddrinfo(host[0] ? host : nullptr, serv, &hints, &res);
	}
	~Resolved()
	{
		if (res)
			freeaddrinfo(res);
	}
	// The destructor frees res, so a copy would free it twice.
	Resolved(const Resolved &) = delete;
	Resolved &operator=(const Resolved &) = delete;
};

// Family of an open descriptor, or -1 when getsockname() fails. The bind and connect loops then
// try results of either family.
int sock_family(int fd)
{
	struct sa local;
	std::memset(&local, 0, sizeof(local));
	// On entry the length states the room available; getsockname() replaces it with the size used.
	local.len = sizeof(local.u);
	if (getsockname(fd, &local.u.sa, &local.len) < 0)
		return -1;
	return sa_af(&local);
}

// IPv4 type of service or IPv6 traffic class by the family.
int set_tos(int fd, int af, int tos)
{
	// Other families have no option to set and count as success.
	int r = 0;
	if (af == AF_INET)
		r = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
	else if (af == AF_INET6)
		r = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
	return r < 0 ? base_errno() : 0;
}

// The caller holds a reference: true when the owner has released the
// connection meanwhile (the caller's reference is the last).
bool released(const struct tcp_conn *tc)
{
	// The owner and the running handler make 2; the count falls to 1 when the owner lets go.
	return mem_nrefs(tc) <= 1;
}

// Flushes the queue, stops watching, closes, then tells the owner.
void conn_close(struct tcp_conn *tc, int err)
{
	list_flush(&tc->sendq);
	tc->txqsz = 0;
	tc->fhs = fd_close(tc->fhs);
	if (tc->fd >= 0) {
		close(tc->fd);
		tc->fd = -1;
	}
	// Comes last because the owner may release the connection here. By now the queue is empty and
	// fd is -1. A caller that touches tc afterwards needs its own reference.
	tc->closeh(err, tc->arg);
}

void conn_handler(int flags, void *arg);

// Callers pass the full set of flags they want: on_writable stops write events by leaving out
// FD_WRITE.
int watch(struct tcp_conn *tc, int flags)
{
	return fd_listen(&tc->fhs, tc->fd, flags, conn_handler, tc);
}

// Watching while connected: reading, and writing while there is something
// to write or someone waiting to.
int watch_connected(struct tcp_conn *tc)
{
	const bool want_write = !list_isempty(&tc->sendq) || tc->sendh;
	return watch(tc, want_write ? (FD_READ | FD_WRITE) : FD_READ);
}

// Appends a copy of the bytes, so the caller's buffer may be reused. The run is queued whole or
// not at all: with a limit of 1000 and 900 queued, 100 more bytes fit and 101 give RV_ENOSPC.
int enqueue(struct tcp_conn *tc, const uint8_t *p, size_t len)
{
	if (tc->txqsz + len > tc->txqsz_max)
		return RV_ENOSPC;

	int err;
	// With data queued or a send handler set, write events are on already. Asking for them before
	// allocating means that a failure leaves the queue as it was.
	if (list_isempty(&tc->sendq) && !tc->sendh && (err = watch(tc, FD_READ | FD_WRITE)))
		return err;

	auto *qe = static_cast<tcp_chunk *>(mem_zalloc(sizeof(tcp_chunk), chunk_destructor));
	if (!qe)
		return RV_ENOMEM;
	qe->mb = mbuf_alloc(len);
	if (!qe->mb || (err = mbuf_write_mem(qe->mb, p, len))) {
		mem_deref(qe);
		return RV_ENOMEM;
	}
	// drain_queue sends from pos, so it must stand at the first byte.
	qe->mb->pos = 0;
	list_append(&tc->sendq, &qe->le, qe);
	tc->txqsz += len;
	return 0;
}

// Sends what the kernel takes of the head chunk. 0 or the send error.
int drain_queue(struct tcp_conn *tc)
{
	auto *qe = static_cast<tcp_chunk *>(list_ledata(list_head(&tc->sendq)));
	// Nothing is queued when the event was wanted for the send handler alone.
	if (!qe)
		return 0;

	// Without MSG_NOSIGNAL, writing after the peer has gone would raise SIGPIPE, which by default
	// ends the process.
	const ssize_t n = send(tc->fd, mbuf_buf(qe->mb), mbuf_get_left(qe->mb), MSG_NOSIGNAL);
	// A full socket buffer is no error: the chunk waits for the next write event.
	if (n < 0)
		return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : base_errno();

	// After a partial send the chunk stays at the head: if 600 of 1000 bytes go out, txqsz falls
	// by 600 and the next send starts at byte 600.
	tc->txqsz -= static_cast<size_t>(n);
	mbuf_advance(qe->mb, n);
	if (!mbuf_get_left(qe->mb))
		mem_deref(qe);
	return 0;
}

// Calls the helpers' established handlers from the lowest layer up. Stops
// on a helper's error or take-over. Returns true when one took over; *err
// holds a helper's error.
bool helpers_estab(struct tcp_conn *tc, int *err)
{
	for (struct le *le = tc->helpers.head; le;) {
		// The reference keeps the helper's memory until its next link is read, even if the handler
		// drops the helper.
		auto *th = static_cast<struct tcp_helper *>(mem_ref(le->data));
		const bool took = th->estabh(err, tc->active, th->arg);
		le = th->le.next;
		mem_deref(th);
		if (*err || took)
			return took;
	}
	return false;
}

// First writable event. False when the connection is gone (closed or released).
bool on_connected(struct tcp_conn *tc)
{
	tc->connected = true;

	// Replaces the initial watch, so write events stay on only if there is a use for them.
	int err = watch_connected(tc);
	if (err) {
		dbg_printf(DBG_WARNING, "tcp: recv handler: fd_listen(): %m\n", err);
		conn_close(tc, err);
		return false;
	}

	const bool took = helpers_estab(tc, &err);
	// Tested before the error: once the owner has let go, its close handler must not be called.
	if (released(tc))
		return false;
	if (err) {
		conn_close(tc, err);
		return false;
	}
	// The connection stays open but the owner is not told yet. The helper can report later through
	// the estab flag of its receive handler, and on_readable then carries on with the layers
	// above.
	if (took)
		return true;

	tc->estabh(tc->arg);
	return !released(tc) && tc->fd >= 0;
}

// Later writable events. False when the connection is gone.
bool on_writable(struct tcp_conn *tc)
{
	const int err = drain_queue(tc);

	// A send error leaves its chunk in the queue, so the send handler runs only after a drain
	// without error.
	if (list_isempty(&tc->sendq) && tc->sendh) {
		tc->sendh(tc->arg);
		if (released(tc) || tc->fd < 0)
			return false;
	}

	if (err) {
		conn_close(tc, err);
		return false;
	}

	// Nothing is left to write and nobody is waiting, so write events stop until enqueue or
	// tcp_set_send asks for them again.
	if (list_isempty(&tc->sendq) && !tc->sendh) {
		const int werr = watch(tc, FD_READ);
		if (werr) {
			conn_close(tc, werr);
			return false;
		}
	}
	return true;
}

// Reads once per event and passes one buffer up the layers. Each helper may consume or change it,
// and the next sees what is left.
void on_readable(struct tcp_conn *tc)
{
	struct mbuf *mb = mbuf_alloc(tc->rxsz);
	if (!mb)
		return;

	const ssize_t n = recv(tc->fd, mb->buf, tc->rxsz, 0);
	// Zero bytes is the peer's orderly end of stream, reported to the owner as a close with error
	// 0.
	if (n == 0) {
		mem_deref(mb);
		conn_close(tc, 0);
		return;
	}
	if (n < 0) {
		// Saved first, since freeing the buffer may change errno.
		const int e = errno;
		mem_deref(mb);
		if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK)
			return;
		const int err = base_errno_from_host(e);
		dbg_printf(DBG_WARNING, "tcp: recv handler: recv(): %m\n", err);
		conn_close(tc, err);
		return;
	}
	mb->end = static_cast<size_t>(n);

	// Raised by a helper's receive handler once its layer is up. It stays set for the rest of the
	// walk, so each helper above gets its established handler before any data, and the owner's
	// follows after the loop.
	bool estab = false;
	int err = 0;
	for (struct le *le = tc->helpers.head; le;) {
		auto *th = static_cast<struct tcp_helper *>(mem_ref(le->data));
		bool took = false;
		if (estab)
			took = th->estabh(&err, tc->active, th->arg);
		// If the lowest helper raises estab and uses up all bytes, the next one gets only its
		// established call. The walk still goes on, so the news reaches the owner.
		if (!took && !err && mbuf_get_left(mb))
			took = th->recvh(&err, mb, &estab, th->arg);
		le = th->le.next;
		mem_deref(th);

		// A helper may have closed or released the connection. This comes before the error test so
		// that conn_close does not run a second time or call an owner that is gone.
		if (released(tc) || tc->fd < 0) {
			mem_deref(mb);
			return;
		}
		if (err) {
			mem_deref(mb);
			conn_close(tc, err);
			return;
		}
		// The helper has dealt with the data, so neither higher layers nor the owner see it.
		if (took) {
			mem_deref(mb);
			return;
		}
	}

	mbuf_trim(mb);

	if (estab) {
		tc->estabh(tc->arg);
		if (released(tc) || tc->fd < 0) {
			mem_deref(mb);
			return;
		}
	}

	if (mbuf_get_left(mb))
		tc->recvh(mb, tc->arg);
	// Drops the buffer after the receive handler returns; a handler that wants to keep it must
	// take its own reference.
	mem_deref(mb);
}

void conn_handler(int flags, void *arg)
{
	// Held for the whole event, so tc stays valid when a handler releases it. Every return below
	// must drop it, and if the owner has let go the connection is destroyed at that point.
	auto *tc = static_cast<struct tcp_conn *>(mem_ref(arg));

	// The result of a non-blocking connect is fetched here. SO_ERROR is 0 on success and otherwise
	// the reason for the failure.
	if (tc->active && !tc->connected) {
		int so_err = 0;
		socklen_t len = sizeof(so_err);
		if (getsockopt(tc->fd, SOL_SOCKET, SO_ERROR, &so_err, &len) < 0) {
			const int e = errno;
			// These two are temporary: the connection is kept and the next event tries again.
			if (e != EINTR && e != EAGAIN) {
				const int err = base_errno_from_host(e);
				dbg_printf(DBG_WARNING, "tcp: recv handler: getsockopt: (%m)\n", err);
				conn_close(tc, err);
			}
			mem_deref(tc);
			return;
		}
		if (so_err) {
			conn_close(tc, base_errno_from_host(so_err));
			mem_deref(tc);
			return;
		}
	}

	// Writing comes before reading because the first writable event sets connected, and reads wait
	// for that. One event with both flags can therefore establish the connection and deliver data.
	if (flags & FD_WRITE) {
		const bool alive = tc->connected ? on_writable(tc) : on_connected(tc);
		if (!alive) {
			mem_deref(tc);
			return;
		}
	}

	// An error or hang-up condition shows in the read: 0 bytes or the error.
	if (tc->connected && (flags & (FD_READ | FD_EXCEPT)))
		on_readable(tc);

	mem_deref(tc);
}

void accept_handler(int flags, void *arg)
{
	(void)flags;
	auto *ts = static_cast<struct tcp_sock *>(arg);

	// The previous connection was neither accepted nor rejected. There is room for only one, so it
	// is closed to make way.
	if (ts->fdc >= 0) {
		close(ts->fdc);
		ts->fdc = -1;
	}

	struct sa peer;
	std::memset(&peer, 0, sizeof(peer));
	peer.len = sizeof(peer.u);
	const int fd = accept4(ts->fd, &peer.u.sa, &peer.len, SOCK_CLOEXEC);
	if (fd < 0)
		return;

	// On Linux an accepted socket does not inherit non-blocking mode from the listener.
	const int err = net_sockopt_blocking_set(fd, false);
	if (err) {
		dbg_printf(DBG_WARNING, "tcp: conn handler: nonblock set: %m\n", err);
		close(fd);
		return;
	}

	// Stored before the handler runs, so that the handler can call tcp_accept or tcp_reject at
	// once.
	ts->fdc = fd;
	ts->connh(&peer, ts->arg);
}

// Used when no connection handler is given. It needs arg to be the socket itself, which
// tcp_sock_alloc arranges.
void connh_none(const struct sa *, void *arg)
{
	tcp_reject(static_cast<struct tcp_sock *>(arg));
}

struct tcp_conn *conn_new(tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg)
{
	auto *tc = static_cast<struct tcp_conn *>(mem_zalloc(sizeof(struct tcp_conn), conn_destructor));
	if (!tc)
		return nullptr;
	list_init(&tc->helpers);
	list_init(&tc->sendq);
	// Zeroed memory would mean descriptor 0, which the destructor would close.
	tc->fd = -1;
	tc->rxsz = TCP_RXSZ;
	tc->txqsz_max = TCP_TXQSZ_MAX;
	tcp_set_handlers(tc, eh, rh, ch, arg);
	return tc;
}

// Walks from start towards lower layers, then sends or queues what remains. A null start goes
// straight to the socket.
int send_from(struct tcp_conn *tc, struct mbuf *mb, struct le *start)
{
	if (tc->fd < 0)
		return RV_ENOTCONN;
	if (mb->pos >= mb->end) {
		dbg_printf(
			DBG_WARNING, "tcp: send: empty mbuf (pos=%u end=%u)\n", (unsigned)mb->pos, (unsigned)mb->end);
		return RV_EINVAL;
	}

	int err = 0;
	for (struct le *le = start; le;) {
		auto *th = static_cast<struct tcp_helper *>(mem_ref(le->data));
		// A helper may change mb, or take the data over by returning true. In that case err, 0 or
		// not, is the result of the whole send.
		const bool took = th->sendh(&err, mb, th->arg);
		le = th->le.prev;
		mem_deref(th);
		if (took || err)
			return err;
	}
	// A helper may have closed the connection during the walk.
	if (tc->fd < 0)
		return RV_ENOTCONN;

	// Read only after the walk, since helpers may have moved or resized the data.
	const uint8_t *p = mbuf_buf(mb);
	const size_t len = mbuf_get_left(mb);

	// New bytes must wait behind queued ones even if the kernel has room, or the stream would be
	// out of order.
	if (!list_isempty(&tc->sendq))
		return enqueue(tc, p, len);

	const ssize_t n = send(tc->fd, p, len, MSG_NOSIGNAL);
	if (n < 0) {
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return enqueue(tc, p, len);
		err = base_errno();
		dbg_printf(DBG_WARNING, "tcp: send: write(): %m (fdc=%d)\n", err, tc->fd);
		return err;
	}
	// Only the unsent tail is queued: after 1400 of 2000 bytes, the last 600.
	if (static_cast<size_t>(n) < len)
		return enqueue(tc, p + n, len - static_cast<size_t>(n));
	return 0;
}

} // namespace

// Listening side

int tcp_sock_alloc(struct tcp_sock **tsp, const struct sa *local, tcp_conn_h *ch, void *arg)
{
	if (!tsp)
		return RV_EINVAL;

	auto *ts = static_cast<struct tcp_sock *>(mem_zalloc(sizeof(struct tcp_sock), sock_destructor));
	if (!ts)
		return RV_ENOMEM;
	// Must precede the first mem_deref below, because the destructor closes any descriptor from 0
	// up.
	ts->fd = -1;
	ts->fdc = -1;

	Resolved r(local);
	if (r.gai) {
		dbg_printf(DBG_WARNING, "tcp: listen: getaddrinfo: %s:%s error=%d (%s)\n", r.host, r.serv, r.gai,
			gai_strerror(r.gai));
		mem_deref(ts);
		return RV_EADDRNOTAVAIL;
	}

	int err = RV_EINVAL;
	// The first result that yields a non-blocking socket wins. Otherwise the last failure is
	// returned, or RV_EINVAL if there were no results.
	for (const struct addrinfo *ai = r.res; ai && ts->fd < 0; ai = ai->ai_next) {
		const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
		if (fd < 0) {
			err = base_errno();
			continue;
		}
		(void)net_sockopt_reuse_set(fd, true);
		const int nerr = net_sockopt_blocking_set(fd, false);
		if (nerr) {
			dbg_printf(DBG_WARNING, "tcp: listen: nonblock set: %m\n", nerr);
			close(fd);
			err = nerr;
			continue;
		}
		ts->fd = fd;
	}

	if (ts->fd < 0) {
		mem_deref(ts);
		return err;
	}

	ts->connh = ch;
	ts->arg = arg;
	if (!ts->connh) {
		ts->connh = connh_none;
		ts->arg = ts;
	}
	*tsp = ts;
	return 0;
}

int tcp_sock_bind(struct tcp_sock *ts, const struct sa *local)
{
	if (!ts || ts->fd < 0)
		return RV_EINVAL;

	Resolved r(local);
	if (r.gai) {
		dbg_printf(DBG_WARNING, "tcp: sock_bind: getaddrinfo: %s:%s error=%d (%s)\n", r.host, r.serv, r.gai,
			gai_strerror(r.gai));
		return RV_EADDRNOTAVAIL;
	}

	const int af = sock_family(ts->fd);
	int err = RV_EINVAL;
	for (const struct addrinfo *ai = r.res; ai; ai = ai->ai_next) {
		// The descriptor has one family; results of the other do not apply.
		if (af > 0 && ai->ai_family != af)
			continue;
		// Lets an IPv6 socket serve IPv4 peers as well. Failure is ignored, since the bind can
		// still succeed.
		if (ai->ai_family == AF_INET6)
			(void)net_sockopt_v6only(ts->fd, false);
		if (bind(ts->fd, ai->ai_addr, ai->ai_addrlen) == 0)
			return 0;
		err = base_errno();
		struct sa sa;
		(void)sa_set_sa(&sa, ai->ai_addr); // for the log line only
		dbg_printf(DBG_WARNING, "tcp: sock_bind: bind: %m (af=%d, %J)\n", err, ai->ai_family, &sa);
	}
	return err;
}

int tcp_sock_listen(struct tcp_sock *ts, int backlog)
{
	if (!ts)
		return RV_EINVAL;
	if (ts->fd < 0) {
		dbg_printf(DBG_WARNING, "tcp: sock_listen: invalid fd\n");
		return RV_EBADF;
	}
	if (listen(ts->fd, backlog) < 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "tcp: sock_listen: listen(): %m\n", err);
		return err;
	}
	// From here on the event loop calls accept_handler for incoming connections.
	return fd_listen(&ts->fhs, ts->fd, FD_READ, accept_handler, ts);
}

// Performs allocation, bind and listen in that order, with a backlog of 5. If a step fails the
// socket is dropped and *tsp is left alone.
int tcp_listen(struct tcp_sock **tsp, const struct sa *local, tcp_conn_h *ch, void *arg)
{
	if (!tsp)
		return RV_EINVAL;

	struct tcp_sock *ts = nullptr;
	int err = tcp_sock_alloc(&ts, local, ch, arg);
	if (!err)
		err = tcp_sock_bind(ts, local);
	if (!err)
		err = tcp_sock_listen(ts, 5);
	if (err) {
		mem_deref(ts);
		return err;
	}
	*tsp = ts;
	return 0;
}

// Turns the pending descriptor into a connection, so it works once for each call of the connection
// handler.
int tcp_accept(struct tcp_conn **tcp, struct tcp_sock *ts, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg)
{
	if (!tcp || !ts || ts->fdc < 0)
		return RV_EINVAL;

	struct tcp_conn *tc = conn_new(eh, rh, ch, arg);
	if (!tc)
		return RV_ENOMEM;

	// Ownership moves to tc: the listener will no longer close the descriptor, and a failure below
	// closes it through the connection's destructor.
	tc->fd = ts->fdc;
	ts->fdc = -1;

	// FD_WRITE is needed even with nothing to send, because the first writable event leads to the
	// established handler.
	const int err = watch(tc, FD_READ | FD_WRITE | FD_EXCEPT);
	if (err) {
		dbg_printf(DBG_WARNING, "tcp: accept: fd_listen(): %m\n", err);
		mem_deref(tc);
		return err;
	}
	*tcp = tc;
	return 0;
}

// Does nothing once the pending connection has been accepted or rejected.
void tcp_reject(struct tcp_sock *ts)
{
	if (ts && ts->fdc >= 0) {
		close(ts->fdc);
		ts->fdc = -1;
	}
}

int tcp_sock_local_get(const struct tcp_sock *ts, struct sa *local)
{
	if (!ts || !local)
		return RV_EINVAL;
	std::memset(local, 0, sizeof(*local));
	local->len = sizeof(local->u);
	if (getsockname(ts->fd, &local->u.sa, &local->len) < 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "tcp: local get: getsockname(): %m\n", err);
		return err;
	}
	return 0;
}

int tcp_local_get(const struct tcp_sock *ts, struct sa *local)
{
	return tcp_sock_local_get(ts, local);
}

int tcp_settos(struct tcp_sock *ts, uint32_t tos)
{
	if (!ts)
		return RV_EINVAL;
	ts->tos = static_cast<uint8_t>(tos);

	struct sa local;
	int err = tcp_sock_local_get(ts, &local);
	if (err)
		return err;

	const int af = sa_af(&local);
	if (af != AF_INET && af != AF_INET6)
		return 0;
	// A connection still waiting for a decision gets the value too.
	if (ts->fdc >= 0)
		err |= set_tos(ts->fdc, af, static_cast<int>(tos));
	err |= set_tos(ts->fd, af, static_cast<int>(tos));
	return err;
}

// Connection side

int tcp_conn_alloc(
	struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg)
{
	if (!tcp || !sa_isset(peer, SA_ALL))
		return RV_EINVAL;

	struct tcp_conn *tc = conn_new(eh, rh, ch, arg);
	if (!tc)
		return RV_ENOMEM;

	// Here the peer only decides the family of the new socket; tcp_conn_connect starts the
	// connection.
	Resolved r(peer);
	if (r.gai) {
		dbg_printf(DBG_WARNING, "tcp: connect: getaddrinfo(): (%s)\n", gai_strerror(r.gai));
		mem_deref(tc);
		return RV_EADDRNOTAVAIL;
	}

	int err = RV_EINVAL;
	for (const struct addrinfo *ai = r.res; ai && tc->fd < 0; ai = ai->ai_next) {
		const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
		if (fd < 0) {
			err = base_errno();
			continue;
		}
		const int nerr = net_sockopt_blocking_set(fd, false);
		if (nerr) {
			dbg_printf(DBG_WARNING, "tcp: connect: nonblock set: %m\n", nerr);
			close(fd);
			err = nerr;
			continue;
		}
		tc->fd = fd;
	}

	if (tc->fd < 0) {
		mem_deref(tc);
		return err;
	}
	*tcp = tc;
	return 0;
}

// Belongs between tcp_conn_alloc and tcp_conn_connect. A null local address binds to the wildcard
// with a port chosen by the system.
int tcp_conn_bind(struct tcp_conn *tc, const struct sa *local)
{
	if (!tc)
		return RV_EINVAL;

	Resolved r(local);
	if (r.gai) {
		dbg_printf(DBG_WARNING, "tcp: conn_bind: getaddrinfo(): (%s)\n", gai_strerror(r.gai));
		return RV_EADDRNOTAVAIL;
	}

	const int af = sock_family(tc->fd);
	int err = RV_EINVAL;
	for (const struct addrinfo *ai = r.res; ai; ai = ai->ai_next) {
		if (af > 0 && ai->ai_family != af)
			continue;
		(void)net_sockopt_reuse_set(tc->fd, true);
		if (ai->ai_family == AF_INET6)
			(void)net_sockopt_v6only(tc->fd, false);
		if (bind(tc->fd, ai->ai_addr, ai->ai_addrlen) == 0)
			return 0;
		err = base_errno();
		struct sa sa;
		(void)sa_set_sa(&sa, ai->ai_addr); // for the log line only
		dbg_printf(DBG_WARNING, "tcp: conn_bind: bind(): %J: %m\n", &sa, err);
	}
	dbg_printf(DBG_WARNING, "tcp: conn_bind failed: %J (%m)\n", local, err);
	return err;
}

int tcp_conn_connect(struct tcp_conn *tc, const struct sa *peer)
{
	if (!tc || !sa_isset(peer, SA_ALL))
		return RV_EINVAL;

	// Must be set before events arrive, since it makes conn_handler fetch the connect result.
	tc->active = true;
	if (tc->fd < 0) {
		dbg_printf(DBG_WARNING, "tcp: invalid fd\n");
		return RV_EBADF;
	}

	Resolved r(peer);
	if (r.gai) {
		dbg_printf(DBG_WARNING, "tcp: connect: getaddrinfo(): (%s)\n", gai_strerror(r.gai));
		return RV_EADDRNOTAVAIL;
	}

	const int af = sock_family(tc->fd);
	int err = 0;
	for (const struct addrinfo *ai = r.res; ai; ai = ai->ai_next) {
		if (af > 0 && ai->ai_family != af)
			continue;
		int r2;
		do {
			r2 = connect(tc->fd, ai->ai_addr, ai->ai_addrlen);
		} while (r2 < 0 && errno == EINTR);
		if (r2 == 0 || errno == 0)
			break;
		// The attempt is under way and is no error; its outcome reaches conn_handler later.
		if (errno == EINPROGRESS || errno == EALREADY)
			continue;
		err = base_errno();
	}
	if (err)
		return err;

	return watch(tc, FD_READ | FD_WRITE | FD_EXCEPT);
}

int tcp_connect(
	struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg)
{
	struct tcp_conn *tc = nullptr;
	int err = tcp_conn_alloc(&tc, peer, eh, rh, ch, arg);
	if (err)
		return err;
	err = tcp_conn_connect(tc, peer);
	// The socket is closed without a call to the close handler, so the return value is the only
	// report of this failure.
	if (err) {
		mem_deref(tc);
		return err;
	}
	*tcp = tc;
	return 0;
}

int tcp_connect_bind(struct tcp_conn **tcp, const struct sa *peer, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch,
	const struct sa *local, void *arg)
{
	struct tcp_conn *tc = nullptr;
	int err = tcp_conn_alloc(&tc, peer, eh, rh, ch, arg);
	if (err)
		return err;
	// The local address must be set before connecting, or the system would choose one.
	err = tcp_conn_bind(tc, local);
	if (!err)
		err = tcp_conn_connect(tc, peer);
	if (err) {
		mem_deref(tc);
		return err;
	}
	*tcp = tc;
	return 0;
}

// Enters at the highest layer. A result of 0 means sent, queued or taken by a helper, not that the
// peer has received it.
int tcp_send(struct tcp_conn *tc, struct mbuf *mb)
{
	if (!tc || !mb)
		return RV_EINVAL;
	return send_from(tc, mb, tc->helpers.tail);
}

// Lets a helper send its own output: the walk starts just below th, so the data does not come back
// to it. From the lowest helper it goes straight to the socket.
int tcp_send_helper(struct tcp_conn *tc, struct mbuf *mb, struct tcp_helper *th)
{
	if (!tc || !mb || !th)
		return RV_EINVAL;
	return send_from(tc, mb, th->le.prev);
}

// The handler runs on write events that find or leave the queue empty, and keeps being asked for
// until it is cleared.
int tcp_set_send(struct tcp_conn *tc, tcp_send_h *sendh)
{
	if (!tc)
		return RV_EINVAL;
	tc->sendh = sendh;
	// With data queued, write events are already on. After clearing the handler, on_writable turns
	// them off at the next event with an empty queue.
	if (sendh && list_isempty(&tc->sendq))
		return watch(tc, FD_READ | FD_WRITE);
	return 0;
}

// Can also change the handlers of a live connection. All of them share arg, so it is replaced with
// them.
void tcp_set_handlers(struct tcp_conn *tc, tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch, void *arg)
{
	if (!tc)
		return;
	tc->estabh = eh ? eh : estab_none;
	tc->recvh = rh ? rh : recv_none;
	tc->closeh = ch ? ch : close_none;
	tc->arg = arg;
}

int tcp_register_helper(struct tcp_helper **thp, struct tcp_conn *tc, int layer, tcp_helper_estab_h *eh,
	tcp_helper_send_h *sh, tcp_helper_recv_h *rh, void *arg)
{
	if (!tc)
		return RV_EINVAL;

	auto *th = static_cast<struct tcp_helper *>(mem_zalloc(sizeof(struct tcp_helper), helper_destructor));
	if (!th)
		return RV_ENOMEM;
	th->layer = layer;
	th->estabh = eh ? eh : helper_estab_none;
	th->sendh = sh ? sh : helper_send_none;
	th->recvh = rh ? rh : helper_recv_none;
	th->arg = arg;

	list_append(&tc->helpers, &th->le, th);
	// Sorting puts the new helper in its place. With layers 0 and 10, received data meets 0 first
	// and sent data meets 10 first.
	list_sort(&tc->helpers, sort_layer, nullptr);

	if (thp)
		*thp = th;
	return 0;
}

int tcp_conn_local_get(const struct tcp_conn *tc, struct sa *local)
{
	if (!tc || !local)
		return RV_EINVAL;
	std::memset(local, 0, sizeof(*local));
	local->len = sizeof(local->u);
	if (getsockname(tc->fd, &local->u.sa, &local->len) < 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "tcp: conn local get: getsockname(): %m\n", err);
		return err;
	}
	return 0;
}

// Fails while the connection is not yet established, since getpeername() has no peer to report.
int tcp_conn_peer_get(const struct tcp_conn *tc, struct sa *peer)
{
	if (!tc || !peer)
		return RV_EINVAL;
	std::memset(peer, 0, sizeof(*peer));
	peer->len = sizeof(peer->u);
	if (getpeername(tc->fd, &peer->u.sa, &peer->len) < 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "tcp: conn peer get: getpeername(): %m\n", err);
		return err;
	}
	return 0;
}

int tcp_conn_settos(struct tcp_conn *tc, uint32_t tos)
{
	if (!tc)
		return RV_EINVAL;
	tc->tos = static_cast<uint8_t>(tos);
	if (tc->fd < 0)
		return 0;

	struct sa local;
	// The address family decides which socket option set_tos uses.
	const int err = tcp_conn_local_get(tc, &local);
	if (err)
		return err;
	return set_tos(tc->fd, sa_af(&local), static_cast<int>(tos));
}

// A partly sent chunk still counts. False means that all bytes went to the kernel or were dropped
// at close, not that they arrived.
bool tcp_sendq_used(const struct tcp_conn *tc)
{
	return tc && !list_isempty(&tc->sendq);
}
