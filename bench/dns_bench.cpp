// DNS answer decoding: a NAPTR, an SRV and an A reply (names compressed)
// decoded into records, against c-ares parsing the same three replies.
#include "bench_check.h"
#include <base/dns.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds three DNS replies of three records each with the base library's encoder, then times its
// decoder against c-ares on the same bytes. Records start in rr_new, which aborts when an
// allocation fails, get their type's data in naptr, srv or a, and end in reply, which encodes and
// releases them, so a record serves one reply only. Both benchmarks fetch the replies before their
// timed loop and expect 9 records at the end, so a parser that loses one aborts the run.
struct dns_rr *rr_new(const char *name, uint16_t type)
{
	struct dns_rr *rr = dns_rr_alloc();
	if (!rr || str_dup(&rr->name, name))
		std::abort();
	rr->type = type;
	rr->dnsclass = DNS_CLASS_IN;
	rr->ttl = 3600;
	return rr;
}

// A response to (qname, qtype) holding the answers and additional records.
Bytes reply(const char *qname, uint16_t qtype, const std::vector<struct dns_rr *> &ans,
	const std::vector<struct dns_rr *> &add)
{
	struct mbuf *mb = mbuf_alloc(512);
	// The table remembers names already written, and the question and all records share it, so
	// later names can point back to earlier ones.
	struct hash *ht = nullptr;
	if (!mb || hash_alloc(&ht, 16))
		std::abort();

	struct dns_hdr h = {};
	h.id = 0x1234;
	h.qr = true;
	h.rd = true;
	h.ra = true;
	h.nq = 1;
	// The counts come from the vectors, as a decoder learns only from the header how many records
	// follow.
	h.nans = static_cast<uint16_t>(ans.size());
	h.nadd = static_cast<uint16_t>(add.size());
	int err = dns_hdr_encode(mb, &h);
	err |= dns_dname_encode(mb, qname, ht, 0, true);
	// DNS fields are big-endian, so the type and class are put into network order before they are
	// written.
	err |= mbuf_write_u16(mb, htons(qtype));
	err |= mbuf_write_u16(mb, htons(DNS_CLASS_IN));
	for (auto *rr : ans)
		err |= dns_rr_encode(mb, rr, 0, ht, 0);
	for (auto *rr : add)
		err |= dns_rr_encode(mb, rr, 0, ht, 0);
	if (err)
		std::abort();

	Bytes b(mb->buf, mb->buf + mb->end);
	for (auto *rr : ans)
		mem_deref(rr);
	for (auto *rr : add)
		mem_deref(rr);
	hash_flush(ht);
	mem_deref(ht);
	mem_deref(mb);
	return b;
}

struct dns_rr *naptr(uint16_t order, const char *services, const char *replace)
{
	struct dns_rr *rr = rr_new("example.com", DNS_TYPE_NAPTR);
	rr->rdata.naptr.order = order;
	rr->rdata.naptr.pref = 50;
	bench_check(str_dup(&rr->rdata.naptr.flags, "s"));
	bench_check(str_dup(&rr->rdata.naptr.services, services));
	bench_check(str_dup(&rr->rdata.naptr.regexp, ""));
	bench_check(str_dup(&rr->rdata.naptr.replace, replace));
	return rr;
}

struct dns_rr *srv(uint16_t pri, uint16_t weight, const char *target)
{
	struct dns_rr *rr = rr_new("_sip._udp.example.com", DNS_TYPE_SRV);
	rr->rdata.srv.pri = pri;
	rr->rdata.srv.weight = weight;
	rr->rdata.srv.port = 5060;
	bench_check(str_dup(&rr->rdata.srv.target, target));
	return rr;
}

struct dns_rr *a(const char *name, uint32_t addr)
{
	struct dns_rr *rr = rr_new(name, DNS_TYPE_A);
	rr->rdata.a.addr = addr;
	return rr;
}

struct Replies {
	Bytes naptr_reply;
	Bytes srv_reply;
	Bytes a_reply;
	Replies()
	{
		naptr_reply = reply("example.com", DNS_TYPE_NAPTR,
			{naptr(10, "SIP+D2U", "_sip._udp.example.com"), naptr(20, "SIP+D2T", "_sip._tcp.example.com"),
				naptr(30, "SIPS+D2T", "_sips._tcp.example.com")},
			{});
		srv_reply = reply("_sip._udp.example.com", DNS_TYPE_SRV,
			{srv(10, 60, "sip1.example.com"), srv(10, 40, "sip2.example.com"),
				srv(20, 0, "sip3.example.com")},
			{});
		a_reply = reply("sip1.example.com", DNS_TYPE_A,
			{a("sip1.example.com", 0xc0000201), a("sip1.example.com", 0xc0000203),
				a("sip1.example.com", 0xc0000204)},
			{});
	}
};

const Replies &replies()
{
	static const Replies r;
	return r;
}

// Decodes one reply the way the DNS client does: header, question, every
// record into a list.
size_t decode(const Bytes &b)
{
	// A view of the vector's own memory, with position 0 and the end at its size, so nothing is
	// copied. The cast drops const only to fit the struct; decoding has to leave the bytes alone,
	// as later iterations read them again.
	struct mbuf mb = {const_cast<uint8_t *>(b.data()), b.size(), 0, b.size()};
	struct dns_hdr h;
	char *qname = nullptr;
	if (dns_hdr_decode(&mb, &h) || dns_dname_decode(&mb, &qname, 0))
		std::abort();
	mem_deref(qname);
	// Skips the question's type and class, two bytes each. Just one question is read, which fits
	// the nq of 1 that reply writes.
	mbuf_advance(&mb, 4);

	struct list l = LIST_INIT;
	const unsigned n = h.nans + h.nauth + h.nadd;
	for (unsigned i = 0; i < n; i++) {
		struct dns_rr *rr = nullptr;
		if (dns_rr_decode(&mb, &rr, 0))
			std::abort();
		// The list node sits inside the record, so a record can be in one list at a time through
		// it; the flush below lets go of the records.
		list_append(&l, &rr->le_priv, rr);
	}
	const size_t cnt = list_count(&l);
	list_flush(&l);
	return cnt;
}

void BM_DnsDecode(benchmark::State &state)
{
	const Replies &r = replies();
	size_t n = 0;
	for (auto _ : state) {
		n = decode(r.naptr_reply);
		n += decode(r.srv_reply);
		n += decode(r.a_reply);
		benchmark::DoNotOptimize(n);
	}
	if (n != 9)
		std::abort();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3));
}

void BM_CaresParse(benchmark::State &state)
{
	const Replies &r = replies();
	size_t n = 0;
	for (auto _ : state) {
		n = 0;
		struct ares_naptr_reply *np = nullptr;
		if (ares_parse_naptr_reply(r.naptr_reply.data(), static_cast<int>(r.naptr_reply.size()), &np) !=
			ARES_SUCCESS)
			std::abort();
		for (auto *p = np; p; p = p->next)
			++n;
		// Frees the whole list inside the timed loop, as decode does with its records.
		ares_free_data(np);

		struct ares_srv_reply *sp = nullptr;
		if (ares_parse_srv_reply(r.srv_reply.data(), static_cast<int>(r.srv_reply.size()), &sp) != ARES_SUCCESS)
			std::abort();
		for (auto *p = sp; p; p = p->next)
			++n;
		ares_free_data(sp);

		struct hostent *host = nullptr;
		struct ares_addrttl ttls[8];
		// Goes in as the room in ttls and comes back as the number filled, 3 here, so it has to be
		// set again in each iteration.
		int nttls = 8;
		if (ares_parse_a_reply(r.a_reply.data(), static_cast<int>(r.a_reply.size()), &host, ttls, &nttls) !=
			ARES_SUCCESS)
			std::abort();
		n += static_cast<size_t>(nttls);
		ares_free_hostent(host);
		benchmark::DoNotOptimize(n);
	}
	if (n != 9)
		std::abort();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3));
}

BENCHMARK(BM_DnsDecode);
BENCHMARK(BM_CaresParse);

} // namespace

int main(int argc, char **argv)
{
	if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
		return 1;
	// The result is kept so that the library clean-up can run before main returns; on a failed
	// init main has already left with 1.
	const int rc = bench::runWithRatios(argc, argv,
		{
			{"DNS decode vs c-ares on NAPTR, SRV and A replies", "BM_DnsDecode", "BM_CaresParse"},
		});
	ares_library_cleanup();
	return rc;
}
