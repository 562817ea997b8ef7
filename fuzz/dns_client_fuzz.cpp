// Fuzzes the DNS client's state through a sequence of steps: local queries,
// cancels and flushes, and what two name servers on loopback answer. The
// servers are plain sockets of the target: each request the client sends is
// read back from them, so that the answers can carry the id, question and
// port of a live query most of the time. The first server also listens for
// TCP (the retry of truncated answers); the second refuses TCP.
//
// Input: a configuration byte, then steps, each an opcode byte and its
// argument bytes (missing bytes read as 0):
//   0..2  query: slot, name, type, flags (1 keep the handle, 2 reserved id,
//         4 no recursion, 8 the result starts the next lookup of a NAPTR ->
//         SRV -> A -> AAAA walk, 0x10 the result releases the next slot)
//   3     cancel: slot (the owner releases its handle)
//   4     cache flush, or (odd argument) a new server list
//   5..7  UDP answer to a recent request: index back, kind, rcode, flags,
//         records
//   8     TCP answer to a recent TCP request: index back, kind, rcode,
//         flags, records, split
//   9     time passes: table index
//   10    the server closes its TCP connections
//   11    raw datagram to a recent request's port: length, bytes
// Time is the client's own clock, moved forward by the steps alone. At the
// end the client is released; nothing may stay.
//
// Checks: a result handler runs at most once, never inside the query call,
// never after its owner released the query, and only after the owner's
// handle was cleared; an answer that does not match its query (id, question,
// class, sender, or not a response) completes nothing; releasing the client
// leaves no handle set, no query without its result, no timer and no
// descriptor.
#include "fake_clock.h"
#include "fuzz_check.h"

#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tmr.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "dns_client_fuzz: %s\n", what);
	std::abort();
}

using fuzz::Reader;

// One query as its owner sees it.
struct Owner {
	int calls = 0;
	bool in_start = false;
	bool released = false;
	int slot = -1; // handle slot, -1 without a handle
	uint16_t type = 0;
	bool chain = false;  // the result starts the next lookup, as the SIP layer does
	bool cancel = false; // the result releases the next slot's query
};

// A request the servers read.
struct Request {
	uint16_t id = 0;
	std::string name;
	uint16_t type = 0;
	uint16_t dnsclass = 0;
	bool rd = false;
	struct sockaddr_in src = {};
	int server = 0; // 0 or 1
	int conn = -1;  // TCP: the accepted descriptor
};

constexpr int kSlots = 4;

struct Run {
	struct dnsc *dnsc = nullptr;
	struct dns_query *handle[kSlots] = {};
	Owner *holder[kSlots] = {};
	std::vector<std::unique_ptr<Owner>> owners;
	std::vector<Request> udp_reqs, tcp_reqs;
	int calls = 0; // result handler calls so far
};

Run *run;

// The servers.
int udp_fd[2] = {-1, -1};
int tcp_listen_fd = -1;
int tcp_refuse_fd = -1; // bound, never listening: connections are refused
struct sa srv_addr[2];
int spoof_fd = -1; // another port on the server's address
int wake_fd = -1;  // always readable: each loop turn returns at once
std::vector<int> tcp_conns;
std::vector<std::string> tcp_inbuf;

const char *const names[] = {
	"sip.example.test",
	"_sip._udp.example.test",
	"_sip._tcp.Example.Test.",
	"example.test",
	"alias.test",
};
const uint16_t types[] = {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_SRV, DNS_TYPE_NAPTR};
const uint32_t ttls[] = {0, 1, 2, 60, 300, 86400, 0x7fffffffu, 0xffffffffu};
const uint32_t caps[] = {1800, 0, 5, 0xffffffffu};
const uint32_t steps_ms[] = {0, 1, 99, 100, 499, 500, 1000, 2000, 5500, 30000, 60000, 3600000};

// The loop

void wake_h(int, void *)
{
	base_cancel();
}

bool parse_request(const uint8_t *p, size_t n, Request *r)
{
	struct mbuf mb = {};
	mb.buf = const_cast<uint8_t *>(p);
	mb.size = n;
	mb.end = n;
	struct dns_hdr h;
	char *name = nullptr;
	if (dns_hdr_decode(&mb, &h) || dns_dname_decode(&mb, &name, 0) || mbuf_get_left(&mb) < 4) {
		mem_deref(name);
		return false;
	}
	r->id = h.id;
	r->rd = h.rd;
	r->name = name;
	mem_deref(name);
	r->type = ntohs(mbuf_read_u16(&mb));
	r->dnsclass = ntohs(mbuf_read_u16(&mb));
	return true;
}

void keep(std::vector<Request> &v, const Request &r)
{
	if (v.size() >= 8)
		v.erase(v.begin());
	v.push_back(r);
}

// Reads what the client sent to the servers.
void serve()
{
	uint8_t buf[2048];
	for (int s = 0; s < 2; ++s) {
		for (;;) {
			struct sockaddr_in src = {};
			socklen_t len = sizeof(src);
			const ssize_t n = recvfrom(udp_fd[s], buf, sizeof(buf), MSG_DONTWAIT,
				reinterpret_cast<struct sockaddr *>(&src), &len);
			if (n < 0)
				break;
			Request r;
			if (run && parse_request(buf, static_cast<size_t>(n), &r)) {
				r.src = src;
				r.server = s;
				keep(run->udp_reqs, r);
			}
		}
	}
	for (;;) {
		const int fd = accept4(tcp_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			break;
		tcp_conns.push_back(fd);
		tcp_inbuf.emplace_back();
	}
	for (size_t i = 0; i < tcp_conns.size(); ++i) {
		const ssize_t n = recv(tcp_conns[i], buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			continue;
		std::string &in = tcp_inbuf[i];
		in.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
		while (in.size() >= 2) {
			const size_t len = static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]);
			if (in.size() < 2 + len)
				break;
			Request r;
			if (run && parse_request(reinterpret_cast<const uint8_t *>(in.data()) + 2, len, &r)) {
				r.conn = tcp_conns[i];
				keep(run->tcp_reqs, r);
			}
			in.erase(0, 2 + len);
		}
	}
}

// A few turns of the loop without waiting, with the servers read between.
void pump()
{
	for (int i = 0; i < 4; ++i) {
		if (base_main(nullptr))
			fail("loop");
		serve();
	}
}

// Runs the timers due within ms, one expiry at a time.
void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, pump);
}

// Queries

void release(int slot);
Owner *start_query(int slot, const char *name, uint16_t type, uint8_t flags);

void result_h(int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	if (!hdr || !ansl || !authl || !addl)
		fail("result without header or lists");
	if (o->in_start)
		fail("result handler inside the query call");
	if (o->released)
		fail("result handler after the owner released the query");
	if (++o->calls > 1)
		fail("result handler called twice");
	if (o->slot >= 0 && run->holder[o->slot] == o) {
		if (run->handle[o->slot])
			fail("owner's handle still set in the result handler");
		run->holder[o->slot] = nullptr;
	}
	++run->calls;
	static const bool show = getenv("DNS_CLIENT_FUZZ_TRACE") != nullptr;
	if (show)
		std::fprintf(stderr, "result: err %d rcode %u answers %u\n", err, hdr->rcode, list_count(ansl));
	// Walk the answer as the SIP layer does.
	for (struct le *le = list_head(ansl); le; le = le->next) {
		const auto *rr = static_cast<const struct dns_rr *>(le->data);
		if (!rr || !rr->name)
			fail("answer record without a name");
	}
	(void)dns_rrlist_find(ansl, nullptr, DNS_TYPE_A, DNS_CLASS_IN, true);
	(void)dns_rrlist_find(ansl, nullptr, DNS_TYPE_SRV, DNS_CLASS_IN, true);

	if (o->cancel && o->slot >= 0)
		release((o->slot + 1) % kSlots);
	if (o->chain && o->type != DNS_TYPE_AAAA) {
		// NAPTR -> SRV -> A -> AAAA, on the name the answer names.
		uint16_t next = DNS_TYPE_AAAA;
		const char *name = "target.test";
		if (o->type == DNS_TYPE_NAPTR) {
			next = DNS_TYPE_SRV;
			const struct dns_rr *rr = dns_rrlist_find(ansl, nullptr, DNS_TYPE_NAPTR, DNS_CLASS_IN, false);
			if (rr && rr->rdata.naptr.replace)
				name = rr->rdata.naptr.replace;
		} else if (o->type == DNS_TYPE_SRV) {
			next = DNS_TYPE_A;
			const struct dns_rr *rr = dns_rrlist_find(ansl, nullptr, DNS_TYPE_SRV, DNS_CLASS_IN, true);
			if (rr && rr->rdata.srv.target)
				name = rr->rdata.srv.target;
		}
		const std::string copy = name;
		const int slot = o->slot >= 0 ? o->slot : -1;
		(void)start_query(slot, copy.c_str(), next, (slot >= 0 ? 1 : 0) | 8);
	}
}

void release(int slot)
{
	if (!run->handle[slot])
		return;
	run->holder[slot]->released = true;
	run->holder[slot] = nullptr;
	run->handle[slot] = static_cast<struct dns_query *>(mem_deref(run->handle[slot]));
}

// Starts a query in slot (flags as in the query step); its owner, or null
// when the start failed.
Owner *start_query(int slot, const char *name, uint16_t type, uint8_t flags)
{
	auto owner = std::make_unique<Owner>();
	Owner *o = owner.get();
	o->type = type;
	o->chain = flags & 8;
	o->cancel = flags & 0x10;
	run->owners.push_back(std::move(owner));
	struct dns_query **qp = nullptr;
	if ((flags & 1) && slot >= 0) {
		release(slot);
		o->slot = slot;
		qp = &run->handle[slot];
		run->holder[slot] = o;
	}
	o->in_start = true;
	const bool rd = !(flags & 4);
	int err;
	if (flags & 2)
		err = dnsc_query_observed(
			qp, run->dnsc, name, type, DNS_CLASS_IN, rd, dnsc_reserve_query_id(run->dnsc), result_h, o);
	else
		err = dnsc_query(qp, run->dnsc, name, type, DNS_CLASS_IN, rd, result_h, o);
	o->in_start = false;
	if (err) {
		// No query and no result.
		o->released = true;
		if (qp) {
			if (*qp)
				fail("handle set by a query that failed to start");
			run->holder[slot] = nullptr;
		}
		return nullptr;
	}
	return o;
}

void query(Reader &in)
{
	const int slot = in.u8() % kSlots;
	const char *name = names[in.u8() % (sizeof(names) / sizeof(names[0]))];
	const uint16_t type = types[in.u8() % 4];
	(void)start_query(slot, name, type, in.u8());
	pump();
}

// Answers

void set_servers(uint8_t arg)
{
	struct sa v[2];
	uint32_t n = 0;
	switch ((arg >> 1) % 4) {
	case 0:
		v[n++] = srv_addr[0];
		break;
	case 1:
		v[n++] = srv_addr[1];
		v[n++] = srv_addr[0];
		break;
	case 2:
		v[n++] = srv_addr[0];
		v[n++] = srv_addr[1];
		break;
	case 3:
		break; // none
	}
	fuzz_check(dnsc_srv_set(run->dnsc, v, n));
}

struct dns_rr *make_rr(Reader &in, const Request &q)
{
	static const uint16_t rtypes[] = {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_CNAME, DNS_TYPE_SRV, DNS_TYPE_NAPTR,
		DNS_TYPE_SOA, DNS_TYPE_TXT, 99};
	const uint8_t b = in.u8();
	const uint8_t t = in.u8();
	struct dns_rr *rr = dns_rr_alloc();
	if (!rr)
		fail("no memory");
	const char *owner = (b & 3) == 0 ? "alias.test" : (b & 3) == 1 ? "target.test" : nullptr;
	fuzz_check(str_dup(&rr->name, owner ? owner : (q.name.empty() ? "." : q.name.c_str())));
	rr->type = rtypes[(b >> 2) & 7];
	rr->dnsclass = (b & 0x20) ? DNS_QCLASS_ANY : DNS_CLASS_IN;
	rr->ttl = ttls[t & 7];
	const char *target = (t & 0x10) ? "target.test" : "alias.test";
	switch (rr->type) {
	case DNS_TYPE_A:
		rr->rdata.a.addr = 0xc0000201u + (t >> 5);
		break;
	case DNS_TYPE_AAAA:
		rr->rdata.aaaa.addr[0] = 0x20;
		rr->rdata.aaaa.addr[15] = t;
		break;
	case DNS_TYPE_CNAME:
		fuzz_check(str_dup(&rr->rdata.cname.cname, target));
		break;
	case DNS_TYPE_SRV:
		rr->rdata.srv.pri = t >> 5;
		rr->rdata.srv.weight = t;
		rr->rdata.srv.port = 5060;
		fuzz_check(str_dup(&rr->rdata.srv.target, target));
		break;
	case DNS_TYPE_NAPTR:
		rr->rdata.naptr.order = t >> 5;
		rr->rdata.naptr.pref = 10;
		fuzz_check(str_dup(&rr->rdata.naptr.flags, "s"));
		fuzz_check(str_dup(&rr->rdata.naptr.services, (t & 0x20) ? "SIP+D2T" : "SIP+D2U"));
		fuzz_check(str_dup(&rr->rdata.naptr.regexp, ""));
		fuzz_check(str_dup(&rr->rdata.naptr.replace, (t & 0x20) ? "_sip._tcp.example.test" : target));
		break;
	case DNS_TYPE_SOA:
		fuzz_check(str_dup(&rr->rdata.soa.mname, "ns.test"));
		fuzz_check(str_dup(&rr->rdata.soa.rname, "hostmaster.test"));
		rr->rdata.soa.ttlmin = ttls[(t >> 3) & 7];
		break;
	case DNS_TYPE_TXT:
		fuzz_check(str_dup(&rr->rdata.txt.data, "v=1"));
		break;
	default:
		break;
	}
	return rr;
}

// Answer kinds that match their query, then those that must not.
enum Kind : uint8_t {
	K_MATCH,
	K_MATCH_UPPER, // the question's name in capitals
	K_MATCH_TWICE, // sent twice
	K_NAMES_LOOP,  // a record whose owner name points at itself
	K_BAD_COUNTS,  // section counts off by some
	K_CUT,         // the message cut short
	K_WRONG_ID,
	K_WRONG_NAME,
	K_WRONG_TYPE,
	K_WRONG_CLASS,
	K_NOT_RESPONSE,
	K_NO_QUESTION,
	K_FROM_ELSEWHERE,
	K_COUNT,
};

bool kind_matches(uint8_t k)
{
	return k < K_WRONG_ID;
}

// Builds an answer to q from the input.
std::string build_answer(Reader &in, const Request &q, uint8_t kind)
{
	const uint8_t rc = in.u8();
	const uint8_t flags = in.u8();
	const uint8_t counts = in.u8();
	static const uint8_t rcodes[] = {0, 0, 0, 2, 3, 5, 1, 4};

	struct mbuf *mb = mbuf_alloc(1024);
	struct hash *ht = nullptr;
	if (!mb || hash_alloc(&ht, 16))
		fail("no memory");

	struct dns_hdr h = {};
	h.id = kind == K_WRONG_ID ? static_cast<uint16_t>(q.id ^ (1u + rc)) : q.id;
	h.qr = kind != K_NOT_RESPONSE;
	h.rd = q.rd;
	h.ra = true;
	h.aa = flags & 1;
	h.tc = flags & 2;
	h.rcode = rcodes[rc & 7];
	h.nq = kind == K_NO_QUESTION ? 0 : 1 + ((flags >> 2) & 1);
	const uint16_t nans = counts & 7, nauth = (counts >> 3) & 3, nadd = (counts >> 5) & 3;
	h.nans = nans;
	h.nauth = nauth;
	h.nadd = nadd;
	if (kind == K_BAD_COUNTS) {
		h.nans = static_cast<uint16_t>(nans + (flags >> 4) - 8);
		h.nadd = static_cast<uint16_t>(nadd + (flags & 0x30));
	}
	fuzz_check(dns_hdr_encode(mb, &h));

	std::string qname = q.name.empty() ? "." : q.name;
	if (kind == K_MATCH_UPPER)
		for (char &c : qname)
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	if (kind == K_WRONG_NAME)
		qname = "other." + qname;
	if (h.nq) {
		for (unsigned i = 0; i < h.nq; ++i) {
			(void)dns_dname_encode(mb, qname.c_str(), ht, 0, true);
			fuzz_check(mbuf_write_u16(mb, htons(kind == K_WRONG_TYPE ? q.type ^ 0x40 : q.type)));
			fuzz_check(mbuf_write_u16(mb, htons(kind == K_WRONG_CLASS ? 3 : q.dnsclass)));
		}
	}
	for (unsigned i = 0; i < unsigned(nans + nauth + nadd); ++i) {
		if (kind == K_NAMES_LOOP && i == 0) {
			const uint16_t ptr = htons(static_cast<uint16_t>(0xc000 | mb->pos));
			fuzz_check(mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(&ptr), 2));
			fuzz_check(mbuf_write_u16(mb, htons(DNS_TYPE_A)));
			fuzz_check(mbuf_write_u16(mb, htons(DNS_CLASS_IN)));
			fuzz_check(mbuf_write_u32(mb, htonl(60)));
			fuzz_check(mbuf_write_u16(mb, htons(4)));
			fuzz_check(mbuf_write_u32(mb, htonl(0x7f000001)));
			continue;
		}
		struct dns_rr *rr = make_rr(in, q);
		(void)dns_rr_encode(mb, rr, 0, ht, 0);
		mem_deref(rr);
	}
	hash_flush(ht);
	mem_deref(ht);

	std::string out(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	if (kind == K_CUT)
		out.resize(12 + (flags * 7u) % (out.size() > 12 ? out.size() - 11 : 1));
	return out;
}

const Request *recent(const std::vector<Request> &v, uint8_t back)
{
	if (v.empty())
		return nullptr;
	return &v[v.size() - 1 - back % v.size()];
}

void udp_answer(Reader &in)
{
	const Request *q = recent(run->udp_reqs, in.u8());
	const uint8_t kind = in.u8() % K_COUNT;
	if (!q) {
		(void)in.u8();
		return;
	}
	const Request req = *q;
	const std::string msg = build_answer(in, req, kind);
	const int fd = kind == K_FROM_ELSEWHERE ? spoof_fd : udp_fd[req.server];
	const int before = run->calls;
	for (int i = 0; i < (kind == K_MATCH_TWICE ? 2 : 1); ++i) {
		(void)sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const struct sockaddr *>(&req.src),
			sizeof(req.src));
		pump();
	}
	if (!kind_matches(kind) && run->calls != before)
		fail("an answer that matches no query completed one");
}

void write_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return;
		off += static_cast<size_t>(n);
	}
}

void tcp_answer(Reader &in)
{
	const Request *q = recent(run->tcp_reqs, in.u8());
	const uint8_t kind = in.u8() % K_FROM_ELSEWHERE;
	if (!q) {
		(void)in.u8();
		return;
	}
	const Request req = *q;
	const std::string msg = build_answer(in, req, kind);
	const uint8_t split = in.u8();
	std::string framed;
	const size_t len = (split & 0x80) ? split & 0x7f : msg.size(); // a wrong length at times
	framed.push_back(static_cast<char>(len >> 8));
	framed.push_back(static_cast<char>(len & 0xff));
	framed += msg;
	if (kind == K_MATCH_TWICE)
		framed += framed;
	bool open = false;
	for (int fd : tcp_conns)
		open |= fd == req.conn;
	if (!open)
		return;
	const size_t cut = split % (framed.size() + 1);
	write_all(req.conn, framed.substr(0, cut));
	pump();
	write_all(req.conn, framed.substr(cut));
	pump();
}

void tcp_close_all()
{
	for (int fd : tcp_conns)
		close(fd);
	tcp_conns.clear();
	tcp_inbuf.clear();
	if (run)
		run->tcp_reqs.clear();
}

void raw_datagram(Reader &in)
{
	const Request *q = recent(run->udp_reqs, in.u8());
	const std::string raw = in.bytes(in.u8());
	if (!q)
		return;
	(void)sendto(udp_fd[q->server], raw.data(), raw.size(), 0, reinterpret_cast<const struct sockaddr *>(&q->src),
		sizeof(q->src));
	pump();
}

// Set-up

int bound_socket(int type, uint16_t port, uint16_t *portp)
{
	const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	socklen_t len = sizeof(sin);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) ||
		getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len)) {
		close(fd);
		return -1;
	}
	if (portp)
		*portp = ntohs(sin.sin_port);
	return fd;
}

// A UDP socket and a TCP socket on one port.
void server_pair(int *udp, int *tcp)
{
	for (int i = 0; i < 50; ++i) {
		uint16_t port = 0;
		*udp = bound_socket(SOCK_DGRAM, 0, &port);
		if (*udp < 0)
			fail("no server socket");
		*tcp = bound_socket(SOCK_STREAM, port, nullptr);
		if (*tcp >= 0)
			return;
		close(*udp);
	}
	fail("no port free for UDP and TCP");
}

void setup_once()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
	server_pair(&udp_fd[0], &tcp_listen_fd);
	if (listen(tcp_listen_fd, 16))
		fail("listen");
	server_pair(&udp_fd[1], &tcp_refuse_fd);
	spoof_fd = bound_socket(SOCK_DGRAM, 0, nullptr);
	for (int s = 0; s < 2; ++s) {
		struct sockaddr_in sin = {};
		socklen_t len = sizeof(sin);
		if (getsockname(udp_fd[s], reinterpret_cast<struct sockaddr *>(&sin), &len))
			fail("getsockname");
		fuzz_check(sa_set_str(&srv_addr[s], "127.0.0.1", ntohs(sin.sin_port)));
	}
	wake_fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wake_fd < 0 || spoof_fd < 0)
		fail("no wake-up or spoof socket");
	static struct fd_handle *wake = nullptr;
	fuzz_check(fd_listen(&wake, wake_fd, FD_READ, wake_h, nullptr));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = (setup_once(), true);
	(void)ready;
	if (size < 1 || size > 4096)
		return 0;
	static const int base_fds = fd_count();

	Reader in{data, size};
	Run r;
	run = &r;
	serve(); // nothing of an earlier input stays
	r.udp_reqs.clear();
	r.tcp_reqs.clear();

	const uint8_t conf_byte = in.u8();
	struct dnsc_conf conf = {16, 2, 10000, 30000, caps[conf_byte & 3], false};
	struct sa srv[2] = {srv_addr[0], srv_addr[1]};
	fuzz_check(dnsc_alloc(&r.dnsc, &conf, srv, (conf_byte & 4) ? 2 : 1));

	for (int steps = 0; in.more() && steps < 200; ++steps) {
		const uint8_t op = in.u8() % 12;
		if (op <= 2) {
			query(in);
		} else if (op == 3) {
			release(in.u8() % kSlots);
			pump();
		} else if (op == 4) {
			const uint8_t arg = in.u8();
			if (arg & 1)
				set_servers(arg);
			else
				dnsc_cache_flush(r.dnsc);
		} else if (op <= 7) {
			udp_answer(in);
		} else if (op == 8) {
			tcp_answer(in);
		} else if (op == 9) {
			advance(steps_ms[in.u8() % (sizeof(steps_ms) / sizeof(steps_ms[0]))]);
		} else if (op == 10) {
			tcp_close_all();
			pump();
		} else {
			raw_datagram(in);
		}
	}

	// Answers from the cache come from the loop; then the client goes.
	pump();
	if (mem_nrefs(r.dnsc) != 1)
		fail("the client is held by someone else");
	r.dnsc = static_cast<struct dnsc *>(mem_deref(r.dnsc));
	for (int s = 0; s < kSlots; ++s)
		if (r.handle[s])
			fail("a handle is still set after the client went");
	for (const auto &o : r.owners)
		if (!o->released && o->calls != 1)
			fail("a query ended without its result");
	tcp_close_all();
	pump();
	if (tmrl_count(base_tmrl_get()))
		fail("a timer runs after the client went");
	if (fd_count() != base_fds)
		fail("a descriptor is still watched after the client went");
	run = nullptr;
	return 0;
}
