// STUN keep-alive against a scripted server and coturn; server discovery
// against dnsmasq and IP literals.
#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat_peers.h"
#include "test_support.h"

namespace {

// Runs STUN keep-alives and server discovery over loopback sockets in a poll loop and checks what
// their callbacks recorded. A Client owns the socket a keep-alive shares: datagrams the keep-alive
// does not consume reach the socket's own handler, while results are stored as Reports.
// ScriptedServer chooses the answers, and its request counter tells a test when to go on.
// Discovery results land in a Found. Where an answer is asynchronous, a test turns the loop with
// run_until() or settle() before it looks at the counters.
class KeepaliveLoop : public PollLoop {};

// A UDP STUN server answering each Binding request with the next step of
// its script (nothing once the script has run out).
struct ScriptedServer {
	enum Step { MAP_A, MAP_B, ERROR_500, NO_MAPPED };

	explicit ScriptedServer(std::vector<Step> steps) : steps(std::move(steps))
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, on_recv, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}

	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *s = static_cast<ScriptedServer *>(arg);
		struct stun_msg *msg = nullptr;
		if (stun_msg_decode(&msg, mb, nullptr))
			return;
		// Counted before the script is consulted, so a server with an empty script stays silent
		// but still shows how many requests arrived, retransmissions included.
		s->requests++;
		s->software = stun_msg_attr(msg, STUN_ATTR_SOFTWARE) != nullptr;
		if (s->next < s->steps.size()) {
			struct sa a, b;
			EXPECT_EQ(0, sa_set_str(&a, "192.0.2.10", 4000));
			EXPECT_EQ(0, sa_set_str(&b, "192.0.2.11", 4001));
			switch (s->steps[s->next++]) {
			case MAP_A:
				EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, s->us, src, 0, msg, nullptr, 0, false, 1,
						     STUN_ATTR_XOR_MAPPED_ADDR, &a));
				break;
			case MAP_B:
				EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, s->us, src, 0, msg, nullptr, 0, false, 1,
						     STUN_ATTR_MAPPED_ADDR, &b));
				break;
			case ERROR_500:
				EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, s->us, src, 0, msg, 500, "Server Error",
						     nullptr, 0, false, 0));
				break;
			case NO_MAPPED:
				EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, s->us, src, 0, msg, nullptr, 0, false, 0));
				break;
			}
		}
		mem_deref(msg);
	}

	std::vector<Step> steps;
	size_t next = 0;
	int requests = 0;
	bool software = false;
	Ref<struct udp_sock> us;
	struct sa addr = {};
};

struct Report {
	int err;
	std::string addr; // "" without an address
};

// Serves as socket owner and as the keep-alive's handler argument, so app and reports together
// show which path a datagram took. Both callbacks hold the object's address, so it must stay in
// place while they can run.
struct Client {
	Client()
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, on_app, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}
	static void on_app(const struct sa *, struct mbuf *, void *arg) { static_cast<Client *>(arg)->app++; }
	static void on_mapped(int err, const struct sa *map, void *arg)
	{
		char buf[64] = "";
		// A null map leaves buf empty, which is how a report without an address becomes "".
		if (map) {
			EXPECT_GE(base_snprintf(buf, sizeof(buf), "%J", map), 0);
		}
		static_cast<Client *>(arg)->reports.push_back({err, buf});
	}
	Ref<struct udp_sock> us;
	struct sa addr = {};
	int app = 0; // datagrams that reached the socket's own handler
	std::vector<Report> reports;
};

TEST_F(KeepaliveLoop, ReportsTheMappedAddressOnlyWhenItChanges)
{
	using S = ScriptedServer;
	// Six steps give four reports: the second MAP_A repeats a known address and is silent, and
	// ERROR_500 makes no report but forgets the address, so the MAP_A after it is reported anew.
	// MAP_B and NO_MAPPED add one each.
	ScriptedServer srv({S::MAP_A, S::MAP_A, S::ERROR_500, S::MAP_A, S::MAP_B, S::NO_MAPPED});
	Client c;
	Ref<struct stun_keepalive> ka;
	ASSERT_EQ(
		0, stun_keepalive_alloc(ka.out(), STUN_PROTO_UDP, c.us, 0, &srv.addr, nullptr, Client::on_mapped, &c));

	settle(20);
	EXPECT_EQ(0, srv.requests) << "nothing leaves before the keep-alive is enabled";

	// A long interval; each step re-enables, which sends at once.
	for (int i = 1; i <= 6; i++) {
		stun_keepalive_enable(ka, 3600);
		ASSERT_TRUE(run_until([&] { return srv.requests == i; })) << "request " << i;
		// The counter rises when the server reads the request; the response still has to travel
		// back and be handled before the next enable starts another request.
		settle(30);
	}
	EXPECT_TRUE(srv.software);

	const std::vector<std::pair<int, std::string>> want = {
		{0, "192.0.2.10:4000"}, // first success
		{0, "192.0.2.10:4000"}, // again after the error response reset it
		{0, "192.0.2.11:4001"}, // changed
		{RV_ENOENT, ""},        // success without any mapped address
	};
	ASSERT_EQ(want.size(), c.reports.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(want[i].first, c.reports[i].err) << "report " << i;
		EXPECT_EQ(want[i].second, c.reports[i].addr) << "report " << i;
	}
	EXPECT_EQ(0, c.app) << "the server's responses are consumed by the keep-alive";
}

// Two keep-alives on one socket towards one server (a call's own and a
// one-off probe): each takes the response to its own request only.
TEST_F(KeepaliveLoop, TwoKeepalivesOnOneSocketEachGetTheirAnswer)
{
	using S = ScriptedServer;
	ScriptedServer srv({S::MAP_A, S::MAP_A});
	// The second client lends its report list only: both keep-alives send from c.us, and the
	// handler argument decides whose list a result goes to.
	Client c, other;
	Ref<struct stun_keepalive> first, second;
	ASSERT_EQ(0,
		stun_keepalive_alloc(first.out(), STUN_PROTO_UDP, c.us, 0, &srv.addr, nullptr, Client::on_mapped, &c));
	ASSERT_EQ(0, stun_keepalive_alloc(
			     second.out(), STUN_PROTO_UDP, c.us, 0, &srv.addr, nullptr, Client::on_mapped, &other));
	stun_keepalive_enable(first, 3600);
	ASSERT_TRUE(run_until([&] { return c.reports.size() == 1; }));
	stun_keepalive_enable(second, 3600);
	ASSERT_TRUE(run_until([&] { return other.reports.size() == 1; }));
	EXPECT_EQ(0, other.reports[0].err);
	EXPECT_EQ("192.0.2.10:4000", other.reports[0].addr);
	// Still one: the second response did not reach the first keep-alive, although both share the
	// socket and the server address.
	EXPECT_EQ(1u, c.reports.size());
	EXPECT_EQ(0, c.app);
}

TEST_F(KeepaliveLoop, OtherTrafficReachesTheSocketOwner)
{
	// The keep-alive below is allocated but not enabled, so no request is waiting for an answer
	// when the two datagrams arrive.
	ScriptedServer srv({});
	Client c;
	Ref<struct stun_keepalive> ka;
	ASSERT_EQ(
		0, stun_keepalive_alloc(ka.out(), STUN_PROTO_UDP, c.us, 0, &srv.addr, nullptr, Client::on_mapped, &c));

	// Not STUN, from the server; and a Binding response from somebody else.
	struct mbuf *mb = mbuf_alloc(64);
	EXPECT_EQ(0, mbuf_write_str(mb, "media bytes"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(srv.us, &c.addr, mb));
	mem_deref(mb);

	Ref<struct udp_sock> other;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(other.out(), &local, nullptr, nullptr));
	mb = mbuf_alloc(64);
	uint8_t tid[STUN_TID_SIZE] = {};
	ASSERT_EQ(0, stun_msg_encode(
			     mb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, tid, nullptr, nullptr, 0, false, 0, 0));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(other, &c.addr, mb));
	mem_deref(mb);

	ASSERT_TRUE(run_until([&] { return c.app == 2; }));
	EXPECT_TRUE(c.reports.empty());
}

TEST_F(KeepaliveLoop, UnansweredRequestReportsTimeoutAndKeepsTrying)
{
	ScriptedServer srv({});
	Client c;
	// With these settings an unanswered round sends two requests and then reports a timeout, which
	// the count of 2 below relies on.
	const struct stun_conf conf = {20, 2, 2, 1000, 0};
	Ref<struct stun_keepalive> ka;
	ASSERT_EQ(0, stun_keepalive_alloc(ka.out(), STUN_PROTO_UDP, c.us, 0, &srv.addr, &conf, Client::on_mapped, &c));
	stun_keepalive_enable(ka, 1);

	ASSERT_TRUE(run_until([&] { return !c.reports.empty(); }));
	EXPECT_EQ(RV_ETIMEDOUT, c.reports[0].err);
	EXPECT_EQ("", c.reports[0].addr);
	EXPECT_EQ(2, srv.requests);

	// The next round leaves one interval later.
	ASSERT_TRUE(run_until([&] { return srv.requests == 3; }, 3000));

	stun_keepalive_enable(ka, 0);
	// The second round may still have its retransmission pending. With sent at 3, one more request
	// makes 4 and is accepted; a further round on top of it would exceed the limit.
	const int sent = srv.requests;
	settle(1300);
	EXPECT_LE(srv.requests, sent + 1) << "disabled: no new round";
}

TEST_F(KeepaliveLoop, AllocateArguments)
{
	EXPECT_EQ(RV_EINVAL,
		stun_keepalive_alloc(nullptr, STUN_PROTO_UDP, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
	stun_keepalive_enable(nullptr, 25); // ignored
	EXPECT_EQ(nullptr, stun_keepalive_mapped(nullptr));
}

TEST_F(KeepaliveLoop, CoturnReportsOurAddress)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
	natpeer::Coturn coturn("127.0.0.1", 0);
	ASSERT_TRUE(coturn.ready()) << coturn.error();

	Client c;
	const struct sa srv = coturn.addr();
	Ref<struct stun_keepalive> ka;
	ASSERT_EQ(0, stun_keepalive_alloc(ka.out(), STUN_PROTO_UDP, c.us, -1000, &srv, nullptr, Client::on_mapped, &c));
	const uint64_t t0 = tmr_jiffies();
	stun_keepalive_enable(ka, 25);
	ASSERT_TRUE(run_until([&] { return !c.reports.empty(); }));
	EXPECT_LT(tmr_jiffies() - t0, 1000u) << "the first request leaves at once";

	char want[64];
	// No address translation happens on the loopback path, so the mapped address must equal the
	// client socket's own address and port.
	EXPECT_GE(base_snprintf(want, sizeof(want), "%J", &c.addr), 0);
	EXPECT_EQ(0, c.reports[0].err);
	EXPECT_EQ(want, c.reports[0].addr);
	EXPECT_TRUE(sa_cmp(stun_keepalive_mapped(ka), &c.addr, SA_ALL));
	EXPECT_EQ(0, c.app);
}

// Server discovery.

struct Found {
	int calls = 0;
	// Starts at a non-zero value, so a handler that never ran cannot pass for a success.
	int err = -1;
	std::string addr;
};

void on_found(int err, const struct sa *srv, void *arg)
{
	auto *f = static_cast<Found *>(arg);
	f->calls++;
	f->err = err;
	char buf[80] = "";
	EXPECT_GE(base_snprintf(buf, sizeof(buf), "%J", srv), 0);
	f->addr = buf;
}

class DiscoverLoop : public PollLoop {};

TEST_F(DiscoverLoop, IpLiteralsAnswerAtOnce)
{
	struct Case {
		const char *service;
		const char *host;
		uint16_t port;
		const char *want;
	};
	// Port 0 selects the service's default: 5349 for turns and stuns, 3478 for stun and turn. A
	// given port, 7000 here, is kept. The IPv6 literal is passed with RV_AF_INET and still comes
	// back as IPv6, so the literal sets the family.
	const Case cases[] = {
		{"turns", "192.0.2.1", 0, "192.0.2.1:5349"},
		{"stuns", "192.0.2.1", 0, "192.0.2.1:5349"},
		{"stun", "192.0.2.1", 0, "192.0.2.1:3478"},
		{"turn", "2001:db8::1", 0, "[2001:db8::1]:3478"},
		{"stun", "192.0.2.1", 7000, "192.0.2.1:7000"},
	};
	for (const auto &c : cases) {
		Found f;
		struct stun_dns *dns = nullptr;
		// A literal needs no DNS client, hence the null. The loop is not run, so the handler must
		// have been called before the function returned.
		EXPECT_EQ(0,
			stun_server_discover(&dns, nullptr, c.service, "udp", RV_AF_INET, c.host, c.port, on_found, &f))
			<< c.service << " " << c.host;
		EXPECT_EQ(nullptr, dns) << "no record is handed out for " << c.host;
		EXPECT_EQ(1, f.calls) << c.host;
		EXPECT_EQ(0, f.err) << c.host;
		EXPECT_EQ(c.want, f.addr) << c.service << " " << c.host << ":" << c.port;
	}
}

TEST_F(DiscoverLoop, BadArguments)
{
	struct stun_dns *dns = nullptr;
	Found f;
	EXPECT_EQ(RV_EINVAL,
		stun_server_discover(nullptr, nullptr, "stun", "udp", RV_AF_INET, "a.test", 0, on_found, &f));
	EXPECT_EQ(
		RV_EINVAL, stun_server_discover(&dns, nullptr, nullptr, "udp", RV_AF_INET, "a.test", 0, on_found, &f));
	EXPECT_EQ(
		RV_EINVAL, stun_server_discover(&dns, nullptr, "stun", nullptr, RV_AF_INET, "a.test", 0, on_found, &f));
	EXPECT_EQ(RV_EINVAL, stun_server_discover(&dns, nullptr, "stun", "udp", RV_AF_INET, nullptr, 0, on_found, &f));
	EXPECT_EQ(RV_EINVAL, stun_server_discover(&dns, nullptr, "stun", "udp", RV_AF_INET, "", 0, on_found, &f));
	EXPECT_EQ(RV_EINVAL, stun_server_discover(&dns, nullptr, "stun", "udp", RV_AF_INET, "a.test", 0, nullptr, &f));
	// Refusals are told by the return value alone, without a call to the handler.
	EXPECT_EQ(0, f.calls);
}

// Starts a dnsmasq peer and a DNS client that queries it, and counts the queries sent, so a test
// can check how a result was found as well as the result.
class DnsmasqDiscover : public PollLoop {
protected:
	void SetUp() override
	{
		PollLoop::SetUp();
		if (!natpeer::Dnsmasq::installed())
			GTEST_SKIP() << "peer missing: dnsmasq is not installed";
		dnsmasq_ = std::make_unique<natpeer::Dnsmasq>();
		ASSERT_TRUE(dnsmasq_->ready()) << dnsmasq_->error();
		const struct sa ns = dnsmasq_->addr();
		struct dnsc_conf conf = {16, 2, 10000, 30000, 0, false};
		ASSERT_EQ(0, dnsc_alloc(dnsc_.out(), &conf, &ns, 1));
		dnsc_set_query_observer(
			dnsc_,
			[](const struct dnsc_query_event *ev, void *arg) {
				if (ev->phase == DNSC_QUERY_SENT)
					static_cast<DnsmasqDiscover *>(arg)->sent++;
			},
			this);
	}
	void TearDown() override
	{
		// The client goes before the server it queries and before the base class is torn down.
		dnsc_.reset();
		dnsmasq_.reset();
		PollLoop::TearDown();
	}

	std::unique_ptr<natpeer::Dnsmasq> dnsmasq_;
	Ref<struct dnsc> dnsc_;
	int sent = 0;
};

TEST_F(DnsmasqDiscover, SrvAndAddressLookups)
{
	struct Case {
		const char *service;
		const char *proto;
		int af;
		const char *host;
		uint16_t port;
		bool ok;
		const char *want;
		int queries;
	};
	// In the failing rows the address is unset, but the port shows how far the lookup got: 3481 is
	// neither given nor a default, so it came from an SRV record; 3478 is the stun default; 5000
	// was given.
	const Case cases[] = {
		// The target's address rides in the additional section.
		{"stun", "udp", RV_AF_INET, "nat.test", 0, true, "127.0.0.21:3479", 1},
		{"stun", "udp", RV_AF_INET6, "nat.test", 0, true, "[fd00::21]:3479", 1},
		{"turns", "tcp", RV_AF_INET, "nat.test", 0, true, "127.0.0.21:5350", 1},
		// No SRV: A with the service's default port.
		{"stun", "udp", RV_AF_INET, "plain.nat.test", 0, true, "127.0.0.22:3478", 2},
		{"turns", "udp", RV_AF_INET, "plain.nat.test", 0, true, "127.0.0.22:5349", 2},
		// A given port asks for the address only.
		{"turn", "udp", RV_AF_INET, "plain.nat.test", 4000, true, "127.0.0.22:4000", 1},
		// Nothing to find: an error and the partial result.
		{"stun", "udp", RV_AF_INET, "lost.nat.test", 0, false, "0.0.0.0:3481", 2},
		{"stun", "udp", RV_AF_INET, "missing.nat.test", 0, false, "0.0.0.0:3478", 2},
		{"stun", "udp", RV_AF_INET, "missing.nat.test", 5000, false, "0.0.0.0:5000", 1},
	};
	for (const auto &c : cases) {
		const std::string what = std::string(c.service) + "/" + c.proto + " " + c.host + ":" +
					 std::to_string(c.port) + " af " + std::to_string(c.af);
		// Several rows ask for the same name. Without the flush a cached answer could lower the
		// query count.
		dnsc_cache_flush(dnsc_);
		sent = 0;
		Found f;
		Ref<struct stun_dns> dns;
		ASSERT_EQ(0,
			stun_server_discover(dns.out(), dnsc_, c.service, c.proto, c.af, c.host, c.port, on_found, &f))
			<< what;
		ASSERT_TRUE(run_until([&] { return f.calls > 0; })) << what;
		settle(20);
		EXPECT_EQ(1, f.calls) << what;
		EXPECT_EQ(c.ok, f.err == 0) << what << ": " << f.err;
		EXPECT_EQ(c.want, f.addr) << what;
		if (c.ok) {
			EXPECT_EQ(c.queries, sent) << what;
		}
	}
}

TEST_F(DnsmasqDiscover, OtherFamilyIsRefused)
{
	Found f;
	Ref<struct stun_dns> dns;
	EXPECT_EQ(RV_EAFNOSUPPORT,
		stun_server_discover(dns.out(), dnsc_, "stun", "udp", 99, "plain.nat.test", 3478, on_found, &f));
	EXPECT_EQ(nullptr, dns.p);

	// Without SRV records the fallback cannot ask for that family either.
	ASSERT_EQ(0, stun_server_discover(dns.out(), dnsc_, "stun", "udp", 99, "plain.nat.test", 0, on_found, &f));
	// With port 0 the SRV query goes out first and the family matters at the address step, so the
	// call itself succeeds and the error arrives through the handler.
	ASSERT_TRUE(run_until([&] { return f.calls > 0; }));
	EXPECT_EQ(RV_EAFNOSUPPORT, f.err);
}

TEST_F(DnsmasqDiscover, ReleasingTheRecordCancelsTheLookup)
{
	Found f;
	struct stun_dns *dns = nullptr;
	ASSERT_EQ(0, stun_server_discover(&dns, dnsc_, "stun", "udp", RV_AF_INET, "stun1.nat.test", 0, on_found, &f));
	// The loop has not run since the query started, so no answer can have been handled yet. The
	// wait that follows gives a reply time to arrive; it must not reach the handler.
	mem_deref(dns);
	settle(300);
	EXPECT_EQ(0, f.calls);
}

} // namespace
