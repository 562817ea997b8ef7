/*
 * Ties the on/off state to the USB remote: create() wires the remote's events to onEvent, and
 * setUSBHIDEnabled() starts or stops the remote only when the state changes.
 */
#include <rovuzo/headset/remote_control_manager.h>

namespace rovuzo {

std::shared_ptr<RemoteControlManager> RemoteControlManager::create(
	USBHIDTelephonyRemoteControl::ManagerFactory makeManager, MainQueue &main, const Clock &clock)
{
	auto remote = std::make_shared<USBHIDTelephonyRemoteControl>(std::move(makeManager), main, clock);
	std::shared_ptr<RemoteControlManager> manager(new RemoteControlManager(remote));
	std::weak_ptr<RemoteControlManager> weak = manager;
	// Captured weakly because the manager owns the remote; a strong pointer would form a cycle.
	remote->onEvent = [weak](const USBHIDTelephonyRemoteControl::Event &event) {
		auto self = weak.lock();
		if (!self || !self->onEvent)
			return;
		self->onEvent(event);
	};
	return manager;
}

void RemoteControlManager::setUSBHIDEnabled(bool enabled, const std::string &reason)
{
	if (enabled == usbHIDEnabled_)
		return;
	usbHIDEnabled_ = enabled;
	if (enabled)
		usbHID_->start(reason);
	else
		usbHID_->stop(reason);
}

} // namespace rovuzo
