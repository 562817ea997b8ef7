// UDP sockets: loopback echo through layered helpers, helper order, address
// rewriting, connected sends, oversized datagrams, moving between loops and
// releasing helpers while other threads send.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class UdpLoop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		tmr_cancel(&guard_);
		base_close();
	}

	// Runs the loop until base_cancel() or limit_ms; true when cancelled.
	bool run(uint64_t limit_ms = 3000)
	{
		expired_ = false;
		tmr_start(&guard_, limit_ms, on_guard, this);
		EXPECT_EQ(0, base_main(nullptr));
		tmr_cancel(&guard_);
		return !expired_;
	}

	// Runs the loop for a while (lets queued datagrams arrive).
	void settle(uint64_t ms = 50) { run(ms); }

	static void on_guard(void *arg)
	{
		static_cast<UdpLoop *>(arg)->expired_ = true;
		base_cancel();
	}

	struct tmr guard_ = {};
	bool expired_ = false;
};

struct sa local_of(struct udp_sock *us)
{
	struct sa sa;
	EXPECT_EQ(0, udp_local_get(us, &sa));
	return sa;
}

int send_text(struct udp_sock *us, const struct sa *dst, const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
	mb->pos = 0;
	const int err = udp_send(us, dst, mb);
	mem_deref(mb);
	return err;
}

std::string text_of(const struct mbuf *mb)
{
	return std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
}

// Received datagrams of one socket.
struct Inbox {
	std::vector<std::string> got;
	std::vector<struct sa> from;
	size_t want = 1; // cancel the loop after this many

	static void recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *in = static_cast<Inbox *>(arg);
		in->got.push_back(text_of(mb));
		in->from.push_back(*src);
		if (in->got.size() >= in->want)
			base_cancel();
	}
};

// A helper that records its calls into a shared log.
struct Tap {
	std::string name;
	std::vector<std::string> *log;
	bool consume_recv = false;
	bool consume_send = false;
	int send_err = 0;

	static bool on_send(int *err, struct sa *, struct mbuf *, void *arg)
	{
		auto *t = static_cast<Tap *>(arg);
		t->log->push_back("send " + t->name);
		*err = t->send_err;
		return t->consume_send;
	}
	static bool on_recv(struct sa *, struct mbuf *, void *arg)
	{
		auto *t = static_cast<Tap *>(arg);
		t->log->push_back("recv " + t->name);
		return t->consume_recv;
	}
};

} // namespace

TEST_F(UdpLoop, EchoThroughLayeredHelpers)
{
	// Server: one helper rewrites each datagram (upper case), one above it
	// consumes datagrams that begin with "drop"; the owner echoes the rest.
	struct Server {
		struct udp_sock *us = nullptr;
		int consumed = 0;
		std::vector<std::string> seen;
	} server;

	Ref<struct udp_sock> srv;
	ASSERT_EQ(0, udp_listen(srv.out(), nullptr, nullptr, nullptr));
	server.us = srv;
	const struct sa srv_local = local_of(srv);
	struct sa srv_addr = loopback(sa_port(&srv_local));

	udp_handler_set(
		srv,
		[](const struct sa *src, struct mbuf *mb, void *arg) {
			auto *s = static_cast<Server *>(arg);
			s->seen.push_back(text_of(mb));
			EXPECT_EQ(0, udp_send(s->us, src, mb));
		},
		&server);

	Ref<struct udp_helper> upper, dropper;
	ASSERT_EQ(0, udp_register_helper(
			     upper.out(), srv, 10, nullptr,
			     [](struct sa *, struct mbuf *mb, void *) {
				     for (size_t i = mb->pos; i < mb->end; ++i)
					     mb->buf[i] = static_cast<uint8_t>(std::toupper(mb->buf[i]));
				     return false;
			     },
			     nullptr));
	ASSERT_EQ(0, udp_register_helper(
			     dropper.out(), srv, 20, nullptr,
			     [](struct sa *, struct mbuf *mb, void *arg) {
				     if (text_of(mb).rfind("DROP", 0) != 0)
					     return false;
				     ++static_cast<Server *>(arg)->consumed;
				     return true;
			     },
			     &server));

	Inbox in;
	in.want = 2;
	Ref<struct udp_sock> cli;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(cli.out(), &any, Inbox::recv, &in));

	ASSERT_EQ(0, send_text(cli, &srv_addr, "hello"));
	ASSERT_EQ(0, send_text(cli, &srv_addr, "drop me"));
	ASSERT_EQ(0, send_text(cli, &srv_addr, "world"));
	ASSERT_TRUE(run());

	EXPECT_EQ((std::vector<std::string>{"HELLO", "WORLD"}), in.got);
	EXPECT_EQ((std::vector<std::string>{"HELLO", "WORLD"}), server.seen);
	EXPECT_EQ(1, server.consumed);
	EXPECT_TRUE(sa_cmp(&in.from[0], &srv_addr, SA_ALL));
}

TEST_F(UdpLoop, HelperOrder)
{
	std::vector<std::string> log;
	Tap a{"10a", &log}, b{"20", &log}, c{"10b", &log};

	Inbox in;
	Ref<struct udp_sock> us;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &any, Inbox::recv, &in));
	struct sa self = local_of(us);

	Ref<struct udp_helper> ha, hb, hc;
	ASSERT_EQ(0, udp_register_helper(ha.out(), us, 10, Tap::on_send, Tap::on_recv, &a));
	ASSERT_EQ(0, udp_register_helper(hb.out(), us, 20, Tap::on_send, Tap::on_recv, &b));
	ASSERT_EQ(0, udp_register_helper(hc.out(), us, 10, Tap::on_send, Tap::on_recv, &c));

	ASSERT_EQ(0, send_text(us, &self, "x"));
	ASSERT_TRUE(run());
	EXPECT_EQ(
		(std::vector<std::string>{"send 20", "send 10b", "send 10a", "recv 10a", "recv 10b", "recv 20"}), log);

	// A released helper is out of both walks.
	log.clear();
	hc.reset();
	in.got.clear();
	ASSERT_EQ(0, send_text(us, &self, "y"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"send 20", "send 10a", "recv 10a", "recv 20"}), log);

	// A helper's send error ends the send before the socket.
	log.clear();
	b.send_err = RV_EPROTO;
	EXPECT_EQ(RV_EPROTO, send_text(us, &self, "z"));
	EXPECT_EQ((std::vector<std::string>{"send 20"}), log);

	// A consumed send returns 0 and reaches nothing below.
	log.clear();
	b.send_err = 0;
	b.consume_send = true;
	EXPECT_EQ(0, send_text(us, &self, "w"));
	settle();
	EXPECT_EQ((std::vector<std::string>{"send 20"}), log);
	EXPECT_EQ(1u, in.got.size());
}

TEST_F(UdpLoop, SendHandlerRewritesDestination)
{
	Inbox meant, redirected;
	Ref<struct udp_sock> a, b, sender;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(a.out(), &any, Inbox::recv, &meant));
	ASSERT_EQ(0, udp_listen(b.out(), &any, Inbox::recv, &redirected));
	ASSERT_EQ(0, udp_listen(sender.out(), &any, nullptr, nullptr));
	struct sa addr_a = local_of(a);
	static struct sa addr_b;
	addr_b = local_of(b);

	// Layer 20 redirects; layer 10 records what it sees.
	static struct sa seen_below;
	Ref<struct udp_helper> top, bottom;
	ASSERT_EQ(0, udp_register_helper(
			     top.out(), sender, 20,
			     [](int *, struct sa *dst, struct mbuf *, void *) {
				     *dst = addr_b;
				     return false;
			     },
			     nullptr, nullptr));
	ASSERT_EQ(0, udp_register_helper(
			     bottom.out(), sender, 10,
			     [](int *, struct sa *dst, struct mbuf *, void *) {
				     seen_below = *dst;
				     return false;
			     },
			     nullptr, nullptr));

	const struct sa before = addr_a;
	ASSERT_EQ(0, send_text(sender, &addr_a, "to a?"));
	ASSERT_TRUE(run());
	EXPECT_EQ(1u, redirected.got.size());
	EXPECT_TRUE(meant.got.empty());
	EXPECT_TRUE(sa_cmp(&seen_below, &addr_b, SA_ALL));
	EXPECT_EQ(0, std::memcmp(&before, &addr_a, sizeof(addr_a)));
}

TEST_F(UdpLoop, ConnectedSocketIgnoresDestination)
{
	Inbox peer, other;
	Ref<struct udp_sock> p, o, c;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(p.out(), &any, Inbox::recv, &peer));
	ASSERT_EQ(0, udp_listen(o.out(), &any, Inbox::recv, &other));
	ASSERT_EQ(0, udp_listen(c.out(), &any, nullptr, nullptr));
	struct sa pa = local_of(p), oa = local_of(o);

	ASSERT_EQ(0, udp_connect(c, &pa));
	ASSERT_EQ(0, send_text(c, &oa, "where?"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"where?"}), peer.got);
	EXPECT_TRUE(other.got.empty());
	EXPECT_EQ(RV_EINVAL, udp_connect(c, nullptr));
}

TEST_F(UdpLoop, OversizedDatagramIsDropped)
{
	Inbox in;
	in.want = 2;
	Ref<struct udp_sock> rx, tx;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(rx.out(), &any, Inbox::recv, &in));
	ASSERT_EQ(0, udp_listen(tx.out(), &any, nullptr, nullptr));
	udp_rxsz_set(rx, 100);
	struct sa ra = local_of(rx);

	ASSERT_EQ(0, send_text(tx, &ra, std::string(100, 'a'))); // fits exactly
	ASSERT_EQ(0, send_text(tx, &ra, std::string(101, 'b'))); // one byte too many
	ASSERT_EQ(0, send_text(tx, &ra, "small"));
	ASSERT_TRUE(run());
	settle();
	ASSERT_EQ(2u, in.got.size());
	EXPECT_EQ(std::string(100, 'a'), in.got[0]);
	EXPECT_EQ("small", in.got[1]);
}

TEST_F(UdpLoop, WildcardSocketTakesIpv4)
{
	Inbox in;
	Ref<struct udp_sock> us, tx;
	ASSERT_EQ(0, udp_listen(us.out(), nullptr, Inbox::recv, &in));
	struct sa la = local_of(us);
	ASSERT_NE(0, sa_port(&la));
	EXPECT_FALSE(sa_isset(&la, SA_ADDR));

	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(tx.out(), &any, nullptr, nullptr));
	struct sa dst = loopback(sa_port(&la));
	ASSERT_EQ(0, send_text(tx, &dst, "v4"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"v4"}), in.got);
}

TEST_F(UdpLoop, HelperProducesDatagrams)
{
	// Layer 10 swallows "wrapped:<x>" and hands "<x>" up itself; layer 20
	// sees only what comes from above layer 10.
	std::vector<std::string> log;
	Tap upper{"20", &log};
	Inbox in;
	Ref<struct udp_sock> us;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &any, Inbox::recv, &in));
	struct sa self = local_of(us);

	struct Unwrap {
		struct udp_sock *us;
		struct udp_helper *uh;
		std::vector<std::string> *log;
	};
	static Unwrap uw;
	Ref<struct udp_helper> lower, top;
	ASSERT_EQ(0, udp_register_helper(
			     lower.out(), us, 10, nullptr,
			     [](struct sa *src, struct mbuf *mb, void *) {
				     const std::string t = text_of(mb);
				     uw.log->push_back("recv 10");
				     if (t.rfind("wrapped:", 0) != 0)
					     return false;
				     struct mbuf *inner = mbuf_alloc(64);
				     EXPECT_EQ(0, mbuf_write_str(inner, t.c_str() + 8));
				     inner->pos = 0;
				     udp_recv_helper(uw.us, src, inner, uw.uh);
				     mem_deref(inner);
				     return true;
			     },
			     nullptr));
	uw = {us, lower, &log};
	ASSERT_EQ(0, udp_register_helper(top.out(), us, 20, Tap::on_send, Tap::on_recv, &upper));

	ASSERT_EQ(0, send_text(us, &self, "wrapped:inner"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"send 20", "recv 10", "recv 20"}), log);
	EXPECT_EQ((std::vector<std::string>{"inner"}), in.got);

	// udp_send_helper starts below the given helper: layer 20 is skipped.
	log.clear();
	struct mbuf *mb = mbuf_alloc(8);
	EXPECT_EQ(0, mbuf_write_str(mb, "down"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send_helper(us, &self, mb, top));
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(RV_EINVAL, udp_send_helper(us, &self, mb, nullptr));
	mem_deref(mb);
	in.got.clear();
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"down"}), in.got);

	// Delivering from no helper starts at the lowest layer.
	log.clear();
	struct mbuf *m2 = mbuf_alloc(8);
	EXPECT_EQ(0, mbuf_write_str(m2, "plain"));
	m2->pos = 0;
	udp_recv_helper(us, &self, m2, nullptr);
	mem_deref(m2);
	EXPECT_EQ((std::vector<std::string>{"recv 10", "recv 20"}), log);
}

TEST_F(UdpLoop, OptionsAndFlush)
{
	Inbox in;
	Ref<struct udp_sock> us, tx;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &any, Inbox::recv, &in));
	ASSERT_EQ(0, udp_listen(tx.out(), &any, nullptr, nullptr));
	const int fd = udp_sock_fd(us);
	ASSERT_GE(fd, 0);

	ASSERT_EQ(0, udp_settos(us, 0xb8));
	int v = 0;
	socklen_t len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len));
	EXPECT_EQ(0xb8, v);

	ASSERT_EQ(0, udp_sockbuf_set(us, 65536));
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len));
	EXPECT_GE(v, 65536);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len));
	EXPECT_GE(v, 65536);

	// Queued datagrams are read and thrown away.
	udp_thread_detach(us);
	struct sa ua = local_of(us);
	for (int i = 0; i < 5; ++i)
		ASSERT_EQ(0, send_text(tx, &ua, std::string(5000, 'f')));
	udp_flush(us);
	ASSERT_EQ(0, udp_thread_attach(us));
	ASSERT_EQ(0, send_text(tx, &ua, "after"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"after"}), in.got);

	EXPECT_EQ(-1, udp_sock_fd(nullptr));
	EXPECT_EQ(RV_EINVAL, udp_listen(nullptr, &any, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, udp_send(us, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, udp_local_get(nullptr, &ua));
	EXPECT_EQ(RV_EINVAL, udp_register_helper(nullptr, nullptr, 0, nullptr, nullptr, nullptr));
}

TEST_F(UdpLoop, ListenFailures)
{
	Ref<struct udp_sock> us;

	// Not an address of this host.
	struct sa foreign;
	EXPECT_EQ(0, sa_set_str(&foreign, "203.0.113.254", 0));
	EXPECT_EQ(RV_EADDRNOTAVAIL, udp_listen(us.out(), &foreign, nullptr, nullptr));
	EXPECT_EQ(nullptr, us.p);

	// A port in use.
	Ref<struct udp_sock> first;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(first.out(), &any, nullptr, nullptr));
	struct sa taken = local_of(first);
	EXPECT_EQ(RV_EADDRINUSE, udp_listen(us.out(), &taken, nullptr, nullptr));

	// An address the resolver cannot take.
	DbgCapture cap;
	struct sa unset;
	sa_init(&unset, AF_UNSPEC);
	EXPECT_EQ(RV_EADDRNOTAVAIL, udp_listen(us.out(), &unset, nullptr, nullptr));
	EXPECT_EQ(0u, cap.text().rfind("udp: listen: getaddrinfo: ?:0 (", 0)) << cap.text();
}

// A socket closed while still held frees its port at once: the same
// address and port can be bound again; the held socket sends nothing.
TEST_F(UdpLoop, ClosedSocketFreesItsPortWhileHeld)
{
	Inbox in;
	Ref<struct udp_sock> old, tx, fresh;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(old.out(), &any, nullptr, nullptr));
	ASSERT_EQ(0, udp_listen(tx.out(), &any, nullptr, nullptr));
	const struct sa port = local_of(old);
	EXPECT_EQ(RV_EADDRINUSE, udp_listen(fresh.out(), &port, Inbox::recv, &in));

	udp_close(old);
	udp_close(old); // twice: nothing more
	udp_close(nullptr);
	EXPECT_EQ(-1, udp_sock_fd(old));
	ASSERT_EQ(0, udp_listen(fresh.out(), &port, Inbox::recv, &in));
	EXPECT_NE(0, send_text(old, &port, "from the closed one"));
	ASSERT_EQ(0, send_text(tx, &port, "to the new one"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"to the new one"}), in.got);
}

TEST_F(UdpLoop, MovesToAnotherThreadsLoop)
{
	Inbox in;
	Ref<struct udp_sock> us, tx;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &any, Inbox::recv, &in));
	ASSERT_EQ(0, udp_listen(tx.out(), &any, nullptr, nullptr));
	struct sa ua = local_of(us);

	udp_thread_detach(us);

	std::atomic<bool> attached{false};
	std::thread::id rx_thread;
	struct Ctx {
		std::thread::id *id;
		Inbox *in;
	} ctx{&rx_thread, &in};
	udp_handler_set(
		us,
		[](const struct sa *src, struct mbuf *mb, void *arg) {
			auto *c = static_cast<Ctx *>(arg);
			*c->id = std::this_thread::get_id();
			Inbox::recv(src, mb, c->in);
		},
		&ctx);

	std::thread t([&] {
		ASSERT_EQ(0, base_thread_init());
		ASSERT_EQ(0, udp_thread_attach(us));
		attached = true;
		struct tmr guard;
		tmr_init(&guard);
		tmr_start(
			&guard, 3000, [](void *) { base_cancel(); }, nullptr);
		EXPECT_EQ(0, base_main(nullptr));
		tmr_cancel(&guard);
		udp_thread_detach(us);
		base_thread_close();
	});
	while (!attached)
		std::this_thread::yield();
	ASSERT_EQ(0, send_text(tx, &ua, "moved"));
	t.join();

	EXPECT_EQ((std::vector<std::string>{"moved"}), in.got);
	EXPECT_NE(std::this_thread::get_id(), rx_thread);
}

TEST_F(UdpLoop, ReleasingHelpersWhileOthersSend)
{
	// Senders on four threads go through the helper stack while this thread
	// registers and releases helpers. A walk may be inside a helper when its
	// owner releases it; the helper's memory must outlive that call (the
	// sanitizer build checks), and the permanent helper sees every send.
	Ref<struct udp_sock> us, sink;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(sink.out(), &any, nullptr, nullptr));
	ASSERT_EQ(0, udp_listen(us.out(), &any, nullptr, nullptr));
	udp_thread_detach(sink); // nobody reads; the kernel drops what overflows
	struct sa dst = local_of(sink);

	auto on_send = [](int *, struct sa *, struct mbuf *, void *arg) {
		static_cast<std::atomic<int> *>(arg)->fetch_add(1);
		return false;
	};

	std::atomic<int> keep{0};
	Ref<struct udp_helper> base_helper;
	ASSERT_EQ(0, udp_register_helper(base_helper.out(), us, 0, on_send, nullptr, &keep));

	std::atomic<bool> stop{false};
	std::atomic<int> sent{0};
	std::atomic<int> running{0};
	std::vector<std::thread> senders;
	for (int i = 0; i < 4; ++i) {
		senders.emplace_back([&] {
			struct mbuf *mb = mbuf_alloc(32);
			EXPECT_EQ(0, mbuf_write_str(mb, "stress"));
			bool first = true;
			while (!stop) {
				mb->pos = 0;
				const int err = udp_send(us, &dst, mb);
				if (err && err != RV_EAGAIN && err != RV_ENOBUFS)
					ADD_FAILURE() << err;
				sent++;
				if (first) {
					running++;
					first = false;
				}
			}
			mem_deref(mb);
		});
	}
	// Every sender is sending before the first helper comes and goes; on a
	// busy machine the rounds could otherwise all finish before any send.
	while (running < 4)
		std::this_thread::yield();

	// The counters of the short-lived helpers stay until the senders stop.
	// Rounds go on past the first 1500 until a short-lived helper has seen
	// a send (bounded, so a helper that never sees one fails the test).
	std::vector<std::atomic<int>> counts(200000);
	int total = 0;
	for (size_t round = 0; round < counts.size() && (round < 1500 || total == 0); ++round) {
		struct udp_helper *uh = nullptr;
		ASSERT_EQ(
			0, udp_register_helper(&uh, us, static_cast<int>(round % 3), on_send, nullptr, &counts[round]));
		std::this_thread::yield();
		mem_deref(uh);
		total += counts[round].load();
	}
	stop = true;
	for (auto &t : senders)
		t.join();
	total = 0;
	for (auto &c : counts)
		total += c.load();

	EXPECT_GT(total, 0); // the short-lived helpers did see traffic
	EXPECT_GT(sent.load(), 0);
	EXPECT_EQ(sent.load(), keep.load());
}

TEST_F(UdpLoop, ReleasingAHelperWaitsForItsCallsOnOtherThreads)
{
	// A call of the handler running on another thread still uses its arg:
	// the release returns only once that call has ended, so the owner may
	// free the arg right after. A handler that releases its own helper does
	// not wait for itself.
	Ref<struct udp_sock> us, sink;
	struct sa any = loopback();
	ASSERT_EQ(0, udp_listen(sink.out(), &any, nullptr, nullptr));
	ASSERT_EQ(0, udp_listen(us.out(), &any, nullptr, nullptr));
	udp_thread_detach(sink);
	struct sa dst = local_of(sink);

	struct Blocking {
		std::atomic<bool> entered{false};
		std::atomic<bool> may_leave{false};
		std::atomic<int> step{0};
		std::atomic<int> left_at{0};
		static bool on_send(int *, struct sa *, struct mbuf *, void *arg)
		{
			auto *b = static_cast<Blocking *>(arg);
			b->entered = true;
			while (!b->may_leave)
				std::this_thread::yield();
			b->left_at = ++b->step;
			return false;
		}
	};
	Blocking b;
	struct udp_helper *uh = nullptr;
	ASSERT_EQ(0, udp_register_helper(&uh, us, 0, Blocking::on_send, nullptr, &b));
	std::thread sender([&] {
		struct mbuf *mb = mbuf_alloc(16);
		EXPECT_EQ(0, mbuf_write_str(mb, "held"));
		mb->pos = 0;
		EXPECT_EQ(0, udp_send(us, &dst, mb));
		mem_deref(mb);
	});
	while (!b.entered)
		std::this_thread::yield();
	std::atomic<int> released_at{0};
	std::thread releaser([&] {
		mem_deref(uh);
		released_at = ++b.step;
	});
	// Time for a release that does not wait to come back first.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	b.may_leave = true;
	releaser.join();
	sender.join();
	EXPECT_EQ(1, b.left_at.load()) << "the call ended before the release returned";
	EXPECT_EQ(2, released_at.load());

	struct SelfRelease {
		struct udp_helper *uh = nullptr;
		int calls = 0;
		static bool on_send(int *, struct sa *, struct mbuf *, void *arg)
		{
			auto *s = static_cast<SelfRelease *>(arg);
			s->calls++;
			s->uh = static_cast<struct udp_helper *>(mem_deref(s->uh));
			return false;
		}
	};
	SelfRelease self;
	ASSERT_EQ(0, udp_register_helper(&self.uh, us, 0, SelfRelease::on_send, nullptr, &self));
	for (int i = 0; i < 2; ++i) {
		struct mbuf *mb = mbuf_alloc(16);
		EXPECT_EQ(0, mbuf_write_str(mb, "self"));
		mb->pos = 0;
		EXPECT_EQ(0, udp_send(us, &dst, mb));
		mem_deref(mb);
	}
	EXPECT_EQ(1, self.calls) << "released during its first call";
	EXPECT_EQ(nullptr, self.uh);
}

// A socket bound anew to another address keeps its descriptor number, its
// helpers, handler and type of service; it receives and sends only on the
// new address. A failed rebind keeps the old binding.
TEST_F(UdpLoop, RebindMovesTheSocketAndKeepsWhatHangsOnIt)
{
	Inbox in;
	int helper_saw = 0;
	Ref<struct udp_sock> us, tx;
	struct sa first = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &first, Inbox::recv, &in));
	ASSERT_EQ(0, udp_listen(tx.out(), &first, nullptr, nullptr));
	Ref<struct udp_helper> uh;
	ASSERT_EQ(0, udp_register_helper(
			     uh.out(), us, 10, nullptr,
			     [](struct sa *, struct mbuf *, void *arg) {
				     ++*static_cast<int *>(arg);
				     return false;
			     },
			     &helper_saw));
	ASSERT_EQ(0, udp_settos(us, 0xb8));
	const int fd = udp_sock_fd(us);
	const struct sa old_addr = local_of(us);

	struct sa second;
	ASSERT_EQ(0, sa_set_str(&second, "127.0.0.2", sa_port(&old_addr)));
	ASSERT_EQ(0, udp_rebind(us, &second));
	EXPECT_EQ(fd, udp_sock_fd(us));
	const struct sa now = local_of(us);
	EXPECT_TRUE(sa_cmp(&now, &second, SA_ALL)) << "bound to " << sa_port(&now);
	int tos = 0;
	socklen_t len = sizeof(tos);
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len));
	EXPECT_EQ(0xb8, tos);

	// The old address is dead; the new one is watched on the same loop.
	ASSERT_EQ(0, send_text(tx, &old_addr, "to the old address"));
	ASSERT_EQ(0, send_text(tx, &second, "to the new address"));
	ASSERT_TRUE(run());
	settle();
	EXPECT_EQ((std::vector<std::string>{"to the new address"}), in.got);
	EXPECT_EQ(1, helper_saw);

	// What it sends leaves from the new address.
	Inbox back;
	udp_handler_set(tx, Inbox::recv, &back);
	const struct sa tx_addr = local_of(tx);
	ASSERT_EQ(0, send_text(us, &tx_addr, "reply"));
	ASSERT_TRUE(run());
	ASSERT_EQ(1u, back.from.size());
	EXPECT_TRUE(sa_cmp(&back.from[0], &second, SA_ALL));

	// Failures leave the binding as it is.
	struct Bad {
		const char *addr;
		uint16_t port;
		int err;
	};
	const uint16_t taken = sa_port(&tx_addr);
	for (const Bad b : {Bad{"203.0.113.254", 0, RV_EADDRNOTAVAIL}, Bad{"127.0.0.1", taken, RV_EADDRINUSE}}) {
		struct sa a;
		ASSERT_EQ(0, sa_set_str(&a, b.addr, b.port));
		EXPECT_EQ(b.err, udp_rebind(us, &a)) << b.addr << ":" << b.port;
		const struct sa kept = local_of(us);
		EXPECT_TRUE(sa_cmp(&kept, &second, SA_ALL)) << b.addr << ":" << b.port;
	}
	in.got.clear();
	ASSERT_EQ(0, send_text(tx, &second, "still here"));
	ASSERT_TRUE(run());
	EXPECT_EQ((std::vector<std::string>{"still here"}), in.got);

	struct sa unset;
	sa_init(&unset, AF_UNSPEC);
	EXPECT_EQ(RV_EINVAL, udp_rebind(us, &unset));
	EXPECT_EQ(RV_EINVAL, udp_rebind(nullptr, &second));
	EXPECT_EQ(RV_EINVAL, udp_rebind(us, nullptr));
}
