// Matching the tone bus's asynchronous delivery reports to the tones the sounds
// put on its slots, and versioning of one-shot tone requests per slot. Plain
// values without locks; the sound player uses them under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <rovuzo/core/support/json.h>

namespace rovuzo {

// A counter that stops at its largest value instead of wrapping.
struct SaturatingRequestEpoch {
	std::uint64_t value = 0;
	bool isExhausted = false;

	SaturatingRequestEpoch() = default;
	explicit SaturatingRequestEpoch(std::uint64_t initialValue) : value(initialValue) {}

	// The value, absent once exhausted.
	std::optional<std::uint64_t> current() const
	{
		return isExhausted ? std::nullopt : std::optional<std::uint64_t>(value);
	}
	// The next value; absent (and exhausted from then on) past the largest value.
	std::optional<std::uint64_t> advance();

	bool operator==(const SaturatingRequestEpoch &) const = default;
};

// Versions one-shot requests per slot, so a request overtaken while its audio
// was being prepared can be recognised and dropped.
class AudioOneShotRequestCoordinator {
public:
	struct Request {
		std::uint32_t slot = 0;
		std::uint64_t epoch = 0;
		std::uint64_t slotVersion = 0;

		bool operator==(const Request &) const = default;
	};

	explicit AudioOneShotRequestCoordinator(std::uint64_t initialGlobalEpoch) : globalEpoch_(initialGlobalEpoch) {}

	// A new request for the slot (its first version is 1); absent once the
	// global epoch or the slot's version is exhausted.
	std::optional<Request> begin(std::uint32_t slot);
	bool isCurrent(const Request &request) const;
	// Makes every earlier request of the slot stale; false once exhausted.
	bool invalidate(std::uint32_t slot);
	// Makes every earlier request stale; false once exhausted.
	bool invalidateAll();

	const SaturatingRequestEpoch &globalEpoch() const { return globalEpoch_; }
	const std::map<std::uint32_t, SaturatingRequestEpoch> &slotVersions() const { return slotVersions_; }

private:
	std::optional<std::uint64_t> advanceSlot(std::uint32_t slot);

	SaturatingRequestEpoch globalEpoch_;
	std::map<std::uint32_t, SaturatingRequestEpoch> slotVersions_;
};

// One delivery on the tone bus. Generation 0 never names a delivery.
struct AudioToneDeliveryIdentity {
	std::uint32_t slot = 0;
	std::uint64_t generation = 0;

	bool operator==(const AudioToneDeliveryIdentity &) const = default;
	auto operator<=>(const AudioToneDeliveryIdentity &) const = default;
};

enum class AudioToneDeliveryState { started, completed, failed, cancelled };
inline constexpr EnumCase<AudioToneDeliveryState> kAudioToneDeliveryStateCases[] = {
	{AudioToneDeliveryState::started, "started"},
	{AudioToneDeliveryState::completed, "completed"},
	{AudioToneDeliveryState::failed, "failed"},
	{AudioToneDeliveryState::cancelled, "cancelled"},
};
inline constexpr EnumTable<AudioToneDeliveryState> kAudioToneDeliveryStates{kAudioToneDeliveryStateCases};

enum class AudioToneDeliveryReason {
	none,
	routeOpen,    // the audio route failed to open
	routeRemoved, // the route's device went away
	callback,     // the audio callback failed
	replaced,     // a newer tone took the slot
	stopped,      // stopped on request
	shutdown,     // the audio bridge shut down
	unknown,      // any other reason code of the bus
};
inline constexpr EnumCase<AudioToneDeliveryReason> kAudioToneDeliveryReasonCases[] = {
	{AudioToneDeliveryReason::none, "none"},
	{AudioToneDeliveryReason::routeOpen, "routeOpen"},
	{AudioToneDeliveryReason::routeRemoved, "routeRemoved"},
	{AudioToneDeliveryReason::callback, "callback"},
	{AudioToneDeliveryReason::replaced, "replaced"},
	{AudioToneDeliveryReason::stopped, "stopped"},
	{AudioToneDeliveryReason::shutdown, "shutdown"},
	{AudioToneDeliveryReason::unknown, "unknown"},
};
inline constexpr EnumTable<AudioToneDeliveryReason> kAudioToneDeliveryReasons{kAudioToneDeliveryReasonCases};

// One report of the tone bus.
struct AudioToneDeliveryEvent {
	AudioToneDeliveryIdentity identity;
	AudioToneDeliveryState state = AudioToneDeliveryState::started;
	AudioToneDeliveryReason reason = AudioToneDeliveryReason::none;

	bool operator==(const AudioToneDeliveryEvent &) const = default;
};

} // namespace rovuzo

template <>
struct std::hash<rovuzo::AudioToneDeliveryIdentity> {
	std::size_t operator()(const rovuzo::AudioToneDeliveryIdentity &id) const noexcept
	{
		std::size_t h = std::hash<std::uint32_t>{}(id.slot);
		h ^= std::hash<std::uint64_t>{}(id.generation) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
		return h;
	}
};

namespace rovuzo {

// Matches delivery reports to registered tones: keeps each slot's current tone,
// buffers reports that arrive before their tone is registered (at most
// earlyEventCapacity identities, oldest dropped first), ignores stale ones.
class AudioToneDeliveryTracker {
public:
	enum class Intent {
		oneShot, // ends by itself
		loop,    // repeats until stopped
	};

	// What the caller is told.
	class Action {
	public:
		enum class Kind {
			superseded, // a newer registration on the same slot replaced this tone
			started,    // told once per registration
			completed,  // a one-shot tone finished
			failed,
			cancelled,
			unexpectedLoopCompletion, // a loop tone reported completion
			ignored,                  // the input matched nothing
		};

		static Action superseded(AudioToneDeliveryIdentity id) { return {Kind::superseded, id, std::nullopt}; }
		static Action started(AudioToneDeliveryIdentity id) { return {Kind::started, id, std::nullopt}; }
		static Action completed(AudioToneDeliveryIdentity id) { return {Kind::completed, id, std::nullopt}; }
		static Action failed(AudioToneDeliveryIdentity id, AudioToneDeliveryReason reason)
		{
			return {Kind::failed, id, reason};
		}
		static Action cancelled(AudioToneDeliveryIdentity id, AudioToneDeliveryReason reason)
		{
			return {Kind::cancelled, id, reason};
		}
		static Action unexpectedLoopCompletion(AudioToneDeliveryIdentity id)
		{
			return {Kind::unexpectedLoopCompletion, id, std::nullopt};
		}
		static Action ignored() { return {Kind::ignored, std::nullopt, std::nullopt}; }

		Kind kind() const { return kind_; }
		// Absent for `ignored`.
		std::optional<AudioToneDeliveryIdentity> identity() const { return identity_; }
		// Present for `failed` and `cancelled`.
		std::optional<AudioToneDeliveryReason> reason() const { return reason_; }

		bool operator==(const Action &) const = default;

	private:
		Action(Kind kind, std::optional<AudioToneDeliveryIdentity> identity,
			std::optional<AudioToneDeliveryReason> reason)
		    : kind_(kind), identity_(identity), reason_(reason)
		{
		}

		Kind kind_;
		std::optional<AudioToneDeliveryIdentity> identity_;
		std::optional<AudioToneDeliveryReason> reason_;
	};

	struct Entry {
		Intent intent = Intent::oneShot;
		bool started = false;

		bool operator==(const Entry &) const = default;
	};

	// A capacity below 1 becomes 1.
	explicit AudioToneDeliveryTracker(int earlyEventCapacity);

	std::vector<Action> registerTone(AudioToneDeliveryIdentity identity, Intent intent);
	Action observe(const AudioToneDeliveryEvent &event);
	// Cancels a registered current tone on request.
	Action cancel(AudioToneDeliveryIdentity identity);
	// Cancels every registered tone (in slot and generation order) and drops
	// every buffered report.
	std::vector<Action> cancelAll();
	// Registered and still the current tone of its slot.
	bool contains(AudioToneDeliveryIdentity identity) const;

	int earlyEventCapacity() const { return earlyEventCapacity_; }
	std::optional<AudioToneDeliveryIdentity> currentIdentity(std::uint32_t slot) const;
	std::optional<AudioToneDeliveryEvent> earlyEvent(AudioToneDeliveryIdentity identity) const;
	// Identities with a buffered report, oldest first.
	const std::vector<AudioToneDeliveryIdentity> &earlyEventOrder() const { return earlyEventOrder_; }
	// Highest generation of the slot whose tone has ended.
	std::optional<std::uint64_t> terminalGeneration(std::uint32_t slot) const;

private:
	Action apply(const AudioToneDeliveryEvent &event);
	void finish(AudioToneDeliveryIdentity identity);
	void recordEnd(AudioToneDeliveryIdentity identity);
	void bufferEarly(const AudioToneDeliveryEvent &event);
	void forgetOrder(AudioToneDeliveryIdentity identity);

	int earlyEventCapacity_;
	std::unordered_map<AudioToneDeliveryIdentity, Entry> entries_;
	std::map<std::uint32_t, AudioToneDeliveryIdentity> currentIdentityBySlot_;
	std::unordered_map<AudioToneDeliveryIdentity, AudioToneDeliveryEvent> earlyEvents_;
	std::vector<AudioToneDeliveryIdentity> earlyEventOrder_;
	std::map<std::uint32_t, std::uint64_t> terminalGenerationBySlot_;
};

} // namespace rovuzo
