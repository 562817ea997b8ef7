// SIP addresses, CSeq, RAck and the Contact header printer.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/sip/addr.h>
#include <base/uri.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A view with a null pointer gives the same empty string as a view of zero length, so checks made
// through this helper cannot tell unset from empty. shown() is for the fields where that
// difference counts.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// The view borrows the bytes of s and copies nothing. The string has to outlive the view and
// whatever a decoder points into it, which is why the loops below keep the text in a named local.
struct pl mkpl(const std::string &s)
{
	return {s.data(), s.size()};
}

constexpr const char *kUnset = "<unset>";

// Text of a view, or kUnset when it has no pointer.
std::string shown(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string(kUnset);
}

} // namespace

// Display name and parameters go through shown(), so kUnset demands a null pointer: a quoted but
// empty name must come out as unset, not as an empty view. User and host go through str(), where
// "" also matches an unset field, as in the tel and urn rows. Blanks between '>' and the
// parameters stay in params, so "> ;tag=x" yields " ;tag=x".
TEST(SipAddr, Decode)
{
	struct {
		const char *text;
		int err;
		const char *dname, *auri, *params, *user, *host;
	} cases[] = {
		// name-addr
		{"\"Alice, Ltd. <sales>\" <sip:alice@atlanta.com>;tag=1928", 0, "Alice, Ltd. <sales>",
			"sip:alice@atlanta.com", ";tag=1928", "alice", "atlanta.com"},
		{"<sip:bob@biloxi.com>", 0, kUnset, "sip:bob@biloxi.com", kUnset, "bob", "biloxi.com"},
		{"  <sip:bob@biloxi.com> ;tag=x", 0, kUnset, "sip:bob@biloxi.com", " ;tag=x", "bob", "biloxi.com"},
		{"\"\" <sip:bob@biloxi.com>", 0, kUnset, "sip:bob@biloxi.com", kUnset, "bob", "biloxi.com"},
		{"Bob <sips:bob@biloxi.com:5061>", 0, "Bob", "sips:bob@biloxi.com:5061", kUnset, "bob", "biloxi.com"},
		{"Bob<sip:bob@biloxi.com>", 0, "Bob", "sip:bob@biloxi.com", kUnset, "bob", "biloxi.com"},
		// Several unquoted words are one display name.
		{"Alice B. Smith <sip:alice@atlanta.com>;tag=9", 0, "Alice B. Smith", "sip:alice@atlanta.com", ";tag=9",
			"alice", "atlanta.com"},
		{"J Rosenberg \t <sip:jdrosen@example.com>", 0, "J Rosenberg", "sip:jdrosen@example.com", kUnset,
			"jdrosen", "example.com"},
		{"\"Quoted \\\"inner\\\" name\" <sip:q@example.com>", 0, "Quoted \\\"inner\\\" name",
			"sip:q@example.com", kUnset, "q", "example.com"},
		{"<sip:%61lice@atlanta.com;transport=tcp>;tag=1", 0, kUnset, "sip:%61lice@atlanta.com;transport=tcp",
			";tag=1", "%61lice", "atlanta.com"},
		{"<tel:+1-201-555-0123>", 0, kUnset, "tel:+1-201-555-0123", kUnset, "", "+1-201-555-0123"},
		{"<urn:service:sos>", 0, kUnset, "urn:service:sos", kUnset, "", "service"},
		{"<sip:[2001:db8::10]:5070>", 0, kUnset, "sip:[2001:db8::10]:5070", kUnset, "", "2001:db8::10"},
		// addr-spec: parameters belong to the header
		{"sip:alice@atlanta.com;tag=88sja8x", 0, kUnset, "sip:alice@atlanta.com", ";tag=88sja8x", "alice",
			"atlanta.com"},
		{"sip:carol@chicago.com", 0, kUnset, "sip:carol@chicago.com", kUnset, "carol", "chicago.com"},
		// failures
		{"alice@atlanta.com", RV_ENOENT, "", "", "", "", ""},
		{"<alice>", RV_ENOENT, "", "", "", "", ""},
		{";tag=1", RV_ENOENT, "", "", "", "", ""},
		{"", RV_EBADMSG, "", "", "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = mkpl(t);
		struct sip_addr a;
		// Filling the struct with a non-zero pattern first makes the null checks on the error path
		// meaningful: they pass only if the decoder itself cleared the fields.
		std::memset(&a, 0x5a, sizeof(a));
		ASSERT_EQ(c.err, sip_addr_decode(&a, &in));
		if (c.err) {
			// cleared, nothing half-decoded left behind
			EXPECT_EQ(nullptr, a.auri.p);
			EXPECT_EQ(nullptr, a.dname.p);
			EXPECT_EQ(nullptr, a.uri.host.p);
			// The empty strings in the failing rows are fillers and must not be compared.
			continue;
		}
		EXPECT_EQ(c.dname, shown(a.dname));
		EXPECT_EQ(c.auri, str(a.auri));
		EXPECT_EQ(c.params, shown(a.params));
		EXPECT_EQ(c.user, str(a.uri.user));
		EXPECT_EQ(c.host, str(a.uri.host));
	}

	struct sip_addr a;
	// This text is well formed, so RV_EINVAL can only come from the null argument.
	const struct pl lit = PL("<sip:a@b>");
	EXPECT_EQ(RV_EINVAL, sip_addr_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, sip_addr_decode(&a, nullptr));
}

// The two oversized CSeq numbers are 2^32 and 2^65; both would wrap to 0 in 32 bits, and the
// second would do so even in 64 bits. They must be refused, while 4294967295 is the largest number
// still accepted.
TEST(SipCseqRack, Decode)
{
	struct {
		const char *text;
		int err;
		uint32_t num;
		const char *met;
	} cseqs[] = {
		{"314159 INVITE", 0, 314159, "INVITE"},
		{"1    \t REGISTER", 0, 1, "REGISTER"},
		{"4294967295 BYE", 0, 4294967295u, "BYE"},
		{"0 ACK", 0, 0, "ACK"},
		{"1 NEWMETHOD", 0, 1, "NEWMETHOD"},
		// a number past 32 bits would wrap into a different sequence
		{"4294967296 INVITE", RV_ENOENT, 0, ""},
		{"36893488147419103232 INVITE", RV_ENOENT, 0, ""},
		{"42", RV_ENOENT, 0, ""},
		{"42 ", RV_ENOENT, 0, ""},
		{"INVITE", RV_ENOENT, 0, ""},
		{"", RV_ENOENT, 0, ""},
	};
	for (const auto &c : cseqs) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = mkpl(t);
		struct sip_cseq cs {};
		ASSERT_EQ(c.err, sip_cseq_decode(&cs, &in));
		if (!c.err) {
			EXPECT_EQ(c.num, cs.num);
			EXPECT_EQ(c.met, str(cs.met));
		}
	}

	struct {
		const char *text;
		int err;
		uint32_t rseq, cseq;
		const char *met;
	} racks[] = {
		{"776656 1 INVITE", 0, 776656, 1, "INVITE"},
		{"1\t\t 314159   INVITE", 0, 1, 314159, "INVITE"},
		{"1 INVITE", RV_ENOENT, 0, 0, ""},
		{"1 2", RV_ENOENT, 0, 0, ""},
		{"99999999999 1 INVITE", RV_ENOENT, 0, 0, ""},
	};
	// RAck needs two numbers before the method. "1 INVITE" is therefore a complete CSeq but gives
	// RV_ENOENT here.
	for (const auto &c : racks) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = mkpl(t);
		struct sip_rack r {};
		ASSERT_EQ(c.err, sip_rack_decode(&r, &in));
		if (!c.err) {
			EXPECT_EQ(c.rseq, r.rel_seq);
			EXPECT_EQ(c.cseq, r.cseq);
			EXPECT_EQ(c.met, str(r.met));
		}
	}

	// As a RAck this text would fail with RV_ENOENT, so getting RV_EINVAL from sip_rack_decode
	// shows that the arguments are checked before the text is parsed.
	const struct pl lit = PL("1 INVITE");
	struct sip_cseq cs;
	struct sip_rack r;
	EXPECT_EQ(RV_EINVAL, sip_cseq_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, sip_cseq_decode(&cs, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_rack_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, sip_rack_decode(&r, nullptr));
}

// The first row passes a whole URI, which is printed unchanged: neither the address nor the TCP
// transport is added. The other rows pass a bare user, which is completed with address and port;
// UDP adds no transport parameter, and an IPv6 address gets brackets.
TEST(SipContact, Print)
{
	struct sa v4, v6;
	ASSERT_EQ(0, sa_set_str(&v4, "192.0.2.7", 5060));
	ASSERT_EQ(0, sa_set_str(&v6, "2001:db8::7", 5061));

	// The rows point at v4 and v6, so both addresses have to stay in scope for as long as the
	// table is used.
	struct {
		const char *uri;
		const struct sa *addr;
		enum sip_transp tp;
		const char *want;
	} cases[] = {
		{"sip:alice@pc33.atlanta.com;ob", &v4, SIP_TRANSP_TCP, "Contact: <sip:alice@pc33.atlanta.com;ob>\r\n"},
		{"alice", &v4, SIP_TRANSP_UDP, "Contact: <sip:alice@192.0.2.7:5060>\r\n"},
		{"alice", &v4, SIP_TRANSP_TCP, "Contact: <sip:alice@192.0.2.7:5060;transport=tcp>\r\n"},
		{"alice", &v6, SIP_TRANSP_TLS, "Contact: <sip:alice@[2001:db8::7]:5061;transport=tls>\r\n"},
		{"alice", &v4, SIP_TRANSP_WS, "Contact: <sip:alice@192.0.2.7:5060;transport=ws>\r\n"},
		{"alice", &v4, SIP_TRANSP_WSS, "Contact: <sip:alice@192.0.2.7:5060;transport=wss>\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		struct sip_contact ct;
		ASSERT_EQ(&ct, sip_contact_set(&ct, c.uri, c.addr, c.tp));
		char *out = nullptr;
		// %H takes a print handler followed by its argument. The resulting string is allocated for
		// the caller, who releases it with mem_deref.
		ASSERT_EQ(0, base_sdprintf(&out, "%H", sip_contact_print, &ct));
		EXPECT_STREQ(c.want, out);
		mem_deref(out);
	}

	EXPECT_EQ(nullptr, sip_contact_set(nullptr, "alice", &v4, SIP_TRANSP_UDP));
	char *out = nullptr;
	// A null contact prints nothing and is no error. The brackets make the empty output visible as
	// "[]".
	ASSERT_EQ(0, base_sdprintf(&out, "[%H]", sip_contact_print, static_cast<const struct sip_contact *>(nullptr)));
	EXPECT_STREQ("[]", out);
	mem_deref(out);
}

// The decoders match their patterns without the pattern matcher; on random
// texts made of the bytes that matter they must agree with it.
TEST(SipAddr, AgreesWithThePatternMatcher)
{
	// The draw below uses sizeof minus one so that the terminating NUL never becomes part of a
	// text.
	static const char kAlphabet[] = "<>\"\\ \t\r\n;:@=sip/2.0UDPbranchtag1aZ";
	// The fixed seed gives the same texts on each run, so a failure can be reproduced.
	uint32_t seed = 12345;
	auto next = [&seed] {
		// Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The upper 16 bits
		// are returned because the low bits of such a generator repeat after short periods.
		seed = seed * 1103515245u + 12345u;
		return seed >> 16;
	};

	for (int n = 0; n < 30000; ++n) {
		std::string t;
		const size_t len = next() % 24;
		for (size_t i = 0; i < len; ++i)
			t += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
		// Some texts start like the real thing.
		switch (next() % 4) {
		case 0:
			t = "SIP/2.0/UDP h" + t;
			break;
		case 1:
			t = "\"a b\" <sip:" + t;
			break;
		// About half of the texts stay purely random; each prefix above goes to roughly a quarter
		// of them.
		default:
			break;
		}
		SCOPED_TRACE(t);
		const struct pl in = mkpl(t);

		// CSeq
		struct pl c[3];
		int want = base_regex_caps(in.p, in.l, "[0-9]+[ \t\r\n]+[^ \t\r\n]+", c, 3);
		// The length test comes first because std::stoull throws on numbers too big for it.
		// UINT32_MAX has ten digits, so eleven or more are expected to be refused, even when the
		// extra ones are leading zeros.
		if (!want && (c[0].l > 10 || std::stoull(str(c[0])) > UINT32_MAX))
			want = RV_ENOENT;
		struct sip_cseq cs {};
		ASSERT_EQ(want, sip_cseq_decode(&cs, &in));
		if (!want) {
			ASSERT_EQ(str(c[2]), str(cs.met));
		}

		// address forms (the URI decoder's own result aside)
		struct pl a[4];
		struct pl auri, params, dname = PL_INIT;
		bool plain_dname = false;
		// The bracketed form is tried first, with a[0] as the name, a[2] as the URI and a[3] as
		// the rest. Without it the text is cut at the first ';', so "sip:a;x" gives "sip:a" and
		// ";x".
		if (!base_regex_caps(in.p, in.l, "[~ \t\r\n<]*[ \t\r\n]*<[^>]+>[^]*", a, 4)) {
			auri = a[2];
			params = a[3];
			dname = a[0];
			size_t first = 0;
			while (first < t.size() && std::strchr(" \t\r\n", t[first]))
				++first;
			// The pattern may begin its match at a later word, while the decoder joins several
			// words into one name, as the "Alice B. Smith" row shows. The two names are comparable
			// only if the pattern's name starts at the first non-blank byte, or just after an
			// opening quote there.
			plain_dname = dname.p == in.p + first || (dname.p == in.p + first + 1 && t[first] == '"');
			want = 0;
		} else if (!base_regex_caps(in.p, in.l, "[^;]+[^]*", a, 2)) {
			auri = a[0];
			params = a[1];
			want = 0;
		} else {
			want = RV_EBADMSG;
		}
		struct uri u;
		if (!want)
			want = uri_decode(&u, &auri);
		struct sip_addr sa;
		ASSERT_EQ(want, sip_addr_decode(&sa, &in));
		if (!want) {
			ASSERT_EQ(str(auri), str(sa.auri));
			ASSERT_EQ(str(params), str(sa.params));
			if (plain_dname) {
				ASSERT_EQ(str(dname), str(sa.dname));
			}
		}
	}
}
