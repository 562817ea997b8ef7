/*
 * Works out what the audio settings show for profiles and what a choice there changes. The
 * functions keep no state between calls: profiles, device lists and resolved ids come in as
 * arguments, and live device checks come in as callbacks. One group turns these into labels,
 * chips, picker entries, notes and sound tests; another writes a picked device back into the
 * profile. The two meet at the unavailable entry, which a picker can show but a choice rejects.
 */
#include <rovuzo/app/audio/audio_profiles_pane_rules.h>

#include <algorithm>
#include <limits>

namespace rovuzo {

namespace {

// The leading space separates it from the sentence it is appended to. Being a std::string, it also
// lets a plain literal be joined to it with +.
const std::string kRestartSuffix = " Requires SIP restart to apply.";

bool listed(const std::vector<SoundDevice> &devices, std::int64_t id)
{
	return std::any_of(devices.begin(), devices.end(), [id](const SoundDevice &d) { return d.id == id; });
}

std::optional<std::string> listedName(const std::vector<SoundDevice> &devices, std::int64_t id)
{
	for (const auto &d : devices)
		if (d.id == id)
			return d.name;
	return std::nullopt;
}

std::string defaultOutputEntry(const std::optional<std::string> &defaultOutputName)
{
	return "System Default (" + defaultOutputName.value_or("Unknown") + ")";
}

// Limits are checked before the cast because converting an out-of-range double to int is
// undefined. The fraction is dropped, not rounded: 99.9 held to 0..400 gives 99.
int heldTo(double value, int low, int high)
{
	if (!(value >= low)) // also NaN
		return low;
	if (value >= high)
		return high;
	return static_cast<int>(value);
}

// Narrows an id to the 32-bit form of a hardware device, or gives nothing if it is missing,
// negative or too large. Without the upper check 4294967296 would become device 0.
std::optional<std::uint32_t> realDevice(std::optional<std::int64_t> id)
{
	if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max())
		return std::nullopt;
	return static_cast<std::uint32_t>(*id);
}

} // namespace

std::string engineAudioDriverTitle(EngineAudioDriver driver)
{
	switch (driver) {
	case EngineAudioDriver::rovuzoBridge:
		return "Rovuzo Audio Bridge";
	case EngineAudioDriver::coreaudio:
		return "PulseAudio (coreaudio)";
	case EngineAudioDriver::audiounit:
		return "PulseAudio (audiounit)";
	}
	// Reached only for a value outside the listed cases. With no default label, compilers can warn
	// when a new enumerator is not handled above.
	return {};
}

std::string engineAudioDriverTooltip(EngineAudioDriver driver)
{
	switch (driver) {
	case EngineAudioDriver::rovuzoBridge:
		return "Persistent real-time-safe 48 kHz Rovuzo mixer with stable device routing. Recommended." +
		       kRestartSuffix;
	case EngineAudioDriver::coreaudio:
		return "Uses PulseAudio streams through the engine's coreaudio module. Supports explicit device "
		       "selection via Audio Profiles." +
		       kRestartSuffix;
	case EngineAudioDriver::audiounit:
		return "Uses PulseAudio streams through the engine's audiounit module. Supports explicit device "
		       "selection via Audio Profiles." +
		       kRestartSuffix;
	}
	return {};
}

std::string engineAudioLatencyTitle(EngineAudioLatencyProfile latency)
{
	switch (latency) {
	case EngineAudioLatencyProfile::default_:
		return "Max buffer (stable)";
	case EngineAudioLatencyProfile::lowHighMax:
		return "Low min, high max";
	case EngineAudioLatencyProfile::balanced:
		return "Medium buffer (balanced)";
	case EngineAudioLatencyProfile::low:
		return "Low buffer (lowest latency)";
	}
	return {};
}

std::string engineAudioLatencyTooltip(EngineAudioLatencyProfile latency)
{
	switch (latency) {
	case EngineAudioLatencyProfile::default_:
		return "Uses the largest buffers (most tolerant to jitter and underruns)." + kRestartSuffix;
	case EngineAudioLatencyProfile::lowHighMax:
		return "Reduces minimum jitter delay while keeping a high max buffer for stability." + kRestartSuffix;
	case EngineAudioLatencyProfile::balanced:
		return "Moderate buffer sizes to reduce echo/roundtrip latency." + kRestartSuffix;
	case EngineAudioLatencyProfile::low:
		return "Small buffers for lowest latency; most likely to clip/underrun on jittery networks." +
		       kRestartSuffix;
	}
	return {};
}

// Asks for the automatic profile when switching is turned on outside a call. Turning it off, or
// turning it on during a call, yields no request.
std::optional<ProfileApplyRequest> autoSwitchingApply(bool enabled, bool callsActive)
{
	if (!enabled || callsActive)
		return std::nullopt;
	return ProfileApplyRequest{
		std::string(kAutomaticProfileSelection), "settings-auto-switch-enabled", false, true};
}

// Runs the change directly on the stored profile and reports whether the id was found; for an
// unknown id the callback is not run. The callback gets a reference into the vector, so it must
// not add or remove profiles.
bool editAudioProfile(
	std::vector<AudioProfile> &profiles, const std::string &id, const std::function<void(AudioProfile &)> &change)
{
	const auto at = audioProfileOffset(profiles, id);
	if (!at)
		return false;
	change(profiles[*at]);
	return true;
}

std::optional<std::size_t> audioProfileOffset(const std::vector<AudioProfile> &profiles, const std::string &id)
{
	for (std::size_t i = 0; i < profiles.size(); ++i)
		if (profiles[i].id == id)
			return i;
	return std::nullopt;
}

// The three flags say, in order, whether a profile comes before this one, whether one comes after
// it, and whether the list holds at least two. The first of three gives false, true, true; a lone
// profile gives false for all three.
ProfileCardButtons profileCardButtons(const std::vector<AudioProfile> &profiles, const std::string &id)
{
	const auto at = audioProfileOffset(profiles, id);
	if (!at)
		return {};
	return {*at > 0, *at + 1 < profiles.size(), profiles.size() >= 2};
}

// Unlike autoSwitchingApply, this always yields a request. During a call the selected profile is
// used even with auto switching on, so saving does not start an automatic choice mid-call.
ProfileApplyRequest profilesSaveApply(bool autoSwitching, bool callsActive, const std::string &selectedProfileId)
{
	if (autoSwitching && !callsActive)
		return {std::string(kAutomaticProfileSelection), "settings-profiles-save-auto", false, true};
	return {selectedProfileId, "settings-profiles-save", true, true};
}

// The order of the tests decides the mixed cases: "Unavailable" needs both sides to be absent, so
// a profile with both devices found but neither available is "Partial".
ChipLook profileAvailability(const ProfileDeviceFacts &facts)
{
	if (facts.capture && facts.playback && facts.captureAvailable && facts.playbackAvailable)
		return {"Available", Tone::success, std::nullopt};
	if (!facts.capture && !facts.playback)
		return {"Unavailable", Tone::danger, std::nullopt};
	return {"Partial", Tone::warning, std::nullopt};
}

// A saved name wins over everything else, and whether the device is present is not checked here.
// "Unavailable" means only that no name is stored and the id is not the system default.
std::string profileSummaryLine(const AudioProfile &p)
{
	const std::string capture = p.captureDeviceName                            ? *p.captureDeviceName
				    : p.captureDevice == kSystemDefaultInputDevice ? "System Default"
										   : "Unavailable";
	const std::string playback = p.playbackDeviceName                             ? *p.playbackDeviceName
				     : p.playbackDevice == kSystemDefaultOutputDevice ? "System Default"
										      : "Unavailable";
	return "Input: " + capture + "  Output: " + playback;
}

std::vector<ChipLook> profileChips(const AudioProfile &p, const ChipLook &availability)
{
	std::vector<ChipLook> chips{availability};
	if (p.echoCancellation)
		chips.push_back({"AEC", Tone::neutral, std::nullopt});
	if (p.noiseSuppression)
		chips.push_back({"NS", Tone::neutral, std::nullopt});
	if (p.micGainEnabled)
		chips.push_back({"Mic " + std::to_string(p.micGainPercent) + "%", Tone::neutral, std::nullopt});
	return chips;
}

int micGainFromSlider(double value)
{
	return heldTo(value, 0, 400);
}

int ringtoneVolumeFromSlider(double value)
{
	return heldTo(value, 0, 100);
}

// Limits a stored percentage for display and for the ringtone test without changing the profile:
// 130 is shown as 100.
int shownRingtoneVolume(int stored)
{
	return std::clamp(stored, 0, 100);
}

// If the shown id is not in the list, a placeholder with its own id follows the default entry.
// With 7 shown, devices 3 and 5 listed and "Desk Mic" saved, the order is System Default,
// Unavailable (Desk Mic), 3, 5. An empty saved name counts as none.
std::vector<DeviceEntry> inputPickerEntries(
	const AudioProfile &p, std::int64_t shown, const std::vector<SoundDevice> &captureDevices)
{
	std::vector<DeviceEntry> entries{{kSystemDefaultInputDevice, "System Default"}};
	if (shown != kSystemDefaultInputDevice && !listed(captureDevices, shown))
		entries.push_back({kUnavailableDeviceEntry, p.captureDeviceName && !p.captureDeviceName->empty()
								    ? "Unavailable (" + *p.captureDeviceName + ")"
								    : "Unavailable (saved device)"});
	for (const auto &d : captureDevices)
		if (d.id != kSystemDefaultInputDevice)
			entries.push_back({d.id, d.name});
	return entries;
}

// Follows the same order as inputPickerEntries, but the default entry also names the current
// default output, or "Unknown" when no name is given.
std::vector<DeviceEntry> outputPickerEntries(const AudioProfile &p, std::int64_t shown,
	const std::vector<SoundDevice> &playbackDevices, const std::optional<std::string> &defaultOutputName)
{
	std::vector<DeviceEntry> entries{{kSystemDefaultOutputDevice, defaultOutputEntry(defaultOutputName)}};
	if (shown != kSystemDefaultOutputDevice && !listed(playbackDevices, shown))
		entries.push_back({kUnavailableDeviceEntry, p.playbackDeviceName && !p.playbackDeviceName->empty()
								    ? "Unavailable (" + *p.playbackDeviceName + ")"
								    : "Unavailable (saved device)"});
	for (const auto &d : playbackDevices)
		if (d.id != kSystemDefaultOutputDevice)
			entries.push_back({d.id, d.name});
	return entries;
}

// The resolved id is tried before the stored one, since the two can differ. Stored 42 resolved to
// 57 shows the name listed for 57; if 57 is not listed, the name for 42 is used, and failing that
// "Unknown (42)".
std::string callOutputLabel(const AudioProfile &p, const std::vector<SoundDevice> &playbackDevices,
	const std::optional<std::string> &defaultOutputName, std::optional<std::int64_t> resolvedPlayback)
{
	if (p.playbackDevice == kSystemDefaultOutputDevice)
		return defaultOutputEntry(defaultOutputName);
	if (p.playbackDevice < 0)
		return "System Default";
	if (resolvedPlayback && *resolvedPlayback >= 0)
		if (auto name = listedName(playbackDevices, *resolvedPlayback))
			return *name;
	if (auto name = listedName(playbackDevices, p.playbackDevice))
		return *name;
	return "Unknown (" + std::to_string(p.playbackDevice) + ")";
}

std::vector<DeviceEntry> alertOutputPickerEntries(const AudioProfile &p, AlertOutput which, std::int64_t shown,
	const std::vector<SoundDevice> &playbackDevices, const std::optional<std::string> &defaultOutputName,
	std::optional<std::int64_t> resolvedPlayback)
{
	std::vector<DeviceEntry> entries{
		{kSameAsPlaybackDevice,
			"Use Profile Output (" +
				callOutputLabel(p, playbackDevices, defaultOutputName, resolvedPlayback) + ")"},
		{kSystemDefaultOutputDevice, defaultOutputEntry(defaultOutputName)}};
	// Here the caller must already have turned a missing device into the placeholder id. A shown
	// id that is merely absent from the list adds no entry, unlike in the two pickers above.
	if (shown == kUnavailableDeviceEntry) {
		const auto &saved =
			which == AlertOutput::ringtone ? p.ringtonePlaybackDeviceName : p.callWaitingPlaybackDeviceName;
		entries.push_back({kUnavailableDeviceEntry, "Unavailable (" + saved.value_or("saved device") + ")"});
	}
	for (const auto &d : playbackDevices)
		if (d.id >= 0)
			entries.push_back({d.id, d.name});
	return entries;
}

namespace {

// Refers to one id, UID and name trio inside a profile, so that one routine can write any of the
// device slots. It must not outlive that profile.
struct DeviceFields {
	std::int64_t &id;
	std::optional<std::string> &uid;
	std::optional<std::string> &name;
};

// Writes id, name and UID together so that none of them still describes the previous device.
// Returns false with the profile untouched for the placeholder entry, and true for any other
// value, even one equal to the current id.
bool choose(DeviceFields f, std::int64_t value, bool clearsNamesAndUid, const std::vector<SoundDevice> &devices,
	const DeviceUIDReader &uidOf)
{
	if (value == kUnavailableDeviceEntry)
		return false;
	f.id = value;
	if (clearsNamesAndUid) {
		f.name.reset();
		f.uid.reset();
	} else {
		// A value missing from the list clears the old name, and an empty reader clears the old
		// UID.
		f.name = listedName(devices, value);
		f.uid = uidOf ? uidOf(value) : std::nullopt;
	}
	return true;
}

} // namespace

bool chooseInputDevice(AudioProfile &p, std::int64_t value, const std::vector<SoundDevice> &captureDevices,
	const DeviceUIDReader &uidOf)
{
	return choose({p.captureDevice, p.captureDeviceUID, p.captureDeviceName}, value,
		value == kSystemDefaultInputDevice, captureDevices, uidOf);
}

bool chooseOutputDevice(AudioProfile &p, std::int64_t value, const std::vector<SoundDevice> &playbackDevices,
	const DeviceUIDReader &uidOf)
{
	return choose({p.playbackDevice, p.playbackDeviceUID, p.playbackDeviceName}, value,
		value == kSystemDefaultOutputDevice, playbackDevices, uidOf);
}

// Any negative value clears name and UID here, while the input and output choices do so only for
// their own system default.
bool chooseAlertOutputDevice(AudioProfile &p, AlertOutput which, std::int64_t value,
	const std::vector<SoundDevice> &playbackDevices, const DeviceUIDReader &uidOf)
{
	DeviceFields f = which == AlertOutput::ringtone
				 ? DeviceFields{p.ringtonePlaybackDevice, p.ringtonePlaybackDeviceUID,
					   p.ringtonePlaybackDeviceName}
				 : DeviceFields{p.callWaitingPlaybackDevice, p.callWaitingPlaybackDeviceUID,
					   p.callWaitingPlaybackDeviceName};
	return choose(f, value, value < 0, playbackDevices, uidOf);
}

// Returns the warnings joined by single spaces, or an empty string if there are none. An alert
// output is judged by the device list and an unresolved one adds no note; the call output is
// judged by the callback, and without a callback a real device counts as not alive.
std::string profileOutputNotes(std::optional<std::int64_t> resolvedRingtone,
	std::optional<std::int64_t> resolvedCallWaiting, std::optional<std::int64_t> resolvedPlayback,
	const std::vector<SoundDevice> &playbackDevices, const std::function<bool(std::int64_t)> &isDeviceAlive)
{
	std::vector<std::string> notes;
	auto missing = [&](std::optional<std::int64_t> id) { return id && *id >= 0 && !listed(playbackDevices, *id); };
	if (missing(resolvedRingtone))
		notes.emplace_back("Ringtone output device is not available; Rovuzo will fall back.");
	if (missing(resolvedCallWaiting))
		notes.emplace_back("Call waiting output device is not available; Rovuzo will fall back.");
	if (resolvedPlayback && *resolvedPlayback >= 0 && !(isDeviceAlive && isDeviceAlive(*resolvedPlayback)))
		notes.emplace_back("Could not map the call output device; call alerts/DTMF may fall back.");
	std::string line;
	for (const auto &n : notes)
		line += (line.empty() ? "" : " ") + n;
	return line;
}

// Builds the six test rows in a fixed order. The last value of each row is false when the output
// it depends on is gone.
std::vector<ProfileSoundTest> profileSoundTests(
	const AudioProfile &p, const ResolvedProfileOutputs &resolved, const std::function<bool(std::int64_t)> &present)
{
	// A saved real device that no longer resolves, or resolves to one that is
	// not there, is gone; the system default and negative values never are.
	auto gone = [&](std::int64_t stored, std::optional<std::int64_t> found) {
		if (stored < 0)
			return false;
		// Stored 42 resolved to 57 is present only if the callback confirms 57. Without a callback
		// any real device counts as gone.
		return !found || (*found >= 0 && !(present && present(*found)));
	};
	const bool callOutputGone = gone(p.playbackDevice, resolved.playback);
	// An alert that follows the profile output shares its fate, so this marker has to be caught
	// before the general check.
	auto alertGone = [&](std::int64_t stored, std::optional<std::int64_t> found) {
		return stored == kSameAsPlaybackDevice ? callOutputGone : gone(stored, found);
	};
	const auto output = profileOutputTestDevice(resolved.playback);
	// Turns the percentage into a 0 to 1 factor after limiting it: 75 gives 0.75 and 130 gives
	// 1.0. The other tests play at full volume.
	const float ringtoneVolume = float(shownRingtoneVolume(p.ringtoneVolumePercent)) / 100.0f;
	return {
		{"Test incoming ringtone", ThemeSound::incomingRingtone,
			alertOutputTestDevice(p.ringtonePlaybackDevice, resolved.ringtone, resolved.playback),
			ringtoneVolume, !alertGone(p.ringtonePlaybackDevice, resolved.ringtone)},
		{"Test call waiting", ThemeSound::callWaiting,
			alertOutputTestDevice(p.callWaitingPlaybackDevice, resolved.callWaiting, resolved.playback),
			1.0f, !alertGone(p.callWaitingPlaybackDevice, resolved.callWaiting)},
		{"Test outgoing start", ThemeSound::outgoingStart, output, 1.0f, !callOutputGone},
		{"Test call connected", ThemeSound::callConnected, output, 1.0f, !callOutputGone},
		{"Test call ended", ThemeSound::callEnded, output, 1.0f, !callOutputGone},
		{"Test DTMF (call output)", std::nullopt, output, 1.0f, !callOutputGone},
	};
}

std::optional<std::uint32_t> profileOutputTestDevice(std::optional<std::int64_t> resolvedPlayback)
{
	return realDevice(resolvedPlayback);
}

// An alert set to follow the profile uses the resolved call output, so with playback at 57 it
// tests on 57. Other negative settings give no device, and the rest use the alert's own resolved
// id: stored 42 resolved to 60 gives 60.
std::optional<std::uint32_t> alertOutputTestDevice(
	std::int64_t stored, std::optional<std::int64_t> resolvedAlert, std::optional<std::int64_t> resolvedPlayback)
{
	if (stored == kSameAsPlaybackDevice)
		return realDevice(resolvedPlayback);
	if (stored < 0)
		return std::nullopt;
	return realDevice(resolvedAlert);
}

} // namespace rovuzo
