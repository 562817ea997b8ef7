/*
 * Takes one push from its raw bytes to a reported call and, where needed, to that call's end. The
 * attempt is claimed in the ledger before the call is reported, and the push's completion runs
 * before the slow work of recovery, retries and status polling. A push that cannot be decoded is
 * still reported as a call, then ended at once. receive() does all this on the calling thread and
 * lets no exception out. The stop token is consulted only once recovery has succeeded, between
 * requests and during the pauses.
 */
#include <rovuzo/common/incoming_call_coordinator.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace rovuzo {

// ---- Retry policy ----------------------------------------------------------

namespace {

// Closes its descriptor on each way out of the sleep, throws included. A negative value from a
// failed open is held but not closed, so the caller can test it.
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

} // namespace

// Waits in poll on two descriptors, a timer and an eventfd that the stop callback writes to.
// Returns when the time is up and throws Stage2SleepCancelled on a stop, even for a zero duration
// if the stop came first.
void Stage2IncomingCallRetryPolicy::continuousSleep(Duration duration, std::stop_token cancellation)
{
	if (cancellation.stop_requested())
		throw Stage2SleepCancelled();
	// A zero it_value disarms a timerfd, so without this return poll would wait for a cancellation
	// alone.
	if (duration <= Duration::zero())
		return;
	// CLOCK_BOOTTIME keeps counting while the system is suspended.
	Fd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
	// Non-blocking, so the write in the stop callback cannot hold up the thread that requests the
	// stop.
	Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
	if (timer.get() < 0 || wake.get() < 0)
		throw std::runtime_error("sleep timer unavailable");
	itimerspec spec{};
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
	spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
	// The remainder's count is stored as nanoseconds, so Duration has to tick in them: 1.5 s gives
	// tv_sec 1 and tv_nsec 500000000.
	spec.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
	if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0)
		throw std::runtime_error("sleep timer unavailable");
	// Must be declared after the descriptors. It is then destroyed first, and its destructor waits
	// for a callback running on another thread, so no write reaches a closed descriptor. If the
	// stop came after the check at the top, the constructor runs the callback at once.
	std::stop_callback onStop(cancellation, [&wake] {
		const std::uint64_t one = 1;
		[[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
	});
	pollfd fds[2] = {{timer.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
	for (;;) {
		if (::poll(fds, 2, -1) < 0) {
			// The timer runs on across a signal, so polling again does not lengthen the sleep.
			if (errno == EINTR)
				continue;
			throw std::runtime_error("sleep failed");
		}
		// Tested before the timer, so a stop wins when both are ready.
		if (fds[1].revents != 0 || cancellation.stop_requested())
			throw Stage2SleepCancelled();
		if (fds[0].revents != 0)
			return;
	}
}

// ---- Coordinator -----------------------------------------------------------

// Calls the push's completion handler exactly once: when told to, or at the
// end of receive() if nothing did before.
class Stage2IncomingCallCoordinator::Completion {
public:
	explicit Completion(std::function<void()> fn) : fn_(std::move(fn)) {}
	Completion(const Completion &) = delete;
	Completion &operator=(const Completion &) = delete;
	~Completion() { call(); }

	void call() noexcept
	{
		if (called_)
			return;
		// Set before the handler runs, so one that throws is not called again by the destructor.
		called_ = true;
		if (fn_) {
			try {
				fn_();
			} catch (...) {
				// The handler's own failure is not ours to handle.
			}
		}
	}

private:
	std::function<void()> fn_;
	bool called_ = false;
};

Stage2IncomingCallCoordinator::Stage2IncomingCallCoordinator(std::shared_ptr<Stage2IncomingCallLedger> ledger,
	std::shared_ptr<Stage2CallKitReporting> reporter, std::shared_ptr<Stage2IncomingCallDecrypting> decryptor,
	std::shared_ptr<Stage2AccountRestoring> restorer,
	std::shared_ptr<Stage2CallAttemptSynchronizing> attemptSynchronizer)
    : Stage2IncomingCallCoordinator(std::move(ledger), std::move(reporter), std::move(decryptor), std::move(restorer),
	      std::move(attemptSynchronizer), Stage2IncomingCallRetryPolicy{})
{
}

Stage2IncomingCallCoordinator::Stage2IncomingCallCoordinator(std::shared_ptr<Stage2IncomingCallLedger> ledger,
	std::shared_ptr<Stage2CallKitReporting> reporter, std::shared_ptr<Stage2IncomingCallDecrypting> decryptor,
	std::shared_ptr<Stage2AccountRestoring> restorer,
	std::shared_ptr<Stage2CallAttemptSynchronizing> attemptSynchronizer, Stage2IncomingCallRetryPolicy retryPolicy)
    : ledger_(std::move(ledger)), reporter_(std::move(reporter)), decryptor_(std::move(decryptor)),
      restorer_(std::move(restorer)), attemptSynchronizer_(std::move(attemptSynchronizer)),
      retryPolicy_(std::move(retryPolicy))
{
	// The synchronizer may be null: a recovered call is then neither announced nor polled.
	if (!ledger_ || !reporter_ || !decryptor_ || !restorer_)
		throw std::invalid_argument(
			"incoming-call coordinator needs a ledger, reporter, decryptor and restorer");
}

// Hashes the raw bytes, so the same push delivered twice yields the same ledger key. The result
// has 40 characters: the 8 of the prefix and 32 hex digits for 16 bytes.
std::string Stage2IncomingCallCoordinator::unreadableAttemptID(std::string_view data)
{
	const RelayBytes digest = relay::sha256(relay::textBytes(data));
	return "invalid_" + relay::lowerHex(RelayByteView(digest).first(16));
}

Uuid Stage2IncomingCallCoordinator::unreadableCallID(std::string_view attemptID)
{
	const RelayBytes digest = relay::sha256(relay::textBytes(attemptID));
	Uuid::Bytes bytes{};
	for (std::size_t i = 0; i < bytes.size(); ++i)
		bytes[i] = digest[i];
	// Sets the version 4 and variant bits so that the hash reads as a well-formed UUID: in byte 6,
	// 0xAB becomes 0x4B, and in byte 8, 0xFF becomes 0xBF.
	bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
	bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
	return Uuid(bytes);
}

void Stage2IncomingCallCoordinator::receive(
	std::string_view data, WallTime now, std::function<void()> completion, std::stop_token cancellation) noexcept
{
	// Lives outside the try block, so the completion also runs after an exception has been caught.
	Completion done(std::move(completion));
	try {
		std::optional<Stage2IncomingCallEnvelope> envelope;
		try {
			// Whatever the decoder throws, the envelope stays empty and the push takes the
			// unreadable path.
			envelope = Stage2IncomingCallEnvelope::decodeStrict(data, now);
		} catch (...) {
		}
		if (envelope)
			receiveEnvelope(*envelope, now, done, cancellation);
		else
			receiveUnreadable(data, now, done);
	} catch (...) {
		// Collaborator failures are handled where they occur; anything else
		// (memory exhaustion) ends the push. The completion still runs once.
	}
}

void Stage2IncomingCallCoordinator::receiveEnvelope(const Stage2IncomingCallEnvelope &envelope, WallTime now,
	Completion &completion, const std::stop_token &cancellation)
{
	const std::string &attemptID = envelope.callUUID;
	const Uuid callID = envelope.stableCallID();
	const WallTime expiresAt = envelope.expiresAt();

	try {
		if (!ledger_->claim(attemptID, expiresAt))
			return completion.call();
		reporter_->reportIncomingCall(callID, expiresAt);
		ledger_->markReported(attemptID);
	} catch (...) {
		return completion.call();
	}

	// For failures of the steps taken here; endRemotely handles a terminal state that the
	// synchronizer returned.
	auto endLocally = [&] {
		reporter_->endIncomingCall(callID);
		ledger_->markTerminal(attemptID);
	};

	std::optional<Stage2IncomingCallCapsule> capsule;
	std::shared_ptr<Stage2AccountRecovery> recovery;
	try {
		capsule = decryptor_->decrypt(envelope, now);
		recovery = restorer_->restoreAccount(callID, *capsule);
		// Sends a null recovery down the same path as a failed decryption.
		if (!recovery)
			throw std::runtime_error("no account recovery");
	} catch (...) {
		completion.call();
		return endLocally();
	}
	// Released here so that recovery, retries and polling do not hold the push open.
	completion.call();

	try {
		recovery->recover();
	} catch (...) {
		return endLocally();
	}

	const auto receipt = synchronizeRecovery(*capsule, cancellation);
	// No receipt means a stop, a passed expiry, spent retries or no synchronizer. None of these
	// says that the call ended, so it is left as reported.
	if (!receipt)
		return;
	if (receipt->terminal)
		return endRemotely(envelope, receipt->state);
	pollStatus(envelope, *capsule, cancellation);
}

void Stage2IncomingCallCoordinator::receiveUnreadable(std::string_view data, WallTime now, Completion &completion)
{
	const std::string attemptID = unreadableAttemptID(data);
	const Uuid callID = unreadableCallID(attemptID);
	const WallTime expiresAt = now + std::chrono::seconds(1);
	try {
		if (!ledger_->claim(attemptID, expiresAt))
			return completion.call();
		reporter_->reportIncomingCall(callID, expiresAt);
		ledger_->markReported(attemptID);
	} catch (...) {
		return completion.call();
	}
	completion.call();
	reporter_->endIncomingCall(callID);
	ledger_->markTerminal(attemptID);
}

double Stage2IncomingCallCoordinator::clockSeconds() const
{
	return std::chrono::duration<double>(retryPolicy_.now().time_since_epoch()).count();
}

// Announces the recovered call until a receipt confirms it or is terminal. Each failure, whether
// thrown or an unexpected state, uses up one try.
std::optional<Stage2CallStatusReceipt> Stage2IncomingCallCoordinator::synchronizeRecovery(
	const Stage2IncomingCallCapsule &capsule, const std::stop_token &cancellation)
{
	if (!attemptSynchronizer_)
		return std::nullopt;
	const double deadline = double(capsule.expiresUnix);
	// One try goes out without a pause and one follows each delay, so two delays give three tries.
	const std::size_t attempts = retryPolicy_.delays.size() + 1;

	for (std::size_t i = 0; i < attempts; ++i) {
		if (cancellation.stop_requested() || clockSeconds() >= deadline)
			return std::nullopt;
		if (i > 0) {
			try {
				retryPolicy_.sleep(retryPolicy_.delays[i - 1], cancellation);
			} catch (...) {
				return std::nullopt;
			}
			// The pause may have run past the expiry, so both conditions are tested again before a
			// request goes out.
			if (cancellation.stop_requested() || clockSeconds() >= deadline)
				return std::nullopt;
		}
		try {
			auto receipt = attemptSynchronizer_->synchronizeAttempt(
				capsule, Stage2CallAttemptAction::sipRecovered, retryPolicy_.now());
			if (receipt.state == Stage2CallAttemptState::sipRecovered || receipt.terminal)
				return receipt;
		} catch (...) {
			// A failed attempt; the next one follows its pause.
		}
	}
	return std::nullopt;
}

// Needs a synchronizer; receiveEnvelope gets here only with a receipt, which proves there is one.
void Stage2IncomingCallCoordinator::pollStatus(const Stage2IncomingCallEnvelope &envelope,
	const Stage2IncomingCallCapsule &capsule, const std::stop_token &cancellation)
{
	// Polling outlasts the expiry by kPollingGrace, so a terminal state set near the end is still
	// seen. The test comes before the pause, so the last query may go out after this time.
	const double deadline = double(capsule.expiresUnix) + kPollingGrace;
	for (;;) {
		if (cancellation.stop_requested() || clockSeconds() > deadline)
			return;
		try {
			retryPolicy_.sleep(kPollingPause, cancellation);
		} catch (...) {
			return;
		}
		try {
			auto receipt = attemptSynchronizer_->synchronizeAttempt(
				capsule, Stage2CallAttemptAction::statusQuery, retryPolicy_.now());
			// Ending the call inside the try means that a throwing reporter or ledger leads to
			// another query after the next pause.
			if (receipt.terminal)
				return endRemotely(envelope, receipt.state);
		} catch (...) {
			// Costs one pause.
		}
	}
}

void Stage2IncomingCallCoordinator::endRemotely(
	const Stage2IncomingCallEnvelope &envelope, Stage2CallAttemptState state)
{
	// The reporter goes first, so if it throws the attempt is not marked terminal.
	reporter_->endRemoteIncoming(envelope.stableCallID(), state);
	ledger_->markTerminal(envelope.callUUID);
}

} // namespace rovuzo
