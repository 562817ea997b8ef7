#include <rovuzo/core/diagnostics/stall_monitor.h>

namespace rovuzo {

namespace {

constexpr std::string_view kQueueLabel = "org.rovuzo.Rovuzo.main-thread-stall";
constexpr std::string_view kAlarmThread = "stall alarm";

} // namespace

// Touched only on the monitor's queue.
struct MainThreadStallMonitor::State {
	Report report;
	bool started = false;
	Cancellable timer; // present while checking
	bool pingInFlight = false;
	std::int64_t ticksSincePing = 0;
	// Set once the state exists in a shared_ptr.
	std::function<void()> tick;
};

MainThreadStallMonitor::MainThreadStallMonitor(
	MainQueue &main, const Clock &clock, std::shared_ptr<SerialQueue> queue, AlarmFactory alarm)
    : main_(main), clock_(clock), gate_(std::make_shared<Gate>()), state_(std::make_shared<State>())
{
	const bool ownQueue = !queue;
	queue_ = ownQueue ? std::make_shared<DispatchQueue>(std::string(kQueueLabel)) : std::move(queue);

	std::weak_ptr<State> weakState = state_;
	std::weak_ptr<SerialQueue> weakQueue = queue_;
	std::weak_ptr<Gate> weakGate = gate_;
	MainQueue &mainQueue = main_;
	const Clock &monitorClock = clock_;

	// A tick: counts ticks while a ping is outstanding, otherwise sends one
	// while the main thread is busy and stops the checks once it is idle.
	state_->tick = [weakState, weakQueue, weakGate, &mainQueue, &monitorClock] {
		auto state = weakState.lock();
		auto gate = weakGate.lock();
		if (!state || !gate)
			return;
		if (state->pingInFlight) {
			++state->ticksSincePing;
			return;
		}
		if (!gate->busy.load(std::memory_order_acquire)) {
			state->timer.cancel();
			return;
		}
		state->pingInFlight = true;
		state->ticksSincePing = 0;
		const MonoTime sent = monitorClock.monotonicNow();
		Report report = state->report;
		mainQueue.post([weakState, weakQueue, &mainQueue, &monitorClock, sent, report] {
			if (weakState.expired())
				return;
			const auto elapsed = monitorClock.monotonicNow() - sent;
			auto queue = weakQueue.lock();
			if (!queue)
				return;
			queue->async([weakState, &mainQueue, elapsed, report] {
				auto state = weakState.lock();
				if (!state)
					return;
				const std::int64_t ticks = state->ticksSincePing;
				state->pingInFlight = false;
				if (elapsed > stallThreshold && ticks >= minimumTicks && report) {
					const auto ms =
						std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
					mainQueue.post([report, ms] { report(static_cast<std::int64_t>(ms)); });
				}
			});
		});
	};

	// The alarm: the main thread has been busy for the grace period. The
	// checks start with a tick at once, then every tick interval.
	Work begin = [weakState, weakQueue, weakGate] {
		auto queue = weakQueue.lock();
		if (!queue)
			return;
		queue->async([weakState, weakQueue, weakGate] {
			auto state = weakState.lock();
			auto queue = weakQueue.lock();
			auto gate = weakGate.lock();
			if (!state || !queue || !gate || !state->started || state->timer.active())
				return;
			if (!gate->busy.load(std::memory_order_acquire))
				return;
			// The timer's leeway is left to the queue.
			state->timer = queue->every(tickInterval, tickInterval, [weakState] {
				if (auto s = weakState.lock())
					s->tick();
			});
			state->tick();
		});
	};
	if (alarm)
		alarm_ = alarm(std::move(begin));
	else if (ownQueue)
		alarm_ = std::make_unique<QuietAlarm>(std::string(kAlarmThread), std::move(begin));
	else
		alarm_ = std::make_unique<QueueAlarm>(queue_, std::move(begin));
}

MainThreadStallMonitor::~MainThreadStallMonitor()
{
	stop();
	// The alarm's thread ends before the queue and the state go.
	alarm_.reset();
}

void MainThreadStallMonitor::start(Report report)
{
	// Busy periods count from now; the checks they start run after this.
	gate_->enabled.store(true, std::memory_order_release);
	queue_->async([weakState = std::weak_ptr<State>(state_), report = std::move(report)] {
		auto state = weakState.lock();
		if (!state || state->started)
			return;
		state->started = true;
		state->report = report;
	});
}

void MainThreadStallMonitor::stop()
{
	gate_->enabled.store(false, std::memory_order_release);
	alarm_->disarm();
	queue_->sync([state = state_] {
		state->started = false;
		state->timer.cancel();
	});
}

void MainThreadStallMonitor::mainBusy()
{
	if (gate_->busy.load(std::memory_order_relaxed) || !gate_->enabled.load(std::memory_order_acquire))
		return;
	gate_->busy.store(true, std::memory_order_release);
	alarm_->arm(busyGrace);
}

void MainThreadStallMonitor::mainIdle()
{
	if (!gate_->busy.load(std::memory_order_relaxed))
		return;
	gate_->busy.store(false, std::memory_order_release);
	alarm_->disarm();
}

} // namespace rovuzo
