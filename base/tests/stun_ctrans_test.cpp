// STUN transactions on loopback: retransmission schedule and time-out,
// responses with and without valid integrity, error responses, matching,
// TCP requests, indications, closing the instance, and a Binding request to
// a coturn server started by the test.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat_peers.h"
#include "test_support.h"

// Runs STUN client transactions against small in-process servers and checks how each one ends. A
// test picks a server mode, starts stun_request with on_resp and a Resp, waits with run_until or
// settle, then compares the Resp with what the server counted. When a test passes its own UDP
// socket, that socket's receive handler must hand each datagram to stun_recv, or the transaction
// sees no answer. Handlers get their state through a raw void pointer, so the objects behind it
// have to stay in place while sockets and transactions can still call back.
extern char **environ;

namespace {

const uint8_t kKey[] = "transaction-key";
// Drops the terminating zero of the array, which leaves 15 key bytes.
constexpr size_t kKeyLen = sizeof(kKey) - 1;

// What a response handler saw.
struct Resp {
	int calls = 0;
	// Starts at -1 so that a handler that never ran cannot pass for success, which is 0.
	int err = -1;
	uint16_t scode = 0;
	std::string reason;
	bool reason_set = false;
	bool msg = false;
	struct sa mapped = {};
	uint64_t at = 0;
};

void on_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *r = static_cast<Resp *>(arg);
	r->calls++;
	r->err = err;
	r->scode = scode;
	// Kept apart from the text, because a null reason and an empty one both end up as "" in the
	// string. The null test on the next line is needed too: a std::string must not be built from a
	// null pointer.
	r->reason_set = reason != nullptr;
	r->reason = reason ? reason : "";
	r->msg = msg != nullptr;
	r->at = tmr_jiffies();
	// The address is copied out by value, so tests can compare it later without holding on to msg.
	const struct stun_attr *xma = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (xma)
		r->mapped = xma->v.sa;
}

class StunLoop : public PollLoop {};

// A UDP STUN server whose answer depends on its mode.
// The encoder refuses attribute types it does not know: append one by hand
// (4-byte value, no integrity or fingerprint after it) and fix the length.
void append_raw_attr(struct mbuf *mb, uint16_t type, uint32_t value)
{
	// Writing starts at the end of the encoded message, which must begin at buf[0] because the
	// length is patched at fixed offsets. The length excludes the 20-byte header. For a message
	// without attributes, 8 bytes are added, end becomes 28, and bytes 2 and 3 become 0 and 8, in
	// network order.
	mb->pos = mb->end;
	EXPECT_EQ(0, mbuf_write_u16(mb, htons(type)));
	EXPECT_EQ(0, mbuf_write_u16(mb, htons(4)));
	EXPECT_EQ(0, mbuf_write_u32(mb, htonl(value)));
	const uint16_t len = static_cast<uint16_t>(mb->end - STUN_HEADER_SIZE);
	mb->buf[2] = static_cast<uint8_t>(len >> 8);
	mb->buf[3] = static_cast<uint8_t>(len & 0xff);
}

// Registers its own address as the callback argument, so an instance must not be copied or moved
// while its socket is open. times holds one entry per decoded request, which makes its size the
// number of transmissions that arrived.
struct Server {
	enum Mode {
		SILENT,
		OK_REPLY,       // success with XOR-MAPPED-ADDRESS, integrity with kKey
		BAD_MI_THEN_OK, // first a success with a wrong key, then a good one
		ERR_401_BAD_MI, // 401 with a wrong key
		ERR_NO_CODE,    // error response without ERROR-CODE
		OTHER_METHOD,   // success for another method, same tid
		UNKNOWN_ATTR,   // success with an unknown comprehension-required attribute
	};

	Ref<struct udp_sock> us;
	Mode mode = SILENT;
	std::vector<uint64_t> times;
	struct sa addr = {};

	explicit Server(Mode m) : mode(m)
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, recv, this));
		// Clients need the port that was really bound, so the address is read back from the
		// socket.
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}

	static void recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *s = static_cast<Server *>(arg);
		struct stun_msg *req = nullptr;
		if (stun_msg_decode(&req, mb, nullptr))
			return;
		// Must come before answer(): BAD_MI_THEN_OK tests for times.size() == 1 to recognise the
		// first request.
		s->times.push_back(tmr_jiffies());
		s->answer(src, req);
		mem_deref(req);
	}

	// Encodes the response directly, so the caller can choose a method, class or attribute that
	// does not fit the request. A non-null key has to provide kKeyLen bytes, and an extra_type of
	// 0 appends nothing.
	void raw_send(const struct sa *dst, uint16_t method, uint8_t cls, const uint8_t *tid, const uint8_t *key,
		uint16_t extra_type = 0)
	{
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(256);
		EXPECT_EQ(0, stun_msg_encode(mb, method, cls, tid, nullptr, key, key ? kKeyLen : 0, false, 0, 1,
				     STUN_ATTR_XOR_MAPPED_ADDR, dst));
		if (extra_type)
			append_raw_attr(mb, extra_type, 7);
		// The encoder and the append leave the position behind the data; sending has to start at
		// the first header byte.
		mb.p->pos = 0;
		EXPECT_EQ(0, udp_send(us, dst, mb));
	}

	void answer(const struct sa *src, const struct stun_msg *req)
	{
		// Used with kKeyLen, so only its first 15 bytes count. It must not become shorter than
		// that, or the reply functions would read past the array.
		const uint8_t wrong[] = "not-the-key-at-all";
		switch (mode) {
		case SILENT:
			break;
		case OK_REPLY:
			// Covers the other direction as well: the request itself must carry integrity made
			// with kKey.
			EXPECT_EQ(0, stun_msg_chk_mi(req, kKey, kKeyLen));
			EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, us, src, 0, req, kKey, kKeyLen, true, 1,
					     STUN_ATTR_XOR_MAPPED_ADDR, src));
			break;
		case BAD_MI_THEN_OK:
			EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, us, src, 0, req, times.size() == 1 ? wrong : kKey,
					     kKeyLen, false, 1, STUN_ATTR_XOR_MAPPED_ADDR, src));
			break;
		case ERR_401_BAD_MI:
			EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, us, src, 0, req, 401, "Unauthorized", wrong, kKeyLen,
					     false, 0));
			break;
		case ERR_NO_CODE:
			raw_send(src, stun_msg_method(req), STUN_CLASS_ERROR_RESP, stun_msg_tid(req), nullptr);
			break;
		case OTHER_METHOD:
			// Binding is what the tests send in this mode, so an Allocate response with the same
			// transaction ID differs in method alone.
			raw_send(src, STUN_METHOD_ALLOCATE, STUN_CLASS_SUCCESS_RESP, stun_msg_tid(req), nullptr);
			break;
		case UNKNOWN_ATTR:
			raw_send(
				src, stun_msg_method(req), STUN_CLASS_SUCCESS_RESP, stun_msg_tid(req), nullptr, 0x0031);
			break;
		}
	}
};

// Each wait doubles, starting at rto, and after the last of rc transmissions the client waits rm
// times rto. With the defaults that is 63 * 500 + 16 * 500 = 39500 ms, the same value as ti.
TEST_F(StunLoop, DefaultsAndRetransmissionScheduleUntilTimeout)
{
	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(stun.out(), nullptr, nullptr, nullptr));
	const struct stun_conf *c = stun_conf(stun);
	EXPECT_EQ(500u, c->rto);
	EXPECT_EQ(7u, c->rc);
	EXPECT_EQ(16u, c->rm);
	EXPECT_EQ(39500u, c->ti);
	EXPECT_EQ(0u, c->tos);
	EXPECT_EQ(nullptr, stun_conf(nullptr));

	// The default schedule scaled down 25 times: 0, 20, 60, 140, 300, 620,
	// 1260 ms and the failure at 1580 ms.
	stun_conf(stun)->rto = 20;
	Server srv(Server::SILENT);
	Resp r;
	struct stun_ctrans *ct = nullptr;
	const uint64_t t0 = tmr_jiffies();
	ASSERT_EQ(0, stun_request(&ct, stun, STUN_PROTO_UDP, nullptr, &srv.addr, 0, STUN_METHOD_BINDING, nullptr, 0,
			     false, on_resp, &r, 1, STUN_ATTR_SOFTWARE, stun_software));
	EXPECT_NE(nullptr, ct);
	ASSERT_TRUE(run_until([&] { return r.calls > 0; }, 5000));
	EXPECT_EQ(1, r.calls);
	EXPECT_EQ(RV_ETIMEDOUT, r.err);
	EXPECT_EQ(0, r.scode);
	EXPECT_FALSE(r.reason_set);
	EXPECT_FALSE(r.msg);
	EXPECT_EQ(nullptr, ct); // the handle is cleared

	ASSERT_EQ(7u, srv.times.size());
	const uint64_t offsets[] = {0, 20, 60, 140, 300, 620, 1260};
	// Only lower bounds are checked, since a busy machine may delay a timer. The 2 ms allow for
	// clock rounding: transmission 2 passes from 58 ms after t0.
	for (size_t i = 0; i < 7; i++)
		EXPECT_GE(srv.times[i] - t0 + 2, offsets[i]) << "transmission " << i; // timers never fire early
	EXPECT_GE(r.at - t0, 1580u);
}

TEST_F(StunLoop, PrivateSocketGetsTheResponseWithIntegrity)
{
	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(stun.out(), nullptr, nullptr, nullptr));
	Server srv(Server::OK_REPLY);
	Resp r;
	// With a null socket the transaction opens one of its own, so no receive handler or stun_recv
	// call is needed here.
	ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_UDP, nullptr, &srv.addr, 0, STUN_METHOD_BINDING, kKey,
			     kKeyLen, true, on_resp, &r, 0));
	ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ(0, r.scode);
	EXPECT_EQ("OK", r.reason);
	EXPECT_TRUE(r.msg);
	EXPECT_TRUE(sa_isset(&r.mapped, SA_ALL));
	// The test does not know the private socket's port, so only the address is compared; client
	// and server are both on loopback.
	EXPECT_TRUE(sa_cmp(&r.mapped, &srv.addr, SA_ADDR));
	EXPECT_EQ(1u, srv.times.size());
}

TEST_F(StunLoop, ResponseOutcomes)
{
	struct Case {
		const char *name;
		Server::Mode mode;
		bool key;
		int err;
		uint16_t scode;
		const char *reason;
		size_t requests; // requests the server saw before completion
	};
	// A bad integrity ends differently by class: the 401 is delivered with err 0 and scode 401,
	// while the success response is dropped and the retransmission after 300 ms brings the good
	// one, hence 2 requests. In the two RV_EPROTO cases scode is 0 and reason still says "OK", so
	// a handler has to look at err first.
	const Case cases[] = {
		{"401 with a bad integrity completes", Server::ERR_401_BAD_MI, true, 0, 401, "Unauthorized", 1},
		{"bad integrity on success is ignored", Server::BAD_MI_THEN_OK, true, 0, 0, "OK", 2},
		{"error response without ERROR-CODE", Server::ERR_NO_CODE, false, RV_EPROTO, 0, "OK", 1},
		{"unknown comprehension-required attribute", Server::UNKNOWN_ATTR, false, RV_EPROTO, 0, "OK", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Ref<struct stun> stun;
		// Long enough that a loaded machine answers before a retransmission.
		const struct stun_conf conf = {300, 7, 16, 39500, 0};
		ASSERT_EQ(0, stun_alloc(stun.out(), &conf, nullptr, nullptr));
		Server srv(c.mode);
		Ref<struct udp_sock> us;
		struct sa local = loopback();
		// The handler holds a plain pointer to the instance. Because stun is declared before us,
		// the socket is released first at the end of each round.
		ASSERT_EQ(0, udp_listen(
				     us.out(), &local,
				     [](const struct sa *, struct mbuf *mb, void *arg) {
					     (void)stun_recv(static_cast<struct stun *>(arg),
						     mb); // some messages are bad on purpose
				     },
				     stun.p));
		Resp r;
		ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_UDP, us, &srv.addr, 0, STUN_METHOD_BINDING,
				     c.key ? kKey : nullptr, kKeyLen, false, on_resp, &r, 0));
		ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
		// Leaves time for a second completion to show up, so that the check for exactly one call
		// means something.
		settle(50);
		EXPECT_EQ(1, r.calls);
		EXPECT_EQ(c.err, r.err);
		EXPECT_EQ(c.scode, r.scode);
		EXPECT_EQ(c.reason, r.reason);
		EXPECT_EQ(c.requests, srv.times.size());
	}
}

TEST_F(StunLoop, MatchingNeedsMethodAndTransactionId)
{
	Ref<struct stun> stun;
	// Short schedule: requests leave at 0, 40 and 120 ms, and the time-out follows 2 * 40 ms
	// later, at about 200 ms.
	const struct stun_conf conf = {40, 3, 2, 39500, 0};
	ASSERT_EQ(0, stun_alloc(stun.out(), &conf, nullptr, nullptr));
	Server srv(Server::OTHER_METHOD);
	Ref<struct udp_sock> us;
	struct sa local = loopback();
	int last = 0;
	struct Ctx {
		struct stun *stun;
		int *last;
	} ctx = {stun.p, &last};
	ASSERT_EQ(0, udp_listen(
			     us.out(), &local,
			     [](const struct sa *, struct mbuf *mb, void *arg) {
				     auto *x = static_cast<Ctx *>(arg);
				     *x->last = stun_recv(x->stun, mb);
			     },
			     &ctx));
	Resp r;
	ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_UDP, us, &srv.addr, 0, STUN_METHOD_BINDING, nullptr, 0,
			     false, on_resp, &r, 0));
	ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
	// The caller of stun_recv learns that no transaction took the message, while the pending
	// Binding request carries on until its own time-out.
	EXPECT_EQ(RV_ENOENT, last);
	EXPECT_EQ(RV_ETIMEDOUT, r.err); // the answers of another method never matched
	EXPECT_EQ(3u, srv.times.size());

	// Requests, indications and junk: nothing happens.
	Ref<struct mbuf> junk;
	// Four bytes are written, fewer than a STUN header has, so decoding has to fail.
	junk.p = mbuf_alloc(8);
	EXPECT_EQ(0, mbuf_write_str(junk, "junk"));
	junk.p->pos = 0;
	EXPECT_EQ(RV_EBADMSG, stun_recv(stun, junk));
	EXPECT_EQ(RV_EINVAL, stun_recv(nullptr, junk));
}

TEST_F(StunLoop, FailuresBeforeSendingAndClosing)
{
	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(stun.out(), nullptr, nullptr, nullptr));
	struct sa dst = loopback(9);
	Resp r;
	struct stun_ctrans *ct = nullptr;

	EXPECT_EQ(RV_EPROTONOSUPPORT,
		stun_request(&ct, stun, 132, nullptr, &dst, 0, STUN_METHOD_BINDING, nullptr, 0, false, on_resp, &r, 0));
	EXPECT_EQ(RV_EINVAL, stun_request(&ct, stun, STUN_PROTO_UDP, nullptr, nullptr, 0, STUN_METHOD_BINDING, nullptr,
				     0, false, on_resp, &r, 0));
	// DTLS is refused for the missing socket, not as an unknown protocol. UDP and TCP requests may
	// pass null and get a socket of their own.
	EXPECT_EQ(RV_EINVAL, stun_request(&ct, stun, STUN_PROTO_DTLS, nullptr, &dst, 0, STUN_METHOD_BINDING, nullptr, 0,
				     false, on_resp, &r, 0));
	EXPECT_EQ(RV_EINVAL, stun_request(&ct, nullptr, STUN_PROTO_UDP, nullptr, &dst, 0, STUN_METHOD_BINDING, nullptr,
				     0, false, on_resp, &r, 0));
	// A failed stun_request reports through its return value alone: the handle stays null and the
	// handler is not called.
	EXPECT_EQ(nullptr, ct);
	EXPECT_EQ(0, r.calls);
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(8);
	Ref<struct udp_sock> us;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &local, nullptr, nullptr));
	EXPECT_EQ(RV_EPROTONOSUPPORT, stun_send(132, us, &dst, mb));
	EXPECT_EQ(RV_EINVAL, stun_send(STUN_PROTO_UDP, nullptr, &dst, mb));
	EXPECT_EQ(RV_EINVAL, stun_send(STUN_PROTO_UDP, us, &dst, nullptr));

	// A handle released by its owner: no handler call.
	Server srv(Server::SILENT);
	ASSERT_EQ(0, stun_request(&ct, stun, STUN_PROTO_UDP, nullptr, &srv.addr, 0, STUN_METHOD_BINDING, nullptr, 0,
			     false, on_resp, &r, 0));
	ct = static_cast<struct stun_ctrans *>(mem_deref(ct));
	// Well below the 500 ms rto, so the released transaction would not have been due for a
	// retransmission yet. That it stays silent is checked again after stun.reset().
	settle(30);

	// Two outstanding when the instance goes: both end with ECONNABORTED.
	Resp a, b;
	struct stun_ctrans *cta = nullptr;
	ASSERT_EQ(0, stun_request(&cta, stun, STUN_PROTO_UDP, nullptr, &srv.addr, 0, STUN_METHOD_BINDING, nullptr, 0,
			     false, on_resp, &a, 0));
	// Started without a handle, so this one shows that the instance keeps such a transaction alive
	// and reports its end too.
	ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_UDP, nullptr, &srv.addr, 0, STUN_METHOD_REFRESH, nullptr, 0,
			     false, on_resp, &b, 0));

	char text[512];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", stun_debug, stun.p), 0);
	const std::string dbg = text;
	// The count of 2 also shows that the transaction released above has left the list. No waiting
	// happens between the requests and this dump, so n=1 is the first transmission, made inside
	// stun_request.
	EXPECT_EQ(0u, dbg.find("STUN debug:\nSTUN client transactions: (2)\n method=Binding tid="));
	EXPECT_NE(std::string::npos, dbg.find(" rto=500ms tmr="));
	EXPECT_NE(std::string::npos, dbg.find(" n=1 interval=500\n method=Refresh"));

	// Closing calls the handlers before reset() returns, which is why the results are checked
	// without running the loop. Both Resp objects must still exist at this point.
	stun.reset();
	EXPECT_EQ(0, r.calls);
	EXPECT_EQ(1, a.calls);
	EXPECT_EQ(RV_ECONNABORTED, a.err);
	EXPECT_EQ(1, b.calls);
	EXPECT_EQ(RV_ECONNABORTED, b.err);
	EXPECT_EQ(nullptr, cta);
}

// The instance is given an indication handler at allocation. It runs for a valid indication
// arriving through stun_recv, with no transaction involved.
TEST_F(StunLoop, IndicationsGoToTheHandler)
{
	struct Ind {
		int calls = 0;
		uint16_t method = 0;
	} ind;
	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(
			     stun.out(), nullptr,
			     [](struct stun_msg *msg, void *arg) {
				     auto *i = static_cast<Ind *>(arg);
				     i->calls++;
				     i->method = stun_msg_method(msg);
			     },
			     &ind));
	Ref<struct udp_sock> rx, tx;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(
			     rx.out(), &local,
			     [](const struct sa *, struct mbuf *mb, void *arg) {
				     (void)stun_recv(
					     static_cast<struct stun *>(arg), mb); // some messages are bad on purpose
			     },
			     stun.p));
	ASSERT_EQ(0, udp_listen(tx.out(), &local, nullptr, nullptr));
	struct sa dst;
	ASSERT_EQ(0, udp_local_get(rx, &dst));

	const uint32_t lifetime = 1;
	ASSERT_EQ(0, stun_indication(STUN_PROTO_UDP, tx, &dst, 0, STUN_METHOD_DATA, nullptr, 0, true, 1,
			     STUN_ATTR_LIFETIME, &lifetime));
	ASSERT_TRUE(run_until([&] { return ind.calls == 1; }));
	EXPECT_EQ(STUN_METHOD_DATA, ind.method);

	// With an unknown comprehension-required attribute it is dropped.
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(128);
	// An all-zero transaction ID will do, because an indication gets no response that would have
	// to be matched.
	uint8_t tid[STUN_TID_SIZE] = {};
	EXPECT_EQ(
		0, stun_msg_encode(mb, STUN_METHOD_DATA, STUN_CLASS_INDICATION, tid, nullptr, nullptr, 0, false, 0, 0));
	append_raw_attr(mb, 0x0031, 0);
	mb.p->pos = 0;
	ASSERT_EQ(0, udp_send(tx, &dst, mb));
	// A dropped message produces no event to wait for, so the test lets time pass and checks that
	// the count is still 1.
	settle(100);
	EXPECT_EQ(1, ind.calls);
	// Unlike stun_request, an indication needs a socket from the caller.
	EXPECT_EQ(RV_EINVAL, stun_indication(STUN_PROTO_UDP, nullptr, &dst, 0, STUN_METHOD_DATA, nullptr, 0, false, 0));
}

// A TCP STUN server: answers, closes or keeps quiet.
struct TcpServer {
	enum Mode { ANSWER, CLOSE, QUIET };
	Ref<struct tcp_sock> ts;
	Ref<struct tcp_conn> conn;
	Mode mode;
	struct sa addr = {};
	int requests = 0;

	explicit TcpServer(Mode m) : mode(m)
	{
		struct sa local = loopback();
		EXPECT_EQ(0, tcp_listen(ts.out(), &local, on_conn, this));
		EXPECT_EQ(0, tcp_sock_local_get(ts, &addr));
	}
	static void on_conn(const struct sa *, void *arg)
	{
		auto *s = static_cast<TcpServer *>(arg);
		EXPECT_EQ(0, tcp_accept(s->conn.out(), s->ts, nullptr, on_recv, nullptr, s));
	}
	static void on_recv(struct mbuf *mb, void *arg)
	{
		auto *s = static_cast<TcpServer *>(arg);
		struct stun_msg *req = nullptr;
		// Each received buffer is decoded on its own as a whole message; nothing is kept for
		// joining with later data.
		if (stun_msg_decode(&req, mb, nullptr))
			return;
		s->requests++;
		struct sa peer;
		// Read before the mode is acted on, because CLOSE releases conn. The request is a separate
		// object and is freed after that in every mode.
		EXPECT_EQ(0, tcp_conn_peer_get(s->conn, &peer));
		if (s->mode == ANSWER) {
			EXPECT_EQ(0, stun_reply(STUN_PROTO_TCP, s->conn, nullptr, 0, req, nullptr, 0, true, 1,
					     STUN_ATTR_XOR_MAPPED_ADDR, &peer));
		} else if (s->mode == CLOSE) {
			s->conn.reset();
		}
		mem_deref(req);
	}
};

TEST_F(StunLoop, TcpRequests)
{
	struct Case {
		const char *name;
		TcpServer::Mode mode;
		int err;
	};
	const Case cases[] = {
		{"answered", TcpServer::ANSWER, 0},
		{"closed by the server", TcpServer::CLOSE, RV_ECONNRESET},
		{"no answer within ti", TcpServer::QUIET, RV_ETIMEDOUT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Ref<struct stun> stun;
		// TCP has no retransmission schedule, so ti alone limits the wait: the QUIET case fails
		// after 300 ms instead of the default 39500.
		const struct stun_conf conf = {500, 7, 16, 300, 0};
		ASSERT_EQ(0, stun_alloc(stun.out(), &conf, nullptr, nullptr));
		TcpServer srv(c.mode);
		Resp r;
		ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_TCP, nullptr, &srv.addr, 0, STUN_METHOD_BINDING,
				     nullptr, 0, false, on_resp, &r, 0));
		ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
		EXPECT_EQ(c.err, r.err);
		EXPECT_EQ(1, srv.requests); // sent once, never retransmitted
		if (!c.err) {
			EXPECT_TRUE(sa_cmp(&r.mapped, &srv.addr, SA_ADDR));
		}
	}
}

TEST_F(StunLoop, BindingRequestToCoturnReturnsTheMappedAddress)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
	// Port 0 is passed here and the request later goes to coturn.port(), so no fixed port has to
	// be free on the machine.
	natpeer::Coturn coturn("127.0.0.1", 0, {}, nullptr, natpeer::Coturn::stun_only_conf());
	ASSERT_TRUE(coturn.started());
	ASSERT_TRUE(coturn.ready()) << coturn.error();

	Ref<struct stun> stun;
	ASSERT_EQ(0, stun_alloc(stun.out(), nullptr, nullptr, nullptr));
	Ref<struct udp_sock> us;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(
			     us.out(), &local,
			     [](const struct sa *, struct mbuf *mb, void *arg) {
				     // Stricter than the handlers above: whatever the server sends to this socket
				     // must be accepted by the client.
				     EXPECT_EQ(0, stun_recv(static_cast<struct stun *>(arg), mb));
			     },
			     stun.p));
	struct sa self;
	ASSERT_EQ(0, udp_local_get(us, &self));

	struct sa server = loopback(coturn.port());
	Resp r;
	ASSERT_EQ(0, stun_request(nullptr, stun, STUN_PROTO_UDP, us, &server, 0, STUN_METHOD_BINDING, nullptr, 0, true,
			     on_resp, &r, 1, STUN_ATTR_SOFTWARE, stun_software));
	ASSERT_TRUE(run_until([&] { return r.calls > 0; }, 5000));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ(0, r.scode);
	// The request left from us and loopback translates nothing, so the mapped address must equal
	// the socket's own, port included. PrivateSocketGetsTheResponseWithIntegrity could compare the
	// address only.
	EXPECT_TRUE(sa_cmp(&self, &r.mapped, SA_ALL)) << "mapped port " << sa_port(&r.mapped);
}

} // namespace
