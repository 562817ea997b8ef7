// TCP: loopback echo through layered helpers, delayed establishment,
// back-pressure, refused connects, resets and half-closes, pending
// connections, address reuse and the descriptor limit.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class TcpLoop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&guard_);
		base_close();
	}

	// Runs the loop until base_cancel() or limit_ms; true when cancelled.
	bool run(uint64_t limit_ms = 5000)
	{
		expired_ = false;
		tmr_start(&guard_, limit_ms, on_guard, this);
		EXPECT_EQ(0, base_main(nullptr));
		tmr_cancel(&guard_);
		return !expired_;
	}

	static void on_guard(void *arg)
	{
		static_cast<TcpLoop *>(arg)->expired_ = true;
		base_cancel();
	}

	struct tmr guard_ = {};
	bool expired_ = false;
};

std::string text_of(const struct mbuf *mb)
{
	return std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
}

int send_text(struct tcp_conn *tc, const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
	mb->pos = 0;
	const int err = tcp_send(tc, mb);
	mem_deref(mb);
	return err;
}

// A listening socket on loopback that hands each connection to a Peer.
struct Peer {
	struct tcp_conn *tc = nullptr;
	std::string got;
	int closed = -1; // close handler's error, -1 before
	bool established = false;
	std::string cancel_on; // cancel the loop when got ends with this
	bool cancel_on_close = true;
	bool echo = false;

	~Peer() { mem_deref(tc); }

	static void estab(void *arg) { static_cast<Peer *>(arg)->established = true; }
	static void recv(struct mbuf *mb, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		p->got += text_of(mb);
		if (p->echo) {
			EXPECT_EQ(0, tcp_send(p->tc, mb));
		}
		if (!p->cancel_on.empty() && p->got.size() >= p->cancel_on.size() &&
			p->got.compare(p->got.size() - p->cancel_on.size(), p->cancel_on.size(), p->cancel_on) == 0)
			base_cancel();
	}
	static void close(int err, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		p->closed = err;
		if (p->cancel_on_close)
			base_cancel();
	}
};

struct Server {
	struct tcp_sock *ts = nullptr;
	struct sa addr;
	Peer peer;
	int accepted = 0;

	explicit Server(tcp_conn_h *ch = on_conn)
	{
		struct sa local = loopback();
		EXPECT_EQ(0, tcp_listen(&ts, &local, ch, this));
		EXPECT_EQ(0, tcp_sock_local_get(ts, &addr));
	}
	~Server() { mem_deref(ts); }

	static void on_conn(const struct sa *, void *arg)
	{
		auto *s = static_cast<Server *>(arg);
		++s->accepted;
		s->peer.tc = static_cast<struct tcp_conn *>(mem_deref(s->peer.tc));
		EXPECT_EQ(0, tcp_accept(&s->peer.tc, s->ts, Peer::estab, Peer::recv, Peer::close, &s->peer));
	}
};

// A blocking plain socket connected to addr.
int raw_connect(const struct sa *addr)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, &addr->u.sa, addr->len) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

// The descriptor whose local address is `local` (and listening or not).
int find_fd(const struct sa *local, bool listening)
{
	for (int fd = 0; fd < 1024; ++fd) {
		struct sa s;
		std::memset(&s, 0, sizeof(s));
		s.len = sizeof(s.u);
		if (getsockname(fd, &s.u.sa, &s.len) != 0 || !sa_cmp(&s, local, SA_ALL))
			continue;
		int acc = 0;
		socklen_t len = sizeof(acc);
		if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && (acc != 0) == listening)
			return fd;
	}
	return -1;
}

} // namespace

TEST_F(TcpLoop, EchoThroughLayeredHelpers)
{
	// Server connection: layer 10 upper-cases what arrives and records what
	// leaves; layer 20 answers "PING" itself with "pong", sent from below it.
	struct Layers {
		std::vector<std::string> log;
		struct tcp_conn *tc = nullptr;
		struct tcp_helper *h10 = nullptr, *h20 = nullptr;
	};
	static Layers L;
	L = Layers{};

	tcp_conn_h *accept_with_helpers = [](const struct sa *peer, void *arg) {
		auto *s = static_cast<Server *>(arg);
		Server::on_conn(peer, s);
		L.tc = s->peer.tc;
		ASSERT_EQ(0, tcp_register_helper(
				     &L.h20, L.tc, 20, nullptr,
				     [](int *, struct mbuf *, void *) {
					     L.log.push_back("send 20");
					     return false;
				     },
				     [](int *, struct mbuf *mb, bool *, void *) {
					     if (text_of(mb) != "PING")
						     return false;
					     struct mbuf *pong = mbuf_alloc(8);
					     EXPECT_EQ(0, mbuf_write_str(pong, "pong"));
					     pong->pos = 0;
					     EXPECT_EQ(0, tcp_send_helper(L.tc, pong, L.h20));
					     mem_deref(pong);
					     return true;
				     },
				     nullptr));
		ASSERT_EQ(0, tcp_register_helper(
				     &L.h10, L.tc, 10, nullptr,
				     [](int *, struct mbuf *, void *) {
					     L.log.push_back("send 10");
					     return false;
				     },
				     [](int *, struct mbuf *mb, bool *, void *) {
					     for (size_t i = mb->pos; i < mb->end; ++i)
						     mb->buf[i] = static_cast<uint8_t>(std::toupper(mb->buf[i]));
					     return false;
				     },
				     nullptr));
	};
	Server srv(accept_with_helpers);
	srv.peer.echo = true;

	// Client: sends "hello", then "ping" once the echo is back.
	struct Client {
		struct tcp_conn *tc = nullptr;
		std::string got;
		bool established = false;
		~Client() { mem_deref(tc); }
	} cli;
	ASSERT_EQ(0, tcp_connect(
			     &cli.tc, &srv.addr,
			     [](void *arg) {
				     auto *c = static_cast<Client *>(arg);
				     c->established = true;
				     EXPECT_FALSE(tcp_sendq_used(c->tc));
				     EXPECT_EQ(0, send_text(c->tc, "hello"));
			     },
			     [](struct mbuf *mb, void *arg) {
				     auto *c = static_cast<Client *>(arg);
				     c->got += text_of(mb);
				     if (c->got == "HELLO")
					     EXPECT_EQ(0, send_text(c->tc, "ping"));
				     else if (c->got == "HELLOpong")
					     base_cancel();
			     },
			     nullptr, &cli));

	ASSERT_TRUE(run());
	EXPECT_TRUE(cli.established);
	EXPECT_TRUE(srv.peer.established);
	EXPECT_EQ("HELLOpong", cli.got);
	EXPECT_EQ("HELLO", srv.peer.got); // "PING" never reached the owner
	EXPECT_EQ((std::vector<std::string>{"send 20", "send 10", "send 10"}), L.log);

	struct sa peer_of_client, local_of_client, srv_peer;
	ASSERT_EQ(0, tcp_conn_peer_get(cli.tc, &peer_of_client));
	ASSERT_EQ(0, tcp_conn_local_get(cli.tc, &local_of_client));
	EXPECT_TRUE(sa_cmp(&peer_of_client, &srv.addr, SA_ALL));
	ASSERT_EQ(0, tcp_conn_peer_get(srv.peer.tc, &srv_peer));
	EXPECT_TRUE(sa_cmp(&srv_peer, &local_of_client, SA_ALL));

	// A released helper is out of the walks.
	L.h20 = static_cast<struct tcp_helper *>(mem_deref(L.h20));
	L.log.clear();
	cli.got.clear();
	srv.peer.got.clear();
	tcp_set_handlers(
		cli.tc, nullptr,
		[](struct mbuf *mb, void *arg) {
			auto *c = static_cast<Client *>(arg);
			c->got += text_of(mb);
			if (c->got == "PING")
				base_cancel();
		},
		nullptr, &cli);
	ASSERT_EQ(0, send_text(cli.tc, "ping"));
	ASSERT_TRUE(run());
	EXPECT_EQ("PING", srv.peer.got);
	EXPECT_EQ((std::vector<std::string>{"send 10"}), L.log);
	mem_deref(L.h10);
}

TEST_F(TcpLoop, HelperDelaysEstablishment)
{
	// Like a handshake layer: the client's helper takes over establishment
	// and announces it when "HS\n" arrives; the owner is told before it sees
	// the data that followed in the same read.
	static std::vector<std::string> log;
	log.clear();

	// The server adopts the connection with its own handlers and speaks
	// first, once its side is established.
	Server srv([](const struct sa *, void *arg) {
		auto *s = static_cast<Server *>(arg);
		ASSERT_EQ(0, tcp_accept(&s->peer.tc, s->ts, nullptr, nullptr, nullptr, nullptr));
		tcp_set_handlers(
			s->peer.tc,
			[](void *a) {
				auto *p = static_cast<Peer *>(a);
				p->established = true;
				EXPECT_EQ(0, send_text(p->tc, "HS\ndata"));
			},
			Peer::recv, Peer::close, &s->peer);
	});
	srv.peer.cancel_on_close = false;

	struct Client {
		struct tcp_conn *tc = nullptr;
		struct tcp_helper *th = nullptr;
		~Client()
		{
			mem_deref(th);
			mem_deref(tc);
		}
	} cli;
	ASSERT_EQ(0, tcp_connect(
			     &cli.tc, &srv.addr, [](void *) { log.push_back("owner estab"); },
			     [](struct mbuf *mb, void *) {
				     log.push_back("owner recv " + text_of(mb));
				     base_cancel();
			     },
			     nullptr, &cli));
	ASSERT_EQ(0, tcp_register_helper(
			     &cli.th, cli.tc, 5,
			     [](int *, bool active, void *) {
				     log.push_back(std::string("helper estab active=") + (active ? "1" : "0"));
				     return true;
			     },
			     nullptr,
			     [](int *, struct mbuf *mb, bool *estab, void *) {
				     if (text_of(mb).rfind("HS\n", 0) == 0) {
					     mbuf_advance(mb, 3);
					     *estab = true;
				     }
				     return false;
			     },
			     nullptr));

	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"helper estab active=1", "owner estab", "owner recv data"}), log);
	EXPECT_TRUE(srv.peer.established);
}

TEST_F(TcpLoop, BackPressure)
{
	// A peer that reads nothing: the kernel takes what fits, the queue takes
	// up to 512 KiB more, then sends are refused with ENOSPC and the
	// connection stays open. Once the peer reads, every accepted byte
	// arrives in order.
	const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(lfd, 0);
	const int small = 4096;
	setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	struct sa addr = loopback();
	ASSERT_EQ(0, bind(lfd, &addr.u.sa, addr.len));
	ASSERT_EQ(0, listen(lfd, 1));
	addr.len = sizeof(addr.u);
	ASSERT_EQ(0, getsockname(lfd, &addr.u.sa, &addr.len));

	struct Client {
		struct tcp_conn *tc = nullptr;
		int closed = -1;
		~Client() { mem_deref(tc); }
	} cli;
	ASSERT_EQ(0, tcp_connect(
			     &cli.tc, &addr, nullptr, nullptr,
			     [](int err, void *arg) { static_cast<Client *>(arg)->closed = err; }, &cli));
	EXPECT_FALSE(tcp_sendq_used(cli.tc));

	// Bytes are numbered so that order and completeness can be checked.
	size_t total = 0;
	auto chunk = [&](size_t n) {
		struct mbuf *mb = mbuf_alloc(n);
		for (size_t i = 0; i < n; ++i)
			EXPECT_EQ(0, mbuf_write_u8(mb, static_cast<uint8_t>((total + i) % 251)));
		mb->pos = 0;
		const int err = tcp_send(cli.tc, mb);
		EXPECT_EQ(0u, mb->pos); // the caller's buffer is left as it was
		mem_deref(mb);
		if (!err)
			total += n;
		return err;
	};

	// Fill the kernel until something is queued (the connect may still be
	// in progress: the queue then waits for it).
	const size_t piece = 16384;
	int err = 0;
	for (int i = 0; i < 10000 && !tcp_sendq_used(cli.tc); ++i)
		ASSERT_EQ(0, err = chunk(piece));
	ASSERT_TRUE(tcp_sendq_used(cli.tc));

	// Less than one piece is queued now; the queue takes up to 512 KiB.
	int queued_pieces = 0;
	while ((err = chunk(piece)) == 0)
		++queued_pieces;
	EXPECT_EQ(RV_ENOSPC, err);
	EXPECT_GE(queued_pieces, static_cast<int>((TCP_TXQSZ_MAX - piece) / piece));
	EXPECT_LE(queued_pieces, static_cast<int>(TCP_TXQSZ_MAX / piece));
	EXPECT_EQ(RV_ENOSPC, chunk(TCP_TXQSZ_MAX));

	// The peer starts reading on another thread.
	// Its reads time out, so a stalled queue fails the test instead of
	// hanging it.
	std::thread reader([&, expect = total] {
		const int fd = accept(lfd, nullptr, nullptr);
		ASSERT_GE(fd, 0);
		struct timeval tv = {12, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		std::vector<uint8_t> buf(65536);
		size_t got = 0;
		bool in_order = true;
		while (got < expect) {
			const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
			if (n <= 0)
				break;
			for (ssize_t i = 0; i < n; ++i)
				in_order &= buf[i] == static_cast<uint8_t>((got + i) % 251);
			got += static_cast<size_t>(n);
		}
		EXPECT_EQ(expect, got);
		EXPECT_TRUE(in_order);
		::close(fd);
	});

	// The send-ready handler runs once the queue is empty.
	ASSERT_EQ(0, tcp_set_send(cli.tc, [](void *arg) {
		auto *c = static_cast<Client *>(arg);
		EXPECT_FALSE(tcp_sendq_used(c->tc));
		EXPECT_EQ(0, tcp_set_send(c->tc, nullptr));
		base_cancel();
	}));
	const bool drained = run(10000);
	reader.join();
	::close(lfd);
	EXPECT_TRUE(drained);
	EXPECT_EQ(-1, cli.closed);
}

TEST_F(TcpLoop, RefusedConnectReachesCloseHandler)
{
	// A port nobody listens on.
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sa addr = loopback();
	ASSERT_EQ(0, bind(fd, &addr.u.sa, addr.len));
	addr.len = sizeof(addr.u);
	ASSERT_EQ(0, getsockname(fd, &addr.u.sa, &addr.len));
	::close(fd);

	Peer p;
	ASSERT_EQ(0, tcp_connect(&p.tc, &addr, Peer::estab, Peer::recv, Peer::close, &p));
	ASSERT_TRUE(run());
	EXPECT_EQ(RV_ECONNREFUSED, p.closed);
	EXPECT_FALSE(p.established);
	EXPECT_EQ(RV_ENOTCONN, send_text(p.tc, "late"));
}

TEST_F(TcpLoop, PeerHalfCloseAndReset)
{
	// Half-close: data before the FIN arrives, then the close handler with 0.
	{
		Server srv;
		const int fd = raw_connect(&srv.addr);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(3, ::send(fd, "bye", 3, 0));
		ASSERT_EQ(0, shutdown(fd, SHUT_WR));
		ASSERT_TRUE(run());
		EXPECT_EQ("bye", srv.peer.got);
		EXPECT_EQ(0, srv.peer.closed);
		EXPECT_EQ(RV_ENOTCONN, send_text(srv.peer.tc, "x"));
		::close(fd);
	}

	// Reset: the close handler gets ECONNRESET, and may release the
	// connection from inside.
	{
		Server srv;
		static Peer *peer;
		peer = &srv.peer;
		const int fd = raw_connect(&srv.addr);
		ASSERT_GE(fd, 0);
		// Wait for the accept, then reset.
		srv.peer.cancel_on = "hi";
		ASSERT_EQ(2, ::send(fd, "hi", 2, 0));
		ASSERT_TRUE(run());
		tcp_set_handlers(
			srv.peer.tc, nullptr, Peer::recv,
			[](int err, void *) {
				peer->closed = err;
				peer->tc = static_cast<struct tcp_conn *>(mem_deref(peer->tc));
				base_cancel();
			},
			&srv.peer);
		struct linger lg = {1, 0};
		ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
		::close(fd);
		ASSERT_TRUE(run());
		EXPECT_EQ(RV_ECONNRESET, srv.peer.closed);
		EXPECT_EQ(nullptr, srv.peer.tc);
	}
}

TEST_F(TcpLoop, UnansweredConnectionClosedByTheNext)
{
	struct Lazy {
		struct tcp_sock *ts = nullptr;
		int calls = 0;
		Peer peer;
		~Lazy() { mem_deref(ts); }
	} srv;
	struct sa local = loopback();
	ASSERT_EQ(0, tcp_listen(
			     &srv.ts, &local,
			     [](const struct sa *, void *arg) {
				     auto *s = static_cast<Lazy *>(arg);
				     if (++s->calls == 2) { // the first is left pending
					     EXPECT_EQ(0, tcp_accept(&s->peer.tc, s->ts, Peer::estab, Peer::recv,
								  Peer::close, &s->peer));
				     }
			     },
			     &srv));
	struct sa addr;
	ASSERT_EQ(0, tcp_local_get(srv.ts, &addr));

	Peer first, second;
	second.cancel_on_close = false;
	ASSERT_EQ(0, tcp_connect(&first.tc, &addr, Peer::estab, Peer::recv, Peer::close, &first));
	first.cancel_on_close = false;
	// Let the first arrive and stay pending.
	tmr_start(
		&guard_, 200, [](void *) { base_cancel(); }, nullptr);
	EXPECT_EQ(0, base_main(nullptr));
	EXPECT_EQ(1, srv.calls);
	EXPECT_EQ(-1, first.closed);

	first.cancel_on_close = true;
	ASSERT_EQ(0, tcp_connect(&second.tc, &addr, Peer::estab, Peer::recv, Peer::close, &second));
	ASSERT_TRUE(run());
	EXPECT_EQ(2, srv.calls);
	EXPECT_EQ(0, first.closed);
	EXPECT_EQ(-1, second.closed);

	// Reject closes at once.
	tcp_reject(srv.ts);
	EXPECT_EQ(RV_EINVAL, tcp_accept(&second.tc, srv.ts, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(TcpLoop, ListeningSocketReusesAddressNotPort)
{
	Server srv;
	const int fd = find_fd(&srv.addr, true);
	ASSERT_GE(fd, 0);
	int v = 0;
	socklen_t len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len));
	EXPECT_EQ(1, v);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len));
	EXPECT_EQ(0, v);

	// So a second listener cannot share the port.
	DbgCapture cap;
	struct tcp_sock *ts = nullptr;
	EXPECT_EQ(RV_EADDRINUSE, tcp_listen(&ts, &srv.addr, Server::on_conn, nullptr));
	EXPECT_EQ(nullptr, ts);
	EXPECT_NE(std::string::npos,
		cap.text().find("tcp: sock_bind: bind: Address already in use [48] (af=2, 127.0.0.1:"));

	// Type of service on the listening descriptor.
	ASSERT_EQ(0, tcp_settos(srv.ts, 0xb8));
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len));
	EXPECT_EQ(0xb8, v);
}

TEST_F(TcpLoop, ConnectBindAndOptions)
{
	Server srv;
	srv.peer.cancel_on_close = false;
	srv.peer.cancel_on = "x";

	Peer p;
	struct sa local = loopback();
	ASSERT_EQ(0, tcp_connect_bind(&p.tc, &srv.addr, nullptr, nullptr, Peer::close, &local, &p));
	ASSERT_EQ(0, send_text(p.tc, "x"));
	ASSERT_TRUE(run());

	struct sa mine;
	ASSERT_EQ(0, tcp_conn_local_get(p.tc, &mine));
	EXPECT_TRUE(sa_cmp(&mine, &local, SA_ADDR));
	ASSERT_EQ(0, tcp_conn_settos(p.tc, 0x88));
	const int fd = find_fd(&mine, false);
	ASSERT_GE(fd, 0);
	int v = 0;
	socklen_t len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len));
	EXPECT_EQ(0x88, v);

	DbgCapture cap;
	struct mbuf *mb = mbuf_alloc(8);
	EXPECT_EQ(RV_EINVAL, tcp_send(p.tc, mb));
	mem_deref(mb);
	EXPECT_EQ("tcp: send: empty mbuf (pos=0 end=0)\n", cap.text());

	struct tcp_conn *tc = nullptr;
	struct sa noport = loopback(0);
	EXPECT_EQ(RV_EINVAL, tcp_connect(&tc, &noport, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tcp_conn_alloc(&tc, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tcp_send(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tcp_set_send(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, tcp_register_helper(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
	EXPECT_FALSE(tcp_sendq_used(nullptr));

	// Binding to an address this host does not have.
	struct sa foreign;
	EXPECT_EQ(0, sa_set_str(&foreign, "203.0.113.254", 0));
	EXPECT_EQ(RV_EADDRNOTAVAIL, tcp_connect_bind(&tc, &srv.addr, nullptr, nullptr, nullptr, &foreign, nullptr));
	EXPECT_EQ(nullptr, tc);
}

TEST_F(TcpLoop, DescriptorLimitGivesEmfile)
{
	// In a child with the open-file limit at its current use.
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		const int spare = dup(0);
		if (spare < 0)
			_exit(10);
		::close(spare);
		struct rlimit rl = {static_cast<rlim_t>(spare), static_cast<rlim_t>(spare)};
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
			_exit(11);

		struct sa peer = loopback(9);
		struct tcp_conn *tc = nullptr;
		if (tcp_conn_alloc(&tc, &peer, nullptr, nullptr, nullptr, nullptr) != RV_EMFILE)
			_exit(12);
		struct tcp_sock *ts = nullptr;
		struct sa local = loopback();
		if (tcp_sock_alloc(&ts, &local, nullptr, nullptr) != RV_EMFILE)
			_exit(13);
		struct udp_sock *us = nullptr;
		if (udp_listen(&us, &local, nullptr, nullptr) != RV_EMFILE)
			_exit(14);
		_exit(0);
	}
	int st = 0;
	ASSERT_EQ(pid, waitpid(pid, &st, 0));
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(0, WEXITSTATUS(st));
}
