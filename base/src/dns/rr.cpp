// DNS resource records: allocation, copying, encoding and decoding.
#include <base/dns.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <arpa/inet.h>

#include <cstring>
#include <strings.h>

namespace {

// Releases only the strings that belong to the record's type. The type must therefore be set
// before rdata is filled and must not change afterwards, or the wrong members would be released.
void rr_destructor(void *data)
{
	auto *rr = static_cast<struct dns_rr *>(data);

	// Both links are removed first, so neither list is left pointing at a record that is gone.
	list_unlink(&rr->le);
	list_unlink(&rr->le_priv);
	mem_deref(rr->name);

	switch (rr->type) {
	case DNS_TYPE_NS:
		mem_deref(rr->rdata.ns.nsdname);
		break;
	case DNS_TYPE_CNAME:
		mem_deref(rr->rdata.cname.cname);
		break;
	case DNS_TYPE_SOA:
		mem_deref(rr->rdata.soa.mname);
		mem_deref(rr->rdata.soa.rname);
		break;
	case DNS_TYPE_PTR:
		mem_deref(rr->rdata.ptr.ptrdname);
		break;
	case DNS_TYPE_MX:
		mem_deref(rr->rdata.mx.exchange);
		break;
	case DNS_TYPE_TXT:
		mem_deref(rr->rdata.txt.data);
		break;
	case DNS_TYPE_SRV:
		mem_deref(rr->rdata.srv.target);
		break;
	case DNS_TYPE_NAPTR:
		mem_deref(rr->rdata.naptr.flags);
		mem_deref(rr->rdata.naptr.services);
		mem_deref(rr->rdata.naptr.regexp);
		mem_deref(rr->rdata.naptr.replace);
		break;
	// Addresses are stored inside the record itself, so A and AAAA have nothing more to release.
	default:
		break;
	}
}

// Values are held in host order in the records and swapped only here and in the matching read
// helpers.
int write_u16(struct mbuf *mb, uint16_t v)
{
	return mbuf_write_u16(mb, htons(v));
}

int write_u32(struct mbuf *mb, uint32_t v)
{
	return mbuf_write_u32(mb, htonl(v));
}

uint16_t read_u16(struct mbuf *mb)
{
	return ntohs(mbuf_read_u16(mb));
}

uint32_t read_u32(struct mbuf *mb)
{
	return ntohl(mbuf_read_u32(mb));
}

// An unset string stays unset in the copy and is no error.
int dup_str(char **dst, const char *src)
{
	if (!src) {
		*dst = nullptr;
		return 0;
	}
	return str_dup(dst, src);
}

// TXT data as character strings of at most 255 bytes each (one empty string
// for empty data).
int txt_encode(struct mbuf *mb, const char *txt)
{
	size_t len = txt ? std::strlen(txt) : 0;
	int err = 0;
	// The body runs at least once, so empty or null text still produces one zero length byte. A
	// text of 300 bytes becomes strings of 255 and 45 bytes, 302 bytes with their length bytes.
	do {
		const size_t n = len > 255 ? 255 : len;
		err |= mbuf_write_u8(mb, static_cast<uint8_t>(n));
		if (n)
			err |= mbuf_write_mem(mb, txt, n);
		txt += n;
		len -= n;
	} while (len && !err);
	return err;
}

// Joins the character strings into one text; their boundaries are not kept. The bytes 03 "abc" 02
// "de" with rdlen 7 give "abcde". The caller must have checked that rdlen bytes are left in the
// buffer.
int txt_decode(struct mbuf *mb, struct dns_rr *rr)
{
	// Enough for any input: each string loses its length byte when copied, and the extra byte
	// holds the terminator even when rdlen is 0.
	auto *s = static_cast<char *>(mem_alloc(static_cast<size_t>(rr->rdlen) + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	// Stored in the record at once, so that an error below leaves it to the record's destructor.
	rr->rdata.txt.data = s;

	size_t left = rr->rdlen;
	size_t len = 0;
	while (left) {
		const size_t n = mbuf_read_u8(mb);
		--left;
		// left no longer includes the length byte, so this stops a string from running past the
		// record data.
		if (n > left)
			return RV_EINVAL;
		std::memcpy(s + len, mbuf_buf(mb), n);
		mbuf_advance(mb, static_cast<ptrdiff_t>(n));
		len += n;
		left -= n;
	}
	s[len] = '\0';
	return 0;
}

// Expects type and rdlen to be set and rdend to lie within the buffer. Fixed fields are checked
// against rdlen before they are read. Names and character strings check only against the buffer,
// so whether they stayed inside the record is checked at the end.
int rdata_decode(struct mbuf *mb, struct dns_rr *rr, size_t start, size_t rdend)
{
	int err = 0;
	const size_t rdlen = rr->rdlen;

	switch (rr->type) {
	case DNS_TYPE_A:
		if (rdlen != 4)
			return RV_EINVAL;
		rr->rdata.a.addr = read_u32(mb);
		break;
	case DNS_TYPE_NS:
		err = dns_dname_decode(mb, &rr->rdata.ns.nsdname, start);
		break;
	case DNS_TYPE_CNAME:
		err = dns_dname_decode(mb, &rr->rdata.cname.cname, start);
		break;
	case DNS_TYPE_PTR:
		err = dns_dname_decode(mb, &rr->rdata.ptr.ptrdname, start);
		break;
	case DNS_TYPE_SOA:
		err = dns_dname_decode(mb, &rr->rdata.soa.mname, start);
		if (!err)
			err = dns_dname_decode(mb, &rr->rdata.soa.rname, start);
		if (err)
			break;
		// The two names may already have passed rdend, and the first test keeps the subtraction
		// from wrapping. The 20 bytes are the five 32-bit numbers that follow.
		if (mb->pos > rdend || rdend - mb->pos < 20)
			return RV_EINVAL;
		rr->rdata.soa.serial = read_u32(mb);
		rr->rdata.soa.refresh = read_u32(mb);
		rr->rdata.soa.retry = read_u32(mb);
		rr->rdata.soa.expire = read_u32(mb);
		rr->rdata.soa.ttlmin = read_u32(mb);
		break;
	case DNS_TYPE_MX:
		if (rdlen < 2)
			return RV_EINVAL;
		rr->rdata.mx.pref = read_u16(mb);
		err = dns_dname_decode(mb, &rr->rdata.mx.exchange, start);
		break;
	case DNS_TYPE_TXT:
		err = txt_decode(mb, rr);
		break;
	case DNS_TYPE_AAAA:
		if (rdlen != 16)
			return RV_EINVAL;
		err = mbuf_read_mem(mb, rr->rdata.aaaa.addr, 16);
		break;
	case DNS_TYPE_SRV:
		// Three 16-bit numbers come before the target name.
		if (rdlen < 6)
			return RV_EINVAL;
		rr->rdata.srv.pri = read_u16(mb);
		rr->rdata.srv.weight = read_u16(mb);
		rr->rdata.srv.port = read_u16(mb);
		err = dns_dname_decode(mb, &rr->rdata.srv.target, start);
		break;
	case DNS_TYPE_NAPTR:
		// Covers the two 16-bit numbers only; the strings and the name check the space they need
		// themselves.
		if (rdlen < 4)
			return RV_EINVAL;
		rr->rdata.naptr.order = read_u16(mb);
		rr->rdata.naptr.pref = read_u16(mb);
		err = dns_cstr_decode(mb, &rr->rdata.naptr.flags);
		if (!err)
			err = dns_cstr_decode(mb, &rr->rdata.naptr.services);
		if (!err)
			err = dns_cstr_decode(mb, &rr->rdata.naptr.regexp);
		if (!err)
			err = dns_dname_decode(mb, &rr->rdata.naptr.replace, start);
		break;
	// Data of other types is not stored. The position still moves to rdend below, so the records
	// after it can be read.
	default:
		break;
	}
	if (err)
		return err;

	// The data must not reach into the next record.
	if (mb->pos > rdend)
		return RV_EINVAL;
	// Bytes left over after the known fields are skipped, so the next record starts where rdlen
	// says it does.
	mb->pos = rdend;
	return 0;
}

} // namespace

// The memory is zeroed, so a record given up half filled has null in the strings it never
// received. Dropping the last reference runs rr_destructor.
struct dns_rr *dns_rr_alloc(void)
{
	return static_cast<struct dns_rr *>(mem_zalloc(sizeof(struct dns_rr), rr_destructor));
}

// Makes a deep copy that shares no strings with the source and is in no list. *rrp is written only
// on success.
int dns_rr_dup(struct dns_rr **rrp, const struct dns_rr *rr)
{
	if (!rrp || !rr)
		return RV_EINVAL;

	// Types whose data this code cannot copy are turned away before anything is allocated.
	switch (rr->type) {
	case DNS_TYPE_A:
	case DNS_TYPE_NS:
	case DNS_TYPE_CNAME:
	case DNS_TYPE_SOA:
	case DNS_TYPE_PTR:
	case DNS_TYPE_MX:
	case DNS_TYPE_TXT:
	case DNS_TYPE_AAAA:
	case DNS_TYPE_SRV:
	case DNS_TYPE_NAPTR:
		break;
	default:
		return RV_ENOSYS;
	}

	struct dns_rr *n = dns_rr_alloc();
	if (!n)
		return RV_ENOMEM;

	// The type goes in before any string, because the destructor depends on it if a later copy
	// fails.
	n->type = rr->type;
	n->dnsclass = rr->dnsclass;
	n->ttl = rr->ttl;
	n->rdlen = rr->rdlen;
	int err = dup_str(&n->name, rr->name);

	const auto &s = rr->rdata;
	auto &d = n->rdata;
	switch (rr->type) {
	case DNS_TYPE_A:
		d.a.addr = s.a.addr;
		break;
	case DNS_TYPE_NS:
		err |= dup_str(&d.ns.nsdname, s.ns.nsdname);
		break;
	case DNS_TYPE_CNAME:
		err |= dup_str(&d.cname.cname, s.cname.cname);
		break;
	case DNS_TYPE_SOA:
		err |= dup_str(&d.soa.mname, s.soa.mname);
		err |= dup_str(&d.soa.rname, s.soa.rname);
		d.soa.serial = s.soa.serial;
		d.soa.refresh = s.soa.refresh;
		d.soa.retry = s.soa.retry;
		d.soa.expire = s.soa.expire;
		d.soa.ttlmin = s.soa.ttlmin;
		break;
	case DNS_TYPE_PTR:
		err |= dup_str(&d.ptr.ptrdname, s.ptr.ptrdname);
		break;
	case DNS_TYPE_MX:
		d.mx.pref = s.mx.pref;
		err |= dup_str(&d.mx.exchange, s.mx.exchange);
		break;
	case DNS_TYPE_TXT:
		err |= dup_str(&d.txt.data, s.txt.data);
		break;
	case DNS_TYPE_AAAA:
		std::memcpy(d.aaaa.addr, s.aaaa.addr, 16);
		break;
	case DNS_TYPE_SRV:
		d.srv.pri = s.srv.pri;
		d.srv.weight = s.srv.weight;
		d.srv.port = s.srv.port;
		err |= dup_str(&d.srv.target, s.srv.target);
		break;
	case DNS_TYPE_NAPTR:
		d.naptr.order = s.naptr.order;
		d.naptr.pref = s.naptr.pref;
		err |= dup_str(&d.naptr.flags, s.naptr.flags);
		err |= dup_str(&d.naptr.services, s.naptr.services);
		err |= dup_str(&d.naptr.regexp, s.naptr.regexp);
		err |= dup_str(&d.naptr.replace, s.naptr.replace);
		break;
	default:
		break;
	}

	// Errors were gathered with OR, so copying went on after a failure. Dropping the new record
	// releases the strings that did get copied.
	if (err) {
		mem_deref(n);
		return err;
	}
	*rrp = n;
	return 0;
}

// ttl_offs is taken off the stored lifetime, with zero as the floor: a ttl of 300 with offset 120
// is written as 180, with offset 400 as 0. start is the beginning of the message, to which
// compression offsets refer.
int dns_rr_encode(struct mbuf *mb, const struct dns_rr *rr, int64_t ttl_offs, struct hash *ht_dname, size_t start)
{
	if (!mb || !rr || !rr->name)
		return RV_EINVAL;

	const int64_t ttl = rr->ttl - ttl_offs;
	int err = 0;
	err |= dns_dname_encode(mb, rr->name, ht_dname, start, true);
	err |= write_u16(mb, rr->type);
	err |= write_u16(mb, rr->dnsclass);
	err |= write_u32(mb, ttl > 0 ? static_cast<uint32_t>(ttl) : 0);
	// The data length is unknown until names have been compressed, so a zero is written now and
	// replaced at the end.
	const size_t lenpos = mb->pos;
	err |= write_u16(mb, 0);
	// Stops before the data if any header field failed, since lenpos could then not be relied on
	// for the length.
	if (err)
		return err;
	const size_t rdstart = mb->pos;

	const auto &d = rr->rdata;
	switch (rr->type) {
	case DNS_TYPE_A:
		err |= write_u32(mb, d.a.addr);
		break;
	case DNS_TYPE_NS:
		err |= dns_dname_encode(mb, d.ns.nsdname, ht_dname, start, true);
		break;
	case DNS_TYPE_CNAME:
		err |= dns_dname_encode(mb, d.cname.cname, ht_dname, start, true);
		break;
	case DNS_TYPE_SOA:
		err |= dns_dname_encode(mb, d.soa.mname, ht_dname, start, true);
		err |= dns_dname_encode(mb, d.soa.rname, ht_dname, start, true);
		err |= write_u32(mb, d.soa.serial);
		err |= write_u32(mb, d.soa.refresh);
		err |= write_u32(mb, d.soa.retry);
		err |= write_u32(mb, d.soa.expire);
		err |= write_u32(mb, d.soa.ttlmin);
		break;
	case DNS_TYPE_PTR:
		err |= dns_dname_encode(mb, d.ptr.ptrdname, ht_dname, start, true);
		break;
	case DNS_TYPE_MX:
		err |= write_u16(mb, d.mx.pref);
		err |= dns_dname_encode(mb, d.mx.exchange, ht_dname, start, true);
		break;
	case DNS_TYPE_TXT:
		err |= txt_encode(mb, d.txt.data);
		break;
	case DNS_TYPE_AAAA:
		err |= mbuf_write_mem(mb, d.aaaa.addr, 16);
		break;
	case DNS_TYPE_SRV:
		err |= write_u16(mb, d.srv.pri);
		err |= write_u16(mb, d.srv.weight);
		err |= write_u16(mb, d.srv.port);
		// The target is written in full, without a pointer, even if the name is already in the
		// table. The same holds for the NAPTR replacement.
		err |= dns_dname_encode(mb, d.srv.target, ht_dname, start, false);
		break;
	case DNS_TYPE_NAPTR:
		err |= write_u16(mb, d.naptr.order);
		err |= write_u16(mb, d.naptr.pref);
		// A missing string is written as an empty one, because dns_cstr_encode refuses null and
		// the field must be present for the decoder to find the next.
		err |= dns_cstr_encode(mb, d.naptr.flags ? d.naptr.flags : "");
		err |= dns_cstr_encode(mb, d.naptr.services ? d.naptr.services : "");
		err |= dns_cstr_encode(mb, d.naptr.regexp ? d.naptr.regexp : "");
		err |= dns_dname_encode(mb, d.naptr.replace, ht_dname, start, false);
		break;
	default:
		err |= RV_EINVAL;
		break;
	}

	const size_t len = mb->pos - rdstart;
	// The length field has 16 bits, so longer data cannot be described.
	if (len > 0xffff)
		return err | RV_EOVERFLOW;

	const uint16_t nlen = htons(static_cast<uint16_t>(len));
	// Copied straight into the buffer, so the write position stays at the end of the record.
	std::memcpy(mb->buf + lenpos, &nlen, 2);
	return err;
}

// Reads one record and leaves the position at the start of the next. The caller owns the result;
// *rrp is set only on success.
int dns_rr_decode(struct mbuf *mb, struct dns_rr **rrp, size_t start)
{
	if (!mb || !rrp)
		return RV_EINVAL;

	struct dns_rr *rr = dns_rr_alloc();
	if (!rr)
		return RV_ENOMEM;

	int err = dns_dname_decode(mb, &rr->name, start);
	if (err)
		goto out;

	// Type, class, ttl and data length take 2 + 2 + 4 + 2 bytes.
	if (mbuf_get_left(mb) < 10) {
		err = RV_EINVAL;
		goto out;
	}
	rr->type = read_u16(mb);
	rr->dnsclass = read_u16(mb);
	rr->ttl = static_cast<int64_t>(read_u32(mb));
	rr->rdlen = read_u16(mb);

	// Gives rdata_decode its guarantee that the data end lies within the buffer.
	if (mbuf_get_left(mb) < rr->rdlen) {
		err = RV_EINVAL;
		goto out;
	}

	err = rdata_decode(mb, rr, start, mb->pos + rr->rdlen);

// Both outcomes pass here; on error the partly filled record is released together with the strings
// it already holds.
out:
	if (err) {
		mem_deref(rr);
		return err;
	}
	*rrp = rr;
	return 0;
}

// Compares type, class, owner name and data. The ttl is left out, so a record that has merely aged
// still equals its former self. Null never equals anything, not even null.
bool dns_rr_cmp(const struct dns_rr *r1, const struct dns_rr *r2)
{
	if (!r1 || !r2)
		return false;
	if (r1 == r2)
		return true;
	if (r1->type != r2->type || r1->dnsclass != r2->dnsclass)
		return false;
	if (str_casecmp(r1->name, r2->name))
		return false;

	const auto &a = r1->rdata;
	const auto &b = r2->rdata;
	switch (r1->type) {
	case DNS_TYPE_A:
		return a.a.addr == b.a.addr;
	case DNS_TYPE_NS:
		return !str_casecmp(a.ns.nsdname, b.ns.nsdname);
	case DNS_TYPE_CNAME:
		return !str_casecmp(a.cname.cname, b.cname.cname);
	case DNS_TYPE_SOA:
		return !str_casecmp(a.soa.mname, b.soa.mname) && !str_casecmp(a.soa.rname, b.soa.rname) &&
		       a.soa.serial == b.soa.serial && a.soa.refresh == b.soa.refresh && a.soa.retry == b.soa.retry &&
		       a.soa.expire == b.soa.expire && a.soa.ttlmin == b.soa.ttlmin;
	case DNS_TYPE_PTR:
		return !str_casecmp(a.ptr.ptrdname, b.ptr.ptrdname);
	case DNS_TYPE_MX:
		return a.mx.pref == b.mx.pref && !str_casecmp(a.mx.exchange, b.mx.exchange);
	case DNS_TYPE_TXT:
		// Unset text equals empty text. Unlike names, text is compared with its case.
		return !str_cmp(a.txt.data ? a.txt.data : "", b.txt.data ? b.txt.data : "");
	case DNS_TYPE_AAAA:
		return !std::memcmp(a.aaaa.addr, b.aaaa.addr, 16);
	case DNS_TYPE_SRV:
		return a.srv.pri == b.srv.pri && a.srv.weight == b.srv.weight && a.srv.port == b.srv.port &&
		       !str_casecmp(a.srv.target, b.srv.target);
	case DNS_TYPE_NAPTR:
		// The regexp is the one string here where case counts.
		return a.naptr.order == b.naptr.order && a.naptr.pref == b.naptr.pref &&
		       !str_casecmp(a.naptr.flags, b.naptr.flags) && !str_casecmp(a.naptr.services, b.naptr.services) &&
		       !str_cmp(a.naptr.regexp, b.naptr.regexp) && !str_casecmp(a.naptr.replace, b.naptr.replace);
	// The decoder keeps no data for other types, which leaves only its length to compare.
	default:
		return r1->rdlen == r2->rdlen;
	}
}

const char *dns_rr_typename(uint16_t type)
{
	switch (type) {
	case DNS_TYPE_A:
		return "A";
	case DNS_TYPE_NS:
		return "NS";
	case DNS_TYPE_CNAME:
		return "CNAME";
	case DNS_TYPE_SOA:
		return "SOA";
	case DNS_TYPE_PTR:
		return "PTR";
	case DNS_TYPE_MX:
		return "MX";
	case DNS_TYPE_TXT:
		return "TXT";
	case DNS_TYPE_AAAA:
		return "AAAA";
	case DNS_TYPE_SRV:
		return "SRV";
	case DNS_TYPE_NAPTR:
		return "NAPTR";
	case DNS_QTYPE_IXFR:
		return "IXFR";
	case DNS_QTYPE_AXFR:
		return "AXFR";
	case DNS_QTYPE_ANY:
		return "ANY";
	default:
		return "??";
	}
}

const char *dns_rr_classname(uint16_t dnsclass)
{
	switch (dnsclass) {
	case DNS_CLASS_IN:
		return "IN";
	case DNS_QCLASS_ANY:
		return "ANY";
	default:
		return "??";
	}
}
