// Audio profiles: named sets of call devices and voice-processing settings,
// their config.ini sections ("profiles" and "profile.<id>"), and the small pure
// operations the profile selection, apply and editing code builds on.
//
// Device ids: 0 and above are audio-system device ids (32-bit; a larger value
// names no device), -1 is the system default input, -2 the system default
// output, and -9999 (ringtone and call-waiting outputs only) follows the
// profile's playback device. Other negative values name no device.
#pragma once

#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/core/audio/audio_route_processing.h>
#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/quality/audio_quality_vocabulary.h>
#include <rovuzo/core/support/uuid.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

inline constexpr std::int64_t kSystemDefaultInputDevice = -1;
inline constexpr std::int64_t kSystemDefaultOutputDevice = -2;
inline constexpr std::int64_t kSameAsPlaybackDevice = -9999;

// The selection value that lets the application choose the profile itself.
inline constexpr std::string_view kAutomaticProfileSelection = "auto";

struct AudioProfile {
	std::string id;   // names the section "profile.<id>"
	std::string name; // display name
	std::int64_t captureDevice = kSystemDefaultInputDevice;
	std::optional<std::string> captureDeviceUID{};
	std::optional<std::string> captureDeviceName{};
	std::int64_t playbackDevice = kSystemDefaultOutputDevice;
	std::optional<std::string> playbackDeviceUID{};
	std::optional<std::string> playbackDeviceName{};
	std::int64_t ringtonePlaybackDevice = kSameAsPlaybackDevice;
	std::optional<std::string> ringtonePlaybackDeviceUID{};
	std::optional<std::string> ringtonePlaybackDeviceName{};
	int ringtoneVolumePercent = 40; // 0..100
	std::int64_t callWaitingPlaybackDevice = kSameAsPlaybackDevice;
	std::optional<std::string> callWaitingPlaybackDeviceUID{};
	std::optional<std::string> callWaitingPlaybackDeviceName{};
	bool echoCancellation = true;
	bool echoAdaptive = true; // meaningful only with echo cancellation on
	bool noiseSuppression = true;
	int micGainPercent = 100; // 0..400
	bool micGainEnabled = true;
	// "low", "moderate", "high" or "veryhigh"; absent: derived from the echo tail.
	std::optional<std::string> noiseSuppressionLevel{};
	std::int64_t echoTailMs = 200;
	std::optional<std::int64_t> echoDelayMs{}; // absent: estimated automatically
	AudioRouteAcousticCapability routeAcousticCapability = AudioRouteAcousticCapability::unknown;
	AudioRouteProcessingOverride routeProcessingOverride = AudioRouteProcessingOverride::automatic;

	bool operator==(const AudioProfile &) const = default;

	// The profile to apply to the given capture and playback devices (profile
	// id conventions): on an acoustically isolated route voice processing is
	// turned off and the gain reset; otherwise the profile unchanged.
	AudioProfile effective(
		std::int64_t captureDeviceID, std::int64_t playbackDeviceID, const AudioHardwareView &hw) const;
};

// "Headset" and "Speakerphone", used when the configuration holds no profile.
const std::vector<AudioProfile> &builtInAudioProfiles();

struct LoadedAudioProfiles {
	std::vector<AudioProfile> profiles;
	std::string selectedProfileId;
	bool autoProfileSwitchingEnabled = false;
};

// Reads the profile sections of config.ini; never fails. `currentAutoSwitch` is
// kept when the file does not say.
LoadedAudioProfiles readAudioProfiles(const INIFile &ini, bool currentAutoSwitch);

// Sets [profiles] and one "profile.<id>" section per profile. A device name or
// UID the profile does not hold is filled in from the device lists and the
// hardware.
void writeAudioProfiles(INIFile &ini, const std::vector<AudioProfile> &profiles, std::string_view selectedProfileId,
	bool autoProfileSwitchingEnabled, const std::vector<SoundDevice> &captureDevices,
	const std::vector<SoundDevice> &playbackDevices, const AudioHardwareView &hw);

// The profile with exactly that id, else the first profile, else the first
// built-in profile.
AudioProfile audioProfile(const std::vector<AudioProfile> &profiles, const std::optional<std::string> &id);

// "low", "moderate", "high" or "veryhigh" from the accepted spellings; absent
// for anything else.
std::optional<std::string> normalizedNoiseSuppressionLevel(const std::optional<std::string> &level);

// The class of a device by its transport; unknown without a device, for an id
// outside 0..UINT32_MAX or when the transport cannot be read.
AudioDeviceClass deviceClass(std::optional<std::int64_t> deviceId, const AudioHardwareView &hw);

// "profile.<hex>": a keyed hash, with a key drawn once per process run, over the
// salt and then the profile id. Stable within one run only.
std::string profileDiagnosticToken(const AudioProfile &profile, const Uuid &sessionSalt);

namespace audio_profile_detail {

using TokenKey = std::array<std::uint8_t, 16>;

// This run's key of profileDiagnosticToken.
const TokenKey &runTokenKey();

// The token under an explicit key.
std::string profileDiagnosticToken(std::string_view profileId, const Uuid &sessionSalt, const TokenKey &key);

// The absolute value of the hash read as a signed 64-bit number, in lower-case
// hex without leading zeros (the most negative value gives 2^63).
std::string signedHashMagnitudeHex(std::uint64_t hash);

} // namespace audio_profile_detail

} // namespace rovuzo
