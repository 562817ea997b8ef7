// Flow keepalives: the wait time, argument checks, CRLF pings on TCP and
// TLS answered by a second stack's pong, the pong deadline and connection
// failures told to every keepalive once, and STUN probes on UDP against a
// scripted responder and a coturn server started by the test.
#include "../src/sip/sip_priv.h"
#include "nat_peers.h"
#include "sip_testutil.h"
#include "test_support.h"
#include "tls_testcerts.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/keepalive.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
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

// Starts keepalives from received messages, whose socket or connection names the flow, and checks
// pings, probes, deadlines and failure reports. Tests read the stack's private connection and flow
// state and fire its timers by hand, so intervals of many seconds pass at once. Told records the
// errors a keepalive's handler was given. The fixtures differ in the peer: a raw TCP client, a
// second stack, a scripted STUN responder or a coturn server. They hold the messages until
// teardown, and a held message keeps its connection readable even after that connection has
// closed.
extern char **environ;

using siptest::run_until;

namespace {

// What the handlers of keepalives saw; each slot also checks that its handle
// was already cleared when the handler ran.
struct Told {
	// The stack keeps the address of this handle and clears it when the keepalive ends, so a Told
	// must stay in place while its keepalive lives.
	struct sip_keepalive *ka = nullptr;
	std::vector<int> errs;
	bool handle_cleared = true;

	static void h(int err, void *arg)
	{
		auto *t = static_cast<Told *>(arg);
		t->errs.push_back(err);
		if (t->ka)
			t->handle_cleared = false;
	}
	// Ends a keepalive that is still running. A Told is a local of the test body, so this happens
	// before TearDown releases the stack.
	~Told() { mem_deref(ka); }
};

// Fires a running timer now, with its own handler.
void fire(struct tmr *tmr)
{
	// A stopped timer is not started here, as its handler may no longer apply. A failed ASSERT
	// only leaves this helper; the calling test goes on.
	ASSERT_TRUE(tmr_isrunning(tmr));
	// With a delay of 0 the handler runs on the next turn of the loop, not inside this call, so
	// callers follow up with run_until.
	tmr_start(tmr, 0, tmr->th, tmr->arg);
}

// The caller owns the returned message. After a failed decode it is null and the test is already
// marked as failed.
struct sip_msg *decode(const std::string &text)
{
	struct mbuf *mb = siptest::to_mbuf(text);
	struct sip_msg *msg = nullptr;
	EXPECT_EQ(0, sip_msg_decode(&msg, mb));
	mem_deref(mb);
	return msg;
}

// Intervals are in seconds and waits in milliseconds, hence the factors 800 and 1000: an interval
// of 20 must give 16000 to 20000.
TEST(SipKeepaliveWait, DrawsBetweenEightyAndHundredPercentOfTheInterval)
{
	// 0 must give a wait of exactly 0, and UINT32_MAX shows whether the product is computed in 64
	// bits, since 4294967295 * 1000 does not fit in 32.
	const uint32_t intervals[] = {0, 1, 5, 20, 29, 120, UINT32_MAX};
	for (uint32_t iv : intervals) {
		uint64_t lo = UINT64_MAX, hi = 0;
		for (int i = 0; i < 3000; ++i) {
			const uint64_t w = sip_keepalive_wait(iv);
			lo = std::min(lo, w);
			hi = std::max(hi, w);
		}
		EXPECT_GE(lo, (uint64_t)iv * 800) << iv;
		EXPECT_LE(hi, (uint64_t)iv * 1000) << iv;
		// For an interval of 5 the 3000 draws must reach below 4150 and above 4850 within 4000 to
		// 5000. An interval of 0 could never pass these strict comparisons.
		if (iv >= 5) {
			// The draw is fresh each time and covers most of the range.
			EXPECT_LT(lo, (uint64_t)iv * 830) << iv;
			EXPECT_GT(hi, (uint64_t)iv * 970) << iv;
		}
	}
}

// The stack has no transport and the message is decoded from text, so there is no socket or
// connection under it.
class SipKeepaliveArgs : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "ka-test", nullptr, nullptr));
		msg_ = decode(siptest::request("OPTIONS", "127.0.0.1", 5060));
		ASSERT_NE(nullptr, msg_);
	}
	void TearDown() override
	{
		mem_deref(msg_);
		mem_deref(sip_);
		base_close();
	}
	struct sip *sip_ = nullptr;
	struct sip_msg *msg_ = nullptr;
};

TEST_F(SipKeepaliveArgs, MissingArgumentsAndUnsupportedTransports)
{
	Told t;
	struct sip_keepalive *ka = nullptr;
	// Each of these four calls leaves out one required argument and passes the others.
	EXPECT_EQ(RV_EINVAL, sip_keepalive_start(nullptr, sip_, msg_, 0, Told::h, &t));
	EXPECT_EQ(RV_EINVAL, sip_keepalive_start(&ka, nullptr, msg_, 0, Told::h, &t));
	EXPECT_EQ(RV_EINVAL, sip_keepalive_start(&ka, sip_, nullptr, 0, Told::h, &t));
	EXPECT_EQ(RV_EINVAL, sip_keepalive_start(&ka, sip_, msg_, 0, nullptr, &t));

	struct Case {
		enum sip_transp tp;
		int err;
	};
	const Case cases[] = {
		{SIP_TRANSP_WS, RV_EPROTONOSUPPORT},
		{SIP_TRANSP_WSS, RV_EPROTONOSUPPORT},
		{SIP_TRANSP_NONE, RV_EPROTONOSUPPORT},
		// No socket or connection under the message.
		{SIP_TRANSP_UDP, RV_EINVAL},
		{SIP_TRANSP_TCP, RV_EINVAL},
	};
	for (const Case &c : cases) {
		// The transport is overwritten on one shared message, so it is the only thing that differs
		// between the cases.
		msg_->tp = c.tp;
		EXPECT_EQ(c.err, sip_keepalive_start(&ka, sip_, msg_, 30, Told::h, &t)) << sip_transp_name(c.tp);
		EXPECT_EQ(nullptr, ka);
	}

	struct sa peer = loopback(5060);
	EXPECT_EQ(RV_EINVAL, sip_keepalive_tcp(nullptr, nullptr, 0));
	EXPECT_EQ(RV_EINVAL, sip_keepalive_udp(nullptr, sip_, nullptr, &peer, 0));
	// A refused start reports through its return value alone; the handler must not run as well.
	EXPECT_TRUE(t.errs.empty());
}

// A raw TCP client of the stack.
struct RawClient {
	// Nothing here answers a ping by itself, so each test decides whether and when a pong goes
	// out. The object's address is the callback argument, so it must not move while connected.
	struct tcp_conn *tc = nullptr;
	// Collects everything received since the start or the last clear, so a comparison with one
	// ping also proves that nothing else arrived.
	std::string rx;
	bool connected = false;
	int closes = 0;

	~RawClient() { mem_deref(tc); }
	int connect(const struct sa *peer)
	{
		return tcp_connect(
			&tc, peer, [](void *arg) { static_cast<RawClient *>(arg)->connected = true; },
			[](struct mbuf *mb, void *arg) {
				static_cast<RawClient *>(arg)->rx.append(
					reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
			},
			[](int, void *arg) { ++static_cast<RawClient *>(arg)->closes; }, this);
	}
	int send(const std::string &s)
	{
		struct mbuf *mb = siptest::to_mbuf(s);
		const int err = tcp_send(tc, mb);
		// Sending does not take over the caller's reference, so it is dropped here whether or not
		// the send worked.
		mem_deref(mb);
		return err;
	}
};

// A stack with a TCP transport; a raw client sends it a request, and the
// keepalives start from that request's connection.
class SipKeepaliveTcp : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "ka-test", nullptr, nullptr));
		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_TCP, nullptr));
		ASSERT_EQ(0, sip_listen(&lsnr_, sip_, true, on_msg, this));
	}
	void TearDown() override
	{
		// The messages go first, as each of them still refers to a connection of the stack.
		for (auto *m : msgs_)
			mem_deref(m);
		mem_deref(lsnr_);
		mem_deref(sip_);
		base_close();
	}

	static bool on_msg(const struct sip_msg *msg, void *arg)
	{
		// The message is only lent to the handler, so a reference is taken to keep it for the
		// test. The cast is needed because mem_ref takes a non-const pointer.
		static_cast<SipKeepaliveTcp *>(arg)->msgs_.push_back(
			static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		// Claiming the request stops the stack's default answer. Without that a response would
		// land in the client's rx and spoil the exact comparison with a ping.
		return true;
	}

	// A new client connection and the request that came on it.
	struct sip_msg *request_from(RawClient &c)
	{
		// Earlier connections of the same test have left their messages in the vector, so only
		// growth beyond this count shows that the new request arrived.
		const size_t n = msgs_.size();
		EXPECT_EQ(0, c.connect(&laddr_));
		EXPECT_TRUE(run_until([&] { return c.connected; }));
		EXPECT_EQ(0, c.send(siptest::request("OPTIONS", "127.0.0.1", 5060, "TCP")));
		EXPECT_TRUE(run_until([&] { return msgs_.size() > n; }));
		if (msgs_.size() <= n)
			return nullptr;
		struct sip_msg *msg = msgs_.back();
		EXPECT_TRUE(run_until([&] { return conn(msg)->established; }));
		return msg;
	}

	// The cast holds for stream transports only; on UDP the same field points to a udp_sock.
	static struct sip_conn *conn(const struct sip_msg *msg) { return static_cast<struct sip_conn *>(msg->sock); }

	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sa laddr_;
	std::vector<struct sip_msg *> msgs_;
};

TEST_F(SipKeepaliveTcp, IntervalIsChosenByTheFirstKeepaliveAndEndsWithTheLast)
{
	struct Case {
		uint32_t asked;
		uint32_t used;
	};
	// 0 selects the default of 120 s, values below 20 are raised to 20, and larger ones are used
	// as asked.
	const Case cases[] = {{0, 120}, {1, 20}, {5, 20}, {20, 20}, {21, 21}, {300, 300}};
	for (const Case &c : cases) {
		// A new connection for each case, so that no earlier keepalive has already settled the
		// interval.
		RawClient client;
		struct sip_msg *msg = request_from(client);
		ASSERT_NE(nullptr, msg);
		struct sip_conn *sc = conn(msg);

		Told a, b;
		ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, c.asked, Told::h, &a));
		EXPECT_EQ(c.used, sc->ka_interval) << c.asked;
		const uint64_t first = tmr_get_expire(&sc->tmr_ka);
		// The 50 ms allow for time that passed between arming the timer and reading it. For 20 s
		// the accepted range is 15950 to 20000.
		EXPECT_GE(first, (uint64_t)c.used * 800 - 50) << c.asked;
		EXPECT_LE(first, (uint64_t)c.used * 1000) << c.asked;

		// A second one with another interval does not change the running pings.
		ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 1000, Told::h, &b));
		EXPECT_EQ(c.used, sc->ka_interval);
		// Time left on a timer only shrinks, so a larger value would mean that the second start
		// had armed it again.
		EXPECT_LE(tmr_get_expire(&sc->tmr_ka), first);

		// mem_deref returns null, which is stored in the handle so that the destructor does not
		// release the keepalive again.
		a.ka = static_cast<struct sip_keepalive *>(mem_deref(a.ka));
		// One keepalive is left, so the pings go on at the interval chosen before.
		EXPECT_TRUE(tmr_isrunning(&sc->tmr_ka));
		EXPECT_EQ(c.used, sc->ka_interval);

		b.ka = static_cast<struct sip_keepalive *>(mem_deref(b.ka));
		// The last release stops the pings and sets the interval back to 0, which leaves the
		// choice to whichever keepalive starts next.
		EXPECT_FALSE(tmr_isrunning(&sc->tmr_ka));
		EXPECT_EQ(0u, sc->ka_interval);
		EXPECT_TRUE(a.errs.empty());
		EXPECT_TRUE(b.errs.empty());

		// The next keepalive decides again.
		ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 300, Told::h, &b));
		EXPECT_EQ(300u, sc->ka_interval);
	}
}

TEST_F(SipKeepaliveTcp, UnansweredPingClosesTheConnectionAndTellsEveryKeepaliveOnce)
{
	RawClient client;
	struct sip_msg *msg = request_from(client);
	ASSERT_NE(nullptr, msg);
	struct sip_conn *sc = conn(msg);

	Told a, b;
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, 5, Told::h, &a));
	ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 5, Told::h, &b));

	fire(&sc->tmr_ka);
	// A ping is a double CRLF and its pong a single one. The client stays silent here, so the
	// deadline is left running.
	ASSERT_TRUE(run_until([&] { return client.rx == "\r\n\r\n"; }));
	// The pong is awaited for 10 s; the next ping comes after 16 to 20 s.
	EXPECT_LE(tmr_get_expire(&sc->tmr), 10000u);
	EXPECT_GT(tmr_get_expire(&sc->tmr), 9000u);
	EXPECT_GE(tmr_get_expire(&sc->tmr_ka), 16000u - 50);
	EXPECT_LE(tmr_get_expire(&sc->tmr_ka), 20000u);

	// Lets the pong deadline expire at once instead of after 10 s.
	fire(&sc->tmr);
	ASSERT_TRUE(run_until([&] { return !a.errs.empty() && !b.errs.empty(); }));
	// Runs the loop a little longer, so that a second call of a handler would show up as a second
	// entry in errs.
	run_until([] { return false; }, 30);
	EXPECT_EQ(std::vector<int>{RV_ETIMEDOUT}, a.errs);
	EXPECT_EQ(std::vector<int>{RV_ETIMEDOUT}, b.errs);
	EXPECT_TRUE(a.handle_cleared);
	EXPECT_TRUE(b.handle_cleared);
	EXPECT_EQ(nullptr, a.ka);
	// The connection can still be read because msg holds a reference to it.
	EXPECT_TRUE(sip_conn_closed(sc));
	EXPECT_TRUE(run_until([&] { return client.closes == 1; }));

	// The flow is gone: a new keepalive on it is refused.
	EXPECT_EQ(RV_ENOTCONN, sip_keepalive_start(&a.ka, sip_, msg, 5, Told::h, &a));
	EXPECT_EQ(nullptr, a.ka);
}

TEST_F(SipKeepaliveTcp, AnsweredPingKeepsTheFlowAndTheLastReleaseRestoresTheIdleTimeout)
{
	RawClient client;
	struct sip_msg *msg = request_from(client);
	ASSERT_NE(nullptr, msg);
	struct sip_conn *sc = conn(msg);

	Told a, b;
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, 30, Told::h, &a));
	ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 30, Told::h, &b));

	fire(&sc->tmr_ka);
	ASSERT_TRUE(run_until([&] { return client.rx == "\r\n\r\n"; }));
	// The same timer serves as pong deadline and as idle timeout. At most 10000 ms left means that
	// a pong is awaited, more than 800000 that the connection is merely idle.
	ASSERT_LE(tmr_get_expire(&sc->tmr), 10000u);
	// A single CRLF is the pong; it must move the timer from the deadline back to the idle
	// timeout.
	ASSERT_EQ(0, client.send("\r\n"));
	ASSERT_TRUE(run_until([&] { return tmr_get_expire(&sc->tmr) > 800000; }));

	// Another ping; this time the keepalives go before the pong.
	client.rx.clear();
	fire(&sc->tmr_ka);
	ASSERT_TRUE(run_until([&] { return client.rx == "\r\n\r\n"; }));
	ASSERT_LE(tmr_get_expire(&sc->tmr), 10000u);
	a.ka = static_cast<struct sip_keepalive *>(mem_deref(a.ka));
	// The other keepalive still needs the answer, so the first release must leave the deadline
	// alone.
	EXPECT_LE(tmr_get_expire(&sc->tmr), 10000u);
	b.ka = static_cast<struct sip_keepalive *>(mem_deref(b.ka));
	// With no keepalive left, a missing pong must not close the connection, so the idle timeout is
	// back although the ping was never answered.
	EXPECT_GT(tmr_get_expire(&sc->tmr), 800000u);
	EXPECT_FALSE(tmr_isrunning(&sc->tmr_ka));

	run_until([] { return false; }, 30);
	EXPECT_FALSE(sip_conn_closed(sc));
	EXPECT_TRUE(a.errs.empty());
	EXPECT_TRUE(b.errs.empty());
}

TEST_F(SipKeepaliveTcp, ConnectionFailureIsToldOnceToEachKeepalive)
{
	struct Case {
		const char *name;
		std::function<void(struct sip *, RawClient &)> fail;
		// A closing peer may surface as more than one error, so that case only requires the same
		// value for all three keepalives.
		int err; // 0: any
	};
	const Case cases[] = {
		{"peer closes",
			[](struct sip *, RawClient &c) { c.tc = static_cast<struct tcp_conn *>(mem_deref(c.tc)); }, 0},
		{"local address retired",
			[](struct sip *sip, RawClient &) {
				struct sa local = loopback();
				EXPECT_EQ(1u, sip_transp_retire_laddr(sip, &local));
			},
			RV_ENETRESET},
	};
	for (const Case &c : cases) {
		RawClient client;
		struct sip_msg *msg = request_from(client);
		ASSERT_NE(nullptr, msg);

		Told k[3];
		for (Told &t : k)
			ASSERT_EQ(0, sip_keepalive_start(&t.ka, sip_, msg, 0, Told::h, &t));
		c.fail(sip_, client);
		// Waits for the keepalive started last. The short run after it gives the others time to be
		// told and lets a repeated report show.
		ASSERT_TRUE(run_until([&] { return !k[2].errs.empty(); })) << c.name;
		run_until([] { return false; }, 30);
		for (Told &t : k) {
			ASSERT_EQ(1u, t.errs.size()) << c.name;
			EXPECT_EQ(k[0].errs[0], t.errs[0]) << c.name;
			if (c.err) {
				EXPECT_EQ(c.err, t.errs[0]) << c.name;
			}
			EXPECT_TRUE(t.handle_cleared);
			EXPECT_EQ(nullptr, t.ka);
		}
		// A failed connection must not go on pinging.
		EXPECT_FALSE(tmr_isrunning(&conn(msg)->tmr_ka));
	}
}

// Two stacks over TCP and TLS: the client's keepalive starts from a response
// on its connection, and the server stack answers the ping.
class SipKeepalivePong : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new testcerts::TempDir;
		// The certificate names sip.test, the same host that start() passes when it sends the
		// request over TLS.
		const auto files = testcerts::write_server(*dir_, "Keepalive Test CA", "sip.test", "DNS:sip.test");
		ca_file_ = files.ca;
		server_file_ = files.server;
	}
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		// The responses refer to the client's connection, so they go before the stacks. The TLS
		// contexts outlive the stacks that were given them.
		for (auto *m : resps_)
			mem_deref(m);
		mem_deref(clsnr_);
		mem_deref(slsnr_);
		mem_deref(client_);
		mem_deref(server_);
		mem_deref(ctls_);
		mem_deref(stls_);
		base_close();
	}

	// Leaves one response in resps_ that came over the client's own connection. Its ASSERTs return
	// from this method only, so a test must check HasFatalFailure before it uses resps_[0].
	void start(enum sip_transp tp)
	{
		struct sa local = loopback();
		ASSERT_EQ(0, sip_alloc(&server_, nullptr, 16, 16, 16, "server", nullptr, nullptr));
		ASSERT_EQ(0, sip_alloc(&client_, nullptr, 16, 16, 16, "client", nullptr, nullptr));
		if (tp == SIP_TRANSP_TLS) {
			ASSERT_EQ(0, tls_alloc(&stls_, TLS_METHOD_TLS, server_file_.c_str(), nullptr));
			ASSERT_EQ(0, tls_alloc(&ctls_, TLS_METHOD_TLS, nullptr, nullptr));
			// The client trusts only the test's own CA file, which signed the server's
			// certificate.
			ASSERT_EQ(0, tls_add_cafile_path(ctls_, ca_file_.c_str(), nullptr));
			ASSERT_EQ(0, sip_transp_add(server_, tp, &local, stls_));
			ASSERT_EQ(0, sip_transp_add_sock(client_, tp, false, &local, ctls_));
		} else {
			ASSERT_EQ(0, sip_transp_add(server_, tp, &local));
			ASSERT_EQ(0, sip_transp_add_sock(client_, tp, false, &local));
		}
		ASSERT_EQ(0, sip_transp_laddr(server_, &saddr_, tp, nullptr));
		// The flag selects what a listener gets: true for requests on the server, false for
		// responses on the client.
		ASSERT_EQ(0, sip_listen(&slsnr_, server_, true, on_req, this));
		ASSERT_EQ(0, sip_listen(&clsnr_, client_, false, on_resp, this));

		struct mbuf *mb =
			siptest::to_mbuf(siptest::request("REGISTER", "127.0.0.1", 5060, sip_transp_name(tp)));
		ASSERT_EQ(0, siptest::transp_send(nullptr, client_,
				     {.tp = tp, .dst = &saddr_, .host = "sip.test", .mb = mb, .reqid = 1}));
		mem_deref(mb);
		ASSERT_TRUE(run_until([&] { return !resps_.empty(); }));
	}

	static bool on_req(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipKeepalivePong *>(arg);
		struct mbuf *mb = siptest::to_mbuf(siptest::response(200, "OK"));
		// Answers on the socket the request came in on, which is how the response reaches the
		// connection the client opened.
		EXPECT_EQ(0, sip_send(t->server_, msg->sock, msg->tp, &msg->src, mb));
		mem_deref(mb);
		return true;
	}
	static bool on_resp(const struct sip_msg *msg, void *arg)
	{
		// Takes a reference, as the test uses the response and its connection long after this
		// handler has returned.
		static_cast<SipKeepalivePong *>(arg)->resps_.push_back(
			static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		return true;
	}

	static testcerts::TempDir *dir_;
	static std::string ca_file_;
	static std::string server_file_;

	struct tls *stls_ = nullptr, *ctls_ = nullptr;
	struct sip *server_ = nullptr, *client_ = nullptr;
	struct sip_listener *slsnr_ = nullptr, *clsnr_ = nullptr;
	struct sa saddr_;
	std::vector<struct sip_msg *> resps_;
};

testcerts::TempDir *SipKeepalivePong::dir_;
std::string SipKeepalivePong::ca_file_;
std::string SipKeepalivePong::server_file_;

class SipKeepalivePongTp : public SipKeepalivePong, public ::testing::WithParamInterface<enum sip_transp> {};

TEST_P(SipKeepalivePongTp, PingIsAnsweredByThePeerStack)
{
	start(GetParam());
	if (HasFatalFailure())
		return;
	struct sip_msg *resp = resps_[0];
	ASSERT_EQ(GetParam(), resp->tp);
	auto *sc = static_cast<struct sip_conn *>(resp->sock);

	Told t;
	ASSERT_EQ(0, sip_keepalive_start(&t.ka, client_, resp, 0, Told::h, &t));
	EXPECT_EQ(120u, sc->ka_interval);

	// The second round shows that an answered ping leaves the timer armed and the flow able to
	// ping again.
	for (int round = 0; round < 2; ++round) {
		// The ping handler runs here, so the pong cannot arrive before the
		// pong deadline has been checked.
		ASSERT_TRUE(tmr_isrunning(&sc->tmr_ka));
		sc->tmr_ka.th(sc->tmr_ka.arg);
		ASSERT_LE(tmr_get_expire(&sc->tmr), 10000u);
		// The pong has arrived once the long idle timeout has replaced the deadline of 10 s.
		ASSERT_TRUE(run_until([&] { return tmr_get_expire(&sc->tmr) > 800000; })) << "no pong, round " << round;
		// The default of 120 s gives at least 120 * 800 = 96000 ms to the next ping, less 50 ms
		// for elapsed time.
		EXPECT_GE(tmr_get_expire(&sc->tmr_ka), 96000u - 50);
	}
	EXPECT_FALSE(sip_conn_closed(sc));
	EXPECT_TRUE(t.errs.empty());
	EXPECT_NE(nullptr, t.ka);
}

// Runs the test once per transport and puts the transport's name into the test name.
INSTANTIATE_TEST_SUITE_P(Streams, SipKeepalivePongTp, ::testing::Values(SIP_TRANSP_TCP, SIP_TRANSP_TLS),
	[](const auto &info) { return std::string(sip_transp_name(info.param)); });

// A scripted STUN server: answers each Binding request as told.
struct Responder {
	// Xor and MappedOnly carry an address in one of two attributes, NoAddress is a success without
	// any, and Error is a 400 response.
	enum class Answer { Xor, MappedOnly, NoAddress, Error };

	struct udp_sock *us = nullptr;
	struct sa addr;
	// An invented address, not the one the probe came from. A flow that holds it must have taken
	// it from the answer, and a test can change it at will.
	struct sa mapped = loopback(40000);
	Answer answer = Answer::Xor;
	int requests = 0;
	std::string software;

	Responder()
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(&us, &local, recv, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}
	~Responder() { mem_deref(us); }

	static void recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *r = static_cast<Responder *>(arg);
		struct stun_msg *req = nullptr;
		// A packet that is not STUN is dropped; no message was made, so there is nothing to
		// release.
		if (stun_msg_decode(&req, mb, nullptr))
			return;
		if (stun_msg_class(req) == STUN_CLASS_REQUEST && stun_msg_method(req) == STUN_METHOD_BINDING) {
			++r->requests;
			const struct stun_attr *sw = stun_msg_attr(req, STUN_ATTR_SOFTWARE);
			// Copied into a string because the attribute belongs to req, which is released below.
			// A request without the attribute gives an empty string.
			r->software = sw ? sw->v.str : "";
			switch (r->answer) {
			// The number before the attributes says how many type and value pairs follow. It must
			// match the list: 1 in the three success replies, 0 in the error reply.
			case Answer::Xor:
				(void)stun_reply(STUN_PROTO_UDP, r->us, src, 0, req, nullptr, 0, false, 1,
					STUN_ATTR_XOR_MAPPED_ADDR, &r->mapped);
				break;
			case Answer::MappedOnly:
				(void)stun_reply(STUN_PROTO_UDP, r->us, src, 0, req, nullptr, 0, false, 1,
					STUN_ATTR_MAPPED_ADDR, &r->mapped);
				break;
			case Answer::NoAddress:
				(void)stun_reply(STUN_PROTO_UDP, r->us, src, 0, req, nullptr, 0, false, 1,
					STUN_ATTR_SOFTWARE, "responder");
				break;
			case Answer::Error:
				(void)stun_ereply(
					STUN_PROTO_UDP, r->us, src, 0, req, 400, "Bad Request", nullptr, 0, false, 0);
				break;
			}
		}
		mem_deref(req);
	}
};

// A stack with a UDP transport; keepalives start from a message that came
// on its socket from the peer under test.
class SipKeepaliveUdp : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "ka-test", nullptr, nullptr));
		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, nullptr));
		// The transport just added is the only one, so the head of the list is the UDP transport.
		// Its socket is borrowed and stays owned by the stack.
		auto *tr = static_cast<struct sip_transport *>(list_head(&sip_->transpl)->data);
		us_ = static_cast<struct udp_sock *>(tr->sock);
	}
	void TearDown() override
	{
		for (auto *m : msgs_)
			mem_deref(m);
		mem_deref(sip_);
		base_close();
	}

	// Makes a message that looks as if peer had sent it to the stack's socket, without any
	// traffic. The fixture owns it, so callers must not release it.
	struct sip_msg *message_from(const struct sa *peer)
	{
		struct sip_msg *msg = decode(siptest::response(200, "OK"));
		if (!msg)
			return nullptr;
		msg->tp = SIP_TRANSP_UDP;
		// The message gives up its socket reference when it is destroyed, so it needs one of its
		// own here.
		msg->sock = mem_ref(us_);
		msg->src = *peer;
		msg->dst = laddr_;
		msgs_.push_back(msg);
		return msg;
	}

	// Returns borrowed pointers to the live flows. Turning the loop can end a flow, so tests fetch
	// the list again rather than keep an old one.
	std::vector<struct sip_udpconn *> flows()
	{
		std::vector<struct sip_udpconn *> v;
		hash_apply(
			sip_->ht_udpconn,
			[](struct le *le, void *arg) {
				static_cast<std::vector<struct sip_udpconn *> *>(arg)->push_back(
					static_cast<struct sip_udpconn *>(le->data));
				// Returning false continues the walk, so every entry is collected.
				return false;
			},
			&v);
		return v;
	}

	struct sip *sip_ = nullptr;
	struct udp_sock *us_ = nullptr;
	struct sa laddr_;
	std::vector<struct sip_msg *> msgs_;
};

TEST_F(SipKeepaliveUdp, KeepalivesOfOneFlowShareTheProbeAndAChangedAddressEndsThemAll)
{
	Responder r;
	struct sip_msg *msg = message_from(&r.addr);
	ASSERT_NE(nullptr, msg);

	Told a, b;
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, 0, Told::h, &a));
	ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 0, Told::h, &b));
	ASSERT_EQ(1u, flows().size());
	struct sip_udpconn *uc = flows()[0];
	// With 0 the UDP default is 29 s, where the stream transports use 120 s.
	EXPECT_EQ(29u, uc->ka_interval);
	EXPECT_FALSE(sa_isset(&uc->maddr, SA_ADDR));

	// The first probe goes out without waiting for an interval, so the address is known well
	// before the 23.2 s minimum.
	ASSERT_TRUE(run_until([&] { return sa_isset(&uc->maddr, SA_ALL); }));
	// One request although two keepalives run: the probe belongs to the flow.
	EXPECT_EQ(1, r.requests);
	EXPECT_EQ(stun_software, r.software);
	EXPECT_TRUE(sa_cmp(&uc->maddr, &r.mapped, SA_ALL));
	// 29 * 800 gives 23200 ms as the shortest wait, less 50 ms for elapsed time.
	EXPECT_GE(tmr_get_expire(&uc->tmr), 23200u - 50);
	EXPECT_LE(tmr_get_expire(&uc->tmr), 29000u);

	// The same address again keeps the flow.
	fire(&uc->tmr);
	// The request count alone would be met before the answer came back. The timer armed again
	// above 20000 ms shows that the answer was handled.
	ASSERT_TRUE(run_until([&] { return r.requests == 2 && tmr_get_expire(&uc->tmr) > 20000; }));
	EXPECT_TRUE(a.errs.empty());

	// Only the port differs from before, which is enough to count as a changed address.
	r.mapped = loopback(40001);
	fire(&uc->tmr);
	ASSERT_TRUE(run_until([&] { return !a.errs.empty() && !b.errs.empty(); }));
	run_until([] { return false; }, 30);
	EXPECT_EQ(std::vector<int>{RV_ENOTCONN}, a.errs);
	EXPECT_EQ(std::vector<int>{RV_ENOTCONN}, b.errs);
	EXPECT_TRUE(a.handle_cleared && b.handle_cleared);
	EXPECT_TRUE(flows().empty());

	// A new keepalive makes a new flow that learns the address afresh.
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, 40, Told::h, &a));
	ASSERT_EQ(1u, flows().size());
	uc = flows()[0];
	EXPECT_EQ(40u, uc->ka_interval);
	ASSERT_TRUE(run_until([&] { return sa_isset(&uc->maddr, SA_ALL); }));
	EXPECT_TRUE(sa_cmp(&uc->maddr, &r.mapped, SA_ALL));
	// Still the single error from the flow that ended; learning the address on the new flow
	// reports nothing.
	EXPECT_EQ(1u, a.errs.size());
}

TEST_F(SipKeepaliveUdp, AnswersWithoutAUsableAddress)
{
	struct Case {
		const char *name;
		Responder::Answer answer;
		int err; // 0: the flow stays
	};
	const Case cases[] = {
		{"XOR-MAPPED-ADDRESS", Responder::Answer::Xor, 0},
		{"MAPPED-ADDRESS only", Responder::Answer::MappedOnly, 0},
		{"no address", Responder::Answer::NoAddress, RV_EPROTO},
		{"error response", Responder::Answer::Error, RV_EPROTO},
	};
	for (const Case &c : cases) {
		Responder r;
		r.answer = c.answer;
		struct sip_msg *msg = message_from(&r.addr);
		Told t;
		ASSERT_EQ(0, sip_keepalive_start(&t.ka, sip_, msg, 10, Told::h, &t));
		// Stops on whichever result comes first: a report, a vanished flow or a learned address.
		// The test for an empty list must come before flows()[0].
		ASSERT_TRUE(run_until([&] {
			return r.requests == 1 &&
			       (!t.errs.empty() || flows().empty() || sa_isset(&flows()[0]->maddr, SA_ALL));
		})) << c.name;
		run_until([] { return false; }, 30);
		if (c.err) {
			EXPECT_EQ(std::vector<int>{c.err}, t.errs) << c.name;
			EXPECT_TRUE(flows().empty()) << c.name;
		} else {
			EXPECT_TRUE(t.errs.empty()) << c.name;
			ASSERT_EQ(1u, flows().size()) << c.name;
			EXPECT_TRUE(sa_cmp(&flows()[0]->maddr, &r.mapped, SA_ALL)) << c.name;
			// An interval of 10 s is used as asked, giving at most 10000 ms. UDP has no floor of
			// 20 s like the one on TCP.
			EXPECT_LE(tmr_get_expire(&flows()[0]->tmr), 10000u) << c.name;
		}
		t.ka = static_cast<struct sip_keepalive *>(mem_deref(t.ka));
		// Without keepalives the flow ends at its next probe.
		if (!flows().empty())
			fire(&flows()[0]->tmr);
		// Each case leaves the stack without flows, so flows()[0] in the next case is that case's
		// own flow.
		ASSERT_TRUE(run_until([&] { return flows().empty(); })) << c.name;
		// The timer fired without sending another probe, since no keepalive was left to need one.
		EXPECT_EQ(1, r.requests) << c.name;
	}
}

TEST_F(SipKeepaliveUdp, ProbeThatCannotBeSentEndsTheFlow)
{
	// An IPv6 peer on an IPv4 socket.
	struct sa peer;
	ASSERT_EQ(0, sa_set_str(&peer, "::1", 3478));
	struct sip_msg *msg = message_from(&peer);
	Told a, b;
	// Starting succeeds although the probe cannot be sent. The failure comes later through the
	// handler, which is why a second keepalive can still join the flow.
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, msg, 0, Told::h, &a));
	ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, msg, 0, Told::h, &b));
	ASSERT_TRUE(run_until([&] { return !b.errs.empty(); }));
	ASSERT_EQ(1u, a.errs.size());
	EXPECT_NE(0, a.errs[0]);
	// Both keepalives get the same single error, whatever value the platform gives for the failed
	// send.
	EXPECT_EQ(a.errs, b.errs);
	EXPECT_TRUE(flows().empty());
}

TEST_F(SipKeepaliveUdp, OneFlowPerPeerAndSocket)
{
	Responder r1, r2;
	Told a, b, c;
	ASSERT_EQ(0, sip_keepalive_start(&a.ka, sip_, message_from(&r1.addr), 0, Told::h, &a));
	ASSERT_EQ(0, sip_keepalive_start(&b.ka, sip_, message_from(&r2.addr), 0, Told::h, &b));
	// Same peer and socket as the first, though from another message, so it joins that flow: three
	// keepalives, two flows and one probe for each peer.
	ASSERT_EQ(0, sip_keepalive_start(&c.ka, sip_, message_from(&r1.addr), 0, Told::h, &c));
	EXPECT_EQ(2u, flows().size());
	ASSERT_TRUE(run_until([&] { return r1.requests == 1 && r2.requests == 1; }));
	// Leaves time for a surplus probe to arrive before the counts are checked again.
	run_until([] { return false; }, 30);
	EXPECT_EQ(1, r1.requests);
	EXPECT_EQ(1, r2.requests);
}

TEST_F(SipKeepaliveUdp, StackTeardownReleasesLiveKeepalives)
{
	Responder r;
	Told t;
	ASSERT_EQ(0, sip_keepalive_start(&t.ka, sip_, message_from(&r.addr), 0, Told::h, &t));
	ASSERT_TRUE(run_until([&] { return r.requests == 1; }));
	// The messages hold references to the stack's socket, so they go before the stack. Clearing
	// the vector keeps TearDown from releasing them again.
	for (auto *m : msgs_)
		mem_deref(m);
	msgs_.clear();
	// The stack goes while a keepalive is still live. Storing the null result keeps TearDown from
	// releasing it a second time.
	sip_ = static_cast<struct sip *>(mem_deref(sip_));
	// Teardown clears the handle but does not call the handler, so an owner learns of it only
	// through the null handle.
	EXPECT_EQ(nullptr, t.ka);
	EXPECT_TRUE(t.errs.empty());
}

TEST_F(SipKeepaliveUdp, CoturnAnswersTheProbeWithTheSocketsAddress)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
	// Port 0 leaves the choice of port open; coturn.port() gives the one in use after the start.
	natpeer::Coturn coturn("127.0.0.1", 0, {}, nullptr, natpeer::Coturn::stun_only_conf());
	ASSERT_TRUE(coturn.started());
	ASSERT_TRUE(coturn.ready()) << coturn.error();

	struct sa server = loopback(coturn.port());
	Told t;
	ASSERT_EQ(0, sip_keepalive_start(&t.ka, sip_, message_from(&server), 0, Told::h, &t));
	ASSERT_EQ(1u, flows().size());
	struct sip_udpconn *uc = flows()[0];
	// Also stops on a reported error, so a failed probe ends the wait early.
	ASSERT_TRUE(run_until([&] { return sa_isset(&uc->maddr, SA_ALL) || !t.errs.empty(); }));
	EXPECT_TRUE(t.errs.empty());
	// No address translation lies between the two on loopback, so the server must see exactly the
	// address the socket is bound to.
	EXPECT_TRUE(sa_cmp(&uc->maddr, &laddr_, SA_ALL));

	// A second probe sees the same address.
	fire(&uc->tmr);
	// The address is already set from the first probe and cannot show that a second answer came.
	// The wait looks for the timer armed again above 20000 ms instead.
	ASSERT_TRUE(run_until(
		[&] { return uc->ct == nullptr && tmr_isrunning(&uc->tmr) && tmr_get_expire(&uc->tmr) > 20000; }));
	EXPECT_TRUE(t.errs.empty());
	EXPECT_NE(nullptr, t.ka);
}

} // namespace
