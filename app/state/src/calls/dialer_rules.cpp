/*
 * Decides what the dialer shows and accepts: key tones, pad looks, menus, refusals, durations and
 * the incoming call popup. Each function works from its arguments alone, so the caller keeps
 * whatever must last between updates. In particular, observedCallStates takes a snapshot that the
 * caller stores and later hands to callNewlyRingsOrConnects with the new call list.
 * dialFieldRefusal chains the dial target checks, and its first objection is the one shown.
 */
#include <rovuzo/app/calls/dialer_rules.h>

#include <rovuzo/app/calls/dial_target.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace rovuzo {

namespace {

bool isBlank(std::string_view s)
{
	// Empty text counts as blank, since all_of is true for an empty range.
	return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

} // namespace

bool isDialKeypadCharacter(char c)
{
	return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

std::vector<char> keypadFeedbackKeys(
	std::string_view before, std::string_view after, bool soundsEnabled, DTMFFeedbackMode mode)
{
	std::vector<char> keys;
	if (!soundsEnabled || mode == DTMFFeedbackMode::off || before == after)
		return keys;
	// Finds the inserted text by stripping what both versions share at the start and at the end.
	// From "12" to "1532" the shared parts are "1" and "2", so "5" and "3" are the keys. A pure
	// deletion leaves nothing between them and gives no keys.
	std::size_t prefix = 0;
	while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
		++prefix;
	// The suffix may not reach into the prefix of either text.
	std::size_t suffix = 0;
	while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
		before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
		++suffix;
	for (char c : after.substr(prefix, after.size() - prefix - suffix))
		if (isDialKeypadCharacter(c))
			keys.push_back(c);
	return keys;
}

KeypadMode keypadMode(bool hasDTMFTarget, bool dialFieldFocused)
{
	// Focus in the dial field wins even during a live call, so keys then edit the field instead of
	// sending tones.
	return hasDTMFTarget && !dialFieldFocused ? KeypadMode::dtmf : KeypadMode::dial;
}

PadPanelLook padPanelLook(KeypadMode mode)
{
	if (mode == KeypadMode::dtmf)
		return {"DTMF key", {"Live call", Tone::accent, std::nullopt}};
	return {"Dial pad", {"Compose", Tone::neutral, std::nullopt}};
}

std::optional<std::string> dialFieldAfterPadKey(std::string_view field, std::string_view key)
{
	// A "+" is taken only while the field is empty or blank; nullopt means the key changes
	// nothing.
	if (key == "+" && !isBlank(field))
		return std::nullopt;
	return std::string(field) + std::string(key);
}

DialPadToggleLook dialPadToggleLook(bool padShown)
{
	if (padShown)
		return {"Hide Dialpad", "Hide Dialpad"};
	return {"Dialpad", "Show Dialpad"};
}

std::vector<CallMenuEntry> captureMenuEntries(SipCaptureContentMode defaultMode, std::string_view capturePrefix)
{
	const std::string prefix(capturePrefix);
	// The default mode leads the list, and the loop skips its preset so that it does not appear
	// twice.
	std::vector<CallMenuEntry> out{{prefix + " (Default)", std::nullopt, defaultMode}};
	for (const auto &preset : SipCapturePolicy::presets())
		if (preset.contentMode != defaultMode)
			out.push_back({prefix + " (" + std::string(title(preset.contentMode)) + ")", std::nullopt,
				preset.contentMode});
	return out;
}

std::vector<CallMenuEntry> callButtonMenu(const std::vector<ActiveCall> &calls, SipCaptureContentMode defaultMode)
{
	std::vector<CallMenuEntry> out;
	// The policy entries appear only if there is a confirmed call for them to act on; a call on
	// hold counts, as only the state is tested.
	if (std::any_of(
		    calls.begin(), calls.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; })) {
		out.push_back({"Keep both active", NewOutgoingCallPolicy::parallel, std::nullopt});
		out.push_back({"Hold existing call(s)", NewOutgoingCallPolicy::holdExisting, std::nullopt});
		out.push_back({"Conference calls", NewOutgoingCallPolicy::conference, std::nullopt});
		// An entry with no values set divides the policy entries from the capture entries.
		out.push_back({});
	}
	for (auto &e : captureMenuEntries(defaultMode))
		out.push_back(std::move(e));
	return out;
}

std::optional<std::string> dialFieldRefusal(std::string_view text)
{
	// The order decides which message wins when several apply.
	if (auto unsafe = unsafeCallTargetMessage(text))
		return unsafe;
	if (auto invalid = invalidCallTargetMessage(text))
		return invalid;
	// Catches targets that pass both checks but clean down to nothing, such as "tel:" alone or
	// digits of a non-ASCII script. A blank field is not refused.
	if (!isBlank(text) && sanitizeDialTarget(text).empty())
		return "Nothing to call: enter a number or a SIP address";
	return std::nullopt;
}

ObservedCallStates observedCallStates(const std::vector<ActiveCall> &calls)
{
	ObservedCallStates out;
	for (const auto &c : calls)
		out[c.id()] = c.state;
	return out;
}

bool callNewlyRingsOrConnects(const ObservedCallStates &before, const std::vector<ActiveCall> &calls)
{
	return std::any_of(calls.begin(), calls.end(), [&](const ActiveCall &c) {
		if (c.state != CallState::ringing && c.state != CallState::confirmed)
			return false;
		// Counts a call that is new to the snapshot or has changed state. Ringing to confirmed
		// counts, while a confirmed call being put on hold does not, because its state stays the
		// same.
		auto it = before.find(c.id());
		return it == before.end() || it->second != c.state;
	});
}

const std::array<PadSize, 5> &padSizes()
{
	// Must stay ordered from largest to smallest, because padSizeForWidth takes the first size
	// that fits.
	static const std::array<PadSize, 5> sizes{{{10, 96, 72}, {10, 84, 64}, {8, 72, 56}, {8, 60, 48}, {6, 48, 44}}};
	return sizes;
}

PadSize padSizeForWidth(int width, int columns)
{
	// A row of n keys has n - 1 gaps; the max keeps zero columns from giving a negative gap count.
	for (const auto &s : padSizes())
		if (columns * s.keyWidth + std::max(columns - 1, 0) * s.spacing <= width)
			return s;
	// If nothing fits, the smallest size is used even though it is wider than the space given.
	return padSizes().back();
}

std::string padKeyAccessibilityLabel(std::string_view key)
{
	if (key == "*")
		return "Star";
	if (key == "#")
		return "Pound";
	return std::string(key);
}

std::string callDurationText(std::optional<WallTime> startedAt, WallTime now)
{
	if (!startedAt)
		return "00:00";
	auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *startedAt).count();
	// The start can lie after now, for example when the wall clock was set back; the text then
	// stays at "00:00".
	if (seconds < 0)
		seconds = 0;
	char text[32];
	// Minutes are not carried into hours: 3725 seconds give "62:05".
	std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
		static_cast<long long>(seconds % 60));
	return text;
}

namespace {

std::string trimmed(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
		s.remove_suffix(1);
	return std::string(s);
}

} // namespace

IncomingPopupLook incomingPopupLook(
	const std::vector<ActiveCall> &calls, int callId, const std::vector<SipAccount> &accounts)
{
	IncomingPopupLook out;
	const ActiveCall *call = nullptr;
	for (const auto &c : calls)
		if (c.id() == callId) {
			call = &c;
			break;
		}
	if (!call) {
		// For an unknown id only the title is set; the other fields keep their defaults.
		out.title = "Unknown";
		return out;
	}
	const std::string name = trimmed(call->remoteDisplayName.value_or(""));
	const std::string number = trimmed(call->remoteCallerNumber.value_or(""));
	const std::string uri = trimmed(call->remoteURI);
	// Takes the first non-empty of name, number and URI. The lines below are set only if they
	// differ from the title, so a caller without a name does not see the number twice.
	out.title = !name.empty() ? name : !number.empty() ? number : !uri.empty() ? uri : "Unknown";
	if (!number.empty() && number != out.title)
		out.numberLine = number;
	if (!uri.empty() && uri != out.title)
		out.addressLine = uri;
	// With a single account the line would tell the user nothing new, so it is left unset.
	if (accounts.size() > 1 && call->accountId)
		for (const auto &a : accounts)
			if (a.id == *call->accountId) {
				out.accountLine = "Account: " + a.name;
				break;
			}
	out.ringing = call->state == CallState::ringing;
	// Merging needs another call that is confirmed and not on hold; the ringing call itself is
	// excluded by its id.
	out.canMerge = out.ringing && call->direction == CallDirection::incoming &&
		       std::any_of(calls.begin(), calls.end(), [&](const ActiveCall &c) {
			       return c.id() != callId && c.state == CallState::confirmed && !c.onHold;
		       });
	return out;
}

} // namespace rovuzo
