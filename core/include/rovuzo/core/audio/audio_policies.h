// Small pure rules for choosing audio devices, applying an audio profile,
// restoring the stored audio backend, routing alert sounds such as ringback
// and keeping the engine's audio prewarmed. None reads a clock, a file or a
// device, keeps state or fails; all are safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// How the audio profile being applied was chosen.
enum class AudioProfileSelectionIntent { automatic, explicitUser };

inline constexpr EnumCase<AudioProfileSelectionIntent> kAudioProfileSelectionIntentCases[] = {
	{AudioProfileSelectionIntent::automatic, "automatic"},
	{AudioProfileSelectionIntent::explicitUser, "explicitUser"},
};
inline constexpr EnumTable<AudioProfileSelectionIntent> kAudioProfileSelectionIntents{
	kAudioProfileSelectionIntentCases};
std::string_view rawValue(AudioProfileSelectionIntent intent);
std::optional<AudioProfileSelectionIntent> audioProfileSelectionIntentFromRaw(std::string_view raw);

enum class AudioProfileRecoveryDecision { applyNow, deferUntilIdle };

// A change of the leases that keep the engine's audio prewarmed.
template <typename Reason, typename Hash = std::hash<Reason>, typename Equal = std::equal_to<Reason>>
struct AudioClientLeaseTransition {
	using Reasons = std::unordered_set<Reason, Hash, Equal>;

	Reasons previousReasons{}; // held before the change
	Reasons currentReasons{};  // held after the change

	bool wasHeld() const { return !previousReasons.empty(); }
	bool isHeld() const { return !currentReasons.empty(); }
	// Exactly one side is empty: the engine's audio must be switched on or off.
	bool requiresEngineEnablementChange() const { return wasHeld() != isHeld(); }

	bool operator==(const AudioClientLeaseTransition &) const = default;
};

namespace AudioProfileRecoveryPolicy {

// An automatic switch waits while a call is running on a healthy route; an
// explicit choice, or any switch with no call or a broken route, applies now.
AudioProfileRecoveryDecision decision(
	AudioProfileSelectionIntent intent, bool hasActiveCalls, bool activeRouteIsHealthy);

} // namespace AudioProfileRecoveryPolicy

namespace AudioDeviceRouteResolutionPolicy {

// Asks the audio system for the id of the device with a UID.
using DeviceIDForUID = std::function<std::optional<std::int64_t>(const std::string &uid)>;

// The device to use out of `availableDevices`:
// - a negative configured id gives none;
// - a non-blank stable UID alone decides, through the lookup (UID untrimmed),
//   and its answer must be among the available devices;
// - else a last known name with a non-empty normal form decides: the one
//   device with the same normal form, else the one device whose normal form
//   contains it or is contained in it, else none;
// - else the configured id when it is available.
// Normal form: case, accents and surrounding white space ignored. A device
// whose name has an empty normal form never matches by containment.
std::optional<std::int64_t> resolvedDeviceID(std::int64_t configuredID, const std::optional<std::string> &stableUID,
	const std::optional<std::string> &lastKnownName, std::span<const SoundDevice> availableDevices,
	const DeviceIDForUID &deviceIDForUID);

} // namespace AudioDeviceRouteResolutionPolicy

namespace AudioRuntimeGainPolicy {

// 1.0 when disabled, else the percentage clamped to 0...100, as a fraction.
double microphoneMultiplier(bool enabled, std::int64_t requestedPercent);

// The multiplier clamped to 0.0...1.0; not a number gives 1.0.
double microphoneMultiplier(double requestedMultiplier);

} // namespace AudioRuntimeGainPolicy

namespace PersistedAudioBackendPolicy {

// Stored beside the backend value.
inline constexpr int currentPolicyVersion = 1;

// The stored value when it is supported and was stored under a policy
// version, chosen explicitly or equals the default; otherwise the default.
std::string resolvedValue(const std::optional<std::string> &storedValue, bool storedSelectionIsExplicit,
	std::int64_t storedPolicyVersion, const std::set<std::string> &supportedValues,
	const std::string &defaultValue);

} // namespace PersistedAudioBackendPolicy

namespace AudioOutputCoalescingPolicy {

// The UIDs decide when both are present and non-blank (compared untrimmed);
// otherwise both device ids must be present and equal.
bool routesMatch(std::optional<std::int64_t> alertDeviceID, const std::optional<std::string> &alertDeviceUID,
	std::optional<std::int64_t> voiceDeviceID, const std::optional<std::string> &voiceDeviceUID);

// Whether an alert sound is mixed into the call's audio through the bridge
// rather than played on a device of its own.
bool shouldUseVoiceMixer(bool bridgeIsSelected, std::optional<std::int64_t> alertDeviceID,
	const std::optional<std::string> &alertDeviceUID, std::optional<std::int64_t> voiceDeviceID,
	const std::optional<std::string> &voiceDeviceUID);

} // namespace AudioOutputCoalescingPolicy

namespace AudioClientLeaseTransitionPolicy {

// `current` without `removing`, then with `adding`: a reason both removed and
// added stays held.
template <typename Reason, typename Hash = std::hash<Reason>, typename Equal = std::equal_to<Reason>>
AudioClientLeaseTransition<Reason, Hash, Equal> transition(const std::unordered_set<Reason, Hash, Equal> &current,
	const std::unordered_set<Reason, Hash, Equal> &removing, const std::unordered_set<Reason, Hash, Equal> &adding)
{
	AudioClientLeaseTransition<Reason, Hash, Equal> result{current, current};
	for (const auto &reason : removing)
		result.currentReasons.erase(reason);
	result.currentReasons.insert(adding.begin(), adding.end());
	return result;
}

} // namespace AudioClientLeaseTransitionPolicy

} // namespace rovuzo
