// What the Logging and Sounds panes show: tooltips by the chosen value, the
// log file's chip and button, and each call sound's name, file column and
// the DTMF feedback explanation. Plain functions, checked without a window.
#pragma once

#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/common/theme_sound.h>

#include <filesystem>
#include <optional>
#include <string>

namespace rovuzo {

// ---- the Logging pane

// The first sentence for the level, then " Requires SIP restart to apply.".
std::string engineLogLevelTooltip(EngineLogLevel level);
std::string callJournalStatsDetailTooltip(CallStatsJournalMode mode);
// The "SIP trace warning" card shows while headers are traced.
bool showsSipTraceWarning(SipTraceMode mode);

struct LogFileStatus {
	ChipLook chip;
	bool revealEnabled = false;
	bool operator==(const LogFileStatus &) const = default;
};
// "Disabled" (neutral) while logging is off, whatever is on disk; otherwise
// "Writable" (success) when the file exists, else "No log file yet"
// (warning). The file is revealed only while logging is on and it exists.
LogFileStatus logFileStatus(bool loggingEnabled, bool fileExists);

// ---- the Sounds pane

// A row's name is title(ThemeSound), from the theme sound's own header.
// What the file column of a sound says when no file is found: the stem and
// the extensions tried, "ringback.(wav/aiff/aif/caf/m4a/mp3)".
std::string missingSoundFileText(ThemeSound sound);
// The chip text of a found file: its last path component.
std::string soundFileChipText(const std::filesystem::path &file);
std::string dtmfFeedbackExplanation(DTMFFeedbackMode mode);

} // namespace rovuzo
