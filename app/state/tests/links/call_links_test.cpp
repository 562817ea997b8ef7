/*
 * Runs three table-driven tests over the functions that read a link's scheme, find its capture
 * option and reduce it to something a line can dial. The tests share no state, and each row is
 * judged alone, so rows can be added or moved freely. The failure text carries the link, which is
 * how a broken row is found.
 */
#include <rovuzo/app/links/call_links.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using Mode = SipCaptureContentMode;

// A scheme comes back in lower case. It must start with a letter; later characters may be digits,
// plus, minus or dot, so "x-sip+1.a" passes while "1sip" and "s p" do not.
TEST(CallLinks, SchemeIsReadWithoutLetterCase)
{
	const struct {
		const char *link;
		// Empty both when there is no colon and when the text before it is no valid scheme.
		std::optional<std::string> scheme;
		bool callLink;
	} cases[] = {
		{"SIP:bob@b.example", "sip", true},
		{"Tel:+1", "tel", true},
		{"callto:bob", "callto", true},
		{"sips:bob@b.example", "sips", true},
		{"mailto:bob@b.example", "mailto", false},
		{"x-sip+1.a:bob", "x-sip+1.a", false},
		{"bob", std::nullopt, false},
		{":bob", std::nullopt, false},
		{"1sip:bob", std::nullopt, false},
		{"s p:bob", std::nullopt, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(linkScheme(c.link), c.scheme) << c.link;
		// Uses the expected scheme, not the one just read, so a wrong result above does not spoil
		// this check. Testing it first also avoids dereferencing an empty optional.
		EXPECT_EQ(c.scheme && isCallLinkScheme(*c.scheme), c.callLink) << c.link;
	}
}

// The item's name matches without regard to case or underscore, and its value is percent-decoded
// and trimmed: "%20FULL%20" gives full. The first match decides even when empty, so
// "sipCapture=&sip_capture=full" stays at headers.
TEST(CallLinks, CaptureOptionIsTheFirstCaptureItem)
{
	const struct {
		const char *link;
		std::optional<Mode> mode; // with the default Headers
	} cases[] = {
		{"sip:bob@b.example", std::nullopt},
		{"sip:bob@b.example?Subject=hi", std::nullopt},
		{"sip:bob@b.example?SIPCAPTURE=Full", Mode::full},
		{"sip:bob@b.example?sip_capture=headers-only", Mode::headers},
		{"tel:100?x=1&sipCapture=%20FULL%20", Mode::full},
		{"tel:100?sipCapture=0", Mode::headers},
		{"tel:100?sipCapture", Mode::headers},
		{"tel:100?sipCapture=&sip_capture=full", Mode::headers},
		{"tel:100#sipCapture=full", std::nullopt},
		{"tel:100;sipCapture=full", std::nullopt},
		{"tel:100?sipCaptureX=full", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sipCaptureMode(c.link, Mode::headers), c.mode) << c.link;
	// The table cannot tell the default from headers, as they are the same there. An unknown value
	// with another default shows that the argument is followed.
	EXPECT_EQ(sipCaptureMode("tel:1?sipCapture=yes", Mode::full), Mode::full) << "the default mode";
}

TEST(CallLinks, CleaningKeepsOnlyWhatTheLineShouldDial)
{
	const struct {
		const char *link;
		// A port here is ignored in the comparison; an empty domain matches no host, so the
		// address shrinks to its user part.
		const char *domain;
		// Empty when nothing is left to dial.
		const char *target;
		// The flags are independent: a foreign host with a maddr sets two. A dropped fragment, or
		// an encoded question mark with nothing after it, sets none.
		bool host, maddr, headers;
	} cases[] = {
		// the line's own domain keeps the address (port and letter case aside)
		{"sip:bob@b.example", "b.example", "sip:bob@b.example", false, false, false},
		{"SIPS:bob@B.Example:5061;transport=tls", "b.example", "sips:bob@B.Example:5061;transport=tls", false,
			false, false},
		{"sip:bob@b.example;maddr=203.0.113.9;transport=tcp", "b.example:5060",
			"sip:bob@b.example;transport=tcp", false, true, false},
		{"sip:bob@b.example;m%20addr%20=203.0.113.9;transport=tcp", "b.example",
			"sip:bob@b.example;transport=tcp", false, true, false},
		{"sip:bob@b.example?Route=%3Csip:evil.example%3E&sipCapture=1", "b.example", "sip:bob@b.example", false,
			false, true},
		{"sip:bob@b.example#frag", "b.example", "sip:bob@b.example", false, false, false},
		// an encoded "?" still starts headers
		{"sip:bob@b.example:5060%3FSubject=x", "b.example", "sip:bob@b.example:5060", false, false, true},
		{"sip:bob@b.example;lr%3FRoute=%3Csip:evil.example%3E", "b.example", "sip:bob@b.example;lr", false,
			false, true},
		{"sip:bob@b.example%3F", "b.example", "sip:bob@b.example", false, false, false},
		// another host goes with its parameters; the user part stays
		{"sip:bob@127.0.0.1", "b.example", "bob", true, false, false},
		{"sip:bob@evil.example;maddr=x;transport=udp", "b.example", "bob", true, true, false},
		{"sip:bob@b.example.evil.example", "b.example", "bob", true, false, false},
		{"sip:%2B49%2030%20123@evil.example", "b.example", "+4930123", true, false, false},
		{"sip:bob@b.example", "", "bob", true, false, false},
		{"callto:bob@evil.example", "b.example", "bob", true, false, false},
		{"callto://bob@b.example", "b.example", "sip:bob@b.example", false, false, false},
		// nothing but a host: a number stays, a host goes
		{"sip:100", "b.example", "100", false, false, false},
		{"sip:evil.example", "b.example", "", true, false, false},
		{"sip:127.0.0.1", "b.example", "", true, false, false},
		// numbers
		{"tel:+1-555-0100;phone-context=x?sipCapture=full", "b.example", "+15550100", false, false, false},
		{"callto:+1%20555%200100", "b.example", "+15550100", false, false, false},
		{"tel:", "b.example", "", false, false, false},
		// a number's body is decoded once, and an at sign in it makes no address
		{"tel:+1555%400100@evil.example", "b.example", "+15550100", false, false, false},
		{"tel:;maddr@", "b.example", "", false, false, false},
		{"tel:%25331", "b.example", "331", false, false, false},
		// not a call link
		{"mailto:bob@b.example", "b.example", "", false, false, false},
	};
	for (const auto &c : cases) {
		// Decoding happens once: "%25331" becomes "%331" and then 331, whereas a second pass would
		// read "%33" as 3 and give 31.
		const CleanedCallLink got = cleanCallLink(c.link, c.domain);
		EXPECT_EQ(got.target, c.target) << c.link << " on " << c.domain;
		EXPECT_EQ(got.droppedHost, c.host) << c.link << " on " << c.domain;
		EXPECT_EQ(got.droppedMaddr, c.maddr) << c.link << " on " << c.domain;
		EXPECT_EQ(got.droppedHeaders, c.headers) << c.link << " on " << c.domain;
	}
}

} // namespace
} // namespace rovuzo
