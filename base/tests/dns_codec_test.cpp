// DNS wire codec: header, character strings, names with compression, records,
// list ordering and walking.
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one reference to an mbuf for a scope, so a test that leaves early through an ASSERT still
// releases it. The default form is an empty buffer to encode into; the other form holds given
// bytes ready to decode. Keep it in place: a copy would share mb and both destructors would
// release it.
struct MbufPtr {
	struct mbuf *mb;
	MbufPtr() : mb(mbuf_alloc(512)) {}
	// The extra byte keeps the requested size above zero when the vector is empty.
	explicit MbufPtr(const Bytes &b) : mb(mbuf_alloc(b.size() + 1))
	{
		if (!b.empty()) {
			EXPECT_EQ(0, mbuf_write_mem(mb, b.data(), b.size()));
		}
		// Writing moved pos to the end of the data, and decoders read from pos, so it has to go
		// back to the start.
		mb->pos = 0;
	}
	~MbufPtr() { mem_deref(mb); }
	// Reads up to end and ignores pos, so it can be called straight after an encode without
	// rewinding. The argument is an offset into the buffer, which lets a test look at just the
	// last thing written.
	Bytes bytes(size_t from = 0) const { return Bytes(mb->buf + from, mb->buf + mb->end); }
};

// The table in which the encoder remembers where names were written. Use one for each message:
// offsets stored for one buffer mean nothing in another.
struct Table {
	struct hash *ht = nullptr;
	Table() { EXPECT_EQ(0, hash_alloc(&ht, 16)); }
	~Table()
	{
		// The entries are flushed while the table still exists; only then is the table itself
		// released.
		hash_flush(ht);
		mem_deref(ht);
	}
};

// Holds one record for a scope. It starts as null by default so that &x.rr can serve as the output
// argument of a decode or dup, and the destructor then releases whatever was stored there.
struct RrPtr {
	struct dns_rr *rr;
	explicit RrPtr(struct dns_rr *r = nullptr) : rr(r) {}
	~RrPtr() { mem_deref(rr); }
	struct dns_rr *operator->() const { return rr; }
};

// A list of records built for a test; releases them.
struct RrList {
	struct list list = LIST_INIT;
	~RrList() { list_flush(&list); }
	// Appends a record of class IN and returns a pointer for filling in its data. The list keeps
	// ownership, so callers must not release the result, and it is valid only as long as the
	// RrList.
	struct dns_rr *add(const char *name, uint16_t type)
	{
		struct dns_rr *rr = dns_rr_alloc();
		EXPECT_EQ(0, str_dup(&rr->name, name));
		rr->type = type;
		rr->dnsclass = DNS_CLASS_IN;
		list_append(&list, &rr->le, rr);
		return rr;
	}
	// The port is not set, because the ordering test that uses these records looks at priority,
	// weight and target.
	struct dns_rr *srv(const char *name, uint16_t pri, uint16_t weight, const char *target)
	{
		struct dns_rr *rr = add(name, DNS_TYPE_SRV);
		rr->rdata.srv.pri = pri;
		rr->rdata.srv.weight = weight;
		EXPECT_EQ(0, str_dup(&rr->rdata.srv.target, target));
		return rr;
	}
	struct dns_rr *a(const char *name, uint32_t addr)
	{
		struct dns_rr *rr = add(name, DNS_TYPE_A);
		rr->rdata.a.addr = addr;
		return rr;
	}
	struct dns_rr *cname(const char *name, const char *target)
	{
		struct dns_rr *rr = add(name, DNS_TYPE_CNAME);
		EXPECT_EQ(0, str_dup(&rr->rdata.cname.cname, target));
		return rr;
	}
	// A snapshot of the list as pointers. Comparing pointers tells apart records whose contents
	// are equal, and a snapshot taken before another sort can be compared with one taken after it.
	std::vector<const struct dns_rr *> order() const
	{
		std::vector<const struct dns_rr *> v;
		for (struct le *le = list.head; le; le = le->next)
			v.push_back(static_cast<const struct dns_rr *>(le->data));
		return v;
	}
};

// Decodes one name at pos, with compression pointers counted from the start of the buffer. The
// result is empty for a failure and also for the root name, so callers must look at *errp to tell
// them apart. *endpos gets the read position even when decoding fails.
std::string decode_name(const Bytes &b, size_t pos, int *errp, size_t *endpos = nullptr)
{
	MbufPtr m(b);
	m.mb->pos = pos;
	char *name = nullptr;
	*errp = dns_dname_decode(m.mb, &name, 0);
	// The text is copied before its buffer is released. After a failed decode name may still be
	// null, which gives the empty string.
	std::string s = name ? name : "";
	mem_deref(name);
	if (endpos)
		*endpos = m.mb->pos;
	return s;
}

// Builds the uncompressed wire form independently of the encoder under test: a length byte before
// each label and a zero at the end, so "a.bc" gives 1 a 2 b c 0. It checks no limits, which lets
// the tests build names that the decoder has to refuse.
Bytes wire_name(const std::string &dotted)
{
	Bytes b;
	size_t i = 0;
	while (i < dotted.size()) {
		size_t j = dotted.find('.', i);
		if (j == std::string::npos)
			j = dotted.size();
		b.push_back(static_cast<uint8_t>(j - i));
		b.insert(b.end(), dotted.begin() + static_cast<long>(i), dotted.begin() + static_cast<long>(j));
		// Steps over the dot. After the last label i becomes size + 1, which also ends the loop; a
		// single trailing dot therefore adds no empty label.
		i = j + 1;
	}
	b.push_back(0);
	return b;
}

// The fields get different values, so two fields swapped by the encoder would show in the expected
// bytes. Comparing raw bytes as well as decoding matters: an encoder and decoder sharing the same
// wrong bit position would still agree with each other.
TEST(DnsCodec, HeaderRoundTripAndBitPositions)
{
	struct dns_hdr h = {};
	h.id = 0xbeef;
	h.qr = true;
	h.opcode = 5;
	h.aa = true;
	h.tc = true;
	// The one flag left clear, to show that its neighbours do not spill into bit 0x01 of the third
	// byte.
	h.rd = false;
	h.ra = true;
	h.z = 3;
	h.rcode = 0xa;
	h.nq = 1;
	h.nans = 0x1234;
	h.nauth = 3;
	h.nadd = 0xffff;

	MbufPtr m;
	ASSERT_EQ(0, dns_hdr_encode(m.mb, &h));
	// The flag bytes work out as 0x80 | 0x28 | 0x04 | 0x02 = 0xae and 0x80 | 0x30 | 0x0a = 0xba.
	// The counts follow in network byte order, so 0x1234 is 12 34.
	const Bytes want = {0xbe, 0xef, 0x80 | (5 << 3) | 0x04 | 0x02, 0x80 | (3 << 4) | 0xa, 0x00, 0x01, 0x12, 0x34,
		0x00, 0x03, 0xff, 0xff};
	EXPECT_EQ(want, m.bytes());

	m.mb->pos = 0;
	struct dns_hdr d = {};
	ASSERT_EQ(0, dns_hdr_decode(m.mb, &d));
	EXPECT_EQ(12u, m.mb->pos);
	EXPECT_EQ(0xbeef, d.id);
	EXPECT_TRUE(d.qr && d.aa && d.tc && d.ra);
	EXPECT_FALSE(d.rd);
	EXPECT_EQ(5, d.opcode);
	EXPECT_EQ(3, d.z);
	EXPECT_EQ(0xa, d.rcode);
	EXPECT_EQ(0x1234, d.nans);
	EXPECT_EQ(0xffff, d.nadd);

	// One byte short of the 12-byte header.
	MbufPtr shortm(Bytes(11, 0));
	EXPECT_EQ(RV_EINVAL, dns_hdr_decode(shortm.mb, &d));
	EXPECT_EQ(RV_EINVAL, dns_hdr_encode(nullptr, &h));
}

// A character string is one length byte and then the characters, without a terminating zero on the
// wire.
TEST(DnsCodec, CharacterStrings)
{
	MbufPtr m;
	ASSERT_EQ(0, dns_cstr_encode(m.mb, "sip+d2u"));
	EXPECT_EQ((Bytes{7, 's', 'i', 'p', '+', 'd', '2', 'u'}), m.bytes());
	m.mb->pos = 0;
	char *s = nullptr;
	ASSERT_EQ(0, dns_cstr_decode(m.mb, &s));
	EXPECT_STREQ("sip+d2u", s);
	// mem_deref returns null, so s no longer points at released memory, and the last check of this
	// test can see that the failed decodes left it null.
	s = static_cast<char *>(mem_deref(s));

	MbufPtr empty(Bytes{});
	EXPECT_EQ(RV_EINVAL, dns_cstr_decode(empty.mb, &s));
	// The length byte promises 5 characters and 2 follow. This has its own error code, unlike a
	// buffer that lacks even the length byte.
	MbufPtr cut(Bytes{5, 'a', 'b'});
	EXPECT_EQ(RV_EBADMSG, dns_cstr_decode(cut.mb, &s));
	EXPECT_EQ(nullptr, s);
}

TEST(DnsCodec, NameEncodingWithCompression)
{
	MbufPtr m;
	Table t;
	// Offsets in compression pointers count from the start of the message, not of the buffer. With
	// 4 bytes in front and 2 filler bytes inside the message, the first name lands at buffer
	// offset 6, which is message offset 2; mixing up the two would give a wrong pointer.
	EXPECT_EQ(0, mbuf_write_mem(m.mb, "\0\0\0\0", 4)); // the message starts here at offset 4
	const size_t start = 4;
	EXPECT_EQ(0, mbuf_write_mem(m.mb, "\xaa\xbb", 2));

	ASSERT_EQ(0, dns_dname_encode(m.mb, "sip.example.com", t.ht, start, true));
	const Bytes first = wire_name("sip.example.com");
	EXPECT_EQ(first, Bytes(m.mb->buf + 6, m.mb->buf + 6 + first.size()));

	// The whole name again: a pointer to offset 2 (relative to the start).
	size_t at = m.mb->pos;
	// The different letter case shows that known names are looked up without regard to case.
	ASSERT_EQ(0, dns_dname_encode(m.mb, "SIP.Example.COM", t.ht, start, true));
	EXPECT_EQ((Bytes{0xc0, 0x02}), m.bytes(at));

	// A known suffix: the new label, then a pointer to "example.com".
	at = m.mb->pos;
	// "example.com" begins after the length byte and three letters of "sip", so at message offset
	// 2 + 4 = 6. The trailing dot must not prevent the match.
	ASSERT_EQ(0, dns_dname_encode(m.mb, "www.example.com.", t.ht, start, true));
	EXPECT_EQ((Bytes{3, 'w', 'w', 'w', 0xc0, 0x06}), m.bytes(at));

	// Compression off (SRV targets): written in full.
	at = m.mb->pos;
	ASSERT_EQ(0, dns_dname_encode(m.mb, "sip.example.com", t.ht, start, false));
	EXPECT_EQ(first, m.bytes(at));

	// Every encoded form decodes to the same name.
	m.mb->pos = 6;
	for (const char *want : {"sip.example.com", "SIP.Example.COM", "www.example.com", "sip.example.com"}) {
		char *n = nullptr;
		ASSERT_EQ(0, dns_dname_decode(m.mb, &n, start));
		// Case is ignored here because the second name was stored as a pointer and comes back in
		// the spelling of the first.
		EXPECT_STRCASEEQ(want, n);
		mem_deref(n);
	}
	EXPECT_EQ(m.mb->end, m.mb->pos);
}

// Names of exactly 255 and 256 characters.
const std::string l63(63, 'x');
// Three labels of 63 with their dots make 192 characters; 61 more and ".z" give 255. No label
// exceeds 63, so the longer variant below can be refused only for its total length.
const std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y') + ".z";
const std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y') + ".z";

TEST(DnsCodec, NameEncodingForms)
{
	// Guards the two constants, since the limit cases below prove nothing if their lengths drift.
	ASSERT_EQ(255u, n255.size());
	ASSERT_EQ(256u, n256.size());
	struct Case {
		std::string name;
		int err;
		Bytes wire;
	};
	// A lone dot and an empty name both mean the root. One trailing dot is accepted, while an
	// empty label at the front, in the middle or before a final dot is an error. The limits are
	// tested on both sides: labels of 63 and 64, names of 255 and 256 characters.
	const Case cases[] = {
		{".", 0, {0}},
		{"", 0, {0}},
		{"a.b", 0, {1, 'a', 1, 'b', 0}},
		{"a.b.", 0, {1, 'a', 1, 'b', 0}},
		{"a..b", RV_EINVAL, {}},
		{".a", RV_EINVAL, {}},
		{"a.b..", RV_EINVAL, {}},
		{l63, 0, wire_name(l63)},
		{l63 + "x", RV_EINVAL, {}},
		{n255, 0, wire_name(n255)},
		{n256, RV_EINVAL, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		MbufPtr m;
		// There is no table here although compression is asked for, so the name must come out in
		// full.
		EXPECT_EQ(c.err, dns_dname_encode(m.mb, c.name.c_str(), nullptr, 0, true));
		// For a refused name just the error is checked; what the encoder may have written before
		// it noticed is left open.
		if (!c.err) {
			EXPECT_EQ(c.wire, m.bytes());
		}
	}
}

TEST(DnsCodec, NameDecodingRefusesMalformedInput)
{
	// A length byte of 64 (0x40) or 191 (0xbf) lies between the longest label, 63, and the
	// pointers, which start at 0xc0. The promised number of bytes really follows, so the length
	// byte itself must be the reason for the refusal and not a short buffer.
	Bytes over64 = {64};
	over64.insert(over64.end(), 64, 'a');
	over64.push_back(0);
	Bytes over191 = {191};
	over191.insert(over191.end(), 191, 'a');
	over191.push_back(0);

	struct Case {
		const char *what;
		Bytes wire;
		size_t pos;
		int err;
		std::string name;
	};
	// The loops must end with an error instead of running on. The last case points from offset 2
	// forward to "b" at offset 4 and is valid, so loops cannot be ruled out by simply demanding
	// that pointers go backwards.
	const Case cases[] = {
		{"root", {0}, 0, 0, ""},
		{"plain", wire_name("a.bc"), 0, 0, "a.bc"},
		{"empty buffer", {}, 0, RV_EINVAL, ""},
		{"no terminator", {1, 'a'}, 0, RV_EINVAL, ""},
		{"label past the end", {5, 'a', 'b', 0}, 0, RV_EINVAL, ""},
		{"pointer to itself", {0xc0, 0x00}, 0, RV_EINVAL, ""},
		{"two pointers in a loop", {0xc0, 0x02, 0xc0, 0x00}, 0, RV_EINVAL, ""},
		{"pointer past the end", {0xc0, 0x09}, 0, RV_EINVAL, ""},
		{"pointer to the end", {0xc0, 0x02}, 0, RV_EINVAL, ""},
		{"half a pointer", {0xc0}, 0, RV_EINVAL, ""},
		{"label byte 64", over64, 0, RV_EINVAL, ""},
		{"label byte 191", over191, 0, RV_EINVAL, ""},
		{"label byte 0x80", {0x80, 0x00}, 0, RV_EINVAL, ""},
		{"255 characters", wire_name(n255), 0, 0, n255},
		{"256 characters", wire_name(n256), 0, RV_EINVAL, ""},
		{"pointer forward", {1, 'a', 0xc0, 0x04, 1, 'b', 0}, 0, 0, "a.b"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int err = -1;
		const std::string name = decode_name(c.wire, c.pos, &err);
		EXPECT_EQ(c.err, err);
		if (!c.err) {
			EXPECT_EQ(c.name, name);
		}
	}
}

TEST(DnsCodec, NameDecodingResumesAfterTheFirstPointer)
{
	// "b" at 0, then "a" + pointer to 0 at 3, then a trailing byte.
	const Bytes wire = {1, 'b', 0, 1, 'a', 0xc0, 0x00, 0x7f};
	int err = -1;
	size_t end = 0;
	EXPECT_EQ("a.b", decode_name(wire, 3, &err, &end));
	EXPECT_EQ(0, err);
	// The pointer takes bytes 5 and 6, so reading goes on at 7. Stopping where the target "b"
	// ended would give 3 instead.
	EXPECT_EQ(7u, end);
}

// Pairs a record type with the function that fills the matching rdata member. The two must agree,
// because the type decides which member is encoded.
struct RrCase {
	const char *what;
	uint16_t type;
	void (*fill)(struct dns_rr *);
};

void fill_a(struct dns_rr *rr)
{
	rr->rdata.a.addr = 0x7f000102;
}
void fill_ns(struct dns_rr *rr)
{
	EXPECT_EQ(0, str_dup(&rr->rdata.ns.nsdname, "ns1.example.com"));
}
void fill_cname(struct dns_rr *rr)
{
	EXPECT_EQ(0, str_dup(&rr->rdata.cname.cname, "alias.example.com"));
}
// Two names followed by five numbers. The numbers all differ, so an exchanged pair would fail the
// comparison.
void fill_soa(struct dns_rr *rr)
{
	EXPECT_EQ(0, str_dup(&rr->rdata.soa.mname, "ns1.example.com"));
	EXPECT_EQ(0, str_dup(&rr->rdata.soa.rname, "hostmaster.example.com"));
	rr->rdata.soa.serial = 2024010101;
	rr->rdata.soa.refresh = 3600;
	rr->rdata.soa.retry = 600;
	rr->rdata.soa.expire = 86400;
	rr->rdata.soa.ttlmin = 300;
}
void fill_ptr(struct dns_rr *rr)
{
	EXPECT_EQ(0, str_dup(&rr->rdata.ptr.ptrdname, "host.example.com"));
}
void fill_mx(struct dns_rr *rr)
{
	rr->rdata.mx.pref = 10;
	EXPECT_EQ(0, str_dup(&rr->rdata.mx.exchange, "mail.example.com"));
}
void fill_txt(struct dns_rr *rr)
{
	// A length byte can describe at most 255 characters, so 300 are split into 255 and 45, and
	// decoding has to join them again.
	std::string s(300, 't'); // two character strings on the wire
	s[0] = 'v';
	EXPECT_EQ(0, str_dup(&rr->rdata.txt.data, s.c_str()));
}
void fill_aaaa(struct dns_rr *rr)
{
	inet_pton(AF_INET6, "2001:db8::5", rr->rdata.aaaa.addr);
}
void fill_srv(struct dns_rr *rr)
{
	rr->rdata.srv.pri = 10;
	rr->rdata.srv.weight = 60;
	rr->rdata.srv.port = 5061;
	EXPECT_EQ(0, str_dup(&rr->rdata.srv.target, "example.com"));
}
void fill_naptr(struct dns_rr *rr)
{
	rr->rdata.naptr.order = 50;
	rr->rdata.naptr.pref = 51;
	EXPECT_EQ(0, str_dup(&rr->rdata.naptr.flags, "s"));
	EXPECT_EQ(0, str_dup(&rr->rdata.naptr.services, "SIPS+D2T"));
	EXPECT_EQ(0, str_dup(&rr->rdata.naptr.regexp, ""));
	EXPECT_EQ(0, str_dup(&rr->rdata.naptr.replace, "_sips._tcp.example.com"));
}

// Each type is built by hand, encoded twice into one message, decoded twice and then duplicated.
// The second copy starts where the first one ends, so it also checks that a record leaves the read
// position exactly behind itself.
TEST(DnsCodec, RecordsRoundTripThroughEncodeDecodeAndDup)
{
	const RrCase cases[] = {
		{"A", DNS_TYPE_A, fill_a},
		{"NS", DNS_TYPE_NS, fill_ns},
		{"CNAME", DNS_TYPE_CNAME, fill_cname},
		{"SOA", DNS_TYPE_SOA, fill_soa},
		{"PTR", DNS_TYPE_PTR, fill_ptr},
		{"MX", DNS_TYPE_MX, fill_mx},
		{"TXT", DNS_TYPE_TXT, fill_txt},
		{"AAAA", DNS_TYPE_AAAA, fill_aaaa},
		{"SRV", DNS_TYPE_SRV, fill_srv},
		{"NAPTR", DNS_TYPE_NAPTR, fill_naptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		RrPtr rr(dns_rr_alloc());
		EXPECT_EQ(0, str_dup(&rr->name, "example.com"));
		rr->type = c.type;
		rr->dnsclass = DNS_CLASS_IN;
		rr->ttl = 3600;
		c.fill(rr.rr);

		// Two copies in one message share names through the table.
		MbufPtr m;
		Table t;
		// The third argument is taken off the TTL: 3600 - 600 = 3000. In the next call 5000 is
		// more than the TTL, and the result has to stop at 0 instead of wrapping round to a huge
		// value.
		ASSERT_EQ(0, dns_rr_encode(m.mb, rr.rr, 600, t.ht, 0));
		ASSERT_EQ(0, dns_rr_encode(m.mb, rr.rr, 5000, t.ht, 0));
		m.mb->pos = 0;

		RrPtr d1, d2;
		ASSERT_EQ(0, dns_rr_decode(m.mb, &d1.rr, 0));
		ASSERT_EQ(0, dns_rr_decode(m.mb, &d2.rr, 0));
		EXPECT_EQ(m.mb->end, m.mb->pos);
		// The decoded TTLs differ from the original's 3600, so dns_rr_cmp has to leave the TTL out
		// of the comparison for this to hold.
		EXPECT_TRUE(dns_rr_cmp(rr.rr, d1.rr));
		EXPECT_TRUE(dns_rr_cmp(rr.rr, d2.rr));
		EXPECT_EQ(3000, d1->ttl);
		EXPECT_EQ(0, d2->ttl); // offset beyond the TTL
		EXPECT_STREQ("example.com", d2->name);

		RrPtr copy;
		ASSERT_EQ(0, dns_rr_dup(&copy.rr, d1.rr));
		// Different pointers with equal contents: the duplicate has its own name and can outlive
		// the record it came from.
		EXPECT_NE(copy->name, d1->name);
		EXPECT_TRUE(dns_rr_cmp(copy.rr, d1.rr));
		// Compared with d1, not rr, because the hand-built record was never given an rdlen.
		EXPECT_EQ(d1->rdlen, copy->rdlen);
	}
}

TEST(DnsCodec, SrvAndNaptrTargetsAreNotCompressed)
{
	RrPtr rr(dns_rr_alloc());
	EXPECT_EQ(0, str_dup(&rr->name, "_sip._udp.example.com"));
	rr->type = DNS_TYPE_SRV;
	rr->dnsclass = DNS_CLASS_IN;
	fill_srv(rr.rr); // target "example.com", a suffix of the owner name

	MbufPtr m;
	Table t;
	ASSERT_EQ(0, dns_rr_encode(m.mb, rr.rr, 0, t.ht, 0));
	const Bytes target = wire_name("example.com");
	const Bytes all = m.bytes();
	// Without this the subtraction below could form an iterator before the beginning of the
	// vector.
	ASSERT_GE(all.size(), target.size());
	// The message must end in the full 13 bytes of the target. Compressed, it would end in the
	// pointer c0 0a instead, as "example.com" starts at offset 10 in the owner name.
	EXPECT_EQ(target, Bytes(all.end() - static_cast<long>(target.size()), all.end()));
}

TEST(DnsCodec, RecordDecodingFailuresAndSkippedTypes)
{
	// name "a", type, class IN, ttl 60, rdlength, data
	auto rec = [](uint16_t type, const Bytes &rdata, int rdlen = -1) {
		// Owner name, type, class, TTL and length fill 13 bytes, after which the data starts. A
		// negative rdlen stands for the true size of the data; another value makes the length
		// field disagree with what follows.
		Bytes b = {1, 'a', 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60};
		const uint16_t n = static_cast<uint16_t>(rdlen < 0 ? rdata.size() : static_cast<size_t>(rdlen));
		b.push_back(static_cast<uint8_t>(n >> 8));
		b.push_back(static_cast<uint8_t>(n));
		b.insert(b.end(), rdata.begin(), rdata.end());
		return b;
	};

	struct Case {
		const char *what;
		Bytes wire;
		int err;
	};
	// The rows cover lengths that do not fit the type, lengths beyond the buffer, and contents
	// that cross their own rdlength. In the CNAME row the name is complete in the buffer but takes
	// 3 bytes where rdlength grants 2. The SOA row has two root names and then 4 bytes where five
	// numbers need 20.
	const Case cases[] = {
		{"A with rdlength 5", rec(DNS_TYPE_A, {1, 2, 3, 4, 5}), RV_EINVAL},
		{"AAAA with rdlength 4", rec(DNS_TYPE_AAAA, {1, 2, 3, 4}), RV_EINVAL},
		{"rdlength past the end", rec(DNS_TYPE_A, {1, 2, 3, 4}, 9), RV_EINVAL},
		{"fixed part cut", Bytes{1, 'a', 0, 0, 1, 0, 1, 0}, RV_EINVAL},
		{"SRV shorter than 6", rec(DNS_TYPE_SRV, {0, 1, 0, 2, 0}), RV_EINVAL},
		{"NAPTR shorter than 4", rec(DNS_TYPE_NAPTR, {0, 1, 0}), RV_EINVAL},
		{"MX shorter than 2", rec(DNS_TYPE_MX, {0}), RV_EINVAL},
		{"TXT string over rdlength", rec(DNS_TYPE_TXT, {3, 'a', 'b'}), RV_EINVAL},
		{"CNAME running past rdlength", rec(DNS_TYPE_CNAME, {1, 'b', 0}, 2), RV_EINVAL},
		{"SOA without the numbers", rec(DNS_TYPE_SOA, {0, 0, 0, 0, 0, 1}), RV_EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		MbufPtr m(c.wire);
		struct dns_rr *rr = nullptr;
		EXPECT_EQ(c.err, dns_rr_decode(m.mb, &rr, 0));
		// A failed decode must leave the output null, so the caller has nothing to release.
		EXPECT_EQ(nullptr, rr);
	}

	// Type 99 is kept without data and the next record is read correctly;
	// TXT "ab" "cd" joins to "abcd".
	Bytes two = rec(99, {9, 9, 9});
	const Bytes txt = rec(DNS_TYPE_TXT, {2, 'a', 'b', 2, 'c', 'd'});
	two.insert(two.end(), txt.begin(), txt.end());
	MbufPtr m(two);
	RrPtr r1, r2;
	ASSERT_EQ(0, dns_rr_decode(m.mb, &r1.rr, 0));
	EXPECT_EQ(99, r1->type);
	// The length survives although the data is not kept.
	EXPECT_EQ(3, r1->rdlen);
	ASSERT_EQ(0, dns_rr_decode(m.mb, &r2.rr, 0));
	EXPECT_EQ(DNS_TYPE_TXT, r2->type);
	EXPECT_STREQ("abcd", r2->rdata.txt.data);
	EXPECT_EQ(60, r2->ttl);

	RrPtr copy;
	// A record without its data can be neither duplicated nor written out again, and the two calls
	// report this with different codes.
	EXPECT_EQ(RV_ENOSYS, dns_rr_dup(&copy.rr, r1.rr));
	MbufPtr out;
	EXPECT_EQ(RV_EINVAL, dns_rr_encode(out.mb, r1.rr, 0, nullptr, 0));
}

TEST(DnsCodec, OversizedRecordDataIsRefused)
{
	RrPtr rr(dns_rr_alloc());
	EXPECT_EQ(0, str_dup(&rr->name, "big"));
	rr->type = DNS_TYPE_TXT;
	// The length field has 16 bits and ends at 65535. This text exceeds it by one even before the
	// length bytes of its character strings are added.
	const std::string s(65536, 'x');
	EXPECT_EQ(0, str_dup(&rr->rdata.txt.data, s.c_str()));
	MbufPtr m;
	EXPECT_EQ(RV_EOVERFLOW, dns_rr_encode(m.mb, rr.rr, 0, nullptr, 0));
}

// NAPTR sorts by order and then by preference. n1 has the lowest preference, 1, but the highest
// order, 20, so it comes last of the three. Records of other types follow in the sequence they had
// before.
TEST(DnsCodec, SortOrdersNaptrSrvAndMx)
{
	RrList l;
	struct dns_rr *a = l.a("x", 1);
	struct dns_rr *n1 = l.add("x", DNS_TYPE_NAPTR);
	n1->rdata.naptr.order = 20;
	n1->rdata.naptr.pref = 1;
	struct dns_rr *n2 = l.add("x", DNS_TYPE_NAPTR);
	n2->rdata.naptr.order = 10;
	n2->rdata.naptr.pref = 50;
	struct dns_rr *n3 = l.add("x", DNS_TYPE_NAPTR);
	n3->rdata.naptr.order = 10;
	n3->rdata.naptr.pref = 5;
	struct dns_rr *c = l.cname("y", "x");

	dns_rrlist_sort(&l.list, DNS_TYPE_NAPTR, 0);
	EXPECT_EQ((std::vector<const struct dns_rr *>{n3, n2, n1, a, c}), l.order());

	RrList m;
	struct dns_rr *m1 = m.add("x", DNS_TYPE_MX);
	m1->rdata.mx.pref = 20;
	struct dns_rr *m2 = m.add("x", DNS_TYPE_MX);
	m2->rdata.mx.pref = 10;
	// The non-zero key must have no influence here; the lower preference simply goes first.
	dns_rrlist_sort(&m.list, DNS_TYPE_MX, 12345);
	EXPECT_EQ((std::vector<const struct dns_rr *>{m2, m1}), m.order());
}

// The mixed weight of an SRV record for a key.
uint32_t mixed(const struct dns_rr *rr, size_t key)
{
	// Repeats the sort's own formula so that the test can predict the order; the two must be
	// changed together. The low 5 bits of the key drop out, so key 224 gives k = 7, which is XORed
	// with the low 12 bits of the target's hash before the weight is added.
	const uint32_t k = static_cast<uint32_t>(key >> 5);
	return (k ^ (hash_fast_str(rr->rdata.srv.target) & 0xfff)) + rr->rdata.srv.weight;
}

TEST(DnsCodec, SrvOrderFollowsPriorityThenKeyMixedWeight)
{
	RrList l;
	// It has the largest weight of all but the worse priority, so it must stay last whatever the
	// key is.
	struct dns_rr *low = l.srv("s", 20, 100, "c");
	struct dns_rr *a = l.srv("s", 10, 10, "a");
	struct dns_rr *b = l.srv("s", 10, 20, "b");

	bool seen_ab = false;
	bool seen_ba = false;
	// A step of 32 * 7 raises the shifted key by 7 each time, up to the 12 bits that the hash part
	// covers. The loop ends early once both orders of a and b have turned up.
	for (size_t key = 0; key < (size_t)4096 << 5 && !(seen_ab && seen_ba); key += 32 * 7) {
		dns_rrlist_sort(&l.list, DNS_TYPE_SRV, key);
		const auto o = l.order();
		ASSERT_EQ(3u, o.size());
		EXPECT_EQ(low, o[2]);
		const bool ab = o[0] == a;
		EXPECT_GE(mixed(o[0], key), mixed(o[1], key));
		// With equal mixed weights the order says nothing about the key, so ties do not count as
		// evidence.
		if (mixed(a, key) != mixed(b, key)) {
			seen_ab |= ab;
			seen_ba |= !ab;
		}
		// Sorting again with the same key keeps the order.
		dns_rrlist_sort(&l.list, DNS_TYPE_SRV, key);
		EXPECT_EQ(o, l.order());
	}
	EXPECT_TRUE(seen_ab && seen_ba) << "the order should change with the key";
}

TEST(DnsCodec, AddressSpreadingUsesKeyMixedValues)
{
	RrList l;
	l.a("h", 0x0a000001);
	l.a("h", 0x0a000002);
	struct dns_rr *six = l.add("h", DNS_TYPE_AAAA);
	inet_pton(AF_INET6, "2001:db8::1", six->rdata.aaaa.addr);
	// Placed before the last A record so that the sort really has to move it.
	struct dns_rr *other = l.add("h", DNS_TYPE_TXT);
	l.a("h", 0x0a000003);

	std::vector<std::vector<const struct dns_rr *>> orders;
	for (size_t key : {0u, 1u << 5, 7u << 5, 0xffffu << 5}) {
		// The list is not put back between keys, so each sort starts from the order that the
		// previous key left.
		dns_rrlist_sort_addr(&l.list, key);
		const auto o = l.order();
		orders.push_back(o);
		EXPECT_EQ(other, o.back()); // other types sink to the end
		dns_rrlist_sort_addr(&l.list, key);
		EXPECT_EQ(o, l.order());
	}
	bool differ = false;
	for (const auto &o : orders)
		differ |= o != orders[0];
	// One key that gives another order than key 0 is enough; a given key does not have to change
	// anything.
	EXPECT_TRUE(differ);

	// With key 0 the A records come out in descending address order.
	dns_rrlist_sort_addr(&l.list, 0);
	// Just the A records are collected, so the place of the AAAA record among them is left open.
	std::vector<uint32_t> addrs;
	for (const auto *rr : l.order())
		if (rr->type == DNS_TYPE_A)
			addrs.push_back(rr->rdata.a.addr);
	EXPECT_EQ((std::vector<uint32_t>{0x0a000003, 0x0a000002, 0x0a000001}), addrs);
}

// The CNAME is written with a capital X and looked up in lower case, so names must match without
// regard to case. The record of class 3 shows that class filters too, unless DNS_QCLASS_ANY is
// asked for, and a null name matches any owner.
TEST(DnsCodec, WalkFollowsCnamesAndMatchesTypeClassAndName)
{
	RrList l;
	l.cname("X.example", "y.example");
	struct dns_rr *ay = l.a("y.example", 0x01020304);
	struct dns_rr *az = l.a("z.example", 0x05060708);
	az->dnsclass = 3;

	EXPECT_EQ(ay, dns_rrlist_find(&l.list, "x.example", DNS_TYPE_A, DNS_CLASS_IN, true));
	EXPECT_EQ(nullptr, dns_rrlist_find(&l.list, "x.example", DNS_TYPE_A, DNS_CLASS_IN, false));
	EXPECT_EQ(nullptr, dns_rrlist_find(&l.list, "z.example", DNS_TYPE_A, DNS_CLASS_IN, false));
	EXPECT_EQ(az, dns_rrlist_find(&l.list, "z.example", DNS_TYPE_A, DNS_QCLASS_ANY, false));
	EXPECT_EQ(ay, dns_rrlist_find(&l.list, nullptr, DNS_TYPE_A, DNS_CLASS_IN, false));

	// Without a handler the first match is the result, CNAME included.
	struct dns_rr *first = dns_rrlist_apply(&l.list, nullptr, DNS_TYPE_A, DNS_CLASS_IN, true, nullptr, nullptr);
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(DNS_TYPE_CNAME, first->type);

	// Every record of two types is visited in list order.
	struct dns_rr *aaaa = l.add("y.example", DNS_TYPE_AAAA);
	std::vector<struct dns_rr *> seen;
	// Returning false lets the walk go on; returning true would stop it and make that record the
	// result. As this handler never stops it, the walk itself returns null.
	auto collect = [](struct dns_rr *rr, void *arg) {
		static_cast<std::vector<struct dns_rr *> *>(arg)->push_back(rr);
		return false;
	};
	EXPECT_EQ(nullptr, dns_rrlist_apply2(&l.list, "y.example", DNS_TYPE_A, DNS_TYPE_AAAA, DNS_CLASS_IN, false,
				   collect, &seen));
	EXPECT_EQ((std::vector<struct dns_rr *>{ay, aaaa}), seen);
}

TEST(DnsCodec, CnameLoopsEndTheWalk)
{
	RrList l;
	l.cname("a", "b");
	l.cname("b", "a");
	EXPECT_EQ(nullptr, dns_rrlist_find(&l.list, "a", DNS_TYPE_A, DNS_CLASS_IN, true));

	// A chain of 16 CNAMEs is followed; 17 are too deep.
	for (int len : {16, 17}) {
		RrList c;
		for (int i = 0; i < len; i++)
			c.cname(("n" + std::to_string(i)).c_str(), ("n" + std::to_string(i + 1)).c_str());
		// The address sits behind the last alias: with 16 CNAMEs, n0 to n15 lead to n16. The same
		// construction with one more link is expected to give null.
		struct dns_rr *end = c.a(("n" + std::to_string(len)).c_str(), 1);
		EXPECT_EQ(len == 16 ? end : nullptr, dns_rrlist_find(&c.list, "n0", DNS_TYPE_A, DNS_CLASS_IN, true))
			<< len;
	}
}

TEST(DnsCodec, CnameSetsPointingBackCostLinearWork)
{
	// Handler calls are counted; the walk is stopped (handler returns true)
	// once far more calls than a linear walk needs have been made.
	struct Count {
		size_t calls = 0;
		size_t stop = 0;
	};
	auto count = [](struct dns_rr *, void *arg) {
		auto *c = static_cast<Count *>(arg);
		// Ends a walk that has got out of hand, so a regression shows up as a failed check and not
		// as a test that hangs.
		return ++c->calls > c->stop;
	};
	// Repeated CNAMEs are the hard case. Following all three self references again at each of 16
	// levels would take about 3^16, or 43 million, steps.
	const struct {
		const char *what;
		std::vector<std::pair<const char *, const char *>> cnames;
	} cases[] = {
		{"three to self", {{"x", "x"}, {"x", "x"}, {"x", "x"}}},
		{"four to self", {{"x", "x"}, {"x", "x"}, {"x", "x"}, {"x", "x"}}},
		{"two names crossing", {{"x", "y"}, {"x", "y"}, {"y", "x"}, {"y", "x"}, {"x", "y"}, {"y", "x"},
					       {"x", "x"}, {"y", "y"}}},
	};
	for (const auto &tc : cases) {
		RrList l;
		for (const auto &[from, to] : tc.cnames)
			l.cname(from, to);
		l.a("z", 1);
		// The extra one is the A record. Its name "z" is never reached, so the right answer is
		// null in each row.
		const size_t n = tc.cnames.size() + 1;
		// A linear walk may pass the whole list once for the start and once for each of 16 links.
		// For three CNAMEs that is 4 * 17 = 68 calls, and the emergency stop lies at four times
		// that, 272.
		Count c{0, n * 17 * 4};
		EXPECT_EQ(nullptr, dns_rrlist_apply(&l.list, "x", DNS_TYPE_A, DNS_CLASS_IN, true, count, &c))
			<< tc.what;
		EXPECT_LE(c.calls, n * 17) << tc.what;
		EXPECT_EQ(nullptr, dns_rrlist_find(&l.list, "x", DNS_TYPE_A, DNS_CLASS_IN, true)) << tc.what;
	}

	// A real chain behind a loop is still found.
	RrList l;
	// The dead end comes first in the list, so giving up on "x" after its first CNAME would miss
	// the second one.
	l.cname("x", "x");
	l.cname("x", "y");
	struct dns_rr *ay = l.a("y", 7);
	EXPECT_EQ(ay, dns_rrlist_find(&l.list, "x", DNS_TYPE_A, DNS_CLASS_IN, true));
}

} // namespace
