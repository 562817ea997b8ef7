/*
 * Exercises one formatting engine through each of its targets: handler, fixed buffer, allocated
 * string, stream and byte buffer. The helpers at the top supply print functions for %H, a Sink
 * that records what the engine delivers, and wrappers that pass argument lists with or without
 * size information. The tests go from conversions and argument checks to the targets, and end with
 * a SIP request that is printed into an mbuf and parsed back with base_regex.
 */
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/regex.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Size-checked print into a fixed buffer, as a string ("<-1>" on failure).
#define SP(...)                                                                                                        \
	([&] {                                                                                                         \
		char b_[512];                                                                                          \
		const int n_ = base_snprintf(b_, sizeof(b_), __VA_ARGS__);                                             \
		return n_ < 0 ? std::string("<-1>") : std::string(b_, static_cast<size_t>(n_));                        \
	}())

struct Point {
	int x;
	int y;
};

// Callback for %H: gets the current target and an untyped pointer, which must point to a Point.
// Returning the result of base_hprintf passes a target's failure on to the outer print.
int point_print(struct base_print_target *pt, const void *arg)
{
	const auto *p = static_cast<const Point *>(arg);
	return base_hprintf(pt, "(%d,%d)", p->x, p->y);
}

struct Segment {
	Point a;
	Point b;
};

// Prints through %H of its own: print targets nest.
int segment_print(struct base_print_target *pt, const void *arg)
{
	const auto *s = static_cast<const Segment *>(arg);
	return base_hprintf(pt, "%H-%H", point_print, &s->a, point_print, &s->b);
}

// Prints before it fails, so a test can tell that text delivered ahead of the error stays while
// text after it is missing.
int failing_print(struct base_print_target *pt, const void *arg)
{
	(void)arg;
	if (int err = base_hprintf(pt, "part"))
		return err;
	return RV_EPROTO;
}

// Collects everything the engine hands over.
struct Sink {
	std::string text;
	// Size of each accepted piece, in order of delivery; its length is also the count that
	// fail_after is compared with.
	std::vector<size_t> pieces;
	int fail_after = -1; // number of pieces accepted before failing

	static int handler(const char *p, size_t size, void *arg)
	{
		auto *s = static_cast<Sink *>(arg);
		// A negative fail_after accepts everything. With 2, the third call finds two recorded
		// pieces and is refused before anything is appended.
		if (s->fail_after >= 0 && static_cast<int>(s->pieces.size()) >= s->fail_after)
			return RV_EPIPE;
		s->text.append(p, size);
		s->pieces.push_back(size);
		return 0;
	}
};

// Arguments after fmt must be wrapped in BASE_ARGS, because base_vhprintf_s checks them against
// the conversions. The result is 0 or an error code, not a length.
int sink_print(Sink &sink, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = base_vhprintf_s(fmt, ap, Sink::handler, &sink);
	va_end(ap);
	return err;
}

// Hands over a bare argument list without BASE_ARGS, so here the conversions alone decide how
// arguments are read and must match them exactly.
std::string plain(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char b[256];
	const int n = base_vsnprintf(b, sizeof(b), fmt, ap);
	va_end(ap);
	return n < 0 ? std::string("<-1>") : std::string(b, static_cast<size_t>(n));
}

// Prints fmt with the caller's arguments nested through %v.
std::string nested(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	va_list aq;
	// %v takes a pointer to a va_list and reads from it, so it gets its own copy, which needs its
	// own va_end.
	va_copy(aq, ap);
	char b[256];
	// The 9 after the nested list shows that the outer arguments continue in the right place once
	// %v is done.
	const int n = base_snprintf(b, sizeof(b), "<%v|%d>", fmt, &aq, 9);
	va_end(aq);
	va_end(ap);
	return n < 0 ? std::string("<-1>") : std::string(b, static_cast<size_t>(n));
}

} // namespace

TEST(Fmt, Conversions)
{
	const struct pl via {
		"Via", 3
	};
	// A null pointer with a non-zero length: it has to print as nothing instead of reading four
	// bytes.
	const struct pl nullpl {
		nullptr, 4
	};
	const struct pl *nopl = nullptr;
	const char *nostr = nullptr;
	const void *noptr = nullptr;
	const uint8_t bytes[] = {0x01, 0xab};
	const Point pt{1, -2};
	const Segment seg{{0, 0}, {3, 4}};
	base_print_fn *nofn = nullptr;

	// The initializer formats all rows before the loop compares them, and the stored line number
	// identifies a failing row. Rules worth knowing: width counts the sign and the 0x prefix, so
	// %05d of -42 gives -0042 and %010p of 0xab gives 0x000000ab. Decimals are cut, not rounded:
	// %.2f of 0.999 gives 0.99. %.0f falls back to six decimals. The zero flag pads strings, nan
	// and a null pointer with spaces. An unknown conversion letter becomes '?' and takes no
	// argument, so %hd prints "?d".
	struct Row {
		std::string got;
		const char *want;
		int line;
	} rows[] = {
		{SP("100%%"), "100%", __LINE__},
		{SP("%5%"), "%", __LINE__},
		{SP("%c%c", 'o', 'k'), "ok", __LINE__},
		{SP("%3c|%-3c|", 'a', 'b'), "  a|b  |", __LINE__},
		{SP("%d %i", -42, 7), "-42 7", __LINE__},
		{SP("%05d", -42), "-0042", __LINE__},
		{SP("%-5d|", -42), "-42  |", __LINE__},
		{SP("%d", INT_MIN), "-2147483648", __LINE__},
		{SP("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808", __LINE__},
		{SP("%ld %zd", -5L, static_cast<ssize_t>(-6)), "-5 -6", __LINE__},
		{SP("%u", 4294967295u), "4294967295", __LINE__},
		{SP("%llu", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615", __LINE__},
		{SP("%zu", sizeof(uint32_t)), "4", __LINE__},
		{SP("%Lu", 5ULL), "5", __LINE__},
		{SP("%x %X", 255u, 255u), "ff FF", __LINE__},
		{SP("%08x", 255u), "000000ff", __LINE__},
		{SP("%-4x|", 255u), "ff  |", __LINE__},
		{SP("%llx", 0xdeadbeefcafeULL), "deadbeefcafe", __LINE__},
		{SP("%p", noptr), "(nil)", __LINE__},
		{SP("%8p", noptr), "   (nil)", __LINE__},
		{SP("%08p", noptr), "   (nil)", __LINE__},
		{SP("%p", reinterpret_cast<const void *>(0x1234)), "0x1234", __LINE__},
		{SP("%010p", reinterpret_cast<const void *>(0xab)), "0x000000ab", __LINE__},
		{SP("%f", 1.5), "1.500000", __LINE__},
		{SP("%F", 2.0), "2.000000", __LINE__},
		{SP("%.3f", 2.71828), "2.718", __LINE__},
		{SP("%.2f", 0.999), "0.99", __LINE__},
		{SP("%.0f", 1.5), "1.500000", __LINE__},
		{SP("%f", -0.25), "-0.250000", __LINE__},
		{SP("%8.2f", 3.14159), "    3.14", __LINE__},
		{SP("%08.2f", -3.5), "-0003.50", __LINE__},
		{SP("%-8.1f|", 3.5), "3.5     |", __LINE__},
		{SP("%12f", 1.0), "    1.000000", __LINE__}, // without '.' the digits are the width
		{SP("%.50f", 0.5), "0.500000000000000000000000000000000000000000", __LINE__},
		{SP("%f", 1e20), "100000000000000000000.000000", __LINE__},
		{SP("%f", 1.5f), "1.500000", __LINE__}, // float travels as double
		{SP("%f %f", INFINITY, -INFINITY), "inf inf", __LINE__},
		{SP("%05f", NAN), "  nan", __LINE__},
		{SP("%s", "abc"), "abc", __LINE__},
		{SP("%5s", "ab"), "   ab", __LINE__},
		{SP("%-5s|", "ab"), "ab   |", __LINE__},
		{SP("%05s", "ab"), "   ab", __LINE__},
		{SP("%.3s", "abcdef"), "abcdef", __LINE__}, // never cut
		{SP("[%s]", nostr), "[]", __LINE__},
		{SP("%r", &via), "Via", __LINE__},
		{SP("%6r|%-4r|", &via, &via), "   Via|Via |", __LINE__},
		{SP("[%r%r]", nopl, &nullpl), "[]", __LINE__},
		{SP("%b", "abcdef", static_cast<size_t>(3)), "abc", __LINE__},
		{SP("%5b", "abcdef", static_cast<size_t>(3)), "  abc", __LINE__},
		{SP("[%b]", nostr, static_cast<size_t>(3)), "[]", __LINE__},
		{SP("%w", bytes, sizeof(bytes)), "01ab", __LINE__},
		{SP("%W", bytes, sizeof(bytes)), "01AB", __LINE__},
		{SP("%6w|%06w|%-6w|", bytes, sizeof(bytes), bytes, sizeof(bytes), bytes, sizeof(bytes)),
			"  01ab|0001ab|01ab  |", __LINE__},
		{SP("%m", RV_ECONNREFUSED), "Connection refused [61]", __LINE__},
		{SP("%m", RV_EAGAIN), "Resource temporarily unavailable [35]", __LINE__},
		{SP("%H", point_print, &pt), "(1,-2)", __LINE__},
		{SP("<%H>", segment_print, &seg), "<(0,0)-(3,4)>", __LINE__},
		{SP("[%H]", nofn, &pt), "[]", __LINE__},
		{SP("[%j%J]", noptr, noptr), "[]", __LINE__},
		{SP("a%qb"), "a?b", __LINE__},
		{SP("a%hd", 5), "a?d", __LINE__},
		{SP("abc%"), "abc", __LINE__},
		{SP("abc%05"), "abc", __LINE__},
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.got, r.want) << "row at line " << r.line;
}

TEST(Fmt, NestedArgumentListsArePlain)
{
	// Inside a size-checked call the nested list carries no sizes.
	EXPECT_EQ(nested("%s=%d", "x", 5), "<x=5|9>");
	// A 64-bit value has to be read at its full width, or the outer 9 would not be the only thing
	// to check.
	EXPECT_EQ(nested("%llu", 7ULL), "<7|9>");
	const char *fmt = nullptr;
	va_list *vp = nullptr;
	// Either a missing format or a missing list makes %v print nothing.
	EXPECT_EQ(SP("[%v]", fmt, vp), "[]");
	// Plain mode throughout.
	EXPECT_EQ(plain("%s %u %r %c", "a", 1u, nullptr, 'z'), "a 1  z");
}

TEST(Fmt, SizeChecks)
{
	// 2^40 = 1099511627776 does not fit in 32 bits, so only a 64-bit conversion may accept it.
	const unsigned long long big = 1ULL << 40;

	// '%u' given a 64-bit argument: nothing printed for it.
	Sink s1;
	// The literal before the bad conversion has already been delivered when the error is found,
	// and the ";" after it is not.
	EXPECT_EQ(sink_print(s1, "x=%u;", BASE_ARGS(big)), RV_EOVERFLOW);
	EXPECT_EQ(s1.text, "x=");
	Sink s2;
	EXPECT_EQ(sink_print(s2, "x=%llu;", BASE_ARGS(big)), 0);
	EXPECT_EQ(s2.text, "x=1099511627776;");

	// Fewer arguments than conversions.
	Sink s3;
	// The first %s and the space go out before the second %s finds the list exhausted.
	EXPECT_EQ(sink_print(s3, "%s %s", BASE_ARGS("a")), RV_ENODATA);
	EXPECT_EQ(s3.text, "a ");

	// Each initializer prints at once and keeps only the error, so s1 can be shared although its
	// text goes on growing. The check compares kinds as well as sizes: a double and a 64-bit
	// integer both take eight bytes, yet %llu rejects 2.5 and %f rejects big.
	struct Case {
		int err;
		int line;
	} cases[] = {
		{sink_print(s1, "%d", BASE_ARGS(1.0)), __LINE__},            // double for int
		{sink_print(s1, "%f", BASE_ARGS(1)), __LINE__},              // int for double
		{sink_print(s1, "%s", BASE_ARGS(1)), __LINE__},              // int for a pointer
		{sink_print(s1, "%b", BASE_ARGS("ab", 2)), __LINE__},        // int length for size_t
		{sink_print(s1, "%H", BASE_ARGS(point_print, 1)), __LINE__}, // int argument of %H
		{sink_print(s1, "%s", BASE_ARGS(1.5)), __LINE__},            // double for a pointer
		{sink_print(s1, "%llu", BASE_ARGS(2.5)), __LINE__},          // double for int64
		{sink_print(s1, "%f", BASE_ARGS(big)), __LINE__},            // int64 for double
		{sink_print(s1, "%f", BASE_ARGS("x")), __LINE__},            // pointer for double
		{sink_print(s1, "%c", BASE_ARGS(big)), __LINE__},
		{sink_print(s1, "%m", BASE_ARGS(big)), __LINE__},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
		EXPECT_EQ(cases[i].err, RV_EOVERFLOW) << "line " << cases[i].line;

	// Second argument of a pair missing.
	EXPECT_EQ(sink_print(s1, "%w", BASE_ARGS("ab")), RV_ENODATA);
	// Extra arguments are ignored.
	Sink s4;
	EXPECT_EQ(sink_print(s4, "%d", BASE_ARGS(1, 2, 3)), 0);
	EXPECT_EQ(s4.text, "1");
	// The list macro accepts many arguments.
	EXPECT_EQ(SP("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8,
			  9, 0),
		"12345678901234567890");
}

TEST(Fmt, HandlerTarget)
{
	Sink s;
	// The handler is called five times, with "a", "1", "b", "xy" and "c".
	EXPECT_EQ(sink_print(s, "a%db%sc", BASE_ARGS(1, "xy")), 0);
	EXPECT_EQ(s.text, "a1bxyc");
	// literal runs are handed over whole, never character by character
	EXPECT_EQ(s.pieces, (std::vector<size_t>{1, 1, 1, 2, 1}));

	Sink f;
	// "one" and the first "-" are accepted; "two" is refused, and the handler's error becomes the
	// result of the whole print.
	f.fail_after = 2;
	EXPECT_EQ(sink_print(f, "one%stwo%sthree", BASE_ARGS("-", "-")), RV_EPIPE);
	EXPECT_EQ(f.text, "one-");

	// A print function's error ends printing.
	Sink h;
	EXPECT_EQ(sink_print(h, "<%H>after", BASE_ARGS(failing_print, nullptr)), RV_EPROTO);
	EXPECT_EQ(h.text, "<part");

	EXPECT_EQ(sink_print(s, nullptr, BASE_ARGS()), RV_EINVAL);
	EXPECT_EQ(_base_hprintf_s(nullptr, "x", BASE_ARGS()), RV_EINVAL);
	// A target is just a handler and its argument, so one can be built by hand and used with the
	// same call that print functions make.
	struct base_print_target pt {
		Sink::handler, &s
	};
	// The sink still holds the text of the first print.
	s.text.clear();
	EXPECT_EQ(base_hprintf(&pt, "%u-%u", 1u, 2u), 0);
	EXPECT_EQ(s.text, "1-2");
}

TEST(Fmt, FixedBufferTarget)
{
	// Room for three characters and the terminator.
	char b[4];
	// The six characters form a single piece that does not fit, so none of them is copied and the
	// buffer holds an empty string.
	EXPECT_EQ(base_snprintf(b, sizeof(b), "abcdef"), -1);
	EXPECT_STREQ(b, "");
	EXPECT_EQ(base_snprintf(b, sizeof(b), "abc"), 3);
	EXPECT_STREQ(b, "abc");
	// A piece is copied only when it fits whole.
	EXPECT_EQ(base_snprintf(b, sizeof(b), "ab%s", "cd"), -1);
	// "ab" fitted as a piece of its own; "cd" would need one byte more than is left, so it is
	// dropped whole.
	EXPECT_STREQ(b, "ab");
	EXPECT_EQ(base_snprintf(b, 0, "x"), -1);
	EXPECT_EQ(base_snprintf(nullptr, 4, "x"), -1);
	const char *nofmt = nullptr;
	// Even without a format the buffer is terminated, which replaces the "ab" left from before.
	EXPECT_EQ(base_snprintf(b, sizeof(b), nofmt), -1);
	EXPECT_STREQ(b, "");
	char one[1] = {'z'};
	// One byte is enough for empty text: the terminator takes it and the length is 0.
	EXPECT_EQ(base_snprintf(one, 1, ""), 0);
	EXPECT_EQ(one[0], '\0');
}

TEST(Fmt, AllocatedStringTarget)
{
	const std::string hundred(100, 'h');
	char *s = nullptr;
	// On success the caller holds the only reference to the string and releases it with mem_deref.
	ASSERT_EQ(base_sdprintf(&s, "%s", hundred.c_str()), 0);
	EXPECT_EQ(std::string(s), hundred);
	EXPECT_EQ(mem_nrefs(s), 1u);
	s = static_cast<char *>(mem_deref(s));

	// Empty text still yields a real string that must be released, not a null pointer.
	ASSERT_EQ(base_sdprintf(&s, ""), 0);
	EXPECT_STREQ(s, "");
	s = static_cast<char *>(mem_deref(s));

	// On an error nothing is returned and the block is released.
	EXPECT_EQ(base_sdprintf(&s, "%s%s", "abc"), RV_ENODATA);
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(base_sdprintf(nullptr, "x"), RV_EINVAL);
}

TEST(Fmt, StreamTarget)
{
	FILE *f = std::tmpfile();
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(base_fprintf(f, "%s %u\n", "line", 7u), 7);
	// A stream open for both writing and reading must be repositioned between the two; this also
	// goes back to the start of the line.
	std::rewind(f);
	char b[32] = {};
	ASSERT_NE(std::fgets(b, sizeof(b), f), nullptr);
	EXPECT_STREQ(b, "line 7\n");
	std::fclose(f);
	EXPECT_EQ(base_fprintf(nullptr, "x"), -1);
	const char *nofmt = nullptr;
	EXPECT_EQ(base_fprintf(stdout, nofmt), -1);
}

TEST(Fmt, ByteBufferTarget)
{
	struct mbuf *mb = mbuf_alloc(0);
	ASSERT_NE(mb, nullptr);
	ASSERT_EQ(mbuf_write_str(mb, "0123456789"), 0);
	// Printing writes at pos and overwrites what is there. From 3, "ab" replaces "34" and moves
	// pos to 5, while end stays at 10 because the text stays inside the old data.
	mb->pos = 3;
	EXPECT_EQ(mbuf_printf(mb, "%s", "ab"), 0);
	EXPECT_EQ(mb->pos, 5u);
	EXPECT_EQ(mb->end, 10u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(mb->buf), mb->end), "012ab56789");

	// Growth beyond the first capacity.
	mb->pos = mb->end;
	const std::string big(3000, 'x');
	EXPECT_EQ(mbuf_printf(mb, "%s", big.c_str()), 0);
	EXPECT_EQ(mb->end, 3010u);

	// size() returns a size_t, which is wider than %u accepts on a 64-bit host; %zu is the
	// matching conversion.
	EXPECT_EQ(mbuf_printf(mb, "%u", big.size()), RV_EOVERFLOW);
	EXPECT_EQ(mbuf_printf(nullptr, "x"), RV_EINVAL);
	mem_deref(mb);
}

namespace {

// Holds pointers only, so the texts must outlive it. user carries its length and needs no
// terminator, while host is printed with %s and does.
struct SipUri {
	struct pl user;
	const char *host;
	uint16_t port;
};

int uri_print(struct base_print_target *pt, const void *arg)
{
	const auto *u = static_cast<const SipUri *>(arg);
	return base_hprintf(pt, "sip:%r@%s:%u", &u->user, u->host, static_cast<unsigned>(u->port));
}

// Copies by length, since a pl points into a larger text and has no terminator of its own.
std::string s(const struct pl &pl)
{
	return std::string(pl.p, pl.l);
}

} // namespace

// Builds a request with the size-checked printer and takes it apart again
// with the pattern matcher.
TEST(Fmt, SipRequestRoundTrip)
{
	const SipUri to{{"bob", 3}, "biloxi.example.com", 5060};
	const struct pl display {
		"Alice Liddell", 13
	};
	// %w prints two hex digits a byte, so these eight become the 16 characters compared further
	// down.
	const uint8_t callid[] = {0xa8, 0x4b, 0x4c, 0x76, 0xe6, 0x67, 0x10, 0x0f};
	const char body[] = "v=0\r\no=- 1 1 IN IP4 192.0.2.4\r\n";
	// Nine hex digits; %016llx pads them with seven zeros, which gives the branch a fixed length.
	const uint64_t branch = 0x776a5d4d5ULL;

	struct mbuf *mb = mbuf_alloc(0);
	ASSERT_NE(mb, nullptr);
	// Errors are ORed together, so the sum only tells whether any print failed, not which code it
	// returned.
	int err = 0;
	err |= mbuf_printf(mb, "%s %H SIP/2.0\r\n", "INVITE", uri_print, &to);
	err |= mbuf_printf(mb, "Via: SIP/2.0/%s %s:%u;branch=z9hG4bK%016llx\r\n", "UDP", "192.0.2.4", 5060u,
		static_cast<unsigned long long>(branch));
	err |= mbuf_printf(mb, "From: \"%r\" <sip:alice@atlanta.example.com>;tag=%x\r\n", &display, 1928301774u);
	err |= mbuf_printf(mb, "To: <%H>\r\n", uri_print, &to);
	err |= mbuf_printf(mb, "Call-ID: %w@%s\r\n", callid, sizeof(callid), "atlanta.example.com");
	err |= mbuf_printf(mb, "CSeq: %u %s\r\n", 314159u, "INVITE");
	err |= mbuf_printf(mb, "Max-Forwards: %d\r\n", 70);
	// sizeof counts the terminator of body, hence the - 1. The subtraction keeps the type size_t,
	// which both %zu and the length of %b require.
	err |= mbuf_printf(mb, "Content-Length: %zu\r\n\r\n%b", sizeof(body) - 1, body, sizeof(body) - 1);
	ASSERT_EQ(err, 0);

	// Printing left pos at the end; moving it back makes msg cover the whole request.
	mb->pos = 0;
	struct pl msg;
	pl_set_mbuf(&msg, mb);

	struct pl method, ruri, ver;
	// Each bracket expression fills the next pl in order, while the text between them has to match
	// literally.
	ASSERT_EQ(base_regex(msg.p, msg.l, "[A-Z]+ [^ ]+ SIP/[0-9.]+\r\n", &method, &ruri, &ver), 0);
	EXPECT_EQ(method.p, msg.p); // request line first
	EXPECT_EQ(s(method), "INVITE");
	EXPECT_EQ(s(ruri), "sip:bob@biloxi.example.com:5060");
	EXPECT_EQ(s(ver), "2.0");

	// Split the header lines.
	const char *p = ver.p + ver.l + 2;
	const char *end = msg.p + msg.l;
	std::vector<std::pair<std::string, struct pl>> hdrs;
	// Each round takes one header line from p. The last class takes all CR and LF bytes in a row:
	// two after an ordinary header, four when the blank line follows. This relies on the body not
	// starting with CR or LF.
	for (;;) {
		struct pl name, val, crlf;
		if (base_regex(p, static_cast<size_t>(end - p), "[^:\r\n]+:[ \t]*[^\r\n]*[\r\n]+", &name, nullptr, &val,
			    &crlf))
			break;
		// The matcher may find its match further on, so this makes sure that no bytes were
		// skipped.
		ASSERT_EQ(name.p, p); // lines follow each other
		hdrs.emplace_back(s(name), val);
		// Must come before the test for the blank line, so that p points at the body when the loop
		// ends.
		p = crlf.p + crlf.l;
		if (crlf.l == 4)
			break; // blank line: the body follows
	}
	// The checks below pick headers by position, in the order in which they were printed.
	ASSERT_EQ(hdrs.size(), 7u);

	struct pl transport, host, port, br;
	ASSERT_EQ(base_regex(hdrs[0].second.p, hdrs[0].second.l, "SIP/2.0/[A-Z]+ [^:]+:[0-9]+;branch=[^;]+", &transport,
			  &host, &port, &br),
		0);
	EXPECT_EQ(s(transport), "UDP");
	EXPECT_EQ(s(host), "192.0.2.4");
	EXPECT_EQ(pl_u32(&port), 5060u);
	// The prefix z9hG4bK has 7 characters and the padded number 16; the prefix is cut off before
	// the hex value is read.
	EXPECT_EQ(br.l, 7u + 16u);
	struct pl brhex {
		br.p + 7, br.l - 7
	};
	EXPECT_EQ(pl_x64(&brhex), branch);

	struct pl dname, tag;
	// The name is printed in quotes, but the capture holds only the text between them, including
	// its space. The null pointer skips the URI.
	ASSERT_EQ(base_regex(hdrs[1].second.p, hdrs[1].second.l, "[~ <]+ <[^>]+>;tag=[0-9a-f]+", &dname, nullptr, &tag),
		0);
	EXPECT_EQ(s(dname), "Alice Liddell");
	EXPECT_EQ(pl_x64(&tag), 1928301774u);

	struct pl turi;
	ASSERT_EQ(base_regex(hdrs[2].second.p, hdrs[2].second.l, "<[^>]+>", &turi), 0);
	EXPECT_EQ(s(turi), s(ruri));

	EXPECT_EQ(s(hdrs[3].second), "a84b4c76e667100f@atlanta.example.com");

	struct pl seq, cmethod;
	ASSERT_EQ(base_regex(hdrs[4].second.p, hdrs[4].second.l, "[0-9]+ [A-Z]+", &seq, &cmethod), 0);
	EXPECT_EQ(pl_u32(&seq), 314159u);
	EXPECT_EQ(pl_cmp(&cmethod, &method), 0);

	EXPECT_EQ(hdrs[5].first, "Max-Forwards");
	EXPECT_EQ(pl_u32(&hdrs[5].second), 70u);

	EXPECT_EQ(hdrs[6].first, "Content-Length");
	const uint32_t clen = pl_u32(&hdrs[6].second);
	// p now stands at the body, so the announced length must equal the bytes that remain. As an
	// ASSERT it also stops the next line from reading past the message.
	ASSERT_EQ(clen, static_cast<size_t>(end - p));
	EXPECT_EQ(std::string(p, clen), body);

	// Released last, because msg and the pieces matched from it point into this buffer.
	mem_deref(mb);
}
