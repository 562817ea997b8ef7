// Audio devices on a PulseAudio server (or PipeWire's PulseAudio service).
#pragma once

#include <rovuzo/platform/audio_device_provider.h>

#include <chrono>
#include <memory>
#include <string>

namespace rovuzo::platform {

// Sinks are output devices and sources input devices, each with its own id;
// sinks come first in the device list. A source that monitors a sink is
// hidden. The UID is the sink's or source's name, the device name its
// description. Element 0 of the volume is the loudest channel (setting it
// keeps the balance), elements 1 to 8 the channels in the device's channel
// map; scalars are the server's volume over its 100% level, read as at most
// 1.0.
//
// Ids are handed out per process, starting at 2, and are never reused: a
// device that goes away, or the whole server after a lost connection, comes
// back with a new id.
//
// One threaded main loop serves all calls. The connection is made on first
// use and again after it was lost; every call waits at most `timeout` for the
// server (connecting included), so a hung server costs a caller that much
// and no more (after a wait of any provider of the process ran out, one call
// a second waits at most 50 ms and the others give up at once, until the
// server answers again). While listeners are registered and the connection is down,
// it is retried every second and device-list listeners are told when it
// comes back or goes away.
class PulseAudioDeviceProvider final : public AudioDeviceProvider {
public:
	struct Options {
		// The server to connect to; empty for the default (PULSE_SERVER,
		// the user's runtime folder, ...).
		std::string server{};
		std::chrono::milliseconds timeout{1000};
		std::string applicationName{"Rovuzo"};
	};

	PulseAudioDeviceProvider();
	explicit PulseAudioDeviceProvider(Options options);
	~PulseAudioDeviceProvider() override;
	PulseAudioDeviceProvider(const PulseAudioDeviceProvider &) = delete;
	PulseAudioDeviceProvider &operator=(const PulseAudioDeviceProvider &) = delete;

	// Whether the connection to the server is up now (connecting if needed).
	bool isConnected();
	// True once a wait for the server ran out, until the server answers a
	// wait again; meanwhile one call a second of every provider waits at most
	// 50 ms and the others give up at once.
	bool serverSilent() const;
	// Whether any provider of the process has a server that stopped answering.
	static bool anyServerSilent();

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
	bool hasVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	std::optional<float> volume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	bool isVolumeSettable(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) override;
	bool setVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element, float value) override;
	void addListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		std::shared_ptr<const Listener> listener) override;
	void removeListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		const std::shared_ptr<const Listener> &listener) override;

	// The transport code for a device's properties (device.bus,
	// device.form_factor, device.api, device.class, device.profile.name).
	struct TransportProperties {
		std::string bus, formFactor, api, deviceClass, profileName;
	};
	static std::uint32_t transportFromProperties(const TransportProperties &properties);

	struct Impl;

private:
	std::optional<std::uint32_t> serverDefault(DeviceVolumeScope scope, bool monitors);
	std::unique_ptr<Impl> impl_;
};

} // namespace rovuzo::platform
