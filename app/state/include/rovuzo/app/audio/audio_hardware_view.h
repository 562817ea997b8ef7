// Read access to the audio hardware, as the application state needs it. The
// sound-server implementation lives in the platform layer; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo {

class AudioHardwareView {
public:
	virtual ~AudioHardwareView() = default;

	// The system default input and output devices; absent when there is none.
	virtual std::optional<std::uint32_t> defaultInputDeviceID() const = 0;
	virtual std::optional<std::uint32_t> defaultOutputDeviceID() const = 0;

	// The device's stable UID; absent when it cannot be read.
	virtual std::optional<std::string> deviceUID(std::uint32_t deviceID) const = 0;

	// The device's transport type code; absent when it cannot be read.
	virtual std::optional<std::uint32_t> transportType(std::uint32_t deviceID) const = 0;

	// A short label for a transport code: "built-in", "usb", "bluetooth", "ble",
	// "virtual", "aggregate" and others.
	virtual std::string transportTypeLabel(std::uint32_t transportType) const = 0;

protected:
	AudioHardwareView() = default;
	AudioHardwareView(const AudioHardwareView &) = default;
	AudioHardwareView &operator=(const AudioHardwareView &) = default;
};

} // namespace rovuzo
