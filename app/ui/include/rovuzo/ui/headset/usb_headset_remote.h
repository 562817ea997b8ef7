// The state's headset control over the remote control manager and its USB HID
// remote: the program's, and the tests' over a fake HID backend.
#pragma once

#include <rovuzo/app/model/app_services.h>
#include <rovuzo/headset/remote_control_manager.h>

#include <functional>
#include <memory>

namespace rovuzo::ui {

class UsbHeadsetRemote final : public HeadsetRemote {
public:
	// No manager: this run has no headset control; `absent` is called at
	// every start instead.
	UsbHeadsetRemote(std::shared_ptr<RemoteControlManager> manager, std::function<void()> absent = {});
	// Stops the remote, which closes the devices and joins their readers.
	~UsbHeadsetRemote() override;

	RemoteControlManager *manager() const { return manager_.get(); }

	void setEventRelay(std::function<void(const RemoteControlEvent &)> relay) override;
	bool usbHIDEnabled() const override;
	void setUsbHIDEnabled(bool enabled) override;
	void start(const std::string &reason) override;
	void stop(const std::string &reason) override;
	void setDiagnosticsEnabled(bool enabled) override;
	void setHeadsetMuteSync(bool enabled) override;
	void setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings) override;
	void setMuteIndicator(bool muted) override;
	void setOffHookIndicator(bool offHook) override;
	void setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
		RemoteHookCallPhase phase, const std::string &reason) override;
	std::optional<std::size_t> startHookSwitchLearning() override;
	void stopHookSwitchLearning() override;
	void configureDiscoveryTrace(bool enabled, const std::set<std::string> &allowedDeviceKeys,
		const std::string &context, const HIDDiscoveryTraceSettings &settings) override;

private:
	std::shared_ptr<RemoteControlManager> manager_;
	std::function<void()> absent_;
	std::function<void(const RemoteControlEvent &)> relay_;
	bool enabled_ = false;
};

} // namespace rovuzo::ui
