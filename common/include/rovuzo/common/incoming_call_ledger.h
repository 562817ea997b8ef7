// Incoming-call ledgers: per call attempt, how far the client has handled it
// (claimed, reported, terminal). A second claim of the same attempt returns
// false, so each attempt is acted on once even when its push arrives twice.
//
// Every operation of one ledger instance runs under the instance's lock, one
// at a time; the durable ledger's file write runs inside the operation.
#pragma once

#include <rovuzo/core/support/clock.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace rovuzo {

class Stage2IncomingCallLedger {
public:
	virtual ~Stage2IncomingCallLedger() = default;

	// True when this call claimed the attempt, false when it was already known.
	virtual bool claim(std::string_view attemptID, WallTime expiresAt) = 0;
	virtual void markReported(std::string_view attemptID) = 0;
	// Never fails.
	virtual void markTerminal(std::string_view attemptID) noexcept = 0;
};

// Keeps its records in one JSON file, rewritten atomically (mode 0600) after
// every change; forgets records whose expiry has passed when an attempt is
// claimed. The file is one object from attempt id to
// {"state": "claimed"|"reported"|"terminal", "expiresAt": seconds since
// 2001-01-01T00:00:00Z}.
class Stage2DurableIncomingCallLedger final : public Stage2IncomingCallLedger {
public:
	class LedgerError : public std::exception {
	public:
		enum class Case { invalidFileURL, invalidAttempt, unreadableState, notClaimed, persistenceFailed };

		explicit LedgerError(Case value) noexcept : value_(value) {}
		Case value() const noexcept { return value_; }
		const char *what() const noexcept override;
		friend bool operator==(const LedgerError &a, const LedgerError &b) noexcept
		{
			return a.value_ == b.value_;
		}

	private:
		Case value_;
	};

	using Now = std::function<WallTime()>;

	// `fileURL` is a local file location: a path, or a "file://" URL with an
	// empty or "localhost" host. Anything else (another scheme, an empty
	// location, one ending in "/") throws invalidFileURL. An existing file that
	// cannot be read or decoded throws unreadableState. Nothing is written here.
	// `now` may be called from any thread.
	Stage2DurableIncomingCallLedger(std::string_view fileURL, Now now);

	const std::filesystem::path &filePath() const noexcept { return path_; }

	// Throws invalidAttempt (empty id, or an expiry not later than now) or
	// persistenceFailed (the record stays in memory).
	bool claim(std::string_view attemptID, WallTime expiresAt) override;
	// Throws notClaimed (unknown, or not in state claimed) or persistenceFailed
	// (the record stays reported in memory).
	void markReported(std::string_view attemptID) override;
	// Unknown ids are ignored; a failed save is ignored.
	void markTerminal(std::string_view attemptID) noexcept override;

private:
	enum class State { claimed, reported, terminal };
	struct Record {
		State state;
		WallTime expiresAt;
	};

	void save() const;

	std::filesystem::path path_;
	Now now_;
	mutable std::mutex mutex_;
	std::map<std::string, Record, std::less<>> records_;
};

// Keeps its states in memory only: no clock, no expiry, no file. An id, once
// known, is never forgotten.
class Stage2MemoryIncomingCallLedger final : public Stage2IncomingCallLedger {
public:
	class LedgerError : public std::exception {
	public:
		enum class Case { notClaimed };

		LedgerError() noexcept = default;
		Case value() const noexcept { return Case::notClaimed; }
		const char *what() const noexcept override { return "attempt not claimed"; }
		friend bool operator==(const LedgerError &, const LedgerError &) noexcept { return true; }
	};

	Stage2MemoryIncomingCallLedger() = default;

	// Never fails.
	bool claim(std::string_view attemptID, WallTime expiresAt) override;
	// Throws notClaimed unless the id is in state claimed.
	void markReported(std::string_view attemptID) override;
	// Sets the id to terminal, adding it when unknown.
	void markTerminal(std::string_view attemptID) noexcept override;

private:
	struct Claimed {
		WallTime expiresAt;
	};
	struct Reported {
		WallTime expiresAt;
	};
	struct Terminal {};
	using State = std::variant<Claimed, Reported, Terminal>;

	mutable std::mutex mutex_;
	std::map<std::string, State, std::less<>> states_;
};

} // namespace rovuzo
