/*
 * Caches the result of a status probe so that callers get an answer without waiting for it. The
 * first call to status probes on the caller's thread; later calls return the stored value and may
 * start a refresh on the queue. lock_ guards the cached value, the start time and the probing
 * flag, and is not held while a probe or the changed callback runs.
 */
#include <rovuzo/app/audio/microphone_status_cache.h>

#include <stdexcept>

namespace rovuzo {

std::shared_ptr<MicrophoneStatusCache> MicrophoneStatusCache::create(Dependencies deps)
{
	if (!deps.probe || !deps.queue || !deps.clock)
		throw std::invalid_argument("MicrophoneStatusCache needs a probe, a queue and a clock");
	return std::shared_ptr<MicrophoneStatusCache>(new MicrophoneStatusCache(std::move(deps)));
}

MicrophoneStatusCache::MicrophoneStatusCache(Dependencies deps) : deps_(std::move(deps)) {}

int MicrophoneStatusCache::status()
{
	{
		std::lock_guard g(lock_);
		if (last_) {
			const int known = *last_;
			const MonoTime now = deps_.clock->monotonicNow();
			// A refresh starts only when none is running and the interval since the last start has
			// passed. The flag is set under the lock, so two callers cannot both start one.
			if (!probing_ && (!lastStarted_ || now - *lastStarted_ >= deps_.minimumInterval)) {
				probing_ = true;
				lastStarted_ = now;
				// lock_ is still held here and the queued task takes it too, so the queue must not
				// run the task inline.
				probeLater();
			}
			return known;
		}
	}
	// Threads that arrive before a value exists may each probe. The first to store its result
	// wins, and the others return that value instead of their own.
	const MonoTime started = deps_.clock->monotonicNow();
	const int first = deps_.probe();
	std::lock_guard g(lock_);
	if (!last_) {
		last_ = first;
		lastStarted_ = started;
	}
	return *last_;
}

void MicrophoneStatusCache::probeLater()
{
	deps_.queue->async([weak = weak_from_this()] {
		auto self = weak.lock();
		if (!self)
			return;
		const int now = self->deps_.probe();
		bool differs = false;
		{
			std::lock_guard g(self->lock_);
			differs = self->last_ != now;
			self->last_ = now;
			self->probing_ = false;
		}
		// Called on the queue after the lock is released, so the callback may call status()
		// without deadlocking.
		if (differs && self->deps_.changed)
			self->deps_.changed();
	});
}

} // namespace rovuzo
