/*
 * Derives the look of the windows from small inputs: colours, surface and chip measures, heading
 * texts, artwork names, and the bands in which an area is painted. The palette is the base;
 * toneColor picks an entry and sets its opacity, and toneTextColor and surfaceLook build on that.
 * One artwork table serves the lookups in both directions and the list of names, so they cannot
 * disagree.
 */
#include <rovuzo/app/windows/design_rules.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace palette {
Rgba accent()
{
	return {55 / 255.0, 174 / 255.0, 162 / 255.0, 1};
}
Rgba success()
{
	return {80 / 255.0, 190 / 255.0, 118 / 255.0, 1};
}
Rgba warning()
{
	return {220 / 255.0, 151 / 255.0, 69 / 255.0, 1};
}
Rgba danger()
{
	return {225 / 255.0, 94 / 255.0, 84 / 255.0, 1};
}
Rgba brand()
{
	return {190 / 255.0, 139 / 255.0, 84 / 255.0, 1};
}
Rgba panelFill()
{
	return {1, 1, 1, 0.032};
}
Rgba panelStroke()
{
	return {1, 1, 1, 0.075};
}
Rgba divider()
{
	return {1, 1, 1, 0.075};
}
Rgba emphasizedFill()
{
	return accent().withAlpha(0.07);
}
Rgba emphasizedStroke()
{
	return accent().withAlpha(0.2);
}
} // namespace palette

Rgba toneColor(Tone tone, const ToneOpacities &o)
{
	switch (tone) {
	case Tone::neutral:
		// Neutral is plain white at the given opacity. Warning and danger share the alert opacity.
		return Rgba{1, 1, 1, o.neutral};
	case Tone::accent:
		return palette::accent().withAlpha(o.accent);
	case Tone::success:
		return palette::success().withAlpha(o.success);
	case Tone::warning:
		return palette::warning().withAlpha(o.alert);
	case Tone::danger:
		return palette::danger().withAlpha(o.alert);
	}
	return {};
}

std::optional<Rgba> toneTextColor(Tone tone)
{
	// No value, as opposed to white, leaves the choice of text colour to the caller.
	if (tone == Tone::neutral)
		return std::nullopt;
	return toneColor(tone, {1, 1, 1, 1});
}

SurfaceLook surfaceLook(Tone tone, bool emphasized)
{
	// Emphasis overrides the tone, which is ignored here.
	if (emphasized)
		return {palette::emphasizedFill(), palette::emphasizedStroke(), 1.25, 0.12, 12, 7};
	Rgba fill = toneColor(tone, kTintFill);
	// Only tinted fills are weakened, not their strokes: an alpha of 0.08 would become 0.06.
	if (tone != Tone::neutral)
		fill.alpha *= 0.75;
	return {fill, toneColor(tone, kTintStroke), 1, 0.06, 7, 3};
}

ChipMetrics chipMetrics(bool compact, bool monospaced)
{
	return {compact ? 4 : 6, compact ? 8 : 10, compact ? 4 : 6, compact, !monospaced};
}

std::optional<HeadingLevel> headingLevelFromRaw(int raw)
{
	// Checked before the cast, which would accept 0 or 4 without complaint.
	if (raw < 1 || raw > 3)
		return std::nullopt;
	return HeadingLevel(raw);
}

SectionTitleLines sectionTitleLines(
	const std::optional<std::string> &eyebrow, const std::string &title, const std::optional<std::string> &subtitle)
{
	SectionTitleLines out;
	if (eyebrow && !eyebrow->empty()) {
		std::string up = *eyebrow;
		// The unsigned char parameter matters: toupper is undefined for negative values, which
		// bytes above 127 would be where char is signed. It works byte by byte, so it does not
		// handle multi-byte letters.
		std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return char(std::toupper(c)); });
		out.eyebrow = std::move(up);
	}
	out.title = title;
	out.subtitle = emptyStateMessage(subtitle);
	return out;
}

std::optional<std::string> emptyStateMessage(const std::optional<std::string> &message)
{
	if (!message || message->empty())
		return std::nullopt;
	return message;
}

namespace {
struct ArtworkEntry {
	ArtworkName name;
	std::string_view raw;
};
// New artwork needs a row here, or its name yields an empty resource string. Raw names must be
// unique, as the first match wins.
constexpr ArtworkEntry kArtwork[] = {
	{ArtworkName::markColor, "RovuzoMark-color"},
	{ArtworkName::markMonochrome, "RovuzoMark-monochrome"},
	{ArtworkName::markReversed, "RovuzoMark-reversed"},
	{ArtworkName::wordmarkDark, "RovuzoWordmark-dark"},
	{ArtworkName::wordmarkLight, "RovuzoWordmark-light"},
	{ArtworkName::lockupDark, "RovuzoLockup-dark"},
	{ArtworkName::lockupLight, "RovuzoLockup-light"},
	{ArtworkName::emptyIdle, "RovuzoEmpty-idle"},
	{ArtworkName::emptyContacts, "RovuzoEmpty-contacts"},
	{ArtworkName::emptyJournal, "RovuzoEmpty-journal"},
	{ArtworkName::emptyStatus, "RovuzoEmpty-status"},
};
} // namespace

std::string_view artworkResourceName(ArtworkName name)
{
	for (const auto &e : kArtwork)
		if (e.name == name)
			return e.raw;
	return {};
}

std::optional<ArtworkName> artworkNameFromRaw(std::string_view raw)
{
	for (const auto &e : kArtwork)
		if (e.raw == raw)
			return e.name;
	return std::nullopt;
}

const std::vector<ArtworkName> &allArtworkNames()
{
	// Built on the first call, in table order; the returned reference stays valid until the
	// program exits.
	static const std::vector<ArtworkName> all = [] {
		std::vector<ArtworkName> v;
		for (const auto &e : kArtwork)
			v.push_back(e.name);
		return v;
	}();
	return all;
}

bool prefersDarkAppearance(std::optional<unsigned> portalColorScheme, bool platformPaletteIsDark)
{
	// In the desktop portal's color-scheme setting, 1 asks for dark and 2 for light. With 0,
	// another number or no answer, the platform palette decides.
	if (portalColorScheme == 1u)
		return true;
	if (portalColorScheme == 2u)
		return false;
	return platformPaletteIsDark;
}

// Splits rows top to bottom, both inclusive, into bands, with thinner ones at the rounded corners.
// For rows 0 to 99 with 10 corner rows, 30 straight rows and everything dirty, the bands start at
// 0, 10, 40, 70 and 90 and are 10, 30, 30, 20 and 10 rows high.
std::vector<PaintBand> paintBands(int top, int bottom, int cornerRows, int straightRows, int dirtyTop, int dirtyBottom)
{
	// A row through a corner gives several times the spans of a straight one.
	const int cornerBand = std::max(1, straightRows / 3);
	std::vector<PaintBand> out;
	for (int y = top; y <= bottom && y <= dirtyBottom;) {
		const int firstBottomCornerRow = bottom + 1 - cornerRows;
		const bool inCorner = y < top + cornerRows || y >= firstBottomCornerRow;
		// A straight band stops where the bottom corner starts.
		const int rows = inCorner ? std::min(cornerBand, bottom + 1 - y)
					  : std::min(straightRows, firstBottomCornerRow - y);
		// Bands ending above the dirty range are passed over: rows 10 to 39 are skipped when
		// dirtyTop is 40. Those that touch it are kept whole, so the band borders do not depend on
		// what is dirty.
		if (y + rows > dirtyTop)
			out.push_back({y, rows});
		// The loop ends only if rows is positive, so straightRows must be at least 1 wherever
		// there are straight rows.
		y += rows;
	}
	return out;
}

} // namespace rovuzo
