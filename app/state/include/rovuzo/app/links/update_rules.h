// Update checks: the feed of each channel, the order of versions, and what
// the Updates pane shows. Pure functions, any thread.
#pragma once

#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>

#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// The channel's feed under `base` (an https:// address; a trailing "/" is
// dropped): "<base>/updates/linux/appcast.xml", or appcast-dev.xml for dev.
std::string updateFeedURL(std::string_view base, UpdateChannel channel);

// Whether `base` can serve update feeds: an https:// address with a host and
// nothing after the path (no query, fragment or user part).
bool isUsableUpdateFeedBase(std::string_view base);

// Orders two versions: their dot-separated pieces in turn, numbers by value,
// other text by its bytes, a missing piece as 0 ("1.2" equals "1.2.0");
// anything after a "-" or "+" is ignored. Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// The Updates pane's card title: "Version <short> (<build>)", with "Unknown
// version" and "?" for what the build does not say.
std::string updatesVersionText(const std::optional<std::string> &shortVersion, const std::optional<std::string> &build);

// The pane's two chips; without an update feed the first says so instead.
ChipLook automaticChecksChip(bool enabled, bool hasFeed = true);
ChipLook updateChannelChip(UpdateChannel channel);

// Why the update controls are off in a build without an update feed; none
// when the build has one.
std::optional<std::string> updateChecksUnavailableReason(bool hasFeed);

} // namespace rovuzo
