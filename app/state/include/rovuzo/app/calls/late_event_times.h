// One time per call (its end, or when its hang-up was asked), kept for the
// window in which late events of the call are filtered.
//
// Invariant: the entries lie in one vector, ordered by call id, each id at
// most once. A burst of calls records thousands of them; a node per call
// would be allocated between each call's short-lived blocks and keep every
// page they freed once the burst is over.
#pragma once

#include <rovuzo/core/support/clock.h>

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace rovuzo {

class LateEventTimes {
public:
	using Entry = std::pair<int, MonoTime>;

	// The time of `callId`, added as MonoTime{} when it has none.
	MonoTime &operator[](int callId);
	bool contains(int callId) const;
	// Nothing when `callId` has no time.
	void erase(int callId);
	// Drops every time more than `window` before `now`; gives back the room
	// a burst needed once few entries are left.
	void eraseOlderThan(MonoTime now, std::chrono::nanoseconds window);

	std::size_t size() const { return entries_.size(); }
	std::size_t capacity() const { return entries_.capacity(); }
	// By call id.
	std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
	std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
	std::vector<Entry>::iterator find(int callId);
	std::vector<Entry> entries_;
};

} // namespace rovuzo
