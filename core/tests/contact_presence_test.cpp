/*
 * Checks that presence states convert from engine numbers and to and from JSON text, and that bad
 * input becomes either unknown or an error.
 */
#include <rovuzo/core/contact_presence.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(ContactPresenceState, EngineCodesMapInCaseOrder)
{
	// 5 and -1 lie just outside the known range on either side and must fall back to unknown.
	const struct {
		int code;
		ContactPresenceState expected;
	} cases[] = {
		{0, ContactPresenceState::unknown},
		{1, ContactPresenceState::unavailable},
		{2, ContactPresenceState::available},
		{3, ContactPresenceState::ringing},
		{4, ContactPresenceState::busy},
		{5, ContactPresenceState::unknown},
		{-1, ContactPresenceState::unknown},
	};
	for (const auto &c : cases)
		EXPECT_EQ(contactPresenceStateFromEngineCode(c.code), c.expected) << c.code;
}

TEST(ContactPresenceState, JsonRoundTripsEveryCase)
{
	for (ContactPresenceState s : kContactPresenceStates.cases()) {
		const Json j = toJson(s);
		ASSERT_TRUE(j.is_string());
		EXPECT_EQ(j.get<std::string>(), rawValue(s));
		// Goes through real JSON text, so quoting and parsing are covered too.
		EXPECT_EQ(contactPresenceStateFromJson(json::parse(json::dump(j))), s);
	}
	EXPECT_EQ(json::dump(toJson(ContactPresenceState::available)), "\"available\"");
}

TEST(ContactPresenceState, RejectsUnknownOrMistypedValues)
{
	// Matching is case-sensitive, and an engine number such as 2 is not accepted as JSON.
	EXPECT_EQ(contactPresenceStateFromRaw("Busy"), std::nullopt);
	EXPECT_THROW(contactPresenceStateFromJson(Json("Busy")), JsonDecodeError);
	EXPECT_THROW(contactPresenceStateFromJson(Json(2)), JsonDecodeError);
	EXPECT_THROW(contactPresenceStateFromJson(Json()), JsonDecodeError);
}

} // namespace
} // namespace rovuzo
