/*
 * Exercises text handling on struct pl, a pointer plus a length that needs no terminator, and on
 * plain C strings. Many tests walk a table of rows through one loop and stream the input into the
 * failure message; refused input shows up as RV_EINVAL, a zero, a null or false. Views made by mk
 * point into string literals, so results can be compared by address as well as by content. Text
 * the library allocates is handed back with mem_deref, which lets a leak checker watch ownership
 * too.
 */
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/regex.h>
#include <base/text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The view borrows the text and copies nothing, so s must outlive it; the callers here pass string
// literals.
struct pl mk(const char *s)
{
	struct pl pl;
	pl_set_str(&pl, s);
	return pl;
}

} // namespace

TEST(Pl, NumberConversions)
{
	// Values wrap modulo 2^32: 4294967297 comes back as 1. A single character that is no digit
	// turns the whole result into 0, so "12a" is 0 and not 12, and 0 alone cannot tell bad input
	// from a real zero.
	struct U32Case {
		const char *text;
		uint32_t want;
	} u32[] = {
		{"0", 0},
		{"42", 42},
		{"4294967295", 4294967295u},
		{"4294967296", 0},
		{"4294967297", 1},
		{"12a", 0},
		{"", 0},
		{"-1", 0},
		{" 1", 0},
		{"007", 7},
	};
	for (const auto &c : u32) {
		struct pl pl = mk(c.text);
		EXPECT_EQ(pl_u32(&pl), c.want) << c.text;
	}
	EXPECT_EQ(pl_u32(nullptr), 0u);
	// A view that claims 3 characters but has no text: the length alone must not lead to a read.
	struct pl nullp {
		nullptr, 3
	};
	EXPECT_EQ(pl_u32(&nullp), 0u);

	// Sixteen hex digits fill 64 bits exactly; a seventeenth shifts the leading 1 out and leaves
	// 0. A "0x" prefix is not understood, because 'x' is no hex digit.
	struct X64Case {
		const char *text;
		uint64_t want;
	} x64[] = {
		{"ff", 255},
		{"FfFfFfFfFfFfFfFf", UINT64_MAX},
		{"10000000000000000", 0}, // 2^64 wraps
		{"0x10", 0},
		{"dEaDbEeF", 0xdeadbeef},
		{"g", 0},
	};
	for (const auto &c : x64) {
		struct pl pl = mk(c.text);
		EXPECT_EQ(pl_x64(&pl), c.want) << c.text;
	}

	// A minus counts only in front, and a point may lead or trail. A plus, an exponent, a blank or
	// a later minus makes the whole result 0.
	struct FloatCase {
		const char *text;
		double want;
	} fl[] = {
		{"-2.5", -2.5},
		{"2-5", 0},
		{"+1", 0},
		{".5", 0.5},
		{"3", 3},
		{"1e3", 0},
		{"", 0},
		{"0.25", 0.25},
		{"10.", 10},
		{" 1", 0},
	};
	for (const auto &c : fl) {
		struct pl pl = mk(c.text);
		EXPECT_DOUBLE_EQ(pl_float(&pl), c.want) << c.text;
	}
	EXPECT_EQ(pl_float(nullptr), 0.0);
}

TEST(Pl, BoolWords)
{
	struct Case {
		const char *text;
		int err;
		bool val;
	} cases[] = {
		{"1", 0, true},
		{"0", 0, false},
		{"on", 0, true},
		{"no", 0, false},
		{"yes", 0, true},
		{"off", 0, false},
		{"true", 0, true},
		{"FALSE", 0, false},
		{"ENABLE", 0, true},
		{"Disable", 0, false},
		{"nope", RV_EINVAL, 0},
		{"", RV_EINVAL, 0},
		{"2", RV_EINVAL, false},
		{"truee", RV_EINVAL, false},
		{"enabled", RV_EINVAL, false},
	};
	for (const auto &c : cases) {
		struct pl pl = mk(c.text);
		// a sentinel that neither answer equals shows an untouched flag
		bool val = !c.val;
		EXPECT_EQ(pl_bool(&val, &pl), c.err) << c.text;
		// For "on" the flag goes in false and must come out true. For "2" it goes in true and must
		// still be true after the error.
		EXPECT_EQ(val, c.err ? !c.val : c.val) << c.text;
	}
	bool v;
	EXPECT_EQ(pl_bool(&v, nullptr), RV_EINVAL);
	EXPECT_EQ(pl_bool(nullptr, nullptr), RV_EINVAL);
}

TEST(Pl, Comparisons)
{
	// A null pointer with length 0 is a proper empty text, equal to "" and to itself. That differs
	// from nullp further down, which claims 9 characters and is refused on either side.
	struct pl empty {
		nullptr, 0
	};
	struct pl via = mk("Via");
	struct pl a = mk("a");

	EXPECT_EQ(pl_strcmp(&empty, ""), 0);
	EXPECT_EQ(pl_strcmp(&via, "Via"), 0);
	EXPECT_EQ(pl_strcmp(&via, "VIA"), RV_EINVAL);
	EXPECT_EQ(pl_strcasecmp(&via, "VIA"), 0);
	EXPECT_EQ(pl_strcasecmp(&via, "VIAS"), RV_EINVAL);
	EXPECT_EQ(pl_strcmp(&a, "b"), RV_EINVAL); // equality only, no order
	EXPECT_EQ(pl_strcmp(&a, nullptr), RV_EINVAL);
	EXPECT_EQ(pl_strcmp(nullptr, "a"), RV_EINVAL);

	// Both sides must hold at least n characters, and n = 0 is an error rather than a trivial
	// match.
	struct pl abc = mk("abcdef");
	EXPECT_EQ(pl_strncmp(&abc, "abcdef", 6), 0);
	EXPECT_EQ(pl_strncmp(&abc, "abcxyz", 3), 0);
	EXPECT_EQ(pl_strncmp(&abc, "abcdefg", 7), RV_EINVAL); // n past the pl
	EXPECT_EQ(pl_strncmp(&abc, "abc", 0), RV_EINVAL);
	EXPECT_EQ(pl_strncmp(&abc, "abd", 3), RV_EINVAL);
	EXPECT_EQ(pl_strncmp(&abc, "ab", 3), RV_EINVAL); // string shorter than n

	// pl_cmp: views of the same text in different places
	const char *t1 = "sip:alice";
	// A separate buffer, so that equality has to come from the characters and not from a shared
	// address.
	char t2[] = "SIP:alice";
	// p3 shares its start with p1 but covers only "sip", so equal pointers with unequal lengths
	// must still differ.
	struct pl p1 {
		t1, 9
	}, p2{t2, 9}, p3{t1, 3};
	EXPECT_EQ(pl_cmp(&p1, &p1), 0);
	EXPECT_EQ(pl_cmp(&p1, &p2), RV_EINVAL);
	EXPECT_EQ(pl_casecmp(&p1, &p2), 0);
	EXPECT_EQ(pl_cmp(&p1, &p3), RV_EINVAL);
	EXPECT_EQ(pl_cmp(&empty, &empty), 0);
	EXPECT_EQ(pl_cmp(&p1, nullptr), RV_EINVAL);
	struct pl nullp {
		nullptr, 9
	};
	EXPECT_EQ(pl_cmp(&p1, &nullp), RV_EINVAL);
	EXPECT_EQ(pl_casecmp(&nullp, &p1), RV_EINVAL);
}

TEST(Pl, SearchAndTrim)
{
	const char *text = "a=b;c=d";
	// The view stops after 5 of the 7 characters. A search that ran on to the terminator would
	// find 'd' and "c=d".
	struct pl pl {
		text, 5
	}; // "a=b;c"
	EXPECT_EQ(pl_strchr(&pl, ';'), text + 3);
	EXPECT_EQ(pl_strchr(&pl, 'd'), nullptr); // beyond the pl
	EXPECT_EQ(pl_strstr(&pl, ";c"), text + 3);
	EXPECT_EQ(pl_strstr(&pl, "c=d"), nullptr);
	// An empty needle matches at the start of the view; one longer than the view can never match.
	EXPECT_EQ(pl_strstr(&pl, ""), text);
	EXPECT_EQ(pl_strstr(&pl, "a=b;c=d;e"), nullptr);
	EXPECT_EQ(pl_strstr(nullptr, "a"), nullptr);
	// The byte at the pointer is 'a', so only the zero length keeps these searches from finding
	// it.
	struct pl empty {
		text, 0
	};
	EXPECT_EQ(pl_strchr(&empty, 'a'), nullptr);
	EXPECT_EQ(pl_strstr(&empty, "a"), nullptr);

	const char *padded = "  a b  ";
	struct pl t = mk(padded);
	EXPECT_EQ(pl_trim(&t), 0);
	EXPECT_EQ(pl_strcmp(&t, "a b"), 0);

	const char *blank = " \t\r\n\v\f";
	struct pl b = mk(blank);
	EXPECT_EQ(pl_trim(&b), 0);
	EXPECT_EQ(b.l, 0u);
	// Text that is all white space ends with length 0 while the pointer stays at the start of the
	// literal.
	EXPECT_EQ(b.p, blank);
	EXPECT_EQ(pl_trim(nullptr), RV_EINVAL);
}

TEST(Pl, CopiesAndAllocations)
{
	struct pl pl = mk("hello world");
	// Room for five characters and the terminator: the copy is cut to "hello" and still reports
	// success. Size 0 is an error, as not even the terminator fits.
	char buf[6];
	EXPECT_EQ(pl_strcpy(&pl, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "hello");
	EXPECT_EQ(pl_strcpy(&pl, buf, 0), RV_EINVAL);
	EXPECT_EQ(pl_strcpy(nullptr, buf, sizeof(buf)), RV_EINVAL);

	char *s = nullptr;
	ASSERT_EQ(pl_strdup(&s, &pl), 0);
	EXPECT_STREQ(s, "hello world");
	EXPECT_EQ(mem_nrefs(s), 1u);
	s = static_cast<char *>(mem_deref(s));
	struct pl nullp {
		nullptr, 1
	};
	EXPECT_EQ(pl_strdup(&s, &nullp), RV_EINVAL);

	struct pl d;
	ASSERT_EQ(pl_dup(&d, &pl), 0);
	EXPECT_NE(d.p, pl.p);
	EXPECT_EQ(pl_cmp(&d, &pl), 0);
	// Only the text was allocated, since d itself lives on the stack; the cast is needed because
	// the view's pointer is const.
	mem_deref(const_cast<char *>(d.p));

	struct pl *a = pl_alloc_str("sip:bob@example.com");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(pl_strcmp(a, "sip:bob@example.com"), 0);
	mem_deref(a); // releases the copy too (checked by the leak sanitizer)
	EXPECT_EQ(pl_alloc_str(nullptr), nullptr);

	struct mbuf *mb = mbuf_alloc(0);
	ASSERT_NE(mb, nullptr);
	ASSERT_EQ(mbuf_write_str(mb, "INVITE"), 0);
	// Six bytes were written, so position 2 leaves the last four for the view.
	mb->pos = 2;
	struct pl v;
	pl_set_mbuf(&v, mb);
	EXPECT_EQ(pl_strcmp(&v, "VITE"), 0);
	// End 6 minus position 8 would wrap to a huge unsigned length; the view must come out empty
	// instead.
	mb->pos = 8; // past the end
	pl_set_mbuf(&v, mb);
	EXPECT_EQ(v.l, 0u);
	mem_deref(mb);

	EXPECT_TRUE(pl_isset(&pl));
	EXPECT_FALSE(pl_isset(nullptr));
	struct pl zero {
		"x", 0
	};
	EXPECT_FALSE(pl_isset(&zero));
}

TEST(Str, Wrappers)
{
	// Null handling differs between the two: str_casecmp takes two nulls as equal, while str_cmp
	// returns 1 for them.
	EXPECT_EQ(str_casecmp(nullptr, nullptr), 0);
	EXPECT_EQ(str_casecmp("a", nullptr), 1);
	EXPECT_EQ(str_casecmp("ABC", "abc"), 0);
	EXPECT_LT(str_casecmp("a", "B"), 0);
	EXPECT_EQ(str_cmp(nullptr, nullptr), 1);
	EXPECT_EQ(str_cmp("a", "a"), 0);
	EXPECT_LT(str_cmp("a", "b"), 0);
	EXPECT_EQ(str_ncmp("abc", "abd", 2), 0);
	EXPECT_EQ(str_ncmp(nullptr, "a", 1), 1);
	EXPECT_EQ(str_str(nullptr, "a"), nullptr);
	EXPECT_STREQ(str_str("hello", "ll"), "llo");
	EXPECT_EQ(str_len(nullptr), 0u);
	EXPECT_EQ(str_len("four"), 4u);

	char buf[4] = "xyz";
	// The size counts the terminator, so 4 leaves room for three characters. With size 0 nothing
	// is written, not even a terminator.
	str_ncpy(buf, "abcdef", sizeof(buf));
	EXPECT_STREQ(buf, "abc");
	str_ncpy(buf, "q", 0); // nothing
	EXPECT_STREQ(buf, "abc");

	char *s = nullptr;
	ASSERT_EQ(str_x64dup(&s, 255), 0);
	EXPECT_STREQ(s, "00000000000000ff");
	mem_deref(s);
	ASSERT_EQ(str_dup(&s, "copy"), 0);
	EXPECT_STREQ(s, "copy");
	mem_deref(s);
	EXPECT_EQ(str_dup(&s, nullptr), RV_EINVAL);

	char eb[64];
	EXPECT_STREQ(str_error(RV_ECONNREFUSED, eb, sizeof(eb)), "Connection refused [61]");
	EXPECT_EQ(str_error(1, nullptr, 10), nullptr);
	EXPECT_EQ(str_error(1, eb, 0), nullptr);

	const char hex[] = "09afAFgz";
	// 'g' and 'z' give 0 just as '0' does; telling them apart takes ch_hexval.
	const uint8_t want[] = {0, 9, 10, 15, 10, 15, 0, 0};
	for (size_t i = 0; i < sizeof(want); ++i)
		EXPECT_EQ(ch_hex(hex[i]), want[i]) << hex[i];
}

TEST(Fmt, ParamGet)
{
	// A name must match a whole parameter, in either case, so "xtransport" is no hit. Blanks
	// around the name and value are dropped, and so are the quotes around a value.
	struct Case {
		const char *list;
		const char *name;
		bool found;
		const char *value;
	} cases[] = {
		{"user=x;transport=tcp", "transport", true, "tcp"},
		{"xtransport=tcp", "transport", false, nullptr},
		{"transport=udp;lr", "transport", true, "udp"},
		{";lr; transport = tls ;x=1", "transport", true, "tls"},
		{"a=1;b=\"x y\";c=2", "b", true, "x y"},
		{"a=1;b=2", "c", false, nullptr},
		{"maddr=10.0.0.1;ttl=5", "TTL", true, "5"},
	};
	for (const auto &c : cases) {
		struct pl list = mk(c.list);
		struct pl v {
			nullptr, 0
		};
		EXPECT_EQ(fmt_param_get(&list, c.name, &v), c.found) << c.list;
		if (c.found) {
			EXPECT_EQ(pl_strcmp(&v, c.value), 0) << c.list << " -> " << std::string(v.p ? v.p : "", v.l);
		}
	}
	struct pl list = mk("a=1");
	// Without a place for the value the call only tests for presence.
	EXPECT_TRUE(fmt_param_get(&list, "a", nullptr));
	EXPECT_FALSE(fmt_param_get(nullptr, "a", nullptr));
	EXPECT_FALSE(fmt_param_get(&list, nullptr, nullptr));
}

TEST(Fmt, HumanTimeAndTimestamp)
{
	// Units that are zero are left out, and the blank after a larger unit stays when nothing
	// follows, as in "1 min ". 172799 is one second short of two days.
	struct Case {
		uint32_t secs;
		const char *want;
	} cases[] = {
		{0, ""},
		{1, "1 sec"},
		{59, "59 secs"},
		{60, "1 min "},
		{7200, "2 hours "},
		{86400 + 3600 + 60 + 1, "1 day 1 hour 1 min 1 sec"},
		{172799, "1 day 23 hours 59 mins 59 secs"},
		{172800, "2 days "},
	};
	for (const auto &c : cases) {
		char *s = nullptr;
		ASSERT_EQ(base_sdprintf(&s, "%H", fmt_human_time, &c.secs), 0);
		EXPECT_STREQ(s, c.want) << c.secs;
		mem_deref(s);
	}

	char buf[32];
	ASSERT_EQ(base_snprintf(buf, sizeof(buf), "%H", fmt_timestamp, nullptr), 12);
	// The clock is not fixed, so only the shape is checked: 2+1+2+1+2+1+3 makes 12 characters. The
	// nulls skip the four captures.
	EXPECT_EQ(base_regex(buf, 12, "[0-9]2:[0-9]2:[0-9]2.[0-9]3", nullptr, nullptr, nullptr, nullptr), 0) << buf;
}

TEST(Text, AsciiCaseSpaceAndHexDigits)
{
	// Only ASCII letters fold; bytes above 0x7f and the neighbours of the
	// letter ranges stay as they are.
	const struct {
		const char *in;
		const char *lower;
		const char *trimmed;
	} cases[] = {
		{"", "", ""}, {"INVITE", "invite", "INVITE"},
		{" \t\r\n\v\fMiXeD 1@[`{ \t", " \t\r\n\v\fmixed 1@[`{ \t", "MiXeD 1@[`{"},
		{"\xc3\x84\xc3\x96 Gr\xc3\xbc\xc3\x9f", "\xc3\x84\xc3\x96 gr\xc3\xbc\xc3\x9f",
			"\xc3\x84\xc3\x96 Gr\xc3\xbc\xc3\x9f"},
		{"   ", "   ", ""}, {"a\x85", "a\x85", "a\x85"}, // not white space outside the C locale's class
	};
	for (const auto &c : cases) {
		EXPECT_EQ(str_lower(c.in), c.lower) << c.in;
		EXPECT_EQ(str_trim(c.in), c.trimmed) << c.in;
	}

	// "@" and "`", "[" and "{", and the two UTF-8 letters differ only in bit 0x20, so folding by
	// setting that bit without a range check would wrongly make them equal.
	const struct {
		const char *a;
		const char *b;
		bool equal;
		bool prefix; // b begins a
	} pairs[] = {
		{"Content-Length", "content-length", true, true},
		{"Content-Length", "CONTENT", false, true},
		{"Content", "Content-Length", false, false},
		{"@", "`", false, false},
		{"[", "{", false, false},
		{"\xc3\x84", "\xc3\xa4", false, false},
		{"", "", true, true},
		{"sip:x", "", false, true},
	};
	for (const auto &p : pairs) {
		EXPECT_EQ(str_iequal(p.a, p.b), p.equal) << p.a << " / " << p.b;
		EXPECT_EQ(str_istarts_with(p.a, p.b), p.prefix) << p.a << " / " << p.b;
	}

	// The digits and the bytes next to each digit range.
	const struct {
		// '\xb0' is '0' with the top bit set and is negative where char is signed, which would
		// upset a table lookup without a cast.
		char ch;
		int value;
	} digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1}, {'@', -1},
		{'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {'\xb0', -1}};
	for (const auto &d : digits) {
		EXPECT_EQ(ch_hexval(d.ch), d.value) << "byte " << int(static_cast<unsigned char>(d.ch));
		EXPECT_EQ(ch_hex(d.ch), d.value < 0 ? 0 : d.value) << "byte " << int(static_cast<unsigned char>(d.ch));
	}
}
