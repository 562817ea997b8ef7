/*
 * Tells its owner when the main thread turns busy or idle. An application-wide event filter calls
 * busy before an event is delivered, and the dispatcher's aboutToBlock calls idle just before the
 * loop waits. It must be made on the main thread, after the application object.
 */
#include <rovuzo/ui/shell/main_thread_activity.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace rovuzo::ui {

MainThreadActivity::MainThreadActivity(std::function<void()> busy, std::function<void()> idle)
    : busy_(std::move(busy)), idle_(std::move(idle))
{
	Q_ASSERT(QCoreApplication::instance());
	Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
	QCoreApplication::instance()->installEventFilter(this);
	if (auto *dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread()))
		aboutToBlock_ = connect(
			dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
			[this] {
				if (idle_)
					idle_();
			},
			Qt::DirectConnection);
}

MainThreadActivity::~MainThreadActivity()
{
	disconnect(aboutToBlock_);
	if (auto *app = QCoreApplication::instance())
		app->removeEventFilter(this);
}

bool MainThreadActivity::eventFilter(QObject *, QEvent *)
{
	if (busy_)
		busy_();
	// False lets the event go on to its receiver; this filter only looks on.
	return false;
}

} // namespace rovuzo::ui
