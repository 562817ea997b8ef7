/*
 * Answers audio questions from the arguments of each call and keeps nothing between calls. Device
 * resolution goes from the strongest evidence to the weakest: a stable UID, then the last known
 * name, then the bare id. The first kind that is present settles the result, even when it finds no
 * device. Names are compared in their normal form, so case, accents and outer white space do not
 * matter, while UIDs are passed on or compared as given.
 */
#include "rovuzo/core/audio/audio_policies.h"

#include "audio/audio_name_normal_form.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace rovuzo {

std::string_view rawValue(AudioProfileSelectionIntent intent)
{
	return kAudioProfileSelectionIntents.raw(intent);
}

std::optional<AudioProfileSelectionIntent> audioProfileSelectionIntentFromRaw(std::string_view raw)
{
	return kAudioProfileSelectionIntents.fromRaw(raw);
}

namespace AudioProfileRecoveryPolicy {

AudioProfileRecoveryDecision decision(
	AudioProfileSelectionIntent intent, bool hasActiveCalls, bool activeRouteIsHealthy)
{
	// Waiting needs all three conditions; an unhealthy route is recovered at once even during a
	// call.
	if (intent == AudioProfileSelectionIntent::automatic && hasActiveCalls && activeRouteIsHealthy)
		return AudioProfileRecoveryDecision::deferUntilIdle;
	return AudioProfileRecoveryDecision::applyNow;
}

} // namespace AudioProfileRecoveryPolicy

namespace AudioDeviceRouteResolutionPolicy {

namespace {

std::optional<std::int64_t> availableID(std::int64_t id, std::span<const SoundDevice> devices)
{
	const bool present =
		std::any_of(devices.begin(), devices.end(), [&](const SoundDevice &d) { return d.id == id; });
	return present ? std::optional<std::int64_t>(id) : std::nullopt;
}

// The id of the one device for which `matches` holds; none when no device or
// several do.
template <typename Predicate>
std::optional<std::int64_t> onlyMatch(
	std::span<const SoundDevice> devices, const std::vector<std::string> &names, Predicate matches)
{
	std::optional<std::int64_t> found;
	// `names[i]` belongs to `devices[i]`, so both sequences must have the same length and order.
	for (std::size_t i = 0; i < devices.size(); ++i) {
		if (!matches(names[i]))
			continue;
		// A second match makes the name ambiguous, and no device is better than one picked by list
		// order.
		if (found)
			return std::nullopt;
		found = devices[i].id;
	}
	return found;
}

std::optional<std::int64_t> resolvedByName(const std::string &target, std::span<const SoundDevice> devices)
{
	std::vector<std::string> names;
	names.reserve(devices.size());
	for (const SoundDevice &d : devices)
		names.push_back(audio_name::normalForm(d.name));

	// With target "usb headset" and devices "USB Headset" and "USB Headset Pro", this pass returns
	// the first, where the partial pass would find two and give up. Two devices with the same
	// exact name fail both passes.
	if (auto exact = onlyMatch(devices, names, [&](const std::string &name) { return name == target; }))
		return exact;

	// A device whose name has no letters left after normalisation carries no
	// evidence, so it is not taken as part of every name.
	return onlyMatch(devices, names, [&](const std::string &name) {
		// Containment counts both ways, so "usb headset" and "usb headset pro" match whichever of
		// them is the target.
		return !name.empty() &&
		       (name.find(target) != std::string::npos || target.find(name) != std::string::npos);
	});
}

} // namespace

std::optional<std::int64_t> resolvedDeviceID(std::int64_t configuredID, const std::optional<std::string> &stableUID,
	const std::optional<std::string> &lastKnownName, std::span<const SoundDevice> availableDevices,
	const DeviceIDForUID &deviceIDForUID)
{
	// A negative id ends the search before the UID or the name is looked at.
	if (configuredID < 0)
		return std::nullopt;

	if (stableUID && !audio_name::isBlank(*stableUID)) {
		// An empty callback counts as an unknown UID. There is no fall back to name or id from
		// here, since that could select a different device.
		const std::optional<std::int64_t> id = deviceIDForUID ? deviceIDForUID(*stableUID) : std::nullopt;
		if (!id)
			return std::nullopt;
		return availableID(*id, availableDevices);
	}

	// `resolvedByName` needs a non-empty target, because an empty string is found in every name.
	if (const std::string target = audio_name::normalFormOrEmpty(lastKnownName); !target.empty())
		return resolvedByName(target, availableDevices);

	return availableID(configuredID, availableDevices);
}

} // namespace AudioDeviceRouteResolutionPolicy

namespace AudioRuntimeGainPolicy {

double microphoneMultiplier(bool enabled, std::int64_t requestedPercent)
{
	// Switched off means unchanged gain, not silence.
	if (!enabled)
		return 1.0;
	// For example 25 gives 0.25, 150 gives 1.0 and -5 gives 0.0.
	return static_cast<double>(std::clamp<std::int64_t>(requestedPercent, 0, 100)) / 100.0;
}

double microphoneMultiplier(double requestedMultiplier)
{
	// NaN must be caught before the clamp, whose comparisons it would pass through unchanged.
	if (std::isnan(requestedMultiplier))
		return 1.0;
	return std::clamp(requestedMultiplier, 0.0, 1.0);
}

} // namespace AudioRuntimeGainPolicy

namespace PersistedAudioBackendPolicy {

std::string resolvedValue(const std::optional<std::string> &storedValue, bool storedSelectionIsExplicit,
	std::int64_t storedPolicyVersion, const std::set<std::string> &supportedValues, const std::string &defaultValue)
{
	if (!storedValue || !supportedValues.contains(*storedValue))
		return defaultValue;
	// With default "a" and a supported stored "b", version 0 without an explicit choice yields
	// "a"; version 1, or an explicit choice, yields "b".
	if (storedPolicyVersion > 0 || storedSelectionIsExplicit || *storedValue == defaultValue)
		return *storedValue;
	return defaultValue;
}

} // namespace PersistedAudioBackendPolicy

namespace AudioOutputCoalescingPolicy {

bool routesMatch(std::optional<std::int64_t> alertDeviceID, const std::optional<std::string> &alertDeviceUID,
	std::optional<std::int64_t> voiceDeviceID, const std::optional<std::string> &voiceDeviceUID)
{
	const auto counts = [](const std::optional<std::string> &uid) { return uid && !audio_name::isBlank(*uid); };
	// Two usable UIDs decide alone: equal ids do not make up for different UIDs.
	if (counts(alertDeviceUID) && counts(voiceDeviceUID))
		return *alertDeviceUID == *voiceDeviceUID;
	// Two absent ids are not a match; both must be present and equal.
	return alertDeviceID && voiceDeviceID && *alertDeviceID == *voiceDeviceID;
}

bool shouldUseVoiceMixer(bool bridgeIsSelected, std::optional<std::int64_t> alertDeviceID,
	const std::optional<std::string> &alertDeviceUID, std::optional<std::int64_t> voiceDeviceID,
	const std::optional<std::string> &voiceDeviceUID)
{
	return bridgeIsSelected && routesMatch(alertDeviceID, alertDeviceUID, voiceDeviceID, voiceDeviceUID);
}

} // namespace AudioOutputCoalescingPolicy

} // namespace rovuzo
