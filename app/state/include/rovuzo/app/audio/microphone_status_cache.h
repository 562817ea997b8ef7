// The microphone authorisation as last probed, so that asking for it never
// waits for the sound server on the caller's thread.
//
// Invariant: once a probe has finished, status() returns its result at once
// and starts a new probe on the queue, unless one is queued or running or
// the last one started less than `minimumInterval` ago. When a probe's
// result differs from the one before, `changed` runs on the queue. The first
// status() ever probes in place, since there is nothing to answer with yet.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace rovuzo {

class MicrophoneStatusCache : public std::enable_shared_from_this<MicrophoneStatusCache> {
public:
	struct Dependencies {
		// The probe; returns the authorisation number (0 to 3).
		std::function<int()> probe;
		std::shared_ptr<SerialQueue> queue;
		std::shared_ptr<const Clock> clock;
		std::function<void()> changed = nullptr;
		std::chrono::milliseconds minimumInterval{1000};
	};

	// Throws std::invalid_argument without a probe, queue or clock.
	static std::shared_ptr<MicrophoneStatusCache> create(Dependencies deps);

	// Any thread.
	int status();

private:
	explicit MicrophoneStatusCache(Dependencies deps);
	void probeLater();

	Dependencies deps_;
	std::mutex lock_;
	std::optional<int> last_;
	bool probing_ = false;
	std::optional<MonoTime> lastStarted_;
};

} // namespace rovuzo
