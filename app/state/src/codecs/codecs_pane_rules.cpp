/*
 * Holds the rules behind a codecs pane: captions, labels and the per-line override switch. The
 * functions work on the values passed in; switchCodecOverride alone changes one of them, the
 * account list, and saving it is left to the caller.
 */
#include <rovuzo/app/codecs/codecs_pane_rules.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

std::string lowered(std::string_view s)
{
	std::string out(s);
	// tolower needs the unsigned value; a negative char would be undefined behaviour.
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return out;
}

bool containsAny(const std::string &s, std::initializer_list<std::string_view> parts)
{
	return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return s.find(p) != s.npos; });
}

} // namespace

std::string codecCaption(std::string_view displayName)
{
	const std::string name = lowered(displayName);
	if (containsAny(name, {"opus"}))
		return "Best quality";
	if (containsAny(name, {"g.722", "g722"}))
		return "Wideband compatibility";
	if (containsAny(name, {"pcmu", "pcma", "g.711"}))
		return "PSTN fallback";
	if (containsAny(name, {"gsm"}))
		return "Legacy compatibility";
	return "Compatibility option";
}

std::uint8_t codecPriorityFromStepper(std::int64_t value)
{
	return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

std::string opusBitrateLabel(std::int64_t maxBitrate)
{
	// Whole division drops the rest: 64000 gives 64 and 6500 gives 6.
	return "Max bitrate " + std::to_string(maxBitrate / 1000) + " kbps";
}

// The result points into accounts, so it holds only until that vector changes; it is null for an
// unknown id.
const SipAccount *codecLine(const std::vector<SipAccount> &accounts, std::string_view accountId)
{
	auto it =
		std::find_if(accounts.begin(), accounts.end(), [&](const SipAccount &a) { return a.id == accountId; });
	return it == accounts.end() ? nullptr : &*it;
}

std::vector<CodecProfile> overrideCodecsToStage(const std::vector<SipAccount> &accounts, std::string_view accountId)
{
	const SipAccount *line = codecLine(accounts, accountId);
	return line ? line->codecPrefs : std::vector<CodecProfile>{};
}

bool codecOverrideSwitchValue(const std::vector<SipAccount> &accounts, std::string_view accountId)
{
	const SipAccount *line = codecLine(accounts, accountId);
	return line && line->codecOverrideEnabled;
}

std::optional<std::vector<CodecProfile>> switchCodecOverride(std::vector<SipAccount> &accounts,
	std::string_view accountId, bool enabled, const std::vector<CodecProfile> &storedGlobal)
{
	auto it =
		std::find_if(accounts.begin(), accounts.end(), [&](const SipAccount &a) { return a.id == accountId; });
	// No value means there is no such line, which differs from a line with an empty list.
	if (it == accounts.end())
		return std::nullopt;
	it->codecOverrideEnabled = enabled;
	// The first switch-on starts from a copy of the global list. Switching off keeps the line's
	// list, so a later switch-on finds it again.
	if (enabled && it->codecPrefs.empty())
		it->codecPrefs = storedGlobal;
	return it->codecPrefs;
}

} // namespace rovuzo
