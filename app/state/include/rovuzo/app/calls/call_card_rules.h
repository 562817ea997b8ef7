// What the call list shows: the render key of each live card, the card's
// title, chips, lines, spoken texts and controls, and the outcome cards of
// ended calls. Plain functions of the calls and the application state's values.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/sip_account.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rovuzo {

// The values of the application state the call list reads.
struct CallListInputs {
	std::vector<ActiveCall> calls;
	std::optional<int> focusedCallId;
	bool isMuted = false;
	std::map<int, std::string> transferStatusByCallId;
	std::map<int, std::set<int>> conferencePeersByCallId;
	std::vector<SipAccount> accounts;
	SipCaptureContentMode sipCaptureDefaultContentMode = SipCaptureContentMode::headers;
	// The content mode of the call's running SIP capture, if any.
	std::function<std::optional<SipCaptureContentMode>(int callId)> captureMode;
};

// "Mute all calls"/"Unmute all calls" with two or more connected calls,
// else "Mute"/"Unmute".
std::string muteAllButtonTitle(std::size_t callCount, bool isMuted);
// "Unmute this call" for a muted call, else "Mute this call".
std::string muteButtonTitle(const ActiveCall &call);
// The other calls that are confirmed, carry audio and are not on hold.
std::vector<ActiveCall> mergeCandidates(const std::vector<ActiveCall> &calls, int callId);
bool isInConference(const std::map<int, std::set<int>> &peers, int callId);
// "Headers" or "Full + SDP".
std::string captureModeTitle(SipCaptureContentMode mode);

// Everything a card shows; a card is rebuilt only when its key changes.
// (The reconnecting flag, which the card also shows, is part of the key so
// that a card never shows a stale "Reconnecting…".)
struct CallCardRenderKey {
	int id = 0;
	std::string direction;
	std::string remoteURI;
	std::optional<std::string> remoteDisplayName;
	std::optional<std::string> remoteCallerNumber;
	std::string state;
	bool onHold = false;
	std::optional<WallTime> startedAt;
	bool isFocused = false;
	bool isMuted = false;
	bool callMuted = false;
	std::string muteControlLabel;
	std::optional<std::string> transferStatus;
	bool canMerge = false;
	bool isInConference = false;
	bool attendedTransferEnabled = false;
	std::optional<std::string> accountName;
	std::optional<std::string> captureTitle;
	SipCaptureContentMode defaultSipCapturePolicy = SipCaptureContentMode::headers;
	bool reconnecting = false;
	bool callerUnverified = false;

	bool operator==(const CallCardRenderKey &) const = default;
};
CallCardRenderKey callCardRenderKey(const ActiveCall &call, const CallListInputs &in);

// The mark an incoming caller's identity carries when no trusted asserted
// identity vouched for it: its name and number are the caller's own claim.
struct CallerIdentityMark {
	std::string text;              // shown
	std::string description;       // the mark's accessible description
	bool besideNumberLine = false; // else beside the title
	bool operator==(const CallerIdentityMark &) const = default;
};
inline constexpr const char *kUnverifiedCallerText = "unverified";
inline constexpr const char *kUnverifiedCallerDescription =
	"Caller ID not verified: the name and number come from the caller and may be forged.";
inline constexpr const char *kUnverifiedCallerSpoken = " Caller ID unverified.";
// For an incoming call whose caller is unverified and names itself (a name,
// number or address); none for outgoing calls and anonymous callers.
std::optional<CallerIdentityMark> callerIdentityMark(const ActiveCall &call);

// The card's look and texts.
struct CallCardLook {
	std::string title;
	bool titleTruncatesInMiddle = false; // it holds an "@" or ":"
	std::vector<ChipLook> chips;         // state, then muted, account, capture
	std::optional<std::string> numberLine;
	std::optional<std::string> addressLine;
	std::optional<CallerIdentityMark> unverifiedMark;
	std::optional<std::string> transferLine;
	bool focused = false;
	bool showsActions = false;
	std::string accessibilityLabel; // ends with kUnverifiedCallerSpoken under the mark
	bool operator==(const CallCardLook &) const = default;
};
CallCardLook callCardLook(const ActiveCall &call, const CallListInputs &in);

// How a shown card follows its call: kept as it is (same key), restyled in
// place (only the focus ring moved, its lines and controls stay), updated in
// place (who the call is with looks the same: its chips, transfer line,
// duration and controls change on the widgets shown), or rebuilt (its
// title, number or address line or unverified mark changed).
enum class CardRedraw { keep, restyle, update, rebuild };
CardRedraw cardRedraw(const CallCardRenderKey &shownKey, const CallCardLook &shownLook,
	const CallCardRenderKey &nextKey, const CallCardLook &nextLook);
std::string callStateText(const ActiveCall &call, bool inConference);
// The words spoken for the call's duration.
std::string callDurationAnnouncement(std::optional<WallTime> startedAt, WallTime now);
inline constexpr const char *kCallCardHint =
	"Screen reader focus selects this call for DTMF. Interact to access call details and controls.";

// The card's controls.
enum class CardControl {
	answer,
	decline,
	hangUp,
	hold,
	muteAll,
	muteThisCall,
	merge,
	unmerge,
	blindTransfer,
	attendedTransfer,
	information,
	defaultCapture,
	captureHeaders,
	captureFull,
	focusCall,    // accessibility action only
	readDuration, // accessibility action only
};
enum class CallClass { ringingIncoming, connected, other };
CallClass callClass(const ActiveCall &call);

// One entry of a row or menu: a control, a menu, a divider or a spacer.
struct ControlItem {
	enum class Kind { control, menu, divider, spacer };
	Kind kind = Kind::control;
	CardControl control = CardControl::hangUp;
	std::string title;
	bool enabled = true;
	std::vector<ControlItem> items; // of a menu
	bool operator==(const ControlItem &) const = default;
};
enum class ActionLayout { full, medium, compact };

// What the row's and menus' controls need to know of the call.
struct CardControlInputs {
	ActiveCall call;
	bool inConference = false;
	bool canMerge = false;
	bool attendedTransferEnabled = false;
	std::string muteAllTitle;
	SipCaptureContentMode defaultCaptureMode = SipCaptureContentMode::headers;
};
std::vector<ControlItem> actionRow(const CardControlInputs &in, ActionLayout layout);

// The places of a layout's action row. Every row actionRow gives for that
// layout lies on them in order, so a card's row follows its call by showing,
// hiding and retitling the controls it already has.
enum class ActionSlot { answer, decline, hold, muteAll, merge, blindTransfer, attendedTransfer, menu, spacer, hangUp };
std::vector<ActionSlot> actionSlots(ActionLayout layout);
// The row's items on the layout's slots, one entry per slot (none where the
// row has nothing; "Merge…" and "Unmerge" share a slot). Dividers are not
// drawn in a row and take no slot. None when the row does not fit: an item
// without a slot, items out of the slots' order, or a spacer slot left empty
// (the controls after it would move).
std::optional<std::vector<std::optional<ControlItem>>> itemsOnSlots(
	const std::vector<ControlItem> &row, ActionLayout layout);
std::vector<ControlItem> contextMenu(const CardControlInputs &in);
// The named accessibility actions, the four every card has first.
std::vector<ControlItem> accessibilityActions(const CardControlInputs &in);
// The reason an operation is asked with ("answer", "live-context-Headers" …).
std::string controlReason(CardControl control, SipCaptureContentMode defaultMode);

// The card of an ended call.
struct OutcomeCardLook {
	std::string title;
	bool titleTruncatesInMiddle = false;
	std::string label;
	std::optional<std::string> numberLine;
	std::optional<std::string> addressLine;
	std::optional<std::string> detail;
	std::string accessibilityLabel;
	bool operator==(const OutcomeCardLook &) const = default;
};
OutcomeCardLook outcomeCardLook(const CallOutcomeCard &card);

// Where the window's focus goes when the calls list changes: the call to
// focus on the next turn (first calls), or the composer (last call gone).
struct CallsChangeFocus {
	std::optional<int> focusCall;
	bool focusComposer = false;
	bool operator==(const CallsChangeFocus &) const = default;
};
CallsChangeFocus callsChangeFocus(
	const std::set<int> &observedIds, const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId);
// Whether typed digits go to a call: a DTMF target exists and the dial field
// is not being typed in.
bool dtmfKeysArmed(const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId, bool dialFieldFocused);
// The focused call when it rings as an incoming call, else the first such call.
std::optional<int> answerableIncomingCall(const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId);

} // namespace rovuzo
