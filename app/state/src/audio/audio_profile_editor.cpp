/*
 * Edits the audio profile list held in the app state and answers questions about the devices those
 * profiles name. Each editing method locks the weak app pointer, gives up if the app is gone,
 * copies the list, changes the copy and sets the whole list back. Adding, deleting and moving also
 * save the configuration; a capability refresh does not. The device queries weigh the app's device
 * lists against what the platform audio hardware reports at that moment.
 */
#include <rovuzo/app/audio/audio_profile_editor.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/core/audio/audio_route_processing.h>
#include <rovuzo/platform/audio_hardware.h>

#include <algorithm>
#include <vector>

namespace rovuzo {

namespace {

std::optional<std::string> listedName(const std::vector<SoundDevice> &list, std::int64_t id)
{
	for (const auto &d : list)
		if (d.id == id)
			return d.name;
	return std::nullopt;
}

bool listed(const std::vector<SoundDevice> &list, std::int64_t id)
{
	return std::any_of(list.begin(), list.end(), [id](const SoundDevice &d) { return d.id == id; });
}

// Negative ids name no hardware device, so they pass without a hardware query. The upper bound is
// tested before the cast because a larger id would wrap onto another device: 4294967297 would turn
// into 1.
bool aliveIfReal(std::int64_t id)
{
	if (id < 0)
		return true;
	return id <= std::int64_t(UINT32_MAX) && platform::AudioHardware::isDeviceAlive(static_cast<std::uint32_t>(id));
}

} // namespace

AudioProfileEditor::AudioProfileEditor(std::weak_ptr<AppState> app, Dependencies deps)
    : app_(std::move(app)), deps_(std::move(deps))
{
}

// Builds the profile from the devices in use now and stores UID and name next to each id, the
// three values that resolvedCaptureDeviceID later passes on to find a device again. The selected
// profile is left as it was.
void AudioProfileEditor::addAudioProfile()
{
	auto a = app_.lock();
	if (!a)
		return;
	auto profiles = a->audioProfiles.get();
	const auto [capture, playback] = deps_.currentDevices();
	AudioProfile p;
	p.id = Uuid::random().string();
	// The number comes from the list size, so it is a label and not a key: with profiles 1, 2 and
	// 3, deleting the first makes the next one "Profile 3" too. Lookups go by the random id.
	p.name = "Profile " + std::to_string(profiles.size() + 1);
	p.captureDevice = capture;
	p.playbackDevice = playback;
	p.captureDeviceName = listedName(a->captureDevices.get(), capture);
	p.playbackDeviceName = listedName(a->playbackDevices.get(), playback);
	const auto uidOf = [&](std::int64_t id) -> std::optional<std::string> {
		if (id < 0 || id > std::int64_t(UINT32_MAX))
			return std::nullopt;
		return deps_.hardware->deviceUID(static_cast<std::uint32_t>(id));
	};
	p.captureDeviceUID = uidOf(capture);
	p.playbackDeviceUID = uidOf(playback);
	// Reads the UIDs and names, so it has to run after they are filled in.
	p.routeAcousticCapability = AudioRouteProcessingPolicy::migratedCapability(
		std::nullopt, p.captureDeviceUID, p.playbackDeviceUID, p.captureDeviceName, p.playbackDeviceName);
	profiles.push_back(std::move(p));
	a->audioProfiles.set(std::move(profiles));
	a->saveConfiguration();
}

// Offsets are positions in the list as it stands on entry. Filtering an unchanged copy keeps them
// valid throughout: {0, 2} on A, B, C, D leaves B, D. Offsets past the end match nothing.
void AudioProfileEditor::deleteAudioProfiles(const std::set<std::size_t> &offsets)
{
	auto a = app_.lock();
	if (!a)
		return;
	const auto before = a->audioProfiles.get();
	std::vector<AudioProfile> kept;
	for (std::size_t i = 0; i < before.size(); ++i)
		if (!offsets.contains(i))
			kept.push_back(before[i]);
	const std::string selected = a->selectedProfileId.get();
	// The automatic selection is not a profile id, so it needs its own test; without it every
	// deletion would count as losing the selection.
	const bool selectionKept =
		selected == kAutomaticProfileSelection ||
		std::any_of(kept.begin(), kept.end(), [&](const auto &p) { return p.id == selected; });
	a->audioProfiles.set(std::move(kept));
	if (!selectionKept)
		a->selectedProfileId.set(std::string(kAutomaticProfileSelection));
	a->saveConfiguration();
}

void AudioProfileEditor::move(const std::string &id, int step)
{
	auto a = app_.lock();
	if (!a)
		return;
	auto profiles = a->audioProfiles.get();
	const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto &p) { return p.id == id; });
	if (it == profiles.end())
		return;
	const auto index = static_cast<std::ptrdiff_t>(it - profiles.begin());
	// Signed arithmetic lets the first profile moved up give -1, which the range check rejects; an
	// unsigned index would wrap. A rejected move neither sets the list nor saves.
	const auto other = index + step;
	if (other < 0 || other >= static_cast<std::ptrdiff_t>(profiles.size()))
		return;
	std::swap(profiles[static_cast<std::size_t>(index)], profiles[static_cast<std::size_t>(other)]);
	a->audioProfiles.set(std::move(profiles));
	a->saveConfiguration();
}

void AudioProfileEditor::moveAudioProfileUp(const std::string &id)
{
	move(id, -1);
}

void AudioProfileEditor::moveAudioProfileDown(const std::string &id)
{
	move(id, 1);
}

// Recomputes the capability from the UIDs and names stored in the profile, so those must be up to
// date before the call. An unknown id changes nothing.
void AudioProfileEditor::refreshRouteProcessingCapability(const std::string &profileId)
{
	auto a = app_.lock();
	if (!a)
		return;
	auto profiles = a->audioProfiles.get();
	const auto it =
		std::find_if(profiles.begin(), profiles.end(), [&](const auto &p) { return p.id == profileId; });
	if (it == profiles.end())
		return;
	it->routeAcousticCapability = AudioRouteProcessingPolicy::capabilityForSelectedRoute(
		it->captureDeviceUID, it->playbackDeviceUID, it->captureDeviceName, it->playbackDeviceName);
	a->audioProfiles.set(std::move(profiles));
}

// Negative ids come back unchanged, even when the app is gone. Otherwise an empty result means
// that the app is gone or that the policy found no device.
std::optional<std::int64_t> AudioProfileEditor::resolvedCaptureDeviceID(const AudioProfile &profile) const
{
	if (profile.captureDevice < 0)
		return profile.captureDevice;
	auto a = app_.lock();
	if (!a)
		return std::nullopt;
	const auto devices = a->captureDevices.get();
	return AudioDeviceRouteResolutionPolicy::resolvedDeviceID(profile.captureDevice, profile.captureDeviceUID,
		profile.captureDeviceName, devices, [](const std::string &uid) -> std::optional<std::int64_t> {
			if (auto id = platform::AudioHardware::inputDeviceID(uid))
				return std::int64_t(*id);
			return std::nullopt;
		});
}

// The system default is looked up afresh on each call and needs no app state. Other ids must be in
// the app's capture list and, if not negative, also be alive.
bool AudioProfileEditor::isCaptureDeviceAvailable(std::int64_t id) const
{
	if (id == kSystemDefaultInputDevice) {
		const auto device = platform::AudioHardware::defaultInputDeviceID();
		return device && platform::AudioHardware::isDeviceAlive(*device);
	}
	auto a = app_.lock();
	return a && listed(a->captureDevices.get(), id) && aliveIfReal(id);
}

bool AudioProfileEditor::isPlaybackDeviceAvailable(std::int64_t id) const
{
	if (id == kSystemDefaultOutputDevice) {
		const auto device = platform::AudioHardware::defaultOutputDeviceID();
		return device && platform::AudioHardware::isDeviceAlive(*device);
	}
	auto a = app_.lock();
	return a && listed(a->playbackDevices.get(), id) && aliveIfReal(id);
}

void AudioProfileEditor::reapplyMicGainIfSelected(const std::string &profileId, const std::string &reason)
{
	auto a = app_.lock();
	if (!a)
		return;
	// The comparison uses the id of the profile returned here, not the selection string, which may
	// be the automatic marker. Edits to a profile that is not in force therefore leave the
	// microphone gain alone.
	const AudioProfile inForce = audioProfile(a->audioProfiles.get(), a->selectedProfileId.get());
	if (inForce.id != profileId)
		return;
	const auto [capture, playback] = deps_.currentDevices();
	deps_.applyMicGain(inForce.effective(capture, playback, *deps_.hardware), reason);
}

} // namespace rovuzo
