/*
 * Runs a callback once, after a window's first paint or when the fallback time runs out, through
 * an application-wide event filter that removes and deletes itself.
 */
#include <rovuzo/ui/shell/after_first_paint.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace rovuzo::ui {

namespace {

// Watches every paint on the GUI thread until one lands in the window.
class FirstPaintWatch final : public QObject {
public:
	FirstPaintWatch(QWidget *window, std::function<void()> fn) : window_(window), fn_(std::move(fn)) {}

	void fire()
	{
		if (!fn_)
			return;
		// An empty fn_ marks the watch as done, so whichever of the queued call and the timer
		// comes second does nothing.
		auto fn = std::move(fn_);
		fn_ = nullptr;
		QCoreApplication::instance()->removeEventFilter(this);
		deleteLater();
		fn();
	}

protected:
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		if (event->type() != QEvent::Paint || !fn_ || posted_ || !watched->isWidgetType())
			return false;
		auto *widget = static_cast<QWidget *>(watched);
		// A child widget's paint counts too.
		if (window_ && widget->window() == window_) {
			// After this paint and its flush.
			posted_ = true;
			QMetaObject::invokeMethod(this, &FirstPaintWatch::fire, Qt::QueuedConnection);
		}
		return false;
	}

private:
	// Turns null if the window is destroyed; then no paint matches and the timer still runs fn_.
	QPointer<QWidget> window_;
	std::function<void()> fn_;
	bool posted_ = false;
};

} // namespace

void runAfterFirstPaint(QWidget *window, std::function<void()> fn, std::chrono::milliseconds fallback)
{
	auto *watch = new FirstPaintWatch(window, std::move(fn));
	QCoreApplication::instance()->installEventFilter(watch);
	// With watch as context, its deletion cancels the timer.
	QTimer::singleShot(fallback, watch, [watch] { watch->fire(); });
}

} // namespace rovuzo::ui
