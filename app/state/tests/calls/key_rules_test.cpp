/*
 * Feeds modifiers, typed text and a context flag into three call key rules and compares the
 * answers with fixed tables. The call and tone rules return an optional that is empty when the
 * press is not theirs, and the incoming panel's rule returns a plain yes or no. Each call gets its
 * whole input as arguments, so the rows don't depend on their order.
 */
#include <rovuzo/app/calls/key_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The flags are filled by position: shift, control, alt, meta. ctrlMeta therefore sets the second
// and the fourth.
constexpr KeyModifiers none{};
constexpr KeyModifiers shift{true, false, false, false};
constexpr KeyModifiers ctrl{false, true, false, false};
constexpr KeyModifiers ctrlShift{true, true, false, false};
constexpr KeyModifiers ctrlAlt{false, true, true, false};
constexpr KeyModifiers ctrlMeta{false, true, false, true};

TEST(CallKeys, ControlWithEnterOrShiftDTakeThePress)
{
	struct Case {
		const char *name;
		KeyModifiers mods;
		bool enter;
		std::u16string_view text;
		std::optional<CallKey> want;
	};
	// One extra modifier is enough to lose a match: control+return answers, but with alt or meta
	// added the result is empty. D is listed in both cases because caps lock changes the letter
	// that arrives.
	const Case cases[] = {
		{"ctrl+return", ctrl, true, u"\r", CallKey::answer},
		{"ctrl+shift+enter", ctrlShift, true, u"\r", CallKey::answerAndMerge},
		{"ctrl+shift+d", ctrlShift, false, u"d", CallKey::decline},
		{"ctrl+shift+D (caps lock)", ctrlShift, false, u"D", CallKey::decline},
		{"ctrl+d without shift", ctrl, false, u"d", std::nullopt},
		{"ctrl+alt+return", ctrlAlt, true, u"\r", std::nullopt},
		{"ctrl+meta+return", ctrlMeta, true, u"\r", std::nullopt},
		{"plain return", none, true, u"\r", std::nullopt},
		{"shift+return", shift, true, u"\r", std::nullopt},
		{"ctrl+shift+e", ctrlShift, false, u"e", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callKeyFor(c.mods, c.enter, c.text), c.want) << c.name;
}

TEST(DtmfKeys, DigitsStarAndHashOutsideTextFields)
{
	struct Case {
		const char *name;
		KeyModifiers mods;
		std::u16string_view text;
		bool editing;
		std::optional<char> want;
	};
	// The typed character decides, not the key: shift+3 arrives as "#", so shift must not rule a
	// press out as control does.
	const Case cases[] = {
		{"5", none, u"5", false, '5'},
		{"shift+3 gives #", shift, u"#", false, '#'},
		{"shift+8 gives *", shift, u"*", false, '*'},
		{"0", none, u"0", false, '0'},
		{"9", none, u"9", false, '9'},
		{"digit in a text field", none, u"5", true, std::nullopt},
		{"ctrl+5", ctrl, u"5", false, std::nullopt},
		{"alt+5", ctrlAlt, u"5", false, std::nullopt},
		{"letter", none, u"a", false, std::nullopt},
		{"two characters", none, u"12", false, std::nullopt},
		{"no text", none, u"", false, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dtmfKeyFor(c.mods, c.text, c.editing), c.want) << c.name;
}

TEST(IncomingPanelKeys, PlainOrShiftedConfirmKeysAreSwallowed)
{
	EXPECT_TRUE(incomingPanelSwallows(none, false, true));
	EXPECT_TRUE(incomingPanelSwallows(shift, false, true));
	// The second argument alone turns the swallowing off here.
	EXPECT_FALSE(incomingPanelSwallows(none, true, true)) << "caps lock";
	EXPECT_FALSE(incomingPanelSwallows(ctrl, false, true));
	EXPECT_FALSE(incomingPanelSwallows(ctrlMeta, false, true));
	EXPECT_FALSE(incomingPanelSwallows(none, false, false));
}

} // namespace
} // namespace rovuzo
