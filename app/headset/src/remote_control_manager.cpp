#include <rovuzo/headset/remote_control_manager.h>

namespace rovuzo {

std::shared_ptr<RemoteControlManager> RemoteControlManager::create(
	USBHIDTelephonyRemoteControl::ManagerFactory makeManager, MainQueue &main, const Clock &clock)
{
	auto remote = std::make_shared<USBHIDTelephonyRemoteControl>(std::move(makeManager), main, clock);
	std::shared_ptr<RemoteControlManager> manager(new RemoteControlManager(remote));
	std::weak_ptr<RemoteControlManager> weak = manager;
	remote->onEvent = [weak](const USBHIDTelephonyRemoteControl::Event &event) {
		auto self = weak.lock();
		if (!self || !self->onEvent)
			return;
		using R = USBHIDTelephonyRemoteControl;
		std::visit(
			[&](const auto &e) {
				using T = std::decay_t<decltype(e)>;
				if constexpr (std::is_same_v<T, R::HookSwitchEvent>)
					self->onEvent(USBHIDHookSwitch{e.observation, e.kind, e.device});
				else if constexpr (std::is_same_v<T, R::HookSwitchLearnedEvent>)
					self->onEvent(USBHIDHookSwitchLearned{e.binding, e.device});
				else if constexpr (std::is_same_v<T, R::MuteStateEvent>)
					self->onEvent(USBHIDMuteState{e.muted, e.device});
				else if constexpr (std::is_same_v<T, R::MuteToggleEvent>)
					self->onEvent(USBHIDMuteToggle{e.signal, e.device});
				else
					self->onEvent(USBHIDLog{e.text});
			},
			event);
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
