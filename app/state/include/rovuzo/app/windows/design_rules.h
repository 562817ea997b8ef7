// The design kit as values: tones, the named colours, the tint of surfaces and
// chips, heading levels and the artwork names. The windows draw with these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

enum class Tone { neutral, accent, success, warning, danger };

// An sRGB colour with its opacity, each 0…1.
struct Rgba {
	double red = 0;
	double green = 0;
	double blue = 0;
	double alpha = 1;

	Rgba withAlpha(double a) const { return {red, green, blue, a}; }
	bool operator==(const Rgba &) const = default;
};

// The kit's named colours.
namespace palette {
Rgba accent();
Rgba success();
Rgba warning();
Rgba danger();
Rgba brand();
Rgba panelFill();
Rgba panelStroke();
Rgba divider();
Rgba emphasizedFill();
Rgba emphasizedStroke();
} // namespace palette

// Four opacities, one per tone group; warning and danger share the last.
struct ToneOpacities {
	double neutral;
	double accent;
	double success;
	double alert;
};
inline constexpr ToneOpacities kTintFill{0.05, 0.14, 0.14, 0.16};
inline constexpr ToneOpacities kTintStroke{0.08, 0.28, 0.30, 0.32};

// White for neutral, else the tone's palette colour, at the tone's opacity.
Rgba toneColor(Tone tone, const ToneOpacities &opacities);
// The opaque colour of a tone's text and symbols; none for neutral, which
// uses the secondary (chips) or primary (metric rows) text colour.
std::optional<Rgba> toneTextColor(Tone tone);

// How a rounded surface is drawn.
struct SurfaceLook {
	Rgba fill;
	Rgba stroke;
	double strokeWidth;
	double shadowOpacity;
	double shadowRadius;
	double shadowOffsetY;
	bool operator==(const SurfaceLook &) const = default;
};
inline constexpr double kSurfaceCornerRadius = 18;
inline constexpr double kPanelCornerRadius = 14;
SurfaceLook surfaceLook(Tone tone, bool emphasized);

// A band of rows of a tall rounded shape, filled on its own: the raster
// engine hands a fill of 96 spans or more to its thread pool and waits.
struct PaintBand {
	int top;
	int rows;
	bool operator==(const PaintBand &) const = default;
};
// The bands covering rows top…bottom (inclusive) of a shape whose corners
// take `cornerRows` rows at each end: a third of `straightRows` at a time in
// the corners, `straightRows` along the straight sides. Only the bands meeting rows dirtyTop…dirtyBottom
// are given (the rest would be clipped away); the grid is the same whichever
// rows are dirty, so a part drawn alone matches the same part drawn whole.
std::vector<PaintBand> paintBands(int top, int bottom, int cornerRows, int straightRows, int dirtyTop, int dirtyBottom);

// The sizes of a status chip.
struct ChipMetrics {
	int spacing;
	int horizontalPadding;
	int verticalPadding;
	bool smallText;  // caption2 rather than caption
	bool mediumText; // medium weight (never when monospaced)
	bool operator==(const ChipMetrics &) const = default;
};
ChipMetrics chipMetrics(bool compact, bool monospaced);

// A status chip: its text, tone and symbol.
struct ChipLook {
	std::string text;
	Tone tone = Tone::neutral;
	std::optional<std::string> symbol;
	bool operator==(const ChipLook &) const = default;
};

// Whether the windows use the dark palette: the desktop's freedesktop
// appearance setting (portal "color-scheme": 1 prefers dark, 2 prefers light)
// when it states a preference, else the lightness of the palette the toolkit
// derived from the desktop.
bool prefersDarkAppearance(std::optional<unsigned> portalColorScheme, bool platformPaletteIsDark);

enum class HeadingLevel { window = 1, section = 2, group = 3 };
std::optional<HeadingLevel> headingLevelFromRaw(int raw);

struct HeadingEntry {
	HeadingLevel level;
	std::string title;
	bool operator==(const HeadingEntry &) const = default;
};

// The lines of a section title: the eyebrow upper-cased and the subtitle,
// each absent when empty.
struct SectionTitleLines {
	std::optional<std::string> eyebrow;
	std::string title;
	std::optional<std::string> subtitle;
	bool operator==(const SectionTitleLines &) const = default;
};
SectionTitleLines sectionTitleLines(const std::optional<std::string> &eyebrow, const std::string &title,
	const std::optional<std::string> &subtitle);

// The second line of an empty state, when there is one.
std::optional<std::string> emptyStateMessage(const std::optional<std::string> &message);

enum class ArtworkName {
	markColor,
	markMonochrome,
	markReversed,
	wordmarkDark,
	wordmarkLight,
	lockupDark,
	lockupLight,
	emptyIdle,
	emptyContacts,
	emptyJournal,
	emptyStatus,
};
// The image file's name without extension, e.g. "RovuzoLockup-dark".
std::string_view artworkResourceName(ArtworkName name);
std::optional<ArtworkName> artworkNameFromRaw(std::string_view raw);
const std::vector<ArtworkName> &allArtworkNames();
// The lockup to draw on a dark or light background.
inline ArtworkName brandLockup(bool darkAppearance)
{
	return darkAppearance ? ArtworkName::lockupLight : ArtworkName::lockupDark;
}

} // namespace rovuzo
