/*
 * Checks the display and editing rules of the codecs pane: captions, the priority and bitrate
 * conversions, and the override switch of a line. The switch works on a plain list of accounts: it
 * changes the flag in place and returns the codec list to show for editing, or nothing for an
 * unknown line.
 */
#include <rovuzo/app/codecs/codecs_pane_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(CodecsPane, CaptionsGoByTheDisplayNameInAnyCase)
{
	const std::pair<const char *, const char *> cases[] = {
		{"Opus @48k", "Best quality"}, {"OPUS", "Best quality"}, {"G722", "Wideband compatibility"},
		{"g.722 wideband", "Wideband compatibility"}, {"PCMU", "PSTN fallback"}, {"pcma", "PSTN fallback"},
		{"G.711 A-law", "PSTN fallback"}, {"GSM", "Legacy compatibility"}, {"iLBC", "Compatibility option"},
		{"", "Compatibility option"}, {"Opus over G722", "Best quality"}, // the first test that holds
	};
	for (const auto &[name, caption] : cases)
		EXPECT_EQ(codecCaption(name), caption) << "display name: " << name;
}

TEST(CodecsPane, PriorityKeepsToItsRangeAndTheBitrateLabelRoundsDown)
{
	// The stepper's sum may leave the range and is held to 0 to 255: 253 + 5 gives 258 and is
	// stored as 255, 3 - 5 gives -2 and is stored as 0.
	const std::pair<std::int64_t, int> priorities[] = {{253 + 5, 255}, {3 - 5, 0}, {180, 180}, {-1000, 0}};
	for (const auto &[stepped, stored] : priorities)
		EXPECT_EQ(codecPriorityFromStepper(stepped), stored) << "stepper value " << stepped;

	// 20500 divided by 1000 drops the remainder, so the label reads 20 and not 21.
	EXPECT_EQ(opusBitrateLabel(20500), "Max bitrate 20 kbps");
	EXPECT_EQ(opusBitrateLabel(32000), "Max bitrate 32 kbps");
	EXPECT_EQ(opusBitrateLabel(128000), "Max bitrate 128 kbps");
}

class CodecOverrideSwitch : public ::testing::Test {
protected:
	void SetUp() override
	{
		SipAccount a = SipAccount::defaultSingleAccount();
		a.id = "empty";
		a.codecPrefs.clear();
		SipAccount b = SipAccount::defaultSingleAccount();
		b.id = "own";
		b.codecPrefs = {CodecProfile::defaults()[3]};
		lines = {a, b};
		global = CodecProfile::defaults();
		// Makes the global list differ from the defaults, so that a line filled from the defaults
		// would be noticed.
		global[0].priority = 99;
	}
	std::vector<SipAccount> lines;
	std::vector<CodecProfile> global;
};

TEST_F(CodecOverrideSwitch, OnFillsAnEmptyListFromTheStoredGlobalListAndKeepsAnOwnOne)
{
	auto staged = switchCodecOverride(lines, "empty", true, global);
	ASSERT_TRUE(staged);
	EXPECT_EQ(*staged, global);
	EXPECT_TRUE(codecOverrideSwitchValue(lines, "empty"));

	staged = switchCodecOverride(lines, "own", true, global);
	// The line's single PCMA entry must survive, as the global list fills only an empty one.
	ASSERT_TRUE(staged);
	EXPECT_EQ(staged->size(), 1u);
	EXPECT_EQ(staged->front().id(), "PCMA/8000/1");
}

TEST_F(CodecOverrideSwitch, OffKeepsTheListAndAnUnknownLineReadsOffAndChangesNothing)
{
	switchCodecOverride(lines, "own", true, global);
	auto staged = switchCodecOverride(lines, "own", false, global);
	ASSERT_TRUE(staged);
	EXPECT_EQ(staged->size(), 1u);
	EXPECT_FALSE(codecOverrideSwitchValue(lines, "own"));

	// The copy is compared as a whole, so neither a flag nor a list on any line may have changed.
	const auto before = lines;
	EXPECT_FALSE(switchCodecOverride(lines, "gone", true, global));
	EXPECT_EQ(lines, before);
	EXPECT_FALSE(codecOverrideSwitchValue(lines, "gone"));
	EXPECT_TRUE(overrideCodecsToStage(lines, "gone").empty());
	EXPECT_EQ(overrideCodecsToStage(lines, "own").size(), 1u);
}

} // namespace
} // namespace rovuzo
