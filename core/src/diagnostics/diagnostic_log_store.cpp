/*
 * Queues diagnostic events in memory and writes them as JSON lines to a rotating file from a
 * serial queue. An event is redacted on the caller's thread, stored under stateLock_, and picked
 * up by at most one scheduled writer block, which swaps the whole buffer out and writes it with
 * the lock released. The counters, the buffer and the scheduling flag share stateLock_, while
 * writes to the file happen on the writer queue. Shutdown first refuses new events, then drains,
 * syncs and closes.
 */
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>

#include "diagnostics/rotating_log_file.h"

#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/diagnostics/privacy.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace rovuzo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriterQueueLabel = "org.rovuzo.Rovuzo.sip-diagnostics.writer";

// Called from the constructor's initialiser list, so a zero or negative limit makes construction
// throw instead of leaving a store that can hold nothing.
DiagnosticLogLimits checkedLimits(const DiagnosticLogLimits &limits)
{
	if (limits.maximumFileBytes < 1 || limits.maximumFileCount < 1 || limits.queueCapacity < 1)
		throw std::invalid_argument("diagnostic log limits must each be at least 1");
	return limits;
}

bool belowWarning(const SipDiagnosticEvent &e)
{
	return !requiresDurableFlush(e.severity());
}

} // namespace

DiagnosticEventBuffer::DiagnosticEventBuffer(std::int64_t capacity_, DiagnosticBackpressurePolicy policy_)
    : capacity(capacity_), policy(policy_)
{
	// Only the reservation is clamped, not the capacity: a very large queue starts with room for
	// keptCapacity events and grows during a burst.
	events.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(capacity, 0, keptCapacity)));
}

// Returns whether the event was stored and how many events were lost. With capacity 2 and a buffer
// of one minor event and one warning, a new warning under prioritizeWarnings evicts the minor one
// and gives {true, 1}. Under another policy, or for a new minor event, the newcomer is refused
// with {false, 1}.
DiagnosticEventBuffer::Result DiagnosticEventBuffer::append(SipDiagnosticEvent event)
{
	if (static_cast<std::int64_t>(events.size()) < capacity) {
		events.push_back(std::move(event));
		return {true, 0};
	}
	if (policy == DiagnosticBackpressurePolicy::prioritizeWarnings && requiresDurableFlush(event.severity())) {
		auto victim = std::find_if(events.begin(), events.end(), belowWarning);
		// With nothing below warning left to evict, the oldest event makes way, so the most recent
		// warnings survive.
		if (victim == events.end())
			victim = events.begin();
		if (victim != events.end())
			events.erase(victim);
		events.push_back(std::move(event));
		return {true, 1};
	}
	return {false, 1};
}

Json DiagnosticLogCounters::toJson() const
{
	Json j = Json::object();
	j["acceptedEvents"] = acceptedEvents;
	j["writtenEvents"] = writtenEvents;
	j["droppedEvents"] = droppedEvents;
	j["writeErrors"] = writeErrors;
	j["rotations"] = rotations;
	return j;
}

DiagnosticLogCounters DiagnosticLogCounters::fromJson(const Json &j)
{
	// The values are matched to the fields by position and share one type, so a changed order
	// would still compile but mix up the counters.
	return {json::require<std::uint64_t>(j, "acceptedEvents"), json::require<std::uint64_t>(j, "writtenEvents"),
		json::require<std::uint64_t>(j, "droppedEvents"), json::require<std::uint64_t>(j, "writeErrors"),
		json::require<std::uint64_t>(j, "rotations")};
}

DiagnosticLogStore &DiagnosticLogStore::shared()
{
	// Never deleted, so the destructor does not drain this instance at exit; call flush() or
	// shutdown() to be sure that queued events reach the file.
	static DiagnosticLogStore *store = new DiagnosticLogStore(AppPaths::diagnosticLogURL());
	return *store;
}

// The file reports rotations and write errors through callbacks that take stateLock_, so file
// operations that can trigger them must run without that lock. A null writerQueue gives the store
// a queue of its own.
DiagnosticLogStore::DiagnosticLogStore(fs::path url, DiagnosticLogLimits limits, DiagnosticBackpressurePolicy policy,
	const Clock &clock, std::shared_ptr<SerialQueue> writerQueue)
    : url_(std::move(url)), limits_(checkedLimits(limits)), clock_(clock), buffer_(limits_.queueCapacity, policy),
      file_(std::make_unique<RotatingLogFile>(url_, limits_.maximumFileBytes, limits_.maximumFileCount,
	      RotatingLogFile::Events{
		      {},
		      [this] { count(&DiagnosticLogCounters::rotations); },
		      [this] { count(&DiagnosticLogCounters::writeErrors); },
	      })),
      writerQueue_(
	      writerQueue ? std::move(writerQueue) : std::make_shared<DispatchQueue>(std::string(kWriterQueueLabel)))
{
	// Sized like the buffer's own reservation, because the two vectors trade places at each swap.
	spareBatch_.reserve(
		static_cast<std::size_t>(std::min(limits_.queueCapacity, DiagnosticEventBuffer::keptCapacity)));
}

DiagnosticLogStore::~DiagnosticLogStore()
{
	shutdown();
}

bool DiagnosticLogStore::append(const SipDiagnosticEvent &event)
{
	return enqueue(SipDiagnosticPrivacy::redact(event));
}

bool DiagnosticLogStore::enqueue(SipDiagnosticEvent event)
{
	std::unique_lock lock(stateLock_);
	if (!acceptingEvents_) {
		++counters_.droppedEvents;
		return false;
	}
	const auto result = buffer_.append(std::move(event));
	if (result.accepted)
		++counters_.acceptedEvents;
	counters_.droppedEvents += result.dropped;
	// Scheduled even when the event was refused, so that the writer reports the drop. While the
	// flag is set, the pending block will pick up whatever is added.
	if (!workerScheduled_) {
		workerScheduled_ = true;
		// The writer block takes stateLock_ itself, so the lock is released before the block is
		// handed over.
		lock.unlock();
		writerQueue_->async([this] { writePendingEvents(true); });
	}
	return result.accepted;
}

void DiagnosticLogStore::flush()
{
	// Passing false leaves workerScheduled_ alone: a block that is already queued still runs later
	// and clears the flag itself.
	writerQueue_->sync([this] {
		writePendingEvents(false);
		file_->synchronize();
	});
}

void DiagnosticLogStore::shutdown()
{
	{
		// Closing the intake before the drain keeps other threads from extending it. Events that
		// arrive afterwards count as dropped.
		std::lock_guard lock(stateLock_);
		acceptingEvents_ = false;
	}
	writerQueue_->sync([this] {
		writePendingEvents(false);
		file_->synchronize();
		file_->close();
	});
}

DiagnosticLogCounters DiagnosticLogStore::counterSnapshot() const
{
	std::lock_guard lock(stateLock_);
	return counters_;
}

fs::path DiagnosticLogStore::rotatedLogFileURL(std::int64_t index) const
{
	return file_->rotatedFileURL(index);
}

std::vector<fs::path> DiagnosticLogStore::retainedLogURLs()
{
	std::vector<fs::path> urls;
	// Runs on the writer queue so that the list is not taken in the middle of a batch that may
	// rotate files.
	writerQueue_->sync([&] { urls = file_->retainedFileURLs(); });
	return urls;
}

// The result goes straight to the file without redact(), which would clear the message at the
// operational level.
SipDiagnosticEvent DiagnosticLogStore::makeDropEvent(std::uint64_t count) const
{
	SipDiagnosticDetails details;
	details.droppedEventCount = count;
	details.message = std::string(dropEventMessage);
	return SipDiagnosticEvent(SipDiagnosticEvent::currentSchemaVersion, clock_.wallNow(),
		SipDiagnosticClock::nowNanoseconds(), SipDiagnosticSeverity::warning,
		SipDiagnosticDetailLevel::operational, "diagnostic.queue", "events.dropped", {}, details);
}

// The writer block (scheduled) or the synchronous drain of flush() and shutdown().
void DiagnosticLogStore::writePendingEvents(bool scheduled)
{
	// The spare batch keeps its capacity between batches; a drain nested in
	// this one (flush() from writer-queue code) starts with a new one. Room
	// past keptCapacity that a burst needed is given back once written, so
	// neither the buffer nor the spare keeps it.
	constexpr auto kept = static_cast<std::size_t>(DiagnosticEventBuffer::keptCapacity);
	auto giveBackRoom = [](std::vector<SipDiagnosticEvent> &written) {
		if (written.capacity() > kept) {
			std::vector<SipDiagnosticEvent>().swap(written);
			written.reserve(kept);
		}
	};
	std::vector<SipDiagnosticEvent> batch = std::move(spareBatch_);
	spareBatch_ = {};
	for (;;) {
		std::uint64_t dropped;
		{
			std::lock_guard lock(stateLock_);
			batch.swap(buffer_.events);
			// Only drops not yet reported are announced: with 5 dropped and 3 reported, the next
			// drop event says 2.
			dropped = counters_.droppedEvents - reportedDroppedEvents_;
			reportedDroppedEvents_ = counters_.droppedEvents;
			// The flag is cleared under the same lock as the emptiness check. Otherwise an event
			// added in between would see a scheduled worker that is about to leave, and would wait
			// for a later one.
			if (batch.empty() && dropped == 0) {
				if (scheduled)
					workerScheduled_ = false;
				break;
			}
		}
		writeEventBatch(batch, dropped);
		batch.clear();
		giveBackRoom(batch);
	}
	// The last swap left the buffer's storage here, empty.
	giveBackRoom(batch);
	// A nested drain may have stored a spare already, so the larger of the two is kept.
	if (batch.capacity() > spareBatch_.capacity())
		spareBatch_ = std::move(batch);
}

// Writes the drop notice ahead of the batch and syncs at most once, after the last line, if there
// were drops or an event needs a durable flush.
void DiagnosticLogStore::writeEventBatch(const std::vector<SipDiagnosticEvent> &batch, std::uint64_t droppedCount)
{
	// The file may have been removed or replaced since the last batch.
	file_->closeIfDetached();
	bool durable = droppedCount > 0;
	if (droppedCount > 0)
		writeEventLine(makeDropEvent(droppedCount));
	for (const auto &event : batch) {
		writeEventLine(event);
		durable = durable || requiresDurableFlush(event.severity());
	}
	if (durable)
		file_->synchronize();
}

void DiagnosticLogStore::count(std::uint64_t DiagnosticLogCounters::*counter)
{
	std::lock_guard lock(stateLock_);
	++(counters_.*counter);
}

void DiagnosticLogStore::writeEventLine(const SipDiagnosticEvent &event)
{
	std::string line;
	try {
		line = json::dump(event.toJson());
	} catch (const std::exception &) {
		// Lost like a failed write.
		count(&DiagnosticLogCounters::writeErrors);
		file_->close();
		return;
	}
	line += '\n';
	// Drop events pass through here too, so writtenEvents can exceed acceptedEvents.
	if (file_->append(line))
		count(&DiagnosticLogCounters::writtenEvents);
}

} // namespace rovuzo
