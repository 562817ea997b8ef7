// Contacts store, custom headers, STUN/TURN server URIs and RTP timestamp
// arithmetic.
#include <uacore/contact.h>
#include <uacore/log.h>

#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StunUri, Decode)
{
	struct Case {
		const char *in;
		int err;
		enum stunuri_scheme scheme;
		const char *host;
		uint16_t port;
		int proto;
	};
	// Protocol numbers are the IP ones, 17 for UDP and 6 for TCP. Without a transport parameter
	// the result is 17, and without a port it is 0. The scheme ignores case and IPv6 hosts lose
	// their brackets. In the two error rows the columns after the code are fillers that are not
	// compared.
	const Case cases[] = {
		{"stun:stun.example.org", 0, STUN_SCHEME_STUN, "stun.example.org", 0, 17},
		{"STUNS:198.51.100.1:5349", 0, STUN_SCHEME_STUNS, "198.51.100.1", 5349, 17},
		{"turn:turn.example.org:3478?transport=tcp", 0, STUN_SCHEME_TURN, "turn.example.org", 3478, 6},
		{"turns:[2001:db8::1]:443?transport=udp", 0, STUN_SCHEME_TURNS, "2001:db8::1", 443, 17},
		{"turn:turn.example.org:3478?transport=sctp", RV_EPROTONOSUPPORT, STUN_SCHEME_STUN, "", 0, 0},
		{"sip:turn.example.org", RV_ENOTSUP, STUN_SCHEME_STUN, "", 0, 0},
	};
	log_enable_stdout(false);
	for (const auto &c : cases) {
		struct pl pl;
		pl_set_str(&pl, c.in);
		struct stunuri *su = nullptr;
		EXPECT_EQ(c.err, stunuri_decode(&su, &pl)) << c.in;
		if (c.err) {
			// A failed decode must leave the pointer null, so there is nothing to release before
			// moving on.
			EXPECT_EQ(nullptr, su) << c.in;
			continue;
		}
		ASSERT_NE(nullptr, su) << c.in;
		EXPECT_EQ(c.scheme, su->scheme) << c.in;
		EXPECT_STREQ(c.host, su->host) << c.in;
		EXPECT_EQ(c.port, su->port) << c.in;
		EXPECT_EQ(c.proto, su->proto) << c.in;
		mem_deref(su);
	}
	struct pl bad;
	pl_set_str(&bad, "not a uri");
	struct stunuri *su = nullptr;
	// Text that is no URI at all just has to fail; the exact code is left open.
	EXPECT_NE(0, stunuri_decode(&su, &bad));
	EXPECT_EQ(RV_EINVAL, stunuri_decode(nullptr, &bad));
	log_enable_stdout(true);

	pl_set_str(&bad, "turn:t.example:3478?transport=tcp");
	ASSERT_EQ(0, stunuri_decode(&su, &bad));
	char buf[128];
	// %H takes a print function and its argument, so the decoded server can be formatted inside a
	// larger text.
	ASSERT_GT(base_snprintf(buf, sizeof(buf), "%H", stunuri_print, su), 0);
	EXPECT_STREQ("scheme=turn host='t.example' port=3478 proto=TCP", buf);
	mem_deref(su);
}

TEST(Timestamp, WrapsAndDuration)
{
	struct Case {
		uint32_t old_ts, new_ts;
		int wrap;
	};
	// 4294967040 is 2^32 - 256, so going to 256 is a short step of 512 forward across zero and
	// counts as +1; the reverse is -1. Going from 2000 to 1000 is backwards without crossing zero,
	// so it gives 0.
	const Case cases[] = {
		{4294967040u, 256, 1},
		{256, 4294967040u, -1},
		{1000, 2000, 0},
		{2000, 1000, 0},
		{5, 5, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.wrap, timestamp_wrap(c.new_ts, c.old_ts)) << c.old_ts << " -> " << c.new_ts;

	struct timestamp_recv ts = {};
	EXPECT_EQ(0u, timestamp_duration(&ts));
	EXPECT_EQ(0u, timestamp_duration(nullptr));
	// First is 100, last is 50 after one wrap: 2^32 + 50 - 100 = 4294967246.
	timestamp_set(&ts, 100);
	ts.last = 50;
	ts.num_wraps = 1;
	EXPECT_EQ(4294967246u, timestamp_duration(&ts));
	// The wrap count forms the upper 32 bits and the timestamp the lower ones. The next line
	// divides samples by clock rate: 20000 / 8000 = 2.5.
	EXPECT_EQ(0x100000007ull, timestamp_calc_extended(1, 7));
	EXPECT_DOUBLE_EQ(2.5, timestamp_calc_seconds(20000, 8000));
}

TEST(Contacts, BlockAccess)
{
	struct contacts *c = nullptr;
	ASSERT_EQ(RV_EINVAL, contact_init(nullptr));
	ASSERT_EQ(0, contact_init(&c));
	// With no matching entry and no wildcard, access is allowed. A null store answers the same
	// way.
	EXPECT_FALSE(contact_block_access(c, "sip:a@example.org"));
	EXPECT_FALSE(contact_block_access(nullptr, "sip:a@example.org"));

	ASSERT_EQ(0, contact_add(c, "sip:spam@example.org", ACCESS_BLOCK));
	ASSERT_EQ(0, contact_add(c, "sip:friend@example.org", ACCESS_ALLOW));
	ASSERT_EQ(0, contact_add(c, "sip:unset@example.org", ACCESS_UNKNOWN));
	EXPECT_TRUE(contact_block_access(c, "sip:spam@example.org"));
	// An entry without a mode blocks nothing by itself; the same address is asked again once the
	// wildcard exists.
	EXPECT_FALSE(contact_block_access(c, "sip:unset@example.org"));

	// The wildcard decides for the unknown and the unset, not for the
	// contacts with their own mode.
	ASSERT_EQ(0, contact_add(c, "sip:*@*", ACCESS_BLOCK));
	EXPECT_TRUE(contact_block_access(c, "sip:stranger@example.org"));
	EXPECT_TRUE(contact_block_access(c, "sip:unset@example.org"));
	// A missing address counts as unknown, so the wildcard decides it too.
	EXPECT_TRUE(contact_block_access(c, nullptr));
	EXPECT_FALSE(contact_block_access(c, "sip:friend@example.org"));
	mem_deref(c);
}

TEST(CustomHeaders, AddAndPrint)
{
	struct list hdrs = LIST_INIT;
	ASSERT_EQ(0, custom_hdrs_add(&hdrs, "X-Call-Info", "%s;id=%u", "rovuzo", 7u));
	ASSERT_EQ(0, custom_hdrs_add(&hdrs, "X-Empty", ""));
	// A size mismatch in the arguments adds nothing.
	EXPECT_NE(0, custom_hdrs_add(&hdrs, "X-Bad", "%u", static_cast<uint64_t>(1)));
	EXPECT_EQ(2u, list_count(&hdrs));
	// Headers added through this call carry the id -1.
	EXPECT_EQ(-1, static_cast<struct custom_hdr *>(hdrs.head->data)->id);

	char buf[128];
	ASSERT_GT(base_snprintf(buf, sizeof(buf), "%H", custom_hdrs_print, &hdrs), 0);
	// A header with an empty value is still printed, with the colon, the space and its line end.
	EXPECT_STREQ("X-Call-Info: rovuzo;id=7\r\nX-Empty: \r\n", buf);
	// The list head lives on the stack, but its entries were allocated by the add calls and must
	// be released here.
	list_flush(&hdrs);
}

} // namespace
