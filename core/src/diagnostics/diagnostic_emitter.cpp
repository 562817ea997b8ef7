/*
 * Takes diagnostic events, stamps them with the app session id, redacts them, and passes the same
 * redacted event to the log store and then to the observers. The handler table and the detail flag
 * share one lock, which emit() holds only while it checks the flag and copies the handlers.
 * Subscriptions refer weakly to that table, so they may outlive the emitter. The clock functions
 * supply nanosecond readings for event times.
 */
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <rovuzo/core/diagnostics/privacy.h>

#include <time.h>

#include <chrono>
#include <vector>

namespace rovuzo {

namespace SipDiagnosticClock {

// Seconds 2 and nanoseconds 5 give 2000000005. A negative part gives no value, while overflow
// gives saturatedNanoseconds instead of wrapping around.
std::optional<std::uint64_t> combine(std::int64_t seconds, std::int64_t nanoseconds)
{
	if (seconds < 0 || nanoseconds < 0)
		return std::nullopt;
	std::uint64_t product;
	std::uint64_t sum;
	if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000000000}, &product) ||
		__builtin_add_overflow(product, static_cast<std::uint64_t>(nanoseconds), &sum))
		return saturatedNanoseconds;
	return sum;
}

std::uint64_t nowNanoseconds()
{
	struct timespec ts;
	if (::clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0) {
		if (auto ns = combine(ts.tv_sec, ts.tv_nsec))
			return *ns;
	}
	// The uptime clock.
	if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
		if (auto ns = combine(ts.tv_sec, ts.tv_nsec))
			return *ns;
	}
	const auto since = std::chrono::steady_clock::now().time_since_epoch();
	return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

} // namespace SipDiagnosticClock

void SipDiagnosticSubscription::cancel()
{
	std::function<void()> action;
	{
		std::lock_guard guard(lock_);
		// Taking the action out under the lock makes it run at most once, even with concurrent
		// calls. It runs after the unlock because it is outside code that may take other locks.
		action = std::move(cancellation_);
		cancellation_ = nullptr;
	}
	if (action)
		action();
}

SipDiagnosticEmitter &SipDiagnosticEmitter::shared()
{
	static SipDiagnosticEmitter *emitter = new SipDiagnosticEmitter(
		// The shared store is never destroyed; the pointer does not own it.
		std::shared_ptr<DiagnosticLogStore>(&DiagnosticLogStore::shared(), [](DiagnosticLogStore *) {}),
		Uuid().lowerString());
	return *emitter;
}

SipDiagnosticEmitter::SipDiagnosticEmitter(std::shared_ptr<DiagnosticLogStore> store, std::string appSessionId)
    : appSessionId_(std::move(appSessionId)), store_(std::move(store))
{
}

bool SipDiagnosticEmitter::isDetailedLoggingEnabled() const
{
	std::lock_guard guard(observers_->lock);
	return observers_->detailedEnabled;
}

void SipDiagnosticEmitter::setDetailedLoggingEnabled(bool enabled)
{
	std::lock_guard guard(observers_->lock);
	observers_->detailedEnabled = enabled;
}

void SipDiagnosticEmitter::emit(const SipDiagnosticEvent &event)
{
	std::vector<std::shared_ptr<const Observer>> handlers;
	{
		std::lock_guard guard(observers_->lock);
		// Debug events stop here while detail is off, so they reach neither the store nor the
		// observers and do not count as dropped.
		if (event.detailLevel() == SipDiagnosticDetailLevel::debug && !observers_->detailedEnabled)
			return;
		handlers.reserve(observers_->handlers.size());
		// Copying the shared pointers keeps each handler alive during its call and lets handlers
		// subscribe or cancel without deadlock. A handler cancelled meanwhile may still get this
		// event.
		for (const auto &[key, handler] : observers_->handlers)
			handlers.push_back(handler);
	}
	SipDiagnosticEvent stamped = event;
	// An id already set by the caller wins over the emitter's own.
	if (!stamped.appSessionId)
		stamped.appSessionId = appSessionId_;
	const SipDiagnosticEvent redacted = SipDiagnosticPrivacy::redact(stamped);
	if (store_)
		store_->enqueue(redacted);
	for (const auto &handler : handlers)
		(*handler)(redacted);
}

std::unique_ptr<SipDiagnosticSubscription> SipDiagnosticEmitter::observe(Observer handler)
{
	const Uuid key;
	{
		std::lock_guard guard(observers_->lock);
		observers_->handlers.emplace(key, std::make_shared<const Observer>(std::move(handler)));
	}
	std::weak_ptr<Observers> weak = observers_;
	return std::make_unique<SipDiagnosticSubscription>([weak, key] {
		auto observers = weak.lock();
		if (!observers)
			return;
		std::shared_ptr<const Observer> removed; // released outside the lock
		// This guard must stay declared after the pointer above: locals are destroyed in reverse
		// order, so the lock is released first.
		std::lock_guard guard(observers->lock);
		auto it = observers->handlers.find(key);
		if (it != observers->handlers.end()) {
			removed = std::move(it->second);
			observers->handlers.erase(it);
		}
	});
}

void SipDiagnosticEmitter::flush()
{
	if (store_)
		store_->flush();
}

void SipDiagnosticEmitter::shutdown()
{
	if (store_)
		store_->shutdown();
}

} // namespace rovuzo
