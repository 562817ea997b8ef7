// Socket addresses: parsing, host:port decoding, printing, comparison, hashing.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/sa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <net/if.h>
#include <sys/un.h>

#include "test_support.h"

namespace {

// The error text can't match an expected address, so a failed conversion shows up in the caller's
// comparison.
std::string ntop(const struct sa *sa)
{
	char buf[128];
	if (sa_ntop(sa, buf, sizeof(buf)))
		return "<err>";
	return buf;
}

// The format must consume exactly one address argument, such as %j or %J.
std::string print(const char *fmt, const struct sa *sa)
{
	char buf[160];
	if (base_snprintf(buf, sizeof(buf), fmt, sa) < 0)
		return "<err>";
	return buf;
}

// %H takes a print function and its argument, which is how sa_print_addr gets called.
std::string print_addr(const struct sa *sa)
{
	char buf[160];
	if (base_snprintf(buf, sizeof(buf), "%H", sa_print_addr, sa) < 0)
		return "<err>";
	return buf;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A bad address is
// reported and the test carries on.
struct sa make(const char *addr, uint16_t port)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, addr, port)) << addr;
	return sa;
}

// Looked up at run time since interface numbers belong to the host; zero means there is no such
// interface.
unsigned lo_index()
{
	return if_nametoindex("lo");
}

} // namespace

TEST(Sa, DecodeTable)
{
	struct Row {
		const char *text;
		int err;
		int af;
		const char *addr; // sa_ntop
		uint16_t port;
		// Null skips the print check for that row.
		const char *j; // %J
	};
	// A port that is present but unusable doesn't fail the decode: the host is kept and the port
	// becomes 0. 4294967297 is 2^32 + 1, so it would show up as port 1 if the number wrapped. A
	// missing port or an unparsable host is an error.
	const Row rows[] = {
		{"192.0.2.1:5060", 0, AF_INET, "192.0.2.1", 5060, "192.0.2.1:5060"},
		{"[2001:db8::1]:5061", 0, AF_INET6, "2001:db8::1", 5061, "[2001:db8::1]:5061"},
		{"[::ffff:192.0.2.1]:80", 0, AF_INET, "192.0.2.1", 80, "192.0.2.1:80"},
		{"[::]:0", 0, AF_INET6, "::", 0, "[::]:0"},
		{"0.0.0.0:65535", 0, AF_INET, "0.0.0.0", 65535, "0.0.0.0:65535"},
		{"192.0.2.1:x", 0, AF_INET, "192.0.2.1", 0, "192.0.2.1:0"},
		{"192.0.2.1:50x", 0, AF_INET, "192.0.2.1", 0, nullptr},
		{"192.0.2.1:65536", 0, AF_INET, "192.0.2.1", 0, nullptr},
		{"192.0.2.1:4294967297", 0, AF_INET, "192.0.2.1", 0, nullptr},
		{"[unix:/tmp/sock]:7", 0, AF_UNIX, "/tmp/sock", 0, nullptr},
		// host cut at the first ':'
		{"2001:db8::1:5060", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"192.0.2.1:", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"192.0.2.1", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"[2001:db8::1]5060", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"[2001:db8::1]", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"[2001:db8::1]:", RV_EINVAL, 0, nullptr, 0, nullptr},
		{":5060", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"host.example:5060", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"256.0.0.1:1", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"[192.0.2.1:5060", RV_EINVAL, 0, nullptr, 0, nullptr},
		{"[2001:db8::zz]:1", RV_EINVAL, 0, nullptr, 0, nullptr},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.text);
		struct sa sa;
		// Junk fill makes any field that the decoder leaves unset visible in the checks below.
		std::memset(&sa, 0xa5, sizeof(sa));
		const int err = sa_decode(&sa, r.text, std::strlen(r.text));
		EXPECT_EQ(r.err, err);
		if (err) {
			// A failed decode must not leave the junk looking like a valid address.
			EXPECT_FALSE(sa_isset(&sa, SA_ADDR));
			continue;
		}
		EXPECT_EQ(r.af, sa_af(&sa));
		EXPECT_EQ(r.addr, ntop(&sa));
		EXPECT_EQ(r.port, sa_port(&sa));
		if (r.j) {
			EXPECT_EQ(r.j, print("%J", &sa));
		}
		// The length follows the family, not the text: a local path gets 106 however short it is.
		const socklen_t len = r.af == AF_INET ? 16 : r.af == AF_INET6 ? 28 : 106;
		EXPECT_EQ(len, sa.len);
	}
}

TEST(Sa, DecodeIsBoundedByLength)
{
	const char text[] = "192.0.2.7:5060garbage";
	struct sa sa;
	// 14 characters are 9 of host, the colon and 4 of port, so the decoder must stop before
	// "garbage".
	ASSERT_EQ(0, sa_decode(&sa, text, 14));
	EXPECT_EQ(5060, sa_port(&sa));

	// A NUL inside the host does not shorten the host the parser sees.
	const char nul[] = "192.0.2.7\0junk:5060";
	// The size less one drops only the final terminator; the inner NUL still counts as part of the
	// host and makes it invalid.
	EXPECT_EQ(RV_EINVAL, sa_decode(&sa, nul, sizeof(nul) - 1));

	EXPECT_EQ(RV_EINVAL, sa_decode(&sa, text, 0));
	EXPECT_EQ(RV_EINVAL, sa_decode(nullptr, text, 14));
	EXPECT_EQ(RV_EINVAL, sa_decode(&sa, nullptr, 14));
}

TEST(Sa, PtonForms)
{
	struct sa sa;

	// An IPv4-mapped IPv6 address is stored as plain IPv4, so both spellings end up in the same
	// family.
	ASSERT_EQ(0, sa_pton("::ffff:192.0.2.1", &sa));
	EXPECT_EQ(AF_INET, sa_af(&sa));
	EXPECT_EQ(0xc0000201u, sa_in(&sa));

	ASSERT_EQ(0, sa_pton("fe80::1", &sa));
	EXPECT_EQ(AF_INET6, sa_af(&sa));
	EXPECT_EQ(0u, sa_scopeid(&sa));

	ASSERT_EQ(0, sa_pton("2001:db8::5", &sa));
	uint8_t a6[16];
	// The IPv6 bytes come out in network order, so the first text group starts at index 0.
	sa_in6(&sa, a6);
	EXPECT_EQ(0x20, a6[0]);
	EXPECT_EQ(0x05, a6[15]);

	EXPECT_EQ(RV_EINVAL, sa_pton("", &sa));
	EXPECT_EQ(RV_EINVAL, sa_pton("1.2.3", &sa));
	EXPECT_EQ(RV_EINVAL, sa_pton(" 192.0.2.1", &sa));
	EXPECT_EQ(0, sa_af(&sa)); // cleared by the failed parse
	EXPECT_EQ(RV_EINVAL, sa_pton(nullptr, &sa));
	EXPECT_EQ(RV_EINVAL, sa_pton("192.0.2.1", nullptr));
}

TEST(Sa, LinkLocalZone)
{
	const unsigned lo = lo_index();
	// The zone checks below need a real interface; zero would also be indistinguishable from
	// having no zone.
	ASSERT_NE(0u, lo);

	struct sa sa;
	ASSERT_EQ(0, sa_pton("fe80::1%lo", &sa));
	EXPECT_EQ(AF_INET6, sa_af(&sa));
	EXPECT_EQ(lo, sa_scopeid(&sa));
	EXPECT_EQ(28u, sa.len);

	ASSERT_EQ(0, sa_set_str(&sa, "fe80::1%lo", 5060));
	EXPECT_EQ(lo, sa_scopeid(&sa));
	EXPECT_EQ(5060, sa_port(&sa));
	// The zone is kept in the scope id, not in the address text. Only sa_print_addr turns it back
	// into a name; sa_ntop and %J leave it out.
	EXPECT_EQ("fe80::1", ntop(&sa));
	EXPECT_EQ("fe80::1%lo", print_addr(&sa));
	EXPECT_EQ("[fe80::1]:5060", print("%J", &sa));

	// The zone must name an interface.
	EXPECT_EQ(RV_EADDRNOTAVAIL, sa_pton("fe80::1%nosuchif0", &sa));

	// A scope id that names no interface fails the print.
	sa = make("fe80::2", 0);
	// The setter takes any number; the interface lookup happens at print time, so that is where
	// the failure appears.
	sa_set_scopeid(&sa, 0x7ffffff0);
	char buf[64];
	EXPECT_LT(base_snprintf(buf, sizeof(buf), "%H", sa_print_addr, &sa), 0);

	// Not link-local: no zone printed.
	struct sa g = make("2001:db8::1", 0);
	EXPECT_EQ("2001:db8::1", print_addr(&g));
	// Null prints nothing and still counts as success, otherwise the helper would return its error
	// text.
	EXPECT_EQ("", print_addr(nullptr));
}

TEST(Sa, SetForms)
{
	struct sa sa;

	struct pl text = PL("192.0.2.9");
	ASSERT_EQ(0, sa_set(&sa, &text, 5070));
	EXPECT_EQ("192.0.2.9:5070", print("%J", &sa));
	EXPECT_EQ(16u, sa.len);

	// Text longer than 63 characters is cut before parsing.
	std::string longpath = "unix:/" + std::string(80, 'p');
	pl_set_str(&text, longpath.c_str());
	// The text has 86 characters. Cut to 63, and less the 5 of "unix:", it leaves a path of 58.
	ASSERT_EQ(0, sa_set(&sa, &text, 0));
	EXPECT_EQ(AF_UNIX, sa_af(&sa));
	EXPECT_EQ(58u, std::strlen(sa.u.un.sun_path));

	// sa_set_str has no such cut; the path keeps at most 103 characters.
	std::string verylong = "unix:/" + std::string(200, 'q');
	ASSERT_EQ(0, sa_set_str(&sa, verylong.c_str(), 0));
	// The path here is 201 characters long and is shortened without an error.
	EXPECT_EQ(103u, std::strlen(sa.u.un.sun_path));

	struct pl empty = PL("");
	EXPECT_EQ(RV_EINVAL, sa_set(&sa, &empty, 1));
	EXPECT_EQ(RV_EINVAL, sa_set(&sa, nullptr, 1));
	EXPECT_EQ(RV_EINVAL, sa_set_str(&sa, "", 1));
	EXPECT_EQ(RV_EINVAL, sa_set_str(&sa, "example.com", 1));

	// The address is given in host byte order, unlike the byte array that sa_set_in6 takes.
	sa_set_in(&sa, 0x7f000001, 53);
	EXPECT_EQ("127.0.0.1:53", print("%J", &sa));
	EXPECT_EQ(16u, sa.len);

	const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	sa_set_in6(&sa, a6, 443);
	EXPECT_EQ("[2001:db8::2]:443", print("%J", &sa));
	EXPECT_EQ(28u, sa.len);
	EXPECT_EQ(0u, sa_scopeid(&sa));

	sa_init(&sa, AF_INET6);
	EXPECT_EQ(AF_INET6, sa_af(&sa));
	// With only a family set, the length is 108 rather than the 28 of a filled-in IPv6 address.
	EXPECT_EQ(108u, sa.len);
	EXPECT_FALSE(sa_isset(&sa, SA_ADDR));
}

TEST(Sa, SetSa)
{
	// Socket structures hold port and address in network order, hence htons and htonl; the printed
	// result shows they are converted back.
	struct sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(9);
	in.sin_addr.s_addr = htonl(0xc0000203);
	struct sa sa;
	ASSERT_EQ(0, sa_set_sa(&sa, reinterpret_cast<struct sockaddr *>(&in)));
	EXPECT_EQ("192.0.2.3:9", print("%J", &sa));
	EXPECT_EQ(16u, sa.len);

	struct sockaddr_in6 in6 = {};
	in6.sin6_family = AF_INET6;
	in6.sin6_port = htons(10);
	in6.sin6_scope_id = 3;
	in6.sin6_addr.s6_addr[0] = 0xfe;
	in6.sin6_addr.s6_addr[1] = 0x80;
	in6.sin6_addr.s6_addr[15] = 1;
	ASSERT_EQ(0, sa_set_sa(&sa, reinterpret_cast<struct sockaddr *>(&in6)));
	// The scope id is taken over from the structure as a number, with no need for interface 3 to
	// exist.
	EXPECT_EQ(3u, sa_scopeid(&sa));
	EXPECT_EQ(10, sa_port(&sa));
	EXPECT_EQ(28u, sa.len);

	struct sockaddr_un un = {};
	un.sun_family = AF_UNIX;
	// Local paths are accepted as text but not as a socket structure.
	EXPECT_EQ(RV_EAFNOSUPPORT, sa_set_sa(&sa, reinterpret_cast<struct sockaddr *>(&un)));
	EXPECT_EQ(RV_EINVAL, sa_set_sa(&sa, nullptr));
}

TEST(Sa, LocalPath)
{
	// Must exist before the calls under test, since it collects the debug output that they
	// produce.
	DbgCapture cap;
	struct sa sa;
	ASSERT_EQ(0, sa_set_str(&sa, "unix:/tmp/sock", 5060));
	EXPECT_EQ(AF_UNIX, sa_af(&sa));
	EXPECT_EQ(106u, sa.len);
	// The 5060 passed in is ignored without an error, as a local path has no port. Reading it is
	// silent, as the empty capture below confirms.
	EXPECT_EQ(0, sa_port(&sa));
	EXPECT_EQ("/tmp/sock", ntop(&sa));
	EXPECT_TRUE(sa_isset(&sa, SA_ALL));
	EXPECT_EQ("", cap.text());

	struct sa copy = sa;
	sa_set_port(&sa, 99);
	// Setting a port on a local path changes no byte of the address and only logs a line; AF_UNIX
	// is the 1 in that text.
	EXPECT_EQ(0, std::memcmp(&copy, &sa, sizeof(sa)));
	EXPECT_EQ("sa: sa_set_port: no af 1 (port 99)\n", cap.text());

	struct sa other = make("unix:/tmp/sock", 0);
	EXPECT_TRUE(sa_cmp(&sa, &other, 0));
	struct sa third = make("unix:/tmp/other", 0);
	EXPECT_FALSE(sa_cmp(&sa, &third, SA_ALL));

	// The bare prefix parses, but with an empty path the address counts as unset.
	struct sa empty = make("unix:", 0);
	EXPECT_FALSE(sa_isset(&empty, SA_ALL));

	char small[5];
	// A local path is cut to fit, here to 4 characters and the terminator, and still succeeds. An
	// IP address that doesn't fit gives RV_ENOSPC instead.
	ASSERT_EQ(0, sa_ntop(&sa, small, sizeof(small)));
	EXPECT_STREQ("/tmp", small);
}

TEST(Sa, Ntop)
{
	struct sa sa = make("2001:db8:1:2:3:4:5:6", 0);
	char buf[64];
	EXPECT_EQ(RV_EINVAL, sa_ntop(&sa, buf, 0));
	// The text needs 20 characters and a terminator, far more than 8.
	EXPECT_EQ(RV_ENOSPC, sa_ntop(&sa, buf, 8));
	EXPECT_EQ(RV_EINVAL, sa_ntop(nullptr, buf, sizeof(buf)));

	struct sa unset;
	sa_init(&unset, AF_UNSPEC);
	EXPECT_EQ(RV_EAFNOSUPPORT, sa_ntop(&unset, buf, sizeof(buf)));
	// Printing an address without a family gives a placeholder instead of failing, although
	// sa_ntop reports an error for it.
	EXPECT_EQ("?", print("%j", &unset));
}

TEST(Sa, PrintConversions)
{
	// j is the address alone; jj adds the port, with brackets around IPv6 so that the last colon
	// is unambiguous.
	struct Row {
		const char *addr;
		uint16_t port;
		const char *j;
		const char *jj;
	};
	const Row rows[] = {
		{"192.0.2.1", 5060, "192.0.2.1", "192.0.2.1:5060"},
		{"10.0.0.1", 0, "10.0.0.1", "10.0.0.1:0"},
		{"2001:db8::1", 5061, "2001:db8::1", "[2001:db8::1]:5061"},
		{"::1", 0, "::1", "[::1]:0"},
		{"::", 65535, "::", "[::]:65535"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.addr);
		struct sa sa = make(r.addr, r.port);
		EXPECT_EQ(r.j, print("%j", &sa));
		EXPECT_EQ(r.jj, print("%J", &sa));
		EXPECT_EQ(r.j, print_addr(&sa));
	}

	// Width pads the address text.
	struct sa sa = make("192.0.2.1", 1);
	// The address has 9 characters, so a width of 12 puts 3 spaces in front.
	EXPECT_EQ("x   192.0.2.1x", print("x%12jx", &sa));
	EXPECT_EQ("", print("%j", nullptr));
}

TEST(Sa, IssetTable)
{
	struct Row {
		const char *addr;
		uint16_t port;
		int flag;
		bool set;
	};
	// An all-zero address and port 0 each count as unset, and SA_ALL needs both parts set. Flag 0
	// asks for neither, so a known family is enough.
	const Row rows[] = {
		{"0.0.0.0", 5060, SA_ALL, false},
		{"0.0.0.0", 5060, SA_PORT, true},
		{"0.0.0.0", 5060, SA_ADDR, false},
		{"192.0.2.1", 0, SA_ADDR, true},
		{"192.0.2.1", 0, SA_ALL, false},
		{"::", 1, SA_ADDR, false},
		{"::", 1, SA_PORT, true},
		{"::1", 1, SA_ALL, true},
		{"0.0.0.0", 0, 0, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.addr) + " flag " + std::to_string(r.flag));
		struct sa sa = make(r.addr, r.port);
		EXPECT_EQ(r.set, sa_isset(&sa, r.flag));
	}

	struct sa unset;
	sa_init(&unset, AF_UNSPEC);
	// Without a family even flag 0 gives false.
	EXPECT_FALSE(sa_isset(&unset, 0));
	EXPECT_FALSE(sa_isset(nullptr, SA_ADDR));
}

TEST(Sa, CompareTable)
{
	struct Row {
		const char *l;
		uint16_t lport;
		uint32_t lscope;
		const char *r;
		uint16_t rport;
		uint32_t rscope;
		int flag;
		bool eq;
	};
	// The flag picks which parts must match; with 0 only the family does. Scope ids are not
	// compared, so fe80::1 in zones 4 and 5 is equal.
	const Row rows[] = {
		{"192.0.2.1", 5060, 0, "192.0.2.1", 5060, 0, SA_ALL, true},
		{"192.0.2.1", 5060, 0, "192.0.2.1", 5061, 0, SA_ALL, false},
		{"192.0.2.1", 5060, 0, "192.0.2.1", 5061, 0, SA_ADDR, true},
		{"192.0.2.1", 5060, 0, "192.0.2.2", 5060, 0, SA_PORT, true},
		{"192.0.2.1", 5060, 0, "192.0.2.2", 5060, 0, SA_ADDR, false},
		{"192.0.2.1", 1, 0, "198.51.100.1", 2, 0, 0, true},
		{"fe80::1", 0, 4, "fe80::1", 0, 5, SA_ADDR, true},
		{"2001:db8::1", 1, 0, "2001:db8::2", 1, 0, SA_ADDR, false},
		{"2001:db8::1", 1, 0, "2001:db8::1", 2, 0, SA_PORT, false},
		{"2001:db8::1", 1, 0, "2001:db8::9", 2, 0, 0, true},
		// a mapped address parses to IPv4
		{"192.0.2.1", 1, 0, "::ffff:c000:201", 1, 0, SA_ALL, true},
		// different families never compare equal
		{"0.0.0.0", 0, 0, "::", 0, 0, 0, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.l) + " vs " + r.r + " flag " + std::to_string(r.flag));
		struct sa l = make(r.l, r.lport);
		struct sa rr = make(r.r, r.rport);
		sa_set_scopeid(&l, r.lscope);
		sa_set_scopeid(&rr, r.rscope);
		EXPECT_EQ(r.eq, sa_cmp(&l, &rr, r.flag));
		// The order of the arguments must not matter.
		EXPECT_EQ(r.eq, sa_cmp(&rr, &l, r.flag));
		// Addresses that are equal under a flag must also hash alike under it, or a hash table
		// lookup would miss them.
		if (r.eq && r.flag) {
			EXPECT_EQ(sa_hash(&l, r.flag), sa_hash(&rr, r.flag));
		}
	}

	struct sa a = make("192.0.2.1", 1);
	EXPECT_TRUE(sa_cmp(&a, &a, SA_ALL));
	EXPECT_FALSE(sa_cmp(&a, nullptr, SA_ALL));
	// Null equals nothing, not even another null, and the same goes for two addresses without a
	// family.
	EXPECT_FALSE(sa_cmp(nullptr, nullptr, SA_ALL));
	struct sa u1, u2;
	sa_init(&u1, AF_UNSPEC);
	sa_init(&u2, AF_UNSPEC);
	EXPECT_FALSE(sa_cmp(&u1, &u2, 0));
}

TEST(Sa, Hash)
{
	struct sa v4 = make("10.0.0.1", 1);
	// The IPv4 hash is the address in host byte order, to which SA_ALL adds the port.
	EXPECT_EQ(0x0a000001u, sa_hash(&v4, SA_ADDR));
	EXPECT_EQ(sa_hash(&v4, SA_ADDR) + 1, sa_hash(&v4, SA_ALL));
	EXPECT_EQ(1u, sa_hash(&v4, SA_PORT));
	EXPECT_EQ(0u, sa_hash(&v4, 0));

	// Wrap-around of the port addition.
	struct sa top = make("255.255.255.255", 2);
	// 0xffffffff + 2 wraps to 1 in 32 bits.
	EXPECT_EQ(1u, sa_hash(&top, SA_ALL));

	// IPv6: XOR of the four words as the machine reads them.
	struct sa v6 = make("2001:db8::1", 7);
	uint32_t w[4];
	// Copying the words in memory order gives the expected value on either byte order, so no fixed
	// number is written here.
	std::memcpy(w, &v6.u.in6.sin6_addr, sizeof(w));
	EXPECT_EQ(w[0] ^ w[1] ^ w[2] ^ w[3], sa_hash(&v6, SA_ADDR));
	EXPECT_EQ((w[0] ^ w[1] ^ w[2] ^ w[3]) + 7, sa_hash(&v6, SA_ALL));
	EXPECT_EQ(0u, sa_hash(nullptr, SA_ALL));

	DbgCapture cap;
	struct sa loc = make("unix:/x", 0);
	// A local path isn't hashed: the result is 0 and a debug line is logged.
	EXPECT_EQ(0u, sa_hash(&loc, SA_ALL));
	EXPECT_EQ("sa: sa_hash: unknown af 1\n", cap.text());
}

TEST(Sa, Classification)
{
	struct Row {
		const char *addr;
		bool linklocal;
		bool loopback;
	};
	// The rows sit on the range edges. fe80::/10 runs up to febf, so fec0 is outside; 169.254 and
	// 127 cover a /16 and a /8, while IPv6 loopback is ::1 alone.
	const Row rows[] = {
		{"fe80::1", true, false},
		{"febf::1", true, false},
		{"fec0::1", false, false},
		{"169.254.1.1", true, false},
		{"169.255.0.1", false, false},
		{"127.0.0.1", false, true},
		{"127.255.1.2", false, true},
		{"128.0.0.1", false, false},
		{"::1", false, true},
		{"::2", false, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.addr);
		struct sa sa = make(r.addr, 0);
		EXPECT_EQ(r.linklocal, sa_is_linklocal(&sa));
		EXPECT_EQ(r.loopback, sa_is_loopback(&sa));
	}
	struct sa loc = make("unix:/x", 0);
	EXPECT_FALSE(sa_is_linklocal(&loc));
	EXPECT_FALSE(sa_is_loopback(&loc));

	struct sa v4 = make("192.0.2.1", 0);
	// IPv4 has no scope, so the value is dropped and reads back as 0.
	sa_set_scopeid(&v4, 9);
	EXPECT_EQ(0u, sa_scopeid(&v4));
	// The getters accept null and return 0, the same as port 0 or AF_UNSPEC.
	EXPECT_EQ(0, sa_port(nullptr));
	EXPECT_EQ(0, sa_af(nullptr));
}
