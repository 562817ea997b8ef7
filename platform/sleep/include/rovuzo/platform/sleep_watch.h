// System sleep and wake from logind: the PrepareForSleep signal of
// org.freedesktop.login1.Manager, true before the machine sleeps and false
// after it woke. While watching, the watch holds a "delay" sleep inhibitor so
// that the machine waits (up to logind's limit) until the will-sleep handler
// ran; the inhibitor is released right after that handler and taken again at
// wake.
//
// Only signals sent by the current owner of the name org.freedesktop.login1
// count. The watch lives on a Qt thread with an event loop (the application's
// main thread); both handlers run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace rovuzo::platform {

class SleepWatch {
public:
	struct Handlers {
		std::function<void()> willSleep;
		std::function<void()> didWake;
	};

	// `busAddress`: the D-Bus address to watch; empty means the system bus.
	// Never fails: a bus that cannot be reached leaves a watch that is not
	// connected and never calls its handlers.
	static std::unique_ptr<SleepWatch> create(Handlers handlers, const std::string &busAddress = {});

	virtual ~SleepWatch() = default;
	virtual bool isConnected() const = 0;
	// Why the watch is not connected; empty when it is.
	virtual std::string errorText() const = 0;
	// Whether a delay inhibitor is held right now.
	virtual bool holdsInhibitor() const = 0;

protected:
	SleepWatch() = default;
};

} // namespace rovuzo::platform
