// The update feed addresses, the order of versions and the Updates pane's texts.
#include <rovuzo/app/links/update_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The channel changes just the file name at the end of the address; the folder is the same for
// both.
TEST(UpdateRules, FeedAddresses)
{
	EXPECT_EQ(updateFeedURL("https://rovuzo.test", UpdateChannel::beta),
		"https://rovuzo.test/updates/linux/appcast.xml");
	// Both trailing slashes go, so one slash is left between "mirror" and "updates".
	EXPECT_EQ(updateFeedURL("https://rovuzo.test/mirror//", UpdateChannel::dev),
		"https://rovuzo.test/mirror/updates/linux/appcast-dev.xml");

	const struct {
		const char *base;
		// Usable means https with a host; a port and a path are fine, but a user part, query,
		// fragment or space is not.
		bool usable;
	} cases[] = {
		{"https://rovuzo.test", true},
		{"https://127.0.0.1:8443/feeds/", true},
		{"http://rovuzo.test", false},
		{"ftp://rovuzo.test", false},
		{"https://", false},
		{"https:///updates", false},
		{"https://user@rovuzo.test", false},
		{"https://rovuzo.test/?x=1", false},
		{"https://rovuzo.test/#top", false},
		{"https://rovuzo.test/a b", false},
		{"", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(isUsableUpdateFeedBase(c.base), c.usable) << c.base;
}

// Parts compare as numbers, so 0.10.0 is above 0.9.9 and 1.02 equals 1.2. Missing parts count as
// zero, and text after a minus or plus is ignored. The twenty-digit row does not fit 64 bits, so
// parts must not be squeezed into a built-in integer.
TEST(UpdateRules, VersionOrder)
{
	const struct {
		const char *a;
		const char *b;
		// Exactly -1, 0 or 1, since the check with swapped arguments compares against the negated
		// value.
		int order;
	} cases[] = {
		{"0.1.0", "0.1.0", 0},
		{"0.1", "0.1.0", 0},
		{"0.1.0", "0.2.0", -1},
		{"0.10.0", "0.9.9", 1},
		{"1.0", "0.99.99", 1},
		{"1.0.0", "1.0.1", -1},
		{"1.02", "1.2", 0},
		{"2", "10", -1},
		{"99999999999999999999.0", "99999999999999999998.9", 1},
		{"1.0.0-beta.2", "1.0.0", 0},
		{"1.0.0+abc", "1.0.0", 0},
		{"1.0.a", "1.0.b", -1},
		{"", "0", 0},
		{"", "0.0.1", -1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
		EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
	}
}

TEST(UpdateRules, PaneTexts)
{
	EXPECT_EQ(updatesVersionText("2.4.1", "812"), "Version 2.4.1 (812)");
	EXPECT_EQ(updatesVersionText(std::nullopt, "812"), "Version Unknown version (812)");
	EXPECT_EQ(updatesVersionText("2.4.1", std::nullopt), "Version 2.4.1 (?)");
	EXPECT_EQ(automaticChecksChip(true), (ChipLook{"Automatic checks on", Tone::success, std::nullopt}));
	EXPECT_EQ(automaticChecksChip(false), (ChipLook{"Automatic checks off", Tone::neutral, std::nullopt}));
	// Without a feed the chip says so even though the checks are switched on.
	EXPECT_EQ(automaticChecksChip(true, false), (ChipLook{"No update feed", Tone::neutral, std::nullopt}));
	EXPECT_EQ(updateChecksUnavailableReason(true), std::nullopt);
	EXPECT_TRUE(updateChecksUnavailableReason(false)->starts_with("This build has no update feed"));
	EXPECT_EQ(updateChannelChip(UpdateChannel::beta), (ChipLook{"Beta", Tone::accent, std::nullopt}));
	EXPECT_EQ(updateChannelChip(UpdateChannel::dev), (ChipLook{"Dev", Tone::warning, std::nullopt}));
}

} // namespace
} // namespace rovuzo
