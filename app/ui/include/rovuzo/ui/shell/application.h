// The running program: one copy per user, the application state on Qt's event
// loop, and the windows.
#pragma once

#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

namespace rovuzo::ui {

// What the build is made from: the commit ("" when unknown) and "1" when the
// tree had changes.
struct BuildIdentity {
	std::string commit;
	std::string dirty;
};

// Runs the application over an existing QApplication and returns its exit
// code. `arguments` is the command line with the program path first, already
// checked by readProgramCommandLine.
int runApplication(const QStringList &arguments, const BuildIdentity &build = {});

// Qt is told where to show windows: a platform (QT_QPA_PLATFORM) or a display
// (DISPLAY, WAYLAND_DISPLAY) is named.
bool displayNamed();

// A start that cannot show a window: hands its link, --call target or plain
// start to the running copy and returns 0; otherwise says on stderr `why`
// there is no window and why the request was not taken, and returns 1 (2 for
// a target that cannot be sent).
inline constexpr std::string_view noDisplayNamed =
	"no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)";
inline constexpr std::string_view displayRefused = "the display cannot be opened";
int runWithoutDisplay(const std::vector<std::string> &arguments, std::string_view why = noDisplayNamed);

} // namespace rovuzo::ui
