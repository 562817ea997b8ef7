/*
 * Tracks which tone requests are still current and turns playback reports into actions. The
 * coordinator stamps a request with the global epoch and its slot's version, so advancing either
 * one makes it stale. The tracker holds one current identity per slot and the highest ended
 * generation, which lets it drop late reports. Reports for a generation not yet registered wait in
 * a bounded buffer until `registerTone` replays them. Generations must rise within a slot, and
 * zero is refused.
 */
#include <rovuzo/core/audio/tone_delivery.h>

#include <algorithm>

namespace rovuzo {

std::optional<std::uint64_t> SaturatingRequestEpoch::advance()
{
	if (isExhausted)
		return std::nullopt;
	// The counter stops at its maximum instead of wrapping, because a repeated value could make a
	// stale request look current again.
	if (value == UINT64_MAX) {
		isExhausted = true;
		return std::nullopt;
	}
	return ++value;
}

std::optional<std::uint64_t> AudioOneShotRequestCoordinator::advanceSlot(std::uint32_t slot)
{
	// A new slot starts at 0 and is advanced at once, so its first version is 1; an existing epoch
	// is left as it is.
	auto [it, inserted] = slotVersions_.try_emplace(slot, SaturatingRequestEpoch(0));
	return it->second.advance();
}

std::optional<AudioOneShotRequestCoordinator::Request> AudioOneShotRequestCoordinator::begin(std::uint32_t slot)
{
	// An exhausted epoch can no longer change, so `invalidateAll` could not outdate a request
	// issued now.
	if (globalEpoch_.isExhausted)
		return std::nullopt;
	// Advancing here outdates the slot's previous request: after versions 1 and 2 are handed out,
	// `isCurrent` rejects the one with 1.
	const auto version = advanceSlot(slot);
	if (!version)
		return std::nullopt;
	return Request{slot, globalEpoch_.value, *version};
}

bool AudioOneShotRequestCoordinator::isCurrent(const Request &request) const
{
	if (globalEpoch_.current() != request.epoch)
		return false;
	const auto it = slotVersions_.find(request.slot);
	return it != slotVersions_.end() && it->second.current() == request.slotVersion;
}

bool AudioOneShotRequestCoordinator::invalidate(std::uint32_t slot)
{
	// The same step as in `begin`, but without issuing a request; false means that the slot's
	// counter is exhausted.
	return advanceSlot(slot).has_value();
}

bool AudioOneShotRequestCoordinator::invalidateAll()
{
	// One step outdates the requests of all slots, since each carries the epoch it began in.
	return globalEpoch_.advance().has_value();
}

// A capacity of at least 1 lets the buffer keep the event just added; a negative value would turn
// into a huge limit when cast to `std::size_t`.
AudioToneDeliveryTracker::AudioToneDeliveryTracker(int earlyEventCapacity)
    : earlyEventCapacity_(std::max(earlyEventCapacity, 1))
{
}

std::optional<AudioToneDeliveryIdentity> AudioToneDeliveryTracker::currentIdentity(std::uint32_t slot) const
{
	const auto it = currentIdentityBySlot_.find(slot);
	if (it == currentIdentityBySlot_.end())
		return std::nullopt;
	return it->second;
}

std::optional<AudioToneDeliveryEvent> AudioToneDeliveryTracker::earlyEvent(AudioToneDeliveryIdentity identity) const
{
	const auto it = earlyEvents_.find(identity);
	if (it == earlyEvents_.end())
		return std::nullopt;
	return it->second;
}

std::optional<std::uint64_t> AudioToneDeliveryTracker::terminalGeneration(std::uint32_t slot) const
{
	const auto it = terminalGenerationBySlot_.find(slot);
	if (it == terminalGenerationBySlot_.end())
		return std::nullopt;
	return it->second;
}

bool AudioToneDeliveryTracker::contains(AudioToneDeliveryIdentity identity) const
{
	return entries_.contains(identity) && currentIdentity(identity.slot) == identity;
}

void AudioToneDeliveryTracker::forgetOrder(AudioToneDeliveryIdentity identity)
{
	std::erase(earlyEventOrder_, identity);
}

void AudioToneDeliveryTracker::recordEnd(AudioToneDeliveryIdentity identity)
{
	// A new slot's mark starts at 0, below any accepted generation. The maximum keeps the mark
	// from falling when an older tone ends late.
	auto &terminal = terminalGenerationBySlot_[identity.slot];
	terminal = std::max(terminal, identity.generation);
	earlyEvents_.erase(identity);
	forgetOrder(identity);
}

void AudioToneDeliveryTracker::finish(AudioToneDeliveryIdentity identity)
{
	entries_.erase(identity);
	if (currentIdentity(identity.slot) == identity)
		currentIdentityBySlot_.erase(identity.slot);
	recordEnd(identity);
}

AudioToneDeliveryTracker::Action AudioToneDeliveryTracker::apply(const AudioToneDeliveryEvent &event)
{
	const auto id = event.identity;
	// Once a tone has finished its entry is gone, so a repeated outcome is ignored here.
	const auto entry = entries_.find(id);
	if (entry == entries_.end() || currentIdentity(id.slot) != id)
		return Action::ignored();
	switch (event.state) {
	case AudioToneDeliveryState::started:
		if (entry->second.started)
			return Action::ignored();
		entry->second.started = true;
		return Action::started(id);
	case AudioToneDeliveryState::completed: {
		// The action is built before `finish`, which erases the entry that `entry` points to.
		const auto action = entry->second.intent == Intent::oneShot ? Action::completed(id)
									    : Action::unexpectedLoopCompletion(id);
		finish(id);
		return action;
	}
	case AudioToneDeliveryState::failed:
		finish(id);
		return Action::failed(id, event.reason);
	case AudioToneDeliveryState::cancelled:
		finish(id);
		return Action::cancelled(id, event.reason);
	}
	return Action::ignored();
}

void AudioToneDeliveryTracker::bufferEarly(const AudioToneDeliveryEvent &event)
{
	const auto id = event.identity;
	const auto existing = earlyEvents_.find(id);
	if (existing != earlyEvents_.end()) {
		// A later "started" never hides an outcome that arrived before it.
		if (existing->second.state != AudioToneDeliveryState::started &&
			event.state == AudioToneDeliveryState::started)
			return;
		// Overwriting keeps the event's place in the order list, which must hold an identity only
		// once.
		existing->second = event;
	} else {
		earlyEventOrder_.push_back(id);
		earlyEvents_.emplace(id, event);
	}
	// The identity that was buffered first goes first: with capacity 2 and arrivals A, B, C, A is
	// dropped from both containers.
	while (earlyEventOrder_.size() > static_cast<std::size_t>(earlyEventCapacity_)) {
		earlyEvents_.erase(earlyEventOrder_.front());
		earlyEventOrder_.erase(earlyEventOrder_.begin());
	}
}

AudioToneDeliveryTracker::Action AudioToneDeliveryTracker::observe(const AudioToneDeliveryEvent &event)
{
	const auto id = event.identity;
	if (id.generation == 0)
		return Action::ignored();
	if (const auto current = currentIdentity(id.slot)) {
		if (*current == id)
			return apply(event);
		// A higher generation may still be registered; a lower one belongs to a tone already
		// replaced.
		if (id.generation > current->generation)
			bufferEarly(event);
		return Action::ignored();
	}
	// If generation 5 was the last to end, a report for 5 is stale and one for 6 is kept.
	const auto terminal = terminalGeneration(id.slot);
	if (!terminal || id.generation > *terminal)
		bufferEarly(event);
	return Action::ignored();
}

std::vector<AudioToneDeliveryTracker::Action> AudioToneDeliveryTracker::registerTone(
	AudioToneDeliveryIdentity identity, Intent intent)
{
	if (identity.generation == 0)
		return {Action::ignored()};
	std::vector<Action> result;
	if (const auto current = currentIdentity(identity.slot)) {
		if (*current != identity) {
			// With generation 7 current, registering 6 changes nothing.
			if (current->generation >= identity.generation)
				return {Action::ignored()};
			// The replaced tone's end is not recorded: its own report may still come.
			entries_.erase(*current);
			result.push_back(Action::superseded(*current));
		}
	} else if (const auto terminal = terminalGeneration(identity.slot);
		   terminal && *terminal >= identity.generation && !earlyEvents_.contains(identity)) {
		// The generation is at or below the ended mark and no buffered report waits for it, so it
		// is not started again.
		return {Action::ignored()};
	}

	// The identity must be current and have its entry before the replay below, or `apply` would
	// ignore the buffered event.
	currentIdentityBySlot_[identity.slot] = identity;
	entries_[identity] = Entry{intent, false};

	std::erase_if(earlyEvents_, [&](const auto &kv) {
		return kv.first.slot == identity.slot && kv.first.generation < identity.generation;
	});
	// The order list is pruned to match, so that dropped events do not use up the capacity.
	std::erase_if(earlyEventOrder_, [&](const auto &id) { return !earlyEvents_.contains(id); });

	const auto early = earlyEvents_.find(identity);
	if (early == earlyEvents_.end()) {
		if (result.empty())
			result.push_back(Action::ignored());
		return result;
	}
	// Copied because the erase destroys the stored event before `apply` reads it.
	const auto event = early->second;
	earlyEvents_.erase(early);
	forgetOrder(identity);
	// If generation 3 replaces 2 and its failure came early, the result is superseded for 2, then
	// failed for 3, and the slot is free again.
	result.push_back(apply(event));
	return result;
}

AudioToneDeliveryTracker::Action AudioToneDeliveryTracker::cancel(AudioToneDeliveryIdentity identity)
{
	if (!contains(identity))
		return Action::ignored();
	entries_.erase(identity);
	currentIdentityBySlot_.erase(identity.slot);
	// Raising the mark keeps a late report of the cancelled tone from being buffered as an early
	// one.
	recordEnd(identity);
	return Action::cancelled(identity, AudioToneDeliveryReason::stopped);
}

std::vector<AudioToneDeliveryTracker::Action> AudioToneDeliveryTracker::cancelAll()
{
	std::vector<AudioToneDeliveryIdentity> taken;
	taken.reserve(entries_.size());
	for (const auto &kv : entries_)
		taken.push_back(kv.first);
	// Sorting gives the actions a fixed order by identity, whatever order the container yields.
	std::sort(taken.begin(), taken.end());
	entries_.clear();
	currentIdentityBySlot_.clear();
	earlyEvents_.clear();
	earlyEventOrder_.clear();
	std::vector<Action> actions;
	actions.reserve(taken.size());
	for (const auto &id : taken) {
		recordEnd(id);
		actions.push_back(Action::cancelled(id, AudioToneDeliveryReason::stopped));
	}
	return actions;
}

} // namespace rovuzo
