/*
 * Passes headset commands on to a shared RemoteControlManager and hands the manager's events to a
 * relay that can be set later. The manager may be null: start then reports this through the absent
 * callback, the enabled flag is kept locally, and the other commands do nothing.
 */
#include <rovuzo/ui/headset/usb_headset_remote.h>

namespace rovuzo::ui {

UsbHeadsetRemote::UsbHeadsetRemote(std::shared_ptr<RemoteControlManager> manager, std::function<void()> absent)
    : manager_(std::move(manager)), absent_(std::move(absent))
{
	if (manager_)
		manager_->onEvent = [this](const RemoteControlEvent &event) {
			// The relay is looked up at each event, so it can be set or replaced after
			// construction; events that come before then are dropped.
			if (relay_)
				relay_(event);
		};
}

UsbHeadsetRemote::~UsbHeadsetRemote()
{
	if (manager_) {
		// The callback holds a bare pointer to this object and the manager is shared, so it may
		// live on. The callback is therefore removed here, after the switch-off.
		manager_->setUSBHIDEnabled(false, "terminate");
		manager_->onEvent = nullptr;
	}
}

void UsbHeadsetRemote::setEventRelay(std::function<void(const RemoteControlEvent &)> relay)
{
	relay_ = std::move(relay);
}

bool UsbHeadsetRemote::usbHIDEnabled() const
{
	// The stored flag counts only when there is no manager.
	return manager_ ? manager_->usbHIDEnabled() : enabled_;
}

void UsbHeadsetRemote::setUsbHIDEnabled(bool enabled)
{
	// Only stores the flag; start and stop are what switch the manager.
	enabled_ = enabled;
}

void UsbHeadsetRemote::start(const std::string &reason)
{
	if (!manager_) {
		if (absent_)
			absent_();
		return;
	}
	manager_->setUSBHIDEnabled(true, reason);
}

void UsbHeadsetRemote::stop(const std::string &reason)
{
	if (manager_)
		manager_->setUSBHIDEnabled(false, reason);
}

void UsbHeadsetRemote::setDiagnosticsEnabled(bool enabled)
{
	if (manager_)
		manager_->usbHID().setDiagnosticsEnabled(enabled);
}

void UsbHeadsetRemote::setHeadsetMuteSync(bool enabled)
{
	if (manager_)
		manager_->usbHID().setHeadsetMuteSync(enabled);
}

void UsbHeadsetRemote::setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings)
{
	if (manager_)
		manager_->usbHID().setHookSwitchBindings(bindings);
}

void UsbHeadsetRemote::setMuteIndicator(bool muted)
{
	if (manager_)
		manager_->setMuteIndicator(muted);
}

void UsbHeadsetRemote::setOffHookIndicator(bool offHook)
{
	if (manager_)
		manager_->usbHID().setOffHookIndicator(offHook);
}

void UsbHeadsetRemote::setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
	RemoteHookCallPhase phase, const std::string &reason)
{
	if (manager_)
		manager_->usbHID().setCallContext(generation, targetCallId, phase, reason);
}

// An empty result means that learning did not begin, while zero means that it runs with no allowed
// device.
std::optional<std::size_t> UsbHeadsetRemote::startHookSwitchLearning()
{
	if (!manager_)
		return std::nullopt;
	auto &remote = manager_->usbHID();
	remote.startHookSwitchLearning();
	// Starting returns nothing here, so the state is asked for afterwards.
	if (!remote.isLearningHookSwitch())
		return std::nullopt;
	return remote.hookSwitchLearningAllowedDevices().size();
}

void UsbHeadsetRemote::stopHookSwitchLearning()
{
	if (manager_)
		manager_->usbHID().stopHookSwitchLearning();
}

void UsbHeadsetRemote::configureDiscoveryTrace(bool enabled, const std::set<std::string> &allowedDeviceKeys,
	const std::string &context, const HIDDiscoveryTraceSettings &settings)
{
	if (manager_)
		manager_->usbHID().configureDiscoveryTrace(enabled, allowedDeviceKeys, context, settings);
}

} // namespace rovuzo::ui
