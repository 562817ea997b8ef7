/*
 * Runs the ASCII text helpers against tables of inputs and expected results, then against single
 * calls for comparison, prefixes and hex digits. Multi-byte UTF-8 input is mixed in to hold the
 * helpers to ASCII alone. The table loops print the input on failure, which tells the rows apart.
 */
#include <rovuzo/core/support/ascii.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace rovuzo {
namespace {

TEST(Ascii, TrimAndLowerCaseTouchOnlyAscii)
{
	struct Case {
		std::string_view in, trimmed, lowered;
	};
	const Case cases[] = {
		{"", "", ""},
		{" \t\r\n\v\f", "", " \t\r\n\v\f"},
		{"  CoreAudio \n", "CoreAudio", "  coreaudio \n"},
		{"a b", "a b", "a b"},
		// No-break space (U+00A0) and other UTF-8 bytes are neither trimmed nor changed.
		{"\xC2\xA0X\xC2\xA0", "\xC2\xA0X\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
		{"\xC3\x89T\xC3\x89", "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
		{"[\\]^_`@{", "[\\]^_`@{", "[\\]^_`@{"},
	};
	for (const auto &c : cases) {
		const std::string in(c.in);
		EXPECT_EQ(trimAsciiSpace(c.in), c.trimmed) << "input: \"" << in << '"';
		EXPECT_EQ(asciiLowercased(c.in), c.lowered) << "input: \"" << in << '"';
	}
	// Also requires the function to work in a constant expression; otherwise this would not
	// compile.
	static_assert(trimAsciiSpace("  x ") == "x");
	EXPECT_TRUE(equalsIgnoringAsciiCase("SIP/2.0", "sip/2.0"));
	// These bytes are É and é in UTF-8, a case pair in Unicode, but the differing second bytes are
	// not ASCII letters.
	EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));
	EXPECT_TRUE(startsWithIgnoringAsciiCase("SIPS:bob", "sips:"));
	EXPECT_TRUE(startsWithIgnoringAsciiCase("tel:", "TEL:"));
	EXPECT_FALSE(startsWithIgnoringAsciiCase("te", "tel:"));
	EXPECT_FALSE(startsWithIgnoringAsciiCase("\xC3\x89tel:", "\xC3\xA9tel:"));
	EXPECT_EQ(hexDigitValue('F'), 15);
	EXPECT_EQ(hexDigitValue('g'), -1);
}

TEST(Ascii, HexEscapesAreDecodedAndInvalidOnesKept)
{
	struct Case {
		std::string_view in;
		char marker;
		std::string_view out;
	};
	// A marker without two hex digits after it is kept, and scanning resumes at the very next
	// character: in "%%41" the first "%" stays and "%41" still becomes "A".
	const Case cases[] = {
		{"J=C3=BCrgen", '=', "J\xC3\xBCrgen"},
		{"a%20b%2c", '%', "a b,"},
		{"=41", '=', "A"},
		{"%4", '%', "%4"},       // too short at the end
		{"%zz%41", '%', "%zzA"}, // not hex
		{"=41%41", '%', "=41A"}, // only the marker asked for
		{"%%41", '%', "%A"},
		{"", '%', ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hexEscapesDecoded(c.in, c.marker), c.out) << "input: \"" << c.in << "\" marker " << c.marker;
}

} // namespace
} // namespace rovuzo
