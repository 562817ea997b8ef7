// Content types and header parameters.
#include <base/errnum.h>
#include <base/msg.h>
#include <base/regex.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies by length, since the view need not end in a zero byte. A null pointer becomes an empty
// string.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// The result points into the caller's string, which must outlive it and stay unchanged. Passing a
// temporary would leave the view dangling.
struct pl mkpl(const std::string &s)
{
	return {s.data(), s.size()};
}

} // namespace

TEST(MsgCtype, Decode)
{
	// Whitespace before the type and around the slash is dropped, while params keeps everything
	// after the subtype, separator and leading space included. "x text/plain" fails because only
	// whitespace may stand between the type and the slash.
	struct {
		const char *text;
		int err;
		const char *type, *subtype, *params;
	} cases[] = {
		{"application/sdp", 0, "application", "sdp", ""},
		{"  text / plain;charset=utf-8", 0, "text", "plain", ";charset=utf-8"},
		{"\t\r\nmultipart/mixed ; boundary=x", 0, "multipart", "mixed", " ; boundary=x"},
		{"application/pidf+xml", 0, "application", "pidf+xml", ""},
		{"x text/plain", RV_EBADMSG, "", "", ""},
		{";text/plain", RV_EBADMSG, "", "", ""},
		{"text", RV_EBADMSG, "", "", ""},
		{"text/", RV_EBADMSG, "", "", ""},
		{"text/;a=b", RV_EBADMSG, "", "", ""},
		{"/plain", RV_EBADMSG, "", "", ""},
		{"", RV_EBADMSG, "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string t = c.text;
		const struct pl in = mkpl(t);
		struct msg_ctype ct;
		ASSERT_EQ(c.err, msg_ctype_decode(&ct, &in));
		// The fields are compared only after a successful decode.
		if (c.err)
			continue;
		EXPECT_EQ(c.type, str(ct.type));
		EXPECT_EQ(c.subtype, str(ct.subtype));
		EXPECT_EQ(c.params, str(ct.params));
	}

	struct msg_ctype ct;
	const struct pl lit = PL("a/b");
	EXPECT_EQ(RV_EINVAL, msg_ctype_decode(nullptr, &lit));
	EXPECT_EQ(RV_EINVAL, msg_ctype_decode(&ct, nullptr));
}

// The scanner reads content types as the pattern form does, on random
// texts.
TEST(MsgCtype, AgreesWithThePatternForm)
{
	static const char kAlphabet[] = " \t\r\n;/=abx+";
	// A fixed seed gives the same texts on every run, so a failure can be repeated. The generator
	// returns the upper bits because the low bits of such a sequence repeat after short periods.
	uint32_t seed = 99;
	auto next = [&seed] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 16;
	};
	for (int n = 0; n < 20000; ++n) {
		std::string t;
		const size_t len = next() % 16;
		// The modulus leaves out the string's terminating zero. The alphabet is mostly separators,
		// so short texts often hit the edges of the grammar.
		for (size_t i = 0; i < len; ++i)
			t += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
		SCOPED_TRACE(t);
		const struct pl in = mkpl(t);

		struct pl caps[6];
		// The first capture is the leading whitespace, possibly empty, and it must start at the
		// text's first byte. The pattern may match further in: in "x text/plain" it starts at the
		// space, and such a text has to be refused.
		const bool want = !base_regex_caps(in.p, in.l,
					  "[ \t\r\n]*[^ \t\r\n;/]+[ \t\r\n]*/[ \t\r\n]*[^ \t\r\n;]+[^]*", caps, 6) &&
				  caps[0].p == in.p;
		struct msg_ctype ct;
		ASSERT_EQ(want ? 0 : RV_EBADMSG, msg_ctype_decode(&ct, &in));
		if (want) {
			ASSERT_EQ(str(caps[1]), str(ct.type));
			ASSERT_EQ(str(caps[4]), str(ct.subtype));
			ASSERT_EQ(str(caps[5]), str(ct.params));
		}
	}
}

TEST(MsgCtype, Compare)
{
	const struct pl lit = PL("Application/SDP;version=2");
	struct msg_ctype ct;
	ASSERT_EQ(0, msg_ctype_decode(&ct, &lit));
	EXPECT_TRUE(msg_ctype_cmp(&ct, "application", "sdp"));
	EXPECT_TRUE(msg_ctype_cmp(&ct, "APPLICATION", "Sdp"));
	// The whole name must match: "sd" is a prefix of "sdp" and is not enough. Case is ignored, as
	// the two checks above show.
	EXPECT_FALSE(msg_ctype_cmp(&ct, "application", "sd"));
	EXPECT_FALSE(msg_ctype_cmp(&ct, "text", "sdp"));
	EXPECT_FALSE(msg_ctype_cmp(nullptr, "application", "sdp"));
	EXPECT_FALSE(msg_ctype_cmp(&ct, nullptr, "sdp"));
	EXPECT_FALSE(msg_ctype_cmp(&ct, "application", nullptr));
}

TEST(MsgParam, Exists)
{
	// "username" comes before "user" so that a search which stops at the first prefix hit would
	// report the wrong place.
	const std::string list = ";tag=1928301774; lr ;username=bob;user;x";
	struct {
		const char *name;
		int err;
		const char *view; // from ';' to the end of the name
	} cases[] = {
		{"tag", 0, ";tag"},
		{"TAG", 0, ";tag"},
		{"lr", 0, "; lr"},
		{"user", 0, ";user"}, // after the longer "username"
		{"username", 0, ";username"},
		{"x", 0, ";x"}, // flag at the very end
		{"ta", RV_ENOENT, ""},
		{"branch", RV_ENOENT, ""},
	};
	const struct pl in = mkpl(list);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct pl v = PL_INIT;
		EXPECT_EQ(c.err, msg_param_exists(&in, c.name, &v));
		if (!c.err) {
			EXPECT_EQ(c.view, str(v));
		}
	}

	// With only the longer name present, the shorter one must not be found.
	const struct pl only_long = PL(";username=bob");
	struct pl v;
	EXPECT_EQ(RV_ENOENT, msg_param_exists(&only_long, "user", &v));
	EXPECT_EQ(RV_EINVAL, msg_param_exists(nullptr, "user", &v));
	EXPECT_EQ(RV_EINVAL, msg_param_exists(&in, nullptr, &v));
	EXPECT_EQ(RV_EINVAL, msg_param_exists(&in, "user", nullptr));
}

TEST(MsgParam, Decode)
{
	// Covers blanks around the equals sign, a flag, a quoted value and an empty value. Inside
	// quotes a semicolon doesn't end the value; the outer quotes are removed, but the backslashes
	// stay in the result.
	const std::string list = ";tag = 1928301774;lr;branch=z9hG4bK776asdhds ;reason=\"a; b \\\"c\\\"\";ttl=;"
				 "expires=\t3600";
	struct {
		const char *name;
		int err;
		const char *value;
	} cases[] = {
		{"tag", 0, "1928301774"}, {"Branch", 0, "z9hG4bK776asdhds"}, {"reason", 0, "a; b \\\"c\\\""},
		{"expires", 0, "3600"}, {"lr", RV_ENOENT, ""},   // a flag has no value
		{"ttl", RV_ENOENT, ""},                          // empty value
		{"ta", RV_ENOENT, ""}, {"[^;]*", RV_ENOENT, ""}, // taken literally
	};
	const struct pl in = mkpl(list);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts out empty, so a successful decode has to fill the view for the comparison to
		// hold.
		struct pl v = PL_INIT;
		EXPECT_EQ(c.err, msg_param_decode(&in, c.name, &v));
		if (!c.err) {
			EXPECT_EQ(c.value, str(v));
		}
	}

	// A flag is found by presence but has no value.
	struct pl v;
	EXPECT_EQ(0, msg_param_exists(&in, "lr", &v));

	// A name longer than the pattern buffer is cut, so the whole name is
	// not found, and nothing reads past the buffer.
	const std::string longname(200, 'n');
	const std::string longlist = ";" + longname + "=v";
	const struct pl lpl = mkpl(longlist);
	EXPECT_EQ(RV_ENOENT, msg_param_decode(&lpl, longname.c_str(), &v));
	EXPECT_EQ(RV_EINVAL, msg_param_decode(nullptr, "tag", &v));
}
