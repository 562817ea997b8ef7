/*
 * Turns headset state into the texts, chips and rows shown for the remote. The functions keep no
 * state and work only from their arguments. The learning sheet builds on the others: for headsets
 * that could not be opened it takes the next step if access was denied, and otherwise lists the
 * rows with their reasons. An empty optional means there is nothing to show.
 */
#include <rovuzo/app/headset/remote_pane_rules.h>

#include <algorithm>

namespace rovuzo {

RemoteMappingsSummary remoteMappingsSummary(std::size_t count)
{
	if (count == 0)
		return {"Using built-in headset mappings and the default Telephony Hook Switch mapping.",
			{"Default", Tone::neutral, std::nullopt}};
	return {std::to_string(count) + " custom mapping(s) saved.", {"Custom", Tone::accent, std::nullopt}};
}

std::vector<UnopenedHeadsetRow> unopenedHeadsetRows(const std::vector<HIDDeviceOpenFailure> &unopened)
{
	std::vector<UnopenedHeadsetRow> rows;
	for (const auto &f : unopened)
		rows.push_back({f.device.logLabel(), f.node + ": " + f.reason});
	return rows;
}

ChipLook unopenedHeadsetsChip(std::size_t count)
{
	return {std::to_string(count) + " not opened", Tone::danger, std::nullopt};
}

// One refused device is enough for the udev advice, whatever the other failures were. The wording
// follows the whole list: two failures with one refusal still say "these headsets".
std::optional<std::string> unopenedHeadsetsNextStep(const std::vector<HIDDeviceOpenFailure> &unopened)
{
	const bool refused = std::any_of(
		unopened.begin(), unopened.end(), [](const HIDDeviceOpenFailure &f) { return f.accessDenied; });
	if (!refused)
		return std::nullopt;
	return std::string("Rovuzo may not open ") + (unopened.size() == 1 ? "this headset" : "these headsets") +
	       " yet. Install the udev rule " + kHeadsetUdevRule +
	       " (see the README, \"USB headsets\"), then unplug the headset and plug it in again.";
}

HookSwitchLearningSheetView hookSwitchLearningSheetView(const std::optional<HookSwitchBinding> &learned,
	const std::optional<HIDDeviceInfo> &device, std::optional<std::size_t> learningDevices,
	const std::vector<HIDDeviceOpenFailure> &unopened)
{
	HookSwitchLearningSheetView v;
	// A capture wins over any problem, so the sheet shows success even if the headset has since
	// gone away.
	if (learned) {
		v.captured = true;
		v.capturedText = "Captured: " + learned->summary();
		if (device)
			v.deviceText = "Device: " + device->logLabel();
		v.doneEnabled = true;
		return v;
	}
	if (!learningDevices) {
		v.problem =
			"The USB HID remote is not running, so no button press can be seen. The log says why it did "
			"not start.";
	} else if (*learningDevices == 0 && !unopened.empty()) {
		// Used only when no device is listening. If one headset opened and another failed, the
		// view has no problem text and the sheet simply waits.
		v.problem = "No headset could be opened, so no button press can be seen.";
		if (const auto next = unopenedHeadsetsNextStep(unopened)) {
			*v.problem += " " + *next + " Then listen again.";
		} else {
			for (const auto &row : unopenedHeadsetRows(unopened))
				*v.problem += " " + row.device + " (" + row.detail + ").";
		}
	} else if (*learningDevices == 0) {
		v.problem = "No USB headset is connected. Plug the headset in, then listen again.";
	}
	return v;
}

// Headsets that failed to open count as present, so this text does not contradict their own rows.
std::optional<std::string> remoteHeadsetPresenceText(std::size_t connected, std::size_t unopened)
{
	if (connected != 0 || unopened != 0)
		return std::nullopt;
	return "No headset is connected. Connect a USB headset with call buttons to use them with Rovuzo.";
}

} // namespace rovuzo
