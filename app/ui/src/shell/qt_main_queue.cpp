/*
 * Runs work on the thread that owns a private context object, once or on a repeating schedule.
 * Immediate work goes there as a queued call; timed work queues a call that starts a single-shot
 * timer, and a repeating timer arms its successor after the work has run. Timer and cancel handle
 * share one state, whose flag is checked before the work and again before re-arming.
 */
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace rovuzo::ui {

namespace {

// Milliseconds for a Qt timer, rounded up so work never runs early.
int timerMs(std::chrono::nanoseconds d)
{
	if (d <= std::chrono::nanoseconds::zero())
		return 0;
	auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
	return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

struct TimerState {
	std::atomic<bool> cancelled{false};
	Work fn;
	std::chrono::nanoseconds period{};
	std::chrono::steady_clock::time_point next;
};

void arm(QObject *context, std::shared_ptr<TimerState> state, std::chrono::nanoseconds delay)
{
	QTimer::singleShot(timerMs(delay), Qt::PreciseTimer, context, [context, state] {
		if (state->cancelled.load())
			return;
		state->fn();
		if (state->period <= std::chrono::nanoseconds::zero() || state->cancelled.load())
			return;
		// Keep to the original schedule; a late turn skips the beats it missed.
		auto now = std::chrono::steady_clock::now();
		state->next += state->period;
		if (state->next < now) {
			// With a 10 ms period, a beat due at 100 that finishes at 125 first moves next to 110;
			// behind is 15 / 10 + 1 = 2, so the next beat is 130, still on the original grid.
			auto behind = (now - state->next) / state->period + 1;
			state->next += behind * state->period;
		}
		arm(context, state, state->next - now);
	});
}

} // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>())
{
	Q_ASSERT(QCoreApplication::instance());
	Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Work fn)
{
	QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

Cancellable QtMainQueue::postAfter(std::chrono::nanoseconds delay, Work fn)
{
	return every(delay, std::chrono::nanoseconds::zero(), std::move(fn));
}

Cancellable QtMainQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn)
{
	auto state = std::make_shared<TimerState>();
	state->fn = std::move(fn);
	state->period = period;
	state->next = std::chrono::steady_clock::now() + first;
	QObject *context = context_.get();
	// The timer has to start on the context's thread, and the caller may be on another. The delay
	// is worked out on arrival, so time spent in the queue counts towards it.
	QMetaObject::invokeMethod(
		context,
		[context, state] {
			if (!state->cancelled.load())
				arm(context, state, state->next - std::chrono::steady_clock::now());
		},
		Qt::QueuedConnection);
	return Cancellable([state] { state->cancelled.store(true); });
}

bool QtMainQueue::isCurrent() const
{
	return QThread::currentThread() == context_->thread();
}

} // namespace rovuzo::ui
