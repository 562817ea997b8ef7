// The stub resolver: queries over UDP with retransmission, TCP for zone
// transfers and truncated answers, a TTL-bounded cache, the system resolver
// for address lookups in getaddrinfo mode, and the query observer.
//
// Each query sends from sockets of its own, bound to a kernel-chosen random
// port, and accepts an answer only from a server it sent to.
#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint64_t RETRANS_BASE = 500;     // ms
constexpr uint64_t TCP_QUERY_TIME = 60000; // ms
constexpr uint32_t GAI_TTL = 60;           // s

constexpr struct dnsc_conf default_conf = {
	16,    // query_hash_size
	2,     // tcp_hash_size
	10000, // conn_timeout
	30000, // idle_timeout
	1800,  // cache_ttl_max
	false, // getaddrinfo
};

// The three record lists of an answer; shared between a cached answer and
// the queries it is delivered to.
struct rrsets {
	struct list ansl;
	struct list authl;
	struct list addl;
};

struct dnsc_conn;

} // namespace

// One resolver. Queries and connections point back to it without holding a reference, so the timer
// and socket handlers that can lead to a result callback first take a temporary one; otherwise
// that callback could free the resolver under them.
struct dnsc {
	struct dnsc_conf conf;
	struct hash *ht_query;
	struct hash *ht_cache;
	struct hash *ht_tcpconn;
	struct tmr tmr_deliver;
	struct list deliverl;
	struct sa srvv[DNSC_MAX_SERVERS];
	uint32_t srvc;
	dnsc_query_observer_h *oh;
	void *oh_arg;
	uint64_t last_query_id;
	// Raised by each cache flush and never 0; events carry it so an observer can tell which cache
	// generation they belong to.
	uint64_t cache_gen;
	bool closing;
};

// The same object serves first as a pending query and then, if its answer may be kept, as the
// cache entry. Its le sits in ht_query until query_complete unlinks it, after which cache_insert
// can link it into ht_cache. The reference made by query_start passes along with it.
struct dns_query {
	struct le le;    // pending-query or cache table
	struct le le_tc; // delivery list or a TCP connection's queue
	struct tmr tmr;  // retransmission or TCP time limit
	struct tmr tmr_ttl;
	struct mbuf *mb; // the encoded request
	char *name;
	struct dns_hdr hdr; // request header, then the accepted response's
	struct rrsets *rrs;
	dns_query_h *qh;
	void *arg;
	uint32_t ntx; // servers tried so far, index of the next one
	uint16_t type;
	uint16_t dnsclass;
	uint8_t opcode;
	bool tcp;
	bool done; // completed
	struct dns_query **qp;
	struct dnsc_conn *conn;
	struct dnsc *dnsc;
	uint64_t query_id;
	uint64_t start;
	struct udp_sock *us4;
	struct udp_sock *us6;
	struct sa sent[DNSC_MAX_SERVERS]; // servers a UDP request went to
	uint32_t nsent;
};

namespace {

struct dnsc_conn {
	struct le le;
	struct sa srv;
	struct tcp_conn *tc;
	struct mbuf *mb; // reassembly
	uint16_t flen;   // length of the message being reassembled, 0 before its prefix
	bool connected;
	bool dropped;
	struct tmr tmr;
	struct list ql;
	struct dnsc *dnsc;
};

// Carries copies of the query's key instead of a pointer, because the query may be cancelled while
// the system lookup runs; gai_done searches for it again by these fields. The dnsc reference keeps
// the resolver alive until then.
struct gai_job {
	uint16_t id;
	uint8_t opcode;
	uint16_t type;
	uint16_t dnsclass;
	char *name;
	struct dnsc *dnsc;
	struct list rrl;
};

void udp_recv_handler(const struct sa *src, struct mbuf *mb, void *arg);
int tcp_start(struct dns_query *q);
void conn_drop(struct dnsc_conn *conn, int err);

// Lists

void rrsets_destructor(void *data)
{
	auto *rrs = static_cast<rrsets *>(data);
	list_flush(&rrs->ansl);
	list_flush(&rrs->authl);
	list_flush(&rrs->addl);
}

rrsets *rrsets_alloc()
{
	return static_cast<rrsets *>(mem_zalloc(sizeof(rrsets), rrsets_destructor));
}

// Names are kept without a trailing dot.
int name_dup(char **dst, const char *name)
{
	size_t len = std::strlen(name);
	// The length test keeps the root name "." whole; "example.com." becomes "example.com".
	if (len > 1 && name[len - 1] == '.')
		--len;
	auto *s = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	std::memcpy(s, name, len);
	s[len] = '\0';
	*dst = s;
	return 0;
}

bool valid_server(const struct sa *srv)
{
	return sa_af(srv) == AF_INET || sa_af(srv) == AF_INET6;
}

// Observer

uint32_t min_answer_ttl(const struct list *ansl)
{
	uint32_t ttl = 0;
	for (struct le *le = list_head(ansl); le; le = le->next) {
		const auto *rr = static_cast<const struct dns_rr *>(le->data);
		if (rr->ttl < 0)
			continue;
		const uint32_t t = rr->ttl > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(rr->ttl);
		if (ttl == 0 || ttl > t)
			ttl = t;
	}
	return ttl;
}

void report(const struct dns_query *q, uint32_t phase, int err, const rrsets *rrs)
{
	const struct dnsc *dnsc = q->dnsc;
	if (!dnsc->oh)
		return;

	struct dnsc_query_event ev;
	std::memset(&ev, 0, sizeof(ev));
	ev.size = DNSC_QUERY_EVENT_SIZE;
	ev.version = DNSC_QUERY_EVENT_VERSION;
	ev.phase = phase;
	ev.time = tmr_jiffies();
	ev.query_id = q->query_id;
	ev.cache_gen = dnsc->cache_gen;
	ev.elapsed = static_cast<uint32_t>(ev.time - q->start);
	ev.err = err;
	ev.rcode = q->hdr.rcode;
	if (rrs) {
		ev.nans = list_count(&rrs->ansl);
		ev.nauth = list_count(&rrs->authl);
		ev.nadd = list_count(&rrs->addl);
		ev.min_ttl = min_answer_ttl(&rrs->ansl);
	}
	ev.qtype = q->type;
	ev.qclass = q->dnsclass;
	str_ncpy(ev.qname, q->name, sizeof(ev.qname));

	dnsc->oh(&ev, dnsc->oh_arg);
}

// Queries

void query_destructor(void *data)
{
	auto *q = static_cast<struct dns_query *>(data);

	hash_unlink(&q->le);
	list_unlink(&q->le_tc);
	tmr_cancel(&q->tmr);
	tmr_cancel(&q->tmr_ttl);
	mem_deref(q->us4);
	mem_deref(q->us6);
	mem_deref(q->mb);
	mem_deref(q->name);
	mem_deref(q->rrs);
}

void query_handler_noop(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
{
	(void)err;
	(void)hdr;
	(void)ansl;
	(void)authl;
	(void)addl;
	(void)arg;
}

// Ends the query's life as a pending query and hands the result over. The
// caller then caches or releases it.
void query_complete(struct dns_query *q, int err)
{
	// Links, the timer and the sockets are all given up before the observer and the result handler
	// run, so those callbacks can start new queries without meeting this one among the pending.
	q->done = true;
	list_unlink(&q->le_tc);
	q->conn = nullptr;
	tmr_cancel(&q->tmr);
	hash_unlink(&q->le);
	q->us4 = static_cast<struct udp_sock *>(mem_deref(q->us4));
	q->us6 = static_cast<struct udp_sock *>(mem_deref(q->us6));

	report(q, DNSC_QUERY_COMPLETED, err, q->rrs);

	// Cleared before the handler is called, so the handler may store a new query in the same
	// variable without losing it here.
	if (q->qp) {
		*q->qp = nullptr;
		q->qp = nullptr;
	}

	dns_query_h *qh = q->qh;
	q->qh = nullptr;
	if (qh) {
		static rrsets empty;
		rrsets *rrs = q->rrs ? q->rrs : &empty;
		qh(err, &q->hdr, &rrs->ansl, &rrs->authl, &rrs->addl, q->arg);
	}
}

bool name_eq(const char *a, const char *b)
{
	return !str_casecmp(a, b);
}

struct match_arg {
	uint16_t id;
	uint8_t opcode;
	uint16_t type;
	uint16_t dnsclass;
	const char *name;
	const struct dnsc_conn *conn; // TCP: the query must wait on it
	bool any_conn;
};

bool query_matches(const struct dns_query *q, const match_arg &m)
{
	if (q->hdr.id != m.id || q->opcode != m.opcode || q->type != m.type || q->dnsclass != m.dnsclass)
		return false;
	// A UDP reply has a null m.conn, equal to the null conn of a UDP query. A TCP reply fits only
	// a query queued on the connection it came in on.
	if (!m.any_conn && q->conn != m.conn)
		return false;
	return name_eq(q->name, m.name);
}

bool pending_match_handler(struct le *le, void *arg)
{
	return query_matches(static_cast<const struct dns_query *>(le->data), *static_cast<const match_arg *>(arg));
}

struct dns_query *pending_find(struct dnsc *dnsc, const match_arg &m)
{
	// The bucket hash must ignore case just as name_eq does, or a reply that spells the name
	// differently would be sought in the wrong bucket.
	return static_cast<struct dns_query *>(list_ledata(hash_lookup(
		dnsc->ht_query, hash_joaat_str_ci(m.name), pending_match_handler, const_cast<match_arg *>(&m))));
}

struct cache_arg {
	uint8_t opcode;
	uint16_t type;
	uint16_t dnsclass;
	const char *name;
};

bool cache_match_handler(struct le *le, void *arg)
{
	const auto *q = static_cast<const struct dns_query *>(le->data);
	const auto *c = static_cast<const cache_arg *>(arg);
	return q->opcode == c->opcode && q->type == c->type && q->dnsclass == c->dnsclass && name_eq(q->name, c->name);
}

void cache_expire(void *arg)
{
	mem_deref(arg);
}

// Enters a completed query into the cache for lifetime seconds.
void cache_insert(struct dns_query *q, uint32_t lifetime)
{
	struct dnsc *dnsc = q->dnsc;
	hash_append(dnsc->ht_cache, hash_joaat_str_ci(q->name), &q->le, q);
	// A lifetime of 0 or 1 second becomes 100 ms, enough to serve a burst of equal queries; 300
	// becomes 300000 ms. The cast comes before the multiplication so that a large lifetime does
	// not overflow 32 bits.
	tmr_start(&q->tmr_ttl, lifetime < 2 ? 100 : static_cast<uint64_t>(lifetime) * 1000, cache_expire, q);
}

int encode_request(struct dns_query *q, bool tcp)
{
	struct mbuf *mb = mbuf_alloc(512);
	if (!mb)
		return RV_ENOMEM;

	int err = 0;
	// Reserves TCP's two-byte length prefix, filled in once the size is known. start is taken
	// after it because offsets in a DNS message count from its header.
	if (tcp)
		err |= mbuf_write_u16(mb, 0);
	const size_t start = mb->pos;
	err |= dns_hdr_encode(mb, &q->hdr);
	err |= dns_dname_encode(mb, q->name, nullptr, start, false);
	err |= mbuf_write_u16(mb, htons(q->type));
	err |= mbuf_write_u16(mb, htons(q->dnsclass));
	if (!err && tcp) {
		// The prefix does not count itself: a 40-byte message ends at 42 and gets 40.
		const uint16_t len = htons(static_cast<uint16_t>(mb->end - 2));
		std::memcpy(mb->buf, &len, 2);
	}
	if (err) {
		mem_deref(mb);
		return err;
	}

	mb->pos = 0;
	mem_deref(q->mb);
	q->mb = mb;
	return 0;
}

// UDP

int query_socket(struct dns_query *q, int af, struct udp_sock **usp)
{
	struct udp_sock **slot = af == AF_INET ? &q->us4 : &q->us6;
	// Opened on first use for each address family and kept for later rounds, so a late answer to
	// an earlier send still finds its socket.
	if (!*slot) {
		struct sa local;
		(void)sa_set_str(&local, af == AF_INET ? "0.0.0.0" : "::", 0); // literal address
		const int err = udp_listen(slot, &local, udp_recv_handler, q);
		if (err)
			return err;
	}
	*usp = *slot;
	return 0;
}

void sent_add(struct dns_query *q, const struct sa *srv)
{
	for (uint32_t i = 0; i < q->nsent; i++)
		if (sa_cmp(&q->sent[i], srv, SA_ALL))
			return;
	// The server list holds at most DNSC_MAX_SERVERS entries, so a new address finds the table
	// full only if the list was replaced while the query runs; then an older entry is overwritten.
	const uint32_t slot = q->nsent < DNSC_MAX_SERVERS ? q->nsent++ : q->ntx % DNSC_MAX_SERVERS;
	sa_cpy(&q->sent[slot], srv);
}

bool sent_to(const struct dns_query *q, const struct sa *src)
{
	for (uint32_t i = 0; i < q->nsent; i++)
		if (sa_cmp(&q->sent[i], src, SA_ALL))
			return true;
	return false;
}

// One send round: the next servers in turn until one send succeeds.
int udp_send_round(struct dns_query *q)
{
	struct dnsc *dnsc = q->dnsc;
	int err = RV_ETIMEDOUT;

	for (uint32_t i = 0; i < dnsc->srvc; i++) {
		// ntx keeps counting across rounds and the remainder picks the server: with three servers
		// and no send errors, rounds use 0, 1, 2, 0 and so on.
		const struct sa *srv = &dnsc->srvv[q->ntx++ % dnsc->srvc];
		if (!valid_server(srv))
			continue;

		struct udp_sock *us = nullptr;
		err = query_socket(q, sa_af(srv), &us);
		if (err)
			continue;

		q->mb->pos = 0;
		err = udp_send(us, srv, q->mb);
		if (!err) {
			sent_add(q, srv);
			break;
		}
	}
	return err;
}

void retransmit_handler(void *arg)
{
	auto *q = static_cast<struct dns_query *>(arg);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(q->dnsc));
	const uint32_t srvc = dnsc->srvc;

	// Allows four tries per server: with two servers the query gives up when ntx reaches 8. If the
	// server list was emptied meanwhile the limit is 0, so the query ends here before the division
	// by srvc below.
	if (q->ntx >= 4 * srvc) {
		query_complete(q, RV_ETIMEDOUT);
		mem_deref(q);
	} else if (const int err = udp_send_round(q)) {
		query_complete(q, err);
		mem_deref(q);
	} else {
		// The wait grows with each full pass over the servers, up to 2000 ms. With two servers,
		// ntx 2 gives 500 ms, 3 and 4 give 1000, and 5 to 8 give 2000.
		const uint32_t shift = std::min<uint32_t>((q->ntx - 1) / srvc, 2);
		tmr_start(&q->tmr, RETRANS_BASE << shift, retransmit_handler, q);
	}
	mem_deref(dnsc);
}

void tcp_query_timeout(void *arg)
{
	auto *q = static_cast<struct dns_query *>(arg);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(q->dnsc));
	query_complete(q, RV_ETIMEDOUT);
	mem_deref(q);
	mem_deref(dnsc);
}

// A truncated answer over UDP: ask again over TCP, starting with the server
// that answered.
void switch_to_tcp(struct dns_query *q, const struct sa *src)
{
	struct dnsc *dnsc = q->dnsc;

	// A retransmission firing later would send the TCP-framed request over UDP, so its timer stops
	// here; the same timer then carries the TCP limit.
	tmr_cancel(&q->tmr);
	q->tcp = true;
	q->us4 = static_cast<struct udp_sock *>(mem_deref(q->us4));
	q->us6 = static_cast<struct udp_sock *>(mem_deref(q->us6));

	// In TCP mode ntx is a plain index that tcp_start moves towards the end of the list without
	// wrapping. It starts at 0 when src is no longer in the list.
	q->ntx = 0;
	for (uint32_t i = 0; i < dnsc->srvc; i++) {
		if (sa_cmp(&dnsc->srvv[i], src, SA_ALL)) {
			q->ntx = i;
			break;
		}
	}

	int err = encode_request(q, true);
	if (!err)
		err = tcp_start(q);
	if (err) {
		query_complete(q, err);
		mem_deref(q);
		return;
	}
	tmr_start(&q->tmr, TCP_QUERY_TIME, tcp_query_timeout, q);
}

// Decodes n records into l, at most DNSC_MAX_RR of them; the rest of the
// section is read and dropped.
int decode_section(struct mbuf *mb, size_t start, uint32_t n, struct list *l, uint32_t *min_ttl)
{
	if (n > DNSC_MAX_RR)
		dbg_printf(DBG_WARNING, "dnsc: limit rr records %d\n", (int)DNSC_MAX_RR);

	for (uint32_t i = 0; i < n; i++) {
		struct dns_rr *rr = nullptr;
		const int err = dns_rr_decode(mb, &rr, start);
		if (err)
			return err;
		if (i >= DNSC_MAX_RR) {
			mem_deref(rr);
			continue;
		}
		if (rr->ttl < *min_ttl)
			*min_ttl = static_cast<uint32_t>(rr->ttl);
		list_append(l, &rr->le_priv, rr);
	}
	return 0;
}

// Handles one response (a UDP datagram for uq, or a message reassembled on
// conn). 0 when a query took it.
int reply_recv(struct dnsc *dnsc, struct mbuf *mb, const struct sa *src, struct dns_query *uq, struct dnsc_conn *conn)
{
	const size_t start = mb->pos;
	struct dns_hdr hdr;
	if (dns_hdr_decode(mb, &hdr) || !hdr.qr || hdr.nq < 1)
		return RV_EBADMSG;

	char *qname = nullptr;
	if (dns_dname_decode(mb, &qname, start) || mbuf_get_left(mb) < 4) {
		mem_deref(qname);
		return RV_EBADMSG;
	}
	const uint16_t type = ntohs(mbuf_read_u16(mb));
	const uint16_t dnsclass = ntohs(mbuf_read_u16(mb));

	const match_arg m{hdr.id, hdr.opcode, type, dnsclass, qname, conn, false};
	struct dns_query *q = nullptr;
	// A datagram came in on a socket of uq itself, so only uq can be meant; a TCP message may
	// answer any query waiting on conn and is looked up. The done and tcp tests turn away
	// datagrams for a query that has completed or moved to TCP.
	if (uq)
		q = (!uq->done && !uq->tcp && query_matches(uq, m) && sent_to(uq, src)) ? uq : nullptr;
	else
		q = pending_find(dnsc, m);
	mem_deref(qname);
	if (!q)
		return RV_ENOENT;

	// Further questions are passed over.
	for (uint32_t i = 1; i < hdr.nq; i++) {
		char *n = nullptr;
		if (dns_dname_decode(mb, &n, start) || mbuf_get_left(mb) < 4) {
			mem_deref(n);
			return RV_EBADMSG;
		}
		mem_deref(n);
		mbuf_advance(mb, 4);
	}

	// While untried servers remain, a server failure moves the query on. Over UDP a zero timer
	// resends after this handler returns. Over TCP the error makes conn_recv_handler drop the
	// connection, and conn_drop passes the query to the next server. With no server left the
	// failure is delivered like an ordinary answer.
	if (hdr.rcode == DNS_RCODE_SRV_FAIL && q->ntx < dnsc->srvc) {
		if (!q->tcp)
			tmr_start(&q->tmr, 0, retransmit_handler, q);
		return RV_EPROTO;
	}

	if (hdr.tc && !q->tcp) {
		switch_to_tcp(q, src);
		return 0;
	}

	// Starting from the cap bounds the lifetime: with a cap of 1800, TTLs of 3600 and 300 give
	// 300, while 3600 alone gives 1800.
	uint32_t min_ttl = dnsc->conf.cache_ttl_max;
	int err = decode_section(mb, start, hdr.nans, &q->rrs->ansl, &min_ttl);
	if (!err)
		err = decode_section(mb, start, hdr.nauth, &q->rrs->authl, &min_ttl);
	if (!err)
		err = decode_section(mb, start, hdr.nadd, &q->rrs->addl, &min_ttl);
	if (err) {
		query_complete(q, err);
		mem_deref(q);
		// The query has been dealt with, so this is not an error to the caller and a TCP
		// connection stays open.
		return 0;
	}

	// A zone transfer may span several messages, whose records collect in rrs across calls. It
	// normally ends with a closing SOA, so a first message holding just the opening SOA, where
	// last equals first, keeps the query waiting.
	if (q->type == DNS_QTYPE_AXFR) {
		const struct dns_rr *first = static_cast<const struct dns_rr *>(list_ledata(list_head(&q->rrs->ansl)));
		const struct dns_rr *last = static_cast<const struct dns_rr *>(list_ledata(list_tail(&q->rrs->ansl)));
		const bool done =
			hdr.rcode != 0 || hdr.nans == 0 || (last && last->type == DNS_TYPE_SOA && last != first);
		if (!done)
			return 0;
	}

	q->hdr = hdr;
	query_complete(q, 0);

	// A truncated answer is never kept as complete.
	bool cache = dnsc->conf.cache_ttl_max && q->type != DNS_QTYPE_AXFR && !hdr.tc && !dnsc->closing &&
		     (!list_isempty(&q->rrs->ansl) || !list_isempty(&q->rrs->authl));
	uint32_t lifetime = min_ttl;
	// An empty answer with an SOA leading the authority section is a negative result and may be
	// cached; without the SOA, as in a referral, it is not. With a cap of 1800, a ttlmin of 60
	// gives 60 seconds. The authority list has a record here, since cache required one in either
	// section.
	if (cache && list_isempty(&q->rrs->ansl)) {
		const auto *soa = static_cast<const struct dns_rr *>(list_ledata(list_head(&q->rrs->authl)));
		if (soa->type != DNS_TYPE_SOA)
			cache = false;
		else if (soa->rdata.soa.ttlmin < dnsc->conf.cache_ttl_max)
			lifetime = soa->rdata.soa.ttlmin;
	}

	if (cache)
		cache_insert(q, lifetime);
	else
		mem_deref(q);
	return 0;
}

void udp_recv_handler(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *q = static_cast<struct dns_query *>(arg);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(q->dnsc));
	(void)reply_recv(dnsc, mb, src, q, nullptr);
	mem_deref(dnsc);
}

// TCP

void conn_destructor(void *data)
{
	auto *conn = static_cast<dnsc_conn *>(data);

	hash_unlink(&conn->le);
	tmr_cancel(&conn->tmr);
	while (struct le *le = list_head(&conn->ql)) {
		static_cast<struct dns_query *>(le->data)->conn = nullptr;
		list_unlink(le);
	}
	mem_deref(conn->tc);
	mem_deref(conn->mb);
}

void conn_timeout(void *arg)
{
	auto *conn = static_cast<dnsc_conn *>(arg);
	dbg_printf(DBG_WARNING, "dnsc: tcp (%J) %s timeout \n", &conn->srv, conn->connected ? "idle" : "connect");
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(conn->dnsc));
	conn_drop(conn, RV_ETIMEDOUT);
	mem_deref(dnsc);
}

void conn_estab_handler(void *arg)
{
	auto *conn = static_cast<dnsc_conn *>(arg);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(conn->dnsc));

	conn->connected = true;
	tmr_start(&conn->tmr, dnsc->conf.idle_timeout, conn_timeout, conn);

	// These queries were queued by tcp_start while the connection was being set up; it sends
	// directly once connected is true.
	for (struct le *le = list_head(&conn->ql); le; le = le->next) {
		auto *q = static_cast<struct dns_query *>(le->data);
		q->mb->pos = 0;
		const int err = tcp_send(conn->tc, q->mb);
		if (err) {
			// This moves the queued queries elsewhere and may free conn, so the loop cannot go on.
			conn_drop(conn, err);
			break;
		}
	}
	mem_deref(dnsc);
}

void conn_recv_handler(struct mbuf *mbrx, void *arg)
{
	// Handling a reply can end in conn_drop, which gives up the table's reference; this one keeps
	// conn and its buffer valid to the end of the function.
	auto *conn = static_cast<dnsc_conn *>(mem_ref(arg));
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(conn->dnsc));
	struct mbuf *mb = conn->mb;

	const size_t rpos = mb->pos;
	mb->pos = mb->end;
	int err = mbuf_write_mem(mb, mbuf_buf(mbrx), mbuf_get_left(mbrx));
	mb->pos = rpos;

	// tc becomes null if the connection was dropped while a reply was handled; the rest of the
	// data is then ignored.
	while (!err && conn->tc) {
		// flen survives between calls, so a message may arrive in pieces. The prefix 00 1D sets
		// flen to 29; with 20 bytes left the loop stops, and the next call resumes at the body.
		if (!conn->flen) {
			if (mbuf_get_left(mb) < 2)
				break;
			conn->flen = ntohs(mbuf_read_u16(mb));
			if (!conn->flen) {
				err = RV_EBADMSG;
				break;
			}
		}
		if (mbuf_get_left(mb) < conn->flen)
			break;

		// A copy of the buffer's header, bounded at the end of this message and sharing the same
		// bytes. The connection's own position moves past the message first, so it does not depend
		// on how far reply_recv reads.
		struct mbuf msg = *mb;
		msg.end = mb->pos + conn->flen;
		mbuf_advance(mb, conn->flen);
		conn->flen = 0;

		err = reply_recv(dnsc, &msg, &conn->srv, nullptr, conn);
	}

	if (err) {
		conn_drop(conn, err);
	} else if (conn->tc) {
		// Keep only the unread bytes.
		const size_t left = mbuf_get_left(mb);
		if (left)
			std::memmove(mb->buf, mb->buf + mb->pos, left);
		mb->pos = 0;
		mb->end = left;
	}

	mem_deref(dnsc);
	mem_deref(conn);
}

void conn_close_handler(int err, void *arg)
{
	auto *conn = static_cast<dnsc_conn *>(arg);
	dbg_printf(DBG_WARNING, "dnsc: connection (%J) closed: %m\n", &conn->srv, err);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(conn->dnsc));
	conn_drop(conn, err);
	mem_deref(dnsc);
}

bool conn_match_handler(struct le *le, void *arg)
{
	return sa_cmp(&static_cast<const dnsc_conn *>(le->data)->srv, static_cast<const struct sa *>(arg), SA_ALL);
}

int conn_get(dnsc_conn **connp, struct dnsc *dnsc, const struct sa *srv)
{
	auto *conn = static_cast<dnsc_conn *>(list_ledata(
		hash_lookup(dnsc->ht_tcpconn, sa_hash(srv, SA_ALL), conn_match_handler, const_cast<struct sa *>(srv))));
	if (conn) {
		*connp = conn;
		return 0;
	}

	conn = static_cast<dnsc_conn *>(mem_zalloc(sizeof(dnsc_conn), conn_destructor));
	if (!conn)
		return RV_ENOMEM;
	sa_cpy(&conn->srv, srv);
	conn->dnsc = dnsc;
	conn->mb = mbuf_alloc(1500);
	if (!conn->mb) {
		mem_deref(conn);
		return RV_ENOMEM;
	}

	const int err = tcp_connect(&conn->tc, srv, conn_estab_handler, conn_recv_handler, conn_close_handler, conn);
	if (err) {
		mem_deref(conn);
		return err;
	}
	hash_append(dnsc->ht_tcpconn, sa_hash(srv, SA_ALL), &conn->le, conn);
	// This timer first limits the connecting phase; conn_estab_handler restarts it as the idle
	// limit, as does each later send from tcp_start.
	tmr_start(&conn->tmr, dnsc->conf.conn_timeout, conn_timeout, conn);
	*connp = conn;
	return 0;
}

// Hands the query to the connection of the next untried server.
int tcp_start(struct dns_query *q)
{
	struct dnsc *dnsc = q->dnsc;
	int err = RV_ETIMEDOUT;

	while (q->ntx < dnsc->srvc) {
		const uint32_t idx = q->ntx++;
		const struct sa *srv = &dnsc->srvv[idx];
		if (!valid_server(srv))
			continue;

		dbg_printf(DBG_NOTICE, "dnsc: trying tcp server#%u: %J\n", idx, srv);

		dnsc_conn *conn = nullptr;
		err = conn_get(&conn, dnsc, srv);
		if (err)
			continue;

		if (conn->connected) {
			dbg_printf(DBG_NOTICE, "dnsc: tcp send %J\n", srv);
			q->mb->pos = 0;
			err = tcp_send(conn->tc, q->mb);
			if (err) {
				// The other queries on this connection are moved on by conn_drop. This one has not
				// joined ql yet, so it goes on in this loop.
				conn_drop(conn, err);
				continue;
			}
			tmr_start(&conn->tmr, dnsc->conf.idle_timeout, conn_timeout, conn);
		}

		list_append(&conn->ql, &q->le_tc, q);
		q->conn = conn;
		return 0;
	}
	return err;
}

void conn_drop(dnsc_conn *conn, int err)
{
	struct dnsc *dnsc = conn->dnsc;

	if (conn->dropped)
		return;
	conn->dropped = true;
	mem_ref(conn);
	// Out of the table first, so that neither tcp_start below nor a query begun by a result
	// handler can pick this connection up again.
	hash_unlink(&conn->le);
	tmr_cancel(&conn->tmr);
	conn->tc = static_cast<struct tcp_conn *>(mem_deref(conn->tc));

	while (struct le *le = list_head(&conn->ql)) {
		auto *q = static_cast<struct dns_query *>(le->data);
		// le_tc is the query's single queue link, and tcp_start may append it to another
		// connection, so it must be free.
		list_unlink(le);
		q->conn = nullptr;

		if (q->ntx < dnsc->srvc) {
			const int e = tcp_start(q);
			if (e) {
				dbg_printf(DBG_WARNING, "dnsc: all servers failed, giving up\n");
				query_complete(q, e);
				mem_deref(q);
			}
		} else {
			dbg_printf(DBG_WARNING, "dnsc: all servers failed, giving up!!\n");
			// An err of 0 would look like success to the handler, though the query got no answer.
			query_complete(q, err ? err : RV_ECONNREFUSED);
			mem_deref(q);
		}
	}

	// The table's reference, then ours.
	mem_deref(conn);
	mem_deref(conn);
}

// The system resolver

void gai_job_destructor(void *data)
{
	auto *job = static_cast<gai_job *>(data);
	list_flush(&job->rrl);
	mem_deref(job->name);
	mem_deref(job->dnsc);
}

int gai_work(void *arg)
{
	auto *job = static_cast<gai_job *>(arg);

	struct addrinfo hints;
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_ADDRCONFIG;
	hints.ai_family = job->type == DNS_TYPE_A ? AF_INET : AF_INET6;

	struct addrinfo *res = nullptr;
	if (getaddrinfo(job->name, nullptr, &hints, &res))
		return RV_EADDRNOTAVAIL;

	int err = 0;
	for (const struct addrinfo *ai = res; ai && !err; ai = ai->ai_next) {
		if (ai->ai_family != hints.ai_family)
			continue;

		struct dns_rr *rr = dns_rr_alloc();
		if (!rr || str_dup(&rr->name, job->name)) {
			mem_deref(rr);
			err = RV_ENOMEM;
			break;
		}
		rr->dnsclass = DNS_CLASS_IN;
		rr->ttl = GAI_TTL;
		if (ai->ai_family == AF_INET) {
			rr->type = DNS_TYPE_A;
			rr->rdlen = 4;
			rr->rdata.a.addr =
				ntohl(reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
		} else {
			rr->type = DNS_TYPE_AAAA;
			rr->rdlen = 16;
			std::memcpy(rr->rdata.aaaa.addr,
				&reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
		}

		// The hints name no socket type, so getaddrinfo can list an address once per type; only
		// the first copy is kept.
		bool dup = false;
		for (struct le *le = list_head(&job->rrl); le && !dup; le = le->next)
			dup = dns_rr_cmp(static_cast<const struct dns_rr *>(le->data), rr);
		if (dup)
			mem_deref(rr);
		else
			list_append(&job->rrl, &rr->le_priv, rr);
	}
	freeaddrinfo(res);
	return err;
}

void gai_done(int err, void *arg)
{
	auto *job = static_cast<gai_job *>(arg);
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(job->dnsc));

	const match_arg m{job->id, job->opcode, job->type, job->dnsclass, job->name, nullptr, true};
	struct dns_query *q = dnsc->closing ? nullptr : pending_find(dnsc, m);
	if (!q) {
		dbg_printf(DBG_WARNING, "dnsc: getaddrinfo_h: no query found\n");
	} else {
		while (struct le *le = list_head(&job->rrl)) {
			void *rr = le->data;
			list_unlink(le);
			list_append(&q->rrs->ansl, le, rr);
		}
		query_complete(q, err);
		if (!err && dnsc->conf.cache_ttl_max && !dnsc->closing)
			cache_insert(q, GAI_TTL);
		else
			mem_deref(q);
	}

	mem_deref(job);
	mem_deref(dnsc);
}

int gai_start(struct dns_query *q)
{
	auto *job = static_cast<gai_job *>(mem_zalloc(sizeof(gai_job), gai_job_destructor));
	if (!job)
		return RV_ENOMEM;
	job->id = q->hdr.id;
	job->opcode = q->opcode;
	job->type = q->type;
	job->dnsclass = q->dnsclass;
	job->dnsc = static_cast<struct dnsc *>(mem_ref(q->dnsc));
	int err = str_dup(&job->name, q->name);
	if (!err) {
		err = base_thread_async(gai_work, gai_done, job);
		if (err)
			dbg_printf(DBG_WARNING, "dnsc: base_thread_async: %m\n", err);
	}
	if (err)
		mem_deref(job);
	return err;
}

// Cache delivery

void deliver_handler(void *arg)
{
	struct dnsc *dnsc = static_cast<struct dnsc *>(mem_ref(arg));

	// The queue is emptied into a local list first, so hits that result handlers add wait for the
	// next timer run instead of prolonging this one.
	struct list l = LIST_INIT;
	while (struct le *le = list_head(&dnsc->deliverl)) {
		void *q = le->data;
		list_unlink(le);
		list_append(&l, le, q);
	}
	// The head is read afresh each time because a handler may cancel a later query, whose
	// destructor then unlinks it from this list.
	while (struct le *le = list_head(&l)) {
		auto *q = static_cast<struct dns_query *>(le->data);
		list_unlink(le);
		query_complete(q, 0);
		mem_deref(q);
	}

	mem_deref(dnsc);
}

bool first_handler(struct le *le, void *arg)
{
	(void)le;
	(void)arg;
	return true;
}

void dnsc_destructor(void *data)
{
	auto *dnsc = static_cast<struct dnsc *>(data);
	// Makes query_start refuse queries that result handlers try to start during teardown;
	// otherwise the loop over ht_query might not end.
	dnsc->closing = true;

	tmr_cancel(&dnsc->tmr_deliver);
	// Undelivered cache hits are released without calling qh, unlike the pending queries below,
	// which complete with RV_ECONNABORTED.
	while (struct le *le = list_head(&dnsc->deliverl)) {
		auto *q = static_cast<struct dns_query *>(le->data);
		list_unlink(le);
		if (q->qp) {
			*q->qp = nullptr;
			q->qp = nullptr;
		}
		mem_deref(q);
	}

	while (struct le *le = hash_apply(dnsc->ht_query, first_handler, nullptr)) {
		auto *q = static_cast<struct dns_query *>(le->data);
		query_complete(q, RV_ECONNABORTED);
		mem_deref(q);
	}

	hash_flush(dnsc->ht_tcpconn);
	hash_flush(dnsc->ht_cache);
	mem_deref(dnsc->ht_tcpconn);
	mem_deref(dnsc->ht_cache);
	mem_deref(dnsc->ht_query);
}

int query_start(struct dns_query **qp, struct dnsc *dnsc, const char *name, uint16_t type, uint16_t dnsclass, bool rd,
	uint64_t query_id, dns_query_h *qh, void *arg)
{
	if (!dnsc || !name || dnsc->closing)
		return RV_EINVAL;

	const bool gai = dnsc->conf.getaddrinfo && (type == DNS_TYPE_A || type == DNS_TYPE_AAAA);
	if (!gai && !dnsc->srvc)
		return RV_ENOTSUP;

	auto *q = static_cast<struct dns_query *>(mem_zalloc(sizeof(struct dns_query), query_destructor));
	if (!q)
		return RV_ENOMEM;

	q->dnsc = dnsc;
	q->type = type;
	q->dnsclass = dnsclass;
	q->opcode = DNS_OPCODE_QUERY;
	q->start = tmr_jiffies();
	q->query_id = query_id ? query_id : dnsc_reserve_query_id(dnsc);
	q->qh = qh ? qh : query_handler_noop;
	q->arg = arg;

	int err = name_dup(&q->name, name);
	if (!err)
		err = rand_u16(&q->hdr.id);
	if (err) {
		mem_deref(q);
		return err;
	}
	q->hdr.opcode = DNS_OPCODE_QUERY;
	q->hdr.rd = rd;
	q->hdr.nq = 1;

	hash_append(dnsc->ht_query, hash_joaat_str_ci(q->name), &q->le, q);
	report(q, DNSC_QUERY_CREATED, 0, nullptr);

	cache_arg ca{q->opcode, type, dnsclass, q->name};
	auto *hit = static_cast<struct dns_query *>(
		list_ledata(hash_lookup(dnsc->ht_cache, hash_joaat_str_ci(q->name), cache_match_handler, &ca)));
	if (hit) {
		report(q, DNSC_QUERY_CACHE_HIT, 0, hit->rrs);
		// The extra reference keeps the records alive if the cache entry expires or is flushed
		// before delivery.
		q->rrs = static_cast<rrsets *>(mem_ref(hit->rrs));
		hash_unlink(&q->le);
		list_append(&dnsc->deliverl, &q->le_tc, q);
		// Delivery waits for a zero timer, so the handler runs after this function has returned
		// and qp is set.
		tmr_start(&dnsc->tmr_deliver, 0, deliver_handler, dnsc);
		goto out;
	}

	report(q, DNSC_QUERY_SENT, 0, nullptr);

	q->rrs = rrsets_alloc();
	if (!q->rrs) {
		err = RV_ENOMEM;
		goto fail;
	}

	if (gai) {
		err = gai_start(q);
		if (err)
			goto fail;
	} else if (type == DNS_QTYPE_AXFR) {
		q->tcp = true;
		err = encode_request(q, true);
		if (!err)
			err = tcp_start(q);
		if (err)
			goto fail;
		tmr_start(&q->tmr, TCP_QUERY_TIME, tcp_query_timeout, q);
	} else {
		err = encode_request(q, false);
		if (!err)
			err = udp_send_round(q);
		if (err)
			goto fail;
		tmr_start(&q->tmr, RETRANS_BASE, retransmit_handler, q);
	}

out:
	if (qp) {
		q->qp = qp;
		*qp = q;
	}
	return 0;

fail:
	// The destructor takes the query out of the pending table. On failure qh is not called and the
	// caller's pointer is not written, so the return value is the only notice.
	mem_deref(q);
	return err;
}

} // namespace

int dnsc_alloc(struct dnsc **dcpp, const struct dnsc_conf *conf, const struct sa *srvv, uint32_t srvc)
{
	if (!dcpp)
		return RV_EINVAL;

	auto *dnsc = static_cast<struct dnsc *>(mem_zalloc(sizeof(struct dnsc), dnsc_destructor));
	if (!dnsc)
		return RV_ENOMEM;

	dnsc->cache_gen = 1;
	dnsc->conf = conf ? *conf : default_conf;

	int err = dnsc_srv_set(dnsc, srvv, srvc);
	if (!err)
		err = hash_alloc(&dnsc->ht_query, hash_valid_size(dnsc->conf.query_hash_size));
	if (!err)
		err = hash_alloc(&dnsc->ht_cache, hash_valid_size(dnsc->conf.query_hash_size));
	if (!err)
		err = hash_alloc(&dnsc->ht_tcpconn, hash_valid_size(dnsc->conf.tcp_hash_size));
	if (err) {
		mem_deref(dnsc);
		return err;
	}

	*dcpp = dnsc;
	return 0;
}

int dnsc_srv_set(struct dnsc *dnsc, const struct sa *srvv, uint32_t srvc)
{
	if (!dnsc)
		return RV_EINVAL;

	// A null srvv clears the list, and surplus servers are dropped. Running queries use the new
	// list from their next send on.
	const uint32_t n = srvv ? std::min<uint32_t>(srvc, DNSC_MAX_SERVERS) : 0;
	for (uint32_t i = 0; i < n; i++)
		sa_cpy(&dnsc->srvv[i], &srvv[i]);
	dnsc->srvc = n;
	return 0;
}

int dnsc_query(struct dns_query **qp, struct dnsc *dnsc, const char *name, uint16_t type, uint16_t dnsclass, bool rd,
	dns_query_h *qh, void *arg)
{
	return query_start(qp, dnsc, name, type, dnsclass, rd, 0, qh, arg);
}

int dnsc_query_observed(struct dns_query **qp, struct dnsc *dnsc, const char *name, uint16_t type, uint16_t dnsclass,
	bool rd, uint64_t query_id, dns_query_h *qh, void *arg)
{
	// query_start takes 0 as a request to reserve an id, so it is refused here.
	if (!dnsc || !query_id)
		return RV_EINVAL;
	return query_start(qp, dnsc, name, type, dnsclass, rd, query_id, qh, arg);
}

uint64_t dnsc_reserve_query_id(struct dnsc *dnsc)
{
	if (!dnsc)
		return 0;
	// 0 means no id, so the counter skips it when it wraps.
	if (++dnsc->last_query_id == 0)
		dnsc->last_query_id = 1;
	return dnsc->last_query_id;
}

void dnsc_set_query_observer(struct dnsc *dnsc, dnsc_query_observer_h *oh, void *arg)
{
	if (!dnsc)
		return;
	dnsc->oh = oh;
	dnsc->oh_arg = arg;
}

void dnsc_cache_flush(struct dnsc *dnsc)
{
	if (!dnsc)
		return;
	// Cache hits awaiting delivery are not affected, since they hold their own reference to the
	// records.
	hash_flush(dnsc->ht_cache);
	if (++dnsc->cache_gen == 0)
		dnsc->cache_gen = 1;
}

void dnsc_getaddrinfo(struct dnsc *dnsc, bool on)
{
	if (dnsc)
		dnsc->conf.getaddrinfo = on;
}

bool dnsc_getaddrinfo_only(const struct dnsc *dnsc)
{
	// True when only A and AAAA lookups can succeed; query_start refuses other types with
	// RV_ENOTSUP.
	return dnsc && dnsc->conf.getaddrinfo && dnsc->srvc == 0;
}

uint64_t dns_query_id(const struct dns_query *q)
{
	return q ? q->query_id : 0;
}
