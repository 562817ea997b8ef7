// The running program: one copy per user, the application state on Qt's event
// loop, and the windows.
#pragma once

#include <QStringList>

#include <string>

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

} // namespace rovuzo::ui
