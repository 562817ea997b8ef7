// The running program: one copy per user, the application state on Qt's event
// loop, and the windows.
#pragma once

#include <QStringList>

namespace rovuzo::ui {

// Runs the application over an existing QApplication and returns its exit
// code. `arguments` is the command line with the program path first.
int runApplication(const QStringList &arguments);

} // namespace rovuzo::ui
