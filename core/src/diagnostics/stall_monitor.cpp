#include <rovuzo/core/diagnostics/stall_monitor.h>

namespace rovuzo {

namespace {

constexpr std::string_view kQueueLabel = "org.rovuzo.Rovuzo.main-thread-stall";

} // namespace

// Touched only on the monitor's queue.
struct MainThreadStallMonitor::State {
	Cancellable timer;
	bool pingInFlight = false;
	std::int64_t ticksSincePing = 0;
};

MainThreadStallMonitor::MainThreadStallMonitor(MainQueue &main, const Clock &clock, std::shared_ptr<SerialQueue> queue)
    : main_(main), clock_(clock), state_(std::make_shared<State>()),
      queue_(queue ? std::move(queue) : std::make_shared<DispatchQueue>(std::string(kQueueLabel)))
{
}

MainThreadStallMonitor::~MainThreadStallMonitor()
{
	stop();
}

void MainThreadStallMonitor::start(Report report)
{
	std::weak_ptr<State> weakState = state_;
	std::weak_ptr<SerialQueue> weakQueue = queue_;
	MainQueue &main = main_;
	const Clock &clock = clock_;

	// The tick holds the monitor weakly and the callback strongly.
	auto tick = [weakState, weakQueue, &main, &clock, report = std::move(report)] {
		auto state = weakState.lock();
		if (!state)
			return;
		if (state->pingInFlight) {
			++state->ticksSincePing;
			return;
		}
		state->pingInFlight = true;
		state->ticksSincePing = 0;
		const MonoTime sent = clock.monotonicNow();
		main.post([weakState, weakQueue, &main, &clock, sent, report] {
			if (weakState.expired())
				return;
			const auto elapsed = clock.monotonicNow() - sent;
			auto queue = weakQueue.lock();
			if (!queue)
				return;
			queue->async([weakState, &main, elapsed, report] {
				auto state = weakState.lock();
				if (!state)
					return;
				const std::int64_t ticks = state->ticksSincePing;
				state->pingInFlight = false;
				if (elapsed > stallThreshold && ticks >= minimumTicks) {
					const auto ms =
						std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
					main.post([report, ms] { report(static_cast<std::int64_t>(ms)); });
				}
			});
		});
	};

	queue_->async([weakState, weakQueue, tick = std::move(tick)] {
		auto state = weakState.lock();
		auto queue = weakQueue.lock();
		if (!state || !queue || state->timer.active())
			return;
		// The timer's leeway is left to the queue.
		state->timer = queue->every(tickInterval, tickInterval, tick);
	});
}

void MainThreadStallMonitor::stop()
{
	queue_->sync([state = state_] { state->timer.cancel(); });
}

} // namespace rovuzo
