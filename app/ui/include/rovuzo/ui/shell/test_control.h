// A control socket through which an end-to-end test drives the program's
// windows as a person would: typing into fields, pressing keys, clicking
// buttons and menu items, choosing from lists, reading what is shown and
// saving grabs. It is off unless the environment names a socket
// (ROVUZO_TEST_CONTROL_SOCKET, an absolute path); the socket is reachable by
// the same user only.
//
// Protocol: one request per line, one answer per line. Each request is a
// verb and tab-separated arguments; the answer is "ok" or "ok\t<value>", or
// "error\t<why>". Line ends inside values are sent as "\n" (backslash, n).
//   click PATH            clicks a button, triggers a menu action, or
//                         presses and releases the mouse on any other widget
//   menu PATH             opens the widget's context menu, as a secondary
//                         click would (its actions are then named)
//   type PATH TEXT        focuses a field and types TEXT key by key
//   key PATH NAME         presses Return, Enter, Escape, Tab, Backspace, Up
//                         or Down
//   choose PATH TEXT      picks the first entry of a drop-down list or an
//                         item list whose text holds TEXT
//   text PATH             what the widget shows (field, label, button, chip,
//                         list's current entry)
//   texts PATH            the texts of the visible labels, chips and buttons
//                         inside the widget, joined by " | "
//   state PATH            "visible=0|1 enabled=0|1 checked=0|1 focus=0|1"
//   names PREFIX          object names of visible widgets and of actions that
//                         start with PREFIX, space-separated
//   resize PATH W H       resizes the window
//   grab PATH FILE        saves a PNG of the widget
// PATH is object names separated by "/", each searched below the one before
// (the first among all windows); a part may also be a class name such as
// "MainWindow", or, when nothing has that name or class, a widget's
// accessible name. Among several matches a visible widget wins.
#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <string_view>

namespace rovuzo::ui {

class LocalConnection;
class LocalListener;

class TestControl final : public QObject {
	Q_OBJECT
public:
	static constexpr const char *environmentVariable = "ROVUZO_TEST_CONTROL_SOCKET";

	using Log = std::function<void(std::string_view)>;
	// Listens on the socket the environment names; none when the variable is
	// unset, and none (with a log line saying why) when it cannot listen.
	static std::unique_ptr<TestControl> fromEnvironment(Log log);

	// Listens on `path`; listening() says whether that worked.
	TestControl(const QString &path, Log log, QObject *parent = nullptr);
	~TestControl() override;
	bool listening() const;

	// Answers one request line (without its line end).
	QString handle(const QString &line);

private:
	void accept();
	void read(LocalConnection *socket);

	std::unique_ptr<LocalListener> server_;
	Log log_;
	// Sockets being read (with their depth) and those gone meanwhile.
	QHash<LocalConnection *, int> reading_;
	QSet<LocalConnection *> closing_;
};

} // namespace rovuzo::ui
