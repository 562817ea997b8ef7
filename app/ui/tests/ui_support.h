// Helpers for the window tests: spinning the event loop, private folders, grabs.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace rovuzo::ui::test {

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
inline bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
	QDeadlineTimer deadline(timeout);
	while (!done()) {
		if (deadline.hasExpired())
			return false;
		QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
	}
	return true;
}

// Saves a grab of the widget as <name>.png under the build folder, for people
// to look at.
inline bool saveGrab(QWidget &w, const QString &name)
{
	QDir().mkpath(QStringLiteral(ROVUZO_GRAB_DIR));
	return w.grab().save(QDir(QStringLiteral(ROVUZO_GRAB_DIR)).filePath(name + QStringLiteral(".png")));
}

// Shows a main window at the tests' size and waits until it is the active
// window (focus and shortcuts need that); false when it never became active.
inline bool showActive(QWidget &w)
{
	w.resize(820, 720);
	w.show();
	w.activateWindow();
	QApplication::setActiveWindow(&w);
	return QTest::qWaitForWindowActive(&w);
}

// How many times `what` occurs in `text`, without overlaps.
inline std::size_t occurrences(const std::string &text, const std::string &what)
{
	std::size_t n = 0;
	for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		++n;
	return n;
}

} // namespace rovuzo::ui::test
