/*
 * Holds the rules for showing and logging device gain, as functions that keep no state of their
 * own. resolveGainTarget turns a user's selection into a device id and name, gainPercent turns a
 * hardware scalar into a percentage, and the remaining functions turn these results into slider
 * texts and log lines. Displayed percentages go through wholePercent, so the slider and the log
 * round alike.
 */
#include <rovuzo/app/audio/device_gain_rules.h>

#include <algorithm>
#include <cmath>

namespace rovuzo {

namespace {

const char *sideWord(GainSide side)
{
	return side == GainSide::mic ? "mic" : "output";
}

std::string percentInt(double p)
{
	return std::to_string(wholePercent(p));
}

} // namespace

int wholePercent(double percent)
{
	// The negated test also catches NaN, which compares false with everything and so gives 0. In
	// between, halves round up: 42.5 becomes 43 and 0.4 becomes 0.
	if (!(percent > 0))
		return 0;
	if (percent >= 100)
		return 100;
	return static_cast<int>(std::lround(percent));
}

std::optional<GainTarget> resolveGainTarget(std::int64_t selection, std::int64_t defaultSelection,
	const std::vector<SoundDevice> &devices, const GainDeviceLookup &lookup)
{
	// The default selection is tested before the range check, so its marker value may lie outside
	// the range of device ids. A missing default device gives no target, while a missing name only
	// falls back to a fixed text.
	if (selection == defaultSelection) {
		auto id = lookup.defaultDevice ? lookup.defaultDevice() : std::nullopt;
		if (!id)
			return std::nullopt;
		auto name = lookup.deviceName ? lookup.deviceName(*id) : std::nullopt;
		return GainTarget{*id, name.value_or("System Default")};
	}
	if (selection < 0 || selection > std::int64_t(UINT32_MAX))
		return std::nullopt;
	const auto id = static_cast<std::uint32_t>(selection);
	std::string name;
	auto listed =
		std::find_if(devices.begin(), devices.end(), [&](const SoundDevice &d) { return d.id == selection; });
	// The lookup is asked only when the device is not in the list. A listed device with an empty
	// name therefore gives no target, as does an unlisted one whose name cannot be found.
	if (listed != devices.end())
		name = listed->name;
	else if (lookup.deviceName)
		name = lookup.deviceName(id).value_or("");
	if (name.empty())
		return std::nullopt;
	return GainTarget{id, name};
}

double gainPercent(std::optional<float> scalar)
{
	if (!scalar)
		return 0;
	float p = *scalar * 100.0f;
	// Written as a negation so that NaN ends up as 0 along with negative values. The result is not
	// rounded: 0.425 stays about 42.5, which lets gainReadingLogLine compare finer steps than it
	// prints.
	if (!(p >= 0))
		return 0;
	if (p >= 100)
		return 100;
	return p;
}

GainSliderLook gainSliderLook(GainSide side, const std::string &name, double percent, bool supported)
{
	const std::string base = side == GainSide::mic ? "Mic Gain" : "Output Volume";
	GainSliderLook look;
	// The visible title puts the device name in brackets and the accessibility label puts it after
	// a comma. Without a name both are the bare base text. The percentage is filled in even when
	// the control is unsupported.
	look.title = name.empty() ? base : base + " (" + name + ")";
	look.accessibilityLabel = name.empty() ? base : base + ", " + name;
	look.accessibilityValue = percentInt(percent) + " percent";
	look.percentText = percentInt(percent) + "%";
	look.enabled = supported;
	look.showsUnsupported = !supported;
	return look;
}

// Picks at most one line per reading: a change of level on the same device, a target that was
// cleared, or a new target. With no previous device and no target there is nothing to log.
std::optional<std::string> gainReadingLogLine(GainSide side, std::optional<std::uint32_t> previousID,
	double previousPercent, const std::optional<GainTarget> &target, double percent)
{
	const std::string s = sideWord(side);
	if (previousID && target && target->deviceID == *previousID) {
		// The unrounded values are compared. A move from 40.6 to 43.4 is 2.8 and stays silent,
		// while 40 to 43 is exactly 3 and is logged.
		if (std::fabs(percent - previousPercent) >= 3)
			return "Device gain observed (" + s + ") id=" + std::to_string(target->deviceID) +
			       " name=" + target->name + " " + percentInt(previousPercent) + "% -> " +
			       percentInt(percent) + "%";
		return std::nullopt;
	}
	if (previousID && !target)
		return "Device gain target (" + s + ") cleared";
	if (target)
		return "Device gain target (" + s + ") id=" + std::to_string(target->deviceID) +
		       " name=" + target->name;
	return std::nullopt;
}

std::string gainSetRequestedLine(GainSide side, std::uint32_t id, const std::string &name, double percent)
{
	return std::string("Device gain set requested (") + sideWord(side) + ") deviceID=" + std::to_string(id) +
	       " name=" + name + " percent=" + percentInt(percent);
}

std::string gainSetAppliedLine(GainSide side, std::uint32_t id, const std::string &name, double percent)
{
	return std::string("Device gain set applied (") + sideWord(side) + ") deviceID=" + std::to_string(id) +
	       " name=" + name + " percent=" + percentInt(percent);
}

std::string gainSetFailedLine(GainSide side)
{
	return side == GainSide::mic ? "Mic gain set failed route=selected-input"
				     : "Output volume set failed route=selected-output";
}

} // namespace rovuzo
