/*
 * Pins the values the design rules return for surfaces, chips, headings, section titles and
 * artwork names, and the choice between dark and light. The tests pass fixed inputs to free
 * functions and compare the results, so they share no state and need no order. Where a test walks
 * a table, the failure message names the row.
 */
#include <rovuzo/app/design_rules.h>

#include <gtest/gtest.h>

#include <string>

namespace rovuzo {
namespace {

TEST(DesignKit, SurfaceFillsAndStrokesPerTone)
{
	struct Case {
		Tone tone;
		bool emphasized;
		double fillAlpha;
		double strokeAlpha;
		double strokeWidth;
	} cases[] = {
		{Tone::neutral, false, 0.05, 0.08, 1},  // no 0.75 reduction for neutral
		{Tone::accent, false, 0.105, 0.28, 1},  // 0.14 × 0.75
		{Tone::success, false, 0.105, 0.30, 1}, // 0.14 × 0.75
		{Tone::warning, false, 0.12, 0.32, 1},  // 0.16 × 0.75
		{Tone::danger, false, 0.12, 0.32, 1},
		{Tone::danger, true, 0.07, 0.2, 1.25},
	};
	for (const auto &c : cases) {
		auto look = surfaceLook(c.tone, c.emphasized);
		// Without this trace a failure would give the same source line for all rows and not say
		// which tone broke.
		SCOPED_TRACE(testing::Message() << "tone " << int(c.tone) << " emphasized " << c.emphasized);
		// The alphas are compared with a tolerance because a product such as 0.14 × 0.75 need not
		// equal the literal 0.105 in binary floating point. The widths 1 and 1.25 are exact in
		// binary, so they are compared directly.
		EXPECT_NEAR(look.fill.alpha, c.fillAlpha, 1e-9);
		EXPECT_NEAR(look.stroke.alpha, c.strokeAlpha, 1e-9);
		EXPECT_EQ(look.strokeWidth, c.strokeWidth);
	}
	EXPECT_EQ(surfaceLook(Tone::neutral, false).fill, (Rgba{1, 1, 1, 0.05}));
	EXPECT_EQ(surfaceLook(Tone::accent, true), surfaceLook(Tone::warning, true)) << "emphasis ignores the tone";
	EXPECT_EQ(toneColor(Tone::danger, kTintFill).red, palette::danger().red);
	EXPECT_EQ(toneColor(Tone::warning, kTintFill).alpha, toneColor(Tone::danger, kTintFill).alpha);
	EXPECT_FALSE(toneTextColor(Tone::neutral));
	// The dereference relies on success having a text colour; neutral, checked above, yields an
	// empty optional.
	EXPECT_EQ(*toneTextColor(Tone::success), palette::success());
}

TEST(DesignKit, ChipSizesAndWeights)
{
	EXPECT_EQ(chipMetrics(false, false), (ChipMetrics{6, 10, 6, false, true}));
	EXPECT_EQ(chipMetrics(true, true), (ChipMetrics{4, 8, 4, true, false}))
		<< "compact monospaced: no medium weight";
}

TEST(DesignKit, HeadingLevelsAcceptOneToThree)
{
	EXPECT_EQ(headingLevelFromRaw(1), HeadingLevel::window);
	EXPECT_EQ(headingLevelFromRaw(3), HeadingLevel::group);
	for (int bad : {0, 4, -1})
		EXPECT_FALSE(headingLevelFromRaw(bad)) << bad;
}

TEST(DesignKit, SectionTitleDropsEmptyLinesAndUpperCasesTheEyebrow)
{
	EXPECT_EQ(sectionTitleLines(std::string("Audio setup"), "Mic", std::string("Pick one")),
		(SectionTitleLines{std::string("AUDIO SETUP"), "Mic", std::string("Pick one")}));
	// An empty eyebrow must become nullopt, not an empty string, or the result would differ from a
	// title with no eyebrow at all.
	EXPECT_EQ(sectionTitleLines(std::string(""), "Calls", std::nullopt),
		(SectionTitleLines{std::nullopt, "Calls", std::nullopt}));
	EXPECT_EQ(emptyStateMessage(std::string("")), std::nullopt);
}

TEST(DesignKit, ArtworkNamesRoundTripExactly)
{
	// The count keeps the loop below honest, since an empty list would pass it without a check.
	// Adding or removing an artwork means changing this number.
	EXPECT_EQ(allArtworkNames().size(), 11u);
	for (auto n : allArtworkNames())
		EXPECT_EQ(artworkNameFromRaw(artworkResourceName(n)), n) << artworkResourceName(n);
	// Lookup is exact: a name in another letter case or with a file extension finds nothing.
	EXPECT_FALSE(artworkNameFromRaw("rovuzolockup-dark"));
	EXPECT_FALSE(artworkNameFromRaw("RovuzoLockup-dark.png"));
	EXPECT_EQ(artworkResourceName(brandLockup(true)), "RovuzoLockup-light");
	EXPECT_EQ(artworkResourceName(brandLockup(false)), "RovuzoLockup-dark");
}

TEST(Appearance, TheDesktopsPreferenceWinsOverThePlatformPalette)
{
	struct Case {
		std::optional<unsigned> portal;
		bool platformDark;
		bool dark;
	};
	// Portal value 1 gives dark over a light palette and 2 gives light over a dark one. With 0 or
	// no value the platform palette decides, so both palettes are tried.
	const Case cases[] = {
		{1u, false, true}, {2u, true, false}, {0u, true, true}, {0u, false, false}, {std::nullopt, true, true},
		{std::nullopt, false, false}, {7u, false, false}, // an unknown value states no preference
	};
	for (const auto &c : cases)
		EXPECT_EQ(prefersDarkAppearance(c.portal, c.platformDark), c.dark)
			<< "portal " << (c.portal ? std::to_string(*c.portal) : "none") << ", platform palette "
			<< (c.platformDark ? "dark" : "light");
}

} // namespace
} // namespace rovuzo
