// What the main window's gain panel shows and logs: which device a slider
// controls, its percent, its titles, and which changes are worth a log line.
#pragma once

#include <rovuzo/core/audio/sound_device.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The device a gain slider controls.
struct GainTarget {
	std::uint32_t deviceID = 0;
	std::string name;
	bool operator==(const GainTarget &) const = default;
};

// The device facts a target needs, read from the sound server.
struct GainDeviceLookup {
	std::function<std::optional<std::uint32_t>()> defaultDevice;
	std::function<std::optional<std::string>(std::uint32_t)> deviceName;
};

// `defaultSelection` is -1 for the input side, -2 for the output side. The
// system default resolves to that device ("System Default" when nameless); a
// device id keeps its listed name, else the server's name; a device without a
// name, or any other negative selection, has no target.
std::optional<GainTarget> resolveGainTarget(std::int64_t selection, std::int64_t defaultSelection,
	const std::vector<SoundDevice> &devices, const GainDeviceLookup &lookup);

// A volume scalar as a slider percent: 0 without a reading, held to 0…100.
double gainPercent(std::optional<float> scalar);
// The whole percent that the slider, its texts and the log lines show: the
// nearest one, as the server's volume steps read back a set value a little
// below or above it.
int wholePercent(double percent);

enum class GainSide { mic, output };

struct GainSliderLook {
	std::string title;              // "Mic Gain (USB Mic)"
	std::string accessibilityLabel; // "Mic Gain, USB Mic"
	std::string accessibilityValue; // "42 percent"
	std::string percentText;        // "42%"
	bool enabled = false;
	bool showsUnsupported = false; // "Not supported for this device."
	bool operator==(const GainSliderLook &) const = default;
};
GainSliderLook gainSliderLook(GainSide side, const std::string &targetName, double percent, bool supported);

// The line logged when a reading replaces the previous one; none when the
// change is not worth one (same device, under 3 points).
std::optional<std::string> gainReadingLogLine(GainSide side, std::optional<std::uint32_t> previousID,
	double previousPercent, const std::optional<GainTarget> &target, double percent);

// The lines around a slider write.
std::string gainSetRequestedLine(GainSide side, std::uint32_t id, const std::string &name, double percent);
std::string gainSetAppliedLine(GainSide side, std::uint32_t id, const std::string &name, double percent);
std::string gainSetFailedLine(GainSide side);

} // namespace rovuzo
