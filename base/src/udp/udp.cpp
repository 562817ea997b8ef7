#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/sa.h>
#include <base/thread.h>
#include <base/udp.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t UDP_RXSZ_DEFAULT = 8192;
constexpr size_t FLUSH_CHUNK = 4096;

// One registered helper as the socket's list sees it. The list holds one
// reference, the owner's udp_helper another, and every walk that is about to
// call it one more, so a call in progress never loses its memory.
struct uh_node {
	struct le le;
	int layer;
	udp_helper_send_h *sh;
	udp_helper_recv_h *rh;
	void *arg;
	std::atomic<bool> gone;      // released by its owner: walks skip it
	std::atomic<unsigned> calls; // handler calls in progress, on any thread
};

// The helper calls in progress on this thread, innermost first.
struct CallFrame {
	const uh_node *node;
	CallFrame *next;
};
thread_local CallFrame *t_calls = nullptr;

// One call of a helper's handler. The count goes up before `gone` is read
// and the release sets `gone` before it reads the count, so either the walk
// skips the helper or the release waits for this call to end.
class HelperCall {
public:
	explicit HelperCall(uh_node *n) : n_(n)
	{
		n->calls.fetch_add(1, std::memory_order_seq_cst);
		if (n->gone.load(std::memory_order_seq_cst)) {
			leave(n);
			n_ = nullptr;
			return;
		}
		frame_ = {n, t_calls};
		t_calls = &frame_;
	}
	HelperCall(const HelperCall &) = delete;
	HelperCall &operator=(const HelperCall &) = delete;
	~HelperCall()
	{
		if (!n_)
			return;
		t_calls = frame_.next;
		leave(n_);
	}

	// False when the helper was released: skip it.
	bool live() const { return n_ != nullptr; }

private:
	static void leave(uh_node *n)
	{
		n->calls.fetch_sub(1, std::memory_order_seq_cst);
		if (n->gone.load(std::memory_order_seq_cst))
			n->calls.notify_all();
	}

	uh_node *n_;
	CallFrame frame_ = {};
};

// Waits until the node's calls on other threads have returned.
void wait_for_calls(uh_node *n)
{
	unsigned own = 0;
	for (const CallFrame *f = t_calls; f; f = f->next)
		own += f->node == n;
	for (unsigned c = n->calls.load(std::memory_order_seq_cst); c > own;
		c = n->calls.load(std::memory_order_seq_cst))
		n->calls.wait(c, std::memory_order_seq_cst);
}

} // namespace

struct udp_helper {
	uh_node *node;
	mtx_t *lock; // the socket's list mutex, kept for the unlink
};

struct udp_sock {
	struct list helpers; // uh_node, ascending layer
	udp_recv_h *rh;
	void *arg;
	struct fd_handle *fhs;
	int fd;
	bool conn;
	size_t rxsz;
	mtx_t *lock;
};

namespace {

// Walk snapshot: the helpers to call, each with a reference.
class Walk {
public:
	Walk() = default;
	Walk(const Walk &) = delete;
	Walk &operator=(const Walk &) = delete;
	~Walk()
	{
		for (size_t i = 0; i < n_; ++i)
			mem_deref(v_[i]);
		if (v_ != small_)
			delete[] v_;
	}

	bool add(uh_node *node)
	{
		if (n_ == cap_) {
			const size_t ncap = cap_ * 2;
			auto *nv = new (std::nothrow) uh_node *[ncap];
			if (!nv)
				return false;
			std::memcpy(nv, v_, n_ * sizeof(*nv));
			if (v_ != small_)
				delete[] v_;
			v_ = nv;
			cap_ = ncap;
		}
		v_[n_++] = static_cast<uh_node *>(mem_ref(node));
		return true;
	}

	size_t size() const { return n_; }
	uh_node *operator[](size_t i) const { return v_[i]; }

private:
	uh_node *small_[8];
	uh_node **v_ = small_;
	size_t n_ = 0;
	size_t cap_ = 8;
};

void dummy_recv(const struct sa *, struct mbuf *, void *) {}

bool helper_send_none(int *, struct sa *, struct mbuf *, void *)
{
	return false;
}

bool helper_recv_none(struct sa *, struct mbuf *, void *)
{
	return false;
}

// Collects the helpers from the one below `from` (the tail when null) down
// to the head. ENOENT when `from` is no longer registered.
int collect_down(struct udp_sock *us, uh_node *from, Walk &w)
{
	int err = 0;
	mtx_lock(us->lock);
	struct le *le;
	if (from)
		le = (from->le.list == &us->helpers) ? from->le.prev : nullptr;
	else
		le = us->helpers.tail;
	if (from && from->le.list != &us->helpers)
		err = RV_ENOENT;
	for (; le && !err; le = le->prev) {
		if (!w.add(static_cast<uh_node *>(le->data)))
			err = RV_ENOMEM;
	}
	mtx_unlock(us->lock);
	return err;
}

// Collects the helpers above `from` (from the head when null) up to the tail.
// False when `from` is no longer registered.
bool collect_up(struct udp_sock *us, uh_node *from, Walk &w)
{
	bool ok = true;
	mtx_lock(us->lock);
	struct le *le;
	if (from) {
		ok = from->le.list == &us->helpers;
		le = ok ? from->le.next : nullptr;
	} else {
		le = us->helpers.head;
	}
	for (; le && ok; le = le->next)
		ok = w.add(static_cast<uh_node *>(le->data));
	mtx_unlock(us->lock);
	return ok;
}

int send_from(struct udp_sock *us, const struct sa *dst, struct mbuf *mb, uh_node *from)
{
	struct sa hdst;
	sa_cpy(&hdst, dst);

	{
		Walk w;
		int err = collect_down(us, from, w);
		if (err)
			return err;

		for (size_t i = 0; i < w.size(); ++i) {
			uh_node *n = w[i];
			const HelperCall call(n);
			if (!call.live())
				continue;
			if (n->sh(&err, &hdst, mb, n->arg) || err)
				return err;
		}
	}

	const void *p = mbuf_buf(mb);
	const size_t len = mbuf_get_left(mb);
	ssize_t n;
	if (us->conn)
		n = send(us->fd, p, len, 0);
	else
		n = sendto(us->fd, p, len, 0, &hdst.u.sa, hdst.len);
	return n < 0 ? base_errno() : 0;
}

void recv_from(struct udp_sock *us, const struct sa *src, struct mbuf *mb, uh_node *from)
{
	struct sa hsrc;
	sa_cpy(&hsrc, src);

	{
		Walk w;
		if (!collect_up(us, from, w))
			return;
		for (size_t i = 0; i < w.size(); ++i) {
			uh_node *n = w[i];
			const HelperCall call(n);
			if (!call.live())
				continue;
			if (n->rh(&hsrc, mb, n->arg))
				return;
		}
	}

	us->rh(&hsrc, mb, us->arg);
}

void udp_read(int flags, void *arg)
{
	(void)flags;
	auto *us = static_cast<struct udp_sock *>(mem_ref(arg));

	// Received into this thread's scratch buffer, then copied into a buffer
	// of the datagram's own size: one allocation of a few hundred bytes per
	// packet instead of a full receive size shrunk afterwards.
	thread_local std::vector<uint8_t> scratch;
	if (scratch.size() < us->rxsz) {
		try {
			scratch.resize(us->rxsz);
		} catch (const std::bad_alloc &) {
			mem_deref(us);
			return;
		}
	}

	struct sa src;
	std::memset(&src, 0, sizeof(src));
	src.len = sizeof(src.u);

	// MSG_TRUNC reports the full length, so a datagram that did not fit is
	// recognised and dropped rather than delivered cut short.
	const ssize_t n = recvfrom(us->fd, scratch.data(), us->rxsz, MSG_TRUNC, &src.u.sa, &src.len);
	if (n < 0) {
		mem_deref(us);
		return;
	}
	if (static_cast<size_t>(n) > us->rxsz) {
		dbg_printf(DBG_DEBUG, "udp: dropped %zd-byte datagram from %J (receive size %zu)\n", n, &src, us->rxsz);
		mem_deref(us);
		return;
	}

	struct mbuf *mb = mbuf_alloc(n ? static_cast<size_t>(n) : 1);
	if (!mb) {
		mem_deref(us);
		return;
	}
	std::memcpy(mb->buf, scratch.data(), static_cast<size_t>(n));
	mb->pos = 0;
	mb->end = static_cast<size_t>(n);

	recv_from(us, &src, mb, nullptr);

	mem_deref(mb);
	mem_deref(us);
}

void udp_sock_destructor(void *data)
{
	auto *us = static_cast<struct udp_sock *>(data);

	if (us->lock) {
		mtx_lock(us->lock);
		for (struct le *le = us->helpers.head; le; le = le->next)
			static_cast<uh_node *>(le->data)->gone.store(true, std::memory_order_release);
		list_flush(&us->helpers);
		mtx_unlock(us->lock);
	}
	us->lock = static_cast<mtx_t *>(mem_deref(us->lock));

	us->fhs = fd_close(us->fhs);
	if (us->fd >= 0) {
		close(us->fd);
		us->fd = -1;
	}
}

void uh_node_destructor(void *data)
{
	auto *n = static_cast<uh_node *>(data);
	n->calls.~atomic();
	n->gone.~atomic();
}

void udp_helper_destructor(void *data)
{
	auto *uh = static_cast<struct udp_helper *>(data);

	mtx_lock(uh->lock);
	uh->node->gone.store(true, std::memory_order_seq_cst);
	if (uh->node->le.list) {
		list_unlink(&uh->node->le);
		mem_deref(uh->node); // the list's reference
	}
	mtx_unlock(uh->lock);
	wait_for_calls(uh->node);

	mem_deref(uh->node);
	mem_deref(uh->lock);
}

bool sort_layer(struct le *le1, struct le *le2, void *)
{
	// Neighbours change places only when the left one has the greater layer.
	return static_cast<uh_node *>(le1->data)->layer <= static_cast<uh_node *>(le2->data)->layer;
}

} // namespace

int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh, void *arg)
{
	if (!usp)
		return RV_EINVAL;

	auto *us = static_cast<struct udp_sock *>(mem_zalloc(sizeof(struct udp_sock), udp_sock_destructor));
	if (!us)
		return RV_ENOMEM;
	list_init(&us->helpers);
	us->fd = -1;

	int err = mutex_alloc(&us->lock);
	if (err) {
		mem_deref(us);
		return err;
	}

	char host[64] = "";
	char serv[8] = "0";
	struct addrinfo hints = {};
	hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_protocol = IPPROTO_UDP;
	if (local) {
		(void)base_snprintf(host, sizeof(host), "%H", sa_print_addr, local); // sized for any address
		(void)base_snprintf(serv, sizeof(serv), "%u", (unsigned)sa_port(local));
		hints.ai_family = sa_af(local);
	}

	struct addrinfo *res = nullptr;
	const int gerr = getaddrinfo(local ? host : nullptr, serv, &hints, &res);
	if (gerr) {
		dbg_printf(DBG_WARNING, "udp: listen: getaddrinfo: %s:%s (%s)\n", host, serv, gai_strerror(gerr));
		mem_deref(us);
		return RV_EADDRNOTAVAIL;
	}

	err = 0;
	for (const struct addrinfo *r = res; r && us->fd < 0; r = r->ai_next) {
		const int fd = socket(r->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
		if (fd < 0) {
			err = base_errno();
			continue;
		}
		const int nerr = net_sockopt_blocking_set(fd, false);
		if (nerr) {
			dbg_printf(DBG_WARNING, "udp: udp listen: nonblock set: %m\n", nerr);
			close(fd);
			err = nerr;
			continue;
		}
		if (r->ai_family == AF_INET6)
			(void)net_sockopt_v6only(fd, false);
		if (bind(fd, r->ai_addr, r->ai_addrlen) < 0) {
			err = base_errno();
			close(fd);
			continue;
		}
		us->fd = fd;
	}
	freeaddrinfo(res);

	if (us->fd < 0) {
		mem_deref(us);
		return err ? err : RV_EADDRNOTAVAIL;
	}

	err = fd_listen(&us->fhs, us->fd, FD_READ, udp_read, us);
	if (err) {
		us->fhs = fd_close(us->fhs);
		mem_deref(us);
		return err;
	}

	us->rh = rh ? rh : dummy_recv;
	us->arg = arg;
	us->rxsz = UDP_RXSZ_DEFAULT;
	*usp = us;
	return 0;
}

int udp_connect(struct udp_sock *us, const struct sa *peer)
{
	if (!us || !peer)
		return RV_EINVAL;
	if (connect(us->fd, &peer->u.sa, peer->len) < 0)
		return base_errno();
	us->conn = true;
	return 0;
}

int udp_send(struct udp_sock *us, const struct sa *dst, struct mbuf *mb)
{
	if (!us || !dst || !mb)
		return RV_EINVAL;
	return send_from(us, dst, mb, nullptr);
}

int udp_send_helper(struct udp_sock *us, const struct sa *dst, struct mbuf *mb, struct udp_helper *uh)
{
	if (!us || !dst || !mb || !uh)
		return RV_EINVAL;
	return send_from(us, dst, mb, uh->node);
}

void udp_recv_helper(struct udp_sock *us, const struct sa *src, struct mbuf *mb, struct udp_helper *uh)
{
	if (!us || !src || !mb)
		return;
	recv_from(us, src, mb, uh ? uh->node : nullptr);
}

int udp_register_helper(struct udp_helper **uhp, struct udp_sock *us, int layer, udp_helper_send_h *sh,
	udp_helper_recv_h *rh, void *arg)
{
	if (!us)
		return RV_EINVAL;

	auto *uh = static_cast<struct udp_helper *>(mem_zalloc(sizeof(struct udp_helper), nullptr));
	if (!uh)
		return RV_ENOMEM;
	auto *node = static_cast<uh_node *>(mem_zalloc(sizeof(uh_node), uh_node_destructor));
	if (!node) {
		mem_deref(uh);
		return RV_ENOMEM;
	}
	new (&node->gone) std::atomic<bool>(false);
	new (&node->calls) std::atomic<unsigned>(0);
	node->layer = layer;
	node->sh = sh ? sh : helper_send_none;
	node->rh = rh ? rh : helper_recv_none;
	node->arg = arg;

	uh->node = static_cast<uh_node *>(mem_ref(node));
	uh->lock = static_cast<mtx_t *>(mem_ref(us->lock));
	mem_destructor(uh, udp_helper_destructor);

	mtx_lock(us->lock);
	list_append(&us->helpers, &node->le, node); // the list keeps the first reference
	list_sort(&us->helpers, sort_layer, nullptr);
	mtx_unlock(us->lock);

	if (uhp)
		*uhp = uh;
	return 0;
}

int udp_local_get(const struct udp_sock *us, struct sa *local)
{
	if (!us || !local)
		return RV_EINVAL;
	std::memset(local, 0, sizeof(*local));
	local->len = sizeof(local->u);
	if (getsockname(us->fd, &local->u.sa, &local->len) < 0)
		return base_errno();
	return 0;
}

int udp_sockbuf_set(struct udp_sock *us, int size)
{
	if (!us)
		return RV_EINVAL;
	if (us->fd < 0)
		return 0;

	int err = 0;
	if (setsockopt(us->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
		err |= base_errno();
	if (setsockopt(us->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
		err |= base_errno();
	return err;
}

int udp_settos(struct udp_sock *us, int tos)
{
	if (!us)
		return RV_EINVAL;
	if (us->fd < 0)
		return 0;

	struct sa local;
	int err = udp_local_get(us, &local);
	if (err)
		return err;

	switch (sa_af(&local)) {
	case AF_INET:
		if (setsockopt(us->fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0)
			return base_errno();
		return 0;
	case AF_INET6:
		if (setsockopt(us->fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) != 0)
			return base_errno();
		// A dual-stack socket carries IPv4 datagrams too, which take IP_TOS.
		(void)setsockopt(us->fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
		return 0;
	default:
		return 0;
	}
}

void udp_rxsz_set(struct udp_sock *us, size_t rxsz)
{
	if (us)
		us->rxsz = rxsz;
}

void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg)
{
	if (!us)
		return;
	us->rh = rh ? rh : dummy_recv;
	us->arg = arg;
}

int udp_sock_fd(const struct udp_sock *us)
{
	return us ? us->fd : -1;
}

void udp_thread_detach(struct udp_sock *us)
{
	if (us)
		us->fhs = fd_close(us->fhs);
}

void udp_close(struct udp_sock *us)
{
	if (!us)
		return;
	us->fhs = fd_close(us->fhs);
	if (us->fd >= 0) {
		close(us->fd);
		us->fd = -1;
	}
}

namespace {

// Copies what the stack sets on its sockets from one descriptor to another.
void copy_options(int from, int to, int to_af)
{
	int v = 0;
	socklen_t len = sizeof(v);
	// The kernel reports the doubled size it keeps.
	if (getsockopt(from, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 && v > 0) {
		v /= 2;
		(void)setsockopt(to, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
	}
	len = sizeof(v);
	if (getsockopt(from, SOL_SOCKET, SO_SNDBUF, &v, &len) == 0 && v > 0) {
		v /= 2;
		(void)setsockopt(to, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
	}
	len = sizeof(v);
	if (getsockopt(from, SOL_SOCKET, SO_PRIORITY, &v, &len) == 0)
		(void)setsockopt(to, SOL_SOCKET, SO_PRIORITY, &v, sizeof(v));
	int tos = 0;
	len = sizeof(tos);
	if (getsockopt(from, IPPROTO_IP, IP_TOS, &tos, &len) != 0) {
		len = sizeof(tos);
		if (getsockopt(from, IPPROTO_IPV6, IPV6_TCLASS, &tos, &len) != 0)
			tos = 0;
	}
	if (!tos)
		return;
	if (to_af == AF_INET6)
		(void)setsockopt(to, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
	(void)setsockopt(to, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
}

} // namespace

int udp_rebind(struct udp_sock *us, const struct sa *local)
{
	if (!us || !local || us->fd < 0)
		return RV_EINVAL;
	const int af = sa_af(local);
	if (af != AF_INET && af != AF_INET6)
		return RV_EINVAL;

	struct sa peer;
	bool reconnect = false;
	if (us->conn) {
		std::memset(&peer, 0, sizeof(peer));
		peer.len = sizeof(peer.u);
		reconnect = getpeername(us->fd, &peer.u.sa, &peer.len) == 0;
	}

	const int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (fd < 0)
		return base_errno();
	int err = net_sockopt_blocking_set(fd, false);
	if (!err) {
		if (af == AF_INET6)
			(void)net_sockopt_v6only(fd, false);
		copy_options(us->fd, fd, af);
		if (bind(fd, &local->u.sa, local->len) < 0)
			err = base_errno();
	}
	if (!err && reconnect && connect(fd, &peer.u.sa, peer.len) < 0)
		err = base_errno();
	if (err) {
		close(fd);
		return err;
	}

	// The old description leaves the poll set before the number is reused.
	const bool watched = us->fhs != nullptr;
	us->fhs = fd_close(us->fhs);
	if (dup3(fd, us->fd, O_CLOEXEC) < 0) {
		err = base_errno();
		close(fd);
		if (watched)
			(void)fd_listen(&us->fhs, us->fd, FD_READ, udp_read, us);
		return err;
	}
	close(fd);
	if (watched) {
		err = fd_listen(&us->fhs, us->fd, FD_READ, udp_read, us);
		if (err)
			us->fhs = fd_close(us->fhs);
	}
	return err;
}

int udp_thread_attach(struct udp_sock *us)
{
	if (!us || us->fd < 0)
		return 0;
	const int err = fd_listen(&us->fhs, us->fd, FD_READ, udp_read, us);
	if (err)
		us->fhs = fd_close(us->fhs);
	return err;
}

void udp_flush(const struct udp_sock *us)
{
	if (!us || us->fd < 0)
		return;
	uint8_t buf[FLUSH_CHUNK];
	while (recv(us->fd, buf, sizeof(buf), 0) > 0) {
	}
}
