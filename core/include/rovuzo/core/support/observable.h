// Change notification: cancellable subscriptions, multicast subjects and
// published values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rovuzo {

class MainQueue;

// Owns one subscription, timer or delayed work item: cancels it on `cancel()`
// or on destruction. Move-only; `detach()` lets go without cancelling.
class [[nodiscard]] Cancellable {
public:
	Cancellable() = default;
	explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
	Cancellable(Cancellable &&other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
	Cancellable &operator=(Cancellable &&other) noexcept
	{
		if (this != &other) {
			cancel();
			cancel_ = std::exchange(other.cancel_, nullptr);
		}
		return *this;
	}
	Cancellable(const Cancellable &) = delete;
	Cancellable &operator=(const Cancellable &) = delete;
	~Cancellable() { cancel(); }

	void cancel()
	{
		if (auto fn = std::exchange(cancel_, nullptr))
			fn();
	}
	void detach() { cancel_ = nullptr; }
	bool active() const { return static_cast<bool>(cancel_); }

private:
	std::function<void()> cancel_;
};

namespace detail {

// The live state of one subscriber. Cancelling stops further calls and waits
// for calls in progress on other threads to return; a call in progress on the
// cancelling thread itself (cancel from inside a handler) is not waited for.
class SubscriptionSlot {
public:
	bool enter();
	void leave();
	void cancel();

private:
	std::mutex mutex_;
	std::condition_variable idle_;
	bool active_ = true;
	std::vector<std::thread::id> running_;
};

struct SlotCall {
	explicit SlotCall(SubscriptionSlot &s) : slot(s), entered(s.enter()) {}
	~SlotCall()
	{
		if (entered)
			slot.leave();
	}
	SlotCall(const SlotCall &) = delete;
	SlotCall &operator=(const SlotCall &) = delete;
	SubscriptionSlot &slot;
	const bool entered;
};

template <typename... Args>
class SubjectCore : public std::enable_shared_from_this<SubjectCore<Args...>> {
public:
	using Handler = std::function<void(Args...)>;

	Cancellable subscribe(Handler fn)
	{
		Entry e{nextId_++, std::make_shared<SubscriptionSlot>(), std::make_shared<Handler>(std::move(fn))};
		{
			std::lock_guard lock(mutex_);
			entries_.push_back(e);
		}
		std::weak_ptr<SubjectCore> weak = this->shared_from_this();
		return Cancellable([weak, slot = e.slot, id = e.id] {
			slot->cancel();
			if (auto self = weak.lock())
				self->remove(id);
		});
	}

	// Calls every subscriber present when the send starts and not cancelled
	// before its turn.
	void send(Args... args)
	{
		auto keepAlive = this->shared_from_this();
		std::vector<Entry> snapshot;
		{
			std::lock_guard lock(mutex_);
			snapshot = entries_;
		}
		for (const auto &e : snapshot) {
			SlotCall call(*e.slot);
			if (call.entered)
				(*e.handler)(args...);
		}
	}

	std::size_t subscriberCount() const
	{
		std::lock_guard lock(mutex_);
		return entries_.size();
	}

private:
	struct Entry {
		std::uint64_t id;
		std::shared_ptr<SubscriptionSlot> slot;
		std::shared_ptr<Handler> handler;
	};

	void remove(std::uint64_t id)
	{
		std::shared_ptr<Handler> dropped; // released outside the lock
		std::lock_guard lock(mutex_);
		for (auto it = entries_.begin(); it != entries_.end(); ++it) {
			if (it->id == id) {
				dropped = std::move(it->handler);
				entries_.erase(it);
				break;
			}
		}
	}

	mutable std::mutex mutex_;
	std::vector<Entry> entries_;
	std::atomic<std::uint64_t> nextId_{1};
};

void postTo(MainQueue &queue, std::function<void()> fn);

} // namespace detail

// Multicast to the current subscribers, on the sender's thread, without replay.
// Thread-safe; subscribing or cancelling (any subscription) from inside a
// handler is allowed, and a subscriber added during a send first hears the
// next one. Once cancel() returns, the handler is not running on another
// thread and will not be called again.
template <typename T>
class Subject {
public:
	Subject() = default;
	Subject(const Subject &) = delete;
	Subject &operator=(const Subject &) = delete;

	void send(const T &value) { core_->send(value); }
	Cancellable subscribe(std::function<void(const T &)> fn) { return core_->subscribe(std::move(fn)); }
	std::size_t subscriberCount() const { return core_->subscriberCount(); }

private:
	std::shared_ptr<detail::SubjectCore<const T &>> core_ = std::make_shared<detail::SubjectCore<const T &>>();
};

// A subject without a payload.
template <>
class Subject<void> {
public:
	Subject() = default;
	Subject(const Subject &) = delete;
	Subject &operator=(const Subject &) = delete;

	void send() { core_->send(); }
	Cancellable subscribe(std::function<void()> fn) { return core_->subscribe(std::move(fn)); }
	std::size_t subscriberCount() const { return core_->subscriberCount(); }

private:
	std::shared_ptr<detail::SubjectCore<>> core_ = std::make_shared<detail::SubjectCore<>>();
};

// A value whose changes are announced. set() compares, stores, then notifies;
// setting an equal value notifies nobody. Subscribing does not deliver the
// current value: read get() for that.
template <typename T>
class Published {
public:
	Published() : value_() {}
	explicit Published(T initial) : value_(std::move(initial)) {}
	Published(const Published &) = delete;
	Published &operator=(const Published &) = delete;

	T get() const
	{
		std::lock_guard lock(mutex_);
		return value_;
	}

	// Returns whether the value changed.
	bool set(T value)
	{
		{
			std::lock_guard lock(mutex_);
			if (value_ == value)
				return false;
			value_ = value;
		}
		core_->send(value);
		return true;
	}

	// Synchronous: called on the setter's thread right after each change.
	Cancellable subscribe(std::function<void(const T &)> fn) { return core_->subscribe(std::move(fn)); }

	// Queued: each change posts a call with the new value to `queue`; a call
	// still queued when the subscription is cancelled does not run.
	Cancellable subscribeOn(MainQueue &queue, std::function<void(const T &)> fn)
	{
		auto slot = std::make_shared<detail::SubscriptionSlot>();
		auto handler = std::make_shared<std::function<void(const T &)>>(std::move(fn));
		auto inner = core_->subscribe([&queue, slot, handler](const T &value) {
			detail::postTo(queue, [slot, handler, value] {
				detail::SlotCall call(*slot);
				if (call.entered)
					(*handler)(value);
			});
		});
		return Cancellable([slot, inner = std::make_shared<Cancellable>(std::move(inner))] {
			inner->cancel();
			slot->cancel();
		});
	}

	std::size_t subscriberCount() const { return core_->subscriberCount(); }

private:
	mutable std::mutex mutex_;
	T value_;
	std::shared_ptr<detail::SubjectCore<const T &>> core_ = std::make_shared<detail::SubjectCore<const T &>>();
};

} // namespace rovuzo
