// A device provider that answers from a snapshot of another provider, so a
// read never waits for the sound server.
//
// Invariant: every read except the volumes is answered from the latest
// snapshot of the wrapped provider: its device list, the two defaults, the
// two default-volume devices and each listed device's facts. A device that
// is not in the snapshot reads as gone (absent, false). The snapshot is taken
// on `queue`: first when the provider starts, then each time the wrapped
// provider reports that the device list or a default changed (it does so
// after a lost connection too). A burst of reports gives one new snapshot.
#pragma once

#include <rovuzo/platform/audio_device_provider.h>

#include <atomic>
#include <memory>

namespace rovuzo::platform {

class CachingAudioDeviceProvider final : public AudioDeviceProvider {
public:
	enum class Start { now, onStart };

	// Returns at once; on `queue` it then listens to the wrapped provider's
	// device list and defaults and takes the first snapshot, at once or, with
	// Start::onStart, once start() is called. A read made before a snapshot
	// exists takes one in place.
	CachingAudioDeviceProvider(std::shared_ptr<AudioDeviceProvider> wrapped, std::shared_ptr<SerialQueue> queue,
		Start when = Start::now);
	// Stops listening; a snapshot being taken then is dropped. Ends the
	// queue when the provider held its last reference.
	~CachingAudioDeviceProvider() override;
	CachingAudioDeviceProvider(const CachingAudioDeviceProvider &) = delete;
	CachingAudioDeviceProvider &operator=(const CachingAudioDeviceProvider &) = delete;

	// Starts listening and the first snapshot on the queue, if not started
	// yet; from any thread.
	void start();

	// How many snapshots were taken so far.
	std::size_t snapshots() const;

	std::vector<std::uint32_t> deviceIDs() override;
	std::optional<std::uint32_t> defaultDevice(DeviceVolumeScope scope) override;
	std::optional<std::uint32_t> defaultVolumeDevice(DeviceVolumeScope scope) override;
	std::optional<std::string> name(std::uint32_t device) override;
	std::optional<std::string> uid(std::uint32_t device) override;
	bool isHidden(std::uint32_t device) override;
	bool isAlive(std::uint32_t device) override;
	std::optional<std::uint32_t> transportType(std::uint32_t device) override;
	std::optional<double> nominalSampleRate(std::uint32_t device) override;
	std::optional<std::uint32_t> bufferFrameSize(std::uint32_t device) override;
	std::optional<std::uint32_t> latencyFrames(std::uint32_t device, DeviceVolumeScope scope) override;
	std::optional<std::uint32_t> safetyOffsetFrames(std::uint32_t device, DeviceVolumeScope scope) override;
	bool hasChannels(std::uint32_t device, DeviceVolumeScope scope) override;

	// Volumes are read and written on the wrapped provider.
	bool hasVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	std::optional<float> volume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	bool isVolumeSettable(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	bool setVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element, float value) override;

	// Listeners on the system object's device list and defaults run after
	// the snapshot that follows the change is in place; the others are the
	// wrapped provider's.
	void addListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		std::shared_ptr<const Listener> listener) override;
	void removeListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		const std::shared_ptr<const Listener> &listener) override;

	struct State;

private:
	std::shared_ptr<State> state_;
	std::atomic<bool> started_{false};
	// Last: its thread ends before the state goes.
	std::shared_ptr<SerialQueue> queue_;
};

} // namespace rovuzo::platform
