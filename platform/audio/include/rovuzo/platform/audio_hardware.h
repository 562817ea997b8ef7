// Synchronous access to the audio devices: the device list, the defaults,
// names, UIDs, liveness, transport, timing facts and volumes.
//
// Every operation asks the device provider afresh and caches nothing. Reads
// made on the main thread (the thread serving the main queue given to
// setMainQueue) are timed; the outermost one that takes
// longer than 100 ms is reported as the diagnostic event
// "audio.core_audio.main_thread.wait" (category "audio.device").
#pragma once

#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/json.h>
#include <rovuzo/platform/audio_device_provider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovuzo::platform {

// The names of the timed reads.
enum class CoreAudioRead {
	defaultInputDevice,
	defaultOutputDevice,
	deviceList,
	deviceForName,
	deviceForUID,
	deviceName,
	deviceUID,
	deviceAlive,
	transportType,
	sampleRate,
	bufferFrameSize,
	latency,
	safetyOffset,
	volume,
	volumeRestore,
};

inline constexpr EnumCase<CoreAudioRead> kCoreAudioReadCases[] = {
	{CoreAudioRead::defaultInputDevice, "defaultInputDevice"},
	{CoreAudioRead::defaultOutputDevice, "defaultOutputDevice"},
	{CoreAudioRead::deviceList, "deviceList"},
	{CoreAudioRead::deviceForName, "deviceForName"},
	{CoreAudioRead::deviceForUID, "deviceForUID"},
	{CoreAudioRead::deviceName, "deviceName"},
	{CoreAudioRead::deviceUID, "deviceUID"},
	{CoreAudioRead::deviceAlive, "deviceAlive"},
	{CoreAudioRead::transportType, "transportType"},
	{CoreAudioRead::sampleRate, "sampleRate"},
	{CoreAudioRead::bufferFrameSize, "bufferFrameSize"},
	{CoreAudioRead::latency, "latency"},
	{CoreAudioRead::safetyOffset, "safetyOffset"},
	{CoreAudioRead::volume, "volume"},
	{CoreAudioRead::volumeRestore, "volumeRestore"},
};
inline constexpr EnumTable<CoreAudioRead> kCoreAudioReads{kCoreAudioReadCases};

class AudioHardware {
public:
	AudioHardware() = delete;

	// The provider every operation and the monitors use by default: PulseAudio
	// on the default server, created on first use. Replaceable at any time
	// (tests, or NullAudioDeviceProvider when there is no sound server).
	static std::shared_ptr<AudioDeviceProvider> provider();
	static void setProvider(std::shared_ptr<AudioDeviceProvider> provider);

	// The main queue whose thread counts as the main thread for the slow-read
	// reports (MainQueue::isCurrent decides); none: no read is timed.
	static void setMainQueue(std::shared_ptr<const MainQueue> queue);

	// Devices with a name and at least one channel, in the provider's order.
	static std::vector<SoundDevice> allSoundDevices();

	static std::optional<std::uint32_t> defaultInputDeviceID();
	static std::optional<std::uint32_t> defaultOutputDeviceID();
	// The device whose volume stands for the default input (a monitor source
	// when that is the default; see AudioDeviceProvider::defaultVolumeDevice).
	static std::optional<std::uint32_t> defaultInputVolumeDeviceID();
	static std::optional<std::string> defaultInputDeviceName();
	static std::optional<std::string> defaultOutputDeviceName();

	static std::optional<std::string> deviceName(std::uint32_t deviceID);
	static std::optional<std::string> deviceUID(std::uint32_t deviceID);
	static bool isDeviceAlive(std::uint32_t deviceID);
	static std::optional<std::uint32_t> transportType(std::uint32_t deviceID);
	// "built-in", "usb", "bluetooth", "ble", "virtual", "aggregate", ...; any
	// other code as "0x" and eight lower-case hexadecimal digits.
	static std::string transportTypeLabel(std::uint32_t transportType);

	static std::optional<double> sampleRate(std::uint32_t deviceID);
	// The default output device's nominal rate in whole Hz, else 48000.
	static std::uint32_t defaultSampleRate();
	// The nominal rate of the first device whose name holds the text.
	static std::optional<double> sampleRateOfDeviceNameContaining(std::string_view text);
	static std::optional<std::uint32_t> bufferFrameSize(std::uint32_t deviceID);
	static std::optional<std::uint32_t> latencyFrames(std::uint32_t deviceID, DeviceVolumeScope scope);
	static std::optional<std::uint32_t> safetyOffsetFrames(std::uint32_t deviceID, DeviceVolumeScope scope);

	// Exact, case-sensitive UID match; the input/output forms take only a
	// device with channels on that side.
	static std::optional<std::uint32_t> deviceID(std::string_view forUID);
	static std::optional<std::uint32_t> inputDeviceID(std::string_view forUID);
	static std::optional<std::uint32_t> outputDeviceID(std::string_view forUID);

	// Case-insensitive name match: first exactly, then as a fragment.
	static std::optional<std::uint32_t> deviceIDNamed(std::string_view name);
	static std::optional<std::uint32_t> inputDeviceIDNamed(std::string_view name);
	static std::optional<std::uint32_t> outputDeviceIDNamed(std::string_view name);

	// The timing facts of one device for one side.
	struct TimingSnapshot {
		std::uint32_t deviceID = 0;
		std::optional<std::string> name{};
		std::optional<std::string> uid{};
		bool isAlive = false;
		std::optional<std::uint32_t> transportType{};
		std::optional<double> sampleRate{};
		std::optional<std::uint32_t> bufferFrameSize{};
		std::optional<std::uint32_t> latencyFrames{};
		std::optional<std::uint32_t> safetyOffsetFrames{};

		TimingSnapshot() = default;
		// Eight separate timed reads; `scope` serves the latency and safety
		// offset only.
		TimingSnapshot(std::uint32_t deviceID, DeviceVolumeScope scope);

		// One log line; "n/a" for every absent value.
		std::string debugDescription(DeviceVolumeScope scope) const;

		friend bool operator==(const TimingSnapshot &, const TimingSnapshot &) = default;
	};

	// Volumes: element 0 is the master volume, 1 to 8 the channels.
	static std::optional<float> volumeScalar(std::uint32_t deviceID, DeviceVolumeScope scope);
	// Clamps to 0...1; true when at least one write succeeded.
	static bool setVolumeScalar(std::uint32_t deviceID, DeviceVolumeScope scope, float volume);
	static bool isVolumeSettable(std::uint32_t deviceID, DeviceVolumeScope scope);

	struct OutputVolumeSnapshot {
		std::string deviceUID; // never empty
		std::string name;      // the device's name then, or the UID
		float volume = 0;

		friend bool operator==(const OutputVolumeSnapshot &, const OutputVolumeSnapshot &) = default;
	};

	struct OutputVolumeRestoreResult {
		// The volume had risen enough and was set back to the snapshot's.
		struct Restored {
			std::uint32_t deviceID = 0;
			std::string name;
			float from = 0;
			float to = 0;
			friend bool operator==(const Restored &, const Restored &) = default;
		};
		// It had not risen by the minimum increase; nothing was written.
		struct Unchanged {
			std::uint32_t deviceID = 0;
			std::string name;
			float current = 0;
			float baseline = 0;
			friend bool operator==(const Unchanged &, const Unchanged &) = default;
		};
		// No output device with the snapshot's UID is present.
		struct Unavailable {
			OutputVolumeSnapshot snapshot;
			friend bool operator==(const Unavailable &, const Unavailable &) = default;
		};
		// The device is present but its volume is unreadable, not settable,
		// or the write failed.
		struct Failed {
			std::optional<std::uint32_t> deviceID;
			OutputVolumeSnapshot snapshot;
			friend bool operator==(const Failed &, const Failed &) = default;
		};

		std::variant<Restored, Unchanged, Unavailable, Failed> value;

		friend bool operator==(const OutputVolumeRestoreResult &, const OutputVolumeRestoreResult &) = default;
	};

	static std::optional<OutputVolumeSnapshot> captureOutputVolumeSnapshot(std::uint32_t deviceID);
	static OutputVolumeRestoreResult restoreOutputVolumeIfNeeded(
		const OutputVolumeSnapshot &snapshot, float minimumIncrease);

	// The slow-read rule: the whole milliseconds to report for a timed read
	// of `elapsedNanoseconds`, or none when it was not slow.
	static std::optional<std::int64_t> slowReadMilliseconds(std::uint64_t elapsedNanoseconds);
};

} // namespace rovuzo::platform
