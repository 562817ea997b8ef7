/*
 * Shows a file or folder in the desktop's file manager and reports through a callback whether that
 * worked. A folder is opened directly; a file goes to the session bus so that the file manager can
 * point it out, with its parent folder opened when no answer comes. The callback never runs inside
 * the call itself, and it is dropped once the context object is gone.
 */
#include <rovuzo/ui/shell/file_manager.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace rovuzo::ui {

namespace {

constexpr int fileManagerTimeoutMs = 3000;

void finish(const QPointer<QObject> &context, const std::function<void(bool)> &done, bool shown)
{
	if (done && context)
		done(shown);
}

// xdg-open is started detached; only a missing opener fails here.
bool openFolder(const QString &folder)
{
	return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

void revealOnDesktop(const QString &path, bool folder, QObject *context, std::function<void(bool shown)> done)
{
	QPointer<QObject> guard(context);
	// Answers come on a later turn, as they do from the bus.
	if (folder) {
		QTimer::singleShot(0, context, [path, guard, done] { finish(guard, done, openFolder(path)); });
		return;
	}
	const QString holder = QFileInfo(path).absolutePath();
	auto bus = QDBusConnection::sessionBus();
	if (!bus.isConnected()) {
		// The callback gets false even if the parent folder opens, since the file itself was not
		// shown.
		QTimer::singleShot(0, context, [holder, guard, done] {
			openFolder(holder);
			finish(guard, done, false);
		});
		return;
	}
	QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
		QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
		QStringLiteral("ShowItems"));
	call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
	// The watcher is a child of the context, so both go together and a late answer reaches nobody.
	// No reply within 3000 ms counts as an error and takes the folder path below.
	auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, fileManagerTimeoutMs), context);
	QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
		[watcher, holder, guard, done](QDBusPendingCallWatcher *) {
			// The watcher is still emitting its signal here, so it may only be deleted later; that
			// also keeps isError() valid on the next line.
			watcher->deleteLater();
			const bool answered = !watcher->isError();
			if (!answered)
				openFolder(holder);
			finish(guard, done, answered);
		});
}

QString noFileManagerText(const QString &path, bool folder)
{
	const QString where = QDir::toNativeSeparators(path);
	return folder ? QStringLiteral("No file manager answered. The folder is %1").arg(where)
		      : QStringLiteral("No file manager answered. The file is %1").arg(where);
}

} // namespace rovuzo::ui
