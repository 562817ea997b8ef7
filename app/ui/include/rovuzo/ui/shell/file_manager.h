// Showing a file or folder in the desktop's file manager without waiting for
// it on the Qt thread.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace rovuzo::ui {

// Asks the file manager on the session bus (org.freedesktop.FileManager1)
// to show the file selected, or opens a folder. When no file manager answers
// in time, the folder that holds the file is opened instead. `done` runs
// later on the Qt thread, while `context` lives: false when no file manager
// answered (for a folder: when it could not be opened).
void revealOnDesktop(const QString &path, bool folder, QObject *context, std::function<void(bool shown)> done = {});

// What a window says when no file manager answered for `path`.
QString noFileManagerText(const QString &path, bool folder);

} // namespace rovuzo::ui
