// Checks on call targets that run before anything is built: header-safe
// dial targets and the REFER targets a call may be transferred to.
#include "../src/call/call_int.h"

#include <base/pl.h>
#include <uacore/call.h>
#include <uacore/ua_call.h>

#include <gtest/gtest.h>

// The table pins three rules: a CR or LF anywhere refuses the target, angle brackets may appear as
// at most one pair, and that pair must open before it closes. So a display name in quotes and
// parameters after the bracket pass, but "<sip:a@b>;x=>" fails on its second closing bracket.
TEST(CallTarget, HeaderSafety)
{
	struct Case {
		const char *target;
		bool safe;
	} cases[] = {
		{"sip:bob@example.com", true},
		{"bob", true},
		{"<sip:bob@example.com>", true},
		{"\"Bob\" <sip:bob@example.com>;tag=1", true},
		{"sip:bob@example.com\r\nX-Evil: 1", false},
		{"sip:bob@example.com\nX", false},
		{"sip:bob@example.com\rX", false},
		{"sip:bob@ex>ample.com", false},
		{"<sip:bob@ex<ample.com>", false},
		{"<sip:a@b><sip:c@d>", false},
		{"<sip:bob@example.com", false},
		{"sip:bob@example.com>", false},
		{"<sip:a@b>;x=>", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ua_target_is_safe(c.target), c.safe) << c.target;
	EXPECT_FALSE(ua_target_is_safe(nullptr));
	// A NUL ends the text: what follows never reaches a header.
	const char nul[] = "sip:bob@example.com\0\r\nX: y";
	EXPECT_TRUE(ua_target_is_safe(nul));
}

TEST(CallTarget, ReferTargets)
{
	// Schemes match in any letter case. Replaces, also in any case, is the one header these cases
	// let through, and adding a second header such as Route refuses the whole target.
	struct Case {
		const char *value;
		bool ok;
	} cases[] = {
		{"<sip:carol@example.com>", true},
		{"sips:carol@example.com", true},
		{"<tel:+15551234>", true},
		{"<SIP:carol@example.com>", true},
		{"<sip:carol@example.com?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>", true},
		{"<sip:carol@example.com?replaces=x>", true},
		{"<http://example.com/x>", false},
		{"<sip:carol@example.com?Subject=hi>", false},
		{"<sip:carol@example.com?Replaces=x&Route=%3Csip:evil%3E>", false},
		{"<sip:carol@example.com?Contact=x>", false},
		{"", false},
		{"garbage", false},
	};
	for (const auto &c : cases) {
		struct pl pl;
		pl_set_str(&pl, c.value);
		EXPECT_EQ(call_refer_target_ok(&pl), c.ok) << c.value;
	}
	EXPECT_FALSE(call_refer_target_ok(nullptr));
}

TEST(CallTarget, ReplacesValueEscaping)
{
	// The separators ; = & and @ must be escaped, or the value would be split when the URI is
	// parsed. The percent sign becomes %25 too, so decoding gives back the original text.
	struct Case {
		const char *in;
		const char *out;
	} cases[] = {
		{"a84b4c76e66710@pc33.atlanta.example.com", "a84b4c76e66710%40pc33.atlanta.example.com"},
		{"1-2_3.4!~*'()", "1-2_3.4!~*'()"},
		{"x;to-tag=1&y=2", "x%3Bto-tag%3D1%26y%3D2"},
		{"sp ace<>\"%?", "sp%20ace%3C%3E%22%25%3F"},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.out, call_hvalue_escape(c.in)) << c.in;
	EXPECT_EQ("", call_hvalue_escape(nullptr));
}

TEST(CallState, Names)
{
	// Position equals the enum's numeric value, so inserting a state in the middle breaks this
	// test.
	const char *const want[] = {
		"IDLE", "INCOMING", "OUTGOING", "RINGING", "EARLY", "ESTABLISHED", "TERMINATED", "TRANSFER", "UNKNOWN"};
	for (uint32_t i = 0; i <= 8; ++i)
		EXPECT_STREQ(call_statename(static_cast<enum call_state>(i)), want[i]) << i;
	// Value 9 is one past the last state and gets the fallback text, which differs from the real
	// state "UNKNOWN" at 8.
	EXPECT_STREQ(call_statename(static_cast<enum call_state>(9)), "???");
}
