// The application state's one handle on headset control: owns the USB HID
// remote, remembers whether it is switched on, and relays the remote's events
// under its own event type.
#pragma once

#include <rovuzo/headset/usb_hid_remote.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace rovuzo {

class RemoteControlManager : public std::enable_shared_from_this<RemoteControlManager> {
public:
	// The remote's events, passed on unchanged.
	using Event = RemoteControlEvent;

	// Creates the remote; call installRelay() once the manager is owned by a
	// shared pointer (create() does both).
	static std::shared_ptr<RemoteControlManager> create(
		USBHIDTelephonyRemoteControl::ManagerFactory makeManager, MainQueue &main, const Clock &clock);

	std::function<void(const Event &)> onEvent;

	void setMuteIndicator(bool muted) { usbHID_->setMuteIndicator(muted); }
	void setUSBHIDEnabled(bool enabled, const std::string &reason);
	bool usbHIDEnabled() const { return usbHIDEnabled_; }
	USBHIDTelephonyRemoteControl &usbHID() { return *usbHID_; }

private:
	explicit RemoteControlManager(std::shared_ptr<USBHIDTelephonyRemoteControl> remote) : usbHID_(std::move(remote))
	{
	}

	std::shared_ptr<USBHIDTelephonyRemoteControl> usbHID_;
	bool usbHIDEnabled_ = false;
};

} // namespace rovuzo
