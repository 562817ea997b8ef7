/*
 * Pins the order, raw text, file stem and title of the theme sounds, and the lookup from text back
 * to sound. One table drives the first test; the second feeds the lookup near misses.
 */
#include <rovuzo/common/theme_sound.h>

#include <gtest/gtest.h>

#include <string>

namespace rovuzo {
namespace {

TEST(ThemeSound, EveryCaseHasItsStemAndTitleInDeclarationOrder)
{
	struct Case {
		ThemeSound sound;
		const char *stem;
		const char *title;
	};
	const Case cases[] = {
		{ThemeSound::outgoingStart, "outgoing_start", "Outgoing call start"},
		{ThemeSound::ringback, "ringback", "Ringback"},
		{ThemeSound::callConnected, "call_connected", "Call connected"},
		{ThemeSound::callEnded, "call_ended", "Call ended"},
		{ThemeSound::busy, "busy", "Busy tone"},
		{ThemeSound::congestion, "congestion", "Congestion tone"},
		{ThemeSound::incomingRingtone, "incoming_ringtone", "Incoming ringtone"},
		{ThemeSound::callWaiting, "call_waiting", "Call waiting"},
		{ThemeSound::dtmf, "dtmf", "DTMF (mask sound)"},
	};
	// Stops on a count mismatch, because the loop indexes both lists by the same position. A new
	// sound needs its row here.
	ASSERT_EQ(kAllThemeSounds.size(), std::size(cases));
	for (std::size_t i = 0; i < std::size(cases); ++i) {
		const auto &c = cases[i];
		EXPECT_EQ(kAllThemeSounds[i], c.sound) << c.stem;
		EXPECT_EQ(rawValue(c.sound), c.stem);
		EXPECT_EQ(filenameStem(c.sound), c.stem);
		EXPECT_EQ(title(c.sound), c.title);
		EXPECT_EQ(themeSound(c.stem), c.sound) << c.stem;
	}
}

TEST(ThemeSound, RawValuesAreExact)
{
	// The lookup neither trims nor folds case, and a title is no substitute for the raw value.
	for (const char *text : {"Call waiting", "callWaiting", "", "CALL_WAITING", " call_waiting"})
		EXPECT_EQ(themeSound(text), std::nullopt) << '"' << text << '"';
}

} // namespace
} // namespace rovuzo
