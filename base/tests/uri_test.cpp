// URIs: decoding, encoding, parameter and header look-ups, unescaping.
#include <base/afam.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/uri.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Copies the viewed bytes into an owning string. A null pointer becomes an empty string, so a
// field the decoder left unset and one of zero length compare alike, and the tables below can
// write "" for both.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// The view borrows the string's bytes, so the string must outlive it and every field decoded
// through it. That is why the tests first store their text in a named local instead of passing a
// temporary.
struct pl mkpl(const std::string &s)
{
	return {s.data(), s.size()};
}

// Print handler for base_print_target: arg is the std::string that gathers the output. It appends,
// so text that arrives in several chunks is joined in order, and the 0 it returns lets the printer
// go on.
int collect(const char *p, size_t size, void *arg)
{
	static_cast<std::string *>(arg)->append(p, size);
	return 0;
}

// Returns whatever reached the target, even when encoding failed. Without errp the error is
// dropped, and a failure then shows only as an unexpected string.
std::string encode(const struct uri &u, int *errp = nullptr)
{
	std::string out;
	struct base_print_target pt = {collect, &out};
	const int err = uri_encode(&pt, &u);
	if (errp)
		*errp = err;
	return out;
}

// Expected result for one text. An af of 0 means the host is not an IP literal, a port of 0 that
// the text gives none, and "" that a field is absent or empty.
struct DecodeCase {
	const char *text;
	const char *scheme, *user, *host;
	int af;
	uint16_t port;
	const char *path, *params, *headers;
	const char *encoded; // the printed form
};

// Some rows pin less obvious results. The password "secretword" appears in no field and is gone
// from the printed form. Scheme case and escapes such as %61 stay as written. Brackets are
// stripped from an IPv6 host and put back on printing. Port 70000 wraps to 16 bits, 70000 - 65536
// = 4464, and is printed that way.
const DecodeCase kDecode[] = {
	{"sip:alice@atlanta.example.com", "sip", "alice", "atlanta.example.com", 0, 0, "", "", "",
		"sip:alice@atlanta.example.com"},
	{"sip:alice:secretword@atlanta.example.com;transport=tcp", "sip", "alice", "atlanta.example.com", 0, 0, "",
		";transport=tcp", "", "sip:alice@atlanta.example.com;transport=tcp"},
	{"sips:bob@biloxi.example.com:5061", "sips", "bob", "biloxi.example.com", 0, 5061, "", "", "",
		"sips:bob@biloxi.example.com:5061"},
	{"sip:192.0.2.4", "sip", "", "192.0.2.4", RV_AF_INET, 0, "", "", "", "sip:192.0.2.4"},
	{"sip:registrar.example.com:5080;lr", "sip", "", "registrar.example.com", 0, 5080, "", ";lr", "",
		"sip:registrar.example.com:5080;lr"},
	{"sip:bob@[2001:db8::10]:5061;transport=tls", "sip", "bob", "2001:db8::10", RV_AF_INET6, 5061, "",
		";transport=tls", "", "sip:bob@[2001:db8::10]:5061;transport=tls"},
	{"sip:[::1]", "sip", "", "::1", RV_AF_INET6, 0, "", "", "", "sip:[::1]"},
	{"SIP:[FE80::1]:5060", "SIP", "", "FE80::1", RV_AF_INET6, 5060, "", "", "", "SIP:[FE80::1]:5060"},
	{"tel:+1-201-555-0123;phone-context=example.com", "tel", "", "+1-201-555-0123", 0, 0, "",
		";phone-context=example.com", "", "tel:+1-201-555-0123;phone-context=example.com"},
	{"tel:+358-555-1234567;postd=pp22", "tel", "", "+358-555-1234567", 0, 0, "", ";postd=pp22", "",
		"tel:+358-555-1234567;postd=pp22"},
	{"sip:alice@atlanta.example.com?subject=project%20x&priority=urgent", "sip", "alice", "atlanta.example.com", 0,
		0, "", "", "?subject=project%20x&priority=urgent",
		"sip:alice@atlanta.example.com?subject=project%20x&priority=urgent"},
	{"sip:carol@chicago.example.com;maddr=239.255.255.1;ttl=15?to=alice%40example.com", "sip", "carol",
		"chicago.example.com", 0, 0, "", ";maddr=239.255.255.1;ttl=15", "?to=alice%40example.com",
		"sip:carol@chicago.example.com;maddr=239.255.255.1;ttl=15?to=alice%40example.com"},
	{"sip:%61lice@example.com", "sip", "%61lice", "example.com", 0, 0, "", "", "", "sip:%61lice@example.com"},
	{"sip:host.example:70000", "sip", "", "host.example", 0, 70000 % 65536, "", "", "", "sip:host.example:4464"},
	{"sip:+12125551212@gw.example.com;user=phone", "sip", "+12125551212", "gw.example.com", 0, 0, "", ";user=phone",
		"", "sip:+12125551212@gw.example.com;user=phone"},
	{"sip:10.0.0.1:5060;transport=udp", "sip", "", "10.0.0.1", RV_AF_INET, 5060, "", ";transport=udp", "",
		"sip:10.0.0.1:5060;transport=udp"},
};

} // namespace

TEST(Uri, DecodeAndEncodeTable)
{
	for (const auto &c : kDecode) {
		SCOPED_TRACE(c.text);
		const std::string text = c.text;
		const struct pl in = mkpl(text);
		struct uri u;
		ASSERT_EQ(0, uri_decode(&u, &in));
		EXPECT_EQ(c.scheme, str(u.scheme));
		EXPECT_EQ(c.user, str(u.user));
		EXPECT_EQ(c.host, str(u.host));
		EXPECT_EQ(c.af, u.af);
		EXPECT_EQ(c.port, u.port);
		EXPECT_EQ(c.path, str(u.path));
		EXPECT_EQ(c.params, str(u.params));
		EXPECT_EQ(c.headers, str(u.headers));
		EXPECT_EQ(c.encoded, encode(u));

		// The printed form decodes to the same fields.
		const std::string again = encode(u);
		// u2's fields are read through this second string, so it is kept in a local for as long as
		// they are compared.
		const struct pl apl = mkpl(again);
		struct uri u2;
		ASSERT_EQ(0, uri_decode(&u2, &apl));
		EXPECT_EQ(str(u.host), str(u2.host));
		EXPECT_EQ(u.port, u2.port);
		EXPECT_EQ(u.af, u2.af);
		EXPECT_EQ(str(u.params), str(u2.params));
	}
}

TEST(Uri, DecodeRejects)
{
	// "http://host/..." has no host between the ':' and the first '/'.
	const char *bad[] = {"", "nocolon", ":", "sip:", ":alice@host", "sip:;lr", "sip:?x", "tel:;a"};
	for (const char *t : bad) {
		SCOPED_TRACE(t);
		const std::string text = t;
		const struct pl in = mkpl(text);
		struct uri u;
		// Malformed text gives RV_ENOENT, whether the scheme is empty as in ":alice@host" or the
		// host is missing because a delimiter follows at once, as in "sip:;lr". Null arguments
		// give RV_EINVAL instead, checked below.
		EXPECT_EQ(RV_ENOENT, uri_decode(&u, &in));
	}

	struct uri u;
	const struct pl lit = PL("sip:a@b");
	EXPECT_EQ(RV_EINVAL, uri_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, uri_decode(&u, nullptr));
}

// Absolute URIs of other schemes, as From, To and Contact may carry them:
// with "//" the authority gives user, host and port, and scheme and host
// stay apart.
TEST(Uri, DecodeAbsoluteUrisOfOtherSchemes)
{
	struct Case {
		const char *text;
		const char *scheme, *user, *host;
		uint16_t port;
		const char *path, *params, *headers;
	};
	// The last two rows have no "//" and follow the general rules: "mailto:" splits at the '@'
	// just like a sip URI, and in "urn:service:sos" the host ends at the second ':' while "sos",
	// having no digits, leaves the port 0. The https row drops its password.
	const Case cases[] = {
		{"http://www.example.com/a", "http", "", "www.example.com", 0, "/a", "", ""},
		{"http://www.example.com:8080/a/b?x=1", "http", "", "www.example.com", 8080, "/a/b", "", "?x=1"},
		{"https://user:pw@[2001:db8::1]:8443/", "https", "user", "2001:db8::1", 8443, "/", "", ""},
		{"ftp://ftp.example.org", "ftp", "", "ftp.example.org", 0, "", "", ""},
		{"urn:service:sos", "urn", "", "service", 0, "", "", ""},
		{"mailto:alice@example.com", "mailto", "alice", "example.com", 0, "", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string text = c.text;
		const struct pl in = mkpl(text);
		struct uri u;
		ASSERT_EQ(0, uri_decode(&u, &in));
		EXPECT_EQ(c.scheme, str(u.scheme));
		EXPECT_EQ(c.user, str(u.user));
		EXPECT_EQ(c.host, str(u.host));
		EXPECT_EQ(c.port, u.port);
		EXPECT_EQ(c.path, str(u.path));
		EXPECT_EQ(c.params, str(u.params));
		EXPECT_EQ(c.headers, str(u.headers));
	}
}

namespace {

// The pattern forms of a URI as the pattern matcher reads them.
int decode_by_patterns(struct uri *uri, const struct pl *pl)
{
	// Splits host and port, trying the bracketed form first. The plain form ends the host at the
	// first ':', so it would cut "[2001:db8::10]:5061" down to "[2001". The null capture skips the
	// colons between host and port.
	const auto hostport = [](const struct pl *hp, struct pl *host, struct pl *port) {
		*port = PL_INIT;
		if (!base_regex(hp->p, hp->l, "\\[[0-9a-f:]+\\][:]*[0-9]*", host, nullptr, port))
			return 0;
		*port = PL_INIT;
		return base_regex(hp->p, hp->l, "[^:]+[:]*[0-9]*", host, nullptr, port);
	};
	// Fills the derived fields. The family comes from trying to parse the host as an address, and
	// stays 0 for a name. The port is written only if one was captured; otherwise the zero from
	// clearing the uri stands. The cast wraps large ports as the table expects.
	const auto finish = [](struct uri *u, const struct pl *port) {
		struct sa sa;
		u->af = sa_set(&sa, &u->host, 0) == 0 ? base_af_from_host(sa_af(&sa)) : 0;
		if (port->p)
			u->port = static_cast<uint16_t>(pl_u32(port));
	};
	struct pl hp, port;
	*uri = {};
	int err = base_regex(pl->p, pl->l, "[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*", &uri->scheme, &uri->user,
		nullptr, nullptr, &hp, &uri->path, &uri->params, &uri->headers);
	// Both the whole pattern and the host-port split have to succeed. If either fails, control
	// falls through to the form without user, after the uri is cleared so that no user from this
	// attempt survives.
	if (!err && !hostport(&hp, &uri->host, &port)) {
		finish(uri, &port);
		return 0;
	}
	*uri = {};
	// Here nothing treats '@' as special, so it can end up inside the host.
	err = base_regex(pl->p, pl->l, "[^:]+:[^/;? ]+[^;? ]*[^?]*[^]*", &uri->scheme, &hp, &uri->path, &uri->params,
		&uri->headers);
	if (!err)
		err = hostport(&hp, &uri->host, &port);
	if (!err)
		finish(uri, &port);
	return err;
}

// Compares address and length, not bytes: equal text found elsewhere in the input counts as a
// difference, and so does a null view against an empty one that points into the text.
bool same_view(const struct pl &a, const struct pl &b)
{
	return a.p == b.p && a.l == b.l;
}

} // namespace

// Apart from the absolute forms above, the decoder reads every text as the
// pattern forms do, down to the position of each view.
TEST(Uri, DecodeAgreesWithThePatternForms)
{
	// Weighted towards URI delimiters, hex digits and the letters of "sip" in both cases, so that
	// short random strings often reach the splitting rules. The index below uses sizeof - 1 to
	// leave out the terminating NUL.
	static const char kAlphabet[] = "sipSIP:@;?/ []:.abf0159=%&\"";
	// A fixed seed gives the same texts on every run, so a failing one can be reproduced.
	uint32_t seed = 4242;
	// Linear congruential generator. Unsigned arithmetic wraps at 32 bits by definition, and the
	// upper 16 bits are returned because the low bits of such a generator repeat with short
	// periods.
	auto next = [&seed] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 16;
	};
	// Starting points that carry many texts past the scheme or into a user or bracketed host,
	// which random characters alone would seldom do. The modulus in the loop has to match the
	// number of entries.
	const char *const kStems[] = {"", "sip:", "sip:a@", "tel:+1", "sip:[", "x:y@["};

	for (int n = 0; n < 40000; ++n) {
		std::string t = kStems[next() % 6];
		const size_t len = next() % 24;
		for (size_t i = 0; i < len; ++i)
			t += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
		SCOPED_TRACE(t);
		const struct pl in = mkpl(t);

		struct uri want, got;
		const int werr = decode_by_patterns(&want, &in);
		const int gerr = uri_decode(&got, &in);
		// Measures the leading run of scheme characters; se ends at the first other character or
		// at the end of the text, which compare() below still accepts as a position.
		size_t se = 0;
		while (se < t.size() && (std::isalnum(static_cast<unsigned char>(t[se])) || t[se] == '+' ||
						t[se] == '-' || t[se] == '.'))
			++se;
		const bool authority =
			se && std::isalpha(static_cast<unsigned char>(t[0])) && t.compare(se, 3, "://") == 0;
		if (authority)
			continue;
		// Error codes must match too, not just success or failure. The ASSERT forms end the test
		// at the first mismatch, with the trace showing the text.
		ASSERT_EQ(werr, gerr);
		if (werr)
			continue;
		ASSERT_TRUE(same_view(want.scheme, got.scheme));
		ASSERT_TRUE(same_view(want.user, got.user));
		ASSERT_TRUE(same_view(want.host, got.host));
		ASSERT_TRUE(same_view(want.path, got.path));
		ASSERT_TRUE(same_view(want.params, got.params));
		ASSERT_TRUE(same_view(want.headers, got.headers));
		ASSERT_EQ(want.af, got.af);
		ASSERT_EQ(want.port, got.port);
	}
}

// A user part whose host-port the first form cannot split falls back to the
// form without user.
TEST(Uri, DecodeFallsBackWithoutUser)
{
	const struct pl lit = PL("sip:a@:::;lr");
	struct uri u;
	// host-port ":::" holds no host; the second form reads "a@:::" as the
	// host-port.
	ASSERT_EQ(0, uri_decode(&u, &lit));
	EXPECT_EQ("", str(u.user));
	// The plain host-port split stops at the first ':', which leaves "a@" as host; the remaining
	// colons are skipped and no digits follow, hence port 0.
	EXPECT_EQ("a@", str(u.host));
	EXPECT_EQ(0, u.port);
	EXPECT_EQ(";lr", str(u.params));
}

TEST(Uri, EncodeEdges)
{
	// Starts at a value the checks don't expect, so the comparison shows that encode() really
	// stored a result.
	int err = -1;
	EXPECT_EQ("", encode(uri{}, &err));
	EXPECT_EQ(RV_EINVAL, err);

	EXPECT_EQ(0, uri_encode(nullptr, nullptr)); // no uri: nothing printed

	// A scheme without a host is refused as well, and the empty output shows that the check comes
	// before anything is printed.
	struct uri u = {};
	u.scheme = PL("sip");
	EXPECT_EQ("", encode(u, &err));
	EXPECT_EQ(RV_EINVAL, err);

	// An IPv4-mapped IPv6 literal keeps its brackets.
	const struct pl lit = PL("sip:[::ffff:c000:204]:5060");
	ASSERT_EQ(0, uri_decode(&u, &lit));
	EXPECT_EQ("sip:[::ffff:c000:204]:5060", encode(u));

	// A failing target stops the printer with its error.
	struct base_print_target pt = {[](const char *, size_t, void *) -> int { return RV_ENOSPC; }, nullptr};
	EXPECT_EQ(RV_ENOSPC, uri_encode(&pt, &u));
}

TEST(Uri, ParamGet)
{
	// "username" stands before "USER" on purpose: looking up "user" has to pass over the longer
	// name and then match without regard to case. Both the bare "lr" and "x=" count as present
	// with an empty value.
	const struct pl list = PL(";transport=tcp;lr;username=bob;USER=phone;maddr=10.0.0.1;x=");
	struct {
		const char *name;
		int err;
		const char *value;
	} cases[] = {
		{"transport", 0, "tcp"}, {"TRANSPORT", 0, "tcp"}, {"lr", 0, ""},
		{"user", 0, "phone"}, // not the front of "username"
		{"username", 0, "bob"}, {"maddr", 0, "10.0.0.1"}, {"x", 0, ""}, {"trans", RV_ENOENT, ""},
		{"ttl", RV_ENOENT, ""}, {"l", RV_ENOENT, ""}, {"[^;]*", RV_ENOENT, ""}, // taken literally
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string name = c.name;
		const struct pl pname = mkpl(name);
		struct pl v = PL_INIT;
		EXPECT_EQ(c.err, uri_param_get(&list, &pname, &v));
		// The value is compared only after success; nothing is asserted about its content after an
		// error.
		if (!c.err) {
			EXPECT_EQ(c.value, str(v));
		}
	}

	// With no real "user" further on, a prefix match on "username" would show up here as a false
	// hit.
	const struct pl only_long = PL(";username=bob");
	const struct pl user = PL("user");
	struct pl v;
	EXPECT_EQ(RV_ENOENT, uri_param_get(&only_long, &user, &v));
	EXPECT_EQ(RV_EINVAL, uri_param_get(nullptr, &user, &v));
	EXPECT_EQ(RV_EINVAL, uri_param_get(&list, nullptr, &v));
	EXPECT_EQ(RV_EINVAL, uri_param_get(&list, &user, nullptr));
	// An empty list is valid input in which nothing is found, unlike a null list.
	const struct pl empty = PL("");
	EXPECT_EQ(RV_ENOENT, uri_param_get(&empty, &user, &v));
}

TEST(Uri, ParamsApply)
{
	using Pairs = std::vector<std::pair<std::string, std::string>>;
	// Runs the walk over one text and returns the pairs seen, with the result code in errp. The
	// pairs are copies, since the text they were viewed in dies when the lambda returns.
	auto walk = [](const char *text, int *errp) {
		Pairs seen;
		const std::string t = text;
		const struct pl in = mkpl(t);
		*errp = uri_params_apply(
			&in,
			[](const struct pl *n, const struct pl *v, void *arg) {
				// The callback captures nothing, so that it converts to a plain function pointer;
				// its state travels through arg instead.
				static_cast<Pairs *>(arg)->emplace_back(str(*n), str(*v));
				return 0;
			},
			&seen);
		return seen;
	};

	int err;
	EXPECT_EQ((Pairs{{"lr", ""}, {"transport", "tcp"}}), walk(";lr;transport=tcp", &err));
	EXPECT_EQ(0, err);
	EXPECT_EQ(Pairs{}, walk("", &err));
	EXPECT_EQ(0, err);
	// A trailing ';' is an error, but only after "a=1" has been delivered: a handler may already
	// have acted on earlier parameters when the walk fails.
	EXPECT_EQ((Pairs{{"a", "1"}}), walk(";a=1;", &err));
	EXPECT_EQ(RV_ENOENT, err);
	// The list has to begin with ';', so the later "a=1" is never reached.
	EXPECT_EQ(Pairs{}, walk("x;a=1", &err));
	EXPECT_EQ(RV_ENOENT, err);

	// The handler's first error stops the walk.
	int calls = 0;
	const struct pl lit = PL(";a;b;c");
	// The handler cancels on its second call. Its own code comes back as the result, and the count
	// of 2 shows that "c" was not visited.
	EXPECT_EQ(RV_ECANCELED, uri_params_apply(
					&lit,
					[](const struct pl *, const struct pl *, void *arg) {
						return ++*static_cast<int *>(arg) == 2 ? int(RV_ECANCELED) : 0;
					},
					&calls));
	EXPECT_EQ(2, calls);
	EXPECT_EQ(RV_EINVAL, uri_params_apply(&lit, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, uri_params_apply(
				     nullptr, [](const struct pl *, const struct pl *, void *) { return 0; }, nullptr));
}

TEST(Uri, HeaderGet)
{
	// "sub" and "ject" are the front and back of "subject" and must not match it. Unlike a
	// parameter, a header with an empty value is reported as RV_ENOENT. Values come back still
	// escaped; uri_header_unescape is the separate step that decodes them.
	const struct pl list = PL("?subject=project%20x&priority=urgent&empty=&to=alice%40example.com");
	struct {
		const char *name;
		int err;
		const char *value;
	} cases[] = {
		{"subject", 0, "project%20x"},
		{"priority", 0, "urgent"},
		{"to", 0, "alice%40example.com"},
		{"empty", RV_ENOENT, ""},
		{"sub", RV_ENOENT, ""},
		{"ject", RV_ENOENT, ""},
		{"from", RV_ENOENT, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string name = c.name;
		const struct pl pname = mkpl(name);
		struct pl v = PL_INIT;
		EXPECT_EQ(c.err, uri_header_get(&list, &pname, &v));
		if (!c.err) {
			EXPECT_EQ(c.value, str(v));
		}
	}

	const struct pl only_empty = PL("?subject=");
	const struct pl subject = PL("subject");
	struct pl v;
	EXPECT_EQ(RV_ENOENT, uri_header_get(&only_empty, &subject, &v));
	EXPECT_EQ(RV_EINVAL, uri_header_get(nullptr, &subject, &v));
}

TEST(Uri, HeaderUnescape)
{
	// On an error, out holds what was printed before the offending character or escape. In "a%4gb"
	// the '4' is a valid digit but the 'g' is not, so the escape yields nothing and only "a"
	// remains. Hex digits may be of either case, as "%3Cx%3e" shows.
	struct {
		const char *in;
		int err;
		const char *out;
		const char *warning;
	} cases[] = {
		{"a%20b", 0, "a b", nullptr},
		{"alice%40example.com", 0, "alice@example.com", nullptr},
		{"%3Cx%3e", 0, "<x>", nullptr},
		{"-_.!~*'()[]/?:+$", 0, "-_.!~*'()[]/?:+$", nullptr},
		{"", 0, "", nullptr},
		{"ab%4", RV_EBADMSG, "ab", "uric: unescape: short uri (2)\n"},
		{"ab%", RV_EBADMSG, "ab", "uric: unescape: short uri (2)\n"},
		{"a b", RV_EINVAL, "a", "uric: unescape: illegal ' ' in a b\n"},
		{"a%zzb", RV_EINVAL, "a", "uric: unescape: illegal 'z' in a%zzb\n"},
		{"a%4gb", RV_EINVAL, "a", "uric: unescape: illegal 'g' in a%4gb\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// Declared inside the loop and before the call, so each case compares only its own debug
		// output.
		DbgCapture dbg;
		std::string out;
		struct base_print_target pt = {collect, &out};
		const std::string text = c.in;
		const struct pl in = mkpl(text);
		EXPECT_EQ(c.err, uri_header_unescape(&pt, &in));
		EXPECT_EQ(c.out, out);
		// A null warning means the call must have logged nothing.
		EXPECT_EQ(c.warning ? c.warning : "", dbg.text());
	}

	// Three bytes out of "a%20b"'s middle: one per call.
	int calls = 0;
	struct base_print_target counter = {[](const char *, size_t n, void *arg) {
						    EXPECT_EQ(1u, n);
						    ++*static_cast<int *>(arg);
						    return 0;
					    },
		&calls};
	const struct pl three = PL("a%20b");
	// The calls are for 'a', the space decoded from "%20", and 'b'; the three-character escape
	// reaches the target as a single byte.
	EXPECT_EQ(0, uri_header_unescape(&counter, &three));
	EXPECT_EQ(3, calls);

	struct base_print_target failing = {[](const char *, size_t, void *) -> int { return RV_ENOSPC; }, nullptr};
	// The target's own error is passed back unchanged, as uri_encode does.
	EXPECT_EQ(RV_ENOSPC, uri_header_unescape(&failing, &three));
	EXPECT_EQ(RV_EINVAL, uri_header_unescape(nullptr, &three));
}
