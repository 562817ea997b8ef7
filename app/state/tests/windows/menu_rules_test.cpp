/*
 * Checks the window table and its look-up, the titles and enabled flags of the call menu, what
 * hanging up does, and the profile menu with its shortcuts. The menu state is computed from a
 * plain struct of inputs, so a situation is set up by filling in fields, with no window or live
 * call. Expected states are compared as whole structs, which makes an unintended change to any one
 * flag fail as well.
 */
#include <rovuzo/app/windows/menu_rules.h>

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace rovuzo {
namespace {

TEST(WindowSpecs, EveryWindowHasItsTitleAndSizeAndLookUpFindsEach)
{
	struct Want {
		const char *id;
		const char *title;
		int width;
		int height;
	};
	const Want wants[] = {
		{"main", "Rovuzo", 820, 720},
		{"settings", "Settings", 900, 560},
		{"journal", "Call Journal", 900, 600},
		{"contacts", "Contacts", 900, 560},
		{"status", "Status", 760, 720},
	};
	// The loop over `wants` would not notice an extra window; the count does.
	EXPECT_EQ(windowSpecs().size(), std::size(wants));
	std::set<std::string_view> ids;
	for (const auto &spec : windowSpecs()) {
		// `insert` reports false for an id already present, so a duplicate id fails here.
		EXPECT_TRUE(ids.insert(spec.id).second) << spec.id;
		// Compares addresses, not contents: the look-up must return the table's own entry. With
		// two entries under one id, at least one of them would fail this.
		ASSERT_EQ(findWindowSpec(spec.id), &spec) << spec.id;
	}
	for (const Want &want : wants) {
		const WindowSpec *spec = findWindowSpec(want.id);
		ASSERT_NE(spec, nullptr) << want.id;
		EXPECT_EQ(spec->title, want.title) << want.id;
		EXPECT_EQ(spec->width, want.width) << want.id;
		EXPECT_EQ(spec->height, want.height) << want.id;
	}
	// Ids match exactly, with case, and an unknown or empty id gives null rather than a default
	// window.
	EXPECT_EQ(findWindowSpec("Main"), nullptr);
	EXPECT_EQ(findWindowSpec(""), nullptr);
}

struct CallMenuCase {
	const char *name;
	CallMenuInputs in;
	CallMenuState want;
};

TEST(CallMenu, TitlesAndEnabledStatesFollowTheCalls)
{
	// Fields left alone keep their defaults, which describe having no calls, so each setup names
	// only what differs.
	CallMenuInputs oneRinging;
	oneRinging.answerableCallExists = true;
	oneRinging.callCount = 1;

	CallMenuInputs oneConnectedMuted;
	oneConnectedMuted.callCount = 1;
	oneConnectedMuted.connectedCallCount = 1;
	oneConnectedMuted.muted = true;
	oneConnectedMuted.focusedCallConnected = true;

	// Copied from the single-call case so that it stays muted and connected; the title then
	// changes from "Unmute Call" to "Unmute All Calls" because of the second call alone.
	CallMenuInputs twoConnectedMuted = oneConnectedMuted;
	twoConnectedMuted.callCount = 2;
	twoConnectedMuted.connectedCallCount = 2;
	twoConnectedMuted.otherCallConnected = true;
	twoConnectedMuted.canMergeAll = true;

	CallMenuInputs heldWithConference;
	heldWithConference.callCount = 1;
	heldWithConference.connectedCallCount = 1;
	heldWithConference.focusedCallOnHold = true;
	heldWithConference.focusedCallConnected = true;
	heldWithConference.conferencesExist = true;

	CallMenuInputs statusOnly;
	// No call is set, yet the last flag of the expected state is true: a status line is enough to
	// enable that entry.
	statusOnly.transientStatusShown = true;

	const CallMenuCase cases[] = {
		{"no calls", {},
			{false, "Mute Call", false, "Hold Focused Call", false, false, false, false, false, false}},
		{"one ringing", oneRinging,
			{true, "Mute Call", true, "Hold Focused Call", false, false, false, false, false, true}},
		{"one connected, muted", oneConnectedMuted,
			{false, "Unmute Call", true, "Hold Focused Call", true, true, false, false, false, true}},
		{"two connected, muted", twoConnectedMuted,
			{false, "Unmute All Calls", true, "Hold Focused Call", true, true, true, true, false, true}},
		{"held in a conference", heldWithConference,
			{false, "Mute Call", true, "Resume Focused Call", true, true, false, false, true, true}},
		{"status line only", statusOnly,
			{false, "Mute Call", false, "Hold Focused Call", false, false, false, false, false, true}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callMenuState(c.in), c.want) << c.name;

	CallMenuInputs twoUnmuted = twoConnectedMuted;
	twoUnmuted.muted = false;
	EXPECT_EQ(callMenuState(twoUnmuted).muteTitle, "Mute All Calls");
}

TEST(CallMenu, HangUpDismissesAStatusLineBeforeEndingACall)
{
	// While a status line is shown, the second argument makes no difference; the focused call can
	// be ended only once the status is gone.
	EXPECT_EQ(hangUpAction(true, true), HangUpAction::dismissStatus);
	EXPECT_EQ(hangUpAction(true, false), HangUpAction::dismissStatus);
	EXPECT_EQ(hangUpAction(false, true), HangUpAction::endFocusedCall);
	EXPECT_EQ(hangUpAction(false, false), HangUpAction::none);
}

TEST(ProfileMenu, AutoFirstAndOnlyTheFirstNineProfilesGetShortcuts)
{
	std::vector<ProfileRef> profiles;
	// Ten profiles, one more than there are digits left after Auto takes 0, so the list reaches
	// the first item without a shortcut.
	for (int i = 1; i <= 10; ++i)
		profiles.push_back({"p" + std::to_string(i), "Profile " + std::to_string(i)});
	auto items = profileMenuItems(profiles);
	ASSERT_EQ(items.size(), 11u);
	EXPECT_EQ(items[0], (ProfileMenuItem{"auto", "Auto", "Ctrl+Shift+0", "shortcut-auto"}));
	EXPECT_EQ(items[1], (ProfileMenuItem{"p1", "Profile 1", "Ctrl+Shift+1", "shortcut-1"}));
	EXPECT_EQ(items[9], (ProfileMenuItem{"p9", "Profile 9", "Ctrl+Shift+9", "shortcut-9"}));
	// The tenth loses only its key combination; its last field still carries the number, as
	// "shortcut-10".
	EXPECT_EQ(items[10], (ProfileMenuItem{"p10", "Profile 10", std::nullopt, "shortcut-10"}));

	// Auto is present even when there are no profiles.
	EXPECT_EQ(profileMenuItems({}).size(), 1u);
}

} // namespace
} // namespace rovuzo
