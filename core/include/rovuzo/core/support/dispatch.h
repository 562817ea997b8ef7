// Executors: the main queue, serial dispatch queues, and their manual forms
// for tests. Timers run on the monotonic clock.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/observable.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace rovuzo {

using Work = std::function<void()>;

// A delay of whole seconds for the queues. Nanoseconds hold some 290 years;
// a longer count (a setting typed without bound) waits a century instead of
// wrapping round to a delay that has already passed. Negative counts give 0.
constexpr std::chrono::nanoseconds delayOfSeconds(std::int64_t seconds)
{
	constexpr std::int64_t century = std::int64_t(100) * 365 * 24 * 3600;
	return std::chrono::seconds(seconds <= 0 ? 0 : seconds > century ? century : seconds);
}

// Work that runs later on the main thread. The application implements it on
// its event loop; tests use ManualMainQueue.
class MainQueue {
public:
	virtual ~MainQueue() = default;

	// Runs `fn` on a later turn, in posting order. Callable from any thread.
	virtual void post(Work fn) = 0;
	// Runs `fn` once `delay` has passed, unless cancelled first.
	virtual Cancellable postAfter(std::chrono::nanoseconds delay, Work fn) = 0;
	// Runs `fn` after `first`, then every `period` (> 0) until cancelled.
	virtual Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) = 0;
	// Whether the caller is on the main thread.
	virtual bool isCurrent() const = 0;
};

// A serial queue: work runs one item at a time, in submission order.
class SerialQueue {
public:
	virtual ~SerialQueue() = default;

	virtual const std::string &name() const = 0;
	virtual void async(Work fn) = 0;
	// Delayed work; cancelling stops it if it has not started.
	virtual Cancellable after(std::chrono::nanoseconds delay, Work fn) = 0;
	virtual Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) = 0;
	virtual bool isCurrent() const = 0;

	// Runs `fn` on the queue after the work already queued and returns its
	// result; an exception thrown by `fn` is rethrown here. Called on the queue
	// itself, `fn` runs at once in place (no deadlock).
	template <typename F>
	std::invoke_result_t<F &> sync(F &&fn)
	{
		using R = std::invoke_result_t<F &>;
		std::exception_ptr error;
		if constexpr (std::is_void_v<R>) {
			runSync([&] {
				try {
					fn();
				} catch (...) {
					error = std::current_exception();
				}
			});
			if (error)
				std::rethrow_exception(error);
		} else if constexpr (std::is_reference_v<R>) {
			std::remove_reference_t<R> *result = nullptr;
			runSync([&] {
				try {
					result = &fn();
				} catch (...) {
					error = std::current_exception();
				}
			});
			if (error)
				std::rethrow_exception(error);
			return static_cast<R>(*result);
		} else {
			std::optional<R> result;
			runSync([&] {
				try {
					result.emplace(fn());
				} catch (...) {
					error = std::current_exception();
				}
			});
			if (error)
				std::rethrow_exception(error);
			return std::move(*result);
		}
	}

protected:
	// Runs `fn` on the queue and returns when it is done; `fn` does not throw.
	virtual void runSync(Work fn) = 0;
};

namespace detail {
class WorkLoop;
}

// A serial queue on its own thread (named after the queue, shortened to the
// 15 characters Linux allows), started when the queue is first given work, a
// timer or a sync() call: a queue never used costs no thread. Destruction
// finishes the work already queued, drops delayed work that has not come
// due, and joins the thread (destroyed from its own work, it lets the thread
// finish on its own). An exception escaping queued work ends the process.
class DispatchQueue final : public SerialQueue {
public:
	explicit DispatchQueue(std::string name);
	~DispatchQueue() override;
	DispatchQueue(const DispatchQueue &) = delete;
	DispatchQueue &operator=(const DispatchQueue &) = delete;

	const std::string &name() const override { return name_; }
	void async(Work fn) override;
	Cancellable after(std::chrono::nanoseconds delay, Work fn) override;
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override;
	bool isCurrent() const override;

protected:
	void runSync(Work fn) override;

private:
	// Starts the thread the first time; callable from any thread.
	void start();

	std::string name_;
	std::shared_ptr<detail::WorkLoop> loop_;
	std::once_flag started_;
	std::thread thread_;
};

// The work loop shared by the manual queues: nothing runs until the test
// calls drain() or advance().
class ManualLoop {
public:
	explicit ManualLoop(ManualClock &clock);
	~ManualLoop();
	ManualLoop(const ManualLoop &) = delete;
	ManualLoop &operator=(const ManualLoop &) = delete;

	// Runs queued work and timers already due, including work they queue,
	// until nothing is ready. Returns the number of items run.
	std::size_t drain();
	// Moves the clock forward by `d` in steps, running each timer at its
	// deadline (deadline order; equal deadlines in scheduling order) and
	// draining after each step.
	std::size_t advance(std::chrono::nanoseconds d);
	// Advances to the next timer deadline and runs what is due; false when no
	// timer is pending.
	bool advanceToNextTimer();

	std::size_t pendingWork() const;   // queued, not yet run
	std::size_t pendingTimers() const; // scheduled, not cancelled
	std::optional<MonoTime> nextDeadline() const;

	ManualClock &clock() { return clock_; }

protected:
	void enqueue(Work fn);
	// A period of zero schedules a one-shot timer.
	Cancellable schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, Work fn);
	// Whether this thread is running one of the loop's items right now.
	bool running() const;
	// Runs `fn` here as if it were one of the loop's items.
	void runAsItem(const Work &fn);

private:
	ManualClock &clock_;
	std::shared_ptr<detail::WorkLoop> loop_;
};

// The main queue in tests, driven by a ManualClock. isCurrent() is true on
// the thread that created it.
class ManualMainQueue final : public MainQueue, public ManualLoop {
public:
	explicit ManualMainQueue(ManualClock &clock);

	void post(Work fn) override;
	Cancellable postAfter(std::chrono::nanoseconds delay, Work fn) override;
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override;
	bool isCurrent() const override;

private:
	std::thread::id owner_;
};

// A serial queue in tests: work waits until drain() or advance(); isCurrent()
// is true only while the queue runs an item. sync() first drains the work
// already queued, then runs `fn` in place.
class ManualSerialQueue final : public SerialQueue, public ManualLoop {
public:
	ManualSerialQueue(std::string name, ManualClock &clock);

	const std::string &name() const override { return name_; }
	void async(Work fn) override;
	Cancellable after(std::chrono::nanoseconds delay, Work fn) override;
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override;
	bool isCurrent() const override;

protected:
	void runSync(Work fn) override;

private:
	std::string name_;
};

// A main queue served by a serial queue's thread, for programs without an
// event loop of their own.
class SerialMainQueue final : public MainQueue {
public:
	explicit SerialMainQueue(SerialQueue &queue) : queue_(queue) {}

	void post(Work fn) override { queue_.async(std::move(fn)); }
	Cancellable postAfter(std::chrono::nanoseconds delay, Work fn) override
	{
		return queue_.after(delay, std::move(fn));
	}
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override
	{
		return queue_.every(first, period, std::move(fn));
	}
	bool isCurrent() const override { return queue_.isCurrent(); }

private:
	SerialQueue &queue_;
};

} // namespace rovuzo
