/*
 * Hands out index and generation pairs that stand for Route pointers, and lets callers use a route
 * without taking the mutex. A unit is added with its gate closed, opened, then entered and left
 * any number of times; removal closes the gate and waits for those inside before the slot is
 * reused. The gate word holds a closed flag together with a count of callers inside. Fresh
 * generations make stale handles fail.
 */
#include "bridge_units.h"

#include <thread>

namespace rovuzo::bridge {

UnitRegistry::UnitRegistry() : handles_(kUnitHandles)
{
	free_.reserve(kUnitHandles);
	// Pushed in descending order so that back() yields index 0 first, then 1.
	for (uint32_t i = kUnitHandles; i > 0; i--)
		free_.push_back(i - 1);
}

bool UnitRegistry::add(uint32_t kind, Route *route, UnitHandle *out)
{
	std::lock_guard lock(mutex_);
	if (free_.empty())
		return false;
	// Both capacity checks come before any change, so a failed add leaves the registry as it was.
	uint32_t e = 0;
	while (e < kUnitEntries && entries_[e].in_use)
		e++;
	if (e == kUnitEntries)
		return false;
	const uint32_t idx = free_.back();
	free_.pop_back();
	const uint64_t gen = next_generation_++;
	Handle &h = handles_[idx];
	h.entry = e;
	h.kind = kind;
	h.generation.store(gen, std::memory_order_release);
	Entry &en = entries_[e];
	en.gate.store(kGateClosed, std::memory_order_release);
	en.in_use = true;
	en.handle = idx;
	en.kind.store(kind, std::memory_order_relaxed);
	en.route.store(route, std::memory_order_relaxed);
	en.generation.store(gen, std::memory_order_release);
	*out = {idx, gen};
	return true;
}

bool UnitRegistry::matches(UnitHandle h, uint32_t kind, Route *route) const
{
	std::lock_guard lock(mutex_);
	if (!h.valid() || h.index >= kUnitHandles)
		return false;
	const Handle &hd = handles_[h.index];
	if (hd.generation.load() != h.generation || hd.kind != kind)
		return false;
	const Entry &en = entries_[hd.entry];
	return en.in_use && en.handle == h.index && en.kind.load() == kind && en.generation.load() == h.generation &&
	       en.route.load() == route;
}

bool UnitRegistry::open(UnitHandle h)
{
	std::lock_guard lock(mutex_);
	if (!h.valid() || h.index >= kUnitHandles || handles_[h.index].generation.load() != h.generation)
		return false;
	Entry &en = entries_[handles_[h.index].entry];
	if (!en.in_use || en.generation.load() != h.generation)
		return false;
	// Drops the closed flag and starts the count at zero, so it belongs on a gate nobody has
	// entered yet.
	en.gate.store(0, std::memory_order_release);
	return true;
}

bool UnitRegistry::remove(UnitHandle h, uint32_t kind, Route *route)
{
	if (!matches(h, kind, route))
		return false;
	std::lock_guard lock(mutex_);
	Handle &hd = handles_[h.index];
	Entry &en = entries_[hd.entry];
	// Setting only the flag preserves the count: with two callers inside, it still takes two
	// leave() calls to drain.
	en.gate.fetch_or(kGateClosed, std::memory_order_acq_rel);
	// Sleeps with the mutex held, which works because leave() takes no lock. A thread that calls
	// this between its own enter() and leave() would wait forever.
	while ((en.gate.load(std::memory_order_acquire) & ~kGateClosed) != 0)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	en.route.store(nullptr, std::memory_order_release);
	en.generation.store(0, std::memory_order_release);
	en.kind.store(0, std::memory_order_relaxed);
	en.in_use = false;
	// Nothing is inside: the handle may serve another unit under a new
	// generation.
	hd.generation.store(0, std::memory_order_release);
	free_.push_back(h.index);
	return true;
}

Route *UnitRegistry::enter(UnitHandle h, uint32_t kind, uint32_t *entry)
{
	if (!h.valid() || h.index >= kUnitHandles)
		return nullptr;
	const Handle &hd = handles_[h.index];
	if (hd.generation.load(std::memory_order_acquire) != h.generation)
		return nullptr;
	const uint32_t e = hd.entry;
	Entry &en = entries_[e];
	uint64_t g = en.gate.load(std::memory_order_acquire);
	do {
		// Tested on every retry, since a failed exchange reloads g and the gate may have closed
		// meanwhile.
		if (g & kGateClosed)
			return nullptr;
	} while (!en.gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel));
	Route *r = en.route.load(std::memory_order_acquire);
	// The entry may have passed to another unit between the handle check and the count going up,
	// so identity is checked again and the count given back on a mismatch.
	if (en.generation.load(std::memory_order_acquire) != h.generation || en.kind.load() != kind || !r) {
		en.gate.fetch_sub(1, std::memory_order_acq_rel);
		return nullptr;
	}
	*entry = e;
	return r;
}

// Takes the entry index that enter() wrote, once for each successful enter(); a failed one has
// already undone its count.
void UnitRegistry::leave(uint32_t entry)
{
	entries_[entry].gate.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t UnitRegistry::handlesInUse() const
{
	std::lock_guard lock(mutex_);
	return kUnitHandles - uint32_t(free_.size());
}

} // namespace rovuzo::bridge
