// The incoming-call coordinator: turns one incoming-call push into a reported
// call whose capsule is opened and whose account is restored, recovered and
// synchronised with the relay, or into a call that is reported and ended at once.
//
// The collaborators are the client's. Their operations block until done and
// report failure by throwing; the coordinator never inspects the error.
#pragma once

#include <rovuzo/common/incoming_call_capsule.h>
#include <rovuzo/common/incoming_call_ledger.h>
#include <rovuzo/common/relay_call_attempt.h>
#include <rovuzo/core/support/uuid.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The system call screen.
class Stage2CallKitReporting {
public:
	virtual ~Stage2CallKitReporting() = default;

	// Shows a new incoming call valid until `expiresAt`; may throw.
	virtual void reportIncomingCall(const Uuid &stableCallID, WallTime expiresAt) = 0;
	// Ends a reported call that cannot be completed.
	virtual void endIncomingCall(const Uuid &stableCallID) noexcept = 0;
	// Ends a reported call whose attempt the relay reports terminal in `state`.
	// By default an answered call goes on and every other state ends it.
	virtual void endRemoteIncoming(const Uuid &stableCallID, Stage2CallAttemptState state) noexcept
	{
		if (state != Stage2CallAttemptState::terminalAnswered)
			endIncomingCall(stableCallID);
	}
};

// Opens an envelope's capsule; holds the keys (see Stage2IncomingCallCrypto).
class Stage2IncomingCallDecrypting {
public:
	virtual ~Stage2IncomingCallDecrypting() = default;
	virtual Stage2IncomingCallCapsule decrypt(const Stage2IncomingCallEnvelope &envelope, WallTime now) = 0;
};

// The SIP side of a restored account.
class Stage2AccountRecovery {
public:
	virtual ~Stage2AccountRecovery() = default;
	// Brings the account's SIP side back so the call can be resumed; may throw.
	virtual void recover() = 0;
	// Takes the SIP side down again once the client is done with it; the
	// coordinator never calls it.
	virtual void relinquish() = 0;
};

class Stage2AccountRestoring {
public:
	virtual ~Stage2AccountRestoring() = default;
	// Restores the account the capsule names; may throw.
	virtual std::shared_ptr<Stage2AccountRecovery> restoreAccount(
		const Uuid &stableCallID, const Stage2IncomingCallCapsule &capsule) = 0;
};

// Tells the relay what happened to an attempt and returns its status receipt.
class Stage2CallAttemptSynchronizing {
public:
	virtual ~Stage2CallAttemptSynchronizing() = default;
	virtual Stage2CallStatusReceipt synchronizeAttempt(
		const Stage2IncomingCallCapsule &capsule, Stage2CallAttemptAction action, WallTime observedAt) = 0;
};

// A pause that ended early because its task was cancelled.
struct Stage2SleepCancelled : std::runtime_error {
	Stage2SleepCancelled() : std::runtime_error("sleep cancelled") {}
};

struct Stage2IncomingCallRetryPolicy {
	using Duration = std::chrono::nanoseconds;
	using Now = std::function<WallTime()>;
	// Throws when the pause fails (Stage2SleepCancelled on cancellation).
	using Sleep = std::function<void(Duration, std::stop_token)>;

	// Pauses before each retry of the SIP-recovery synchronisation.
	std::vector<Duration> delays{std::chrono::milliseconds(200), std::chrono::milliseconds(500),
		std::chrono::seconds(1), std::chrono::seconds(2)};
	Now now = [] { return std::chrono::system_clock::now(); };
	Sleep sleep = continuousSleep;

	// Sleeps on the clock that keeps running while the system is suspended;
	// throws Stage2SleepCancelled when `cancellation` is requested first.
	static void continuousSleep(Duration duration, std::stop_token cancellation);
};

class Stage2IncomingCallCoordinator {
public:
	// Between status queries.
	static constexpr std::chrono::milliseconds kPollingPause{500};
	// Status polling goes on this long past the capsule's expiry, in seconds.
	static constexpr double kPollingGrace = 2;

	// `attemptSynchronizer` may be null; the other collaborators may not.
	Stage2IncomingCallCoordinator(std::shared_ptr<Stage2IncomingCallLedger> ledger,
		std::shared_ptr<Stage2CallKitReporting> reporter,
		std::shared_ptr<Stage2IncomingCallDecrypting> decryptor,
		std::shared_ptr<Stage2AccountRestoring> restorer,
		std::shared_ptr<Stage2CallAttemptSynchronizing> attemptSynchronizer);
	virtual ~Stage2IncomingCallCoordinator() = default;

	// Handles one push that arrived at `now`. `completion` is called exactly
	// once, before this returns. Several pushes may be handled at once from
	// different threads; the ledger's claim keeps two deliveries of one
	// attempt from both going ahead. `cancellation` is observed only while
	// synchronising with the relay.
	void receive(std::string_view data, WallTime now, std::function<void()> completion,
		std::stop_token cancellation = {}) noexcept;

	// The ledger identity and call identity of a payload that cannot be read.
	static std::string unreadableAttemptID(std::string_view data);
	static Uuid unreadableCallID(std::string_view attemptID);

protected:
	// With another retry policy, for exercising the synchronisation.
	Stage2IncomingCallCoordinator(std::shared_ptr<Stage2IncomingCallLedger> ledger,
		std::shared_ptr<Stage2CallKitReporting> reporter,
		std::shared_ptr<Stage2IncomingCallDecrypting> decryptor,
		std::shared_ptr<Stage2AccountRestoring> restorer,
		std::shared_ptr<Stage2CallAttemptSynchronizing> attemptSynchronizer,
		Stage2IncomingCallRetryPolicy retryPolicy);

private:
	class Completion;

	void receiveEnvelope(const Stage2IncomingCallEnvelope &envelope, WallTime now, Completion &completion,
		const std::stop_token &cancellation);
	void receiveUnreadable(std::string_view data, WallTime now, Completion &completion);
	std::optional<Stage2CallStatusReceipt> synchronizeRecovery(
		const Stage2IncomingCallCapsule &capsule, const std::stop_token &cancellation);
	void pollStatus(const Stage2IncomingCallEnvelope &envelope, const Stage2IncomingCallCapsule &capsule,
		const std::stop_token &cancellation);
	void endRemotely(const Stage2IncomingCallEnvelope &envelope, Stage2CallAttemptState state);
	double clockSeconds() const;

	const std::shared_ptr<Stage2IncomingCallLedger> ledger_;
	const std::shared_ptr<Stage2CallKitReporting> reporter_;
	const std::shared_ptr<Stage2IncomingCallDecrypting> decryptor_;
	const std::shared_ptr<Stage2AccountRestoring> restorer_;
	const std::shared_ptr<Stage2CallAttemptSynchronizing> attemptSynchronizer_;
	const Stage2IncomingCallRetryPolicy retryPolicy_;
};

} // namespace rovuzo
