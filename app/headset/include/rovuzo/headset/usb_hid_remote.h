// The USB HID telephony remote: finds telephony headsets through the HID
// manager, turns their hook-switch, drop and phone-mute element values into
// hook observations and mute events, and writes their mute and off-hook
// indicators. Decisions belong to the headset policies; this class keeps the
// device bookkeeping, the per-element hook state and the timing windows.
//
// Main thread only. Every log line leaves as a `log` event; a line emitted
// while no handler is installed is lost. Every window and debounce is
// measured on the monotonic clock.
#pragma once

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/headset/hid_manager.h>
#include <rovuzo/hid/binding_elements.h>
#include <rovuzo/hid/hook_intent.h>
#include <rovuzo/hid/hook_switch_binding.h>
#include <rovuzo/hid/mute_policy.h>
#include <rovuzo/hid/remote_control_event.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace rovuzo {

class USBHIDTelephonyRemoteControl : public std::enable_shared_from_this<USBHIDTelephonyRemoteControl> {
public:
	using DeviceInfo = HIDDeviceInfo;
	using ElementKey = HIDElementKey;

	using Event = RemoteControlEvent;

	// Makes the HID manager at each start.
	using ManagerFactory = std::function<std::unique_ptr<HidManager>()>;

	USBHIDTelephonyRemoteControl(ManagerFactory makeManager, MainQueue &main, const Clock &clock);
	~USBHIDTelephonyRemoteControl();

	std::function<void(const Event &)> onEvent;

	void start(const std::string &reason);
	void stop(const std::string &reason);
	bool isStarted() const { return isStarted_; }
	void setHookSwitchBindings(const std::vector<HookSwitchBinding> &bindings);
	void setDiagnosticsEnabled(bool enabled);
	void setHeadsetMuteSync(bool enabled);
	void setMuteIndicator(bool muted);
	void setOffHookIndicator(bool offHook);
	void setCallContext(std::uint64_t generation, std::optional<std::int64_t> targetCallId,
		RemoteHookCallPhase phase, const std::string &reason);

	// Read side for the owner and tests.
	const std::vector<HookSwitchBinding> &hookSwitchBindings() const { return hookSwitchBindings_; }
	const std::optional<DeviceInfo> &activeDeviceInfo() const { return activeDeviceInfo_; }
	const std::set<std::uint64_t> &disabledDeviceInstanceIds() const { return disabledDeviceInstanceIds_; }
	const RemoteHookCallContext &callContext() const { return hookSwitchCallContext_; }
	std::optional<bool> lastKnownMuteIndicator() const { return lastKnownMuteIndicator_; }
	// Matched devices that could not be opened, as "log label: reason".
	std::vector<std::string> unopenedDevices() const;
	HidManager *manager() const { return manager_.get(); }

	// HID manager callbacks (main thread).
	void handleDeviceMatched(const HidDeviceRef &device);
	void handleDeviceRemoved(const HidDeviceRef &device);
	void handleInputValue(const HidDeviceRef &device, const platform::HidValueChange &value);

	// Shared helpers.
	std::optional<DeviceInfo> deviceInfo(const HidDeviceRef &device);
	static std::string physicalDeviceKey(std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info);

private:
	struct HookSwitchStateKey {
		HookSwitchKind kind = HookSwitchKind::telephony;
		std::int64_t vendorId = 0, productId = 0, usagePage = 0, usage = 0, reportId = 0;
		bool isOffHook = false;
	};
	struct PendingHookDecision {
		std::uint64_t token = 0;
		std::shared_ptr<Cancellable> workItem;
	};
	struct ReportCallbackHookKey {
		std::int64_t vendorId = 0, productId = 0, reportId = 0;
		std::string physicalDeviceKey;
		std::uint64_t callGeneration = 0;
		auto operator<=>(const ReportCallbackHookKey &) const = default;
	};
	struct InputReportRegistration {
		HidDeviceRef device;
		std::int64_t bufferLength = 0;
		int openResult = 0;
	};

	double now() const;
	void log(const std::string &text);
	void diagnostics(const std::string &text);
	void emit(Event event);
	void logDevice(const HidDeviceRef &device, const std::string &prefix);
	bool isDisabled(const HidDeviceRef &device) const;
	void resetElementState();
	void updateDeviceMatching(const std::string &reason);
	void disableDevice(
		const HidDeviceRef &device, const std::optional<DeviceInfo> &info, const std::string &reason);

	// input-report registration and device-state removal
	bool needsInputReports(const DeviceInfo &info) const;
	bool hasReportBinding(const DeviceInfo &info, bool reportDiffOnly) const;
	void reconfigureInputReports(const std::string &reason);
	void registerInputReportCallback(const HidDeviceRef &device, const std::string &reason, bool force);
	void removeAllInputReportCallbacks(const std::string &reason);
	void removeDeviceState(std::uint64_t instanceId, const std::string &reason);
	void cancelReportCallbackHooks(
		std::int64_t vendorId, std::int64_t productId, const DeviceInfo *info, const std::string &reason);
	void cancelAllReportCallbackHooks(const std::string &reason);

	// element-value path
	const HookSwitchBinding *elementBinding(
		const DeviceInfo &info, std::int64_t usagePage, std::int64_t usage, std::int64_t reportId) const;
	void handleTelephonyDrop(const ElementKey &key, const std::optional<DeviceInfo> &info, std::int64_t value);
	void handleHookState(HookSwitchKind kind, bool isOffHook, const ElementKey &key,
		const std::optional<DeviceInfo> &info, std::int64_t value);
	void commitPendingOffHook(const ElementKey &key, std::uint64_t token, const RemoteHookCallContext &context,
		HookSwitchKind kind, const std::optional<DeviceInfo> &info, double observedAt, std::int64_t value);
	void emitObservation(RemoteHookActionShape shape, HookSwitchKind kind, const std::optional<DeviceInfo> &info,
		double observedAt, const RemoteHookCallContext &context);
	void handlePhoneMute(const platform::HidElement &element, const std::optional<DeviceInfo> &info,
		const std::string &deviceKey, std::int64_t value);

	// suppression windows and the mute-toggle filter
	void suppress(std::map<std::string, double> &windows, const std::string &what, std::int64_t vendorId,
		std::int64_t productId, const std::string &reason, double duration);
	void extendReportCallbackHookSuppression(
		std::int64_t vendorId, std::int64_t productId, const std::string &reason, double duration);
	bool admitMuteToggle(std::int64_t vendorId, std::int64_t productId, const std::optional<DeviceInfo> &info);

	// indicators
	std::vector<const platform::HidElement *> writableMuteElements(const HidDeviceRef &device) const;
	bool writeOffHookIndicator(
		const HidDeviceRef &device, const DeviceInfo &info, const HookSwitchBinding &binding, bool offHook);

	ManagerFactory makeManager_;
	MainQueue &main_;
	const Clock &clock_;
	const MonoTime epoch_;

	std::unique_ptr<HidManager> manager_;
	bool isStarted_ = false;
	std::vector<HookSwitchBinding> hookSwitchBindings_;
	bool diagnosticsEnabled_ = false;

	std::map<std::uint64_t, DeviceInfo> knownDeviceInfoByInstanceId_;
	HidDeviceRef activeDevice_;
	std::optional<DeviceInfo> activeDeviceInfo_;
	std::set<std::uint64_t> disabledDeviceInstanceIds_;
	std::map<std::uint64_t, InputReportRegistration> inputReportRegistrations_;

	std::optional<bool> lastKnownMuteIndicator_;
	std::optional<bool> lastKnownOffHookIndicator_;
	HeadsetMuteSync headsetMuteSync_;

	std::map<ElementKey, bool> hookLastState_;
	std::map<ElementKey, PendingHookDecision> pendingHookDecision_;
	std::uint64_t nextPendingHookToken_ = 0;
	std::optional<double> lastHookSwitchToggleAt_;
	std::optional<double> lastHookSwitchStateAt_;
	std::optional<HookSwitchStateKey> lastHookSwitchStateKey_;
	std::uint64_t hookSwitchObservationSequence_ = 0;
	PhoneMuteDecoder phoneMuteDecoder_;
	std::map<std::string, double> lastMuteToggleAtByDevice_;
	std::map<std::string, double> muteReleaseSuppressedUntilByDevice_;
	std::map<std::string, double> reportCallbackHookSuppressedUntilByDevice_;
	std::map<std::string, double> hookSwitchReportSuppressedUntilByDevice_;

	HookSwitchReportBaselines baselines_;
	std::map<ReportCallbackHookKey, std::shared_ptr<Cancellable>> pendingReportCallbackHooks_;

	RemoteHookCallContext hookSwitchCallContext_ = RemoteHookCallContext::idle();
	double hookContextBeganAt_ = 0;
};

} // namespace rovuzo
