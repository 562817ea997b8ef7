/*
 * Holds the table of windows and works out the state of the call and profile menus from plain
 * inputs. Nothing here acts on a call: the results only name titles, enabled flags and the action
 * to take.
 */
#include <rovuzo/app/windows/menu_rules.h>

namespace rovuzo {

const std::vector<WindowSpec> &windowSpecs()
{
	// Built on first use and not changed afterwards, so the pointers that findWindowSpec returns
	// into it stay valid while the program runs.
	static const std::vector<WindowSpec> specs = {
		{"main", "Rovuzo", 820, 720},
		{"settings", "Settings", 900, 560},
		{"journal", "Call Journal", 900, 600},
		{"contacts", "Contacts", 900, 560},
		{"status", "Status", 760, 720},
	};
	return specs;
}

const WindowSpec *findWindowSpec(std::string_view id)
{
	for (const auto &spec : windowSpecs())
		if (spec.id == id)
			return &spec;
	return nullptr;
}

CallMenuState callMenuState(const CallMenuInputs &in)
{
	CallMenuState s;
	s.answerEnabled = in.answerableCallExists;
	if (in.connectedCallCount > 1)
		s.muteTitle = in.muted ? "Unmute All Calls" : "Mute All Calls";
	else
		s.muteTitle = in.muted ? "Unmute Call" : "Mute Call";
	s.muteEnabled = in.callCount > 0;
	s.holdTitle = in.focusedCallOnHold ? "Resume Focused Call" : "Hold Focused Call";
	s.holdEnabled = in.focusedCallConnected;
	s.blindTransferEnabled = in.focusedCallConnected;
	s.attendedTransferEnabled = in.focusedCallConnected && in.otherCallConnected;
	s.mergeAllEnabled = in.canMergeAll;
	s.unmergeAllEnabled = in.conferencesExist;
	// Hang up stays enabled without a call while a transient status is shown, because hangUpAction
	// then dismisses that status first.
	s.hangUpEnabled = in.callCount > 0 || in.transientStatusShown;
	return s;
}

HangUpAction hangUpAction(bool transientStatusShown, bool focusedCallExists)
{
	if (transientStatusShown)
		return HangUpAction::dismissStatus;
	return focusedCallExists ? HangUpAction::endFocusedCall : HangUpAction::none;
}

std::vector<ProfileMenuItem> profileMenuItems(const std::vector<ProfileRef> &profiles)
{
	std::vector<ProfileMenuItem> items;
	items.push_back({"auto", "Auto", "Ctrl+Shift+0", "shortcut-auto"});
	for (std::size_t i = 0; i < profiles.size(); ++i) {
		auto n = std::to_string(i + 1);
		std::optional<std::string> shortcut;
		// The first nine profiles get Ctrl+Shift+1 to 9, with 0 taken by Auto. A tenth has no
		// shortcut but still gets the id "shortcut-10".
		if (i < 9)
			shortcut = "Ctrl+Shift+" + n;
		items.push_back({profiles[i].id, profiles[i].name, shortcut, "shortcut-" + n});
	}
	return items;
}

} // namespace rovuzo
