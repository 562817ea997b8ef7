/*
 * Runs posted work and timers one at a time, either on a queue's own thread or by hand under a
 * manual clock. WorkLoop holds the state: a due timer moves from the ordered map to the tail of
 * the ready list, and runItem executes it with the mutex released, so work may post, schedule or
 * cancel. DispatchQueue starts its thread on first use and shares ownership of the loop with it.
 * ManualLoop drives the same loop from the caller's thread and moves the clock from deadline to
 * deadline, and the two manual queues are built on it.
 */
#include <rovuzo/core/support/dispatch.h>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace rovuzo {

namespace detail {

// Ready work in FIFO order plus timers ordered by (deadline, scheduling order).
// A timer that comes due joins the tail of the ready work, so timers and
// posted work share one fair order.
class WorkLoop {
public:
	explicit WorkLoop(std::function<MonoTime()> now) : now_(std::move(now)) {}

	void post(Work fn)
	{
		std::lock_guard lock(mutex_);
		ready_.push_back(Item{std::move(fn), 0});
		wake_.notify_all();
	}

	// A period of zero means the timer runs once. A negative delay counts as zero, so the timer is
	// due at once but still waits its turn behind ready work.
	std::uint64_t addTimer(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, Work fn)
	{
		if (period < std::chrono::nanoseconds::zero())
			throw std::invalid_argument("timer period must not be negative");
		if (delay < std::chrono::nanoseconds::zero())
			delay = std::chrono::nanoseconds::zero();
		std::lock_guard lock(mutex_);
		const std::uint64_t id = nextId_++;
		Timer t{now_() + delay, nextSeq_++, period, std::make_shared<Work>(std::move(fn)), true};
		order_.emplace(std::make_pair(t.deadline, t.seq), id);
		timers_.emplace(id, std::move(t));
		wake_.notify_all();
		return id;
	}

	// Works in each state of a timer. If waiting, it leaves order_; if queued, its ready item
	// stays but runItem finds no timer and skips it; if running, that run finishes on its own
	// reference and is not rescheduled.
	void cancelTimer(std::uint64_t id)
	{
		// Declared before the lock, so it is destroyed after the unlock. Destroying the work's
		// captures may run code that calls this loop again, which would deadlock on the mutex.
		std::shared_ptr<Work> dropped; // released outside the lock
		std::lock_guard lock(mutex_);
		auto it = timers_.find(id);
		if (it == timers_.end())
			return;
		if (it->second.scheduled)
			order_.erase(std::make_pair(it->second.deadline, it->second.seq));
		dropped = std::move(it->second.fn);
		timers_.erase(it);
	}

	// Runs the next ready item, if any (promoting due timers first).
	bool runOne()
	{
		Item item;
		{
			std::lock_guard lock(mutex_);
			promoteDueLocked(now_());
			if (ready_.empty())
				return false;
			item = std::move(ready_.front());
			ready_.pop_front();
		}
		runItem(item);
		return true;
	}

	// The thread body of a DispatchQueue: runs until stop() and no work is left.
	void runThread()
	{
		std::unique_lock lock(mutex_);
		for (;;) {
			// Once stopping, no more timers are promoted, but work already in the ready list still
			// runs, including timers promoted earlier.
			if (!stopping_)
				promoteDueLocked(now_());
			if (!ready_.empty()) {
				Item item = std::move(ready_.front());
				ready_.pop_front();
				lock.unlock();
				runItem(item);
				// Destroys the finished work's captures while the mutex is free, since their
				// destructors may call back into the loop.
				item = Item{};
				lock.lock();
				continue;
			}
			if (stopping_)
				break;
			if (order_.empty()) {
				wake_.wait(lock);
			} else {
				// A copy: wait_until reads its deadline again after waking, when
				// cancelTimer may have erased the node that held it.
				const MonoTime deadline = order_.begin()->first.first;
				wake_.wait_until(lock, deadline);
			}
		}
		// Moved out so that the remaining timers' work is destroyed after the explicit unlock
		// below, not under the mutex.
		auto dropped = std::move(timers_);
		order_.clear();
		lock.unlock();
	}

	void stop()
	{
		std::lock_guard lock(mutex_);
		stopping_ = true;
		wake_.notify_all();
	}

	std::optional<MonoTime> nextDeadline() const
	{
		std::lock_guard lock(mutex_);
		if (order_.empty())
			return std::nullopt;
		return order_.begin()->first.first;
	}

	std::size_t pendingWork() const
	{
		std::lock_guard lock(mutex_);
		return ready_.size();
	}

	std::size_t pendingTimers() const
	{
		std::lock_guard lock(mutex_);
		return timers_.size();
	}

	bool isCurrent() const { return current == this; }

	// Runs `fn` with this loop marked as the thread's current loop.
	void runMarked(const Work &fn)
	{
		// The previous mark is put back by a destructor, so it is restored when the work throws
		// and when one loop's work runs inside another's.
		const WorkLoop *previous = current;
		current = this;
		struct Restore {
			const WorkLoop *previous;
			~Restore() { current = previous; }
		} restore{previous};
		fn();
	}

private:
	// Either posted work with timer 0, or an empty fn with a timer's id. Ids start at 1, so 0 is
	// free to mean posted work.
	struct Item {
		Work fn;
		std::uint64_t timer = 0;
	};
	struct Timer {
		MonoTime deadline;
		std::uint64_t seq;
		std::chrono::nanoseconds period; // zero: once
		std::shared_ptr<Work> fn;
		bool scheduled; // in order_ (false once due and queued or running)
	};

	// The caller must hold the mutex. The timer stays in timers_ after leaving order_, so it can
	// still be cancelled before its item runs.
	void promoteDueLocked(MonoTime now)
	{
		while (!order_.empty() && order_.begin()->first.first <= now) {
			const std::uint64_t id = order_.begin()->second;
			order_.erase(order_.begin());
			timers_.at(id).scheduled = false;
			ready_.push_back(Item{nullptr, id});
		}
	}

	// The mutex must be free on entry, because it is taken here and the work itself may need it.
	void runItem(Item &item)
	{
		if (!item.timer) {
			runMarked(item.fn);
			return;
		}
		std::shared_ptr<Work> fn;
		MonoTime deadline;
		{
			std::lock_guard lock(mutex_);
			auto it = timers_.find(item.timer);
			if (it == timers_.end())
				return; // cancelled after it came due
			// This reference keeps the work alive even if it cancels its own timer while running.
			fn = it->second.fn;
			deadline = it->second.deadline;
		}
		runMarked(*fn);

		std::shared_ptr<Work> dropped;
		std::lock_guard lock(mutex_);
		// Looked up afresh, because the work may have added or cancelled timers and made the
		// earlier iterator invalid.
		auto it = timers_.find(item.timer);
		if (it == timers_.end())
			return; // cancelled while running
		Timer &t = it->second;
		if (t.period == std::chrono::nanoseconds::zero()) {
			dropped = std::move(t.fn);
			timers_.erase(it);
			return;
		}
		// Keep the phase; skip ticks missed while late.
		MonoTime next = deadline + t.period;
		const MonoTime now = now_();
		// With deadline 100, period 10 and now 135, next starts at 110 and moves on by 10 * (25 /
		// 10 + 1) = 30 to 140. A next equal to now also moves on by one period.
		if (next <= now)
			next += t.period * ((now - next) / t.period + 1);
		t.deadline = next;
		t.seq = nextSeq_++;
		t.scheduled = true;
		order_.emplace(std::make_pair(t.deadline, t.seq), item.timer);
		wake_.notify_all();
	}

	static thread_local const WorkLoop *current;

	// Called with mutex_ held, so it must not call back into the loop.
	const std::function<MonoTime()> now_;
	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Item> ready_;
	// Holds an entry for exactly those timers whose scheduled flag is true. The sequence number
	// makes keys unique and runs equal deadlines in the order they were scheduled.
	std::map<std::pair<MonoTime, std::uint64_t>, std::uint64_t> order_;
	std::unordered_map<std::uint64_t, Timer> timers_;
	std::uint64_t nextSeq_ = 1;
	std::uint64_t nextId_ = 1;
	bool stopping_ = false;
};

thread_local const WorkLoop *WorkLoop::current = nullptr;

namespace {

Cancellable timerHandle(const std::shared_ptr<WorkLoop> &loop, std::uint64_t id)
{
	// The weak pointer keeps a handle from prolonging the loop's life, and cancelling after the
	// loop is gone does nothing.
	return Cancellable([weak = std::weak_ptr<WorkLoop>(loop), id] {
		if (auto l = weak.lock())
			l->cancelTimer(id);
	});
}

// WorkLoop would take a zero period as a one-shot timer, so the repeating calls reject it here
// first.
void checkPeriod(std::chrono::nanoseconds period)
{
	if (period <= std::chrono::nanoseconds::zero())
		throw std::invalid_argument("repeating timer needs a positive period");
}

} // namespace
} // namespace detail

// DispatchQueue

DispatchQueue::DispatchQueue(std::string name)
    : name_(std::move(name)), loop_(std::make_shared<detail::WorkLoop>([] { return std::chrono::steady_clock::now(); }))
{
}

void DispatchQueue::start()
{
	std::call_once(started_, [this] {
		// The thread holds the loop but not the queue, so it can finish even if the queue is
		// destroyed from its own work.
		thread_ = std::thread([loop = loop_, threadName = name_.substr(0, 15)] {
			pthread_setname_np(pthread_self(), threadName.c_str());
			loop->runThread();
		});
	});
}

DispatchQueue::~DispatchQueue()
{
	// Work already posted still runs before the thread ends, while waiting timers are dropped.
	loop_->stop();
	// Sees the thread another thread may have started (and marks a queue
	// never used as started, so no work can start one now).
	std::call_once(started_, [] {});
	if (!thread_.joinable())
		return;
	if (thread_.get_id() == std::this_thread::get_id())
		thread_.detach(); // destroyed from its own work: the thread finishes on its own
	else
		thread_.join();
}

void DispatchQueue::async(Work fn)
{
	start();
	loop_->post(std::move(fn));
}

Cancellable DispatchQueue::after(std::chrono::nanoseconds delay, Work fn)
{
	start();
	return detail::timerHandle(loop_, loop_->addTimer(delay, std::chrono::nanoseconds::zero(), std::move(fn)));
}

Cancellable DispatchQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn)
{
	detail::checkPeriod(period);
	start();
	return detail::timerHandle(loop_, loop_->addTimer(first, period, std::move(fn)));
}

bool DispatchQueue::isCurrent() const
{
	return loop_->isCurrent();
}

void DispatchQueue::runSync(Work fn)
{
	// Posting from the queue's own work and then waiting would block forever, so the call runs in
	// place.
	if (isCurrent()) {
		fn();
		return;
	}
	start();
	std::mutex mutex;
	std::condition_variable cv;
	bool done = false;
	loop_->post([&] {
		fn();
		// The lock is held through notify_all, so the caller cannot wake, return and destroy cv
		// and mutex while they are in use.
		std::lock_guard lock(mutex);
		done = true;
		cv.notify_all();
	});
	std::unique_lock lock(mutex);
	cv.wait(lock, [&] { return done; });
}

// ManualLoop

ManualLoop::ManualLoop(ManualClock &clock)
    : clock_(clock), loop_(std::make_shared<detail::WorkLoop>([&clock] { return clock.monotonicNow(); }))
{
}

ManualLoop::~ManualLoop() = default;

// Also runs work that is posted while draining. The count includes items whose timer was cancelled
// after it came due.
std::size_t ManualLoop::drain()
{
	std::size_t n = 0;
	while (loop_->runOne())
		++n;
	return n;
}

// Stops the clock at each deadline on the way, so work sees the time it was due: from 0, advancing
// 25 with timers at 10 and 30 runs the first at 10 and ends at 25.
std::size_t ManualLoop::advance(std::chrono::nanoseconds d)
{
	const MonoTime target = clock_.monotonicNow() + d;
	std::size_t n = drain();
	for (;;) {
		auto next = loop_->nextDeadline();
		if (!next || *next > target)
			break;
		const MonoTime now = clock_.monotonicNow();
		// Work may have moved the clock itself, so it is advanced only when the deadline still
		// lies ahead.
		if (*next > now)
			clock_.advance(*next - now);
		n += drain();
	}
	const MonoTime now = clock_.monotonicNow();
	if (target > now)
		clock_.advance(target - now);
	return n + drain();
}

// Returns false without running anything if no timer is waiting. Otherwise the drain also runs
// ready work queued ahead of the timer.
bool ManualLoop::advanceToNextTimer()
{
	auto next = loop_->nextDeadline();
	if (!next)
		return false;
	const MonoTime now = clock_.monotonicNow();
	if (*next > now)
		clock_.advance(*next - now);
	drain();
	return true;
}

std::size_t ManualLoop::pendingWork() const
{
	return loop_->pendingWork();
}

std::size_t ManualLoop::pendingTimers() const
{
	return loop_->pendingTimers();
}

std::optional<MonoTime> ManualLoop::nextDeadline() const
{
	return loop_->nextDeadline();
}

void ManualLoop::enqueue(Work fn)
{
	loop_->post(std::move(fn));
}

Cancellable ManualLoop::schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, Work fn)
{
	return detail::timerHandle(loop_, loop_->addTimer(delay, period, std::move(fn)));
}

bool ManualLoop::running() const
{
	return loop_->isCurrent();
}

void ManualLoop::runAsItem(const Work &fn)
{
	loop_->runMarked(fn);
}

// ManualMainQueue

ManualMainQueue::ManualMainQueue(ManualClock &clock) : ManualLoop(clock), owner_(std::this_thread::get_id()) {}

void ManualMainQueue::post(Work fn)
{
	enqueue(std::move(fn));
}

Cancellable ManualMainQueue::postAfter(std::chrono::nanoseconds delay, Work fn)
{
	return schedule(delay, std::chrono::nanoseconds::zero(), std::move(fn));
}

Cancellable ManualMainQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn)
{
	detail::checkPeriod(period);
	return schedule(first, period, std::move(fn));
}

// True anywhere on the thread that built the queue, even when no work is running, unlike
// ManualSerialQueue, which is current only inside its own work.
bool ManualMainQueue::isCurrent() const
{
	return std::this_thread::get_id() == owner_;
}

// ManualSerialQueue

ManualSerialQueue::ManualSerialQueue(std::string name, ManualClock &clock) : ManualLoop(clock), name_(std::move(name))
{
}

void ManualSerialQueue::async(Work fn)
{
	enqueue(std::move(fn));
}

Cancellable ManualSerialQueue::after(std::chrono::nanoseconds delay, Work fn)
{
	return schedule(delay, std::chrono::nanoseconds::zero(), std::move(fn));
}

Cancellable ManualSerialQueue::every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn)
{
	detail::checkPeriod(period);
	return schedule(first, period, std::move(fn));
}

bool ManualSerialQueue::isCurrent() const
{
	return running();
}

void ManualSerialQueue::runSync(Work fn)
{
	if (isCurrent()) {
		fn();
		return;
	}
	// Earlier work runs first, as it would on a real queue. Then fn runs on the caller's thread,
	// marked so that isCurrent is true inside it.
	drain();
	runAsItem(fn);
}

} // namespace rovuzo
