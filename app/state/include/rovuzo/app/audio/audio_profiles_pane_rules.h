// What the Audio Profiles pane shows and how its controls write: the engine
// pickers' entries and tooltips, each profile card's availability, summary
// and chips, the device pickers' entries and what choosing one stores, the
// output notes, the sound tests with the devices they play on, and how a
// card's actions find their profile. Plain functions over values; the device
// resolution is done by the caller and handed in.
#pragma once

#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/common/theme_sound.h>
#include <rovuzo/core/audio/sound_device.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// A picker value only: the saved device cannot be found. Never stored.
inline constexpr std::int64_t kUnavailableDeviceEntry = -9998;

// ---- the audio engine settings

std::string engineAudioDriverTitle(EngineAudioDriver driver);
// The driver's description followed by " Requires SIP restart to apply.".
std::string engineAudioDriverTooltip(EngineAudioDriver driver);
std::string engineAudioLatencyTitle(EngineAudioLatencyProfile latency);
std::string engineAudioLatencyTooltip(EngineAudioLatencyProfile latency);

// A profile apply the pane asks for.
struct ProfileApplyRequest {
	std::string id; // a profile id or "auto"
	std::string reason;
	bool explicitChoice = false;
	bool refreshDevicesFirst = true;
	bool operator==(const ProfileApplyRequest &) const = default;
};
// Automatic switching changed to `enabled`: switched on with no call, the
// automatic choice ("settings-auto-switch-enabled"); otherwise nothing.
std::optional<ProfileApplyRequest> autoSwitchingApply(bool enabled, bool callsActive);

// ---- a profile card

// A card's controls find their profile by its id when they act, never by the
// place the card was drawn at, so a list reordered or shortened in between
// cannot make them edit another profile. Runs `change` on the profile with
// `id`; false, with nothing changed, when no profile has it any more.
bool editAudioProfile(
	std::vector<AudioProfile> &profiles, const std::string &id, const std::function<void(AudioProfile &)> &change);
// Where the profile with `id` is in the list; none when it is gone.
std::optional<std::size_t> audioProfileOffset(const std::vector<AudioProfile> &profiles, const std::string &id);
// The card's "Move Up", "Move Down" and "Remove": not up for the first
// profile, not down for the last, no removing the only one; all off for a
// profile that is gone.
struct ProfileCardButtons {
	bool moveUp = false;
	bool moveDown = false;
	bool remove = false;
	bool operator==(const ProfileCardButtons &) const = default;
};
ProfileCardButtons profileCardButtons(const std::vector<AudioProfile> &profiles, const std::string &id);
// "Save": while automatic switching is on and no call runs, the automatic
// choice ("settings-profiles-save-auto"); otherwise the selected profile as
// the user's choice ("settings-profiles-save").
ProfileApplyRequest profilesSaveApply(bool autoSwitching, bool callsActive, const std::string &selectedProfileId);

// The profile's devices as resolved against the present ones (none: not
// found), and whether each resolved device is available.
struct ProfileDeviceFacts {
	std::optional<std::int64_t> capture;
	std::optional<std::int64_t> playback;
	bool captureAvailable = false;
	bool playbackAvailable = false;
};
// "Available" (success) when both resolve and are available, "Unavailable"
// (danger) when neither resolves, else "Partial" (warning).
ChipLook profileAvailability(const ProfileDeviceFacts &facts);
// "Input: <capture>  Output: <playback>": the saved names, else "System
// Default" for the default devices, else "Unavailable".
std::string profileSummaryLine(const AudioProfile &profile);
// The availability chip, then "AEC", "NS" and "Mic <gain>%" as switched on.
std::vector<ChipLook> profileChips(const AudioProfile &profile, const ChipLook &availability);

// The gain slider (0…400) and the ringtone volume slider (0…100): the value
// held to the range, the fraction dropped.
int micGainFromSlider(double value);
int ringtoneVolumeFromSlider(double value);
// What the ringtone volume shows for a stored value (held to 0…100).
int shownRingtoneVolume(int stored);

// ---- device pickers

struct DeviceEntry {
	std::int64_t value = 0;
	std::string text;
	bool operator==(const DeviceEntry &) const = default;
};
// "Input": "System Default" (-1), the unavailable entry when the shown
// value is neither -1 nor listed, then the listed devices (without -1).
std::vector<DeviceEntry> inputPickerEntries(
	const AudioProfile &profile, std::int64_t shown, const std::vector<SoundDevice> &captureDevices);
// "Output": "System Default (<default output>)" (-2), the unavailable entry
// when the shown value is neither -2 nor listed, then the listed devices.
std::vector<DeviceEntry> outputPickerEntries(const AudioProfile &profile, std::int64_t shown,
	const std::vector<SoundDevice> &playbackDevices, const std::optional<std::string> &defaultOutputName);

enum class AlertOutput { ringtone, callWaiting };
// "Ringtone Output" and "Call Waiting Output": "Use Profile Output (<call
// output>)" (-9999), "System Default (<default output>)" (-2), the
// unavailable entry when shown is -9998, then the listed real devices.
// `resolvedPlayback`: the device the profile's call output resolves to.
std::vector<DeviceEntry> alertOutputPickerEntries(const AudioProfile &profile, AlertOutput which, std::int64_t shown,
	const std::vector<SoundDevice> &playbackDevices, const std::optional<std::string> &defaultOutputName,
	std::optional<std::int64_t> resolvedPlayback = std::nullopt);
// The profile's call output in words, as the profile-output entry shows it.
// A device chosen by hand is named by the device it resolves to: its stored
// id goes stale when it comes back under a new one.
std::string callOutputLabel(const AudioProfile &profile, const std::vector<SoundDevice> &playbackDevices,
	const std::optional<std::string> &defaultOutputName,
	std::optional<std::int64_t> resolvedPlayback = std::nullopt);

// What choosing an entry stores; the unavailable entry stores nothing.
// Returns whether the profile changed. `uidOf` reads a device's UID.
using DeviceUIDReader = std::function<std::optional<std::string>(std::int64_t)>;
bool chooseInputDevice(AudioProfile &profile, std::int64_t value, const std::vector<SoundDevice> &captureDevices,
	const DeviceUIDReader &uidOf);
bool chooseOutputDevice(AudioProfile &profile, std::int64_t value, const std::vector<SoundDevice> &playbackDevices,
	const DeviceUIDReader &uidOf);
bool chooseAlertOutputDevice(AudioProfile &profile, AlertOutput which, std::int64_t value,
	const std::vector<SoundDevice> &playbackDevices, const DeviceUIDReader &uidOf);

// The warning line under the ringtone output: the notes that apply, in
// order, joined by a blank; empty when none does.
std::string profileOutputNotes(std::optional<std::int64_t> resolvedRingtone,
	std::optional<std::int64_t> resolvedCallWaiting, std::optional<std::int64_t> resolvedPlayback,
	const std::vector<SoundDevice> &playbackDevices, const std::function<bool(std::int64_t)> &isDeviceAlive);

// One entry of a profile's "Test Sound" menu.
struct ProfileSoundTest {
	std::string title;
	std::optional<ThemeSound> sound;     // none: the key tone of "1"
	std::optional<std::uint32_t> device; // none: the system default output
	float volume = 1.0f;                 // unused by the key tone
	// Off while the output it plays on is a saved device that is gone.
	bool enabled = true;
	bool operator==(const ProfileSoundTest &) const = default;
};
// The profile's outputs resolved against the present devices (none: not
// found).
struct ResolvedProfileOutputs {
	std::optional<std::int64_t> playback;
	std::optional<std::int64_t> ringtone;
	std::optional<std::int64_t> callWaiting;
};
// The six tests in menu order: the ringtone at the ringtone volume, call
// waiting, outgoing start, call connected, call ended, then the key tone on
// the call output. `present` tells whether a real device is still there.
std::vector<ProfileSoundTest> profileSoundTests(const AudioProfile &profile, const ResolvedProfileOutputs &resolved,
	const std::function<bool(std::int64_t)> &present);

// The device a sound test plays on (none: the system default output). The
// profile output is the resolved call output when it is a real device; an
// alert output of -9999 follows it, another negative value is the default.
std::optional<std::uint32_t> profileOutputTestDevice(std::optional<std::int64_t> resolvedPlayback);
std::optional<std::uint32_t> alertOutputTestDevice(
	std::int64_t stored, std::optional<std::int64_t> resolvedAlert, std::optional<std::int64_t> resolvedPlayback);

} // namespace rovuzo
