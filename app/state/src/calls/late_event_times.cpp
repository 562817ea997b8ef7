/*
 * Keeps one time per call id in a vector sorted by id. Lookups are binary searches, so each
 * insertion has to keep the order and the ids unique.
 */
#include <rovuzo/app/calls/late_event_times.h>

#include <algorithm>

namespace rovuzo {

namespace {

constexpr std::size_t keptCapacity = 64;

bool idBefore(const LateEventTimes::Entry &entry, int callId)
{
	return entry.first < callId;
}

} // namespace

std::vector<LateEventTimes::Entry>::iterator LateEventTimes::find(int callId)
{
	return std::lower_bound(entries_.begin(), entries_.end(), callId, idBefore);
}

// The returned reference may dangle after the next insertion or erase. A new id starts at
// MonoTime{}: with ids 3 and 7 held, asking for 5 inserts it before 7.
MonoTime &LateEventTimes::operator[](int callId)
{
	// Call ids mostly grow: the new entry usually goes at the end.
	if (entries_.empty() || entries_.back().first < callId)
		return entries_.emplace_back(callId, MonoTime{}).second;
	auto it = find(callId);
	if (it == entries_.end() || it->first != callId)
		it = entries_.emplace(it, callId, MonoTime{});
	return it->second;
}

bool LateEventTimes::contains(int callId) const
{
	const auto it = std::lower_bound(entries_.begin(), entries_.end(), callId, idBefore);
	return it != entries_.end() && it->first == callId;
}

void LateEventTimes::erase(int callId)
{
	const auto it = find(callId);
	if (it != entries_.end() && it->first == callId)
		entries_.erase(it);
}

void LateEventTimes::eraseOlderThan(MonoTime now, std::chrono::nanoseconds window)
{
	// An entry exactly as old as the window stays.
	std::erase_if(entries_, [&](const Entry &entry) { return now - entry.second > window; });
	// Gives memory back after a burst: with capacity 256 and 50 entries left, the copy reserves
	// 100. Being about half full, it does not shrink again at once.
	if (entries_.capacity() > keptCapacity && entries_.size() < entries_.capacity() / 4) {
		std::vector<Entry> kept;
		kept.reserve(std::max(keptCapacity, entries_.size() * 2));
		kept.assign(entries_.begin(), entries_.end());
		entries_.swap(kept);
	}
}

} // namespace rovuzo
