/*
 * Pins down what callers may rely on from Uuid: random ids with correct marker bits, one strict
 * text form, ordering, and JSON readers that tell null from malformed.
 */
#include <rovuzo/core/support/uuid.h>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace rovuzo;

TEST(Uuid, RandomIsVersion4AndDistinct)
{
	std::unordered_set<Uuid> seen;
	for (int i = 0; i < 1000; ++i) {
		// Default construction must yield a fresh random id, not nil, or the second insert below
		// would fail.
		Uuid u;
		EXPECT_EQ(u.bytes()[6] >> 4, 4);
		// The mask keeps the top two bits, which must be 10, so bytes 0x80 to 0xBF pass.
		EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
		EXPECT_TRUE(seen.insert(u).second);
	}
	EXPECT_FALSE(Uuid::random().isNil());
	EXPECT_TRUE(Uuid::nil().isNil());
}

TEST(Uuid, TextForms)
{
	const auto u = Uuid::parse("e621e1f8-C36C-495a-93fc-0c247a3e6e5f");
	// Stops the test here on a failed parse, since the lines below dereference u.
	ASSERT_TRUE(u);
	EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
	EXPECT_EQ(u->lowerString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
	EXPECT_EQ(u->bytes()[0], 0xE6);
	EXPECT_EQ(u->bytes()[15], 0x5F);
	EXPECT_EQ(Uuid::parse(u->string()), u);

	Uuid r;
	EXPECT_EQ(Uuid::parse(r.lowerString()), r);
	EXPECT_EQ(Uuid::nil().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RejectsNonCanonicalText)
{
	// The urn entry is cut to 36 characters, the canonical length, so a length check alone cannot
	// reject it.
	const char *bad[] = {
		"",
		"E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
		"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", // braces
		"E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
		"E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
		"E621E1F-8C36C-495A-93FC-0C247A3E6E5F",   // hyphen moved
		"E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not hex
		"E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",   // space
		"urn:uuid:E621E1F8-C36C-495A-93FC-0C24",
	};
	for (const char *text : bad)
		EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, OrderingAndJson)
{
	const auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
	const auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
	EXPECT_LT(a, b);
	EXPECT_NE(a, b);

	const Json j = json::parse(R"({"id": "00000000-0000-0000-0000-000000000001", "bad": "x", "n": null})");
	EXPECT_EQ(json::requireUuid(j, "id"), a);
	EXPECT_EQ(json::optionalUuid(j, "n"), std::nullopt);
	EXPECT_THROW(json::requireUuid(j, "bad"), JsonDecodeError);
	// Optional excuses null, not a malformed value.
	EXPECT_THROW(json::optionalUuid(j, "bad"), JsonDecodeError);
}
