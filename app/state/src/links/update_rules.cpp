/*
 * Holds the rules for the update feed address, for ordering version strings and for the texts the
 * update settings show. The functions keep no state and work from their arguments alone. Version
 * comparison cuts both strings down to their release part, then takes one dotted piece from each
 * until a pair differs or both run out.
 */
#include <rovuzo/app/links/update_rules.h>

#include <algorithm>
#include <cstdint>

namespace rovuzo {

std::string updateFeedURL(std::string_view base, UpdateChannel channel)
{
	while (base.ends_with('/'))
		base.remove_suffix(1);
	return std::string(base) +
	       (channel == UpdateChannel::dev ? "/updates/linux/appcast-dev.xml" : "/updates/linux/appcast.xml");
}

bool isUsableUpdateFeedBase(std::string_view base)
{
	constexpr std::string_view scheme = "https://";
	if (!base.starts_with(scheme))
		return false;
	const std::string_view rest = base.substr(scheme.size());
	const std::string_view host = rest.substr(0, rest.find('/'));
	// Only the host part is searched for '@'; one later in the path is accepted.
	if (host.empty() || host.find('@') != std::string_view::npos)
		return false;
	// A '?' or '#' would turn the path added by updateFeedURL into part of a query or fragment.
	// The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
	// where char is signed.
	return std::none_of(rest.begin(), rest.end(),
		[](char c) { return c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x20; });
}

namespace {

std::string_view releasePart(std::string_view v)
{
	// npos is the largest value, so min picks the earlier mark, or the whole text if there is
	// none: "1.2.0-rc.1+5" gives "1.2.0".
	return v.substr(0, std::min(v.find('-'), v.find('+')));
}

std::string_view nextPiece(std::string_view &v)
{
	const std::size_t dot = v.find('.');
	std::string_view piece = v.substr(0, dot);
	v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
	return piece;
}

bool isNumber(std::string_view s)
{
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int comparePieces(std::string_view a, std::string_view b)
{
	// A piece one side lacks counts as zero, which makes "1.2" equal to "1.2.0".
	if (a.empty())
		a = "0";
	if (b.empty())
		b = "0";
	if (isNumber(a) && isNumber(b)) {
		// By value, without overflow: leading zeros off, then length, then digits.
		a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
		// The size() - 1 limit leaves one digit of an all-zero piece: "000" becomes "0".
		b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
		if (a.size() != b.size())
			return a.size() < b.size() ? -1 : 1;
	}
	// Digit strings of equal length sort as text in numeric order. A pair with a non-digit piece
	// is compared purely as text.
	const int c = a.compare(b);
	return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

int compareVersions(std::string_view a, std::string_view b)
{
	a = releasePart(a);
	b = releasePart(b);
	while (!a.empty() || !b.empty()) {
		// For "1.10" and "1.9" the first pair ties, then "10" is longer than "9", so the result is
		// 1.
		if (int c = comparePieces(nextPiece(a), nextPiece(b)))
			return c;
	}
	return 0;
}

std::string updatesVersionText(const std::optional<std::string> &shortVersion, const std::optional<std::string> &build)
{
	return "Version " + shortVersion.value_or("Unknown version") + " (" + build.value_or("?") + ")";
}

ChipLook automaticChecksChip(bool enabled, bool hasFeed)
{
	if (!hasFeed)
		return {"No update feed", Tone::neutral, std::nullopt};
	return enabled ? ChipLook{"Automatic checks on", Tone::success, std::nullopt}
		       : ChipLook{"Automatic checks off", Tone::neutral, std::nullopt};
}

ChipLook updateChannelChip(UpdateChannel channel)
{
	return channel == UpdateChannel::dev ? ChipLook{"Dev", Tone::warning, std::nullopt}
					     : ChipLook{"Beta", Tone::accent, std::nullopt};
}

std::optional<std::string> updateChecksUnavailableReason(bool hasFeed)
{
	if (hasFeed)
		return std::nullopt;
	return "This build has no update feed, so it never checks for updates; the settings above are kept for "
	       "builds that have one.";
}

} // namespace rovuzo
