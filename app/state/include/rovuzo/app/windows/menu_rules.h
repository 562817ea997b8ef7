// What the menu bar shows: titles, enabled states, shortcuts and the windows
// it opens. Plain functions over a snapshot of the calls, so the rules are
// checked without any window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The windows reached by identifier, with their titles and default sizes.
struct WindowSpec {
	std::string_view id;
	std::string_view title;
	int width;
	int height;
};
const std::vector<WindowSpec> &windowSpecs();
const WindowSpec *findWindowSpec(std::string_view id);

// What the Call menu reads from the application state.
struct CallMenuInputs {
	bool answerableCallExists = false; // a ringing incoming call can be answered
	int callCount = 0;                 // live calls
	int connectedCallCount = 0;        // confirmed calls
	bool muted = false;                // the microphone is muted
	bool focusedCallOnHold = false;    // the focused-or-latest call is on hold
	bool focusedCallConnected = false; // the focused-or-latest call is confirmed
	bool otherCallConnected = false;   // another confirmed call exists
	bool canMergeAll = false;          // more than one confirmed, audible, unheld call
	bool conferencesExist = false;     // some call has conference peers
	bool transientStatusShown = false; // an outcome or status line is on screen
};

struct CallMenuState {
	bool answerEnabled = false; // also "Answer + Merge" and "Decline"
	std::string muteTitle;
	bool muteEnabled = false;
	std::string holdTitle;
	bool holdEnabled = false;
	bool blindTransferEnabled = false;
	bool attendedTransferEnabled = false;
	bool mergeAllEnabled = false;
	bool unmergeAllEnabled = false;
	bool hangUpEnabled = false;

	bool operator==(const CallMenuState &) const = default;
};

CallMenuState callMenuState(const CallMenuInputs &in);

// What "Hang Up Focused Call" does in a given situation.
enum class HangUpAction { none, dismissStatus, endFocusedCall };
HangUpAction hangUpAction(bool transientStatusShown, bool focusedCallExists);

// The Audio Profiles menu: "Auto" first, then one item per profile; the first
// nine profiles get Ctrl+Shift+1 … 9.
struct ProfileMenuItem {
	std::string id;
	std::string title;
	std::optional<std::string> shortcut; // portable key sequence text, e.g. "Ctrl+Shift+1"
	std::string reason;                  // the reason passed when applying

	bool operator==(const ProfileMenuItem &) const = default;
};
struct ProfileRef {
	std::string id;
	std::string name;
};
std::vector<ProfileMenuItem> profileMenuItems(const std::vector<ProfileRef> &profiles);

} // namespace rovuzo
