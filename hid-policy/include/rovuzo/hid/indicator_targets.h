// Plain HID element descriptions, the elements a mute indicator write goes to,
// and which failed indicator writes take a device out of service.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace rovuzo {

struct HIDElementDescriptor {
	enum class Kind { input, output, feature };

	static constexpr std::int64_t telephonyPage = 0x0B;
	static constexpr std::int64_t phoneMuteUsage = 0x2F;
	static constexpr std::int64_t ledPage = 0x08;
	static constexpr std::int64_t ledMuteUsage = 0x09;

	std::int64_t usagePage = 0;
	std::int64_t usage = 0;
	Kind kind = Kind::input;

	bool operator==(const HIDElementDescriptor &) const = default;
};

std::string_view rawValue(HIDElementDescriptor::Kind kind);

struct MuteIndicatorTargets {
	// In write order: the first phone-mute output or feature element, then the
	// first LED mute output element. Input elements are never targets.
	static std::vector<HIDElementDescriptor> select(const std::vector<HIDElementDescriptor> &elements);
};

struct HeadsetIndicatorWritePolicy {
	enum class Indicator { mute, offHook };

	// A fatal off-hook write takes the device out of service; a mute write does not.
	static bool disablesDeviceAfterFatalWriteFailure(Indicator indicator);
};

} // namespace rovuzo
