/*
 * Checks the reader of line-based "key value" settings: single lookups, typed getters, walks over
 * repeated keys, and the refusal of unclosed quotes. A test builds a configuration from literal
 * text, then asks for keys and compares the value or the error code. Lookups stop at the first
 * matching line, while conf_apply passes the value of each matching line to a handler until one
 * returns non-zero.
 */
#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Conf {
	struct conf *c = nullptr;

	explicit Conf(const char *text)
	{
		// EXPECT rather than ASSERT, because a fatal assertion returns from its function and
		// cannot be used in a constructor.
		EXPECT_EQ(conf_alloc_buf(&c, reinterpret_cast<const uint8_t *>(text), std::strlen(text)), 0);
	}
	~Conf() { mem_deref(c); }
};

// Folds value and error into one string so that a table needs a single column: a missing key gives
// "<2>", the number of RV_ENOENT. The value is built from pointer and length, as a pl carries no
// terminator.
std::string get(const Conf &conf, const char *key, int *err = nullptr)
{
	struct pl v {
		nullptr, 0
	};
	const int e = conf_get(conf.c, key, &v);
	if (err)
		*err = e;
	return e ? std::string("<") + std::to_string(e) + ">" : std::string(v.p, v.l);
}

} // namespace

TEST(Conf, KeyLookup)
{
	const Conf conf("sip_listen 0.0.0.0:5060\n"
			"# commented_key 1\n"
			"  indented\tvalue  trailing words\n"
			"SIP_CAFILE /etc/ssl/ca.pem\r\n"
			"empty_key\n"
			"quoted \"a b c\" rest\n"
			"module one.so\n"
			"module_path /usr/lib\n"
			"module two.so\n"
			"sip_listen 127.0.0.1:5070\n"
			"no_newline_at_end last");

	struct Case {
		const char *key;
		const char *want;
	} cases[] = {
		{"sip_listen", "0.0.0.0:5060"}, // first line, first value
		{"indented", "value"},          // blanks before the key, tab after it
		{"sip_cafile", "/etc/ssl/ca.pem"},
		{"quoted", "a b c"},
		{"module", "one.so"},
		{"module_path", "/usr/lib"},
		{"no_newline_at_end", "last"},
		{"commented_key", "<2>"},
		{"empty_key", "<2>"}, // no value on its line
		{"listen", "<2>"},    // only at the start of a line
		{"missing", "<2>"},
	};
	// Keys match without regard to case and as whole words: "module" skips nothing but its own
	// prefix twin module_path, and the carriage return after the sip_cafile value is not part of
	// it.
	for (const auto &c : cases)
		EXPECT_EQ(get(conf, c.key), c.want) << c.key;

	struct pl v;
	EXPECT_EQ(conf_get(nullptr, "k", &v), RV_EINVAL);
	EXPECT_EQ(conf_get(conf.c, nullptr, &v), RV_EINVAL);
	EXPECT_EQ(conf_get(conf.c, "k", nullptr), RV_EINVAL);
}

TEST(Conf, TypedGetters)
{
	const Conf conf("port 5060\n"
			"delay 12ms\n"
			"ratio -0.75\n"
			"b_true TRUE\nb_yes yes\nb_one 1\nb_on on\nb_zero 0\n"
			"long_name some-long-value\n");

	uint32_t u = 99;
	EXPECT_EQ(conf_get_u32(conf.c, "port", &u), 0);
	EXPECT_EQ(u, 5060u);
	EXPECT_EQ(conf_get_u32(conf.c, "delay", &u), 0); // non-digits read as 0, with success
	EXPECT_EQ(u, 0u);
	EXPECT_EQ(conf_get_u32(conf.c, "nope", &u), RV_ENOENT);

	double d = 0;
	EXPECT_EQ(conf_get_float(conf.c, "ratio", &d), 0);
	EXPECT_DOUBLE_EQ(d, -0.75);

	struct BoolCase {
		const char *key;
		bool want;
	} bools[] = {{"b_true", true}, {"b_yes", true}, {"b_one", true}, {"b_on", false}, {"b_zero", false}};
	for (const auto &c : bools) {
		// Starting from the opposite value shows that the getter stores a result. That matters for
		// "on", which reads as false with success, not as an error.
		bool b = !c.want;
		EXPECT_EQ(conf_get_bool(conf.c, c.key, &b), 0) << c.key;
		EXPECT_EQ(b, c.want) << c.key;
	}

	char buf[5];
	EXPECT_EQ(conf_get_str(conf.c, "long_name", buf, sizeof(buf)), 0);
	// Five bytes hold four characters and the terminator, so the value is cut to "some" and the
	// call still succeeds.
	EXPECT_STREQ(buf, "some");
	EXPECT_EQ(conf_get_str(conf.c, "long_name", buf, 0), RV_EINVAL);
	EXPECT_EQ(conf_get_str(conf.c, "nope", buf, sizeof(buf)), RV_ENOENT);
}

TEST(Conf, ApplyVisitsEveryLineInOrder)
{
	const Conf conf("module a.so\nmodule_x no\n  module b.so\n#module c.so\nmodule \"c d.so\"\nother 1\n");

	std::vector<std::string> seen;
	auto collect = [](const struct pl *val, void *arg) {
		static_cast<std::vector<std::string> *>(arg)->emplace_back(val->p, val->l);
		return 0;
	};
	EXPECT_EQ(conf_apply(conf.c, "module", collect, &seen), 0);
	// module_x and the commented line are passed over, the indented line counts, and the quoted
	// value arrives whole without its quotes.
	EXPECT_EQ(seen, (std::vector<std::string>{"a.so", "b.so", "c d.so"}));

	// The first non-zero handler result stops the walk.
	int calls = 0;
	auto stop = [](const struct pl *, void *arg) -> int {
		++*static_cast<int *>(arg);
		return RV_ECANCELED;
	};
	EXPECT_EQ(conf_apply(conf.c, "module", stop, &calls), RV_ECANCELED);
	EXPECT_EQ(calls, 1);

	// A key that never occurs is success for conf_apply, unlike the RV_ENOENT of conf_get.
	EXPECT_EQ(conf_apply(conf.c, "absent", collect, &seen), 0);
	EXPECT_EQ(conf_apply(conf.c, "module", nullptr, nullptr), RV_EINVAL);
}

// A value whose quote its line does not close is refused, naming the line;
// the keys around it still read.
TEST(Conf, UnclosedQuoteIsRefusedWithItsLine)
{
	struct Case {
		const char *text;
		const char *key;
		const char *log; // the warning, or null when the value reads
	} cases[] = {
		{"a 1\nname \"open value\nnext 2\n", "name", "on line 2\n"},
		{"a 1\r\nb 2\r\nname \"x\r\n", "name", "on line 3\n"},
		{"a 1\rname x\"\rnext \"y\"\r", "name", "on line 2\n"},
		{"name \"open at the end", "name", "on line 1\n"},
		{"a 1\nname \"open value\nnext 2\n", "next", nullptr},
		{"name \"closed \\\" inside\"\n", "name", nullptr},
	};
	for (const auto &c : cases) {
		const Conf conf(c.text);
		// Has to exist before the lookup, which is what prints the warning. The whole captured
		// text is compared, so a second warning from the same lookup would fail too.
		DbgCapture dbg;
		int err = 0;
		const std::string v = get(conf, c.key, &err);
		if (!c.log) {
			EXPECT_EQ(0, err) << c.text;
			continue;
		}
		EXPECT_EQ(RV_EBADMSG, err) << c.text;
		EXPECT_EQ("conf: unclosed quote in the value of name " + std::string(c.log), dbg.text()) << c.text;
		std::vector<std::string> seen;
		auto collect = [](const struct pl *val, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->emplace_back(val->p, val->l);
			return 0;
		};
		// The walk reports the same error as the lookup, and the handler is not called with a
		// partial value.
		EXPECT_EQ(RV_EBADMSG, conf_apply(conf.c, "name", collect, &seen)) << c.text;
		EXPECT_TRUE(seen.empty()) << c.text;
	}
}

TEST(Conf, Allocation)
{
	struct conf *c = nullptr;
	EXPECT_EQ(conf_alloc_buf(nullptr, reinterpret_cast<const uint8_t *>("a"), 1), RV_EINVAL);
	ASSERT_EQ(conf_alloc_buf(&c, nullptr, 0), 0); // an empty text
	struct pl v;
	EXPECT_EQ(conf_get(c, "a", &v), RV_ENOENT);
	// Released before c is reused, since the next allocation overwrites the pointer.
	mem_deref(c);

	// The text is copied: the caller's buffer may go away.
	std::string text = "key value\n";
	ASSERT_EQ(conf_alloc_buf(&c, reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0);
	text.assign(text.size(), 'x');
	ASSERT_EQ(conf_get(c, "key", &v), 0);
	EXPECT_EQ(std::string(v.p, v.l), "value");
	mem_deref(c);
}
