/*
 * Turns logging, call journal, SIP trace and sound settings into the wording and status values
 * shown for them. Each function works from its arguments alone: whether a log file exists, for
 * instance, is passed in and not looked up here.
 */
#include <rovuzo/app/sounds/logging_sounds_pane_rules.h>

namespace rovuzo {

std::string engineLogLevelTooltip(EngineLogLevel level)
{
	std::string first;
	switch (level) {
	case EngineLogLevel::debug:
		first = "Most verbose (use while troubleshooting).";
		break;
	case EngineLogLevel::info:
		first = "Recommended default.";
		break;
	case EngineLogLevel::warn:
		first = "Warnings and errors only.";
		break;
	case EngineLogLevel::error:
		first = "Errors only.";
		break;
	}
	// Shared by all levels. A value outside the four cases would leave only this sentence with its
	// leading space.
	return first + " Requires SIP restart to apply.";
}

std::string callJournalStatsDetailTooltip(CallStatsJournalMode mode)
{
	return mode == CallStatsJournalMode::summary ? "Only the final summary is written to the Call Journal."
						     : "Writes periodic call stats entries plus the final summary.";
}

bool showsSipTraceWarning(SipTraceMode mode)
{
	return mode == SipTraceMode::headers;
}

LogFileStatus logFileStatus(bool loggingEnabled, bool fileExists)
{
	// Tested before the file: with logging off, an existing file still reads "Disabled" and the
	// last field stays false.
	if (!loggingEnabled)
		return {{"Disabled", Tone::neutral, std::nullopt}, false};
	if (fileExists)
		return {{"Writable", Tone::success, std::nullopt}, true};
	return {{"No log file yet", Tone::warning, std::nullopt}, false};
}

std::string missingSoundFileText(ThemeSound sound)
{
	// A stem of "ring" gives "ring.(wav/aiff/aif/caf/m4a/mp3)".
	return std::string(filenameStem(sound)) + ".(wav/aiff/aif/caf/m4a/mp3)";
}

std::string soundFileChipText(const std::filesystem::path &file)
{
	// Drops the folders: /a/b/ring.wav becomes ring.wav.
	return file.filename().string();
}

std::string dtmfFeedbackExplanation(DTMFFeedbackMode mode)
{
	switch (mode) {
	case DTMFFeedbackMode::off:
		return "No local sound is played when you send DTMF.";
	case DTMFFeedbackMode::mask:
		return "Play a single generic sound for any DTMF key (privacy-friendly).";
	case DTMFFeedbackMode::tone:
		return "Play the actual DTMF tone for the key you send.";
	}
	return {};
}

} // namespace rovuzo
