#include <base/errnum.h>
#include <base/pl.h>
#include <base/regex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

} // namespace

TEST(Regex, MatchesAndCaptures)
{
	struct Case {
		const char *pattern;
		const char *text;
		int err;
		std::vector<std::string> caps;
	} cases[] = {
		{"[^:]+:[ ]*[^ ]+", "Via: SIP/2.0", 0, {"Via", " ", "SIP/2.0"}},
		{"tel:[0-9]+;[^=]+", "TEL:12345;ext", 0, {"12345", "ext"}},
		{"[0-9]3", "12345", 0, {"123"}},
		{"[0-9]3", "12", RV_ENOENT, {}},
		{"[a-z]+", "!!abc", 0, {"abc"}},
		{"[a-z]*a", "aaa", RV_ENOENT, {}}, // no backtracking
		{"[~ ]+", "\"a b\" c", 0, {"a b"}},
		{"[~ ]+", "\"a\\\" b\" c", 0, {"a\\\" b"}}, // escaped quote stays inside
		{"[~ ]+", "x\\ y z", 0, {"x\\ y"}},         // backslash pair taken whole
		{"[~ ]+", "\"open quote", 0, {"\"open quote"}},
		{"[^ ]+", "\"a b\"", 0, {"\"a"}}, // only '~' understands quotes
		{"a", "", RV_ENOENT, {}},
		{"", "", 0, {}},
		{"", "abc", 0, {}},
		{"[a]*", "", RV_ENOENT, {}},
		{"[A-Z]+", "sip", 0, {"sip"}}, // class letters without case
		{"SIP/[0-9.]+", "sip/2.0", 0, {"2.0"}},
		{"[-a]+", "-a-b", 0, {"-a-"}},
		{"[a-c-]+", "ab-cd", 0, {"ab-c"}}, // '-' before ']' is plain
		{"[a-c-e]+", "b-ed", 0, {"b-e"}},  // '-' after a range is plain
		{"[\\]]+", "x]]y", 0, {"]]"}},     // escaped ']'
		{"[\\^a]+", "^a^b", 0, {"^a^"}},   // escaped '^' is not negation
		{"a\\[b", "xA[B", 0, {}},          // escaped literal '['
		{"[0-9]+\\\\", "12\\", 0, {"12"}}, // escaped backslash
		{"[ ]*x", "yx", 0, {""}},          // empty run at the matching position
		{"[ ]*x", "   y x", 0, {" "}},
		{"[0-9]1[a-z]2", "1a2bc", 0, {"2", "bc"}},
		{"x[0-9]*", "x", 0, {""}}, // a class may match an empty run at the end
		{"x[0-9]*y", "x12", RV_ENOENT, {}},
	};

	for (const auto &c : cases) {
		struct pl caps[4] = {};
		const int err = base_regex_caps(c.text, std::strlen(c.text), c.pattern, caps, 4);
		EXPECT_EQ(err, c.err) << c.pattern << " on " << c.text;
		if (err || c.err)
			continue;
		for (size_t i = 0; i < c.caps.size(); ++i)
			EXPECT_EQ(str(caps[i]), c.caps[i]) << c.pattern << " capture " << i;
	}
}

TEST(Regex, VariadicCapturesAndSkips)
{
	const char *line = "Content-Length: 123\r\n";
	struct pl name, value;
	ASSERT_EQ(base_regex(line, std::strlen(line), "[^:]+:[ \t]*[0-9]+", &name, nullptr, &value), 0);
	EXPECT_EQ(str(name), "Content-Length");
	EXPECT_EQ(str(value), "123");
	EXPECT_EQ(pl_u32(&value), 123u);

	// Captures point into the searched text, never into a copy.
	EXPECT_EQ(name.p, line);
	EXPECT_EQ(value.p, line + 16);

	// A text that is not terminated: the length bounds the search.
	const char buf[] = {'a', 'b', 'c', 'd'};
	struct pl run;
	ASSERT_EQ(base_regex(buf, 2, "[a-z]+", &run), 0);
	EXPECT_EQ(str(run), "ab");
}

TEST(Regex, MalformedPatterns)
{
	std::string many = "[";
	for (int i = 0; i < 65; ++i)
		many += static_cast<char>(0xa0 + i); // no special characters
	many += "]+";
	std::string sixtyfour = "[";
	for (int i = 0; i < 64; ++i)
		sixtyfour += static_cast<char>(0xa0 + i);
	sixtyfour += "]+";
	// 64 single characters, then one range too many
	std::string ranges = "[";
	for (int i = 0; i < 65; ++i)
		ranges += "a-b";
	ranges += "]+";

	struct Case {
		std::string pattern;
		int err;
	} cases[] = {
		{"[abc", RV_EINVAL},
		{"[abc]", RV_EINVAL},
		{"[abc]0", RV_EINVAL},
		{"[abc]x", RV_EINVAL},
		{"x[a]", RV_EINVAL},
		{"[a\\", RV_EINVAL},
		{"[a\\]", RV_EINVAL},
		{"ab\\", RV_EINVAL},
		{many, RV_EINVAL},
		{ranges, RV_EINVAL},
		{sixtyfour, RV_ENOENT},
		{"[abc]9", RV_ENOENT},
		{"[a-", RV_EINVAL},
		{"[]*", 0},
		{"[^]+", 0},
	};
	const char *text = "some text";
	for (const auto &c : cases) {
		struct pl caps[2];
		EXPECT_EQ(base_regex_caps(text, std::strlen(text), c.pattern.c_str(), caps, 2), c.err) << c.pattern;
		// A malformed pattern is refused whatever the text, even an empty one.
		if (c.err == RV_EINVAL) {
			EXPECT_EQ(base_regex_caps("", 0, c.pattern.c_str(), caps, 2), RV_EINVAL) << c.pattern;
		}
	}

	EXPECT_EQ(base_regex(nullptr, 0, "a"), RV_EINVAL);
	EXPECT_EQ(base_regex("a", 1, nullptr), RV_EINVAL);
}

TEST(Regex, ClassRunStopsAtCountAndTextEnd)
{
	// A run stops at the count's maximum, and a later element never takes
	// characters back from it.
	const char *text = "abcdef";
	struct pl a, b;
	ASSERT_EQ(base_regex(text, 6, "[a-z]2[a-z]+", &a, &b), 0);
	EXPECT_EQ(str(a), "ab");
	EXPECT_EQ(str(b), "cdef");

	// The search moves on when a start position fails.
	const char *hdr = "x: y\r\nTo: <sip:b@h>\r\n";
	struct pl uri;
	ASSERT_EQ(base_regex(hdr, std::strlen(hdr), "To: <[^>]+>", &uri), 0);
	EXPECT_EQ(str(uri), "sip:b@h");
}
