// What the Codecs pane shows and how its edits are staged and stored: the
// caption and Opus line of a codec row, the priority and bitrate steppers,
// and the per-line override switch. Plain functions over values, so the pane
// stays a thin view.
#pragma once

#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/stack_settings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The line under a codec's name, by its display name: "Best quality" (Opus),
// "Wideband compatibility" (G.722), "PSTN fallback" (G.711), "Legacy
// compatibility" (GSM), else "Compatibility option".
std::string codecCaption(std::string_view displayName);

// The priority stepper moves by 5 and keeps to 0…255.
inline constexpr int kCodecPriorityStep = 5;
std::uint8_t codecPriorityFromStepper(std::int64_t value);

// The Opus bitrate stepper of the baseline: 16000…128000 bit/s by 8000.
inline constexpr int kOpusBitrateMin = 16000;
inline constexpr int kOpusBitrateMax = 128000;
inline constexpr int kOpusBitrateStep = 8000;
// "Max bitrate 20 kbps" for 20500 (whole kilobits, rounded down).
std::string opusBitrateLabel(std::int64_t maxBitrate);

// The line with the id, if any.
const SipAccount *codecLine(const std::vector<SipAccount> &accounts, std::string_view accountId);

// The staged copy of a line's own list: its codecPrefs, empty without the line.
std::vector<CodecProfile> overrideCodecsToStage(const std::vector<SipAccount> &accounts, std::string_view accountId);

// The override switch shows on only for an existing line with its override on.
bool codecOverrideSwitchValue(const std::vector<SipAccount> &accounts, std::string_view accountId);

// Switches a line's override in `accounts` (in memory). Turning it on for a
// line with an empty list gives it the stored global list. Returns the list
// to stage, or none when no line has the id (then nothing changes).
std::optional<std::vector<CodecProfile>> switchCodecOverride(std::vector<SipAccount> &accounts,
	std::string_view accountId, bool enabled, const std::vector<CodecProfile> &storedGlobal);

} // namespace rovuzo
