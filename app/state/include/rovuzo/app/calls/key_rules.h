// Which key presses the call keys and the DTMF keys take, as plain functions
// of the key, its modifiers and what has focus.
#pragma once

#include <optional>
#include <string_view>

namespace rovuzo {

struct KeyModifiers {
	bool shift = false;
	bool control = false;
	bool alt = false;  // Option
	bool meta = false; // the Super/Windows key, in the place of Command
};

enum class CallKey { answer, answerAndMerge, decline };

// The call key a press stands for while the call keys are armed; none passes
// the press on. `isEnter` is Return or keypad Enter; `text` is the key's
// character without modifiers, lower-cased ("d" for the D key).
std::optional<CallKey> callKeyFor(const KeyModifiers &mods, bool isEnter, std::u16string_view text);

// The DTMF digit a press stands for while the DTMF keys are armed: "0"–"9",
// "*" or "#" (Shift applied), unless a text field is being edited or Control,
// Alt or Meta is held.
std::optional<char> dtmfKeyFor(const KeyModifiers &mods, std::u16string_view text, bool editingText);

// Whether an incoming-call panel swallows a key press: Return, Space, Escape
// and keypad Enter with no modifier but Shift, so they never act on its
// buttons by accident.
bool incomingPanelSwallows(const KeyModifiers &mods, bool capsLock, bool isReturnSpaceEscapeOrEnter);

} // namespace rovuzo
