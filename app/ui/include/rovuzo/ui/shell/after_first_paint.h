// Work that waits for a window's first paint, so that the window shows before
// slow start-up work (keyring, sound server, configuration rewrite) runs.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>

namespace rovuzo::ui {

// Runs `fn` once on the GUI thread, on the event-loop turn after `window` (or
// one of its children) was first painted, so the painted window has been
// flushed to the screen by then. When no paint has come within `fallback`
// (a window that starts hidden, or a platform that never exposes it), `fn`
// runs then, as it does when the window is destroyed unpainted. Call on the
// GUI thread before the window is shown.
void runAfterFirstPaint(QWidget *window, std::function<void()> fn,
	std::chrono::milliseconds fallback = std::chrono::milliseconds(1000));

} // namespace rovuzo::ui
