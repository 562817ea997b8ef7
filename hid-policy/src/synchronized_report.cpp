/*
 * Detects when the interfaces of one endpoint report the same payload close together, and treats
 * that as a single event. The inventory records which interfaces share an endpoint. The frame
 * reducer passes repeated payloads to the cohort reducer, which gathers sightings per group and
 * payload until the expected interfaces have reported. An acceptance then starts a cooldown for
 * the group.
 */
#include <rovuzo/hid/synchronized_report.h>

#include <rovuzo/core/support/numfmt.h>

#include <algorithm>
#include <iterator>

namespace rovuzo {

void SynchronizedReportInterfaceInventory::registerInterface(
	std::uint64_t interfaceID, const SynchronizedReportEndpoint &endpoint)
{
	interfaceIDsByEndpoint_[endpoint].insert(interfaceID);
}

void SynchronizedReportInterfaceInventory::unregisterInterface(std::uint64_t interfaceID)
{
	for (auto it = interfaceIDsByEndpoint_.begin(); it != interfaceIDsByEndpoint_.end();) {
		it->second.erase(interfaceID);
		// An endpoint is erased with its last interface, so the map holds no empty sets. Taking
		// the iterator from erase keeps the loop valid.
		it = it->second.empty() ? interfaceIDsByEndpoint_.erase(it) : std::next(it);
	}
}

InterfaceIDSet SynchronizedReportInterfaceInventory::interfaceIDs(const SynchronizedReportEndpoint &endpoint) const
{
	auto it = interfaceIDsByEndpoint_.find(endpoint);
	return it == interfaceIDsByEndpoint_.end() ? InterfaceIDSet{} : it->second;
}

void SynchronizedReportInterfaceInventory::removeAll()
{
	interfaceIDsByEndpoint_.clear();
}

std::string SynchronizedReportCohortResult::describe() const
{
	if (auto *p = asPending())
		return "pending(" + std::to_string(p->observedCount) + "/" + std::to_string(p->expectedCount) + ")";
	if (auto *a = asAccepted())
		return "accepted(" + std::to_string(a->interfaceCount) + ", spread=" + formatDouble(a->spread) + ")";
	return "ignored(" + std::string(rawValue(asIgnored()->reason)) + ")";
}

std::string SynchronizedReportFrameResult::describe() const
{
	return cohort_ ? "cohort(" + cohort_->describe() + ")" : "stateOnly";
}

SynchronizedReportCohortResult SynchronizedReportCohortReducer::ingest(const SynchronizedReportSample &sample)
{
	using Reason = SynchronizedReportIgnoreReason;
	const double now = sample.observedAt;

	// Age counts from the first sighting, so later ones do not extend the window. Pruning comes
	// before the early returns, so stale candidates go even when this sample is refused.
	std::erase_if(candidates_, [&](const auto &entry) { return now - entry.second.firstObservedAt > window_; });

	const auto expectedCount = static_cast<std::int64_t>(sample.expectedInterfaceIDs.size());
	if (expectedCount < minimumInterfaceCount_)
		return SynchronizedReportCohortResult::ignored(Reason::insufficientInterfaces);
	if (!sample.expectedInterfaceIDs.contains(sample.interfaceID))
		return SynchronizedReportCohortResult::ignored(Reason::unexpectedInterface);
	auto accepted = lastAcceptedAtByGroup_.find(sample.group);
	// The cooldown covers the whole group, whatever the payload.
	if (accepted != lastAcceptedAtByGroup_.end() && now - accepted->second < cooldown_)
		return SynchronizedReportCohortResult::ignored(Reason::cooldown);

	CandidateKey key{sample.group, sample.payload};
	auto it = candidates_.find(key);
	// A changed expected set restarts the candidate, because its earlier sightings were counted
	// against other interfaces.
	if (it != candidates_.end() && it->second.expectedInterfaceIDs == sample.expectedInterfaceIDs) {
		if (it->second.firstObservedAt > now)
			return SynchronizedReportCohortResult::ignored(Reason::outOfOrder);
	} else {
		Candidate fresh{sample.expectedInterfaceIDs, {}, now, now};
		it = candidates_.insert_or_assign(std::move(key), std::move(fresh)).first;
	}

	Candidate &candidate = it->second;
	candidate.observedInterfaceIDs.insert(sample.interfaceID);
	// Samples may arrive out of order after the first one. Times 1.0, 1.3 and 1.2 keep the last
	// sighting at 1.3, for a spread of 0.3.
	candidate.lastObservedAt = std::max(candidate.lastObservedAt, now);

	const auto observedCount = static_cast<std::int64_t>(candidate.observedInterfaceIDs.size());
	// std::includes needs both ranges sorted alike. Repeats from one interface add nothing to the
	// set, so they cannot complete a cohort.
	if (std::includes(candidate.observedInterfaceIDs.begin(), candidate.observedInterfaceIDs.end(),
		    candidate.expectedInterfaceIDs.begin(), candidate.expectedInterfaceIDs.end())) {
		// The spread must be taken before discardCandidates, which erases the entry that candidate
		// refers to.
		const double spread = candidate.lastObservedAt - candidate.firstObservedAt;
		discardCandidates(sample.group);
		lastAcceptedAtByGroup_[sample.group] = now;
		return SynchronizedReportCohortResult::accepted(observedCount, spread);
	}
	return SynchronizedReportCohortResult::pending(observedCount, expectedCount);
}

void SynchronizedReportCohortReducer::discardCandidates(const SynchronizedReportGroup &group)
{
	std::erase_if(candidates_, [&](const auto &entry) { return entry.first.group == group; });
}

void SynchronizedReportCohortReducer::reset()
{
	candidates_.clear();
	// Unlike discardCandidates, a reset also forgets the cooldowns, so a group can be accepted
	// again at once.
	lastAcceptedAtByGroup_.clear();
}

SynchronizedReportFrameResult SynchronizedReportFrameReducer::ingest(
	const std::optional<ReportBytes> &previousPayload, const SynchronizedReportSample &sample)
{
	if (previousPayload && *previousPayload == sample.payload)
		return SynchronizedReportFrameResult::cohort(cohorts_.ingest(sample));
	// A first or changed payload breaks the run of repeats, so pending sightings for the whole
	// group are dropped.
	cohorts_.discardCandidates(sample.group);
	return SynchronizedReportFrameResult::stateOnly();
}

} // namespace rovuzo
