// Gives the allocator's free pages back to the system once the calls are
// over. After a burst of calls the heap keeps the pages of everything the
// calls freed (glibc returns only the top of the heap on its own), so the
// program would stay at its peak size while idle.
//
// The calls' last traces are freed later than the calls end (a UDP server
// transaction lingers 64*T1 = 32 s after its final answer, the journal and
// the log catch up), and the pages they free stay with the process until the
// next trim; so the trim runs again once that has settled.
//
// Invariant: at most one trim is pending; it runs once no call has been up
// for `quiet`, and again at `settled` (each after `release` on the main
// thread), on the worker queue (never on the main thread, as a trim of a
// large heap takes milliseconds). A call that comes up before then cancels
// it; the next end of the last call waits the whole quiet again. Main thread
// only.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace rovuzo {

class IdleMemoryTrim {
public:
	static constexpr std::chrono::seconds quiet{5};
	// After the last call ended: the second trim.
	static constexpr std::chrono::seconds settled{40};

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<SerialQueue> worker;
		// Returns the free pages (malloc_trim in the program).
		std::function<void()> trim;
		// Optional: run on the main thread just before the trim is handed to
		// the worker (drops caches, moves what stays together).
		std::function<void()> release = nullptr;
	};

	explicit IdleMemoryTrim(Dependencies deps);
	// Cancels a pending trim that has not reached the worker.
	~IdleMemoryTrim();
	IdleMemoryTrim(const IdleMemoryTrim &) = delete;
	IdleMemoryTrim &operator=(const IdleMemoryTrim &) = delete;

	// The number of calls up now. Zero after calls were up arms the trims;
	// more than zero cancels a pending one. Zero with no call since the last
	// trim does nothing.
	void callsChanged(std::size_t count);

private:
	void trimNow();

	Dependencies deps_;
	bool hadCalls_ = false;
	Cancellable pending_;
};

} // namespace rovuzo
