/*
 * Lets an outside program drive the user interface through a local socket, one text line per
 * request and one line per answer. A request is a verb and its arguments separated by tabs; the
 * handler finds the target by a path of object names, acts on it with Qt calls or synthetic
 * events, and answers "ok" or "error" with an optional value. Requests run on the event loop and
 * may start a nested one, so per-socket counts of active reads decide when a closed connection can
 * be deleted.
 */
#include <rovuzo/ui/shell/test_control.h>

#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/local_socket.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace rovuzo::ui {

namespace {

// Bounds both a single request line and the unread bytes a client may pile up without a newline.
constexpr qint64 kMaxLine = 64 * 1024;

// The answer must stay on one line with one value field, so a line break in the value becomes a
// backslash and an n, and a tab becomes a space.
QString ok(const QString &value = {})
{
	if (value.isNull())
		return QStringLiteral("ok");
	QString v = value;
	v.replace(QLatin1Char('\n'), QStringLiteral("\\n")).replace(QLatin1Char('\t'), QLatin1Char(' '));
	return QStringLiteral("ok\t") + v;
}

QString error(const QString &why)
{
	return QStringLiteral("error\t") + why;
}

// A class matches with or without its namespace: "Chip" matches "Chip" and "a::Chip" but not
// "StatusChip", since the "::" is part of the comparison.
bool matches(const QObject *o, const QString &part)
{
	if (o->objectName() == part)
		return true;
	const QString cls = QString::fromLatin1(o->metaObject()->className());
	return cls == part || cls.endsWith(QStringLiteral("::") + part);
}

// Actions are not widgets, so this is false for them and callers that accept actions test for
// those separately.
bool shown(const QObject *o)
{
	const auto *w = qobject_cast<const QWidget *>(o);
	return w && w->isVisible();
}

// The object a path names: a visible widget first, then an action, then
// anything that matches.
QObject *find(const QString &path)
{
	std::vector<QObject *> roots;
	for (QWidget *w : QApplication::topLevelWidgets())
		roots.push_back(w);
	QObject *found = nullptr;
	// Each part searches the whole subtree below the previous match, so "dialog/ok" finds a button
	// however deeply it is nested. The walk keeps one object per part and does not go back to try
	// another dialog when the chosen one lacks the next part. A path without parts finds nothing.
	for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
		std::vector<QObject *> all;
		for (QObject *root : roots) {
			if (matches(root, part))
				all.push_back(root);
			for (QObject *o : root->findChildren<QObject *>())
				if (matches(o, part))
					all.push_back(o);
		}
		// Else a widget's accessible name ("Opus @48k enabled"), for rows
		// whose object names hold a "/".
		for (QObject *root : roots) {
			if (!all.empty())
				break;
			for (QWidget *w : root->findChildren<QWidget *>())
				if (w->accessibleName() == part)
					all.push_back(w);
		}
		found = nullptr;
		for (QObject *o : all)
			if (shown(o)) {
				found = o;
				break;
			}
		for (QObject *o : all)
			if (!found && qobject_cast<QAction *>(o))
				found = o;
		if (!found && !all.empty())
			found = all.front();
		if (!found)
			return nullptr;
		roots = {found};
	}
	return found;
}

// Sent straight to the widget, so both events are handled before this returns. No modifier is set,
// even for a capital letter; the text carries the case.
void press(QWidget *w, int key, const QString &text)
{
	QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
	QApplication::sendEvent(w, &down);
	QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
	QApplication::sendEvent(w, &up);
}

// Gives the widget the keyboard focus, as a click into it would; false when
// it does not get it within two seconds. Keys then go where a person's would
// (the program's key monitors treat keys outside the dial field as DTMF).
bool focus(QWidget *w)
{
	QApplication::setActiveWindow(w->window());
	w->activateWindow();
	w->setFocus(Qt::MouseFocusReason);
	const QDeadlineTimer deadline(2000);
	while (!w->hasFocus() && !deadline.hasExpired()) {
		// Not this socket's next request: one request is handled at a time.
		QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers, 20);
		// Asked for again on each turn, since the window may become active only after some events
		// have been processed.
		w->setFocus(Qt::MouseFocusReason);
	}
	return w->hasFocus();
}

// The specific types come first, then the "text" property for other objects that have one. The
// accessible name is the last resort, so it is used only for widgets without any of these.
QString shownText(QObject *o)
{
	if (auto *e = qobject_cast<QLineEdit *>(o))
		return e->text();
	if (auto *l = qobject_cast<QLabel *>(o))
		return l->text();
	if (auto *b = qobject_cast<QAbstractButton *>(o))
		return b->text();
	if (auto *c = qobject_cast<QComboBox *>(o))
		return c->currentText();
	if (auto *chip = qobject_cast<StatusChip *>(o))
		return qstr(chip->look().text);
	if (auto *a = qobject_cast<QAction *>(o))
		return a->text();
	const QVariant text = o->property("text");
	if (text.isValid())
		return text.toString();
	if (auto *w = qobject_cast<QWidget *>(o))
		return w->accessibleName();
	return {};
}

} // namespace

// Gives null when the variable is unset or empty, the path is not absolute or the socket cannot be
// opened, so a non-null result is listening.
std::unique_ptr<TestControl> TestControl::fromEnvironment(Log log)
{
	const char *path = std::getenv(environmentVariable);
	if (!path || !*path)
		return nullptr;
	const QString p = QString::fromLocal8Bit(path);
	if (!QDir::isAbsolutePath(p)) {
		log(std::string("Test control not started: ") + environmentVariable + " is not an absolute path");
		return nullptr;
	}
	auto control = std::make_unique<TestControl>(p, log);
	if (!control->listening())
		return nullptr;
	return control;
}

TestControl::TestControl(const QString &path, Log log, QObject *parent)
    : QObject(parent), server_(std::make_unique<LocalListener>()), log_(std::move(log))
{
	if (!server_->listen(path)) {
		log_("Test control not started on " + path.toStdString() + ": " + server_->errorString().toStdString());
		return;
	}
	log_("Test control listening on " + path.toStdString());
	connect(server_.get(), &LocalListener::newConnection, this, &TestControl::accept);
}

TestControl::~TestControl() = default;

bool TestControl::listening() const
{
	return server_->isListening();
}

void TestControl::accept()
{
	while (LocalConnection *socket = server_->nextPendingConnection()) {
		// Owned by this object, so connections still open go when it does.
		socket->setParent(this);
		connect(socket, &LocalConnection::readyRead, this, [this, socket] { read(socket); });
		// A request can open a dialog whose own event loop sees the client
		// go; the socket is then deleted only once its reading is over.
		connect(socket, &LocalConnection::disconnected, this, [this, socket] {
			if (reading_.contains(socket))
				closing_.insert(socket);
			else
				socket->deleteLater();
		});
	}
}

// Can be entered again for the same socket while handle() runs a nested event loop. The count in
// reading_ tells the outermost call, which alone may clean up.
void TestControl::read(LocalConnection *socket)
{
	++reading_[socket];
	while (!closing_.contains(socket) && socket->canReadLine()) {
		// Sized to what came: readLine(n) takes n bytes up front, and the
		// window tests and benchmarks ask many times a second.
		const qint64 room = std::min(kMaxLine, socket->bytesAvailable() + 1);
		const QByteArray line = socket->readLine(room).trimmed();
		const QString answer = handle(QString::fromUtf8(line));
		// The client may have gone while the request was handled; there is then nobody to answer.
		if (!closing_.contains(socket))
			socket->write(answer.toUtf8() + '\n');
	}
	// What is left here is not a complete line. Beyond the limit the client is cut off, so that
	// its input cannot grow without end.
	if (!closing_.contains(socket) && socket->bytesAvailable() > kMaxLine)
		socket->disconnectFromServer();
	// With a nested read the count goes from 1 to 2; the inner call brings it back to 1 and leaves
	// the socket alone, because the outer one still uses it.
	if (--reading_[socket] > 0)
		return;
	reading_.remove(socket);
	if (closing_.remove(socket))
		socket->deleteLater();
}

// Verbs are tested together with their argument count, so a known verb with the wrong number of
// arguments falls through all branches to the last error.
QString TestControl::handle(const QString &line)
{
	const QStringList args = line.split(QLatin1Char('\t'));
	const QString verb = args.value(0);
	// The verb is not counted: "type", a path and "123" make three fields, so need(2) holds.
	auto need = [&](int n) { return args.size() == n + 1; };

	// Handled before the target lookup, because its argument is a name prefix and not a path.
	// Hidden widgets are left out, while actions are listed whether or not they show.
	if (verb == QLatin1String("names") && need(1)) {
		QStringList names;
		for (QWidget *top : QApplication::topLevelWidgets()) {
			std::vector<QObject *> all{top};
			for (QObject *o : top->findChildren<QObject *>())
				all.push_back(o);
			for (QObject *o : all)
				if (o->objectName().startsWith(args[1]) && (shown(o) || qobject_cast<QAction *>(o)) &&
					!names.contains(o->objectName()))
					names << o->objectName();
		}
		return ok(names.join(QLatin1Char(' ')));
	}

	static const QStringList verbs{QStringLiteral("click"), QStringLiteral("type"), QStringLiteral("key"),
		QStringLiteral("choose"), QStringLiteral("text"), QStringLiteral("texts"), QStringLiteral("state"),
		QStringLiteral("resize"), QStringLiteral("grab"), QStringLiteral("menu")};
	// The size check also guards args[1], which the lookup and the error texts below read.
	if (!verbs.contains(verb) || args.size() < 2)
		return error(QStringLiteral("unknown request: ") + line);
	QObject *target = find(args[1]);
	if (!target)
		return error(QStringLiteral("nothing named ") + args[1]);
	auto *widget = qobject_cast<QWidget *>(target);

	if (verb == QLatin1String("click") && need(1)) {
		if (auto *a = qobject_cast<QAction *>(target)) {
			if (!a->isEnabled())
				return error(args[1] + QStringLiteral(" is disabled"));
			a->trigger();
			return ok();
		}
		if (!widget || !widget->isVisible() || !widget->isEnabled())
			return error(args[1] + QStringLiteral(" is hidden or disabled"));
		if (auto *b = qobject_cast<QAbstractButton *>(target)) {
			// Slots connected directly run before click() returns, so "ok" follows their effect. A
			// slot that runs a modal dialog holds the answer back until the dialog closes.
			b->click();
			return ok();
		}
		// Anything else gets the mouse: pressed and released at its centre.
		const QPointF at = QRectF(widget->rect()).center();
		const QPointF global = widget->mapToGlobal(at);
		QMouseEvent down(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
		QApplication::sendEvent(widget, &down);
		// The held buttons are NoButton here, since the left one is already up when a release is
		// reported.
		QMouseEvent up(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
		QApplication::sendEvent(widget, &up);
		return ok();
	}
	if (verb == QLatin1String("menu") && need(1)) {
		if (!widget || !widget->isVisible() || !widget->isEnabled())
			return error(args[1] + QStringLiteral(" is hidden or disabled"));
		// Posted: a menu that runs its own loop would hold this answer back.
		const QPoint at = widget->rect().center();
		// The event queue takes ownership of a posted event and deletes it, hence the plain new.
		QCoreApplication::postEvent(widget,
			new QContextMenuEvent(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at), Qt::NoModifier));
		return ok();
	}
	if (verb == QLatin1String("type") && need(2)) {
		if (!widget || !widget->isEnabled())
			return error(args[1] + QStringLiteral(" takes no input"));
		if (!focus(widget))
			return error(args[1] + QStringLiteral(" does not take the focus"));
		// Qt's key codes for letters are those of the capitals, so "a" goes out as Key_A with the
		// text "a".
		for (const QChar ch : args[2])
			press(widget, ch.toUpper().unicode(), QString(ch));
		return ok();
	}
	if (verb == QLatin1String("key") && need(2)) {
		static const QList<QPair<QString, int>> keys{{QStringLiteral("Return"), Qt::Key_Return},
			{QStringLiteral("Enter"), Qt::Key_Enter}, {QStringLiteral("Escape"), Qt::Key_Escape},
			{QStringLiteral("Tab"), Qt::Key_Tab}, {QStringLiteral("Backspace"), Qt::Key_Backspace},
			{QStringLiteral("Up"), Qt::Key_Up}, {QStringLiteral("Down"), Qt::Key_Down}};
		if (!widget || !widget->isEnabled())
			return error(args[1] + QStringLiteral(" takes no input"));
		for (const auto &[name, key] : keys)
			if (name == args[2]) {
				// Focus moves only once the key name is known, so a misspelt name leaves it where
				// it was.
				if (!focus(widget))
					return error(args[1] + QStringLiteral(" does not take the focus"));
				press(widget, key,
					key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r")
										      : QString());
				return ok();
			}
		return error(QStringLiteral("no key named ") + args[2]);
	}
	if (verb == QLatin1String("choose") && need(2)) {
		// A list of items (a sidebar) takes its choice as a click on the entry.
		if (auto *l = qobject_cast<QListWidget *>(target); l && l->isEnabled()) {
			// The first entry that contains the text wins, and its full text is the answer, so the
			// caller can tell which one was taken.
			for (int i = 0; i < l->count(); ++i)
				if (l->item(i)->text().contains(args[2])) {
					l->setCurrentRow(i);
					// Changing the row in code does not emit itemClicked, so slots that wait for a
					// click need it sent by hand.
					emit l->itemClicked(l->item(i));
					return ok(l->item(i)->text());
				}
			return error(QStringLiteral("no entry holds ") + args[2]);
		}
		// A list over a model (rows drawn by a delegate) likewise, among the
		// entries that take a choice.
		if (auto *v = qobject_cast<QAbstractItemView *>(target); v && v->isEnabled() && v->model()) {
			// QListWidget is an item view too, so its branch has to stay ahead of this one. Here
			// only the first column of the rows directly under the view's root is searched.
			const QAbstractItemModel *m = v->model();
			for (int i = 0; i < m->rowCount(v->rootIndex()); ++i) {
				const QModelIndex index = m->index(i, 0, v->rootIndex());
				const QString text = index.data().toString();
				if ((index.flags() & Qt::ItemIsEnabled) && text.contains(args[2])) {
					v->setCurrentIndex(index);
					emit v->clicked(index);
					return ok(text);
				}
			}
			return error(QStringLiteral("no entry holds ") + args[2]);
		}
		auto *c = qobject_cast<QComboBox *>(target);
		if (!c || !c->isEnabled())
			return error(args[1] + QStringLiteral(" is not a list that takes a choice"));
		for (int i = 0; i < c->count(); ++i)
			if (c->itemText(i).contains(args[2])) {
				c->setCurrentIndex(i);
				// setCurrentIndex() does not emit activated, which Qt keeps for a choice by the
				// user; slots bound to it would otherwise miss the change.
				emit c->activated(i);
				return ok(c->itemText(i));
			}
		return error(QStringLiteral("no entry holds ") + args[2]);
	}
	if (verb == QLatin1String("text") && need(1))
		return ok(shownText(target));
	if (verb == QLatin1String("texts") && need(1)) {
		QStringList texts;
		// Covers visible descendants at any depth, but not the target's own text, which the "text"
		// verb gives.
		for (QWidget *w : target->findChildren<QWidget *>()) {
			if (!w->isVisible() || !(qobject_cast<QLabel *>(w) || qobject_cast<StatusChip *>(w) ||
						       qobject_cast<QAbstractButton *>(w)))
				continue;
			const QString t = shownText(w).trimmed();
			if (!t.isEmpty())
				texts << t;
		}
		// The rows a list draws itself, not those that are widgets.
		if (auto *v = qobject_cast<QAbstractItemView *>(target); v && v->model()) {
			const QAbstractItemModel *m = v->model();
			for (int i = 0; i < m->rowCount(v->rootIndex()); ++i) {
				const QModelIndex index = m->index(i, 0, v->rootIndex());
				const QString t = index.data().toString().trimmed();
				if (!v->indexWidget(index) && !t.isEmpty())
					texts << t;
			}
		}
		return ok(texts.join(QStringLiteral(" | ")));
	}
	if (verb == QLatin1String("state") && need(1)) {
		auto *b = qobject_cast<QAbstractButton *>(target);
		auto *a = qobject_cast<QAction *>(target);
		// An action supplies these values when the target is no widget or button; for any other
		// object they are 0. An action also reads visible=0 and focus=0, as both need a widget.
		const bool enabled = widget ? widget->isEnabled() : a && a->isEnabled();
		const bool checked = b ? b->isChecked() : a && a->isChecked();
		return ok(QStringLiteral("visible=%1 enabled=%2 checked=%3 focus=%4")
				  .arg(int(shown(target)))
				  .arg(int(enabled))
				  .arg(int(checked))
				  .arg(int(widget && widget->hasFocus())));
	}
	if (verb == QLatin1String("resize") && need(3)) {
		bool wide = false, high = false;
		const int w = args[2].toInt(&wide), h = args[3].toInt(&high);
		// A failed conversion is told apart by its flag, and sizes of zero or less are refused
		// before the widget is touched.
		if (!widget || !wide || !high || w <= 0 || h <= 0)
			return error(QStringLiteral("wrong arguments: ") + line);
		widget->resize(w, h);
		return ok();
	}
	if (verb == QLatin1String("grab") && need(2)) {
		if (!widget)
			return error(args[1] + QStringLiteral(" is not a widget"));
		// The widget is rendered into a pixmap, so other windows covering it do not show in the
		// picture. This process writes the file, so a relative path starts from its own working
		// directory.
		if (!widget->grab().save(args[2], "PNG"))
			return error(QStringLiteral("cannot save ") + args[2]);
		return ok();
	}
	return error(QStringLiteral("wrong arguments: ") + line);
}

} // namespace rovuzo::ui
