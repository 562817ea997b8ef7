// Fuzzes DNS message decoding: header, questions and records of every
// section. Each record that encodes again must decode to an equal record;
// the decoded list is then sorted and walked.
#include "fuzz_check.h"
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool known_error(int err)
{
	return err == RV_EINVAL || err == RV_EBADMSG || err == RV_EOVERFLOW;
}

// Encodes rr twice into one message (the second copy uses the compression
// table) and decodes both copies; the first comes back in *outp. 0 or the
// encoding error.
int round_trip(const struct dns_rr *rr, struct dns_rr **outp)
{
	struct mbuf *mb = mbuf_alloc(512);
	struct hash *ht = nullptr;
	if (!mb || hash_alloc(&ht, 16))
		std::abort();

	int err = dns_rr_encode(mb, rr, 0, ht, 0);
	if (!err)
		err = dns_rr_encode(mb, rr, 0, ht, 0);
	if (!err) {
		mb->pos = 0;
		struct dns_rr *r1 = nullptr;
		struct dns_rr *r2 = nullptr;
		if (dns_rr_decode(mb, &r1, 0) || dns_rr_decode(mb, &r2, 0) || mb->pos != mb->end)
			std::abort();
		if (!dns_rr_cmp(r1, r2) || r1->ttl != rr->ttl || r1->type != rr->type)
			std::abort();
		mem_deref(r2);
		*outp = r1;
	} else if (!known_error(err)) {
		std::abort();
	}

	hash_flush(ht);
	mem_deref(ht);
	mem_deref(mb);
	return err;
}

void check_reencode(const struct dns_rr *rr)
{
	// Text that the wire cannot carry as it is (dots inside labels) is
	// normalised by the first round; the second must change nothing.
	struct dns_rr *r1 = nullptr;
	if (!round_trip(rr, &r1)) {
		struct dns_rr *r2 = nullptr;
		if (round_trip(r1, &r2) || !dns_rr_cmp(r1, r2))
			std::abort();
		mem_deref(r2);
		mem_deref(r1);
	}

	struct dns_rr *copy = nullptr;
	int err = dns_rr_dup(&copy, rr);
	if (!err && !dns_rr_cmp(rr, copy))
		std::abort();
	if (err && err != RV_ENOSYS)
		std::abort();
	mem_deref(copy);
}

bool count_handler(struct dns_rr *rr, void *arg)
{
	(void)rr;
	++*static_cast<unsigned *>(arg);
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The message in a buffer of exactly its size.
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;
	if (size)
		fuzz_check(mbuf_write_mem(mb, data, size));
	mb->pos = 0;

	struct list rrl = LIST_INIT;
	struct dns_hdr hdr;
	if (dns_hdr_decode(mb, &hdr))
		goto out;

	for (unsigned i = 0; i < hdr.nq; i++) {
		char *name = nullptr;
		int err = dns_dname_decode(mb, &name, 0);
		if (err) {
			if (!known_error(err))
				std::abort();
			goto out;
		}
		if (std::strlen(name) > 255)
			std::abort();
		mem_deref(name);
		if (mbuf_get_left(mb) < 4)
			goto out;
		mbuf_advance(mb, 4);
	}

	for (unsigned i = 0; i < (unsigned)hdr.nans + hdr.nauth + hdr.nadd && i < 96; i++) {
		struct dns_rr *rr = nullptr;
		int err = dns_rr_decode(mb, &rr, 0);
		if (err) {
			if (!known_error(err))
				std::abort();
			break;
		}
		if (mb->pos > mb->end || std::strlen(rr->name) > 255)
			std::abort();
		check_reencode(rr);
		list_append(&rrl, &rr->le_priv, rr);
	}

	if (!list_isempty(&rrl)) {
		const size_t key = size ? data[0] * 131u + size : 0;
		dns_rrlist_sort(&rrl, DNS_TYPE_SRV, key);
		dns_rrlist_sort(&rrl, DNS_TYPE_NAPTR, key);
		dns_rrlist_sort_addr(&rrl, key);
		const auto *first = static_cast<const struct dns_rr *>(list_head(&rrl)->data);
		unsigned n = 0;
		dns_rrlist_apply2(&rrl, first->name, DNS_TYPE_A, DNS_TYPE_AAAA, DNS_CLASS_IN, true, count_handler, &n);
		dns_rrlist_find(&rrl, first->name, DNS_TYPE_SRV, DNS_QCLASS_ANY, true);
	}

out:
	list_flush(&rrl);
	mem_deref(mb);
	return 0;
}
