// Callback addressing for the bridge's device streams. A stream callback
// carries a unit handle {pool index, generation}; it reaches its route only
// through a registry entry whose gate it enters, and only while the entry and
// the pool handle both still carry that generation.
//
// Invariant: a pool handle is taken by exactly one live unit; it returns to
// the pool (and its generation moves on) only after its entry was closed and
// drained, so no callback is inside. Handles are therefore reused for the
// life of the process, while a stale callback of a closed unit never matches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rovuzo::bridge {

struct Route;

constexpr uint32_t kUnitHandles = 16384;
constexpr uint32_t kUnitEntries = 8;
constexpr uint64_t kGateClosed = uint64_t(1) << 63;

struct UnitHandle {
	uint32_t index = UINT32_MAX;
	uint64_t generation = 0;
	bool valid() const { return index != UINT32_MAX; }
};

class UnitRegistry {
public:
	UnitRegistry();

	// Takes a pool handle and a free entry (created closed) for a unit of
	// `kind` on `route`. False when no handle or no entry is left.
	bool add(uint32_t kind, Route *route, UnitHandle *out);
	// True when the handle still matches its entry (in use, kind, route and
	// generation).
	bool matches(UnitHandle h, uint32_t kind, Route *route) const;
	// Opens the entry for callbacks. False on a mismatch.
	bool open(UnitHandle h);
	// Closes the entry, waits until no callback is inside, frees the entry
	// and returns the handle to the pool. False (and nothing changed) on a
	// mismatch.
	bool remove(UnitHandle h, uint32_t kind, Route *route);

	// Callback side: enters the handle's entry. Null when closed, stale or
	// routeless; otherwise the route, and *entry is set for leave().
	Route *enter(UnitHandle h, uint32_t kind, uint32_t *entry);
	void leave(uint32_t entry);

	uint32_t handlesInUse() const;

private:
	struct Handle {
		std::atomic<uint64_t> generation{0};
		std::atomic<uint32_t> entry{0};
		std::atomic<uint32_t> kind{0};
	};
	struct Entry {
		std::atomic<uint64_t> gate{kGateClosed}; // top bit closed, low bits callbacks inside
		std::atomic<uint64_t> generation{0};
		std::atomic<Route *> route{nullptr};
		std::atomic<uint32_t> kind{0};
		bool in_use = false;
		uint32_t handle = 0;
	};

	mutable std::mutex mutex_; // handle free list and entry ownership
	std::vector<Handle> handles_;
	std::vector<uint32_t> free_;
	Entry entries_[kUnitEntries];
	uint64_t next_generation_ = 1;
};

} // namespace rovuzo::bridge
