// A settable stand-in for the audio hardware: defaults, UIDs and transports are
// plain maps; the labels follow the sound server's names for a few codes.
#pragma once

#include <rovuzo/app/audio/audio_hardware_view.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::testing_support {

class FakeAudioHardware final : public AudioHardwareView {
public:
	// Transport codes of the fake; any other code is labelled "unknown".
	static constexpr std::uint32_t kBuiltIn = 1;
	static constexpr std::uint32_t kUsb = 2;
	static constexpr std::uint32_t kBluetooth = 3;
	static constexpr std::uint32_t kBle = 4;
	static constexpr std::uint32_t kVirtual = 5;
	static constexpr std::uint32_t kAggregate = 6;
	static constexpr std::uint32_t kOther = 99;

	std::optional<std::uint32_t> defaultInput;
	std::optional<std::uint32_t> defaultOutput;
	std::map<std::uint32_t, std::string> uids;
	std::map<std::uint32_t, std::uint32_t> transports;
	// Every device id asked for a UID, in order.
	mutable std::vector<std::uint32_t> uidQueries;

	std::optional<std::uint32_t> defaultInputDeviceID() const override { return defaultInput; }
	std::optional<std::uint32_t> defaultOutputDeviceID() const override { return defaultOutput; }

	std::optional<std::string> deviceUID(std::uint32_t deviceID) const override
	{
		uidQueries.push_back(deviceID);
		const auto it = uids.find(deviceID);
		return it == uids.end() ? std::nullopt : std::optional<std::string>(it->second);
	}

	std::optional<std::uint32_t> transportType(std::uint32_t deviceID) const override
	{
		const auto it = transports.find(deviceID);
		return it == transports.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
	}

	std::string transportTypeLabel(std::uint32_t transportType) const override
	{
		switch (transportType) {
		case kBuiltIn:
			return "built-in";
		case kUsb:
			return "usb";
		case kBluetooth:
			return "bluetooth";
		case kBle:
			return "ble";
		case kVirtual:
			return "virtual";
		case kAggregate:
			return "aggregate";
		case kOther:
			return "thunderbolt";
		default:
			return "unknown";
		}
	}
};

} // namespace rovuzo::testing_support
