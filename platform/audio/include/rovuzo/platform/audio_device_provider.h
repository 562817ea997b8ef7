// The device facts that AudioHardware and the audio monitors read, behind one
// interface: the PulseAudio provider on a running system, an empty one when
// there is no sound server, and in-memory ones in tests.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::platform {

// The input or output side of a device property.
enum class DeviceVolumeScope { input, output };

// "input" or "output".
const char *deviceVolumeScopeText(DeviceVolumeScope scope);

// Four-character codes, read as big-endian 32-bit values.
constexpr std::uint32_t fourCharCode(const char (&code)[5])
{
	return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
	       (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Object ids: 0 is "no device"; the system object holds the device list and
// the two defaults. Devices get ids from 2 upwards.
inline constexpr std::uint32_t kAudioObjectUnknown = 0;
inline constexpr std::uint32_t kAudioObjectSystemObject = 1;

// Property scopes and the selectors a listener can watch.
inline constexpr std::uint32_t kAudioScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioScopeInput = fourCharCode("inpt");
inline constexpr std::uint32_t kAudioScopeOutput = fourCharCode("outp");
inline constexpr std::uint32_t kAudioSelectorDevices = fourCharCode("dev#");
inline constexpr std::uint32_t kAudioSelectorDefaultInputDevice = fourCharCode("dIn ");
inline constexpr std::uint32_t kAudioSelectorDefaultOutputDevice = fourCharCode("dOut");
inline constexpr std::uint32_t kAudioSelectorVolumeScalar = fourCharCode("volm");
// Element 0 is a device's master volume, 1 to 8 its channels.
inline constexpr std::uint32_t kAudioElementMain = 0;
inline constexpr std::uint32_t kAudioMaxChannelElement = 8;

constexpr std::uint32_t scopeCode(DeviceVolumeScope scope)
{
	return scope == DeviceVolumeScope::input ? kAudioScopeInput : kAudioScopeOutput;
}

// Transport type codes.
inline constexpr std::uint32_t kAudioTransportUnknown = 0;
inline constexpr std::uint32_t kAudioTransportBuiltIn = fourCharCode("bltn");
inline constexpr std::uint32_t kAudioTransportUSB = fourCharCode("usb ");
inline constexpr std::uint32_t kAudioTransportBluetooth = fourCharCode("blue");
inline constexpr std::uint32_t kAudioTransportBluetoothLE = fourCharCode("blea");
inline constexpr std::uint32_t kAudioTransportFireWire = fourCharCode("1394");
inline constexpr std::uint32_t kAudioTransportHDMI = fourCharCode("hdmi");
inline constexpr std::uint32_t kAudioTransportDisplayPort = fourCharCode("dprt");
inline constexpr std::uint32_t kAudioTransportPCI = fourCharCode("pci ");
inline constexpr std::uint32_t kAudioTransportVirtual = fourCharCode("virt");
inline constexpr std::uint32_t kAudioTransportAggregate = fourCharCode("grup");
inline constexpr std::uint32_t kAudioTransportAirPlay = fourCharCode("airp");
inline constexpr std::uint32_t kAudioTransportAVB = fourCharCode("eavb");
inline constexpr std::uint32_t kAudioTransportThunderbolt = fourCharCode("thun");

// What a listener watches on an object.
struct AudioPropertyAddress {
	std::uint32_t selector = 0;
	std::uint32_t scope = kAudioScopeGlobal;
	std::uint32_t element = kAudioElementMain;

	friend bool operator==(const AudioPropertyAddress &, const AudioPropertyAddress &) = default;
};

// Every read is synchronous and never fails towards the caller: what cannot be
// read is absent, false or empty. Implementations are callable from any thread.
class AudioDeviceProvider {
public:
	using Listener = std::function<void()>;

	virtual ~AudioDeviceProvider() = default;

	// The devices in the provider's order; empty when the list cannot be read.
	virtual std::vector<std::uint32_t> deviceIDs() = 0;
	// The system default device of one side; absent when there is none or it
	// cannot be read.
	virtual std::optional<std::uint32_t> defaultDevice(DeviceVolumeScope scope) = 0;
	// The device whose volume stands for the side's default: the default
	// device, and also a hidden one when the platform made it the default (a
	// null sink's monitor as the only source).
	virtual std::optional<std::uint32_t> defaultVolumeDevice(DeviceVolumeScope scope)
	{
		return defaultDevice(scope);
	}

	virtual std::optional<std::string> name(std::uint32_t device) = 0;
	virtual std::optional<std::string> uid(std::uint32_t device) = 0;
	// A device the platform keeps for its own use, left out of device lists and
	// name lookups (PulseAudio's monitor sources).
	virtual bool isHidden(std::uint32_t device) = 0;
	virtual bool isAlive(std::uint32_t device) = 0;
	virtual std::optional<std::uint32_t> transportType(std::uint32_t device) = 0;
	virtual std::optional<double> nominalSampleRate(std::uint32_t device) = 0;
	virtual std::optional<std::uint32_t> bufferFrameSize(std::uint32_t device) = 0;
	virtual std::optional<std::uint32_t> latencyFrames(std::uint32_t device, DeviceVolumeScope scope) = 0;
	virtual std::optional<std::uint32_t> safetyOffsetFrames(std::uint32_t device, DeviceVolumeScope scope) = 0;
	// At least one channel on that side.
	virtual bool hasChannels(std::uint32_t device, DeviceVolumeScope scope) = 0;

	// The volume scalar (0.0 to 1.0) of one element on one side.
	virtual bool hasVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) = 0;
	virtual std::optional<float> volume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) = 0;
	virtual bool isVolumeSettable(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element) = 0;
	virtual bool setVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element, float value) = 0;

	// Runs `listener` on `queue` whenever the property at `address` of
	// `object` changes, until the same object, address, queue and listener are
	// removed. Nothing runs on the queue once removeListener() has returned.
	virtual void addListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		std::shared_ptr<const Listener> listener) = 0;
	virtual void removeListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		const std::shared_ptr<const Listener> &listener) = 0;

protected:
	AudioDeviceProvider() = default;
	AudioDeviceProvider(const AudioDeviceProvider &) = default;
	AudioDeviceProvider &operator=(const AudioDeviceProvider &) = default;
};

// No sound server: no devices, nothing readable, nothing ever changes.
class NullAudioDeviceProvider final : public AudioDeviceProvider {
public:
	std::vector<std::uint32_t> deviceIDs() override { return {}; }
	std::optional<std::uint32_t> defaultDevice(DeviceVolumeScope) override { return std::nullopt; }
	std::optional<std::string> name(std::uint32_t) override { return std::nullopt; }
	std::optional<std::string> uid(std::uint32_t) override { return std::nullopt; }
	bool isHidden(std::uint32_t) override { return false; }
	bool isAlive(std::uint32_t) override { return false; }
	std::optional<std::uint32_t> transportType(std::uint32_t) override { return std::nullopt; }
	std::optional<double> nominalSampleRate(std::uint32_t) override { return std::nullopt; }
	std::optional<std::uint32_t> bufferFrameSize(std::uint32_t) override { return std::nullopt; }
	std::optional<std::uint32_t> latencyFrames(std::uint32_t, DeviceVolumeScope) override { return std::nullopt; }
	std::optional<std::uint32_t> safetyOffsetFrames(std::uint32_t, DeviceVolumeScope) override
	{
		return std::nullopt;
	}
	bool hasChannels(std::uint32_t, DeviceVolumeScope) override { return false; }
	bool hasVolume(std::uint32_t, DeviceVolumeScope, std::uint32_t) override { return false; }
	std::optional<float> volume(std::uint32_t, DeviceVolumeScope, std::uint32_t) override { return std::nullopt; }
	bool isVolumeSettable(std::uint32_t, DeviceVolumeScope, std::uint32_t) override { return false; }
	bool setVolume(std::uint32_t, DeviceVolumeScope, std::uint32_t, float) override { return false; }
	void addListener(
		std::uint32_t, const AudioPropertyAddress &, SerialQueue &, std::shared_ptr<const Listener>) override
	{
	}
	void removeListener(std::uint32_t, const AudioPropertyAddress &, SerialQueue &,
		const std::shared_ptr<const Listener> &) override
	{
	}
};

} // namespace rovuzo::platform
