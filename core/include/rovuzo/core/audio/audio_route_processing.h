// Whether a call's audio route is acoustically isolated (speaker sound cannot
// reach the microphone), which decides the acoustic processing of the route.
// Pure and stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/json.h>

namespace rovuzo {

// What is known of a route's isolation; the raw value is also its id.
enum class AudioRouteAcousticCapability { unknown, isolated, openRoute };

// Cases in this order are the list of all cases.
inline constexpr EnumCase<AudioRouteAcousticCapability> kAudioRouteAcousticCapabilityCases[] = {
	{AudioRouteAcousticCapability::unknown, "unknown"},
	{AudioRouteAcousticCapability::isolated, "isolated"},
	{AudioRouteAcousticCapability::openRoute, "open"},
};
inline constexpr EnumTable<AudioRouteAcousticCapability> kAudioRouteAcousticCapabilities{
	kAudioRouteAcousticCapabilityCases};
std::string_view rawValue(AudioRouteAcousticCapability capability);
std::optional<AudioRouteAcousticCapability> audioRouteAcousticCapabilityFromRaw(std::string_view raw);

// The user's override of the capability; the raw value is also its id.
enum class AudioRouteProcessingOverride { automatic, isolated, openRoute };

inline constexpr EnumCase<AudioRouteProcessingOverride> kAudioRouteProcessingOverrideCases[] = {
	{AudioRouteProcessingOverride::automatic, "automatic"},
	{AudioRouteProcessingOverride::isolated, "isolated"},
	{AudioRouteProcessingOverride::openRoute, "open"},
};
inline constexpr EnumTable<AudioRouteProcessingOverride> kAudioRouteProcessingOverrides{
	kAudioRouteProcessingOverrideCases};
std::string_view rawValue(AudioRouteProcessingOverride override_);
std::optional<AudioRouteProcessingOverride> audioRouteProcessingOverrideFromRaw(std::string_view raw);

namespace AudioRouteProcessingPolicy {

// Stored beside a profile's capability.
inline constexpr int currentPersistenceVersion = 2;

// `isolated` only for the one known closed headset, named as such on both
// sides and, when UIDs are given, with both UIDs naming its USB driver, maker
// and model; `unknown` for every other route. Names and UIDs are compared in
// their normal form (case, accents and surrounding white space ignored); an
// absent or blank UID counts as not given.
AudioRouteAcousticCapability capabilityForSelectedRoute(const std::optional<std::string> &captureDeviceUID,
	const std::optional<std::string> &renderDeviceUID, const std::optional<std::string> &captureDeviceName,
	const std::optional<std::string> &renderDeviceName);

// The stored capability when there is one, else the route's classification.
AudioRouteAcousticCapability migratedCapability(std::optional<AudioRouteAcousticCapability> storedCapability,
	const std::optional<std::string> &captureDeviceUID, const std::optional<std::string> &renderDeviceUID,
	const std::optional<std::string> &captureDeviceName, const std::optional<std::string> &renderDeviceName);

// The override decides unless it is `automatic`; then only an `isolated`
// capability counts. The device classes do not affect the answer.
bool isAcousticallyIsolated(AudioDeviceClass captureDeviceClass, AudioDeviceClass renderDeviceClass,
	AudioRouteAcousticCapability capability, AudioRouteProcessingOverride override_);

} // namespace AudioRouteProcessingPolicy

} // namespace rovuzo
