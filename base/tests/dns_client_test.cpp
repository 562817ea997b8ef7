// DNS client: queries against a scripted name server of the test's own on
// loopback (retransmission, server failure, spoofed and truncated answers,
// TCP, the cache and the observer), the system resolver mode, and a NAPTR ->
// SRV -> A/AAAA walk against dnsmasq.
#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dnsmasq_peer.h"
#include "free_port.h"
#include "test_support.h"

// Runs a DNS client against servers on loopback and checks each query from up to three sides: what
// the server received, what the result handler got and which observer events were raised. A test
// gives FakeServer a script, starts queries through the fixture and turns the event loop until a
// condition holds. The server decodes each query, records it in seen, asks the script for an
// Answer and encodes that into a reply. The handler flattens the reply into a Result, while
// observer events collect in events_. Replies arrive only while run_until or settle turns the
// loop.
extern char **environ;

namespace {

// A bad ip string fails the test without stopping it. ASSERT_* returns from the enclosing function
// without a value, so it cannot be used in a helper that returns one.
struct sa addr(const char *ip, uint16_t port)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, ip, port));
	return sa;
}

// One record to put in an answer.
struct Rec {
	std::string name;
	uint16_t type;
	uint32_t ttl;
	std::string text; // A/AAAA address, CNAME/SRV target
	// Read for SRV records only. The tests fill Rec by position, so field order matters: {"test",
	// DNS_TYPE_SOA, 60, "", 0, 30} means port 0 and soa_min 30.
	uint16_t port = 0;
	uint32_t soa_min = 0;
};

// Builds a record that the caller must release with mem_deref. Strings are duplicated, so the
// record does not depend on r. A type without a case of its own gets the common fields and no
// rdata.
struct dns_rr *make_rr(const Rec &r)
{
	struct dns_rr *rr = dns_rr_alloc();
	EXPECT_EQ(0, str_dup(&rr->name, r.name.c_str()));
	rr->type = r.type;
	rr->dnsclass = DNS_CLASS_IN;
	rr->ttl = r.ttl;
	switch (r.type) {
	case DNS_TYPE_A: {
		struct in_addr a;
		inet_pton(AF_INET, r.text.c_str(), &a);
		rr->rdata.a.addr = ntohl(a.s_addr);
		break;
	}
	case DNS_TYPE_AAAA:
		inet_pton(AF_INET6, r.text.c_str(), rr->rdata.aaaa.addr);
		break;
	case DNS_TYPE_CNAME:
		EXPECT_EQ(0, str_dup(&rr->rdata.cname.cname, r.text.c_str()));
		break;
	case DNS_TYPE_SRV:
		rr->rdata.srv.port = r.port;
		EXPECT_EQ(0, str_dup(&rr->rdata.srv.target, r.text.c_str()));
		break;
	case DNS_TYPE_SOA:
		// The two names are fixed because no test looks at them; only the minimum TTL varies, as
		// it decides how long a negative answer is cached.
		EXPECT_EQ(0, str_dup(&rr->rdata.soa.mname, "ns.test"));
		EXPECT_EQ(0, str_dup(&rr->rdata.soa.rname, "hostmaster.test"));
		rr->rdata.soa.ttlmin = r.soa_min;
		break;
	default:
		break;
	}
	return rr;
}

// A query as the fake server saw it.
struct Seen {
	std::string name;
	uint16_t type = 0;
	uint16_t id = 0;
	bool rd = false;
	// Set for UDP queries only. reply and spoof send to this address, so they cannot be used with
	// a query that came in over TCP.
	struct sa src;
	uint64_t at = 0;
	bool tcp = false;
};

// What the fake server answers.
struct Answer {
	// The query is still recorded in seen, so a test can stay silent here and answer later through
	// reply.
	bool silent = false;
	uint8_t rcode = 0;
	bool tc = false;
	int id_delta = 0;   // added to the DNS id
	int nans_delta = 0; // added to the answer count
	std::vector<Rec> ans;
	std::vector<Rec> auth;
};

// Encodes a response to q.
struct mbuf *encode_answer(const Seen &q, const Answer &a, bool tcp)
{
	// The caller owns the returned buffer and releases it after sending.
	struct mbuf *mb = mbuf_alloc(512);
	if (tcp) {
		// Room for the length that precedes a DNS message on TCP. The value is filled in at the
		// end, once the size is known.
		EXPECT_EQ(0, mbuf_write_u16(mb, 0));
	}
	// Compressed names point to offsets counted from the DNS header, not from the buffer. That is
	// 0 for UDP and 2 for TCP; using 0 for TCP would put each pointer two bytes off.
	const size_t start = mb->pos;
	struct hash *ht = nullptr;
	EXPECT_EQ(0, hash_alloc(&ht, 16));

	struct dns_hdr h = {};
	// The cast wraps, so id 65535 with a delta of 1 becomes 0, which still differs from the id
	// asked for.
	h.id = static_cast<uint16_t>(q.id + a.id_delta);
	h.qr = true;
	h.rd = q.rd;
	h.ra = true;
	h.tc = a.tc;
	h.rcode = a.rcode;
	h.nq = 1;
	// With one record and nans_delta 2 the header announces three answers while the body holds
	// one.
	h.nans = static_cast<uint16_t>(static_cast<int>(a.ans.size()) + a.nans_delta);
	h.nauth = static_cast<uint16_t>(a.auth.size());
	EXPECT_EQ(0, dns_hdr_encode(mb, &h));
	EXPECT_EQ(0, dns_dname_encode(mb, q.name.c_str(), ht, start, true));
	EXPECT_EQ(0, mbuf_write_u16(mb, htons(q.type)));
	EXPECT_EQ(0, mbuf_write_u16(mb, htons(DNS_CLASS_IN)));
	// The order is fixed: a DNS message has no section markers, so a reader tells answers from
	// authority records by the header counts alone.
	for (const auto *sec : {&a.ans, &a.auth}) {
		for (const auto &r : *sec) {
			struct dns_rr *rr = make_rr(r);
			EXPECT_EQ(0, dns_rr_encode(mb, rr, 0, ht, start));
			mem_deref(rr);
		}
	}
	hash_flush(ht);
	mem_deref(ht);
	if (tcp) {
		// The TCP length does not count its own two bytes: a buffer ending at 42 carries the
		// length 40.
		const uint16_t len = htons(static_cast<uint16_t>(mb->end - 2));
		std::memcpy(mb->buf, &len, 2);
	}
	// Rewinds so that sending starts at the first byte, including the TCP length when there is
	// one.
	mb->pos = 0;
	return mb;
}

// Reads the header and the first question. On failure it returns false and leaves s untouched. The
// source address and the tcp flag are left to the caller, which knows the transport.
bool decode_query(struct mbuf *mb, Seen *s)
{
	struct dns_hdr h;
	char *name = nullptr;
	// The checks must run in this order, as each reads on from where the last one stopped. The
	// header is 12 bytes, so pos - 12 is the start of the message even in the middle of a TCP
	// buffer: with the header at 2, pos is 14 and the start is 2 again. The last four bytes needed
	// are type and class.
	if (dns_hdr_decode(mb, &h) || dns_dname_decode(mb, &name, mb->pos - 12) || mbuf_get_left(mb) < 4) {
		// The name is already allocated if only the length check failed, and still null if the
		// header did not decode.
		mem_deref(name);
		return false;
	}
	s->name = name;
	mem_deref(name);
	s->type = ntohs(mbuf_read_u16(mb));
	s->id = h.id;
	s->rd = h.rd;
	s->at = tmr_jiffies();
	return true;
}

// A scripted name server on loopback: UDP and (optionally) TCP on one port.
class FakeServer {
public:
	using Script = std::function<Answer(const Seen &)>;

	FakeServer(const char *ip, bool with_tcp, Script script) : script_(std::move(script))
	{
		// With TCP on the same port, the port is one reserved for tests:
		// a port the kernel picks for UDP may be held for TCP by another
		// socket on the machine.
		const uint16_t port = with_tcp ? testport::free_port() : 0;
		// Port 0 is fine without TCP, where the kernel picks one, but from free_port it means that
		// none was found.
		EXPECT_TRUE(!with_tcp || port != 0);
		struct sa local = addr(ip, port);
		EXPECT_EQ(0, udp_listen(&us_, &local, udp_recv, this));
		// Reads back the port actually bound, since port 0 may have been asked for. The TCP
		// listener below then takes the same address and port, which a client needs when it moves
		// from UDP to TCP.
		EXPECT_EQ(0, udp_local_get(us_, &local_));
		if (with_tcp) {
			EXPECT_EQ(0, tcp_listen(&ts_, &local_, tcp_conn, this));
		}
	}
	~FakeServer()
	{
		// The sockets and connections hold this object as their callback argument, so they are
		// released here, before the members go away. The buffer that tcp_recv fills goes last.
		for (auto *tc : conns_)
			mem_deref(tc);
		mem_deref(ts_);
		mem_deref(us_);
		mem_deref(tcpmb_);
	}
	// Points into this object; tests copy the value when they pass it to make_client.
	const struct sa *sa() const { return &local_; }

	// Sends an answer to the last query seen over UDP from another socket
	// (another port on the same address, or another address).
	void spoof(const char *ip, bool same_ip_other_port, const Answer &a)
	{
		// Port 0 gives a free port, which differs from the server's as that one is taken. ip may
		// be null only when same_ip_other_port is set, because it is not read then.
		struct sa local = addr(same_ip_other_port ? ip_of(&local_).c_str() : ip, 0);
		struct udp_sock *other = nullptr;
		ASSERT_EQ(0, udp_listen(&other, &local, nullptr, nullptr));
		// Needs at least one recorded query, so a test must wait for seen to fill before it calls
		// spoof.
		struct mbuf *mb = encode_answer(seen.back(), a, false);
		EXPECT_EQ(0, udp_send(other, &seen.back().src, mb));
		mem_deref(mb);
		mem_deref(other);
	}

	// Sends from the listening socket, so the client sees the address and port it asked. Both the
	// script path and tests that answer late use it.
	void reply(const Seen &q, const Answer &a)
	{
		struct mbuf *mb = encode_answer(q, a, false);
		EXPECT_EQ(0, udp_send(us_, &q.src, mb));
		mem_deref(mb);
	}

	// Queries in order of arrival over both transports, including repeats and those left
	// unanswered.
	std::vector<Seen> seen;

private:
	static std::string ip_of(const struct sa *sa)
	{
		char buf[64];
		EXPECT_EQ(0, sa_ntop(sa, buf, sizeof(buf)));
		return buf;
	}

	static void udp_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *fs = static_cast<FakeServer *>(arg);
		Seen s;
		if (!decode_query(mb, &s))
			return;
		sa_cpy(&s.src, src);
		// Recorded before the script runs, so silent queries count too. A message that does not
		// decode is dropped above and leaves no trace.
		fs->seen.push_back(s);
		const Answer a = fs->script_(s);
		if (!a.silent)
			fs->reply(s, a);
	}

	static void tcp_conn(const struct sa *peer, void *arg)
	{
		(void)peer;
		auto *fs = static_cast<FakeServer *>(arg);
		struct tcp_conn *tc = nullptr;
		// No close handler is given, so a connection the client has closed stays in conns_ until
		// the destructor releases it.
		EXPECT_EQ(0, tcp_accept(&tc, fs->ts_, nullptr, tcp_recv, nullptr, fs));
		fs->conns_.push_back(tc);
	}

	// TCP delivers a byte stream, so one call may bring half a message or several. Bytes are
	// gathered in tcpmb_, each complete message is answered, and the rest is kept for the next
	// call.
	static void tcp_recv(struct mbuf *mb, void *arg)
	{
		auto *fs = static_cast<FakeServer *>(arg);
		if (!fs->tcpmb_)
			fs->tcpmb_ = mbuf_alloc(1024);
		struct mbuf *b = fs->tcpmb_;
		// Appends behind what the last call left over, then rewinds to parse from the front.
		b->pos = b->end;
		EXPECT_EQ(0, mbuf_write_mem(b, mbuf_buf(mb), mbuf_get_left(mb)));
		b->pos = 0;
		while (mbuf_get_left(b) >= 2) {
			// The length is big-endian: the bytes 0x01 0x2C mean 300.
			const uint16_t len = static_cast<uint16_t>(b->buf[b->pos] << 8 | b->buf[b->pos + 1]);
			// Stops with pos still on the length bytes, so they are read again when the rest of
			// the message has arrived.
			if (mbuf_get_left(b) < 2u + len)
				break;
			mbuf_advance(b, 2);
			// A view on the same bytes with its own pos and end. Decoding through it cannot run
			// into the next message and does not move b. It owns nothing, so it is not released.
			struct mbuf msg = *b;
			msg.end = b->pos + len;
			// Moves past the message before it is decoded, so that each continue below goes on
			// with the next one instead of looping on this one.
			mbuf_advance(b, len);
			Seen s;
			if (!decode_query(&msg, &s))
				continue;
			s.tcp = true;
			fs->seen.push_back(s);
			const Answer a = fs->script_(s);
			if (a.silent)
				continue;
			struct mbuf *out = encode_answer(s, a, true);
			// Replies go to the newest connection, and all connections share tcpmb_. A test with
			// TCP should therefore have one client connection open at a time.
			EXPECT_EQ(0, tcp_send(fs->conns_.back(), out));
			mem_deref(out);
		}
		const size_t left = mbuf_get_left(b);
		// Moves the unparsed tail to the front; memmove because the ranges may overlap. With pos
		// 30 and end 35, five bytes move and end becomes 5.
		std::memmove(b->buf, b->buf + b->pos, left);
		b->pos = 0;
		b->end = left;
	}

	Script script_;
	struct udp_sock *us_ = nullptr;
	struct tcp_sock *ts_ = nullptr;
	std::vector<struct tcp_conn *> conns_;
	struct mbuf *tcpmb_ = nullptr;
	struct sa local_;
};

// The result of one query.
struct Result {
	bool called = false;
	bool in_call = false; // the handler ran inside the query call
	// Starts at -1 so that a handler that never ran cannot be mistaken for success, which is 0.
	int err = -1;
	struct dns_hdr hdr = {};
	std::vector<std::string> ans; // "TYPE name value"
	uint32_t nauth = 0;
	uint64_t at = 0;
};

// Turns a record into the text that tests compare, so a change of format here must be matched in
// the expected strings. The TTL is left out, which lets a cached answer compare equal to the
// original. Types without a case print only type and owner name, as in "SOA zone.test".
std::string rr_text(const struct dns_rr *rr)
{
	char buf[300];
	switch (rr->type) {
	case DNS_TYPE_A: {
		struct sa a;
		sa_set_in(&a, rr->rdata.a.addr, 0);
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "A %s %j", rr->name, &a), 0);
		break;
	}
	case DNS_TYPE_AAAA: {
		struct sa a;
		sa_set_in6(&a, rr->rdata.aaaa.addr, 0);
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "AAAA %s %j", rr->name, &a), 0);
		break;
	}
	case DNS_TYPE_CNAME:
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "CNAME %s %s", rr->name, rr->rdata.cname.cname), 0);
		break;
	case DNS_TYPE_SRV:
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "SRV %s %u %u %u %s", rr->name, (unsigned)rr->rdata.srv.pri,
				  (unsigned)rr->rdata.srv.weight, (unsigned)rr->rdata.srv.port, rr->rdata.srv.target),
			0);
		break;
	case DNS_TYPE_NAPTR:
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "NAPTR %s %u %u %s %s %s", rr->name,
				  (unsigned)rr->rdata.naptr.order, (unsigned)rr->rdata.naptr.pref,
				  rr->rdata.naptr.flags, rr->rdata.naptr.services, rr->rdata.naptr.replace),
			0);
		break;
	default:
		EXPECT_GE(base_snprintf(buf, sizeof(buf), "%s %s", dns_rr_typename(rr->type), rr->name), 0);
		break;
	}
	return buf;
}

class DnsClient : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	void TearDown() override
	{
		// Releasing the client calls the handlers of queries still pending. By now the test's
		// local Result objects are gone, so a test that leaves queries pending must release or
		// cancel them itself before it returns.
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		base_close();
	}

	// Overwrites dnsc_, so a test that wants a second client must release the first one before
	// calling this. events_ is not cleared and goes on collecting across clients.
	void make_client(std::vector<struct sa> servers, const struct dnsc_conf *conf = nullptr)
	{
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, conf, servers.data(), static_cast<uint32_t>(servers.size())));
		dnsc_set_query_observer(dnsc_, observe, this);
	}

	// Runs the loop until done() holds or limit_ms pass; true when done.
	bool run_until(std::function<bool()> done, uint64_t limit_ms = 3000)
	{
		done_ = std::move(done);
		expired_ = false;
		// If the condition already holds, the loop is not entered at all.
		if (done_())
			return true;
		// Two timers end the loop: guard_ after the limit, marking the run as expired, and poll_
		// as soon as done_ holds, checked every 2 ms.
		tmr_start(&guard_, limit_ms, on_guard, this);
		tmr_start(&poll_, 2, on_poll, this);
		EXPECT_EQ(0, base_main(nullptr));
		// Only one timer ended the loop, so the other may still be armed. Left running, an old
		// guard_ could end a later loop, and poll_ could call a condition whose captured locals
		// are gone.
		tmr_cancel(&guard_);
		tmr_cancel(&poll_);
		return !expired_;
	}
	void settle(uint64_t ms)
	{
		// The condition never holds, so the loop runs for the full time and the expiry is
		// expected.
		run_until([] { return false; }, ms);
	}

	static void on_guard(void *arg)
	{
		static_cast<DnsClient *>(arg)->expired_ = true;
		base_cancel();
	}
	static void on_poll(void *arg)
	{
		auto *t = static_cast<DnsClient *>(arg);
		if (t->done_())
			base_cancel();
		else
			tmr_start(&t->poll_, 2, on_poll, t);
	}

	static void observe(const struct dnsc_query_event *ev, void *arg)
	{
		// Stores a copy of the event, so it can be examined after the observer has returned.
		static_cast<DnsClient *>(arg)->events_.push_back(*ev);
	}

	// Converts the records to text during the call, so a Result keeps no pointer into the lists.
	// hdr is read on errors as well as on success.
	static void on_result(
		int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
	{
		(void)addl;
		auto *r = static_cast<Result *>(arg);
		EXPECT_FALSE(r->called) << "handler called twice";
		r->called = true;
		r->err = err;
		r->hdr = *hdr;
		r->at = tmr_jiffies();
		for (struct le *le = list_head(ansl); le; le = le->next)
			r->ans.push_back(rr_text(static_cast<const struct dns_rr *>(le->data)));
		r->nauth = list_count(authl);
	}

	// Starts a query; the handler records into r.
	int query(Result *r, const char *name, uint16_t type, struct dns_query **qp = nullptr, uint64_t id = 0)
	{
		// A non-zero id selects the call that takes a reserved query id; 0 means that none was
		// reserved. The handler must not have run when the call returns, not even for a cached
		// answer, and the check below enforces that for each query started here.
		r->in_call = true;
		const int err = id ? dnsc_query_observed(qp, dnsc_, name, type, DNS_CLASS_IN, true, id, on_result, r)
				   : dnsc_query(qp, dnsc_, name, type, DNS_CLASS_IN, true, on_result, r);
		EXPECT_FALSE(r->called) << "handler ran inside the query call";
		r->in_call = false;
		return err;
	}

	// Picks the events of one query out of the shared log, in the order they came. The tests
	// expect 0, 2, 3 for a query that went out and finished, 0, 1, 3 for one answered from the
	// cache, and no 3 for one that was cancelled.
	std::vector<uint32_t> phases(uint64_t query_id) const
	{
		std::vector<uint32_t> v;
		for (const auto &e : events_)
			if (e.query_id == query_id)
				v.push_back(e.phase);
		return v;
	}

	struct dnsc *dnsc_ = nullptr;
	std::vector<struct dnsc_query_event> events_;
	// Zeroed so that TearDown can cancel both timers even if a test never ran the loop.
	struct tmr guard_ = {};
	struct tmr poll_ = {};
	bool expired_ = false;
	std::function<bool()> done_;
};

// Answers with the name exactly as asked, so its case comes back unchanged.
Answer a_record(const Seen &q, const char *ip = "192.0.2.1", uint32_t ttl = 300)
{
	Answer a;
	a.ans.push_back({q.name, DNS_TYPE_A, ttl, ip});
	return a;
}

TEST_F(DnsClient, AnswerCacheHitAndObserverEvents)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &q) { return a_record(q, "192.0.2.7", 120); });
	make_client({*srv.sa()});

	const uint64_t id = dnsc_reserve_query_id(dnsc_);
	EXPECT_EQ(1u, id);
	Result r1;
	struct dns_query *q = nullptr;
	// The final dot is dropped while the case is kept, as the expected answer shows. The
	// lower-case question further down still hits the cache, so the lookup ignores case.
	ASSERT_EQ(0, query(&r1, "Host.Example.", DNS_TYPE_A, &q, id));
	EXPECT_EQ(id, dns_query_id(q));
	ASSERT_TRUE(run_until([&] { return r1.called; }));
	EXPECT_EQ(nullptr, q); // the owner's handle is cleared on completion
	EXPECT_EQ(0, r1.err);
	EXPECT_TRUE(r1.hdr.qr);
	EXPECT_EQ((std::vector<std::string>{"A Host.Example 192.0.2.7"}), r1.ans);
	ASSERT_EQ(1u, srv.seen.size());
	EXPECT_TRUE(srv.seen[0].rd);

	EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), phases(id));
	const auto &done = events_.back();
	// Pins the size and version of the event struct, so a change to its layout shows up here.
	EXPECT_EQ(328u, done.size);
	EXPECT_EQ(1u, done.version);
	EXPECT_EQ(0, done.err);
	EXPECT_EQ(1u, done.nans);
	EXPECT_EQ(120u, done.min_ttl);
	EXPECT_EQ(DNS_TYPE_A, done.qtype);
	EXPECT_EQ(DNS_CLASS_IN, done.qclass);
	EXPECT_STREQ("Host.Example", done.qname);
	EXPECT_EQ(1u, done.cache_gen);
	// Only phases 0, 2 and 3 have occurred so far. A cache hit, phase 1, does carry an answer
	// count, as checked below.
	for (const auto &e : events_)
		if (e.phase != 3) {
			EXPECT_EQ(0u, e.nans);
			EXPECT_EQ(0, e.err);
		}

	// The same question again: from the cache, after the call returned.
	Result r2;
	ASSERT_EQ(0, query(&r2, "host.example", DNS_TYPE_A));
	// The events of phases 0 and 1 are raised inside the query call, so the hit is visible before
	// the loop turns. The handler and phase 3 follow only in the loop.
	const uint64_t id2 = events_.back().query_id;
	EXPECT_EQ(2u, id2);
	EXPECT_EQ((std::vector<uint32_t>{0, 1}), phases(id2));
	EXPECT_EQ(1u, events_.back().nans);
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	EXPECT_EQ(0, r2.err);
	EXPECT_EQ(r1.ans, r2.ans);
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 3}), phases(id2));
	EXPECT_EQ(1u, srv.seen.size());

	// After a flush the generation is one higher and the network is asked.
	dnsc_cache_flush(dnsc_);
	Result r3;
	ASSERT_EQ(0, query(&r3, "host.example", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r3.called; }));
	EXPECT_EQ(2u, srv.seen.size());
	EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), phases(events_.back().query_id));
	EXPECT_EQ(2u, events_.back().cache_gen);
}

TEST_F(DnsClient, SilentServerTimesOutOnSchedule)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &) {
		Answer a;
		a.silent = true;
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	const uint64_t t0 = tmr_jiffies();
	ASSERT_EQ(0, query(&r, "silent.test", DNS_TYPE_A));
	// The waits add up to 500 + 1000 + 2000 + 2000 = 5500 ms, more than the default limit of 3000.
	ASSERT_TRUE(run_until([&] { return r.called; }, 8000));
	EXPECT_EQ(RV_ETIMEDOUT, r.err);

	// Each wait starts when the previous one ended, so a loaded machine
	// delays every later send: check each wait, never early and not much late.
	ASSERT_EQ(4u, srv.seen.size());
	// Six points in time give five waits: start to first send, three gaps between sends, and last
	// send to timeout. The third wait, for example, should be 1000 ms and passes from 950 to 1400.
	const uint64_t at[] = {t0, srv.seen[0].at, srv.seen[1].at, srv.seen[2].at, srv.seen[3].at, r.at};
	const int64_t want[] = {0, 500, 1000, 2000, 2000};
	for (size_t i = 0; i < 5; i++) {
		const int64_t gap = static_cast<int64_t>(at[i + 1] - at[i]);
		EXPECT_GE(gap, want[i] - 50) << "wait " << i;
		EXPECT_LE(gap, want[i] + 400) << "wait " << i;
	}
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(srv.seen[0].id, srv.seen[i].id) << "send " << i; // one DNS id for all sends
	// Four sends raise only one event of phase 2: retransmissions are not reported.
	EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), phases(events_.back().query_id));
	EXPECT_EQ(RV_ETIMEDOUT, events_.back().err);
}

TEST_F(DnsClient, ServerFailureMovesOnUntilTheLastServer)
{
	auto servfail = [](const Seen &) {
		Answer a;
		a.rcode = DNS_RCODE_SRV_FAIL;
		return a;
	};
	FakeServer s1("127.0.0.1", false, servfail);
	FakeServer s2("127.0.0.2", false, [](const Seen &q) { return a_record(q); });
	make_client({*s1.sa(), *s2.sa()});

	Result r;
	const uint64_t t0 = tmr_jiffies();
	ASSERT_EQ(0, query(&r, "fail.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ(1u, r.ans.size());
	ASSERT_EQ(1u, s2.seen.size());
	EXPECT_LT(s2.seen[0].at - t0, 450u); // at once, not after the 500 ms timer

	// From the last server the failure is the answer.
	FakeServer s3("127.0.0.3", false, servfail);
	EXPECT_EQ(0, dnsc_srv_set(dnsc_, s3.sa(), 1));
	Result r2;
	ASSERT_EQ(0, query(&r2, "fail2.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	// err is 0 because a reply did arrive; the server's failure is carried in the header's rcode.
	EXPECT_EQ(0, r2.err);
	EXPECT_EQ(DNS_RCODE_SRV_FAIL, r2.hdr.rcode);
	EXPECT_EQ(DNS_RCODE_SRV_FAIL, events_.back().rcode);
}

TEST_F(DnsClient, AnswersFromElsewhereOrWithAnotherIdAreDropped)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &) {
		Answer a;
		a.silent = true;
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	ASSERT_EQ(0, query(&r, "victim.test", DNS_TYPE_A));
	// The query has to reach the server first, as the forged answers need its id and source port.
	ASSERT_TRUE(run_until([&] { return srv.seen.size() == 1; }));

	// Carries the right id and question, so in the next two sends only the source can give it
	// away.
	Answer forged = a_record(srv.seen[0], "203.0.113.66");
	srv.spoof(nullptr, true, forged);      // same address, another port
	srv.spoof("127.0.0.9", false, forged); // another address
	Answer wrong_id = forged;
	wrong_id.id_delta = 1;
	srv.reply(srv.seen[0], wrong_id); // right server, wrong id
	// Long enough to read the three datagrams, yet short of the 500 ms after which the client
	// would send again.
	settle(100);
	EXPECT_FALSE(r.called);

	// The query must have survived the dropped answers: a proper one still completes it, and with
	// the right address.
	srv.reply(srv.seen[0], a_record(srv.seen[0], "192.0.2.10"));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ((std::vector<std::string>{"A victim.test 192.0.2.10"}), r.ans);
}

TEST_F(DnsClient, EachQuerySendsFromItsOwnRandomPort)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &) {
		Answer a;
		a.silent = true;
		return a;
	});
	make_client({*srv.sa()});

	std::vector<Result> rs(8);
	for (size_t i = 0; i < rs.size(); i++)
		ASSERT_EQ(0, query(&rs[i], ("q" + std::to_string(i) + ".test").c_str(), DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return srv.seen.size() >= rs.size(); }));

	std::set<uint16_t> ports;
	uint16_t lo = 0xffff;
	uint16_t hi = 0;
	for (const auto &s : srv.seen) {
		ports.insert(sa_port(&s.src));
		lo = std::min(lo, sa_port(&s.src));
		hi = std::max(hi, sa_port(&s.src));
	}
	EXPECT_EQ(rs.size(), ports.size());
	// Eight consecutive ports would span only 7, so a span above 8 rules out a plain counter.
	EXPECT_GT(hi - lo, static_cast<int>(rs.size())) << "ports look sequential";

	// The pending queries end before their results go away.
	dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
	// The handlers ran inside the release above, so the results can be checked without turning the
	// loop.
	for (const auto &r : rs)
		EXPECT_EQ(RV_ECONNABORTED, r.err);
}

TEST_F(DnsClient, TruncatedAnswerIsRetriedOverTcp)
{
	std::vector<Rec> many;
	for (int i = 0; i < 3; i++)
		many.push_back({"big.test", DNS_TYPE_A, 300, "192.0.2." + std::to_string(i + 1)});
	// One script serves both transports: the first of three records with the truncation flag over
	// UDP, all three over TCP.
	FakeServer srv("127.0.0.1", true, [&](const Seen &q) {
		Answer a;
		if (q.tcp) {
			a.ans = many;
		} else {
			a.tc = true;
			a.ans.assign(many.begin(), many.begin() + 1);
		}
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	ASSERT_EQ(0, query(&r, "big.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(0, r.err);
	// Three and not four: the record from the truncated reply is discarded, not merged with the
	// TCP answer.
	EXPECT_EQ(3u, r.ans.size());
	ASSERT_EQ(2u, srv.seen.size());
	EXPECT_FALSE(srv.seen[0].tcp);
	EXPECT_TRUE(srv.seen[1].tcp);
	EXPECT_EQ(srv.seen[0].id, srv.seen[1].id);

	// The full answer from TCP is cached.
	Result r2;
	ASSERT_EQ(0, query(&r2, "big.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	EXPECT_EQ(3u, r2.ans.size());
	EXPECT_EQ(2u, srv.seen.size());
}

TEST_F(DnsClient, TruncatedAnswerIsNeverCached)
{
	// UDP only: the TCP retry is refused.
	FakeServer srv("127.0.0.1", false, [](const Seen &q) {
		Answer a = a_record(q);
		a.tc = true;
		return a;
	});
	make_client({*srv.sa()});

	DbgCapture dbg;
	Result r;
	ASSERT_EQ(0, query(&r, "cut.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	// The error of the TCP attempt is reported, and the partial UDP answer is not handed over in
	// its place.
	EXPECT_EQ(RV_ECONNREFUSED, r.err);
	EXPECT_TRUE(r.ans.empty());
	EXPECT_NE(std::string::npos, dbg.text().find("dnsc: all servers failed, giving up!!\n")) << dbg.text();

	Result r2;
	ASSERT_EQ(0, query(&r2, "cut.test", DNS_TYPE_A));
	// Phase 2 instead of 1 shows that the second query went out and found nothing in the cache.
	EXPECT_EQ((std::vector<uint32_t>{0, 2}), phases(events_.back().query_id));
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	EXPECT_EQ(2u, srv.seen.size());
}

TEST_F(DnsClient, SectionsAreLimitedTo32Records)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &q) {
		Answer a;
		for (int i = 0; i < 40; i++)
			a.ans.push_back({q.name, DNS_TYPE_A, 60, "10.0.0." + std::to_string(i + 1)});
		a.auth.push_back({"test", DNS_TYPE_SOA, 60, "", 0, 30});
		return a;
	});
	make_client({*srv.sa()});

	DbgCapture dbg;
	Result r;
	ASSERT_EQ(0, query(&r, "many.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(0, r.err);
	// The first 32 of the 40 are kept in order, so the last one is 10.0.0.32. The other eight must
	// still be stepped over to reach the SOA record in the authority section.
	EXPECT_EQ(32u, r.ans.size());
	EXPECT_EQ("A many.test 10.0.0.32", r.ans.back());
	EXPECT_EQ(1u, r.nauth); // the section after the cut is read correctly
	EXPECT_NE(std::string::npos, dbg.text().find("dnsc: limit rr records 32\n"));
}

TEST_F(DnsClient, CountsRunningPastTheMessageEndFailTheQuery)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &q) {
		Answer a = a_record(q);
		a.nans_delta = 2;
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	ASSERT_EQ(0, query(&r, "short.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	// The header announces three answers and the message holds one. The whole query fails; the
	// record that could be read is not delivered as a success.
	EXPECT_EQ(RV_EINVAL, r.err);
	EXPECT_EQ(RV_EINVAL, events_.back().err);
	EXPECT_EQ(3u, events_.back().phase);

	// Not cached: the next query asks again.
	Result r2;
	ASSERT_EQ(0, query(&r2, "short.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	EXPECT_EQ(2u, srv.seen.size());
}

TEST_F(DnsClient, ZoneTransferRunsOverTcp)
{
	FakeServer srv("127.0.0.1", true, [](const Seen &q) {
		Answer a;
		// A zone transfer begins and ends with the zone's SOA record, so both must reach the
		// handler.
		a.ans.push_back({q.name, DNS_TYPE_SOA, 3600, "", 0, 60});
		a.ans.push_back({"www." + q.name, DNS_TYPE_A, 3600, "192.0.2.80"});
		a.ans.push_back({q.name, DNS_TYPE_SOA, 3600, "", 0, 60});
		return a;
	});
	make_client({*srv.sa()});

	DbgCapture dbg;
	Result r;
	ASSERT_EQ(0, query(&r, "zone.test", DNS_QTYPE_AXFR));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ((std::vector<std::string>{"SOA zone.test", "A www.zone.test 192.0.2.80", "SOA zone.test"}), r.ans);
	ASSERT_EQ(1u, srv.seen.size());
	EXPECT_TRUE(srv.seen[0].tcp);
	// The text stops before the port, which differs from run to run.
	EXPECT_NE(std::string::npos, dbg.text().find("dnsc: trying tcp server#0: 127.0.0.1:"));

	// Transfers are not cached; the second one reuses the connection.
	Result r2;
	ASSERT_EQ(0, query(&r2, "zone.test", DNS_QTYPE_AXFR));
	EXPECT_EQ(2u, events_.back().phase);
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	EXPECT_EQ(3u, r2.ans.size());
	EXPECT_NE(std::string::npos, dbg.text().find("dnsc: tcp send 127.0.0.1:"));
}

TEST_F(DnsClient, NegativeAnswersAreCachedForTheSoaMinimum)
{
	// Returns a script for the given minimum. soa_min is captured by value because the script
	// outlives this call.
	auto negative = [](uint32_t soa_min) {
		return [soa_min](const Seen &) {
			Answer a;
			a.rcode = DNS_RCODE_NAME_ERR;
			// The record's own TTL is 3600, far above either minimum, so the short case expires in
			// time only if the minimum is what counts.
			a.auth.push_back({"test", DNS_TYPE_SOA, 3600, "", 0, soa_min});
			return a;
		};
	};
	FakeServer long_neg("127.0.0.1", false, negative(300));
	FakeServer short_neg("127.0.0.2", false, negative(1));
	FakeServer no_soa("127.0.0.3", false, [](const Seen &) {
		Answer a;
		a.rcode = DNS_RCODE_NAME_ERR;
		a.auth.push_back({"test", DNS_TYPE_A, 3600, "192.0.2.1"});
		return a;
	});

	struct Case {
		const char *what;
		FakeServer *srv;
		bool cached_after_300ms;
	};
	const Case cases[] = {
		{"SOA minimum 300", &long_neg, true},
		{"SOA minimum 1: 100 ms", &short_neg, false},
		{"no SOA: not cached", &no_soa, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case gets a fresh client, as all of them ask for the same name and an earlier
		// cached answer would spoil the result.
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		make_client({*c.srv->sa()});
		Result r;
		ASSERT_EQ(0, query(&r, "nothing.test", DNS_TYPE_A));
		ASSERT_TRUE(run_until([&] { return r.called; }));
		EXPECT_EQ(0, r.err);
		EXPECT_EQ(DNS_RCODE_NAME_ERR, r.hdr.rcode);
		settle(300);
		Result r2;
		ASSERT_EQ(0, query(&r2, "nothing.test", DNS_TYPE_A));
		// Read straight after the call, while the newest event is still the one that tells cache
		// (1) from network (2).
		EXPECT_EQ(c.cached_after_300ms ? 1u : 2u, events_.back().phase);
		ASSERT_TRUE(run_until([&] { return r2.called; }));
	}
}

TEST_F(DnsClient, CancelledQueryGetsNoResultAndItsLateAnswerIsDropped)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &) {
		Answer a;
		a.silent = true;
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	struct dns_query *q = nullptr;
	ASSERT_EQ(0, query(&r, "gone.test", DNS_TYPE_A, &q));
	ASSERT_TRUE(run_until([&] { return srv.seen.size() == 1; }));
	// The id must be read before the handle is released, since releasing it is what cancels the
	// query.
	const uint64_t id = dns_query_id(q);
	q = static_cast<struct dns_query *>(mem_deref(q));
	srv.reply(srv.seen[0], a_record(srv.seen[0]));
	// Goes past the 500 ms retransmission time, so a timer left running would show up as a second
	// query at the server.
	settle(700);
	EXPECT_FALSE(r.called);
	EXPECT_EQ((std::vector<uint32_t>{0, 2}), phases(id));
	EXPECT_EQ(1u, srv.seen.size()); // no retransmission either
}

TEST_F(DnsClient, ReleasingTheClientAbortsPendingQueries)
{
	FakeServer srv("127.0.0.1", false, [](const Seen &) {
		Answer a;
		a.silent = true;
		return a;
	});
	make_client({*srv.sa()});

	Result r;
	struct dns_query *q = nullptr;
	ASSERT_EQ(0, query(&r, "pending.test", DNS_TYPE_A, &q));
	// The handler runs inside this call, without the loop. It also clears q, so the test must not
	// release the handle again.
	dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
	EXPECT_TRUE(r.called);
	EXPECT_EQ(RV_ECONNABORTED, r.err);
	EXPECT_EQ(nullptr, q);
}

TEST_F(DnsClient, StartErrors)
{
	make_client({});
	Result r;
	// With no servers the start itself fails and the handler is not called, which is why r can be
	// used again below.
	EXPECT_EQ(RV_ENOTSUP, query(&r, "x.test", DNS_TYPE_A));
	EXPECT_EQ(RV_EINVAL, dnsc_query(nullptr, dnsc_, nullptr, DNS_TYPE_A, DNS_CLASS_IN, true, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL,
		dnsc_query_observed(nullptr, dnsc_, "x", DNS_TYPE_A, DNS_CLASS_IN, true, 0, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, dnsc_alloc(nullptr, nullptr, nullptr, 0));
	EXPECT_EQ(0u, dnsc_reserve_query_id(nullptr));
	EXPECT_FALSE(dnsc_getaddrinfo_only(dnsc_));
	dnsc_getaddrinfo(dnsc_, true);
	EXPECT_TRUE(dnsc_getaddrinfo_only(dnsc_));

	// A server of no address family cannot be tried.
	struct sa none;
	sa_init(&none, AF_UNSPEC);
	EXPECT_EQ(0, dnsc_srv_set(dnsc_, &none, 1));
	// SRV is used because address lookups were switched to the system resolver just above. The
	// call itself returns the error, so phases 0 and 2 are raised but no 3 follows.
	EXPECT_EQ(RV_ETIMEDOUT, query(&r, "x.test", DNS_TYPE_SRV));
	EXPECT_FALSE(r.called);
	EXPECT_EQ((std::vector<uint32_t>{0, 2}), phases(events_.back().query_id));
}

TEST_F(DnsClient, SystemResolverModeForAddresses)
{
	struct dnsc_conf conf = {16, 2, 10000, 30000, 1800, true};
	// No name server is configured, so an answer can only come from the system resolver.
	make_client({}, &conf);

	// A numeric name: the system resolver answers without asking any server.
	Result r;
	ASSERT_EQ(0, query(&r, "127.0.0.1", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return r.called; }));
	if (r.err == RV_EADDRNOTAVAIL)
		GTEST_SKIP() << "environment missing: an IPv4 address besides loopback (AI_ADDRCONFIG)";
	EXPECT_EQ(0, r.err);
	EXPECT_EQ((std::vector<std::string>{"A 127.0.0.1 127.0.0.1"}), r.ans);
	EXPECT_EQ(60u, events_.back().min_ttl);
	EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), phases(events_.back().query_id));

	Result srv;
	// This mode covers address lookups only; an SRV query still needs a name server, and there is
	// none.
	EXPECT_EQ(RV_ENOTSUP, query(&srv, "_sip._udp.test", DNS_TYPE_SRV));

	// Kept for 60 s.
	Result again;
	ASSERT_EQ(0, query(&again, "127.0.0.1", DNS_TYPE_A));
	EXPECT_EQ(1u, events_.back().phase);
	ASSERT_TRUE(run_until([&] { return again.called; }));
}

TEST_F(DnsClient, NaptrSrvAddressChainAgainstDnsmasq)
{
	if (!testport::Dnsmasq::installed())
		GTEST_SKIP() << "peer missing: dnsmasq is not installed";
	testport::Dnsmasq dm("conf-file=" ROVUZO_SOURCE_DIR "/tests/interop/dns/dnsmasq.conf\n");
	ASSERT_TRUE(dm.ready()) << dm.error();
	make_client({addr("127.0.0.1", dm.port())});

	// NAPTR, ordered by order and preference; pick the UDP service.
	Result naptr;
	const uint64_t naptr_id = dnsc_reserve_query_id(dnsc_);
	ASSERT_EQ(0, query(&naptr, "example.test", DNS_TYPE_NAPTR, nullptr, naptr_id));
	ASSERT_TRUE(run_until([&] { return naptr.called; }));
	ASSERT_EQ(0, naptr.err);
	ASSERT_EQ(2u, naptr.ans.size());
	EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), phases(naptr_id));

	// The walk a SIP target resolution makes: NAPTR -> SRV -> A/AAAA.
	struct Holder {
		// Owns the copied records and releases them when the test ends, also when an ASSERT
		// returns early.
		struct list rrs = LIST_INIT;
		~Holder() { list_flush(&rrs); }
	};
	Holder naptrs;
	// Captures nothing, so it converts to the plain function pointer the client takes; the Holder
	// travels in arg.
	auto keep = [](int err, const struct dns_hdr *, struct list *ansl, struct list *, struct list *, void *arg) {
		ASSERT_EQ(0, err);
		auto *h = static_cast<Holder *>(arg);
		for (struct le *le = list_head(ansl); le; le = le->next) {
			struct dns_rr *copy = nullptr;
			// Copies each record so that it can be sorted and read after the handler has returned.
			// The list node is part of the copy, so the copy can be on one list at a time.
			ASSERT_EQ(0, dns_rr_dup(&copy, static_cast<struct dns_rr *>(le->data)));
			list_append(&h->rrs, &copy->le, copy);
		}
	};
	ASSERT_EQ(0, dnsc_query(nullptr, dnsc_, "example.test", DNS_TYPE_NAPTR, DNS_CLASS_IN, true, keep, &naptrs));
	const uint64_t hit_id = events_.back().query_id;
	EXPECT_EQ((std::vector<uint32_t>{0, 1}), phases(hit_id)); // answered from the cache
	ASSERT_TRUE(run_until([&] { return !list_isempty(&naptrs.rrs); }));
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 3}), phases(hit_id));
	EXPECT_EQ(2u, events_.back().nans);

	// Sorting puts the record to try first at the head, which is the one read next.
	dns_rrlist_sort(&naptrs.rrs, DNS_TYPE_NAPTR, 0);
	const auto *first = static_cast<const struct dns_rr *>(list_head(&naptrs.rrs)->data);
	EXPECT_STREQ("SIP+D2U", first->rdata.naptr.services);
	EXPECT_STREQ("S", first->rdata.naptr.flags);
	EXPECT_EQ(10, first->rdata.naptr.order);
	const std::string srv_name = first->rdata.naptr.replace;
	EXPECT_EQ("_sip._udp.example.test", srv_name);

	Holder srvs;
	ASSERT_EQ(0, dnsc_query(nullptr, dnsc_, srv_name.c_str(), DNS_TYPE_SRV, DNS_CLASS_IN, true, keep, &srvs));
	ASSERT_TRUE(run_until([&] { return !list_isempty(&srvs.rrs); }));
	dns_rrlist_sort(&srvs.rrs, DNS_TYPE_SRV, 0);
	std::vector<std::string> srv_text;
	for (struct le *le = list_head(&srvs.rrs); le; le = le->next)
		srv_text.push_back(rr_text(static_cast<const struct dns_rr *>(le->data)));
	// The lower priority value comes first, so sip1 with 10 precedes sip2 with 20 and becomes the
	// target looked up below.
	EXPECT_EQ((std::vector<std::string>{"SRV _sip._udp.example.test 10 60 5060 sip1.example.test",
			  "SRV _sip._udp.example.test 20 10 5062 sip2.example.test"}),
		srv_text);

	const auto *best = static_cast<const struct dns_rr *>(list_head(&srvs.rrs)->data);
	Result a, aaaa;
	ASSERT_EQ(0, query(&a, best->rdata.srv.target, DNS_TYPE_A));
	ASSERT_EQ(0, query(&aaaa, best->rdata.srv.target, DNS_TYPE_AAAA));
	// Both address queries are in flight together, and the answers may come in either order.
	ASSERT_TRUE(run_until([&] { return a.called && aaaa.called; }));
	EXPECT_EQ(0, a.err);
	EXPECT_EQ((std::vector<std::string>{"A sip1.example.test 127.0.0.11"}), a.ans);
	EXPECT_EQ((std::vector<std::string>{"AAAA sip1.example.test fd00::11"}), aaaa.ans);

	// A CNAME answer leads to the address of its target.
	Result alias;
	ASSERT_EQ(0, query(&alias, "alias.example.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return alias.called; }));
	EXPECT_EQ((std::vector<std::string>{
			  "CNAME alias.example.test sip1.example.test", "A sip1.example.test 127.0.0.11"}),
		alias.ans);

	// An unknown name: NXDOMAIN, no records.
	Result none;
	ASSERT_EQ(0, query(&none, "nothere.example.test", DNS_TYPE_A));
	ASSERT_TRUE(run_until([&] { return none.called; }));
	EXPECT_EQ(0, none.err);
	EXPECT_EQ(DNS_RCODE_NAME_ERR, none.hdr.rcode);
	EXPECT_TRUE(none.ans.empty());
}

} // namespace
