// The diagnostic clock and the process-wide publisher of diagnostic events.
//
// emit() runs on the caller's thread: it drops debug-level events while
// detailed logging is off, stamps the run's session id on events without one,
// redacts the event, queues it in the diagnostic log store and hands the
// redacted copy to every observer. It never fails and never waits for the disk.
#pragma once

#include <rovuzo/core/diagnostics/diagnostic_event.h>
#include <rovuzo/core/diagnostics/diagnostic_log_store.h>
#include <rovuzo/core/support/uuid.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rovuzo {

namespace SipDiagnosticClock {

inline constexpr std::uint64_t saturatedNanoseconds = UINT64_MAX;

// The raw monotonic clock in nanoseconds (an uptime clock when it cannot be
// read); saturates at UINT64_MAX.
std::uint64_t nowNanoseconds();

// seconds * 10^9 + nanoseconds, saturated at UINT64_MAX; none when either part
// is negative.
std::optional<std::uint64_t> combine(std::int64_t seconds, std::int64_t nanoseconds);

} // namespace SipDiagnosticClock

// One observer's registration: cancel() or destruction removes it. Cancelling
// twice, or after the emitter is gone, does nothing.
class SipDiagnosticSubscription {
public:
	SipDiagnosticSubscription() = default;
	explicit SipDiagnosticSubscription(std::function<void()> cancellation) : cancellation_(std::move(cancellation))
	{
	}
	~SipDiagnosticSubscription() { cancel(); }
	SipDiagnosticSubscription(const SipDiagnosticSubscription &) = delete;
	SipDiagnosticSubscription &operator=(const SipDiagnosticSubscription &) = delete;

	void cancel();

private:
	std::mutex lock_;
	std::function<void()> cancellation_;
};

class SipDiagnosticEmitter {
public:
	using Observer = std::function<void(const SipDiagnosticEvent &)>;

	// The process-wide emitter writing to DiagnosticLogStore::shared(), with a
	// random lower-case UUID as session id; never destroyed.
	static SipDiagnosticEmitter &shared();

	// `store` may be null: events then only reach the observers.
	SipDiagnosticEmitter(std::shared_ptr<DiagnosticLogStore> store, std::string appSessionId);
	SipDiagnosticEmitter(const SipDiagnosticEmitter &) = delete;
	SipDiagnosticEmitter &operator=(const SipDiagnosticEmitter &) = delete;

	const std::string &appSessionId() const { return appSessionId_; }

	bool isDetailedLoggingEnabled() const;
	void setDetailedLoggingEnabled(bool enabled);

	void emit(const SipDiagnosticEvent &event);

	// The observer is called on the emitting thread, possibly on several
	// threads at once, with the redacted event.
	[[nodiscard]] std::unique_ptr<SipDiagnosticSubscription> observe(Observer handler);

	// Writes out what the store holds; returns when done.
	void flush();
	// Shuts the store down; later events still reach the observers.
	void shutdown();

	const std::shared_ptr<DiagnosticLogStore> &store() const { return store_; }

private:
	struct Observers {
		mutable std::mutex lock;
		std::map<Uuid, std::shared_ptr<const Observer>> handlers;
		bool detailedEnabled = false;
	};

	const std::string appSessionId_;
	const std::shared_ptr<DiagnosticLogStore> store_;
	// Shared with the subscriptions, which hold it weakly.
	const std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

} // namespace rovuzo
