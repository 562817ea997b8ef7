// The headset remote's settings in the state: the USB HID, mute-sync and
// diagnostics switches, the user's hook-switch bindings, hook-switch learning
// from the Remote pane, and the HID discovery trace of the current call.
#include <rovuzo/app/model/app_state.h>

#include <algorithm>

namespace rovuzo {

namespace {

std::string onOff(bool v, const char *on, const char *off)
{
	return v ? on : off;
}

std::string deviceLabel(const std::optional<HIDDeviceInfo> &device)
{
	return device ? device->logLabel() : "unknown";
}

} // namespace

// Sends the effective bindings with duplicates removed, not merely the list stored in the
// settings. It does nothing without a headset service.
void AppState::pushHookSwitchBindings()
{
	if (deps_.headset)
		deps_.headset->setHookSwitchBindings(uniqueHookSwitchBindings(effectiveHookSwitchBindings()));
}

// The single way the user's list is replaced. The settings take the new list before the save and
// the push, so both follow the change. Any kept text of unreadable bindings is dropped, as the new
// list takes its place.
void AppState::storeHookSwitchBindings(std::vector<HookSwitchBinding> bindings)
{
	unreadableHookSwitchBindingsText_.reset();
	AppSettings s = settings.get();
	s.remoteHookSwitchBindings = std::move(bindings);
	settings.set(s);
	saveConfiguration();
	pushHookSwitchBindings();
}

// Switching off first ends any learning in progress, then stores the choice and stops the service.
// Switching on stores the choice, starts the service and brings it up to date with the current
// call.
void AppState::setRemoteUSBHIDEnabled(bool enabled, const std::string &reason)
{
	assertMain();
	if (!enabled) {
		remoteHookSwitchLearningPresented.set(false);
		if (deps_.headset)
			deps_.headset->stopHookSwitchLearning();
		stopHookSwitchLearningWarmup("usb-hid-disabled");
	}
	AppSettings s = settings.get();
	// Set for both on and off, so a deliberate "off" is also recorded as the user's choice.
	s.remoteUSBHIDUserConfigured = true;
	s.remoteUSBHIDEnabled = enabled;
	settings.set(s);
	saveConfiguration();
	pushHookSwitchBindings();
	// The service is started or stopped only if its own state differs, so setting the same value
	// again does not restart it.
	if (deps_.headset && deps_.headset->usbHIDEnabled() != enabled) {
		deps_.headset->setUsbHIDEnabled(enabled);
		if (enabled)
			deps_.headset->start(reason);
		else
			deps_.headset->stop(reason);
	}
	// Both are cleared on each change, so no earlier press or indicator carries over. The forced
	// update that follows then sends the context even if unchanged, and the indicator because its
	// remembered value is empty.
	remoteHookIntentReducer_.reset();
	remoteOffHookIndicatorState_.reset();
	if (enabled)
		updateRemoteHookCallContext("usb-hid-enabled-" + reason, true);
	log("Remote USB HID " + onOff(enabled, "enabled", "disabled") + " (" + reason + ")");
}

void AppState::setRemoteHeadsetMuteSyncEnabled(bool enabled, const std::string &reason)
{
	assertMain();
	AppSettings s = settings.get();
	s.remoteHeadsetMuteSyncEnabled = enabled;
	settings.set(s);
	saveConfiguration();
	if (deps_.headset) {
		deps_.headset->setHeadsetMuteSync(enabled);
		// Turning the sync on sends the current mute state at once; without this the headset would
		// show it only after the next change. Turning it off sends no indicator.
		if (enabled)
			deps_.headset->setMuteIndicator(isMuted.get());
	}
	log("Remote USB HID headset mute sync " + onOff(enabled, "on", "off") + " (" + reason + ")");
}

void AppState::setRemoteUSBHIDDiagnosticsEnabled(bool enabled, const std::string &reason)
{
	assertMain();
	AppSettings s = settings.get();
	s.remoteUSBHIDDiagnosticsEnabled = enabled;
	settings.set(s);
	saveConfiguration();
	if (deps_.headset)
		deps_.headset->setDiagnosticsEnabled(enabled);
	log("Remote USB HID diagnostics " + onOff(enabled, "enabled", "disabled") + " (" + reason + ")");
}

// Removes every stored entry equal to the binding. If none matches, the list is still saved and
// pushed, and the removal is logged.
void AppState::removeHookSwitchBinding(const HookSwitchBinding &binding, const std::string &reason)
{
	assertMain();
	auto bindings = settings.get().remoteHookSwitchBindings;
	std::erase(bindings, binding);
	storeHookSwitchBindings(std::move(bindings));
	log("Remote USB HID hook switch binding removed (" + reason + ") " + binding.summary());
}

void AppState::clearHookSwitchBindings(const std::string &reason)
{
	assertMain();
	storeHookSwitchBindings({});
	log("Remote USB HID hook switch bindings cleared (" + reason + ")");
}

void AppState::startHookSwitchLearning()
{
	assertMain();
	// The previous capture is cleared before the sheet opens, because a learned binding takes
	// precedence over all other sheet content.
	remoteHookSwitchLearnedBinding.set(std::nullopt);
	remoteHookSwitchLearnedDevice.set(std::nullopt);
	// Learning needs the remote, so it is switched on through the normal setter. That saves the
	// setting as the user's choice, and cancelling the learning does not switch it back.
	if (!settings.get().remoteUSBHIDEnabled)
		setRemoteUSBHIDEnabled(true, "hook-switch-learn");
	remoteHookSwitchLearningPresented.set(true);
	// No value means there is no running remote to listen with, while 0 means it listens but has
	// no device; the sheet words these differently.
	remoteHookSwitchLearningDevices.set(deps_.headset ? deps_.headset->startHookSwitchLearning() : std::nullopt);
	keepAudioWarmForHookSwitchLearning();
}

void AppState::cancelHookSwitchLearning(const std::string &reason)
{
	assertMain();
	remoteHookSwitchLearningPresented.set(false);
	if (deps_.headset)
		deps_.headset->stopHookSwitchLearning();
	stopHookSwitchLearningWarmup(reason);
	log("Remote USB HID hook switch learn cancelled (" + reason + ")");
}

void AppState::hookSwitchLearningSheetDismissed()
{
	assertMain();
	remoteHookSwitchLearningPresented.set(false);
	if (deps_.headset)
		deps_.headset->stopHookSwitchLearning();
	stopHookSwitchLearningWarmup("sheet-dismissed");
}

void AppState::handleHookSwitchLearned(const RemoteHookSwitchLearnedEvent &event)
{
	assertMain();
	// Published for a duplicate as well, so the sheet can show the capture either way. The
	// presented flag is left alone here and the sheet stays open until it is dismissed.
	remoteHookSwitchLearnedBinding.set(event.binding);
	remoteHookSwitchLearnedDevice.set(event.device);
	// The comparison uses the effective bindings, so a binding already in force is not stored
	// again even if the user's own list lacks it.
	const auto effective = effectiveHookSwitchBindings();
	if (std::find(effective.begin(), effective.end(), event.binding) != effective.end()) {
		log("Remote USB HID hook switch binding already exists; ignoring duplicate device=" +
			deviceLabel(event.device) + " " + event.binding.summary());
	} else {
		auto bindings = settings.get().remoteHookSwitchBindings;
		bindings.push_back(event.binding);
		storeHookSwitchBindings(std::move(bindings));
	}
	stopHookSwitchLearningWarmup("learned");
	log("Remote USB HID hook switch binding learned device=" + deviceLabel(event.device) + " " +
		event.binding.summary());
}

// Prefers the focused call while it is not disconnected, then the last such call in the list. With
// calls 4, 5 and 6, focus on 6, and 5 and 6 disconnected, the result is 4.
std::optional<int> AppState::remoteHIDDiscoveryTraceCallId() const
{
	const auto &list = calls_.get();
	if (const auto focused = focusedCallId_.get()) {
		const auto it =
			std::find_if(list.begin(), list.end(), [&](const ActiveCall &c) { return c.id() == *focused; });
		if (it != list.end() && it->state != CallState::disconnected)
			return *focused;
	}
	for (auto it = list.rbegin(); it != list.rend(); ++it) {
		if (it->state != CallState::disconnected)
			return it->id();
	}
	return std::nullopt;
}

// Safe to call repeatedly with unchanged state: the last configuration is kept and compared, so
// the headset is told only when something differs.
void AppState::updateRemoteHIDDiscoveryTrace(const std::string &reason)
{
	assertMain();
	std::set<std::string> allowed;
	// Builds decimal "vendor:product" keys, for example "1000:20". The set merges several bindings
	// of one device model into one key.
	for (const auto &b : effectiveHookSwitchBindings())
		allowed.insert(std::to_string(b.vendorId) + ":" + std::to_string(b.productId));
	const auto callId = remoteHIDDiscoveryTraceCallId();
	const AppSettings &s = settings.get();
	// The trace needs the remote on, at least one bound device and a live call. If one is missing,
	// control falls through to the part that turns the trace off.
	if (s.remoteUSBHIDEnabled && !allowed.empty() && callId) {
		const auto trace = HIDDiscoveryTracePolicy::settings(s.remoteUSBHIDDiagnosticsEnabled);
		RemoteHIDDiscoveryTraceConfig config{std::int64_t{*callId}, allowed, trace.includeTelephonyEvents,
			trace.includeDuplicateDiagnostics, trace.includeUnchangedReports, trace.maxEventsPerCall,
			trace.durationMs};
		if (remoteHIDDiscoveryTraceConfig_ == config)
			return;
		remoteHIDDiscoveryTraceConfig_ = config;
		const std::string call = std::to_string(*callId);
		if (deps_.headset)
			deps_.headset->configureDiscoveryTrace(true, allowed, "call=" + call, trace);
		log("Remote USB HID discovery trace enabled call=" + call + " reason=" + reason);
		return;
	}
	// With no configuration kept the trace is already off, so neither the headset nor the log
	// hears of it again.
	if (!remoteHIDDiscoveryTraceConfig_)
		return;
	remoteHIDDiscoveryTraceConfig_.reset();
	if (deps_.headset)
		deps_.headset->configureDiscoveryTrace(false, {}, reason, HIDDiscoveryTraceSettings{});
	log("Remote USB HID discovery trace disabled reason=" + reason);
}

} // namespace rovuzo
