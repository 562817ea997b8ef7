// What the Remote settings pane, its hook-switch learning sheet and the
// status window show of the headset remote, as plain functions.
#pragma once

#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/remote_control_event.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The mappings card's summary line and chip for `count` user bindings.
struct RemoteMappingsSummary {
	std::string text;
	ChipLook chip;
	bool operator==(const RemoteMappingsSummary &) const = default;
};
RemoteMappingsSummary remoteMappingsSummary(std::size_t count);

// One headset the remote could not open: its label and what went wrong.
struct UnopenedHeadsetRow {
	std::string device; // the device's log label
	std::string detail; // "<node>: <reason>"
	bool operator==(const UnopenedHeadsetRow &) const = default;
};
std::vector<UnopenedHeadsetRow> unopenedHeadsetRows(const std::vector<HIDDeviceOpenFailure> &unopened);
// The chip over the rows: "<n> not opened", danger.
ChipLook unopenedHeadsetsChip(std::size_t count);
// What to do next: install the udev rule when access was refused to any of
// them; otherwise (a device fault) the reasons say all there is.
std::optional<std::string> unopenedHeadsetsNextStep(const std::vector<HIDDeviceOpenFailure> &unopened);

// The line that opens the headset buttons card while the remote runs: that
// no headset is connected, when none is open and none failed to open (the
// rows of those say what there is); else nothing.
std::optional<std::string> remoteHeadsetPresenceText(std::size_t connected, std::size_t unopened);

// What the learning sheet asks for. A headset that only sends reports is
// learnt from three identical presses, each after a quiet second, at uneven
// intervals (a periodic report is not a press).
inline constexpr const char *kHookSwitchLearningInstructions =
	"Press the headset button you want Rovuzo to treat as Answer/Hangup. Some headsets need three presses, at "
	"least 1 s apart and not evenly spaced.";

// The name of the udev rule that lets the user open telephony headsets.
inline constexpr const char *kHeadsetUdevRule = "70-rovuzo-headsets.rules";

// The learning sheet: captured (a binding arrived) or listening; while
// listening, `problem` says why no press can be seen (the remote is not
// running, or it watches no headset because none is connected or none could
// be opened).
struct HookSwitchLearningSheetView {
	bool captured = false;
	std::optional<std::string> capturedText; // "Captured: <summary>"
	std::optional<std::string> deviceText;   // "Device: <label>"
	std::optional<std::string> problem;
	bool doneEnabled = false;
	bool operator==(const HookSwitchLearningSheetView &) const = default;
};
// `learningDevices`: how many headsets the run watches, none when the remote
// was not running.
HookSwitchLearningSheetView hookSwitchLearningSheetView(const std::optional<HookSwitchBinding> &learned,
	const std::optional<HIDDeviceInfo> &device, std::optional<std::size_t> learningDevices,
	const std::vector<HIDDeviceOpenFailure> &unopened);

} // namespace rovuzo
