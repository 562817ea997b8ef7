#include "support/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace rovuzo {
namespace {

TEST(Utf8Text, DecodesWellFormedSequencesAndRefusesTheRest)
{
	struct Case {
		std::string bytes;
		char32_t codePoint; // at offset 0
		std::size_t length; // 0: ill-formed
	};
	const Case cases[] = {
		{"A", U'A', 1}, {"\xC3\xA9", 0xE9, 2}, {"\xE2\x82\xAC", 0x20AC, 3}, {"\xF0\x9F\x98\x80", 0x1F600, 4},
		{"\xF4\x8F\xBF\xBF", 0x10FFFF, 4}, {"\x80", 0, 0}, // stray continuation byte
		{"\xC0\xAF", 0, 0},                                // overlong lead
		{"\xE0\x80\xAF", 0, 0},                            // overlong three-byte form
		{"\xED\xA0\x80", 0, 0},                            // surrogate
		{"\xF4\x90\x80\x80", 0, 0},                        // past U+10FFFF
		{"\xE2\x82", 0, 0},                                // truncated
		{"\xE2\x28\xA1", 0, 0},                            // bad continuation
	};
	for (const auto &c : cases) {
		const utf8::Character ch = utf8::decodeAt(c.bytes, 0);
		EXPECT_EQ(ch.length, c.length) << testing::PrintToString(c.bytes);
		if (c.length) {
			EXPECT_EQ(ch.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
		}
		EXPECT_EQ(utf8::isValid(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
	}
	EXPECT_TRUE(utf8::isValid(""));
	EXPECT_FALSE(utf8::isValid("ok \xC3"));
}

TEST(Utf8Text, TrimsUnicodeSpaceButNotIllFormedBytes)
{
	struct Case {
		std::string text;
		std::string trimmed;
	};
	const Case cases[] = {
		{" \t\r\n\v\fa b\u00A0\u0085", "a b"},
		{"\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
		{"\u200Bx\u200B", "\u200Bx\u200B"}, // zero width space is not white space
		{"\u3001x", "\u3001x"},
		{" \t ", ""},
		{"", ""},
		// Bytes that would decode to a space if their continuation bytes were not checked.
		{"\xE2\x80\xC2", "\xE2\x80\xC2"},
		{"x\xC2\x20", "x\xC2"},
		{"\xC2", "\xC2"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(utf8::trimSpace(c.text), c.trimmed) << testing::PrintToString(c.text);
}

} // namespace
} // namespace rovuzo
