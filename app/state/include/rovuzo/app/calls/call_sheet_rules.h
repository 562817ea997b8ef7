// What the call sheets show: the new-call policy sheet, the blind and
// attended transfer sheets, the merge sheet, the call information sheet and
// its four statistics blocks. Pure functions.
#pragma once

#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/call_stats.h>
#include <rovuzo/core/engine/sip_account.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The placeholder of a missing value: "—".
inline constexpr std::string_view kMissingValue = "\u2014";

// "2 connected call(s)".
std::string outgoingPolicySheetSubtitle(std::int64_t connectedCallCount);
// The sheet's choices, in order: parallel, holdExisting, conference.
struct PolicyChoice {
	NewOutgoingCallPolicy policy;
	std::string title;
	bool operator==(const PolicyChoice &) const = default;
};
const std::vector<PolicyChoice> &outgoingPolicyChoices();

// The call's remote URI when listed with one, else "Call <id>".
std::string sheetCallLabel(const std::vector<ActiveCall> &calls, std::int64_t callId);
// White space and newlines trimmed from both ends.
std::string trimmedTarget(std::string_view text);

// The other confirmed calls (held ones too), in list order.
std::vector<ActiveCall> attendedTransferCandidates(const std::vector<ActiveCall> &calls, std::int64_t callId);
// The choice shown when a sheet opens: the only candidate, else none.
std::optional<int> preselectedCandidate(const std::vector<ActiveCall> &candidates);
// A choice still among the candidates; one whose call left them is cleared.
std::optional<int> currentChoice(std::optional<int> choice, const std::vector<ActiveCall> &candidates);

// The call information sheet's overview.
struct CallInfoOverview {
	std::string stateText;
	Tone tone = Tone::neutral;
	std::string remote;
	std::optional<std::string> accountName;
	bool operator==(const CallInfoOverview &) const = default;
};
CallInfoOverview callInfoOverview(
	const std::vector<ActiveCall> &calls, std::int64_t callId, const std::vector<SipAccount> &accounts);
// The selected profile's name; "Auto" when none matches.
std::string audioProfileName(const std::vector<AudioProfile> &profiles, std::string_view selectedProfileId);
// The device's name, else its id in decimal.
std::string currentDeviceName(const std::vector<SoundDevice> &devices, std::int64_t deviceId);

// One statistics block: eyebrow, title and its label-value rows.
struct StatsRow {
	std::string label;
	std::string value;
	bool monospaced = false;
	bool operator==(const StatsRow &) const = default;
};
struct StatsBlock {
	std::string eyebrow;
	std::string title;
	std::vector<StatsRow> rows;
	bool operator==(const StatsBlock &) const = default;
};
// Signaling, Media, Media quality and Debug, from a sample or its absence.
// The texts do not depend on the process locale.
std::vector<StatsBlock> callStatsBlocks(const std::optional<CallStats> &stats);
// "3 (0.30%)"; the count alone when no packet was expected, or when the
// loss is negative (a late packet counted after its loss).
std::string statsLossText(const std::optional<CallStats> &stats);
// "12.3 ms / —": each part present when at least 1 µs.
std::string statsMeanLastText(const std::optional<CallStats> &stats, std::int64_t meanUsec, std::int64_t lastUsec);

} // namespace rovuzo
