/*
 * Feeds hand-built calls to the functions that decide what a call card shows and offers, and
 * compares the answers with literal expectations. A test builds calls with makeCall, places them
 * in CallListInputs or CardControlInputs together with focus, mute and capture settings, and
 * checks the look, control row or render key that comes back. Many tests are tables whose loop
 * prints the case name on failure. Rows and menus pass through titles first, so that layouts can
 * be compared as short strings. The redraw test joins the parts: it hands the keys and looks from
 * before and after a change to cardRedraw. Tests share only constants and helpers, so their order
 * does not matter.
 */
#include <rovuzo/app/calls/call_card_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

ActiveCall makeCall(int id, CallDirection dir, CallState state, std::optional<std::string> name = {},
	std::optional<std::string> number = {}, std::string uri = "sip:alice@example.org")
{
	return ActiveCall(id, std::nullopt, dir, std::move(uri), std::move(name), std::move(number), state, true, false,
		false, std::nullopt, false);
}

// Short names keep the case tables narrow. Some case structs have a member called in, and titles
// has a local called out; inside those scopes the constants are hidden.
const auto in = CallDirection::incoming;
const auto out = CallDirection::outgoing;

TEST(CallCardLook, TitleLinesAndSpokenLabel)
{
	// Each case fixes all the text of one card. An empty optional means that the line must be
	// absent, which is not the same as present but blank. Names, numbers and addresses made only
	// of spaces count as missing: the title then falls from name to number to address, and at last
	// to a general "Incoming call" or "Call".
	struct Case {
		const char *name;
		ActiveCall call;
		std::string title;
		std::optional<std::string> numberLine;
		std::optional<std::string> addressLine;
		std::string label;
	} cases[] = {
		{"nothing known, incoming", makeCall(1, in, CallState::ringing, {}, {}, "  "), "Incoming call",
			std::nullopt, std::nullopt, "Incoming call with unknown."},
		{"nothing known, outgoing",
			makeCall(1, out, CallState::connecting, std::string(" "), std::string(""), ""), "Call",
			std::nullopt, std::nullopt, "Outgoing call with unknown."},
		{"blank name falls back to the number",
			makeCall(1, in, CallState::ringing, std::string("  "), std::string("+4930123"),
				"sip:+4930123@pbx"),
			"+4930123", std::nullopt, std::string("sip:+4930123@pbx"),
			"Incoming call with +4930123. Address sip:+4930123@pbx."},
		{"name, number and address",
			makeCall(1, in, CallState::ringing, std::string("Alice"), std::string("100"), "sip:100@pbx"),
			"Alice", std::string("100"), std::string("sip:100@pbx"),
			"Incoming call with Alice. Number 100. Address sip:100@pbx."},
		{"number equal to the name is not repeated",
			makeCall(1, in, CallState::ringing, std::string("100"), std::string("100"), "100"), "100",
			std::nullopt, std::nullopt, "Incoming call with 100."},
		{"address equal to the number is not spoken twice",
			makeCall(1, in, CallState::ringing, std::string("Bob"), std::string("200"), "200"), "Bob",
			std::string("200"), std::nullopt, "Incoming call with Bob. Number 200."},
	};
	for (const auto &c : cases) {
		// The call under test is also the only one in the list, so nothing in these results comes
		// from a second call.
		CallListInputs inputs;
		inputs.calls = {c.call};
		auto look = callCardLook(c.call, inputs);
		EXPECT_EQ(look.title, c.title) << c.name;
		EXPECT_EQ(look.numberLine, c.numberLine) << c.name;
		EXPECT_EQ(look.addressLine, c.addressLine) << c.name;
		EXPECT_EQ(look.accessibilityLabel, c.label) << c.name;
	}
	// The look is worked out from the call passed in, so an empty list will do here. With neither
	// name nor number the address becomes the title and is shortened in the middle; a title taken
	// from a name is not.
	CallListInputs none;
	EXPECT_TRUE(callCardLook(makeCall(1, out, CallState::ringing, {}, {}, "sip:bob@example.org"), none)
			    .titleTruncatesInMiddle);
	EXPECT_FALSE(
		callCardLook(makeCall(1, out, CallState::ringing, std::string("Bob")), none).titleTruncatesInMiddle);
}

// Takes the call by value and returns the changed copy, so a call passed by name stays verified
// and can still serve as the baseline for a comparison.
ActiveCall unverified(ActiveCall call)
{
	call.callerUnverified = true;
	return call;
}

// Where the "unverified" mark sits, and whether a caller gets one at all.
TEST(CallCardLook, UnverifiedCallerMark)
{
	// The mark needs an incoming call and something to identify the caller by. A name, a number or
	// an address will do, but blanks will not. The spoken label gains "Caller ID unverified." in
	// just the cases that show the mark, so a change to one must be carried to the other.
	struct Case {
		const char *name;
		ActiveCall call;
		std::optional<bool> besideNumberLine; // none: no mark
		std::string label;
	} cases[] = {
		{"verified caller",
			makeCall(1, in, CallState::ringing, std::string("Alice"), std::string("100"), "sip:100@pbx"),
			std::nullopt, "Incoming call with Alice. Number 100. Address sip:100@pbx."},
		{"name and number: beside the number line",
			unverified(makeCall(
				1, in, CallState::ringing, std::string("Alice"), std::string("100"), "sip:100@pbx")),
			true, "Incoming call with Alice. Number 100. Address sip:100@pbx. Caller ID unverified."},
		{"number only: the title is the number",
			unverified(
				makeCall(1, in, CallState::ringing, {}, std::string("+4930123"), "sip:+4930123@pbx")),
			false, "Incoming call with +4930123. Address sip:+4930123@pbx. Caller ID unverified."},
		{"address only", unverified(makeCall(1, in, CallState::ringing, {}, {}, "sip:x@pbx")), false,
			"Incoming call with sip:x@pbx. Caller ID unverified."},
		{"still marked once answered",
			unverified(makeCall(1, in, CallState::confirmed, std::string("Alice"), std::string("100"))),
			true,
			"Incoming call with Alice. Number 100. Address sip:alice@example.org. Caller ID unverified."},
		{"anonymous caller has nothing to vouch for",
			unverified(makeCall(1, in, CallState::ringing, std::string(" "), {}, " ")), std::nullopt,
			"Incoming call with unknown."},
		{"outgoing call is never marked",
			unverified(makeCall(1, out, CallState::connecting, std::string("Bob"), {}, "sip:bob@pbx")),
			std::nullopt, "Outgoing call with Bob. Address sip:bob@pbx."},
	};
	for (const auto &c : cases) {
		CallListInputs inputs;
		inputs.calls = {c.call};
		const auto look = callCardLook(c.call, inputs);
		// The card must pass on what callerIdentityMark says for the call, so the two cannot drift
		// apart.
		EXPECT_EQ(look.unverifiedMark, callerIdentityMark(c.call)) << c.name;
		// This has to be a fatal check, because the block below reads *c.besideNumberLine, which
		// is only valid when the case expects a mark.
		ASSERT_EQ(look.unverifiedMark.has_value(), c.besideNumberLine.has_value()) << c.name;
		if (look.unverifiedMark) {
			EXPECT_EQ(look.unverifiedMark->text, "unverified") << c.name;
			EXPECT_EQ(look.unverifiedMark->description, kUnverifiedCallerDescription) << c.name;
			EXPECT_EQ(look.unverifiedMark->besideNumberLine, *c.besideNumberLine) << c.name;
			// Ties the mark's place to the layout: it sits beside the number line exactly when
			// there is one. With only "+4930123" known, the number moves up to the title, no
			// number line remains, and the flag is false.
			EXPECT_EQ(look.unverifiedMark->besideNumberLine, look.numberLine.has_value()) << c.name;
		}
		EXPECT_EQ(look.accessibilityLabel, c.label) << c.name;
	}
}

// The first chip gives the call state, and its cases fix an order of precedence: reconnecting
// hides hold, and hold hides the conference wording. The second half covers chips that depend on
// the surrounding inputs and the rule for showing the action row.
TEST(CallCardLook, StateChipsAndActions)
{
	auto confirmed = makeCall(1, out, CallState::confirmed);
	// Copied from confirmed before any flag is set, so each variant differs from the plain
	// connected call only in the flags named here.
	auto heldReconnecting = confirmed;
	heldReconnecting.onHold = heldReconnecting.reconnecting = true;
	auto held = confirmed;
	held.onHold = true;
	// Mute is set on a call that is not yet connected. The flag must then appear neither as a chip
	// nor in the spoken label.
	auto mutedConnecting = makeCall(1, out, CallState::connecting);
	mutedConnecting.muted = true;
	auto mutedConfirmed = confirmed;
	mutedConfirmed.muted = true;

	struct Case {
		const char *name;
		ActiveCall call;
		bool conference;
		ChipLook state;
		bool mutedChip;
	} cases[] = {
		{"ringing", makeCall(1, in, CallState::ringing), false,
			{"Ringing", Tone::neutral, std::string("phone.arrow.up.right")}, false},
		{"connected", confirmed, false, {"Connected", Tone::success, std::string("waveform.and.mic")}, false},
		{"conference", confirmed, true,
			{"Connected (Conference)", Tone::success, std::string("waveform.and.mic")}, false},
		{"held in conference", held, true, {"On Hold", Tone::warning, std::string("pause.circle.fill")}, false},
		{"reconnecting wins over hold", heldReconnecting, false,
			{"Reconnecting\u2026", Tone::warning, std::string("arrow.triangle.2.circlepath")}, false},
		{"muted before connecting shows no mute", mutedConnecting, false,
			{"Connecting", Tone::neutral, std::string("phone.arrow.up.right")}, false},
		{"muted connected", mutedConfirmed, false,
			{"Connected", Tone::success, std::string("waveform.and.mic")}, true},
	};
	for (const auto &c : cases) {
		CallListInputs inputs;
		inputs.calls = {c.call};
		// The key 1 must match the id of the calls in the table; under another key the peers would
		// belong to a different call and the conference wording would not appear.
		if (c.conference)
			inputs.conferencePeersByCallId[1] = {2};
		auto look = callCardLook(c.call, inputs);
		// Stops the test before chips[0] is read from an empty list.
		ASSERT_FALSE(look.chips.empty()) << c.name;
		EXPECT_EQ(look.chips[0], c.state) << c.name;
		// These calls have no account, so a mute chip comes directly after the state chip. Adding
		// an account to a case could move it, and this check would then look in the wrong place.
		bool muted = look.chips.size() > 1 && look.chips[1].text == "Muted";
		EXPECT_EQ(muted, c.mutedChip) << c.name;
		EXPECT_EQ(look.accessibilityLabel.find(", muted") != std::string::npos, c.mutedChip) << c.name;
	}

	// Account and capture chips, and who shows the action row.
	SipAccount work;
	work.id = "w";
	work.name = "Work";
	// Built directly because makeCall offers no way to set the account. The id "w" matches the
	// account listed in the inputs below.
	auto withAccount = ActiveCall(2, std::string("w"), in, "sip:a@b", std::nullopt, std::nullopt,
		CallState::ringing, false, false, false, std::nullopt, false);
	auto strayAccount = withAccount;
	strayAccount.accountId = "gone";
	CallListInputs inputs;
	inputs.accounts = {work};
	// Answers by call id, with an empty result for a call that is not being captured. The table
	// above leaves this callback unset, so the look has to cope with that as well.
	inputs.captureMode = [](int id) -> std::optional<SipCaptureContentMode> {
		if (id == 2)
			return SipCaptureContentMode::full;
		return std::nullopt;
	};
	auto look = callCardLook(withAccount, inputs);
	// The order is state, account, capture. The fatal size check guards the two index reads that
	// follow.
	ASSERT_EQ(look.chips.size(), 3u);
	EXPECT_EQ(look.chips[1], (ChipLook{"Work", Tone::neutral, std::string("person.crop.circle")}));
	EXPECT_EQ(look.chips[2], (ChipLook{"Full + SDP", Tone::accent, std::nullopt}));
	// The copy keeps id 2, so its capture chip stays and only the account chip goes: three chips
	// become two.
	EXPECT_EQ(callCardLook(strayAccount, inputs).chips.size(), 2u) << "unknown account: no chip";
	EXPECT_TRUE(look.showsActions) << "a ringing incoming call shows its actions unfocused";
	// An outgoing ringing call without focus shows no actions, so ringing alone is not enough; the
	// direction counts too.
	EXPECT_FALSE(callCardLook(makeCall(3, out, CallState::ringing), inputs).showsActions);
	inputs.focusedCallId = 3;
	EXPECT_TRUE(callCardLook(makeCall(3, out, CallState::ringing), inputs).focused);
}

TEST(CallCardLook, DurationAnnouncement)
{
	// The current time is an argument, so a fixed instant makes the results repeatable. It lies
	// far enough after the clock's epoch that the earliest start, 7322 seconds before it, is still
	// a positive time.
	const WallTime t0 = WallTime{} + 1000000s;
	// Hours and minutes are left out when zero, but seconds are always spoken: 3600 seconds gives
	// "1 hour, 0 seconds". For 7322 seconds the parts are 2 × 3600 + 2 × 60 + 2. Each unit takes
	// its singular at exactly one, and a start later than now counts as zero.
	struct Case {
		std::optional<WallTime> started;
		std::string want;
	} cases[] = {
		{std::nullopt, "Call duration is not available yet."},
		{t0, "Call duration, 0 seconds."},
		{t0 + 10s, "Call duration, 0 seconds."}, // a start in the future
		{t0 - 1s, "Call duration, 1 second."},
		{t0 - 61s, "Call duration, 1 minute, 1 second."},
		{t0 - 3600s, "Call duration, 1 hour, 0 seconds."},
		{t0 - 3725s, "Call duration, 1 hour, 2 minutes, 5 seconds."},
		{t0 - 7322s, "Call duration, 2 hours, 2 minutes, 2 seconds."},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callDurationAnnouncement(c.started, t0), c.want) << c.want;
}

// Turns a row into strings that a failed comparison can print readably. A disabled control gains "
// (off)", a divider becomes "|" and a spacer "_". Which CardControl an item carries is lost, so
// equal titles do not prove equal items.
std::vector<std::string> titles(const std::vector<ControlItem> &items)
{
	std::vector<std::string> out;
	for (const auto &i : items) {
		switch (i.kind) {
		case ControlItem::Kind::control:
			out.push_back(i.title + (i.enabled ? "" : " (off)"));
			break;
		case ControlItem::Kind::menu:
			// Only the number of entries is given, dividers included, and the entries themselves
			// are not listed. A test that cares about a menu's content has to call titles again on
			// its items.
			out.push_back(i.title + "[" + std::to_string(i.items.size()) + "]");
			break;
		case ControlItem::Kind::divider:
			out.push_back("|");
			break;
		case ControlItem::Kind::spacer:
			out.push_back("_");
			break;
		}
	}
	return out;
}

using Titles = std::vector<std::string>;

TEST(CallCardControls, LayoutsPerCallClass)
{
	// The three flags and the mute label come from the caller rather than from the call. With all
	// flags false, a connected call has Merge and Attended Transfer switched off; with all true,
	// it shows Unmerge and an enabled Attended Transfer.
	CardControlInputs ringing{makeCall(1, in, CallState::ringing), false, false, false, "Mute", {}};
	CardControlInputs lone{makeCall(1, out, CallState::confirmed), false, false, false, "Mute", {}};
	CardControlInputs conf{makeCall(1, out, CallState::confirmed), true, true, true, "Mute all calls", {}};
	// Hold changes the wording of the first button: the conference row starts with "Resume" where
	// the lone call has "Hold".
	conf.call.onHold = true;
	CardControlInputs dialling{makeCall(1, out, CallState::connecting), false, false, false, "Mute", {}};

	struct Case {
		const char *name;
		// A reference, so the inputs must be named locals that outlive the table; a temporary
		// written into a case would be a trap for later edits.
		const CardControlInputs &in;
		ActionLayout layout;
		Titles want;
	} cases[] = {
		{"ringing full", ringing, ActionLayout::full, {"Answer", "Decline"}},
		{"ringing compact", ringing, ActionLayout::compact, {"Answer", "Decline", "_"}},
		{"lone call full", lone, ActionLayout::full,
			{"Hold", "Mute", "Merge\u2026 (off)", "Blind Transfer\u2026", "Attended Transfer\u2026 (off)",
				"Hang Up"}},
		{"conference full", conf, ActionLayout::full,
			{"Resume", "Mute all calls", "Unmerge", "Blind Transfer\u2026", "Attended Transfer\u2026",
				"Hang Up"}},
		{"lone call medium", lone, ActionLayout::medium, {"Hold", "Mute", "More\u2026[6]", "_", "Hang Up"}},
		{"lone call compact", lone, ActionLayout::compact, {"Actions\u2026[8]", "_", "Hang Up"}},
		{"dialling full", dialling, ActionLayout::full, {"Hang Up"}},
		{"dialling medium", dialling, ActionLayout::medium, {"_", "Hang Up"}},
		{"dialling compact: empty menu", dialling, ActionLayout::compact, {"Actions\u2026[0]", "_", "Hang Up"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(titles(actionRow(c.in, c.layout)), c.want) << c.name;

	// Index 2 is the menu, after Hold and Mute. Its six entries are the four controls and two
	// dividers behind the "[6]" in the table above.
	EXPECT_EQ(titles(actionRow(lone, ActionLayout::medium)[2].items),
		(Titles{"Mute this call", "|", "Merge\u2026 (off)", "|", "Blind Transfer\u2026",
			"Attended Transfer\u2026 (off)"}));
}

// Runs six kinds of call through three layouts, 18 rows in all. Whatever actionRow produces must
// be accepted by itemsOnSlots for the same layout, so a control added to a row also needs a slot,
// in the matching order.
TEST(CallCardControls, EveryRowLiesOnItsLayoutsSlots)
{
	CardControlInputs ringing{makeCall(1, in, CallState::ringing), false, false, false, "Mute", {}};
	CardControlInputs answering{makeCall(1, in, CallState::connecting), false, false, false, "Mute", {}};
	CardControlInputs dialling{makeCall(1, out, CallState::ringing), false, false, false, "Mute", {}};
	CardControlInputs lone{makeCall(1, out, CallState::confirmed), false, false, false, "Mute", {}};
	CardControlInputs conf{makeCall(1, out, CallState::confirmed), true, true, true, "Mute all calls", {}};
	conf.call.onHold = true;
	CardControlInputs ended{makeCall(1, in, CallState::disconnected), false, false, false, "Mute", {}};
	const struct {
		const char *name;
		const CardControlInputs &in;
	} calls[] = {{"ringing", ringing}, {"answering", answering}, {"dialling", dialling}, {"lone call", lone},
		{"held conference", conf}, {"ended", ended}};
	const struct {
		const char *name;
		ActionLayout layout;
	} layouts[] = {
		{"full", ActionLayout::full}, {"medium", ActionLayout::medium}, {"compact", ActionLayout::compact}};
	for (const auto &c : calls)
		for (const auto &l : layouts) {
			const auto row = actionRow(c.in, l.layout);
			// The result has one entry per slot, empty where the row has nothing for it, or no
			// value at all when the row does not fit.
			const auto placed = itemsOnSlots(row, l.layout);
			ASSERT_TRUE(placed.has_value()) << c.name << ", " << l.name;
			ASSERT_EQ(placed->size(), actionSlots(l.layout).size()) << c.name << ", " << l.name;
			// The slots that hold something, read in order, are the row.
			std::vector<ControlItem> shown;
			for (const auto &item : *placed)
				if (item)
					shown.push_back(*item);
			// Titles are compared first because they read well in a failure message. The next
			// check compares the items themselves and catches differences that titles drops, such
			// as a wrong control behind the right text.
			EXPECT_EQ(titles(shown), titles(row)) << c.name << ", " << l.name;
			EXPECT_EQ(shown, row) << c.name << ", " << l.name;
		}

	// "Merge…" and "Unmerge" take the same place.
	const auto merge = itemsOnSlots(actionRow(lone, ActionLayout::full), ActionLayout::full);
	const auto unmerge = itemsOnSlots(actionRow(conf, ActionLayout::full), ActionLayout::full);
	ASSERT_TRUE(merge && unmerge);
	// Merge is third in the lone call's row but lands on slot index 4, so two earlier slots stay
	// empty for a connected call. Keeping a fixed index is what stops a button from shifting when
	// its neighbours come and go.
	EXPECT_EQ((*merge)[4]->title, "Merge\u2026");
	EXPECT_EQ((*unmerge)[4]->title, "Unmerge");
}

TEST(CallCardControls, RowsThatDoNotFitTheSlots)
{
	const ControlItem answer{ControlItem::Kind::control, CardControl::answer, "Answer", true, {}};
	const ControlItem hangUp{ControlItem::Kind::control, CardControl::hangUp, "Hang Up", true, {}};
	const ControlItem muteThis{ControlItem::Kind::control, CardControl::muteThisCall, "Mute this call", true, {}};
	// Spacer, divider and menu carry hangUp only to fill the field. Their kind must be looked at
	// first: if the control were used, the divider in the compact case below would claim the same
	// slot as the real Hang Up.
	const ControlItem spacer{ControlItem::Kind::spacer, CardControl::hangUp, "", true, {}};
	const ControlItem divider{ControlItem::Kind::divider, CardControl::hangUp, "", true, {}};
	const ControlItem menu{ControlItem::Kind::menu, CardControl::hangUp, "More\u2026", true, {}};
	// A row fits when each item that needs a slot finds one after the slot of the item before it.
	// Control slots may stay empty, but a spacer slot may not: an empty row therefore fits the
	// full layout, which has no spacer, and fails in compact.
	const struct {
		const char *name;
		std::vector<ControlItem> row;
		ActionLayout layout;
		bool fits;
	} cases[] = {
		{"a control without a slot", {muteThis, hangUp}, ActionLayout::full, false},
		{"out of the slots' order", {hangUp, answer}, ActionLayout::full, false},
		{"the same slot twice", {hangUp, hangUp}, ActionLayout::full, false},
		{"a menu where the layout has none", {menu, hangUp}, ActionLayout::full, false},
		{"a spacer where the layout has none", {spacer, hangUp}, ActionLayout::full, false},
		{"the spacer slot left empty", {answer, hangUp}, ActionLayout::medium, false},
		{"a divider takes no slot", {answer, divider, spacer, hangUp}, ActionLayout::compact, true},
		{"nothing at all in full", {}, ActionLayout::full, true},
		{"nothing at all in compact", {}, ActionLayout::compact, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(itemsOnSlots(c.row, c.layout).has_value(), c.fits) << c.name;
}

TEST(CallCardControls, AccessibilityActionsAndContextMenu)
{
	CardControlInputs ringing{makeCall(1, in, CallState::ringing), false, false, false, "Mute", {}};
	CardControlInputs lone{makeCall(1, out, CallState::confirmed), false, false, false, "Mute", {}};
	CardControlInputs conf{makeCall(1, out, CallState::confirmed), true, true, true, "Mute all calls", {}};
	const Titles common{"Focus Call", "Hang Up", "Read Call Duration", "Info"};
	// Appends to a copy of the four shared actions, so each expectation also requires those four
	// to come first and in this order.
	auto with = [&](Titles extra) {
		Titles t = common;
		t.insert(t.end(), extra.begin(), extra.end());
		return t;
	};
	EXPECT_EQ(titles(accessibilityActions(ringing)), with({"Answer", "Decline"}));
	// Controls that the visible row would show as disabled are left out here: the lone call lists
	// neither Merge nor Attended Transfer. The conference below, with its flags set, gets both
	// Unmerge and Attended Transfer.
	EXPECT_EQ(titles(accessibilityActions(lone)), with({"Hold", "Mute this call", "Mute", "Blind Transfer"}));
	EXPECT_EQ(titles(accessibilityActions(conf)),
		with({"Hold", "Mute this call", "Mute all calls", "Unmerge", "Blind Transfer", "Attended Transfer"}));

	EXPECT_EQ(titles(contextMenu(ringing)),
		(Titles{"Info\u2026", "|", "Start SIP Capture (Default)", "Start SIP Capture (Full + SDP)"}));
	// The second capture entry offers the mode that is not the default. With the default set to
	// full, it changes from "Full + SDP" to "Headers", so the menu does not list the same capture
	// twice.
	lone.defaultCaptureMode = SipCaptureContentMode::full;
	EXPECT_EQ(titles(contextMenu(lone)), (Titles{"Info\u2026", "Mute this call", "|", "Start SIP Capture (Default)",
						     "Start SIP Capture (Headers)"}));
	// For an explicit mode the reason ends in the same text the capture chip and menu use, so
	// rewording that title changes the reason string as well.
	EXPECT_EQ(controlReason(CardControl::captureFull, {}), "live-context-Full + SDP");
	EXPECT_EQ(controlReason(CardControl::captureHeaders, {}), "live-context-Headers");
	EXPECT_EQ(controlReason(CardControl::defaultCapture, {}), "live-context-default");
}

// Two keys compare equal when the card would look the same. A shown value missing from the key
// would leave a stale card, while an unrelated value in it would cause needless redraws; the
// checks below cover both directions.
TEST(CallCardRenderKey, ChangesOnlyWithWhatTheCardShows)
{
	auto a = makeCall(1, out, CallState::confirmed);
	auto b = makeCall(2, out, CallState::ringing);
	CallListInputs inputs;
	inputs.calls = {a, b};
	inputs.focusedCallId = 1;
	// Baseline keys for the focused connected call and the unfocused ringing one. Each later block
	// changes a copy of the inputs, so these stay valid to the end of the test.
	const auto ka = callCardRenderKey(a, inputs), kb = callCardRenderKey(b, inputs);
	EXPECT_EQ(ka, callCardRenderKey(a, inputs));
	EXPECT_TRUE(ka.isFocused);
	EXPECT_FALSE(ka.attendedTransferEnabled) << "the only confirmed call";
	// Attended transfer depends on there being another confirmed call. Seen from b that is a; seen
	// from a there is only b, which is still ringing.
	EXPECT_TRUE(kb.attendedTransferEnabled);
	EXPECT_EQ(ka.muteControlLabel, "Mute") << "a ringing call is not muted with the connected one";
	auto both = inputs;
	both.calls = {a, makeCall(2, out, CallState::confirmed)};
	EXPECT_EQ(callCardRenderKey(a, both).muteControlLabel, "Mute all calls");

	// Focus moves: both keys change.
	auto moved = inputs;
	moved.focusedCallId = 2;
	EXPECT_NE(callCardRenderKey(a, moved), ka);
	EXPECT_NE(callCardRenderKey(b, moved), kb);

	// The global mute changes every key; one call's mute only its own.
	auto muted = inputs;
	muted.isMuted = true;
	EXPECT_NE(callCardRenderKey(a, muted), ka);
	EXPECT_NE(callCardRenderKey(b, muted), kb);
	auto aMuted = a;
	aMuted.muted = true;
	auto oneMuted = inputs;
	// The key is built from both the call and the list, so the muted copy has to replace a in the
	// list too, or the two would disagree.
	oneMuted.calls = {aMuted, b};
	EXPECT_NE(callCardRenderKey(aMuted, oneMuted), ka);
	EXPECT_EQ(callCardRenderKey(b, oneMuted), kb);

	// The capture default changes every key; a capture only its call's.
	auto full = inputs;
	full.sipCaptureDefaultContentMode = SipCaptureContentMode::full;
	EXPECT_NE(callCardRenderKey(b, full), kb);
	auto capturing = inputs;
	capturing.captureMode = [](int id) -> std::optional<SipCaptureContentMode> {
		// The explicit std::optional is needed: a bare enum value and std::nullopt have no common
		// type for the conditional operator.
		return id == 2 ? std::optional(SipCaptureContentMode::headers) : std::nullopt;
	};
	EXPECT_EQ(callCardRenderKey(a, capturing), ka);
	EXPECT_EQ(callCardRenderKey(b, capturing).captureTitle, "Headers");

	// An absent display name is not an empty one; reconnecting shows, so it counts.
	auto named = a;
	named.remoteDisplayName = "";
	EXPECT_NE(callCardRenderKey(named, inputs), ka);
	auto reconnecting = a;
	reconnecting.reconnecting = true;
	EXPECT_NE(callCardRenderKey(reconnecting, inputs), ka);
	EXPECT_NE(callCardRenderKey(unverified(b), inputs), kb) << "the mark shows";

	// Unrelated state (a transfer line of another call) leaves the key alone.
	auto other = inputs;
	other.transferStatusByCallId[2] = "Transferring";
	EXPECT_EQ(callCardRenderKey(a, other), ka);
	EXPECT_EQ(callCardRenderKey(b, other).transferStatus, "Transferring");
}

// The four answers grow in cost. Keep means nothing on this card changed; restyle means only the
// focus did and the controls stay; update covers changed state or controls; rebuild is for a
// changed name, number, address or unverified mark.
TEST(CardRedraw, AMovedFocusRingIsRestyledAndOnlyANewPartyRebuilt)
{
	const auto ringing = makeCall(1, in, CallState::ringing);
	const auto connected = makeCall(2, out, CallState::confirmed);
	// Present in both lists of every case, so focus on id 3 points at a real second call.
	const auto ringingToo = makeCall(3, in, CallState::ringing);
	auto held = connected;
	held.onHold = true;
	auto muted = connected;
	muted.muted = true;
	const auto named = makeCall(1, in, CallState::ringing, std::string("Alice"));
	const auto numbered = makeCall(2, out, CallState::confirmed, {}, std::string("+4930123"));
	// This local hides the helper function of the same name for the rest of the test, so the flag
	// is set by hand.
	auto unverified = ringing;
	unverified.callerUnverified = true;
	const auto moved = makeCall(2, out, CallState::confirmed, {}, {}, "sip:alice@elsewhere.example.org");
	// Holds the card as it is on screen and as it should be next, each with its own focus. A
	// ringing incoming call shows its actions even without focus, so moving the focus only
	// restyles it; a connected call gains or loses its controls with the focus and needs an
	// update.
	struct Case {
		const char *name;
		ActiveCall shown;
		std::optional<int> shownFocus;
		ActiveCall next;
		std::optional<int> nextFocus;
		CardRedraw want;
	};
	const Case cases[] = {
		{"nothing changed", ringing, 1, ringing, 1, CardRedraw::keep},
		{"a ringing call loses the focus (its controls stay)", ringing, 1, ringing, 3, CardRedraw::restyle},
		{"a ringing call takes the focus", ringing, 3, ringing, 1, CardRedraw::restyle},
		{"another call's focus moves", ringing, 2, ringing, 3, CardRedraw::keep},
		{"a connected call loses the focus and its controls", connected, 2, connected, 1, CardRedraw::update},
		{"a connected call takes the focus and its controls", connected, 1, connected, 2, CardRedraw::update},
		{"the focus moves as the call connects", ringing, 1, makeCall(1, in, CallState::confirmed), 3,
			CardRedraw::update},
		{"the call connects", ringing, 1, makeCall(1, in, CallState::confirmed), 1, CardRedraw::update},
		{"the call is being answered", ringing, 1, makeCall(1, in, CallState::connecting), 1,
			CardRedraw::update},
		{"the call is held", connected, 2, held, 2, CardRedraw::update},
		{"the call is muted", connected, 2, muted, 2, CardRedraw::update},
		{"the caller names itself", ringing, 1, named, 1, CardRedraw::rebuild},
		{"the caller's number arrives", connected, 2, numbered, 2, CardRedraw::rebuild},
		{"the caller turns out unverified", ringing, 1, unverified, 1, CardRedraw::rebuild},
		{"the address changes", connected, 2, moved, 2, CardRedraw::rebuild},
	};
	for (const auto &c : cases) {
		CallListInputs shown;
		shown.calls = {c.shown, ringingToo};
		shown.focusedCallId = c.shownFocus;
		// Starts as a copy, so only the first call and the focus can differ between the two sides.
		CallListInputs next = shown;
		next.calls = {c.next, ringingToo};
		next.focusedCallId = c.nextFocus;
		EXPECT_EQ(cardRedraw(callCardRenderKey(c.shown, shown), callCardLook(c.shown, shown),
				  callCardRenderKey(c.next, next), callCardLook(c.next, next)),
			c.want)
			<< c.name;
	}
}

TEST(CallCardRenderKey, MergeIsOfferedOnlyBetweenReadyCalls)
{
	// Sets audio explicitly, so that readiness does not rest on what makeCall passes for it.
	const auto ready = [](int id) {
		auto c = makeCall(id, out, CallState::confirmed);
		c.hasAudio = true;
		return c;
	};
	auto held = ready(1);
	held.onHold = true;
	auto heldOther = ready(2);
	heldOther.onHold = true;
	auto silent = ready(1);
	silent.hasAudio = false;
	// Both sides must be confirmed, off hold and have audio. Each failing case breaks one
	// condition on one side, or removes the partner altogether.
	const struct {
		const char *name;
		ActiveCall call;
		std::vector<ActiveCall> others;
		bool canMerge;
	} cases[] = {
		{"ready with a ready call", ready(1), {ready(2)}, true},
		{"ready alone", ready(1), {}, false},
		{"ready with a held call", ready(1), {heldOther}, false},
		{"held with a ready call", held, {ready(2)}, false},
		{"without audio with a ready call", silent, {ready(2)}, false},
		{"ringing with a ready call", makeCall(1, in, CallState::ringing), {ready(2)}, false},
	};
	for (const auto &c : cases) {
		CallListInputs inputs;
		inputs.calls = {c.call};
		// The call itself is in the list as well, so the "ready alone" case proves that a call is
		// not counted as its own partner.
		inputs.calls.insert(inputs.calls.end(), c.others.begin(), c.others.end());
		EXPECT_EQ(callCardRenderKey(c.call, inputs).canMerge, c.canMerge) << c.name;
	}
}

TEST(OutcomeCard, TitleLinesAndLabel)
{
	// A tab counts as blank just as a space does. With no usable name, number or address, the
	// title falls back to the direction while the label says "unknown".
	CallOutcomeCard blank;
	blank.direction = CallDirection::incoming;
	blank.remoteURI = " ";
	blank.remoteDisplayName = "\t";
	blank.label = "Missed";
	auto look = outcomeCardLook(blank);
	EXPECT_EQ(look.title, "Incoming call");
	EXPECT_EQ(look.accessibilityLabel, "Incoming call with unknown. Missed.");

	CallOutcomeCard card;
	card.direction = CallDirection::outgoing;
	card.remoteURI = "bob";
	// The number equals the address, so "bob" could appear three times. It is shown once as the
	// title, and the number line is dropped because it would repeat it.
	card.remoteCallerNumber = "bob";
	card.label = "Busy";
	// Empty text is treated as no detail, so the label ends after "Busy." with no stray sentence.
	card.detail = "";
	look = outcomeCardLook(card);
	EXPECT_EQ(look.title, "bob");
	EXPECT_FALSE(look.numberLine);
	EXPECT_FALSE(look.addressLine) << "no colon or at sign";
	EXPECT_FALSE(look.detail);
	EXPECT_EQ(look.accessibilityLabel, "Outgoing call with bob. Busy.");
}

// Covers three decisions made for the window as a whole: where the focus goes when the set of
// calls changes, whether number keys send tones, and which call an answer command picks up.
TEST(WindowFocus, CallsComingAndGoing)
{
	auto a = makeCall(1, out, CallState::connecting);
	auto b = makeCall(2, in, CallState::ringing);
	struct Case {
		const char *name;
		// The ids known before the change. Focus is only assigned when this set is empty and calls
		// appear; with call 1 already known, the arrival of call 2 leaves the focus alone.
		std::set<int> observed;
		std::vector<ActiveCall> calls;
		std::optional<int> focused;
		// First the call to focus, if any, then a flag that is true only when known calls have
		// just dropped to none. Staying idle gives neither, so it must not look like a call
		// ending.
		CallsChangeFocus want;
	} cases[] = {
		{"first call", {}, {a}, std::nullopt, {1, false}},
		{"two at once: the later", {}, {a, b}, std::nullopt, {2, false}},
		{"two at once: the focused one", {}, {a, b}, 1, {1, false}},
		{"second call moves nothing", {1}, {a, b}, 1, {std::nullopt, false}},
		{"last call gone", {1}, {}, std::nullopt, {std::nullopt, true}},
		{"still idle", {}, {}, std::nullopt, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callsChangeFocus(c.observed, c.calls, c.focused), c.want) << c.name;

	auto live = makeCall(3, out, CallState::confirmed);
	// No call is focused here, yet one connected call is enough to arm the keys.
	EXPECT_TRUE(dtmfKeysArmed({live}, std::nullopt, false));
	EXPECT_FALSE(dtmfKeysArmed({live}, std::nullopt, true)) << "the dial field takes digits";
	EXPECT_FALSE(dtmfKeysArmed({a}, 1, false)) << "no connected call";

	auto c = makeCall(4, in, CallState::ringing);
	// The focused call wins when it is ringing, even though call 2 stands first in the list. On
	// the next line the focus is on a call that is not in the list, so the first ringing incoming
	// call, 2, is taken.
	EXPECT_EQ(answerableIncomingCall({b, c}, 4), 4);
	EXPECT_EQ(answerableIncomingCall({b, c}, 1), 2);
	// An outgoing call that is still connecting cannot be answered, and being focused does not
	// change that.
	EXPECT_EQ(answerableIncomingCall({a}, 1), std::nullopt);
}

} // namespace
} // namespace rovuzo
