// Editing the audio profile list from the settings: adding a profile made
// from the devices in force, deleting and reordering (the list order is the
// priority of automatic selection), recomputing a profile's route
// capability, telling whether a profile's devices are present, and applying
// a new microphone gain of the profile in force at once. Main thread only.
#pragma once

#include <rovuzo/app/audio/audio_hardware_view.h>
#include <rovuzo/app/audio/audio_profile.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace rovuzo {

class AppState;

class AudioProfileEditor {
public:
	struct Dependencies {
		std::shared_ptr<const AudioHardwareView> hardware;
		// The capture and playback devices in force.
		std::function<std::pair<std::int64_t, std::int64_t>()> currentDevices;
		// Applies the microphone gain of an effective profile.
		std::function<void(const AudioProfile &profile, const std::string &reason)> applyMicGain;
	};

	AudioProfileEditor(std::weak_ptr<AppState> app, Dependencies deps);

	// Each change is saved; a move that changes nothing is not.
	void addAudioProfile();
	void deleteAudioProfiles(const std::set<std::size_t> &offsets);
	void moveAudioProfileUp(const std::string &id);
	void moveAudioProfileDown(const std::string &id);
	// Not saved: the settings pane saves with its other edits.
	void refreshRouteProcessingCapability(const std::string &profileId);

	// The profile's capture device among the listed ones (negative ids as
	// they are); none when it cannot be resolved.
	std::optional<std::int64_t> resolvedCaptureDeviceID(const AudioProfile &profile) const;
	// -1 / -2: the system default exists and is alive; otherwise the device is
	// listed and, for real devices, alive.
	bool isCaptureDeviceAvailable(std::int64_t id) const;
	bool isPlaybackDeviceAvailable(std::int64_t id) const;

	void reapplyMicGainIfSelected(const std::string &profileId, const std::string &reason);

private:
	void move(const std::string &id, int step);

	std::weak_ptr<AppState> app_;
	Dependencies deps_;
};

} // namespace rovuzo
