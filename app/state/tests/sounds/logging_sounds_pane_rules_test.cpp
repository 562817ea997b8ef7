/*
 * Pins the exact words and small decisions behind the logging and sounds panes. The functions
 * under test map an enum value, a path or a pair of flags to a text, a yes or no, or a chip with
 * its button. They are called directly, with no state or start-up to set up, so the tests can run
 * in any order.
 */
#include <rovuzo/app/sounds/logging_sounds_pane_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(LoggingPane, TooltipsFollowTheChosenValue)
{
	// The texts are compared whole, so a change of wording has to be made here too. The loop adds
	// the raw level to a failure, since the four expectations share one source line.
	const std::pair<EngineLogLevel, const char *> levels[] = {
		{EngineLogLevel::debug, "Most verbose (use while troubleshooting). Requires SIP restart to apply."},
		{EngineLogLevel::info, "Recommended default. Requires SIP restart to apply."},
		{EngineLogLevel::warn, "Warnings and errors only. Requires SIP restart to apply."},
		{EngineLogLevel::error, "Errors only. Requires SIP restart to apply."},
	};
	for (const auto &[level, text] : levels)
		EXPECT_EQ(engineLogLevelTooltip(level), text) << "level " << rawValue(level);
	EXPECT_EQ(callJournalStatsDetailTooltip(CallStatsJournalMode::summary),
		"Only the final summary is written to the Call Journal.");
	EXPECT_EQ(callJournalStatsDetailTooltip(CallStatsJournalMode::full),
		"Writes periodic call stats entries plus the final summary.");
	EXPECT_TRUE(showsSipTraceWarning(SipTraceMode::headers));
	EXPECT_FALSE(showsSipTraceWarning(SipTraceMode::off));
}

TEST(LoggingPane, LogFileChipAndRevealButton)
{
	// All four combinations of the two flags. With logging off the file's existence makes no
	// difference: a log left from earlier still gives "Disabled" and no reveal button. The button
	// needs both flags true.
	struct Case {
		bool logging, exists;
		LogFileStatus want;
	} cases[] = {
		{false, true, {{"Disabled", Tone::neutral, std::nullopt}, false}},
		{false, false, {{"Disabled", Tone::neutral, std::nullopt}, false}},
		{true, false, {{"No log file yet", Tone::warning, std::nullopt}, false}},
		{true, true, {{"Writable", Tone::success, std::nullopt}, true}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(logFileStatus(c.logging, c.exists), c.want)
			<< "logging " << c.logging << " exists " << c.exists;
}

TEST(SoundsPane, RowsNameEverySoundSayWhichFileWouldBeUsedAndExplainTheKeyFeedback)
{
	const char *names[] = {"Outgoing call start", "Ringback", "Call connected", "Call ended", "Busy tone",
		"Congestion tone", "Incoming ringtone", "Call waiting", "DTMF (mask sound)"};
	// This has to stop the test on a mismatch: the loop below indexes names up to the size of
	// kAllThemeSounds, and a sound added there alone would read past the array. The names follow
	// the order of kAllThemeSounds, so reordering it fails as well.
	ASSERT_EQ(std::size(names), kAllThemeSounds.size());
	for (std::size_t i = 0; i < kAllThemeSounds.size(); ++i)
		EXPECT_EQ(title(kAllThemeSounds[i]), names[i]) << "row " << i;
	EXPECT_EQ(missingSoundFileText(ThemeSound::ringback), "ringback.(wav/aiff/aif/caf/m4a/mp3)");
	EXPECT_EQ(missingSoundFileText(ThemeSound::congestion), "congestion.(wav/aiff/aif/caf/m4a/mp3)");
	EXPECT_EQ(soundFileChipText("/home/u/.local/share/Rovuzo/Sounds/ringback.mp3"), "ringback.mp3");
	EXPECT_EQ(dtmfFeedbackExplanation(DTMFFeedbackMode::off), "No local sound is played when you send DTMF.");
	EXPECT_EQ(dtmfFeedbackExplanation(DTMFFeedbackMode::mask),
		"Play a single generic sound for any DTMF key (privacy-friendly).");
	EXPECT_EQ(dtmfFeedbackExplanation(DTMFFeedbackMode::tone), "Play the actual DTMF tone for the key you send.");
}

} // namespace
} // namespace rovuzo
