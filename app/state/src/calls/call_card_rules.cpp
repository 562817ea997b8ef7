/*
 * Turns call records into plain descriptions of what a call card shows, says and offers, without
 * keeping state between calls. A render key and a look are built from the same call and list
 * inputs, and comparing the old and new pair decides how much of a card is redrawn. Buttons come
 * out as an ordered row, which is then matched to the fixed slots of a layout, so row order and
 * slot order have to agree. The rest covers menus, spoken labels, focus changes and the choice of
 * a call to answer.
 */
#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/core/support/ascii.h>

#include <algorithm>
#include <chrono>

namespace rovuzo {

namespace {

std::string trimmed(std::string_view s)
{
	return std::string(trimAsciiSpace(s));
}

// One mark anywhere is enough: "sip:100" counts as an address, "100" does not.
bool hasAddressMark(const std::string &s)
{
	return s.find('@') != std::string::npos || s.find(':') != std::string::npos;
}

// The trimmed name, number and address of a remote party and what the card
// calls it.
struct Identity {
	std::string name, number, address;
	std::string title;
	std::string spoken;
	std::optional<std::string> numberLine;
	std::optional<std::string> addressLine;
};

// Takes the first non-empty of name, number and address as the title, then keeps the others as
// extra lines unless they repeat it. With no name, number "100" and address "sip:100@host", the
// title is "100", there is no number line, and the address gets its own line.
Identity identity(const std::optional<std::string> &name, const std::optional<std::string> &number,
	const std::string &uri, CallDirection direction)
{
	Identity id;
	id.name = name ? trimmed(*name) : "";
	id.number = number ? trimmed(*number) : "";
	id.address = trimmed(uri);
	for (const auto *s : {&id.name, &id.number, &id.address})
		if (!s->empty()) {
			id.title = id.spoken = *s;
			break;
		}
	// Title and spoken text differ just here: the spoken part follows "call with", where "Incoming
	// call" would read badly.
	if (id.title.empty()) {
		id.title = direction == CallDirection::incoming ? "Incoming call" : "Call";
		id.spoken = "unknown";
	}
	if (!id.number.empty() && id.number != id.title)
		id.numberLine = id.number;
	// An address without a mark gets no line of its own, though it can still serve as the title.
	if (!id.address.empty() && id.address != id.title && hasAddressMark(id.address))
		id.addressLine = id.address;
	return id;
}

const char *directionWord(CallDirection d)
{
	return d == CallDirection::incoming ? "Incoming" : "Outgoing";
}

// Hold and audio are not looked at, so a held call still counts here, unlike in isMergeCandidate.
bool otherConnected(const std::vector<ActiveCall> &calls, int callId)
{
	return std::any_of(calls.begin(), calls.end(),
		[&](const ActiveCall &c) { return c.id() != callId && c.state == CallState::confirmed; });
}

// The result points into the caller's vector and is good only while that vector stays unchanged;
// null means no account id or no match.
const SipAccount *accountOf(const ActiveCall &call, const std::vector<SipAccount> &accounts)
{
	if (!call.accountId)
		return nullptr;
	for (const auto &a : accounts)
		if (a.id == *call.accountId)
			return &a;
	return nullptr;
}

std::optional<std::string> captureTitleOf(const CallListInputs &in, int callId)
{
	// The callback is optional, and calling an empty std::function would throw.
	if (!in.captureMode)
		return std::nullopt;
	auto mode = in.captureMode(callId);
	if (!mode)
		return std::nullopt;
	return captureModeTitle(*mode);
}

// Another call that is confirmed, carries audio and is not on hold.
bool isMergeCandidate(const ActiveCall &c, int callId)
{
	return c.id() != callId && c.state == CallState::confirmed && c.hasAudio && !c.onHold;
}

ControlItem control(CardControl c, std::string title, bool enabled = true)
{
	return {ControlItem::Kind::control, c, std::move(title), enabled, {}};
}
ControlItem divider()
{
	// The hangUp value is filler, as it is for spacers and menus. Code reading an item has to
	// check its kind before its control, or a divider would act as a hang-up button.
	return {ControlItem::Kind::divider, CardControl::hangUp, "", true, {}};
}
ControlItem spacer()
{
	return {ControlItem::Kind::spacer, CardControl::hangUp, "", true, {}};
}
ControlItem menu(std::string title, std::vector<ControlItem> items)
{
	return {ControlItem::Kind::menu, CardControl::hangUp, std::move(title), true, std::move(items)};
}

ControlItem holdControl(const ActiveCall &call)
{
	return control(CardControl::hold, call.onHold ? "Resume" : "Hold");
}
// Outside a conference the merge button stays in the row and is merely disabled when nothing can
// be merged, so the row keeps its shape.
ControlItem mergeControl(const CardControlInputs &in)
{
	if (in.inConference)
		return control(CardControl::unmerge, "Unmerge");
	return control(CardControl::merge, "Merge\u2026", in.canMerge);
}

} // namespace

// The plural starts at two calls; zero and one share the short wording.
std::string muteAllButtonTitle(std::size_t callCount, bool isMuted)
{
	if (callCount >= 2)
		return isMuted ? "Unmute all calls" : "Mute all calls";
	return isMuted ? "Unmute" : "Mute";
}

std::string muteButtonTitle(const ActiveCall &call)
{
	return call.muted ? "Unmute this call" : "Mute this call";
}

// Returns copies in list order. The state of the call named by callId is not checked here;
// callCardRenderKey does that for its own flag.
std::vector<ActiveCall> mergeCandidates(const std::vector<ActiveCall> &calls, int callId)
{
	std::vector<ActiveCall> out;
	for (const auto &c : calls)
		if (isMergeCandidate(c, callId))
			out.push_back(c);
	return out;
}

// An entry with an empty peer set counts as not being in a conference.
bool isInConference(const std::map<int, std::set<int>> &peers, int callId)
{
	auto it = peers.find(callId);
	return it != peers.end() && !it->second.empty();
}

std::string captureModeTitle(SipCaptureContentMode mode)
{
	return mode == SipCaptureContentMode::full ? "Full + SDP" : "Headers";
}

// Gathers the values that decide whether a card is redrawn. cardRedraw keeps the card when two
// keys are equal without comparing the looks, so a new input that changes the card has to be added
// here too, or the card goes stale.
CallCardRenderKey callCardRenderKey(const ActiveCall &call, const CallListInputs &in)
{
	CallCardRenderKey k;
	k.id = call.id();
	k.direction = std::string(rawValue(call.direction));
	k.remoteURI = call.remoteURI;
	k.remoteDisplayName = call.remoteDisplayName;
	k.remoteCallerNumber = call.remoteCallerNumber;
	k.state = std::string(rawValue(call.state));
	k.onHold = call.onHold;
	k.startedAt = call.startedAt;
	k.isFocused = in.focusedCallId && *in.focusedCallId == call.id();
	k.isMuted = in.isMuted;
	k.callMuted = call.muted;
	// Counted as the window's mute-all counts: connected calls only, so a
	// call still ringing beside one connected call leaves it "Mute".
	const auto connected = std::count_if(
		in.calls.begin(), in.calls.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; });
	k.muteControlLabel = muteAllButtonTitle(static_cast<std::size_t>(connected), in.isMuted);
	if (auto it = in.transferStatusByCallId.find(call.id()); it != in.transferStatusByCallId.end())
		k.transferStatus = it->second;
	// Only a ready call can be merged: a held or silent call's Merge would
	// only be refused.
	k.canMerge = call.state == CallState::confirmed && call.hasAudio && !call.onHold &&
		     std::any_of(in.calls.begin(), in.calls.end(),
			     [&](const ActiveCall &c) { return isMergeCandidate(c, call.id()); });
	k.isInConference = isInConference(in.conferencePeersByCallId, call.id());
	k.attendedTransferEnabled = otherConnected(in.calls, call.id());
	if (const auto *a = accountOf(call, in.accounts))
		k.accountName = a->name;
	k.captureTitle = captureTitleOf(in, call.id());
	k.defaultSipCapturePolicy = in.sipCaptureDefaultContentMode;
	k.reconnecting = call.reconnecting;
	k.callerUnverified = call.callerUnverified;
	return k;
}

// Picks the smallest redraw that covers the change: keep for equal keys, restyle when just focus
// moved, update when the remote party reads the same, and rebuild otherwise.
CardRedraw cardRedraw(const CallCardRenderKey &shownKey, const CallCardLook &shownLook,
	const CallCardRenderKey &nextKey, const CallCardLook &nextLook)
{
	if (shownKey == nextKey)
		return CardRedraw::keep;
	// Copying the shown focus into the next key and look cancels that difference, so whatever
	// still differs is something other than focus. Only the focused flags are levelled;
	// showsActions keeps its next value.
	CallCardRenderKey key = nextKey;
	key.isFocused = shownKey.isFocused;
	CallCardLook look = nextLook;
	look.focused = shownLook.focused;
	if (key == shownKey && look == shownLook)
		return CardRedraw::restyle;
	// These fields make up the party's part of the card. A call going on hold leaves them alone
	// and gives an update, while a changed display name alters the title and gives a rebuild.
	const bool sameParty = nextLook.title == shownLook.title &&
			       nextLook.titleTruncatesInMiddle == shownLook.titleTruncatesInMiddle &&
			       nextLook.numberLine == shownLook.numberLine &&
			       nextLook.addressLine == shownLook.addressLine &&
			       nextLook.unverifiedMark == shownLook.unverifiedMark;
	return sameParty ? CardRedraw::update : CardRedraw::rebuild;
}

std::string callStateText(const ActiveCall &call, bool inConference)
{
	switch (call.state) {
	case CallState::idle:
		return "Idle";
	case CallState::ringing:
		return "Ringing";
	case CallState::connecting:
		return "Connecting";
	case CallState::disconnected:
		return "Disconnected";
	// Only a confirmed call goes on to the checks below, where order sets priority: reconnecting
	// hides hold, and hold hides the conference.
	case CallState::confirmed:
		break;
	}
	if (call.reconnecting)
		return "Reconnecting\u2026";
	if (call.onHold)
		return "On Hold";
	if (inConference)
		return "Connected (Conference)";
	return "Connected";
}

std::optional<CallerIdentityMark> callerIdentityMark(const ActiveCall &call)
{
	if (call.direction != CallDirection::incoming || !call.callerUnverified)
		return std::nullopt;
	const auto id = identity(call.remoteDisplayName, call.remoteCallerNumber, call.remoteURI, call.direction);
	// With no name, number or address there is no claimed identity to mark, even when the caller
	// is flagged as unverified.
	if (id.name.empty() && id.number.empty() && id.address.empty())
		return std::nullopt;
	// The last value tells whether the card has a separate number line, that is, a number that is
	// not already the title.
	return CallerIdentityMark{kUnverifiedCallerText, kUnverifiedCallerDescription, id.numberLine.has_value()};
}

CallCardLook callCardLook(const ActiveCall &call, const CallListInputs &in)
{
	CallCardLook look;
	const bool confirmed = call.state == CallState::confirmed;
	const bool inConf = isInConference(in.conferencePeersByCallId, call.id());
	auto id = identity(call.remoteDisplayName, call.remoteCallerNumber, call.remoteURI, call.direction);
	look.title = id.title;
	look.titleTruncatesInMiddle = hasAddressMark(id.title);
	look.numberLine = id.numberLine;
	look.addressLine = id.addressLine;
	look.unverifiedMark = callerIdentityMark(call);
	look.focused = in.focusedCallId && *in.focusedCallId == call.id();
	// An incoming ringing call shows its actions even without focus, so it can be answered without
	// being selected first.
	look.showsActions = look.focused || callClass(call) == CallClass::ringingIncoming;

	ChipLook state{callStateText(call, inConf), Tone::neutral, std::string("phone.arrow.up.right")};
	// The checks follow the same order as callStateText, which keeps the chip's tone and symbol in
	// step with its words. Calls in other states keep the neutral look set above.
	if (confirmed) {
		if (call.reconnecting)
			state.tone = Tone::warning, state.symbol = "arrow.triangle.2.circlepath";
		else if (call.onHold)
			state.tone = Tone::warning, state.symbol = "pause.circle.fill";
		else
			state.tone = Tone::success, state.symbol = "waveform.and.mic";
	}
	look.chips.push_back(state);
	if (confirmed && call.muted)
		look.chips.push_back({"Muted", Tone::warning, std::string("mic.slash.fill")});
	if (const auto *a = accountOf(call, in.accounts))
		look.chips.push_back({a->name, Tone::neutral, std::string("person.crop.circle")});
	if (auto t = captureTitleOf(in, call.id()))
		look.chips.push_back({*t, Tone::accent, std::nullopt});

	// An empty status text gives no line, the same as having no entry.
	if (auto it = in.transferStatusByCallId.find(call.id());
		it != in.transferStatusByCallId.end() && !it->second.empty())
		look.transferLine = it->second;

	// Builds one spoken sentence per fact. A muted incoming call with name "Desk", number "100"
	// and address "sip:100@host" gives "Incoming call with Desk, muted. Number 100. Address
	// sip:100@host."
	std::string label = std::string(directionWord(call.direction)) + " call with " + id.spoken;
	if (confirmed && call.muted)
		label += ", muted";
	label += ".";
	if (!id.number.empty() && id.number != id.spoken)
		label += " Number " + id.number + ".";
	// Unlike the visible address line, this needs no address mark, but it also skips an address
	// equal to the number so the same text is not read twice.
	if (!id.address.empty() && id.address != id.spoken && id.address != id.number)
		label += " Address " + id.address + ".";
	// Appended as it is, with no space added after the full stop.
	if (look.unverifiedMark)
		label += kUnverifiedCallerSpoken;
	look.accessibilityLabel = label;
	return look;
}

// Splits whole seconds into parts and leaves out hours or minutes that are zero. For 3725 seconds
// it says "1 hour, 2 minutes, 5 seconds."; for 3605 the remainder of 5 is below 60, so it says "1
// hour, 5 seconds."
std::string callDurationAnnouncement(std::optional<WallTime> startedAt, WallTime now)
{
	if (!startedAt)
		return "Call duration is not available yet.";
	auto total = std::chrono::duration_cast<std::chrono::seconds>(now - *startedAt).count();
	// A start time later than now, possible after a wall clock adjustment, reads as zero seconds.
	if (total < 0)
		total = 0;
	auto part = [](long long n, const char *unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); };
	std::string text = "Call duration, ";
	if (total >= 3600)
		text += part(total / 3600, "hour") + ", ";
	if (total % 3600 >= 60)
		text += part((total % 3600) / 60, "minute") + ", ";
	// Seconds are spoken even when zero, so the sentence never ends on a comma: 3600 gives "1
	// hour, 0 seconds."
	text += part(total % 60, "second") + ".";
	return text;
}

// Groups calls by the buttons they need. An outgoing ringing call falls into other, as there is
// nothing to answer.
CallClass callClass(const ActiveCall &call)
{
	if (call.direction == CallDirection::incoming && call.state == CallState::ringing)
		return CallClass::ringingIncoming;
	if (call.state == CallState::confirmed)
		return CallClass::connected;
	return CallClass::other;
}

// Lists the buttons for one call from left to right. The order has to follow actionSlots for the
// same layout, because itemsOnSlots does not reorder items.
std::vector<ControlItem> actionRow(const CardControlInputs &in, ActionLayout layout)
{
	const auto cls = callClass(in.call);
	const auto hangUp = control(CardControl::hangUp, "Hang Up");
	const auto blind = control(CardControl::blindTransfer, "Blind Transfer\u2026");
	const auto attended =
		control(CardControl::attendedTransfer, "Attended Transfer\u2026", in.attendedTransferEnabled);
	const auto muteAll = control(CardControl::muteAll, in.muteAllTitle);
	const auto muteThis = control(CardControl::muteThisCall, muteButtonTitle(in.call));
	if (cls == CallClass::ringingIncoming) {
		std::vector<ControlItem> row{
			control(CardControl::answer, "Answer"), control(CardControl::decline, "Decline")};
		// The full layout has no spacer slot, so a spacer there would make itemsOnSlots reject the
		// row; the other two layouts require one.
		if (layout != ActionLayout::full)
			row.push_back(spacer());
		return row;
	}
	switch (layout) {
	case ActionLayout::full:
		if (cls == CallClass::connected)
			return {holdControl(in.call), muteAll, mergeControl(in), blind, attended, hangUp};
		return {hangUp};
	case ActionLayout::medium:
		// Muting just this call and the transfers move into the menu; hold, mute all and hang up
		// stay in direct reach.
		if (cls == CallClass::connected)
			return {holdControl(in.call), muteAll,
				menu("More\u2026", {muteThis, divider(), mergeControl(in), divider(), blind, attended}),
				spacer(), hangUp};
		return {spacer(), hangUp};
	case ActionLayout::compact: {
		std::vector<ControlItem> items;
		if (cls == CallClass::connected)
			items = {holdControl(in.call), muteAll, muteThis, divider(), mergeControl(in), divider(), blind,
				attended};
		// The menu is present even for a call that is not connected, and is then empty.
		return {menu("Actions\u2026", std::move(items)), spacer(), hangUp};
	}
	}
	return {};
}

// Gives the fixed positions for a layout, covering ringing and connected calls alike. No single
// row fills them all: answer and decline never appear together with hold. A button thus keeps its
// position while the call changes state.
std::vector<ActionSlot> actionSlots(ActionLayout layout)
{
	using S = ActionSlot;
	switch (layout) {
	case ActionLayout::full:
		return {S::answer, S::decline, S::hold, S::muteAll, S::merge, S::blindTransfer, S::attendedTransfer,
			S::hangUp};
	case ActionLayout::medium:
		return {S::answer, S::decline, S::hold, S::muteAll, S::menu, S::spacer, S::hangUp};
	case ActionLayout::compact:
		return {S::answer, S::decline, S::menu, S::spacer, S::hangUp};
	}
	return {};
}

namespace {

// Maps an item to its position, or to nothing for dividers and for controls that live only in
// menus, such as muting one call. Kind is checked first because the control of a menu or spacer is
// filler.
std::optional<ActionSlot> slotOf(const ControlItem &item)
{
	switch (item.kind) {
	case ControlItem::Kind::menu:
		return ActionSlot::menu;
	case ControlItem::Kind::spacer:
		return ActionSlot::spacer;
	case ControlItem::Kind::divider:
		return std::nullopt;
	case ControlItem::Kind::control:
		break;
	}
	switch (item.control) {
	case CardControl::answer:
		return ActionSlot::answer;
	case CardControl::decline:
		return ActionSlot::decline;
	case CardControl::hold:
		return ActionSlot::hold;
	case CardControl::muteAll:
		return ActionSlot::muteAll;
	case CardControl::merge:
	// Both share one slot, so joining or leaving a conference swaps the button in place.
	case CardControl::unmerge:
		return ActionSlot::merge;
	case CardControl::blindTransfer:
		return ActionSlot::blindTransfer;
	case CardControl::attendedTransfer:
		return ActionSlot::attendedTransfer;
	case CardControl::hangUp:
		return ActionSlot::hangUp;
	default:
		return std::nullopt;
	}
}

} // namespace

// Spreads a row over the layout's slots, leaving unused ones empty; the result has one entry per
// slot. A connected medium row of hold, mute all, menu, spacer and hang up lands on indexes 2 to
// 6, with 0 and 1 empty. No value means that the row does not fit the layout.
std::optional<std::vector<std::optional<ControlItem>>> itemsOnSlots(
	const std::vector<ControlItem> &row, ActionLayout layout)
{
	const auto slots = actionSlots(layout);
	std::vector<std::optional<ControlItem>> out(slots.size());
	std::size_t next = 0;
	for (const auto &item : row) {
		// Dividers have no slot, so they are skipped before slotOf, whose empty answer would
		// reject the whole row.
		if (item.kind == ControlItem::Kind::divider)
			continue;
		const auto slot = slotOf(item);
		if (!slot)
			return std::nullopt;
		// The search only moves forward, so a repeated or misplaced item finds no slot. In the
		// full layout, hang up takes index 7 and a hold after it runs off the end.
		while (next < slots.size() && slots[next] != *slot)
			++next;
		if (next == slots.size())
			return std::nullopt;
		out[next++] = item;
	}
	// Buttons may be missing, but a layout's spacer may not.
	for (std::size_t i = 0; i < slots.size(); ++i)
		if (slots[i] == ActionSlot::spacer && !out[i])
			return std::nullopt;
	return out;
}

std::vector<ControlItem> contextMenu(const CardControlInputs &in)
{
	std::vector<ControlItem> out{control(CardControl::information, "Info\u2026")};
	if (callClass(in.call) == CallClass::connected)
		out.push_back(control(CardControl::muteThisCall, muteButtonTitle(in.call)));
	out.push_back(divider());
	out.push_back(control(CardControl::defaultCapture, "Start SIP Capture (Default)"));
	// The mode that equals the default is left out, since the default entry already starts it.
	if (in.defaultCaptureMode != SipCaptureContentMode::headers)
		out.push_back(control(CardControl::captureHeaders, "Start SIP Capture (Headers)"));
	if (in.defaultCaptureMode != SipCaptureContentMode::full)
		out.push_back(control(CardControl::captureFull, "Start SIP Capture (Full + SDP)"));
	return out;
}

// Actions that cannot be used now are left out, whereas the visible row shows merge and attended
// transfer disabled.
std::vector<ControlItem> accessibilityActions(const CardControlInputs &in)
{
	std::vector<ControlItem> out{control(CardControl::focusCall, "Focus Call"),
		control(CardControl::hangUp, "Hang Up"), control(CardControl::readDuration, "Read Call Duration"),
		control(CardControl::information, "Info")};
	switch (callClass(in.call)) {
	case CallClass::ringingIncoming:
		out.push_back(control(CardControl::answer, "Answer"));
		out.push_back(control(CardControl::decline, "Decline"));
		break;
	case CallClass::connected:
		out.push_back(holdControl(in.call));
		out.push_back(control(CardControl::muteThisCall, muteButtonTitle(in.call)));
		out.push_back(control(CardControl::muteAll, in.muteAllTitle));
		if (!in.inConference && in.canMerge)
			out.push_back(control(CardControl::merge, "Merge"));
		if (in.inConference)
			out.push_back(control(CardControl::unmerge, "Unmerge"));
		out.push_back(control(CardControl::blindTransfer, "Blind Transfer"));
		if (in.attendedTransferEnabled)
			out.push_back(control(CardControl::attendedTransfer, "Attended Transfer"));
		break;
	case CallClass::other:
		break;
	}
	return out;
}

std::string controlReason(CardControl c, SipCaptureContentMode defaultMode)
{
	switch (c) {
	case CardControl::answer:
		return "answer";
	case CardControl::decline:
		return "decline";
	case CardControl::hangUp:
		return "hangup";
	case CardControl::defaultCapture:
		(void)defaultMode;
		return "live-context-default";
	case CardControl::captureHeaders:
		// The reason reuses the visible title, so rewording captureModeTitle changes this string
		// too. The full mode gives "live-context-Full + SDP", spaces included.
		return "live-context-" + captureModeTitle(SipCaptureContentMode::headers);
	case CardControl::captureFull:
		return "live-context-" + captureModeTitle(SipCaptureContentMode::full);
	default:
		return "";
	}
}

OutcomeCardLook outcomeCardLook(const CallOutcomeCard &card)
{
	OutcomeCardLook look;
	auto id = identity(card.remoteDisplayName, card.remoteCallerNumber, card.remoteURI, card.direction);
	look.title = id.title;
	look.titleTruncatesInMiddle = hasAddressMark(id.title);
	look.label = card.label;
	look.numberLine = id.numberLine;
	look.addressLine = id.addressLine;
	// An empty detail is treated as none, so no blank line is asked for.
	if (card.detail && !card.detail->empty())
		look.detail = card.detail;
	look.accessibilityLabel =
		std::string(directionWord(card.direction)) + " call with " + id.spoken + ". " + card.label + ".";
	return look;
}

// Asks for a focus move only when the list goes from empty to non-empty or back. A second call
// arriving beside the first gives an empty result, which leaves focus where it is.
CallsChangeFocus callsChangeFocus(
	const std::set<int> &observed, const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId)
{
	CallsChangeFocus out;
	if (observed.empty() && !calls.empty()) {
		// The last call in the list is the fallback; the focused id replaces it only if that call
		// is still listed.
		out.focusCall = calls.back().id();
		if (focusedCallId)
			for (const auto &c : calls)
				if (c.id() == *focusedCallId)
					out.focusCall = c.id();
	} else if (!observed.empty() && calls.empty()) {
		out.focusComposer = true;
	}
	return out;
}

// While the dial field has focus, typed digits belong to it and not to a call.
bool dtmfKeysArmed(const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId, bool dialFieldFocused)
{
	return !dialFieldFocused && DTMFTargetResolver::resolve(calls, focusedCallId).has_value();
}

// Prefers the focused call if it is ringing and incoming, otherwise takes the first such call in
// list order. A focused call that is already connected does not block answering another one.
std::optional<int> answerableIncomingCall(const std::vector<ActiveCall> &calls, std::optional<int> focusedCallId)
{
	auto ringing = [](const ActiveCall &c) {
		return c.direction == CallDirection::incoming && c.state == CallState::ringing;
	};
	if (focusedCallId)
		for (const auto &c : calls)
			if (c.id() == *focusedCallId && ringing(c))
				return c.id();
	for (const auto &c : calls)
		if (ringing(c))
			return c.id();
	return std::nullopt;
}

} // namespace rovuzo
