// What the dialer section, its pad and the call duration label show and do:
// keypad feedback for typed text, the keypad mode, the Call button's menu,
// the pad's key sizes and texts, the dial field's refusals and focus, and the
// duration text. Pure functions, main thread or any.
#pragma once

#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/support/clock.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// "0123456789*#": the keys that give keypad feedback ("+" does not).
bool isDialKeypadCharacter(char c);

// The keypad keys a change of the dial field's text inserted, in order: the
// text between the common prefix and the common suffix of the two texts,
// keeping only keypad characters. Replacing a selected "12" by "5" inserts
// "5"; a deletion inserts nothing. Empty with sounds off or feedback off.
std::vector<char> keypadFeedbackKeys(
	std::string_view before, std::string_view after, bool soundsEnabled, DTMFFeedbackMode mode);

// Pad keys go to a call while one receives keys and the field is not focused.
enum class KeypadMode { dial, dtmf };
KeypadMode keypadMode(bool hasDTMFTarget, bool dialFieldFocused);

// The pad panel's heading and chip.
struct PadPanelLook {
	std::string heading; // "Dial pad" or "DTMF key"
	ChipLook chip;       // "Compose" or "Live call"
	bool operator==(const PadPanelLook &) const = default;
};
PadPanelLook padPanelLook(KeypadMode mode);

// The dial field's text after a pad key in dial mode; absent when the tap is
// ignored ("+" once the field holds anything but white space).
std::optional<std::string> dialFieldAfterPadKey(std::string_view field, std::string_view key);

// The dial-pad toggle: its title and accessibility label.
struct DialPadToggleLook {
	std::string title;
	std::string accessibilityLabel;
	bool operator==(const DialPadToggleLook &) const = default;
};
DialPadToggleLook dialPadToggleLook(bool padShown);

// One entry of the Call button's menu; a divider has an empty title.
struct CallMenuEntry {
	std::string title;
	std::optional<NewOutgoingCallPolicy> policy;
	std::optional<SipCaptureContentMode> capture;
	bool operator==(const CallMenuEntry &) const = default;
};
// With a connected call: the three when-on-call policies and a divider, then
// the capture entries; otherwise the capture entries alone. `capturePrefix`
// replaces "Capture SIP" in the titles ("Answer with SIP Capture" for the
// incoming popup).
std::vector<CallMenuEntry> callButtonMenu(const std::vector<ActiveCall> &calls, SipCaptureContentMode defaultMode);
std::vector<CallMenuEntry> captureMenuEntries(
	SipCaptureContentMode defaultMode, std::string_view capturePrefix = "Capture SIP");

// Why the text in the dial field cannot be called, before anything is
// rewritten or requested: an unsafe target, one that makes no valid request
// URI, or a text with nothing callable left once cleaned. Absent when it may be requested (a blank field too: the
// request recalls the last target).
std::optional<std::string> dialFieldRefusal(std::string_view text);

// The calls' states as last seen by the window, by call id.
using ObservedCallStates = std::map<int, CallState>;
ObservedCallStates observedCallStates(const std::vector<ActiveCall> &calls);
// Whether a call newly rings or is newly connected (the dial field then
// gives up its focus); an unchanged list never does.
bool callNewlyRingsOrConnects(const ObservedCallStates &before, const std::vector<ActiveCall> &calls);

// The pad's grid sizes, largest first, and the one for an offered width.
struct PadSize {
	int spacing = 0;
	int keyWidth = 0;
	int keyHeight = 0;
	bool operator==(const PadSize &) const = default;
};
const std::array<PadSize, 5> &padSizes();
// The first size whose grid of `columns` keys fits `width`, else the smallest.
PadSize padSizeForWidth(int width, int columns);
// "Star", "Pound", else the key itself.
std::string padKeyAccessibilityLabel(std::string_view key);

// The call duration as minutes and seconds ("62:05"); "00:00" without a start
// or for a start in the future. Minutes do not wrap at the hour.
std::string callDurationText(std::optional<WallTime> startedAt, WallTime now);

// The incoming-call popup of one call: who calls, on which line, and what
// it offers.
struct IncomingPopupLook {
	std::string title;                      // name, number or URI; "Unknown"
	std::optional<std::string> numberLine;  // when it differs from the title
	std::optional<std::string> addressLine; // when it differs from the title
	std::optional<std::string> accountLine; // "Account: Work", with more than one line
	bool ringing = false;                   // the controls are enabled
	bool canMerge = false;                  // another connected call is not held
	bool operator==(const IncomingPopupLook &) const = default;
};
IncomingPopupLook incomingPopupLook(
	const std::vector<ActiveCall> &calls, int callId, const std::vector<SipAccount> &accounts);

} // namespace rovuzo
