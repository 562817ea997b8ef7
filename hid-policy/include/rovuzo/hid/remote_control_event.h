// The events of the USB HID remote, relayed unchanged by the remote control
// manager to the application state: hook observations, learned bindings,
// the headset's mute state and toggles, the headsets that could not be
// opened, and the remote's log lines.
#pragma once

#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/hid/hook_intent.h>
#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/mute_policy.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo {

struct RemoteHookSwitchEvent {
	RemoteHookObservation observation;
	HookSwitchKind kind = HookSwitchKind::telephony;
	std::optional<HIDDeviceInfo> device;
	bool operator==(const RemoteHookSwitchEvent &) const = default;
};
struct RemoteHookSwitchLearnedEvent {
	HookSwitchBinding binding;
	std::optional<HIDDeviceInfo> device;
	bool operator==(const RemoteHookSwitchLearnedEvent &) const = default;
};
struct RemoteMuteStateEvent {
	bool muted = false; // the headset reports muted
	std::optional<HIDDeviceInfo> device;
	bool operator==(const RemoteMuteStateEvent &) const = default;
};
struct RemoteMuteToggleEvent {
	RemoteMuteSignal signal = RemoteMuteSignal::phoneMuteElement;
	std::optional<HIDDeviceInfo> device;
	bool operator==(const RemoteMuteToggleEvent &) const = default;
};
struct RemoteLogEvent {
	std::string text;
	bool operator==(const RemoteLogEvent &) const = default;
};
// A matched headset the remote could not open.
struct HIDDeviceOpenFailure {
	HIDDeviceInfo device; // no instance id: the device never lived
	std::string node;     // the hidraw node
	std::string reason;   // the system's words ("Permission denied")
	// The system refused access (the user may not open the node): the udev
	// rule is the next step.
	bool accessDenied = false;
	bool operator==(const HIDDeviceOpenFailure &) const = default;
};
// Every matched headset that is not open now and how many are open; sent
// whenever either changes and when the remote stops (empty, none).
struct RemoteDeviceAccessEvent {
	std::vector<HIDDeviceOpenFailure> unopened;
	std::size_t connected = 0;
	bool operator==(const RemoteDeviceAccessEvent &) const = default;
};
using RemoteControlEvent = std::variant<RemoteHookSwitchEvent, RemoteHookSwitchLearnedEvent, RemoteMuteStateEvent,
	RemoteMuteToggleEvent, RemoteLogEvent, RemoteDeviceAccessEvent>;

} // namespace rovuzo
