// SIP over TCP: stream framing of accepted connections, CRLF keep-alive,
// oversized and unframed data; sending with connection reuse, queueing
// while connecting, connection route events, flush, address retirement;
// route bindings on live connections.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/tcp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using siptest::Recorder;
using siptest::run_until;

namespace {

// A raw TCP peer: a client connection or a listening socket that accepts
// one connection at a time, recording what arrives and how it closed.
struct RawPeer {
	// Set only by listen(). A peer that merely connects leaves it null, and one test clears it
	// early to free the port.
	struct tcp_sock *ts = nullptr;
	// Owned references, in the order the connections were made or accepted. send() picks one by
	// its index here, and the destructor releases them.
	std::vector<struct tcp_conn *> conns;
	// Bytes from every connection of this peer run together here, since all of them share the same
	// handler argument.
	std::string rx;
	int closes = 0;
	// -1 stands for "not closed yet", so that a close with error 0 can be told from no close.
	int close_err = -1;
	bool connected = false;

	~RawPeer()
	{
		for (auto *c : conns)
			mem_deref(c);
		mem_deref(ts);
	}

	static void estab(void *arg) { static_cast<RawPeer *>(arg)->connected = true; }
	static void recv(struct mbuf *mb, void *arg)
	{
		static_cast<RawPeer *>(arg)->rx.append(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	// Only takes note of the close. The connection object stays in conns until the destructor, so
	// indexes used with send() do not shift.
	static void close(int err, void *arg)
	{
		auto *p = static_cast<RawPeer *>(arg);
		++p->closes;
		p->close_err = err;
	}
	// Accepts with the same three handlers as connect(), so a listening peer and a connecting one
	// record alike. A failed accept is rejected so that the pending connection does not linger.
	static void conn_h(const struct sa *, void *arg)
	{
		auto *p = static_cast<RawPeer *>(arg);
		struct tcp_conn *tc = nullptr;
		if (tcp_accept(&tc, p->ts, estab, recv, close, p))
			tcp_reject(p->ts);
		else
			p->conns.push_back(tc);
	}

	// Binds port 0 so that the system picks a free port, then hands the real address back through
	// addr. Callers need that address as the destination of their sends.
	int listen(struct sa *addr)
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		int err = tcp_listen(&ts, &local, conn_h, this);
		return err ? err : tcp_sock_local_get(ts, addr);
	}

	// Returns as soon as the connect has started. The connected flag follows later from estab,
	// once the event loop has run.
	int connect(const struct sa *peer)
	{
		struct tcp_conn *tc = nullptr;
		const int err = tcp_connect(&tc, peer, estab, recv, close, this);
		if (!err)
			conns.push_back(tc);
		return err;
	}

	// Sends s on connection i. The temporary buffer belongs to this method and is released whether
	// or not tcp_send succeeds. With no connection at that index, conns.at throws.
	int send(const std::string &s, size_t i = 0)
	{
		struct mbuf *mb = siptest::to_mbuf(s);
		const int err = tcp_send(conns.at(i), mb);
		mem_deref(mb);
		return err;
	}
};

// Fixture with a stack that has a single TCP transport on loopback. Requests and responses both go
// through on_msg into kept_, and traces and route events go to rec_. Tests drive the event loop
// with run_until and then look at these records.
class SipTcp : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", nullptr, &rec_));
		// Port 0 again: the port is known only after the transport was added, which is why laddr_
		// is read back before any test connects to it.
		struct sa local;
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_TCP, nullptr));
		sip_set_trace_handler(sip_, Recorder::trace_h);
		sip_set_route_observer(sip_, Recorder::route_h, &rec_);
		ASSERT_EQ(0, sip_listen(&lreq_, sip_, true, on_msg, this));
		ASSERT_EQ(0, sip_listen(&lresp_, sip_, false, on_msg, this));
	}
	// Kept messages and the binding go before the stack, and base_close comes last because
	// everything else rests on base_init. A test that releases one of these members itself must
	// set it to null, or it would be released twice here.
	void TearDown() override
	{
		for (auto *m : kept_)
			mem_deref(m);
		mem_deref(binding_);
		mem_deref(lreq_);
		mem_deref(lresp_);
		mem_deref(sip_);
		base_close();
	}

	// Takes its own reference to each message, so that tests can read it after the callback has
	// returned. kept_ and bodies_ grow together, so the same index names a message and its body.
	static bool on_msg(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipTcp *>(arg);
		t->kept_.push_back(static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		// The buffer's read position stands at the body when the handler runs, so what is left is
		// the body alone, without headers.
		const size_t body = mbuf_get_left(msg->mb);
		t->bodies_.emplace_back(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), body);
		return true;
	}

	// The callback accepts the first entry, which ends the walk, so this yields some connection of
	// the table or null when it is empty. The result is a borrowed pointer without a reference,
	// and it names a definite connection only while there is just one.
	struct sip_conn *only_conn()
	{
		struct le *le = hash_apply(
			sip_->ht_conn, [](struct le *, void *) { return true; }, nullptr);
		return le ? static_cast<struct sip_conn *>(le->data) : nullptr;
	}

	struct sip *sip_ = nullptr;
	struct sa laddr_;
	struct sip_listener *lreq_ = nullptr, *lresp_ = nullptr;
	std::vector<struct sip_msg *> kept_;
	std::vector<std::string> bodies_;
	// Filled by sip_route_binding_from_msg. It sits in the fixture so that TearDown releases it
	// even when an assertion ends the test early.
	struct sip_route_binding *binding_ = nullptr;
	Recorder rec_;
};

TEST_F(SipTcp, StreamFramingTwoMessagesInOneChunkAndBodySplitOverTwo)
{
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(&laddr_));
	ASSERT_TRUE(run_until([&] { return peer.connected; }));

	// The first chunk holds all of a and b without its last four bytes, so b has its full header
	// but only "012345" of a ten-byte body. The second chunk brings "6789".
	const std::string a = siptest::request("MESSAGE", "127.0.0.1", 5060, "TCP", "", "hello");
	const std::string b = siptest::request("INFO", "127.0.0.1", 5060, "TCP", "", "0123456789");
	ASSERT_EQ(0, peer.send(a + b.substr(0, b.size() - 4)));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	// The condition never holds, so the loop runs for the whole time given. This gives a wrongly
	// delivered partial message the chance to show up before the count is checked again.
	run_until([] { return false; }, 30);
	ASSERT_EQ(1u, kept_.size());
	EXPECT_EQ("hello", bodies_[0]);

	ASSERT_EQ(0, peer.send(b.substr(b.size() - 4)));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 2; }));
	EXPECT_EQ("0123456789", bodies_[1]);
	EXPECT_EQ(SIP_TRANSP_TCP, kept_[1]->tp);
	// The message's destination is the address the stack listens on, port included.
	EXPECT_TRUE(sa_cmp(&kept_[1]->dst, &laddr_, SA_ALL));
	EXPECT_NE(nullptr, sip_msg_tcpconn(kept_[1]));

	// The first message still reads its own bytes.
	EXPECT_EQ("hello",
		std::string(reinterpret_cast<const char *>(mbuf_buf(kept_[0]->mb)), mbuf_get_left(kept_[0]->mb)));

	// Traces carry each whole message.
	ASSERT_GE(rec_.traces.size(), 2u);
	EXPECT_EQ(a, rec_.traces[0].text);
	EXPECT_EQ(b, rec_.traces[1].text);
}

TEST_F(SipTcp, CrlfResetsIdleAndDoubleCrlfGetsPong)
{
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(&laddr_));
	// Both ends are awaited: the client can see its connect succeed before the stack has accepted
	// the connection and entered it in its table.
	ASSERT_TRUE(run_until([&] { return peer.connected && only_conn(); }));

	ASSERT_EQ(0, peer.send("\r\n"));
	// A lone CRLF gets no answer. As silence cannot be awaited, the loop runs for a fixed time
	// before rx is checked.
	run_until([] { return false; }, 50);
	EXPECT_EQ("", peer.rx);

	// Two CRLFs in a row are a ping, and the answer is a single CRLF, not an echo of both.
	ASSERT_EQ(0, peer.send("\r\n\r\n"));
	ASSERT_TRUE(run_until([&] { return !peer.rx.empty(); }));
	EXPECT_EQ("\r\n", peer.rx);

	// Keep-alives do not hold a connection that never sent a message: its
	// 10 s timer runs on; after a message they restart the idle time-out.
	struct sip_conn *conn = only_conn();
	ASSERT_NE(nullptr, conn);
	// The timer's remaining time tells the two states apart: at most 10000 ms before the first
	// message, above 800000 ms under the idle time-out.
	EXPECT_LE(tmr_get_expire(&conn->tmr), 10000u);
	ASSERT_EQ(0, peer.send(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	ASSERT_EQ(0, peer.send("\r\n"));
	EXPECT_TRUE(run_until([&] { return tmr_get_expire(&conn->tmr) > 800000u; }));
}

TEST_F(SipTcp, BadFramingClosesTheConnection)
{
	struct Case {
		const char *name;
		std::string data;
	};
	std::string nolen = siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP");
	// 19 is the length of the whole header line: 16 characters up to the digit, the digit, and CR
	// LF. Removing less would leave a stray line end that closes the header early.
	nolen.erase(nolen.find("Content-Length: 0\r\n"), 19);
	std::string badlen = siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP");
	// Replaces 17 characters, the header without its line end, so the rest of the message stays
	// well formed. The value begins with a valid digit, so a parser that stops at the first bad
	// character would read 1.
	badlen.replace(badlen.find("Content-Length: 0"), 17, "Content-Length: 1x");
	std::string hugelen = siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP");
	// 4294967296 is 2^32, one more than 32 bits can hold. Cut to 32 bits it would become 0 and
	// pass for a message with an empty body.
	hugelen.replace(hugelen.find("Content-Length: 0"), 17, "Content-Length: 4294967296");

	// Some entries have no blank line at the end, so the stack has to refuse them without waiting
	// for a complete header: the padded one by its size, the one with two blanks by its start
	// line. The code 65736 is 65536 + 200, which would turn into a plain 200 if cut to 16 bits.
	const Case cases[] = {
		{"no Content-Length", nolen},
		{"non-digit Content-Length", badlen},
		{"Content-Length beyond 32 bits", hugelen},
		{"more than 65536 unread bytes", "OPTIONS sip:x SIP/2.0\r\nX-Pad: " + std::string(70000, 'a')},
		{"undecodable", "garbage garbage garbage\r\nno colon here\r\n\r\n"},
		{"whole start line with two blanks",
			"OPTIONS  sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\n"},
		{"status line with a five-digit code",
			"SIP/2.0 65736 OK\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new peer for each case, as the stack closes the connection every time. It is destroyed
		// at the end of the round.
		RawPeer peer;
		ASSERT_EQ(0, peer.connect(&laddr_));
		ASSERT_TRUE(run_until([&] { return peer.connected; }));
		// Sent in pieces so that the stack sees a partial message first.
		for (size_t off = 0; off < c.data.size(); off += 8000)
			ASSERT_EQ(0, peer.send(c.data.substr(off, 8000)));
		EXPECT_TRUE(run_until([&] { return peer.closes > 0; }));
		// kept_ is shared by all cases, so it has to stay empty throughout: none of the bad input
		// may reach a listener.
		EXPECT_TRUE(kept_.empty());
	}
}

// Sending.

struct Sent {
	// One entry per call of connh, in call order. Successful sends add nothing, so an empty vector
	// after delivery means that no failure was reported.
	std::vector<int> errs;
	static void connh(int err, void *arg) { static_cast<Sent *>(arg)->errs.push_back(err); }
};

TEST_F(SipTcp, SendOpensQueuesThenReusesWithRouteEvents)
{
	RawPeer server;
	struct sa saddr;
	ASSERT_EQ(0, server.listen(&saddr));

	Sent sent;
	const std::string m1 = siptest::request("REGISTER", "127.0.0.1", 5060, "TCP");
	const std::string m2 = siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP");
	struct mbuf *mb1 = siptest::to_mbuf(m1), *mb2 = siptest::to_mbuf(m2);

	// The request id differs per call so that the route events below can be matched to their
	// messages.
	auto send = [&](struct mbuf *mb, uint64_t reqid) {
		return siptest::transp_send(nullptr, sip_,
			{.tp = SIP_TRANSP_TCP,
				.dst = &saddr,
				.host = "server.test",
				.mb = mb,
				.reqid = reqid,
				.connh = Sent::connh,
				.arg = &sent});
	};
	ASSERT_EQ(0, send(mb1, 11));
	// The id is known right after the send, while the connect is still under way. The second send
	// has to leave it unchanged, which shows that it joined the pending connection.
	const uint64_t id = sip_last_connection_id(sip_);
	EXPECT_NE(0u, id);
	ASSERT_EQ(0, send(mb2, 12));
	EXPECT_EQ(id, sip_last_connection_id(sip_));

	ASSERT_TRUE(run_until([&] { return server.rx.size() == m1.size() + m2.size(); }));
	EXPECT_EQ(m1 + m2, server.rx);
	EXPECT_TRUE(sent.errs.empty());

	// The first two events come from the two send calls. Once connected, the queue is worked off
	// in order, and each message yields an ESTABLISHED and TRANSMITTED pair: events 2 and 3 for
	// request 11, events 4 and 5 for request 12.
	EXPECT_EQ(
		(std::vector<int32_t>{SIP_ROUTE_CONN_CREATED, SIP_ROUTE_CONN_PENDING_JOINED, SIP_ROUTE_CONN_ESTABLISHED,
			SIP_ROUTE_REQUEST_TRANSMITTED, SIP_ROUTE_CONN_ESTABLISHED, SIP_ROUTE_REQUEST_TRANSMITTED}),
		rec_.kinds());
	const struct sip_route_event &created = rec_.events[0];
	EXPECT_EQ(11u, created.request_id);
	EXPECT_EQ(id, created.conn_id);
	EXPECT_EQ(SIP_TRANSP_TCP, created.transport);
	EXPECT_STREQ("REGISTER", created.method);
	EXPECT_EQ(sa_port(&saddr), created.port);
	EXPECT_EQ(12u, rec_.events[1].request_id);
	// The depth counts the joining message too: the REGISTER already waiting plus this OPTIONS
	// makes 2.
	EXPECT_EQ(2u, rec_.events[1].queue_depth);
	EXPECT_STREQ("OPTIONS", rec_.events[4].method);

	// Established: the next send reuses the connection.
	rec_.events.clear();
	// The host differs from the first one in case and by a trailing dot, and still counts as the
	// same host. mb1 goes out a second time in full, so sending must leave the buffer's read
	// position where it was.
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP, .dst = &saddr, .host = "SERVER.test.", .mb = mb1, .reqid = 13}));
	EXPECT_EQ((std::vector<int32_t>{SIP_ROUTE_CONN_REUSED, SIP_ROUTE_REQUEST_TRANSMITTED}), rec_.kinds());
	EXPECT_EQ(id, sip_last_connection_id(sip_));
	// The server's total is now m1 twice and m2 once. A single accepted connection confirms that
	// the reuse also holds at the far end.
	ASSERT_TRUE(run_until([&] { return server.rx.size() == 2 * m1.size() + m2.size(); }));
	ASSERT_EQ(1u, server.conns.size());

	// Sent traces name local and peer.
	const siptest::Trace &tr = rec_.traces.back();
	EXPECT_TRUE(tr.sent);
	EXPECT_EQ(m1, tr.text);

	// After a flush the same peer gets a new connection.
	rec_.events.clear();
	// The flush takes the connection out of reuse, so the next send to the same address and host
	// opens another one with a new id.
	sip_transp_flush(sip_);
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP, .dst = &saddr, .host = "server.test", .mb = mb1, .reqid = 14}));
	EXPECT_EQ(SIP_ROUTE_CONN_CREATED, rec_.events.at(0).kind);
	EXPECT_NE(id, sip_last_connection_id(sip_));
	ASSERT_TRUE(run_until([&] { return server.conns.size() == 2; }));

	mem_deref(mb1);
	mem_deref(mb2);
}

TEST_F(SipTcp, RefusedConnectFailsEveryQueuedMessage)
{
	// A port nobody listens on.
	RawPeer gone;
	struct sa dead;
	// Listening first yields a port that was free a moment ago. Closing the socket again makes a
	// connect to it be refused.
	ASSERT_EQ(0, gone.listen(&dead));
	// mem_deref returns null, which clears ts so that the peer's destructor does not release the
	// socket again.
	gone.ts = static_cast<struct tcp_sock *>(mem_deref(gone.ts));

	Sent sent;
	struct mbuf *mb = siptest::to_mbuf(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP"));
	// Passing a handle makes the caller a holder of the queue entry. The second send passes null
	// and keeps none, so both ways are covered.
	struct sip_queued_send *q1 = nullptr;
	ASSERT_EQ(0, siptest::transp_send(&q1, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &dead,
				     .mb = mb,
				     .reqid = 21,
				     .connh = Sent::connh,
				     .arg = &sent}));
	ASSERT_NE(nullptr, q1);
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &dead,
				     .mb = mb,
				     .reqid = 22,
				     .connh = Sent::connh,
				     .arg = &sent}));

	ASSERT_TRUE(run_until([&] { return sent.errs.size() == 2; }));
	EXPECT_EQ(RV_ECONNREFUSED, sent.errs[0]);
	EXPECT_EQ(RV_ECONNREFUSED, sent.errs[1]);
	ASSERT_EQ(2u, rec_.count(SIP_ROUTE_CONN_FAILED));
	for (const auto &ev : rec_.events) {
		if (ev.kind != SIP_ROUTE_CONN_FAILED)
			continue;
		// Both events report 2: the depth is that of the whole queue when the connect failed, and
		// does not count down as the messages are failed one by one.
		EXPECT_EQ(2u, ev.queue_depth);
		EXPECT_EQ(RV_ECONNREFUSED, ev.err);
		EXPECT_EQ(SIP_ROUTE_PHASE_CONNECT, ev.phase);
		EXPECT_EQ(SIP_ROUTE_CLASS_TRANSPORT, ev.failure_class);
	}

	// The held entry outlived its connection and is released by its holder.
	EXPECT_NE(nullptr, q1);
	// The entry tells its holder that the message never went out, even after the connection it
	// waited on is gone.
	EXPECT_FALSE(sip_queued_send_sent(q1));
	q1 = static_cast<struct sip_queued_send *>(mem_deref(q1));
	mem_deref(mb);
}

TEST_F(SipTcp, ConnectTimeoutClosesWithEtimedout)
{
	// A listener whose accept queue is full drops further SYNs, so the
	// stack's connect hangs until its time-out.
	const int lfd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(lfd, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(lfd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	// With a backlog of 0 and nobody calling accept, the filler connection below is enough to fill
	// the queue. The system completes the filler's handshake by itself, so its blocking connect
	// returns.
	ASSERT_EQ(0, listen(lfd, 0));
	socklen_t sl = sizeof(sin);
	// The socket was bound to port 0, so the real port has to be read back before anyone can
	// connect to it.
	ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sin), &sl));
	const int filler = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_EQ(0, ::connect(filler, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));

	struct sa full;
	ASSERT_EQ(0, sa_set_sa(&full, reinterpret_cast<struct sockaddr *>(&sin)));
	// Must be set before the send, which starts the connect. The short value keeps the test quick.
	ASSERT_EQ(0, sip_set_connect_timeout(sip_, 150));

	Sent sent;
	struct mbuf *mb = siptest::to_mbuf(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP"));
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &full,
				     .mb = mb,
				     .reqid = 1,
				     .connh = Sent::connh,
				     .arg = &sent}));
	// The test's reference can go while the message is still queued, since the stack does not
	// depend on the caller keeping the buffer.
	mem_deref(mb);

	ASSERT_TRUE(run_until([&] { return !sent.errs.empty(); }, 3000));
	EXPECT_EQ(RV_ETIMEDOUT, sent.errs[0]);
	const struct sip_route_event *ev = rec_.last(SIP_ROUTE_CONN_FAILED);
	ASSERT_NE(nullptr, ev);
	EXPECT_EQ(SIP_ROUTE_PHASE_CONNECT, ev->phase);
	// The bound lies below the configured 150 ms to allow for coarse timers, yet high enough to
	// rule out an immediate failure.
	EXPECT_GE(ev->connect_ms, 100u);
	::close(filler);
	::close(lfd);
}

TEST_F(SipTcp, TransportHandlerSeesLocalAddressAndItsErrorEndsTheSend)
{
	RawPeer server;
	struct sa saddr;
	ASSERT_EQ(0, server.listen(&saddr));

	// Shared with the handler through arg. ret sets what the handler returns, so one handler
	// serves both the passing and the failing send.
	struct Seen {
		struct sa laddr;
		int calls = 0;
		int ret = 0;
	} seen;
	// Captures nothing, so that it converts to a plain function pointer.
	auto transph = [](const struct sa *laddr, const struct sa *, struct mbuf *, void *arg) {
		auto *s = static_cast<Seen *>(arg);
		s->laddr = *laddr;
		++s->calls;
		return s->ret;
	};

	struct mbuf *mb = siptest::to_mbuf(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP"));
	ASSERT_EQ(0,
		siptest::transp_send(nullptr, sip_,
			{.tp = SIP_TRANSP_TCP, .dst = &saddr, .mb = mb, .reqid = 1, .transph = transph, .arg = &seen}));
	// Checked before the loop runs again, so the handler was called within transp_send itself, and
	// with a local address and port already known.
	EXPECT_EQ(1, seen.calls);
	EXPECT_TRUE(sa_isset(&seen.laddr, SA_ALL));
	ASSERT_TRUE(run_until([&] { return !server.rx.empty(); }));

	// An error from the handler comes back unchanged as the result of the send.
	seen.ret = RV_EPERM;
	EXPECT_EQ(RV_EPERM,
		siptest::transp_send(nullptr, sip_,
			{.tp = SIP_TRANSP_TCP, .dst = &saddr, .mb = mb, .reqid = 2, .transph = transph, .arg = &seen}));
	EXPECT_EQ(RV_EINVAL,
		siptest::transp_send(nullptr, sip_, {.tp = SIP_TRANSP_TCP, .dst = nullptr, .mb = mb, .reqid = 2}));
	EXPECT_EQ(RV_EINVAL, sip_transp_send(nullptr, sip_, nullptr));
	// The value 9 is no known transport. UDP and TLS below are known, but SetUp added only TCP,
	// and all three give the same error.
	EXPECT_EQ(RV_EPROTONOSUPPORT,
		siptest::transp_send(nullptr, sip_, {.tp = (enum sip_transp)9, .dst = &saddr, .mb = mb, .reqid = 2}));
	EXPECT_EQ(RV_EPROTONOSUPPORT,
		siptest::transp_send(nullptr, sip_, {.tp = SIP_TRANSP_UDP, .dst = &saddr, .mb = mb, .reqid = 2}));
	EXPECT_EQ(
		RV_EPROTONOSUPPORT, siptest::transp_send(nullptr, sip_,
					    {.tp = SIP_TRANSP_TLS, .dst = &saddr, .host = "x", .mb = mb, .reqid = 2}));
	mem_deref(mb);
}

struct Retired {
	std::vector<uint64_t> marked;
	std::vector<std::pair<uint64_t, int>> retired;
};
// The hooks get the stack but no argument of their own, so they reach the test's record through
// this global.
Retired *g_retired = nullptr;

TEST_F(SipTcp, RetireLocalAddressClosesItsConnections)
{
	RawPeer a, b;
	ASSERT_EQ(0, a.connect(&laddr_));
	ASSERT_EQ(0, b.connect(&laddr_));
	// Waits for both clients and for the stack's side. The walk stops at the first connection not
	// yet established, so null means that none in the table is still pending.
	ASSERT_TRUE(run_until([&] {
		return a.connected && b.connected &&
		       hash_apply(
			       sip_->ht_conn,
			       [](struct le *le, void *) {
				       return !static_cast<struct sip_conn *>(le->data)->established;
			       },
			       nullptr) == nullptr;
	}));

	Retired r;
	g_retired = &r;
	sip_->hooks.ctrans_flow_mark = [](struct sip *, enum sip_transp, uint64_t id) {
		g_retired->marked.push_back(id);
	};
	sip_->hooks.ctrans_flow_retire = [](struct sip *, enum sip_transp, uint64_t id, int err) {
		g_retired->retired.emplace_back(id, err);
	};

	struct sa other;
	// An address that none of the connections uses retires nothing, and neither does null. Both
	// return 0.
	ASSERT_EQ(0, sa_set_str(&other, "192.0.2.7", 0));
	EXPECT_EQ(0u, sip_transp_retire_laddr(sip_, &other));
	EXPECT_EQ(0u, sip_transp_retire_laddr(sip_, nullptr));

	// A message that arrived on one of them learns its flow was retired.
	ASSERT_EQ(0, a.send(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	EXPECT_FALSE(sip_msg_flow_retired(kept_[0]));

	struct sa local;
	// Port 1 is not the port of the connections, yet both are retired below: only the address is
	// compared.
	ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 1));
	// The return value counts the retired connections. Both hooks have run for each of them by the
	// time the call returns, so no loop run is needed before the checks.
	EXPECT_EQ(2u, sip_transp_retire_laddr(sip_, &local));
	EXPECT_EQ(2u, r.marked.size());
	ASSERT_EQ(2u, r.retired.size());
	EXPECT_EQ(RV_ENETRESET, r.retired[0].second);
	EXPECT_TRUE(sip_msg_flow_retired(kept_[0]));
	EXPECT_EQ(nullptr, only_conn());
	EXPECT_TRUE(run_until([&] { return a.closes && b.closes; }));

	// Has to happen before r goes out of scope, or hooks called during TearDown would write to a
	// dead object.
	sip_->hooks = {};
	g_retired = nullptr;
}

TEST_F(SipTcp, AcceptedConnectionTimesOutUntilReady)
{
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(&laddr_));
	ASSERT_TRUE(run_until([&] { return only_conn() != nullptr; }));
	struct sip_conn *conn = only_conn();
	// Ready at once over plain TCP, but the 10 s time-out stands until a
	// complete message came; then the idle time-out replaces it.
	ASSERT_TRUE(run_until([&] { return conn->established; }));
	EXPECT_LE(tmr_get_expire(&conn->tmr), 10000u);
	ASSERT_EQ(0, peer.send(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	EXPECT_GT(tmr_get_expire(&conn->tmr), 800000u);
	// A connection id is never 0 here, which lets 0 stand for "none".
	EXPECT_NE(0u, conn->id);
	EXPECT_EQ(sip_transp_generation(sip_), conn->tgen);
}

TEST_F(SipTcp, ConnectionHeldByAMessageOutlivesTheStackSafely)
{
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(&laddr_));
	// Sent without waiting for the connect to finish; the wait for the message below covers both
	// steps.
	ASSERT_EQ(0, peer.send(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));

	// The stack goes while the kept message still references its
	// connection; the connection is closed and forgets the stack.
	lreq_ = static_cast<struct sip_listener *>(mem_deref(lreq_));
	lresp_ = static_cast<struct sip_listener *>(mem_deref(lresp_));
	// Clearing the three members keeps TearDown from releasing them again. The kept message is
	// released there, after its stack is already gone.
	sip_ = static_cast<struct sip *>(mem_deref(sip_));
	EXPECT_TRUE(run_until([&] { return peer.closes > 0; }));
	EXPECT_EQ(nullptr, sip_msg_tcpconn(kept_[0]));
}

// Route bindings.

TEST_F(SipTcp, BindingFollowsItsConnectionAndGeneration)
{
	RawPeer server;
	struct sa saddr;
	ASSERT_EQ(0, server.listen(&saddr));
	struct mbuf *mb = siptest::to_mbuf(siptest::request("REGISTER", "127.0.0.1", 5060, "TCP"));
	// The host and policy given here belong to the connection from now on, and the bindings made
	// below are checked against that host.
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &saddr,
				     .host = "Registrar.Example.",
				     .mb = mb,
				     .reqid = 1,
				     .policy_id = 77}));
	ASSERT_TRUE(run_until([&] { return !server.conns.empty() && !server.rx.empty(); }));
	ASSERT_EQ(0, server.send(siptest::response(200, "OK")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	// Borrowed from kept_, which holds the reference. The response came in on the connection
	// opened above, and that is how a binding made from it finds its connection.
	const struct sip_msg *resp = kept_[0];

	// The host must match the connection's for roles 0 and 1.
	EXPECT_EQ(
		RV_ENOTCONN, sip_route_binding_from_msg(&binding_, sip_, resp, "other.example", nullptr, 0, 0, 0, false,
				     0, false, SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, 77, SIP_ROUTE_SOURCE_REQUEST_URI));
	// Source 6 lies outside the accepted range and is refused as a bad argument, before any
	// binding is made.
	EXPECT_EQ(RV_EINVAL, sip_route_binding_from_msg(&binding_, sip_, resp, "x", nullptr, 0, 0, 0, false, 0, false,
				     SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, 77, (enum sip_route_source)6));
	// The host matches although the connection was opened as "Registrar.Example.", so case and the
	// trailing dot are ignored. The numbers 10, 5, 20 and 1234 return below as priority, best
	// priority, weight and revalidation time.
	ASSERT_EQ(0, sip_route_binding_from_msg(&binding_, sip_, resp, "registrar.example", "sip1.example", 10, 5, 20,
			     true, 1234, true, SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, 77, SIP_ROUTE_SOURCE_SERVICE_ROUTE));

	EXPECT_TRUE(sip_route_binding_usable(binding_, sip_, "REGISTRAR.example"));
	// Role 0 tolerates another host while the connection's host matches.
	EXPECT_TRUE(sip_route_binding_usable(binding_, sip_, "other.example"));
	EXPECT_TRUE(sip_route_binding_usable(binding_, sip_, nullptr));
	// The connection is alive, but role 0 does not qualify for use within a dialog.
	EXPECT_FALSE(sip_route_binding_dialog_usable(binding_, sip_));
	EXPECT_EQ(sip_last_connection_id(sip_), sip_route_binding_conn_id(binding_));

	// A request with this policy goes out on the bound connection.
	rec_.events.clear();
	struct sa nowhere;
	// No connection goes to this address. The send can only report REUSED if the binding, not dst,
	// chose the connection.
	ASSERT_EQ(0, sa_set_str(&nowhere, "192.0.2.99", 5060));
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &nowhere,
				     .host = "registrar.example",
				     .mb = mb,
				     .reqid = 2,
				     .policy_id = 77,
				     .binding = binding_}));
	EXPECT_EQ(SIP_ROUTE_CONN_REUSED, rec_.events.at(0).kind);

	// Role 1 made for another host is refused for it.
	struct sip_route_binding *tb = nullptr;
	ASSERT_EQ(0, sip_route_binding_from_msg(&tb, sip_, resp, "registrar.example", nullptr, 0, 0, 0, false, 0, false,
			     SIP_ROUTE_ROLE_TRANSACTION, 77, SIP_ROUTE_SOURCE_REQUEST_URI));
	EXPECT_TRUE(sip_route_binding_usable(tb, sip_, "registrar.example"));
	EXPECT_FALSE(sip_route_binding_usable(tb, sip_, "other.example"));
	mem_deref(tb);

	struct sip_route_binding_info info;
	// Filled with a pattern so that a field the call leaves unwritten shows up; zero0 reading 0
	// proves that it was set.
	std::memset(&info, 0xee, sizeof(info));
	// size works both ways: the caller states how much room there is, and the call writes back the
	// full size of the structure.
	info.size = sizeof(info);
	ASSERT_EQ(0, sip_route_binding_get_info(binding_, &info));
	EXPECT_EQ(704u, info.size);
	EXPECT_EQ(1, info.usable_now);
	EXPECT_STREQ("registrar.example", info.host);
	EXPECT_STREQ("sip1.example", info.target);
	EXPECT_EQ(10, info.srv_priority);
	EXPECT_EQ(5, info.best_srv_priority);
	EXPECT_EQ(20, info.srv_weight);
	EXPECT_EQ(1234u, info.revalidate_at);
	EXPECT_EQ(1, info.ttl_derived);
	EXPECT_EQ(77u, info.policy_id);
	EXPECT_EQ(1, info.srv);
	EXPECT_EQ(2u, info.source);
	EXPECT_EQ(SIP_TRANSP_TCP, info.transport);
	EXPECT_TRUE(sa_cmp(&info.peer, &saddr, SA_ALL));
	EXPECT_EQ(0, info.zero0);

	// Short buffers: only what the length covers is written.
	uint8_t raw[704];
	std::memset(raw, 0xee, sizeof(raw));
	// 140 is the smallest length accepted. The full 704 is still reported back, so a caller with a
	// short buffer learns the real size, while the bytes from 140 on keep their pattern.
	uint32_t len = 140;
	std::memcpy(raw, &len, 4);
	ASSERT_EQ(0, sip_route_binding_get_info(binding_, reinterpret_cast<struct sip_route_binding_info *>(raw)));
	std::memcpy(&len, raw, 4);
	EXPECT_EQ(704u, len);
	EXPECT_EQ(0xee, raw[140]);
	EXPECT_EQ(0xee, raw[146]);

	std::memset(raw, 0xee, sizeof(raw));
	// One byte below the minimum: the call fails and leaves everything after the length untouched.
	len = 139;
	std::memcpy(raw, &len, 4);
	EXPECT_EQ(RV_EINVAL,
		sip_route_binding_get_info(binding_, reinterpret_cast<struct sip_route_binding_info *>(raw)));
	EXPECT_EQ(0xee, raw[4]);

	std::memset(raw, 0xee, sizeof(raw));
	// policy_id takes the 8 bytes from offset 680, so a length of 688 covers it exactly. Byte 688
	// is the first one outside and must keep its pattern.
	len = 688;
	std::memcpy(raw, &len, 4);
	ASSERT_EQ(0, sip_route_binding_get_info(binding_, reinterpret_cast<struct sip_route_binding_info *>(raw)));
	uint64_t pid = 0;
	std::memcpy(&pid, raw + 680, 8);
	EXPECT_EQ(77u, pid);
	EXPECT_EQ(0xee, raw[688]);

	// After a flush the binding is dead for good, though its connection
	// still lives on the draining list.
	sip_transp_flush(sip_);
	EXPECT_FALSE(sip_route_binding_usable(binding_, sip_, "registrar.example"));
	info.size = sizeof(info);
	// Asking about a dead binding still succeeds; only usable_now changes.
	ASSERT_EQ(0, sip_route_binding_get_info(binding_, &info));
	EXPECT_EQ(0, info.usable_now);
	EXPECT_EQ(1u, list_count(&sip_->drainl));
	mem_deref(mb);
}

TEST_F(SipTcp, DialogBindingAndConnectionClose)
{
	RawPeer peer;
	ASSERT_EQ(0, peer.connect(&laddr_));
	ASSERT_EQ(0, peer.send(siptest::request("INVITE", "127.0.0.1", 5060, "TCP")));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));

	// An accepted connection has no host: only a dialog binding holds.
	EXPECT_EQ(RV_ENOTCONN, sip_route_binding_from_msg(&binding_, sip_, kept_[0], "alice.example", nullptr, 0, 0, 0,
				       false, 0, false, SIP_ROUTE_ROLE_TRANSACTION, 0, SIP_ROUTE_SOURCE_REQUEST_URI));
	// The same message and host that were just refused for a transaction are accepted for a
	// dialog, as this role does not compare the host with the connection's.
	ASSERT_EQ(0, sip_route_binding_from_msg(&binding_, sip_, kept_[0], "alice.example", nullptr, 0, 0, 0, false, 0,
			     false, SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, 0, SIP_ROUTE_SOURCE_REQUEST_URI));
	EXPECT_TRUE(sip_route_binding_dialog_usable(binding_, sip_));
	EXPECT_FALSE(sip_route_binding_usable(binding_, sip_, "bob.example"));

	// A dialog request goes out on it with the bound-flow flag.
	const size_t before = peer.rx.size();
	struct mbuf *mb = siptest::to_mbuf(siptest::request("BYE", "127.0.0.1", 5060, "TCP"));
	// dst is the stack's own listening address, not the peer's. That the BYE reaches the peer
	// shows that the binding decides the way.
	ASSERT_EQ(0, siptest::transp_send(nullptr, sip_,
			     {.tp = SIP_TRANSP_TCP,
				     .dst = &laddr_,
				     .mb = mb,
				     .reqid = 3,
				     .binding = binding_,
				     .bound_flow = true}));
	ASSERT_TRUE(run_until([&] { return peer.rx.size() > before; }));
	mem_deref(mb);

	// Invalidation cuts it; a new binding from the same connection works.
	sip_route_bindings_invalidate(sip_);
	EXPECT_FALSE(sip_route_binding_dialog_usable(binding_, sip_));
	// binding_ still holds the invalidated binding and is replaced by the new one. The connection
	// itself was not touched by the invalidation.
	ASSERT_EQ(0, sip_route_binding_from_msg(&binding_, sip_, kept_[0], "alice.example", nullptr, 0, 0, 0, false, 0,
			     false, SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, 0, SIP_ROUTE_SOURCE_REQUEST_URI));
	EXPECT_TRUE(sip_route_binding_dialog_usable(binding_, sip_));

	// The peer closes: the binding dies with the connection.
	peer.conns[0] = static_cast<struct tcp_conn *>(mem_deref(peer.conns[0]));
	peer.conns.clear();
	// The stack learns of the close only through its event loop, so the binding can be checked
	// only after the connection has left the table.
	ASSERT_TRUE(run_until([&] { return only_conn() == nullptr; }));
	EXPECT_FALSE(sip_route_binding_dialog_usable(binding_, sip_));
	EXPECT_EQ(RV_ENOTCONN,
		sip_route_binding_from_msg(&binding_, sip_, kept_[0], "alice.example", nullptr, 0, 0, 0, false, 0,
			false, SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, 0, SIP_ROUTE_SOURCE_REQUEST_URI));
	EXPECT_NE(nullptr, binding_); // the previous one is kept on failure
}

} // namespace
