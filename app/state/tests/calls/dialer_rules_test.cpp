/*
 * Pins how the dialer reacts to keys, field edits and changing calls, and what it shows for them.
 * The rules are plain functions of their arguments: a test passes the state before and after, or a
 * list of calls, and compares the returned look, text or choice. Time is passed in too, so the
 * duration texts do not depend on when the tests run. The last test, on the popup for an incoming
 * call, mixes calls from the shared helper with calls it builds itself.
 */
#include <rovuzo/app/calls/dialer_rules.h>

#include <gtest/gtest.h>

#include <chrono>

namespace rovuzo {
namespace {

// The URI is made from the id and the account is fixed, so two calls with one id differ in nothing
// but state. A held call is made by setting onHold afterwards.
ActiveCall makeCall(int id, CallState state)
{
	return ActiveCall(id, "a", CallDirection::outgoing, "sip:" + std::to_string(id) + "@x", std::nullopt,
		std::nullopt, state, true, false, false, std::nullopt, false);
}

// The keys expected are what is left of the new text once the start and end it shares with the old
// one are removed: "9123" to "9553" shares "9" and "3", which leaves "55". Characters that are no
// keypad keys are then skipped, so "5" to "5ab+ 9" gives just "9".
TEST(DialerRules, KeypadFeedbackIsForTheKeysActuallyInserted)
{
	struct Case {
		const char *before;
		const char *after;
		const char *want;
	} cases[] = {
		{"", "1", "1"},
		{"12", "123", "3"},
		{"1", "12345678", "2345678"}, // pasted at the end, in order
		{"", "12#", "12#"},
		{"5", "5ab+ 9", "9"},   // letters, "+" and spaces give none
		{"12", "5", "5"},       // a selected "12" replaced by "5"
		{"9123", "9553", "55"}, // "12" in the middle replaced by "55"
		{"11", "111", "1"},     // typed inside a run of equal keys
		{"123", "13", ""},      // deletion
		{"123", "", ""},
		{"123", "123", ""},
		{"abc", "abc7def", "7"},
		{"sip:bob", "sip:bob1", "1"},
	};
	for (const auto &c : cases) {
		auto keys = keypadFeedbackKeys(c.before, c.after, true, DTMFFeedbackMode::tone);
		// The function returns a vector of characters; it is joined here so that a failure prints
		// as text.
		EXPECT_EQ(std::string(keys.begin(), keys.end()), c.want)
			<< '"' << c.before << "\" -> \"" << c.after << '"';
	}
	EXPECT_TRUE(keypadFeedbackKeys("", "123", false, DTMFFeedbackMode::tone).empty()) << "sounds off";
	EXPECT_TRUE(keypadFeedbackKeys("", "123", true, DTMFFeedbackMode::off).empty()) << "feedback off";
	// The mask mode gives keys just as the tone mode does; only off suppresses them.
	EXPECT_EQ(keypadFeedbackKeys("", "4", true, DTMFFeedbackMode::mask), std::vector<char>{'4'});
}

TEST(DialerRules, KeypadModeHeadingAndPadKeys)
{
	// Keys go to the call only if the first flag is set and the field has no focus.
	EXPECT_EQ(keypadMode(true, false), KeypadMode::dtmf);
	EXPECT_EQ(keypadMode(true, true), KeypadMode::dial) << "the focused field takes the keys";
	EXPECT_EQ(keypadMode(false, false), KeypadMode::dial);
	EXPECT_EQ(
		padPanelLook(KeypadMode::dtmf), (PadPanelLook{"DTMF key", {"Live call", Tone::accent, std::nullopt}}));
	EXPECT_EQ(padPanelLook(KeypadMode::dial), (PadPanelLook{"Dial pad", {"Compose", Tone::neutral, std::nullopt}}));

	struct Case {
		const char *field;
		const char *key;
		// No value means the key is not accepted and the field stays as it is. A plus is allowed
		// only while the field is blank; the blanks already there are kept, so " \t" becomes "
		// \t+".
		std::optional<std::string> want;
	} cases[] = {
		{"", "+", "+"},
		{" \t", "+", " \t+"},
		{"12", "+", std::nullopt},
		{"12", "3", "123"},
		{"", "#", "#"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dialFieldAfterPadKey(c.field, c.key), c.want) << '"' << c.field << "\" + " << c.key;

	EXPECT_EQ(dialPadToggleLook(true), (DialPadToggleLook{"Hide Dialpad", "Hide Dialpad"}));
	EXPECT_EQ(dialPadToggleLook(false), (DialPadToggleLook{"Dialpad", "Show Dialpad"}));
	EXPECT_EQ(padKeyAccessibilityLabel("*"), "Star");
	EXPECT_EQ(padKeyAccessibilityLabel("#"), "Pound");
	EXPECT_EQ(padKeyAccessibilityLabel("0"), "0");
}

TEST(DialerRules, CallButtonMenu)
{
	using P = NewOutgoingCallPolicy;
	using M = SipCaptureContentMode;
	// The default mode comes first, labelled as such, and the other mode is named by its content.
	// With full as the default, the pair below swaps and the second label reads "Headers".
	const std::vector<CallMenuEntry> idle{{"Capture SIP (Default)", std::nullopt, M::headers},
		{"Capture SIP (Full + SDP)", std::nullopt, M::full}};
	EXPECT_EQ(callButtonMenu({}, M::headers), idle);
	EXPECT_EQ(callButtonMenu({makeCall(1, CallState::ringing)}, M::headers), idle) << "no connected call";

	// The empty entry in the middle divides the policies from the capture entries.
	const std::vector<CallMenuEntry> connected{{"Keep both active", P::parallel, std::nullopt},
		{"Hold existing call(s)", P::holdExisting, std::nullopt},
		{"Conference calls", P::conference, std::nullopt}, {}, {"Capture SIP (Default)", std::nullopt, M::full},
		{"Capture SIP (Headers)", std::nullopt, M::headers}};
	// One confirmed call is enough to bring in the policies, even with a ringing call listed
	// before it.
	EXPECT_EQ(callButtonMenu({makeCall(1, CallState::ringing), makeCall(2, CallState::confirmed)}, M::full),
		connected);

	// The caller supplies the start of the label, so the same pair serves for answering as well as
	// for calling.
	EXPECT_EQ(captureMenuEntries(M::full, "Answer with SIP Capture"),
		(std::vector<CallMenuEntry>{{"Answer with SIP Capture (Default)", std::nullopt, M::full},
			{"Answer with SIP Capture (Headers)", std::nullopt, M::headers}}));
}

TEST(DialerRules, DialFieldRefusals)
{
	// The literal with the control character is split in two because a hex escape takes in every
	// hex digit that follows: written as one, "\x013" would be a single character and the 3 would
	// be lost.
	struct Case {
		const char *text;
		bool refused;
	} cases[] = {
		{"", false}, // the request recalls the last target
		{"  ", false},
		{"+49 30 1234", false},
		{"sip:bob@example.org", false},
		{"alice", false},
		{"-c", true},
		{" -x ", true},
		{"12\x01"
		 "3",
			true}, // cleaning would have hidden it
		{"tel:;phone-context=x", true},
		{"sip:bob@@x y", true}, // refused before cleaning joins the host
		{"tel:+49abc30", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dialFieldRefusal(c.text).has_value(), c.refused) << '"' << c.text << '"';
	EXPECT_EQ(dialFieldRefusal("-c"), "Call target refused: it must not begin with \"-\"");
}

TEST(DialerRules, TheFieldLosesFocusOnlyWhenACallNewlyRingsOrConnects)
{
	// The first three share id 1, so they are one call at different moments, and only the fourth
	// is a second call.
	auto connecting = makeCall(1, CallState::connecting);
	auto ringing = makeCall(1, CallState::ringing);
	auto confirmed = makeCall(1, CallState::confirmed);
	auto other = makeCall(2, CallState::ringing);
	struct Case {
		const char *name;
		std::vector<ActiveCall> before;
		std::vector<ActiveCall> now;
		bool want;
	} cases[] = {
		{"a new ringing call", {}, {ringing}, true},
		{"connecting is not enough", {}, {connecting}, false},
		{"connecting to ringing", {connecting}, {ringing}, true},
		{"ringing to confirmed", {ringing}, {confirmed}, true},
		{"the same confirmed call again", {confirmed}, {confirmed}, false},
		{"a second call rings", {confirmed}, {confirmed, other}, true},
		{"a call ends", {confirmed, other}, {confirmed}, false},
	};
	// The earlier calls are first reduced to their observed states, which the current list is then
	// compared with. Both a new id and a known id with a changed state can count, but the new
	// state must be ringing or confirmed: a call that merely disappears does not take the focus
	// away.
	for (const auto &c : cases)
		EXPECT_EQ(callNewlyRingsOrConnects(observedCallStates(c.before), c.now), c.want) << c.name;
}

TEST(DialerRules, PadSizeFitsTheWidth)
{
	struct Case {
		int width;
		PadSize want;
	} cases[] = {
		{400, {10, 96, 72}}, {308, {10, 96, 72}}, // 3 × 96 + 2 × 10
		{307, {10, 84, 64}}, {272, {10, 84, 64}}, {271, {8, 72, 56}}, {196, {8, 60, 48}}, {156, {6, 48, 44}},
		{10, {6, 48, 44}}, // none fits: the smallest
	};
	// With three columns a size needs three keys and two gaps, and the largest that fits is taken.
	// 272 is 3 × 84 + 2 × 10 and just fits, while 271 falls to the next size; 196 is 3 × 60 + 2 ×
	// 8 and 156 is 3 × 48 + 2 × 6.
	for (const auto &c : cases)
		EXPECT_EQ(padSizeForWidth(c.width, 3), c.want) << c.width;
}

TEST(DialerRules, CallDurationText)
{
	// A fixed moment far enough from the epoch that the longest duration, 6000 minutes, still
	// starts after it.
	const WallTime now{std::chrono::hours(1000)};
	using std::chrono::seconds;
	// Minutes are not carried into hours: 3725 s is 62 × 60 + 5, so "62:05". Fractions are cut,
	// not rounded: 61999 ms is 61 whole seconds, "01:01".
	struct Case {
		std::optional<WallTime> start;
		const char *want;
	} cases[] = {
		{std::nullopt, "00:00"},
		{now, "00:00"},
		{now + seconds(30), "00:00"}, // a start in the future
		{now - seconds(59), "00:59"},
		{now - std::chrono::milliseconds(61999), "01:01"},
		{now - seconds(3725), "62:05"},
		{now - seconds(6000 * 60 + 7), "6000:07"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callDurationText(c.start, now), c.want)
			<< (c.start ? std::chrono::duration_cast<seconds>(now - *c.start).count() : -1);
}

} // namespace
} // namespace rovuzo

namespace rovuzo {
namespace {

TEST(DialerRules, IncomingPopupLook)
{
	// Name, number and account can each be absent here, which the shared helper does not allow.
	auto incoming = [](int id, CallState state, std::optional<std::string> name, std::optional<std::string> number,
				std::string uri, std::optional<std::string> account = std::nullopt) {
		return ActiveCall(id, std::move(account), CallDirection::incoming, std::move(uri), std::move(name),
			std::move(number), state, false, false, false, std::nullopt, false);
	};
	SipAccount work, home;
	work.id = "w";
	work.name = "Work";
	home.id = "h";
	home.name = "Home";
	const std::vector<SipAccount> two{work, home};
	// A copy of a connected call that differs only in being held, so the row using it shows that
	// the hold alone prevents merging.
	auto held = makeCall(8, CallState::confirmed);
	held.onHold = true;
	// The last field is canMerge and needs another connected call that is not held, with call 1
	// itself still ringing. When the number moves up to the title, its own field stays empty so
	// that it is not shown twice. The account line appears only if there is more than one account
	// to tell apart.
	struct Case {
		const char *name;
		std::vector<ActiveCall> calls;
		std::vector<SipAccount> accounts;
		IncomingPopupLook want;
	} cases[] = {
		{"gone", {}, two, {"Unknown", std::nullopt, std::nullopt, std::nullopt, false, false}},
		{"blank name: the number is the title",
			{incoming(1, CallState::ringing, " ", "+4930", "sip:+4930@pbx", "w")}, two,
			{"+4930", std::nullopt, "sip:+4930@pbx", "Account: Work", true, false}},
		{"nothing known", {incoming(1, CallState::ringing, std::nullopt, std::nullopt, " ")}, two,
			{"Unknown", std::nullopt, std::nullopt, std::nullopt, true, false}},
		{"one line: no account line", {incoming(1, CallState::ringing, "Alice", "200", "sip:200@x", "w")},
			{work}, {"Alice", "200", "sip:200@x", std::nullopt, true, false}},
		{"merge with a connected call",
			{makeCall(7, CallState::confirmed), incoming(1, CallState::ringing, "A", {}, "")}, two,
			{"A", std::nullopt, std::nullopt, std::nullopt, true, true}},
		{"not with a held one", {held, incoming(1, CallState::ringing, "A", {}, "")}, two,
			{"A", std::nullopt, std::nullopt, std::nullopt, true, false}},
		{"answered", {makeCall(7, CallState::confirmed), incoming(1, CallState::confirmed, "A", {}, "")}, two,
			{"A", std::nullopt, std::nullopt, std::nullopt, false, false}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(incomingPopupLook(c.calls, 1, c.accounts), c.want) << c.name;
	// An outgoing ringing call is never merged from the popup.
	auto outgoing = makeCall(1, CallState::ringing);
	// The same pair of states as in the merge row; only the direction of call 1 differs.
	EXPECT_FALSE(incomingPopupLook({makeCall(7, CallState::confirmed), outgoing}, 1, two).canMerge);
}

} // namespace
} // namespace rovuzo
