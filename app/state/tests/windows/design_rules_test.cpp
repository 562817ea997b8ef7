/*
 * Pins down the visual rules as plain values: colours and strokes per tone, chip sizes, heading
 * levels, title texts, artwork names, the choice of dark appearance and the bands a shape is
 * painted in. Most checks compare a returned value with a literal. The band tests go further: they
 * first fix two exact layouts, then check general properties over several shapes, and last confirm
 * that a partial repaint picks its bands from the full layout.
 */
#include <rovuzo/app/windows/design_rules.h>

#include <gtest/gtest.h>

#include <algorithm>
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
		SCOPED_TRACE(testing::Message() << "tone " << int(c.tone) << " emphasized " << c.emphasized);
		// The reduced alphas are products such as 0.14 × 0.75, which binary floating point need
		// not give as exactly 0.105, hence the tolerance.
		EXPECT_NEAR(look.fill.alpha, c.fillAlpha, 1e-9);
		EXPECT_NEAR(look.stroke.alpha, c.strokeAlpha, 1e-9);
		EXPECT_EQ(look.strokeWidth, c.strokeWidth);
	}
	EXPECT_EQ(surfaceLook(Tone::neutral, false).fill, (Rgba{1, 1, 1, 0.05}));
	EXPECT_EQ(surfaceLook(Tone::accent, true), surfaceLook(Tone::warning, true)) << "emphasis ignores the tone";
	// The tint supplies the strength and the tone the hue: red comes straight from the palette,
	// while warning and danger share one alpha under the same tint.
	EXPECT_EQ(toneColor(Tone::danger, kTintFill).red, palette::danger().red);
	EXPECT_EQ(toneColor(Tone::warning, kTintFill).alpha, toneColor(Tone::danger, kTintFill).alpha);
	// Neutral has no text colour of its own, so callers must check the optional before using it.
	EXPECT_FALSE(toneTextColor(Tone::neutral));
	EXPECT_EQ(*toneTextColor(Tone::success), palette::success());
}

TEST(DesignKit, ChipSizesAndWeights)
{
	// With both flags set, the three sizes shrink from 6, 10, 6 to 4, 8, 4, and the two trailing
	// flags swap.
	EXPECT_EQ(chipMetrics(false, false), (ChipMetrics{6, 10, 6, false, true}));
	EXPECT_EQ(chipMetrics(true, true), (ChipMetrics{4, 8, 4, true, false}))
		<< "compact monospaced: no medium weight";
}

TEST(DesignKit, HeadingLevelsAcceptOneToThree)
{
	EXPECT_EQ(headingLevelFromRaw(1), HeadingLevel::window);
	EXPECT_EQ(headingLevelFromRaw(3), HeadingLevel::group);
	// The values just outside the range and a negative one are refused, not clamped to the nearest
	// level.
	for (int bad : {0, 4, -1})
		EXPECT_FALSE(headingLevelFromRaw(bad)) << bad;
}

TEST(DesignKit, SectionTitleDropsEmptyLinesAndUpperCasesTheEyebrow)
{
	// Only the first line is upper-cased; the title and the detail keep their case.
	EXPECT_EQ(sectionTitleLines(std::string("Audio setup"), "Mic", std::string("Pick one")),
		(SectionTitleLines{std::string("AUDIO SETUP"), "Mic", std::string("Pick one")}));
	// An empty string comes back as no value, the same as a line that was never given, so a caller
	// need test only for absence.
	EXPECT_EQ(sectionTitleLines(std::string(""), "Calls", std::nullopt),
		(SectionTitleLines{std::nullopt, "Calls", std::nullopt}));
	EXPECT_EQ(emptyStateMessage(std::string("")), std::nullopt);
}

TEST(DesignKit, ArtworkNamesRoundTripExactly)
{
	// The fixed count makes a change to the list show up here; the loop then takes each name to
	// its resource text and back.
	EXPECT_EQ(allArtworkNames().size(), 11u);
	for (auto n : allArtworkNames())
		EXPECT_EQ(artworkNameFromRaw(artworkResourceName(n)), n) << artworkResourceName(n);
	// Matching is case-sensitive and takes no file extension, so neither near miss is found.
	EXPECT_FALSE(artworkNameFromRaw("rovuzolockup-dark"));
	EXPECT_FALSE(artworkNameFromRaw("RovuzoLockup-dark.png"));
	EXPECT_EQ(artworkResourceName(brandLockup(true)), "RovuzoLockup-light");
	EXPECT_EQ(artworkResourceName(brandLockup(false)), "RovuzoLockup-dark");
}

TEST(Appearance, TheDesktopsPreferenceWinsOverThePlatformPalette)
{
	// A portal value of 1 gives dark and 2 gives light even where the platform palette says the
	// opposite. With 0, no value or an unknown number, the result follows `platformDark`.
	struct Case {
		std::optional<unsigned> portal;
		bool platformDark;
		bool dark;
	};
	const Case cases[] = {
		{1u, false, true}, {2u, true, false}, {0u, true, true}, {0u, false, false}, {std::nullopt, true, true},
		{std::nullopt, false, false}, {7u, false, false}, // an unknown value states no preference
	};
	for (const auto &c : cases)
		EXPECT_EQ(prefersDarkAppearance(c.portal, c.platformDark), c.dark)
			<< "portal " << (c.portal ? std::to_string(*c.portal) : "none") << ", platform palette "
			<< (c.platformDark ? "dark" : "light");
}

TEST(DesignKit, PaintBandsCoverATallShapeInSmallBandsThroughItsCorners)
{
	// Rows 0…99, corners of 10 rows: eight rows at a time in the corners, 24
	// along the sides, and the last side band stops at the bottom corner.
	const std::vector<PaintBand> whole{{0, 8}, {8, 8}, {16, 24}, {40, 24}, {64, 24}, {88, 2}, {90, 8}, {98, 2}};
	// A band's size depends on the row it starts in. The one at row 8 starts inside the corner, so
	// it keeps 8 rows and runs to 15, past the corner's last row, 9. From 16 come three bands of
	// 24, up to row 87. The bottom corner begins at 90, so the band at 88 is cut to 2 rows.
	EXPECT_EQ(paintBands(0, 99, 10, 24, 0, 99), whole);
	// A stroke's bands, 12 rows along the sides: four in the corners.
	const std::vector<PaintBand> stroke{{0, 4}, {4, 4}, {8, 4}, {12, 12}, {24, 12}, {36, 12}, {48, 12}, {60, 12},
		{72, 12}, {84, 6}, {90, 4}, {94, 4}, {98, 2}};
	EXPECT_EQ(paintBands(0, 99, 10, 12, 0, 99), stroke);

	// Beyond the ordinary shapes: a negative top, corners that leave just two side rows (36 rows
	// less 2 × 17), a corner larger than the whole shape, and a single row.
	struct Case {
		int top, bottom, corner;
	} shapes[] = {{0, 99, 10}, {-2, 413, 21}, {5, 40, 17}, {0, 30, 40}, {10, 10, 3}};
	for (const auto &c : shapes) {
		SCOPED_TRACE(testing::Message() << c.top << "…" << c.bottom << " corner " << c.corner);
		const auto bands = paintBands(c.top, c.bottom, c.corner, 24, c.top, c.bottom);
		// The next row still to be covered. Each band must start exactly here, and after the last
		// one it must stand one past the inclusive bottom row.
		int y = c.top;
		for (const auto &b : bands) {
			EXPECT_EQ(b.top, y); // no gap, no overlap
			EXPECT_GE(b.rows, 1);
			EXPECT_LE(b.rows, 24);
			// Tests the band's first and last rows, so a band that only partly overlaps a corner
			// is also held to 8 rows, a third of the 24 allowed along the sides.
			const bool meetsCorner = b.top < c.top + c.corner || b.top + b.rows - 1 > c.bottom - c.corner;
			if (meetsCorner) {
				EXPECT_LE(b.rows, 8);
			}
			y += b.rows;
		}
		EXPECT_EQ(y, c.bottom + 1);
	}
}

TEST(DesignKit, PaintBandsForAPartAreTheWholeShapesBandsThatMeetIt)
{
	// Corner bands of 8 rows end at 24, and side bands of 24 follow from there: 24, 48, 72, 96 and
	// so on. Rows 47 and 48 therefore fall in two bands, and 160 to 235 touches the four starting
	// at 144, 168, 192 and 216.
	const auto whole = paintBands(0, 413, 21, 24, 0, 413);
	struct Case {
		int dirtyTop, dirtyBottom;
		std::size_t count;
	} cases[] = {
		{0, 413, whole.size()}, // the whole shape
		{100, 100, 1},          // one row inside a side band
		{47, 48, 2},            // across a band edge
		{160, 235, 4},          // a key's height
		{410, 500, 1},          // past the end
		{-50, -1, 0},           // above the shape
		{414, 600, 0},          // below it
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "dirty " << c.dirtyTop << "…" << c.dirtyBottom);
		const auto part = paintBands(0, 413, 21, 24, c.dirtyTop, c.dirtyBottom);
		EXPECT_EQ(part.size(), c.count);
		for (const auto &b : part) {
			// A band must be returned whole, not clipped to the dirty rows, so a partial repaint
			// uses the same bands as a full one. The two checks below reject bands that end before
			// the dirty rows or start after them.
			EXPECT_NE(std::find(whole.begin(), whole.end(), b), whole.end());
			EXPECT_GT(b.top + b.rows, c.dirtyTop);
			EXPECT_LE(b.top, c.dirtyBottom);
		}
	}
}

} // namespace
} // namespace rovuzo
