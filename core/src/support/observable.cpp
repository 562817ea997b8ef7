/*
 * Tracks which threads are inside a subscription, so that cancelling can turn away new entries and
 * then wait for the other threads to leave.
 */
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>

#include <algorithm>

namespace rovuzo::detail {

bool SubscriptionSlot::enter()
{
	std::lock_guard lock(mutex_);
	if (!active_)
		return false;
	running_.push_back(std::this_thread::get_id());
	return true;
}

void SubscriptionSlot::leave()
{
	std::lock_guard lock(mutex_);
	auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
	// Removes one entry, so a thread that entered twice still counts once.
	if (it != running_.end())
		running_.erase(it);
	idle_.notify_all();
}

void SubscriptionSlot::cancel()
{
	const auto self = std::this_thread::get_id();
	std::unique_lock lock(mutex_);
	active_ = false;
	idle_.wait(lock, [&] {
		// The caller's own entries are ignored; otherwise cancelling from inside a callback would
		// wait for itself.
		return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
	});
}

void postTo(MainQueue &queue, std::function<void()> fn)
{
	queue.post(std::move(fn));
}

} // namespace rovuzo::detail
